// GetCurrentTimeStamp over loopback TCP, call by call (round-trip p50 and
// p99) and pipelined on 8 connections (calls per second): our thread-pool
// connection driver against Apache Thrift C++'s TThreadPoolServer
// (TBufferedTransport, TBinaryProtocol) serving the same method from the
// same IDL, a plain ping-pong of the same byte counts as the floor, and a
// same-shape model: the floor's bytes passed through the hand-offs of our
// driver (reader thread, pool worker, writer thread) without Thrift or a
// service, so that what ours costs beyond the model is ours and not the
// wake-ups'. The clients are the same raw sockets for all. The "InTurn"
// cases alternate the servers within one run and report the ratios and the
// context switches per call (of the whole process: clients and server)
// themselves: on a shared machine they are the figures to quote. Our driver
// logs each call's start and end line on standard output: run with it sent
// to /dev/null, on pinned cores (taskset -c 2,3). Our driver's threads and
// workers run at the level the port's server gives them, which maps onto
// the process's nice level (ServerPriority.hpp), as the peer's threads run;
// the calls run on a pool of the shape the port's server gets from the
// Supervisor (one worker per CPU, each pinned), as the model's do.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "Gos.h"
#include "InTurn.hpp"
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

// A loopback connection: the client's socket and the server's, both
// without Nagle's delay.
std::pair<int, int> ConnectedPair() {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::listen(listener, 1);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    const int client = Connect(ntohs(address.sin_port));
    const int served = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    const int one = 1;
    (void)::setsockopt(served, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return {client, served};
}

// The floor: a thread per connection reads a call's bytes and writes a
// reply's bytes.
class PingPongServer final : public Server {
public:
    explicit PingPongServer(int connections) {
        for (int i = 0; i < connections; ++i) {
            const auto [client, served] = ConnectedPair();
            clients.push_back(client);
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

// The same-shape model: the hand-offs of our driver without Thrift and
// without a service. Per connection a reader thread reads a call's bytes and
// queues the call on a pool of workers (one per CPU of the process, each
// pinned, one queue under a mutex, a condition variable to wake an idle
// one); the worker queues the reply on the connection's writer thread (a
// mutex and a condition variable, notified only when the writer waits),
// which writes the reply's bytes. What ours costs beyond it is ours, not
// the wake-ups'.
class ModelServer final : public Server {
public:
    explicit ModelServer(int connections) : links(static_cast<std::size_t>(connections)) {
        zulbench::StartPinnedWorkers(workers, [this] { Work(); });
        for (Link& link : links) {
            std::tie(link.client, link.served) = ConnectedPair();
            link.reader = std::thread([this, &link] { Read(link); });
            link.writer = std::thread([&link] { Write(link); });
        }
    }
    ~ModelServer() override {
        for (Link& link : links) {
            ::close(link.client);
            link.reader.join();
            link.writer.join();
            ::close(link.served);
        }
        {
            std::lock_guard<std::mutex> lock(poolMutex);
            stopping = true;
        }
        poolWake.notify_all();
        for (auto& worker : workers) {
            worker.join();
        }
    }
    int Client(int i) override { return links[static_cast<std::size_t>(i)].client; }

private:
    struct Link {
        int client = -1;
        int served = -1;
        std::thread reader;
        std::thread writer;
        std::mutex mutex;
        std::condition_variable wake;
        bool writerWaiting = false;
        bool ended = false;
        int replies = 0;  // queued for the writer
    };

    void Read(Link& link) {
        std::string call(Call.size(), '\0');
        while (ReceiveAll(link.served, call.data(), call.size())) {
            bool wake = false;
            {
                std::lock_guard<std::mutex> lock(poolMutex);
                calls.push_back(&link);
                wake = idleWorkers > 0;
            }
            if (wake) {
                poolWake.notify_one();
            }
        }
        std::lock_guard<std::mutex> lock(link.mutex);
        link.ended = true;
        link.wake.notify_one();
    }
    void Work() {
        std::unique_lock<std::mutex> lock(poolMutex);
        for (;;) {
            if (!calls.empty()) {
                Link* link = calls.front();
                calls.pop_front();
                lock.unlock();
                Complete(*link);
                lock.lock();
                continue;
            }
            if (stopping) {
                return;
            }
            ++idleWorkers;
            poolWake.wait(lock);
            --idleWorkers;
        }
    }
    static void Complete(Link& link) {
        bool wake = false;
        {
            std::lock_guard<std::mutex> lock(link.mutex);
            ++link.replies;
            wake = link.writerWaiting;
            link.writerWaiting = false;
        }
        if (wake) {
            link.wake.notify_one();
        }
    }
    static void Write(Link& link) {
        const std::string reply(ReplyBytes, '\0');
        std::unique_lock<std::mutex> lock(link.mutex);
        for (;;) {
            if (link.replies > 0) {
                --link.replies;
                lock.unlock();
                if (!SendAll(link.served, reply.data(), reply.size())) {
                    return;
                }
                lock.lock();
                continue;
            }
            if (link.ended) {
                return;
            }
            link.writerWaiting = true;
            link.wake.wait(lock);
        }
    }

    std::vector<Link> links;
    std::vector<std::thread> workers;
    std::mutex poolMutex;
    std::condition_variable poolWake;
    std::deque<Link*> calls;
    int idleWorkers = 0;
    bool stopping = false;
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

// One server's share of a pipelined in-turn run: its name for the
// counters, the seconds of its passes and the context switches of the
// process during them.
struct Share {
    Share(const char* name, Server* server) : name(name), server(server) {}
    const char* name;
    Server* server;
    double seconds = 0;
    double contextSwitches = 0;
};

// Round trips on each server's connection in turn (InTurn.hpp): p50 of
// each, ours over each other one (above 1: ours takes longer), and the
// context switches per call.
constexpr int RoundTripBlock = 64;

void RoundTripInTurn(benchmark::State& state) {
    OurServer ours(1);
    PingPongServer floor(1);
    ModelServer model(1);
    std::vector<Server*> servers{&ours, &floor, &model};
    std::vector<const char*> names{"ours", "floor", "model"};
#ifdef ZUL_HAVE_THRIFT_CPP_SERVER
    ApacheServer apache(1);
    servers.push_back(&apache);
    names.push_back("apache");
#endif
    std::string reply(ReplyBytes, '\0');
    std::vector<zulbench::RoundTripShare> shares;
    for (std::size_t i = 0; i < servers.size(); ++i) {
        const int fd = servers[i]->Client(0);
        if (fd < 0) {
            state.SkipWithError("no connection");
            return;
        }
        shares.push_back({names[i], [fd, &reply] {
                              return SendAll(fd, Call.data(), Call.size()) &&
                                     ReceiveAll(fd, reply.data(), reply.size());
                          }});
    }
    zulbench::RoundTripsInTurn(state, shares, RoundTripBlock);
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

// A pass on each server in turn per iteration (ours, the same-shape model,
// the floor and the peer), so that a load that changes during the run
// weighs on all alike: the calls per second of each, ours over each other
// one (below 1: ours serves fewer calls per second) and the context
// switches per call.
void PipelinedInTurn(benchmark::State& state) {
    OurServer ours(Connections);
    ModelServer model(Connections);
    PingPongServer floor(Connections);
    std::vector<Share> shares{{"ours", &ours}, {"model", &model}, {"floor", &floor}};
#ifdef ZUL_HAVE_THRIFT_CPP_SERVER
    ApacheServer apache(Connections);
    shares.push_back({"apache", &apache});
#endif
    for (const Share& share : shares) {
        if (!AllConnected(*share.server)) {
            state.SkipWithError("no connection");
            return;
        }
    }
    const int perConnection = PerConnection();
    for (auto _ : state) {
        for (Share& share : shares) {
            const double switches = zulbench::ContextSwitches();
            const auto start = std::chrono::steady_clock::now();
            if (!PipelinedPass(*share.server, perConnection)) {
                state.SkipWithError("connection lost");
                return;
            }
            share.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            share.contextSwitches += zulbench::ContextSwitches() - switches;
        }
    }
    const double calls = static_cast<double>(state.iterations()) * Connections * std::max(perConnection, Window);
    std::vector<double> rates;
    for (Share& share : shares) {
        rates.push_back(share.seconds > 0 ? calls / share.seconds : 0);
        state.counters[std::string(share.name) + "_cs_per_call"] = share.contextSwitches / calls;
    }
    zulbench::Ratios(state, shares, rates, "calls_per_s");
}

BENCHMARK(RoundTripInTurn)->Name("RoundTrip/InTurn")->UseRealTime();
BENCHMARK(RoundTrip<PingPongServer>)->Name("RoundTrip/PingPongFloor")->UseRealTime();
BENCHMARK(RoundTrip<ModelServer>)->Name("RoundTrip/SameShapeModel")->UseRealTime();
BENCHMARK(RoundTrip<OurServer>)->Name("RoundTrip/Ours")->UseRealTime();
BENCHMARK(Pipelined<PingPongServer>)->Name("Pipelined8/PingPongFloor")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Pipelined<ModelServer>)->Name("Pipelined8/SameShapeModel")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Pipelined<OurServer>)->Name("Pipelined8/Ours")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(PipelinedInTurn)->Name("Pipelined8/InTurn")->UseRealTime()->MinTime(2.0)->Unit(benchmark::kMillisecond);
#ifdef ZUL_HAVE_THRIFT_CPP_SERVER
BENCHMARK(RoundTrip<ApacheServer>)->Name("RoundTrip/ApacheThreadPoolServer")->UseRealTime();
BENCHMARK(Pipelined<ApacheServer>)->Name("Pipelined8/ApacheThreadPoolServer")->UseRealTime()->Unit(benchmark::kMillisecond);
#endif

}  // namespace
