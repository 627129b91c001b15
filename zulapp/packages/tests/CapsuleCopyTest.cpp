// Copying installed capsules between application folders: what is copied
// (checked with diff -r), and every refusal with what stays behind.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "CapsuleCopy.hpp"
#include "CapsuleDocuments.hpp"
#include "StorageTestSupport.h"
#include "TestFiles.hpp"

namespace capsule_copy_test {

using namespace ORK710_NS;

// The members are public because the spoil functions reach them through a CapsuleCopy reference,
// which protected access from the derived test class would not allow.
class CapsuleCopy : public ::testing::Test {
public:
    void SetUp() override {
        root = storagetest::NewRoot() + "/";
        // An empty name from NewRoot would put source and target directly under the file system's
        // root; the assertion ends SetUp before anything is installed there.
        ASSERT_NE(root, "/");
        source = root + "current";
        target = root + "factory";
        Install("Application", {{"bin/app", "app"}, {"AppFiles/Web/index.html", "index"}});
        Install("Tools", {{"bin/tool", "tool"}});
    }
    void TearDown() override { TestFiles::Remove(root); }

    // Records the capsule twice: in the map, which is what the copy is given, and as files under
    // source. A case can therefore spoil either side and leave the other intact.
    void Install(const std::string& type, const std::vector<CapsuleItem>& files) {
        CapsuleDescription description;
        description.type = type;
        ASSERT_TRUE(description.version.FromString("1.0.0"));
        description.items = files;
        capsules[type] = description;
        ASSERT_TRUE(TestFiles::Write(source + "/Info/" + type + ".manifest", DescriptionFileText(description)));
        for (const CapsuleItem& item : files) {
            ASSERT_TRUE(TestFiles::Write(source + "/" + item.destination, "content of " + item.destination));
        }
    }
    int CopyAll() { return CopyInstalledCapsules(capsules.begin(), capsules.end(), source, target); }
    std::string Listing(const std::string& folder) {
        // A missing folder gives an empty string, because the failed cd skips the rest. Only
        // regular files are listed, not folders or links, and tr turns each newline into a space,
        // which is why a list ends with one.
        return storagetest::Shell("cd '" + folder + "' 2>/dev/null && find . -type f | sort | tr '\\n' ' '");
    }

