// The TCP transport server's configuration port on loopback, with raw
// sockets as clients: start and stop, a port in use, connections served and
// finalized, the connection limit, the time-out, the bounds of the calls
// arriving (their time and their bytes), clients that read none of their
// replies (on every port), the slot a newcomer takes from a reply that does
// not move, and the stop of open connections.
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <cerrno>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "CapturedOutput.hpp"
#include "FakePlcOperations.hpp"
#include "LoopbackDriver.hpp"
#include "ServerRig.hpp"
#include "ThreadPoolTestSupport.h"

namespace tcp_transport_server_test {

namespace {

using ORK710_NS::TCPTransportServer;
using rpctest::SendAll;
using terminaltest::ServerRig;
using VivedOzuzoveDezezazudNs::MakeShared;

// One call answered in full on the connection.
bool Served(int fd) { return terminaltest::CallTimeStamp(fd); }

// The server has closed the connection (end of stream or reset).
bool Closed(int fd) {
    char byte;
    return ::recv(fd, &byte, 1, 0) <= 0;
}

// A new client, refused or served, tries again until it is served within bound.
bool NewClientServedWithin(ServerRig& rig, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    do {
        const int fd = rig.Connect();
        if (fd >= 0) {
            const timeval limit{1, 0};
            (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            const bool served = Served(fd);
            ::close(fd);
            if (served) {
                return true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

// The start of an UpConvertJobInfo call whose binary declares length bytes;
// its bytes follow.
std::string BinaryCallHead(int32_t length) {
    std::string field{'\x0b', '\0', '\x01'};
    for (int shift = 24; shift >= 0; shift -= 8) {
        field.push_back(static_cast<char>((length >> shift) & 0xff));
    }
    std::string call = rpctest::LoopbackDriver::Call("UpConvertJobInfo", 1, field);
    call.pop_back();  // the stop byte of the arguments
    return call;
}

// The process's resident memory.
long ResidentBytes() {
    std::ifstream statm("/proc/self/statm");
    long size = 0;
    long resident = 0;
    statm >> size >> resident;
    return resident * ::sysconf(_SC_PAGESIZE);
}

class TCPTransportServerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(runtimetest::EnsureRuntime()); }
    void TearDown() override {
        for (int fd : clients) {
            ::close(fd);
        }
    }
    int Client(ServerRig& rig) {
        const int fd = rig.Connect();
        if (fd >= 0) {
            clients.push_back(fd);
        }
        return fd;
    }
    // Every driver reported finished and finalized.
    static bool Settled(ServerRig& rig) {
        return runtimetest::Eventually([&rig] {
            return rig.server->DriverCount() == 0 && rig.supervisor->FinalizationQueueLength() == 0;
        });
    }

    std::vector<int> clients;
};

TEST_F(TCPTransportServerTest, StartAndStopAlternate) {
    ServerRig rig;
    ASSERT_TRUE(rig.Ready());
    EXPECT_TRUE(rig.server->IsStarted());
    EXPECT_FALSE(rig.server->Start());
    EXPECT_TRUE(rig.server->Stop());
    EXPECT_FALSE(rig.server->IsStarted());
    EXPECT_FALSE(rig.server->Stop());
    // A new start listens again, with a new token.
    ASSERT_TRUE(rig.server->Start());
    const int fd = Client(rig);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(Served(fd));
}

TEST_F(TCPTransportServerTest, APortInUseFailsTheStartAndLeavesNothingOpen) {
    ServerRig rig;
    ASSERT_TRUE(rig.Ready());
    // The rig's port is taken: a second server cannot listen there.
    TCPTransportServer::Settings settings;
    settings.address = "127.0.0.1";
    settings.configurationPort = rig.Port();
    auto second = MakeShared<TCPTransportServer>(settings);
    ASSERT_TRUE(second);
    second->Build(rig.supervisor);
    EXPECT_FALSE(second->Start());
    EXPECT_FALSE(second->IsStarted());
    EXPECT_FALSE(second->Stop());
    // Once the port is free the same server starts there.
    ASSERT_TRUE(rig.server->Stop());
    EXPECT_TRUE(second->Start());
    EXPECT_EQ(second->ConfigurationPort(), rig.Port());
    EXPECT_TRUE(second->Stop());
}

TEST_F(TCPTransportServerTest, ConnectionsAreServedSideBySideAndFinalizedWhenTheyEnd) {
    ServerRig rig;
    ASSERT_TRUE(rig.Ready());
    std::vector<int> open;
    for (int i = 0; i < 3; ++i) {
        open.push_back(Client(rig));
        ASSERT_GE(open.back(), 0);
    }
    for (int fd : open) {
        EXPECT_TRUE(Served(fd));
    }
    EXPECT_EQ(rig.server->DriverCount(), 3u);
    for (int fd : open) {
        ::shutdown(fd, SHUT_RDWR);
    }
    EXPECT_TRUE(Settled(rig));
}

TEST_F(TCPTransportServerTest, OneConnectionBeyondTheLimitIsClosedAtOnce) {
    TCPTransportServer::Settings settings;
    settings.maxConfigurationConnections = 2;
    ServerRig rig(settings);
    ASSERT_TRUE(rig.Ready());
    const int first = Client(rig);
    const int second = Client(rig);
    ASSERT_TRUE(first >= 0 && second >= 0);
    ASSERT_TRUE(Served(first));
    ASSERT_TRUE(Served(second));
    const int third = Client(rig);
    ASSERT_GE(third, 0);
    EXPECT_TRUE(Closed(third));
    // The others go on; once one has gone a new client is served again.
    EXPECT_TRUE(Served(first));
    EXPECT_TRUE(Served(second));
    ::shutdown(first, SHUT_RDWR);
    ASSERT_TRUE(runtimetest::Eventually([&rig] { return rig.server->DriverCount() == 1; }));
    const int fourth = Client(rig);
    ASSERT_GE(fourth, 0);
    EXPECT_TRUE(Served(fourth));
}

TEST_F(TCPTransportServerTest, ASilentConnectionEndsAfterTheTimeOut) {
    ServerRig rig({}, 100);
    ASSERT_TRUE(rig.Ready());
    const int silent = Client(rig);
    ASSERT_GE(silent, 0);
    EXPECT_TRUE(Closed(silent));
    EXPECT_TRUE(Settled(rig));
}

TEST_F(TCPTransportServerTest, StopAndTheDestructorEndOpenConnections) {
    ServerRig rig({}, 0);
    ASSERT_TRUE(rig.Ready());
    const int open = Client(rig);
    ASSERT_GE(open, 0);
    ASSERT_TRUE(Served(open));
    ASSERT_TRUE(rig.server->Stop());
    EXPECT_TRUE(Closed(open));
    EXPECT_TRUE(Settled(rig));

    // Released while a connection is open: the destructor stops the server
    // and the driver, still running, reports to no server.
    ASSERT_TRUE(rig.server->Start());
    const int late = Client(rig);
    ASSERT_GE(late, 0);
    ASSERT_TRUE(Served(late));
    rig.server.Reset();
    EXPECT_TRUE(Closed(late));
    EXPECT_TRUE(runtimetest::Eventually([&rig] { return rig.supervisor->FinalizationQueueLength() == 0; }));
}

// Clients that each start a call and send a byte now and then, well within
// the time-out between reads, hold every slot only for the time a call may
// take to arrive: a client after them is served while they go on. The bound
// runs from a call's first byte, so a client may wait longer than it between
// its calls.
TEST_F(TCPTransportServerTest, ClientsThatSendSlowlyDoNotKeepOthersOut) {
    TCPTransportServer::Settings settings;
    settings.callArrivalLimitMs = 500;
    ServerRig rig(settings, 5000);
    ASSERT_TRUE(rig.Ready());
    // Each client starts its call as it connects, and from then on gets a
    // byte every 100 ms until the end.
    std::mutex mutex;
    std::vector<int> slow;
    std::atomic<bool> stop{false};
    std::thread drip([&] {
        while (!stop) {
            {
                std::lock_guard<std::mutex> hold(mutex);
                for (int fd : slow) {
                    (void)::send(fd, "d", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    for (std::size_t i = 0; i < settings.maxConfigurationConnections; ++i) {
        const int fd = Client(rig);
        EXPECT_GE(fd, 0);
        if (fd < 0) {
            break;
        }
        (void)SendAll(fd, BinaryCallHead(1 << 20));
        std::lock_guard<std::mutex> hold(mutex);
        slow.push_back(fd);
    }
    // Accepted in the order they connected: every slot is theirs before the
    // next client's turn.
    const bool served = NewClientServedWithin(rig, std::chrono::milliseconds(3000 * ZUL_TEST_TIME_SCALE));
    stop = true;
    drip.join();
    EXPECT_TRUE(served) << "every slot held by a call that never ends";

    const int pausing = Client(rig);
    ASSERT_GE(pausing, 0);
    ASSERT_TRUE(Served(pausing));
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * settings.callArrivalLimitMs));
    EXPECT_TRUE(Served(pausing)) << "a pause between calls ended the connection";
}

// Clients that each send most of a large binary and then stop hold together
// no more than the bytes the calls arriving may hold: the calls beyond it are
// refused and their connections end, so memory stays bounded and a client
// after them is served.
TEST_F(TCPTransportServerTest, LargeUnfinishedCallsShareOneBudget) {
    constexpr int32_t MiB = 1024 * 1024;
    constexpr long Budget = 32 * MiB;
    TCPTransportServer::Settings settings;
    settings.callArrivalLimitMs = 0;
    ServerRig rig(settings, 0, "127.0.0.1", Budget);
    ASSERT_TRUE(rig.Ready());
    const std::string call = BinaryCallHead(16 * MiB) + std::string(14 * MiB, 'b');
    const long before = ResidentBytes();
    std::vector<int> large;
    for (std::size_t i = 0; i < settings.maxConfigurationConnections; ++i) {
        large.push_back(Client(rig));
        ASSERT_GE(large.back(), 0);
    }
    // Each sends until the server has taken its bytes or ended the connection.
    std::vector<std::thread> senders;
    for (int fd : large) {
        senders.emplace_back([fd, &call] { (void)SendAll(fd, call); });
    }
    for (std::thread& sender : senders) {
        sender.join();
    }
    EXPECT_TRUE(NewClientServedWithin(rig, std::chrono::milliseconds(3000 * ZUL_TEST_TIME_SCALE)))
        << "every slot held by an unfinished call";
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // Unbounded, the unfinished calls hold 16 x 14 MiB.
    EXPECT_LT(ResidentBytes() - before, 3 * Budget);
#else
    (void)before;
#endif
}

// An AddValue call whose 1 MiB value is under the reserved key "KV": read
// whole, then refused.
std::string ReservedKeyCall() {
    auto field = [](char id, const std::string& bytes) {
        const auto n = static_cast<uint32_t>(bytes.size());
        return std::string{'\x0b', '\0', id, static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                           static_cast<char>(n >> 8), static_cast<char>(n)} +
               bytes;
    };
    return rpctest::LoopbackDriver::Call("AddValue", 1, field(1, "KV") + field(2, std::string(1 << 20, 'v')));
}

// 200 such calls in turn, 25 on each of 8 connections whose first call
// leaves as soon as they are connected: every one is answered. A call
// that takes 5 s is taken for a stall (a connection whose receive window
// was clamped while its bytes and its accept interleaved took 13.6 s per
// call; see SocketTest.AnAcceptedSocketKeepsItsListenersBuffers, which
// forces that interleaving).
TEST_F(TCPTransportServerTest, LargeCallsInTurnNeverStall) {
    ServerRig rig;
    ASSERT_TRUE(rig.Ready());
    const std::string call = ReservedKeyCall();
    const timeval stall{5, 0};
    for (int c = 0; c < 8; ++c) {
        const int fd = Client(rig);
        ASSERT_GE(fd, 0);
        (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &stall, sizeof stall);
        (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &stall, sizeof stall);
        for (int i = 0; i < 25; ++i) {
            // Strict header (8), "AddValue" (8), the sequence id (4), field
            // 0 as an i32 (7), stop (1).
            char reply[28];
            std::size_t got = 0;
            const bool sent = SendAll(fd, call);
            while (sent && got < sizeof reply) {
                const ssize_t n = ::recv(fd, reply + got, sizeof reply - got, 0);
                if (n <= 0) {
                    break;
                }
                got += static_cast<std::size_t>(n);
            }
            ASSERT_TRUE(sent && got == sizeof reply) << "connection " << c << ", call " << i << " stalled";
            EXPECT_EQ(reply[3], '\x02') << "a reply";
        }
    }
}

// A call of a method the service does not have, its name about a kibibyte
// long: its reply, an exception, repeats the name.
std::string UnknownCall() { return rpctest::LoopbackDriver::Call(std::string(1000, 'u'), 1); }

// The server has ended the connection: what the client still holds is read,
// then the end of stream or a reset comes, within the generous bound.
bool EndedAfterItsReplies(int fd) {
    const timeval limit{10 * ZUL_TEST_TIME_SCALE, 0};
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char chunk[65536];
    ssize_t got;
    while ((got = ::recv(fd, chunk, sizeof chunk, 0)) > 0) {
    }
    return got == 0 || errno == ECONNRESET;
}

// Clients that send calls and read none of the replies hold every slot
// only until a reply has waited the send limit: each is ended then, with a
// line in the log, and a client after them is served.
TEST_F(TCPTransportServerTest, ClientsThatReadNothingDoNotKeepOthersOut) {
    TCPTransportServer::Settings settings;
    settings.configurationSendLimitMs = 500;
    std::vector<int> silent;
    std::string log;
    {
        thrifttest::CapturedOutput captured;
        ServerRig rig(settings);
        ASSERT_TRUE(rig.Ready());
        std::vector<std::thread> senders;
        for (std::size_t i = 0; i < settings.maxConfigurationConnections; ++i) {
            silent.push_back(terminaltest::ConnectNonReader(rig.Port()));
            ASSERT_GE(silent.back(), 0);
            clients.push_back(silent.back());
            senders.emplace_back([fd = silent.back()] { (void)terminaltest::FillWithReplies(fd, UnknownCall(), 1000); });
        }
        for (std::thread& sender : senders) {
            sender.join();
        }
        EXPECT_TRUE(NewClientServedWithin(rig, std::chrono::milliseconds(10'000 * ZUL_TEST_TIME_SCALE)))
            << "every slot held by a client that reads nothing";
        // Ended by the server, not by the client's reading below.
        EXPECT_TRUE(Settled(rig));
        for (int fd : silent) {
            EXPECT_TRUE(EndedAfterItsReplies(fd));
        }
        log = captured.Take();
    }
    EXPECT_EQ(thrifttest::CountOf(log, "Configuration Interface: a reply did not leave within 500 ms; the "
                                       "connection is ended"),
              static_cast<int>(silent.size()))
        << log.substr(0, 4000);
}

// What a client of a port that reads none of its replies sends, and what
// each reply holds at least.
struct NonReader {
    const char* name;
    uint16_t port;
    std::string first;       // sent once before the requests
    std::string request;     // sent again and again
    std::size_t replyBytes;  // at least, of each request's reply
};

// The non-readers of the rig's configuration and PLC ports.
std::vector<NonReader> NonReaders(ServerRig& rig) {
    return {{"Configuration Interface", rig.server->ConfigurationPort(), "", UnknownCall(), 1000},
            {"PLC Interface", rig.server->PlcPort(), terminaltest::LargePlcUpload(), "DLBF\r\n",
             terminaltest::LargePlcUploadBytes}};
}

// A client of any port that sends requests and reads none of the replies
// is ended once a reply has waited the port's send limit, with a line in
// the log.
TEST_F(TCPTransportServerTest, EveryPortEndsAClientThatReadsNothing) {
    TCPTransportServer::Settings settings;
    settings.createPlcOperations = &plctest::CreateFakeOperations;
    settings.plcPort = 0;
    settings.telnetPort = 0;
    settings.configurationSendLimitMs = 500;
    settings.plcSendLimitMs = 500;
    settings.telnetSendLimitMs = 500;
    ServerRig rig(settings);
    ASSERT_TRUE(rig.Ready());
    std::vector<NonReader> rows = NonReaders(rig);
    // The names of the console's 19 commands alone.
    rows.push_back({"Telnet Interface", rig.server->TelnetPort(), "", "help private\r\n", 100});
    for (const NonReader& row : rows) {
        SCOPED_TRACE(row.name);
        thrifttest::CapturedOutput captured;
        const int fd = terminaltest::ConnectNonReader(row.port);
        ASSERT_GE(fd, 0);
        clients.push_back(fd);
        ASSERT_TRUE(runtimetest::Eventually([&rig] { return rig.server->DriverCount() == 1; })) << "served";
        ASSERT_TRUE(SendAll(fd, row.first));
        EXPECT_TRUE(terminaltest::FillWithReplies(fd, row.request, row.replyBytes))
            << "the server stops reading and does not end the connection";
        EXPECT_TRUE(Settled(rig)) << "the connection is not ended";
        EXPECT_TRUE(EndedAfterItsReplies(fd));
        const std::string log = captured.Take();
        EXPECT_EQ(thrifttest::CountOf(log, std::string(row.name) +
                                               ": a reply did not leave within 500 ms; the connection is ended"),
                  1)
            << log.substr(0, 4000);
    }
}

// How long the server's side of the client's connection has held bytes the
// client took none of, as the server sees it (-1: none held).
int64_t ServerSideStalledMs(int clientFd) {
    const int fd = terminaltest::ServerSideOf(clientFd);
    int queued = 0;
    tcp_info info{};
    socklen_t length = sizeof info;
    if (fd < 0 || ::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued <= 0 ||
        ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) {
        return -1;
    }
    return info.tcpi_last_data_sent;
}

// A PLC's one command answered with its whole reply line within a generous bound.
bool PlcServed(int fd) {
    const std::string request = "GTDVCS\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        return false;
    }
    const timeval limit{10 * ZUL_TEST_TIME_SCALE, 0};
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string reply;
    char byte;
    while (reply.size() < 2 || reply.compare(reply.size() - 2, 2, "\r\n") != 0) {
        if (::recv(fd, &byte, 1, 0) != 1) {
            return false;
        }
        reply.push_back(byte);
    }
    return reply == "GTDVCS;0;0\r\n";
}

// Every slot held, one by a client that takes none of its replies (the
// send limit off, so that only a newcomer can end it): a newcomer takes that
// slot once the reply has not moved for a second, and the client that reads
// keeps its own, on the configuration and on the PLC port. On the PLC port
// the reading PLC is the one idle longer: the stalled reply goes first.
TEST_F(TCPTransportServerTest, ANewcomerTakesTheSlotOfAReplyThatDoesNotMove) {
    TCPTransportServer::Settings settings;
    settings.createPlcOperations = &plctest::CreateFakeOperations;
    settings.plcPort = 0;
    settings.maxConfigurationConnections = 2;
    settings.maxPlcConnections = 2;
    settings.configurationSendLimitMs = 0;
    settings.plcSendLimitMs = 0;
    settings.stopGraceUs = 100'000;
    // A receive time-out the reading client cannot run into meanwhile.
    ServerRig rig(settings, 600'000);
    ASSERT_TRUE(rig.Ready());
    const std::vector<NonReader> rows = NonReaders(rig);
    // A normal client's call on each port: the configuration port's first.
    bool (*const served[])(int fd) = {&Served, &PlcServed};
    ASSERT_EQ(rows.size(), std::size(served));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const NonReader& row = rows[i];
        SCOPED_TRACE(row.name);
        thrifttest::CapturedOutput captured;
        const int reader = terminaltest::ConnectTo(row.port);
        ASSERT_GE(reader, 0);
        clients.push_back(reader);
        ASSERT_TRUE(served[i](reader));
        const int silent = terminaltest::ConnectNonReader(row.port);
        ASSERT_GE(silent, 0);
        clients.push_back(silent);
        ASSERT_TRUE(SendAll(silent, row.first));
        EXPECT_TRUE(terminaltest::FillWithReplies(silent, row.request, row.replyBytes));
        // On the PLC port a newcomer before that takes the slot idle longest.
        EXPECT_TRUE(runtimetest::Eventually([silent] { return ServerSideStalledMs(silent) >= 1000; }))
            << "the reply stalls for a second";
        const int newcomer = terminaltest::ConnectTo(row.port);
        ASSERT_GE(newcomer, 0);
        clients.push_back(newcomer);
        EXPECT_TRUE(served[i](newcomer)) << "the newcomer is served";
        EXPECT_TRUE(EndedAfterItsReplies(silent)) << "the non-reader gave its slot";
        EXPECT_TRUE(served[i](reader)) << "the reading client keeps its slot";
        const std::string log = captured.Take();
        EXPECT_EQ(thrifttest::CountOf(log, std::string(row.name) + ": the connection whose reply has not moved for "),
                  1)
            << log.substr(0, 4000);
    }
}

// An accept thread that cannot start (the telnet port's, after the
// configuration port's has started): Start fails, the accept thread already
// running ends, both listeners are closed, and the next Start works.
namespace acceptstart {
bool failTelnet = false;
std::vector<uint16_t> ports;
int Start(VivedOzuzoveDezezazudNs::Threading::Thread& thread,
          VivedOzuzoveDezezazudNs::BaseDelegate1<const VivedOzuzoveDezezazudNs::RawPtr&>& entry,
          const VivedOzuzoveDezezazudNs::RawPtr& argument) {
    const auto param = argument.ToSharedPtr<TCPTransportServer::TargetThreadParam>();
    ports.push_back(param && param->serverSocket ? param->serverSocket->Port() : 0);
    // The configuration port's thread comes first, the telnet port's second.
    if (failTelnet && ports.size() == 2) {
        return -1;
    }
    return thread.Start(entry, argument);
}
}  // namespace acceptstart

TEST_F(TCPTransportServerTest, AnAcceptThreadThatCannotStartFailsTheStart) {
    TCPTransportServer::Settings settings;
    settings.telnetPort = 0;
    settings.startAcceptThread = &acceptstart::Start;
    acceptstart::failTelnet = true;
    acceptstart::ports.clear();
    ServerRig rig(settings);
    ASSERT_TRUE(rig.server);
    EXPECT_FALSE(rig.Ready());
    ASSERT_EQ(acceptstart::ports.size(), 2u) << "both accept threads tried";
    EXPECT_FALSE(rig.server->IsStarted());
    EXPECT_FALSE(rig.server->Stop());
    EXPECT_EQ(rig.server->ConfigurationPort(), 0);
    for (uint16_t port : acceptstart::ports) {
        ASSERT_NE(port, 0);
        const int refused = terminaltest::ConnectTo(port);
        EXPECT_LT(refused, 0) << "the listener of the failed start is closed: port " << port;
        if (refused >= 0) {
            ::close(refused);
        }
    }
    acceptstart::failTelnet = false;
    ASSERT_TRUE(rig.server->Start());
    const int fd = Client(rig);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(Served(fd));
}

// Both ports' accept loops: an accept that gives no connection (no descriptor
// left, a connection aborted) is retried; only the stop token ends the loop.
TEST(AcceptUntilStopped, AFailedAcceptIsRetriedUntilTheStopToken) {
    using Thrift::Transport::TSocket;
    using VivedOzuzoveDezezazudNs::SharedPtr;
    auto token = MakeShared<VivedOzuzoveDezezazudNs::WaitTokenSource>();
    ASSERT_TRUE(token);
    // Two failures, a connection, a failure, and the stop at the fifth.
    int accepts = 0;
    int served = 0;
    ORK710_NS::AcceptUntilStopped(
        *token,
        [&] {
            ++accepts;
            if (accepts == 5) {
                (void)token->Cancel();
            }
            return accepts == 3 ? MakeShared<TSocket>(SharedPtr<VivedOzuzoveDezezazudNs::Networking::Sockets::Socket>())
                                : SharedPtr<TSocket>();
        },
        [&](const SharedPtr<TSocket>& socket) {
            EXPECT_TRUE(socket);
            ++served;
        },
        1000);
    EXPECT_EQ(accepts, 5);
    EXPECT_EQ(served, 1);

    // The pause between failures waits on the token: a stop during an
    // unbounded pause ends the loop.
    auto stop = MakeShared<VivedOzuzoveDezezazudNs::WaitTokenSource>();
    ASSERT_TRUE(stop);
    std::thread stopper;
    ORK710_NS::AcceptUntilStopped(
        *stop,
        [&] {
            if (!stopper.joinable()) {
                stopper = std::thread([&stop] { (void)stop->Cancel(); });
            }
            return SharedPtr<TSocket>();
        },
        [](const SharedPtr<TSocket>&) { ADD_FAILURE() << "nothing was accepted"; }, -1);
    stopper.join();
}

}  // namespace

}  // namespace tcp_transport_server_test
