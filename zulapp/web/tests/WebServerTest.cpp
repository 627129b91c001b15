// The web server component's start and stop over a Supervisor of fake
// devices: the refusals of a second start and of a stop while stopped, a
// start that cannot listen or has no default environment document, the
// listen backlog, a WebSocket client's connection closed by Stop with a
// close frame, many connections dropped with calls in flight, and the bound
// on every request head.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ConfigurationInterface.hpp"
#include "LoopbackDriver.hpp"
#include "PeerScripts.hpp"
#include "RuntimeFakeDevices.h"
#include "StartupParameters.hpp"
#include "Supervisor.hpp"
#include "ThreadPoolTestSupport.h"
#include "WebServer.hpp"
#include "WebSocketTestClient.hpp"

namespace web_server_test {

namespace {

using ORK710_NS::WebServer;
using VivedOzuzoveDezezazudNs::BytesBuffer;
using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::SharedPtr;

bool WriteDocument(const SharedPtr<ORK710_NS::Supervisor>&, SharedPtr<BytesBuffer>& document) {
    document = MakeShared<BytesBuffer>("<environment/>", 14);
    return true;
}

bool NoDocument(const SharedPtr<ORK710_NS::Supervisor>&, SharedPtr<BytesBuffer>&) { return false; }

WebServer::Settings TestSettings() {
    WebServer::Settings settings;
    settings.address = "127.0.0.1";
    settings.port = 0;
    settings.documentRoot = "/tmp";
    settings.workerThreads = 2;
    settings.registerServerThreads = false;
    settings.buildInterface = [](ORK710_NS::ConfigurationInterface&, const SharedPtr<ORK710_NS::Supervisor>&) {};
    settings.writeDefaultEnvironment = WriteDocument;
    settings.renderHardwareInfo = [](const SharedPtr<ORK710_NS::Supervisor>&, SharedPtr<BytesBuffer>& document) {
        document = MakeShared<BytesBuffer>("<hardwareinfo/>", 15);
        return true;
    };
    return settings;
}

class WebServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(runtimetest::EnsureRuntime());
        CommandLineSettings data;
        data.timeoutMs = 5000;
        supervisor = MakeShared<ORK710_NS::Supervisor>(context, data);
        ASSERT_TRUE(supervisor && supervisor->StartFinalizationQueue());
    }
    void TearDown() override {
        if (supervisor) {
            (void)supervisor->StopFinalizationQueue();
        }
    }
    SharedPtr<WebServer> Built(const WebServer::Settings& settings) {
        SharedPtr<WebServer> server = MakeShared<WebServer>(settings);
        server->Build(supervisor);
        return server;
    }

    runtimetest::FakeContext context;
    SharedPtr<ORK710_NS::Supervisor> supervisor;
};

TEST_F(WebServerTest, StartsOnceStopsOnceAndStartsAgain) {
    const SharedPtr<WebServer> server = Built(TestSettings());
    EXPECT_FALSE(server->Stop());
    EXPECT_FALSE(server->GetDefaultEnvironmentDocument());
    ASSERT_TRUE(server->Start());
    EXPECT_TRUE(server->IsStarted());
    EXPECT_NE(server->Port(), 0);
    EXPECT_FALSE(server->Start());
    ASSERT_TRUE(server->GetDefaultEnvironmentDocument());
    EXPECT_EQ(server->GetDefaultEnvironmentDocument()->GetLength(), 14);
    EXPECT_TRUE(server->Stop());
    EXPECT_FALSE(server->IsStarted());
    EXPECT_FALSE(server->Stop());
    EXPECT_TRUE(server->Start());
    EXPECT_TRUE(server->Stop());
}

TEST_F(WebServerTest, DoesNotStartWithoutItsDocumentOrItsPort) {
    WebServer::Settings noDocument = TestSettings();
    noDocument.writeDefaultEnvironment = NoDocument;
    const SharedPtr<WebServer> documentless = Built(noDocument);
    EXPECT_FALSE(documentless->Start());
    EXPECT_FALSE(documentless->IsStarted());

    // The port of a running server is taken.
    const SharedPtr<WebServer> first = Built(TestSettings());
    ASSERT_TRUE(first->Start());
    WebServer::Settings samePort = TestSettings();
    samePort.port = first->Port();
    const SharedPtr<WebServer> second = Built(samePort);
    EXPECT_FALSE(second->Start());
    EXPECT_FALSE(second->IsStarted());
    EXPECT_TRUE(first->Stop());
}

