/*
 * Runs the built program for tests and observes it from outside. Short runs go through the shell
 * as a quoted command line; long ones are a forked child whose output a reader thread gathers into
 * a buffer. That buffer, its closed flag and a condition variable under one mutex link the reader
 * to the waiting calls, which search the text or wait for its end. Other helpers generate a
 * temporary device tree, read thread facts from /proc, and set up a network link. WebProgram joins
 * tree and child: the tree must exist before the program starts and outlive it.
 */
#include "ProgramTestSupport.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/capability.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "PrivateNetwork.hpp"
#include "TestPaths.hpp"

// Makes one shell word of any text. Nothing is special within single quotes except the quote
// itself, so that one closes the string, adds an escaped quote and opens it again: it's becomes
// 'it'\''s'.
std::string Quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

// Reads to the end of the output before pclose, so a command that writes much cannot block on a
// full pipe. The status stays -1 when the pipe cannot be opened, and is -1 too when the shell was
// ended by a signal.
Outcome RunCommand(const std::string& command) {
    Outcome run;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return run;
    }
    char chunk[4096];
    std::size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) {
        run.output.append(chunk, got);
    }
    const int status = ::pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// The prefix goes in unquoted, so it can hold shell syntax such as a variable assignment, and it
// must bring its own trailing blank.
std::string ProgramCommand(const std::vector<std::string>& arguments, const std::string& prefix) {
    std::string command = prefix + Quote(testpaths::TargetFile("zulapp"));
    for (const std::string& argument : arguments) {
        command += " " + Quote(argument);
    }
    return command;
}

// Looks at the effective set, the one the kernel checks. A failed call counts as not having the
// capability.
bool HasSysNice() {
    cap_t capabilities = cap_get_proc();
    cap_flag_value_t value = CAP_CLEAR;
    const bool ok = capabilities != nullptr && cap_get_flag(capabilities, CAP_SYS_NICE, CAP_EFFECTIVE, &value) == 0;
    if (capabilities != nullptr) {
        cap_free(capabilities);
    }
    return ok && value == CAP_SET;
}

bool HaveCapsh() { return RunCommand("command -v capsh >/dev/null 2>&1 && echo yes").output == "yes\n"; }

// Each line comes back with a newline, even a last one that had none yet.
std::string WithoutLogStamps(const std::string& output) {
    std::istringstream lines(output);
    std::string line;
    std::string result;
    while (std::getline(lines, line)) {
        // "[" + 20 characters + "] "
        if (line.size() >= 23 && line[0] == '[' && line[21] == ']' && line[22] == ' ') {
            line.erase(0, 23);
        }
        result += line + "\n";
    }
    return result;
}

// A multimap, since several threads may share a name. Threads can end while the listing is read;
// an unreadable process gives an empty map.
std::multimap<std::string, ThreadFacts> ThreadsOf(pid_t pid) {
    std::multimap<std::string, ThreadFacts> threads;
    const std::string base = "/proc/" + std::to_string(pid) + "/task/";
    DIR* folder = ::opendir(base.c_str());
    if (folder == nullptr) {
        return threads;
    }
    while (dirent* entry = ::readdir(folder)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        const std::string task = base + entry->d_name;
        std::string name;
        // Extraction stops at the first blank, so a thread called "a b" is listed under "a".
        std::ifstream(task + "/comm") >> name;
        ThreadFacts facts;
        // Field 41 of stat is the policy; the name in field 2 may hold blanks.
        std::string stat;
        std::getline(std::ifstream(task + "/stat"), stat);
        // The name may also hold parentheses, so the last one marks its end. In "7 (a b) S 1" it
        // is at 6, and the text from 8 on starts with "S", which is field 3; hence the count below
        // starts at 3.
        const std::size_t nameEnd = stat.rfind(')');
        if (nameEnd == std::string::npos) {
            continue; // the thread ended after the listing
        }
        std::istringstream fields(stat.substr(nameEnd + 2));
        std::string field;
        for (int index = 3; fields >> field; ++index) {
            if (index == 41) {
                facts.policy = std::stoi(field);
            }
        }
        std::ifstream status(task + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("Cpus_allowed_list:", 0) == 0) {
                // 18 is the length of "Cpus_allowed_list:"; the blanks after it are skipped.
                facts.cpus = line.substr(line.find_first_not_of(" \t", 18));
            }
        }
        threads.emplace(name, facts);
    }
    ::closedir(folder);
    return threads;
}

