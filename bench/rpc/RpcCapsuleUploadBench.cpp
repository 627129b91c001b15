// StartUploadCapsule of a 64 MiB capsule on each binding: the TCP
// configuration driver, the web server's "/ws/thrift" (one binary frame) and
// "/xhr/thrift" (one POST), against socat sending the same call bytes over a
// loopback TCP connection to a reader that drops them ("socat") or keeps
// them in fresh memory ("socat_kept", which pays the page faults that a
// capsule held in memory pays). Each iteration opens a session, starts an
// upload whose manifest names one application capsule of this device, and
// times the capsule's call from its first byte sent to its reply read; the
// capsule's installation is the benchmark's own helper, which only checks
// the length of what arrived (FinalizeUploadCapsule must answer {0, 0}), so
// the transfer alone is measured. Ours and socat's alternate within one run;
// the counters are the median rates, their ratios, and the largest growth
// of the process's peak resident set over one of our uploads (the client's
// call bytes are made beforehand), in MiB and in capsules. Our drivers log
// each call on standard output: run with it sent to /dev/null.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "CapsuleHelpers.hpp"
#include "HalDeviceAccess.hpp"
#include "HttpPostClient.hpp"
#include "JobPackageTestSupport.hpp"
#include "LoopbackDriver.hpp"
#include "PackageWorkItems.hpp"
#include "PackagesInstall.hpp"
#include "ShortRun.hpp"
#include "SocketExchange.hpp"
#include "StorageTestSupport.h"
#include "TeachingBenchRig.hpp"
#include "WebServer.hpp"
#include "WebServerTestSettings.hpp"
#include "TestPaths.hpp"

extern char** environ;

namespace {

using namespace ORK710_NS;
using VivedOzuzoveDezezazudNs::BytesBuffer;
using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::SharedPtr;
using webtest::ReceiveAll;
using webtest::SendAll;

const std::size_t CapsuleBytes = zulbench::FullOrShort<std::size_t>(64u << 20, 1u << 20);
constexpr double MiB = 1024.0 * 1024.0;

// ---- the device ----

// The identifier of the last capsule the upload made a helper for.
std::mutex idMutex;
std::string madeId;

// Takes the capsule: succeeds when all of its bytes arrived.
class TakingHelper final : public ICapsuleUploadHelper {
public:
    explicit TakingHelper(const CapsuleDescription& made) : description(made) {}
    const CapsuleDescription& GetContext() const override { return description; }
    UploadPackageResult::scope Upload(const SharedPtr<BytesBuffer>& bytes, ThreadPoolWorkItem&) override {
        return bytes && static_cast<std::size_t>(bytes->GetLength()) == CapsuleBytes ? UploadPackageResult::Done
                                                                                      : UploadPackageResult::Failed;
    }

private:
    CapsuleDescription description;
};

SharedPtr<ICapsuleUploadHelper> MakeTakingHelper(const CapsuleDescription& description, UploadPackageWorkItem&) {
    std::lock_guard<std::mutex> lock(idMutex);
    madeId = Sha1HexDigest(description);
    return MakeShared<TakingHelper>(description);
}

// The configuration benchmarks' camera on a generated simulated tree, with
// the packages library installed and the device information of the tree.
class Camera {
public:
    bool SetUp() {
        DeviceInformation device;
        if (!packagestest::ReadSimulatedDevice(testpaths::SourcePath("sim"), device)) {
            return false;
        }
        work = storagetest::NewRoot();
        const std::string tree = work + "/r510q";
        if (std::system(("/usr/bin/python3 '" + testpaths::SourcePath("sim/generate") + "' '" + work + "' r510q >/dev/null").c_str()) !=
            0) {
            return false;
        }
        rig.job.root = tree + "/home/root/zul/";
        if (!configbench::SetUp(rig)) {
            return false;
        }
        ReservedArea::Publish(device);
        InstallPackages(*rig.job.supervisor);
        UploadPackageWorkItem::SetApplicationHelperFactory(&MakeTakingHelper);
        return HalNs::DeviceAccess::SetSimulationRoot(tree);
    }
    ~Camera() {
        UploadPackageWorkItem::SetApplicationHelperFactory(nullptr);
        rig.TearDown();
        HalNs::DeviceAccess::SetSimulationRoot("");
        FilesPaths::Reset();
        (void)storagetest::Shell("rm -rf '" + work + "'");
    }

