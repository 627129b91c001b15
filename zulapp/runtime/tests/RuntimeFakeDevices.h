// A hardware context of fake devices for the Supervisor and utility tests:
// each device carries hardware information with a chosen function number.
#pragma once

#include <cstdint>

#include "HalContext.hpp"

namespace runtimetest {

// A device of one kind that carries a chosen function number and keeps the
// configuration it is given; the tests never drive its line.
template <class Kind, class Info, class Config>
class FakeDevice : public Kind {
public:
    explicit FakeDevice(HalNs::FunctionEnum function) { info.Function = function; }
    const Info* GetHardwareInfo() const override { return &info; }
    bool CheckConfiguration(const Config* configuration) override { return configuration != nullptr; }
    bool Configure(const Config* configuration) override {
        if (configuration == nullptr) {
            return false;
        }
        current = *configuration;
        return true;
    }
    const Config& GetConfiguration() const override { return current; }
    const Config& GetDefaultConfiguration() const override { return defaults; }

private:
    Info info;
    Config current;
    Config defaults;
};

class FakeInput final : public FakeDevice<HalNs::IInput, HalNs::Input::HardwareInfo, HalNs::Input::Configuration> {
public:
    using FakeDevice::FakeDevice;
    // Takes every configuration as it is; with fallsThrough set it answers
    // that the configuration falls through (2).
    int32_t GetFallthroughConfiguration(const HalNs::Input::Configuration& requested,
                                        const HalNs::Input::FallthroughConstraint&,
                                        HalNs::Input::Configuration& out) override {
        out = requested;
        return fallsThrough ? 2 : 1;
    }
    bool fallsThrough = false;
    bool GetValue() override { return false; }
    bool RegisterEdgeHandler(uint32_t, HalNs::Input::EdgeHandler, void*) override { return false; }
    void UnregisterEdgeHandler() override {}
};

class FakeOutput final
    : public FakeDevice<HalNs::IOutput, HalNs::Output::HardwareInfo, HalNs::Output::Configuration> {
public:
    using FakeDevice::FakeDevice;
    uint8_t GetValue() override { return value; }
    bool SetValue(int32_t v) override {
        value = static_cast<uint8_t>(v != 0);
        return true;
    }

private:
    uint8_t value = 0;
};

class FakeLed final : public FakeDevice<HalNs::ILed, HalNs::Led::HardwareInfo, HalNs::Led::Configuration> {
public:
    using FakeDevice::FakeDevice;
    bool GetValue() override { return on; }
    bool Pulse(int32_t) override { return false; }
    void SetValue(bool value) override { on = value; }

private:
    bool on = false;
};

class FakeBeeper final
    : public FakeDevice<HalNs::IBeeper, HalNs::Beeper::HardwareInfo, HalNs::Beeper::Configuration> {
public:
    using FakeDevice::FakeDevice;
    bool IsEnabled() override { return enabled; }
    void Enable(bool on) override { enabled = on; }

private:
    bool enabled = false;
};

class FakeContext : public HalNs::BaseContext {
public:
    FakeContext() : HalNs::BaseContext(HalNs::DeviceGel{}) {}

    // Registers the device under key; its hardware information may carry
    // another number.
    template <class Device>
    Device* Add(HalNs::FunctionEnum key, HalNs::FunctionEnum function) {
        auto* device = new Device(function);
        return RegisterDevice(key, device) ? device : nullptr;
    }
    template <class Device>
    Device* Add(HalNs::FunctionEnum function) {
        return Add<Device>(function, function);
    }
};

}  // namespace runtimetest
