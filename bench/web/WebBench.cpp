// GetCurrentTimeStamp over the web server's "/ws/thrift", call by call
// (round-trip p50 and p99), beside three peers in the same process: the
// same call over the TCP configuration port (our TCP binding), a stock
// civetweb WebSocket handler that echoes the same frames (the library
// alone, no driver), and a same-shape model: civetweb's WebSocket handler
// hands each frame's bytes to an input thread, which hands them to a pool
// worker (one per CPU, pinned, as the shared pool's), which hands a reply of
// our reply's size to an output thread that writes it with
// mg_websocket_write. The model has our hand-offs and none of our code:
// what ours costs beyond it is ours, not the wake-ups'. "InTurn" runs all
// four in turn within each iteration and reports the ratios and the context
// switches per call itself: on a shared machine they are the figures to
// quote. The clients are the same raw sockets for all; the WebSocket ones
// send masked binary frames as a browser does. The drivers log each call's
// start and end line on standard output: run with it sent to /dev/null
// (--benchmark_out for the numbers), on pinned cores (taskset -c 0-3).
#include <benchmark/benchmark.h>
#include <civetweb.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ConfigurationInterface.hpp"
#include "InTurn.hpp"
#include "LoopbackDriver.hpp"
#include "ServerRig.hpp"
#include "WebServer.hpp"
#include "WebServerTestSettings.hpp"
#include "WebSocketTestClient.hpp"

namespace {

using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::SharedPtr;

const std::string Call = rpctest::LoopbackDriver::Call("GetCurrentTimeStamp", 1);
// Strict header (8), the name (19), the sequence id (4), field 0 as i64 (11), stop (1).
constexpr std::size_t ReplyBytes = 8 + 19 + 4 + 11 + 1;

// The TCP configuration port and the web server on one Supervisor.
struct Servers {
    Servers() : tcp(ORK710_NS::TCPTransportServer::Settings{}) {
        if (!tcp.Ready()) {
            return;
        }
        web = MakeShared<ORK710_NS::WebServer>(webtest::LoopbackSettings("/tmp", 4));
        web->Build(tcp.supervisor);
        ready = web->Start();
    }
    ~Servers() {
        if (web) {
            (void)web->Stop();
        }
    }
    terminaltest::ServerRig tcp;
    SharedPtr<ORK710_NS::WebServer> web;
    bool ready = false;
};

Servers& TheServers() {
    static Servers servers;
    return servers;
}

// civetweb alone: a WebSocket handler that sends each frame back.
class EchoServer {
public:
    EchoServer() {
        const char* options[] = {"listening_ports", "127.0.0.1:0", "tcp_nodelay", "1", "num_threads", "4", nullptr};
        mg_callbacks callbacks{};
        context_ = mg_start(&callbacks, nullptr, options);
        if (context_ == nullptr) {
            return;
        }
        mg_set_websocket_handler(
            context_, "/echo", nullptr, nullptr,
            [](mg_connection* connection, int bits, char* data, size_t length, void*) {
                return (bits & 0x0F) == MG_WEBSOCKET_OPCODE_BINARY &&
                               mg_websocket_write(connection, MG_WEBSOCKET_OPCODE_BINARY, data, length) > 0
                           ? 1
                           : 0;
            },
            nullptr, nullptr);
        mg_server_port ports[1]{};
        port_ = mg_get_server_ports(context_, 1, ports) == 1 ? static_cast<uint16_t>(ports[0].port) : 0;
    }
    ~EchoServer() {
        if (context_ != nullptr) {
            mg_stop(context_);
        }
    }
    uint16_t Port() const { return port_; }

private:
    mg_context* context_ = nullptr;
    uint16_t port_ = 0;
};

// A hand-off between two threads: a queue under a mutex, and a condition
// variable notified only when a taker waits (a futex wake-up then, none
// otherwise), as the driver's hand-offs do.
template <class Item>
class HandOff {
public:
    void Put(Item item) {
        bool wake = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            items_.push_back(std::move(item));
            wake = waiting_ > 0;
        }
        if (wake) {
            changed_.notify_one();
        }
    }
    // The next item; false once ended and empty.
    bool Take(Item& item) {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            if (!items_.empty()) {
                item = std::move(items_.front());
                items_.pop_front();
                return true;
            }
            if (ended_) {
                return false;
            }
            ++waiting_;
            changed_.wait(lock);
            --waiting_;
        }
    }
    void End() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ended_ = true;
        }
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Item> items_;
    int waiting_ = 0;
    bool ended_ = false;
};

