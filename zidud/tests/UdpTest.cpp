// The UDP channel: datagrams in and out on loopback, answers to the last
// sender, an empty datagram that must not cost the socket, the refused
// multicast groups and the socket settings; and a multicast group joined in a
// network namespace of its own and answered to a Python peer in another.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "LoopbackChannel.h"
#include "ZIDUD.Socket.hpp"
#include "ZIDUD.Udp.hpp"

namespace udp_test {

namespace {

using namespace zidudtest;
using CommunicationModel::Channels::Udp;
using CommunicationModel::Channels::UdpConfiguration;
using Networking::AddressFamily;
using Networking::Sockets::ProtocolType;
using Networking::Sockets::SelectMode;
using Networking::Sockets::Socket;
using Networking::Sockets::SocketError;
using Networking::Sockets::SocketType;
using DataHandler = Handler2<const SharedPtr<BytesBuffer>&, const SharedPtr<IEndPoint>&>;

// Makes GetSocket callable from the tests, which compare the socket before and after an event and
// read its options.
class TestUdp : public Udp {
public:
    using Udp::GetSocket;
    using Udp::Udp;
    // The I/O thread ends before this class's part goes.
    ~TestUdp() override { Dispose(); }
};

struct Datagram {
    std::string bytes;
    std::string source;
};

// Records what the channel delivers; answers with a prefix when asked to.
class Receiver {
public:
    // The handler captures this, so a Receiver must stay at its address and live for as long as
    // the channel may deliver to it.
    explicit Receiver(TestUdp* echoFrom = nullptr, std::string prefix = "")
        : echoFrom_(echoFrom), prefix_(std::move(prefix)),
          handler_([this](const SharedPtr<BytesBuffer>& data, const SharedPtr<IEndPoint>& source) {
              const std::string bytes = Bytes(data, 0, data->GetLength());
              {
                  // Deliveries come from a channel thread while the test reads, so the list is
                  // locked. The inner block releases the lock before the echo is sent, so no
                  // network call runs under it.
                  std::lock_guard<std::mutex> lock(mutex_);
                  received_.push_back({bytes, source ? source->ToString() : std::string()});
              }
              if (echoFrom_ != nullptr) {
                  (void)echoFrom_->SendTo(Buffer(prefix_ + bytes), source);
              }
          }) {}

    void Listen(Udp& channel) { channel.DataReceived.Subscribe(handler_); }
    // Returns a copy made under the lock, so callers can index into it while further datagrams
    // arrive.
    std::vector<Datagram> Received() {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }
    // Waits for at least count datagrams. A test that needs an exact number has to check the size
    // itself.
    bool WaitFor(size_t count) {
        return Eventually([&] { return Received().size() >= count; });
    }

private:
    // Not an owner: the channel has to exist whenever a datagram is delivered. Null means record
    // only.
    TestUdp* echoFrom_;
    std::string prefix_;
    std::mutex mutex_;
    std::vector<Datagram> received_;
    // Declared last, so the mutex and list it uses are constructed before it and destroyed after
    // it.
    DataHandler handler_;
};

SharedPtr<Socket> UdpSocket() {
    return MakeShared<Socket>(AddressFamily::InterNetwork, SocketType::Dgram, ProtocolType::Udp);
}

// A peer socket bound to loopback.
struct Peer {
    // Port 0 lets the system choose a free port. The tests later use point as a destination and as
    // the expected source, so it must carry the chosen port after Bind. A constructor cannot
    // return failure, so callers check bound.
    Peer() : socket(UdpSocket()), point(MakeShared<IPEndPoint>(IPAddress("127.0.0.1"), 0u)) {
        bound = socket && socket->Bind(SharedPtr<IEndPoint>(point)) == SocketError::Success;
    }
    bool SendTo(const std::string& bytes, const IPEndPoint& to) {
        BytesBuffer buffer(bytes.data(), static_cast<int32_t>(bytes.size()));
        SocketError error = SocketError::Success;
        // Success means the whole datagram was accepted; a short count is treated as failure.
        return socket->SendTo(buffer, 0, buffer.GetLength(), to, error) == buffer.GetLength();
    }
    // The socket's range check wants one byte or more, so straight on the descriptor.
    bool SendEmpty(const IPEndPoint& to) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        // Only the port is converted to network order, as the address is already fetched in that
        // order.
        address.sin_port = htons(to.GetPort());
        address.sin_addr.s_addr = to.GetAddressInNetworkOrder();
        // sendto returns the number of bytes sent, so for an empty datagram 0 is success and -1 is
        // failure.
        return sendto(socket->Handle(), "", 0, 0, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    std::string Receive() {
        // The wait is bounded, so a missing answer turns into a readable text in the failed
        // comparison instead of a hanging test.
        if (socket->Poll(WaitMs * 1000, SelectMode::SelectRead) != SocketError::Success) {
            return "<nothing>";
        }
        BytesBuffer buffer(256);
        SharedPtr<IPEndPoint> sender;
        SocketError error = SocketError::Success;
        const int32_t n = socket->ReceiveFrom(buffer, 0, 256, sender, error);
        // A negative count becomes "<error>", whereas an empty datagram gives an empty string, so
        // the two stay distinct.
        return n < 0 ? "<error>" : std::string(reinterpret_cast<char*>(buffer.GetBuffer()), static_cast<size_t>(n));
    }
    SharedPtr<Socket> socket;
    SharedPtr<IPEndPoint> point;
    bool bound = false;
};

class UdpChannelTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running without the timers.
    void SetUp() override { ASSERT_TRUE(EnsureTiming()); }

