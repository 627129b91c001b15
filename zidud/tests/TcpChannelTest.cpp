// The TCP client and server channels on loopback: the client against a socat
// echo peer (connect on demand, a refused connect, reconnect after the peer is
// killed and restarted, reopen while the old connection waits in TIME_WAIT,
// no busy loop without a reconnect delay, a large echo in both directions at
// once); the server against Python clients beyond its peer limit, its data
// path to all peers or one, dropped peers reported, its listen checks, two
// peers streaming at once through a full mailbox, a close while the I/O
// thread waits for room; and
// no descriptor left open after both are disposed.
#include <gtest/gtest.h>

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <chrono>
#include <functional>
#include <map>
#include <thread>
#include <utility>
#include <memory>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "LoopbackChannel.h"
#include "ZIDUD.Socket.hpp"
#include "ZIDUD.TcpClient.hpp"
#include "ZIDUD.TcpServer.hpp"

extern char** environ;

namespace tcp_channel_test {

namespace {

using namespace zidudtest;
using CommunicationModel::Channels::TcpClient;
using CommunicationModel::Channels::TcpClientConfiguration;
using CommunicationModel::Channels::TcpServer;
using CommunicationModel::Channels::TcpServerConfiguration;
using Networking::AddressFamily;
using Networking::Sockets::ProtocolType;
using Networking::Sockets::SelectMode;
using Networking::Sockets::Socket;
using Networking::Sockets::SocketError;
using Networking::Sockets::SocketType;
using DataHandler = Handler2<const SharedPtr<BytesBuffer>&, const SharedPtr<IEndPoint>&>;
using ThreadStateHandler = Handler2<const ChannelWithThread::StateEnum&, const ChannelWithThread::StateEnum&>;

// A one-argument event handler calling a test function.
template <class A1>
class Handler1 : public BaseDelegate1<A1> {
public:
    explicit Handler1(std::function<void(A1)> fn) : fn_(std::move(fn)) {}
    void Invoke(A1 a) override { fn_(a); }
    int Count() const override { return 1; }
    bool Equals(const BaseDelegate1<A1>& other) const override { return &other == this; }

private:
    std::function<void(A1)> fn_;
};
using PeerHandler = Handler1<const SharedPtr<IEndPoint>&>;

// Thread-safe record of texts.
class Log {
public:
    void Add(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex_);
        entries_.push_back(text);
    }
    std::vector<std::string> Entries() {
        std::lock_guard<std::mutex> lock(mutex_);
        return entries_;
    }
    std::string Joined() {
        std::string all;
        for (const std::string& entry : Entries()) {
            all += entry;
        }
        return all;
    }
    bool WaitFor(size_t count) {
        return Eventually([&] { return Entries().size() >= count; });
    }

private:
    std::mutex mutex_;
    std::vector<std::string> entries_;
};

SharedPtr<Socket> TcpSocket() {
    return MakeShared<Socket>(AddressFamily::InterNetwork, SocketType::Stream, ProtocolType::Tcp);
}

SharedPtr<IPEndPoint> Loopback(uint32_t port) { return MakeShared<IPEndPoint>(IPAddress("127.0.0.1"), port); }

// A port that was free a moment ago.
uint16_t FreePort() {
    SharedPtr<Socket> probe = TcpSocket();
    SharedPtr<IPEndPoint> point = Loopback(0);
    if (!probe || probe->Bind(SharedPtr<IEndPoint>(point)) != SocketError::Success) {
        return 0;
    }
    return point->GetPort();
}

// A port bound, not listening, for as long as it lives: a connect to it is
// refused, and neither another test nor the kernel's choice of a local port
// for a connect (which would connect a client to itself) can take it.
struct RefusingPort {
    RefusingPort() {
        SharedPtr<IPEndPoint> point = Loopback(0);
        if (socket && socket->Bind(SharedPtr<IEndPoint>(point)) == SocketError::Success) {
            port = point->GetPort();
        }
    }
    SharedPtr<Socket> socket = TcpSocket();
    uint16_t port = 0;
};

bool Accepts(uint16_t port) {
    SharedPtr<Socket> socket = TcpSocket();
    return socket && socket->Connect(SharedPtr<IEndPoint>(Loopback(port)));
}

int OpenDescriptors() {
    int count = 0;
    DIR* directory = opendir("/proc/self/fd");
    if (directory == nullptr) {
        return -1;
    }
    while (readdir(directory) != nullptr) {
        ++count;
    }
    closedir(directory);
    return count;
}

// socat listening on loopback, echoing every connection; killed with its
// connection children.
class EchoPeer {
public:
    explicit EchoPeer(uint16_t port) : port_(port) {}
    ~EchoPeer() { Kill(); }

