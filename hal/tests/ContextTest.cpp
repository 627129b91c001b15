// The hardware context: failure codes and the error report, the creation
// protocol with fallbacks, the board choice of the factory, the crash-dump
// set-up and the GPIO numbering, on generated simulated trees.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>

#include <string>

#include "FakeDevice.hpp"
#include "HalBootloader.hpp"
#include "HalIMXContext.hpp"
#include "HalMotorizedLens.hpp"
#include "HalStandardLens.hpp"
#include "SimDrivers.hpp"
#include "HalTestTree.hpp"
#include "SimDrivers.hpp"

namespace context_test {

using namespace HalNs;
using HalTest::Fake;
using HalTest::FakeLed;

namespace {

// Baseline for the R510Q tests. Flags not set here keep the defaults of PlatformData_IMX. The
// focal code 4 comes back from the lens in the factory tests, whether the motorized or the
// standard one was built.
PlatformData_IMX R510QData() {
    PlatformData_IMX data;
    data.DumpLabel = "Zul 1.5.0+6 on PCBA2716";
    data.LensType = 2;
    data.LensFocalCode = 4;
    data.HasInput1 = data.HasInput2 = data.HasOutput1 = data.HasOutput2 = data.HasOutput3 = 1;
    data.HasSerialMain = 1;
    return data;
}

// Functions of one kind share a code, for example -30 for inputs, while the input button has its
// own, -35. What belongs to no listed kind gets -999. The table holds plain integers so that it
// can also pass numbers such as -3 and 54.
TEST(ContextErrors, DefaultFailureCodes) {
    struct Case {
        int32_t function;
        int32_t code;
    } cases[] = {
        {SENSOR_0, -10}, {SENSOR_1, -10}, {ILLUMINATOR_1, -11}, {LENS_0, -12}, {LENS_1, -12},
        {IMAGE_ENCODER_0, -13}, {ENCODER_0, -14}, {CLOCK_CALENDAR, -15}, {ACCELEROMETER_3AXIS, -16},
        {POWER_MANAGER, -17}, {INPUT_1, -30}, {INPUT_4, -30}, {INPUT_BUTTON_1, -35}, {OUTPUT_1, -40},
        {OUTPUT_4, -40}, {BEEPER_INTERNAL, -45}, {BEEPER_EXTERNAL, -45}, {LED_HMI_STATUS, -50},
        {LED_BLUE_FB_360, -50}, {SERIAL_MAIN, -70}, {SERIAL_USBCDC, -70}, {THERMAL_SENSOR_MOTHER_BOARD, -80},
        {THERMAL_SENSOR_ILLUM_DRIVER_BOARD, -80}, {NONE, -999}, {DISTANCE_SENSOR_0, -999}, {51, -999},
        {SYSTEM_PRELOADER, -999}, {SYSTEM_BOOTLOADER, -999}, {-3, -999}, {54, -999},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DefaultFailureOf(c.function), c.code) << c.function;
    }
}

TEST(ContextErrors, RecordsPrintsAndCountsDistinctCodes) {
    IMX::R510QContext context({17, 3}, R510QData());
    testing::internal::CaptureStdout();
    context.PrintErrors();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "nothing, not even the heading";
    std::set<IContext::HwFailure> failures;
    EXPECT_FALSE(context.GetFailures(failures));
    EXPECT_FALSE(context.HasErrors());

    testing::internal::CaptureStdout();
    // Without an explicit code the default of the function is recorded, -30 for an input. The
    // third call passes -1 itself, which replaces the -999 that NONE would get.
    context.RaiseError(INPUT_1, "SetActiveLow() error!");
    context.RaiseError(INPUT_2, "Building failed!");
    context.RaiseError(NONE, -1, "IMXContext build failure!");
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find(" - Error - [INPUT_1:3] SetActiveLow() error! (-30)"), std::string::npos) << log;

    // Starts with a stale entry to show that GetErrors replaces the contents: three errors come
    // back, not four. The set of failures below is pre-filled with -5 for the same reason.
    std::vector<IContext::Error> errors{{LENS_0, "stale"}};
    EXPECT_TRUE(context.GetErrors(errors));
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_EQ(errors[1].Function, INPUT_2);
    EXPECT_EQ(errors[1].Text, "Building failed!");
    failures = {-5};
    EXPECT_TRUE(context.GetFailures(failures));
    // Three errors give two codes, because both inputs failed with -30 and a set keeps it once.
    EXPECT_EQ(failures, (std::set<IContext::HwFailure>{-30, -1}));

