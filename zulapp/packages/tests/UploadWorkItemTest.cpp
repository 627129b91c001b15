// The package upload's work item driven in-process on the simulated camera:
// its stages run on a real pool, the capsule helpers and the prepare's helper
// maker are scripted, and a firmware device lets the test hold its writes.
// "BootInfo.txt" is written and read back by Python (zlib.crc32).
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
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

namespace upload_work_item_test {

using namespace ORK710_NS;
using packagestest::Application;
using packagestest::Firmware;
using runtimetest::Gate;
using runtimetest::kGenerousUs;
using VivedOzuzoveDezezazudNs::BytesBuffer;
using VivedOzuzoveDezezazudNs::CancellablePromiseBase;
using VivedOzuzoveDezezazudNs::PromiseCancelResult;
using VivedOzuzoveDezezazudNs::PromiseSource;
using VivedOzuzoveDezezazudNs::PromiseWaitResult;
using VivedOzuzoveDezezazudNs::SafeObjectLock;
using VivedOzuzoveDezezazudNs::WeakPtr;
using Up = UploadPackageState;
using StageState = PackageWorkItemStageState;
using packagestest::NoSource;
using packagestest::Settled;
using packagestest::StateOf;
// The gated firmware device's function: one the simulated camera's context
// leaves free, named so that a manifest can address it.
constexpr HalNs::FunctionEnum GatedFunction = HalNs::DISTANCE_SENSOR_0;

// A firmware device whose writes are recorded and can be held at a gate.
class GatedFirmware final : public HalNs::IFirmwareManager {
public:
    // The function is the device's identity: a manifest addresses it by the name of that function,
    // here DISTANCE_SENSOR_0.
    explicit GatedFirmware(HalNs::FunctionEnum function) : info(function) {}
    const HalNs::HardwareInfo* GetHardwareInfo() const override { return &info; }
    // Reading back is not supported; what was written is read through Written.
    int64_t ReadImage(void*, uint64_t) override { return -1; }
    bool GetVersion(HalNs::FirmwareVersion& out) override {
        out = HalNs::FirmwareVersion{};
        return true;
    }
    // Answers false to any image, and the commits in this file complete all the same, so their
    // outcome depends on WriteImage alone.
    bool CheckImage(const void*, uint64_t, HalNs::FirmwareVersion&) override { return false; }
    // Announces itself before it waits, so a test can wait for "reached" and then knows that the
    // commit stands inside the write.
    bool WriteImage(const void* data, uint64_t length) override {
        (void)reached.MarkResolved(1);
        // Waits before taking the mutex, so Written does not block while a write is held. The wait
        // has a limit, so a gate left shut does not hang the worker for good.
        if (gate != nullptr) (void)gate->promise.Wait(kGenerousUs);
        std::lock_guard<std::mutex> lock(mutex);
        // Recorded even when the answer is going to be false, which lets a test compare the bytes
        // of a failing write too.
        written.assign(static_cast<const char*>(data), length);
        ++writes;
        return writable;
    }
    // Returns a copy made under the lock, because a worker may be replacing the text at the same
    // time.
    std::string Written() {
        std::lock_guard<std::mutex> lock(mutex);
        return written;
    }

    HalNs::HardwareInfo info;
    // Not owned: it points into the current scene. With null a write passes straight through.
    Gate* gate = nullptr;
    // The answer of every write, set before the commit starts and left alone while it runs.
    bool writable = true;
    PromiseSource<int> reached{true};
    std::mutex mutex;
    std::string written;
    // Counts attempts, failed ones included. The tests read it without the lock, at times when no
    // commit is running.
    int writes = 0;
};

// What the scripted helper of one capsule type does: stop at a gate (left
// early when its stage is cancelled, unless it ignores cancellation), stage
// its bytes when it is a firmware capsule, then answer.
struct Script {
    UploadPackageResult::scope answer = UploadPackageResult::Done;
    // Not owned; null means the helper does not stop. It has to be set before the capsule's upload
    // starts.
    Gate* gate = nullptr;
    // Keeps the stage running after a Cancel until the test opens the gate, so that the pending
    // state can be observed.
    bool ignoresCancellation = false;
    // Atomic because workers count while the test's thread may read. Zero shows that a stage never
    // ran.
    std::atomic<int> uploads{0};
    PromiseSource<int> reached{true};
    // The stage item of the last upload, to see where it is released.
    std::mutex mutex;
    // Weak, so looking at the stage item does not keep it alive and the test can see the moment it
    // is released.
    WeakPtr<ThreadPoolWorkItem> stage;
    // Random mode: a short random delay, polling the cancellation, and
    // now and then a failure.
    bool random = false;
};

// Everything the makers and helpers consult. It lives in the scene, so each scene starts with
// fresh counters and fresh signals.
struct Registry {
    std::map<std::string, Script> scripts;
    // The prepare's helper maker stops here once (the prepare then runs).
    Gate* prepareGate = nullptr;
    PromiseSource<int> prepareReached{true};
    // One for each helper made, of either kind. Zero means that the prepare either did not run or
    // found no capsule for this device.
    std::atomic<int> made{0};
};
// The makers are plain functions without a context argument and reach the scripts through this
// pointer. SetUp points it at the new scene, and TearDown clears it once the pool has stopped.
Registry* registry = nullptr;

class ScriptedHelper final : public ICapsuleUploadHelper {
public:
    // Item and script are kept by reference, so both have to outlive the helper. The description
    // is copied.
    ScriptedHelper(const CapsuleDescription& made, HalNs::IFirmwareManager* firmware, UploadPackageWorkItem& item,
                   Script& behaviour)
        : description(made), device(firmware), owner(item), script(behaviour) {}
    const CapsuleDescription& GetContext() const override { return description; }

