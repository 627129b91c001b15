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
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "ConfigurationInterface.hpp"
#include "LoopbackDriver.hpp"
#include "ServerRig.hpp"
#include "WebServer.hpp"

namespace {

using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::SharedPtr;

const std::string Call = rpctest::LoopbackDriver::Call("GetCurrentTimeStamp", 1);
// Strict header (8), the name (19), the sequence id (4), field 0 as i64 (11), stop (1).
constexpr std::size_t ReplyBytes = 8 + 19 + 4 + 11 + 1;

bool SendAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
        if (sent <= 0) {
            return false;
        }
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

bool ReceiveAll(int fd, char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t got = ::recv(fd, data, size, 0);
        if (got <= 0) {
            return false;
        }
        data += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

int Connect(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        if (fd >= 0) {
            ::close(fd);
        }
        return -1;
    }
    const int one = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return fd;
}

// A browser's side of a WebSocket: the handshake, then masked binary frames.
class WebSocketClient {
public:
    WebSocketClient(uint16_t port, const std::string& path) : fd_(Connect(port)) {
        const std::string request = "GET " + path +
                                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
        std::string head;
        char byte = 0;
        ready_ = fd_ >= 0 && SendAll(fd_, request.data(), request.size());
        while (ready_ && head.find("\r\n\r\n") == std::string::npos) {
            ready_ = ::recv(fd_, &byte, 1, 0) == 1;
            head += byte;
        }
        ready_ = ready_ && head.rfind("HTTP/1.1 101", 0) == 0;
    }
    ~WebSocketClient() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    bool Ready() const { return ready_; }

    bool Send(const std::string& payload) {
        std::string frame{static_cast<char>(0x82), static_cast<char>(0x80 | payload.size())};
        const char mask[4] = {0x11, 0x22, 0x33, 0x44};
        frame.append(mask, 4);
        for (std::size_t i = 0; i < payload.size(); ++i) {
            frame += static_cast<char>(payload[i] ^ mask[i % 4]);
        }
        return SendAll(fd_, frame.data(), frame.size());
    }
    // One unmasked frame of at most 125 bytes from the server.
    bool Receive(std::string& payload) {
        char header[2];
        if (!ReceiveAll(fd_, header, 2) || (header[1] & 0x80) != 0 || (header[1] & 0x7F) > 125) {
            return false;
        }
        payload.resize(static_cast<std::size_t>(header[1] & 0x7F));
        return ReceiveAll(fd_, payload.data(), payload.size());
    }

private:
    int fd_;
    bool ready_ = false;
};

// The TCP configuration port and the web server on one Supervisor.
struct Servers {
    Servers() : tcp(ORK710_NS::TCPTransportServer::Settings{}) {
        if (!tcp.Ready()) {
            return;
        }
        ORK710_NS::WebServer::Settings settings;
        settings.address = "127.0.0.1";
        settings.port = 0;
        settings.documentRoot = "/tmp";
        settings.workerThreads = 4;
        settings.buildInterface = [](ORK710_NS::ConfigurationInterface&, const SharedPtr<ORK710_NS::Supervisor>&) {};
        settings.writeDefaultEnvironment = [](const SharedPtr<ORK710_NS::Supervisor>&,
                                              SharedPtr<VivedOzuzoveDezezazudNs::BytesBuffer>& document) {
            document = MakeShared<VivedOzuzoveDezezazudNs::BytesBuffer>("<environment/>", 14);
            return bool(document);
        };
        web = MakeShared<ORK710_NS::WebServer>(settings);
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
    WebSocketClient client(servers.web->Port(), "/ws/thrift?Client-GUID=bench");
    if (!client.Ready()) {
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
    std::string reply(ReplyBytes, '\0');
    Measure(state, [&] { return SendAll(fd, Call.data(), Call.size()) && ReceiveAll(fd, reply.data(), reply.size()); });
    ::close(fd);
}

void CivetwebEcho(benchmark::State& state) {
    EchoServer echo;
    WebSocketClient client(echo.Port(), "/echo");
    if (echo.Port() == 0 || !client.Ready()) {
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
