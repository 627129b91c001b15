// ThreadPool: order, refusals, all-or-nothing ranges, placement over busy
// workers, spares for workers in blocking waits, draining stops, worker
// attributes, workers that fail to start and pools released on their own
// workers.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Gos.h"
#include "ThreadPoolTestSupport.h"
#include "TimerBio.h"
#include "ZIDUD.Threading.hpp"

namespace thread_pool_test {

using namespace runtimetest;
using VivedOzuzoveDezezazudNs::String;
using VivedOzuzoveDezezazudNs::WeakPtr;

namespace {

class ThreadPoolTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(EnsureRuntime()); }
};

SharedPtr<ConcreteThreadPoolWorkItem> NewItem(Work& work) {
    return MakeShared<ConcreteThreadPoolWorkItem>(&work.function);
}

class FinalCount {
public:
    void On(PromiseBase&) { calls.fetch_add(1); }
    std::atomic<int> calls{0};
    ZIDUD_INSTANCE_DELEGATE(FinalCount, 1, handler, On, PromiseBase&);
};

class EnqueuedRecorder {
public:
    void OnEnqueued(ThreadPoolWorkItem&) { calls.fetch_add(1); }
    std::atomic<int> calls{0};
    ZIDUD_INSTANCE_DELEGATE(EnqueuedRecorder, 1, handler, OnEnqueued, ThreadPoolWorkItem&);
};

// Items that are part of one owner object, as a range enqueues them.
struct Batch {
    Batch(Work& work, int count) {
        for (int i = 0; i < count; ++i) {
            items.push_back(std::make_unique<ConcreteThreadPoolWorkItem>(&work.function));
            records.push_back(items.back().get());
        }
    }
    std::vector<std::unique_ptr<ConcreteThreadPoolWorkItem>> items;
    std::vector<ThreadPoolWorkItem*> records;
};

// Fills every worker of the pool with one item blocked at the gate.
bool OccupyAllWorkers(ThreadPool& pool, Work& blocking, std::vector<SharedPtr<ConcreteThreadPoolWorkItem>>& held) {
    const int workers = static_cast<int>(pool.GetThreadCount());
    for (int i = 0; i < workers; ++i) {
        held.push_back(NewItem(blocking));
        if (!pool.TryEnqueue(held.back())) {
            return false;
        }
    }
    return Eventually([&] { return blocking.started.load() == workers; });
}

// A pool of one worker held by an item waiting at the gate, so that the
// items queued next wait until the gate opens.
struct OneBusyWorker {
    OneBusyWorker() : pool(MakeStartedPool(1)) { blocking.gate = &gate; }
    bool Occupy() { return pool && OccupyAllWorkers(*pool, blocking, held); }

    SharedPtr<ThreadPool> pool;
    Gate gate;
    Work blocking;
    std::vector<SharedPtr<ConcreteThreadPoolWorkItem>> held;
};

}  // namespace

TEST_F(ThreadPoolTest, SingleWorkerRunsItemsInEnqueueOrder) {
    OneBusyWorker busy;
    ASSERT_TRUE(busy.Occupy());
    const SharedPtr<ThreadPool>& pool = busy.pool;

    Work work;
    std::vector<SharedPtr<ConcreteThreadPoolWorkItem>> items;
    for (int i = 0; i < 50; ++i) {
        items.push_back(NewItem(work));
        ASSERT_TRUE(pool->TryEnqueue(items.back()));
    }
    EXPECT_EQ(50, pool->GetQueuedCount(0));
    busy.gate.Open();
    EXPECT_TRUE(pool->Stop());
    const std::vector<ThreadPoolWorkItem*> order = work.Order();
    ASSERT_EQ(items.size(), order.size());
    for (size_t i = 0; i < items.size(); ++i) {
        EXPECT_EQ(items[i].Get(), order[i]) << i;
        EXPECT_EQ(State::Completed, items[i]->ReadState().state);
    }
}

