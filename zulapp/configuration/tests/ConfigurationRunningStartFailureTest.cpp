// A session that ends while the running job cannot start: the session ends
// as usual, the device is given back with the running state current but
// stopped, and once the cause is gone the next session's end starts it.
// The cause here is the acquisition component stopped under the session:
// the running mode's start finds no acquisition to warm up.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "ConfigurationTestSupport.hpp"

namespace configuration_running_start_failure_test {

using namespace configtest;

constexpr uint64_t Slot = 2;

class ConfigurationRunningStartFailureTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(rig.SetUp());
        ASSERT_TRUE(rig.job.StoreBank(Slot));
        ASSERT_TRUE(rig.Running().SwitchCurrentBank(Slot, nullptr, MakeShared<OwnerToken>()));
        ASSERT_TRUE(ModeStarted());
    }
    void TearDown() override {
        if (rig.job.acquisition && !rig.job.acquisition->IsStarted()) {
            (void)rig.job.acquisition->Start();
        }
        rig.TearDown();
    }

    bool ModeStarted() {
        const SharedPtr<IOperativeMode> mode = rig.Running().GetOperativeMode();
        return mode && mode->IsStarted();
    }
    bool RunningJobStarted() {
        const std::optional<bool> started = rig.Running().GetSnapshot().startResult;
        return started.has_value() && *started && ModeStarted();
    }

    SessionRig rig;
};

TEST_F(ConfigurationRunningStartFailureTest, TheSessionEndsAndTheRunningStateStartsOnceTheCauseIsGone) {
    SharedPtr<ConfigurationInterface> client = rig.Client();
    ASSERT_TRUE(client);
    // Every way a session ends; the client that goes away ends its own.
    struct Case {
        const char* name;
        std::function<int32_t()> end;
    };
    const Case cases[] = {
        {"EndSession", [&] { return EndSession(*client); }},
        {"CancelSession", [&] { return CancelSession(*client); }},
        {"owner termination",
         [&] {
             client.Reset();
             client = rig.Client();
             return client ? Code::Done : Code::Refused;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(StartSession(*client), Code::Done);
        ASSERT_TRUE(rig.IsCurrent(*client));
        ASSERT_TRUE(rig.job.acquisition->Stop());

        testing::internal::CaptureStdout();
        const int32_t code = c.end();
        const std::string log = testing::internal::GetCapturedStdout();
        EXPECT_EQ(code, Code::Done);
        EXPECT_NE(log.find("Supervisor: device state Running failed to start"), std::string::npos) << log;
        EXPECT_NE(log.find("Configuration: the running job could not start at the session's end"),
                  std::string::npos)
            << log;
        // Given back, the running state current but its job not running.
        EXPECT_TRUE(rig.DeviceFree());
        EXPECT_TRUE(rig.RunningIsCurrent());
        EXPECT_FALSE(RunningJobStarted());

        // A later session opens on it; with the cause gone its end starts
        // the running job again.
        ASSERT_EQ(StartSession(*client), Code::Done);
        EXPECT_TRUE(rig.IsCurrent(*client));
        ASSERT_TRUE(rig.job.acquisition->Start());
        EXPECT_EQ(EndSession(*client), Code::Done);
        EXPECT_TRUE(rig.DeviceFree());
        EXPECT_TRUE(rig.RunningIsCurrent());
        EXPECT_TRUE(RunningJobStarted());
        EXPECT_EQ(rig.Running().CurrentBankId(), Slot);
    }
}

}  // namespace configuration_running_start_failure_test