// The same-shape model: civetweb's WebSocket handler on its connection
// thread hands the frame's bytes to the input thread, which hands them to
// one of the pool's workers, which hands a reply to the output thread, which
// writes it with mg_websocket_write. One connection at a time.
class ModelServer {
public:
    // direct: the handler hands the frame straight to a worker, which writes
    // the reply itself (one hand-off instead of three), for what a shorter
    // shape would cost.
    explicit ModelServer(bool direct = false) : direct_(direct) {
        zulbench::StartPinnedWorkers(workers_, [this] { Work(); }, "ModelWorker");
        input_ = std::thread([this] { Input(); });
        output_ = std::thread([this] { Output(); });
        // Named for profiles beside ours.
        (void)pthread_setname_np(input_.native_handle(), "ModelIn");
        (void)pthread_setname_np(output_.native_handle(), "ModelOut");
        const char* options[] = {"listening_ports", "127.0.0.1:0", "tcp_nodelay", "1", "num_threads", "4", nullptr};
        mg_callbacks callbacks{};
        context_ = mg_start(&callbacks, nullptr, options);
        if (context_ == nullptr) {
            return;
        }
        mg_set_websocket_handler(context_, "/model", nullptr, &Ready, &Data, &Closed, this);
        mg_server_port ports[1]{};
        port_ = mg_get_server_ports(context_, 1, ports) == 1 ? static_cast<uint16_t>(ports[0].port) : 0;
    }
    ~ModelServer() {
        if (context_ != nullptr) {
            mg_stop(context_);
        }
        frames_.End();
        calls_.End();
        replies_.End();
        input_.join();
        for (auto& worker : workers_) {
            worker.join();
        }
        output_.join();
    }
    uint16_t Port() const { return port_; }

private:
    static void Ready(mg_connection* connection, void* self) {
        auto& model = *static_cast<ModelServer*>(self);
        std::lock_guard<std::mutex> lock(model.connectionMutex_);
        model.connection_ = connection;
    }
    static int Data(mg_connection*, int bits, char* data, size_t length, void* self) {
        if ((bits & 0x0F) != MG_WEBSOCKET_OPCODE_BINARY) {
            return 0;
        }
        auto& model = *static_cast<ModelServer*>(self);
        (model.direct_ ? model.calls_ : model.frames_).Put(std::string(data, length));
        return 1;
    }
    // No write reaches the connection once civetweb has closed it.
    static void Closed(const mg_connection*, void* self) {
        auto& model = *static_cast<ModelServer*>(self);
        std::lock_guard<std::mutex> lock(model.connectionMutex_);
        model.connection_ = nullptr;
    }
    void Input() {
        std::string call;
        while (frames_.Take(call)) {
            calls_.Put(std::move(call));
        }
    }
    void Work() {
        std::string call;
        while (calls_.Take(call)) {
            if (direct_) {
                Write(std::string(ReplyBytes, '\0'));
            } else {
                replies_.Put(std::string(ReplyBytes, '\0'));
            }
        }
    }
    void Output() {
        std::string reply;
        while (replies_.Take(reply)) {
            Write(reply);
        }
    }
    void Write(const std::string& reply) {
        std::lock_guard<std::mutex> lock(connectionMutex_);
        if (connection_ != nullptr) {
            (void)mg_websocket_write(connection_, MG_WEBSOCKET_OPCODE_BINARY, reply.data(), reply.size());
        }
    }

    const bool direct_;
    HandOff<std::string> frames_;
    HandOff<std::string> calls_;
    HandOff<std::string> replies_;
    std::thread input_;
    std::vector<std::thread> workers_;
    std::thread output_;
    std::mutex connectionMutex_;
    mg_connection* connection_ = nullptr;
    mg_context* context_ = nullptr;
    uint16_t port_ = 0;
};

void Percentiles(benchmark::State& state, std::vector<double>& microseconds) {
    if (!microseconds.empty()) {
        std::sort(microseconds.begin(), microseconds.end());
        state.counters["p50_us"] = microseconds[microseconds.size() / 2];
        state.counters["p99_us"] = microseconds[microseconds.size() * 99 / 100];
    }
}

