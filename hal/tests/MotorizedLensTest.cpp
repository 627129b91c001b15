// The motorized focus lens against the simulated motor of the simulation
// root: the conversions against a Python reference of the formulas, the
// start-up checks (self-test, step-loss test, statistics files), homing and
// the retries of a move.
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/xpath.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>

#include "HalMotorizedLens.hpp"
#include "HalTestTree.hpp"
#include "SimDrivers.hpp"
#include "SimFocusMotor.hpp"
#include "TestPaths.hpp"

namespace motorized_lens_test {

namespace {

using HalNs::IMX::MotorizedLens;
using HalNs::Lens::MotorizedLens::Configuration;

// The two limits bound the distances in the platform data and are passed to the Python reference
// as well, so both sides work on the same range of 2461 distances.
constexpr uint32_t kMin = 40;
constexpr uint32_t kMax = 2500;

// Each test gets its own tree and motor from the base fixture. The files a lens should find at
// start-up have to be written before buildLens, because Build reads them; motor faults meant for a
// later move are set after it.
class MotorizedLensTest : public HalTest::SimulatedTree {
protected:
    const char* Board() const override { return "r610q"; }
    void SetUp() override {
        HalTest::SimulatedTree::SetUp();
        // The log is cleared after the base set-up, so the counts a test takes start from its own
        // first request.
        ZulSim::ClearRequestLog();
    }

