// Package upload and download through the configuration interface's
// methods, on a simulated camera generated anew for each test: application
// capsules packed by Info-ZIP are uploaded and committed and their installed
// files compared with cmp; installed capsules are read back, tested with
// unzip -t and compared with cmp; and the protocol's edge cases run with
// capsule helpers and a firmware device that the test holds at gates.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "CapsuleDocuments.hpp"
#include "CapsuleTestRig.hpp"
#include "ConfigurationTestSupport.hpp"
#include "HalDeviceAccess.hpp"
#include "PackagesInstall.hpp"
#include "PackagesTestSupport.h"
#include "TestFiles.hpp"
#include "ThreadPoolTestSupport.h"
#include "TransferTestSupport.hpp"
#include "TestPaths.hpp"

namespace configuration_package_test {

using namespace configtest;
namespace fs = std::filesystem;
using VivedOzuzoveDezezazudNs::BytesBuffer;
using VivedOzuzoveDezezazudNs::PromiseSource;
using VivedOzuzoveDezezazudNs::PromiseWaitResult;
using Result = ConfigurationInterface::PackageStateResult;

// Passed as the time-out of a Finalize call, it makes the call block until the stage has an
// outcome. Other negative values are not a wait: while a stage runs, -5 is refused.
constexpr int32_t Forever = -1;
// A returnType, not a state: a Finalize call that stops waiting answers 15 together with state
// 128, and the stage itself runs on.
constexpr int32_t TimedOut = 15;
// Values of state. They tell an outcome when returnType is Done; the refused, timed-out and
// sessionless calls checked here carry 128 instead, so a test compares both numbers.
constexpr int32_t Succeeded = 0, Failed = 1, Cancelled = 2;

// Returns the raw status of std::system, which is 0 when the command ran and exited with 0. Tests
// therefore compare with 0 and do not decode the other values. Callers put the single quotes round
// paths themselves.
static int Shell(const std::string& command) { return std::system(command.c_str()); }
static SharedPtr<BytesBuffer> Bytes(const std::string& text) { return storagetest::Bytes(text); }
static std::string Text(const SharedPtr<BytesBuffer>& buffer) { return storagetest::Text(buffer); }

// Uses EXPECT, so a mismatch is recorded and the caller carries on to release its gates and end
// its sessions. The failure is reported here, not at the call.
static void ExpectResult(const Result& result, int32_t returnType, int32_t state) {
    EXPECT_EQ(result.returnType, returnType);
    EXPECT_EQ(result.state, state);
}

// Fixture with a freshly generated device tree on disk, a rig with a supervisor on top of it, and
// the sessions a test has opened. The tests drive the interface as a client would and then look at
// the tree and at the supervisor's transfer slot.
class PackageMethods : public testing::Test {
public:
    // The order matters: the device is read, the tree generated, devices added and the root set
    // before the rig starts, and packages are installed on the supervisor the rig then has. A
    // failed ASSERT here skips the test body, but TearDown still runs.
    void SetUp() override {
        // Read first: reading it resets the folders.
        const DeviceInformation& device = packagestest::SimulatedDevice();
        // The process id keeps test processes running at the same time apart. Tests of one process
        // share the name, which is why the folder is deleted before it is generated again.
        work = testing::TempDir() + "cfgpackages_" + std::to_string(::getpid());
        tree = work + "/r510q";
        zul = tree + "/home/root/zul/";
        ASSERT_EQ(Shell("rm -rf '" + work + "' && /usr/bin/python3 '" + testpaths::SourcePath("sim/generate") + "' '" + work +
                        "' r510q >/dev/null"),
                  0);
        // Called from SetUp and not from a constructor, so that the override of a derived fixture
        // runs. It comes before rig.SetUp, so added devices are in the job's context by then.
        AddDevices();
        rig.job.root = zul;
        ASSERT_TRUE(rig.SetUp());
        ReservedArea::Publish(device);
        InstallPackages(*rig.job.supervisor);
        ASSERT_TRUE(HalNs::DeviceAccess::SetSimulationRoot(tree));
    }

    // Sessions are ended while the rig still stands, and the folder is removed last, once the rig
    // is down. The result of EndSession is ignored, because a test that failed midway may leave a
    // session in any condition.
    void TearDown() override {
        for (const SharedPtr<ConfigurationInterface>& client : clients) {
            (void)EndSession(*client);
        }
        clients.clear();
        // The factories are static and would outlive this fixture. Null brings back the program's
        // own helpers, so that held helpers do not reach into the next test.
        UploadPackageWorkItem::SetApplicationHelperFactory(nullptr);
        UploadPackageWorkItem::SetFirmwareHelperFactory(nullptr);
        rig.TearDown();
        HalNs::DeviceAccess::SetSimulationRoot("");
        FilesPaths::Reset();
        fs::remove_all(work);
    }

