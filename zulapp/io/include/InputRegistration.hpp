// Trigger sources and level monitors over one digital input. As a trigger
// source an InputRegistration hands out one-shot next-trigger promises,
// resolves them with a time stamp when the input becomes active (at once,
// or after its trigger delay through a tick work item) and raises its
// trigger event per trigger; as a level monitor it tells subscribers when
// the input enters and leaves its active state. Ownership, configuration
// and edge detection belong to the Input.
//
// Locks: "Mutex" (Start/Stop) before the object lock; a promise's lock
// before the registration's object lock; promises are resolved, events
// raised and delayed triggers armed only with the object lock released.
#pragma once

#include <cstdint>

#include "IActiveComponent.hpp"
#include "IBuildableComponent.hpp"
#include "IFinalizationQueue.hpp"
#include "Input.hpp"
#include "OwnableBase.hpp"
#include "TickWorkItem.hpp"
#include "ZIDUD.CancellablePromise.hpp"
#include "ZIDUD.Collections.List.hpp"
#include "ZIDUD.Delegate.hpp"
#include "ZIDUD.StatePromise.hpp"
#include "ZIDUD.Threading.hpp"

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::BaseDelegate1;
using VivedOzuzoveDezezazudNs::CancellablePromise1;
using VivedOzuzoveDezezazudNs::Delegate1;
using VivedOzuzoveDezezazudNs::Delegate3;
using VivedOzuzoveDezezazudNs::SafeObject;

class EventSourcePromise;
class InputRegistration;
class InputRegistrationPromise;

// A trigger source: one-shot next-trigger promises and a trigger event.
class IEventSource : public virtual IOwningInitiziator, public virtual IActiveComponent {
public:
    enum class NextTriggerState : int32_t {
        Idle = 0,       // created, not started
        Waiting = 1,    // started, waits for the next trigger
        Triggered = 2,  // final: the result is the trigger time stamp
        Cancelled = 3,  // final: cancelled by its holder or by Stop
    };

    virtual SharedPtr<IEventSource> GetEventSource() = 0;
    // A new promise in state Idle; empty when none can be made.
    virtual SharedPtr<EventSourcePromise> GetNextTriggerPromise() = 0;
    virtual bool Configure(const SharedPtr<OwnerToken>& token) = 0;

    // (this source, trigger time stamp in microseconds) once per trigger.
    Delegate2<IEventSource&, unsigned long> triggerEvent;
};

class ILevelMonitor;
using LevelHandler = BaseDelegate1<ILevelMonitor&>;

// Entering and leaving the active state of an input. Subscribing a handler
// twice keeps it once.
class ILevelMonitor {
public:
    virtual void SubscribeEnteringExcitedState(LevelHandler& handler) = 0;
    virtual void UnsubscribeEnteringExcitedState(LevelHandler& handler) = 0;
    virtual void SubscribeExitingExcitedState(LevelHandler& handler) = 0;
    virtual void UnsubscribeExitingExcitedState(LevelHandler& handler) = 0;
    virtual void SubscribeLevelEvents(LevelHandler& entering, LevelHandler& exiting) = 0;
    virtual void UnsubscribeLevelEvents(LevelHandler& entering, LevelHandler& exiting) = 0;
    virtual bool IsExcited() = 0;
    virtual SharedPtr<ILevelMonitor> GetLevelMonitor() = 0;

protected:
    ~ILevelMonitor() = default;
};

inline constexpr VivedOzuzoveDezezazudNs::PromiseStateCodes NextTriggerCodes{
    .final = VivedOzuzoveDezezazudNs::PromiseStateCodes::Of(IEventSource::NextTriggerState::Triggered,
                                                            IEventSource::NextTriggerState::Cancelled),
    .notStarted = VivedOzuzoveDezezazudNs::PromiseStateCodes::Of(IEventSource::NextTriggerState::Idle),
    .withResult = VivedOzuzoveDezezazudNs::PromiseStateCodes::Of(IEventSource::NextTriggerState::Triggered),
    .cancellationRequested = VivedOzuzoveDezezazudNs::PromiseStateCodes::Of(IEventSource::NextTriggerState::Cancelled),
};

