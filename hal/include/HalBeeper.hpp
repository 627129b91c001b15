// The beeper: configuration, hardware information and interface.
#pragma once

#include <cstdint>

#include "HalDevice.hpp"
#include "HalRange.hpp"

namespace HalNs {

namespace Beeper {

// Volume and frequency reach the beeper as one configuration through Configure, while on and off
// is switched separately through Enable.
class Configuration : public HalNs::Configuration {
public:
    Configuration() = default;
    Configuration(uint32_t volume, uint32_t frequency) : Volume(volume), Frequency(frequency) {}
    // The inherited version calls any two configurations equal, and ConcreteDevice would then skip
    // the unforced write of a changed volume or frequency.
    bool Equals(const HalNs::Configuration& other) const override;

    uint32_t Volume = 3;
    // The default is 1547.987 Hz.
    uint32_t Frequency = 1547987;   // millihertz
};

class HardwareInfo : public HalNs::HardwareInfo {
public:
    // Function stays NONE until it is set afterwards.
    HardwareInfo() = default;
    bool ReadXml(_xmlXPathContext* context, _xmlNode* node) override;

    bool HasVolumeControl = false;
    RangeU32 AllowedVolume;
    bool HasFrequencyControl = false;
    RangeU32 AllowedFrequency;
};

}  // namespace Beeper

class IBeeper : public virtual IConfigurableDevice<Beeper::Configuration, Beeper::HardwareInfo> {
public:
    virtual bool IsEnabled() = 0;
    virtual void Enable(bool on) = 0;
};

}  // namespace HalNs