    // Runs on a pool worker. The steps are in the order a test relies on: count, remember the
    // stage, announce, stop at the gate, stage the firmware, answer. Once "reached" resolves, the
    // count and the stage are already in place.
    UploadPackageResult::scope Upload(const SharedPtr<BytesBuffer>& bytes, ThreadPoolWorkItem& stage) override {
        script.uploads.fetch_add(1);
        {
            std::lock_guard<std::mutex> lock(script.mutex);
            script.stage = SharedPtr<ThreadPoolWorkItem>::FromObject(&stage);
        }
        (void)script.reached.MarkResolved(1);
        // Random mode skips the gate and the staging, so it suits application capsules only.
        if (script.random) return RandomRun(stage);
        if (script.gate != nullptr) {
            // Waiting on the promise directly does not notice a cancellation; Pass with the stage
            // does. In both branches a gate that was not passed, also through a time-out, is
            // answered as cancelled.
            const bool opened = script.ignoresCancellation
                                    ? script.gate->promise.Wait(kGenerousUs) == PromiseWaitResult::Resolved
                                    : script.gate->Pass(stage);
            if (!opened) return UploadPackageResult::Cancelled;
        }
        if (device != nullptr) {
            // The bytes go to the work item, not to the device; the write follows in the commit. A
            // refusal from the item becomes this upload's own answer and overrides the scripted
            // one.
            const UploadPackageResult::scope staged = owner.StageFirmware(*device, bytes);
            if (staged != UploadPackageResult::Done) return staged;
        }
        return script.answer;
    }

private:
    UploadPackageResult::scope RandomRun(ThreadPoolWorkItem& stage) {
        // One engine for each worker thread, so no lock is needed. It is seeded anew in each run,
        // so delays and failures differ from run to run.
        thread_local std::minstd_rand random(std::random_device{}());
        // Between 0 and 19 steps of at least 100 microseconds each, so the delays add up to 1.9
        // milliseconds or somewhat more. With 0 steps the cancellation is not looked at and the
        // upload simply answers.
        for (int step = static_cast<int>(random() % 20); step > 0; --step) {
            if (stage.waitToken.IsSignalled()) return UploadPackageResult::Cancelled;
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        // About one upload in eight fails, so a package of four capsules gets through without a
        // failure in roughly 59 of 100 cases (7/8 to the fourth power).
        return random() % 8 == 0 ? UploadPackageResult::Failed : UploadPackageResult::Done;
    }

    CapsuleDescription description;
    HalNs::IFirmwareManager* device;
    UploadPackageWorkItem& owner;
    Script& script;
};

// Types without an entry, such as the gated device's firmware capsule, share one script with
// default behaviour. It looks up with find, because operator[] would insert into the map while
// other workers may be reading it.
static Script& ScriptOf(const std::string& type) {
    // Static, so its counters carry on from test to test; tests that count uploads use the types
    // SetUp enters in the map.
    static Script plain;
    const auto found = registry->scripts.find(type);
    return found != registry->scripts.end() ? found->second : plain;
}

static void AtPrepareGate() {
    // Counted before the gate, so a prepare that is held there already shows up in the count.
    registry->made.fetch_add(1);
    (void)registry->prepareReached.MarkResolved(1);
    if (registry->prepareGate != nullptr) (void)registry->prepareGate->promise.Wait(kGenerousUs);
}

static SharedPtr<ICapsuleUploadHelper> MakeApplicationHelper(const CapsuleDescription& description,
                                                      UploadPackageWorkItem& owner) {
    // Called from the prepare, so a closed gate holds the whole prepare stage on its worker. The
    // script is picked when the helper is made, not when the upload runs.
    AtPrepareGate();
    return MakeShared<ScriptedHelper>(description, nullptr, owner, ScriptOf(description.type));
}

static SharedPtr<ICapsuleUploadHelper> MakeFirmwareHelper(const CapsuleDescription& description,
                                                   HalNs::IFirmwareManager& device, UploadPackageWorkItem& owner) {
    AtPrepareGate();
    return MakeShared<ScriptedHelper>(description, &device, owner, ScriptOf(description.type));
}

// An object whose release the finalization thread starts and then waits at a gate.
class HeldFinalizer final : public VivedOzuzoveDezezazudNs::SafeObject, public VivedOzuzoveDezezazudNs::IFinalizer {
public:
    // Runs on the finalization thread and keeps it busy until the gate opens, so whatever is
    // queued behind this object is not released meanwhile.
    void Finalize() override {
        (void)reached.MarkResolved(1);
        (void)gate.promise.Wait(kGenerousUs);
    }
    Gate gate;
    PromiseSource<int> reached{true};
};

// Reads and writes "BootInfo.txt" the way the boot loader's tools would:
// CRC-32 (zlib.crc32, least-significant byte first) over key=value records
// each ended by a zero byte, then an empty record.
const char* const BootInfoScript = R"(import sys, zlib
path = sys.argv[2]
if sys.argv[1] == 'write':
    body = b''.join(p.encode() + b'\0' for p in sorted(sys.argv[3:])) + b'\0'
    open(path, 'wb').write(zlib.crc32(body).to_bytes(4, 'little') + body)
else:
    data = open(path, 'rb').read()
    if int.from_bytes(data[:4], 'little') != zlib.crc32(data[4:]):
        print('bad crc', end='')
        sys.exit(0)
    records = []
    for record in data[4:].split(b'\0'):
        if not record:
            break
        records.append(record.decode())
    print(' '.join(sorted(records)), end='')
)";

class UploadWorkItem : public packagestest::SimulatedCamera {
protected:
    // Order matters: the base makes the folders and the storage, the scene has to exist before the
    // registry points into it, and the script file has to be there before WriteBootEntries runs
    // it.
    void SetUp() override {
        SimulatedCamera::SetUp();
        // Added to the camera's context before the Supervisor is made over that context. The
        // returned pointer is only for the test to steer the device with.
        firmware = storage->context.Add<GatedFirmware>(GatedFunction);
        ASSERT_NE(firmware, nullptr);
        scene = std::make_unique<Scene>();
        registry = &scene->scripts;
        // The helper makers look scripts up without a lock: all are made here.
        for (const char* type : {"A", "B", "C", "D", "Application"}) (void)scene->scripts.scripts[type];
        // Static to the class, like the makers in any other test of the work item, so TearDown has
        // to clear them or the next test would call into a scene that is gone.
        UploadPackageWorkItem::SetApplicationHelperFactory(MakeApplicationHelper);
        UploadPackageWorkItem::SetFirmwareHelperFactory(MakeFirmwareHelper);
        WriteFile("bootinfo.py", BootInfoScript);
        // Written before the first call of Sup, so these are the start-up entries unless a test
        // writes others first.
        WriteBootEntries("current=slotA rollback=Factory update=slotB");
    }

    void TearDown() override {
        // Every gate opens and every work item ends before the pieces go.
        OpenEveryGate();
        // Items are cancelled and then waited for while the pool still runs, because a stage on a
        // worker needs its thread to come to an end.
        for (const SharedPtr<UploadPackageWorkItem>& item : items) {
            (void)item->Cancel();
            if (StateOf(*item) != Up::NotStarted) {
                EXPECT_EQ(item->Wait(kGenerousUs), PromiseWaitResult::Resolved);
            }
        }
        // The items go before the pool and the Supervisor they were registered with.
        items.clear();
        // After Stop no worker runs a helper any more, so the scripts and gates can be let go
        // further down.
        if (pool) pool->Stop();
        pool.Reset();
        StopSupervisor();
        UploadPackageWorkItem::SetApplicationHelperFactory(nullptr);
        UploadPackageWorkItem::SetFirmwareHelperFactory(nullptr);
        // Cleared only after the pool has stopped, since helper makers running on a worker read it
        // without a check.
        registry = nullptr;
        SimulatedCamera::TearDown();
    }

    void OpenEveryGate() {
        // Opening a gate that is already open must be harmless: CancelInEveryState calls this in
        // each case and TearDown calls it again.
        for (Gate* gate : {&scene->gateA, &scene->prepareGate, &scene->writeGate, &scene->worker.gate}) gate->Open();
    }

    // The Supervisor the work items register with, made on first use over
    // the boot entries written by then and the settings.
    Supervisor& Sup() {
        // Made late so that a test can first change the settings or the boot entries. A change to
        // either after the first call does not reach the Supervisor's start-up state.
        if (!supervisor) {
            supervisor = MakeShared<Supervisor>(storage->context, settings);
            supervisor->jobStorage = storage->storage;
            // The queue has to run, because ended stage items are released on its thread.
            EXPECT_TRUE(supervisor->StartFinalizationQueue());
        }
        return *supervisor;
    }
    void StopSupervisor() {
        // Does nothing when no test step asked for a Supervisor, so TearDown can call it in any
        // case.
        if (!supervisor) return;
        (void)supervisor->StopFinalizationQueue();
        // The storage is let go once the finalization thread has stopped and before the base takes
        // the storage down.
        supervisor->jobStorage.Reset();
        supervisor.Reset();
    }
    ThreadPool& Pool(uint64_t workers = 1) {
        // The worker count matters on the first call only. After Pool(2), a later Pool() or
        // PoolRef() returns the same pool of two, so a test that wants more workers asks before it
        // registers an item.
        if (!pool) pool = runtimetest::MakeStartedPool(workers, "UploadStages");
        return *pool;
    }
    SharedPtr<ThreadPool> PoolRef() {
        (void)Pool();
        return pool;
    }

