// LEDs: configuration, hardware information and interface.
#pragma once

#include <cstdint>

#include "HalDevice.hpp"

namespace HalNs {

namespace Led {

class Configuration : public HalNs::Configuration {
public:
    Configuration() = default;
    Configuration(uint32_t color, uint32_t mode) : Color(color), Mode(mode) {}
    bool Equals(const HalNs::Configuration& other) const override;

    uint32_t Color = 1;   // one bit of 1 to 32
    uint32_t Mode = 1;    // one bit of 1 to 8
};

class HardwareInfo : public HalNs::HardwareInfo {
public:
    HardwareInfo() = default;
    HardwareInfo(FunctionEnum function, uint32_t colors, uint32_t modes)
        : HalNs::HardwareInfo(function), Colors(colors), Modes(modes) {}
    bool ReadXml(_xmlXPathContext* context, _xmlNode* node) override;

    uint32_t Colors = 0;
    uint32_t Modes = 0;
};

}  // namespace Led

class ILed : public virtual IConfigurableDevice<Led::Configuration, Led::HardwareInfo> {
public:
    virtual bool GetValue() = 0;
    // Switches on for the time, then off on the fine timer's thread.
    virtual bool Pulse(int32_t milliseconds) = 0;
    virtual void SetValue(bool on) = 0;
};

}  // namespace HalNs