    // A channel on 127.0.0.1 with a chosen port; opened when asked.
    SharedPtr<TestUdp> MakeUdp(const SharedPtr<UdpConfiguration>& configuration, bool open = true) {
        auto channel = MakeShared<TestUdp>("Udp", NormalPriority());
        // The order matters: the channel is configured before it is opened. A failure at either
        // step gives an empty pointer, which the callers assert on.
        if (!channel || !channel->Configure(configuration) || (open && !channel->Open())) {
            return SharedPtr<TestUdp>();
        }
        return channel;
    }

    // Opened with the receiver on its DataReceived event.
    SharedPtr<TestUdp> OpenListened(const SharedPtr<UdpConfiguration>& configuration, Receiver& receiver) {
        // Created closed on purpose: the receiver subscribes before Open, so a datagram that
        // arrives right after the start is not missed.
        SharedPtr<TestUdp> channel = MakeUdp(configuration, false);
        if (channel) {
            receiver.Listen(*channel);
        }
        return channel && channel->Open() ? channel : SharedPtr<TestUdp>();
    }

    static SharedPtr<UdpConfiguration> OnLoopback() {
        auto configuration = MakeShared<UdpConfiguration>();
        // Port 0 lets tests run side by side without fighting over a fixed port; the real one is
        // read through LocalOf after Open.
        configuration->LocalEndPoint(MakeShared<IPEndPoint>(IPAddress("127.0.0.1"), 0u));
        return configuration;
    }

