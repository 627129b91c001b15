// The front-panel thread: the idle display with its press watchers, the
// panel turn that a granted press opens (hold menu, then the training of
// the running job or the automatic set-up of a new one) and the release of
// the device afterwards.
#include "Environment.hpp"
#include "HMI.hpp"
#include "JobStorage.hpp"
#include "LogPrint.h"
#include "RunningDeviceState.hpp"
#include "Supervisor.hpp"
#include "ZIDUD.CombinedPromise.hpp"

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::PromiseBase;
using VivedOzuzoveDezezazudNs::PromiseWaitResult;
using VivedOzuzoveDezezazudNs::WhenAnyPromise1;

namespace panel_thread {
namespace {

constexpr const char* ThreadModule = "HMI";

// The panel's own sequences: the HMI's members.
class OwnSequences final : public IPanelSequences {
public:
    int TrainRunningJob(HMI& hmi, const SharedPtr<RunningDeviceState>& running) override {
        return hmi.TrainRunningJob(running);
    }
    int AutoSetupNewJob(HMI& hmi, const SharedPtr<RunningDeviceState>& running) override {
        return hmi.AutoSetupNewJob(running);
    }
};

// The fallback that RunPanelTurn uses as long as SetPanelSequences has set nothing.
OwnSequences ownSequences;

// A value that cannot be read is raised as a violation, so the defaults the caller put in are not
// shown in its place.
void ReadSpotAndAiming(Environment& environment, int32_t& spot, int32_t& aiming) {
    if (!environment.GetSpotConfiguration(spot)) {
        RaiseConditionViolation("environment->GetSpotConfiguration(spot) == true", ThreadModule, __LINE__);
    }
    if (!environment.GetAimingConfiguration(aiming)) {
        RaiseConditionViolation("environment->GetAimingConfiguration(aiming) == true", ThreadModule, __LINE__);
    }
}

}  // namespace
}  // namespace panel_thread

// Stores the address and takes no ownership: the object has to outlive its use by the panel
// thread. A turn reads the pointer once, after its hold menu, so a change reaches the next turn
// and not a sequence already running.
void HMI::SetPanelSequences(IPanelSequences& panelSequences) {
    SafeObjectLock lock(*this);
    sequences = &panelSequences;
}

bool HMI::ThreadRunning() {
    SafeObjectLock lock(*this);
    return threadRunning;
}

// Counts the turns that ended with FunctionFailed, refused ones included. A turn that was stopped
// or that the user gave up is not counted.
uint64_t HMI::FailedTurns() {
    SafeObjectLock lock(*this);
    return failedTurns;
}

// Alternates between the idle display and panel turns until one of them reports an end. A press
// opens a turn once TakePanel has succeeded; otherwise the loop goes back to the idle display,
// which sets up its inputs and watchers anew.
void HMI::VorpadThreadBody(const RawPtr&) {
    const SharedPtr<Led> status = leds[SlotStatus];
    // This token belongs to the thread alone and is handed to the set-up of the remotes' inputs.
    // It is separate from the panel's token, and what it holds is given back before the thread
    // ends.
    const SharedPtr<OwnerToken> inputToken = MakeShared<OwnerToken>("Generic Owner");
    if (!inputToken) {
        RaiseConditionViolation("objInstanced() == true", panel_thread::ThreadModule, __LINE__);
    }
    for (;;) {
        SharedPtr<PulseContainer> pressed;
        if (RunIdleDisplay(inputToken, pressed) != IdlePressed) {
            break;
        }
        if (!TakePanel()) {
            // Another client owns the device: the press is ignored, without
            // feedback.
            (void)pressed->Cancel();
            continue;
        }
        if (!RunPanelTurn(pressed, status)) {
            break;
        }
    }
    inputToken->ReleaseAll();
    // A store that waits for this thread's acknowledgement (or will) goes on.
    SharedPtr<CrossThreadSynchronizer> current;
    {
        // The flag falls before the acknowledgement, so a store released by it already finds the
        // thread reported as ended. The synchronizer is copied under the lock and called outside
        // it.
        SafeObjectLock lock(*this);
        threadRunning = false;
        current = synchronizer;
    }
    if (current) {
        current->Acknowledge();
    }
}

