// Work items: the units of work a ThreadPool runs. Each item is also the
// cancellable promise through which its work reports where it is and how it
// ended. Four kinds, each abstract (the work is Execute) and concrete (the
// work is a function delegate given at construction): plain, with a result
// value, with a context value, and with both.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

#include "ZIDUD.CancellablePromise.hpp"
#include "ZIDUD.SmartPtr.hpp"
#include "ZIDUD.StatePromise.hpp"

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::BaseDelegate2;
using VivedOzuzoveDezezazudNs::BaseDelegate3;
using VivedOzuzoveDezezazudNs::BaseDelegate4;
using VivedOzuzoveDezezazudNs::CancellablePromise;
using VivedOzuzoveDezezazudNs::CancellablePromise1;
using VivedOzuzoveDezezazudNs::Delegate1;
using VivedOzuzoveDezezazudNs::Delegate3;
using VivedOzuzoveDezezazudNs::Delegate4;
using VivedOzuzoveDezezazudNs::FlexibleList;
using VivedOzuzoveDezezazudNs::Promise;
using VivedOzuzoveDezezazudNs::Promise1;
using VivedOzuzoveDezezazudNs::PromiseBase;
using VivedOzuzoveDezezazudNs::SharedPtr;
using VivedOzuzoveDezezazudNs::WaitTokenSource;

// Where an item is and when each step happened (microseconds of the board
// clock, 0 for a step not taken). Handed to subscribers by value.
struct ThreadPoolWorkItemState {
    enum scope : int32_t {
        NotStarted = 0,
        Queued = 1,
        Running = 2,
        CancellationRequested = 3,
        Cancelled = 4,
        Aborted = 5,
        Completed = 6,
    };

    scope state = NotStarted;
    uint64_t enqueueTime = 0;
    uint64_t startTime = 0;
    uint64_t endTime = 0;
};

constexpr uint32_t PromiseStateCode(const ThreadPoolWorkItemState& record) noexcept {
    return static_cast<uint32_t>(record.state);
}

inline constexpr VivedOzuzoveDezezazudNs::PromiseStateCodes ThreadPoolWorkItemCodes{
    .final = VivedOzuzoveDezezazudNs::PromiseStateCodes::Of(
        ThreadPoolWorkItemState::Cancelled, ThreadPoolWorkItemState::Aborted, ThreadPoolWorkItemState::Completed),
    .notStarted = VivedOzuzoveDezezazudNs::PromiseStateCodes::Of(ThreadPoolWorkItemState::NotStarted),
    .withResult = VivedOzuzoveDezezazudNs::PromiseStateCodes::Of(ThreadPoolWorkItemState::Completed),
    .cancellationRequested = VivedOzuzoveDezezazudNs::PromiseStateCodes::Of(
        ThreadPoolWorkItemState::CancellationRequested, ThreadPoolWorkItemState::Cancelled,
        ThreadPoolWorkItemState::Aborted),
};

// What Execute reports: Completed, or anything else for work that did not
// complete (the work functions write NotCompleted on errors and cancellations).
struct WorkItemExecutionResult {
    enum scope : int32_t {
        NotCompleted = 0,
        Completed = 1,
    };
};

class ThreadPool;

// Cancels a promise under its lock; when that ends it now, handler is
// withdrawn before the promise notifies its other subscribers. False when
// the promise goes on (it is settling and will call handler).
template <class P>
bool CancelAndWithdraw(P& promise, VivedOzuzoveDezezazudNs::BaseDelegate1<VivedOzuzoveDezezazudNs::PromiseBase&>& handler) {
    VivedOzuzoveDezezazudNs::SafeObjectLock lock(promise);
    promise.LockState();
    if (promise.CancelLocked() != VivedOzuzoveDezezazudNs::PromiseCancelResult::Cancelled) {
        promise.UnlockState();
        return false;
    }
    promise.finalStateDelegate.Unsubscribe(handler);
    lock.PassOn();
    promise.Notify();
    return true;
}

