// Sockets on loopback: the constructor's combinations, default options and
// their hold rules as the system reports them, bind, listen, accept, connect
// to a refused and to an unanswered port, transfers with a full send buffer
// and an empty receive buffer, a send time-out against a slow reader and a
// peer that reads nothing, peer close, readiness waits on one socket and
// on lists (also above descriptor 1023), and disposal waking blocked calls.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "TimingTestSupport.h"
#include "ZIDUD.Socket.hpp"

namespace socket_test {

namespace {

using namespace VivedOzuzoveDezezazudNs;
using Networking::AddressFamily;
using Networking::IEndPoint;
using Networking::IPAddress;
using Networking::IPEndPoint;
using Networking::Sockets::LingerOption;
using Networking::Sockets::ProtocolType;
using Networking::Sockets::SelectMode;
using Networking::Sockets::Socket;
using Networking::Sockets::SocketError;
using Networking::Sockets::SocketType;
using SocketList = Collections::List<SharedPtr<Socket>>;

constexpr auto Generous = std::chrono::seconds(10 * ZUL_TEST_TIME_SCALE);

SharedPtr<Socket> Tcp() {
    return MakeShared<Socket>(AddressFamily::InterNetwork, SocketType::Stream, ProtocolType::Tcp);
}
SharedPtr<Socket> Udp() {
    return MakeShared<Socket>(AddressFamily::InterNetwork, SocketType::Dgram, ProtocolType::Udp);
}
SharedPtr<IPEndPoint> Loopback(uint32_t port = 0) { return MakeShared<IPEndPoint>(IPAddress("127.0.0.1"), port); }

int IntOption(const Socket& socket, int level, int name) {
    int value = -1;
    socklen_t length = sizeof value;
    if (getsockopt(socket.Handle(), level, name, &value, &length) != 0) {
        return -1000;
    }
    // One-byte options come back in the low byte.
    return length == 1 ? (value & 0xff) : value;
}

bool NonBlocking(const Socket& socket) { return (fcntl(socket.Handle(), F_GETFL) & O_NONBLOCK) != 0; }

class SocketTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(zidudtest::EnsureTiming()); }

    // A listener on loopback with a system-chosen port, written back into its end point.
    SharedPtr<Socket> Listener(int backlog = 8) {
        SharedPtr<Socket> listener = Tcp();
        listenPoint = Loopback();
        if (!listener || listener->Bind(SharedPtr<IEndPoint>(listenPoint)) != SocketError::Success ||
            !listener->Listen(backlog)) {
            return SharedPtr<Socket>();
        }
        return listener;
    }

