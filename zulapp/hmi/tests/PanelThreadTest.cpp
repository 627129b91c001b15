// The front-panel thread on the scripted clock, its display stepped tick by
// tick: the press-duration table of the hold menu, presses the panel must
// ignore, the end of a panel turn by the sequence's result, the LED
// patterns of the idle display, and the remotes across environment changes.
#include <algorithm>
#include <string>

#include "Environment.hpp"
#include "HMITestSupport.hpp"

namespace panel_thread_test {

using namespace hmitest;

namespace {

// Sequences that record their calls and whether the panel held the device.
class RecordingSequences final : public IPanelSequences {
public:
    explicit RecordingSequences(PanelRig& rig) : panel(rig) {}
    int TrainRunningJob(HMI& hmi, const SharedPtr<RunningDeviceState>& running) override {
        return Record(hmi, running, trained);
    }
    int AutoSetupNewJob(HMI& hmi, const SharedPtr<RunningDeviceState>& running) override {
        return Record(hmi, running, setUp);
    }
    std::atomic<int> trained{0};
    std::atomic<int> setUp{0};
    std::atomic<int> result{FunctionCompleted};
    std::atomic<bool> heldByPanel{true};

private:
    int Record(HMI& hmi, const SharedPtr<RunningDeviceState>& running, std::atomic<int>& counter) {
        const SharedPtr<OwnerToken> token = hmi.GetPanelToken();
        if (!token || panel.rig.supervisor->GetOwner().Get() != token.Get() ||
            panel.rig.storage->GetOwner().Get() != token.Get() || running.Get() != &panel.rig.State()) {
            heldByPanel = false;
        }
        ++counter;
        return result.load();
    }
    PanelRig& panel;
};

class PanelThreadTest : public PanelTest {
protected:
    void SetUp() override {
        PanelTest::SetUp();
        running = panel.rig.storage->runningState.DynamicCast<IDeviceState>();
        panel.clock.display = ScriptClock::Display::Stepped;
        panel.hmi->SetPanelSequences(sequences);
        ASSERT_TRUE(panel.CommitRemotes({}));
    }

    // The running job of bank 6 as the current state.
    void Run(const modestest::BankSpec& spec = modestest::BankSpec{NullableInt(0)}) {
        ASSERT_TRUE(panel.rig.StoreBank(6, spec));
        ASSERT_TRUE(panel.rig.State().SwitchCurrentBank(6, nullptr, SharedPtr<OwnerToken>()));
        SwitchToRunning();
    }
    void SwitchToRunning() {
        SharedPtr<IDeviceState> previous;
        if (panel.rig.supervisor->GetCurrentState().Get() != running.Get()) {
            ASSERT_TRUE(panel.rig.supervisor->SwitchCurrentState(running, previous, MakeShared<OwnerToken>()));
        }
    }

    // Presses, lets the menu run to the given level (-1: never released)
    // and waits until the thread is back in its display.
    void HoldTo(PressInput& input, int level) {
        int levels = 0;
        panel.clock.onWait = [&, level](size_t, long timeout) {
            if (timeout != HMI::BeepUs && levels++ == level) {
                input.Release();
            }
        };
        const uint64_t before = panel.clock.DisplayWaits();
        input.Press();
        ASSERT_TRUE(runtimetest::Eventually(
            [&] { return panel.clock.DisplayWaits() > before && !panel.hmi->GetPanelToken(); }));
        panel.clock.onWait = nullptr;
        input.Release();
    }

    // The lit states of n ticks.
    std::vector<std::string> Ticks(int n) {
        std::vector<std::string> seen;
        for (int i = 0; i < n; ++i) {
            EXPECT_TRUE(panel.clock.Tick());
            seen.push_back(panel.LedStates());
        }
        return seen;
    }

    // The running job shown with the spot configuration, the panel started
    // and past its first tick; push: the running state's token, which
    // pushes the containers.
    void ShowResults(int32_t spot, SharedPtr<OwnerToken>& push) {
        Run();
        SharedPtr<EnvironmentUpdate> update = panel.rig.storage->ModifyEnvironment();
        ASSERT_TRUE(update);
        update->SetSpotConfiguration(spot);
        ASSERT_TRUE(update->Commit(SharedPtr<OwnerToken>()));
        ASSERT_TRUE(panel.StartParked());
        (void)Ticks(1);
        push = panel.rig.State().OutputToken();
    }

