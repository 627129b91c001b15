// Tick work items: cancellable promises that reach their final state once a
// fixed delay has elapsed. An item takes no thread: it is one pending delay
// of the process-wide system timer, settled on the fine timer's thread.
// TickWorkItem1<Info> adds a payload that its creator reads back when the
// delay has elapsed, and an event of its own that passes the item.
#pragma once

#include <cstdint>

#include "ZIDUD.CancellablePromise.hpp"
#include "ZIDUD.SmartPtr.hpp"
#include "ZIDUD.StatePromise.hpp"
#include "ZIDUD.Timer.hpp"

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::CancellablePromise;
using VivedOzuzoveDezezazudNs::Delegate2;
using VivedOzuzoveDezezazudNs::MultiDelaysTimer;
using VivedOzuzoveDezezazudNs::Promise;
using VivedOzuzoveDezezazudNs::PromiseBase;
using VivedOzuzoveDezezazudNs::RawPtr;
using VivedOzuzoveDezezazudNs::SharedPtr;
using VivedOzuzoveDezezazudNs::WeakPtr;

struct TickState {
    enum scope : int32_t {
        Idle = 0,       // created, not armed
        Armed = 1,      // a pending delay is on the timer
        Elapsed = 2,    // final: the delay has elapsed
        Cancelled = 3,  // final: cancelled before it elapsed
    };
};

inline constexpr VivedOzuzoveDezezazudNs::PromiseStateCodes TickStateCodes{
    .final = VivedOzuzoveDezezazudNs::PromiseStateCodes::Of(TickState::Elapsed, TickState::Cancelled),
    .notStarted = VivedOzuzoveDezezazudNs::PromiseStateCodes::Of(TickState::Idle),
    .cancellationRequested = VivedOzuzoveDezezazudNs::PromiseStateCodes::Of(TickState::Cancelled),
};

class TickWorkItem;

// What the timer calls for an armed item. The timer keeps the relay alive
// (it is the pending delay's argument) and the relay reaches the item only
// through a weak reference, so an expiry that races with the item's
// cancellation or destruction never touches a freed item.
class TickWorkItemRelay {
public:
    void Expired(const RawPtr& argument, unsigned long now);

    WeakPtr<TickWorkItem> target;
    ZIDUD_INSTANCE_DELEGATE(TickWorkItemRelay, 2, tickTimerExpiredDelegate, Expired, const RawPtr&, unsigned long);
};

class TickWorkItem : public VivedOzuzoveDezezazudNs::CancellableStatePromise<TickState::scope, TickStateCodes> {
public:
    ~TickWorkItem() override;

    // Item lock held: removes the pending delay and ends the item Cancelled.
    bool TryCancel() override ZIDUD_REQUIRES(this);
    // Disposal hook (item lock held): an armed item leaves the timer.
    void ReleaseSources() override { Disarm(); }

    // Arms the item on the system timer; nothing unless it is Idle. A delay
    // of 0, or a timer that accepts no delay, ends it Elapsed at once.
    void TryStart();
    TickState::scope ReadState() const;
    uint32_t GetDelayUs() const { return delayUs; }
    // Board-clock microseconds at which the delay ends (all ones when the
    // timer took no delay); 0 before arming.
    uint64_t GetDeadline() const;

    // The relay's call when the delay has elapsed.
    void TickTimerExpired();
    // Item lock held on entry, released on return.
    void Notify() override ZIDUD_RELEASE(this, StateLock());

protected:
    explicit TickWorkItem(uint32_t delay) noexcept : delayUs(delay) {}

    // Entered with the item lock held; stores the final state and announces
    // it, returning with the lock released. A second settlement is ignored.
    virtual void SetFinalState(TickState::scope finalState) ZIDUD_RELEASE(this);
    // Item lock held: removes the pending delay, keeps the state.
    void Disarm();
    // Item lock held: the timer reference, moved out so that it is dropped
    // once the item lock is free.
    SharedPtr<MultiDelaysTimer> TakeTimerReference() noexcept {
        return static_cast<SharedPtr<MultiDelaysTimer>&&>(timer);
    }

private:
    SharedPtr<MultiDelaysTimer> timer;
    uint64_t deadline = 0;
    SharedPtr<TickWorkItemRelay> relay;
    uint32_t delayUs;
};

// A tick with a payload. Its own event passes the item, so that subscribers
// can read info; it is raised only when the delay has elapsed, never for a
// cancellation.
template <class Info>
class TickWorkItem1 final : public TickWorkItem {
public:
    using TickHandler = VivedOzuzoveDezezazudNs::BaseDelegate2<TickWorkItem1<Info>&, TickState::scope>;

    template <class T>
    class AbstractTickWorkItem1Forwarder : public Promise<TickState::scope>::template AbstractPromiseForwarder<T> {
    public:
        explicit AbstractTickWorkItem1Forwarder(T* notifying)
            : Promise<TickState::scope>::template AbstractPromiseForwarder<T>(notifying), tickItem(notifying) {}

        Delegate2<TickWorkItem1<Info>&, TickState::scope> tickDelegate;

    protected:
        void DropDelegates() override {
            Promise<TickState::scope>::template AbstractPromiseForwarder<T>::DropDelegates();
            tickDelegate.Clear();
        }
        void ForwardTick() {
            this->ForwardState();
            tickDelegate.Invoke(*tickItem, this->state);
        }

        TickWorkItem1<Info>* tickItem;
    };

    class TickWorkItem1Forwarder final : public AbstractTickWorkItem1Forwarder<TickWorkItem1<Info>> {
    public:
        explicit TickWorkItem1Forwarder(TickWorkItem1<Info>* notifying)
            : AbstractTickWorkItem1Forwarder<TickWorkItem1<Info>>(notifying) {}
        ~TickWorkItem1Forwarder() override = default;
        void Forward() override { this->ForwardTick(); }
    };

    TickWorkItem1(uint32_t delay, const Info& payload) : TickWorkItem(delay), info(payload) {}
    ~TickWorkItem1() override {
        if (this->IsInstanced()) {
            this->DisposeForDestruction();
        }
    }

    // Item lock held on entry, released on return.
    void Notify() override ZIDUD_RELEASE(this, this->StateLock()) {
        SharedPtr<MultiDelaysTimer> released = this->TakeTimerReference();
        TickState::scope now = TickState::Idle;
        this->GetState(now);
        TickWorkItem1Forwarder f(this);
        this->BeginHandOff(f, f.finalStateDelegate);
        PromiseBase::TakeHandlers(f.stateDelegate, this->stateDelegate);
        if (now == TickState::Elapsed) {
            PromiseBase::TakeHandlers(f.tickDelegate, tickDelegate);
        }
        f.state = now;
        this->CompleteHandOff(f);
    }

    void SubscribeTick(TickHandler& handler) { tickDelegate.Subscribe(handler); }
    // Withdraws a handler of the item's own event; once the item is final,
    // returns only after a notification running on another thread has
    // called every handler, so the handler's owner may then go.
    void UnsubscribeTick(TickHandler& handler) {
        VivedOzuzoveDezezazudNs::SafeObjectLock lock(*this);
        tickDelegate.Unsubscribe(handler);
        if (this->IsInFinalState()) {
            this->JoinHandOff(lock);
        }
    }

    // Copied in at construction; the item never touches it.
    Info info;
    Delegate2<TickWorkItem1<Info>&, TickState::scope> tickDelegate;
};

}  // namespace ORK710_NS
