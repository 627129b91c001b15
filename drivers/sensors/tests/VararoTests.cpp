// Table tests of the Vararo sensor manager against the simulated sensor.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "SensorSim.hpp"
#include "VararoTimingFixture.hpp"
#include "vararo.h"

using sensorsim::Access;
using sensorsim::SeqBuffer;
using sensorsim::VararoSim;

namespace {

// Brings integer literals to the pair type of Writes(), so that one recorded write can be compared
// in a single EXPECT_EQ.
std::pair<uint16_t, uint16_t> RegValue(unsigned reg, unsigned value)
{
    return {static_cast<uint16_t>(reg), static_cast<uint16_t>(value)};
}

// Each hex digit of the id is one field, and the refused ids in the table further down change one
// digit at a time.
constexpr uint16_t kChip2Mp = 0x5112; // family 5, size 1, digital 1, analogue 2
constexpr uint16_t kChip5Mp = 0x5212; // family 5, size 2, digital 1, analogue 2

// The 2 MP part number sits from bit 5 upwards, so part 3 is stored as 0x60. The 5 MP part number
// is passed to the simulation unshifted.
uint16_t PartNumber2Mp(unsigned pn) { return static_cast<uint16_t>(pn << 5); }

// One simulated sensor with its manager. The bus in mgr points at sim, so both live and die
// together; the simulation cannot be copied, and so neither can this.
struct Vararo {
    VararoSim sim;
    vararo_manager mgr{};

    Vararo(uint16_t chipId, uint16_t partNumberReg) : sim(chipId, partNumberReg) { mgr.bus = sim.Bus(); }

    // What the framework's probe does before it uses the sensor.
    void Probe(unsigned bits = 10)
    {
        // The order matters: a manager that is not open refuses settings, and the reset programs
        // the format from the hardware info set before it. An ASSERT here leaves only Probe, not
        // the calling test.
        ASSERT_EQ(VARARO_OpenSensorManager(&mgr), 0);
        ASSERT_EQ(VARARO_SetHardwareInfo(&mgr, 300, bits, bits, 4), 0);
        ASSERT_EQ(VARARO_ResetSensor(&mgr), 0);
        ASSERT_EQ(VARARO_SetAnalogGain(&mgr, 0), 0);
        ASSERT_EQ(VARARO_SetExposureTime(&mgr, 100), 0);
        // Replaces the offset of -2 that the reset leaves on a 2 MP sensor with 0.
        ASSERT_EQ(VARARO_SetGreyLevelOffset(&mgr, 0, 0), 0);
        ASSERT_EQ(VARARO_SetRoi(&mgr, 0, 0, VARARO_GetSensorWidth(&mgr), VARARO_GetSensorHeight(&mgr)), 0);
        // Only the record is emptied. The registers keep the probed state that the tests build on.
        sim.ClearRecord();
    }
};

// ------------------------------------------------------------ identification

struct IdCase {
    const char* name;
    uint16_t chipId;
    uint16_t partNumberReg;
    int result;
    uint32_t width, height, colour, engineering;
    const char* message;
};

// GoogleTest finds this overload by argument type and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const IdCase& c, std::ostream* os) { *os << c.name; }

class VararoIdentification : public ::testing::TestWithParam<IdCase> {};

TEST_P(VararoIdentification, OpensOrRefuses)
{
    const IdCase& c = GetParam();
    Vararo v(c.chipId, c.partNumberReg);
    EXPECT_EQ(VARARO_OpenSensorManager(&v.mgr), c.result);

    // The chip is woken by 0xFFFF then 0x0000 on register 0x01 before it is asked.
    auto writes = v.sim.Writes();
    // This has to be an ASSERT, because the two lines after it index the vector.
    ASSERT_GE(writes.size(), 2u);
    EXPECT_EQ(writes[0], RegValue(0x01, 0xFFFF));
    EXPECT_EQ(writes[1], RegValue(0x01, 0x0000));

    if (c.result == 0) {
        EXPECT_EQ(VARARO_GetSensorWidth(&v.mgr), c.width);
        EXPECT_EQ(VARARO_GetSensorHeight(&v.mgr), c.height);
        EXPECT_EQ(VARARO_GetLastCol(&v.mgr), c.width - 1);
        EXPECT_EQ(VARARO_GetLastRow(&v.mgr), c.height - 1);
        EXPECT_EQ(VARARO_GetColorEnable(&v.mgr), c.colour);
        EXPECT_EQ(VARARO_GetEngineeringSample(&v.mgr), c.engineering);
        // The expected id size follows from the width: 0 for the 1920-column sensor, 2 for the
        // 2560-column one.
        EXPECT_EQ(VARARO_GetSensorIdSize(&v.mgr), c.width == 1920 ? 0 : 2);
        EXPECT_TRUE(v.sim.Logs().empty());
    } else {
        // The log must name the field that was refused, so a chip turned down for another reason
        // would fail here.
        EXPECT_TRUE(v.sim.Logged(c.message)) << c.message;
        // Closed: settings and reset refuse without touching the sensor.
        v.sim.ClearRecord();
        EXPECT_EQ(VARARO_ResetSensor(&v.mgr), -1);
        EXPECT_EQ(VARARO_SetExposureTime(&v.mgr, 1000), -1);
        EXPECT_EQ(VARARO_SetRoi(&v.mgr, 0, 0, 256, 64), -1);
        EXPECT_TRUE(v.sim.Transfers().empty());
    }
}

// The suite crosses good ids with part numbers and then spoils one id digit per row: 0x5113 has
// analogue version 3, 0x5122 digital version 2. Part 0 opens as an engineering sample on both
// sizes. The lambda turns the row name into the test name, so names must be unique and
// alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Table, VararoIdentification,
    ::testing::Values(
        IdCase{"Grey2Mp", kChip2Mp, PartNumber2Mp(3), 0, 1920, 1080, 0, 0, ""},
        IdCase{"Colour2Mp", kChip2Mp, PartNumber2Mp(6), 0, 1920, 1080, 1, 0, ""},
        IdCase{"Engineering2Mp", kChip2Mp, PartNumber2Mp(0), 0, 1920, 1080, 0, 1, ""},
        IdCase{"Refused2MpPart", kChip2Mp, PartNumber2Mp(7), -1, 0, 0, 0, 0,
               "myCheckSensorIdAndPn: wrong sensor 2Mp part number (0x07)\n"},
        IdCase{"Colour5Mp", kChip5Mp, 26, 0, 2560, 1936, 1, 0, ""},
        IdCase{"Grey3Mp", kChip5Mp, 25, 0, 2560, 1936, 0, 0, ""},
        IdCase{"Colour5MpLow", kChip5Mp, 12, 0, 2560, 1936, 1, 0, ""},
        IdCase{"Engineering5Mp", kChip5Mp, 0, 0, 2560, 1936, 0, 1, ""},
        IdCase{"Refused5MpPart", kChip5Mp, 14, -1, 0, 0, 0, 0,
               "myCheckSensorIdAndPn: wrong sensor 5Mp part number (0x0e)\n"},
        IdCase{"Refused5MpPartHigh", kChip5Mp, 37, -1, 0, 0, 0, 0,
               "myCheckSensorIdAndPn: wrong sensor 5Mp part number (0x25)\n"},
        IdCase{"WrongFamily", 0x4112, 0, -1, 0, 0, 0, 0, "myCheckSensorIdAndPn: wrong sensor id family (0x04)\n"},
        IdCase{"WrongSize", 0x5312, 0, -1, 0, 0, 0, 0, "myCheckSensorIdAndPn: wrong sensor id size (0x03)\n"},
        IdCase{"WrongAnalogue", 0x5113, 0, -1, 0, 0, 0, 0,
               "myCheckSensorIdAndPn: wrong sensor id analog version (0x03)\n"},
        IdCase{"WrongDigital", 0x5122, 0, -1, 0, 0, 0, 0,
               "myCheckSensorIdAndPn: wrong sensor id digital version (0x02)\n"}),
    [](const ::testing::TestParamInfo<IdCase>& info) { return std::string(info.param.name); });

