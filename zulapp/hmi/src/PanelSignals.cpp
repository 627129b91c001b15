// The panel's vocabulary: LED patterns, the blink feedback, the busy
// animation, the press waits, the hold menu and the wait that the user may
// interrupt. Every LED and beeper switch goes through the panel's output
// token (an LED owned by another token is left alone); every wait carries
// the panel's token and goes through the panel clock.
#include <sched.h>

#include <cerrno>
#include <ctime>

#include "Environment.hpp"
#include "HMI.hpp"
#include "LogPrint.h"
#include "ZIDUD.CombinedPromise.hpp"

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::CancellablePromiseBase;
using VivedOzuzoveDezezazudNs::PromiseBase;
using VivedOzuzoveDezezazudNs::PromiseWaitResult;
using VivedOzuzoveDezezazudNs::WaitToken;
using VivedOzuzoveDezezazudNs::WaitTokenSource;
using VivedOzuzoveDezezazudNs::WhenAnyPromise1;

namespace panel_signals {
namespace {

constexpr const char* SignalsModule = "HMI";

// The real-time implementation of the panel clock: WaitFor hands the timeout and the token
// straight to the promise, while Sleep knows no token and lasts its full time.
class RealClock final : public IPanelClock {
public:
    PromiseWaitResult WaitFor(PromiseBase& promise, long timeoutUs, WaitToken* token) override {
        return promise.Wait(timeoutUs, token);
    }
    void Sleep(long microseconds) override {
        // Splits the time into seconds and nanoseconds: 1500000 microseconds become 1 s and
        // 500000000 ns. nanosleep writes the unslept rest back into left, so a sleep cut short by
        // a signal goes on with what remains instead of starting over; an error other than EINTR
        // ends the loop.
        timespec left{microseconds / 1000000, (microseconds % 1000000) * 1000};
        while (nanosleep(&left, &left) != 0 && errno == EINTR) {
            (void)sched_yield();
        }
    }
};

// A cancellation of a work item known by its base: as CancellablePromise's
// Cancel.
void CancelWorkItem(CancellablePromiseBase& item) {
    // The object lock is taken before the state lock. An item that is already cancelled, already
    // final or refuses TryCancel is left as it is, so callers can cancel without asking first how
    // far the work has got.
    VivedOzuzoveDezezazudNs::SafeObjectLock lock(item);
    item.LockState();
    if (item.IsCancellationRequested() || item.IsInFinalState() || !item.TryCancel()) {
        item.UnlockState();
        return;
    }
    // The hand-off releases both locks.
    lock.PassOn();
    item.Notify();
}

}  // namespace
}  // namespace panel_signals

// The clock is a function-local static: it is built at the first call and shared by all later
// callers.
IPanelClock& RealPanelClock() {
    static panel_signals::RealClock clock;
    return clock;
}

void HMI::SwitchSlot(const SharedPtr<Led>& led, bool on, const SharedPtr<OwnerToken>& token) {
    // An empty LED slot is a violation even when the token is missing too, because the slot is
    // checked first.
    if (!led) {
        RaiseConditionViolation("objInstanced() == true", panel_signals::SignalsModule, __LINE__);
    }
    // Without the panel's token (stopped) the panel switches nothing.
    if (token) {
        led->SetValue(on, token);
    }
}

void HMI::SwitchList(const LedList& list, bool on, const SharedPtr<OwnerToken>& token) {
    for (SharedPtr<Led>* it = list.first; it != list.last; ++it) {
        SwitchSlot(*it, on, token);
    }
}

// An LED in onList goes on even if keepList holds it as well; one that is just in keepList stays
// as it is, and one in neither list goes off.
void HMI::ShowLeds(const LedList& onList, const LedList& keepList) {
    const SharedPtr<OwnerToken> token = GetOutputToken();
    for (const SharedPtr<Led>& led : leds) {
        if (onList.Contains(led.Get())) {
            SwitchSlot(led, true, token);
        } else if (!keepList.Contains(led.Get())) {
            SwitchSlot(led, false, token);
        }
    }
}

// Darkens the whole panel first so that the listed LEDs blink alone, then lights them on even
// steps and darkens them on odd ones. It blocks the caller for BlinkSteps times BlinkStepUs, and a
// stop request does not shorten it.
void HMI::BlinkLeds(const LedList& list) {
    const SharedPtr<OwnerToken> token = GetOutputToken();
    for (const SharedPtr<Led>& led : leds) {
        SwitchSlot(led, false, token);
    }
    for (int step = 0; step < BlinkSteps; ++step) {
        SwitchList(list, step % 2 == 0, token);
        clock->Sleep(BlinkStepUs);
    }
}

