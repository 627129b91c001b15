// The package download's work item driven in-process on the simulated
// camera: its stages run on a real pool and the download helpers are
// scripted per capsule type (gated, failing or answering their type's name
// as the capsule's bytes). The listings are the real ones: the camera's fake
// firmware devices and description files written into its current folder.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "CapsuleDocuments.hpp"
#include "DomDocument.hpp"
#include "FilesPaths.hpp"
#include "PackageWorkItems.hpp"
#include "PackagesTestSupport.h"
#include "Supervisor.hpp"
#include "TestFiles.hpp"
#include "ThreadPoolTestSupport.h"
#include "TransferTestSupport.hpp"

namespace download_work_item_test {

using namespace ORK710_NS;
using runtimetest::Gate;
using runtimetest::kGenerousUs;
using VivedOzuzoveDezezazudNs::BytesBuffer;
using VivedOzuzoveDezezazudNs::PromiseCancelResult;
using VivedOzuzoveDezezazudNs::PromiseSource;
using VivedOzuzoveDezezazudNs::PromiseWaitResult;
using VivedOzuzoveDezezazudNs::SafeObjectLock;
using Down = DownloadPackageState;
using StageState = PackageWorkItemStageState;
using packagestest::NoSource;
using packagestest::Settled;
using packagestest::StateOf;

// What the scripted helper of one capsule type does: stop at a gate (left
// early when its stage is cancelled, unless it holds through a cancel), then
// answer its type's name as the capsule, or fail.
struct Script {
    // Read after the gate, so a script that is both gated and failing first blocks its stage and
    // then fails.
    bool fails = false;
    // Not owned, and null means the download does not stop. The tests point it at a gate of the
    // current Scene.
    Gate* gate = nullptr;
    bool holdsThroughCancel = false;
    std::atomic<int> downloads{0};
    // Resolved on entry to Download, before the gate. A test that waits for it therefore knows the
    // stage has left the queue and occupies a worker.
    PromiseSource<int> reached{true};
};

// Helpers keep references to the scripts inside this map. That works because std::map does not
// move its nodes, and because the scripts stay alive as long as the Scene that holds them.
struct Registry {
    std::map<std::string, Script> scripts;
    // The prepare's helper maker stops here once (the prepare then runs).
    Gate* prepareGate = nullptr;
    PromiseSource<int> prepareReached{true};
};
// Points into the current Scene. MakeHelper dereferences it without a null check, so it is set
// before the factory is installed and cleared after the factory is removed.
Registry* registry = nullptr;

class ScriptedHelper final : public ICapsuleDownloadHelper {
public:
    ScriptedHelper(const CapsuleDescription& made, Script& behaviour) : description(made), script(behaviour) {}
    const CapsuleDescription& GetContext() const override { return description; }

