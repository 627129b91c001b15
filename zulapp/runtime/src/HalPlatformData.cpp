/*
 * Builds the platform record for the HAL out of the startup parameters and the device data held by
 * ReservedArea. The board code decides first whether a record can be made at all, then whether the
 * model name is decoded for further fields. ReservedArea::Publish has to run beforehand, because
 * the lens data, names and version are read from its record.
 */
#include "HalPlatformData.hpp"

#include <string>

#include "HalIMXContext.hpp"

namespace hal_platform_data {
namespace {

// Yields a zero character past the end, so a short model name falls into the default choices below
// instead of being read out of bounds.
char CharacterAt(const std::string& text, size_t index) { return index < text.size() ? text[index] : '\0'; }

}  // namespace
}  // namespace hal_platform_data

bool MakePlatformData(const StartupParameters& parameters, HalNs::PlatformData_IMX& data) {
    const uint32_t board = parameters.deviceInformation.gel.code;
    const bool r510q = board == BoardPcba2716 || board == BoardPcba2749;
    if (!r510q && board != BoardPcba2723) {
        return false;
    }
    HalNs::PlatformData_IMX filled;
    filled.IrqCpuMask = parameters.virqMask;
    filled.SoftReboot = parameters.rebootBySignal != 0;
    filled.NoCrashHandler = parameters.noCrashDump != 0;
    filled.DumpLabel = std::string(ReservedArea::PublicFamilyName().GetBuffer()) + " " +
                       ReservedArea::PublicVersion().ToString() + " on " + ReservedArea::BoardName().GetBuffer();
    filled.LensType = static_cast<int32_t>(ReservedArea::LensType());
    // Stays -1 on BoardPcba2723; the other two accepted boards overwrite it below.
    filled.LensFocalCode = -1;
    filled.LensDisplacement = ReservedArea::Displacement();
    filled.LensHorizontalViewAngle = ReservedArea::HorizontalViewAngle();
    filled.MinFocusDistance = static_cast<int32_t>(ReservedArea::MinFocusDistance());
    filled.MaxFocusDistance = static_cast<int32_t>(ReservedArea::MaxFocusDistance());
    if (r510q) {
        const std::string model = ReservedArea::ModelName().GetBuffer();
        // Model "638-205" has '3' at index 1, giving variant 0, '8' at index 2, giving focal code
        // 4, and '0' at index 5, giving present = 1.
        switch (hal_platform_data::CharacterAt(model, 1)) {
            case '0': filled.ModelVariant = 4; break;
            case '2': filled.ModelVariant = 3; break;
            case '4': filled.ModelVariant = 2; break;
            case '8':
            case '9': filled.ModelVariant = 1; break;
            default: filled.ModelVariant = 0; break;
        }
        filled.LensFocalCode = hal_platform_data::CharacterAt(model, 2) == '2' ? 2 : 4;
        const uint8_t present = hal_platform_data::CharacterAt(model, 5) == '4' ? 0 : 1;
        filled.HasSerialMain = filled.HasInput2 = filled.HasOutput1 = filled.HasOutput2 = filled.HasOutput3 = present;
        // The auxiliary port comes with the main one: the variants that have
        // the serial lines have both.
        filled.HasSerialAux = present;
        filled.HasInput1 = 1;
        filled.Reserved2 = 0;
        filled.Reserved3 = 1;
    }
    // Assigned only here, so a refused board leaves the caller's data untouched.
    data = filled;
    return true;
}