    // The endpoint must be an IPEndPoint, because the cast result is dereferenced unchecked. It
    // holds the bound port only once the channel is open.
    static IPEndPoint& LocalOf(const SharedPtr<UdpConfiguration>& configuration) {
        return *dynamic_cast<IPEndPoint*>(configuration->LocalEndPoint().Get());
    }
};

TEST_F(UdpChannelTest, ReceivesAndAnswersTheLastSender) {
    auto configuration = OnLoopback();
    Receiver receiver;
    SharedPtr<TestUdp> channel = OpenListened(configuration, receiver);
    ASSERT_TRUE(channel);
    const IPEndPoint& local = LocalOf(configuration);
    ASSERT_NE(0, local.GetPort());  // the bound port, written back

    Peer peer;
    Peer other;
    ASSERT_TRUE(peer.bound && other.bound);
    // Before anything was received there is nobody to answer; the pump has
    // handled that once the explicit send behind it arrived.
    EXPECT_EQ(2, channel->Send(Buffer("no"), SharedPtr<IDataSink>()));
    ASSERT_EQ(4, channel->SendTo(Buffer("mark"), SharedPtr<IEndPoint>(other.point)));
    ASSERT_EQ("mark", other.Receive());
    // Only the 4 bytes of "mark" count; the "no" without a receiver adds nothing. The counter is
    // polled because it is updated on another thread than this one.
    EXPECT_TRUE(Eventually([&] { return channel->GetTransmittedBytes() == 4u; }));
    ASSERT_TRUE(peer.SendTo("ping", local));
    ASSERT_TRUE(receiver.WaitFor(1));
    EXPECT_EQ("ping", receiver.Received()[0].bytes);
    // The source has to be the peer's real address and port, since the answer below is sent to it.
    EXPECT_EQ(peer.point->ToString(), receiver.Received()[0].source);
    ASSERT_TRUE(channel->GetLastSender());
    EXPECT_EQ(peer.point->ToString(), channel->GetLastSender()->ToString());

    ASSERT_EQ(4, channel->Send(Buffer("pong"), SharedPtr<IDataSink>()));
    EXPECT_EQ("pong", peer.Receive());
    // An explicit destination takes precedence over the last sender.
    ASSERT_EQ(5, channel->SendTo(Buffer("other"), SharedPtr<IEndPoint>(other.point)));
    EXPECT_EQ("other", other.Receive());
    // 4 for "mark", 4 for "pong" and 5 for "other" make 13.
    EXPECT_TRUE(Eventually([&] { return channel->GetTransmittedBytes() == 13u; }));
    // Only "ping" was received, and sending leaves this counter alone.
    EXPECT_EQ(4u, channel->GetReceivedBytes());

    ASSERT_TRUE(channel->Close());
    EXPECT_EQ(ChannelWithThread::Stopped, channel->GetThreadState());
    // Close drops the socket as well as the thread, so Open has to build a new one.
    EXPECT_FALSE(channel->GetSocket());
    // Not running: the transmission is refused.
    EXPECT_EQ(3, channel->SendTo(Buffer("bye"), SharedPtr<IEndPoint>(other.point)));
    // A closed channel can be opened again, and its counters go on from where they were: the 13
    // checked below excludes the refused "bye".
    EXPECT_TRUE(channel->Open());
    EXPECT_EQ(ChannelWithThread::Running, channel->GetThreadState());
    EXPECT_EQ(13u, channel->GetTransmittedBytes());
}

// An empty datagram is not delivered and does not rebuild the socket, so the
// datagram right behind it is not lost.
TEST_F(UdpChannelTest, EmptyDatagramIsIgnored) {
    auto configuration = OnLoopback();
    Receiver receiver;
    SharedPtr<TestUdp> channel = OpenListened(configuration, receiver);
    ASSERT_TRUE(channel);
    // Holding the old socket also keeps its address in use, so a rebuilt socket could not match it
    // by chance in the last check.
    const SharedPtr<Socket> before = channel->GetSocket();
    Peer peer;
    ASSERT_TRUE(peer.SendEmpty(LocalOf(configuration)));
    // Sent right behind the empty one from the same socket. Its arrival shows that the empty
    // datagram was already dealt with, so the count of exactly one below is meaningful.
    ASSERT_TRUE(peer.SendTo("after", LocalOf(configuration)));
    ASSERT_TRUE(receiver.WaitFor(1));
    EXPECT_EQ("after", receiver.Received()[0].bytes);
    EXPECT_EQ(1u, receiver.Received().size());
    EXPECT_EQ(before.Get(), channel->GetSocket().Get());
}

TEST_F(UdpChannelTest, GroupsOutsideTheMulticastRangeFailTheOpen) {
    const char* groups[] = {"192.168.1.1", "240.0.0.1", "223.255.255.255", "host"};
    for (const char* group : groups) {
        auto configuration = OnLoopback();
        auto list = MakeShared<Collections::List<IPAddress>>();
        list->Add(IPAddress(group));
        configuration->MulticastGroups(list);
        SharedPtr<TestUdp> channel = MakeUdp(configuration, false);
        // Configure accepts the bad group; the refusal comes from Open.
        ASSERT_TRUE(channel);
        EXPECT_FALSE(channel->Open()) << group;
        EXPECT_FALSE(channel->GetSocket()) << group;  // the failed start leaves no thread and no socket
    }
}

TEST_F(UdpChannelTest, SocketSettings) {
    struct Case {
        int32_t ttl, wire;
    };
    // 0 and 256 lie just outside 1 to 255 and both end up as 1, while 255, the upper limit, is
    // kept.
    for (const Case& c : {Case{0, 1}, Case{256, 1}, Case{255, 255}}) {
        auto configuration = OnLoopback();
        configuration->MulticastTimeToLive = c.ttl;
        configuration->KeepAlive = true;
        SharedPtr<TestUdp> channel = MakeUdp(configuration);
        ASSERT_TRUE(channel);
        const SharedPtr<Socket> socket = channel->GetSocket();
        ASSERT_TRUE(socket);
        int value = 0;
        socklen_t length = sizeof value;
        ASSERT_EQ(0, getsockopt(socket->Handle(), IPPROTO_IP, IP_MULTICAST_TTL, &value, &length));
        // The option may come back as one byte or as an int, so the returned length decides how
        // the value is read.
        EXPECT_EQ(c.wire, length == 1 ? (value & 0xff) : value) << c.ttl;
        // The configuration asks for keep-alive, yet the datagram socket must report it as off.
        EXPECT_FALSE(socket->KeepAlive());
        EXPECT_TRUE(socket->EnableBroadcast());
        EXPECT_TRUE(socket->MulticastLoopback());
        EXPECT_FALSE(socket->Blocking());
    }
}

// ---- multicast between two network namespaces ----

// Two namespaces joined by a veth pair, removed again in every case.
class NamespacePair {
public:
    NamespacePair() {
        // The process id keeps the names of parallel runs apart. The device prefixes are short
        // because Linux limits interface names to 15 characters.
        const std::string id = std::to_string(getpid());
        a_ = "zudA" + id;
        b_ = "zudB" + id;
        const std::string va = "zva" + id;
        const std::string vb = "zvb" + id;
        // The first command also tests for the needed rights, so its failure gets a reason of its
        // own and leaves nothing to remove.
        if (!Run("ip netns add " + a_)) {
            reason_ = "ip netns add failed (no right to make network namespaces?)";
            return;
        }
        // Set before the remaining steps, so the destructor cleans up even when one of them fails
        // halfway.
        created_ = true;
        // The chain stops at the first failing command. Both ends of the pair are created directly
        // inside their namespaces, and each needs its address, multicast and the up state before
        // group traffic can pass.
        ready_ = Run("ip netns add " + b_) &&
                 Run("ip link add " + va + " netns " + a_ + " type veth peer name " + vb + " netns " + b_) &&
                 Run("ip -n " + a_ + " addr add 10.231.0.1/24 dev " + va) &&
                 Run("ip -n " + b_ + " addr add 10.231.0.2/24 dev " + vb) &&
                 Run("ip -n " + a_ + " link set " + va + " multicast on up") &&
                 Run("ip -n " + b_ + " link set " + vb + " multicast on up") && Run("ip -n " + a_ + " link set lo up") &&
                 Run("ip -n " + b_ + " link set lo up");
        if (!ready_) {
            reason_ = "the veth pair could not be set up";
        }
        deviceA_ = va;
    }
    ~NamespacePair() {
        // Deleting a namespace takes its end of the veth pair with it. If the second one was never
        // made, its deletion fails and the result is ignored.
        if (created_) {
            (void)Run("ip netns del " + a_);
            (void)Run("ip netns del " + b_);
        }
    }
    // A copy would delete the same namespaces a second time.
    NamespacePair(const NamespacePair&) = delete;
    NamespacePair& operator=(const NamespacePair&) = delete;