    static bool Available() { return access("/usr/bin/socat", X_OK) == 0; }

    bool Start() {
        const std::string listen = "TCP-LISTEN:" + std::to_string(port_) + ",bind=127.0.0.1,reuseaddr,fork";
        const char* argv[] = {"/usr/bin/socat", listen.c_str(), "EXEC:/bin/cat", nullptr};
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
        const int result =
            posix_spawn(&pid_, argv[0], nullptr, &attributes, const_cast<char* const*>(argv), environ);
        posix_spawnattr_destroy(&attributes);
        if (result != 0) {
            pid_ = -1;
            return false;
        }
        return Eventually([&] { return Accepts(port_); });
    }

    void Kill() {
        if (pid_ > 0) {
            (void)kill(-pid_, SIGKILL);
            (void)waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

private:
    uint16_t port_;
    pid_t pid_ = -1;
};

class TcpChannelTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(EnsureTiming()); }

    static SharedPtr<TcpClientConfiguration> ClientTo(uint16_t port) {
        auto configuration = MakeShared<TcpClientConfiguration>();
        configuration->RemoteEndPoint(Loopback(port));
        return configuration;
    }

    static SharedPtr<TcpServerConfiguration> ServerOnLoopback(int32_t backlog = 32) {
        auto configuration = MakeShared<TcpServerConfiguration>();
        configuration->LocalEndPoint(Loopback(0));
        configuration->Backlog = backlog;
        return configuration;
    }

    static uint16_t PortOf(const SharedPtr<TcpServerConfiguration>& configuration) {
        return dynamic_cast<IPEndPoint*>(configuration->LocalEndPoint().Get())->GetPort();
    }