TEST_F(ThreadPoolTest, AQueuedItemHoldsOneReferenceOnItsOwnersCounter) {
    // Items are queued as held by their callers, under their own type or the
    // pool's item type: either way the queue refers to the item through the
    // caller's counter, once, and lets go when the run ends; a refused item
    // keeps the count it had.
    OneBusyWorker busy;
    ASSERT_TRUE(busy.Occupy());
    const SharedPtr<ThreadPool>& pool = busy.pool;

    Work work;
    auto own = NewItem(work);
    SharedPtr<ThreadPoolWorkItem> base = NewItem(work);
    auto count = [](const auto& item) { return item.GetCounter()->strongCount.load(); };
    const int32_t ownBefore = count(own);
    const int32_t baseBefore = count(base);
    ASSERT_TRUE(pool->TryEnqueue(own));
    ASSERT_TRUE(pool->TryEnqueue(base));
    EXPECT_EQ(ownBefore + 1, count(own));
    EXPECT_EQ(baseBefore + 1, count(base));
    EXPECT_FALSE(pool->TryEnqueue(own)) << "queued already";
    EXPECT_FALSE(pool->TryEnqueue(base)) << "queued already";
    EXPECT_EQ(ownBefore + 1, count(own));
    EXPECT_EQ(baseBefore + 1, count(base));

    busy.gate.Open();
    EXPECT_TRUE(pool->Stop());
    EXPECT_EQ(State::Completed, own->ReadState().state);
    EXPECT_EQ(State::Completed, base->ReadState().state);
    EXPECT_EQ(ownBefore, count(own));
    EXPECT_EQ(baseBefore, count(base));
}

TEST_F(ThreadPoolTest, AnItemPlacedWhileTheOnlyWorkerGoesIdleIsNotLeftWaiting) {
    // With one worker there is nobody to steal a stranded item and no later
    // enqueue to wake for it: an item placed on the worker's queue between
    // its last look and its sleep would wait here for good.
    auto pool = MakeStartedPool(1);
    ASSERT_TRUE(pool);
    Work work;
    constexpr int rounds = 20000;
    int late = 0;
    for (int round = 0; round < rounds && late == 0; ++round) {
        auto item = NewItem(work);
        ASSERT_TRUE(pool->TryEnqueue(item));
        // A stranded item waits for good; a loaded machine only delays it.
        if (item->Wait(kGenerousUs) != PromiseWaitResult::Resolved) {
            late = round + 1;
        }
    }
    EXPECT_EQ(0, late) << "round " << late << " waited " << kGenerousUs / 1'000'000 << " s for a queued item";
    EXPECT_TRUE(pool->Stop());
}