RunningProgram::RunningProgram(const std::string& folder, const std::string& simulationRoot,
                               const std::vector<std::string>& arguments, const std::vector<std::string>& launcher) {
    int pipeFds[2];
    // Close-on-exec keeps both pipe ends out of programs started meanwhile, whose copy of the
    // write end would delay the end of the output. The copies dup2 makes in the child lack the
    // flag and survive execve. If this fails, pid_ and out_ stay -1 and the waiting calls give up
    // at once.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        return;
    }
    // Everything the child needs is prepared here: after fork it only calls
    // what is safe in a copy of a threaded process.
    // The name responders, the TCP service ports and the web server stay off the machine's
    // own network (and off each other's ports when tests run side by side)
    // unless the test's own options, which come later and win, turn them on.
    std::vector<std::string> argumentTexts = launcher;
    // The launcher's first word, if there is one, becomes argv[0]. execve does not search PATH, so
    // it must be a path.
    argumentTexts.insert(argumentTexts.end(), {testpaths::TargetFile("zulapp"), "-llmnr", "0", "-mdns", "0", "-thrift", "0", "-telnet",
                                               "0", "-plc", "0", "-webserver", "0"});
    argumentTexts.insert(argumentTexts.end(), arguments.begin(), arguments.end());
    // These pointers lead into argumentTexts, which must not change from here until execve.
    std::vector<char*> argv;
    for (std::string& text : argumentTexts) {
        argv.push_back(text.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> environmentTexts{"ZUL_SIMROOT=" + simulationRoot};
    for (char** entry = environ; *entry != nullptr; ++entry) {
        // An inherited ZUL_SIMROOT is dropped, so the child sees only the one given here.
        if (std::strncmp(*entry, "ZUL_SIMROOT=", 12) != 0) {
            environmentTexts.emplace_back(*entry);
        }
    }
    std::vector<char*> envp;
    for (std::string& text : environmentTexts) {
        envp.push_back(text.data());
    }
    envp.push_back(nullptr);

    pid_ = ::fork();
    // 126 tells a failed folder change or redirection, 127 a failed execve; WaitForExit passes
    // them on. The folder changes first, so a relative argv[0] is looked up from there.
    if (pid_ == 0) {
        if (::chdir(folder.c_str()) != 0 || ::dup2(pipeFds[1], STDOUT_FILENO) < 0 ||
            ::dup2(pipeFds[1], STDERR_FILENO) < 0) {
            ::_exit(126);
        }
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    out_ = pipeFds[0];
    if (pid_ < 0) {
        ::close(out_);
        out_ = -1;
        return;
    }
    // Started last: the reader uses out_ without the lock, which holds because out_ is set before
    // and not touched again until the thread is joined.
    reader_ = std::thread([this] { Drain(); });
}

RunningProgram::~RunningProgram() {
    // A reaped process id may already belong to another process, so it is not signalled again.
    if (pid_ > 0 && !reaped_) {
        (void)::kill(pid_, SIGKILL);
        (void)::waitpid(pid_, nullptr, 0);
    }
    // A child the program started may still hold the pipe: the reader stops
    // on the flag, not only at the end of the output.
    stopping_ = true;
    if (reader_.joinable()) {
        reader_.join();
    }
    // Closed only after the join, or the reader could poll a descriptor number that has been
    // reused.
    if (out_ >= 0) {
        ::close(out_);
    }
}

void RunningProgram::Drain() {
    char chunk[4096];
    while (!stopping_) {
        pollfd entry{out_, POLLIN, 0};
        // The 100 ms limit bounds how long the destructor waits for the reader to notice
        // stopping_.
        if (::poll(&entry, 1, 100) <= 0) {
            continue;
        }
        const ssize_t got = ::read(out_, chunk, sizeof chunk);
        std::lock_guard<std::mutex> hold(mutex_);
        // Zero is the end of the output, and a read error is treated the same; both wake the
        // waiting calls for good.
        if (got <= 0) {
            closed_ = true;
            grown_.notify_all();
            return;
        }
        output_.append(chunk, static_cast<size_t>(got));
        grown_.notify_all();
    }
}

std::string RunningProgram::Output() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return output_;
}

bool RunningProgram::WaitForLine(const std::string& text, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock<std::mutex> hold(mutex_);
    // No real size equals npos, so output that came before the call is searched too. Later
    // wake-ups search only when the text has grown.
    std::size_t seen = std::string::npos;
    for (;;) {
        if (output_.size() != seen) {
            seen = output_.size();
            // The added newline lets the first line match like the others: "Started" is found in
            // "\nStarted\n" but not in "\nStarted again\n".
            const std::string lines = "\n" + WithoutLogStamps(output_);
            if (lines.find("\n" + text + "\n") != std::string::npos) {
                return true;
            }
        }
        // Tested after the search, so text that arrived just before the output closed still
        // counts.
        if (closed_ || out_ < 0 ||
            grown_.wait_until(hold, deadline) == std::cv_status::timeout) {
            return false;
        }
    }
}

// First waits for the reader to reach the end, so Output() is normally complete once this returns.
// If a grandchild keeps the pipe open, that wait uses up the whole limit, yet the loop still asks
// for the exit status at least once.
int RunningProgram::WaitForExit(std::chrono::seconds limit) {
    if (pid_ <= 0) {
        return -1;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    {
        std::unique_lock<std::mutex> hold(mutex_);
        (void)grown_.wait_until(hold, deadline, [this] { return closed_; });
    }
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            // Tells the destructor that there is nothing left to kill or reap.
            reaped_ = true;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return -1;
        }
        ::usleep(10000);
    }
}