TEST(VararoIdentificationFailure, ChipIdReadFailureRefusesTheSensor)
{
    Vararo v(kChip2Mp, PartNumber2Mp(3));
    // Only the id read fails; the wake-up writes to 0x01 still succeed. The sensor must stay
    // closed, which the refused exposure confirms.
    v.sim.FailRegister(0x7F);
    EXPECT_EQ(VARARO_OpenSensorManager(&v.mgr), -1);
    EXPECT_TRUE(v.sim.Logged("Failed reading register 0x007f (0x007f)!\n"));
    EXPECT_EQ(VARARO_SetExposureTime(&v.mgr, 1000), -1);
}

// ---------------------------------------------------------------- reset

// Builds the writes that the reset must issue, step by step, over a shadow of
// the simulated registers, so that read-modify-writes are followed exactly.
class ExpectedWrites {
public:
    // The shadow must be what the registers held just before the reset, or the first
    // read-modify-write of each register would expect wrong bits outside its field.
    explicit ExpectedWrites(std::map<uint16_t, uint16_t> shadow) : shadow_(std::move(shadow)) {}

    // Adds one expected single-word write and updates the shadow, which later Field and Update
    // calls on the same register build on.
    void Write(uint16_t reg, uint16_t value)
    {
        shadow_[reg] = value;
        out_.push_back({false, reg, {value}});
    }
    void Field(uint16_t reg, unsigned lo, unsigned hi, unsigned value)
    {
        // Bits lo to hi inclusive: for 4 and 15 this is 0xFFF shifted left by 4, or 0xFFF0, and a
        // value of 256 lands as 0x1000. Value bits too wide for the field are cut off.
        uint16_t mask = static_cast<uint16_t>(((1u << (hi - lo + 1)) - 1) << lo);
        Write(reg, static_cast<uint16_t>((shadow_[reg] & ~mask) | ((value << lo) & mask)));
    }
    // keep is the mask of bits that survive, not of those that change. set is ORed in whole, so it
    // can also raise bits that keep preserves.
    void Update(uint16_t reg, uint16_t keep, uint16_t set)
    {
        Write(reg, static_cast<uint16_t>((shadow_[reg] & keep) | set));
    }
    // The shadow is not touched: the words go through the RAM port and change no ordinary
    // register.
    void Burst(uint16_t reg, std::vector<uint16_t> words) { out_.push_back({false, reg, std::move(words)}); }
    const std::vector<Access>& Out() const { return out_; }

private:
    std::map<uint16_t, uint16_t> shadow_;
    std::vector<Access> out_;
};

// One row is a sensor, a bit depth and the three exposure values that the reset must program for
// 100 us.
struct ResetCase {
    const char* name;
    uint16_t chipId;
    uint16_t partNumberReg;
    unsigned bits;
    uint16_t lineLength;
    uint16_t tintLines;
    uint16_t tintClocks;
};