    std::string root;
    std::string source;
    std::string target;
    CapsuleMap capsules;
};

TEST_F(CapsuleCopy, CopiesEveryDescriptionAndItemWithItsMode) {
    ASSERT_EQ(::chmod((source + "/bin/app").c_str(), 0750), 0);
    // A file of the folder that belongs to no capsule is not copied.
    ASSERT_TRUE(TestFiles::Write(source + "/stray", "x"));
    // Trailing "/" on the folders as the folder registry gives them.
    EXPECT_EQ(CopyInstalledCapsules(capsules.begin(), capsules.end(), source + "/", target + "/"), 0);
    // With the stray file gone from the source, diff finds the folders equal only if the copy did
    // not take it.
    ASSERT_EQ(::unlink((source + "/stray").c_str()), 0);
    // diff prints nothing for equal folders, so the echo gives a positive answer that a command
    // failing silently could not.
    EXPECT_EQ(storagetest::Shell("diff -r '" + source + "' '" + target + "' && echo same"), "same\n");
    struct stat status{};
    ASSERT_EQ(::stat((target + "/bin/app").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0750u);

    // A range copies only its own capsules.
    TestFiles::Remove(target);
    // Application sorts before Tools in the map, so a range starting at Tools leaves it out.
    EXPECT_EQ(CopyInstalledCapsules(capsules.find("Tools"), capsules.end(), source, target), 0);
    EXPECT_EQ(Listing(target), "./Info/Tools.manifest ./bin/tool ");
}

TEST_F(CapsuleCopy, RefusalsStopAtTheFirstFailureAndKeepWhatWasCopied) {
    // The lists follow from the order of copying: a capsule's description first, then its items in
    // their order. Without index.html, Application.manifest and bin/app are already copied when
    // the failure comes, and Tools is never started.
    struct Case {
        const char* name;
        void (*spoil)(CapsuleCopy& test);
        // What the target holds afterwards (find's sorted list).
        const char* left;
    } cases[] = {
        {"missing item file", [](CapsuleCopy& t) { ASSERT_EQ(::unlink((t.source + "/AppFiles/Web/index.html").c_str()), 0); },
         "./Info/Application.manifest ./bin/app "},
        {"missing description file",
         [](CapsuleCopy& t) { ASSERT_EQ(::unlink((t.source + "/Info/Tools.manifest").c_str()), 0); },
         "./AppFiles/Web/index.html ./Info/Application.manifest ./bin/app "},
        {"item is a folder",
         [](CapsuleCopy& t) {
             ASSERT_EQ(::unlink((t.source + "/bin/tool").c_str()), 0);
             ASSERT_EQ(::mkdir((t.source + "/bin/tool").c_str(), 0755), 0);
         },
         "./AppFiles/Web/index.html ./Info/Application.manifest ./Info/Tools.manifest ./bin/app "},
        {"target file exists", [](CapsuleCopy& t) { ASSERT_TRUE(TestFiles::Write(t.target + "/bin/tool", "mine")); },
         "./AppFiles/Web/index.html ./Info/Application.manifest ./Info/Tools.manifest ./bin/app ./bin/tool "},
        // Every destination of a capsule is checked before any of its files is copied.
        {"destination leaves the folder", [](CapsuleCopy& t) { t.capsules["Tools"].items[0].destination = "../escape"; },
         "./AppFiles/Web/index.html ./Info/Application.manifest ./bin/app "},
        {"absolute destination", [](CapsuleCopy& t) { t.capsules["Tools"].items[0].destination = "/tmp/escape"; },
         "./AppFiles/Web/index.html ./Info/Application.manifest ./bin/app "},
        {"type not a plain name", [](CapsuleCopy& t) { t.capsules["Application"].type = "../Application"; }, ""},
        {"link in the source",
         [](CapsuleCopy& t) {
             ASSERT_EQ(::unlink((t.source + "/bin/tool").c_str()), 0);
             // The link leads to a readable regular file, so a copy that followed it would
             // succeed; the refusal has to come from noticing the link.
             ASSERT_EQ(::symlink("/etc/passwd", (t.source + "/bin/tool").c_str()), 0);
         },
         "./AppFiles/Web/index.html ./Info/Application.manifest ./Info/Tools.manifest ./bin/app "},
        {"link on the target's way",
         [](CapsuleCopy& t) {
             // The target's AppFiles leads to a folder outside it. bin/app is copied first, then
             // index.html would have to pass through the link; the check on "elsewhere" below
             // shows that nothing was written there.
             ASSERT_EQ(::mkdir((t.root + "elsewhere").c_str(), 0755), 0);
             ASSERT_EQ(::mkdir(t.target.c_str(), 0755), 0);
             ASSERT_EQ(::symlink((t.root + "elsewhere").c_str(), (t.target + "/AppFiles").c_str()), 0);
         },
         "./Info/Application.manifest ./bin/app "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        // TearDown clears the disk only. The map lives in memory and is emptied separately, so a
        // case starts with just the capsules that SetUp installs.
        capsules.clear();
        SetUp();
        c.spoil(*this);
        EXPECT_EQ(CopyAll(), 1);
        EXPECT_EQ(Listing(target), c.left);
        // Nothing appeared beside the folders.
        EXPECT_EQ(Listing(root + "elsewhere"), "");
        // This is where the destination "../escape" would end up: one step up from root's
        // "factory" folder.
        EXPECT_NE(::access((root + "escape").c_str(), F_OK), 0);
    }
}

}  // namespace capsule_copy_test
