// Output lateness of the running mode: triggers at 20 Hz, a 50 ms assertion
// delay, and a classification that ends in time (10 ms) or is cancelled at
// the deadline (80 ms). Reported per trigger: how long after trigger + delay
// the first output edge came (p50 and p99, microseconds), side by side for
// the classified and the cancelled path.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "GosDesktop.h"
#include "ShortRun.hpp"
#include "RunningModeTestSupport.hpp"

namespace {

using namespace modestest;

void OutputLateness(benchmark::State& state) {
    const uint32_t costMs = static_cast<uint32_t>(state.range(0));
    // 20 in the short run.
    const size_t Triggers = zulbench::FullOrShort<size_t>(100, 20);
    constexpr uint64_t DelayUs = 50000;
    (void)GOSDESKTOP_InitFineTimer();
    std::vector<double> lateness;
    for (auto _ : state) {
        RunningRig rig;
        if (!rig.SetUp()) {
            state.SkipWithError("the rig could not be set up");
            return;
        }
        SharedPtr<TimedClassifier> classifier = MakeShared<TimedClassifier>(std::vector<uint32_t>{costMs});
        if (!rig.Make(rig.Settings(DelayUs / 1000, classifier)) || !rig.RunTriggers(Triggers, *classifier)) {
            state.SkipWithError("the mode did not drive every trigger");
            rig.TearDown();
            return;
        }
        for (size_t i = 0; i < Triggers; ++i) {
            const uint64_t deadline = rig.recorder.containers[i]->GetStatus().triggerTimestamp + DelayUs;
            std::vector<RecordingOutput::Edge> edges = rig.EdgesOf(rig.goodLine, i);
            const auto others = rig.EdgesOf(rig.unclassifiedLine, i);
            edges.insert(edges.end(), others.begin(), others.end());
            if (edges.empty()) {
                continue;
            }
            uint64_t first = edges.front().at;
            for (const auto& e : edges) {
                first = std::min(first, e.at);
            }
            lateness.push_back(static_cast<double>(first) - static_cast<double>(deadline));
        }
        rig.TearDown();
    }
    std::sort(lateness.begin(), lateness.end());
    auto at = [&](double q) { return lateness.empty() ? 0.0 : lateness[static_cast<size_t>(q * (lateness.size() - 1))]; };
    state.counters["p50_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
    state.counters["edges"] = static_cast<double>(lateness.size());
}

BENCHMARK(OutputLateness)->ArgName("classification_ms")->Arg(10)->Arg(80)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
