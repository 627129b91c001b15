// ThreadPool spares: the limit's line once per episode of waits, the wait
// depth of a worker after a wait, the waits one owner may hold, the spare
// that lingers for the next wait, the report of a wait a worker makes
// outside a blocking wait (a long wait for a lock among them), and the
// spares' end at every kind of stop.
#include <gtest/gtest.h>

#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ThreadPoolTestSupport.h"
#include "ZIDUD.WaitCheck.hpp"

namespace thread_pool_spare_test {

using namespace runtimetest;
using VivedOzuzoveDezezazudNs::SafeObject;
using VivedOzuzoveDezezazudNs::String;
using VivedOzuzoveDezezazudNs::WeakPtr;
using VivedOzuzoveDezezazudNs::Threading::Mutex;
using VivedOzuzoveDezezazudNs::Threading::WaitCheck;
using Items = std::vector<SharedPtr<ConcreteThreadPoolWorkItem>>;

namespace {

class ThreadPoolSpareTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(EnsureRuntime()); }
};

SharedPtr<ConcreteThreadPoolWorkItem> NewItem(Work& work) {
    return MakeShared<ConcreteThreadPoolWorkItem>(&work.function);
}

// A pool of workers with the spare settings a test sets before its start.
template <class Configure>
SharedPtr<ThreadPool> StartedPool(uint64_t workers, const char* name, Configure configure) {
    SharedPtr<ThreadPool> pool = MakeShared<ThreadPool>(workers, NormalPriority(), String(name), UINT64_MAX);
    if (pool) {
        configure(*pool);
        if (!pool->Start()) {
            pool.Reset();
        }
    }
    return pool;
}

// Queues an item of work and waits until the pool counts blocked workers.
bool QueueWaiting(ThreadPool& pool, Work& work, Items& items, int blocked) {
    items.push_back(NewItem(work));
    return pool.TryEnqueue(items.back()) && Eventually([&] { return pool.BlockedWorkerCount() == blocked; });
}

// The log while it lives; given back on every way out of a test.
class CapturedLog {
public:
    CapturedLog() { ::testing::internal::CaptureStdout(); }
    ~CapturedLog() {
        if (!taken_) {
            (void)::testing::internal::GetCapturedStdout();
        }
    }
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;
    std::string Take() {
        taken_ = true;
        return ::testing::internal::GetCapturedStdout();
    }

private:
    bool taken_ = false;
};

int Occurrences(const std::string& text, const std::string& part) {
    int count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// Two clients' waits at one gate, each client its own owner.
struct TwoOwnersWaits {
    TwoOwnersWaits() {
        first.blockingGate = &gate;
        first.owner = &firstOwner;
        second.blockingGate = &gate;
        second.owner = &secondOwner;
    }
    int firstOwner = 0;
    int secondOwner = 0;
    Gate gate;
    Work first;
    Work second;
};

std::set<pid_t> TaskSet(const std::string& name) {
    const std::vector<pid_t> tasks = TasksNamed(name);
    return std::set<pid_t>(tasks.begin(), tasks.end());
}

}  // namespace

TEST_F(ThreadPoolSpareTest, TheSpareLimitIsLoggedOncePerEpisodeOfWaits) {
    // One worker and one spare: a second wait finds no spare, twice, with
    // every wait over in between.
    auto pool = StartedPool(1, "EpisodePool", [](ThreadPool& p) {
        p.LimitSpareWorkers(1);
        p.LingerSpares(0);
    });
    ASSERT_TRUE(pool);
    const std::string line = "EpisodePool: 2 workers wait in blocking calls, no spare worker beyond 1 is added";
    CapturedLog capture;
    for (int episode = 0; episode < 2; ++episode) {
        Gate gate;
        Work waiting;
        waiting.blockingGate = &gate;
        Items items;
        ASSERT_TRUE(QueueWaiting(*pool, waiting, items, 1));
        ASSERT_TRUE(Eventually([&] { return pool->SpareWorkerCount() == 1; }));
        ASSERT_TRUE(QueueWaiting(*pool, waiting, items, 2)) << "the second wait runs on the spare";
        gate.Open();
        ASSERT_TRUE(Eventually([&] { return waiting.finished.load() == 2 && pool->BlockedWorkerCount() == 0; }));
    }
    EXPECT_TRUE(pool->Stop());
    const std::string log = capture.Take();
    EXPECT_EQ(2, Occurrences(log, line)) << log;
}

