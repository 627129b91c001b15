// The forked child in its private network namespace, and the report it
// writes back through a pipe.
#include "PrivateNetwork.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace NetworkAbstractionLayerNs::test {

namespace {

constexpr int SkipCode = 77;

// Root of a new network namespace; when not root, of a user namespace too,
// mapped so that "ip" keeps its rights inside.
bool EnterPrivateNetwork(std::string& reason) {
    if (::geteuid() == 0) {
        if (::unshare(CLONE_NEWNET) == 0) {
            return true;
        }
    } else {
        const uid_t uid = ::geteuid();
        const gid_t gid = ::getegid();
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0) {
            std::ofstream("/proc/self/setgroups") << "deny";
            std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
            std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
            return true;
        }
    }
    reason = std::string("private network namespaces are not allowed here: ") + std::strerror(errno);
    return false;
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

void RunInPrivateNetwork(const std::function<void(ChildReport&)>& body) {
    int channel[2];
    ASSERT_EQ(::pipe2(channel, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(channel[0]);
        ChildReport report;
        std::string reason;
        if (!EnterPrivateNetwork(reason)) {
            report.Skip(reason);
        } else if (report.Run("ip link set lo up")) {
            body(report);
        }
        const std::string all = report.text.str();
        [[maybe_unused]] const ssize_t wrote = ::write(channel[1], all.data(), all.size());
        ::_exit(report.skipped && !report.failed ? SkipCode : (report.failed ? 1 : 0));
    }
    ::close(channel[1]);
    std::string text;
    char block[512];
    for (ssize_t count; (count = ::read(channel[0], block, sizeof block)) > 0;) {
        text.append(block, static_cast<size_t>(count));
    }
    ::close(channel[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended abnormally\n" << text;
    if (WEXITSTATUS(status) == SkipCode) {
        GTEST_SKIP() << text;
    }
    EXPECT_EQ(WEXITSTATUS(status), 0) << text;
}

}  // namespace NetworkAbstractionLayerNs::test
