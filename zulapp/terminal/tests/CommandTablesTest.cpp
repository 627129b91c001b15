#include "CommandTables.hpp"

#include <gtest/gtest.h>

#include <set>

namespace ORK710_NS {
namespace {

TEST(CommandTables, PlcMnemonicsMapToTheirIndexes) {
    const auto& table = PlcCommandTable();
    ASSERT_EQ(table.size(), 28u);
    const struct {
        const char* mnemonic;
        uint32_t index;
    } probes[] = {{"BNKST", 0}, {"CNGJB", 3}, {"CRTJB", 10}, {"ACQIMG", 13}, {"CKBFS", 21}, {"ULBF", 22},
                  {"FNZJST", 26}, {"FNZBST", 27}};
    for (const auto& probe : probes) {
        ASSERT_EQ(table.count(probe.mnemonic), 1u) << probe.mnemonic;
        EXPECT_EQ(table.at(probe.mnemonic), probe.index) << probe.mnemonic;
    }
    std::set<uint32_t> indexes;
    for (const auto& entry : table) {
        indexes.insert(entry.second);
    }
    EXPECT_EQ(indexes.size(), 28u);
    EXPECT_EQ(*indexes.rbegin(), 27u);
    // Exact and case-sensitive.
    EXPECT_EQ(table.count("bnkst"), 0u);
    EXPECT_EQ(table.count("BNKST "), 0u);
}

TEST(CommandTables, TelnetCommands) {
    const auto& table = TelnetCommandTable();
    ASSERT_EQ(table.size(), 19u);
    std::set<uint64_t> indexes;
    std::set<std::string> listedByHelp;
    for (const auto& [name, command] : table) {
        EXPECT_NE(command.isPublic, command.isPrivate) << name;
        indexes.insert(command.index);
        if (command.isPublic) {
            listedByHelp.insert(name);
        }
    }
    EXPECT_EQ(indexes.size(), 19u);
    EXPECT_EQ(*indexes.rbegin(), 18u);
    EXPECT_EQ(listedByHelp, (std::set<std::string>{"close", "help", "job"}));
    EXPECT_EQ(table.at("BootSlot").index, 7u);
    EXPECT_EQ(table.at("showtrace").description, "show trace for specified sequence");
    // Byte order: upper-case names first.
    EXPECT_EQ(table.begin()->first, "BootApp");
    EXPECT_EQ(table.count("bootslot"), 0u);
}

}  // namespace
}  // namespace ORK710_NS
