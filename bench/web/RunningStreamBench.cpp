// The running job's rate while browsers watch it: the camera in this process
// (a generated simulated R510Q running the demonstration job), its web
// server streaming every container's image and label to 0, 1 or 4 viewers on
// "/ws/img-ctrl" that answer each image as a browser does. Two ways to run:
// - the job triggered through its input every 2 ms: every trigger must still
//   bring a frame with viewers ("lost": triggers that found no free buffer);
// - its copy without trigger inputs or assertion delay, which the automatic
//   trigger runs as fast as the camera goes (the simulated sensor delivers a
//   frame at once): the rate the job can reach. The image stream holds each
//   acquisition buffer until every viewer's report has come, and the job has
//   three, so that rate follows the viewers' round trip.
// Reported: the frames the running job acquires and classifies per second
// ("rate") and the images each viewer got per second ("viewer_fps"); the rate
// with viewers over the rate without them is what the stream costs the
// inspection. The camera is set up once for the whole run and taken down
// after the last benchmark.
#include <benchmark/benchmark.h>
#include <ext/stdio_filebuf.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "HalIMXContext.hpp"
#include "ImageViewer.hpp"
#include "RunningCameraSupport.hpp"
#include "ShortRun.hpp"
#include "SystemTimerSetUp.hpp"
#include "SimCapture.hpp"
#include "SimDrivers.hpp"
#include "ThreadPoolTestSupport.h"
#include "WebServer.hpp"
#include "WebServerTestSettings.hpp"
#include "WebSocketTestClient.hpp"

namespace {

using namespace ORK710_NS;
using VivedOzuzoveDezezazudNs::MakeShared;

// The camera running the demonstration job (bank 0) with its free-running
// copy in bank 1, or the reason it does not run.
struct Camera {
    cameratest::RunningCamera camera;
    uint16_t port = 0;
    uint64_t processing = 0;  // the job's processing CPUs
    const SharedPtr<OwnerToken> client = MakeShared<OwnerToken>();
    std::string error;
    bool ok = false;

    Camera() {
        InstallWebServer();
        port = webtest::FreeLoopbackPort();
        CommandLineSettings settings;
        settings.webServerPort = port;
        // Short label pulses: each container's outputs are driven in turn,
        // and the job must not wait for them.
        camera.labelPulseMs = 1;
        if (port == 0) {
            error = "no free port";
        } else if (!camera.SetUp()) {
            error = camera.Error();
        } else if (!webtest::EnsureSystemTimer()) {
            // The image sockets' flow control arms its time-outs on it; the
            // program starts it at its start.
            error = "no system timer";
        } else if (!camera.PrepareStore(0, true) || !camera.Run(settings) || !camera.CopyFreeRunning(0, 1)) {
            error = camera.Error();
        } else {
            ok = true;
        }
        processing = camera.supervisor ? camera.supervisor->data.processingMask : 0;
    }
};

// The running job of a bank: 0 the demonstration job (triggered through its
// input), 1 its free-running copy.
bool RunBank(Camera& camera, uint64_t bank) {
    RunningDeviceState& running = camera.camera.State();
    return (running.CurrentBankId() == bank || running.SwitchCurrentBank(bank, nullptr, camera.client)) &&
           running.GetJobState() == Loaded;
}

// The demonstration job's trigger input (INPUT_1): one rising edge, held
// for half the period, then low for the other half.
void Trigger(std::chrono::microseconds period) {
    static const int input = HalNs::IMX::IMXContext::getLinuxGpioId(1, 16);
    (void)ZulSim::SetGpioValue(input, 1);
    std::this_thread::sleep_for(period / 2);
    (void)ZulSim::SetGpioValue(input, 0);
    std::this_thread::sleep_for(period / 2);
}

// The calling thread's CPUs narrowed to those outside the processing mask
// while the object lives (or until Restore): threads it starts meanwhile
// inherit them. Nothing changes when no CPU is left outside.
class OutsideProcessing {
public:
    explicit OutsideProcessing(uint64_t processing) {
        CPU_ZERO(&saved_);
        if (::sched_getaffinity(0, sizeof saved_, &saved_) != 0) {
            return;
        }
        cpu_set_t outside;
        CPU_ZERO(&outside);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &saved_) && !(cpu < 64 && ((processing >> cpu) & 1) != 0)) {
                CPU_SET(cpu, &outside);
            }
        }
        narrowed_ = CPU_COUNT(&outside) > 0 && ::sched_setaffinity(0, sizeof outside, &outside) == 0;
    }
    ~OutsideProcessing() { Restore(); }
    OutsideProcessing(const OutsideProcessing&) = delete;
    OutsideProcessing& operator=(const OutsideProcessing&) = delete;
    void Restore() {
        if (narrowed_) {
            (void)::sched_setaffinity(0, sizeof saved_, &saved_);
            narrowed_ = false;
        }
    }

private:
    cpu_set_t saved_;
    bool narrowed_ = false;
};

std::unique_ptr<Camera>& TheCamera() {
    static std::unique_ptr<Camera> camera;
    return camera;
}

// Waits (without spinning) until the simulated sensor has delivered more
// than count frames, at most a few seconds. Each frame is one acquisition
// the job classifies; a container that found no free buffer brings none.
bool FramesBeyond(uint64_t count) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10 * ZUL_TEST_TIME_SCALE);
    while (ZulSim::Capture::FramesDelivered() <= count) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return true;
}