    // Gives a lens that is constructed but not built, which a case needs when it expects Build to
    // fail. The hardware record is allocated by ExtractHardwareInfo and handed to the lens; it is
    // not freed here.
    std::unique_ptr<MotorizedLens> makeLens(int32_t focalCode = 2) {
        HalNs::PlatformData_IMX platform;
        platform.MinFocusDistance = kMin;
        platform.MaxFocusDistance = kMax;
        platform.LensFocalCode = focalCode;
        Configuration configuration;
        auto* info = MotorizedLens::ExtractHardwareInfo(HalNs::LENS_0, platform, configuration);
        return std::make_unique<MotorizedLens>(info, platform);
    }
    std::unique_ptr<MotorizedLens> buildLens(int32_t focalCode = 2) {
        auto lens = makeLens(focalCode);
        // A fatal assertion cannot be used in a function that returns a value, so a failed Build
        // marks the test as failed and the unbuilt lens is still returned.
        EXPECT_TRUE(lens->Build());
        return lens;
    }
    std::string stat(const std::string& name) const { return root + "/home/root/.stat/" + name; }
    bool exists(const std::string& path) const {
        struct stat info;
        // The helper above hides the C library function of the same name inside the fixture and
        // its tests, so the library call needs the leading colons.
        return ::stat(path.c_str(), &info) == 0;
    }
    static size_t requests(const std::string& line) {
        size_t n = 0;
        for (const auto& logged : ZulSim::RequestLog()) {
            // The whole logged line is compared, not a prefix: "SMOTOR_IOCTL_SET_MOVE 36" does not
            // count a secure move of 36, and "SMOTOR_IOCTL_SET_RESET 1" does not count a reset of
            // the steps.
            n += logged == "smotor0 " + line;
        }
        return n;
    }
    // Restarts the simulation on the same tree: a fresh motor, the files kept.
    void restartSimulation() {
        // A fatal assertion here leaves only this helper; the calling test runs on with the
        // failure recorded.
        ASSERT_TRUE(HalNs::DeviceAccess::SetSimulationRoot(""));
        ASSERT_TRUE(HalNs::DeviceAccess::SetSimulationRoot(root));
    }
    int32_t motorSteps() {
        ZulSim::FocusMotorState state;
        EXPECT_TRUE(ZulSim::GetFocusMotorState(state));
        return state.steps;
    }
};

// ---- Conversions ---------------------------------------------------------------

TEST_F(MotorizedLensTest, ConversionsEqualTheSinglePrecisionReference) {
    const std::string table = root + "/media/recovery/Config/calib/calibration_table.ini";
    // The focal code goes in through the platform data when a lens is constructed, so each code
    // needs a lens of its own. Both use the same nine-row table.
    for (int32_t code : {2, 3}) {
        SCOPED_TRACE(code);
        auto lens = buildLens(code);
        ASSERT_EQ(lens->CalibrationTable().size(), 9u);
        // The reference gets the table, the focal code and the range as arguments. The paths stand
        // in single quotes so that the shell passes a path with spaces as one argument.
        const std::string command = "/usr/bin/python3 '" + testpaths::SourcePath("hal/tests/lens_reference.py") + "' '" + table +
                                    "' " + std::to_string(code) + " " + std::to_string(kMin) + " " +
                                    std::to_string(kMax);
        FILE* pipe = ::popen(command.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        char line[128];
        size_t compared = 0;
        size_t mismatches = 0;
        while (std::fgets(line, sizeof line, pipe) != nullptr) {
            char kind = 0;
            unsigned input = 0, ok = 0, expected = 0;
            // A reference line holds the kind of conversion, its input, whether it succeeds and
            // the value. Any other text, such as an error message, ends the test with that line
            // shown.
            ASSERT_EQ(std::sscanf(line, "%c %u %u %u", &kind, &input, &ok, &expected), 4) << line;
            uint32_t got = 0;
            // Kind 'd' turns a distance into steps; every other kind letter is taken as steps into
            // a distance.
            const bool converted = kind == 'd' ? lens->fromDistanceMmToMotorSteps(got, input)
                                               : lens->fromMotorStepsToDistanceMm(got, input);
            ++compared;
            // The success flag and the value must both agree. Since got starts at 0 for each line,
            // a refused conversion is also held to the output value the reference gives for it.
            if (converted != (ok == 1) || got != expected) {
                ++mismatches;
                ADD_FAILURE() << kind << " " << input << ": got " << converted << " " << got << ", reference "
                              << ok << " " << expected;
            }
            // Stops after the eleventh mismatch, so that one wrong formula does not print
            // thousands of failures.
            if (mismatches > 10) {
                break;
            }
        }
        ::pclose(pipe);
        // 2461 distances and 191 step values make 2652 lines. Without this count a reference that
        // printed nothing, or stopped halfway, would pass with no mismatch.
        EXPECT_EQ(compared, (kMax - kMin + 1) + 191u);
    }
}

// Two rows are enough to work out the results by hand. The table holds hundredths of a millimetre:
// its distance 50000 is the 500 mm of the cases below, with 100 steps, and 100000 is 1000 mm with
// 20 steps. More steps mean a nearer focus.
TEST_F(MotorizedLensTest, ConversionEdgesAndAutofocusSamples) {
    HalTest::WriteText(root + "/media/recovery/Config/calib/calibration_table.ini",
                       "[0]\ndistance=50000\nsteps=100\ntemperature_sensor=0\ngain=1\ngain_multiplier=1\n"
                       "exposure=1\nlight_mode=0\n[1]\ndistance=100000\nsteps=20\ntemperature_sensor=0\ngain=1\n"
                       "gain_multiplier=1\nexposure=1\nlight_mode=0\n");
    auto lens = buildLens();
    // The table above has no mech_stop_step key, and the lens reports that as -1.
    EXPECT_EQ(lens->CalibMechStep(), -1);
    uint32_t steps = 0;
    // Distances outside the table take the steps of the nearest row and are not extrapolated: 2000
    // mm stays at 20 steps like 1000 mm, and 300 mm at 100 steps like 500 mm.
    const std::pair<uint32_t, uint32_t> cases[] = {{1000, 20}, {2000, 20}, {300, 100}, {500, 100}};
    for (auto [distance, expected] : cases) {
        ASSERT_TRUE(lens->fromDistanceMmToMotorSteps(steps, distance));
        EXPECT_EQ(steps, expected) << distance;
    }
    // One sample per step when more are asked than the span holds, nearest first.
    const auto samples = lens->GetSamplesForAutofocus(500, 1000, 500);
    // The span from 100 down to 20 steps has 81 positions with both ends counted, so a request for
    // 500 samples is cut to 81.
    ASSERT_EQ(samples.size(), 81u);
    uint32_t nearest = 0, farthest = 0;
    ASSERT_TRUE(lens->fromMotorStepsToDistanceMm(nearest, 100));
    ASSERT_TRUE(lens->fromMotorStepsToDistanceMm(farthest, 20));
    EXPECT_EQ(samples.front(), static_cast<int32_t>(nearest));
    EXPECT_EQ(samples.back(), static_cast<int32_t>(farthest));
    for (size_t i = 1; i < samples.size(); ++i) {
        // Equal neighbours are allowed, because two adjacent steps may round to the same whole
        // millimetre.
        EXPECT_GE(samples[i], samples[i - 1]);
    }
    uint32_t d30 = 0, d25 = 0, d20 = 0;
    ASSERT_TRUE(lens->fromMotorStepsToDistanceMm(d30, 30));
    ASSERT_TRUE(lens->fromMotorStepsToDistanceMm(d25, 25));
    ASSERT_TRUE(lens->fromMotorStepsToDistanceMm(d20, 20));
    uint32_t near = 0;
    ASSERT_TRUE(lens->fromDistanceMmToMotorSteps(near, d30));
    // The distance of step 30 has to convert back to step 30. Otherwise the spans below would
    // start at another step and their expected lists would not hold.
    ASSERT_EQ(near, 30u);
    // Steps 30 to 20 with three samples give a stride of 5, hence 30, 25 and 20.
    const auto three = lens->GetSamplesForAutofocus(static_cast<int32_t>(d30), 1000, 3);
    EXPECT_EQ(three, (std::vector<int32_t>{static_cast<int32_t>(d30), static_cast<int32_t>(d25),
                                           static_cast<int32_t>(d20)}));
    // Seven over a span of 10 steps: spread to the near end (a whole stride
    // of 1 would take the steps 20 to 25 and leave 26 to 29 unseen).
    std::vector<int32_t> seven;
    // The stride is 10 / 6, about 1.67, and the fraction is dropped at each position: 30, 28.33,
    // 26.67, 25, 23.33, 21.67 and 20 become the steps listed here.
    for (uint32_t step : {30u, 28u, 26u, 25u, 23u, 21u, 20u}) {
        uint32_t distance = 0;
        ASSERT_TRUE(lens->fromMotorStepsToDistanceMm(distance, step));
        seven.push_back(static_cast<int32_t>(distance));
    }
    EXPECT_EQ(lens->GetSamplesForAutofocus(static_cast<int32_t>(d30), 1000, 7), seven);
    // A minimum distance of 0 and a minimum above the maximum both give an empty list.
    EXPECT_TRUE(lens->GetSamplesForAutofocus(0, 1000, 3).empty());
    EXPECT_TRUE(lens->GetSamplesForAutofocus(900, 800, 3).empty());
}

// With no table the target is half the distance in whole steps, capped at 190: 381 / 2 gives 190
// with the remainder dropped, while 2000 / 2 would be 1000 and is cut to 190.
TEST_F(MotorizedLensTest, WithoutCalibrationDistancesAreHalved) {
    ::unlink((root + "/media/recovery/Config/calib/calibration_table.ini").c_str());
    auto lens = buildLens();
    const std::pair<uint32_t, uint32_t> cases[] = {{381, 190}, {380, 190}, {100, 50}, {2000, 190}};
    for (auto [distance, expected] : cases) {
        uint32_t target = 0;
        ASSERT_TRUE(lens->TargetSteps(distance, target));
        EXPECT_EQ(target, expected) << distance;
        Configuration configuration(distance);
        // The move must end on the step that TargetSteps announced. For 380 the motor already
        // stands at 190 from the case before, and Configure still has to report success.
        ASSERT_TRUE(lens->Configure(&configuration));
        EXPECT_EQ(motorSteps(), static_cast<int32_t>(expected));
    }
    // The range is valid, so the empty list comes from the missing table alone.
    EXPECT_TRUE(lens->GetSamplesForAutofocus(100, 200, 3).empty());
}

// The expected values are checked for refused records too: reading goes on past a bad element and
// keeps the good ones. With a minimum of "40mm", for instance, Min stays 0 while Max is still read
// as 2500. Numbers may be decimal or hexadecimal, 0x28 being 40.
TEST(MotorizedLensHardwareInfo, ReadXmlNeedsFunctionAndTheWholeRange) {
    struct Case {
        const char* body;
        bool ok;
        uint32_t min, max, angle;
    } cases[] = {
        {"<Function>LENS_0</Function><AllowedReadingDistance><Min>0x28</Min><Max>2500</Max><Step>1</Step>"
         "</AllowedReadingDistance><HorizontalViewAngle>38</HorizontalViewAngle>",
         true, 40, 2500, 38},
        {"<Function>LENS_0</Function><AllowedReadingDistance><Min>40</Min><Max>2500</Max>"
         "</AllowedReadingDistance>",
         false, 40, 2500, 0},
        {"<AllowedReadingDistance><Min>40</Min><Max>x</Max><Step>1</Step></AllowedReadingDistance>", false, 40, 0, 0},
        // A number with trailing characters is refused, the whole field left as it was.
        {"<Function>LENS_0</Function><AllowedReadingDistance><Min>40mm</Min><Max>2500</Max><Step>1</Step>"
         "</AllowedReadingDistance><HorizontalViewAngle>38 deg</HorizontalViewAngle>",
         false, 0, 2500, 0},
        {"<Function>LENS_0</Function><AllowedReadingDistance><Min>0x28g</Min><Max>2500</Max><Step>1</Step>"
         "</AllowedReadingDistance>",
         false, 0, 2500, 0},
    };
    for (const Case& c : cases) {
        const std::string xml = std::string("<Device>") + c.body + "</Device>";
        xmlDocPtr document = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "hw.xml", nullptr, 0);
        ASSERT_NE(document, nullptr);
        xmlXPathContextPtr context = xmlXPathNewContext(document);
        HalNs::Lens::MotorizedLens::HardwareInfo info;
        EXPECT_EQ(info.ReadXml(context, xmlDocGetRootElement(document)), c.ok) << c.body;
        EXPECT_EQ(info.AllowedReadingDistance.Min, c.min) << c.body;
        EXPECT_EQ(info.AllowedReadingDistance.Max, c.max) << c.body;
        EXPECT_EQ(info.HorizontalViewAngle, c.angle) << c.body;
        // The context refers to the document, so it is freed first.
        xmlXPathFreeContext(context);
        xmlFreeDoc(document);
    }
}

TEST(MotorizedLensHardwareInfo, OnlyLensFunctionsAreAccepted) {
    HalNs::PlatformData_IMX platform;
    platform.MinFocusDistance = 60;
    platform.MaxFocusDistance = 900;
    platform.LensHorizontalViewAngle = 41;
    platform.LensDisplacement = 7;
    platform.LensFocalCode = 2;
    Configuration configuration;
    // The capture spans both refused calls, so one log holds the message of each.
    testing::internal::CaptureStdout();
    EXPECT_EQ(MotorizedLens::ExtractHardwareInfo(HalNs::SENSOR_0, platform, configuration), nullptr);
    EXPECT_FALSE(MotorizedLens::check(HalNs::SENSOR_0));
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("[MotorizedLens] <ExtractHardwareInfo> Invalid function id"), std::string::npos);
    EXPECT_NE(log.find("<check> function id wrong!"), std::string::npos);
    EXPECT_TRUE(MotorizedLens::check(HalNs::LENS_1));
    // The caller owns the returned record; the smart pointer frees it even when an assertion below
    // ends the test.
    std::unique_ptr<HalNs::Lens::MotorizedLens::HardwareInfo> info(
        MotorizedLens::ExtractHardwareInfo(HalNs::LENS_1, platform, configuration));
    ASSERT_NE(info, nullptr);
    // Besides returning the record, the call writes the platform's minimum distance into the
    // configuration as its reading distance.
    EXPECT_EQ(configuration.ReadingDistance, 60u);
    EXPECT_EQ(info->AllowedReadingDistance.Max, 900u);
    // The platform data above sets no step; the record comes back with 1.
    EXPECT_EQ(info->AllowedReadingDistance.Step, 1u);
    EXPECT_EQ(info->HorizontalViewAngle, 41u);
    EXPECT_EQ(info->Displacement, 7u);
    EXPECT_EQ(info->LensFocalCode, 2);
}

// ---- Start-up checks and statistics -----------------------------------------------

TEST_F(MotorizedLensTest, FirstStartResetsTheMotorMeasuresStepLossAndLogsIt) {
    HalTest::WriteText(stat("motor_moves.txt"), "500000\n");
    auto lens = buildLens();
    // No self-test ran since the module was loaded.
    EXPECT_EQ(requests("SMOTOR_IOCTL_SET_RESET 1"), 1u);
    EXPECT_EQ(requests("SMOTOR_IOCTL_SET_STEP_PERIOD 5000"), 1u);
    // No start counter: the step-loss test is due; three checks between homings.
    EXPECT_EQ(requests("SMOTOR_IOCTL_SET_MECH_CHECK 1"), 3u);
    // The homings lie between the three checks, which makes two of them.
    EXPECT_EQ(requests("SMOTOR_IOCTL_SET_HOMING 1"), 2u);
    ZulSim::FocusMotorState state;
    ASSERT_TRUE(ZulSim::GetFocusMotorState(state));
    EXPECT_GT(state.mechanicalNumber, 0u);
    // The lens must report the number that the simulated motor itself holds, so the expected value
    // is read from the motor and not written here as a constant.
    EXPECT_EQ(lens->MeasuredMechStep(), static_cast<int32_t>(state.mechanicalNumber));
    EXPECT_EQ(lens->CalibMechStep(), 3);
    EXPECT_EQ(lens->TotalMoves(), 500000u);
    // A log section pairs the measured loss, ms, with the lifetime moves at which it was measured,
    // mv.
    EXPECT_EQ(HalTest::ReadText(stat("motor_mech_stop.ini")),
              "[0]\nms=" + std::to_string(state.mechanicalNumber) + "\nmv=500000\n");
    struct stat info;
    ASSERT_EQ(::stat(stat("motor_mech_stop.ini").c_str(), &info), 0);
    // The mask keeps the permission bits and drops the file type; only the owner may read and
    // write the log.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_FALSE(exists(stat("motor-last-startup-test-failed.txt")));
    EXPECT_FALSE(exists(stat("motor-last-mech-test-failed.txt")));

    // 500000 moves: one step of wear compensation (the loss exceeds the calibration's 3).
    uint32_t target = 0;
    ASSERT_TRUE(lens->TargetSteps(500, target));
    EXPECT_EQ(target, 36u - 1u);
}

// A counter of 50 skips the step-loss test, while 25, 75 and -1 run it. Other tests write 50 to
// keep it from running, so that the loss they put in the log stays in force.
TEST_F(MotorizedLensTest, StartCounterDecidesTheStepLossTest) {
    HalTest::WriteText(stat("motor_mech_stop.ini"), "[0]\nms=9\nmv=1000\n[1]\nms=12\nmv=2000\n");
    const std::pair<int, size_t> cases[] = {{50, 0}, {25, 3}, {75, 3}, {-1, 3}};
    for (auto [starts, checks] : cases) {
        SCOPED_TRACE(starts);
        HalTest::WriteText(stat("orvalen-run.stat.ini"), "OVERALL_SYSTEM_STARTS=" + std::to_string(starts) + "\n");
        // The simulated motor is shared by the four starts, so without this the checks of earlier
        // rounds would be counted again.
        ZulSim::ClearRequestLog();
        auto lens = buildLens();
        EXPECT_EQ(requests("SMOTOR_IOCTL_SET_MECH_CHECK 1"), checks);
        // The logged loss is never lowered by a smaller measurement.
        EXPECT_EQ(lens->MeasuredMechStep(), 12);
    }
    // Four starts, three of them with a measurement, leave the log as it was: a loss that is not
    // above the logged 12 adds no section.
    EXPECT_EQ(HalTest::ReadText(stat("motor_mech_stop.ini")), "[0]\nms=9\nmv=1000\n[1]\nms=12\nmv=2000\n");
}

// A loss larger than the logged ones is added to the log with the moves at
// which it was measured, and the moves are compensated for it.
TEST_F(MotorizedLensTest, LargerStepLossIsLoggedAndCompensated) {
    HalTest::WriteText(stat("motor_mech_stop.ini"), "[0]\nms=5\nmv=100\n");
    HalTest::WriteText(stat("motor_moves.txt"), "1200000\n");
    auto lens = buildLens();
    ZulSim::FocusMotorState state;
    ASSERT_TRUE(ZulSim::GetFocusMotorState(state));
    // The case only means something if the simulated motor loses more than the logged 5 steps, so
    // this is settled before the log is compared.
    ASSERT_GT(state.mechanicalNumber, 5u);
    EXPECT_EQ(lens->MeasuredMechStep(), static_cast<int32_t>(state.mechanicalNumber));
    // The older section is kept and the new one follows it under the next index.
    EXPECT_EQ(HalTest::ReadText(stat("motor_mech_stop.ini")),
              "[0]\nms=5\nmv=100\n[1]\nms=" + std::to_string(state.mechanicalNumber) + "\nmv=1200000\n");
    Configuration configuration(500);
    ASSERT_TRUE(lens->Configure(&configuration));
    EXPECT_EQ(requests("SMOTOR_IOCTL_SET_MOVE_SECURE 34"), 1u);   // 36 less two steps of wear
    ASSERT_TRUE(ZulSim::GetFocusMotorState(state));
    EXPECT_EQ(state.steps, 34);
    EXPECT_EQ(state.rotor, 34);
}

TEST_F(MotorizedLensTest, WearThresholdsAndCompensation) {
    // The logged loss of 6 lies above the table's 3, which the compensation needs, and the start
    // counter below keeps a new measurement from replacing it.
    HalTest::WriteText(stat("motor_mech_stop.ini"), "[0]\nms=6\nmv=10\n");
    HalTest::WriteText(stat("orvalen-run.stat.ini"), "OVERALL_SYSTEM_STARTS=50\n");
    // The third and fourth cases have the same 1000 moves: with thresholds of 500 and 900 they
    // cost two steps, but a negative first value discards the whole pair, including the valid 900.
    // In the last case the second value is missing, so the 50 is ignored although 100 moves exceed
    // it.
    const struct {
        const char* moves;
        const char* thresholds;
        uint32_t reduction;
    } cases[] = {
        {"500000", "[th]\nfirst=380000\nsecond=1140000\n", 1},
        {"2000000", "[th]\nfirst=380000\nsecond=1140000\n", 2},
        {"1000", "[th]\nfirst=500\nsecond=900\n", 2},
        {"1000", "[th]\nfirst=-5\nsecond=900\n", 0},   // defaults
        {"100", "[th]\nfirst=50\n", 0},                // defaults: 100 moves, no wear
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.thresholds);
        HalTest::WriteText(stat("motor_moves.txt"), c.moves);
        HalTest::WriteText(root + "/media/recovery/Config/calib/mech_stop_th.ini", c.thresholds);
        auto lens = buildLens();
        ASSERT_EQ(lens->MeasuredMechStep(), 6);
        uint32_t target = 0;
        ASSERT_TRUE(lens->TargetSteps(500, target));
        EXPECT_EQ(target, 36u - c.reduction);
    }
}

