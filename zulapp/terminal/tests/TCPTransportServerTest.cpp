// The TCP transport server's configuration port on loopback, with raw
// sockets as clients: start and stop, a port in use, connections served and
// finalized, the connection limit, the time-out and the stop of open
// connections.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ServerRig.hpp"
#include "ThreadPoolTestSupport.h"

namespace {

using ORK710_NS::TCPTransportServer;
using terminaltest::ServerRig;
using VivedOzuzoveDezezazudNs::MakeShared;

// One call answered in full on the connection.
bool Served(int fd) { return terminaltest::CallTimeStamp(fd); }

// The server has closed the connection (end of stream or reset).
bool Closed(int fd) {
    char byte;
    return ::recv(fd, &byte, 1, 0) <= 0;
}

class TCPTransportServerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(runtimetest::EnsureRuntime()); }
    void TearDown() override {
        for (int fd : clients) {
            ::close(fd);
        }
    }
    int Client(ServerRig& rig) {
        const int fd = rig.Connect();
        if (fd >= 0) {
            clients.push_back(fd);
        }
        return fd;
    }
    // Every driver reported finished and finalized.
    static bool Settled(ServerRig& rig) {
        return runtimetest::Eventually([&rig] {
            return rig.server->DriverCount() == 0 && rig.supervisor->FinalizationQueueLength() == 0;
        });
    }

    std::vector<int> clients;
};

TEST_F(TCPTransportServerTest, StartAndStopAlternate) {
    ServerRig rig;
    ASSERT_TRUE(rig.Ready());
    EXPECT_TRUE(rig.server->IsStarted());
    EXPECT_FALSE(rig.server->Start());
    EXPECT_TRUE(rig.server->Stop());
    EXPECT_FALSE(rig.server->IsStarted());
    EXPECT_FALSE(rig.server->Stop());
    // A new start listens again, with a new token.
    ASSERT_TRUE(rig.server->Start());
    const int fd = Client(rig);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(Served(fd));
}

TEST_F(TCPTransportServerTest, APortInUseFailsTheStartAndLeavesNothingOpen) {
    ServerRig rig;
    ASSERT_TRUE(rig.Ready());
    // The rig's port is taken: a second server cannot listen there.
    TCPTransportServer::Settings settings;
    settings.address = "127.0.0.1";
    settings.configurationPort = rig.Port();
    auto second = MakeShared<TCPTransportServer>(settings);
    ASSERT_TRUE(second);
    second->Build(rig.supervisor);
    EXPECT_FALSE(second->Start());
    EXPECT_FALSE(second->IsStarted());
    EXPECT_FALSE(second->Stop());
    // Once the port is free the same server starts there.
    ASSERT_TRUE(rig.server->Stop());
    EXPECT_TRUE(second->Start());
    EXPECT_EQ(second->ConfigurationPort(), rig.Port());
    EXPECT_TRUE(second->Stop());
}

TEST_F(TCPTransportServerTest, ConnectionsAreServedSideBySideAndFinalizedWhenTheyEnd) {
    ServerRig rig;
    ASSERT_TRUE(rig.Ready());
    std::vector<int> open;
    for (int i = 0; i < 3; ++i) {
        open.push_back(Client(rig));
        ASSERT_GE(open.back(), 0);
    }
    for (int fd : open) {
        EXPECT_TRUE(Served(fd));
    }
    EXPECT_EQ(rig.server->DriverCount(), 3u);
    for (int fd : open) {
        ::shutdown(fd, SHUT_RDWR);
    }
    EXPECT_TRUE(Settled(rig));
}

TEST_F(TCPTransportServerTest, OneConnectionBeyondTheLimitIsClosedAtOnce) {
    TCPTransportServer::Settings settings;
    settings.maxConfigurationConnections = 2;
    ServerRig rig(settings);
    ASSERT_TRUE(rig.Ready());
    const int first = Client(rig);
    const int second = Client(rig);
    ASSERT_TRUE(first >= 0 && second >= 0);
    ASSERT_TRUE(Served(first));
    ASSERT_TRUE(Served(second));
    const int third = Client(rig);
    ASSERT_GE(third, 0);
    EXPECT_TRUE(Closed(third));
    // The others go on; once one has gone a new client is served again.
    EXPECT_TRUE(Served(first));
    EXPECT_TRUE(Served(second));
    ::shutdown(first, SHUT_RDWR);
    ASSERT_TRUE(runtimetest::Eventually([&rig] { return rig.server->DriverCount() == 1; }));
    const int fourth = Client(rig);
    ASSERT_GE(fourth, 0);
    EXPECT_TRUE(Served(fourth));
}

