// The program's telnet console with Debian's telnet driven by pexpect
// (telnet_console.py), in a private network whose "eth0" gives resarea its
// MAC, on the generated trees of both boards (each with its golden "info"
// report); the connections' driver lines and threads in the program's log.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "PrivateNetwork.hpp"
#include "ProgramTestSupport.h"
#include "TestPaths.hpp"

namespace zulapp_telnet_test {

namespace {

using NetworkAbstractionLayerNs::test::ChildReport;
using NetworkAbstractionLayerNs::test::RunInPrivateNetwork;
using std::chrono::seconds;

constexpr const char* Port = "40023";

void ConsoleTranscript(ChildReport& report, const std::string& board) {
    if (!MakeLink(report, "10.77.3.2")) {
        return;
    }
    GeneratedTree tree(board);
    report.Check(tree.Ok(), "sim/generate");
    if (!tree.Ok()) {
        return;
    }
    RunningProgram program(tree.WorkingFolder(), tree.Root(),
                           {"-no-strictrt", "-maxspins", "100", "-e", "-norrclass", "-thrift", "0", "-webserver", "0",
                            "-plc", "0", "-telnet", Port});
    const bool started = program.WaitForLine("Started", seconds(120));
    report.Check(started, "the program starts:\n" + program.Output());
    if (!started) {
        return;
    }
    report.Check(ThreadsOf(program.Pid()).count("TelnetConnectio") == 1, "one telnet accept thread");
    // The interface's address as "ip" sees it in this network (sysfs shows
    // the one it was mounted in).
    std::string mac =
        ChildReport::Output("ip -o link show dev eth0 | sed -n 's|.*link/ether \\([0-9a-f:]*\\) .*|\\1|p'");
    mac.erase(mac.find_last_not_of('\n') + 1);
    std::transform(mac.begin(), mac.end(), mac.begin(), [](unsigned char c) { return std::toupper(c); });
    const Outcome transcript =
        RunCommand("/usr/bin/python3 " + Quote(testpaths::SourcePath("zulapp/tests/telnet_console.py")) + " " + Port + " " + mac + " " + board + " 2>&1");
    report.Check(transcript.status == 0 && transcript.output == "ok\n",
                 "the transcript (eth0 " + mac + "):\n" + transcript.output);
    // Each of the three sessions (pexpect's two, the piped one) logged its
    // start and its end.
    for (int second = 0; second < 60 && Count(program.Output(), "] Telnet Interface: Stopping\n") < 3; ++second) {
        (void)program.WaitForLine("no such line", seconds(1));
    }
    report.Check(Count(program.Output(), "] Telnet Interface: Starting\n") == 3 &&
                     Count(program.Output(), "] Telnet Interface: Stopping\n") == 3,
                 "three sessions started and stopped:\n" + program.Output());
}

TEST(ZulappTelnet, DebianTelnetTranscript) {
    SKIP_UNLESS_ROOT();
    RunInPrivateNetwork([](ChildReport& report) { ConsoleTranscript(report, "r510q"); });
}

TEST(ZulappTelnet, DebianTelnetTranscriptOnR610Q) {
    SKIP_UNLESS_ROOT();
    RunInPrivateNetwork([](ChildReport& report) { ConsoleTranscript(report, "r610q"); });
}

}  // namespace

}  // namespace zulapp_telnet_test
