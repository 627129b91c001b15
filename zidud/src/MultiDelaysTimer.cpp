// MultiDelaysTimer: pending delays sorted by expiry on a single fine timer,
// and the process-wide system timer. Expiries are kept on the monotonic
// clock, so a step of the board clock (time sync, a client setting the
// clock) neither fires pending delays early nor holds them back; handlers
// are handed board time, the time stamps the rest of the program uses.
#include "ZIDUD.Timer.hpp"

#include <cstdio>
#include <vector>

#include "LogPrint.h"
#include "TimerBio.h"
#include "ZIDUD.Threading.hpp"

namespace VivedOzuzoveDezezazudNs {

namespace multi_delays_timer {
namespace {
constexpr const char* MultiDelaysTimerModule = "references/VivedOzuzoveDezezazud/sources/MultiDelaysTimer";
}  // namespace
}  // namespace multi_delays_timer

MultiDelaysTimer::MultiDelaysTimer() {
    if (!IsInstanced()) {
        return;
    }
    if (FINETIMER_Create(&timer_, &MultiDelaysTimer::OnTimerExpired, this) != FINETIMER_OK) {
        instanced_ = 0;
        return;
    }
    created_ = 1;
}

MultiDelaysTimer::~MultiDelaysTimer() {
    Dispose();
    DestroyPending();
}

void MultiDelaysTimer::DestroyPending() {
    PendingSet pending;
    {
        SafeObjectLock lock(*this);
        pending.swap(pending_);
    }
    for (PendingDelay* delay : pending) {
        delete delay;
    }
}

void MultiDelaysTimer::Dispose() {
    SafeObjectLock lock(*this);
    bool remove = false;
    if (IsInstanced()) {
        if (created_ != 0) {
            created_ = 0;
            remove = true;
        }
        instanced_ = 0;
    }
    lock.UnlockForWait();
    // Deleting waits for a running expiry pass, which takes the lock.
    if (remove) {
        (void)FINETIMER_Delete(&timer_);
    }
}

int MultiDelaysTimer::PendingCount() const {
    SafeObjectLock lock(*this);
    return IsInstanced() ? static_cast<int>(pending_.size()) : -1;
}

// Arms for the distance to expiryUs; distances beyond one arming are covered
// by re-arming at each expiry until the delay is due.
void MultiDelaysTimer::ArmLocked(uint64_t expiryUs, uint64_t now, const char* contract) {
    const uint64_t distance = expiryUs > now ? expiryUs - now : 1;
    const uint32_t arming = static_cast<uint32_t>(distance < MaxArmingUs ? distance : MaxArmingUs);
    if (FINETIMER_Start(&timer_, arming) != FINETIMER_OK) {
        RaiseConditionViolation(contract, multi_delays_timer::MultiDelaysTimerModule, __LINE__);
    }
}

void MultiDelaysTimer::Insert(PendingDelay* delay, uint64_t now) {
    // Equal expiry times keep their insertion order (multiset inserts last).
    const auto inserted = pending_.insert(delay);
    if (inserted == pending_.begin()) {
        ArmLocked(delay->expiryTime, now, "armTimer(*insIt, timestamp)");
    }
}

void MultiDelaysTimer::AddAt(uint64_t expiryUs, Subscriber& subscriber, const RawPtr& argument) {
    const uint64_t now = TIMERBIO_GetMonotonicUs();
    auto* delay = new PendingDelay();
    delay->delegate2.Subscribe(subscriber);
    delay->argument = argument;
    delay->startTime = now;
    delay->expiryTime = expiryUs;
    delay->delay = expiryUs > now ? expiryUs - now : 0;
    Insert(delay, now);
}

uint64_t MultiDelaysTimer::MonotonicOf(uint64_t boardUs) {
    const int64_t offset = TIMERBIO_GetMonotonicMinusBoardUs();
    if (!boardOffsetKnown_ || offset - boardOffset_ > BoardOffsetToleranceUs ||
        boardOffset_ - offset > BoardOffsetToleranceUs) {
        boardOffset_ = offset;
        boardOffsetKnown_ = true;
    }
    const int64_t monotonic = static_cast<int64_t>(boardUs) + boardOffset_;
    return monotonic > 0 ? static_cast<uint64_t>(monotonic) : 0;
}

void MultiDelaysTimer::AddDelay(uint64_t expiryUs, Subscriber& subscriber, const RawPtr& argument, bool& added) {
    added = false;
    SafeObjectLock lock(*this);
    if (!IsInstanced()) {
        return;
    }
    if (TIMERBIO_GetTimeUs() >= expiryUs) {
        return;
    }
    AddAt(MonotonicOf(expiryUs), subscriber, argument);
    added = true;
}

void MultiDelaysTimer::AddDelay(uint32_t delayUs, Subscriber& subscriber, const RawPtr& argument) {
    SafeObjectLock lock(*this);
    if (!IsInstanced() || delayUs == 0) {
        return;
    }
    AddAt(TIMERBIO_GetMonotonicUs() + delayUs, subscriber, argument);
}

int MultiDelaysTimer::CancelMatching(Subscriber& subscriber, const RawPtr* argument) {
    SafeObjectLock lock(*this);
    if (!IsInstanced()) {
        return 0;
    }
    for (auto it = pending_.begin(); it != pending_.end();) {
        PendingDelay* delay = *it;
        const bool match = delay->delegate2.Contains(subscriber) &&
                           (argument == nullptr || delay->argument.GetObject() == argument->GetObject());
        if (match) {
            it = pending_.erase(it);
            delete delay;
        } else {
            ++it;
        }
    }
    return 1;
}

int MultiDelaysTimer::Cancel(Subscriber& subscriber) {
    return CancelMatching(subscriber, nullptr);
}

int MultiDelaysTimer::Cancel(Subscriber& subscriber, const RawPtr& argument) {
    return CancelMatching(subscriber, &argument);
}

void MultiDelaysTimer::OnTimerExpired(void* argument) {
    auto* self = static_cast<MultiDelaysTimer*>(argument);
    SafeObjectLock lock(*self);
    if (!self->IsInstanced()) {
        return;
    }
    uint64_t now = TIMERBIO_GetMonotonicUs();
    std::vector<PendingDelay*> due;
    for (;;) {
        // Take every due delay out, in order; the handlers run without the lock.
        while (!self->pending_.empty() && (*self->pending_.begin())->expiryTime <= now) {
            due.push_back(*self->pending_.begin());
            self->pending_.erase(self->pending_.begin());
        }
        lock.Unlock();
        const unsigned long boardNow = static_cast<unsigned long>(TIMERBIO_GetTimeUs());
        for (PendingDelay* delay : due) {
            delay->delegate1.Invoke(delay->argument);
            delay->delegate2.Invoke(delay->argument, boardNow);
            delete delay;
        }
        due.clear();

        lock.Relock();
        if (!self->IsInstanced() || self->pending_.empty()) {
            return;
        }
        now = TIMERBIO_GetMonotonicUs();
        const PendingDelay* earliest = *self->pending_.begin();
        if (earliest->expiryTime > now) {
            self->ArmLocked(earliest->expiryTime, now, "armTimer(*it, current)");
            return;
        }
    }
}

// ---------------------------------------------------------------- system timer

namespace multi_delays_timer {
namespace {

// The system timer lives as long as the process: the fine-timer thread may still
// deliver an expiry while static destructors run at exit, so neither the guard nor
// the reference is ever destroyed.
Threading::Mutex& SystemTimerGuard() {
    static Threading::Mutex* guard = new Threading::Mutex("SystemTimer");
    return *guard;
}

SharedPtr<MultiDelaysTimer>& SystemTimerReference() {
    static SharedPtr<MultiDelaysTimer>* reference = new SharedPtr<MultiDelaysTimer>();
    return *reference;
}

}  // namespace
}  // namespace multi_delays_timer

int InitializeSystemTimer() {
    using namespace multi_delays_timer;
    SharedPtr<MultiDelaysTimer> timer = MakeShared<MultiDelaysTimer>();
    SharedPtr<MultiDelaysTimer> previous;
    SystemTimerGuard().WaitOne();
    previous = SystemTimerReference();
    SystemTimerReference() = timer;
    SystemTimerGuard().ReleaseMutex();
    previous = nullptr;
    if (!timer) {
        // Plain standard output: the board clock has no base time yet.
        std::puts("SystemTimer initialization error!");
        return -1;
    }
    TIMERBIO_SetBaseTimeNs(TIMERBIO_GetRealTimeNs());
    LogPrint("SystemTimer initialization OK.");
    return 0;
}

SharedPtr<MultiDelaysTimer> GetSystemTimer() {
    using namespace multi_delays_timer;
    SystemTimerGuard().WaitOne();
    SharedPtr<MultiDelaysTimer> timer = SystemTimerReference();
    SystemTimerGuard().ReleaseMutex();
    return timer;
}

void ReleaseSystemTimer() {
    using namespace multi_delays_timer;
    SystemTimerGuard().WaitOne();
    SharedPtr<MultiDelaysTimer> previous = SystemTimerReference();
    SystemTimerReference() = nullptr;
    SystemTimerGuard().ReleaseMutex();
}

}  // namespace VivedOzuzoveDezezazudNs
