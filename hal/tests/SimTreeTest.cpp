// The committed simulated trees are what their generator makes.
#include <gtest/gtest.h>

#include <string>

#include "HalTestTree.hpp"

TEST(SimTrees, CommittedTreesMatchTheGenerator) {
    for (const char* board : {"r510q", "r610q", "accessories"}) {
        const std::string fresh = HalTest::GenerateTree(board, std::string("compare_") + board);
        ASSERT_FALSE(fresh.empty()) << board;
        EXPECT_TRUE(HalTest::Run("diff -r '" + fresh + "' '" ZUL_SIM_TREES "/" + board + "' > /dev/null"))
            << board << ": run sim/generate after changing it";
        HalTest::RemoveTree(fresh);
    }
}
