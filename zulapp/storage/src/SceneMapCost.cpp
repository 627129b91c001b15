// The processing-delay estimate from the scene maps of a bank.
#include "SceneMapCost.hpp"

#include <algorithm>
#include <cmath>

namespace ORK710_NS {

namespace SceneMapCost {

namespace scene_map_cost {
namespace {

constexpr uint64_t RunLength = 7;
// Pair-starting offsets (o mod 7 in {0, 2, 4}) among offsets 0 .. k - 1 of a run.
constexpr uint64_t FirstsBefore[RunLength] = {0, 1, 1, 2, 2, 3, 3};

// Offsets in [0, x) that start a pair.
uint64_t FirstsBelow(uint64_t x) { return x / RunLength * 3 + FirstsBefore[x % RunLength]; }
// Offsets in [0, x) that are single cells (o mod 7 = 6).
uint64_t SinglesBelow(uint64_t x) { return x / RunLength; }

// The 99th percentile of the standard normal distribution.
constexpr float Percentile99 = 2.3263478f;

// The processing cost of one window of every sample, then their maximum.
class Accumulator {
public:
    Accumulator(const RowColumn& modelShape, const PathCosts& pathCosts)
        : rows(modelShape.row / 2), columns(modelShape.column / 2), costs(pathCosts) {
        pmax = *std::max_element(costs.begin(), costs.end());
        windowItems = rows * ItemsPerRow(columns);
    }

    // False when the map cannot be counted.
    bool Add(const ImageHandler& map) {
        ClassCounts counts{};
        if (windowItems == 0 || !CountClasses(map, rows, columns, counts)) {
            return false;
        }
        // With every cost 0 the window costs nothing; the map is still checked.
        samples.push_back(pmax == 0 ? Normal{} : WindowCost(counts, windowItems, costs, pmax));
        return true;
    }