// Arguments: the viewers, and the trigger period in microseconds (0: the
// free-running copy, as fast as it goes).
void RunningJobRate(benchmark::State& state) {
    const std::size_t count = static_cast<std::size_t>(state.range(0));
    const std::chrono::microseconds period(state.range(1));
    const bool paced = period.count() > 0;
    // Frames per iteration.
    constexpr uint64_t Batch = 10;
    if (!TheCamera()) {
        TheCamera() = std::make_unique<Camera>();
    }
    Camera& camera = *TheCamera();
    if (!camera.ok) {
        state.SkipWithError(("the camera does not run: " + camera.error).c_str());
        return;
    }
    RunningDeviceState& running = camera.camera.State();
    if (!RunBank(camera, paced ? 0 : 1)) {
        state.SkipWithError("the job is not loaded");
        return;
    }
    std::vector<std::unique_ptr<webtest::WebSocketClient>> clients;
    std::vector<std::unique_ptr<webbench::Viewer>> viewers;
    // The viewers stand in for browsers on other machines: their threads run
    // outside the job's processing CPUs where the process has others.
    OutsideProcessing outside(camera.processing);
    for (std::size_t i = 0; i < count; ++i) {
        clients.push_back(std::make_unique<webtest::WebSocketClient>(camera.port, "/ws/img-ctrl?Client-GUID=viewer-" +
                                                                                      std::to_string(i)));
        if (!clients.back()->Upgraded()) {
            state.SkipWithError("a viewer is refused");
            return;
        }
        viewers.push_back(std::make_unique<webbench::Viewer>(*clients.back()));
    }
    outside.Restore();
    // Streaming: every viewer has had an image (the paced job is triggered
    // until then).
    bool streaming = runtimetest::Eventually([&] { return running.SharingAgentsAttached().size() == count; });
    for (int i = 0; streaming && paced && i < 1000 &&
                    std::any_of(viewers.begin(), viewers.end(), [](const auto& v) { return v->Count() == 0; });
         ++i) {
        Trigger(period);
    }
    for (auto& viewer : viewers) {
        streaming = streaming && viewer->WaitFor(1);
    }
    if (!streaming) {
        state.SkipWithError("the viewers get no image");
    } else {
        uint64_t frames = ZulSim::Capture::FramesDelivered();
        const uint64_t first = frames;
        uint64_t triggers = 0;
        std::vector<uint64_t> seen;
        for (auto& viewer : viewers) {
            seen.push_back(viewer->Count());
        }
        for (auto _ : state) {
            if (paced) {
                for (uint64_t i = 0; i < Batch; ++i) {
                    Trigger(period);
                }
                triggers += Batch;
            } else if (!FramesBeyond(frames + Batch - 1)) {
                state.SkipWithError("the running job stalls");
                break;
            }
            frames = ZulSim::Capture::FramesDelivered();
        }
        // A viewer the web server dropped would leave a run without its load.
        if (running.SharingAgentsAttached().size() != count) {
            state.SkipWithError("a viewer was dropped");
        }
        state.counters["rate"] = benchmark::Counter(static_cast<double>(frames - first), benchmark::Counter::kIsRate);
        // Triggers that brought no frame (no buffer was free): inspections lost.
        if (paced) {
            state.counters["lost"] = static_cast<double>(triggers - std::min(triggers, frames - first));
        }
        if (count > 0) {
            uint64_t images = 0;
            for (std::size_t i = 0; i < viewers.size(); ++i) {
                images += viewers[i]->Count() - seen[i];
            }
            state.counters["viewer_fps"] = benchmark::Counter(static_cast<double>(images) / static_cast<double>(count),
                                                              benchmark::Counter::kIsRate);
        }
    }
    // Each viewer closes as a browser tab does; the server's answer ends its
    // thread.
    for (auto& client : clients) {
        (void)client->Send("", 8);
    }
    viewers.clear();
    clients.clear();
    (void)runtimetest::Eventually([&] { return running.SharingAgentsAttached().empty(); });
}

}  // namespace

// The runs with viewers are registered only where the process has four CPUs
// (in CTest's short run, with the paced job only).
// The camera logs every container on standard output: that goes to
// /dev/null (or to the file named by ZUL_BENCH_LOG), the benchmark's report
// to the output the program was given. The camera is stopped before the
// process ends, while the layers it runs on are still there.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    // Two CPUs classify; the web server and the viewers need others, or the
    // free-running job leaves them no time and the viewers are dropped.
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    const int available = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 0;
    // CTest's short run shares the machine with other tests: there the
    // free-running job with viewers is left out, as viewers starved by them
    // are dropped by the server's flow control, as they should be; the paced
    // job still streams to them.
    auto* rate = benchmark::RegisterBenchmark("RunningJobRate", RunningJobRate)->ArgNames({"viewers", "period_us"});
    for (const int64_t period : {0, 2000}) {
        rate->Args({0, period});
        if (available >= 4 && (period > 0 || !zulbench::ShortRun())) {
            rate->Args({1, period})->Args({4, period});
        }
    }
    if (available < 4) {
        std::cerr << "RunningJobRate: the runs with viewers need four CPUs, this process has " << available << "\n";
    }
    rate->Iterations(zulbench::FullOrShort(200, 2))
        ->UseRealTime()
        ->MeasureProcessCPUTime()
        ->Unit(benchmark::kMillisecond);

    std::cout.flush();
    std::fflush(stdout);
    const int report = ::dup(1);
    const char* const log = std::getenv("ZUL_BENCH_LOG");
    const int null = ::open(log != nullptr ? log : "/dev/null", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (report < 0 || null < 0 || ::dup2(null, 1) < 0) {
        std::perror("standard output");
        return 1;
    }
    ::close(null);
    __gnu_cxx::stdio_filebuf<char> output(report, std::ios::out);
    std::streambuf* const previous = std::cout.rdbuf(&output);
    benchmark::RunSpecifiedBenchmarks();
    TheCamera().reset();
    std::cout.flush();
    std::cout.rdbuf(previous);
    benchmark::Shutdown();
    return 0;
}
