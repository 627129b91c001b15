// The engine end to end under a scratch root: stand-in "ip", "dhcpcd" and
// "run-parts" commands record what they are asked and with which hook
// environment; Debian's run-parts runs a hook folder; and in a private
// network namespace the real "ip" applies a static configuration to a veth.
#include <gtest/gtest.h>

#include <net/if.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "InterfacesEngine.hpp"
#include "InterfacesFile.hpp"
#include "NalSystem.hpp"
#include "PrivateNetwork.hpp"

namespace interfaces_engine_test {

namespace {

using namespace NetworkAbstractionLayerNs;
using namespace NetworkAbstractionLayerNs::InterfacesEngine;

// A path that cannot be opened gives an empty string, not an error. An empty Log() or State()
// therefore means either a missing file or an empty one, and tests that need to tell them apart
// call Exists.
std::string ReadText(const std::string& path) {
    std::ifstream stream(path);
    std::stringstream text;
    text << stream.rdbuf();
    return text.str();
}

// The temporary stream is destroyed at the end of its statement, so the text is flushed and the
// file closed before chmod runs. That matters for scripts, because Linux refuses to execute a file
// that is still open for writing. The chmod also sets the exact mode whatever the umask is.
void WriteText(const std::string& path, const std::string& text, mode_t mode = 0644) {
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// A last line without a newline still counts and blank lines are kept, while empty text gives no
// lines at all. A missing log therefore compares equal to an empty list.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The live read of the interface: its name, the kernel's index and whether
// the state file lists it.
class FakeNetIFace : public INetIFace {
public:
    explicit FakeNetIFace(std::string name) : name_(std::move(name)) {}
    bool IsAvailable() override { return true; }
    bool CheckHWConfiguration(const NetIFaceConfiguration&) override { return true; }
    // The up flag comes from the state file under the scratch root, not from the kernel, so it
    // follows what IfUpDown last recorded. An unknown name gives index 0. The product name is a
    // fixed marker: the first test finds it in the stored configuration afterwards, which shows
    // that Reconfigure refreshed that configuration from this read.
    bool GetHWConfiguration(NetIFaceConfiguration& configuration) override {
        configuration.name = name_;
        configuration.index = static_cast<int32_t>(if_nametoindex(name_.c_str()));
        configuration.isUp = IsRecordedUp(name_);
        configuration.productName = "ORK-710";
        return true;
    }
    // These calls report failure, yet the tests expect Reconfigure to succeed with this fake. A
    // change that made Reconfigure depend on one of them would show up there.
    bool GetStoredHWConfiguration(NetIFaceConfiguration&) override { return false; }
    bool SetHWConfiguration(const NetIFaceConfiguration&) override { return false; }
    bool Subscribe(int32_t, NetIFaceEventCallback, void*) override { return false; }
    bool Unsubscribe(int32_t) override { return false; }
    int DeleteArpEntry(const IPAddress&) override { return 0; }
    const char* GetName() override { return name_.c_str(); }
    int32_t GetIndex() override { return 0; }

private:
    std::string name_;
};

NetIFaceConfiguration Static(const char* address, const char* netmask, const char* gateway, bool up = true) {
    NetIFaceConfiguration cfg;
    cfg.address = IPAddress(address);
    cfg.netmask = IPAddress(netmask);
    cfg.gateway = IPAddress(gateway);
    cfg.dhcp = 0;
    cfg.isUp = up;
    return cfg;
}

// Each test gets its own scratch root and its own system environment. The engine reads its root,
// search path and shell from process-wide settings, so the previous settings are kept in saved_
// and put back after the test. Otherwise later tests would work under a folder that has been
// deleted.
class InterfacesEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the X characters in place, so the pattern has to be a writable array
        // rather than a pointer to a literal.
        char pattern[] = "/tmp/nalengineXXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        saved_ = GetSystemEnvironment();
        // mkdir makes one level at a time, so a parent has to stand before its children in this
        // list.
        for (const char* folder : {"/bin", "/data", "/defaults", "/etc", "/etc/network", "/etc/network/if-pre-up.d",
                                   "/etc/network/if-up.d", "/etc/network/if-down.d",
                                   "/etc/network/if-post-down.d", "/var", "/var/run"}) {
            ASSERT_EQ(mkdir((root_ + folder).c_str(), 0755), 0);
        }
        // Each stand-in logs its arguments (the root cut from paths) and fails
        // when the file "fail" holds a text that its command line contains.
        for (const char* command : {"ip", "dhcpcd", "run-parts"}) {
            // The script uses shell builtins only, because its PATH names just the scratch bin
            // folder. The "#" expansion cuts the root only at the start of the arguments:
            // run-parts with "<root>/etc/network/if-up.d" is logged as "run-parts
            // /etc/network/if-up.d", while ip arguments stay as they are. A command made to fail
            // exits before the echo, so it never appears in the log. The run-parts script also
            // saves its exported variables in one file per phase, and a later run of the same
            // phase overwrites that file.
            WriteText(root_ + "/bin/" + command,
                      "#!/bin/sh\n"
                      "arguments=\"$*\"\n"
                      "line=\"" + std::string(command) + " ${arguments#" + root_ + "}\"\n"
                      "if [ -f " + root_ + "/fail ]; then read pattern < " + root_ + "/fail\n"
                      "  case \"$line\" in *\"$pattern\"*) exit 1;; esac; fi\n"
                      "echo \"$line\" >> " + root_ + "/log\n" +
                      (std::string(command) == "run-parts" ? "export -p > " + root_ + "/env-$PHASE\n" : ""),
                      0755);
        }
        UseSearchPath(root_ + "/bin");
        files_.dataInterfacesPath = root_ + "/data/interfaces";
        files_.defaultsInterfacesPath = root_ + "/defaults/interfaces";
    }
    void TearDown() override {
        SetSystemEnvironment(saved_);
        std::system(("rm -rf '" + root_ + "'").c_str());
    }