    // Runs on a pool worker. A false return leaves out untouched, whether the gate did not open or
    // the script fails.
    bool Download(SharedPtr<BytesBuffer>& out, ThreadPoolWorkItem& stage) override {
        script.downloads.fetch_add(1);
        (void)script.reached.MarkResolved(1);
        if (script.gate != nullptr) {
            // Waiting on the promise directly ignores the stage, so a cancel cannot end the wait
            // early. Pass is given the stage and can leave on a cancel. Running out of time on the
            // direct wait counts as not opened and fails the download.
            const bool opened = script.holdsThroughCancel
                                    ? script.gate->promise.Wait(kGenerousUs) == PromiseWaitResult::Resolved
                                    : script.gate->Pass(stage);
            if (!opened) return false;
        }
        if (script.fails) return false;
        out = storagetest::Bytes(description.type);
        return true;
    }

private:
    CapsuleDescription description;
    Script& script;
};

static SharedPtr<ICapsuleDownloadHelper> MakeHelper(const CapsuleDescription& description, DownloadPackageWorkItem&) {
    (void)registry->prepareReached.MarkResolved(1);
    // The outcome of the wait is dropped, so after a timeout the prepare simply goes on. The mark
    // is set before this line, which lets a test see that the prepare is running while it is still
    // held here.
    if (registry->prepareGate != nullptr) (void)registry->prepareGate->promise.Wait(kGenerousUs);
    // Static because the helper keeps a reference to its script after this call returns. All types
    // without an entry of their own share it.
    static Script plain;
    // Uses find and not operator[], since an insert from a worker thread would change the map
    // while others may read it.
    const auto found = registry->scripts.find(description.type);
    return MakeShared<ScriptedHelper>(description, found != registry->scripts.end() ? found->second : plain);
}

// The bytes a settled capsule source carries, as text ("-" for none).
static std::string BytesOf(const SharedPtr<DownloadPackageWorkItem::CapsuleSource>& source) {
    if (!source) return "-";
    // The text is copied out while the lock is held, so the caller's string does not depend on the
    // buffer or the source afterwards.
    SafeObjectLock lock(*source);
    const SharedPtr<BytesBuffer>& bytes = source->result.bytes;
    if (!bytes) return "-";
    return std::string(reinterpret_cast<const char*>(bytes->UnderlyingBuffer()), static_cast<size_t>(bytes->Count()));
}

// Call this once whatever holds a stage has been opened, or it blocks until the time runs out. A
// timeout is recorded as a failure, and the state reached so far is still returned.
static Down::scope Final(DownloadPackageWorkItem& item) {
    EXPECT_EQ(item.Wait(kGenerousUs), PromiseWaitResult::Resolved);
    return StateOf(item);
}

// The identifier of a capsule listed with this type and no models.
static std::string IdOf(const std::string& type) {
    CapsuleDescription description;
    description.type = type;
    // Only the type is filled in, which gives the identifier the tests expect for the fake
    // firmware devices. Their manifest entries have an empty compatibleModels element.
    return Sha1HexDigest(description);
}

// Some tests call TearDown and SetUp themselves between table rows, so both must leave the fixture
// reusable within one test. The items and uploads lists exist so that TearDown can cancel whatever
// a test left unfinished.
class DownloadWorkItem : public packagestest::SimulatedCamera {
protected:
    void SetUp() override {
        SimulatedCamera::SetUp();
        scene = std::make_unique<Scene>();
        registry = &scene->scripts;
        // The helper maker looks scripts up without a lock: all are made here.
        for (const char* type : {"A", "B", "SYSTEM_BOOTLOADER", "SYSTEM_PRELOADER"}) (void)scene->scripts.scripts[type];
        DownloadPackageWorkItem::SetHelperFactory(MakeHelper);
        // Installed: the two fake firmware devices and the application
        // capsules "B" and "A" (listed by type).
        Install("B", "2.0.1");
        Install("A", "1.5.0");
    }

    void TearDown() override {
        // Gates open before anything is waited for. A stage that holds through a cancel would
        // otherwise keep its worker blocked, and the waits below would run out of time.
        for (Gate* gate : {&scene->gate, &scene->prepareGate, &scene->worker.gate}) gate->Open();
        for (const SharedPtr<DownloadPackageWorkItem>& item : items) {
            (void)item->Cancel();
            // An item still not started after the cancel is not waited for.
            if (StateOf(*item) != Down::NotStarted) {
                EXPECT_EQ(item->Wait(kGenerousUs), PromiseWaitResult::Resolved);
            }
        }
        for (const SharedPtr<UploadPackageWorkItem>& item : uploads) (void)item->Cancel();
        items.clear();
        uploads.clear();
        // The pool stops after the items have ended and before the registry pointer is cleared,
        // because workers may still use scripts until then. The Scene itself stays allocated until
        // the next SetUp replaces it or the fixture is destroyed.
        if (pool) pool->Stop();
        pool.Reset();
        if (supervisor) {
            (void)supervisor->StopFinalizationQueue();
            supervisor.Reset();
        }
        // The factory goes before the registry pointer, since MakeHelper reads through that
        // pointer.
        DownloadPackageWorkItem::SetHelperFactory(nullptr);
        registry = nullptr;
        SimulatedCamera::TearDown();
    }

    // Writes just the description, for example Info/A.manifest for type "A"; the listed item
    // "bin/A" is not created. The assertions return from this helper alone, so the calling test
    // goes on after a failure.
    void Install(const std::string& type, const std::string& version) {
        CapsuleDescription description;
        description.type = type;
        ASSERT_TRUE(description.version.FromString(version));
        description.models = {"Zul 628"};
        description.gels = {"PCBA2716"};
        description.items = {{"bin/" + type, type}};
        ASSERT_TRUE(TestFiles::Write(std::string(FilesPaths::CurrentFolderPath()) + "/Info/" + type + ".manifest",
                                     DescriptionFileText(description)));
    }
    // Models and gels must match those in Install, or the expected identifiers no longer agree
    // with the listed ones. The version and items are left out although Install sets them, so the
    // tests rely on the digest not depending on them.
    static std::string IdOfInstalled(const std::string& type) {
        CapsuleDescription description;
        description.type = type;
        description.models = {"Zul 628"};
        description.gels = {"PCBA2716"};
        return Sha1HexDigest(description);
    }