    testing::internal::CaptureStdout();
    context.PrintErrors();
    // The report leaves out the failure codes that the log line shows. NONE has no name to print,
    // which leaves "[:0]".
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "\nHAL context building errors:\n"
              "  [INPUT_1:3] SetActiveLow() error!\n"
              "  [INPUT_2:4] Building failed!\n"
              "  [:0] IMXContext build failure!\n");
}

TEST(ContextErrors, ContiguousMemoryWithoutAVideoSensorGrantsEveryRequest) {
    IMX::R510QContext context({17, 3}, R510QData());
    // A null array is refused although the count says 1; the requests below are granted as there
    // is no video sensor to limit them.
    EXPECT_FALSE(context.CheckContiguousMemory(nullptr, 1));
    GOS_continous_blocks_t requests[2] = {{4096, 3, 0}, {65536, 0, 0}};
    EXPECT_TRUE(context.CheckContiguousMemory(requests, 2));
    EXPECT_EQ(requests[0].granted, 3u);
    // A request for 3 blocks is granted 3, but one that asks for 0 gets the largest 32-bit value,
    // 4294967295. Code that uses the granted number must not take it for a real count.
    EXPECT_EQ(requests[1].granted, static_cast<uint32_t>(-1));
    // The processor count depends on the machine that runs the test, so only the lower bound can
    // be checked.
    EXPECT_GE(context.GetProcessorCount(), 1);
    EXPECT_EQ(context.GetDeviceGel().code, 17u);
    EXPECT_EQ(context.GetDeviceGel().revision, 3);
}

// The switches and counters behind Fake() are shared by all tests, so each test starts by
// resetting them. The context is a member and therefore new for each test, with no errors or
// devices from the one before.
class CreationProtocol : public ::testing::Test {
protected:
    void SetUp() override { Fake() = HalTest::FakeControl{}; }
    IMX::R510QContext context{{17, 3}, R510QData()};
};

TEST_F(CreationProtocol, FailuresAreRecordedUnderTheFunctionAndNothingIsRegistered) {
    // Each row switches off one stage of the creation. Check and extract report the same text;
    // only a failed open counts as a build failure. The lambdas capture nothing, which lets them
    // convert to plain function pointers.
    struct Case {
        const char* name;
        void (*arrange)();
        const char* error;
    } cases[] = {
        {"check", [] { Fake().checkOk = false; }, "Extracting hardware info failed!"},
        {"extract", [] { Fake().extractOk = false; }, "Extracting hardware info failed!"},
        {"build", [] { Fake().openOk = false; }, "Building failed!"},
    };
    for (const Case& c : cases) {
        // Resets the counters too, so the destroyed count after the loop covers the last row
        // alone. The build case has to stay last for that check to hold.
        Fake() = HalTest::FakeControl{};
        c.arrange();
        IMX::R510QContext fresh({17, 3}, R510QData());
        testing::internal::CaptureStdout();
        // The context appears twice: as the one that creates the device and as the sink for its
        // errors. The fallback test below passes a different sink in the second role.
        EXPECT_FALSE(fresh.createDevice<FakeLed>(fresh, LED_HMI_COM)) << c.name;
        testing::internal::GetCapturedStdout();
        std::vector<IContext::Error> errors;
        ASSERT_TRUE(fresh.GetErrors(errors)) << c.name;
        EXPECT_EQ(errors[0].Function, LED_HMI_COM) << c.name;
        EXPECT_EQ(errors[0].Text, c.error) << c.name;
        EXPECT_EQ(fresh.GetDevice(LED_HMI_COM), nullptr) << c.name;
    }
    EXPECT_EQ(Fake().destroyed, 1) << "the device whose build failed is destroyed";
}

