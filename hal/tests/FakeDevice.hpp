// A configurable device whose hardware steps the test controls and counts;
// it is registered under LED functions but is of a kind without operations.
#pragma once

#include "HalDeviceKinds.hpp"
#include "HalIMXContext.hpp"

namespace HalTest {

// Gives tests a device whose hardware steps are answered from one shared FakeControl object. The
// static check and ExtractHardwareInfo read its switches before a device exists; the constructor
// reads the default value, and the hardware steps of a built device count their calls and return
// the configured outcome. Set the switches before the step they steer, and read the counters
// afterwards.
struct FakeConfiguration : HalNs::Configuration {
    FakeConfiguration() = default;
    explicit FakeConfiguration(int v) : value(v) {}
    bool Equals(const HalNs::Configuration& other) const override {
        const auto* fake = dynamic_cast<const FakeConfiguration*>(&other);
        return fake != nullptr && fake->value == value;
    }
    int value = 0;
};

class IFakeLed : public virtual HalNs::IConfigurableDevice<FakeConfiguration, HalNs::HardwareInfo>,
                 public virtual HalNs::IClockCalendar {};

class BaseFakeLed : public HalNs::ConfigurableDevice<FakeConfiguration, HalNs::HardwareInfo, HalNs::HardwareInfo>,
                    public virtual IFakeLed {
public:
    using ConfigurableDevice::ConfigurableDevice;
};

// Behaviour of the next fake devices, and what they did.
struct FakeControl {
    bool checkOk = true;
    bool extractOk = true;
    bool openOk = true;
    bool writeOk = true;
    int defaultValue = 1;
    int writes = 0;
    int opens = 0;
    int destroyed = 0;
};

// The static in an inline function is one object for the whole process, so switches and counts
// carry over from one test to the next until they are assigned again.
inline FakeControl& Fake() {
    static FakeControl control;
    return control;
}

class FakeLed : public HalNs::ConcreteDevice<BaseFakeLed, FakeConfiguration> {
public:
    static constexpr const char* ClassName = "FakeLed";
    static bool check(HalNs::FunctionEnum function) {
        return Fake().checkOk && function >= HalNs::LED_HMI_STATUS && function <= HalNs::LED_BLUE_FB_360;
    }
    static HalNs::HardwareInfo* ExtractHardwareInfo(HalNs::FunctionEnum function, const HalNs::PlatformData_IMX&) {
        return Fake().extractOk ? new HalNs::HardwareInfo(function) : nullptr;
    }

    // defaultValue is read here, once per device; a later change affects the next device built.
    explicit FakeLed(HalNs::HardwareInfo* info)
        : ConcreteDevice(ClassName, info, FakeConfiguration(Fake().defaultValue)) {}
    ~FakeLed() override { ++Fake().destroyed; }

protected:
    bool lowDeviceOpen() override {
        ++Fake().opens;
        return Fake().openOk;
    }
    // Values 0 to 10 fit the fake hardware.
    bool testConfiguration(const FakeConfiguration& configuration) const override {
        return configuration.value >= 0 && configuration.value <= 10;
    }
    bool localApplyConfiguration(const FakeConfiguration&) override {
        // Counted before the outcome is returned, so a failing write counts too.
        ++Fake().writes;
        return Fake().writeOk;
    }
};

}  // namespace HalTest
