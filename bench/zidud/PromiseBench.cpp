// Promise resolve-to-waiter wake-up latency against std::promise/std::future,
// the cost of waits that do not block, and heap allocations per wait.
// Allocations are counted by interposing the C allocator, which every
// operator new ends in.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>

#include "AllocationCount.hpp"
#include "ShortRun.hpp"
#include "ZIDUD.Promise.hpp"

namespace promise_bench {

namespace {

using namespace VivedOzuzoveDezezazudNs;
using Clock = std::chrono::steady_clock;

class HeapCounting {
public:
    HeapCounting() { ZulTest::CountAllocationsInThisThread(true); }
    ~HeapCounting() { ZulTest::CountAllocationsInThisThread(false); }
};

// One waiter thread; each round the bench thread hands it something to
// wait for, lets it block, resolves, and takes the wake-up time.
template <class Round>
class WakeBench {
public:
    explicit WakeBench(Round& round) : round_(round), waiter_([this] { Run(); }) {}
    ~WakeBench() {
        stop_ = true;
        go_.store(generation_ + 1);
        waiter_.join();
    }

    // Latency of one round in seconds.
    double RunRound() {
        round_.Prepare();
        const long generation = ++generation_;
        go_.store(generation);
        while (blocked_.load() != generation) {
            std::this_thread::yield();
        }
        // Give the waiter time to block on its wait.
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        const auto start = Clock::now();
        round_.Resolve();
        while (woken_.load() != generation) {
        }
        round_.Cleanup();
        return std::chrono::duration<double>(wokenAt_ - start).count();
    }

private:
    void Run() {
        long seen = 0;
        for (;;) {
            long g;
            while ((g = go_.load()) == seen) {
                std::this_thread::yield();
            }
            if (stop_) {
                return;
            }
            seen = g;
            blocked_.store(g);
            {
                HeapCounting counting;
                round_.Wait();
            }
            wokenAt_ = Clock::now();
            woken_.store(g);
        }
    }

    Round& round_;
    long generation_ = 0;
    std::atomic<long> go_{0};
    std::atomic<long> blocked_{0};
    std::atomic<long> woken_{0};
    std::atomic<bool> stop_{false};
    Clock::time_point wokenAt_;
    std::thread waiter_;
};

struct ZidudRound {
    std::unique_ptr<PromiseSource<int>> promise;
    void Prepare() { promise = std::make_unique<PromiseSource<int>>(true); }
    void Wait() { (void)promise->Wait(-1); }
    void Resolve() { (void)promise->MarkResolved(1); }
    void Cleanup() { promise.reset(); }
};

struct StdRound {
    std::unique_ptr<std::promise<int>> promise;
    std::future<int> future;
    void Prepare() {
        promise = std::make_unique<std::promise<int>>();
        future = promise->get_future();
    }
    void Wait() { future.wait(); }
    void Resolve() { promise->set_value(1); }
    void Cleanup() {
        future = std::future<int>();
        promise.reset();
    }
};

template <class Round>
void WakeLatency(benchmark::State& state) {
    Round round;
    WakeBench<Round> bench(round);
    ZulTest::ResetAllocationCount();
    for (auto _ : state) {
        state.SetIterationTime(bench.RunRound());
    }
    state.counters["heap_blocks_per_wait"] =
        benchmark::Counter(static_cast<double>(ZulTest::AllocationCount()), benchmark::Counter::kAvgIterations);
}

void BM_PromiseWakeLatency(benchmark::State& state) {
    WakeLatency<ZidudRound>(state);
}
void BM_StdFutureWakeLatency(benchmark::State& state) {
    WakeLatency<StdRound>(state);
}
BENCHMARK(BM_PromiseWakeLatency)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(zulbench::FullOrShort(0.2, 0.001));
BENCHMARK(BM_StdFutureWakeLatency)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(zulbench::FullOrShort(0.2, 0.001));

// Waits that return without blocking: on a final promise (one lock and a
// test), a poll of a pending one (the full registration with its own token
// and notifier), and a poll under a caller's token.
// Whether the malloc counting reaches this binary's allocations.
bool HeapCountingWorks() {
    if (!ZulTest::CountsAllocations()) {
        return true;
    }
    ZulTest::ResetAllocationCount();
    {
        HeapCounting counting;
        int* probe = new int(1);
        benchmark::DoNotOptimize(probe);
        delete probe;
    }
    return ZulTest::AllocationCount() == 1;
}

void BM_PromiseWaitFinal(benchmark::State& state) {
    if (!HeapCountingWorks()) {
        state.SkipWithError("heap counting is not active");
        return;
    }
    PromiseSource<int> promise(true);
    promise.MarkResolved(1);
    ZulTest::ResetAllocationCount();
    HeapCounting counting;
    for (auto _ : state) {
        benchmark::DoNotOptimize(promise.Wait(-1));
    }
    state.counters["heap_blocks_per_wait"] =
        benchmark::Counter(static_cast<double>(ZulTest::AllocationCount()), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_PromiseWaitFinal);

void BM_PromisePollPending(benchmark::State& state) {
    PromiseSource<int> promise(true);
    WaitTokenSource token;
    WaitToken* given = state.range(0) != 0 ? &token : nullptr;
    ZulTest::ResetAllocationCount();
    HeapCounting counting;
    for (auto _ : state) {
        benchmark::DoNotOptimize(promise.Wait(0, given));
    }
    state.counters["heap_blocks_per_wait"] =
        benchmark::Counter(static_cast<double>(ZulTest::AllocationCount()), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_PromisePollPending)->Arg(0)->Arg(1);

void BM_StdFuturePollPending(benchmark::State& state) {
    std::promise<int> promise;
    std::future<int> future = promise.get_future();
    ZulTest::ResetAllocationCount();
    HeapCounting counting;
    for (auto _ : state) {
        benchmark::DoNotOptimize(future.wait_for(std::chrono::seconds(0)));
    }
    state.counters["heap_blocks_per_wait"] =
        benchmark::Counter(static_cast<double>(ZulTest::AllocationCount()), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_StdFuturePollPending);

}  // namespace

}  // namespace promise_bench
