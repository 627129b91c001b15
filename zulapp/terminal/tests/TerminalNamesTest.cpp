/*
 * Pins the exact names and separator that TerminalNames returns, and the content of its
 * command-line character set.
 */
#include "TerminalNames.hpp"

#include <gtest/gtest.h>

#include <set>

namespace terminal_names_test {
namespace {

using namespace ORK710_NS;

TEST(TerminalNames, DriverNames) {
    EXPECT_EQ(TerminalNames::ConfigurationInterface(), "Configuration Interface");
    EXPECT_EQ(TerminalNames::PlcInterface(), "PLC Interface");
    EXPECT_EQ(TerminalNames::TelnetInterface(), "Telnet Interface");
    EXPECT_STREQ(TerminalNames::ModelNameSeparator().GetBuffer(), ":");
}

// Exactly the printable ASCII characters, each once, in the editor's order.
TEST(TerminalNames, CommandLineCharactersAreThePrintableAscii) {
    const std::string& characters = TerminalNames::CommandLineCharacters();
    // 95 is 0x7E - 0x20 + 1; the 63 characters compared below leave 32 that are checked only for
    // being distinct.
    ASSERT_EQ(characters.size(), 95u);
    EXPECT_EQ(characters.substr(0, 27), "abcdefghijklmnopqrstuvwxyz ");
    EXPECT_EQ(characters.substr(27, 36), "ABCDEFGHIJKLMNOPQRSTUVWXYZ1234567890");
    const std::set<char> distinct(characters.begin(), characters.end());
    EXPECT_EQ(distinct.size(), 95u);
    // An int counter can reach 256; where char is signed, 128 to 255 arrive as negative values and
    // must be refused too.
    for (int c = 0; c < 256; ++c) {
        EXPECT_EQ(TerminalNames::IsCommandLineCharacter(static_cast<char>(c)), c >= 0x20 && c <= 0x7E) << c;
    }
}

}  // namespace
}  // namespace terminal_names_test