// ss names the listener's backlog in its send queue column: the system's
// usual one, as the kernel caps it.
TEST_F(WebServerTest, ListensWithTheSystemsUsualBacklog) {
    const SharedPtr<WebServer> server = Built(TestSettings());
    ASSERT_TRUE(server->Start());
    int status = -1;
    const std::string line =
        webtest::PeerOutput("ss -Hltn 'sport = :" + std::to_string(server->Port()) + "' 2>&1", status);
    EXPECT_TRUE(server->Stop());
    ASSERT_EQ(status, 0) << line;
    int cap = SOMAXCONN;
    std::ifstream("/proc/sys/net/core/somaxconn") >> cap;
    char state[16] = "";
    int queued = -1;
    int backlog = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "%15s %d %d", state, &queued, &backlog), 3) << line;
    EXPECT_EQ(backlog, std::min(SOMAXCONN, cap)) << line;
}

TEST_F(WebServerTest, StopClosesAnOpenConnectionWithACloseFrameAndItsSession) {
    const SharedPtr<WebServer> server = Built(TestSettings());
    ASSERT_TRUE(server->Start());
    webtest::WebSocketClient client(server->Port(), "/ws/thrift?Client-GUID=tab");
    ASSERT_TRUE(client.Upgraded()) << client.Status();
    EXPECT_EQ(server->ConnectionCount(), 1u);
    EXPECT_EQ(server->SessionCount(), 1u);

    EXPECT_TRUE(server->Stop());
    EXPECT_EQ(server->ConnectionCount(), 0u);
    EXPECT_EQ(server->SessionCount(), 0u);
    std::string payload;
    int opcode = 0;
    ASSERT_TRUE(client.Receive(payload, &opcode));
    EXPECT_EQ(opcode, 8);
    // 1001: the server goes away.
    EXPECT_EQ(payload, std::string("\x03\xE9", 2));
}

TEST_F(WebServerTest, ConnectionsDroppedWithCallsInFlightEndAndTheServerServesOn) {
    // A dropped connection may still be listed when the next one comes: the
    // shares stay out of the way, the two workers bound the connections.
    WebServer::Settings settings = TestSettings();
    settings.thriftSockets = 8;
    settings.perClient = 8;
    const SharedPtr<WebServer> server = Built(settings);
    ASSERT_TRUE(server->Start());
    const std::string call = rpctest::LoopbackDriver::Call("GetCurrentTimeStamp", 1);
    for (int cycle = 0; cycle < 500; ++cycle) {
        webtest::WebSocketClient client(server->Port(), "/ws/thrift?Client-GUID=tab" + std::to_string(cycle % 4));
        ASSERT_TRUE(client.Upgraded()) << client.Status();
        for (int pipelined = 0; pipelined < 3; ++pipelined) {
            (void)client.Send(call);
        }
        client.Abort();
    }
    webtest::WebSocketClient last(server->Port(), "/ws/thrift?Client-GUID=tab0");
    ASSERT_TRUE(last.Send(call));
    std::string reply;
    ASSERT_TRUE(last.Receive(reply));
    // A reply (type 2) of the strict form: header, name, sequence id, i64, stop.
    EXPECT_EQ(reply.size(), 8u + 19 + 4 + 11 + 1);
    EXPECT_EQ(reply.substr(0, 4), std::string("\x80\x01\x00\x02", 4));
    last.Abort();
    EXPECT_TRUE(runtimetest::Eventually([&server] { return server->ConnectionCount() == 0; }));
    EXPECT_TRUE(server->Stop());
}

// Clients that send a request's head a line at a time and connect again
// when dropped, on threads of their own until the end of their scope.
class SlowHeads {
public:
    SlowHeads(uint16_t port, int count) {
        for (int i = 0; i < count; ++i) {
            threads_.emplace_back([this, port] {
                while (!stop_.load()) {
                    const int fd = rpctest::ConnectLoopback(port);
                    bool open = fd >= 0 && ::send(fd, "GET / HTTP/1.1\r\n", 16, MSG_NOSIGNAL) == 16;
                    while (open && !stop_.load()) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(50));
                        open = ::send(fd, "X: y\r\n", 6, MSG_NOSIGNAL) == 6;
                    }
                    if (fd >= 0) {
                        ::close(fd);
                    }
                }
            });
        }
    }
    ~SlowHeads() {
        stop_.store(true);
        for (std::thread& thread : threads_) {
            thread.join();
        }
    }

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

