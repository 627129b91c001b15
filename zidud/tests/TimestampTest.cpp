// Timestamp traces: recording, snapshots and the dump of interleaved traces.
#include <gtest/gtest.h>

#include <unistd.h>

#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "ZIDUD.Debug.hpp"

namespace timestamp_test {

namespace {

using namespace VivedOzuzoveDezezazudNs;
using namespace VivedOzuzoveDezezazudNs::Debug;

// A clock that hands out scripted times: two readings per event (start, end).
std::deque<uint64_t> script;
// Each call removes the reading it returns, so the script must list times in the exact order the
// recorder asks for them.
uint64_t ScriptedClock() {
    // An exhausted script reads as time 0 instead of failing, so tests that set no script record
    // every event at 0.
    if (script.empty()) {
        return 0;
    }
    const uint64_t now = script.front();
    script.pop_front();
    return now;
}

// The text is copied into a std::string because out dies with this call. A failed Dump is reported
// as a non-fatal failure and the comparison in the caller still runs.
std::string DumpText(Timestamp::Snapshoot& snapshot, const SharedPtr<Timestamp::Entry>& last) {
    String out;
    EXPECT_TRUE(snapshot.Dump(last, out));
    return out.GetBuffer();
}

class TimestampTest : public ::testing::Test {
protected:
    // The script is shared by all tests in the process, so readings left over from one test would
    // shift the times of the next.
    void SetUp() override { script.clear(); }

