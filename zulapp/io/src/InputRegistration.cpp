// Trigger source and level monitor over one input: next-trigger promises,
// immediate and delayed triggers, level events.
#include "InputRegistration.hpp"

#include "LogPrint.h"
#include "TimerBio.h"

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::IFinalizer;
using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::SafeObjectLock;

namespace input_registration {
namespace {

// Index of the entry that refers to object, or -1.
template <class T>
int FindEntry(const VivedOzuzoveDezezazudNs::Collections::List<SharedPtr<T>>& list, const T* object) {
    for (int i = 0; i < list.Count(); ++i) {
        if (list.Get(i).Get() == object) {
            return i;
        }
    }
    return -1;
}

// The registration whose trigger this thread is delivering to its promises
// and subscribers, or null.
thread_local const InputRegistration* firingFor = nullptr;

// Takes the start/stop mutex. A subscriber of the registration's own trigger
// does not wait for it: a Stop on another thread holds it while it waits for
// that very delivery to end. Such a call takes the mutex only when it is
// free and is refused (logged) otherwise.
bool EnterStartStop(VivedOzuzoveDezezazudNs::Threading::Mutex& mutex, const InputRegistration* registration,
                    const char* what) ZIDUD_TRY_ACQUIRE(true, mutex) ZIDUD_NO_THREAD_SAFETY_ANALYSIS {
    // Only a delivery of this very registration matters. A subscriber of one registration that
    // stops another waits for the mutex like any other thread.
    if (firingFor != registration) {
        (void)mutex.WaitOne();
        return true;
    }
    if (mutex.WaitOne(0L) == VivedOzuzoveDezezazudNs::ResultOk) {
        return true;
    }
    LogPrint("Input registration: %s from its own trigger subscriber refused while another thread starts or stops it",
             what);
    // The mutex is not held after this return, so the caller must leave without releasing it.
    return false;
}

}  // namespace
}  // namespace input_registration

// ---------------------------------------------------------------- promises

EventSourcePromise::State EventSourcePromise::ReadState() const {
    SafeObjectLock lock(*this);
    return state;
}

unsigned long EventSourcePromise::ReadResult() const {
    SafeObjectLock lock(*this);
    return result;
}

bool EventSourcePromise::Resolve(unsigned long timestamp) {
    SafeObjectLock lock(*this);
    // Resolve and FinishCancelled test this under the same lock, so when a trigger and a Stop
    // meet, the first one decides the outcome and the other returns false.
    if (IsInFinalState()) {
        return false;
    }
    state = State::Triggered;
    // Stored before Notify, so that whoever is notified already reads the time of this trigger.
    result = timestamp;
    LockState();
    lock.PassOn();
    Notify();
    return true;
}

bool EventSourcePromise::FinishCancelled() {
    SafeObjectLock lock(*this);
    if (IsInFinalState()) {
        return false;
    }
    state = State::Cancelled;
    LockState();
    lock.PassOn();
    Notify();
    return true;
}

InputRegistrationPromise::InputRegistrationPromise(const SharedPtr<InputRegistration>& source) noexcept
    : registration(source) {}

InputRegistrationPromise::~InputRegistrationPromise() {
    if (IsInstanced()) {
        DisposeForDestruction();
    }
}

// The promise's lock is held across AppendPending. An edge on another thread may take the promise
// from the list at once, but its Resolve has to wait until the state is Waiting; otherwise the
// assignment below could overwrite Triggered. The lock order is therefore promise first, then
// registration.
bool InputRegistrationPromise::TryStart() {
    SafeObjectLock lock(*this);
    if (state != State::Idle || !registration || !registration->AppendPending(*this)) {
        return false;
    }
    state = State::Waiting;
    return true;
}

bool InputRegistrationPromise::TryCancel() {
    // Only a waiting promise stands in one of the registration's lists; an idle one just changes
    // its state.
    if (state == State::Waiting && registration) {
        registration->RemoveWaiting(*this);
    }
    state = State::Cancelled;
    return true;
}

SharedPtr<IEventSource> InputRegistrationPromise::GetEventSource() {
    return registration ? registration->GetEventSource() : SharedPtr<IEventSource>();
}

// ---------------------------------------------------------------- registration

