// The application's inputs, outputs, LEDs and beeper over the HAL devices of
// a generated simulated camera: edges injected on GPIO lines reaching the
// subscribers, polarity applied once across both layers, configurations
// applied at start and the defaults at stop, and pulses as the simulated
// files show them.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "DigitalIOTestSupport.hpp"
#include "HalIMXBeeper.hpp"
#include "HalLinuxDigitalIO.hpp"
#include "HalLinuxLed.hpp"
#include "Input.hpp"
#include "Output.hpp"
#include "OwnerToken.hpp"
#include "RuntimeFakeDevices.h"
#include "ThreadPoolTestSupport.h"
#include "TimerBio.h"

namespace digital_io_test {

using namespace runtimetest;
using HalTest::WaitFor;
using VivedOzuzoveDezezazudNs::MakeShared;

namespace {

constexpr int InputGpio = 48;
constexpr int OutputGpio = 98;

// Every transition raised by an input, with the time stamps around it.
class Transitions {
public:
    void On(Input&, TransitionTypeEnum kind, unsigned long stamp) {
        std::lock_guard<std::mutex> lock(mutex);
        seen.emplace_back(kind, stamp);
    }
    size_t Count() {
        std::lock_guard<std::mutex> lock(mutex);
        return seen.size();
    }
    std::pair<TransitionTypeEnum, unsigned long> Last() {
        std::lock_guard<std::mutex> lock(mutex);
        return seen.back();
    }

    std::mutex mutex;
    std::vector<std::pair<TransitionTypeEnum, unsigned long>> seen;
    ZIDUD_INSTANCE_DELEGATE(Transitions, 3, handler, On, Input&, TransitionTypeEnum, unsigned long);
};

class DigitalIO : public HalTest::TimedTree {
protected:
    void SetUp() override {
        ASSERT_TRUE(EnsureRuntime());
        HalTest::TimedTree::SetUp();
    }
    void TearDown() override {
        listener.Stop();
        HalTest::TimedTree::TearDown();
    }
    std::string file(const std::string& path) const { return HalTest::ReadText(root + path); }

