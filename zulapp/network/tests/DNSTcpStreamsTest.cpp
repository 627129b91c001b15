// DNS messages over TCP: the length written before each message we send,
// the reader that cuts a received stream at those lengths, whatever its
// segments, holding no more than one message, and the responders' TCP
// server, which loses no byte of a stream when its handling falls behind.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "DNSTcpStreams.hpp"
#include "DNSTcpTestSupport.hpp"
#include "DNSTestSupport.hpp"
#include "GosDesktop.h"
#include "ResponderChannels.hpp"
#include "ThreadPoolTestSupport.h"

namespace dns_tcp_streams_test {

using namespace ORK710_NS;
using namespace dnstest;
using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::CommunicationModel::Channels::TcpServer;
using VivedOzuzoveDezezazudNs::Networking::IEndPoint;
using VivedOzuzoveDezezazudNs::Networking::IPAddress;
using VivedOzuzoveDezezazudNs::Networking::IPEndPoint;

namespace {

using dnstcptest::Framed;

TEST(DNSTcpStreams, EncodeFramedWritesTheLengthBeforeTheMessage) {
    const DNSPacket packet(7, 0, DNSQueries{MakeShared<DNSQuery>("cam.local", DNSTypeA, false)}, DNSAnswers(),
                           DNSAnswers(), DNSAnswers());
    const Bytes plain = EncodeChecked(packet);
    const SharedPtr<BytesBuffer> framed = EncodeFramed(packet);
    ASSERT_TRUE(framed);
    EXPECT_EQ(Framed(plain), FromBuffer(*framed));
}

// Two messages (the second with a pointer into itself) cut at every place
// into two segments, and fed a byte at a time: the same two messages.
TEST(DNSTcpStreams, AnySegmentationYieldsTheSameMessages) {
    const Bytes first = Cat({Bytes{0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0}, Name({"cam", "local"}), Bytes{0, 1, 0, 1}});
    const Bytes second = Cat({Bytes{0, 2, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0}, Name({"orvis"}), Bytes{0, 1, 0, 1},
                              Bytes{0xC0, 12, 0, 255, 0, 1}});
    const Bytes stream = Cat({Framed(first), Framed(second)});
    const std::vector<Bytes> expected = {first, second};
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
        DNSStreamReader reader;
        std::vector<SharedPtr<BytesBuffer>> messages;
        const int head = reader.Feed(stream.data(), static_cast<int32_t>(cut), messages);
        const int tail = reader.Feed(stream.data() + cut, static_cast<int32_t>(stream.size() - cut), messages);
        std::vector<Bytes> got;
        for (const auto& message : messages) {
            got.push_back(FromBuffer(*message));
        }
        EXPECT_EQ(expected, got) << "cut at " << cut;
        EXPECT_NE(DNSStreamReader::Malformed, head);
        EXPECT_EQ(DNSStreamReader::Complete, tail);
        EXPECT_EQ(0, reader.Held());
    }
    DNSStreamReader reader;
    std::vector<SharedPtr<BytesBuffer>> messages;
    for (uint8_t byte : stream) {
        ASSERT_NE(DNSStreamReader::Malformed, reader.Feed(&byte, 1, messages));
    }
    ASSERT_EQ(2u, messages.size());
    EXPECT_EQ(second, FromBuffer(*messages[1]));
}

// A length shorter than a header cannot start a message; the longest
// length is read whole, and what follows it starts the next message: never
// more than one message and its prefix are held.
TEST(DNSTcpStreams, LengthsAreCheckedAndAtMostOneMessageIsHeld) {
    for (uint8_t length : {0, 1, 11}) {
        DNSStreamReader reader;
        std::vector<SharedPtr<BytesBuffer>> messages;
        const Bytes bytes = {0, length, 1, 2, 3};
        EXPECT_EQ(DNSStreamReader::Malformed, reader.Feed(bytes.data(), 5, messages)) << int(length);
        EXPECT_TRUE(messages.empty());
    }
    Bytes stream = Framed(Bytes(65535, 0x5A));
    stream.insert(stream.end(), 5000, 0xFF);
    DNSStreamReader reader;
    std::vector<SharedPtr<BytesBuffer>> messages;
    int32_t most = 0;
    for (size_t at = 0; at < stream.size(); at += 999) {
        const int32_t count = static_cast<int32_t>(std::min<size_t>(999, stream.size() - at));
        ASSERT_NE(DNSStreamReader::Malformed, reader.Feed(stream.data() + at, count, messages));
        most = std::max(most, reader.Held());
    }
    ASSERT_EQ(1u, messages.size());
    EXPECT_EQ(65535, messages[0]->GetLength());
    EXPECT_LE(most, 65537);
    // The next message (65,535 bytes announced) is under way.
    EXPECT_EQ(5000, reader.Held());
}

// A handler of the responders' channels calling a test function.
template <class Base, class... Args>
class Handler : public Base {
public:
    explicit Handler(std::function<void(Args...)> fn) : fn_(std::move(fn)) {}
    void Invoke(Args... args) override { fn_(args...); }
    int Count() const override { return 1; }
    bool Equals(const Base& other) const override { return &other == this; }

private:
    std::function<void(Args...)> fn_;
};
using PeerEvent = Handler<PeerHandler, const SharedPtr<IEndPoint>&>;
using DataEvent = Handler<ChannelDataHandler, const SharedPtr<BytesBuffer>&, const SharedPtr<IEndPoint>&>;

// A loopback port free a moment ago.
uint16_t FreePort() {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof at;
    const bool bound = s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
                       ::getsockname(s, reinterpret_cast<sockaddr*>(&at), &length) == 0;
    if (s >= 0) {
        ::close(s);
    }
    return bound ? ntohs(at.sin_port) : 0;
}

// The server's handling held up while a query arrives a byte per segment,
// far more segments than its mailbox holds: once the handling goes on, the
// query is whole. A server that dropped what its mailbox could not take
// lost bytes of the stream, and the query never completed.
TEST(DNSTcpStreams, TheRespondersServerLosesNoByteWhileItsHandlingIsHeldUp) {
    ASSERT_TRUE(runtimetest::EnsureRuntime() && GOSDESKTOP_InitFineTimer() == GOS_OK &&
                VivedOzuzoveDezezazudNs::InitializeSystemTimer() == 0);
    DNSTcpConnections connections;
    connections.SetTimeout(120000);
    std::mutex mutex;
    std::condition_variable changed;
    bool held = true;
    std::vector<Bytes> messages;
    PeerEvent connected([&](const SharedPtr<IEndPoint>& peer) { connections.Connected(peer); });
    PeerEvent disconnected([&](const SharedPtr<IEndPoint>& peer) { connections.Disconnected(peer); });
    DataEvent data([&](const SharedPtr<BytesBuffer>& bytes, const SharedPtr<IEndPoint>& peer) {
        {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait(lock, [&] { return !held; });
        }
        connections.Serve(peer, *bytes, [&](const SharedPtr<BytesBuffer>& message) {
            std::lock_guard<std::mutex> lock(mutex);
            messages.push_back(FromBuffer(*message));
            return true;
        });
    });
    const uint16_t port = FreePort();
    ASSERT_NE(0, port);
    SharedPtr<TcpServer> server = MakeShared<TcpServer>("DNSTcpTest", runtimetest::NormalPriority());
    ASSERT_TRUE(OpenServer(server, connections, data, connected, disconnected,
                           IPEndPoint(IPAddress("127.0.0.1"), port)));

    // A query of a long name: 260 bytes framed.
    const std::string label(60, 'a');
    const Bytes query =
        Cat({Bytes{0, 9, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0}, Name({label, label, label, label}), Bytes{0, 1, 0, 1}});
    const Bytes framed = Framed(query);
    const int client = dnstcptest::Connect("127.0.0.1", port);
    ASSERT_GE(client, 0);
    for (uint8_t byte : framed) {
        ASSERT_EQ(1, ::send(client, &byte, 1, MSG_NOSIGNAL));
        usleep(2000);
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        held = false;
    }
    changed.notify_all();
    const bool whole = runtimetest::Eventually([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return !messages.empty();
    });
    ::close(client);
    CloseServer(server, connections, data, connected, disconnected);
    ASSERT_TRUE(whole) << "the query did not come through whole";
    EXPECT_EQ(1u, messages.size());
    EXPECT_EQ(query, messages[0]);
}

}  // namespace

}  // namespace dns_tcp_streams_test
