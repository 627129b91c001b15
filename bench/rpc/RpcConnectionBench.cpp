// GetCurrentTimeStamp over loopback TCP, call by call (round-trip p50 and
// p99) and pipelined on 8 connections (calls per second): our thread-pool
// connection driver against Apache Thrift C++'s TThreadPoolServer
// (TBufferedTransport, TBinaryProtocol) serving the same method from the
// same IDL, and a plain ping-pong of the same byte counts as the floor.
// The clients are the same raw sockets for all three. The "InTurn" cases
// alternate ours with the floor or the peer within one run and report the
// ratio themselves: on a shared machine they are the figures to quote. Our driver logs each
// call's start and end line on standard output: run with it sent to
// /dev/null, on pinned cores (taskset). Our driver's threads and workers
// run at the level the port's server gives them, which maps onto the
// process's nice level (ServerPriority.hpp), as the peer's threads run; the
// calls run on a pool of the shape the port's server gets from the
// Supervisor (one worker per CPU, each pinned).
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Gos.h"
#include "LoopbackDriver.hpp"
#include "ServerPriority.hpp"
#include "ShortRun.hpp"
#include "SocketExchange.hpp"
#include "TimerBio.h"

#ifdef ZUL_HAVE_THRIFT_CPP_SERVER
#include "ApachePeer.hpp"
#endif

