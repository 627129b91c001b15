// The console's trace profiler commands on a Supervisor's profiler whose
// traces the tests record through Take/TakeLast and whose entry times they
// set: snapshots per connection, the listing, "showtrace" and the interval
// statistics (checked against Python's statistics module).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "RuntimeFakeDevices.h"
#include "StorageTestSupport.h"
#include "Supervisor.hpp"
#include "TelnetInterface.hpp"
#include "ThreadPoolTestSupport.h"

namespace telnet_traces_test {

namespace {

using namespace ORK710_NS;
using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::SharedPtr;
using VivedOzuzoveDezezazudNs::WaitToken;
using VivedOzuzoveDezezazudNs::Debug::Timestamp;

using Command = void (TelnetInterface::*)(const TelnetArguments&, std::string&);

// Replies are compared whole, so spelling, padding and the closing CR LF of these texts all count.
const std::string NoSnapshot = "FAIL;Failed list traces, snapshoot not taken\r\n";
const std::string Usage = "FAIL;usage: showtrace (sequenceId)\r\n";
const std::string ListHeader = "------------------------------- Trace  List -------------------------------\r\n";
const std::string StatsHeader = "------------------------------- Trace  Stats ------------------------------\r\n";
const std::string Footer = std::string(75, '-') + "\r\n";

// Calls the handler through its member pointer with a fresh string, so text from an earlier
// command can't leak into the reply a test compares.
std::string Reply(TelnetInterface& telnet, Command command, const TelnetArguments& arguments = {}) {
    std::string reply;
    (telnet.*command)(arguments, reply);
    return reply;
}

// One entry of a recorded trace: its label and its two stamps.
struct Stamp {
    const char* label;
    uint64_t start;
    uint64_t end;
};

// One Supervisor with a first console connection. Everything made by Connect shares the
// Supervisor's profiler, while snapshots belong to the single connection, which lets tests play
// two connections against each other. The constructor uses EXPECT because gtest's ASSERT macros
// return from the function and can't be used in a constructor.
struct TraceRig {
    TraceRig() {
        EXPECT_TRUE(runtimetest::EnsureRuntime());
        supervisor = MakeShared<Supervisor>(context, CommandLineSettings{});
        telnet = Connect();
    }
    SharedPtr<TelnetInterface> Connect() {
        SharedPtr<TelnetInterface> connection = MakeShared<TelnetInterface>(SharedPtr<WaitToken>());
        connection->Build(supervisor);
        return connection;
    }
    Timestamp& Profiler() { return *supervisor->timestamp; }
    // Records trace sequence (the profiler must be started) and gives its
    // entries the stamps.
    void Record(uint64_t sequence, const std::vector<Stamp>& stamps) {
        // The index doubles as the source line, so the third entry shows up as "[trace.cpp,2]".
        // The last stamp must go through TakeLast, because the trace is looked up among the
        // finished ones right afterwards; a single stamp uses TakeLast alone.
        for (size_t i = 0; i < stamps.size(); ++i) {
            if (i + 1 < stamps.size()) {
                Profiler().Take(sequence, stamps[i].label, "trace.cpp", static_cast<int>(i));
            } else {
                Profiler().TakeLast(sequence, stamps[i].label, "trace.cpp", static_cast<int>(i));
            }
        }
        SharedPtr<Timestamp::Entry> entry = Profiler().finishedTraces.at(sequence);
        // The finished trace is reached by its last entry, so stamps are assigned backwards along
        // GetSequencePrevious. The test "i-- > 0" lets the unsigned index stop after 0 without
        // wrapping. The real recording times are overwritten, which makes the intervals exact.
        for (size_t i = stamps.size(); i-- > 0; entry = entry->GetSequencePrevious()) {
            ASSERT_TRUE(entry);
            entry->StartTime = stamps[i].start;
            entry->EndTime = stamps[i].end;
        }
    }

