// The TCP transport server's PLC port on loopback with the fake operations:
// socat as the PLC, each connection's driver finalized when it ends, the
// PLC port held by another listener (socat TCP-LISTEN) failing the start with
// nothing left open, the connection limit, and the stop of open connections.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "CapturedOutput.hpp"
#include "CommandRun.hpp"
#include "FakePlcOperations.hpp"
#include "ServerRig.hpp"
#include "ThreadPoolTestSupport.h"

namespace {

using ORK710_NS::TCPTransportServer;
using terminaltest::ServerRig;
using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::SharedPtr;

SharedPtr<ORK710_NS::IPLCOperations> FakeOperations(const SharedPtr<VivedOzuzoveDezezazudNs::WaitToken>&,
                                                    const SharedPtr<ORK710_NS::Supervisor>&) {
    return SharedPtr<ORK710_NS::IPLCOperations>(MakeShared<plctest::FakePlcOperations>());
}

TCPTransportServer::Settings PlcSettings() {
    TCPTransportServer::Settings settings;
    settings.createPlcOperations = &FakeOperations;
    settings.plcPort = 0;
    settings.maxPlcConnections = 2;
    return settings;
}

int ConnectTo(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One request and its whole reply line.
std::string Ask(int fd, const std::string& request) {
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        return {};
    }
    std::string reply;
    char byte;
    while (reply.size() < 2 || reply.compare(reply.size() - 2, 2, "\r\n") != 0) {
        if (::recv(fd, &byte, 1, 0) != 1) {
            break;
        }
        reply.push_back(byte);
    }
    return reply;
}

bool Closed(int fd) {
    char byte;
    return ::recv(fd, &byte, 1, 0) <= 0;
}

bool Settled(ServerRig& rig) {
    return runtimetest::Eventually(
        [&rig] { return rig.server->DriverCount() == 0 && rig.supervisor->FinalizationQueueLength() == 0; });
}

class PlcPortTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(runtimetest::EnsureRuntime()); }
};

TEST_F(PlcPortTest, SocatIsAnsweredAndTheDriverFinalized) {
    thrifttest::CapturedOutput captured;
    ServerRig rig(PlcSettings());
    ASSERT_TRUE(rig.Ready());
    ASSERT_NE(rig.server->PlcPort(), 0);
    const thrifttest::CommandRun run = thrifttest::RunCommand(
        "printf 'GTDVCS\\r\\n' | socat -t 30 - TCP:127.0.0.1:" + std::to_string(rig.server->PlcPort()) +
        " | od -An -c | tr -s ' '");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, " G T D V C S ; 0 ; 0 \\r \\n\n");
    EXPECT_TRUE(Settled(rig));
    const std::string log = captured.Take();
    EXPECT_EQ(thrifttest::CountOf(log, "PLC Interface: Starting"), 1);
    EXPECT_EQ(thrifttest::CountOf(log, "PLC Interface: Stopping"), 1);
}

TEST_F(PlcPortTest, APlcPortHeldElsewhereFailsTheStartAndLeavesNothingOpen) {
    // socat holds a port on loopback; the server is told to listen there.
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        ::dup2(pipeFds[1], 2);
        ::execlp("socat", "socat", "-d", "-d", "TCP-LISTEN:0,bind=127.0.0.1,reuseaddr", "EXEC:/bin/true",
                 static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    // socat says where it listens: "listening on AF=2 127.0.0.1:<port>".
    std::string said;
    uint16_t held = 0;
    char chunk[256];
    while (held == 0) {
        const ssize_t n = ::read(pipeFds[0], chunk, sizeof(chunk));
        if (n <= 0) {
            break;
        }
        said.append(chunk, static_cast<size_t>(n));
        const size_t at = said.find("127.0.0.1:");
        if (at != std::string::npos && said.find('\n', at) != std::string::npos) {
            held = static_cast<uint16_t>(std::stoi(said.substr(at + 10)));
        }
    }
    ::close(pipeFds[0]);
    ASSERT_NE(held, 0) << said;

    ServerRig rig;
    ASSERT_TRUE(rig.Ready());
    ASSERT_TRUE(rig.server->Stop());
    TCPTransportServer::Settings settings = PlcSettings();
    settings.address = "127.0.0.1";
    settings.configurationPort = 0;
    settings.plcPort = held;
    auto server = MakeShared<TCPTransportServer>(settings);
    ASSERT_TRUE(server);
    server->Build(rig.supervisor);
    EXPECT_FALSE(server->Start());
    EXPECT_FALSE(server->IsStarted());
    // The configuration listener opened before it was closed again.
    EXPECT_EQ(server->ConfigurationPort(), 0);
    EXPECT_EQ(server->PlcPort(), 0);
    ::kill(holder, SIGTERM);
    int status = 0;
    (void)::waitpid(holder, &status, 0);
}

TEST_F(PlcPortTest, LimitAndStop) {
    thrifttest::CapturedOutput captured;
    ServerRig rig(PlcSettings());
    ASSERT_TRUE(rig.Ready());
    const uint16_t port = rig.server->PlcPort();
    const int first = ConnectTo(port);
    const int second = ConnectTo(port);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    EXPECT_EQ(Ask(first, "GTDVCS\r\n"), "GTDVCS;0;0\r\n");
    EXPECT_EQ(Ask(second, "bnkst\r\n"), "bnkst;14\r\n");
    // A third beyond the limit of two is closed at once.
    const int third = ConnectTo(port);
    ASSERT_GE(third, 0);
    EXPECT_TRUE(Closed(third));
    // Stop ends the open ones.
    ASSERT_TRUE(rig.server->Stop());
    EXPECT_TRUE(Closed(first));
    EXPECT_TRUE(Closed(second));
    EXPECT_TRUE(Settled(rig));
    for (int fd : {first, second, third}) {
        ::close(fd);
    }
    const std::string log = captured.Take();
    EXPECT_EQ(thrifttest::CountOf(log, "PLC Interface: connection refused"), 1);
}

}  // namespace
