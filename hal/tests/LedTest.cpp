// LEDs on simulated LED-class files: texts written, inversion, several
// files, configuration, pulses on the fine timer, the context's builder,
// and the RGB feedback lamp's levels through its proxy LEDs.
#include <gtest/gtest.h>

#include "DigitalIOTestSupport.hpp"
#include "HalIMXContext.hpp"
#include "HalLinuxLed.hpp"

namespace led_test {

using namespace HalNs;
using HalTest::WaitFor;

namespace {

// Drives LEDs through their brightness files and reads the files back to see what was written.
// Paths handed to the code start at this directory, while the fixture puts the simulated root in
// front when it reads. Single LEDs come from the context's builder or are built directly from
// hardware information; the RGB lamp instead has three proxy LEDs that share one pair of handlers,
// so switching one colour changes the level of the others.
const std::string Leds = "/sys/class/leds/";

class Leds510 : public HalTest::TimedTree {
protected:
    std::string text(const std::string& name) const { return HalTest::ReadText(root + Leds + name + "/brightness"); }
    PlatformData_IMX data;
    // The context takes data in its constructor, and members are initialised in the order of
    // declaration, so data has to stay above it.
    IMX::R510QContext context{{17, 3}, data};
};

TEST_F(Leds510, FileTextsPlainInvertedAndTwoFiles) {
    ASSERT_TRUE(context.createLinuxLed(LED_HMI_STATUS, false, Leds + "HMI_status/brightness"));
    ILed* status = context.GetLed(LED_HMI_STATUS);
    ASSERT_NE(status, nullptr);
    status->SetValue(true);
    EXPECT_EQ(text("HMI_status"), "255\n");
    EXPECT_TRUE(status->GetValue());
    status->SetValue(false);
    EXPECT_EQ(text("HMI_status"), "0\n");

    {
        auto* info = LINUX::LinuxLed::ExtractHardwareInfo(LED_POINTER, {Leds + "AIMING_1/brightness",
                                                                         Leds + "AIMING_2/brightness"}, true);
        LINUX::LinuxLed pointer(info);
        // Build already writes the dark level, which is 255 for an inverted LED, before any
        // SetValue call.
        ASSERT_TRUE(pointer.Build());
        EXPECT_EQ(text("AIMING_1"), "255\n") << "inverted: dark is 255";
        EXPECT_EQ(text("AIMING_2"), "255\n");
        pointer.SetValue(true);
        EXPECT_EQ(text("AIMING_1"), "0\n");
        EXPECT_EQ(text("AIMING_2"), "0\n");
    }
    // The LED was lit, with "0" in the file, when the inner braces ended its life, so this 255 can
    // only come from the destructor.
    EXPECT_EQ(text("AIMING_1"), "255\n") << "destruction darkens";

    // One of two files missing: the LED works with the other.
    auto* info = LINUX::LinuxLed::ExtractHardwareInfo(LED_GREEN_SPOT, {Leds + "MISSING/brightness",
                                                                        Leds + "GREEN_SPOT/brightness"}, false);
    LINUX::LinuxLed spot(info);
    // One file that opens is enough for Build to succeed; OpenFiles tells how many did.
    ASSERT_TRUE(spot.Build());
    EXPECT_EQ(spot.OpenFiles(), 1u);
    spot.SetValue(true);
    EXPECT_EQ(text("GREEN_SPOT"), "255\n");
}

TEST_F(Leds510, ConfigurationAndBuilderErrors) {
    ASSERT_TRUE(context.createLinuxLed(LED_HMI_STATUS, false, Leds + "HMI_status/brightness"));
    ASSERT_TRUE(context.createLinuxLed(LED_HMI_COM, false, Leds + "HMI_com/brightness"));
    ILed* status = context.GetLed(LED_HMI_STATUS);
    ILed* com = context.GetLed(LED_HMI_COM);
    // Read as bits, 13 contains 4 but not 2, which matches the results below: this LED takes mode
    // 4 and refuses mode 2. The refused call leaves the earlier configuration in place.
    EXPECT_EQ(com->GetHardwareInfo()->Modes, 13u);
    const Led::Configuration color2(2, 1), mode4(1, 4), mode2(1, 2);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(status->Configure(&color2));
    EXPECT_FALSE(status->Configure(&mode4));
    EXPECT_TRUE(com->Configure(&mode4));
    EXPECT_FALSE(com->Configure(&mode2));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(com->GetConfiguration().Mode, 4u);

    testing::internal::CaptureStdout();
    EXPECT_FALSE(context.createLinuxLed(LED_HMI_TRIGGER, false, ""));
    EXPECT_FALSE(context.createLinuxLed(LED_HMI_READY, false, Leds + "NONE/brightness"));
    // An LED this board does not have is no error: the call returns true and adds nothing to the
    // error list, but no LED is created. Callers therefore have to check GetLed for null even
    // after success. The two calls before it do fail, and their errors are kept in call order.
    EXPECT_TRUE(context.createLinuxLed(LED_RED_SPOT, false, Leds + "RED_SPOT/brightness")) << "not available";
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(" - Error - [LinuxLed:12] <Build> lowDeviceOpen() failed!"), std::string::npos) << out;
    std::vector<IContext::Error> errors;
    ASSERT_TRUE(context.GetErrors(errors));
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0].Text, "No valid file name!");
    EXPECT_EQ(errors[1].Text, "Building failed!");
    EXPECT_EQ(context.GetLed(LED_RED_SPOT), nullptr);
}

