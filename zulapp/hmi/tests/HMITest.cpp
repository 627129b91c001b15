// The front-panel component: start and stop with the panel's outputs, the
// label results of one tick, the running state's pushes under its owner
// rule and across a job exchange, the device-state switches under the
// panel token, and the environment handshake with the front-panel thread.
#include <thread>

#include "HMITestSupport.hpp"

namespace hmi_test {

using namespace hmitest;

namespace {

TEST_F(PanelTest, StartTakesThePanelOutputsAndStopGivesThemBackDark) {
    EXPECT_FALSE(panel.hmi->Stop()) << "never started";
    // Read before the start, which changes volume and frequency, so that the checks after the stop
    // can compare with the untouched configuration.
    const Beeper::Values defaults = panel.rig.supervisor->GetBeeper(HalNs::BEEPER_INTERNAL)->GetConfiguration();
    ASSERT_TRUE(panel.StartParked());
    EXPECT_TRUE(panel.hmi->IsStarted());
    const SharedPtr<OwnerToken> first = panel.hmi->GetOutputToken();
    ASSERT_TRUE(first);
    EXPECT_FALSE(panel.hmi->Start());
    EXPECT_EQ(panel.hmi->GetOutputToken().Get(), first.Get()) << "a second start creates nothing";
    // Nine matches the eight panel LEDs plus the internal beeper, all held by the one output
    // token.
    EXPECT_EQ(first->OwnedCount(), 9);
    EXPECT_EQ(panel.fakeBeeper->GetConfiguration().Volume, 1u);
    EXPECT_EQ(panel.fakeBeeper->GetConfiguration().Frequency, 1550000u);
    const std::string idle = panel.LedStates();
    // Only the first seven slots are compared; the last character, the pointer's, is left open
    // here but is part of the full idle string compared later.
    EXPECT_EQ(idle.substr(0, 7), "1000000") << "the display's first tick: the idle animation";

    // Another client cannot switch a panel LED meanwhile.
    const SharedPtr<OwnerToken> other = MakeShared<OwnerToken>();
    // The call carries a token that does not own the LED, so it must leave the lit pattern as it
    // was.
    Slot(HMI::SlotReady)->SetValue(true, other);
    EXPECT_EQ(panel.LedStates(), idle);

    SharedPtr<Led> lit[2] = {Slot(HMI::SlotTrigger), Slot(HMI::SlotPointer)};
    // The list is built from a begin and an end pointer into the local array. Trigger is the first
    // slot and pointer the last, hence the two ones at the ends of the expected string.
    panel.hmi->ShowLeds(LedList{lit, lit + 2}, LedList{});
    EXPECT_EQ(panel.LedStates(), "10000001");
    ASSERT_TRUE(panel.hmi->Stop());
    EXPECT_FALSE(panel.hmi->Stop());
    EXPECT_EQ(panel.LedStates(), "00000000");
    EXPECT_EQ(panel.rig.supervisor->GetBeeper(HalNs::BEEPER_INTERNAL)->GetConfiguration(), defaults);
    EXPECT_EQ(panel.fakeBeeper->GetConfiguration().Frequency, defaults.frequency);
    EXPECT_EQ(first->OwnedCount(), 0);
    EXPECT_FALSE(Slot(HMI::SlotReady)->GetOwner());

    // Started again: a fresh token.
    ASSERT_TRUE(panel.StartParked());
    // The test still holds the first token, so its address cannot have been reused and a different
    // pointer proves a new object.
    EXPECT_NE(panel.hmi->GetOutputToken().Get(), first.Get());
    EXPECT_EQ(panel.LedStates(), idle);
}

// Containers are pushed first and raise their labels afterwards; TakeTickResults then returns the
// number of pushes and the winning label of that tick.
TEST_F(PanelTest, OneTickKeepsTheHighestLabelAndIgnoresNone) {
    LabelMode mode;
    const SharedPtr<LabelContainer> a = MakeShared<LabelContainer>(mode);
    const SharedPtr<LabelContainer> b = MakeShared<LabelContainer>(mode);
    const SharedPtr<OwnerToken> token = MakeShared<OwnerToken>();
    EXPECT_FALSE(panel.hmi->PushAnalysisContainer(SharedPtr<IAnalysisContainer>(a), token)) << "stopped";
    ASSERT_TRUE(panel.StartParked());

    struct Case {
        // Entry i is raised on container i, and there are two containers, so a case can hold at
        // most two entries.
        std::vector<std::optional<uint32_t>> labels;
        uint64_t pushed;
        std::optional<uint64_t> shown;
    } cases[] = {
        {{std::nullopt, 0xFFFFFFFFu}, 2, std::nullopt},
        {{1, 0}, 2, 1},
        {{0, 1}, 2, 1},
        {{0, 7}, 2, 0},  // an index the job does not have
        {{}, 0, std::nullopt},
    };
    for (const Case& c : cases) {
        const SharedPtr<LabelContainer> containers[2] = {a, b};
        for (size_t i = 0; i < c.labels.size(); ++i) {
            ASSERT_TRUE(panel.hmi->PushAnalysisContainer(SharedPtr<IAnalysisContainer>(containers[i]), token));
        }
        // Raised only after all pushes of the case, in listed order. The cases 1, 0 and 0, 1 both
        // expect 1, which shows that the higher index wins and not the later one.
        for (size_t i = 0; i < c.labels.size(); ++i) {
            containers[i]->Raise(c.labels[i]);
        }
        // Starts at a value no case expects, so the case without pushes passes only if the call
        // really writes 0.
        uint64_t pushed = 99;
        std::optional<PanelLabel> label;
        // Taking the results also clears them: each case expects just its own pushes, and the last
        // expects 0 after the earlier ones pushed two each. For 0 and 7 the mode has only two
        // labels, so 7 is dropped and index 0 is shown.
        panel.hmi->TakeTickResults(pushed, label);
        EXPECT_EQ(pushed, c.pushed);
        // This must be an assertion that ends the test, because the code below dereferences both
        // optionals once label is set.
        ASSERT_EQ(label.has_value(), c.shown.has_value());
        if (label) {
            EXPECT_EQ(label->index, *c.shown);
            EXPECT_EQ(label->label.Get(), mode.labels[*c.shown].Get());
        }
    }

    // Owned by one token: another one's pushes are refused.
    const SharedPtr<OwnerToken> other = MakeShared<OwnerToken>();
    // Until here the panel had no owner and took pushes under a token that did not own it; from
    // here the owner decides.
    ASSERT_TRUE(token->TryOwn(SharedPtr<IOwningInitiziator>(panel.hmi)));
    EXPECT_FALSE(panel.hmi->PushAnalysisContainer(SharedPtr<IAnalysisContainer>(a), other));
    EXPECT_TRUE(panel.hmi->PushAnalysisContainer(SharedPtr<IAnalysisContainer>(a), token));
    token->ReleaseAll();
}

TEST_F(PanelTest, TheRunningStatePushesWhileItOwnsThePanelAndKeepsItAcrossABankCommit) {
    RunningDeviceState& state = panel.rig.State();
    ASSERT_TRUE(panel.rig.StoreBank(6, modestest::BankSpec{NullableInt(0)}));
    ASSERT_TRUE(state.SwitchCurrentBank(6, nullptr, SharedPtr<OwnerToken>()));
    ASSERT_TRUE(panel.StartParked());
    ASSERT_TRUE(state.Start());
    EXPECT_EQ(panel.hmi->GetOwner().Get(), state.OutputToken().Get());

    uint64_t pushed = 0;
    std::optional<PanelLabel> label;
    panel.rig.trigger->Pulse();
    // The container arrives asynchronously, so the test polls; each look empties the panel's
    // count, which is why the ticks are added up.
    ASSERT_TRUE(runtimetest::Eventually([&] {
        uint64_t tick = 0;
        panel.hmi->TakeTickResults(tick, label);
        pushed += tick;
        return pushed >= 1;
    }));

    // A commit of the running bank exchanges the job under the state's
    // token: the panel stays owned.
    ASSERT_TRUE(panel.rig.StoreBank(6, modestest::BankSpec{NullableInt(0)}));
    EXPECT_EQ(panel.hmi->GetOwner().Get(), state.OutputToken().Get());
    ASSERT_TRUE(state.Stop());
    EXPECT_FALSE(panel.hmi->GetOwner());

    // Held by another client while the job runs: no container reaches it.
    const SharedPtr<OwnerToken> other = MakeShared<OwnerToken>();
    ASSERT_TRUE(other->TryOwn(SharedPtr<IOwningInitiziator>(panel.hmi)));
    ASSERT_TRUE(state.Start());
    // Remembered before the pulse, so the wait below ends only when a further container has been
    // handled. Without it a count of 0 could merely mean that nothing had arrived yet.
    const uint64_t handled = state.ContainersHandled();
    panel.rig.trigger->Pulse();
    ASSERT_TRUE(runtimetest::Eventually([&] { return state.ContainersHandled() > handled; }));
    panel.hmi->TakeTickResults(pushed, label);
    EXPECT_EQ(pushed, 0u);
    ASSERT_TRUE(state.Stop());
    // Stopping the state must release only what its own token holds, not the other client's claim
    // on the panel.
    EXPECT_EQ(panel.hmi->GetOwner().Get(), other.Get());
    other->ReleaseAll();
}

TEST_F(PanelTest, StateSwitchesGoThroughThePanelToken) {
    const SharedPtr<HMIDeviceState> hmiState = panel.hmi->GetHmiState();
    EXPECT_STREQ(hmiState->GetName().GetBuffer(), "Vorpad Configurator");
    EXPECT_TRUE(hmiState->Start());
    EXPECT_FALSE(hmiState->Start());
    EXPECT_TRUE(hmiState->Stop());
    EXPECT_FALSE(hmiState->Stop());

    ASSERT_TRUE(panel.StartParked());
    const SharedPtr<IDeviceState> running = panel.rig.storage->runningState.DynamicCast<IDeviceState>();
    SharedPtr<IDeviceState> previous;
    const SharedPtr<OwnerToken> other = MakeShared<OwnerToken>();
    // Accepted although the token owns nothing, since nobody holds the device yet. The same kind
    // of call is refused further down while the panel holds it, and accepted again after the
    // release.
    ASSERT_TRUE(panel.rig.supervisor->SwitchCurrentState(running, previous, other));

    // Another client holds the device: the panel is not taken.
    ASSERT_TRUE(other->TryOwn(SharedPtr<IOwningInitiziator>(panel.rig.storage)));
    // A failed attempt must leave no panel token behind.
    EXPECT_FALSE(panel.hmi->TakePanel());
    EXPECT_FALSE(panel.hmi->GetPanelToken());
    other->ReleaseAll();

    ASSERT_TRUE(panel.hmi->TakePanel());
    EXPECT_EQ(panel.LedStates(), "00000001") << "the pointer shows the aiming setting";
    panel.hmi->EnterHmiState();
    // The state is converted to the interface type first, so both sides compare the same base
    // pointer.
    EXPECT_EQ(panel.rig.supervisor->GetCurrentState().Get(), SharedPtr<IDeviceState>(panel.hmi->GetHmiState()).Get());
    EXPECT_TRUE(panel.hmi->GetHmiState()->IsStarted());
    EXPECT_FALSE(running->IsStarted());
    panel.hmi->RestoreState(running);
    EXPECT_EQ(panel.rig.supervisor->GetCurrentState().Get(), running.Get());
    EXPECT_FALSE(panel.hmi->GetHmiState()->IsStarted());
    EXPECT_TRUE(running->IsStarted());

    // The device stays the panel's until it is released.
    SharedPtr<IDeviceState> dummy;
    EXPECT_FALSE(panel.rig.supervisor->SwitchCurrentState(running, dummy, other));
    panel.hmi->ReleasePanel();
    EXPECT_FALSE(panel.hmi->GetPanelToken());
    EXPECT_FALSE(panel.rig.storage->GetOwner());
    EXPECT_TRUE(panel.rig.supervisor->SwitchCurrentState(running, dummy, other));
    (void)running->Stop();
}

TEST_F(PanelTest, AnEnvironmentCommitWaitsForThePanelThreadWhichReadsTheRemotesAgain) {
    // Not started: nothing waits for the panel.
    ASSERT_TRUE(panel.CommitRemotes({HalNs::INPUT_2}));
    ASSERT_TRUE(panel.StartParked());
    const SharedPtr<Input> input2 = panel.rig.supervisor->GetInput(HalNs::INPUT_2);
    // The first pass reads the environment committed before the start, so the input must end up
    // owned by the panel.
    ASSERT_TRUE(runtimetest::Eventually([&] { return panel.hmi->SetUpPasses() == 1 && input2->GetOwner(); }));

    // Kept because a commit uses up its synchronizer: this one must be finished when the commit
    // returns, and the panel must then hold another for the next change.
    const SharedPtr<CrossThreadSynchronizer> before = panel.hmi->GetSynchronizer();
    ASSERT_TRUE(panel.CommitRemotes({}));
    EXPECT_EQ(before->State(), CrossThreadSynchronizer::Finished);
    EXPECT_NE(panel.hmi->GetSynchronizer().Get(), before.Get());
    ASSERT_TRUE(runtimetest::Eventually([&] { return panel.hmi->SetUpPasses() == 2; }));
    // Read once without polling, so the panel has to give the input back before it counts the
    // second pass.
    EXPECT_FALSE(input2->GetOwner()) << "a removed remote is given back";
    ASSERT_TRUE(panel.CommitRemotes({HalNs::INPUT_2}));
    ASSERT_TRUE(runtimetest::Eventually([&] { return panel.hmi->SetUpPasses() == 3 && input2->GetOwner(); }));
}

TEST_F(PanelTest, StoppingDuringTheHandshakeReleasesBothSides) {
    ASSERT_TRUE(panel.StartParked());
    ASSERT_TRUE(runtimetest::Eventually([&] { return panel.hmi->SetUpPasses() == 1; }));
    const SharedPtr<CrossThreadSynchronizer> current = panel.hmi->GetSynchronizer();
    // The store's side alone: the thread acknowledges and then waits for a
    // change that never finishes; the stop ends its wait and joins it.
    panel.hmi->EnvironmentChanging(*panel.rig.storage, SharedPtr<Environment>());
    // Checked without polling: the call above must not return before the panel thread has
    // acknowledged.
    EXPECT_EQ(current->State(), CrossThreadSynchronizer::Acknowledged);
    ASSERT_TRUE(panel.hmi->Stop());
    // The store's side of a stopped panel does not wait.
    panel.hmi->EnvironmentChanging(*panel.rig.storage, SharedPtr<Environment>());
    panel.hmi->EnvironmentChanged(*panel.rig.storage, SharedPtr<Environment>());
}

TEST_F(PanelTest, EnvironmentCommitsRacingStartAndStopAllComplete) {
    std::atomic<bool> done{false};
    std::thread committer([&] {
        for (int i = 0; i < 20; ++i) {
            // An expectation rather than an assertion, since an early return would skip setting
            // done and leave the loop below running forever. Odd rounds name the input, so the
            // last of the twenty, i = 19, leaves it as a remote.
            EXPECT_TRUE(i % 2 == 0 ? panel.CommitRemotes({}) : panel.CommitRemotes({HalNs::INPUT_2}));
        }
        done.store(true);
    });
    int rounds = 0;
    // Runs until the committer is done, but at least three rounds, so starts and stops are
    // exercised even if the commits finish quickly.
    while (!done.load() || rounds < 3) {
        ASSERT_TRUE(panel.hmi->Start());
        ASSERT_TRUE(panel.hmi->Stop());
        ++rounds;
    }
    committer.join();
    // The final environment still names this input as a remote, so a missing owner shows that the
    // last stop gave it back.
    EXPECT_FALSE(panel.rig.supervisor->GetInput(HalNs::INPUT_2)->GetOwner());
}

}  // namespace

}  // namespace hmi_test
