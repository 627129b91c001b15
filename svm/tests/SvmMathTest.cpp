// The reciprocal estimate and step, the fast exponential and the lane sums,
// against values worked out by hand from the instruction definitions and the
// formulas, and against the exact arithmetic they approximate.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "SvmMath.hpp"

namespace svm_math_test {

using namespace ORK710_NS;

namespace {

// Inputs and results are held as bit patterns, since a float comparison would take -0 for +0 and
// reject equal NaNs, payload or not.
struct BitsCase {
    uint32_t input;
    uint32_t expected;
    const char* what;
};

// The finite rows scale by powers of two. For 2^126 the result is 511/512 of 2^-126, which is
// subnormal with mantissa 2^23 * 511 / 512 = 0x7FC000. At the other end 2^-128 gives 511/512 of
// 2^128, still finite, so any smaller magnitude has to overflow to infinity.
TEST(ReciprocalEstimate, HandValuesAndSpecials) {
    const BitsCase cases[] = {
        {0x3F800000, 0x3F7F8000, "1 -> 511/512"},
        {0xBF800000, 0xBF7F8000, "-1 keeps the sign"},
        {0x40000000, 0x3EFF8000, "2 -> 511/1024"},
        {0x3FC00000, 0x3F2A8000, "1.5: scaled 384, 2^19 / 769 = 681, (682) / 2 = 341"},
        {0x3FFFFFFF, 0x3F000000, "just below 2: scaled 511, 2^19 / 1023 = 512, (513) / 2 = 256"},
        {0x00000000, 0x7F800000, "+0 -> +inf"},
        {0x80000000, 0xFF800000, "-0 -> -inf"},
        {0x7F800000, 0x00000000, "+inf -> +0"},
        {0xFF800000, 0x80000000, "-inf -> -0"},
        {0x7FC00001, 0x7FC00001, "quiet NaN passes with its payload"},
        {0x7F800001, 0x7FC00001, "signalling NaN comes back quiet"},
        {0xFF800123, 0xFFC00123, "negative signalling NaN"},
        {0x001FFFFF, 0x7F800000, "below 2^-128 overflows to inf"},
        {0x801FFFFF, 0xFF800000, "negative, below 2^-128"},
        {0x00200000, 0x7F7F8000, "2^-128 (subnormal, two shifts)"},
        {0x00400000, 0x7EFF8000, "2^-127 (subnormal, one shift)"},
        {0x00800000, 0x7E7F8000, "smallest normal 2^-126"},
        {0x7E800000, 0x007FC000, "2^126 -> subnormal result, one shift"},
        {0x7F000000, 0x003FE000, "2^127 -> subnormal result, two shifts"},
        {0x7F7FFFFF, 0x00200000, "largest finite"},
    };
    for (const BitsCase& c : cases) {
        EXPECT_EQ(FloatBits(SoftwareReciprocalEstimate(BitsFloat(c.input))), c.expected)
            << c.what << std::hex << " input 0x" << c.input;
        // The same table holds for both functions, so callers get the same bits whichever one they
        // use.
        EXPECT_EQ(FloatBits(ReciprocalEstimate(BitsFloat(c.input))), c.expected)
            << c.what << std::hex << " input 0x" << c.input;
    }
}

// The estimate is 1/x rounded to nine significant bits: within 2^-8 of the
// exact reciprocal, relative, in every binade of the normal range.
TEST(ReciprocalEstimate, WithinNineBitsOfTheReciprocal) {
    std::mt19937 random(7);
    // Exponent fields 1 to 252 keep both x and its estimate normal. From field 253 (2^126) on,
    // estimates can be subnormal and lose bits, so a relative bound would not hold there.
    for (uint32_t exponent = 1; exponent < 253; ++exponent) {
        for (int k = 0; k < 64; ++k) {
            const uint32_t bits = (exponent << 23) | (random() & 0x007FFFFFu);
            // The product of two 24-bit significands fits a double exactly, so the check adds no
            // rounding of its own to the error.
            const double x = BitsFloat(bits);
            const double estimate = SoftwareReciprocalEstimate(BitsFloat(bits));
            EXPECT_LE(std::fabs(estimate * x - 1.0), 1.0 / 128) << std::hex << bits;
        }
    }
}

// The step is 2 - a * b with a single rounding. In the fused row the exact result is 1 - 2^-11 -
// 2^-24, which is 0x2001 units below 1 and so 0x3F7FDFFF; rounding the product first would give
// 0x3F7FE000. The NaN rows fix the sign, the payload and which operand wins.
TEST(ReciprocalStep, FusedAndSpecialCases) {
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float a;
        float b;
        uint32_t expected;
        const char* what;
    } cases[] = {
        {inf, 0.0f, 0x40000000, "inf * 0 gives exactly 2"},
        {-0.0f, inf, 0x40000000, "0 * inf gives exactly 2"},
        {1.0f, 1.0f, 0x3F800000, "2 - 1"},
        {inf, 2.0f, 0xFF800000, "2 - inf"},
        {-inf, 2.0f, 0x7F800000, "2 + inf"},
        {2.0f, 1.0f, 0x00000000, "an exact zero is +0"},
        // (1 + 2^-12)^2 = 1 + 2^-11 + 2^-24: unfused it rounds to 1 + 2^-11 first.
        {1.000244140625f, 1.000244140625f, 0x3F7FDFFF, "one rounding only"},
        {BitsFloat(0x7FC00005), 1.0f, 0xFFC00005, "a NaN in the first operand comes back negated"},
        {1.0f, BitsFloat(0x7FC00006), 0x7FC00006, "a NaN in the second operand as it is"},
        {BitsFloat(0x7FC00005), BitsFloat(0x7F800006), 0x7FC00006, "a signalling NaN wins"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FloatBits(SoftwareReciprocalStep(c.a, c.b)), c.expected) << c.what;
        EXPECT_EQ(FloatBits(ReciprocalStep(c.a, c.b)), c.expected) << c.what;
    }
}

// A Newton step squares the relative error: for x = 1 the estimate 511/512 times 2 - 511/512 =
// 513/512 gives 1 - 2^-18.
TEST(ReciprocalRefined, NewtonStepDoublesThePrecision) {
    std::mt19937 random(11);
    std::uniform_real_distribution<float> values(1e-3f, 1e3f);
    for (int k = 0; k < 10000; ++k) {
        const float x = values(random);
        EXPECT_NEAR(static_cast<double>(ReciprocalRefined(x)) * x, 1.0, 6e-5) << x;
    }
}

// The formula without any range guard, written from its definition.
float UnclampedFastExp(float v) {
    const float t = v * 1.442695f;
    // The cast truncates toward zero, so r keeps the sign of v and stays within about ln 2 of
    // zero. For v = -1, t is -1.4427, n is -1 and r is -0.30685. The caller must keep t within the
    // int32_t range.
    const int32_t n = static_cast<int32_t>(t);
    const float r = std::fma(-static_cast<float>(n), 0.6931472f, v);
    const float a = std::fma(0.99902f, r, 0.9987744f);
    const float q = std::fma(0.17275631f, r, 0.5203178f);
    const float square = r * r;
    // This evaluates a cubic in r as two linear halves. The grouping and the fused operations
    // decide the last bit, and the bit-for-bit test below depends on them. For v = -1, p is about
    // 0.73622.
    const float p = std::fma(square, q, a);
    // Adding n to the exponent field multiplies p by 2^n, so 0.73622 becomes 0.36811 for v = -1.
    // This holds only while the resulting field stays in the normal range.
    return BitsFloat(static_cast<uint32_t>(static_cast<int64_t>(FloatBits(p)) + (static_cast<int64_t>(n) << 23)));
}

TEST(FastExp, EdgeValues) {
    EXPECT_EQ(FastExp(0.0f), 0.9987744f);
    EXPECT_EQ(FastExp(-0.0f), 0.9987744f);
    EXPECT_FLOAT_EQ(FastExp(-0.6931472f), 0.4993872f);
    EXPECT_FLOAT_EQ(FastExp(-1.0f), 0.3681116f);
    EXPECT_FLOAT_EQ(FastExp(1.0f), 2.7186205f);
    // n = -1, r = 0: exactly half of FastExp(0).
    EXPECT_EQ(FastExp(-0.6931472f), BitsFloat(FloatBits(0.9987744f) - (1u << 23)));
}

TEST(FastExp, SameBitsAsTheFormulaInTheNormalRange) {
    // The step is 5/256, so each v is exact and the loop gathers no rounding error.
    for (float v = -87.0f; v <= 88.0f; v += 0.01953125f) {
        const float expected = UnclampedFastExp(v);
        // Outside the normal range the unguarded formula is no reference, so the test stops here
        // rather than compare against it.
        ASSERT_TRUE(std::isnormal(expected)) << v;
        EXPECT_EQ(FloatBits(FastExp(v)), FloatBits(expected)) << v;
        EXPECT_NEAR(FastExp(v) / std::exp(static_cast<double>(v)), 1.0, 5e-3) << v;
    }
}

// Far support vectors make the exponent's argument hugely negative: the bare
// formula then wraps into negative numbers and NaNs, the clamp gives 0.
TEST(FastExp, ClampedOutsideTheNormalRange) {
    const float inf = std::numeric_limits<float>::infinity();
    // Here p has exponent field 126 and n is -129. The field becomes -3, which borrows from the
    // sign bit and reads as 253: about -9e37.
    EXPECT_LT(UnclampedFastExp(-90.0f), -1e37f);
    for (float v : {-88.1f, -90.0f, -127.9f, -200.0f, -1e30f, -inf}) {
        // Comparing bits demands +0, where a float comparison would let -0 pass.
        EXPECT_EQ(FloatBits(FastExp(v)), 0u) << v;
    }
    // The smallest normal float is about exp(-87.34), so the exact result here is subnormal. Zero
    // or a normal number is accepted, a subnormal is not.
    EXPECT_TRUE(FastExp(-87.5f) == 0.0f || std::isnormal(FastExp(-87.5f)));
    for (float v : {89.0f, 1000.0f, inf}) {
        EXPECT_EQ(FastExp(v), inf) << v;
    }
    EXPECT_TRUE(std::isnan(FastExp(std::numeric_limits<float>::quiet_NaN())));
    for (float v = -200.0f; v <= 200.0f; v += 0.125f) {
        const float value = FastExp(v);
        EXPECT_TRUE(value == 0.0f || std::isnormal(value) || value == inf) << v;
        EXPECT_FALSE(std::signbit(value)) << v;
    }
}

// MinNum drops a NaN in favour of the number, while MinPropagate returns it. The zeros need
// signbit because -0 == +0, and -0 must win in either order.
TEST(MinNum, NanAndSignedZero) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(MinNum(nan, 2.0f), 2.0f);
    EXPECT_EQ(MinNum(2.0f, nan), 2.0f);
    EXPECT_TRUE(std::signbit(MinNum(0.0f, -0.0f)));
    EXPECT_TRUE(std::signbit(MinNum(-0.0f, 0.0f)));
    EXPECT_EQ(MinNum(-1.0f, 3.0f), -1.0f);
    EXPECT_TRUE(std::isnan(MinPropagate(nan, 2.0f)));
    EXPECT_TRUE(std::isnan(MinPropagate(2.0f, nan)));
}

