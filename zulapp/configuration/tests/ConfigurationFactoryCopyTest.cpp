// The factory copy through a client's session on the board's factory
// upgrade, with the recovery partition a read-only tmpfs under the
// simulation root, in a private mount namespace of a child run of this test
// binary (unshare -m): the copy equals the installed capsules (diff -r), and
// a crafted description answers 2 with nothing left outside the partition's
// old content and the partition read-only again.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "CapsuleDocuments.hpp"
#include "ConfigurationTestSupport.hpp"
#include "FilesPaths.hpp"
#include "HalDeviceAccess.hpp"
#include "PackagesInstall.hpp"
#include "TestFiles.hpp"

namespace configuration_factory_copy_test {

using namespace configtest;

constexpr const char* InnerVariable = "ZUL_CONFIGURATION_FACTORY_ROOT";

static bool ReadOnly(const std::string& path) {
    struct statvfs info {};
    return ::statvfs(path.c_str(), &info) == 0 && (info.f_flag & ST_RDONLY) != 0;
}

class ConfigurationFactoryCopyInNamespace : public ::testing::Test {
protected:
    void SetUp() override {
        const char* rootText = std::getenv(InnerVariable);
        if (rootText == nullptr) {
            GTEST_SKIP() << "runs inside the namespace of ConfigurationFactoryCopy.InPrivateMountNamespace only";
        }
        root = rootText;
        recovery = root + "media/recovery";
        ASSERT_EQ(::mount("zultest", recovery.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=8m"), 0);
        ASSERT_TRUE(TestFiles::Write(recovery + "/Factory/old.bin", "old"));
        ASSERT_EQ(::mount("", recovery.c_str(), "", MS_REMOUNT | MS_RDONLY, ""), 0);
        ASSERT_TRUE(HalNs::DeviceAccess::SetSimulationRoot(root));
        rig.job.factoryUpgrade = true;
        ASSERT_TRUE(rig.SetUp());
        InstallPackages(*rig.job.supervisor);
        current = FilesPaths::Path(FilesPaths::CurrentFolder);
        if (current.empty() || current.back() != '/') {
            current += '/';
        }
        Install("Application", {{"bin/app", "app"}, {"AppFiles/Web/index.html", "index"}});
        Install("Tools", {{"bin/tool", "tool"}});
        client = rig.Client();
        ASSERT_TRUE(client);
        ASSERT_EQ(StartSession(*client), Code::Done);
    }
    void TearDown() override {
        if (client) {
            (void)EndSession(*client);
            client.Reset();
        }
        rig.TearDown();
        HalNs::DeviceAccess::SetSimulationRoot("");
        if (!recovery.empty()) {
            (void)::umount(recovery.c_str());
        }
    }

    // An installed capsule in the current folder, and the same files in the
    // tree the factory copy must equal.
    void Install(const std::string& type, const std::vector<CapsuleItem>& files) {
        CapsuleDescription description;
        description.type = type;
        ASSERT_TRUE(description.version.FromString("1.0.0"));
        description.items = files;
        const std::string text = DescriptionFileText(description);
        for (const std::string& folder : {current, root + "expected/"}) {
            ASSERT_TRUE(TestFiles::Write(folder + "Info/" + type + ".manifest", text));
            for (const CapsuleItem& item : files) {
                ASSERT_TRUE(TestFiles::Write(folder + item.destination, "content of " + item.destination));
            }
        }
    }

    SessionRig rig;
    SharedPtr<ConfigurationInterface> client;
    std::string root;
    std::string recovery;
    std::string current;
};

TEST_F(ConfigurationFactoryCopyInNamespace, CopyEqualsTheInstalledCapsules) {
    // A file of the current folder that belongs to no capsule stays behind.
    ASSERT_TRUE(TestFiles::Write(current + "stray", "x"));
    EXPECT_EQ(client->copyCurrentToFactory(), Code::Done);
    EXPECT_EQ(storagetest::Shell("diff -r '" + root + "expected' '" + recovery + "/Factory' 2>&1 && echo same"),
              "same\n");
    EXPECT_TRUE(ReadOnly(recovery));
    EXPECT_NE(::access((recovery + "/Staging").c_str(), F_OK), 0);
    EXPECT_TRUE(rig.IsCurrent(*client)) << "the session is kept";
}

TEST_F(ConfigurationFactoryCopyInNamespace, CraftedDescriptionAnswers2AndLeavesNothing) {
    // Sorted after the two good capsules, so that the copy has begun when
    // the crafted destination is met; its source file exists.
    ASSERT_TRUE(TestFiles::Write(current + "../escape", "outside"));
    CapsuleDescription crafted;
    crafted.type = "Xcrafted";
    ASSERT_TRUE(crafted.version.FromString("1.0.0"));
    crafted.items = {{"../escape", "escape"}};
    ASSERT_TRUE(TestFiles::Write(current + "Info/Xcrafted.manifest", DescriptionFileText(crafted)));

    EXPECT_EQ(client->copyCurrentToFactory(), Code::Refused);
    EXPECT_TRUE(ReadOnly(recovery)) << "the partition is read-only again";
    EXPECT_NE(::access((recovery + "/Staging").c_str(), F_OK), 0);
    EXPECT_EQ(storagetest::Shell("cd '" + recovery + "' && find . | sort | tr '\\n' ' '"),
              ". ./Factory ./Factory/old.bin ");
    EXPECT_EQ(TestFiles::Read(recovery + "/Factory/old.bin"), "old");
    EXPECT_TRUE(rig.IsCurrent(*client));

    // The crafted capsule gone, the next copy succeeds.
    ASSERT_EQ(::unlink((current + "Info/Xcrafted.manifest").c_str()), 0);
    EXPECT_EQ(client->copyCurrentToFactory(), Code::Done);
    EXPECT_EQ(storagetest::Shell("diff -r '" + root + "expected' '" + recovery + "/Factory' 2>&1 && echo same"),
              "same\n");
}

TEST(ConfigurationFactoryCopy, InPrivateMountNamespace) {
    if (std::getenv(InnerVariable) != nullptr) {
        GTEST_SKIP() << "the outer run only";
    }
    if (std::system("unshare -m --propagation private mount -t tmpfs zultest /mnt >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "no private mount namespace with a tmpfs here (needs CAP_SYS_ADMIN)";
    }
    const std::string root = TestFiles::MakeFolder("configfactory");
    ASSERT_TRUE(VivedOzuzoveDezezazudNs::FileUtilities::CreateDirectory((root + "media/recovery").c_str(), true));
    char self[4096];
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(length, 0);
    self[length] = '\0';
    const std::string command = std::string(InnerVariable) + "='" + root + "' unshare -m --propagation private '" +
                                self + "' --gtest_filter=ConfigurationFactoryCopyInNamespace.* >'" + root +
                                "log' 2>&1";
    const int status = std::system(command.c_str());
    const std::string log = TestFiles::Read(root + "log");
    EXPECT_EQ(status, 0) << log;
    EXPECT_NE(log.find("[  PASSED  ] 2 tests."), std::string::npos) << log;
    EXPECT_EQ(log.find("SKIPPED"), std::string::npos) << log;
    TestFiles::Remove(root);
}

}  // namespace configuration_factory_copy_test