namespace {

constexpr int Connections = 8;
constexpr int Window = 16;  // calls outstanding per pipelining connection
const std::string Call = rpctest::LoopbackDriver::Call("GetCurrentTimeStamp", 1);
// Strict header (8), the name (19), the sequence id (4), field 0 as i64 (11), stop (1).
constexpr std::size_t ReplyBytes = 8 + 19 + 4 + 11 + 1;

using webtest::ReceiveAll;
using webtest::SendAll;

int Connect(uint16_t port) {
    const int fd = rpctest::ConnectLoopback(port);
    const int one = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return fd;
}

// The pool the configuration port's server gets from the Supervisor: one
// worker per CPU the process may use, each pinned to its CPU.
VivedOzuzoveDezezazudNs::SharedPtr<ORK710_NS::ThreadPool> SharedPoolShape(uint32_t priority) {
    const uint64_t cpus = GOS_get_process_cpu_mask();
    auto pool = VivedOzuzoveDezezazudNs::MakeShared<ORK710_NS::ThreadPool>(
        static_cast<uint64_t>(std::popcount(cpus)), static_cast<int>(priority),
        VivedOzuzoveDezezazudNs::String("SharedThreadPool"), cpus);
    if (!pool) {
        return {};
    }
    pool->PinWorkersToCpus();
    return pool->Start() ? pool : VivedOzuzoveDezezazudNs::SharedPtr<ORK710_NS::ThreadPool>();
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
        options.pool = SharedPoolShape(options.priority);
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
class ApacheServer final : public Server {
public:
    explicit ApacheServer(int connections) : server(Connections) {
        for (int i = 0; i < connections; ++i) {
            clients.push_back(Connect(server.Port()));
        }
    }
    ~ApacheServer() override {
        for (int fd : clients) {
            ::close(fd);
        }
    }
    int Client(int i) override { return clients[static_cast<std::size_t>(i)]; }

private:
    rpcbench::ApacheThreadPoolServer server;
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

// The median of the samples (sorted in place); 0 for none.
double Median(std::vector<double>& samples) {
    if (samples.empty()) {
        return 0;
    }
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

// Round trips on the floor's connection and ours in turn, a block of each
// per iteration, so that a load that changes during the run weighs on both
// alike (in blocks, what one server still does after its last reply
// overlaps the other's calls only at the block's start): p50 of each and
// their ratio.
constexpr int RoundTripBlock = 64;

void RoundTripInTurn(benchmark::State& state) {
    PingPongServer floor(1);
    OurServer ours(1);
    const int fds[2] = {floor.Client(0), ours.Client(0)};
    if (fds[0] < 0 || fds[1] < 0) {
        state.SkipWithError("no connection");
        return;
    }
    std::string reply(ReplyBytes, '\0');
    std::vector<double> microseconds[2];
    for (auto _ : state) {
        for (int i = 0; i < 2; ++i) {
            for (int n = 0; n < RoundTripBlock; ++n) {
                const auto start = std::chrono::steady_clock::now();
                if (!SendAll(fds[i], Call.data(), Call.size()) || !ReceiveAll(fds[i], reply.data(), reply.size())) {
                    state.SkipWithError("connection lost");
                    return;
                }
                microseconds[i].push_back(
                    std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
            }
        }
    }
    const double floorP50 = Median(microseconds[0]);
    const double oursP50 = Median(microseconds[1]);
    state.counters["floor_p50_us"] = floorP50;
    state.counters["ours_p50_us"] = oursP50;
    state.counters["ours_over_floor"] = floorP50 > 0 ? oursP50 / floorP50 : 0;
}

bool AllConnected(Server& server) {
    for (int i = 0; i < Connections; ++i) {
        if (server.Client(i) < 0) {
            return false;
        }
    }
    return true;
}

// One pass: every connection sends `perConnection` calls keeping Window of
// them outstanding and reads all the replies; false when one was lost.
bool PipelinedPass(Server& server, int perConnection) {
    static const std::string window = [] {
        std::string calls;
        for (int i = 0; i < Window; ++i) {
            calls += Call;
        }
        return calls;
    }();
    std::atomic<bool> failed{false};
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
    return !failed;
}

int PerConnection() { return zulbench::FullOrShort(2000, 20); }

// Each iteration: one pipelined pass over all the connections.
template <class S>
void Pipelined(benchmark::State& state) {
    S server(Connections);
    if (!AllConnected(server)) {
        state.SkipWithError("no connection");
        return;
    }
    const int perConnection = PerConnection();
    for (auto _ : state) {
        if (!PipelinedPass(server, perConnection)) {
            state.SkipWithError("connection lost");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * Connections * std::max(perConnection, Window));
}

#ifdef ZUL_HAVE_THRIFT_CPP_SERVER
// A pass on our server and one on the peer's in turn per iteration, so that
// a load that changes during the run weighs on both alike: the calls per
// second of each and their ratio.
void PipelinedInTurn(benchmark::State& state) {
    OurServer ours(Connections);
    ApacheServer apache(Connections);
    Server* servers[2] = {&ours, &apache};
    if (!AllConnected(ours) || !AllConnected(apache)) {
        state.SkipWithError("no connection");
        return;
    }
    const int perConnection = PerConnection();
    double seconds[2] = {0, 0};
    for (auto _ : state) {
        for (int i = 0; i < 2; ++i) {
            const auto start = std::chrono::steady_clock::now();
            if (!PipelinedPass(*servers[i], perConnection)) {
                state.SkipWithError("connection lost");
                return;
            }
            seconds[i] += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        }
    }
    const double calls = static_cast<double>(state.iterations()) * Connections * std::max(perConnection, Window);
    state.counters["ours_calls_per_s"] = seconds[0] > 0 ? calls / seconds[0] : 0;
    state.counters["apache_calls_per_s"] = seconds[1] > 0 ? calls / seconds[1] : 0;
    state.counters["ours_over_apache"] = seconds[0] > 0 ? seconds[1] / seconds[0] : 0;
}
#endif

BENCHMARK(RoundTripInTurn)->Name("RoundTrip/OursAndFloorInTurn")->UseRealTime();
BENCHMARK(RoundTrip<PingPongServer>)->Name("RoundTrip/PingPongFloor")->UseRealTime();
BENCHMARK(RoundTrip<OurServer>)->Name("RoundTrip/Ours")->UseRealTime();
BENCHMARK(Pipelined<PingPongServer>)->Name("Pipelined8/PingPongFloor")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Pipelined<OurServer>)->Name("Pipelined8/Ours")->UseRealTime()->Unit(benchmark::kMillisecond);
#ifdef ZUL_HAVE_THRIFT_CPP_SERVER
BENCHMARK(RoundTrip<ApacheServer>)->Name("RoundTrip/ApacheThreadPoolServer")->UseRealTime();
BENCHMARK(Pipelined<ApacheServer>)->Name("Pipelined8/ApacheThreadPoolServer")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(PipelinedInTurn)
    ->Name("Pipelined8/OursAndApacheInTurn")
    ->UseRealTime()
    ->MinTime(2.0)
    ->Unit(benchmark::kMillisecond);
#endif

}  // namespace