    // Opens the server with a mailbox of one message (its size is set while closed).
    static void OpenWithAMailboxOfOne(TcpServer& server, const SharedPtr<TcpServerConfiguration>& configuration) {
        ASSERT_TRUE(server.Configure(configuration));
        ASSERT_TRUE(server.Open());
        ASSERT_TRUE(server.Close());
        int size = 1;
        ASSERT_EQ(1, server.SetMessageQueueSize(size));
        ASSERT_TRUE(server.Open());
    }
};

// ---- client ----

// Records received data and thread-state changes of a client.
struct ClientProbe {
    Log data;
    Log sources;
    Log states;
    DataHandler onData{[this](const SharedPtr<BytesBuffer>& bytes, const SharedPtr<IEndPoint>& source) {
        // The source first: tests wait for the data and then read its source.
        sources.Add(source ? source->ToString() : std::string("<none>"));
        data.Add(Bytes(bytes, 0, bytes->GetLength()));
    }};
    ThreadStateHandler onState{[this](const ChannelWithThread::StateEnum& from, const ChannelWithThread::StateEnum& to) {
        states.Add(std::to_string(from) + ">" + std::to_string(to) + " ");
    }};
    void Attach(TcpClient& client) {
        client.DataReceived.Subscribe(onData);
        client.ThreadStateChanged.Subscribe(onState);
    }
    bool WaitForBytes(size_t count) {
        return Eventually([&] { return data.Joined().size() >= count; });
    }
};

SharedPtr<TcpClient> OpenClient(const SharedPtr<TcpClientConfiguration>& configuration, ClientProbe& probe) {
    auto client = MakeShared<TcpClient>("Client", NormalPriority());
    if (!client) {
        return client;
    }
    probe.Attach(*client);
    if (!client->Configure(configuration) || !client->Open()) {
        return SharedPtr<TcpClient>();
    }
    return client;
}

TEST_F(TcpChannelTest, ClientConnectsOnDemandAndEchoes) {
    if (!EchoPeer::Available()) {
        GTEST_SKIP() << "socat is not installed";
    }
    const uint16_t port = FreePort();
    EchoPeer peer(port);
    ASSERT_TRUE(peer.Start());
    auto configuration = ClientTo(port);
    ClientProbe probe;
    SharedPtr<TcpClient> client = OpenClient(configuration, probe);
    ASSERT_TRUE(client);
    EXPECT_FALSE(client->IsOpen());  // not connected yet
    EXPECT_EQ(5, client->Send(std::string("hello"), SharedPtr<IDataSink>()));
    ASSERT_TRUE(probe.WaitForBytes(5));
    EXPECT_EQ("hello", probe.data.Joined());
    EXPECT_TRUE(client->IsOpen());
    // The source is a copy of the configured remote end point.
    EXPECT_EQ("127.0.0.1:" + std::to_string(port), probe.sources.Entries()[0]);
    const uint16_t bound = dynamic_cast<IPEndPoint*>(configuration->LocalEndPoint().Get())->GetPort();
    EXPECT_NE(0, bound);  // the bound port, written back
    EXPECT_EQ("0>1 1>11 ", probe.states.Joined());

    // Closing first leaves our side of the connection in TIME_WAIT; the next
    // open still connects, on another port.
    ASSERT_TRUE(client->Close());
    ASSERT_TRUE(client->Open());
    EXPECT_EQ(5, client->Send(std::string("again"), SharedPtr<IDataSink>()));
    ASSERT_TRUE(probe.WaitForBytes(10));
    EXPECT_EQ("helloagain", probe.data.Joined());
    EXPECT_NE(bound, dynamic_cast<IPEndPoint*>(configuration->LocalEndPoint().Get())->GetPort());
    EXPECT_EQ(10u, client->GetTransmittedBytes());
}

TEST_F(TcpChannelTest, ClientTransmissionFailsOnARefusedConnect) {
    ClientProbe probe;
    const RefusingPort refusing;
    ASSERT_NE(refusing.port, 0);
    SharedPtr<TcpClient> client = OpenClient(ClientTo(refusing.port), probe);
    ASSERT_TRUE(client);
    EXPECT_EQ(4, client->Send(std::string("lost"), SharedPtr<IDataSink>()));
    ASSERT_TRUE(client->Close());  // handled after the transmission
    EXPECT_EQ(0u, client->GetTransmittedBytes());
    EXPECT_EQ("0>1 1>2 ", probe.states.Joined());  // never connected
    // Closed: refused without an attempt.
    EXPECT_EQ(4, client->Send(std::string("late"), SharedPtr<IDataSink>()));
    ASSERT_TRUE(client->Open());
    ASSERT_TRUE(client->Close());
    EXPECT_EQ(0u, client->GetTransmittedBytes());
}

TEST_F(TcpChannelTest, ClientReconnectsAfterThePeerRestarts) {
    if (!EchoPeer::Available()) {
        GTEST_SKIP() << "socat is not installed";
    }
    const uint16_t port = FreePort();
    auto peer = std::make_unique<EchoPeer>(port);
    ASSERT_TRUE(peer->Start());
    auto configuration = ClientTo(port);
    configuration->AutoConnect = true;
    configuration->ReconnectDelay = 500;
    ClientProbe probe;
    SharedPtr<TcpClient> client = OpenClient(configuration, probe);
    ASSERT_TRUE(client);
    ASSERT_TRUE(Eventually([&] { return client->IsOpen(); }));
    peer->Kill();
    ASSERT_TRUE(Eventually([&] { return !client->IsOpen(); }));
    peer = std::make_unique<EchoPeer>(port);
    ASSERT_TRUE(peer->Start());
    ASSERT_TRUE(Eventually([&] { return client->IsOpen(); }));
    EXPECT_EQ(0u, probe.states.Joined().find("0>1 1>11 11>1 1>11 "));
    EXPECT_EQ(4, client->Send(std::string("back"), SharedPtr<IDataSink>()));
    ASSERT_TRUE(probe.WaitForBytes(4));
    EXPECT_EQ("back", probe.data.Joined());
    ASSERT_TRUE(client->Close());
    EXPECT_EQ(ChannelWithThread::Stopped, client->GetThreadState());
}

// A delay of 0 still pauses between refused attempts: the I/O thread does
// not burn a processor.
TEST_F(TcpChannelTest, ClientWithoutReconnectDelayDoesNotSpin) {
    const RefusingPort refusing;
    ASSERT_NE(refusing.port, 0);
    auto configuration = ClientTo(refusing.port);
    configuration->AutoConnect = true;
    configuration->ReconnectDelay = 0;
    ClientProbe probe;
    SharedPtr<TcpClient> client = OpenClient(configuration, probe);
    ASSERT_TRUE(client);
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    getrusage(RUSAGE_SELF, &after);
    const double used = (after.ru_utime.tv_sec - before.ru_utime.tv_sec) +
                        (after.ru_stime.tv_sec - before.ru_stime.tv_sec) +
                        1e-6 * ((after.ru_utime.tv_usec - before.ru_utime.tv_usec) +
                                (after.ru_stime.tv_usec - before.ru_stime.tv_usec));
    EXPECT_LT(used, 0.5) << "processor seconds in one second of refused attempts";
    EXPECT_FALSE(client->IsOpen());
    EXPECT_TRUE(client->Close());
}

// Both directions at once through the echo, with senders that wait for room:
// neither the pump (sending) nor the I/O thread (posting) blocks the other.
TEST_F(TcpChannelTest, ClientLargeEchoInBothDirections) {
    if (!EchoPeer::Available()) {
        GTEST_SKIP() << "socat is not installed";
    }
    const uint16_t port = FreePort();
    EchoPeer peer(port);
    ASSERT_TRUE(peer.Start());
    auto configuration = ClientTo(port);
    configuration->WaitWhenFull = true;
    std::atomic<int64_t> received{0};
    DataHandler counter([&](const SharedPtr<BytesBuffer>& bytes, const SharedPtr<IEndPoint>&) {
        received += bytes->GetLength();
    });
    auto client = MakeShared<TcpClient>("Client", NormalPriority());
    ASSERT_TRUE(client);
    client->DataReceived.Subscribe(counter);
    ASSERT_TRUE(client->Configure(configuration));
    ASSERT_TRUE(client->Open());
    constexpr int Chunk = 65536;
    constexpr int Chunks = 128;  // 8 MB, far beyond the socket buffers
    SharedPtr<BytesBuffer> chunk = MakeShared<BytesBuffer>(Chunk);
    for (int i = 0; i < Chunks; ++i) {
        ASSERT_EQ(Chunk, client->Send(chunk, SharedPtr<IDataSink>()));
    }
    EXPECT_TRUE(Eventually([&] { return received.load() == int64_t{Chunk} * Chunks; }, 4 * WaitMs))
        << received.load();
    EXPECT_TRUE(client->Close());
    client->DataReceived.Unsubscribe(counter);
}

// ---- server ----

struct ServerProbe {
    Log connected;
    Log disconnected;
    Log data;
    PeerHandler onConnected{[this](const SharedPtr<IEndPoint>& peer) { connected.Add(peer->ToString()); }};
    PeerHandler onDisconnected{[this](const SharedPtr<IEndPoint>& peer) { disconnected.Add(peer->ToString()); }};
    DataHandler onData{[this](const SharedPtr<BytesBuffer>& bytes, const SharedPtr<IEndPoint>& source) {
        data.Add(source->ToString() + "=" + Bytes(bytes, 0, bytes->GetLength()));
    }};
    void Attach(TcpServer& server) {
        server.PeerConnected.Subscribe(onConnected);
        server.PeerDisconnected.Subscribe(onDisconnected);
        server.DataReceived.Subscribe(onData);
    }
};

SharedPtr<TcpServer> OpenServer(const SharedPtr<TcpServerConfiguration>& configuration, ServerProbe& probe) {
    auto server = MakeShared<TcpServer>("Server", NormalPriority());
    if (!server) {
        return server;
    }
    probe.Attach(*server);
    if (!server->Configure(configuration) || !server->Open()) {
        return SharedPtr<TcpServer>();
    }
    return server;
}

// Opens three connections one after the other, then reports for each its
// local port and whether the server closed it at once; ends once the file
// named second exists.
constexpr const char* ThreeClients = R"(
import os, socket, sys, time
port = int(sys.argv[1])
clients = []
for _ in range(3):
    c = socket.create_connection(("127.0.0.1", port))
    clients.append(c)
    time.sleep(0.2)
report = []
for c in clients:
    c.settimeout(1.0)
    try:
        closed = c.recv(16) == b""
    except socket.timeout:
        closed = False
    report.append("%d:%s" % (c.getsockname()[1], "closed" if closed else "open"))
print(" ".join(report))
sys.stdout.flush()
for _ in range(600):
    if os.path.exists(sys.argv[2]):
        break
    time.sleep(0.05)
)";

