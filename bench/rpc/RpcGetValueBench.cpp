// GetValue of a 1 MiB value over loopback TCP, call by call: our
// thread-pool connection driver reading the value from a started job
// storage's key/value store, against Apache Thrift C++'s TThreadPoolServer
// (TBufferedTransport, TBinaryProtocol) whose handler returns a 1 MiB binary
// held in memory. The clients are the same raw sockets for both; the
// "InTurn" case alternates blocks of ours and the peer's within one run and
// reports the ratio of the medians itself. Our driver logs each call's
// start and end line on standard output: run with it sent to /dev/null.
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
#include "ServerPriority.hpp"
#include "ShortRun.hpp"
#include "StorageTestSupport.h"
#include "TimerBio.h"

#ifdef ZUL_HAVE_THRIFT_CPP_SERVER
#include "ApachePeer.hpp"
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

class Server {
public:
    virtual ~Server() = default;
    virtual int Client() = 0;
};

// Our driver over a client interface whose store holds the value.
class OurServer final : public Server {
public:
    OurServer() {
        rpcbench::CentreNiceRange();
        if (TIMERBIO_GetBaseTimeNs() == 0) {
            TIMERBIO_SetBaseTimeNs(TIMERBIO_GetRealTimeNs());
        }
        storage = std::make_unique<storagetest::StartedStorage>(root);
        if (!storage->storage || !storage->supervisor) {
            return;
        }
        storage->supervisor->jobStorage = storage->storage;
        {
            const SharedPtr<ORK710_NS::KeyValueUpdate> update = storage->storage->ModifyKeyValue();
            if (!update || !update->AddValue(Key, storagetest::Bytes(std::string(ValueBytes, 'v'))) ||
                !update->Commit(nullptr)) {
                return;
            }
        }
        rpctest::LoopbackOptions options;
        options.priority = rpcbench::MiddleLevel();
        options.pool = rpctest::StartedPool(4, options.priority);
        loop = std::make_unique<rpctest::LoopbackDriver>(options);
        if (!loop->Ready()) {
            return;
        }
        loop->configuration->HierarchicalConfigurator::Build(storage->supervisor);
        const int one = 1;
        (void)::setsockopt(loop->client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        ready = true;
    }
    ~OurServer() override {
        loop.reset();
        if (storage && storage->supervisor) {
            storage->supervisor->jobStorage.Reset();
        }
        storage.reset();
        storagetest::Shell("rm -rf " + root);
    }
    int Client() override { return ready ? loop->client : -1; }

private:
    std::string root = storagetest::NewRoot();
    std::unique_ptr<storagetest::StartedStorage> storage;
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

class ApacheServer final : public Server {
public:
    ApacheServer() : server(4, std::make_shared<ValueHandler>()) {
        client = rpctest::ConnectLoopback(server.Port());
        const int one = 1;
        (void)::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    }
    ~ApacheServer() override { ::close(client); }
    int Client() override { return client; }

private:
    rpcbench::ApacheThreadPoolServer server;
    int client = -1;
};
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
// Blocks of calls on our server and the peer's in turn, so that a load that
// changes during the run weighs on both alike: the p50 of each and their
// ratio (ours over the peer's time).
void RoundTripInTurn(benchmark::State& state) {
    OurServer ours;
    ApacheServer apache;
    const int fds[2] = {ours.Client(), apache.Client()};
    if (fds[0] < 0 || fds[1] < 0) {
        state.SkipWithError("no connection");
        return;
    }
    const int block = zulbench::FullOrShort(8, 1);
    std::string reply(ReplyBytes, '\0');
    std::vector<double> microseconds[2];
    for (auto _ : state) {
        for (int i = 0; i < 2; ++i) {
            for (int n = 0; n < block; ++n) {
                const auto start = std::chrono::steady_clock::now();
                if (!OneCall(fds[i], reply)) {
                    state.SkipWithError("connection lost");
                    return;
                }
                microseconds[i].push_back(
                    std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
            }
        }
    }
    const double oursP50 = Median(microseconds[0]);
    const double apacheP50 = Median(microseconds[1]);
    state.counters["ours_p50_us"] = oursP50;
    state.counters["apache_p50_us"] = apacheP50;
    state.counters["ours_over_apache"] = apacheP50 > 0 ? oursP50 / apacheP50 : 0;
}
#endif

BENCHMARK(RoundTrip<OurServer>)->Name("GetValue1MiB/Ours")->UseRealTime()->Unit(benchmark::kMicrosecond);
#ifdef ZUL_HAVE_THRIFT_CPP_SERVER
BENCHMARK(RoundTrip<ApacheServer>)
    ->Name("GetValue1MiB/ApacheThreadPoolServer")
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(RoundTripInTurn)->Name("GetValue1MiB/OursAndApacheInTurn")->UseRealTime()->Unit(benchmark::kMicrosecond);
#endif

}  // namespace
