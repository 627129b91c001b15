// The browser pages against the running program on a tree with the
// demonstration job taught: Debian's Chromium, driven by python3-selenium
// through chromium-driver (web/tests/browser_pages.py), in the program's
// private network. The script checks what the pages show against the tree's
// "model.ini", the served documents and the time stamps of the configuration
// port; the live view of the running job triggered through the tree's
// control socket (a test pattern in a screenshot, labels, the stream back
// after the web server's restart), then of a session of the tab; and the
// browser's network log. It prints one "PASS" or "FAIL" line per check.
// The program's log shows the page's reports and no image held back.
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "ConfigurationClientSupport.h"
#include "PrivateNetwork.hpp"
#include "ProgramTestSupport.h"
#include "TestPaths.hpp"

namespace zulapp_browser_test {

namespace {

using NetworkAbstractionLayerNs::test::ChildReport;
using NetworkAbstractionLayerNs::test::RunInPrivateNetwork;

bool BrowserInstalled() {
    return ::access("/usr/bin/chromium", X_OK) == 0 && ::access("/usr/bin/chromedriver", X_OK) == 0;
}

// The script's transcript; the check fails unless it exits with 0 after
// the expected number of passed checks.
std::string RunPageScript(ChildReport& report, const std::string& arguments, std::size_t checks) {
    const Outcome outcome = RunCommand("ZUL_TEST_TIME_SCALE=" + std::to_string(ZUL_TEST_TIME_SCALE) +
                                       " /usr/bin/python3 " + Quote(testpaths::SourcePath("zulapp/web/tests/browser_pages.py")) + " " + arguments + " 2>&1");
    report.Check(outcome.status == 0 && Count(outcome.output, "PASS ") == checks &&
                     Count(outcome.output, "FAIL ") == 0,
                 "the pages (status " + std::to_string(outcome.status) + "):\n" + outcome.output);
    return outcome.output;
}

void PagesOfTheRunningProgram(ChildReport& report) {
    if (!MakeLink(report)) {
        return;
    }
    const std::string cpus = TwoCpus();
    if (cpus.empty()) {
        report.Skip("the running job needs two CPUs");
        return;
    }
    GeneratedTree tree("r510q");
    std::optional<RunningProgram> program;
    if (!TaughtTree(report, tree, program, ConfigurationArguments(cpus))) {
        return;
    }
    const std::string transcript = RunPageScript(
        report,
        Quote(std::string("http://127.0.0.1:") + ConfigurationWebPort) + " " + Quote(testpaths::BuildPath("zulapp/rpc/gen-py")) + " " +
            ConfigurationTcpPort + " " + Quote(tree.Root() + "/home/root/.config/cfg/model.ini") + " " +
            Quote(testpaths::SourcePath("zulapp/rpc/tests/config_client.py")) + " " + Quote(tree.Root() + "/run/control"),
        2 * 6 + 5 + 2);
    report.Check(::kill(program->Pid(), SIGTERM) == 0, "SIGTERM sent");
    report.Check(program->WaitForExit(std::chrono::seconds(60)) == 0, "the program ends with 0:\n" + program->Output());
    // Every image the page drew was reported (but the last one's report,
    // which may still be on its way when the browser closes), and the flow
    // control released what it held: no acquisition went without a buffer.
    const std::string output = program->Output();
    const std::size_t drawn = Count(transcript, "frames ") == 1
                                  ? std::stoul(transcript.substr(transcript.find("frames ") + 7))
                                  : 0;
    report.Check(drawn >= 8 && Count(output, "WebServer: Received RTT Report") + 1 >= drawn &&
                     Count(output, "failed to acquire buffer") == 0 && Count(output, "WebServer: Stopping") == 2,
                 std::to_string(drawn) + " images drawn; the program's log:\n" + output);
}

TEST(ZulappBrowser, DocumentsCallsAndLiveViewOfTheRunningProgram) {
    SKIP_UNLESS_ROOT();
    if (!BrowserInstalled()) {
        GTEST_SKIP() << "Chromium or chromium-driver is not installed";
    }
    RunInPrivateNetwork(PagesOfTheRunningProgram);
}

}  // namespace

}  // namespace zulapp_browser_test
