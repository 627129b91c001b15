// The upload's prepare stage: which capsules of a manifest the simulated
// camera takes (family "Zul", separator " ", model "Zul 628", board
// "PCBA2716"), what it keeps of the installed ones, and when it refuses.
#include <gtest/gtest.h>

#include <sched.h>

#include "ApplicationCapsuleHelpers.hpp"
#include "CapsuleTestRig.hpp"
#include "CapsuleDocuments.hpp"
#include "DomDocument.hpp"
#include "FilesPaths.hpp"
#include "FirmwareCapsuleHelpers.hpp"
#include "PackageWorkItems.hpp"
#include "PackagesInstall.hpp"
#include "PackagesTestSupport.h"
#include "TestFiles.hpp"
#include "ThreadPoolTestSupport.h"

namespace upload_prepare_test {

using namespace ORK710_NS;
using packagestest::Application;
using packagestest::Firmware;
using packagestest::Models;
using packagestest::ThisDevice;

// A helper of either kind standing in for the installing classes: it keeps
// what it was made with.
class RecordingHelper final : public ICapsuleUploadHelper {
public:
    // The device is null for an application capsule and the addressed device for a firmware one,
    // so a test can tell from the helper which of the two makers below produced it.
    RecordingHelper(const CapsuleDescription& made, HalNs::IFirmwareManager* device, UploadPackageWorkItem& item)
        : description(made), firmware(device), owner(&item) {}
    const CapsuleDescription& GetContext() const override { return description; }
    // No test here starts an upload through this helper. The fixed answer is there because the
    // interface asks for one.
    UploadPackageResult::scope Upload(const SharedPtr<BytesBuffer>&, ThreadPoolWorkItem&) override {
        return UploadPackageResult::Failed;
    }

    // A copy, so a test can still read it when the description passed to the maker is gone.
    CapsuleDescription description;
    HalNs::IFirmwareManager* firmware;
    // A plain pointer that does not keep the item alive; the tests compare it with the fixture's
    // item and read nothing through it.
    UploadPackageWorkItem* owner;
};

// The signature has to match what SetApplicationHelperFactory takes. An application capsule has no
// device, hence the null that HelpersAreMadeFromTheManifest checks for.
static SharedPtr<ICapsuleUploadHelper> MakeApplicationHelper(const CapsuleDescription& description,
                                                      UploadPackageWorkItem& owner) {
    return MakeShared<RecordingHelper>(description, nullptr, owner);
}

// Unlike the maker above, this one is handed the device by reference and keeps its address, which
// lets a test check that the capsule's type was resolved to the right device of the rig.
static SharedPtr<ICapsuleUploadHelper> MakeFirmwareHelper(const CapsuleDescription& description,
                                                   HalNs::IFirmwareManager& device, UploadPackageWorkItem& owner) {
    return MakeShared<RecordingHelper>(description, &device, owner);
}

// Runs the prepare as the transfer binds it: a member delegate of four
// arguments, called by the stage item on a pool worker.
struct PrepareBinding {
    using Stage = UploadPackageWorkItem::PrepareStage;
    using Context = UploadPackageWorkItem::PrepareWorkItemContext;
    using Result = UploadPackageWorkItem::InternalUploadPackagePrepareResult;

    // Forwards all four arguments unchanged. The stage, the execution state and the result belong
    // to the stage item that makes the call, so the work item writes straight into them.
    void Prepare(Stage& stage, WorkItemExecutionResult::scope& execution, Context& context, Result& result) {
        item->prepareFunction(stage, execution, context, result);
    }

