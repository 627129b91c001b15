// The real program on a freshly generated simulated camera: the start-up
// lines and their order, the threads it runs, the stop on SIGTERM and the
// exit status; and start-ups that end at a failing layer.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/capability.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ProgramTestSupport.h"

namespace zulapp_startup_test {

namespace {

using std::chrono::seconds;

// Every line of the start-up and of the component run order, including those
// of layers and components this build does not have: none of these may
// appear unless the sequence really did that step.
const std::set<std::string>& SequenceLines() {
    static const std::set<std::string> lines = [] {
        std::set<std::string> all{"Starting", "Started", "Stopping", "Stopped", "HAL sensor acquisition error!"};
        for (const char* layer : {"Bios", "Gos", "Timer", "SystemTimer", "CommDrv", "ReservedArea", "DOM", "HAL", "NAL",
                                  "RadArodavu"}) {
            all.insert(std::string(layer) + " initialization OK.");
            all.insert(std::string(layer) + " initialization error!");
        }
        for (const char* component : {"Finalization Queue", "Storage", "Inputs", "Outputs", "Leds", "Beepers",
                                      "Acquisition", "Ethernet", "LLMNR", "mDNS", "WebServer", "Terminal", "HMI"}) {
            for (const char* step : {": Starting", ": Started", ": Stopping", ": Stopped"}) {
                all.insert(std::string(component) + step);
            }
        }
        return all;
    }();
    return lines;
}

std::vector<std::string> SequenceOf(const std::string& output) {
    std::vector<std::string> found;
    std::istringstream lines(WithoutLogStamps(output));
    std::string line;
    while (std::getline(lines, line)) {
        if (SequenceLines().count(line) != 0) {
            found.push_back(line);
        }
    }
    return found;
}

const std::vector<std::string> LayersUp = {
    "Bios initialization OK.",     "Gos initialization OK.", "Timer initialization OK.",
    "SystemTimer initialization OK.", "CommDrv initialization OK.", "ReservedArea initialization OK.",
    "DOM initialization OK.",      "HAL initialization OK.", "NAL initialization OK.",
    "RadArodavu initialization OK.",
};

// The run order of the components this build has.
const std::vector<std::string> RunOrder = {
    "Starting",
    "Finalization Queue: Starting", "Finalization Queue: Started",
    "Storage: Starting", "Storage: Started",
    "Inputs: Starting",  "Inputs: Started",
    "Outputs: Starting", "Outputs: Started",
    "Leds: Starting",    "Leds: Started",
    "Beepers: Starting", "Beepers: Started",
    "Acquisition: Starting", "Acquisition: Started",
    "Ethernet: Starting", "Ethernet: Started",
    "HMI: Starting",     "HMI: Started",
    "Started",
    "Stopping",
    "HMI: Stopping",     "HMI: Stopped",
    "Ethernet: Stopping", "Ethernet: Stopped",
    "Acquisition: Stopping", "Acquisition: Stopped",
    "Beepers: Stopping", "Beepers: Stopped",
    "Leds: Stopping",    "Leds: Stopped",
    "Outputs: Stopping", "Outputs: Stopped",
    "Inputs: Stopping",  "Inputs: Stopped",
    "Storage: Stopping", "Storage: Stopped",
    "Finalization Queue: Stopping", "Finalization Queue: Stopped",
    "Stopped",
};

std::vector<std::string> Concat(std::vector<std::string> first, const std::vector<std::string>& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// The CPUs this test may use, lowest first.
std::vector<int> AllowedCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        for (int cpu = 0; cpu < 64; ++cpu) {
            if (CPU_ISSET(cpu, &set)) {
                cpus.push_back(cpu);
            }
        }
    }
    return cpus;
}

class ZulappStartup : public ::testing::Test {
protected:
    void SetUp() override {
        const std::vector<int> cpus = AllowedCpus();
        ASSERT_FALSE(cpus.empty());
        timerCpu = std::to_string(cpus.front());
        defaultCpu = std::to_string(cpus.back());
    }

    // Arguments a normal user may run with; -e keeps the crash-dump writer out.
    std::vector<std::string> Arguments(bool roundRobin) const {
        std::vector<std::string> arguments{"-no-strictrt", "-maxspins", "100", "-e",        "-timermask",
                                           timerCpu,       "-defaultmask", defaultCpu,  "-virqmask", timerCpu};
        if (!roundRobin) {
            arguments.push_back("-norrclass");
        }
        return arguments;
    }

