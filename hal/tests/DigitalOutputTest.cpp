// Digital outputs on a simulated tree: the check's masks and ranges, the
// max14821 and mode set-up tables, writing a configuration once, failures
// that are not taken as current, and the value file.
#include <gtest/gtest.h>

#include "DigitalIOTestSupport.hpp"
#include "HalIMXContext.hpp"
#include "HalLinuxDigitalIO.hpp"

namespace digital_output_test {

using namespace HalNs;
using LINUX::LinuxOutput;

namespace {

// The paths in this fixture and its tests contain gpio98 as text and have to change together with
// this number.
constexpr int Gpio = 98;
// The path is given without the simulation root, which the tests put in front when they read a
// file. The closing slash is needed because file names such as cq are appended directly.
const char* const Folder = "/sys/class/misc/max14821_0/";

// The fixture owns one output on a simulated line. Tests call make() to build it, change it
// through Configure or SetValue, and then compare the sysfs files and the simulator's request log
// with what should have been written.
class DigitalOutput : public HalTest::TimedTree {
protected:
    void TearDown() override {
        delete output;
        HalTest::TimedTree::TearDown();
    }
    // A negative modeChannel builds an output without a mode setter, and its mask then allows mode
    // 1 only. Otherwise the mask is 3, modes 1 and 2.
    LinuxOutput* make(int32_t channel, int32_t modeChannel) {
        const bool modes = modeChannel >= 0;
        output = new LinuxOutput(new Output::HardwareInfo(OUTPUT_1, true, 7, modes ? 3 : 1, {0, 1000, 1}, {0, 1000, 1}));
        std::unique_ptr<LinuxOutput::IModeSetter> setter;
        if (modes) {
            setter = std::make_unique<IMX::DigitalIOManagerModeSetter>(modeChannel);
        }
        EXPECT_TRUE(output->Build(&GpioSysfsName, Gpio, Folder, channel, std::move(setter)));
        // Cleared after Build, so that a test's log begins with its own requests.
        ZulSim::ClearRequestLog();
        return output;
    }
    std::string value() const { return HalTest::ReadText(root + "/sys/class/gpio/gpio98/value"); }
    std::string activeLow() const { return HalTest::ReadText(root + "/sys/class/gpio/gpio98/active_low"); }
    std::vector<std::string> stageLog() const {
        std::vector<std::string> lines;
        for (const std::string& line : ZulSim::RequestLog()) {
            // rfind with position 0 tests for a prefix. Only requests to the max14821 and to the
            // output side of the digitalIO manager are kept, in the order they were made; GPIO
            // requests are left out.
            const bool stage = line.rfind("max14821 max14821_", 0) == 0 || line.rfind("digitalIO output", 0) == 0;
            if (stage) {
                lines.push_back(line);
            }
        }
        return lines;
    }

