// Randomized stress of the promise machinery: eight threads wait with random
// timeouts and tokens, subscribe, unsubscribe, complete and cancel promises
// from a shared table, fire each other's tokens and retire promises to a
// finalization thread, which checks after each Finalize that no subscriber
// is still running and that every subscriber ran exactly once.
// Runs ZUL_STRESS_SECONDS seconds (default 5, 15 under the thread sanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "ZIDUD.CancellablePromise.hpp"
#include "ZIDUD.SmartPtr.hpp"

namespace promise_stress_test {

using namespace VivedOzuzoveDezezazudNs;

namespace {

std::atomic<long> violations{0};

void Violation() {
    violations.fetch_add(1);
}

// One subscriber of an item: a final-state and a state handler.
class StressSubscriber {
public:
    enum : int { Free, Busy, Subscribed, FoundFinal, Withdrawn, WithdrawFoundFinal };

    std::atomic<int> phase{Free};
    std::atomic<int> finalCalls{0};
    std::atomic<int> stateCalls{0};
    std::atomic<int>* active = nullptr;

    void OnFinal(PromiseBase&) {
        active->fetch_add(1);
        if ((finalCalls.fetch_add(1) & 3) == 0) {
            std::this_thread::yield();  // stretch the hand-off now and then
        }
        active->fetch_sub(1);
    }
    void OnState(Promise<int>&, int state) {
        active->fetch_add(1);
        if (state != 2 && state != 3) {
            Violation();
        }
        stateCalls.fetch_add(1);
        active->fetch_sub(1);
    }

    ZIDUD_INSTANCE_DELEGATE(StressSubscriber, 1, finalHandler, OnFinal, PromiseBase&);
    ZIDUD_INSTANCE_DELEGATE(StressSubscriber, 2, stateHandler, OnState, Promise<int>&, int);
};

// Codes: 1 pending, 2 completed, 3 cancelled.
class StressItem : public CancellablePromise<int> {
public:
    static constexpr int kSubscribers = 4;

    StressItem() {
        for (auto& s : subscribers) {
            s.active = &active;
        }
    }
    ~StressItem() override {
        if (IsInstanced()) {
            DisposeForDestruction();
        }
    }

    bool IsInFinalState() const override { return code >= 2; }
    bool IsStarted() const override { return code != 0; }
    void GetState(int& out) override { out = code; }
    bool IsCancellationRequested() const override { return code == 3; }
    bool TryCancel() override {
        code = 3;
        return true;
    }

    void Complete() {
        Lock();
        if (code >= 2) {
            Unlock();
            return;
        }
        code = 2;
        Notify();
    }

    void Subscribe(StressSubscriber& s) {
        int expected = StressSubscriber::Free;
        if (!s.phase.compare_exchange_strong(expected, StressSubscriber::Busy)) {
            return;
        }
        Lock();
        LockState();
        const bool final = IsInFinalState();
        if (!final) {
            finalStateDelegate.Subscribe(s.finalHandler);
            stateDelegate.Subscribe(s.stateHandler);
        } else if (code < 2) {
            Violation();
        }
        UnlockState();
        Unlock();
        s.phase = final ? StressSubscriber::FoundFinal : StressSubscriber::Subscribed;
    }

    void Withdraw(StressSubscriber& s) {
        int expected = StressSubscriber::Subscribed;
        if (!s.phase.compare_exchange_strong(expected, StressSubscriber::Busy)) {
            return;
        }
        const bool final = UnsubscribeFinalState(s.finalHandler);
        // Neither running nor going to run: a final promise has called it already.
        if (final && s.finalCalls.load() != 1) {
            Violation();
        }
        s.phase = final ? StressSubscriber::WithdrawFoundFinal : StressSubscriber::Withdrawn;
    }

