// Debug tracing and timestamps: Traceable objects own a named print channel
// (DbgPrint) that formats time-stamped trace lines, raises them on its output
// event and keeps the latest; the process-wide tracer registers the channels
// by name. Timestamp records traces of timed events and its snapshots dump
// one trace with the events of other traces that fell in between.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>

#include "Gos.h"
#include "ZIDUD.Delegate.hpp"
#include "ZIDUD.SmartPtr.hpp"
#include "ZIDUD.String.hpp"
#include "ZIDUD.hpp"

namespace VivedOzuzoveDezezazudNs {
namespace Debug {

class DbgPrint;

using TraceLineDelegate = Delegate2<const SharedPtr<DbgPrint>&, const std::string&>;
using TraceLineHandler = BaseDelegate2<const SharedPtr<DbgPrint>&, const std::string&>;

// A named print channel. Made only by Traceable, shared by it and the tracer.
class alignas(64) DbgPrint {
public:
    static constexpr int TextSize = 1024;
    static constexpr std::size_t HistoryLimit = 100;

    explicit DbgPrint(const std::string& channelName);
    ~DbgPrint();
    DbgPrint(const DbgPrint&) = delete;
    DbgPrint& operator=(const DbgPrint&) = delete;

    // Formats one message (cut to 1023 characters) into a trace line,
    // "<time - delta ms> {task:priority} [channel] message\r\n", and hands it
    // to the output event, standard output (consoleEcho 1) and the history
    // (level 0). A negative level drops the line. A handler must not print
    // on the same channel.
    void Print(const char* format, ...) __attribute__((format(printf, 2, 3)));

    // A copy of the latest lines, oldest first.
    std::deque<std::string> GetHistory();

    // The time part of a trace line for t microseconds, cut to milliseconds:
    // "hh:mm:ss[.mmm]" below one day, "d.hh:mm:ss[.mmm]" from then on.
    static std::string FormatTime(uint64_t timeUs);
    // The stamp of a line taken at t after the previous one at previousUs,
    // with the task's name and priority: "<time - delta> {task:prio} ".
    static std::string FormatStamp(uint64_t timeUs, uint64_t previousUs, const char* task, int priority);

    TraceLineDelegate OutputEvent;
    std::string name;
    int32_t level = 0;
    int32_t consoleEcho = 0;
    char text[TextSize] = {};
    alignas(64) GosMutex mutex;
    std::deque<std::string> history;
    std::atomic<bool> mutexCreated{false};

private:
    bool EnsureMutex() noexcept;
};

// A class with a named print channel: derived classes print with
// debugPrint_->Print. The first channel of a name is registered with the
// tracer; later ones of the same name still print but are not registered.
class Traceable : public virtual Object {
public:
    explicit Traceable(const std::string& channelName);
    ~Traceable() override;
    Traceable(const Traceable&) = delete;
    Traceable& operator=(const Traceable&) = delete;

    // Unregisters (only the own channel's entry) and releases the channel.
    void Dispose() override;

    const SharedPtr<DbgPrint>& GetDebugPrint() const noexcept { return debugPrint_; }

protected:
    SharedPtr<DbgPrint> debugPrint_;
    int32_t traceState = 0;
};

// The process-wide tracer: the registry of channels by name and the event
// that every registered channel's lines reach.
class Tracer {
public:
    // Subscribe a handler here to see every line of every registered channel.
    static TraceLineDelegate& Event();
    // The channel registered under the name, or empty.
    static SharedPtr<DbgPrint> Lookup(const std::string& channelName);
    static int Count();

    // Time of the latest print of any channel (microseconds of the board clock).
    static uint64_t ExchangeLastPrintTime(uint64_t timeUs) noexcept;
};

// Traces of timed events. Recording costs one relaxed load while stopped;
// use the ZIDUD_TIMESTAMP macros so that the source place is filled in.
class Timestamp : public SafeObject {
public:
    // One event; its lock guards its links. Forward links (SequenceNext,
    // EventNext) are strong and the backward link is weak, so the links
    // form no cycle; the chain of events is held from its first event by
    // the Timestamp and by every snapshot.
    class Entry : public SafeObject {
    public:
        Entry() noexcept = default;
        ~Entry() override;

        // The previous event of the same trace, read under this entry's lock.
        SharedPtr<Entry> GetSequencePrevious() const;

        uint64_t SequenceId = 0;
        uint64_t EventId = 0;
        const char* Text = "";
        const char* Source = "";
        int32_t Line = 0;
        uint64_t StartTime = 0;
        uint64_t EndTime = 0;
        SharedPtr<Entry> SequenceNext;
        SharedPtr<Entry> EventNext;
        WeakPtr<Entry> SequencePrevious;
    };

    using TraceMap = std::map<uint64_t, SharedPtr<Entry>>;

    class Snapshoot {
    public:
        static constexpr int BufferSize = 1024;

        // Appends the text of the trace that ends with last to out; false
        // when an entry line could not be formatted. Broken links are a
        // broken contract.
        bool Dump(const SharedPtr<Entry>& last, String& out);

        TraceMap traces;
        char buffer[BufferSize] = {};
        // Holds every event from the first recorded one on, so the events
        // between those of a dumped trace stay available.
        SharedPtr<Entry> firstEntry;
    };

    using Clock = uint64_t (*)();

    // Microseconds of the monotonic clock.
    static uint64_t MonotonicUs() noexcept;

    Timestamp() noexcept;
    // A clock of the caller's choice (the event times are read from it).
    explicit Timestamp(Clock clock) noexcept;
    ~Timestamp() override;

    void Start();
    void Stop();
    void Clear();
    SharedPtr<Snapshoot> TakeSnapshot();

    bool IsEnabled() const noexcept { return enabled.load(std::memory_order_relaxed); }

    // Records an event of the trace sequenceId (starting the trace when it
    // has none active). Text and source must live as long as the entries
    // (string literals). Nothing happens while stopped.
    void Take(uint64_t sequenceId, const char* text, const char* source, int line) {
        if (__builtin_expect(IsEnabled(), 0)) {
            Record(sequenceId, text, source, line, false);
        }
    }
    // Records the trace's last event and moves the trace to the finished ones.
    void TakeLast(uint64_t sequenceId, const char* text, const char* source, int line) {
        if (__builtin_expect(IsEnabled(), 0)) {
            Record(sequenceId, text, source, line, true);
        }
    }

    std::atomic<bool> enabled{false};
    TraceMap activeTraces;
    TraceMap finishedTraces;
    SharedPtr<Entry> lastEntry;

private:
    void Record(uint64_t sequenceId, const char* text, const char* source, int line, bool last);

    Clock clock_;
    uint64_t nextEventId_ = 1;
    SharedPtr<Entry> firstEntry_;
};

}  // namespace Debug
}  // namespace VivedOzuzoveDezezazudNs

// Records an event of a trace at this place of the source.
#define ZIDUD_TIMESTAMP(timestamp, sequenceId, text) (timestamp).Take((sequenceId), (text), __FILE__, __LINE__)
// Records the last event of a trace at this place of the source.
#define ZIDUD_TIMESTAMP_LAST(timestamp, sequenceId, text) \
    (timestamp).TakeLast((sequenceId), (text), __FILE__, __LINE__)