TEST_F(ThreadPoolTest, WorkersWithNothingToDoSleep) {
    // A worker that finds no item looks again a few times before it sleeps;
    // once the work has ended the pool must use no processor time.
    auto pool = MakeStartedPool(2);
    ASSERT_TRUE(pool);
    Work work;
    std::vector<SharedPtr<ConcreteThreadPoolWorkItem>> items;
    for (int i = 0; i < 100; ++i) {
        items.push_back(NewItem(work));
        ASSERT_TRUE(pool->TryEnqueue(items.back()));
    }
    for (const auto& item : items) {
        ASSERT_EQ(PromiseWaitResult::Resolved, item->Wait(kGenerousUs));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto cpuNs = [] {
        timespec now{};
        (void)clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
        return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
    };
    const int64_t before = cpuNs();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const int64_t used = cpuNs() - before;
    EXPECT_LT(used, 30'000'000) << "an idle pool used " << used / 1000 << " us of processor time in 300 ms";
    EXPECT_TRUE(pool->Stop());
}

TEST_F(ThreadPoolTest, BurstsIntoWorkersGoingIdleAllRun) {
    // Workers look at queues that seem empty without their locks and go to
    // sleep in between bursts: an item added while they do must still run,
    // whether it came alone, in a burst or in a range, to a fresh item or to
    // one its owner reset after the last run.
    auto pool = MakeStartedPool(3);
    ASSERT_TRUE(pool);
    Work work;
    auto owner = MakeShared<Batch>(work, 5);
    ASSERT_TRUE(owner);
    std::vector<SharedPtr<ConcreteThreadPoolWorkItem>> singles;
    for (int i = 0; i < 5; ++i) {
        singles.push_back(NewItem(work));
    }
    constexpr int rounds = 3000;
    int stranded = 0;
    int ran = 0;
    for (int round = 0; round < rounds && stranded == 0; ++round) {
        const int burst = round % 5 + 1;
        std::vector<ThreadPoolWorkItem*> sent;
        if (round % 2 == 0) {
            for (int i = 0; i < burst; ++i) {
                ASSERT_TRUE(pool->TryEnqueue(singles[static_cast<size_t>(i)])) << round;
                sent.push_back(singles[static_cast<size_t>(i)].Get());
            }
        } else {
            uint64_t enqueueTime = 0;
            ASSERT_TRUE(pool->EnqueueRange(owner->records.begin(), owner->records.begin() + burst, owner, enqueueTime))
                << round;
            sent.assign(owner->records.begin(), owner->records.begin() + burst);
        }
        for (ThreadPoolWorkItem* item : sent) {
            // A stranded item waits for good; a loaded machine only delays it.
            if (item->Wait(kGenerousUs) != PromiseWaitResult::Resolved) {
                stranded = round + 1;
                break;
            }
            ++ran;
            // The hand-off to the waiter may still be ending.
            ASSERT_TRUE(Eventually([&] { return item->Reset(); })) << round;
        }
    }
    EXPECT_EQ(0, stranded) << "round " << stranded << " left an item queued";
    EXPECT_TRUE(pool->Stop());
    EXPECT_EQ(ran, work.finished.load());
}

TEST_F(ThreadPoolTest, AWorkerTakesTheItemsQueuedBehindABusyOne) {
    // One worker stays held while items are placed on both queues; the other
    // must find the held worker's items by stealing, with nothing posted.
    auto pool = MakeStartedPool(2);
    ASSERT_TRUE(pool);
    Gate holdFirst;
    Gate holdSecond;
    Work first;
    Work second;
    first.gate = &holdFirst;
    second.gate = &holdSecond;
    auto a = NewItem(first);
    ASSERT_TRUE(pool->TryEnqueue(a));
    ASSERT_TRUE(Eventually([&] { return first.started.load() == 1; }));
    auto b = NewItem(second);
    ASSERT_TRUE(pool->TryEnqueue(b));
    ASSERT_TRUE(Eventually([&] { return second.started.load() == 1; }));

    Work work;
    std::vector<SharedPtr<ConcreteThreadPoolWorkItem>> items;
    for (int i = 0; i < 16; ++i) {
        items.push_back(NewItem(work));
        ASSERT_TRUE(pool->TryEnqueue(items.back()));
    }
    ASSERT_GT(pool->GetQueuedCount(0), 0);
    ASSERT_GT(pool->GetQueuedCount(1), 0);
    holdSecond.Open();
    EXPECT_TRUE(Eventually([&] { return work.finished.load() == 16; })) << work.finished.load() << " of 16 ran";
    holdFirst.Open();
    EXPECT_TRUE(pool->Stop());
}

TEST_F(ThreadPoolTest, WorkersInBlockingWaitsHaveSparesRunTheOtherItemsUpToTheLimit) {
    // Both workers wait: a new item still runs, on a spare. The spares then
    // wait as well: beyond the limit the items wait, which is logged once.
    // Once the waits are over the spares end.
    auto pool = MakeShared<ThreadPool>(2, NormalPriority(), String("SparePool"), UINT64_MAX);
    ASSERT_TRUE(pool);
    pool->LimitSpareWorkers(2);
    ASSERT_TRUE(pool->Start());
    Gate gate;
    Work waiting;
    waiting.blockingGate = &gate;
    std::vector<SharedPtr<ConcreteThreadPoolWorkItem>> held;
    ASSERT_TRUE(OccupyAllWorkers(*pool, waiting, held));
    Work plain;
    auto passing = NewItem(plain);
    ASSERT_TRUE(pool->TryEnqueue(passing));
    EXPECT_EQ(PromiseWaitResult::Resolved, passing->Wait(kGenerousUs)) << "no worker ran the item";

    ::testing::internal::CaptureStdout();
    for (int i = 0; i < 2; ++i) {
        held.push_back(NewItem(waiting));
        ASSERT_TRUE(pool->TryEnqueue(held.back()));
    }
    EXPECT_TRUE(Eventually([&] { return pool->BlockedWorkerCount() == 4; })) << pool->BlockedWorkerCount();
    // Every worker, spares included, waits now: the next items wait, and no
    // spare is added.
    held.push_back(NewItem(waiting));
    ASSERT_TRUE(pool->TryEnqueue(held.back()));
    auto late = NewItem(plain);
    ASSERT_TRUE(pool->TryEnqueue(late));
    EXPECT_EQ(2, pool->SpareWorkerCount());
    EXPECT_EQ(4, ThreadsNamed("SparePool"));
    EXPECT_EQ(4, waiting.started.load());
    EXPECT_EQ(State::Queued, late->ReadState().state);
    gate.Open();
    EXPECT_EQ(PromiseWaitResult::Resolved, late->Wait(kGenerousUs));
    EXPECT_TRUE(Eventually([&] { return waiting.finished.load() == 5; })) << waiting.finished.load();
    const std::string log = ::testing::internal::GetCapturedStdout();
    const std::string limit = "SparePool: 3 workers wait in blocking calls, no spare worker beyond 2 is added";
    EXPECT_NE(std::string::npos, log.find(limit)) << log;
    EXPECT_EQ(log.find("no spare worker"), log.rfind("no spare worker")) << "logged once:\n" << log;

    EXPECT_TRUE(Eventually([&] { return pool->SpareWorkerCount() == 0 && ThreadsNamed("SparePool") == 2; }))
        << pool->SpareWorkerCount() << " spares, " << ThreadsNamed("SparePool") << " threads";
    EXPECT_EQ(0, pool->BlockedWorkerCount());
    EXPECT_TRUE(pool->Stop());
    // Joined threads leave the task list a moment after their joins return.
    EXPECT_TRUE(Eventually([&] { return ThreadsNamed("SparePool") == 0; })) << ThreadsNamed("SparePool");
}

TEST_F(ThreadPoolTest, ItemsQueuedBehindAWorkerThatStartsABlockingWaitRunMeanwhile) {
    // The items placed on the one worker's queue while it ran cannot wait
    // for the end of its wait.
    auto pool = MakeStartedPool(1, "SparePool");
    ASSERT_TRUE(pool);
    Gate running;
    Gate waitingGate;
    Work waiting;
    waiting.gate = &running;
    waiting.blockingGate = &waitingGate;
    auto first = NewItem(waiting);
    ASSERT_TRUE(pool->TryEnqueue(first));
    ASSERT_TRUE(Eventually([&] { return waiting.started.load() == 1; }));
    Work plain;
    std::vector<SharedPtr<ConcreteThreadPoolWorkItem>> queued;
    for (int i = 0; i < 3; ++i) {
        queued.push_back(NewItem(plain));
        ASSERT_TRUE(pool->TryEnqueue(queued.back()));
    }
    ASSERT_EQ(3, pool->GetQueuedCount(0));
    running.Open();
    EXPECT_TRUE(Eventually([&] { return plain.finished.load() == 3; })) << plain.finished.load() << " of 3 ran";
    waitingGate.Open();
    EXPECT_EQ(PromiseWaitResult::Resolved, first->Wait(kGenerousUs));
    EXPECT_TRUE(pool->Stop());
    EXPECT_EQ(State::Completed, first->ReadState().state);
}

TEST_F(ThreadPoolTest, EnqueueRefusesItemsThatAreNotFreshAndLeavesThemUnchanged) {
    auto pool = MakeStartedPool(1);
    ASSERT_TRUE(pool);
    EnqueuedRecorder events;
    pool->enqueuedDelegate.Subscribe(events.handler);
    WorkKinds kinds;
    auto& [gate, blocking, plain, aborting] = kinds;

    auto completed = NewItem(plain);
    auto aborted = NewItem(aborting);
    ASSERT_TRUE(pool->TryEnqueue(completed));
    ASSERT_TRUE(pool->TryEnqueue(aborted));
    ASSERT_EQ(PromiseWaitResult::Resolved, completed->Wait(kGenerousUs));
    ASSERT_EQ(PromiseWaitResult::Resolved, aborted->Wait(kGenerousUs));
    auto running = NewItem(blocking);
    ASSERT_TRUE(pool->TryEnqueue(running));
    ASSERT_TRUE(Eventually([&] { return running->ReadState().state == State::Running; }));
    auto queued = NewItem(plain);
    ASSERT_TRUE(pool->TryEnqueue(queued));
    auto cancelled = NewItem(plain);
    ASSERT_EQ(PromiseCancelResult::Cancelled, cancelled->Cancel());
    const int accepted = events.calls.load();
    EXPECT_EQ(4, accepted);

    struct Case {
        const char* what;
        SharedPtr<ConcreteThreadPoolWorkItem> item;
    } cases[] = {{"queued", queued}, {"running", running}, {"completed", completed}, {"aborted", aborted},
                 {"cancelled", cancelled}};
    for (const Case& c : cases) {
        const State before = c.item->ReadState();
        const uint64_t stampBefore = TIMERBIO_GetTimeUs();
        uint64_t enqueueTime = 0;
        EXPECT_FALSE(pool->Enqueue(c.item, enqueueTime)) << c.what;
        EXPECT_GE(enqueueTime, stampBefore) << c.what << ": the stamp is written all the same";
        const State after = c.item->ReadState();
        EXPECT_EQ(before.state, after.state) << c.what;
        EXPECT_EQ(before.enqueueTime, after.enqueueTime) << c.what;
        EXPECT_EQ(before.startTime, after.startTime) << c.what;
    }
    EXPECT_EQ(accepted, events.calls.load());
    EXPECT_FALSE(pool->TryEnqueue(SharedPtr<ThreadPoolWorkItem>()));
    gate.Open();
    EXPECT_TRUE(pool->Stop());
    EXPECT_EQ(2, plain.started.load()) << "only the completed and the queued item ran";
}

TEST_F(ThreadPoolTest, PoolsThatAreNotStartedRefuseItemsAndFireNoEvent) {
    Work work;
    auto fresh = MakeShared<ThreadPool>(2, NormalPriority(), String("Fresh"), UINT64_MAX);
    ASSERT_TRUE(fresh);
    auto stopping = MakeStartedPool(2);
    ASSERT_TRUE(stopping);
    stopping->RequestStop();
    auto stopped = MakeStartedPool(2);
    ASSERT_TRUE(stopped);
    ASSERT_TRUE(stopped->Stop());

    struct Case {
        const char* what;
        ThreadPool* pool;
        ThreadPool::PoolState state;
    } cases[] = {{"never started", fresh.Get(), ThreadPool::Stopped},
                 {"stopping", stopping.Get(), ThreadPool::Stopping},
                 {"stopped", stopped.Get(), ThreadPool::Stopped}};
    for (const Case& c : cases) {
        EnqueuedRecorder events;
        c.pool->enqueuedDelegate.Subscribe(events.handler);
        EXPECT_EQ(c.state, c.pool->GetPoolState()) << c.what;
        EXPECT_FALSE(c.pool->IsStarted()) << c.what;
        auto item = NewItem(work);
        uint64_t enqueueTime = 0;
        EXPECT_FALSE(c.pool->Enqueue(item, enqueueTime)) << c.what;
        EXPECT_NE(0u, enqueueTime) << c.what;
        EXPECT_EQ(State::NotStarted, item->ReadState().state) << c.what;
        Batch batch(work, 2);
        EXPECT_FALSE(c.pool->EnqueueRange(batch.records.begin(), batch.records.end(), fresh, enqueueTime)) << c.what;
        EXPECT_FALSE(c.pool->EnqueueRange(batch.records.end(), batch.records.end(), fresh, enqueueTime)) << c.what;
        EXPECT_EQ(0, events.calls.load()) << c.what;
        EXPECT_FALSE(c.pool->Stop()) << c.what;
        c.pool->enqueuedDelegate.Unsubscribe(events.handler);
    }
    EXPECT_EQ(0, work.started.load());
    stopping->JoinThreads();
    EXPECT_EQ(ThreadPool::Stopped, stopping->GetPoolState());
    // A stopped pool can be started again.
    EXPECT_TRUE(stopped->Start());
    EXPECT_FALSE(stopped->Start());
    EXPECT_TRUE(stopped->Stop());
}

TEST_F(ThreadPoolTest, EnqueueRangeQueuesAllItemsOrNone) {
    auto pool = MakeStartedPool(2);
    ASSERT_TRUE(pool);
    EnqueuedRecorder events;
    pool->enqueuedDelegate.Subscribe(events.handler);
    Work work;
    auto owner = MakeShared<Batch>(work, 4);
    ASSERT_TRUE(owner);
    uint64_t enqueueTime = 0;

    // One item that is not fresh spoils the whole range.
    ASSERT_EQ(PromiseCancelResult::Cancelled, owner->items[2]->Cancel());
    EXPECT_FALSE(pool->EnqueueRange(owner->records.begin(), owner->records.end(), owner, enqueueTime));
    for (int i : {0, 1, 3}) {
        EXPECT_EQ(State::NotStarted, owner->items[i]->ReadState().state) << i;
    }
    EXPECT_EQ(0, events.calls.load());
    // Without an owner the items cannot be held.
    EXPECT_FALSE(pool->EnqueueRange(owner->records.begin(), owner->records.begin() + 2, SharedPtr<Batch>(), enqueueTime));
    EXPECT_EQ(State::NotStarted, owner->items[0]->ReadState().state);

    // An empty range is accepted exactly when the pool is started.
    EXPECT_TRUE(pool->EnqueueRange(owner->records.begin(), owner->records.begin(), owner, enqueueTime));

    // The fresh ones go together, all with one stamp; the pool holds them
    // through the owner's count.
    std::vector<ThreadPoolWorkItem*> fresh = {owner->records[0], owner->records[1], owner->records[3]};
    WeakPtr<Batch> watch = owner;
    ASSERT_TRUE(pool->EnqueueRange(fresh.begin(), fresh.end(), owner, enqueueTime));
    EXPECT_EQ(3, events.calls.load());
    for (ThreadPoolWorkItem* item : fresh) {
        ASSERT_EQ(PromiseWaitResult::Resolved, item->Wait(kGenerousUs));
        const State s = item->ReadState();
        EXPECT_EQ(State::Completed, s.state);
        EXPECT_EQ(enqueueTime, s.enqueueTime);
    }
    EXPECT_TRUE(pool->Stop());
    EXPECT_EQ(3, work.finished.load());
    owner.Reset();
    EXPECT_FALSE(watch.IsAlive()) << "no reference through the owner is left behind";
}

TEST_F(ThreadPoolTest, RangeOnBusyWorkersGoesToConsecutiveQueues) {
    const int workers = 3;
    auto pool = MakeStartedPool(workers);
    ASSERT_TRUE(pool);
    Gate gate;
    Work blocking;
    blocking.gate = &gate;
    std::vector<SharedPtr<ConcreteThreadPoolWorkItem>> held;
    ASSERT_TRUE(OccupyAllWorkers(*pool, blocking, held));

    Work work;
    auto owner = MakeShared<Batch>(work, 2 * workers + 1);
    uint64_t enqueueTime = 0;
    ASSERT_TRUE(pool->EnqueueRange(owner->records.begin(), owner->records.end(), owner, enqueueTime));
    // With no idle worker the k-th item goes to worker (start + k) mod n.
    int total = 0;
    int fullest = 0;
    int emptiest = 1 << 30;
    for (int w = 0; w < workers; ++w) {
        const int queued = pool->GetQueuedCount(w);
        total += queued;
        fullest = std::max(fullest, queued);
        emptiest = std::min(emptiest, queued);
    }
    EXPECT_EQ(2 * workers + 1, total);
    EXPECT_EQ(3, fullest);
    EXPECT_EQ(2, emptiest);

    // A cancelled item leaves its queue; the others run once the gate opens.
    EXPECT_EQ(PromiseCancelResult::Cancelled, owner->items[0]->Cancel());
    gate.Open();
    EXPECT_TRUE(pool->Stop());
    EXPECT_EQ(2 * workers, work.finished.load());
    EXPECT_EQ(State::Cancelled, owner->items[0]->ReadState().state);
}

TEST_F(ThreadPoolTest, StopWaitsForEveryQueuedItem) {
    auto pool = MakeStartedPool(2);
    ASSERT_TRUE(pool);
    Gate gate;
    Work blocking;
    blocking.gate = &gate;
    std::vector<SharedPtr<ConcreteThreadPoolWorkItem>> held;
    ASSERT_TRUE(OccupyAllWorkers(*pool, blocking, held));
    Work work;
    for (int i = 0; i < 20; ++i) {
        held.push_back(NewItem(work));
        ASSERT_TRUE(pool->TryEnqueue(held.back()));
    }

    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        EXPECT_TRUE(pool->Stop());
        stopped = true;
    });
    ASSERT_TRUE(Eventually([&] { return pool->GetPoolState() == ThreadPool::Stopping; }));
    auto late = NewItem(work);
    EXPECT_FALSE(pool->TryEnqueue(late));
    EXPECT_FALSE(stopped.load());
    gate.Open();
    stopper.join();
    for (auto& item : held) {
        EXPECT_EQ(State::Completed, item->ReadState().state);
    }
    EXPECT_EQ(20, work.finished.load());
    EXPECT_EQ(State::NotStarted, late->ReadState().state);
    EXPECT_FALSE(pool->Stop());
    EXPECT_EQ(ThreadPool::Stopped, pool->GetPoolState());
}