// The reset's writes for a sensor after SetHardwareInfo(300, bits, bits, 4).
std::vector<Access> ExpectedReset(const ResetCase& c, const std::map<uint16_t, uint16_t>& initial)
{
    // The second hex digit of the id tells the size: 0x5212 gives 2 and takes the 5 MP path,
    // 0x5112 gives 1.
    const bool big = (c.chipId >> 8 & 0xF) == 2;
    // 12, 10 and 8 bits become codes 0, 1 and 2. The same code indexes the small per-format arrays
    // below, so these must keep the order 12, 10, 8.
    const unsigned fmt = c.bits == 12 ? 0 : c.bits == 10 ? 1 : 2; // data format code
    // Even, nonzero 5 MP part numbers are colour: 26 is, 25 is not. For 2 MP it is fixed to false,
    // which fits the one 2 MP part used in the reset table.
    const bool colour = big ? (c.partNumberReg != 0 && c.partNumberReg % 2 == 0) : false;
    const uint16_t width = big ? 2560 : 1920, height = big ? 1936 : 1080;
    ExpectedWrites e(initial);

    e.Field(0x02, 0, 3, 1);
    e.Field(0x03, 0, 0, 1);
    // Unknown-register settings, in the order of their table.
    uint16_t savedBF;
    if (!big) {
        const uint16_t seq[][2] = {{0x1C, 0x0008}, {0x34, 0x9000}, {0x86, 0x092C}, {0x88, 0x0011},
                                   {0x89, 0xEBF2}, {0x8A, 0x10AA}, {0x8B, 0x2660}, {0x8C, 0x62FC},
                                   {0xBA, 0x03E8}, {0xBB, 0x0161}, {0xBD, 0x3820}, {0xC7, 0x1304},
                                   {0xD8, 0x000A}, {0xD9, 0x0006}, {0xDA, 0x001C}, {0xDB, 0x0041},
                                   {0xDC, 0x0140}, {0xDD, 0x0398}, {0xDE, 0x03FF}};
        for (auto& rv : seq)
            e.Write(rv[0], rv[1]);
        // Format-dependent values: each array is picked from by fmt, so a 10-bit sensor gets 0x35,
        // 0x240, 0x1800, 0x0008 and 0x0C08.
        const uint16_t r05[] = {0x30, 0x35, 0x3A}, r06[] = {0x300, 0x240, 0x190},
                       r08[] = {0x1800, 0x1800, 0x1A00}, rBF[] = {0x2008, 0x0008, 0x0008},
                       rD7[] = {0x0C08, 0x0C08, 0x0A08};
        e.Write(0x05, r05[fmt]);
        e.Write(0x06, r06[fmt]);
        e.Write(0x08, r08[fmt]);
        e.Write(0xBF, rBF[fmt]);
        e.Write(0xD7, rD7[fmt]);
        savedBF = rBF[fmt];
    } else {
        // The 0x2C values 0x80, 0x20 and 0x10 equal twice the default offset modules 64, 16 and 8
        // used near the end of the reset.
        const uint16_t r05[] = {0x30, 0x35, 0x3A}, r06[] = {0x262, 0x1C7, 0x1C7}, r2C[] = {0x80, 0x20, 0x10},
                       rBF[] = {0x2008, 0x0008, 0x0008};
        e.Write(0x04, 0x8008);
        e.Write(0x05, r05[fmt]);
        e.Write(0x06, r06[fmt]);
        e.Write(0x08, 0x1A00);
        e.Write(0x2C, r2C[fmt]);
        // The fixed values are split into two lists because the format-dependent 0xBF comes
        // between them, and the comparison is strict about order.
        const uint16_t mid[][2] = {{0x34, 0x9000}, {0x86, 0x092C}, {0x88, 0x0011}, {0x89, 0xEBE2},
                                   {0x8A, 0x10AA}, {0x8B, 0x2660}, {0x8C, 0x7AFC}, {0xBA, 0x03E8},
                                   {0xBB, 0x0161}, {0xBD, 0x3920}};
        for (auto& rv : mid)
            e.Write(rv[0], rv[1]);
        e.Write(0xBF, rBF[fmt]);
        const uint16_t tail[][2] = {{0xC7, 0x0B24}, {0xD7, 0x0C0A}, {0xD8, 0x000A}, {0xD9, 0x0014},
                                    {0xDA, 0x0026}, {0xDB, 0x0041}, {0xDC, 0x0190}, {0xDD, 0x0190},
                                    {0xDE, 0x0320}};
        for (auto& rv : tail)
            e.Write(rv[0], rv[1]);
        savedBF = rBF[fmt];
    }
    e.Write(0xC2, 0x0100);
    // From here every field is a read-modify-write of its own, even where neighbouring bits of one
    // register follow each other. Merging two of them in the driver would change the number of
    // writes and fail the test.
    e.Field(0x03, 14, 14, 0); // SUBSH
    // This field is written on the larger sensor only; the print test likewise expects its name to
    // be absent for 2 MP.
    if (big)
        e.Field(0x03, 15, 15, 0); // SMARTROIEN
    e.Field(0x03, 12, 13, 0);     // CLKCTRLDIV: 20 ns input clock
    // Replaces the 0x08 value that came from the settings table, so this has to stay after that
    // table.
    e.Write(0x08, 0x5A00);        // PLL for 300
    e.Field(0x03, 11, 11, 0);     // FEXPEN
    e.Field(0x03, 10, 10, 0);     // ROIEXTENDEDEN
    e.Field(0x03, 8, 9, 1);       // TRIGMODE
    e.Field(0x04, 9, 9, 0);       // CTXEN
    e.Field(0x03, 4, 5, 0);       // SIMRNB
    e.Field(0x03, 6, 6, 0);       // MIMREN
    e.Field(0x03, 7, 7, 0);       // MIMRSTOPEOF
    // The same field as three steps earlier, written a second time. The repeat is part of the
    // expected sequence and may not be dropped here alone.
    e.Field(0x03, 4, 5, 0);       // SIMRNB
    e.Field(0x03, 3, 3, 1);       // SERIALEN
    e.Field(0x03, 2, 2, 0);       // HDREN
    e.Field(0x04, 6, 6, 0);       // HDRRECEN
    e.Field(0x03, 1, 1, 0);       // VIDEOEN
    const unsigned vfpn = big ? 2 : 1;
    e.Field(0x04, 14, 15, vfpn);
    e.Field(0x04, 11, 11, 0); // COLBINNINGEN
    e.Field(0x04, 10, 10, 0); // ROWBINNINGEN
    e.Field(0x04, 12, 12, 0); // BINNINGSEL
    e.Field(0x04, 5, 5, 0);   // DEFCOREN
    e.Field(0x04, 8, 8, 0);   // LUTEN
    e.Field(0x04, 4, 4, 1);   // DGAINEN
    // Test-pattern features (1, 1, 1), then test pattern off.
    e.Update(0x39, 0xF000, 1);
    // The keep mask works out to 0xFE00 and the new bits to 9, so bits 9-15 survive and bits 0 and
    // 3 are set.
    e.Update(0x38, 0xFE38 & 0xFFC7, 1 | (1 << 3));
    // Only the 12-bit format has this additional write, so its sequence is one longer than those
    // of the other depths.
    if (fmt == 0)
        e.Write(0xBF, savedBF);
    // From here to the PATTERNEN bit come the values of a switched-off test pattern; the
    // test-pattern test finds the same ones after switching it off.
    e.Write(0xC2, 0x0100);
    e.Field(0x04, 14, 15, vfpn);
    // 256 is a digital gain of x1; in bits 4-15 it reads as 0x1000.
    e.Field(0x18, 4, 15, 256);
    e.Field(0x04, 0, 0, 0);
    // Format, MIPI.
    e.Field(0x05, 0, 1, fmt);
    e.Field(0x05, 2, 3, fmt);
    e.Field(0x05, 4, 5, 3);
    // Clears bit 0 and bits 4-11; bits 1-3 and 12-15 keep what they held.
    e.Update(0x4B, static_cast<uint16_t>(~0x0FF1), 0);
    e.Field(0xF0, 0, 6, 12);
    e.Write(0x09, 0);
    e.Write(0xC3, 0x0302);
    // Clamp mode, grey level offset, manual offsets.
    e.Field(0x04, 1, 3, big ? 4 : 2);
    if (big) {
        const uint16_t module[] = {64, 16, 8};
        // The offset is twice the module: 128 for 12 bits, 32 for 10 and 16 for 8, with the top
        // four bits kept.
        e.Update(0x2C, 0xF000, static_cast<uint16_t>(2 * module[fmt]));
    } else {
        // -2 in 16-bit two's complement. The OR also sets the top four bits, whatever the keep
        // mask preserved.
        e.Update(0x2C, 0xF000, 0xFFFE); // module 1, sign 1: -2
    }
    e.Field(0x2D, 0, 11, 0);
    e.Field(0x2E, 0, 11, 0);
    // Colour gains at 100 % (256), red, green (two), blue; colour enable.
    e.Field(0x31, 0, 9, 256);
    e.Field(0x32, 0, 9, 256);
    e.Field(0x30, 0, 9, 256);
    e.Field(0x2F, 0, 9, 256);
    e.Field(0x04, 13, 13, colour ? 1 : 0);
    e.Field(0x18, 4, 15, 256);
    // Code 2 stands for a gain of 10 tenths, as in the table of analogue steps.
    e.Field(0x18, 0, 3, 2); // 10 tenths
    e.Field(0x1D, 1, 1, 1);
    e.Field(0x1D, 0, 0, 1);
    // Full-frame region.
    e.Field(0x1C, 0, 11, 12);
    e.Field(0x1B, 0, 10, 12);
    e.Field(0x1A, 0, 11, width);
    e.Field(0x19, 0, 10, height);
    e.Field(0x1C, 0, 11, 0);
    e.Field(0x1B, 0, 10, 0);
    e.Field(0x1A, 0, 11, width);
    e.Field(0x19, 0, 10, height);
    e.Field(0x1D, 2, 4, 0);
    e.Field(0x1D, 5, 12, 0);
    // Line length and integration time for 100 us.
    e.Write(0x06, c.lineLength);
    e.Write(0x16, c.tintLines);
    e.Write(0x17, c.tintClocks);
    // Timing RAM.
    e.Write(0x4F, 0);
    e.Burst(0x50, vararofixture::Program(big));
    e.Write(0x4F, 0);
    // Mode 4 is idle. It comes last, so a reset that stops early never reaches it.
    e.Field(0x02, 0, 3, 4);
    return e.Out();
}