    bool Ready() const { return ready_; }
    const std::string& Reason() const { return reason_; }
    const std::string& A() const { return a_; }
    const std::string& B() const { return b_; }
    const std::string& DeviceA() const { return deviceA_; }

    // Output is discarded, so only the exit status counts: anything but 0 is false.
    static bool Run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

    // Returns what the command writes to standard output; callers add 2>&1 when they want its
    // errors too. A pipe that cannot be opened gives an empty string, which then fails the
    // comparison.
    static std::string Output(const std::string& command) {
        std::string text;
        FILE* pipe = popen(command.c_str(), "r");
        if (pipe == nullptr) {
            return text;
        }
        char chunk[512];
        size_t n;
        while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) {
            text.append(chunk, n);
        }
        (void)pclose(pipe);
        return text;
    }

private:
    std::string a_, b_, deviceA_, reason_;
    bool created_ = false;
    bool ready_ = false;
};

// The calling thread works in another network namespace while it lives;
// threads it starts meanwhile stay there.
class InNamespace {
public:
    explicit InNamespace(const std::string& name) {
        // The network namespace belongs to the thread, hence thread-self. The own one has to be
        // opened before the switch, because this descriptor is the way back.
        own_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        const int target = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        entered_ = own_ >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0;
        // The descriptor is needed only for the switch; the thread stays in the namespace after it
        // is closed.
        if (target >= 0) {
            close(target);
        }
    }
    ~InNamespace() {
        // Goes back only if the switch succeeded, and before own_ is closed, since setns needs it
        // open.
        if (entered_) {
            (void)setns(own_, CLONE_NEWNET);
        }
        if (own_ >= 0) {
            close(own_);
        }
    }
    bool Entered() const { return entered_; }

private:
    int own_ = -1;
    bool entered_ = false;
};

// Sends to the group from the peer namespace until the answer comes.
constexpr const char* PeerScript = R"(
import socket, sys
group, port, local = sys.argv[1], int(sys.argv[2]), sys.argv[3]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((local, 0))
s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(local))
s.settimeout(0.2)
for _ in range(50):
    s.sendto(b"hello-group", (group, port))
    try:
        data, sender = s.recvfrom(256)
    except socket.timeout:
        continue
    print(data.decode(), sender[0])
    sys.exit(0)