TEST_F(CreationProtocol, UnavailableFunctionsCreateNothingAndSucceed) {
    // An unavailable function is no failure: the call returns true, yet nothing is opened,
    // registered or recorded. Callers who need the device have to ask for it and check for null.
    EXPECT_TRUE(context.createDevice<FakeLed>(context, LED_GREEN_SPOT)) << "no illuminator, no spot";
    EXPECT_EQ(context.GetDevice(LED_GREEN_SPOT), nullptr);
    EXPECT_EQ(Fake().opens, 0);
    EXPECT_FALSE(context.HasErrors());

    ASSERT_TRUE(context.createDevice<FakeLed>(context, LED_HMI_READY));
    // The lookup matches the kind of device as well as the function. Whatever its name says, the
    // fake is found as a clock calendar, while GetLens returns null for the same function.
    EXPECT_NE(context.GetClockCalendar(LED_HMI_READY), nullptr);
    EXPECT_EQ(context.GetLens(LED_HMI_READY), nullptr) << "another kind";
    EXPECT_EQ(context.GetClockCalendars().size(), 1u);
    // A number without a device gives null, as does a function whose device was never created.
    EXPECT_EQ(context.GetDevice(static_cast<FunctionEnum>(51)), nullptr);
    EXPECT_EQ(context.GetSensor(SENSOR_1), nullptr);
}

// A fallback that takes over leaves a warning, not an error; without a
// working fallback every failure is an error.
TEST_F(CreationProtocol, FallbackThatSucceedsIsAWarning) {
    // Both steps report to the sink they are handed, not to the context. That lets
    // CreateWithFallback wait for the outcome before it decides whether the primary's failure
    // becomes an error or a warning.
    auto primary = [this](IErrorSink& errors) {
        Fake().openOk = false;
        return context.createDevice<FakeLed>(errors, LED_HMI_TRIGGER);
    };
    auto fallback = [this](IErrorSink& errors) {
        Fake().openOk = true;
        return context.createDevice<FakeLed>(errors, LED_HMI_TRIGGER);
    };
    testing::internal::CaptureStdout();
    EXPECT_TRUE(context.CreateWithFallback(primary, fallback, "fake LED"));
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(context.HasErrors());
    ASSERT_EQ(context.GetWarnings().size(), 1u);
    // The warning joins the text of the primary's error with the label given as third argument.
    EXPECT_EQ(context.GetWarnings()[0].Text, "Building failed! The fake LED took its place.");
    EXPECT_NE(log.find(" - Warn - [LED_HMI_TRIGGER:10] Building failed!"), std::string::npos) << log;
    EXPECT_NE(context.GetClockCalendar(LED_HMI_TRIGGER), nullptr);

    auto failing = [this](IErrorSink& errors) {
        Fake().openOk = false;
        return context.createDevice<FakeLed>(errors, LED_HMI_GOODREAD);
    };
    testing::internal::CaptureStdout();
    // With the same failing step in both places, each attempt leaves its own error, hence two. The
    // single warning is the one from the first half, as the context is the same.
    EXPECT_FALSE(context.CreateWithFallback(failing, failing, "fake LED"));
    testing::internal::GetCapturedStdout();
    std::vector<IContext::Error> errors;
    EXPECT_TRUE(context.GetErrors(errors));
    EXPECT_EQ(errors.size(), 2u);
    EXPECT_EQ(context.GetWarnings().size(), 1u);
}

// Board contexts built through the factory on generated trees.
class Factory : public HalTest::SimulatedTree {
protected:
    // The context goes first, while the tree its devices were opened on still exists. Destroying
    // it is also what lets the next test build one, since Build fails while a context exists.
    void TearDown() override {
        ContextFactory::Destroy();
        SimulatedTree::TearDown();
    }
    std::string dumpPath() const { return root + "/home/root/.log/current.dmp"; }
};

TEST_F(Factory, UnsupportedBoardsCreateNoContext) {
    for (uint32_t code : {11u, 12u, 13u, 14u, 15u, 16u, 19u, 99u, 0u}) {
        testing::internal::CaptureStdout();
        EXPECT_FALSE(ContextFactory::Build({code, 0}, R510QData())) << code;
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(ContextFactory::Instance(), nullptr) << code;
    }
    struct stat info {};
    // stat fails because there is no dump file: a refused board code must not get as far as the
    // crash-dump set-up.
    EXPECT_NE(::stat(dumpPath().c_str(), &info), 0);
}

