// The kernels between two vectors: bit patterns against a reference written
// from the summation rules, values against the exact formulas in double
// precision, the edge cases of each kernel, and golden bit patterns that
// every build (x86-64 and AArch64) must reproduce.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "SvmKernels.hpp"
#include "SvmMath.hpp"

namespace svm_kernels_test {

using namespace ORK710_NS;

namespace {

// Feature-like values: multiples of 1/1024 in [0, 1), about a third of them
// empty; a fixed generator so that every build sees the same vectors.
std::vector<float> Features(uint32_t seed, size_t count, float emptyValue = 0.0f) {
    std::vector<float> values(count);
    uint32_t state = seed * 2654435761u + 1;
    for (float& v : values) {
        state = state * 1664525u + 1013904223u;
        const uint32_t r = state >> 8;
        v = (r % 3 == 0) ? emptyValue : static_cast<float>((r >> 2) % 1024) / 1024.0f;
    }
    return values;
}

FeatureVector View(std::vector<float>& values) { return FeatureVector{values.size(), 0, values.data()}; }

// Lane of element i in the four-lane sum (i below the whole groups) and in
// the sixteen-block sum (i below the whole blocks).
int FourLane(uint64_t i) { return static_cast<int>(i % 4); }
int BlockLane(uint64_t i) { return static_cast<int>((i % 16) / 4); }

float ReferenceDot(const std::vector<float>& x, const std::vector<float>& y) {
    const uint64_t n = std::min(x.size(), y.size());
    const uint64_t whole = n - n % 4;
    float lane[4] = {0, 0, 0, 0};
    for (uint64_t i = 0; i < whole; ++i) {
        lane[FourLane(i)] = std::fma(x[i], y[i], lane[FourLane(i)]);
    }
    float sum = whole ? (lane[0] + lane[1]) + (lane[2] + lane[3]) : 0.0f;
    for (uint64_t i = whole; i < n; ++i) {
        sum = std::fma(x[i], y[i], sum);
    }
    return sum;
}

float ReferenceChi2(const std::vector<float>& x, const std::vector<float>& y) {
    const uint64_t n = std::min(x.size(), y.size());
    const uint64_t n16 = n - n % 16;
    float lane[4] = {0, 0, 0, 0};
    // Lane q walks its elements block by block in index order.
    for (uint64_t i = 0; i < n16; ++i) {
        const float d = x[i] - y[i];
        const float s = x[i] + y[i];
        const float e = ReciprocalEstimate(s);
        const float r = e * ReciprocalStep(s, e);
        const float next = std::fma(d * d, r, lane[BlockLane(i)]);
        if (!std::isinf(next) && !std::isnan(next)) {
            lane[BlockLane(i)] = next;
        }
    }
    std::vector<float> tailTerms;
    for (uint64_t i = n16; i < n; ++i) {
        const float s = x[i] + y[i];
        const float d = x[i] - y[i];
        tailTerms.push_back(s == 0.0f ? 0.0f : (d * d) / s);
    }
    const std::vector<float>& longer = x.size() > y.size() ? x : y;
    uint64_t i = n;
    for (; i + 16 <= longer.size(); i += 16) {
        for (int q = 0; q < 4; ++q) {
            lane[q] += ((longer[i + 4 * q] + longer[i + 4 * q + 1]) + longer[i + 4 * q + 2]) + longer[i + 4 * q + 3];
        }
    }
    std::vector<float> restTerms(longer.begin() + static_cast<long>(i), longer.end());
    auto fourLane = [](const std::vector<float>& t) {
        const uint64_t whole = t.size() - t.size() % 4;
        float l[4] = {0, 0, 0, 0};
        for (uint64_t k = 0; k < whole; ++k) {
            l[FourLane(k)] += t[k];
        }
        float sum = whole ? (l[0] + l[1]) + (l[2] + l[3]) : 0.0f;
        for (uint64_t k = whole; k < t.size(); ++k) {
            sum += t[k];
        }
        return sum;
    };
    const float t = fourLane(restTerms) + fourLane(tailTerms);
    return ((lane[0] + lane[1]) + t) + (lane[2] + lane[3]);
}

double ExactChi2(const std::vector<float>& x, const std::vector<float>& y) {
    double sum = 0;
    for (size_t i = 0; i < std::max(x.size(), y.size()); ++i) {
        const double a = i < x.size() ? x[i] : 0.0;
        const double b = i < y.size() ? y[i] : 0.0;
        if (a + b != 0) {
            sum += (a - b) * (a - b) / (a + b);
        }
    }
    return sum;
}

// 1 - (1 - a)(1 - c): c twice the mean of min/sum over the counted
// elements, a = (R² - S) / ((N - 1) S).
double ExactRatio(const std::vector<float>& x, const std::vector<float>& y) {
    double count = 0, ratios = 0, squares = 0;
    for (size_t i = 0; i < std::max(x.size(), y.size()); ++i) {
        const double a = i < x.size() ? x[i] : RatioEmptyBin;
        const double b = i < y.size() ? y[i] : RatioEmptyBin;
        if (a + b == 0 || (i < x.size() && i < y.size() && a + b == RatioEmptyBin)) {
            continue;
        }
        const double r = std::min(a, b) / (a + b);
        count += 1;
        ratios += r;
        squares += r * r;
    }
    const double a = (ratios * ratios - squares) / ((count - 1) * squares);
    const double c = 2 * ratios / count;
    return 1 - (1 - a) * (1 - c);
}

const uint64_t Lengths[] = {0, 1, 3, 4, 5, 15, 16, 17, 31, 32, 33, 56, 100, 336};

TEST(Chi2Distance, BitsFollowTheBlockAndTailRules) {
    for (uint64_t nx : Lengths) {
        for (uint64_t ny : {nx, nx + 3, nx + 16, nx + 21}) {
            std::vector<float> x = Features(static_cast<uint32_t>(nx), nx);
            std::vector<float> y = Features(static_cast<uint32_t>(ny) + 99, ny);
            const float expected = ReferenceChi2(x, y);
            EXPECT_EQ(FloatBits(Chi2Distance(View(x), View(y))), FloatBits(expected)) << nx << " " << ny;
            EXPECT_EQ(FloatBits(Chi2Distance(View(y), View(x))), FloatBits(ReferenceChi2(y, x))) << ny << " " << nx;
            EXPECT_NEAR(Chi2Distance(View(x), View(y)), ExactChi2(x, y), 1e-3 * (1 + ExactChi2(x, y)))
                << nx << " " << ny;
        }
    }
}

TEST(Chi2Distance, ZeroSumsCountNothing) {
    for (uint64_t n : Lengths) {
        std::vector<float> zeros(n, 0.0f);
        EXPECT_EQ(FloatBits(Chi2Distance(View(zeros), View(zeros))), 0u) << n;
        std::vector<float> x = Features(5, n);
        EXPECT_EQ(Chi2Distance(View(x), View(x)), 0.0f) << n;
    }
}

TEST(DotProduct, LaneOrderAndShortVectors) {
    for (uint64_t n : Lengths) {
        std::vector<float> x = Features(1, n), y = Features(2, n + 5);
        EXPECT_EQ(FloatBits(DotProduct(View(x), View(y))), FloatBits(ReferenceDot(x, y))) << n;
    }
    std::vector<float> a = {1.0f, 2.0f, 3.0f}, b = {4.0f, 5.0f, 6.0f, 7.0f};
    EXPECT_EQ(DotProduct(View(a), View(b)), 32.0f);
}

// Every kernel near its exact value in double precision, over vectors of
// equal length (as within one model).
TEST(Kernels, CloseToTheExactFormulas) {
    const float gamma = 0.125f;
    for (uint64_t n : {16, 56, 100, 336}) {
        std::vector<float> x = Features(3, n), y = Features(4, n);
        double dot = 0, squared = 0, intersection = 0;
        for (uint64_t i = 0; i < n; ++i) {
            dot += double(x[i]) * y[i];
            squared += (double(x[i]) - y[i]) * (double(x[i]) - y[i]);
            intersection += std::min(x[i], y[i]);
        }
        const FeatureVector vx = View(x), vy = View(y);
        const double tolerance = 3e-3;
        EXPECT_NEAR(KernelValue(0, vx, vy, gamma) / dot, 1.0, 1e-5) << n;
        EXPECT_NEAR(KernelValue(1, vx, vy, gamma) / std::pow(gamma * dot + gamma, PolynomialDegree), 1.0, 1e-5) << n;
        EXPECT_NEAR(KernelValue(2, vx, vy, gamma) / std::exp(-gamma * squared), 1.0, tolerance) << n;
        EXPECT_NEAR(KernelValue(3, vx, vy, gamma), std::tanh(gamma * dot + gamma), 1e-5) << n;
        EXPECT_NEAR(KernelValue(4, vx, vy, gamma) / std::exp(-gamma * ExactChi2(x, y)), 1.0, tolerance) << n;
        EXPECT_NEAR(KernelValue(5, vx, vy, gamma) / intersection, 1.0, 1e-5) << n;
        // A model of the ratio kernel holds 1e-12 in its empty bins, never 0.
        std::vector<float> rx = Features(3, n, RatioEmptyBin), ry = Features(4, n, RatioEmptyBin);
        EXPECT_NEAR(KernelValue(6, View(rx), View(ry), gamma), ExactRatio(rx, ry), 1e-3) << n;
    }
}

TEST(Kernels, EdgeCases) {
    const float gamma = 0.5f;
    std::vector<float> empty;
    std::vector<float> x = Features(8, 56);
    const FeatureVector ve = View(empty), vx = View(x);
    EXPECT_EQ(KernelValue(0, ve, vx, gamma), 0.0f);
    EXPECT_EQ(KernelValue(1, ve, ve, gamma), gamma * gamma * gamma);
    EXPECT_EQ(KernelValue(3, ve, ve, gamma), std::tanh(gamma));
    // Identical vectors: FastExp(-0), not 1.
    EXPECT_EQ(KernelValue(4, vx, vx, gamma), 0.9987744f);
    EXPECT_EQ(KernelValue(2, vx, vx, gamma), 0.9987744f);
    // A far vector: the exponent's argument is far below -88, the value is 0.
    std::vector<float> far(56, 1000.0f);
    EXPECT_EQ(FloatBits(KernelValue(4, vx, View(far), gamma)), 0u);
    EXPECT_EQ(FloatBits(KernelValue(2, vx, View(far), gamma)), 0u);
    // Ratio kernel: no counted element, or one, is 0/0.
    std::vector<float> zeros(20, 0.0f), one = {0.5f};
    EXPECT_TRUE(std::isnan(KernelValue(6, View(zeros), View(zeros), gamma)));
    EXPECT_TRUE(std::isnan(KernelValue(6, View(one), View(one), gamma)));
    // Histogram intersection: extra elements add only what is below zero.
    std::vector<float> a = {1.0f, 2.0f}, b = {3.0f, 1.0f, -1.0f, 5.0f, -2.0f, 0.5f, std::nanf(""), -4.0f};
    EXPECT_EQ(KernelValue(5, View(a), View(b), gamma), 1.0f + 1.0f - 1.0f - 2.0f - 4.0f);
    EXPECT_EQ(KernelValue(5, View(b), View(a), gamma), 1.0f + 1.0f - 1.0f - 2.0f - 4.0f);
    // NaN as one operand of minNum: the other one counts.
    std::vector<float> c = {std::nanf(""), 2.0f}, d = {3.0f, 1.0f};
    EXPECT_EQ(KernelValue(5, View(c), View(d), gamma), 4.0f);
    // Unknown kernel types.
    EXPECT_EQ(TrainingKernel(7), nullptr);
    EXPECT_EQ(TrainingKernel(-1), nullptr);
    EXPECT_TRUE(std::isnan(KernelValue(7, vx, vx, gamma)));
}

TEST(Kernels, RatioKernelPairsExtraElementsWithEmptyBins) {
    // Whole blocks of empty bins beyond the common length count nothing.
    std::vector<float> x = Features(20, 56, RatioEmptyBin), y = Features(21, 56, RatioEmptyBin);
    std::vector<float> padded = y;
    padded.resize(56 + 32, RatioEmptyBin);
    EXPECT_EQ(FloatBits(KernelValue(6, View(x), View(padded), 0)), FloatBits(KernelValue(6, View(x), View(y), 0)));
    // Extra values pair with an empty bin: min / sum of the pair counts.
    std::vector<float> longer = y;
    longer.resize(56 + 35, 0.25f);
    EXPECT_NEAR(KernelValue(6, View(x), View(longer), 0), ExactRatio(x, longer), 1e-3);
    EXPECT_NEAR(KernelValue(6, View(x), View(y), 0), ExactRatio(x, y), 1e-3);
}

TEST(FeatureVectorSum, CommonLengthOnly) {
    std::vector<float> a = {1, 2, 3}, b = {10, 20, 30, 40}, out = {-1, -1, -1, -1, -1};
    FeatureVector vo = View(out);
    FeatureVectorSum(View(a), View(b), vo);
    EXPECT_EQ(out, (std::vector<float>{11, 22, 33, -1, -1}));
    EXPECT_EQ(vo.count, 5u);
}

// Bit patterns every build must give (x86-64 with its software reciprocal
// estimate, AArch64 with the same code compared to the instruction).
TEST(Kernels, GoldenBitPatterns) {
    struct Golden {
        int32_t kernelType;
        uint64_t nx;
        uint64_t ny;
        uint32_t expected;
    } goldens[] = {
#include "SvmKernelsGolden.inc"
    };
    for (const Golden& g : goldens) {
        std::vector<float> x = Features(static_cast<uint32_t>(g.nx) + 1, g.nx, g.kernelType == 6 ? RatioEmptyBin : 0.0f);
        std::vector<float> y = Features(static_cast<uint32_t>(g.ny) + 2, g.ny, g.kernelType == 6 ? RatioEmptyBin : 0.0f);
        EXPECT_EQ(FloatBits(KernelValue(g.kernelType, View(x), View(y), 0.0625f)), g.expected)
            << "kernel " << g.kernelType << " lengths " << g.nx << " " << g.ny;
    }
}

}  // namespace

}  // namespace svm_kernels_test
