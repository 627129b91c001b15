// The application's components over the digital devices of the hardware
// context: one per input, output, LED and beeper, each keeping its HAL device
// and a started flag changed under its object lock.
#pragma once

#include "HalContext.hpp"
#include "IActiveComponent.hpp"
#include "ZIDUD.hpp"

namespace ORK710_NS {

template <class HalDevice>
class DeviceComponent : public VivedOzuzoveDezezazudNs::SafeObject, public virtual IActiveComponent {
public:
    using Device = HalDevice;

    explicit DeviceComponent(HalDevice& halDevice) noexcept : device(halDevice) {}
    ~DeviceComponent() override = default;
    DeviceComponent(const DeviceComponent&) = delete;
    DeviceComponent& operator=(const DeviceComponent&) = delete;

    HalDevice& GetHalDevice() const noexcept { return device; }

    // The function number of the device's hardware information; NONE without one.
    HalNs::FunctionEnum GetFunction() const {
        const HalNs::HardwareInfo* info = device.GetHardwareInfo();
        return info != nullptr ? info->Function : HalNs::NONE;
    }

    bool IsStarted() override {
        VivedOzuzoveDezezazudNs::SafeObjectLock lock(*this);
        return started;
    }
    // False when already started.
    bool Start() override {
        VivedOzuzoveDezezazudNs::SafeObjectLock lock(*this);
        if (started) {
            return false;
        }
        started = true;
        return true;
    }
    // False when not started.
    bool Stop() override {
        VivedOzuzoveDezezazudNs::SafeObjectLock lock(*this);
        if (!started) {
            return false;
        }
        started = false;
        return true;
    }

private:
    HalDevice& device;
    bool started = false;
};

class Input : public DeviceComponent<HalNs::IInput> {
public:
    explicit Input(HalNs::IInput& halInput) noexcept : DeviceComponent(halInput) {}
};

class Output : public DeviceComponent<HalNs::IOutput> {
public:
    explicit Output(HalNs::IOutput& halOutput) noexcept : DeviceComponent(halOutput) {}
};

class Led : public DeviceComponent<HalNs::ILed> {
public:
    explicit Led(HalNs::ILed& halLed) noexcept : DeviceComponent(halLed) {}
};

class Beeper : public DeviceComponent<HalNs::IBeeper> {
public:
    explicit Beeper(HalNs::IBeeper& halBeeper) noexcept : DeviceComponent(halBeeper) {}
};

}  // namespace ORK710_NS
