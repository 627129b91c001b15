// Display names of the camera heads and of the LED chains (the illumination
// modes and LED groups have theirs beside their enums).
#pragma once

#include <cstdint>

namespace HalNs {

namespace Sensor {
// The name of a camera-head code; "Camera unknown" for any code not listed.
const char* CameraHeadName(int32_t code);
}  // namespace Sensor

namespace Illuminator {
// Bits 0 to 14 of a chain mask; bits 13 and 14 are "Unknown".
inline constexpr uint32_t NamedChainCount = 15;
extern const char* const ChainNames[NamedChainCount];
}  // namespace Illuminator

}  // namespace HalNs
