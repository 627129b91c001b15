// The configurable-device pattern, hardware information read from XML and
// the standard lens.
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/xpath.h>

#include <string>

#include "FakeDevice.hpp"
#include "HalBootloader.hpp"
#include "HalStandardLens.hpp"

namespace device_model_test {

using namespace HalNs;
using HalTest::Fake;
using HalTest::FakeConfiguration;
using HalTest::FakeLed;

namespace {

// Checks the build and configure cycle of a fake device, the reading of hardware information from
// small XML documents, and the focal code limits of the standard lens. The fake devices share one
// control record, reached through Fake(): a test sets its switches before a call and reads its
// counters afterwards, and SetUp resets it so that nothing carries over. The XML tests wrap a body
// in a Device element, parse it and hand the node to ReadXml of the type under test, then compare
// both the result and the fields.
class DevicePattern : public ::testing::Test {
protected:
    void SetUp() override { Fake() = HalTest::FakeControl{}; }
    // The caller must delete the device, which is also what the destroyed counter observes.
    FakeLed* make() { return new FakeLed(new HardwareInfo(LED_HMI_STATUS)); }
};

TEST_F(DevicePattern, ConfigureWritesTheFirstTimeAlwaysThenOnlyChanges) {
    FakeLed* led = make();
    ASSERT_TRUE(led->Build());
    EXPECT_TRUE(led->Build()) << "a second build answers at once";
    EXPECT_EQ(Fake().opens, 1);

    // 1 is also the default value, so only the rule for the first configure explains the write.
    // The counter goes to 1 here, stays at 1 for the repeat and reaches 2 with the value 7.
    const FakeConfiguration same(1);
    EXPECT_TRUE(led->Configure(&same));
    EXPECT_EQ(Fake().writes, 1) << "first configure writes although equal to the current one";
    EXPECT_TRUE(led->IsConfiguredOnce());
    EXPECT_TRUE(led->Configure(&same));
    EXPECT_EQ(Fake().writes, 1) << "unchanged value touches nothing";
    const FakeConfiguration other(7);
    EXPECT_TRUE(led->Configure(&other));
    EXPECT_EQ(Fake().writes, 2);
    EXPECT_EQ(led->GetConfiguration().value, 7);
    // Configuring changes the current configuration only; the default keeps its 1.
    EXPECT_EQ(led->GetDefaultConfiguration().value, 1);
    delete led;
    EXPECT_EQ(Fake().destroyed, 1);
}

TEST_F(DevicePattern, RefusedAndFailedConfigurationsChangeNothing) {
    FakeLed* led = make();
    ASSERT_TRUE(led->Build());
    // 11 is outside what the fake accepts, while 1, 3, 4 and 7 pass.
    const FakeConfiguration wrong(11);
    EXPECT_FALSE(led->Configure(&wrong));
    EXPECT_EQ(Fake().writes, 0) << "a refused configuration never reaches applyConfiguration";
    EXPECT_FALSE(led->IsConfiguredOnce());
    EXPECT_FALSE(led->Configure(nullptr));

    // From here the value itself is acceptable and the write fails instead, so the configuration
    // is marked invalid while the current value stays 1.
    Fake().writeOk = false;
    const FakeConfiguration next(3);
    EXPECT_FALSE(led->Configure(&next));
    EXPECT_FALSE(led->IsConfiguredOnce());
    EXPECT_FALSE(led->IsConfigurationValid());
    EXPECT_EQ(led->GetConfiguration().value, 1) << "the previous state stays";
    Fake().writeOk = true;
    EXPECT_TRUE(led->Configure(&next));
    EXPECT_TRUE(led->IsConfigurationValid());
    // A failed write leaves the state invalid, so that the same value is written again.
    Fake().writeOk = false;
    const FakeConfiguration later(4);
    EXPECT_FALSE(led->Configure(&later));
    Fake().writeOk = true;
    // Taken after the failed attempt, so the difference counts only the call below. That call
    // passes 3, the last value written successfully, which would be skipped as unchanged if the
    // state were still valid.
    const int writes = Fake().writes;
    EXPECT_TRUE(led->applyConfiguration(&next, false));
    EXPECT_EQ(Fake().writes, writes + 1);
    delete led;
}

TEST_F(DevicePattern, NotBuiltDevicesRefuseAndFailedBuildsStayUnbuilt) {
    FakeLed* led = make();
    const FakeConfiguration value(2);
    // The return values only say false; the captured log tells which step refused, so both
    // failures are collected before it is searched.
    testing::internal::CaptureStdout();
    EXPECT_FALSE(led->applyConfiguration(&value, true));
    Fake().openOk = false;
    EXPECT_FALSE(led->Build());
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find(" - Error - [FakeLed:8] <applyConfiguration> Device not built!"), std::string::npos) << log;
    EXPECT_NE(log.find("<Build> lowDeviceOpen() failed!"), std::string::npos) << log;
    EXPECT_FALSE(led->IsBuilt());
    delete led;