    // Starts from a default SystemEnvironment, so any field set earlier, such as the shell,
    // returns to its default. Code that wants to change one field and keep the rest has to copy
    // GetSystemEnvironment() instead, as RunCommandStatusAndEnvironment does.
    void UseSearchPath(const std::string& searchPath) {
        SystemEnvironment environment;
        environment.root = root_;
        environment.searchPath = searchPath;
        environment.hasSearchPath = true;
        SetSystemEnvironment(environment);
    }
    std::vector<std::string> Log() const { return Lines(ReadText(root_ + "/log")); }
    std::string State() const { return ReadText(root_ + "/var/run/ifstate"); }

    std::string root_;
    SystemEnvironment saved_;
    InterfaceFiles files_;
};

TEST_F(InterfacesEngineTest, StaticChangeTakesTheOldStanzaDownAndTheNewOneUp) {
    WriteText(files_.defaultsInterfacesPath,
              "auto lo\n"
              "iface lo inet static\n"
              "\taddress 10.0.0.5\n\tnetmask 255.255.255.0\n\tgateway 10.0.0.1\n"
              "\tpre-down echo pre-down $MODE $PHASE $IF_ADDRESS >> " + root_ + "/log\n"
              "iface usb0 inet dhcp\n");
    WriteText(root_ + "/var/run/ifstate", "usb0=usb0\nlo=lo\n");
    FakeNetIFace iface("lo");
    NetIFaceConfiguration stored;
    stored.gateway = IPAddress("10.0.0.1");

    ASSERT_TRUE(Reconfigure(iface, files_, stored, Static("192.168.1.7", "255.255.255.0", "192.168.1.1")));

    EXPECT_EQ(Log(), (std::vector<std::string>{
                         "pre-down stop pre-down 10.0.0.5",
                         "run-parts /etc/network/if-down.d",
                         "ip route delete default via 10.0.0.1 dev lo",
                         "ip addr del 10.0.0.5/24 dev lo label lo",
                         "run-parts /etc/network/if-post-down.d",
                         "run-parts /etc/network/if-pre-up.d",
                         "ip addr add 192.168.1.7/24 broadcast + dev lo label lo",
                         "ip route add default via 192.168.1.1 dev lo",
                         "run-parts /etc/network/if-up.d",
                     }));
    // The changed stanza moves to the end, the "auto" line is not written back, and the old
    // pre-down option is gone because the stanza is replaced rather than merged.
    EXPECT_EQ(ReadText(files_.dataInterfacesPath),
              "iface usb0 inet dhcp\n"
              "iface lo inet static\n"
              "\taddress 192.168.1.7\n\tbroadcast +\n\tnetmask 255.255.255.0\n\tgateway 192.168.1.1\n");
    EXPECT_FALSE(Exists(files_.dataInterfacesPath + ".new"));
    // Going down removes the lo line and coming up appends it again. The text looks unchanged only
    // because lo was already the last entry.
    EXPECT_EQ(State(), "usb0=usb0\nlo=lo\n");
    EXPECT_FALSE(Exists(root_ + "/var/run/ifstate.new"));

    // The recording run-parts wrote this file when it ran for if-up.d, whose phase is post-up. The
    // single quotes around the values come from the shell's "export -p".
    const std::string upEnvironment = ReadText(root_ + "/env-post-up");
    for (const char* entry : {"IF_ADDRESS='192.168.1.7'", "IF_BROADCAST='+'", "IF_GATEWAY='192.168.1.1'",
                              "IFACE='lo'", "ADDRFAM='inet'", "METHOD='static'", "MODE='start'",
                              "PHASE='post-up'"}) {
        EXPECT_NE(upEnvironment.find(entry), std::string::npos) << entry << " in\n" << upEnvironment;
    }
    EXPECT_NE(upEnvironment.find("PATH='" + root_ + "/bin'"), std::string::npos);
    EXPECT_NE(ReadText(root_ + "/env-post-down").find("MODE='stop'"), std::string::npos);

    EXPECT_TRUE(stored.isUp);
    EXPECT_EQ(stored.name, "lo");
    EXPECT_EQ(stored.productName, "ORK-710");
    EXPECT_EQ(stored.address, IPAddress("192.168.1.7"));
    EXPECT_EQ(stored.gateway, IPAddress("192.168.1.1"));
    EXPECT_EQ(stored.dhcp, 0u);

    // Without a gateway: no gateway option, no route commands, and the stored
    // gateway follows.
    std::remove((root_ + "/log").c_str());
    ASSERT_TRUE(Reconfigure(iface, files_, stored, Static("192.168.1.8", "255.255.255.255", "0.0.0.0")));
    EXPECT_EQ(Log(), (std::vector<std::string>{
                         "run-parts /etc/network/if-down.d",
                         "ip route delete default via 192.168.1.1 dev lo",
                         "ip addr del 192.168.1.7/24 dev lo label lo",
                         "run-parts /etc/network/if-post-down.d",
                         "run-parts /etc/network/if-pre-up.d",
                         "ip addr add 192.168.1.8/32 broadcast + dev lo label lo",
                         "run-parts /etc/network/if-up.d",
                     }));
    EXPECT_EQ(ReadText(files_.dataInterfacesPath),
              "iface usb0 inet dhcp\n"
              "iface lo inet static\n\taddress 192.168.1.8\n\tbroadcast +\n\tnetmask 255.255.255.255\n");
    EXPECT_EQ(stored.gateway, IPAddress("0.0.0.0"));
}

// Covers both directions between the methods. Which down command runs depends on the stanza that
// is in the file, not on the request: the second change asks for a static address but has to stop
// dhcpcd, because the file holds the dhcp stanza.
TEST_F(InterfacesEngineTest, DhcpChangeAndAnInterfaceLeftDown) {
    WriteText(files_.dataInterfacesPath, "iface lo inet static\n\taddress 10.0.0.5\n\tnetmask 255.0.0.0\n");
    FakeNetIFace iface("lo");
    NetIFaceConfiguration stored;
    NetIFaceConfiguration cfg;
    cfg.dhcp = 1;
    cfg.isUp = true;

    // Not recorded as up: no down commands run, and the earlier stanza gives
    // way to the new one.
    ASSERT_TRUE(Reconfigure(iface, files_, stored, cfg));
    EXPECT_EQ(Log(), (std::vector<std::string>{"run-parts /etc/network/if-pre-up.d", "dhcpcd lo",
                                               "run-parts /etc/network/if-up.d"}));
    EXPECT_EQ(ReadText(files_.dataInterfacesPath), "iface lo inet dhcp\n");
    EXPECT_EQ(State(), "lo=lo\n");
    EXPECT_EQ(stored.dhcp, 1u);
    EXPECT_NE(ReadText(root_ + "/env-pre-up").find("METHOD='dhcp'"), std::string::npos);

    // Down through dhcpcd, and left down when the request says so.
    std::remove((root_ + "/log").c_str());
    // The new stanza is written although the interface stays down, so the file and the state file
    // differ on purpose: the configuration is kept for a later up, and no record of lo remains.
    ASSERT_TRUE(Reconfigure(iface, files_, stored, Static("10.0.0.9", "255.0.0.0", "0.0.0.0", false)));
    EXPECT_EQ(Log(), (std::vector<std::string>{"run-parts /etc/network/if-down.d", "dhcpcd -k lo",
                                               "run-parts /etc/network/if-post-down.d"}));
    EXPECT_EQ(State(), "");
    EXPECT_FALSE(stored.isUp);
    EXPECT_EQ(ReadText(files_.dataInterfacesPath),
              "iface lo inet static\n\taddress 10.0.0.9\n\tbroadcast +\n\tnetmask 255.0.0.0\n");
}

TEST_F(InterfacesEngineTest, RefusalsChangeNothing) {
    const std::string original = "iface lo inet static\n\taddress 10.0.0.5\n\tnetmask 255.0.0.0\n";
    WriteText(files_.dataInterfacesPath, original);
    WriteText(root_ + "/var/run/ifstate", "lo=lo\n");
    FakeNetIFace iface("lo");
    NetIFaceConfiguration stored;

    // A failing down command: the file and the state file stay.
    WriteText(root_ + "/fail", "ip addr del");
    EXPECT_FALSE(Reconfigure(iface, files_, stored, Static("10.0.0.6", "255.0.0.0", "0.0.0.0")));
    EXPECT_EQ(ReadText(files_.dataInterfacesPath), original);
    EXPECT_EQ(State(), "lo=lo\n");
    EXPECT_FALSE(Exists(files_.dataInterfacesPath + ".new"));
    std::remove((root_ + "/fail").c_str());
    // With the log removed here, the later check that no log exists covers the three refusals that
    // follow. The "fail" file has to go too, or those requests could be refused for the wrong
    // reason.
    std::remove((root_ + "/log").c_str());

    // Requests that cannot be applied are refused before the interface is
    // taken down: an unknown addressing mode and a netmask of 0.0.0.0.
    NetIFaceConfiguration unknownMode = Static("10.0.0.6", "255.0.0.0", "0.0.0.0");
    unknownMode.dhcp = 2;
    EXPECT_FALSE(Reconfigure(iface, files_, stored, unknownMode));
    EXPECT_FALSE(Reconfigure(iface, files_, stored, Static("10.0.0.6", "0.0.0.0", "0.0.0.0")));

    // A source that is not in the accepted form.
    const std::string foreign = original + "\tmtu 1500\n\tmtu 9000\n";
    WriteText(files_.dataInterfacesPath, foreign);
    EXPECT_FALSE(Reconfigure(iface, files_, stored, Static("10.0.0.6", "255.0.0.0", "0.0.0.0")));

    EXPECT_FALSE(Exists(root_ + "/log"));
    EXPECT_EQ(ReadText(files_.dataInterfacesPath), foreign);
    EXPECT_EQ(State(), "lo=lo\n");
}

TEST_F(InterfacesEngineTest, HookOptionsRunInTheirPhase) {
    const std::string log = " >> " + root_ + "/log";
    InterfacesFile file;
    std::string error;
    ASSERT_TRUE(file.Parse("iface nosuchif0 inet static\n\taddress 10.0.0.5\n\tnetmask 255.0.0.0\n"
                           "iface lo inet static\n\taddress 10.0.0.5\n\tnetmask 255.0.0.0\n"
                           "\tpre-up echo pre-up $PHASE" + log + "\n\tpost-up echo post-up $PHASE" + log +
                               "\n\tup echo up $PHASE" + log + "\n\tdown echo down $PHASE" + log +
                               "\n\tpost-down echo post-down $PHASE" + log + "\n",
                           error))
        << error;
    ASSERT_TRUE(IfUpDown("lo", file, true));
    ASSERT_TRUE(IfUpDown("lo", file, false));
    EXPECT_EQ(Log(), (std::vector<std::string>{
                         "pre-up pre-up", "run-parts /etc/network/if-pre-up.d",
                         "ip addr add 10.0.0.5/8 dev lo label lo", "post-up post-up", "up post-up",
                         "run-parts /etc/network/if-up.d", "down pre-down", "run-parts /etc/network/if-down.d",
                         "ip addr del 10.0.0.5/8 dev lo label lo", "post-down post-down",
                         "run-parts /etc/network/if-post-down.d"}));
    // A successful down removes the stanza from the parsed file, while an up leaves it there. Only
    // the other stanza remains, and a caller that wants to bring lo up again has to supply its
    // stanza anew.
    ASSERT_EQ(file.stanzas.size(), 1u);
    EXPECT_EQ(file.stanzas[0].name, "nosuchif0");

    // An interface the kernel does not know goes down without commands; one
    // without a stanza cannot.
    std::remove((root_ + "/log").c_str());
    // The static method's ip commands are skipped because the kernel has no such interface, but
    // both hook folders still run. This down also uses up the last stanza, so the same call fails
    // when it is repeated.
    EXPECT_TRUE(IfUpDown("nosuchif0", file, false));
    EXPECT_EQ(Log(), (std::vector<std::string>{"run-parts /etc/network/if-down.d",
                                               "run-parts /etc/network/if-post-down.d"}));
    EXPECT_FALSE(IfUpDown("nosuchif0", file, false));

    // A failing hook folder fails its phase after the method's commands ran.
    ASSERT_TRUE(file.Parse("iface lo inet dhcp\n", error));
    // The pattern matches the if-up.d run, which comes after dhcpcd has started. The failed up is
    // not recorded, so the state stays empty although the method's command has already run.
    WriteText(root_ + "/fail", "if-up.d");
    EXPECT_FALSE(IfUpDown("lo", file, true));
    EXPECT_EQ(Log().back(), "dhcpcd lo");
    EXPECT_EQ(State(), "");
}

TEST_F(InterfacesEngineTest, StateFileLines) {
    // Each line counts up to its first space or tab, and the last one needs no newline. The names
    // "loop" and "eth1" check that "lo" and "eth" are compared with the whole name before the
    // equals sign, not as prefixes.
    WriteText(root_ + "/var/run/ifstate", "eth1=eth1 extra\nlo=first\nloop=loop\nlo=second\neth2=eth2\tx");
    EXPECT_TRUE(IsRecordedUp("lo"));
    EXPECT_TRUE(IsRecordedUp("eth2"));
    EXPECT_FALSE(IsRecordedUp("eth"));
    EXPECT_EQ(ReadInterfaceStates(),
              (std::vector<std::string>{"eth1=eth1", "lo=first", "loop=loop", "lo=second", "eth2=eth2"}));

    InterfacesFile file;
    std::string error;
    ASSERT_TRUE(file.Parse("iface nosuchif0 inet dhcp\niface lo inet dhcp\n", error));
    ASSERT_TRUE(IfUpDown("lo", file, false));
    // One down removes only the first lo line and leaves "lo=second". The rewrite also drops the
    // extra words after eth1 and eth2, because it writes back the entries as they were read.
    EXPECT_EQ(State(), "eth1=eth1\nloop=loop\nlo=second\neth2=eth2\n");

    // A leftover lock file of an aborted run is taken over.
    WriteText(root_ + "/var/run/ifstate.new", "leftover that is longer than the new state\n");
    ASSERT_TRUE(IfUpDown("nosuchif0", file, true));
    EXPECT_EQ(State(), "eth1=eth1\nloop=loop\nlo=second\neth2=eth2\nnosuchif0=nosuchif0\n");
    EXPECT_FALSE(Exists(root_ + "/var/run/ifstate.new"));

    // A state file reached through a symbolic link is replaced at its target.
    ASSERT_EQ(rename((root_ + "/var/run/ifstate").c_str(), (root_ + "/state").c_str()), 0);
    // The link is relative to var/run, so "../../state" leads to the "state" file directly under
    // the scratch root. Reading that file below shows whether the target was updated; replacing
    // the link itself would leave the old text there. The up also drops the remaining "lo=second"
    // and appends "lo=lo".
    ASSERT_EQ(symlink("../../state", (root_ + "/var/run/ifstate").c_str()), 0);
    ASSERT_TRUE(file.Parse("iface lo inet dhcp\n", error));
    ASSERT_TRUE(IfUpDown("lo", file, true));
    EXPECT_EQ(ReadText(root_ + "/state"), "eth1=eth1\nloop=loop\neth2=eth2\nnosuchif0=nosuchif0\nlo=lo\n");
}

TEST_F(InterfacesEngineTest, RunCommandStatusAndEnvironment) {
    // The result is 1 for success and 0 for failure, the reverse of a shell status. A shell that
    // kills itself has no exit status and counts as a failure as well.
    EXPECT_EQ(RunCommand("exit 0"), 1);
    EXPECT_EQ(RunCommand("exit 3"), 0);
    EXPECT_EQ(RunCommand("kill -9 $$"), 0);

    // The child sees the hook environment and nothing of the process's own.
    setenv("NAL_ENGINE_TEST_MARKER", "visible", 1);
    InterfaceStanza stanza;
    stanza.family = &InetFamily();
    stanza.method = FindMethod(InetFamily(), "static");
    stanza.name = "eth0";
    // "hw-address" becomes IF_HW_ADDRESS, while the "up" option is a command to run and gets no
    // variable.
    stanza.options = {{"hw-address", "ether 00:11:22:33:44:55"}, {"up", "not in the environment"}};
    SetHookEnvironment(stanza, "start", "pre-up");
    const std::string output = root_ + "/env";
    // env is named by its full path because the child's PATH holds only the scratch bin folder.
    ASSERT_EQ(RunCommand("/usr/bin/env > " + output), 1);
    unsetenv("NAL_ENGINE_TEST_MARKER");
    std::vector<std::string> seen;
    for (const std::string& line : Lines(ReadText(output))) {
        if (line.rfind("PWD=", 0) != 0) {  // the shell adds its working folder
            seen.push_back(line);
        }
    }
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"ADDRFAM=inet", "IFACE=eth0", "IF_HW_ADDRESS=ether 00:11:22:33:44:55",
                                              "METHOD=static", "MODE=start", "PATH=" + root_ + "/bin",
                                              "PHASE=pre-up"}));
    // These are the seven entries checked above. PWD is not among them, since the child shell adds
    // it and the engine does not.
    EXPECT_EQ(GetHookEnvironment().size(), 7u);

    // A shell that cannot be started.
    SystemEnvironment environment = GetSystemEnvironment();
    environment.shell = root_ + "/no-shell";
    SetSystemEnvironment(environment);
    EXPECT_EQ(RunCommand("exit 0"), 0);
}

