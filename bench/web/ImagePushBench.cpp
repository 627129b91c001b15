// 1280x960 images pushed to a started web server as the running state does
// (a container, its work item, the dispatch thread, the image sockets with
// flow control) to 0, 1 and 4 viewers that answer every image, against the
// same two frames (the header as text, the pixels as one binary frame)
// written with civetweb's mg_websocket_write to as many stock civetweb
// WebSocket connections. An iteration ends when every viewer has the image
// and, through the web server, when the container has its buffer back.
// Real time gives frames per second ("fps"); the process's CPU time per
// frame is the CPU column (the viewers run in the process on both sides).
//
// JobRateWithViewers: a free-running job beside the stream, on the first CPU
// of the process (its processing CPU) at the running job's priority: each
// frame is pushed, acquired into one of three buffers in turn (a buffer is
// reused once the web server gave it back), classified (a fixed pass over
// the pixels) and labelled. The viewers run on the other CPUs, the web
// server's threads where the program puts them. Its "rate" with 4 viewers
// over the rate with none is what the stream costs the job.
#include <benchmark/benchmark.h>
#include <civetweb.h>
#include <sched.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Gos.h"
#include "ImageContainerFakes.hpp"
#include "ImageViewer.hpp"
#include "ImageWebSocket.hpp"
#include "StartupParameters.hpp"
#include "Supervisor.hpp"
#include "SystemTimerSetUp.hpp"
#include "ThreadPoolTestSupport.h"
#include "RuntimeFakeDevices.h"
#include "WebServer.hpp"
#include "WebServerTestSettings.hpp"
#include "WebServerWorkItems.hpp"
#include "WebSocketTestClient.hpp"

namespace {

using namespace ORK710_NS;
using VivedOzuzoveDezezazudNs::MakeShared;

constexpr int64_t Width = 1280;
constexpr int64_t Height = 960;

// Viewers connected to a path, each answering on its own thread.
struct Viewers {
    Viewers(uint16_t port, const std::string& path, int count) {
        for (int i = 0; i < count; ++i) {
            clients.push_back(std::make_unique<webtest::WebSocketClient>(port, path + std::to_string(i)));
            if (!clients.back()->Upgraded()) {
                ok = false;
                return;
            }
        }
    }
    void Start() {
        for (auto& client : clients) {
            viewers.push_back(std::make_unique<webbench::Viewer>(*client));
        }
    }
    bool WaitFor(uint64_t images) {
        for (auto& viewer : viewers) {
            if (!viewer->WaitFor(images)) {
                return false;
            }
        }
        return true;
    }
    // The server ends the connections first (a close frame ends a viewer's thread).
    ~Viewers() { viewers.clear(); }

    bool ok = true;
    std::vector<std::unique_ptr<webtest::WebSocketClient>> clients;
    std::vector<std::unique_ptr<webbench::Viewer>> viewers;
};

// A started web server with the Supervisor's finalization queue; else the
// benchmark is skipped with the reason. The benchmark stops the server (its
// image sockets closed with a close frame) before its viewers go; the queue
// stops last.
struct PushRig {
    explicit PushRig(benchmark::State& state) {
        Set();
        if (error != nullptr) {
            state.SkipWithError(error);
        }
    }
    void Set() {
        if (!runtimetest::EnsureRuntime() || !webtest::EnsureSystemTimer()) {
            error = "no runtime";
            return;
        }
        supervisor = MakeShared<Supervisor>(context, data);
        if (!supervisor || !supervisor->StartFinalizationQueue()) {
            error = "no finalization queue";
            return;
        }
        queueStarted = true;
        server = MakeShared<WebServer>(webtest::LoopbackSettings("/tmp", 8));
        server->Build(supervisor);
        if (!server->Start()) {
            error = "the web server does not start";
        }
    }
    ~PushRig() {
        if (queueStarted) {
            (void)supervisor->StopFinalizationQueue();
        }
    }
    PushRig(const PushRig&) = delete;
    PushRig& operator=(const PushRig&) = delete;