    // Has to be set before the stage is enqueued, because Prepare dereferences it without a check
    // on the worker's thread.
    UploadPackageWorkItem* item = nullptr;
    // The stage item is given the address of this member, so the binding has to outlive every
    // stage made with it.
    ZIDUD_INSTANCE_DELEGATE(PrepareBinding, 4, prepareDelegate, Prepare, Stage&, WorkItemExecutionResult::scope&,
                            Context&, Result&);
};

class UploadPrepare : public packagestest::SimulatedCamera {
protected:
    // The base goes first because the rest needs its Supervisor and its folders. The item must be
    // registered before a test prepares it, and the makers must be in place before the first
    // prepare asks for a helper.
    void SetUp() override {
        SimulatedCamera::SetUp();
        item = MakeShared<UploadPackageWorkItem>();
        pool = packagestest::OneWorkerPool(GetSupervisor());
        ASSERT_TRUE(item && pool && item->Register(GetSupervisor(), pool));
        // The makers are static to the class, not part of this item: they stay set until replaced,
        // which is why TearDown clears both.
        UploadPackageWorkItem::SetApplicationHelperFactory(MakeApplicationHelper);
        UploadPackageWorkItem::SetFirmwareHelperFactory(MakeFirmwareHelper);
        // Installed: "Application" 1.2.5 and "Tools" 2.0.0.
        Install("Application", "1.2.5");
        Install("Tools", "2.0.0");
    }
    // Runs after a SetUp that failed half way as well, so the item may be empty. Cancelling it
    // comes before the base takes down the Supervisor it is registered with.
    void TearDown() override {
        if (item) (void)item->Cancel();
        UploadPackageWorkItem::SetApplicationHelperFactory(nullptr);
        UploadPackageWorkItem::SetFirmwareHelperFactory(nullptr);
        SimulatedCamera::TearDown();
    }

    // Writes just the description under ".current/Info", not the file it lists. For these tests a
    // type counts as installed by its manifest alone.
    void Install(const std::string& type, const std::string& version) {
        CapsuleDescription description;
        description.type = type;
        ASSERT_TRUE(description.version.FromString(version));
        // At least one item is needed: a description without items cannot be read back, and the
        // prepare would then refuse the package, as AFailedListingRefusesThePackage shows.
        description.items = {{"bin/" + type, type}};
        WriteFile(".current/Info/" + type + ".manifest", DescriptionFileText(description));
    }

    // Runs the prepare over the manifest; false when it could not be parsed.
    bool Prepare(const std::string& manifest, bool cancelled = false) {
        // The stage is called here directly on the test's thread, without a pool, so everything it
        // wrote can be read as soon as this returns. Each call makes a new stage and result, which
        // lets one test prepare several manifests with the same item.
        const SharedPtr<IDomDocument> document = DomDocument::CreateFromBuffer(storagetest::Bytes(manifest));
        if (!document) return false;
        // No delegate is needed because this stage is never enqueued; it only carries the context
        // and the cancellation token.
        stage = MakeShared<UploadPackageWorkItem::PrepareStage>(nullptr);
        stage->context.manifestRoot = document->GetRoot();
        // Cancelled before the call, so the prepare finds the token already signalled at its first
        // look.
        if (cancelled) (void)stage->waitToken.Cancel();
        result = UploadPackageWorkItem::InternalUploadPackagePrepareResult();
        // Neither 0 (accepted) nor 1 (refused), so a prepare that returns without setting the code
        // fails the comparison instead of passing by luck.
        result.code = -1;
        execution = WorkItemExecutionResult::NotCompleted;
        item->prepareFunction(*stage, execution, stage->context, result);
        return true;
    }

    // The types of the accepted capsules in manifest order, each checked
    // against its identifier and helper.
    std::vector<std::string> Accepted() {
        std::vector<std::string> types;
        // Compared before the loop, because the lookup by operator[] below adds an empty entry for
        // an unknown identifier and would change the size.
        EXPECT_EQ(result.capsuleIds.size(), stage->context.capsules.size());
        for (const std::string& id : result.capsuleIds) {
            const SharedPtr<ICapsuleUploadHelper>& helper = stage->context.capsules[id];
            // An identifier without a helper is reported and skipped, so the remaining ones are
            // still checked and the null is not dereferenced.
            if (!helper) {
                ADD_FAILURE() << "no helper for " << id;
                continue;
            }
            // The identifier is the SHA-1 hex digest of the capsule's description, so recomputing
            // it from the helper's copy shows that list, map and helper speak of the same capsule.
            EXPECT_EQ(Sha1HexDigest(helper->GetContext()), id);
            types.push_back(helper->GetContext().type);
        }
        return types;
    }
    // Returns the types in the container's own order, not manifest order; the expected lists
    // therefore name "Application" before "Tools".
    std::vector<std::string> Kept() {
        std::vector<std::string> types;
        for (const auto& [type, description] : stage->context.keptCapsules) types.push_back(type);
        return types;
    }

