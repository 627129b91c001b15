// The GPIO sysfs steps shared by inputs, outputs and interrupt lines.
#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "HalDeviceAccess.hpp"
#include "HalLinuxDigitalIO.hpp"

namespace HalNs {

namespace gpio {
namespace {

// Opens the file, writes the whole text once, closes; the bytes written or
// -1. Truncating is harmless on sysfs and keeps plain files exact.
int writeOnce(const std::string& path, const char* text, size_t size, int& error) {
    const int fd = DeviceAccess::Open(path, O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) {
        error = errno;
        return -1;
    }
    const ssize_t wrote = DeviceAccess::Write(fd, text, size);
    // Saved before Close can change errno. A short write leaves error at 0 but still returns -1
    // below.
    error = wrote < 0 ? errno : 0;
    DeviceAccess::Close(fd);
    return wrote == static_cast<ssize_t>(size) ? static_cast<int>(wrote) : -1;
}

// The file part is appended as it stands, so it brings its own slash: gpio 37 with GpioSysfsName
// and "/direction" gives "/sys/class/gpio/gpio37/direction". An empty file part names the folder
// itself. The path is only set on success.
bool gpioPath(GpioNameFunction nameFunction, int32_t gpio, const char* file, std::string& path) {
    char name[32];
    if (nameFunction == nullptr || nameFunction(gpio, name, sizeof name) < 0) {
        return false;
    }
    path = std::string("/sys/class/gpio/") + name + file;
    return true;
}

}  // namespace
}  // namespace gpio

// snprintf returns the length the full text needs, so a result of size or more means it was cut:
// "gpio37" needs a buffer of 7.
int GpioSysfsName(int32_t gpio, char* name, size_t size) {
    const int length = std::snprintf(name, size, "gpio%d", static_cast<int>(gpio));
    return length < 0 || static_cast<size_t>(length) >= size ? -1 : length;
}

int exportGpio(GpioNameFunction nameFunction, int32_t gpio) {
    std::string folder;
    if (!gpio::gpioPath(nameFunction, gpio, "", folder)) {
        return -1;
    }
    // A line whose folder is already there counts as exported, so the call can be repeated.
    if (DeviceAccess::Exists(folder)) {
        return 0;
    }
    const std::string number = std::to_string(gpio);
    int error = 0;
    // EBUSY is accepted because the line may have been exported between the check above and this
    // write.
    if (gpio::writeOnce("/sys/class/gpio/export", number.c_str(), number.size(), error) < 0 && error != EBUSY) {
        return -1;
    }
    return 0;
}

// Needs an exported line, since the file sits in its folder. Success returns the bytes written, 3
// for "out", not 0.
int setGpioDirection(GpioNameFunction nameFunction, int32_t gpio, const char* direction) {
    std::string path;
    int error = 0;
    return gpio::gpioPath(nameFunction, gpio, "/direction", path)
               ? gpio::writeOnce(path, direction, std::strlen(direction), error)
               : -1;
}

int setGpioActiveLow(GpioNameFunction nameFunction, int32_t gpio, bool activeLow) {
    std::string path;
    int error = 0;
    return gpio::gpioPath(nameFunction, gpio, "/active_low", path)
               ? gpio::writeOnce(path, activeLow ? "1" : "0", 1, error)
               : -1;
}

// The unexport file takes the bare number, so the name function has no part here. Success is 0,
// unlike in the two setters.
int unexportGpio(GpioNameFunction nameFunction, int32_t gpio) {
    (void)nameFunction;
    const std::string number = std::to_string(gpio);
    int error = 0;
    return gpio::writeOnce("/sys/class/gpio/unexport", number.c_str(), number.size(), error) < 0 ? -1 : 0;
}

}  // namespace HalNs
