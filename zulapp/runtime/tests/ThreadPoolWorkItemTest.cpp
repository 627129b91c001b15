// Work items: the state machine under cancellation and execution, and the
// order in which the final-state subscribers of each level are called.
#include <gtest/gtest.h>

#include <pthread.h>

#include "ThreadPoolTestSupport.h"

namespace thread_pool_work_item_test {

using namespace runtimetest;

namespace {

class WorkItemTest : public ::testing::Test {
protected:
    // The fatal assertion keeps a test body from running without the clock base, on which the zero
    // and non-zero stamp checks of ExpectState rest.
    void SetUp() override { ASSERT_TRUE(EnsureRuntime()); }
};

// Counts final-state notifications and the thread they ran on.
class FinalRecorder {
public:
    // The thread is stored before the atomic count goes up, so a test that has read a count of 1
    // can then read the thread written by the worker.
    void OnFinal(PromiseBase&) {
        thread = pthread_self();
        calls.fetch_add(1);
    }
    std::atomic<int> calls{0};
    pthread_t thread{};
    ZIDUD_INSTANCE_DELEGATE(FinalRecorder, 1, handler, OnFinal, PromiseBase&);
};

// The item gets the address of the work's delegate, so items made from one Work share its
// counters. A test can therefore check the runs of several items with one number.
SharedPtr<ConcreteThreadPoolWorkItem> NewItem(Work& work) {
    return MakeShared<ConcreteThreadPoolWorkItem>(&work.function);
}

// A stamp of 0 means that the step never happened. Queueing and running are separate flags because
// an item cancelled in its queue has an enqueue time but neither a start nor an end time. The
// stamps are compared with "less or equal", as neighbouring steps may read the same clock value.
void ExpectState(const State& s, State::scope code, bool enqueued, bool ran, const char* what) {
    EXPECT_EQ(code, s.state) << what;
    EXPECT_EQ(enqueued, s.enqueueTime != 0) << what;
    EXPECT_EQ(ran, s.startTime != 0) << what;
    EXPECT_EQ(ran, s.endTime != 0) << what;
    if (ran) {
        EXPECT_LE(s.enqueueTime, s.startTime) << what;
        EXPECT_LE(s.startTime, s.endTime) << what;
    }
}

}  // namespace

TEST_F(WorkItemTest, FreshItemIsCancelledAtOnceOnTheCancellingThread) {
    Work work;
    auto item = NewItem(work);
    EXPECT_FALSE(item->IsStarted());
    EXPECT_FALSE(item->IsInFinalState());
    ExpectState(item->ReadState(), State::NotStarted, false, false, "fresh");

    FinalRecorder recorder;
    item->finalStateDelegate.Subscribe(recorder.handler);
    EXPECT_EQ(PromiseCancelResult::Cancelled, item->Cancel());
    ExpectState(item->ReadState(), State::Cancelled, false, false, "cancelled fresh");
    EXPECT_EQ(1, recorder.calls.load());
    // Cancel itself made the notification, on this thread, which is why the count above could be
    // checked without waiting.
    EXPECT_TRUE(pthread_equal(pthread_self(), recorder.thread));
    EXPECT_TRUE(item->waitToken.IsSignalled());
    // A wait of 0 can succeed only if the item is final already. Waiters see Resolved for a
    // cancelled item too, so the outcome has to be read from its state.
    EXPECT_EQ(PromiseWaitResult::Resolved, item->Wait(0));

    // Final: never accepted by a pool, never run, never notified again.
    auto pool = MakeStartedPool(1);
    ASSERT_TRUE(pool);
    EXPECT_FALSE(pool->TryEnqueue(item));
    EXPECT_EQ(PromiseCancelResult::AlreadyRequested, item->Cancel());
    EXPECT_TRUE(pool->Stop());
    EXPECT_EQ(0, work.started.load());
    EXPECT_EQ(1, recorder.calls.load());
}

TEST_F(WorkItemTest, CancellingQueuedAndRunningItems) {
    auto pool = MakeStartedPool(1);
    ASSERT_TRUE(pool);
    Gate gate;
    Work blocking;
    blocking.gate = &gate;
    Work plain;
    auto running = NewItem(blocking);
    auto queued = NewItem(plain);
    ASSERT_TRUE(pool->TryEnqueue(running));
    // The only worker must be held at the gate before the second item is added. Otherwise that
    // item could start, and both the queued count of 1 and the cancellation in the queue would
    // depend on timing.
    ASSERT_TRUE(Eventually([&] { return running->ReadState().state == State::Running; }));
    ASSERT_TRUE(pool->TryEnqueue(queued));
    EXPECT_EQ(1, pool->GetQueuedCount(0));

    // Queued: taken out of its queue and final at once; it never runs.
    FinalRecorder queuedRecorder;
    queued->finalStateDelegate.Subscribe(queuedRecorder.handler);
    EXPECT_EQ(PromiseCancelResult::Cancelled, queued->Cancel());
    ExpectState(queued->ReadState(), State::Cancelled, true, false, "cancelled while queued");
    EXPECT_EQ(0, pool->GetQueuedCount(0));
    EXPECT_EQ(1, queuedRecorder.calls.load());
    EXPECT_TRUE(pthread_equal(pthread_self(), queuedRecorder.thread));
    EXPECT_FALSE(pool->TryRemove(*queued));

    // Running: a request only; the work sees the token and ends Aborted.
    FinalRecorder runningRecorder;
    running->finalStateDelegate.Subscribe(runningRecorder.handler);
    EXPECT_FALSE(pool->TryRemove(*running)) << "a worker has it";
    // Cancel fires the item's wait token, on which Gate::Pass is waiting although the gate is
    // never opened. Pass then returns false, Work writes NotCompleted, and the item ends as
    // Aborted rather than Cancelled, because it did run.
    EXPECT_EQ(PromiseCancelResult::Requested, running->Cancel());
    EXPECT_EQ(PromiseWaitResult::Resolved, running->Wait(kGenerousUs));
    // Tests that check a recorder after a run call Wait and then Finalize first; tests that look
    // only at the state stop at Wait. Keep this order when adding checks on subscribers.
    running->Finalize();
    ExpectState(running->ReadState(), State::Aborted, true, true, "cancelled while running");
    EXPECT_EQ(1, runningRecorder.calls.load());
    EXPECT_FALSE(pthread_equal(pthread_self(), runningRecorder.thread)) << "ended on the worker";
    EXPECT_EQ(PromiseCancelResult::AlreadyRequested, running->Cancel());

    EXPECT_TRUE(pool->Stop());
    EXPECT_EQ(0, plain.started.load());
}

TEST_F(WorkItemTest, OnlyItemsEndedByTheirOwnRunAreResetForAnotherRun) {
    auto pool = MakeStartedPool(1);
    ASSERT_TRUE(pool);
    WorkKinds kinds;
    // The names bind to the members of WorkKinds by position, so they must follow the order in
    // which that struct declares them.
    auto& [gate, blocking, plain, aborting] = kinds;

    auto completed = NewItem(plain);
    auto aborted = NewItem(aborting);
    auto cancelledWhileRunning = NewItem(blocking);
    auto cancelledWhileQueued = NewItem(plain);
    auto fresh = NewItem(plain);
    ASSERT_TRUE(pool->TryEnqueue(completed));
    ASSERT_TRUE(pool->TryEnqueue(aborted));
    ASSERT_TRUE(pool->TryEnqueue(cancelledWhileRunning));
    // From here the single worker is held at the gate, so the item enqueued next stays queued
    // while the Reset calls below are refused.
    ASSERT_TRUE(Eventually([&] { return cancelledWhileRunning->ReadState().state == State::Running; }));
    ASSERT_TRUE(pool->TryEnqueue(cancelledWhileQueued));
    EXPECT_FALSE(cancelledWhileRunning->Reset()) << "running";
    EXPECT_FALSE(cancelledWhileQueued->Reset()) << "queued";
    EXPECT_FALSE(fresh->Reset()) << "never queued";
    // A refused Reset must not disturb the item, which is still in its queue and can still be
    // cancelled there.
    EXPECT_EQ(State::Queued, cancelledWhileQueued->ReadState().state);
    // The queued item is cancelled first, while the worker is still held. In the other order the
    // freed worker could take it, and Cancel might then answer Requested instead of Cancelled. The
    // second call also frees the worker for the repeated runs below, as nothing opens the gate.
    ASSERT_EQ(PromiseCancelResult::Cancelled, cancelledWhileQueued->Cancel());
    ASSERT_EQ(PromiseCancelResult::Requested, cancelledWhileRunning->Cancel());

    // Two rows end as Aborted but differ in reset, so the final state alone does not decide it:
    // the item aborted by its own work may run again, the one aborted through Cancel may not.
    struct Case {
        const char* what;
        SharedPtr<ConcreteThreadPoolWorkItem> item;
        State::scope final;
        bool reset;
    } cases[] = {
        {"completed", completed, State::Completed, true},
        {"aborted by its work", aborted, State::Aborted, true},
        {"aborted by a cancellation", cancelledWhileRunning, State::Aborted, false},
        {"cancelled in its queue", cancelledWhileQueued, State::Cancelled, false},
    };
    for (Case& c : cases) {
        ASSERT_EQ(PromiseWaitResult::Resolved, c.item->Wait(kGenerousUs)) << c.what;
        c.item->Finalize();
        EXPECT_EQ(c.final, c.item->ReadState().state) << c.what;
        EXPECT_EQ(c.reset, c.item->Reset()) << c.what;
        if (!c.reset) {
            EXPECT_EQ(c.final, c.item->ReadState().state) << c.what << ": left as it was";
            EXPECT_FALSE(pool->TryEnqueue(c.item)) << c.what;
            continue;
        }
        // A successful Reset also clears the three time stamps, so the item looks as if it had
        // never been queued.
        ExpectState(c.item->ReadState(), State::NotStarted, false, false, c.what);
        // A second run on the same item: new subscribers hear its new end.
        FinalRecorder recorder;
        // The recorder belongs to this round only, so its count of 1 below stands for the second
        // run alone.
        c.item->finalStateDelegate.Subscribe(recorder.handler);
        ASSERT_TRUE(pool->TryEnqueue(c.item)) << c.what;
        ASSERT_EQ(PromiseWaitResult::Resolved, c.item->Wait(kGenerousUs)) << c.what;
        c.item->Finalize();
        ExpectState(c.item->ReadState(), c.final, true, true, c.what);
        EXPECT_EQ(1, recorder.calls.load()) << c.what;
    }
    // Three items share plain, but only the completed one ran, once before and once after its
    // Reset. The item cancelled in its queue and the fresh one add nothing, which gives 2.
    EXPECT_EQ(2, plain.finished.load());
    EXPECT_EQ(2, aborting.started.load());
    EXPECT_TRUE(pool->Stop());
}

TEST_F(WorkItemTest, CancellationRequestedUntilTheWorkReturns) {
    auto pool = MakeStartedPool(1);
    ASSERT_TRUE(pool);
    Gate gate;
    Work stubborn;
    stubborn.gate = &gate;
    // With this flag Work waits at the gate without the item's token, so Cancel cannot end the
    // wait and the state between request and return stays visible until the gate opens.
    stubborn.ignoreCancellation = true;
    auto item = NewItem(stubborn);
    ASSERT_TRUE(pool->TryEnqueue(item));
    ASSERT_TRUE(Eventually([&] { return item->ReadState().state == State::Running; }));

    EXPECT_EQ(PromiseCancelResult::Requested, item->Cancel());
    EXPECT_EQ(State::CancellationRequested, item->ReadState().state);
    EXPECT_TRUE(item->IsStarted());
    EXPECT_FALSE(item->IsInFinalState());
    EXPECT_EQ(PromiseCancelResult::AlreadyRequested, item->Cancel());
    // The request alone does not make the item final, so a wait of 0 times out here.
    EXPECT_EQ(PromiseWaitResult::TimeOut, item->Wait(0));

    gate.Open();
    EXPECT_EQ(PromiseWaitResult::Resolved, item->Wait(kGenerousUs));
    // The result written by the work outweighs the earlier request: the gate was opened, Work
    // wrote Completed, and the item ends as Completed instead of Aborted.
    ExpectState(item->ReadState(), State::Completed, true, true, "wrote 1 after the request");
    EXPECT_EQ(PromiseCancelResult::AlreadyFinal, item->Cancel());
    EXPECT_TRUE(pool->Stop());
}

TEST_F(WorkItemTest, ExecutionResultDecidesTheFinalState) {
    auto pool = MakeStartedPool(2);
    ASSERT_TRUE(pool);
    // Only Completed leads to the Completed state; NotCompleted and the raw value 2 both end as
    // Aborted. The last column shows that Cancel answers AlreadyRequested for an aborted item even
    // if nobody asked for a cancellation before.
    struct Case {
        WorkItemExecutionResult::scope written;
        State::scope expected;
        PromiseCancelResult cancelAfterwards;
    } cases[] = {
        {WorkItemExecutionResult::Completed, State::Completed, PromiseCancelResult::AlreadyFinal},
        {WorkItemExecutionResult::NotCompleted, State::Aborted, PromiseCancelResult::AlreadyRequested},
        {static_cast<WorkItemExecutionResult::scope>(2), State::Aborted, PromiseCancelResult::AlreadyRequested},
    };
    for (const Case& c : cases) {
        Work work;
        work.resultToWrite = c.written;
        auto item = NewItem(work);
        FinalRecorder recorder;
        item->finalStateDelegate.Subscribe(recorder.handler);
        uint64_t enqueueTime = 0;
        // Enqueue hands back the stamp it gave the item, which is compared below with the one in
        // the item's state.
        ASSERT_TRUE(pool->Enqueue(item, enqueueTime));
        ASSERT_EQ(PromiseWaitResult::Resolved, item->Wait(kGenerousUs));
        item->Finalize();
        const State s = item->ReadState();
        ExpectState(s, c.expected, true, true, "ran");
        EXPECT_EQ(enqueueTime, s.enqueueTime);
        EXPECT_EQ(1, recorder.calls.load());
        EXPECT_EQ(c.cancelAfterwards, item->Cancel()) << c.written;
        EXPECT_EQ(s.state, item->ReadState().state) << "a final state is never left";
    }
    // A delegate-less item writes nothing and does not complete.
    auto empty = MakeShared<ConcreteThreadPoolWorkItem>(nullptr);
    ASSERT_TRUE(pool->TryEnqueue(empty));
    ASSERT_EQ(PromiseWaitResult::Resolved, empty->Wait(kGenerousUs));
    EXPECT_EQ(State::Aborted, empty->ReadState().state);
    EXPECT_TRUE(pool->Stop());
}

// ---- subscriber levels ----

namespace {

struct Context {
    int value = 0;
};

using ResultContextItem = ConcreteThreadPoolWorkItem1WithContext<int, Context>;
using ContextItem = ConcreteThreadPoolWorkItemWithContext<Context>;
using ResultItem = ConcreteThreadPoolWorkItem1<int>;

// One handler per level; each appends its level number when called.
class LevelRecorder {
public:
    void OnFinal(PromiseBase&) { Append(0); }
    // Like the other handlers that keep a value, this one stores it before Append takes the mutex.
    // A test that reads Levels first and finds the level there can then read the stored value.
    void OnState(Promise<State>&, State s) {
        state = s.state;
        Append(1);
    }
    void OnContext(ThreadPoolWorkItemWithContext<Context>&, State, Context& c) {
        // The address is kept, not a copy, so that a test can tell the item's own context from an
        // equal one.
        context = &c;
        Append(2);
    }
    void OnResult(Promise1<State, int>&, State, int& r) {
        result = r;
        Append(3);
    }
    void OnOwn(ThreadPoolWorkItem1WithContext<int, Context>&, State, Context& c, int& r) {
        ownContext = &c;
        ownResult = r;
        Append(4);
    }

