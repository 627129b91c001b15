// One 1280x960 image at a time to a viewer that answers each with one data
// frame: through an image socket (header frame, rows, flow control, RTT
// and kernel ACK reports, the log lines to /dev/null) against the same two
// frames written on a plain loop path without flow control. Each iteration
// ends when the viewer has answered the image. Real time gives the rate.
#include <benchmark/benchmark.h>
#include <civetweb.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ImageViewer.hpp"
#include "ImageWebSocket.hpp"
#include "ReadyConnection.hpp"
#include "SystemTimerSetUp.hpp"
#include "WebServerTestSettings.hpp"
#include "WebSocketConnectionLoop.hpp"
#include "WebSocketTestClient.hpp"

namespace {

using namespace ORK710_NS;

constexpr std::size_t Width = 1280;
constexpr std::size_t Height = 960;

using webbench::QuietLog;
using webbench::Viewer;

// The plain loop path: its connection, the viewer's answers dropped.
struct Plain : ReadyConnection {
    static int Data(mg_connection*, int, char*, std::size_t, void*) { return 1; }
};

struct Rig {
    Rig() : stream(ImageStream::Settings{500, 4096, nullptr}) {
        (void)webtest::EnsureSystemTimer();
        const char* options[] = {"listening_ports", "127.0.0.1:0", "num_threads", "4", "websocket_timeout_ms",
                                 "5000", nullptr};
        mg_callbacks callbacks{};
        context = webtest::StartCivetweb(callbacks, options, port);
        if (context == nullptr || port == 0) {
            return;
        }
        host.Start();
        WebSocketPathHandlers handlers;
        handlers.ready = &Plain::Set;
        handlers.data = &Plain::Data;
        handlers.callbackData = &plain;
        handlers.maxPayload = 4096;
        host.AddPath(context, "/plain", handlers);
        stream.Start(host, context);
        pixels.resize(Width * Height);
        for (std::size_t i = 0; i < pixels.size(); ++i) {
            pixels[i] = static_cast<uint8_t>(i * 7);
        }
        rows = ImageRowVectors(pixels.data(), Width, Width, Height);
    }
    ~Rig() {
        stream.Stop();
        host.Stop();
        if (context != nullptr) {
            mg_stop(context);
        }
    }
    std::string Header(uint64_t id) const {
        ImageHeader header;
        header.id = id;
        header.width = Width;
        header.height = Height;
        return FormatImageHeader(header);
    }

    ImageStream stream;
    WebSocketLoopHost host;
    mg_context* context = nullptr;
    uint16_t port = 0;
    Plain plain;
    std::vector<uint8_t> pixels;
    std::vector<iovec> rows;
};

void FlowControlledImageSocket(benchmark::State& state) {
    Rig rig;
    webtest::WebSocketClient client(rig.port, "/ws/img-ctrl?Client-GUID=bench");
    const auto sockets = rig.stream.Sockets();
    if (!client.Upgraded() || sockets.empty()) {
        state.SkipWithError("no image socket");
        return;
    }
    // The client may read the handshake's answer before the server marks the
    // socket ready; a send before that is refused.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!sockets[0]->IsReady() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    Viewer viewer(client);
    QuietLog quiet;
    uint64_t images = 0;
    for (auto _ : state) {
        const uint64_t id = rig.stream.TakeImageId();
        if (ImageStream::SendImageToSocket(sockets[0], id, {}, rig.Header(id), rig.rows.data(),
                                           static_cast<int>(rig.rows.size()), true) < 0 ||
            !viewer.WaitFor(++images)) {
            state.SkipWithError("send failed");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    rig.stream.Stop();
}

void PlainFramesWithoutFlowControl(benchmark::State& state) {
    Rig rig;
    webtest::WebSocketClient client(rig.port, "/plain");
    if (!client.Upgraded()) {
        state.SkipWithError("no upgrade");
        return;
    }
    mg_connection* connection = rig.plain.Wait();
    Viewer viewer(client);
    uint64_t images = 0;
    for (auto _ : state) {
        const std::string header = rig.Header(images + 1);
        mg_lock_connection(connection);
        const bool sent =
            mg_websocket_write_frame(connection, 1, header.data(), header.size()) >= 0 &&
            mg_websocket_writev_exec(connection, rig.rows.data(), static_cast<int>(rig.rows.size())) >= 0;
        mg_unlock_connection(connection);
        if (!sent || !viewer.WaitFor(++images)) {
            state.SkipWithError("write failed");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    (void)WebSocketCloseConnection(connection, 1000);
}

BENCHMARK(FlowControlledImageSocket)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(PlainFramesWithoutFlowControl)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
