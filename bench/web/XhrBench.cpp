// GetCurrentTimeStamp posted to the web server's "/xhr/thrift", driven by
// ab -k (Debian apache2-utils) at 1 and 16 concurrent clients, beside
// Debian's civetweb program serving a static file of the reply's size from
// a document root made here: requests per second and ab's p50 latency of
// both in one run. ab speaks HTTP/1.0, so both answer with a length. The
// driver logs each call's start and end line on standard output: run with
// it sent to /dev/null (--benchmark_out for the numbers), on pinned cores
// (taskset -c 0-3).
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "ConfigurationInterface.hpp"
#include "LoopbackDriver.hpp"
#include "ServerRig.hpp"
#include "ShortRun.hpp"
#include "SystemTimerSetUp.hpp"
#include "WebServer.hpp"
#include "WebServerTestSettings.hpp"

namespace {

using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::SharedPtr;

const std::string Call = rpctest::LoopbackDriver::Call("GetCurrentTimeStamp", 1);
// Strict header (8), the name (19), the sequence id (4), field 0 as i64 (11), stop (1).
constexpr std::size_t ReplyBytes = 8 + 19 + 4 + 11 + 1;
constexpr const char* ContentType = "application/vnd.apache.thrift.binary; charset=x-user-defined";

bool Accepts(uint16_t port) {
    const int fd = rpctest::ConnectLoopback(port);
    if (fd < 0) {
        return false;
    }
    ::close(fd);
    return true;
}

// The folder with the call's body and the static reply, our web server,
// and the civetweb program on that folder.
struct Rig {
    Rig() : tcp(ORK710_NS::TCPTransportServer::Settings{}) {
        char name[] = "/tmp/zul-xhr-bench-XXXXXX";
        if (!tcp.Ready() || ::mkdtemp(name) == nullptr) {
            return;
        }
        folder = name;
        FILE* call = std::fopen((folder + "/call.bin").c_str(), "wb");
        FILE* reply = std::fopen((folder + "/reply.bin").c_str(), "wb");
        if (call == nullptr || reply == nullptr) {
            return;
        }
        std::fwrite(Call.data(), 1, Call.size(), call);
        std::fwrite(std::string(ReplyBytes, 'r').data(), 1, ReplyBytes, reply);
        std::fclose(call);
        std::fclose(reply);

        // The program's timer: a session stays open "-to" after its last
        // request, as in the program, instead of closing after each one.
        if (!webtest::EnsureSystemTimer()) {
            return;
        }
        web = MakeShared<ORK710_NS::WebServer>(webtest::LoopbackSettings(folder, 20));
        web->Build(tcp.supervisor);
        if (!web->Start()) {
            return;
        }
        // The same options that matter: keep-alive, no delay, as many threads.
        peerPort = webtest::FreeLoopbackPort();
        const std::string ports = "127.0.0.1:" + std::to_string(peerPort);
        peer = ::fork();
        if (peer == 0) {
            const int devnull = ::open("/dev/null", O_WRONLY);
            ::dup2(devnull, 1);
            ::dup2(devnull, 2);
            ::execlp("civetweb", "civetweb", "-document_root", folder.c_str(), "-listening_ports", ports.c_str(),
                     "-enable_keep_alive", "yes", "-tcp_nodelay", "1", "-num_threads", "20", nullptr);
            ::_exit(127);
        }
        for (int i = 0; i < 500 && peer > 0 && !Accepts(peerPort); ++i) {
            ::usleep(10000);
        }
        ready = peer > 0 && Accepts(peerPort);
    }
    ~Rig() {
        if (web) {
            (void)web->Stop();
        }
        if (peer > 0) {
            ::kill(peer, SIGTERM);
            (void)::waitpid(peer, nullptr, 0);
        }
        if (!folder.empty()) {
            (void)std::system(("rm -rf '" + folder + "'").c_str());
        }
    }
    terminaltest::ServerRig tcp;
    SharedPtr<ORK710_NS::WebServer> web;
    std::string folder;
    pid_t peer = -1;
    uint16_t peerPort = 0;
    bool ready = false;
};

Rig& TheRig() {
    static Rig rig;
    return rig;
}

// ab's output for the command; requests per second, and the p50 (ms) from
// the percentiles ab writes to csv (its summary rounds to whole ms).
bool RunAb(const std::string& command, const std::string& csv, double& perSecond, double& p50, long& failed) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return false;
    }
    std::string output;
    char line[512];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        output += line;
    }
    const int status = ::pclose(pipe);
    const std::size_t rate = output.find("Requests per second:");
    std::string percentiles;
    if (FILE* file = std::fopen(csv.c_str(), "r")) {
        while (std::fgets(line, sizeof line, file) != nullptr) {
            percentiles += line;
        }
        std::fclose(file);
    }
    const std::size_t median = percentiles.find("\n50,");
    const std::size_t failures = output.find("Failed requests:");
    const std::size_t non2xx = output.find("Non-2xx responses:");
    if (status != 0 || rate == std::string::npos || median == std::string::npos || failures == std::string::npos) {
        return false;
    }
    perSecond = std::atof(output.c_str() + rate + 20);
    p50 = std::atof(percentiles.c_str() + median + 4);
    failed = std::atol(output.c_str() + failures + 16) +
             (non2xx == std::string::npos ? 0 : std::atol(output.c_str() + non2xx + 18));
    return true;
}

// state.range(0): 0 ours ("/xhr/thrift"), 1 civetweb's static file; range(1): clients.
void AbKeepAlive(benchmark::State& state) {
    Rig& rig = TheRig();
    if (!rig.ready) {
        state.SkipWithError("the web server or the civetweb program did not start");
        return;
    }
    const bool ours = state.range(0) == 0;
    const long clients = state.range(1);
    const long requests = zulbench::FullOrShort(40000L, 200L);
    const std::string csv = rig.folder + "/percentiles.csv";
    std::string command = "ab -q -k -e '" + csv + "' -n " + std::to_string(requests) + " -c " +
                          std::to_string(clients) + " ";
    if (ours) {
        command += "-p '" + rig.folder + "/call.bin' -T '" + ContentType + "' -H 'Client-GUID: bench' http://127.0.0.1:" +
                   std::to_string(rig.web->Port()) + "/xhr/thrift";
    } else {
        command += "http://127.0.0.1:" + std::to_string(rig.peerPort) + "/reply.bin";
    }
    command += " 2>&1";
    double perSecond = 0;
    double p50 = 0;
    long failed = 0;
    for (auto _ : state) {
        if (!RunAb(command, csv, perSecond, p50, failed) || failed != 0) {
            state.SkipWithError("ab failed or saw failed requests");
            return;
        }
    }
    state.counters["requests_per_s"] = perSecond;
    state.counters["p50_ms"] = p50;
    state.SetLabel(ours ? "xhr/thrift" : "civetweb static");
}

BENCHMARK(AbKeepAlive)->ArgsProduct({{0, 1}, {1, 16}})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
