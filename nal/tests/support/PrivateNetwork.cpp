// The test program started again inside a private network namespace, and
// the report that run writes back through a pipe.
#include "PrivateNetwork.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "NalTestSupport.hpp"

namespace NetworkAbstractionLayerNs::test {

namespace {

// Set in the run inside the namespace: the descriptor its report goes to.
constexpr const char* ReportFdVariable = "ZUL_PRIVATE_NETWORK_REPORT_FD";
constexpr const char* SkipMark = "SKIP: ";

// Root of a new network namespace; when not root, of a user namespace too,
// mapped so that "ip" keeps its rights inside.
bool EnterPrivateNetwork(std::string& reason) {
    if (::geteuid() == 0) {
        if (::unshare(CLONE_NEWNET) == 0) {
            return true;
        }
    } else {
        // Read before unshare: in the new user namespace both ids show as the overflow id until
        // the maps are written. For uid 1000 the map line is "0 1000 1", which makes that user
        // root inside.
        const uid_t uid = ::geteuid();
        const gid_t gid = ::getegid();
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0) {
            // Must come before gid_map, which the kernel does not let an unprivileged process
            // write while setgroups is still allowed.
            std::ofstream("/proc/self/setgroups") << "deny";
            std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
            std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
            return true;
        }
    }
    reason = std::string("private network namespaces are not allowed here: ") + std::strerror(errno);
    return false;
}

void WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
        if (wrote <= 0) {
            return;
        }
        done += static_cast<size_t>(wrote);
    }
}

}  // namespace

void ChildReport::Check(bool holds, const std::string& what) {
    if (!holds) {
        text << "failed: " << what << "\n";
        failed = true;
    }
}

bool ChildReport::Run(const std::string& command) {
    const bool ran = std::system((command + " >/dev/null 2>&1").c_str()) == 0;
    Check(ran, "command: " + command);
    return ran;
}

// Only standard output is collected and the exit status is dropped, so a command that cannot be
// started and one that prints nothing both give an empty string.
std::string ChildReport::Output(const std::string& command) {
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r"); pipe != nullptr) {
        char block[512];
        for (size_t count; (count = std::fread(block, 1, sizeof block, pipe)) > 0;) {
            output.append(block, count);
        }
        ::pclose(pipe);
    }
    return output;
}

void ChildReport::Skip(const std::string& reason) {
    text << reason;
    skipped = true;
}

VethPeer::VethPeer(ChildReport& report, const std::string& local, const std::string& localCidr,
                   const std::string& peer, const std::string& peerCidr) {
    // The redirection matters: the background process would otherwise keep the pipe of Output
    // open, and the read would last until sleep ends. unshare replaces itself with sleep, so the
    // printed pid is the one that holds the namespace.
    pid = ChildReport::Output("unshare -n sleep 600 >/dev/null 2>&1 & echo $!");
    while (!pid.empty() && pid.back() == '\n') {
        pid.pop_back();
    }
    // The namespace exists once the sleeping process has entered it.
    const std::string own = ChildReport::Output("readlink /proc/self/ns/net");
    bool entered = false;
    // Up to 200 looks with 10 ms between them, so about two seconds plus the time of the commands.
    for (int attempt = 0; !pid.empty() && attempt < 200 && !entered; ++attempt) {
        entered = ChildReport::Output("readlink /proc/" + pid + "/ns/net") != own;
        if (!entered) {
            ::usleep(10000);
        }
    }
    const std::string inside = Inside();
    // The chain stops at the first command that fails, so the report names that one and not its
    // consequences. The pair must exist before either end gets an address, and each end must be up
    // before its route is added.
    ready = entered && report.Run("ip link add " + local + " type veth peer name " + peer + " netns " + pid) &&
            report.Run("ip addr add " + localCidr + " dev " + local) &&
            report.Run("ip link set " + local + " multicast on up") &&
            report.Run("ip route replace 224.0.0.0/4 dev " + local) &&
            report.Run(inside + "ip addr add " + peerCidr + " dev " + peer) &&
            report.Run(inside + "ip link set " + peer + " multicast on up") && report.Run(inside + "ip link set lo up") &&
            report.Run(inside + "ip route add 224.0.0.0/4 dev " + peer);
    report.Check(ready, "the other host is set up");
}