// The next-trigger promise: its result is the trigger time stamp.
class EventSourcePromise
    : public VivedOzuzoveDezezazudNs::CancellableStatePromise1<IEventSource::NextTriggerState, unsigned long,
                                                               NextTriggerCodes> {
public:
    using State = IEventSource::NextTriggerState;

    void GetResult(unsigned long& out) override { out = result; }

    // Waiting from now on; false (still Idle) when not Idle or the source is stopped.
    virtual bool TryStart() = 0;
    virtual SharedPtr<IEventSource> GetEventSource() = 0;

    State ReadState() const;
    unsigned long ReadResult() const;

    // Final states with notification; a final promise stays as it is (false).
    bool Resolve(unsigned long timestamp);
    bool FinishCancelled();

protected:
    EventSourcePromise() noexcept = default;

    unsigned long result = 0;
};

// The payload of one delayed trigger: the promises that were waiting at its edge.
struct DelayedTriggerInfo {
    TransitionTypeEnum transitionType = EnteringExcitedState;
    uint64_t timestamp = 0;
    VivedOzuzoveDezezazudNs::Collections::List<SharedPtr<InputRegistrationPromise>> promises;
};

using DelayedTrigger = TickWorkItem1<DelayedTriggerInfo>;

class InputRegistrationPromise final : public EventSourcePromise {
public:
    explicit InputRegistrationPromise(const SharedPtr<InputRegistration>& source) noexcept;
    ~InputRegistrationPromise() override;

    // Promise lock held: leaves the list that holds a waiting promise.
    bool TryCancel() override ZIDUD_REQUIRES(this);
    bool TryStart() override;
    SharedPtr<IEventSource> GetEventSource() override;

private:
    friend class InputRegistration;
    // The delayed trigger whose list holds this promise, or null while it is
    // on the registration's own list; guarded by the registration's lock.
    DelayedTriggerInfo* delayedTrigger = nullptr;
    SharedPtr<InputRegistration> registration;
};

// One input configured for triggering: the record the input blocks hand to
// InputRegistration::Create.
struct InputBlockEntry {
    int32_t delay = 0;  // milliseconds
    SharedPtr<Input> input;
    HalNs::Input::Configuration configuration;
};

// What the input calls for a registration: a small object of its own, so
// that a transition being handed out while the registration is destroyed
// reaches this relay, not freed memory. The relay reaches the registration
// through a weak reference; once unsubscribed it goes through the
// Supervisor's finalization queue, whose Finalize waits until the input has
// no transition in hand any more.
class InputEventRelay final : public VivedOzuzoveDezezazudNs::IFinalizer {
public:
    explicit InputEventRelay(const SharedPtr<Input>& source) noexcept : input(source) {}
    void Finalize() override { input->WaitForTransitions(); }

    WeakPtr<InputRegistration> target;

private:
    void inputEvent(Input& source, TransitionTypeEnum kind, unsigned long timestamp);

    const SharedPtr<Input> input;

public:
    ZIDUD_INSTANCE_DELEGATE(InputEventRelay, 3, inputEventDelegate, inputEvent, Input&, TransitionTypeEnum,
                            unsigned long);
};