    // Declared first and so destroyed last: the Supervisor was built on this context and is
    // released before it.
    runtimetest::FakeContext context;
    SharedPtr<Supervisor> supervisor;
    SharedPtr<TelnetInterface> telnet;
};

// Having no snapshot and having an empty one are different answers: the first fails, the second
// gives a bare header and footer, or an empty reply from ShowTrace.
TEST(TelnetTracesTest, ReadersWithoutSnapshotAndOnAnEmptyOne) {
    TraceRig rig;
    SharedPtr<TelnetInterface> other = rig.Connect();
    EXPECT_EQ(Reply(*other, &TelnetInterface::TakeSnapshot), "DONE;\r\n");
    // The other connection's snapshot is not this one's.
    EXPECT_EQ(Reply(*rig.telnet, &TelnetInterface::ListTraces), NoSnapshot);
    EXPECT_EQ(Reply(*rig.telnet, &TelnetInterface::StatTraces), NoSnapshot);
    EXPECT_EQ(Reply(*rig.telnet, &TelnetInterface::ShowTrace, {"1"}), NoSnapshot);
    EXPECT_EQ(Reply(*other, &TelnetInterface::ListTraces), ListHeader + Footer);

    // Stopping leaves a snapshot even with no trace recorded.
    EXPECT_EQ(Reply(*rig.telnet, &TelnetInterface::StartTimestamp), "DONE;\r\n");
    EXPECT_TRUE(rig.Profiler().IsEnabled());
    EXPECT_EQ(Reply(*rig.telnet, &TelnetInterface::StopTimestamp, {"ignored"}), "DONE;\r\n");
    EXPECT_FALSE(rig.Profiler().IsEnabled());
    EXPECT_EQ(Reply(*rig.telnet, &TelnetInterface::ListTraces), ListHeader + Footer);
    EXPECT_EQ(Reply(*rig.telnet, &TelnetInterface::StatTraces), StatsHeader + Footer);
    EXPECT_EQ(Reply(*rig.telnet, &TelnetInterface::ShowTrace, {"1"}), "");
}

// No snapshot is ever taken here, so the reply tells how the argument was read: Usage means it was
// refused, NoSnapshot that it passed as a number. Leading digits are enough ("7x"), a sign or an
// empty text is not, and 18446744073709551615 is the largest 64-bit value.
TEST(TelnetTracesTest, ShowTraceArguments) {
    TraceRig rig;
    struct Row {
        TelnetArguments arguments;
        std::string reply;  // before any snapshot
    };
    const Row rows[] = {
        {{}, Usage},         {{"1", "2"}, Usage},      {{"x1"}, Usage},
        {{"-1"}, Usage},     {{""}, Usage},            {{"1"}, NoSnapshot},
        {{"7x"}, NoSnapshot}, {{"18446744073709551615"}, NoSnapshot},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(Reply(*rig.telnet, &TelnetInterface::ShowTrace, row.arguments), row.reply)
            << (row.arguments.empty() ? "(none)" : row.arguments.front());
    }
}

TEST(TelnetTracesTest, SnapshotsListAndShowTheirTraces) {
    TraceRig rig;
    EXPECT_EQ(Reply(*rig.telnet, &TelnetInterface::StartTimestamp), "DONE;\r\n");
    // Trace 9 is recorded before trace 4, so the listing at the end can only pass if it sorts by
    // sequence instead of keeping the recording order.
    rig.Record(9, {{"A", 0, 5}, {"B", 15, 20}});
    rig.Record(4, {{"A", 0, 1}, {"B", 3, 4}, {"C", 10, 11}});
    EXPECT_EQ(Reply(*rig.telnet, &TelnetInterface::TakeSnapshot), "DONE;\r\n");
    // Cleared after the snapshot: the snapshot keeps its traces, the next one is empty.
    SharedPtr<TelnetInterface> other = rig.Connect();
    EXPECT_EQ(Reply(*other, &TelnetInterface::ClearTimestamp), "DONE;\r\n");
    EXPECT_EQ(Reply(*other, &TelnetInterface::TakeSnapshot), "DONE;\r\n");
    EXPECT_EQ(Reply(*other, &TelnetInterface::ListTraces), ListHeader + Footer);

    const std::string four = Reply(*rig.telnet, &TelnetInterface::ShowTrace, {"4"});
    // "9th" is read as 9, by the same leading-digits rule as "7x".
    const std::string nine = Reply(*rig.telnet, &TelnetInterface::ShowTrace, {"9th"});
    // C starts at 10 and B ended at 4, hence 6 us.
    EXPECT_NE(four.find(" 6 us (       6 us): C [trace.cpp,2]\r\n"), std::string::npos) << four;
    EXPECT_NE(nine.find(": B [trace.cpp,1]\r\n"), std::string::npos) << nine;
    // The length adds up the gaps between entries, not the entries' own durations: A to B is 3 - 1
    // = 2, B to C is 10 - 4 = 6, together 8, although the stamps span 0 to 11.
    const std::string length = "    lenght:        8 us (       8 us)\r\n";
    ASSERT_GE(four.size(), length.size());
    EXPECT_EQ(four.substr(four.size() - length.size()), length);
    EXPECT_EQ(Reply(*rig.telnet, &TelnetInterface::ShowTrace, {"5"}), "");
    // In trace order, each under its title, between header and footer.
    EXPECT_EQ(Reply(*rig.telnet, &TelnetInterface::ListTraces),
              ListHeader + "Trace 4:\r\n" + four + "Trace 9:\r\n" + nine + Footer);
}

TEST(TelnetTracesTest, IntervalStatisticsLines) {
    TraceRig rig;
    EXPECT_EQ(Reply(*rig.telnet, &TelnetInterface::StartTimestamp), "DONE;\r\n");
    // (A, B): 10 us in trace 1, 30 us in trace 2; (B, C): 7 us in trace 2
    // only; (C, D): an end stamp past the next start wraps around 2^32.
    rig.Record(1, {{"A", 100, 200}, {"B", 210, 215}});
    rig.Record(2, {{"A", 1000, 1000}, {"B", 1030, 1040}, {"C", 1047, 1050}});
    rig.Record(3, {{"C", 0, 500}, {"D", 499, 499}});
    EXPECT_EQ(Reply(*rig.telnet, &TelnetInterface::StopTimestamp), "DONE;\r\n");
    // An interval runs from one entry's end to the next one's start: 210 - 200 = 10 and 1030 -
    // 1000 = 30. The deviation divides by n - 1: sqrt((100 + 100) / 1) = 14.142136. With one
    // sample there is no STD field. For C to D, 499 - 500 wraps to 4294967295, which in single
    // precision rounds to the expected 4294967296.
    EXPECT_EQ(Reply(*rig.telnet, &TelnetInterface::StatTraces, {"ignored"}),
              StatsHeader +
                  "A -> B\r\n"
                  "    AVG:       20 us, MIN:       10 us (in      1), MAX:       30 us (in 2), STD: 14.142136 us\r\n"
                  "B -> C\r\n"
                  "    AVG:        7 us, MIN:        7 us (in      2), MAX:        7 us (in      2)\r\n"
                  "C -> D\r\n"
                  "    AVG: 4294967296 us, MIN: 4294967296 us (in      3), MAX: 4294967296 us (in      3)\r\n" +
                  Footer);
}

// Splits "    AVG: a us, MIN: b us (in t), MAX: c us (in u), STD: d us".
std::vector<double> StatNumbers(const std::string& line) {
    double avg = 0, min = 0, max = 0, std = 0;
    unsigned long minTrace = 0, maxTrace = 0;
    // A blank in the format matches any run of spaces, so the padded columns parse. Six values are
    // read only if the STD field is there, so the line must come from a label pair with at least
    // two samples.
    const int read = std::sscanf(line.c_str(), "    AVG: %lf us, MIN: %lf us (in %lu), MAX: %lf us (in %lu), STD: %lf us",
                                 &avg, &min, &minTrace, &max, &maxTrace, &std);
    EXPECT_EQ(read, 6) << line;
    return {avg, min, static_cast<double>(minTrace), max, static_cast<double>(maxTrace), std};
}

TEST(TelnetTracesTest, StatisticsAgreeWithPythonsStatistics) {
    TraceRig rig;
    EXPECT_EQ(Reply(*rig.telnet, &TelnetInterface::StartTimestamp), "DONE;\r\n");
    const char* const labels[] = {"open", "read", "decode", "send"};
    std::map<std::string, std::vector<std::pair<uint32_t, uint64_t>>> samples;  // key to (sample, trace)
    uint32_t seed = 12345;
    // A linear congruential generator with a fixed seed, so each run tests the same samples. The
    // multiplication wraps modulo 2^32, and the shift drops the low bits, which repeat with short
    // periods. Results lie in 0 to range - 1.
    auto next = [&seed](uint32_t range) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % range;
    };
    for (uint64_t trace = 1; trace <= 60; ++trace) {
        std::vector<Stamp> stamps;
        uint64_t time = 1000000 * trace;
        for (int i = 0; i < 4; ++i) {
            // Gaps are 1 to 700 us, or 1 to 90000 us before "decode", so the statistics meet both
            // small and large spreads. A trace lasts at most 91412 us and stays clear of the next
            // one, which starts 1000000 us later.
            const uint32_t gap = i == 0 ? 0 : 1 + next(i == 2 ? 90000u : 700u);
            time += gap;
            stamps.push_back({labels[i], time, time + 3});
            // Moves to this entry's end, so that the next gap counts from there and equals the
            // expected sample.
            time += 3;
            if (i > 0) {
                samples[std::string(labels[i - 1]) + " -> " + labels[i]].push_back({gap, trace});
            }
        }
        rig.Record(trace, stamps);
    }
    EXPECT_EQ(Reply(*rig.telnet, &TelnetInterface::TakeSnapshot), "DONE;\r\n");
    const std::string report = Reply(*rig.telnet, &TelnetInterface::StatTraces);

