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

namespace zulapp_package_methods_test {

namespace {

using NetworkAbstractionLayerNs::test::ChildReport;
using NetworkAbstractionLayerNs::test::RunInPrivateNetwork;

// Each step's expected line beside it, so a mismatch shows where.
struct Step {
    std::string step;
    std::string line;
};

// A line ending in "*" stands for every line that begins as it does (a
// capsule identifier the device made up).
bool Matches(const std::string& lines, const std::vector<Step>& table) {
    std::size_t at = 0;
    for (const Step& row : table) {
        const std::size_t end = lines.find('\n', at);
        if (end == std::string::npos) {
            return false;
        }
        const std::string line = lines.substr(at, end - at);
        const bool prefix = !row.line.empty() && row.line.back() == '*';
        if (prefix ? line.rfind(row.line.substr(0, row.line.size() - 1), 0) != 0 : line != row.line) {
            return false;
        }
        at = end + 1;
    }
    return at == lines.size();
}

void Expect(ChildReport& report, const std::string& transport, const std::vector<Step>& table) {
    std::vector<std::string> steps;
    std::string expected;
    for (const Step& row : table) {
        steps.push_back(row.step);
        expected += row.line + "\n";
    }
    const std::string port = transport.empty() ? std::string(ConfigurationTcpPort) : transport + ConfigurationWebPort;
    const std::string lines = Client(port, steps);
    report.Check(Matches(lines, table), "over \"" + transport + "\":\n" + lines + "expected:\n" + expected);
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

// Unmounts the tree's recovery partition before the tree is removed: the
// read-only tmpfs would otherwise keep the folder under it on the disk.
struct RecoveryUnmount {
    std::string recovery;
    ~RecoveryUnmount() { (void)::umount2(recovery.c_str(), MNT_DETACH); }
};

void TransfersOnEveryTransport(ChildReport& report) {
    if (!MakeLink(report)) {
        return;
    }
    GeneratedTree tree("r510q");
    report.Check(tree.Ok(), "sim/generate");
    if (!tree.Ok() || !PrivateRecoveryPartition(report, tree.Root())) {
        return;
    }
    const RecoveryUnmount unmount{tree.Root() + "/media/recovery"};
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
                {"n:call:StartUploadCapsule:('app', b'')", "n StartUploadCapsule 1"},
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
        // An upload: an unfinished one answers a look (time-out 0 or left
        // out) with 15; a manifest naming no capsule is taken at once with
        // {0, 0} and nothing to commit, and the upload completes.
        Expect(report, transport,
               {{"u@t:StartSession", "u@t StartSession 0"},
                {"u@t:StartUploadPackage", "u@t StartUploadPackage 0"},
                {"u@t:call:FinalizeUploadPackage:(0,)", "u@t FinalizeUploadPackage 15 128"},
                {"u@t:call:FinalizeUploadPackage:(None,)", "u@t FinalizeUploadPackage 15 128"},
                {"u@t:call:FinalizeUploadManifest:(0,)", "u@t FinalizeUploadManifest 2 128 []"},
                {"u@t:StartDownloadManifest", "u@t StartDownloadManifest 6"},
                {"u@t:call:FinalizeDownloadPackage:(0,)", "u@t FinalizeDownloadPackage 6 128"},
                {"u@t:call:StartUploadCapsule:('app', b'')", "u@t StartUploadCapsule 2"},
                {"u@t:StartCommit", "u@t StartCommit 2"},
                {"u@t:call:StartUploadManifest:(b'<m/>',)", "u@t StartUploadManifest 0"},
                {"u@t:call:FinalizeUploadManifest:(-1,)", "u@t FinalizeUploadManifest 0 0 []"},
                {"u@t:StartCommit", "u@t StartCommit 2"},
                {"u@t:call:FinalizeUploadPackage:(-1,)", "u@t FinalizeUploadPackage 0 0"},
                {"u@t:StartUploadPackage", "u@t StartUploadPackage 6"},
                {"u@t:CancelSession", "u@t CancelSession 0"}});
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

// Compatible with the generated device ("Zul 628" on board "PCBA2716").
const std::string ThisDevice =
    "<compatibleModels><modelName>Other 1</modelName><modelName>Zul Zul x28</modelName>"
    "<gelName>PCBA2716</gelName></compatibleModels>";

std::string ApplicationManifest(const std::string& type) {
    return "<m><ApplicationCapsule type=\"" + type + "\">" + ThisDevice +
           "<version>1.0.0</version></ApplicationCapsule></m>";
}

// An application capsule packed by Info-ZIP's zip in the tree, uploaded and
// committed through the running program: its files land in the update copy
// and the boot entries, decoded with Python's zlib.crc32, name it as the
// next start's copy. Capsule types and identifiers that climb out of the
// staging folder are refused and write nothing.
void CommittedUpload(ChildReport& report) {
    if (!MakeLink(report)) {
        return;
    }
    WebProgram web(report, ConfigurationWebPort, {"-thrift", ConfigurationTcpPort, "-to", "60000"});
    if (!web.started) {
        return;
    }
    const std::string root = web.tree.Root();
    const std::string source = root + "/source";
    report.Check(report.Run("mkdir -p " + Quote(source + "/capsule")), "the capsule's folder");
    const std::string manifest = ApplicationManifest("Uploaded");
    report.Check(report.Run("cd " + Quote(source) + " && printf %s " + Quote(manifest) + " >package.xml && cd capsule" +
                            " && head -c 300000 /dev/urandom >tool && printf 'notes\\n' >notes.txt && printf %s " +
                            Quote("<?xml version=\"1.0\"?>\n<manifest>\n"
                                  "  <item name=\"tool\" destination=\"bin/uploaded-tool\"/>\n"
                                  "  <item name=\"notes.txt\" destination=\"AppFiles/Uploaded/deep/notes.txt\"/>\n"
                                  "</manifest>\n") +
                            " >orvalen.manifest && zip -q -X -r -9 ../capsule.zip ."),
                 "the capsule made with zip");

    // Escapes: a type with "/" or ".." is no capsule of this device (the
    // manifest fails); an identifier with them is none of the upload's.
    for (const char* type : {"../../escaped-type", "a/escaped-type", ".."}) {
        Expect(report, "",
               {{"x:StartSession", "x StartSession 0"},
                {"x:StartUploadPackage", "x StartUploadPackage 0"},
                {"x:call:StartUploadManifest:(" + std::string("b'") + ApplicationManifest(type) + "',)",
                 "x StartUploadManifest 0"},
                {"x:call:FinalizeUploadManifest:(-1,)", "x FinalizeUploadManifest 0 1 []"},
                {"x:CancelSession", "x CancelSession 0"}});
    }
    Expect(report, "",
           {{"y:StartSession", "y StartSession 0"},
            {"y:StartUploadPackage", "y StartUploadPackage 0"},
            {"y:call:StartUploadManifest:(" + std::string("b'") + manifest + "',)", "y StartUploadManifest 0"},
            {"y:call:FinalizeUploadManifest:(-1,)", "y FinalizeUploadManifest 0 0 ['*"},
            {"y:call:StartUploadCapsule:('../../escaped-capsule', b'PK')", "y StartUploadCapsule 2"},
            {"y:call:StartUploadCapsule:('/tmp/escaped-capsule', b'PK')", "y StartUploadCapsule 2"},
            {"y:call:FinalizeUploadCapsule:('../../escaped-capsule', 0)", "y FinalizeUploadCapsule 2 128"},
            {"y:StopUploadPackage", "y StopUploadPackage 0"},
            {"y:CancelSession", "y CancelSession 0"}});
    const std::string escaped =
        ChildReport::Output("find " + Quote(root + "/..") + " -name 'escaped-*'; ls -d /tmp/escaped-capsule 2>/dev/null");
    report.Check(escaped.empty(), "nothing written for an escaping name:\n" + escaped);

    // The whole upload: StartCommit is refused before every capsule.
    const std::string upload = Client(ConfigurationTcpPort, {"u:StartSession",
                                                             "u:upload:" + source + "/package.xml:" + source +
                                                                 "/capsule.zip",
                                                             "u:CancelSession"});
    report.Check(upload == "u StartSession 0\nu upload 0 0 0 0 1 2 0 0 0 0 0 0 0 0\nu CancelSession 0\n",
                 "the upload:\n" + upload);
    const std::string update = root + "/home/root/zul/.update/";
    report.Check(report.Run("cmp " + Quote(source + "/capsule/tool") + " " + Quote(update + "bin/uploaded-tool")) &&
                     report.Run("cmp " + Quote(source + "/capsule/notes.txt") + " " +
                                Quote(update + "AppFiles/Uploaded/deep/notes.txt")),
                 "the capsule's files in the update copy:\n" + ChildReport::Output("ls -R " + Quote(update)));
    report.Check(report.Run("grep -q Uploaded " + Quote(update + "Info/Uploaded.manifest")), "its description file");
    const std::string entries = ChildReport::Output(
        "python3 -c 'import sys, zlib; b = open(sys.argv[1], \"rb\").read(); "
        "print(b[:4] == zlib.crc32(b[4:]).to_bytes(4, \"little\"), *[r.decode() for r in b[4:].split(b\"\\0\") if r])' " +
        Quote(root + "/home/root/zul/AppData/BootInfo.txt"));
    report.Check(entries == "True current=slotB rollback=slotA update=slotC\n",
                 "the boot entries start the update copy next:\n" + entries);
    web.Stop(report);
}

TEST(ZulappPackageMethods, TransfersAndFactoryCopyAnswerAlikeOnEveryTransport) {
    SKIP_UNLESS_ROOT();
    RunInPrivateNetwork(TransfersOnEveryTransport);
}

TEST(ZulappPackageMethods, ANetworkChangeIsCheckedAndAppliedAfterItsReply) {
    SKIP_UNLESS_ROOT();
    RunInPrivateNetwork(NetworkChanges);
}

TEST(ZulappPackageMethods, AnApplicationCapsuleMadeWithZipIsUploadedAndCommitted) {
    SKIP_UNLESS_ROOT();
    RunInPrivateNetwork(CommittedUpload);
}

}  // namespace

}  // namespace zulapp_package_methods_test
