// The configuration state of a session: its web client's image socket
// opening and closing while the session runs, the pushes of the installed
// mode's containers (never for a TCP client), refusals of the web server
// that are logged, and the live-queue intake with the buffers it gives back.
#include <gtest/gtest.h>

#include "ConfigurationTestSupport.hpp"

namespace configuration_state_test {

using namespace configtest;

using OperativeModeWorkItem = ConfigurationInterface::OperativeModeWorkItem;

class ConfigurationStateTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(rig.SetUp()); }
    void TearDown() override { rig.TearDown(); }

    // Installs a fake mode the way the image methods do: in the state, with
    // its work item pending under policy 5.
    SharedPtr<FakeMode> Install(ConfigurationInterface& client, int32_t kind, std::optional<uint32_t> priority) {
        SharedPtr<FakeMode> mode = MakeShared<FakeMode>();
        EXPECT_TRUE(client.GetConfigurationState()->switchCurrentOperativeMode(
            mode, priority, kind == OperativeModeWorkItem::LiveRegistration));
        SharedPtr<OperativeModeWorkItem> item = MakeShared<OperativeModeWorkItem>(client, mode, kind);
        EXPECT_TRUE(Locked(client, [&] { return client.SetPendingWorkItem(item, 5); }));
        return mode;
    }

    SessionRig rig;
};

TEST_F(ConfigurationStateTest, ImageSocketOpensAndClosesDuringTheSession) {
    SharedPtr<ConfigurationInterface> a = rig.Client("guid-a");
    runtimetest::FakeWebServer& web = *rig.web;
    ASSERT_EQ(StartSession(*a), Code::Done);
    EXPECT_EQ(web.GetOwner().Get(), a->GetOwnerToken().Get());
    const SharedPtr<ConfigurationInterfaceState> state = a->GetConfigurationState();
    EXPECT_STREQ(state->GetName().GetBuffer(), "Remote Configurator");

    SharedPtr<FakeMode> mode = Install(*a, OperativeModeWorkItem::Live, 20);
    EXPECT_TRUE(mode->IsStarted());
    EXPECT_EQ(state->GetOperativeMode().Get(), static_cast<IOperativeMode*>(mode.Get()));
    uint64_t number = 0;
    const auto raise = [&] { mode->Raise(MakeShared<FakeContainer>(*mode, ++number)); };
    raise();
    EXPECT_EQ(web.Pushed("guid-a"), 0) << "no socket yet";

    web.Connect("guid-b");
    EXPECT_FALSE(state->IsImageSocketConnected());
    web.Connect("guid-a");
    EXPECT_TRUE(state->IsImageSocketConnected());
    EXPECT_EQ(web.PriorityOf("guid-a"), 20u);
    raise();
    EXPECT_EQ(web.Pushed("guid-a"), 1);

    web.Disconnect("guid-a");
    EXPECT_FALSE(state->IsImageSocketConnected());
    raise();
    EXPECT_EQ(web.Pushed("guid-a"), 1);
    EXPECT_TRUE(Locked(*a, [&] { return a->IsSessionOpen(); }));

    // Refusals of the web server are logged: no priority right, a server
    // stopped by an address change.
    web.RefusePriority(true);
    web.Connect("guid-a");
    EXPECT_TRUE(state->IsImageSocketConnected());
    EXPECT_EQ(web.PriorityOf("guid-a"), runtimetest::FakeWebServer::ConfiguredPriority);
    web.RefusePriority(false);
    ASSERT_TRUE(web.Stop());
    raise();
    EXPECT_EQ(web.Refused(), 1);
    ASSERT_TRUE(web.Start());
    raise();
    EXPECT_EQ(web.Pushed("guid-a"), 2);

    ASSERT_EQ(EndSession(*a), Code::Done);
    EXPECT_FALSE(mode->IsStarted());
    EXPECT_FALSE(state->GetOperativeMode());
    // The running state streams again: the web server is its own.
    EXPECT_EQ(web.GetOwner().Get(), rig.Running().OutputToken().Get());
    EXPECT_FALSE(state->IsImageSocketConnected());
    // Events after the session reach nobody.
    web.Disconnect("guid-a");
    web.Connect("guid-a");
    EXPECT_FALSE(state->IsImageSocketConnected());
}

