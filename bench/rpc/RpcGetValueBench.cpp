// GetValue of a 1 MiB value, call by call, on each binding against Apache
// Thrift C++ serving the same method from the same IDL with a handler that
// returns a 1 MiB binary held in memory: over loopback TCP our thread-pool
// connection driver against TThreadPoolServer (TBufferedTransport); over
// "/ws/thrift" our web server against TThreadPoolServer with
// TWebSocketServer (binary frames); over "/xhr/thrift" our web server
// against TThreadPoolServer with THttpServer. Ours reads the value from a
// started job storage's key/value store. The clients are the same raw
// sockets for each pair; the "InTurn" cases alternate blocks of ours and the
// peer's within one run and report the ratio of the medians themselves. Our
// drivers log each call's start and end line on standard output: run with
// it sent to /dev/null, on pinned cores (taskset -c 0-3).
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "ConfigurationInterface.hpp"
#include "JobStorage.hpp"
#include "LoopbackDriver.hpp"
#include "RuntimeFakeDevices.h"
#include "ServerPriority.hpp"
#include "ShortRun.hpp"
#include "SocketExchange.hpp"
#include "StorageTestSupport.h"
#include "TimerBio.h"

#ifdef ZUL_HAVE_THRIFT_CPP_SERVER
#include <thrift/transport/THttpServer.h>
#include <thrift/transport/TWebSocketServer.h>

#include "ApachePeer.hpp"
#endif
#ifdef ZUL_BENCH_WEB
#include "HttpPostClient.hpp"
#include "WebServerRig.hpp"
#include "WebSocketTestClient.hpp"
#endif

