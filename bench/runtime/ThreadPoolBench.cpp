// Enqueue-to-start latency and throughput of trivial items: the thread pool
// (each item a work item, created per run as the application does, or kept
// by the caller and reset for the next run) beside a
// plain std::mutex queue with std::thread workers and Boost.Asio's
// thread_pool, each with two workers; and the machine's floor for any
// hand-off: a thread released from a semaphore on the poster's CPU or on
// another one.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

#include "Gos.h"
#include "ThreadPool.hpp"
#include "ThreadPoolTestSupport.h"
#include "TimerBio.h"

#ifdef ZUL_HAVE_BOOST_ASIO
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#endif

namespace thread_pool_bench {

namespace {

using namespace ORK710_NS;
using Clock = std::chrono::steady_clock;

constexpr int kWorkers = 2;

using runtimetest::EnsureRuntime;

// What every item does: note when it started and count itself.
struct Probe {
    std::atomic<long> done{0};
    std::atomic<int64_t> startedNs{0};

    void Hit() {
        startedNs.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
        done.fetch_add(1, std::memory_order_release);
    }
    void WaitFor(long count) const {
        while (done.load(std::memory_order_acquire) < count) {
            std::this_thread::yield();
        }
    }
};

// ---- the three pools behind one face ----

class ZulPool {
public:
    ZulPool()
        : pool(VivedOzuzoveDezezazudNs::MakeShared<ThreadPool>(
              // The most urgent normal-class level runs at the process's own
              // nice value, as the std::thread and Asio workers do.
              kWorkers, static_cast<int>(GOS_task_get_priority_class() | GOS_task_get_min_priority()),
              VivedOzuzoveDezezazudNs::String("BenchPool"), UINT64_MAX)) {
        if (!pool || !pool->Start()) {
            pool = SharedPtr<ThreadPool>();
        }
    }
    ~ZulPool() {
        if (pool) {
            pool->Stop();
        }
    }
    bool Ready() const { return static_cast<bool>(pool); }

    void Post(Probe& probe) {
        probeOfRun = &probe;
        auto item = VivedOzuzoveDezezazudNs::MakeShared<ConcreteThreadPoolWorkItem>(&function);
        (void)pool->TryEnqueue(item);
    }

    // The same work from a caller that keeps its items and queues each one
    // again once it has ended (Reset): no item is made per run once the ring
    // is full. An item of the last lap still ending is replaced by a new one.
    void PostReusing(Probe& probe) {
        probeOfRun = &probe;
        if (ring.size() < kRing) {
            ring.push_back(VivedOzuzoveDezezazudNs::MakeShared<ConcreteThreadPoolWorkItem>(&function));
        } else if (!ring[next]->Reset()) {
            ring[next] = VivedOzuzoveDezezazudNs::MakeShared<ConcreteThreadPoolWorkItem>(&function);
        }
        (void)pool->TryEnqueue(ring[next]);
        next = (next + 1) % kRing;
    }

    // Items made ahead, so that only the pool's own work is measured.
    void Prepare(long count) {
        items.clear();
        for (long i = 0; i < count; ++i) {
            items.push_back(VivedOzuzoveDezezazudNs::MakeShared<ConcreteThreadPoolWorkItem>(&function));
        }
    }
    // The prepared items made ready for another run, as a caller that keeps
    // them does (one still ending is replaced).
    void ResetPrepared() {
        for (auto& item : items) {
            if (!item->Reset()) {
                item = VivedOzuzoveDezezazudNs::MakeShared<ConcreteThreadPoolWorkItem>(&function);
            }
        }
    }
    void PostPrepared(Probe& probe, long index) {
        probeOfRun = &probe;
        (void)pool->TryEnqueue(items[static_cast<size_t>(index)]);
    }

