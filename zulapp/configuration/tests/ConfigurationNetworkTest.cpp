// The network methods of the configuration interface in a private network
// namespace: a dummy interface made with iproute2 (or a bridge where the
// kernel has no dummy) is the device's Ethernet interface, driven by the
// real network layer. Requests are checked, the
// same configuration changes nothing, and an accepted change reaches the
// kernel only once the test, playing the driver, reports the reply sent.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "ConfigurationTestSupport.hpp"
#include "EthernetManager.hpp"
#include "LinuxStack.hpp"
#include "NalTestSupport.hpp"
#include "PrivateNetwork.hpp"

namespace configuration_network_test {

using namespace configtest;
using NetworkAbstractionLayerNs::test::ChildReport;
using Settings = ConfigurationInterface::NetworkSettings;
using VivedOzuzoveDezezazudNs::PromiseBase;
using VivedOzuzoveDezezazudNs::PromiseSource;

constexpr const char* Iface = "zulcfg0";

// The reply's promise as the driver holds it.
static SharedPtr<PromiseSource<int32_t>> Reply() { return MakeShared<PromiseSource<int32_t>>(true); }

static Settings Static(const char* address, const char* netmask, const char* gateway) {
    return Settings{0, address, netmask, gateway};
}

static std::string Addresses() { return ChildReport::Output(std::string("ip -4 addr show dev ") + Iface); }
static bool Holds(const std::string& addresses, const std::string& cidr) {
    return addresses.find("inet " + cidr + " ") != std::string::npos ||
           addresses.find("inet " + cidr + "\n") != std::string::npos;
}

static void NetworkRoad(ChildReport& report) {
    // A dummy interface; where the kernel has none, a bridge without ports
    // stands in (it takes addresses the same way).
    const std::string add = std::string("ip link add ") + Iface + " type ";
    if (std::system((add + "dummy >/dev/null 2>&1").c_str()) != 0 &&
        std::system((add + "bridge >/dev/null 2>&1").c_str()) != 0) {
        report.Skip("no dummy or bridge interface can be made in the namespace");
        return;
    }
    if (!report.Run(std::string("ip link set ") + Iface + " up") ||
        !report.Run(std::string("ip addr add 10.77.0.2/24 dev ") + Iface)) {
        return;
    }
    // The device's network files under a private root; its commands are the real ones.
    NetworkAbstractionLayerNs::test::TemporarySystemRoot root;
    root.Write("/var/run/ifstate", std::string(Iface) + "=" + Iface + "\n");
    root.Link("/proc/net/route", "/proc/self/net/route");
    for (const char* phase : {"pre-up", "up", "down", "post-down"}) {
        root.MakeFolder(std::string("/etc/network/if-") + phase + ".d");
    }
    root.Write("/defaults/interfaces",
               std::string("iface ") + Iface + " inet static\n\taddress 10.77.0.2\n\tnetmask 255.255.255.0\n");
    root.MakeFolder("/data");
    const std::string names[3] = {Iface, "", ""};
    NetworkAbstractionLayerNs::LinuxStack stack(root.Path().string() + "/data/interfaces",
                                                root.Path().string() + "/defaults/interfaces", names);
    report.Check(stack.startIfaceMonitorTask(-1, -1), "the monitor starts");

    SessionRig rig;
    if (!rig.SetUp()) {
        report.Check(false, "the camera is set up");
        return;
    }
    Supervisor& supervisor = *rig.job.supervisor;
    supervisor.ethernet = MakeShared<EthernetManager>(stack.FindInterfaceByIndex(0));
    EthernetManager& manager = *supervisor.ethernet;
    manager.Build(rig.job.supervisor);
    report.Check(manager.Start(), "the Ethernet manager starts");

    SharedPtr<ConfigurationInterface> client = rig.Client();
    const auto reported = [&](const char* address, const char* netmask, const char* gateway) {
        const ConfigurationInterface::NetworkConfigurationResult got = client->GetNetworkConfiguration();
        const Settings& c = got.currentCfg;
        const bool same = got.returnType == 0 && c.addressingMode == 0 && c.ipAddress == address &&
                          c.netmask == netmask && c.gateway == gateway;
        if (!same) {
            report.Check(false, "reported " + std::to_string(got.returnType) + " " + std::to_string(c.addressingMode) +
                                    " " + c.ipAddress + " " + c.netmask + " " + c.gateway);
        }
        return same;
    };
    report.Check(reported("10.77.0.2", "255.255.255.0", "0.0.0.0"), "the interface's configuration is reported");
    report.Check(client->SetNetworkConfiguration(Static("10.77.0.7", "255.255.255.0", "0.0.0.0"), Reply()) ==
                     Code::NoSession,
                 "no change without a session");
    report.Check(StartSession(*client) == Code::Done, "the session opens");

    const struct {
        const char* what;
        Settings settings;
    } invalid[] = {
        {"a netmask of all ones", Static("10.77.0.7", "255.255.255.255", "0.0.0.0")},
        {"a netmask of zeros", Static("10.77.0.7", "0.0.0.0", "0.0.0.0")},
        {"a netmask with a hole", Static("10.77.0.7", "255.0.255.0", "0.0.0.0")},
        {"a host part of zeros", Static("10.77.0.0", "255.255.255.0", "0.0.0.0")},
        {"a host part of ones", Static("10.77.0.255", "255.255.255.0", "0.0.0.0")},
        {"a gateway outside the subnet", Static("10.77.0.7", "255.255.255.0", "10.78.0.1")},
        {"a gateway equal to the address", Static("10.77.0.7", "255.255.255.0", "10.77.0.7")},
        {"a gateway on the broadcast address", Static("10.77.0.7", "255.255.255.0", "10.77.0.255")},
        {"an empty address", Static("", "255.255.255.0", "0.0.0.0")},
        {"an octet above 255", Static("10.77.0.256", "255.255.255.0", "0.0.0.0")},
    };
    for (const auto& c : invalid) {
        report.Check(client->SetNetworkConfiguration(c.settings, Reply()) == Code::InvalidArgument,
                     std::string(c.what) + " is invalid");
    }
    report.Check(reported("10.77.0.2", "255.255.255.0", "0.0.0.0") && Holds(Addresses(), "10.77.0.2/24"),
                 "nothing changed:\n" + Addresses());

    // The configuration the device has: accepted, nothing pending afterwards.
    report.Check(client->SetNetworkConfiguration(Static("10.77.0.2", "255.255.255.0", "0.0.0.0"), Reply()) == 0,
                 "the current configuration again is accepted");

    // A change waits for its reply; a second one before it is refused.
    const SharedPtr<PromiseSource<int32_t>> reply = Reply();
    report.Check(client->SetNetworkConfiguration(Static("10.77.0.7", "255.255.255.0", "10.77.0.1"), reply) == 0,
                 "a new address is accepted");
    report.Check(client->SetNetworkConfiguration(Static("10.77.0.8", "255.255.255.0", "0.0.0.0"), Reply()) ==
                     Code::NoSession,
                 "a second change before the first reply is refused");
    const std::string before = Addresses();
    report.Check(Holds(before, "10.77.0.2/24") && !Holds(before, "10.77.0.7/24"),
                 "the kernel keeps the old address until the reply is out:\n" + before);
    (void)reply->MarkResolved(1);
    const std::string after = Addresses();
    report.Check(Holds(after, "10.77.0.7/24") && !Holds(after, "10.77.0.2/24"),
                 "the kernel has the new address once the reply is out:\n" + after);
    report.Check(reported("10.77.0.7", "255.255.255.0", "10.77.0.1"), "the new configuration is reported");

    // DHCP whatever the texts, for mode 3 and for an absent mode: accepted;
    // left pending here (its reply never goes out) and dropped by the stop.
    for (const int32_t mode : {3, 129}) {
        report.Check(client->SetNetworkConfiguration(Settings{mode, "x", "", "1.2.3.999"}, Reply()) == 0,
                     "DHCP is accepted with texts that do not parse (mode " + std::to_string(mode) + ")");
        report.Check(manager.Stop() && manager.Start(), "the manager restarts");
    }
    report.Check(reported("10.77.0.7", "255.255.255.0", "10.77.0.1") && Holds(Addresses(), "10.77.0.7/24"),
                 "a change whose reply never went out is not applied:\n" + Addresses());

    report.Check(EndSession(*client) == Code::Done, "the session ends");
    client.Reset();
    (void)manager.Stop();
    supervisor.ethernet.Reset();
    rig.TearDown();
}

TEST(NetworkMethods, ChangesAreCheckedAndReachTheKernelOnlyAfterTheReply) {
    NetworkAbstractionLayerNs::test::RunInPrivateNetwork(NetworkRoad);
}

}  // namespace configuration_network_test
