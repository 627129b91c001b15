// The front-panel component: build, start and stop, the running state's
// containers and their labels, the environment handshake and the panel
// token's device-state switches.
#include "HMI.hpp"

#include "Environment.hpp"
#include "JobStorage.hpp"
#include "LogPrint.h"
#include "Supervisor.hpp"
#include "ThreadPool.hpp"

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::WaitToken;
using VivedOzuzoveDezezazudNs::WaitTokenSource;
using VivedOzuzoveDezezazudNs::Threading::Thread;

namespace hmi {
namespace {

constexpr const char* HmiModule = "HMI";

// Raises a condition violation for an empty reference. The caller passes its own __LINE__, so the
// report points at the failed expectation and not at this helper.
template <class T>
void Require(const T& reference, int line) {
    if (!reference) {
        RaiseConditionViolation("objInstanced() == true", HmiModule, line);
    }
}

}  // namespace
}  // namespace hmi

// Indexed by slot: Build puts the LED of entry n into leds[n]. The order must therefore agree with
// the slot constants, such as SlotPointer.
const int32_t HMI::LedFunctions[SlotCount] = {
    HalNs::LED_HMI_TRIGGER, HalNs::LED_HMI_GOODREAD, HalNs::LED_HMI_STATUS, HalNs::LED_HMI_READY,
    HalNs::LED_HMI_COM,     HalNs::LED_GREEN_SPOT,   HalNs::LED_RED_SPOT,   HalNs::LED_POINTER,
};

// Compares object identity over the half-open range from first to last. Equal ends make an empty
// list, which contains nothing.
bool LedList::Contains(const Led* led) const {
    for (SharedPtr<Led>* it = first; it != last; ++it) {
        if (it->Get() == led) {
            return true;
        }
    }
    return false;
}

HMI::HMI() : clock(&RealPanelClock()), ownershipMutex("Mutex"), hmiState(MakeShared<HMIDeviceState>()) {
    hmi::Require(hmiState, __LINE__);
}

// Stop comes first, so the thread is joined before the panel token goes. Both calls do nothing
// when there is nothing to undo.
HMI::~HMI() {
    (void)Stop();
    ReleasePanel();
}

// Only the address is kept, so the caller's clock has to outlive its use by the panel.
void HMI::SetPanelClock(IPanelClock& panelClock) {
    SafeObjectLock lock(*this);
    clock = &panelClock;
}

// Only collects references and does not check the LEDs or the beeper. Start does that, so a
// missing one shows up there.
void HMI::Build(const SharedPtr<Supervisor>& root) {
    SafeObjectLock lock(*this);
    for (int slot = 0; slot < SlotCount; ++slot) {
        leds[slot] = root->GetLed(LedFunctions[slot]);
    }
    beeper = root->GetBeeper(BeeperNumber);
    button = root->GetInput(ButtonNumber);
    acquisition = root->acquisition;
    jobStorage = root->jobStorage;
    supervisor = root;
}

bool HMI::IsStarted() {
    SafeObjectLock lock(*this);
    return started;
}

