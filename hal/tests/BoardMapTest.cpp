// The two boards' device maps on generated trees: a table of presence flags,
// lens types and illuminator accessories against the functions registered,
// the GPIO lines exported, the device files opened and the errors recorded.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "HalDeviceAccess.hpp"
#include "HalFunction.hpp"
#include "HalIMXContext.hpp"
#include "HalIMXSerialPort.hpp"
#include "HalLinuxIIOAccel.hpp"
#include "HalV4L2Sensor.hpp"
#include "HalTestTree.hpp"
#include "SimDrivers.hpp"

namespace board_map_test {

using namespace HalNs;

namespace {

struct Flags {
    uint8_t input1, input2, output1, output2, output3, serialMain, serialAux;
};

struct Case {
    const char* name;
    const char* board;
    Flags flags;
    int32_t lensType;
    const char* accessory;   // EEPROM image at 1-0050 (QN-47x family), or null
    bool brv715;             // keep the tree's BRV715 EEPROM at 3-0050
    bool focusMotor;         // the simulated focus motor answers
    bool accelerometer;      // the tree has the IIO accelerometer
    // What the build leaves: registered functions in ascending order,
    // exported GPIO lines and LED files opened in build order, files held
    // open, errors.
    std::vector<std::string> functions;
    std::vector<int> gpios;
    std::vector<std::string> leds;
    std::vector<std::string> held;
    std::vector<std::string> errors;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

std::vector<std::string> RegisteredFunctions(const IContext& context) {
    std::vector<std::string> names;
    for (int32_t f = 0; f < FunctionEnumCount; ++f) {
        if (context.GetDevice(static_cast<FunctionEnum>(f)) != nullptr) {
            names.emplace_back(FunctionEnumName(f));
        }
    }
    return names;
}

// The request log's lines of one driver with the prefix, without it.
std::vector<std::string> Logged(const std::string& prefix) {
    std::vector<std::string> found;
    for (const std::string& line : ZulSim::RequestLog()) {
        if (line.rfind(prefix, 0) == 0) {
            found.push_back(line.substr(prefix.size()));
        }
    }
    return found;
}

// Plain files of the tree that the process holds open, as product paths.
std::vector<std::string> HeldFiles(const std::string& root) {
    std::vector<std::string> held;
    DIR* folder = ::opendir("/proc/self/fd");
    while (dirent* entry = folder != nullptr ? ::readdir(folder) : nullptr) {
        char target[PATH_MAX] = {};
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
        const std::string path(target, length > 0 ? static_cast<size_t>(length) : 0);
        if (path.rfind(root + "/", 0) == 0) {
            held.push_back(path.substr(root.size()));
        }
    }
    if (folder != nullptr) {
        ::closedir(folder);
    }
    std::sort(held.begin(), held.end());
    return held;
}

std::vector<std::string> Errors(const IContext& context) {
    std::vector<IContext::Error> errors;
    context.GetErrors(errors);
    std::vector<std::string> texts;
    for (const auto& error : errors) {
        texts.push_back(std::string(FunctionEnumName(error.Function)) + " " + error.Text);
    }
    return texts;
}

class BoardMap : public ::testing::TestWithParam<Case> {
protected:
    void TearDown() override {
        ContextFactory::Destroy();
        LINUX::LinuxIIOAccel::ForgetFiles();
        DeviceAccess::SetSimulationRoot("");
        HalTest::RemoveTree(root);
    }

    void prepare(const Case& c) {
        root = HalTest::GenerateTree(c.board, std::string("map_") + c.name);
        ASSERT_FALSE(root.empty());
        const std::string devices = root + "/sys/bus/i2c/devices/";
        if (c.accessory != nullptr) {
            const std::string fixtures = HalTest::GenerateTree("accessories", std::string("acc_") + c.name);
            ASSERT_TRUE(HalTest::Run("mkdir -p '" + devices + "1-0050' && cp '" + fixtures + "/" + c.accessory +
                                     ".eeprom' '" + devices + "1-0050/eeprom'"));
            HalTest::RemoveTree(fixtures);
        }
        if (!c.brv715) {
            ASSERT_TRUE(HalTest::Run("rm -f '" + devices + "3-0050/eeprom'"));
        }
        if (!c.accelerometer) {
            ASSERT_TRUE(HalTest::Run("rm -rf '" + root + "/sys/bus/iio'"));
        }
        ASSERT_TRUE(DeviceAccess::SetSimulationRoot(root));
        if (!c.focusMotor) {
            ZulSim::UnregisterDriver("/dev/smotor0");
        }
        LINUX::LinuxIIOAccel::ForgetFiles();
    }

