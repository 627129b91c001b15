// Trace channels (DbgPrint), Traceable and the process-wide tracer.
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "TimerBio.h"
#include "ZIDUD.Debug.hpp"
#include "ZIDUD.Threading.hpp"

namespace VivedOzuzoveDezezazudNs {
namespace Debug {

namespace dbg_print {
namespace {

// Passed with the number below to RaiseConditionViolation as the place of the failed check; that
// number is not a line of this source.
constexpr const char* TraceableModule = "references/VivedOzuzoveDezezazud/sources/Traceable";
constexpr int ChannelAllocationLine = 138;

// Lives from static initialisation to process exit; the registry goes first
// on the way out, while the event it is subscribed with still exists.
struct TracerState {
    Threading::Mutex mutex{"Tracer.Mutex"};
    TraceLineDelegate event;
    std::map<std::string, SharedPtr<DbgPrint>> registry ZIDUD_GUARDED_BY(mutex);
};

// The local static is built by whichever call comes first, so a static initialiser elsewhere that
// makes a channel before tracerAtStart runs still finds a complete state.
TracerState& State() {
    static TracerState state;
    return state;
}

// Made before main runs, so that it outlives every channel made later.
[[maybe_unused]] const TracerState& tracerAtStart = State();

// Shared by all channels, so the delta in a stamp counts from the last non-empty print on any of
// them. It is atomic because two channels print under two different mutexes.
std::atomic<uint64_t> lastPrintTimeUs{0};

// Holds the tracer mutex for the enclosing scope.
class ZIDUD_SCOPED_CAPABILITY TracerLock {
public:
    explicit TracerLock(TracerState& tracer) ZIDUD_ACQUIRE(tracer.mutex) : tracer_(tracer) {
        (void)tracer_.mutex.WaitOne();
    }
    ~TracerLock() ZIDUD_RELEASE() { (void)tracer_.mutex.ReleaseMutex(); }
    TracerLock(const TracerLock&) = delete;
    TracerLock& operator=(const TracerLock&) = delete;

private:
    TracerState& tracer_;
};

constexpr uint64_t MicrosecondsPerSecond = 1000000u;
constexpr uint64_t MicrosecondsPerDay = 86400u * MicrosecondsPerSecond;

}  // namespace
}  // namespace dbg_print

// ---------------------------------------------------------------- Tracer

TraceLineDelegate& Tracer::Event() {
    return dbg_print::State().event;
}

// The pointer is copied under the lock, so the caller's channel stays alive even if its Traceable
// unregisters it right afterwards. An unknown name gives an empty pointer.
SharedPtr<DbgPrint> Tracer::Lookup(const std::string& channelName) {
    using namespace dbg_print;
    TracerState& tracer = State();
    TracerLock lock(tracer);
    const auto found = tracer.registry.find(channelName);
    return found != tracer.registry.end() ? found->second : SharedPtr<DbgPrint>();
}

int Tracer::Count() {
    dbg_print::TracerState& tracer = dbg_print::State();
    dbg_print::TracerLock lock(tracer);
    return static_cast<int>(tracer.registry.size());
}

uint64_t Tracer::ExchangeLastPrintTime(uint64_t timeUs) noexcept {
    // Relaxed order is enough: the swap of the one value must be atomic, but no other data is
    // published through it.
    return dbg_print::lastPrintTimeUs.exchange(timeUs, std::memory_order_relaxed);
}

// ---------------------------------------------------------------- DbgPrint

DbgPrint::DbgPrint(const std::string& channelName) : name(channelName) {}

DbgPrint::~DbgPrint() {
    // A channel that never printed has no mutex to destroy.
    if (mutexCreated.load(std::memory_order_acquire)) {
        (void)GOS_mutex_destroy(&mutex);
    }
}

// The mutex is made by the first print; the tracer mutex keeps two first
// prints on different threads from making it twice.
bool DbgPrint::EnsureMutex() noexcept {
    // The acquire pairs with the release store below: a thread that sees true also sees the
    // finished mutex. Later prints leave here without touching the tracer mutex.
    if (mutexCreated.load(std::memory_order_acquire)) {
        return true;
    }
    dbg_print::TracerLock lock(dbg_print::State());
    // Checked again under the lock, since another thread may have made the mutex while this one
    // waited. A failed creation leaves the flag false, so that print is dropped and the next one
    // tries again.
    if (!mutexCreated.load(std::memory_order_relaxed) && GOS_mutex_create(&mutex, "DbgPrint mutex") == GOS_OK) {
        mutexCreated.store(true, std::memory_order_release);
    }
    return mutexCreated.load(std::memory_order_relaxed);
}

// Gives [days.]hh:mm:ss[.mmm]. For 90061001234 us, v is 90061001000, days is 1 and inDay is
// 3661001000, which makes 1 hour, 1 minute, 1 second and 1 ms: "1.01:01:01.001".
std::string DbgPrint::FormatTime(uint64_t timeUs) {
    using namespace dbg_print;
    // Cutting to whole milliseconds leaves rest at either 0 or at least 1000, so the fraction is
    // left out exactly when its three digits would be 000.
    const uint64_t v = timeUs / 1000u * 1000u;
    const uint64_t days = v / MicrosecondsPerDay;
    const uint64_t inDay = v % MicrosecondsPerDay;
    const int hours = static_cast<int>(inDay / (3600u * MicrosecondsPerSecond));
    const int minutes = static_cast<int>(inDay / (60u * MicrosecondsPerSecond) % 60u);
    const int seconds = static_cast<int>(inDay / MicrosecondsPerSecond % 60u);
    const uint64_t rest = v % MicrosecondsPerSecond;
    const int milliseconds = static_cast<int>(rest / 1000u);
    char formatted[64];
    if (days == 0) {
        if (rest >= 1000u) {
            std::snprintf(formatted, sizeof formatted, "%02d:%02d:%02d.%03d", hours, minutes, seconds, milliseconds);
        } else {
            std::snprintf(formatted, sizeof formatted, "%02d:%02d:%02d", hours, minutes, seconds);
        }
    } else if (rest >= 1000u) {
        std::snprintf(formatted, sizeof formatted, "%" PRIu64 ".%02d:%02d:%02d.%03d", days, hours, minutes, seconds,
                      milliseconds);
    } else {
        std::snprintf(formatted, sizeof formatted, "%" PRIu64 ".%02d:%02d:%02d", days, hours, minutes, seconds);
    }
    return formatted;
}

std::string DbgPrint::FormatStamp(uint64_t timeUs, uint64_t previousUs, const char* task, int priority) {
    // Microseconds become milliseconds: prints 2500 us apart show "2.50".
    const double deltaMs = static_cast<double>(timeUs - previousUs) * 0.001;
    char stamp[160 + GOS_NAME_MAX];
    std::snprintf(stamp, sizeof stamp, "<%s - %.2f> {%s:%02d} ", FormatTime(timeUs).c_str(), deltaMs, task, priority);
    return stamp;
}

void DbgPrint::Print(const char* format, ...) {
    if (!EnsureMutex()) {
        return;
    }
    // Held to the end of the call, because text is one buffer per channel and the history changes
    // below. Output handlers therefore run with this channel's mutex held.
    GosMutexLock lock(mutex);
    va_list arguments;
    va_start(arguments, format);
    // A message longer than text is cut to fit and still printed; a negative result is a
    // formatting error and drops the line.
    const int formatted = std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    if (formatted < 0) {
        return;
    }
    std::string line;
    // An empty message becomes a bare line end: it gets no stamp and does not move the shared last
    // print time.
    if (text[0] != '\0') {
        const uint64_t now = TIMERBIO_GetTimeUs();
        const uint64_t previous = Tracer::ExchangeLastPrintTime(now);
        char task[GOS_NAME_MAX + 1] = "Unknown";
        int priority = -1;
        // Threads outside the layer's task table are "Unknown" with priority -1.
        const GosTaskHandle self = GOS_get_self_task();
        if (self != 0) {
            // After a failed call the buffer is filled again instead of trusting what the call
            // left in it.
            if (GOS_task_get_name(self, task, sizeof task) != GOS_OK || task[0] == '\0') {
                std::snprintf(task, sizeof task, "Unknown");
            }
            uint32_t value = 0;
            if (GOS_task_get_priority(self, &value) == GOS_OK) {
                priority = static_cast<int>(value);
            }
        }
        line = FormatStamp(now, previous, task, priority);
        line += '[';
        line += name;
        line += "] ";
        line += text;
    }
    line += "\r\n";
    // A negative level silences the channel, though the last print time has already moved. Level 0
    // sends the line and keeps it in the history; higher levels send it without keeping it.
    if (level >= 0) {
        {
            const SharedPtr<DbgPrint> self = SharedPtr<DbgPrint>::FromObject(this);
            OutputEvent.Invoke(self, line);
        }
        if (consoleEcho == 1) {
            std::printf("%s", line.c_str());
        }
        if (level == 0) {
            // One old line leaves for each new one once the limit is reached, so the history stays
            // at HistoryLimit lines.
            if (history.size() >= HistoryLimit) {
                history.pop_front();
            }
            history.push_back(line);
        }
    }
}

std::deque<std::string> DbgPrint::GetHistory() {
    // With no mutex made there is nothing to lock, and no print has got as far as adding a line.
    if (!mutexCreated.load(std::memory_order_acquire)) {
        return history;
    }
    GosMutexLock lock(mutex);
    return history;
}

// ---------------------------------------------------------------- Traceable

Traceable::Traceable(const std::string& channelName) {
    using namespace dbg_print;
    if (!IsInstanced()) {
        return;
    }
    // The qualified call names the base version outright; virtual dispatch could not reach a
    // derived override from this constructor anyway.
    const std::string channel = channelName.empty() ? Object::ToString() : channelName;
    debugPrint_ = MakeShared<DbgPrint>(channel);
    if (!debugPrint_) {
        RaiseConditionViolation("debugPrint_ != NULL", TraceableModule, ChannelAllocationLine);
    }
    {
        TracerState& tracer = State();
        TracerLock lock(tracer);
        // The first channel of a name keeps it; later ones are not registered.
        if (tracer.registry.find(channel) == tracer.registry.end()) {
            // Subscribing happens together with registering, so a channel whose name was taken is
            // not connected to the tracer event here, and Dispose has nothing to undo for it.
            debugPrint_->OutputEvent.Subscribe(tracer.event);
            tracer.registry.emplace(channel, debugPrint_);
        }
    }
    // Marks a live channel for Dispose, whether or not it was registered.
    traceState = 2;
}

Traceable::~Traceable() {
    if (IsInstanced()) {
        // Qualified because the derived parts are already destroyed at this point. After an
        // earlier Dispose the traceState test skips the registry work.
        Traceable::Dispose();
    }
    debugPrint_.Reset();
}

void Traceable::Dispose() {
    using namespace dbg_print;
    if (traceState == 2 && debugPrint_) {
        {
            // The inner scope releases the tracer mutex before debugPrint_ is reset. Erasing the
            // entry drops one reference while debugPrint_ still holds another, so the channel is
            // not destroyed under the lock.
            TracerState& tracer = State();
            TracerLock lock(tracer);
            // Only the entry of this very channel is removed: a traceable whose
            // name was taken leaves the first channel registered.
            const auto found = tracer.registry.find(debugPrint_->name);
            if (found != tracer.registry.end() && found->second == debugPrint_) {
                debugPrint_->OutputEvent.Unsubscribe(tracer.event);
                tracer.registry.erase(found);
            }
        }
        debugPrint_.Reset();
        traceState = 0;
    }
    instanced_ = 0;
}

}  // namespace Debug
}  // namespace VivedOzuzoveDezezazudNs
