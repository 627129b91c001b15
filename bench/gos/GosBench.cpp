// Uncontended lock/unlock of a Gos mutex against std::mutex, and mailbox put/get
// against a std::mutex-guarded std::deque.
#include "Gos.h"
#include "GosDesktop.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <deque>
#include <mutex>
#include <sched.h>

namespace {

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
            std::lock_guard<std::mutex> lock(m);
            q.push_back(in);
        }
        {
            std::lock_guard<std::mutex> lock(m);
            out = q.front();
            q.pop_front();
        }
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_StdDequePutGet);

} // namespace