// Runs one turn from the hold menu to the release of the panel. False ends the thread's loop; true
// leads back to the idle display, also after a failed sequence.
bool HMI::RunPanelTurn(const SharedPtr<PulseContainer>& pressed, const SharedPtr<Led>& status) {
    // Read before the menu, so the turn works on the state the device was in when the press was
    // granted and not on one that came up during the hold.
    const SharedPtr<IDeviceState> current = supervisor->GetCurrentState();
    const long menu = RunHoldMenu(pressed);
    if (menu == MenuFailed) {
        RaiseConditionViolation("result != FAILED", panel_thread::ThreadModule, __LINE__);
    }
    if (menu <= 0) {
        ReleasePanel();
        return false;
    }
    SharedPtr<Environment> currentEnvironment;
    IPanelSequences* run = nullptr;
    {
        // The lock covers just the copies: a sequence waits for presses and work items and must
        // not hold it meanwhile.
        SafeObjectLock lock(*this);
        currentEnvironment = environment;
        run = sequences != nullptr ? sequences : &panel_thread::ownSequences;
    }
    const SharedPtr<RunningDeviceState> running = current.DynamicCast<RunningDeviceState>();
    // A short press matches neither branch below: the result stays FunctionCompleted and the panel
    // is given back without a blink.
    int result = FunctionCompleted;
    const char* sequence = menu == MenuMedium ? "training of the running job" : "set-up of a new job";
    if (menu == MenuMedium) {
        // The training needs a filled bank as well as an environment and a running job. The set-up
        // of a new job does not ask for the bank, so an empty one can still be filled by a long
        // press.
        const RunningDeviceStateSnapshot snapshot = running ? running->GetSnapshot() : RunningDeviceStateSnapshot{};
        if (!currentEnvironment || !running) {
            LogPrint("HMI: the %s is refused: %s", sequence,
                     !currentEnvironment ? "no environment is loaded" : "the device is not running a job");
            result = FunctionFailed;
        } else if (!snapshot.bank) {
            LogPrint("HMI: the %s is refused: the running bank %llu is empty (a long press sets up a new job)",
                     sequence, static_cast<unsigned long long>(snapshot.bankId));
            result = FunctionFailed;
        } else {
            result = run->TrainRunningJob(*this, running);
        }
    } else if (menu == MenuLong) {
        if (!currentEnvironment || !running) {
            LogPrint("HMI: the %s is refused: %s", sequence,
                     !currentEnvironment ? "no environment is loaded" : "the device is not running a job");
            result = FunctionFailed;
        } else {
            result = run->AutoSetupNewJob(*this, running);
        }
    }
    if (result == FunctionStopped) {
        LogPrint("HMI: the %s was stopped; nothing was stored", sequence);
        ReleasePanel();
        return false;
    }
    if (result == FunctionFailed) {
        // A turn that could not run or whose sequence failed: the failure
        // blink, then the panel goes back to the idle display.
        {
            // The lock ends before the blink, which sleeps through all its steps.
            SafeObjectLock lock(*this);
            ++failedTurns;
        }
        SharedPtr<Led> blink[1] = {status};
        BlinkLeds(LedList{blink, blink + 1});
    }
    ReleasePanel();
    return true;
}