    // A connected pair: client and the socket the listener accepted; the
    // client's maximum segment size set first when mss > 0.
    // A connected pair; the client's segment size and receive buffer set before it connects
    // when given.
    bool Pair(SharedPtr<Socket>& client, SharedPtr<Socket>& server, int mss = 0, int receiveBuffer = 0) {
        listener = Listener();
        client = Tcp();
        if (client && mss > 0 && setsockopt(client->Handle(), IPPROTO_TCP, TCP_MAXSEG, &mss, sizeof mss) != 0) {
            return false;
        }
        if (client && receiveBuffer > 0 &&
            setsockopt(client->Handle(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer) != 0) {
            return false;
        }
        if (!listener || !client || !client->Connect(SharedPtr<IEndPoint>(listenPoint))) {
            return false;
        }
        if (listener->Poll(10'000'000, SelectMode::SelectRead) != SocketError::Success) {
            return false;
        }
        server = listener->Accept();
        return static_cast<bool>(server);
    }

    SharedPtr<IPEndPoint> listenPoint;
    SharedPtr<Socket> listener;
};

TEST_F(SocketTest, ConstructorCombinations) {
    struct Row {
        AddressFamily family;
        SocketType type;
        ProtocolType protocol;
        bool instanced;
    };
    const Row rows[] = {
        {AddressFamily::InterNetwork, SocketType::Stream, ProtocolType::Tcp, true},
        {AddressFamily::InterNetwork, SocketType::Dgram, ProtocolType::Udp, true},
        {AddressFamily::InterNetwork, SocketType::Stream, ProtocolType::Udp, false},
        {AddressFamily::InterNetwork, SocketType::Dgram, ProtocolType::Tcp, false},
        {AddressFamily::InterNetworkV6, SocketType::Stream, ProtocolType::Tcp, false},
        {AddressFamily::None, SocketType::Dgram, ProtocolType::Udp, false},
        {AddressFamily::InterNetwork, SocketType::Seqpacket, ProtocolType::Tcp, false},
        {AddressFamily::InterNetwork, SocketType::Raw, ProtocolType::IP, false},
        {AddressFamily::InterNetwork, SocketType::Raw, ProtocolType::IcmpV6, false},
        {AddressFamily::InterNetwork, static_cast<SocketType>(9), ProtocolType::Tcp, false},
        {AddressFamily::InterNetwork, SocketType::Stream, static_cast<ProtocolType>(0), false},
    };
    for (const Row& row : rows) {
        SharedPtr<Socket> socket = MakeShared<Socket>(row.family, row.type, row.protocol);
        EXPECT_EQ(row.instanced, static_cast<bool>(socket))
            << static_cast<int>(row.type) << "/" << static_cast<int>(row.protocol);
        if (socket) {
            EXPECT_EQ(static_cast<int>(row.type), IntOption(*socket, SOL_SOCKET, SO_TYPE));
            EXPECT_TRUE((fcntl(socket->Handle(), F_GETFD) & FD_CLOEXEC) != 0);
        }
    }
    // Raw sockets need the right to open them.
    SharedPtr<Socket> raw = MakeShared<Socket>(AddressFamily::InterNetwork, SocketType::Raw, ProtocolType::Icmp);
    if (raw) {
        EXPECT_EQ(SOCK_RAW, IntOption(*raw, SOL_SOCKET, SO_TYPE));
        EXPECT_EQ(IPPROTO_ICMP, IntOption(*raw, SOL_SOCKET, SO_PROTOCOL));
    }
}

TEST_F(SocketTest, DefaultOptionsAsTheSystemSeesThem) {
    SharedPtr<Socket> tcp = Tcp();
    SharedPtr<Socket> udp = Udp();
    ASSERT_TRUE(tcp && udp);
    for (Socket* socket : {tcp.Get(), udp.Get()}) {
        EXPECT_TRUE(NonBlocking(*socket));
        EXPECT_FALSE(socket->Blocking());
        EXPECT_EQ(1, IntOption(*socket, SOL_SOCKET, SO_REUSEADDR));
        EXPECT_EQ(32, IntOption(*socket, IPPROTO_IP, IP_TTL));
        EXPECT_EQ(2 * 8192, IntOption(*socket, SOL_SOCKET, SO_RCVBUF));  // the system doubles it
        EXPECT_EQ(8192, socket->ReceiveBufferSize());
        EXPECT_EQ(0, IntOption(*socket, SOL_SOCKET, SO_KEEPALIVE));
        EXPECT_EQ(0, IntOption(*socket, SOL_SOCKET, SO_BROADCAST));
    }
    EXPECT_EQ(0, IntOption(*tcp, IPPROTO_TCP, TCP_NODELAY));
    EXPECT_EQ(1, IntOption(*udp, IPPROTO_IP, IP_MULTICAST_LOOP));
    EXPECT_EQ(1, IntOption(*udp, IPPROTO_IP, IP_MULTICAST_TTL));
    // Options of the other protocol are held: false and 1.
    EXPECT_TRUE(udp->MulticastLoopback());
    EXPECT_FALSE(tcp->MulticastLoopback());
    EXPECT_EQ(1, tcp->MulticastTimeToLive());
}

TEST_F(SocketTest, PropertyHoldRules) {
    SharedPtr<Socket> tcp = Tcp();
    SharedPtr<Socket> udp = Udp();
    ASSERT_TRUE(tcp && udp);

    // TCP-only options.
    EXPECT_TRUE(tcp->NoDelay(true));
    EXPECT_EQ(1, IntOption(*tcp, IPPROTO_TCP, TCP_NODELAY));
    EXPECT_FALSE(udp->NoDelay(true));
    EXPECT_FALSE(udp->NoDelay());
    EXPECT_TRUE(tcp->KeepAlive(true));
    EXPECT_EQ(1, IntOption(*tcp, SOL_SOCKET, SO_KEEPALIVE));
    EXPECT_FALSE(udp->KeepAlive(true));
    EXPECT_EQ(0, IntOption(*udp, SOL_SOCKET, SO_KEEPALIVE));
    const LingerOption linger = tcp->LingerState(LingerOption(true, 3));
    EXPECT_TRUE(linger.Enabled);
    EXPECT_EQ(3, linger.LingerTime);
    struct linger wire {};
    socklen_t length = sizeof wire;
    ASSERT_EQ(0, getsockopt(tcp->Handle(), SOL_SOCKET, SO_LINGER, &wire, &length));
    EXPECT_EQ(1, wire.l_onoff);
    EXPECT_EQ(3, wire.l_linger);
    EXPECT_FALSE(udp->LingerState(LingerOption(true, 3)).Enabled);

    // UDP-only options.
    EXPECT_TRUE(udp->EnableBroadcast(true));
    EXPECT_EQ(1, IntOption(*udp, SOL_SOCKET, SO_BROADCAST));
    EXPECT_FALSE(tcp->EnableBroadcast(true));
    EXPECT_EQ(0, IntOption(*tcp, SOL_SOCKET, SO_BROADCAST));
    EXPECT_FALSE(udp->MulticastLoopback(false));
    EXPECT_EQ(0, IntOption(*udp, IPPROTO_IP, IP_MULTICAST_LOOP));
    struct TtlCase {
        int32_t value, wire;
    };
    for (const TtlCase& c : {TtlCase{0, 1}, TtlCase{256, 1}, TtlCase{255, 255}, TtlCase{7, 7}}) {
        EXPECT_EQ(c.wire, udp->MulticastTimeToLive(c.value)) << c.value;
        EXPECT_EQ(c.wire, IntOption(*udp, IPPROTO_IP, IP_MULTICAST_TTL)) << c.value;
        EXPECT_EQ(c.wire, tcp->Ttl(c.value)) << c.value;
        EXPECT_EQ(c.wire, IntOption(*tcp, IPPROTO_IP, IP_TTL)) << c.value;
    }
    EXPECT_EQ(1, tcp->MulticastTimeToLive(9));

    // Options of every socket; milliseconds go out as seconds and microseconds.
    EXPECT_EQ(1500, tcp->RecevingTimeout(1500));
    timeval time{};
    length = sizeof time;
    ASSERT_EQ(0, getsockopt(tcp->Handle(), SOL_SOCKET, SO_RCVTIMEO, &time, &length));
    EXPECT_EQ(1, time.tv_sec);
    EXPECT_EQ(500000, time.tv_usec);
    EXPECT_EQ(2000, tcp->SendTimeout(2000));
    EXPECT_TRUE((tcp->NoDelay(true)) == true);
    EXPECT_TRUE(tcp->Blocking(true));
    EXPECT_FALSE(NonBlocking(*tcp));
    EXPECT_EQ(65536, tcp->SendBufferSize(65536));
    EXPECT_EQ(2 * 65536, IntOption(*tcp, SOL_SOCKET, SO_SNDBUF));
    // A refused option keeps the stored value.
    EXPECT_FALSE(tcp->HeaderIncluded(true));

    // A closed socket changes nothing and answers -1 for its receive size.
    tcp->Dispose();
    EXPECT_TRUE(tcp->NoDelay(false));
    EXPECT_EQ(2000, tcp->SendTimeout(10));
    EXPECT_EQ(-1, tcp->ReceiveBufferSize());
    EXPECT_EQ(-1, tcp->Handle());
}

// The receive time-out is read without the lock while another thread sets
// it: every read sees a value that was set, a refused value keeps the stored
// one, and a closed socket keeps its last.
TEST_F(SocketTest, ReceiveTimeOutReadWhileItIsSet) {
    SharedPtr<Socket> tcp = Tcp();
    ASSERT_TRUE(tcp);
    ASSERT_EQ(10, tcp->RecevingTimeout(10));
    std::atomic<bool> stop{false};
    std::atomic<int> strays{0};
    std::thread reader([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            const int32_t seen = tcp->RecevingTimeout();
            if (seen != 10 && seen != 20) {
                strays.fetch_add(1);
            }
        }
    });
    for (int i = 0; i < 2000; ++i) {
        (void)tcp->RecevingTimeout(i % 2 == 0 ? 20 : 10);
    }
    stop = true;
    reader.join();
    EXPECT_EQ(0, strays.load());
    EXPECT_EQ(10, tcp->RecevingTimeout());
    EXPECT_EQ(10, tcp->RecevingTimeout(-5)) << "the system refuses a negative time-out";
    tcp->Dispose();
    EXPECT_EQ(10, tcp->RecevingTimeout(30));
    EXPECT_EQ(10, tcp->RecevingTimeout());
}