TEST_F(InterfacesEngineTest, DebianRunPartsRunsTheHookFolder) {
    ASSERT_TRUE(Exists("/usr/bin/run-parts") || Exists("/bin/run-parts")) << "Debian's run-parts is missing";
    // The scratch bin folder stays first in the search path so that ip is still only recorded. Its
    // run-parts has to be deleted, or it would hide Debian's.
    std::remove((root_ + "/bin/run-parts").c_str());
    UseSearchPath(root_ + "/bin:/usr/bin:/bin");
    WriteText(root_ + "/etc/network/if-up.d/50-record",
              "#!/bin/sh\necho \"$IFACE $MODE $PHASE $METHOD $IF_ADDRESS $IF_NETMASK\" >> " + root_ +
                  "/hook\n",
              0755);
    // Not run: run-parts skips names with a dot and files that are not executable.
    WriteText(root_ + "/etc/network/if-up.d/record.sh", "#!/bin/sh\necho dot >> " + root_ + "/hook\n", 0755);
    WriteText(root_ + "/etc/network/if-up.d/60-plain", "#!/bin/sh\necho plain >> " + root_ + "/hook\n");

    InterfacesFile file;
    std::string error;
    ASSERT_TRUE(file.Parse("iface lo inet static\n\taddress 10.0.0.5\n\tnetmask 255.255.0.0\n", error));
    ASSERT_TRUE(IfUpDown("lo", file, true));
    EXPECT_EQ(ReadText(root_ + "/hook"), "lo start post-up static 10.0.0.5 255.255.0.0\n");

    // A failing script fails the phase.
    WriteText(root_ + "/etc/network/if-down.d/10-fail", "#!/bin/sh\nexit 1\n", 0755);
    // The script fails in the pre-down phase, so the down is refused and lo stays recorded as up.
    EXPECT_FALSE(IfUpDown("lo", file, false));
    EXPECT_EQ(State(), "lo=lo\n");
}

