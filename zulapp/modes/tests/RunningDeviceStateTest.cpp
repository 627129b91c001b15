// The running device state: start without a job, profiling registration,
// bank switches and their owner rule, a replacement that meets an output
// held by another client, and stops that do not wait on their own handler.
#include <gtest/gtest.h>


#include "RunningJobTestSupport.hpp"

using namespace modestest;

namespace {

// The last change of the running bank.
struct BankEvents {
    uint64_t from = 99;
    uint64_t to = 99;
    void OnChanged(RunningDeviceState&, uint64_t a, uint64_t b) {
        from = a;
        to = b;
    }
    ZIDUD_INSTANCE_DELEGATE(BankEvents, 3, changed, OnChanged, RunningDeviceState&, uint64_t, uint64_t);
};

class RunningDeviceStateTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(rig.SetUp()); }
    void TearDown() override { rig.TearDown(); }


    JobRig rig;
};

TEST_F(RunningDeviceStateTest, StartsWithoutJobAndRegistersProfilingOnce) {
    RunningDeviceState& state = rig.State();
    EXPECT_STREQ(state.GetName().GetBuffer(), "Running");
    // The store's start-up bank 0 is an empty slot: no bank, no mode.
    EXPECT_EQ(state.GetJobState(), NoBank);
    EXPECT_FALSE(state.GetOperativeMode());
    ASSERT_TRUE(state.Start());
    EXPECT_FALSE(state.Start());
    EXPECT_TRUE(state.IsStarted());
    EXPECT_FALSE(state.GetProfilingQueue());
    EXPECT_EQ(state.GetSnapshot().startResult, std::optional<bool>(true));

    const SharedPtr<OwnerToken> client = MakeShared<OwnerToken>();
    EXPECT_TRUE(state.RegisterToProfile(client));
    const SharedPtr<EventQueue> first = state.GetProfilingQueue();
    EXPECT_TRUE(first);
    EXPECT_FALSE(state.RegisterToProfile(client));
    EXPECT_TRUE(state.UnRegisterToProfile(client));
    EXPECT_FALSE(state.UnRegisterToProfile(client));
    EXPECT_TRUE(state.RegisterToProfile(client));
    EXPECT_TRUE(state.GetProfilingQueue());
    EXPECT_NE(state.GetProfilingQueue().Get(), first.Get());

    // Another client that owns the state is refused.
    const SharedPtr<OwnerToken> other = MakeShared<OwnerToken>();
    ASSERT_TRUE(other->TryOwn(SharedPtr<IOwningInitiziator>::FromObject(&state)));
    EXPECT_FALSE(state.UnRegisterToProfile(client));
    EXPECT_TRUE(state.UnRegisterToProfile(other));
    other->ReleaseAll();

    EXPECT_TRUE(state.Stop());
    EXPECT_FALSE(state.Stop());
    EXPECT_FALSE(state.GetSnapshot().startResult.has_value());
}