    std::vector<int> Levels() {
        std::lock_guard<std::mutex> lock(mutex);
        return levels;
    }

    State::scope state = State::NotStarted;
    Context* context = nullptr;
    Context* ownContext = nullptr;
    // Starts at -1 so that a handler that was called with an untouched result of 0 can be told
    // from one that was not called.
    int result = -1;
    int ownResult = -1;

    // The number in each of these macros equals the count of the handler's parameters, so both
    // have to change together.
    ZIDUD_INSTANCE_DELEGATE(LevelRecorder, 1, finalHandler, OnFinal, PromiseBase&);
    ZIDUD_INSTANCE_DELEGATE(LevelRecorder, 2, stateHandler, OnState, Promise<State>&, State);
    ZIDUD_INSTANCE_DELEGATE(LevelRecorder, 3, contextHandler, OnContext, ThreadPoolWorkItemWithContext<Context>&, State,
                            Context&);
    ZIDUD_INSTANCE_DELEGATE(LevelRecorder, 3, resultHandler, OnResult, Promise1<State, int>&, State, int&);
    ZIDUD_INSTANCE_DELEGATE(LevelRecorder, 4, ownHandler, OnOwn, ThreadPoolWorkItem1WithContext<int, Context>&, State,
                            Context&, int&);

private:
    // Handlers may run on a worker while the test thread calls Levels, so both take the mutex
    // around the vector.
    void Append(int level) {
        std::lock_guard<std::mutex> lock(mutex);
        levels.push_back(level);
    }
    std::mutex mutex;
    std::vector<int> levels;
};

// Work functions of the three kinds: store the context value plus one as the result.
class KindsWork {
public:
    void DoResultContext(ResultContextItem&, WorkItemExecutionResult::scope& r, Context& c, int& result) {
        // Ties the result to the context: a context of 41 gives 42, which shows that the work
        // received the value set before the run.
        result = c.value + 1;
        r = WorkItemExecutionResult::Completed;
    }
    void DoContext(ContextItem&, WorkItemExecutionResult::scope& r, Context& c) {
        // Changes the context in place, so a start value of 1 reads 101 in the item afterwards.
        c.value += 100;
        r = WorkItemExecutionResult::Completed;
    }
    void DoResult(ResultItem&, WorkItemExecutionResult::scope& r, int& result) {
        result = 7;
        r = WorkItemExecutionResult::Completed;
    }
    ZIDUD_INSTANCE_DELEGATE(KindsWork, 4, resultContext, DoResultContext, ResultContextItem&,
                            WorkItemExecutionResult::scope&, Context&, int&);
    ZIDUD_INSTANCE_DELEGATE(KindsWork, 3, context, DoContext, ContextItem&, WorkItemExecutionResult::scope&, Context&);
    ZIDUD_INSTANCE_DELEGATE(KindsWork, 3, result, DoResult, ResultItem&, WorkItemExecutionResult::scope&, int&);
};

// Subscribes in level order, 0 to 4, the reverse of what the completion test does. Both tests
// expect the same sequence of calls.
void SubscribeAll(ResultContextItem& item, LevelRecorder& r) {
    item.finalStateDelegate.Subscribe(r.finalHandler);
    item.stateDelegate.Subscribe(r.stateHandler);
    item.contextStateDelegate.Subscribe(r.contextHandler);
    item.resultDelegate.Subscribe(r.resultHandler);
    item.resultContextStateDelegate.Subscribe(r.ownHandler);
}

}  // namespace

TEST_F(WorkItemTest, ResultContextLevelsAreCalledInOrderOnceWhenCompleted) {
    auto pool = MakeStartedPool(2);
    ASSERT_TRUE(pool);
    KindsWork work;
    auto item = MakeShared<ResultContextItem>(&work.resultContext);
    // Set before the item is enqueued, because a worker may read the context as soon as the pool
    // has the item.
    item->context.value = 41;
    // Subscribed in reverse, so the order cannot come from the subscription order.
    LevelRecorder recorder;
    item->resultContextStateDelegate.Subscribe(recorder.ownHandler);
    item->resultDelegate.Subscribe(recorder.resultHandler);
    item->contextStateDelegate.Subscribe(recorder.contextHandler);
    item->stateDelegate.Subscribe(recorder.stateHandler);
    item->finalStateDelegate.Subscribe(recorder.finalHandler);

    ASSERT_TRUE(pool->TryEnqueue(item));
    ASSERT_EQ(PromiseWaitResult::Resolved, item->Wait(kGenerousUs));
    item->Finalize();
    EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 4}), recorder.Levels());
    EXPECT_EQ(State::Completed, recorder.state);
    EXPECT_EQ(&item->context, recorder.context) << "the context is handed by reference";
    EXPECT_EQ(&item->context, recorder.ownContext);
    EXPECT_EQ(42, recorder.result);
    EXPECT_EQ(42, recorder.ownResult);
    EXPECT_TRUE(item->HasResult());

    // The subscribers were taken over: nothing calls them again.
    EXPECT_EQ(PromiseCancelResult::AlreadyFinal, item->Cancel());
    // Still the five calls of the run; the late Cancel added none.
    EXPECT_EQ(5u, recorder.Levels().size());
    EXPECT_TRUE(pool->Stop());
}

