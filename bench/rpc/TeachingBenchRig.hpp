// What the teaching benchmarks share: the configuration benchmarks' camera
// with a 1280 x 1280 sensor and a stored job, a client's session on it, the
// set-up step of a benchmark, and the median of timed samples.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "ConfigurationBenchRig.hpp"

namespace teachingbench {

using namespace configtest;

// The rig started with the stored job of slot; false when any part fails.
inline bool StartRig(SessionRig& rig, uint64_t slot) {
    rig.job.sensorColumns = 1280;
    rig.job.sensorRows = 1280;
    return configbench::SetUp(rig) && rig.job.StoreBank(slot);
}

// client built on the rig's camera, in a session editing the job of slot.
inline bool OpenStoredJob(SessionRig& rig, ConfigurationInterface& client, uint64_t slot) {
    client.Build(rig.job.supervisor);
    return StartSession(client) == Code::Done &&
           Locked(client, [&] { return client.LoadJob(static_cast<int16_t>(slot)); }) == Code::Done;
}

// bench set up, or the benchmark skipped with the reason (and what was set
// up taken down).
template <class Bench>
bool SetUpOrSkip(benchmark::State& state, Bench& bench, const char* reason) {
    if (bench.SetUp()) {
        return true;
    }
    state.SkipWithError(reason);
    bench.TearDown();
    return false;
}

// The median of the samples (sorted in place); 0 for none.
inline double Median(std::vector<double>& samples) {
    std::sort(samples.begin(), samples.end());
    return samples.empty() ? 0.0 : samples[samples.size() / 2];
}

}  // namespace teachingbench
