// The device model: hardware-information records, configuration values and
// the class templates every device is built, tested and configured through.
#pragma once

#include <cstdint>

#include "HalFunction.hpp"
#include "HalLog.hpp"

struct _xmlXPathContext;
struct _xmlNode;

namespace HalNs {

// What one unit is and what it supports; each device kind derives its own.
class HardwareInfo {
public:
    HardwareInfo() = default;
    explicit HardwareInfo(FunctionEnum function) : Function(function) {}
    virtual ~HardwareInfo() = default;

    // Reads the record from a node of a hardware-description document; the
    // XPath context is positioned on the node by the caller or here.
    virtual bool ReadXml(_xmlXPathContext* context, _xmlNode* node);

    FunctionEnum Function = NONE;
};

// Text of the first node that the relative path finds under node; false when
// there is none or it holds no text.
bool ReadXmlText(_xmlXPathContext* context, _xmlNode* node, const char* path, char* text, int size);

// "true" or "false" at the relative path.
bool ReadXmlBool(_xmlXPathContext* context, _xmlNode* node, const char* path, bool& value);

// A value a client asks a device to take.
class Configuration {
public:
    virtual ~Configuration() = default;
    virtual bool Equals(const Configuration& other) const {
        (void)other;
        return true;
    }
};

// The second value kind of inputs.
class FallthroughConstraint {
public:
    virtual ~FallthroughConstraint() = default;
    virtual bool Equals(const FallthroughConstraint& other) const {
        (void)other;
        return true;
    }
};

class IDeviceBase {
public:
    virtual ~IDeviceBase() = default;
    virtual void Reserved() {}
    virtual const HardwareInfo* GetHardwareInfo() const = 0;
};

template <class HI>
class IDevice : public virtual IDeviceBase {
public:
    const HI* GetHardwareInfo() const override = 0;
};

class DeviceBase : public virtual IDeviceBase {
public:
    virtual bool Build() { return true; }
};

// Owns its hardware information and deletes it when destroyed.
template <class HI, class HIImpl>
class Device : public DeviceBase, public virtual IDevice<HI> {
public:
    using HardwareInfoType = HIImpl;

    explicit Device(HIImpl* hardwareInfo) : hardwareInfo_(hardwareInfo) {}
    ~Device() override { delete hardwareInfo_; }
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    const HI* GetHardwareInfo() const override { return hardwareInfo_; }

protected:
    HIImpl* hardwareInfo_;
};

template <class C, class HI>
class IConfigurableDevice : public virtual IDevice<HI> {
public:
    virtual bool CheckConfiguration(const C* configuration) = 0;
    virtual bool Configure(const C* configuration) = 0;
    virtual const C& GetConfiguration() const = 0;
    virtual const C& GetDefaultConfiguration() const = 0;
};

template <class C, class HI, class HIImpl>
class ConfigurableDevice : public virtual IConfigurableDevice<C, HI>, public Device<HI, HIImpl> {
public:
    using ConfigurationType = C;

    explicit ConfigurableDevice(HIImpl* hardwareInfo) : Device<HI, HIImpl>(hardwareInfo) {}

    // The base build: the default configuration must pass the test.
    bool Build() override { return this->CheckConfiguration(&this->GetDefaultConfiguration()); }

    // The first successful configuration always writes the hardware.
    bool Configure(const C* configuration) override {
        if (configuration == nullptr || !this->CheckConfiguration(configuration)) {
            return false;
        }
        if (!applyConfiguration(configuration, !configuredOnce)) {
            return false;
        }
        configuredOnce = true;
        return true;
    }

    virtual bool applyConfiguration(const Configuration* configuration, bool force) = 0;

