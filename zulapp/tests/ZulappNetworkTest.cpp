// The program on the network: in a private network namespace whose "eth0" is
// one end of a veth pair, zulapp starts its Ethernet manager and both name
// responders, answers its names to dig, and stops them in order.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "PrivateNetwork.hpp"
#include "ProgramTestSupport.h"

namespace zulapp_network_test {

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

// An idle client on each port the program serves, held open while it stops.
int IdleClient(uint16_t port, const std::string& greeting = std::string()) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 && !greeting.empty()) {
        (void)!::send(fd, greeting.data(), greeting.size(), MSG_NOSIGNAL);
    }
    return fd;
}

void StopsWithinASecondOrSo(ChildReport& report) {
    if (!MakeLink(report, "10.77.1.2") || !report.Run("ip route add 224.0.0.0/4 dev eth0") ||
        !report.Run("ip link set lo up")) {
        return;
    }
    GeneratedTree tree("r510q");
    report.Check(tree.Ok(), "sim/generate");
    if (!tree.Ok()) {
        return;
    }
    RunningProgram program(tree.WorkingFolder(), tree.Root(),
                           {"-no-strictrt", "-maxspins", "100", "-e", "-norrclass", "-llmnr", "5355", "-mdns", "5353",
                            "-webserver", "8080", "-thrift", "40000", "-telnet", "2323", "-plc", "10230"});
    const bool started = program.WaitForLine("Started", std::chrono::seconds(120));
    report.Check(started, "the program starts:\n" + program.Output());
    if (!started) {
        return;
    }
    const int clients[] = {IdleClient(8080, "GET / HTTP/1.1\r\nHost: camera\r\n\r\n"), IdleClient(40000),
                           IdleClient(10230), IdleClient(2323)};
    // Every client is taken in before the stop.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // The web server, LLMNR and mDNS waited out their polls (3 s and more
    // here, 4 s on a loaded machine) before the 0.5 s pause at the end; now
    // the whole stop takes about a second.
    const auto begin = std::chrono::steady_clock::now();
    report.Check(::kill(program.Pid(), SIGTERM) == 0, "SIGTERM sent");
    report.Check(program.WaitForExit(std::chrono::seconds(30)) == 0, "the program ends with 0");
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin).count();
    report.Check(ms < 2500, "the program ended " + std::to_string(ms) + " ms after SIGTERM:\n" +
                                WithoutLogStamps(program.Output()));
    for (const int fd : clients) {
        ::close(fd);
    }
}

TEST(ZulappNetwork, StopsWithinASecondOrSoOfSigterm) {
    SKIP_UNLESS_ROOT();
    RunInPrivateNetwork(StopsWithinASecondOrSo);
}

}  // namespace

}  // namespace zulapp_network_test
