// Log print, board clock and contract check.
#include "LogPrint.h"
#include "TimerBio.h"
#include "GosTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include <unistd.h>

using gostest::CapturedStdout;

namespace {

// Clears the board clock's base time again after a test that set it.
struct BaseTimeGuard {
    uint64_t saved = TIMERBIO_GetBaseTimeNs();
    ~BaseTimeGuard() { TIMERBIO_SetBaseTimeNs(saved); }
};

} // namespace

TEST(LogPrint, PrefixBeforeAndAfterBaseTime)
{
    BaseTimeGuard guard;
    TIMERBIO_SetBaseTimeNs(0);
    EXPECT_EQ(0u, TIMERBIO_GetTimeUs());
    int length = 0;
    std::string out = CapturedStdout([&] { length = LogPrint("value %d", 7); });
    EXPECT_EQ("[                   0] value 7\n", out);
    EXPECT_EQ(7, length);

    TIMERBIO_SetBaseTimeNs(TIMERBIO_GetRealTimeNs() - 3000000000ull);
    EXPECT_GE(TIMERBIO_GetTimeUs(), 3000000u);
    EXPECT_LT(TIMERBIO_GetTimeUs(), 3000000u + 600000000u);
    out = CapturedStdout([] { LogPrint("x"); });
    EXPECT_TRUE(std::regex_match(out, std::regex(R"(\[ {13}\d{7}\] x\n)"))) << out;
}

// The monotonic reading is the standard library's steady clock in
// microseconds, and a step of the board clock's base time leaves it alone.
TEST(BoardClock, MonotonicTimeIgnoresTheBaseTime)
{
    BaseTimeGuard guard;
    auto steadyUs = [] {
        return static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
                .count());
    };
    const uint64_t hourNs = 3600ull * 1000000000ull;
    const uint64_t realNs = TIMERBIO_GetRealTimeNs();
    TIMERBIO_SetBaseTimeNs(realNs - 2 * hourNs);
    const uint64_t before = steadyUs();
    const uint64_t first = TIMERBIO_GetMonotonicUs();
    const uint64_t boardFirst = TIMERBIO_GetTimeUs();
    EXPECT_GE(first, before);
    // The wall clock as board time steps an hour forward, then two back.
    TIMERBIO_SetBaseTimeNs(realNs - 3 * hourNs);
    const uint64_t second = TIMERBIO_GetMonotonicUs();
    EXPECT_GE(TIMERBIO_GetTimeUs(), boardFirst + 3600ull * 1000000u);
    TIMERBIO_SetBaseTimeNs(realNs - hourNs);
    const uint64_t third = TIMERBIO_GetMonotonicUs();
    EXPECT_LT(TIMERBIO_GetTimeUs(), boardFirst);
    const uint64_t after = steadyUs();
    EXPECT_LE(first, second);
    EXPECT_LE(second, third);
    EXPECT_LE(third, after);
}

// The difference of the two clocks stays put while the board clock runs
// (the readings are taken close together) and moves by exactly a step.
TEST(BoardClock, MonotonicMinusBoardMovesOnlyWithAStep)
{
    BaseTimeGuard guard;
    const int64_t hourUs = 3600ll * 1000000ll;
    const uint64_t base = TIMERBIO_GetRealTimeNs() - 2ull * hourUs * 1000u;
    TIMERBIO_SetBaseTimeNs(base);
    const int64_t before = TIMERBIO_GetMonotonicMinusBoardUs();
    const int64_t read = static_cast<int64_t>(TIMERBIO_GetMonotonicUs()) - static_cast<int64_t>(TIMERBIO_GetTimeUs());
    // Apart by no more than the time between the readings (generous under load).
    EXPECT_LT(std::llabs(read - before), 100000);
    // Within a few microseconds, more under emulation.
    constexpr int64_t closeUs = 50;
    for (int i = 0; i < 100; ++i) {
        EXPECT_LE(std::llabs(TIMERBIO_GetMonotonicMinusBoardUs() - before), closeUs) << "reading " << i;
    }
    TIMERBIO_SetBaseTimeNs(base - static_cast<uint64_t>(hourUs) * 1000u);
    EXPECT_LE(std::llabs(TIMERBIO_GetMonotonicMinusBoardUs() - (before - hourUs)), closeUs);
    TIMERBIO_SetBaseTimeNs(base + static_cast<uint64_t>(hourUs) * 1000u);
    EXPECT_LE(std::llabs(TIMERBIO_GetMonotonicMinusBoardUs() - (before + hourUs)), closeUs);
}

