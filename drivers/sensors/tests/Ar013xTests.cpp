// Table tests of the AR013x sensor manager against the simulated sensor.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "SensorSim.hpp"
#include "ar013x.h"

using sensorsim::Ar013xSim;
using sensorsim::SeqBuffer;

namespace {

// Narrows plain integer literals to the pair type that Writes() returns, so that EXPECT_EQ can
// compare an entry directly.
std::pair<uint16_t, uint16_t> RegValue(unsigned reg, unsigned value)
{
    return {static_cast<uint16_t>(reg), static_cast<uint16_t>(value)};
}

using Writes = std::vector<std::pair<uint16_t, uint16_t>>;

constexpr uint16_t COARSE = 0x3012, FINE = 0x3014, GLOBAL_GAIN = 0x305E, DIGITAL_TEST = 0x30B0;
constexpr uint16_t Y_START = 0x3002, X_START = 0x3004, Y_END = 0x3006, X_END = 0x3008, FLL = 0x300A;
constexpr uint16_t BINNING = 0x3032;

// Joins one simulated sensor to one manager. The bus holds a pointer to sim, so the pair has to
// stay together for the whole test; a test that needs two sensors makes two of these.
struct Ar013x {
    Ar013xSim sim;
    ar013x_manager mgr{};

    explicit Ar013x(uint16_t chip = AR013X_SENSOR_ID_AR0134) : sim(chip) { mgr.bus = sim.Bus(); }

