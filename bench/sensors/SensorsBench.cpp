// How many I2C transfers (and bytes) a reset and an exposure change cost on
// each sensor, against the simulated sensors. The counters are the figures;
// the times show the managers' own cost around a free bus.
#include <benchmark/benchmark.h>

#include "SensorSim.hpp"
#include "ar013x.h"
#include "vararo.h"

namespace {

// A transfer can hold several messages, so the byte total needs both loops and cannot be worked
// out from the transfer count.
size_t Bytes(const sensorsim::SensorSim& sim)
{
    size_t n = 0;
    for (const auto& t : sim.Transfers())
        for (const auto& m : t.messages)
            n += m.bytes.size();
    return n;
}

// Reads whatever the simulator recorded last. Each benchmark clears the record at the start of
// every round, so the counters give the cost of one call, not a sum over the iterations.
void Report(benchmark::State& state, sensorsim::SensorSim& sim)
{
    state.counters["i2c_transfers"] = static_cast<double>(sim.Transfers().size());
    state.counters["i2c_bytes"] = static_cast<double>(Bytes(sim));
}

void OpenVararo(sensorsim::VararoSim& sim, vararo_manager& mgr)
{
    mgr.bus = sim.Bus();
    VARARO_OpenSensorManager(&mgr);
    VARARO_SetHardwareInfo(&mgr, 300, 10, 10, 4);
}

void BM_VararoReset(benchmark::State& state)
{
    // Argument 2 selects the simulated part with ID 0x5112 and any other value the one with
    // 0x5212; the registration below passes 2 and 5.
    sensorsim::VararoSim sim(state.range(0) == 2 ? 0x5112 : 0x5212, state.range(0) == 2 ? 0x60 : 26);
    vararo_manager mgr{};
    OpenVararo(sim, mgr);
    for (auto _ : state) {
        // Also drops the transfers made while opening the manager, so only the reset is counted.
        sim.ClearRecord();
        benchmark::DoNotOptimize(VARARO_ResetSensor(&mgr));
    }
    Report(state, sim);
}
BENCHMARK(BM_VararoReset)->Arg(2)->Arg(5)->ArgName("MP");

void BM_VararoExposureChange(benchmark::State& state)
{
    sensorsim::VararoSim sim(0x5112, 0x60);
    vararo_manager mgr{};
    OpenVararo(sim, mgr);
    VARARO_ResetSensor(&mgr);
    uint32_t exposure = 100;
    for (auto _ : state) {
        sim.ClearRecord();
        // Alternating makes every call ask for a value other than the current one: 2000 in the
        // first round, 100 in the second. The counters describe the last round, hence 2000 after
        // an odd number of rounds.
        exposure = exposure == 100 ? 2000 : 100;
        benchmark::DoNotOptimize(VARARO_SetExposureTime(&mgr, exposure));
    }
    Report(state, sim);
}
BENCHMARK(BM_VararoExposureChange);

void BM_Ar013xReset(benchmark::State& state)
{
    sensorsim::Ar013xSim sim(AR013X_SENSOR_ID_AR0134);
    ar013x_manager mgr{};
    mgr.bus = sim.Bus();
    AR013X_OpenSensorManager(&mgr);
    for (auto _ : state) {
        sim.ClearRecord();
        benchmark::DoNotOptimize(AR013X_ResetSensor(&mgr));
    }
    Report(state, sim);
}
BENCHMARK(BM_Ar013xReset);

void BM_Ar013xExposureChange(benchmark::State& state)
{
    sensorsim::Ar013xSim sim(AR013X_SENSOR_ID_AR0134);
    ar013x_manager mgr{};
    mgr.bus = sim.Bus();
    AR013X_OpenSensorManager(&mgr);
    AR013X_ResetSensor(&mgr);
    uint32_t exposure = 500;
    for (auto _ : state) {
        sim.ClearRecord();
        // Starts from 500, so the first timed call sets 2000 and the next goes back to 500.
        exposure = exposure == 500 ? 2000 : 500;
        benchmark::DoNotOptimize(AR013X_SetExposureTime(&mgr, exposure));
    }
    Report(state, sim);
}
BENCHMARK(BM_Ar013xExposureChange);

} // namespace

BENCHMARK_MAIN();