TEST_F(Factory, R510QBuildsItsDevicesAndASecondCallFails) {
    // An old dump with wider permissions is truncated and closed to others.
    ASSERT_TRUE(HalTest::WriteText(dumpPath(), "old dump"));
    // Set with chmod because the mode of a newly created file is narrowed by the umask. The set-up
    // has to bring 0666 down to 0600 on a file that already exists, which a mode given at creation
    // would not do.
    ASSERT_EQ(::chmod(dumpPath().c_str(), 0666), 0);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(ContextFactory::Build({17, 3}, R510QData()));
    testing::internal::GetCapturedStdout();
    IContext* context = ContextFactory::Instance();
    ASSERT_NE(context, nullptr);
    EXPECT_NE(dynamic_cast<IMX::R510QContext*>(context), nullptr);

    struct stat info {};
    ASSERT_EQ(::stat(dumpPath().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(info.st_size, 0);

    // The simulated focus motor answers: the lens is the motorized one.
    ILens* lens = context->GetLens(LENS_0);
    ASSERT_NE(lens, nullptr);
    EXPECT_EQ(lens->GetLensFocalCode(), 4);
    EXPECT_NE(dynamic_cast<IMX::MotorizedLens*>(lens), nullptr);
    EXPECT_FALSE(context->HasErrors());
    const auto sensors = context->GetThermalSensors();
    ASSERT_EQ(sensors.size(), 2u);
    // The list is ordered by function number, not by the order of creation, so an index into it
    // depends on which sensors exist. Lookup by function does not have this problem.
    EXPECT_EQ(sensors[0]->GetHardwareInfo()->Function, THERMAL_SENSOR_MOTHER_BOARD) << "ascending function";
    int32_t temperature = 0;
    EXPECT_TRUE(context->GetThermalSensor(THERMAL_SENSOR_VIDEO_SENSOR_BOARD)->GetTemperature(temperature));
    EXPECT_EQ(temperature, 41250);
    auto* boot = dynamic_cast<IMX::Bootloader*>(context->GetFirmwareManager(SYSTEM_BOOTLOADER));
    ASSERT_NE(boot, nullptr);
    // GetHardwareInfo returns a base type, and the static cast relies on the dynamic cast above
    // having proved that this is the boot loader's device.
    const auto* bootInfo = static_cast<const IMX::BootLoader::HardwareInfo*>(boot->GetHardwareInfo());
    EXPECT_EQ(bootInfo->Function, SYSTEM_BOOTLOADER);
    // The limit is what remains of the first 4 MiB of the device behind the image offset. With an
    // offset of 0x8400 that is 0x3F7C00 bytes.
    EXPECT_EQ(bootInfo->MaxCapsuleSize + bootInfo->ImageOffset, 0x400000u);
    EXPECT_EQ(bootInfo->DevicePath, "/dev/mmcblk0");

    testing::internal::CaptureStdout();
    // Asks for another board, so the code 17 read back below proves that the refused call neither
    // replaced nor changed the first context.
    EXPECT_FALSE(ContextFactory::Build({20, 1}, R510QData()));
    EXPECT_NE(testing::internal::GetCapturedStdout().find(" - Error - Context already exists"), std::string::npos);
    EXPECT_EQ(ContextFactory::Instance(), context) << "the first context stays";
    EXPECT_EQ(context->GetDeviceGel().code, 17u);
}

TEST_F(Factory, R510QWithoutFocusMotorFallsBackToTheStandardLens) {
    // Has to happen before Build, which tries the motorized lens first and turns to the standard
    // one when its driver does not answer.
    ZulSim::UnregisterDriver("/dev/smotor0");
    testing::internal::CaptureStdout();
    ASSERT_TRUE(ContextFactory::Build({17, 3}, R510QData()));
    testing::internal::GetCapturedStdout();
    IContext* context = ContextFactory::Instance();
    ASSERT_NE(context, nullptr);
    auto* standard = dynamic_cast<BaseStandardLens*>(context->GetLens(LENS_0));
    ASSERT_NE(standard, nullptr);
    EXPECT_EQ(standard->GetLensFocalCode(), 4);
    EXPECT_TRUE(standard->GetHardwareInfo()->HasFocusAdjustment);
    auto* base = dynamic_cast<BaseContext*>(context);
    ASSERT_NE(base, nullptr);
    // Searches the list, since other devices may have left warnings as well. Only the start of the
    // text is compared, because the note about the replacement follows it.
    bool warned = false;
    for (const auto& warning : base->GetWarnings()) {
        warned = warned || (warning.Function == LENS_0 && warning.Text.find("Building failed!") == 0);
    }
    EXPECT_TRUE(warned);
}

TEST_F(Factory, NoCrashHandlerCreatesNoDumpFile) {
    PlatformData_IMX data = R510QData();
    data.NoCrashHandler = true;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(ContextFactory::Build({20, 1}, data));
    testing::internal::GetCapturedStdout();
    struct stat info {};
    EXPECT_NE(::stat(dumpPath().c_str(), &info), 0);
}

// With the log folder gone the dump file cannot be created. This failure is fatal: no instance
// remains, whereas a device that fails leaves the context in place, as the next test shows.
TEST_F(Factory, CrashDumpSetUpFailureDestroysTheContext) {
    ASSERT_TRUE(HalTest::Run("rm -rf '" + root + "/home/root/.log'"));
    testing::internal::CaptureStdout();
    EXPECT_FALSE(ContextFactory::Build({17, 3}, R510QData()));
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find(" - Error - Exception Handler: file creation failed"), std::string::npos) << log;
    EXPECT_NE(log.find("[R510QContext::Build] IMXContext::Build() failure!"), std::string::npos) << log;
    EXPECT_NE(log.find(" - Error - Context build failed."), std::string::npos) << log;
    EXPECT_EQ(ContextFactory::Instance(), nullptr);
}

TEST_F(Factory, DeviceErrorsMakeTheFactoryFailButTheContextStays) {
    // Takes away the directory of one temperature sensor. That sensor alone is missing afterwards
    // and the others still work, so false from Build does not mean that Instance() is null;
    // callers have to look at both.
    ASSERT_TRUE(HalTest::Run("rm -rf '" + root + "/sys/bus/i2c/devices/2-0048'"));
    testing::internal::CaptureStdout();
    EXPECT_FALSE(ContextFactory::Build({17, 3}, R510QData()));
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("failed to find hwmon device in /sys/bus/i2c/devices/2-0048/"), std::string::npos) << log;
    EXPECT_NE(log.find("HAL context building errors:\n  [THERMAL_SENSOR_MOTHER_BOARD:40] Creation failed!\n"),
              std::string::npos)
        << log;
    IContext* context = ContextFactory::Instance();
    ASSERT_NE(context, nullptr);
    std::set<IContext::HwFailure> failures;
    EXPECT_TRUE(context->GetFailures(failures));
    // The lower-level message is only logged. The context records "Creation failed!" with the
    // default code for thermal sensors, -80.
    EXPECT_EQ(failures, (std::set<IContext::HwFailure>{-80}));
    EXPECT_EQ(context->GetThermalSensor(THERMAL_SENSOR_MOTHER_BOARD), nullptr);
    EXPECT_NE(context->GetThermalSensor(THERMAL_SENSOR_VIDEO_SENSOR_BOARD), nullptr);
}