// Returns false only when the panel is already started. Any part that is missing or cannot be
// owned raises a condition violation instead. The HMI lock is held throughout, so other threads
// see the panel either stopped or completely set up.
bool HMI::Start() {
    using namespace hmi;
    SafeObjectLock lock(*this);
    if (started) {
        return false;
    }
    if (outputToken) {
        outputToken->ReleaseAll();
    }
    outputToken = MakeShared<OwnerToken>("Generic Owner");
    Require(outputToken, __LINE__);
    std::vector<SharedPtr<IOwningInitiziator>> outputs;
    for (const SharedPtr<Led>& led : leds) {
        Require(led, __LINE__);
        outputs.push_back(SharedPtr<IOwningInitiziator>(led));
    }
    Require(beeper, __LINE__);
    outputs.push_back(SharedPtr<IOwningInitiziator>(beeper));
    // The LEDs and the beeper are claimed in one call. This precedes the beeper's configuration,
    // which is made with the same token.
    if (!outputToken->TryOwn(outputs.begin(), outputs.end())) {
        RaiseConditionViolation("outputToken->TryOwn(outputs + 0, outputs + ELEMENTS_OF(outputs))", HmiModule,
                                __LINE__);
    }
    if (!beeper->Configure(Beeper::Values{BeeperVolume, BeeperFrequency}, outputToken)) {
        RaiseConditionViolation("beeper->Configure(beeperConf, outputToken)", HmiModule, __LINE__);
    }
    waitTokenSource = MakeShared<WaitTokenSource>();
    Require(waitTokenSource, __LINE__);
    // Built on the panel's token source, so the source has to exist first.
    synchronizer = MakeShared<CrossThreadSynchronizer>(waitTokenSource);
    Require(synchronizer, __LINE__);
    Require(jobStorage, __LINE__);
    environment = jobStorage->GetEnvironment();
    // A handler called on another thread from here on blocks on the HMI lock until Start returns,
    // and then finds started set.
    jobStorage->environmentChanging.Subscribe(environmentChangingHandler);
    jobStorage->environmentChanged.Subscribe(environmentChangedHandler);
    // The pool runs at the middle priority and the panel thread two steps above it in number. With
    // a range of 1 to 31 that is 16 for the pool and 18 for the thread.
    const uint32_t middle = (GOS_task_get_min_priority() + GOS_task_get_max_priority()) / 2;
    threadPool = supervisor->GetSharedThreadPool(GOS_PRIORITY_CLASS_NORMAL | middle,
                                                 GOS_get_configuration()->defaultCpuMask);
    // Stop does not clear these, so counts and labels of an earlier run would otherwise reach the
    // new thread's first tick.
    pushedContainers = 0;
    pendingLabel.reset();
    triggerHold = 0;
    labelHold = 0;
    shownLabel.reset();
    idleTicks = 0;
    thread = MakeShared<Thread>(GOS_task_get_priority_class() | (middle + 2), ThreadStackSize, "vOrpadThread",
                                GOS_get_configuration()->defaultCpuMask);
    Require(thread, __LINE__);
    started = true;
    // Set before the thread runs, because EnvironmentChanging skips the handshake while this is
    // false.
    threadRunning = true;
    // The thread takes the lock in its first pass: it is started last.
    (void)thread->Start(vorpadThreadTarget, RawPtr());
    return true;
}

// Works in two phases. Under the lock it cancels the token, moves the shared references out and
// clears started; after unlocking it waits for the handlers and the thread. Both of them take the
// HMI lock, so waiting for them while holding it would deadlock. Returns false when not started.
bool HMI::Stop() {
    Lock();
    if (!started) {
        Unlock();
        return false;
    }
    // The getters hand out an empty token from here on. This copy still owns the outputs and is
    // used to switch them off and release them at the end.
    const SharedPtr<OwnerToken> token = outputToken;
    outputToken.Reset();
    (void)waitTokenSource->Cancel();
    waitTokenSource.Reset();
    synchronizer.Reset();
    const SharedPtr<Thread> joined = thread;
    thread.Reset();
    threadPool.Reset();
    const SharedPtr<JobStorage> storage = jobStorage;
    storage->environmentChanging.Unsubscribe(environmentChangingHandler);
    storage->environmentChanged.Unsubscribe(environmentChangedHandler);
    started = false;
    Unlock();
    // A handler that was already running ends at once (its token fired);
    // it is waited for, since it runs on this object.
    storage->environmentChanging.UnsubscribeAndWait(environmentChangingHandler);
    storage->environmentChanged.UnsubscribeAndWait(environmentChangedHandler);
    (void)joined->Join();
    // Done after the join, so the panel thread cannot light an LED again, and before ReleaseAll,
    // while the token still owns them.
    for (const SharedPtr<Led>& led : leds) {
        SwitchSlot(led, false, token);
    }
    // A change of owner reconfigures nothing: the beeper's default
    // configuration is brought back before it is given up.
    (void)beeper->Configure(beeper->GetDefaultConfiguration(), token);
    token->ReleaseAll();
    return true;
}

// Counts the container for the next tick and listens for its label. Returns false for an empty
// container, a stopped panel or a token that OwnerAllowsLocked refuses. The subscription is made
// after the lock is released, as the handler takes that lock itself.
bool HMI::PushAnalysisContainer(const SharedPtr<IAnalysisContainer>& container, const SharedPtr<OwnerToken>& token) {
    if (!container) {
        return false;
    }
    {
        SafeObjectLock lock(*this);
        if (!started || !OwnerAllowsLocked(token)) {
            return false;
        }
        ++pushedContainers;
    }
    container->ImageContainerLabelReached.Subscribe(imageContainerLabelReached);
    return true;
}

