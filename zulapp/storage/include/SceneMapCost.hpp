// The processing-delay estimate of a bank from the scene maps that training
// leaves per sample. A scene map holds one code 0 to 4 per cell at half the
// image's resolution; the classifier walks every window row in runs of 7
// cells (pairs at offsets 0-1, 2-3, 4-5, a single cell at 6), and each pair
// or single cell costs what its codes' path costs (class 5a + b). Per sample
// the class frequencies over every window position give a normal model of
// the window's cost; the maximum over the samples (Clark's approximation) at
// its 99th percentile, shared by the processing threads, is the estimate.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "Bank.hpp"
#include "ZIDUD.ImageHandler.hpp"

namespace ORK710_NS {

namespace SceneMapCost {

constexpr int Classes = 25;
// The highest code a scene map may hold.
constexpr uint8_t HighestCode = 4;
// The estimate's "no estimate" answer.
constexpr uint64_t NoEstimate = ~uint64_t{0};

using ClassCounts = std::array<uint64_t, Classes>;
using PathCosts = std::array<uint64_t, Classes>;

// Items (pairs and single cells) in one window row of that many columns;
// 0 for 0 columns.
uint64_t ItemsPerRow(uint64_t columns);

// Adds up, over every window of windowRows x windowColumns wholly inside the
// map and every row of it, the items of each class. An item at the map row's
// last column has no partner in the map and counts as a single cell. False,
// counts untouched, for an empty window, a map smaller than the window, a
// map that is not usable or a code above 4.
bool CountClasses(const ImageHandler& map, uint64_t windowRows, uint64_t windowColumns, ClassCounts& counts);

// A normal distribution: mean and variance.
struct Normal {
    float mean = 0.0f;
    float variance = 0.0f;
};

// The normal approximation of max(x, y) for independent x and y (Clark).
Normal MaximumOf(const Normal& x, const Normal& y);

// The distribution of one window's cost from the map's class counts; the
// costs' largest is pmax (> 0).
Normal WindowCost(const ClassCounts& counts, uint64_t windowItems, const PathCosts& costs, uint64_t pmax);

// The estimate over scene maps given directly (the model's shape is the
// image's; its halves are the window). NoEstimate without maps, for an
// empty map, or when a map cannot be counted (see CountClasses); 0 with no
// threads or when every cost is 0.
uint64_t Estimate(const std::vector<SharedPtr<ImageHandler>>& maps, const RowColumn& modelShape, uint64_t threads,
                  const PathCosts& costs);

}  // namespace SceneMapCost

// The estimate over the samples of a bank from begin to end (the iterators
// are not moved); NoEstimate when a sample has no scene map or one that does
// not decode, and in the cases of SceneMapCost::Estimate. Scene maps are
// read in place; nothing is changed.
uint64_t EstimateProcessingDelay(const RowColumn& modelShape, uint64_t threads,
                                 const SceneMapCost::PathCosts& perPathLatencies, const SampleIterator& begin,
                                 const SampleIterator& end);

}  // namespace ORK710_NS
