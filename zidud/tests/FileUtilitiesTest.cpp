// Paths, whole-file reading and writing, folder creation and listings on a scratch folder.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>
#include <atomic>

#include "ZIDUD.FileUtilities.hpp"

namespace file_utilities_test {

namespace {

using namespace VivedOzuzoveDezezazudNs;

// Runs f with files limited to 4096 bytes (a write beyond fails instead of
// raising SIGXFSZ), as on a full medium; false when the limit could not be set.
template <class F>
bool UnderFileSizeLimit(F f) {
    struct rlimit saved{};
    if (::getrlimit(RLIMIT_FSIZE, &saved) != 0) return false;
    struct rlimit limited = saved;
    limited.rlim_cur = 4096;
    void (*previous)(int) = ::signal(SIGXFSZ, SIG_IGN);
    if (::setrlimit(RLIMIT_FSIZE, &limited) != 0) return false;
    f();
    const bool restored = ::setrlimit(RLIMIT_FSIZE, &saved) == 0;
    ::signal(SIGXFSZ, previous);
    return restored;
}

class FileUtilitiesTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/fileutilsXXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
    }
    void TearDown() override { std::system(("rm -rf '" + root_ + "'").c_str()); }
    std::string Path(const std::string& relative) const { return root_ + "/" + relative; }
    void Touch(const std::string& relative, const std::string& content = "x") const {
        std::ofstream(Path(relative)) << content;
    }
    static std::set<std::string> ToSet(const SharedPtr<FileUtilities::NameList>& list) {
        std::set<std::string> out;
        for (int i = 0; list && i < list->Count(); ++i) {
            out.insert(list->Get(i));
        }
        return out;
    }
    std::string root_;
};

TEST(FileUtilitiesSplitPath, Cases) {
    struct Case {
        const char* path;
        const char* folder;
        const char* name;
    } cases[] = {{"name", "", "name"}, {"dir/", "dir", ""}, {"/", "", ""},
                 {"a/b/c", "a/b/", "c"}, {"/c", "/", "c"},  {"", "", ""}};
    for (const Case& c : cases) {
        std::string folder = "junk";
        std::string name = "junk";
        FileUtilities::SplitPath(c.path, folder, name);
        EXPECT_EQ(folder, c.folder) << c.path;
        EXPECT_EQ(name, c.name) << c.path;
    }
}

TEST_F(FileUtilitiesTest, ExistsClassifiesPaths) {
    Touch("f");
    EXPECT_EQ(FileUtilities::Exists(Path("missing").c_str()), FileUtilities::NotFound);
    EXPECT_EQ(FileUtilities::Exists(root_.c_str()), FileUtilities::Directory);
    EXPECT_EQ(FileUtilities::Exists(Path("f").c_str()), FileUtilities::File);
    EXPECT_EQ(FileUtilities::Exists("/dev/null"), FileUtilities::File);
    EXPECT_EQ(FileUtilities::Exists(nullptr), FileUtilities::NotFound);
}

TEST_F(FileUtilitiesTest, WriteThenReadRoundTrip) {
    const std::string text("binary\0data\n", 12);
    auto buffer = MakeShared<BytesBuffer>(text.data(), static_cast<int32_t>(text.size()));
    ASSERT_TRUE(FileUtilities::WriteFile(Path("deep/er/file.bin").c_str(), buffer));
    auto back = FileUtilities::ReadFile(Path("deep/er/file.bin").c_str());
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->Equals(buffer.Get()));

    // Overwriting truncates; an empty buffer gives an empty file.
    ASSERT_TRUE(FileUtilities::WriteFile(Path("deep/er/file.bin").c_str(), MakeShared<BytesBuffer>()));
    back = FileUtilities::ReadFile(Path("deep/er/file.bin").c_str());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->GetLength(), 0);
}