SharedPtr<InputRegistration> InputRegistration::Create(const SharedPtr<IFinalizationQueue>& supervisor,
                                                       const InputBlockEntry& entry) {
    if (!supervisor || !entry.input) {
        LogPrint("Input registration: refused without %s", !supervisor ? "a Supervisor" : "an input");
        return SharedPtr<InputRegistration>();
    }
    // A negative delay or one whose microseconds overflow 32 bits would wrap
    // into a wrong delay of minutes.
    if (entry.delay < 0 || entry.delay > MaxDelayMs) {
        LogPrint("Input registration: trigger delay %d ms refused (0 to %d ms)", entry.delay, MaxDelayMs);
        return SharedPtr<InputRegistration>();
    }
    SharedPtr<InputRegistration> registration =
        MakeShared<InputRegistration>(entry.delay, entry.input, entry.configuration);
    if (!registration) {
        LogPrint("Input registration: the registration could not be made");
        return registration;
    }
    // Set here because the constructor has no shared reference to its own object yet. The relay
    // locks this reference for each event, so it does not keep the registration alive.
    registration->relay->target = registration;
    registration->Build(supervisor);
    return registration;
}

InputRegistration::InputRegistration(int32_t delayMs, const SharedPtr<Input>& source,
                                     const HalNs::Input::Configuration& configuration)
    : startStopMutex("Mutex"),
      relay(MakeShared<InputEventRelay>(source)),
      delay(delayMs),
      input(source),
      inputConfiguration(configuration) {
    // Start and Stop use the relay without testing it, so an object without one is marked as not
    // instanced.
    if (!relay) {
        instanced_ = 0;
    }
}

// Stop comes first, so the relay is no longer subscribed at the input when it is handed over for
// finalization.
InputRegistration::~InputRegistration() {
    (void)Stop();
    if (!relay) {
        return;
    }
    // The relay outlives a transition the input may still be handing to it.
    if (supervisor) {
        (void)supervisor->PushFinalization(SharedPtr<IFinalizer>(relay));
    } else {
        // With no queue to take the relay, it is finalized on the thread that destroys the
        // registration.
        relay->Finalize();
    }
}

void InputEventRelay::inputEvent(Input& source, TransitionTypeEnum kind, unsigned long timestamp) {
    // Empty once the registration is being destroyed; a live one is kept
    // for the whole call, since a subscriber may drop the last other reference.
    SharedPtr<InputRegistration> registration = target.Lock();
    if (registration) {
        registration->inputEvent(source, kind, timestamp);
    }
}

void InputRegistration::Build(const SharedPtr<IFinalizationQueue>& root) {
    SafeObjectLock lock(*this);
    supervisor = root;
}

// Ownership is that of the input, here and in the two methods below. Registrations over the same
// input therefore share one owner.
bool InputRegistration::PrepareOwn(const SharedPtr<OwnerToken>& token, OwnableCollector& collector) {
    return input->PrepareOwn(token, collector);
}

bool InputRegistration::PrepareRelease(const SharedPtr<OwnerToken>& token, OwnableCollector& collector) {
    return input->PrepareRelease(token, collector);
}

OwnershipOrder InputRegistration::GetOwnershipOrder() const {
    return input->GetOwnershipOrder();
}

// Has to come before Start when the input itself is already started: from Start on the relay is
// subscribed, and a started input with subscribers refuses a new configuration.
bool InputRegistration::Configure(const SharedPtr<OwnerToken>& token) {
    return input->Configure(inputConfiguration, token);
}

// Each call makes a new idle promise. It joins pendingPromises only in its TryStart, so an edge
// before that does not resolve it. The promise holds a reference to the registration.
SharedPtr<EventSourcePromise> InputRegistration::GetNextTriggerPromise() {
    SharedPtr<InputRegistration> self = SharedPtr<InputRegistration>::FromObject(this);
    return SharedPtr<EventSourcePromise>(MakeShared<InputRegistrationPromise>(self));
}

SharedPtr<IEventSource> InputRegistration::GetEventSource() {
    return SharedPtr<IEventSource>::FromObject(this);
}

SharedPtr<ILevelMonitor> InputRegistration::GetLevelMonitor() {
    return SharedPtr<ILevelMonitor>::FromObject(this);
}