TEST_F(SocketTest, BindWritesTheChosenPortBack) {
    SharedPtr<Socket> socket = Udp();
    ASSERT_TRUE(socket);
    EXPECT_EQ(SocketError::InvalidArgument, socket->Bind(SharedPtr<IEndPoint>()));
    SharedPtr<IPEndPoint> point = Loopback(0);
    ASSERT_EQ(SocketError::Success, socket->Bind(SharedPtr<IEndPoint>(point)));
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    ASSERT_EQ(0, getsockname(socket->Handle(), reinterpret_cast<sockaddr*>(&bound), &length));
    EXPECT_NE(0, point->GetPort());
    EXPECT_EQ(ntohs(bound.sin_port), point->GetPort());
    EXPECT_TRUE(socket->IsBound());
    EXPECT_EQ(static_cast<IEndPoint*>(point.Get()), socket->LocalEndPoint().Get());  // the same object
    EXPECT_EQ(SocketError::AlreadyBound, socket->Bind(SharedPtr<IEndPoint>(Loopback(0))));

    // A port in use by a listener is refused; a closed socket is invalid.
    listener = Listener();
    ASSERT_TRUE(listener);
    SharedPtr<Socket> second = Tcp();
    EXPECT_EQ(SocketError::BindFailed, second->Bind(SharedPtr<IEndPoint>(Loopback(listenPoint->GetPort()))));
    EXPECT_FALSE(second->IsBound());
    second->Dispose();
    EXPECT_EQ(SocketError::InvalidSocket, second->Bind(SharedPtr<IEndPoint>(Loopback(0))));
}

TEST_F(SocketTest, ListenAndAcceptRules) {
    SharedPtr<Socket> unbound = Tcp();
    EXPECT_FALSE(unbound->Listen(4));
    EXPECT_FALSE(unbound->Accept());
    SharedPtr<Socket> udp = Udp();
    ASSERT_EQ(SocketError::Success, udp->Bind(SharedPtr<IEndPoint>(Loopback())));
    EXPECT_FALSE(udp->Listen(4));

    SharedPtr<Socket> server = Listener();
    ASSERT_TRUE(server);
    EXPECT_TRUE(server->IsListening());
    EXPECT_FALSE(server->Listen(4));
    // Nothing pending on a non-blocking listener.
    EXPECT_FALSE(server->Accept());

    // The accepted socket takes none of the listener's changed options.
    ASSERT_TRUE(server->Blocking(true));
    ASSERT_TRUE(server->NoDelay(true));
    SharedPtr<Socket> client = Tcp();
    ASSERT_TRUE(client->Connect(SharedPtr<IEndPoint>(listenPoint)));
    EXPECT_FALSE(client->Listen(4));  // connected
    SharedPtr<Socket> peer = server->Accept();
    ASSERT_TRUE(peer);
    EXPECT_TRUE(peer->Connected());
    EXPECT_TRUE(peer->IsBound());
    EXPECT_FALSE(peer->Blocking());
    EXPECT_TRUE(NonBlocking(*peer));
    EXPECT_FALSE(peer->NoDelay());
    EXPECT_EQ(0, IntOption(*peer, IPPROTO_TCP, TCP_NODELAY));
    EXPECT_EQ(listenPoint.Get(), dynamic_cast<IPEndPoint*>(peer->LocalEndPoint().Get()));
    sockaddr_in clientAddress{};
    socklen_t length = sizeof clientAddress;
    ASSERT_EQ(0, getsockname(client->Handle(), reinterpret_cast<sockaddr*>(&clientAddress), &length));
    SharedPtr<IPEndPoint> remote = peer->RemoteEndPoint();
    ASSERT_TRUE(remote);
    EXPECT_EQ("127.0.0.1:" + std::to_string(ntohs(clientAddress.sin_port)), remote->ToString());
    EXPECT_NE(remote.Get(), peer->RemoteEndPoint().Get());  // a fresh copy each time
    EXPECT_TRUE(client->RemoteEndPoint()->Equals(static_cast<const Object*>(listenPoint.Get())));
    EXPECT_FALSE(client->Connect(SharedPtr<IEndPoint>(listenPoint)));  // already connected
}

