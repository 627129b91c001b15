// The platform data handed to the hardware context: switches, crash-dump
// label, lens data and the model-name decoding of the R510Q boards.
#include <gtest/gtest.h>

#include <cstring>

#include "HalIMXContext.hpp"
#include "HalPlatformData.hpp"

namespace platform_data_test {

namespace {

// Turns startup parameters and device information into the platform data record and checks the
// result per board. The helper fills a complete device record, publishes it process-wide and
// returns the parameters, so each call also replaces the published record. The tests then pass the
// parameters to MakePlatformData, which copies the switches and lens values, builds the dump
// label, and either decodes the model name, skips the decoding or refuses the board.
StartupParameters Parameters(uint32_t board, const char* model) {
    StartupParameters parameters;
    DeviceInformation& info = parameters.deviceInformation;
    info.gel.code = board;
    std::strcpy(info.modelName, model);
    std::strcpy(info.publicFamilyName, "Zul");
    std::strcpy(info.publicVersion, "1.5.0+6");
    info.lensType = 3;
    info.displacement = 11;
    info.horizontalViewAngle = 383;
    info.minFocusDistance = 40;
    info.maxFocusDistance = 400;
    ReservedArea::Publish(info);
    return parameters;
}

TEST(PlatformData, SwitchesLabelAndLens) {
    StartupParameters parameters = Parameters(BoardPcba2716, "628-105");
    parameters.virqMask = 0x30;
    parameters.noCrashDump = 1;
    HalNs::PlatformData_IMX data;
    ASSERT_TRUE(MakePlatformData(parameters, data));
    EXPECT_EQ(data.IrqCpuMask, 0x30u);
    EXPECT_TRUE(data.NoCrashHandler);
    EXPECT_FALSE(data.SoftReboot);
    // The label joins family name, version and board name: "Zul", "1.5.0+6" and "PCBA2716".
    EXPECT_EQ(data.DumpLabel, "Zul 1.5.0+6 on PCBA2716");
    EXPECT_EQ(data.LensType, 3);
    EXPECT_EQ(data.LensDisplacement, 11);
    EXPECT_EQ(data.LensHorizontalViewAngle, 383);
    EXPECT_EQ(data.MinFocusDistance, 40);
    EXPECT_EQ(data.MaxFocusDistance, 400);
    EXPECT_EQ(data.Reserved0, 0u);
    EXPECT_EQ(data.Reserved1, 80u);
}

TEST(PlatformData, ModelNameDecoding) {
    // The variant follows the model name: five names on BoardPcba2716 give 3, 2, 1, 1 and 0. The
    // focal code and the present flag stay at 4 and 1 for all five, and differ only in the
    // BoardPcba2749 row.
    struct Case {
        uint32_t board;
        const char* model;
        int32_t variant;
        int32_t focal;
        uint8_t present;
    } cases[] = {
        {BoardPcba2716, "628-105", 3, 4, 1}, {BoardPcba2749, "x02xx4", 4, 2, 0}, {BoardPcba2716, "x4", 2, 4, 1},
        {BoardPcba2716, "88", 1, 4, 1},      {BoardPcba2716, "x9z", 1, 4, 1},    {BoardPcba2716, "x7", 0, 4, 1},
    };
    for (const Case& c : cases) {
        HalNs::PlatformData_IMX data;
        ASSERT_TRUE(MakePlatformData(Parameters(c.board, c.model), data)) << c.model;
        EXPECT_EQ(data.ModelVariant, c.variant) << c.model;
        EXPECT_EQ(data.LensFocalCode, c.focal) << c.model;
        EXPECT_EQ(data.HasInput1, 1) << c.model;
        // These six flags change together with the board, unlike HasInput1, which is 1 in every
        // case.
        for (uint8_t flag : {data.HasSerialMain, data.HasSerialAux, data.HasInput2, data.HasOutput1, data.HasOutput2,
                             data.HasOutput3}) {
            EXPECT_EQ(flag, c.present) << c.model;
        }
        EXPECT_EQ(data.Reserved3, 1) << c.model;
    }
}

TEST(PlatformData, R610QSkipsTheDecodingAndOtherBoardsAreRefused) {
    HalNs::PlatformData_IMX data;
    // The same name gives variant 3 on BoardPcba2716, so the 0 and the focal code -1 below show
    // that it was not decoded.
    ASSERT_TRUE(MakePlatformData(Parameters(BoardPcba2723, "628-105"), data));
    EXPECT_EQ(data.LensFocalCode, -1);
    EXPECT_EQ(data.ModelVariant, 0);
    EXPECT_EQ(data.HasInput1, 0);
    EXPECT_EQ(data.HasSerialAux, 0);
    EXPECT_EQ(data.DumpLabel, "Zul 1.5.0+6 on PCBA2723");
    for (uint32_t board : {11u, 16u, 19u, 99u}) {
        // A marker value shows whether a refused board still writes to the caller's record; the
        // label has to survive the call.
        data.DumpLabel = "kept";
        EXPECT_FALSE(MakePlatformData(Parameters(board, "628-105"), data)) << board;
        EXPECT_EQ(data.DumpLabel, "kept");
    }
}

}  // namespace

}  // namespace platform_data_test