    LinuxOutput* output = nullptr;
};

TEST_F(DigitalOutput, CheckFollowsTheMasksAndRanges) {
    // The first three fields are polarity, set-up and mode. Set-up 3 and mode 3 are refused
    // because they combine two bits, even though both bits are in the masks. The last two fields
    // accept 1000 but not 1001, so the upper limit is inclusive.
    struct Case {
        Output::Configuration configuration;
        bool withModes, withoutModes;
    } cases[] = {
        {{1, 1, 1, 0, 0}, true, true},       {{0, 4, 1, 1000, 1000}, true, true},
        {{1, 2, 2, 0, 0}, true, false},      {{1, 1, 4, 0, 0}, false, false},
        {{2, 1, 1, 0, 0}, false, false},     {{1, 3, 1, 0, 0}, false, false},
        {{1, 8, 1, 0, 0}, false, false},     {{1, 1, 1, 1001, 0}, false, false},
        {{1, 1, 1, 0, 1001}, false, false},  {{1, 1, 3, 0, 0}, false, false},
    };
    // Neither output is built; the check works from the hardware info alone.
    LinuxOutput withModes(new Output::HardwareInfo(OUTPUT_1, true, 7, 3, {0, 1000, 1}, {0, 1000, 1}));
    LinuxOutput withoutModes(new Output::HardwareInfo(OUTPUT_1, true, 7, 1, {0, 1000, 1}, {0, 1000, 1}));
    for (const Case& c : cases) {
        const auto& k = c.configuration;
        EXPECT_EQ(withModes.CheckConfiguration(&k), c.withModes) << k.Polarity << k.ElectricalSetup << k.Mode;
        EXPECT_EQ(withoutModes.CheckConfiguration(&k), c.withoutModes) << k.Polarity << k.ElectricalSetup << k.Mode;
    }
    // Mode 4 passes where the mask has it.
    LinuxOutput wide(new Output::HardwareInfo(OUTPUT_1, true, 7, 7, {0, 1000, 1}, {0, 1000, 1}));
    const Output::Configuration four(1, 1, 4, 0, 0);
    EXPECT_TRUE(wide.CheckConfiguration(&four));
}

TEST_F(DigitalOutput, BuildDrivesTheLineLowAndWritesNoConfiguration) {
    make(0, -1);
    EXPECT_EQ(HalTest::ReadText(root + "/sys/class/gpio/gpio98/direction"), "out");
    EXPECT_EQ(value(), "0\n");
    // Channel 0 belongs to the file cq and channel 1 to dio. Build leaves the stage at 0 until a
    // configuration is written.
    EXPECT_EQ(HalTest::ReadText(root + Folder + "cq"), "0\n");
    EXPECT_TRUE(output->SetValue(1));
    EXPECT_EQ(value(), "1\n");
    EXPECT_EQ(output->GetValue(), 1);
    EXPECT_TRUE(output->SetValue(0));
    EXPECT_EQ(value(), "0\n");
}

// Set-up table: active_low and the channel's number after "0".
TEST_F(DigitalOutput, Max14821SetupTable) {
    // The number depends on the set-up alone, while active_low depends on both: set-up 2 inverts
    // it. Polarity 1 gives "0" with set-up 1 but "1" with set-up 2.
    struct Case {
        uint32_t setup, polarity;
        const char* activeLow;
        const char* number;
    } cases[] = {
        {1, 1, "0", "40"}, {1, 0, "1", "40"}, {2, 1, "1", "8"},
        {2, 0, "0", "8"},  {4, 1, "0", "24"}, {4, 0, "1", "24"},
    };
    make(1, -1);
    // The value is set to 1 beforehand, since with 0 the check in the loop could not show an
    // inversion that was left uncorrected.
    ASSERT_TRUE(output->SetValue(1));
    for (const Case& c : cases) {
        ZulSim::ClearRequestLog();
        const Output::Configuration configuration(c.polarity, c.setup, 1, 0, 0);
        ASSERT_TRUE(output->Configure(&configuration)) << c.setup << c.polarity;
        EXPECT_EQ(stageLog(), (std::vector<std::string>{"max14821 max14821_0/dio 0",
                                                        std::string("max14821 max14821_0/dio ") + c.number}))
            << c.setup << c.polarity;
        EXPECT_EQ(activeLow(), std::string(c.activeLow) + "\n") << c.setup << c.polarity;
        // A change of active_low flips what the value file shows, so the output has to write its
        // value again after switching it.
        EXPECT_EQ(value(), "1\n") << "the stored value is written again";
    }
    EXPECT_EQ(HalTest::ReadText(root + Folder + "dio"), "24\n");
}

TEST_F(DigitalOutput, SameConfigurationTwiceWritesOnce) {
    make(0, 0);
    const Output::Configuration configuration(1, 4, 2, 10, 20);
    ASSERT_TRUE(output->Configure(&configuration));
    // The stage is set to 0, then to its number, and the mode follows last. Mode 2 of the
    // configuration is sent to the manager as 1, and mode 1 as 0.
    EXPECT_EQ(stageLog(), (std::vector<std::string>{"max14821 max14821_0/cq 0", "max14821 max14821_0/cq 24",
                                                    "digitalIO output 0 mode 1"}));
    ZulSim::ClearRequestLog();
    ASSERT_TRUE(output->Configure(&configuration));
    EXPECT_TRUE(stageLog().empty());
    const Output::Configuration mode1(1, 4, 1, 10, 20);
    ASSERT_TRUE(output->Configure(&mode1));
    EXPECT_EQ(stageLog().back(), "digitalIO output 0 mode 0") << "the record's other fields go back unchanged";
    EXPECT_EQ(output->GetConfiguration().Mode, 1u);
}

// A failed step leaves the previous configuration current, so that the same
// configuration is tried again.
TEST_F(DigitalOutput, FailedStepIsNotCurrentAndIsRetried) {
    make(0, 0);
    const Output::Configuration first(1, 1, 1, 0, 0);
    ASSERT_TRUE(output->Configure(&first));
    // Without the device the mode step fails, and it comes after the max14821 has already been
    // written. The failure therefore happens halfway through a configuration.
    ZulSim::UnregisterDriver("/dev/digitalIO0");
    const Output::Configuration second(1, 2, 2, 0, 0);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(output->Configure(&second));
    EXPECT_NE(testing::internal::GetCapturedStdout().find(" - Error - Failed to open /dev/digitalIO0: "),
              std::string::npos);
    EXPECT_FALSE(output->IsConfigurationValid());
    EXPECT_TRUE(output->GetConfiguration().Equals(first));

    ZulSim::RegisterDigitalIOManager();
    ZulSim::ClearRequestLog();
    EXPECT_TRUE(output->Configure(&second));
    // All three requests are repeated, including the two to the max14821 that had succeeded the
    // first time.
    EXPECT_EQ(stageLog().size(), 3u) << "written again";
    EXPECT_TRUE(output->GetConfiguration().Equals(second));

    // Configuring back after a failure writes too, although equal to the current one.
    ZulSim::UnregisterDriver("/dev/digitalIO0");
    testing::internal::CaptureStdout();
    EXPECT_FALSE(output->Configure(&first));
    testing::internal::GetCapturedStdout();
    ZulSim::RegisterDigitalIOManager();
    ZulSim::ClearRequestLog();
    // The second configuration is still the current one, so comparing alone would skip the write.
    // The failure in between has marked it as not valid, and that forces all three requests again.
    EXPECT_TRUE(output->Configure(&second));
    EXPECT_EQ(stageLog().size(), 3u);
}

TEST_F(DigitalOutput, UnknownChannelAndModeAreErrors) {
    // Build accepts the unknown channel; the error appears only when a configuration is written.
    make(2, -1);
    const Output::Configuration configuration(1, 1, 1, 0, 0);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(output->Configure(&configuration));
    EXPECT_NE(testing::internal::GetCapturedStdout().find(" - Error - Unrecognized Max id: 2 !"), std::string::npos);
    IMX::DigitalIOManagerModeSetter setter(0);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(setter.SetOutputMode(4));
    EXPECT_NE(testing::internal::GetCapturedStdout().find(" - Error - Invalid output mode 4"), std::string::npos);
}

TEST_F(DigitalOutput, FailedValueWriteIsReported) {
    output = new LinuxOutput(new Output::HardwareInfo(OUTPUT_1, true, 7, 1, {0, 1000, 1}, {0, 1000, 1}));
    testing::internal::CaptureStdout();
    // The output is created without make(), so no value file has been opened for it.
    EXPECT_FALSE(output->SetValue(1)) << "never built: no line";
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(output->GetValue(), 1) << "the value asked for is kept";
}

TEST_F(DigitalOutput, ContextBuildsOutputs) {
    PlatformData_IMX data;
    data.HasOutput1 = 1;
    IMX::R510QContext context({17, 3}, data);
    const int32_t line = IMX::IMXContext::getLinuxGpioId(3, 2);
    // The id is 3 * 32 + 2 = 98, the line that the rest of these tests use.
    ASSERT_EQ(line, 98);
    ASSERT_TRUE(context.createOutput(OUTPUT_1, line, Folder, 0, 0));
    // An output that the platform data does not enable is skipped with success, so the list still
    // holds one entry.
    EXPECT_TRUE(context.createOutput(OUTPUT_2, line + 1, Folder, 1, 1)) << "not available";
    ASSERT_EQ(context.GetOutputs().size(), 1u);
    const auto* info = context.GetOutput(OUTPUT_1)->GetHardwareInfo();
    EXPECT_EQ(info->Modes, 3u);
    EXPECT_EQ(info->PulseDelay.Max, 1000u);
    const Output::Configuration configuration(1, 2, 2, 0, 0);
    EXPECT_TRUE(context.GetOutput(OUTPUT_1)->Configure(&configuration));
}

}  // namespace

}  // namespace digital_output_test
