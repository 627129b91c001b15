// Cancellable promises: a caller asks a queued or running operation to stop
// and learns at once whether it stopped.
#pragma once

#include <cstdint>

#include "ZIDUD.Promise.hpp"

namespace VivedOzuzoveDezezazudNs {

// Result of Cancel and CancelLocked.
enum class PromiseCancelResult : int32_t {
    // Cancellation requested; the operation goes on and ends by itself.
    Requested = 0,
    // A cancellation had been requested already; nothing done.
    AlreadyRequested = 1,
    // Cancelled now: final through this call and handed off.
    Cancelled = 2,
    // Already final; nothing done.
    AlreadyFinal = 3,
};

class CancellablePromiseBase : public virtual PromiseBase {
public:
    virtual bool IsCancellationRequested() const = 0;
    // True when the operation was stopped and its state is now final; false
    // when it runs on with a cancellation request.
    virtual bool TryCancel() ZIDUD_REQUIRES(this) = 0;

protected:
    CancellablePromiseBase() noexcept = default;
};

template <class S>
class CancellablePromise : public virtual CancellablePromiseBase, public virtual Promise<S> {
public:
    // Promise lock held and LockState called.
    PromiseCancelResult CancelLocked() ZIDUD_REQUIRES(this, this->StateLock()) {
        if (this->IsCancellationRequested()) {
            return PromiseCancelResult::AlreadyRequested;
        }
        if (this->IsInFinalState()) {
            return PromiseCancelResult::AlreadyFinal;
        }
        return this->TryCancel() ? PromiseCancelResult::Cancelled : PromiseCancelResult::Requested;
    }

    PromiseCancelResult Cancel() {
        SafeObjectLock lock(*this);
        this->LockState();
        const PromiseCancelResult result = CancelLocked();
        if (result != PromiseCancelResult::Cancelled) {
            this->UnlockState();
            return result;
        }
        // The hand-off releases both locks.
        lock.PassOn();
        this->Notify();
        return result;
    }

protected:
    CancellablePromise() noexcept = default;
};

template <class S, class R>
class CancellablePromise1 : public virtual Promise1<S, R>, public virtual CancellablePromise<S> {
public:
    using CancellablePromise<S>::Cancel;

    // Cancels and returns the state (and the result when there is one);
    // when this call cancels, the given result subscriber is withdrawn before
    // the others are called.
    PromiseCancelResult Cancel(S& state, R& result, BaseDelegate3<Promise1<S, R>&, S, R&>& handler) {
        SafeObjectLock lock(*this);
        this->LockState();
        const PromiseCancelResult cancelResult = this->CancelLocked();
        this->GetState(state);
        if (cancelResult != PromiseCancelResult::Cancelled) {
            this->UnlockState();
            return cancelResult;
        }
        if (this->HasResult()) {
            this->GetResult(result);
        }
        this->resultDelegate.Unsubscribe(handler);
        lock.PassOn();
        this->Notify();
        return cancelResult;
    }

protected:
    CancellablePromise1() noexcept = default;
};

}  // namespace VivedOzuzoveDezezazudNs