    // Hook for derived fixtures that need extra devices in the context; there are none by default.
    virtual void AddDevices() {}

    // A client with an open session.
    ConfigurationInterface& Session() {
        // The checks are EXPECT because ASSERT needs a function that returns void.
        SharedPtr<ConfigurationInterface> client = rig.Client();
        EXPECT_TRUE(client);
        EXPECT_EQ(StartSession(*client), Code::Done);
        // Keeping the pointer makes the returned reference stay valid until End or TearDown, and
        // lets TearDown close what a test left open.
        clients.push_back(client);
        return *client;
    }
    // Ends the session first and drops the shared pointer after it, matching by address. The
    // object may go with that pointer, so the caller must not use its reference afterwards.
    void End(ConfigurationInterface& client) {
        EXPECT_EQ(EndSession(client), Code::Done);
        std::erase_if(clients, [&](const SharedPtr<ConfigurationInterface>& c) { return c.Get() == &client; });
    }

    // The supervisor has one package work item for the whole device, whichever session or other
    // holder registered it. An empty slot means that no transfer is live, although a session may
    // still keep its own ended one.
    bool SlotFree() { return !rig.job.supervisor->GetPackageWorkItem(); }

    // An installed application capsule of this device in the current folder:
    // its description file and its files.
    void Install(const std::string& type, const std::string& version,
                 const std::vector<std::pair<CapsuleItem, std::string>>& files) {
        CapsuleDescription description;
        description.type = type;
        // A failed ASSERT in this helper leaves only the helper; the calling test goes on with the
        // failure recorded.
        ASSERT_TRUE(description.version.FromString(version));
        description.models = {"Zul 628"};
        for (const auto& [item, content] : files) {
            // The description and the disk are filled from the same list, so the manifest names
            // just the files that exist. The file goes to item.destination; item.name is its name
            // inside the archive.
            description.items.push_back(item);
            ASSERT_TRUE(TestFiles::Write(zul + ".current/" + item.destination, content));
        }
        // Written after the loop, when the item list is complete. For type "Tools" the path is
        // .current/Info/Tools.manifest under the root.
        ASSERT_TRUE(TestFiles::Write(zul + ".current/Info/" + type + ".manifest", DescriptionFileText(description)));
    }

    SessionRig rig;
    std::vector<SharedPtr<ConfigurationInterface>> clients;
    std::string work;
    std::string tree;
    std::string zul;  // ends with "/"
};

// Follows the upload in the order the protocol needs: package, manifest, capsules, commit. Each
// Start call only queues its stage, and the matching Finalize call waits for the outcome.
TEST_F(PackageMethods, TwoZipCapsulesUploadSideBySideAndTheCommitInstallsTheirFiles) {
    // Each entry is the destination, the name in the archive and the content. The sizes are chosen
    // to differ: 300,003 bytes for the program, 70,000 and 0 for the models, and one file lies
    // several folders deep.
    const std::vector<std::pair<CapsuleItem, std::string>> application = {
        {{"bin/zulapp", "zulapp"}, std::string(300000, 'z') + "new"},
        {{"AppFiles/Templates/a/b/job.xml", "job.xml"}, "<job/>"},
    };
    const std::vector<std::pair<CapsuleItem, std::string>> models = {
        {{"AppFiles/Models/m1.bin", "m1.bin"}, std::string(70000, '\x01')},
        {{"AppFiles/Models/empty", "empty"}, ""},
    };
    // The originals stay behind in capsules/application and capsules/models under the work folder,
    // where the comparison at the end finds them by item.name.
    const std::string packed[] = {packagestest::PackCapsule(work + "/capsules", "application", application),
                                  packagestest::PackCapsule(work + "/capsules", "models", models)};
    // Application is named before Models, the same order as in packed. The loop below relies on
    // the ids coming back in that order, since it sends packed[i] for capsuleIds[i].
    const std::string manifest =
        "<m>" + packagestest::Application("Application", "1.4.0") + packagestest::Application("Models", "1.0.0") + "</m>";

    ConfigurationInterface& client = Session();
    ASSERT_EQ(client.StartUploadPackage(), Code::Done);
    // The device's slot is taken from the start of the package, before any manifest has arrived.
    EXPECT_FALSE(SlotFree());
    ASSERT_EQ(client.StartUploadManifest(Bytes(manifest)), Code::Done);
    const ConfigurationInterface::UploadManifestResult prepared = client.FinalizeUploadManifest(Forever);
    EXPECT_EQ(prepared.returnType, Code::Done);
    EXPECT_EQ(prepared.state, Succeeded);
    // ASSERT, because the loop below indexes both ids.
    ASSERT_EQ(prepared.capsuleIds.size(), 2u);
    // Both stages are queued before either is awaited.
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(client.StartUploadCapsule(prepared.capsuleIds[i], Bytes(packed[i])), Code::Done) << i;
    }
    for (const std::string& id : prepared.capsuleIds) {
        ExpectResult(client.FinalizeUploadCapsule(id, Forever), Code::Done, Succeeded);
    }
    ASSERT_EQ(client.StartCommit(), Code::Done);
    ExpectResult(client.FinalizeCommit(Forever), Code::Done, Succeeded);
    ExpectResult(client.FinalizeUploadPackage(Forever), Code::Done, Succeeded);
    EXPECT_TRUE(SlotFree());