TEST_F(ThreadPoolSpareTest, AWaitThatEndedLeavesTheNextWaitOnItsWorkerASpare) {
    // The one worker waits, is released, and waits again: the plain item
    // queued then still runs.
    auto pool = StartedPool(1, "DepthPool", [](ThreadPool& p) { p.LingerSpares(0); });
    ASSERT_TRUE(pool);
    Gate first;
    Work a;
    a.blockingGate = &first;
    Items items;
    ASSERT_TRUE(QueueWaiting(*pool, a, items, 1));
    first.Open();
    ASSERT_EQ(PromiseWaitResult::Resolved, items.back()->Wait(kGenerousUs));
    ASSERT_TRUE(Eventually([&] { return pool->SpareWorkerCount() == 0 && pool->BlockedWorkerCount() == 0; }));

    Gate second;
    Work b;
    b.blockingGate = &second;
    items.push_back(NewItem(b));
    ASSERT_TRUE(pool->TryEnqueue(items.back()));
    ASSERT_TRUE(Eventually([&] { return b.started.load() == 1; }));
    Work plain;
    auto c = NewItem(plain);
    ASSERT_TRUE(pool->TryEnqueue(c));
    EXPECT_EQ(PromiseWaitResult::Resolved, c->Wait(kGenerousUs)) << "the item waited behind the second wait";
    EXPECT_EQ(State::Running, items.back()->ReadState().state) << "the item ran only once the second wait gave up";
    second.Open();
    EXPECT_EQ(PromiseWaitResult::Resolved, items.back()->Wait(kGenerousUs));
    EXPECT_TRUE(pool->Stop());
    EXPECT_EQ(State::Completed, c->ReadState().state);
}

TEST_F(ThreadPoolSpareTest, AnOwnerHoldsItsLimitOfWaitsAndAFurtherWaitIsAnsweredAtOnce) {
    auto pool = StartedPool(2, "OwnerPool", [](ThreadPool& p) { p.LimitOwnerWaits(2); });
    ASSERT_TRUE(pool);
    TwoOwnersWaits waits;
    Work& greedyWaits = waits.first;
    Work& otherWaits = waits.second;
    Items items;
    CapturedLog capture;
    ASSERT_TRUE(QueueWaiting(*pool, greedyWaits, items, 1));
    ASSERT_TRUE(QueueWaiting(*pool, greedyWaits, items, 2));
    for (int i = 0; i < 3; ++i) {
        items.push_back(NewItem(greedyWaits));
        ASSERT_TRUE(pool->TryEnqueue(items.back()));
        EXPECT_EQ(PromiseWaitResult::Resolved, items.back()->Wait(kGenerousUs)) << "a refused wait ends at once";
    }
    EXPECT_EQ(3, greedyWaits.refused.load());
    EXPECT_EQ(2, pool->BlockedWorkerCount());
    // Another owner still waits, and the pool still runs plain items.
    ASSERT_TRUE(QueueWaiting(*pool, otherWaits, items, 3));
    Work plain;
    auto passing = NewItem(plain);
    ASSERT_TRUE(pool->TryEnqueue(passing));
    EXPECT_EQ(PromiseWaitResult::Resolved, passing->Wait(kGenerousUs));
    waits.gate.Open();
    ASSERT_TRUE(Eventually([&] { return pool->BlockedWorkerCount() == 0; }));
    // The owner's count went down with its waits.
    Gate again;
    greedyWaits.blockingGate = &again;
    ASSERT_TRUE(QueueWaiting(*pool, greedyWaits, items, 1));
    ASSERT_TRUE(QueueWaiting(*pool, greedyWaits, items, 2));
    again.Open();
    EXPECT_TRUE(Eventually([&] { return greedyWaits.finished.load() == 4; })) << greedyWaits.finished.load();
    EXPECT_EQ(3, greedyWaits.refused.load());
    EXPECT_TRUE(pool->Stop());
    const std::string log = capture.Take();
    EXPECT_EQ(1, Occurrences(log, "OwnerPool: a client holds 2 blocking waits, a further wait is refused")) << log;
}