namespace {

// Reads the attributes of the worker it runs on.
class AttributesItem : public ThreadPoolWorkItem {
public:
    ~AttributesItem() override {
        if (IsInstanced()) {
            DisposeForDestruction();
        }
    }
    WorkItemExecutionResult::scope Execute() override {
        char buffer[80] = {};
        const GosTaskHandle self = GOS_get_self_task();
        if (self == 0 || GOS_task_get_name(self, buffer, sizeof buffer) != GOS_OK ||
            GOS_task_get_priority(self, &priority) != GOS_OK) {
            return WorkItemExecutionResult::NotCompleted;
        }
        name = buffer;
        cpu_set_t set;
        CPU_ZERO(&set);
        (void)sched_getaffinity(0, sizeof set, &set);
        for (int cpu = 0; cpu < 64; ++cpu) {
            if (CPU_ISSET(cpu, &set)) {
                mask |= uint64_t{1} << cpu;
            }
        }
        pthread_attr_t attributes;
        if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
            (void)pthread_attr_getstacksize(&attributes, &stack);
            pthread_attr_destroy(&attributes);
        }
        return WorkItemExecutionResult::Completed;
    }
    std::string name;
    uint32_t priority = 0;
    uint64_t mask = 0;
    size_t stack = 0;
};

}  // namespace