// Repeats the factory set-up and clean-up on the tree of another board; only the board name
// differs.
class R610QFactory : public Factory {
protected:
    const char* Board() const override { return "r610q"; }
};

TEST_F(R610QFactory, LiquidLensTakesTheLensPlaceAndExposureIndicatorIsSwitchedOff) {
    PlatformData_IMX data;
    // On this board type 1 means that no lens device is created at all: LENS_0 is null, and a
    // thermal sensor for the liquid lens appears instead.
    data.LensType = 1;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(ContextFactory::Build({18, 1}, data));
    testing::internal::GetCapturedStdout();
    IContext* context = ContextFactory::Instance();
    EXPECT_NE(dynamic_cast<IMX::R610QContext*>(context), nullptr);
    EXPECT_EQ(context->GetLens(LENS_0), nullptr);
    EXPECT_NE(context->GetThermalSensor(THERMAL_SENSOR_LIQUID_LENS), nullptr);
    EXPECT_EQ(context->GetThermalSensors().size(), 4u);
    // The simulated LED class shows the brightness as sysfs does, with a newline.
    EXPECT_EQ(HalTest::ReadText(root + "/sys/class/leds/EXPOSURE_OFF/brightness"), "255\n");
    EXPECT_EQ(context->GetFirmwareManager(SYSTEM_BOOTLOADER), nullptr);
    EXPECT_NE(context->GetLed(LED_POINTER), nullptr) << "the BRV715 has the aiming laser";
}

