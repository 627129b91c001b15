// The running job streamed to browsers: the program in a private network with
// its web server, the demonstration job running from bank 0 on two processing
// CPUs and triggered through the simulator's control socket, two
// python3-websockets viewers on "/ws/img-ctrl" (img_peer.py). Each viewer
// gets the images and the labels of the containers under one id; a viewer
// killed leaves the other streaming; no acquisition ever waits for a buffer
// the stream holds. As root with round-robin, the worker thread of each open
// viewer runs at the stream priority (chrt) and gets its own back on close;
// without CAP_SYS_NICE (capsh) the refused priority is logged and the stream
// goes on. Viewers that come and go for a while hold no buffer and leave no
// work item behind; a configuration session's live run, with and without
// its image socket, gets every buffer back.
#include <dirent.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ConfigurationClientSupport.h"
#include "PrivateNetwork.hpp"
#include "ProgramTestSupport.h"
#include "SimControlClient.hpp"
#include "ThreadPoolTestSupport.h"
#include "TestPaths.hpp"

namespace zulapp_image_stream_test {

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

// A viewer in a process of its own, printing into a file (named after the
// tag, by default the name); it closes by itself after count messages.
class Viewer {
public:
    Viewer(const std::string& folder, const std::string& name, long count = 1000000, const std::string& tag = {})
        : file_(folder + "/viewer-" + (tag.empty() ? name : tag) + ".txt") {
        const Outcome started =
            RunCommand("/usr/bin/python3 " + Quote(testpaths::SourcePath("zulapp/web/tests/img_peer.py")) + " " + WebPort + " " + Quote(name) + " " +
                       std::to_string(count) + " > " + Quote(file_) + " 2>&1 & echo $!");
        pid_ = std::atoi(started.output.c_str());
    }
    ~Viewer() { Kill(); }
    Viewer(const Viewer&) = delete;
    Viewer& operator=(const Viewer&) = delete;

