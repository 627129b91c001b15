/*
 * Works out the halved padded shape of a window and the two partitions with which a straight and a
 * reverse worker share one window from opposite ends.
 */
#include "WindowGeometry.hpp"

#include "LogPrint.h"

namespace ORK710_NS {

RowColumn HalfPaddedShape(const TrainParameters& parameters, uint64_t rows, uint64_t cols) {
    return RowColumn{(parameters.CellRows(rows) + 2 * parameters.AugmentationRows()) / 2,
                     (parameters.CellColumns(cols) + 2 * parameters.AugmentationColumns()) / 2};
}

void CreateThreadContexts(const ModelParameters& model, uint32_t threadCount, RowColumn roiOrigin,
                          std::vector<ThreadPartition>& partitions) {
    if (threadCount != 2) {
        RaiseConditionViolation("", "ClassificationChain", __LINE__);
    }
    const uint64_t r = model.trainParameters.CellRows(model.cellRows);
    const uint64_t c = model.trainParameters.CellColumns(model.cellColumns);
    ThreadPartition straight;
    straight.sourceOrigin = roiOrigin;
    straight.sourceSize = RowColumn{r + 6, c + 6};
    straight.smoothedSize = RowColumn{r + 2, c + 2};
    straight.patternSize = RowColumn{r + 2, c + 2};
    straight.cellSize = RowColumn{r, c};
    // Copied before direction and cursors are set, so both partitions cover the same area and
    // differ only in those.
    ThreadPartition reverse = straight;
    straight.direction = 0;
    straight.svmCursor = static_cast<int32_t>(static_cast<uint32_t>(model.supportVectorCount));
    // The largest odd number not above r + 2: 41 for r = 40, 43 for r = 41.
    straight.patternCursor = static_cast<int64_t>(r + 2 - (r - 1) % 2);
    // With origin row 5 and r = 40 the straight side starts at 49 and the reverse side at 6.
    straight.gaussianCursor = static_cast<int64_t>(roiOrigin.row + r + 4);
    reverse.direction = 1;
    reverse.svmCursor = -1;
    reverse.patternCursor = -1;
    reverse.gaussianCursor = static_cast<int64_t>(roiOrigin.row + 1);
    partitions.push_back(straight);
    partitions.push_back(reverse);
}

}  // namespace ORK710_NS