// Twice as many slow heads as workers: each holds a worker for the head's
// bound only (not for "-to"), so a document request and a WebSocket
// handshake are each answered within a second, a bound only held workers
// break.
TEST_F(WebServerTest, ClientsSendingSlowHeadsLockNoOneOut) {
    WebServer::Settings settings = TestSettings();
    settings.workerThreads = 4;
    settings.headerTimeoutMs = 200;
    const SharedPtr<WebServer> server = Built(settings);
    ASSERT_TRUE(server->Start());
    const uint16_t port = server->Port();
    const SlowHeads slow(port, 8);
    // The slow heads hold every worker by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    using Clock = std::chrono::steady_clock;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        Clock::time_point start = Clock::now();
        const int fd = rpctest::ConnectLoopback(port);
        ASSERT_GE(fd, 0);
        const std::string request = "GET /defaults/Environment.xml HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
        char head[12] = {};
        const ssize_t got = ::recv(fd, head, sizeof head, MSG_WAITALL);
        ::close(fd);
        EXPECT_EQ(std::string(head, got > 0 ? static_cast<std::size_t>(got) : 0), "HTTP/1.1 200");
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(1)) << "document request";

        start = Clock::now();
        webtest::WebSocketClient socket(port, "/ws/thrift?Client-GUID=probe");
        EXPECT_TRUE(socket.Upgraded()) << socket.Status();
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(1)) << "WebSocket handshake";
    }
}

// A request head that stops coming is ended after the head's bound, on a
// new connection and on a kept one alike (a kept connection waits no
// longer for its next request than a new one for its first), however long
// the communication time-out "-to".
TEST_F(WebServerTest, EveryRequestHeadHasTheHeadsBound) {
    (void)supervisor->StopFinalizationQueue();
    CommandLineSettings data;
    data.timeoutMs = static_cast<uint32_t>(10 * runtimetest::kGenerousUs / 1000);
    supervisor = MakeShared<ORK710_NS::Supervisor>(context, data);
    ASSERT_TRUE(supervisor && supervisor->StartFinalizationQueue());
    WebServer::Settings settings = TestSettings();
    settings.headerTimeoutMs = 200;
    const SharedPtr<WebServer> server = Built(settings);
    ASSERT_TRUE(server->Start());
    const std::string document = "GET /defaults/Environment.xml HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    struct Case {
        const char* name;
        int served;        // whole requests before
        const char* rest;  // then
    };
    const Case cases[] = {
        {"the first head, cut short", 0, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"},
        {"the next head, cut short", 1, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"},
        {"no next head", 2, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int fd = rpctest::ConnectLoopback(server->Port());
        ASSERT_GE(fd, 0);
        const timeval limit{static_cast<time_t>(runtimetest::kGenerousUs / 1000000), 0};
        ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
        std::string received;
        char data[4096];
        for (int i = 0; i < c.served; ++i) {
            ASSERT_TRUE(rpctest::SendAll(fd, document));
            // Each answer ends with the document's 14 bytes.
            const std::size_t before = received.size();
            while (received.size() < before + 14 || received.compare(received.size() - 14, 14, "<environment/>") != 0) {
                const ssize_t n = ::recv(fd, data, sizeof data, 0);
                ASSERT_GT(n, 0) << "request " << i << " answered on the kept connection";
                received.append(data, static_cast<std::size_t>(n));
            }
        }
        ASSERT_TRUE(rpctest::SendAll(fd, c.rest));
        // What follows, if anything, then the end.
        ssize_t n = 0;
        while ((n = ::recv(fd, data, sizeof data, 0)) > 0) {
        }
        EXPECT_TRUE(n == 0 || errno == ECONNRESET) << "still open after " << limit.tv_sec << " s: " << std::strerror(errno);
        ::close(fd);
    }
    EXPECT_TRUE(server->Stop());
}

}  // namespace

}  // namespace web_server_test