    // The address of the list tells which folder of originals belongs to it; the lists themselves
    // carry no folder name.
    for (const auto* files : {&application, &models}) {
        for (const auto& [item, content] : *files) {
            const std::string original = work + "/capsules/" + (files == &application ? "application/" : "models/") + item.name;
            // cmp exits with 0 only for identical files, so a missing file fails as well. The
            // commit is expected to place the files under .update, and .current is not looked at.
            EXPECT_EQ(Shell("cmp -s '" + original + "' '" + zul + ".update/" + item.destination + "'"), 0)
                << item.destination;
        }
    }
}

TEST_F(PackageMethods, InstalledCapsulesDownloadAsZipArchivesOfTheirFiles) {
    const std::vector<std::pair<CapsuleItem, std::string>> tools = {
        {{"AppFiles/Tools/calc", "calc"}, std::string(90000, 'c')},
        {{"AppFiles/Tools/deep/er/table.csv", "table.csv"}, "a;b\n1;2\n"},
    };
    // The capsules are put on disk before the session opens, without an upload, so the download is
    // tested independently of the upload path.
    Install("Tools", "3.1.0", tools);
    Install("WebPage", "1.2.0", {{{"AppFiles/WebPage/index.html", "index.html"}, "<html/>"}});

    ConfigurationInterface& client = Session();
    EXPECT_EQ(client.StartDownloadCapsule("Tools"), Code::Refused) << "no transfer yet";
    ASSERT_EQ(client.StartDownloadPackage(), Code::Done);
    // Busy means that this session already has a transfer; Refused means that the call does not
    // fit the present step.
    EXPECT_EQ(client.StartDownloadPackage(), Code::Busy);
    EXPECT_EQ(client.FinalizeDownloadManifest(0).returnType, Code::Refused) << "not started";
    ASSERT_EQ(client.StartDownloadManifest(), Code::Done);
    const ConfigurationInterface::DownloadManifestResult manifest = client.FinalizeDownloadManifest(Forever);
    EXPECT_EQ(manifest.returnType, Code::Done);
    EXPECT_EQ(manifest.state, Succeeded);
    ASSERT_TRUE(manifest.manifestInstance);
    const std::string text = Text(manifest.manifestInstance);
    // With start position 0, rfind can match only at the beginning, so this checks that the text
    // starts with the XML declaration.
    EXPECT_EQ(text.rfind("<?xml", 0), 0u) << text;
    EXPECT_NE(text.find("<manifest"), std::string::npos) << text;
    ASSERT_EQ(manifest.capsuleIds.size(), 2u) << text;

    // An unknown id is refused without harm to the transfer: the listed capsules still start and
    // succeed below.
    EXPECT_EQ(client.StartDownloadCapsule("no such capsule"), Code::Refused);
    for (const std::string& id : manifest.capsuleIds) {
        EXPECT_EQ(client.StartDownloadCapsule(id), Code::Done) << id;
    }
    EXPECT_EQ(client.StartDownloadCapsule(manifest.capsuleIds[0]), Code::Refused) << "a second start";
    // Each capsule is a ZIP archive; the one holding "calc" is "Tools".
    std::string toolsId;
    SharedPtr<BytesBuffer> toolsBytes;
    // The capsule is recognised by its content, so the test depends neither on the form of the ids
    // nor on their order.
    for (size_t i = 0; i < manifest.capsuleIds.size(); ++i) {
        const std::string& id = manifest.capsuleIds[i];
        const ConfigurationInterface::DownloadCapsuleResult read = client.FinalizeDownloadCapsule(id, Forever);
        EXPECT_EQ(read.returnType, Code::Done);
        EXPECT_EQ(read.state, Succeeded);
        ASSERT_TRUE(read.capsuleInstance);
        const std::string archive = work + "/capsule" + std::to_string(i) + ".zip";
        const std::string folder = work + "/capsule" + std::to_string(i);
        ASSERT_TRUE(TestFiles::Write(archive, Text(read.capsuleInstance)));
        // unzip -t reads every entry and checks its checksum, which also covers the capsule that
        // is not compared with cmp.
        EXPECT_EQ(Shell("unzip -tq '" + archive + "' >/dev/null"), 0) << id;
        ASSERT_EQ(Shell("unzip -q '" + archive + "' -d '" + folder + "'"), 0) << id;
        // Entries lie flat in the archive under item.name: table.csv is unpacked directly into the
        // folder, while its installed copy is in AppFiles/Tools/deep/er.
        if (fs::exists(folder + "/calc")) {
            toolsId = id;
            toolsBytes = read.capsuleInstance;
            for (const auto& [item, content] : tools) {
                EXPECT_EQ(Shell("cmp -s '" + folder + "/" + item.name + "' '" + zul + ".current/" + item.destination + "'"), 0)
                    << item.name;
            }
        }
    }
    // Without this, an archive lacking calc would skip the comparisons in the loop and the test
    // would pass without having made them.
    ASSERT_FALSE(toolsId.empty());
    // Again: the same buffer, not a copy.
    const ConfigurationInterface::DownloadCapsuleResult again = client.FinalizeDownloadCapsule(toolsId, 0);
    EXPECT_EQ(again.state, Succeeded);
    // toolsBytes still holds the first buffer, so its address cannot have been reused and equal
    // pointers do mean the same object.
    EXPECT_EQ(again.capsuleInstance.Get(), toolsBytes.Get());
    EXPECT_EQ(client.FinalizeDownloadCapsule("no such capsule", 0).returnType, Code::Refused);
    ExpectResult(client.FinalizeDownloadPackage(Forever), Code::Done, Succeeded);
    // Stopping an ended transfer is accepted and changes nothing: the next call still reports
    // Succeeded, not Cancelled.
    EXPECT_EQ(client.StopDownloadPackage(), Code::Done);
    ExpectResult(client.FinalizeDownloadPackage(0), Code::Done, Succeeded);
    EXPECT_TRUE(SlotFree());
    // An upload is not this session's transfer.
    EXPECT_EQ(client.FinalizeUploadPackage(0).returnType, Code::Busy);
    EXPECT_EQ(client.StartUploadPackage(), Code::Busy);
}