TEST_F(TcpChannelTest, ServerTurnsAwayPeersBeyondItsLimit) {
    if (access("/usr/bin/python3", X_OK) != 0) {
        GTEST_SKIP() << "/usr/bin/python3 is missing";
    }
    auto configuration = ServerOnLoopback(2);
    ServerProbe probe;
    SharedPtr<TcpServer> server = OpenServer(configuration, probe);
    ASSERT_TRUE(server);
    const std::string script = ::testing::TempDir() + "three_clients_" + std::to_string(getpid()) + ".py";
    FILE* file = fopen(script.c_str(), "w");
    ASSERT_NE(nullptr, file);
    fputs(ThreeClients, file);
    fclose(file);
    // The clients stay connected until the marker file exists.
    const std::string marker = script + ".done";
    std::remove(marker.c_str());
    FILE* clients = popen(
        ("/usr/bin/python3 " + script + " " + std::to_string(PortOf(configuration)) + " " + marker).c_str(), "r");
    ASSERT_NE(nullptr, clients);
    char line[256] = {0};
    const bool reported = fgets(line, sizeof line, clients) != nullptr;
    ASSERT_TRUE(reported);
    int ports[3] = {0, 0, 0};
    char states[3][8] = {};
    ASSERT_EQ(6, sscanf(line, "%d:%7s %d:%7s %d:%7s", &ports[0], states[0], &ports[1], states[1], &ports[2],
                        states[2]))
        << line;
    EXPECT_STREQ("open", states[0]);
    EXPECT_STREQ("open", states[1]);
    EXPECT_STREQ("closed", states[2]);
    ASSERT_TRUE(probe.connected.WaitFor(2));
    const std::vector<std::string> expected = {"127.0.0.1:" + std::to_string(ports[0]),
                                               "127.0.0.1:" + std::to_string(ports[1])};
    EXPECT_EQ(expected, probe.connected.Entries());
    EXPECT_EQ(2, server->GetPeerCount());
    FILE* done = fopen(marker.c_str(), "w");
    ASSERT_NE(nullptr, done);
    fclose(done);
    pclose(clients);  // the clients end
    std::remove(script.c_str());
    std::remove(marker.c_str());
    ASSERT_TRUE(probe.disconnected.WaitFor(2));
    std::vector<std::string> gone = probe.disconnected.Entries();
    std::sort(gone.begin(), gone.end());
    std::vector<std::string> sortedExpected = expected;
    std::sort(sortedExpected.begin(), sortedExpected.end());
    EXPECT_EQ(sortedExpected, gone);
    EXPECT_EQ(0, server->GetPeerCount());
}