    // Can be called at any time, also after the start, to change what a commit finds in the file.
    void WriteBootEntries(const std::string& entries) {
        const std::string path = FilesPaths::BootInfoFilePath();
        ASSERT_TRUE(TestFiles::Write(path, ""));
        // The entries are left unquoted on purpose: the shell splits them at the spaces, and the
        // script receives each key=value pair as an argument of its own. It prints nothing on
        // success, hence the comparison with an empty text.
        ASSERT_EQ(storagetest::Shell("/usr/bin/python3 " + root + "bootinfo.py write " + path + " " + entries), "");
    }
    std::string BootEntries() {
        // The script sorts the records, so the text does not depend on their order in the file:
        // current, rollback, then update. A wrong checksum yields "bad crc", which matches none of
        // the expected texts.
        return storagetest::Shell("/usr/bin/python3 " + root + "bootinfo.py read " + FilesPaths::BootInfoFilePath());
    }

    SharedPtr<UploadPackageWorkItem> NewItem() {
        SharedPtr<UploadPackageWorkItem> item = MakeShared<UploadPackageWorkItem>();
        // Remembered so that TearDown can cancel it and wait for it, even when the test stops
        // early at a failed assertion.
        items.push_back(item);
        return item;
    }
    SharedPtr<UploadPackageWorkItem> Registered() {
        SharedPtr<UploadPackageWorkItem> item = NewItem();
        // A failure is recorded but the item is still returned, so tests that depend on the
        // registration fail again at their next step.
        EXPECT_TRUE(item->Register(Sup(), PoolRef()));
        return item;
    }
    // A package of application capsules of these types (version 1.0.0),
    // and with firmware a capsule for the gated device last.
    static std::string Package(const std::vector<std::string>& types, bool withFirmware = false) {
        // Package({"A"}, true) gives two elements, the application capsule "A" and then the
        // firmware capsule. As identifiers come in manifest order, ids[0] is A and ids[1] is the
        // firmware.
        std::string text = "<m>";
        for (const std::string& type : types) text += Application(type, "1.0.0");
        if (withFirmware) text += Firmware("DISTANCE_SENSOR_0");
        return text + "</m>";
    }
    bool StartPrepare(UploadPackageWorkItem& item, const std::string& manifest) {
        // False either when the text is no document or when the item refuses the start; the tests
        // that expect false pass well-formed text, so there it is the item that refused.
        const SharedPtr<IDomDocument> document = DomDocument::CreateFromBuffer(storagetest::Bytes(manifest));
        return document && item.StartPrepare(document->GetRoot());
    }
    // A registered item past its prepare (Uploading, or final when nothing
    // is to be installed); ids receives the capsule identifiers.
    SharedPtr<UploadPackageWorkItem> Prepared(const std::string& manifest, std::vector<std::string>& ids) {
        // Uses the Supervisor and the pool, making either if needed, so settings, boot entries and
        // worker count have to be fixed before this call.
        SharedPtr<UploadPackageWorkItem> item = Registered();
        EXPECT_TRUE(StartPrepare(*item, manifest));
        const SharedPtr<UploadPackageWorkItem::PrepareSource> source = item->GetPrepareSource();
        // Waits for the stage to end, so the result below is complete when it is copied.
        EXPECT_EQ(Settled(source), StageState::Succeeded);
        if (source) {
            // The worker writes the result under the source's lock; it is copied under the same
            // lock.
            SafeObjectLock lock(*source);
            ids = source->result.capsuleIds;
        }
        return item;
    }
    // Uploads every capsule, one after the other, each settling Succeeded.
    void UploadAll(UploadPackageWorkItem& item, const std::vector<std::string>& ids) {
        // Waits for each upload before the next starts, so one worker is enough and the held bytes
        // never exceed 100.
        for (const std::string& id : ids) {
            // Each capsule's bytes repeat the first character of its own identifier. A test can
            // thus work out what the device must have received: 100 times ids[1][0] for the
            // firmware in Package({"A"}, true).
            ASSERT_TRUE(item.StartCapsuleUpload(id, Bytes(100, id[0])));
            EXPECT_EQ(Settled(item.GetCapsuleSource(id)), StageState::Succeeded);
        }
    }
    // Holds the pool's only worker: stage items queue behind it.
    void HoldTheWorker() { scene->worker.Hold(Pool()); }
    // Runs an empty item through the one worker: every item before it has
    // been run and let go of by the worker.
    void DrainThePool() {
        // A reference to an ended stage may linger on the worker for a moment after its source has
        // settled. Once this later item has run, the single worker has moved on. With several
        // workers this would prove nothing.
        auto empty = MakeShared<ConcreteThreadPoolWorkItem>(&scene->idle.function);
        uint64_t at = 0;
        ASSERT_TRUE(Pool().Enqueue(empty, at));
        ASSERT_EQ(empty->Wait(kGenerousUs), PromiseWaitResult::Resolved);
    }

    static SharedPtr<BytesBuffer> Bytes(size_t size, char fill = 'x') {
        return storagetest::Bytes(std::string(size, fill));
    }
    static Up::scope Final(UploadPackageWorkItem& item) {
        // Waits for the item as a whole, not for one stage, so the state read afterwards is an end
        // state unless the wait ran out of time.
        EXPECT_EQ(item.Wait(kGenerousUs), PromiseWaitResult::Resolved);
        return StateOf(item);
    }