    runtimetest::FakeContext context;
    CommandLineSettings data;
    SharedPtr<Supervisor> supervisor;
    SharedPtr<WebServer> server;
    bool queueStarted = false;
    const char* error = nullptr;
};

// Waits until each viewer's image socket is listed and ready: false when a
// viewer was refused.
bool Streaming(WebServer& server, const Viewers& viewers, int count) {
    const auto stream = server.Stream();
    while (viewers.ok && stream && stream->Sockets().size() < static_cast<std::size_t>(count)) {
        std::this_thread::yield();
    }
    for (const auto& socket : stream ? stream->Sockets() : std::vector<SharedPtr<ImageWebSocket>>{}) {
        while (!socket->IsReady()) {
            std::this_thread::yield();
        }
    }
    return viewers.ok;
}

void WebServerPushes(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const PushRig rig(state);
    const SharedPtr<WebServer> server = rig.error == nullptr ? rig.server : SharedPtr<WebServer>();
    if (!server) {
        return;
    }
    {
        Viewers viewers(server->Port(), "/ws/img-ctrl?Client-GUID=viewer-", count);
        if (!Streaming(*server, viewers, count)) {
            state.SkipWithError("no image socket");
        } else {
            viewers.Start();
            webtest::FakeMode mode;
            const AcquisitionImagePtr image = webtest::MakeImage(Width, Height, 0);
            webbench::QuietLog quiet;
            uint64_t images = 0;
            for (auto _ : state) {
                const SharedPtr<webtest::FakeContainer> container = MakeShared<webtest::FakeContainer>(mode);
                if (!server->PushContainer(SharedPtr<IContainer>(container), true, "", {})) {
                    state.SkipWithError("push refused");
                    break;
                }
                container->Acquire(image);
                if (!viewers.WaitFor(++images)) {
                    state.SkipWithError("a viewer ended");
                    break;
                }
                container->WaitBufferBack();
            }
        }
        // Every image socket closed with a close frame: the viewers end.
        (void)server->Stop();
    }
    state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// The calling thread as the running job's: its first CPU only, the job's
// priority (the classifier pool's level); the viewers' threads started
// meanwhile are kept off that CPU. Undone at the end.
class JobThread {
public:
    JobThread() {
        CPU_ZERO(&saved_);
        if (::sched_getaffinity(0, sizeof saved_, &saved_) != 0) {
            return;
        }
        CPU_ZERO(&job_);
        CPU_ZERO(&others_);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &saved_)) {
                CPU_SET(cpu, CPU_COUNT(&job_) == 0 ? &job_ : &others_);
            }
        }
        if (GOS_import_self_task("JobRateWithViewers", &task_) == GOS_OK) {
            const uint32_t middle = (GOS_task_get_min_priority() + GOS_task_get_max_priority()) / 2;
            (void)GOS_task_get_priority(task_, &saved_priority_);
            prioritized_ = GOS_task_set_priority(task_, GOS_task_get_priority_class() | middle) == GOS_OK;
        }
    }
    ~JobThread() {
        (void)::sched_setaffinity(0, sizeof saved_, &saved_);
        if (task_ != 0) {
            if (prioritized_) {
                (void)GOS_task_set_priority(task_, saved_priority_);
            }
            (void)GOS_clear_self_task(task_);
        }
    }
    JobThread(const JobThread&) = delete;
    JobThread& operator=(const JobThread&) = delete;
    // Threads started from here on get the other CPUs (all when there is one).
    void OthersAffinity() {
        (void)::sched_setaffinity(0, sizeof(cpu_set_t), CPU_COUNT(&others_) > 0 ? &others_ : &saved_);
    }
    void JobAffinity() { (void)::sched_setaffinity(0, sizeof job_, &job_); }
    bool Prioritized() const { return prioritized_; }

private:
    cpu_set_t saved_;
    cpu_set_t job_;
    cpu_set_t others_;
    GosTaskHandle task_ = 0;
    uint32_t saved_priority_ = 0;
    bool prioritized_ = false;
};

// The classification's stand-in: a fixed pass over the pixels.
uint64_t Classify(const AcquisitionImagePtr& image) {
    const std::vector<iovec> rows = ImageContentVectors(image);
    uint64_t sum = 0;
    for (int pass = 0; pass < 4; ++pass) {
        for (const iovec& row : rows) {
            const auto* pixel = static_cast<const uint8_t*>(row.iov_base);
            for (std::size_t i = 1; i < row.iov_len; ++i) {
                const int d = static_cast<int>(pixel[i]) - static_cast<int>(pixel[i - 1]) + pass;
                sum += static_cast<uint64_t>(d * d);
            }
        }
    }
    return sum;
}

