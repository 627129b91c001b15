// Tests that need the kernel's network stack as their peer run their body in
// a forked child inside a private network namespace, so that the machine's
// own interfaces are never touched. The child reports its failed checks to
// the test in the parent.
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

// Runs the body in a forked child in a new network namespace (and a user
// namespace when not root) whose loopback interface is up. Called by a
// test: failed checks fail it; where namespaces are not allowed, or the body
// skips, the test is skipped with the reason.
void RunInPrivateNetwork(const std::function<void(ChildReport&)>& body);

}  // namespace NetworkAbstractionLayerNs::test
