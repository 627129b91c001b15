// Cancellable work items (against a fake thread pool), latches and the
// first-of / all-of combinations.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "ZIDUD.CancellablePromise.hpp"
#include "ZIDUD.CombinedPromise.hpp"
#include "ZIDUD.LatchPromise.hpp"
#include "ZIDUD.SmartPtr.hpp"

namespace promise_cancel_latch_test {

using namespace VivedOzuzoveDezezazudNs;

namespace {

// Checks cancellation, latches and combined promises, mostly by comparing wait results, state
// codes and handler counts. For cancellation, a one-thread FakePool runs FakeWorkItems, each of
// which blocks on a gate promise until the gate resolves or the item's token fires. A test thus
// holds an item queued or running for as long as it needs. Waits expected to succeed take this
// long limit, so a hang becomes a failure, while Wait(0) asks whether a promise is final right
// now. Handlers may still be running when a waiter wakes, so tests join threads or call Finalize
// before reading some counts.
constexpr long kGenerous = 10'000'000L * ZUL_TEST_TIME_SCALE;

// Polls every 200 microseconds and gives up after 10 seconds, so a condition that never comes true
// fails the test instead of hanging it. The condition may be evaluated many times and should have
// no side effects.
template <class F>
bool Eventually(F condition) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// ---- a fake thread pool and work item, after the pool's contract ----

// State codes: 0 not started, 1 queued, 2 running, 3 cancellation pending,
// 4 cancelled, 5 and 6 ended (6: the execution returned 1).
using WorkState = int32_t;

class FakePool;

class FakeWorkItem : public CancellablePromise1<WorkState, bool> {
public:
    explicit FakeWorkItem(PromiseBase* gateToWaitFor) : gate(gateToWaitFor) {}
    // Disposes here, while this class's overrides are still in force; from a base destructor,
    // virtual calls would no longer reach them. An item already disposed is left alone.
    ~FakeWorkItem() override {
        if (IsInstanced()) {
            DisposeForDestruction();
        }
    }

    // Code 3 is not final: a running item asked to cancel still has to be ended by the worker,
    // with 5 or 6.
    bool IsInFinalState() const override { return code == 4 || code == 5 || code == 6; }
    bool IsStarted() const override { return code != 0; }
    void GetState(WorkState& out) override { out = code; }
    bool HasResult() const override { return code == 6; }
    void GetResult(bool& out) override { out = code == 6; }
    // Code 5 counts as requested, so a later Cancel answers AlreadyRequested; code 6 does not, and
    // gives AlreadyFinal.
    bool IsCancellationRequested() const override { return code == 3 || code == 4 || code == 5; }
    bool TryCancel() override;

    // The execution: waits for the gate under the item's token.
    int Execute() { return gate->Wait(kGenerous, &token) == PromiseWaitResult::Resolved ? 1 : 0; }

    int32_t code = 0;
    WaitTokenSource token;  // the item's own token part
    FakePool* pool = nullptr;
    // Borrowed: the gate must outlive any execution that waits on it.
    PromiseBase* gate;
    std::atomic<int> executions{0};
};

class FakePool {
public:
    FakePool() : worker_([this] { Run(); }) {}
    // The worker checks stop_ only when the queue is empty, so items still queued are run before
    // the join returns.
    ~FakePool() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        worker_.join();
    }

    // Sets code and pool before the worker can see the item. Set after the push, code 1 could
    // overwrite a later state. The queue keeps bare pointers, so an item must live until it is
    // removed or has ended.
    void Queue(FakeWorkItem& item) {
        item.Lock();
        item.code = 1;
        item.pool = this;
        item.Unlock();
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(&item);
    }

    // The pool's removal of a queued item.
    bool Remove(FakeWorkItem& item) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = queue_.begin(); it != queue_.end(); ++it) {
            if (*it == &item) {
                queue_.erase(it);
                return true;
            }
        }
        return false;
    }

    FakeWorkItem* running() const { return running_.load(); }

