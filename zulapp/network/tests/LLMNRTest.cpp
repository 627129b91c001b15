// The LLMNR responder in a private network: its answers (as a table and to
// dnspython peers over UDP and TCP), the verification of its names against
// another host, the TCP server's framing, bound and time-out, and a restart
// on a new address.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "DNSTcpTestSupport.hpp"
#include "DNSTestSupport.hpp"
#include "GosDesktop.h"
#include "LLMNR.hpp"
#include "PrivateNetwork.hpp"
#include "ReservedArea.hpp"
#include "ThreadPoolTestSupport.h"
#include "TestPaths.hpp"

namespace llmnr_test {

using namespace ORK710_NS;
using NetworkAbstractionLayerNs::test::ChildReport;
using NetworkAbstractionLayerNs::test::VethPeer;
using NetworkAbstractionLayerNs::test::RunInPrivateNetwork;
using VivedOzuzoveDezezazudNs::MakeShared;

namespace {

constexpr uint32_t Port = 5355;

std::string Peer(const std::string& arguments) {
    return ChildReport::Output(std::string(PYTHON3) + " " + testpaths::SourcePath("zulapp/network/tests/llmnr_peer.py") + " " + arguments + " 2>&1");
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The runtime with the system timer (as the program starts it), a
// multicast-capable loopback with a second address, and
// the device identity "Orvis" / "SN123" (board "Unknown").
bool Prepare(ChildReport& report) {
    if (access(PYTHON3, X_OK) != 0) {
        report.Skip("no python3");
        return false;
    }
    report.Check(runtimetest::EnsureRuntime() && GOSDESKTOP_InitFineTimer() == GOS_OK &&
                     VivedOzuzoveDezezazudNs::InitializeSystemTimer() == 0,
                 "runtime and timers up");
    report.Check(report.Run("ip link set lo multicast on") && report.Run("ip route add 224.0.0.0/4 dev lo") &&
                     report.Run("ip addr add 127.0.0.2/8 dev lo") && report.Run("ip addr add 10.7.0.9/32 dev lo"),
                 "loopback set up");
    static DeviceInformation information;
    std::strcpy(information.publicFamilyName, "Orvis");
    std::strcpy(information.serialNumber, "SN123");
    ReservedArea::Publish(information);
    return true;
}

std::string Describe(const DNSAnswers& answers) {
    std::string text;
    for (const SharedPtr<DNSAbstractAnswer>& a : answers) {
        text += a->name + " " + std::to_string(a->type) + " " + std::to_string(a->ttl);
        if (auto address = a.DynamicCast<DNSAddressAnswer>()) text += " " + address->address.ToString();
        if (auto pointer = a.DynamicCast<DNSPointerAnswer>()) text += " " + pointer->target;
        text += ";";
    }
    return text;
}

void AnswersAndPeers(ChildReport& report) {
    if (!Prepare(report)) {
        return;
    }
    // Without a Supervisor (or an address) Start waits for a network change.
    auto waiting = MakeShared<LLMNR>(Port);
    report.Check(waiting->Start() && !waiting->IsStarted(), "a start without an address waits");
    auto responder = MakeShared<LLMNR>(Port);
    IpNodeStruct none;
    none.address = IPAddress("");
    report.Check(!responder->StartResponder(none) && !responder->IsStarted(), "no address, no start");
    // A start that fails half-way closes what it opened.
    const int blocker = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(Port);
    report.Check(blocker >= 0 && bind(blocker, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 &&
                     listen(blocker, 1) == 0,
                 "the TCP port is taken");
    report.Check(!responder->StartResponder(IPAddress("127.0.0.1")) && !responder->IsStarted(), "a failed start");
    const std::string left = ChildReport::Output("ss -ulnH 'sport = :5355'");
    report.Check(left.empty(), "no UDP socket left open:\n" + left);
    close(blocker);
    report.Check(responder->StartResponder(IPAddress("127.0.0.1")), "started");
    report.Check(!responder->StartResponder(IPAddress("127.0.0.1")), "a second start is refused");
    report.Check(responder->GetNames() == std::vector<std::string>({"orvis-sn123", "orvis", "unknown"}),
                 "the three names");

    // While the verification runs, answers carry the T flag.
    int flags = 0;
    DNSAnswers answers;
    report.Check(responder->AnswerQueries({MakeShared<DNSQuery>("orvis", DNSTypeA, false)}, flags, answers) &&
                     flags == LLMNRPacket::Tentative,
                 "tentative while verifying");
    // Each name has its own transaction and timer: all three are waited for.
    report.Check(runtimetest::Eventually([&] {
                     return responder->GetVerificationResult("ORVIS-SN123") == LLMNR::Unique &&
                            responder->GetVerificationResult("orvis") == LLMNR::Unique &&
                            responder->GetVerificationResult("unknown") == LLMNR::Unique;
                 }),
                 "unique when nobody answers");

    struct Case {
        const char* name;
        int type;
        const char* answers;
    };
    const Case cases[] = {
        {"ORVIS-sn123", DNSTypeA, "ORVIS-sn123 1 30 127.0.0.1;"},
        {"orvis", DNSTypeAny, "orvis 1 30 127.0.0.1;"},
        {"Unknown", DNSTypeA, "Unknown 1 30 127.0.0.1;"},
        {"1.0.0.127.in-addr.arpa", DNSTypePTR, "1.0.0.127.in-addr.arpa 12 30 orvis-sn123;"},
        {"1.0.0.127.IN-ADDR.ARPA", DNSTypePTR, ""},
        {"2.0.0.127.in-addr.arpa", DNSTypePTR, ""},
        {"orvis", DNSTypeAAAA, ""},
        {"orvis", DNSTypeTXT, ""},
        {"orvis", DNSTypeSRV, ""},
        {"orvis.local", DNSTypeA, ""},
        {"other", DNSTypeA, ""},
    };
    for (const Case& c : cases) {
        int caseFlags = 0;
        DNSAnswers caseAnswers;
        const bool answered =
            responder->AnswerQueries({MakeShared<DNSQuery>(c.name, c.type, false)}, caseFlags, caseAnswers);
        report.Check(answered == (c.answers[0] != '\0') && Describe(caseAnswers) == c.answers && caseFlags == 0,
                     std::string(c.name) + " " + std::to_string(c.type) + ": " + Describe(caseAnswers));
    }

    // dnspython over multicast, unicast and TCP; the own-address peer at
    // another port is answered.
    const std::string multicast = Peer("query 224.0.0.252 5355 Orvis A");
    report.Check(Contains(multicast, "flags 8000") && Contains(multicast, "answer Orvis. 30 A 127.0.0.1"),
                 "multicast query:\n" + multicast);
    const std::string unicast = Peer("query 127.0.0.1 5355 1.0.0.127.in-addr.arpa PTR");
    report.Check(Contains(unicast, "answer 1.0.0.127.in-addr.arpa. 30 PTR orvis-sn123."), "unicast PTR:\n" + unicast);
    report.Check(Peer("query 127.0.0.1 5355 orvis AAAA") == "none\n", "no reply without an answer");
    const std::string tcp = Peer("tcpquery 127.0.0.1 5355 unknown ANY");
    report.Check(Contains(tcp, "answer unknown. 30 A 127.0.0.1"), "TCP query:\n" + tcp);
    report.Check(Peer("tcpquery 127.0.0.1 5355 nobody A") == "none\n", "TCP: no answer closes the connection");
    const std::string dig = ChildReport::Output("dig +norecurse +tries=1 +time=3 -p 5355 @127.0.0.1 orvis A 2>&1");
    report.Check(Contains(dig, "orvis.\t\t\t30\tIN\tA\t127.0.0.1") || Contains(dig, "orvis.\t\t30\tIN\tA\t127.0.0.1"),
                 "dig:\n" + dig);
    const std::string digTcp = ChildReport::Output("dig +tcp +norecurse +short +tries=1 +time=3 -p 5355 @127.0.0.1 orvis A 2>&1");
    report.Check(digTcp == "127.0.0.1\n", "dig +tcp:\n" + digTcp);

    // A restart on a new address answers with it.
    report.Check(responder->Stop() && !responder->IsStarted(), "stopped");
    report.Check(responder->StartResponder(IPAddress("10.7.0.9")), "restarted");
    const std::string moved = Peer("query 224.0.0.252 5355 orvis-sn123 A");
    report.Check(Contains(moved, "answer orvis-sn123. 30 A 10.7.0.9"), "new address:\n" + moved);
    const std::string reverse = Peer("query 10.7.0.9 5355 9.0.7.10.in-addr.arpa PTR");
    report.Check(Contains(reverse, "PTR orvis-sn123."), "reverse name follows:\n" + reverse);
    report.Check(responder->Stop(), "stopped again");
}

// Senders whose truncated answers may be asked again over TCP and who may
// get unicast replies: the own subnet and IPv4 link-local addresses.
TEST(NameResponders, OnLinkSenders) {
    struct Case {
        const char* sender;
        const char* own;
        const char* netmask;
        bool onLink;
    };
    const Case cases[] = {
        {"10.8.0.7", "10.8.0.1", "255.255.255.0", true},
        {"10.8.1.7", "10.8.0.1", "255.255.255.0", false},
        {"10.8.1.7", "10.8.0.1", "255.255.0.0", true},
        {"10.0.0.9", "10.0.0.5", "255.255.255.252", false},
        {"10.0.0.6", "10.0.0.5", "255.255.255.252", true},
        {"169.254.3.4", "10.8.0.1", "255.255.255.0", true},
        {"192.0.2.1", "10.8.0.1", "255.255.255.0", false},
        {"10.8.0.7", "0.0.0.0", "255.255.255.0", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsOnLink(IPAddress(c.sender), IPAddress(c.own), IPAddress(c.netmask)), c.onLink)
            << c.sender << " from " << c.own << "/" << c.netmask;
    }
    EXPECT_FALSE(IsOnLink(IPAddress("10.8.0.7"), IPAddress("none"), IPAddress("255.255.255.0")));
}

// A client whose close waits at the gate; it counts its closes and its
// release.
class SlowClient final : public VivedOzuzoveDezezazudNs::SafeObject, public VivedOzuzoveDezezazudNs::IFinalizer {
public:
    SlowClient(runtimetest::Gate& gate_, std::atomic<int>& closed_, std::atomic<int>& released_)
        : gate(gate_), closed(closed_), released(released_) {}
    ~SlowClient() override { released.fetch_add(1); }
    void Finalize() override {
        (void)gate.promise.Wait(runtimetest::kGenerousUs);
        closed.fetch_add(1);
    }

    runtimetest::Gate& gate;
    std::atomic<int>& closed;
    std::atomic<int>& released;
};

// A finalization queue that keeps what it is given.
class KeepingQueue final : public VivedOzuzoveDezezazudNs::SafeObject, public IFinalizationQueue {
public:
    int PushFinalization(const SharedPtr<VivedOzuzoveDezezazudNs::IFinalizer>& object) override {
        kept.push_back(object);
        return 0;
    }
    std::vector<SharedPtr<VivedOzuzoveDezezazudNs::IFinalizer>> kept;
};

// The clients of ended transactions are closed and released away from the
// thread that ends them (the timer thread): on the closer's own thread, or
// on the Supervisor's finalization queue once it has one.
TEST(NameResponders, ClientsAreClosedOffTheThreadThatEndsTheirTransaction) {
    ASSERT_TRUE(runtimetest::EnsureRuntime());
    runtimetest::Gate gate;
    std::atomic<int> closed{0};
    std::atomic<int> released{0};
    ClientCloser closer;
    for (int i = 0; i < 2; ++i) {
        closer.CloseLater(SharedPtr<VivedOzuzoveDezezazudNs::IFinalizer>(MakeShared<SlowClient>(gate, closed, released)));
    }
    EXPECT_EQ(closed.load(), 0) << "closed on the caller's thread";
    gate.Open();
    EXPECT_TRUE(runtimetest::Eventually([&] { return closed.load() == 2 && released.load() == 2; }));

    auto queue = MakeShared<KeepingQueue>();
    closer.Use(SharedPtr<IFinalizationQueue>(queue));
    closer.CloseLater(SharedPtr<VivedOzuzoveDezezazudNs::IFinalizer>(MakeShared<SlowClient>(gate, closed, released)));
    EXPECT_EQ(queue->kept.size(), 1u);
    EXPECT_EQ(closed.load(), 2);
    EXPECT_EQ(released.load(), 2);
}

TEST(LLMNR, AnswersTheTableAndRealPeers) { RunInPrivateNetwork(AnswersAndPeers); }

// Another host: a network namespace of its own behind a veth pair, 10.8.0.2
// there and 10.8.0.1 here, with the multicast route on our side of the pair.
class OtherHost {
public:
    explicit OtherHost(ChildReport& report) : host(report, "vhost", "10.8.0.1/24", "vpeer", "10.8.0.2/24") {
        ready = host.Ready();
    }
    // The peer script run there.
    FILE* Run(const std::string& arguments) {
        return popen((host.Inside() + PYTHON3 + " " + testpaths::SourcePath("zulapp/network/tests/llmnr_peer.py") + " " + arguments + " 2>&1").c_str(), "r");
    }

    VethPeer host;
    bool ready = false;
};

// Another host (10.8.0.2) owns a name in the given mode; the lines it
// printed and our verification's result after the query transaction.
void VerifyAgainst(ChildReport& report, const std::string& mode, int expected, int udpQueries, int tcpQueries) {
    if (!Prepare(report)) {
        return;
    }
    OtherHost other(report);
    FILE* peer = other.ready ? other.Run("owner 10.8.0.2 5355 orvis " + mode + " 4") : nullptr;
    report.Check(peer != nullptr, "peer started");
    if (peer == nullptr) {
        return;
    }
    char line[256];
    report.Check(fgets(line, sizeof line, peer) != nullptr && std::string(line) == "ready\n", "peer ready");
    auto responder = MakeShared<LLMNR>(Port);
    report.Check(responder->StartResponder(IPAddress("10.8.0.1")), "started");
    auto settled = [&] { return responder->GetVerificationResult("orvis") != LLMNR::Pending; };
    report.Check(runtimetest::Eventually(settled), "verification settled");
    report.Check(responder->GetVerificationResult("orvis") == expected,
                 mode + ": result " + std::to_string(responder->GetVerificationResult("orvis")));
    if (expected == LLMNR::NotUnique) {
        int flags = 0;
        DNSAnswers answers;
        report.Check(responder->AnswerQueries({MakeShared<DNSQuery>("orvis", DNSTypeA, false)}, flags, answers) &&
                         flags == LLMNRPacket::Tentative,
                     "a name not unique is still answered, with T");
    }
    report.Check(responder->GetVerificationResult("unknown") != LLMNR::NotUnique, "other names are not affected");
    std::string seen;
    while (fgets(line, sizeof line, peer) != nullptr) {
        seen += line;
    }
    pclose(peer);
    int udp = 0;
    int tcp = 0;
    for (size_t at = seen.find("query "); at != std::string::npos; at = seen.find("query ", at + 1)) {
        const size_t end = seen.find('\n', at);
        (Contains(seen.substr(at, end - at), " tcp") ? tcp : udp)++;
    }
    // An answered query ends the transaction after its period: one
    // transmission; a truncated answer is asked again over one connection.
    size_t accepts = 0;
    for (size_t at = seen.find("accept"); at != std::string::npos; at = seen.find("accept", at + 1)) {
        ++accepts;
    }
    report.Check(udp == udpQueries && tcp == tcpQueries && accepts == static_cast<size_t>(tcpQueries),
                 mode + ": the peer saw\n" + seen);
    report.Check(responder->Stop(), "stopped");
}

TEST(LLMNR, AnOwnerMakesTheNameNotUnique) {
    RunInPrivateNetwork([](ChildReport& r) { VerifyAgainst(r, "plain", LLMNR::NotUnique, 1, 0); });
}

TEST(LLMNR, ATentativeHostWithAHigherAddressLeavesTheNameUnique) {
    RunInPrivateNetwork([](ChildReport& r) { VerifyAgainst(r, "tentative", LLMNR::Unique, 1, 0); });
}

TEST(LLMNR, ATruncatedResponseIsAskedAgainOverTcp) {
    RunInPrivateNetwork([](ChildReport& r) { VerifyAgainst(r, "truncated", LLMNR::NotUnique, 1, 1); });
}

// Three transmissions of one query when nobody answers, seen by a host that
// never replies; a conflict notice naming the name starts it over.
void SilentLink(ChildReport& report) {
    if (!Prepare(report)) {
        return;
    }
    OtherHost other(report);
    FILE* peer = other.ready ? other.Run("owner 10.8.0.2 5355 orvis silent 4") : nullptr;
    char line[256];
    report.Check(peer != nullptr && fgets(line, sizeof line, peer) != nullptr, "peer ready");
    if (peer == nullptr) {
        return;
    }
    auto responder = MakeShared<LLMNR>(Port);
    report.Check(responder->StartResponder(IPAddress("10.8.0.1")), "started");
    report.Check(runtimetest::Eventually([&] { return responder->GetVerificationResult("orvis") == LLMNR::Unique; }),
                 "unique");
    std::vector<std::string> seen;
    for (int i = 0; i < 3 && fgets(line, sizeof line, peer) != nullptr; ++i) {
        seen.push_back(line);
    }
    report.Check(seen.size() == 3 && seen[0] == seen[1] && seen[1] == seen[2] && Contains(seen[0], " 0000\n"),
                 "three transmissions of one query");
    report.Check(responder->HandleConflictQuery({MakeShared<DNSQuery>("Orvis", DNSTypeA, false),
                                                 MakeShared<DNSQuery>("stranger", DNSTypeA, false)}) == 1,
                 "one owned name in the notice");
    report.Check(responder->GetVerificationResult("orvis") == LLMNR::Pending, "verified again");
    report.Check(fgets(line, sizeof line, peer) != nullptr && !seen.empty() && line != seen[0],
                 "a new query with a new identifier");
    report.Check(responder->HandleConflictQuery({}) == -1, "an empty notice verifies all");
    while (fgets(line, sizeof line, peer) != nullptr) {
    }
    pclose(peer);
    report.Check(responder->Stop(), "stopped");
}

// Truncated answers to all three transmissions open one connection only;
// nothing comes back over it, so the name stays unique.
TEST(LLMNR, RepeatedTruncatedAnswersShareOneConnection) {
    RunInPrivateNetwork([](ChildReport& r) { VerifyAgainst(r, "truncated-silent", LLMNR::Unique, 3, 1); });
}

TEST(LLMNR, ThreeQueriesWhenNobodyAnswersAndAConflictNoticeRestarts) { RunInPrivateNetwork(SilentLink); }

// Records, on the thread that completes the operation it is subscribed to,
// the order of that completion among those of its sequence and whether a
// connect attempt to the port was under way then.
class CompletionSeen final : public VivedOzuzoveDezezazudNs::BaseDelegate {
public:
    CompletionSeen(std::atomic<int>& sequence_, uint16_t port_) : sequence(sequence_), port(port_) {}
    void Invoke() override {
        hanging.store(dnstcptest::ConnectAttemptUnderWay(port));
        order.store(sequence.fetch_add(1) + 1);
    }
    int Count() const override { return 1; }
    bool Equals(const BaseDelegate& other) const override { return &other == this; }

    std::atomic<int>& sequence;
    const uint16_t port;
    std::atomic<bool> hanging{false};
    // 0 until completed.
    std::atomic<int> order{0};
};

// Twenty hosts on the link answer the last transmission of each
// transaction for a name with the TC bit, and their TCP handshakes never
// complete (our side sends to a hardware address nobody has), so the
// connect attempt hangs until the client's connect time-out, a second after
// it began. The transaction opens one connection, and its end, which closes
// that connection while the connect attempt hangs, holds up neither the
// timer thread nor the verification: another name, verified again just
// after the forged one, ends on the timer tick after the forged
// transaction's end, and both ends come while the connect attempt still
// hangs. A timer thread that waited for the attempt would run both only
// after it ended, however fast the machine. A transaction whose forged
// answers came after its end (a peer slowed by load) opened no connection
// and shows nothing: the name is verified again.
void ForgedTruncatedAnswers(ChildReport& report) {
    if (!Prepare(report)) {
        return;
    }
    OtherHost other(report);
    std::string senders;
    bool prepared = other.ready;
    for (int host = 10; host < 30 && prepared; ++host) {
        const std::string address = "10.8.0." + std::to_string(host);
        senders += (senders.empty() ? "" : ",") + address;
        prepared = report.Run(other.host.Inside() + "ip addr add " + address + "/24 dev vpeer") &&
                   report.Run("ip neigh replace " + address + " lladdr 02:00:00:00:00:99 dev vhost nud permanent");
    }
    FILE* peer = prepared ? other.Run("owner 10.8.0.2 5355 orvis forged 120 " + senders) : nullptr;
    report.Check(dnstcptest::PeerReady(peer), "peer ready");
    if (peer == nullptr) {
        return;
    }
    auto responder = MakeShared<LLMNR>(Port);
    report.Check(responder->StartResponder(IPAddress("10.8.0.1"), IPAddress("255.255.255.0")), "started");
    std::string another;
    for (const std::string& name : responder->GetNames()) {
        if (name != "orvis") {
            another = name;
        }
    }
    bool judged = false;
    for (int round = 0; round < 5 && !judged; ++round) {
        const long before = dnstcptest::ConnectionsOpened();
        // orvis is verified from the start, then again each round. Another
        // name verified again at once: each of its periods falls due after
        // the same period of orvis's transaction on the one timer thread.
        report.Check(round == 0 || responder->StartVerification("orvis"), "orvis verified again");
        report.Check(responder->HandleConflictQuery({MakeShared<DNSQuery>(another, DNSTypeA, false)}) == 1,
                     "another name verified again");
        SharedPtr<LLMNR::UniquessVerification> forged;
        SharedPtr<LLMNR::UniquessVerification> verification;
        {
            VivedOzuzoveDezezazudNs::Threading::MutexHold hold(responder->verificationsMutex);
            forged = responder->verifications["orvis"];
            verification = responder->verifications[another];
        }
        std::atomic<int> sequence{0};
        CompletionSeen forgedEnd(sequence, Port);
        CompletionSeen otherEnd(sequence, Port);
        report.Check(forged && verification, "both verifications under way");
        if (!forged || !verification) {
            break;
        }
        forged->completed.Subscribe(forgedEnd);
        verification->completed.Subscribe(otherEnd);
        std::string seen;
        char line[256];
        while (!Contains(seen, "forged ") && fgets(line, sizeof line, peer) != nullptr) {
            seen += line;
        }
        report.Check(Contains(seen, "forged "), "the peer forged answers to the last transmission:\n" + seen);
        report.Check(runtimetest::Eventually([&] { return forgedEnd.order.load() != 0 && otherEnd.order.load() != 0; }),
                     "both transactions ended");
        forged->completed.UnsubscribeAndWait(forgedEnd);
        verification->completed.UnsubscribeAndWait(otherEnd);
        report.Check(responder->GetVerificationResult("orvis") == LLMNR::Unique,
                     "the forged transaction ended unanswered");
        report.Check(runtimetest::Eventually([&] { return !dnstcptest::ConnectAttemptUnderWay(Port); }),
                     "the connect attempt ended");
        const long connections = dnstcptest::ConnectionsOpened() - before;
        report.Check(connections <= 1, "one connection for 20 forged senders: " + std::to_string(connections));
        if (connections == 1) {
            report.Check(forgedEnd.order.load() == 1 && otherEnd.order.load() == 2,
                         "the forged transaction ended first: " + std::to_string(forgedEnd.order.load()) + ", " +
                             std::to_string(otherEnd.order.load()));
            report.Check(forgedEnd.hanging.load(), "the forged transaction ended while its connect attempt hung");
            report.Check(otherEnd.hanging.load(), "the other transaction ended while the connect attempt hung");
            judged = true;
        }
    }
    report.Check(judged, "a forged transaction opened a connection (five tried)");
    report.Check(responder->Stop(), "stopped");
    responder.Reset();
    dnstcptest::EndPeer("10.8.0.2", Port);
    pclose(peer);
}

TEST(LLMNR, ForgedTruncatedAnswersNeitherMultiplyConnectionsNorStallTheTimer) {
    RunInPrivateNetwork(ForgedTruncatedAnswers);
}

// Received-message edge cases over UDP and TCP, with hand-made messages.
void TcpAndTruncation(ChildReport& report) {
    if (!Prepare(report)) {
        return;
    }
    using dnstest::Bytes;
    using dnstest::Cat;
    using dnstest::Hex;
    using dnstest::Name;
    auto responder = MakeShared<LLMNR>(Port);
    report.Check(responder->StartResponder(IPAddress("127.0.0.1")), "started");
    auto header = [](uint16_t id, uint8_t flags, uint16_t questions) {
        return Bytes{static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), flags, 0, 0,
                     static_cast<uint8_t>(questions), 0, 0, 0, 0, 0, 0};
    };
    const Bytes questionA = Cat({Name({"orvis"}), Bytes{0, 1, 0, 1}});
    auto query = [&](uint16_t id) { return Cat({header(id, 0, 1), questionA}); };

    // Over TCP each message follows its two-byte length. The second
    // question points back into the first chunk.
    using dnstcptest::Framed;
    const Bytes split = Framed(Cat({header(0x1111, 0, 2), questionA, Bytes{0xC0, 12, 0, 255, 0, 1}}));
    const std::string splitSeen = Peer("tcpraw 127.0.0.1 5355 " + Hex(Bytes(split.begin(), split.end() - 6)) + "," +
                                       Hex(Bytes(split.end() - 6, split.end())));
    report.Check(Contains(splitSeen, "id 4369 flags 8") && Contains(splitSeen, "answer orvis. 30 A 127.0.0.1") &&
                     Contains(splitSeen, "open"),
                 "a message split across chunks:\n" + splitSeen);
    // Two queries in one chunk: both answered, the connection stays. A name
    // pointing at itself is malformed.
    const std::string two =
        Peer("tcpraw 127.0.0.1 5355 " + Hex(Cat({Framed(query(1)), Framed(query(2))})) + "," + Hex(Framed(query(3))) + " 3");
    report.Check(Contains(two, "id 1 ") && Contains(two, "id 2 ") && Contains(two, "id 3 ") && Contains(two, "open"),
                 "two queries in one chunk:\n" + two);
    const std::string malformed =
        Peer("tcpraw 127.0.0.1 5355 " + Hex(Framed(Cat({header(4, 0, 1), Bytes{0xC0, 12, 0, 1, 0, 1}}))));
    report.Check(malformed == "closed\n", "malformed:\n" + malformed);
    const std::string response = Peer("tcpraw 127.0.0.1 5355 " + Hex(Framed(Cat({header(5, 0x80, 1), questionA}))));
    report.Check(response == "closed\n", "a response on the server:\n" + response);

    // More than 512 bytes: only the questions, with the truncation bit.
    Bytes many = header(6, 0, 40);
    for (int i = 0; i < 40; ++i) {
        many = Cat({many, questionA});
    }
    const std::string truncated = Peer("udpraw 127.0.0.1 5355 " + Hex(many));
    report.Check(Contains(truncated, "byte2 82") && Contains(truncated, "question orvis. A") &&
                     !Contains(truncated, "answer"),
                 "a large answer is truncated:\n" + truncated);
    // Bytes after the message are ignored; a conflict query gets no reply.
    const std::string trailing = Peer("udpraw 127.0.0.1 5355 " + Hex(Cat({query(7), Bytes{0xde, 0xad}})));
    report.Check(Contains(trailing, "byte2 80") && Contains(trailing, "answer orvis. 30 A 127.0.0.1"),
                 "trailing bytes:\n" + trailing);
    report.Check(Peer("udpraw 127.0.0.1 5355 " + Hex(Cat({header(8, 0x04, 1), questionA}))) == "none\n",
                 "no reply to a conflict notice");
    report.Check(responder->Stop(), "stopped");
}

TEST(LLMNR, TcpServerAndTruncatedReplies) { RunInPrivateNetwork(TcpAndTruncation); }

// The same bound and time-out on every connection as the mDNS server's.
TEST(LLMNR, TcpStreamsAreFramedBoundedAndTimed) {
    RunInPrivateNetwork([](ChildReport& report) {
        if (!Prepare(report)) {
            return;
        }
        auto responder = MakeShared<LLMNR>(Port);
        responder->SetTcpTimeout(dnstcptest::TestTimeoutMs);
        report.Check(responder->StartResponder(IPAddress("127.0.0.1")), "started");
        const dnstest::Bytes query =
            dnstest::Cat({dnstest::Bytes{0x42, 0x42, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0}, dnstest::Name({"orvis"}),
                          dnstest::Bytes{0, 1, 0, 1}});
        dnstcptest::CheckFramedBoundedAndTimed(report, "127.0.0.1", Port, query,
                                             [&](uint32_t ms) { responder->SetTcpTimeout(ms); });
        report.Check(responder->Stop(), "stopped");
    });
}

// A query that cannot be sent (here: the responder has no channel) counts
// as lost: its transaction runs on to its end, and nobody having answered,
// the name is unique. Neither the first transmission nor a later one that
// fails leaves it pending for good.
TEST(LLMNR, AQueryThatCannotBeSentCountsAsLost) {
    RunInPrivateNetwork([](ChildReport& report) {
        if (!Prepare(report)) {
            return;
        }
        auto responder = MakeShared<LLMNR>(Port);
        report.Check(!responder->IsStarted() && responder->StartVerification("orvis"), "verification started");
        report.Check(runtimetest::Eventually([&] { return responder->GetVerificationResult("orvis") == LLMNR::Unique; }),
                     "unique after three lost transmissions: " +
                         std::to_string(responder->GetVerificationResult("orvis")));
        // The verification holds the responder: released with the table.
        std::map<std::string, SharedPtr<LLMNR::UniquessVerification>> dropped;
        {
            VivedOzuzoveDezezazudNs::Threading::MutexHold hold(responder->verificationsMutex);
            dropped.swap(responder->verifications);
        }
    });
}

// Two hosts claim the name: a conflict notice goes to the group and the
// verification starts over; cancelling a verification settles it.
void TwoOwners(ChildReport& report) {
    if (!Prepare(report)) {
        return;
    }
    OtherHost other(report);
    FILE* peer = other.ready ? other.Run("owner 10.8.0.2 5355 orvis silent 3") : nullptr;
    char line[256];
    report.Check(peer != nullptr && fgets(line, sizeof line, peer) != nullptr, "peer ready");
    auto responder = MakeShared<LLMNR>(Port);
    report.Check(responder->StartResponder(IPAddress("10.8.0.1")), "started");
    SharedPtr<LLMNR::UniquessVerification> verification;
    {
        VivedOzuzoveDezezazudNs::Threading::MutexHold hold(responder->verificationsMutex);
        verification = responder->verifications["orvis"];
    }
    report.Check(verification && verification->GetState() == 1, "running");
    // The timer thread replaces the transaction: its id is read under the verification's lock.
    const auto transactionId = [&]() -> uint16_t {
        if (!verification) {
            return 0;
        }
        VivedOzuzoveDezezazudNs::SafeObjectLock lock(*verification);
        return verification->transaction ? verification->transaction->id : 0;
    };
    const uint16_t firstId = transactionId();
    for (const char* host : {"10.8.0.7", "10.8.0.8"}) {
        LLMNRPacket answer(firstId, 0x80, {MakeShared<DNSQuery>("orvis", DNSTypeAny, false)},
                           {MakeShared<DNSAddressAnswer>("orvis", 30, IPAddress(host))}, {}, {});
        responder->ProcessIncomingLLMNRPacket(dnstest::ToBuffer(dnstest::EncodeChecked(answer)),
                                              MakeShared<IPEndPoint>(IPAddress(host), Port));
    }
    report.Check(runtimetest::Eventually([&] { return transactionId() != firstId; }),
                 "a new transaction");
    report.Check(verification->GetResult() == LLMNR::Pending, "still pending");
    report.Check(runtimetest::Eventually([&] { return verification->GetState() == 2; }), "completed");
    report.Check(verification->GetResult() == LLMNR::Unique && !verification->Cancel(), "unique at last");

    report.Check(responder->StartVerification("Orvis"), "verified again");
    SharedPtr<LLMNR::UniquessVerification> again;
    {
        VivedOzuzoveDezezazudNs::Threading::MutexHold hold(responder->verificationsMutex);
        again = responder->verifications["orvis"];
    }
    report.Check(again && again.Get() != verification.Get() && again->Cancel() && again->GetState() == 3 &&
                     again->GetResult() == LLMNR::NotUnique,
                 "a cancelled verification");
    std::string seen;
    while (peer != nullptr && fgets(line, sizeof line, peer) != nullptr) {
        seen += line;
    }
    if (peer != nullptr) {
        pclose(peer);
    }
    report.Check(Contains(seen, "query 0 0400"), "the conflict notice went out:\n" + seen);
    report.Check(responder->Stop(), "stopped");
}

TEST(LLMNR, TwoOwnersRaiseAConflictNoticeAndAFreshVerification) { RunInPrivateNetwork(TwoOwners); }

}  // namespace

}  // namespace llmnr_test
