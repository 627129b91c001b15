#include "HalThermalSensor.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "HalDeviceAccess.hpp"

namespace HalNs::LINUX {

LinuxThermalSensor::LinuxThermalSensor(HardwareInfo* hardwareInfo) : Device(hardwareInfo) {
    if (hardwareInfo == nullptr) {
        RaiseConditionViolation("hardwareInfo_ != nullptr", __FILE__, __LINE__);
    }
    if (!check(hardwareInfo->Function)) {
        RaiseConditionViolation("check(hardwareInfo_->Function) == true", __FILE__, __LINE__);
    }
}

bool LinuxThermalSensor::Build(const std::string& folder) {
    std::vector<std::string> matches;
    if (!DeviceAccess::Glob(folder + "/hwmon/hwmon*/temp1_input", matches)) {
        HAL_LOG_ERROR("failed to find hwmon device in %s", folder.c_str());
        return false;
    }
    temperatureFile_ = matches.front();
    return true;
}

// Unlike the hwmon file's plain reading, an empty, non-numeric or
// overflowing text is a failed reading, not 0 °C.
bool LinuxThermalSensor::GetTemperature(int32_t& value) {
    if (temperatureFile_.empty()) {
        return false;
    }
    const int fd = DeviceAccess::Open(temperatureFile_, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    char text[33] = {};
    const bool read = DeviceAccess::Seek(fd, 0, SEEK_SET) == 0 && DeviceAccess::Read(fd, text, 32) > 0;
    DeviceAccess::Close(fd);
    if (!read) {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    const long parsed = std::strtol(text, &end, 10);
    if (end == text || errno != 0 || parsed < INT32_MIN || parsed > INT32_MAX ||
        (*end != '\0' && *end != '\n')) {
        return false;
    }
    value = static_cast<int32_t>(parsed);
    return true;
}

}  // namespace HalNs::LINUX