// Rows of equal steps and a compensation larger than the target: the
// conversion stays defined and the target never wraps below step 0.
TEST_F(MotorizedLensTest, DegenerateTablesGiveDefinedResults) {
    // Both rows have step 1, so the difference between their steps is 0, and plain interpolation
    // from steps to distance would divide by it.
    HalTest::WriteText(root + "/media/recovery/Config/calib/calibration_table.ini",
                       "[0]\ndistance=50000\nsteps=1\ntemperature_sensor=0\ngain=1\ngain_multiplier=1\n"
                       "exposure=1\nlight_mode=0\nmech_stop_step=3\n[1]\ndistance=100000\nsteps=1\n"
                       "temperature_sensor=0\ngain=1\ngain_multiplier=1\nexposure=1\nlight_mode=0\n"
                       "mech_stop_step=3\n");
    HalTest::WriteText(stat("motor_mech_stop.ini"), "[0]\nms=9\nmv=10\n");
    HalTest::WriteText(stat("orvalen-run.stat.ini"), "OVERALL_SYSTEM_STARTS=50\n");
    HalTest::WriteText(stat("motor_moves.txt"), "2000000");
    auto lens = buildLens();
    uint32_t distance = 0;
    ASSERT_TRUE(lens->fromMotorStepsToDistanceMm(distance, 1));
    EXPECT_NEAR(distance, 500u, 1u);
    // Starting from 99 shows that the 0 below was really written by the call.
    uint32_t target = 99;
    ASSERT_TRUE(lens->TargetSteps(1000, target));   // step 1, two steps of wear
    // Step 1 less two steps of wear would be 4294967295 in an unsigned value; the target has to
    // stop at 0 instead.
    EXPECT_EQ(target, 0u);
    Configuration configuration(1000);
    ASSERT_TRUE(lens->Configure(&configuration));
    EXPECT_EQ(motorSteps(), 0);
}