TEST_F(TcpChannelTest, ServerDataToAllPeersOrOne) {
    auto configuration = ServerOnLoopback();
    ServerProbe probe;
    SharedPtr<TcpServer> server = OpenServer(configuration, probe);
    ASSERT_TRUE(server);
    const uint16_t port = PortOf(configuration);
    ASSERT_NE(0, port);  // the chosen port, written back
    SharedPtr<Socket> a = TcpSocket();
    SharedPtr<Socket> b = TcpSocket();
    ASSERT_TRUE(a->Connect(SharedPtr<IEndPoint>(Loopback(port))));
    ASSERT_TRUE(b->Connect(SharedPtr<IEndPoint>(Loopback(port))));
    ASSERT_TRUE(probe.connected.WaitFor(2));
    auto receive = [](Socket& socket) {
        if (socket.Poll(WaitMs * 1000, SelectMode::SelectRead) != SocketError::Success) {
            return std::string("<nothing>");
        }
        BytesBuffer in(64);
        SocketError error = SocketError::Success;
        const int32_t n = socket.Receive(in, 0, 64, error);
        return n < 0 ? std::string("<error>") : std::string(reinterpret_cast<char*>(in.GetBuffer()), n);
    };
    BytesBuffer hi("hi", 2);
    SocketError error = SocketError::Success;
    ASSERT_EQ(2, a->Send(hi, 0, 2, error));
    ASSERT_TRUE(probe.data.WaitFor(1));
    const std::string aPoint = probe.connected.Entries()[0];
    EXPECT_EQ(aPoint + "=hi", probe.data.Entries()[0]);

    EXPECT_EQ(3, server->Send(std::string("all"), SharedPtr<IDataSink>()));
    EXPECT_EQ("all", receive(*a));
    EXPECT_EQ("all", receive(*b));
    // SendTo picks the one peer; an unknown end point reaches nobody.
    sockaddr_in local{};
    socklen_t length = sizeof local;
    ASSERT_EQ(0, getsockname(b->Handle(), reinterpret_cast<sockaddr*>(&local), &length));
    ASSERT_EQ(3, server->SendTo(Buffer("one"), SharedPtr<IEndPoint>(Loopback(ntohs(local.sin_port)))));
    EXPECT_EQ("one", receive(*b));
    ASSERT_EQ(3, server->SendTo(Buffer("nob"), SharedPtr<IEndPoint>(Loopback(1))));
    EXPECT_EQ(SocketError::TimedOut, a->Poll(100000, SelectMode::SelectRead));
    EXPECT_TRUE(Eventually([&] { return server->GetTransmittedBytes() == 9u; }));

    // A peer dropped by the server is reported and sees its connection end.
    // Through the pump, as the message of the same name.
    ASSERT_TRUE(server->PostDisconnectPeer(SharedPtr<IEndPoint>(Loopback(ntohs(local.sin_port)))));
    ASSERT_TRUE(probe.disconnected.WaitFor(1));
    EXPECT_EQ(probe.connected.Entries()[1], probe.disconnected.Entries()[0]);
    EXPECT_EQ("", receive(*b));
    EXPECT_EQ(1, server->GetPeerCount());
    ASSERT_TRUE(server->Close());
    EXPECT_EQ("", receive(*a));
    EXPECT_FALSE(server->Close());  // stopped: no second close
}

