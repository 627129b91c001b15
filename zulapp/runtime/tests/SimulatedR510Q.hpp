// The platform data that tests running a simulated R510Q tree in their own
// process hand to the hardware context, as the program's start-up makes it.
#pragma once

#include "ReservedArea.hpp"

namespace HalNs {
struct PlatformData_IMX;
}

namespace runtimetest {

// The board's motorized lens and its inputs, outputs and serial port, with
// the illuminator's model variant from the tree's model name (and, where
// asked, the lens's focus range from the device information) as the start-up
// derives them; false when the device information names no model it serves.
bool R510QPlatformData(const DeviceInformation& information, HalNs::PlatformData_IMX& data,
                       bool withFocusRange = false);

}  // namespace runtimetest