namespace {

using VivedOzuzoveDezezazudNs::SharedPtr;

constexpr int32_t ValueBytes = 1 << 20;
const std::string Key = "bench";
// The call: GetValue with field 1, the key.
const std::string Call = [] {
    std::string key = {11, 0, 1, 0, 0, 0, static_cast<char>(Key.size())};
    return rpctest::LoopbackDriver::Call("GetValue", 1, key + Key);
}();
// Strict header (8), the name (8), the sequence id (4), field 0's header
// (3), returnType (3 + 4), rawData (3 + 4 + the value), two stop bytes.
constexpr std::size_t ReplyBytes = 8 + 8 + 4 + 3 + 7 + 7 + ValueBytes + 2;

using webtest::ReceiveAll;
using webtest::SendAll;

class Server {
public:
    virtual ~Server() = default;
    virtual int Client() = 0;
};

// A started job storage whose key/value store holds the value under Key.
class ValueStore {
public:
    ValueStore() {
        storage = std::make_unique<storagetest::StartedStorage>(root);
        if (!storage->storage) {
            return;
        }
        const SharedPtr<ORK710_NS::KeyValueUpdate> update = storage->storage->ModifyKeyValue();
        ready = update && update->AddValue(Key, storagetest::Bytes(std::string(ValueBytes, 'v'))) &&
                update->Commit(nullptr);
    }
    ~ValueStore() {
        storage.reset();
        storagetest::Shell("rm -rf " + root);
    }
    // The store given to supervisor; false when it holds no value.
    bool Serve(ORK710_NS::Supervisor& supervisor) {
        supervisor.jobStorage = storage->storage;
        return ready;
    }

private:
    std::string root = storagetest::NewRoot();
    std::unique_ptr<storagetest::StartedStorage> storage;
    bool ready = false;
};

// Our TCP driver over a client interface whose store holds the value.
class OurServer final : public Server {
public:
    OurServer() {
        rpcbench::CentreNiceRange();
        if (TIMERBIO_GetBaseTimeNs() == 0) {
            TIMERBIO_SetBaseTimeNs(TIMERBIO_GetRealTimeNs());
        }
        supervisor = VivedOzuzoveDezezazudNs::MakeShared<ORK710_NS::Supervisor>(context, CommandLineSettings{});
        if (!supervisor || !store.Serve(*supervisor)) {
            return;
        }
        rpctest::LoopbackOptions options;
        options.priority = rpcbench::MiddleLevel();
        options.pool = rpctest::StartedPool(4, options.priority);
        loop = std::make_unique<rpctest::LoopbackDriver>(options);
        if (!loop->Ready()) {
            return;
        }
        loop->configuration->HierarchicalConfigurator::Build(supervisor);
        const int one = 1;
        (void)::setsockopt(loop->client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        ready = true;
    }
    ~OurServer() override {
        loop.reset();
        if (supervisor) {
            supervisor->jobStorage.Reset();
        }
    }
    int Client() override { return ready ? loop->client : -1; }

private:
    ValueStore store;
    runtimetest::FakeContext context;
    SharedPtr<ORK710_NS::Supervisor> supervisor;
    std::unique_ptr<rpctest::LoopbackDriver> loop;
    bool ready = false;
};

#ifdef ZUL_HAVE_THRIFT_CPP_SERVER
class ValueHandler final : public zulservice::ZULServiceNull {
public:
    void GetValue(zulservice::BinaryResult& result, const std::string&) override {
        result.returnType = 0;
        result.rawData = value;
    }
    const std::string value = std::string(ValueBytes, 'v');
};

// Apache's server over the given connection transport, and one client
// socket to it.
template <class Transports>
class ApacheServer final : public Server {
public:
    ApacheServer() : server(4, std::make_shared<ValueHandler>(), std::make_shared<Transports>()) {
        client = rpctest::ConnectLoopback(server.Port());
        const int one = 1;
        (void)::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    }
    ~ApacheServer() override { ::close(client); }
    int Client() override { return client; }
    uint16_t Port() const { return server.Port(); }

private:
    rpcbench::ApacheThreadPoolServer server;
    int client = -1;
};
using ApacheTcpServer = ApacheServer<apache::thrift::transport::TBufferedTransportFactory>;
#endif

// One call and its whole reply; false when the connection failed.
bool OneCall(int fd, std::string& reply) {
    return SendAll(fd, Call.data(), Call.size()) && ReceiveAll(fd, reply.data(), reply.size());
}

double Median(std::vector<double>& samples) {
    if (samples.empty()) {
        return 0;
    }
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

// Blocks of exchanges of ours and the peer's in turn, so that a load that
// changes during the run weighs on both alike: the p50 of each and their
// ratio (ours over the peer's time).
template <class Ours, class Peer>
void InTurn(benchmark::State& state, Ours ours, Peer peer) {
    const int block = zulbench::FullOrShort(8, 1);
    std::vector<double> microseconds[2];
    for (auto _ : state) {
        for (int i = 0; i < 2; ++i) {
            for (int n = 0; n < block; ++n) {
                const auto start = std::chrono::steady_clock::now();
                if (!(i == 0 ? ours() : peer())) {
                    state.SkipWithError(i == 0 ? "our connection lost" : "the peer's connection lost");
                    return;
                }
                microseconds[i].push_back(
                    std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
            }
        }
    }
    const double oursP50 = Median(microseconds[0]);
    const double peerP50 = Median(microseconds[1]);
    state.counters["ours_p50_us"] = oursP50;
    state.counters["apache_p50_us"] = peerP50;
    state.counters["ours_over_apache"] = peerP50 > 0 ? oursP50 / peerP50 : 0;
}

template <class S>
void RoundTrip(benchmark::State& state) {
    S server;
    const int fd = server.Client();
    if (fd < 0) {
        state.SkipWithError("no connection");
        return;
    }
    std::string reply(ReplyBytes, '\0');
    for (auto _ : state) {
        if (!OneCall(fd, reply)) {
            state.SkipWithError("connection lost");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * ValueBytes);
}

#ifdef ZUL_HAVE_THRIFT_CPP_SERVER
void TcpInTurn(benchmark::State& state) {
    OurServer ours;
    ApacheTcpServer apache;
    const int fds[2] = {ours.Client(), apache.Client()};
    if (fds[0] < 0 || fds[1] < 0) {
        state.SkipWithError("no connection");
        return;
    }
    std::string reply(ReplyBytes, '\0');
    InTurn(state, [&] { return OneCall(fds[0], reply); }, [&] { return OneCall(fds[1], reply); });
}
#endif

#ifdef ZUL_BENCH_WEB
// Our web server on a Supervisor whose store holds the value.
class OurWebServer {
public:
    ~OurWebServer() {
        rig.Stop();
        rig.tcp.supervisor->jobStorage.Reset();
    }
    uint16_t Port() const { return rig.Port(); }

private:
    ValueStore store;
    rpcbench::WebServerRig rig{[this](ORK710_NS::Supervisor& supervisor) { return store.Serve(supervisor); }};
};

#ifdef ZUL_HAVE_THRIFT_CPP_SERVER
void WebSocketInTurn(benchmark::State& state) {
    OurWebServer ours;
    ApacheServer<apache::thrift::transport::TBinaryWebSocketServerTransportFactory> apache;
    webtest::WebSocketClient oursClient(ours.Port(), "/ws/thrift?Client-GUID=bench");
    webtest::WebSocketClient apacheClient(apache.Port(), "/");
    if (!oursClient.Upgraded() || !apacheClient.Upgraded()) {
        state.SkipWithError("no connection");
        return;
    }
    std::string reply;
    const auto exchange = [&](webtest::WebSocketClient& client) {
        return client.Send(Call) && client.Receive(reply) && reply.size() == ReplyBytes;
    };
    InTurn(state, [&] { return exchange(oursClient); }, [&] { return exchange(apacheClient); });
}

void HttpInTurn(benchmark::State& state) {
    OurWebServer ours;
    ApacheServer<apache::thrift::transport::THttpServerTransportFactory> apache;
    rpcbench::HttpPostClient oursClient(ours.Port());
    rpcbench::HttpPostClient apacheClient(apache.Port());
    if (!oursClient.Ready() || !apacheClient.Ready()) {
        state.SkipWithError("no connection");
        return;
    }
    std::string reply;
    InTurn(state, [&] { return oursClient.Post("/xhr/thrift", Call, reply) && reply.size() == ReplyBytes; },
           [&] { return apacheClient.Post("/", Call, reply) && reply.size() == ReplyBytes; });
}
#endif
#endif

BENCHMARK(RoundTrip<OurServer>)->Name("GetValue1MiB/Tcp/Ours")->UseRealTime()->Unit(benchmark::kMicrosecond);
#ifdef ZUL_HAVE_THRIFT_CPP_SERVER
BENCHMARK(RoundTrip<ApacheTcpServer>)
    ->Name("GetValue1MiB/Tcp/ApacheThreadPoolServer")
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(TcpInTurn)->Name("GetValue1MiB/Tcp/OursAndApacheInTurn")->UseRealTime()->Unit(benchmark::kMicrosecond);
#ifdef ZUL_BENCH_WEB
BENCHMARK(WebSocketInTurn)
    ->Name("GetValue1MiB/WebSocket/OursAndApacheInTurn")
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(HttpInTurn)->Name("GetValue1MiB/Http/OursAndApacheInTurn")->UseRealTime()->Unit(benchmark::kMicrosecond);
#endif
#endif

}  // namespace
