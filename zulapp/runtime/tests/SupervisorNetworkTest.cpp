// Supervisor and the network services: their rows of the run and stop order
// as the ports configure them, the restart after a network change, and the
// restart's interplay with the object lock and with the shutdown.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "EthernetManager.hpp"
#include "FakeNetIFace.h"
#include "LinuxStack.hpp"
#include "NalTestSupport.hpp"
#include "PrivateNetwork.hpp"
#include "RuntimeFakeDevices.h"
#include "Supervisor.hpp"
#include "ThreadPoolTestSupport.h"

namespace supervisor_network_test {

using namespace runtimetest;

namespace {

// What the services were asked, in order, across all of them.
struct Journal {
    // The services are called from the runner thread, a monitor thread or the test's own thread,
    // so both methods take this lock.
    std::mutex mutex;
    std::vector<std::string> calls;

    void Add(const std::string& call) {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(call);
    }
    // Swaps the list out under the lock, so a call is handed out once and the journal is empty
    // afterwards. Tests also use it to discard the calls that came before the step they measure.
    std::vector<std::string> Take() {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::string> taken;
        taken.swap(calls);
        return taken;
    }
};

// One journal for all the services, so that the order between different services can be checked,
// such as "terminal:Stop" before "web:Stop".
Journal journal;

// A service or responder that records its calls; Stop may wait at a gate.
class RecordingService : public SafeObject, public INameResponder {
public:
    explicit RecordingService(const char* name_) : name(name_) {}

    bool IsStarted() override { return started.load(); }
    bool Start() override {
        // Recorded before the refusal, so a refused start still shows in the journal.
        journal.Add(name + ":Start");
        if (refuseStart) {
            return false;
        }
        started = true;
        return true;
    }
    bool Stop() override {
        journal.Add(name + ":Stop");
        // Set before the wait at the gate, so a test that sees it knows that the call is inside
        // Stop; started stays true until the gate opens.
        stopEntered = true;
        // Without limit: the tests open the gate whatever they found, and a
        // bounded wait here could end a deadlock just as it is measured.
        if (stopGate != nullptr) {
            (void)stopGate->promise.Wait(-1);
        }
        started = false;
        return true;
    }
    void Build(const SharedPtr<Supervisor>&) override { journal.Add(name + ":Build"); }
    // Does not look at refuseStart, and records the address so that a test can tell which one a
    // restart used.
    bool StartResponder(const IpNodeStruct& node) override {
        journal.Add(name + ":StartResponder " + node.address.ToString());
        started = true;
        return true;
    }