// Shows one picture of the three-phase animation and returns the counter for the next call, so the
// caller owns the position. Counter 4 gives phase 4 % 3 = 1: Com and GoodRead on, Trigger, Ready
// and Status off. The pointer and spot LEDs are not touched.
uint64_t HMI::StepBusyAnimation(uint64_t counter) {
    const SharedPtr<OwnerToken> token = GetOutputToken();
    struct Phase {
        int on[2];
        int onCount;
        int off[4];
    };
    // onCount bounds the first array, so the 0 that fills the first row is not read as a slot; in
    // the off array a -1 marks an unused place and is skipped.
    static const Phase phases[3] = {
        {{SlotTrigger, 0}, 1, {SlotCom, SlotGoodRead, SlotReady, SlotStatus}},
        {{SlotCom, SlotGoodRead}, 2, {SlotTrigger, SlotReady, SlotStatus, -1}},
        {{SlotReady, SlotStatus}, 2, {SlotTrigger, SlotCom, SlotGoodRead, -1}},
    };
    const Phase& phase = phases[counter % 3];
    for (int i = 0; i < phase.onCount; ++i) {
        SwitchSlot(leds[phase.on[i]], true, token);
    }
    for (int slot : phase.off) {
        if (slot >= 0) {
            SwitchSlot(leds[slot], false, token);
        }
    }
    return counter + 1;
}

// Starts one press watcher for each input that may open or interrupt a turn. The environment
// pointer is copied under the lock and used after it, which keeps the calls below out of the
// panel's lock.
bool HMI::MakeWatchers(Watchers& watchers) {
    Lock();
    const SharedPtr<Environment> current = environment;
    Unlock();
    // Without an environment there is nothing to watch: the list stays empty, and this still
    // counts as success.
    if (!current) {
        return true;
    }
    bool locked = false;
    if (!current->GetVorpadLock(locked)) {
        RaiseConditionViolation("environment->GetVorpadLock(vOrpadlock) == true", panel_signals::SignalsModule,
                                __LINE__);
    }
    std::vector<SharedPtr<Input>> inputs;
    // The lock setting takes out the device's own button; the remotes added below are watched
    // either way.
    if (!locked) {
        inputs.push_back(button);
    }
    EnvironmentAccessorBase::Range<RemoteInstance> begin;
    EnvironmentAccessorBase::Range<RemoteInstance> end;
    if (!current->GetRemotes(begin, end)) {
        RaiseConditionViolation("environment->GetRemotes(remotesBegin, remotesEnd) == true",
                                panel_signals::SignalsModule, __LINE__);
    }
    for (auto it = begin; it != end; ++it) {
        inputs.push_back(it->input);
    }
    for (const SharedPtr<Input>& input : inputs) {
        SharedPtr<PulseContainer> watcher = VivedOzuzoveDezezazudNs::MakeShared<PulseContainer>();
        // The watchers are all or none: if one cannot start, those already started are cancelled
        // and the list is emptied before the failure is reported.
        if (!watcher || !watcher->Start(input)) {
            CancelWatchers(watchers);
            return false;
        }
        watchers.push_back(watcher);
    }
    return true;
}

void HMI::CancelWatchers(Watchers& watchers) {
    for (const SharedPtr<PulseContainer>& watcher : watchers) {
        (void)watcher->Cancel();
    }
    watchers.clear();
}

bool HMI::WaitForPress(const LedList& blinkList, const LedList& litSet, PanelTriggerLeds* triggerLeds,
                       SharedPtr<PulseContainer>& pressed) {
    return WaitForPressOn(blinkList, &litSet, 1, triggerLeds, pressed);
}

bool HMI::WaitForPress(const LedList& blinkList, const LedList& litFirst, const LedList& litSecond,
                       PanelTriggerLeds* triggerLeds, SharedPtr<PulseContainer>& pressed) {
    const LedList lit[2] = {litFirst, litSecond};
    return WaitForPressOn(blinkList, lit, 2, triggerLeds, pressed);
}

