// The running device state: start without a job, profiling registration,
// bank switches and their owner rule, a replacement that meets an output
// held by another client, and stops that do not wait on their own handler;
// the live stream to the web server's image sockets (their priority, the
// pushes, the web server's ownership).
#include <gtest/gtest.h>

#include "FakeWebServer.h"
#include "RunningJobTestSupport.hpp"

namespace running_device_state_test {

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

size_t Count(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++count;
    }
    return count;
}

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

// An empty bank that starts running is logged once: triggers go unclassified
// without another word. Starting again on the same bank says nothing more;
// another empty bank is logged when it runs, a stored one not at all.
TEST_F(RunningDeviceStateTest, AnEmptyBankIsLoggedOnceWhenItStartsRunning) {
    RunningDeviceState& state = rig.State();
    ASSERT_TRUE(rig.StoreBank(6));
    const SharedPtr<OwnerToken> client = MakeShared<OwnerToken>();
    testing::internal::CaptureStdout();
    ASSERT_TRUE(state.SwitchCurrentBank(5, nullptr, client)) << "stopped: not running yet";
    const bool started = state.Start();
    const bool restarted = state.Stop() && state.Start();
    const bool switched = state.SwitchCurrentBank(6, nullptr, client) && state.SwitchCurrentBank(7, nullptr, client);
    const bool again = state.Stop() && state.Start() && state.Stop();
    const std::string log = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(started && restarted && switched && again) << log;
    EXPECT_EQ(Count(log, "Running job: bank 5 is empty: triggers will not be classified\n"), 1u) << log;
    EXPECT_EQ(Count(log, "Running job: bank 7 is empty: triggers will not be classified\n"), 1u) << log;
    EXPECT_EQ(Count(log, "is empty"), 2u) << log;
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

// The running state over a started fake web server in the Supervisor.
class RunningStateStreamTest : public RunningDeviceStateTest {
protected:
    using Web = runtimetest::FakeWebServer;
    static constexpr uint32_t Own = Web::ConfiguredPriority;

    void SetUp() override {
        RunningDeviceStateTest::SetUp();
        web = MakeShared<Web>();
        ASSERT_TRUE(web && web->Start());
        rig.supervisor->webServer = SharedPtr<IServiceComponent>(web);
    }
    void TearDown() override {
        (void)rig.State().Stop();
        rig.supervisor->webServer.Reset();
        RunningDeviceStateTest::TearDown();
    }
    bool StateOwnsWeb() { return web->GetOwner().Get() == rig.State().OutputToken().Get(); }
    // One trigger, handled by the running job.
    bool Trigger() {
        const uint64_t handled = rig.State().ContainersHandled();
        rig.trigger->Pulse();
        return runtimetest::Eventually([&] { return rig.State().ContainersHandled() == handled + 1; });
    }
    // The running job of a stored bank, loaded (not started).
    void LoadJob(uint64_t slot) {
        ASSERT_TRUE(rig.StoreBank(slot, BankSpec{NullableInt(0)}));
        ASSERT_TRUE(rig.State().SwitchCurrentBank(slot, nullptr, MakeShared<OwnerToken>()));
        ASSERT_EQ(rig.State().GetJobState(), Loaded);
    }

    SharedPtr<Web> web;
};

TEST_F(RunningStateStreamTest, SocketsRunAtTheStreamPriorityOnlyWhileStarted) {
    RunningDeviceState& state = rig.State();
    const uint32_t stream = ImageStreamPriority();
    ASSERT_NE(stream, Own);
    // The program's round-robin range 1..99 gives level 51 in class 0.
    if (GOS_get_configuration()->policy == GOS_POLICY_RR && sched_get_priority_min(SCHED_RR) == 1 &&
        sched_get_priority_max(SCHED_RR) == 99) {
        EXPECT_EQ(stream, 51u);
    }

    // Stopped: the handler changes nothing.
    web->Connect("a");
    EXPECT_EQ(web->PriorityOf("a"), Own);
    EXPECT_TRUE(state.SharingAgentsAttached().empty());

    // The start attaches the open socket and raises it.
    ASSERT_TRUE(state.Start());
    EXPECT_TRUE(StateOwnsWeb());
    EXPECT_EQ(state.SharingAgentsAttached(), (std::vector<std::string>{"a"}));
    EXPECT_EQ(web->PriorityOf("a"), stream);

    // Started: every socket of a name runs at the stream priority.
    web->Connect("b");
    web->Connect("b");
    EXPECT_EQ(web->PrioritiesOf("b"), (std::vector<uint32_t>{stream, stream}));
    EXPECT_EQ(state.SharingAgentsAttached(), (std::vector<std::string>{"a", "b", "b"}));
    // One of the two closes: the other keeps streaming at its priority.
    web->Disconnect("b");
    EXPECT_EQ(web->PrioritiesOf("b"), (std::vector<uint32_t>{stream}));
    EXPECT_EQ(state.SharingAgentsAttached(), (std::vector<std::string>{"a", "b"}));
    // A close the state never attached is ignored.
    web->Connect("c");
    state.OutputToken()->Release(SharedPtr<IOwningInitiziator>(web));
    web->Disconnect("x");
    EXPECT_EQ(state.SharingAgentsAttached(), (std::vector<std::string>{"a", "b", "c"}));
    ASSERT_TRUE(state.OutputToken()->TryOwn(SharedPtr<IOwningInitiziator>(web)));

    // The stop gives every socket its own priority back and the web server
    // free; later events reach nobody.
    ASSERT_TRUE(state.Stop());
    for (const char* name : {"a", "b", "c"}) {
        EXPECT_EQ(web->PriorityOf(name), Own) << name;
    }
    EXPECT_TRUE(state.SharingAgentsAttached().empty());
    EXPECT_FALSE(web->GetOwner());
    web->Connect("d");
    EXPECT_EQ(web->PriorityOf("d"), Own);
    EXPECT_TRUE(state.SharingAgentsAttached().empty());
}

TEST_F(RunningStateStreamTest, PushesGoToAttachedSocketsAndSurviveAJobExchange) {
    RunningDeviceState& state = rig.State();
    LoadJob(6);
    ASSERT_TRUE(state.Start());
    ASSERT_TRUE(StateOwnsWeb());

    // No socket: nothing pushed. One socket: every container, to all.
    ASSERT_TRUE(Trigger());
    EXPECT_EQ(web->Pushed(""), 0);
    web->Connect("a");
    ASSERT_TRUE(Trigger());
    ASSERT_TRUE(Trigger());
    EXPECT_EQ(web->Pushed(""), 2);

    // The job exchange rebuilds the outputs' ownership: the web server stays
    // the state's, the stream goes on.
    state.ReplaceRunningJob(6, state.GetSnapshot().bank, rig.storage->GetEnvironment());
    EXPECT_TRUE(StateOwnsWeb());
    EXPECT_EQ(web->PriorityOf("a"), ImageStreamPriority());
    ASSERT_TRUE(Trigger());
    EXPECT_EQ(web->Pushed(""), 3);

    // A host without the right to real-time scheduling: the new socket keeps
    // its own priority, it is attached and the stream goes on.
    web->RefusePriority(true);
    web->Connect("b");
    EXPECT_EQ(web->PriorityOf("b"), Own);
    EXPECT_EQ(state.SharingAgentsAttached(), (std::vector<std::string>{"a", "b"}));
    ASSERT_TRUE(Trigger());
    EXPECT_EQ(web->Pushed(""), 4);
    web->RefusePriority(false);

    // The last socket gone: no more pushes.
    web->Disconnect("a");
    web->Disconnect("b");
    ASSERT_TRUE(Trigger());
    EXPECT_EQ(web->Pushed(""), 4);
    EXPECT_EQ(web->Refused(), 0);
    ASSERT_TRUE(state.Stop());
    EXPECT_FALSE(web->GetOwner());
}

TEST_F(RunningStateStreamTest, AWebServerHeldByASessionRefusesTheStreamButTheJobRuns) {
    RunningDeviceState& state = rig.State();
    LoadJob(7);
    const SharedPtr<OwnerToken> session = MakeShared<OwnerToken>();
    ASSERT_TRUE(session->TryOwn(SharedPtr<IOwningInitiziator>(web)));
    web->Connect("a");

    testing::internal::CaptureStdout();
    ASSERT_TRUE(state.Start());
    web->Connect("b");
    // Names recorded, no priority changed.
    EXPECT_EQ(state.SharingAgentsAttached(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(web->PriorityOf("a"), Own);
    EXPECT_EQ(web->PriorityOf("b"), Own);
    // Each push is refused; the job handles every trigger.
    ASSERT_TRUE(Trigger());
    ASSERT_TRUE(Trigger());
    EXPECT_EQ(web->Refused(), 2);
    EXPECT_EQ(web->Pushed(""), 0);
    ASSERT_TRUE(state.Stop());
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("the web server is owned by another client"), std::string::npos) << log;
    EXPECT_NE(log.find("the web server refuses the live images"), std::string::npos) << log;
    // The stop leaves the session's web server and its sockets alone.
    EXPECT_EQ(web->GetOwner().Get(), session.Get());
    EXPECT_EQ(web->PriorityOf("a"), Own);
    session->ReleaseAll();
}

}  // namespace

}  // namespace running_device_state_test
