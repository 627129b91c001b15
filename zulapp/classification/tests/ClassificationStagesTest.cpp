// The smoothing and UBP stages against references written straight from
// their formulas: whole images with their edge rows and columns, single
// votes, the pattern table, and the cell layout of the histogram.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

#include "InferenceDataFiller.hpp"
#include "ModelParameters.hpp"
#include "SeparableConvolution.hpp"
#include "SvmMath.hpp"
#include "UBP.hpp"
#include "ClassificationReference.hpp"

namespace classification_stages_test {

using namespace ORK710_NS;
using namespace classificationtest;
using VivedOzuzoveDezezazudNs::ImageGeometry;
using VivedOzuzoveDezezazudNs::ImageHandler;
using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::RawView;
using VivedOzuzoveDezezazudNs::SharedPtr;

namespace {

// What one smoothing leaves behind: the image, the code Run returned (0, or the cancel flag's
// value) and the number of rows it reports as processed.
struct SmoothingRun {
    SharedPtr<ImageHandler> destination;
    uint8_t result;
    uint64_t processed;
};

// Smooths size pixels of the source from origin on one thread. The output is four rows and four
// columns smaller than the source area, because the five taps need two pixels on either side.
SmoothingRun Smooth(const SharedPtr<ImageHandler>& source, RowColumn origin, RowColumn size, RowColumn destinationOrigin,
                    const CancelFlag* cancel = nullptr) {
    // Three spare columns and two spare rows follow the output area, so that a write past its end
    // lands in the image and can be seen. Size 46 x 46 at destination origin {1, 2} gives an image
    // 47 wide and 45 high.
    SharedPtr<ImageHandler> destination =
        MakeImage(static_cast<int64_t>(destinationOrigin.column + size.column - 4 + 3),
                  static_cast<int64_t>(destinationOrigin.row + size.row - 4 + 2));
    std::vector<uint16_t> rowBuffer(size.column + 8);
    hidden_impl::SingleThreadSeparableConvolutionContextImpl<GaussianKernel<ClassificationParameters::SigmaContainer>,
                                                             true>
        context;
    const uint8_t result = context.Run(source, origin, size, destination, destinationOrigin,
                                       RowColumn{size.row - 4, size.column - 4}, rowBuffer.data(), cancel);
    return SmoothingRun{destination, result, context.GetProcessedCount()};
}

TEST(GaussianSmoothing, WholeAreasMatchTheFormulaIncludingEdges) {
    struct Case {
        int64_t width, height;
        RowColumn origin;
        RowColumn size;
        RowColumn destinationOrigin;
    } cases[] = {
        {46, 46, {0, 0}, {46, 46}, {0, 0}},       // the area is the whole image
        {60, 50, {3, 7}, {46, 46}, {1, 2}},       // inside, with offsets on both sides
        {75, 20, {0, 0}, {12, 75}, {0, 0}},       // width not a multiple of 8, 16 or 32
        {5, 9, {0, 0}, {9, 5}, {0, 0}},           // W = 5: one output column
    };
    for (const Case& c : cases) {
        SharedPtr<ImageHandler> source = MakeImage(c.width, c.height);
        // The seed depends on the size, so the cases do not share one pixel sequence.
        Fill(source, static_cast<uint32_t>(c.width * 131 + c.height));
        const SmoothingRun run = Smooth(source, c.origin, c.size, c.destinationOrigin);
        ASSERT_EQ(run.result, 0);
        EXPECT_EQ(run.processed, c.size.row - 4);
        for (uint64_t k = 0; k < c.size.row - 4; ++k) {
            for (uint64_t x = 0; x < c.size.column - 4; ++x) {
                // Output pixel (k, x) is centred two rows and two columns inside the source area,
                // hence the shift in the reference's coordinates.
                ASSERT_EQ(*Pixel(run.destination, c.destinationOrigin.row + k, c.destinationOrigin.column + x),
                          ReferenceSmoothed(source, c.origin.row + 2 + k, c.origin.column + 2 + x))
                    << c.width << "x" << c.height << " at " << k << "," << x;
            }
        }
        // Nothing written beside the destination area.
        for (int64_t r = 0; r < run.destination->GetLines(); ++r) {
            // Covers the spare rows and columns added by Smooth and those before a nonzero
            // destination origin. Random source data makes a stray write unlikely to be 0 by
            // chance.
            for (int64_t x = 0; x < run.destination->GetLineLength(); ++x) {
                const bool inside = r >= int64_t(c.destinationOrigin.row) &&
                                    r < int64_t(c.destinationOrigin.row + c.size.row - 4) &&
                                    x >= int64_t(c.destinationOrigin.column) &&
                                    x < int64_t(c.destinationOrigin.column + c.size.column - 4);
                if (!inside) {
                    ASSERT_EQ(*Pixel(run.destination, r, x), 0) << r << "," << x;
                }
            }
        }
    }
}

TEST(GaussianSmoothing, ConstantAreasAndTheTruncatingPasses) {
    // Each pass computes (64 * value) >> 6, which loses nothing. The largest sum, 64 * 255 =
    // 16320, still fits in 16 bits.
    for (int value : {0, 1, 77, 254, 255}) {
        SharedPtr<ImageHandler> source = MakeImage(40, 12);
        for (int64_t r = 0; r < 12; ++r) {
            for (int64_t c = 0; c < 40; ++c) {
                *Pixel(source, r, c) = static_cast<uint8_t>(value);
            }
        }
        const SmoothingRun run = Smooth(source, {0, 0}, {12, 40}, {0, 0});
        for (int64_t r = 0; r < 8; ++r) {
            for (int64_t c = 0; c < 36; ++c) {
                ASSERT_EQ(*Pixel(run.destination, r, c), value);
            }
        }
    }
    // One bright pixel: (26 * ((26 * 255) >> 6)) >> 6 = 41 in its centre.
    SharedPtr<ImageHandler> source = MakeImage(9, 9);
    *Pixel(source, 4, 4) = 255;
    // Source pixel (4, 4) becomes destination pixel (2, 2), because the output starts two pixels
    // in.
    const SmoothingRun run = Smooth(source, {0, 0}, {9, 9}, {0, 0});
    EXPECT_EQ(*Pixel(run.destination, 2, 2), 41);
    // One column to the left the horizontal tap is 15: (15 * 103) >> 6 = 24.
    EXPECT_EQ(*Pixel(run.destination, 2, 1), (15 * ((26 * 255) >> 6)) >> 6);
    // In the corner both taps are 4: 1020 >> 6 = 15, then 60 >> 6 = 0. A single shift by 12 at the
    // end would give 0 here too, so the centre and its neighbour are the telling values.
    EXPECT_EQ(*Pixel(run.destination, 0, 0), (4 * ((4 * 255) >> 6)) >> 6);
}

TEST(GaussianSmoothing, CancelStopsAfterTheCurrentRow) {
    SharedPtr<ImageHandler> source = MakeImage(20, 20);
    Fill(source, 3);
    // The flag is already set when the run starts, and one row is still completed. Its value 7
    // comes back as the result, which tells a cancelled run from a finished one.
    CancelFlag cancel{7};
    const SmoothingRun run = Smooth(source, {0, 0}, {20, 20}, {0, 0}, &cancel);
    EXPECT_EQ(run.result, 7);
    EXPECT_EQ(run.processed, 1u);
    EXPECT_EQ(*Pixel(run.destination, 0, 3), ReferenceSmoothed(source, 2, 5));
    // The second row was not begun, so it keeps the zero of the new image.
    EXPECT_EQ(*Pixel(run.destination, 1, 3), 0);
}

// ---- UBP ----

void ExpectSameVote(uint8_t centre, const uint8_t n[8], int mode) {
    // Compares UBP::Vote with the reference for one neighbourhood. The ASSERTs leave only this
    // helper, so a calling loop has to check HasFatalFailure itself.
    std::vector<ReferenceLane> expected;
    const bool expectedVote = ReferenceVote(centre, n, mode, expected);
    UbpVote vote;
    ASSERT_EQ(UBP::Vote(centre, n, mode, vote), expectedVote);
    // Checked after a refused vote as well, so Vote must then report zero lanes.
    ASSERT_EQ(vote.laneCount, int(expected.size()));
    for (int k = 0; k < vote.laneCount; ++k) {
        EXPECT_EQ(vote.pattern[k], expected[k].pattern);
        // Bits, not values: a difference in the last place or in the sign of zero fails.
        EXPECT_EQ(FloatBits(vote.weight[k]), FloatBits(expected[k].weight)) << "lane " << k;
    }
}

TEST(GaussianSmoothing, BlockCursorsOfThePartitionRecords) {
    using Context = AbstractSeparableConvolutionContext<GaussianKernel<ClassificationParameters::SigmaContainer>>;
    // The expected cursors below are worked out for blocks of 16 rows and have to be redone if the
    // block size changes.
    static_assert(Context::BlockRows == 16);
    // The first row is 100, and the distance from it is divided by 16 and rounded away from zero:
    // 242 / 16 = 15.1 becomes 16, 17 / 16 becomes 2, and -17 / 16 becomes -2.
    struct Case {
        int64_t rowCursor, expected;
    } cases[] = {
        {100 + 242, 16},  // nothing claimed by the reverse side: one past the last block
        {100 + 16, 1},    {100 + 17, 2}, {100 + 1, 1}, {100, 0},
        {100 - 1, -1},    // nothing claimed by the straight side
        {100 - 16, -1},   {100 - 17, -2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Context::BlockCursor(c.rowCursor, 100), c.expected) << c.rowCursor;
    }
}

// Two threads share the rows in blocks: together, alone one after the
// other in either order, every row is smoothed once and as the formula says,
// and each side's rows run contiguously from its own end.
TEST(GaussianSmoothing, TwoThreadsTakeEveryRowOnceInBlocks) {
    using Kernel = GaussianKernel<ClassificationParameters::SigmaContainer>;
    using Context = AbstractSeparableConvolutionContext<Kernel>;
    enum class Order { Together, StraightFirst, ReverseFirst };
    // Counts below, at and just above one block of 16, then longer runs that mostly end in a
    // partial block: 242 is 15 blocks and 2 rows.
    for (const uint64_t rows : {1u, 15u, 16u, 17u, 33u, 50u, 242u}) {
        for (const Order order : {Order::Together, Order::StraightFirst, Order::ReverseFirst}) {
            const RowColumn origin{3, 2};
            const RowColumn size{rows + 4, 40};
            SharedPtr<ImageHandler> source = MakeImage(46, static_cast<int64_t>(rows + 9));
            Fill(source, static_cast<uint32_t>(rows * 7 + 1));
            SharedPtr<ImageHandler> destination = MakeImage(36, static_cast<int64_t>(rows));
            // The cursors of the partition records: one past the last centre
            // row for the straight side, one before the first for the reverse.
            const int64_t first = static_cast<int64_t>(origin.row) + 2;
            // Each side starts with the cursor its partner has before claiming anything. For 17
            // rows the straight side gets 2, one past the last block, and the reverse side gets
            // -1.
            hidden_impl::SeparableConvolutionContextImpl<Kernel, false, false> straight(
                Context::BlockCursor(first + static_cast<int64_t>(rows), first));
            hidden_impl::SeparableConvolutionContextImpl<Kernel, false, true> reverse(
                Context::BlockCursor(first - 1, first));
            // The pair is linked before either side runs, since the two divide the blocks between
            // them through each other's cursors.
            LinkPair(straight.Context(), reverse.Context());
            // One buffer per side, because both may be smoothing at the same moment.
            std::vector<uint16_t> straightBuffer(48), reverseBuffer(48);
            const auto run = [&](Context& context, std::vector<uint16_t>& buffer) {
                EXPECT_EQ(context.Run(source, origin, size, destination, {0, 0}, {rows, 36}, buffer.data(), nullptr), 0);
            };
            if (order == Order::Together) {
                // The thread uses locals by reference, and the row counts and pixels are read
                // after the join, when both sides have finished.
                std::thread other([&] { run(reverse, reverseBuffer); });
                run(straight, straightBuffer);
                other.join();
            } else if (order == Order::StraightFirst) {
                // With no partner running, the first side takes every row; the second finds
                // nothing left and must still return 0.
                run(straight, straightBuffer);
                run(reverse, reverseBuffer);
            } else {
                run(reverse, reverseBuffer);
                run(straight, straightBuffer);
            }
            const uint64_t ownStraight = straight.RowsSmoothed();
            EXPECT_EQ(ownStraight + reverse.RowsSmoothed(), rows) << rows;
            // The straight side claims blocks from the top, so it ends on a block boundary unless
            // it also took the last, partial block. For 33 rows the possible counts are 0, 16, 32
            // and 33.
            EXPECT_TRUE(ownStraight % Context::BlockRows == 0 || ownStraight == rows) << rows << ": " << ownStraight;
            if (order != Order::Together) {
                EXPECT_EQ(order == Order::StraightFirst ? ownStraight : reverse.RowsSmoothed(), rows) << rows;
            }
            // The whole output is compared whichever side smoothed a row, so a row left out at the
            // meeting point would show up here.
            for (uint64_t k = 0; k < rows; ++k) {
                for (uint64_t x = 0; x < 36; ++x) {
                    ASSERT_EQ(*Pixel(destination, k, x), ReferenceSmoothed(source, first + k, origin.column + 2 + x))
                        << rows << " rows, at " << k << "," << x;
                }
            }
        }
    }
}

TEST(UbpVote, ThresholdOfTheBrightestNeighbour) {
    // The brightest neighbour is 12, only 2 above the centre, and a vote needs at least 3.
    const uint8_t flat[8] = {10, 12, 11, 12, 9, 10, 12, 12};
    UbpVote vote;
    EXPECT_FALSE(UBP::Vote(10, flat, 0, vote));
    // Every neighbour is darker: 7 - 100 is negative, so the difference has to be taken as a
    // signed number. A strong contrast downwards does not count.
    const uint8_t darker[8] = {0, 1, 2, 3, 4, 5, 6, 7};
    EXPECT_FALSE(UBP::Vote(100, darker, 0, vote));
    const uint8_t three[8] = {3, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_TRUE(UBP::Vote(0, three, 0, vote));
    // Z = 2, Y = 3.875, X = 3.23, Q = 1/16: no prototype on that lattice cell.
    EXPECT_EQ(vote.laneCount, 0);
    // The threshold applies in mode 1 too: a difference of 2 is refused, as in mode 0.
    const uint8_t two[8] = {2, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_FALSE(UBP::Vote(0, two, 1, vote));
}

TEST(UbpVote, RandomNeighbourhoodsMatchTheFormulas) {
    std::mt19937 random(1234);
    for (int k = 0; k < 20000; ++k) {
        uint8_t n[8];
        // The spread runs from 1 to 255 and bounds both neighbours and centre. Small spreads give
        // nearly flat neighbourhoods around the threshold, and 1 or 2 can never produce a vote;
        // large ones reach strong contrasts.
        const int spread = 1 + static_cast<int>(random() % 255);
        for (uint8_t& v : n) {
            v = static_cast<uint8_t>(random() % (spread + 1));
        }
        const uint8_t centre = static_cast<uint8_t>(random() % (spread + 1));
        ExpectSameVote(centre, n, 0);
        ExpectSameVote(centre, n, 1);
        // Stops at the first mismatch instead of reporting up to 20000 rounds of them.
        if (HasFatalFailure()) {
            return;
        }
    }
}

TEST(UbpVote, ModesDifferOnlyInTheWeight) {
    const uint8_t n[8] = {13, 50, 39, 11, 113, 117, 96, 129};
    UbpVote a, b;
    ASSERT_TRUE(UBP::Vote(66, n, 0, a));
    ASSERT_TRUE(UBP::Vote(66, n, 1, b));
    ASSERT_EQ(a.laneCount, b.laneCount);
    // Without a lane the loop below would check nothing and the test would pass empty.
    ASSERT_GT(a.laneCount, 0);
    for (int k = 0; k < a.laneCount; ++k) {
        EXPECT_EQ(a.pattern[k], b.pattern[k]);
        // D = 63, S = 195: D² / (S (510 - S)) against D / S.
        EXPECT_NEAR(a.weight[k] / b.weight[k], 63.0 / (510 - 195), 1e-3);
    }
}

// Every prototype sits on exactly the corners of the cells around it, at
// most three per cell.
TEST(UbpPatternTable, CornersOfEveryPattern) {
    const UBP::TableEntry* table = UBP::PatternTable();
    // Counts, for each prototype, the table entries that name it.
    std::vector<int> seen(UBP::PatternCount, 0);
    for (int index = 0; index < UBP::TableSize; ++index) {
        int used = 0;
        for (int k = 0; k < 4; ++k) {
            if (table[index].lane[k] != UBP::EmptyLane) {
                // Fails if an empty lane comes before a used one. A reader of the table may
                // therefore stop at the first empty lane.
                ASSERT_EQ(used, k) << "used lanes come first";
                ++used;
                // The low byte of a lane entry is the pattern index.
                ++seen[table[index].lane[k] & 0xFF];
            }
        }
        ASSERT_LE(used, UBP::maxNumberOfPattern);
    }
    for (int p = 0; p < UBP::PatternCount; ++p) {
        // 2 cells per dimension around a lattice point, fewer at the lattice's edges.
        const UBP::Pattern& pattern = UBP::Patterns[p];
        // A lattice point has a cell below it unless it is 0 and one above it unless it is the
        // last. A prototype inside in all four dimensions is thus in 2 * 2 * 2 * 2 = 16 cells, and
        // one on an edge in a single dimension is in 8.
        auto around = [](int v, int cells) { return (v > 0 ? 1 : 0) + (v < cells ? 1 : 0); };
        EXPECT_EQ(seen[p], around(pattern.z, UBP::CellsZ) * around(pattern.y, UBP::CellsY) *
                               around(pattern.x, UBP::CellsX) * around(pattern.q, UBP::CellsQ))
            << p;
    }
}

// Golden votes: the same bits on every build.
TEST(UbpVote, GoldenBitPatterns) {
    // Only the first laneCount entries of pattern and weight are compared. ReferenceVote calls the
    // same ReciprocalEstimate and ReciprocalStep that the program declares, so a change in them
    // would move the reference as well; these stored bits do not move.
    struct Golden {
        uint8_t centre;
        uint8_t n[8];
        int mode;
        int laneCount;
        uint8_t pattern[3];
        uint32_t weight[3];
    } goldens[] = {
#include "UbpVoteGolden.inc"
    };
    for (const Golden& g : goldens) {
        UbpVote vote;
        UBP::Vote(g.centre, g.n, g.mode, vote);
        ASSERT_EQ(vote.laneCount, g.laneCount);
        for (int k = 0; k < g.laneCount; ++k) {
            EXPECT_EQ(vote.pattern[k], g.pattern[k]);
            EXPECT_EQ(FloatBits(vote.weight[k]), g.weight[k]) << std::hex << g.weight[k];
        }
    }
}

// The fill puts each point's votes into the cell that holds it, rows from
// the top, points from the left.
TEST(UbpFiller, VotesLandInTheirCells) {
    // The cases cover a single cell, wide and tall grids, and cells of 6 that hold three points
    // per row, so that a pair of points can straddle two cells. Rows of 20, 40 and 9 points end in
    // groups of 6, 5 and 2.
    struct Case {
        uint64_t rows, columns, cell;
    } cases[] = {{40, 40, 40}, {40, 80, 20}, {60, 40, 20}, {12, 18, 6}};
    for (const Case& c : cases) {
        const ModelParameters model = MakeModel(c.rows, c.columns, c.cell);
        // One extra pixel on every side gives the outermost points their full ring of neighbours.
        SharedPtr<ImageHandler> padded = MakeImage(int64_t(c.columns + 2), int64_t(c.rows + 2), 16);
        Fill(padded, static_cast<uint32_t>(c.rows * 7 + c.columns));
        std::vector<float> bins(model.featureCount, 0.0f);
        // The histogram refers to the memory of bins, which is read back after the run, so bins
        // must outlive the filler and keep its size.
        FeatureVector histogram{bins.size(), 0, bins.data()};
        hidden_impl::SingleThreadInferenceDataFillerImpl<true> filler(model, histogram);
        ASSERT_EQ(filler.Run(padded, {0, 0}, {c.rows + 2, c.columns + 2}, 0, nullptr), 0);

        std::vector<float> expected(model.featureCount, 0.0f);
        // Five codes for the first point times five for the second: no vote, or a vote with 0, 1,
        // 2 or 3 lanes.
        uint64_t pairs[25] = {};
        int points = 0;
        const uint64_t cellsPerRow = c.columns / c.cell;
        for (uint64_t r = 1; r <= c.rows; r += 2) {
            std::vector<uint64_t> codes;  // 0 no vote, else lanes + 1
            for (uint64_t col = 1; col + 1 <= c.columns; col += 2) {
                ++points;
                // The same ring order as in ReferenceFeatures, but read straight from the random
                // pixels: the filler takes an image that is already smoothed, so no smoothing
                // enters this test.
                const uint8_t n[8] = {*Pixel(padded, r, col - 1),     *Pixel(padded, r + 1, col - 1),
                                      *Pixel(padded, r + 1, col),     *Pixel(padded, r + 1, col + 1),
                                      *Pixel(padded, r, col + 1),     *Pixel(padded, r - 1, col + 1),
                                      *Pixel(padded, r - 1, col),     *Pixel(padded, r - 1, col - 1)};
                const uint64_t cell = ((r - 1) / c.cell) * cellsPerRow + (col - 1) / c.cell;
                std::vector<ReferenceLane> lanes;
                codes.push_back(ReferenceVote(*Pixel(padded, r, col), n, 0, lanes) ? lanes.size() + 1 : 0);
                for (const ReferenceLane& lane : lanes) {
                    // Added in the order the filler has to follow. Float addition is not
                    // associative, so another order could change the bits compared below.
                    expected[cell * 28 + lane.pattern] += lane.weight;
                }
            }
            // Points in groups of seven, paired within a group, an odd last one alone.
            for (size_t k = 0; k < codes.size(); ++k) {
                // Positions 0, 2 and 4 of a group start a pair, and position 6 stands alone, as
                // does an even position at the end of the row. Nine points give pairs 0-1, 2-3,
                // 4-5, then 6 alone, then 7-8.
                const bool pairsWithNext = k % 7 % 2 == 0 && k + 1 < codes.size() && k % 7 != 6;
                if (k % 7 % 2 == 0) {
                    // A point without a partner counts as if paired with code 0, so a lone vote
                    // with two lanes goes to index 5 * 3 + 0 = 15.
                    ++pairs[5 * codes[k] + (pairsWithNext ? codes[k + 1] : 0)];
                }
            }
        }
        EXPECT_EQ(points, int(c.rows * c.columns / 4));
        for (uint8_t index = 0; index < 25; ++index) {
            EXPECT_EQ(filler.GetPairCount(index), pairs[index]) << int(index);
        }
        for (size_t i = 0; i < bins.size(); ++i) {
            ASSERT_EQ(FloatBits(bins[i]), FloatBits(expected[i])) << "bin " << i;
        }
    }
}

TEST(UbpFiller, FlatWindowKeepsTheInitialValues) {
    const ModelParameters model = MakeModel(40, 40, 20);
    SharedPtr<ImageHandler> padded = MakeImage(42, 42, 16);
    for (int64_t r = 0; r < 42; ++r) {
        for (int64_t c = 0; c < 42; ++c) {
            *Pixel(padded, r, c) = static_cast<uint8_t>(100 + (r + c) % 3);
        }
    }
    // The values 100 to 102 differ by 2 at most, so no point votes. A nonzero start value shows
    // that the filler neither clears nor rescales the bins.
    std::vector<float> bins(model.featureCount, 1e-12f);
    FeatureVector histogram{bins.size(), 0, bins.data()};
    hidden_impl::SingleThreadInferenceDataFillerImpl<true> filler(model, histogram);
    ASSERT_EQ(filler.Run(padded, {0, 0}, {42, 42}, 1, nullptr), 0);
    EXPECT_EQ(bins, std::vector<float>(model.featureCount, 1e-12f));
    // 20 rows of 20 points, each row in groups 7 + 7 + 6: 4 + 4 + 3 pairs without votes.
    EXPECT_EQ(filler.GetPairCount(0), 20u * 11u);
    CancelFlag cancel{3};
    // A flag set beforehand comes back as the result, as in the smoothing.
    EXPECT_EQ(filler.Run(padded, {0, 0}, {42, 42}, 1, &cancel), 3);
}

}  // namespace

// A parallel fill reads the rows its own thread smoothed at once; before the
// first sampled row whose votes (or the rows on either side of them) reach a
// row it did not smooth, it waits once for its partner's smoothing to end.
TEST(UbpFiller, AParallelFillWaitsOnceBeforeTheFirstRowItDidNotSmooth) {
    // A padded window of 42 rows: sampled rows 1, 3, ..., 39.
    const ModelParameters model = MakeModel(40, 40, 20);
    SharedPtr<ImageHandler> padded = MakeImage(42, 42, 16);
    Fill(padded, 9);
    // The row being filled when the fill waits: the last claim, which the
    // partner's context records.
    struct RecordingGate : SmoothedRowsGate {
        // Must be set before the fill runs, because the wait reads its cursor.
        const LockLessSync* partner = nullptr;
        std::vector<int64_t> waits;
        // Notes the row and returns at once instead of blocking, so one thread can play the whole
        // case without a partner that really smooths.
        void WaitForPartnerSmoothing() override { waits.push_back(partner->Cursor()); }
    };
    struct Case {
        const char* what;
        bool reverse;
        // Half-open range of the rows this side smoothed. Sampled row r needs rows r - 2 to r + 2,
        // as far as they lie in the window. With rows 0-20, row 17 needs 15-19 and goes ahead,
        // while row 19 needs 17-21 and waits; row 1 reaches past the top edge without waiting.
        uint64_t ownFirst, ownEnd;
        // When set, the partner's smoothing has already ended and no wait is expected, whichever
        // rows are missing from the range.
        bool partnerSmoothed;
        std::vector<int64_t> waits;
    } cases[] = {
        {"straight, every row its own", false, 0, 42, false, {}},
        {"straight, rows 0-20", false, 0, 21, false, {19}},
        {"straight, rows 0-22", false, 0, 23, false, {21}},
        {"straight, no row", false, 0, 0, false, {1}},
        {"straight, partner done", false, 0, 21, true, {}},
        {"reverse, every row its own", true, 0, 42, false, {}},
        {"reverse, rows 21-41", true, 21, 42, false, {21}},
        {"reverse, rows 40-41", true, 40, 42, false, {39}},
        {"reverse, partner done", true, 40, 42, true, {}},
    };
    for (const Case& c : cases) {
        std::vector<float> bins(model.featureCount, 0.0f), partnerBins(model.featureCount, 0.0f);
        FeatureVector histogram{bins.size(), 0, bins.data()};
        FeatureVector partnerHistogram{partnerBins.size(), 0, partnerBins.data()};
        RecordingGate gate;
        gate.Own(c.ownFirst, c.ownEnd, c.partnerSmoothed);
        // The straight side starts above the last sampled row, the reverse below the first.
        hidden_impl::InferenceDataFillerImpl<false, false> straight(model, c.reverse ? partnerHistogram : histogram,
                                                                    41, nullptr, c.reverse ? nullptr : &gate);
        // Both sides are built in every case, but only the one under test gets the gate and the
        // checked histogram. The other is not run; it is there as the linked partner.
        hidden_impl::InferenceDataFillerImpl<false, true> reverse(model, c.reverse ? histogram : partnerHistogram, -1,
                                                                  nullptr, c.reverse ? &gate : nullptr);
        LinkPair(straight.Context(), reverse.Context());
        // The side under test records its claims in its partner's context, so that is where the
        // current row is read.
        gate.partner = c.reverse ? &straight.Context() : &reverse.Context();
        // The two fillers are different template instances, so the choice goes through their
        // common base class.
        AbstractInferenceDataFiller& filler = c.reverse ? static_cast<AbstractInferenceDataFiller&>(reverse) : straight;
        ASSERT_EQ(filler.Run(padded, {0, 0}, {42, 42}, 0, nullptr), 0) << c.what;
        // One entry at most per case: after the first wait the later rows must not wait again,
        // although they are not the side's own either.
        EXPECT_EQ(gate.waits, c.waits) << c.what;
        // The fill went on to its last row.
        EXPECT_EQ(gate.partner->Cursor(), c.reverse ? 1 : 39) << c.what;
    }
}

}  // namespace classification_stages_test