    // Occupies every worker with an item that waits until ReleaseWorkers, so
    // that posts meet no worker on any lock and nothing runs meanwhile.
    void HoldWorkers() {
        released.store(false);
        holding.store(0);
        holds.clear();
        for (int i = 0; i < kWorkers; ++i) {
            holds.push_back(VivedOzuzoveDezezazudNs::MakeShared<ConcreteThreadPoolWorkItem>(&holdFunction));
            (void)pool->TryEnqueue(holds.back());
        }
        while (holding.load() < kWorkers) {
            std::this_thread::yield();
        }
    }
    void ReleaseWorkers() { released.store(true); }

private:
    void Work(ConcreteThreadPoolWorkItem&, WorkItemExecutionResult::scope& result) {
        probeOfRun->Hit();
        result = WorkItemExecutionResult::Completed;
    }
    void Hold(ConcreteThreadPoolWorkItem&, WorkItemExecutionResult::scope& result) {
        holding.fetch_add(1);
        while (!released.load()) {
            std::this_thread::yield();
        }
        result = WorkItemExecutionResult::Completed;
    }

    static constexpr size_t kRing = 1024;

    SharedPtr<ThreadPool> pool;
    Probe* probeOfRun = nullptr;
    std::vector<SharedPtr<ConcreteThreadPoolWorkItem>> items;
    std::vector<SharedPtr<ConcreteThreadPoolWorkItem>> ring;
    size_t next = 0;
    std::vector<SharedPtr<ConcreteThreadPoolWorkItem>> holds;
    std::atomic<int> holding{0};
    std::atomic<bool> released{true};

public:
    ZIDUD_INSTANCE_DELEGATE(ZulPool, 2, function, Work, ConcreteThreadPoolWorkItem&, WorkItemExecutionResult::scope&);
    ZIDUD_INSTANCE_DELEGATE(ZulPool, 2, holdFunction, Hold, ConcreteThreadPoolWorkItem&,
                            WorkItemExecutionResult::scope&);
};

class ZulPoolReusingItems : public ZulPool {
public:
    void Post(Probe& probe) { PostReusing(probe); }
};

class MutexQueuePool {
public:
    MutexQueuePool() {
        for (int i = 0; i < kWorkers; ++i) {
            threads.emplace_back([this] { Loop(); });
        }
    }
    ~MutexQueuePool() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stop = true;
        }
        ready.notify_all();
        for (auto& t : threads) {
            t.join();
        }
    }
    bool Ready() const { return true; }

    void Post(Probe& probe) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            queue.emplace_back([&probe] { probe.Hit(); });
        }
        ready.notify_one();
    }

private:
    void Loop() {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            ready.wait(lock, [this] { return stop || !queue.empty(); });
            if (queue.empty()) {
                return;
            }
            std::function<void()> task = std::move(queue.front());
            queue.pop_front();
            lock.unlock();
            task();
            lock.lock();
        }
    }

    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::function<void()>> queue;
    bool stop = false;
    std::vector<std::thread> threads;
};

#ifdef ZUL_HAVE_BOOST_ASIO
class AsioPool {
public:
    AsioPool() : pool(kWorkers) {}
    ~AsioPool() { pool.join(); }
    bool Ready() const { return true; }
    void Post(Probe& probe) {
        boost::asio::post(pool, [&probe] { probe.Hit(); });
    }

private:
    boost::asio::thread_pool pool;
};
#endif

// ---- measurements ----

// The task layer up and a started pool of the kind, or the case skipped.
template <class Pool>
std::unique_ptr<Pool> StartedPool(benchmark::State& state) {
    if (!EnsureRuntime()) {
        state.SkipWithError("task layer not available");
        return nullptr;
    }
    auto pool = std::make_unique<Pool>();
    if (!pool->Ready()) {
        state.SkipWithError("pool did not start");
        return nullptr;
    }
    return pool;
}