    Supervisor& Sup() {
        // Made on first use, so a test can assign its own supervisor beforehand and every later
        // call returns that one.
        if (!supervisor) {
            supervisor = MakeShared<Supervisor>(storage->context, CommandLineSettings{});
            EXPECT_TRUE(supervisor->StartFinalizationQueue());
        }
        return *supervisor;
    }
    ThreadPool& Pool(uint64_t workers = 1) {
        // The worker count matters on the first call only. A test that needs two workers must call
        // Pool(2) before anything else creates the pool. With the default single worker, one held
        // or running stage is enough to keep the next one queued.
        if (!pool) pool = runtimetest::MakeStartedPool(workers, "DownloadStages");
        return *pool;
    }
    SharedPtr<ThreadPool> PoolRef() {
        (void)Pool();
        return pool;
    }
    SharedPtr<DownloadPackageWorkItem> NewItem() {
        SharedPtr<DownloadPackageWorkItem> item = MakeShared<DownloadPackageWorkItem>();
        // Remembered before registration is tried, so refused items are cancelled in TearDown as
        // well.
        items.push_back(item);
        return item;
    }
    SharedPtr<DownloadPackageWorkItem> Registered() {
        SharedPtr<DownloadPackageWorkItem> item = NewItem();
        // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value.
        // The item is returned even when registration was refused.
        EXPECT_TRUE(item->Register(Sup(), PoolRef()));
        return item;
    }
    // A registered item past its prepare; ids and the manifest's text receive
    // what the prepare source carries.
    SharedPtr<DownloadPackageWorkItem> Prepared(std::vector<std::string>& ids, std::string* manifest = nullptr) {
        SharedPtr<DownloadPackageWorkItem> item = Registered();
        EXPECT_TRUE(item->StartPrepare());
        const SharedPtr<DownloadPackageWorkItem::PrepareSource> source = item->GetPrepareSource();
        EXPECT_EQ(Settled(source), StageState::Succeeded);
        if (source) {
            SafeObjectLock lock(*source);
            // Replaces the caller's list, also with an empty one, so old entries do not survive.
            ids = source->result.capsuleIds;
            // The prepare result carries a root element, which is wrapped in a document here so
            // that it can be written out as text. Without a root the caller's manifest string
            // stays unchanged.
            const SharedPtr<IDomDocument> document =
                source->result.manifestRoot ? DomDocument::CreateWithRoot(source->result.manifestRoot)
                                            : SharedPtr<IDomDocument>();
            const SharedPtr<BytesBuffer> text = document ? document->ToBuffer() : SharedPtr<BytesBuffer>();
            if (manifest != nullptr && text) {
                manifest->assign(reinterpret_cast<const char*>(text->UnderlyingBuffer()),
                                 static_cast<size_t>(text->Count()));
            }
        }
        return item;
    }
    // Holds the pool's only worker: stage items queue behind it.
    void HoldTheWorker() { scene->worker.Hold(Pool()); }