    HalNs::LINUX::InputListener listener;
};

// One truth table over both layers: for every polarity, electrical setup
// and HasPolarity flag, the kind raised for a rising and a falling line and
// the level read afterwards agree, and the line is inverted exactly once
// per setup 1 and once per polarity 0.
TEST_F(DigitalIO, InputEdgesAndLevelsFollowOneTruthTable) {
    for (bool hasPolarity : {false, true}) {
        HalNs::LINUX::LinuxInput device(new HalNs::Input::HardwareInfo(HalNs::INPUT_1, hasPolarity, 7, 112));
        ASSERT_TRUE(device.Build(&HalNs::GpioSysfsName, InputGpio, nullptr));
        ASSERT_FALSE(device.RawLevel()) << "each round starts from a low line";
        ASSERT_TRUE(listener.Start({&device}, ~0ull));
        SharedPtr<Input> input = MakeShared<Input>(device);
        ASSERT_TRUE(input);
        Transitions transitions;
        for (uint32_t polarity : {0u, 1u}) {
            for (uint32_t setup : {1u, 2u, 4u}) {
                ASSERT_TRUE(input->Configure({polarity, setup, 0}, SharedPtr<OwnerToken>()));
                ASSERT_TRUE(input->Start());
                input->SubscribeTransitions(transitions.handler, 3);
                for (int raw : {1, 0}) {
                    const size_t before = transitions.Count();
                    const unsigned long earliest = TIMERBIO_GetTimeUs();
                    ASSERT_TRUE(ZulSim::SetGpioValue(InputGpio, raw));
                    ASSERT_TRUE(WaitFor([&] { return transitions.Count() == before + 1; }));
                    const bool logical = ((raw == 1) != (setup == 1)) != (polarity == 0);
                    const auto [kind, stamp] = transitions.Last();
                    EXPECT_EQ(kind, logical ? EnteringExcitedState : ExitingExcitedState)
                        << hasPolarity << polarity << setup << raw;
                    EXPECT_EQ(input->GetLogicalLevel(), logical) << hasPolarity << polarity << setup << raw;
                    EXPECT_GE(stamp, earliest);
                    EXPECT_LE(stamp, TIMERBIO_GetTimeUs());
                }
                input->UnsubscribeTransitions(transitions.handler, 3);
                ASSERT_TRUE(input->Stop());
            }
        }
        input.Reset();
        listener.Stop();
    }
}

TEST_F(DigitalIO, InputConfigurationIsGuardedByOwnerAndSubscribers) {
    HalNs::LINUX::LinuxInput device(new HalNs::Input::HardwareInfo(HalNs::INPUT_1, false, 7, 0x0C));
    ASSERT_TRUE(device.Build(&HalNs::GpioSysfsName, InputGpio, nullptr));
    const HalNs::Input::Configuration eight(1, 4, 8);
    ASSERT_TRUE(device.Configure(&eight));
    SharedPtr<Input> input = MakeShared<Input>(device);
    ASSERT_TRUE(input);

    // Steps from the allowed debouncings; the default's id.
    const auto& steps = input->GetDebounceSteps();
    ASSERT_EQ(steps.Count(), 3);
    EXPECT_EQ(steps.Get(1).value, 100);
    EXPECT_EQ(steps.Get(2).id, 2);
    EXPECT_EQ(steps.Get(2).value, 500);
    int32_t id = -1;
    ASSERT_TRUE(input->GetDefaultDebounceId(id));
    EXPECT_EQ(id, 2);

    // Stopped: anything is stored, and a refused one keeps it from starting.
    ASSERT_TRUE(input->Configure({5, 4, 0}, SharedPtr<OwnerToken>()));
    EXPECT_FALSE(input->Start());
    EXPECT_FALSE(input->Stop());
    ASSERT_TRUE(input->Configure({1, 4, 0}, SharedPtr<OwnerToken>()));
    ASSERT_TRUE(input->Start());

    const SharedPtr<OwnerToken> token = MakeShared<OwnerToken>();
    const SharedPtr<OwnerToken> other = MakeShared<OwnerToken>();
    ASSERT_TRUE(token->TryOwn(SharedPtr<IOwningInitiziator>(input)));
    EXPECT_FALSE(input->Configure({0, 4, 0}, other));
    EXPECT_FALSE(input->Configure({0, 4, 0}, SharedPtr<OwnerToken>()));
    EXPECT_EQ(device.GetConfiguration().Polarity, 1u) << "an owner change reconfigures nothing";

    Transitions transitions;
    input->SubscribeTransitions(transitions.handler, 2);
    EXPECT_FALSE(input->Configure({0, 4, 0}, token)) << "refused while anybody listens";
    input->UnsubscribeTransitions(transitions.handler, 2);
    ASSERT_TRUE(input->Configure({0, 4, 4}, token));
    EXPECT_EQ(device.GetConfiguration().Polarity, 0u);
    EXPECT_FALSE(input->Configure({1, 4, 2}, token)) << "a step the device does not offer";
    EXPECT_EQ(input->GetConfiguration().Debouncing, 4u);

    // A default without a step of that time.
    FakeInput fake(HalNs::INPUT_2);
    ASSERT_TRUE(fake.Configure(&eight));
    SharedPtr<Input> plain = MakeShared<Input>(fake);
    EXPECT_EQ(plain->GetDebounceSteps().Count(), 1);
    EXPECT_FALSE(plain->GetDefaultDebounceId(id));
}

class DigitalOutputs : public DigitalIO {
protected:
    HalNs::LINUX::LinuxOutput* makeOutput(bool hasPolarity, uint32_t setups) {
        auto* info = new HalNs::Output::HardwareInfo(HalNs::OUTPUT_1, hasPolarity, setups, 1, {0, 1000, 1}, {0, 1000, 1});
        outputDevice = std::make_unique<HalNs::LINUX::LinuxOutput>(info);
        EXPECT_TRUE(outputDevice->Build(&HalNs::GpioSysfsName, OutputGpio, "/sys/class/misc/max14821_0/", 0, nullptr));
        return outputDevice.get();
    }
    // The first character of the line's value file.
    std::string value() const { return file("/sys/class/gpio/gpio98/value").substr(0, 1); }
    std::string stage() const { return file("/sys/class/misc/max14821_0/cq"); }

