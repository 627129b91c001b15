/*
 * Checks the arithmetic that turns a wanted image region into a window the sensor accepts, using
 * made-up sensor limits and no hardware. The tests build up from aligning one window to steps and
 * binning, through the margins for augmentation and cell rounding, to placing a window around an
 * anchor. Sizes and positions are row first in RowColumn but x first in the configuration, so
 * expected values swap places between the two. Several outputs are filled with odd values
 * beforehand, which shows whether a call wrote or left them.
 */
#include "SensorWindow.hpp"

#include <gtest/gtest.h>

namespace ORK710_NS {
namespace sensor_window_test {
namespace {

// Describes a sensor of 1280 x 1024 pixels, with limits given as minimum, maximum and step. Left
// at their defaults, the vertical arguments mean steps of 1 and no binning, so a test can look at
// columns alone.
HalNs::Sensor::HardwareInfo Sensor(int32_t widthStep, int32_t xStep, uint32_t horizontalMask, int32_t heightStep = 1,
                                   int32_t yStep = 1, uint32_t verticalMask = 0) {
    HalNs::Sensor::HardwareInfo info;
    info.AllowedWidth = {1, 1280, widthStep};
    info.AllowedX = {0, 1279, xStep};
    info.AllowedHeight = {1, 1024, heightStep};
    info.AllowedY = {0, 1023, yStep};
    info.AllowedHorizontalBinningMask = horizontalMask;
    info.AllowedVerticalBinningMask = verticalMask;
    return info;
}

// Fields outside the window, which the alignment leaves alone.
AcquisitionConfiguration Untouched() {
    // The two non-zero fields make a reset of the whole configuration visible when it is compared.
    AcquisitionConfiguration configuration;
    configuration.exposureTime = 1234;
    configuration.readingDistance = 300;
    return configuration;
}

// In the first case, binning halves the columns. Origin 100 drops to 96, leaving offset 4; 320 + 4
// = 324 is raised to 336, the next multiple of 16. In sensor pixels that is x = 192 and width =
// 672. In the vertical case, row 50 drops to 48 and 100 + 2 = 102 is raised to 104. A zero width
// step gives x and width 0, and the whole origin becomes the offset.
TEST(SensorWindowTest, AlignsOriginAndSizeToTheSensorSteps) {
    struct Case {
        const char* name;
        HalNs::Sensor::HardwareInfo sensor;
        RowColumn size, origin;
        AcquisitionConfiguration window;   // x, y, width, height, binnings
        RowColumn offset;
    } cases[] = {
        // The size steps are the binned image's: 336 binned columns, not 328.
        {"binned, origin off the alignment", Sensor(16, 4, 0b1), {10, 320}, {0, 100}, {192, 0, 672, 10, 1, 0}, {0, 4}},
        {"origin on the alignment", Sensor(16, 4, 0), {10, 33}, {0, 64}, {64, 0, 48, 10, 0, 0}, {0, 0}},
        {"no binning, vertical steps", Sensor(1, 1, 0, 8, 6), {100, 5}, {50, 7}, {7, 48, 5, 104, 0, 0}, {2, 0}},
        {"zero steps", Sensor(0, 4, 0), {10, 20}, {3, 9}, {0, 3, 0, 10, 0, 0}, {0, 9}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AcquisitionConfiguration configuration = Untouched();
        RowColumn offset{99, 99};
        AlignAcquisitionWindow(c.sensor, c.size, c.origin, configuration, offset);
        AcquisitionConfiguration expected = Untouched();
        expected.x = c.window.x;
        expected.y = c.window.y;
        expected.width = c.window.width;
        expected.height = c.window.height;
        expected.horizontalBinning = c.window.horizontalBinning;
        expected.verticalBinning = c.window.verticalBinning;
        EXPECT_EQ(configuration, expected);
        EXPECT_EQ(offset, c.offset);
    }
}

// The result is the position of the highest set bit, not the number of set bits: 0b101 has two
// bits set but gives 3.
TEST(SensorWindowTest, BinningShiftCountsSignificantBits) {
    EXPECT_EQ(BinningShift(0), 0u);
    EXPECT_EQ(BinningShift(1), 1u);
    EXPECT_EQ(BinningShift(0b101), 3u);
    EXPECT_EQ(BinningShift(0x80000000u), 32u);
}

TEST(SensorWindowTest, UsableAreaLeavesTheMarginsOnBothSides) {
    TrainParameters parameters;
    parameters.xAugmentationStepCount = parameters.yAugmentationStepCount = 6;
    parameters.xAugmentationStep = parameters.yAugmentationStep = 10;
    RowColumn usable, margin;
    ASSERT_TRUE(ComputeUsableSensorArea(Sensor(1, 1, 0), parameters, {240, 320}, usable, margin));
    // The margin is 6 steps of 10 plus 3, so 63 on each side. Taking 126 off 1024 rows and 1280
    // columns leaves 898 and 1154.
    EXPECT_EQ(margin, (RowColumn{63, 63}));
    EXPECT_EQ(usable, (RowColumn{898, 1154}));
    // 250 rows fill 7 cells: the extra 30 rows widen the margin by half.
    ASSERT_TRUE(ComputeUsableSensorArea(Sensor(1, 1, 0), parameters, {250, 320}, usable, margin));
    // Seven cells of 40 rows make 280, 30 more than the 250 asked for. Half of that, 15, joins the
    // 63.
    EXPECT_EQ(margin.row, 78u);
    // Binning halves the sensor's extent before the margins come off.
    ASSERT_TRUE(ComputeUsableSensorArea(Sensor(1, 1, 0b1, 1, 1, 0b1), parameters, {240, 320}, usable, margin));
    EXPECT_EQ(usable, (RowColumn{512 - 126, 640 - 126}));
}

TEST(SensorWindowTest, UsableAreaRefusesMarginsLargerThanTheSensor) {
    TrainParameters parameters;
    // A margin of 100 * 10 + 3 = 1003 rows on both sides takes 2006 of only 1024 rows. The refusal
    // must also clear the usable size, so the old {5, 5} cannot be mistaken for a result.
    parameters.yAugmentationStepCount = 100;
    parameters.yAugmentationStep = 10;
    RowColumn usable{5, 5}, margin;
    EXPECT_FALSE(ComputeUsableSensorArea(Sensor(1, 1, 0), parameters, {240, 320}, usable, margin));
    EXPECT_EQ(usable, (RowColumn{}));
    // The defaults are restored first so that the zero cell size is the one reason left for the
    // refusal.
    parameters = TrainParameters();
    parameters.xCellSize = 0;
    EXPECT_FALSE(ComputeUsableSensorArea(Sensor(1, 1, 0), parameters, {240, 320}, usable, margin));
}

TEST(SensorWindowTest, PaddedShapeRoundsToCellsAndAddsBothMargins) {
    // Rows and columns get different cells and steps, so swapping the two axes would change the
    // result. The fixed 6 in the sums is the extra 3 on both sides.
    TrainParameters parameters;
    parameters.yCellSize = 40;
    parameters.xCellSize = 32;
    parameters.yAugmentationStepCount = 6;
    parameters.yAugmentationStep = 10;
    parameters.xAugmentationStepCount = 2;
    parameters.xAugmentationStep = 3;
    struct Case {
        RowColumn shape, padded;
    } cases[] = {
        {{240, 320}, {240 + 120 + 6, 320 + 12 + 6}},
        {{241, 1}, {280 + 120 + 6, 32 + 12 + 6}},   // partial cells round up
        {{0, 0}, {126, 18}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PaddedShape(parameters, c.shape), c.padded);
    }
    // A zero cell size adds nothing for the shape, only the margins.
    parameters.xCellSize = 0;
    EXPECT_EQ(PaddedShape(parameters, {240, 321}), (RowColumn{366, 18}));
    // It is the size the classification area reads around its anchor.
    parameters.xCellSize = 32;
    RowColumn size, origin, half;
    ASSERT_TRUE(ComputeClassificationArea(parameters, 250, 100, {500, 500}, size, origin, half));
    // Both functions must round alike: 250 x 100 becomes 280 x 128 in whole cells, and 406 x 146
    // with margins.
    EXPECT_EQ(size, PaddedShape(parameters, {250, 100}));
}

TEST(SensorWindowTest, AcquisitionWindowPlacesTheAnchorAndTheRoi) {
    TrainParameters parameters;
    parameters.xAugmentationStepCount = parameters.yAugmentationStepCount = 6;
    parameters.xAugmentationStep = parameters.yAugmentationStep = 10;
    AcquisitionConfiguration configuration;
    RowColumn fovOffset, roiOrigin, anchorPosition;
    // Field of view 366 x 446, half margins (63, 63): origin (137, 197),
    // which a width step of 16 lowers to column 192.
    ASSERT_TRUE(ComputeAcquisitionWindow(Sensor(16, 4, 0), parameters, 240, 320, {200, 260}, configuration, fovOffset,
                                         roiOrigin, anchorPosition));
    EXPECT_EQ(configuration.y, 137u);
    EXPECT_EQ(configuration.x, 192u);
    EXPECT_EQ(configuration.height, 366u);
    EXPECT_EQ(configuration.width, 464u);   // 446 + 5 raised to 16
    EXPECT_EQ(fovOffset, (RowColumn{0, 5}));
    // The anchor's place in the image is its sensor position minus the window origin: 200 - 137 =
    // 63 and 260 - 192 = 68. The region of interest starts 3 before it in both directions.
    EXPECT_EQ(anchorPosition, (RowColumn{63, 68}));
    EXPECT_EQ(roiOrigin, (RowColumn{60, 65}));
}

TEST(SensorWindowTest, AcquisitionWindowRefusesAnAnchorInsideTheHalfMargin) {
    TrainParameters parameters;
    parameters.xAugmentationStepCount = parameters.yAugmentationStepCount = 6;
    parameters.xAugmentationStep = parameters.yAugmentationStep = 10;
    AcquisitionConfiguration configuration = Untouched();
    RowColumn fovOffset{7, 7}, roiOrigin{7, 7}, anchorPosition{7, 7};
    // Row or column 62 would put the window origin at 62 - 63 = -1. The anchor {63, 63} tried
    // afterwards is the smallest accepted and gives origin 0.
    for (RowColumn anchor : {RowColumn{62, 100}, RowColumn{100, 62}, RowColumn{0, 0}}) {
        EXPECT_FALSE(ComputeAcquisitionWindow(Sensor(1, 1, 0), parameters, 240, 320, anchor, configuration, fovOffset,
                                              roiOrigin, anchorPosition));
    }
    EXPECT_EQ(configuration, Untouched());
    EXPECT_EQ(fovOffset, (RowColumn{7, 7}));
    EXPECT_TRUE(ComputeAcquisitionWindow(Sensor(1, 1, 0), parameters, 240, 320, {63, 63}, configuration, fovOffset,
                                         roiOrigin, anchorPosition));
    EXPECT_EQ(configuration.x, 0u);
}

// The death assertion runs the call in a child process, so the abort does not end the test
// program. GoogleTest runs suites whose names end in DeathTest before the others.
TEST(SensorWindowDeathTest, EmptyAcquisitionIsABrokenExpectation) {
    AcquisitionConfiguration configuration;
    RowColumn offset;
    EXPECT_DEATH(AlignAcquisitionWindow(SharedPtr<Acquisition>(), {1, 1}, {0, 0}, configuration, offset), "");
}

}  // namespace
}  // namespace sensor_window_test
}  // namespace ORK710_NS
