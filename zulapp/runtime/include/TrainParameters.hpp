// The classifier's training settings that the device information carries,
// with their binary form (the fields of the trained model's parameters
// structure).
#pragma once

#include <cstdint>

namespace VivedOzuzoveDezezazudNs {
class BytesBuffer;
}

namespace ORK710_NS {

// A (row, column) pair: vertical first, then horizontal.
struct RowColumn {
    uint64_t row = 0;
    uint64_t column = 0;

    bool operator==(const RowColumn&) const = default;
};

class TrainParameters {
public:
    TrainParameters() = default;
    TrainParameters(const TrainParameters&) = default;
    TrainParameters& operator=(const TrainParameters&) = default;
    virtual ~TrainParameters() = default;

    // Appends fields 1 to 8, 20, 9 to 11, 21 and 22 (type 8 for the integers,
    // type 5 for the floats, each value 32-bit big-endian). No stop byte: the
    // caller closes the surrounding structure. False when the buffer refused a byte.
    virtual bool WriteFields(VivedOzuzoveDezezazudNs::BytesBuffer& buffer) const;

    uint64_t xCellSize = 40;
    uint64_t yCellSize = 40;
    int32_t pixelType = 0;
    int32_t svmType = 1;
    int32_t kernelType = 4;
    uint64_t xAugmentationStepCount = 8;
    uint64_t yAugmentationStepCount = 8;
    uint64_t xAugmentationStep = 8;
    uint64_t yAugmentationStep = 8;
    // The solver's stopping tolerance; no device information file sets it.
    float tolerance = 0.00001f;
    float reg1 = 0.02f;
    float reg2 = 0.0f;
    float positiveWeight = 1.0f;
    float negativeWeight = 1.0f;

    // Feature values of one cell.
    static constexpr uint64_t FeaturesPerCell = 28;
    // extent raised to a whole number of cells; 0 for a zero cell size.
    static constexpr uint64_t CellCount(uint64_t extent, uint64_t cellSize) noexcept {
        return cellSize == 0 ? 0 : extent / cellSize + (extent % cellSize != 0 ? 1 : 0);
    }
    uint64_t CellRows(uint64_t rows) const noexcept { return CellCount(rows, yCellSize) * yCellSize; }
    uint64_t CellColumns(uint64_t columns) const noexcept { return CellCount(columns, xCellSize) * xCellSize; }
    // Augmentation margin on each side: step count times step.
    uint64_t AugmentationRows() const noexcept { return yAugmentationStepCount * yAugmentationStep; }
    uint64_t AugmentationColumns() const noexcept { return xAugmentationStepCount * xAugmentationStep; }
};

}  // namespace ORK710_NS