template <class Exchange>
void Measure(benchmark::State& state, Exchange exchange) {
    std::vector<double> microseconds;
    microseconds.reserve(1 << 20);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (!exchange()) {
            state.SkipWithError("connection lost");
            break;
        }
        microseconds.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    Percentiles(state, microseconds);
}

// One call on a WebSocket connection, answered by a reply of our reply's size.
bool Answered(webtest::WebSocketClient& client, std::string& reply) {
    return client.Send(Call) && client.Receive(reply) && reply.size() == ReplyBytes;
}

void WebSocketThrift(benchmark::State& state) {
    Servers& servers = TheServers();
    if (!servers.ready) {
        state.SkipWithError("no web server");
        return;
    }
    webtest::WebSocketClient client(servers.web->Port(), "/ws/thrift?Client-GUID=bench");
    if (!client.Upgraded()) {
        state.SkipWithError("no connection");
        return;
    }
    std::string reply;
    Measure(state, [&] { return Answered(client, reply); });
}

void TcpBinding(benchmark::State& state) {
    Servers& servers = TheServers();
    const int fd = servers.tcp.Ready() ? servers.tcp.Connect() : -1;
    if (fd < 0) {
        state.SkipWithError("no connection");
        return;
    }
    Measure(state, [fd] { return terminaltest::CallTimeStamp(fd); });
    ::close(fd);
}

void CivetwebEcho(benchmark::State& state) {
    EchoServer echo;
    webtest::WebSocketClient client(echo.Port(), "/echo");
    if (echo.Port() == 0 || !client.Upgraded()) {
        state.SkipWithError("no echo server");
        return;
    }
    std::string reply;
    Measure(state, [&] { return client.Send(Call) && client.Receive(reply) && reply == Call; });
}

void SameShapeModel(benchmark::State& state) {
    ModelServer model;
    webtest::WebSocketClient client(model.Port(), "/model");
    if (model.Port() == 0 || !client.Upgraded()) {
        state.SkipWithError("no model server");
        return;
    }
    std::string reply;
    Measure(state, [&] { return Answered(client, reply); });
}

// A block of round trips on each in turn per iteration (ours, the echo, the
// model, the TCP binding, the one-hand-off model): p50 of each, ours over
// each other one (above 1: ours takes longer), the models and the TCP
// binding over the echo, and the context switches per call.
void InTurn(benchmark::State& state) {
    Servers& servers = TheServers();
    EchoServer echo;
    ModelServer model;
    ModelServer direct(true);
    if (!servers.ready || echo.Port() == 0 || model.Port() == 0 || direct.Port() == 0) {
        state.SkipWithError("no server");
        return;
    }
    webtest::WebSocketClient ours(servers.web->Port(), "/ws/thrift?Client-GUID=bench");
    webtest::WebSocketClient echoed(echo.Port(), "/echo");
    webtest::WebSocketClient modelled(model.Port(), "/model");
    webtest::WebSocketClient directed(direct.Port(), "/model");
    const int tcp = servers.tcp.Connect();
    if (!ours.Upgraded() || !echoed.Upgraded() || !modelled.Upgraded() || !directed.Upgraded() || tcp < 0) {
        if (tcp >= 0) {
            ::close(tcp);
        }
        state.SkipWithError("no connection");
        return;
    }
    std::string reply;
    std::vector<zulbench::RoundTripShare> shares{
        {"ours", [&] { return Answered(ours, reply); }},
        {"echo", [&] { return echoed.Send(Call) && echoed.Receive(reply) && reply == Call; }},
        {"model", [&] { return Answered(modelled, reply); }},
        {"tcp", [tcp] { return terminaltest::CallTimeStamp(tcp); }},
        {"onehop", [&] { return Answered(directed, reply); }},
    };
    zulbench::RoundTripsInTurn(state, shares, 64);
    ::close(tcp);
    const double echoP50 = state.counters["echo_p50_us"];
    if (echoP50 > 0) {
        state.counters["model_over_echo"] = state.counters["model_p50_us"] / echoP50;
        state.counters["tcp_over_echo"] = state.counters["tcp_p50_us"] / echoP50;
        state.counters["onehop_over_echo"] = state.counters["onehop_p50_us"] / echoP50;
    }
}

BENCHMARK(InTurn)->UseRealTime();
BENCHMARK(WebSocketThrift)->UseRealTime();
BENCHMARK(TcpBinding)->UseRealTime();
BENCHMARK(CivetwebEcho)->UseRealTime();
BENCHMARK(SameShapeModel)->UseRealTime();

}  // namespace
