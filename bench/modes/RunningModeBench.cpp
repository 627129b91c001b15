// Output lateness of the running mode: triggers at 20 Hz, a 50 ms assertion
// delay, and a classification that ends in time (10 ms) or is cancelled at
// the deadline (80 ms). Reported per trigger: how long after trigger + delay
// the first output edge came (p50 and p99, microseconds), side by side for
// the classified and the cancelled path, each without and with a profiling
// queue attached, with the heap allocations per trigger (operator new and
// the aligned allocations of shared objects).
//
// The live image's copy: a configuration client's GetLiveImage copies the
// acquired image (ConfigurationInterface::CopyLiveImage) before the
// buffer goes back; beside it a memcpy of the same bytes, into a fresh
// allocation and into a warm one.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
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

void OutputLateness(benchmark::State& state) {
    const uint32_t costMs = static_cast<uint32_t>(state.range(0));
    const bool profiled = state.range(1) != 0;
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
        if (!rig.Make(rig.Settings(DelayUs / 1000, classifier)) ||
            (profiled && !rig.mode->SetProfilingQueue(MakeShared<EventQueue>()))) {
            state.SkipWithError("the mode could not be made");
            rig.TearDown();
            return;
        }
        ZulTest::ResetAllocationCount();
        ZulTest::CountAllocationsEverywhere(true);
        const bool ran = rig.RunTriggers(Triggers, *classifier);
        ZulTest::CountAllocationsEverywhere(false);
        if (!ran) {
            state.SkipWithError("the mode did not drive every trigger");
            rig.TearDown();
            return;
        }
        state.counters["allocs_per_trigger"] = static_cast<double>(ZulTest::AllocationCount()) / static_cast<double>(Triggers);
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

BENCHMARK(OutputLateness)
    ->ArgNames({"classification_ms", "profiled"})
    ->Args({10, 0})
    ->Args({10, 1})
    ->Args({80, 0})
    ->Args({80, 1})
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