void PrintTo(const ResetCase& c, std::ostream* os) { *os << c.name; }

class VararoReset : public ::testing::TestWithParam<ResetCase> {};

TEST_P(VararoReset, WritesTheProgrammingSequence)
{
    const ResetCase& c = GetParam();
    Vararo v(c.chipId, c.partNumberReg);
    ASSERT_EQ(VARARO_OpenSensorManager(&v.mgr), 0);
    ASSERT_EQ(VARARO_SetHardwareInfo(&v.mgr, 300, c.bits, c.bits, 4), 0);
    // Snapshot of all 256 registers after the open and the hardware info but before the reset.
    // Get() reads the simulation directly, so this causes no transfers.
    std::map<uint16_t, uint16_t> initial;
    for (unsigned r = 0; r < 256; ++r)
        initial[static_cast<uint16_t>(r)] = v.sim.Get(static_cast<uint16_t>(r));
    // Without this the wake-up writes of the open would stand in front of the expected sequence.
    v.sim.ClearRecord();

    ASSERT_EQ(VARARO_ResetSensor(&v.mgr), 0);

    std::vector<Access> expected = ExpectedReset(c, initial);
    std::vector<Access> actual = v.sim.WriteAccesses();
    // A different length must stop the test here, because the loop indexes both vectors with the
    // same i.
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(actual[i].reg, expected[i].reg) << "write #" << i;
        EXPECT_EQ(actual[i].words, expected[i].words) << "write #" << i << " to 0x" << std::hex << expected[i].reg;
    }
    EXPECT_EQ(v.sim.MalformedTransfers(), 0u);
    // The streamed text is evaluated only when the check fails, that is, when there is at least
    // one log line, so front() never sees an empty vector.
    EXPECT_TRUE(v.sim.Logs().empty()) << v.sim.Logs().front().text;
    // The timing program went into the RAM and was read back once, 304 bytes.
    const auto& transfers = v.sim.Transfers();
    size_t bursts = 0;
    // 152 words are 304 bytes; the upload carries one address byte more, hence 305. One upload and
    // one read-back make the 2 expected below.
    for (const auto& t : transfers) {
        if (t.messages.size() == 1 && t.messages[0].bytes.size() == 305)
            ++bursts;
        if (t.messages.size() == 2 && t.messages[1].bytes.size() == 304)
            ++bursts;
    }
    EXPECT_EQ(bursts, 2u);
    EXPECT_EQ(VARARO_GetExpectedFps(&v.mgr) > 1, true);
}

