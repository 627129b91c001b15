// Numbering of the device functions: the key under which the context keeps
// each device, with its name table.
#pragma once

#include <cstdint>

namespace HalNs {

enum FunctionEnum : int32_t {
    NONE = 0,
    BEEPER_INTERNAL = 1,
    BEEPER_EXTERNAL = 2,
    INPUT_1 = 3,
    INPUT_2 = 4,
    INPUT_3 = 5,
    INPUT_4 = 6,
    INPUT_BUTTON_1 = 7,
    LED_HMI_STATUS = 8,
    LED_HMI_COM = 9,
    LED_HMI_TRIGGER = 10,
    LED_HMI_GOODREAD = 11,
    LED_HMI_READY = 12,
    LED_ETHERNET = 13,
    LED_GREEN_SPOT = 14,
    LED_FOCUS_SYSTEM = 15,
    LED_POINTER = 16,
    LED_RED_SPOT = 17,
    LED_RED_FB_360 = 18,
    LED_GREEN_FB_360 = 19,
    LED_BLUE_FB_360 = 20,
    LENS_0 = 21,
    LENS_1 = 22,
    OUTPUT_1 = 23,
    OUTPUT_2 = 24,
    OUTPUT_3 = 25,
    OUTPUT_4 = 26,
    SENSOR_0 = 27,
    SENSOR_1 = 28,
    ILLUMINATOR_0 = 29,
    ILLUMINATOR_1 = 30,
    IMAGE_ENCODER_0 = 31,
    SERIAL_MAIN = 32,
    SERIAL_AUX = 33,
    SERIAL_USBADAPTER = 34,
    SERIAL_USBCDC = 35,
    ENCODER_0 = 36,
    CLOCK_CALENDAR = 37,
    ACCELEROMETER_3AXIS = 38,
    POWER_MANAGER = 39,
    THERMAL_SENSOR_MOTHER_BOARD = 40,
    THERMAL_SENSOR_QN061_RIGHT_LEDS = 41,
    THERMAL_SENSOR_QN061_LEFT_LEDS = 42,
    THERMAL_SENSOR_QN061_RIGHT_DRIVER = 43,
    THERMAL_SENSOR_QN061_LEFT_DRIVER = 44,
    THERMAL_SENSOR_VIDEO_SENSOR_BOARD = 45,
    THERMAL_SENSOR_POWER_BOARD = 46,
    THERMAL_SENSOR_LIQUID_LENS = 47,
    THERMAL_SENSOR_ILLUM_LED_BOARD = 48,
    THERMAL_SENSOR_ILLUM_DRIVER_BOARD = 49,
    DISTANCE_SENSOR_0 = 50,
    FUNCTION_51 = 51,
    SYSTEM_PRELOADER = 52,
    SYSTEM_BOOTLOADER = 53,
};

inline constexpr int32_t FunctionEnumCount = 54;

// Exact, case-sensitive comparison with the names in value order; the empty
// text gives 0. An unknown text answers false and leaves value untouched.
bool ParseFunctionEnum(const char* text, FunctionEnum& value);

// The table name of 1 to 53; the empty text for every other value.
const char* FunctionEnumName(int32_t value);

}  // namespace HalNs
