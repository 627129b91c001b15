// The configuration port of the running program with python3-thrift's client
// (TSocket, TBufferedTransport, TBinaryProtocol) as the PC tool. The port
// listens on every address, so each test runs the program and the client in
// a private network of its own.
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "PrivateNetwork.hpp"
#include "ProgramTestSupport.h"
#include "TestPaths.hpp"

namespace zulapp_configuration_port_test {

namespace {

using NetworkAbstractionLayerNs::test::ChildReport;
using NetworkAbstractionLayerNs::test::RunInPrivateNetwork;
using std::chrono::seconds;

constexpr const char* Port = "40000";

std::string ClientCommand(const std::vector<std::string>& steps) {
    std::string command = "/usr/bin/python3 " + Quote(testpaths::SourcePath("zulapp/rpc/tests/config_client.py")) + " " + Quote(testpaths::BuildPath("zulapp/rpc/gen-py")) +
                          " 127.0.0.1 " + Port;
    for (const std::string& step : steps) {
        command += " " + Quote(step);
    }
    return command;
}

// The client's lines for the steps.
std::string Client(const std::vector<std::string>& steps) { return ChildReport::Output(ClientCommand(steps) + " 2>&1"); }

std::vector<std::string> ProgramArguments(const std::vector<std::string>& more) {
    std::vector<std::string> arguments{"-no-strictrt", "-maxspins", "100", "-e",      "-norrclass", "-thrift", Port,
                                       "-webserver",   "0",         "-telnet",  "0", "-plc",       "0"};
    arguments.insert(arguments.end(), more.begin(), more.end());
    return arguments;
}

int ThreadCount(pid_t pid) {
    int count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        ++count;
    }
    return count;
}

// The thread count once it has not changed for half a second (a driver's
// threads leave the list shortly after their last line), at most a minute.
int SettledThreadCount(pid_t pid) {
    int count = ThreadCount(pid);
    int same = 0;
    for (int attempt = 0; attempt < 1200 && same < 10; ++attempt) {
        ::usleep(50000);
        const int now = ThreadCount(pid);
        same = now == count ? same + 1 : 0;
        count = now;
    }
    return count;
}

// Reads the program's output until every connection that started has
// stopped (the drivers log both lines), at most a minute.
bool ConnectionsEnded(RunningProgram& program) {
    for (int second = 0; second < 60; ++second) {
        const std::string& output = program.Output();
        if (Count(output, "] Configuration Interface: Starting\n") ==
            Count(output, "] Configuration Interface: Stopping\n")) {
            return true;
        }
        (void)program.WaitForLine("no such line", seconds(1));
    }
    return false;
}

// One command to the simulator's control socket; the whole reply.
std::string Control(const std::string& root, const std::string& command) {
    return ChildReport::Output("/usr/bin/python3 -c " +
                               Quote("import socket,sys\n"
                                     "s=socket.socket(socket.AF_UNIX)\n"
                                     "s.connect(sys.argv[1])\n"
                                     "s.sendall((sys.argv[2]+'\\n').encode())\n"
                                     "s.settimeout(1)\n"
                                     "out=b''\n"
                                     "try:\n"
                                     "    while True:\n"
                                     "        b=s.recv(65536)\n"
                                     "        if not b: break\n"
                                     "        out+=b\n"
                                     "except socket.timeout: pass\n"
                                     "sys.stdout.write(out.decode())\n") +
                               " " + Quote(root + "/run/control") + " " + Quote(command));
}

void SessionsAndReset(ChildReport& report) {
    if (!MakeLink(report)) {
        return;
    }
    GeneratedTree tree("r510q");
    report.Check(tree.Ok(), "sim/generate");
    if (!tree.Ok()) {
        return;
    }
    // The demonstration job in bank 0, so that the running job drives
    // outputs; it classifies on two CPUs.
    const std::string processing = TwoCpus();
    std::vector<std::string> more{"-s"};
    if (!processing.empty()) {
        const Outcome taught =
            RunCommand("cd " + Quote(tree.WorkingFolder()) + " && ZUL_SIMROOT=" + Quote(tree.Root()) + " " +
                       Quote(testpaths::TargetFile("zuldemojob")) + " -no-strictrt -maxspins 100 -e -norrclass 2>&1");
        report.Check(taught.status == 0, "the demonstration job is taught:\n" + taught.output);
        more.insert(more.end(), {"-processingmask", processing});
    }
    RunningProgram program(tree.WorkingFolder(), tree.Root(), ProgramArguments(more));
    const bool started = program.WaitForLine("Started", seconds(120));
    report.Check(started, "the program starts:\n" + program.Output());
    if (!started) {
        return;
    }

    // Two clients, a and b, and c that never opens a session.
    const std::string sessions = Client({"c:KeepAlive", "c:GetKeepAliveMs", "c:GetHardwareInfo",
                                         "c:GetDefaultEnvironment", "a:StartSession", "b:StartSession", "a:KeepAlive",
                                         "b:KeepAlive", "a:GetRunningJob", "a:GetActualRunningJob", "b:GetRunningJob",
                                         "b:EndSession", "b:CancelSession", "b:Reset", "a:StartSession", "a:Reset",
                                         "a:CancelSession", "c:KeepAlive"});
    report.Check(sessions ==
                     "c KeepAlive 0 0 True\n"
                     "c GetKeepAliveMs 5000\n"
                     "c GetHardwareInfo 2 0\n"
                     "c GetDefaultEnvironment 2 0\n"
                     "a StartSession 0\n"
                     "b StartSession 1\n"
                     "a KeepAlive 0 1 False\n"
                     "b KeepAlive 0 0 False\n"
                     "a GetRunningJob 0 0\n"
                     "a GetActualRunningJob 0 0\n"
                     "b GetRunningJob 0 0\n"
                     "b EndSession 1\n"
                     "b CancelSession 1\n"
                     "b Reset 1\n"
                     "a StartSession 10\n"
                     "a Reset 0\n"
                     "a CancelSession 0\n"
                     "c KeepAlive 0 0 True\n",
                 "the session scenario (the cancelled reset leaves the program running):\n" + sessions);

    // A client that goes away in its session, and one whose EndSession
    // reply cannot be written: the device is free again either way.
    const std::string dropped = Client({"a:StartSession", "a:abort", "c:await-ownable", "a:StartSession",
                                        "a:send-abort:EndSession", "c:await-ownable", "c:StartSession",
                                        "c:CancelSession"});
    report.Check(dropped ==
                     "a StartSession 0\n"
                     "a abort\n"
                     "c await-ownable 0 0 True\n"
                     "a StartSession 0\n"
                     "a send-abort EndSession\n"
                     "c await-ownable 0 0 True\n"
                     "c StartSession 0\n"
                     "c CancelSession 0\n",
                 "the dropped clients:\n" + dropped);

    // Polling KeepAlive outside a session takes no owner: the running job's
    // devices are not configured again. The front panel's LED refresh is
    // all the request log may show meanwhile; a session that starts and is
    // cancelled restarts the job, which the log shows.
    const auto deviceRequests = [&tree] {
        std::istringstream lines(Control(tree.Root(), "log"));
        std::string line;
        std::string requests;
        while (std::getline(lines, line)) {
            if (line.rfind("led ", 0) != 0) {
                requests += line + "\n";
            }
        }
        return requests;
    };
    const std::string cleared = Control(tree.Root(), "clearlog");
    report.Check(cleared == "ok\n", "the request log is cleared: " + cleared);
    std::vector<std::string> polls(30, "c:KeepAlive");
    const std::string polled = Client(polls);
    report.Check(Count(polled, "c KeepAlive 0 0 True\n") == polls.size(), "the polls:\n" + polled);
    const std::string whilePolling = deviceRequests();
    report.Check(whilePolling.empty(), "no device request while polling:\n" + whilePolling);
    if (!processing.empty()) {
        (void)Control(tree.Root(), "clearlog");
        report.Check(Client({"c:StartSession", "c:CancelSession"}) == "c StartSession 0\nc CancelSession 0\n",
                     "a session");
        report.Check(!deviceRequests().empty(), "the session's restart of the job shows in the request log");
    }

    // Reset, then EndSession: the reply comes first, then the orderly stop.
    const std::string reset = Client({"a:StartSession", "a:Reset", "a:EndSession"});
    report.Check(reset == "a StartSession 0\na Reset 0\na EndSession 0\n", "the reset:\n" + reset);
    report.Check(program.WaitForExit(seconds(60)) == 0, "the program ends with 0:\n" + program.Output());
    const std::string output = WithoutLogStamps(program.Output());
    report.Check(output.find("failed") == std::string::npos, "nothing failed:\n" + output);
    const std::size_t replied = output.find("Configuration Interface: End call to EndSession\n", output.rfind("Reset\n"));
    // A connection's own "Stopping" line may fall between the server's two.
    const std::size_t stopping = output.find("Terminal: Stopping\n");
    const std::size_t stopped = output.find("Terminal: Stopped\n");
    report.Check(replied != std::string::npos && stopping != std::string::npos && replied < stopping &&
                     stopped != std::string::npos && stopping < stopped &&
                     output.size() >= 8 && output.compare(output.size() - 8, 8, "Stopped\n") == 0,
                 "the reply, then the shutdown:\n" + output);
}

void TimeOutAndKeepAliveTime(ChildReport& report) {
    if (!MakeLink(report)) {
        return;
    }
    GeneratedTree tree("r510q");
    report.Check(tree.Ok(), "sim/generate");
    RunningProgram program(tree.WorkingFolder(), tree.Root(), ProgramArguments({"-to", "1234"}));
    const bool started = program.WaitForLine("Started", seconds(120));
    report.Check(started, "the program starts:\n" + program.Output());
    if (!started) {
        return;
    }
    // The silent connection is closed by the server (the client waits a
    // minute at most); the other is served meanwhile.
    const std::string lines = Client({"a:GetKeepAliveMs", "b:idle", "a:close", "c:GetKeepAliveMs"});
    report.Check(lines == "a GetKeepAliveMs 1234\nb idle closed\na close\nc GetKeepAliveMs 1234\n",
                 "the time-out:\n" + lines);
    report.Check(::kill(program.Pid(), SIGTERM) == 0, "SIGTERM sent");
    report.Check(program.WaitForExit(seconds(60)) == 0, "the program ends with 0:\n" + program.Output());
}

void ConnectionsComeAndGo(ChildReport& report) {
    if (!MakeLink(report)) {
        return;
    }
    GeneratedTree tree("r510q");
    report.Check(tree.Ok(), "sim/generate");
    // No receive time-out: only the server's stop ends a silent connection.
    RunningProgram program(tree.WorkingFolder(), tree.Root(), ProgramArguments({"-to", "0"}));
    const bool started = program.WaitForLine("Started", seconds(120));
    report.Check(started, "the program starts:\n" + program.Output());
    if (!started) {
        return;
    }
    // The first connection makes the shared pool; then 50 cycles leave the
    // threads as they were once their drivers are finalized.
    report.Check(Client({"a:cycles:1"}) == "a cycles 1\n", "one cycle");
    report.Check(ConnectionsEnded(program), "the first connection ends:\n" + program.Output());
    const int before = SettledThreadCount(program.Pid());
    report.Check(Client({"a:cycles:50"}) == "a cycles 50\n", "50 cycles");
    report.Check(ConnectionsEnded(program), "the 50 connections end:\n" + program.Output());
    const int after = SettledThreadCount(program.Pid());
    report.Check(after == before,
                 "threads before and after: " + std::to_string(before) + " " + std::to_string(after));

    // The limit: 16 connections are served, the 17th is closed once it has
    // waited for a slot in vain (none of them stalls); once they are gone a
    // new one is served again.
    const std::string limit = Client({"x:hold:16", "y:GetCurrentTimeStamp", "x:release", "z:await-served"});
    report.Check(limit == "x hold 16\ny GetCurrentTimeStamp failed TTransportException\nx release\n"
                          "z await-served yes\n",
                 "the connection limit:\n" + limit);
    report.Check(OutputHolds(program, "Configuration Interface: connection refused, 16 connections are served already"),
                 "the refusal is logged:\n" + program.Output());

    // A connection that is still open when the program stops is ended by it.
    report.Check(ConnectionsEnded(program), "the held connections end:\n" + program.Output());
    const std::string background = std::string(::testing::TempDir()) + "config_client_idle.txt";
    report.Check(report.Run(ClientCommand({"h:GetCurrentTimeStamp", "h:idle"}) + " >" + Quote(background) + " 2>&1 &"),
                 "the idle client starts");
    bool served = false;
    for (int second = 0; second < 60 && !served; ++second) {
        served = ChildReport::Output("cat " + Quote(background)).rfind("h GetCurrentTimeStamp ", 0) == 0;
        if (!served) {
            (void)program.WaitForLine("no such line", seconds(1));
        }
    }
    report.Check(served, "the idle client is served:\n" + program.Output());
    report.Check(::kill(program.Pid(), SIGTERM) == 0, "SIGTERM sent");
    report.Check(program.WaitForExit(seconds(60)) == 0, "the program ends with 0:\n" + program.Output());
    std::string idle;
    for (int attempt = 0; attempt < 600 && idle.find("h idle") == std::string::npos; ++attempt) {
        ::usleep(100000);
        idle = ChildReport::Output("cat " + Quote(background));
    }
    report.Check(idle.rfind("h GetCurrentTimeStamp ", 0) == 0 && idle.find("h idle closed\n") != std::string::npos,
                 "the stop closes the idle connection:\n" + idle);
}

// Sixteen clients that read nothing and connect again as soon as they are
// ended, on the configuration port and then on the PLC port (each sending
// about 3.6 MB of commands): a normal client that probes the port is served
// at least twice in three probes, as the slot of a connection whose reply
// has not moved for a second goes to the newcomer (slot_churn.py).
void NonReadersThatReconnectLeaveRoom(ChildReport& report) {
    if (!MakeLink(report)) {
        return;
    }
    GeneratedTree tree("r510q");
    report.Check(tree.Ok(), "sim/generate");
    constexpr const char* PlcPort = "40200";
    RunningProgram program(tree.WorkingFolder(), tree.Root(),
                           {"-no-strictrt", "-maxspins", "100", "-e", "-norrclass", "-thrift", Port, "-webserver", "0",
                            "-telnet", "0", "-plc", PlcPort});
    const bool started = program.WaitForLine("Started", seconds(120));
    report.Check(started, "the program starts:\n" + program.Output());
    if (!started) {
        return;
    }
    constexpr int Probes = 6;
    for (const auto& [kind, port] : {std::pair{"config", Port}, std::pair{"plc", PlcPort}}) {
        const std::string output = ChildReport::Output(
            "ZUL_TEST_TIME_SCALE=" + std::to_string(ZUL_TEST_TIME_SCALE) + " /usr/bin/python3 " +
            Quote(testpaths::SourcePath("zulapp/tests/slot_churn.py")) + " " +
            Quote(testpaths::BuildPath("zulapp/rpc/gen-py")) + " " + kind + " " + port + " 16 " +
            std::to_string(Probes) + " 2>&1");
        const std::size_t line = output.rfind("\nserved ");
        const int served = line != std::string::npos ? std::atoi(output.c_str() + line + 8) : -1;
        report.Check(3 * served >= 2 * Probes, std::string(kind) + ": a normal client is served at 2 of 3 probes:\n" + output);
    }
    report.Check(OutputHolds(program, "Configuration Interface: the connection whose reply has not moved for "),
                 "a configuration connection gives its slot:\n" + program.Output().substr(0, 4000));
    report.Check(OutputHolds(program, "PLC Interface: the connection whose reply has not moved for "),
                 "a PLC connection gives its slot");
    report.Check(::kill(program.Pid(), SIGTERM) == 0, "SIGTERM sent");
    report.Check(program.WaitForExit(seconds(60)) == 0, "the program ends with 0");
}

TEST(ZulappConfigurationPort, SessionsKeepAliveAndTheResetAfterEndSession) {
    SKIP_UNLESS_ROOT();
    RunInPrivateNetwork(SessionsAndReset);
}

TEST(ZulappConfigurationPort, ASilentConnectionEndsAfterTheTimeOut) {
    SKIP_UNLESS_ROOT();
    RunInPrivateNetwork(TimeOutAndKeepAliveTime);
}

TEST(ZulappConfigurationPort, ConnectionsLeaveNoThreadsTheLimitHoldsAndTheStopEndsThem) {
    SKIP_UNLESS_ROOT();
    RunInPrivateNetwork(ConnectionsComeAndGo);
}

TEST(ZulappConfigurationPort, NonReadersThatReconnectLeaveRoomForANormalClient) {
    SKIP_UNLESS_ROOT();
    RunInPrivateNetwork(NonReadersThatReconnectLeaveRoom);
}

}  // namespace

}  // namespace zulapp_configuration_port_test