// Items posted back to back by one thread until all of them have run.
template <class Pool>
void BM_Throughput(benchmark::State& state) {
    const std::unique_ptr<Pool> pool = StartedPool<Pool>(state);
    if (!pool) {
        return;
    }
    const long batch = state.range(0);
    double postingNs = 0;
    for (auto _ : state) {
        Probe probe;
        const Clock::time_point begin = Clock::now();
        for (long i = 0; i < batch; ++i) {
            pool->Post(probe);
        }
        postingNs += static_cast<double>((Clock::now() - begin).count());
        probe.WaitFor(batch);
    }
    state.SetItemsProcessed(state.iterations() * batch);
    // The posting thread's share of each batch, in milliseconds: near the
    // whole time when the posts, not the workers, hold the batch up.
    state.counters["post_ms"] = benchmark::Counter(postingNs * 1e-6 / static_cast<double>(state.iterations()));
}

// The same with the work items made before the clock runs: the pool's
// hand-off alone, without making and releasing the items.
void BM_ThroughputPreparedItems(benchmark::State& state) {
    const std::unique_ptr<ZulPool> pool = StartedPool<ZulPool>(state);
    if (!pool) {
        return;
    }
    const long batch = state.range(0);
    for (auto _ : state) {
        state.PauseTiming();
        pool->Prepare(batch);
        Probe probe;
        state.ResumeTiming();
        for (long i = 0; i < batch; ++i) {
            pool->PostPrepared(probe, i);
        }
        probe.WaitFor(batch);
        state.PauseTiming();
        pool->Prepare(0);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * batch);
}

// The posts alone, while every worker is held: the floor of the posting
// thread's cost, without any worker meeting it on a lock or a cache line.
// The items are kept and reset between batches (argument 1) or made anew
// (argument 0); the batch runs once the clock is stopped.
void BM_PostingToHeldWorkers(benchmark::State& state) {
    const std::unique_ptr<ZulPool> pool = StartedPool<ZulPool>(state);
    if (!pool) {
        return;
    }
    const long batch = state.range(0);
    const bool reuse = state.range(1) != 0;
    pool->Prepare(batch);
    for (auto _ : state) {
        state.PauseTiming();
        if (reuse) {
            pool->ResetPrepared();
        } else {
            pool->Prepare(batch);
        }
        Probe probe;
        pool->HoldWorkers();
        state.ResumeTiming();
        for (long i = 0; i < batch; ++i) {
            pool->PostPrepared(probe, i);
        }
        state.PauseTiming();
        pool->ReleaseWorkers();
        probe.WaitFor(batch);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * batch);
}

// One item into an idle pool: time from just before the post until the
// item's work begins.
template <class Pool>
void BM_EnqueueToStart(benchmark::State& state) {
    const std::unique_ptr<Pool> pool = StartedPool<Pool>(state);
    if (!pool) {
        return;
    }
    for (auto _ : state) {
        Probe probe;
        // Let the workers go idle, as they are between real requests.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        int64_t before;
        if constexpr (std::is_same_v<Pool, ZulPool>) {
            // The work item exists before it is offered, as in the application.
            pool->Prepare(1);
            before = Clock::now().time_since_epoch().count();
            pool->PostPrepared(probe, 0);
        } else {
            before = Clock::now().time_since_epoch().count();
            pool->Post(probe);
        }
        probe.WaitFor(1);
        const int64_t started = probe.startedNs.load(std::memory_order_relaxed);
        state.SetIterationTime(static_cast<double>(started - before) * 1e-9);
    }
}

// The floor under every enqueue-to-start figure: a thread blocked on a
// semaphore is posted by the benchmark's thread, both pinned, on one CPU
// (argument 0: the woken thread runs once the poster sleeps) or on two
// (argument 1: the post has to reach another CPU). Times the post itself and
// the time until the woken thread runs. The second case is registered only
// where the process may use two CPUs.
class PinnedWaker {
public:
    static bool TwoCpus(int& first, int& second) {
        cpu_set_t set;
        if (sched_getaffinity(0, sizeof(set), &set) != 0) {
            return false;
        }
        first = second = -1;
        for (int cpu = 0; cpu < CPU_SETSIZE && second < 0; ++cpu) {
            if (CPU_ISSET(cpu, &set)) {
                (first < 0 ? first : second) = cpu;
            }
        }
        return second >= 0;
    }

