// Lateness of 1 ms fine-timer expiries: time from the due moment (start +
// 1 ms) to the callback on the "FineTimerThread", as median and 99th
// percentile. With real-time rights the timer thread runs round-robin.
#include "FineTimer.h"
#include "Gos.h"
#include "GosDesktop.h"

#include <benchmark/benchmark.h>

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

// Arms a one-shot wait on a fine timer again and again and records how late each callback ran. The
// benchmark thread notes the due time and starts the timer; the callback stamps the clock in Probe
// and signals a semaphore, which releases the benchmark thread to store the difference. Both sides
// read the same monotonic clock, so the stamps can be subtracted.
uint64_t MonotonicNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// The static is initialized once, so later calls return the first outcome, including a failure.
bool EnsureService()
{
    // With real-time rights the timer thread runs round-robin.
    static const bool ready = GOSDESKTOP_InitOs(GOSDESKTOP_RoundRobinAllowed()) == GOS_OK &&
                              GOSDESKTOP_InitFineTimer() == GOS_OK;
    return ready;
}

struct Probe {
    GosSemaphore fired{};
    uint64_t firedNs = 0;

    static void Callback(void *arg)
    {
        auto *self = static_cast<Probe *>(arg);
        // Stamped before the signal, so the cost of waking the waiter is not counted as lateness.
        self->firedNs = MonotonicNs();
        GOS_binary_sema_signal(&self->fired);
    }
};

void BM_FineTimerLateness1ms(benchmark::State &state)
{
    if (!EnsureService()) {
        state.SkipWithError("fine timer service did not start");
        return;
    }
    Probe probe;
    FineTimerRecord rec{};
    if (GOS_binary_sema_create(&probe.fired, "FineTimerBench") != GOS_OK ||
        FINETIMER_Create(&rec, &Probe::Callback, &probe) != FINETIMER_OK) {
        state.SkipWithError("cannot create the timer");
        return;
    }

    constexpr uint32_t kDelayUs = 1000;
    std::vector<int64_t> latenessNs;
    latenessNs.reserve(4096);
    for (auto _ : state) {
        // Taken before the timer is armed, so the time spent in FINETIMER_Start counts as
        // lateness.
        const uint64_t due = MonotonicNs() + kDelayUs * 1000ull;
        if (FINETIMER_Start(&rec, kDelayUs) != FINETIMER_OK ||
            GOS_binary_sema_wait_with_timeout_ms(&probe.fired, 1000) != GOS_OK) {
            state.SkipWithError("expiry lost");
            break;
        }
        // The semaphore orders the callback's write before this read.
        latenessNs.push_back(static_cast<int64_t>(probe.firedNs - due));
    }
    FINETIMER_Delete(&rec);
    GOS_binary_sema_destroy(&probe.fired);

    // Without samples, size() - 1 would wrap around and back() would be undefined.
    if (latenessNs.empty())
        return;
    std::sort(latenessNs.begin(), latenessNs.end());
    const auto at = [&](double q) {
        // Rounds to the nearest rank: with 2,000 samples, 0.99 gives 0.99 * 1999 + 0.5 = 1979.51,
        // index 1979.
        size_t i = static_cast<size_t>(q * static_cast<double>(latenessNs.size() - 1) + 0.5);
        return static_cast<double>(latenessNs[i]) / 1000.0;
    };
    state.counters["late_median_us"] = at(0.50);
    state.counters["late_p99_us"] = at(0.99);
    state.counters["late_max_us"] = static_cast<double>(latenessNs.back()) / 1000.0;
}
BENCHMARK(BM_FineTimerLateness1ms)->Iterations(2000)->UseRealTime()->Unit(benchmark::kMicrosecond);

} // namespace
