// Timer: a named fine timer with a period that ticks once or re-arms itself.
//
// The fine timer's stop and delete wait for a running expiry callback, and
// the callback takes the object lock; so they are never called with the lock
// held. A stop only marks the timer idle under the lock (re-arming replaces a
// pending expiry anyway), and the callback checks, under the lock, that it
// belongs to the current arming before it ticks.
#include "ZIDUD.Timer.hpp"

#include <pthread.h>

namespace VivedOzuzoveDezezazudNs {

namespace timer {
namespace {
constexpr int FineTimerCreated = 2;
}  // namespace
}  // namespace timer

Timer::Timer(const std::string& name) : name_(name) {
    if (!IsInstanced()) {
        return;
    }
    if (FINETIMER_Create(&timer_, &Timer::OnExpired, this) != FINETIMER_OK) {
        instanced_ = 0;
        return;
    }
    created_ = timer::FineTimerCreated;
}

Timer::~Timer() {
    {
        SafeObjectLock lock(*this);
        if (IsInstanced()) {
            DisposeCore();
        }
    }
    DeleteFineTimer();
}

void Timer::ArmLocked() {
    tickArgument_.Reset();
    if (startArgument_) {
        tickArgument_ = startArgument_;
    }
    if (FINETIMER_Start(&timer_, period_) == FINETIMER_OK) {
        running_ = true;
    }
}

bool Timer::Start() {
    SafeObjectLock lock(*this);
    if (!IsInstanced()) {
        return false;
    }
    if (period_ != 0) {
        // Arming again replaces a pending expiry of the earlier arming.
        running_ = false;
        ArmLocked();
    }
    return running_;
}

void Timer::Stop() {
    SafeObjectLock lock(*this);
    if (!IsInstanced()) {
        return;
    }
    running_ = false;
    tickArgument_.Reset();
}

void Timer::SetInterval(uint32_t milliseconds) {
    SafeObjectLock lock(*this);
    if (!IsInstanced()) {
        return;
    }
    period_ = milliseconds > UINT32_MAX / 1000u ? UINT32_MAX : milliseconds * 1000u;
    if (period_ != 0 && running_) {
        running_ = false;
        ArmLocked();
    }
}

void Timer::SetAutoReset(bool autoReset) {
    SafeObjectLock lock(*this);
    if (!IsInstanced()) {
        return;
    }
    autoReset_ = autoReset;
    if (period_ != 0 && running_) {
        running_ = false;
        ArmLocked();
    }
}

void Timer::SetStartArgument(const RawPtr& argument) {
    SafeObjectLock lock(*this);
    if (IsInstanced()) {
        startArgument_ = argument;
    }
}

bool Timer::IsRunning() const {
    SafeObjectLock lock(*this);
    return IsInstanced() && running_;
}

std::string Timer::GetName() const {
    SafeObjectLock lock(*this);
    return IsInstanced() ? name_ : std::string();
}

void Timer::Dispose() {
    {
        SafeObjectLock lock(*this);
        if (IsInstanced()) {
            DisposeCore();
        }
    }
    DeleteFineTimer();
}

void Timer::DisposeCore() {
    if (created_ == timer::FineTimerCreated) {
        running_ = false;
        tickArgument_.Reset();
        startArgument_.Reset();
        created_ = 0;
        deletePending_ = true;
    }
    instanced_ = 0;
}

void Timer::DeleteFineTimer() {
    SafeObjectLock lock(*this);
    const bool remove = deletePending_;
    deletePending_ = false;
    // Deleting waits for a running tick, which takes the lock.
    lock.UnlockForWait();
    if (remove) {
        (void)FINETIMER_Delete(&timer_);
    }
}

void Timer::OnExpired(void* argument) {
    auto* self = static_cast<Timer*>(argument);
    SafeObjectLock lock(*self);
    if (!self->IsInstanced() || !self->running_) {
        return;
    }
    // An expiry whose arming was replaced while it waited for the lock finds
    // the record armed again: it is not this arming's expiry.
    if (FINETIMER_GetState(&self->timer_) != FINETIMER_STATE_FIRED) {
        return;
    }
    self->running_ = false;
    if (self->autoReset_ && self->period_ != 0) {
        // Re-armed before the tick, so the period runs from expiry to expiry.
        self->ArmLocked();
    }
    RawPtr tickCopy(self->tickArgument_);
    lock.Unlock();
    self->tick.Invoke(tickCopy);
}

}  // namespace VivedOzuzoveDezezazudNs
