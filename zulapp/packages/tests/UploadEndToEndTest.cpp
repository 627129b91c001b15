// A whole package upload on a generated simulated camera with the packages
// library installed as the program installs it: two application capsules
// made by Info-ZIP and a newer boot image made by mkimage are uploaded and
// committed; the update folder is compared with diff -r, the boot image with
// cmp, "BootInfo.txt" with Python's zlib.crc32, and the new copy is then
// copied to the factory partition through the installed copier in a private
// mount namespace.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "BootInfo.hpp"
#include "CapsuleDocuments.hpp"
#include "CapsuleManifest.hpp"
#include "CapsuleTestRig.hpp"
#include "DigitalIo.hpp"
#include "DomDocument.hpp"
#include "FilesPaths.hpp"
#include "HalBootloader.hpp"
#include "HalDeviceAccess.hpp"
#include "HalIMXContext.hpp"
#include "OwnerToken.hpp"
#include "PackageWorkItems.hpp"
#include "PackagesInstall.hpp"
#include "PackagesTestSupport.h"
#include "ReservedArea.hpp"
#include "StorageTestSupport.h"
#include "TestFiles.hpp"
#include "ThreadPoolTestSupport.h"
#include "TransferTestSupport.hpp"

namespace upload_end_to_end_test {

using namespace ORK710_NS;
using StageState = PackageWorkItemStageState;
using packagestest::Settled;
using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::PromiseWaitResult;
using VivedOzuzoveDezezazudNs::SafeObjectLock;
using VivedOzuzoveDezezazudNs::SharedPtr;
namespace fs = std::filesystem;

constexpr long kGenerousUs = 120L * 1000 * 1000;
constexpr const char* InnerVariable = "ZUL_UPLOAD_FACTORY_ROOT";
constexpr const char* TracedVariable = "ZUL_UPLOAD_TRACED";

static int Shell(const std::string& command) { return std::system(command.c_str()); }

static std::string Read(const fs::path& path) { return TestFiles::Read(path); }

// Writes the file, making its folders.
static void Write(const fs::path& path, const std::string& content) { EXPECT_TRUE(TestFiles::Write(path, content)) << path; }

class UploadEndToEnd : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(storagetest::EnsureRuntimeWithTimer());
        work = testing::TempDir() + "uploade2e_" + std::to_string(::getpid());
        tree = work + "/r510q";
        zul = tree + "/home/root/zul/";
        // The folders, the defaults and "BootInfo.txt" of the generated tree;
        // the Supervisor reads its start-up boot entries there.
        ASSERT_NO_FATAL_FAILURE(camera.Start(work));
        // Installed: "Application" 1.3.0 (replaced by 1.4.0, an upgrade within
        // its major), "Tools" and "WebPage" (kept), with files in nested folders.
        Install("Application", "1.3.0", {{"bin/zulapp", "zulapp"}, {"lib/libold.so", "libold.so"}});
        Install("Tools", "3.1.0", {{"AppFiles/Tools/calc", "calc"}, {"AppFiles/Tools/deep/er/table.csv", "t"}});
        Install("WebPage", "1.2.0", {{"AppFiles/WebPage/index.html", "index.html"}});
        supervisor = camera.supervisor;
    }

    void TearDown() override {
        supervisor.Reset();
        camera.Stop();
        fs::remove_all(work);
    }

    void Install(const std::string& type, const std::string& version, const std::vector<CapsuleItem>& items) {
        camera.Install(type, version, items, {"Zul 628"});
        kept[type] = items;
    }

    std::string Capsule(const std::string& name, const std::vector<std::pair<CapsuleItem, std::string>>& files) {
        return packagestest::PackCapsule(work + "/capsules", name, files);
    }

    // A boot image in the boot loader's layout: the vector table's header,
    // zeros up to the FIT, and a FIT with external data made by mkimage.
    std::string BootImage(const std::string& version) {
        const fs::path fit = work + "/fit";
        Write(fit / "a.bin", std::string(3000, 'N'));
        Write(fit / "boot.its",
              "/dts-v1/;\n/ {\n description = \"IMX-Boot " + version +
                  "\";\n #address-cells = <1>;\n images { kernel { data = /incbin/(\"a.bin\"); type = \"standalone\";"
                  " arch = \"arm64\"; compression = \"none\"; load = <0x40200000>; }; };\n"
                  " configurations { default = \"conf\"; conf { firmware = \"kernel\"; }; };\n};\n");
        EXPECT_EQ(Shell("cd '" + fit.string() + "' && mkimage -f boot.its -E boot.itb >/dev/null"), 0);
        std::string image(HalNs::IMX::BootLoader::HardwareInfo().FitOffset, '\0');
        image.replace(0, 4, "\xD1\x00\x20\x41", 4);
        return image + Read(fit / "boot.itb");
    }

    packagestest::GeneratedCamera camera;
    SharedPtr<Supervisor> supervisor;
    std::string work;
    std::string tree;
    std::string zul;  // ends with "/"
    std::map<std::string, std::vector<CapsuleItem>> kept;
};