// Unsubscribes first, so a container reports one label to the panel. The label is looked up
// without the HMI lock, which is taken only to store the result.
void HMI::ImageContainerLabelReached(IAnalysisContainer& container, const std::optional<uint32_t>& label) {
    container.ImageContainerLabelReached.Unsubscribe(imageContainerLabelReached);
    IAnalysisOperativeMode& mode = container.GetAnalysisOperativeMode();
    // No label (the assertion timer ran out, or the acquisition failed)
    // shows the job's unclassified label, the unknown index its unknown
    // label; both rank above every trained label.
    PanelLabel shown;
    if (!label.has_value()) {
        shown = PanelLabel{PanelLabel::UnclassifiedRank, mode.GetUnclassifiedLabel()};
    } else if (*label == PanelLabel::UnknownIndex) {
        shown = PanelLabel{PanelLabel::UnknownIndex, mode.GetUnknownLabel()};
    } else {
        const Labels& labels = mode.GetLabels();
        if (*label >= labels.size()) {
            // The running job's labels always hold the index; a foreign one is ignored.
            return;
        }
        shown = PanelLabel{*label, labels[*label]};
    }
    // A job that has no label object for this case leaves the pending label as it was.
    if (!shown.label) {
        return;
    }
    SafeObjectLock lock(*this);
    if (!started) {
        return;
    }
    // Between two ticks the highest rank wins: after 2, a 5 replaces it and a later 3 is ignored.
    // For equal ranks the first stays.
    if (!pendingLabel.has_value() || pendingLabel->index < shown.index) {
        pendingLabel = shown;
    }
}

// Reads and clears under one lock, so a push or label arriving meanwhile falls wholly into this
// tick or the next.
void HMI::TakeTickResults(uint64_t& pushed, std::optional<PanelLabel>& label) {
    SafeObjectLock lock(*this);
    pushed = pushedContainers;
    pushedContainers = 0;
    label = pendingLabel;
    pendingLabel.reset();
}

// First half of the environment handshake. It drops the panel's environment and then blocks the
// caller until the panel thread acknowledges or the panel stops. The wait is made without the HMI
// lock, which the panel thread needs on its way to acknowledging.
void HMI::EnvironmentChanging(JobStorage&, const SharedPtr<Environment>&) {
    SharedPtr<CrossThreadSynchronizer> current;
    SharedPtr<WaitTokenSource> panelSource;
    {
        SafeObjectLock lock(*this);
        if (!started) {
            return;
        }
        environment.Reset();
        if (!threadRunning) {
            // The thread has ended: nothing holds the remotes.
            return;
        }
        // Copied under the lock, so both objects stay alive during the wait even if Stop resets
        // the members.
        current = synchronizer;
        panelSource = waitTokenSource;
    }
    hmi::Require(current, __LINE__);
    current->RequestAndWaitForAcknowledge(panelSource.Get());
}

// Second half of the handshake. The new environment and a new synchronizer are in place before the
// old one is finished, so the woken panel thread finds both. A synchronizer goes through its
// states once and cannot be used for a second change.
void HMI::EnvironmentChanged(JobStorage& storage, const SharedPtr<Environment>& next) {
    SharedPtr<CrossThreadSynchronizer> old;
    {
        SafeObjectLock lock(*this);
        if (!started) {
            return;
        }
        environment = next ? next : storage.GetEnvironment();
        old = synchronizer;
        synchronizer = MakeShared<CrossThreadSynchronizer>(waitTokenSource);
        hmi::Require(synchronizer, __LINE__);
    }
    hmi::Require(old, __LINE__);
    old->Finish();
}

// The panel thread's side of the handshake. The remote inputs are released before the
// acknowledgement, because the storage's side goes on as soon as it arrives. False tells the
// caller that the panel is stopping or that there was no synchronizer.
bool HMI::AcknowledgeEnvironmentChange(const SharedPtr<CrossThreadSynchronizer>& current,
                                       const SharedPtr<OwnerToken>& inputToken) {
    if (inputToken) {
        inputToken->ReleaseAll();
    }
    const SharedPtr<WaitTokenSource> panelSource = GetWaitTokenSource();
    if (!panelSource || !current) {
        return false;
    }
    current->AcknowledgeAndWaitForFinish(panelSource.Get());
    // The wait ends on the finish as well as on a stop; this tells the two apart.
    return IsStarted();
}

