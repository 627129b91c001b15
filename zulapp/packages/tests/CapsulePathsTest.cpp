/*
 * Checks the capsule path rules at two levels: the first test passes in bare strings with no files
 * set up, the second builds a real folder tree holding a symbolic link and asks about destinations
 * below it.
 */
#include "CapsulePaths.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace capsule_paths_test {

using namespace ORK710_NS;

TEST(CapsulePaths, DestinationsStayBelowTheirFolder) {
    struct Case {
        std::string destination;
        bool safe;
    };
    // The last case gives its length, 3, so the zero byte stays inside the string; without it the
    // string would end as a harmless "a".
    const Case cases[] = {
        {"file.bin", true},       {"sub/dir/file.bin", true}, {"..hidden", true},
        {"", false},              {"/etc/passwd", false},     {"../up", false},
        {"a/../../up", false},    {"a//b", false},            {"a/./b", false},
        {".", false},             {"a/", false},              {"a\\..\\b", false},
        {std::string("a\0b", 3), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.safe, IsSafeDestination(c.destination)) << c.destination;
    }
    EXPECT_TRUE(IsPlainFileName("Application"));
    for (const char* bad : {"", ".", "..", "a/b", "a\\b"}) EXPECT_FALSE(IsPlainFileName(bad)) << bad;
}

TEST(CapsulePaths, ALinkOnTheWayIsRefused) {
    namespace fs = std::filesystem;
    // The process id keeps test processes running at the same time out of each other's tree.
    fs::path root = fs::temp_directory_path() / ("capsule-paths-" + std::to_string(getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "update/real");
    fs::create_directories(root / "outside");
    fs::create_directory_symlink(root / "outside", root / "update/link");
    std::ofstream(root / "update/real/file") << "x";
    const std::string folder = (root / "update").string();
    EXPECT_TRUE(NoLinkBelow(folder, "real/file"));
    // Neither "new" nor "deeper" exists: missing folders do not count as links.
    EXPECT_TRUE(NoLinkBelow(folder, "new/deeper/file"));
    EXPECT_FALSE(NoLinkBelow(folder, "link/file"));
    // The last component is checked too, not just the folders leading to it.
    EXPECT_FALSE(NoLinkBelow(folder, "link"));
    fs::remove_all(root);
}

}  // namespace capsule_paths_test