static std::string Self() {
    char self[4096];
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) return std::string();
    self[length] = '\0';
    return self;
}

TEST_F(UploadEndToEnd, TwoApplicationCapsulesAndABootImageCommitAndCopyToTheFactory) {
    using packagestest::Application;
    using packagestest::Firmware;
    const std::vector<std::pair<CapsuleItem, std::string>> application = {
        {{"bin/zulapp", "zulapp"}, std::string(200000, 'z') + "new"},
        {{"lib/libnew.so", "libnew.so"}, "new library"},
        {{"AppFiles/Templates/a/b/job.xml", "job.xml"}, "<job/>"},
    };
    const std::vector<std::pair<CapsuleItem, std::string>> models = {
        {{"AppFiles/Models/m1.bin", "m1.bin"}, std::string(70000, '\x01')},
        {{"AppFiles/Models/empty", "empty"}, ""},
    };
    const std::string capsules[] = {Capsule("application", application), Capsule("models", models)};
    const std::string image = BootImage("1.4.3");  // the generated device holds 1.4.2
    const std::string manifest = "<m>" + Application("Application", "1.4.0") + Application("Models", "1.0.0") +
                                 Firmware("SYSTEM_BOOTLOADER") + "</m>";

    SharedPtr<UploadPackageWorkItem> item = MakeShared<UploadPackageWorkItem>();
    ASSERT_TRUE(item->Register(*supervisor, packagestest::OneWorkerPool(*supervisor)));
    const SharedPtr<IDomDocument> document = DomDocument::CreateFromBuffer(storagetest::Bytes(manifest));
    ASSERT_TRUE(document && item->StartPrepare(document->GetRoot()));
    const SharedPtr<UploadPackageWorkItem::PrepareSource> prepared = item->GetPrepareSource();
    ASSERT_EQ(Settled(prepared, kGenerousUs), StageState::Succeeded);
    std::vector<std::string> ids;
    {
        SafeObjectLock lock(*prepared);
        ids = prepared->result.capsuleIds;
    }
    ASSERT_EQ(ids.size(), 3u) << "in manifest order: the two application capsules and the boot image";
    const std::string bytes[] = {capsules[0], capsules[1], image};
    for (size_t i = 0; i < ids.size(); ++i) {
        ASSERT_TRUE(item->StartCapsuleUpload(ids[i], storagetest::Bytes(bytes[i]))) << i;
        EXPECT_EQ(Settled(item->GetCapsuleSource(ids[i]), kGenerousUs), StageState::Succeeded) << i;
    }
    const std::string diskBefore = Read(tree + "/dev/mmcblk0");
    ASSERT_TRUE(item->StartCommit());
    EXPECT_EQ(Settled(item->GetCommitSource(), kGenerousUs), StageState::Succeeded);
    ASSERT_EQ(item->Wait(kGenerousUs), PromiseWaitResult::Resolved);
    {
        SafeObjectLock lock(*item);
        UploadPackageState::scope state;
        item->GetState(state);
        EXPECT_EQ(state, UploadPackageState::Completed);
    }

    // The expected update folder: the new capsules' files, their description
    // files as written (checked to name the type, version and items), and
    // the kept capsules with their description files.
    const fs::path expected = work + "/expected";
    const fs::path update = zul + ".update";
    const fs::path current = zul + ".current";
    const struct {
        const char* type;
        const char* version;
        const std::vector<std::pair<CapsuleItem, std::string>>& files;
    } uploaded[] = {{"Application", "1.4.0", application}, {"Models", "1.0.0", models}};
    for (const auto& capsule : uploaded) {
        SCOPED_TRACE(capsule.type);
        const std::string info = "Info/" + std::string(capsule.type) + ".manifest";
        CapsuleDescription written;
        ASSERT_TRUE(ParseDescriptionFile(Read(update / info), written));
        EXPECT_EQ(written.type, capsule.type);
        EXPECT_EQ(written.version.ToString(), capsule.version);
        std::vector<CapsuleItem> items;
        for (const auto& [entry, content] : capsule.files) {
            items.push_back(entry);
            Write(expected / entry.destination, content);
        }
        EXPECT_EQ(written.items, items);
        Write(expected / info, Read(update / info));
    }
    for (const char* type : {"Tools", "WebPage"}) {
        const std::string info = "Info/" + std::string(type) + ".manifest";
        Write(expected / info, Read(current / info));
        for (const CapsuleItem& entry : kept[type]) Write(expected / entry.destination, Read(current / entry.destination));
    }
    EXPECT_EQ(Shell("diff -r '" + expected.string() + "' '" + update.string() + "'"), 0);

    // The boot device holds the new image at the boot loader's offset, and
    // what lies before it as it was.
    const std::string disk = Read(tree + "/dev/mmcblk0");
    const uint32_t offset = HalNs::IMX::BootLoader::HardwareInfo().ImageOffset;
    ASSERT_NE(disk, diskBefore);
    Write(work + "/image.bin", image);
    Write(work + "/before.bin", diskBefore);
    EXPECT_EQ(Shell("cmp -n " + std::to_string(image.size()) + " '" + work + "/image.bin' '" + tree +
                    "/dev/mmcblk0' 0 " + std::to_string(offset)), 0);
    EXPECT_EQ(Shell("cmp -n " + std::to_string(offset) + " '" + work + "/before.bin' '" + tree + "/dev/mmcblk0'"), 0);

    // The boot entries rotated, with the stored CRC-32 of the rest.
    const std::string bootInfo = FilesPaths::BootInfoFilePath();
    BootInfoMap entries;
    ASSERT_TRUE(ReadBootInfo(bootInfo.c_str(), entries));
    EXPECT_EQ(entries, (BootInfoMap{{"current", "slotB"}, {"rollback", "slotA"}, {"update", "slotC"}}));
    EXPECT_EQ(Shell("/usr/bin/python3 -c 'import sys, zlib; b = open(sys.argv[1], \"rb\").read(); "
                    "sys.exit(b[:4] != zlib.crc32(b[4:]).to_bytes(4, \"little\"))' '" + bootInfo + "'"), 0);

    // The next start runs the update copy; its factory copy through the
    // installed copier is made in a private mount namespace.
    if (std::getenv(TracedVariable) != nullptr) return;  // the traced run checks the syncs only
    if (Shell("unshare -m --propagation private mount -t tmpfs zultest /mnt >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "no private mount namespace with a tmpfs here (needs CAP_SYS_ADMIN): factory copy not made";
    }
    const std::string self = Self();
    ASSERT_FALSE(self.empty());
    const std::string log = work + "/factory.log";
    const int status = Shell(std::string(InnerVariable) + "='" + work + "' unshare -m --propagation private '" + self +
                             "' --gtest_filter=UploadEndToEndFactoryCopy.* >'" + log + "' 2>&1");
    EXPECT_EQ(status, 0) << Read(log);
    EXPECT_NE(Read(log).find("[  PASSED  ] 1 test."), std::string::npos) << Read(log);
    EXPECT_EQ(Read(log).find("SKIPPED"), std::string::npos) << Read(log);
}

// Run by the test above in its own mount namespace: the recovery partition
// is a tmpfs, the current folder the committed update folder, and the
// factory copy must equal the expected tree.
TEST(UploadEndToEndFactoryCopy, InstalledCopierCopiesTheNewCopy) {
    const char* workText = std::getenv(InnerVariable);
    if (workText == nullptr) GTEST_SKIP() << "runs inside the namespace of the end-to-end upload only";
    ASSERT_TRUE(runtimetest::EnsureRuntime());
    const std::string work = workText;
    const std::string tree = work + "/r510q";
    const std::string recovery = tree + "/media/recovery";
    ASSERT_EQ(::mount("zultest", recovery.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=8m"), 0);
    ASSERT_EQ(::mount("", recovery.c_str(), "", MS_REMOUNT | MS_RDONLY, ""), 0);
    FilesPaths::Reset();
    ASSERT_TRUE(FilesPaths::SetApplicationPath(FilesPaths::CurrentFolder, (tree + "/home/root/zul/.update/").c_str()));
    ASSERT_TRUE(HalNs::DeviceAccess::SetSimulationRoot(tree));
    HalNs::PlatformData_IMX data;
    data.NoCrashHandler = true;
    HalNs::IMX::R510QContext context({17, 3}, data);
    SharedPtr<Supervisor> supervisor = MakeShared<Supervisor>(context, CommandLineSettings{});
    ASSERT_TRUE(supervisor);
    InstallPackages(*supervisor);
    EXPECT_TRUE(supervisor->CopyCurrentToFactory(MakeShared<OwnerToken>()));
    EXPECT_EQ(Shell("diff -r '" + work + "/expected' '" + recovery + "/Factory'"), 0);
    UploadPackageWorkItem::SetFirmwareHelperFactory(nullptr);
    supervisor.Reset();
    HalNs::DeviceAccess::SetSimulationRoot("");
    FilesPaths::Reset();
}

// The upload above again under strace: the commit leaves the kept capsules'
// copies to one syncfs, and that syncfs comes before "BootInfo.txt" is
// replaced; the extracted capsules' files are still synced one by one.
TEST(UploadEndToEndSyncs, KeptCopiesAreSyncedOnceBeforeTheBootEntriesChange) {
    if (std::getenv(TracedVariable) != nullptr || std::getenv(InnerVariable) != nullptr) {
        GTEST_SKIP() << "the outer run only";
    }
    if (Shell("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
    const std::string self = Self();
    ASSERT_FALSE(self.empty());
    const std::string folder = testing::TempDir() + "uploadsyncs_" + std::to_string(::getpid());
    fs::create_directories(folder);
    const std::string trace = folder + "/trace";
    const std::string log = folder + "/log";
    const int status = Shell(std::string(TracedVariable) + "=1 strace -f -y -qq -o '" + trace +
                             "' -e trace=fsync,fdatasync,syncfs,rename,renameat,renameat2 '" + self +
                             "' --gtest_filter=UploadEndToEnd.TwoApplicationCapsulesAndABootImageCommitAndCopyToTheFactory"
                             " >'" + log + "' 2>&1");
    ASSERT_EQ(status, 0) << Read(log);
    ASSERT_NE(Read(log).find("[  PASSED  ] 1 test."), std::string::npos) << Read(log);

    std::ifstream lines(trace);
    std::vector<std::string> calls;
    for (std::string line; std::getline(lines, line);) calls.push_back(line);
    std::vector<size_t> syncfs;
    size_t bootEntries = calls.size();
    int extractedSyncs = 0;
    for (size_t i = 0; i < calls.size(); ++i) {
        const std::string& call = calls[i];
        if (call.find("syncfs(") != std::string::npos && call.find("/.update>") != std::string::npos) {
            syncfs.push_back(i);
        }
        if (call.find("rename") != std::string::npos && call.find("/AppData/BootInfo.txt\")") != std::string::npos &&
            bootEntries == calls.size()) {
            bootEntries = i;
        }
        if (call.find("fsync(") != std::string::npos || call.find("fdatasync(") != std::string::npos) {
            for (const char* kept : {"/.update/AppFiles/Tools", "/.update/AppFiles/WebPage", "/.update/Info/Tools",
                                     "/.update/Info/WebPage"}) {
                EXPECT_EQ(call.find(kept), std::string::npos) << "a kept copy synced on its own: " << call;
            }
            // Extracted under a temporary name beside the item, then renamed.
            if (call.find("/.update/bin/.zulapp.") != std::string::npos) ++extractedSyncs;
        }
    }
    EXPECT_GE(extractedSyncs, 1) << "the extracted files are synced as they are written";
    ASSERT_EQ(syncfs.size(), 1u) << "one syncfs of the update folder's file system";
    ASSERT_LT(bootEntries, calls.size()) << "no rename of BootInfo.txt traced";
    EXPECT_LT(syncfs[0], bootEntries) << calls[syncfs[0]] << " / " << calls[bootEntries];
    fs::remove_all(folder);
}

}  // namespace upload_end_to_end_test