TEST_F(ThreadPoolSpareTest, AnOwnersWaitNoSpareCanStandInForIsRefused) {
    // One worker and one spare: a client's wait that would leave no worker
    // free is answered at once; a wait of the pool's own is made.
    auto pool = StartedPool(1, "FullPool", [](ThreadPool& p) { p.LimitSpareWorkers(1); });
    ASSERT_TRUE(pool);
    TwoOwnersWaits waits;
    Work& firstWaits = waits.first;
    Work& secondWaits = waits.second;
    Items items;
    CapturedLog capture;
    ASSERT_TRUE(QueueWaiting(*pool, firstWaits, items, 1));
    ASSERT_TRUE(Eventually([&] { return pool->SpareWorkerCount() == 1; }));
    items.push_back(NewItem(secondWaits));
    ASSERT_TRUE(pool->TryEnqueue(items.back()));
    EXPECT_EQ(PromiseWaitResult::Resolved, items.back()->Wait(kGenerousUs));
    EXPECT_EQ(1, secondWaits.refused.load());
    Work plain;
    auto passing = NewItem(plain);
    ASSERT_TRUE(pool->TryEnqueue(passing));
    EXPECT_EQ(PromiseWaitResult::Resolved, passing->Wait(kGenerousUs));
    waits.gate.Open();
    EXPECT_TRUE(Eventually([&] { return firstWaits.finished.load() == 1; }));
    EXPECT_TRUE(pool->Stop());
    const std::string log = capture.Take();
    EXPECT_EQ(1, Occurrences(log, "FullPool: 2 workers wait in blocking calls, no spare worker beyond 1 is added"))
        << log;
}

TEST_F(ThreadPoolSpareTest, AnIdleSpareStaysForTheNextWait) {
    // A client polling its Finalize: wait, end, wait again. The second wait
    // is stood in for by the spare of the first, not by a new thread.
    auto pool = StartedPool(1, "LingerPool", [](ThreadPool& p) { p.LingerSpares(kGenerousUs); });
    ASSERT_TRUE(pool);
    Gate first;
    Work a;
    a.blockingGate = &first;
    Items items;
    ASSERT_TRUE(QueueWaiting(*pool, a, items, 1));
    ASSERT_TRUE(Eventually([&] { return ThreadsNamed("LingerPool") == 2; }));
    const std::set<pid_t> during = TaskSet("LingerPool");
    first.Open();
    ASSERT_EQ(PromiseWaitResult::Resolved, items.back()->Wait(kGenerousUs));
    // Both asleep for want of items: the worker, and the spare no wait needs.
    ASSERT_TRUE(Eventually([&] { return pool->BlockedWorkerCount() == 0 && pool->IdleWorkerCount() == 2; }))
        << pool->IdleWorkerCount() << " idle, " << pool->SpareWorkerCount() << " spares";

    Gate second;
    Work b;
    b.blockingGate = &second;
    ASSERT_TRUE(QueueWaiting(*pool, b, items, 1));
    Work plain;
    auto passing = NewItem(plain);
    ASSERT_TRUE(pool->TryEnqueue(passing));
    EXPECT_EQ(PromiseWaitResult::Resolved, passing->Wait(kGenerousUs));
    EXPECT_EQ(during, TaskSet("LingerPool")) << "the spare ended and another one started";
    EXPECT_EQ(1, pool->SpareWorkerCount());
    second.Open();
    EXPECT_EQ(PromiseWaitResult::Resolved, items.back()->Wait(kGenerousUs));
    EXPECT_TRUE(pool->Stop());
    // A joined thread's task leaves the process's task list a moment after
    // the join returns (the joiner is woken as the thread lets its memory
    // go, before the task is reaped; longer under emulation).
    EXPECT_TRUE(Eventually([&] { return ThreadsNamed("LingerPool") == 0; })) << ThreadsNamed("LingerPool");
}

TEST_F(ThreadPoolSpareTest, AWorkersWaitOutsideABlockingWaitIsReported) {
    if (!WaitCheck::Enabled()) {
        GTEST_SKIP() << "this build carries no wait checks";
    }
    auto pool = MakeStartedPool(1, "CheckPool");
    ASSERT_TRUE(pool);
    const long before = WaitCheck::Reported();
    // A blocking wait, and a wait of a thread that is no worker: not reported.
    Gate marked;
    Work blocking;
    blocking.blockingGate = &marked;
    auto waiting = NewItem(blocking);
    ASSERT_TRUE(pool->TryEnqueue(waiting));
    ASSERT_TRUE(Eventually([&] { return pool->BlockedWorkerCount() == 1; }));
    Gate outside;
    std::thread opener([&] {
        EXPECT_EQ(PromiseWaitResult::TimeOut, outside.promise.Wait(1000));
        marked.Open();
    });
    opener.join();
    ASSERT_EQ(PromiseWaitResult::Resolved, waiting->Wait(kGenerousUs));
    EXPECT_EQ(before, WaitCheck::Reported());

    // A promise's wait on the worker, unmarked: reported.
    Gate unmarked;
    Work plainWait;
    plainWait.gate = &unmarked;
    auto reported = NewItem(plainWait);
    ASSERT_TRUE(pool->TryEnqueue(reported));
    ASSERT_TRUE(Eventually([&] { return plainWait.started.load() == 1; }));
    unmarked.Open();
    ASSERT_EQ(PromiseWaitResult::Resolved, reported->Wait(kGenerousUs));
    EXPECT_LT(before, WaitCheck::Reported());
    EXPECT_TRUE(pool->Stop());
}