TEST_F(ConfigurationStateTest, AWebServerOwnedElsewhereKeepsTheStateFromStarting) {
    SharedPtr<ConfigurationInterface> a = rig.Client("guid-a");
    const SharedPtr<OwnerToken> other = MakeShared<OwnerToken>();
    const SharedPtr<IOwningInitiziator> web[] = {SharedPtr<IOwningInitiziator>(rig.web)};
    // The running state holds the web server while it streams: given up first.
    rig.Running().OutputToken()->Release(std::begin(web), std::end(web));
    ASSERT_TRUE(other->TryOwn(std::begin(web), std::end(web)));
    EXPECT_EQ(StartSession(*a), Code::Refused);
    EXPECT_TRUE(rig.RunningIsCurrent());
    EXPECT_TRUE(rig.DeviceFree());
    EXPECT_FALSE(a->GetConfigurationState()->IsStarted());
    other->ReleaseAll();
    EXPECT_EQ(StartSession(*a), Code::Done);
    EXPECT_EQ(CancelSession(*a), Code::Done);
}

TEST_F(ConfigurationStateTest, TcpClientNeverPushes) {
    SharedPtr<ConfigurationInterface> a = rig.Client();
    rig.web->Connect("guid-a");
    ASSERT_EQ(StartSession(*a), Code::Done);
    EXPECT_EQ(rig.web->GetOwner().Get(), a->GetOwnerToken().Get());
    SharedPtr<FakeMode> mode = Install(*a, OperativeModeWorkItem::Live, 20);
    mode->Raise(MakeShared<FakeContainer>(*mode, 1));
    EXPECT_FALSE(a->GetConfigurationState()->IsImageSocketConnected());
    EXPECT_EQ(rig.web->Pushed("guid-a") + rig.web->Pushed(""), 0);
    EXPECT_EQ(rig.web->Refused(), 0);
    EXPECT_EQ(rig.web->PriorityOf("guid-a"), runtimetest::FakeWebServer::ConfiguredPriority);
    ASSERT_EQ(CancelSession(*a), Code::Done);
}

