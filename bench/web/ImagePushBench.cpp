// 1280x960 images pushed to a started web server as the running state does
// (a container, its work item, the dispatch thread, the image sockets with
// flow control) to 0, 1 and 4 viewers that answer every image, against the
// same two frames (the header as text, the pixels as one binary frame)
// written with civetweb's mg_websocket_write to as many stock civetweb
// WebSocket connections. An iteration ends when every viewer has the image
// and, through the web server, when the container has its buffer back.
// Real time gives frames per second ("fps"); the process's CPU time per
// frame is the CPU column (the viewers run in the process on both sides).
#include <benchmark/benchmark.h>
#include <civetweb.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

void WebServerPushes(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    if (!runtimetest::EnsureRuntime() || !webtest::EnsureSystemTimer()) {
        state.SkipWithError("no runtime");
        return;
    }
    runtimetest::FakeContext context;
    CommandLineSettings data;
    const SharedPtr<Supervisor> supervisor = MakeShared<Supervisor>(context, data);
    if (!supervisor || !supervisor->StartFinalizationQueue()) {
        state.SkipWithError("no finalization queue");
        return;
    }
    const SharedPtr<WebServer> server = MakeShared<WebServer>(webtest::LoopbackSettings("/tmp", 8));
    server->Build(supervisor);
    if (!server->Start()) {
        state.SkipWithError("the web server does not start");
        return;
    }
    {
        Viewers viewers(server->Port(), "/ws/img-ctrl?Client-GUID=viewer-", count);
        const auto stream = server->Stream();
        while (viewers.ok && stream && stream->Sockets().size() < static_cast<std::size_t>(count)) {
            std::this_thread::yield();
        }
        for (const auto& socket : stream ? stream->Sockets() : std::vector<SharedPtr<ImageWebSocket>>{}) {
            while (!socket->IsReady()) {
                std::this_thread::yield();
            }
        }
        if (!viewers.ok) {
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
    (void)supervisor->StopFinalizationQueue();
    state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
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
BENCHMARK(CivetwebWriteLoop)->Arg(1)->Arg(4)->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

}  // namespace