TEST_F(MotorizedLensTest, FailedChecksAreRecordedAndClearedByTheNextGoodStart) {
    ASSERT_TRUE(ZulSim::SetFocusMotorEncoderSilent(true));
    // The self-test has to run after the encoder is silenced and before the lens is built, so that
    // the lens meets a motor that has already given its encoder up.
    ASSERT_TRUE(ZulSim::RunFocusMotorSelfTest());   // gives the encoder up
    HalTest::WriteText(stat("motor_moves.txt"), "1234\n");
    {
        testing::internal::CaptureStdout();
        // Build still succeeds without an encoder: homing falls back to a plain move and a reset
        // of the step count. The scope destroys this lens before the simulation is restarted
        // below.
        auto lens = buildLens();
        const std::string log = testing::internal::GetCapturedStdout();
        EXPECT_NE(log.find("<doMotorHoming> Homing failed. Trying without encoder"), std::string::npos);
        EXPECT_FALSE(lens->IsEncoderWorking());
    }
    EXPECT_GE(requests("SMOTOR_IOCTL_SET_MOVE 380"), 1u);
    EXPECT_GE(requests("SMOTOR_IOCTL_SET_RESET_STEPS 1"), 1u);
    EXPECT_EQ(HalTest::ReadText(stat("motor-last-startup-test-failed.txt")), "0 0 0");
    // The lifetime moves are read after the step-loss check.
    EXPECT_EQ(HalTest::ReadText(stat("motor-last-mech-test-failed.txt")), "0 0 0");

    // A new motor whose encoder works: the failed step-loss check is repeated,
    // and both files go.
    restartSimulation();
    HalTest::WriteText(stat("orvalen-run.stat.ini"), "OVERALL_SYSTEM_STARTS=50\n");
    ZulSim::ClearRequestLog();
    auto lens = buildLens();
    // A counter of 50 alone would skip the step-loss test, so these three checks come from the
    // failure file that the first start left behind.
    EXPECT_EQ(requests("SMOTOR_IOCTL_SET_MECH_CHECK 1"), 3u);
    EXPECT_FALSE(exists(stat("motor-last-startup-test-failed.txt")));
    EXPECT_FALSE(exists(stat("motor-last-mech-test-failed.txt")));
}

