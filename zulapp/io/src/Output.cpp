// Outputs, LEDs and beepers: the switches of each kind.
#include "Output.hpp"

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::SafeObjectLock;

// Missing hardware information counts as no polarity support, which leaves the inversion to
// SwitchLocked.
bool Output::HardwareHasPolarity() const {
    const HalNs::Output::HardwareInfo* info = device.GetHardwareInfo();
    return info != nullptr && info->Flag;
}

bool Output::SwitchLocked(bool on) {
    // Inverts only if polarity 0 is configured and the hardware does not handle it; otherwise the
    // level would be inverted twice. Switching on with polarity 0 writes 0 without hardware
    // support and 1 with it.
    const bool invert = GetConfigurationLocked().polarity == HalNs::IOPolarity_0 && !HardwareHasPolarity();
    return device.SetValue((on != invert) ? 1 : 0);
}

bool Output::SetValue(bool state, const SharedPtr<OwnerToken>& token) { return Switch(state, token); }

// The device call yields no result that is passed on, so the switch counts as done.
bool Beeper::SwitchLocked(bool on) {
    device.Enable(on);
    return true;
}

void Beeper::Enable(bool on, const SharedPtr<OwnerToken>& token) { (void)Switch(on, token); }

Led::~Led() {
    // Only the started flag changes; the LED itself is not switched.
    SafeObjectLock lock(*this);
    SetStartedLocked(false);
}

// An LED keeps whatever state it has when started or stopped.
bool Led::Start() {
    SafeObjectLock lock(*this);
    if (IsStartedLocked()) {
        return false;
    }
    SetStartedLocked(true);
    return true;
}

bool Led::Stop() {
    SafeObjectLock lock(*this);
    if (!IsStartedLocked()) {
        return false;
    }
    SetStartedLocked(false);
    return true;
}

bool Led::SwitchLocked(bool on) {
    device.SetValue(on);
    return true;
}

void Led::SetValue(bool on, const SharedPtr<OwnerToken>& token) { (void)Switch(on, token); }

}  // namespace ORK710_NS