// The four-lane sum's order decides the rounding: 2^24 + 1 + 1 + ... differs
// from summing in index order.
TEST(FourLaneSum, LaneOrderAndTail) {
    struct Case {
        std::vector<float> terms;
        float expected;
    } cases[] = {
        {{}, 0.0f},
        {{1.0f, 2.0f, 3.0f}, 6.0f},
        // lanes {2^24, 1, 1, 1}: (2^24 + 1 -> 2^24) + (1 + 1) = 2^24 + 2
        {{16777216.0f, 1.0f, 1.0f, 1.0f}, 16777218.0f},
        // lanes {2^24 + 1 -> 2^24, 2, 1, 1}: (2^24 + 2) + 2, then the tail: 2^24 + 5 -> 2^24 + 4
        {{16777216.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 0.0f, 0.0f, 1.0f}, 16777220.0f},
    };
    for (const Case& c : cases) {
        const float* t = c.terms.data();
        // The callback only adds term i to the accumulator it is handed; FourLaneSum alone chooses
        // the order and the lane, which is what the expected values pin down.
        EXPECT_EQ(FourLaneSum(c.terms.size(), 0.0f, true, [t](float acc, uint64_t i) { return acc + t[i]; }),
                  c.expected);
    }
}

// With b all ones each lane is a plain sum of indices, exact in float whatever the order. Lane 0
// must be 0+1+2+3 + 16+17+18+19 = 76; taking every fourth element would give 112.
TEST(SixteenBlockDot, LaneTakesFourConsecutiveElements) {
    std::vector<float> a(32), b(32, 1.0f);
    for (int i = 0; i < 32; ++i) {
        a[i] = static_cast<float>(i);
    }
    const FourLanes lanes = SixteenBlockDot(a.data(), b.data(), 2);
    for (int q = 0; q < 4; ++q) {
        // lane q: elements 4q..4q+3 (16q + 6) and 16+4q..16+4q+3 (16q + 70)
        const float expected = static_cast<float>(32 * q + 76);
        EXPECT_EQ(lanes.lane[q], expected) << q;
    }
}

}  // namespace

}  // namespace svm_math_test
