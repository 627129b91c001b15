// The demonstration job on the R610Q, which has no INPUT_1, INPUT_2 or
// outputs (the R510Q's is triggered in RunningJobCameraTest): zuldemojob
// stores it without a trigger input and says so, the program loads it as
// its running job instead of leaving the job not configured and says that
// no trigger runs it, and a configuration client's continuous run
// classifies with it.
#include <gtest/gtest.h>

#include <csignal>
#include <optional>
#include <string>

#include "ConfigurationClientSupport.h"
#include "PrivateNetwork.hpp"
#include "ProgramTestSupport.h"
#include "TestPaths.hpp"

namespace zulapp_demo_job_test {

namespace {

using NetworkAbstractionLayerNs::test::ChildReport;
using NetworkAbstractionLayerNs::test::RunInPrivateNetwork;
using std::chrono::seconds;

const ClientBinding Xhr{"h", "http:8080"};

void RunTheR610QDemoJob(ChildReport& report, const std::string& cpus) {
    GeneratedTree tree("r610q");
    report.Check(tree.Ok(), "sim/generate r610q");
    if (!tree.Ok()) {
        return;
    }
    const Outcome taught =
        RunCommand("cd " + Quote(tree.WorkingFolder()) + " && ZUL_SIMROOT=" + Quote(tree.Root()) + " " +
                   Quote(testpaths::TargetFile("zuldemojob")) + " -no-strictrt -maxspins 100 -e -norrclass 2>&1");
    report.Check(taught.status == 0 &&
                     taught.output.find("Demo job: bank 0 (field 120 x 80 at row 191, column 255): stored without "
                                        "a trigger input") != std::string::npos,
                 "zuldemojob on the R610Q:\n" + taught.output);

    RunningProgram program(tree.WorkingFolder(), tree.Root(), ConfigurationArguments(cpus));
    if (!program.WaitForLine("Started", seconds(120))) {
        report.Check(false, "the program starts:\n" + program.Output());
        return;
    }
    const std::string started = program.Output();
    report.Check(started.find("Running job: bank 0 has no trigger input: only a continuous run triggers it") !=
                         std::string::npos &&
                     started.find("cannot be triggered") == std::string::npos &&
                     started.find("device state Running failed to start") == std::string::npos,
                 "the running job on the R610Q:\n" + started);

    // The running job as a client outside a session sees it: loaded (0, not
    // 3, not configured); then a continuous run of it classifies image
    // after image.
    const auto completed = [&] { return Count(program.Output(), ": processing completed"); };
    const size_t before = completed();
    const std::string run = Client(Xhr, {"CheckActualStorageValidity", "await-start", "LoadJob(0)", "StartContinuous"});
    const bool classified = OutputHolds(program, ": processing completed", before + 3);
    const std::string stopped = Client(Xhr, {"StopContinuous", "CancelConfiguration", "EndSession"});
    report.Check(run == "h CheckActualStorageValidity 0 0\nh await-start 0\nh LoadJob 0\nh StartContinuous 0\n" &&
                     classified && stopped == "h StopContinuous 0\nh CancelConfiguration 0\nh EndSession 0\n",
                 "the continuous run on the R610Q:\n" + run + stopped + "\nclassified: " +
                     std::to_string(classified) + "\n" + program.Output());

    report.Check(::kill(program.Pid(), SIGTERM) == 0, "SIGTERM sent");
    report.Check(program.WaitForExit(seconds(60)) == 0, "the program ends with 0:\n" + program.Output());
}

TEST(ZulappDemoJob, TheR610QRunsItsDemonstrationJobInAContinuousRun) {
    SKIP_UNLESS_ROOT();
    const std::string cpus = TwoCpus();
    if (cpus.empty()) {
        GTEST_SKIP() << "the running job classifies on two CPUs";
    }
    RunInPrivateNetwork([&](ChildReport& report) { RunTheR610QDemoJob(report, cpus); });
}

}  // namespace

}  // namespace zulapp_demo_job_test