    // A default configuration that fails the test fails the base build.
    Fake() = HalTest::FakeControl{};
    // The reset above also restores openOk, so the open can no longer cause the failure; the
    // refused default of 99 does. It is set before the device is created, so it is in place
    // whenever the device asks for it.
    Fake().defaultValue = 99;
    led = make();
    testing::internal::CaptureStdout();
    EXPECT_FALSE(led->Build());
    EXPECT_NE(testing::internal::GetCapturedStdout().find("<Build> Base class build failed!"), std::string::npos);
    EXPECT_FALSE(led->IsBuilt());
    delete led;
}

// Hardware information read from a hardware-description document.
class HardwareXml : public ::testing::Test {
protected:
    // Returns false for a document that does not parse as well as for one that ReadXml refuses.
    // The nodes are freed before returning, so callers look only at the fields of info.
    bool read(HardwareInfo& info, const std::string& body) {
        // No whitespace stands between the tags, because the first child of the root is taken as
        // the Device below and a line break there would become a text node.
        const std::string xml = "<Devices><Device>" + body + "</Device></Devices>";
        xmlDocPtr document = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "hw.xml", nullptr, 0);
        if (document == nullptr) {
            return false;
        }
        xmlXPathContextPtr context = xmlXPathNewContext(document);
        xmlNodePtr device = xmlDocGetRootElement(document)->children;
        const bool ok = info.ReadXml(context, device);
        xmlXPathFreeContext(context);
        xmlFreeDoc(document);
        return ok;
    }
};

TEST_F(HardwareXml, BootLoaderMaxCapsuleSizeHexadecimalOrDecimal) {
    // 0x3F7C00 is 4160512 and also the value kept after a failed read, so the row "0x10", giving
    // 16, is the one that proves a number is really stored.
    struct Case {
        const char* size;
        bool ok;
        uint32_t value;
    } cases[] = {
        {"0x3F7C00", true, 0x3F7C00}, {"4160512", true, 4160512}, {"0x10", true, 16},
        {"", false, 0x3F7C00},        {"large", false, 0x3F7C00},
    };
    for (const Case& c : cases) {
        // A fresh object for each row, so that a refused size shows the default and not the
        // previous row's number.
        IMX::BootLoader::HardwareInfo info;
        const std::string body = std::string("<Function>SYSTEM_BOOTLOADER</Function><MaxCapsuleSize>") + c.size +
                                 "</MaxCapsuleSize>";
        EXPECT_EQ(read(info, body), c.ok) << c.size;
        EXPECT_EQ(info.MaxCapsuleSize, c.value) << c.size;
    }
    IMX::BootLoader::HardwareInfo info;
    EXPECT_FALSE(read(info, "<Function>SYSTEM_BOOTLOADER</Function>"));
}

TEST_F(HardwareXml, FunctionElementCases) {
    // The first of several Function elements wins, names are case-sensitive, and only text
    // directly inside a Function that is a direct child of the device counts. Each refused row
    // leaves NONE.
    struct Case {
        const char* body;
        bool ok;
        FunctionEnum function;
    } cases[] = {
        {"<Function>LENS_0</Function>", true, LENS_0},
        {"<Function>LENS_0</Function><Function>SENSOR_0</Function>", true, LENS_0},
        {"<Function></Function>", false, NONE},
        {"<Function><Name>LENS_0</Name></Function>", false, NONE},
        {"<Function>lens_0</Function>", false, NONE},
        {"<Other>LENS_0</Other>", false, NONE},
        {"<Nested><Function>LENS_0</Function></Nested>", false, NONE},
    };
    for (const Case& c : cases) {
        HardwareInfo info;
        EXPECT_EQ(read(info, c.body), c.ok) << c.body;
        EXPECT_EQ(info.Function, c.function) << c.body;
    }
}

TEST_F(HardwareXml, StandardLensNeedsAWellFormedFocusAdjustment) {
    // Only the exact words "true" and "false" are accepted. The last row shows that a bad function
    // fails the read even when the focus element is well formed.
    struct Case {
        const char* body;
        bool ok;
        bool adjustable;
    } cases[] = {
        {"<Function>LENS_0</Function><HasFocusAdjustment>true</HasFocusAdjustment>", true, true},
        {"<Function>LENS_0</Function><HasFocusAdjustment>false</HasFocusAdjustment>", true, false},
        {"<Function>LENS_0</Function><HasFocusAdjustment>yes</HasFocusAdjustment>", false, false},
        {"<Function>LENS_0</Function>", false, false},
        {"<Function>BAD</Function><HasFocusAdjustment>true</HasFocusAdjustment>", false, false},
    };
    for (const Case& c : cases) {
        Lens::StandardLens::HardwareInfo info;
        EXPECT_EQ(read(info, c.body), c.ok) << c.body;
        // After a refused read the flag is left unchecked, so these cases fix only the return
        // value.
        if (c.ok) {
            EXPECT_EQ(info.HasFocusAdjustment, c.adjustable) << c.body;
        }
    }
}