private:
    void Run() {
        for (;;) {
            FakeWorkItem* item = nullptr;
            {
                // Held just for the pop, so Queue and Remove stay usable while an item executes.
                std::lock_guard<std::mutex> lock(mutex_);
                if (!queue_.empty()) {
                    item = queue_.front();
                    queue_.pop_front();
                } else if (stop_) {
                    return;
                }
            }
            if (item == nullptr) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                continue;
            }
            item->Lock();
            // A cancel can slip in between the pop and this lock and set code 3; the test keeps
            // that request from being overwritten by 2.
            if (item->code == 1) {
                item->code = 2;
            }
            item->Unlock();
            // Published after the code has left 1, so a test that sees the item here knows it can
            // no longer be removed from the queue.
            running_ = item;
            item->executions.fetch_add(1);
            const int result = item->Execute();
            // Cleared before the hand-off, because a woken waiter is free to destroy the item.
            running_ = nullptr;
            // Final-state operation: store the code and hand off.
            item->Lock();
            item->code = result == 1 ? 6 : 5;
            // Called with the lock held and no Unlock after it: Notify takes over the lock as part
            // of the hand-off.
            item->Notify();
        }
    }

    std::mutex mutex_;
    std::deque<FakeWorkItem*> queue_;
    bool stop_ = false;
    std::atomic<FakeWorkItem*> running_{nullptr};
    // Declared last so that the mutex, queue and flags are initialised before the thread starts
    // using them.
    std::thread worker_;
};

// Returns true if the item is finished at once. A queued item is taken out of the pool and gets
// code 4; a running one is not found, gets code 3 and returns false, and the fired token then ends
// its wait on the gate. A null pool means there is nothing to remove it from.
bool FakeWorkItem::TryCancel() {
    const bool removed = pool == nullptr || pool->Remove(*this);
    code = removed ? 4 : 3;
    token.Cancel();
    pool = nullptr;
    return removed;
}

class StateRecorder {
public:
    std::atomic<int> calls{0};
    std::atomic<int> state{-1};
    void OnResult(Promise1<WorkState, bool>&, WorkState s, bool&) {
        // Stored before the call is counted, so a reader that sees the count also sees the state;
        // the initial -1 is no state code.
        state = s;
        calls.fetch_add(1);
    }
    void OnFinal(PromiseBase&) { calls.fetch_add(1); }
    ZIDUD_INSTANCE_DELEGATE(StateRecorder, 3, resultHandler, OnResult, Promise1<WorkState, bool>&, WorkState, bool&);
    ZIDUD_INSTANCE_DELEGATE(StateRecorder, 1, finalHandler, OnFinal, PromiseBase&);
};

}  // namespace

// ---- cancellation ----

TEST(CancellablePromise, CancelResultTableOverQueuedRunningAndEndedItems) {
    // Never resolved, so an item waiting on it is stopped by its token.
    PromiseSource<int> blockGate(true);
    PromiseSource<int> openGate(true);
    openGate.MarkResolved(1);
    // Declared after the gates: destruction runs in reverse, so the worker is joined before the
    // gates go away.
    FakePool pool;

    // Keep the worker busy with a first item, so the second stays queued.
    FakeWorkItem busy(&blockGate);
    FakeWorkItem queued(&blockGate);
    pool.Queue(busy);
    // Without this, the worker might not have popped busy yet, and its later Cancel would answer
    // Cancelled instead of Requested.
    ASSERT_TRUE(Eventually([&] { return pool.running() == &busy; }));
    pool.Queue(queued);

    StateRecorder recorder;
    queued.resultDelegate.Subscribe(recorder.resultHandler);
    std::atomic<int> waitResult{-1};
    std::thread waiter([&] { waitResult = static_cast<int>(queued.Wait(kGenerous)); });
    // Gives the waiter time to block; if it comes late, it finds a final promise and the result is
    // the same.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));

    // Queued: cancelled at once, waiters and subscribers see code 4.
    EXPECT_EQ(PromiseCancelResult::Cancelled, queued.Cancel());
    waiter.join();
    // Resolved says the promise became final, even by cancellation; the wait result Cancelled is
    // for a wait ended by its own token.
    EXPECT_EQ(static_cast<int>(PromiseWaitResult::Resolved), waitResult.load());
    EXPECT_EQ(1, recorder.calls.load());
    EXPECT_EQ(4, recorder.state.load());
    EXPECT_EQ(PromiseCancelResult::AlreadyRequested, queued.Cancel());

    // Running: the request is recorded (code 3) and its token-linked wait ends.
    EXPECT_EQ(PromiseCancelResult::Requested, busy.Cancel());
    EXPECT_EQ(PromiseWaitResult::Resolved, busy.Wait(kGenerous));
    EXPECT_EQ(5, busy.code) << "the execution's wait ended with Cancelled";
    EXPECT_EQ(PromiseCancelResult::AlreadyRequested, busy.Cancel()) << "code 5";
    EXPECT_EQ(0, queued.executions.load());

    // Ended well: already final.
    FakeWorkItem done(&openGate);
    pool.Queue(done);
    EXPECT_EQ(PromiseWaitResult::Resolved, done.Wait(kGenerous));
    EXPECT_EQ(6, done.code);
    EXPECT_EQ(PromiseCancelResult::AlreadyFinal, done.Cancel());

    // Never queued: no pool holds it, so it is cancelled at once.
    FakeWorkItem loose(&openGate);
    EXPECT_EQ(PromiseCancelResult::Cancelled, loose.Cancel());
    EXPECT_TRUE(loose.token.IsSignalled());
}

