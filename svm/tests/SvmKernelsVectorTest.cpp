// The chi-square distance and the ratio kernel in vectors against their scalar
// forms, bit for bit (a NaN matching any NaN), on every vector target the
// build has and this processor runs: random windows and support vectors of
// several lengths with zeros, subnormals, infinities, NaNs, huge values,
// overflowing sums and cancellation; and on x86-64, whole trainings, whose solver decisions
// follow every kernel value, against the scalar target's.
#include "SvmVectorTargets.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <vector>

#include "SvmKernels.hpp"
#include "SvmMath.hpp"
#include "SvmTrain.hpp"
#include "hwy/highway.h"
#include "hwy/tests/hwy_gtest.h"

namespace svm_kernels_vector_test {

using namespace ORK710_NS;

namespace {

enum class Values {
    Histogram,  // in [0, 1), a third of them zero
    RatioBins,  // in (0, 1), a third of them the ratio kernel's empty bin
    Signed,     // in (-1, 1), some sums zero or subnormal by cancellation
    Specials,   // histogram values with zeros of both signs, subnormals, infinities, NaNs and huge values
    Subnormal,  // every value subnormal
    Huge,       // sums from 2^126 up, whose reciprocals are subnormal, and infinite ones
    Cancelling,  // about ±5e18 against its negation give or take an ulp: zero sums and terms near 1e26
};

struct Case {
    const char* name;
    Values values;
    uint64_t xCount;
    uint64_t yCount;
    // Whether the vector blocks stand for the scalar ones: chi-square, ratio.
    bool chi2Vectors;
    bool ratioVectors;
};

const Case Cases[] = {
    // Zero sums are ordinary for chi-square, special for the ratio kernel.
    {"window", Values::Histogram, 1344, 1344, true, false},
    {"one block", Values::Histogram, 16, 16, true, false},
    {"three blocks", Values::Histogram, 48, 48, true, false},
    {"training vector", Values::Histogram, 112, 112, true, false},
    {"longer support vector", Values::Histogram, 1344, 1376, true, false},
    {"short tails", Values::Histogram, 100, 67, true, false},
    {"no whole block", Values::Histogram, 7, 9, true, true},
    {"ratio window", Values::RatioBins, 1344, 1344, true, true},
    {"ratio odd blocks", Values::RatioBins, 80, 83, true, true},
    {"signed", Values::Signed, 1344, 1344, false, false},
    {"specials", Values::Specials, 1344, 1344, false, false},
    {"specials short", Values::Specials, 37, 37, false, false},
    {"subnormal", Values::Subnormal, 64, 64, false, false},
    {"huge", Values::Huge, 64, 64, false, false},
    {"cancelling", Values::Cancelling, 1344, 1344, false, false},
};

constexpr float Specials[] = {0.0f,
                              -0.0f,
                              std::numeric_limits<float>::denorm_min(),
                              1e-39f,     // subnormal below 2^-128: infinite reciprocal
                              5.9e-39f,   // subnormal above 2^-128: finite reciprocal
                              1.17549435e-38f,
                              std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(),
                              std::numeric_limits<float>::quiet_NaN(),
                              -std::numeric_limits<float>::quiet_NaN(),
                              std::numeric_limits<float>::max(),
                              8.5e37f,  // about 2^126
                              -1.0f,
                              1e-12f};

float Draw(Values values, std::mt19937& random) {
    auto unit = [&random] { return static_cast<float>(random() % 1000000) / 1000000.0f; };
    switch (values) {
        case Values::Histogram:
            return random() % 3 == 0 ? 0.0f : unit();
        case Values::RatioBins:
            return random() % 3 == 0 ? RatioEmptyBin : unit() + 1e-6f;
        case Values::Signed:
            return 2.0f * unit() - 1.0f;
        case Values::Specials:
            return random() % 12 == 0 ? Specials[random() % std::size(Specials)] : unit();
        case Values::Subnormal:
            return BitsFloat(1u + static_cast<uint32_t>(random() % 0x007FFFFFu));
        case Values::Huge:
            return std::ldexp(1.0f + unit(), 125 + static_cast<int>(random() % 2));
        case Values::Cancelling:
            return (random() % 2 == 0 ? 5e18f : -5e18f) * (1.0f + unit() / 8.0f);
    }
    return 0.0f;
}

// x and y of a case; y takes some values from x to make zero, subnormal and
// small sums by cancellation.
void Fill(const Case& c, uint32_t seed, std::vector<float>& x, std::vector<float>& y) {
    std::mt19937 random(seed);
    x.resize(c.xCount);
    y.resize(c.yCount);
    for (float& v : x) {
        v = Draw(c.values, random);
    }
    for (float& v : y) {
        v = Draw(c.values, random);
    }
    const uint64_t n = std::min(c.xCount, c.yCount);
    for (uint64_t i = 0; i < n; ++i) {
        if (c.values == Values::Signed && random() % 6 == 0) {
            y[i] = random() % 2 == 0 ? -x[i] : BitsFloat(FloatBits(-x[i]) ^ 1u);
        } else if (c.values == Values::Cancelling) {
            y[i] = BitsFloat(FloatBits(-x[i]) + static_cast<uint32_t>(random() % 5) - 2u);
        }
    }
}

bool SameBits(float a, float b) { return FloatBits(a) == FloatBits(b) || (std::isnan(a) && std::isnan(b)); }

FeatureVector View(std::vector<float>& v) { return FeatureVector{v.size(), 0, v.data()}; }

class SvmKernelsVector : public hwy::TestWithParamTarget {};
HWY_TARGET_INSTANTIATE_TEST_SUITE_P(SvmKernelsVector);

TEST_P(SvmKernelsVector, SameBitsAsTheScalarForms) {
    const bool vectorTarget = GetParam() != HWY_SCALAR;
    std::vector<float> x;
    std::vector<float> y;
    for (const Case& c : Cases) {
        uint32_t chi2Vectors = 0;
        uint32_t ratioVectors = 0;
        for (uint32_t seed = 1; seed <= 24; ++seed) {
            Fill(c, seed, x, y);
            const FeatureVector vx = View(x);
            const FeatureVector vy = View(y);
            for (const auto& [a, b] : {std::pair{vx, vy}, std::pair{vy, vx}}) {
                const float chi2 = Chi2Distance(a, b);
                const float chi2Scalar = svm_detail::Chi2DistanceScalar(a, b);
                EXPECT_TRUE(SameBits(chi2, chi2Scalar)) << c.name << " seed " << seed << std::hex << ": chi-square 0x"
                                                        << FloatBits(chi2) << ", scalar 0x" << FloatBits(chi2Scalar);
                const float ratio = RatioKernel(a, b, 0.0f);
                const float ratioScalar = svm_detail::RatioKernelScalar(a, b);
                EXPECT_TRUE(SameBits(ratio, ratioScalar))
                    << c.name << " seed " << seed << std::hex << ": ratio 0x" << FloatBits(ratio) << ", scalar 0x"
                    << FloatBits(ratioScalar);
            }
            float lanes[4][4];
            const uint64_t blocks = std::min(c.xCount, c.yCount) / 16;
            const float* px = x.data();
            const float* py = y.data();
            chi2Vectors += svm_detail::Chi2BlockLanes(px, py, blocks, lanes[0]) ? 1 : 0;
            ratioVectors += svm_detail::RatioBlockLanes(px, py, blocks, lanes[1], lanes[2], lanes[3]) ? 1 : 0;
        }
        // The ordinary cases take the vector blocks (the single-lane target never does).
        if (c.chi2Vectors) {
            EXPECT_EQ(chi2Vectors, vectorTarget ? 24u : 0u) << c.name;
        }
        if (c.ratioVectors) {
            EXPECT_EQ(ratioVectors, vectorTarget ? 24u : 0u) << c.name;
        }
    }
}

// Several support vectors at a time (pairs of chi-square distances share
// their blocks' loads and vectors) give the values of one at a time.
TEST_P(SvmKernelsVector, KernelValuesMatchOneAtATime) {
    constexpr float Gamma = 0.3f;
    std::vector<float> x;
    std::vector<float> unused;
    for (const Case& c : Cases) {
        std::vector<std::vector<float>> rows(5);
        for (uint32_t k = 0; k < rows.size(); ++k) {
            Fill(c, 100 + k, k % 2 == 0 ? unused : rows[k], k % 2 == 0 ? rows[k] : unused);
        }
        Fill(c, 7, x, unused);
        std::vector<FeatureVector> ys;
        for (auto& row : rows) {
            ys.push_back(View(row));
        }
        const FeatureVector vx = View(x);
        for (int32_t type = 0; type < KernelTypeCount; ++type) {
            float values[5];
            KernelValues(type, vx, ys.data(), ys.size(), Gamma, values);
            for (uint64_t k = 0; k < ys.size(); ++k) {
                const float expected = type == static_cast<int32_t>(KernelType::ExponentialChiSquare)
                                           ? FastExp(svm_detail::Chi2DistanceScalar(vx, ys[k]) * -Gamma)
                                           : KernelValue(type, vx, ys[k], Gamma);
                EXPECT_TRUE(SameBits(values[k], expected)) << c.name << ", kernel type " << type << ", vector " << k
                                                           << std::hex << ": 0x" << FloatBits(values[k])
                                                           << ", one at a time 0x" << FloatBits(expected);
            }
        }
    }
}

// The kernels of a training follow each other through the solver's choices:
// one differing bit changes the coefficients. Types 4 and 6 on windows of 112
// features of two noisy textures.
struct Training {
    std::vector<float> coefficients;
    std::vector<float> rho;
    uint64_t supportVectors = 0;
};

Training Train(int32_t kernelType) {
    constexpr uint64_t Samples = 60;
    constexpr uint64_t Features = 112;
    std::vector<std::vector<float>> rows(Samples, std::vector<float>(Features));
    std::vector<FeatureVector> vectors;
    std::vector<SvmTarget> targets(Samples);
    std::mt19937 random(5);
    for (uint64_t i = 0; i < Samples; ++i) {
        const int32_t label = static_cast<int32_t>(i % 2);
        for (uint64_t f = 0; f < Features; ++f) {
            const float bias = (f % 7 == 0) == (label == 1) ? 0.3f : 0.0f;
            const float value = bias + static_cast<float>(random() % 1000) / 2000.0f;
            rows[i][f] = kernelType == 6 && value < 0.05f ? RatioEmptyBin : value;
        }
        vectors.push_back(View(rows[i]));
        targets[i].label = label;
    }
    SvmProblem problem;
    problem.l = Samples;
    problem.x = vectors.data();
    problem.y = targets.data();
    SvmParameter parameters;
    parameters.kernelType = kernelType;
    parameters.gamma = 0.5f;
    parameters.reg1 = 0.3f;
    SvmModel model;
    Training result;
    if (TrainSvm(problem, parameters, nullptr, model) != 0) {
        ADD_FAILURE() << "training of kernel type " << kernelType << " failed";
        return result;
    }
    result.supportVectors = model.supportVectorCount;
    for (uint64_t k = 0; k + 1 < model.classCount; ++k) {
        result.coefficients.insert(result.coefficients.end(), model.coefficients[0][k],
                                   model.coefficients[0][k] + model.supportVectorCount);
    }
    result.rho.assign(model.rho[0], model.rho[0] + model.classCount * (model.classCount - 1) / 2);
    FreeSvmModel(model);
    std::free(problem.labels);
    return result;
}

TEST_P(SvmKernelsVector, TrainingsMatchTheScalarTarget) {
    if ((HWY_TARGETS & HWY_SCALAR) == 0) {
        GTEST_SKIP() << "no scalar target in this build: the kernel values are compared above";
    }
    for (int32_t kernelType : {4, 6}) {
        hwy::SetSupportedTargetsForTest(HWY_SCALAR);
        const Training scalar = Train(kernelType);
        hwy::SetSupportedTargetsForTest(GetParam());
        const Training vector = Train(kernelType);
        ASSERT_EQ(vector.supportVectors, scalar.supportVectors) << "kernel type " << kernelType;
        ASSERT_GT(vector.supportVectors, 0u);
        for (uint64_t i = 0; i < vector.coefficients.size(); ++i) {
            EXPECT_EQ(FloatBits(vector.coefficients[i]), FloatBits(scalar.coefficients[i]))
                << "kernel type " << kernelType << ", coefficient " << i;
        }
        for (uint64_t i = 0; i < vector.rho.size(); ++i) {
            EXPECT_EQ(FloatBits(vector.rho[i]), FloatBits(scalar.rho[i])) << "kernel type " << kernelType;
        }
    }
}

}  // namespace

}  // namespace svm_kernels_vector_test
