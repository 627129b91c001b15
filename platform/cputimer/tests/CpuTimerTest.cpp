// The PC's stand-in counter and its cpuinfo reading.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "CpuTimer.h"

namespace {

TEST(CpuTimer, CounterRunsForwardAtItsFrequency) {
    EXPECT_GT(CPUTIMER_Frequency(), 0u);
    uint64_t previous = CPUTIMER_Read();
    for (int i = 0; i < 1000; ++i) {
        const uint64_t now = CPUTIMER_Read();
        // Equal readings are allowed, since two calls can fall within one tick.
        ASSERT_GE(now, previous);
        previous = now;
    }
}

#if !defined(__aarch64__)
// The first text has two matching lines and must give the first, 2100 MHz. The second gives
// 2000000 only when rounded, as cutting off 1999999.6 would leave 1999999. The others yield no
// frequency.
TEST(CpuTimer, FallbackFrequencyFromCpuInfo) {
    struct Case {
        const char* text;
        int result;
        uint64_t kHz;
    } cases[] = {
        {"processor\t: 0\nvendor_id\t: X\ncpu MHz\t\t: 2100.000\ncpu MHz\t\t: 800.0\n", 0, 2100000},
        {"cpu MHz : 1999.9996\n", 0, 2000000},
        {"processor\t: 0\nBogoMIPS\t: 50.00\n", -1, 0},
        {"cpu MHz\t\t: unknown\n", -1, 0},
        {"", -1, 0},
    };
    const std::string path = ::testing::TempDir() + "cputimer_cpuinfo";
    for (const Case& c : cases) {
        FILE* file = std::fopen(path.c_str(), "w");
        ASSERT_NE(file, nullptr);
        std::fputs(c.text, file);
        std::fclose(file);
        // Starts at 0 so that a failed call which wrote a value anyway would be caught by the
        // second check.
        uint64_t kHz = 0;
        EXPECT_EQ(CPUTIMER_FallbackCpuFrequencyKHz(path.c_str(), &kHz), c.result) << c.text;
        EXPECT_EQ(kHz, c.kHz) << c.text;
    }
    std::remove(path.c_str());
    uint64_t kHz = 0;
    EXPECT_EQ(CPUTIMER_FallbackCpuFrequencyKHz("/nonexistent/cpuinfo", &kHz), -1);
}
#endif

}  // namespace
