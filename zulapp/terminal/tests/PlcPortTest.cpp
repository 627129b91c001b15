// The TCP transport server's PLC port on loopback with the fake operations:
// socat as the PLC, each connection's driver finalized when it ends, every
// mnemonic reaching its own operation and reply, the
// PLC port held by another listener (socat TCP-LISTEN) failing the start with
// nothing left open, the connection limit (a new PLC takes the slot idle
// longest; never one with a command in progress or a session, while one
// whose reply waits for its PLC can go; refused only when none can go; two
// new PLCs back to back; a connection still ending after a stop holds no
// slot), PLCs that read none of their replies, the stop of open
// connections and of one whose command is in progress (its reply written
// first, within the stop's grace), the keep-alive options as the system
// holds them, and a dead peer in another network namespace found by
// keep-alive.
// Listening on all addresses, as the device does, runs in a private network:
// socat and Python's base64 as the PLC, and the held port seen with ss.
#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "CapturedOutput.hpp"
#include "CommandRun.hpp"
#include "CommandTables.hpp"
#include "FakePlcOperations.hpp"
#include "LoopbackDriver.hpp"
#include "PrivateNetwork.hpp"
#include "ServerRig.hpp"
#include "ThreadPoolTestSupport.h"
#include "TestPaths.hpp"

namespace plc_port_test {

namespace {

using NetworkAbstractionLayerNs::test::ChildReport;
using NetworkAbstractionLayerNs::test::RunInPrivateNetwork;
using NetworkAbstractionLayerNs::test::VethPeer;
using ORK710_NS::TCPTransportServer;
using terminaltest::ConnectTo;
using terminaltest::ServerRig;
using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::SharedPtr;

TCPTransportServer::Settings PlcSettings() {
    TCPTransportServer::Settings settings;
    settings.createPlcOperations = &plctest::CreateFakeOperations;
    settings.plcPort = 0;
    settings.maxPlcConnections = 2;
    return settings;
}

// The bound of every wait on a connection: only a fault runs into it.
constexpr int WaitBoundMs = 10'000 * ZUL_TEST_TIME_SCALE;

// Milliseconds left until deadline (0 when it has passed).
int LeftMs(std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// One request and its whole reply line, within boundMs; what came, and why
// it ended, otherwise.
std::string Ask(int fd, const std::string& request, int boundMs = WaitBoundMs) {
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        return "<not sent>";
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
    std::string reply;
    char byte;
    while (reply.size() < 2 || reply.compare(reply.size() - 2, 2, "\r\n") != 0) {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, LeftMs(deadline)) != 1) {
            return reply + "<no whole reply within " + std::to_string(boundMs) + " ms>";
        }
        if (::recv(fd, &byte, 1, 0) != 1) {
            return reply + "<closed>";
        }
        reply.push_back(byte);
    }
    return reply;
}

// The server closes fd within the bound, sending nothing before.
::testing::AssertionResult ClosedInTime(int fd, const std::string& which) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, WaitBoundMs) != 1) {
        return ::testing::AssertionFailure() << which << " is still open after " << WaitBoundMs << " ms";
    }
    char byte;
    if (::recv(fd, &byte, 1, MSG_DONTWAIT) > 0) {
        return ::testing::AssertionFailure() << which << " was sent data instead of being closed";
    }
    return ::testing::AssertionSuccess();
}

// Nothing has happened on fd: still open, nothing to read.
bool Untouched(int fd) {
    pollfd ready{fd, POLLIN, 0};
    return ::poll(&ready, 1, 0) == 0;
}

bool Settled(ServerRig& rig) {
    return runtimetest::Eventually(
        [&rig] { return rig.server->DriverCount() == 0 && rig.supervisor->FinalizationQueueLength() == 0; });
}