TEST(CancellablePromise, CancelWithStateAndResultWithdrawsTheGivenSubscriberOnly) {
    PromiseSource<int> blockGate(true);
    FakePool pool;
    FakeWorkItem busy(&blockGate);
    FakeWorkItem queued(&blockGate);
    pool.Queue(busy);
    ASSERT_TRUE(Eventually([&] { return pool.running() == &busy; }));
    pool.Queue(queued);

    StateRecorder withdrawn, kept;
    queued.resultDelegate.Subscribe(withdrawn.resultHandler);
    queued.resultDelegate.Subscribe(kept.resultHandler);
    WorkState state = -1;
    bool result = true;
    // The given handler is removed before subscribers are notified, since the caller gets state
    // and result directly: withdrawn stays at 0 calls while kept gets its one.
    EXPECT_EQ(PromiseCancelResult::Cancelled, queued.Cancel(state, result, withdrawn.resultHandler));
    EXPECT_EQ(4, state);
    EXPECT_EQ(0, withdrawn.calls.load());
    EXPECT_EQ(1, kept.calls.load());

    // On a running item nothing is withdrawn and the state is returned.
    StateRecorder stays;
    busy.resultDelegate.Subscribe(stays.resultHandler);
    EXPECT_EQ(PromiseCancelResult::Requested, busy.Cancel(state, result, stays.resultHandler));
    EXPECT_EQ(3, state);
    EXPECT_EQ(PromiseWaitResult::Resolved, busy.Wait(kGenerous));
    busy.Finalize();  // waiters are woken before the subscribers run
    EXPECT_EQ(1, stays.calls.load());
}

// ---- latches ----

TEST(LatchPromise, ResolvesAtTheExpectedArrivalAndRefusesLaterOnes) {
    LatchPromise latch(2);
    latch.MarkStarted();
    std::atomic<int> waitResult{-1};
    std::thread waiter([&] { waitResult = static_cast<int>(latch.Wait(kGenerous)); });
    EXPECT_EQ(LatchPromiseArriveResult::Arrived, latch.ArriveAndDrop());
    // One arrival out of two is not enough, so a wait without patience times out.
    EXPECT_EQ(PromiseWaitResult::TimeOut, latch.Wait(0));
    EXPECT_EQ(LatchPromiseArriveResult::Resolved, latch.ArriveAndDrop());
    waiter.join();
    EXPECT_EQ(static_cast<int>(PromiseWaitResult::Resolved), waitResult.load());
    // A refused arrival is not counted either: the state stays at 2.
    EXPECT_EQ(LatchPromiseArriveResult::Fail, latch.ArriveAndDrop());
    unsigned long arrivals = 0;
    latch.GetState(arrivals);
    EXPECT_EQ(2u, arrivals);
}

