// The package-transfer, factory-copy and network-change methods of the
// running program, called by the test client over the configuration port,
// "/ws/thrift" and "/xhr/thrift" alike, in a private network whose "eth0"
// is the program's own. Under the simulation root the network change runs
// the tree's stand-in for `ip`, which only logs its call.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include "ConfigurationClientSupport.h"
#include "PrivateNetwork.hpp"
#include "ProgramTestSupport.h"

namespace {

using NetworkAbstractionLayerNs::test::ChildReport;
using NetworkAbstractionLayerNs::test::RunInPrivateNetwork;

// Each step's expected line beside it, so a mismatch shows where.
struct Step {
    std::string step;
    std::string line;
};

void Expect(ChildReport& report, const std::string& transport, const std::vector<Step>& table) {
    std::vector<std::string> steps;
    std::string expected;
    for (const Step& row : table) {
        steps.push_back(row.step);
        expected += row.line + "\n";
    }
    const std::string port = transport.empty() ? std::string(ConfigurationTcpPort) : transport + ConfigurationWebPort;
    const std::string lines = Client(port, steps);
    report.Check(lines == expected, "over \"" + transport + "\":\n" + lines + "expected:\n" + expected);
}

// The tree's recovery partition as a tmpfs of its own in a private mount
// namespace (the factory copy remounts it writable and back), holding what
// the tree put there.
bool PrivateRecoveryPartition(ChildReport& report, const std::string& root) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount("", "/", "", MS_REC | MS_PRIVATE, "") != 0) {
        report.Skip("no private mount namespace here");
        return false;
    }
    const std::string recovery = Quote(root + "/media/recovery");
    const std::string saved = Quote(root + "/recovery-content");
    return report.Run("cp -a " + recovery + " " + saved) &&
           report.Run("mount -t tmpfs -o size=16m zultest " + recovery) &&
           report.Run("cp -a " + saved + "/. " + recovery + "/") && report.Run("mount -o remount,ro " + recovery);
}

void TransfersOnEveryTransport(ChildReport& report) {
    if (!MakeLink(report)) {
        return;
    }
    GeneratedTree tree("r510q");
    report.Check(tree.Ok(), "sim/generate");
    if (!tree.Ok() || !PrivateRecoveryPartition(report, tree.Root())) {
        return;
    }
    RunningProgram program(tree.WorkingFolder(), tree.Root(),
                           {"-no-strictrt", "-maxspins", "100", "-e", "-norrclass", "-webserver",
                            ConfigurationWebPort, "-thrift", ConfigurationTcpPort, "-to", "60000"});
    const bool started = program.WaitForLine("Started", std::chrono::seconds(120));
    report.Check(started, "the program starts:\n" + program.Output());
    if (!started) {
        return;
    }
    for (const std::string transport : {"", "ws:", "http:"}) {
        // Without a session: 1, and complete results (state 128, empty binaries and lists).
        Expect(report, transport,
               {{"n:StartUploadPackage", "n StartUploadPackage 1"},
                {"n:call:StartUploadManifest:(b'<Package/>',)", "n StartUploadManifest 1"},
                {"n:call:FinalizeUploadManifest:(0,)", "n FinalizeUploadManifest 1 128 []"},
                {"n:call:FinalizeUploadCapsule:('app', 0)", "n FinalizeUploadCapsule 1 128"},
                {"n:StartDownloadPackage", "n StartDownloadPackage 1"},
                {"n:call:FinalizeDownloadManifest:(-1,)", "n FinalizeDownloadManifest 1 128 0 []"},
                {"n:call:FinalizeDownloadCapsule:('app', 0)", "n FinalizeDownloadCapsule 1 128 0"},
                {"n:call:FinalizeDownloadPackage:(0,)", "n FinalizeDownloadPackage 1 128"},
                {"n:copyCurrentToFactory", "n copyCurrentToFactory 1"},
                {"n:resetCurrentToFactory", "n resetCurrentToFactory 1"},
                {"n:set-network:0,10.0.0.7,255.255.255.0,0.0.0.0", "n SetNetworkConfiguration 1"}});
        // In a session: one transfer, in one direction; a download that
        // has not ended answers its package finalize with 2 (no 15), and a
        // stopped one with {0, 2}.
        Expect(report, transport,
               {{"s@t:StartSession", "s@t StartSession 0"},
                {"s@t:StartDownloadPackage", "s@t StartDownloadPackage 0"},
                {"s@t:StartDownloadPackage", "s@t StartDownloadPackage 6"},
                {"s@t:StartUploadPackage", "s@t StartUploadPackage 6"},
                // No manifest stage yet: nothing to finalize, no capsule to start.
                {"s@t:call:FinalizeDownloadManifest:(0,)", "s@t FinalizeDownloadManifest 2 128 0 []"},
                {"s@t:call:StartDownloadCapsule:('app',)", "s@t StartDownloadCapsule 2"},
                {"s@t:call:FinalizeDownloadCapsule:('app', 0)", "s@t FinalizeDownloadCapsule 2 128 0"},
                {"s@t:call:StartUploadManifest:(b'<Package/>',)", "s@t StartUploadManifest 6"},
                {"s@t:StartCommit", "s@t StartCommit 6"},
                {"s@t:call:FinalizeDownloadPackage:(0,)", "s@t FinalizeDownloadPackage 2 128"},
                {"s@t:StopDownloadPackage", "s@t StopDownloadPackage 0"},
                {"s@t:call:FinalizeDownloadPackage:(0,)", "s@t FinalizeDownloadPackage 0 2"},
                {"s@t:copyCurrentToFactory", "s@t copyCurrentToFactory 0"},
                {"s@t:resetCurrentToFactory", "s@t resetCurrentToFactory 0"},
                {"s@t:CancelSession", "s@t CancelSession 0"}});
    }
    // The installed software downloaded in full: a well-formed manifest and its capsules.
    const std::string folder = tree.Root() + "/downloaded";
    report.Check(report.Run("mkdir " + Quote(folder)), "the download folder");
    const std::string download =
        Client(ConfigurationTcpPort, {"d:StartSession", "d:download:" + folder, "d:CancelSession"});
    report.Check(download.rfind("d StartSession 0\nd download 0 0 ", 0) == 0, "the download:\n" + download);
    report.Check(report.Run("xmllint --noout " + Quote(folder + "/manifest.xml")), "the manifest is XML");
    // The simulated tree's installed software is its boot loader's firmware
    // capsule (an image, not an archive): one capsule, delivered whole.
    report.Check(download == "d StartSession 0\nd download 0 0 1 0 0 0 0 0\nd CancelSession 0\n",
                 "one capsule:\n" + download);
    report.Check(ChildReport::Output("stat -c %s " + Quote(folder + "/capsule-0")) != "0\n", "the capsule's bytes");
    // The last copy is the factory copy, which the boot entries now name.
    report.Check(ChildReport::Output("test -d " + Quote(tree.Root() + "/media/recovery/Factory") + " && echo yes") ==
                     "yes\n",
                 "the factory copy:\n" + ChildReport::Output("ls -R " + Quote(tree.Root() + "/media/recovery")));
    report.Check(::kill(program.Pid(), SIGTERM) == 0, "SIGTERM sent");
    report.Check(program.WaitForExit(std::chrono::seconds(60)) == 0, "the program ends with 0:\n" + program.Output());
}

