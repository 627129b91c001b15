// Whole package downloads on generated simulated cameras with the packages
// library installed as the program installs it: the manifest is checked with
// xmllint, every application capsule with unzip -t, the firmware capsule
// against the tree's boot device with cmp. The round trip commits capsules
// on one camera, downloads them from its next start's current folder, and
// uploads and commits them on a second camera of the same identity: both
// update folders must agree (diff -r).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "CapsuleDocuments.hpp"
#include "CapsuleManifest.hpp"
#include "CapsuleTestRig.hpp"
#include "DigitalIo.hpp"
#include "DomDocument.hpp"
#include "FilesPaths.hpp"
#include "HalBootloader.hpp"
#include "HalDeviceAccess.hpp"
#include "PackageWorkItems.hpp"
#include "PackagesInstall.hpp"
#include "PackagesTestSupport.h"
#include "ReservedArea.hpp"
#include "StorageTestSupport.h"
#include "TestFiles.hpp"
#include "ThreadPoolTestSupport.h"
#include "TransferTestSupport.hpp"

namespace download_end_to_end_test {

using namespace ORK710_NS;
using StageState = PackageWorkItemStageState;
using packagestest::Settled;
using VivedOzuzoveDezezazudNs::BytesBuffer;
using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::PromiseWaitResult;
using VivedOzuzoveDezezazudNs::SafeObjectLock;
using VivedOzuzoveDezezazudNs::SharedPtr;
namespace fs = std::filesystem;

constexpr long kGenerousUs = 120L * 1000 * 1000 * ZUL_TEST_TIME_SCALE;

static int Shell(const std::string& command) { return std::system(command.c_str()); }
static std::string Quoted(const fs::path& path) { return "'" + path.string() + "'"; }
static void Write(const fs::path& path, const std::string& content) { EXPECT_TRUE(TestFiles::Write(path, content)) << path; }

static std::string Text(const SharedPtr<BytesBuffer>& bytes) {
    return bytes ? std::string(reinterpret_cast<const char*>(bytes->UnderlyingBuffer()), static_cast<size_t>(bytes->Count()))
                 : std::string();
}

// A generated camera whose installed capsules are for this device's models.
struct Camera : packagestest::GeneratedCamera {
    void Install(const std::string& type, const std::string& version, const std::vector<CapsuleItem>& items) {
        GeneratedCamera::Install(type, version, items, {"Zul Zul x28"});
    }
};

// What a whole download gave: the manifest's text, the identifiers and each
// capsule's bytes (empty when its download failed).
struct Downloaded {
    std::string manifest;
    std::vector<std::string> ids;
    std::map<std::string, std::string> capsules;
    DownloadPackageState::scope state = DownloadPackageState::NotStarted;
};

// Downloads the listed capsules at these positions (all when none are
// given), one after the other, until a start is refused; between the
// prepare and the first capsule, betweenStages runs.
static Downloaded Download(Supervisor& supervisor, const std::vector<size_t>& positions = {},
                    const std::function<void()>& betweenStages = [] {}) {
    Downloaded got;
    SharedPtr<DownloadPackageWorkItem> item = MakeShared<DownloadPackageWorkItem>();
    EXPECT_TRUE(item->Register(supervisor, packagestest::OneWorkerPool(supervisor)));
    EXPECT_TRUE(item->StartPrepare());
    const SharedPtr<DownloadPackageWorkItem::PrepareSource> prepared = item->GetPrepareSource();
    EXPECT_EQ(Settled(prepared, kGenerousUs), StageState::Succeeded);
    if (prepared) {
        SafeObjectLock lock(*prepared);
        got.ids = prepared->result.capsuleIds;
        const SharedPtr<IDomDocument> document =
            prepared->result.manifestRoot ? DomDocument::CreateWithRoot(prepared->result.manifestRoot) : SharedPtr<IDomDocument>();
        got.manifest = document ? Text(document->ToBuffer()) : std::string();
    }
    betweenStages();
    std::vector<std::string> wanted;
    for (size_t position : positions) wanted.push_back(position < got.ids.size() ? got.ids[position] : "none");
    for (const std::string& id : positions.empty() ? got.ids : wanted) {
        if (!item->StartCapsuleDownload(id)) break;
        const SharedPtr<DownloadPackageWorkItem::CapsuleSource> source = item->GetCapsuleSource(id);
        (void)Settled(source, kGenerousUs);
        SafeObjectLock lock(*source);
        got.capsules[id] = Text(source->result.bytes);
    }
    // Final already when every capsule was downloaded or one failed.
    (void)item->Cancel();
    EXPECT_EQ(item->Wait(kGenerousUs), PromiseWaitResult::Resolved);
    SafeObjectLock lock(*item);
    item->GetState(got.state);
    return got;
}

// Uploads a package and commits it: the manifest's text and each capsule's
// bytes by identifier.
static UploadPackageState::scope UploadAndCommit(Supervisor& supervisor, const std::string& manifest,
                                          const std::map<std::string, std::string>& capsules) {
    SharedPtr<UploadPackageWorkItem> item = MakeShared<UploadPackageWorkItem>();
    EXPECT_TRUE(item->Register(supervisor, packagestest::OneWorkerPool(supervisor)));
    const SharedPtr<IDomDocument> document = DomDocument::CreateFromBuffer(storagetest::Bytes(manifest));
    EXPECT_TRUE(document && item->StartPrepare(document->GetRoot()));
    const SharedPtr<UploadPackageWorkItem::PrepareSource> prepared = item->GetPrepareSource();
    EXPECT_EQ(Settled(prepared, kGenerousUs), StageState::Succeeded);
    std::vector<std::string> ids;
    if (prepared) {
        SafeObjectLock lock(*prepared);
        ids = prepared->result.capsuleIds;
    }
    EXPECT_EQ(ids.size(), capsules.size());
    for (const std::string& id : ids) {
        const auto found = capsules.find(id);
        EXPECT_NE(found, capsules.end()) << id;
        if (found == capsules.end()) break;
        EXPECT_TRUE(item->StartCapsuleUpload(id, storagetest::Bytes(found->second)));
        EXPECT_EQ(Settled(item->GetCapsuleSource(id), kGenerousUs), StageState::Succeeded) << id;
    }
    EXPECT_TRUE(item->StartCommit());
    EXPECT_EQ(Settled(item->GetCommitSource(), kGenerousUs), StageState::Succeeded);
    EXPECT_EQ(item->Wait(kGenerousUs), PromiseWaitResult::Resolved);
    SafeObjectLock lock(*item);
    UploadPackageState::scope state;
    item->GetState(state);
    return state;
}

class DownloadEndToEnd : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(storagetest::EnsureRuntimeWithTimer());
        work = testing::TempDir() + "downloade2e_" + std::to_string(::getpid());
    }
    void TearDown() override {
        camera.Stop();
        fs::remove_all(work);
    }

    std::string Capsule(const std::string& name, const std::vector<std::pair<CapsuleItem, std::string>>& files) {
        return packagestest::PackCapsule(work / "capsules", name, files);
    }

    fs::path work;
    Camera camera;
};