namespace {

// The class library's two locks: a Mutex, as MutexHold takes it, and an
// object's own lock, as SafeObjectLock takes it.
enum class LockKind { Mutex, ObjectLock };

class EitherLock {
public:
    explicit EitherLock(LockKind kind) : kind_(kind) {}
    void Take() {
        if (kind_ == LockKind::Mutex) {
            (void)mutex_.WaitOne();
        } else {
            object_.Lock();
        }
    }
    void Give() {
        if (kind_ == LockKind::Mutex) {
            (void)mutex_.ReleaseMutex();
        } else {
            object_.Unlock();
        }
    }

private:
    class Guarded : public SafeObject {};

    LockKind kind_;
    Mutex mutex_{"HeldLock"};
    Guarded object_;
};

// What keeps a worker's lock from it: nobody; another thread for a moment;
// another thread long, while the worker is in a blocking wait; another
// thread long.
enum class Contention { None, Short, LongInBlockingWait, Long };

struct LockRow {
    Contention contention;
    LockKind kind;
    const char* name;
};

// The long-wait bound for the time of a row, given back after it.
class LongLockWait {
public:
    explicit LongLockWait(long us) : previous_(WaitCheck::SetLongLockWaitUs(us)) {}
    ~LongLockWait() { (void)WaitCheck::SetLongLockWaitUs(previous_); }
    LongLockWait(const LongLockWait&) = delete;
    LongLockWait& operator=(const LongLockWait&) = delete;

private:
    long previous_;
};

}  // namespace

TEST_F(ThreadPoolSpareTest, OnlyALongWaitForALockOutsideABlockingWaitIsReported) {
    if (!WaitCheck::Enabled()) {
        GTEST_SKIP() << "this build carries no wait checks";
    }
    auto pool = MakeStartedPool(1, "LockPool");
    ASSERT_TRUE(pool);
    const LockRow rows[] = {
        {Contention::None, LockKind::Mutex, "free mutex"},
        {Contention::None, LockKind::ObjectLock, "free object lock"},
        {Contention::Short, LockKind::Mutex, "mutex held a moment"},
        {Contention::Short, LockKind::ObjectLock, "object lock held a moment"},
        {Contention::LongInBlockingWait, LockKind::Mutex, "mutex held long, in a blocking wait"},
        {Contention::LongInBlockingWait, LockKind::ObjectLock, "object lock held long, in a blocking wait"},
        {Contention::Long, LockKind::Mutex, "mutex held long"},
        {Contention::Long, LockKind::ObjectLock, "object lock held long"},
    };
    for (const LockRow& row : rows) {
        SCOPED_TRACE(row.name);
        // A short wait is one well within the bound: the generous bound then,
        // as a loaded machine may stretch a moment.
        const LongLockWait bound(row.contention == Contention::Short ? kGenerousUs : WaitCheck::LongLockWaitUs);
        const long before = WaitCheck::Reported();
        EitherLock lock(row.kind);
        std::atomic<pid_t> task{0};
        // The worker takes the lock, and again while it holds it.
        const auto takeTwice = [&] {
            task.store(OwnTask());
            lock.Take();
            lock.Take();
            lock.Give();
            lock.Give();
        };
        Invocation work([&] {
            if (row.contention != Contention::LongInBlockingWait) {
                takeTwice();
                return;
            }
            (void)ThreadPool::WaitBlocking(kGenerousUs, nullptr, [&](long us) {
                if (us == 0) {
                    return PromiseWaitResult::TimeOut;
                }
                takeTwice();
                return PromiseWaitResult::Resolved;
            });
        });
        std::atomic<bool> held{false};
        std::thread holder;
        if (row.contention != Contention::None) {
            holder = std::thread([&] {
                lock.Take();
                held.store(true);
                const bool waiting = Eventually([&] { return task.load() != 0 && StaysSleeping(task.load()); });
                if (waiting && row.contention == Contention::LongInBlockingWait) {
                    // Past the bound for sure: the worker waits all this time.
                    std::this_thread::sleep_for(std::chrono::microseconds(2 * WaitCheck::LongLockWaitUs));
                } else if (waiting && row.contention == Contention::Long) {
                    // Held until the wait is reported (or the generous bound
                    // passes without it).
                    (void)Eventually([&] { return WaitCheck::Reported() > before; });
                }
                lock.Give();
            });
            EXPECT_TRUE(Eventually([&] { return held.load(); }));
        }
        auto item = MakeShared<ConcreteThreadPoolWorkItem>(&work.function);
        EXPECT_TRUE(pool->TryEnqueue(item));
        EXPECT_EQ(PromiseWaitResult::Resolved, item->Wait(kGenerousUs));
        if (holder.joinable()) {
            holder.join();
        }
        EXPECT_EQ(row.contention == Contention::Long ? before + 1 : before, WaitCheck::Reported());
    }
    EXPECT_TRUE(pool->Stop());
}

