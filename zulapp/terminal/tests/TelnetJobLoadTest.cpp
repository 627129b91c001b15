// "job load" on the running job rig of the modes tests (stored banks, a
// started running state, an acquisition over a scripted sensor): the switch
// to a stored bank and its name in "job status", and a switch whose new job
// cannot start (the acquisition stopped under it), which answers FAIL saying
// that the start-up bank was stored.
#include <gtest/gtest.h>

#include "DeviceStates.hpp"
#include "RunningJobTestSupport.hpp"
#include "TelnetInterface.hpp"

namespace telnet_job_load_test {

namespace {

using namespace ORK710_NS;

class TelnetJobLoadTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(rig.SetUp());
        rig.supervisor->jobStorage = rig.storage;
        rig.supervisor->runningState = SharedPtr<IDeviceState>(rig.storage->runningState);
        ASSERT_TRUE(rig.StoreBank(2));
        ASSERT_TRUE(rig.StoreBank(3));
        modestest::BankSpec controls;
        controls.name = "a\x1b[2Jb\x07\x7f\x1f\xc3\xa9";
        ASSERT_TRUE(rig.StoreBank(4, controls));
        SharedPtr<IDeviceState> previous;
        ASSERT_TRUE(rig.supervisor->SwitchCurrentState(rig.supervisor->runningState, previous,
                                                       MakeShared<OwnerToken>()));
        telnet = MakeShared<TelnetInterface>(SharedPtr<VivedOzuzoveDezezazudNs::WaitToken>());
        telnet->Build(rig.supervisor);
    }
    void TearDown() override {
        telnet.Reset();
        if (rig.acquisition && !rig.acquisition->IsStarted()) {
            (void)rig.acquisition->Start();
        }
        if (rig.supervisor) {
            SharedPtr<IDeviceState> previous;
            (void)rig.supervisor->SwitchCurrentState(MakeShared<HMIDeviceState>(), previous, MakeShared<OwnerToken>());
            rig.supervisor->runningState.Reset();
            rig.supervisor->jobStorage.Reset();
        }
        rig.TearDown();
    }

    std::string Job(const TelnetArguments& arguments) {
        std::string reply;
        telnet->Job(arguments, reply);
        return reply;
    }
    uint64_t StartUpBank() {
        uint64_t bank = 99;
        SharedPtr<Environment> environment = rig.storage->GetEnvironment();
        return environment && environment->GetStartUpBank(bank) ? bank : 99;
    }

    modestest::JobRig rig;
    SharedPtr<TelnetInterface> telnet;
};

TEST_F(TelnetJobLoadTest, LoadSwitchesTheRunningJobAndAFailedSwitchIsReported) {
    EXPECT_EQ(Job({"load", "2"}), "DONE;\r\n");
    EXPECT_EQ(StartUpBank(), 2u);
    EXPECT_EQ(Job({"status"}), "Loaded bank: 2 (job)\r\n");
    // A name's control bytes reach the terminal as text (UTF-8 as it is).
    EXPECT_EQ(Job({"load", "4"}), "DONE;\r\n");
    EXPECT_EQ(Job({"status"}), "Loaded bank: 4 (a^[[2Jb^G^?^_\xc3\xa9)\r\n");
    EXPECT_EQ(Job({"load", "2"}), "DONE;\r\n");
    ASSERT_TRUE(rig.State().GetSnapshot().startResult.value_or(false));

    // The new job cannot start: the start-up bank is stored all the same.
    ASSERT_TRUE(rig.acquisition->Stop());
    EXPECT_EQ(Job({"load", "3"}), "FAIL;Failed to load bank, start-up bank stored but the switch failed\r\n");
    EXPECT_EQ(StartUpBank(), 3u);
    EXPECT_EQ(rig.State().CurrentBankId(), 3u);
    EXPECT_FALSE(rig.storage->GetOwner());
}

}  // namespace

}  // namespace telnet_job_load_test
