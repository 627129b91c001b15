// The factory upgrade on a recovery partition: a read-only tmpfs under the
// simulation root, mounted in a private mount namespace of a child run of
// this test binary (unshare -m), so that the machine's mounts stay as they are.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "HalDeviceAccess.hpp"
#include "HalIMXContext.hpp"
#include "HalTestTree.hpp"
#include "SimDrivers.hpp"

namespace factory_upgrade_test {

using namespace HalNs;

namespace {

constexpr const char* InnerVariable = "ZUL_FACTORY_NAMESPACE_ROOT";

bool ReadOnly(const std::string& path) {
    struct statvfs info {};
    return ::statvfs(path.c_str(), &info) == 0 && (info.f_flag & ST_RDONLY) != 0;
}

bool IsFolder(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Runs in the private namespace only.
TEST(FactoryUpgradeInNamespace, BeginCommitAbortAndTheMountState) {
    const char* rootText = std::getenv(InnerVariable);
    if (rootText == nullptr) {
        GTEST_SKIP() << "runs inside the namespace of FactoryUpgrade.InPrivateMountNamespace only";
    }
    const std::string root = rootText;
    const std::string recovery = root + "/media/recovery";
    ASSERT_EQ(::mount("zultest", recovery.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=4m"), 0);
    ASSERT_TRUE(HalTest::Run("mkdir -p '" + recovery + "/Factory' && echo old > '" + recovery + "/Factory/app'"));
    ASSERT_EQ(::mount("", recovery.c_str(), "", MS_REMOUNT | MS_RDONLY, ""), 0);
    ASSERT_TRUE(ReadOnly(recovery));
    ASSERT_TRUE(DeviceAccess::SetSimulationRoot(root));

    PlatformData_IMX data;
    data.NoCrashHandler = true;
    IMX::R510QContext context({17, 3}, data);

    // Begin, twice: the second is refused and the first stays open.
    std::string staging;
    ASSERT_TRUE(context.BeginFactoryUpgrade(staging));
    EXPECT_EQ(staging, recovery + "/Staging");
    EXPECT_FALSE(ReadOnly(recovery));
    std::string second;
    EXPECT_FALSE(context.BeginFactoryUpgrade(second));
    EXPECT_TRUE(IsFolder(staging));

    // A filled staging folder cannot be aborted until it is emptied.
    ASSERT_TRUE(HalTest::WriteText(staging + "/app", "new"));
    EXPECT_FALSE(context.AbortFactoryUpgrade());
    EXPECT_FALSE(ReadOnly(recovery));
    ASSERT_EQ(::unlink((staging + "/app").c_str()), 0);
    EXPECT_TRUE(context.AbortFactoryUpgrade());
    EXPECT_TRUE(ReadOnly(recovery));
    EXPECT_FALSE(IsFolder(staging));
    EXPECT_EQ(HalTest::ReadText(recovery + "/Factory/app"), "old\n");

    // Commit replaces the previous factory copy and leaves the partition read-only.
    ASSERT_TRUE(context.BeginFactoryUpgrade(staging));
    ASSERT_TRUE(HalTest::WriteText(staging + "/app", "new"));
    EXPECT_TRUE(context.CommitFactoryUpgrade());
    EXPECT_TRUE(ReadOnly(recovery));
    EXPECT_EQ(HalTest::ReadText(recovery + "/Factory/app"), "new");
    EXPECT_FALSE(IsFolder(staging));
    EXPECT_FALSE(context.CommitFactoryUpgrade());

    // An old non-empty staging folder makes Begin fail, read-only again.
    ASSERT_EQ(::mount("", recovery.c_str(), "", MS_REMOUNT, ""), 0);
    ASSERT_TRUE(HalTest::Run("mkdir -p '" + staging + "' && echo x > '" + staging + "/left'"));
    ASSERT_EQ(::mount("", recovery.c_str(), "", MS_REMOUNT | MS_RDONLY, ""), 0);
    EXPECT_FALSE(context.BeginFactoryUpgrade(second));
    EXPECT_TRUE(ReadOnly(recovery));
    DeviceAccess::SetSimulationRoot("");
}

TEST(FactoryUpgrade, InPrivateMountNamespace) {
    if (std::getenv(InnerVariable) != nullptr) {
        GTEST_SKIP() << "the outer run only";
    }
    if (!HalTest::Run("unshare -m --propagation private mount -t tmpfs zultest /mnt >/dev/null 2>&1")) {
        GTEST_SKIP() << "no private mount namespace with a tmpfs here (needs CAP_SYS_ADMIN)";
    }
    const std::string root = ::testing::TempDir() + "factoryns_" + std::to_string(::getpid());
    ASSERT_TRUE(HalTest::Run("rm -rf '" + root + "' && mkdir -p '" + root + "/media/recovery'"));
    char self[4096];
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(length, 0);
    self[length] = '\0';
    const std::string command = std::string(InnerVariable) + "='" + root + "' unshare -m --propagation private '" +
                                self + "' --gtest_filter=FactoryUpgradeInNamespace.* >'" + root + "/log' 2>&1";
    const bool passed = HalTest::Run(command);
    const std::string log = HalTest::ReadText(root + "/log");
    EXPECT_TRUE(passed) << log;
    // The inner run must have run its test, not skipped it.
    EXPECT_NE(log.find("[  PASSED  ] 1 test."), std::string::npos) << log;
    EXPECT_EQ(log.find("SKIPPED"), std::string::npos) << log;
    HalTest::Run("rm -rf '" + root + "'");
}

// The reboot request through the init system's control FIFO: one request
// of 384 bytes, read by a reader on the other end.
TEST(PlatformReset, RebootWritesOneInitRequestIntoTheFifo) {
    const std::string root = ::testing::TempDir() + "initfifo_" + std::to_string(::getpid());
    ASSERT_TRUE(HalTest::Run("rm -rf '" + root + "' && mkdir -p '" + root + "/run'"));
    ASSERT_TRUE(DeviceAccess::SetSimulationRoot(root));
    // The FIFO itself answers, not the simulated init.
    ZulSim::UnregisterDriver("/run/initctl");
    const std::string fifo = root + "/run/initctl";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    std::string received;
    std::thread reader([&] {
        const int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            return;
        }
        char buffer[512];
        ssize_t got;
        while ((got = ::read(fd, buffer, sizeof buffer)) > 0) {
            received.append(buffer, static_cast<size_t>(got));
        }
        ::close(fd);
    });
    PlatformData_IMX data;
    data.NoCrashHandler = true;
    {
        IMX::R510QContext context({17, 3}, data);
        EXPECT_TRUE(context.Reboot());
    }
    reader.join();
    ASSERT_EQ(received.size(), 384u);
    uint32_t words[3] = {};
    std::memcpy(words, received.data(), sizeof words);
    EXPECT_EQ(words[0], 0x03091969u);
    EXPECT_EQ(words[1], 1u);
    EXPECT_EQ(words[2], static_cast<uint32_t>('6'));
    EXPECT_EQ(received.substr(12), std::string(372, '\0'));

    // Without the FIFO the open fails and so does the reboot.
    ASSERT_EQ(::unlink(fifo.c_str()), 0);
    IMX::R510QContext context({17, 3}, data);
    EXPECT_FALSE(context.Reboot());
    DeviceAccess::SetSimulationRoot("");
    HalTest::Run("rm -rf '" + root + "'");
}

}  // namespace

}  // namespace factory_upgrade_test