TEST_F(MotorizedLensTest, NoMotorNodeFailsTheBuild) {
    // The driver has to go before Build, which is where the device is opened.
    ZulSim::UnregisterDriver("/dev/smotor0");
    auto lens = makeLens();
    testing::internal::CaptureStdout();
    EXPECT_FALSE(lens->Build());
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("[MotorizedLens:21] <lowDeviceOpen> Motor device file open error!"), std::string::npos);
    Configuration configuration(500);
    // After a failed Build a move is refused, even for a distance within the range.
    EXPECT_FALSE(lens->Configure(&configuration));
}

// ---- Moves and retries -------------------------------------------------------------

TEST_F(MotorizedLensTest, ConfigureMovesOnceAndCallsBack) {
    HalTest::WriteText(stat("orvalen-run.stat.ini"), "OVERALL_SYSTEM_STARTS=50\n");
    auto lens = buildLens();
    int moved = 0;
    // The callback is a plain function with an untyped argument, so the lambda captures nothing
    // and reaches the counter through the pointer.
    lens->SetMovedCallback([](void* argument) { ++*static_cast<int*>(argument); }, &moved);
    Configuration configuration(1000);
    ASSERT_TRUE(lens->Configure(&configuration));
    EXPECT_EQ(motorSteps(), 19);
    EXPECT_EQ(moved, 1);
    // The request carries the steps still to go, not the position: 19 from step 0 here, and 0 for
    // the forced call below, when the motor already stands at 19.
    EXPECT_EQ(requests("SMOTOR_IOCTL_SET_MOVE_SECURE 19"), 1u);

    ZulSim::ClearRequestLog();
    ASSERT_TRUE(lens->Configure(&configuration));   // nothing to do
    EXPECT_TRUE(ZulSim::RequestLog().empty());
    ASSERT_TRUE(lens->applyConfiguration(&configuration, true));   // forced: zero steps, no callback
    EXPECT_EQ(requests("SMOTOR_IOCTL_SET_MOVE_SECURE 0"), 1u);
    EXPECT_EQ(moved, 1);

    // 2501 mm is one above the limit. Both entry points refuse it and the motor stays where it
    // was.
    Configuration tooFar(kMax + 1);
    EXPECT_FALSE(lens->Configure(&tooFar));
    EXPECT_FALSE(lens->applyConfiguration(&tooFar, false));
    EXPECT_EQ(motorSteps(), 19);

    uint32_t moves = 0;
    const uint32_t before = lens->TotalMoves();
    ASSERT_TRUE(lens->GetMotorMovesAndReset(moves));
    EXPECT_GT(moves, 0u);
    // The moves read from the motor are added to the lifetime total as its own counter is cleared,
    // so the second read gives 0 and nothing is counted twice.
    EXPECT_EQ(lens->TotalMoves(), before + moves);
    ASSERT_TRUE(lens->GetMotorMovesAndReset(moves));
    EXPECT_EQ(moves, 0u);
}