// Shows the idle display until a press, a stop or a failure. With IdlePressed the remotes' inputs
// stay owned by inputToken, since the turn that follows watches them too; the other ways out
// release them first.
int HMI::RunIdleDisplay(const SharedPtr<OwnerToken>& inputToken, SharedPtr<PulseContainer>& pressed) {
    for (;;) {
        SharedPtr<CrossThreadSynchronizer> current;
        SharedPtr<Environment> currentEnvironment;
        {
            SafeObjectLock lock(*this);
            current = synchronizer;
            currentEnvironment = environment;
        }
        // A missing synchronizer means that the panel is being stopped: there is no token left to
        // wait with.
        if (!current) {
            inputToken->ReleaseAll();
            return IdleStopping;
        }
        // Used when no environment is loaded: with aiming 1 the pointer stays dark, and with spot
        // 1 the spot LEDs do.
        int32_t spot = 1;
        int32_t aiming = 1;
        if (currentEnvironment) {
            panel_thread::ReadSpotAndAiming(*currentEnvironment, spot, aiming);
        }
        SetUpRemotes(inputToken);
        Watchers watchers;
        if (!MakeWatchers(watchers)) {
            inputToken->ReleaseAll();
            return IdleFailed;
        }
        std::vector<PromiseBase*> edges;
        for (const SharedPtr<PulseContainer>& watcher : watchers) {
            edges.push_back(&watcher->FirstEdge());
        }
        PromiseWaitResult result;
        PromiseBase* winner = nullptr;
        {
            WhenAnyPromise1<PromiseBase*> any(edges.data(), static_cast<int>(edges.size()));
            do {
                DisplayTick(spot, aiming);
                // A timeout is the normal case and draws the next tick. The token comes from the
                // local copy of the synchronizer, which keeps it alive for the whole wait.
                result = clock->WaitFor(any, DisplayTickUs, &current->Token());
            } while (result == PromiseWaitResult::TimeOut);
            if (result == PromiseWaitResult::Resolved) {
                any.GetResult(winner);
            }
        }
        if (result == PromiseWaitResult::Resolved) {
            for (const SharedPtr<PulseContainer>& watcher : watchers) {
                if (&watcher->FirstEdge() == winner) {
                    pressed = watcher;
                } else {
                    (void)watcher->Cancel();
                }
            }
            if (pressed) {
                return IdlePressed;
            }
        }
        CancelWatchers(watchers);
        // The inputs are given up before the change is acknowledged, so the thread does not hold
        // on to remotes of the old environment. The next round reads the new one.
        inputToken->ReleaseAll();
        if (result != PromiseWaitResult::Cancelled) {
            return IdleFailed;
        }
        // The token ended the wait: the panel stops, or the environment
        // changes and the remotes are read again once it has.
        if (!IsStarted() || !AcknowledgeEnvironmentChange(current, inputToken)) {
            return IdleStopping;
        }
    }
}

