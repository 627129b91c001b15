// Delayed-trigger accuracy: actual minus requested delay of 1000 delayed
// triggers, (1) through an input registration with a 2 ms trigger delay
// (edge stamp to the stamp its promise is resolved with), (2) as bare tick
// work items on the system timer, and (3) on a plain std:: timer queue (one
// thread waiting on a condition variable until the earliest deadline). A new
// trigger starts every 500 us, so several are pending at once. The counters
// give the median and the 99th percentile in microseconds.
#include <benchmark/benchmark.h>


#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "Gos.h"
#include "GosDesktop.h"
#include "HalContext.hpp"
#include "InputRegistration.hpp"
#include "Supervisor.hpp"
#include "DrivenInput.h"
#include "ThreadPoolTestSupport.h"
#include "TickWorkItem.hpp"
#include "TimerBio.h"

namespace delayed_trigger_bench {

namespace {

using namespace ORK710_NS;

// Measures how late delayed triggers fire, by three mechanisms that share the trigger count, delay
// and spacing. Each benchmark starts its triggers at a steady pace, collects actual minus due time
// in a Lateness and reports percentiles from it. The tick and std queue cases record from a
// callback or queue thread, so the benchmark thread waits for the done count before it reads the
// values. The registration case waits on each promise and records on the benchmark thread itself.
// EnsureTimer has to succeed before any of them runs.
constexpr int kTriggers = 1000;
// Keep this a whole number of milliseconds: the registration is given kDelayUs / 1000 = 2. At one
// trigger every 500 us, about 2000 / 500 = 4 are pending at a time.
constexpr uint32_t kDelayUs = 2000;
constexpr auto kSpacing = std::chrono::microseconds(500);

// The task layer as the runtime tests bring it up, then the fine timer and
// the system timer the tick items run on.
bool EnsureTimer() {
    // Evaluated once, in this order, stopping at the first failure; the outcome, even a failure,
    // is kept for all later calls.
    static const bool ready = runtimetest::EnsureRuntime() && GOSDESKTOP_InitFineTimer() == GOS_OK &&
                              VivedOzuzoveDezezazudNs::InitializeSystemTimer() == 0;
    return ready;
}

// Lateness of every trigger in microseconds (negative: early).
struct Lateness {
    // Sized up front so that Record can write its own slot without a lock or a reallocation.
    std::vector<int64_t> values = std::vector<int64_t>(kTriggers, 0);
    std::atomic<int> done{0};

