// Output lateness of the running mode: triggers at 20 Hz, a 50 ms assertion
// delay, and a classification that ends in time (10 ms) or is cancelled at
// the deadline (80 ms). Reported per trigger: how long after trigger + delay
// the first output edge came (p50 and p99, microseconds), for the classified
// and the cancelled path, each without and with a profiling queue attached,
// with the heap allocations per trigger (operator new and the aligned
// allocations of shared objects).
//
// The two variants run in rounds, in a random order within each round, so
// that a drift of the machine's load weighs on both alike. The ratios are
// those of the pooled p50 and p99 (with / without), each with its 90 %
// bootstrap interval; and the spread of the per-round ratio of the p50s
// (quartiles, min and max).
//
// The live image's copy: a configuration client's GetLiveImage copies the
// acquired image (ConfigurationInterface::CopyLiveImage) before the
// buffer goes back; beside it a memcpy of the same bytes, into a fresh
// allocation and into a warm one.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "ConfigurationInterface.hpp"
#include "EventQueue.hpp"
#include "ZIDUD.ImageHandler.hpp"

#include "GosDesktop.h"
#include "AllocationCount.hpp"
#include "ShortRun.hpp"
#include "RunningModeTestSupport.hpp"


namespace {

using namespace modestest;

constexpr uint64_t DelayUs = 50000;

// The value at quantile q of sorted values (0 when there are none).
double Quantile(const std::vector<double>& sorted, double q) {
    return sorted.empty() ? 0.0 : sorted[static_cast<size_t>(q * static_cast<double>(sorted.size() - 1))];
}

// One run of the mode over count triggers: appends each trigger's lateness
// to lateness and adds the allocations of the run to allocations; false
// (with the reason in error) when the run could not be made.
bool RunLateness(uint32_t costMs, bool profiled, size_t count, std::vector<double>& lateness,
                 uint64_t& allocations, const char*& error) {
    RunningRig rig;
    if (!rig.SetUp()) {
        error = "the rig could not be set up";
        return false;
    }
    SharedPtr<TimedClassifier> classifier = MakeShared<TimedClassifier>(std::vector<uint32_t>{costMs});
    if (!rig.Make(rig.Settings(DelayUs / 1000, classifier)) ||
        (profiled && !rig.mode->SetProfilingQueue(MakeShared<EventQueue>()))) {
        error = "the mode could not be made";
        rig.TearDown();
        return false;
    }
    ZulTest::ResetAllocationCount();
    ZulTest::CountAllocationsEverywhere(true);
    const bool ran = rig.RunTriggers(count, *classifier);
    ZulTest::CountAllocationsEverywhere(false);
    allocations += ZulTest::AllocationCount();
    if (!ran) {
        error = "the mode did not drive every trigger";
        rig.TearDown();
        return false;
    }
    for (size_t i = 0; i < count; ++i) {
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
    return true;
}

// The 5 % and 95 % points of the ratio of the q quantiles (with / without),
// over resamples of each variant's lateness with replacement.
std::array<double, 2> BootstrapRatio(const std::array<std::vector<double>, 2>& sorted, double q, std::mt19937& random) {
    constexpr int Resamples = 400;
    std::vector<double> ratios;
    std::array<std::vector<double>, 2> drawn;
    for (int r = 0; r < Resamples; ++r) {
        for (int k = 0; k < 2; ++k) {
            std::uniform_int_distribution<size_t> pick(0, sorted[k].size() - 1);
            drawn[k].resize(sorted[k].size());
            for (double& d : drawn[k]) {
                d = sorted[k][pick(random)];
            }
            std::sort(drawn[k].begin(), drawn[k].end());
        }
        if (Quantile(drawn[0], q) > 0) {
            ratios.push_back(Quantile(drawn[1], q) / Quantile(drawn[0], q));
        }
    }
    std::sort(ratios.begin(), ratios.end());
    return {Quantile(ratios, 0.05), Quantile(ratios, 0.95)};
}

void OutputLateness(benchmark::State& state) {
    const uint32_t costMs = static_cast<uint32_t>(state.range(0));
    // One short round in the short run.
    const size_t Rounds = zulbench::FullOrShort<size_t>(20, 1);
    const size_t Triggers = zulbench::FullOrShort<size_t>(50, 10);
    (void)GOSDESKTOP_InitFineTimer();
    std::mt19937 order{std::random_device{}()};
    // Index 0 without profiling, 1 with.
    std::array<std::vector<double>, 2> lateness;
    std::array<uint64_t, 2> allocations{};
    std::vector<double> roundRatios;
    // A short run of each variant first, not counted: what the process makes
    // once (singletons, the first threads) weighs on neither.
    for (const bool profiled : {false, true}) {
        std::vector<double> unused;
        uint64_t none = 0;
        const char* error = nullptr;
        if (!RunLateness(costMs, profiled, 4, unused, none, error)) {
            state.SkipWithError(error);
            return;
        }
    }
    for (auto _ : state) {
        for (size_t round = 0; round < Rounds; ++round) {
            const bool profiledFirst = (order() & 1) != 0;
            std::array<std::vector<double>, 2> mine;
            for (const bool profiled : {profiledFirst, !profiledFirst}) {
                const char* error = nullptr;
                if (!RunLateness(costMs, profiled, Triggers, mine[profiled], allocations[profiled], error)) {
                    state.SkipWithError(error);
                    return;
                }
            }
            for (auto& m : mine) {
                std::sort(m.begin(), m.end());
            }
            if (Quantile(mine[0], 0.5) > 0) {
                roundRatios.push_back(Quantile(mine[1], 0.5) / Quantile(mine[0], 0.5));
            }
            for (int k = 0; k < 2; ++k) {
                lateness[k].insert(lateness[k].end(), mine[k].begin(), mine[k].end());
            }
        }
    }
    const double triggers = static_cast<double>(Rounds * Triggers * state.iterations());
    for (auto& l : lateness) {
        std::sort(l.begin(), l.end());
    }
    std::sort(roundRatios.begin(), roundRatios.end());
    state.counters["allocs_per_trigger"] = static_cast<double>(allocations[0]) / triggers;
    state.counters["allocs_per_trigger_profiled"] = static_cast<double>(allocations[1]) / triggers;
    state.counters["edges"] = static_cast<double>(lateness[0].size());
    state.counters["edges_profiled"] = static_cast<double>(lateness[1].size());
    state.counters["p50_us"] = Quantile(lateness[0], 0.50);
    state.counters["p50_us_profiled"] = Quantile(lateness[1], 0.50);
    state.counters["p99_us"] = Quantile(lateness[0], 0.99);
    state.counters["p99_us_profiled"] = Quantile(lateness[1], 0.99);
    const auto ratio = [](double with, double without) { return without > 0 ? with / without : 0.0; };
    state.counters["ratio_p50"] = ratio(Quantile(lateness[1], 0.50), Quantile(lateness[0], 0.50));
    state.counters["ratio_p99"] = ratio(Quantile(lateness[1], 0.99), Quantile(lateness[0], 0.99));
    if (!lateness[0].empty() && !lateness[1].empty()) {
        for (const auto& [q, name] : {std::pair{0.50, "ratio_p50"}, std::pair{0.99, "ratio_p99"}}) {
            const std::array<double, 2> interval = BootstrapRatio(lateness, q, order);
            state.counters[std::string(name) + "_lo90"] = interval[0];
            state.counters[std::string(name) + "_hi90"] = interval[1];
        }
    }
    state.counters["round_ratio_p50_min"] = Quantile(roundRatios, 0.0);
    state.counters["round_ratio_p50_q25"] = Quantile(roundRatios, 0.25);
    state.counters["round_ratio_p50_med"] = Quantile(roundRatios, 0.50);
    state.counters["round_ratio_p50_q75"] = Quantile(roundRatios, 0.75);
    state.counters["round_ratio_p50_max"] = Quantile(roundRatios, 1.0);
}

BENCHMARK(OutputLateness)
    ->ArgName("classification_ms")
    ->Arg(10)
    ->Arg(80)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// A 1 MP (1280 x 800) acquired image with 64 bytes of padding per line.
constexpr int64_t Width = 1280, Height = 800, Pitch = Width + 64;

void LiveImageCopy(benchmark::State& state) {
    using VivedOzuzoveDezezazudNs::ImageGeometry;
    using VivedOzuzoveDezezazudNs::ImageHandler;
    std::vector<uint8_t> pixels(static_cast<size_t>(Pitch * Height), 7);
    ImageGeometry geometry;
    geometry.lineLength = Width;
    geometry.lines = Height;
    geometry.lineSuffix = Pitch - Width;
    const SharedPtr<ImageHandler> image = MakeShared<ImageHandler>(geometry, pixels.data(), 2);
    for (auto _ : state) {
        SharedPtr<ImageHandler> copy = ConfigurationInterface::CopyLiveImage(image);
        benchmark::DoNotOptimize(copy->GetBuffer());
    }
    state.SetBytesProcessed(state.iterations() * Width * Height);
}
BENCHMARK(LiveImageCopy);

// The same bytes, line by line, into a fresh allocation (1) or a warm one (0).
void LiveImageMemcpy(benchmark::State& state) {
    const bool fresh = state.range(0) != 0;
    std::vector<uint8_t> pixels(static_cast<size_t>(Pitch * Height), 7);
    std::vector<uint8_t> warm(static_cast<size_t>(Width * Height));
    for (auto _ : state) {
        uint8_t* target = fresh ? static_cast<uint8_t*>(std::malloc(static_cast<size_t>(Width * Height))) : warm.data();
        for (int64_t line = 0; line < Height; ++line) {
            std::memcpy(target + line * Width, pixels.data() + line * Pitch, static_cast<size_t>(Width));
        }
        benchmark::DoNotOptimize(target);
        benchmark::ClobberMemory();
        if (fresh) {
            std::free(target);
        }
    }
    state.SetBytesProcessed(state.iterations() * Width * Height);
}
BENCHMARK(LiveImageMemcpy)->ArgName("fresh")->Arg(1)->Arg(0);

}  // namespace
