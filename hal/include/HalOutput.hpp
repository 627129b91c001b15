// Digital outputs: configuration, hardware information and interface.
#pragma once

#include <cstdint>

#include "HalDevice.hpp"
#include "HalInput.hpp"
#include "HalRange.hpp"

namespace HalNs {

namespace Output {

enum ModeEnum : uint32_t { Mode_1 = 1, Mode_2 = 2 };

class Configuration : public HalNs::Configuration {
public:
    Configuration() = default;
    Configuration(uint32_t polarity, uint32_t electricalSetup, uint32_t mode, uint32_t pulseDelay, uint32_t pulseWidth)
        : Polarity(polarity), ElectricalSetup(electricalSetup), Mode(mode), PulseDelay(pulseDelay),
          PulseWidth(pulseWidth) {}
    bool Equals(const HalNs::Configuration& other) const override;

    uint32_t Polarity = IOPolarity_1;
    uint32_t ElectricalSetup = IOElectricalSetup_1;
    uint32_t Mode = Mode_1;
    uint32_t PulseDelay = 0;
    uint32_t PulseWidth = 0;
};

class HardwareInfo : public HalNs::HardwareInfo {
public:
    HardwareInfo() = default;
    HardwareInfo(FunctionEnum function, bool flag, uint32_t setups, uint32_t modes, RangeU32 pulseDelay,
                 RangeU32 pulseWidth)
        : HalNs::HardwareInfo(function), Flag(flag), Setups(setups), Modes(modes), PulseDelay(pulseDelay),
          PulseWidth(pulseWidth) {}
    bool ReadXml(_xmlXPathContext* context, _xmlNode* node) override;

    bool Flag = false;   // set by the board, not read by this layer
    uint32_t Setups = 0;
    uint32_t Modes = 0;
    RangeU32 PulseDelay;
    RangeU32 PulseWidth;
};

}  // namespace Output

class IOutput : public virtual IConfigurableDevice<Output::Configuration, Output::HardwareInfo> {
public:
    // The value last written.
    virtual uint8_t GetValue() = 0;
    // Writes the value to the line; false when the write failed.
    virtual bool SetValue(int32_t value) = 0;
};

}  // namespace HalNs