TEST_F(Leds510, PulseSwitchesOffOnTheTimerAndZeroIsRefused) {
    ASSERT_TRUE(context.createLinuxLed(LED_HMI_READY, false, Leds + "HMI_ready/brightness"));
    ILed* ready = context.GetLed(LED_HMI_READY);
    EXPECT_FALSE(ready->Pulse(0));
    EXPECT_FALSE(ready->Pulse(-5));
    EXPECT_FALSE(ready->GetValue()) << "a refused pulse leaves the LED off";
    EXPECT_EQ(text("HMI_ready"), "0\n");

    ASSERT_TRUE(ready->Pulse(20));
    EXPECT_TRUE(ready->GetValue());
    // The pulse may end at any moment, so the 255 is looked up among the recorded lines and not in
    // the file, which could already be back at 0.
    EXPECT_TRUE(HalTest::HasLine("led HMI_ready 255"));
    ASSERT_TRUE(WaitFor([&] { return !ready->GetValue(); }));
    // The file is read only after GetValue has turned false, so the 0 must be written by the time
    // the LED reports off.
    EXPECT_EQ(text("HMI_ready"), "0\n");
}

class Leds610 : public Leds510 {
protected:
    // Selects the simulated board for the tree. The inherited context remains the R510Q one, and
    // the test below works without it.
    const char* Board() const override { return "r610q"; }
};

TEST_F(Leds610, RgbLevelsThroughProxyLeds) {
    LINUX::RGBLedHandlers handlers;
    handlers.horizontal.reset(LINUX::RGBLedHandler::New(Leds + "RED_FB_360_H/brightness",
                                                        Leds + "GREEN_FB_360_H/brightness",
                                                        Leds + "BLU_FB_360_H/brightness", 128, true));
    handlers.vertical.reset(LINUX::RGBLedHandler::New(Leds + "RED_FB_360_V/brightness",
                                                      Leds + "GREEN_FB_360_V/brightness",
                                                      Leds + "BLU_FB_360_V/brightness", 128, true));
    ASSERT_TRUE(handlers.horizontal && handlers.vertical);
    EXPECT_EQ(text("BLU_FB_360_V"), "255\n");
    // The proxies keep a pointer to handlers, which is declared before them and so is destroyed
    // after them.
    ProxyLed red(new Led::HardwareInfo(LED_RED_FB_360, 1, 1), &LINUX::rgbSetRed, &handlers);
    ProxyLed green(new Led::HardwareInfo(LED_GREEN_FB_360, 1, 1), &LINUX::rgbSetGreen, &handlers);
    ProxyLed blue(new Led::HardwareInfo(LED_BLUE_FB_360, 1, 1), &LINUX::rgbSetBlue, &handlers);
    ASSERT_TRUE(red.Build() && green.Build() && blue.Build());

    // The steps build on each other and must run in this order. The level 128 is divided among the
    // lit colours and written inverted: one colour gives 255 - 128 = 127, two give 255 - 64 = 191,
    // three give 255 - 42 = 213 because 128 / 3 is rounded down. A dark colour stays at 255.
    struct Step {
        ProxyLed* led;
        bool on;
        const char* red;
        const char* green;
        const char* blue;
    } steps[] = {
        {&red, true, "127", "255", "255"},  {&green, true, "191", "191", "255"},
        {&blue, true, "213", "213", "213"}, {&blue, false, "191", "191", "255"},
        {&red, false, "255", "127", "255"},
    };
    for (const Step& s : steps) {
        s.led->SetValue(s.on);
        for (const char* side : {"_H", "_V"}) {
            EXPECT_EQ(text(std::string("RED_FB_360") + side), std::string(s.red) + "\n") << side;
            EXPECT_EQ(text(std::string("GREEN_FB_360") + side), std::string(s.green) + "\n") << side;
            EXPECT_EQ(text(std::string("BLU_FB_360") + side), std::string(s.blue) + "\n") << side;
        }
    }
    EXPECT_TRUE(green.GetValue());
    EXPECT_FALSE(red.GetValue());

    testing::internal::CaptureStdout();
    // Unlike a single LED with two files, an RGB handler needs all three: one missing file makes
    // New return null. The message names the path without the simulated root.
    EXPECT_EQ(LINUX::RGBLedHandler::New(Leds + "RED_FB_360/brightness", Leds + "NONE/brightness",
                                        Leds + "BLU_FB_360/brightness", 128, true),
              nullptr);
    EXPECT_NE(testing::internal::GetCapturedStdout().find(" - Error - failed to open /sys/class/leds/NONE/brightness"),
              std::string::npos);
    ProxyLed orphan(new Led::HardwareInfo(LED_RED_FB_360, 1, 1), nullptr, nullptr);
    testing::internal::CaptureStdout();
    // A proxy has no file of its own, so without a set function it could switch nothing, and Build
    // refuses it.
    EXPECT_FALSE(orphan.Build());
    EXPECT_NE(testing::internal::GetCapturedStdout().find("invalid led set function"), std::string::npos);
}

}  // namespace

}  // namespace led_test