// Lights the steady LEDs, blinks the others and waits for the first press. On true, pressed holds
// the winning watcher, still running, because RunHoldMenu needs its second edge; the caller has to
// pass it on or cancel it. On false, pressed is empty and no watcher is left running. False covers
// both a stop and a failure, which PressStep tells apart through StopRequested.
bool HMI::WaitForPressOn(const LedList& blinkList, const LedList* litLists, int litCount,
                         PanelTriggerLeds* triggerLeds, SharedPtr<PulseContainer>& pressed) {
    const SharedPtr<WaitTokenSource> token = GetWaitTokenSource();
    if (!token) {
        return false;
    }
    Watchers watchers;
    if (!MakeWatchers(watchers)) {
        return false;
    }
    const SharedPtr<OwnerToken> output = GetOutputToken();
    for (const SharedPtr<Led>& led : leds) {
        bool lit = false;
        // An LED is lit if at least one of the lists holds it, and dark otherwise, so whatever an
        // earlier step showed is wiped here.
        for (int i = 0; i < litCount && !lit; ++i) {
            lit = litLists[i].Contains(led.Get());
        }
        SwitchSlot(led, lit, output);
    }
    if (triggerLeds != nullptr) {
        triggerLeds->Start();
    }
    std::vector<PromiseBase*> edges;
    for (const SharedPtr<PulseContainer>& watcher : watchers) {
        edges.push_back(&watcher->FirstEdge());
    }
    PromiseWaitResult result;
    {
        // The combined promise works on plain pointers to the edges inside the watchers. Its own
        // scope ends it before the watchers can be released further down.
        WhenAnyPromise1<PromiseBase*> any(edges.data(), static_cast<int>(edges.size()));
        if (blinkList.Empty()) {
            // With nothing to blink there is no reason to wake up: the wait has no timeout and
            // ends by a press, the token or a failure.
            result = clock->WaitFor(any, -1, token.Get());
        } else {
            uint64_t step = 0;
            do {
                // Step 0 lights the list, step 1 darkens it, and so on. Each timeout is one blink
                // step, so a press is noticed at once and not at the next step.
                SwitchList(blinkList, step % 2 == 0, output);
                ++step;
                result = clock->WaitFor(any, BlinkStepUs, token.Get());
            } while (result == PromiseWaitResult::TimeOut);
        }
        if (result == PromiseWaitResult::Resolved) {
            PromiseBase* winner = nullptr;
            any.GetResult(winner);
            for (const SharedPtr<PulseContainer>& watcher : watchers) {
                // The winner is known by the address of its edge. The losing watchers are
                // cancelled so that a later press on another input is not kept by them.
                if (&watcher->FirstEdge() == winner) {
                    pressed = watcher;
                } else {
                    (void)watcher->Cancel();
                }
            }
        }
    }
    if (triggerLeds != nullptr) {
        triggerLeds->Stop();
    }
    if (result != PromiseWaitResult::Resolved || !pressed) {
        CancelWatchers(watchers);
        pressed.Reset();
        return false;
    }
    return true;
}

// Turns the length of a press into a menu result: five levels follow each other while the button
// stays down, and the release picks the level it falls in. Levels 0 and 1 give MenuShort, 2 and 3
// MenuMedium, 4 MenuLong; a button held past the last level also gives MenuLong. The watcher is
// used up: it is cancelled on each way out.
long HMI::RunHoldMenu(const SharedPtr<PulseContainer>& pressed) {
    struct Level {
        bool goodReadAndTrigger;
        bool comAndStatus;
        int beeps;
        long result;
    };
    static const Level levels[5] = {
        {false, false, 1, MenuShort}, {false, false, 0, MenuShort}, {true, false, 3, MenuMedium},
        {true, false, 0, MenuMedium}, {true, true, 5, MenuLong},
    };
    const SharedPtr<WaitTokenSource> token = GetWaitTokenSource();
    const SharedPtr<OwnerToken> output = GetOutputToken();
    if (!token) {
        (void)pressed->Cancel();
        return MenuStopped;
    }
    if (!beeper) {
        RaiseConditionViolation("objInstanced() == true", panel_signals::SignalsModule, __LINE__);
    }
    PromiseBase& release = pressed->SecondEdge();
    long levelWait = MenuLevelWaitUs;
    for (int index = 0; index < 5; ++index) {
        const Level& level = levels[index];
        SwitchSlot(leds[SlotReady], true, output);
        SwitchSlot(leds[SlotGoodRead], level.goodReadAndTrigger, output);
        SwitchSlot(leds[SlotTrigger], level.goodReadAndTrigger, output);
        SwitchSlot(leds[SlotCom], level.comAndStatus, output);
        SwitchSlot(leds[SlotStatus], level.comAndStatus, output);
        // Each beep is a sound and a pause of BeepUs each, both spent waiting for the release, so
        // three beeps take up to six times BeepUs. The beeper is switched off before the wait's
        // result is looked at, so a release in mid-beep does not leave it sounding. The break
        // keeps no result: the wait below asks the same promise and token again and decides.
        for (int beep = 0; beep < level.beeps; ++beep) {
            beeper->Enable(true, output);
            PromiseWaitResult waited = clock->WaitFor(release, BeepUs, token.Get());
            beeper->Enable(false, output);
            if (waited == PromiseWaitResult::TimeOut) {
                waited = clock->WaitFor(release, BeepUs, token.Get());
            }
            if (waited != PromiseWaitResult::TimeOut) {
                break;
            }
        }
        // levelWait shrinks at every index but is used at the even ones: index 0 waits
        // MenuLevelWaitUs, index 2 two steps less and index 4 four steps less. Odd indexes wait a
        // fixed time. The beeps come on top.
        const long timeout = index % 2 == 0 ? levelWait : MenuOddLevelWaitUs;
        levelWait -= MenuLevelWaitStepUs;
        const PromiseWaitResult result = clock->WaitFor(release, timeout, token.Get());
        if (result == PromiseWaitResult::TimeOut) {
            continue;
        }
        (void)pressed->Cancel();
        if (result == PromiseWaitResult::Resolved) {
            return level.result;
        }
        return result == PromiseWaitResult::Cancelled ? MenuStopped : MenuFailed;
    }
    (void)pressed->Cancel();
    return MenuLong;
}