void NetworkChanges(ChildReport& report) {
    if (!MakeLink(report)) {
        return;
    }
    WebProgram web(report, ConfigurationWebPort, {"-thrift", ConfigurationTcpPort, "-to", "60000"});
    if (!web.started) {
        return;
    }
    const std::string log = web.tree.Root() + "/run/network-commands.log";
    // Refused settings change nothing; an accepted change runs `ip` once
    // its reply has been written (the tree's stand-in changes nothing, so
    // the next transport reaches the program as before).
    const struct {
        const char* transport;
        const char* address;
    } changes[] = {{"", "10.0.0.7"}, {"ws:", "10.0.0.8"}, {"http:", "10.0.0.9"}};
    for (const auto& change : changes) {
        const std::string address = change.address;
        const std::string added = "ip addr add " + address + "/24 ";
        Expect(report, change.transport,
               {{"s@n:StartSession", "s@n StartSession 0"},
                {"s@n:set-network:-," + address + ",255.255.255.0,0.0.0.0", "s@n SetNetworkConfiguration 8"},
                {"s@n:set-network:0," + address + ",255.0.255.0,0.0.0.0", "s@n SetNetworkConfiguration 8"},
                {"s@n:set-network:0,10.0.0.256,255.255.255.0,0.0.0.0", "s@n SetNetworkConfiguration 8"},
                {"s@n:no-log:" + log + ":" + added, "s@n no-log yes"},
                {"s@n:set-network:0," + address + ",255.255.255.0,0.0.0.0", "s@n SetNetworkConfiguration 0"},
                {"s@n:await-log:" + log + ":" + added, "s@n await-log yes"},
                {"s@n:CancelSession", "s@n CancelSession 0"}});
    }
    // A client gone before reading the reply: the change is applied all the same, once.
    Expect(report, "",
           {{"a@n:StartSession", "a@n StartSession 0"},
            {"a@n:send-abort:set-network:0,10.0.0.10,255.255.255.0,0.0.0.0",
             "a@n send-abort SetNetworkConfiguration"},
            {"w:await-log:" + log + ":ip addr add 10.0.0.10/24 ", "w await-log yes"}});
    web.Stop(report);
    const std::string calls = ChildReport::Output("cat " + Quote(log));
    report.Check(Count(calls, "ip addr add 10.0.0.10/24 ") == 1, "one change after the lost reply:\n" + calls);
    for (const auto& change : changes) {
        report.Check(Count(calls, std::string("ip addr add ") + change.address + "/24 ") == 1,
                     std::string("one address change to ") + change.address + ":\n" + calls);
    }
}

TEST(ZulappPackageMethods, TransfersAndFactoryCopyAnswerAlikeOnEveryTransport) {
    SKIP_UNLESS_ROOT();
    RunInPrivateNetwork(TransfersOnEveryTransport);
}

TEST(ZulappPackageMethods, ANetworkChangeIsCheckedAndAppliedAfterItsReply) {
    SKIP_UNLESS_ROOT();
    RunInPrivateNetwork(NetworkChanges);
}

}  // namespace
