// Calls that wait in the running program, with the test client on the TCP
// port and on "/ws/thrift": while one client waits in a Finalize (for a
// training, for a trigger) that holds every worker of the shared pool (two,
// the program running on two CPUs), another client's GetCurrentTimeStamp is
// answered on both bindings, and the waiting client then gets its results;
// a wait that outlasts the receive time-out is answered on its own
// connection, which ends after that time-out once it is silent again.
// The web server's worker threads: while waits over "/xhr/thrift",
// connections of one Client-GUID on "/ws/thrift" or live viewers are held,
// the page, a "/ws/thrift" handshake and an XHR call are still answered.
// A session's waits beyond its 8 are answered at once.
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ConfigurationClientSupport.h"
#include "PrivateNetwork.hpp"
#include "ProgramTestSupport.h"
#include "SimControlClient.hpp"
#include "TestPaths.hpp"

namespace {

using NetworkAbstractionLayerNs::test::ChildReport;
using NetworkAbstractionLayerNs::test::RunInPrivateNetwork;
using std::chrono::seconds;

const ClientBinding WaiterTcp{"t", ConfigurationTcpPort};
const ClientBinding WaiterWs{"w", "ws:8080"};
// The probing clients, one per binding.
const ClientBinding Probes[] = {{"p", ConfigurationTcpPort}, {"q", "ws:8080"}};

// The configuration arguments with the receive time-out given, on two CPUs
// where the process has them: the shared pool then has two workers.
std::vector<std::string> WaitingArguments(const std::string& timeoutMs) {
    std::vector<std::string> arguments = ConfigurationArguments();
    for (size_t i = 0; i + 1 < arguments.size(); ++i) {
        if (arguments[i] == "-to") {
            arguments[i + 1] = timeoutMs;
        }
    }
    const std::string cpus = TwoCpus();
    if (!cpus.empty()) {
        arguments.insert(arguments.end(), {"-defaultmask", cpus});
    }
    return arguments;
}

// The link, the taught tree and the program on it with that receive
// time-out; false when one of them failed.
bool Started(ChildReport& report, GeneratedTree& tree, std::optional<RunningProgram>& program,
             const std::string& timeoutMs) {
    return MakeLink(report) && TaughtTree(report, tree, program, WaitingArguments(timeoutMs));
}

void Stop(ChildReport& report, RunningProgram& program) {
    report.Check(::kill(program.Pid(), SIGTERM) == 0, "SIGTERM sent");
    report.Check(program.WaitForExit(seconds(60)) == 0, "the program ends with 0:\n" + program.Output());
}

std::string FileText(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A client that runs its steps in the background, its lines written to a
// file as they come.
class BackgroundClient {
public:
    BackgroundClient(ChildReport& report, const std::string& path, const ClientBinding& binding,
                     const std::vector<std::string>& steps)
        : path_(path) {
        std::vector<std::string> named;
        for (const std::string& step : steps) {
            named.push_back(std::string(binding.name) + ":" + step);
        }
        report.Check(report.Run(ConfigurationClientCommand(binding.port, named) + " >" + Quote(path) + " 2>&1 &"),
                     "the waiting client starts");
    }
    // Its lines once they hold the text (a minute at most, scaled), or as
    // they are then.
    std::string LinesWith(const std::string& text) const {
        std::string lines = FileText(path_);
        for (int look = 0; look < 1200 * ZUL_TEST_TIME_SCALE && lines.find(text) == std::string::npos; ++look) {
            ::usleep(50000);
            lines = FileText(path_);
        }
        return lines;
    }

private:
    std::string path_;
};

// Each probe's GetCurrentTimeStamp, answered while the waiting call is still
// in the server (no "End call" of it logged yet). A probe that is not served
// gives up after a minute (scaled).
void ProbeWhileWaiting(ChildReport& report, RunningProgram& program, const std::string& waitingMethod) {
    for (const ClientBinding& probe : Probes) {
        std::vector<std::string> steps{std::string(probe.name) + ":GetCurrentTimeStamp"};
        const std::string answered = ChildReport::Output("timeout " + std::to_string(60 * ZUL_TEST_TIME_SCALE) + " " +
                                                         ConfigurationClientCommand(probe.port, steps) + " 2>&1");
        const std::string output = program.Output();
        report.Check(answered.rfind(std::string(probe.name) + " GetCurrentTimeStamp ", 0) == 0 &&
                         answered.find("failed") == std::string::npos &&
                         output.find("Configuration Interface: End call to " + waitingMethod) == std::string::npos,
                     std::string("GetCurrentTimeStamp on ") + probe.port + " is answered while " + waitingMethod +
                         " waits:\n" + answered + "\nthe program's output:\n" + output);
    }
}

bool Trigger(const std::string& root) {
    return ZulSim::SendControlCommand(root, "gpio 48 1") == "ok" && ZulSim::SendControlCommand(root, "gpio 48 0") == "ok";
}

// An acquisition of the taught job's field that waits for a rising edge of
// INPUT_1 (GPIO 48).
const std::vector<std::string> TriggeredAcquisition{
    "await-start",
    "StartAcquireImage(\"<apriori><schemaversion>2.0.0</schemaversion><acquisitionRecipe hdrselector=\\\"0\\\" "
    "focusingdistance=\\\"100\\\" exposuretime=\\\"100\\\" gain=\\\"1\\\" gainincreasing=\\\"1\\\" anchor_row=\\\"0\\\" "
    "anchor_col=\\\"0\\\" width=\\\"320\\\" height=\\\"240\\\"/></apriori>\", "
    "\"<trigger><schemaversion>2.0.0</schemaversion><inputinstance ref=\\\"INPUT_1\\\"/></trigger>\")"};

// The acquisition awaited by finalizes pipelined Finalize(-1) calls of the
// client on "/ws/thrift", which then ends its session.
std::vector<std::string> AwaitedAcquisition(int finalizes) {
    std::vector<std::string> steps = TriggeredAcquisition;
    for (int i = 0; i < finalizes; ++i) {
        steps.push_back("send:FinalizeAcquireImage(-1)");
    }
    steps.insert(steps.end(), {"replies:" + std::to_string(finalizes), "CancelSession"});
    return steps;
}

// The trigger, and the acquiring client's lines once its session ended.
std::string TriggeredLines(ChildReport& report, const GeneratedTree& tree, const BackgroundClient& acquirer) {
    report.Check(Trigger(tree.Root()), "the trigger");
    return acquirer.LinesWith("w CancelSession");
}

void WaitsLeaveOtherClientsServed(ChildReport& report) {
    GeneratedTree tree("r510q");
    std::optional<RunningProgram> program;
    if (!Started(report, tree, program, "60000")) {
        return;
    }

    // A training of 200 textures that takes many seconds: FinalizeTrain on
    // one worker, the training on the other. The client stops it only after
    // the probes, with StopTrain on the same connection.
    const std::string go = tree.Root() + "/go";
    std::vector<std::string> training{
        "await-start",
        R"(NewJob1(1, {"exposureTime": 100, "gain": 1}, 100, {"cropWidth": 160, "cropHeigth": 160, )"
        R"("sensorAnchorRow": 100, "sensorAnchorCol": 100}))",
        "unstaged-geometry"};
    for (int i = 0; i < 100; ++i) {
        training.insert(training.end(), {"upload-texture:0:" + std::to_string(100 + i), "StageImage(0)",
                                         "upload-texture:1:" + std::to_string(300 + i), "StageImage(1)"});
    }
    training.insert(training.end(), {"StartTrain", "send:FinalizeTrain(-1)", "await-log:" + go + ":go",
                                     "send:StopTrain", "replies:2", "CancelSession"});
    const BackgroundClient trainer(report, tree.Root() + "/trainer.txt", WaiterTcp, training);
    const std::string sent = trainer.LinesWith("t send FinalizeTrain\n");
    report.Check(sent.find("t send FinalizeTrain\n") != std::string::npos &&
                     OutputHolds(*program, "Start call to FinalizeTrain"),
                 "the training is awaited:\n" + sent);
    ProbeWhileWaiting(report, *program, "FinalizeTrain");
    std::ofstream(go) << "go\n";
    const std::string trained = trainer.LinesWith("t CancelSession");
    report.Check(Count(trained, "t StartTrain 0\n") == 1 && Count(trained, "t StopTrain 0\n") == 1 &&
                     Count(trained, "t FinalizeTrain 0 2 ") == 1 && Count(trained, "t CancelSession 0\n") == 1,
                 "the training is stopped and collected cancelled:\n" + trained);

    // Two waits of one client for a trigger, one on each worker.
    const BackgroundClient acquirer(report, tree.Root() + "/acquirer.txt", WaiterWs, AwaitedAcquisition(2));
    report.Check(OutputHolds(*program, "Start call to FinalizeAcquireImage", 2), "the acquisition is awaited");
    ProbeWhileWaiting(report, *program, "FinalizeAcquireImage");
    const std::string acquired = TriggeredLines(report, tree, acquirer);
    report.Check(Count(acquired, "w StartAcquireImage 0\n") == 1 && Count(acquired, "w FinalizeAcquireImage 0 0 ") == 2 &&
                     Count(acquired, "w CancelSession 0\n") == 1,
                 "both waits get the image:\n" + acquired);

    Stop(report, *program);
}

void WaitsOutlastTheReceiveTimeOut(ChildReport& report) {
    GeneratedTree tree("r510q");
    std::optional<RunningProgram> program;
    if (!Started(report, tree, program, "1500")) {
        return;
    }
    std::size_t waits = 0;
    for (const ClientBinding& binding : {WaiterTcp, WaiterWs}) {
        const std::string n = binding.name;
        // The reply, a call on the same connection, then silence until the
        // server ends it.
        std::vector<std::string> steps = TriggeredAcquisition;
        steps.insert(steps.end(), {"send:FinalizeAcquireImage(-1)", "replies:1", "GetCurrentTimeStamp", "idle"});
        const BackgroundClient waiter(report, tree.Root() + "/waiter-" + n + ".txt", binding, steps);
        report.Check(OutputHolds(*program, "Start call to FinalizeAcquireImage", ++waits),
                     "the acquisition is awaited on " + std::string(binding.port));
        // A connection opened after the wait began and closed for its
        // silence: the waiting connection's time-out has passed too.
        const std::string silent = Client(binding, {"idle"});
        report.Check(silent.rfind(n + " idle closed", 0) == 0, "the silent connection is closed:\n" + silent);
        report.Check(Trigger(tree.Root()), "the trigger");
        const std::string lines = waiter.LinesWith(n + " idle ");
        report.Check(Count(lines, n + " FinalizeAcquireImage 0 0 ") == 1 && Count(lines, n + " GetCurrentTimeStamp ") == 1 &&
                         lines.find("failed") == std::string::npos && lines.find(n + " idle closed") != std::string::npos,
                     "the wait's reply and the next call on " + std::string(binding.port) + ", then the time-out:\n" +
                         lines + "\nthe program's output:\n" + program->Output());
    }
    Stop(report, *program);
}

// One load of web_workers.py against the program, its lines checked: some
// held, the rest answered 503 and nothing else, and in each of three rounds
// the page 200, a handshake with the status given and an XHR call 200 (none
// left without an answer for 10 s). The lines, with each probe's time, go to
// the test's log.
void LoadLeavesTheWebServerServing(ChildReport& report, const std::string& load, int count,
                                   const std::string& handshake = "101") {
    const std::string lines = ChildReport::Output(
        "timeout " + std::to_string(300 * ZUL_TEST_TIME_SCALE) + " /usr/bin/python3 " +
        Quote(testpaths::SourcePath("zulapp/tests/web_workers.py")) + " " +
        Quote(testpaths::BuildPath("zulapp/rpc/gen-py")) + " 127.0.0.1 8080 " + load + " " + std::to_string(count) +
        " 2>&1");
    std::printf("%s %d:\n%s", load.c_str(), count, lines.c_str());
    std::fflush(stdout);
    std::istringstream in(lines);
    int held = -1;
    int refused = -1;
    int other = -1;
    std::map<std::string, int> answered;
    std::string word;
    while (in >> word) {
        if (word == "load") {
            std::string h, r, o;
            in >> h >> held >> r >> refused >> o >> other;
        } else if (word == "page" || word == "handshake" || word == "xhr") {
            std::string status;
            double ms = 0;
            in >> status >> ms;
            if (status == (word == "handshake" ? handshake : "200")) {
                ++answered[word];
            }
        }
    }
    report.Check(held > 0 && refused == count - held && other == 0 && answered["page"] == 3 &&
                     answered["handshake"] == 3 && answered["xhr"] == 3 && lines.find("done") != std::string::npos,
                 load + ": some held, the rest 503, and every probe answered:\n" + lines);
}

void WebWorkersStayFreeForThePageAndCalls(ChildReport& report) {
    GeneratedTree tree("r510q");
    std::optional<RunningProgram> program;
    if (!Started(report, tree, program, "60000")) {
        return;
    }
    // The session "waiter" waits for a trigger; its session outlasts the
    // load (the time-out is a minute).
    const std::string started = Client(ClientBinding{"x@waiter", "http:8080"}, TriggeredAcquisition);
    report.Check(started.find("x@waiter StartAcquireImage 0") != std::string::npos, "the acquisition starts:\n" + started);
    LoadLeavesTheWebServerServing(report, "xhr-waits", 45);
    report.Check(Trigger(tree.Root()), "the trigger ends the waits");
    LoadLeavesTheWebServerServing(report, "ws-one-guid", 70);
    LoadLeavesTheWebServerServing(report, "viewers", 41);
    // Connections of many Client-GUIDs fill their share: a further handshake
    // is answered 503 at once, the rest is served.
    LoadLeavesTheWebServerServing(report, "ws-guids", 45, "503");
    Stop(report, *program);
}

TEST(ZulappWaitingCalls, ThePageAHandshakeAndAnXhrCallAreAnsweredWhileWorkersAreHeld) {
    SKIP_UNLESS_ROOT();
    RunInPrivateNetwork(WebWorkersStayFreeForThePageAndCalls);
}

// A client that resets its connection while its Finalize waits for a
// trigger that never comes: the wait ends with the connection, and the
// session with it, so that the next client's StartSession answers 0 (not
// 1, "another owner", until the awaited item ends on its own after 60 s;
// the next client tries for 20 s).
void AResetEndsTheWaitAndTheSession(ChildReport& report) {
    GeneratedTree tree("r510q");
    std::optional<RunningProgram> program;
    if (!Started(report, tree, program, "60000")) {
        return;
    }
    std::size_t waits = 0;
    for (const ClientBinding& binding : {WaiterTcp, WaiterWs}) {
        const std::string go = tree.Root() + "/reset-" + binding.name;
        std::vector<std::string> steps;
        for (const std::string& step : TriggeredAcquisition) {
            steps.push_back("v:" + step);
        }
        steps.insert(steps.end(), {"v:send:FinalizeAcquireImage(-1)", "v:await-log:" + go + ":go", "v:abort",
                                   "n:await-start-timed:20", "n:CancelSession"});
        const std::string path = tree.Root() + "/reset-" + binding.name + ".txt";
        report.Check(report.Run(ConfigurationClientCommand(binding.port, steps) + " >" + Quote(path) + " 2>&1 &"),
                     "the clients start");
        report.Check(OutputHolds(*program, "Start call to FinalizeAcquireImage", ++waits),
                     "the acquisition is awaited on " + std::string(binding.port));
        std::ofstream(go) << "go\n";
        std::string lines = FileText(path);
        for (int look = 0; look < 1400 * ZUL_TEST_TIME_SCALE && lines.find("n CancelSession") == std::string::npos;
             ++look) {
            ::usleep(50000);
            lines = FileText(path);
        }
        std::printf("after the reset on %s: %s", binding.port, lines.c_str());
        report.Check(lines.find("n await-start 0 ") != std::string::npos && Count(lines, "n CancelSession 0\n") == 1,
                     "the next client takes the session on " + std::string(binding.port) + ":\n" + lines +
                         "\nthe program's output:\n" + program->Output());
    }
    Stop(report, *program);
}

TEST(ZulappWaitingCalls, AClientThatResetsDuringAWaitLeavesItsSession) {
    SKIP_UNLESS_ROOT();
    RunInPrivateNetwork(AResetEndsTheWaitAndTheSession);
}

// One client pipelines 12 Finalize(-1) calls on "/ws/thrift": its session
// holds 8 of them waiting, the 4 beyond are answered 2 at once, another
// client is served on the TCP port meanwhile, and the 8 get the image.
void ASessionsWaitsAreBounded(ChildReport& report) {
    GeneratedTree tree("r510q");
    std::optional<RunningProgram> program;
    if (!Started(report, tree, program, "60000")) {
        return;
    }
    const BackgroundClient acquirer(report, tree.Root() + "/acquirer.txt", WaiterWs, AwaitedAcquisition(12));
    const std::string refused = acquirer.LinesWith("w FinalizeAcquireImage 2 ");
    report.Check(OutputHolds(*program, "a client holds 8 blocking waits, a further wait is refused") &&
                     Count(refused, "w FinalizeAcquireImage 2 128 ") == 4 &&
                     Count(refused, "w FinalizeAcquireImage 0 ") == 0,
                 "the waits beyond the session's 8 are refused at once:\n" + refused + "\nthe program's output:\n" +
                     program->Output());
    const std::string probed = ChildReport::Output("timeout " + std::to_string(60 * ZUL_TEST_TIME_SCALE) + " " +
                                                   ConfigurationClientCommand(Probes[0].port, {"p:GetCurrentTimeStamp"}) +
                                                   " 2>&1");
    report.Check(probed.rfind("p GetCurrentTimeStamp ", 0) == 0 && probed.find("failed") == std::string::npos,
                 "another client is served while the 8 wait:\n" + probed);
    const std::string acquired = TriggeredLines(report, tree, acquirer);
    report.Check(Count(acquired, "w FinalizeAcquireImage 0 0 ") == 8 && Count(acquired, "w FinalizeAcquireImage 2 128 ") == 4 &&
                     Count(acquired, "w CancelSession 0\n") == 1,
                 "the 8 waits get the image:\n" + acquired);
    Stop(report, *program);
}

TEST(ZulappWaitingCalls, OtherClientsAreServedWhileFinalizeWaitsAndTheWaiterGetsItsResults) {
    SKIP_UNLESS_ROOT();
    RunInPrivateNetwork(WaitsLeaveOtherClientsServed);
}

TEST(ZulappWaitingCalls, AWaitLongerThanTheReceiveTimeOutIsAnsweredOnItsConnection) {
    SKIP_UNLESS_ROOT();
    RunInPrivateNetwork(WaitsOutlastTheReceiveTimeOut);
}

TEST(ZulappWaitingCalls, ASessionHoldsEightWaitsAndTheOnesBeyondAreAnsweredAtOnce) {
    SKIP_UNLESS_ROOT();
    RunInPrivateNetwork(ASessionsWaitsAreBounded);
}

}  // namespace
