// Work-item base: state queries, cancellation, the run by a pool worker and
// the final-state announcement.
#include "ThreadPoolWorkItem.hpp"

#include "ThreadPool.hpp"
#include "TimerBio.h"

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::SafeObjectLock;

ThreadPoolWorkItem::ThreadPoolWorkItem() noexcept = default;

ThreadPoolWorkItem::~ThreadPoolWorkItem() {
    if (IsInstanced()) {
        DisposeForDestruction();
    }
    waitToken.Dispose();
}

ThreadPoolWorkItem::State ThreadPoolWorkItem::ReadState() {
    Lock();
    const State copy = state;
    Unlock();
    return copy;
}

bool ThreadPoolWorkItem::TryCancel() {
    // Without a pool the item is in no queue. The pool reference itself is
    // kept: the final-state announcement drops it once the item lock is free.
    const bool removed = !pool || pool->TryRemove(*this);
    state.state = removed ? State::Cancelled : State::CancellationRequested;
    (void)waitToken.Cancel();
    return removed;
}

void ThreadPoolWorkItem::Run() {
    // The item was last written by the thread that queued it and has
    // usually left this processor's cache: what the run reads up to the end
    // of its announcement (lock, state, waiters, the handler counts that
    // decide whether anybody listens) is requested at once.
    PrefetchLock();
    __builtin_prefetch(&state, 1);
    __builtin_prefetch(&waiters, 0);
    startedDelegate.Prefetch();
    finalStateDelegate.Prefetch();
    stateDelegate.Prefetch();
    startedDelegate.Invoke(*this);
    Lock();
    state.state = State::Running;
    state.startTime = TIMERBIO_GetTimeUs();
    Unlock();

    const WorkItemExecutionResult::scope result = Execute();
    SetFinalState(result == WorkItemExecutionResult::Completed ? State::Completed : State::Aborted,
                  TIMERBIO_GetTimeUs());
}

void ThreadPoolWorkItem::SetFinalState(State::scope code, uint64_t endTime) {
    Lock();
    LockState();
    state.state = code;
    state.endTime = endTime;
    Notify();
}

bool ThreadPoolWorkItem::Reset() {
    // Everything read below is requested at once (see Enqueue).
    PrefetchLock();
    __builtin_prefetch(&forwarder, 0);
    SafeObjectLock lock(*this);
    const bool reusable = (state.state == State::Completed || state.state == State::Aborted) &&
                          forwarder == nullptr && !waitToken.IsSignalled();
    if (reusable) {
        state = State{};
    }
    return reusable;
}

void ThreadPoolWorkItem::Notify() {
    SharedPtr<ThreadPool> released = TakePoolReference();
    if (NobodyListens()) {
        EndUnheard();
        return;
    }
    Promise<State>::Notify();
}

}  // namespace ORK710_NS