TEST_F(WorkItemTest, ResultContextLevelsKeepTheirOrderWhenCancelled) {
    KindsWork work;
    auto item = MakeShared<ResultContextItem>(&work.resultContext);
    LevelRecorder recorder;
    SubscribeAll(*item, recorder);
    // No pool is needed: cancelling a fresh item calls all five levels on this thread before
    // Cancel returns, so the recorder can be read at once.
    EXPECT_EQ(PromiseCancelResult::Cancelled, item->Cancel());
    EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 4}), recorder.Levels());
    EXPECT_EQ(State::Cancelled, recorder.state);
    // The result subscribers are called for a cancelled item as well, so a handler cannot take its
    // call as proof of a result; HasResult tells the two apart.
    EXPECT_FALSE(item->HasResult());
    EXPECT_EQ(0, recorder.result) << "no result value was written";
}

TEST_F(WorkItemTest, ContextAndResultKindsNotifyTheirLevels) {
    auto pool = MakeStartedPool(2);
    ASSERT_TRUE(pool);
    KindsWork work;
    // Each item has its own recorder, as two workers may run both items at the same time and mix
    // their levels in a shared one.
    LevelRecorder contextRecorder;
    auto contextItem = MakeShared<ContextItem>(&work.context);
    contextItem->context.value = 1;
    contextItem->contextStateDelegate.Subscribe(contextRecorder.contextHandler);
    contextItem->stateDelegate.Subscribe(contextRecorder.stateHandler);
    contextItem->finalStateDelegate.Subscribe(contextRecorder.finalHandler);

    LevelRecorder resultRecorder;
    auto resultItem = MakeShared<ResultItem>(&work.result);
    resultItem->resultDelegate.Subscribe(resultRecorder.resultHandler);
    resultItem->finalStateDelegate.Subscribe(resultRecorder.finalHandler);

    ASSERT_TRUE(pool->TryEnqueue(contextItem));
    ASSERT_TRUE(pool->TryEnqueue(resultItem));
    ASSERT_EQ(PromiseWaitResult::Resolved, contextItem->Wait(kGenerousUs));
    ASSERT_EQ(PromiseWaitResult::Resolved, resultItem->Wait(kGenerousUs));
    contextItem->Finalize();
    resultItem->Finalize();

    EXPECT_EQ((std::vector<int>{0, 1, 2}), contextRecorder.Levels());
    EXPECT_EQ(&contextItem->context, contextRecorder.context);
    EXPECT_EQ(101, contextItem->context.value);
    // Level 1 is absent only because no state handler was subscribed to this item; the levels that
    // were subscribed keep their order.
    EXPECT_EQ((std::vector<int>{0, 3}), resultRecorder.Levels());
    EXPECT_EQ(7, resultRecorder.result);
    EXPECT_TRUE(resultItem->HasResult());
    int copied = 0;
    // The result is copied out between Lock and Unlock. The variable starts at 0, so the 7 can
    // only come from GetResult.
    resultItem->Lock();
    resultItem->GetResult(copied);
    resultItem->Unlock();
    EXPECT_EQ(7, copied);
    EXPECT_TRUE(pool->Stop());
}

}  // namespace thread_pool_work_item_test
