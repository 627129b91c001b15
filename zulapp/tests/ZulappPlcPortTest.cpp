// The PLC port of the running program with a PLC in Python over plain
// sockets (plc_client.py): the codes of the commands by session state, two
// PLCs meeting in the one configuration session, a teaching PLC keeping its
// slot when every slot is held and a new PLC comes, the running bank kept
// across a restart, a bank cleared, a PLC killed in its session (the store
// compared with mdb_dump before and after), and ACQIMG waiting for a
// trigger injected through the simulator's control socket, answered 2 on the
// server's stop or ended by the PLC closing its connection; the asynchronous
// tasks: a new job set up, sampled and trained, a set-up stopped, job files
// and back-ups made, checked with unzip and xmllint, edited with zip, applied
// and restored (mdb_dump), and a back-up of a key/value store at its key
// limit restored with every key. The port listens on every address, so each
// test runs in a private network of its own.
//
// The store: the demonstration job taught into bank 0 and copied into
// banks 1 and 2 with mdb_dump and mdb_load.
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ConfigurationClientSupport.h"
#include "PrivateNetwork.hpp"
#include "ProgramTestSupport.h"
#include "TestPaths.hpp"

namespace zulapp_plc_port_test {

namespace {

using NetworkAbstractionLayerNs::test::ChildReport;
using NetworkAbstractionLayerNs::test::RunInPrivateNetwork;
using std::chrono::seconds;

constexpr const char* Port = "40200";
// A minute, scaled for slow machines and emulation.
constexpr int Generous = 60 * ZUL_TEST_TIME_SCALE;

// The camera of a test: a generated tree whose store holds the demonstration
// job in banks 0, 1 and 2 (with triggers for set-up when asked), and the
// program on it.
class PlcCamera {
public:
    PlcCamera(ChildReport& report, bool triggersForSetup) : report_(report), tree_("r510q") {
        report.Check(tree_.Ok(), "sim/generate");
        processing_ = TwoCpus();
        if (!tree_.Ok()) {
            return;
        }
        if (processing_.empty()) {
            report.Skip("the running job needs two CPUs");
            return;
        }
        const std::string folder = Quote(tree_.WorkingFolder());
        if (triggersForSetup) {
            ready_ = report.Run("sed -i 's/usetriggersforsetup=\"False\"/usetriggersforsetup=\"True\"/' " + folder +
                                "/AppFiles/Defaults/Defaults.xml && grep -q 'usetriggersforsetup=\"True\"' " + folder +
                                "/AppFiles/Defaults/Defaults.xml");
            if (!ready_) {
                return;
            }
        }
        const Outcome taught = RunCommand("cd " + folder + " && ZUL_SIMROOT=" + Quote(tree_.Root()) + " " +
                                          Quote(testpaths::TargetFile("zuldemojob")) + " -no-strictrt -maxspins 100 -e -norrclass 2>&1");
        report.Check(taught.status == 0, "the demonstration job is taught:\n" + taught.output);
        std::string copy = "cd " + folder + " && set -e";
        for (const char* bank : {"1", "2"}) {
            for (const char* database : {"ENV", "IMAGES", "MAPS"}) {
                copy += std::string(" && mdb_dump -s 0.") + database + " AppData/Jobs | sed 's/^database=0\\./database=" +
                        bank + "./' | mdb_load -s " + bank + "." + database + " AppData/Jobs 2>/dev/null";
            }
        }
        ready_ = taught.status == 0 && report.Run(copy);
    }

    bool Ready() const { return ready_; }
    const GeneratedTree& Tree() const { return tree_; }

    std::vector<std::string> Arguments() const {
        return {"-no-strictrt", "-maxspins", "100", "-e", "-norrclass", "-thrift", "0", "-webserver", "0",
                "-telnet", "0", "-plc", Port, "-s", "-processingmask", processing_};
    }

    // The client's command line for the steps.
    std::string ClientCommand(const std::vector<std::string>& steps) const {
        // The client's waits scale as the tests' own do (emulation is slower).
        std::string command = "ZUL_TEST_TIME_SCALE=" + std::to_string(ZUL_TEST_TIME_SCALE) + " /usr/bin/python3 " +
                              Quote(testpaths::SourcePath("zulapp/tests/plc_client.py")) + " " + Port + " " +
                              Quote(tree_.Root() + "/run/control");
        for (const std::string& step : steps) {
            command += " " + Quote(step);
        }
        return command;
    }
    // The client's transcript of the steps (the RunningProgram reads the
    // program's output meanwhile).
    std::string Plc(const std::vector<std::string>& steps) const {
        return ChildReport::Output(ClientCommand(steps) + " 2>&1");
    }

