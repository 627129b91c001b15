/*
 * Checks the sizes and start positions used to classify one window, with expected values small
 * enough to work out by hand. Cell rounding comes first, since the padded shape and the thread
 * partitions build on whole cells. The partition tests then pin where each of two threads begins,
 * and the death test expects thread counts of 1 and 4 to end the process.
 */
#include "WindowGeometry.hpp"

#include <gtest/gtest.h>

namespace ORK710_NS {
namespace window_geometry_test {
namespace {

TrainParameters SixStepsOfTen() {
    TrainParameters parameters;
    parameters.xAugmentationStepCount = parameters.yAugmentationStepCount = 6;
    parameters.xAugmentationStep = parameters.yAugmentationStep = 10;
    return parameters;
}

ModelParameters Model(uint64_t rows, uint64_t cols, uint64_t supportVectors) {
    return ModelParameters(TrainParameters(), {1, 2}, supportVectors, AlignedFloats(), 0, AlignedFloats(),
                           AlignedFloats(), 0, 0.0f, {}, {}, {}, rows, cols);
}

TEST(WindowGeometryTest, CellAreaRoundsUpToWholeCells) {
    const TrainParameters parameters;
    EXPECT_EQ(parameters.CellRows(240), 240u);
    EXPECT_EQ(parameters.CellRows(241), 280u);
    EXPECT_EQ(parameters.CellColumns(1), 40u);
    EXPECT_EQ(TrainParameters::CellCount(5, 0), 0u);
}

TEST(WindowGeometryTest, HalfPaddedShapeHalvesCellsPlusAugmentation) {
    // The augmentation counts on both sides: 240 + 2 * 6 * 10 = 360, halved to 180. In the next
    // case 250 first rounds up to 280, giving 400 / 2 = 200.
    EXPECT_EQ(HalfPaddedShape(SixStepsOfTen(), 240, 320), (RowColumn{180, 220}));
    EXPECT_EQ(HalfPaddedShape(SixStepsOfTen(), 250, 320), (RowColumn{200, 220}));
}

TEST(WindowGeometryTest, PartitionsShareTheWindowFromOppositeEnds) {
    const ModelParameters model = Model(280, 320, 17);
    std::vector<ThreadPartition> partitions;
    CreateThreadContexts(model, 2, {60, 65}, partitions);
    ASSERT_EQ(partitions.size(), 2u);
    const ThreadPartition& s = partitions[0];
    const ThreadPartition& r = partitions[1];
    EXPECT_EQ(s.direction, 0);
    EXPECT_EQ(r.direction, 1);
    for (const ThreadPartition* p : {&s, &r}) {
        EXPECT_EQ(p->sourceOrigin, (RowColumn{60, 65}));
        // Both threads see the same areas: 280 cell rows plus 2 make 282 smoothed rows, and 4 more
        // make 286 source rows.
        EXPECT_EQ(p->sourceSize, (RowColumn{286, 326}));
        EXPECT_EQ(p->smoothedSize, (RowColumn{282, 322}));
        EXPECT_EQ(p->patternSize, (RowColumn{282, 322}));
        EXPECT_EQ(p->cellSize, (RowColumn{280, 320}));
        EXPECT_EQ(p->cellOrigin, (RowColumn{}));
    }
    // The cursors 17 and -1 lie just outside the support vector indices 0 to 16, one at each end.
    EXPECT_EQ(s.svmCursor, 17);
    EXPECT_EQ(s.patternCursor, 281);
    // Source rows run from 60 to 345, so 344 and 61 each sit one row inside their end.
    EXPECT_EQ(s.gaussianCursor, 60 + 280 + 4);
    EXPECT_EQ(r.svmCursor, -1);
    EXPECT_EQ(r.patternCursor, -1);
    EXPECT_EQ(r.gaussianCursor, 61);
}

TEST(WindowGeometryTest, PatternCursorIsTheLargestOddRowNotAboveTheSmoothedArea) {
    TrainParameters oddCells;
    // A 279-row cell keeps the height odd; 40-row cells would round it up to 280.
    oddCells.yCellSize = 279;
    const ModelParameters model(oddCells, {1}, 0, AlignedFloats(), 0, AlignedFloats(), AlignedFloats(), 0, 0.0f, {},
                                {}, {}, 279, 40);
    std::vector<ThreadPartition> partitions;
    CreateThreadContexts(model, 2, {}, partitions);
    // 279 + 2 = 281 is already odd and stays, while the 282 of the previous test drops to 281.
    EXPECT_EQ(partitions[0].patternCursor, 281);
}

TEST(WindowGeometryDeathTest, OnlyTwoThreadsShareAClassification) {
    const ModelParameters model = Model(40, 40, 1);
    for (uint32_t threads : {1u, 4u}) {
        std::vector<ThreadPartition> partitions;
        // The empty pattern accepts whatever the dying process prints.
        EXPECT_DEATH(CreateThreadContexts(model, threads, {}, partitions), "");
    }
}

}  // namespace
}  // namespace window_geometry_test
}  // namespace ORK710_NS
