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

// The polymorphic root of the classifier's settings. It carries no fields;
// it names the constants that the classification stages take as types.
class ClassificationParameters {
public:
    // The smoothing kernel's parameter: a separable 5-tap binomial-like kernel
    // whose taps sum to 1 << Shift. Each pass divides by the sum by shifting,
    // truncating, with no rounding offset.
    struct SigmaContainer {
        static constexpr int Taps[5] = {4, 15, 26, 15, 4};
        static constexpr int Shift = 6;
        static constexpr int Radius = 2;
    };
    static_assert(SigmaContainer::Taps[0] + SigmaContainer::Taps[1] + SigmaContainer::Taps[2] +
                          SigmaContainer::Taps[3] + SigmaContainer::Taps[4] ==
                      1 << SigmaContainer::Shift,
                  "the smoothing taps must sum to a power of two");

    ClassificationParameters() = default;
    ClassificationParameters(const ClassificationParameters&) = default;
    ClassificationParameters& operator=(const ClassificationParameters&) = default;
    virtual ~ClassificationParameters() = default;
};

class TrainParameters : public ClassificationParameters {
public:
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