    // The bank's three databases as mdb_dump prints them.
    std::string Dump(int bank) const {
        std::string command = "cd " + Quote(tree_.WorkingFolder());
        for (const char* database : {"ENV", "IMAGES", "MAPS"}) {
            command += " && mdb_dump -s " + std::to_string(bank) + "." + database + " AppData/Jobs";
        }
        return ChildReport::Output(command + " 2>&1");
    }

private:
    ChildReport& report_;
    GeneratedTree tree_;
    std::string processing_;
    bool ready_ = false;
};

void SessionsOfTwoPlcs(ChildReport& report) {
    if (!MakeLink(report)) {
        return;
    }
    PlcCamera camera(report, false);
    if (!camera.Ready()) {
        return;
    }
    std::string transcript;
    {
        RunningProgram program(camera.Tree().WorkingFolder(), camera.Tree().Root(), camera.Arguments());
        const bool started = program.WaitForLine("Started", seconds(2 * Generous));
        report.Check(started, "the program starts:\n" + program.Output());
        if (!started) {
            return;
        }
        transcript = camera.Plc({
            // No session.
            "a:GTDVCS", "a:ACQIMG;0", "a:EXTJB", "a:STPAT", "a:GTATS", "a:BNKST;-1", "a:BNKST;32", "a:BNKST;1",
            "a:BNKST;5", "a:GTRJB", "a:DLBF", "a:MDFJB;32", "a:MDFJB;5",
            // A's session with a job modification; B finds the device busy.
            "a:MDFJB;1", "a:GTDVCS", "b:GTDVCS", "a:MDFJB;1", "a:CNGJB;2", "a:CLRBNK;2", "a:CLRJBS", "a:RSTDVC",
            "a:STPAT", "a:GTATS", "b:MDFJB;2", "b:CNGJB;2", "b:CLRBNK;2", "b:CLRJBS", "b:RSTDVC", "b:ACQIMG;0",
            "b:EXTJB", "a:BNKST;1", "a:GTRJB", "a:ACQIMG;0", "a:ACQIMG;9", "a:ACQIMG;-1", "a:EXTJB", "b:GTDVCS",
            "a:EXTJB",
            // The running bank, kept for the next start.
            "a:CNGJB;32", "a:CNGJB;2", "a:GTRJB"});
        report.Check(::kill(program.Pid(), SIGTERM) == 0, "SIGTERM sent");
        report.Check(program.WaitForExit(seconds(Generous)) == 0, "the program ends with 0:\n" + program.Output());
        // A label out of range is refused with its reason.
        for (const char* reason : {"PLC: ACQIMG refused: label 9 is not one of the job's 2 labels (0 to 1)",
                                   "PLC: ACQIMG refused: label -1 is not one of the job's 2 labels (0 to 1)"}) {
            report.Check(program.Output().find(reason) != std::string::npos,
                         std::string("the log says: ") + reason + "\n" + program.Output());
        }
    }
    report.Check(transcript ==
                     "a GTDVCS -> GTDVCS;0;0\n"
                     "a ACQIMG;0 -> ACQIMG;1\n"
                     "a EXTJB -> EXTJB;1\n"
                     "a STPAT -> STPAT;12\n"
                     "a GTATS -> GTATS;12;0;1\n"
                     "a BNKST;-1 -> BNKST;8;128;\n"
                     "a BNKST;32 -> BNKST;8;128;\n"
                     "a BNKST;1 -> BNKST;0;1;Demo: stripes\n"
                     "a BNKST;5 -> BNKST;0;0;Empty Bank\n"
                     "a GTRJB -> GTRJB;0;0;1;Demo: stripes\n"
                     "a DLBF -> DLBF;2;\n"
                     "a MDFJB;32 -> MDFJB;8\n"
                     "a MDFJB;5 -> MDFJB;2\n"
                     "a MDFJB;1 -> MDFJB;0\n"
                     "a GTDVCS -> GTDVCS;0;1\n"
                     "b GTDVCS -> GTDVCS;0;2\n"
                     "a MDFJB;1 -> MDFJB;10\n"
                     "a CNGJB;2 -> CNGJB;10;128;\n"
                     "a CLRBNK;2 -> CLRBNK;10\n"
                     "a CLRJBS -> CLRJBS;10\n"
                     "a RSTDVC -> RSTDVC;10\n"
                     "a STPAT -> STPAT;12\n"
                     "a GTATS -> GTATS;12;0;1\n"
                     "b MDFJB;2 -> MDFJB;1\n"
                     "b CNGJB;2 -> CNGJB;1;128;\n"
                     "b CLRBNK;2 -> CLRBNK;10\n"
                     "b CLRJBS -> CLRJBS;1\n"
                     "b RSTDVC -> RSTDVC;1\n"
                     "b ACQIMG;0 -> ACQIMG;1\n"
                     "b EXTJB -> EXTJB;1\n"
                     "a BNKST;1 -> BNKST;0;1;Demo: stripes\n"
                     "a GTRJB -> GTRJB;0;0;1;Demo: stripes\n"
                     "a ACQIMG;0 -> ACQIMG;0\n"
                     "a ACQIMG;9 -> ACQIMG;8\n"
                     "a ACQIMG;-1 -> ACQIMG;8\n"
                     "a EXTJB -> EXTJB;0\n"
                     "b GTDVCS -> GTDVCS;0;0\n"
                     "a EXTJB -> EXTJB;1\n"
                     "a CNGJB;32 -> CNGJB;8;128;\n"
                     "a CNGJB;2 -> CNGJB;0;1;Demo: stripes\n"
                     "a GTRJB -> GTRJB;0;2;1;Demo: stripes\n",
                 "the codes by session state:\n" + transcript);
    // mdb_dump reads the store only while the program is stopped: the
    // store's lock file holds the program's write mutex in its own C
    // library's layout, and a reader of another layout (the host's tools
    // beside the emulated cross build) would write its reader slot over it.
    const std::string before = camera.Dump(1);
    RunningProgram program(camera.Tree().WorkingFolder(), camera.Tree().Root(), camera.Arguments());
    const bool started = program.WaitForLine("Started", seconds(2 * Generous));
    report.Check(started, "the program starts again:\n" + program.Output());
    if (!started) {
        return;
    }
    const std::string restarted =
        camera.Plc({"a:GTRJB", "a:CLRBNK;2", "a:BNKST;2", "a:GTRJB", "a:GTDVCS"});
    report.Check(restarted ==
                     "a GTRJB -> GTRJB;0;2;1;Demo: stripes\n"
                     "a CLRBNK;2 -> CLRBNK;0\n"
                     "a BNKST;2 -> BNKST;0;0;Empty Bank\n"
                     "a GTRJB -> GTRJB;0;2;0;Empty Bank\n"
                     "a GTDVCS -> GTDVCS;0;0\n",
                 "bank 2 runs after the restart and is cleared:\n" + restarted);

    // A PLC killed in its session: the bank as it was, the device free.
    const std::string output = camera.Tree().Root() + "/plc_killed.txt";
    const std::string pid = ChildReport::Output(camera.ClientCommand({"k:MDFJB;1", "k:ACQIMG;0", "k:hold"}) + " >" +
                                                Quote(output) + " 2>&1 & echo $!");
    bool holding = false;
    for (int attempt = 0; attempt < 10 * Generous && !holding; ++attempt) {
        holding = ChildReport::Output("cat " + Quote(output)).find("k holding") != std::string::npos;
        if (!holding) {
            ::usleep(100000);
        }
    }
    const std::string killed = ChildReport::Output("cat " + Quote(output));
    report.Check(holding && killed == "k MDFJB;1 -> MDFJB;0\nk ACQIMG;0 -> ACQIMG;0\nk holding\n",
                 "the PLC holds its session:\n" + killed);
    report.Check(report.Run("kill -9 " + pid), "the PLC is killed");
    report.Check(OutputHolds(program, "] PLC Interface: Stopping\n", Count(program.Output(), "] PLC Interface: Starting\n")),
                 "its connection ends:\n" + program.Output());
    const std::string after = camera.Plc({"b:GTDVCS", "b:BNKST;1"});
    report.Check(after == "b GTDVCS -> GTDVCS;0;0\nb BNKST;1 -> BNKST;0;1;Demo: stripes\n",
                 "the device is free again:\n" + after);
    report.Check(::kill(program.Pid(), SIGTERM) == 0, "SIGTERM sent");
    report.Check(program.WaitForExit(seconds(Generous)) == 0, "the program ends with 0:\n" + program.Output());
    report.Check(before.find("HEADER=END") != std::string::npos && before == camera.Dump(1),
                 "the bank is as it was:\n" + before.substr(0, 400));
}

void AcquisitionOnTriggers(ChildReport& report) {
    if (!MakeLink(report)) {
        return;
    }
    PlcCamera camera(report, true);
    if (!camera.Ready()) {
        return;
    }
    RunningProgram program(camera.Tree().WorkingFolder(), camera.Tree().Root(), camera.Arguments());
    const bool started = program.WaitForLine("Started", seconds(2 * Generous));
    report.Check(started, "the program starts:\n" + program.Output());
    if (!started) {
        return;
    }
    // INPUT_1, the job's trigger, is GPIO 48.
    const std::string triggered =
        camera.Plc({"a:MDFJB;0", "a:send:ACQIMG;0", "a:quiet:0.5", "a:pulse-until-reply:48", "b:GTDVCS",
                             "a:send:ACQIMG;1", "a:close", "b:await:GTDVCS:GTDVCS;0;0"});
    report.Check(triggered ==
                     "a MDFJB;0 -> MDFJB;0\n"
                     "a sent ACQIMG;0\n"
                     "a quiet\n"
                     "a pulsed reply ACQIMG;0\n"
                     "b GTDVCS -> GTDVCS;0;2\n"
                     "a sent ACQIMG;1\n"
                     "a close\n"
                     "b GTDVCS -> GTDVCS;0;0\n",
                 "the image on a trigger, then the PLC gone while it waits:\n" + triggered);
    report.Check(OutputHolds(program, "] PLC Interface: no image acquired: the PLC closed its connection\n"),
                 "the wait ends when the PLC closes its connection:\n" + program.Output());

    // The server stops while ACQIMG waits: the wait ends and the program with it.
    const std::string output = camera.Tree().Root() + "/plc_stopped.txt";
    report.Check(report.Run(camera.ClientCommand({"s:MDFJB;0", "s:send:ACQIMG;0", "s:reply"}) + " >" + Quote(output) +
                            " 2>&1 &"),
                 "the waiting PLC starts");
    bool waiting = false;
    for (int attempt = 0; attempt < 10 * Generous && !waiting; ++attempt) {
        waiting = ChildReport::Output("cat " + Quote(output)).find("s sent ACQIMG;0") != std::string::npos;
        if (!waiting) {
            ::usleep(100000);
        }
    }
    report.Check(waiting, "the PLC waits for its image");
    report.Check(::kill(program.Pid(), SIGTERM) == 0, "SIGTERM sent");
    report.Check(program.WaitForExit(seconds(Generous)) == 0, "the program ends with 0:\n" + program.Output());
    // The reply gets out before the stop shuts the connection down.
    std::string stopped;
    for (int attempt = 0; attempt < 10 * Generous; ++attempt) {
        stopped = ChildReport::Output("cat " + Quote(output));
        if (stopped.find("s reply") != std::string::npos) {
            break;
        }
        ::usleep(100000);
    }
    report.Check(stopped == "s MDFJB;0 -> MDFJB;0\ns sent ACQIMG;0\ns reply ACQIMG;2\n", "the waiting PLC:\n" + stopped);
    const std::string log = WithoutLogStamps(program.Output());
    const std::size_t ended = log.find("PLC Interface: no image acquired: the server stops\n");
    report.Check(ended != std::string::npos && ended > log.find("Terminal: Stopping\n") &&
                     ended < log.find("Terminal: Stopped\n"),
                 "the stop ends the wait:\n" + log);
}

// A new job made from the PLC: set-up, samples of two labels and training,
// the new job shown after a restart. The samples of the first label see the
// simulated sensor's test pattern, those of the second its scene (frames of
// the pattern alone look alike whenever they are taken). Then the training
// of the demonstration job's own samples, and a set-up stopped with STPAT.
void NewJobRoad(ChildReport& report) {
    if (!MakeLink(report)) {
        return;
    }
    PlcCamera camera(report, false);
    if (!camera.Ready()) {
        return;
    }
    {
        RunningProgram program(camera.Tree().WorkingFolder(), camera.Tree().Root(), camera.Arguments());
        const bool started = program.WaitForLine("Started", seconds(2 * Generous));
        report.Check(started, "the program starts:\n" + program.Output());
        if (!started) {
            return;
        }
        std::vector<std::string> steps{"a:GTATS", "a:CRTJB;3;Bottles", "a:FNZTRN", "a:CRTJB;4;x",
                                       "a:await:GTATS:GTATS;0;0;1", "a:FNZJB", "a:FNZJB"};
        for (const char* label : {"0", "1"}) {
            steps.push_back(std::string("a:camera:capture ") + (*label == '0' ? "pattern" : "scene 0"));
            for (int i = 0; i < 5; ++i) {
                steps.push_back(std::string("a:ACQIMG;") + label);
            }
        }
        for (const char* step : {"a:TRNJB", "a:TRNJB", "a:await:GTATS:GTATS;0;1;1", "a:FNZTRN", "a:GTDVCS",
                                 "a:MDFJB;1", "a:TRNJB", "a:await:GTATS:GTATS;0;1;1", "a:FNZTRN", "a:GTDVCS",
                                 // A set-up stopped at once: FNZJB answers 2, the session is gone.
                                 "a:CRTJB;4;Cans", "a:STPAT", "a:FNZJB", "a:GTDVCS", "a:GTATS"}) {
            steps.push_back(step);
        }
        const std::string transcript = camera.Plc(steps);
        std::string expected = "a GTATS -> GTATS;12;0;1\n"
                               "a CRTJB;3;Bottles -> CRTJB;0\n"
                               "a FNZTRN -> FNZTRN;6;128;\n"
                               "a CRTJB;4;x -> CRTJB;10\n"
                               "a GTATS -> GTATS;0;0;1\n"
                               "a FNZJB -> FNZJB;0\n"
                               "a FNZJB -> FNZJB;12\n";
        for (const char* label : {"0", "1"}) {
            expected += std::string("a camera capture ") + (*label == '0' ? "pattern" : "scene 0") + " -> ok\n";
            for (int i = 0; i < 5; ++i) {
                expected += std::string("a ACQIMG;") + label + " -> ACQIMG;0\n";
            }
        }
        expected += "a TRNJB -> TRNJB;0\n"
                    "a TRNJB -> TRNJB;6\n"
                    "a GTATS -> GTATS;0;1;1\n"
                    "a FNZTRN -> FNZTRN;0;1;Bottles\n"
                    "a GTDVCS -> GTDVCS;0;0\n"
                    "a MDFJB;1 -> MDFJB;0\n"
                    "a TRNJB -> TRNJB;0\n"
                    "a GTATS -> GTATS;0;1;1\n"
                    "a FNZTRN -> FNZTRN;0;1;Demo: stripes\n"
                    "a GTDVCS -> GTDVCS;0;0\n"
                    "a CRTJB;4;Cans -> CRTJB;0\n"
                    "a STPAT -> STPAT;0\n"
                    "a FNZJB -> FNZJB;2\n"
                    "a GTDVCS -> GTDVCS;0;0\n"
                    "a GTATS -> GTATS;12;0;1\n";
        report.Check(::kill(program.Pid(), SIGTERM) == 0, "SIGTERM sent");
        report.Check(program.WaitForExit(seconds(Generous)) == 0, "the program ends with 0:\n" + program.Output());
        report.Check(transcript == expected, "the new job's road:\n" + transcript + "\n" + program.Output());
    }
    RunningProgram program(camera.Tree().WorkingFolder(), camera.Tree().Root(), camera.Arguments());
    const bool started = program.WaitForLine("Started", seconds(2 * Generous));
    report.Check(started, "the program starts again:\n" + program.Output());
    if (!started) {
        return;
    }
    const std::string after = camera.Plc({"a:BNKST;3", "a:BNKST;4", "a:BNKST;1"});
    report.Check(after == "a BNKST;3 -> BNKST;0;1;Bottles\na BNKST;4 -> BNKST;0;0;Empty Bank\n"
                          "a BNKST;1 -> BNKST;0;1;Demo: stripes\n",
                 "the job after the restart:\n" + after);
    report.Check(::kill(program.Pid(), SIGTERM) == 0, "SIGTERM sent");
    report.Check(program.WaitForExit(seconds(Generous)) == 0, "the program ends with 0:\n" + program.Output());
}

// The job and key/value stores as mdb_dump prints every database of them.
// (The environment store of a device that never changed its environment is
// empty; a restore writes the backed-up environment into it.)
std::string Stores(const PlcCamera& camera) {
    std::string command = "cd " + Quote(camera.Tree().WorkingFolder() + "/AppData");
    for (const char* store : {"Jobs", "KeyValue"}) {
        command += std::string(" && mdb_dump -a ") + store;
    }
    return ChildReport::Output(command + " 2>&1");
}

// Where two dumps part: the lines around the first difference of each.
std::string Difference(const std::string& before, const std::string& after) {
    const auto [b, a] = std::mismatch(before.begin(), before.end(), after.begin(), after.end());
    const std::size_t at = static_cast<std::size_t>(b - before.begin());
    const std::size_t from = before.rfind("database=", at);
    const std::size_t start = from == std::string::npos ? (at > 300 ? at - 300 : 0) : from;
    return "before: " + before.substr(start, at - start + 300) + "\nafter: " + after.substr(start, at - start + 300);
}

// Starts the camera's program; empty when it does not start.
std::unique_ptr<RunningProgram> Start(ChildReport& report, const PlcCamera& camera,
                                      const std::vector<std::string>& arguments) {
    auto program =
        std::make_unique<RunningProgram>(camera.Tree().WorkingFolder(), camera.Tree().Root(), arguments);
    const bool started = program->WaitForLine("Started", seconds(2 * Generous));
    report.Check(started, "the program starts:\n" + program->Output());
    return started ? std::move(program) : nullptr;
}
std::unique_ptr<RunningProgram> Start(ChildReport& report, const PlcCamera& camera) {
    return Start(report, camera, camera.Arguments());
}

void Stop(ChildReport& report, RunningProgram& program) {
    report.Check(::kill(program.Pid(), SIGTERM) == 0, "SIGTERM sent");
    report.Check(program.WaitForExit(seconds(Generous)) == 0, "the program ends with 0:\n" + program.Output());
}

// Every PLC slot held, the PLC idle longest in a teaching session (a job
// modification with a sample taken): a new PLC takes the slot of the one
// idle next longest, and the session stays.
void ATeachingPlcKeepsItsSlot(ChildReport& report) {
    if (!MakeLink(report)) {
        return;
    }
    PlcCamera camera(report, false);
    if (!camera.Ready()) {
        return;
    }
    const std::unique_ptr<RunningProgram> program = Start(report, camera);
    if (!program) {
        return;
    }
    // The teaching PLC, then fifteen more: the program's sixteen slots.
    std::vector<std::string> steps = {"t:MDFJB;1", "t:ACQIMG;0"};
    std::string expected = "t MDFJB;1 -> MDFJB;0\nt ACQIMG;0 -> ACQIMG;0\n";
    for (int i = 1; i < 16; ++i) {
        const std::string name = "p" + std::to_string(i);
        steps.push_back(name + ":GTDVCS");
        expected += name + " GTDVCS -> GTDVCS;0;2\n";
    }
    steps.insert(steps.end(), {"n:GTDVCS", "p1:reply", "t:GTDVCS", "p2:GTDVCS", "t:EXTJB", "n:GTDVCS"});
    expected +=
        "n GTDVCS -> GTDVCS;0;2\n"
        "p1 reply closed\n"
        "t GTDVCS -> GTDVCS;0;1\n"
        "p2 GTDVCS -> GTDVCS;0;2\n"
        "t EXTJB -> EXTJB;0\n"
        "n GTDVCS -> GTDVCS;0;0\n";
    const std::string transcript = camera.Plc(steps);
    report.Check(transcript == expected, "the teaching PLC keeps its slot and its session:\n" + transcript);
    report.Check(OutputHolds(*program, "] PLC Interface: the connection idle for "),
                 "a connection is closed for the new one:\n" + program->Output());
    Stop(report, *program);
}

// Names that are no UTF-8 text. CRTJB with such a name is refused with 8
// and opens no session. A name stored before names were checked (bank 2's,
// its ':' made a byte 0xff with mdb_dump and mdb_load) is listed by
// GetJobList with U+FFFD in its place, so that python3-thrift reads the
// whole list.
void NamesThatAreNoText(ChildReport& report) {
    if (!MakeLink(report)) {
        return;
    }
    PlcCamera camera(report, false);
    if (!camera.Ready()) {
        return;
    }
    // "Demo: stripes" in mdb_dump's hexadecimal form.
    if (!report.Run("cd " + Quote(camera.Tree().WorkingFolder()) +
                    " && mdb_dump -s 2.ENV AppData/Jobs >names.dump && grep -q 44656d6f3a2073747269706573 names.dump"
                    " && sed 's/44656d6f3a2073747269706573/44656d6fff2073747269706573/' names.dump"
                    " | mdb_load -s 2.ENV AppData/Jobs")) {
        return;
    }
    std::vector<std::string> arguments = camera.Arguments();
    const auto thrift = std::find(arguments.begin(), arguments.end(), "-thrift");
    report.Check(thrift != arguments.end() && thrift + 1 != arguments.end(), "the arguments name a port");
    if (thrift == arguments.end() || thrift + 1 == arguments.end()) {
        return;
    }
    *(thrift + 1) = ConfigurationTcpPort;
    const std::unique_ptr<RunningProgram> program = Start(report, camera, arguments);
    if (!program) {
        return;
    }
    // CRTJB;29;a\;b\\c<FF><01>end
    const std::string transcript = camera.Plc({"p:hex:4352544a423b32393b615c3b625c5c63ff01656e64", "p:GTDVCS"});
    report.Check(transcript == "p hex -> CRTJB;8\np GTDVCS -> GTDVCS;0;0\n",
                 "a name that is no text is refused:\n" + transcript);
    const std::string list = Client(std::string(ConfigurationTcpPort), {"c:GetJobList"});
    report.Check(list.rfind("c GetJobList 0 ", 0) == 0 && list.find("Demo: stripes") != std::string::npos &&
                     list.find("Demo\xef\xbf\xbd stripes") != std::string::npos,
                 "python3-thrift reads the job list:\n" + list);
    Stop(report, *program);
}

// Job files and back-ups through the PLC's file buffer, checked with the
// Debian tools: unzip and xmllint read what DLBF gives; zip edits a package;
// a back-up restored on a fresh store gives the same stores (mdb_dump).
void PackagesThroughTheFileBuffer(ChildReport& report) {
    if (!MakeLink(report)) {
        return;
    }
    // A folder of this run's own, so that runs side by side (native and
    // emulated, or several trees) do not share the packages.
    std::string pattern = std::string(::testing::TempDir()) + "plc_packages-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        report.Check(false, "a folder for the packages");
        return;
    }
    const std::string files = pattern;
    const struct Removal {
        std::string folder;
        ~Removal() { (void)RunCommand("rm -rf " + Quote(folder)); }
    } removal{files};
    if (!report.Run("mkdir -p " + Quote(files + "/edit"))) {
        return;
    }
    const std::string job = files + "/job.zip";
    const std::string backUp = files + "/backup.zip";
    std::string before;
    {
        PlcCamera camera(report, false);
        if (!camera.Ready()) {
            return;
        }
        const std::unique_ptr<RunningProgram> program = Start(report, camera);
        if (!program) {
            return;
        }
        const std::string made = camera.Plc({"a:CRTJBF;1", "a:FNZBCK", "a:await:GTATS:GTATS;0;2;1",
                                                       "a:FNZJBF", "a:FNZJBF", "a:download:" + job});
        const std::size_t size = ChildReport::Output("stat -c %s " + Quote(job)).empty()
                                     ? 0
                                     : std::stoul(ChildReport::Output("stat -c %s " + Quote(job)));
        report.Check(made == "a CRTJBF;1 -> CRTJBF;0\n"
                             "a FNZBCK -> FNZBCK;6;0\n"
                             "a GTATS -> GTATS;0;2;1\n"
                             "a FNZJBF -> FNZJBF;0;" + std::to_string(size) + "\n"
                             "a FNZJBF -> FNZJBF;12;0\n"
                             "a download 0\n",
                     "the job file is made:\n" + made);
        report.Check(report.Run("unzip -tq " + Quote(job)), "unzip tests the job file");
        report.Check(report.Run("unzip -p " + Quote(job) + " package.manifest | xmllint --noout -"),
                     "its manifest is XML");
        // Another model's package, one without manifest, bytes that are no ZIP.
        const std::string edited = files + "/edited.zip";
        const std::string bare = files + "/bare.zip";
        const std::string text = files + "/text.zip";
        report.Check(report.Run("cp " + Quote(job) + " " + Quote(edited) + " && unzip -p " + Quote(job) +
                                " package.manifest | sed 's#<modelName>[^<]*</modelName>#<modelName>Other</modelName>#' >" +
                                Quote(files + "/edit/package.manifest") + " && grep -q '<modelName>Other<' " +
                                Quote(files + "/edit/package.manifest") + " && cd " + Quote(files + "/edit") +
                                " && zip -q " + Quote(edited) + " package.manifest"),
                     "the model name edited with zip");
        report.Check(report.Run("cp " + Quote(job) + " " + Quote(bare) + " && zip -qd " + Quote(bare) +
                                " package.manifest && echo 'not a package' >" + Quote(text)),
                     "the other uploads made");
        // An upload that fails leaves nothing to apply, not the package before it.
        const std::string applied = camera.Plc({"a:upload:" + job, "a:STJBF;0;5", "a:await:GTATS:GTATS;0;4;1", "a:FNZJST", "a:BNKST;5", "a:STJBF;0;2",
             "a:ULBF;!!!notbase64", "a:STJBF;1;6", "a:upload:" + edited, "a:STJBF;1;6", "a:upload:" + bare, "a:STJBF;1;6", "a:upload:" + text,
             "a:STJBF;1;6", "a:STBCK;1", "a:BNKST;6", "a:GTDVCS"});
        const std::string appliedHead = "a upload -> ULBF;0\n"
                                        "a STJBF;0;5 -> STJBF;0\n"
                                        "a GTATS -> GTATS;0;4;1\n";
        const std::string appliedTail = "a STJBF;0;2 -> STJBF;2\n"
                                        "a ULBF;!!!notbase64 -> ULBF;13\n"
                                        "a STJBF;1;6 -> STJBF;8\n"
                                        "a upload -> ULBF;0\n"
                                        "a STJBF;1;6 -> STJBF;7\n"
                                        "a upload -> ULBF;0\n"
                                        "a STJBF;1;6 -> STJBF;8\n"
                                        "a upload -> ULBF;0\n"
                                        "a STJBF;1;6 -> STJBF;8\n"
                                        "a STBCK;1 -> STBCK;8\n"
                                        "a BNKST;6 -> BNKST;0;0;Empty Bank\n"
                                        "a GTDVCS -> GTDVCS;0;0\n";
        report.Check(applied == appliedHead + "a FNZJST -> FNZJST;0;1;Demo: stripes\n"
                                              "a BNKST;5 -> BNKST;0;1;Demo: stripes\n" + appliedTail,
                     "the job file applied, and the refusals:\n" + applied + "\n" + program->Output());
        const std::string backedUp = camera.Plc({"a:CRTBCK", "a:await:GTATS:GTATS;0;3;1", "a:FNZBCK",
                                                            "a:download:" + backUp});
        const std::string bytes = ChildReport::Output("stat -c %s " + Quote(backUp));
        report.Check(backedUp == "a CRTBCK -> CRTBCK;0\n"
                                 "a GTATS -> GTATS;0;3;1\n"
                                 "a FNZBCK -> FNZBCK;0;" + (bytes.empty() ? std::string("?") : bytes.substr(0, bytes.size() - 1)) + "\n"
                                 "a download 0\n",
                     "the back-up is made:\n" + backedUp);
        report.Check(report.Run("unzip -tq " + Quote(backUp)), "unzip tests the back-up");
        report.Check(report.Run("unzip -p " + Quote(backUp) + " package.manifest | xmllint --noout -"),
                     "its manifest is XML");
        Stop(report, *program);
        before = Stores(camera);
    }
    // A fresh camera takes the back-up over its own banks.
    PlcCamera fresh(report, false);
    if (!fresh.Ready()) {
        return;
    }
    const std::unique_ptr<RunningProgram> program = Start(report, fresh);
    if (!program) {
        return;
    }
    const std::string cleared = fresh.Plc({"a:CLRJBS"});
    report.Check(cleared == "a CLRJBS -> CLRJBS;0\n", "the fresh store's jobs cleared:\n" + cleared);
    const std::string foreign = files + "/foreign.zip";
    report.Check(report.Run("cp " + Quote(backUp) + " " + Quote(foreign) + " && unzip -p " + Quote(backUp) +
                            " package.manifest | sed 's/bank=\"1\"/bank=\"999\"/' >" +
                            Quote(files + "/edit/package.manifest") + " && grep -q 'bank=\"999\"' " +
                            Quote(files + "/edit/package.manifest") + " && cd " + Quote(files + "/edit") +
                            " && zip -q " + Quote(foreign) + " package.manifest"),
                 "a back-up naming bank 999");
    const std::string restored =
        fresh.Plc({"a:upload:" + foreign, "a:STBCK;1", "a:GTDVCS", "a:upload:" + backUp, "a:STBCK;0",
                             "a:await:GTATS:GTATS;0;4;1", "a:FNZBST", "a:GTDVCS"});
    const std::string restoredHead = "a upload -> ULBF;0\n"
                                     "a STBCK;1 -> STBCK;8\n"
                                     "a GTDVCS -> GTDVCS;0;0\n"
                                     "a upload -> ULBF;0\n"
                                     "a STBCK;0 -> STBCK;0\n"
                                     "a GTATS -> GTATS;0;4;1\n";
    report.Check(restored == restoredHead + "a FNZBST -> FNZBST;0;1;Demo: stripes\na GTDVCS -> GTDVCS;0;0\n",
                 "the back-up restored:\n" + restored + "\n" + program->Output());
    // Backed up again, the restored device gives the same manifest (banks
    // and environment) and the same entries (unzip's CRC-32 and sizes).
    const std::string again = files + "/again.zip";
    const std::string backedUpAgain = fresh.Plc({"a:CRTBCK", "a:await:GTATS:GTATS;0;3;1", "a:FNZBCK",
                                                           "a:download:" + again});
    report.Check(backedUpAgain.find("a FNZBCK -> FNZBCK;0;") != std::string::npos,
                 "the restored device backed up:\n" + backedUpAgain);
    Stop(report, *program);
    const auto manifest = [](const std::string& zip) {
        return ChildReport::Output("unzip -p " + Quote(zip) + " package.manifest");
    };
    const auto entries = [](const std::string& zip) {
        return ChildReport::Output("unzip -v " + Quote(zip) + " | awk 'NF == 8 && $7 ~ /^[0-9a-f]+$/ {print $1, $3, $7, $8}'");
    };
    report.Check(manifest(again).find("<environmentdata") != std::string::npos && manifest(again) == manifest(backUp),
                 "the restored device's manifest:\n" + Difference(manifest(backUp), manifest(again)));
    report.Check(entries(again).find("_0.raw") != std::string::npos && entries(again) == entries(backUp),
                 "the restored device's entries:\n" + entries(backUp) + "\n" + entries(again));
    const std::string after = Stores(fresh);
    report.Check(after.find("HEADER=END") != std::string::npos && after == before,
                 "the restored stores equal the backed-up ones:\n" + Difference(before, after));
}

// A back-up of a camera whose key/value store is at its key limit, its
// first keys added a modification each (python3-lmdb writes and reads the
// store while the program is stopped): with every value changed and keys
// removed since, the back-up restored over the PLC ends FNZBST;0 and gives
// every key its value back.
void BackUpAtTheKeyLimit(ChildReport& report) {
    if (!MakeLink(report)) {
        return;
    }
    PlcCamera camera(report, false);
    if (!camera.Ready()) {
        return;
    }
    const std::string store = "/usr/bin/python3 " + Quote(testpaths::SourcePath("zulapp/tests/key_value_store.py")) +
                              " " + Quote(camera.Tree().Root());
    const std::string limit = ChildReport::Output(store + " fill 2>&1");
    report.Check(limit == "59134\n", "the store filled to its key limit:\n" + limit);
    const std::string backUp = camera.Tree().Root() + "/backup.zip";
    {
        const std::unique_ptr<RunningProgram> program = Start(report, camera);
        if (!program) {
            return;
        }
        const std::string made = camera.Plc({"a:CRTBCK", "a:await:GTATS:GTATS;0;3;1", "a:FNZBCK", "a:download:" + backUp});
        report.Check(made.find("a FNZBCK -> FNZBCK;0;") != std::string::npos && made.find("a download 0") != std::string::npos,
                     "the back-up is made:\n" + made + "\n" + program->Output());
        Stop(report, *program);
    }
    report.Check(report.Run(store + " change"), "the values changed, keys removed");
    const std::unique_ptr<RunningProgram> program = Start(report, camera);
    if (!program) {
        return;
    }
    const std::string restored = camera.Plc({"a:upload:" + backUp, "a:STBCK;1", "a:await:GTATS:GTATS;0;4;1", "a:FNZBST"});
    report.Check(restored == "a upload -> ULBF;0\n"
                             "a STBCK;1 -> STBCK;0\n"
                             "a GTATS -> GTATS;0;4;1\n"
                             "a FNZBST -> FNZBST;0;1;Demo: stripes\n",
                 "the back-up restored:\n" + restored + "\n" + program->Output());
    Stop(report, *program);
    const std::string keys = ChildReport::Output(store + " check 2>&1");
    report.Check(keys == "59134 keys, 59134 as filled\n", "every key back:\n" + keys);
}

// A training over the service that fails (the same image staged under both
// labels) and a commit of the job: the job is stored without the samples
// the training refused, so a back-up of the camera restores in full over
// the PLC after every bank was cleared, and the bank's job file applies.
// A restore cut short by SIGKILL is logged at the next start and answered
// by GTDVCS until a restore ends.
void AFailedServiceTrainingBacksUpAndRestores(ChildReport& report) {
    if (!MakeLink(report)) {
        return;
    }
    PlcCamera camera(report, false);
    if (!camera.Ready()) {
        return;
    }
    std::vector<std::string> arguments = camera.Arguments();
    const auto thrift = std::find(arguments.begin(), arguments.end(), "-thrift");
    if (thrift == arguments.end() || thrift + 1 == arguments.end()) {
        report.Check(false, "the camera's arguments name the configuration port");
        return;
    }
    *(thrift + 1) = ConfigurationTcpPort;
    const std::string files = camera.Tree().Root();
    const std::string backUp = files + "/failed-training-backup.zip";
    const std::string job = files + "/failed-training-job.zip";
    {
        RunningProgram program(camera.Tree().WorkingFolder(), camera.Tree().Root(), arguments);
        if (!program.WaitForLine("Started", seconds(2 * Generous))) {
            report.Check(false, "the program starts:\n" + program.Output());
            return;
        }
        const std::string taught =
            Client(ClientBinding{"t", ConfigurationTcpPort},
                   {"await-start", "LoadJob(1)", "unstaged-geometry", "upload-texture:0:500", "StageImage(0)",
                    "upload-texture:0:500", "StageImage(1)", "StartTrain", "FinalizeTrain(-1)", "EndConfiguration",
                    "EndSession"});
        report.Check(taught.find("t FinalizeTrain 0 1 ") != std::string::npos &&
                         taught.find("t EndConfiguration 0\n") != std::string::npos,
                     "the training fails and the job is stored:\n" + taught + "\n" + program.Output());
        report.Check(program.Output().find("give the same features") != std::string::npos &&
                         program.Output().find("Training: bank 1: samples ") != std::string::npos &&
                         program.Output().find("bank 1 is stored without samples ") != std::string::npos,
                     "the log names the bank and the samples:\n" + program.Output());
        const std::string restored = camera.Plc(
            {"a:CRTBCK", "a:await:GTATS:GTATS;0;3;1", "a:FNZBCK", "a:download:" + backUp, "a:CRTJBF;1",
             "a:await:GTATS:GTATS;0;2;1", "a:FNZJBF", "a:download:" + job, "a:CLRJBS", "a:upload:" + backUp,
             "a:STBCK;1", "a:await:GTATS:GTATS;0;4;1", "a:FNZBST", "a:upload:" + job, "a:STJBF;1;1",
             "a:await:GTATS:GTATS;0;4;1", "a:FNZJST", "a:GTDVCS"});
        report.Check(restored.find("a FNZBST -> FNZBST;0;1;Demo: stripes\n") != std::string::npos &&
                         restored.find("a FNZJST -> FNZJST;0;1;Demo: stripes\n") != std::string::npos &&
                         restored.find("a GTDVCS -> GTDVCS;0;0\n") != std::string::npos,
                     "the back-up restores and the job file applies:\n" + restored + "\n" + program.Output());
        report.Check(program.Output().find("not restored") == std::string::npos, "every part restored");
        // Killed while a restore runs: the banks it restored so far stand
        // beside the rest. The restore marks the stores before it changes
        // them, on a worker of its own; the client kills the program as soon
        // as the mark is there. A small back-up may be restored whole before
        // the client sees its mark: then it is ended and tried again.
        const std::string mark = camera.Tree().WorkingFolder() + "/AppData/RestoreInProgress";
        const std::string kill = "a:kill-when:" + std::to_string(program.Pid()) + ":" + mark;
        bool killed = false;
        for (int attempt = 0; attempt < 5 && !killed; ++attempt) {
            const std::string started = camera.Plc({"a:upload:" + backUp, "a:STBCK;1", kill});
            report.Check(started.find("a STBCK;1 -> STBCK;0\n") != std::string::npos, "a restore starts:\n" + started);
            killed = started.find("a kill-when killed\n") != std::string::npos;
            if (!killed) {
                (void)camera.Plc({"a:await:GTATS:GTATS;0;4;1", "a:FNZBST"});
            }
        }
        report.Check(killed, "a restore is seen running and killed:\n" + program.Output());
        (void)program.WaitForExit(seconds(Generous));
    }
    RunningProgram again(camera.Tree().WorkingFolder(), camera.Tree().Root(), arguments);
    if (!again.WaitForLine("Started", seconds(2 * Generous))) {
        report.Check(false, "the program starts again:\n" + again.Output());
        return;
    }
    report.Check(again.Output().find("Storage: a restore of a back-up was cut short") != std::string::npos,
                 "the start logs the restore cut short:\n" + again.Output());
    const std::string seen = camera.Plc({"a:GTDVCS", "a:upload:" + backUp, "a:STBCK;1", "a:await:GTATS:GTATS;0;4;1",
                                         "a:FNZBST", "a:GTDVCS"});
    report.Check(seen == "a GTDVCS -> GTDVCS;2;0\n"
                         "a upload -> ULBF;0\n"
                         "a STBCK;1 -> STBCK;0\n"
                         "a GTATS -> GTATS;0;4;1\n"
                         "a FNZBST -> FNZBST;0;1;Demo: stripes\n"
                         "a GTDVCS -> GTDVCS;0;0\n",
                 "the PLC sees the restore cut short until a restore ends:\n" + seen + "\n" + again.Output());
    Stop(report, again);
}

TEST(ZulappPlcPort, SessionCodesTwoPlcsRestartClearAndAKilledPlc) {
    SKIP_UNLESS_ROOT();
    RunInPrivateNetwork(SessionsOfTwoPlcs);
}

TEST(ZulappPlcPort, ATeachingPlcKeepsItsSlotForANewOne) {
    SKIP_UNLESS_ROOT();
    RunInPrivateNetwork(ATeachingPlcKeepsItsSlot);
}

TEST(ZulappPlcPort, AcquisitionWaitsForATriggerAndEndsWithTheServerOrThePlc) {
    SKIP_UNLESS_ROOT();
    RunInPrivateNetwork(AcquisitionOnTriggers);
}

TEST(ZulappPlcPort, NewJobSetUpSamplesTrainingAndAStoppedSetUp) {
    SKIP_UNLESS_ROOT();
    RunInPrivateNetwork(NewJobRoad);
}

TEST(ZulappPlcPort, NamesThatAreNoTextAreRefusedAndNeverSentRaw) {
    SKIP_UNLESS_ROOT();
    RunInPrivateNetwork(NamesThatAreNoText);
}

TEST(ZulappPlcPort, JobFilesAndBackUpsThroughTheFileBuffer) {
    SKIP_UNLESS_ROOT();
    RunInPrivateNetwork(PackagesThroughTheFileBuffer);
}

TEST(ZulappPlcPort, AFailedServiceTrainingLeavesABackUpThatRestoresInFull) {
    SKIP_UNLESS_ROOT();
    RunInPrivateNetwork(AFailedServiceTrainingBacksUpAndRestores);
}

TEST(ZulappPlcPort, ABackUpAtTheKeyLimitRestoresEveryKey) {
    SKIP_UNLESS_ROOT();
    RunInPrivateNetwork(BackUpAtTheKeyLimit);
}

}  // namespace

}  // namespace zulapp_plc_port_test