TEST_F(RunningDeviceStateTest, SwitchCurrentBankRunsTheBankAndKeepsTheOwnerRule) {
    RunningDeviceState& state = rig.State();
    const SharedPtr<Bank> stored = rig.StoreBank(6);
    ASSERT_TRUE(stored);
    const SharedPtr<OwnerToken> client = MakeShared<OwnerToken>();

    // To the current bank: true, only the snapshot is filled.
    RunningDeviceStateSnapshot snapshot;
    snapshot.jobState = -1;
    ASSERT_TRUE(state.SwitchCurrentBank(0, &snapshot, client));
    EXPECT_EQ(snapshot.bankId, 0u);
    EXPECT_EQ(snapshot.jobState, NoBank);
    EXPECT_FALSE(snapshot.bank);
    EXPECT_FALSE(state.GetOperativeMode());

    // While another client owns the store: refused, nothing changes.
    const SharedPtr<OwnerToken> other = MakeShared<OwnerToken>();
    ASSERT_TRUE(other->TryOwn(SharedPtr<IOwningInitiziator>(rig.storage)));
    EXPECT_FALSE(state.SwitchCurrentBank(6, &snapshot, client));
    EXPECT_EQ(state.CurrentBankId(), 0u);
    other->ReleaseAll();

    BankEvents events;
    state.bankChanged.Subscribe(events.changed);
    ASSERT_TRUE(state.SwitchCurrentBank(6, &snapshot, client));
    state.bankChanged.Unsubscribe(events.changed);
    EXPECT_EQ(snapshot.bankId, 6u);
    EXPECT_EQ(snapshot.jobState, Loaded);
    EXPECT_EQ(snapshot.bank.Get(), stored.Get());
    EXPECT_EQ(events.from, 0u);
    EXPECT_EQ(events.to, 6u);
    EXPECT_TRUE(state.GetOperativeMode());

    // Profiling across a start and a stop of the job: the stopped mode has
    // given the queue back, the registration still ends.
    ASSERT_TRUE(state.RegisterToProfile(client));
    const SharedPtr<MinDelayRunningOperativeMode> mode = state.GetRunningMode();
    EXPECT_EQ(mode->GetProfilingQueue().Get(), state.GetProfilingQueue().Get());
    ASSERT_TRUE(state.Start());
    EXPECT_EQ(mode->GetProfilingQueue().Get(), state.GetProfilingQueue().Get());
    ASSERT_TRUE(state.Stop());
    EXPECT_FALSE(mode->GetProfilingQueue());
    EXPECT_TRUE(state.UnRegisterToProfile(client));
    EXPECT_FALSE(state.GetProfilingQueue());

    // A slot beyond the device's banks: no bank, no mode, the id is kept.
    ASSERT_TRUE(state.SwitchCurrentBank(99, &snapshot, client));
    EXPECT_EQ(state.GetJobState(), NoBank);
    EXPECT_EQ(state.CurrentBankId(), 99u);
    EXPECT_FALSE(state.GetOperativeMode());
}

TEST_F(RunningDeviceStateTest, ReplacementWithAnOutputHeldElsewhereKeepsTheModeRunning) {
    RunningDeviceState& state = rig.State();
    ASSERT_TRUE(rig.StoreBank(7, BankSpec{NullableInt(0)}));
    const SharedPtr<OwnerToken> client = MakeShared<OwnerToken>();
    ASSERT_TRUE(state.SwitchCurrentBank(7, nullptr, client));
    ASSERT_EQ(state.GetJobState(), Loaded);
    ASSERT_TRUE(state.Start());

    // A configuration session takes OUTPUT_2; the running job is rebuilt.
    const SharedPtr<Output> held = rig.supervisor->GetOutput(HalNs::OUTPUT_2);
    state.OutputToken()->Release(SharedPtr<IOwningInitiziator>(held));
    const SharedPtr<OwnerToken> session = MakeShared<OwnerToken>();
    ASSERT_TRUE(session->TryOwn(SharedPtr<IOwningInitiziator>(held)));
    const SharedPtr<IOperativeMode> before = state.GetOperativeMode();
    state.ReplaceRunningJob(7, state.GetSnapshot().bank, rig.storage->GetEnvironment());

    EXPECT_EQ(state.GetJobState(), NotConfigured);
    const SharedPtr<IOperativeMode> after = state.GetOperativeMode();
    ASSERT_TRUE(after);
    EXPECT_NE(after.Get(), before.Get());
    EXPECT_TRUE(after->IsStarted());
    EXPECT_EQ(state.GetSnapshot().startResult, std::optional<bool>(true));
    // The other outputs are the running state's and configured.
    for (HalNs::FunctionEnum function : {HalNs::OUTPUT_1, HalNs::OUTPUT_3}) {
        const SharedPtr<Output> output = rig.supervisor->GetOutput(function);
        EXPECT_TRUE(state.OutputToken()->Owns(*output)) << function;
    }
    EXPECT_TRUE(session->Owns(*held));
    EXPECT_FALSE(state.OutputToken()->Owns(*held));

    // The running job still answers its trigger.
    const uint64_t handled = state.ContainersHandled();
    rig.trigger->Pulse();
    EXPECT_TRUE(runtimetest::Eventually([&] { return state.ContainersHandled() == handled + 1; }));

    session->ReleaseAll();
}

