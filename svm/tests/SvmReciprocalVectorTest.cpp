// The vector reciprocal estimate and step against the scalar forms, lane by
// lane and bit for bit, for every vector target the build has and this
// processor runs: every sign and exponent with edge, table-reaching and random
// mantissas (zeros, subnormals, infinities, NaNs, extremes among them), and
// the step on pairs as the Newton step meets them and on arbitrary pairs.
#include "SvmVectorTargets.h"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "SvmReciprocalVectorTest.cpp"  // found through the tests folder
#include "hwy/foreach_target.h"  // IWYU pragma: keep

#include "SvmReciprocal-inl.h"
#include "hwy/highway.h"

HWY_BEFORE_NAMESPACE();
namespace svmtest {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// out[i] = estimate(in[i]) for n a multiple of the lane count, on d's vectors.
template <class D>
void EstimateOn(D d, const uint32_t* in, uint32_t* out, size_t n) {
    const hn::RebindToUnsigned<D> du;
    for (size_t i = 0; i < n; i += hn::Lanes(d)) {
        const auto x = hn::BitCast(d, hn::LoadU(du, in + i));
        hn::StoreU(hn::BitCast(du, hn::ReciprocalEstimate(d, x)), du, out + i);
    }
}

template <class D>
void StepOn(D d, const uint32_t* a, const uint32_t* b, uint32_t* out, size_t n) {
    const hn::RebindToUnsigned<D> du;
    for (size_t i = 0; i < n; i += hn::Lanes(d)) {
        const auto va = hn::BitCast(d, hn::LoadU(du, a + i));
        const auto vb = hn::BitCast(d, hn::LoadU(du, b + i));
        hn::StoreU(hn::BitCast(du, hn::ReciprocalStep(d, va, vb)), du, out + i);
    }
}

// Full vectors into out, vectors of two lanes into outPair.
static void Estimates(const uint32_t* in, uint32_t* out, uint32_t* outPair, size_t n) {
    EstimateOn(hn::ScalableTag<float>(), in, out, n);
    EstimateOn(hn::CappedTag<float, 2>(), in, outPair, n);
}

static void Steps(const uint32_t* a, const uint32_t* b, uint32_t* out, uint32_t* outPair, size_t n) {
    StepOn(hn::ScalableTag<float>(), a, b, out, n);
    StepOn(hn::CappedTag<float, 2>(), a, b, outPair, n);
}

}  // namespace HWY_NAMESPACE
}  // namespace svmtest
HWY_AFTER_NAMESPACE();

#if HWY_ONCE

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <vector>

#include "ReciprocalInputs.h"
#include "SvmMath.hpp"
#include "hwy/tests/hwy_gtest.h"

namespace svmtest {

HWY_EXPORT(Estimates);
HWY_EXPORT(Steps);

namespace {

using ORK710_NS::BitsFloat;
using ORK710_NS::FloatBits;

// Room for whole vectors of any width.
void PadToVectors(std::vector<uint32_t>& v) { v.resize((v.size() + 63) / 64 * 64, 0u); }

// Reports the first few lanes where got differs from expected.
void ExpectSameBits(const std::vector<uint32_t>& expected, const std::vector<uint32_t>& got, const char* what,
                    const std::vector<uint32_t>& a, const std::vector<uint32_t>* b = nullptr) {
    size_t mismatches = 0;
    for (size_t i = 0; i < expected.size(); ++i) {
        if (expected[i] != got[i] && ++mismatches <= 8) {
            std::ostringstream operands;
            operands << std::hex << "0x" << a[i];
            if (b != nullptr) {
                operands << " and 0x" << (*b)[i];
            }
            ADD_FAILURE() << std::hex << what << " of " << operands.str() << ": scalar 0x" << expected[i]
                          << ", vector 0x" << got[i];
        }
    }
    EXPECT_EQ(mismatches, 0u) << what << ", of " << expected.size() << " lanes";
}

class SvmReciprocalVector : public hwy::TestWithParamTarget {};
HWY_TARGET_INSTANTIATE_TEST_SUITE_P(SvmReciprocalVector);

TEST_P(SvmReciprocalVector, EstimateMatchesScalarInEveryLane) {
    std::vector<uint32_t> in = svmtest::ReciprocalInputs(512);
    std::mt19937 random(7);
    for (int k = 0; k < 100000; ++k) {
        in.push_back(static_cast<uint32_t>(random()));
    }
    PadToVectors(in);
    std::vector<uint32_t> expected(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        expected[i] = FloatBits(ORK710_NS::SoftwareReciprocalEstimate(BitsFloat(in[i])));
    }
    std::vector<uint32_t> full(in.size());
    std::vector<uint32_t> pair(in.size());
    HWY_DYNAMIC_DISPATCH(Estimates)(in.data(), full.data(), pair.data(), in.size());
    ExpectSameBits(expected, full, "estimate (full vectors)", in);
    ExpectSameBits(expected, pair, "estimate (two lanes)", in);
}

TEST_P(SvmReciprocalVector, StepMatchesScalarInEveryLane) {
    const std::vector<uint32_t> inputs = svmtest::ReciprocalInputs(64);
    // Operands every case meets: both zeros, infinities, quiet and signalling
    // NaNs of both signs, the extremes, a subnormal, one and two.
    const uint32_t specials[] = {0x00000000u, 0x80000000u, 0x7F800000u, 0xFF800000u, 0x7FC00000u, 0xFFC00001u,
                                 0x7F800001u, 0xFFA00000u, 0x7F7FFFFFu, 0x00800000u, 0x00000001u, 0x3F800000u,
                                 0x40000000u, 0xBF800000u};
    std::vector<uint32_t> a;
    std::vector<uint32_t> b;
    std::mt19937 random(99);
    for (uint32_t x : inputs) {
        a.push_back(x);
        b.push_back(FloatBits(ORK710_NS::SoftwareReciprocalEstimate(BitsFloat(x))));
        a.push_back(x);
        b.push_back(inputs[random() % inputs.size()]);
        a.push_back(static_cast<uint32_t>(random()));
        b.push_back(x);
    }
    for (uint32_t x : specials) {
        for (uint32_t y : specials) {
            a.push_back(x);
            b.push_back(y);
        }
    }
    PadToVectors(a);
    PadToVectors(b);
    std::vector<uint32_t> expected(a.size());
    for (size_t i = 0; i < a.size(); ++i) {
        expected[i] = FloatBits(ORK710_NS::SoftwareReciprocalStep(BitsFloat(a[i]), BitsFloat(b[i])));
    }
    std::vector<uint32_t> full(a.size());
    std::vector<uint32_t> pair(a.size());
    HWY_DYNAMIC_DISPATCH(Steps)(a.data(), b.data(), full.data(), pair.data(), a.size());
    ExpectSameBits(expected, full, "step (full vectors)", a, &b);
    ExpectSameBits(expected, pair, "step (two lanes)", a, &b);
}

}  // namespace
}  // namespace svmtest

#endif  // HWY_ONCE