bool InputRegistration::IsStarted() {
    SafeObjectLock lock(*this);
    return started;
}

// A delay that has ended still counts until its trigger has been delivered, because
// delayInFinalState removes it only afterwards.
int InputRegistration::RunningDelayCount() {
    SafeObjectLock lock(*this);
    return runningDelays.Count();
}

// Promises that an edge has already attached to a running delay are not included.
int InputRegistration::PendingPromiseCount() {
    SafeObjectLock lock(*this);
    return pendingPromises.Count();
}

bool InputRegistration::Start() {
    if (!input_registration::EnterStartStop(startStopMutex, this, "start")) {
        return false;
    }
    bool done = false;
    {
        SafeObjectLock lock(*this);
        if (!started) {
            started = true;
            // The exiting direction is asked of the input only if somebody listens for it: mask 1
            // without such a subscriber, 3 with one. The flag records the choice, so that Stop
            // removes exactly what was subscribed.
            listensToExiting = exitingExcitedStateEvent.Count() != 0;
            input->SubscribeTransitions(relay->inputEventDelegate, listensToExiting ? 3u : 1u);
            done = true;
        }
    }
    (void)startStopMutex.ReleaseMutex();
    return done;
}

// Works in two phases: under the object lock it takes over both lists and unsubscribes from the
// input, then it cancels without that lock. The second phase waits for a running
// delayInFinalState, which itself needs the object lock to finish, so holding it there would
// deadlock.
bool InputRegistration::Stop() {
    if (!input_registration::EnterStartStop(startStopMutex, this, "stop")) {
        return false;
    }
    VivedOzuzoveDezezazudNs::Collections::List<SharedPtr<DelayedTrigger>> delays;
    PromiseList pending;
    SharedPtr<IFinalizationQueue> root;
    bool wasStarted;
    {
        SafeObjectLock lock(*this);
        wasStarted = started;
        if (wasStarted) {
            // Emptying the list also tells a delayInFinalState in the middle of its delivery that
            // the item has changed hands. It then no longer finds the item and leaves the
            // finalization to this method.
            delays = runningDelays;
            (void)runningDelays.Clear();
            pending = pendingPromises;
            (void)pendingPromises.Clear();
            started = false;
            input->UnsubscribeTransitions(relay->inputEventDelegate, listensToExiting ? 3u : 1u);
            listensToExiting = false;
            root = supervisor;
        }
    }
    for (int i = 0; i < delays.Count(); ++i) {
        const SharedPtr<DelayedTrigger> item = delays.Get(i);
        // Cancelled rather than left to run out, so that the finalization
        // thread does not wait for it; no trigger follows either way.
        (void)item->Cancel();
        // Returns once a running final-state notification has left
        // delayInFinalState, so this registration may go afterwards.
        item->UnsubscribeTick(delayInFinalStateDelegate);
        if (root) {
            (void)root->PushFinalization(SharedPtr<IFinalizer>(item));
        }
        // Promises that a running delivery has already resolved are final and stay Triggered; only
        // the others become Cancelled.
        for (int p = 0; p < item->info.promises.Count(); ++p) {
            (void)item->info.promises.Get(p)->FinishCancelled();
        }
    }
    // These were still waiting for an edge and belong to no delay.
    for (int p = 0; p < pending.Count(); ++p) {
        (void)pending.Get(p)->FinishCancelled();
    }
    (void)startStopMutex.ReleaseMutex();
    return wasStarted;
}

bool InputRegistration::AppendPending(InputRegistrationPromise& promise) {
    SharedPtr<InputRegistrationPromise> reference = SharedPtr<InputRegistrationPromise>::FromObject(&promise);
    SafeObjectLock lock(*this);
    // Stop clears started and empties the list under this same lock, so no promise can be added
    // behind its back and wait for a trigger that does not come.
    if (!started || !reference) {
        return false;
    }
    // Null means that the promise stands in pendingPromises; otherwise the pointer leads to the
    // delay whose list holds it. RemoveWaiting chooses the list by it.
    promise.delayedTrigger = nullptr;
    (void)pendingPromises.Add(reference);
    return true;
}