    int32_t Aiming() {
        int32_t aiming = 1;
        EXPECT_TRUE(panel.rig.storage->GetEnvironment()->GetAimingConfiguration(aiming));
        return aiming;
    }

    RecordingSequences sequences{panel};
    SharedPtr<IDeviceState> running;
};

TEST_F(PanelThreadTest, TheReleaseLevelChoosesThePath) {
    Run();
    ASSERT_TRUE(panel.StartParked());
    struct Case {
        int level;
        int trained;
        int setUp;
    } cases[] = {{0, 0, 0}, {1, 0, 0}, {2, 1, 0}, {3, 1, 0}, {4, 0, 1}, {-1, 0, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        sequences.trained = 0;
        sequences.setUp = 0;
        panel.clock.ClearWaits();
        HoldTo(*panel.button, c.level);
        EXPECT_EQ(sequences.trained.load(), c.trained);
        EXPECT_EQ(sequences.setUp.load(), c.setUp);
        EXPECT_TRUE(sequences.heldByPanel.load());
        EXPECT_FALSE(panel.rig.supervisor->GetOwner()) << "the device is given back";
        EXPECT_FALSE(panel.rig.storage->GetOwner());
        EXPECT_EQ(panel.rig.supervisor->GetCurrentState().Get(), running.Get());
        const std::vector<long> waits = panel.clock.Waits();
        EXPECT_EQ(std::count(waits.begin(), waits.end(), HMI::BeepUs) > 0, true) << "the menu beeped";
    }
    EXPECT_EQ(panel.hmi->FailedTurns(), 0u);
}

TEST_F(PanelThreadTest, PressesThePanelIgnores) {
    Run();
    ASSERT_TRUE(panel.StartParked());
    // A configuration client owns the device: no menu, no beep, no blink.
    const SharedPtr<OwnerToken> client = MakeShared<OwnerToken>();
    ASSERT_TRUE(client->TryOwn(SharedPtr<IOwningInitiziator>(panel.rig.storage)));
    HoldTo(*panel.button, -1);
    EXPECT_TRUE(panel.clock.Waits().empty());
    EXPECT_TRUE(panel.clock.sleeps.empty());
    EXPECT_FALSE(panel.fakeBeeper->IsEnabled());
    EXPECT_EQ(panel.rig.storage->GetOwner().Get(), client.Get());
    client->ReleaseAll();

    // Locked and no remotes: nothing is watched while the display goes on.
    const uint64_t before = panel.clock.DisplayWaits();
    ASSERT_TRUE(panel.CommitRemotes({}, true));
    ASSERT_TRUE(panel.clock.InDisplayWait(before + 1));
    panel.button->Press();
    const SharedPtr<OwnerToken> push = panel.rig.State().OutputToken();
    LabelMode mode;
    const SharedPtr<LabelContainer> container = MakeShared<LabelContainer>(mode);
    ASSERT_TRUE(panel.hmi->PushAnalysisContainer(SharedPtr<IAnalysisContainer>(container), push));
    EXPECT_EQ(Ticks(1)[0].substr(0, 4), "1001") << "the trigger shows: the display refreshes";
    panel.button->Release();
    EXPECT_EQ(Ticks(1)[0].substr(0, 4), "1001");
    EXPECT_TRUE(panel.clock.Waits().empty());
    EXPECT_EQ(sequences.trained + sequences.setUp, 0);
}

TEST_F(PanelThreadTest, TheTurnEndsByTheSequencesResult) {
    // result: the sequence's; bank: whether the running job has one.
    struct Case {
        const char* name;
        int result;
        bool bank;
        int trained;
        bool blink;
        bool threadGoesOn;
        const char* logged;  // the turn's reason in the log, if it gives one
    } cases[] = {
        {"completed", FunctionCompleted, true, 1, false, true, nullptr},
        {"failed: blink, and the panel goes on", FunctionFailed, true, 1, true, true, nullptr},
        {"no bank: blink, no training", FunctionCompleted, false, 0, true, true,
         "HMI: the training of the running job is refused: the running bank 9 is empty"},
        {"stopped: the thread ends", FunctionStopped, true, 1, false, false,
         "HMI: the training of the running job was stopped; nothing was stored"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.bank) {
            Run();
        } else {
            ASSERT_TRUE(panel.rig.State().SwitchCurrentBank(9, nullptr, SharedPtr<OwnerToken>()));
            SwitchToRunning();
        }
        ASSERT_TRUE(panel.StartParked());
        sequences.result = c.result;
        sequences.trained = 0;
        std::vector<std::string> blink;
        panel.clock.onSleep = [&](long) { blink.push_back(panel.LedStates()); };
        const uint64_t failed = panel.hmi->FailedTurns();
        int levels = 0;
        panel.clock.onWait = [&](size_t, long timeout) {
            if (timeout != HMI::BeepUs && levels++ == 2) {
                panel.button->Release();
            }
        };
        const uint64_t before = panel.clock.DisplayWaits();
        ::testing::internal::CaptureStdout();
        panel.button->Press();
        bool ended = false;
        if (c.threadGoesOn) {
            ended = runtimetest::Eventually(
                [&] { return panel.clock.DisplayWaits() > before && !panel.hmi->GetPanelToken(); });
        } else {
            // The panel's token goes first, then the device and the store it held.
            ended = runtimetest::Eventually([&] { return sequences.trained.load() == 1; }) &&
                    runtimetest::Eventually([&] {
                        return !panel.hmi->GetPanelToken() && !panel.rig.supervisor->GetOwner() &&
                               !panel.rig.storage->GetOwner();
                    });
        }
        const std::string log = ::testing::internal::GetCapturedStdout();
        ASSERT_TRUE(ended) << log;
        if (c.logged != nullptr) {
            EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        } else {
            EXPECT_EQ(log.find("HMI: the training of the running job"), std::string::npos) << log;
        }
        panel.clock.onWait = nullptr;
        panel.clock.onSleep = nullptr;
        EXPECT_EQ(sequences.trained.load(), c.trained);
        EXPECT_EQ(panel.hmi->FailedTurns(), failed + (c.blink ? 1 : 0));
        if (c.blink) {
            EXPECT_EQ(blink, (std::vector<std::string>{"00100000", "00000000", "00100000", "00000000", "00100000"}));
        } else {
            EXPECT_TRUE(blink.empty());
        }
        EXPECT_FALSE(panel.rig.supervisor->GetOwner());
        EXPECT_FALSE(panel.rig.storage->GetOwner());
        if (c.threadGoesOn) {
            // The next press opens a turn again.
            sequences.trained = 0;
            HoldTo(*panel.button, 2);
            EXPECT_EQ(sequences.trained.load(), c.trained);
        } else {
            // Ended while the panel is started: an environment change does
            // not wait for it.
            ASSERT_TRUE(runtimetest::Eventually([&] { return !panel.hmi->ThreadRunning(); }));
            EXPECT_TRUE(panel.hmi->IsStarted());
            ASSERT_TRUE(panel.CommitRemotes({}));
            ASSERT_TRUE(panel.CommitRemotes({}));
        }
        ASSERT_TRUE(panel.hmi->Stop());
    }
}

TEST_F(PanelThreadTest, TheDisplayShowsTheJobStatus) {
    Run();
    ASSERT_TRUE(panel.StartParked());
    const char pointer = Aiming() == 0 ? '1' : '0';
    auto with = [&](std::string pattern) {
        pattern[7] = pointer;
        return pattern;
    };
    // Ten ticks of each status, each begun after a normal tick (which
    // restarts the blink count).
    ASSERT_TRUE(panel.rig.StoreBank(1, modestest::BankSpec{NullableInt(0)}));
    ASSERT_TRUE(panel.rig.StoreBank(2, modestest::BankSpec{NullableInt(0)}));
    ASSERT_TRUE(panel.rig.SpoilChain(2));
    ASSERT_TRUE(panel.rig.StoreBank(4, modestest::BankSpec{NullableInt(1)}));
    struct Case {
        uint64_t bank;
        int32_t status;
        const char* firstFive;
        const char* lastFive;
    } cases[] = {
        {1, Loaded, "00010000", "00010000"},
        {2, BankUnreadable, "00110000", "00000000"},
        {5, NoBank, "00010000", "00000000"},
        {1, NotConfigured, "11111000", "00000000"},
        {4, LoadedWithWarning, "00011000", "00010000"},
    };
    RunningDeviceState& state = panel.rig.State();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        ASSERT_TRUE(state.SwitchCurrentBank(1, nullptr, SharedPtr<OwnerToken>()));
        (void)Ticks(1);
        ASSERT_TRUE(state.SwitchCurrentBank(c.bank, nullptr, SharedPtr<OwnerToken>()));
        // Not configured: a configuration session holds one of the job's
        // outputs when the job is rebuilt.
        const SharedPtr<OwnerToken> session = MakeShared<OwnerToken>();
        const SharedPtr<Output> held = panel.rig.supervisor->GetOutput(HalNs::OUTPUT_2);
        if (c.status == NotConfigured) {
            state.OutputToken()->Release(SharedPtr<IOwningInitiziator>(held));
            ASSERT_TRUE(session->TryOwn(SharedPtr<IOwningInitiziator>(held)));
            state.ReplaceRunningJob(1, state.GetSnapshot().bank, panel.rig.storage->GetEnvironment());
        }
        ASSERT_EQ(state.GetJobState(), c.status);
        const std::vector<std::string> seen = Ticks(10);
        for (int i = 0; i < 10; ++i) {
            EXPECT_EQ(seen[i], with(i < 5 ? c.firstFive : c.lastFive)) << i;
        }
        if (c.status == NotConfigured) {
            session->ReleaseAll();
            state.ReplaceRunningJob(1, state.GetSnapshot().bank, panel.rig.storage->GetEnvironment());
        }
    }

    // Another state (the panel's own, or a remote configuration): the idle
    // animation in phases of 15 ticks.
    SharedPtr<IDeviceState> previous;
    const SharedPtr<OwnerToken> client = MakeShared<OwnerToken>();
    ASSERT_TRUE(panel.rig.supervisor->SwitchCurrentState(SharedPtr<IDeviceState>(panel.hmi->GetHmiState()), previous,
                                                         client));
    const std::vector<std::string> idle = Ticks(46);
    for (int i = 0; i < 46; ++i) {
        const char* phases[] = {"10000000", "01001000", "00110000"};
        EXPECT_EQ(idle[i], with(phases[(i / 15) % 3])) << i;
    }
    ASSERT_TRUE(panel.rig.supervisor->SwitchCurrentState(running, previous, client));
}

TEST_F(PanelThreadTest, TriggersAndLabelsOnTheDisplay) {
    SharedPtr<OwnerToken> push;
    ASSERT_NO_FATAL_FAILURE(ShowResults(1, push));
    LabelMode mode;
    mode.labels[0]->leds = {LedReference{HalNs::LED_GREEN_SPOT, {}}};
    mode.labels[1]->leds = {LedReference{HalNs::LED_RED_SPOT, {}}, LedReference{HalNs::LED_POINTER, {}}};

    // A trigger every third tick (100 ms) keeps the trigger LED lit; after
    // the last one it stays lit for the hold, then goes dark.
    std::vector<std::string> seen;
    for (int trigger = 0; trigger < 4; ++trigger) {
        const SharedPtr<LabelContainer> container = MakeShared<LabelContainer>(mode);
        ASSERT_TRUE(panel.hmi->PushAnalysisContainer(SharedPtr<IAnalysisContainer>(container), push));
        for (const std::string& leds : Ticks(3)) {
            seen.push_back(leds);
        }
    }
    for (const std::string& leds : Ticks(4)) {
        seen.push_back(leds);
    }
    for (size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i][HMI::SlotTrigger], i < 15 ? '1' : '0') << i;
    }