    // Two traces, 1 and 2, whose events interleave.
    void RecordInterleaved(Timestamp& timestamp) {
        // Six pairs for six events: event 1 runs from 100 to 102, event 2 from 110 to 113, and so
        // on up to event 6 from 150 to 152.
        script = {100, 102, 110, 113, 120, 121, 128, 130, 140, 141, 150, 152};
        timestamp.Start();
        timestamp.Take(1, "open", "job.cpp", 10);
        timestamp.Take(2, "begin", "io.cpp", 20);
        timestamp.Take(1, "read", "job.cpp", 11);
        timestamp.Take(2, "work", "io.cpp", 21);
        // TakeLast closes a trace. Trace 2 ends while trace 1 is still open, so the dump of trace
        // 1 has to show events of trace 2 in between.
        timestamp.TakeLast(2, "end", "io.cpp", 22);
        timestamp.TakeLast(1, "close", "job.cpp", 12);
    }
};

TEST_F(TimestampTest, DumpOfTwoInterleavedTraces) {
    Timestamp timestamp(&ScriptedClock);
    RecordInterleaved(timestamp);
    auto snapshot = timestamp.TakeSnapshot();
    ASSERT_TRUE(snapshot);
    ASSERT_EQ(snapshot->traces.size(), 2u);

    // Event 3 starts at 120 and event 1 ended at 102, which gives 18 us. Event 2 itself took 3 us
    // (110 to 113), so the figure in brackets is 15. Likewise event 6 gives 150 - 121 = 29, less 2
    // and 1 for events 4 and 5, so 26. The totals are 18 + 29 = 47 and 15 + 26 = 41.
    const std::string trace1 =
        "         1:                          : open [job.cpp,10]\r\n"
        "       INT: Trace      2 Event      2        8 us (       5 us)\r\n"
        "         3:       18 us (      15 us): read [job.cpp,11]\r\n"
        "       INT: Trace      2 Event      4        7 us (       5 us)\r\n"
        "       INT: Trace      2 Event      5       10 us (       9 us)\r\n"
        "         6:       29 us (      26 us): close [job.cpp,12]\r\n"
        "    lenght:       47 us (      41 us)\r\n";
    // Events 1 and 6 lie outside the span of trace 2 and do not appear. Only event 3 interrupts
    // it, costing 1 us: 128 - 113 = 15, or 14 without it.
    const std::string trace2 =
        "         2:                          : begin [io.cpp,20]\r\n"
        "       INT: Trace      1 Event      3        7 us (       6 us)\r\n"
        "         4:       15 us (      14 us): work [io.cpp,21]\r\n"
        "         5:       10 us (      10 us): end [io.cpp,22]\r\n"
        "    lenght:       25 us (      24 us)\r\n";
    EXPECT_EQ(DumpText(*snapshot, snapshot->traces.at(1)), trace1);
    EXPECT_EQ(DumpText(*snapshot, snapshot->traces.at(2)), trace2);
    // The dump leaves the trace as it was: a second dump gives the same text.
    EXPECT_EQ(DumpText(*snapshot, snapshot->traces.at(1)), trace1);
}

TEST_F(TimestampTest, DifferencesAreUnsigned32Bit) {
    Timestamp timestamp(&ScriptedClock);
    // The second event starts "before" the first ends: the difference wraps.
    script = {0x1'0000'0010ull, 0x1'0000'0020ull, 0x1'0000'0018ull, 0x1'0000'0019ull};
    // The first event ends at ...20 and the second starts at ...18, so the difference is -8, which
    // is 4294967288 modulo 2^32. The bits above 32 in the readings must not show up in the result.
    timestamp.Start();
    timestamp.Take(7, "a", "s", 1);
    timestamp.TakeLast(7, "b", "s", 2);
    auto snapshot = timestamp.TakeSnapshot();
    EXPECT_EQ(DumpText(*snapshot, snapshot->traces.at(7)),
              "         1:                          : a [s,1]\r\n"
              "         2: 4294967288 us (4294967288 us): b [s,2]\r\n"
              "    lenght: 4294967288 us (4294967288 us)\r\n");
}

TEST_F(TimestampTest, SingleEntryTrace) {
    Timestamp timestamp(&ScriptedClock);
    timestamp.Start();
    // The macro supplies the source position itself, which is why the expected text below contains
    // __FILE__ and leaves the line number open.
    ZIDUD_TIMESTAMP_LAST(timestamp, 3, "only");
    auto snapshot = timestamp.TakeSnapshot();
    const std::string text = DumpText(*snapshot, snapshot->traces.at(3));
    EXPECT_NE(text.find(": only [" __FILE__ ","), std::string::npos) << text;
    // With a single event there is no interval to add up, so both totals are zero.
    EXPECT_EQ(text.substr(text.find("    lenght")), "    lenght:        0 us (       0 us)\r\n");
}

TEST_F(TimestampTest, StoppedTimestampRecordsNothing) {
    Timestamp timestamp(&ScriptedClock);
    ZIDUD_TIMESTAMP(timestamp, 1, "before start");
    EXPECT_TRUE(timestamp.activeTraces.empty());
    timestamp.Start();
    ZIDUD_TIMESTAMP(timestamp, 1, "running");
    EXPECT_EQ(timestamp.activeTraces.size(), 1u);
    timestamp.Stop();
    ZIDUD_TIMESTAMP_LAST(timestamp, 1, "after stop");
    // The trace was still active when recording stopped. The late closing event is ignored, so the
    // trace never becomes finished and the snapshot, which holds finished traces, stays empty.
    EXPECT_TRUE(timestamp.finishedTraces.empty());
    EXPECT_EQ(timestamp.TakeSnapshot()->traces.size(), 0u);
}

TEST_F(TimestampTest, SnapshotsOutliveClearAndEntriesAreFreedAfterwards) {
    // Weak pointers watch the first and last entries without keeping them alive, so the checks
    // after the block can tell whether the chain was released.
    WeakPtr<Timestamp::Entry> firstEvent;
    WeakPtr<Timestamp::Entry> lastEvent;
    {
        Timestamp timestamp(&ScriptedClock);
        RecordInterleaved(timestamp);
        auto snapshot = timestamp.TakeSnapshot();
        const std::string before = DumpText(*snapshot, snapshot->traces.at(1));
        lastEvent = snapshot->traces.at(1);
        firstEvent = snapshot->firstEntry;

        // Clear empties the recorder's own maps; the snapshot still reaches its entries and must
        // dump the same text.
        timestamp.Clear();
        EXPECT_TRUE(timestamp.finishedTraces.empty());
        EXPECT_TRUE(timestamp.activeTraces.empty());
        EXPECT_EQ(DumpText(*snapshot, snapshot->traces.at(1)), before);

        // A new chain starts after Clear.
        script = {500, 501};
        // No second Start is needed: Clear drops the traces but leaves recording on.
        timestamp.TakeLast(9, "fresh", "x", 1);
        auto later = timestamp.TakeSnapshot();
        ASSERT_EQ(later->traces.size(), 1u);
        // Event numbers carry on after Clear: six events came before, so this one is 7. It has no
        // predecessor in its own trace.
        EXPECT_EQ(later->traces.at(9)->EventId, 7u);
        EXPECT_FALSE(later->traces.at(9)->GetSequencePrevious());
        EXPECT_TRUE(firstEvent.IsAlive());
    }
    EXPECT_FALSE(firstEvent.IsAlive()) << "the entries must not hold each other alive";
    EXPECT_FALSE(lastEvent.IsAlive());
}

TEST_F(TimestampTest, ConcurrentTracesStayConsistent) {
    // Without a scripted clock the default one is used, since the global script has no lock and
    // must not be read by several threads.
    Timestamp timestamp;
    timestamp.Start();
    constexpr int Threads = 4;
    constexpr int Events = 50;
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        // t is captured by value because the loop variable changes while the threads run. Each
        // thread writes only its own trace number.
        threads.emplace_back([&timestamp, t] {
            for (int i = 0; i < Events; ++i) {
                ZIDUD_TIMESTAMP(timestamp, static_cast<uint64_t>(t), "step");
            }
            ZIDUD_TIMESTAMP_LAST(timestamp, static_cast<uint64_t>(t), "done");
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    auto snapshot = timestamp.TakeSnapshot();
    ASSERT_EQ(snapshot->traces.size(), static_cast<size_t>(Threads));
    for (const auto& [sequence, last] : snapshot->traces) {
        const std::string text = DumpText(*snapshot, last);
        size_t ownLines = 0;
        // The search text includes " us)", which the first line of a trace lacks, so 50 steps give
        // 49 matches.
        for (size_t at = text.find(" us): step"); at != std::string::npos; at = text.find(" us): step", at + 1)) {
            ++ownLines;
        }
        EXPECT_EQ(ownLines, static_cast<size_t>(Events - 1)) << "trace " << sequence;
        EXPECT_NE(text.find("): done ["), std::string::npos);
    }
}

using TimestampDeathTest = TimestampTest;

TEST_F(TimestampDeathTest, DumpNeedsTheLastEntryOfItsTrace) {
    // In this style the child process runs the test again from the start instead of forking in the
    // middle of it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Timestamp timestamp(&ScriptedClock);
    RecordInterleaved(timestamp);
    auto snapshot = timestamp.TakeSnapshot();
    // This entry has a successor in trace 1, so it breaks the condition that Dump sets for its
    // argument.
    const auto notLast = snapshot->traces.at(1)->GetSequencePrevious();
    ASSERT_TRUE(notLast);
    String out;
    EXPECT_DEATH(
        {
            dup2(STDERR_FILENO, STDOUT_FILENO);
            (void)snapshot->Dump(notLast, out);
        },
        "Condition <entry->SequenceNext == NULL> violed in <references/VivedOzuzoveDezezazud/sources/Timestamp> "
        "module and <242> line");
    EXPECT_DEATH(
        {
            dup2(STDERR_FILENO, STDOUT_FILENO);
            (void)snapshot->Dump(SharedPtr<Timestamp::Entry>(), out);
        },
        "objInstanced\\(\\) == true");
}

}  // namespace

}  // namespace timestamp_test
