// The Cortex-M4 image carries the resource table Linux reads before start.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>
#include "TestPaths.hpp"

namespace {

// Dumps the section as hex text, turns it back into bytes and compares the whole table. Without a
// built image or the objdump tool the test is skipped. If the section is missing, the byte list
// stays empty and the comparison fails.
TEST(M4Image, ResourceTableBytes)
{
    const std::string elf = testpaths::SourcePath("firmware/tavulcontroller/build-m4/tavulcontroller.elf");
    if (access(elf.c_str(), R_OK) != 0)
        GTEST_SKIP() << "Cortex-M4 image not built (make -C firmware/tavulcontroller m4)";
    if (system("command -v arm-none-eabi-objdump >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "arm-none-eabi-objdump not installed";
    std::string cmd = std::string("arm-none-eabi-objdump -s -j .resource_table ") + elf;
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::vector<uint8_t> bytes;
    char line[512];
    bool in_section = false;
    while (fgets(line, sizeof line, p)) {
        std::string s(line);
        if (s.find("Contents of section .resource_table") != std::string::npos) {
            in_section = true;
            continue;
        }
        // Data lines begin with a space, which keeps headings out of the parsing.
        if (!in_section || s.size() < 2 || s[0] != ' ')
            continue;
        // " addr hhhhhhhh hhhhhhhh hhhhhhhh hhhhhhhh  ascii"
        std::istringstream in(s.substr(0, 45));
        // With an eight-digit address the hex ends at column 1 + 8 + 1 + 35 = 45, so the cut keeps
        // the ASCII column from being read as more hex words.
        std::string addr, word;
        in >> addr;
        while (in >> word)
            for (size_t i = 0; i + 1 < word.size(); i += 2)
                bytes.push_back(static_cast<uint8_t>(std::stoul(word.substr(i, 2), nullptr, 16)));
    }
    pclose(p);

    auto le32 = [](std::vector<uint8_t> &v, uint32_t x) {
        for (int i = 0; i < 4; i++)
            v.push_back(static_cast<uint8_t>(x >> (8 * i)));
    };
    std::vector<uint8_t> want;
    // The fifth word, 20, is the offset of the entry that starts right after these first five
    // 4-byte words.
    for (uint32_t x : {1u, 1u, 0u, 0u, 20u, 3u, 7u, 0u, 1u, 0u, 0u})
        le32(want, x);
    // These are single bytes, not a little-endian word; the 2 matches the two five-word records
    // that follow.
    for (uint8_t x : {0, 2, 0, 0})
        want.push_back(x);
    for (uint32_t x : {0x58000000u, 0x1000u, 256u, 0u, 0u, 0x58008000u, 0x1000u, 256u, 1u, 0u})
        le32(want, x);
    EXPECT_EQ(bytes, want);
}

}  // namespace