// A port held by socat TCP-LISTEN, on bind or on all addresses (empty), at a
// port the system picks, for as long as the object lives.
class HeldPort {
public:
    explicit HeldPort(const std::string& bind) {
        const std::string listen = "TCP-LISTEN:0,reuseaddr" + (bind.empty() ? std::string() : ",bind=" + bind);
        int pipeFds[2];
        if (::pipe(pipeFds) != 0) {
            return;
        }
        holder_ = ::fork();
        if (holder_ < 0) {
            ::close(pipeFds[0]);
            ::close(pipeFds[1]);
            return;
        }
        if (holder_ == 0) {
            ::dup2(pipeFds[1], 2);
            ::execlp("socat", "socat", "-d", "-d", listen.c_str(), "EXEC:/bin/true", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(pipeFds[1]);
        // socat says where it listens: "listening on AF=2 <address>:<port>".
        char chunk[256];
        while (port_ == 0) {
            const ssize_t n = ::read(pipeFds[0], chunk, sizeof(chunk));
            if (n <= 0) {
                break;
            }
            said_.append(chunk, static_cast<size_t>(n));
            const size_t at = said_.find("listening on ");
            const size_t end = at == std::string::npos ? at : said_.find('\n', at);
            if (end != std::string::npos) {
                port_ = static_cast<uint16_t>(std::stoi(said_.substr(said_.rfind(':', end) + 1)));
            }
        }
        ::close(pipeFds[0]);
    }
    ~HeldPort() {
        if (holder_ > 0) {
            ::kill(holder_, SIGTERM);
            int status = 0;
            (void)::waitpid(holder_, &status, 0);
        }
    }
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;

    uint16_t Port() const { return port_; }
    const std::string& Said() const { return said_; }

private:
    pid_t holder_ = -1;
    uint16_t port_ = 0;
    std::string said_;
};

// A server told to listen for the PLC at a held port, on address (empty:
// all): what its start gave, the ports it reports after, and the TCP
// listeners (ss) while it is still there.
struct HeldStart {
    bool started = true;
    bool isStarted = true;
    uint16_t configurationPort = 1;
    uint16_t plcPort = 1;
    std::string listeners;
};

HeldStart StartAtHeldPort(uint16_t held, const std::string& address) {
    // The rig's Supervisor without the rig's own server listening.
    ServerRig rig;
    HeldStart result;
    if (!rig.Ready() || !rig.server->Stop()) {
        return result;
    }
    TCPTransportServer::Settings settings = PlcSettings();
    settings.address = address;
    settings.configurationPort = 0;
    settings.plcPort = held;
    auto server = MakeShared<TCPTransportServer>(settings);
    if (!server) {
        return result;
    }
    server->Build(rig.supervisor);
    result.started = server->Start();
    result.isStarted = server->IsStarted();
    result.configurationPort = server->ConfigurationPort();
    result.plcPort = server->PlcPort();
    result.listeners = ChildReport::Output("ss -Hltn");
    return result;
}

class PlcPortTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(runtimetest::EnsureRuntime()); }
};

TEST_F(PlcPortTest, SocatIsAnsweredAndTheDriverFinalized) {
    thrifttest::CapturedOutput captured;
    ServerRig rig(PlcSettings());
    ASSERT_TRUE(rig.Ready());
    ASSERT_NE(rig.server->PlcPort(), 0);
    const thrifttest::CommandRun run = thrifttest::RunCommand(
        "printf 'GTDVCS\\r\\n' | socat -t 30 - TCP:127.0.0.1:" + std::to_string(rig.server->PlcPort()) +
        " | od -An -c | tr -s ' '");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, " G T D V C S ; 0 ; 0 \\r \\n\n");
    EXPECT_TRUE(Settled(rig));
    const std::string log = captured.Take();
    EXPECT_EQ(thrifttest::CountOf(log, "PLC Interface: Starting"), 1);
    EXPECT_EQ(thrifttest::CountOf(log, "PLC Interface: Stopping"), 1);
}

// The fake operations of the latest PLC connection, kept for the test to
// read what ran on it once its driver has been finalized.
std::mutex recordedLock;
SharedPtr<plctest::FakePlcOperations> recorded;

SharedPtr<ORK710_NS::IPLCOperations> RecordedOperations(const SharedPtr<VivedOzuzoveDezezazudNs::WaitToken>&,
                                                        const SharedPtr<ORK710_NS::Supervisor>&) {
    SharedPtr<plctest::FakePlcOperations> operations = MakeShared<plctest::FakePlcOperations>();
    std::lock_guard<std::mutex> hold(recordedLock);
    recorded = operations;
    return SharedPtr<ORK710_NS::IPLCOperations>(operations);
}