    PlatformData_IMX platform(const Case& c) const {
        PlatformData_IMX data;
        data.NoCrashHandler = true;
        data.LensType = c.lensType;
        data.LensFocalCode = 4;
        data.MinFocusDistance = 40;
        data.MaxFocusDistance = 400;
        data.HasInput1 = c.flags.input1;
        data.HasInput2 = c.flags.input2;
        data.HasOutput1 = c.flags.output1;
        data.HasOutput2 = c.flags.output2;
        data.HasOutput3 = c.flags.output3;
        data.HasSerialMain = c.flags.serialMain;
        data.HasSerialAux = c.flags.serialAux;
        return data;
    }

    // Builds the board's context through the factory, as the start-up does
    // (the camera head is chosen from the published board kind).
    IContext* build(const Case& c, std::string& log) {
        const bool r510q = std::string(c.board) == "r510q";
        testing::internal::CaptureStdout();
        (void)ContextFactory::Build(r510q ? DeviceGel{17, 3} : DeviceGel{18, 1}, platform(c));
        log = testing::internal::GetCapturedStdout();
        return ContextFactory::Instance();
    }

    std::string root;
};

TEST_P(BoardMap, BuildsTheDevicesOfTheBoard) {
    const Case& c = GetParam();
    prepare(c);
    ZulSim::ClearRequestLog();
    std::string log;
    IContext* context = build(c, log);
    ASSERT_NE(context, nullptr) << log;

    EXPECT_EQ(RegisteredFunctions(*context), c.functions) << log;
    EXPECT_NE(dynamic_cast<IMX::R510QContext*>(context) != nullptr, std::string(c.board) == "r610q");
    // The simulated capture node answers: the camera head's sensor serves.
    // The camera head's sensor is asked first: its capture node is opened
    // (whether it serves or the virtual sensor takes its place).
    EXPECT_FALSE(Logged("video0 open").empty());
    std::vector<int> gpios;
    for (const std::string& line : Logged("gpio-export write ")) {
        gpios.push_back(std::stoi(line));
    }
    EXPECT_EQ(gpios, c.gpios);
    std::vector<std::string> leds;
    for (const std::string& line : Logged("led open /sys/class/leds/")) {
        leds.push_back(line.substr(0, line.find('/')));
    }
    EXPECT_EQ(leds, c.leds);
    EXPECT_EQ(HeldFiles(root), c.held);
    EXPECT_EQ(Errors(*context), c.errors) << log;
}

const Flags All{1, 1, 1, 1, 1, 1, 1};
const std::vector<std::string> HmiLeds = {"HMI_status", "HMI_com", "HMI_trigger", "HMI_good", "HMI_ready"};

std::vector<std::string> Join(std::vector<std::string> first, const std::vector<std::string>& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

std::vector<std::string> Values(const std::vector<int>& gpios) {
    std::vector<std::string> files;
    for (int gpio : gpios) {
        files.push_back("/sys/class/gpio/gpio" + std::to_string(gpio) + "/value");
    }
    return files;
}

std::vector<std::string> Sorted(std::vector<std::string> files) {
    std::sort(files.begin(), files.end());
    return files;
}

const std::vector<std::string> IioRaw = {"/sys/bus/iio/devices/iio:device0/in_accel_x_raw",
                                          "/sys/bus/iio/devices/iio:device0/in_accel_y_raw",
                                          "/sys/bus/iio/devices/iio:device0/in_accel_z_raw"};

// GPIO numbers of the generated trees: chip c line l is 32 c + l on the
// system-on-chip, 507 + l on the FPGA chip.
const Case Cases[] = {
    {"r510q_full", "r510q", All, 2, nullptr, true, true, true,
     {"BEEPER_INTERNAL", "INPUT_1", "INPUT_2", "INPUT_BUTTON_1", "LED_HMI_STATUS", "LED_HMI_COM", "LED_HMI_TRIGGER",
      "LED_HMI_GOODREAD", "LED_HMI_READY", "LED_GREEN_SPOT", "LED_POINTER", "LED_RED_SPOT", "LENS_0", "OUTPUT_1",
      "OUTPUT_2", "OUTPUT_3", "SENSOR_0", "ILLUMINATOR_0", "SERIAL_MAIN", "SERIAL_AUX", "ACCELEROMETER_3AXIS",
      "THERMAL_SENSOR_MOTHER_BOARD", "THERMAL_SENSOR_VIDEO_SENSOR_BOARD", "SYSTEM_BOOTLOADER"},
     {48, 49, 106, 98, 99, 113, 5},
     Join(HmiLeds, {"GREEN_SPOT", "RED_SPOT", "AIMING_1", "AIMING_2"}),
     Sorted(Join(IioRaw, Values({48, 49, 106, 98, 99, 113, 5}))),
     {}},
    // No accessory at all, no focus motor, no accelerometer, half the I/O.
    {"r510q_reduced", "r510q", {1, 0, 1, 1, 0, 0, 0}, 2, nullptr, false, false, false,
     {"BEEPER_INTERNAL", "INPUT_1", "INPUT_BUTTON_1", "LED_HMI_STATUS", "LED_HMI_COM", "LED_HMI_TRIGGER",
      "LED_HMI_GOODREAD", "LED_HMI_READY", "LENS_0", "OUTPUT_1", "OUTPUT_2", "SENSOR_0", "ILLUMINATOR_0",
      "THERMAL_SENSOR_MOTHER_BOARD", "THERMAL_SENSOR_VIDEO_SENSOR_BOARD", "SYSTEM_BOOTLOADER"},
     {48, 106, 98, 99},
     HmiLeds,
     Sorted(Values({48, 106, 98, 99})),
     {"ACCELEROMETER_3AXIS Extracting hardware info failed!"}},
    {"r610q_qn475_liquid_lens", "r610q", All, 1, "QN-475", true, true, true,
     {"BEEPER_INTERNAL", "INPUT_1", "INPUT_2", "INPUT_BUTTON_1", "LED_HMI_STATUS", "LED_HMI_COM", "LED_HMI_TRIGGER",
      "LED_HMI_GOODREAD", "LED_HMI_READY", "LED_RED_FB_360", "LED_GREEN_FB_360", "LED_BLUE_FB_360", "OUTPUT_1",
      "OUTPUT_2", "OUTPUT_3", "SENSOR_0", "ILLUMINATOR_0", "SERIAL_MAIN", "SERIAL_AUX", "ACCELEROMETER_3AXIS",
      "THERMAL_SENSOR_MOTHER_BOARD", "THERMAL_SENSOR_VIDEO_SENSOR_BOARD", "THERMAL_SENSOR_POWER_BOARD",
      "THERMAL_SENSOR_LIQUID_LENS", "THERMAL_SENSOR_ILLUM_LED_BOARD", "THERMAL_SENSOR_ILLUM_DRIVER_BOARD"},
     {507, 508, 106, 509, 510, 511, 5},
     Join(HmiLeds, {"RED_FB_360_H", "GREEN_FB_360_H", "BLU_FB_360_H", "RED_FB_360_V", "GREEN_FB_360_V",
                    "BLU_FB_360_V", "EXPOSURE_OFF"}),
     Sorted(Join(IioRaw, Values({507, 508, 106, 509, 510, 511, 5}))),
     {}},
    {"r610q_qn470_standard_lens", "r610q", {1, 0, 0, 0, 0, 1, 0}, 3, "QN-470", true, true, true,
     {"BEEPER_INTERNAL", "INPUT_1", "INPUT_BUTTON_1", "LED_HMI_STATUS", "LED_HMI_COM", "LED_HMI_TRIGGER",
      "LED_HMI_GOODREAD", "LED_HMI_READY", "LED_GREEN_SPOT", "LED_POINTER", "LED_RED_FB_360", "LED_GREEN_FB_360", "LED_BLUE_FB_360", "LENS_0", "SENSOR_0", "ILLUMINATOR_0", "SERIAL_MAIN",
      "ACCELEROMETER_3AXIS", "THERMAL_SENSOR_MOTHER_BOARD", "THERMAL_SENSOR_VIDEO_SENSOR_BOARD",
      "THERMAL_SENSOR_POWER_BOARD", "THERMAL_SENSOR_ILLUM_LED_BOARD", "THERMAL_SENSOR_ILLUM_DRIVER_BOARD"},
     {507, 106, 5},
     // The QN-470 has the green spot and the aiming laser, no red spot.
     Join(HmiLeds, {"AIMING", "GREEN_SPOT", "RED_FB_360", "GREEN_FB_360", "BLU_FB_360", "EXPOSURE_OFF"}),
     Sorted(Join(IioRaw, Values({507, 106, 5}))),
     {}},
    // An accessory the camera does not know: the dummy illuminator, no
    // accessory devices, no illuminator LEDs.
    {"r610q_unknown_accessory", "r610q", All, 3, "unknown", false, true, true,
     {"BEEPER_INTERNAL", "INPUT_1", "INPUT_2", "INPUT_BUTTON_1", "LED_HMI_STATUS", "LED_HMI_COM", "LED_HMI_TRIGGER",
      "LED_HMI_GOODREAD", "LED_HMI_READY", "LENS_0", "OUTPUT_1", "OUTPUT_2", "OUTPUT_3", "SENSOR_0", "ILLUMINATOR_0",
      "SERIAL_MAIN", "SERIAL_AUX", "ACCELEROMETER_3AXIS", "THERMAL_SENSOR_MOTHER_BOARD",
      "THERMAL_SENSOR_VIDEO_SENSOR_BOARD", "THERMAL_SENSOR_POWER_BOARD"},
     {507, 508, 106, 509, 510, 511, 5},
     Join(HmiLeds, {"EXPOSURE_OFF"}),
     Sorted(Join(IioRaw, Values({507, 508, 106, 509, 510, 511, 5}))),
     {}},
};

// A QN-475 has a horizontal and a vertical feedback lamp; each colour's LED
// drives both, sharing the full brightness 128 among the lit colours of an
// inverted lamp.
TEST_F(BoardMap, FeedbackLedsDriveBothLampsOfAQn475) {
    const Case& c = Cases[2];
    prepare(c);
    std::string log;
    IContext* context = build(c, log);
    ASSERT_NE(context, nullptr) << log;
    auto brightness = [this](const char* led) {
        return HalTest::ReadText(root + "/sys/class/leds/" + led + "/brightness");
    };
    for (const char* led : {"RED_FB_360_H", "GREEN_FB_360_V", "BLU_FB_360_H"}) {
        EXPECT_EQ(brightness(led), "255\n") << led << " is switched off by the build";
    }
    EXPECT_EQ(brightness("RED_FB_360"), "0\n") << "the single lamp is not the QN-475's";
    context->GetLed(LED_RED_FB_360)->SetValue(true);
    EXPECT_EQ(brightness("RED_FB_360_H"), "127\n");
    EXPECT_EQ(brightness("RED_FB_360_V"), "127\n");
    EXPECT_EQ(brightness("GREEN_FB_360_H"), "255\n");
    context->GetLed(LED_BLUE_FB_360)->SetValue(true);
    EXPECT_EQ(brightness("RED_FB_360_V"), "191\n") << "two lit colours share 128";
    EXPECT_EQ(brightness("BLU_FB_360_H"), "191\n");
    EXPECT_TRUE(context->GetLed(LED_RED_FB_360)->GetValue());
    // The lamps go before the LEDs that drive them.
    ContextFactory::Destroy();
}

INSTANTIATE_TEST_SUITE_P(Boards, BoardMap, ::testing::ValuesIn(Cases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace

}  // namespace board_map_test
