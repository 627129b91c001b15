// Uncontended lock/unlock of a Gos mutex against std::mutex; mailbox put/get
// against a std::mutex-guarded std::deque (no blocking) and against a bounded
// blocking queue (one mutex, two condition variables: the same guarantees as the
// mailbox's blocking put and get), on one thread and handed across two.
#include "Gos.h"
#include "GosDesktop.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <sched.h>

namespace {

// Measures Gos primitives and standard-library counterparts with loops of the same shape. The
// single-thread cases pair each put with a get, so a queue never holds more than one message and
// nothing has to wait. The hand-off cases start a producer thread per iteration and drain its
// messages on the benchmark thread. The Gos cases call EnsureGos before creating their objects;
// the others need no such step.
void EnsureGos()
{
    (void)GOSDESKTOP_InitOs(0);
}

void BM_GosMutexLockUnlock(benchmark::State &state)
{
    EnsureGos();
    GosMutex m;
    if (GOS_mutex_create(&m, "bench") != GOS_OK) {
        state.SkipWithError("mutex creation failed");
        return;
    }
    for (auto _ : state) {
        GOS_mutex_lock(&m);
        GOS_mutex_unlock(&m);
    }
    GOS_mutex_destroy(&m);
}
BENCHMARK(BM_GosMutexLockUnlock);

void BM_StdMutexLockUnlock(benchmark::State &state)
{
    std::mutex m;
    for (auto _ : state) {
        m.lock();
        m.unlock();
    }
}
BENCHMARK(BM_StdMutexLockUnlock);

void BM_GosMailboxPutGet(benchmark::State &state)
{
    EnsureGos();
    GosPrioritizedMailbox *mb = nullptr;
    if (GOS_prioritized_mailbox_create("bench", 4, sizeof(uint64_t), 64, &mb) != GOS_OK) {
        state.SkipWithError("mailbox creation failed");
        return;
    }
    uint64_t in = 1, out = 0;
    for (auto _ : state) {
        prioritized_mailbox_put(mb, &in, 2, 0);
        GOS_prioritized_mailbox_get(mb, &out);
        // Keeps the compiler from discarding the value that was read.
        benchmark::DoNotOptimize(out);
    }
    GOS_prioritized_mailbox_destroy(mb);
}
BENCHMARK(BM_GosMailboxPutGet);

void BM_StdDequePutGet(benchmark::State &state)
{
    std::mutex m;
    std::deque<uint64_t> q;
    uint64_t in = 1, out = 0;
    for (auto _ : state) {
        {
            // Put and get take the lock separately, as two independent callers would, so one round
            // costs two lock and unlock pairs.
            std::lock_guard<std::mutex> lock(m);
            q.push_back(in);
        }
        {
            std::lock_guard<std::mutex> lock(m);
            // front() needs no check for empty, because this same thread pushed a value just
            // before.
            out = q.front();
            q.pop_front();
        }
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_StdDequePutGet);

// Bounded blocking queue: put waits while full, get waits while empty.
class BoundedQueue {
public:
    // The depth must be at least 1; with 0 the condition in Put could never become true.
    explicit BoundedQueue(std::size_t depth) : depth_(depth) {}
    void Put(uint64_t value)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate is checked again after each wake-up, so a spurious one cannot push the
        // queue past its depth.
        notFull_.wait(lock, [&] { return queue_.size() < depth_; });
        queue_.push_back(value);
        // Unlocking before the notification spares the woken thread from blocking at once on a
        // mutex that is still held.
        lock.unlock();
        notEmpty_.notify_one();
    }
    uint64_t Get()
    {
        // Mirrors Put: the value is copied out and removed under the lock, then one waiting
        // producer is told that a place is free.
        std::unique_lock<std::mutex> lock(mutex_);
        notEmpty_.wait(lock, [&] { return !queue_.empty(); });
        uint64_t value = queue_.front();
        queue_.pop_front();
        lock.unlock();
        notFull_.notify_one();
        return value;
    }

private:
    std::size_t depth_;
    std::mutex mutex_;
    std::condition_variable notEmpty_;
    std::condition_variable notFull_;
    std::deque<uint64_t> queue_;
};

void BM_BoundedQueuePutGet(benchmark::State &state)
{
    // The depth of 64 matches the 64 passed when the mailbox is created.
    BoundedQueue queue(64);
    uint64_t out = 0;
    for (auto _ : state) {
        queue.Put(1);
        out = queue.Get();
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_BoundedQueuePutGet);

// Far more than the 64 places of BoundedQueue, so a producer that runs ahead has to wait there. It
// also spreads the cost of starting and joining a thread, which is inside the timing, over many
// messages.
constexpr int HandOffMessages = 20000;

void BM_GosMailboxHandOff(benchmark::State &state)
{
    EnsureGos();
    GosPrioritizedMailbox *mb = nullptr;
    if (GOS_prioritized_mailbox_create("bench", 4, sizeof(uint64_t), 64, &mb) != GOS_OK) {
        state.SkipWithError("mailbox creation failed");
        return;
    }
    for (auto _ : state) {
        std::thread producer([mb] {
            for (uint64_t i = 0; i < HandOffMessages; ++i) {
                prioritized_mailbox_put(mb, &i, 2, 0);
            }
        });
        uint64_t out = 0;
        // Must take exactly as many messages as the producer sends: one more would wait with no
        // sender left, one fewer would leave a message for the next iteration.
        for (int i = 0; i < HandOffMessages; ++i) {
            GOS_prioritized_mailbox_get(mb, &out);
        }
        producer.join();
        benchmark::DoNotOptimize(out);
    }
    // Gives a rate per message, although one iteration covers 20,000 of them.
    state.SetItemsProcessed(state.iterations() * HandOffMessages);
    GOS_prioritized_mailbox_destroy(mb);
}
BENCHMARK(BM_GosMailboxHandOff)->Unit(benchmark::kMillisecond);

void BM_BoundedQueueHandOff(benchmark::State &state)
{
    BoundedQueue queue(64);
    for (auto _ : state) {
        // Captured by reference, since the queue holds a mutex and cannot be copied; the join
        // below ends the thread while the queue still exists.
        std::thread producer([&queue] {
            for (uint64_t i = 0; i < HandOffMessages; ++i) {
                queue.Put(i);
            }
        });
        uint64_t out = 0;
        for (int i = 0; i < HandOffMessages; ++i) {
            out = queue.Get();
        }
        producer.join();
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations() * HandOffMessages);
}
BENCHMARK(BM_BoundedQueueHandOff)->Unit(benchmark::kMillisecond);

} // namespace
