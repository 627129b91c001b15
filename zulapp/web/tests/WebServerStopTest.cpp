// The web server stops at once, with its time-outs set long: neither the
// HTTP server's listening thread nor a worker that holds an idle keep-alive
// connection makes the stop wait.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "RuntimeFakeDevices.h"
#include "SocketExchange.hpp"
#include "StartupParameters.hpp"
#include "Supervisor.hpp"
#include "ThreadPoolTestSupport.h"
#include "WebServer.hpp"
#include "WebServerTestSettings.hpp"

namespace web_server_stop_test {

namespace {

using ORK710_NS::WebServer;
using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::SharedPtr;

// A connection that has had one answer and stays open, idle.
int IdleKeepAliveConnection(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
        return fd;
    }
    const std::string request = "GET /defaults/Environment.xml HTTP/1.1\r\nHost: camera\r\n\r\n";
    std::string answer;
    char buffer[4096];
    // The document "<environment/>" ends the answer.
    while (webtest::SendAll(fd, request.data(), request.size()) && answer.find("<environment/>") == std::string::npos) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) {
            break;
        }
        answer.append(buffer, static_cast<std::size_t>(got));
        if (answer.find("<environment/>") != std::string::npos) {
            break;
        }
    }
    EXPECT_NE(answer.find("<environment/>"), std::string::npos) << answer;
    return fd;
}

TEST(WebServerStop, StopsWithoutWaitingOnTheServersPollsOrItsIdleConnections) {
    ASSERT_TRUE(runtimetest::EnsureRuntime());
    runtimetest::FakeContext context;
    CommandLineSettings data;
    // Keep-alive and request time-outs of a minute.
    data.timeoutMs = 60000;
    SharedPtr<ORK710_NS::Supervisor> supervisor = MakeShared<ORK710_NS::Supervisor>(context, data);
    ASSERT_TRUE(supervisor && supervisor->StartFinalizationQueue());
    SharedPtr<WebServer> server = MakeShared<WebServer>(webtest::LoopbackSettings("/tmp", 4));
    server->Build(supervisor);

    // The listening thread polled in quanta of seconds and the workers read
    // idle connections in the same quanta: three stops took several seconds.
    constexpr int Rounds = 3;
    std::chrono::steady_clock::duration stopping{};
    for (int round = 0; round < Rounds; ++round) {
        ASSERT_TRUE(server->Start());
        const int idle = IdleKeepAliveConnection(server->Port());
        const auto begin = std::chrono::steady_clock::now();
        EXPECT_TRUE(server->Stop());
        stopping += std::chrono::steady_clock::now() - begin;
        ::close(idle);
    }
    EXPECT_LT(stopping, std::chrono::seconds(2))
        << Rounds << " stops took "
        << std::chrono::duration_cast<std::chrono::milliseconds>(stopping).count() << " ms";
    (void)supervisor->StopFinalizationQueue();
}

}  // namespace

}  // namespace web_server_stop_test