    int code = 1;
    std::atomic<int> active{0};
    StressSubscriber subscribers[kSubscribers];
};

// Checks an item once Finalize has returned.
void CheckFinalized(StressItem& item) {
    if (item.active.load() != 0) {
        Violation();  // Finalize returned while a subscriber ran
    }
    if (!item.IsInFinalState()) {
        Violation();
    }
    for (auto& s : item.subscribers) {
        const int finalCalls = s.finalCalls.load();
        const int stateCalls = s.stateCalls.load();
        switch (s.phase.load()) {
            case StressSubscriber::Subscribed:
            case StressSubscriber::WithdrawFoundFinal:
                if (finalCalls != 1 || stateCalls != 1) {
                    Violation();
                }
                break;
            case StressSubscriber::Withdrawn:
                if (finalCalls != 0 || stateCalls != 1) {
                    Violation();
                }
                break;
            case StressSubscriber::FoundFinal:
            case StressSubscriber::Free:
                if (finalCalls != 0 || stateCalls != 0) {
                    Violation();
                }
                break;
            default:  // another thread is still at it
                if (finalCalls > 1 || stateCalls > 1) {
                    Violation();
                }
                break;
        }
    }
}

template <class T>
class BlockingQueue {
public:
    void Push(T value) {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(std::move(value));
        cv_.notify_one();
    }
    bool TryPop(T& out) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (queue_.empty()) {
            return false;
        }
        out = std::move(queue_.front());
        queue_.pop_front();
        return true;
    }
    // False once closed and empty.
    bool Pop(T& out) {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [this] { return closed_ || !queue_.empty(); });
        if (queue_.empty()) {
            return false;
        }
        out = std::move(queue_.front());
        queue_.pop_front();
        return true;
    }
    void Close() {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        cv_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<T> queue_;
    bool closed_ = false;
};

struct Slot {
    std::mutex mutex;
    SharedPtr<StressItem> item;
};

// Tokens of one thread: the current one may be fired by any thread; fired
// ones are kept until the end, since others may still be firing them.
struct ThreadTokens {
    std::mutex mutex;
    std::vector<std::unique_ptr<WaitTokenSource>> all;
    WaitTokenSource* Current() {
        std::lock_guard<std::mutex> lock(mutex);
        if (all.empty() || all.back()->IsSignalled()) {
            all.push_back(std::make_unique<WaitTokenSource>());
        }
        return all.back().get();
    }
};

double StressSeconds() {
    const char* text = std::getenv("ZUL_STRESS_SECONDS");
    if (text != nullptr) {
        const double seconds = std::atof(text);
        if (seconds > 0) {
            return seconds;
        }
    }
#if defined(__SANITIZE_THREAD__)
    return 15.0;  // the race detector gets a longer run by default
#else
    return 5.0;
#endif
}

}  // namespace

