// Connection set-up on the configuration port: connect, GetCurrentTimeStamp,
// close, one cycle per iteration, against our TCP transport server (a
// thread-pool driver with its own input and output threads per connection,
// finalized on the Supervisor's queue) and Apache Thrift C++'s
// TThreadPoolServer (a task per connection on its thread manager) serving
// the same method from the same IDL with TBufferedTransport and
// TBinaryProtocol. The client is the same raw socket code for both. Our
// drivers log their lines on standard output: run with it sent to
// /dev/null, on pinned cores (taskset). Our server's threads run at the
// middle level of the normal class; the task layer is set up so that this
// level is the process's nice, the one the peer's threads run at.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "ServerPriority.hpp"
#include "ServerRig.hpp"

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

// One cycle: connect, call, read the whole reply, close.
bool Cycle(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    const int one = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
                    terminaltest::CallTimeStamp(fd);
    ::close(fd);
    return ok;
}

void Cycles(benchmark::State& state, uint16_t port) {
    // Once before the timing: the first connection makes the shared pool.
    if (!Cycle(port)) {
        state.SkipWithError("the first cycle failed");
        return;
    }
    for (auto _ : state) {
        if (!Cycle(port)) {
            state.SkipWithError("a cycle failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_ConnectCallClose_Ours(benchmark::State& state) {
    rpcbench::CentreNiceRange();
    terminaltest::ServerRig rig;
    if (!rig.Ready()) {
        state.SkipWithError("the server did not start");
        return;
    }
    Cycles(state, rig.Port());
}
BENCHMARK(BM_ConnectCallClose_Ours)->UseRealTime();

#ifdef ZUL_HAVE_THRIFT_CPP_SERVER
class ClockHandler final : public zulservice::ZULServiceNull {
public:
    int64_t GetCurrentTimeStamp() override {
        return std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }
};

void BM_ConnectCallClose_ApacheThreadPoolServer(benchmark::State& state) {
    using namespace apache::thrift;
    // As many workers as the connections our server serves at once.
    auto manager = concurrency::ThreadManager::newSimpleThreadManager(16);
    manager->threadFactory(std::make_shared<concurrency::ThreadFactory>());
    manager->start();
    auto socket = std::make_shared<transport::TServerSocket>("127.0.0.1", 0);
    auto server = std::make_shared<server::TThreadPoolServer>(
        std::make_shared<zulservice::ZULServiceProcessor>(std::make_shared<ClockHandler>()), socket,
        std::make_shared<transport::TBufferedTransportFactory>(), std::make_shared<protocol::TBinaryProtocolFactory>(),
        manager);
    std::thread serving([&server] { server->serve(); });
    while (socket->getPort() == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    Cycles(state, static_cast<uint16_t>(socket->getPort()));
    server->stop();
    serving.join();
}
BENCHMARK(BM_ConnectCallClose_ApacheThreadPoolServer)->UseRealTime();
#endif

}  // namespace