TEST_F(PackageMethods, ADownloadOfNoCapsuleCompletesAtOnceAndFreesTheDevice) {
    ConfigurationInterface& client = Session();
    ASSERT_EQ(client.StartDownloadPackage(), Code::Done);
    ASSERT_EQ(client.StartDownloadManifest(), Code::Done);
    const ConfigurationInterface::DownloadManifestResult manifest = client.FinalizeDownloadManifest(Forever);
    EXPECT_EQ(manifest.returnType, Code::Done);
    EXPECT_EQ(manifest.state, Succeeded);
    EXPECT_TRUE(manifest.capsuleIds.empty());
    ASSERT_TRUE(manifest.manifestInstance);
    EXPECT_NE(Text(manifest.manifestInstance).find("manifest"), std::string::npos);
    // A time-out of 0 is enough, because with no capsule to read the transfer has ended together
    // with its manifest.
    ExpectResult(client.FinalizeDownloadPackage(0), Code::Done, Succeeded);
    EXPECT_TRUE(SlotFree());
    // The session keeps its ended transfer; the next session may transfer.
    EXPECT_EQ(client.StartUploadPackage(), Code::Busy);
    End(client);
    // The new session starts without a transfer of its own and finds the slot empty, so both
    // conditions for a start hold.
    EXPECT_EQ(Session().StartUploadPackage(), Code::Done);
}

TEST_F(PackageMethods, WithoutSessionEveryMethodAnswersOne) {
    SharedPtr<ConfigurationInterface> client = rig.Client();
    ASSERT_TRUE(client);
    EXPECT_EQ(client->StartUploadPackage(), Code::NoSession);
    // The manifest is well-formed, so the answer can come only from the absent session and not
    // from the text.
    EXPECT_EQ(client->StartUploadManifest(Bytes("<m/>")), Code::NoSession);
    EXPECT_EQ(client->StopUploadPackage(), Code::NoSession);
    ExpectResult(client->FinalizeUploadCapsule("x", 0), Code::NoSession, 128);
    EXPECT_EQ(client->StartDownloadPackage(), Code::NoSession);
    const ConfigurationInterface::DownloadCapsuleResult capsule = client->FinalizeDownloadCapsule("x", 0);
    EXPECT_EQ(capsule.returnType, Code::NoSession);
    // Even without a session the result carries a buffer, an empty one, so a caller may ask for
    // Count without testing for null.
    ASSERT_TRUE(capsule.capsuleInstance);
    EXPECT_EQ(capsule.capsuleInstance->Count(), 0);
    EXPECT_TRUE(SlotFree());
}