    // Spot 1: a label listing only the green spot lights the good-read LED
    // alone, for one tick; the red spot's label the status LED.
    const char pointer = Aiming() == 0 ? '1' : '0';
    for (uint32_t index : {0u, 1u}) {
        SCOPED_TRACE(index);
        const SharedPtr<LabelContainer> container = MakeShared<LabelContainer>(mode);
        ASSERT_TRUE(panel.hmi->PushAnalysisContainer(SharedPtr<IAnalysisContainer>(container), push));
        container->Raise(index);
        std::vector<std::string> ticks = Ticks(7);
        std::string lit = index == 0 ? "11010000" : "10110000";
        lit[7] = pointer;
        EXPECT_EQ(ticks[0], lit);
        for (size_t i = 1; i < ticks.size(); ++i) {
            EXPECT_EQ(ticks[i][HMI::SlotGoodRead], '0') << i;
            EXPECT_EQ(ticks[i][HMI::SlotStatus], '0') << i;
            EXPECT_EQ(ticks[i][HMI::SlotGreenSpot], '0') << i;
        }
    }
}

// Every result shows its label's spot LED, as the defaults give them:
// "Good" green, "Bad", "Unclassified" (no label: the assertion timer ran out
// or the acquisition failed) and "Unknown" red, with the good-read or the
// status LED beside it.
TEST_F(PanelThreadTest, EveryResultLightsItsLabelsSpot) {
    SharedPtr<OwnerToken> push;
    ASSERT_NO_FATAL_FAILURE(ShowResults(0, push));
    LabelMode mode;
    mode.labels[0]->leds = {LedReference{HalNs::LED_GREEN_SPOT, {}}};
    mode.labels[1]->leds = {LedReference{HalNs::LED_RED_SPOT, {}}};
    mode.unclassified = MakeShared<Label>();
    mode.unclassified->name = "Unclassified";
    mode.unclassified->leds = {LedReference{HalNs::LED_RED_SPOT, {}}};
    mode.unknown = MakeShared<Label>();
    mode.unknown->name = "Unknown";
    mode.unknown->leds = {LedReference{HalNs::LED_RED_SPOT, {}}};
    const struct {
        const char* what;
        std::optional<uint32_t> label;
        bool green;
    } results[] = {
        {"Good", 0u, true},
        {"Bad", 1u, false},
        {"Unclassified", std::nullopt, false},
        {"Unknown", 0xFFFFFFFFu, false},
    };
    for (const auto& result : results) {
        SCOPED_TRACE(result.what);
        const SharedPtr<LabelContainer> container = MakeShared<LabelContainer>(mode);
        ASSERT_TRUE(panel.hmi->PushAnalysisContainer(SharedPtr<IAnalysisContainer>(container), push));
        container->Raise(result.label);
        const std::vector<std::string> ticks = Ticks(8);
        EXPECT_EQ(ticks[0][HMI::SlotGreenSpot], result.green ? '1' : '0') << ticks[0];
        EXPECT_EQ(ticks[0][HMI::SlotGoodRead], result.green ? '1' : '0') << ticks[0];
        EXPECT_EQ(ticks[0][HMI::SlotRedSpot], result.green ? '0' : '1') << ticks[0];
        EXPECT_EQ(ticks[0][HMI::SlotStatus], result.green ? '0' : '1') << ticks[0];
        // Then dark again until the next result.
        EXPECT_EQ(ticks.back()[HMI::SlotGreenSpot], '0');
        EXPECT_EQ(ticks.back()[HMI::SlotRedSpot], '0');
    }
}