// Builds the whole LED picture for one tick and then switches each slot, so a slot that no rule
// sets goes dark. Blink, hold and idle positions live in members and are counted in ticks.
void HMI::DisplayTick(int32_t spot, int32_t aiming) {
    bool on[SlotCount] = {};
    if (aiming == 0) {
        on[SlotPointer] = true;
    }
    // The running state's job status, read before the panel's lock: the
    // running state pushes containers under its own.
    const SharedPtr<IDeviceState> current = supervisor->GetCurrentState();
    const SharedPtr<RunningDeviceState> running = current.DynamicCast<RunningDeviceState>();
    // The device counts as running just when the supervisor's current state is the very object
    // that the job storage holds as its running state; otherwise the idle animation is shown.
    const bool isRunning = running && jobStorage &&
                           jobStorage->runningState.DynamicCast<RunningDeviceState>().Get() == running.Get();
    const int32_t status = isRunning ? running->GetSnapshot().jobState : 0;
    SharedPtr<OwnerToken> token;
    {
        SafeObjectLock lock(*this);
        token = outputToken;
        // The pushes and the label since the last tick are taken and cleared in one go, whatever
        // the job status. What arrives while they are not displayed is dropped and does not show
        // up later.
        const uint64_t pushed = pushedContainers;
        pushedContainers = 0;
        const std::optional<PanelLabel> label = pendingLabel;
        pendingLabel.reset();
        // Ticks 0 to 4 of each blink period are lit, the rest of it is dark.
        const bool blinkOn = blinkTicks % BlinkPeriodTicks <= 4;
        if (!isRunning) {
            blinkTicks = 0;
            // Each phase lasts IdlePhaseTicks: ticks from 0 show Trigger, from IdlePhaseTicks Com
            // and GoodRead, from twice that Ready and Status, and from three times that Trigger
            // again. A running job resets the count, so the animation restarts at Trigger.
            switch ((idleTicks / IdlePhaseTicks) % 3) {
                case 0:
                    on[SlotTrigger] = true;
                    break;
                case 1:
                    on[SlotCom] = on[SlotGoodRead] = true;
                    break;
                default:
                    on[SlotReady] = on[SlotStatus] = true;
                    break;
            }
            ++idleTicks;
        } else {
            idleTicks = 0;
            // Statuses 1, 2 and 3 replace the normal picture by a blink: Ready for 2, Ready and
            // Status for 1, five LEDs together for 3. Going from one to another keeps blinkTicks,
            // so the rhythm does not jump.
            if (status == 2) {
                on[SlotReady] = blinkOn;
                ++blinkTicks;
            } else if (status == 1) {
                on[SlotReady] = on[SlotStatus] = blinkOn;
                ++blinkTicks;
            } else if (status == 3) {
                on[SlotStatus] = on[SlotCom] = on[SlotTrigger] = on[SlotGoodRead] = on[SlotReady] = blinkOn;
                ++blinkTicks;
            } else {
                on[SlotReady] = true;
                // A push lights Trigger in this tick and for TriggerHoldTicks more, so a hold of
                // 3, for example, gives 4 lit ticks. Another push starts the hold again.
                if (pushed > 0) {
                    on[SlotTrigger] = true;
                    triggerHold = TriggerHoldTicks;
                } else if (triggerHold > 0) {
                    on[SlotTrigger] = true;
                    --triggerHold;
                }
                // A label is taken over when none is remembered or when its index is at least that
                // of the remembered one: after index 2, a label of index 1 is passed over and one
                // of index 2 or 3 is taken.
                if (label.has_value() && (!shownLabel.has_value() || shownLabel->index <= label->index)) {
                    const bool spots = spot != 1 && spot != 2;
                    if (label->label) {
                        for (const LedReference& reference : label->label->leds) {
                            if (reference.function == HalNs::LED_GREEN_SPOT) {
                                on[SlotGoodRead] = true;
                                on[SlotGreenSpot] = on[SlotGreenSpot] || spots;
                            } else if (reference.function == HalNs::LED_RED_SPOT) {
                                on[SlotStatus] = true;
                                on[SlotRedSpot] = on[SlotRedSpot] || spots;
                            }
                        }
                    }
                    shownLabel = label;
                    labelHold = LabelHoldTicks;
                } else if (shownLabel.has_value()) {
                    // Runs down once for each tick without a label taken over. With a hold of 2,
                    // two ticks count down and the third forgets the label; from the next tick on
                    // a lower index is accepted again.
                    if (labelHold > 0) {
                        --labelHold;
                    } else {
                        shownLabel.reset();
                    }
                }
                // Status 4 keeps the normal picture and adds a blinking Com. Other statuses that
                // reach this point reset the blink, so the next one starts with its lit part.
                if (status == 4) {
                    on[SlotCom] = blinkOn;
                    ++blinkTicks;
                } else {
                    blinkTicks = 0;
                }
            }
        }
    }
    // The LEDs are switched outside the lock with the token copied under it. If the panel was
    // stopped the copy is empty and SwitchSlot leaves the LEDs alone.
    for (int slot = 0; slot < SlotCount; ++slot) {
        SwitchSlot(leds[slot], on[slot], token);
    }
}

}  // namespace ORK710_NS
