// The application's digital input over the HAL input.
#include "Input.hpp"

#include "LogPrint.h"
#include "TimerBio.h"

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::SafeObjectLock;

namespace input {
namespace {

constexpr const char* InputModule = "sources/sources/main/Input";

}  // namespace
}  // namespace input

// Both configurations are read from the device as it stands now. Configure later replaces only the
// first; the second stays as the reference for GetDefaultDebounceId.
Input::Input(HalNs::IInput& halInput)
    : DeviceComponent(halInput),
      dispatchMutex("Mutex"),
      startStopMutex("Mutex"),
      configuration(halInput.GetConfiguration()),
      defaultConfiguration(halInput.GetConfiguration()) {
    const HalNs::Input::HardwareInfo* info = halInput.GetHardwareInfo();
    // Without hardware information no debouncing counts as allowed, which leaves only the zero
    // step.
    const uint32_t allowed = info != nullptr ? info->Debouncings : 0;
    (void)debounceSteps.Add(DebounceStep{0, 0});
    int32_t id = 0;
    // Ids follow the order of the set bits, not the bit numbers: 0x0C has bits 2 and 3 set and
    // gives ids 1 and 2 behind the zero step.
    for (uint32_t bit = 0; bit < 32; ++bit) {
        const uint32_t step = 1u << bit;
        if ((allowed & step) != 0) {
            (void)debounceSteps.Add(DebounceStep{++id, static_cast<int32_t>(HalNs::DebouncingDelay(step))});
        }
    }
}

Input::~Input() {
    (void)startStopMutex.WaitOne();
    // The device holds a raw pointer to this object as the callback argument, so the handler has
    // to be unregistered before the object goes.
    if (IsStarted()) {
        StopDevice();
    }
    (void)startStopMutex.ReleaseMutex();
}

bool Input::IsStarted() {
    SafeObjectLock lock(*this);
    return started;
}

bool Input::ApplyDevice(const HalNs::Input::Configuration& values) {
    return device.CheckConfiguration(&values) && device.Configure(&values);
}

bool Input::Start() {
    (void)startStopMutex.WaitOne();
    bool done = false;
    // The configuration is applied before the handler is registered, so the first reported edge
    // already follows the stored polarity and debouncing. A refused configuration leaves the input
    // stopped.
    if (!IsStarted() && ApplyDevice(GetConfiguration())) {
        (void)device.RegisterEdgeHandler(HalNs::Input::EdgeModeBoth, &Input::EdgeCallback, this);
        SafeObjectLock lock(*this);
        started = true;
        done = true;
    }
    (void)startStopMutex.ReleaseMutex();
    return done;
}

void Input::StopDevice() {
    {
        SafeObjectLock lock(*this);
        started = false;
    }
    // Returns once a running call of the callback has ended; that call may
    // take the object lock (a subscriber unsubscribing), so it is not held.
    device.UnregisterEdgeHandler();
}

bool Input::Stop() {
    (void)startStopMutex.WaitOne();
    // Start and StopDevice change the flag only under startStopMutex, so the answer still holds
    // when StopDevice runs.
    const bool wasStarted = IsStarted();
    if (wasStarted) {
        StopDevice();
    }
    (void)startStopMutex.ReleaseMutex();
    return wasStarted;
}

// A stopped input only stores the values, and the device judges them at the next Start: a polarity
// of 5 is accepted here and then makes Start return false.
bool Input::Configure(const HalNs::Input::Configuration& values, const SharedPtr<OwnerToken>& token) {
    (void)startStopMutex.WaitOne();
    bool allowed;
    bool isStarted;
    {
        SafeObjectLock lock(*this);
        allowed = CheckOwnerLocked(token);
        isStarted = started;
        // Nobody may listen while a started input changes its configuration.
        if (allowed && isStarted && (enteringEvent.Count() != 0 || exitingEvent.Count() != 0)) {
            allowed = false;
        }
    }
    // The device comes before the stored copy, so values it refuses leave GetConfiguration at the
    // previous ones.
    if (allowed && isStarted) {
        allowed = ApplyDevice(values);
    }
    if (allowed) {
        SafeObjectLock lock(*this);
        configuration = values;
    }
    (void)startStopMutex.ReleaseMutex();
    return allowed;
}

HalNs::Input::Configuration Input::GetConfiguration() {
    SafeObjectLock lock(*this);
    return configuration;
}

// Bit 1 of the mask selects the entering event and bit 2 the exiting one; 3 takes both.
void Input::SubscribeTransitions(TransitionHandler& handler, uint32_t mask) {
    SafeObjectLock lock(*this);
    if ((mask & 1u) != 0) {
        enteringEvent.Subscribe(handler);
    }
    if ((mask & 2u) != 0) {
        exitingEvent.Subscribe(handler);
    }
}

// This does not take dispatchMutex. A caller that must know that a running Transition has ended
// calls WaitForTransitions afterwards, as the destructor of PulseContainer does.
void Input::UnsubscribeTransitions(TransitionHandler& handler, uint32_t mask) {
    SafeObjectLock lock(*this);
    if ((mask & 1u) != 0) {
        enteringEvent.Unsubscribe(handler);
    }
    if ((mask & 2u) != 0) {
        exitingEvent.Unsubscribe(handler);
    }
}

bool Input::GetLogicalLevel() { return device.GetValue(); }

// Compares delay times rather than debouncing bits, because the steps keep only the time. Without
// a step of the same time it returns false and leaves id as it was.
bool Input::GetDefaultDebounceId(int32_t& id) const {
    const int32_t time = static_cast<int32_t>(HalNs::DebouncingDelay(defaultConfiguration.Debouncing));
    for (int i = 0; i < debounceSteps.Count(); ++i) {
        const DebounceStep step = debounceSteps.Get(i);
        if (step.value == time) {
            id = step.id;
            return true;
        }
    }
    return false;
}

void Input::EdgeCallback(uint32_t edge, void* argument) { static_cast<Input*>(argument)->Transition(edge); }

void Input::Transition(uint32_t edge) {
    // Stamped before anything else, so a slow subscriber does not shift it.
    const unsigned long stamp = TIMERBIO_GetTimeUs();
    if (edge != EnteringExcitedState && edge != ExitingExcitedState) {
        RaiseConditionViolation("", input::InputModule, __LINE__);
    }
    const auto kind = static_cast<TransitionTypeEnum>(edge);
    (void)dispatchMutex.WaitOne();
    (kind == EnteringExcitedState ? enteringEvent : exitingEvent).Invoke(*this, kind, stamp);
    (void)dispatchMutex.ReleaseMutex();
}

// Transition holds dispatchMutex while it invokes the subscribers, so getting the mutex here means
// that a dispatch that held it has ended.
void Input::WaitForTransitions() {
    // The mutex is recursive: on the reporting thread itself this returns at once.
    (void)dispatchMutex.WaitOne();
    (void)dispatchMutex.ReleaseMutex();
}

}  // namespace ORK710_NS