TEST_F(MotorizedLensTest, PositionBeyondTheRangeHomesOnceAndMovesWithoutEncoder) {
    HalTest::WriteText(stat("orvalen-run.stat.ini"), "OVERALL_SYSTEM_STARTS=50\n");
    auto lens = buildLens();
    // Set after the build, because the start-up homing would bring the position back into range.
    ASSERT_TRUE(ZulSim::SetFocusMotorSteps(500));
    ZulSim::ClearRequestLog();
    testing::internal::CaptureStdout();
    Configuration configuration(500);
    ASSERT_TRUE(lens->Configure(&configuration));
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("<configureMotor> Current step position is 500!"), std::string::npos);
    EXPECT_EQ(requests("SMOTOR_IOCTL_SET_HOMING 1"), 1u);
    // Homing brings the count back to 0, so all 36 steps are still to go, and they are made with
    // the plain request instead of the secure one.
    EXPECT_EQ(requests("SMOTOR_IOCTL_SET_MOVE 36"), 1u);
    EXPECT_EQ(requests("SMOTOR_IOCTL_SET_MOVE_SECURE 36"), 0u);
    EXPECT_EQ(motorSteps(), 36);
    ZulSim::FocusMotorState state;
    ASSERT_TRUE(ZulSim::GetFocusMotorState(state));
    EXPECT_EQ(state.rotor, 36);
}