TEST(PromiseStress, RandomWaitsSubscribersCancelsAndFinalizations) {
    constexpr int kThreads = 8;
    constexpr int kSlots = 48;
    violations = 0;
    std::vector<Slot> slots(kSlots);
    for (auto& slot : slots) {
        slot.item = MakeShared<StressItem>();
    }
    ThreadTokens tokens[kThreads];
    BlockingQueue<SharedPtr<StressItem>> finalization;
    BlockingQueue<SharedPtr<StressItem>> toEnd;  // retired items still to be completed or cancelled
    std::atomic<long> created{kSlots};
    std::atomic<long> finalized{0};
    std::atomic<long> waits[4] = {};
    std::atomic<bool> stop{false};
    std::atomic<int> workersDone{0};

    std::thread finalizer([&] {
        SharedPtr<StressItem> item;
        while (finalization.Pop(item)) {
            item->Finalize();
            CheckFinalized(*item);
            item.Reset();
            finalized.fetch_add(1);
        }
    });

    auto worker = [&](int self) {
        std::mt19937 random(1234u + static_cast<unsigned>(self));
        auto pick = [&random](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
        while (!stop.load(std::memory_order_relaxed)) {
            Slot& slot = slots[pick(kSlots)];
            SharedPtr<StressItem> item;
            {
                std::lock_guard<std::mutex> lock(slot.mutex);
                item = slot.item;
            }
            if (!item) {
                break;  // the shutdown has already collected the slots
            }
            const int action = pick(100);
            if (action < 30) {
                // Wait with a random timeout and token.
                long timeout = pick(4) == 0 ? 0 : pick(800);
                WaitTokenSource* mine = tokens[self].Current();
                const int tokenKind = pick(3);
                if (tokenKind != 0 && pick(10) == 0) {
                    timeout = -1;  // ended by a completion or by a fired token
                }
                PromiseWaitResult r;
                bool tokenFired = false;
                if (tokenKind == 0) {
                    r = item->Wait(timeout, nullptr);
                } else if (tokenKind == 1) {
                    r = item->Wait(timeout, mine);
                    tokenFired = mine->IsSignalled();
                } else {
                    WaitTokenSource linked(mine);
                    r = item->Wait(timeout, &linked);
                    tokenFired = linked.IsSignalled();
                }
                waits[static_cast<int>(r)].fetch_add(1);
                if (r == PromiseWaitResult::Fail || (r == PromiseWaitResult::Resolved && !item->IsInFinalState()) ||
                    (r == PromiseWaitResult::Cancelled && !tokenFired) ||
                    (r == PromiseWaitResult::TimeOut && timeout == -1)) {
                    Violation();
                }
            } else if (action < 50) {
                item->Subscribe(item->subscribers[pick(StressItem::kSubscribers)]);
            } else if (action < 58) {
                item->Withdraw(item->subscribers[pick(StressItem::kSubscribers)]);
            } else if (action < 66) {
                item->Complete();
            } else if (action < 72) {
                const PromiseCancelResult r = item->Cancel();
                if (r == PromiseCancelResult::Requested) {
                    Violation();  // these items always stop at once
                }
            } else if (action < 78) {
                tokens[pick(kThreads)].Current()->Cancel();
            } else if (action < 90) {
                // Retire: a fresh item takes the slot; the old one is finalized.
                SharedPtr<StressItem> fresh = MakeShared<StressItem>();
                created.fetch_add(1);
                {
                    // A slot the shutdown has collected stays empty; the fresh item is then ended here.
                    std::lock_guard<std::mutex> lock(slot.mutex);
                    if (slot.item) {
                        std::swap(slot.item, fresh);
                    }
                }
                toEnd.Push(fresh);
                finalization.Push(std::move(fresh));
            } else {
                // End a retired item: complete or cancel it.
                SharedPtr<StressItem> retired;
                if (toEnd.TryPop(retired)) {
                    if (pick(2) == 0) {
                        retired->Complete();
                    } else {
                        (void)retired->Cancel();
                    }
                }
            }
        }
        workersDone.fetch_add(1);
    };

    std::vector<std::thread> workers;
    for (int i = 0; i < kThreads; ++i) {
        workers.emplace_back(worker, i);
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(StressSeconds()));
    stop = true;
    // Waits without limit end once their promises end: end every promise still about.
    for (auto& slot : slots) {
        std::lock_guard<std::mutex> lock(slot.mutex);
        toEnd.Push(slot.item);
        finalization.Push(slot.item);
        slot.item.Reset();
    }
    // Until every worker is out of its last action, keep ending what is retired.
    SharedPtr<StressItem> rest;
    for (;;) {
        while (toEnd.TryPop(rest)) {
            rest->Complete();
            rest.Reset();
        }
        if (workersDone.load() == kThreads) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (auto& w : workers) {
        w.join();
    }
    while (toEnd.TryPop(rest)) {
        rest->Complete();
        rest.Reset();
    }
    finalization.Close();
    finalizer.join();

    std::printf("promises %ld, finalized %ld, waits resolved %ld, timed out %ld, cancelled %ld\n", created.load(),
                finalized.load(), waits[0].load(), waits[2].load(), waits[3].load());
    EXPECT_EQ(0, violations.load());
    EXPECT_EQ(created.load(), finalized.load());
    EXPECT_GT(created.load(), 100);
    EXPECT_GT(waits[3].load(), 0) << "no wait was ever ended by a token";
}

}  // namespace promise_stress_test
