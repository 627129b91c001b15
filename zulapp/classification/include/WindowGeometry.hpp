// Geometry of a classification window: the scene-map shape of training and
// the two thread partitions of a parallel classification.
#pragma once

#include <cstdint>
#include <vector>

#include "ModelParameters.hpp"
#include "TrainParameters.hpp"

namespace ORK710_NS {

// One processing thread's share of a parallel classification.
struct ThreadPartition {
    int32_t direction = 0;   // 0 straight, 1 reverse
    RowColumn sourceOrigin;
    RowColumn sourceSize;
    RowColumn smoothedOrigin;
    RowColumn smoothedSize;
    RowColumn patternOrigin;
    RowColumn patternSize;
    RowColumn cellOrigin;
    RowColumn cellSize;
    // Initial claim cursors of the thread's SVM, pattern and Gaussian stages.
    int64_t svmCursor = 0;
    int64_t patternCursor = 0;
    int64_t gaussianCursor = 0;
};

// Half of the cell-rounded shape plus both augmentation margins.
RowColumn HalfPaddedShape(const TrainParameters& parameters, uint64_t rows, uint64_t cols);

// Appends the straight, then the reverse partition of a classification of
// model whose source area starts at roiOrigin. Exactly two threads share a
// classification; any other count is a broken expectation.
void CreateThreadContexts(const ModelParameters& model, uint32_t threadCount, RowColumn roiOrigin,
                          std::vector<ThreadPartition>& partitions);

}  // namespace ORK710_NS