// Claims the inputs of the environment's remotes for inputToken and configures them. The HMI lock
// is held throughout, so EnvironmentChanging cannot drop the environment during the walk.
void HMI::SetUpRemotes(const SharedPtr<OwnerToken>& inputToken) {
    SafeObjectLock lock(*this);
    // Counts every call, including those that end without claiming an input.
    ++setUpPasses;
    if (!environment) {
        inputToken->ReleaseAll();
        return;
    }
    EnvironmentAccessorBase::Range<RemoteInstance> begin;
    EnvironmentAccessorBase::Range<RemoteInstance> end;
    if (!environment->GetRemotes(begin, end)) {
        RaiseConditionViolation("environment->GetRemotes(remotesBegin, remotesEnd) == true", hmi::HmiModule, __LINE__);
    }
    // Remotes without an input are left out here and skipped again below, so only inputs claimed
    // by the token are configured.
    std::vector<SharedPtr<IOwningInitiziator>> inputs;
    for (auto it = begin; it != end; ++it) {
        if (it->input) {
            inputs.push_back(SharedPtr<IOwningInitiziator>(it->input));
        }
    }
    if (!inputToken->TrySubstitute(inputs.begin(), inputs.end())) {
        // Another client holds a remote (a configuration session): the panel
        // watches the remotes as they are rather than ending the program.
        LogPrint("HMI: a remote input is owned by another client");
        inputToken->ReleaseAll();
        return;
    }
    for (auto it = begin; it != end; ++it) {
        const HalNs::Input::Configuration configuration(static_cast<uint32_t>(it->activeState),
                                                        static_cast<uint32_t>(it->electricalSetup),
                                                        static_cast<uint32_t>(it->debouncingTime));
        // A refused configuration is logged and the loop goes on, so one remote does not keep the
        // others from being set up.
        if (it->input && !it->input->Configure(configuration, inputToken)) {
            LogPrint("HMI: remote %s not configured", HalNs::FunctionEnumName(it->function));
        }
    }
}

uint64_t HMI::SetUpPasses() {
    SafeObjectLock lock(*this);
    return setUpPasses;
}

// An index outside 0 to SlotCount - 1 gives an empty reference instead of reading past the array.
SharedPtr<Led> HMI::GetLedSlot(int slot) {
    return slot >= 0 && slot < SlotCount ? leds[slot] : SharedPtr<Led>();
}

// Returns a reference of the caller's own, which remains usable after Stop resets the member. It
// is empty while the panel is stopped, so callers have to test it.
SharedPtr<OwnerToken> HMI::GetOutputToken() {
    SafeObjectLock lock(*this);
    return outputToken;
}

SharedPtr<OwnerToken> HMI::GetPanelToken() {
    SafeObjectLock lock(*this);
    return ownToken;
}

SharedPtr<CrossThreadSynchronizer> HMI::GetSynchronizer() {
    SafeObjectLock lock(*this);
    return synchronizer;
}

SharedPtr<WaitTokenSource> HMI::GetWaitTokenSource() {
    SafeObjectLock lock(*this);
    return waitTokenSource;
}

// Reads environment, so the caller holds the HMI lock. Without an environment the initial 1 stands
// and the answer is false; any value other than 1 counts as lit.
bool HMI::AimingLit() {
    int32_t aiming = 1;
    if (environment && !environment->GetAimingConfiguration(aiming)) {
        RaiseConditionViolation("environment->GetAimingConfiguration(aiming) == true", hmi::HmiModule, __LINE__);
    }
    return aiming != 1;
}

// Claims the supervisor and the job storage together. If either is refused it returns false and
// ownToken is unchanged. The token is published only after it owns both, so GetPanelToken does not
// hand out one that is still being filled.
bool HMI::TakePanel() {
    using namespace hmi;
    const SharedPtr<OwnerToken> panel = MakeShared<OwnerToken>("Generic Owner");
    Require(panel, __LINE__);
    Require(supervisor, __LINE__);
    Require(jobStorage, __LINE__);
    std::vector<SharedPtr<IOwningInitiziator>> device{SharedPtr<IOwningInitiziator>(supervisor),
                                                      SharedPtr<IOwningInitiziator>(jobStorage)};
    if (!panel->TryOwn(device.begin(), device.end())) {
        return false;
    }
    SharedPtr<Led> pointer[1] = {leds[SlotPointer]};
    Lock();
    ownToken = panel;
    const bool lit = AimingLit();
    Unlock();
    // The range covers one LED when aiming is lit and none otherwise, so the same call shows or
    // clears the pointer.
    ShowLeds(LedList{pointer, pointer + (lit ? 1 : 0)}, LedList{});
    return true;
}

