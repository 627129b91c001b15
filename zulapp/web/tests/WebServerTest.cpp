// The web server component's start and stop over a Supervisor of fake
// devices: the refusals of a second start and of a stop while stopped, a
// start that cannot listen or has no default environment document, and a
// WebSocket client's connection closed by Stop with a close frame.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "ConfigurationInterface.hpp"
#include "RuntimeFakeDevices.h"
#include "StartupParameters.hpp"
#include "Supervisor.hpp"
#include "ThreadPoolTestSupport.h"
#include "WebServer.hpp"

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
    return settings;
}

int ConnectLoopback(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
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

TEST_F(WebServerTest, StopClosesAnOpenConnectionWithACloseFrameAndItsSession) {
    const SharedPtr<WebServer> server = Built(TestSettings());
    ASSERT_TRUE(server->Start());
    const int fd = ConnectLoopback(server->Port());
    ASSERT_GE(fd, 0);
    const std::string request =
        "GET /ws/thrift?Client-GUID=tab HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    std::string head;
    char byte = 0;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &byte, 1, 0) == 1) {
        head += byte;
    }
    ASSERT_EQ(head.rfind("HTTP/1.1 101", 0), 0u) << head;
    EXPECT_EQ(server->ConnectionCount(), 1u);
    EXPECT_EQ(server->SessionCount(), 1u);

    EXPECT_TRUE(server->Stop());
    EXPECT_EQ(server->ConnectionCount(), 0u);
    EXPECT_EQ(server->SessionCount(), 0u);
    // The close frame: FIN and opcode 8, two payload bytes of zero.
    char frame[4] = {};
    std::size_t got = 0;
    while (got < sizeof frame) {
        const ssize_t n = ::recv(fd, frame + got, sizeof frame - got, 0);
        if (n <= 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    EXPECT_EQ(std::string(frame, got), std::string("\x88\x02\x00\x00", 4));
    ::close(fd);
}

}  // namespace
