/*
 * Translates hardware functions to and from their text names through one table indexed by enum
 * value; parsing searches the table, while naming looks the value up directly.
 */
#include "HalFunction.hpp"

#include <cstring>

namespace HalNs {

namespace hal_function {
namespace {

// The position is the enum value, so a new function needs its name at the matching place. A
// missing last entry would be null and reach strcmp in ParseFunctionEnum.
const char* const Names[FunctionEnumCount] = {
    "",
    "BEEPER_INTERNAL",
    "BEEPER_EXTERNAL",
    "INPUT_1",
    "INPUT_2",
    "INPUT_3",
    "INPUT_4",
    "INPUT_BUTTON_1",
    "LED_HMI_STATUS",
    "LED_HMI_COM",
    "LED_HMI_TRIGGER",
    "LED_HMI_GOODREAD",
    "LED_HMI_READY",
    "LED_ETHERNET",
    "LED_GREEN_SPOT",
    "LED_FOCUS_SYSTEM",
    "LED_POINTER",
    "LED_RED_SPOT",
    "LED_RED_FB_360",
    "LED_GREEN_FB_360",
    "LED_BLUE_FB_360",
    "LENS_0",
    "LENS_1",
    "OUTPUT_1",
    "OUTPUT_2",
    "OUTPUT_3",
    "OUTPUT_4",
    "SENSOR_0",
    "SENSOR_1",
    "ILLUMINATOR_0",
    "ILLUMINATOR_1",
    "IMAGE_ENCODER_0",
    "SERIAL_MAIN",
    "SERIAL_AUX",
    "SERIAL_USBADAPTER",
    "SERIAL_USBCDC",
    "ENCODER_0",
    "CLOCK_CALENDAR",
    "ACCELEROMETER_3AXIS",
    "POWER_MANAGER",
    "THERMAL_SENSOR_MOTHER_BOARD",
    "THERMAL_SENSOR_QN061_RIGHT_LEDS",
    "THERMAL_SENSOR_QN061_LEFT_LEDS",
    "THERMAL_SENSOR_QN061_RIGHT_DRIVER",
    "THERMAL_SENSOR_QN061_LEFT_DRIVER",
    "THERMAL_SENSOR_VIDEO_SENSOR_BOARD",
    "THERMAL_SENSOR_POWER_BOARD",
    "THERMAL_SENSOR_LIQUID_LENS",
    "THERMAL_SENSOR_ILLUM_LED_BOARD",
    "THERMAL_SENSOR_ILLUM_DRIVER_BOARD",
    "DISTANCE_SENSOR_0",
    "",
    "SYSTEM_PRELOADER",
    "SYSTEM_BOOTLOADER",
};

}  // namespace
}  // namespace hal_function

// Linear search for an exact, case-sensitive match: "INPUT_1" stands at index 3 and gives the
// function with value 3. Unknown or null text returns false and leaves value unchanged.
bool ParseFunctionEnum(const char* text, FunctionEnum& value) {
    if (text == nullptr) {
        return false;
    }
    for (int32_t i = 0; i < FunctionEnumCount; ++i) {
        if (std::strcmp(text, hal_function::Names[i]) == 0) {
            value = static_cast<FunctionEnum>(i);
            return true;
        }
    }
    return false;
}

// The bounds are tested before indexing; 0, negative values and those from FunctionEnumCount up
// give an empty string, so callers need no null check.
const char* FunctionEnumName(int32_t value) {
    if (value < 1 || value >= FunctionEnumCount) {
        return "";
    }
    return hal_function::Names[value];
}

}  // namespace HalNs