class ThreadPoolWorkItem
    : public VivedOzuzoveDezezazudNs::CancellableStatePromise<ThreadPoolWorkItemState, ThreadPoolWorkItemCodes> {
public:
    using State = ThreadPoolWorkItemState;

    // Items are made on one thread and dropped on a worker at a high rate:
    // their shared blocks are kept for reuse (RecyclingBlockSource).
    static constexpr bool RecyclesSharedBlocks = true;

    ~ThreadPoolWorkItem() override;

    // Item lock held: takes a queued item out of its pool's queue (final,
    // true) or marks a taken one (false); signals the wait token either way.
    bool TryCancel() override ZIDUD_REQUIRES(this);

    // The state record, read under the item lock.
    State ReadState();

    // Makes a completed or aborted item NotStarted again, so that its owner
    // can queue it once more on the same storage, locks and delegates (its
    // subscribers were handed the last final state and are gone). False, and
    // nothing changed, while the item is not final, is still handing off its
    // final state, or was cancelled (its wait token has fired).
    bool Reset();

    virtual WorkItemExecutionResult::scope Execute() = 0;
    // Called by a pool worker that holds a reference to the item: fires the
    // started event, runs Execute and ends the item by its result.
    virtual void Run();
    // Stores the final state code and end time and announces it.
    virtual void SetFinalState(State::scope code, uint64_t endTime);
    // The announcement of a final state (item lock held on entry, released
    // on return): waiters first, then the subscribers level by level.
    void Notify() override ZIDUD_RELEASE(this, StateLock());

    // Signalled by a cancellation; work functions hand it to their waits.
    WaitTokenSource waitToken;
    Delegate1<ThreadPoolWorkItem&> startedDelegate;

protected:
    ThreadPoolWorkItem() noexcept;

    // Item lock held: the pool reference, moved out so that the caller drops
    // it once the item lock is free (dropping the last one stops the pool,
    // which waits for workers that may need this lock).
    SharedPtr<ThreadPool> TakePoolReference() noexcept { return std::move(pool); }

    // Item lock held: true when no thread waits for the item and neither the
    // final-state and state handler sets nor the given ones have a
    // subscriber. A final state then has nobody to be handed to, and the
    // hand-off (a forwarder with its own semaphore, mutex and handler sets)
    // is skipped.
    template <class... HandlerSets>
    bool NobodyListens(const HandlerSets&... more) const ZIDUD_REQUIRES(this) {
        return FlexibleList::IsEmpty(waiters) && finalStateDelegate.Count() == 0 && stateDelegate.Count() == 0 &&
               ((more.Count() == 0) && ...);
    }
    // Item lock held on entry, released on return: the end of a
    // notification that has nobody to hand off to.
    void EndUnheard() ZIDUD_RELEASE(this, StateLock()) ZIDUD_NO_THREAD_SAFETY_ANALYSIS {
        UnlockState();
        UnlockForWait();
    }

    SharedPtr<ThreadPool> pool;

private:
    friend class ThreadPool;

    // Queue membership, changed only by the pool under the lock of the
    // control block whose queue holds the item.
    struct QueueLink : FlexibleList {
        explicit QueueLink(ThreadPoolWorkItem* owner) noexcept : item(owner) {}
        ThreadPoolWorkItem* item;
    };
    QueueLink queueLink{this};
    SharedPtr<ThreadPoolWorkItem> queueReference;
    std::atomic<const void*> queueHolder{nullptr};
};

// A work item whose completion carries a result value.
template <class Result>
class ThreadPoolWorkItem1 : public CancellablePromise1<ThreadPoolWorkItemState, Result>,
                            public virtual ThreadPoolWorkItem {
public:
    using State = ThreadPoolWorkItemState;
    using CancellablePromise1<State, Result>::Cancel;

    bool HasResult() const override ZIDUD_REQUIRES(this) { return this->StateIn(ThreadPoolWorkItemCodes.withResult); }
    // Item lock held.
    void GetResult(Result& out) override { out = resultValue; }

    void Notify() override ZIDUD_RELEASE(this, this->StateLock()) {
        SharedPtr<ThreadPool> released = this->TakePoolReference();
        if (this->NobodyListens(this->resultDelegate)) {
            this->EndUnheard();
            return;
        }
        Promise1<State, Result>::Notify();
    }

protected:
    ThreadPoolWorkItem1() noexcept = default;

    // Written by the work without the item lock; read under it once final.
    Result resultValue{};
};

// A work item with a context value that its work reads and writes, handed by
// reference to the subscribers of its own final-state event.
template <class Context>
class ThreadPoolWorkItemWithContext : public virtual ThreadPoolWorkItem {
public:
    using State = ThreadPoolWorkItemState;
    using ContextDelegate = Delegate3<ThreadPoolWorkItemWithContext<Context>&, State, Context&>;

    template <class T>
    class AbstractThreadPoolWorkItemWithContextForwarder : public Promise<State>::template AbstractPromiseForwarder<T> {
    public:
        explicit AbstractThreadPoolWorkItemWithContextForwarder(T* notifying)
            : Promise<State>::template AbstractPromiseForwarder<T>(notifying), contextItem(notifying) {}

