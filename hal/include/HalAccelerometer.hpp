// The three-axis accelerometer: configuration, hardware information, the
// interface and the base of its implementations.
#pragma once

#include "HalDevice.hpp"

namespace HalNs {

namespace Accelerometer {

// The accelerometer takes no settings: any two configurations are equal.
class Configuration : public HalNs::Configuration {};

class HardwareInfo : public HalNs::HardwareInfo {
public:
    HardwareInfo() = default;
    explicit HardwareInfo(FunctionEnum function) : HalNs::HardwareInfo(function) {}
    // "./Function" and, when it holds a number, "./Sensitivity".
    bool ReadXml(_xmlXPathContext* context, _xmlNode* node) override;

    double Sensitivity = 0.0;   // milli-g per count
};

// A sample in raw counts, or accelerations, or angles in degrees.
struct Vector3 {
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
};

// Called on the accelerometer's thread when its interrupt line goes high.
using InterruptCallback = void (*)(void* argument);

}  // namespace Accelerometer

class IAccelerometer : public virtual IConfigurableDevice<Accelerometer::Configuration, Accelerometer::HardwareInfo> {
public:
    virtual bool GetRawSample(Accelerometer::Vector3& sample) = 0;
    virtual void ToAccelerations(const Accelerometer::Vector3& sample, Accelerometer::Vector3& out) = 0;
    virtual bool GetAccelerations(Accelerometer::Vector3& out) = 0;
    virtual void ToTiltAngles(const Accelerometer::Vector3& sample, Accelerometer::Vector3& out) = 0;
    virtual bool GetTiltAngles(Accelerometer::Vector3& out) = 0;
    virtual void ToRoll(const Accelerometer::Vector3& sample, double& out) = 0;
    virtual bool GetRoll(double& out) = 0;
    virtual void ToPitch(const Accelerometer::Vector3& sample, double& out) = 0;
    virtual bool GetPitch(double& out) = 0;
    virtual bool SetInterruptCallback(Accelerometer::InterruptCallback callback, void* argument) = 0;
    virtual void ClearInterruptCallback() = 0;
};

class BaseAccelerometer
    : public ConfigurableDevice<Accelerometer::Configuration, Accelerometer::HardwareInfo, Accelerometer::HardwareInfo>,
      public virtual IAccelerometer {
public:
    using ConfigurableDevice::ConfigurableDevice;
};

}  // namespace HalNs