// Each command on a connection of its own: its reply, and the operations that
// ran for it (a context command's owner termination after its reply). Two
// commands whose rows were exchanged would run each other's operation, read
// each other's argument form or write each other's reply form.
TEST_F(PlcPortTest, EveryMnemonicReachesItsOwnOperation) {
    struct Row {
        const char* request;
        const char* reply;
        std::vector<std::string> calls;
    };
    const Row rows[] = {
        {"BNKST;1", "BNKST;0;1;Bank 1", {"GetBankStatus 1", "BNKST status"}},
        {"GTRJB", "GTRJB;0;1;1;Bank 1", {"GetRunningJob"}},
        {"GTDVCS", "GTDVCS;0;0", {"GetDeviceStatus"}},
        {"CNGJB;1", "CNGJB;0;1;Bank 1", {"ChangeJob 1", "CNGJB status", "Termination 0"}},
        {"CLRBNK;2", "CLRBNK;0", {"ClearBank 2", "Termination 0"}},
        // Copying banks runs no operation.
        {"CPBNK;1;2;1", "CPBNK;0", {}},
        {"CLRJBS", "CLRJBS;0", {"ClearJobs", "Termination 0"}},
        {"RSTDVC", "RSTDVC;0", {"ResetDevice", "Termination 0"}},
        {"GTATS", "GTATS;12;0;1", {"GetAsyncTaskStatus"}},
        {"STPAT", "STPAT;0", {"StopAsyncTask"}},
        {"CRTJB;3;new", "CRTJB;0", {"StartNewJob 3 [new]"}},
        {"MDFJB;3", "MDFJB;0", {"ModifyJob 3"}},
        {"FNZJB", "FNZJB;0", {"FinalizeNewJob"}},
        {"ACQIMG;5", "ACQIMG;0", {"AcquireImage 5"}},
        {"EXTJB", "EXTJB;0", {"ExitJob"}},
        {"TRNJB", "TRNJB;0", {"StartTrain"}},
        {"FNZTRN", "FNZTRN;0;1;Bank 1", {"FinalizeTrain", "FNZTRN status", "Termination 0"}},
        {"CRTJBF;2", "CRTJBF;0", {"StartCreateJobFile 2"}},
        {"FNZJBF", "FNZJBF;0;0", {"FinalizeCreateJobFile"}},
        {"CRTBCK", "CRTBCK;0", {"StartCreateBackUp"}},
        {"FNZBCK", "FNZBCK;12;4294967295", {"FinalizeCreateBackUp"}},
        // The size announcement runs no operation.
        {"CKBFS;100", "CKBFS;0", {}},
        {"ULBF;QUJD", "ULBF;0", {"UploadFile 3"}},
        {"DLBF", "DLBF;2;", {"DownloadFile"}},
        {"STJBF;1;3", "STJBF;0", {"StartApplyJob 1 3"}},
        {"STBCK;1", "STBCK;0", {"StartApplyBackUp 1"}},
        {"FNZJST", "FNZJST;0;1;Bank 0", {"FinalizeApplyJob", "FNZJST status", "Termination 0"}},
        {"FNZBST", "FNZBST;0;0;Empty Bank", {"FinalizeApplyBackUp", "FNZBST status", "Termination 0"}},
    };
    thrifttest::CapturedOutput captured;
    TCPTransportServer::Settings settings = PlcSettings();
    settings.createPlcOperations = &RecordedOperations;
    ServerRig rig(settings);
    ASSERT_TRUE(rig.Ready());
    std::set<std::string> tested;
    for (const Row& row : rows) {
        const std::string request = row.request;
        const std::string mnemonic = request.substr(0, request.find(';'));
        SCOPED_TRACE(mnemonic);
        tested.insert(mnemonic);
        const int fd = ConnectTo(rig.server->PlcPort());
        ASSERT_GE(fd, 0);
        EXPECT_EQ(Ask(fd, request + "\r\n"), row.reply + std::string("\r\n"));
        ::close(fd);
        ASSERT_TRUE(Settled(rig)) << "the connection's driver finalized";
        std::lock_guard<std::mutex> hold(recordedLock);
        ASSERT_TRUE(recorded);
        EXPECT_EQ(recorded->calls, row.calls);
        recorded = {};
    }
    // A row for every command the port knows.
    std::set<std::string> known;
    for (const auto& entry : ORK710_NS::PlcCommandTable()) {
        known.insert(entry.first);
    }
    EXPECT_EQ(tested, known);
}

TEST_F(PlcPortTest, APlcPortHeldElsewhereFailsTheStartAndLeavesNothingOpen) {
    // socat holds a port on loopback; the server is told to listen there.
    HeldPort held("127.0.0.1");
    ASSERT_NE(held.Port(), 0) << held.Said();
    const HeldStart start = StartAtHeldPort(held.Port(), "127.0.0.1");
    EXPECT_FALSE(start.started);
    EXPECT_FALSE(start.isStarted);
    // The configuration listener opened before it was closed again.
    EXPECT_EQ(start.configurationPort, 0);
    EXPECT_EQ(start.plcPort, 0);
}

// ACQIMG waits as the device's does, on the server's stop token, and then
// takes answerDelay to cancel its item before it answers 2; a command
// that ignores the token holds until the gate opens.
std::atomic<int> acquiring{0};
std::atomic<bool> gateOpen{false};
std::chrono::microseconds answerDelay{0};
bool ignoreStop = false;

SharedPtr<ORK710_NS::IPLCOperations> WaitingOperations(const SharedPtr<VivedOzuzoveDezezazudNs::WaitToken>& stopToken,
                                                       const SharedPtr<ORK710_NS::Supervisor>&) {
    SharedPtr<plctest::FakePlcOperations> operations = MakeShared<plctest::FakePlcOperations>();
    operations->acquire = [stopToken](int16_t) {
        ++acquiring;
        if (ignoreStop) {
            gateOpen.wait(false);
            return 2;
        }
        stopToken->Lock();
        while (!stopToken->signalled) {
            (void)stopToken->Wait(-1);
        }
        stopToken->Unlock();
        std::this_thread::sleep_for(answerDelay);
        return 2;
    };
    return SharedPtr<ORK710_NS::IPLCOperations>(operations);
}

