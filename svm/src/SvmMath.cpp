#include "SvmMath.hpp"

#include <limits>

namespace ORK710_NS {

namespace svm_math {
namespace {

constexpr uint32_t SignBit = 0x80000000u;
constexpr uint32_t QuietBit = 0x00400000u;

bool IsNanBits(uint32_t bits) { return (bits & 0x7F800000u) == 0x7F800000u && (bits & 0x007FFFFFu) != 0; }
bool IsSignallingNanBits(uint32_t bits) { return IsNanBits(bits) && (bits & QuietBit) == 0; }

}  // namespace
}  // namespace svm_math

float svm_detail::ReciprocalEstimateSpecial(float x) noexcept {
    const uint32_t bits = FloatBits(x);
    const uint32_t sign = bits & svm_math::SignBit;
    int32_t exponent = static_cast<int32_t>((bits >> 23) & 0xFF);
    uint32_t fraction = bits & 0x007FFFFFu;

    if (exponent == 0xFF) {
        if (fraction != 0) {
            return BitsFloat(bits | svm_math::QuietBit);  // NaN: returned quiet
        }
        return BitsFloat(sign);  // 1/inf = 0 of the same sign
    }
    if (exponent == 0 && fraction == 0) {
        return BitsFloat(sign | 0x7F800000u);  // 1/0 = inf of the same sign
    }
    if (exponent == 0 && (fraction >> 21) == 0) {
        return BitsFloat(sign | 0x7F800000u);  // below 2^-128 the reciprocal overflows
    }
    // Normalise a subnormal so that the leading one sits above the 23-bit fraction.
    if (exponent == 0) {
        if ((fraction >> 22) == 0) {
            exponent = -1;
            fraction = (fraction << 2) & 0x007FFFFFu;
        } else {
            fraction = (fraction << 1) & 0x007FFFFFu;
        }
    }
    // The leading nine bits as a fixed-point number in [0.5, 1) in steps of 1/512,
    // its reciprocal in [1, 2) rounded to nine bits.
    const uint32_t scaled = 256u | (fraction >> 15);
    const uint32_t divisor = scaled * 2 + 1;
    const uint32_t estimate = ((1u << 19) / divisor + 1) / 2;

    int32_t resultExponent = 253 - exponent;
    uint32_t resultFraction = (estimate & 0xFFu) << 15;
    if (resultExponent == 0) {
        resultFraction = (1u << 22) | (resultFraction >> 1);
    } else if (resultExponent == -1) {
        resultFraction = (1u << 21) | (resultFraction >> 2);
        resultExponent = 0;
    }
    return BitsFloat(sign | (static_cast<uint32_t>(resultExponent) << 23) | resultFraction);
}

float svm_detail::ReciprocalStepSpecial(float a, float b) noexcept {
    using namespace svm_math;
    // The instruction negates the first operand before anything else, so a
    // NaN in it comes back with its sign flipped. Signalling NaNs take
    // precedence over quiet ones, the first operand over the second.
    const uint32_t na = FloatBits(a) ^ SignBit;
    const uint32_t nb = FloatBits(b);
    if (IsSignallingNanBits(na)) {
        return BitsFloat(na | QuietBit);
    }
    if (IsSignallingNanBits(nb)) {
        return BitsFloat(nb | QuietBit);
    }
    if (IsNanBits(na)) {
        return BitsFloat(na);
    }
    if (IsNanBits(nb)) {
        return BitsFloat(nb);
    }
    if ((std::isinf(a) && b == 0.0f) || (a == 0.0f && std::isinf(b))) {
        return 2.0f;
    }
    return std::fma(-a, b, 2.0f);
}

ZUL_FMA_CLONES float FastExp(float v) noexcept {
    if (std::isnan(v)) {
        return v;
    }
    // Far outside the range that the exponent field can hold: the clamp
    // below would apply anyway; this keeps the reduction finite.
    if (v < -128.0f) {
        return 0.0f;
    }
    if (v > 128.0f) {
        return std::numeric_limits<float>::infinity();
    }
    const float t = v * 1.442695f;
    const int32_t n = static_cast<int32_t>(t);  // |t| < 185: truncation toward zero fits
    const float r = std::fma(-static_cast<float>(n), 0.6931472f, v);
    const float a = std::fma(0.99902f, r, 0.9987744f);
    const float q = std::fma(0.17275631f, r, 0.5203178f);
    const float p = std::fma(r * r, q, a);
    // The result's exponent field is p's plus n: keep it inside the normal range.
    const int32_t exponent = static_cast<int32_t>((FloatBits(p) >> 23) & 0xFF) + n;
    if (exponent <= 0) {
        return 0.0f;
    }
    if (exponent >= 0xFF) {
        return std::numeric_limits<float>::infinity();
    }
    return BitsFloat(FloatBits(p) + (static_cast<uint32_t>(n) << 23));
}

}  // namespace ORK710_NS