TEST_F(TCPTransportServerTest, ASilentConnectionEndsAfterTheTimeOut) {
    ServerRig rig({}, 100);
    ASSERT_TRUE(rig.Ready());
    const int silent = Client(rig);
    ASSERT_GE(silent, 0);
    EXPECT_TRUE(Closed(silent));
    EXPECT_TRUE(Settled(rig));
}

TEST_F(TCPTransportServerTest, StopAndTheDestructorEndOpenConnections) {
    ServerRig rig({}, 0);
    ASSERT_TRUE(rig.Ready());
    const int open = Client(rig);
    ASSERT_GE(open, 0);
    ASSERT_TRUE(Served(open));
    ASSERT_TRUE(rig.server->Stop());
    EXPECT_TRUE(Closed(open));
    EXPECT_TRUE(Settled(rig));

    // Released while a connection is open: the destructor stops the server
    // and the driver, still running, reports to no server.
    ASSERT_TRUE(rig.server->Start());
    const int late = Client(rig);
    ASSERT_GE(late, 0);
    ASSERT_TRUE(Served(late));
    rig.server.Reset();
    EXPECT_TRUE(Closed(late));
    EXPECT_TRUE(runtimetest::Eventually([&rig] { return rig.supervisor->FinalizationQueueLength() == 0; }));
}

// An accept thread that does not start in time (the start timeout set to
// give up at once; whether the new task runs first is up to the scheduler,
// so the start is tried until it fails): Start fails, the listener is
// closed, and the next Start works. A start that succeeds must serve.
TEST_F(TCPTransportServerTest, AnAcceptThreadThatCannotStartFailsTheStart) {
    using VivedOzuzoveDezezazudNs::Threading::Thread;
    ServerRig rig;
    ASSERT_TRUE(rig.Ready());
    ASSERT_TRUE(rig.server->Stop());
    const long timeout = Thread::GetStartTimeoutUs();
    bool failed = false;
    for (int attempt = 0; attempt < 100 && !failed; ++attempt) {
        Thread::SetStartTimeoutUs(0);
        failed = !rig.server->Start();
        // The connection's own threads start with the usual timeout.
        Thread::SetStartTimeoutUs(timeout);
        if (!failed) {
            const int fd = Client(rig);
            ASSERT_GE(fd, 0);
            const timeval limit{20L * ZUL_TEST_TIME_SCALE, 0};
            (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            ASSERT_TRUE(Served(fd)) << "a started server without its accept thread";
            ASSERT_TRUE(rig.server->Stop());
        }
    }
    if (!failed) {
        GTEST_SKIP() << "every accept thread ran before its start gave up";
    }
    EXPECT_FALSE(rig.server->IsStarted());
    EXPECT_FALSE(rig.server->Stop());
    const int refused = rig.Connect();
    EXPECT_LT(refused, 0) << "the listener of the failed start is closed";
    if (refused >= 0) {
        ::close(refused);
    }
    ASSERT_TRUE(rig.server->Start());
    const int fd = Client(rig);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(Served(fd));
}

// Both ports' accept loops: an accept that gives no connection (no descriptor
// left, a connection aborted) is retried; only the stop token ends the loop.
TEST(AcceptUntilStopped, AFailedAcceptIsRetriedUntilTheStopToken) {
    using Thrift::Transport::TSocket;
    using VivedOzuzoveDezezazudNs::SharedPtr;
    auto token = MakeShared<VivedOzuzoveDezezazudNs::WaitTokenSource>();
    ASSERT_TRUE(token);
    // Two failures, a connection, a failure, and the stop at the fifth.
    int accepts = 0;
    int served = 0;
    ORK710_NS::AcceptUntilStopped(
        *token,
        [&] {
            ++accepts;
            if (accepts == 5) {
                (void)token->Cancel();
            }
            return accepts == 3 ? MakeShared<TSocket>(SharedPtr<VivedOzuzoveDezezazudNs::Networking::Sockets::Socket>())
                                : SharedPtr<TSocket>();
        },
        [&](const SharedPtr<TSocket>& socket) {
            EXPECT_TRUE(socket);
            ++served;
        },
        1000);
    EXPECT_EQ(accepts, 5);
    EXPECT_EQ(served, 1);

    // The pause between failures waits on the token: a stop during an
    // unbounded pause ends the loop.
    auto stop = MakeShared<VivedOzuzoveDezezazudNs::WaitTokenSource>();
    ASSERT_TRUE(stop);
    std::thread stopper;
    ORK710_NS::AcceptUntilStopped(
        *stop,
        [&] {
            if (!stopper.joinable()) {
                stopper = std::thread([&stop] { (void)stop->Cancel(); });
            }
            return SharedPtr<TSocket>();
        },
        [](const SharedPtr<TSocket>&) { ADD_FAILURE() << "nothing was accepted"; }, -1);
    stopper.join();
}

}  // namespace