namespace {

// What the pool's spares are doing when it stops.
enum class AtStop { RegularWaiting, SpareWaiting, SpareIdle, SpareRetired };
// How it stops: Stop(), or its last reference dropped on one of its workers.
enum class StopBy { Stop, LastReferenceOnWorker };

struct StopCase {
    AtStop state;
    StopBy by;
    const char* pool;
};

// The row by its pool's name, in the test's name and CTest's list.
void PrintTo(const StopCase& row, std::ostream* out) {
    *out << row.pool;
}

class SparesAtStop : public ::testing::TestWithParam<StopCase> {
protected:
    void SetUp() override { ASSERT_TRUE(EnsureRuntime()); }
};

// A step of a stop that has not returned within the generous bound fails the
// row by its name, with the pool's threads left, and ends the process: the
// threads left behind would hang its end.
void EndsInTime(const StopCase& row, const char* step, RunsAside& run, const char* pool) {
    if (!run.Returned()) {
        ADD_FAILURE() << row.pool << ": " << step << " has not returned; " << ThreadsNamed(pool) << " threads of "
                      << pool << " are left";
        std::fflush(stdout);
        std::_Exit(1);
    }
}

template <class F>
void EndsInTime(const StopCase& row, const char* step, F f, const char* pool) {
    RunsAside run(f);
    EndsInTime(row, step, run, pool);
}

}  // namespace