        ContextDelegate contextDelegate;

    protected:
        void DropDelegates() override {
            Promise<State>::template AbstractPromiseForwarder<T>::DropDelegates();
            contextDelegate.Clear();
        }
        void ForwardContext() {
            this->ForwardState();
            contextDelegate.Invoke(*contextItem, this->state, contextItem->GetContext());
        }

        ThreadPoolWorkItemWithContext<Context>* contextItem;
    };

    class ThreadPoolWorkItemWithContextForwarder final
        : public AbstractThreadPoolWorkItemWithContextForwarder<ThreadPoolWorkItemWithContext<Context>> {
    public:
        explicit ThreadPoolWorkItemWithContextForwarder(ThreadPoolWorkItemWithContext<Context>* notifying)
            : AbstractThreadPoolWorkItemWithContextForwarder<ThreadPoolWorkItemWithContext<Context>>(notifying) {}
        ~ThreadPoolWorkItemWithContextForwarder() override = default;
        void Forward() override { this->ForwardContext(); }
    };

    virtual Context& GetContext() = 0;

    void Notify() override ZIDUD_RELEASE(this, this->StateLock()) {
        SharedPtr<ThreadPool> released = this->TakePoolReference();
        if (this->NobodyListens(contextStateDelegate)) {
            this->EndUnheard();
            return;
        }
        ThreadPoolWorkItemWithContextForwarder f(this);
        this->BeginHandOff(f, f.finalStateDelegate);
        PromiseBase::TakeHandlers(f.stateDelegate, this->stateDelegate);
        PromiseBase::TakeHandlers(f.contextDelegate, contextStateDelegate);
        this->GetState(f.state);
        this->CompleteHandOff(f);
    }

    ContextDelegate contextStateDelegate;

protected:
    ThreadPoolWorkItemWithContext() noexcept = default;
};

// Result and context together. Subscribers are called in the order: final
// state, state, context, result, then this level's own event.
template <class Result, class Context>
class ThreadPoolWorkItem1WithContext : public ThreadPoolWorkItem1<Result>,
                                       public ThreadPoolWorkItemWithContext<Context> {
public:
    using State = ThreadPoolWorkItemState;
    using ContextDelegate = typename ThreadPoolWorkItemWithContext<Context>::ContextDelegate;
    using ResultContextDelegate = Delegate4<ThreadPoolWorkItem1WithContext<Result, Context>&, State, Context&, Result&>;
    using ThreadPoolWorkItem1<Result>::Cancel;

    template <class T>
    class AbstractThreadPoolWorkItem1WithContextForwarder
        : public Promise1<State, Result>::template AbstractPromise1Forwarder<T> {
    public:
        explicit AbstractThreadPoolWorkItem1WithContextForwarder(T* notifying)
            : Promise1<State, Result>::template AbstractPromise1Forwarder<T>(notifying), item(notifying) {}

        ContextDelegate contextDelegate;
        ResultContextDelegate resultContextDelegate;

    protected:
        void DropDelegates() override {
            Promise1<State, Result>::template AbstractPromise1Forwarder<T>::DropDelegates();
            contextDelegate.Clear();
            resultContextDelegate.Clear();
        }
        void ForwardAll() {
            this->ForwardState();
            Context& context = item->GetContext();
            contextDelegate.Invoke(*item, this->state, context);
            this->resultDelegate.Invoke(*this->resultPromise, this->state, this->result);
            resultContextDelegate.Invoke(*item, this->state, context, this->result);
        }

        ThreadPoolWorkItem1WithContext<Result, Context>* item;
    };

    class ThreadPoolWorkItem1WithContextForwarder final
        : public AbstractThreadPoolWorkItem1WithContextForwarder<ThreadPoolWorkItem1WithContext<Result, Context>> {
    public:
        explicit ThreadPoolWorkItem1WithContextForwarder(ThreadPoolWorkItem1WithContext<Result, Context>* notifying)
            : AbstractThreadPoolWorkItem1WithContextForwarder<ThreadPoolWorkItem1WithContext<Result, Context>>(
                  notifying) {}
        ~ThreadPoolWorkItem1WithContextForwarder() override = default;
        void Forward() override { this->ForwardAll(); }
    };

    void Notify() override ZIDUD_RELEASE(this, this->StateLock()) {
        SharedPtr<ThreadPool> released = this->TakePoolReference();
        if (this->NobodyListens(this->contextStateDelegate, this->resultDelegate, resultContextStateDelegate)) {
            this->EndUnheard();
            return;
        }
        ThreadPoolWorkItem1WithContextForwarder f(this);
        this->BeginHandOff(f, f.finalStateDelegate);
        PromiseBase::TakeHandlers(f.stateDelegate, this->stateDelegate);
        PromiseBase::TakeHandlers(f.contextDelegate, this->contextStateDelegate);
        PromiseBase::TakeHandlers(f.resultDelegate, this->resultDelegate);
        PromiseBase::TakeHandlers(f.resultContextDelegate, resultContextStateDelegate);
        this->GetState(f.state);
        this->GetResult(f.result);
        this->CompleteHandOff(f);
    }

    ResultContextDelegate resultContextStateDelegate;

protected:
    ThreadPoolWorkItem1WithContext() noexcept = default;
};