TEST_F(DownloadEndToEnd, CommittedCapsulesDownloadedAndUploadedToASecondCameraGiveTheSameUpdateFolder) {
    using packagestest::Application;
    // The first camera: "Application" and "Tools" installed; a package
    // replaces "Application" and adds "Models"; "Tools" is kept.
    ASSERT_NO_FATAL_FAILURE(camera.Start((work / "first").string()));
    camera.Install("Application", "1.3.0", {{"bin/zulapp", "zulapp"}});
    camera.Install("Tools", "3.1.0", {{"AppFiles/Tools/calc", "calc"}, {"AppFiles/Tools/deep/er/table.csv", "t"}});
    const std::string application = Capsule("application", {{{"bin/zulapp", "zulapp"}, std::string(200000, 'z')},
                                                             {{"lib/libnew.so", "libnew.so"}, "new library"}});
    const std::string models = Capsule("models", {{{"AppFiles/Models/m1.bin", "m1.bin"}, std::string(70000, '\x01')},
                                                  {{"AppFiles/Models/empty", "empty"}, ""}});
    {
        const std::string manifest = "<m>" + Application("Application", "1.4.0") + Application("Models", "1.0.0") + "</m>";
        CapsuleDescription description;
        description.models = {"Other 1", "Zul Zul x28"};
        description.gels = {"GEL4710", "PCBA2716"};
        description.type = "Application";
        const std::string applicationId = Sha1HexDigest(description);
        description.type = "Models";
        const std::string modelsId = Sha1HexDigest(description);
        ASSERT_EQ(UploadAndCommit(*camera.supervisor, manifest, {{applicationId, application}, {modelsId, models}}),
                  UploadPackageState::Completed);
    }
    // The next start runs the update copy.
    const fs::path firstUpdate = fs::path(camera.zul) / ".update";
    ASSERT_TRUE(FilesPaths::SetApplicationPath(FilesPaths::CurrentFolder, (firstUpdate.string() + "/").c_str()));
    const std::string bootDevice = TestFiles::Read(fs::path(camera.tree) / "dev/mmcblk0");
    const Downloaded got = Download(*camera.supervisor);
    EXPECT_EQ(got.state, DownloadPackageState::Completed);
    ASSERT_EQ(got.ids.size(), 4u) << "the boot loader, then Application, Models and Tools";

    // The manifest: firmware first, then the application capsules by type.
    const fs::path checks = work / "checks";
    Write(checks / "manifest.xml", got.manifest);
    const std::string xpath = "xmllint --xpath 'concat(name(/manifest/*[1]), \" \", /manifest/*[1]/@type, \" \", "
                              "count(/manifest/ApplicationCapsule), \" \", /manifest/*[4]/@type, \" \", "
                              "/manifest/ApplicationCapsule[1]/version)' " + Quoted(checks / "manifest.xml") + " > " +
                              Quoted(checks / "xpath") + " 2>&1";
    EXPECT_EQ(Shell(xpath), 0);
    EXPECT_EQ(TestFiles::Read(checks / "xpath"), "FirmwareCapsule SYSTEM_BOOTLOADER 3 Tools 1.4.0\n");
    // The firmware capsule is the boot device's image, which ends the device.
    const std::string& image = got.capsules.at(got.ids[0]);
    const uint32_t offset = HalNs::IMX::BootLoader::HardwareInfo().ImageOffset;
    ASSERT_GT(bootDevice.size(), offset);
    Write(checks / "image.bin", image);
    EXPECT_EQ(image.size(), bootDevice.size() - offset);
    const fs::path device = fs::path(camera.tree) / "dev/mmcblk0";
    EXPECT_EQ(Shell("cmp " + Quoted(checks / "image.bin") + " " + Quoted(device) + " 0 " +
                    std::to_string(offset)), 0);
    // Every application capsule is a sound archive holding its manifest.
    for (size_t i = 1; i < got.ids.size(); ++i) {
        const fs::path zip = checks / ("capsule" + std::to_string(i) + ".zip");
        Write(zip, got.capsules.at(got.ids[i]));
        EXPECT_EQ(Shell("unzip -tq " + Quoted(zip) + " >/dev/null"), 0) << i;
        EXPECT_EQ(Shell("unzip -l " + Quoted(zip) + " " + CapsuleManifestEntry + " >/dev/null"), 0) << i;
    }
    EXPECT_EQ(TestFiles::Read(device), bootDevice) << "the download changes nothing";
    camera.Stop();

    // The second camera, of the same identity, with older capsules of the
    // same types installed, takes the downloaded package.
    Camera second;
    ASSERT_NO_FATAL_FAILURE(second.Start((work / "second").string()));
    second.Install("Application", "1.2.0", {{"bin/zulapp", "zulapp"}, {"lib/libold.so", "libold.so"}});
    second.Install("Tools", "3.0.0", {{"AppFiles/Tools/calc", "calc"}});
    EXPECT_EQ(UploadAndCommit(*second.supervisor, got.manifest, got.capsules), UploadPackageState::Completed);
    EXPECT_EQ(Shell("diff -r " + Quoted(firstUpdate) + " " + Quoted(fs::path(second.zul) / ".update")), 0);
    second.Stop();
}