    explicit PinnedWaker(int cpu) {
        (void)sem_init(&go, 0, 0);
        (void)sem_init(&back, 0, 0);
        thread = std::thread([this] { Loop(); });
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        (void)pthread_setaffinity_np(thread.native_handle(), sizeof(set), &set);
    }
    ~PinnedWaker() {
        stop.store(true);
        (void)sem_post(&go);
        thread.join();
        (void)sem_destroy(&go);
        (void)sem_destroy(&back);
    }

    // Posts and waits until the woken thread has answered.
    void Wake(int64_t& postNs, int64_t& runningNs) {
        const int64_t before = Clock::now().time_since_epoch().count();
        (void)sem_post(&go);
        const int64_t posted = Clock::now().time_since_epoch().count();
        while (sem_wait(&back) != 0) {
        }
        postNs = posted - before;
        runningNs = wokenAt.load(std::memory_order_relaxed) - before;
    }

private:
    void Loop() {
        for (;;) {
            while (sem_wait(&go) != 0) {
            }
            if (stop.load()) {
                return;
            }
            wokenAt.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
            (void)sem_post(&back);
        }
    }

    sem_t go;
    sem_t back;
    std::atomic<bool> stop{false};
    std::atomic<int64_t> wokenAt{0};
    std::thread thread;
};

void BM_WakeFloor(benchmark::State& state) {
    int first = 0;
    int second = 0;
    cpu_set_t saved;
    const bool two = PinnedWaker::TwoCpus(first, second);
    if (first < 0 || (state.range(0) != 0 && !two) ||
        pthread_getaffinity_np(pthread_self(), sizeof(saved), &saved) != 0) {
        state.SkipWithError("needs two CPUs");
        return;
    }
    cpu_set_t own;
    CPU_ZERO(&own);
    CPU_SET(first, &own);
    (void)pthread_setaffinity_np(pthread_self(), sizeof(own), &own);
    {
        PinnedWaker waker(state.range(0) == 0 ? first : second);
        double postSum = 0;
        for (auto _ : state) {
            // Idle between hand-offs, as the enqueue-to-start case is.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            int64_t postNs = 0;
            int64_t runningNs = 0;
            waker.Wake(postNs, runningNs);
            postSum += static_cast<double>(postNs);
            state.SetIterationTime(static_cast<double>(runningNs) * 1e-9);
        }
        // The poster's own cost of the post, in microseconds.
        state.counters["post_us"] = benchmark::Counter(postSum * 1e-3 / static_cast<double>(state.iterations()));
    }
    (void)pthread_setaffinity_np(pthread_self(), sizeof(saved), &saved);
}

}  // namespace

BENCHMARK_TEMPLATE(BM_Throughput, ZulPool)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Throughput, ZulPoolReusingItems)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ThroughputPreparedItems)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PostingToHeldWorkers)
    ->ArgNames({"items", "reused"})
    ->Args({10000, 0})
    ->Args({10000, 1})
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Throughput, MutexQueuePool)->Arg(10000)->Unit(benchmark::kMillisecond);
#ifdef ZUL_HAVE_BOOST_ASIO
BENCHMARK_TEMPLATE(BM_Throughput, AsioPool)->Arg(10000)->Unit(benchmark::kMillisecond);
#endif

BENCHMARK_TEMPLATE(BM_EnqueueToStart, ZulPool)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_EnqueueToStart, MutexQueuePool)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);
#ifdef ZUL_HAVE_BOOST_ASIO
BENCHMARK_TEMPLATE(BM_EnqueueToStart, AsioPool)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);
#endif
const bool wakeFloorRegistered = [] {
    auto* floor = benchmark::RegisterBenchmark("BM_WakeFloor", BM_WakeFloor)->ArgName("otherCpu")->Arg(0);
    int first = 0;
    int second = 0;
    if (PinnedWaker::TwoCpus(first, second)) {
        floor->Arg(1);
    }
    floor->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);
    return true;
}();

}  // namespace thread_pool_bench
