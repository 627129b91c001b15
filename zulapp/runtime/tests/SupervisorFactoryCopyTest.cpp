// The Supervisor's factory copy on the board context, with the recovery
// partition a read-only tmpfs under the simulation root, in a private mount
// namespace of a child run of this test binary (unshare -m).
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "FilesPaths.hpp"
#include "HalDeviceAccess.hpp"
#include "HalIMXContext.hpp"
#include "Supervisor.hpp"
#include "TestFiles.hpp"
#include "OwnerToken.hpp"
#include "ThreadPoolTestSupport.h"

namespace supervisor_factory_copy_test {

using namespace ORK710_NS;
using runtimetest::EnsureRuntime;
using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::SharedPtr;

namespace {

// The outer test sets it on the child's command line: its value is the simulation root, and its
// mere presence tells the child run from the outer one.
constexpr const char* InnerVariable = "ZUL_SUPERVISOR_FACTORY_ROOT";

// A failing statvfs also gives false, so true proves both that the path could be examined and that
// its mount is read-only.
bool ReadOnly(const std::string& path) {
    struct statvfs info {};
    return ::statvfs(path.c_str(), &info) == 0 && (info.f_flag & ST_RDONLY) != 0;
}

bool CopyFile(const std::string& from, const std::string& to) {
    return TestFiles::Write(to, TestFiles::Read(from));
}

// The packages layer's part, as far as these tests need it: one capsule
// with its manifest and one content file.
bool CopyOneCapsule(Supervisor&, const char* source, const char* destination) {
    // The source is joined without a slash and so has to end in one; the destination gets its own.
    const std::string from(source);
    const std::string to = std::string(destination) + "/";
    return CopyFile(from + "Info/app.manifest", to + "Info/app.manifest") && CopyFile(from + "app.bin", to + "app.bin");
}

// Copies the manifest, then fails on the content.
bool FailAfterManifest(Supervisor&, const char* source, const char* destination) {
    const std::string from(source);
    (void)CopyFile(from + "Info/app.manifest", std::string(destination) + "/Info/app.manifest");
    // By now the destination holds a manifest, so the failure leaves something behind that the
    // Supervisor has to clear.
    return false;
}

TEST(SupervisorFactoryCopyInNamespace, CopiesCommitsAndLeavesThePartitionReadOnly) {
    const char* rootText = std::getenv(InnerVariable);
    if (rootText == nullptr) {
        GTEST_SKIP() << "runs inside the namespace of SupervisorFactoryCopy.InPrivateMountNamespace only";
    }
    ASSERT_TRUE(EnsureRuntime());
    const std::string root = rootText;
    const std::string recovery = root + "/media/recovery";
    // The tmpfs is mounted writable so that old.bin can be put on it, and only then remounted
    // read-only, the state the copy has to start from and return to.
    ASSERT_EQ(::mount("zultest", recovery.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=4m"), 0);
    ASSERT_TRUE(TestFiles::Write(recovery + "/Factory/old.bin", "old"));
    ASSERT_EQ(::mount("", recovery.c_str(), "", MS_REMOUNT | MS_RDONLY, ""), 0);
    const std::string current = root + "/current/";
    ASSERT_TRUE(TestFiles::Write(current + "Info/app.manifest", "manifest"));
    ASSERT_TRUE(TestFiles::Write(current + "app.bin", "application"));
    FilesPaths::Reset();
    ASSERT_TRUE(FilesPaths::SetApplicationPath(FilesPaths::CurrentFolder, current.c_str()));
    ASSERT_TRUE(HalNs::DeviceAccess::SetSimulationRoot(root));

    HalNs::PlatformData_IMX data;
    data.NoCrashHandler = true;
    HalNs::IMX::R510QContext context({17, 3}, data);
    SharedPtr<Supervisor> supervisor = MakeShared<Supervisor>(context, CommandLineSettings{});
    ASSERT_TRUE(supervisor);
    // This token asks for each copy but never becomes the owner, so the first and the last copy
    // run with no owner at all and the second meets a different one.
    const SharedPtr<OwnerToken> token = MakeShared<OwnerToken>();

    // A copy failing part-way: false, the old factory copy untouched, the
    // partition read-only again and the next copy free to begin.
    // Each refusal logs its reason.
    supervisor->SetCapsuleCopier(FailAfterManifest);
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(supervisor->CopyCurrentToFactory(token));
    std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("Supervisor: the copy to the factory slot failed: the current software could not be copied"),
              std::string::npos)
        << log;
    EXPECT_TRUE(ReadOnly(recovery));
    EXPECT_EQ(TestFiles::Read(recovery + "/Factory/old.bin"), "old");
    // F_OK asks only whether the path exists, so a non-zero answer means that no Staging folder is
    // left after the failed copy.
    EXPECT_NE(::access((recovery + "/Staging").c_str(), F_OK), 0);

    // Another owner: refused, the partition not touched.
    const SharedPtr<OwnerToken> other = MakeShared<OwnerToken>();
    OwnableCollector collected;
    // Ownership is taken in two steps, PrepareOwn and then SetOwner, and given back in the same
    // way with PrepareRelease and ResetOwner.
    ASSERT_TRUE(supervisor->PrepareOwn(other, collected));
    supervisor->SetOwner(other);
    // With a copier that would succeed, the refusal below can only come from the ownership.
    supervisor->SetCapsuleCopier(CopyOneCapsule);
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(supervisor->CopyCurrentToFactory(token));
    log = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("Supervisor: the copy to the factory slot is refused: another client owns the device"),
              std::string::npos)
        << log;
    EXPECT_EQ(TestFiles::Read(recovery + "/Factory/old.bin"), "old");
    ASSERT_TRUE(supervisor->PrepareRelease(other, collected));
    supervisor->ResetOwner();

    // The same token now succeeds, which also shows that neither the failed nor the refused
    // attempt blocks a later one.
    EXPECT_TRUE(supervisor->CopyCurrentToFactory(token));
    EXPECT_TRUE(ReadOnly(recovery));
    EXPECT_EQ(TestFiles::Read(recovery + "/Factory/app.bin"), "application");
    EXPECT_EQ(TestFiles::Read(recovery + "/Factory/Info/app.manifest"), "manifest");
    // The new copy replaces the slot's whole content; a merge would have kept old.bin.
    EXPECT_NE(::access((recovery + "/Factory/old.bin").c_str(), F_OK), 0);

    // The Supervisor goes first, while the root and the paths it ran with still stand. Both are
    // static settings, so they are put back afterwards.
    supervisor.Reset();
    HalNs::DeviceAccess::SetSimulationRoot("");
    FilesPaths::Reset();
}

TEST(SupervisorFactoryCopy, InPrivateMountNamespace) {
    // Keeps a run that already has the variable set from starting a child of its own.
    if (std::getenv(InnerVariable) != nullptr) {
        GTEST_SKIP() << "the outer run only";
    }
    // A trial run: the mount over /mnt happens in a namespace that ends with the command, so the
    // system's own /mnt is untouched, and a machine without the privilege skips the test instead
    // of failing it.
    if (std::system("unshare -m --propagation private mount -t tmpfs zultest /mnt >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "no private mount namespace with a tmpfs here (needs CAP_SYS_ADMIN)";
    }
    const std::string root = TestFiles::MakeFolder("factorycopy");
    ASSERT_TRUE(VivedOzuzoveDezezazudNs::FileUtilities::CreateDirectory((root + "media/recovery").c_str(), true));
    char self[4096];
    // readlink adds no terminator, so one byte of the buffer is kept free for the one set below.
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(length, 0);
    self[length] = '\0';
    const std::string command = std::string(InnerVariable) + "='" + root + "' unshare -m --propagation private '" +
                                self + "' --gtest_filter=SupervisorFactoryCopyInNamespace.* >'" + root + "log' 2>&1";
    const int status = std::system(command.c_str());
    const std::string log = TestFiles::Read(root + "log");
    EXPECT_EQ(status, 0) << log;
    // The exit status alone is not enough: a skipped test, or a filter that matches nothing, also
    // ends with 0. The log therefore has to show one passed test and no skip.
    EXPECT_NE(log.find("[  PASSED  ] 1 test."), std::string::npos) << log;
    EXPECT_EQ(log.find("SKIPPED"), std::string::npos) << log;
    TestFiles::Remove(root);
}

}  // namespace

}  // namespace supervisor_factory_copy_test
