// Trace channels: the line and time formats, the history, the output
// event, the levels and the tracer registry.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Gos.h"
#include "TimingTestSupport.h"
#include "ZIDUD.Debug.hpp"

namespace trace_test {

namespace {

using namespace VivedOzuzoveDezezazudNs;
using namespace VivedOzuzoveDezezazudNs::Debug;

class Compiler : public Traceable {
public:
    explicit Compiler(const std::string& name) : Traceable(name) {}
    // The reference is usable only while the object still holds its channel, so not after Dispose.
    DbgPrint& Channel() { return *debugPrint_; }
};

// Records the lines and channels it is handed.
struct LineSink : TraceLineHandler {
    std::vector<std::string> lines;
    // These pointers serve for address comparison and do not keep the channels alive.
    std::vector<DbgPrint*> channels;
    void Invoke(const SharedPtr<DbgPrint>& channel, const std::string& line) override {
        channels.push_back(channel.Get());
        lines.push_back(line);
    }
    int Count() const override { return 1; }
    // Equality is identity: two sinks with the same recorded lines are still different
    // subscribers.
    bool Equals(const TraceLineHandler& other) const override { return &other == this; }
};

bool AllDigits(const std::string& text) {
    // Without this check a missing number, such as the part before the dot in ".50", would pass as
    // digits.
    if (text.empty()) {
        return false;
    }
    for (const char c : text) {
        // isdigit is undefined for negative values, which a plain char can hold, hence the cast.
        if (std::isdigit(static_cast<unsigned char>(c)) == 0) {
            return false;
        }
    }
    return true;
}

// "<hh:mm:ss[.mmm] - d.dd> " followed by exactly tail.
bool HasStampThen(const std::string& line, const std::string& tail) {
    // The length test comes first so that the indexing after it stays in range. A stamp with a day
    // prefix such as "<1.01:01:01" is not accepted, because its fourth character is not a colon.
    if (line.size() < 9 || line[0] != '<' || line[3] != ':' || line[6] != ':' || !AllDigits(line.substr(1, 2)) ||
        !AllDigits(line.substr(4, 2)) || !AllDigits(line.substr(7, 2))) {
        return false;
    }
    std::size_t pos = 9;
    // The milliseconds are optional because FormatTime leaves them out when they are zero.
    if (line.compare(pos, 1, ".") == 0) {
        if (!AllDigits(line.substr(pos + 1, 3))) {
            return false;
        }
        pos += 4;
    }
    if (line.compare(pos, 3, " - ") != 0) {
        return false;
    }
    pos += 3;
    const std::size_t close = line.find("> ", pos);
    if (close == std::string::npos) {
        return false;
    }
    const std::string delta = line.substr(pos, close - pos);
    const std::size_t dot = delta.find('.');
    // Exactly two decimals are required: in "1.50" the dot is at 1 and the size is 4, which is 1 +
    // 3.
    if (dot == std::string::npos || !AllDigits(delta.substr(0, dot)) || delta.size() != dot + 3 ||
        !AllDigits(delta.substr(dot + 1))) {
        return false;
    }
    // Skips the "> " and compares the whole rest, so extra text at the end fails too.
    return line.substr(close + 2) == tail;
}

TEST(TraceTest, TimeFormat) {
    struct Case {
        uint64_t us;
        const char* text;
    };
    // Microseconds are cut to milliseconds, not rounded: 59999999 stays at 59.999. A zero
    // millisecond part is dropped, and the day count with its dot appears from 86400000000 us, one
    // full day, on.
    const Case cases[] = {
        {0, "00:00:00"},
        {999, "00:00:00"},
        {1000, "00:00:00.001"},
        {59999999, "00:00:59.999"},
        {3723004999, "01:02:03.004"},
        {86399999999, "23:59:59.999"},
        {86400000000, "1.00:00:00"},
        {90061001000, "1.01:01:01.001"},
        {12 * 86400000000ull + 5000000, "12.00:00:05"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DbgPrint::FormatTime(c.us), c.text) << c.us;
    }
}

TEST(TraceTest, LineStamp) {
    struct Case {
        uint64_t now;
        uint64_t previous;
        const char* task;
        int priority;
        const char* stamp;
    };
    // The number after the dash is the gap since the previous print in milliseconds: 1500 us gives
    // 1.50. It is rounded, so the 5 us of the last case, 0.005 ms, show as 0.01. Priorities are
    // padded to two digits, and longer ones such as 123 are kept whole.
    const Case cases[] = {
        {3723004999, 3723004999 - 1500, "Unknown", -1, "<01:02:03.004 - 1.50> {Unknown:-1} "},
        {2500, 0, "Unknown", -1, "<00:00:00.002 - 2.50> {Unknown:-1} "},  // first line: the whole elapsed time
        {1000000, 1000000, "Acquisition", 5, "<00:00:01 - 0.00> {Acquisition:05} "},
        {90061001000, 90061000995, "T", 123, "<1.01:01:01.001 - 0.01> {T:123} "},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DbgPrint::FormatStamp(c.now, c.previous, c.task, c.priority), c.stamp);
    }
}

TEST(TraceTest, PrintRaisesStampedLinesAndKeepsHistory) {
    Compiler compiler("TraceTest.Print");
    DbgPrint& channel = compiler.Channel();
    EXPECT_FALSE(channel.mutexCreated.load()) << "the mutex is made by the first print";
    LineSink sink;
    channel.OutputEvent.Subscribe(sink);

    channel.Print("Missing argument in %s command", "If");
    EXPECT_TRUE(channel.mutexCreated.load());
    ASSERT_EQ(sink.lines.size(), 1u);
    EXPECT_EQ(sink.channels[0], &channel);
    // The calling thread is not a task of the layer, so the stamp names it Unknown with priority
    // -1.
    EXPECT_TRUE(HasStampThen(sink.lines[0], "{Unknown:-1} [TraceTest.Print] Missing argument in If command\r\n"))
        << sink.lines[0];
    // Checks the helper itself: the letter in the seconds must make it say no, or the expectation
    // above would prove little.
    EXPECT_FALSE(HasStampThen("<00:00:0x - 1.00> {Unknown:-1} [TraceTest.Print] x\r\n", "{Unknown:-1} [TraceTest.Print] x\r\n"));

    // An empty message is the bare line end and leaves the last print time alone.
    const uint64_t marker = 4242;
    const uint64_t saved = Tracer::ExchangeLastPrintTime(marker);
    channel.Print("%s", "");
    // One call does two things: it returns the value in place, which must still be the marker, and
    // puts the saved time back.
    EXPECT_EQ(Tracer::ExchangeLastPrintTime(saved), marker);
    EXPECT_EQ(sink.lines.back(), "\r\n");

    // The history holds the latest 100 lines.
    for (int i = 0; i < 100; ++i) {
        channel.Print("line %d", i);
    }
    const auto history = channel.GetHistory();
    ASSERT_EQ(history.size(), 100u);
    EXPECT_NE(history.front().find("] line 0\r\n"), std::string::npos) << "the first two lines were dropped";
    EXPECT_NE(history.back().find("] line 99\r\n"), std::string::npos);

    // Longer messages are cut to 1023 characters.
    channel.Print("%s", std::string(2000, 'x').c_str());
    const std::string& longLine = sink.lines.back();
    // The text starts two characters after the "]" that closes the channel name. It is 1023
    // characters of message plus the two of the line end, so the line end survives the cut.
    EXPECT_EQ(longLine.size() - longLine.find("] ") - 2, 1023u + 2u);
    // The event calls the sink object itself, and the sink is destroyed before the channel's
    // owner, so it must be taken off first.
    channel.OutputEvent.Unsubscribe(sink);
}

TEST(TraceTest, LevelsAndConsoleEcho) {
    Compiler compiler("TraceTest.Levels");
    DbgPrint& channel = compiler.Channel();
    LineSink sink;
    channel.OutputEvent.Subscribe(sink);

    // A negative level drops the message before both the event and the history.
    channel.level = -1;
    channel.Print("dropped");
    EXPECT_TRUE(sink.lines.empty());
    EXPECT_TRUE(channel.GetHistory().empty());

    // Level 1 still raises the event but stores nothing; only the print at level 0 further down
    // reaches the history.
    channel.level = 1;
    channel.Print("event only");
    EXPECT_EQ(sink.lines.size(), 1u);
    EXPECT_TRUE(channel.GetHistory().empty());

    channel.level = 0;
    channel.consoleEcho = 1;
    // The capture must surround the print, and it is ended before the comparison so that a failure
    // message is not swallowed.
    testing::internal::CaptureStdout();
    channel.Print("echoed");
    const std::string echoed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(echoed, sink.lines.back());
    EXPECT_EQ(channel.GetHistory().size(), 1u);
    channel.OutputEvent.Unsubscribe(sink);
}

TEST(TraceTest, TaskNameAndPriorityOfLayerTasks) {
    ASSERT_TRUE(zidudtest::EnsureTiming());
    Compiler compiler("TraceTest.Task");
    LineSink sink;
    compiler.Channel().OutputEvent.Subscribe(sink);
    // The import gives the calling thread a task identity, so it is done on a thread of its own
    // and leaves the test's main thread unknown to the layer.
    std::thread task([&] {
        GosTaskHandle handle = 0;
        // A failed assertion here leaves only the lambda; the line count checked after the join
        // then stops the test as well.
        ASSERT_EQ(GOS_import_self_task("TraceTask", &handle), GOS_OK);
        compiler.Channel().Print("from a task");
        GOS_clear_self_task(handle);
    });
    task.join();
    ASSERT_EQ(sink.lines.size(), 1u);
    const std::string& line = sink.lines[0];
    const std::size_t at = line.find("{TraceTask:");
    ASSERT_NE(at, std::string::npos) << line;
    int priority = -1;
    int used = 0;
    // %n stores how many characters were read and does not count as a conversion, so a full match
    // returns 1. The next comparison uses that number to find where the message begins.
    ASSERT_EQ(std::sscanf(line.c_str() + at, "{TraceTask:%d}%n", &priority, &used), 1) << line;
    EXPECT_NE(priority, -1) << "the priority of a layer task can be read";
    EXPECT_EQ(line.substr(at + static_cast<std::size_t>(used)), " [TraceTest.Task] from a task\r\n");
    compiler.Channel().OutputEvent.Unsubscribe(sink);
}

TEST(TraceTest, RegistryKeepsTheFirstChannelOfAName) {
    LineSink tracerSink;
    Tracer::Event().Subscribe(tracerSink);
    const int before = Tracer::Count();
    {
        Compiler first("TraceTest.Same");
        auto second = std::make_unique<Compiler>("TraceTest.Same");
        // Two channels with one name make one registry entry, so the count rises by one only.
        EXPECT_EQ(Tracer::Count(), before + 1);
        EXPECT_EQ(Tracer::Lookup("TraceTest.Same").Get(), &first.Channel());

        first.Channel().Print("first");
        second->Channel().Print("second");
        ASSERT_EQ(tracerSink.lines.size(), 1u) << "only the registered channel reaches the tracer";
        EXPECT_NE(tracerSink.lines[0].find("] first"), std::string::npos);

        // Disposing the second must leave the first one registered.
        second->Dispose();
        EXPECT_FALSE(second->IsInstanced());
        EXPECT_FALSE(second->GetDebugPrint());
        second.reset();
        EXPECT_EQ(Tracer::Lookup("TraceTest.Same").Get(), &first.Channel());
        first.Channel().Print("again");
        EXPECT_EQ(tracerSink.lines.size(), 2u);
    }
    // With the registered owner gone its entry goes too, and the count is back at its starting
    // value.
    EXPECT_FALSE(Tracer::Lookup("TraceTest.Same"));
    EXPECT_EQ(Tracer::Count(), before);
    {
        // The name is free again.
        Compiler third("TraceTest.Same");
        EXPECT_EQ(Tracer::Lookup("TraceTest.Same").Get(), &third.Channel());
        third.Channel().Print("third");
    }
    // The third channel took over the free name and so reaches the tracer event: two lines from
    // the first channel plus this one.
    EXPECT_EQ(tracerSink.lines.size(), 3u);
    Tracer::Event().Unsubscribe(tracerSink);
}

TEST(TraceTest, ChannelOutlivesItsTraceableWhileShared) {
    SharedPtr<DbgPrint> kept;
    {
        Compiler compiler("TraceTest.Kept");
        // This second owner keeps the channel alive past the end of the block, while its
        // registration ends with the Compiler.
        kept = compiler.GetDebugPrint();
    }
    ASSERT_TRUE(kept);
    EXPECT_FALSE(Tracer::Lookup("TraceTest.Kept"));
    LineSink sink;
    kept->OutputEvent.Subscribe(sink);
    // An unregistered channel still raises its own event; it is only no longer found by name.
    kept->Print("late");
    EXPECT_EQ(sink.lines.size(), 1u);
    kept->OutputEvent.Unsubscribe(sink);
}

}  // namespace

}  // namespace trace_test