    SharedPtr<UploadPackageWorkItem> item;
    SharedPtr<ThreadPool> pool;
    // Kept after Prepare returns, since Accepted and Kept read the helpers and the kept capsules
    // out of its context.
    SharedPtr<UploadPackageWorkItem::PrepareStage> stage;
    UploadPackageWorkItem::InternalUploadPackagePrepareResult result;
    WorkItemExecutionResult::scope execution = WorkItemExecutionResult::NotCompleted;
};

// Runs each manifest against the same installed pair, Application 1.2.5 and Tools 2.0.0. A package
// that leaves out an installed type is a partial replacement and has stricter version rules than
// one that brings every installed type.
TEST_F(UploadPrepare, Decisions) {
    struct Case {
        const char* what;
        std::string elements;
        // 0 means the manifest was acceptable, even if nothing in it is to be installed; 1 means
        // it was refused. Several rows expect 0 with both lists empty.
        int32_t code;
        // In manifest order: the row with Tools before Application expects them that way round.
        std::vector<std::string> accepted;
        // The installed types the package does not replace. It is empty whenever nothing is
        // accepted, although both types are still installed.
        std::vector<std::string> kept;
    };
    using V = std::vector<std::string>;
    // In a partial replacement an installed type may go from 1.2.5 to 1.2.5, 1.2.6 or 1.3.0: a
    // higher minor outweighs the lower patch. With 1.2.4, 1.1.0 or 2.0.0 nothing at all is taken,
    // not even a new Extra in the same package. When both installed types are replaced,
    // Application 0.9.0 with Tools 1.0.0 is accepted.
    const Case cases[] = {
        {"nothing", "", 0, V{}, V{}},
        {"no modelName anywhere", Application("Application", "1.3.0", Models({}, {"PCBA2716"})) + Firmware("SYSTEM_BOOTLOADER", Models({})), 0, V{}, V{}},
        {"a new capsule besides the installed ones", Application("Extra", "0.1.0"), 0, V{"Extra"}, V{"Application", "Tools"}},
        {"firmware only", Firmware("SYSTEM_BOOTLOADER"), 0, V{"SYSTEM_BOOTLOADER"}, V{"Application", "Tools"}},
        {"other devices' elements are skipped, the rest taken",
         Application("Application", "9.0.0", Models({"Other 1", "Zul Zul 629"})) +
             Application("Application", "1.3.0") +
             Firmware("SYSTEM_BOOTLOADER", Models({"Zul Zul 628"}, {"GEL4710"})) +
             Firmware("SYSTEM_PRELOADER", Models({"Zul Zul"})) +
             Firmware("SYSTEM_PRELOADER") + "<Other type=\"x\">" + Models({"Other 1"}) + "</Other>",
         0, V{"Application", "SYSTEM_PRELOADER"}, V{"Tools"}},
        {"an element naming no model is taken when another names this device", Application("Application", "1.3.0", Models({}, {"PCBA2716"})) + Application("Extra", "1.0.0"), 0, V{"Application", "Extra"}, V{"Tools"}},
        {"full replacement, older versions", Application("Tools", "1.0.0") + Application("Application", "0.9.0"), 0, V{"Tools", "Application"}, V{}},
        {"partial replacement, same version", Application("Application", "1.2.5"), 0, V{"Application"}, V{"Tools"}},
        {"partial replacement, patch upgrade", Application("Application", "1.2.6"), 0, V{"Application"}, V{"Tools"}},
        {"partial replacement, minor upgrade with a lower patch", Application("Application", "1.3.0"), 0, V{"Application"}, V{"Tools"}},
        {"partial replacement, lower patch", Application("Application", "1.2.4"), 0, V{}, V{}},
        {"partial replacement, new major", Application("Application", "2.0.0"), 0, V{}, V{}},
        {"full replacement, one downgraded", Application("Application", "1.3.0") + Application("Tools", "1.9.0") + Application("Extra", "1.0.0"), 0, V{"Application", "Tools", "Extra"}, V{}},
        {"partial replacement, one downgraded", Application("Application", "1.1.0") + Application("Extra", "1.0.0"), 0, V{}, V{}},
        {"a duplicate type", Application("Extra", "1.0.0") + Application("Extra", "1.0.1"), 1, V{}, V{}},
        {"a duplicate type of either kind", Application("SYSTEM_BOOTLOADER", "1.0.0") + Firmware("SYSTEM_BOOTLOADER"), 1, V{}, V{}},
        {"an element that is no capsule", "<Other type=\"x\">" + ThisDevice + "</Other>", 1, V{}, V{}},
        {"no type", "<ApplicationCapsule>" + ThisDevice + "<version>1.0.0</version></ApplicationCapsule>", 1, V{}, V{}},
        {"empty type", Application("", "1.0.0"), 1, V{}, V{}},
        {"a type leaving its folder", Application("../../x", "1.0.0"), 1, V{}, V{}},
        {"a type with a folder", Application("bin/x", "1.0.0"), 1, V{}, V{}},
        {"no compatibleModels", "<ApplicationCapsule type=\"x\"><version>1.0.0</version></ApplicationCapsule>", 1, V{}, V{}},
        {"a model name without text", Application("x", "1.0.0", Models({"Zul Zul 628", ""})), 1, V{}, V{}},
        {"a board code without text", Application("x", "1.0.0", Models({"Zul Zul 628"}, {""})), 1, V{}, V{}},
        {"no version", "<ApplicationCapsule type=\"x\">" + ThisDevice + "</ApplicationCapsule>", 1, V{}, V{}},
        {"an unreadable version", Application("x", "one"), 1, V{}, V{}},
        {"no such device function", Firmware("SYSTEM_RELOADER"), 1, V{}, V{}},
        {"a function without firmware", Firmware("SENSOR_0"), 1, V{}, V{}},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(Prepare("<manifest>" + c.elements + "</manifest>")) << c.what;
        // A refusal is an ordinary end of the stage: it completes, and the answer is in the
        // result's code. Only the cancelled case further down expects NotCompleted.
        EXPECT_EQ(execution, WorkItemExecutionResult::Completed) << c.what;
        EXPECT_EQ(result.code, c.code) << c.what;
        // Accepted also compares the number of identifiers with the number of helpers, so a
        // refused manifest must leave no helper behind in the context.
        EXPECT_EQ(Accepted(), c.accepted) << c.what;
        EXPECT_EQ(Kept(), c.kept) << c.what;
    }
}

TEST_F(UploadPrepare, HelpersAreMadeFromTheManifest) {
    // The device reports 9.9.9 while the firmware description is expected to say 0.0.0 below, so a
    // version copied from the device would show up.
    bootloader->version = {9, 9, 9, -1, ""};
    // The root element's name carries no meaning; these tests use several. The version has a
    // pre-release and a build part to show that both survive the way through the description.
    ASSERT_TRUE(Prepare("<anyRoot>" + Application("Application", "1.4.2-beta+5") + Firmware("SYSTEM_BOOTLOADER") +
                        "</anyRoot>"));
    ASSERT_EQ(result.code, 0);
    ASSERT_EQ(Accepted(), (std::vector<std::string>{"Application", "SYSTEM_BOOTLOADER"}));
    // The cast to the test's own class shows that the maker set in SetUp was used. Index 0 is the
    // application capsule because identifiers follow manifest order.
    const auto* application = dynamic_cast<RecordingHelper*>(stage->context.capsules[result.capsuleIds[0]].Get());
    const auto* firmware = dynamic_cast<RecordingHelper*>(stage->context.capsules[result.capsuleIds[1]].Get());
    ASSERT_TRUE(application != nullptr && firmware != nullptr);
    EXPECT_EQ(application->owner, item.Get());
    EXPECT_EQ(application->firmware, nullptr);
    EXPECT_EQ(application->description.models, (std::vector<std::string>{"Other 1", "Zul Zul x28"}));
    EXPECT_EQ(application->description.gels, (std::vector<std::string>{"GEL4710", "PCBA2716"}));
    EXPECT_EQ(application->description.version.ToString(), "1.4.2-beta+5");
    // The upload's manifest elements list no files, in contrast to the kept "Tools" description
    // below, which comes from the installed manifest.
    EXPECT_TRUE(application->description.items.empty());
    EXPECT_EQ(firmware->owner, item.Get());
    // Compares addresses: the helper has to get the rig's own bootloader device, and the
    // description has to name the same one.
    EXPECT_EQ(firmware->firmware, bootloader);
    EXPECT_EQ(firmware->description.firmware, bootloader);
    EXPECT_EQ(firmware->description.version.ToString(), "0.0.0");
    // The kept capsule is the installed description, items and all.
    ASSERT_EQ(Kept(), std::vector<std::string>{"Tools"});
    EXPECT_EQ(stage->context.keptCapsules["Tools"].items, (std::vector<CapsuleItem>{{"bin/Tools", "Tools"}}));

    // Application capsules get the application capsules' own helper by default.
    UploadPackageWorkItem::SetApplicationHelperFactory(nullptr);
    // The makers are looked up anew in each prepare, so the change takes effect on an item that
    // was already prepared with the old one.
    ASSERT_TRUE(Prepare("<m>" + Application("Application", "1.4.2") + "</m>"));
    ASSERT_EQ(result.code, 0);
    ASSERT_EQ(Accepted(), std::vector<std::string>{"Application"});
    EXPECT_NE(dynamic_cast<ApplicationCapsuleUploadHelper*>(stage->context.capsules[result.capsuleIds[0]].Get()),
              nullptr);

    // Without a maker for a kind, a capsule of that kind refuses the manifest.
    UploadPackageWorkItem::SetFirmwareHelperFactory(nullptr);
    // The application capsule stands first and is acceptable by itself. The failure at the second
    // element must still leave no accepted capsule at all.
    ASSERT_TRUE(Prepare("<m>" + Application("Application", "1.4.2") + Firmware("SYSTEM_BOOTLOADER") + "</m>"));
    EXPECT_EQ(result.code, 1);
    EXPECT_TRUE(Accepted().empty());
}

// What the program installs at start-up: firmware capsules get the firmware
// capsule helper, with the description the prepare made.
TEST_F(UploadPrepare, TheInstalledMakerGivesFirmwareCapsulesTheirHelper) {
    // Replaces the recording maker that SetUp put in for firmware capsules, so it has to come
    // after SetUp; TearDown clears it again.
    InstallPackages(GetSupervisor());
    ASSERT_TRUE(Prepare("<m>" + Firmware("SYSTEM_BOOTLOADER") + "</m>"));
    ASSERT_EQ(result.code, 0);
    ASSERT_EQ(Accepted(), std::vector<std::string>{"SYSTEM_BOOTLOADER"});
    // Gives null for any other helper class, including RecordingHelper, so this also shows that
    // the maker was really replaced.
    const auto* helper =
        dynamic_cast<FirmwareCapsuleUploadHelper*>(stage->context.capsules[result.capsuleIds[0]].Get());
    ASSERT_NE(helper, nullptr);
    EXPECT_EQ(helper->GetContext().firmware, bootloader);
    EXPECT_EQ(helper->GetContext().models, (std::vector<std::string>{"Other 1", "Zul Zul x28"}));
}

TEST_F(UploadPrepare, TheUpdateFolderIsEmptiedFirst) {
    // Files at two depths, so emptying the folder has to remove subfolders with content and not
    // just loose files.
    WriteFile(".update/Info/Old.manifest", "left from an earlier upload");
    WriteFile(".update/bin/old", "old");
    // A file next to the update folder, read again below to show that the removal stays inside
    // that folder.
    WriteFile("outside", "sentinel");
    ASSERT_TRUE(Prepare("<m>" + Application("Extra", "1.0.0") + "</m>"));
    EXPECT_EQ(result.code, 0);
    EXPECT_EQ(Accepted(), std::vector<std::string>{"Extra"});
    const SharedPtr<VivedOzuzoveDezezazudNs::FileUtilities::NameList> left =
        VivedOzuzoveDezezazudNs::FileUtilities::ListDirectory(FilesPaths::UpdateFolderPath(), true);
    // The manifest's capsule was accepted, yet the folder is empty: the prepare itself puts
    // nothing there.
    EXPECT_EQ(left->Count(), 0);
    EXPECT_EQ(TestFiles::Read(root + "outside"), "sentinel");
    EXPECT_EQ(TestFiles::Read(root + ".current/Info/Tools.manifest").empty(), false);

    // A missing update folder is made; one that cannot be emptied refuses the package.
    TestFiles::Remove(FilesPaths::UpdateFolderPath());
    ASSERT_TRUE(Prepare("<m>" + Application("Extra", "1.0.0") + "</m>"));
    EXPECT_EQ(result.code, 0);
    EXPECT_EQ(Accepted(), std::vector<std::string>{"Extra"});
    // The folder has to go first, or no plain file could take its name on the next line.
    TestFiles::Remove(FilesPaths::UpdateFolderPath());
    WriteFile(".update", "a file where the folder should be");
    ASSERT_TRUE(Prepare("<m>" + Application("Extra", "1.0.0") + "</m>"));
    EXPECT_EQ(result.code, 1);
    EXPECT_TRUE(Accepted().empty());
    // With an intact folder the same package would keep Application and Tools, so an empty list
    // shows that the refusal drops the kept capsules too.
    EXPECT_TRUE(Kept().empty());
}

TEST_F(UploadPrepare, AFailedListingRefusesThePackage) {
    // Installed by a capsule whose manifest named no item: it cannot be read back.
    CapsuleDescription empty;
    // No item is added, which makes this the one installed manifest that cannot be read back.
    empty.type = "Empty";
    ASSERT_TRUE(empty.version.FromString("1.0.0"));
    WriteFile(".current/Info/Empty.manifest", DescriptionFileText(empty));
    // The second package replaces both readable installed types and would pass as a full
    // replacement if the unreadable manifest were simply skipped. Refusing it shows that a failed
    // listing always counts.
    for (const std::string& elements :
         {Application("Application", "1.3.0"), Application("Application", "1.0.0") + Application("Tools", "1.0.0")}) {
        ASSERT_TRUE(Prepare("<m>" + elements + "</m>"));
        EXPECT_EQ(result.code, 1) << elements;
        EXPECT_TRUE(Accepted().empty()) << elements;
        EXPECT_TRUE(Kept().empty()) << elements;
    }
}

TEST_F(UploadPrepare, ACancellationIsSeenAfterAnAcceptedCapsule) {
    // The first element is for another device and is skipped; "Extra" is then accepted, and the
    // signalled token is noticed after that. The accepted capsule has to be dropped again.
    ASSERT_TRUE(Prepare("<m>" + Application("Other", "1.0.0", Models({"Other 1"})) + Application("Extra", "1.0.0") +
                            Firmware("SYSTEM_BOOTLOADER") + "</m>",
                        true));
    // Prepare starts out with this same value, so the proof that the stage really ran is the code
    // below, which went from -1 to 1.
    EXPECT_EQ(execution, WorkItemExecutionResult::NotCompleted);
    EXPECT_EQ(result.code, 1);
    EXPECT_TRUE(Accepted().empty());
    EXPECT_TRUE(Kept().empty());
}

TEST_F(UploadPrepare, RunsAsAStageOnAPoolWorker) {
    // Declared before the stage that uses its delegate, so it is destroyed after it.
    PrepareBinding binding;
    binding.item = item.Get();
    const SharedPtr<IDomDocument> document = DomDocument::CreateFromBuffer(
        storagetest::Bytes("<m>" + Application("Application", "1.3.0") + Firmware("SYSTEM_BOOTLOADER") + "</m>"));
    ASSERT_TRUE(document);
    auto running = MakeShared<UploadPackageWorkItem::PrepareStage>(&binding.prepareDelegate);
    // Set before Enqueue, since a worker may pick the stage up at once and read the context from
    // its own thread.
    running->context.manifestRoot = document->GetRoot();
    uint64_t enqueued = 0;
    ASSERT_TRUE(pool->Enqueue(running, enqueued));
    ASSERT_EQ(running->Wait(runtimetest::kGenerousUs), VivedOzuzoveDezezazudNs::PromiseWaitResult::Resolved);
    EXPECT_EQ(running->ReadState().state, ThreadPoolWorkItemState::Completed);
    UploadPackageWorkItem::InternalUploadPackagePrepareResult prepared;
    {
        // The result is written on the worker's thread, so it is copied out with the stage item
        // locked.
        VivedOzuzoveDezezazudNs::SafeObjectLock lock(*running);
        running->GetResult(prepared);
    }
    EXPECT_EQ(prepared.code, 0);
    ASSERT_EQ(prepared.capsuleIds.size(), 2u);
    EXPECT_EQ(running->context.capsules.size(), 2u);
    // Application 1.3.0 replaces 1.2.5, which leaves "Tools" as the kept capsule, just as in the
    // direct calls above.
    EXPECT_EQ(running->context.keptCapsules.count("Tools"), 1u);
}

}  // namespace upload_prepare_test
