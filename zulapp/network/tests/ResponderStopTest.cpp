// Both name responders stop at once: their channels' I/O threads are woken
// out of their waits, and a client connected over TCP, whose time-out is set
// long, does not hold the stop either.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "LLMNR.hpp"
#include "mDNSTestSupport.hpp"

namespace responder_stop_test {

namespace {

using namespace mdnstest;

// Each of the three channels waited up to half a second for its I/O thread:
// three stops took three seconds or more.
constexpr int Rounds = 3;

template <class R>
void StopRounds(ChildReport& report, const char* name, uint16_t port, R& responder) {
    responder.SetTcpTimeout(60000);
    IpNodeStruct node;
    node.address = IPAddress("10.0.0.5");
    node.netmask = IPAddress("255.255.255.0");
    std::chrono::steady_clock::duration stopping{};
    for (int round = 0; round < Rounds; ++round) {
        const bool started = responder.StartResponder(node) && responder.IsStarted();
        report.Check(started, std::string(name) + " started");
        if (!started) {
            return;
        }
        // A TCP client that sends nothing, held by the 60 s time-out.
        const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in at = Address("10.0.0.5", port);
        report.Check(::connect(client, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0,
                     std::string(name) + " TCP client connected");
        const auto begin = std::chrono::steady_clock::now();
        report.Check(responder.Stop() && !responder.IsStarted(), std::string(name) + " stopped");
        stopping += std::chrono::steady_clock::now() - begin;
        ::close(client);
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(stopping).count();
    report.Check(stopping < std::chrono::seconds(2),
                 std::string(name) + ": " + std::to_string(Rounds) + " stops took " + std::to_string(ms) + " ms");
}

void StopsAtOnce(ChildReport& report) {
    HangGuard guard(60);
    if (!PrepareLink(report)) {
        return;
    }
    PublishIdentity();
    SharedPtr<LLMNR> llmnr = MakeShared<LLMNR>(5355);
    StopRounds(report, "LLMNR", 5355, *llmnr);
    SharedPtr<mDNS> mdns = MakeShared<mDNS>();
    StopRounds(report, "mDNS", 5353, *mdns);
}

TEST(NameResponderStop, BothRespondersStopWithoutWaitingOutTheirChannels) {
    NetworkAbstractionLayerNs::test::RunInPrivateNetwork(StopsAtOnce);
}

}  // namespace

}  // namespace responder_stop_test
