// Promise core: waits, the forwarder hand-off and the end-of-life waits.
#include "ZIDUD.Promise.hpp"

#include "LogPrint.h"
#include "TimeoutDispatch.hpp"

namespace VivedOzuzoveDezezazudNs {

namespace promise {
namespace {
constexpr const char* PromiseModule = "references/VivedOzuzoveDezezazud/interface/./HPP/ZIDUD.Promise";
constexpr int ExpectedCountLine = 429;
constexpr int WaitLine = 542;
constexpr int OwedReleaseLine = 560;
}  // namespace
}  // namespace promise

// ---------------------------------------------------------------- forwarder

PromiseBase::IForwarder::IForwarder(PromiseBase* promise)
    : semaphore("Semaphore"), mutex("Mutex"), basePromise(promise), notifyingThread(pthread_self()) {}

PromiseBase::IForwarder::~IForwarder() ZIDUD_NO_THREAD_SAFETY_ANALYSIS {
    // The count is written by this, the notifying, thread alone.
    if (expectedSyncCount == SIZE_MAX) {
        RaiseConditionViolation("expectedSyncCount != SIZE_MAX", promise::PromiseModule, promise::ExpectedCountLine);
    }
    if (expectedSyncCount != 0) {
        AwaitArrivals();
    }
}

void PromiseBase::IForwarder::AwaitArrivals() {
    // The arrival that completes the count releases the semaphore under
    // the mutex, so once the mutex is ours again with the count reached,
    // no arriving thread touches this forwarder any more.
    (void)mutex.WaitOne();
    while (arrivals != expectedSyncCount) {
        (void)mutex.ReleaseMutex();
        (void)semaphore.WaitOne();
        (void)mutex.WaitOne();
    }
    (void)mutex.ReleaseMutex();
}

bool PromiseBase::IForwarder::IsNotifyingThread() const noexcept {
    return pthread_equal(notifyingThread, pthread_self()) != 0;
}

void PromiseBase::IForwarder::ReleaseWaiters() {
    while (!FlexibleList::IsEmpty(waiters)) {
        auto* notifier = Threading::Notifier<2ul>::FromLink2(FlexibleList::PopFront(waiters));
        (void)notifier->Release();
    }
}

void PromiseBase::IForwarder::Arrive() {
    (void)mutex.WaitOne();
    const uint64_t counted = arrivals + 1;
    arrivals = counted;
    const uint64_t expected = expectedSyncCount;
    if (!expectedSyncCountSet) {
        // Counted before the count is known: the destructor sees this
        // arrival, so only the wait for the count remains.
        Threading::Notifier<1ul> notifier("Semaphore");
        FlexibleList::PushBack(arrivalWaiters, notifier.link1);
        (void)mutex.ReleaseMutex();
        (void)notifier.WaitOne();
        return;
    }
    if (counted == expected) {
        (void)semaphore.Release();
    }
    (void)mutex.ReleaseMutex();
}

void PromiseBase::IForwarder::SetExpectedSyncCount(unsigned long n) {
    FlexibleList early;
    (void)mutex.WaitOne();
    expectedSyncCount = n;
    expectedSyncCountSet = true;
    FlexibleList::Swap(early, arrivalWaiters);
    (void)mutex.ReleaseMutex();
    while (!FlexibleList::IsEmpty(early)) {
        auto* notifier = Threading::Notifier<1ul>::FromLink1(FlexibleList::PopFront(early));
        (void)notifier->Release();
    }
}

// ---------------------------------------------------------------- promise

PromiseBase::PromiseBase() noexcept = default;

PromiseBase::~PromiseBase() {
    // The most derived class disposes while its queries still work; what is
    // left here only marks the object.
    instanced_ = 0;
}

void PromiseBase::BeginHandOff(IForwarder& f, Delegate1<PromiseBase&>& forwarderFinalState) {
    FlexibleList::Swap(waiters, f.waiters);
    TakeHandlers(forwarderFinalState, finalStateDelegate);
}

// Entered with the promise and state locks held (the caller's guard passed them on); releases both.
void PromiseBase::CompleteHandOff(IForwarder& f) ZIDUD_NO_THREAD_SAFETY_ANALYSIS {
    UnlockState();
    f.baseSyncCount = syncCount;
    forwarder = &f;
    // Subscribers run, and the hand-off waits for late arrivals, with no
    // hold of the promise lock left.
    UnlockForWait();

    f.ReleaseWaiters();
    f.Forward();
    // Every subscriber has been called; drop the handler sets before anyone
    // is let go, since an arriving thread may end the promise's life.
    f.DropDelegates();

    uint64_t owed;
    if (f.promiseGone) {
        owed = f.goneSyncCount - f.baseSyncCount;
    } else {
        SafeObjectLock lock(*this);
        forwarder = nullptr;
        owed = syncCount - f.baseSyncCount;
    }
    f.SetExpectedSyncCount(owed);
}

void PromiseBase::Notify() {
    PromiseBaseForwarder f(this);
    BeginHandOff(f, f.finalStateDelegate);
    CompleteHandOff(f);
}

PromiseWaitResult PromiseBase::Wait(long timeoutUs, WaitToken* token) {
    SafeObjectLock lock(*this);
    LockState();
    const PromiseWaitResult result = WaitLocked(timeoutUs, token);
    UnlockState();
    return result;
}

PromiseWaitResult PromiseBase::WaitLocked(long timeoutUs, WaitToken* token) {
    using namespace promise;
    if (IsInFinalState()) {
        return PromiseWaitResult::Resolved;
    }
    const Threading::TimeoutKind kind = Threading::KindOfTimeout(timeoutUs);
    if (kind == Threading::TimeoutKind::Refused) {
        // Not a meaningful timeout: no wait, and no claim that a token fired.
        return PromiseWaitResult::TimeOut;
    }
    UnlockState();
    if (kind == Threading::TimeoutKind::Try) {
        // A poll of a pending promise is answered by the token alone: nothing
        // could release a registration before the poll looks at it.
        const bool fired = token != nullptr && token->IsSignalled();
        LockState();
        return fired ? PromiseWaitResult::Cancelled : PromiseWaitResult::TimeOut;
    }

    PromiseWaitToken token2(token);
    Threading::Notifier<2ul> notifier("Semaphore", 0, 2);

    {
        SafeObjectLock tokenLock(token2);
        if (token2.signalled) {
            tokenLock.Unlock();
            LockState();
            return PromiseWaitResult::Cancelled;
        }
        FlexibleList::PushBack(token2.notifiers, notifier.link1);
    }
    FlexibleList::PushBack(waiters, notifier.link2);
    UnlockForWait();

    const int waitResult = Threading::WaitForRelease(notifier, timeoutUs);
    if (waitResult != ResultOk && (timeoutUs == -1 || waitResult != ResultError_WaitTimedOut)) {
        RaiseConditionViolation("waitResult != ResultError_SemaphoreWaitError", PromiseModule, WaitLine);
    }
    const bool released = waitResult == ResultOk;

    bool cancelled;
    {
        SafeObjectLock tokenLock(token2);
        cancelled = token2.signalled;
        if (!cancelled) {
            FlexibleList::Remove(notifier.link1);
        }
    }

    Lock();
    LockState();
    if (IsInFinalState()) {
        // The hand-off has taken the waiter link and releases the notifier
        // once (perhaps not yet); a fired token has released it once too.
        // The notifier must not go before every owed release has come.
        int owed = 1 + (cancelled ? 1 : 0) - (released ? 1 : 0);
        for (; owed > 0; --owed) {
            UnlockState();
            UnlockForWait();
            if (notifier.WaitOne() == ResultError_SemaphoreWaitError) {
                RaiseConditionViolation("waitSemaphore.WaitOne() != ResultError_SemaphoreWaitError", PromiseModule,
                                        OwedReleaseLine);
            }
            Lock();
            LockState();
        }
        return PromiseWaitResult::Resolved;
    }
    FlexibleList::Remove(notifier.link2);
    return released ? PromiseWaitResult::Cancelled : PromiseWaitResult::TimeOut;
}

void PromiseBase::EndLife(EndOfLife mode) {
    const bool disposing = mode != EndOfLife::Finalize;
    if (disposing) {
        instanced_ = 0;
    }
    SafeObjectLock lock(*this);
    LockState();
    // A destructor does not wait for a pending promise: with the last
    // reference gone nothing can complete it, and the dropping thread may be
    // the very one that was to complete it.
    if (mode != EndOfLife::Destroy && !IsInFinalState() && IsStarted() && forwarder == nullptr) {
        Threading::Notifier<2ul> notifier("Semaphore");
        FlexibleList::PushBack(waiters, notifier.link2);
        UnlockState();
        if (disposing) {
            ReleaseSources();
        }
        lock.UnlockForWait();
        (void)notifier.WaitOne();
        lock.Relock();
    } else {
        UnlockState();
        if (disposing) {
            ReleaseSources();
        }
    }
    IForwarder* f = forwarder;
    if (f != nullptr && f->IsNotifyingThread()) {
        // Called from a subscriber of this very hand-off: waiting for it
        // would wait for this thread. When the promise is being destroyed,
        // the hand-off must not touch it again.
        if (mode == EndOfLife::Destroy) {
            f->promiseGone = true;
            f->goneSyncCount = syncCount;
        }
        f = nullptr;
    } else {
        ++syncCount;
    }
    lock.UnlockForWait();
    if (f != nullptr) {
        f->Arrive();
    }
}

void PromiseBase::Finalize() {
    EndLife(EndOfLife::Finalize);
}

void PromiseBase::Dispose() {
    if (!IsInstanced()) {
        return;
    }
    EndLife(EndOfLife::Dispose);
}

void PromiseBase::DisposeForDestruction() {
    EndLife(EndOfLife::Destroy);
}

bool PromiseBase::UnsubscribeFinalState(BaseDelegate1<PromiseBase&>& handler) {
    SafeObjectLock lock(*this);
    LockState();
    if (!IsInFinalState()) {
        finalStateDelegate.Unsubscribe(handler);
        UnlockState();
        return false;
    }
    UnlockState();
    JoinHandOff(lock);
    return true;
}

void PromiseBase::JoinHandOff(SafeObjectLock& lock) ZIDUD_NO_THREAD_SAFETY_ANALYSIS {
    IForwarder* f = forwarder;
    if (f != nullptr && f->IsNotifyingThread()) {
        f = nullptr;
    } else {
        ++syncCount;
    }
    lock.UnlockForWait();
    if (f != nullptr) {
        f->Arrive();
    }
}

}  // namespace VivedOzuzoveDezezazudNs