    // Kept as one object so that SetUp can replace it whole. Each round then starts with shut
    // gates, unresolved marks and default scripts.
    struct Scene {
        Registry scripts;
        Gate gate;
        Gate prepareGate;
        packagestest::HeldWorker worker;
    };
    // Declared before the pool and the items, so it is destroyed after them and the scripts
    // outlive whatever may still refer to them.
    std::unique_ptr<Scene> scene;
    SharedPtr<Supervisor> supervisor;
    SharedPtr<ThreadPool> pool;
    std::vector<SharedPtr<DownloadPackageWorkItem>> items;
    std::vector<SharedPtr<UploadPackageWorkItem>> uploads;
    // A hardware context without devices; it outlives the Supervisor made over it.
    HalNs::BaseContext emptyContext{HalNs::DeviceGel{}};
};

TEST_F(DownloadWorkItem, EveryCapsuleDownloadedCompletesWithTheLastOne) {
    std::vector<std::string> ids;
    std::string manifest;
    SharedPtr<DownloadPackageWorkItem> item = Prepared(ids, &manifest);
    // Firmware first, then application capsules, each group by type.
    const std::vector<std::string> expected = {IdOf("SYSTEM_BOOTLOADER"), IdOf("SYSTEM_PRELOADER"), IdOfInstalled("A"),
                                               IdOfInstalled("B")};
    // Fatal on a mismatch, because the loop below pairs ids[i] with types[i] by position.
    ASSERT_EQ(ids, expected);
    EXPECT_EQ(StateOf(*item), Down::Downloading);
    // rfind with position 0 can match at the very start only, so this checks the prefix.
    EXPECT_EQ(manifest.rfind("<?xml", 0), 0u);
    // Compared without the document's indentation.
    std::erase_if(manifest, [](char c) { return c == '\n' || c == '\t'; });
    const size_t bootloader = manifest.find("<FirmwareCapsule type=\"SYSTEM_BOOTLOADER\"><compatibleModels/>");
    const size_t preloader = manifest.find("<FirmwareCapsule type=\"SYSTEM_PRELOADER\">");
    const size_t a = manifest.find(
        "<ApplicationCapsule type=\"A\"><compatibleModels><modelName>Zul 628</modelName><gelName>PCBA2716</gelName>"
        "</compatibleModels><version>1.5.0</version></ApplicationCapsule>");
    const size_t b = manifest.find("<ApplicationCapsule type=\"B\">");
    // A missing element gives npos, the largest size_t, and npos < x is false. That catches the
    // first three. A missing last one would still satisfy a < b, which is why b has its own check.
    EXPECT_TRUE(bootloader < preloader && preloader < a && a < b && b != std::string::npos) << manifest;

    const std::string types[] = {"SYSTEM_BOOTLOADER", "SYSTEM_PRELOADER", "A", "B"};
    for (size_t i = 0; i < ids.size(); ++i) {
        ASSERT_TRUE(item->StartCapsuleDownload(ids[i]));
        EXPECT_FALSE(item->StartCapsuleDownload(ids[i])) << "started twice";
        EXPECT_EQ(Settled(item->GetCapsuleSource(ids[i])), StageState::Succeeded);
        EXPECT_EQ(BytesOf(item->GetCapsuleSource(ids[i])), types[i]);
        // For i = 0, 1 and 2 a capsule is still outstanding and the item must stay in Downloading.
        // After i = 3 it finishes by itself, without a further call.
        if (i + 1 < ids.size()) {
            EXPECT_EQ(StateOf(*item), Down::Downloading);
        }
    }
    EXPECT_EQ(Final(*item), Down::Completed);
    EXPECT_EQ(item->GetCounters().downloaded, 4u);
    EXPECT_FALSE(Sup().GetPackageWorkItem());
    EXPECT_FALSE(item->StartCapsuleDownload(ids[0]));
    EXPECT_FALSE(item->StartPrepare());
    EXPECT_EQ(BytesOf(item->GetCapsuleSource(ids[3])), "B") << "outcomes stay readable";
}

TEST_F(DownloadWorkItem, SomeCapsulesThenStopEndsCancelledWithTheirOutcomesKept) {
    std::vector<std::string> ids;
    SharedPtr<DownloadPackageWorkItem> item = Prepared(ids);
    ASSERT_EQ(ids.size(), 4u);
    // Indexes 0 and 2 are the bootloader and "A", so one firmware and one application capsule are
    // done while the other two have not been started.
    for (size_t i : {0u, 2u}) {
        ASSERT_TRUE(item->StartCapsuleDownload(ids[i]));
        ASSERT_EQ(Settled(item->GetCapsuleSource(ids[i])), StageState::Succeeded);
    }
    // No stage is queued or running here, so the cancel takes effect at once and is answered with
    // Cancelled, not Requested.
    EXPECT_EQ(item->Cancel(), PromiseCancelResult::Cancelled);
    EXPECT_EQ(Final(*item), Down::Cancelled);
    EXPECT_EQ(BytesOf(item->GetCapsuleSource(ids[0])), "SYSTEM_BOOTLOADER");
    EXPECT_EQ(BytesOf(item->GetCapsuleSource(ids[2])), "A");
    // A capsule that was not started has no source at all, which differs from a source with a
    // cancelled outcome.
    EXPECT_FALSE(item->GetCapsuleSource(ids[1]));
    EXPECT_FALSE(item->StartCapsuleDownload(ids[1]));
    EXPECT_FALSE(Sup().GetPackageWorkItem());
    EXPECT_EQ(item->Cancel(), PromiseCancelResult::AlreadyRequested);
}

TEST_F(DownloadWorkItem, AFailingHelperFailsThePackageOnceNoOtherDownloadRuns) {
    // Must come before Prepared, which would create the pool with one worker. The second worker
    // lets "A" fail while the bootloader is held at its gate.
    Pool(2);
    scene->scripts.scripts["SYSTEM_BOOTLOADER"].gate = &scene->gate;
    scene->scripts.scripts["A"].fails = true;
    std::vector<std::string> ids;
    SharedPtr<DownloadPackageWorkItem> item = Prepared(ids);
    ASSERT_EQ(ids.size(), 4u);
    ASSERT_TRUE(item->StartCapsuleDownload(ids[0]));
    // Makes sure the bootloader download is really running before "A" is started, so the counters
    // below are not a matter of timing.
    ASSERT_EQ(scene->scripts.scripts["SYSTEM_BOOTLOADER"].reached.Wait(kGenerousUs), PromiseWaitResult::Resolved);
    ASSERT_TRUE(item->StartCapsuleDownload(ids[2]));
    EXPECT_EQ(Settled(item->GetCapsuleSource(ids[2])), StageState::Failed);
    EXPECT_EQ(BytesOf(item->GetCapsuleSource(ids[2])), "-");
    // The other download still runs: the package waits for it.
    EXPECT_EQ(StateOf(*item), Down::Downloading);
    DownloadPackageWorkItem::Counters counters = item->GetCounters();
    EXPECT_EQ(counters.failed, 1u);
    EXPECT_EQ(counters.running, 1u);
    EXPECT_FALSE(item->StartCapsuleDownload(ids[2])) << "no retry";
    EXPECT_FALSE(item->StartCapsuleDownload("0123")) << "not listed";

    scene->gate.Open();
    EXPECT_EQ(Settled(item->GetCapsuleSource(ids[0])), StageState::Succeeded);
    // The bootloader succeeded last, yet the earlier failure decides the outcome. The counters
    // keep both: one downloaded, one failed.
    EXPECT_EQ(Final(*item), Down::Failed);
    counters = item->GetCounters();
    EXPECT_EQ(counters.downloaded, 1u);
    EXPECT_EQ(counters.running, 0u);
    EXPECT_FALSE(item->StartCapsuleDownload(ids[1]));
    EXPECT_FALSE(item->GetCapsuleSource(ids[1]));
    EXPECT_FALSE(Sup().GetPackageWorkItem());
}

// Where the download is when Cancel comes.
enum class Point { NotRegistered, Registered, PrepareQueued, PrepareRunning, Downloading, CapsuleQueued, CapsuleRunningAnotherQueued };

TEST_F(DownloadWorkItem, CancelInEveryState) {
    struct Case {
        const char* name;
        Point point;
        PromiseCancelResult answer;
        Down::scope afterCancel;
        // Holds a StageState value or NoSource, hence a plain int.
        int metSource;      // the source Cancel met, right after Cancel
        int runningSource;  // the running stage's source once everything ended
    } cases[] = {
        {"not registered", Point::NotRegistered, PromiseCancelResult::Cancelled, Down::Cancelled, NoSource, NoSource},
        {"registered", Point::Registered, PromiseCancelResult::Cancelled, Down::Cancelled, NoSource, NoSource},
        {"prepare queued", Point::PrepareQueued, PromiseCancelResult::Cancelled, Down::Cancelled, StageState::Cancelled, NoSource},
        {"prepare running", Point::PrepareRunning, PromiseCancelResult::Requested, Down::CancellationPending, StageState::Pending, StageState::Cancelled},
        {"downloading", Point::Downloading, PromiseCancelResult::Cancelled, Down::Cancelled, NoSource, NoSource},
        {"capsule queued", Point::CapsuleQueued, PromiseCancelResult::Cancelled, Down::Cancelled, StageState::Cancelled, NoSource},
        {"capsule running, another queued", Point::CapsuleRunningAnotherQueued, PromiseCancelResult::Requested, Down::CancellationPending, StageState::Cancelled, StageState::Cancelled},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The first round undoes the SetUp that gtest already ran. The last round is cleaned up by
        // gtest's own TearDown.
        TearDown();
        SetUp();
        SharedPtr<DownloadPackageWorkItem> item;
        std::vector<std::string> ids;
        // The source of the stage Cancel meets, and of a stage left running.
        SharedPtr<PromiseSource<StageState::scope>> met;
        SharedPtr<PromiseSource<StageState::scope>> running;
        // A wait time of 0 takes the state as it is now, so a stage that is still running shows as
        // Pending.
        auto state = [](const SharedPtr<PromiseSource<StageState::scope>>& source) { return Settled(source, 0); };
        switch (c.point) {
        case Point::NotRegistered:
            item = NewItem();
            break;
        case Point::Registered:
            item = Registered();
            break;
        case Point::PrepareQueued:
            item = Registered();
            // The worker is held before the prepare is started, so the prepare cannot leave the
            // queue.
            HoldTheWorker();
            ASSERT_TRUE(item->StartPrepare());
            met = item->GetPrepareSource();
            break;
        case Point::PrepareRunning:
            // Set before StartPrepare, since the helper maker reads this pointer on a worker.
            scene->scripts.prepareGate = &scene->prepareGate;
            item = Registered();
            ASSERT_TRUE(item->StartPrepare());
            ASSERT_EQ(scene->scripts.prepareReached.Wait(kGenerousUs), PromiseWaitResult::Resolved);
            met = running = item->GetPrepareSource();
            break;
        case Point::Downloading:
            item = Prepared(ids);
            break;
        case Point::CapsuleQueued:
            item = Prepared(ids);
            // Held only after Prepared, because the prepare needs the same single worker to
            // finish.
            HoldTheWorker();
            ASSERT_TRUE(item->StartCapsuleDownload(ids[2]));
            met = item->GetCapsuleSource(ids[2]);
            break;
        case Point::CapsuleRunningAnotherQueued:
            // The running capsule stays running until its gate opens, so the
            // cancellation is still pending when it is looked at.
            scene->scripts.scripts["A"].gate = &scene->gate;
            scene->scripts.scripts["A"].holdsThroughCancel = true;
            item = Prepared(ids);
            ASSERT_TRUE(item->StartCapsuleDownload(ids[2]));
            // "A" must occupy the only worker before the next capsule is started; "B" then stays
            // queued behind it. Cancel meets both: "B" ends at once, while "A" keeps the item
            // pending.
            ASSERT_EQ(scene->scripts.scripts["A"].reached.Wait(kGenerousUs), PromiseWaitResult::Resolved);
            ASSERT_TRUE(item->StartCapsuleDownload(ids[3]));
            running = item->GetCapsuleSource(ids[2]);
            met = item->GetCapsuleSource(ids[3]);
            break;
        }
        // The answer depends on whether a stage is running. With none, or with queued ones only,
        // it is Cancelled. With a running one it is Requested, and the item becomes final when
        // that stage ends.
        EXPECT_EQ(item->Cancel(), c.answer);
        EXPECT_EQ(StateOf(*item), c.afterCancel);
        EXPECT_EQ(state(met), c.metSource);
        // Running stages end (the gates open); the work item is then final.
        scene->prepareGate.Open();
        scene->gate.Open();
        scene->worker.Release();
        if (c.point != Point::NotRegistered) {
            EXPECT_EQ(Final(*item), Down::Cancelled);
        }
        if (running) {
            ASSERT_EQ(running->Wait(kGenerousUs), PromiseWaitResult::Resolved);
            // In the last case the helper passes its opened gate and returns true with its bytes,
            // but the stage must still end as Cancelled.
            EXPECT_EQ(state(running), c.runningSource);
        }
        EXPECT_FALSE(Sup().GetPackageWorkItem());
        // Cases that stop before a finished prepare have no identifiers, so a made-up one is used
        // there.
        EXPECT_FALSE(item->StartCapsuleDownload(ids.empty() ? std::string("x") : ids[0]));
    }
}

TEST_F(DownloadWorkItem, NothingInstalledCompletesAtOnce) {
    // A device without firmware devices and without description files.
    TestFiles::Remove(std::string(FilesPaths::CurrentFolderPath()) + "/Info");
    // Assigned before the first Sup() call, which would otherwise create a supervisor over the
    // simulated camera and its firmware devices.
    supervisor = MakeShared<Supervisor>(emptyContext, CommandLineSettings{});
    ASSERT_TRUE(supervisor->StartFinalizationQueue());
    // The stale entry shows that the prepare really delivered an empty list and that the vector
    // was not just left alone.
    std::vector<std::string> ids{"stale"};
    std::string manifest;
    SharedPtr<DownloadPackageWorkItem> item = Prepared(ids, &manifest);
    EXPECT_TRUE(ids.empty());
    EXPECT_NE(manifest.find("<manifest/>"), std::string::npos) << manifest;
    // No capsule download is started here. With nothing listed, the prepare itself completes the
    // package.
    EXPECT_EQ(Final(*item), Down::Completed);
    EXPECT_FALSE(Sup().GetPackageWorkItem()) << "the package slot is free at once";
    // Another transfer may start right away.
    SharedPtr<DownloadPackageWorkItem> next = Registered();
    // Registration alone puts the item into Preparing; StartPrepare has not been called.
    EXPECT_EQ(StateOf(*next), Down::Preparing);
    (void)next->Cancel();
}

TEST_F(DownloadWorkItem, AFailingListingFailsThePrepare) {
    const struct {
        const char* name;
        bool firmwareReadable;
        const char* description;  // an extra description file's text, or null
    } cases[] = {
        {"firmware version unreadable", false, nullptr},
        {"description not a document", true, "not xml"},
        {"description naming a path outside its folder", true,
         "<orvalenManifest><compatibleModels/><packageDescription><content><type>C</type><version>1.0.0</version>"
         "</content></packageDescription><packageContent><item destination=\"../../etc/passwd\" name=\"p\"/>"
         "</packageContent></orvalenManifest>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        // Set after SetUp and before StartPrepare, because the listing is read during the prepare.
        bootloader->readable = c.firmwareReadable;
        if (c.description != nullptr) {
            // Written next to the valid descriptions of "A" and "B", so one bad file is shown to
            // fail the whole listing and not just its own entry.
            ASSERT_TRUE(TestFiles::Write(std::string(FilesPaths::CurrentFolderPath()) + "/Info/C.manifest", c.description));
        }
        SharedPtr<DownloadPackageWorkItem> item = Registered();
        ASSERT_TRUE(item->StartPrepare());
        const SharedPtr<DownloadPackageWorkItem::PrepareSource> source = item->GetPrepareSource();
        EXPECT_EQ(Settled(source), StageState::Failed);
        {
            SafeObjectLock lock(*source);
            // A failed prepare hands out neither a partial list nor a manifest, even though other
            // capsules could be read.
            EXPECT_TRUE(source->result.capsuleIds.empty());
            EXPECT_FALSE(source->result.manifestRoot);
        }
        EXPECT_EQ(Final(*item), Down::Failed);
        // This identifier belongs to a properly described capsule. It is refused because the
        // package has already failed.
        EXPECT_FALSE(item->StartCapsuleDownload(IdOfInstalled("A")));
        EXPECT_FALSE(Sup().GetPackageWorkItem());
    }
}

TEST_F(DownloadWorkItem, AnUploadAndADownloadNeverRunTogether) {
    // Registered but not prepared: holding the registration is enough to keep other transfers out.
    SharedPtr<DownloadPackageWorkItem> download = Registered();
    SharedPtr<UploadPackageWorkItem> upload = MakeShared<UploadPackageWorkItem>();
    uploads.push_back(upload);
    EXPECT_FALSE(upload->Register(Sup(), PoolRef())) << "upload while a download runs";
    EXPECT_FALSE(NewItem()->Register(Sup(), PoolRef())) << "a second download";
    (void)download->Cancel();
    // The download must be final before the upload registers, since the slot is shared by both
    // kinds of transfer.
    EXPECT_EQ(Final(*download), Down::Cancelled);

    ASSERT_TRUE(upload->Register(Sup(), PoolRef()));
    SharedPtr<DownloadPackageWorkItem> refused = NewItem();
    EXPECT_FALSE(refused->Register(Sup(), PoolRef())) << "download while an upload runs";
    // A refused registration leaves the item untouched, and it cannot start a prepare either.
    EXPECT_EQ(StateOf(*refused), Down::NotStarted);
    EXPECT_FALSE(refused->StartPrepare());
    (void)upload->Cancel();
    // The upload had no stage started, so its cancel frees the slot at once and no wait is needed
    // before the next registration.
    EXPECT_TRUE(NewItem()->Register(Sup(), PoolRef()));
}

}  // namespace download_work_item_test
