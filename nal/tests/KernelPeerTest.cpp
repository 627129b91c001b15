// The kernel as the peer: in a private network namespace of a child process,
// a veth pair is read through the interface requests and the route file, an
// ARP entry is removed, and the monitor reports address changes. The child
// reports its failed checks through a pipe; the machine's own interfaces are
// never touched.
#include <net/if.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>

#include "LinuxStack.hpp"
#include "NalTestSupport.hpp"
#include "PrivateNetwork.hpp"

namespace NetworkAbstractionLayerNs {
namespace kernel_peer_test {
namespace {

using test::ChildReport;
using test::RunInPrivateNetwork;
using test::TemporarySystemRoot;

// True when a route netlink socket bound to the IPv4 address group is open
// in this namespace (the monitor listens).
bool AddressListenerOpen() {
    std::ifstream table("/proc/self/net/netlink");
    std::string line;
    std::getline(table, line);  // titles
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string socket, protocol, port, groups;
        fields >> socket >> protocol >> port >> groups;
        if (protocol == "0" && groups == "00000010") {
            return true;
        }
    }
    return false;
}

template <typename Condition>
bool WaitUntil(Condition condition) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        ::usleep(10000);
    }
    return true;
}

struct Counter {
    std::mutex mutex;
    std::condition_variable changed;
    int calls = 0;
    int32_t slot = -1;
};

void Count(int32_t slot, int32_t event, void* context) {
    auto* counter = static_cast<Counter*>(context);
    std::lock_guard<std::mutex> lock(counter->mutex);
    if (event == AddressChanged) {
        ++counter->calls;
        counter->slot = slot;
    }
    counter->changed.notify_all();
}

bool WaitForCalls(Counter& counter, int calls) {
    std::unique_lock<std::mutex> lock(counter.mutex);
    return counter.changed.wait_for(lock, std::chrono::seconds(20), [&] { return counter.calls >= calls; });
}

// The number of calls and the slot of the last one.
std::pair<int, int32_t> Calls(Counter& counter) {
    std::lock_guard<std::mutex> lock(counter.mutex);
    return {counter.calls, counter.slot};
}

void CheckKernelReads(ChildReport& report, LinuxStack& stack) {
    INetIFace* first = stack.FindInterfaceByIndex(0);
    INetIFace* third = stack.FindInterfaceByIndex(2);
    report.Check(first != nullptr && third != nullptr && stack.FindInterfaceByIndex(1) == nullptr,
                 "slots 0 and 2 held, slot 1 empty");
    if (first == nullptr || third == nullptr) {
        return;
    }
    NetIFaceConfiguration c;
    first->GetStoredHWConfiguration(c);
    report.Check(c.index == static_cast<int32_t>(::if_nametoindex("nala")), "kernel index of nala");
    const uint8_t mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    report.Check(c.macAddress.hasValue && std::memcmp(c.macAddress.octets, mac, 6) == 0, "hardware address");
    report.Check(c.address.HasValue() && c.address.ToString() == "10.6.0.1", "address " + c.address.ToString());
    report.Check(c.netmask.ToString() == "255.255.255.0", "netmask " + c.netmask.ToString());
    report.Check(c.gateway.ToString() == "10.6.0.254", "gateway from the kernel's route file " + c.gateway.ToString());
    report.Check(c.dhcp == 0 && !c.isUp, "no DHCP client, not recorded up");

    NetIFaceConfiguration bare;
    third->GetHWConfiguration(bare);
    report.Check(bare.index == static_cast<int32_t>(::if_nametoindex("nalb")), "kernel index of nalb");
    report.Check(bare.address.HasValue() && bare.address.ToString() == "0.0.0.0", "no IPv4 address: 0.0.0.0");
    report.Check(bare.netmask.HasValue() && bare.netmask.ToString() == "0.0.0.0", "no IPv4 netmask: 0.0.0.0");
    report.Check(bare.gateway.ToString() == "0.0.0.0", "no default route");

    const IPAddress neighbour("10.6.0.9");
    report.Check(first->DeleteArpEntry(neighbour) == 0, "ARP entry removed");
    report.Check(ChildReport::Output("ip neigh show 10.6.0.9 dev nala").empty(), "ARP entry gone from the kernel");
    report.Check(first->DeleteArpEntry(neighbour) < 0, "second removal fails");
}

void CheckMonitor(ChildReport& report, LinuxStack& stack) {
    Counter first;
    Counter third;
    INetIFace* ethernet = stack.FindInterfaceByIndex(0);
    INetIFace* usb = stack.FindInterfaceByIndex(2);
    if (ethernet == nullptr || usb == nullptr) {
        return;
    }
    report.Check(ethernet->Subscribe(AddressChanged, &Count, &first), "subscribe slot 0");
    report.Check(usb->Subscribe(AddressChanged, &Count, &third), "subscribe slot 2");
    report.Check(stack.startIfaceMonitorTask(-1, -1), "monitor started");
    report.Check(!stack.startIfaceMonitorTask(-1, -1), "monitor not started twice");
    if (!WaitUntil(AddressListenerOpen)) {
        report.Check(false, "monitor listens for IPv4 address changes");
        return;
    }
    // The loopback address comes first; the kernel reports in order, so once
    // the later events have arrived it has been handled too.
    report.Run("ip addr add 10.7.0.1/8 dev lo");
    report.Run("ip addr add 10.8.0.1/24 dev nalb");
    report.Check(WaitForCalls(third, 1), "address added on nalb reported");
    report.Run("ip addr add 10.6.0.2/24 dev nala");
    report.Check(WaitForCalls(first, 1), "address added on nala reported");
    report.Check(Calls(third) == std::make_pair(1, 2), "nalb's change reported once to slot 2");
    report.Check(Calls(first) == std::make_pair(1, 0), "loopback change reported to nobody");

    report.Run("ip addr del 10.8.0.1/24 dev nalb");
    report.Check(WaitForCalls(third, 2), "address deleted on nalb reported");
}

void InterfacesAndMonitor(ChildReport& report) {
    if (std::system("ip link add nala type veth peer name nalb >/dev/null 2>&1") != 0) {
        report.Skip("cannot make a veth pair with ip (iproute2 and veth needed)");
        return;
    }
    bool ready = report.Run("ip link set nala address 02:11:22:33:44:55") && report.Run("ip link set nala up") &&
                 report.Run("ip link set nalb up") && report.Run("ip addr add 10.6.0.1/24 dev nala") &&
                 report.Run("ip route add default via 10.6.0.254 dev nala") &&
                 report.Run("ip neigh add 10.6.0.9 lladdr 02:00:00:00:00:09 dev nala nud permanent");
    if (!ready) {
        return;
    }
    {
        // The system files under a private root; the route file is the kernel's.
        TemporarySystemRoot root;
        root.Link("/proc/net/route", "/proc/self/net/route");
        const std::string names[3] = {"nala", "", "nalb"};
        LinuxStack stack("/data/interfaces", "/defaults/interfaces", names);
        CheckKernelReads(report, stack);
        CheckMonitor(report, stack);
    }
    // Destroying the stack woke, joined and closed the monitor.
    report.Check(!AddressListenerOpen(), "monitor socket closed with the stack");
}

TEST(KernelPeer, InterfacesAndAddressMonitorInAPrivateNetwork) { RunInPrivateNetwork(InterfacesAndMonitor); }

}  // namespace
}  // namespace kernel_peer_test
}  // namespace NetworkAbstractionLayerNs