// Neither the data file nor the defaults file exists here. EXPECT_DEATH runs the statement in a
// child process and matches the child's standard error, so the statement first points standard
// output there.
TEST_F(InterfacesEngineTest, MissingSourceIsABrokenExpectation) {
    FakeNetIFace iface("lo");
    NetIFaceConfiguration stored;
    // The contract check's line goes to the log (standard output).
    EXPECT_DEATH(
        {
            dup2(STDERR_FILENO, STDOUT_FILENO);
            Reconfigure(iface, files_, stored, Static("10.0.0.6", "255.0.0.0", "0.0.0.0"));
        },
        "currentConfigurationFile != NULL");
}

// In a private network namespace: a veth pair, two static changes through
// the real "ip", and what "ip" shows afterwards.
void ChangeInNamespace(test::ChildReport& report, const InterfaceFiles& files) {
    if (std::system("ip link add nalveth0 type veth peer name nalveth1 >/dev/null 2>&1") != 0) {
        report.Skip("no veth interface can be made in the namespace");
        return;
    }
    // The link has to be up before the engine runs, because the kernel refuses a route through an
    // interface that is down.
    if (!report.Run("ip link set nalveth0 up")) {
        return;
    }
    // The interface is not recorded as up, so this dhcp stanza is replaced without running "dhcpcd
    // -k", and the test does not need dhcpcd on the machine.
    WriteText(files.defaultsInterfacesPath, "iface nalveth0 inet dhcp\n");
    FakeNetIFace iface("nalveth0");
    NetIFaceConfiguration stored;
    report.Check(Reconfigure(iface, files, stored, Static("10.77.0.5", "255.255.255.0", "10.77.0.1")),
                 "the first change");
    std::string addresses = test::ChildReport::Output("ip -4 addr show dev nalveth0");
    std::string routes = test::ChildReport::Output("ip route");
    report.Check(addresses.find("inet 10.77.0.5/24") != std::string::npos &&
                     routes.find("default via 10.77.0.1 dev nalveth0") != std::string::npos,
                 "after the first change:\n" + addresses + routes);
    report.Check(Reconfigure(iface, files, stored, Static("10.78.0.9", "255.255.0.0", "10.78.0.1")),
                 "the second change");
    addresses = test::ChildReport::Output("ip -4 addr show dev nalveth0");
    routes = test::ChildReport::Output("ip route");
    report.Check(addresses.find("inet 10.78.0.9/16") != std::string::npos &&
                     addresses.find("10.77.0.5") == std::string::npos &&
                     routes.find("default via 10.78.0.1 dev nalveth0") != std::string::npos &&
                     routes.find("10.77.0.1") == std::string::npos,
                 "after the second change:\n" + addresses + routes);
    report.Check(ReadText(files.dataInterfacesPath) ==
                     "iface nalveth0 inet static\n\taddress 10.78.0.9\n\tbroadcast +\n\tnetmask 255.255.0.0\n"
                     "\tgateway 10.78.0.1\n",
                 "the interfaces file holds the second change");
}

TEST_F(InterfacesEngineTest, RealIpInAPrivateNetworkNamespace) {
    const char* path = std::getenv("PATH");
    // The scratch bin folder is left out here, so ip and run-parts are the machine's own and not
    // the recording scripts. The scratch hook folders are empty, so no hook script runs.
    UseSearchPath(path != nullptr ? path : "/usr/sbin:/usr/bin:/sbin:/bin");
    test::RunInPrivateNetwork([this](test::ChildReport& report) { ChangeInNamespace(report, files_); });
}

}  // namespace

}  // namespace interfaces_engine_test
