// A hardware context of fake devices for the Supervisor and utility tests:
// each device carries hardware information with a chosen function number.
#pragma once

#include <cstdint>

#include "HalContext.hpp"

namespace runtimetest {

template <class Kind>
class FakeDevice : public Kind {
public:
    explicit FakeDevice(HalNs::FunctionEnum function) : info(function) {}
    const HalNs::HardwareInfo* GetHardwareInfo() const override { return &info; }

private:
    HalNs::HardwareInfo info;
};

using FakeInput = FakeDevice<HalNs::IInput>;
using FakeOutput = FakeDevice<HalNs::IOutput>;
using FakeLed = FakeDevice<HalNs::ILed>;
using FakeBeeper = FakeDevice<HalNs::IBeeper>;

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
