// The function-name table: parsing and printing.
#include <gtest/gtest.h>

#include <string>

#include "HalFunction.hpp"

namespace function_enum_test {

using namespace HalNs;

// Checks the name table in both directions and at its limits: a name parses to the value that
// printed it, null, unknown or inexact text is refused, and a value without a name prints as empty
// text. Empty text is itself accepted and gives 0.
TEST(FunctionEnum, EveryNamedValueParsesBackToItself) {
    int named = 0;
    for (int32_t value = 1; value < FunctionEnumCount; ++value) {
        const std::string name = FunctionEnumName(value);
        if (name.empty()) {
            continue;
        }
        ++named;
        FunctionEnum parsed = NONE;
        EXPECT_TRUE(ParseFunctionEnum(name.c_str(), parsed)) << name;
        EXPECT_EQ(parsed, value) << name;
    }
    // Names run from 1 to 53 and 51 has none, so 53 - 1 = 52; adding a named function changes this
    // count.
    EXPECT_EQ(named, 52);
}

TEST(FunctionEnum, ParsingCases) {
    struct Case {
        const char* text;
        bool ok;
        int32_t value;
    } cases[] = {
        {"", true, 0},   // value 0 comes before 51
        {"SENSOR_0", true, 27},
        {"BEEPER_INTERNAL", true, 1},
        {"SYSTEM_BOOTLOADER", true, 53},
        {"THERMAL_SENSOR_ILLUM_DRIVER_BOARD", true, 49},
        {"sensor_0", false, 0},
        {"SENSOR_0 ", false, 0},
        {"SENSOR", false, 0},
    };
    for (const Case& c : cases) {
        // Set anew for each case, so a parser that wrote 0 on failure would be caught.
        FunctionEnum value = LED_POINTER;
        EXPECT_EQ(ParseFunctionEnum(c.text, value), c.ok) << c.text;
        EXPECT_EQ(value, c.ok ? c.value : LED_POINTER) << c.text << ": failure leaves the output untouched";
    }
    FunctionEnum value = LED_POINTER;
    EXPECT_FALSE(ParseFunctionEnum(nullptr, value));
}

TEST(FunctionEnum, PrintingGivesTheEmptyTextOutsideTheNames) {
    for (int32_t value : {0, 51, -1, 54, 1000}) {
        EXPECT_STREQ(FunctionEnumName(value), "") << value;
    }
    EXPECT_STREQ(FunctionEnumName(53), "SYSTEM_BOOTLOADER");
    EXPECT_STREQ(FunctionEnumName(21), "LENS_0");
    EXPECT_STREQ(FunctionEnumName(40), "THERMAL_SENSOR_MOTHER_BOARD");
}

}  // namespace function_enum_test