TEST_F(R610QFactory, OtherLensTypesGetTheStandardLensAndAMissingIndicatorIsNoError) {
    // Build would return false for a recorded device error, so its success shows that the missing
    // indicator is tolerated.
    ASSERT_TRUE(HalTest::Run("rm -rf '" + root + "/sys/class/leds/EXPOSURE_OFF'"));
    PlatformData_IMX data;
    data.LensType = 3;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(ContextFactory::Build({18, 1}, data));
    testing::internal::GetCapturedStdout();
    IContext* context = ContextFactory::Instance();
    ASSERT_NE(context->GetLens(LENS_0), nullptr);
    // This test starts from default platform data, not from R510QData, so no focal code is set and
    // the lens reports -1.
    EXPECT_EQ(context->GetLens(LENS_0)->GetLensFocalCode(), -1);
    EXPECT_EQ(context->GetThermalSensor(THERMAL_SENSOR_LIQUID_LENS), nullptr);
}

TEST_F(R610QFactory, GpioNumberingFromTheChipBaseFiles) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(IMX::IMXContext::getLinuxGpioId(0, 5), 5);
    // The number is the base of the chip plus the pin: chip 1 starts at 32, so pin 31 gives 63,
    // and chip 3 starts at 96, so pin 10 gives 106. Chip 5 starts at 507 and has five pins, which
    // makes 511 its last number and pin 5 an error.
    EXPECT_EQ(IMX::IMXContext::getLinuxGpioId(1, 31), 63);
    EXPECT_EQ(IMX::IMXContext::getLinuxGpioId(3, 10), 106);
    EXPECT_EQ(IMX::IMXContext::getLinuxGpioId(5, 0), 507);
    EXPECT_EQ(IMX::IMXContext::getLinuxGpioId(5, 4), 511);
    EXPECT_EQ(IMX::IMXContext::getLinuxGpioId(5, 5), -1);
    EXPECT_EQ(IMX::IMXContext::getLinuxGpioId(1, 32), -1);
    EXPECT_EQ(IMX::IMXContext::getLinuxGpioId(1, -1), -1);
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find(" - Error - [getLinuxGpioId] Wrong gpio pin <5, 5> [0..4]!"), std::string::npos) << log;
    EXPECT_NE(log.find("Wrong gpio pin <1, 32> [0..31]!"), std::string::npos) << log;

    const std::string chip2 = root + "/sys/devices/platform/soc@0/30000000.bus/30220000.gpio/gpio/gpiochip64/base";
    // Text, a negative number and an empty file are all unusable as a base. Each gives -1, so a
    // caller never gets a number computed from a bad base.
    for (const char* text : {"abc\n", "-32\n", ""}) {
        ASSERT_TRUE(HalTest::WriteText(chip2, text));
        testing::internal::CaptureStdout();
        EXPECT_EQ(IMX::IMXContext::getLinuxGpioId(2, 0), -1) << text;
        log = testing::internal::GetCapturedStdout();
        EXPECT_NE(log.find("[getGpioChipBase] Cannot open gpio-chip 2 base file!"), std::string::npos) << log;
    }
}

TEST_F(Factory, GpioChipWithoutBaseFileIsNotFound) {
    testing::internal::CaptureStdout();
    // A chip that is absent is reported as "Cannot find", while a base file with unusable content
    // gives "Cannot open". Chip 4 exists on this board, with base 128: 128 + 31 = 159.
    EXPECT_EQ(IMX::IMXContext::getLinuxGpioId(5, 0), -1) << "R510Q has no FPGA chip";
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("[getGpioChipBase] Cannot find gpio-chip 5 base file!"), std::string::npos) << log;
    EXPECT_EQ(IMX::IMXContext::getLinuxGpioId(4, 31), 159);
}

