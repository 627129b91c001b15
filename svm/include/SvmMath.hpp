// Single-precision building blocks of the classifier, defined bit for bit:
// the AArch64 reciprocal estimate and Newton step (in software, so that every
// build gives the device's results), the fast exponential, IEEE minNum, and
// the lane-wise sums whose order of accumulation is part of every result.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__aarch64__)
#include <arm_neon.h>
#endif

// The hot functions inline every helper and lambda they call (flatten), so
// that their loops are compiled, and vectorized, as one. On x86-64 they also
// come in a clone for processors with fused multiply-add, chosen once at load
// time; the baseline clone computes the same bits with the C library's fmaf.
// AArch64 always has the instruction. Sanitizer builds keep the baseline
// only: the clone's resolver runs while the program is being relocated,
// before the sanitizer's runtime that its instrumented code calls exists.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__) && \
    !defined(__SANITIZE_ADDRESS__)
#define ZUL_FMA_CLONES __attribute__((target_clones("fma", "default"), flatten))
#elif defined(__GNUC__)
#define ZUL_FMA_CLONES __attribute__((flatten))
#else
#define ZUL_FMA_CLONES
#endif

namespace ORK710_NS {

inline uint32_t FloatBits(float v) noexcept {
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return bits;
}

inline float BitsFloat(uint32_t bits) noexcept {
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

namespace svm_detail {

// The estimate's fraction bits for each leading eight fraction bits of the
// input: the nine-bit fixed-point reciprocal of 256 + i (in steps of 1/512),
// rounded to nearest, without its leading one.
struct ReciprocalTable {
    uint8_t fraction[256];
    constexpr ReciprocalTable() : fraction() {
        for (uint32_t i = 0; i < 256; ++i) {
            fraction[i] = static_cast<uint8_t>((((1u << 19) / (2 * (256 + i) + 1)) + 1) / 2 & 0xFF);
        }
    }
};
inline constexpr ReciprocalTable ReciprocalFractions{};

// Zeros, infinities, NaNs, subnormal inputs and inputs whose reciprocal is subnormal.
float ReciprocalEstimateSpecial(float x) noexcept;

}  // namespace svm_detail

// The single-precision reciprocal estimate of FRECPE (8 significant bits),
// with the default control register (no flush to zero, round to nearest,
// NaNs propagated quiet), computed in software on every target.
inline float SoftwareReciprocalEstimate(float x) noexcept {
    const uint32_t bits = FloatBits(x);
    const uint32_t exponent = (bits >> 23) & 0xFF;
    const uint32_t sign = bits & 0x80000000u;
    // Normal inputs with a normal reciprocal: exponent 253 - e, fraction from
    // the table; zeros (empty feature bins are common) give the infinity of
    // their sign. Both without a branch that depends on the data.
    const bool zero = (bits & 0x7FFFFFFFu) == 0;
    if (exponent - 1 < 252 || zero) {
        const uint32_t normal =
            sign | (253 - exponent) << 23 | uint32_t{svm_detail::ReciprocalFractions.fraction[(bits >> 15) & 0xFF]} << 15;
        return BitsFloat(zero ? (sign | 0x7F800000u) : normal);
    }
    return svm_detail::ReciprocalEstimateSpecial(x);
}

namespace svm_detail {
// Infinite and NaN operands.
float ReciprocalStepSpecial(float a, float b) noexcept;
}  // namespace svm_detail

// The Newton step of FRECPS: 2 - a * b in one fused operation, exactly 2 when
// one factor is zero and the other infinite, computed in software.
inline float SoftwareReciprocalStep(float a, float b) noexcept {
    if (std::isnan(a) || std::isnan(b)) [[unlikely]] {
        return svm_detail::ReciprocalStepSpecial(a, b);
    }
    // An infinite factor gives the infinity of the product's sign, as the
    // fused operation does; only infinity times zero needs its own answer.
    const float r = std::fma(-a, b, 2.0f);
    const bool infinityTimesZero = (std::isinf(a) && b == 0.0f) || (a == 0.0f && std::isinf(b));
    return infinityTimesZero ? 2.0f : r;
}

// The estimate and the step as the classifier uses them: the instructions
// themselves on AArch64, the software forms (the same bits, which the AArch64
// tests check against the instructions) elsewhere.
inline float ReciprocalEstimate(float x) noexcept {
#if defined(__aarch64__)
    return vrecpes_f32(x);
#else
    return SoftwareReciprocalEstimate(x);
#endif
}

inline float ReciprocalStep(float a, float b) noexcept {
#if defined(__aarch64__)
    return vrecpss_f32(a, b);
#else
    return SoftwareReciprocalStep(a, b);
#endif
}

// 1/x as estimate refined by one Newton step: e * (2 - x * e).
inline float ReciprocalRefined(float x) noexcept {
    const float e = ReciprocalEstimate(x);
    return e * ReciprocalStep(x, e);
}

// Approximate e^v from a quadratic on the reduced argument and an integer
// addition into the exponent field. Results in the normal range are the
// device's bits; an argument whose result would leave the normal range gives
// +0 below it and +infinity above it, instead of the wrapped bit patterns
// (huge negative numbers) the bare integer addition would give.
float FastExp(float v) noexcept;

// IEEE 754 minNum: a NaN operand yields the other one; -0 is below +0.
// Written with selects rather than branches: feature values compare at random.
inline float MinNum(float a, float b) noexcept {
    if (std::isnan(a) && std::isnan(b)) [[unlikely]] {
        return BitsFloat(FloatBits(a) | 0x00400000u);
    }
    float r = b < a ? b : a;  // a when not above b or when b is NaN
    r = std::isnan(a) ? b : r;
    // Equal values: the same bits, except +0 and -0, whose minimum is -0.
    return a == b ? BitsFloat(FloatBits(a) | FloatBits(b)) : r;
}

// IEEE 754 maxNum: a NaN operand yields the other one; +0 is above -0.
inline float MaxNum(float a, float b) noexcept {
    if (std::isnan(a)) {
        return std::isnan(b) ? BitsFloat(FloatBits(a) | 0x00400000u) : b;
    }
    if (std::isnan(b) || a > b) {
        return a;
    }
    if (b > a) {
        return b;
    }
    return std::signbit(a) ? b : a;
}

// min that propagates a NaN operand (quiet), -0 below +0.
inline float MinPropagate(float a, float b) noexcept {
    if (std::isnan(a)) {
        return BitsFloat(FloatBits(a) | 0x00400000u);
    }
    if (std::isnan(b)) {
        return BitsFloat(FloatBits(b) | 0x00400000u);
    }
    return MinNum(a, b);
}

// The four partial sums of a lane-wise loop and the way they are combined.
struct FourLanes {
    float lane[4] = {0.0f, 0.0f, 0.0f, 0.0f};

    // (L0 + L1) + (L2 + L3)
    float Combined() const noexcept { return (lane[0] + lane[1]) + (lane[2] + lane[3]); }
    // ((L0 + L1) + t) + (L2 + L3)
    float CombinedAround(float t) const noexcept { return ((lane[0] + lane[1]) + t) + (lane[2] + lane[3]); }
};

// Four-lane sum of n terms onto sum: with n >= 4, lane q accumulates the
// terms 4m + q and their combination (L0 + L1) + (L2 + L3) is added to sum
// (or is the sum, when fromZero); then the n mod 4 last terms are added one
// by one. accumulate(acc, i) returns acc with term i added.
template <typename Accumulate>
inline float FourLaneSum(uint64_t n, float sum, bool fromZero, Accumulate accumulate) {
    const uint64_t whole = n / 4 * 4;
    if (whole != 0) {
        FourLanes lanes;
        for (uint64_t m = 0; m < whole; m += 4) {
            for (int q = 0; q < 4; ++q) {
                lanes.lane[q] = accumulate(lanes.lane[q], m + q);
            }
        }
        sum = fromZero ? lanes.Combined() : sum + lanes.Combined();
    } else if (fromZero) {
        sum = 0.0f;
    }
    for (uint64_t i = whole; i < n; ++i) {
        sum = accumulate(sum, i);
    }
    return sum;
}

// Four-lane sum from zero of the fused products a[i] * b[i], i < n.
inline float FourLaneDot(const float* a, const float* b, uint64_t n) {
    return FourLaneSum(n, 0.0f, true, [a, b](float acc, uint64_t i) { return std::fma(a[i], b[i], acc); });
}

// Sixteen-block lanes of the fused products a[i] * b[i] over blocks whole
// blocks of 16: lane q takes the elements 16b + 4q ... 16b + 4q + 3 in order.
inline FourLanes SixteenBlockDot(const float* a, const float* b, uint64_t blocks) {
    FourLanes lanes;
    for (uint64_t k = 0; k < blocks; ++k) {
        const float* pa = a + 16 * k;
        const float* pb = b + 16 * k;
        for (int j = 0; j < 4; ++j) {
            for (int q = 0; q < 4; ++q) {
                lanes.lane[q] = std::fma(pa[4 * q + j], pb[4 * q + j], lanes.lane[q]);
            }
        }
    }
    return lanes;
}

}  // namespace ORK710_NS
