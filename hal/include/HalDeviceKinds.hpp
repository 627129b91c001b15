// The interfaces of the device kinds that the context hands out. Each kind's
// own operations are declared with its device; the context needs the names.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "HalAccelerometer.hpp"
#include "HalBeeper.hpp"
#include "HalDevice.hpp"
#include "HalIlluminator.hpp"
#include "HalInput.hpp"
#include "HalLed.hpp"
#include "HalOutput.hpp"
#include "HalSensor.hpp"
#include "HalSerialPort.hpp"

namespace HalNs {

class IEncoder : public virtual IDeviceBase {};
class IImageEncoder : public virtual IDeviceBase {};
class IClockCalendar : public virtual IDeviceBase {};
class IDistanceSensor : public virtual IDeviceBase {};
class IPowerManager : public virtual IDeviceBase {};
// Version of a firmware image; BuildNumber is -1 when the image has none.
struct FirmwareVersion {
    uint32_t Major = 0;
    uint32_t Minor = 0;
    uint32_t Patch = 0;
    int32_t BuildNumber = -1;
    std::string Suffix;
};

class IFirmwareManager : public virtual IDeviceBase {
public:
    // Length of the installed image read into data, or -1.
    virtual int64_t ReadImage(void* data, uint64_t capacity) = 0;
    // Validates the image and installs it.
    virtual bool WriteImage(const void* data, uint64_t length) = 0;
    virtual bool GetVersion(FirmwareVersion& version) = 0;
    // Validates the image without installing it.
    virtual bool CheckImage(const void* data, uint64_t length, FirmwareVersion& version) = 0;
};

class ILens : public virtual IDeviceBase {
public:
    virtual int32_t GetLensFocalCode() const = 0;
    // Reading distances in millimetres at which to sample for the
    // autofocus; empty on any error.
    virtual std::vector<int32_t> GetSamplesForAutofocus(int32_t minimumDistance, int32_t maximumDistance,
                                                        int32_t count) = 0;
};

class IThermalSensor : public virtual IDeviceBase {
public:
    // Thousandths of a degree Celsius.
    virtual bool GetTemperature(int32_t& value) = 0;
};

}  // namespace HalNs
