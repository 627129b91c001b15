// A digital input of the board as the application sees it: applies its
// configuration (polarity, electrical setup, debouncing) to the HAL input,
// stamps every transition and hands it to its subscribers. Reconfiguring a
// started input is owner-guarded and refused while anybody listens.
//
// Polarity and electrical setup are applied once, by the HAL input: it is
// configured with them and reports logical edges and levels. The input
// hands kinds and levels on unchanged, so events and GetLogicalLevel agree.
#pragma once

#include <atomic>
#include <cstdint>

#include "DeviceComponents.hpp"
#include "ZIDUD.Collections.List.hpp"
#include "ZIDUD.Delegate.hpp"

namespace ORK710_NS {

enum TransitionTypeEnum : uint32_t {
    EnteringExcitedState = 1,   // the input became active (logically)
    ExitingExcitedState = 2,    // it became inactive
};

class Input;

using TransitionHandler = VivedOzuzoveDezezazudNs::BaseDelegate3<Input&, TransitionTypeEnum, unsigned long>;

class Input : public DeviceComponent<HalNs::IInput, Input> {
public:
    // One debounce step the hardware offers: its id and its time in microseconds.
    struct DebounceStep {
        int32_t id = 0;
        int32_t value = 0;
        bool operator==(const DebounceStep&) const = default;
    };

    // Debounce steps from the device's allowed debouncings; both
    // configurations are the device's present one.
    explicit Input(HalNs::IInput& halInput);
    ~Input() override;

    bool IsStarted() override;
    // Applies the stored configuration and registers for both edge kinds;
    // false (stays stopped) when the device refuses the configuration.
    bool Start() override;
    bool Stop() override;

    // Owner check; a started input with subscribers refuses, otherwise
    // applies the configuration (a refusal keeps the old one); a stopped
    // input stores it unchecked for the next Start.
    bool Configure(const HalNs::Input::Configuration& configuration, const SharedPtr<OwnerToken>& token);
    HalNs::Input::Configuration GetConfiguration();
    const HalNs::Input::Configuration& GetDefaultConfiguration() const { return defaultConfiguration; }

    // Bit 0 of the mask selects enteringEvent, bit 1 exitingEvent.
    void SubscribeTransitions(TransitionHandler& handler, uint32_t mask);
    void UnsubscribeTransitions(TransitionHandler& handler, uint32_t mask);
    // Returns once a transition being handed out on another thread has
    // reached every subscriber (at once on the reporting thread itself): a
    // subscriber that has unsubscribed may then be destroyed. The caller
    // holds no lock that a subscriber takes.
    void WaitForTransitions();

    // The present logical level, read from the line (no lock taken).
    bool GetLogicalLevel();
    // The id of the step whose time is the default debouncing's; false when none.
    bool GetDefaultDebounceId(int32_t& id) const;
    const VivedOzuzoveDezezazudNs::Collections::List<DebounceStep>& GetDebounceSteps() const { return debounceSteps; }

    // (this input, kind, time stamp in microseconds) on the reporting
    // thread, without any lock of the input held.
    VivedOzuzoveDezezazudNs::Delegate3<Input&, TransitionTypeEnum, unsigned long> enteringEvent;
    VivedOzuzoveDezezazudNs::Delegate3<Input&, TransitionTypeEnum, unsigned long> exitingEvent;

private:
    static void EdgeCallback(uint32_t edge, void* argument);
    void Transition(uint32_t edge);
    // Start/stop lock held.
    bool ApplyDevice(const HalNs::Input::Configuration& values) ZIDUD_REQUIRES(startStopMutex);
    void StopDevice() ZIDUD_REQUIRES(startStopMutex);

    VivedOzuzoveDezezazudNs::Collections::List<DebounceStep> debounceSteps;
    // Held while a transition is handed to the subscribers.
    VivedOzuzoveDezezazudNs::Threading::Mutex dispatchMutex;
    // Serialises Start, Stop and Configure, which call the device; the
    // object lock guards the fields only and is never held across a device
    // call, so a subscriber may call back into the input (except Start,
    // Stop and Configure) from the reporting thread.
    VivedOzuzoveDezezazudNs::Threading::Mutex startStopMutex;
    bool started ZIDUD_GUARDED_BY(this) = false;
    HalNs::Input::Configuration configuration ZIDUD_GUARDED_BY(this);
    const HalNs::Input::Configuration defaultConfiguration;
};

}  // namespace ORK710_NS
