// Clients racing for the device: sessions opened, jobs loaded and
// committed, sessions ended and clients dropped with their session open, on
// several threads at once. Run under ThreadSanitizer too (make check-tsan).
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "ConfigurationTestSupport.hpp"

namespace configuration_stress_test {

using namespace configtest;

class ConfigurationStressTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(rig.SetUp()); }
    void TearDown() override { rig.TearDown(); }

    SessionRig rig;
};

TEST_F(ConfigurationStressTest, ClientsRacingSessionsLeaveTheRunningStateAndNoOwner) {
    ASSERT_TRUE(rig.job.StoreBank(3));
    constexpr int Threads = 4;
    constexpr int Rounds = 12;
    std::atomic<int> sessions{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < Threads; ++t) {
        clients.emplace_back([&, t] {
            for (int round = 0; round < Rounds; ++round) {
                SharedPtr<ConfigurationInterface> client = rig.Client(t % 2 == 0 ? "guid" : nullptr);
                if (StartSession(*client) != Code::Done) {
                    continue;
                }
                ++sessions;
                (void)Locked(*client, [&] { return client->LoadJob(3); });
                switch ((t + round) % 3) {
                    case 0:
                        (void)client->EndConfiguration();
                        (void)EndSession(*client);
                        break;
                    case 1:
                        (void)CancelSession(*client);
                        break;
                    default:
                        // Dropped with its session and job open.
                        break;
                }
                (void)client->KeepAlive();
            }
        });
    }
    for (std::thread& client : clients) {
        client.join();
    }
    EXPECT_GT(sessions.load(), 0);
    EXPECT_TRUE(rig.DeviceFree());
    EXPECT_TRUE(rig.RunningIsCurrent());
    EXPECT_TRUE(rig.Running().IsStarted());
    EXPECT_EQ(rig.web->GetOwner().Get(), rig.Running().OutputToken().Get());
}

}  // namespace configuration_stress_test