TEST_F(MotorizedLensTest, FailedSecureMoveIsRetriedWithoutEncoder) {
    HalTest::WriteText(stat("orvalen-run.stat.ini"), "OVERALL_SYSTEM_STARTS=50\n");
    auto lens = buildLens();
    // The encoder goes silent only after the build, so start-up passes normally and the secure
    // move is the first to miss it.
    ASSERT_TRUE(ZulSim::SetFocusMotorEncoderSilent(true));
    ZulSim::ClearRequestLog();
    testing::internal::CaptureStdout();
    Configuration configuration(300);
    // The result is kept until the capture has ended. A fatal assertion before that would leave
    // the capture open and the log unprinted.
    const bool configured = lens->Configure(&configuration);
    const std::string log = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(configured) << log;
    EXPECT_NE(log.find("<configureMotor> Failed to move motor in a secure way! Trying without encoder."),
              std::string::npos);
    EXPECT_EQ(requests("SMOTOR_IOCTL_SET_MOVE_SECURE 57"), 1u);
    // The retry asks for the same 57 steps as the secure move, so the failed attempt must not have
    // advanced the step count.
    EXPECT_EQ(requests("SMOTOR_IOCTL_SET_MOVE 57"), 1u);
    EXPECT_EQ(motorSteps(), 57);
}

}  // namespace

}  // namespace motorized_lens_test
