// GetCurrentTimeStamp over the web server's "/ws/thrift", call by call
// (round-trip p50 and p99), beside two peers in the same run: the same call
// over the TCP configuration port (our TCP binding), and a stock civetweb
// WebSocket handler in the same process that echoes the same frames (the
// library alone, no driver). The clients are the same raw sockets for all
// three; the WebSocket ones send masked binary frames as a browser does.
// The drivers log each call's start and end line on standard output: run
// with it sent to /dev/null (--benchmark_out for the numbers), on pinned
// cores (taskset -c 0-3).
#include <benchmark/benchmark.h>
#include <civetweb.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "ConfigurationInterface.hpp"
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
    Measure(state, [&] { return client.Send(Call) && client.Receive(reply) && reply.size() == ReplyBytes; });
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

BENCHMARK(WebSocketThrift)->UseRealTime();
BENCHMARK(TcpBinding)->UseRealTime();
BENCHMARK(CivetwebEcho)->UseRealTime();

}  // namespace
