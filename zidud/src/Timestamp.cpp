// Timestamp traces: recording, snapshots and the dump of one trace.
#include <cstdio>
#include <ctime>

#include "ZIDUD.Debug.hpp"

namespace VivedOzuzoveDezezazudNs {
namespace Debug {

namespace timestamp {
namespace {
// Records timed events into traces and prints one finished trace as text. Record links an entry
// into two chains: the events of one sequence id, linked both ways, and the events of the whole
// recorder in order of arrival. The newest entry of an open trace stands in activeTraces until an
// event flagged last moves the trace to finishedTraces, which TakeSnapshot copies along with the
// head of the overall chain. Dump walks from a trace's last event back to its first, then forward,
// using the overall chain to find events of other traces in between.
constexpr const char* TimestampModule = "references/VivedOzuzoveDezezazud/sources/Timestamp";
constexpr int LastEntryLine = 242;
constexpr int BrokenLinkLine = 247;

// Must not return: Dump dereferences the pointer right after the check that leads here.
[[noreturn]] void RaiseMissingEntry() {
    SharedPtr<Timestamp::Entry>::RaiseNotInstanced(__LINE__);
}

// The link under the entry's lock.
SharedPtr<Timestamp::Entry> NextInSequence(const Timestamp::Entry& entry) {
    // The returned pointer is copied before the lock's destructor runs, so SequenceNext is read
    // under the same entry lock that Record holds when it sets it.
    SafeObjectLock lock(entry);
    return entry.SequenceNext;
}
}  // namespace
}  // namespace timestamp

// ---------------------------------------------------------------- Entry

Timestamp::Entry::~Entry() = default;

// Returns an empty pointer for the first event of a trace, whose back link was never set, which is
// how Dump knows where to stop.
SharedPtr<Timestamp::Entry> Timestamp::Entry::GetSequencePrevious() const {
    SafeObjectLock lock(*this);
    SharedPtr<Entry> previous = SequencePrevious.Lock();
    // A link to an event that no longer exists: the chain was not held.
    if (!previous && SequencePrevious.GetCounter() != nullptr) {
        timestamp::RaiseMissingEntry();
    }
    return previous;
}

// ---------------------------------------------------------------- Timestamp

uint64_t Timestamp::MonotonicUs() noexcept {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Whole microseconds, the rest cut off: 2 s and 1500999 ns give 2001500.
    return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

Timestamp::Timestamp() noexcept : clock_(&Timestamp::MonotonicUs) {}

// A null clock falls back to the monotonic one, because Record calls clock_ without a check.
Timestamp::Timestamp(Clock clock) noexcept : clock_(clock != nullptr ? clock : &Timestamp::MonotonicUs) {}

Timestamp::~Timestamp() = default;

void Timestamp::Start() {
    SafeObjectLock lock(*this);
    enabled.store(true, std::memory_order_relaxed);
}

void Timestamp::Stop() {
    SafeObjectLock lock(*this);
    enabled.store(false, std::memory_order_relaxed);
}

// Open traces are dropped too, so the next event with such a sequence id starts a new trace
// without a back link. nextEventId_ is not reset, so event ids keep rising across a clear.
void Timestamp::Clear() {
    SafeObjectLock lock(*this);
    activeTraces.clear();
    finishedTraces.clear();
    // A new chain of events starts; snapshots keep the old one.
    lastEntry.Reset();
    firstEntry_.Reset();
}

SharedPtr<Timestamp::Snapshoot> Timestamp::TakeSnapshot() {
    SharedPtr<Snapshoot> snapshot = MakeShared<Snapshoot>();
    if (!snapshot) {
        return snapshot;
    }
    SafeObjectLock lock(*this);
    snapshot->traces = finishedTraces;
    snapshot->firstEntry = firstEntry_;
    return snapshot;
}

void Timestamp::Record(uint64_t sequenceId, const char* text, const char* source, int line, bool last) {
    // Read before the allocation and the wait for the lock, so that EndTime minus StartTime is the
    // cost of recording itself, which Dump subtracts.
    const uint64_t start = clock_();
    SharedPtr<Entry> entry = MakeShared<Entry>();
    if (!entry) {
        return;
    }
    entry->SequenceId = sequenceId;
    entry->Text = text != nullptr ? text : "";
    entry->Source = source != nullptr ? source : "";
    entry->Line = line;
    entry->StartTime = start;

    SafeObjectLock lock(*this);
    // Tested under the lock that Stop takes: once Stop has returned, no event gets in until the
    // next Start.
    if (!enabled.load(std::memory_order_relaxed)) {
        return;
    }
    entry->EventId = nextEventId_++;
    const auto active = activeTraces.find(sequenceId);
    if (active != activeTraces.end()) {
        Entry& previous = *active->second;
        SafeObjectLock previousLock(previous);
        // The forward link owns the next event while the back link is weak, so the two form no
        // ownership cycle.
        previous.SequenceNext = entry;
        entry->SequencePrevious = active->second;
    }
    if (lastEntry) {
        // lastEntry may be the same event as previous above; that lock was released at the end of
        // its block.
        SafeObjectLock lastLock(*lastEntry);
        lastEntry->EventNext = entry;
    }
    if (!firstEntry_) {
        firstEntry_ = entry;
    }
    lastEntry = entry;
    if (last) {
        if (active != activeTraces.end()) {
            activeTraces.erase(active);
        }
        // A sequence id used again replaces its earlier finished trace.
        finishedTraces[sequenceId] = entry;
    } else if (active != activeTraces.end()) {
        active->second = entry;
    } else {
        activeTraces.emplace(sequenceId, entry);
    }
    entry->EndTime = clock_();
}

// ---------------------------------------------------------------- Snapshoot

bool Timestamp::Snapshoot::Dump(const SharedPtr<Entry>& last, String& out) {
    using namespace timestamp;
    if (!last) {
        RaiseMissingEntry();
    }
    if (NextInSequence(*last)) {
        RaiseConditionViolation("entry->SequenceNext == NULL", TimestampModule, LastEntryLine);
    }
    // Back to the first event of the trace, checking each link both ways.
    SharedPtr<Entry> first = last;
    for (SharedPtr<Entry> previous = first->GetSequencePrevious(); previous;
         previous = first->GetSequencePrevious()) {
        if (NextInSequence(*previous) != first) {
            RaiseConditionViolation("startEntry == entry->SequenceNext", TimestampModule, BrokenLinkLine);
        }
        first = previous;
    }

    // One formatted line (cut to the buffer) and its line end.
    auto emit = [&](int formatted) {
        if (formatted < 0) {
            return false;
        }
        return out.Append(buffer) && out.Append("\r\n");
    };

    if (!emit(std::snprintf(buffer, sizeof buffer, "    %6lu:                          : %s [%s,%d]",
                            static_cast<unsigned long>(first->EventId), first->Text, first->Source, first->Line))) {
        return false;
    }
    uint32_t total = 0;
    uint32_t interruptions = 0;
    SharedPtr<Entry> previous = first;
    for (SharedPtr<Entry> entry = NextInSequence(*first); entry; entry = NextInSequence(*entry)) {
        uint32_t sum = 0;
        const Entry* reference = previous.Get();
        // Events between two neighbours of this trace belong to other traces. Running off the
        // chain before reaching entry means that the two are not joined in it.
        for (const Entry* other = previous->EventNext.Get(); other != entry.Get();
             other = other->EventNext.Get()) {
            if (other == nullptr) {
                RaiseMissingEntry();
            }
            const uint32_t gap = static_cast<uint32_t>(other->StartTime - reference->EndTime);
            const uint32_t cost = static_cast<uint32_t>(other->EndTime - other->StartTime);
            if (!emit(std::snprintf(buffer, sizeof buffer, "       INT: Trace %6lu Event %6lu %8u us (%8u us)",
                                    static_cast<unsigned long>(other->SequenceId),
                                    static_cast<unsigned long>(other->EventId), gap, gap - cost))) {
                return false;
            }
            sum += cost;
            reference = other;
        }
        interruptions += sum;
        // With previous ending at 100, another trace's event lasting from 130 to 135 and entry
        // starting at 180, diff is 80 and sum is 5, so the line shows 80 us (75 us).
        const uint32_t diff = static_cast<uint32_t>(entry->StartTime - previous->EndTime);
        total += diff;
        if (!emit(std::snprintf(buffer, sizeof buffer, "    %6lu: %8u us (%8u us): %s [%s,%d]",
                                static_cast<unsigned long>(entry->EventId), diff, diff - sum, entry->Text,
                                entry->Source, entry->Line))) {
            return false;
        }
        previous = entry;
    }
    return emit(std::snprintf(buffer, sizeof buffer, "    lenght: %8u us (%8u us)", total, total - interruptions));
}

}  // namespace Debug
}  // namespace VivedOzuzoveDezezazudNs