    // What one case works with, made anew for each.
    struct Scene {
        // Declared ahead of the gates its scripts may point at; TearDown has stopped the workers
        // before the scene is replaced, so the pointers are not followed after that.
        Registry scripts;
        Gate gateA;
        Gate prepareGate;
        Gate writeGate;
        // Occupies the single worker, so stages enqueued afterwards stay in the queue where Cancel
        // can take them out.
        packagestest::HeldWorker worker;
        runtimetest::Work idle;
    };
    // Replaced as a whole in SetUp, which gives the signals and gates back their initial state:
    // what was once resolved or opened would otherwise let the next case run through.
    std::unique_ptr<Scene> scene;
    GatedFirmware* firmware = nullptr;
    // Read when Sup makes the Supervisor, so a test changes it beforehand. It is not reset when a
    // test calls TearDown and SetUp by itself.
    CommandLineSettings settings;
    SharedPtr<Supervisor> supervisor;
    SharedPtr<ThreadPool> pool;
    // Holds a reference to each item made by NewItem, so an item outlives the test body's own
    // pointer until TearDown.
    std::vector<SharedPtr<UploadPackageWorkItem>> items;
};

TEST_F(UploadWorkItem, AManifestWithNothingToInstallCompletesAtOnce) {
    // Starts with an entry so that an empty list afterwards shows that the result was really
    // copied over it.
    std::vector<std::string> ids{"stale"};
    // Only another model's capsule: accepted, nothing listed.
    SharedPtr<UploadPackageWorkItem> item =
        Prepared("<m>" + Application("A", "1.0.0", packagestest::Models({"Other 1"})) + "</m>", ids);
    EXPECT_TRUE(ids.empty());
    // No upload and no commit was started: with nothing listed, the prepare itself ends the item
    // as completed.
    EXPECT_EQ(Final(*item), Up::Completed);
    EXPECT_FALSE(item->StartCapsuleUpload("0123", Bytes(1)));
    EXPECT_FALSE(item->StartCommit());
    EXPECT_FALSE(item->GetCommitSource());
    EXPECT_FALSE(Sup().GetPackageWorkItem());
    // The capsule for another model was left out before any helper was asked for.
    EXPECT_EQ(scene->scripts.made.load(), 0);
}

TEST_F(UploadWorkItem, OneFailedCapsuleFailsThePackageOnceNoOtherUploadRuns) {
    // Two workers, because A is held on one of them while B has to run and fail on the other.
    Pool(2);
    scene->scripts.scripts["A"].gate = &scene->gateA;
    scene->scripts.scripts["B"].answer = UploadPackageResult::InvalidCapsule;
    std::vector<std::string> ids;
    // A, B and C; C is never started.
    SharedPtr<UploadPackageWorkItem> item = Prepared(Package({"A", "B", "C"}), ids);
    ASSERT_EQ(ids.size(), 3u);
    ASSERT_TRUE(item->StartCapsuleUpload(ids[0], Bytes(10)));
    // Makes sure A is inside its helper before B starts, so the counters below are certain to see
    // one running upload.
    ASSERT_EQ(scene->scripts.scripts["A"].reached.Wait(kGenerousUs), PromiseWaitResult::Resolved);
    ASSERT_TRUE(item->StartCapsuleUpload(ids[1], Bytes(20)));
    EXPECT_EQ(Settled(item->GetCapsuleSource(ids[1])), StageState::Failed);
    // The other upload still runs: the package waits for it.
    EXPECT_EQ(StateOf(*item), Up::Uploading);
    UploadPackageWorkItem::Counters counters = item->GetCounters();
    EXPECT_EQ(counters.failed, 1u);
    EXPECT_EQ(counters.running, 1u);
    // A's 10 bytes are still held, while B's 20 were given back when B failed: 10 + 20 - 20 = 10.
    EXPECT_EQ(counters.heldBytes, 10u);
    // The same capsule a second time, or one not listed, is refused.
    EXPECT_FALSE(item->StartCapsuleUpload(ids[1], Bytes(20)));
    EXPECT_FALSE(item->StartCapsuleUpload("0000", Bytes(20)));
    // No source exists for a capsule whose upload was not started, so C's answer is empty, not
    // pending.
    EXPECT_FALSE(item->GetCapsuleSource(ids[2]));

    scene->gateA.Open();
    EXPECT_EQ(Settled(item->GetCapsuleSource(ids[0])), StageState::Succeeded);
    // The end needs no upload of C. One failure decides the package as soon as the last running
    // upload is over, and A's success does not change that.
    EXPECT_EQ(Final(*item), Up::Failed);
    counters = item->GetCounters();
    EXPECT_EQ(counters.uploaded, 1u);
    EXPECT_EQ(counters.failed, 1u);
    EXPECT_EQ(counters.running, 0u);
    EXPECT_EQ(counters.heldBytes, 0u);
    // C was listed and never started, so this refusal comes from the item's end state and not from
    // a repeated start.
    EXPECT_FALSE(item->StartCapsuleUpload(ids[2], Bytes(1)));
    EXPECT_FALSE(item->StartCommit());
    // The outcomes stay readable after the end; the slot is free.
    EXPECT_EQ(Settled(item->GetCapsuleSource(ids[1]), 0), StageState::Failed);
    EXPECT_FALSE(Sup().GetPackageWorkItem());
}

// Where the transfer is when Cancel comes.
enum class Point {
    // The order of these values is used: from Uploading on a case has passed its prepare, and from
    // Uploaded on all its capsules are up. CancelInEveryState compares with >= to pick the state
    // it expects before Cancel.
    NotRegistered,
    Registered,
    PrepareQueued,
    PrepareRunning,
    Uploading,
    CapsuleQueued,
    CapsuleRunningAnotherQueued,
    Uploaded,
    CommitQueued,
    CommitRunning,
    CommitRunningWriteFails,
};

// Each case brings an item to one point, cancels it, checks the state at once, then opens all
// gates and checks how it ended. The rules: a queued stage is cancelled on the spot, a running
// prepare or upload makes the cancellation pending until it ends, and a running commit keeps the
// last word.
TEST_F(UploadWorkItem, CancelInEveryState) {
    struct Case {
        const char* name;
        Point point;
        PromiseCancelResult answer;
        // Read before any gate opens. With a running upload this is CancellationPending, and it
        // turns into Cancelled only when that upload has ended.
        Up::scope afterCancel;
        // The source Cancel met, right after Cancel (NoSource: none).
        int metSource;
        // A commit that is already running still ends as Completed or Failed, according to the
        // device's answer.
        Up::scope final;
        // The running stage's source once everything has ended (NoSource: none).
        int runningSource;
        // True for the failing write as well, because the boot entries are changed before the
        // images are written.
        bool bootEntriesRotated;
    } cases[] = {
        {"not registered", Point::NotRegistered, PromiseCancelResult::Cancelled, Up::Cancelled, NoSource, Up::Cancelled, NoSource, false},
        {"registered", Point::Registered, PromiseCancelResult::Cancelled, Up::Cancelled, NoSource, Up::Cancelled, NoSource, false},
        {"prepare queued", Point::PrepareQueued, PromiseCancelResult::Cancelled, Up::Cancelled, StageState::Cancelled, Up::Cancelled, NoSource, false},
        {"prepare running", Point::PrepareRunning, PromiseCancelResult::Requested, Up::CancellationPending, StageState::Pending, Up::Cancelled, StageState::Cancelled, false},
        {"uploading", Point::Uploading, PromiseCancelResult::Cancelled, Up::Cancelled, NoSource, Up::Cancelled, NoSource, false},
        {"capsule queued", Point::CapsuleQueued, PromiseCancelResult::Cancelled, Up::Cancelled, StageState::Cancelled, Up::Cancelled, NoSource, false},
        {"capsule running, another queued", Point::CapsuleRunningAnotherQueued, PromiseCancelResult::Requested, Up::CancellationPending, StageState::Cancelled, Up::Cancelled, StageState::Cancelled, false},
        {"uploaded", Point::Uploaded, PromiseCancelResult::Cancelled, Up::Cancelled, NoSource, Up::Cancelled, NoSource, false},
        {"commit queued", Point::CommitQueued, PromiseCancelResult::Cancelled, Up::Cancelled, StageState::Cancelled, Up::Cancelled, NoSource, false},
        // A running commit is not interrupted: it decides.
        {"commit running", Point::CommitRunning, PromiseCancelResult::Cancelled, Up::Uploaded, StageState::Pending, Up::Completed, StageState::Succeeded, true},
        {"commit running, write fails", Point::CommitRunningWriteFails, PromiseCancelResult::Cancelled, Up::Uploaded, StageState::Pending, Up::Failed, StageState::Failed, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The test framework has already called SetUp once, so the first round takes that unused
        // scene down. From then on each case gets its own device, scripts, gates, pool and
        // Supervisor.
        TearDown();
        SetUp();
        // Taken as text before the item does anything, to be compared at the end of the case.
        const std::string bootEntries = BootEntries();
        SharedPtr<UploadPackageWorkItem> item;
        std::vector<std::string> ids;
        // The source of the stage Cancel meets, and of a stage left running.
        SharedPtr<UploadPackageWorkItem::StageSource> met;
        SharedPtr<UploadPackageWorkItem::StageSource> running;
        switch (c.point) {
        case Point::NotRegistered:
            item = NewItem();
            break;
        case Point::Registered:
            item = Registered();
            break;
        case Point::PrepareQueued:
            item = Registered();
            // The worker is occupied before the prepare is enqueued, so the stage is certain to be
            // still in the queue when Cancel comes.
            HoldTheWorker();
            ASSERT_TRUE(StartPrepare(*item, Package({"A"})));
            met = item->GetPrepareSource();
            break;
        case Point::PrepareRunning:
            // Set before the prepare starts. The wait for prepareReached then shows that the stage
            // is running and stands inside the helper maker.
            scene->scripts.prepareGate = &scene->prepareGate;
            item = Registered();
            ASSERT_TRUE(StartPrepare(*item, Package({"A"})));
            ASSERT_EQ(scene->scripts.prepareReached.Wait(kGenerousUs), PromiseWaitResult::Resolved);
            met = running = item->GetPrepareSource();
            break;
        case Point::Uploading:
            item = Prepared(Package({"A"}), ids);
            break;
        case Point::CapsuleQueued:
            item = Prepared(Package({"A"}), ids);
            // The worker is held only now, since the prepare just before needed it.
            HoldTheWorker();
            ASSERT_TRUE(item->StartCapsuleUpload(ids[0], Bytes(10)));
            met = item->GetCapsuleSource(ids[0]);
            break;
        case Point::CapsuleRunningAnotherQueued:
            scene->scripts.scripts["A"].gate = &scene->gateA;
            // If A reacted to the cancellation, it could end before the state is read, and
            // CancellationPending might not be seen.
            scene->scripts.scripts["A"].ignoresCancellation = true;
            item = Prepared(Package({"A", "B"}), ids);
            ASSERT_TRUE(item->StartCapsuleUpload(ids[0], Bytes(10)));
            ASSERT_EQ(scene->scripts.scripts["A"].reached.Wait(kGenerousUs), PromiseWaitResult::Resolved);
            // The pool has one worker and A sits on it, so B's stage stays in the queue. Cancel
            // thus meets a running and a queued stage at once.
            ASSERT_TRUE(item->StartCapsuleUpload(ids[1], Bytes(10)));
            running = item->GetCapsuleSource(ids[0]);
            // The queued stage is the one Cancel settles right away; the running one is followed
            // separately through "running".
            met = item->GetCapsuleSource(ids[1]);
            break;
        case Point::Uploaded:
            item = Prepared(Package({"A"}), ids);
            UploadAll(*item, ids);
            break;
        case Point::CommitQueued:
            // With a firmware capsule, so a commit that ran would write to the device and show in
            // its counter.
            item = Prepared(Package({"A"}, true), ids);
            UploadAll(*item, ids);
            HoldTheWorker();
            ASSERT_TRUE(item->StartCommit());
            met = item->GetCommitSource();
            break;
        case Point::CommitRunning:
        case Point::CommitRunningWriteFails:
            // Gate and answer are set before the commit starts, because the worker reads both
            // without a lock.
            firmware->gate = &scene->writeGate;
            firmware->writable = c.point == Point::CommitRunning;
            item = Prepared(Package({"A"}, true), ids);
            UploadAll(*item, ids);
            ASSERT_TRUE(item->StartCommit());
            // From here the commit is inside the device's write: past the point where it could be
            // taken off the queue, and not yet decided.
            ASSERT_EQ(firmware->reached.Wait(kGenerousUs), PromiseWaitResult::Resolved);
            met = running = item->GetCommitSource();
            break;
        }
        if (c.point >= Point::Uploading) {
            // Confirms the starting point, so a case cannot pass by cancelling an item in some
            // other state. A commit queued or running still counts as Uploaded.
            ASSERT_EQ(StateOf(*item), c.point >= Point::Uploaded ? Up::Uploaded : Up::Uploading);
        }

        EXPECT_EQ(item->Cancel(), c.answer);
        EXPECT_EQ(StateOf(*item), c.afterCancel);
        // Stages that Cancel ended are settled when it returns.
        if (c.metSource != StageState::Pending) {
            // Waits zero time: the stage has to be settled by the time Cancel returned. Cases
            // without a stage have an empty source, which Settled reports as NoSource.
            EXPECT_EQ(Settled(met, 0), c.metSource);
        } else {
            // The stage met is still running behind its gate, so a wait of zero time has to run
            // out.
            EXPECT_EQ(met->Wait(0), PromiseWaitResult::TimeOut);
        }
        if (c.afterCancel == Up::CancellationPending) {
            // Staging answers "cancelled" while the cancellation is pending.
            EXPECT_EQ(item->StageFirmware(*firmware, Bytes(4)), UploadPackageResult::Cancelled);
        }

        // Lets a held worker, helper, prepare or write go on. Without it the wait for the end on
        // the next line would run into its time limit.
        OpenEveryGate();
        EXPECT_EQ(Final(*item), c.final);
        // Empty for cases in which no stage was left running, which gives NoSource.
        EXPECT_EQ(Settled(running), c.runningSource);
        if (met) {
            EXPECT_NE(Settled(met), StageState::Pending);
        }
        // A stage taken off the queue never ran; the bytes are no longer held.
        if (c.point == Point::CapsuleQueued) {
            // Zero uploads proves that the stage was removed from the queue; a stage that had run
            // and answered "cancelled" would have been counted.
            EXPECT_EQ(scene->scripts.scripts["A"].uploads.load(), 0);
        }
        if (c.point == Point::CapsuleRunningAnotherQueued) {
            EXPECT_EQ(scene->scripts.scripts["B"].uploads.load(), 0);
        }
        if (c.point == Point::PrepareQueued) {
            EXPECT_EQ(scene->scripts.made.load(), 0);
        }
        EXPECT_EQ(item->GetCounters().running, 0u);
        EXPECT_EQ(item->GetCounters().heldBytes, 0u);
        // Nothing reaches the device unless a commit ran, and the boot entries
        // change only through a commit.
        if (c.point != Point::CommitRunning && c.point != Point::CommitRunningWriteFails) {
            EXPECT_EQ(firmware->writes, 0);
        }
        // True exactly when the entries changed, so one line covers both kinds of case; the text
        // is printed if the expectation fails.
        EXPECT_EQ(BootEntries() != bootEntries, c.bootEntriesRotated) << BootEntries();
        // Once final, the item has given up the Supervisor's package slot, in whichever way it
        // ended.
        EXPECT_FALSE(Sup().GetPackageWorkItem());
        // A final item is past cancelling.
        EXPECT_EQ(item->Cancel(), c.final == Up::Cancelled ? PromiseCancelResult::AlreadyRequested
                                                           : PromiseCancelResult::AlreadyFinal);
    }
}

// Goes through the three kinds of stage in turn: stop the pool, see the start refused without a
// trace, start the pool and repeat the same call.
TEST_F(UploadWorkItem, ARefusingPoolChangesNothingAndTheStartMayBeRetried) {
    SharedPtr<UploadPackageWorkItem> item = Registered();
    Pool().Stop();
    EXPECT_FALSE(StartPrepare(*item, Package({"A", "B"})));
    // No source is left behind. One that stayed would never settle, as no stage was queued for it.
    EXPECT_FALSE(item->GetPrepareSource());
    // Registering already put the item into this state, so the refused start has neither advanced
    // nor ended it.
    EXPECT_EQ(StateOf(*item), Up::Preparing);
    ASSERT_TRUE(Pool().Start());
    std::vector<std::string> ids;
    ASSERT_TRUE(StartPrepare(*item, Package({"A", "B"})));
    ASSERT_EQ(Settled(item->GetPrepareSource()), StageState::Succeeded);
    {
        // The result belongs to the source and is read under its lock, as in Prepared.
        SafeObjectLock lock(*item->GetPrepareSource());
        ids = item->GetPrepareSource()->result.capsuleIds;
    }
    ASSERT_EQ(ids.size(), 2u);

    Pool().Stop();
    // The refused start must also return the 10 bytes it would have held and must not mark the
    // capsule as started, or the retry below would be refused.
    EXPECT_FALSE(item->StartCapsuleUpload(ids[0], Bytes(10)));
    EXPECT_FALSE(item->GetCapsuleSource(ids[0]));
    const UploadPackageWorkItem::Counters counters = item->GetCounters();
    // None of the counters can be negative, so one sum of zero checks all four.
    EXPECT_EQ(counters.running + counters.uploaded + counters.failed + counters.heldBytes, 0u);
    EXPECT_EQ(StateOf(*item), Up::Uploading);
    ASSERT_TRUE(Pool().Start());
    UploadAll(*item, ids);
    EXPECT_EQ(StateOf(*item), Up::Uploaded);

    Pool().Stop();
    EXPECT_FALSE(item->StartCommit());
    EXPECT_FALSE(item->GetCommitSource());
    ASSERT_TRUE(Pool().Start());
    ASSERT_TRUE(item->StartCommit());
    EXPECT_EQ(Settled(item->GetCommitSource()), StageState::Succeeded);
    // The whole sequence still completes, so none of the three refusals left anything that stands
    // in the way later.
    EXPECT_EQ(Final(*item), Up::Completed);
}

TEST_F(UploadWorkItem, CapsuleBytesBeyondTheLimitAreRefusedUntilEarlierOnesEnd) {
    // Has to precede the first use of Sup, which hands the settings to the Supervisor.
    settings.packageBytesLimit = 1000;
    // The second worker runs C while A is held at its gate with its 600 bytes.
    Pool(2);
    scene->scripts.scripts["A"].gate = &scene->gateA;
    std::vector<std::string> ids;
    SharedPtr<UploadPackageWorkItem> item = Prepared(Package({"A", "B", "C"}), ids);
    ASSERT_EQ(ids.size(), 3u);
    // Takes 600 of the 1000 bytes and keeps them as long as the helper stands at the gate.
    ASSERT_TRUE(item->StartCapsuleUpload(ids[0], Bytes(600)));
    ASSERT_EQ(scene->scripts.scripts["A"].reached.Wait(kGenerousUs), PromiseWaitResult::Resolved);
    // 600 + 600 and 1001 alone pass the limit: refused with nothing queued.
    EXPECT_FALSE(item->StartCapsuleUpload(ids[1], Bytes(600)));
    // 1001 is over the limit whatever else is running, so this one would be refused even with
    // nothing held.
    EXPECT_FALSE(item->StartCapsuleUpload(ids[2], Bytes(1001)));
    EXPECT_FALSE(item->GetCapsuleSource(ids[1]));
    EXPECT_FALSE(item->GetCapsuleSource(ids[2]));
    // Still A's 600 alone: a refused capsule adds nothing, not even for the time of the check.
    EXPECT_EQ(item->GetCounters().heldBytes, 600u);
    EXPECT_EQ(item->GetCounters().running, 1u);
    // Exactly at the limit is fine.
    ASSERT_TRUE(item->StartCapsuleUpload(ids[2], Bytes(400)));
    EXPECT_EQ(Settled(item->GetCapsuleSource(ids[2])), StageState::Succeeded);
    // While C ran, 600 + 400 = 1000 bytes were held; its end returned its own 400 and left A's
    // share untouched.
    EXPECT_EQ(item->GetCounters().heldBytes, 600u);
    scene->gateA.Open();
    EXPECT_EQ(Settled(item->GetCapsuleSource(ids[0])), StageState::Succeeded);
    // The bytes are already given back by the time the source settles, so a client that waits for
    // an upload can start the next one right after.
    EXPECT_EQ(item->GetCounters().heldBytes, 0u);
    // The refused capsule may now be retried.
    ASSERT_TRUE(item->StartCapsuleUpload(ids[1], Bytes(600)));
    EXPECT_EQ(Settled(item->GetCapsuleSource(ids[1])), StageState::Succeeded);
    EXPECT_EQ(StateOf(*item), Up::Uploaded);
    // One upload in all: the refused attempt did not reach the helper.
    EXPECT_EQ(scene->scripts.scripts["B"].uploads.load(), 1);
}

TEST_F(UploadWorkItem, OneTransferAtATimeHoldsThePackageSlot) {
    SharedPtr<UploadPackageWorkItem> first = Registered();
    // The item already holds the slot itself, and registering it again is refused just like
    // registering another one.
    EXPECT_FALSE(first->Register(Sup(), PoolRef()));
    // The Supervisor keeps the item as its promise base class, so the address is converted to that
    // base before the comparison.
    EXPECT_EQ(Sup().GetPackageWorkItem().Get(), static_cast<CancellablePromiseBase*>(first.Get()));
    SharedPtr<UploadPackageWorkItem> second = NewItem();
    EXPECT_FALSE(second->Register(Sup(), PoolRef()));
    // A refused registration leaves the second item as it was, which is what lets it register
    // later in this test.
    EXPECT_EQ(StateOf(*second), Up::NotStarted);
    EXPECT_EQ(second->GetSupervisor(), nullptr);
    ASSERT_TRUE(StartPrepare(*first, Package({"A"})));
    ASSERT_EQ(Settled(first->GetPrepareSource()), StageState::Succeeded);
    // The slot is held for the whole transfer, not just until the prepare is done.
    EXPECT_FALSE(second->Register(Sup(), PoolRef()));
    EXPECT_EQ(first->Cancel(), PromiseCancelResult::Cancelled);
    // Ending cuts the item's tie to the Supervisor and frees the slot in one go; both are visible
    // as soon as Cancel returns.
    EXPECT_EQ(first->GetSupervisor(), nullptr);
    EXPECT_FALSE(Sup().GetPackageWorkItem());
    ASSERT_TRUE(second->Register(Sup(), PoolRef()));
    EXPECT_EQ(Sup().GetPackageWorkItem().Get(), static_cast<CancellablePromiseBase*>(second.Get()));
    // An empty pool is refused.
    EXPECT_FALSE(NewItem()->Register(Sup(), SharedPtr<ThreadPool>()));
}

TEST_F(UploadWorkItem, EndedStageItemsAreReleasedOnTheFinalizationThread) {
    // Blocks the finalization thread before any stage exists, so everything the transfer hands
    // over has to wait behind this object.
    const SharedPtr<HeldFinalizer> held = MakeShared<HeldFinalizer>();
    (void)Sup().PushFinalization(held);
    // Waits until the thread is really inside Finalize. Otherwise it might still release other
    // items first.
    ASSERT_EQ(held->reached.Wait(kGenerousUs), PromiseWaitResult::Resolved);
    std::vector<std::string> ids;
    SharedPtr<UploadPackageWorkItem> item = Prepared(Package({"A"}), ids);
    ASSERT_TRUE(item->StartCapsuleUpload(ids[0], Bytes(10)));
    EXPECT_EQ(Settled(item->GetCapsuleSource(ids[0])), StageState::Succeeded);
    // Excludes the worker as the last holder: only after this can a stage that is still alive be
    // put down to the finalization queue.
    DrainThePool();
    WeakPtr<ThreadPoolWorkItem> stage;
    {
        std::lock_guard<std::mutex> lock(scene->scripts.scripts["A"].mutex);
        // Copied under the script's lock, and weak, so the test itself does not keep the stage
        // alive.
        stage = scene->scripts.scripts["A"].stage;
    }
    // The pool has let go of it; the finalization queue holds it.
    EXPECT_TRUE(stage.Lock());
    held->gate.Open();
    // Polls, since the release happens on the other thread some time after the gate has opened.
    EXPECT_TRUE(runtimetest::Eventually([&stage] { return !stage.Lock(); }));
}

// Tries StageFirmware in each state along the way. Only between the end of the prepare and the
// last upload does it answer Done.
TEST_F(UploadWorkItem, FirmwareIsStagedOnlyWhileCapsulesAreUploaded) {
    SharedPtr<UploadPackageWorkItem> item = NewItem();
    // Not registered yet. The next call repeats this after registering, when the item is still
    // preparing.
    EXPECT_EQ(item->StageFirmware(*firmware, Bytes(4)), UploadPackageResult::Failed);
    ASSERT_TRUE(item->Register(Sup(), PoolRef()));
    EXPECT_EQ(item->StageFirmware(*firmware, Bytes(4)), UploadPackageResult::Failed);
    ASSERT_TRUE(StartPrepare(*item, Package({"A"})));
    ASSERT_EQ(Settled(item->GetPrepareSource()), StageState::Succeeded);
    // Called directly by the test, not by a helper: it needs the state Uploading and no firmware
    // capsule in the manifest.
    EXPECT_EQ(item->StageFirmware(*firmware, Bytes(4, 'f')), UploadPackageResult::Done);
    // A second image for the same device.
    EXPECT_EQ(item->StageFirmware(*firmware, Bytes(4, 'g')), UploadPackageResult::Failed);
    std::vector<std::string> ids;
    {
        SafeObjectLock lock(*item->GetPrepareSource());
        ids = item->GetPrepareSource()->result.capsuleIds;
    }
    // The single capsule is uploaded, which moves the item on to Uploaded and closes the time for
    // staging.
    UploadAll(*item, ids);
    // Another device than the one already staged, so this refusal comes from the state and not
    // from a second image for the same device.
    EXPECT_EQ(item->StageFirmware(*preloader, Bytes(4)), UploadPackageResult::Failed);
    // The first image is the one the commit writes.
    ASSERT_TRUE(item->StartCommit());
    EXPECT_EQ(Final(*item), Up::Completed);
    // Four times "f" from the first call. The refused "g" image neither replaced it nor was added
    // to it.
    EXPECT_EQ(firmware->Written(), "ffff");
    EXPECT_EQ(item->StageFirmware(*firmware, Bytes(4)), UploadPackageResult::Failed);
}

// The rotation makes the update slot current and the former current slot the rollback; the update
// entry then names the remaining one of slotA, slotB and slotC. For current=slotC, update=slotA
// this gives current=slotA, rollback=slotC, update=slotB. The old rollback entry has no influence
// on the result.
TEST_F(UploadWorkItem, TheCommitRotatesTheBootEntriesTheApplicationStartedWith) {
    struct Case {
        const char* atStart;
        // Written after the start (an empty text: as at the start).
        const char* atCommit;
        // In the sorted order in which the script prints the records, so "tries" comes before
        // "update".
        const char* after;
    } cases[] = {
        {"current=slotA rollback=Factory update=slotB", "", "current=slotB rollback=slotA update=slotC"},
        {"current=slotA rollback=slotC update=slotB", "", "current=slotB rollback=slotA update=slotC"},
        {"current=slotB rollback=Factory update=slotA", "", "current=slotA rollback=slotB update=slotC"},
        {"current=slotC rollback=Factory update=slotA", "", "current=slotA rollback=slotC update=slotB"},
        {"current=slotB rollback=slotA update=slotC", "", "current=slotC rollback=slotB update=slotA"},
        // Reset to the factory copy after the start: the rotation still
        // starts from the start-up entries; other keys stay as read.
        {"current=slotA rollback=Factory update=slotB", "current=Factory rollback=Factory update=slotB tries=3",
         "current=slotB rollback=slotA tries=3 update=slotC"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.atStart);
        TearDown();
        SetUp();
        // Before Sup, which reads the entries when it is made; the write after it reaches the file
        // only.
        WriteBootEntries(c.atStart);
        (void)Sup();
        // In the last row the file says current=Factory at the commit, but the result has
        // rollback=slotA: the current slot of the start counts. The extra key "tries" comes from
        // the file and is kept.
        if (*c.atCommit != '\0') WriteBootEntries(c.atCommit);
        std::vector<std::string> ids;
        SharedPtr<UploadPackageWorkItem> item = Prepared(Package({"A"}), ids);
        UploadAll(*item, ids);
        ASSERT_TRUE(item->StartCommit());
        EXPECT_EQ(Settled(item->GetCommitSource()), StageState::Succeeded);
        EXPECT_EQ(Final(*item), Up::Completed);
        EXPECT_EQ(BootEntries(), c.after);
    }
}

// In every row the start-up entries lack something the rotation needs. The commit then has to fail
// and leave the file as it found it.
TEST_F(UploadWorkItem, ACommitThatCannotRotateLeavesTheBootEntries) {
    struct Case {
        const char* name;
        // The entries at the start ("" for no file, "-" for a broken one).
        const char* atStart;
    } cases[] = {
        {"no file at the start", ""},
        {"a broken file at the start", "-"},
        {"no rollback entry", "current=slotA update=slotB"},
        {"no current entry", "rollback=Factory update=slotB"},
        {"no update entry", "current=slotA rollback=Factory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        const std::string path = FilesPaths::BootInfoFilePath();
        if (*c.atStart == '\0') {
            // SetUp has written the file, so removing it must succeed; the row would otherwise
            // test a start with good entries.
            ASSERT_EQ(::unlink(path.c_str()), 0);
        } else if (*c.atStart == '-') {
            ASSERT_TRUE(TestFiles::Write(path, "garbage!"));
        }
        else WriteBootEntries(c.atStart);
        (void)Sup();
        // Complete entries are put in place after the start. A commit that took them from the file
        // would succeed, so the expected failure shows that it works from what was read at the
        // start.
        WriteBootEntries("current=slotA rollback=Factory update=slotB");
        const std::string before = TestFiles::Read(path);
        std::vector<std::string> ids;
        SharedPtr<UploadPackageWorkItem> item = Prepared(Package({"A"}), ids);
        UploadAll(*item, ids);
        ASSERT_TRUE(item->StartCommit());
        EXPECT_EQ(Settled(item->GetCommitSource()), StageState::Failed);
        EXPECT_EQ(Final(*item), Up::Failed);
        // Compares the raw bytes, checksum included, so even rewriting the same records in another
        // order would be noticed.
        EXPECT_TRUE(TestFiles::Read(path) == before);
    }
}

TEST_F(UploadWorkItem, TheCommitCopiesTheKeptCapsulesFirst) {
    // Installed: "Application" 1.2.5 and "Tools" 2.0.0, each with two files;
    // the package replaces "Application", so "Tools" is kept.
    for (bool missingFile : {false, true}) {
        SCOPED_TRACE(missingFile ? "a kept file missing" : "complete");
        TearDown();
        SetUp();
        for (const char* type : {"Application", "Tools"}) {
            CapsuleDescription description;
            description.type = type;
            // Both versions matter: replacing Application 1.2.5 by 1.3.0 alone is an allowed
            // partial replacement, which is what leaves "Tools" to be kept.
            ASSERT_TRUE(description.version.FromString(std::string(type) == "Tools" ? "2.0.0" : "1.2.5"));
            // The second file lies two folders deep, so the copy has to create folders below the
            // update folder.
            description.items = {{std::string("bin/") + type, "one"}, {std::string("lib/deep/") + type + ".so", "two"}};
            WriteFile(".current/Info/" + std::string(type) + ".manifest", DescriptionFileText(description));
            // Filled with the type's first letter, so the two capsules' files differ and a mix-up
            // would show in the comparison.
            WriteFile(".current/bin/" + std::string(type), std::string(3000, type[0]));
            WriteFile(".current/lib/deep/" + std::string(type) + ".so", "library of " + std::string(type));
        }
        if (missingFile) {
            // Removes the last file that Tools lists. The manifest and "bin/Tools" can still be
            // copied before the commit comes to the gap.
            ASSERT_EQ(::unlink((root + ".current/lib/deep/Tools.so").c_str()), 0);
        }
        const std::string before = BootEntries();
        std::vector<std::string> ids;
        SharedPtr<UploadPackageWorkItem> item =
            Prepared("<m>" + Application("Application", "1.3.0") + "</m>", ids);
        ASSERT_EQ(ids.size(), 1u);
        UploadAll(*item, ids);
        ASSERT_TRUE(item->StartCommit());
        EXPECT_EQ(Final(*item), missingFile ? Up::Failed : Up::Completed);
        // "cmp -s" prints nothing and answers through its exit code, so "same" appears only when
        // both pairs of files are equal.
        const std::string compare = "cmp -s '" + root + ".current/Info/Tools.manifest' '" + root +
                                    ".update/Info/Tools.manifest' && cmp -s '" + root + ".current/bin/Tools' '" +
                                    root + ".update/bin/Tools' && echo same";
        // What was copied before a failure stays.
        EXPECT_EQ(storagetest::Shell(compare), "same\n");
        if (missingFile) {
            // The copying comes before the rotation: when a kept file is missing, the device goes
            // on starting the copy it has.
            EXPECT_EQ(BootEntries(), before);
            // The access check has to fail, which means that the missing file has no counterpart
            // in the update folder.
            EXPECT_NE(::access((root + ".update/lib/deep/Tools.so").c_str(), F_OK), 0);
        } else {
            EXPECT_EQ(storagetest::Shell("cmp -s '" + root + ".current/lib/deep/Tools.so' '" + root +
                                         ".update/lib/deep/Tools.so' && echo same"),
                      "same\n");
            EXPECT_EQ(BootEntries(), "current=slotB rollback=slotA update=slotC");
            // The replaced capsule is not copied.
            EXPECT_NE(::access((root + ".update/Info/Application.manifest").c_str(), F_OK), 0);
        }
    }
}

// Fixes the order inside the commit: boot entries first, images after. A device that refuses its
// image fails the package, but the entries have been rotated by then.
TEST_F(UploadWorkItem, AFailedImageWriteFailsTheCommitAfterTheBootEntries) {
    for (bool writable : {true, false}) {
        SCOPED_TRACE(writable ? "written" : "write fails");
        TearDown();
        SetUp();
        firmware->writable = writable;
        std::vector<std::string> ids;
        SharedPtr<UploadPackageWorkItem> item = Prepared(Package({"A"}, true), ids);
        // Application capsule first, firmware second; the byte comparison below relies on ids[1]
        // being the firmware.
        ASSERT_EQ(ids.size(), 2u);
        UploadAll(*item, ids);
        // Nothing reaches the device before the commit.
        EXPECT_EQ(firmware->writes, 0);
        ASSERT_TRUE(item->StartCommit());
        EXPECT_EQ(Final(*item), writable ? Up::Completed : Up::Failed);
        // UploadAll sent 100 copies of the identifier's first character. The device records them
        // for a refused write too, so this holds in both rounds.
        EXPECT_EQ(firmware->Written(), std::string(100, ids[1][0]));
        // The boot entries name the new copy either way.
        EXPECT_EQ(BootEntries(), "current=slotB rollback=slotA update=slotC");
    }
}

// Packages of four capsules uploaded in parallel on three workers, with
// random delays and failures, cancelled at random moments from another
// thread while a third thread keeps reading sources and counters.
TEST_F(UploadWorkItem, ParallelUploadsWithRandomCancelsEndConsistently) {
    // Asked for before the first item registers, since the pool keeps the size it is first made
    // with. Four capsules on three workers leave at least one waiting when all are started
    // together.
    Pool(3);
    const std::vector<std::string> types{"A", "B", "C", "D"};
    // Set once before any upload, because the helpers read the flag from the workers without a
    // lock.
    for (const std::string& type : types) scene->scripts.scripts[type].random = true;
    // A fixed seed gives the same cancel delays and byte counts in each run. How the threads
    // interleave and what the helpers answer still varies.
    std::minstd_rand random(20261214);
    // Indexed by the item's final state, to check at the end which endings occurred.
    int outcomes[8] = {};
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        std::vector<std::string> ids;
        SharedPtr<UploadPackageWorkItem> item = Prepared(Package(types), ids);
        ASSERT_EQ(ids.size(), types.size());
        // Every fourth round ends by itself (completed or failed) and the one
        // after it is cancelled before its uploads: a slow or emulated machine
        // may see every random cancel land before the uploads end, and the
        // rounds must still cover every ending.
        const int cancelAfterUs = static_cast<int>(random() % 8000);
        // Rounds 0, 4, 8 and so on are left to end by themselves. Rounds 1, 5, 9 are cancelled
        // before their uploads and once more by the thread, and the others by the thread alone
        // after 0 to 7999 microseconds.
        const bool cancels = round % 4 != 0;
        if (round % 4 == 1) (void)item->Cancel();
        std::atomic<bool> done{false};
        // Captures by reference, so it is joined before the round's variables go out of scope.
        std::thread canceller([&] {
            if (!cancels) return;
            std::this_thread::sleep_for(std::chrono::microseconds(cancelAfterUs));
            (void)item->Cancel();
        });
        std::thread reader([&] {
            // Keeps running until the round has ended, so sources and counters are also read while
            // the item turns final.
            while (!done.load()) {
                for (const std::string& id : ids) (void)item->GetCapsuleSource(id);
                const UploadPackageWorkItem::Counters counters = item->GetCounters();
                // The counters come from one call as a consistent set: a capsule moving from
                // running to uploaded must not be counted twice.
                EXPECT_LE(counters.uploaded + counters.failed + counters.running, ids.size());
                std::this_thread::yield();
            }
        });
        // The answer is ignored, because a cancel may already have come and the item then refuses
        // further starts.
        for (const std::string& id : ids) (void)item->StartCapsuleUpload(id, Bytes(1 + random() % 64));
        // Once every upload has ended the commit starts, unless cancelled.
        for (const std::string& id : ids) (void)Settled(item->GetCapsuleSource(id));
        (void)item->StartCommit();
        // After this no Cancel can come any more, so the final state read next is not disturbed by
        // the test itself.
        canceller.join();
        const Up::scope final = Final(*item);
        done = true;
        reader.join();
        ++outcomes[final];

        int succeeded = 0;
        int failed = 0;
        for (const std::string& id : ids) {
            // A capsule that was refused after a cancel has no source and counts neither as
            // succeeded nor as failed.
            const int state = Settled(item->GetCapsuleSource(id));
            EXPECT_NE(state, StageState::Pending);
            // Adds the comparison's result, 1 or 0. The totals made from the sources must then
            // match the item's own counters.
            succeeded += state == StageState::Succeeded;
            failed += state == StageState::Failed;
        }
        const UploadPackageWorkItem::Counters counters = item->GetCounters();
        EXPECT_EQ(counters.uploaded, static_cast<uint64_t>(succeeded));
        EXPECT_EQ(counters.failed, static_cast<uint64_t>(failed));
        EXPECT_EQ(counters.running, 0u);
        EXPECT_EQ(counters.heldBytes, 0u);
        // NoSource when the commit was not started, as after a failed upload or a cancel.
        const int commit = Settled(item->GetCommitSource());
        if (final == Up::Completed) {
            // An item completes only if every capsule was uploaded and the commit succeeded as
            // well.
            EXPECT_EQ(succeeded, static_cast<int>(ids.size()));
            EXPECT_EQ(commit, StageState::Succeeded);
        } else if (final == Up::Failed) {
            EXPECT_TRUE(failed > 0 || commit == StageState::Failed);
        } else {
            EXPECT_EQ(final, Up::Cancelled);
            // The commit may have been taken off the queue or not started at all, but a cancelled
            // item must not have a commit that went through.
            EXPECT_NE(commit, StageState::Succeeded);
        }
        EXPECT_FALSE(Sup().GetPackageWorkItem());
        // Every ending, whatever the timing, has to free the slot; the next round registers a new
        // item with the same Supervisor and would fail otherwise.
        EXPECT_EQ(item->GetSupervisor(), nullptr);
    }
    // The rounds covered every ending.
    EXPECT_GT(outcomes[Up::Completed] + outcomes[Up::Failed], 0);
    // Rounds 1, 5, 9 and so on make sure of this on a machine of any speed, since they are
    // cancelled before an upload starts.
    EXPECT_GT(outcomes[Up::Cancelled], 0);
}

}  // namespace upload_work_item_test