// ---- the upload's edge cases, with held stages ----

// The capsule "Held" waits at a gate (and leaves it early when its stage is
// cancelled, unless stubborn); the others install nothing and succeed;
// firmware images are staged for the commit, whose write to the device
// waits at a gate of its own.
struct Holds {
    runtimetest::Gate gate;
    // Resolved when the held stage has begun to run. A test waits for it before it checks
    // time-outs or stops, since a stage that is merely queued would prove less.
    PromiseSource<int> reached{true};
    // When set, the stage ignores its cancellation and leaves only when the gate opens or the
    // generous limit runs out.
    bool stubborn = false;
    runtimetest::Gate commitGate;
    PromiseSource<int> commitReached{true};
};
// A global, because the helper factories are plain functions without a context argument, and the
// firmware device is created in SetUp before any Holds exists. Prepare must set it before a stage
// or a commit runs.
Holds* holds = nullptr;

// The commit case names the same function in its manifest; the two must agree for the image to
// reach this device.
constexpr HalNs::FunctionEnum HeldFunction = HalNs::DISTANCE_SENSOR_0;
class HeldFirmware final : public HalNs::IFirmwareManager {
public:
    explicit HeldFirmware(HalNs::FunctionEnum function) : info(function) {}
    const HalNs::HardwareInfo* GetHardwareInfo() const override { return &info; }
    int64_t ReadImage(void*, uint64_t) override { return -1; }
    bool GetVersion(HalNs::FirmwareVersion& out) override {
        out = HalNs::FirmwareVersion{};
        return true;
    }
    bool CheckImage(const void*, uint64_t, HalNs::FirmwareVersion&) override { return false; }
    // Signals that the commit has reached the device, then blocks it there. If the gate is not
    // opened within the limit the write reports failure, so a broken test ends instead of hanging.
    bool WriteImage(const void*, uint64_t) override {
        (void)holds->commitReached.MarkResolved(1);
        return holds->commitGate.promise.Wait(runtimetest::kGenerousUs) == PromiseWaitResult::Resolved;
    }
    HalNs::HardwareInfo info;
};

class HeldHelper final : public ICapsuleUploadHelper {
public:
    // The description is copied, while the work item is held by reference and must outlive the
    // helper. A null device marks an application capsule.
    HeldHelper(const CapsuleDescription& made, HalNs::IFirmwareManager* firmware, UploadPackageWorkItem& item)
        : description(made), device(firmware), owner(item) {}
    const CapsuleDescription& GetContext() const override { return description; }
    UploadPackageResult::scope Upload(const SharedPtr<BytesBuffer>& bytes, ThreadPoolWorkItem& stage) override {
        if (description.type == "Held") {
            (void)holds->reached.MarkResolved(1);
            // Pass also watches the stage and gives up when it is cancelled; the plain wait for
            // the promise does not. Either way, not getting through is reported as Cancelled.
            const bool opened = holds->stubborn
                                    ? holds->gate.promise.Wait(runtimetest::kGenerousUs) == PromiseWaitResult::Resolved
                                    : holds->gate.Pass(stage);
            if (!opened) return UploadPackageResult::Cancelled;
        }
        // A firmware image is handed to the work item and written later, by the commit. An
        // application capsule succeeds here with nothing installed.
        return device != nullptr ? owner.StageFirmware(*device, bytes) : UploadPackageResult::Done;
    }

private:
    CapsuleDescription description;
    HalNs::IFirmwareManager* device;
    UploadPackageWorkItem& owner;
};

static SharedPtr<ICapsuleUploadHelper> MakeHeldApplication(const CapsuleDescription& description, UploadPackageWorkItem& owner) {
    return MakeShared<HeldHelper>(description, nullptr, owner);
}
static SharedPtr<ICapsuleUploadHelper> MakeHeldFirmware(const CapsuleDescription& description, HalNs::IFirmwareManager& device,
                                                 UploadPackageWorkItem& owner) {
    return MakeShared<HeldHelper>(description, &device, owner);
}

class UploadEdges : public PackageMethods {
public:
    void AddDevices() override { firmware = rig.job.context.Add<HeldFirmware>(HeldFunction); }

