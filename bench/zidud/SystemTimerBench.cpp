// Lateness of system-timer dispatch: how long after its expiry time a delay's
// handler runs, with a few other delays pending.
#include <benchmark/benchmark.h>

#include "FineTimer.h"
#include "Gos.h"
#include "GosDesktop.h"
#include "TimerBio.h"
#include "ZIDUD.Threading.hpp"
#include "ZIDUD.Timer.hpp"

namespace system_timer_bench {

namespace {

using namespace VivedOzuzoveDezezazudNs;

// Measures how late the system timer calls a handler, in microseconds. The timer is set up once,
// on the first call, and the result is kept for later runs. Each iteration adds one delay 500 us
// ahead and blocks on the probe's semaphore until the handler has stored its lateness.
bool SystemTimerReady() {
    static const bool ready = GOSDESKTOP_InitFineTimer() == GOS_OK && InitializeSystemTimer() == 0;
    return ready;
}

struct LatenessProbe {
    Threading::Semaphore done{"Semaphore"};
    uint64_t expiry = 0;
    uint64_t lateness = 0;
    void OnDelay(const RawPtr&, unsigned long now) {
        // Stored before the release, so the woken thread reads a finished value. An expiry of
        // 10500 handled at 10530 gives 30.
        lateness = now - expiry;
        done.Release();
    }
    void OnOther(const RawPtr&, unsigned long) {}
    ZIDUD_INSTANCE_DELEGATE(LatenessProbe, 2, delayDelegate, OnDelay, const RawPtr&, unsigned long);
    ZIDUD_INSTANCE_DELEGATE(LatenessProbe, 2, otherDelegate, OnOther, const RawPtr&, unsigned long);
};

void BM_SystemTimerDispatchLateness(benchmark::State& state) {
    if (!SystemTimerReady()) {
        state.SkipWithError("system timer not available");
        return;
    }
    SharedPtr<MultiDelaysTimer> timer = GetSystemTimer();
    LatenessProbe probe;
    // Later delays pending beside the measured one.
    for (int i = 0; i < state.range(0); ++i) {
        timer->AddDelay(static_cast<uint32_t>(60000000 + i), probe.otherDelegate, RawPtr());
    }
    double totalLateness = 0;
    for (auto _ : state) {
        bool added = false;
        probe.expiry = TIMERBIO_GetTimeUs() + 500;
        timer->AddDelay(probe.expiry, probe.delayDelegate, RawPtr(), added);
        if (!added || probe.done.WaitOne(5000) != ResultOk) {
            state.SkipWithError("delay not dispatched");
            break;
        }
        totalLateness += static_cast<double>(probe.lateness);
    }
    // The pending delays use a delegate inside the probe, a local, so they are cancelled before it
    // goes out of scope.
    timer->Cancel(probe.otherDelegate);
    // The total is divided by the iterations: 6000 over 200 gives 30.
    state.counters["lateness_us"] = benchmark::Counter(totalLateness, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_SystemTimerDispatchLateness)->Arg(0)->Arg(100)->UseRealTime()->Iterations(200);

}  // namespace

}  // namespace system_timer_bench
