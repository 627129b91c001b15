// Digital inputs: the line settings shared with the outputs, the input's
// configuration, hardware information and interface.
#pragma once

#include <cstdint>

#include "HalDevice.hpp"

namespace HalNs {

// For an input, polarity 0 inverts the logical level.
enum IOPolarityEnum : uint32_t { IOPolarity_0 = 0, IOPolarity_1 = 1 };
// Bit values; for an input, set-up 1 inverts the logical level.
enum IOElectricalSetupEnum : uint32_t { IOElectricalSetup_1 = 1, IOElectricalSetup_2 = 2, IOElectricalSetup_4 = 4 };
// 0 or one debouncing step; as a bit it indexes the allowed-steps mask.
enum IODebouncingEnum : uint32_t {
    IODebouncing_None = 0,
    IODebouncing_10us = 1,
    IODebouncing_50us = 2,
    IODebouncing_100us = 4,
    IODebouncing_500us = 8,
    IODebouncing_1ms = 16,
    IODebouncing_5ms = 32,
    IODebouncing_10ms = 64,
};

// The delay value of a step (microseconds in software debouncing); 0 for
// anything that is not a step.
uint32_t DebouncingDelay(uint32_t step);

namespace Input {

class Configuration : public HalNs::Configuration {
public:
    Configuration() = default;
    Configuration(uint32_t polarity, uint32_t electricalSetup, uint32_t debouncing)
        : Polarity(polarity), ElectricalSetup(electricalSetup), Debouncing(debouncing) {}
    bool Equals(const HalNs::Configuration& other) const override;

    uint32_t Polarity = IOPolarity_1;
    uint32_t ElectricalSetup = IOElectricalSetup_4;
    uint32_t Debouncing = IODebouncing_None;
};

class HardwareInfo : public HalNs::HardwareInfo {
public:
    HardwareInfo() = default;
    HardwareInfo(FunctionEnum function, bool hasPolarity, uint32_t setups, uint32_t debouncings)
        : HalNs::HardwareInfo(function), HasPolarity(hasPolarity), Setups(setups), Debouncings(debouncings) {}
    bool ReadXml(_xmlXPathContext* context, _xmlNode* node) override;

    bool HasPolarity = false;
    uint32_t Setups = 0;
    uint32_t Debouncings = 0;
};

class FallthroughConstraint : public HalNs::FallthroughConstraint {
public:
    FallthroughConstraint() = default;
    FallthroughConstraint(bool allowHigher, bool allowLower) : AllowHigher(allowHigher), AllowLower(allowLower) {}
    bool Equals(const HalNs::FallthroughConstraint& other) const override;

    bool AllowHigher = false;
    bool AllowLower = false;
};

// Edge kinds handed to the handler, and the edge modes that select them.
enum EdgeEnum : uint32_t { EdgeActive = 1, EdgeInactive = 2 };
enum EdgeModeEnum : uint32_t { EdgeModeNone = 0, EdgeModeActive = 1, EdgeModeInactive = 2, EdgeModeBoth = 3 };

using EdgeHandler = void (*)(uint32_t edge, void* argument);

}  // namespace Input

class IInput : public virtual IDevice<Input::HardwareInfo> {
public:
    virtual bool CheckConfiguration(const Input::Configuration* configuration) = 0;
    virtual bool Configure(const Input::Configuration* configuration) = 0;
    virtual const Input::Configuration& GetConfiguration() const = 0;
    virtual const Input::Configuration& GetDefaultConfiguration() const = 0;
    // 0: cannot be met; 1: the requested configuration as it is; 2: adjusted.
    virtual int32_t GetFallthroughConfiguration(const Input::Configuration& requested,
                                                const Input::FallthroughConstraint& constraint,
                                                Input::Configuration& out) = 0;
    // The current logical level, read from the line.
    virtual bool GetValue() = 0;
    // The handler runs on the listener's or the fine timer's thread; after
    // UnregisterEdgeHandler returns it is not running and not called again.
    virtual bool RegisterEdgeHandler(uint32_t edgeMode, Input::EdgeHandler handler, void* argument) = 0;
    virtual void UnregisterEdgeHandler() = 0;
};

}  // namespace HalNs
