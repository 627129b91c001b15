// Configuration equality and hardware information read from XML for the
// inputs, outputs, LEDs and the beeper.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "HalBeeper.hpp"
#include "HalInput.hpp"
#include "HalLed.hpp"
#include "HalOutput.hpp"
#include "HalRange.hpp"

namespace HalNs {

// Tries hexadecimal first, then decimal, and needs exactly one conversion: a second one means a
// character was left over. "0x1F" gives 31 and "12" gives 12, while "12ms" fails because the tail
// catches the m. On failure value keeps what it had.
bool ReadXmlNumber(_xmlXPathContext* context, _xmlNode* node, const char* path, uint32_t& value) {
    char text[32];
    if (!ReadXmlText(context, node, path, text, sizeof text)) {
        return false;
    }
    unsigned int parsed = 0;
    char tail = 0;
    // The decimal form could not serve for both: on "0x1F" it would read 0 and then take the x as
    // tail.
    if (std::sscanf(text, "0x%x%c", &parsed, &tail) == 1 || std::sscanf(text, "%u%c", &parsed, &tail) == 1) {
        value = parsed;
        return true;
    }
    return false;
}

// The path names the parent element, so "./PulseDelay" leads to "./PulseDelay/Min" and its two
// siblings. All three reads run before the results are combined, so one missing bound does not
// keep the others from being stored.
bool RangeU32::ReadXml(_xmlXPathContext* context, _xmlNode* node, const char* path) {
    const std::string base(path);
    const bool min = ReadXmlNumber(context, node, (base + "/Min").c_str(), Min);
    const bool max = ReadXmlNumber(context, node, (base + "/Max").c_str(), Max);
    const bool step = ReadXmlNumber(context, node, (base + "/Step").c_str(), Step);
    return min && max && step;
}

// Turns a debouncing enumerator into microseconds, so the 5 ms step gives 5000. A value that is
// not one of the listed steps gives 0.
uint32_t DebouncingDelay(uint32_t step) {
    switch (step) {
        case IODebouncing_10us: return 10;
        case IODebouncing_50us: return 50;
        case IODebouncing_100us: return 100;
        case IODebouncing_500us: return 500;
        case IODebouncing_1ms: return 1000;
        case IODebouncing_5ms: return 5000;
        case IODebouncing_10ms: return 10000;
        default: return 0;
    }
}

namespace device_records {
// The cast yields null when other is a different kind of configuration; the Equals methods then
// report unequal instead of comparing unrelated fields.
template <class T>
static const T* same(const Configuration& other) {
    return dynamic_cast<const T*>(&other);
}
}  // namespace device_records

bool Input::Configuration::Equals(const HalNs::Configuration& other) const {
    const auto* o = device_records::same<Configuration>(other);
    return o != nullptr && o->Polarity == Polarity && o->ElectricalSetup == ElectricalSetup &&
           o->Debouncing == Debouncing;
}

// Casts directly because same() accepts only a configuration reference.
bool Input::FallthroughConstraint::Equals(const HalNs::FallthroughConstraint& other) const {
    const auto* o = dynamic_cast<const FallthroughConstraint*>(&other);
    return o != nullptr && o->AllowHigher == AllowHigher && o->AllowLower == AllowLower;
}

// Stores each result before combining them: calls joined by && would stop at the first failure and
// leave the later fields unread. After a false result the record may hold a mix of new and old
// values.
bool Input::HardwareInfo::ReadXml(_xmlXPathContext* context, _xmlNode* node) {
    const bool function = HalNs::HardwareInfo::ReadXml(context, node);
    const bool polarity = ReadXmlBool(context, node, "./HasPolarity", HasPolarity);
    const bool setups = ReadXmlNumber(context, node, "./Setups", Setups);
    const bool debouncings = ReadXmlNumber(context, node, "./Debouncings", Debouncings);
    return function && polarity && setups && debouncings;
}

// Pulse delay and width count in each mode, so two configurations that differ only there are
// unequal even when their Mode is the same.
bool Output::Configuration::Equals(const HalNs::Configuration& other) const {
    const auto* o = device_records::same<Configuration>(other);
    return o != nullptr && o->Polarity == Polarity && o->ElectricalSetup == ElectricalSetup && o->Mode == Mode &&
           o->PulseDelay == PulseDelay && o->PulseWidth == PulseWidth;
}

bool Output::HardwareInfo::ReadXml(_xmlXPathContext* context, _xmlNode* node) {
    const bool function = HalNs::HardwareInfo::ReadXml(context, node);
    const bool setups = ReadXmlNumber(context, node, "./Setups", Setups);
    const bool modes = ReadXmlNumber(context, node, "./Modes", Modes);
    // Each range is three numbers under its own element; a missing Step alone makes the whole read
    // fail.
    const bool delay = PulseDelay.ReadXml(context, node, "./PulseDelay");
    const bool width = PulseWidth.ReadXml(context, node, "./PulseWidth");
    return function && setups && modes && delay && width;
}

bool Led::Configuration::Equals(const HalNs::Configuration& other) const {
    const auto* o = device_records::same<Configuration>(other);
    return o != nullptr && o->Color == Color && o->Mode == Mode;
}

bool Led::HardwareInfo::ReadXml(_xmlXPathContext* context, _xmlNode* node) {
    const bool function = HalNs::HardwareInfo::ReadXml(context, node);
    const bool colors = ReadXmlNumber(context, node, "./Colors", Colors);
    const bool modes = ReadXmlNumber(context, node, "./Modes", Modes);
    return function && colors && modes;
}

bool Beeper::Configuration::Equals(const HalNs::Configuration& other) const {
    const auto* o = device_records::same<Configuration>(other);
    return o != nullptr && o->Volume == Volume && o->Frequency == Frequency;
}

// The ranges are required even when the matching control flag reads false, so the XML has to give
// Min, Max and Step for both.
bool Beeper::HardwareInfo::ReadXml(_xmlXPathContext* context, _xmlNode* node) {
    const bool function = HalNs::HardwareInfo::ReadXml(context, node);
    const bool hasVolume = ReadXmlBool(context, node, "./HasVolumeControl", HasVolumeControl);
    const bool hasFrequency = ReadXmlBool(context, node, "./HasFrequencyControl", HasFrequencyControl);
    const bool volume = AllowedVolume.ReadXml(context, node, "./AllowedVolume");
    const bool frequency = AllowedFrequency.ReadXml(context, node, "./AllowedFrequency");
    return function && hasVolume && hasFrequency && volume && frequency;
}

}  // namespace HalNs
