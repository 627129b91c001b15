// The web sessions' user counts and close times on the program's
// MultiDelaysTimer: when an idle session is closed at once, when later, and
// that Stop's closing leaves later guard ends without effect.
#include <atomic>
#include <vector>

#include <gtest/gtest.h>

#include "ConfigurationInterface.hpp"
#include "SystemTimerSetUp.hpp"
#include "ThreadPoolTestSupport.h"
#include "TimerBio.h"
#include "WebSessions.hpp"
#include "ZIDUD.Timer.hpp"

namespace web_sessions_test {

namespace {

using ORK710_NS::WebSession;
using ORK710_NS::WebSessionGuard;
using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::RawPtr;
using VivedOzuzoveDezezazudNs::SharedPtr;

// The web server's close-delay handler: counts its calls and closes the
// session when it is idle.
class CloseHandler final
    : public VivedOzuzoveDezezazudNs::DelegateDetail::InstanceDelegateBase<CloseHandler, const RawPtr&,
                                                                            unsigned long> {
public:
    void Call(const RawPtr& argument, unsigned long) {
        if (argument.ToSharedPtr<WebSession>()->CloseIfIdle()) {
            ++closed;
        }
        ++calls;
    }
    std::atomic<int> calls{0};
    std::atomic<int> closed{0};
};

class WebSessions : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(runtimetest::EnsureRuntime());
        ASSERT_TRUE(webtest::EnsureSystemTimer());
        timer = VivedOzuzoveDezezazudNs::GetSystemTimer();
        session = MakeShared<WebSession>("guid", SharedPtr<ORK710_NS::ConfigurationInterface>(), handler);
        ASSERT_TRUE(session);
    }
    void TearDown() override {
        if (session) {
            session->MarkClosed();
        }
    }

    static constexpr uint64_t Hour = 3600ull * 1000 * 1000;
    CloseHandler handler;
    SharedPtr<VivedOzuzoveDezezazudNs::MultiDelaysTimer> timer;
    SharedPtr<WebSession> session;
};

TEST_F(WebSessions, TheLatestCloseTimeOfItsUsersDecidesWhenAnIdleSessionCloses) {
    enum When : int { AtOnce, InAnHour, AnHourAgo };
    struct Case {
        const char* what;
        std::vector<When> ends;  // the users' close times, in the order they end
        bool closedAtOnce;
    };
    const Case cases[] = {
        {"close time 0", {AtOnce}, true},
        {"a later close time", {InAnHour}, false},
        {"a close time that has passed", {AnHourAgo}, true},
        {"0 after a later time", {InAnHour, AtOnce}, false},
        {"a later time after 0", {AtOnce, InAnHour}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        handler.calls = 0;
        const SharedPtr<WebSession> tried =
            MakeShared<WebSession>(c.what, SharedPtr<ORK710_NS::ConfigurationInterface>(), handler);
        const int pendingBefore = timer->PendingCount();
        {
            std::vector<std::unique_ptr<WebSessionGuard>> guards;
            for (std::size_t user = 0; user < c.ends.size(); ++user) {
                guards.push_back(std::make_unique<WebSessionGuard>(tried));
            }
            EXPECT_EQ(tried->Users(), c.ends.size());
            const uint64_t now = TIMERBIO_GetTimeUs();
            for (std::size_t user = 0; user < c.ends.size(); ++user) {
                guards[user]->SetCloseTime(c.ends[user] == AtOnce ? 0 : c.ends[user] == InAnHour ? now + Hour : 1);
                guards[user].reset();
            }
        }
        EXPECT_EQ(handler.calls, c.closedAtOnce ? 1 : 0);
        EXPECT_EQ(tried->IsClosed(), c.closedAtOnce);
        EXPECT_EQ(timer->PendingCount(), pendingBefore + (c.closedAtOnce ? 0 : 1));
        tried->MarkClosed();
        EXPECT_EQ(timer->PendingCount(), pendingBefore);
    }
}

TEST_F(WebSessions, ANewUserCancelsThePendingCloseAndTheDelayClosesTheIdleSession) {
    const int pendingBefore = timer->PendingCount();
    {
        WebSessionGuard guard(session);
        // Far enough ahead that the next user comes first, even on a loaded
        // machine.
        guard.SetCloseDelay(1000000ull * ZUL_TEST_TIME_SCALE);
    }
    {
        WebSessionGuard guard(session);
        EXPECT_EQ(timer->PendingCount(), pendingBefore);
        // Close at once, but the first user's later time wins: the timer
        // closes the session then.
        guard.SetCloseTime(0);
    }
    EXPECT_TRUE(runtimetest::Eventually([this] { return handler.closed.load() == 1; }));
    EXPECT_TRUE(session->IsClosed());
    EXPECT_EQ(handler.calls, 1);
}

TEST_F(WebSessions, AGuardEndingOnASessionThatStopClosedOnlyLetsGo) {
    const int pendingBefore = timer->PendingCount();
    auto guard = std::make_unique<WebSessionGuard>(session);
    guard->SetCloseDelay(Hour);
    session->MarkClosed();
    guard.reset();
    EXPECT_EQ(handler.calls, 0);
    EXPECT_EQ(timer->PendingCount(), pendingBefore);
    EXPECT_TRUE(session->IsClosed());
}

}  // namespace

}  // namespace web_sessions_test