VethPeer::~VethPeer() {
    if (!pid.empty()) {
        (void)ChildReport::Output("kill " + pid);
    }
}

// Only the network namespace is changed, so commands see the same files; in a pipeline each part
// needs its own prefix.
std::string VethPeer::Inside() const { return "nsenter -t " + pid + " -n "; }

void RunInPrivateNetwork(const std::function<void(ChildReport&)>& body) {
    // Both processes come through here: the first finds the variable unset, starts the program
    // again and waits, and the second finds it set and runs the body.
    if (const char* fdText = std::getenv(ReportFdVariable); fdText != nullptr) {
        const int reportFd = std::atoi(fdText);
        // Inside the namespace: the body runs here and its report goes back.
        ChildReport report;
        if (report.Run("ip link set lo up")) {
            body(report);
        }
        const std::string text = report.text.str();
        // A failed check outweighs a skip: without the mark the first process does not skip, so a
        // body that fails and then skips is still shown as failed.
        WriteAll(reportFd, report.skipped && !report.failed ? SkipMark + text : text);
        ::close(reportFd);
        EXPECT_FALSE(report.failed) << text;
        return;
    }

    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    ASSERT_NE(test, nullptr);
    const std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
    char program[PATH_MAX] = {};
    // readlink adds no terminator; the zeroed buffer and the byte held back supply it.
    const ssize_t length = ::readlink("/proc/self/exe", program, sizeof program - 1);
    ASSERT_GT(length, 0);
    int channel[2];
    ASSERT_EQ(::pipe(channel), 0);
    (void)::fcntl(channel[0], F_SETFD, FD_CLOEXEC);
    const std::string fdSetting = std::to_string(channel[1]);
    std::vector<char*> arguments = {program, const_cast<char*>(filter.c_str()), nullptr};

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The copy only enters the namespace and starts the program again.
        std::string reason;
        if (!EnterPrivateNetwork(reason)) {
            WriteAll(channel[1], SkipMark + reason);
            ::_exit(0);
        }
        ::setenv(ReportFdVariable, fdSetting.c_str(), 1);
        ::execv(program, arguments.data());
        WriteAll(channel[1], std::string("failed: cannot start the test program again: ") + std::strerror(errno));
        ::_exit(127);
    }
    ::close(channel[1]);
    std::string text;
    char block[512];
    // The end of file comes only when every write end is closed, hence the close just before.
    // Reading ahead of waitpid keeps a child with a report larger than the pipe from blocking
    // while the parent waits for it.
    for (ssize_t count; (count = ::read(channel[0], block, sizeof block)) > 0;) {
        text.append(block, static_cast<size_t>(count));
    }
    ::close(channel[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (text.rfind(SkipMark, 0) == 0) {
        GTEST_SKIP() << text.substr(std::strlen(SkipMark));
    }
    ASSERT_TRUE(WIFEXITED(status)) << "the run in the namespace ended abnormally\n" << text;
    EXPECT_EQ(WEXITSTATUS(status), 0) << text;
}

bool StaticVethDevice(ChildReport& report, const TemporarySystemRoot& root) {
    // Called directly and not through Run, because a kernel without veth is a reason to skip and
    // not a failed check.
    if (std::system("ip link add zulnet0 type veth peer name zulnet1 >/dev/null 2>&1") != 0) {
        report.Skip("no veth interface can be made in the namespace");
        return false;
    }
    if (!report.Run("ip link set zulnet0 up") || !report.Run("ip link set zulnet1 up") ||
        !report.Run("ip addr add 10.88.0.2/24 dev zulnet0")) {
        return false;
    }
    root.Write("/var/run/ifstate", "zulnet0=zulnet0\n");
    // The link leads to the kernel's table for the network namespace of the process that reads it,
    // so the layer sees the routes made here.
    root.Link("/proc/net/route", "/proc/self/net/route");
    for (const char* phase : {"pre-up", "up", "down", "post-down"}) {
        root.MakeFolder(std::string("/etc/network/if-") + phase + ".d");
    }
    root.Write("/defaults/interfaces", "iface zulnet0 inet static\n\taddress 10.88.0.2\n\tnetmask 255.255.255.0\n");
    root.MakeFolder("/data");
    return true;
}

}  // namespace NetworkAbstractionLayerNs::test
