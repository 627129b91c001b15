// LEDs that follow the trigger inputs while a push-button sequence waits for
// the user: lit while any of the level monitors is excited (the OR of the
// trigger levels), off otherwise, switched with the panel's output token so
// that an LED owned by another token is left alone.
#pragma once

#include <vector>

#include "InputRegistration.hpp"
#include "Output.hpp"
#include "OwnerToken.hpp"

namespace ORK710_NS {

// It: the position type of the LED list (kept alive by the creator).
template <class It>
class TriggerLedsDriver : public SafeObject {
public:
    using Monitors = std::vector<SharedPtr<ILevelMonitor>>;

    TriggerLedsDriver(const SharedPtr<OwnerToken>& outputToken, It first, It last, Monitors monitors);
    ~TriggerLedsDriver() override;
    TriggerLedsDriver(const TriggerLedsDriver&) = delete;
    TriggerLedsDriver& operator=(const TriggerLedsDriver&) = delete;

    // Subscribes to every monitor and shows the present levels.
    void Start();
    // Unsubscribes and switches the LEDs off.
    void Stop();

private:
    void OnLevelChanged(ILevelMonitor& monitor);
    void ShowLevels() ZIDUD_REQUIRES(this);
    void SwitchAll(bool on) ZIDUD_REQUIRES(this);

    SharedPtr<OwnerToken> outputToken;
    bool started ZIDUD_GUARDED_BY(this) = false;
    ZIDUD_INSTANCE_DELEGATE(TriggerLedsDriver, 1, enteringExcitedState, OnLevelChanged, ILevelMonitor&);
    ZIDUD_INSTANCE_DELEGATE(TriggerLedsDriver, 1, exitingExcitedState, OnLevelChanged, ILevelMonitor&);
    It first;
    It last;
    Monitors monitors;
};

// The one instance: lists of the panel's own LED references.
extern template class TriggerLedsDriver<SharedPtr<Led>*>;
using PanelTriggerLeds = TriggerLedsDriver<SharedPtr<Led>*>;

}  // namespace ORK710_NS
