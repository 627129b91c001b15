// Promises: an operation's state value that reaches a final state exactly
// once and, at that moment, wakes every waiting thread (in the order in which
// they registered) and then calls every subscriber on the notifying thread.
// The hand-off goes through a forwarder on the notifying thread's stack, so
// that Finalize, Dispose and UnsubscribeFinalState can wait for running
// subscribers without any allocation.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "ZIDUD.Delegate.hpp"
#include "ZIDUD.FlexibleList.hpp"
#include "ZIDUD.Threading.hpp"
#include "ZIDUD.WaitToken.hpp"
#include "ZIDUD.hpp"

namespace VivedOzuzoveDezezazudNs {

enum class PromiseWaitResult : int32_t {
    Resolved = 0,
    Fail = 1,
    TimeOut = 2,
    Cancelled = 3,
};

// The state lock as the thread-safety analysis sees it: LockState takes it
// and UnlockState releases it, inside the promise lock.
class ZIDUD_CAPABILITY("state lock") PromiseStateLock {};

class PromiseBase : public virtual SafeObject, public virtual IFinalizer {
public:
    class IForwarder;
    template <class P>
    class AbstractPromiseBaseForwarder;
    class PromiseBaseForwarder;

    ~PromiseBase() override;
    PromiseBase(const PromiseBase&) = delete;
    PromiseBase& operator=(const PromiseBase&) = delete;

    // Returns once the final state has been handed off completely, or at
    // once for a promise that was never started or is final and idle.
    void Finalize() override;
    virtual bool IsInFinalState() const = 0;
    virtual bool IsStarted() const = 0;
    // Hooks right after taking / right before releasing the promise lock.
    // A promise whose state sits under the promise lock takes nothing more;
    // one whose state is shared with another object takes that object's lock.
    virtual void LockState() ZIDUD_ACQUIRE(StateLock()) ZIDUD_NO_THREAD_SAFETY_ANALYSIS {}
    virtual void UnlockState() ZIDUD_RELEASE(StateLock()) ZIDUD_NO_THREAD_SAFETY_ANALYSIS {}
    // The capability that LockState and UnlockState take and release.
    const PromiseStateLock& StateLock() const noexcept { return stateLock_; }
    // Disposal hook, called with the promise lock held.
    virtual void ReleaseSources() ZIDUD_REQUIRES(this) {}
    // As Finalize, after marking the object disposed; also ReleaseSources.
    void Dispose() override;
    // Called with the promise lock held (LockState called) by the operation
    // that has just stored a final state; returns with the lock released.
    virtual void Notify() ZIDUD_RELEASE(this, StateLock());

    // Timeout in microseconds: -1 without limit, 0 polls, positive bounds the
    // wait. A signalled token ends the wait with Cancelled.
    PromiseWaitResult Wait(long timeoutUs = -1, WaitToken* token = nullptr);
    // The same with the promise lock held and LockState called; returns
    // with the lock held.
    PromiseWaitResult WaitLocked(long timeoutUs, WaitToken* token) ZIDUD_REQUIRES(this, StateLock());
    // Withdraws a final-state subscriber. True (nothing removed) when the
    // promise is final; on return the handler neither runs nor will run.
    bool UnsubscribeFinalState(BaseDelegate1<PromiseBase&>& handler);

    Delegate1<PromiseBase&> finalStateDelegate;

protected:
    PromiseBase() noexcept;

    // The end-of-life step of a destructor: the most derived class calls it
    // while its own queries still work.
    void DisposeForDestruction();

    // Hand-off pieces for the typed Notify forms: Begin takes over the
    // waiters and the final-state subscribers (lock held); Complete publishes
    // the forwarder, releases the lock, wakes the waiters, calls the
    // subscribers and settles the arrival count.
    void BeginHandOff(IForwarder& f, Delegate1<PromiseBase&>& forwarderFinalState) ZIDUD_REQUIRES(this);
    void CompleteHandOff(IForwarder& f) ZIDUD_RELEASE(this, StateLock());
    // Entered with the promise lock held through lock on a final promise;
    // releases it and returns once a hand-off running on another thread has
    // called every subscriber (at once on the notifying thread itself).
    void JoinHandOff(SafeObjectLock& lock);

    // Moves every handler of from into to (to's own arena), leaving from empty.
    template <class D>
    static void TakeHandlers(D& to, D& from) noexcept {
        to = from;
        from.Clear();
    }