// Bytes of peer p at stream offset i; the period 251 does not divide the read
// size, so a packet delivered out of place or overwritten shows.
char PatternByte(int p, size_t i) { return static_cast<char>((i % 251) ^ (p * 0x5a)); }

// Sends count pattern bytes of peer p in pieces of 64 KiB.
bool SendPattern(Socket& socket, int p, size_t count) {
    BytesBuffer piece(65536);
    for (size_t done = 0; done < count;) {
        const int32_t length = static_cast<int32_t>(std::min<size_t>(65536, count - done));
        for (int32_t k = 0; k < length; ++k) {
            piece.GetBuffer()[k] = static_cast<uint8_t>(PatternByte(p, done + k));
        }
        SocketError error = SocketError::Success;
        if (socket.Send(piece, 0, length, error) != length) {
            return false;
        }
        done += static_cast<size_t>(length);
    }
    return true;
}

SharedPtr<Socket> ConnectedTo(uint16_t port) {
    SharedPtr<Socket> socket = TcpSocket();
    if (!socket || !socket->Connect(SharedPtr<IEndPoint>(Loopback(port)))) {
        return SharedPtr<Socket>();
    }
    return socket;
}

// Two peers stream at once into a server whose mailbox holds one message and
// whose handler is slow at first, so that the I/O thread waits for room, and
// which keeps some of the buffers it is given. Every peer's bytes arrive
// complete and in order under its own source, and a buffer still held is never
// written again (received buffers and messages are used again only when
// nobody holds them).
TEST_F(TcpChannelTest, ServerDeliversEveryPeerInOrderWhileTheMailboxIsFull) {
    auto configuration = ServerOnLoopback();
    configuration->WaitWhenFull = true;
    auto server = MakeShared<TcpServer>("Server", NormalPriority());
    ASSERT_TRUE(server);
    std::mutex mutex;
    std::map<std::string, std::string> streams;
    std::vector<std::pair<SharedPtr<BytesBuffer>, std::string>> held;
    int packets = 0;
    std::atomic<size_t> total{0};
    DataHandler onData([&](const SharedPtr<BytesBuffer>& bytes, const SharedPtr<IEndPoint>& source) {
        std::string text = Bytes(bytes, 0, bytes->GetLength());
        int count = 0;
        {
            std::lock_guard<std::mutex> lock(mutex);
            streams[source ? source->ToString() : std::string("<none>")] += text;
            count = ++packets;
            if (count % 3 == 0) {
                held.emplace_back(bytes, text);
            }
        }
        if (count < 64) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        total += text.size();
    });
    server->DataReceived.Subscribe(onData);
    ASSERT_NO_FATAL_FAILURE(OpenWithAMailboxOfOne(*server, configuration));
    const uint16_t port = PortOf(configuration);
    constexpr size_t Count = 2 * 1024 * 1024;
    SharedPtr<Socket> sockets[2];
    std::atomic<bool> sent[2] = {false, false};
    std::thread peers[2];
    for (int p = 0; p < 2; ++p) {
        sockets[p] = ConnectedTo(port);
        ASSERT_TRUE(sockets[p]);
    }
    for (int p = 0; p < 2; ++p) {
        peers[p] = std::thread([&, p] { sent[p] = SendPattern(*sockets[p], p, Count); });
    }
    for (std::thread& peer : peers) {
        peer.join();
    }
    ASSERT_TRUE(sent[0] && sent[1]);
    ASSERT_TRUE(Eventually([&] { return total.load() == 2 * Count; }, 4 * WaitMs)) << total.load();
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(2u, streams.size());
    for (int p = 0; p < 2; ++p) {
        sockaddr_in local{};
        socklen_t length = sizeof local;
        ASSERT_EQ(0, getsockname(sockets[p]->Handle(), reinterpret_cast<sockaddr*>(&local), &length));
        const std::string& stream = streams["127.0.0.1:" + std::to_string(ntohs(local.sin_port))];
        ASSERT_EQ(Count, stream.size()) << p;
        size_t wrong = 0;
        for (size_t i = 0; i < Count; ++i) {
            wrong += stream[i] != PatternByte(p, i) ? 1 : 0;
        }
        EXPECT_EQ(0u, wrong) << p;
    }
    ASSERT_FALSE(held.empty());
    size_t changed = 0;
    for (const auto& [buffer, text] : held) {
        changed += text == Bytes(buffer, 0, buffer->GetLength()) ? 0 : 1;
    }
    EXPECT_EQ(0u, changed) << "of " << held.size() << " buffers held";
    EXPECT_TRUE(server->Close());
    server->DataReceived.Unsubscribe(onData);
}