TEST_F(ThreadPoolTest, WorkersCarryThePoolsNamePriorityMaskAndStack) {
    const uint64_t mask = GOS_get_process_cpu_mask() & (~GOS_get_process_cpu_mask() + 1);  // the process's first CPU
    auto pool = MakeShared<ThreadPool>(2, NormalPriority(), String("SharedThreadPool"), mask);
    ASSERT_TRUE(pool);
    ASSERT_TRUE(pool->Start());
    auto item = MakeShared<AttributesItem>();
    ASSERT_TRUE(pool->TryEnqueue(item));
    ASSERT_EQ(PromiseWaitResult::Resolved, item->Wait(kGenerousUs));
    ASSERT_EQ(State::Completed, item->ReadState().state);
    EXPECT_EQ("SharedThreadPool", item->name);
    EXPECT_EQ(static_cast<uint32_t>(NormalPriority()), item->priority);
    EXPECT_EQ(mask, item->mask);
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    EXPECT_LE(static_cast<size_t>(ThreadPool::WorkerStackSize), item->stack) << "the sanitizer adds its own";
#else
    EXPECT_EQ(static_cast<size_t>(ThreadPool::WorkerStackSize), item->stack);
#endif
    EXPECT_TRUE(pool->Stop());
}

TEST_F(ThreadPoolTest, APoolWithoutAnyStartedWorkerSaysSoAndAcceptsNothing) {
    // A class the task layer does not know: no worker can be created.
    auto pool = MakeShared<ThreadPool>(3, static_cast<int>(0x2000000u | 50u), String("Doomed"), UINT64_MAX);
    ASSERT_TRUE(pool);
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(pool->Start());
    const std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, log.find("Doomed: worker 0 of 3 failed to start")) << log;
    EXPECT_NE(std::string::npos, log.find("Doomed: no worker could be started")) << log;
    EXPECT_FALSE(pool->IsStarted());
    Work work;
    auto item = NewItem(work);
    EXPECT_FALSE(pool->TryEnqueue(item)) << "an accepted item would never run";
    EXPECT_EQ(State::NotStarted, item->ReadState().state);
    EXPECT_FALSE(pool->Stop());
}