TEST_F(RunningDeviceStateTest, ActionsOnOutputsHeldElsewhereAreLeftOut) {
    RunningDeviceState& state = rig.State();
    // The outputs are driven 20 ms after each trigger, once classified.
    ASSERT_TRUE(rig.StoreBank(9, BankSpec{NullableInt(20)}));
    const SharedPtr<OwnerToken> client = MakeShared<OwnerToken>();
    ASSERT_TRUE(state.SwitchCurrentBank(9, nullptr, client));
    ASSERT_TRUE(state.Start());
    // A configuration session holds every output, so whatever label a
    // container gets, its actions fall on held outputs.
    const SharedPtr<OwnerToken> session = MakeShared<OwnerToken>();
    for (HalNs::FunctionEnum function : {HalNs::OUTPUT_1, HalNs::OUTPUT_2, HalNs::OUTPUT_3}) {
        const SharedPtr<IOwningInitiziator> output(rig.supervisor->GetOutput(function));
        state.OutputToken()->Release(output);
        ASSERT_TRUE(session->TryOwn(output)) << function;
    }
    state.ReplaceRunningJob(9, state.GetSnapshot().bank, rig.storage->GetEnvironment());
    EXPECT_EQ(state.GetJobState(), NotConfigured);
    std::vector<size_t> edges;
    for (RecordingOutput* line : rig.lines) {
        edges.push_back(line->Edges().size());
    }
    testing::internal::CaptureStdout();
    for (int pulse = 0; pulse < 2; ++pulse) {
        const uint64_t handled = state.ContainersHandled();
        rig.trigger->Pulse();
        EXPECT_TRUE(runtimetest::Eventually([&] { return state.ContainersHandled() == handled + 1; }));
    }
    (void)state.Stop();
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("is held by another client, its action is left out"), std::string::npos) << log;
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(rig.lines[i]->Edges().size(), edges[i]) << "output " << i + 1 << " was driven";
    }
    session->ReleaseAll();
}

TEST_F(RunningDeviceStateTest, StopsOfAJobWithoutTriggerInputsEnd) {
    RunningDeviceState& state = rig.State();
    ASSERT_TRUE(rig.StoreBank(8, BankSpec{NullableInt(0), {}}));
    const SharedPtr<OwnerToken> client = MakeShared<OwnerToken>();
    ASSERT_TRUE(state.SwitchCurrentBank(8, nullptr, client));
    ASSERT_EQ(state.GetJobState(), Loaded);
    // The automatic trigger creates containers at once; each one's handler
    // takes the state's lock while the stop joins the thread.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(state.Start());
        const uint64_t handled = state.ContainersHandled();
        ASSERT_TRUE(runtimetest::Eventually([&] { return state.ContainersHandled() > handled + 2; }));
        ASSERT_TRUE(runtimetest::ReturnsInTime([&] { (void)state.Stop(); }));
        EXPECT_FALSE(state.GetOperativeMode()->IsStarted());
    }
    // A replacement while started stops the old mode the same way.
    ASSERT_TRUE(state.Start());
    ASSERT_TRUE(runtimetest::Eventually([&] { return state.ContainersHandled() > 0; }));
    ASSERT_TRUE(runtimetest::ReturnsInTime(
        [&] { state.ReplaceRunningJob(8, state.GetSnapshot().bank, rig.storage->GetEnvironment()); }));
    EXPECT_TRUE(state.GetOperativeMode()->IsStarted());
    ASSERT_TRUE(runtimetest::ReturnsInTime([&] { (void)state.Stop(); }));
}

}  // namespace