TEST(LatchPromise, ChannelThreadsMeetAtTheLatchAndExactlyOneFinishesTheStop) {
    for (int round = 0; round < 50; ++round) {
        LatchPromise barrier(2);
        std::atomic<int> stoppers{0};
        auto threadEnd = [&] {
            // The return value picks the stopper: whichever thread arrives second gets Resolved
            // and the other gets Arrived, in either order.
            const LatchPromiseArriveResult r = barrier.ArriveAndDrop();
            ASSERT_NE(LatchPromiseArriveResult::Fail, r);
            if (r == LatchPromiseArriveResult::Resolved) {
                stoppers.fetch_add(1);
            }
        };
        std::thread input(threadEnd), output(threadEnd);
        input.join();
        output.join();
        EXPECT_EQ(1, stoppers.load());
    }
}

TEST(DynamicLatchPromise, WeightedArrivalsOfAnImageContainer) {
    struct Case {
        std::vector<unsigned long> weights;
        bool resolved;
        unsigned long count;
    } cases[] = {
        {{1}, false, 1},
        {{1, 1}, true, 2},
        {{2}, true, 2},
        {{2, 1}, true, 2},  // refused once full
        {{1, 2}, true, 3},  // an overshooting arrival still completes it
    };
    for (const Case& c : cases) {
        DynamicLatchPromise latch;
        latch.MarkStarted();
        // The expected count comes with each arrival. For {1, 2}, 1 is below 2, so the second is
        // accepted and the total becomes 3; for {2, 1}, the first already completes the latch and
        // the count stays 2.
        for (unsigned long w : c.weights) {
            (void)latch.Arrive(w, 2);
        }
        EXPECT_EQ(c.resolved, latch.IsInFinalState());
        unsigned long count = 0;
        latch.GetState(count);
        EXPECT_EQ(c.count, count);
        EXPECT_EQ(c.resolved ? PromiseWaitResult::Resolved : PromiseWaitResult::TimeOut, latch.Wait(0));
    }
}

// ---- combinations ----

namespace {
// Stores the winner in a plain pointer before raising the atomic count; read it once the notifying
// thread is done.
class AnyRecorder {
public:
    std::atomic<int> calls{0};
    PromiseBase* first = nullptr;
    void OnResult(Promise1<BatchPromiseState::scope, PromiseBase*>&, BatchPromiseState::scope, PromiseBase*& r) {
        first = r;
        calls.fetch_add(1);
    }
    ZIDUD_INSTANCE_DELEGATE(AnyRecorder, 3, handler, OnResult, Promise1<BatchPromiseState::scope, PromiseBase*>&,
                            BatchPromiseState::scope, PromiseBase*&);
};
}  // namespace

TEST(WhenAnyPromise1, ResolvesOnceWithTheFirstSourceAndStopsWatching) {
    PromiseSource<int> a(true), b(true), c(true);
    WhenAnyPromise1<PromiseBase*> any{&a, &b, &c};
    AnyRecorder recorder;
    any.resultDelegate.Subscribe(recorder.handler);
    EXPECT_EQ(PromiseWaitResult::TimeOut, any.Wait(0));
    // The combination watches a source through one final-state handler.
    EXPECT_EQ(1, a.finalStateDelegate.Count());

    b.MarkResolved(1);
    EXPECT_EQ(PromiseWaitResult::Resolved, any.Wait(0));
    // Late endings must change neither the result nor the call count.
    a.MarkResolved(1);
    c.MarkResolved(1);
    EXPECT_EQ(1, recorder.calls.load());
    EXPECT_EQ(static_cast<PromiseBase*>(&b), recorder.first);
    PromiseBase* result = nullptr;
    any.GetResult(result);
    EXPECT_EQ(static_cast<PromiseBase*>(&b), result);
    EXPECT_EQ(0, any.sources.Count());
}

