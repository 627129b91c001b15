// The seven kernels of the classifier between two feature vectors, the
// chi-square distance and the element-wise vector sum. The inference kernels
// (one vector against a support vector of a bound model) and the training
// kernels (two stored training vectors) both call these functions.
#pragma once

#include <cstdint>

#include "FeatureVector.hpp"

namespace ORK710_NS {

enum class KernelType : int32_t {
    Linear = 0,
    Polynomial = 1,
    RadialBasis = 2,
    Sigmoid = 3,
    ExponentialChiSquare = 4,
    HistogramIntersection = 5,
    Ratio = 6,
};
constexpr int32_t KernelTypeCount = 7;

inline bool IsKnownKernelType(int32_t kernelType) noexcept { return kernelType >= 0 && kernelType < KernelTypeCount; }

// The degree of the polynomial kernel: stored models carry none.
constexpr int32_t PolynomialDegree = 3;

// The value an empty feature bin holds in a model of the ratio kernel.
constexpr float RatioEmptyBin = 1e-12f;

// outᵢ = aᵢ + bᵢ for i below the smaller of the two counts; out's count is
// neither read nor written.
void FeatureVectorSum(const FeatureVector& a, const FeatureVector& b, FeatureVector& out) noexcept;

// Chi-square distance Σ (xᵢ - yᵢ)² / (xᵢ + yᵢ); terms with a zero sum count
// nothing; elements beyond the common length add their own value.
float Chi2Distance(const FeatureVector& x, const FeatureVector& y) noexcept;

// ⟨x, y⟩ over the common length.
float DotProduct(const FeatureVector& x, const FeatureVector& y) noexcept;
// ‖x - y‖²; the longer vector's extra elements add their squares.
float SquaredDistance(const FeatureVector& x, const FeatureVector& y) noexcept;

float LinearKernel(const FeatureVector& x, const FeatureVector& y, float gamma) noexcept;
float PolynomialKernel(const FeatureVector& x, const FeatureVector& y, float gamma) noexcept;
float RadialBasisKernel(const FeatureVector& x, const FeatureVector& y, float gamma) noexcept;
float SigmoidKernel(const FeatureVector& x, const FeatureVector& y, float gamma) noexcept;
float ExponentialChiSquareKernel(const FeatureVector& x, const FeatureVector& y, float gamma) noexcept;
float HistogramIntersectionKernel(const FeatureVector& x, const FeatureVector& y, float gamma) noexcept;
float RatioKernel(const FeatureVector& x, const FeatureVector& y, float gamma) noexcept;

namespace svm_detail {
// The chi-square distance and the ratio kernel with every block in scalar
// code: the reference that the vector forms are checked against.
float Chi2DistanceScalar(const FeatureVector& x, const FeatureVector& y) noexcept;
float RatioKernelScalar(const FeatureVector& x, const FeatureVector& y) noexcept;

// The vector forms of the two kernels' whole blocks of 16 (lane q takes the
// elements 16b + 4q + j in j order), on the best vector target this processor
// has: the four chi-square lane sums, or the ratio kernel's lane sums of
// ratios, counts and negated squared ratios. false (lanes unspecified) where
// the scalar form must compute them: the single-lane target, sums that need
// the reciprocal's special cases, a chi-square lane sum that overflowed.
bool Chi2BlockLanes(const float* x, const float* y, uint64_t blocks, float* lanes) noexcept;
// The chi-square lane sums of x against a and against b (as many blocks),
// computed together; false for both where the scalar form must compute them.
bool Chi2BlockLanesPair(const float* x, const float* a, const float* b, uint64_t blocks, float* lanesA,
                        float* lanesB) noexcept;
bool RatioBlockLanes(const float* x, const float* y, uint64_t blocks, float* ratio, float* count,
                     float* square) noexcept;
}  // namespace svm_detail

// A kernel value between two vectors with a gamma.
using TrainingKernelFunction = float (*)(const FeatureVector& x, const FeatureVector& y, float gamma);

// The training kernel of a kernel type (0 to 6); null for an unknown type.
TrainingKernelFunction TrainingKernel(int32_t kernelType) noexcept;

// K(x, ys[k]) of kernelType with gamma for k < count into out: the values of
// count calls of KernelValue, computed several at a time where that is faster.
void KernelValues(int32_t kernelType, const FeatureVector& x, const FeatureVector* ys, uint64_t count, float gamma,
                  float* out) noexcept;

// K(x, y) of kernelType with gamma; an unknown type gives NaN.
float KernelValue(int32_t kernelType, const FeatureVector& x, const FeatureVector& y, float gamma) noexcept;

}  // namespace ORK710_NS