    bool Running() const { return pid_ > 0; }
    // A viewer that closed by itself has ended or is ending: its process id
    // may soon be another process's, so it gets no signal.
    void Kill() {
        if (pid_ > 0 && !Read().closed) {
            (void)::kill(pid_, SIGKILL);
        }
        pid_ = -1;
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

// The frames the simulated capture has delivered; -1 when it does not tell.
long FramesDelivered(const std::string& root) {
    const std::string told = ZulSim::SendControlCommand(root, "capture frames");
    char* end = nullptr;
    const long frames = std::strtol(told.c_str(), &end, 10);
    return end != told.c_str() ? frames : -1;
}

// Triggers one at a time: each input stays raised until its frame came (a
// busy program may read the line late), then is lowered. A trigger that
// finds no free buffer brings no frame and fails the check.
bool PacedTriggers(ChildReport& report, const std::string& root, int count) {
    for (int i = 0; i < count; ++i) {
        const long before = FramesDelivered(root);
        report.Check(ZulSim::SendControlCommand(root, "gpio 48 1") == "ok", "trigger raised");
        const bool framed = runtimetest::Eventually([&] { return FramesDelivered(root) > before; });
        report.Check(ZulSim::SendControlCommand(root, "gpio 48 0") == "ok", "trigger lowered");
        std::this_thread::sleep_for(HalfPeriod);
        if (!framed) {
            report.Check(false, "trigger " + std::to_string(i) + " of " + std::to_string(count) + " brings a frame");
            return false;
        }
    }
    return true;
}

bool Opened(const Viewer& viewer) { return viewer.Read().text.find("open") != std::string::npos; }

// The web server's work items still listed, as it logs them when a viewer
// of that name, which opens and closes at once, has closed; -1 when the
// line does not come.
long ListedAtClose(RunningProgram& program, const std::string& folder, const std::string& name) {
    const Viewer probe(folder, name, 0);
    const std::string line = "WebServer: image socket " + name + " closed, ";
    if (!probe.Running() || !OutputHolds(program, line)) {
        return -1;
    }
    const std::string output = program.Output();
    return std::atol(output.c_str() + output.find(line) + line.size());
}

// Polls with fresh probes until the web server lists no work item.
bool NoWorkItemLeft(RunningProgram& program, const std::string& folder, long& last) {
    int probes = 0;
    return runtimetest::Eventually([&] {
        const long listed = ListedAtClose(program, folder, "probe-" + std::to_string(++probes));
        last = listed < 0 ? last : listed;
        return listed == 0;
    });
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

// The demonstration job taught in bank 0 of a generated tree and the
// program running it on two processing CPUs with its web server (under the
// launcher, if any); false when a step failed or the test is skipped.
bool RunningJob(ChildReport& report, GeneratedTree& tree, std::optional<RunningProgram>& program, bool roundRobin,
                const std::vector<std::string>& launcher = {}) {
    const std::string processing = TwoCpus();
    if (processing.empty()) {
        report.Skip("the running job classifies on two CPUs");
        return false;
    }
    report.Check(tree.Ok(), "sim/generate");
    if (!tree.Ok()) {
        return false;
    }
    const Outcome taught =
        RunCommand("cd " + Quote(tree.WorkingFolder()) + " && ZUL_SIMROOT=" + Quote(tree.Root()) + " " +
                   Quote(testpaths::TargetFile("zuldemojob")) + " -no-strictrt -maxspins 100 -e -norrclass 2>&1");
    report.Check(taught.status == 0, "the demonstration job is taught:\n" + taught.output);
    if (taught.status != 0) {
        return false;
    }
    std::vector<std::string> arguments{"-no-strictrt", "-maxspins", "100", "-e",   "-thrift", "0", "-webserver",
                                       WebPort,        "-telnet",   "0",   "-plc", "0",       "-processingmask",
                                       processing};
    if (!roundRobin) {
        arguments.push_back("-norrclass");
    }
    program.emplace(tree.WorkingFolder(), tree.Root(), arguments, launcher);
    const bool started = program->WaitForLine("Started", std::chrono::seconds(120 * ZUL_TEST_TIME_SCALE));
    report.Check(started, "the program starts:\n" + program->Output());
    return started;
}

// With withoutNice the program runs under capsh without CAP_SYS_NICE (and so
// in the normal class): the stream priority is refused, logged, and the
// stream goes on.
void TwoViewersOfTheRunningJob(ChildReport& report, bool withoutNice) {
    if (!MakeLink(report)) {
        return;
    }
    if (withoutNice && !HaveCapsh()) {
        report.Skip("capsh (libcap2-bin) is not installed");
        return;
    }
    // Round-robin needs the right to real-time scheduling.
    const bool roundRobin = HasSysNice() && !withoutNice;
    std::vector<std::string> launcher;
    if (withoutNice) {
        // capsh hands the rest to the shell, which becomes the program.
        launcher = {"/usr/sbin/capsh", "--drop=cap_sys_nice", "--", "-c", "exec \"$0\" \"$@\""};
    }
    GeneratedTree tree("r510q");
    std::optional<RunningProgram> running;
    if (!RunningJob(report, tree, running, roundRobin, launcher)) {
        return;
    }
    RunningProgram& program = *running;
    // Triggers paced by events: each held until its frame came (PacedTriggers), and the next one
    // only once every viewer has the label of the one before, so that on a loaded machine no
    // trigger is missed or finds every buffer still held by containers in flight (a time-paced
    // burst outran the job there).
    const auto trigger = [&](int count, std::initializer_list<const Viewer*> viewers) {
        std::vector<size_t> labelled;
        for (const Viewer* viewer : viewers) {
            labelled.push_back(viewer->Read().labels.size());
        }
        for (int i = 0; i < count; ++i) {
            if (!PacedTriggers(report, tree.Root(), 1)) {
                return;
            }
            size_t v = 0;
            for (const Viewer* viewer : viewers) {
                const size_t wanted = labelled[v++] + static_cast<size_t>(i) + 1;
                if (!runtimetest::Eventually([&] { return viewer->Read().labels.size() >= wanted; })) {
                    report.Check(false, "trigger " + std::to_string(i) + " brings its label:\n" + viewer->Read().text);
                    return;
                }
            }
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
    trigger(40, {&a, &b});
    report.Check(runtimetest::Eventually([&] { return a.Read().images.size() >= 5 && b.Read().images.size() >= 5; }),
                 "both viewers get images:\n" + a.Read().text + "\n" + b.Read().text + "\n" + program.Output());
    // The labels follow their images: once the triggers' images have come, so do their labels
    // (on a loaded machine a label may come after the next image).
    for (const Viewer* viewer : {&a, &b}) {
        report.Check(runtimetest::Eventually([&] { return ImagesWithoutLabel(viewer->Read()) == 0; }),
                     "each image comes with its label:\n" + viewer->Read().text);
    }
    const Viewed bothSaw = b.Read();

    // One viewer killed: the other goes on streaming.
    a.Kill();
    if (roundRobin) {
        report.Check(streaming(1), "the killed viewer's worker gets its own priority back");
    }
    trigger(40, {&b});
    report.Check(runtimetest::Eventually([&] {
                     const Viewed later = b.Read();
                     return later.images.size() >= bothSaw.images.size() + 5;
                 }),
                 "the other viewer streams on:\n" + b.Read().text + "\n" + program.Output());
    report.Check(runtimetest::Eventually([&] { return ImagesWithoutLabel(b.Read()) == 0; }),
                 "each image comes with its label:\n" + b.Read().text);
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

// How long viewers come and go: about ten seconds in the suite, as long as
// ZUL_STREAM_SECONDS asks by hand.
std::chrono::seconds ComingAndGoingTime() {
    const char* asked = std::getenv("ZUL_STREAM_SECONDS");
    const long seconds = asked != nullptr && std::atol(asked) > 0 ? std::atol(asked) : 10;
    return std::chrono::seconds(seconds * ZUL_TEST_TIME_SCALE);
}

// The running job triggered at 20 per second while two viewers come and go
// beside each other: in turn two are killed after a few images, two close
// by themselves. No acquisition waits for a buffer, and once the viewers
// are gone the web server lists no work item.
void ViewersComingAndGoing(ChildReport& report) {
    if (!MakeLink(report)) {
        return;
    }
    GeneratedTree tree("r510q");
    std::optional<RunningProgram> running;
    if (!RunningJob(report, tree, running, false)) {
        return;
    }
    RunningProgram& program = *running;
    const long framesBefore = FramesDelivered(tree.Root());
    std::atomic<bool> triggering{true};
    long pulses = 0;
    long refused = 0;  // control commands not answered "ok"
    std::thread triggers([&] {
        while (triggering) {
            refused += ZulSim::SendControlCommand(tree.Root(), "gpio 48 1") == "ok" ? 0 : 1;
            std::this_thread::sleep_for(HalfPeriod);
            refused += ZulSim::SendControlCommand(tree.Root(), "gpio 48 0") == "ok" ? 0 : 1;
            std::this_thread::sleep_for(HalfPeriod);
            ++pulses;
        }
    });
    const auto begun = std::chrono::steady_clock::now();
    const auto end = begun + ComingAndGoingTime();
    std::unique_ptr<Viewer> slots[2];
    bool killing[2] = {true, true};
    int ended = 0;
    std::size_t viewed = 0;
    for (int k = 0; k < 6 || std::chrono::steady_clock::now() < end; ++k) {
        std::unique_ptr<Viewer>& slot = slots[k % 2];
        if (slot) {
            const bool killed = killing[k % 2];
            const bool done = runtimetest::Eventually([&] {
                const Viewed seen = slot->Read();
                return killed ? seen.images.size() >= 3 : seen.closed;
            });
            slot->Kill();
            const Viewed seen = slot->Read();
            report.Check(done && ImagesWithoutLabel(seen) == 0,
                         std::string("viewer ") + std::to_string(k - 2) + " gets images with their labels and " +
                             (killed ? "is killed" : "closes") + ":\n" + seen.text);
            if (!done) {
                break;
            }
            viewed += seen.images.size();
            ++ended;
        }
        // Viewers 0 to 3 are killed, 4 to 7 close after four images with
        // their labels, and so on.
        killing[k % 2] = (k / 4) % 2 == 0;
        slot = std::make_unique<Viewer>(tree.Root(), "viewer-" + std::to_string(k % 2),
                                        killing[k % 2] ? 1000000 : 8, "coming-" + std::to_string(k));
        if (!runtimetest::Eventually([&] { return Opened(*slot); })) {
            report.Check(false, "viewer " + std::to_string(k) + " opens:\n" + slot->Read().text);
            break;
        }
    }
    // The last viewers go while the job runs on: what was on its way to
    // them reaches no socket.
    for (std::unique_ptr<Viewer>& slot : slots) {
        if (slot) {
            slot->Kill();
        }
    }
    const long framesAtLastKill = FramesDelivered(tree.Root());
    report.Check(runtimetest::Eventually([&] { return FramesDelivered(tree.Root()) >= framesAtLastKill + 10; }),
                 "the job runs on without viewers");
    triggering = false;
    triggers.join();
    const auto lasted = std::chrono::steady_clock::now() - begun;
    const long frames = FramesDelivered(tree.Root()) - framesBefore;
    report.Check(refused == 0, "the simulator takes every trigger");
    long listed = -1;
    report.Check(NoWorkItemLeft(program, tree.Root(), listed),
                 "no work item stays listed once the viewers are gone (" + std::to_string(listed) + " listed)");

    report.Check(::kill(program.Pid(), SIGTERM) == 0, "SIGTERM");
    const int status = program.WaitForExit(std::chrono::seconds(120 * ZUL_TEST_TIME_SCALE));
    const std::string output = program.Output();
    // The log of a long run is long: its end tells what went wrong.
    const std::string tail = output.substr(output.size() > 20000 ? output.size() - 20000 : 0);
    report.Check(status == 0, "the program ends:\n" + tail);
    // What led to the first wait for a buffer, if any.
    const std::size_t waited = output.find("failed to acquire buffer");
    const std::string before =
        waited == std::string::npos ? tail : output.substr(waited > 20000 ? waited - 20000 : 0, 20500);
    report.Check(Count(output, "failed to acquire buffer") == 0 && Count(output, "refuses the live images") == 0,
                 "no acquisition waits for a buffer: " + std::to_string(Count(output, "failed to acquire buffer")) +
                     " times\n" + before);
    std::fprintf(stderr,
                 "viewers coming and going: %.1f s, %ld triggers, %ld frames, %d viewers ended, %zu images viewed, "
                 "%ld work items listed after them\n",
                 std::chrono::duration<double>(lasted).count(), pulses, frames, ended, viewed, listed);
}

// A configuration session's live run of the loaded job on its triggers,
// first without any image socket, then while viewers of the session's
// Client-GUID come and are killed with an image or a label on its way.
// Each trigger brings its frame (a buffer held for a socket that is gone
// would starve the run), every call answers 0, and once the viewers are
// gone the web server lists no work item.
void SessionLiveRun(ChildReport& report) {
    if (!MakeLink(report)) {
        return;
    }
    // The live run classifies on two CPUs, as the running job does.
    const std::string processing = TwoCpus();
    if (processing.empty()) {
        report.Skip("the live run classifies on two CPUs");
        return;
    }
    GeneratedTree tree("r510q");
    std::optional<RunningProgram> program;
    if (!TaughtTree(report, tree, program, ConfigurationArguments(processing))) {
        return;
    }
    const std::string guid = "live-session";
    const std::string steps = tree.Root() + "/session-steps.txt";
    const std::string said = tree.Root() + "/session-client.txt";
    // The client waits for each phase (at most a minute each).
    std::vector<std::string> actions{"await-start", "LoadJob(0)", "StartLive", "await-log:" + steps + ":alone",
                                     "StopLive",    "StartLive"};
    constexpr int Cycles = 4;
    for (int cycle = 0; cycle < Cycles; ++cycle) {
        actions.push_back("await-log:" + steps + ":viewer-" + std::to_string(cycle) + "-gone");
    }
    actions.insert(actions.end(), {"StopLive", "EndSession"});
    std::string command = "timeout -s KILL " + std::to_string(180 * ZUL_TEST_TIME_SCALE) + " /usr/bin/python3 -u " +
                          Quote(testpaths::SourcePath("zulapp/rpc/tests/config_client.py")) + " " + Quote(testpaths::BuildPath("zulapp/rpc/gen-py")) + " 127.0.0.1 ws:" +
                          ConfigurationWebPort;
    std::string expected;
    for (const std::string& action : actions) {
        command += " " + Quote("s@" + guid + ":" + action);
        const bool awaits = action.rfind("await-log:", 0) == 0;
        expected += "s@" + guid + " " + (awaits ? "await-log yes" : action.substr(0, action.find('(')) + " 0") + "\n";
    }
    std::thread client([command, said] { (void)RunCommand(command + " > " + Quote(said) + " 2>&1"); });
    const auto lines = [&] {
        std::ifstream in(said);
        std::ostringstream all;
        all << in.rdbuf();
        return all.str();
    };
    const auto step = [&](const std::string& word) { std::ofstream(steps, std::ios::app) << word << "\n"; };

    // Without an image socket: more triggers than the run has buffers.
    bool going = runtimetest::Eventually([&] { return Count(lines(), " StartLive 0\n") == 1; });
    report.Check(going, "the live run starts:\n" + lines());
    going = going && PacedTriggers(report, tree.Root(), 7);
    step("alone");
    going = going && runtimetest::Eventually([&] { return Count(lines(), " StartLive 0\n") == 2; });

    // A viewer of the session streams, then vanishes while the image (even
    // cycles) or the label (odd ones) of a trigger is on its way; the run
    // goes on without it.
    for (int cycle = 0; going && cycle < Cycles; ++cycle) {
        Viewer viewer(tree.Root(), guid, 1000000, "session-" + std::to_string(cycle));
        going = runtimetest::Eventually([&] { return Opened(viewer); }) && PacedTriggers(report, tree.Root(), 2) &&
                runtimetest::Eventually([&] { return viewer.Read().labels.size() >= 2; });
        report.Check(going, "the session's viewer " + std::to_string(cycle) + " streams:\n" + viewer.Read().text);
        const long before = FramesDelivered(tree.Root());
        report.Check(ZulSim::SendControlCommand(tree.Root(), "gpio 48 1") == "ok", "trigger raised");
        if (cycle % 2 == 0) {
            viewer.Kill();
        }
        going = going && runtimetest::Eventually([&] { return FramesDelivered(tree.Root()) > before; });
        viewer.Kill();
        report.Check(ZulSim::SendControlCommand(tree.Root(), "gpio 48 0") == "ok", "trigger lowered");
        std::this_thread::sleep_for(HalfPeriod);
        going = going && PacedTriggers(report, tree.Root(), 4);
        step("viewer-" + std::to_string(cycle) + "-gone");
    }
    report.Check(going, "every trigger of the live run brings its frame:\n" + program->Output());
    for (int cycle = 0; cycle < Cycles; ++cycle) {
        step("viewer-" + std::to_string(cycle) + "-gone");  // the client ends also after a failure
    }
    client.join();
    report.Check(lines() == expected, "the session's calls:\n" + lines());
    long listed = -1;
    report.Check(NoWorkItemLeft(*program, tree.Root(), listed),
                 "no work item stays listed once the viewers are gone (" + std::to_string(listed) + " listed):\n" +
                     program->Output());
    report.Check(::kill(program->Pid(), SIGTERM) == 0, "SIGTERM");
    report.Check(program->WaitForExit(std::chrono::seconds(120 * ZUL_TEST_TIME_SCALE)) == 0,
                 "the program ends:\n" + program->Output());
    report.Check(Count(program->Output(), "failed to acquire buffer") == 0,
                 "no acquisition waits for a buffer:\n" + program->Output());
}

TEST(ZulappImageStream, TwoViewersGetImagesAndLabelsAndOneKilledLeavesTheOther) {
    SKIP_UNLESS_ROOT();
    RunInPrivateNetwork([](ChildReport& report) { TwoViewersOfTheRunningJob(report, false); });
}

TEST(ZulappImageStream, WithoutTheRightToRaiseTheViewersTheStreamGoesOn) {
    SKIP_UNLESS_ROOT();
    RunInPrivateNetwork([](ChildReport& report) { TwoViewersOfTheRunningJob(report, true); });
}

TEST(ZulappImageStream, ViewersComingAndGoingHoldNoBufferAndLeaveNoWorkItem) {
    SKIP_UNLESS_ROOT();
    RunInPrivateNetwork(ViewersComingAndGoing);
}

TEST(ZulappImageStream, ASessionsLiveRunGetsItsBuffersBackWithAndWithoutItsViewer) {
    SKIP_UNLESS_ROOT();
    RunInPrivateNetwork(SessionLiveRun);
}

}  // namespace

}  // namespace zulapp_image_stream_test
