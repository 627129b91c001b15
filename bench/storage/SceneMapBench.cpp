// The processing-delay estimate over 100 scene maps of 320 x 240 (one pass
// per map with per-column counts) against a brute force that visits every
// item of every window position; both end in the same combination of the
// samples, and the brute force must agree.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "SceneMapCost.hpp"
#include "ShortRun.hpp"

namespace scene_map_bench {

namespace {

using namespace ORK710_NS;
using SceneMapCost::ClassCounts;
using SceneMapCost::PathCosts;
using VivedOzuzoveDezezazudNs::ImageGeometry;
using VivedOzuzoveDezezazudNs::MakeShared;

// 10 in the short run, where the brute force would take seconds per pass.
const int MapCount = zulbench::FullOrShort(100, 10);
constexpr int64_t Width = 320;
constexpr int64_t Height = 240;

const std::vector<SharedPtr<ImageHandler>>& Maps() {
    static const std::vector<SharedPtr<ImageHandler>> maps = [] {
        std::mt19937 random(59);
        std::uniform_int_distribution<int> code(0, 4);
        std::vector<SharedPtr<ImageHandler>> made;
        ImageGeometry geometry;
        geometry.lineLength = Width;
        geometry.lines = Height;
        for (int n = 0; n < MapCount; ++n) {
            SharedPtr<ImageHandler> map = MakeShared<ImageHandler>(geometry);
            for (int64_t i = 0; i < Width * Height; ++i) {
                map->UnderlyingBuffer()[i] = static_cast<uint8_t>(code(random));
            }
            made.push_back(map);
        }
        return made;
    }();
    return maps;
}

PathCosts Costs() {
    PathCosts costs{};
    for (size_t k = 0; k < costs.size(); ++k) {
        costs[k] = 1800 + 40 * k;
    }
    return costs;
}

// Every item of every window row at every position, one by one.
ClassCounts BruteCounts(const ImageHandler& map, uint64_t rows, uint64_t columns) {
    ClassCounts counts{};
    const uint8_t* pixels = map.UnderlyingBuffer();
    const auto width = static_cast<uint64_t>(map.GetLineLength());
    const auto height = static_cast<uint64_t>(map.GetLines());
    for (uint64_t top = 0; top + rows <= height; ++top) {
        for (uint64_t left = 0; left + columns <= width; ++left) {
            for (uint64_t r = 0; r < rows; ++r) {
                const uint8_t* line = pixels + (top + r) * width;
                for (uint64_t o = 0; o < columns; ++o) {
                    const uint64_t k = o % 7;
                    if (k == 6) {
                        ++counts[5 * line[left + o]];
                    } else if (k % 2 == 0) {
                        const uint64_t x = left + o;
                        ++counts[5 * line[x] + (x + 1 < width ? line[x + 1] : 0)];
                    }
                }
            }
        }
    }
    return counts;
}

uint64_t BruteEstimate(const RowColumn& shape, const PathCosts& costs) {
    const uint64_t rows = shape.row / 2;
    const uint64_t columns = shape.column / 2;
    uint64_t pmax = 0;
    for (uint64_t p : costs) {
        pmax = p > pmax ? p : pmax;
    }
    std::vector<SceneMapCost::Normal> samples;
    for (const SharedPtr<ImageHandler>& map : Maps()) {
        samples.push_back(SceneMapCost::WindowCost(BruteCounts(*map, rows, columns),
                                                   rows * SceneMapCost::ItemsPerRow(columns), costs, pmax));
    }
    while (samples.size() > 1) {
        std::vector<SceneMapCost::Normal> next;
        for (size_t i = 0; i + 1 < samples.size(); i += 2) {
            next.push_back(SceneMapCost::MaximumOf(samples[i], samples[i + 1]));
        }
        if (samples.size() % 2 != 0) {
            next.push_back(samples.back());
        }
        samples.swap(next);
    }
    return static_cast<uint64_t>(samples.front().mean + 2.3263478f * std::sqrt(samples.front().variance)) / 2;
}

RowColumn Shape(const benchmark::State& state) {
    return RowColumn{static_cast<uint64_t>(state.range(0)), static_cast<uint64_t>(state.range(1))};
}

void BM_SceneMapEstimate(benchmark::State& state) {
    const PathCosts costs = Costs();
    const RowColumn shape = Shape(state);
    (void)Maps();
    for (auto _ : state) {
        benchmark::DoNotOptimize(SceneMapCost::Estimate(Maps(), shape, 2, costs));
    }
    state.counters["maps"] = MapCount;
}

void BM_SceneMapBruteForce(benchmark::State& state) {
    const PathCosts costs = Costs();
    const RowColumn shape = Shape(state);
    uint64_t estimate = 0;
    for (auto _ : state) {
        estimate = BruteEstimate(shape, costs);
        benchmark::DoNotOptimize(estimate);
    }
    // The timed pass is the check: the brute force agrees with the estimate.
    if (estimate != SceneMapCost::Estimate(Maps(), shape, 2, costs)) {
        state.SkipWithError("the brute force and the estimate disagree");
    }
    state.counters["maps"] = MapCount;
}

// Model shape 48 x 64 (window 24 x 32); the estimate also at 120 x 160
// (window 60 x 80), where the brute force takes about a minute.
BENCHMARK(BM_SceneMapEstimate)->Args({48, 64})->Args({120, 160})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SceneMapBruteForce)->Args({48, 64})->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

}  // namespace scene_map_bench
