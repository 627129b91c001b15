// Tick work item: arming on the system timer, expiry, cancellation and
// disarming.
#include "TickWorkItem.hpp"

#include "LogPrint.h"
#include "TimerBio.h"

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::GetSystemTimer;
using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::SafeObjectLock;

namespace tick_work_item {
namespace {
constexpr const char* TickModule = "sources/sources/internal/TickWorkItem";
}  // namespace
}  // namespace tick_work_item

void TickWorkItemRelay::Expired(const RawPtr& /*argument*/, unsigned long /*now*/) {
    // Empty once the item is being destroyed; a live item is kept for the call.
    SharedPtr<TickWorkItem> item = target.Lock();
    if (item) {
        item->TickTimerExpired();
    }
}

TickWorkItem::~TickWorkItem() {
    if (IsInstanced()) {
        DisposeForDestruction();
    }
}

TickState::scope TickWorkItem::ReadState() const {
    SafeObjectLock lock(*this);
    return state;
}

uint64_t TickWorkItem::GetDeadline() const {
    SafeObjectLock lock(*this);
    return deadline;
}

void TickWorkItem::TryStart() {
    SafeObjectLock lock(*this);
    if (state != TickState::Idle) {
        return;
    }
    SharedPtr<MultiDelaysTimer> systemTimer = GetSystemTimer();
    if (!systemTimer) {
        RaiseConditionViolation("objInstanced() == true", tick_work_item::TickModule, __LINE__);
    }
    const uint64_t now = TIMERBIO_GetTimeUs();
    if (delayUs == 0) {
        deadline = now;
        lock.PassOn();
        SetFinalState(TickState::Elapsed);
        return;
    }
    if (!relay) {
        relay = MakeShared<TickWorkItemRelay>();
        SharedPtr<TickWorkItem> self = SharedPtr<TickWorkItem>::FromObject(this);
        if (!relay || !self) {
            RaiseConditionViolation("objInstanced() == true", tick_work_item::TickModule, __LINE__);
        }
        relay->target = self;
    }
    bool added = false;
    systemTimer->AddDelay(now + delayUs, relay->tickTimerExpiredDelegate, RawPtr(relay), added);
    if (!added) {
        // The timer is disposed: deliver at once rather than lose the tick.
        deadline = ~0ull;
        lock.PassOn();
        SetFinalState(TickState::Elapsed);
        return;
    }
    state = TickState::Armed;
    timer = systemTimer;
    deadline = now + delayUs;
}

void TickWorkItem::TickTimerExpired() {
    Lock();
    SetFinalState(TickState::Elapsed);
}

void TickWorkItem::SetFinalState(TickState::scope finalState) {
    if (IsInFinalState()) {
        Unlock();
        return;
    }
    state = finalState;
    LockState();
    // Notify drops the timer reference once the lock is free.
    Notify();
}

void TickWorkItem::Notify() {
    SharedPtr<MultiDelaysTimer> released = TakeTimerReference();
    Promise<TickState::scope>::Notify();
}

bool TickWorkItem::TryCancel() {
    if (timer && relay) {
        (void)timer->Cancel(relay->tickTimerExpiredDelegate);
    }
    state = TickState::Cancelled;
    return true;
}

void TickWorkItem::Disarm() {
    if (timer && relay) {
        (void)timer->Cancel(relay->tickTimerExpiredDelegate);
    }
    timer.Reset();
}

}  // namespace ORK710_NS