TEST_F(ThreadPoolTest, ItemsRunWhicheverWorkersManagedToStart) {
    // With no time to wait for a new task, each worker start may be given
    // up; the pool keeps the workers that did start and strands nothing.
    VivedOzuzoveDezezazudNs::Threading::Thread::SetStartTimeoutUs(0);
    int partial = 0;
    for (int round = 0; round < 8; ++round) {
        auto pool = MakeShared<ThreadPool>(4, NormalPriority(), String("Hurried"), UINT64_MAX);
        ASSERT_TRUE(pool);
        ::testing::internal::CaptureStdout();
        const bool started = pool->Start();
        const std::string log = ::testing::internal::GetCapturedStdout();
        Work work;
        std::vector<SharedPtr<ConcreteThreadPoolWorkItem>> items;
        for (int i = 0; i < 40; ++i) {
            items.push_back(NewItem(work));
            EXPECT_EQ(started, pool->TryEnqueue(items.back()));
        }
        if (log.find("failed to start") != std::string::npos && started) {
            ++partial;
        }
        EXPECT_EQ(started, pool->Stop());
        EXPECT_EQ(started ? 40 : 0, work.finished.load());
    }
    VivedOzuzoveDezezazudNs::Threading::Thread::SetStartTimeoutUs(10000000L);
    RecordProperty("partialStarts", partial);
}

