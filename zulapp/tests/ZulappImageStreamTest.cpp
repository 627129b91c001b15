// The running job streamed to browsers: the program in a private network with
// its web server, the demonstration job running from bank 0 on two processing
// CPUs and triggered through the simulator's control socket, two
// python3-websockets viewers on "/ws/img-ctrl" (img_peer.py). Each viewer
// gets the images and the labels of the containers under one id; a viewer
// killed leaves the other streaming; no acquisition ever waits for a buffer
// the stream holds. As root with round-robin, the worker thread of each open
// viewer runs at the stream priority (chrt) and gets its own back on close;
// without CAP_SYS_NICE (capsh) the refused priority is logged and the stream
// goes on.
#include <dirent.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "PrivateNetwork.hpp"
#include "ProgramTestSupport.h"
#include "SimControlClient.hpp"
#include "ThreadPoolTestSupport.h"

namespace {

using NetworkAbstractionLayerNs::test::ChildReport;
using NetworkAbstractionLayerNs::test::RunInPrivateNetwork;

constexpr const char* WebPort = "8080";
// The trigger period at 20 per second, longer on slow machines and under
// emulation: the job must keep up with it without the stream.
constexpr auto HalfPeriod = std::chrono::milliseconds(25 * ZUL_TEST_TIME_SCALE);

// What a viewer printed: the ids of its images and of its labels.
struct Viewed {
    std::set<unsigned long> images;
    std::set<unsigned long> labels;
    bool closed = false;
    std::string text;
};

// A viewer in a process of its own, printing into a file.
class Viewer {
public:
    Viewer(const std::string& folder, const std::string& name) : file_(folder + "/viewer-" + name + ".txt") {
        const Outcome started = RunCommand("/usr/bin/python3 " + Quote(ZULAPP_STREAM_VIEWER) + " " + WebPort + " " +
                                           Quote(name) + " 1000000 > " + Quote(file_) + " 2>&1 & echo $!");
        pid_ = std::atoi(started.output.c_str());
    }
    ~Viewer() { Kill(); }
    Viewer(const Viewer&) = delete;
    Viewer& operator=(const Viewer&) = delete;