GeneratedTree::GeneratedTree(const std::string& board) {
    // mkdtemp writes the final name into this array, so it cannot be a string constant. On failure
    // folder_ stays empty, and the destructor then removes nothing.
    char pattern[] = "/tmp/zulapp-sim-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        return;
    }
    folder_ = pattern;
    root_ = folder_ + "/" + board;
    // The script's own interpreter line names Debian's python3.
    const Outcome run = RunCommand("/usr/bin/python3 " + Quote(testpaths::SourcePath("sim/generate")) + " " + Quote(folder_) + " " +
                                   Quote(board) + " 2>&1");
    ok_ = run.status == 0 && ::access((root_ + "/home/root/zul").c_str(), F_OK) == 0;
}

GeneratedTree::~GeneratedTree() {
    if (!folder_.empty()) {
        (void)RunCommand("rm -rf " + Quote(folder_));
    }
}

// Both ends are set up because a veth end has a carrier only while its peer is up too. The chain
// stops at the first step that gives false.
bool MakeLink(NetworkAbstractionLayerNs::test::ChildReport& report, const std::string& address) {
    return report.Run("ip link add eth0 type veth peer name zulpeer0") && report.Run("ip link set eth0 up") &&
           report.Run("ip link set zulpeer0 up") && report.Run("ip addr add " + address + "/24 dev eth0");
}

// Matches do not overlap: "aa" occurs once in "aaa". The sought text must not be empty, as the
// search moves on by its length.
std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t count = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) {
        ++count;
    }
    return count;
}

// Takes the two lowest CPUs allowed: from 2, 5 and 7 it gives "2,5". A failed query gives the
// empty string as well.
std::string TwoCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < 2; ++cpu) {
            if (CPU_ISSET(cpu, &set)) {
                cpus.push_back(cpu);
            }
        }
    }
    return cpus.size() == 2 ? std::to_string(cpus[0]) + "," + std::to_string(cpus[1]) : std::string();
}

// Waiting for a line that is not expected serves as a pause of one second, which ends early once
// the output has closed. A scale of 2 allows 120 rounds, and the count is taken once more after
// the last.
bool OutputHolds(RunningProgram& program, const std::string& text, std::size_t count) {
    for (int second = 0; second < 60 * ZUL_TEST_TIME_SCALE && Count(program.Output(), text) < count; ++second) {
        (void)program.WaitForLine("no such line", std::chrono::seconds(1));
    }
    return Count(program.Output(), text) >= count;
}

WebProgram::WebProgram(NetworkAbstractionLayerNs::test::ChildReport& report, const std::string& webPort,
                       const std::vector<std::string>& more)
    : tree("r510q") {
    report.Check(tree.Ok(), "sim/generate");
    std::vector<std::string> arguments{"-no-strictrt", "-maxspins", "100", "-e", "-norrclass", "-webserver", webPort};
    arguments.insert(arguments.end(), more.begin(), more.end());
    // Done even when the tree failed, so that program holds a value for the message below. As tree
    // is declared before program, it is destroyed after it, and the folder goes only once the
    // child is gone.
    program.emplace(tree.WorkingFolder(), tree.Root(), arguments);
    started = tree.Ok() && program->WaitForLine("Started", std::chrono::seconds(120));
    report.Check(started, "the program starts:\n" + program->Output());
}

// A death by the signal itself would give -1, so the second check passes only if the program
// handles SIGTERM and exits with 0.
void WebProgram::Stop(NetworkAbstractionLayerNs::test::ChildReport& report) {
    report.Check(::kill(program->Pid(), SIGTERM) == 0, "SIGTERM sent");
    report.Check(program->WaitForExit(std::chrono::seconds(60)) == 0, "the program ends with 0:\n" + program->Output());
}