    std::string name;
    // Atomic because the runner thread writes these flags while the test's thread reads them.
    std::atomic<bool> started{false};
    // Never cleared, but SetUp makes new services, so it is false at the start of each test.
    std::atomic<bool> stopEntered{false};
    // Not owned: it points to a gate on a test's stack. Null lets Stop pass without waiting.
    Gate* stopGate = nullptr;
    // Start fails, as a responder's does when its port is held.
    bool refuseStart = false;
};

// The factories are plain functions that carry no state, so the services they hand out are kept
// here, where the tests can reach them as well. Supervisors built one after another in a test get
// the same objects.
SharedPtr<RecordingService> web, hmi, terminal, mdns, llmnr;

void MakeWeb(SharedPtr<IServiceComponent>& s) { s = web; }
void MakeHmi(SharedPtr<IServiceComponent>& s) { s = hmi; }
void MakeTerminal(SharedPtr<IServiceComponent>& s) { s = terminal; }
void MakeMdns(SharedPtr<INameResponder>& s) { s = mdns; }
void MakeLlmnr(SharedPtr<INameResponder>& s) { s = llmnr; }

// The component lines of the log, without their clock prefix.
std::vector<std::string> ServiceLines(const std::string& log) {
    // Telnet is listed though no test expects a line from it, so such a line would make a
    // comparison of the whole list fail.
    static const char* const names[] = {"Ethernet: ", "LLMNR: ", "mDNS: ", "WebServer: ", "Terminal: ", "Telnet: ",
                                        "HMI: "};
    std::vector<std::string> lines;
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        // The text begins after the first "] ", so a line ending in "] HMI: Started" yields "HMI:
        // Started"; a line without that mark is dropped.
        const size_t text = line.find("] ");
        if (text == std::string::npos) {
            continue;
        }
        const std::string body = line.substr(text + 2);
        for (const char* name : names) {
            // Searching backwards from position 0 can match only at the very start, so a name
            // further inside the text does not count.
            if (body.rfind(name, 0) == 0) {
                lines.push_back(body);
            }
        }
    }
    return lines;
}

// Gives two lines for each name, in the order given: "LLMNR" and "mDNS" with "Starting" and
// "Started" become "LLMNR: Starting", "LLMNR: Started", "mDNS: Starting", "mDNS: Started". An
// expectation built this way demands that one service finishes its step before the next begins.
std::vector<std::string> Steps(std::initializer_list<const char*> names, const char* first, const char* second) {
    std::vector<std::string> lines;
    for (const char* name : names) {
        lines.push_back(std::string(name) + ": " + first);
        lines.push_back(std::string(name) + ": " + second);
    }
    return lines;
}

// The first list is taken by value and serves as the result, so the caller's lists stay as they
// are.
std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Holds one Supervisor that runs on a thread of its own, over a fake interface and the recording
// services. StartRun and StopRun can be repeated within a test, with supervisor.Reset() between
// the rounds; the context, the interface and the services then carry over to the next Supervisor.
class SupervisorNetworkTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(EnsureRuntime());
        // The services are made before any Supervisor, because the factories hand out whatever
        // these pointers hold when they are called.
        web = MakeShared<RecordingService>("web");
        hmi = MakeShared<RecordingService>("hmi");
        terminal = MakeShared<RecordingService>("terminal");
        mdns = MakeShared<RecordingService>("mdns");
        llmnr = MakeShared<RecordingService>("llmnr");
        Supervisor::SetWebServerFactory(MakeWeb);
        Supervisor::SetHMIFactory(MakeHmi);
        Supervisor::SetTerminalFactory(MakeTerminal);
        Supervisor::SetMdnsFactory(MakeMdns);
        Supervisor::SetLlmnrFactory(MakeLlmnr);
        (void)journal.Take();
    }
    void TearDown() override {
        // A test may end with the Supervisor still running, by design or after a failed ASSERT.
        // Destroying a joinable std::thread would end the whole process, so the run is stopped and
        // joined first.
        if (runner.joinable()) {
            supervisor->RequestStop();
            runner.join();
        }
        // The factories are static settings of Supervisor and would otherwise outlast the test.
        Supervisor::SetWebServerFactory(nullptr);
        Supervisor::SetHMIFactory(nullptr);
        Supervisor::SetTerminalFactory(nullptr);
        Supervisor::SetMdnsFactory(nullptr);
        Supervisor::SetLlmnrFactory(nullptr);
        supervisor.Reset();
        web.Reset();
        hmi.Reset();
        terminal.Reset();
        mdns.Reset();
        llmnr.Reset();
    }

    void StartRun(const CommandLineSettings& settings) {
        supervisor = MakeShared<Supervisor>(context, settings, &iface);
        ASSERT_TRUE(supervisor);
        ASSERT_TRUE(supervisor->ethernet);
        // Run does not return until a stop is requested, so it gets its own thread and its result
        // is checked there.
        runner = std::thread([this] {
            int32_t result = -1;
            EXPECT_TRUE(supervisor->Run(result));
        });
        // Tests compare the start's log and the service states right after this call, so it has to
        // wait until the start is over.
        ASSERT_TRUE(Eventually([&] { return supervisor->GetRunState() == Supervisor::Running; }));
    }

    // Returns only when Run has ended, so the stop lines are complete and the service states
    // final.
    void StopRun() {
        supervisor->RequestStop();
        runner.join();
    }

    // A new address as the kernel would report it, delivered on this thread.
    void ChangeAddress(const char* address) {
        // SetLive changes what the fake interface reports and Fire delivers it, so the order
        // matters. The restart runs within Fire, which lets callers compare the log and the
        // journal as soon as this returns.
        iface.SetLive(address, "255.255.255.0", "192.168.1.1", 0);
        ASSERT_TRUE(iface.Fire());
    }

    // The context and the interface are declared before the Supervisor built on them, so they are
    // destroyed after it.
    FakeContext context;
    FakeNetIFace iface;
    SharedPtr<Supervisor> supervisor;
    std::thread runner;
};