// A close while the I/O thread waits for room in the pump's mailbox: the
// thread gives up its wait and stops, the close succeeds, and what was
// delivered is the start of what the peer sent.
TEST_F(TcpChannelTest, ServerClosesWhileItsIoThreadWaitsForRoom) {
    auto configuration = ServerOnLoopback();
    configuration->WaitWhenFull = true;
    auto server = MakeShared<TcpServer>("Server", NormalPriority());
    ASSERT_TRUE(server);
    std::atomic<bool> entered{false};
    Threading::Semaphore gate("Gate");
    std::mutex mutex;
    std::string stream;
    DataHandler onData([&](const SharedPtr<BytesBuffer>& bytes, const SharedPtr<IEndPoint>&) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stream += Bytes(bytes, 0, bytes->GetLength());
        }
        if (!entered.exchange(true)) {
            (void)gate.WaitOne(WaitMs);
        }
    });
    server->DataReceived.Subscribe(onData);
    ASSERT_NO_FATAL_FAILURE(OpenWithAMailboxOfOne(*server, configuration));
    SharedPtr<Socket> socket = ConnectedTo(PortOf(configuration));
    ASSERT_TRUE(socket);
    // More than the socket buffers hold: the peer blocks once the server stops reading.
    std::thread peer([&] { (void)SendPattern(*socket, 0, 4 * 1024 * 1024); });
    ASSERT_TRUE(Eventually([&] { return entered.load(); }));
    std::atomic<int> closed{-1};
    std::thread closer([&] { closed = server->Close() ? 1 : 0; });
    (void)gate.Release();
    closer.join();
    EXPECT_EQ(1, closed.load());
    EXPECT_EQ(CommunicationState::Closed, server->GetState());
    socket->Dispose();  // ends the peer's blocked send
    peer.join();
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_FALSE(stream.empty());
    size_t wrong = 0;
    for (size_t i = 0; i < stream.size(); ++i) {
        wrong += stream[i] != PatternByte(0, i) ? 1 : 0;
    }
    EXPECT_EQ(0u, wrong);
    server->DataReceived.Unsubscribe(onData);
}

