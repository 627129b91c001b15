// One 1280x960 8-bit image with padded rows (stride 1344) as one binary
// WebSocket frame to a loopback reader: our vectored writer (one vector a
// row, no copy) against the stock way of copying the rows into one buffer
// for civetweb's mg_websocket_write. Each iteration ends when the reader
// has the whole frame. Real time is the rate; CPU time is the writing
// thread's own (the copy is on it).
#include <benchmark/benchmark.h>
#include <civetweb.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ReadyConnection.hpp"
#include "WebServerTestSettings.hpp"
#include "WebSocketConnectionLoop.hpp"
#include "WebSocketTestClient.hpp"

namespace {

constexpr std::size_t Width = 1280;
constexpr std::size_t Height = 960;
constexpr std::size_t Stride = 1344;
// The 10 is the header of an unmasked frame whose payload exceeds 65535 bytes: 2 bytes, then an
// 8-byte length. One frame is 10 + 1228800 = 1228810 bytes on the wire.
constexpr std::size_t FrameBytes = 10 + Width * Height;

// Reads frames and counts whole ones.
class Reader {
public:
    // The thread starts receiving here through a reference to client, which must therefore outlive
    // the Reader. A close frame or a failed Receive ends the loop and is not counted.
    explicit Reader(webtest::WebSocketClient& client) : thread_([this, &client] {
        std::string payload;
        int opcode = 0;
        while (client.Receive(payload, &opcode) && opcode != MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE) {
            std::lock_guard<std::mutex> hold(mutex_);
            ++frames_;
            changed_.notify_all();
        }
    }) {}
    // Blocks until the receiving loop ends, which is why both benchmarks send a close after their
    // timed loop, even when a write failed.
    ~Reader() { thread_.join(); }
    // The argument is a running total, so a frame that arrived before the call still counts and
    // its wake-up cannot be missed.
    void WaitFor(uint64_t frames) {
        std::unique_lock<std::mutex> hold(mutex_);
        changed_.wait(hold, [&] { return frames_ >= frames; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    uint64_t frames_ = 0;
    // Declared last so that the mutex, the condition variable and the count exist before the
    // thread uses them.
    std::thread thread_;
};

struct Rig {
    Rig() {
        const char* options[] = {"listening_ports", "127.0.0.1:0", "num_threads", "4", nullptr};
        mg_callbacks callbacks{};
        context = webtest::StartCivetweb(callbacks, options, port);
        if (context == nullptr || port == 0) {
            return;
        }
        host.Start();
        ORK710_NS::WebSocketPathHandlers handlers;
        handlers.ready = &ReadyConnection::Set;
        // The callback data points into this Rig, as it does for the other path, so a Rig must not
        // move while the server runs.
        handlers.callbackData = &vectored;
        handlers.maxPayload = 1024;
        host.AddPath(context, "/vectored", handlers);
        mg_set_websocket_handler(context, "/copied", nullptr, &ReadyConnection::Set, nullptr, nullptr, &copied);
        image.resize(Stride * Height);
        for (std::size_t i = 0; i < image.size(); ++i) {
            image[i] = static_cast<char>(i * 7);
        }
    }
    ~Rig() {
        // The loop host stops while the context it was given still exists. The members are
        // destroyed only after this body, so both ReadyConnection objects outlast the server's
        // threads.
        host.Stop();
        if (context != nullptr) {
            mg_stop(context);
        }
    }
    mg_context* context = nullptr;
    uint16_t port = 0;
    ORK710_NS::WebSocketLoopHost host;
    ReadyConnection vectored;
    ReadyConnection copied;
    std::vector<char> image;
};

void VectoredWriter(benchmark::State& state) {
    Rig rig;
    webtest::WebSocketClient client(rig.port, "/vectored");
    if (!client.Upgraded()) {
        state.SkipWithError("no upgrade");
        return;
    }
    mg_connection* connection = rig.vectored.Wait();
    // Declared after client and rig, hence destroyed first: the thread is joined while both still
    // exist.
    Reader reader(client);
    std::vector<iovec> rows(Height);
    uint64_t frames = 0;
    for (auto _ : state) {
        for (std::size_t row = 0; row < Height; ++row) {
            // Row 2, for example, starts at byte 2688 and covers 1280 bytes, leaving out the 64 of
            // padding.
            rows[row] = {rig.image.data() + row * Stride, Width};
        }
        if (ORK710_NS::mg_websocket_writev_exec(connection, rows.data(), static_cast<int>(Height)) < 0) {
            state.SkipWithError("write failed");
            break;
        }
        reader.WaitFor(++frames);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * FrameBytes));
    (void)ORK710_NS::WebSocketCloseConnection(connection, 1000);
}

void CopiedRowsCivetweb(benchmark::State& state) {
    Rig rig;
    webtest::WebSocketClient client(rig.port, "/copied");
    if (!client.Upgraded()) {
        state.SkipWithError("no upgrade");
        return;
    }
    mg_connection* connection = rig.copied.Wait();
    Reader reader(client);
    // Allocated once outside the timed loop, so an iteration pays for the row copies but not for
    // the allocation.
    std::vector<char> frame(Width * Height);
    uint64_t frames = 0;
    for (auto _ : state) {
        for (std::size_t row = 0; row < Height; ++row) {
            std::memcpy(frame.data() + row * Width, rig.image.data() + row * Stride, Width);
        }
        if (mg_websocket_write(connection, MG_WEBSOCKET_OPCODE_BINARY, frame.data(), frame.size()) <= 0) {
            state.SkipWithError("write failed");
            break;
        }
        reader.WaitFor(++frames);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * FrameBytes));
    // Status 1000 (normal closure) in network byte order: 0x03E8. The cast is needed where char is
    // signed, because 0xE8 does not fit and braces forbid narrowing.
    const char code[2] = {0x03, static_cast<char>(0xE8)};
    (void)mg_websocket_write(connection, MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE, code, sizeof code);
}

}  // namespace

BENCHMARK(VectoredWriter)->UseRealTime();
BENCHMARK(CopiedRowsCivetweb)->UseRealTime();
