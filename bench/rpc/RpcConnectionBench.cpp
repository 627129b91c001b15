// GetCurrentTimeStamp over loopback TCP, call by call (round-trip p50 and
// p99) and pipelined on 8 connections (calls per second): our thread-pool
// connection driver against Apache Thrift C++'s TThreadPoolServer
// (TBufferedTransport, TBinaryProtocol) serving the same method from the
// same IDL, and a plain ping-pong of the same byte counts as the floor.
// The clients are the same raw sockets for all three. Our driver logs each
// call's start and end line on standard output: run with it sent to
// /dev/null, on pinned cores (taskset). Our driver's threads and workers
// run at the level the port's server gives them, which maps onto the
// process's nice level (ServerPriority.hpp), as the peer's threads run.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "LoopbackDriver.hpp"
#include "ServerPriority.hpp"
#include "ShortRun.hpp"
#include "TimerBio.h"

#ifdef ZUL_HAVE_THRIFT_CPP_SERVER
#include <thrift/concurrency/ThreadFactory.h>
#include <thrift/concurrency/ThreadManager.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/server/TThreadPoolServer.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TServerSocket.h>

#include "ZULService.h"
#endif

namespace {

constexpr int Connections = 8;
constexpr int Window = 16;  // calls outstanding per pipelining connection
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
    const int fd = rpctest::ConnectLoopback(port);
    const int one = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return fd;
}

// A server of `connections` client sockets.
class Server {
public:
    virtual ~Server() = default;
    virtual int Client(int i) = 0;
};

class OurServer final : public Server {
public:
    explicit OurServer(int connections) {
        rpcbench::CentreNiceRange();
        if (TIMERBIO_GetBaseTimeNs() == 0) {
            TIMERBIO_SetBaseTimeNs(TIMERBIO_GetRealTimeNs());
        }
        rpctest::LoopbackOptions options;
        options.priority = rpcbench::MiddleLevel();
        options.pool = rpctest::StartedPool(Connections, options.priority);
        for (int i = 0; i < connections; ++i) {
            loops.push_back(std::make_unique<rpctest::LoopbackDriver>(options));
            const int one = 1;
            (void)::setsockopt(loops.back()->client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        }
    }
    int Client(int i) override { return loops[static_cast<std::size_t>(i)]->Ready() ? loops[i]->client : -1; }

private:
    std::vector<std::unique_ptr<rpctest::LoopbackDriver>> loops;
};

// The floor: a thread per connection reads a call's bytes and writes a
// reply's bytes.
class PingPongServer final : public Server {
public:
    explicit PingPongServer(int connections) {
        for (int i = 0; i < connections; ++i) {
            const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t length = sizeof(address);
            ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address));
            ::listen(listener, 1);
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
            clients.push_back(Connect(ntohs(address.sin_port)));
            const int served = ::accept(listener, nullptr, nullptr);
            ::close(listener);
            const int one = 1;
            (void)::setsockopt(served, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
            servers.push_back(served);
            threads.emplace_back([served] {
                std::string call(Call.size(), '\0');
                std::string reply(ReplyBytes, '\0');
                while (ReceiveAll(served, call.data(), call.size()) && SendAll(served, reply.data(), reply.size())) {
                }
            });
        }
    }
    ~PingPongServer() override {
        for (int fd : clients) {
            ::close(fd);
        }
        for (auto& thread : threads) {
            thread.join();
        }
        for (int fd : servers) {
            ::close(fd);
        }
    }
    int Client(int i) override { return clients[static_cast<std::size_t>(i)]; }

private:
    std::vector<int> clients;
    std::vector<int> servers;
    std::vector<std::thread> threads;
};

