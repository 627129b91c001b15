// The Supervisor's capsule copier that the program installs: the factory
// copy takes exactly the installed application capsules of the current
// folder (checked with diff -r), and a capsule that cannot be copied fails
// the copy, which the Supervisor then aborts with its staging folder emptied.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "CapsuleDocuments.hpp"
#include "FilesPaths.hpp"
#include "HalContext.hpp"
#include "OwnerToken.hpp"
#include "PackageWorkItems.hpp"
#include "PackagesInstall.hpp"
#include "Supervisor.hpp"
#include "ThreadPoolTestSupport.h"

namespace capsule_copier_test {

using namespace ORK710_NS;
using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::SharedPtr;
namespace fs = std::filesystem;

// A context whose factory copy goes to a staging folder of the test.
class FactoryContext final : public HalNs::BaseContext, public HalNs::IFactoryUpgrade {
public:
    FactoryContext() : HalNs::BaseContext(HalNs::DeviceGel{}) {}
    // Hands the staging path back through the parameter. create_directories returns false when the
    // folder already exists, so a copy begins only after an earlier staging folder is gone.
    bool BeginFactoryUpgrade(std::string& path) override {
        path = staging;
        return fs::create_directories(staging);
    }
    bool CommitFactoryUpgrade() override {
        ++commits;
        return true;
    }
    bool AbortFactoryUpgrade() override {
        ++aborts;
        // rmdir removes nothing but an empty folder, so the abort succeeds only if the files
        // staged so far were deleted first. One leftover file keeps the folder in place, which the
        // failure test then notices.
        return ::rmdir(staging.c_str()) == 0;
    }

    std::string staging;
    int commits = 0;
    int aborts = 0;
};

static void Write(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    // The temporary stream closes at the end of the statement, so the content is on disk before
    // the next call reads or copies the file.
    std::ofstream(path, std::ios::binary) << content;
}

// SetUp builds a current folder with two capsules and a supervisor whose context stages inside the
// test's own folder. Copy runs the factory copy, and the context's counters tell whether it ended
// in a commit or an abort.
class CapsuleCopier : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(runtimetest::EnsureRuntime());
        folder = testing::TempDir() + "capsulecopier_" + std::to_string(::getpid());
        fs::remove_all(folder);
        current = folder + "/current";
        context.staging = folder + "/staging";
        // A test may call SetUp again on the same fixture object, so the counts have to start over
        // here.
        context.commits = 0;
        context.aborts = 0;
        FilesPaths::Reset();
        ASSERT_TRUE(FilesPaths::SetApplicationPath(FilesPaths::CurrentFolder, (current + "/").c_str()));
        supervisor = MakeShared<Supervisor>(context, CommandLineSettings{});
        ASSERT_TRUE(supervisor);
        InstallPackages(*supervisor);
        Install("Application", {{"bin/zulapp", "zulapp"}, {"lib/libzul.so", "libzul.so"}});
        Install("WebPage", {{"AppFiles/WebPage/index.html", "index.html"}});
        // Not part of any capsule: left behind.
        Write(current + "/AppData/stray.txt", "not installed");
        // A newly written file has no execute bits, so 0750 on the copy can only come from
        // carrying the mode over.
        ASSERT_EQ(::chmod((current + "/bin/zulapp").c_str(), 0750), 0);
    }
    void TearDown() override {
        UploadPackageWorkItem::SetFirmwareHelperFactory(nullptr);
        supervisor.Reset();
        FilesPaths::Reset();
        fs::remove_all(folder);
    }

    void Install(const std::string& type, const std::vector<CapsuleItem>& items) {
        CapsuleDescription description;
        description.type = type;
        ASSERT_TRUE(description.version.FromString("1.5.0"));
        description.models = {"Zul 628"};
        description.items = items;
        Write(current + "/Info/" + type + ".manifest", DescriptionFileText(description));
        // The content names type and item, such as Application:zulapp, so files swapped between
        // destinations show up in the diff.
        for (const CapsuleItem& item : items) Write(current + "/" + item.destination, type + ":" + item.name);
    }

    bool Copy() { return supervisor->CopyCurrentToFactory(MakeShared<OwnerToken>()); }

    // Declared before the supervisor that is built on it: members are destroyed in reverse order,
    // so the context goes last.
    FactoryContext context;
    SharedPtr<Supervisor> supervisor;
    std::string folder;
    std::string current;
};

TEST_F(CapsuleCopier, TheFactoryCopyHoldsTheInstalledCapsulesOnly) {
    ASSERT_TRUE(Copy());
    EXPECT_EQ(context.commits, 1);
    // The stray file leaves the source before the comparison. Had the copy taken it, diff would
    // now report AppData as present in the staging folder alone.
    fs::remove_all(current + "/AppData");
    EXPECT_EQ(std::system(("diff -r '" + current + "' '" + context.staging + "' >/dev/null").c_str()), 0);
    struct stat copied{};
    ASSERT_EQ(::stat((context.staging + "/bin/zulapp").c_str(), &copied), 0);
    EXPECT_EQ(copied.st_mode & 07777, 0750u);
}

TEST_F(CapsuleCopier, ACapsuleThatCannotBeCopiedAbortsTheFactoryCopy) {
    struct Case {
        const char* what;
        void (*damage)(const std::string& current);
    };
    // The unreadable description is added beside two intact capsules, so one bad file in Info is
    // enough to fail the whole copy.
    const Case cases[] = {
        {"a missing item", [](const std::string& c) { fs::remove(c + "/lib/libzul.so"); }},
        {"an item that is a folder", [](const std::string& c) {
             fs::remove(c + "/lib/libzul.so");
             fs::create_directories(c + "/lib/libzul.so");
         }},
        {"a description that does not parse", [](const std::string& c) { Write(c + "/Info/Bad.manifest", "<x"); }},
        {"an item reached through a link", [](const std::string& c) {
             // The item still opens through the link with its old content, so the failure must
             // come from the link itself and not from a missing file.
             fs::rename(c + "/lib", c + "/elsewhere");
             fs::create_directory_symlink(c + "/elsewhere", c + "/lib");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The framework has already run SetUp once, so each case first takes that state down; the
        // last SetUp is undone by the framework.
        TearDown();
        SetUp();
        c.damage(current);
        EXPECT_FALSE(Copy());
        EXPECT_EQ(context.commits, 0);
        EXPECT_EQ(context.aborts, 1);
        EXPECT_FALSE(fs::exists(context.staging)) << "emptied and removed by the abort";
    }
}

}  // namespace capsule_copier_test