// An accepted socket keeps the buffers its listener gave it, however its
// bytes and its accept interleave: 200 exchanges of 1 MiB in turn, over
// connections whose peer sends from the moment it is connected and whose
// accepted socket is left as Accept made it for a while (as a busy accept
// thread leaves it) before its owner sets the size it wants, never stall.
// With the default 8 KiB receive buffer in that while, about every second
// such connection kept a window below one segment, and each of its calls
// waited 13.6 s for the peer's zero-window probes; a call that takes 5 s is
// taken for such a stall.
TEST_F(SocketTest, AnAcceptedSocketKeepsItsListenersBuffers) {
    constexpr int Connections = 8;
    constexpr int Exchanges = 25;
    constexpr int32_t Buffer = 4 * 1024 * 1024;
    constexpr std::size_t Message = 1024 * 1024;
    SharedPtr<Socket> server = Listener();
    ASSERT_TRUE(server);
    ASSERT_EQ(Buffer, server->ReceiveBufferSize(Buffer));
    ASSERT_EQ(Buffer / 2, server->SendBufferSize(Buffer / 2));
    const timeval stall{5, 0};
    const std::string message(Message, 'm');
    for (int c = 0; c < Connections; ++c) {
        SCOPED_TRACE(c);
        const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(client, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(listenPoint->GetPort()));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(0, ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address));
        (void)::setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &stall, sizeof stall);
        (void)::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &stall, sizeof stall);
        // The peer: each message sent whole, then the one-byte answer read.
        auto peer = std::async(std::launch::async, [client, &message] {
            int answered = 0;
            for (; answered < Exchanges; ++answered) {
                char answer = 0;
                if (::send(client, message.data(), message.size(), MSG_NOSIGNAL) !=
                        static_cast<ssize_t>(message.size()) ||
                    ::recv(client, &answer, 1, 0) != 1) {
                    break;
                }
            }
            return answered;
        });
        ASSERT_EQ(SocketError::Success, server->Poll(10'000'000, SelectMode::SelectRead));
        SharedPtr<Socket> accepted = server->Accept();
        ASSERT_TRUE(accepted);
        EXPECT_EQ(Buffer, accepted->ReceiveBufferSize());
        EXPECT_EQ(2 * Buffer, IntOption(*accepted, SOL_SOCKET, SO_RCVBUF));
        EXPECT_EQ(Buffer / 2, accepted->SendBufferSize());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_EQ(Buffer, accepted->ReceiveBufferSize(Buffer));
        ASSERT_TRUE(accepted->Blocking(true));
        const int fd = accepted->Handle();
        (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &stall, sizeof stall);
        std::string arrived(Message, '\0');
        bool stalled = false;
        for (int e = 0; e < Exchanges && !stalled; ++e) {
            std::size_t got = 0;
            while (got < Message) {
                const ssize_t n = ::recv(fd, arrived.data() + got, Message - got, 0);
                if (n <= 0) {
                    break;
                }
                got += static_cast<std::size_t>(n);
            }
            stalled = got < Message || ::send(fd, "a", 1, MSG_NOSIGNAL) != 1;
            EXPECT_FALSE(stalled) << "exchange " << e << " took 5 s: " << got << " bytes arrived";
        }
        accepted->Dispose();
        const int answered = peer.get();
        if (!stalled) {
            EXPECT_EQ(Exchanges, answered) << "the peer's exchanges";
        }
        ::close(client);
        if (stalled) {
            break;
        }
    }
}

TEST_F(SocketTest, ConnectToARefusedPortFailsAndRestoresBlocking) {
    // A port that was just free: nothing listens there.
    SharedPtr<Socket> probe = Tcp();
    SharedPtr<IPEndPoint> dead = Loopback(0);
    ASSERT_EQ(SocketError::Success, probe->Bind(SharedPtr<IEndPoint>(dead)));
    probe->Dispose();

    SharedPtr<Socket> client = Tcp();
    ASSERT_TRUE(client->Blocking(true));
    EXPECT_FALSE(client->Connect(SharedPtr<IEndPoint>(dead)));
    EXPECT_FALSE(client->Connected());
    EXPECT_TRUE(client->Blocking());
    EXPECT_FALSE(NonBlocking(*client));
    EXPECT_FALSE(client->Connect(SharedPtr<IEndPoint>()));
}

TEST_F(SocketTest, ConnectGivesUpOnAnUnansweredListener) {
    // With its accept queue full the listener drops new handshakes, so the
    // connect waits for its limit and fails.
    SharedPtr<Socket> server = Listener(0);
    ASSERT_TRUE(server);
    std::vector<SharedPtr<Socket>> fillers;
    for (int i = 0; i < 3; ++i) {
        SharedPtr<Socket> filler = Tcp();
        if (!filler->Connect(SharedPtr<IEndPoint>(listenPoint))) {
            break;
        }
        fillers.push_back(filler);
    }
    ASSERT_FALSE(fillers.empty());
    SharedPtr<Socket> late = Tcp();
    const auto start = std::chrono::steady_clock::now();
    const bool connected = late->Connect(SharedPtr<IEndPoint>(listenPoint));
    const auto took = std::chrono::steady_clock::now() - start;
    if (connected) {
        GTEST_SKIP() << "this system completed a handshake beyond the accept queue";
    }
    EXPECT_FALSE(late->Connected());
    EXPECT_LT(took, Generous);  // bounded, not the system's minutes of retries
}