// Moves the token out under the lock, so a second call finds none and returns. A stopped panel
// skips the display, and the device is given up last.
void HMI::ReleasePanel() {
    Lock();
    const SharedPtr<OwnerToken> panel = ownToken;
    ownToken.Reset();
    const bool lit = started && AimingLit();
    const bool show = started && panel;
    Unlock();
    if (!panel) {
        return;
    }
    if (show) {
        SharedPtr<Led> pointer[1] = {leds[SlotPointer]};
        ShowLeds(LedList{pointer, pointer + (lit ? 1 : 0)}, LedList{});
    }
    panel->ReleaseAll();
}

// The caller holds the HMI lock. Resets what the ticks gather, so results from before a state
// switch are not shown after it.
void HMI::ClearDisplayStateLocked() {
    pushedContainers = 0;
    pendingLabel.reset();
    shownLabel.reset();
    triggerHold = 0;
    labelHold = 0;
    idleTicks = 0;
}

// The switch stops the running state, which waits for its mode's threads;
// they push containers here, under the HMI lock: the lock is not held
// across the switch.
void HMI::EnterHmiState() {
    Lock();
    const SharedPtr<OwnerToken> panel = ownToken;
    Unlock();
    hmi::Require(supervisor, __LINE__);
    SharedPtr<IDeviceState> dummy;
    if (!supervisor->SwitchCurrentState(SharedPtr<IDeviceState>(hmiState), dummy, panel)) {
        RaiseConditionViolation("supervisor->SwitchCurrentState(hmiState, dummy, ownToken)", hmi::HmiModule, __LINE__);
    }
    SafeObjectLock lock(*this);
    // Cleared after the switch, so containers pushed by the mode while it was stopping are
    // discarded too.
    ClearDisplayStateLocked();
}

void HMI::RestoreState(const SharedPtr<IDeviceState>& state) {
    Lock();
    // Cleared before the switch, the reverse of EnterHmiState: whatever the returning state pushes
    // while it starts belongs to the new display and must survive.
    ClearDisplayStateLocked();
    const SharedPtr<OwnerToken> panel = ownToken;
    Unlock();
    hmi::Require(supervisor, __LINE__);
    SharedPtr<IDeviceState> dummy;
    if (supervisor->ReturnToState(state, dummy, panel)) {
        return;
    }
    // A running job that cannot start stays current but stopped, as at boot.
    if (state && supervisor->GetCurrentState().Get() == state.Get()) {
        LogPrint("HMI: the running job could not start at the set-up's end");
        return;
    }
    RaiseConditionViolation("supervisor->SwitchCurrentState(state, dummy, ownToken)", hmi::HmiModule, __LINE__);
}

// Stops the sources and gives them back before the state returns, so the panel no longer owns them
// when the job starts again. The panel token keeps the rest of what it owns, and RestoreState
// makes the switch with it.
void HMI::RestoreSourcesAndState(const std::vector<SharedPtr<IEventSource>>& sources,
                                 const SharedPtr<IDeviceState>& state) {
    const SharedPtr<OwnerToken> panel = GetPanelToken();
    hmi::Require(panel, __LINE__);
    std::vector<SharedPtr<IOwningInitiziator>> owned;
    for (const SharedPtr<IEventSource>& source : sources) {
        hmi::Require(source, __LINE__);
        (void)source->Stop();
        owned.push_back(SharedPtr<IOwningInitiziator>(source));
    }
    panel->Release(owned.begin(), owned.end());
    RestoreState(state);
}

// Only registers the factory. The component is created when the supervisor calls it, and still
// needs Build and Start.
void InstallHMI() {
    Supervisor::SetHMIFactory([](SharedPtr<IServiceComponent>& service) {
        service = SharedPtr<IServiceComponent>(MakeShared<HMI>());
    });
}

}  // namespace ORK710_NS
