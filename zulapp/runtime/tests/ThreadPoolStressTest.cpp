// Many items through one pool from several threads, single and in ranges,
// with random cancellations racing the workers: every item ends exactly once,
// a cancelled item never runs, and every other item runs exactly once.
// ZUL_STRESS_ITEMS sets the number of items (a million for the full run
// under the thread sanitizer); the default keeps the normal test run short.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <thread>

#include "ThreadPoolTestSupport.h"

namespace thread_pool_stress_test {

using namespace runtimetest;

namespace {

class StressItem : public ThreadPoolWorkItem {
public:
    explicit StressItem(bool completes) : completes(completes) {}
    ~StressItem() override {
        if (IsInstanced()) {
            DisposeForDestruction();
        }
    }
    WorkItemExecutionResult::scope Execute() override {
        executions.fetch_add(1, std::memory_order_relaxed);
        // A little work that a cancellation can interrupt.
        for (int i = 0; i < 4; ++i) {
            if (waitToken.IsSignalled()) {
                return WorkItemExecutionResult::NotCompleted;
            }
        }
        return completes ? WorkItemExecutionResult::Completed : WorkItemExecutionResult::NotCompleted;
    }
    void OnFinal(PromiseBase&) { notifications.fetch_add(1, std::memory_order_relaxed); }

    const bool completes;
    std::atomic<int> executions{0};
    std::atomic<int> notifications{0};
    PromiseCancelResult cancelResult = static_cast<PromiseCancelResult>(-1);
    bool refused = false;
    ZIDUD_INSTANCE_DELEGATE(StressItem, 1, finalHandler, OnFinal, PromiseBase&);
};

struct StressBatch {
    std::vector<std::unique_ptr<StressItem>> items;
    std::vector<ThreadPoolWorkItem*> records;
};

struct Totals {
    std::atomic<long> items{0};
    std::atomic<long> executed{0};
    std::atomic<long> cancelled{0};
    std::atomic<long> faults{0};
};

long ItemCount() {
    const char* text = std::getenv("ZUL_STRESS_ITEMS");
    if (text != nullptr) {
        const long n = std::strtol(text, nullptr, 10);
        if (n > 0) {
            return n;
        }
    }
    return 100000;
}

// Checks one ended item and adds it to the totals.
void Settle(StressItem& item, Totals& totals) {
    bool sound = item.Wait(kGenerousUs) == PromiseWaitResult::Resolved;
    item.Finalize();
    const State s = item.ReadState();
    const int runs = item.executions.load();
    sound = sound && item.notifications.load() == 1;
    if (s.state == State::Cancelled) {
        sound = sound && runs == 0 && s.startTime == 0 && s.endTime == 0;
        totals.cancelled.fetch_add(1);
    } else {
        sound = sound && runs == 1 && !item.refused && (s.state == State::Completed || s.state == State::Aborted);
        sound = sound && item.cancelResult != PromiseCancelResult::Cancelled;
        sound = sound && (s.state != State::Completed || item.completes);
        totals.executed.fetch_add(runs);
    }
    if (!sound) {
        totals.faults.fetch_add(1);
    }
    totals.items.fetch_add(1);
}

void Produce(ThreadPool& pool, long count, unsigned seed, Totals& totals) {
    std::mt19937 random(seed);
    long made = 0;
    while (made < count) {
        const bool asRange = random() % 2 == 0;
        // A range holds all its item locks at once: kept within what the
        // thread sanitizer can track per thread (64 locks).
        const long most = asRange ? 32 : 128;
        const int size = static_cast<int>(std::min<long>(count - made, 1 + static_cast<long>(random() % most)));
        made += size;
        auto batch = MakeShared<StressBatch>();
        std::vector<SharedPtr<StressItem>> singles;
        for (int i = 0; i < size; ++i) {
            const bool completes = random() % 4 != 0;
            StressItem* item;
            if (asRange) {
                batch->items.push_back(std::make_unique<StressItem>(completes));
                item = batch->items.back().get();
                batch->records.push_back(item);
            } else {
                singles.push_back(MakeShared<StressItem>(completes));
                item = singles.back().Get();
            }
            item->finalStateDelegate.Subscribe(item->finalHandler);
        }
        if (asRange) {
            uint64_t stamp = 0;
            if (!pool.EnqueueRange(batch->records.begin(), batch->records.end(), batch, stamp)) {
                totals.faults.fetch_add(1);
            }
        } else {
            for (auto& item : singles) {
                // Now and then cancelled before it is offered: refused, never run.
                if (random() % 64 == 0) {
                    item->cancelResult = item->Cancel();
                    item->refused = pool.TryEnqueue(item);
                    continue;
                }
                if (!pool.TryEnqueue(item)) {
                    totals.faults.fetch_add(1);
                }
            }
        }
        // Cancellations race the workers: some items are still queued,
        // some running, some done.
        for (int i = 0; i < size; ++i) {
            if (random() % 4 == 0) {
                StressItem* item = asRange ? batch->items[i].get() : singles[i].Get();
                if (item->cancelResult == static_cast<PromiseCancelResult>(-1)) {
                    item->cancelResult = item->Cancel();
                }
            }
        }
        for (int i = 0; i < size; ++i) {
            Settle(asRange ? *batch->items[i] : *singles[i], totals);
        }
    }
}

}  // namespace

TEST(ThreadPoolStress, ManyItemsWithRandomCancelsEndExactlyOnce) {
    ASSERT_TRUE(EnsureRuntime());
    const long count = ItemCount();
    RecordProperty("items", static_cast<int>(count));
    auto pool = MakeStartedPool(3, "StressPool");
    ASSERT_TRUE(pool);
    Totals totals;
    constexpr int producers = 2;
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
        const long share = count / producers + (p < count % producers ? 1 : 0);
        threads.emplace_back([&, share, p] { Produce(*pool, share, 7919u * (p + 1), totals); });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_TRUE(pool->Stop());
    RecordProperty("cancelled", static_cast<int>(totals.cancelled.load()));
    EXPECT_EQ(0, totals.faults.load());
    EXPECT_EQ(count, totals.items.load());
    EXPECT_EQ(count, totals.executed.load() + totals.cancelled.load());
    EXPECT_GT(totals.cancelled.load(), 0);
    EXPECT_GT(totals.executed.load(), 0);
}

}  // namespace thread_pool_stress_test
