// The browser pages against the running program: Debian's Chromium, driven
// by python3-selenium through chromium-driver (web/tests/browser_pages.py),
// in the program's private network. The script checks what the pages show
// against the tree's "model.ini", the served documents and the time stamps
// of the configuration port, and the browser's network log; it prints one
// "PASS" or "FAIL" line per check.
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "PrivateNetwork.hpp"
#include "ProgramTestSupport.h"

namespace {

using NetworkAbstractionLayerNs::test::ChildReport;
using NetworkAbstractionLayerNs::test::RunInPrivateNetwork;

constexpr const char* WebPort = "8080";
constexpr const char* ConfigurationPort = "40000";

bool BrowserInstalled() {
    return ::access("/usr/bin/chromium", X_OK) == 0 && ::access("/usr/bin/chromedriver", X_OK) == 0;
}

// The script's transcript; the check fails unless it exits with 0 after
// the expected number of passed checks.
void RunPageScript(ChildReport& report, const std::string& arguments, std::size_t checks) {
    const Outcome outcome = RunCommand("ZUL_TEST_TIME_SCALE=" + std::to_string(ZUL_TEST_TIME_SCALE) +
                                       " /usr/bin/python3 " + Quote(ZULAPP_BROWSER_PAGES) + " " + arguments + " 2>&1");
    report.Check(outcome.status == 0 && Count(outcome.output, "PASS ") == checks &&
                     Count(outcome.output, "FAIL ") == 0,
                 "the pages (status " + std::to_string(outcome.status) + "):\n" + outcome.output);
}

void DeviceInformationAndCalls(ChildReport& report) {
    if (!MakeLink(report)) {
        return;
    }
    const std::string cpus = TwoCpus();
    if (cpus.empty()) {
        report.Skip("the running job needs two CPUs");
        return;
    }
    WebProgram web(report, WebPort, {"-thrift", ConfigurationPort, "-processingmask", cpus});
    if (!web.started) {
        return;
    }
    RunPageScript(report,
                  Quote(std::string("http://127.0.0.1:") + WebPort) + " " + Quote(ZULRPC_GEN_PY) + " " +
                      ConfigurationPort + " " + Quote(web.tree.Root() + "/home/root/.config/cfg/model.ini"),
                  2 * 6 + 2);
    web.Stop(report);
}

TEST(ZulappBrowser, DeviceInformationAndTimeStampsOnEveryPagePath) {
    SKIP_UNLESS_ROOT();
    if (!BrowserInstalled()) {
        GTEST_SKIP() << "Chromium or chromium-driver is not installed";
    }
    RunInPrivateNetwork(DeviceInformationAndCalls);
}

}  // namespace
