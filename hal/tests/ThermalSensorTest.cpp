// Thermal sensors: finding the hwmon file and reading temperatures.
#include <gtest/gtest.h>

#include <string>

#include "HalTestTree.hpp"
#include "HalThermalSensor.hpp"

namespace thermal_sensor_test {

using namespace HalNs;

namespace {

// Runs the thermal sensor against files in a simulated sysfs tree. Build searches a device folder
// for its hwmon temperature file and remembers the path; GetTemperature then reads and parses that
// file afresh on each call, so a test can rewrite or remove it between readings. A failed reading
// must return false and leave the caller's value alone.
class ThermalSensor : public HalTest::SimulatedTree {
protected:
    const std::string folder = "/sys/bus/i2c/devices/1-0010/";
    std::string file() const { return root + folder + "hwmon/hwmon0/temp1_input"; }
};

TEST_F(ThermalSensor, TemperatureFileTable) {
    LINUX::LinuxThermalSensor sensor(new HardwareInfo(THERMAL_SENSOR_VIDEO_SENSOR_BOARD));
    ASSERT_TRUE(sensor.Build(folder));
    // The folder already ends in a slash and Build adds its own. POSIX paths treat the doubled
    // slash as one, so this is the same file that file() names.
    EXPECT_EQ(sensor.TemperatureFile(), "/sys/bus/i2c/devices/1-0010//hwmon/hwmon0/temp1_input");
    struct Case {
        const char* text;
        bool ok;
        int32_t value;
    } cases[] = {
        {"0\n", true, 0},
        {"41250\n", true, 41250},
        {"-5000\n", true, -5000},
        {"85000", true, 85000},
        // Not a reading: reported as a failure, never as 0 degrees.
        {"", false, 0},
        {"\n", false, 0},
        {"abc\n", false, 0},
        {"12abc\n", false, 0},
        {"99999999999\n", false, 0},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(HalTest::WriteText(file(), c.text));
        // No case holds 777, so finding it afterwards shows that the output was not written. The
        // last case, 99999999999, is beyond the int32_t maximum of 2147483647 and must fail rather
        // than wrap.
        int32_t value = 777;
        EXPECT_EQ(sensor.GetTemperature(value), c.ok) << c.text;
        EXPECT_EQ(value, c.ok ? c.value : 777) << c.text << ": a failed reading leaves the output";
    }
    ASSERT_TRUE(HalTest::Run("rm '" + file() + "'"));
    int32_t value = 777;
    EXPECT_FALSE(sensor.GetTemperature(value));
    EXPECT_EQ(value, 777);
}

TEST_F(ThermalSensor, BuildFindsTheHwmonFileOrSaysWhereItLooked) {
    LINUX::LinuxThermalSensor missing(new HardwareInfo(THERMAL_SENSOR_MOTHER_BOARD));
    testing::internal::CaptureStdout();
    EXPECT_FALSE(missing.Build("/sys/bus/i2c/devices/7-0077/"));
    EXPECT_NE(testing::internal::GetCapturedStdout().find(
                  " - Error - failed to find hwmon device in /sys/bus/i2c/devices/7-0077/"),
              std::string::npos);
    int32_t value = 0;
    EXPECT_FALSE(missing.GetTemperature(value)) << "not built";

    // Two sensors on one folder keep their own paths.
    LINUX::LinuxThermalSensor first(new HardwareInfo(THERMAL_SENSOR_ILLUM_LED_BOARD));
    LINUX::LinuxThermalSensor second(new HardwareInfo(THERMAL_SENSOR_ILLUM_DRIVER_BOARD));
    ASSERT_TRUE(first.Build(folder));
    // This adds a hwmon9 folder without putting a temperature file in it; the build must still
    // settle on the file that reads 38500. The folder is also passed without its trailing slash.
    ASSERT_TRUE(HalTest::Run("mkdir -p '" + root + "/sys/bus/i2c/devices/2-0048/hwmon/hwmon9'"));
    ASSERT_TRUE(second.Build("/sys/bus/i2c/devices/2-0048"));
    EXPECT_NE(first.TemperatureFile(), second.TemperatureFile());
    EXPECT_TRUE(first.GetTemperature(value));
    EXPECT_EQ(value, 41250);
    EXPECT_TRUE(second.GetTemperature(value));
    EXPECT_EQ(value, 38500);
}

}  // namespace

}  // namespace thermal_sensor_test
