// The budget of the bytes that the configuration calls still arriving hold,
// in the running program, shared by the TCP port, "/ws/thrift" and
// "/xhr/thrift": what arrives is charged, not what a value declares, and a
// call that completes gives its bytes back. The peers are hand-made sockets,
// python3-thrift and python3-websockets (zulapp/tests/arriving_calls.py),
// in the program's private network.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "PrivateNetwork.hpp"
#include "ProgramTestSupport.h"
#include "TestPaths.hpp"

namespace zulapp_arriving_calls_test {

using NetworkAbstractionLayerNs::test::ChildReport;
using NetworkAbstractionLayerNs::test::RunInPrivateNetwork;

constexpr const char* WebPort = "8080";
constexpr const char* TcpPort = "40000";
constexpr long long MiB = 1024 * 1024;

static std::string Peer(const std::vector<std::string>& arguments) {
    std::string command = "/usr/bin/python3 " + Quote(testpaths::SourcePath("zulapp/tests/arriving_calls.py")) + " " +
                          Quote(testpaths::BuildPath("zulapp/rpc/gen-py")) + " 127.0.0.1";
    for (const std::string& argument : arguments) {
        command += " " + Quote(argument);
    }
    return ChildReport::Output(command + " 2>&1");
}

// The resident bytes of a process (VmRSS), 0 when unknown.
static long long ResidentBytes(long pid) {
    std::FILE* status = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    if (status == nullptr) {
        return 0;
    }
    long long kib = 0;
    char line[256];
    while (std::fgets(line, sizeof line, status) != nullptr && std::sscanf(line, "VmRSS: %lld kB", &kib) != 1) {
    }
    std::fclose(status);
    return kib * 1024;
}

static long long Setting(const char* name, long long otherwise) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::atoll(value) : otherwise;
}

// "/ws/thrift" clients that each send most of a large frame, drip, and
// connect again: the frames' bytes count against the budget as they arrive
// and what a refused or abandoned call held goes back, so the program's
// resident memory grows by less than the budget plus 150 MB throughout
// (over what it held before them: its own, and under emulation the
// emulator's), and the
// connections beyond it are ended with a log line. The sizes (in MiB) can
// be set from the environment for a measurement at full scale
// (ZUL_ARRIVING_BUDGET_MIB 0: the program's default budget of 128 MiB).
static void PartialFrames(ChildReport& report) {
    if (!MakeLink(report)) {
        return;
    }
    const long long budgetMiB = Setting("ZUL_ARRIVING_BUDGET_MIB", 32);
    const long long budget = (budgetMiB > 0 ? budgetMiB : 128) * MiB;
    std::vector<std::string> options = {"-to", "10000"};
    if (budgetMiB > 0) {
        options.insert(options.end(), {"-callbytes", std::to_string(budget)});
    }
    WebProgram web(report, WebPort, options);
    if (!web.started) {
        return;
    }
    const long long before = ResidentBytes(static_cast<long>(web.program->Pid()));
    report.Check(before > 0, "the program's resident memory is read");
    const std::string flood = Peer({"partial-frames", WebPort, std::to_string(web.program->Pid()),
                                    std::to_string(Setting("ZUL_ARRIVING_CLIENTS", 8)),
                                    std::to_string(Setting("ZUL_ARRIVING_SENT_MIB", 24) * MiB),
                                    std::to_string(Setting("ZUL_ARRIVING_FRAME_MIB", 32) * MiB),
                                    std::to_string(Setting("ZUL_ARRIVING_SECONDS", 1)),
                                    std::to_string(Setting("ZUL_ARRIVING_ROUNDS", 5))});
    std::printf("%s", flood.c_str());
    std::istringstream rounds(flood);
    for (std::string round; std::getline(rounds, round);) {
        long long highest = 0;
        int ended = 0;
        report.Check(std::sscanf(round.c_str(), "partial-frames %lld %d", &highest, &ended) == 2, flood);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        // Unbounded, the program holds every frame's bytes (8 x 24 MiB); from
        // the threads' heaps, what each round's calls held stays behind.
        report.Check(highest - before < budget + 150'000'000,
                     "resident memory grows by less than the budget plus 150 MB over " + std::to_string(before) +
                         ": " + flood);
#endif
        report.Check(ended > 0, "the connections beyond the budget are ended: " + flood);
    }
    report.Check(OutputHolds(*web.program, "Configuration Interface: a call is refused: the calls arriving would hold "
                                           "more than " + std::to_string(budget) + " bytes"),
                 "the refusal is logged:\n" + web.program->Output());
    const std::string after = Peer({"sequential", std::string("ws:") + WebPort, "1", "16"});
    report.Check(after == "sequential 1\n", "a client after them is served: " + after);
    web.Stop(report);
}

// Two TCP connections that declare 64 MiB binaries and a third that declares
// 32 bytes, each sending a byte of it now and then, hold nothing but those
// bytes: a call with a string is answered meanwhile, and none of them is
// refused.
static void DeclaredValues(ChildReport& report) {
    if (!MakeLink(report)) {
        return;
    }
    WebProgram web(report, WebPort, {"-thrift", TcpPort});
    if (!web.started) {
        return;
    }
    const std::string lines = Peer({"declared", TcpPort});
    report.Check(lines == "declared 1 1 1 3\n",
                 "SetJobName answered (1: no session), every declaring connection open: " + lines);
    web.Stop(report);
}