TEST_F(SocketTest, SendAndReceiveRangesAndArguments) {
    SharedPtr<Socket> client, server;
    ASSERT_TRUE(Pair(client, server));
    BytesBuffer out("abcdefgh", 8);
    SocketError error = SocketError::Success;
    struct Bad {
        int32_t offset, size;
    };
    for (const Bad& bad : {Bad{0, 0}, Bad{-1, 2}, Bad{4, 5}, Bad{9, 1}}) {
        EXPECT_EQ(-1, client->Send(out, bad.offset, bad.size, error));
        EXPECT_EQ(SocketError::InvalidArgument, error);
    }
    ASSERT_EQ(3, client->Send(out, 2, 3, error));
    EXPECT_EQ(SocketError::Success, error);
    BytesBuffer in(16);
    EXPECT_EQ(-1, server->Receive(in, 10, 7, error));
    EXPECT_EQ(SocketError::InvalidArgument, error);
    ASSERT_EQ(3, server->Receive(in, 1, 15, error));
    EXPECT_EQ("cde", std::string(reinterpret_cast<char*>(in.GetBuffer()) + 1, 3));

    SharedPtr<Socket> lonely = Tcp();
    EXPECT_EQ(-1, lonely->Send(out, 0, 1, error));
    EXPECT_EQ(SocketError::NotConnected, error);
    EXPECT_EQ(-1, lonely->Receive(in, 0, 1, error));
    EXPECT_EQ(SocketError::NotConnected, error);
    lonely->Dispose();
    EXPECT_EQ(-1, lonely->Send(out, 0, 1, error));
    EXPECT_EQ(SocketError::InvalidSocket, error);
    EXPECT_EQ(-1, lonely->Receive(in, 0, 1, error));
    EXPECT_EQ(SocketError::InvalidSocket, error);
}

// Non-blocking sockets: a full send buffer and an empty receive buffer are
// waited out, not taken for a broken connection.
TEST_F(SocketTest, LargeTransferOverNonBlockingSockets) {
    SharedPtr<Socket> client, server;
    ASSERT_TRUE(Pair(client, server));
    ASSERT_FALSE(client->Blocking());
    ASSERT_FALSE(server->Blocking());
    constexpr int32_t Size = 4 * 1024 * 1024;
    BytesBuffer out(Size);
    for (int32_t i = 0; i < Size; ++i) {
        out[i] = static_cast<uint8_t>(i * 7);
    }
    auto reader = std::async(std::launch::async, [&] {
        BytesBuffer in(65536);
        int64_t total = 0;
        bool same = true;
        SocketError error = SocketError::Success;
        while (total < Size) {
            const int32_t n = server->Receive(in, 0, in.GetLength(), error);
            if (n <= 0) {
                return int64_t{-1};
            }
            for (int32_t i = 0; i < n; ++i) {
                same = same && in[i] == static_cast<uint8_t>((total + i) * 7);
            }
            total += n;
        }
        return same ? total : int64_t{-2};
    });
    SocketError error = SocketError::SendFailed;
    EXPECT_EQ(Size, client->Send(out, 0, Size, error));
    EXPECT_EQ(SocketError::Success, error);
    ASSERT_EQ(std::future_status::ready, reader.wait_for(Generous));
    EXPECT_EQ(Size, reader.get());
    EXPECT_TRUE(client->Connected());
    EXPECT_TRUE(server->Connected());
}

TEST_F(SocketTest, ReceiveTimeOutKeepsTheConnection) {
    SharedPtr<Socket> client, server;
    ASSERT_TRUE(Pair(client, server));
    ASSERT_EQ(50, server->RecevingTimeout(50));
    BytesBuffer in(8);
    SocketError error = SocketError::Success;
    EXPECT_EQ(-1, server->Receive(in, 0, 8, error));
    EXPECT_EQ(SocketError::TimedOut, error);
    EXPECT_TRUE(server->Connected());
    BytesBuffer out("z", 1);
    ASSERT_EQ(1, client->Send(out, 0, 1, error));
    EXPECT_EQ(1, server->Receive(in, 0, 8, error));
}

int KernelReceiveTimeoutMs(const Socket& socket) {
    timeval time{};
    socklen_t length = sizeof time;
    if (getsockopt(socket.Handle(), SOL_SOCKET, SO_RCVTIMEO, &time, &length) != 0) {
        return -1;
    }
    return static_cast<int>(time.tv_sec * 1000 + time.tv_usec / 1000);
}