TEST_F(ConfigurationStateTest, LiveQueueTakesContainersOfALiveRegistrationAndGivesTheirBuffersBack) {
    SharedPtr<ConfigurationInterface> a = rig.Client("guid-a");
    ASSERT_EQ(StartSession(*a), Code::Done);

    // Another kind of pending item: containers add nothing.
    SharedPtr<FakeMode> live = Install(*a, OperativeModeWorkItem::Live, std::nullopt);
    live->Raise(MakeShared<FakeContainer>(*live, 1));
    EXPECT_EQ(Locked(*a, [&] { return a->LiveImageQueueLength(); }), 0u);
    ASSERT_EQ(a->CancelConfiguration(), Code::Refused);  // nothing loaded; the item stops
    EXPECT_FALSE(live->IsStarted());
    EXPECT_FALSE(a->GetConfigurationState()->GetOperativeMode());

    SharedPtr<FakeMode> mode = Install(*a, OperativeModeWorkItem::LiveRegistration, std::nullopt);
    SharedPtr<FakeContainer> first = MakeShared<FakeContainer>(*mode, 7);
    SharedPtr<FakeContainer> failed = MakeShared<FakeContainer>(*mode, 8);
    SharedPtr<FakeContainer> consumed = MakeShared<FakeContainer>(*mode, 9);
    for (const SharedPtr<FakeContainer>& container : {first, failed, consumed}) {
        mode->Raise(container);
    }
    EXPECT_EQ(Locked(*a, [&] { return a->LiveImageQueueLength(); }), 3u);

    failed->Fail();
    EXPECT_EQ(Locked(*a, [&] { return a->LiveImageQueueLength(); }), 2u) << "a failed container leaves no entry";

    first->Acquire();
    consumed->Acquire();
    ASSERT_EQ(first->agents.size(), 1u);
    EXPECT_FALSE(first->BufferBack());

    // Consumed: the oldest item, with a copy of its container's image.
    SharedPtr<ConfigurationInterface::ConfigurationInterfaceWorkItem> item =
        Locked(*a, [&] { return a->TakeLiveImageWorkItem(); });
    ASSERT_TRUE(item);
    const SharedPtr<ConfigurationInterface::LiveImage> image = item->GetLiveImage();
    ASSERT_TRUE(image && image->image);
    EXPECT_EQ(image->image->GetLineLength(), 4);
    EXPECT_EQ(image->image->GetLines(), 3);
    EXPECT_EQ(image->anchor, (Point2D{1, 2}));
    EXPECT_EQ(image->sensorAnchor, (Point2D{30, 40}));
    EXPECT_EQ(image->status.triggerTimestamp, 107u);
    item->Detach();
    EXPECT_TRUE(first->BufferBack());

    // The session's end ends what is left.
    EXPECT_FALSE(consumed->BufferBack());
    ASSERT_EQ(EndSession(*a), Code::Done);
    EXPECT_TRUE(consumed->BufferBack());
    EXPECT_EQ(Locked(*a, [&] { return a->LiveImageQueueLength(); }), 0u);
    EXPECT_FALSE(mode->IsStarted());
    EXPECT_TRUE(rig.RunningIsCurrent());
}

// After EndSession with a reset the device waits for the reset in the
// configuration state while the client's connection, and with it the
// interface, goes; the Supervisor's stop then stops that state.
TEST_F(ConfigurationStateTest, AStateWaitingForTheResetOutlivesItsInterface) {
    SharedPtr<ConfigurationInterface> a = rig.Client("guid-a");
    runtimetest::FakeWebServer& web = *rig.web;
    ASSERT_EQ(StartSession(*a), Code::Done);
    const SharedPtr<ConfigurationInterfaceState> state = a->GetConfigurationState();
    // A mode left in the state, its containers going to the live queue.
    SharedPtr<FakeMode> mode = MakeShared<FakeMode>();
    ASSERT_TRUE(state->switchCurrentOperativeMode(mode, 20, true));
    web.Connect("guid-a");
    ASSERT_EQ(web.PriorityOf("guid-a"), 20u);
    ASSERT_EQ(Locked(*a, [&] { return a->Reset(); }), Code::Done);
    EndSessionContext ending;
    a->Lock();
    ASSERT_EQ(a->EndSession(ending), Code::Done);
    ASSERT_TRUE(ending.resetRequested);
    ASSERT_TRUE(rig.IsCurrent(*a));
    const SharedPtr<OwnerToken> token = a->GetOwnerToken();

    a.Reset();
    mode->Raise(MakeShared<FakeContainer>(*mode, 1));
    EXPECT_EQ(web.Pushed("guid-a"), 1);
    ASSERT_TRUE(state->Stop());
    EXPECT_FALSE(mode->IsStarted());
    EXPECT_EQ(web.PriorityOf("guid-a"), runtimetest::FakeWebServer::ConfiguredPriority);
    EXPECT_FALSE(web.GetOwner()) << "the web server is given back by the client's token";

    SharedPtr<IDeviceState> previous;
    ASSERT_TRUE(rig.job.supervisor->SwitchCurrentState(rig.job.supervisor->runningState, previous, token));
    ending.ownerTermination.Execute();
    EXPECT_TRUE(rig.RunningIsCurrent());
}

}  // namespace configuration_state_test