TEST_F(DownloadEndToEnd, AnUnreadableFileOrBootDeviceFailsThatCapsuleAndThenThePackage) {
    ASSERT_NO_FATAL_FAILURE(camera.Start((work / "camera").string()));
    camera.Install("Application", "1.3.0", {{"bin/zulapp", "zulapp"}});
    camera.Install("Tools", "3.1.0", {{"AppFiles/Tools/calc", "calc"}});
    const fs::path zul = camera.zul;
    const fs::path device = fs::path(camera.tree) / "dev/mmcblk0";
    const fs::path away = fs::path(camera.tree) / "dev/mmcblk0.away";
    const std::string listing = "find " + Quoted(zul / ".current") + " " + Quoted(fs::path(camera.tree) / "dev") +
                                " -type f -printf '%p %s %T@\\n' | sort";
    const std::string before = storagetest::Shell(listing);

    // Application downloads, then a file of Tools is missing; nothing
    // starts once the package failed.
    fs::rename(zul / ".current/AppFiles/Tools/calc", zul / "calc.away");
    const Downloaded tools = Download(*camera.supervisor, {1, 2, 0});
    fs::rename(zul / "calc.away", zul / ".current/AppFiles/Tools/calc");
    ASSERT_EQ(tools.ids.size(), 3u);
    EXPECT_NE(tools.capsules.at(tools.ids[1]), "");
    EXPECT_EQ(tools.capsules.at(tools.ids[2]), "");
    EXPECT_EQ(tools.state, DownloadPackageState::Failed);
    EXPECT_EQ(tools.capsules.count(tools.ids[0]), 0u);

    // The boot image cannot be read once the capsules are listed.
    const Downloaded firmware = Download(*camera.supervisor, {0}, [&] { fs::rename(device, away); });
    fs::rename(away, device);
    ASSERT_EQ(firmware.ids, tools.ids);
    EXPECT_EQ(firmware.capsules.at(firmware.ids[0]), "");
    EXPECT_EQ(firmware.state, DownloadPackageState::Failed);

    // Nor can its version while the capsules are listed: the prepare fails.
    fs::rename(device, away);
    SharedPtr<DownloadPackageWorkItem> item = MakeShared<DownloadPackageWorkItem>();
    ASSERT_TRUE(item->Register(*camera.supervisor, packagestest::OneWorkerPool(*camera.supervisor)));
    ASSERT_TRUE(item->StartPrepare());
    EXPECT_EQ(Settled(item->GetPrepareSource(), kGenerousUs), StageState::Failed);
    EXPECT_EQ(item->Wait(kGenerousUs), PromiseWaitResult::Resolved);
    fs::rename(away, device);

    EXPECT_EQ(storagetest::Shell(listing), before) << "nothing on the device changes";
}

}  // namespace download_end_to_end_test