// The exposure numbers can be checked by hand with 20 ns periods. For 2 MP a line is 1373 * 20 =
// 27460 ns, so 100000 ns are 3 lines and 17620 ns, or 881 periods. For 5 MP it is 1799 * 20 =
// 35980 ns: 2 lines and 28040 ns, or 1402 periods. The bit depth does not change them.
INSTANTIATE_TEST_SUITE_P(
    Table, VararoReset,
    ::testing::Values(ResetCase{"Grey2Mp8Bit", kChip2Mp, PartNumber2Mp(3), 8, 1373, 3, 881},
                      ResetCase{"Grey2Mp10Bit", kChip2Mp, PartNumber2Mp(3), 10, 1373, 3, 881},
                      ResetCase{"Grey2Mp12Bit", kChip2Mp, PartNumber2Mp(3), 12, 1373, 3, 881},
                      ResetCase{"Colour5Mp8Bit", kChip5Mp, 26, 8, 1799, 2, 1402},
                      ResetCase{"Colour5Mp10Bit", kChip5Mp, 26, 10, 1799, 2, 1402},
                      ResetCase{"Grey5Mp12Bit", kChip5Mp, 25, 12, 1799, 2, 1402}),
    [](const ::testing::TestParamInfo<ResetCase>& info) { return std::string(info.param.name); });

// Every byte of both product tables: header, program and the zeros after it.
TEST(VararoTimingTables, MatchTheirDescription)
{
    const struct {
        const uint8_t* table;
        bool fiveMp;
    } tables[] = {{vararo2MPixelTiming, false}, {vararo5MPixelTiming, true}};
    for (const auto& t : tables) {
        const std::vector<uint8_t> expected = vararofixture::Image(t.fiveMp);
        // The length is checked first, so that the loop stays inside the driver's table. The
        // ASSERT in the loop then stops at the first wrong byte instead of reporting all that
        // follow.
        ASSERT_EQ(expected.size(), static_cast<size_t>(VARARO_TIMING_TABLE_SIZE));
        for (size_t i = 0; i < expected.size(); ++i)
            ASSERT_EQ(t.table[i], expected[i]) << (t.fiveMp ? "5 MP" : "2 MP") << " table byte " << i;
    }
}

TEST(VararoResetFailure, FailedTransferMidwayIsReportedAndStopsTheReset)
{
    Vararo v(kChip2Mp, PartNumber2Mp(3));
    ASSERT_EQ(VARARO_OpenSensorManager(&v.mgr), 0);
    v.sim.ClearRecord();
    // Lets 60 transfers pass and fails the next one, which lies well before the timing upload.
    v.sim.FailTransferAfter(60);

    EXPECT_EQ(VARARO_ResetSensor(&v.mgr), -1);
    // Whether that transfer is a read or a write depends on the sequence, so both messages are
    // counted. The sum of 1 means that the failure is logged once and nothing fails after it.
    EXPECT_EQ(v.sim.CountLogged("failed writing register") + v.sim.CountLogged("Failed reading register"), 1u);
    // Nothing after the step that failed: no timing upload, no idle mode.
    EXPECT_LT(v.sim.Transfers().size(), 80u);
    for (const Access& a : v.sim.WriteAccesses())
        EXPECT_NE(a.reg, 0x50);

    // A later reset on a healthy bus succeeds.
    v.sim.ClearFailures();
    // The failed reset must not close the manager: this works without another open.
    EXPECT_EQ(VARARO_ResetSensor(&v.mgr), 0);
}

TEST(VararoResetFailure, TimingWordMismatchIsLoggedButResetSucceeds)
{
    Vararo v(kChip2Mp, PartNumber2Mp(3));
    ASSERT_EQ(VARARO_OpenSensorManager(&v.mgr), 0);
    // The mask takes effect when a word is stored, so it must be set before the reset uploads the
    // table. Word 3, 0xF311, is then stored as 0xF311 ^ 0x0100 = 0xF211.
    v.sim.CorruptTimingWord(3, 0x0100);

    EXPECT_EQ(VARARO_ResetSensor(&v.mgr), 0);
    EXPECT_TRUE(v.sim.Logged("mySetTimingGeneratorRam: read pixelTimingDataWord[3] = 0xf211==61969, "
                             "expected value is 0xf311==62225.\n"));
    // One message only: the other words compare equal.
    EXPECT_EQ(v.sim.CountLogged("mySetTimingGeneratorRam"), 1u);
}

// -------------------------------------------------------------- exposure

TEST(VararoExposure, WorkedExample)
{
    Vararo v(kChip2Mp, PartNumber2Mp(3));
    v.Probe(10);

    // Probe has already set 100 us, but its record was cleared. The same value must be written
    // again here, as an exposure is not skipped for being unchanged.
    ASSERT_EQ(VARARO_SetExposureTime(&v.mgr, 100), 0);
    auto writes = v.sim.Writes();
    // Keeps the final value of each register, because 0x02 may be written more than once during
    // the call.
    std::map<uint16_t, uint16_t> last;
    for (auto& w : writes)
        last[w.first] = w.second;
    EXPECT_EQ(last[0x06], 1373); // max(A 581, B 1373, C 1086, D 1)
    EXPECT_EQ(last[0x16], 3);
    EXPECT_EQ(last[0x17], 881);
    EXPECT_EQ((last[0x02] & 0xF), 4); // left idle
    // Two lines of 27460 ns are 54920 ns, and 55 is the next whole microsecond. That is why 54 is
    // refused and 55 accepted below.
    EXPECT_EQ(VARARO_GetMinExpTimeMicroSeconds(&v.mgr), 55u);
    EXPECT_EQ(VARARO_GetExpectedFps(&v.mgr), 32u);

    // The minimum follows the line length: 50 is refused without a transfer, 55 is taken.
    v.sim.ClearRecord();
    EXPECT_EQ(VARARO_SetExposureTime(&v.mgr, 50), -1);
    EXPECT_EQ(VARARO_SetExposureTime(&v.mgr, 54), -1);
    EXPECT_EQ(VARARO_SetExposureTime(&v.mgr, 1000001), -1);
    EXPECT_TRUE(v.sim.Transfers().empty());
    EXPECT_EQ(VARARO_SetExposureTime(&v.mgr, 55), 0);
    EXPECT_EQ(VARARO_GetExposureTime(&v.mgr), 55u);
}

