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

// Inverts in software only when IOPolarity_0 is configured and the hardware lacks the polarity
// flag: on = true then writes 0, and on = false writes 1.
bool Output::SwitchLocked(bool on) {
    const bool invert = GetConfigurationLocked().polarity == HalNs::IOPolarity_0 && !HardwareHasPolarity();
    return device.SetValue((on != invert) ? 1 : 0);
}

bool Output::SetValue(bool state, const SharedPtr<OwnerToken>& token) {
    SafeObjectLock lock(*this);
    if (!CheckOwnerLocked(token) || !IsStartedLocked()) {
        return false;
    }
    // Reached only after the owner and started checks, so a refused call does not cancel a pulse.
    CancelPulseLocked();
    return SwitchLocked(state);
}

bool Beeper::SwitchLocked(bool on) {
    device.Enable(on);
    return true;
}

// Returns nothing, so a call from a non-owner or on a stopped beeper is dropped silently.
void Beeper::Enable(bool on, const SharedPtr<OwnerToken>& token) {
    SafeObjectLock lock(*this);
    if (!CheckOwnerLocked(token) || !IsStartedLocked()) {
        return;
    }
    CancelPulseLocked();
    (void)SwitchLocked(on);
}

// Clears only the started state, under the lock; the device is not switched.
Led::~Led() {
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

// Returns false when already stopped, mirroring Start on a started LED.
bool Led::Stop() {
    SafeObjectLock lock(*this);
    if (!IsStartedLocked()) {
        return false;
    }
    SetStartedLocked(false);
    return true;
}

// Writes the value directly, with no polarity step as Output has.
bool Led::SwitchLocked(bool on) {
    device.SetValue(on);
    return true;
}

void Led::SetValue(bool on, const SharedPtr<OwnerToken>& token) {
    SafeObjectLock lock(*this);
    if (!CheckOwnerLocked(token) || !IsStartedLocked()) {
        return;
    }
    CancelPulseLocked();
    (void)SwitchLocked(on);
}

}  // namespace ORK710_NS