// A bounded receive on a blocking and on a non-blocking socket: queued bytes
// at once, an empty socket times out after the bound with the connection
// kept, the peer's close reads as 0, and the plain receive's time-out is the
// setting again afterwards.
TEST_F(SocketTest, ReceiveWithinABound) {
    for (const bool blocking : {true, false}) {
        SCOPED_TRACE(blocking ? "blocking" : "non-blocking");
        ASSERT_TRUE(listener = Listener());
        ASSERT_EQ(300, listener->RecevingTimeout(300));
        SharedPtr<Socket> client = Tcp();
        ASSERT_TRUE(client && client->Connect(SharedPtr<IEndPoint>(listenPoint)));
        ASSERT_EQ(SocketError::Success, listener->Poll(10'000'000, SelectMode::SelectRead));
        SharedPtr<Socket> server = listener->Accept();
        ASSERT_TRUE(server);
        // The listener's kernel time-out is not inherited past the setting.
        EXPECT_EQ(0, KernelReceiveTimeoutMs(*server));
        ASSERT_EQ(blocking, server->Blocking(blocking));
        ASSERT_EQ(40, server->RecevingTimeout(40));
        BytesBuffer in(8);
        SocketError error = SocketError::Success;
        for (const int32_t bound : {0, 30'000}) {
            const auto start = std::chrono::steady_clock::now();
            EXPECT_EQ(-1, server->ReceiveWithin(in, 0, 8, bound, error));
            EXPECT_EQ(SocketError::TimedOut, error);
            EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::microseconds(bound));
            EXPECT_TRUE(server->Connected());
        }
        BytesBuffer out("abc", 3);
        ASSERT_EQ(3, client->Send(out, 0, 3, error));
        EXPECT_EQ(3, server->ReceiveWithin(in, 2, 6, -1, error));
        EXPECT_EQ(SocketError::Success, error);
        EXPECT_EQ(0, std::memcmp(in.GetBuffer() + 2, "abc", 3));
        EXPECT_EQ(-1, server->Receive(in, 0, 8, error));
        EXPECT_EQ(SocketError::TimedOut, error);
        EXPECT_EQ(40, KernelReceiveTimeoutMs(*server));
        client->Dispose();
        EXPECT_EQ(0, server->ReceiveWithin(in, 0, 8, 10'000'000, error));
        EXPECT_EQ(-1, server->ReceiveWithin(in, 0, 9, 0, error));
        EXPECT_EQ(SocketError::InvalidArgument, error);
    }
}

TEST_F(SocketTest, PeerCloseReadsAsZeroThenSendFails) {
    SharedPtr<Socket> client, server;
    ASSERT_TRUE(Pair(client, server));
    client->Dispose();
    EXPECT_FALSE(client->IsInstanced());
    BytesBuffer in(8);
    SocketError error = SocketError::ReceiveFailed;
    EXPECT_EQ(0, server->Receive(in, 0, 8, error));
    EXPECT_EQ(SocketError::Success, error);
    EXPECT_TRUE(server->Connected());  // the peer's close is not ours
    // Writing to a closed peer fails at the latest once it has answered with a reset.
    BytesBuffer out("x", 1);
    int32_t result = 0;
    for (int i = 0; i < 100 && result != -1; ++i) {
        result = server->Send(out, 0, 1, error);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(-1, result);
    EXPECT_EQ(SocketError::SendFailed, error);
}

// A send with a time-out waits for room as long as the peer takes some of
// its bytes within each time-out. A reader that takes a little at a time,
// too little for the system to report room within a time-out (a third of the
// send buffer), keeps it going; a peer that takes nothing ends it, and the
// connection with it. Small segments make the reader's window open in small
// steps, as on a slow link.
TEST_F(SocketTest, ASendTimeOutEndsOnlyASendThePeerTakesNothingOf) {
    constexpr int32_t TimeOutMs = 1000;
    constexpr int32_t SendBuffer = 512 * 1024;  // the system doubles it
    constexpr int32_t Size = 4 * SendBuffer;
    // 2 KiB every 20 ms for 2.5 s: about a quarter of the send buffer.
    constexpr int SlowReads = 125;
    for (const bool reads : {true, false}) {
        SCOPED_TRACE(reads ? "a slow reader" : "a peer that reads nothing");
        SharedPtr<Socket> client, server;
        ASSERT_TRUE(Pair(client, server, 536));
        ASSERT_EQ(SendBuffer, server->SendBufferSize(SendBuffer));
        ASSERT_EQ(TimeOutMs, server->SendTimeout(TimeOutMs));
        BytesBuffer out(Size);
        auto reader = std::async(std::launch::async, [&] {
            std::vector<char> in(64 * 1024);
            int64_t total = 0;
            // Until all came or the connection ended.
            for (int i = 0; reads && total < Size; ++i) {
                const ssize_t n = recv(client->Handle(), in.data(), i < SlowReads ? 2048 : in.size(), MSG_DONTWAIT);
                if (n == 0) {
                    break;
                }
                total += n > 0 ? n : 0;
                if (i < SlowReads) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                } else if (n < 0) {
                    pollfd ready{client->Handle(), POLLIN, 0};
                    (void)poll(&ready, 1, 100);
                }
            }
            return total;
        });
        SocketError error = SocketError::Success;
        auto sender = std::async(std::launch::async, [&] { return server->Send(out, 0, Size, error); });
        ASSERT_EQ(std::future_status::ready, sender.wait_for(Generous));
        if (reads) {
            EXPECT_EQ(Size, sender.get());
            EXPECT_EQ(SocketError::Success, error);
            EXPECT_EQ(Size, reader.get());
            EXPECT_TRUE(server->Connected());
        } else {
            EXPECT_EQ(-1, sender.get());
            EXPECT_EQ(SocketError::TimedOut, error);
            EXPECT_FALSE(server->Connected());
        }
    }
}