TEST(WhenAnyPromise1, SourceFinalBeforeConstructionResolvesAtOnceAndConcurrentEndsResolveOnce) {
    PromiseSource<int> done(true), other(true);
    done.MarkResolved(1);
    // The finished source comes second in the list, so state decides the winner, not position, and
    // no handler may remain on the other one.
    WhenAnyPromise1<Promise<int>*> any{&other, &done};
    EXPECT_EQ(PromiseWaitResult::Resolved, any.Wait(0));
    Promise<int>* result = nullptr;
    any.GetResult(result);
    EXPECT_EQ(static_cast<Promise<int>*>(&done), result);
    EXPECT_EQ(0, other.finalStateDelegate.Count());

    for (int round = 0; round < 50; ++round) {
        PromiseSource<int> s[4];
        for (auto& source : s) {
            source.MarkStarted();
        }
        AnyRecorder recorder;
        {
            WhenAnyPromise1<PromiseBase*> race{&s[0], &s[1], &s[2], &s[3]};
            race.resultDelegate.Subscribe(recorder.handler);
            std::vector<std::thread> enders;
            for (auto& source : s) {
                enders.emplace_back([&source] { source.MarkResolved(1); });
            }
            EXPECT_EQ(PromiseWaitResult::Resolved, race.Wait(kGenerous));
            // A waiter can wake before the handlers have run. Joining the enders lets the winning
            // thread finish its hand-off before the combination is destroyed and the count is
            // read.
            for (auto& t : enders) {
                t.join();
            }
        }
        EXPECT_EQ(1, recorder.calls.load());
    }
}

TEST(WhenAllPromise, ResolvesAtTheLastEndingAndReleasesItsSources) {
    std::vector<SharedPtr<PromiseSource<int>>> owned;
    // Bare pointers end the sources without keeping them alive; the weak references show when they
    // are released.
    std::vector<PromiseSource<int>*> raw;
    std::vector<WeakPtr<PromiseSource<int>>> weak;
    for (int i = 0; i < 3; ++i) {
        owned.push_back(MakeShared<PromiseSource<int>>(true));
        raw.push_back(owned.back().Get());
        weak.emplace_back(owned.back());
    }
    SharedPtr<PromiseBase> asBase[3] = {owned[0], owned[1], owned[2]};
    WhenAllPromise<SharedPtr<PromiseBase>> all(asBase, 3);
    // These copies and the owned vector must both let go, or the final checks would find the
    // sources still alive.
    for (auto& p : asBase) {
        p.Reset();
    }
    owned.clear();  // the combination holds the only references now

    raw[1]->MarkResolved(1);
    raw[0]->MarkResolved(1);
    EXPECT_EQ(PromiseWaitResult::TimeOut, all.Wait(0));
    EXPECT_TRUE(weak[2].IsAlive());
    // The last source ends on another thread; its own hand-off drops it.
    std::thread last([r = raw[2]] { r->MarkResolved(1); });
    EXPECT_EQ(PromiseWaitResult::Resolved, all.Wait(kGenerous));
    last.join();
    // Waits out the hand-off, so the source list is read after it has been emptied.
    all.Finalize();
    EXPECT_EQ(0, all.sources.Count());
    for (auto& w : weak) {
        EXPECT_FALSE(w.IsAlive());
    }
}

TEST(CombinedPromise, DisposingAPendingCombinationUnsubscribesFromEverySource) {
    PromiseSource<int> a(true), b(true);
    {
        WhenAllPromise<PromiseBase*> all{&a, &b};
        WhenAnyPromise1<PromiseBase*> any{&a, &b};
        EXPECT_EQ(2, a.finalStateDelegate.Count());
        // The count on a goes from 2 to 1 by the explicit Dispose, then to 0 when the block
        // destroys the other, still pending combination.
        any.Dispose();
        EXPECT_EQ(1, a.finalStateDelegate.Count());
    }
    EXPECT_EQ(0, a.finalStateDelegate.Count());
    EXPECT_EQ(0, b.finalStateDelegate.Count());
    EXPECT_TRUE(a.MarkResolved(1));  // nothing left to call
}

}  // namespace promise_cancel_latch_test