    // Each index must be recorded once, since done counts calls. The casts make early triggers
    // negative: due 5000 and now 4990 give -10. The release pairs with the waiting loop's acquire,
    // which makes the value visible once the count is seen.
    void Record(int index, uint64_t due, uint64_t now) {
        values[static_cast<size_t>(index)] = static_cast<int64_t>(now) - static_cast<int64_t>(due);
        done.fetch_add(1, std::memory_order_release);
    }
    // Call it only when all values are in. Sorting loses the link between index and trigger. Of
    // 1000 values the median is element 500 and the 99th percentile element 990, with nine above
    // it.
    void Report(benchmark::State& state) {
        std::sort(values.begin(), values.end());
        state.counters["p50_us"] = static_cast<double>(values[values.size() / 2]);
        state.counters["p99_us"] = static_cast<double>(values[values.size() * 99 / 100]);
        state.counters["max_us"] = static_cast<double>(values.back());
        state.counters["min_us"] = static_cast<double>(values.front());
    }
};

struct TickPayload {
    Lateness* lateness = nullptr;
    int index = 0;
    uint64_t due = 0;
};
using BenchTick = TickWorkItem1<TickPayload>;

class TickSink {
public:
    // The clock is read inside the handler, so the time taken to dispatch it counts as lateness.
    void Elapsed(BenchTick& item, TickState::scope) {
        item.info.lateness->Record(item.info.index, item.info.due, TIMERBIO_GetTimeUs());
    }
    ZIDUD_INSTANCE_DELEGATE(TickSink, 2, handler, Elapsed, BenchTick&, TickState::scope);
};

void BM_DelayedTriggerTick(benchmark::State& state) {
    if (!EnsureTimer()) {
        state.SkipWithError("no fine timer");
        return;
    }
    for (auto _ : state) {
        // lateness and sink are declared before items so that they are destroyed after them; the
        // payloads hold a bare pointer to lateness.
        Lateness lateness;
        TickSink sink;
        std::vector<SharedPtr<BenchTick>> items;
        items.reserve(kTriggers);
        for (int i = 0; i < kTriggers; ++i) {
            // Read before the item is made, so the cost of creating and starting it counts as
            // lateness: a start of 10000 makes the trigger due at 12000.
            const uint64_t start = TIMERBIO_GetTimeUs();
            SharedPtr<BenchTick> item =
                VivedOzuzoveDezezazudNs::MakeShared<BenchTick>(kDelayUs, TickPayload{&lateness, i, start + kDelayUs});
            item->SubscribeTick(sink.handler);
            item->TryStart();
            items.push_back(item);
            std::this_thread::sleep_for(kSpacing);
        }
        // Polling each millisecond doesn't affect the figures, because the handler has already
        // taken the stamps.
        while (lateness.done.load(std::memory_order_acquire) < kTriggers) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        for (auto& item : items) {
            item->UnsubscribeTick(sink.handler);
        }
        lateness.Report(state);
    }
}

// Edge stamps, and the stamps the promises were resolved with.
class EdgeStamps {
public:
    void Edge(Input&, TransitionTypeEnum, unsigned long stamp) { edges.push_back(stamp); }
    std::vector<unsigned long> edges;
    ZIDUD_INSTANCE_DELEGATE(EdgeStamps, 3, handler, Edge, Input&, TransitionTypeEnum, unsigned long);
};

void BM_DelayedTriggerRegistration(benchmark::State& state) {
    if (!EnsureTimer()) {
        state.SkipWithError("no fine timer");
        return;
    }
    HalNs::BaseContext context{HalNs::DeviceGel{}};
    runtimetest::DrivenInput device;
    SharedPtr<Input> input = VivedOzuzoveDezezazudNs::MakeShared<Input>(device);
    SharedPtr<Supervisor> supervisor = VivedOzuzoveDezezazudNs::MakeShared<Supervisor>(context, CommandLineSettings{});
    if (!input || !supervisor || !input->Start() || !supervisor->StartFinalizationQueue()) {
        state.SkipWithError("no input or Supervisor");
        return;
    }
    for (auto _ : state) {
        SharedPtr<InputRegistration> registration = InputRegistration::Create(
            supervisor, InputBlockEntry{static_cast<int32_t>(kDelayUs / 1000), input, {1, 4, 0}});
        EdgeStamps stamps;
        // Subscribed before the first pulse, so that edges[i] belongs to promise i.
        input->SubscribeTransitions(stamps.handler, 1);
        (void)registration->Start();
        std::vector<SharedPtr<EventSourcePromise>> promises;
        promises.reserve(kTriggers);
        for (int i = 0; i < kTriggers; ++i) {
            // The promise is taken and started before the pulse, so that it is already waiting
            // when its edge arrives.
            SharedPtr<EventSourcePromise> promise = registration->GetNextTriggerPromise();
            (void)promise->TryStart();
            promises.push_back(promise);
            device.Pulse();
            std::this_thread::sleep_for(kSpacing);
        }
        Lateness lateness;
        // Waiting only after all pulses are sent keeps the 500 us pace. An edge at 70000 is due at
        // 72000; a promise resolved with 72015 is 15 us late.
        for (int i = 0; i < kTriggers; ++i) {
            (void)promises[static_cast<size_t>(i)]->Wait();
            lateness.Record(i, stamps.edges[static_cast<size_t>(i)] + kDelayUs,
                            promises[static_cast<size_t>(i)]->ReadResult());
        }
        (void)registration->Stop();
        // Must come before stamps leaves scope, as the handler refers to it.
        input->UnsubscribeTransitions(stamps.handler, 1);
        lateness.Report(state);
    }
    (void)supervisor->StopFinalizationQueue();
    (void)input->Stop();
}

// The peer: deadlines in a multimap, one thread sleeping until the earliest.
class StdTimerQueue {
public:
    StdTimerQueue() : thread([this] { Run(); }) {}
    // Setting stopping under the mutex keeps Run from missing it between its check and its wait.
    // The join ends the thread before the members it uses are destroyed; deadlines still pending
    // are dropped.
    ~StdTimerQueue() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        wake.notify_one();
        thread.join();
    }
    void Add(uint64_t dueUs, int index, Lateness* lateness) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            pending.emplace(dueUs, std::make_pair(index, lateness));
        }
        // The thread must look again, as the new deadline may be earlier than the one it sleeps
        // for.
        wake.notify_one();
    }

private:
    void Run() {
        std::unique_lock<std::mutex> lock(mutex);
        // Every wake-up leads back to a fresh look at the map, so spurious ones do no harm.
        while (!stopping) {
            if (pending.empty()) {
                wake.wait(lock);
                continue;
            }
            const uint64_t now = TIMERBIO_GetTimeUs();
            auto first = pending.begin();
            if (first->first > now) {
                // The check above keeps this unsigned difference from wrapping: due 12000 at 10500
                // waits 1500 us.
                wake.wait_for(lock, std::chrono::microseconds(first->first - now));
                continue;
            }
            // Copied, because erase invalidates the iterator and the element behind it.
            const auto [due, entry] = *first;
            pending.erase(first);
            // Released while recording so that Add isn't held up, then retaken before the shared
            // state is read again.
            lock.unlock();
            entry.second->Record(entry.first, due, TIMERBIO_GetTimeUs());
            lock.lock();
        }
    }

    std::mutex mutex;
    std::condition_variable wake;
    // A multimap keeps triggers with equal deadlines apart, and its first element is the earliest.
    std::multimap<uint64_t, std::pair<int, Lateness*>> pending;
    bool stopping = false;
    // Declared last: the thread starts in the constructor and uses all the members above.
    std::thread thread;
};

void BM_DelayedTriggerStdQueue(benchmark::State& state) {
    // The std queue stamps with the same TIMERBIO clock as the tick case, which keeps the two
    // comparable.
    if (!EnsureTimer()) {
        state.SkipWithError("no board clock");
        return;
    }
    for (auto _ : state) {
        Lateness lateness;
        // Declared after lateness, so its destructor joins the thread while lateness still exists.
        StdTimerQueue queue;
        for (int i = 0; i < kTriggers; ++i) {
            queue.Add(TIMERBIO_GetTimeUs() + kDelayUs, i, &lateness);
            std::this_thread::sleep_for(kSpacing);
        }
        while (lateness.done.load(std::memory_order_acquire) < kTriggers) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        lateness.Report(state);
    }
}

}  // namespace

// One iteration already yields 1000 samples and takes at least 500 ms for the spacing alone; the
// counters, not the iteration time, are the result.
BENCHMARK(BM_DelayedTriggerRegistration)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DelayedTriggerTick)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DelayedTriggerStdQueue)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace delayed_trigger_bench