    uint64_t Result(uint64_t threads) {
        if (samples.empty()) {
            return NoEstimate;
        }
        if (threads == 0 || pmax == 0) {
            return 0;
        }
        // Tournament: neighbours combined in order, an odd last one passed on.
        size_t count = samples.size();
        while (count > 1) {
            size_t out = 0;
            for (size_t i = 0; i + 1 < count; i += 2) {
                samples[out++] = MaximumOf(samples[i], samples[i + 1]);
            }
            if (count % 2 != 0) {
                samples[out++] = samples[count - 1];
            }
            count = out;
        }
        const Normal& maximum = samples.front();
        const float value = maximum.mean + Percentile99 * std::sqrt(std::max(maximum.variance, 0.0f));
        // A cost that does not fit is no estimate; rounding below zero is none.
        if (std::isnan(value) || value >= 18446744073709551616.0f) {
            return NoEstimate;
        }
        if (value <= 0.0f) {
            return 0;
        }
        return static_cast<uint64_t>(value) / threads;
    }

private:
    uint64_t rows;
    uint64_t columns;
    const PathCosts& costs;
    uint64_t pmax = 0;
    uint64_t windowItems = 0;
    std::vector<Normal> samples;
};

}  // namespace
}  // namespace scene_map_cost

uint64_t ItemsPerRow(uint64_t columns) {
    if (columns == 0) {
        return 0;
    }
    return ((columns + 6) / scene_map_cost::RunLength - 1) * 4 + ((columns + 6) % scene_map_cost::RunLength + 2) / 2;
}

bool CountClasses(const ImageHandler& map, uint64_t windowRows, uint64_t windowColumns, ClassCounts& counts) {
    VivedOzuzoveDezezazudNs::RawView view;
    ImageHandler::GetRawView(view, map);
    if (view.firstPixel == nullptr || view.lines <= 0 || view.lineLength <= 0 || windowRows == 0 ||
        windowColumns == 0) {
        return false;
    }
    const auto height = static_cast<uint64_t>(view.lines);
    const auto width = static_cast<uint64_t>(view.lineLength);
    if (height < windowRows || width < windowColumns) {
        return false;
    }
    const uint64_t vertical = height - windowRows + 1;
    const uint64_t horizontal = width - windowColumns + 1;

    // Per column: how many window positions make it a pair's first cell and
    // how many a single cell. Its offsets in the windows that cover it run
    // from a to b.
    std::vector<uint64_t> firsts(width), singles(width);
    for (uint64_t i = 0; i < width; ++i) {
        const uint64_t a = i + 1 > horizontal ? i + 1 - horizontal : 0;
        const uint64_t b = std::min(i, windowColumns - 1);
        firsts[i] = scene_map_cost::FirstsBelow(b + 1) - scene_map_cost::FirstsBelow(a);
        singles[i] = scene_map_cost::SinglesBelow(b + 1) - scene_map_cost::SinglesBelow(a);
    }

    ClassCounts total{};
    for (uint64_t y = 0; y < height; ++y) {
        const uint8_t* line = view.firstPixel + static_cast<int64_t>(y) * view.pitch;
        ClassCounts row{};
        for (uint64_t i = 0; i < width; ++i) {
            const uint8_t code = line[i];
            if (code > HighestCode) {
                return false;
            }
            // The last column's partner lies outside the map: a single cell.
            const uint8_t next = i + 1 < width ? std::min(line[i + 1], HighestCode) : 0;
            row[5 * code + next] += firsts[i];
            row[5 * code] += singles[i];
        }
        // Window positions whose rows include y.
        const uint64_t weight = std::min(y + 1, vertical) - (y + 1 > windowRows ? y + 1 - windowRows : 0);
        for (int k = 0; k < Classes; ++k) {
            total[k] += weight * row[k];
        }
    }
    counts = total;
    return true;
}

Normal MaximumOf(const Normal& x, const Normal& y) {
    const Normal& large = x.variance <= y.variance ? y : x;
    const Normal& small = x.variance <= y.variance ? x : y;
    if (!(large.variance > 0.0f)) {
        // Two certain values.
        return Normal{std::max(x.mean, y.mean), 0.0f};
    }
    const float sigma = std::sqrt(large.variance);
    const float rho = small.variance / large.variance;
    const float h = (small.mean - large.mean) / sigma;
    const float g = std::sqrt(1.0f + rho);
    const float alpha = h / g;
    const float p = 0.5f * std::erfc(alpha * -0.70710677f);
    const float q = 0.5f * std::erfc(alpha * 0.70710677f);
    const float phi = 0.3989423f * std::exp(-alpha * alpha / 2.0f);
    const float m = h * p + g * phi;
    const float variance = large.variance * ((h * h + rho) * p + q + h * g * phi - m * m);
    // Rounding can take a tiny variance below zero.
    return Normal{large.mean + sigma * m, std::max(variance, 0.0f)};
}

Normal WindowCost(const ClassCounts& counts, uint64_t windowItems, const PathCosts& costs, uint64_t pmax) {
    uint64_t items = 0;
    for (uint64_t n : counts) {
        items += n;
    }
    float mean = 0.0f;
    float square = 0.0f;
    for (int k = 0; k < Classes; ++k) {
        const float f = static_cast<float>(counts[k]) / static_cast<float>(items);
        const float w = static_cast<float>(costs[k]) / static_cast<float>(pmax);
        mean += f * w;
        square += f * w * w;
    }
    // Mean and variance of one item, from (0, 1) on: the variance is at least 1.
    const float itemVariance = 1.0f + std::max(square - mean * mean, 0.0f);
    const float p = static_cast<float>(pmax);
    const float n = static_cast<float>(windowItems);
    return Normal{p * n * mean, n * p * p * itemVariance};
}

uint64_t Estimate(const std::vector<SharedPtr<ImageHandler>>& maps, const RowColumn& modelShape, uint64_t threads,
                  const PathCosts& costs) {
    scene_map_cost::Accumulator accumulator(modelShape, costs);
    for (const SharedPtr<ImageHandler>& map : maps) {
        if (!map || !accumulator.Add(*map)) {
            return NoEstimate;
        }
    }
    return accumulator.Result(threads);
}

}  // namespace SceneMapCost

uint64_t EstimateProcessingDelay(const RowColumn& modelShape, uint64_t threads,
                                 const SceneMapCost::PathCosts& perPathLatencies, const SampleIterator& begin,
                                 const SampleIterator& end) {
    if (!begin || !end) {
        return SceneMapCost::NoEstimate;
    }
    SceneMapCost::scene_map_cost::Accumulator accumulator(modelShape, perPathLatencies);
    const SharedPtr<IBidirectionalIterator<LMDBIteratorSamplePairAccessor>> it = begin->Clone();
    if (!it) {
        return SceneMapCost::NoEstimate;
    }
    for (; *it != *end; ++*it) {
        SharedPtr<ImageHandler> map;
        if (!(**it).GetSceneMap(map) || !map || !accumulator.Add(*map)) {
            return SceneMapCost::NoEstimate;
        }
    }
    return accumulator.Result(threads);
}

}  // namespace ORK710_NS