    std::unique_ptr<HalNs::LINUX::LinuxOutput> outputDevice;
};

TEST_F(DigitalOutputs, ConfigurationAtStartDefaultAtStop) {
    makeOutput(true, 7);
    SharedPtr<Output> output = MakeShared<Output>(*outputDevice);
    ASSERT_TRUE(output);
    const SharedPtr<OwnerToken> none;

    // Stopped: stored only, the driver stage is not touched.
    ZulSim::ClearRequestLog();
    ASSERT_TRUE(output->Configure({1, 2}, none));
    EXPECT_TRUE(ZulSim::RequestLog().empty());
    ASSERT_TRUE(output->Start());
    EXPECT_EQ(stage(), "8\n");
    EXPECT_EQ(outputDevice->GetConfiguration().ElectricalSetup, 2u);

    // An owner change leaves the device as it is.
    const SharedPtr<OwnerToken> token = MakeShared<OwnerToken>();
    ASSERT_TRUE(token->TryOwn(SharedPtr<IOwningInitiziator>(output)));
    token->ReleaseAll();
    EXPECT_EQ(outputDevice->GetConfiguration().ElectricalSetup, 2u);

    // Started: applied at once; Stop brings back the start-up default, the
    // next Start the stored configuration.
    ASSERT_TRUE(output->Configure({1, 4}, none));
    EXPECT_EQ(stage(), "24\n");
    ASSERT_TRUE(output->Stop());
    EXPECT_EQ(stage(), "40\n");
    EXPECT_EQ(outputDevice->GetConfiguration().ElectricalSetup, 1u);
    ASSERT_TRUE(output->Start());
    EXPECT_EQ(stage(), "24\n");
    output.Reset();
    EXPECT_EQ(stage(), "40\n") << "destruction brings back the default too";

    // A setup the hardware does not offer keeps the output stopped.
    makeOutput(true, 5);
    SharedPtr<Output> limited = MakeShared<Output>(*outputDevice);
    ASSERT_TRUE(limited->Configure({1, 2}, none));
    EXPECT_FALSE(limited->Start());
    EXPECT_FALSE(limited->Stop());
    EXPECT_FALSE(limited->SetValue(true, none)) << "a stopped output refuses to switch";
}

TEST_F(DigitalOutputs, LevelWrittenForPolarityAndHardware) {
    struct Case {
        bool hasPolarity;
        uint32_t polarity;
        const char* onText;
    } cases[] = {{false, 0, "0"}, {false, 1, "1"}, {true, 0, "1"}, {true, 1, "1"}};
    for (const Case& c : cases) {
        makeOutput(c.hasPolarity, 7);
        SharedPtr<Output> output = MakeShared<Output>(*outputDevice);
        ASSERT_TRUE(output->Configure({c.polarity, 4}, SharedPtr<OwnerToken>()));
        ASSERT_TRUE(output->Start());
        ASSERT_TRUE(output->SetValue(true, SharedPtr<OwnerToken>()));
        EXPECT_EQ(value(), c.onText) << c.hasPolarity << c.polarity;
        ASSERT_TRUE(output->SetValue(false, SharedPtr<OwnerToken>()));
        EXPECT_EQ(value(), std::string(c.onText) == "1" ? "0" : "1") << c.hasPolarity << c.polarity;
        output.Reset();
        outputDevice.reset();
    }
}

TEST_F(DigitalOutputs, PulsesOfOutputLedAndBeeper) {
    makeOutput(true, 7);
    SharedPtr<Output> output = MakeShared<Output>(*outputDevice);
    auto* ledInfo = HalNs::LINUX::LinuxLed::ExtractHardwareInfo(
        HalNs::LED_HMI_STATUS, {"/sys/class/leds/HMI_status/brightness"}, false);
    HalNs::LINUX::LinuxLed ledDevice(ledInfo);
    ASSERT_TRUE(ledDevice.Build());
    SharedPtr<Led> led = MakeShared<Led>(ledDevice);
    HalNs::IMX::Beeper beeperDevice(
        HalNs::IMX::Beeper::ExtractHardwareInfo(HalNs::BEEPER_INTERNAL, HalNs::PlatformData_IMX{}));
    ASSERT_TRUE(beeperDevice.Build());
    SharedPtr<Beeper> beeper = MakeShared<Beeper>(beeperDevice);
    ASSERT_TRUE(output && led && beeper);
    const SharedPtr<OwnerToken> none;
    const std::string brightness = "/sys/class/leds/HMI_status/brightness";
    const std::string enable = "/sys/class/pwm/pwmchip0/pwm0/enable";

    // Stopped components do not pulse.
    EXPECT_FALSE(led->Pulse(20, none));
    led->SetValue(true, none);
    EXPECT_EQ(file(brightness), "0\n");

    ASSERT_TRUE(output->Start());
    ASSERT_TRUE(led->Start());
    ASSERT_TRUE(beeper->Start());
    EXPECT_FALSE(output->Pulse(0, none));

    ASSERT_TRUE(output->Pulse(20, none));
    ASSERT_TRUE(led->Pulse(20, none));
    ASSERT_TRUE(beeper->Pulse(20, none));
    // Each is switched off at the end of its pulse, on the fine timer's thread.
    EXPECT_TRUE(WaitFor([&] { return value() == "0"; }));
    EXPECT_TRUE(WaitFor([&] { return file(brightness) == "0\n"; }));
    EXPECT_TRUE(WaitFor([&] { return file(enable) == "0\n"; }));

    // A long pulse shows the on state; another token cannot pulse an owned LED.
    ASSERT_TRUE(output->Pulse(60000, none));
    EXPECT_EQ(value(), "1");
    ASSERT_TRUE(output->SetValue(false, none));
    EXPECT_EQ(value(), "0");
    ASSERT_TRUE(led->Pulse(60000, none));
    ASSERT_TRUE(beeper->Pulse(60000, none));
    EXPECT_EQ(file(brightness), "255\n");
    EXPECT_EQ(file(enable), "1\n");
    const SharedPtr<OwnerToken> token = MakeShared<OwnerToken>();
    ASSERT_TRUE(token->TryOwn(SharedPtr<IOwningInitiziator>(led)));
    EXPECT_FALSE(led->Pulse(10, none));
    led->SetValue(false, token);   // the owner's switch ends the pulse
    EXPECT_EQ(file(brightness), "0\n");
    beeper->Enable(false, none);
    EXPECT_EQ(file(enable), "0\n");

    // The beeper's tone: configured while started, refused outside the
    // hardware's range, the default back at stop.
    ASSERT_TRUE(beeper->Configure({1, 1550000}, none));
    EXPECT_EQ(file("/sys/class/pwm/pwmchip0/pwm0/period"), "645161\n");
    EXPECT_FALSE(beeper->Configure({1, 3000001}, none));
    EXPECT_EQ(beeper->GetConfiguration().frequency, 1550000u);
    ASSERT_TRUE(beeper->Stop());
    EXPECT_EQ(file("/sys/class/pwm/pwmchip0/pwm0/period"), "646000\n");
}

}  // namespace

}  // namespace digital_io_test