    // Starts the program, checks its threads once it has started, stops it
    // with two SIGTERMs in a row and checks the whole sequence.
    void StartAndStop(const std::string& board, bool roundRobin) {
        GeneratedTree tree(board);
        ASSERT_TRUE(tree.Ok()) << "sim/generate failed for " << board;
        RunningProgram program(tree.WorkingFolder(), tree.Root(), Arguments(roundRobin));
        ASSERT_GT(program.Pid(), 0);
        ASSERT_TRUE(program.WaitForLine("Started", seconds(120))) << program.Output();

        const auto threads = ThreadsOf(program.Pid());
        const auto timer = threads.find("FineTimerThread");
        ASSERT_NE(timer, threads.end()) << program.Output();
        EXPECT_EQ(threads.count("FineTimerThread"), 1u);
        // The fine timer runs in the configured class: round-robin when asked
        // for (and permitted), else normal time sharing.
        EXPECT_EQ(timer->second.policy, roundRobin ? SCHED_RR : SCHED_OTHER);
        EXPECT_EQ(timer->second.cpus, timerCpu);
        const auto finalization = threads.find("FinalizationThr");
        ASSERT_NE(finalization, threads.end()) << program.Output();
        EXPECT_EQ(threads.count("FinalizationThr"), 1u);
        EXPECT_EQ(finalization->second.policy, SCHED_OTHER);
        EXPECT_EQ(finalization->second.cpus, defaultCpu);

        // The second request has no effect: one orderly stop, status 0.
        ASSERT_EQ(::kill(program.Pid(), SIGTERM), 0);
        ASSERT_EQ(::kill(program.Pid(), SIGTERM), 0);
        EXPECT_EQ(program.WaitForExit(seconds(120)), 0) << program.Output();
        EXPECT_EQ(SequenceOf(program.Output()), Concat(LayersUp, RunOrder)) << program.Output();
    }

    std::string timerCpu;
    std::string defaultCpu;
};

TEST_F(ZulappStartup, StartsAndStopsOnEachSimulatedBoard) {
    for (const char* board : {"r510q", "r610q"}) {
        SCOPED_TRACE(board);
        StartAndStop(board, false);
    }
}

// Ctrl-C's SIGINT stops the program in order, as SIGTERM does, also when it
// was started in the background by a script, which hands it SIGINT ignored.
TEST_F(ZulappStartup, SigintStopsInOrderWhateverTheProgramInherited) {
    struct Case {
        const char* inherited;
        std::vector<std::string> launcher;
    } cases[] = {
        {"SIGINT ignored", {"/bin/sh", "-c", "trap '' INT; exec \"$0\" \"$@\""}},
        {"SIGINT at its default", {}},
    };
    GeneratedTree tree("r510q");
    ASSERT_TRUE(tree.Ok());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.inherited);
        RunningProgram program(tree.WorkingFolder(), tree.Root(), Arguments(false), c.launcher);
        ASSERT_GT(program.Pid(), 0);
        ASSERT_TRUE(program.WaitForLine("Started", seconds(120))) << program.Output();
        ASSERT_EQ(::kill(program.Pid(), SIGINT), 0);
        EXPECT_EQ(program.WaitForExit(seconds(60)), 0) << "the stop on SIGINT:\n" << program.Output();
        EXPECT_EQ(SequenceOf(program.Output()), Concat(LayersUp, RunOrder)) << program.Output();
    }
}

TEST_F(ZulappStartup, FineTimerRunsRoundRobinWhenPermitted) {
    if (!HasSysNice()) {
        GTEST_SKIP() << "the test process lacks CAP_SYS_NICE";
    }
    StartAndStop("r510q", true);
}