// A server whose ACQIMG waits until the stop and then answers 2 at once.
TCPTransportServer::Settings WaitingSettings() {
    acquiring = 0;
    ignoreStop = false;
    answerDelay = std::chrono::microseconds(0);
    TCPTransportServer::Settings settings = PlcSettings();
    settings.createPlcOperations = &WaitingOperations;
    return settings;
}

TEST_F(PlcPortTest, LimitAndStop) {
    thrifttest::CapturedOutput captured;
    ServerRig rig(WaitingSettings());
    ASSERT_TRUE(rig.Ready());
    const uint16_t port = rig.server->PlcPort();
    const int first = ConnectTo(port);
    const int second = ConnectTo(port);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    EXPECT_EQ(Ask(first, "GTDVCS\r\n"), "GTDVCS;0;0\r\n");
    EXPECT_EQ(Ask(second, "bnkst\r\n"), "bnkst;14\r\n");
    // Both slots busy: a third beyond the limit of two is closed once it has
    // waited for a slot in vain.
    ASSERT_EQ(::send(first, "ACQIMG;0\r\n", 10, MSG_NOSIGNAL), 10);
    ASSERT_EQ(::send(second, "ACQIMG;0\r\n", 10, MSG_NOSIGNAL), 10);
    ASSERT_TRUE(runtimetest::Eventually([] { return acquiring.load() == 2; })) << "both ACQIMG waiting";
    const int third = ConnectTo(port);
    ASSERT_GE(third, 0);
    EXPECT_TRUE(ClosedInTime(third, "the third connection"));
    // Stop ends the open ones, the waiting commands answered 2 first.
    ASSERT_TRUE(rig.server->Stop());
    EXPECT_EQ(Ask(first, ""), "ACQIMG;2\r\n");
    EXPECT_EQ(Ask(second, ""), "ACQIMG;2\r\n");
    EXPECT_TRUE(ClosedInTime(first, "the first connection"));
    EXPECT_TRUE(ClosedInTime(second, "the second connection"));
    EXPECT_TRUE(Settled(rig));
    for (int fd : {first, second, third}) {
        ::close(fd);
    }
    const std::string log = captured.Take();
    // The messages of failures above went into the capture.
    if (HasFailure()) {
        std::fputs(log.c_str(), stdout);
    }
    EXPECT_EQ(thrifttest::CountOf(log, "PLC Interface: connection refused"), 1);
}

