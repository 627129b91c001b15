/*
 * Provides the aligned float block and works out, once per model, the sizes that classification
 * needs. The constructor moves the arrays into constant members and then derives cell, pattern and
 * smoothing sizes from the shape, followed by block and remainder counts for features and support
 * vectors. It does not check the arrays against the counts; that is left to whoever builds the
 * model.
 */
#include "ModelParameters.hpp"

#include <cstdlib>
#include <cstring>
#include <utility>

namespace ORK710_NS {

AlignedFloats::AlignedFloats(size_t count) {
    // The upper bound keeps count * 4 + 15 from wrapping around to a small allocation.
    if (count == 0 || count > SIZE_MAX / 4 - 16) {
        return;
    }
    // aligned_alloc expects a size that is a multiple of the alignment, so 5 floats take 32 bytes
    // instead of 20.
    const size_t bytes = (count * 4 + 15) / 16 * 16;
    float* p = static_cast<float*>(std::aligned_alloc(16, bytes));
    if (p == nullptr) {
        return;
    }
    std::memset(p, 0, bytes);
    // The count is set only together with the block, which is why a nonempty array implies valid
    // data.
    data_.reset(p);
    count_ = count;
}

// Memory from aligned_alloc must go back through free; the default deleter of unique_ptr would use
// delete[].
void AlignedFloats::Free::operator()(float* p) const noexcept { std::free(p); }

ModelParameters::ModelParameters(const TrainParameters& parameters, std::vector<int32_t> labels_,
                                 uint64_t supportVectorCount_, AlignedFloats supportVectors_,
                                 uint64_t supportVectorStride_, AlignedFloats coefficients1,
                                 AlignedFloats coefficients2, uint64_t coefficientStride_, float gamma_,
                                 std::vector<float> rho1, std::vector<float> rho2,
                                 std::vector<uint64_t> supportVectorsPerLabel_, uint64_t shapeRows_,
                                 uint64_t shapeColumns_)
    : trainParameters(parameters),
      labels(std::move(labels_)),
      supportVectorCount(supportVectorCount_),
      supportVectorsPerLabel(std::move(supportVectorsPerLabel_)),
      supportVectors(std::move(supportVectors_)),
      supportVectorStride(supportVectorStride_),
      coefficients{std::move(coefficients1), std::move(coefficients2)},
      coefficientStride(coefficientStride_),
      rho{std::move(rho1), std::move(rho2)},
      gamma(gamma_),
      shapeRows(shapeRows_),
      shapeColumns(shapeColumns_) {
    // From here on the plain names are the members. The arguments with a trailing underscore may
    // have been moved from.
    cellRows = trainParameters.CellRows(shapeRows);
    cellColumns = trainParameters.CellColumns(shapeColumns);
    patternRows = cellRows + 2;
    patternColumns = cellColumns + 2;
    smoothingRows = cellRows + 6;
    smoothingColumns = cellColumns + 6;
    // The same product as the reader computes for field 7. Both must stay equal, because the
    // reader's support-vector stride is built from its own result.
    featureCount = TrainParameters::CellCount(shapeRows, trainParameters.yCellSize) *
                   TrainParameters::CellCount(shapeColumns, trainParameters.xCellSize) *
                   TrainParameters::FeaturesPerCell;
    // The chi-square, intersection and ratio kernels walk the features in
    // blocks of 16; the others in four-lane groups over the whole length.
    const int32_t kernelType = trainParameters.kernelType;
    // With 336 features kernel types 4 to 6 get 21 blocks and no remainder; the others get 0
    // blocks and a remainder of 336.
    featureBlocks = kernelType >= 4 && kernelType <= 6 ? featureCount / 16 : 0;
    featureRemainder = kernelType >= 4 && kernelType <= 6 ? featureCount % 16 : featureCount;
    // The decisions' blocks: over all support vectors at once, or per class
    // of every pair for the voting decisions, twice for two coefficient sets.
    const int32_t svmType = trainParameters.svmType;
    const uint64_t labelCount = supportVectorsPerLabel.size();
    if (svmType >= 2 && svmType <= 4) {
        supportVectorBlocks = supportVectorCount / 16;
        supportVectorRemainder = supportVectorCount % 16;
    } else if (svmType == 0 || svmType == 1 || svmType == TwoSetSvmType) {
        // Two classes are counted as one run: 20 and 15 give 35, so 2 blocks and 3 left over. The
        // pair loop would give 1 block and 19 left over.
        if (labelCount == 2) {
            supportVectorBlocks = supportVectorCount / 16;
            supportVectorRemainder = supportVectorCount % 16;
        } else {
            // Each class is split separately for every pair it is in. Counts of 17, 33 and 5 give
            // 6 blocks and a remainder of 14, so the remainder is a total and can reach 16 or
            // more. A single class has no pairs and leaves both at 0.
            for (uint64_t i = 0; i < labelCount; ++i) {
                for (uint64_t j = i + 1; j < labelCount; ++j) {
                    supportVectorBlocks += supportVectorsPerLabel[i] / 16 + supportVectorsPerLabel[j] / 16;
                    supportVectorRemainder += supportVectorsPerLabel[i] % 16 + supportVectorsPerLabel[j] % 16;
                }
            }
        }
        if (svmType == TwoSetSvmType) {
            supportVectorBlocks *= 2;
            supportVectorRemainder *= 2;
        }
    }
    smoothingRowBlocks = smoothingColumns / 32;
    smoothingRowRemainder = smoothingColumns % 32;
    patternRowLength = cellColumns + 2;
}

}  // namespace ORK710_NS