// How long bytes the peer has not taken have waited for it to take any:
// none while nothing waits; once the peer's window is shut it grows; when
// the peer has read everything nothing waits again.
TEST_F(SocketTest, SendStalledCountsOnlyWhileThePeerTakesNothing) {
    SharedPtr<Socket> client, server;
    ASSERT_TRUE(Pair(client, server));
    EXPECT_EQ(server->SendStalledMs(), -1) << "nothing sent";
    // Until the peer's receive buffer and this side's send buffer are full.
    std::vector<char> chunk(64 * 1024, 'x');
    int64_t sent = 0;
    for (ssize_t n; (n = send(server->Handle(), chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL)) > 0;) {
        sent += n;
    }
    ASSERT_GT(sent, 0);
    const auto waitFor = [](const std::function<bool()>& holds) {
        const auto deadline = std::chrono::steady_clock::now() + Generous;
        while (!holds()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    };
    EXPECT_TRUE(waitFor([&] { return server->SendStalledMs() >= 200; })) << server->SendStalledMs();
    int64_t received = 0;
    EXPECT_TRUE(waitFor([&] {
        const ssize_t n = recv(client->Handle(), chunk.data(), chunk.size(), MSG_DONTWAIT);
        received += n > 0 ? n : 0;
        return received == sent;
    }));
    EXPECT_TRUE(waitFor([&] { return server->SendStalledMs() == -1; })) << server->SendStalledMs();
}

// Each byte the peer takes starts the send bound's time-out anew: a reader
// that takes what has come in one read, then pauses for 0.6 of the time-out, again and
// again for more than four time-outs in all, gets the whole send. (The
// system opens the window again only once a good part of the receive buffer
// is free, so each read takes all it can; a small receive buffer and small
// segments keep the steps small beside the send buffer.)
TEST_F(SocketTest, ASendTimeOutStartsAnewWithEachProgress) {
    const int32_t timeOutMs = 1000 * ZUL_TEST_TIME_SCALE;
    SharedPtr<Socket> client, server;
    ASSERT_TRUE(Pair(client, server, 536, 16384));
    // A large send buffer: the system reports room only after many of the reads.
    ASSERT_GT(server->SendBufferSize(512 * 1024), 0);
    ASSERT_EQ(timeOutMs, server->SendTimeout(timeOutMs));
    int receiveBuffer = 0;
    int sendBuffer = 0;
    socklen_t length = sizeof receiveBuffer;
    ASSERT_EQ(0, getsockopt(client->Handle(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, &length));
    length = sizeof sendBuffer;
    ASSERT_EQ(0, getsockopt(server->Handle(), SOL_SOCKET, SO_SNDBUF, &sendBuffer, &length));
    // A read takes at most what the receive buffer holds: the send can end only after eight
    // of them, seven pauses.
    const int32_t size = sendBuffer + 9 * receiveBuffer;
    BytesBuffer out(size);
    std::atomic<bool> sent{false};
    auto reader = std::async(std::launch::async, [&] {
        std::vector<char> in(64 * 1024);
        int64_t total = 0;
        while (total < size) {
            pollfd ready{client->Handle(), POLLIN, 0};
            if (poll(&ready, 1, 10 * timeOutMs) <= 0) {
                break;
            }
            const ssize_t n = recv(client->Handle(), in.data(), in.size(), 0);
            if (n <= 0) {
                break;
            }
            total += n;
            if (!sent) {
                std::this_thread::sleep_for(std::chrono::milliseconds(timeOutMs * 6 / 10));
            }
        }
        return total;
    });
    SocketError error = SocketError::Success;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(size, server->Send(out, 0, size, error));
    sent = true;
    EXPECT_EQ(SocketError::Success, error);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4 * timeOutMs));
    EXPECT_TRUE(server->Connected());
    ASSERT_EQ(std::future_status::ready, reader.wait_for(Generous));
    EXPECT_EQ(size, reader.get());
}

TEST_F(SocketTest, PollModesAndTimes) {
    SharedPtr<Socket> client, server;
    ASSERT_TRUE(Pair(client, server));
    EXPECT_EQ(SocketError::SocketFailure, server->Poll(0, static_cast<SelectMode>(3)));
    EXPECT_EQ(SocketError::TimedOut, server->Poll(0, SelectMode::SelectRead));
    EXPECT_EQ(SocketError::Success, server->Poll(0, SelectMode::SelectWrite));
    auto waiter = std::async(std::launch::async, [&] { return server->Poll(-1, SelectMode::SelectRead); });
    EXPECT_EQ(std::future_status::timeout, waiter.wait_for(std::chrono::milliseconds(20)));
    BytesBuffer out("x", 1);
    SocketError error = SocketError::Success;
    ASSERT_EQ(1, client->Send(out, 0, 1, error));
    ASSERT_EQ(std::future_status::ready, waiter.wait_for(Generous));
    EXPECT_EQ(SocketError::Success, waiter.get());
    SharedPtr<Socket> closed = Udp();
    closed->Dispose();
    EXPECT_EQ(SocketError::InvalidSocket, closed->Poll(0, SelectMode::SelectRead));
}

TEST_F(SocketTest, SelectKeepsTheReadySockets) {
    EXPECT_EQ(SocketError::InvalidArgument,
              Socket::Select(SharedPtr<Socket::SocketList>(), SharedPtr<Socket::SocketList>(),
                             SharedPtr<Socket::SocketList>(), 0, 0));
    auto read = MakeShared<SocketList>();
    auto write = MakeShared<SocketList>();
    auto errors = MakeShared<SocketList>();
    EXPECT_EQ(SocketError::InvalidArgument, Socket::Select(read, write, errors, 0, 0));

    // A list of closed sockets and empty entries comes back empty.
    SharedPtr<Socket> closed = Udp();
    closed->Dispose();
    read->Add(closed);
    read->Add(SharedPtr<Socket>());
    EXPECT_EQ(SocketError::InvalidArgument, Socket::Select(read, write, errors, 0, 0));
    EXPECT_EQ(0, read->Count());

    SharedPtr<Socket> client, server;
    ASSERT_TRUE(Pair(client, server));
    SharedPtr<Socket> idle = Udp();
    read->Add(idle);
    read->Add(server);
    EXPECT_EQ(SocketError::TimedOut, Socket::Select(read, SharedPtr<Socket::SocketList>(), errors, 0, 1000));
    BytesBuffer out("x", 1);
    SocketError error = SocketError::Success;
    ASSERT_EQ(1, client->Send(out, 0, 1, error));
    write->Add(client);
    ASSERT_EQ(SocketError::Success, Socket::Select(read, write, errors, 5, 0));
    ASSERT_EQ(1, read->Count());
    EXPECT_EQ(server.Get(), read->Get(0).Get());
    ASSERT_EQ(1, write->Count());
    EXPECT_EQ(client.Get(), write->Get(0).Get());
}

