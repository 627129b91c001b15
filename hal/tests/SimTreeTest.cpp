// The committed simulated trees are what their generator makes.
#include <gtest/gtest.h>

#include <string>

#include "HalTestTree.hpp"
#include "TestPaths.hpp"

namespace sim_tree_test {

namespace {

// The differences between two trees, one line each: content ("Files ...
// differ", "Only in ..."), then the files executable in one tree only (the
// network command stand-ins must stay executable).
std::string TreeDifferences(const std::string& fresh, const std::string& committed) {
    const std::string report = fresh + ".differences";
    const auto executables = [](const std::string& tree, const std::string& list) {
        return "(cd '" + tree + "' && find . -type f -perm -u+x | sort) > '" + list + "'";
    };
    HalTest::Run("{ diff -rq '" + fresh + "' '" + committed + "'; " + executables(fresh, report + ".fresh") + " && " +
                 executables(committed, report + ".committed") + " && diff '" + report + ".fresh' '" + report +
                 ".committed'; } > '" + report + "' 2>&1");
    return HalTest::ReadText(report);
}

}  // namespace

TEST(SimTrees, CommittedTreesMatchTheGenerator) {
    for (const char* board : {"r510q", "r610q", "accessories"}) {
        const std::string fresh = HalTest::GenerateTree(board, std::string("compare_") + board);
        ASSERT_FALSE(fresh.empty()) << board;
        EXPECT_EQ(TreeDifferences(fresh, testpaths::SourcePath("sim") + "/" + std::string(board)), "")
            << board << ": run sim/generate after changing it";
        HalTest::RemoveTree(fresh);
    }
}

}  // namespace sim_tree_test