TEST_F(FileUtilitiesTest, ReadAndWriteFailures) {
    EXPECT_FALSE(FileUtilities::ReadFile(nullptr));
    EXPECT_FALSE(FileUtilities::ReadFile(root_.c_str()));
    EXPECT_FALSE(FileUtilities::ReadFile(Path("missing").c_str()));
    EXPECT_FALSE(FileUtilities::WriteFile(nullptr, MakeShared<BytesBuffer>()));
    EXPECT_FALSE(FileUtilities::WriteFile(Path("x").c_str(), SharedPtr<BytesBuffer>()));
    // A folder in the way, and a file where a folder must be.
    EXPECT_FALSE(FileUtilities::WriteFile(root_.c_str(), MakeShared<BytesBuffer>(3)));
    Touch("plain");
    EXPECT_FALSE(FileUtilities::WriteFile(Path("plain/child").c_str(), MakeShared<BytesBuffer>(3)));
    // A full device: the flush fails and that is reported.
    if (::access("/dev/full", W_OK) == 0) {
        EXPECT_FALSE(FileUtilities::WriteFile("/dev/full", MakeShared<BytesBuffer>(70000)));
    }
}

// A write that fails half way (here: the file-size limit is reached, as on a
// full medium) reports the failure, keeps the old content and leaves no
// temporary file; a good write replaces the file in one step, keeping its
// mode and a link that leads to it.
TEST_F(FileUtilitiesTest, AFailedWriteKeepsTheOldFileAndAGoodOneLeavesNoTemporaryFile) {
    const std::string old = "old content";
    Touch("config.ini", old);
    ASSERT_EQ(::chmod(Path("config.ini").c_str(), 0640), 0);
    const std::string fresh(70000, 'n');
    const auto newContent = MakeShared<BytesBuffer>(fresh.data(), static_cast<int32_t>(fresh.size()));

    bool written = true;
    ASSERT_TRUE(UnderFileSizeLimit([&] { written = FileUtilities::WriteFile(Path("config.ini").c_str(), newContent); }));

    EXPECT_FALSE(written);
    auto back = FileUtilities::ReadFile(Path("config.ini").c_str());
    ASSERT_TRUE(back);
    const std::string kept(reinterpret_cast<const char*>(back->UnderlyingBuffer()),
                           static_cast<std::size_t>(back->GetLength()));
    EXPECT_TRUE(kept == old) << kept.size() << " bytes: " << kept.substr(0, 16);
    EXPECT_EQ(ToSet(FileUtilities::ReadDirectory(root_.c_str())), std::set<std::string>{"config.ini"});

    ASSERT_EQ(::symlink("config.ini", Path("link.ini").c_str()), 0);
    ASSERT_TRUE(FileUtilities::WriteFile(Path("link.ini").c_str(), newContent));
    back = FileUtilities::ReadFile(Path("config.ini").c_str());
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->Equals(newContent.Get()));
    EXPECT_EQ(ToSet(FileUtilities::ReadDirectory(root_.c_str())),
              (std::set<std::string>{"config.ini", "link.ini"}));
    struct stat st{};
    ASSERT_EQ(::lstat(Path("link.ini").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(::stat(Path("config.ini").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// Copies of several sizes and modes, made in missing folders, over a longer
// file and through the kernel's transfer, equal byte for byte by cmp and
// carry the mode that stat reports for the source.
TEST_F(FileUtilitiesTest, CopyFileCopiesEveryByteWithTheSourceMode) {
    struct Case {
        const char* name;
        std::size_t size;
        mode_t mode;
        const char* target;
    } cases[] = {
        {"empty", 0, 0600, "copies/empty"},
        {"small", 1000, 0640, "copies/a/b/small"},
        // Larger than the page cache's read-ahead and not a multiple of a page.
        {"large", 48u * 1024 * 1024 + 12345, 0755, "copies/large"},
        {"odd", 3, 04711, "copies/odd"},
    };
    Touch("copies-over", std::string(5000, 'L'));
    for (const Case& c : cases) {
        std::string bytes(c.size, '\0');
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
        Touch(c.name, bytes);
        ASSERT_EQ(::chmod(Path(c.name).c_str(), c.mode), 0);
        ASSERT_TRUE(FileUtilities::CopyFile(Path(c.name).c_str(), Path(c.target).c_str())) << c.name;
        EXPECT_EQ(std::system(("cmp -s '" + Path(c.name) + "' '" + Path(c.target) + "'").c_str()), 0) << c.name;
        const std::string stat = "test \"$(stat -c %a '" + Path(c.name) + "')\" = \"$(stat -c %a '" +
                                 Path(c.target) + "')\"";
        EXPECT_EQ(std::system(stat.c_str()), 0) << c.name;
    }
    // An existing longer target is replaced by the shorter source.
    ASSERT_TRUE(FileUtilities::CopyFile(Path("small").c_str(), Path("copies-over").c_str()));
    EXPECT_EQ(std::system(("cmp -s '" + Path("small") + "' '" + Path("copies-over") + "'").c_str()), 0);
}

TEST_F(FileUtilitiesTest, CopyFileRefusals) {
    Touch("source", std::string(70000, 's'));
    ASSERT_EQ(::mkdir(Path("folder").c_str(), 0755), 0);
    ASSERT_EQ(::symlink("source", Path("alias").c_str()), 0);
    struct Case {
        const char* source;
        const char* target;
    } cases[] = {
        {"missing", "t1"},   // no source
        {"folder", "t2"},    // not a regular file
        {"source", "alias"}, // the target is the source under another name
        {"source", "source"},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(FileUtilities::CopyFile(Path(c.source).c_str(), Path(c.target).c_str())) << c.source;
    }
    EXPECT_EQ(ToSet(FileUtilities::ReadDirectory(root_.c_str())),
              (std::set<std::string>{"source", "folder", "alias"}));
    EXPECT_EQ(std::system(("test \"$(stat -c %s '" + Path("source") + "')\" = 70000").c_str()), 0);

    // A copy cut short by the file-size limit fails and leaves no partial file.
    bool copied = true;
    ASSERT_TRUE(UnderFileSizeLimit([&] { copied = FileUtilities::CopyFile(Path("source").c_str(), Path("cut").c_str()); }));
    EXPECT_FALSE(copied);
    EXPECT_EQ(FileUtilities::Exists(Path("cut").c_str()), FileUtilities::NotFound);
}

TEST_F(FileUtilitiesTest, CreateFileRespectsOverwrite) {
    Touch("exists");
    EXPECT_EQ(FileUtilities::CreateFile(Path("exists").c_str(), false), nullptr);
    EXPECT_EQ(FileUtilities::CreateFile(root_.c_str(), true), nullptr);
    FILE* f = FileUtilities::CreateFile(Path("exists").c_str(), true);
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    struct stat st{};
    ASSERT_EQ(::stat(Path("exists").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
}

TEST_F(FileUtilitiesTest, CreateDirectoryRecursive) {
    EXPECT_TRUE(FileUtilities::CreateDirectory(Path("a/b/c").c_str(), true));
    EXPECT_EQ(FileUtilities::Exists(Path("a/b/c").c_str()), FileUtilities::Directory);
    EXPECT_TRUE(FileUtilities::CreateDirectory(Path("a/b/c/").c_str(), true));

    // A file in the way: false, nothing below it made.
    Touch("f");
    EXPECT_FALSE(FileUtilities::CreateDirectory(Path("f/b/c").c_str(), true));
    EXPECT_EQ(FileUtilities::Exists(Path("f/b").c_str()), FileUtilities::NotFound);

    // Relative paths with leading dots, from inside the scratch folder.
    char old[4096];
    ASSERT_NE(::getcwd(old, sizeof old), nullptr);
    ASSERT_EQ(::chdir(Path("a/b").c_str()), 0);
    EXPECT_TRUE(FileUtilities::CreateDirectory("../../x/y", true));
    EXPECT_TRUE(FileUtilities::CreateDirectory("z", false));
    EXPECT_TRUE(FileUtilities::CreateDirectory("", true));
    EXPECT_TRUE(FileUtilities::CreateDirectory("./..", true));
    ASSERT_EQ(::chdir(old), 0);
    EXPECT_EQ(FileUtilities::Exists(Path("x/y").c_str()), FileUtilities::Directory);
    EXPECT_EQ(FileUtilities::Exists(Path("a/b/z").c_str()), FileUtilities::Directory);

    // Single level: missing parent fails, an existing file counts as done.
    EXPECT_FALSE(FileUtilities::CreateDirectory(Path("m/n").c_str(), false));
    EXPECT_TRUE(FileUtilities::CreateDirectory(Path("f").c_str(), false));
}

TEST_F(FileUtilitiesTest, CreateDirectoryRacedByOtherThreadsSucceedsForEach) {
    // Writers that fill one folder side by side make its parents at the same
    // time: each of them must see success.
    for (int round = 0; round < 20; ++round) {
        const std::string target = Path("race" + std::to_string(round) + "/p/q/r");
        std::atomic<int> failures{0};
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i) {
            threads.emplace_back([&] {
                while (!go.load()) {
                }
                if (!FileUtilities::CreateDirectory(target.c_str(), true)) failures.fetch_add(1);
            });
        }
        go = true;
        for (std::thread& thread : threads) thread.join();
        EXPECT_EQ(failures.load(), 0) << target;
        EXPECT_EQ(FileUtilities::Exists(target.c_str()), FileUtilities::Directory);
    }
}

TEST_F(FileUtilitiesTest, ListingsFlatRecursiveAndLinkLoops) {
    ASSERT_TRUE(FileUtilities::CreateDirectory(Path("t/sub/deeper").c_str(), true));
    Touch("t/x");
    Touch("t/sub/y");
    Touch("t/sub/deeper/z");
    ASSERT_EQ(::symlink("..", Path("t/sub/up").c_str()), 0);  // a loop back to t

    EXPECT_EQ(ToSet(FileUtilities::ReadDirectory(Path("t").c_str())), (std::set<std::string>{"x", "sub"}));
    EXPECT_EQ(ToSet(FileUtilities::ListDirectory(Path("t").c_str(), false)), (std::set<std::string>{"x", "sub"}));
    EXPECT_EQ(ToSet(FileUtilities::ListDirectory(Path("t").c_str(), true)),
              (std::set<std::string>{"x", "sub/y", "sub/deeper/z", "sub/up"}));
    EXPECT_EQ(FileUtilities::ReadDirectory(Path("t/x").c_str())->Count(), 0);
    EXPECT_EQ(FileUtilities::ListDirectory(Path("none").c_str(), true)->Count(), 0);
}

}  // namespace

namespace {

constexpr const char* TracedCopyVariable = "ZIDUD_TRACED_COPY_ROOT";

// Run under strace by the test below: one copy synced by default and one
// left to the caller, each into folders it makes.
TEST(FileUtilitiesTracedCopy, CopiesIntoNewFolders) {
    const char* root = std::getenv(TracedCopyVariable);
    if (root == nullptr) GTEST_SKIP() << "runs under strace for the test below only";
    const std::string source = std::string(root) + "/source";
    std::ofstream(source) << std::string(10000, 'c');
    ASSERT_TRUE(FileUtilities::CopyFile(source.c_str(), (std::string(root) + "/synced/a/file").c_str()));
    ASSERT_TRUE(FileUtilities::CopyFile(source.c_str(), (std::string(root) + "/left/a/file").c_str(),
                                        FileUtilities::Durability::LeftToCaller));
    ASSERT_TRUE(FileUtilities::CreateDirectory((std::string(root) + "/leftfolder/b").c_str(), true,
                                               FileUtilities::Durability::LeftToCaller));
}

// strace shows which descriptors are synced: by default the copy and each
// new folder's parent; left to the caller, none of them.
TEST(FileUtilitiesSyncs, CopiesAndNewFoldersAreSyncedUnlessLeftToTheCaller) {
    if (std::getenv(TracedCopyVariable) != nullptr) GTEST_SKIP() << "the outer run only";
    if (std::system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
    char pattern[] = "/tmp/fileutilssyncXXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string root = pattern;
    char self[4096];
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(length, 0);
    self[length] = '\0';
    const std::string command = std::string(TracedCopyVariable) + "='" + root + "' strace -f -y -qq -e trace=fsync,fdatasync -o '" +
                                root + "/trace' '" + self + "' --gtest_filter=FileUtilitiesTracedCopy.* >'" + root +
                                "/log' 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::ifstream in(root + "/trace");
    std::set<std::string> synced;
    for (std::string line; std::getline(in, line);) {
        const std::size_t open = line.find('<');
        const std::size_t close = line.find(">)", open);
        if (open != std::string::npos && close != std::string::npos) {
            synced.insert(line.substr(open + 1, close - open - 1));
        }
    }
    struct Case {
        const char* path;
        bool synced;
    } cases[] = {
        // The copy, and "synced" as the parent of the new "synced/a".
        {"/synced/a/file", true}, {"/synced", true},
        {"/left/a/file", false}, {"/left", false}, {"/leftfolder", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(synced.count(root + c.path), c.synced ? 1u : 0u) << c.path;
    }
    std::system(("rm -rf '" + root + "'").c_str());
}

}  // namespace

}  // namespace file_utilities_test
