// A simulated camera tree generated into a fresh folder of the test
// process, and the seam pointed at it.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "HalDeviceAccess.hpp"
#include "TestPaths.hpp"

namespace HalTest {

inline bool Run(const std::string& command) { return std::system(command.c_str()) == 0; }

inline std::string ReadText(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

inline bool WriteText(const std::string& path, const std::string& text) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
    return static_cast<bool>(file);
}

// Generates the board's tree under a folder of its own; answers its root.
inline std::string GenerateTree(const std::string& board, const std::string& tag) {
    const std::string out = ::testing::TempDir() + "haltree_" + std::to_string(::getpid()) + "_" + tag;
    if (!Run("rm -rf '" + out + "' && /usr/bin/python3 '" + testpaths::SourcePath("sim/generate") + "' '" + out + "' " + board)) {
        return "";
    }
    return out + "/" + board;
}

inline void RemoveTree(const std::string& root) {
    if (!root.empty()) {
        Run("rm -rf '" + root.substr(0, root.rfind('/')) + "'");
    }
}

// The seam under a generated tree for the fixture's life.
class SimulatedTree : public ::testing::Test {
protected:
    virtual const char* Board() const { return "r510q"; }
    void SetUp() override {
        root = GenerateTree(Board(), ::testing::UnitTest::GetInstance()->current_test_info()->name());
        ASSERT_FALSE(root.empty());
        ASSERT_TRUE(HalNs::DeviceAccess::SetSimulationRoot(root));
    }
    void TearDown() override {
        HalNs::DeviceAccess::SetSimulationRoot("");
        RemoveTree(root);
    }
    std::string root;
};

}  // namespace HalTest
