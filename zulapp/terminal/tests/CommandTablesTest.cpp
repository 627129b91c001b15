/*
 * Pins the two command lookup tables: names, indexes, visibility flags and exact, case-sensitive
 * matching. Code that picks an operation by index depends on these numbers, so a changed row has
 * to fail here.
 */
#include "CommandTables.hpp"

#include <gtest/gtest.h>

#include <iterator>
#include <set>

namespace command_tables_test {
namespace {

using namespace ORK710_NS;

TEST(CommandTables, PlcMnemonicsMapToTheirIndexes) {
    const auto& table = PlcCommandTable();
    // Every mnemonic, in index order.
    const char* const mnemonics[] = {
        "BNKST",  "GTRJB", "GTDVCS", "CNGJB",  "CLRBNK", "CPBNK",  "CLRJBS", "RSTDVC", "GTATS", "STPAT",
        "CRTJB",  "MDFJB", "FNZJB",  "ACQIMG", "EXTJB",  "TRNJB",  "FNZTRN", "CRTJBF", "FNZJBF", "CRTBCK",
        "FNZBCK", "CKBFS", "ULBF",   "DLBF",   "STJBF",  "STBCK",  "FNZJST", "FNZBST",
    };
    // With equal sizes and each listed name found below, the table can hold no further mnemonic.
    // The position in the array is the expected index.
    ASSERT_EQ(table.size(), std::size(mnemonics));
    for (uint32_t index = 0; index < std::size(mnemonics); ++index) {
        const auto found = table.find(mnemonics[index]);
        // Has to stop the test, because the next line dereferences the iterator.
        ASSERT_NE(found, table.end()) << mnemonics[index];
        EXPECT_EQ(found->second, index) << mnemonics[index];
    }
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
        // Unequal flags mean that exactly one of the two is set.
        EXPECT_NE(command.isPublic, command.isPrivate) << name;
        indexes.insert(command.index);
        if (command.isPublic) {
            listedByHelp.insert(name);
        }
    }
    EXPECT_EQ(indexes.size(), 19u);
    // Nineteen distinct unsigned indexes with a maximum of 18 can only be 0 to 18 without a gap.
    EXPECT_EQ(*indexes.rbegin(), 18u);
    EXPECT_EQ(listedByHelp, (std::set<std::string>{"close", "help", "job"}));
    EXPECT_EQ(table.at("BootSlot").index, 7u);
    EXPECT_EQ(table.at("showtrace").description, "show trace for specified sequence");
    // Byte order: upper-case names first.
    EXPECT_EQ(table.begin()->first, "BootApp");
    EXPECT_EQ(table.count("bootslot"), 0u);
}

}  // namespace
}  // namespace command_tables_test