void InputRegistration::RemoveWaiting(InputRegistrationPromise& promise) {
    SafeObjectLock lock(*this);
    // Stop has already taken over the lists and finishes their promises itself.
    if (!started) {
        return;
    }
    PromiseList& list = promise.delayedTrigger != nullptr ? promise.delayedTrigger->promises : pendingPromises;
    promise.delayedTrigger = nullptr;
    const int index = input_registration::FindEntry(list, &promise);
    // Not found means that a trigger has already taken the promise, for instance an edge without
    // delay that copied and cleared the list. There is nothing left to remove then.
    if (index >= 0) {
        (void)list.RemoveRange(index, 1);
    }
}

void InputRegistration::inputEvent(Input& /*source*/, TransitionTypeEnum kind, unsigned long timestamp) {
    SafeObjectLock lock(*this);
    // An edge that the input was already dispatching while Stop ran ends here.
    if (!started) {
        return;
    }
    // An exiting edge raises only the level event; it starts no trigger and leaves the pending
    // promises waiting.
    if (kind != EnteringExcitedState) {
        lock.Unlock();
        exitingExcitedStateEvent.Invoke(*this);
        return;
    }
    // Taken while the lock is held, since the lock is already released when it is invoked at the
    // end.
    Delegate1<ILevelMonitor&> entering(enteringExcitedStateEvent);
    if (delay == 0) {
        // Copied and cleared in one locked step, so each promise goes with one edge. A promise
        // started by a subscriber during the delivery lands in the emptied list and waits for the
        // next edge.
        PromiseList promises = pendingPromises;
        (void)pendingPromises.Clear();
        lock.Unlock();
        FireTrigger(promises, EnteringExcitedState, timestamp);
    } else {
        // Every entering edge gets a delay of its own. With 20 ms and edges at 0 and 5 ms,
        // triggers follow at about 20 and 25 ms; promises pending at the first edge go with the
        // first trigger.
        DelayedTriggerInfo info;
        info.transitionType = EnteringExcitedState;
        info.timestamp = timestamp;
        info.promises = pendingPromises;
        // Milliseconds become microseconds, 20 ms giving 20000. The limit checked in Create keeps
        // the product within 32 bits.
        SharedPtr<DelayedTrigger> item = MakeShared<DelayedTrigger>(static_cast<uint32_t>(delay) * 1000u, info);
        if (!item) {
            // The promises stay pending for the next edge.
            lock.Unlock();
            LogPrint("Input registration: no delayed trigger could be made for an edge");
        } else {
            // Subscribed and listed before TryStart, because delayInFinalState ignores an item
            // that it does not find in runningDelays. A delay that ended at once would otherwise
            // lose its trigger.
            item->SubscribeTick(delayInFinalStateDelegate);
            (void)runningDelays.Add(item);
            for (int i = 0; i < item->info.promises.Count(); ++i) {
                // Points into the item's own copy; the local info ends with this block.
                item->info.promises.Get(i)->delayedTrigger = &item->info;
            }
            (void)pendingPromises.Clear();
            lock.Unlock();
            item->TryStart();
        }
    }
    // The level event belongs to the edge, not to the trigger: with a delay it comes before the
    // trigger, without one after the trigger's subscribers.
    entering.Invoke(*this);
}

void InputRegistration::delayInFinalState(DelayedTrigger& item, TickState::scope /*state*/) {
    // Keeps the registration alive through the delivery, in which a subscriber may drop the last
    // other reference.
    SharedPtr<InputRegistration> self = SharedPtr<InputRegistration>::FromObject(this);
    SafeObjectLock lock(*this);
    // A registration being destroyed leaves the item to its Stop.
    if (!started || !self || input_registration::FindEntry(runningDelays, &item) < 0) {
        return;
    }
    // From here on RemoveWaiting looks in pendingPromises and finds nothing, so a cancel cannot
    // change the item's list while FireTrigger walks through it without the lock.
    for (int i = 0; i < item.info.promises.Count(); ++i) {
        item.info.promises.Get(i)->delayedTrigger = nullptr;
    }
    lock.Unlock();
    // Stamped with the time at which the delay ended, not the edge's. The
    // item stays listed meanwhile, so that a Stop waits for this delivery.
    FireTrigger(item.info.promises, item.info.transitionType, TIMERBIO_GetTimeUs());

    lock.Relock();
    // Searched again because other delays may have been added or removed while the lock was free,
    // which can shift the index.
    const int index = input_registration::FindEntry(runningDelays, &item);
    if (index < 0) {
        return;  // a Stop took it over
    }
    // This reference keeps the item alive between its removal from the list and the push to the
    // queue.
    const SharedPtr<DelayedTrigger> finished = runningDelays.Get(index);
    (void)runningDelays.RemoveRange(index, 1);
    const SharedPtr<IFinalizationQueue> root = supervisor;
    lock.Unlock();
    if (root) {
        (void)root->PushFinalization(SharedPtr<IFinalizer>(finished));
    }
}

