// The program on the network: in a private network namespace whose "eth0" is
// one end of a veth pair, zulapp starts its Ethernet manager and both name
// responders, answers its names to dig, and stops them in order.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "PrivateNetwork.hpp"
#include "ProgramTestSupport.h"

namespace {

using NetworkAbstractionLayerNs::test::ChildReport;
using NetworkAbstractionLayerNs::test::RunInPrivateNetwork;

void AnswersItsNames(ChildReport& report) {
    if (!report.Run("ip link add eth0 type veth peer name zulpeer0") || !report.Run("ip link set eth0 multicast on up") ||
        !report.Run("ip link set zulpeer0 up") || !report.Run("ip addr add 10.77.1.2/24 dev eth0") ||
        !report.Run("ip route add 224.0.0.0/4 dev eth0")) {
        return;
    }
    GeneratedTree tree("r510q");
    report.Check(tree.Ok(), "sim/generate");
    if (!tree.Ok()) {
        return;
    }
    RunningProgram program(tree.WorkingFolder(), tree.Root(),
                           {"-no-strictrt", "-maxspins", "100", "-e", "-norrclass", "-llmnr", "5355", "-mdns", "5353",
                            "-webserver", "8080"});
    const bool started = program.WaitForLine("Started", std::chrono::seconds(120));
    report.Check(started, "the program starts:\n" + program.Output());
    if (!started) {
        return;
    }
    // The names are answered once they are found unique (a second or so of probing).
    std::string mdns;
    std::string llmnr;
    for (int attempt = 0; attempt < 30 && (mdns != "10.77.1.2\n" || llmnr != "10.77.1.2\n"); ++attempt) {
        mdns = ChildReport::Output("dig +short +time=1 +tries=1 -p 5353 @10.77.1.2 zul-simr510q0001.local A");
        llmnr = ChildReport::Output("dig +short +norecurse +time=1 +tries=1 -p 5355 @10.77.1.2 zul-simr510q0001 A");
    }
    report.Check(mdns == "10.77.1.2\n", "mDNS answers zul-simr510q0001.local: " + mdns);
    report.Check(llmnr == "10.77.1.2\n", "LLMNR answers zul-simr510q0001: " + llmnr);
    const std::string services = ChildReport::Output("dig +short -p 5353 @10.77.1.2 _http._tcp.local PTR");
    report.Check(services.find("zul-simr510q0001._http._tcp.local.") != std::string::npos,
                 "the web server is announced: " + services);

    report.Check(::kill(program.Pid(), SIGTERM) == 0, "SIGTERM sent");
    report.Check(program.WaitForExit(std::chrono::seconds(60)) == 0, "the program ends with 0");
    const std::string output = WithoutLogStamps(program.Output());
    for (const char* line : {"Ethernet: Started\nLLMNR: Starting\nLLMNR: Started\nmDNS: Starting\nmDNS: Started\n",
                             "LLMNR: Stopping\nLLMNR: Stopped\nmDNS: Stopping\nmDNS: Stopped\nEthernet: Stopping\n"}) {
        report.Check(output.find(line) != std::string::npos, std::string("the sequence holds:\n") + line + output);
    }
}

TEST(ZulappNetwork, AnswersItsNamesInAPrivateNetwork) {
    SKIP_UNLESS_ROOT();
    RunInPrivateNetwork(AnswersItsNames);
}

}  // namespace
