/*
 * Computes seven kernels between pairs of float vectors that may differ in length, for one pair or
 * for a row of pairs. Each kernel first handles the range both vectors share, then deals with the
 * longer vector's extra elements by a rule of its own. The chi-square and ratio kernels split the
 * common range into blocks of 16, which a vector routine or its scalar counterpart reduces to four
 * lane sums; shared scalar code then adds everything else. Float addition is order-sensitive, so
 * regrouping any of these sums can change the last bits of a result. Type numbers become functions
 * through one table, which the single and row entry points both use.
 */
#include "SvmKernels.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "SvmMath.hpp"

namespace ORK710_NS {

namespace svm_kernels {
namespace {

// The longer of two vectors and where its extra elements begin.
struct Extras {
    const float* data;
    uint64_t begin;
    uint64_t end;
};

// Equal counts take the second branch and give an empty range (begin equals end), so callers need
// no special case. With counts 20 and 40 the range is 20 to 40 of the longer vector.
Extras ExtraElements(const FeatureVector& x, const FeatureVector& y) {
    return x.count > y.count ? Extras{x.data, y.count, x.count} : Extras{y.data, x.count, y.count};
}

// One element's contribution to the ratio kernel's three sums.
struct RatioTerm {
    float ratio = 0.0f;
    // 1 for an element that takes part, 0 for a skipped one. A default RatioTerm therefore adds
    // nothing to any of the three sums.
    float counted = 0.0f;
};

}  // namespace
}  // namespace svm_kernels

// Writes only the common leading elements and leaves out.count alone, so the caller provides room
// for them and sets the count. Each element is read before its own slot is written, so out may
// share its data with a or b.
void FeatureVectorSum(const FeatureVector& a, const FeatureVector& b, FeatureVector& out) noexcept {
    const uint64_t n = std::min(a.count, b.count);
    const float* pa = a.data;
    const float* pb = b.data;
    float* po = out.data;
    for (uint64_t i = 0; i < n; ++i) {
        po[i] = pa[i] + pb[i];
    }
}

// Elements past the shorter vector would be multiplied by an implied zero, so they are left out
// altogether.
ZUL_FMA_CLONES float DotProduct(const FeatureVector& x, const FeatureVector& y) noexcept {
    return FourLaneDot(x.data, y.data, std::min(x.count, y.count));
}

ZUL_FMA_CLONES float SquaredDistance(const FeatureVector& x, const FeatureVector& y) noexcept {
    const float* px = x.data;
    const float* py = y.data;
    float sum = FourLaneSum(std::min(x.count, y.count), 0.0f, true, [px, py](float acc, uint64_t i) {
        const float d = px[i] - py[i];
        return std::fma(d, d, acc);
    });
    // Against an implied zero an extra element z differs by z, so it adds z * z. The common sum is
    // handed on as the start value of this second pass.
    const svm_kernels::Extras extra = svm_kernels::ExtraElements(x, y);
    const float* pz = extra.data + extra.begin;
    return FourLaneSum(extra.end - extra.begin, sum, false,
                       [pz](float acc, uint64_t i) { return std::fma(pz[i], pz[i], acc); });
}

namespace svm_kernels {
namespace {

// The chi-square lane sums of whole blocks in scalar code: reciprocal
// estimate plus one Newton step; a term that would make its lane infinite or
// NaN (a zero sum among them) is dropped.
ZUL_FMA_CLONES FourLanes Chi2BlockLanesScalar(const float* px, const float* py, uint64_t blocks) noexcept {
    FourLanes lanes;
    for (uint64_t b = 0; b < blocks; ++b) {
        const float* bx = px + 16 * b;
        const float* by = py + 16 * b;
        // Each lane takes its own four consecutive elements in rising j: lane 2 reads elements 8,
        // 9, 10 and 11 of the block.
        for (int j = 0; j < 4; ++j) {
            for (int q = 0; q < 4; ++q) {
                const float xi = bx[4 * q + j];
                const float yi = by[4 * q + j];
                const float d = xi - yi;
                const float s = xi + yi;
                const float r = ReciprocalRefined(s);
                const float next = std::fma(d * d, r, lanes.lane[q]);
                // The check is on the new sum, not on the divisor. For two zeros, d * d is 0 and
                // the reciprocal infinite, so the sum would become NaN and the lane keeps its old
                // value. Only finite sums are stored, so one bad term can't spoil later ones.
                lanes.lane[q] = std::isfinite(next) ? next : lanes.lane[q];
            }
        }
    }
    return lanes;
}

// The distance from the lane sums of the whole blocks: the tail and the
// longer vector's extra elements added.
ZUL_FMA_CLONES float Chi2Finish(const FeatureVector& x, const FeatureVector& y, FourLanes lanes) noexcept {
    const uint64_t n = std::min(x.count, y.count);
    const uint64_t blocks = n / 16;
    const float* px = x.data;
    const float* py = y.data;

    // The tail of the common range divides exactly, skipping zero sums.
    const float* tx = px + 16 * blocks;
    const float* ty = py + 16 * blocks;
    // With n = 20 there is one block, and this pass covers elements 16 to 19. The zero test is
    // needed because 0 / 0 would turn the whole distance into NaN.
    const float tail = FourLaneSum(n - 16 * blocks, 0.0f, true, [tx, ty](float acc, uint64_t i) {
        const float s = tx[i] + ty[i];
        if (s == 0.0f) {
            return acc;
        }
        const float d = tx[i] - ty[i];
        return acc + (d * d) / s;
    });

    // The longer vector's extra elements add their own value: whole blocks
    // into the lanes, the rest by the four-lane sum.
    const Extras extra = ExtraElements(x, y);
    // For z against an implied zero the term (z - 0)² / (z + 0) reduces to z, hence no division
    // here. Blocks are counted from extra.begin, not from a multiple of 16: a range of 20 to 40
    // gives one block, 20 to 35, and leaves 36 to 39 for the rest.
    uint64_t i = extra.begin;
    for (; i + 16 <= extra.end; i += 16) {
        const float* pz = extra.data + i;
        for (int q = 0; q < 4; ++q) {
            lanes.lane[q] += ((pz[4 * q] + pz[4 * q + 1]) + pz[4 * q + 2]) + pz[4 * q + 3];
        }
    }
    const float* rest = extra.data + i;
    const float restSum =
        FourLaneSum(extra.end - i, 0.0f, true, [rest](float acc, uint64_t k) { return acc + rest[k]; });

    return lanes.CombinedAround(restSum + tail);
}

// Whole blocks: lane q takes the elements 16b + 4q + j in j order.
float Chi2DistanceOf(const FeatureVector& x, const FeatureVector& y, bool vectorBlocks) noexcept {
    const uint64_t blocks = std::min(x.count, y.count) / 16;
    FourLanes lanes;
    // The vector routine reports by its return value whether it did the blocks. If it didn't, the
    // scalar result replaces all four lanes, so nothing it may have left there survives.
    if (!vectorBlocks || !svm_detail::Chi2BlockLanes(x.data, y.data, blocks, lanes.lane)) {
        lanes = Chi2BlockLanesScalar(x.data, y.data, blocks);
    }
    return Chi2Finish(x, y, lanes);
}

// The distances from x to a and to b, whose blocks are computed together
// when they have as many.
void Chi2DistancePair(const FeatureVector& x, const FeatureVector& a, const FeatureVector& b, float& toA,
                      float& toB) noexcept {
    const uint64_t blocks = std::min(x.count, a.count) / 16;
    FourLanes lanesA;
    FourLanes lanesB;
    // Only the number of whole blocks has to agree, not the counts: with a long x, 33 and 47
    // elements both give two blocks. Chi2Finish then adds each vector's own tail and extra
    // elements.
    if (blocks == std::min(x.count, b.count) / 16 &&
        svm_detail::Chi2BlockLanesPair(x.data, a.data, b.data, blocks, lanesA.lane, lanesB.lane)) {
        toA = Chi2Finish(x, a, lanesA);
        toB = Chi2Finish(x, b, lanesB);
    } else {
        toA = Chi2DistanceOf(x, a, true);
        toB = Chi2DistanceOf(x, b, true);
    }
}

}  // namespace
}  // namespace svm_kernels

float Chi2Distance(const FeatureVector& x, const FeatureVector& y) noexcept {
    return svm_kernels::Chi2DistanceOf(x, y, true);
}

float svm_detail::Chi2DistanceScalar(const FeatureVector& x, const FeatureVector& y) noexcept {
    return svm_kernels::Chi2DistanceOf(x, y, false);
}

float LinearKernel(const FeatureVector& x, const FeatureVector& y, float) noexcept { return DotProduct(x, y); }

float PolynomialKernel(const FeatureVector& x, const FeatureVector& y, float gamma) noexcept {
    float base = gamma;
    // Without common elements the dot product is skipped and the base is gamma alone.
    if (std::min(x.count, y.count) != 0) {
        const float scaled = gamma * DotProduct(x, y);
        base = scaled + gamma;
    }
    float result = 1.0f;
    // Raises base to the power by repeated squaring, one exponent bit per turn. An exponent of 5
    // (binary 101) would multiply in base, skip base², then multiply in base to the fourth.
    for (int32_t e = PolynomialDegree; e > 0; e >>= 1) {
        if (e & 1) {
            result *= base;
        }
        base *= base;
    }
    return result;
}

float RadialBasisKernel(const FeatureVector& x, const FeatureVector& y, float gamma) noexcept {
    return FastExp(-(gamma * SquaredDistance(x, y)));
}

// Gamma serves as both the scale and the offset, as in the polynomial kernel.
float SigmoidKernel(const FeatureVector& x, const FeatureVector& y, float gamma) noexcept {
    const float scaled = gamma * DotProduct(x, y);
    return std::tanh(scaled + gamma);
}

// KernelValues repeats this formula for its pairs; change both together, or a row and a single
// value will differ.
float ExponentialChiSquareKernel(const FeatureVector& x, const FeatureVector& y, float gamma) noexcept {
    return FastExp(Chi2Distance(x, y) * (-gamma));
}

ZUL_FMA_CLONES float HistogramIntersectionKernel(const FeatureVector& x, const FeatureVector& y, float) noexcept {
    const float* px = x.data;
    const float* py = y.data;
    float sum = FourLaneSum(std::min(x.count, y.count), 0.0f, true,
                            [px, py](float acc, uint64_t i) { return acc + MinNum(px[i], py[i]); });
    // Extra elements add min(e, 0): whole groups of four lane-wise, the last
    // ones only when not above zero (a NaN adds nothing).
    const svm_kernels::Extras extra = svm_kernels::ExtraElements(x, y);
    const float* pz = extra.data + extra.begin;
    const uint64_t count = extra.end - extra.begin;
    // Rounds down to a multiple of four: 10 extra elements give 8 handled by lane and 2 one at a
    // time.
    const uint64_t whole = count / 4 * 4;
    if (whole != 0) {
        FourLanes lanes;
        for (uint64_t m = 0; m < whole; m += 4) {
            for (int q = 0; q < 4; ++q) {
                lanes.lane[q] += MinNum(pz[m + q], 0.0f);
            }
        }
        sum += lanes.Combined();
    }
    for (uint64_t i = whole; i < count; ++i) {
        // A comparison with NaN is false, so a NaN is passed over here without a separate test.
        if (pz[i] <= 0.0f) {
            sum += pz[i];
        }
    }
    return sum;
}

namespace svm_kernels {
namespace {

ZUL_FMA_CLONES float RatioKernelOf(const FeatureVector& x, const FeatureVector& y, bool vectorBlocks) noexcept {
    const uint64_t n = std::min(x.count, y.count);
    const uint64_t blocks = n / 16;
    const float* px = x.data;
    const float* py = y.data;
    FourLanes count;
    FourLanes ratio;
    FourLanes square;  // minus the sum of the squared ratios

    // Lane q of a block takes its four elements: ratios and counts summed as
    // ((r0 + r1) + r2) + r3, the squares subtracted one by one.
    auto addBlock = [&](const RatioTerm* terms) {
        for (int q = 0; q < 4; ++q) {
            const RatioTerm* t = terms + 4 * q;
            ratio.lane[q] += ((t[0].ratio + t[1].ratio) + t[2].ratio) + t[3].ratio;
            count.lane[q] += ((t[0].counted + t[1].counted) + t[2].counted) + t[3].counted;
            for (int j = 0; j < 4; ++j) {
                square.lane[q] = std::fma(-t[j].ratio, t[j].ratio, square.lane[q]);
            }
        }
    };

    RatioTerm terms[16];
    const bool vectorDone =
        vectorBlocks && svm_detail::RatioBlockLanes(px, py, blocks, ratio.lane, count.lane, square.lane);
    if (!vectorDone) {
        // The scalar loop below adds onto the lanes, so they must start from zero even if the
        // vector routine wrote to them before declining.
        ratio = count = square = FourLanes{};
    }
    for (uint64_t b = 0; !vectorDone && b < blocks; ++b) {
        for (int k = 0; k < 16; ++k) {
            const float xi = px[16 * b + k];
            const float yi = py[16 * b + k];
            const float s = xi + yi;
            const float m = MinPropagate(xi, yi);
            const float e = ReciprocalEstimate(s);
            // The estimate times the step is one Newton refinement of 1 / s. For elements 1 and 3,
            // s is 4: the estimate 0.249512 times the step 1.001953 gives about 0.249999, close to
            // the exact ratio 1/4.
            terms[k] = s == RatioEmptyBin ? RatioTerm{} : RatioTerm{(m * e) * ReciprocalStep(s, e), 1.0f};
        }
        addBlock(terms);
    }

    // Extra elements of the longer vector pair with an empty bin.
    const Extras extra = ExtraElements(x, y);
    uint64_t i = extra.begin;
    for (; i + 16 <= extra.end; i += 16) {
        for (int k = 0; k < 16; ++k) {
            const float z = extra.data[i + k];
            const float s = z + RatioEmptyBin;
            const float e = ReciprocalEstimate(s);
            // The numerator is RatioEmptyBin whatever z is; no minimum is taken as in the common
            // range.
            terms[k] = z == RatioEmptyBin ? RatioTerm{} : RatioTerm{(e * ReciprocalStep(s, e)) * RatioEmptyBin, 1.0f};
        }
        addBlock(terms);
    }

    // The rest of the extra elements, then the common tail, by exact division.
    const float* rest = extra.data + i;
    const uint64_t restCount = extra.end - i;
    auto restTerm = [rest](uint64_t k) {
        return rest[k] == 0.0f ? RatioTerm{} : RatioTerm{RatioEmptyBin / (rest[k] + RatioEmptyBin), 1.0f};
    };
    const float* tx = px + 16 * blocks;
    const float* ty = py + 16 * blocks;
    const uint64_t tailCount = n - 16 * blocks;
    auto tailTerm = [tx, ty](uint64_t k) {
        const float s = tx[k] + ty[k];
        return s == 0.0f ? RatioTerm{} : RatioTerm{MinPropagate(tx[k], ty[k]) / s, 1.0f};
    };
    // Runs the extra elements first and starts the common tail from their sum. It is called once
    // for each of the three sums, so the terms are worked out anew each time.
    auto sumOf = [&](auto accumulate) {
        const float t = FourLaneSum(restCount, 0.0f, true,
                                    [&](float acc, uint64_t k) { return accumulate(acc, restTerm(k)); });
        return FourLaneSum(tailCount, t, false, [&](float acc, uint64_t k) { return accumulate(acc, tailTerm(k)); });
    };
    // Value is already computed when this is called, but a skipped term returns the untouched
    // accumulator.
    auto skipOr = [](float acc, const RatioTerm& t, float value) { return t.counted != 0.0f ? value : acc; };
    const float N = count.CombinedAround(
        sumOf([&](float acc, const RatioTerm& t) { return skipOr(acc, t, acc + 1.0f); }));
    const float R = ratio.CombinedAround(
        sumOf([&](float acc, const RatioTerm& t) { return skipOr(acc, t, acc + t.ratio); }));
    const float Q = square.CombinedAround(
        sumOf([&](float acc, const RatioTerm& t) { return skipOr(acc, t, std::fma(-t.ratio, t.ratio, acc)); }));

    // a = (R² + Q) / (Q - Q·N), c = 2·R/N, both divisions by estimate and step;
    // the doubling adds one to the exponent field.
    const float numerator = std::fma(R, R, Q);
    const float denominator = std::fma(-Q, N, Q);
    const float e = ReciprocalEstimate(denominator);
    const float a = (numerator * e) * ReciprocalStep(denominator, e);
    const float en = ReciprocalEstimate(N);
    const float mean = (en * R) * ReciprocalStep(N, en);
    // Doubling this way holds for normal values: 0.5 (0x3F000000) becomes 1.0 (0x3F800000).
    const float c = BitsFloat(FloatBits(mean) + (1u << 23));
    // Equals 1 - (1 - a)(1 - c), so the result is 1 as soon as either part is 1. In the example
    // above both are about 1.
    return std::fma(-a, c, a + c);
}

}  // namespace
}  // namespace svm_kernels

float RatioKernel(const FeatureVector& x, const FeatureVector& y, float) noexcept {
    return svm_kernels::RatioKernelOf(x, y, true);
}

float svm_detail::RatioKernelScalar(const FeatureVector& x, const FeatureVector& y) noexcept {
    return svm_kernels::RatioKernelOf(x, y, false);
}

TrainingKernelFunction TrainingKernel(int32_t kernelType) noexcept {
    // The position in the table is the kernel type number, so the order must not change.
    // KernelValues also singles out the chi-square type by its enum value, which has to match its
    // place here.
    static constexpr TrainingKernelFunction table[KernelTypeCount] = {
        LinearKernel,          PolynomialKernel,   RadialBasisKernel,           SigmoidKernel,
        ExponentialChiSquareKernel, HistogramIntersectionKernel, RatioKernel,
    };
    return IsKnownKernelType(kernelType) ? table[kernelType] : nullptr;
}

void KernelValues(int32_t kernelType, const FeatureVector& x, const FeatureVector* ys, uint64_t count, float gamma,
                  float* out) noexcept {
    uint64_t k = 0;
    if (kernelType == static_cast<int32_t>(KernelType::ExponentialChiSquare)) {
        // An odd count leaves one vector for the loop below: with five, k stops at 4. Other types
        // skip this branch and start there at 0.
        for (; k + 2 <= count; k += 2) {
            float toA;
            float toB;
            svm_kernels::Chi2DistancePair(x, ys[k], ys[k + 1], toA, toB);
            out[k] = FastExp(toA * (-gamma));
            out[k + 1] = FastExp(toB * (-gamma));
        }
    }
    const TrainingKernelFunction kernel = TrainingKernel(kernelType);
    for (; k < count; ++k) {
        // An unknown type still fills every remaining entry, with NaN, instead of leaving out
        // unwritten.
        out[k] = kernel != nullptr ? kernel(x, ys[k], gamma) : std::numeric_limits<float>::quiet_NaN();
    }
}

float KernelValue(int32_t kernelType, const FeatureVector& x, const FeatureVector& y, float gamma) noexcept {
    const TrainingKernelFunction kernel = TrainingKernel(kernelType);
    return kernel != nullptr ? kernel(x, y, gamma) : std::numeric_limits<float>::quiet_NaN();
}

}  // namespace ORK710_NS
