// LEDs following the OR of the trigger levels.
#include "TriggerLedsDriver.hpp"

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::SafeObjectLock;

template <class It>
TriggerLedsDriver<It>::TriggerLedsDriver(const SharedPtr<OwnerToken>& token, It firstLed, It lastLed,
                                         Monitors levelMonitors)
    : outputToken(token), first(firstLed), last(lastLed), monitors(std::move(levelMonitors)) {}

template <class It>
TriggerLedsDriver<It>::~TriggerLedsDriver() {
    Stop();
    monitors.clear();
    outputToken.Reset();
}

template <class It>
void TriggerLedsDriver<It>::Start() {
    {
        SafeObjectLock lock(*this);
        if (started) {
            return;
        }
        for (const SharedPtr<ILevelMonitor>& monitor : monitors) {
            if (monitor) {
                monitor->SubscribeLevelEvents(enteringExcitedState, exitingExcitedState);
            }
        }
        started = true;
        ShowLevels();
    }
}

template <class It>
void TriggerLedsDriver<It>::Stop() {
    {
        SafeObjectLock lock(*this);
        if (!started) {
            return;
        }
        for (const SharedPtr<ILevelMonitor>& monitor : monitors) {
            if (monitor) {
                monitor->UnsubscribeLevelEvents(enteringExcitedState, exitingExcitedState);
            }
        }
        started = false;
        // Under the lock: a level handler still running switches nothing
        // after this.
        SwitchAll(false);
    }
}

template <class It>
void TriggerLedsDriver<It>::OnLevelChanged(ILevelMonitor&) {
    // The LEDs are switched under the driver's lock (before each LED's own):
    // Stop cannot come between the check and the switch.
    SafeObjectLock lock(*this);
    if (started) {
        ShowLevels();
    }
}

template <class It>
void TriggerLedsDriver<It>::ShowLevels() {
    bool excited = false;
    for (const SharedPtr<ILevelMonitor>& monitor : monitors) {
        if (monitor && monitor->IsExcited()) {
            excited = true;
            break;
        }
    }
    SwitchAll(excited);
}

template <class It>
void TriggerLedsDriver<It>::SwitchAll(bool on) {
    for (It it = first; it != last; ++it) {
        if (*it) {
            (*it)->SetValue(on, outputToken);
        }
    }
}

template class TriggerLedsDriver<SharedPtr<Led>*>;

}  // namespace ORK710_NS