TEST_P(SparesAtStop, EveryThreadOfThePoolEndsAndNoItemIsLost) {
    const StopCase row = GetParam();
    // Two workers: with the last reference dropped on a worker, one runs the
    // item that holds the pool at a gate of its own.
    auto pool = StartedPool(2, row.pool, [&](ThreadPool& p) {
        p.LingerSpares(row.state == AtStop::SpareRetired ? 0 : kGenerousUs);
    });
    ASSERT_TRUE(pool);
    Items items;
    Gate holdGate;
    Work holding;
    holding.gate = &holdGate;
    holding.ignoreCancellation = true;
    if (row.by == StopBy::LastReferenceOnWorker) {
        items.push_back(NewItem(holding));
        ASSERT_TRUE(pool->TryEnqueue(items.back()));
        ASSERT_TRUE(Eventually([&] { return holding.started.load() == 1; }));
    }
    Gate gate;
    Work waiting;
    waiting.blockingGate = &gate;
    Gate ended;
    Work waited;
    waited.blockingGate = &ended;
    switch (row.state) {
        case AtStop::RegularWaiting:
            ASSERT_TRUE(QueueWaiting(*pool, waiting, items, 1));
            break;
        case AtStop::SpareWaiting:
            ASSERT_TRUE(QueueWaiting(*pool, waiting, items, 1));
            ASSERT_TRUE(Eventually([&] { return pool->SpareWorkerCount() == 1; }));
            if (row.by == StopBy::Stop) {
                // The other worker is free: a second wait there, a third on the spare.
                ASSERT_TRUE(QueueWaiting(*pool, waiting, items, 2));
                ASSERT_TRUE(Eventually([&] { return pool->SpareWorkerCount() == 2; }));
                ASSERT_TRUE(QueueWaiting(*pool, waiting, items, 3));
            } else {
                ASSERT_TRUE(QueueWaiting(*pool, waiting, items, 2));
            }
            break;
        case AtStop::SpareIdle:
        case AtStop::SpareRetired:
            ASSERT_TRUE(QueueWaiting(*pool, waited, items, 1));
            ASSERT_TRUE(Eventually([&] { return pool->SpareWorkerCount() == 1; }));
            ended.Open();
            ASSERT_TRUE(Eventually([&] { return waited.finished.load() == 1 && pool->BlockedWorkerCount() == 0; }));
            if (row.state == AtStop::SpareIdle) {
                EXPECT_EQ(1, pool->SpareWorkerCount());
            } else {
                ASSERT_TRUE(Eventually([&] { return pool->RetiredSpareCount() == 1; }));
                EXPECT_EQ(0, pool->SpareWorkerCount());
            }
            break;
    }
    Work plain;
    for (int i = 0; i < 4; ++i) {
        items.push_back(NewItem(plain));
        ASSERT_TRUE(pool->TryEnqueue(items.back()));
    }

    // From here on no step may hang the row: a failed check goes on to the
    // steps that end the pool, each of them bounded.
    if (row.by == StopBy::Stop) {
        std::atomic<bool> stopped{false};
        RunsAside stopper([&] { stopped.store(pool->Stop()); });
        EXPECT_TRUE(Eventually([&] { return pool->GetPoolState() != ThreadPool::Started; }));
        gate.Open();
        EndsInTime(row, "Stop()", stopper, row.pool);
        EXPECT_TRUE(stopped.load());
    } else {
        WeakPtr<ThreadPool> watch = pool;
        pool.Reset();
        EXPECT_TRUE(watch.IsAlive()) << "the held item keeps the pool";
        gate.Open();
        holdGate.Open();
        EXPECT_TRUE(Eventually([&] { return !watch.IsAlive(); }))
            << row.pool << ": the pool outlives its last reference";
    }
    EXPECT_TRUE(Eventually([&] { return ThreadsNamed(row.pool) == 0; }))
        << row.pool << ": " << ThreadsNamed(row.pool) << " threads of the pool left";
    // One bound for all: a stop that loses items loses several.
    const auto allCompleted = [&] {
        return std::all_of(items.begin(), items.end(),
                           [](const auto& item) { return item->ReadState().state == State::Completed; });
    };
    EXPECT_TRUE(Eventually(allCompleted)) << row.pool << ": an item was lost";
    for (const auto& item : items) {
        EXPECT_EQ(State::Completed, item->ReadState().state) << row.pool;
    }
    EXPECT_EQ(4, plain.finished.load()) << row.pool;
    // The items hold the pool while they are queued: one lost in it would
    // make this the pool's last release.
    EndsInTime(row, "the release of the items", [&] { items.clear(); }, row.pool);
    EndsInTime(row, "the release of the pool", [&] { pool.Reset(); }, row.pool);
    // A worker that released its own pool is joined by the next stop elsewhere.
    auto next = MakeStartedPool(1, "NextPool");
    ASSERT_TRUE(next);
    std::atomic<bool> nextStopped{false};
    EndsInTime(row, "the next pool's Stop()", [&] { nextStopped.store(next->Stop()); }, "NextPool");
    EXPECT_TRUE(nextStopped.load());
    EXPECT_EQ(0, ThreadPool::OrphanedWorkerCount()) << row.pool;
}

INSTANTIATE_TEST_SUITE_P(
    ThreadPoolSpareTest, SparesAtStop,
    ::testing::Values(StopCase{AtStop::RegularWaiting, StopBy::Stop, "StopRegWait"},
                      StopCase{AtStop::SpareWaiting, StopBy::Stop, "StopSpareWait"},
                      StopCase{AtStop::SpareIdle, StopBy::Stop, "StopSpareIdle"},
                      StopCase{AtStop::SpareRetired, StopBy::Stop, "StopSpareGone"},
                      StopCase{AtStop::RegularWaiting, StopBy::LastReferenceOnWorker, "DropRegWait"},
                      StopCase{AtStop::SpareWaiting, StopBy::LastReferenceOnWorker, "DropSpareWait"},
                      StopCase{AtStop::SpareIdle, StopBy::LastReferenceOnWorker, "DropSpareIdle"},
                      StopCase{AtStop::SpareRetired, StopBy::LastReferenceOnWorker, "DropSpareGone"}),
    [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.pool); });

}  // namespace thread_pool_spare_test