    IForwarder* forwarder ZIDUD_GUARDED_BY(this) = nullptr;
    uint64_t syncCount ZIDUD_GUARDED_BY(this) = 0;
    FlexibleList waiters ZIDUD_GUARDED_BY(this);

private:
    enum class EndOfLife { Finalize, Dispose, Destroy };
    void EndLife(EndOfLife mode);

    static inline const PromiseStateLock stateLock_{};
};

// The hand-off record, built on the notifying thread's stack.
class alignas(64) PromiseBase::IForwarder {
public:
    IForwarder(const IForwarder&) = delete;
    IForwarder& operator=(const IForwarder&) = delete;

    // Calls the taken-over subscribers: final state, state, result.
    virtual void Forward() = 0;

    // Releases the taken-over waiters in registration order.
    void ReleaseWaiters();
    // A thread that found this forwarder set and counted itself in the
    // promise's syncCount; returns once the count is known.
    void Arrive() ZIDUD_EXCLUDES(mutex);
    void SetExpectedSyncCount(unsigned long n) ZIDUD_EXCLUDES(mutex);

    // The arrivals and the count they are owed, between the notifying thread
    // and the arriving ones.
    uint64_t arrivals ZIDUD_GUARDED_BY(mutex) = 0;
    uint64_t expectedSyncCount ZIDUD_GUARDED_BY(mutex) = SIZE_MAX;
    Threading::Semaphore semaphore;
    Threading::Mutex mutex;
    bool expectedSyncCountSet ZIDUD_GUARDED_BY(mutex) = false;
    FlexibleList arrivalWaiters ZIDUD_GUARDED_BY(mutex);
    // Taken over from the promise under its lock before the forwarder is
    // published; from then on only the notifying thread touches them.
    FlexibleList waiters;

protected:
    explicit IForwarder(PromiseBase* promise);
    // Waits until every counted thread has arrived.
    virtual ~IForwarder();
    // Drops the taken-over handler sets once they have been called.
    virtual void DropDelegates() = 0;
    // The destructor's wait for every counted arrival, once the count is set.
    void AwaitArrivals() ZIDUD_EXCLUDES(mutex);

    PromiseBase* basePromise;

private:
    friend class PromiseBase;
    bool IsNotifyingThread() const noexcept;

    pthread_t notifyingThread;
    // Touched by the notifying thread alone (EndLife sets promiseGone and
    // goneSyncCount only there), so guarded by no lock.
    // syncCount when the hand-off began; the arrivals owed are those counted since.
    uint64_t baseSyncCount = 0;
    // Set when a subscriber on the notifying thread destroyed the promise:
    // the hand-off then no longer touches it.
    bool promiseGone = false;
    uint64_t goneSyncCount = 0;
};

template <class P>
class PromiseBase::AbstractPromiseBaseForwarder : public PromiseBase::IForwarder {
public:
    explicit AbstractPromiseBaseForwarder(P* notifying) : IForwarder(notifying), promise(notifying) {}

    P* promise;
    Delegate1<PromiseBase&> finalStateDelegate;

protected:
    void DropDelegates() override { finalStateDelegate.Clear(); }
};

class PromiseBase::PromiseBaseForwarder final : public PromiseBase::AbstractPromiseBaseForwarder<PromiseBase> {
public:
    explicit PromiseBaseForwarder(PromiseBase* notifying) : AbstractPromiseBaseForwarder<PromiseBase>(notifying) {}
    ~PromiseBaseForwarder() override = default;
    void Forward() override { finalStateDelegate.Invoke(*basePromise); }
};

// A promise with a state value of type S, kept by the concrete class.
template <class S>
class Promise : public virtual PromiseBase {
public:
    template <class P>
    class AbstractPromiseForwarder : public PromiseBase::AbstractPromiseBaseForwarder<P> {
    public:
        explicit AbstractPromiseForwarder(P* notifying)
            : PromiseBase::AbstractPromiseBaseForwarder<P>(notifying), statePromise(notifying) {}

        Delegate2<Promise<S>&, S> stateDelegate;
        S state{};

    protected:
        void DropDelegates() override {
            this->finalStateDelegate.Clear();
            stateDelegate.Clear();
        }
        void ForwardState() {
            this->finalStateDelegate.Invoke(*this->basePromise);
            stateDelegate.Invoke(*statePromise, state);
        }

        Promise<S>* statePromise;
    };

    class PromiseForwarder final : public AbstractPromiseForwarder<Promise<S>> {
    public:
        explicit PromiseForwarder(Promise<S>* notifying) : AbstractPromiseForwarder<Promise<S>>(notifying) {}
        ~PromiseForwarder() override = default;
        void Forward() override { this->ForwardState(); }
    };

