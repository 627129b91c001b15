// The panel's vocabulary on the scripted clock: LED patterns, the blink
// feedback, the busy animation, the trigger LEDs, the press wait and the
// wait that the user may interrupt through the hold menu, and an LED held
// by another token that none of them switches.
#include <chrono>
#include <thread>

#include "HMITestSupport.hpp"

namespace panel_signals_test {

using namespace hmitest;

namespace {

using VivedOzuzoveDezezazudNs::CancellablePromise;

// A level monitor whose level the test sets, raising its events.
class TestLevel final : public ILevelMonitor {
public:
    // The single and the paired subscriptions share the same two delegates, so a handler added
    // through one form can be removed through the other.
    void SubscribeEnteringExcitedState(LevelHandler& handler) override { entering.Subscribe(handler); }
    void UnsubscribeEnteringExcitedState(LevelHandler& handler) override { entering.Unsubscribe(handler); }
    void SubscribeExitingExcitedState(LevelHandler& handler) override { exiting.Subscribe(handler); }
    void UnsubscribeExitingExcitedState(LevelHandler& handler) override { exiting.Unsubscribe(handler); }
    void SubscribeLevelEvents(LevelHandler& in, LevelHandler& out) override {
        entering.Subscribe(in);
        exiting.Subscribe(out);
    }
    void UnsubscribeLevelEvents(LevelHandler& in, LevelHandler& out) override {
        entering.Unsubscribe(in);
        exiting.Unsubscribe(out);
    }
    bool IsExcited() override { return level.load(); }
    SharedPtr<ILevelMonitor> GetLevelMonitor() override { return {}; }
    void Set(bool value) {
        // The level is stored before the event goes out, so a handler that asks IsExcited during
        // the call sees the new value. The event is raised on every call, even when the level does
        // not change.
        level.store(value);
        (value ? entering : exiting).Invoke(*this);
    }
    // Atomic, so that the level can be read on one thread while the test sets it on another.
    std::atomic<bool> level{false};
    VivedOzuzoveDezezazudNs::Delegate1<ILevelMonitor&> entering;
    VivedOzuzoveDezezazudNs::Delegate1<ILevelMonitor&> exiting;
};

// A work item that the test completes. Cancelling it ends it at once, or,
// given a delay, requests its end, which comes that long later on a thread
// of its own (as an acquisition that finishes its image first).
class WorkItem final : public CancellablePromise<int> {
public:
    // A zero delay, the default, selects the immediate cancellation in TryCancel.
    explicit WorkItem(std::chrono::milliseconds endAfterCancel = {}) : lateEnd(endAfterCancel) {}
    ~WorkItem() override {
        // The thread calls End on this object, so it must have finished before any member is
        // destroyed.
        if (ender.joinable()) {
            ender.join();
        }
        if (IsInstanced()) {
            DisposeForDestruction();
        }
    }
    // The codes are 1 for running, 2 for completed and 3 for cancelled, so from 2 on the item has
    // ended.
    bool IsInFinalState() const override { return code >= 2; }
    bool IsStarted() const override { return true; }
    void GetState(int& out) override { out = code; }
    // Stays true after a delayed end too: first through the request flag while the code is still
    // 1, then through code 3 as well.
    bool IsCancellationRequested() const override { return code == 3 || requested; }
    bool TryCancel() override {
        // The result tells the caller whether the item has already ended: true with code 3 set
        // here, false when the end is still to come and has to be awaited. A delayed item takes
        // one such call, because its thread member can hold one running thread.
        if (lateEnd.count() == 0) {
            code = 3;
            return true;
        }
        requested = true;
        ender = std::thread([this] {
            std::this_thread::sleep_for(lateEnd);
            End(3);
        });
        return false;
    }
    void Complete() { End(2); }
    // Reads under the object's lock because a delayed end writes the code from its own thread.
    int Code() {
        VivedOzuzoveDezezazudNs::SafeObjectLock lock(*this);
        return code;
    }
    int code = 1;

private:
    // Moves the item to its final code and wakes whoever waits for it. The first end wins: a
    // Complete that comes after a cancellation finds code 3 and changes nothing.
    void End(int final) {
        Lock();
        LockState();
        // Only this early return gives the two locks back here, in reverse order; the other path
        // leaves them to Notify.
        if (code >= 2) {
            UnlockState();
            Unlock();
            return;
        }
        code = final;
        Notify();
    }
    const std::chrono::milliseconds lateEnd;
    bool requested = false;
    std::thread ender;
};

// Each case starts with the panel running, the idle display parked and its LEDs dark, so that the
// LED strings compared below show what the tested call did and nothing from the display.
class PanelSignalsTest : public PanelTest {
protected:
    void SetUp() override {
        PanelTest::SetUp();
        // No remotes: the front button is the one watched input.
        ASSERT_TRUE(panel.CommitRemotes({}));
        ASSERT_TRUE(panel.StartParked());
        // The display's first tick lit its pattern; the cases start dark.
        panel.hmi->ShowLeds(LedList{}, LedList{});
    }
    // Takes an LED from the panel and lights it under another token.
    SharedPtr<OwnerToken> TakeForeign(int slot) {
        // The panel's token has to let go of the LED first, or the other token could not own it.
        // The LED comes back lit; a case that needs it dark switches it off with the returned
        // token, which it also has to release at its end.
        const SharedPtr<OwnerToken> foreign = MakeShared<OwnerToken>();
        panel.hmi->GetOutputToken()->Release(SharedPtr<IOwningInitiziator>(Slot(slot)));
        EXPECT_TRUE(foreign->TryOwn(SharedPtr<IOwningInitiziator>(Slot(slot))));
        Slot(slot)->SetValue(true, foreign);
        return foreign;
    }
};

TEST_F(PanelSignalsTest, ShowLedsLightsTheOnListAndKeepsTheKeepList) {
    // LedStates gives one digit per slot, in slot order. Counting from 0, trigger is 0, good read
    // 1, status 2, ready 3, com 4, the green spot 5, the red spot 6 and the pointer 7.
    SharedPtr<Led> ready[1] = {Slot(HMI::SlotReady)};
    SharedPtr<Led> onList[2] = {Slot(HMI::SlotTrigger), Slot(HMI::SlotRedSpot)};
    panel.hmi->ShowLeds(LedList{ready, ready + 1}, LedList{});
    EXPECT_EQ(panel.LedStates(), "00010000");
    // Ready is not in the on list and survives only through the keep list: trigger (0) and red
    // spot (6) are lit and ready (3) stays, giving 10010010.
    panel.hmi->ShowLeds(LedList{onList, onList + 2}, LedList{ready, ready + 1});
    EXPECT_EQ(panel.LedStates(), "10010010");
    panel.hmi->ShowLeds(LedList{}, LedList{});
    EXPECT_EQ(panel.LedStates(), "00000000");
}

TEST_F(PanelSignalsTest, BlinkLedsShowsOnOffOnOffOnAndEndsLit) {
    SharedPtr<Led> status[1] = {Slot(HMI::SlotStatus)};
    SharedPtr<Led> all[1] = {Slot(HMI::SlotReady)};
    // The ready LED is lit beforehand to show that blinking darkens what is not in its list: digit
    // 3 is already 0 in the first recorded state.
    panel.hmi->ShowLeds(LedList{all, all + 1}, LedList{});
    std::vector<std::string> seen;
    // Each sleep records the LEDs as they stand during that step, so five sleeps give the whole
    // pattern. The last step is a lit one, which is why the LED is still on afterwards.
    panel.clock.onSleep = [&](long) { seen.push_back(panel.LedStates()); };
    panel.hmi->BlinkLeds(LedList{status, status + 1});
    EXPECT_EQ(seen, (std::vector<std::string>{"00100000", "00000000", "00100000", "00000000", "00100000"}));
    EXPECT_EQ(panel.clock.sleeps, std::vector<long>(5, HMI::BlinkStepUs));
    EXPECT_EQ(panel.LedStates(), "00100000");
    // An empty list has nothing to light, but the LEDs outside it are still darkened, so the
    // status LED goes out.
    panel.hmi->BlinkLeds(LedList{});
    EXPECT_EQ(panel.LedStates(), "00000000");
}

TEST_F(PanelSignalsTest, BusyAnimationCyclesItsThreePhasesAndLeavesTheSpotsAlone) {
    SharedPtr<Led> spots[3] = {Slot(HMI::SlotGreenSpot), Slot(HMI::SlotRedSpot), Slot(HMI::SlotPointer)};
    panel.hmi->ShowLeds(LedList{spots, spots + 3}, LedList{});
    // The first five digits cycle through trigger, then good read with com, then status with
    // ready. The last three are the spots and the pointer, which stay lit. Counter 3 shows the
    // first phase again.
    const char* phases[] = {"10000111", "01001111", "00110111", "10000111"};
    uint64_t counter = 0;
    for (const char* phase : phases) {
        const uint64_t next = panel.hmi->StepBusyAnimation(counter);
        EXPECT_EQ(next, counter + 1);
        EXPECT_EQ(panel.LedStates(), phase) << counter;
        counter = next;
    }
}

TEST_F(PanelSignalsTest, AnLedOfAnotherTokenIsSwitchedByNoOperation) {
    // Ready is lit under the other token, so the first half checks that nothing darkens it;
    // further down it is switched off to check that nothing lights it.
    const SharedPtr<OwnerToken> foreign = TakeForeign(HMI::SlotReady);
    SharedPtr<Led> all[HMI::SlotCount];
    for (int slot = 0; slot < HMI::SlotCount; ++slot) {
        all[slot] = Slot(slot);
    }
    panel.hmi->ShowLeds(LedList{}, LedList{});
    EXPECT_EQ(panel.LedStates(), "00010000");
    panel.hmi->BlinkLeds(LedList{all, all + HMI::SlotCount});
    EXPECT_EQ(panel.LedStates(), "11111111");
    // Three steps cover one full cycle. Ready belongs to the third phase only, so in the first two
    // the animation would darken it if it could.
    for (uint64_t counter = 0; counter < 3; ++counter) {
        (void)panel.hmi->StepBusyAnimation(counter);
        EXPECT_EQ(panel.LedStates()[HMI::SlotReady], '1');
    }
    // Now the opposite direction: with all slots in the on list every digit turns 1 except digit
    // 3, which its owner keeps dark.
    Slot(HMI::SlotReady)->SetValue(false, foreign);
    panel.hmi->ShowLeds(LedList{all, all + HMI::SlotCount}, LedList{});
    EXPECT_EQ(panel.LedStates(), "11101111");

    Slot(HMI::SlotReady)->SetValue(true, foreign);
    // The driver gets ready as its only LED and no level monitor, so nothing asks for light, and a
    // switch by Start or Stop would show as a 0.
    PanelTriggerLeds ready(panel.hmi->GetOutputToken(), all + HMI::SlotReady, all + HMI::SlotReady + 1, {});
    ready.Start();
    ready.Stop();
    EXPECT_EQ(panel.LedStates()[HMI::SlotReady], '1');
    foreign->ReleaseAll();
}

TEST_F(PanelSignalsTest, TriggerLedsFollowTheOrOfTheLevelsUntilStopped) {
    SharedPtr<Led> driven[2] = {Slot(HMI::SlotTrigger), Slot(HMI::SlotGoodRead)};
    SharedPtr<TestLevel> a = MakeShared<TestLevel>();
    SharedPtr<TestLevel> b = MakeShared<TestLevel>();
    // Good read is in the driven list but held dark by another token, so digit 1 has to stay 0 in
    // every state below while trigger follows the levels.
    const SharedPtr<OwnerToken> foreign = TakeForeign(HMI::SlotGoodRead);
    Slot(HMI::SlotGoodRead)->SetValue(false, foreign);
    {
        PanelTriggerLeds driver(panel.hmi->GetOutputToken(), driven, driven + 2,
                                {SharedPtr<ILevelMonitor>(a), SharedPtr<ILevelMonitor>(b)});
        // Raised before Start, when the driver must not react yet. No further event follows, so
        // Start has to read the present level itself to light the LED.
        a->Set(true);
        EXPECT_EQ(panel.LedStates(), "00000000") << "not started";
        driver.Start();
        EXPECT_EQ(panel.LedStates(), "10000000") << "the present level at start";
        struct Step {
            TestLevel* monitor;
            // When a falls, b is still high and the LED stays lit; only when b falls as well does
            // it go dark. A driver that followed just the latest event would fail at the second
            // step.
            bool level;
            const char* leds;
        } steps[] = {
            {b.Get(), true, "10000000"},
            {a.Get(), false, "10000000"},
            {b.Get(), false, "00000000"},
            {a.Get(), true, "10000000"},
        };
        for (const Step& step : steps) {
            step.monitor->Set(step.level);
            EXPECT_EQ(panel.LedStates(), step.leds);
        }
        driver.Stop();
        // Monitor a is still high here, so the LED is dark because of the stop and not because of
        // the levels.
        EXPECT_EQ(panel.LedStates(), "00000000");
        b->Set(true);
        a->Set(false);
        a->Set(true);
        EXPECT_EQ(panel.LedStates(), "00000000") << "no change after stop";
        // Looks at one delegate of each monitor: a handler left on either would be called after
        // the driver is gone.
        EXPECT_FALSE(a->entering.Count() > 0 || b->exiting.Count() > 0);
    }
    foreign->ReleaseAll();
}

TEST_F(PanelSignalsTest, WaitForPressBlinksUntilAPressAndEndsAtStop) {
    SharedPtr<Led> blink[1] = {Slot(HMI::SlotCom)};
    SharedPtr<Led> lit[1] = {Slot(HMI::SlotReady)};
    SharedPtr<Led> litToo[1] = {Slot(HMI::SlotPointer)};
    // The scripted waits end at once: a wait that a press does not end
    // within 20 blink steps never ends, and the panel is stopped to say so.
    std::vector<std::string> seen;
    // The index counts from 0, so the press comes during the fourth wait, after that wait's LED
    // state has been recorded.
    panel.clock.onWait = [&](size_t index, long) {
        seen.push_back(panel.LedStates());
        if (index == 3) {
            panel.button->Press();
        } else if (index == 20) {
            // ASSERT_TRUE leaves only the lambda when it fails; the wait itself goes on.
            ASSERT_TRUE(panel.hmi->Stop());
        }
    };
    SharedPtr<PulseContainer> pressed;
    ASSERT_TRUE(panel.hmi->WaitForPress(LedList{blink, blink + 1}, LedList{lit, lit + 1},
                                        LedList{litToo, litToo + 1}, nullptr, pressed))
        << "the press at the fourth blink step did not end the wait for it";
    ASSERT_TRUE(pressed);
    EXPECT_TRUE(pressed->FirstEdge().IsInFinalState());
    EXPECT_FALSE(pressed->SecondEdge().IsInFinalState()) << "its release is still pending";
    // Digit 4 is com, which blinks and starts lit. Digits 3 and 7, ready and pointer, come from
    // the two steady lists and stay on in both halves.
    EXPECT_EQ(seen, (std::vector<std::string>{"00011001", "00010001", "00011001", "00010001"}));
    EXPECT_EQ(panel.clock.Waits(), std::vector<long>(4, HMI::BlinkStepUs));
    panel.button->Release();
    (void)pressed->Cancel();

    // Locked, no remotes and no blinking: only the stop ends the wait,
    // within a bound that says what did not come.
    panel.clock.unlimitedWaitCap = std::chrono::seconds(10);
    // Counted before the commit, so that the display wait awaited below is one that began after
    // this point.
    const uint64_t displayWaits = panel.clock.DisplayWaits();
    ASSERT_TRUE(panel.CommitRemotes({}, true));
    ASSERT_TRUE(panel.clock.InDisplayWait(displayWaits + 1));
    panel.clock.onWait = [&](size_t, long timeout) {
        // Without LEDs to blink there is no step to time, so the wait has no time limit. The full
        // press and release that follow must not end it, since the panel is locked.
        EXPECT_EQ(timeout, -1);
        panel.button->Press();
        panel.button->Release();
        ASSERT_TRUE(panel.hmi->Stop());
    };
    // Emptied first, so that the check after the call proves that a stopped wait hands out no
    // press.
    pressed.Reset();
    EXPECT_FALSE(panel.hmi->WaitForPress(LedList{}, LedList{lit, lit + 1}, nullptr, pressed));
    EXPECT_FALSE(pressed);
}

TEST_F(PanelSignalsTest, WaitWithAbortTable) {
    // step: the busy wait at which the script acts; hold: the release wait
    // (by its time-out) at which the button is let go, 0 for never.
    enum Action { Done, Press, StopPanel };
    // An item code of 2 means completed and 3 cancelled. Letting go in the 650000 wait cancels the
    // work; letting go in the 750000 wait, or not at all, returns to the busy wait, where the
    // script completes the item.
    struct Case {
        const char* name;
        Action action;
        long releaseAt;
        int result;
        int itemCode;
        bool resumes;
    } cases[] = {
        {"done", Done, 0, HMI::WorkDone, 2, false},
        {"medium hold", Press, 650000, HMI::WorkCancelledByUser, 3, false},
        {"stop", StopPanel, 0, HMI::PanelStopping, 3, false},
        {"short hold", Press, 750000, HMI::WorkDone, 2, true},
        {"long hold", Press, 0, HMI::WorkDone, 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!panel.hmi->IsStarted()) {
            ASSERT_TRUE(panel.StartParked());
        }
        const SharedPtr<WorkItem> item = MakeShared<WorkItem>();
        bool inMenu = false;
        bool resumed = false;
        int busyWaits = 0;
        std::vector<std::string> afterMenu;
        panel.clock.onWait = [&](size_t, long timeout) {
            // The time-out tells the two kinds of wait apart: a wait of one busy step belongs to
            // the animation, so seeing one while in the menu means the menu has ended.
            if (timeout == HMI::BusyStepUs) {
                ++busyWaits;
                if (inMenu) {
                    // Back from the menu: the animation starts again at phase 0.
                    inMenu = false;
                    resumed = true;
                    afterMenu.push_back(panel.LedStates());
                    item->Complete();
                } else if (busyWaits == 2) {
                    if (c.action == Done) {
                        item->Complete();
                    } else if (c.action == StopPanel) {
                        ASSERT_TRUE(panel.hmi->Stop());
                    } else {
                        // Set before the press, so that the next busy step counts as the return
                        // from the menu.
                        inMenu = true;
                        panel.button->Press();
                    }
                }
            } else if (inMenu && timeout == c.releaseAt) {
                panel.button->Release();
            }
        };
        EXPECT_EQ(panel.hmi->WaitWithAbort(SharedPtr<VivedOzuzoveDezezazudNs::CancellablePromiseBase>(item)),
                  c.result);
        EXPECT_EQ(item->Code(), c.itemCode);
        EXPECT_EQ(resumed, c.resumes);
        if (c.resumes) {
            ASSERT_EQ(afterMenu.size(), 1u);
            // Two phases were shown before the press, so an animation that merely went on would
            // show 00110 here. The last three digits are left out because the animation does not
            // drive them.
            EXPECT_EQ(afterMenu[0].substr(0, 5), "10000");
        }
        // The script refers to variables of this round, so it is removed before they go out of
        // scope and before the button is let go, which the long hold has not done yet.
        panel.clock.onWait = nullptr;
        panel.button->Release();
    }
}

// A set-up item left by a stop or a failed wait is cancelled and its end
// awaited: one that ends 50 ms after its cancellation has ended when the
// wait returns, and acquires nothing after the panel thinks it stopped.
TEST_F(PanelSignalsTest, ASetUpItemLeftByTheWaitHasEndedWhenItReturns) {
    using namespace std::chrono_literals;
    const struct {
        const char* name;
        bool stop;
        int result;
    } cases[] = {
        {"panel stopped", true, HMI::PanelStopping},
        {"wait failed", false, HMI::WaitFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The stop case leaves the panel stopped, so the next case has to start it again.
        if (!panel.hmi->IsStarted()) {
            ASSERT_TRUE(panel.StartParked());
        }
        const SharedPtr<WorkItem> item = MakeShared<WorkItem>(50ms);
        int waits = 0;
        panel.clock.onWait = [&](size_t, long timeout) {
            EXPECT_EQ(timeout, HMI::BusyStepUs);
            if (++waits == 2) {
                if (c.stop) {
                    ASSERT_TRUE(panel.hmi->Stop());
                } else {
                    // Makes the clock's wait fail, so the panel gives up the item while it is
                    // still running.
                    panel.clock.failNext = true;
                }
            }
        };
        uint64_t counter = 0;
        EXPECT_EQ(panel.hmi->WaitForSetupItem(*item, counter), c.result);
        // The item's code stays 1 for 50 ms after the cancellation request, so a wait that
        // returned straight after requesting it would show 1 here instead of 3.
        EXPECT_EQ(item->Code(), 3) << "the item had not ended when the wait returned";
        EXPECT_TRUE(item->IsCancellationRequested());
        // The counter goes from 0 to 1 at the first wait and to 2 at the second, where the script
        // ends it; awaiting the item's end adds no step.
        EXPECT_EQ(counter, 2u) << "one busy step per wait";
        panel.clock.onWait = nullptr;
    }
}

}  // namespace

}  // namespace panel_signals_test