    bool Running() const { return pid_ > 0; }
    void Kill() {
        if (pid_ > 0) {
            (void)::kill(pid_, SIGKILL);
            pid_ = -1;
        }
    }
    Viewed Read() const {
        Viewed viewed;
        std::ifstream in(file_);
        std::ostringstream all;
        all << in.rdbuf();
        viewed.text = all.str();
        std::istringstream lines(viewed.text);
        std::string kind;
        unsigned long id = 0;
        std::string line;
        while (std::getline(lines, line)) {
            std::istringstream words(line);
            if (!(words >> kind)) {
                continue;
            }
            if (kind == "closed") {
                viewed.closed = true;
            } else if ((kind == "image" || kind == "label") && (words >> id)) {
                (kind == "image" ? viewed.images : viewed.labels).insert(id);
            }
        }
        return viewed;
    }

private:
    std::string file_;
    pid_t pid_ = -1;
};

// Images whose label did not come (the last image's label may still be on
// its way).
size_t ImagesWithoutLabel(const Viewed& viewed) {
    size_t missing = 0;
    for (unsigned long id : viewed.images) {
        if (viewed.labels.count(id) == 0 && id != *viewed.images.rbegin()) {
            ++missing;
        }
    }
    return missing;
}

// The program's web server workers (civetweb names them) that run with
// round-robin at the given priority, by thread id.
std::vector<pid_t> WorkersAt(pid_t pid, int priority) {
    std::vector<pid_t> found;
    const std::string base = "/proc/" + std::to_string(pid) + "/task/";
    DIR* folder = ::opendir(base.c_str());
    if (folder == nullptr) {
        return found;
    }
    while (dirent* entry = ::readdir(folder)) {
        std::string name;
        std::ifstream(base + entry->d_name + "/comm") >> name;
        const pid_t tid = std::atoi(entry->d_name);
        sched_param parameters{};
        if (tid > 0 && name.find("worker") != std::string::npos &&
            (::sched_getscheduler(tid) & ~SCHED_RESET_ON_FORK) == SCHED_RR &&
            ::sched_getparam(tid, &parameters) == 0 && parameters.sched_priority == priority) {
            found.push_back(tid);
        }
    }
    ::closedir(folder);
    return found;
}

// What chrt tells of the threads.
std::string Chrt(const std::vector<pid_t>& threads) {
    std::string command = "true";
    for (pid_t tid : threads) {
        command += "; chrt -p " + std::to_string(tid);
    }
    return ChildReport::Output(command + " 2>&1");
}

// With withoutNice the program runs under capsh without CAP_SYS_NICE (and so
// in the normal class): the stream priority is refused, logged, and the
// stream goes on.
void TwoViewersOfTheRunningJob(ChildReport& report, bool withoutNice) {
    if (!MakeLink(report)) {
        return;
    }
    const std::string processing = TwoCpus();
    if (processing.empty()) {
        report.Skip("the running job classifies on two CPUs");
        return;
    }
    GeneratedTree tree("r510q");
    report.Check(tree.Ok(), "sim/generate");
    if (!tree.Ok()) {
        return;
    }
    const Outcome taught =
        RunCommand("cd " + Quote(tree.WorkingFolder()) + " && ZUL_SIMROOT=" + Quote(tree.Root()) + " " +
                   Quote(ZULDEMOJOB_PROGRAM) + " -no-strictrt -maxspins 100 -e -norrclass 2>&1");
    report.Check(taught.status == 0, "the demonstration job is taught:\n" + taught.output);
    if (taught.status != 0) {
        return;
    }
    if (withoutNice && !HaveCapsh()) {
        report.Skip("capsh (libcap2-bin) is not installed");
        return;
    }
    // Round-robin needs the right to real-time scheduling.
    const bool roundRobin = HasSysNice() && !withoutNice;
    std::vector<std::string> arguments{"-no-strictrt", "-maxspins", "100", "-e",   "-thrift", "0", "-webserver",
                                       WebPort,        "-telnet",   "0",   "-plc", "0",       "-processingmask",
                                       processing};
    if (!roundRobin) {
        arguments.push_back("-norrclass");
    }
    std::vector<std::string> launcher;
    if (withoutNice) {
        // capsh hands the rest to the shell, which becomes the program.
        launcher = {"/usr/sbin/capsh", "--drop=cap_sys_nice", "--", "-c", "exec \"$0\" \"$@\""};
    }
    RunningProgram program(tree.WorkingFolder(), tree.Root(), arguments, launcher);
    const bool started = program.WaitForLine("Started", std::chrono::seconds(120 * ZUL_TEST_TIME_SCALE));
    report.Check(started, "the program starts:\n" + program.Output());
    if (!started) {
        return;
    }
    const auto trigger = [&](int count) {
        for (int i = 0; i < count; ++i) {
            report.Check(ZulSim::SendControlCommand(tree.Root(), "gpio 48 1") == "ok", "trigger raised");
            std::this_thread::sleep_for(HalfPeriod);
            report.Check(ZulSim::SendControlCommand(tree.Root(), "gpio 48 0") == "ok", "trigger lowered");
            std::this_thread::sleep_for(HalfPeriod);
        }
    };
    // Gos level 51 of the configured class; the operating-system layer gives
    // level L the kernel's round-robin priority max + min + 3 - L.
    const int streamPriority = sched_get_priority_max(SCHED_RR) + sched_get_priority_min(SCHED_RR) + 3 - 51;
    const size_t ownWorkers = roundRobin ? WorkersAt(program.Pid(), streamPriority).size() : 0;
    const auto streaming = [&](size_t viewers) {
        return runtimetest::Eventually(
            [&] { return WorkersAt(program.Pid(), streamPriority).size() == ownWorkers + viewers; });
    };

    Viewer a(tree.Root(), "viewer-a");
    Viewer b(tree.Root(), "viewer-b");
    report.Check(a.Running() && b.Running(), "the viewers start");
    report.Check(runtimetest::Eventually([&] {
                     return a.Read().text.find("open") != std::string::npos &&
                            b.Read().text.find("open") != std::string::npos;
                 }),
                 "both viewers open their sockets:\n" + a.Read().text + b.Read().text);
    if (roundRobin) {
        report.Check(streaming(2),
                     "each viewer's worker runs at round-robin priority " + std::to_string(streamPriority));
        // The same as chrt tells it.
        const std::string told = Chrt(WorkersAt(program.Pid(), streamPriority));
        report.Check(Count(told, "policy: SCHED_RR") == ownWorkers + 2 &&
                         Count(told, "priority: " + std::to_string(streamPriority) + "\n") == ownWorkers + 2,
                     "chrt:\n" + told);
    }

    // A few seconds of triggers: both viewers get images, each with its label.
    trigger(40);
    report.Check(runtimetest::Eventually([&] { return a.Read().images.size() >= 5 && b.Read().images.size() >= 5; }),
                 "both viewers get images:\n" + a.Read().text + "\n" + b.Read().text + "\n" + program.Output());
    for (const Viewer* viewer : {&a, &b}) {
        const Viewed viewed = viewer->Read();
        report.Check(ImagesWithoutLabel(viewed) == 0, "each image comes with its label:\n" + viewed.text);
    }
    const Viewed bothSaw = b.Read();

    // One viewer killed: the other goes on streaming.
    a.Kill();
    if (roundRobin) {
        report.Check(streaming(1), "the killed viewer's worker gets its own priority back");
    }
    trigger(40);
    report.Check(runtimetest::Eventually([&] {
                     const Viewed later = b.Read();
                     return later.images.size() >= bothSaw.images.size() + 5;
                 }),
                 "the other viewer streams on:\n" + b.Read().text + "\n" + program.Output());
    report.Check(ImagesWithoutLabel(b.Read()) == 0, "each image comes with its label:\n" + b.Read().text);
    b.Kill();
    if (roundRobin) {
        report.Check(streaming(0), "no worker keeps the stream priority after the viewers closed");
    }

    report.Check(::kill(program.Pid(), SIGTERM) == 0, "SIGTERM");
    report.Check(program.WaitForExit(std::chrono::seconds(120 * ZUL_TEST_TIME_SCALE)) == 0,
                 "the program ends:\n" + program.Output());
    report.Check(program.Output().find("failed to acquire buffer") == std::string::npos,
                 "no acquisition waits for a buffer:\n" + program.Output());
    report.Check(program.Output().find("refuses the live images") == std::string::npos,
                 "the web server takes the running job's images:\n" + program.Output());
    if (withoutNice) {
        report.Check(program.Output().find("WebServer: the priority of image socket viewer-b cannot be set") !=
                         std::string::npos,
                     "the refused priority is logged:\n" + program.Output());
    } else if (!roundRobin) {
        report.Skip("streamed without round-robin (no CAP_SYS_NICE): the workers' priority is not checked");
    }
}

TEST(ZulappImageStream, TwoViewersGetImagesAndLabelsAndOneKilledLeavesTheOther) {
    SKIP_UNLESS_ROOT();
    RunInPrivateNetwork([](ChildReport& report) { TwoViewersOfTheRunningJob(report, false); });
}

TEST(ZulappImageStream, WithoutTheRightToRaiseTheViewersTheStreamGoesOn) {
    SKIP_UNLESS_ROOT();
    RunInPrivateNetwork([](ChildReport& report) { TwoViewersOfTheRunningJob(report, true); });
}

}  // namespace