    // Opened with a fresh set of holds and helpers, for one case.
    void Prepare() {
        // Each case needs new gates, as one that has been opened would no longer hold anything.
        // The assignment destroys the previous Holds, so no stage may still be waiting on it; the
        // case loop sees to that.
        current = std::make_unique<Holds>();
        holds = current.get();
        // Set again for every case, because one of them switches back to the program's own helper.
        UploadPackageWorkItem::SetApplicationHelperFactory(MakeHeldApplication);
        UploadPackageWorkItem::SetFirmwareHelperFactory(MakeHeldFirmware);
    }

    // A session whose transfer has accepted manifest; its capsule ids.
    std::vector<std::string> Accepted(ConfigurationInterface& client, const std::string& manifest) {
        // Brings the transfer to the point where capsules can start. The checks do not stop the
        // caller, so callers verify the number of ids before they index them.
        EXPECT_EQ(client.StartUploadPackage(), Code::Done);
        EXPECT_EQ(client.StartUploadManifest(Bytes(manifest)), Code::Done);
        const ConfigurationInterface::UploadManifestResult prepared = client.FinalizeUploadManifest(Forever);
        EXPECT_EQ(prepared.returnType, Code::Done);
        EXPECT_EQ(prepared.state, Succeeded);
        return prepared.capsuleIds;
    }

    UploadPackageState::scope TransferState(ConfigurationInterface& client) {
        // The item is fetched under the client's lock and the shared pointer keeps it alive while
        // its state is read outside. No transfer, or a download, gives null and so NotStarted.
        const SharedPtr<UploadPackageWorkItem> item =
            Locked(client, [&] { return client.PendingWorkItem().DynamicCast<UploadPackageWorkItem>(); });
        return item ? packagestest::StateOf(*item) : UploadPackageState::NotStarted;
    }

    HeldFirmware* firmware = nullptr;
    std::unique_ptr<Holds> current;
};

// Whether a call still runs: it has not returned within a short look. A
// call that wrongly returns at once is seen almost always; a correct one is
// never reported wrong.
template <class T>
bool StillWaiting(std::future<T>& call) {
    // The calls passed in were started with launch::async; a deferred one would give another
    // status here and count as not waiting.
    return call.wait_for(std::chrono::milliseconds(100)) == std::future_status::timeout;
}