// A start-up that meets a failing layer ends there with -1 (status 255) and
// prints nothing of the later steps.
TEST_F(ZulappStartup, EndsAtTheFailingLayer) {
    struct Case {
        const char* what;
        std::string shell;   // run in the tree's root before the start
        std::vector<std::string> sequence;
    } cases[] = {
        {"a board no context serves", "printf 'gel=PCBA2731;gel_revision=1' > home/root/zul/.handover/environment",
         {"Bios initialization OK.", "Gos initialization OK.", "Timer initialization OK.",
          "SystemTimer initialization OK.", "CommDrv initialization OK.", "ReservedArea initialization OK.",
          "DOM initialization OK.", "HAL initialization error!"}},
        {"missing device information", "rm home/root/.config/cfg/model.ini",
         {"Bios initialization OK.", "Gos initialization OK.", "Timer initialization OK.",
          "SystemTimer initialization OK.", "CommDrv initialization OK.", "ReservedArea initialization error!"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GeneratedTree tree("r510q");
        ASSERT_TRUE(tree.Ok());
        ASSERT_EQ(RunCommand("cd " + Quote(tree.Root()) + " && " + c.shell).status, 0);
        RunningProgram program(tree.WorkingFolder(), tree.Root(), Arguments(false));
        EXPECT_EQ(program.WaitForExit(seconds(120)), 255) << program.Output();
        EXPECT_EQ(SequenceOf(program.Output()), c.sequence) << program.Output();
    }
}

// Locking every page (the default, -strictrt) needs a locked-memory limit
// that holds the process; with none the Gos layer refuses and says why.
TEST_F(ZulappStartup, PageLockingRefusedEndsTheGosStep) {
    cap_t capabilities = cap_get_proc();
    cap_flag_value_t lockAllowed = CAP_CLEAR;
    (void)cap_get_flag(capabilities, CAP_IPC_LOCK, CAP_EFFECTIVE, &lockAllowed);
    cap_free(capabilities);
    if (lockAllowed == CAP_SET) {
        GTEST_SKIP() << "CAP_IPC_LOCK lets the process lock memory beyond any limit";
    }
    GeneratedTree tree("r510q");
    ASSERT_TRUE(tree.Ok());
    std::vector<std::string> arguments = Arguments(false);
    arguments.push_back("-strictrt");
    const Outcome run = RunCommand("cd " + Quote(tree.WorkingFolder()) + " && ZUL_SIMROOT=" + Quote(tree.Root()) +
                                   " prlimit --memlock=0 " + ProgramCommand(arguments) + " 2>&1");
    EXPECT_EQ(run.status, 255) << run.output;
    EXPECT_EQ(SequenceOf(run.output), (std::vector<std::string>{"Bios initialization OK.", "Gos initialization error!"}))
        << run.output;
    EXPECT_NE(run.output.find("[GOS ERROR] _initLowOS_ "), std::string::npos) << run.output;
    EXPECT_NE(run.output.find(" - page locking"), std::string::npos) << run.output;
}

// Started by taskset on one CPU, with every mask naming all 64: no thread of
// the program leaves that CPU (a task's mask is taken within the process's
// CPUs, never widened beyond them).
TEST_F(ZulappStartup, ThreadsStayOnTheCpusTasksetGives) {
    const std::string cpu = defaultCpu;
    GeneratedTree tree("r510q");
    ASSERT_TRUE(tree.Ok());
    RunningProgram program(tree.WorkingFolder(), tree.Root(),
                           {"-no-strictrt", "-maxspins", "100", "-e", "-norrclass", "-timermask", "0-63",
                            "-defaultmask", "0-63", "-virqmask", "0-63", "-processingmask", "0-63"},
                           {"/usr/bin/taskset", "-c", cpu});
    ASSERT_GT(program.Pid(), 0);
    ASSERT_TRUE(program.WaitForLine("Started", seconds(120))) << program.Output();
    const auto threads = ThreadsOf(program.Pid());
    EXPECT_GE(threads.count("FineTimerThread"), 1u);
    EXPECT_GE(threads.count("FinalizationThr"), 1u);
    for (const auto& [name, facts] : threads) {
        EXPECT_EQ(facts.cpus, cpu) << name;
    }
    ASSERT_EQ(::kill(program.Pid(), SIGTERM), 0);
    EXPECT_EQ(program.WaitForExit(seconds(120)), 0) << program.Output();
}

// A mask given with none of the process's CPUs ends the start-up at the
// layer whose thread it is, saying why, rather than running elsewhere.
TEST_F(ZulappStartup, AMaskOutsideTheProcessEndsTheStartUp) {
    const std::vector<int> cpus = AllowedCpus();
    if (cpus.size() < 2) {
        GTEST_SKIP() << "needs a CPU that the started program may not use";
    }
    GeneratedTree tree("r510q");
    ASSERT_TRUE(tree.Ok());
    RunningProgram program(tree.WorkingFolder(), tree.Root(),
                           {"-no-strictrt", "-maxspins", "100", "-e", "-norrclass", "-timermask",
                            std::to_string(cpus.front())},
                           {"/usr/bin/taskset", "-c", std::to_string(cpus.back())});
    EXPECT_EQ(program.WaitForExit(seconds(120)), 255) << program.Output();
    const std::vector<std::string> sequence{"Bios initialization OK.", "Gos initialization OK.",
                                            "Timer initialization error!"};
    EXPECT_EQ(SequenceOf(program.Output()), sequence) << program.Output();
    EXPECT_NE(program.Output().find("[GOS ERROR] GOS_task_create "), std::string::npos) << program.Output();
    EXPECT_NE(program.Output().find("has none of the process's CPUs"), std::string::npos) << program.Output();
}

}  // namespace

}  // namespace zulapp_startup_test
