// Connection set-up on the configuration port: connect, GetCurrentTimeStamp,
// close, one cycle per iteration, against our TCP transport server (a
// thread-pool driver with its own input and output threads per connection,
// finalized on the Supervisor's queue) and Apache Thrift C++'s
// TThreadPoolServer (a task per connection on its thread manager) serving
// the same method from the same IDL with TBufferedTransport and
// TBinaryProtocol. The client is the same raw socket code for both.
// BM_ConnectCallClose_OursAndApacheInTurn alternates the two within one run
// and reports the ratio itself: on a shared machine it is the one to quote. Our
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
#include "ApachePeer.hpp"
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
// As many workers as the connections our server serves at once.
constexpr int ApacheWorkers = 16;

void BM_ConnectCallClose_ApacheThreadPoolServer(benchmark::State& state) {
    rpcbench::ApacheThreadPoolServer apache(ApacheWorkers);
    Cycles(state, apache.Port());
}
BENCHMARK(BM_ConnectCallClose_ApacheThreadPoolServer)->UseRealTime();

// Cycles on each server in turn, a block of each per iteration, so that a
// load that changes during the run weighs on both alike (in blocks, the end
// of one server's last connection overlaps the other's cycles only at the
// block's start): the mean cycle of each and the ratio of our cycles per
// second to the peer's.
constexpr int CycleBlock = 16;

void BM_ConnectCallClose_OursAndApacheInTurn(benchmark::State& state) {
    rpcbench::CentreNiceRange();
    terminaltest::ServerRig rig;
    if (!rig.Ready()) {
        state.SkipWithError("the server did not start");
        return;
    }
    rpcbench::ApacheThreadPoolServer apache(ApacheWorkers);
    const uint16_t ports[2] = {rig.Port(), apache.Port()};
    if (!Cycle(ports[0]) || !Cycle(ports[1])) {
        state.SkipWithError("the first cycle failed");
        return;
    }
    double microseconds[2] = {0, 0};
    for (auto _ : state) {
        for (int i = 0; i < 2; ++i) {
            const auto start = std::chrono::steady_clock::now();
            for (int n = 0; n < CycleBlock; ++n) {
                if (!Cycle(ports[i])) {
                    state.SkipWithError("a cycle failed");
                    return;
                }
            }
            microseconds[i] += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
        }
    }
    const double cycles = static_cast<double>(state.iterations()) * CycleBlock;
    state.counters["ours_us"] = microseconds[0] / cycles;
    state.counters["apache_us"] = microseconds[1] / cycles;
    state.counters["ours_over_apache"] = microseconds[0] > 0 ? microseconds[1] / microseconds[0] : 0;
}
BENCHMARK(BM_ConnectCallClose_OursAndApacheInTurn)->UseRealTime();
#endif

}  // namespace
