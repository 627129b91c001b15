// The web server's in-memory hardware-information document and its
// "index.html" fallback under `ab -k` (keep-alive, 8 concurrent clients),
// beside Debian's civetweb program serving the same bytes as static files
// from a folder, in one run: each benchmark runs ab on ours and on the peer
// in turn and reports both rates and their ratio (ours / civetweb).
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "ConfigurationInterface.hpp"
#include "HardwareInfoDocument.hpp"
#include "ServerRig.hpp"
#include "ShortRun.hpp"
#include "WebServer.hpp"
#include "WebServerTestSettings.hpp"
#include "TestPaths.hpp"

namespace {

using VivedOzuzoveDezezazudNs::BytesBuffer;
using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::SharedPtr;

// The shipped template rendered over a board-like snapshot.
std::string RenderedDocument() {
    std::ifstream file(testpaths::SourcePath("zulapp/web/files/HardwareInfo.xml"));
    std::stringstream text;
    text << file.rdbuf();
    ORK710_NS::HardwareInfoSources s;
    s.serial = "SIMR510Q0001";
    s.family = "Zul";
    s.publicModel = "Zul 628";
    s.separator = " ";
    s.softwareVersion = "1.5.0+6";
    s.deviceMaxExposure = 250;
    s.illuminatorMaxExposure = 250;
    s.sensorMaxExposure = 100000;
    // The bounds are inclusive, so this adds eight steps, gains 9 to 16.
    for (uint32_t gain = 9; gain <= 16; ++gain) {
        s.gainSteps.push_back({gain, 0});
    }
    for (const char* input : {"INPUT_1", "INPUT_2"}) {
        s.inputs.push_back({input, {{0, 0}, {1, 1000}, {2, 5000}, {3, 10000}}, 0});
    }
    s.outputs = {"OUTPUT_1", "OUTPUT_2", "OUTPUT_3"};
    s.leds = {"LED_GREEN_SPOT", "LED_POINTER", "LED_RED_SPOT"};
    s.modelNames = {"628-105", "710-200"};
    s.schemas = {{"Configuration", "2.0.0"}, {"job", "2.0.0"}, {"trigger", "2.0.0"}};
    SharedPtr<BytesBuffer> document;
    std::string failed;
    // A failed render yields an empty string. The Servers constructor tests for that and stays not
    // ready, so both benchmarks are skipped with an error instead of timing an empty page.
    if (!ORK710_NS::RenderHardwareInfo(s, text.str(), document, failed)) {
        return {};
    }
    return std::string(reinterpret_cast<const char*>(document->GetBuffer()),
                       static_cast<std::size_t>(document->GetLength()));
}

const std::string& Document() {
    // Rendered once, on first use. The Servers constructor makes that first call, so this string
    // is complete before the static Servers object is and, statics being destroyed in reverse
    // order, outlives it.
    static const std::string document = RenderedDocument();
    return document;
}

// Both servers over one folder holding "index.html" and the document.
struct Servers {
    Servers() : tcp(ORK710_NS::TCPTransportServer::Settings{}) {
        char pattern[] = "/tmp/zulweb-bench-XXXXXX";
        if (::mkdtemp(pattern) == nullptr || !tcp.Ready() || Document().empty()) {
            return;
        }
        // mkdtemp has replaced the X characters in place, so the name is only known now. A
        // non-empty folder is also the destructor's cue to delete it.
        folder = pattern;
        std::ofstream(folder + "/index.html") << "<!DOCTYPE html><html><head><title>Zul</title></head>"
                                                 "<body><div id=\"app\"></div><script src=\"app.js\"></script>"
                                                 "</body></html>\n";
        // The peer reads these bytes from disk, while our server gets the same string through the
        // callback below, so both sides send equal bodies.
        std::ofstream(folder + "/HardwareInfo.xml") << Document();

        ORK710_NS::WebServer::Settings settings = webtest::LoopbackSettings(folder, 20);
        settings.schemaFolder = folder + "/no-schemas";
        settings.registerServerThreads = false;
        // Hands over the text already rendered instead of rendering again, so the figures leave
        // out the cost of the template.
        settings.renderHardwareInfo = [](const SharedPtr<ORK710_NS::Supervisor>&, SharedPtr<BytesBuffer>& d) {
            d = MakeShared<BytesBuffer>(Document().data(), static_cast<int32_t>(Document().size()));
            return bool(d);
        };
        web = MakeShared<ORK710_NS::WebServer>(settings);
        web->Build(tcp.supervisor);
        if (!web->Start()) {
            return;
        }
        // Chosen before the fork, because the child needs it for its command line and the parent
        // for its requests.
        peerPort = webtest::FreeLoopbackPort();
        peer = ::fork();
        // The child either becomes civetweb or leaves through _exit, which skips the destructors
        // and exit handlers inherited from the parent. If the exec fails, no probe below succeeds
        // and ready stays false.
        if (peer == 0) {
            const std::string ports = "127.0.0.1:" + std::to_string(peerPort);
            (void)std::freopen("/dev/null", "w", stdout);
            ::execl("/usr/bin/civetweb", "civetweb", "-document_root", folder.c_str(), "-listening_ports",
                    ports.c_str(), "-num_threads", "20", "-enable_keep_alive", "yes", "-tcp_nodelay", "1",
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Up once it answers.
        for (int attempt = 0; attempt < 200 && peer > 0; ++attempt) {
            // One real request serves as the probe. With the 20 ms pause, 200 attempts give the
            // peer at least 4 seconds to come up.
            if (Rate(peerPort, "/index.html", 1) > 0) {
                ready = true;
                break;
            }
            ::usleep(20000);
        }
    }
    ~Servers() {
        // The guard matters: kill with a pid of -1, the value left when no fork succeeded, would
        // signal every process this user may signal.
        if (peer > 0) {
            ::kill(peer, SIGTERM);
            (void)::waitpid(peer, nullptr, 0);
        }
        if (web) {
            (void)web->Stop();
        }
        if (!folder.empty()) {
            (void)std::system(("rm -rf '" + folder + "'").c_str());
        }
    }
    // ab's requests per second, keep-alive, 8 concurrent; 0 on any failure.
    static double Rate(uint16_t port, const std::string& path, int requests) {
        // ab refuses more clients than requests, so the single-request probe runs with -c 1, while
        // 200 or 50000 requests run with -c 8.
        const std::string command = "ab -q -k -c " + std::to_string(requests < 8 ? 1 : 8) + " -n " +
                                    std::to_string(requests) + " 'http://127.0.0.1:" + std::to_string(port) + path +
                                    "' 2>/dev/null";
        FILE* pipe = ::popen(command.c_str(), "r");
        if (pipe == nullptr) {
            return 0;
        }
        double rate = 0;
        // Starts at -1 so that output without this line counts as a failure. The non-2xx count
        // starts at 0 because ab prints that line only when there were such responses.
        long failed = -1;
        long non2xx = 0;
        char line[512];
        while (std::fgets(line, sizeof line, pipe) != nullptr) {
            // A line that doesn't match leaves its variable untouched, so each line can be tried
            // against all three patterns. A space in the pattern matches any run of blanks, which
            // absorbs ab's column padding.
            std::sscanf(line, "Requests per second: %lf", &rate);
            std::sscanf(line, "Failed requests: %ld", &failed);
            std::sscanf(line, "Non-2xx responses: %ld", &non2xx);
        }
        return ::pclose(pipe) == 0 && failed == 0 && non2xx == 0 ? rate : 0;
    }

    // Declared before web, so it is built first and destroyed last: web is built on this rig's
    // supervisor.
    terminaltest::ServerRig tcp;
    SharedPtr<ORK710_NS::WebServer> web;
    std::string folder;
    pid_t peer = -1;
    uint16_t peerPort = 0;
    bool ready = false;
};

Servers& TheServers() {
    // Shared by both benchmarks and started by whichever runs first. A failed start is not
    // retried.
    static Servers servers;
    return servers;
}

void SideBySide(benchmark::State& state, const std::string& ours, const std::string& theirs) {
    Servers& servers = TheServers();
    if (!servers.ready) {
        state.SkipWithError("the servers did not start");
        return;
    }
    const int requests = zulbench::FullOrShort(50000, 200);
    double oursTotal = 0;
    double theirsTotal = 0;
    for (auto _ : state) {
        // The two runs follow one another, so the servers never compete for the cores under load.
        const double a = Servers::Rate(servers.web->Port(), ours, requests);
        const double b = Servers::Rate(servers.peerPort, theirs, requests);
        if (a <= 0 || b <= 0) {
            state.SkipWithError("ab reported failed requests");
            return;
        }
        oursTotal += a;
        theirsTotal += b;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["ours_req_per_s"] = oursTotal / n;
    state.counters["civetweb_req_per_s"] = theirsTotal / n;
    // The ratio of the totals, not the mean of each iteration's ratio. With ours at 30000 and
    // 10000 and theirs at 20000 and 5000, it is 40000 / 25000 = 1.6, where the mean of 1.5 and 2
    // would be 1.75.
    state.counters["ratio"] = oursTotal / theirsTotal;
}

// The in-memory document against civetweb's static file of the same bytes.
void HardwareInfoDocument(benchmark::State& state) {
    SideBySide(state, "/templates/HardwareInfo.xml", "/HardwareInfo.xml");
}
// An unknown path (the fallback sends "index.html") against civetweb's
// static "index.html".
void IndexFallback(benchmark::State& state) { SideBySide(state, "/no/such/page", "/index.html"); }

// Each iteration is two whole ab runs, so the count is fixed instead of left to the library. Real
// time is used because the load runs in other processes, which this thread's CPU time would miss.
BENCHMARK(HardwareInfoDocument)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(IndexFallback)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