void JobRateWithViewers(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const PushRig rig(state);
    const SharedPtr<WebServer> server = rig.error == nullptr ? rig.server : SharedPtr<WebServer>();
    if (!server) {
        return;
    }
    {
        JobThread job;
        job.OthersAffinity();
        Viewers viewers(server->Port(), "/ws/img-ctrl?Client-GUID=viewer-", count);
        if (!Streaming(*server, viewers, count)) {
            state.SkipWithError("no image socket");
        } else if (!job.Prioritized()) {
            state.SkipWithError("the job's priority cannot be set");
        } else {
            viewers.Start();
            job.JobAffinity();
            webtest::FakeMode mode;
            constexpr std::size_t Buffers = 3;
            std::vector<AcquisitionImagePtr> images;
            std::vector<SharedPtr<webtest::FakeContainer>> inUse(Buffers);
            for (std::size_t i = 0; i < Buffers; ++i) {
                images.push_back(webtest::MakeImage(Width, Height, 0));
            }
            std::vector<uint64_t> seen;
            for (auto& viewer : viewers.viewers) {
                seen.push_back(viewer->Count());
            }
            webbench::QuietLog quiet;
            uint64_t frames = 0;
            for (auto _ : state) {
                const std::size_t slot = frames++ % Buffers;
                if (inUse[slot]) {
                    inUse[slot]->WaitBufferBack();
                }
                const SharedPtr<webtest::FakeContainer> container = MakeShared<webtest::FakeContainer>(mode);
                if (!server->PushAnalysisContainer(SharedPtr<IAnalysisContainer>(container), true, "", {})) {
                    state.SkipWithError("push refused");
                    break;
                }
                container->Acquire(images[slot]);
                benchmark::DoNotOptimize(Classify(images[slot]));
                container->Label(1);
                inUse[slot] = container;
            }
            for (auto& container : inUse) {
                if (container) {
                    container->WaitBufferBack();
                }
            }
            if (count > 0) {
                uint64_t received = 0;
                for (std::size_t i = 0; i < viewers.viewers.size(); ++i) {
                    received += viewers.viewers[i]->Count() - seen[i];
                }
                state.counters["viewer_fps"] = benchmark::Counter(
                    static_cast<double>(received) / static_cast<double>(count), benchmark::Counter::kIsRate);
            }
        }
        (void)server->Stop();
    }
    state.counters["rate"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// The stock civetweb WebSocket handler: its connections, ready ones listed.
struct StockConnections {
    std::mutex mutex;
    std::vector<mg_connection*> ready;
    static void Ready(mg_connection* connection, void* self) {
        auto& all = *static_cast<StockConnections*>(self);
        std::lock_guard<std::mutex> hold(all.mutex);
        all.ready.push_back(connection);
    }
    static int Data(mg_connection*, int, char*, std::size_t, void*) { return 1; }
    std::vector<mg_connection*> Ready(std::size_t count) {
        for (;;) {
            {
                std::lock_guard<std::mutex> hold(mutex);
                if (ready.size() >= count) {
                    return ready;
                }
            }
            std::this_thread::yield();
        }
    }
};

void CivetwebWriteLoop(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const char* options[] = {"listening_ports", "127.0.0.1:0", "num_threads", "8", nullptr};
    mg_callbacks callbacks{};
    uint16_t port = 0;
    mg_context* context = webtest::StartCivetweb(callbacks, options, port);
    if (context == nullptr || port == 0) {
        state.SkipWithError("civetweb does not start");
        return;
    }
    StockConnections stock;
    mg_set_websocket_handler(context, "/plain", nullptr, &StockConnections::Ready, &StockConnections::Data, nullptr,
                             &stock);
    {
        Viewers viewers(port, "/plain?", count);
        if (!viewers.ok) {
            state.SkipWithError("no upgrade");
        } else {
            const std::vector<mg_connection*> connections = stock.Ready(static_cast<std::size_t>(count));
            viewers.Start();
            // The same packed pixels the web server sends.
            const AcquisitionImagePtr image = webtest::MakeImage(Width, Height, 0);
            const std::vector<iovec> packed = ImageContentVectors(image);
            const char* pixels = static_cast<const char*>(packed.at(0).iov_base);
            const std::size_t bytes = packed.at(0).iov_len;
            uint64_t images = 0;
            for (auto _ : state) {
                ++images;
                ImageHeader header;
                header.id = images;
                header.width = Width;
                header.height = Height;
                const std::string text = FormatImageHeader(header);
                bool sent = true;
                for (mg_connection* connection : connections) {
                    sent = sent &&
                           mg_websocket_write(connection, MG_WEBSOCKET_OPCODE_TEXT, text.data(), text.size()) > 0 &&
                           mg_websocket_write(connection, MG_WEBSOCKET_OPCODE_BINARY, pixels, bytes) > 0;
                }
                if (!sent || !viewers.WaitFor(images)) {
                    state.SkipWithError("write failed");
                    break;
                }
            }
            for (mg_connection* connection : connections) {
                const char code[2] = {0x03, static_cast<char>(0xE8)};
                (void)mg_websocket_write(connection, MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE, code, sizeof code);
            }
        }
    }
    mg_stop(context);
    state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(WebServerPushes)->Arg(0)->Arg(1)->Arg(4)->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(JobRateWithViewers)->Arg(0)->Arg(4)->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(CivetwebWriteLoop)->Arg(1)->Arg(4)->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

}  // namespace