// 16 connections, half on TCP and half on "/ws/thrift", each send 60
// GetValue calls of an 8 MiB value at once and read nothing. The replies
// not sent hold at most the reply budget (and each connection the replies
// it made before it was past its share): the program's resident memory
// stays below what it held before plus both budgets (128 MiB each, the
// defaults) plus 150 MB, where unbounded it would ask for 7.7 GB (on two
// CPUs, so the configuration pool has the camera's two workers). A normal
// client is answered meanwhile on both transports. The figures are printed.
static void UnreadReplies(ChildReport& report) {
    if (!MakeLink(report)) {
        return;
    }
    // On two CPUs, as the camera's configuration pool runs: two workers.
    std::vector<std::string> options = {"-thrift", TcpPort};
    const std::string cpus = TwoCpus();
    if (!cpus.empty()) {
        options.insert(options.end(), {"-defaultmask", cpus});
    }
    WebProgram web(report, WebPort, options);
    if (!web.started) {
        return;
    }
    const long long budgets = 2 * 128 * MiB;
    const std::string flood =
        Peer({"unread-replies", TcpPort, WebPort, std::to_string(web.program->Pid()),
              std::to_string(Setting("ZUL_UNREAD_CLIENTS", 16)), std::to_string(Setting("ZUL_UNREAD_CALLS", 60)),
              std::to_string(Setting("ZUL_UNREAD_VALUE_MIB", 8) * MiB), std::to_string(Setting("ZUL_UNREAD_SECONDS", 4))});
    std::printf("%s", flood.c_str());
    long long before = 0;
    long long highest = 0;
    int answered = 0;
    int made = 0;
    report.Check(std::sscanf(flood.c_str(), "stored %lld\nunread-replies %lld %d %d", &before, &highest, &answered,
                             &made) == 4 &&
                     before > 0,
                 "the value is stored and the memory read: " + flood);
    std::printf("resident: start %lld, peak %lld, bound %lld\n", before, highest, before + budgets + 150'000'000);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    report.Check(highest - before < budgets + 150'000'000,
                 "resident memory grows by less than both budgets plus 150 MB over " + std::to_string(before) + ": " +
                     flood);
#endif
    report.Check(made > 0 && answered == made, "the normal client is answered: " + flood);
    web.Stop(report);
}

// On a budget of 4 MiB, eight calls of 1 MiB in turn are all answered on
// each transport: a completed call gives its bytes back.
static void CompletedCalls(ChildReport& report) {
    if (!MakeLink(report)) {
        return;
    }
    WebProgram web(report, WebPort, {"-thrift", TcpPort, "-callbytes", std::to_string(4 * MiB)});
    if (!web.started) {
        return;
    }
    for (const std::string& port :
         {std::string(TcpPort), std::string("ws:") + WebPort, std::string("http:") + WebPort}) {
        const std::string lines = Peer({"sequential", port, "8", std::to_string(MiB)});
        report.Check(lines == "sequential 8\n", port + ": " + lines);
    }
    web.Stop(report);
}

// Clients keep GetValue calls of a 4 MiB value in flight on TCP and
// "/ws/thrift", reading every reply, when the program gets SIGTERM: the
// calls still running or waiting when the store closes answer 2 or are cut
// off with their connections, never read the closed store, and the program
// ends with 0 as on any stop.
static void ReadsAtStop(ChildReport& report) {
    if (!MakeLink(report)) {
        return;
    }
    WebProgram web(report, WebPort, {"-thrift", TcpPort});
    if (!web.started) {
        return;
    }
    const std::string reads =
        Peer({"reads-at-stop", TcpPort, WebPort, std::to_string(web.program->Pid()), "12", std::to_string(4 * MiB)});
    long long before = 0;
    report.Check(std::sscanf(reads.c_str(), "reads-at-stop %lld", &before) == 1 && before >= 40 * 4 * MiB,
                 "the clients read 40 values before the signal: " + reads);
    report.Check(web.program->WaitForExit(std::chrono::seconds(60)) == 0,
                 "the program ends with 0:\n" + web.program->Output());
}

TEST(ZulappArrivingCalls, PartialWebSocketFramesStayWithinTheBudget) {
    SKIP_UNLESS_ROOT();
    RunInPrivateNetwork(PartialFrames);
}

TEST(ZulappArrivingCalls, UnreadRepliesStayWithinTheReplyBudget) {
    SKIP_UNLESS_ROOT();
    RunInPrivateNetwork(UnreadReplies);
}

TEST(ZulappArrivingCalls, DeclaredValuesHoldNothingUntilTheirBytesArrive) {
    SKIP_UNLESS_ROOT();
    RunInPrivateNetwork(DeclaredValues);
}

TEST(ZulappArrivingCalls, CompletedCallsGiveTheirBytesBackOnEveryTransport) {
    SKIP_UNLESS_ROOT();
    RunInPrivateNetwork(CompletedCalls);
}

TEST(ZulappArrivingCalls, CallsInFlightAtAStopLeaveTheProgramEndingWithZero) {
    SKIP_UNLESS_ROOT();
    RunInPrivateNetwork(ReadsAtStop);
}

}  // namespace zulapp_arriving_calls_test
