// Timers on the fine timer: Timer, one named timer with a period that ticks
// once or re-arms itself, and MultiDelaysTimer, many pending delays on one
// fine timer (the process has one, the system timer "SystemTimer").
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "FineTimer.h"
#include "ZIDUD.Delegate.hpp"
#include "ZIDUD.SmartPtr.hpp"
#include "ZIDUD.hpp"

namespace VivedOzuzoveDezezazudNs {

class alignas(64) Timer : public SafeObject, public IDisposable {
public:
    // Ticks run on the "FineTimerThread", outside the timer's lock.
    Delegate1<const RawPtr&> tick;

    // Not instanced when the fine timer cannot be made.
    explicit Timer(const std::string& name);
    ~Timer() override;
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    // Period in milliseconds; a running timer restarts with it.
    void SetInterval(uint32_t milliseconds);
    // Re-arm after every expiry; a running timer restarts.
    void SetAutoReset(bool autoReset);
    // Arms the timer with its period; true when it runs.
    bool Start();
    // Disarms; no tick of an earlier arming runs after this returns, unless
    // it had already begun.
    void Stop();
    // The argument handed to every tick (empty by default).
    void SetStartArgument(const RawPtr& argument);

    void Dispose() override;
    virtual std::string GetName() const;
    std::string ToString() const override { return GetName(); }

    bool IsRunning() const;

protected:
    // Entered with the object lock held.
    virtual void DisposeCore();

private:
    static void OnExpired(void* argument);
    // Arms the fine timer with the period; lock held.
    void ArmLocked();
    // Deletes the fine timer once disposal has marked it for deletion; lock not held.
    void DeleteFineTimer();

    std::string name_;
    RawPtr startArgument_;
    RawPtr tickArgument_;
    bool autoReset_ = false;
    uint32_t period_ = 0;
    bool running_ = false;
    FineTimerRecord timer_{};
    int created_ = 0;
    bool deletePending_ = false;
};

class MultiDelaysTimer : public SafeObject {
public:
    using Subscriber = BaseDelegate2<const RawPtr&, unsigned long>;

    struct PendingDelay {
        Delegate1<const RawPtr&> delegate1;
        Delegate2<const RawPtr&, unsigned long> delegate2;
        RawPtr argument;
        // Monotonic microseconds (TIMERBIO_GetMonotonicUs) of the adding and
        // of the expiry, and the distance between them.
        uint64_t startTime = 0;
        uint64_t expiryTime = 0;
        uint64_t delay = 0;

        PendingDelay() = default;
        PendingDelay(const PendingDelay& other) = default;
        PendingDelay& operator=(const PendingDelay&) = default;
    };

    // Longest single arming of the fine timer; longer distances are covered
    // by several armings.
    static constexpr uint64_t MaxArmingUs = 0xFFFFFFFFull;

    // Not instanced when the fine timer cannot be made.
    MultiDelaysTimer();
    ~MultiDelaysTimer() override;
    MultiDelaysTimer(const MultiDelaysTimer&) = delete;
    MultiDelaysTimer& operator=(const MultiDelaysTimer&) = delete;

    // A delay falling due at the board time expiryUs; added is false when
    // that time is not in the future (or the timer is disposed). It falls due
    // after the distance to that time from now, whatever the board clock
    // does meanwhile.
    void AddDelay(uint64_t expiryUs, Subscriber& subscriber, const RawPtr& argument, bool& added);
    // A delay falling due delayUs microseconds from now; 0 adds nothing.
    // Subscribers are called with the board time of the expiry pass.
    void AddDelay(uint32_t delayUs, Subscriber& subscriber, const RawPtr& argument);
    // Removes every pending delay of the subscriber: 1, or 0 when not instanced.
    int Cancel(Subscriber& subscriber);
    // The same, only for delays whose argument is the given object.
    int Cancel(Subscriber& subscriber, const RawPtr& argument);

    void Dispose() override;

    // Number of pending delays (-1 when not instanced).
    int PendingCount() const;

    static void OnTimerExpired(void* argument);

private:
    struct ByExpiry {
        bool operator()(const PendingDelay* a, const PendingDelay* b) const noexcept {
            return a->expiryTime < b->expiryTime;
        }
    };
    using PendingSet = std::multiset<PendingDelay*, ByExpiry>;

    // Lock held: a pending delay falling due at expiryUs of the monotonic clock.
    void AddAt(uint64_t expiryUs, Subscriber& subscriber, const RawPtr& argument) ZIDUD_REQUIRES(this);
    // Lock held: the monotonic time of a board time (see boardOffset_).
    uint64_t MonotonicOf(uint64_t boardUs) ZIDUD_REQUIRES(this);
    void Insert(PendingDelay* delay, uint64_t now);
    void ArmLocked(uint64_t expiryUs, uint64_t now, const char* contract);
    int CancelMatching(Subscriber& subscriber, const RawPtr* argument);
    void DestroyPending();

    PendingSet pending_;
    // Monotonic minus board time as last read. It is kept while new readings
    // stay within BoardOffsetToleranceUs of it, so that equal board times give
    // equal expiries (and keep their order); a step of the board clock moves it.
    static constexpr int64_t BoardOffsetToleranceUs = 100;
    int64_t boardOffset_ ZIDUD_GUARDED_BY(this) = 0;
    bool boardOffsetKnown_ ZIDUD_GUARDED_BY(this) = false;
    FineTimerRecord timer_{};
    int created_ = 0;
    bool deletePending_ = false;
};

// The process-wide system timer. InitializeSystemTimer makes it (replacing
// any earlier one), sets the board clock's base time and logs its line;
// 0 or -1.
int InitializeSystemTimer();
SharedPtr<MultiDelaysTimer> GetSystemTimer();
// Drops the process-wide reference (end of the program, tests).
void ReleaseSystemTimer();

}  // namespace VivedOzuzoveDezezazudNs