// Called without the object lock, because Resolve takes the promise's lock and TryStart takes the
// two in the opposite order. Promises are resolved before the subscribers of the trigger and the
// transition run.
void InputRegistration::FireTrigger(const PromiseList& promises, TransitionTypeEnum kind, unsigned long timestamp) {
    using namespace input_registration;
    // Saved for nesting: if a subscriber sets off the trigger of another registration on this
    // thread, the mark returns to the outer one afterwards.
    const InputRegistration* const outer = firingFor;
    firingFor = this;
    for (int i = 0; i < promises.Count(); ++i) {
        (void)promises.Get(i)->Resolve(timestamp);
    }
    triggerEvent.Invoke(*this, timestamp);
    transitionEvent.Invoke(*this, kind, timestamp);
    firingFor = outer;
}

// Expects the caller to hold the object lock. Only the step between no exiting subscriber and the
// first one changes the subscription at the input; a second handler changes nothing there.
void InputRegistration::FollowExitingSubscribers() {
    // While stopped there is nothing to adjust, since Start counts the subscribers itself.
    if (!started) {
        return;
    }
    const bool wanted = exitingExcitedStateEvent.Count() != 0;
    if (wanted && !listensToExiting) {
        // Adds only the exiting direction; the entering one has been subscribed since Start.
        input->SubscribeTransitions(relay->inputEventDelegate, 2u);
    } else if (!wanted && listensToExiting) {
        input->UnsubscribeTransitions(relay->inputEventDelegate, 2u);
    }
    listensToExiting = wanted;
}

// Needs no adjustment at the input, as Start subscribes the entering direction in either case.
void InputRegistration::SubscribeEnteringExcitedState(LevelHandler& handler) {
    SafeObjectLock lock(*this);
    enteringExcitedStateEvent.Subscribe(handler);
}

void InputRegistration::UnsubscribeEnteringExcitedState(LevelHandler& handler) {
    SafeObjectLock lock(*this);
    enteringExcitedStateEvent.Unsubscribe(handler);
}

void InputRegistration::SubscribeExitingExcitedState(LevelHandler& handler) {
    SafeObjectLock lock(*this);
    exitingExcitedStateEvent.Subscribe(handler);
    FollowExitingSubscribers();
}

void InputRegistration::UnsubscribeExitingExcitedState(LevelHandler& handler) {
    SafeObjectLock lock(*this);
    exitingExcitedStateEvent.Unsubscribe(handler);
    FollowExitingSubscribers();
}

// Both handlers are added under one lock, so inputEvent cannot process an edge with only one of
// the pair in place.
void InputRegistration::SubscribeLevelEvents(LevelHandler& entering, LevelHandler& exiting) {
    SafeObjectLock lock(*this);
    enteringExcitedStateEvent.Subscribe(entering);
    exitingExcitedStateEvent.Subscribe(exiting);
    FollowExitingSubscribers();
}

void InputRegistration::UnsubscribeLevelEvents(LevelHandler& entering, LevelHandler& exiting) {
    SafeObjectLock lock(*this);
    enteringExcitedStateEvent.Unsubscribe(entering);
    exitingExcitedStateEvent.Unsubscribe(exiting);
    // Runs after the removal, so the count it reads is already the new one.
    FollowExitingSubscribers();
}

bool InputRegistration::IsExcited() {
    // The HAL input reports the logical level, polarity already applied.
    return input->GetLogicalLevel();
}

}  // namespace ORK710_NS
