// A board temperature read from the hwmon interface of an I2C chip.
#pragma once

#include <string>

#include "HalDeviceKinds.hpp"

namespace HalNs::LINUX {

class LinuxThermalSensor : public Device<HardwareInfo, HardwareInfo>, public virtual IThermalSensor {
public:
    static constexpr const char* ClassName = "LinuxThermalSensor";

    explicit LinuxThermalSensor(HardwareInfo* hardwareInfo);

    static bool check(FunctionEnum function) {
        return function >= THERMAL_SENSOR_MOTHER_BOARD && function <= THERMAL_SENSOR_ILLUM_DRIVER_BOARD;
    }

    using Device::Build;
    bool GetTemperature(int32_t& value) override;
    // Finds the temperature file below the I2C device folder.
    bool Build(const std::string& folder);

    const std::string& TemperatureFile() const { return temperatureFile_; }

private:
    std::string temperatureFile_;
};

}  // namespace HalNs::LINUX