    // Python's mean, standard deviation and the first extremes with their traces.
    const std::string path = storagetest::NewRoot() + "/samples";
    {
        std::ofstream file(path);
        for (const auto& [key, values] : samples) {
            file << key;
            for (const auto& [value, trace] : values) {
                file << ";" << value << "," << trace;
            }
            file << "\n";
        }
    }
    // The script uses only single quotes because the shell gets it in double quotes. Python's min
    // and max return the first of equal values, and samples are stored in trace order, so on a tie
    // the report must name the earliest trace. statistics.stdev also divides by n - 1.
    const std::string python = storagetest::Shell(
        "/usr/bin/python3 -c \"import sys, statistics\n"
        "for line in open(sys.argv[1]):\n"
        "    key, *pairs = line.strip().split(';')\n"
        "    pairs = [tuple(int(v) for v in p.split(',')) for p in pairs]\n"
        "    values = [v for v, t in pairs]\n"
        "    lo = min(pairs, key=lambda p: p[0]); hi = max(pairs, key=lambda p: p[0])\n"
        "    print(key, '|', statistics.mean(values), lo[0], lo[1], hi[0], hi[1], statistics.stdev(values))\n"
        "\" '" + path + "'");
    std::istringstream expected(python);
    std::string line;
    int keys = 0;
    while (std::getline(expected, line)) {
        const size_t bar = line.find(" | ");
        ASSERT_NE(bar, std::string::npos) << python;
        const std::string key = line.substr(0, bar);
        std::istringstream numbers(line.substr(bar + 3));
        double mean = 0, min = 0, minTrace = 0, max = 0, maxTrace = 0, stdev = 0;
        numbers >> mean >> min >> minTrace >> max >> maxTrace >> stdev;
        // The title line is matched with its line end; the 2 added below skips that CR LF to reach
        // the numbers.
        const size_t at = report.find(key + "\r\n");
        ASSERT_NE(at, std::string::npos) << key << "\n" << report;
        const size_t start = at + key.size() + 2;
        const std::vector<double> ours = StatNumbers(report.substr(start, report.find("\r\n", start) - start));
        // AVG is printed in whole microseconds, hence the half unit; the relative part allows for
        // floating-point rounding. Extremes and trace numbers are small integers and must match
        // exactly.
        EXPECT_NEAR(ours[0], mean, 0.5 + mean * 1e-6) << key;
        EXPECT_EQ(ours[1], min) << key;
        EXPECT_EQ(ours[2], minTrace) << key;
        EXPECT_EQ(ours[3], max) << key;
        EXPECT_EQ(ours[4], maxTrace) << key;
        EXPECT_NEAR(ours[5], stdev, stdev * 2e-5 + 1e-6) << key;
        ++keys;
    }
    // Without output from Python the loop never runs and checks nothing; this count makes that a
    // failure.
    EXPECT_EQ(keys, 3) << python;
    // Keys in byte order of their labels.
    EXPECT_LT(report.find("decode -> send"), report.find("open -> read"));
    EXPECT_LT(report.find("open -> read"), report.find("read -> decode"));
    storagetest::Shell("rm -rf '" + path.substr(0, path.rfind('/')) + "'");
}

}  // namespace

}  // namespace telnet_traces_test
