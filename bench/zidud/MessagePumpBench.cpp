// Message pump post-to-handle throughput and latency against a queue built
// from std::mutex and std::condition_variable, with heap allocations per
// message (operator new is counted in this binary).
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <new>
#include <thread>

#include "Gos.h"
#include "GosDesktop.h"
#include "ZIDUD.MessagePump.hpp"

namespace message_pump_bench {
namespace {
// Constant-initialised, so it is ready even for allocations made while other static objects are
// being constructed.
std::atomic<long> heapAllocations{0};
}  // namespace
}  // namespace message_pump_bench

// Out of line, all of them: inlined, malloc and free would look mismatched
// with the new- and delete-expressions around them.
__attribute__((noinline)) void* operator new(std::size_t size) {
    // Counts allocations from every thread, the workers included. Relaxed order is enough for a
    // plain tally. The default new[] also ends up here, while direct malloc calls and the default
    // over-aligned forms do not.
    message_pump_bench::heapAllocations.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, but operator new must return a usable pointer, so a request for 0
    // bytes becomes 1.
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}
__attribute__((noinline)) void operator delete(void* p) noexcept {
    std::free(p);
}
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace message_pump_bench {

namespace {

using namespace VivedOzuzoveDezezazudNs;
using Threading::MessagePump;

// Both queues get the same bound, so neither gains from a deeper backlog.
constexpr int QueueDepth = 50;

bool GosReady() {
    return GOSDESKTOP_InitOs(0) == GOS_OK;
}

// A single instance is posted again and again, so creating the message body is not part of the
// per-message figures.
class Payload : public Object {
public:
    long value = 0;
};

// Counts delivered messages.
class Counter : public BaseDelegate2<const RawPtr&, const WeakPtr<Threading::Thread>&> {
public:
    void Invoke(const RawPtr&, const WeakPtr<Threading::Thread>&) override {
        // Pairs with the acquire load in WaitFor: whoever sees the new count also sees what the
        // handling thread did before it.
        handled.fetch_add(1, std::memory_order_release);
    }
    int Count() const override { return 1; }
    bool Equals(const BaseDelegate2& other) const override { return &other == this; }
    std::atomic<long> handled{0};
};

// Yields instead of sleeping, which keeps a sleep's wake-up delay out of the latency figures.
// There is no timeout, so the target must not exceed the number of messages actually posted.
void WaitFor(const std::atomic<long>& count, long target) {
    while (count.load(std::memory_order_acquire) < target) {
        std::this_thread::yield();
    }
}

// The reference: a bounded queue of payloads and one worker thread.
class StdQueuePump {
public:
    StdQueuePump() : worker_([this] { Run(); }) {}
    ~StdQueuePump() {
        {
            // The flag is set under the lock so that the worker cannot miss it between testing its
            // condition and going to sleep.
            std::lock_guard<std::mutex> lock(mutex_);
            exit_ = true;
        }
        notEmpty_.notify_one();
        worker_.join();
    }
    void Post(const RawPtr& payload) {
        std::unique_lock<std::mutex> lock(mutex_);
        // With 50 payloads queued, the 51st Post blocks here until the worker has taken one out.
        notFull_.wait(lock, [this] { return queue_.size() < QueueDepth; });
        queue_.push_back(payload);
        // Unlocking first lets the woken worker take the mutex without waiting for this thread.
        lock.unlock();
        notEmpty_.notify_one();
    }
    std::atomic<long> handled{0};

private:
    void Run() {
        for (;;) {
            std::unique_lock<std::mutex> lock(mutex_);
            notEmpty_.wait(lock, [this] { return exit_ || !queue_.empty(); });
            // Empty after the wait means that exit was requested. While payloads remain, the loop
            // goes on, so the queue is drained before the thread ends.
            if (queue_.empty()) {
                return;
            }
            RawPtr payload = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            notFull_.notify_one();
            handled.fetch_add(1, std::memory_order_release);
        }
    }
    std::mutex mutex_;
    std::condition_variable notEmpty_;
    std::condition_variable notFull_;
    std::deque<RawPtr> queue_;
    bool exit_ = false;
    // Declared last because members are initialised in declaration order: the thread starts in Run
    // at once and needs the mutex, conditions, queue and flag to exist already.
    std::thread worker_;
};

// The pump thread runs at the most urgent level of the configured class (the
// layer's minimum level number).
SharedPtr<MessagePump> MakePump(Counter& counter) {
    auto pump = MakeShared<MessagePump>("BenchPump", QueueDepth,
                                        static_cast<int32_t>(GOS_task_get_priority_class() | GOS_task_get_min_priority()),
                                        131072, true);
    if (pump) {
        // Subscribed before Start, so no message can be handled uncounted. The pump refers to the
        // caller's counter, which has to outlive it.
        pump->MessageReceived.Subscribe(counter);
        if (pump->Start() != ResultOk) {
            // A failed start gives the same empty handle as a failed creation, so callers test
            // just one thing.
            pump.Reset();
        }
    }
    return pump;
}

void ReportAllocations(benchmark::State& state, long before, long messages) {
    // Read before the counters are filled in, since adding an entry may itself allocate. For
    // example, 2000 allocations over 1000 messages give 2.0.
    const long allocations = heapAllocations.load(std::memory_order_relaxed) - before;
    state.counters["allocs_per_msg"] = messages > 0 ? static_cast<double>(allocations) / messages : 0.0;
    state.SetItemsProcessed(messages);
}

void BM_PumpThroughput(benchmark::State& state) {
    Counter counter;
    auto pump = GosReady() ? MakePump(counter) : SharedPtr<MessagePump>();
    if (!pump) {
        state.SkipWithError("pump not available");
        return;
    }
    const RawPtr payload(MakeShared<Payload>());
    long posted = 0;
    // Taken after the pump and payload exist, so their setup is not charged to the messages.
    const long before = heapAllocations.load(std::memory_order_relaxed);
    for (auto _ : state) {
        if (pump->Post(payload, false) != ResultOk) {
            state.SkipWithError("post failed");
            break;
        }
        // Counts only accepted posts; a failed one would leave the wait below without an end.
        ++posted;
    }
    // Messages may still be queued when the timed loop ends. Waiting for them brings the worker's
    // allocations into the report.
    WaitFor(counter.handled, posted);
    ReportAllocations(state, before, posted);
    pump->Dispose();
}
// Part of the work happens on another thread, so wall-clock time is what counts, not this thread's
// CPU time.
BENCHMARK(BM_PumpThroughput)->UseRealTime();

void BM_StdQueueThroughput(benchmark::State& state) {
    StdQueuePump queue;
    const RawPtr payload(MakeShared<Payload>());
    long posted = 0;
    // The queue's constructor has already created its thread here, so that is left out; deque
    // blocks allocated during the loop are included.
    const long before = heapAllocations.load(std::memory_order_relaxed);
    for (auto _ : state) {
        queue.Post(payload);
        ++posted;
    }
    WaitFor(queue.handled, posted);
    ReportAllocations(state, before, posted);
}
BENCHMARK(BM_StdQueueThroughput)->UseRealTime();

// One message at a time: post, then wait until the worker has handled it.
void BM_PumpLatency(benchmark::State& state) {
    Counter counter;
    auto pump = GosReady() ? MakePump(counter) : SharedPtr<MessagePump>();
    if (!pump) {
        state.SkipWithError("pump not available");
        return;
    }
    const RawPtr payload(MakeShared<Payload>());
    long posted = 0;
    const long before = heapAllocations.load(std::memory_order_relaxed);
    for (auto _ : state) {
        if (pump->Post(payload, false) != ResultOk) {
            state.SkipWithError("post failed");
            break;
        }
        // The incremented count is the target: the first pass waits for 1, the second for 2. No
        // more than one message is therefore outstanding, and the time covers post, hand-over and
        // handling.
        WaitFor(counter.handled, ++posted);
    }
    ReportAllocations(state, before, posted);
    pump->Dispose();
}
BENCHMARK(BM_PumpLatency)->UseRealTime();

void BM_StdQueueLatency(benchmark::State& state) {
    StdQueuePump queue;
    const RawPtr payload(MakeShared<Payload>());
    long posted = 0;
    const long before = heapAllocations.load(std::memory_order_relaxed);
    for (auto _ : state) {
        queue.Post(payload);
        // Same scheme as the pump's latency run, so the full-queue wait in Post is not reached.
        WaitFor(queue.handled, ++posted);
    }
    ReportAllocations(state, before, posted);
}
BENCHMARK(BM_StdQueueLatency)->UseRealTime();

}  // namespace

}  // namespace message_pump_bench