    void Open()
    {
        // An ASSERT leaves only this function, so a test goes on after a failed open and its own
        // checks fail next.
        ASSERT_EQ(AR013X_OpenSensorManager(&mgr), 0);
        // Drops the transfers of the open, so that index 0 and the counts in a test refer to the
        // test's own calls. Register contents stay.
        sim.ClearRecord();
    }
};

// ------------------------------------------------------------ identification

TEST(Ar013xIdentification, KnownChipsOpenOthersAreRefused)
{
    // For the refused chip, the message takes siliconId and stageId from the top two hex digits of
    // the revision: 0x5600 gives 5 and 6.
    const struct {
        uint16_t chip, revision;
        int result;
        int32_t idSize;
        const char* message;
    } cases[] = {
        {0x2406, 0x1200, 0, 0, nullptr},
        {0x0754, 0x2300, 0, 2, nullptr},
        {0x1234, 0x5600, -1, -1,
         "myCheckSensorIdAndPn: sensor is unknown (sensorId=0x1234,siliconId=0x05,stageId=0x06).\n"},
    };
    for (const auto& c : cases) {
        Ar013xSim sim(c.chip, c.revision);
        ar013x_manager mgr{};
        mgr.bus = sim.Bus();
        EXPECT_EQ(AR013X_OpenSensorManager(&mgr), c.result) << std::hex << c.chip;
        EXPECT_EQ(AR013X_GetSensorIdSize(&mgr), c.idSize);
        if (c.message) {
            EXPECT_TRUE(sim.Logged(c.message));
            // 500 us is a valid exposure on an open sensor, so the -1 here comes from the refused
            // open and not from the range check.
            EXPECT_EQ(AR013X_ResetSensor(&mgr), -1);
            EXPECT_EQ(AR013X_SetExposureTime(&mgr, 500), -1);
        } else {
            EXPECT_EQ(AR013X_GetSensorWidth(&mgr), 1280u);
            EXPECT_EQ(AR013X_GetSensorHeight(&mgr), 960u);
            EXPECT_EQ(AR013X_GetLastCol(&mgr), 1279u);
            EXPECT_EQ(AR013X_GetColorEnable(&mgr), 0u);
        }
    }
}

TEST(Ar013xIdentification, FailedReadIsNotTakenForTheDefaultChip)
{
    Ar013x a;
    // The simulated chip register holds a valid id; only the read fails. The open must therefore
    // report the bus error rather than carry on with an assumed chip.
    a.sim.FailRegister(0x3000);
    EXPECT_EQ(AR013X_OpenSensorManager(&a.mgr), -1);
    EXPECT_TRUE(a.sim.Logged("Failed reading register 0x3000 (0x0030)!\n"));
}

// ---------------------------------------------------------------- reset

TEST(Ar013xReset, SoftResetWaitAndDefaultSet)
{
    Ar013x a;
    a.Open();
    ASSERT_EQ(AR013X_ResetSensor(&a.mgr), 0);
    Writes w = a.sim.Writes();
    // One write starts the soft reset, and the other 96 are the default set. Writes() leaves out
    // bursts and failed writes, so the count also shows that each went out as a successful single
    // word.
    ASSERT_EQ(w.size(), 1u + 96u);
    EXPECT_EQ(w[0], RegValue(0x301A, 0x10D9));
    EXPECT_EQ(w[1], RegValue(0x301A, 0x10D8));
    EXPECT_EQ(w.back(), RegValue(0x301A, 0x19D8));
    // Exactly one wait of 6 ms is expected in the whole reset; a second sleep would make the
    // vector longer and fail the comparison.
    EXPECT_EQ(a.sim.Sleeps(), std::vector<unsigned>{6});
    // The set leaves the full window, 995 frame lines, 1388 line length and x1 gain.
    EXPECT_EQ(a.sim.Get(Y_END), 959);
    // The end registers are inclusive: 1280 columns starting at 0 end at 1279.
    EXPECT_EQ(a.sim.Get(X_END), 1279);
    EXPECT_EQ(a.sim.Get(FLL), 995);
    EXPECT_EQ(a.sim.Get(0x300C), 1388);
    EXPECT_EQ(a.sim.Get(GLOBAL_GAIN), 32);
    // Each write is one 4-byte message: address then value, high bytes first.
    const auto& t = a.sim.Transfers()[0];
    ASSERT_EQ(t.messages.size(), 1u);
    EXPECT_EQ(t.messages[0].bytes, (std::vector<uint8_t>{0x30, 0x1A, 0x10, 0xD9}));
    EXPECT_EQ(a.sim.MalformedTransfers(), 0u);
}

TEST(Ar013xReset, FailuresAreReported)
{
    Ar013x a;
    a.Open();
    // 0 picks the very next transfer, which is the soft-reset write. The empty write list below
    // then proves that the default set is not sent after that failure.
    a.sim.FailTransferAfter(0);
    EXPECT_EQ(AR013X_ResetSensor(&a.mgr), -1);
    EXPECT_TRUE(a.sim.Writes().empty());

    // A write of the default set that fails makes the reset fail too.
    Ar013x b;
    b.Open();
    // Failing by register instead of by position hits a write inside the default set without
    // depending on where in the order it stands.
    b.sim.FailRegister(0x3030); // PLL_MULTIPLIER
    EXPECT_EQ(AR013X_ResetSensor(&b.mgr), -1);
    EXPECT_TRUE(b.sim.Logged("i2cWriteData: failed writing register 0x3030 (0x3030)!\n"));
}

// ------------------------------------------------------------- exposure

TEST(Ar013xExposure, LinesAndFineTable)
{
    // 18932 us is exactly 1000 lines, so a line lasts 18932 ns. For 20 us that is one line with
    // 1068 ns left, which becomes 78 fine units; for 500 us, 26 lines leave 7768 ns, above the
    // limit, so 27 lines and no fine part are written.
    const struct {
        uint32_t us;
        uint16_t lines, fine;
    } cases[] = {
        {500, 27, 0}, {20, 1, 78}, {1, 0, 73}, {170, 10, 0}, {18932, 1000, 0}, {1000000, 52821, 0},
        {4, 0, 293}, {5, 1, 0}, // 5000 ns: a remainder of 4611 ns or more takes the next line
        {2958, 156, 337}, {4908, 260, 0}, // remainders of 4608 and 4612 ns
    };
    Ar013x a;
    a.Open();
    for (const auto& c : cases) {
        a.sim.ClearRecord();
        ASSERT_EQ(AR013X_SetExposureTime(&a.mgr, c.us), 0) << c.us;
        // Compares the whole list, so the order is checked too: COARSE first, then FINE, and
        // nothing else.
        EXPECT_EQ(a.sim.Writes(), (Writes{{COARSE, c.lines}, {FINE, c.fine}})) << c.us;
        // The getter returns the requested time, not the rounded one: 500 comes back although 27
        // lines last about 511 us.
        EXPECT_EQ(AR013X_GetExposureTime(&a.mgr), c.us);
    }
    a.sim.ClearRecord();
    // The accepted range is 1 to 1000000 us. Values outside it are refused before the bus is
    // touched.
    EXPECT_EQ(AR013X_SetExposureTime(&a.mgr, 0), -1);
    EXPECT_EQ(AR013X_SetExposureTime(&a.mgr, 1000001), -1);
    EXPECT_TRUE(a.sim.Transfers().empty());

    // A failed write keeps the stored exposure.
    a.sim.FailRegister(FINE);
    EXPECT_EQ(AR013X_SetExposureTime(&a.mgr, 700), -1);
    EXPECT_EQ(AR013X_GetExposureTime(&a.mgr), 4908u);
}

// ----------------------------------------------------------------- gain

TEST(Ar013xGain, GlobalGainAndColumnStepTable)
{
    // The gain is in eighths. It is split into a column step of 1, 2, 4 or 8, seen in bits 4-5 of
    // DIGITAL_TEST, and a global gain in which 32 means x1. For 40 eighths (x5) the step is 4 and
    // the global gain 40 * 4 / 4 = 40. At 16 and 64 the step goes up and the global gain falls
    // back to 32.
    const struct {
        uint32_t eighths;
        uint16_t global, digitalTest;
    } cases[] = {
        {8, 32, 0x0480}, {12, 48, 0x0480}, {15, 60, 0x0480}, {16, 32, 0x0490}, {31, 62, 0x0490},
        {40, 40, 0x04A0}, {63, 63, 0x04A0}, {64, 32, 0x04B0},
    };
    Ar013x a;
    a.Open();
    for (const auto& c : cases) {
        a.sim.ClearRecord();
        ASSERT_EQ(AR013X_SetAnalogGain(&a.mgr, c.eighths), 0);
        EXPECT_EQ(a.sim.Writes(), (Writes{{GLOBAL_GAIN, c.global}, {DIGITAL_TEST, c.digitalTest}})) << c.eighths;
        EXPECT_EQ(AR013X_GetAnalogGain(&a.mgr), c.eighths);
    }
    a.sim.ClearRecord();
    // 7 and 65 lie just outside the accepted 8 to 64.
    EXPECT_EQ(AR013X_SetAnalogGain(&a.mgr, 7), -1);
    EXPECT_EQ(AR013X_SetAnalogGain(&a.mgr, 65), -1);
    EXPECT_TRUE(a.sim.Transfers().empty());
}

// -------------------------------------------------------------- window

TEST(Ar013xRoi, WriteOrderMirroringAndSkip)
{
    Ar013x a;
    a.Open();
    // After open nothing is known about the window: every register is written,
    // the start first to 0 so that it never lies beyond the end.
    ASSERT_EQ(AR013X_SetRoi(&a.mgr, 0, 0, 1280, 960), 0);
    // The frame length is the ROI height plus 35 lines: 960 gives 995, and 64 gives 99 further
    // down.
    EXPECT_EQ(a.sim.Writes(), (Writes{{FLL, 995}, {X_START, 0}, {X_END, 1279}, {X_START, 0},
                                      {Y_START, 0}, {Y_END, 959}, {Y_START, 0}}));
    a.sim.ClearRecord();
    // The same ROI again must cost no transfer, because the manager compares it with the window it
    // last wrote.
    ASSERT_EQ(AR013X_SetRoi(&a.mgr, 0, 0, 1280, 960), 0);
    EXPECT_TRUE(a.sim.Transfers().empty());

    // Mirrored in both directions: the top-left ROI reads the far columns and rows.
    a.sim.ClearRecord();
    ASSERT_EQ(AR013X_SetRoi(&a.mgr, 0, 0, 256, 64), 0);
    // The far-side start is 1280 - 0 - 256 = 1024 for columns and 960 - 0 - 64 = 896 for rows. The
    // current starts are 0, so no end falls before its start and the extra write of 0 is not
    // needed.
    EXPECT_EQ(a.sim.Writes(), (Writes{{FLL, 99}, {X_END, 1279}, {X_START, 1024}, {Y_END, 959}, {Y_START, 896}}));
    // The getter answers in the caller's unmirrored coordinates, not with the register value 1279.
    EXPECT_EQ(AR013X_GetLastCol(&a.mgr), 255u);

    // Moving to the other side puts the end before the current start: start to 0 first.
    a.sim.ClearRecord();
    ASSERT_EQ(AR013X_SetRoi(&a.mgr, 1024, 0, 256, 64), 0);
    // The new end 255 lies below the current start 1024. Rows and frame length are unchanged and
    // are left out.
    EXPECT_EQ(a.sim.Writes(), (Writes{{X_START, 0}, {X_END, 255}, {X_START, 0}}));
}

TEST(Ar013xRoi, RefusedRegions)
{
    Ar013x a;
    a.Open();
    // Each row breaks one rule and satisfies those checked before it. In the last one x + w wraps
    // to 0 in 32 bits, so a plain sum would pass as inside the frame; 1032 + 256 = 1288 is the
    // ordinary overrun.
    const struct {
        uint32_t x, y, w, h;
        const char* message;
    } cases[] = {
        {4, 0, 256, 64,
         "myCheckRoi: All ROI parameters have to be multiple of the correspondent step (RoiTlx=4, RoiTly=0, "
         "RoiW=256, RoiH=64, xStep=8, yStep=8, widthStep=16, heightStep=8)\n"},
        {0, 0, 128, 64, "myCheckRoi: ROI has to be greater or equal than 256x64.\n"},
        {1032, 0, 256, 64, "myCheckRoi: ROI has to be within the frame (1280x960).\n"},
        {0xFFFFFF00u, 0, 256, 64, "myCheckRoi: ROI has to be within the frame (1280x960).\n"},
    };
    for (const auto& c : cases) {
        a.sim.ClearRecord();
        EXPECT_EQ(AR013X_SetRoi(&a.mgr, c.x, c.y, c.w, c.h), -1);
        EXPECT_TRUE(a.sim.Logged(c.message)) << c.message;
        EXPECT_TRUE(a.sim.Transfers().empty());
    }
}

TEST(Ar013xRoi, LastWrittenWindowIsPerSensorAndForgottenOnFailureAndReset)
{
    // Two sensors are alive at once, so a last-written window shared between managers would show
    // up as missing writes on the second.
    Ar013x first, second;
    first.Open();
    second.Open();
    ASSERT_EQ(AR013X_SetRoi(&first.mgr, 0, 0, 1280, 960), 0);
    // The other sensor of the module has had nothing written yet.
    ASSERT_EQ(AR013X_SetRoi(&second.mgr, 0, 0, 1280, 960), 0);
    EXPECT_EQ(second.sim.Writes().size(), 7u);

    // A failed write gives -1 and the same ROI is written again next time.
    first.sim.ClearRecord();
    // X_END keeps the value 1279 for this ROI, yet the failure still triggers, because start and
    // end are written as a pair when either changes.
    first.sim.FailRegister(X_END);
    EXPECT_EQ(AR013X_SetRoi(&first.mgr, 0, 0, 512, 480), -1);
    // The getters follow the requested ROI even though the write failed, unlike the exposure,
    // which keeps its old value.
    EXPECT_EQ(AR013X_GetLastCol(&first.mgr), 511u);
    first.sim.ClearFailures();
    first.sim.ClearRecord();
    ASSERT_EQ(AR013X_SetRoi(&first.mgr, 0, 0, 512, 480), 0);
    // Only the column registers are repeated: frame length and rows went out in the failing call
    // and are still known. The leading 0 appears because the current column start is no longer
    // known.
    EXPECT_EQ(first.sim.Writes(), (Writes{{X_START, 0}, {X_END, 1279}, {X_START, 768}}));

    // A reset rewrites the window, so the ROI is written again afterwards.
    ASSERT_EQ(AR013X_ResetSensor(&first.mgr), 0);
    first.sim.ClearRecord();
    ASSERT_EQ(AR013X_SetRoi(&first.mgr, 0, 0, 512, 480), 0);
    // 1280 - 512 = 768 and 960 - 480 = 480, with 480 + 35 = 515 frame lines.
    EXPECT_EQ(first.sim.Get(X_START), 768);
    EXPECT_EQ(first.sim.Get(Y_START), 480);
    EXPECT_EQ(first.sim.Get(FLL), 515);
}

// --------------------------------------------------------------- binning

TEST(Ar013xBinning, FactorsTable)
{
    Ar013x a;
    a.Open();
    EXPECT_EQ(AR013X_SetBinning(&a.mgr, 0, 1), -1);
    EXPECT_TRUE(a.sim.Logged("myApplySensorBinning: Sensor does not support vertical binning only.\n"));
    EXPECT_TRUE(a.sim.Transfers().empty());
    // The rows form a sequence: a repeated setting expects no write, so their order matters. The
    // register takes 2 for both directions, 1 for horizontal only and 0 for none.
    const struct {
        uint32_t h, v;
        int result;
        Writes writes;
    } steps[] = {
        {1, 1, 0, {{BINNING, 2}}}, {1, 1, 0, {}}, {1, 0, 0, {{BINNING, 1}}},
        {0, 0, 0, {{BINNING, 0}}}, {0, 0, 0, {}},
    };
    for (const auto& s : steps) {
        a.sim.ClearRecord();
        EXPECT_EQ(AR013X_SetBinning(&a.mgr, s.h, s.v), s.result) << s.h << "," << s.v;
        EXPECT_EQ(a.sim.Writes(), s.writes) << s.h << "," << s.v;
    }

    a.sim.FailRegister(BINNING);
    EXPECT_EQ(AR013X_SetBinning(&a.mgr, 1, 0), -1);
    EXPECT_TRUE(a.sim.Logged("\n\r<AcqDriver_Sensor_AR013X> Failed setting binning [h:1,v:0,value;1]"));
    // The 9s show that the getter really writes its outputs. It must report 0,0, the last binning
    // that reached the sensor, and not the 1,0 that failed.
    uint32_t h = 9, v = 9, hm = 0, vm = 0;
    AR013X_GetBinning(&a.mgr, &h, &v);
    AR013X_GetAllowedBinningMasks(&a.mgr, &hm, &vm);
    EXPECT_EQ(std::make_pair(h, v), std::make_pair(0u, 0u));
    EXPECT_EQ(std::make_pair(hm, vm), std::make_pair(1u, 1u));
}

// ----------------------------------------------------------- temperature

TEST(Ar013xTemperature, JunctionTemperatureTable)
{
    // The result is (data - calib) * 714 + 55000 in thousandths of a degree. 0x0155 - 0x0150 = 5
    // gives 58570; 0x0100 - 0x0160 = -96 gives -13544, so the difference must be signed.
    const struct {
        uint16_t data, calib;
        int32_t milli;
    } cases[] = {
        {0x0155, 0x0150, 5 * 714 + 55000},
        {0x0100, 0x0160, 55000 - 96 * 714},
        {0xF955, 0x0150, 5 * 714 + 55000}, // only bits 0-10 carry the reading
    };
    // The manager is deliberately used without Open(): the reading depends only on the bus.
    Ar013x a;
    for (const auto& c : cases) {
        a.sim.Set(0x30B2, c.data);
        a.sim.Set(0x30C8, c.calib);
        int32_t t = 1;
        EXPECT_EQ(AR013X_ReadJuctionTemperature(&a.mgr, &t), 0);
        EXPECT_EQ(t, c.milli);
    }
    // Each of the two registers fails in turn. t starts at 1, so the 0 shows that the output is
    // cleared on failure and not merely left alone.
    for (uint16_t failing : {uint16_t{0x30B2}, uint16_t{0x30C8}}) {
        Ar013x b;
        b.sim.FailRegister(failing);
        int32_t t = 1;
        EXPECT_EQ(AR013X_ReadJuctionTemperature(&b.mgr, &t), -1);
        EXPECT_EQ(t, 0);
    }
}

// ------------------------------------------ pedestal, test pattern, access

TEST(Ar013xSettings, PedestalTestPatternAndRegisterAccess)
{
    Ar013x a;
    a.Open();
    EXPECT_EQ(AR013X_SetGreyLevelOffset(&a.mgr, 4095), 0);
    EXPECT_EQ(AR013X_SetGreyLevelOffset(&a.mgr, 4096), -1);
    EXPECT_EQ(AR013X_GetGreyLevelOffset(&a.mgr), 4095u);
    EXPECT_EQ(AR013X_SetTestPatternEnable(&a.mgr, 1), 0);
    EXPECT_EQ(AR013X_SetTestPatternEnable(&a.mgr, 0), 0);
    // The refused 4096 leaves no entry here, and the pattern is switched with 3 for on and 0 for
    // off.
    EXPECT_EQ(a.sim.Writes(), (Writes{{0x301E, 4095}, {0x3070, 3}, {0x3070, 0}}));

    uint16_t value = 0;
    EXPECT_EQ(AR013X_WriteRegisterValue(&a.mgr, 0x3100, 0x1234), 0);
    EXPECT_EQ(AR013X_ReadRegisterValue(&a.mgr, 0x3100, &value), 0);
    EXPECT_EQ(value, 0x1234);
    a.sim.FailRegister(0x3100);
    EXPECT_EQ(AR013X_ReadRegisterValue(&a.mgr, 0x3100, &value), -1);
    EXPECT_EQ(AR013X_WriteRegisterValue(&a.mgr, 0x3100, 1), -1);
    // Register 0x3100 still fails at this point; a call that does not touch it must succeed, so an
    // earlier error does not stick.
    EXPECT_EQ(AR013X_SetTestPatternEnable(&a.mgr, 1), 0);
    // Reads take the client's ten-bit flag on both messages.
    Ar013xSim sim(AR013X_SENSOR_ID_AR0135);
    ar013x_manager mgr{};
    mgr.bus = sim.Bus(I2C_M_TEN);
    ASSERT_EQ(AR013X_OpenSensorManager(&mgr), 0);
    // The record is not cleared after this open, so entry 0 is the open's first transfer, a
    // register read made of an address write and a read message.
    const auto& t = sim.Transfers()[0];
    ASSERT_EQ(t.messages.size(), 2u);
    EXPECT_EQ(t.messages[0].flags, I2C_M_TEN);
    EXPECT_EQ(t.messages[1].flags, I2C_M_TEN | I2C_M_RD);
}

// ------------------------------------------------------- print and dump

TEST(Ar013xPrint, PrintAndDump)
{
    Ar013x a;
    a.Open();
    ASSERT_EQ(AR013X_ResetSensor(&a.mgr), 0);
    SeqBuffer print;
    AR013X_PrintSensorRegisters(&a.mgr, "Registers Print", print.File());
    auto lines = print.Lines();
    // Three heading lines, then one line per register; unlike the dump, the print has no closing
    // line.
    ASSERT_EQ(lines.size(), 3u + 99u);
    EXPECT_EQ(lines[1], "| AR013X Sensor : Registers Print");
    char line[96];
    snprintf(line, sizeof(line), "| reg@0x%04x : %-37s 0x%04x", 0x300A, "FRAME_LENGTH_LINES", 995);
    EXPECT_EQ(lines[3 + 5], line);
    snprintf(line, sizeof(line), "| reg@0x%04x : %-37s 0x%04x", 0x31FC, "I2C_IDS", 0x3020);
    EXPECT_EQ(lines.back(), line);

    a.sim.FailRegister(0x3002);
    SeqBuffer dump;
    AR013X_DumpAllSensorRegisters(&a.mgr, "Registers Dump", dump.File());
    lines = dump.Lines();
    // 0x3000 to 0x31FE in steps of 2 are 256 registers. The one that fails is left out, giving
    // 255, so 0x3004 directly follows 0x3000.
    ASSERT_EQ(lines.size(), 3u + 255u + 1u);
    EXPECT_EQ(lines[3], "| reg@0x3000 : 0x2406");
    EXPECT_EQ(lines[4], "| reg@0x3004 : 0x0000");
    EXPECT_EQ(lines[lines.size() - 2], "| reg@0x31fe : 0x0000");
    EXPECT_EQ(lines.back(), "+---------------------------------------------------------------------");
}

} // namespace