TEST_F(ThreadPoolTest, LastReferenceDroppedOnOwnWorkerDoesNotJoinItself) {
    Gate gate;
    Work blocking;
    blocking.gate = &gate;
    auto item = NewItem(blocking);
    WeakPtr<ThreadPool> watch;
    {
        auto pool = MakeStartedPool(2, "SelfRelease");
        ASSERT_TRUE(pool);
        watch = pool;
        ASSERT_TRUE(pool->TryEnqueue(item));
        ASSERT_TRUE(Eventually([&] { return item->ReadState().state == State::Running; }));
    }
    EXPECT_TRUE(watch.IsAlive()) << "the running item holds the pool";
    // The item's end drops the last reference on the worker that ran it.
    gate.Open();
    ASSERT_EQ(PromiseWaitResult::Resolved, item->Wait(kGenerousUs));
    item->Finalize();
    EXPECT_EQ(State::Completed, item->ReadState().state);
    EXPECT_TRUE(Eventually([&] { return !watch.IsAlive(); }));
    EXPECT_TRUE(Eventually([&] { return ThreadPool::OrphanedWorkerCount() == 1; }))
        << "its own worker is left to another thread to join";

    // The next pool joins it, and pools keep working.
    auto next = MakeStartedPool(2);
    ASSERT_TRUE(next);
    EXPECT_EQ(0, ThreadPool::OrphanedWorkerCount());
    Work work;
    auto another = NewItem(work);
    ASSERT_TRUE(next->TryEnqueue(another));
    EXPECT_EQ(PromiseWaitResult::Resolved, another->Wait(kGenerousUs));
    EXPECT_TRUE(next->Stop());
}

