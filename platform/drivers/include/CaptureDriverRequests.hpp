// The requests of the camera's capture and trigger drivers that are not in
// the kernel's own headers: the driver-specific 'k' requests of the capture
// node, its frame-size record and the trigger controller's burst requests.
// Both the hardware layer and the simulated drivers speak them; the numbers
// are checked against the camera's 64-bit ABI.
#pragma once

#include <linux/videodev2.h>
#include <sys/ioctl.h>

#include <cstdint>

namespace CaptureDriver {

// The frame-size enumeration: the standard request's number with a 52-byte
// record in place of the 44-byte one.
struct FrameSizeRecord {
    uint32_t index;
    uint32_t pixelFormat;
    uint32_t type;
    uint32_t horizontalBinningMask;
    uint32_t verticalBinningMask;
    uint32_t minWidth;
    uint32_t maxWidth;
    uint32_t stepWidth;
    uint32_t minHeight;
    uint32_t maxHeight;
    uint32_t stepHeight;
    uint32_t reserved[2];
};
inline constexpr unsigned long EnumFrameSizes = _IOWR('V', 74, FrameSizeRecord);
static_assert(sizeof(FrameSizeRecord) == 52 && EnumFrameSizes == 0xc034564a);
static_assert(sizeof(v4l2_frmsizeenum) == 44 && _IOC_NR(VIDIOC_ENUM_FRAMESIZES) == _IOC_NR(EnumFrameSizes) &&
              VIDIOC_ENUM_FRAMESIZES != EnumFrameSizes);

// The gains-equalization map of request 'k' 7.
struct GainsMapRecord {
    uint64_t address;
    uint32_t count;
    uint32_t unused;
};
inline constexpr unsigned long GainsMap = _IOW('k', 7, GainsMapRecord);
inline constexpr unsigned long HdrSelectorMask = _IOR('k', 9, uint32_t);
inline constexpr unsigned long DigitalGainSelector = _IOW('k', 11, uint8_t);
inline constexpr unsigned long ImagePolarity = _IOW('k', 12, uint8_t);
inline constexpr unsigned long HdrSelector = _IOW('k', 15, uint32_t);
static_assert(sizeof(GainsMapRecord) == 16 && GainsMap == 0x40106B07 && HdrSelectorMask == 0x80046B09 &&
              DigitalGainSelector == 0x40016B0B && ImagePolarity == 0x40016B0C && HdrSelector == 0x40046B0F);

// The trigger controller "/dev/trigger0": arm for the next frame, fire.
inline constexpr unsigned long TriggerArmBurst = _IO('t', 12);
inline constexpr unsigned long TriggerSoftware = _IO('t', 10);
static_assert(TriggerArmBurst == 0x740C && TriggerSoftware == 0x740A);

}  // namespace CaptureDriver
