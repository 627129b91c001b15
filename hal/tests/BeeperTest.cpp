// The beeper on the simulated PWM controller: build, the period and duty
// numbers and their write order, the frequency check, enabling.
#include <gtest/gtest.h>

#include "DigitalIOTestSupport.hpp"
#include "HalIMXBeeper.hpp"

namespace beeper_test {

using namespace HalNs;

namespace {

class BeeperDevice : public HalTest::TimedTree {
protected:
    // The beeper goes before the tree, because its destructor still writes to the PWM files there.
    // Deleting null is harmless for tests that made none.
    void TearDown() override {
        delete beeper;
        HalTest::TimedTree::TearDown();
    }
    // Clears the log after building, so that writes() shows only what the test itself causes.
    IMX::Beeper* make() {
        beeper = new IMX::Beeper(IMX::Beeper::ExtractHardwareInfo(BEEPER_INTERNAL, PlatformData_IMX{}));
        EXPECT_TRUE(beeper->Build());
        ZulSim::ClearRequestLog();
        return beeper;
    }
    // The PWM writes, without opens and closes.
    static std::vector<std::string> writes() {
        std::vector<std::string> lines;
        for (const std::string& line : ZulSim::RequestLog()) {
            if (line.rfind("pwm ", 0) == 0 && line.find(" open ") == std::string::npos &&
                line.find(" close ") == std::string::npos) {
                lines.push_back(line);
            }
        }
        return lines;
    }
    IMX::Beeper* beeper = nullptr;
};

TEST_F(BeeperDevice, BuildExportsAndInvertsWithoutSounding) {
    beeper = new IMX::Beeper(IMX::Beeper::ExtractHardwareInfo(BEEPER_INTERNAL, PlatformData_IMX{}));
    ASSERT_TRUE(beeper->Build());
    EXPECT_EQ(writes(), (std::vector<std::string>{"pwm export 0", "pwm polarity inversed"}));
    // A second build succeeds but logs an error.
    testing::internal::CaptureStdout();
    EXPECT_TRUE(beeper->Build());
    EXPECT_NE(testing::internal::GetCapturedStdout().find(" - Error - [Beeper:1] <Build> Device just built."),
              std::string::npos);
    EXPECT_FALSE(beeper->IsEnabled());
    EXPECT_EQ(HalTest::ReadText(root + "/sys/class/pwm/pwmchip0/pwm0/enable"), "0\n");
}

// The expected period is 10^12 / frequency in nanoseconds, so the frequency counts thousandths of
// a hertz: 1547987 gives 646000. The duty is half the period, rounded up when odd: 645161 gives
// 322581. The duty first drops to 1 because Linux PWM refuses a period shorter than the current
// duty.
TEST_F(BeeperDevice, PeriodAndDutyNumbersAndWriteOrder) {
    make();
    const Beeper::Configuration standard(3, 1547987);
    ASSERT_TRUE(beeper->Configure(&standard));
    EXPECT_EQ(writes(), (std::vector<std::string>{"pwm duty_cycle 1", "pwm period 646000", "pwm duty_cycle 323000"}));

    ZulSim::ClearRequestLog();
    ASSERT_TRUE(beeper->Configure(&standard));
    EXPECT_TRUE(writes().empty()) << "the same configuration is not written again";

    beeper->Enable(true);
    EXPECT_TRUE(beeper->IsEnabled());
    ZulSim::ClearRequestLog();
    // On a sounding beeper the same three writes are enclosed by switching the output off and on
    // again.
    const Beeper::Configuration higher(0, 1550000);
    ASSERT_TRUE(beeper->Configure(&higher));
    EXPECT_EQ(writes(), (std::vector<std::string>{"pwm enable 0", "pwm duty_cycle 1", "pwm period 645161",
                                                  "pwm duty_cycle 322581", "pwm enable 1"}));
    EXPECT_EQ(HalTest::ReadText(root + "/sys/class/pwm/pwmchip0/pwm0/period"), "645161\n");
}

// The limit of 3000000 is itself allowed and one more is not. A volume of 99 passes, as this
// beeper has no volume control.
TEST_F(BeeperDevice, FrequencyCheck) {
    make();
    struct Case {
        uint32_t volume, frequency;
        bool ok;
    } cases[] = {
        {3, 3000000, true}, {99, 1, true}, {3, 3000001, false},
        // No period for 0 Hz.
        {3, 0, false},
    };
    for (const Case& c : cases) {
        const Beeper::Configuration configuration(c.volume, c.frequency);
        EXPECT_EQ(beeper->CheckConfiguration(&configuration), c.ok) << c.frequency;
    }
    const Beeper::Configuration top(3, 3000000);
    ASSERT_TRUE(beeper->Configure(&top));
    // 10^12 / 3000000 is 333333 after truncation, and its half, 166666.5, rounds up to 166667. The
    // period is the second of the three writes, hence index 1.
    EXPECT_EQ(writes().back(), "pwm duty_cycle 166667");
    EXPECT_EQ(writes()[1], "pwm period 333333");
}

// IsEnabled must follow the write that succeeded, not the request: without a build the write fails
// and the beeper stays reported as off.
TEST_F(BeeperDevice, EnableReportsOnlyWhatWasWrittenAndDestructionSilences) {
    IMX::Beeper unbuilt(IMX::Beeper::ExtractHardwareInfo(BEEPER_INTERNAL, PlatformData_IMX{}));
    testing::internal::CaptureStdout();
    unbuilt.Enable(true);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[Beeper:1] <Enable> Device not built!"), std::string::npos);
    EXPECT_NE(out.find("[Beeper:1] <Enable> writeToFile() error!"), std::string::npos);
    EXPECT_FALSE(unbuilt.IsEnabled()) << "the output did not switch on";

    make();
    beeper->Enable(true);
    EXPECT_EQ(HalTest::ReadText(root + "/sys/class/pwm/pwmchip0/pwm0/enable"), "1\n");
    // The destructor itself must silence the output. The pointer is then cleared so that TearDown
    // does not delete the beeper twice.
    delete beeper;
    beeper = nullptr;
    EXPECT_EQ(HalTest::ReadText(root + "/sys/class/pwm/pwmchip0/pwm0/enable"), "0\n");
}

// The context has to offer the beeper under its function, with the frequency limit and default
// that the tests above rely on.
TEST_F(BeeperDevice, ContextCreatesTheInternalBeeper) {
    IMX::R510QContext context({17, 3}, PlatformData_IMX{});
    ASSERT_TRUE(context.createBeeper());
    IBeeper* internal = context.GetBeeper(BEEPER_INTERNAL);
    ASSERT_NE(internal, nullptr);
    EXPECT_EQ(internal->GetHardwareInfo()->AllowedFrequency.Max, 3000000u);
    EXPECT_FALSE(internal->GetHardwareInfo()->HasVolumeControl);
    EXPECT_EQ(internal->GetDefaultConfiguration().Frequency, 1547987u);
    testing::internal::CaptureStdout();
    // A function that is not a beeper yields null and a log line with its number, here 3 for
    // INPUT_1.
    EXPECT_EQ(IMX::Beeper::ExtractHardwareInfo(INPUT_1, PlatformData_IMX{}), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("[Beeper] <ExtractHardwareInfo> Invalid function id (3)!"),
              std::string::npos);
}

}  // namespace

}  // namespace beeper_test