// Waits for the work item while a press may interrupt it. A medium hold cancels the item and gives
// WorkCancelledByUser; a stop cancels it and gives PanelStopping. WorkDone says that the item has
// ended, not that it succeeded: the caller reads its state.
int HMI::WaitWithAbort(const SharedPtr<CancellablePromiseBase>& workItem) {
    using namespace panel_signals;
    const SharedPtr<WaitTokenSource> token = GetWaitTokenSource();
    if (!workItem) {
        return WaitFailed;
    }
    if (!token) {
        CancelWorkItem(*workItem);
        return PanelStopping;
    }
    for (;;) {
        // Each round needs new watchers, because the hold menu has used up the one that was
        // pressed.
        Watchers watchers;
        if (!MakeWatchers(watchers)) {
            return WaitFailed;
        }
        std::vector<PromiseBase*> sources{workItem.Get()};
        for (const SharedPtr<PulseContainer>& watcher : watchers) {
            sources.push_back(&watcher->FirstEdge());
        }
        PromiseWaitResult result;
        PromiseBase* winner = nullptr;
        {
            WhenAnyPromise1<PromiseBase*> any(sources.data(), static_cast<int>(sources.size()));
            uint64_t counter = 0;
            do {
                counter = StepBusyAnimation(counter);
                result = clock->WaitFor(any, BusyStepUs, token.Get());
            } while (result == PromiseWaitResult::TimeOut);
            if (result == PromiseWaitResult::Resolved) {
                any.GetResult(winner);
            }
        }
        if (result == PromiseWaitResult::Fail) {
            CancelWatchers(watchers);
            return WaitFailed;
        }
        if (result == PromiseWaitResult::Cancelled) {
            CancelWatchers(watchers);
            CancelWorkItem(*workItem);
            return PanelStopping;
        }
        // A winner that matches no watcher is the work item itself, and pressed then stays empty.
        SharedPtr<PulseContainer> pressed;
        for (const SharedPtr<PulseContainer>& watcher : watchers) {
            if (&watcher->FirstEdge() == winner) {
                pressed = watcher;
            } else {
                (void)watcher->Cancel();
            }
        }
        watchers.clear();
        if (!pressed) {
            // The work item reached its final state.
            return WorkDone;
        }
        switch (RunHoldMenu(pressed)) {
            case MenuFailed:
                return WaitFailed;
            case MenuStopped:
                CancelWorkItem(*workItem);
                return PanelStopping;
            case MenuMedium:
                CancelWorkItem(*workItem);
                return WorkCancelledByUser;
            default:
                // A short hold or one through every level: the wait goes on.
                break;
        }
    }
}

// Waits for an item without watching for presses. The counter belongs to the caller, so the
// animation runs on smoothly over several items. The result starts as Cancelled, so a missing
// token skips the loop and is reported as PanelStopping.
int HMI::WaitForSetupItem(CancellablePromiseBase& item, uint64_t& counter) {
    const SharedPtr<WaitTokenSource> token = GetWaitTokenSource();
    PromiseWaitResult result = PromiseWaitResult::Cancelled;
    while (token) {
        counter = StepBusyAnimation(counter);
        result = clock->WaitFor(item, BusyStepUs, token.Get());
        if (result != PromiseWaitResult::TimeOut) {
            break;
        }
    }
    if (result == PromiseWaitResult::Resolved) {
        return WorkDone;
    }
    // A set-up item left running would still acquire when the running state
    // starts again: it is cancelled, and its end awaited, before the exit.
    panel_signals::CancelWorkItem(item);
    (void)item.Wait(-1, nullptr);
    return result == PromiseWaitResult::Cancelled ? PanelStopping : WaitFailed;
}

}  // namespace ORK710_NS