// A peer that reads nothing makes the send fail after the send time-out: the
// transmission reports failure and the peer is reported gone.
TEST_F(TcpChannelTest, ServerReportsAFailedSend) {
    auto configuration = ServerOnLoopback();
    ServerProbe probe;
    SharedPtr<TcpServer> server = OpenServer(configuration, probe);
    ASSERT_TRUE(server);
    SharedPtr<Socket> sleeper = TcpSocket();
    ASSERT_TRUE(sleeper->Connect(SharedPtr<IEndPoint>(Loopback(PortOf(configuration)))));
    ASSERT_TRUE(probe.connected.WaitFor(1));
    SharedPtr<BytesBuffer> big = MakeShared<BytesBuffer>(32 * 1024 * 1024);
    ASSERT_EQ(big->GetLength(), server->Send(big, SharedPtr<IDataSink>()));
    ASSERT_TRUE(probe.disconnected.WaitFor(1));
    EXPECT_EQ(probe.connected.Entries()[0], probe.disconnected.Entries()[0]);
    ASSERT_TRUE(server->Close());
    EXPECT_EQ(0u, server->GetTransmittedBytes());
}

TEST_F(TcpChannelTest, ServerListenChecks) {
    struct Case {
        int32_t backlog;
        bool opens;
    };
    for (const Case& c : {Case{0, false}, Case{33, false}, Case{1, true}, Case{32, true}}) {
        ServerProbe probe;
        EXPECT_EQ(c.opens, static_cast<bool>(OpenServer(ServerOnLoopback(c.backlog), probe))) << c.backlog;
    }
    // A configuration of another kind is refused.
    auto server = MakeShared<TcpServer>("Server", NormalPriority());
    ASSERT_TRUE(server);
    EXPECT_FALSE(server->Configure(MakeShared<TcpClientConfiguration>()));
    EXPECT_FALSE(server->Open());
}

TEST_F(TcpChannelTest, NoDescriptorLeftAfterDisposal) {
    const int before = OpenDescriptors();
    {
        auto configuration = ServerOnLoopback();
        ServerProbe serverProbe;
        SharedPtr<TcpServer> server = OpenServer(configuration, serverProbe);
        ASSERT_TRUE(server);
        ClientProbe clientProbe;
        auto clientConfiguration = ClientTo(PortOf(configuration));
        clientConfiguration->AutoConnect = true;
        SharedPtr<TcpClient> client = OpenClient(clientConfiguration, clientProbe);
        ASSERT_TRUE(client);
        ASSERT_TRUE(serverProbe.connected.WaitFor(1));
        ASSERT_TRUE(Eventually([&] { return client->IsOpen(); }));
        EXPECT_EQ(4, client->Send(std::string("ping"), SharedPtr<IDataSink>()));
        ASSERT_TRUE(serverProbe.data.WaitFor(1));
        EXPECT_TRUE(client->Close());
        EXPECT_TRUE(server->Close());
    }
    EXPECT_TRUE(Eventually([&] { return OpenDescriptors() == before; })) << OpenDescriptors() << " vs " << before;
}

}  // namespace

}  // namespace tcp_channel_test
