// Promise core: waits, the hand-off order, subscriptions and the
// end-of-life waits of Finalize, Dispose and UnsubscribeFinalState.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "GosSeams.h"
#include "ZIDUD.Promise.hpp"
#include "ZIDUD.SmartPtr.hpp"

namespace promise_test {

using namespace VivedOzuzoveDezezazudNs;
using Threading::Notifier;

namespace {

constexpr long kGenerous = 10'000'000L * ZUL_TEST_TIME_SCALE;  // 10 s: only a broken wake-up runs into it

// A source that lets the test stand in the waiters ring the way a wait does.
class TestSource : public PromiseSource<int> {
public:
    explicit TestSource(bool startedNow = true) : PromiseSource<int>(startedNow) {}
    // The notifier is linked at the tail through its own link2, so it joins behind the waits
    // already in the ring. It must stay alive as long as it is linked.
    void RegisterWaiter(Notifier<2ul>& notifier) {
        Lock();
        FlexibleList::PushBack(waiters, notifier.link2);
        Unlock();
    }
    // Walks from the ring's head node until it comes back to it, so an empty ring gives 0. The
    // lock is held because other threads link and unlink themselves meanwhile; the number may be
    // out of date once returned.
    int WaiterCount() {
        Lock();
        int n = 0;
        for (FlexibleList* node = waiters.next; node != &waiters; node = node->next) {
            ++n;
        }
        Unlock();
        return n;
    }
    // A non-null forwarder marks a hand-off in progress. The tests expect it set while a
    // subscriber is held at the gate and cleared once the notifying thread has been joined.
    bool HandingOff() {
        Lock();
        const bool set = forwarder != nullptr;
        Unlock();
        return set;
    }
};

// Opens once; waits with a generous bound so a broken test fails instead of hanging.
class Gate {
public:
    void Open() { open_.store(true); }
    // Polls instead of blocking, and gives up with false after ten seconds. The flag is tested
    // before the clock, so a gate that is already open returns at once.
    bool WaitOpen() const {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!open_.load()) {
            if (std::chrono::steady_clock::now() > end) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return true;
    }
    bool IsOpen() const { return open_.load(); }

private:
    std::atomic<bool> open_{false};
};

// Runs the condition on the calling thread with no lock held, so a condition must do its own
// locking, as WaiterCount does, or read an atomic.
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

// Final-state and state subscribers that record what they saw.
class Recorder {
public:
    std::atomic<int> finalCalls{0};
    std::atomic<int> stateCalls{0};
    std::atomic<int> lastState{-1};
    std::atomic<PromiseBase*> seen{nullptr};
    Gate* holdIn = nullptr;           // blocks the final-state subscriber until opened
    std::atomic<bool> running{false};  // inside the final-state subscriber
    // Borrowed list of notifiers to inspect from inside the subscriber; it must outlive the
    // hand-off. Null turns the inspection off.
    std::vector<Notifier<2ul>*>* mustBeReleased = nullptr;
    std::atomic<bool> waitersReleasedFirst{true};

    // The order of these steps matters to the tests: running goes up before the gate and
    // finalCalls goes up after it. A held subscriber therefore shows running true with finalCalls
    // still 0, and a count of 1 means the subscriber has got past the gate.
    void OnFinal(PromiseBase& promise) {
        running = true;
        seen = &promise;
        if (mustBeReleased != nullptr) {
            for (Notifier<2ul>* n : *mustBeReleased) {
                // No thread waits on these registered notifiers, so nothing consumes a release and
                // one release stays visible as the value 1.
                if (n->GetValue() != 1) {
                    waitersReleasedFirst = false;
                }
            }
        }
        if (holdIn != nullptr) {
            (void)holdIn->WaitOpen();
        }
        finalCalls.fetch_add(1);
        running = false;
    }
    void OnState(Promise<int>& /*promise*/, int state) {
        // Stored before the counter is raised, so whoever sees the new count also sees the state
        // that belongs to it.
        lastState = state;
        stateCalls.fetch_add(1);
    }

