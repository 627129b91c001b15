// The mDNS responder on a private link: the owned names, the answers for
// the verified names, probing and conflicts (over UDP and after a truncated
// answer over TCP; forged truncated answers from on and off the link), the
// restart on a new address, the TCP server with its length-framed messages,
// bound and time-out, and the real peers python3-zeroconf, dnspython and dig.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include "DNSTcpTestSupport.hpp"
#include "mDNSTestSupport.hpp"
#include "TestPaths.hpp"

namespace m_dns_test {

namespace {

using namespace mdnstest;
using NetworkAbstractionLayerNs::test::VethPeer;
using NetworkAbstractionLayerNs::test::RunInPrivateNetwork;

SharedPtr<mDNS> StartedResponder(ChildReport& report, const char* address, mDNS::Settings settings = {}) {
    SharedPtr<mDNS> responder = MakeShared<mDNS>();
    report.Check(static_cast<bool>(responder), "responder made");
    if (!responder) {
        return responder;
    }
    responder->SetSettings(settings);
    report.Check(responder->StartResponder(IPAddress(address)), "StartResponder");
    report.Check(responder->IsStarted(), "started");
    return responder;
}

TEST(mDNSNames, IdentityGivesThreeLowerCaseNames) {
    PublishIdentity("Cam", "S12");
    EXPECT_EQ((std::vector<std::string>{"cam-s12", "cam", "pcba2716"}), mDNS::OwnedNames());
    // Without a family name of its own the board name stands in for it; a
    // name that repeats is owned once.
    PublishIdentity("", "S12");
    EXPECT_EQ((std::vector<std::string>{"pcba2716-s12", "pcba2716"}), mDNS::OwnedNames());
    // A serial number that cannot be a DNS label (over 63 bytes) is left out.
    PublishIdentity("Cam", std::string(70, 'x').c_str());
    EXPECT_EQ((std::vector<std::string>{"cam", "pcba2716"}), mDNS::OwnedNames());
}

// The answers for each kind of question once every name is verified, then
// the same after a restart on a new address without the web server.
TEST(mDNSResponder, AnswersVerifiedNamesAndRestartsOnANewAddress) {
    RunInPrivateNetwork([](ChildReport& report) {
        if (!PrepareLink(report)) {
            return;
        }
        PublishIdentity();
        PeerHost peer("10.0.0.9");
        report.Check(peer.ready, "peer bound");
        SharedPtr<mDNS> responder = StartedResponder(report, "10.0.0.5");
        if (!responder) {
            return;
        }
        report.Check(responder->StartResponder(IPAddress("10.0.0.5")) == false, "a second start is refused");
        // Nobody answers: three probes per name, with one identifier each.
        std::map<std::string, std::vector<uint16_t>> probes;
        Eventually([&] {
            SharedPtr<DNSPacket> heard = peer.Hear(2000);
            if (heard && heard->highFlags == 0 && heard->queries.size() == 1 && heard->authorities.size() == 1) {
                probes[heard->queries[0]->name].push_back(heard->id);
            }
            return probes.size() == 3 && probes["cam.local"].size() == 3 && probes["cam-s12.local"].size() == 3 &&
                   probes["pcba2716.local"].size() == 3;
        });
        for (const auto& entry : probes) {
            report.Check(entry.second.size() == 3 && entry.second[0] == entry.second[1] &&
                             entry.second[1] == entry.second[2],
                         "three probes with one id for " + entry.first);
        }
        report.Check(Eventually([&] { return AllAre(*responder, mDNS::Unique); }), "all names verified");

        struct Case {
            const char* name;
            int32_t type;
            const char* answers;
            const char* additionals;
        };
        const Case cases[] = {
            {"cam.local", DNSTypeA, "cam.local A 10.0.0.5;", ""},
            {"CAM.local", DNSTypeA, "", ""},
            {"cam.local", DNSTypeAny, "cam.local A 10.0.0.5;", ""},
            {"cam.local", DNSTypeAAAA, "", ""},
            {"cam.local", DNSTypeTXT, "", ""},
            {"other.local", DNSTypeA, "", ""},
            {"_http._tcp.local", DNSTypePTR,
             "_http._tcp.local PTR cam-s12._http._tcp.local;_http._tcp.local PTR cam._http._tcp.local;"
             "_http._tcp.local PTR pcba2716._http._tcp.local;",
             "cam-s12._http._tcp.local SRV cam-s12.local:80;cam-s12.local A 10.0.0.5;"
             "cam._http._tcp.local SRV cam.local:80;cam.local A 10.0.0.5;"
             "pcba2716._http._tcp.local SRV pcba2716.local:80;pcba2716.local A 10.0.0.5;"},
            {"_telnet._tcp.local", DNSTypeSRV, "", ""},
            {"cam._telnet._tcp.local", DNSTypeSRV, "cam._telnet._tcp.local SRV cam.local:23;",
             "cam.local A 10.0.0.5;"},
            {"cam._telnet._tcp.local", DNSTypePTR, "", ""},
            {"_services._dns-sd._udp.local", DNSTypePTR,
             "_services._dns-sd._udp.local PTR _telnet._tcp.local;_services._dns-sd._udp.local PTR _http._tcp.local;"
             "_services._dns-sd._udp.local PTR _telnet._tcp.local;_services._dns-sd._udp.local PTR _http._tcp.local;"
             "_services._dns-sd._udp.local PTR _telnet._tcp.local;_services._dns-sd._udp.local PTR _http._tcp.local;",
             ""},
        };
        for (const Case& c : cases) {
            int flags = 0;
            DNSAnswers answers;
            DNSAnswers additionals;
            bool unicast = false;
            const bool answered = responder->AnswerQueries(
                DNSQueries{MakeShared<DNSQuery>(c.name, c.type, false)}, DNSAnswers(), flags, answers, additionals,
                unicast);
            const std::string what = std::string(c.name) + " type " + std::to_string(c.type);
            report.Check(answered == (c.answers[0] != '\0'), what + ": answered");
            report.Check(Describe(answers) == c.answers, what + ": answers " + Describe(answers));
            report.Check(Describe(additionals) == c.additionals, what + ": additionals " + Describe(additionals));
            report.Check(flags == (answered ? DNSPacket::Authoritative : 0) && !unicast, what + ": flags");
        }
        {
            int flags = 0;
            DNSAnswers answers, additionals;
            bool unicast = false;
            (void)responder->AnswerQueries(DNSQueries{MakeShared<DNSQuery>("cam.local", DNSTypeA, true)},
                                           DNSAnswers(), flags, answers, additionals, unicast);
            report.Check(unicast, "the unicast-response bit asks for a unicast reply");
        }

        // Over the link: a query to the group is answered to the group; one
        // with the unicast-response bit to the asker only.
        DNSPacket query(77, 0, DNSQueries{MakeShared<DNSQuery>("cam.local", DNSTypeA, false)}, DNSAnswers(),
                        DNSAnswers(), DNSAnswers());
        report.Check(peer.SendToGroup(query), "query sent");
        SharedPtr<DNSPacket> reply;
        Eventually([&] {
            reply = peer.Hear(2000);
            return reply && reply->id == 77 && reply->highFlags == 0x80;
        });
        report.Check(reply && reply->id == 77 && Describe(reply->answers) == "cam.local A 10.0.0.5;" &&
                         reply->lowFlags == DNSPacket::Authoritative,
                     "group reply");
        query.id = 78;
        query.queries[0]->unicastResponse = true;
        report.Check(peer.SendToGroup(query), "unicast query sent");
        reply = peer.ReceiveUnicast();
        report.Check(reply && reply->id == 78 && Describe(reply->answers) == "cam.local A 10.0.0.5;",
                     "unicast reply");

        // Restart on another address without the web server: the records
        // carry the new address, and the names are verified again first.
        report.Check(responder->Stop() && !responder->IsStarted(), "stopped");
        report.Check(responder->Stop(), "a second stop is harmless");
        mDNS::Settings noWeb;
        noWeb.webServerPort = 0;
        responder->SetSettings(noWeb);
        report.Check(responder->StartResponder(IPAddress("10.0.0.3")), "restarted");
        report.Check(Eventually([&] { return AllAre(*responder, mDNS::Unique); }), "verified again");
        int flags = 0;
        DNSAnswers answers, additionals;
        bool unicast = false;
        (void)responder->AnswerQueries(DNSQueries{MakeShared<DNSQuery>("cam.local", DNSTypeA, false),
                                                  MakeShared<DNSQuery>("_http._tcp.local", DNSTypePTR, false),
                                                  MakeShared<DNSQuery>("_telnet._tcp.local", DNSTypePTR, false)},
                                       DNSAnswers(), flags, answers, additionals, unicast);
        report.Check(Describe(answers) ==
                         "cam.local A 10.0.0.3;_telnet._tcp.local PTR cam-s12._telnet._tcp.local;"
                         "_telnet._tcp.local PTR cam._telnet._tcp.local;_telnet._tcp.local PTR "
                         "pcba2716._telnet._tcp.local;",
                     "new address, no web service: " + Describe(answers));
        report.Check(Describe(additionals).find("A 10.0.0.3;") != std::string::npos &&
                         Describe(additionals).find("10.0.0.5") == std::string::npos,
                     "additional records carry the new address");
        report.Check(responder->Stop(), "stopped at the end");
    });
}

// Another host, in a namespace of its own behind a veth pair, holds
// "cam-s12.local" (its UDP answer to the probe) and "cam.local" (a truncated
// UDP answer, then its answer over TCP): both stay unanswered, the board
// name is verified. Then unsolicited answers for the verified board name:
// one whose last octet is lower (10.0.1.3) changes nothing, one whose last
// octet is higher (9.0.0.9) starts a new verification.
TEST(mDNSResponder, ConflictsKeepNamesUnansweredAndHigherAddressesReprobe) {
    RunInPrivateNetwork([](ChildReport& report) {
        const bool runtime = runtimetest::EnsureRuntime() && GOSDESKTOP_InitFineTimer() == GOS_OK &&
                             VivedOzuzoveDezezazudNs::InitializeSystemTimer() == 0;
        report.Check(runtime, "runtime and timers");
        VethPeer other(report, "mdv0", "10.0.0.5/24", "mdv1", "10.0.0.9/24");
        if (runtime && other.Ready()) {
            PublishIdentity();
            const std::string ready = "/tmp/mdnspeer" + std::to_string(::getpid()) + ".ready";
            std::string peerSaid;
            std::thread peer([&] {
                peerSaid = ChildReport::Output(other.Inside() + PYTHON3 " " + testpaths::SourcePath("zulapp/network/tests/mdns_conflict_peer.py") + " " + ready +
                                               " 2>&1");
            });
            report.Check(Eventually([&] { return ::access(ready.c_str(), F_OK) == 0; }), "peer ready");
            SharedPtr<mDNS> responder = StartedResponder(report, "10.0.0.5");
            peer.join();
            report.Check(peerSaid == "udp=1 tc=1 tcp=1 lower=0 higher=3\n", "peer: " + peerSaid);
            report.Check(Eventually([&] { return ResultOf(*responder, "pcba2716.local") == mDNS::Unique; }),
                         "board name verified again");
            // The claimed names' probes end on their own periods, which a loaded
            // machine can pace after the board name's.
            report.Check(Eventually([&] {
                             return ResultOf(*responder, "cam-s12.local") == mDNS::NotUnique &&
                                    ResultOf(*responder, "cam.local") == mDNS::NotUnique;
                         }),
                         "the claimed names are not unique");
            int flags = 0;
            DNSAnswers answers, additionals;
            bool unicast = false;
            (void)responder->AnswerQueries(DNSQueries{MakeShared<DNSQuery>("cam-s12.local", DNSTypeA, false),
                                                      MakeShared<DNSQuery>("cam.local", DNSTypeA, false),
                                                      MakeShared<DNSQuery>("pcba2716.local", DNSTypeA, false)},
                                           DNSAnswers(), flags, answers, additionals, unicast);
            report.Check(Describe(answers) == "pcba2716.local A 10.0.0.5;",
                         "only the unique name: " + Describe(answers));
            report.Check(responder->Stop(), "stopped");
            (void)::unlink(ready.c_str());
        }
    });
}

// The next "forged <name> <id>" line of the peer with another id than
// other; empty when the peer ended first.
std::string NextForgery(FILE* peer, const std::string& other) {
    char line[256];
    while (fgets(line, sizeof line, peer) != nullptr) {
        const std::string text(line);
        if (text.rfind("forged ", 0) == 0 && text != other) {
            return text;
        }
    }
    return std::string();
}

// Ten hosts on the link (10.0.0.10-19) and ten beyond it (10.9.0.10-19),
// behind a veth pair, answer the second and third transmission of each probe
// of "cam.local" with the TC bit; those beyond the link answer the probes of
// "cam-s12.local" so too. Their TCP handshakes never complete (our side sends
// to a hardware address nobody has), so a connect attempt hangs until the
// client's connect time-out, a second after it began. A probe of cam.local
// opens at most one connection, to a host on the link, and cam-s12.local
// none.
// The end of a probe whose connect attempt hangs holds up neither the timer
// thread nor another name's probe: the board name, probed again just after
// cam.local, ends on the timer tick after cam.local's end, and both ends
// come while the connect attempt still hangs. A timer thread that waited for
// the attempt would run both only after it ended, however fast the machine.
// A probe whose forged answers all came after its end (a peer slowed by
// load) opened no connection and shows nothing: cam.local is probed again.
TEST(mDNSResponder, ForgedTruncatedAnswersNeitherMultiplyConnectionsNorStallTheTimer) {
    RunInPrivateNetwork([](ChildReport& report) {
        const bool runtime = runtimetest::EnsureRuntime() && GOSDESKTOP_InitFineTimer() == GOS_OK &&
                             VivedOzuzoveDezezazudNs::InitializeSystemTimer() == 0;
        report.Check(runtime, "runtime and timers");
        HangGuard guard(120);
        VethPeer other(report, "mfv0", "10.0.0.5/24", "mfv1", "10.0.0.9/24");
        bool prepared = runtime && other.Ready() && report.Run("ip route add 10.9.0.0/24 dev mfv0");
        std::string onLink;
        std::string offLink;
        for (int host = 10; host < 20 && prepared; ++host) {
            for (std::string* senders : {&onLink, &offLink}) {
                const std::string address = (senders == &onLink ? "10.0.0." : "10.9.0.") + std::to_string(host);
                *senders += (senders->empty() ? "" : ",") + address;
                prepared = prepared && report.Run(other.Inside() + "ip addr add " + address + "/32 dev mfv1") &&
                           report.Run("ip neigh replace " + address + " lladdr 02:00:00:00:00:99 dev mfv0 nud permanent");
            }
        }
        FILE* peer = prepared ? popen((other.Inside() + PYTHON3 " " + testpaths::SourcePath("zulapp/network/tests/mdns_forged_peer.py") + " 10.0.0.9 cam.local " +
                                       onLink + " cam-s12.local " + offLink + " 99 60 2>&1")
                                          .c_str(),
                                      "r")
                              : nullptr;
        report.Check(dnstcptest::PeerReady(peer), "peer ready");
        if (peer == nullptr) {
            return;
        }
        const long opened = dnstcptest::ConnectionsOpened();
        PublishIdentity();
        SharedPtr<mDNS> responder = MakeShared<mDNS>();
        report.Check(responder->StartResponder(IPAddress("10.0.0.5"), IPAddress("255.255.255.0")), "started");
        std::string forgery = NextForgery(peer, "");
        report.Check(!forgery.empty(), "the peer forged answers to the first probe of cam.local");
        report.Check(Eventually([&] { return AllAre(*responder, mDNS::Unique); }),
                     "every name verified: no answer came over TCP");
        const auto port = static_cast<uint16_t>(responder->GetPort());
        report.Check(Eventually([&] { return !dnstcptest::ConnectAttemptUnderWay(port); }),
                     "the first probe's connect attempt ended");
        const long first = dnstcptest::ConnectionsOpened() - opened;
        report.Check(first <= 1, "at most one connection for the first probe of cam.local, none for cam-s12.local: " +
                                     std::to_string(first));

        const auto claim = [](const char* name) {
            return DNSAnswers{MakeShared<DNSAddressAnswer>(name, 120, IPAddress("10.0.0.200"))};
        };
        bool judged = false;
        for (int round = 0; round < 5 && !judged; ++round) {
            const long before = dnstcptest::ConnectionsOpened();
            // cam.local probed again, with another identifier, and the board
            // name just after it: each of the board name's periods falls due
            // after the same period of cam.local on the one timer thread.
            responder->CheckConflicts(claim("cam.local"), true);
            responder->CheckConflicts(claim("pcba2716.local"), true);
            report.Check(ResultOf(*responder, "cam.local") == mDNS::Pending &&
                             ResultOf(*responder, "pcba2716.local") == mDNS::Pending,
                         "both names probed again");
            bool forgedEnded = false;
            bool hanging = false;
            report.Check(Eventually(
                             [&] {
                                 if (ResultOf(*responder, "pcba2716.local") != mDNS::Unique) {
                                     return false;
                                 }
                                 hanging = dnstcptest::ConnectAttemptUnderWay(port);
                                 forgedEnded = ResultOf(*responder, "cam.local") == mDNS::Unique;
                                 return true;
                             },
                             WaitMs, 1),
                         "the board name's probe ended");
            report.Check(forgedEnded, "cam.local's probe, which ends first, ended unanswered");
            const std::string next = NextForgery(peer, forgery);
            report.Check(!next.empty(), "the peer forged answers to cam.local's probe again");
            forgery = next;
            report.Check(Eventually([&] { return !dnstcptest::ConnectAttemptUnderWay(port); }),
                         "the probe's connect attempt ended");
            const long connections = dnstcptest::ConnectionsOpened() - before;
            report.Check(connections <= 1, "one connection for 10 forged senders: " + std::to_string(connections));
            if (connections == 1) {
                report.Check(hanging, "the board name's probe ended while the forged probe's connect attempt hung");
                judged = true;
            }
        }
        report.Check(judged, "a probe of cam.local opened a connection (five tried)");
        report.Check(responder->Stop(), "stopped");
        responder.Reset();
        dnstcptest::EndPeer("10.0.0.9", 5353);
        pclose(peer);
    });
}

// TCP server: each message after its two-byte length. Two queries in one
// chunk are both answered; bytes that are no message, or a response, end
// the connection.
TEST(mDNSResponder, TcpServerAnswersEachQueryOfAStream) {
    RunInPrivateNetwork([](ChildReport& report) {
        if (!PrepareLink(report)) {
            return;
        }
        PublishIdentity();
        SharedPtr<mDNS> responder = StartedResponder(report, "10.0.0.5");
        report.Check(Eventually([&] { return AllAre(*responder, mDNS::Unique); }), "verified");
        using dnstcptest::Framed;
        auto wire = [](const DNSPacket& packet) { return dnstest::FromBuffer(*Encode(packet)); };
        DNSPacket first(1, 0, DNSQueries{MakeShared<DNSQuery>("cam.local", DNSTypeA, false)}, DNSAnswers(),
                        DNSAnswers(), DNSAnswers());
        DNSPacket second(2, 0, DNSQueries{MakeShared<DNSQuery>("cam-s12._http._tcp.local", DNSTypeSRV, false)},
                         DNSAnswers(), DNSAnswers(), DNSAnswers());
        const dnstcptest::Heard both = dnstcptest::ExchangeOnce(
            report, "10.0.0.5", 5353, {dnstest::Cat({Framed(wire(first)), Framed(wire(second))})}, 0);
        std::string seen;
        for (const dnstest::Bytes& reply : both.replies) {
            SharedPtr<DNSPacket> packet = Decode(reply.data(), reply.size());
            seen += packet ? std::to_string(packet->id) + ":" + Describe(packet->answers) : "?";
        }
        report.Check(seen == "1:cam.local A 10.0.0.5;2:cam-s12._http._tcp.local SRV cam-s12.local:80;" && !both.closed,
                     "both answered: " + seen);

        const dnstest::Bytes garbage = {0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xC0, 0x0C, 0, 1, 0, 1};
        const dnstcptest::Heard junk = dnstcptest::ExchangeOnce(report, "10.0.0.5", 5353, {Framed(garbage)}, 0);
        report.Check(junk.replies.empty() && junk.closed, "a malformed message ends the connection");
        DNSPacket response(3, 0x80, first.queries,
                           DNSAnswers{MakeShared<DNSAddressAnswer>("cam.local", 30, IPAddress("10.0.0.9"))},
                           DNSAnswers(), DNSAnswers());
        const dnstcptest::Heard answering =
            dnstcptest::ExchangeOnce(report, "10.0.0.5", 5353, {Framed(wire(response))}, 0);
        report.Check(answering.replies.empty() && answering.closed,
                     "a response sent to the server ends the connection");
        report.Check(responder->Stop(), "stopped");
    });
}

// The same bound and time-out on every connection: a message may come in
// any segments and is answered once it is whole; one that cannot be
// followed, or a peer too slow to send one, ends the connection.
TEST(mDNSResponder, TcpStreamsAreFramedBoundedAndTimed) {
    RunInPrivateNetwork([](ChildReport& report) {
        if (!PrepareLink(report)) {
            return;
        }
        PublishIdentity();
        SharedPtr<mDNS> responder = MakeShared<mDNS>();
        responder->SetTcpTimeout(dnstcptest::TestTimeoutMs);
        report.Check(responder->StartResponder(IPAddress("10.0.0.5")), "started");
        report.Check(Eventually([&] { return AllAre(*responder, mDNS::Unique); }), "verified");
        DNSPacket query(0x4242, 0, DNSQueries{MakeShared<DNSQuery>("cam.local", DNSTypeA, false)}, DNSAnswers(),
                        DNSAnswers(), DNSAnswers());
        dnstcptest::CheckFramedBoundedAndTimed(report, "10.0.0.5", 5353, dnstest::FromBuffer(*Encode(query)),
                                             [&](uint32_t ms) { responder->SetTcpTimeout(ms); });
        report.Check(responder->Stop(), "stopped");
    });
}

// Another host (10.0.0.9) claims "cam.local" with one packet while the
// device still probes it: either its own probe for the name, whose higher
// address wins the tie-break (the device's probe is cancelled and starts
// again 500 ms later), or an answer to the device's probe with TTL 0 (the
// name is in use and probed again a second later, not never). The name is
// not answered meanwhile, the other names are verified and answered, nobody
// answering the new probe the name is verified, and Stop returns.
struct Claim {
    bool probe;
    int delayMs;
};

void ClaimWhileProbing(ChildReport& report, const Claim& claim) {
    if (!PrepareLink(report)) {
        return;
    }
    HangGuard guard(120);
    PublishIdentity();
    PeerHost peer("10.0.0.9");
    report.Check(peer.ready, "peer bound");
    SharedPtr<mDNS> responder = StartedResponder(report, "10.0.0.5");
    const SharedPtr<DNSPacket> first = HearProbeFor(peer, "cam.local");
    report.Check(responder && first, "the device probes cam.local");
    if (!responder || !first) {
        return;
    }
    const DNSAnswers record{MakeShared<DNSAddressAnswer>("cam.local", claim.probe ? 120 : 0, IPAddress("10.0.0.9"))};
    const DNSPacket message = claim.probe ? DNSPacket(0, 0, DNSQueries{MakeShared<DNSQuery>("cam.local", DNSTypeAny, false)},
                                                      DNSAnswers(), record, DNSAnswers())
                                          : DNSPacket(first->id, 0x80, first->queries, record, DNSAnswers(), DNSAnswers());
    const auto sent = std::chrono::steady_clock::now();
    report.Check(peer.SendToGroup(message), "the other host claims the name");
    report.Check(Eventually([&] { return ResultOf(*responder, "cam.local") == mDNS::NotUnique; }),
                 "the name is not answered");
    const SharedPtr<DNSPacket> again = HearProbeFor(peer, "cam.local", first->id);
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent).count();
    report.Check(static_cast<bool>(again), "probed again with a new identifier");
    report.Check(waited >= claim.delayMs - 50, "not before the delay: " + std::to_string(waited) + " ms");
    report.Check(Eventually([&] {
                     return ResultOf(*responder, "cam-s12.local") == mDNS::Unique &&
                            ResultOf(*responder, "pcba2716.local") == mDNS::Unique;
                 }),
                 "the other names verified");
    DNSPacket query(77, 0, DNSQueries{MakeShared<DNSQuery>("pcba2716.local", DNSTypeA, false)}, DNSAnswers(),
                    DNSAnswers(), DNSAnswers());
    report.Check(peer.SendToGroup(query), "query sent");
    SharedPtr<DNSPacket> reply;
    Eventually([&] {
        reply = peer.Hear(2000);
        return reply && reply->id == 77 && reply->highFlags == 0x80;
    });
    report.Check(reply && reply->id == 77 && Describe(reply->answers) == "pcba2716.local A 10.0.0.5;",
                 "another name answered");
    report.Check(Eventually([&] { return ResultOf(*responder, "cam.local") == mDNS::Unique; }),
                 "cam.local verified by its new probe");
    report.Check(responder->Stop(), "stopped");
}

TEST(mDNSResponder, ATieBreakLostWhileProbingProbesAgainLater) {
    RunInPrivateNetwork([](ChildReport& report) { ClaimWhileProbing(report, Claim{true, 500}); });
}

TEST(mDNSResponder, AConflictingAnswerWithTtlZeroIsProbedAgain) {
    RunInPrivateNetwork([](ChildReport& report) { ClaimWhileProbing(report, Claim{false, 1000}); });
}

// Real peers: python3-zeroconf browses the services and resolves a host
// name; dig asks as a plain resolver over UDP and TCP, dnspython over TCP.
TEST(mDNSResponder, ZeroconfAndDigFindTheDevice) {
    RunInPrivateNetwork([](ChildReport& report) {
        if (!PrepareLink(report)) {
            return;
        }
        if (std::system(PYTHON3 " -c 'import zeroconf' 2>/dev/null") != 0 ||
            std::system("command -v dig >/dev/null") != 0) {
            report.Skip("python3-zeroconf or dig is not installed");
            return;
        }
        PublishIdentity();
        SharedPtr<mDNS> responder = StartedResponder(report, "10.0.0.5");
        report.Check(Eventually([&] { return AllAre(*responder, mDNS::Unique); }), "verified");
        const std::string browse =
            ChildReport::Output(PYTHON3 " " + testpaths::SourcePath("zulapp/network/tests/mdns_peer.py") + " browse _http._tcp.local. _telnet._tcp.local.");
        report.Check(browse.find("cam-s12._http._tcp.local.") != std::string::npos &&
                         browse.find("cam._http._tcp.local.") != std::string::npos &&
                         browse.find("pcba2716._telnet._tcp.local.") != std::string::npos,
                     "zeroconf browse: " + browse);
        const std::string resolved = ChildReport::Output(PYTHON3 " " + testpaths::SourcePath("zulapp/network/tests/mdns_peer.py") + " resolve cam-s12.local.");
        report.Check(resolved == "10.0.0.5\n", "zeroconf resolve: " + resolved);
        // dig asks as a plain resolver (from another port than 5353): the
        // reply comes back to it by unicast.
        const std::string a = ChildReport::Output("dig +short +tries=1 +time=5 @10.0.0.5 -p 5353 pcba2716.local A");
        report.Check(a == "10.0.0.5\n", "dig A: " + a);
        const std::string srv =
            ChildReport::Output("dig +short +tries=1 +time=5 @10.0.0.5 -p 5353 cam._http._tcp.local SRV");
        report.Check(srv == "0 0 80 cam.local.\n", "dig SRV: " + srv);
        const std::string ptr = ChildReport::Output("dig +short +tries=1 +time=5 @10.0.0.5 -p 5353 _telnet._tcp.local PTR");
        report.Check(ptr.find("cam._telnet._tcp.local.") != std::string::npos, "dig PTR: " + ptr);
        // Over TCP, each message after its two-byte length: dig and dnspython.
        const std::string tcp = ChildReport::Output("dig +tcp +short +tries=1 +time=5 @10.0.0.5 -p 5353 cam-s12.local A");
        report.Check(tcp == "10.0.0.5\n", "dig +tcp: " + tcp);
        const std::string python =
            ChildReport::Output(PYTHON3 " " + testpaths::SourcePath("zulapp/network/tests/llmnr_peer.py") + " tcpquery 10.0.0.5 5353 cam._http._tcp.local SRV");
        report.Check(python.find("answer cam._http._tcp.local. 30 SRV 0 0 80 cam.local.") != std::string::npos,
                     "dnspython over TCP: " + python);
        report.Check(responder->Stop(), "stopped");
    });
}

// A plain resolver (a query from another port than 5353) is answered only
// from the link, and within 512 bytes with TC when answers were left out; dig
// is the resolver for the first part. A group query gets every answer, with
// TC past 512 bytes.
TEST(mDNSResponder, LegacyQueriesAreAnsweredOnTheLinkWithin512Bytes) {
    RunInPrivateNetwork([](ChildReport& report) {
        if (!PrepareLink(report)) {
            return;
        }
        if (std::system("command -v dig >/dev/null") != 0) {
            report.Skip("dig is not installed");
            return;
        }
        PublishIdentity();
        SharedPtr<mDNS> responder = MakeShared<mDNS>();
        // 10.0.0.4/30: the peer's 10.0.0.9 is off the link.
        report.Check(responder->StartResponder(IPAddress("10.0.0.5"), IPAddress("255.255.255.252")), "started /30");
        report.Check(Eventually([&] { return AllAre(*responder, mDNS::Unique); }), "verified");
        const char* dig = "dig +short +tries=1 +time=2 -b 10.0.0.9 @10.0.0.5 -p 5353 pcba2716.local A";
        const std::string offLink = ChildReport::Output(dig);
        report.Check(offLink.find("timed out") != std::string::npos && offLink.find("10.0.0.5\n") == std::string::npos,
                     "no reply off the link: " + offLink);
        report.Check(responder->Stop(), "stopped");
        report.Check(responder->StartResponder(IPAddress("10.0.0.5"), IPAddress("255.255.255.0")), "started /24");
        report.Check(Eventually([&] { return AllAre(*responder, mDNS::Unique); }), "verified again");
        const std::string onLink = ChildReport::Output(dig);
        report.Check(onLink == "10.0.0.5\n", "reply on the link: " + onLink);

        // 15 A questions: their answers do not all fit 512 bytes.
        DNSQueries questions;
        for (int i = 0; i < 15; ++i) {
            questions.push_back(MakeShared<DNSQuery>(i % 2 == 0 ? "cam-s12.local" : "pcba2716.local", DNSTypeA, false));
        }
        const DNSPacket query(0x4242, 0, questions, DNSAnswers(), DNSAnswers(), DNSAnswers());
        const int asker = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in from = Address("10.0.0.9", 0);
        const sockaddr_in to = Address("10.0.0.5", 5353);
        const SharedPtr<BytesBuffer> bytes = Encode(query);
        report.Check(::bind(asker, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
                         ::sendto(asker, bytes->UnderlyingBuffer(), static_cast<size_t>(bytes->GetLength()), 0,
                                  reinterpret_cast<const sockaddr*>(&to), sizeof to) == bytes->GetLength(),
                     "query sent");
        pollfd p{asker, POLLIN, 0};
        uint8_t reply[9000];
        const ssize_t n = ::poll(&p, 1, WaitMs) == 1 ? ::recv(asker, reply, sizeof reply, 0) : -1;
        ::close(asker);
        report.Check(n > 0 && n <= 512, "a reply of at most 512 bytes: " + std::to_string(n));
        const SharedPtr<DNSPacket> decoded = n > 0 ? Decode(reply, static_cast<size_t>(n)) : SharedPtr<DNSPacket>();
        report.Check(decoded && (decoded->lowFlags & DNSPacket::Truncated) != 0 && !decoded->answers.empty() &&
                         decoded->answers.size() < questions.size(),
                     "truncated, with the answers that fit: " +
                         (decoded ? std::to_string(decoded->answers.size()) : std::string("none")));

        // The same questions from the mDNS port: the reply goes to the group
        // whole, with TC as its answers pass 512 bytes.
        PeerHost peer("10.0.0.9");
        report.Check(peer.ready, "peer bound");
        report.Check(peer.SendToGroup(query), "group query sent");
        SharedPtr<DNSPacket> heard;
        // The group carries the query too: the reply is the message with the
        // response flag.
        auto isReply = [](const SharedPtr<DNSPacket>& m) {
            return m && m->id == 0x4242 && (m->highFlags & DNSAbstractPacket::ResponseFlag) != 0;
        };
        for (int i = 0; i < 10 && !isReply(heard); ++i) {
            heard = peer.Hear();
        }
        report.Check(isReply(heard) && heard->answers.size() == questions.size() &&
                         (heard->lowFlags & DNSPacket::Truncated) != 0,
                     "group reply with every answer and TC: " +
                         (heard ? std::to_string(heard->answers.size()) + " answers, flags " +
                                      std::to_string(heard->lowFlags)
                                : std::string("none")));
        report.Check(responder->Stop(), "stopped");
    });
}

// Without an own address the start succeeds without opening anything, so
// that the program starts on a machine whose interface has no IPv4 address;
// the next network change starts it. A start that cannot listen fails and
// leaves the responder stopped, so that the next start can succeed.
TEST(mDNSResponder, StartWithoutAddressWaitsAndAFailedStartLeavesNothingOpen) {
    RunInPrivateNetwork([](ChildReport& report) {
        if (!PrepareLink(report)) {
            return;
        }
        PublishIdentity();
        SharedPtr<mDNS> responder = MakeShared<mDNS>();
        report.Check(responder->StartResponder(IPAddress("no address")), "start without an address succeeds");
        report.Check(!responder->IsStarted() && responder->GetVerificationResults().empty(), "nothing runs");
        // An interface without IPv4 reads 0.0.0.0.
        report.Check(responder->StartResponder(IPAddress("0.0.0.0")) && !responder->IsStarted(),
                     "0.0.0.0 waits the same way");
        report.Check(responder->Start(), "Start without a Supervisor succeeds the same way");
        IpNodeStruct node;
        node.address = IPAddress("10.0.0.5");
        report.Check(responder->StartResponder(node) && responder->IsStarted(), "started on the new address");
        report.Check(responder->Stop(), "stopped");

        // Another program listens on the device's address at the mDNS port.
        const int other = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in at = Address("10.0.0.5", 5353);
        report.Check(::bind(other, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 && ::listen(other, 1) == 0,
                     "port taken");
        report.Check(!responder->StartResponder(node), "the start fails");
        report.Check(!responder->IsStarted() && responder->GetVerificationResults().empty(), "nothing left running");
        ::close(other);
        report.Check(responder->StartResponder(node) && responder->IsStarted(), "the next start succeeds");
        report.Check(responder->Stop(), "stopped again");
    });
}

}  // namespace

}  // namespace m_dns_test