TEST_F(PlcPortTest, StopLetsTheCommandInProgressAnswerWithinItsGrace) {
    struct Case {
        const char* name;
        bool ignoresStop;
        long graceUs;
        const char* reply;  // what the PLC reads before the connection ends
    };
    const Case cases[] = {
        {"answers on the stop", false, 20'000'000L * ZUL_TEST_TIME_SCALE, "ACQIMG;2\r\n"},
        {"never answers", true, 50'000, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        acquiring = 0;
        gateOpen = false;
        ignoreStop = c.ignoresStop;
        // Longer than the socket's own pause before it shuts down.
        answerDelay = std::chrono::microseconds(200'000);
        TCPTransportServer::Settings settings = PlcSettings();
        settings.createPlcOperations = &WaitingOperations;
        settings.stopGraceUs = c.graceUs;
        ServerRig rig(settings);
        ASSERT_TRUE(rig.Ready());
        const int busy = ConnectTo(rig.server->PlcPort());
        const int idle = ConnectTo(rig.server->PlcPort());
        ASSERT_GE(busy, 0);
        ASSERT_GE(idle, 0);
        EXPECT_EQ(Ask(idle, "GTDVCS\r\n"), "GTDVCS;0;0\r\n");
        const std::string request = "ACQIMG;0\r\n";
        ASSERT_EQ(::send(busy, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
        ASSERT_TRUE(runtimetest::Eventually([] { return acquiring.load() == 1; }));
        ASSERT_TRUE(runtimetest::ReturnsInTime([&] { EXPECT_TRUE(rig.server->Stop()); }));
        std::string got;
        char byte;
        while (::recv(busy, &byte, 1, 0) == 1) {
            got.push_back(byte);
        }
        EXPECT_EQ(got, c.reply);
        EXPECT_TRUE(ClosedInTime(idle, "the idle connection"));
        gateOpen = true;
        gateOpen.notify_all();
        EXPECT_TRUE(Settled(rig));
        ::close(busy);
        ::close(idle);
    }
}

// The PLC port's slots taken one after the other: count connections made
// with connect, each served (listed by the server) after prepare has had it,
// and the next gap later, so that their idle times differ. A connection that
// fails is a failed assertion, and the last one made.
std::vector<int> TakeSlots(ServerRig& rig, int count, int (*connect)(uint16_t),
                           const std::function<void(int index, int fd)>& prepare = {},
                           std::chrono::milliseconds gap = std::chrono::milliseconds(10)) {
    std::vector<int> held;
    for (int i = 0; i < count; ++i) {
        const int fd = connect(rig.server->PlcPort());
        if (fd < 0) {
            ADD_FAILURE() << "connection " << i << " not made";
            break;
        }
        held.push_back(fd);
        if (prepare) {
            prepare(i, fd);
        }
        if (!runtimetest::Eventually([&] { return rig.server->DriverCount() == held.size(); })) {
            ADD_FAILURE() << "connection " << i << " not served";
            break;
        }
        std::this_thread::sleep_for(gap);
    }
    return held;
}

// Every PLC slot held: a new PLC takes the slot of the connection idle
// longest between commands (the oldest silent one, unless its command is in
// progress or it holds a configuration session) and is served at once; the
// others stay. A command refused counts as one. Only when no connection can
// go is the new one closed.
TEST_F(PlcPortTest, ANewPlcTakesTheSlotIdleLongest) {
    constexpr int Slots = 16;
    struct Case {
        const char* name;
        int busy;      // the first ones connected wait in ACQIMG
        int sessions;  // the next ones hold a session (CRTJB)
        bool refused;  // the first one's last command is refused, after all connected
        int victim;    // the connection closed for the new one (-1: the new one is closed)
    };
    const Case cases[] = {
        {"sixteen silent: the first connected goes", 0, 0, false, 0},
        {"the oldest busy: the next goes", 1, 0, false, 1},
        {"every slot busy: the new one is refused", Slots, 0, false, -1},
        {"the oldest holds a session: the next goes", 0, 1, false, 1},
        {"each busy or holding a session: the new one is refused", Slots / 2, Slots / 2, false, -1},
        {"the oldest's last command refused: the next goes", 0, 0, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        thrifttest::CapturedOutput captured;
        TCPTransportServer::Settings settings = WaitingSettings();
        settings.maxPlcConnections = Slots;
        ServerRig rig(settings);
        ASSERT_TRUE(rig.Ready());
        const std::vector<int> held = TakeSlots(rig, Slots, ConnectTo, [&c](int i, int fd) {
            if (i < c.busy) {
                EXPECT_EQ(::send(fd, "ACQIMG;0\r\n", 10, MSG_NOSIGNAL), 10);
            } else if (i < c.busy + c.sessions) {
                EXPECT_EQ(Ask(fd, "CRTJB;1;taught\r\n"), "CRTJB;0\r\n");
            }
        });
        ASSERT_EQ(held.size(), static_cast<size_t>(Slots));
        ASSERT_TRUE(runtimetest::Eventually([&] { return acquiring.load() == c.busy; })) << "the ACQIMG waiting";
        if (c.refused) {
            EXPECT_EQ(Ask(held[0], "HELLO\r\n"), "HELLO;14\r\n");
        }

        const int newcomer = ConnectTo(rig.server->PlcPort());
        ASSERT_GE(newcomer, 0);
        if (c.victim < 0) {
            EXPECT_TRUE(ClosedInTime(newcomer, "the new connection"));
        } else {
            EXPECT_EQ(Ask(newcomer, "GTDVCS\r\n", 1000 * ZUL_TEST_TIME_SCALE), "GTDVCS;0;0\r\n");
            EXPECT_TRUE(ClosedInTime(held[static_cast<size_t>(c.victim)], "the connection idle longest"));
        }
        for (int i = 0; i < Slots; ++i) {
            if (i != c.victim) {
                EXPECT_TRUE(i < c.busy ? Untouched(held[static_cast<size_t>(i)])
                                       : Ask(held[static_cast<size_t>(i)], "GTDVCS\r\n") == "GTDVCS;0;0\r\n")
                    << "connection " << i << " still served";
            }
        }
        ASSERT_TRUE(rig.server->Stop());
        for (int fd : held) {
            ::close(fd);
        }
        ::close(newcomer);
        EXPECT_TRUE(Settled(rig));
        const std::string log = captured.Take();
        if (HasFailure()) {
            std::fputs(log.c_str(), stdout);
        }
        EXPECT_EQ(thrifttest::CountOf(log, "is closed for a new one"), c.victim < 0 ? 0 : 1);
        EXPECT_EQ(thrifttest::CountOf(log, "PLC Interface: connection refused"), c.victim < 0 ? 1 : 0);
    }
}

// Two new PLCs back to back, every slot held by a silent one: each takes
// the slot of another (the two idle longest), and no more than the slots are
// served. Each round a new server; the second newcomer may come while the
// first one's victim is still ending.
TEST_F(PlcPortTest, TwoNewPlcsBackToBackTakeTwoSlots) {
    constexpr int Slots = 16;
    constexpr int Rounds = 3;
    for (int round = 0; round < Rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        thrifttest::CapturedOutput captured;
        TCPTransportServer::Settings settings = PlcSettings();
        settings.maxPlcConnections = Slots;
        ServerRig rig(settings);
        ASSERT_TRUE(rig.Ready());
        const std::vector<int> held = TakeSlots(rig, Slots, ConnectTo, {}, std::chrono::milliseconds(2));
        ASSERT_EQ(held.size(), static_cast<size_t>(Slots));
        const int first = ConnectTo(rig.server->PlcPort());
        const int second = ConnectTo(rig.server->PlcPort());
        ASSERT_GE(first, 0);
        ASSERT_GE(second, 0);
        EXPECT_EQ(Ask(first, "GTDVCS\r\n"), "GTDVCS;0;0\r\n");
        EXPECT_EQ(Ask(second, "GTDVCS\r\n"), "GTDVCS;0;0\r\n");
        EXPECT_TRUE(ClosedInTime(held[0], "the connection idle longest"));
        EXPECT_TRUE(ClosedInTime(held[1], "the connection idle next longest"));
        for (int i = 2; i < Slots; ++i) {
            EXPECT_EQ(Ask(held[static_cast<size_t>(i)], "GTDVCS\r\n"), "GTDVCS;0;0\r\n") << "connection " << i;
        }
        ASSERT_TRUE(rig.server->Stop());
        for (int fd : held) {
            ::close(fd);
        }
        ::close(first);
        ::close(second);
        EXPECT_TRUE(Settled(rig));
        const std::string log = captured.Take();
        EXPECT_EQ(thrifttest::CountOf(log, "is closed for a new one"), 2);
        EXPECT_EQ(thrifttest::CountOf(log, "PLC Interface: connection refused"), 0);
        if (HasFailure()) {
            std::fputs(log.c_str(), stdout);
            break;
        }
    }
}

// A connection shut down but not ended yet (its command ignores the stop
// and outlasts the stop's grace) holds no slot after the next start: the
// two slots go to two new PLCs, and neither is closed for the other.
TEST_F(PlcPortTest, AConnectionShutDownButStillEndingHoldsNoSlot) {
    thrifttest::CapturedOutput captured;
    TCPTransportServer::Settings settings = WaitingSettings();
    ignoreStop = true;
    gateOpen = false;
    settings.stopGraceUs = 50'000;
    ServerRig rig(settings);
    ASSERT_TRUE(rig.Ready());
    const int stuck = ConnectTo(rig.server->PlcPort());
    ASSERT_GE(stuck, 0);
    ASSERT_EQ(::send(stuck, "ACQIMG;0\r\n", 10, MSG_NOSIGNAL), 10);
    ASSERT_TRUE(runtimetest::Eventually([] { return acquiring.load() == 1; }));
    ASSERT_TRUE(rig.server->Stop());
    ASSERT_TRUE(rig.server->Start());
    EXPECT_EQ(rig.server->DriverCount(), 1u) << "the stuck connection is still ending";
    const int first = ConnectTo(rig.server->PlcPort());
    ASSERT_GE(first, 0);
    EXPECT_EQ(Ask(first, "GTDVCS\r\n"), "GTDVCS;0;0\r\n");
    const int second = ConnectTo(rig.server->PlcPort());
    ASSERT_GE(second, 0);
    EXPECT_EQ(Ask(second, "GTDVCS\r\n"), "GTDVCS;0;0\r\n");
    EXPECT_EQ(Ask(first, "GTDVCS\r\n"), "GTDVCS;0;0\r\n") << "the first is closed for the second";
    gateOpen = true;
    gateOpen.notify_all();
    ASSERT_TRUE(rig.server->Stop());
    EXPECT_TRUE(Settled(rig));
    for (int fd : {stuck, first, second}) {
        ::close(fd);
    }
    const std::string log = captured.Take();
    if (HasFailure()) {
        std::fputs(log.c_str(), stdout);
    }
    EXPECT_EQ(thrifttest::CountOf(log, "is closed for a new one"), 0);
}

// The server's side of the client's connection holds more than a mebibyte
// to send, and none of it leaves for a while: the reply's write waits.
bool WaitsToWrite(int client) {
    const int server = terminaltest::ServerSideOf(client);
    return server >= 0 && runtimetest::Eventually([server] {
        int before = 0;
        int after = 0;
        if (::ioctl(server, SIOCOUTQ, &before) != 0) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return ::ioctl(server, SIOCOUTQ, &after) == 0 && before > (1 << 20) && after == before;
    });
}

// Sixteen PLCs that send commands and read none of the replies. A
// connection whose reply waits for its PLC is not busy: without a send
// limit a new PLC takes the slot of one of them at once. With one, each is
// ended once the limit has passed, with a line in the log, and a new PLC is
// served after them.
TEST_F(PlcPortTest, PlcsThatReadNothingDoNotKeepOthersOut) {
    constexpr int Slots = 16;
    for (const int32_t sendLimitMs : {0, 500}) {
        SCOPED_TRACE("send limit " + std::to_string(sendLimitMs) + " ms");
        thrifttest::CapturedOutput captured;
        TCPTransportServer::Settings settings = PlcSettings();
        settings.maxPlcConnections = Slots;
        settings.plcSendLimitMs = sendLimitMs;
        // Replies that wait for their PLC do not end on the stop.
        settings.stopGraceUs = 100'000;
        ServerRig rig(settings);
        ASSERT_TRUE(rig.Ready());
        const std::vector<int> silent = TakeSlots(rig, Slots, terminaltest::ConnectNonReader, [](int, int fd) {
            EXPECT_TRUE(rpctest::SendAll(fd, terminaltest::LargePlcUpload()));
            EXPECT_TRUE(terminaltest::FillWithReplies(fd, "DLBF\r\n", terminaltest::LargePlcUploadBytes));
        }, std::chrono::milliseconds(0));
        ASSERT_EQ(silent.size(), static_cast<size_t>(Slots));
        if (sendLimitMs == 0) {
            for (int fd : silent) {
                ASSERT_TRUE(WaitsToWrite(fd));
            }
        } else {
            EXPECT_TRUE(runtimetest::Eventually([&rig] { return rig.server->DriverCount() == 0; }))
                << "connections not ended by the send limit";
        }
        const int newcomer = ConnectTo(rig.server->PlcPort());
        ASSERT_GE(newcomer, 0);
        EXPECT_EQ(Ask(newcomer, "GTDVCS\r\n"), "GTDVCS;0;0\r\n");
        ASSERT_TRUE(rig.server->Stop());
        EXPECT_TRUE(Settled(rig));
        for (int fd : silent) {
            ::close(fd);
        }
        ::close(newcomer);
        const std::string log = captured.Take();
        if (HasFailure()) {
            std::fputs(log.substr(0, 20000).c_str(), stdout);
        }
        EXPECT_EQ(thrifttest::CountOf(log, "is closed for a new one"), sendLimitMs == 0 ? 1 : 0);
        EXPECT_EQ(thrifttest::CountOf(log, "PLC Interface: a reply did not leave within"),
                  sendLimitMs == 0 ? 0 : Slots);
    }
}

// The keep-alive of a PLC connection as the system holds it: probes after
// the idle time, the interval between them and their count as configured,
// and a reply never acknowledged given up after the same bound.
TEST_F(PlcPortTest, KeepAliveAsTheSystemHoldsIt) {
    TCPTransportServer::Settings settings = PlcSettings();
    settings.plcLimits.keepAliveIdleS = 7;
    settings.plcLimits.keepAliveIntervalS = 3;
    settings.plcLimits.keepAliveProbes = 4;
    ServerRig rig(settings);
    ASSERT_TRUE(rig.Ready());
    const int fd = ConnectTo(rig.server->PlcPort());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(Ask(fd, "GTDVCS\r\n"), "GTDVCS;0;0\r\n");
    const int server = terminaltest::ServerSideOf(fd);
    ASSERT_GE(server, 0);
    struct Option {
        const char* name;
        int level;
        int option;
        unsigned expected;
    };
    const Option options[] = {
        {"SO_KEEPALIVE", SOL_SOCKET, SO_KEEPALIVE, 1},
        {"TCP_KEEPIDLE", IPPROTO_TCP, TCP_KEEPIDLE, 7},
        {"TCP_KEEPINTVL", IPPROTO_TCP, TCP_KEEPINTVL, 3},
        {"TCP_KEEPCNT", IPPROTO_TCP, TCP_KEEPCNT, 4},
        {"TCP_USER_TIMEOUT", IPPROTO_TCP, TCP_USER_TIMEOUT, (7 + 3 * 4) * 1000},
    };
    for (const Option& option : options) {
        unsigned value = 0;
        socklen_t length = sizeof value;
        EXPECT_EQ(::getsockopt(server, option.level, option.option, &value, &length), 0) << option.name;
        EXPECT_EQ(value, option.expected) << option.name;
    }
    ::close(fd);
}

// A PLC whose traffic is dropped (its link taken down) is found dead by
// keep-alive within the configured bound; a live silent PLC stays past it.
void DeadPeer(ChildReport& report) {
    TCPTransportServer::Settings settings = PlcSettings();
    settings.plcLimits.keepAliveIdleS = 1;
    settings.plcLimits.keepAliveIntervalS = 1;
    settings.plcLimits.keepAliveProbes = 2;
    const auto bound = std::chrono::seconds(1 + 1 * 2);
    ServerRig rig(settings, 5000, "");
    report.Check(rig.Ready(), "the server starts on all addresses");
    VethPeer plc(report, "plcv0", "10.77.0.1/24", "plcv1", "10.77.0.2/24");
    if (!rig.Ready() || !plc.Ready()) {
        return;
    }
    std::string client = ChildReport::Output(plc.Inside() + "socat -u TCP:10.77.0.1:" +
                                             std::to_string(rig.server->PlcPort()) +
                                             " STDOUT >/dev/null 2>&1 & echo $!");
    while (!client.empty() && client.back() == '\n') {
        client.pop_back();
    }
    report.Check(runtimetest::Eventually([&] { return rig.server->DriverCount() == 1; }),
                 "the PLC in the other host is connected");
    std::this_thread::sleep_for(bound * 2);
    report.Check(rig.server->DriverCount() == 1, "a live silent PLC stays past the keep-alive bound");

    report.Check(report.Run(plc.Inside() + "ip link set plcv1 down"), "the PLC's link goes down");
    const auto down = std::chrono::steady_clock::now();
    const auto deadline = down + bound + std::chrono::seconds(10 * ZUL_TEST_TIME_SCALE);
    while (rig.server->DriverCount() != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - down);
    const bool ended = rig.server->DriverCount() == 0;
    report.Check(ended, "the dead PLC's connection is ended by keep-alive: " +
                            std::string(ended ? "ended " : "still open ") + std::to_string(took.count()) +
                            " ms after its link went down (bound " + std::to_string(bound.count() * 1000) + " ms)");
    if (!client.empty()) {
        (void)ChildReport::Output("kill " + client + " 2>/dev/null");
    }
}

TEST_F(PlcPortTest, ADeadPeerIsFoundByKeepAlive) { RunInPrivateNetwork(DeadPeer); }

// The device's form: every port on all addresses, in a network of the test's own.
void AllAddresses(ChildReport& report) {
    {
        TCPTransportServer::Settings settings = PlcSettings();
        // One connection per transfer below; each may still be listed when the next arrives.
        settings.maxPlcConnections = 16;
        ServerRig rig(settings, 5000, "");
        report.Check(rig.Ready(), "the server starts on all addresses");
        if (!rig.Ready()) {
            return;
        }
        const std::string port = std::to_string(rig.server->PlcPort());
        const std::string listeners = ChildReport::Output("ss -Hltn");
        report.Check(listeners.find("0.0.0.0:" + port + " ") != std::string::npos,
                     "the PLC port listens on all addresses:\n" + listeners);
        const std::string reply = ChildReport::Output("printf 'GTDVCS\\r\\n' | socat -t 30 - TCP:127.0.0.1:" + port +
                                                      " | od -An -c | tr -s ' '");
        report.Check(reply == " G T D V C S ; 0 ; 0 \\r \\n\n", "GTDVCS is answered GTDVCS;0;0: " + reply);
        // ULBF of 0 to 10 random bytes and of 1 MiB, each downloaded again with DLBF.
        std::string sizes;
        for (int size = 0; size <= 10; ++size) {
            sizes += " " + std::to_string(size);
        }
        sizes += " " + std::to_string(1 << 20);
        const std::string transfer =
            ChildReport::Output("python3 " + testpaths::SourcePath("zulapp/terminal/tests/plc_transfer.py") + " " + port + sizes + " 2>&1");
        report.Check(thrifttest::CountOf(transfer, "same bytes") == 12,
                     "ULBF then DLBF give back the same bytes:\n" + transfer);
    }
    report.Check(ChildReport::Output("ss -Hltn").empty(), "the stopped server leaves no listener");

    HeldPort held("");
    report.Check(held.Port() != 0, "socat holds a port: " + held.Said());
    if (held.Port() == 0) {
        return;
    }
    const HeldStart start = StartAtHeldPort(held.Port(), "");
    report.Check(!start.started && !start.isStarted && start.configurationPort == 0 && start.plcPort == 0,
                 "the start at a held PLC port fails");
    // socat's is the one listener left.
    report.Check(thrifttest::CountOf(start.listeners, "LISTEN") == 1 &&
                     start.listeners.find(":" + std::to_string(held.Port()) + " ") != std::string::npos,
                 "only socat listens after the failed start:\n" + start.listeners);
}

TEST_F(PlcPortTest, AllAddressesInAPrivateNetwork) { RunInPrivateNetwork(AllAddresses); }

}  // namespace

}  // namespace plc_port_test