TEST_F(UploadEdges, TheProtocolsEdgeCases) {
    const std::string held = "<m>" + packagestest::Application("Held", "1.0.0") + "</m>";
    // Each case gets the fixture as an argument. A failed ASSERT inside a case returns only from
    // its lambda, so the loop still cleans up and runs the remaining cases.
    const struct {
        const char* name;
        std::function<void(UploadEdges&)> run;
    } cases[] = {
        {"a manifest that is not XML is refused first; a rejected one fails and needs a new session",
         [](UploadEdges& t) {
             ConfigurationInterface& client = t.Session();
             ASSERT_EQ(client.StartUploadPackage(), Code::Done);
             EXPECT_EQ(client.FinalizeUploadManifest(0).returnType, Code::Refused) << "before its start";
             // Text that cannot be parsed is refused at the start call and leaves the transfer in
             // Preparing, so a further manifest may follow. The well-formed but unacceptable one
             // below is taken, and fails in its stage.
             EXPECT_EQ(client.StartUploadManifest(Bytes("not < xml")), Code::Refused);
             EXPECT_EQ(client.StartUploadManifest(SharedPtr<BytesBuffer>()), Code::Refused);
             EXPECT_EQ(t.TransferState(client), UploadPackageState::Preparing);
             ASSERT_EQ(client.StartUploadManifest(Bytes("<m><other/></m>")), Code::Done);
             const ConfigurationInterface::UploadManifestResult rejected = client.FinalizeUploadManifest(Forever);
             EXPECT_EQ(rejected.returnType, Code::Done);
             EXPECT_EQ(rejected.state, Failed);
             EXPECT_TRUE(rejected.capsuleIds.empty());
             // The failure is final for this transfer: even a manifest that another case sees
             // accepted is refused now.
             EXPECT_EQ(client.StartUploadManifest(Bytes("<m/>")), Code::Refused);
             ExpectResult(client.FinalizeUploadPackage(0), Code::Done, Failed);
             EXPECT_EQ(client.StartUploadPackage(), Code::Busy);
             t.End(client);
             ConfigurationInterface& next = t.Session();
             EXPECT_EQ(next.StartUploadPackage(), Code::Done);
         }},
        {"a manifest naming nothing completes at once",
         [](UploadEdges& t) {
             ConfigurationInterface& client = t.Session();
             EXPECT_TRUE(t.Accepted(client, "<m/>").empty());
             // The transfer has already succeeded with its manifest, so there is nothing left to
             // commit, and the commit's outcome cannot be asked for either.
             EXPECT_EQ(client.StartCommit(), Code::Refused);
             ExpectResult(client.FinalizeCommit(0), Code::Refused, 128);
             ExpectResult(client.FinalizeUploadPackage(0), Code::Done, Succeeded);
             EXPECT_TRUE(t.SlotFree());
             EXPECT_EQ(client.StopUploadPackage(), Code::Done);
             ExpectResult(client.FinalizeUploadPackage(0), Code::Done, Succeeded);
         }},
        {"a second start is busy; another holder's live transfer refuses",
         [](UploadEdges& t) {
             ConfigurationInterface& client = t.Session();
             ASSERT_EQ(client.StartUploadPackage(), Code::Done);
             EXPECT_EQ(client.StartUploadPackage(), Code::Busy);
             EXPECT_EQ(client.StartDownloadPackage(), Code::Busy);
             // Ending the session also gives up its unfinished transfer; otherwise the
             // registration below would find the slot taken.
             t.End(client);
             // One session at a time takes the device, but the device's one
             // transfer may belong to another holder.
             Supervisor& root = *t.rig.job.supervisor;
             // Registered with the supervisor directly and without a session, which makes the slot
             // occupied while the second client has no transfer of its own: hence Refused and not
             // Busy.
             const SharedPtr<DownloadPackageWorkItem> other = MakeShared<DownloadPackageWorkItem>();
             ASSERT_TRUE(other->Register(root, packagestest::OneWorkerPool(root)));
             ConfigurationInterface& second = t.Session();
             EXPECT_EQ(second.StartUploadPackage(), Code::Refused);
             EXPECT_EQ(second.StartDownloadPackage(), Code::Refused);
             // A refused start must leave no work item in the session, or the start after the
             // cancellation would answer Busy.
             EXPECT_FALSE(Locked(second, [&] { return second.HasPendingWorkItem(); }));
             (void)other->Cancel();
             EXPECT_EQ(second.StartUploadPackage(), Code::Done);
         }},
        {"time-outs: 0 looks, -5 does not wait, -1 and 2,147,484 ms wait for the end",
         [held](UploadEdges& t) {
             ConfigurationInterface& client = t.Session();
             const std::vector<std::string> ids = t.Accepted(client, held);
             ASSERT_EQ(ids.size(), 1u);
             ASSERT_EQ(client.StartUploadCapsule(ids[0], Bytes("bytes")), Code::Done);
             ASSERT_EQ(holds->reached.Wait(runtimetest::kGenerousUs), PromiseWaitResult::Resolved);
             ExpectResult(client.FinalizeUploadCapsule(ids[0], 0), TimedOut, 128);
             ExpectResult(client.FinalizeUploadCapsule(ids[0], -5), Code::Refused, 128);
             ExpectResult(client.FinalizeUploadPackage(0), TimedOut, 128);
             // 2,147,484 ms are 2,147,484,000 microseconds, just above 2,147,483,647, the largest
             // signed 32-bit number; one millisecond less would still fit. The call must keep
             // waiting and not overflow into an early return.
             auto longest = std::async(std::launch::async, [&] { return client.FinalizeUploadCapsule(ids[0], 2147484); });
             auto unlimited = std::async(std::launch::async, [&] { return client.FinalizeUploadCapsule(ids[0], Forever); });
             EXPECT_TRUE(StillWaiting(longest));
             EXPECT_TRUE(StillWaiting(unlimited));
             // Both callers wait for the same stage, and opening the gate once gives each of them
             // the outcome.
             holds->gate.Open();
             ExpectResult(longest.get(), Code::Done, Succeeded);
             ExpectResult(unlimited.get(), Code::Done, Succeeded);
             // Ended: every time-out answers the outcome at once.
             ExpectResult(client.FinalizeUploadCapsule(ids[0], -5), Code::Done, Succeeded);
             ExpectResult(client.FinalizeUploadCapsule(ids[0], 0), Code::Done, Succeeded);
             EXPECT_EQ(client.StartUploadCapsule(ids[0], Bytes("bytes")), Code::Refused) << "a second start";
             EXPECT_EQ(client.StartUploadCapsule("unlisted", Bytes("bytes")), Code::Refused);
             ExpectResult(client.FinalizeUploadCapsule("unlisted", 0), Code::Refused, 128);
         }},
        {"an invalid capsule fails its stage and the transfer",
         [](UploadEdges& t) {
             // The program's own helper reads the capsule.
             UploadPackageWorkItem::SetApplicationHelperFactory(nullptr);
             ConfigurationInterface& client = t.Session();
             const std::vector<std::string> ids =
                 t.Accepted(client, "<m>" + packagestest::Application("Application", "1.4.0") + "</m>");
             ASSERT_EQ(ids.size(), 1u);
             // The start only queues the bytes, so it answers Done even for these; the helper
             // finds them invalid while the stage runs, and Finalize reports it.
             ASSERT_EQ(client.StartUploadCapsule(ids[0], Bytes("not a ZIP archive")), Code::Done);
             ExpectResult(client.FinalizeUploadCapsule(ids[0], Forever), Code::Done, Failed);
             EXPECT_EQ(client.StartUploadCapsule(ids[0], Bytes("again")), Code::Refused);
             EXPECT_EQ(client.StartCommit(), Code::Refused);
             ExpectResult(client.FinalizeUploadPackage(Forever), Code::Done, Failed);
             EXPECT_TRUE(t.SlotFree());
         }},
        {"a stop during a capsule stage waits in 6 for its end, then cancels",
         [held](UploadEdges& t) {
             // A helper that obeyed the cancellation would leave the gate at once, and the pending
             // state checked below could pass unseen.
             holds->stubborn = true;
             ConfigurationInterface& client = t.Session();
             const std::vector<std::string> ids = t.Accepted(client, held);
             ASSERT_EQ(ids.size(), 1u);
             ASSERT_EQ(client.StartUploadCapsule(ids[0], Bytes("bytes")), Code::Done);
             ASSERT_EQ(holds->reached.Wait(runtimetest::kGenerousUs), PromiseWaitResult::Resolved);
             // The stop blocks until the stage has ended, so it needs a thread of its own while
             // this one observes the state and opens the gate.
             auto stop = std::async(std::launch::async, [&] { return client.StopUploadPackage(); });
             EXPECT_TRUE(runtimetest::Eventually(
                 [&] { return t.TransferState(client) == UploadPackageState::CancellationPending; }));
             ExpectResult(client.FinalizeUploadCapsule(ids[0], 0), TimedOut, 128);
             holds->gate.Open();
             EXPECT_EQ(stop.get(), Code::Done);
             EXPECT_EQ(t.TransferState(client), UploadPackageState::Cancelled);
             // The helper got through the gate and returned Done, yet the stage counts as
             // cancelled because the stop came before its end.
             ExpectResult(client.FinalizeUploadCapsule(ids[0], Forever), Code::Done, Cancelled);
             ExpectResult(client.FinalizeUploadPackage(0), Code::Done, Cancelled);
             EXPECT_TRUE(t.SlotFree());
         }},
        {"a stop during the commit interrupts nothing",
         [](UploadEdges& t) {
             ConfigurationInterface& client = t.Session();
             const std::vector<std::string> ids =
                 t.Accepted(client, "<m>" + packagestest::Firmware("DISTANCE_SENSOR_0") + "</m>");
             ASSERT_EQ(ids.size(), 1u);
             EXPECT_EQ(client.StartCommit(), Code::Refused) << "before every capsule";
             ASSERT_EQ(client.StartUploadCapsule(ids[0], Bytes("image")), Code::Done);
             // Succeeded means only that the image is staged; the device is first written during
             // the commit.
             ExpectResult(client.FinalizeUploadCapsule(ids[0], Forever), Code::Done, Succeeded);
             ASSERT_EQ(client.StartCommit(), Code::Done);
             EXPECT_EQ(client.StartCommit(), Code::Refused);
             // From here the commit is known to be inside WriteImage, so the stop below meets a
             // commit in progress and not one still queued.
             ASSERT_EQ(holds->commitReached.Wait(runtimetest::kGenerousUs), PromiseWaitResult::Resolved);
             auto stop = std::async(std::launch::async, [&] { return client.StopUploadPackage(); });
             EXPECT_TRUE(StillWaiting(stop));
             holds->commitGate.Open();
             EXPECT_EQ(stop.get(), Code::Done);
             // The stop has waited for the commit and returned Done, but the transfer reports
             // Succeeded: once writing has begun, it is carried to its end.
             ExpectResult(client.FinalizeUploadPackage(0), Code::Done, Succeeded);
             // The commit's own outcome is settled just after the transfer's.
             ExpectResult(client.FinalizeCommit(Forever), Code::Done, Succeeded);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Prepare();
        c.run(*this);
        // Every case leaves the device free once its sessions have ended.
        holds->gate.Open();
        holds->commitGate.Open();
        for (const SharedPtr<ConfigurationInterface>& client : clients) {
            EXPECT_EQ(EndSession(*client), Code::Done);
        }
        clients.clear();
        EXPECT_TRUE(SlotFree());
    }
}

}  // namespace configuration_package_test
