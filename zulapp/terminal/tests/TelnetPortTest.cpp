// The TCP transport server's telnet port on loopback: two clients served at
// once, each with its own greeting and session; "close" ends one and its
// driver is finalized; the server's stop ends a session that waits for a line
// without a reply.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "ReservedArea.hpp"
#include "ServerRig.hpp"
#include "ThreadPoolTestSupport.h"

namespace telnet_port_test {

namespace {

using ORK710_NS::TCPTransportServer;
using terminaltest::ConnectTo;
using terminaltest::ServerRig;

// Reads until the text received ends with end, or the connection ends.
std::string ReadUntil(int fd, const std::string& end) {
    std::string text;
    char byte;
    while (text.size() < end.size() || text.compare(text.size() - end.size(), end.size(), end) != 0) {
        if (::recv(fd, &byte, 1, 0) != 1) {
            break;
        }
        text.push_back(byte);
    }
    return text;
}

bool Send(int fd, const std::string& text) {
    return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

TEST(TelnetPortTest, TwoSessionsCloseAndStop) {
    TCPTransportServer::Settings settings;
    settings.telnetPort = 0;
    ServerRig rig(settings);
    ASSERT_TRUE(rig.Ready());
    ASSERT_NE(rig.server->TelnetPort(), 0);
    const std::string family = ReservedArea::PublicFamilyName().GetBuffer();
    const std::string prompt = family + ">";
    const int a = ConnectTo(rig.server->TelnetPort());
    const int b = ConnectTo(rig.server->TelnetPort());
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    for (int fd : {a, b}) {
        EXPECT_EQ(ReadUntil(fd, prompt), "Welcome at " + family + " telnet server\r\n\r\n" + prompt);
    }
    ASSERT_TRUE(Send(a, "Help\r\n"));
    EXPECT_EQ(ReadUntil(a, prompt), "Help\r\nInvalid command\r\n" + prompt);
    // b's history is its own: the recall finds nothing and redraws nothing.
    ASSERT_TRUE(Send(b, "\033[Ahelp\r\n"));
    EXPECT_EQ(ReadUntil(b, prompt).substr(0, 23), "help\r\nValid Commands:\r\n");
    EXPECT_EQ(rig.server->DriverCount(), 2u);

    ASSERT_TRUE(Send(a, "close\r\n"));
    EXPECT_EQ(ReadUntil(a, "never"), "close\r\nBye\r\n");
    EXPECT_TRUE(runtimetest::Eventually([&rig] { return rig.server->DriverCount() == 1; }));

    // b waits for its next line when the server stops.
    ASSERT_TRUE(rig.server->Stop());
    EXPECT_EQ(ReadUntil(b, "never"), "");
    EXPECT_TRUE(runtimetest::Eventually(
        [&rig] { return rig.server->DriverCount() == 0 && rig.supervisor->FinalizationQueueLength() == 0; }));
    ::close(a);
    ::close(b);
}

}  // namespace

}  // namespace telnet_port_test