sys.exit(1)
)";

TEST_F(UdpChannelTest, MulticastGroupAcrossNamespaces) {
    // A missing interpreter or missing rights skip the test, since they say nothing about the
    // channel.
    if (access("/usr/bin/python3", X_OK) != 0) {
        GTEST_SKIP() << "/usr/bin/python3 is missing";
    }
    NamespacePair namespaces;
    if (!namespaces.Ready()) {
        GTEST_SKIP() << namespaces.Reason();
    }
    auto configuration = MakeShared<UdpConfiguration>();  // 0.0.0.0, port 0
    auto groups = MakeShared<Collections::List<IPAddress>>();
    groups->Add(IPAddress("239.77.0.1"));
    configuration->MulticastGroups(groups);

    // Declared before channel, so on any early return the channel is destroyed first and its
    // handler target is still there.
    std::unique_ptr<Receiver> keeper;
    Receiver* receiver = nullptr;
    SharedPtr<TestUdp> channel;
    {
        // The pump thread starts with the channel and the I/O thread from the
        // pump thread, so both work in namespace A.
        InNamespace inA(namespaces.A());
        // Checked before the channel is made; otherwise the test would go on in the wrong
        // namespace.
        ASSERT_TRUE(inA.Entered());
        channel = MakeShared<TestUdp>("Udp.mcast", NormalPriority());
        ASSERT_TRUE(channel);
        // The receiver needs the channel's address for its echo, so the channel is made first and
        // then subscribed and configured before Open.
        keeper = std::make_unique<Receiver>(channel.Get(), "echo:");
        receiver = keeper.get();
        receiver->Listen(*channel);
        ASSERT_TRUE(channel->Configure(configuration));
        ASSERT_TRUE(channel->Open());
    }
    // This thread is back in its own namespace. The channel's socket stays in the one where it was
    // created, and the configuration now holds the port that replaced 0.
    const uint16_t port = LocalOf(configuration).GetPort();
    ASSERT_NE(0, port);
    // Asks the kernel for the groups on the veth device, so a join on the loopback device would
    // not pass.
    const std::string groupsOfA = NamespacePair::Output("ip -n " + namespaces.A() + " maddr show dev " +
                                                        namespaces.DeviceA() + " 2>&1");
    EXPECT_NE(std::string::npos, groupsOfA.find("239.77.0.1")) << groupsOfA;

    const std::string script = ::testing::TempDir() + "udp_group_peer_" + std::to_string(getpid()) + ".py";
    {
        FILE* file = fopen(script.c_str(), "w");
        ASSERT_NE(nullptr, file);
        fputs(PeerScript, file);
        // Closing flushes the text, so the interpreter started next sees the complete script.
        fclose(file);
    }
    // The peer tries up to 50 times with a wait of 0.2 s each, so it gives up after about 10 s
    // without an answer.
    const std::string answer = NamespacePair::Output("ip netns exec " + namespaces.B() + " /usr/bin/python3 " +
                                                     script + " 239.77.0.1 " + std::to_string(port) +
                                                     " 10.231.0.2 2>&1");
    std::remove(script.c_str());
    // The peer prints the data and the sender's address. This shows the prefix added by the echo
    // and that the answer left from A's end of the pair; error text from the script would show up
    // here as well.
    EXPECT_EQ("echo:hello-group 10.231.0.1\n", answer);
    ASSERT_TRUE(receiver->WaitFor(1));
    // Only the first datagram is checked, because the peer may have sent more than one before the
    // answer reached it.
    EXPECT_EQ("hello-group", receiver->Received()[0].bytes);
    // rfind with position 0 tests for a prefix; the peer's port was chosen by the system and is
    // left open.
    EXPECT_EQ(0u, receiver->Received()[0].source.rfind("10.231.0.2:", 0));
    EXPECT_TRUE(channel->Close());
    // Releases the channel while its receiver and the namespaces still exist.
    channel.Reset();
}

}  // namespace

}  // namespace udp_test