TEST(VararoExposure, LongExposureStretchesTheLine)
{
    Vararo v(kChip2Mp, PartNumber2Mp(3));
    v.Probe(10);
    // 1 s: D = 20000 / 20 + 1 = 1001 stays below B; 36 lines of 27460 ns and the rest in periods.
    ASSERT_EQ(VARARO_SetExposureTime(&v.mgr, 1000000), 0);
    EXPECT_EQ(v.sim.Get(0x06), 1373);
    // This gives 36416 full lines, and the 16640 ns left over are 832 periods of 20 ns. The line
    // length itself stays at 1373.
    EXPECT_EQ(v.sim.Get(0x16), 1000000000u / 27460u);
    EXPECT_EQ(v.sim.Get(0x17), (1000000000u % 27460u) / 20u);
    EXPECT_EQ(VARARO_GetExpectedFps(&v.mgr), 1u);
}

TEST(VararoExposure, FailedWriteIsReported)
{
    Vararo v(kChip2Mp, PartNumber2Mp(3));
    v.Probe(10);
    // 0x16 takes the number of lines, so the call fails among the exposure writes. The same time
    // must be accepted once the bus works again.
    v.sim.FailRegister(0x16);
    EXPECT_EQ(VARARO_SetExposureTime(&v.mgr, 200), -1);
    v.sim.ClearFailures();
    EXPECT_EQ(VARARO_SetExposureTime(&v.mgr, 200), 0);
}

// ------------------------------------------------------------------ gains

TEST(VararoGain, AnalogueStepsTable)
{
    const struct {
        unsigned index, tenths, code;
    } steps[] = {{0, 10, 2}, {1, 15, 3}, {2, 20, 4}, {3, 30, 6}, {4, 60, 12}, {5, 80, 14}};
    Vararo v(kChip2Mp, PartNumber2Mp(3));
    v.Probe();
    // Fills the bits above the gain code with a recognisable pattern, so that a write which does
    // not preserve them shows up in the loop.
    v.sim.Set(0x18, 0xABC0 | 0x2);
    for (const auto& s : steps) {
        ASSERT_EQ(VARARO_SetAnalogGain(&v.mgr, s.index), 0);
        EXPECT_EQ(v.sim.Get(0x18), 0xABC0 | s.code) << s.index;
        EXPECT_EQ(VARARO_GetAnalogGain(&v.mgr), s.tenths);
    }
    v.sim.ClearRecord();
    // Index 6 is one past the last step. The refusal costs no transfer, and the getter keeps the
    // 80 tenths of index 5.
    EXPECT_EQ(VARARO_SetAnalogGain(&v.mgr, 6), -1);
    EXPECT_TRUE(v.sim.Transfers().empty());
    EXPECT_EQ(VARARO_GetAnalogGain(&v.mgr), 80u);
}

TEST(VararoGain, DigitalAndColourGains)
{
    Vararo v(kChip5Mp, 26);
    v.Probe();
    v.sim.Set(0x18, 0x000C);
    ASSERT_EQ(VARARO_SetDigitalGain(&v.mgr, 4095), 0);
    // 4095 shifted left by 4 is 0xFFF0, and the analogue code 0xC in the low four bits survives.
    EXPECT_EQ(v.sim.Get(0x18), 0xFFFC);
    EXPECT_EQ(VARARO_SetDigitalGain(&v.mgr, 4096), -1);
    // The digital gain has a lower limit too: 256, which is x1. Both refusals leave the stored
    // 4095 alone.
    EXPECT_EQ(VARARO_SetDigitalGain(&v.mgr, 255), -1);
    EXPECT_EQ(VARARO_GetDigitalGain(&v.mgr), 4095u);

    // Green goes to both green registers (0x32, then 0x30); bits 10-15 are kept.
    v.sim.Set(0x30, 0xFC00);
    v.sim.Set(0x32, 0x0000);
    v.sim.ClearRecord();
    ASSERT_EQ(VARARO_SetColorDigitalGain(&v.mgr, 150, 1), 0);
    std::vector<std::pair<uint16_t, uint16_t>> colourWrites;
    // Writes to the mode register 0x02 are filtered out, since changing a setting also idles the
    // sensor and only the gain writes matter here.
    for (auto& w : v.sim.Writes())
        if (w.first != 0x02)
            colourWrites.push_back(w);
    ASSERT_EQ(colourWrites.size(), 2u);
    EXPECT_EQ(colourWrites[0], RegValue(0x32, 384));
    // 150 % is 150 * 256 / 100 = 384, and together with the kept bits the register reads 0xFD80.
    EXPECT_EQ(colourWrites[1], RegValue(0x30, 0xFC00 | 384));
    EXPECT_EQ(VARARO_GetGreenDigitalGain(&v.mgr), 150u);
    EXPECT_EQ(VARARO_SetColorDigitalGain(&v.mgr, 24, 0), -1);
    // 100 is a valid gain, so this call is refused for the colour index 3; the call before it is
    // refused for the gain 24.
    EXPECT_EQ(VARARO_SetColorDigitalGain(&v.mgr, 100, 3), -1);
}

// -------------------------------------------------------------------- ROI