namespace {

// Offers an item to itself while it is being destroyed, after its last
// reference is gone.
class DyingPool : public ThreadPool {
public:
    explicit DyingPool(Work& work) : ThreadPool(1, NormalPriority(), String("Dying"), UINT64_MAX), item(NewItem(work)) {}
    ~DyingPool() override {
        uint64_t stamp = 0;
        accepted = TryEnqueue(item);
        Work rangeWork;
        auto owner = MakeShared<Batch>(rangeWork, 2);
        acceptedRange = EnqueueRange(owner->records.begin(), owner->records.end(), owner, stamp);
        rangeStates[0] = owner->items[0]->ReadState().state;
        rangeStates[1] = owner->items[1]->ReadState().state;
    }
    SharedPtr<ConcreteThreadPoolWorkItem> item;
    static inline bool accepted = true;
    static inline bool acceptedRange = true;
    static inline State::scope rangeStates[2] = {State::Queued, State::Queued};
};

}  // namespace

TEST_F(ThreadPoolTest, APoolBeingDestroyedRefusesItems) {
    Work work;
    SharedPtr<ConcreteThreadPoolWorkItem> item;
    {
        auto pool = MakeShared<DyingPool>(work);
        ASSERT_TRUE(pool);
        ASSERT_TRUE(pool->Start());
        item = pool->item;
    }
    EXPECT_FALSE(DyingPool::accepted) << "no reference could be given to the item";
    EXPECT_FALSE(DyingPool::acceptedRange);
    EXPECT_EQ(State::NotStarted, item->ReadState().state);
    EXPECT_EQ(State::NotStarted, DyingPool::rangeStates[0]);
    EXPECT_EQ(State::NotStarted, DyingPool::rangeStates[1]);
    EXPECT_EQ(0, work.started.load());
}

}  // namespace thread_pool_test
