// Thread start and join against std::thread, and an uncontended lock of
// the class library on a thread the wait checks look at (a pool worker
// running an item: marked) and on one they do not.
#include <benchmark/benchmark.h>

#include <thread>

#include "Gos.h"
#include "GosDesktop.h"
#include "ZIDUD.Threading.hpp"
#include "ZIDUD.WaitCheck.hpp"

namespace thread_bench {

namespace {

using namespace VivedOzuzoveDezezazudNs;

bool GosReady() {
    return GOSDESKTOP_InitOs(0) == GOS_OK;
}

struct Entry {
    long runs = 0;
    void Run(const RawPtr&) { ++runs; }
    ZIDUD_INSTANCE_DELEGATE(Entry, 1, runDelegate, Run, const RawPtr&);
};

void BM_ThreadStartJoin(benchmark::State& state) {
    if (!GosReady()) {
        state.SkipWithError("operating-system layer not available");
        return;
    }
    Entry entry;
    const uint32_t priority = GOS_task_get_priority_class() | GOS_task_get_max_priority();
    for (auto _ : state) {
        Threading::Thread thread(priority, 64 * 1024, "BenchThread", UINT64_MAX);
        if (thread.Start(entry.runDelegate, RawPtr()) != ResultOk || thread.Join() != ResultOk) {
            state.SkipWithError("start or join failed");
            break;
        }
    }
    benchmark::DoNotOptimize(entry.runs);
}
BENCHMARK(BM_ThreadStartJoin)->UseRealTime();

void BM_StdThreadStartJoin(benchmark::State& state) {
    long runs = 0;
    for (auto _ : state) {
        std::thread thread([&runs] { ++runs; });
        thread.join();
    }
    benchmark::DoNotOptimize(runs);
}
BENCHMARK(BM_StdThreadStartJoin)->UseRealTime();

// Argument 1: the thread is marked as a pool worker running an item is.
void BM_MutexHold(benchmark::State& state) {
    if (!GosReady()) {
        state.SkipWithError("operating-system layer not available");
        return;
    }
    Threading::Mutex mutex("BenchMutex");
    const char* const previous = Threading::WaitCheck::Mark(state.range(0) != 0 ? "BenchWorker" : nullptr);
    for (auto _ : state) {
        Threading::MutexHold hold(mutex);
        benchmark::ClobberMemory();
    }
    (void)Threading::WaitCheck::Mark(previous);
}
BENCHMARK(BM_MutexHold)->Arg(0)->Arg(1);

struct Guarded : SafeObject {};

void BM_SafeObjectLock(benchmark::State& state) {
    if (!GosReady()) {
        state.SkipWithError("operating-system layer not available");
        return;
    }
    Guarded object;
    const char* const previous = Threading::WaitCheck::Mark(state.range(0) != 0 ? "BenchWorker" : nullptr);
    for (auto _ : state) {
        SafeObjectLock lock(object);
        benchmark::ClobberMemory();
    }
    (void)Threading::WaitCheck::Mark(previous);
}
BENCHMARK(BM_SafeObjectLock)->Arg(0)->Arg(1);

}  // namespace

}  // namespace thread_bench