TEST(LogPrint, LongMessageIsCutToOneBuffer)
{
    std::string message(10000, 'a');
    for (size_t i = 0; i < message.size(); ++i) {
        message[i] = static_cast<char>('a' + i % 26);
    }
    int length = 0;
    std::string out = CapturedStdout([&] { length = LogPrint("%s", message.c_str()); });
    EXPECT_EQ(10000, length);
    ASSERT_EQ(8192u, out.size());
    EXPECT_EQ(']', out[21]);
    EXPECT_EQ(message.substr(0, 8168), out.substr(23, 8168));
    EXPECT_EQ('\n', out.back());

    std::string exact(8168, 'e');
    out = CapturedStdout([&] { LogPrint("%s", exact.c_str()); });
    EXPECT_EQ(8192u, out.size());
    EXPECT_EQ(exact + "\n", out.substr(23));
}

// Text another part of the program left in the stream's buffer is written before the line,
// and text printed after it comes after it.
TEST(LogPrint, TextBufferedInTheStreamKeepsItsPlace)
{
    BaseTimeGuard guard;
    TIMERBIO_SetBaseTimeNs(0);
    std::string out = CapturedStdout([] {
        std::fputs("before ", stdout);
        LogPrint("line");
        std::fputs("after", stdout);
        std::fflush(stdout);
    });
    EXPECT_EQ("before [                   0] line\nafter", out);
}

TEST(LogPrint, FormatterErrorWritesBarePrefix)
{
    int length = 0;
    // A lone surrogate cannot be converted to a multibyte character: the formatter fails.
    std::string out = CapturedStdout([&] { length = LogPrint("%lc", static_cast<wint_t>(0xD800)); });
    EXPECT_LT(length, 0);
    EXPECT_EQ(23u, out.size());
    EXPECT_EQ('\n', out.back());
}

TEST(ContractCheckDeathTest, LogsAndAborts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto violate = [] {
        dup2(STDERR_FILENO, STDOUT_FILENO); // the log line goes to standard output
        RaiseConditionViolation("objPtr_ != nullptr", "references/VivedOzuzoveDezezazud/sources/Object", 42);
    };
    EXPECT_DEATH(violate(), "Condition <objPtr_ != nullptr> violed in "
                            "<references/VivedOzuzoveDezezazud/sources/Object> module and <42> line");
    auto violateNull = [] {
        dup2(STDERR_FILENO, STDOUT_FILENO);
        RaiseConditionViolation(nullptr, "m", 1);
    };
    EXPECT_DEATH(violateNull(), "Condition <\\(null\\)> violed in <m> module and <1> line");
}

// Threads that log at once each get whole lines: no line is split, mixed with another or lost,
// whether a writer takes the stream at once, after a few tries or after sleeping on it.
TEST(LogPrint, LinesOfConcurrentWritersStayWhole)
{
    constexpr int Threads = 6;
    constexpr int Lines = 3000;
    const std::string padding(300, 'p');
    std::string out = CapturedStdout([&] {
        std::vector<std::thread> writers;
        for (int t = 0; t < Threads; ++t) {
            writers.emplace_back([&, t] {
                for (int n = 0; n < Lines; ++n) {
                    LogPrint("writer %d line %d %s end", t, n, padding.c_str());
                }
            });
        }
        for (std::thread &writer : writers) {
            writer.join();
        }
    });
    const std::regex whole(R"(\[ *[0-9]+\] writer ([0-9]+) line ([0-9]+) p{300} end)");
    std::set<std::pair<int, int>> seen;
    std::istringstream lines(out);
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        ++count;
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, whole)) << "line " << count << ": " << line.substr(0, 120);
        EXPECT_TRUE(seen.emplace(std::stoi(m[1]), std::stoi(m[2])).second) << line.substr(0, 60);
    }
    EXPECT_EQ(Threads * Lines, count);
    EXPECT_EQ(static_cast<size_t>(Threads * Lines), seen.size());
}