#ifdef ZUL_HAVE_THRIFT_CPP_SERVER
class ClockHandler final : public zulservice::ZULServiceNull {
public:
    int64_t GetCurrentTimeStamp() override {
        return std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
};

class ApacheServer final : public Server {
public:
    explicit ApacheServer(int connections) {
        using namespace apache::thrift;
        auto manager = concurrency::ThreadManager::newSimpleThreadManager(Connections);
        manager->threadFactory(std::make_shared<concurrency::ThreadFactory>());
        manager->start();
        socket = std::make_shared<transport::TServerSocket>("127.0.0.1", 0);
        server = std::make_shared<server::TThreadPoolServer>(
            std::make_shared<zulservice::ZULServiceProcessor>(std::make_shared<ClockHandler>()), socket,
            std::make_shared<transport::TBufferedTransportFactory>(),
            std::make_shared<protocol::TBinaryProtocolFactory>(), manager);
        serving = std::thread([this] { server->serve(); });
        while (socket->getPort() == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        for (int i = 0; i < connections; ++i) {
            clients.push_back(Connect(static_cast<uint16_t>(socket->getPort())));
        }
    }
    ~ApacheServer() override {
        for (int fd : clients) {
            ::close(fd);
        }
        server->stop();
        serving.join();
    }
    int Client(int i) override { return clients[static_cast<std::size_t>(i)]; }

private:
    std::shared_ptr<apache::thrift::transport::TServerSocket> socket;
    std::shared_ptr<apache::thrift::server::TThreadPoolServer> server;
    std::thread serving;
    std::vector<int> clients;
};
#endif

template <class S>
void RoundTrip(benchmark::State& state) {
    S server(1);
    const int fd = server.Client(0);
    if (fd < 0) {
        state.SkipWithError("no connection");
        return;
    }
    std::string reply(ReplyBytes, '\0');
    std::vector<double> microseconds;
    microseconds.reserve(1 << 20);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (!SendAll(fd, Call.data(), Call.size()) || !ReceiveAll(fd, reply.data(), reply.size())) {
            state.SkipWithError("connection lost");
            break;
        }
        microseconds.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    if (!microseconds.empty()) {
        std::sort(microseconds.begin(), microseconds.end());
        state.counters["p50_us"] = microseconds[microseconds.size() / 2];
        state.counters["p99_us"] = microseconds[microseconds.size() * 99 / 100];
    }
}

// Each iteration: every connection sends `perConnection` calls keeping
// Window of them outstanding and reads all the replies.
template <class S>
void Pipelined(benchmark::State& state) {
    S server(Connections);
    for (int i = 0; i < Connections; ++i) {
        if (server.Client(i) < 0) {
            state.SkipWithError("no connection");
            return;
        }
    }
    const int perConnection = zulbench::FullOrShort(2000, 20);
    std::string window;
    for (int i = 0; i < Window; ++i) {
        window += Call;
    }
    bool failed = false;
    for (auto _ : state) {
        std::vector<std::thread> clients;
        for (int c = 0; c < Connections; ++c) {
            clients.emplace_back([&, fd = server.Client(c)] {
                std::string replies(ReplyBytes * Window, '\0');
                int sent = 0;
                int received = 0;
                if (!SendAll(fd, window.data(), window.size())) {
                    failed = true;
                    return;
                }
                sent = Window;
                while (received < perConnection) {
                    if (!ReceiveAll(fd, replies.data(), ReplyBytes)) {
                        failed = true;
                        return;
                    }
                    ++received;
                    if (sent < perConnection) {
                        if (!SendAll(fd, Call.data(), Call.size())) {
                            failed = true;
                            return;
                        }
                        ++sent;
                    }
                }
                // The window's surplus: calls sent beyond perConnection.
                for (; received < sent; ++received) {
                    (void)ReceiveAll(fd, replies.data(), ReplyBytes);
                }
            });
        }
        for (auto& client : clients) {
            client.join();
        }
        if (failed) {
            state.SkipWithError("connection lost");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * Connections * std::max(perConnection, Window));
}

BENCHMARK(RoundTrip<PingPongServer>)->Name("RoundTrip/PingPongFloor")->UseRealTime();
BENCHMARK(RoundTrip<OurServer>)->Name("RoundTrip/Ours")->UseRealTime();
BENCHMARK(Pipelined<PingPongServer>)->Name("Pipelined8/PingPongFloor")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Pipelined<OurServer>)->Name("Pipelined8/Ours")->UseRealTime()->Unit(benchmark::kMillisecond);
#ifdef ZUL_HAVE_THRIFT_CPP_SERVER
BENCHMARK(RoundTrip<ApacheServer>)->Name("RoundTrip/ApacheThreadPoolServer")->UseRealTime();
BENCHMARK(Pipelined<ApacheServer>)->Name("Pipelined8/ApacheThreadPoolServer")->UseRealTime()->Unit(benchmark::kMillisecond);
#endif

}  // namespace