// The waits use poll: a descriptor above the 1024 of a select set works.
TEST_F(SocketTest, WaitsWorkAboveDescriptor1023) {
    rlimit limit{};
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &limit));
    if (limit.rlim_cur < 1200) {
        limit.rlim_cur = std::min<rlim_t>(1200, limit.rlim_max);
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur < 1200) {
            GTEST_SKIP() << "cannot open 1200 descriptors";
        }
    }
    const int high = fcntl(0, F_DUPFD_CLOEXEC, 1100);
    ASSERT_GE(high, 1100);
    // The socket takes the lowest free number, so occupy everything below.
    std::vector<int> fillers;
    for (int fd; (fd = fcntl(0, F_DUPFD_CLOEXEC, 0)) >= 0 && fd < 1090;) {
        fillers.push_back(fd);
    }
    SharedPtr<Socket> client, server;
    const bool paired = Pair(client, server);
    for (int fd : fillers) {
        close(fd);
    }
    close(high);
    ASSERT_TRUE(paired);
    ASSERT_GE(server->Handle(), 1024);
    BytesBuffer out("x", 1);
    SocketError error = SocketError::Success;
    ASSERT_EQ(1, client->Send(out, 0, 1, error));
    EXPECT_EQ(SocketError::Success, server->Poll(5'000'000, SelectMode::SelectRead));
    auto read = MakeShared<SocketList>();
    read->Add(server);
    EXPECT_EQ(SocketError::Success, Socket::Select(read, nullptr, nullptr, 5, 0));
    EXPECT_EQ(1, read->Count());
}

// A receive or accept that blocks does not hold the socket's lock, and a
// disposal from another thread wakes it.
TEST_F(SocketTest, BlockedReceiveAndAcceptLeaveTheLockFree) {
    SharedPtr<Socket> client, server;
    ASSERT_TRUE(Pair(client, server));
    ASSERT_TRUE(server->Blocking(true));
    auto receiver = std::async(std::launch::async, [&] {
        BytesBuffer in(8);
        SocketError error = SocketError::Success;
        return server->Receive(in, 0, 8, error);
    });
    EXPECT_EQ(std::future_status::timeout, receiver.wait_for(std::chrono::milliseconds(50)));
    auto reader = std::async(std::launch::async, [&] { return server->NoDelay(true); });
    ASSERT_EQ(std::future_status::ready, reader.wait_for(Generous));
    EXPECT_TRUE(reader.get());
    server->Dispose();
    ASSERT_EQ(std::future_status::ready, receiver.wait_for(Generous));
    EXPECT_LE(receiver.get(), 0);

    ASSERT_TRUE(listener->Blocking(true));
    auto acceptor = std::async(std::launch::async, [&] { return static_cast<bool>(listener->Accept()); });
    EXPECT_EQ(std::future_status::timeout, acceptor.wait_for(std::chrono::milliseconds(50)));
    auto handle = std::async(std::launch::async, [&] { return listener->IsListening(); });
    ASSERT_EQ(std::future_status::ready, handle.wait_for(Generous));
    EXPECT_TRUE(handle.get());
    listener->Dispose();
    ASSERT_EQ(std::future_status::ready, acceptor.wait_for(Generous));
    EXPECT_FALSE(acceptor.get());
}

TEST_F(SocketTest, DatagramsBetweenTwoSockets) {
    SharedPtr<Socket> a = Udp();
    SharedPtr<Socket> b = Udp();
    SharedPtr<IPEndPoint> pointB = Loopback();
    ASSERT_EQ(SocketError::Success, a->Bind(SharedPtr<IEndPoint>(Loopback())));
    ASSERT_EQ(SocketError::Success, b->Bind(SharedPtr<IEndPoint>(pointB)));
    BytesBuffer in(64);
    SharedPtr<IPEndPoint> sender;
    SocketError error = SocketError::Success;
    EXPECT_EQ(-1, b->ReceiveFrom(in, 0, 64, sender, error));
    EXPECT_EQ(SocketError::TimedOut, error);  // nothing waiting
    BytesBuffer out("hello", 5);
    ASSERT_EQ(4, a->SendTo(out, 1, 4, *pointB, error));
    ASSERT_EQ(SocketError::Success, b->Poll(5'000'000, SelectMode::SelectRead));
    ASSERT_EQ(4, b->ReceiveFrom(in, 0, 64, sender, error));
    EXPECT_EQ("ello", std::string(reinterpret_cast<char*>(in.GetBuffer()), 4));
    ASSERT_TRUE(sender);
    EXPECT_TRUE(sender->Equals(static_cast<const Object*>(dynamic_cast<IPEndPoint*>(a->LocalEndPoint().Get()))));
}

}  // namespace

}  // namespace socket_test