TEST(StandardLens, AcceptsAnythingAndKeepsItsCodeInRange) {
    BaseStandardLens lens(new Lens::StandardLens::HardwareInfo(LENS_0, true, 4));
    EXPECT_TRUE(lens.Build());
    EXPECT_EQ(lens.GetLensFocalCode(), 4);
    // The accepted codes run from -1 to 9, both ends included. 0 comes last because the refusals
    // below expect it to be kept.
    for (int32_t code : {-1, 9, 0}) {
        EXPECT_TRUE(lens.SetLensFocalCode(code)) << code;
        EXPECT_EQ(lens.GetLensFocalCode(), code);
    }
    // The nearest values outside the range on either side.
    for (int32_t code : {10, -2}) {
        EXPECT_FALSE(lens.SetLensFocalCode(code)) << code;
        EXPECT_EQ(lens.GetLensFocalCode(), 0) << "the previous code stays";
    }
    // A plain base Configuration is enough, and repeating it succeeds too.
    const Configuration any;
    EXPECT_TRUE(lens.Configure(&any));
    EXPECT_TRUE(lens.Configure(&any));
    // No samples are given for a plausible range or a senseless one, although the lens reports a
    // focus adjustment.
    EXPECT_TRUE(lens.GetSamplesForAutofocus(40, 400, 5).empty());
    EXPECT_TRUE(lens.GetSamplesForAutofocus(-1, 0, 0).empty());
    EXPECT_TRUE(lens.GetHardwareInfo()->HasFocusAdjustment);
    ILens* asLens = &lens;
    EXPECT_EQ(asLens->GetLensFocalCode(), 0);
}

}  // namespace

namespace {

// The digital-I/O hardware information: numbers as "0x%x" or "%u", ranges
// with Min, Max and Step, all elements required.
TEST_F(HardwareXml, DigitalIOHardwareInformation) {
    Input::HardwareInfo input;
    // Both notations in one document: "0x4" reads as 4 and "124" as decimal 124.
    EXPECT_TRUE(read(input, "<Function>INPUT_2</Function><HasPolarity>true</HasPolarity>"
                            "<Setups>0x4</Setups><Debouncings>124</Debouncings>"));
    EXPECT_EQ(input.Function, INPUT_2);
    EXPECT_TRUE(input.HasPolarity);
    EXPECT_EQ(input.Setups, 4u);
    EXPECT_EQ(input.Debouncings, 124u);
    Input::HardwareInfo partial;
    // The bad HasPolarity fails the read but does not stop it, since Debouncings, which comes
    // later, is still stored.
    EXPECT_FALSE(read(partial, "<Function>INPUT_1</Function><HasPolarity>yes</HasPolarity>"
                               "<Setups>4</Setups><Debouncings>112</Debouncings>"));
    EXPECT_EQ(partial.Debouncings, 112u) << "what was read stays set";
    // The whole text must be a number; "4x" is refused rather than read as 4.
    EXPECT_FALSE(read(partial, "<Function>INPUT_1</Function><HasPolarity>true</HasPolarity>"
                               "<Setups>4x</Setups><Debouncings>112</Debouncings>"));

    Output::HardwareInfo output;
    // 0x3e8 is 1000, the maximum expected below.
    const std::string range = "<Min>0</Min><Max>0x3e8</Max><Step>1</Step>";
    EXPECT_TRUE(read(output, "<Function>OUTPUT_3</Function><Setups>7</Setups><Modes>3</Modes><PulseDelay>" + range +
                                 "</PulseDelay><PulseWidth>" + range + "</PulseWidth>"));
    EXPECT_EQ(output.PulseWidth.Max, 1000u);
    EXPECT_EQ(output.Modes, 3u);
    // The width range lacks its Step, which alone fails the read; the delay range is complete.
    EXPECT_FALSE(read(output, "<Function>OUTPUT_3</Function><Setups>7</Setups><Modes>3</Modes><PulseDelay>" +
                                  range + "</PulseDelay><PulseWidth><Min>0</Min><Max>9</Max></PulseWidth>"));

    Led::HardwareInfo led;
    EXPECT_TRUE(read(led, "<Function>LED_HMI_COM</Function><Colors>1</Colors><Modes>0xd</Modes>"));
    EXPECT_EQ(led.Modes, 13u);

    Beeper::HardwareInfo beeper;
    EXPECT_TRUE(read(beeper, "<Function>BEEPER_INTERNAL</Function><HasVolumeControl>false</HasVolumeControl>"
                             "<AllowedVolume><Min>0</Min><Max>10</Max><Step>1</Step></AllowedVolume>"
                             "<HasFrequencyControl>true</HasFrequencyControl><AllowedFrequency><Min>0</Min>"
                             "<Max>3000000</Max><Step>1</Step></AllowedFrequency>"));
    EXPECT_EQ(beeper.AllowedFrequency.Max, 3000000u);
    EXPECT_TRUE(beeper.HasFrequencyControl);
    // The object still holds the ranges of the successful read, but that does not help: the
    // elements must be present in each document, even with volume control off.
    EXPECT_FALSE(read(beeper, "<Function>BEEPER_INTERNAL</Function><HasVolumeControl>false</HasVolumeControl>"
                              "<HasFrequencyControl>true</HasFrequencyControl>"));
}

}  // namespace

}  // namespace device_model_test