    configtest::SessionRig rig;

private:
    std::string work;
};

// ---- the calls ----

std::string I32(int32_t value) {
    std::string bytes;
    for (int shift = 24; shift >= 0; shift -= 8) {
        bytes.push_back(static_cast<char>((static_cast<uint32_t>(value) >> shift) & 0xff));
    }
    return bytes;
}
std::string Field(char type, int16_t id) { return std::string{type, 0, static_cast<char>(id)}; }
std::string Binary(int16_t id, const std::string& bytes) {
    return Field(11, id) + I32(static_cast<int32_t>(bytes.size())) + bytes;
}

const std::string Manifest = "<m><ApplicationCapsule type=\"Bench\"><compatibleModels><modelName>Zul Zul x28</modelName>"
                             "<gelName>PCBA2716</gelName></compatibleModels><version>1.0.0</version>"
                             "</ApplicationCapsule></m>";

std::string Call(const std::string& method, const std::string& arguments = "") {
    return rpctest::LoopbackDriver::Call(method, 1, arguments);
}

// A code result's reply ends with the field, the code and the stop byte; a
// state result's with returnType and state, then two stop bytes.
bool EndsWith(const std::string& reply, const std::string& tail) {
    return reply.size() >= tail.size() && reply.compare(reply.size() - tail.size(), tail.size(), tail) == 0;
}
const std::string CodeDone = Field(8, 0) + I32(0) + std::string(1, '\0');
const std::string StateDone = Field(8, 1) + I32(0) + Field(8, 2) + I32(0) + std::string(2, '\0');

// The reply's length on the TCP binding, where the reply has no frame.
std::size_t ReplyBytes(const std::string& method, std::size_t body) { return 12 + method.size() + body; }

// One binding's client: a call sent, its whole reply read.
class Channel {
public:
    virtual ~Channel() = default;
    virtual bool Ready() const = 0;
    // tcpReply: the reply's length, which only the TCP binding needs.
    virtual bool Exchange(const std::string& call, std::size_t tcpReply, std::string& reply) = 0;
};

class TcpChannel final : public Channel {
public:
    explicit TcpChannel(int socket) : fd(socket) {
        const int one = 1;
        (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    }
    bool Ready() const override { return fd >= 0; }
    bool Exchange(const std::string& call, std::size_t tcpReply, std::string& reply) override {
        reply.resize(tcpReply);
        return SendAll(fd, call.data(), call.size()) && ReceiveAll(fd, reply.data(), reply.size());
    }

private:
    int fd;
};

// A connected loopback socket with TCP_NODELAY; -1 on failure.
int Connect(uint16_t port) {
    const int fd = port != 0 ? rpctest::ConnectLoopback(port) : -1;
    const int one = 1;
    if (fd >= 0) {
        (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    }
    return fd;
}

// Bytes up to and with the marker, read a byte at a time (heads only).
bool ReadHead(int fd, std::string& head) {
    head.clear();
    char byte = 0;
    while (head.find("\r\n\r\n") == std::string::npos) {
        if (::recv(fd, &byte, 1, 0) != 1) {
            return false;
        }
        head += byte;
    }
    return true;
}

// "/ws/thrift" with a Client-GUID: each call one binary frame whose masking
// key is zero (so the call's bytes go out as they are, without a copy).
class WebSocketChannel final : public Channel {
public:
    explicit WebSocketChannel(uint16_t port) : fd(Connect(port)) {
        const std::string request =
            "GET /ws/thrift?Client-GUID=bench HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
            "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
        std::string head;
        upgraded = fd >= 0 && SendAll(fd, request.data(), request.size()) && ReadHead(fd, head) &&
                   head.rfind("HTTP/1.1 101", 0) == 0;
    }
    ~WebSocketChannel() override {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    bool Ready() const override { return upgraded; }
    bool Exchange(const std::string& call, std::size_t, std::string& reply) override {
        std::string header{static_cast<char>(0x82)};
        if (call.size() < 126) {
            header += static_cast<char>(0x80 | call.size());
        } else if (call.size() <= 0xFFFF) {
            header += static_cast<char>(0x80 | 126);
            header += static_cast<char>(call.size() >> 8);
            header += static_cast<char>(call.size() & 0xFF);
        } else {
            header += static_cast<char>(0x80 | 127);
            for (int shift = 56; shift >= 0; shift -= 8) {
                header += static_cast<char>((static_cast<uint64_t>(call.size()) >> shift) & 0xFF);
            }
        }
        header += std::string(4, '\0');
        if (!SendAll(fd, header.data(), header.size()) || !SendAll(fd, call.data(), call.size())) {
            return false;
        }
        unsigned char head[2];
        if (!ReceiveAll(fd, reinterpret_cast<char*>(head), 2) || (head[0] & 0x0F) != 2) {
            return false;
        }
        std::size_t length = head[1] & 0x7F;
        if (length >= 126) {
            unsigned char extended[8];
            const std::size_t count = length == 126 ? 2 : 8;
            if (!ReceiveAll(fd, reinterpret_cast<char*>(extended), count)) {
                return false;
            }
            length = 0;
            for (std::size_t i = 0; i < count; ++i) {
                length = (length << 8) | extended[i];
            }
        }
        reply.resize(length);
        return ReceiveAll(fd, reply.data(), length);
    }

private:
    int fd;
    bool upgraded = false;
};

// "/xhr/thrift": each call one POST on a kept-alive connection.
class HttpChannel final : public Channel {
public:
    explicit HttpChannel(uint16_t port) : client(port) {}
    bool Ready() const override { return client.Ready(); }
    bool Exchange(const std::string& call, std::size_t, std::string& reply) override {
        return client.Post("/xhr/thrift", call, reply);
    }

private:
    rpcbench::HttpPostClient client;
};

// ---- one upload ----

class Uploads {
public:
    explicit Uploads(Channel& to) : channel(to) {}

    // A session whose upload has taken the manifest; false otherwise.
    bool Open() {
        std::string reply;
        const std::string manifestState = Field(8, 1) + I32(0) + Field(8, 2) + I32(0);
        const std::size_t manifestReply = 3 + 14 + 3 + 1 + 4 + 4 + 40 + 2;
        return Code("StartSession") && Code("StartUploadPackage") &&
               Code("StartUploadManifest", Binary(1, Manifest)) &&
               channel.Exchange(Call("FinalizeUploadManifest", Field(8, 1) + I32(-1)),
                                ReplyBytes("FinalizeUploadManifest", manifestReply), reply) &&
               reply.find(manifestState) != std::string::npos;
    }

    // The capsule's call for the identifier the manifest gave.
    bool MakeCapsuleCall() {
        std::lock_guard<std::mutex> lock(idMutex);
        id = madeId;
        if (id.size() != 40) {
            return false;
        }
        std::string arguments = Field(11, 1) + I32(40) + id + Field(11, 2) + I32(static_cast<int32_t>(CapsuleBytes));
        capsuleCall = Call("StartUploadCapsule", arguments);
        // The stop byte moves behind the capsule's bytes.
        capsuleCall.pop_back();
        capsuleCall.append(CapsuleBytes, '\x5a');
        capsuleCall.push_back('\0');
        return true;
    }

    // The capsule's call timed; then its stage awaited and the session closed.
    bool Upload(double& seconds) {
        std::string reply;
        const auto start = std::chrono::steady_clock::now();
        if (!channel.Exchange(capsuleCall, ReplyBytes("StartUploadCapsule", 8), reply) || !EndsWith(reply, CodeDone)) {
            return false;
        }
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return channel.Exchange(Call("FinalizeUploadCapsule", Field(11, 1) + I32(40) + id + Field(8, 2) + I32(-1)),
                                ReplyBytes("FinalizeUploadCapsule", 19), reply) &&
               EndsWith(reply, StateDone) && Code("CancelSession");
    }

private:
    bool Code(const std::string& method, const std::string& arguments = "") {
        std::string reply;
        return channel.Exchange(Call(method, arguments), ReplyBytes(method, 8), reply) && EndsWith(reply, CodeDone);
    }

    Channel& channel;
    std::string id;
    std::string capsuleCall;

public:
    const std::string& CapsuleCall() const { return capsuleCall; }
};

// ---- the peer ----

// socat sends the file over a loopback connection that this process
// accepts and drains, or keeps in fresh memory of the call's size (whose
// pages fault in as the bytes arrive, as the capsule's do on our side); the
// seconds from the accept to the end of the stream.
class SocatPeer {
public:
    explicit SocatPeer(const std::string& bytes) {
        path = storagetest::NewRoot() + "/call.bin";
        std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        size = bytes.size();
        ready = std::system("socat -V >/dev/null 2>&1") == 0;
    }
    ~SocatPeer() { (void)storagetest::Shell("rm -rf '" + path.substr(0, path.rfind('/')) + "'"); }
    bool Ready() const { return ready; }

    bool Send(double& seconds, bool keep) {
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            if (listener >= 0) ::close(listener);
            return false;
        }
        const std::string source = "OPEN:" + path;
        const std::string target = "TCP:127.0.0.1:" + std::to_string(ntohs(address.sin_port));
        const char* argv[] = {"socat", "-u", source.c_str(), target.c_str(), nullptr};
        pid_t pid = 0;
        if (::posix_spawnp(&pid, "socat", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) {
            ::close(listener);
            return false;
        }
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ::close(listener);
        const auto start = std::chrono::steady_clock::now();
        std::size_t got = 0;
        constexpr std::size_t Chunk = 256 * 1024;
        const std::unique_ptr<char[]> kept(new char[keep ? size + Chunk : Chunk]);
        for (ssize_t n; fd >= 0 && (n = ::recv(fd, kept.get() + (keep ? got : 0), Chunk, 0)) > 0;) {
            got += static_cast<std::size_t>(n);
        }
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (fd >= 0) ::close(fd);
        int status = 0;
        (void)::waitpid(pid, &status, 0);
        return got == size && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

private:
    std::string path;
    std::size_t size = 0;
    bool ready = false;
};

// ---- the peak resident set ----

// A field of /proc/self/status in kB; 0 when absent.
long StatusKb(const char* field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(field, 0) == 0) {
            return std::atol(line.c_str() + std::string(field).size());
        }
    }
    return 0;
}

// The peak set back to the present resident set; the present one in kB.
long MarkPeak() {
    std::ofstream("/proc/self/clear_refs") << "5";
    return StatusKb("VmRSS:");
}

// ---- the benchmarks ----

struct WebServing {
    SharedPtr<WebServer> web;
    bool Start(const SharedPtr<Supervisor>& root) {
        WebServer::Settings settings = webtest::LoopbackSettings("/tmp", 4);
        settings.buildInterface = [](ConfigurationInterface& configuration, const SharedPtr<Supervisor>& on) {
            configuration.Build(on);
        };
        web = MakeShared<WebServer>(settings);
        if (!web) {
            return false;
        }
        web->Build(root);
        return web->Start();
    }
    ~WebServing() {
        if (web) {
            (void)web->Stop();
        }
    }
};

// Ours and socat's in turn: rates, their ratio and the peak's growth.
void InTurn(benchmark::State& state, Channel& channel) {
    Uploads uploads(channel);
    if (!channel.Ready() || !uploads.Open() || !uploads.MakeCapsuleCall()) {
        state.SkipWithError("no upload could be opened");
        return;
    }
    double seconds = 0;
    SocatPeer peer(uploads.CapsuleCall());
    std::vector<double> ours, socat, socatKept;
    // The first two uploads unmeasured: the connection's own buffers grow to
    // their size then (over WebSocket the frame reader's buffer and the
    // transport's input trade places at every frame, so both need one).
    for (int warmUp = 0; warmUp < 2; ++warmUp) {
        if ((warmUp > 0 && !uploads.Open()) || !uploads.Upload(seconds)) {
            state.SkipWithError("a first upload failed");
            return;
        }
    }
    // The peak's growth over each of our uploads (socat's kept copy is
    // made after the look), the largest counted.
    long growthKb = 0;
    for (auto _ : state) {
        const long base = MarkPeak();
        if (!uploads.Open() || !uploads.Upload(seconds)) {
            state.SkipWithError("an upload failed");
            return;
        }
        growthKb = std::max(growthKb, StatusKb("VmHWM:") - base);
        ours.push_back(seconds);
        if (peer.Ready()) {
            double keptSeconds = 0;
            if (!peer.Send(seconds, false) || !peer.Send(keptSeconds, true)) {
                state.SkipWithError("socat's transfer failed");
                return;
            }
            socat.push_back(seconds);
            socatKept.push_back(keptSeconds);
        }
        state.SetIterationTime(ours.back());
    }
    const double growth = static_cast<double>(growthKb) * 1024.0;
    const double oursMBs = CapsuleBytes / MiB / teachingbench::Median(ours);
    state.counters["ours_MiB_s"] = oursMBs;
    if (!socat.empty()) {
        const double socatMBs = CapsuleBytes / MiB / teachingbench::Median(socat);
        state.counters["socat_MiB_s"] = socatMBs;
        state.counters["ours_over_socat"] = oursMBs / socatMBs;
        const double keptMBs = CapsuleBytes / MiB / teachingbench::Median(socatKept);
        state.counters["socat_kept_MiB_s"] = keptMBs;
        state.counters["ours_over_socat_kept"] = oursMBs / keptMBs;
    }
    state.counters["peak_growth_MiB"] = growth / MiB;
    state.counters["peak_growth_capsules"] = growth / static_cast<double>(CapsuleBytes);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(CapsuleBytes));
}

void Tcp(benchmark::State& state) {
    Camera camera;
    if (!camera.SetUp()) {
        state.SkipWithError("the camera did not start");
        return;
    }
    rpctest::LoopbackDriver loop;
    if (!loop.Ready()) {
        state.SkipWithError("no driver");
        return;
    }
    loop.configuration->Build(camera.rig.job.supervisor);
    TcpChannel channel(loop.client);
    InTurn(state, channel);
}

template <class Web>
void OverTheWebServer(benchmark::State& state) {
    Camera camera;
    WebServing serving;
    if (!camera.SetUp() || !serving.Start(camera.rig.job.supervisor)) {
        state.SkipWithError("the camera or its web server did not start");
        return;
    }
    Web channel(serving.web->Port());
    InTurn(state, channel);
}

}  // namespace

BENCHMARK(Tcp)->Name("CapsuleUpload64MiB/Tcp/InTurn")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(
    zulbench::FullOrShort(8, 1));
BENCHMARK(OverTheWebServer<WebSocketChannel>)
    ->Name("CapsuleUpload64MiB/WebSocket/InTurn")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(zulbench::FullOrShort(8, 1));
BENCHMARK(OverTheWebServer<HttpChannel>)
    ->Name("CapsuleUpload64MiB/Http/InTurn")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(zulbench::FullOrShort(8, 1));