    ZIDUD_INSTANCE_DELEGATE(Recorder, 1, finalHandler, OnFinal, PromiseBase&);
    ZIDUD_INSTANCE_DELEGATE(Recorder, 2, stateHandler, OnState, Promise<int>&, int);
};

// The subscription pattern of the components: under the promise lock,
// subscribe only while the promise is not final, else read the state.
bool SubscribeOrRead(TestSource& promise, Recorder& recorder, int* stateNow) {
    // The finality check and the subscriptions sit in one locked section. Without that, the
    // promise could become final between the two, and the recorder would neither be called nor
    // read the state. The promise lock is taken before the state lock and released after it.
    promise.Lock();
    promise.LockState();
    const bool final = promise.IsInFinalState();
    if (!final) {
        promise.finalStateDelegate.Subscribe(recorder.finalHandler);
        promise.stateDelegate.Subscribe(recorder.stateHandler);
    } else {
        // Written on this path alone; after a successful subscription the caller's variable keeps
        // its old value, which is why several tests pass a dummy.
        promise.GetState(*stateNow);
    }
    promise.UnlockState();
    promise.Unlock();
    return !final;
}

}  // namespace

// ---- waits ----

TEST(Promise, WaitOnFinalPromiseIsResolvedWhateverTimeoutAndToken) {
    TestSource promise;
    ASSERT_TRUE(promise.MarkResolved(7));
    WaitTokenSource fired;
    fired.Cancel();
    // Covers no limit, no waiting, a real limit and a meaningless negative value. A final state
    // must win over all four, and also over a token that has already fired.
    for (long timeout : {-1L, 0L, 1000L, -5L}) {
        EXPECT_EQ(PromiseWaitResult::Resolved, promise.Wait(timeout)) << timeout;
        EXPECT_EQ(PromiseWaitResult::Resolved, promise.Wait(timeout, &fired)) << timeout;
    }
}

TEST(Promise, WaitOnPendingPromiseEndsByTimeoutOrToken) {
    TestSource promise;
    WaitTokenSource fired;
    fired.Cancel();
    WaitTokenSource quiet;
    struct Case {
        long timeout;
        WaitToken* token;
        PromiseWaitResult expected;
    } cases[] = {
        {0, nullptr, PromiseWaitResult::TimeOut},
        {2000, nullptr, PromiseWaitResult::TimeOut},
        {2000, &quiet, PromiseWaitResult::TimeOut},
        {-1, &fired, PromiseWaitResult::Cancelled},  // would block forever if the token were ignored
        {0, &fired, PromiseWaitResult::Cancelled},
        // Not a meaningful timeout: refused without waiting, and never reported as a cancellation.
        {-2, nullptr, PromiseWaitResult::TimeOut},
        {-1000, &quiet, PromiseWaitResult::TimeOut},
    };
    // All rows share one promise, so a wait that left its entry behind would upset the rows after
    // it. The row with timeout 0 and a fired token shows that the token is looked at before the
    // timeout is reported.
    for (const Case& c : cases) {
        EXPECT_EQ(c.expected, promise.Wait(c.timeout, c.token)) << c.timeout;
        EXPECT_EQ(0, promise.WaiterCount()) << "every wait leaves the ring";
    }
    EXPECT_TRUE(FlexibleList::IsEmpty(quiet.linkedTokens)) << "the wait's own token left the caller's token";
    EXPECT_FALSE(promise.IsInFinalState());
}

TEST(Promise, TokenFiredDuringWaitCancelsItAndThePromiseCanBeWaitedAgain) {
    TestSource promise;
    WaitTokenSource token;
    // Starts at -1, which none of the compared results should equal, so a wait that did not store
    // its result is noticed.
    std::atomic<int> result{-1};
    std::thread waiter([&] { result = static_cast<int>(promise.Wait(-1, &token)); });
    // Cancelling before the waiter is in the ring would test a wait that starts with a fired
    // token, not one interrupted halfway.
    ASSERT_TRUE(Eventually([&] { return promise.WaiterCount() == 1; }));
    token.Cancel();
    waiter.join();
    EXPECT_EQ(static_cast<int>(PromiseWaitResult::Cancelled), result.load());
    EXPECT_EQ(0, promise.WaiterCount());

    // Waits without the token, which stays out of this second round, so a result of Resolved has
    // to come from MarkResolved.
    std::thread second([&] { result = static_cast<int>(promise.Wait(kGenerous)); });
    ASSERT_TRUE(Eventually([&] { return promise.WaiterCount() == 1; }));
    promise.MarkResolved(1);
    second.join();
    EXPECT_EQ(static_cast<int>(PromiseWaitResult::Resolved), result.load());
}

TEST(Promise, HandOffReleasesWaitersInRegistrationOrderThenCallsSubscribers) {
    TestSource promise;
    // Three real waits and three registrations of the kind Finalize makes.
    std::vector<std::thread> waiters;
    std::atomic<int> resolved{0};
    for (int i = 0; i < 3; ++i) {
        waiters.emplace_back([&] {
            if (promise.Wait(kGenerous) == PromiseWaitResult::Resolved) {
                resolved.fetch_add(1);
            }
        });
        // The next thread starts once the previous one is in the ring: 1 entry after the first
        // pass, 2 after the second, 3 after the third. This makes the registration order certain.
        ASSERT_TRUE(Eventually([&, i] { return promise.WaiterCount() == i + 1; }));
    }
    Notifier<2ul> n1("Semaphore"), n2("Semaphore"), n3("Semaphore");
    // These take places four to six in the ring, behind the three waiting threads.
    promise.RegisterWaiter(n1);
    promise.RegisterWaiter(n2);
    promise.RegisterWaiter(n3);

    Recorder recorder;
    std::vector<Notifier<2ul>*> registered{&n1, &n2, &n3};
    recorder.mustBeReleased = &registered;
    int dummy = 0;
    ASSERT_TRUE(SubscribeOrRead(promise, recorder, &dummy));
    {
        // The hand-off runs on this thread: the log holds its releases in call order.
        zidudtest::SemaphoreReleaseLog log;
        // Positions in the log count from 0. The three threads take 0, 1 and 2, so n1, n2 and n3
        // are expected at 3, 4 and 5.
        ASSERT_TRUE(promise.MarkResolved(5));
        EXPECT_EQ(3, log.PositionOf(n1)) << "the three earlier waits are released first";
        EXPECT_EQ(4, log.PositionOf(n2));
        EXPECT_EQ(5, log.PositionOf(n3));
    }
    for (auto& w : waiters) {
        w.join();
    }
    EXPECT_TRUE(recorder.waitersReleasedFirst.load()) << "a subscriber ran before every waiter was released";
    EXPECT_EQ(3, resolved.load());
    EXPECT_EQ(1, recorder.finalCalls.load());
    EXPECT_EQ(1, recorder.stateCalls.load());
    EXPECT_EQ(5, recorder.lastState.load());
    EXPECT_EQ(static_cast<PromiseBase*>(&promise), recorder.seen.load());
    EXPECT_EQ(0, promise.finalStateDelegate.Count()) << "the hand-off took every subscriber";
}

// ---- subscriptions ----

TEST(Promise, MarkResolvedHandsOffOnceAndLateSubscribersReadTheStateThemselves) {
    TestSource promise;
    Recorder early, late;
    int stateNow = -1;
    ASSERT_TRUE(SubscribeOrRead(promise, early, &stateNow));
    EXPECT_TRUE(promise.MarkResolved(3));
    // The refused call must leave the state at 3 and must not run the subscribers again, which the
    // counts of 1 below confirm.
    EXPECT_FALSE(promise.MarkResolved(4)) << "a second resolution changes nothing";
    int state = 0;
    promise.GetState(state);
    EXPECT_EQ(3, state);
    EXPECT_FALSE(SubscribeOrRead(promise, late, &stateNow));
    EXPECT_EQ(3, stateNow);
    EXPECT_EQ(1, early.finalCalls.load());
    EXPECT_EQ(1, early.stateCalls.load());
    // A subscriber that comes after the final state is not attached at all, so its counters stay
    // at 0 and its state arrives through stateNow.
    EXPECT_EQ(0, late.finalCalls.load());
    EXPECT_EQ(0, late.stateCalls.load());
}

TEST(Promise, UnsubscribeFinalStateWhilePendingRemovesAndWhileFinalReportsTrue) {
    TestSource promise;
    Recorder withdrawn, kept;
    int dummy = 0;
    ASSERT_TRUE(SubscribeOrRead(promise, withdrawn, &dummy));
    ASSERT_TRUE(SubscribeOrRead(promise, kept, &dummy));
    // False says that the promise was still pending and the handler was taken off. Just the
    // final-state handler is withdrawn here; the state handler of the same recorder stays
    // subscribed.
    EXPECT_FALSE(promise.UnsubscribeFinalState(withdrawn.finalHandler));
    promise.MarkResolved(1);
    EXPECT_EQ(0, withdrawn.finalCalls.load());
    EXPECT_EQ(1, kept.finalCalls.load());
    // The handler has already run by now. True tells the caller that the promise had become final,
    // so withdrawing came too late to prevent the call.
    EXPECT_TRUE(promise.UnsubscribeFinalState(kept.finalHandler));
}

namespace {
// Plain ints are enough because this recorder is called from MarkResolved on the test's own
// thread.
struct ResultRecorder {
    int state = -1;
    int result = -1;
    int calls = 0;
    void OnResult(Promise1<int, int>&, int s, int& r) {
        state = s;
        result = r;
        ++calls;
    }
    ZIDUD_INSTANCE_DELEGATE(ResultRecorder, 3, handler, OnResult, Promise1<int, int>&, int, int&);
};
}  // namespace

TEST(Promise, Promise1SourceHandsTheResultToResultSubscribers) {
    Promise1Source<int, int> promise(true);
    ResultRecorder recorder;
    // Subscribing without the promise lock is fine here, as no other thread knows this promise.
    promise.resultDelegate.Subscribe(recorder.handler);
    EXPECT_TRUE(promise.MarkResolved(2, 42));
    EXPECT_FALSE(promise.MarkResolved(3, 43));
    EXPECT_EQ(1, recorder.calls);
    EXPECT_EQ(2, recorder.state);
    EXPECT_EQ(42, recorder.result);
    int result = 0;
    ASSERT_TRUE(promise.HasResult());
    promise.GetResult(result);
    EXPECT_EQ(42, result);
}

// ---- end of life ----

TEST(Promise, FinalizeOnIdleOrFinalPromiseReturnsAtOnce) {
    // Not started, so there is no completion to wait for. Finalize must return without forcing a
    // final state, as the last check shows.
    TestSource idle(false);
    idle.Finalize();
    TestSource done;
    done.MarkResolved(1);
    done.Finalize();
    EXPECT_FALSE(idle.IsInFinalState());
}

TEST(Promise, FinalizeOnPendingPromiseReturnsOnlyAfterEverySubscriberRan) {
    TestSource promise;
    Gate hold;
    Recorder recorder;
    recorder.holdIn = &hold;
    int dummy = 0;
    ASSERT_TRUE(SubscribeOrRead(promise, recorder, &dummy));

    std::atomic<bool> finalized{false};
    std::atomic<int> callsWhenFinalized{-1};
    std::thread finalizer([&] {
        promise.Finalize();
        // Sampled on the finalizing thread directly after Finalize returns, so it shows how many
        // subscribers had finished at that moment.
        callsWhenFinalized = recorder.finalCalls.load();
        finalized = true;
    });
    // Finalize stands in the ring like a wait. Resolving before it is there would let it meet a
    // promise that is already final.
    ASSERT_TRUE(Eventually([&] { return promise.WaiterCount() == 1; }));
    std::thread notifier([&] { promise.MarkResolved(9); });
    ASSERT_TRUE(Eventually([&] { return recorder.running.load(); }));
    // Gives a Finalize that returns too early time to show itself. On a slow machine the pause can
    // miss such an error, but it cannot cause a false failure.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(finalized.load()) << "Finalize returned while a subscriber ran";
    hold.Open();
    finalizer.join();
    notifier.join();
    EXPECT_EQ(1, callsWhenFinalized.load());
}

TEST(Promise, EndOfLifeCallsDuringAHandOffWaitForItsSubscribers) {
    enum class Call { Finalize, Dispose, Unsubscribe };
    // Each kind of call gets fresh objects, because a resolved promise cannot be resolved a second
    // time.
    for (Call call : {Call::Finalize, Call::Dispose, Call::Unsubscribe}) {
        TestSource promise;
        Gate hold;
        Recorder recorder, other;
        recorder.holdIn = &hold;
        int dummy = 0;
        ASSERT_TRUE(SubscribeOrRead(promise, recorder, &dummy));
        ASSERT_TRUE(SubscribeOrRead(promise, other, &dummy));
        std::thread notifier([&] { promise.MarkResolved(1); });
        ASSERT_TRUE(Eventually([&] { return recorder.running.load(); }));
        ASSERT_TRUE(promise.HandingOff());

        std::atomic<bool> returned{false};
        std::atomic<int> callsSeen{-1};
        std::thread ender([&] {
            switch (call) {
                case Call::Finalize:
                    promise.Finalize();
                    break;
                case Call::Dispose:
                    promise.Dispose();
                    break;
                case Call::Unsubscribe:
                    // The handler withdrawn is not the one held at the gate. The promise is
                    // already final, so the result is true, and the call must still wait for the
                    // running hand-off.
                    EXPECT_TRUE(promise.UnsubscribeFinalState(other.finalHandler));
                    break;
            }
            // One call from each recorder gives the expected 2; a smaller sum means the call came
            // back with a subscriber still outstanding.
            callsSeen = recorder.finalCalls.load() + other.finalCalls.load();
            returned = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_FALSE(returned.load()) << static_cast<int>(call);
        hold.Open();
        ender.join();
        notifier.join();
        EXPECT_EQ(2, callsSeen.load()) << static_cast<int>(call);
        EXPECT_FALSE(promise.HandingOff());
    }
}

TEST(Promise, HandOffWithoutArrivalsDoesNotWait) {
    TestSource promise;
    Recorder recorder;
    int dummy = 0;
    ASSERT_TRUE(SubscribeOrRead(promise, recorder, &dummy));
    promise.MarkResolved(1);  // returns: no thread arrived, nothing to wait for
    EXPECT_EQ(1, recorder.finalCalls.load());
    promise.Finalize();
    promise.Dispose();
    EXPECT_FALSE(promise.IsInstanced());
}

// A promise whose last reference is dropped by the thread that was to
// complete it, while it is pending, must not hang that thread.
TEST(Promise, DroppingThePendingPromiseOnItsCompletingThreadDoesNotHang) {
    SharedPtr<TestSource> promise = MakeShared<TestSource>(true);
    ASSERT_TRUE(promise);
    WeakPtr<TestSource> weak(promise);
    std::atomic<bool> done{false};
    // The move leaves the closure with the sole strong reference, so the Reset on this thread
    // destroys the promise. The lambda is mutable because Reset changes the captured pointer.
    std::thread completer([owned = std::move(promise), &done]() mutable {
        owned.Reset();  // gives up before completing
        done = true;
    });
    completer.join();
    EXPECT_TRUE(done.load());
    EXPECT_FALSE(weak.IsAlive());
}

// A subscriber that drops the last reference during the hand-off (the
// notifying thread destroys the promise) does not hang, and the hand-off
// still calls the remaining subscribers.
namespace {
class Dropper {
public:
    // Holds the last strong reference until the subscriber releases it.
    SharedPtr<TestSource> held;
    std::atomic<int> calls{0};
    void OnFinal(PromiseBase&) {
        held.Reset();
        // Still valid after the Reset, since the counter belongs to the dropper on the test's
        // stack and not to the promise.
        calls.fetch_add(1);
    }
    ZIDUD_INSTANCE_DELEGATE(Dropper, 1, handler, OnFinal, PromiseBase&);
};
}  // namespace

TEST(Promise, SubscriberDroppingTheLastReferenceDuringHandOffDoesNotHang) {
    SharedPtr<TestSource> promise = MakeShared<TestSource>(true);
    // Needed because the shared pointer is moved into the dropper below; the raw pointer takes no
    // part in ownership.
    TestSource* raw = promise.Get();
    WeakPtr<TestSource> weak(promise);
    Dropper dropper;
    Recorder after;
    int dummy = 0;
    ASSERT_TRUE(SubscribeOrRead(*raw, after, &dummy));
    raw->finalStateDelegate.Subscribe(dropper.handler);
    // Done before the thread starts, so the subscriber's Reset really drops the last reference
    // while MarkResolved is still running on that object.
    dropper.held = std::move(promise);
    std::thread notifier([raw] { raw->MarkResolved(1); });
    notifier.join();
    EXPECT_EQ(1, dropper.calls.load());
    EXPECT_EQ(1, after.finalCalls.load());
    EXPECT_EQ(1, after.stateCalls.load());
    EXPECT_FALSE(weak.IsAlive());
}

}  // namespace promise_test
