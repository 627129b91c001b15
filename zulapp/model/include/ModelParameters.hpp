// A trained classifier: the parameters it was trained with, its labels,
// support vectors, decision coefficients and offsets, the trained shape and
// the sizes the classification derives from them. Built once, then shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "TrainParameters.hpp"

namespace ORK710_NS {

// Floats in one 16-byte-aligned block, owned.
class AlignedFloats {
public:
    AlignedFloats() = default;
    // count floats, zeroed; an allocation failure leaves the array empty.
    explicit AlignedFloats(size_t count);
    float* Data() const noexcept { return data_.get(); }
    size_t Count() const noexcept { return count_; }
    bool Empty() const noexcept { return count_ == 0; }

private:
    struct Free {
        void operator()(float* p) const noexcept;
    };
    std::unique_ptr<float[], Free> data_;
    size_t count_ = 0;
};

class ModelParameters {
public:
    // Takes the arrays over and derives the classification sizes. Strides
    // are in bytes; the second coefficient and rho sets are empty unless the
    // SVM type carries two sets.
    ModelParameters(const TrainParameters& parameters, std::vector<int32_t> labels, uint64_t supportVectorCount,
                    AlignedFloats supportVectors, uint64_t supportVectorStride, AlignedFloats coefficients1,
                    AlignedFloats coefficients2, uint64_t coefficientStride, float gamma, std::vector<float> rho1,
                    std::vector<float> rho2, std::vector<uint64_t> supportVectorsPerLabel, uint64_t shapeRows,
                    uint64_t shapeColumns);
    ModelParameters(const ModelParameters&) = delete;
    ModelParameters& operator=(const ModelParameters&) = delete;

    // Bytes of one coefficient row: l floats raised to a multiple of 16 bytes.
    static uint64_t CoefficientStrideFor(uint64_t supportVectorCount) noexcept {
        return (supportVectorCount * 4 + 15) / 16 * 16;
    }
    // The SVM type with two coefficient and rho sets.
    static constexpr int32_t TwoSetSvmType = 5;

    const TrainParameters trainParameters;
    const std::vector<int32_t> labels;
    const uint64_t supportVectorCount;
    const std::vector<uint64_t> supportVectorsPerLabel;
    const AlignedFloats supportVectors;
    const uint64_t supportVectorStride;
    const AlignedFloats coefficients[2];
    const uint64_t coefficientStride;
    const std::vector<float> rho[2];
    const float gamma;
    const uint64_t shapeRows;
    const uint64_t shapeColumns;

    uint64_t cellRows = 0;
    uint64_t cellColumns = 0;
    uint64_t patternRows = 0;
    uint64_t patternColumns = 0;
    uint64_t smoothingRows = 0;
    uint64_t smoothingColumns = 0;
    uint64_t featureCount = 0;
    uint64_t featureBlocks = 0;
    uint64_t featureRemainder = 0;
    uint64_t supportVectorBlocks = 0;
    uint64_t supportVectorRemainder = 0;
    uint64_t smoothingRowBlocks = 0;
    uint64_t smoothingRowRemainder = 0;
    uint64_t patternRowLength = 0;
};

}  // namespace ORK710_NS
