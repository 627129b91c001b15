// A close wakes the I/O thread out of its wait for the socket: the UDP
// channel, the TCP server and a connected TCP client each close without
// waiting out the half second their I/O step may wait.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "LoopbackChannel.h"
#include "ZIDUD.TcpClient.hpp"
#include "ZIDUD.TcpServer.hpp"
#include "ZIDUD.Udp.hpp"

namespace channel_stop_test {

namespace {

using namespace zidudtest;
using CommunicationModel::Channels::TcpClient;
using CommunicationModel::Channels::TcpClientConfiguration;
using CommunicationModel::Channels::TcpServer;
using CommunicationModel::Channels::TcpServerConfiguration;
using CommunicationModel::Channels::Udp;
using CommunicationModel::Channels::UdpConfiguration;

SharedPtr<IPEndPoint> Loopback(uint32_t port) { return MakeShared<IPEndPoint>(IPAddress("127.0.0.1"), port); }

SharedPtr<TcpServerConfiguration> ServerOnLoopback() {
    auto configuration = MakeShared<TcpServerConfiguration>();
    configuration->LocalEndPoint(Loopback(0));
    configuration->Backlog = 8;
    return configuration;
}

// One open channel of a kind, its I/O thread in its wait; Close ends it.
struct Kind {
    const char* name;
    std::function<SharedPtr<ChannelWithThread>(uint16_t serverPort)> open;
};

TEST(ChannelStop, ACloseWakesTheIoThreadOutOfItsWait) {
    ASSERT_TRUE(EnsureTiming());
    // The client's peer, listening for the whole test.
    auto serverConfiguration = ServerOnLoopback();
    auto peer = MakeShared<TcpServer>("Peer", NormalPriority());
    ASSERT_TRUE(peer && peer->Configure(serverConfiguration) && peer->Open());
    const uint16_t peerPort = dynamic_cast<IPEndPoint*>(serverConfiguration->LocalEndPoint().Get())->GetPort();

    const Kind kinds[] = {
        {"udp",
         [](uint16_t) {
             auto configuration = MakeShared<UdpConfiguration>();
             configuration->LocalEndPoint(Loopback(0));
             auto channel = MakeShared<Udp>("Udp", NormalPriority());
             return channel && channel->Configure(configuration) && channel->Open()
                        ? SharedPtr<ChannelWithThread>(channel)
                        : SharedPtr<ChannelWithThread>();
         }},
        {"tcp server",
         [](uint16_t) {
             auto channel = MakeShared<TcpServer>("Server", NormalPriority());
             return channel && channel->Configure(ServerOnLoopback()) && channel->Open()
                        ? SharedPtr<ChannelWithThread>(channel)
                        : SharedPtr<ChannelWithThread>();
         }},
        {"connected tcp client",
         [](uint16_t port) {
             auto configuration = MakeShared<TcpClientConfiguration>();
             configuration->RemoteEndPoint(Loopback(port));
             auto channel = MakeShared<TcpClient>("Client", NormalPriority());
             if (!channel || !channel->Configure(configuration) || !channel->Open() ||
                 channel->Send(std::string("x"), SharedPtr<IDataSink>()) != 1 ||
                 !Eventually([&] { return channel->IsOpen(); })) {
                 return SharedPtr<ChannelWithThread>();
             }
             return SharedPtr<ChannelWithThread>(channel);
         }},
    };
    // Each close waited for the rest of a 500 ms wait: eight of them took
    // close to four seconds; woken, they take a few milliseconds each.
    constexpr int Rounds = 8;
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        std::chrono::steady_clock::duration closing{};
        for (int round = 0; round < Rounds; ++round) {
            SharedPtr<ChannelWithThread> channel = kind.open(peerPort);
            ASSERT_TRUE(channel);
            // The I/O thread is in its wait by now.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            const auto begin = std::chrono::steady_clock::now();
            ASSERT_TRUE(channel->Close());
            closing += std::chrono::steady_clock::now() - begin;
            EXPECT_EQ(ChannelWithThread::Stopped, channel->GetThreadState());
        }
        EXPECT_LT(closing, std::chrono::seconds(2))
            << Rounds << " closes took "
            << std::chrono::duration_cast<std::chrono::milliseconds>(closing).count() << " ms";
    }
    ASSERT_TRUE(peer->Close());
}

}  // namespace

}  // namespace channel_stop_test