    virtual void GetState(S& out) = 0;

    void Notify() override ZIDUD_RELEASE(this, this->StateLock()) {
        PromiseForwarder f(this);
        this->BeginHandOff(f, f.finalStateDelegate);
        TakeHandlers(f.stateDelegate, stateDelegate);
        GetState(f.state);
        this->CompleteHandOff(f);
    }

    Delegate2<Promise<S>&, S> stateDelegate;

protected:
    Promise() noexcept = default;
};

// A promise whose final state may carry a result of type R.
template <class S, class R>
class Promise1 : public virtual Promise<S> {
public:
    template <class P>
    class AbstractPromise1Forwarder : public Promise<S>::template AbstractPromiseForwarder<P> {
    public:
        explicit AbstractPromise1Forwarder(P* notifying)
            : Promise<S>::template AbstractPromiseForwarder<P>(notifying), resultPromise(notifying) {}

        Delegate3<Promise1<S, R>&, S, R&> resultDelegate;
        R result{};

    protected:
        void DropDelegates() override {
            Promise<S>::template AbstractPromiseForwarder<P>::DropDelegates();
            resultDelegate.Clear();
        }
        void ForwardResult() {
            this->ForwardState();
            resultDelegate.Invoke(*resultPromise, this->state, result);
        }

        Promise1<S, R>* resultPromise;
    };

    class Promise1Forwarder final : public AbstractPromise1Forwarder<Promise1<S, R>> {
    public:
        explicit Promise1Forwarder(Promise1<S, R>* notifying) : AbstractPromise1Forwarder<Promise1<S, R>>(notifying) {}
        ~Promise1Forwarder() override = default;
        void Forward() override { this->ForwardResult(); }
    };

    virtual bool HasResult() const = 0;
    virtual void GetResult(R& out) = 0;

    void Notify() override ZIDUD_RELEASE(this, this->StateLock()) {
        Promise1Forwarder f(this);
        this->BeginHandOff(f, f.finalStateDelegate);
        PromiseBase::TakeHandlers(f.stateDelegate, this->stateDelegate);
        PromiseBase::TakeHandlers(f.resultDelegate, resultDelegate);
        this->GetState(f.state);
        GetResult(f.result);
        this->CompleteHandOff(f);
    }

    Delegate3<Promise1<S, R>&, S, R&> resultDelegate;

protected:
    Promise1() noexcept = default;
};

// A promise whose owner sets the final state from outside.
template <class S>
class PromiseSource : public virtual Promise<S> {
public:
    explicit PromiseSource(bool startedNow = false) noexcept : started(startedNow) {}
    ~PromiseSource() override {
        if (this->IsInstanced()) {
            this->DisposeForDestruction();
        }
    }

    bool IsInFinalState() const override { return resolved; }
    bool IsStarted() const override { return started; }
    void GetState(S& out) override { out = value; }

    // Arms the source: from now on Finalize and Dispose wait for its end.
    void MarkStarted() {
        SafeObjectLock lock(*this);
        started = true;
    }

    // Stores the final state and hands it off; false (nothing changed) when
    // the source was resolved already.
    bool MarkResolved(S finalValue) {
        SafeObjectLock lock(*this);
        this->LockState();
        if (resolved) {
            this->UnlockState();
            return false;
        }
        value = finalValue;
        resolved = true;
        // The hand-off releases both locks.
        lock.PassOn();
        this->Notify();
        return true;
    }

    S value{};
    bool resolved = false;
    bool started = false;
};

// A source whose final state carries a result.
template <class S, class R>
class Promise1Source : public PromiseSource<S>, public Promise1<S, R> {
public:
    explicit Promise1Source(bool startedNow = false) noexcept : PromiseSource<S>(startedNow) {}
    ~Promise1Source() override {
        if (this->IsInstanced()) {
            this->DisposeForDestruction();
        }
    }

    bool HasResult() const override { return hasResult; }
    void GetResult(R& out) override { out = result; }

    using PromiseSource<S>::MarkResolved;
    // Stores the final state with its result and hands both off.
    bool MarkResolved(S finalValue, const R& finalResult) {
        SafeObjectLock lock(*this);
        this->LockState();
        if (this->resolved) {
            this->UnlockState();
            return false;
        }
        result = finalResult;
        hasResult = true;
        this->value = finalValue;
        this->resolved = true;
        lock.PassOn();
        this->Notify();
        return true;
    }

    R result{};
    bool hasResult = false;
};

}  // namespace VivedOzuzoveDezezazudNs
