// Running the built program in tests: through the shell, or as a child with
// its own working folder and environment whose output is read while it runs.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

struct Outcome {
    int status = -1;
    std::string output;
};

std::string Quote(const std::string& text);
// Runs the command line through the shell; standard error is left out.
Outcome RunCommand(const std::string& command);
std::string ProgramCommand(const std::vector<std::string>& arguments, const std::string& prefix = "");

struct ThreadFacts {
    int policy = -1;   // the kernel's scheduling policy
    std::string cpus;  // Cpus_allowed_list
};

// Threads of the process by name (as the kernel keeps it, 15 characters).
std::multimap<std::string, ThreadFacts> ThreadsOf(pid_t pid);

bool HasSysNice();
bool HaveCapsh();

// The output with the log print's "[<20-wide clock>] " prefix taken off each line.
std::string WithoutLogStamps(const std::string& output);

// The program started in a folder with ZUL_SIMROOT set, its standard output
// (and error) read through a pipe; its LLMNR, mDNS, configuration, telnet,
// PLC and web server ports are 0 unless the arguments give others. A launcher (such as taskset and its options) runs
// the program in its own process, which it replaces.
class RunningProgram {
public:
    RunningProgram(const std::string& folder, const std::string& simulationRoot,
                   const std::vector<std::string>& arguments, const std::vector<std::string>& launcher = {});
    ~RunningProgram();
    RunningProgram(const RunningProgram&) = delete;
    RunningProgram& operator=(const RunningProgram&) = delete;

    pid_t Pid() const { return pid_; }
    // Waits until the output holds a line that is exactly text after its
    // log stamp, or the process closed its output, or the time ran out.
    bool WaitForLine(const std::string& text, std::chrono::seconds limit);
    // Waits until the process has ended; its exit status, or -1 when it was
    // killed by a signal or did not end in time (it is killed then).
    int WaitForExit(std::chrono::seconds limit);
    // What the program has written so far.
    std::string Output() const;

private:
    // A thread of its own reads the output as it comes, so a program that
    // logs much while the test is busy elsewhere never blocks on a full pipe.
    void Drain();

    pid_t pid_ = -1;
    int out_ = -1;
    bool reaped_ = false;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::condition_variable grown_;
    bool closed_ = false;     // guarded by mutex_
    std::string output_;      // guarded by mutex_
    std::thread reader_;
};

// A fresh simulated tree of the board in a new temporary folder, removed
// when the object goes.
class GeneratedTree {
public:
    explicit GeneratedTree(const std::string& board);
    ~GeneratedTree();
    GeneratedTree(const GeneratedTree&) = delete;
    GeneratedTree& operator=(const GeneratedTree&) = delete;

    bool Ok() const { return ok_; }
    const std::string& Root() const { return root_; }
    // The program's working folder in the tree.
    std::string WorkingFolder() const { return root_ + "/home/root/zul"; }

private:
    std::string folder_;
    std::string root_;
    bool ok_ = false;
};

namespace NetworkAbstractionLayerNs::test {
class ChildReport;
}

// Program tests in a private network (RunInPrivateNetwork): the device's
// Ethernet link "eth0", one end of a veth pair, up with address/24.
bool MakeLink(NetworkAbstractionLayerNs::test::ChildReport& report, const std::string& address = "10.77.1.2");

// A generated R510Q running the program with its web server on webPort and
// the further arguments; started when it logged "Started" (within two minutes).
struct WebProgram {
    WebProgram(NetworkAbstractionLayerNs::test::ChildReport& report, const std::string& webPort,
               const std::vector<std::string>& more);
    // SIGTERM, then the exit with 0.
    void Stop(NetworkAbstractionLayerNs::test::ChildReport& report);
    GeneratedTree tree;
    std::optional<RunningProgram> program;
    bool started = false;
};

// How often what occurs in text.
std::size_t Count(const std::string& text, const std::string& what);

// Two CPUs this process may use, as "a,b" (the running job classifies on
// exactly two); empty when there are fewer.
std::string TwoCpus();

// Reads the program's output until it holds the text count times, at most a
// minute (scaled for slow machines and emulation).
bool OutputHolds(RunningProgram& program, const std::string& text, std::size_t count = 1);

// Only root gets a private network without a user namespace: in one, the
// program would find CAP_SYS_NICE that the kernel does not honour.
#define SKIP_UNLESS_ROOT()                                                     \
    if (::geteuid() != 0) {                                                    \
        GTEST_SKIP() << "the program runs in a private network only as root"; \
    }