TEST(VararoRoi, ChecksAndMirroring)
{
    Vararo v(kChip2Mp, PartNumber2Mp(3));
    v.Probe();

    // One broken rule per row. 240 is a valid step but too narrow, and 1672 + 256 = 1928 exceeds
    // 1920. In the last two rows offset plus size wraps to 0 in 32 bits, so a check on the plain
    // sum would let them through.
    const struct {
        uint32_t x, y, w, h;
        const char* message;
    } refused[] = {
        {4, 0, 256, 64, "myCheckRoi: All ROI parameters have to be multiple of a given value.\n"},
        {0, 0, 240, 64, "myCheckRoi: ROI has to be greater or equal than 256x64.\n"},
        {1672, 0, 256, 64, "myCheckRoi: ROI has to be within the frame (1920x1080).\n"},
        {0xFFFFFF00u, 0, 256, 64, "myCheckRoi: ROI has to be within the frame (1920x1080).\n"},
        {0, 0xFFFFFFC0u, 256, 64, "myCheckRoi: ROI has to be within the frame (1920x1080).\n"},
    };
    for (const auto& r : refused) {
        v.sim.ClearRecord();
        EXPECT_EQ(VARARO_SetRoi(&v.mgr, r.x, r.y, r.w, r.h), -1) << r.x;
        EXPECT_TRUE(v.sim.Logged(r.message)) << r.message;
        EXPECT_TRUE(v.sim.Writes().empty());
    }

    // Mirrored in both directions: offsets are counted from the far edges.
    ASSERT_EQ(VARARO_SetRoi(&v.mgr, 8, 16, 256, 64), 0);
    // The offset register becomes 1656 for columns and, on the next line, 1000 for rows.
    EXPECT_EQ(v.sim.Get(0x1C), 1920 - 8 - 256);
    EXPECT_EQ(v.sim.Get(0x1B), 1080 - 16 - 64);
    EXPECT_EQ(v.sim.Get(0x1A), 256);
    EXPECT_EQ(v.sim.Get(0x19), 64);
    // The getters stay in the caller's coordinates: first column 8 and last row 79, not the
    // mirrored register values.
    EXPECT_EQ(VARARO_GetFirstCol(&v.mgr), 8u);
    EXPECT_EQ(VARARO_GetLastRow(&v.mgr), 16u + 64 - 1);

    ASSERT_EQ(VARARO_SetRoi(&v.mgr, 0, 0, 1920, 1080), 0);
    EXPECT_EQ(v.sim.Get(0x1C), 0);
    EXPECT_EQ(v.sim.Get(0x1B), 0);
}

// ------------------------------------------------------- idle and prepare

TEST(VararoPrepare, PreparesOnceUntilASettingChanges)
{
    Vararo v(kChip2Mp, PartNumber2Mp(3));
    v.Probe();
    ASSERT_EQ(VARARO_PrepareSensorForAcquisition(&v.mgr), 0);
    EXPECT_EQ(v.sim.Get(0x02) & 0xF, 8);
    // Kept for comparison: the second prepare must leave the number of writes unchanged, as the
    // sensor is already in mode 8.
    const size_t afterFirst = v.sim.Writes().size();
    EXPECT_EQ(afterFirst, 3u); // 0xE6 with bit 7 set, then clear, then the mode
    ASSERT_EQ(VARARO_PrepareSensorForAcquisition(&v.mgr), 0);
    EXPECT_EQ(v.sim.Writes().size(), afterFirst);

    ASSERT_EQ(VARARO_SetAnalogGain(&v.mgr, 2), 0);
    // Changing a setting has put the sensor back to idle, which is what makes the next prepare do
    // its work again.
    EXPECT_EQ(v.sim.Get(0x02) & 0xF, 4);
    ASSERT_EQ(VARARO_PrepareSensorForAcquisition(&v.mgr), 0);
    EXPECT_EQ(v.sim.Get(0x02) & 0xF, 8);

    // A prepare whose writes failed is not remembered as done.
    ASSERT_EQ(VARARO_PutSensorIdle(&v.mgr), 0);
    v.sim.FailRegister(0x02);
    EXPECT_EQ(VARARO_PrepareSensorForAcquisition(&v.mgr), -1);
    v.sim.ClearFailures();
    v.sim.ClearRecord();
    EXPECT_EQ(VARARO_PrepareSensorForAcquisition(&v.mgr), 0);
    // The return value alone would not tell a real prepare from a skipped one; the recorded writes
    // do.
    EXPECT_FALSE(v.sim.Writes().empty());
}

TEST(VararoFeedback, WaitsOnceAndReportsMismatchAndErrors)
{
    Vararo v(kChip2Mp, PartNumber2Mp(3));
    v.Probe();
    // The simulation does not derive feedback from settings, so the test plants the line length
    // itself: 1373 matches what Probe programmed.
    v.sim.Set(0x73, 1373);
    v.sim.Set(0x75, 0x0005 | (1 << 8));
    ASSERT_EQ(VARARO_CheckSensorFeedbackRegisters(&v.mgr), 0);
    // The first check waits 10 ms. The second one, after the record is cleared, must not wait
    // again.
    EXPECT_EQ(v.sim.Sleeps(), std::vector<unsigned>{10});
    EXPECT_TRUE(v.sim.Logged("myCheckError: frame_error is  trigger-error frame-period-error.\n"));
    EXPECT_TRUE(v.sim.Logged("myCheckError: frame_error is .\n"));
    EXPECT_EQ(v.sim.CountLogged("myCheckLineLength"), 0u);

    v.sim.Set(0x73, 1000);
    v.sim.Set(0x75, 0);
    v.sim.ClearRecord();
    // A wrong line length is only logged; the call still returns 0.
    ASSERT_EQ(VARARO_CheckSensorFeedbackRegisters(&v.mgr), 0);
    EXPECT_TRUE(v.sim.Sleeps().empty());
    EXPECT_TRUE(v.sim.Logged("myCheckLineLength: line_length was set to 1373 but fb_line_length is 1000.\n"));
}

// ----------------------------------------------- test pattern and offsets