    bool IsConfiguredOnce() const { return configuredOnce; }

protected:
    bool configuredOnce = false;
};

// Inputs: the configuration travels with a fall-through constraint.
template <class C, class HI, class Constraint>
class IConfigurableDeviceFallthrough : public virtual IDevice<HI> {
public:
    virtual bool CheckConfiguration(const C* configuration, const Constraint* constraint) = 0;
    virtual bool Configure(const C* configuration, const Constraint* constraint) = 0;
    virtual const C& GetConfiguration() const = 0;
    virtual const C& GetDefaultConfiguration() const = 0;
};

template <class C, class HI, class HIImpl, class Constraint>
class ConfigurableDeviceFallthrough : public virtual IConfigurableDeviceFallthrough<C, HI, Constraint>,
                                      public Device<HI, HIImpl> {
public:
    explicit ConfigurableDeviceFallthrough(HIImpl* hardwareInfo) : Device<HI, HIImpl>(hardwareInfo) {}

    bool Build() override { return this->CheckConfiguration(&this->GetDefaultConfiguration(), nullptr); }

    bool Configure(const C* configuration, const Constraint* constraint) override {
        if (configuration == nullptr || !this->CheckConfiguration(configuration, constraint)) {
            return false;
        }
        if (!applyConfiguration(configuration, constraint, !configuredOnce)) {
            return false;
        }
        configuredOnce = true;
        return true;
    }

    virtual bool applyConfiguration(const Configuration* configuration, const FallthroughConstraint* constraint,
                                    bool force) = 0;

protected:
    bool configuredOnce = false;
};

// The state and the common steps of a concrete configurable device: Kind is
// the device kind's base class (a ConfigurableDevice), C its configuration.
// The concrete class opens its hardware, tests a configuration against its
// hardware information and writes one to the hardware.
template <class Kind, class C>
class ConcreteDevice : public Kind {
public:
    using HIImpl = typename Kind::HardwareInfoType;

    bool Build() override {
        if (built) {
            return true;
        }
        if (!lowDeviceOpen()) {
            HAL_DEVICE_ERROR(className, function(), "<Build> lowDeviceOpen() failed!");
            return false;
        }
        built = true;
        if (!Kind::Build()) {
            HAL_DEVICE_ERROR(className, function(), "<Build> Base class build failed!");
            built = false;
            return false;
        }
        return true;
    }

    bool applyConfiguration(const Configuration* configuration, bool force) override {
        if (!built) {
            HAL_DEVICE_ERROR(className, function(), "<applyConfiguration> Device not built!");
            return false;
        }
        const C* wanted = dynamic_cast<const C*>(configuration);
        if (wanted == nullptr || !testConfiguration(*wanted)) {
            HAL_DEVICE_ERROR(className, function(), "<applyConfiguration> Configuration wrong!");
            return false;
        }
        if (configurationValid && wanted->Equals(currentConfiguration) && !force) {
            return true;
        }
        configurationValid = false;
        if (!localApplyConfiguration(*wanted)) {
            HAL_DEVICE_ERROR(className, function(), "<localApplyConfiguration> lowDeviceConfigure() failed!");
            HAL_DEVICE_ERROR(className, function(), "<applyConfiguration> applyNewConfiguration() failed!");
            return false;
        }
        currentConfiguration = *wanted;
        configurationValid = true;
        return true;
    }

    bool CheckConfiguration(const C* configuration) override {
        return configuration != nullptr && testConfiguration(*configuration);
    }
    const C& GetConfiguration() const override { return currentConfiguration; }
    const C& GetDefaultConfiguration() const override { return defaultConfiguration; }

    bool IsBuilt() const { return built; }
    bool IsConfigurationValid() const { return configurationValid; }

protected:
    ConcreteDevice(const char* name, HIImpl* hardwareInfo, const C& defaults)
        : Kind(hardwareInfo), currentConfiguration(defaults), defaultConfiguration(defaults), className(name) {}

    FunctionEnum function() const { return this->hardwareInfo_->Function; }

    // Opens the hardware; refuses a second opening.
    virtual bool lowDeviceOpen() = 0;
    // The configuration's test against the hardware information.
    virtual bool testConfiguration(const C& configuration) const = 0;
    // Writes the configuration to the hardware.
    virtual bool localApplyConfiguration(const C& configuration) = 0;

    C currentConfiguration;
    C defaultConfiguration;
    bool built = false;
    bool configurationValid = false;
    const char* const className;
};

}  // namespace HalNs