// ---- concrete kinds: the work is a delegate owned by the creator, which
// keeps it alive until the item is final ----

class ConcreteThreadPoolWorkItem : public ThreadPoolWorkItem {
public:
    using Function = BaseDelegate2<ConcreteThreadPoolWorkItem&, WorkItemExecutionResult::scope&>;

    explicit ConcreteThreadPoolWorkItem(Function* work) noexcept : function(work) {}
    ~ConcreteThreadPoolWorkItem() override {
        if (IsInstanced()) {
            DisposeForDestruction();
        }
    }

    WorkItemExecutionResult::scope Execute() override {
        WorkItemExecutionResult::scope result = WorkItemExecutionResult::NotCompleted;
        if (function != nullptr) {
            function->Invoke(*this, result);
        }
        return result;
    }

private:
    Function* function;
};

template <class Result>
class ConcreteThreadPoolWorkItem1 : public ThreadPoolWorkItem1<Result> {
public:
    using Function = BaseDelegate3<ConcreteThreadPoolWorkItem1<Result>&, WorkItemExecutionResult::scope&, Result&>;

    explicit ConcreteThreadPoolWorkItem1(Function* work) noexcept : function(work) {}
    ~ConcreteThreadPoolWorkItem1() override {
        if (this->IsInstanced()) {
            this->DisposeForDestruction();
        }
    }

    WorkItemExecutionResult::scope Execute() override {
        WorkItemExecutionResult::scope result = WorkItemExecutionResult::NotCompleted;
        if (function != nullptr) {
            function->Invoke(*this, result, this->resultValue);
        }
        return result;
    }

private:
    Function* function;
};

template <class Context>
class ConcreteThreadPoolWorkItemWithContext : public ThreadPoolWorkItemWithContext<Context> {
public:
    using Function =
        BaseDelegate3<ConcreteThreadPoolWorkItemWithContext<Context>&, WorkItemExecutionResult::scope&, Context&>;

    explicit ConcreteThreadPoolWorkItemWithContext(Function* work) noexcept : function(work) {}
    ~ConcreteThreadPoolWorkItemWithContext() override {
        if (this->IsInstanced()) {
            this->DisposeForDestruction();
        }
    }

    Context& GetContext() override { return context; }

    WorkItemExecutionResult::scope Execute() override {
        WorkItemExecutionResult::scope result = WorkItemExecutionResult::NotCompleted;
        if (function != nullptr) {
            function->Invoke(*this, result, context);
        }
        return result;
    }

    // Filled by the creator before the item is enqueued.
    Context context{};

private:
    Function* function;
};

template <class Result, class Context>
class ConcreteThreadPoolWorkItem1WithContext : public ThreadPoolWorkItem1WithContext<Result, Context> {
public:
    using Function = BaseDelegate4<ConcreteThreadPoolWorkItem1WithContext<Result, Context>&,
                                   WorkItemExecutionResult::scope&, Context&, Result&>;

    explicit ConcreteThreadPoolWorkItem1WithContext(Function* work) noexcept : function(work) {}
    ~ConcreteThreadPoolWorkItem1WithContext() override {
        if (this->IsInstanced()) {
            this->DisposeForDestruction();
        }
    }

    Context& GetContext() override { return context; }

    WorkItemExecutionResult::scope Execute() override {
        WorkItemExecutionResult::scope result = WorkItemExecutionResult::NotCompleted;
        if (function != nullptr) {
            function->Invoke(*this, result, context, this->resultValue);
        }
        return result;
    }

    // Filled by the creator before the item is enqueued.
    Context context{};

private:
    Function* function;
};

}  // namespace ORK710_NS