TEST(VararoTestPattern, SwitchesClampAndOffset)
{
    Vararo v(kChip2Mp, PartNumber2Mp(3));
    v.Probe(10);
    ASSERT_EQ(VARARO_SetGreyLevelOffset(&v.mgr, 5, 1), 0);
    // Module 5 with sign 1 is -2 * 5 = -10. A value other than the default is chosen so that the
    // return to the default shows at the end.
    EXPECT_EQ(v.sim.Get(0x2C), 0xFFF6); // -10

    ASSERT_EQ(VARARO_SetTestPatternEnable(&v.mgr, 1), 0);
    EXPECT_EQ(v.sim.Get(0x04) & 0x1, 1);          // PATTERNEN
    EXPECT_EQ((v.sim.Get(0x04) >> 1) & 0x7, 0);   // clamp mode 0
    EXPECT_EQ((v.sim.Get(0x04) >> 14) & 0x3, 0);  // VFPN mode 0
    // Only the low 12 bits are compared, because the upper four are not part of the offset.
    EXPECT_EQ(v.sim.Get(0x2C) & 0x0FFF, 0);
    EXPECT_EQ(v.sim.Get(0xC2), 0);
    EXPECT_EQ(v.sim.Get(0x18) >> 4, 256);

    ASSERT_EQ(VARARO_SetTestPatternEnable(&v.mgr, 0), 0);
    EXPECT_EQ(v.sim.Get(0x04) & 0x1, 0);
    EXPECT_EQ((v.sim.Get(0x04) >> 1) & 0x7, 2);
    EXPECT_EQ((v.sim.Get(0x04) >> 14) & 0x3, 1);
    EXPECT_EQ(v.sim.Get(0x2C), 0xFFFE); // the default offset again
    EXPECT_EQ(v.sim.Get(0xC2), 0x0100);
    // Both start at 0, so the 1s below can only come from the getter. They show that the stored
    // setting went back to the default along with the register.
    uint32_t module = 0, sign = 0;
    VARARO_GetGreyLevelOffset(&v.mgr, &module, &sign);
    EXPECT_EQ(module, 1u);
    EXPECT_EQ(sign, 1u);
}

TEST(VararoTriggerAndVfpn, WriteTheirFieldsWithoutIdling)
{
    Vararo v(kChip2Mp, PartNumber2Mp(3));
    v.Probe();
    // Starts from mode 8, so that the last check can tell whether one of the calls idled the
    // sensor, as a gain change would.
    ASSERT_EQ(VARARO_PrepareSensorForAcquisition(&v.mgr), 0);
    VARARO_SetTriggerMode(&v.mgr, 1);
    // The field is the inverse of the argument: mode 1 writes 0 and mode 0 writes 1.
    EXPECT_EQ((v.sim.Get(0x03) >> 8) & 0x3, 0);
    VARARO_SetTriggerMode(&v.mgr, 0);
    EXPECT_EQ((v.sim.Get(0x03) >> 8) & 0x3, 1);
    EXPECT_EQ(VARARO_EnableVFPN(&v.mgr, 1), 0);
    // Enabling gives 2, which differs from the 1 that the reset leaves on a 2 MP sensor, so the
    // change is visible.
    EXPECT_EQ((v.sim.Get(0x04) >> 14) & 0x3, 2);
    EXPECT_EQ(v.sim.Get(0x02) & 0xF, 8); // still acquiring
}

// ------------------------------------------------------- print and dump

TEST(VararoPrint, DecodesRegistersAndFields)
{
    Vararo v(kChip2Mp, PartNumber2Mp(3));
    v.Probe();
    SeqBuffer seq;
    VARARO_PrintSensorRegisters(&v.mgr, "Registers Print", seq.File());
    auto lines = seq.Lines();
    ASSERT_GT(lines.size(), 100u);
    EXPECT_EQ(lines[0], "----------------------------------------------------------------------");
    EXPECT_EQ(lines[1], "| VARARO Sensor : Registers Print");
    EXPECT_EQ(lines.back(), "+---------------------------------------------------------------------");
    const std::string text = seq.Text();
    char expected[128];
    snprintf(expected, sizeof(expected), "| reg@0x%04x : %-37s 0x%04x\n", 0x7F, "REGFBCHIPID", kChip2Mp);
    EXPECT_NE(text.find(expected), std::string::npos);
    // The field value is decoded from the id: the second hex digit of 0x5112 is 1.
    snprintf(expected, sizeof(expected), "| %-50s %d\n", " > SENSORSIZE", 1);
    EXPECT_NE(text.find(expected), std::string::npos);
    EXPECT_NE(text.find("REGFBPARTNUMBER2MP"), std::string::npos);
    // Names that belong to the larger sensor only must not appear for a 2 MP one.
    EXPECT_EQ(text.find("REGFBPARTNUMBER3AND5MP"), std::string::npos);
    EXPECT_EQ(text.find("SMARTROIEN"), std::string::npos);
    EXPECT_EQ(text.find("REGSROI1"), std::string::npos);
    // The text checks mean little if the buffer was cut short, so this confirms that the whole
    // print fitted.
    EXPECT_FALSE(seq.Overflow());
}

TEST(VararoDump, ListsReadableRegistersOnce)
{
    Vararo v(kChip5Mp, 26);
    v.Probe();
    // Two registers that cannot be read are left out of the dump instead of being printed with a
    // made-up value.
    v.sim.FailRegister(0x10);
    v.sim.FailRegister(0xEE);
    SeqBuffer seq;
    VARARO_DumpAllSensorRegisters(&v.mgr, "Registers Dump", seq.File());
    auto lines = seq.Lines();
    // 256 addresses less the 2 failing ones are 254 lines, between three heading lines and one
    // closing line.
    ASSERT_EQ(lines.size(), 3u + 254u + 1u);
    EXPECT_EQ(lines[3], "| reg@0x0000 : 0x0000");
    EXPECT_EQ(lines.back(), "+---------------------------------------------------------------------");
    EXPECT_EQ(seq.Text().find("reg@0x0010"), std::string::npos);
    char chip[32];
    snprintf(chip, sizeof(chip), "| reg@0x007f : 0x%04x", kChip5Mp);
    EXPECT_NE(seq.Text().find(chip), std::string::npos);
}

} // namespace
