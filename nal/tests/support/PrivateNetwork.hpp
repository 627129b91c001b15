// Tests that need the kernel's network stack as their peer run their body in
// a private network namespace, so that the machine's own interfaces are never
// touched: the test program starts itself again for the one test inside a new
// namespace (a fresh process, since a forked copy of a process that runs
// threads may not start threads of its own), and that run reports its
// findings to the test in the first process.
#pragma once

#include <functional>
#include <sstream>
#include <string>

namespace NetworkAbstractionLayerNs::test {

// What the child found.
class ChildReport {
public:
    // A check that does not hold fails the test with its text.
    void Check(bool holds, const std::string& what);
    // Runs a shell command, output discarded; a failure is a failed check.
    bool Run(const std::string& command);
    // The standard output of a shell command.
    static std::string Output(const std::string& command);
    // Ends the test as skipped with the reason (the body returns after it).
    void Skip(const std::string& reason);

private:
    friend void RunInPrivateNetwork(const std::function<void(ChildReport&)>& body);
    std::ostringstream text;
    bool failed = false;
    bool skipped = false;
};

// Another host on the link, inside a private network: a network namespace of
// its own (held by a sleeping process) behind a veth pair, with an address
// on each side and the multicast route on both. Commands run there behind
// Inside(). The namespace goes with the object.
class VethPeer {
public:
    // localCidr and peerCidr as "10.8.0.1/24"; the pair's ends are named
    // local and peer.
    VethPeer(ChildReport& report, const std::string& local, const std::string& localCidr, const std::string& peer,
             const std::string& peerCidr);
    ~VethPeer();
    VethPeer(const VethPeer&) = delete;
    VethPeer& operator=(const VethPeer&) = delete;

    // The prefix that runs a shell command inside the other host.
    std::string Inside() const;
    bool Ready() const { return ready; }

private:
    std::string pid;
    bool ready = false;
};

// Runs the body in a new network namespace (and a user namespace when not
// root) whose loopback interface is up, in the test program started again
// for the calling test. Failed checks fail the test; where namespaces are not
// allowed, or the body skips, the test is skipped with the reason.
void RunInPrivateNetwork(const std::function<void(ChildReport&)>& body);

class TemporarySystemRoot;
// Inside a private network: a veth pair "zulnet0"/"zulnet1", both up, with
// 10.88.0.2/24 on zulnet0, and root laid out as a device whose Ethernet
// interface is zulnet0 with that static address (interface state, hook
// folders, defaults, an empty data folder). False when it cannot be made:
// the report then holds the skip or the failure.
bool StaticVethDevice(ChildReport& report, const TemporarySystemRoot& root);

}  // namespace NetworkAbstractionLayerNs::test