// INPUT_2, one of the defaults' remotes, is an input the test pulses.
class PanelRemotesTest : public PanelThreadTest {
protected:
    void SetUp() override {
        panel.rig.fallingTrigger = true;
        PanelThreadTest::SetUp();
    }
};

TEST_F(PanelRemotesTest, AnEnvironmentChangeSwapsTheRemotes) {
    ASSERT_TRUE(panel.StartParked());
    const SharedPtr<Input> input2 = panel.rig.supervisor->GetInput(HalNs::INPUT_2);
    EXPECT_FALSE(input2->GetOwner());
    struct Case {
        std::vector<HalNs::FunctionEnum> remotes;
        bool opens;
    } cases[] = {{{HalNs::INPUT_2}, true}, {{}, false}, {{HalNs::INPUT_2}, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.remotes.size());
        const uint64_t before = panel.clock.DisplayWaits();
        ASSERT_TRUE(panel.CommitRemotes(c.remotes));
        ASSERT_TRUE(panel.clock.InDisplayWait(before + 1));
        EXPECT_EQ(static_cast<bool>(input2->GetOwner()), c.opens) << "owned by the panel while a remote";
        panel.clock.ClearWaits();
        const uint64_t idle = panel.clock.DisplayWaits();
        panel.rig.trigger->Pulse();
        if (c.opens) {
            ASSERT_TRUE(runtimetest::Eventually(
                [&] { return panel.clock.DisplayWaits() > idle && !panel.hmi->GetPanelToken(); }));
            EXPECT_FALSE(panel.clock.Waits().empty()) << "the menu ran";
        } else {
            EXPECT_TRUE(panel.clock.Tick());
            EXPECT_TRUE(panel.clock.Waits().empty());
        }
    }
    ASSERT_TRUE(panel.hmi->Stop());
    EXPECT_FALSE(input2->GetOwner()) << "given back when the thread ends";
}

}  // namespace

}  // namespace panel_thread_test
