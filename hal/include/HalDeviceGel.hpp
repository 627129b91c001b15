// Board identification that the device information hands to the hardware
// layer's context.
#pragma once

#include <cstdint>

namespace HalNs {

struct DeviceGel {
    uint32_t code = 0;      // board code of the handover environment's "gel"
    int32_t revision = 0;   // "gel_revision"
};

}  // namespace HalNs
