// The digital-I/O manager: hardware debouncing of inputs and output modes.
#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "HalDeviceAccess.hpp"
#include "HalLinuxDigitalIO.hpp"

namespace HalNs::IMX {

namespace digital_io_manager {
namespace {

// Logs the failure itself, so callers only return false. A descriptor of 0 or more belongs to the
// caller, who has to close it on each path.
int openManager() {
    const int fd = DeviceAccess::Open(DigitalIOManagerPath, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        HAL_LOG_ERROR("Failed to open %s: %s", DigitalIOManagerPath, std::strerror(errno));
    }
    return fd;
}

}  // namespace
}  // namespace digital_io_manager

bool DigitalIOManagerDebouncingSetter::SetDebouncing(uint32_t step) {
    DigitalIoDebouncing record{};
    record.channel = static_cast<uint8_t>(channel_);
    // The largest delay, 10000 for the 10 ms step, fits the 16-bit field; a longer step would have
    // to stay within 65535.
    record.delay = static_cast<uint16_t>(DebouncingDelay(step));
    const int fd = digital_io_manager::openManager();
    if (fd < 0) {
        return false;
    }
    const bool ok = DeviceAccess::Ioctl(fd, DGTIOMNG_CONTROLLER_IOCTL_INPUT_CONFIGURE, &record) >= 0;
    // errno is logged before Close, which could overwrite it.
    if (!ok) {
        HAL_LOG_ERROR("Failed to call ioctl DGTIOMNG_CONTROLLER_IOCTL_INPUT_CONFIGURE: %s", std::strerror(errno));
    }
    DeviceAccess::Close(fd);
    return ok;
}

bool DigitalIOManagerModeSetter::SetOutputMode(uint32_t mode) {
    // Checked before the manager is opened, so a bad mode changes nothing and the word below has
    // only two cases to tell apart.
    if (mode != Output::Mode_1 && mode != Output::Mode_2) {
        HAL_LOG_ERROR("Invalid output mode %d", static_cast<int>(mode));
        return false;
    }
    const int fd = digital_io_manager::openManager();
    if (fd < 0) {
        return false;
    }
    // Read, change, write back: byte 0 selects the channel, the manager fills in the record, and
    // only the mode word is replaced, so the other settings go back as they were read.
    DigitalIoChannelConfig record{};
    record.bytes[0] = static_cast<uint8_t>(channel_);
    if (DeviceAccess::Ioctl(fd, DGTIOMNG_CONTROLLER_IOCTL_INPUT_READ_CONFIGURATION, &record) < 0) {
        HAL_LOG_ERROR("Failed to call ioctl DGTIOMNG_CONTROLLER_IOCTL_INPUT_READ_CONFIGURATION: %s", std::strerror(errno));
        DeviceAccess::Close(fd);
        return false;
    }
    const uint32_t word = mode == Output::Mode_2 ? 1 : 0;
    // Copied as bytes, which works even at an offset that is not aligned for a 32-bit value.
    std::memcpy(record.bytes + DigitalIoChannelModeOffset, &word, sizeof word);
    const bool ok = DeviceAccess::Ioctl(fd, DGTIOMNG_CONTROLLER_IOCTL_OUTPUT_CONFIGURE, &record) >= 0;
    if (!ok) {
        HAL_LOG_ERROR("Failed to call ioctl DGTIOMNG_CONTROLLER_IOCTL_OUTPUT_CONFIGURE: %s", std::strerror(errno));
    }
    DeviceAccess::Close(fd);
    return ok;
}

}  // namespace HalNs::IMX
