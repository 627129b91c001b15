// The UBP votes in vectors against the votes point by point, on every vector
// target this processor runs: every bit of every code, pattern and weight,
// for rows of random, flat, saturated, black-and-white and near-threshold
// pixels, and whole windows through the fill.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "ClassificationReference.hpp"
#include "InferenceDataFiller.hpp"
#include "SvmMath.hpp"
#include "SvmVectorTargets.h"
#include "UBP.hpp"
#include "hwy/targets.h"

namespace ubp_row_votes_test {

using namespace ORK710_NS;
using namespace classificationtest;
using VivedOzuzoveDezezazudNs::ImageHandler;
using VivedOzuzoveDezezazudNs::SharedPtr;

namespace {

// Runs check once for each vector target the processor supports (and the
// fallback), with the run-time dispatch pinned to it.
void ForEachTarget(const std::function<void(const char*)>& check) {
    for (const int64_t target : hwy::SupportedAndGeneratedTargets()) {
        hwy::SetSupportedTargetsForTest(target);
        hwy::GetChosenTarget().Update(hwy::SupportedTargets());
        check(hwy::TargetName(target));
    }
    hwy::SetSupportedTargetsForTest(0);
    hwy::GetChosenTarget().Update(hwy::SupportedTargets());
}

// Three rows (above, at, below) of 2 * points + 1 pixels.
struct Rows {
    std::vector<uint8_t> row[3];
    explicit Rows(size_t points) {
        for (auto& r : row) {
            r.assign(2 * points + 1, 0);
        }
    }
};

using RowMaker = std::function<Rows(size_t points, std::mt19937& random)>;

Rows Uniform(size_t points, std::mt19937& random, int low, int high) {
    Rows rows(points);
    for (auto& r : rows.row) {
        for (uint8_t& v : r) {
            v = static_cast<uint8_t>(low + static_cast<int>(random() % static_cast<unsigned>(high - low + 1)));
        }
    }
    return rows;
}

Rows Constant(size_t points, uint8_t value) {
    Rows rows(points);
    for (auto& r : rows.row) {
        r.assign(r.size(), value);
    }
    return rows;
}

// Every pair of centre c and brightest neighbour b: N = b, S somewhere at
// or below b, the rest 0; so every D = b - c and S = b + c that can occur.
Rows EveryCentreAndBrightest() {
    Rows rows(256 * 256);
    for (int c = 0; c < 256; ++c) {
        for (int b = 0; b < 256; ++b) {
            const size_t j = static_cast<size_t>(c * 256 + b);
            rows.row[1][2 * j + 1] = static_cast<uint8_t>(c);
            rows.row[0][2 * j + 1] = static_cast<uint8_t>(b);
            rows.row[2][2 * j + 1] = static_cast<uint8_t>((c * 7 + b * 13) % (b + 1));
        }
    }
    return rows;
}

struct RowCase {
    const char* name;
    size_t points;
    RowMaker make;
};

const RowCase RowCases[] = {
    {"uniform", 1000, [](size_t p, std::mt19937& r) { return Uniform(p, r, 0, 255); }},
    // Brightest neighbours 2 or 3 above the centre: the vote threshold.
    {"near threshold", 1000, [](size_t p, std::mt19937& r) { return Uniform(p, r, 100, 103); }},
    {"dark noise", 1000, [](size_t p, std::mt19937& r) { return Uniform(p, r, 0, 6); }},
    {"bright noise", 1000, [](size_t p, std::mt19937& r) { return Uniform(p, r, 249, 255); }},
    // Flat rows: D = 0, so 1 / (D + |d|) = 1/0 and 0 * infinity in lanes without a vote.
    {"zeros", 100, [](size_t p, std::mt19937&) { return Constant(p, 0); }},
    {"saturated", 100, [](size_t p, std::mt19937&) { return Constant(p, 255); }},
    {"black and white", 1000,
     [](size_t p, std::mt19937& r) {
         Rows rows(p);
         for (auto& row : rows.row) {
             for (uint8_t& v : row) {
                 v = r() % 2 ? 255 : 0;
             }
         }
         return rows;
     }},
    {"sparse spikes", 1000,
     [](size_t p, std::mt19937& r) {
         Rows rows(p);
         for (auto& row : rows.row) {
             for (uint8_t& v : row) {
                 v = r() % 11 == 0 ? static_cast<uint8_t>(r() % 256) : 0;
             }
         }
         return rows;
     }},
    {"every centre and brightest", 256 * 256, [](size_t, std::mt19937&) { return EveryCentreAndBrightest(); }},
};

TEST(UbpRowVotes, VectorsGiveTheBitsOfTheVotePointByPoint) {
    // Point counts around the vector widths and the block size.
    const int blockCounts[] = {1, 3, 4, 5, 7, 8, 9, 17, 63, UBP::RowBlock};
    ForEachTarget([&](const char* target) {
        for (const RowCase& c : RowCases) {
            std::mt19937 random(static_cast<uint32_t>(c.points));
            const Rows rows = c.make(c.points, random);
            for (int32_t mode : {0, 1}) {
                size_t first = 0;
                for (size_t block = 0; first < c.points; ++block) {
                    const int count = static_cast<int>(
                        std::min<size_t>(blockCounts[block % std::size(blockCounts)], c.points - first));
                    const uint8_t* at[3];
                    for (int r = 0; r < 3; ++r) {
                        at[r] = rows.row[r].data() + 2 * first;
                    }
                    UBP::RowVotes vector, scalar;
                    UBP::VoteRow(at[0], at[1], at[2], count, mode, vector);
                    UBP::VoteRowScalar(at[0], at[1], at[2], count, mode, scalar);
                    for (int j = 0; j < count; ++j) {
                        const std::string where = std::string(target) + ", " + c.name + ", mode " +
                                                  std::to_string(mode) + ", point " + std::to_string(first + j);
                        ASSERT_EQ(vector.code[j], scalar.code[j]) << where;
                        for (int k = 0; k + 1 < scalar.code[j]; ++k) {
                            ASSERT_EQ(vector.pattern[k][j], scalar.pattern[k][j]) << where << ", lane " << k;
                            ASSERT_EQ(FloatBits(vector.weight[k][j]), FloatBits(scalar.weight[k][j]))
                                << where << ", lane " << k;
                        }
                    }
                    first += static_cast<size_t>(count);
                }
            }
        }
    });
}

// Every divisor the votes take (D + |d_k|, S (510 - S), S: the whole numbers
// 1 to 65025): the estimate in vectors is the scalar one, bit for bit.
TEST(UbpRowVotes, EstimatesOfEveryDivisorAreTheScalarOnes) {
    std::vector<float> divisors(65025);
    for (size_t i = 0; i < divisors.size(); ++i) {
        divisors[i] = static_cast<float>(i + 1);
    }
    ForEachTarget([&](const char* target) {
        std::vector<float> estimates(divisors.size() + 1, -1.0f);
        // An odd count: a partial vector at the end, and nothing written past it.
        UBP::ReciprocalEstimates(divisors.data(), estimates.data(), static_cast<int>(divisors.size()));
        for (size_t i = 0; i < divisors.size(); ++i) {
            ASSERT_EQ(FloatBits(estimates[i]), FloatBits(ReciprocalEstimate(divisors[i])))
                << target << ", 1 / " << divisors[i];
        }
        EXPECT_EQ(estimates.back(), -1.0f) << target;
    });
}

// Whole windows through the counting fill: the histogram's bits and the
// pair counts as the votes point by point in scan order give them.
TEST(UbpRowVotes, WindowsFillTheHistogramOfTheVotesPointByPoint) {
    struct Case {
        uint64_t rows, columns, cell;
        uint32_t seed;
        int32_t mode;
    } cases[] = {
        {240, 320, 40, 1, 0}, {240, 320, 40, 2, 1}, {40, 266, 38, 3, 0}, {18, 18, 6, 4, 1}, {60, 150, 30, 5, 1},
    };
    ForEachTarget([&](const char* target) {
        for (const Case& c : cases) {
            const ModelParameters model = MakeModel(c.rows, c.columns, c.cell);
            SharedPtr<ImageHandler> padded = MakeImage(int64_t(c.columns + 2), int64_t(c.rows + 2), 16);
            Fill(padded, c.seed);
            std::vector<float> bins(model.featureCount, 0.0f);
            FeatureVector histogram{bins.size(), 0, bins.data()};
            hidden_impl::SingleThreadInferenceDataFillerImpl<true> filler(model, histogram);
            ASSERT_EQ(filler.Run(padded, {0, 0}, {c.rows + 2, c.columns + 2}, c.mode, nullptr), 0);

            std::vector<float> expected(model.featureCount, 0.0f);
            uint64_t pairs[25] = {};
            const uint64_t cellsPerRow = c.columns / c.cell;
            for (uint64_t r = 1; r <= c.rows; r += 2) {
                std::vector<uint8_t> codes;
                for (uint64_t col = 1; col <= c.columns; col += 2) {
                    const uint8_t n[8] = {*Pixel(padded, r, col - 1),     *Pixel(padded, r + 1, col - 1),
                                          *Pixel(padded, r + 1, col),     *Pixel(padded, r + 1, col + 1),
                                          *Pixel(padded, r, col + 1),     *Pixel(padded, r - 1, col + 1),
                                          *Pixel(padded, r - 1, col),     *Pixel(padded, r - 1, col - 1)};
                    UbpVote vote;
                    const bool voted = UBP::Vote(*Pixel(padded, r, col), n, c.mode, vote);
                    codes.push_back(voted ? static_cast<uint8_t>(vote.laneCount + 1) : 0);
                    float* cell = expected.data() + (((r - 1) / c.cell) * cellsPerRow + (col - 1) / c.cell) * 28;
                    for (int k = 0; k < vote.laneCount; ++k) {
                        cell[vote.pattern[k]] += vote.weight[k];
                    }
                }
                CountPairs(codes.data(), codes.size(), [&pairs](uint8_t index) { ++pairs[index]; });
            }
            for (size_t i = 0; i < bins.size(); ++i) {
                ASSERT_EQ(FloatBits(bins[i]), FloatBits(expected[i]))
                    << target << ", " << c.rows << "x" << c.columns << ", bin " << i;
            }
            for (uint8_t index = 0; index < 25; ++index) {
                EXPECT_EQ(filler.GetPairCount(index), pairs[index]) << target << ", pair index " << int(index);
            }
        }
    });
}

}  // namespace

}  // namespace ubp_row_votes_test