class InputRegistration final : public SafeObject,
                                public virtual IEventSource,
                                public virtual IBuildableComponent<IFinalizationQueue>,
                                public virtual ILevelMonitor {
public:
    // Longest delay whose length in microseconds fits the tick's 32-bit field.
    static constexpr int32_t MaxDelayMs = 4294967;

    // A stopped registration built with the Supervisor's finalization queue;
    // empty (logged) for an empty input or Supervisor, or a delay outside
    // 0 .. MaxDelayMs.
    static SharedPtr<InputRegistration> Create(const SharedPtr<IFinalizationQueue>& supervisor,
                                              const InputBlockEntry& entry);

    // Not instanced when its relay cannot be made.
    InputRegistration(int32_t delayMs, const SharedPtr<Input>& input, const HalNs::Input::Configuration& configuration);
    ~InputRegistration() override;

    bool PrepareOwn(const SharedPtr<OwnerToken>& token, OwnableCollector& collector) override;
    bool PrepareRelease(const SharedPtr<OwnerToken>& token, OwnableCollector& collector) override;
    OwnershipOrder GetOwnershipOrder() const override;

    SharedPtr<EventSourcePromise> GetNextTriggerPromise() override;
    // The input's Configure with this registration's configuration.
    bool Configure(const SharedPtr<OwnerToken>& token) override;
    void Build(const SharedPtr<IFinalizationQueue>& root) override;

    bool IsStarted() override;
    bool Start() override;
    bool Stop() override;

    SharedPtr<IEventSource> GetEventSource() override;
    void SubscribeEnteringExcitedState(LevelHandler& handler) override;
    void UnsubscribeEnteringExcitedState(LevelHandler& handler) override;
    void SubscribeExitingExcitedState(LevelHandler& handler) override;
    void UnsubscribeExitingExcitedState(LevelHandler& handler) override;
    void SubscribeLevelEvents(LevelHandler& entering, LevelHandler& exiting) override;
    void UnsubscribeLevelEvents(LevelHandler& entering, LevelHandler& exiting) override;
    bool IsExcited() override;
    SharedPtr<ILevelMonitor> GetLevelMonitor() override;

    int32_t GetDelay() const { return delay; }
    const SharedPtr<Input>& GetInput() const { return input; }
    const HalNs::Input::Configuration& GetConfiguration() const { return inputConfiguration; }
    // Diagnostics: delayed triggers running and promises waiting for an edge.
    int RunningDelayCount();
    int PendingPromiseCount();

    // (this registration, kind, trigger time stamp) after each trigger.
    Delegate3<InputRegistration&, TransitionTypeEnum, unsigned long> transitionEvent;

private:
    friend class InputEventRelay;
    friend class InputRegistrationPromise;
    using PromiseList = VivedOzuzoveDezezazudNs::Collections::List<SharedPtr<InputRegistrationPromise>>;

    void inputEvent(Input& source, TransitionTypeEnum kind, unsigned long timestamp);
    void delayInFinalState(DelayedTrigger& item, TickState::scope state);
    void FireTrigger(const PromiseList& promises, TransitionTypeEnum kind, unsigned long timestamp);
    // Promise lock held: TryStart and Cancel of a promise.
    bool AppendPending(InputRegistrationPromise& promise);
    void RemoveWaiting(InputRegistrationPromise& promise);
    // Object lock held: the input's kind-2 subscription follows the exiting set.
    void FollowExitingSubscribers() ZIDUD_REQUIRES(this);

    SharedPtr<IFinalizationQueue> supervisor;
    Delegate1<ILevelMonitor&> enteringExcitedStateEvent;
    Delegate1<ILevelMonitor&> exitingExcitedStateEvent;
    VivedOzuzoveDezezazudNs::Collections::List<SharedPtr<DelayedTrigger>> runningDelays ZIDUD_GUARDED_BY(this);
    PromiseList pendingPromises ZIDUD_GUARDED_BY(this);
    // "Mutex": serialises Start and Stop; the fields are the object lock's.
    VivedOzuzoveDezezazudNs::Threading::Mutex startStopMutex;
    bool started ZIDUD_GUARDED_BY(this) = false;
    // Whether inputEvent is subscribed to the input's kind-2 transitions.
    bool listensToExiting ZIDUD_GUARDED_BY(this) = false;
    // Subscribed to the input in place of this registration (see InputEventRelay).
    const SharedPtr<InputEventRelay> relay;
    ZIDUD_INSTANCE_DELEGATE(InputRegistration, 2, delayInFinalStateDelegate, delayInFinalState, DelayedTrigger&,
                            TickState::scope);
    const int32_t delay;
    const SharedPtr<Input> input;
    const HalNs::Input::Configuration inputConfiguration;
};

}  // namespace ORK710_NS