TEST(PlatformMiscellany, SerialDeviceNames) {
    IMX::IMXMiscellaneous& misc = IMX::IMXMiscellaneous::Instance();
    EXPECT_EQ(&misc, &IMX::IMXMiscellaneous::Instance());
    EXPECT_EQ(misc.Initialize(), 0);
    EXPECT_STREQ(misc.GetSerialDeviceName(SERIAL_MAIN), "/dev/ttyMAIN");
    EXPECT_STREQ(misc.GetSerialDeviceName(SERIAL_AUX), "/dev/ttyAUX");
    // Ports without a device name give an empty string, not null, so the result can be used as a C
    // string without a check.
    EXPECT_STREQ(misc.GetSerialDeviceName(SERIAL_USBCDC), "");
    EXPECT_STREQ(misc.GetSerialDeviceName(SERIAL_USBADAPTER), "");
}

TEST(BoardAvailability, CommonRuleFollowsThePresenceFlags) {
    PlatformData_IMX data;
    data.HasInput1 = 1;
    data.HasSerialAux = 1;
    IMX::R510QContext context({17, 3}, data);
    // Only the last two entries depend on the flags set above. The others are available on this
    // board whatever the flags say.
    for (FunctionEnum always : {BEEPER_INTERNAL, INPUT_BUTTON_1, LED_HMI_STATUS, LED_HMI_READY, LENS_0, SENSOR_0,
                                ILLUMINATOR_0, ACCELEROMETER_3AXIS, SYSTEM_BOOTLOADER, INPUT_1, SERIAL_AUX}) {
        EXPECT_TRUE(context.IsFunctionAvailable(always)) << always;
    }
    // Inputs, outputs and SERIAL_MAIN are missing here because their flags are not set; a board
    // without an input must not offer it.
    for (FunctionEnum never : {INPUT_2, OUTPUT_1, OUTPUT_3, SERIAL_MAIN, BEEPER_EXTERNAL, LED_ETHERNET, SENSOR_1,
                               LED_GREEN_SPOT, LED_POINTER, LED_RED_FB_360, DISTANCE_SENSOR_0, NONE}) {
        EXPECT_FALSE(context.IsFunctionAvailable(never)) << never;
    }
    // Same data on the other board: the distance sensor and the blue LED need an illuminator,
    // which this data does not describe, while inputs follow their flags as before.
    IMX::R610QContext r610q({18, 1}, data);
    EXPECT_FALSE(r610q.IsFunctionAvailable(DISTANCE_SENSOR_0)) << "no illuminator";
    EXPECT_FALSE(r610q.IsFunctionAvailable(LED_BLUE_FB_360));
    EXPECT_TRUE(r610q.IsFunctionAvailable(INPUT_1));
}

}  // namespace

namespace {

// A signal handler may write to this type without risk of a torn value. It lives outside the test
// because the handler lambda must not capture anything if it is to convert to a function pointer.
volatile sig_atomic_t terminateSignals = 0;

class Reboot : public HalTest::SimulatedTree {};

TEST_F(Reboot, SoftRebootStopsTheApplicationOtherwiseInitIsAsked) {
    PlatformData_IMX data = R510QData();
    data.NoCrashHandler = true;
    data.SoftReboot = true;
    {
        IMX::R510QContext context({17, 3}, data);
        struct sigaction action {};
        // Keeps the earlier handler so that it can be put back. The counting handler has to be in
        // place before Reboot, since SIGTERM would by default end the test process.
        struct sigaction previous {};
        action.sa_handler = [](int) { terminateSignals = terminateSignals + 1; };
        ASSERT_EQ(::sigaction(SIGTERM, &action, &previous), 0);
        EXPECT_TRUE(context.Reboot());
        ::sigaction(SIGTERM, &previous, nullptr);
        EXPECT_EQ(terminateSignals, 1);
    }
    data.SoftReboot = false;
    IMX::R510QContext context({17, 3}, data);
    // Drops earlier requests, so the entry found below must come from this reboot.
    ZulSim::ClearRequestLog();
    EXPECT_TRUE(context.Reboot());
    // Still 1 from the soft reboot: the hard one sends no signal to the application but asks init
    // for runlevel 6, the reboot level.
    EXPECT_EQ(terminateSignals, 1);
    const auto log = ZulSim::RequestLog();
    EXPECT_NE(std::find(log.begin(), log.end(), "initctl command 1 runlevel 6"), log.end());
}

}  // namespace

}  // namespace context_test