// Each case compares the full list of service lines, so an extra, missing or misplaced one fails.
// Ethernet and HMI appear in every case, since none of these port settings removes them. The stop
// order is not a plain reversal of the start: LLMNR comes before mDNS in both.
TEST_F(SupervisorNetworkTest, RunStartsAndStopsTheServicesAsThePortsSay) {
    struct Case {
        const char* what;
        CommandLineSettings settings;
        std::vector<std::string> start;
        std::vector<std::string> stop;
    };
    CommandLineSettings all;
    CommandLineSettings noMdnsNoWeb;
    noMdnsNoWeb.mdnsPort = 0;
    noMdnsNoWeb.webServerPort = 0;
    CommandLineSettings noTerminal;
    noTerminal.telnetPort = noTerminal.plcPort = noTerminal.thriftPort = 0;
    // The terminal is left out when all three of its ports are 0; opening just the plc port is
    // enough to bring it back.
    CommandLineSettings plcOnly = noTerminal;
    plcOnly.plcPort = 1023;
    const Case cases[] = {
        {"all", all, Steps({"Ethernet", "LLMNR", "mDNS", "WebServer", "Terminal", "HMI"}, "Starting", "Started"),
         Steps({"HMI", "Terminal", "WebServer", "LLMNR", "mDNS", "Ethernet"}, "Stopping", "Stopped")},
        {"mdns and web 0", noMdnsNoWeb, Steps({"Ethernet", "LLMNR", "Terminal", "HMI"}, "Starting", "Started"),
         Steps({"HMI", "Terminal", "LLMNR", "Ethernet"}, "Stopping", "Stopped")},
        {"terminal ports 0", noTerminal, Steps({"Ethernet", "LLMNR", "mDNS", "WebServer", "HMI"}, "Starting", "Started"),
         Steps({"HMI", "WebServer", "LLMNR", "mDNS", "Ethernet"}, "Stopping", "Stopped")},
        {"plc only", plcOnly, Steps({"Ethernet", "LLMNR", "mDNS", "WebServer", "Terminal", "HMI"}, "Starting", "Started"),
         Steps({"HMI", "Terminal", "WebServer", "LLMNR", "mDNS", "Ethernet"}, "Stopping", "Stopped")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing::internal::CaptureStdout();
        StartRun(c.settings);
        const std::vector<std::string> started = ServiceLines(testing::internal::GetCapturedStdout());
        EXPECT_EQ(started, c.start);
        EXPECT_TRUE(supervisor->ethernet->IsStarted());
        EXPECT_TRUE(iface.Subscribed());
        EXPECT_TRUE(supervisor->ethernet->configurationChanged.Contains(supervisor->ipIsChanged));
        EXPECT_TRUE(hmi->IsStarted());

        testing::internal::CaptureStdout();
        StopRun();
        const std::vector<std::string> stopped = ServiceLines(testing::internal::GetCapturedStdout());
        EXPECT_EQ(stopped, c.stop);
        // The handler goes with the manager's stop.
        EXPECT_FALSE(supervisor->ethernet->IsStarted());
        EXPECT_FALSE(iface.Subscribed());
        EXPECT_FALSE(supervisor->ethernet->configurationChanged.Contains(supervisor->ipIsChanged));
        EXPECT_FALSE(web->IsStarted());
        EXPECT_FALSE(terminal->IsStarted());
        // The next case builds its Supervisor with other settings on the same interface, so this
        // one is dropped first.
        supervisor.Reset();
    }
}

// The log shows the Supervisor's steps and the journal the calls that reached the services, and
// both have to match in full. The terminal and the web server stop before the responders and start
// after them. The responders come back through StartResponder with the new address, the other two
// through Start.
TEST_F(SupervisorNetworkTest, ANetworkChangeRestartsTheConfiguredServicesOnTheNewAddress) {
    struct Case {
        const char* what;
        CommandLineSettings settings;
        std::vector<std::string> lines;
        std::vector<std::string> calls;
    };
    CommandLineSettings all;
    CommandLineSettings noResponders;
    noResponders.llmnrPort = noResponders.mdnsPort = 0;
    CommandLineSettings noTerminal;
    noTerminal.telnetPort = noTerminal.plcPort = noTerminal.thriftPort = 0;
    const Case cases[] = {
        {"all", all,
         Join(Steps({"Terminal", "WebServer", "LLMNR", "mDNS"}, "Stopping", "Stopped"),
              Steps({"LLMNR", "mDNS", "WebServer", "Terminal"}, "Starting", "Started")),
         {"terminal:Stop", "web:Stop", "llmnr:Stop", "mdns:Stop", "llmnr:StartResponder 192.168.1.50",
          "mdns:StartResponder 192.168.1.50", "web:Start", "terminal:Start"}},
        {"responders 0", noResponders,
         Join(Steps({"Terminal", "WebServer"}, "Stopping", "Stopped"),
              Steps({"WebServer", "Terminal"}, "Starting", "Started")),
         {"terminal:Stop", "web:Stop", "web:Start", "terminal:Start"}},
        {"terminal ports 0", noTerminal,
         Join(Steps({"WebServer", "LLMNR", "mDNS"}, "Stopping", "Stopped"),
              Steps({"LLMNR", "mDNS", "WebServer"}, "Starting", "Started")),
         {"web:Stop", "llmnr:Stop", "mdns:Stop", "llmnr:StartResponder 192.168.1.50",
          "mdns:StartResponder 192.168.1.50", "web:Start"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        iface.SetLive("192.168.1.10", "255.255.255.0", "192.168.1.1", 0);
        StartRun(c.settings);
        (void)journal.Take();
        testing::internal::CaptureStdout();
        ChangeAddress("192.168.1.50");
        EXPECT_EQ(ServiceLines(testing::internal::GetCapturedStdout()), c.lines);
        EXPECT_EQ(journal.Take(), c.calls);
        // Nothing else is touched.
        EXPECT_TRUE(hmi->IsStarted());
        EXPECT_EQ(supervisor->GetRunState(), Supervisor::Running);
        StopRun();
        supervisor.Reset();
    }
}

// A responder that cannot open its port at start-up is logged and left off;
// the program runs on, and the next address change starts it again.
TEST_F(SupervisorNetworkTest, AResponderThatCannotStartIsLeftOffUntilTheNextAddressChange) {
    for (RecordingService* refused : {llmnr.Get(), mdns.Get()}) {
        // The log's name for the responder, which differs from the lower-case one in the journal.
        const std::string label = refused == llmnr.Get() ? "LLMNR" : "mDNS";
        SCOPED_TRACE(label);
        refused->refuseStart = true;
        iface.SetLive("192.168.1.10", "255.255.255.0", "192.168.1.1", 0);
        testing::internal::CaptureStdout();
        StartRun(CommandLineSettings{});
        const std::vector<std::string> lines = ServiceLines(testing::internal::GetCapturedStdout());
        EXPECT_NE(std::find(lines.begin(), lines.end(),
                            label + ": could not start; it stays off until the next address change"),
                  lines.end());
        EXPECT_EQ(std::find(lines.begin(), lines.end(), label + ": Started"), lines.end());
        EXPECT_FALSE(refused->IsStarted());
        EXPECT_TRUE(web->IsStarted());
        EXPECT_TRUE(hmi->IsStarted());
        // refuseStart is still set here. The responder comes up all the same, because the restart
        // calls StartResponder and not Start.
        ChangeAddress("192.168.1.50");
        EXPECT_TRUE(refused->IsStarted());
        StopRun();
        EXPECT_FALSE(refused->IsStarted());
        supervisor.Reset();
        // Both rounds use the same service objects, so the flag is cleared before the other
        // responder's turn.
        refused->refuseStart = false;
    }
}

// The address change runs on a second thread and is held inside the web server's Stop while this
// thread asks for the Supervisor's state. A lock held across that stop would keep the question
// from returning, as the gate is opened only afterwards.
TEST_F(SupervisorNetworkTest, ARestartDoesNotHoldTheObjectLock) {
    StartRun(CommandLineSettings{});
    Gate gate;
    // Set before the monitor thread starts, since the pointer itself is not atomic.
    web->stopGate = &gate;
    std::thread monitor([&] { ChangeAddress("192.168.1.60"); });
    ASSERT_TRUE(Eventually([&] { return web->stopEntered.load(); }));
    // While the web server is being stopped by the restart.
    EXPECT_TRUE(ReturnsInTime([&] { (void)supervisor->GetCurrentState(); }));
    // The check above is an EXPECT, so this point is reached even when it fails; otherwise the
    // monitor would stay inside Stop and could not be joined.
    gate.Open();
    monitor.join();
    EXPECT_TRUE(web->IsStarted());
    // The gate ends with this function, while TearDown stops the web server once more, so the
    // pointer must not be left behind.
    web->stopGate = nullptr;
}

// Covers two moments: a change while Run is held in the middle of its stop, and an event that
// arrives after Run has returned.
TEST_F(SupervisorNetworkTest, AChangeDuringOrAfterTheShutdownRestartsNothing) {
    StartRun(CommandLineSettings{});
    Gate gate;
    hmi->stopGate = &gate;
    // Only asks for the stop. The stopping itself happens on the runner thread, which leaves this
    // one free to act while the hmi waits at its gate.
    supervisor->RequestStop();
    // Run is stopping (the front panel, first in the stop order, waits).
    ASSERT_TRUE(Eventually([&] { return hmi->stopEntered.load(); }));
    EXPECT_FALSE(supervisor->AreNetworkServicesRestartable());
    (void)journal.Take();
    // Ethernet is the last to stop, so the interface is still subscribed and the change is
    // delivered; it is the Supervisor that has to ignore it.
    ChangeAddress("192.168.1.70");
    EXPECT_TRUE(journal.Take().empty());
    gate.Open();
    runner.join();

    // A late delivery of an event taken before the handler was removed.
    (void)journal.Take();
    // By now the handler is off the manager's event and the interface has no subscriber, so the
    // event is handed to the handler directly.
    NetworkConfiguration late;
    late.ipNode.address = IPAddress("192.168.1.71");
    testing::internal::CaptureStdout();
    supervisor->ipIsChanged.Invoke(late);
    EXPECT_TRUE(ServiceLines(testing::internal::GetCapturedStdout()).empty());
    EXPECT_TRUE(journal.Take().empty());
    EXPECT_FALSE(web->IsStarted());
    EXPECT_FALSE(terminal->IsStarted());
}

TEST_F(SupervisorNetworkTest, WithoutFactoriesOrInterfaceTheStepsAreSkipped) {
    Supervisor::SetWebServerFactory(nullptr);
    Supervisor::SetHMIFactory(nullptr);
    Supervisor::SetTerminalFactory(nullptr);
    Supervisor::SetMdnsFactory(nullptr);
    Supervisor::SetLlmnrFactory(nullptr);
    // No interface is passed, unlike in StartRun, and so no Ethernet manager is made.
    SharedPtr<Supervisor> bare = MakeShared<Supervisor>(context, CommandLineSettings{});
    ASSERT_TRUE(bare);
    EXPECT_FALSE(bare->webServer);
    EXPECT_FALSE(bare->hmi);
    EXPECT_FALSE(bare->tcpTransportServer);
    EXPECT_FALSE(bare->mdnsServer);
    EXPECT_FALSE(bare->llmnrServer);
    EXPECT_FALSE(bare->ethernet);
    testing::internal::CaptureStdout();
    // The stop is requested before Run, so Run can be called on this thread and still returns; a
    // request that comes early is not lost.
    bare->RequestStop();
    int32_t result = -1;
    EXPECT_TRUE(bare->Run(result));
    EXPECT_TRUE(ServiceLines(testing::internal::GetCapturedStdout()).empty());
}

// The whole road of a change that a client requests, with the kernel as the
// peer in a private network namespace: the change waits for its reply, the
// engine applies it with the real "ip", the kernel reports the new address
// to the monitor, the Ethernet manager raises its event, and the Supervisor
// restarts the services on the new address.
void RequestedChangeRoad(NetworkAbstractionLayerNs::test::ChildReport& report) {
    using NetworkAbstractionLayerNs::LinuxStack;
    // The device's files under a private root; its commands are the real ones.
    NetworkAbstractionLayerNs::test::TemporarySystemRoot root;
    if (!NetworkAbstractionLayerNs::test::StaticVethDevice(report, root)) {
        return;
    }
    const std::string dataFile = root.Path().string() + "/data/interfaces";
    // Only the first of the three places has a name, and it is the one fetched below with index 0.
    const std::string names[3] = {"zulnet0", "", ""};
    LinuxStack stack(dataFile, root.Path().string() + "/defaults/interfaces", names);
    report.Check(stack.startIfaceMonitorTask(-1, -1), "the monitor starts");

    FakeContext context;
    // The factories from SetUp are in force here as well, so this Supervisor also works with the
    // recording services and the journal can be used to follow it.
    SharedPtr<Supervisor> supervisor = MakeShared<Supervisor>(context, CommandLineSettings{}, stack.FindInterfaceByIndex(0));
    // The start-up's build phase.
    supervisor->ethernet->Build(supervisor);
    std::thread runner([&] {
        int32_t result = -1;
        (void)supervisor->Run(result);
    });
    report.Check(Eventually([&] { return supervisor->GetRunState() == Supervisor::Running; }), "the Supervisor runs");
    (void)journal.Take();

    NetworkConfiguration requested;
    requested.ipNode.address = IPAddress("10.88.0.7");
    requested.ipNode.netmask = IPAddress("255.255.255.0");
    requested.ipNode.gateway = IPAddress("0.0.0.0");
    // Stands for the reply to the client and is resolved by hand below. The item has to be Applied
    // as soon as MarkResolved returns, so that check does not poll.
    auto reply = MakeShared<VivedOzuzoveDezezazudNs::PromiseSource<int32_t>>(true);
    auto item = MakeShared<NetworkCfgWorkItem>(requested, SharedPtr<VivedOzuzoveDezezazudNs::PromiseBase>(reply));
    report.Check(supervisor->ethernet->SubmitConfiguration(item), "the change is accepted");
    report.Check(item->GetCurrentState() == NetworkCfgWorkingItemState::Created, "it waits for its reply");
    // The reply has been written.
    (void)reply->MarkResolved(1);
    report.Check(item->GetCurrentState() == NetworkCfgWorkingItemState::Applied, "applied once the reply is out");
    // The kernel's report arrives through the monitor in its own time, so this one polls. Each
    // round empties the journal, but the single call looked for is enough to end the wait. The
    // restart starts mDNS after LLMNR, so seeing it means that LLMNR has had its turn.
    report.Check(Eventually([&] {
                     std::vector<std::string> calls = journal.Take();
                     for (const std::string& call : calls) {
                         if (call == "mdns:StartResponder 10.88.0.7") {
                             return true;
                         }
                     }
                     return false;
                 }),
                 "the responders restart on the new address");
    report.Check(supervisor->ethernet->GetCurrentConfiguration().ipNode.address.ToString() == "10.88.0.7",
                 "the manager's configuration is the new one");
    const std::string addresses = NetworkAbstractionLayerNs::test::ChildReport::Output("ip -4 addr show dev zulnet0");
    report.Check(addresses.find("inet 10.88.0.7/24") != std::string::npos &&
                     addresses.find("inet 10.88.0.2/") == std::string::npos,
                 "the kernel has the new address only:\n" + addresses);
    std::ifstream saved(dataFile);
    // The extra parentheses around the first iterator keep the line from being read as the
    // declaration of a function.
    const std::string file((std::istreambuf_iterator<char>(saved)), std::istreambuf_iterator<char>());
    report.Check(file == "iface zulnet0 inet static\n\taddress 10.88.0.7\n\tbroadcast +\n\tnetmask 255.255.255.0\n",
                 "the interfaces file keeps the change:\n" + file);
    // The runner uses this function's locals by reference, so it has to end before they go.
    supervisor->RequestStop();
    runner.join();
}

TEST_F(SupervisorNetworkTest, ARequestedChangeInAPrivateNetworkReachesTheKernelAndRestartsTheServices) {
    NetworkAbstractionLayerNs::test::RunInPrivateNetwork(RequestedChangeRoad);
}

}  // namespace

}  // namespace supervisor_network_test
