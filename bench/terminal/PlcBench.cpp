// The PLC port's transfers and round trip, each beside its peer in one run:
// - ULBF: 1 MB of random bytes in base64 read by the upload's argument reader
//   through the connection's buffered transport, against coreutils'
//   "base64 -d" decoding the same text (a process per iteration; its start
//   measured apart on empty input and given as base64_start_us);
// - DLBF: 10 MB encoded by the download's reply writer into a buffered
//   transport that discards, against "base64 -w0" on the same bytes;
// - GTDVCS: p50 and p99 of a request's round trip on loopback through the
//   threaded PLC driver with the fake operations, against a bare ping-pong
//   server that reads the request's bytes and sends the reply's.
// The rates are of the decoded bytes; cpu_MBps per CPU second (ours: the
// thread's; coreutils: the process's beyond its start), so that a loaded
// machine does not skew the ratio x_coreutils. x_floor: our p50 over the
// floor's. The call lines of the PLC driver go to /dev/null while the round
// trips are timed.
//
// Run pinned, e.g. taskset -c 0-3.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "FakePlcOperations.hpp"
#include "GosDesktop.h"
#include "PlcConnectionDriver.hpp"
#include "PlcMessages.hpp"
#include "ScriptedTransport.hpp"
#include "ShortRun.hpp"
#include "Thrift.Transport.hpp"

extern char** environ;

namespace {

using namespace ORK710_NS;
using Thrift::Transport::TBufferedTransport;
using Thrift::Transport::TTransport;
using VivedOzuzoveDezezazudNs::BytesBuffer;
using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::SharedPtr;
using VivedOzuzoveDezezazudNs::WaitToken;

bool OsReady() {
    static const bool ready = GOSDESKTOP_InitOs(0) == GOS_OK;
    return ready;
}

std::string RandomBytes(size_t size) {
    std::mt19937_64 random(97);
    std::string bytes(size, '\0');
    for (char& c : bytes) {
        c = static_cast<char>(random());
    }
    return bytes;
}

// The bytes in base64, as the download writes them.
std::string Base64(const std::string& bytes) {
    PlcFileData file;
    file.returnType = 0;
    file.rawData = MakeShared<BytesBuffer>(bytes.data(), static_cast<int32_t>(bytes.size()));
    thrifttest::ScriptedTransport out("");
    Thrift::Protocol::TAsciiProtocol protocol;
    PlcLimits limits;
    PlcIo io{out, protocol, nullptr, limits};
    if (!RemoteConfiguratorServiceBase::WriteBinaryReply(io, "", file) || out.written.size() < 5) {
        return {};
    }
    // ";0;" before the groups, the message end after them.
    return out.written.substr(3, out.written.size() - 5);
}

// A file of the benchmark's own under /tmp, removed with the object.
class TemporaryFile {
public:
    explicit TemporaryFile(const std::string& content) {
        char name[] = "/tmp/plcbenchXXXXXX";
        const int fd = ::mkstemp(name);
        if (fd < 0) {
            return;
        }
        path_ = name;
        const bool written = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
        ::close(fd);
        if (!written) {
            ::unlink(path_.c_str());
            path_.clear();
        }
    }
    ~TemporaryFile() {
        if (!path_.empty()) {
            ::unlink(path_.c_str());
        }
    }
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

// coreutils' base64 with the given arguments, its input from a file and its
// output discarded; true when it exited with 0. cpuSeconds: its user and
// system time.
bool RunBase64(const std::vector<std::string>& arguments, const std::string& inputPath, double& cpuSeconds) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, inputPath.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>("base64"));
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, "base64", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    rusage usage{};
    if (spawned != 0 || ::wait4(pid, &status, 0, &usage) != pid) {
        return false;
    }
    cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                 static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The calling thread's CPU time in seconds.
double ThreadCpuSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Decoded megabytes per CPU second of the peer, by benchmark, for the ratio
// that ours reports (the peer runs first).
double peerUlbfRate = 0;
double peerDlbfRate = 0;

// The start of a base64 process on empty input (medians of a few): wall
// microseconds and CPU seconds.
bool Base64Start(const std::vector<std::string>& arguments, double& wallUs, double& cpuSeconds) {
    TemporaryFile empty("");
    std::vector<double> walls;
    std::vector<double> cpus;
    for (int i = 0; i < 21; ++i) {
        const auto start = std::chrono::steady_clock::now();
        double cpu = 0;
        if (!RunBase64(arguments, empty.Path(), cpu)) {
            return false;
        }
        walls.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        cpus.push_back(cpu);
    }
    std::sort(walls.begin(), walls.end());
    std::sort(cpus.begin(), cpus.end());
    wallUs = walls[walls.size() / 2];
    cpuSeconds = cpus[cpus.size() / 2];
    return true;
}

// Accepts every write, keeps nothing.
class DiscardTransport final : public TTransport {
public:
    int32_t ReadBytes(uint8_t*, int32_t, WaitToken*) override { return 0; }
    int32_t WriteBytes(const uint8_t*, int32_t count, WaitToken*) override {
        written += count;
        return count;
    }
    int64_t written = 0;
};

// A coreutils run per iteration. cpu_MBps: the decoded bytes per CPU second
// of the process beyond its start on empty input.
void CoreutilsRuns(benchmark::State& state, const std::vector<std::string>& arguments, const std::string& input,
                   size_t decodedBytes, double& rate) {
    TemporaryFile file(input);
    double startUs = 0;
    double startCpu = 0;
    if (file.Path().empty() || !Base64Start(arguments, startUs, startCpu)) {
        state.SkipWithError("base64 could not be run");
        return;
    }
    double cpu = 0;
    for (auto _ : state) {
        double run = 0;
        if (!RunBase64(arguments, file.Path(), run)) {
            state.SkipWithError("base64 failed");
            return;
        }
        cpu += std::max(run - startCpu, 1e-6);
    }
    const double megabytes = static_cast<double>(state.iterations()) * static_cast<double>(decodedBytes) / 1e6;
    rate = megabytes / cpu;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(decodedBytes));
    state.counters["cpu_MBps"] = rate;
    state.counters["start_us"] = startUs;
    state.SetLabel("coreutils base64 " + arguments.front());
}

// Ours: cpu_MBps, and its ratio to the peer's.
void OurRate(benchmark::State& state, size_t decodedBytes, double cpuSeconds, double peerRate) {
    const double megabytes = static_cast<double>(state.iterations()) * static_cast<double>(decodedBytes) / 1e6;
    const double rate = megabytes / std::max(cpuSeconds, 1e-9);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(decodedBytes));
    state.counters["cpu_MBps"] = rate;
    if (peerRate > 0) {
        state.counters["x_coreutils"] = rate / peerRate;
    }
}

void BM_UlbfDecode(benchmark::State& state) {
    const size_t size = zulbench::FullOrShort<size_t>(static_cast<size_t>(state.range(1)) * 1024 * 1024, 3000);
    const std::string bytes = RandomBytes(size);
    const std::string text = Base64(bytes);
    if (state.range(0) == 1) {
        CoreutilsRuns(state, {"-d"}, text, size, peerUlbfRate);
        return;
    }
    const std::string message = ";" + text + "\r\n";
    PlcLimits limits;
    const double cpuStart = ThreadCpuSeconds();
    for (auto _ : state) {
        // The socket's reads deliver at most 64 KiB at a time.
        auto inner = MakeShared<thrifttest::ScriptedTransport>(message, 64 * 1024);
        TBufferedTransport transport{SharedPtr<TTransport>(inner)};
        Thrift::Protocol::TAsciiProtocol protocol;
        PlcIo io{transport, protocol, nullptr, limits};
        ULBF_args args;
        if (RemoteConfiguratorServiceBase::ReadArguments(io, args) != 0 || !args.data ||
            args.data->Count() != static_cast<int32_t>(size)) {
            state.SkipWithError("the upload was not read");
            return;
        }
        benchmark::DoNotOptimize(args.data->GetBuffer());
    }
    OurRate(state, size, ThreadCpuSeconds() - cpuStart, peerUlbfRate);
    state.SetLabel("ours, ULBF argument reader");
}

void BM_DlbfEncode(benchmark::State& state) {
    const size_t size = zulbench::FullOrShort<size_t>(static_cast<size_t>(state.range(1)) * 1024 * 1024, 3000);
    const std::string bytes = RandomBytes(size);
    if (state.range(0) == 1) {
        CoreutilsRuns(state, {"-w0"}, bytes, size, peerDlbfRate);
        return;
    }
    PlcFileData file;
    file.returnType = 0;
    file.rawData = MakeShared<BytesBuffer>(bytes.data(), static_cast<int32_t>(size));
    PlcLimits limits;
    auto sink = MakeShared<DiscardTransport>();
    TBufferedTransport transport{SharedPtr<TTransport>(sink)};
    Thrift::Protocol::TAsciiProtocol protocol;
    PlcIo io{transport, protocol, nullptr, limits};
    const double cpuStart = ThreadCpuSeconds();
    for (auto _ : state) {
        if (!RemoteConfiguratorServiceBase::WriteBinaryReply(io, "DLBF", file)) {
            state.SkipWithError("the download was not written");
            return;
        }
    }
    if (sink->written != static_cast<int64_t>(state.iterations()) *
                             static_cast<int64_t>(9 + (size + 2) / 3 * 4)) {
        state.SkipWithError("unexpected reply length");
        return;
    }
    OurRate(state, size, ThreadCpuSeconds() - cpuStart, peerDlbfRate);
    state.SetLabel("ours, DLBF reply writer");
}

bool SendAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool ReceiveAll(int fd, char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::recv(fd, data, size, 0);
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

int Listen(uint16_t& port) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return -1;
    }
    port = ntohs(address.sin_port);
    return listener;
}

int Connect(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (fd >= 0) {
            ::close(fd);
        }
        return -1;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Standard output to /dev/null for the object's life.
class SilencedOutput {
public:
    SilencedOutput() {
        std::fflush(stdout);
        saved_ = ::dup(1);
        const int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0) {
            ::dup2(null, 1);
            ::close(null);
        }
    }
    ~SilencedOutput() {
        std::fflush(stdout);
        if (saved_ >= 0) {
            ::dup2(saved_, 1);
            ::close(saved_);
        }
    }

private:
    int saved_ = -1;
};

// The floor's p50, for the ratio that ours reports (the floor runs first).
double floorP50 = 0;

void BM_GtdvcsRoundTrip(benchmark::State& state) {
    const std::string request = "GTDVCS\r\n";
    const std::string expected = "GTDVCS;0;0\r\n";
    const bool floor = state.range(0) == 1;
    if (!OsReady()) {
        state.SkipWithError("no operating-system layer");
        return;
    }
    SilencedOutput silenced;
    std::thread server;
    SharedPtr<SingleThreadChannelDriver> driver;
    std::mutex mutex;
    std::condition_variable changed;
    bool finished = false;
    int client = -1;
    if (floor) {
        uint16_t port = 0;
        const int listener = Listen(port);
        if (listener < 0) {
            state.SkipWithError("no listener");
            return;
        }
        server = std::thread([&, listener] {
            const int fd = ::accept(listener, nullptr, nullptr);
            ::close(listener);
            if (fd < 0) {
                return;
            }
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            std::string received(request.size(), '\0');
            while (ReceiveAll(fd, received.data(), received.size()) &&
                   SendAll(fd, expected.data(), expected.size())) {
            }
            ::close(fd);
        });
        client = Connect(port);
    } else {
        auto listener = MakeShared<Thrift::Transport::TServerSocket>();
        if (!listener || !listener->Listen("127.0.0.1", 0)) {
            state.SkipWithError("no listener");
            return;
        }
        client = Connect(listener->Port());
        SharedPtr<Thrift::Transport::TSocket> socket;
        while (client >= 0 && !socket) {
            socket = listener->Accept(nullptr);
        }
        listener->Close();
        PlcConnectionSettings settings;
        settings.priority = GOS_task_get_priority_class() |
                            static_cast<uint32_t>((GOS_task_get_min_priority() + GOS_task_get_max_priority()) / 2);
        driver = CreatePlcConnectionDriver(SharedPtr<TTransport>(socket), {},
                                           SharedPtr<IPLCOperations>(MakeShared<plctest::FakePlcOperations>()),
                                           settings);
        if (!driver) {
            state.SkipWithError("no driver");
            return;
        }
        driver->onFinished = [&](SingleThreadChannelDriver&) {
            std::lock_guard<std::mutex> hold(mutex);
            finished = true;
            changed.notify_all();
        };
        if (!driver->Start()) {
            state.SkipWithError("the driver did not start");
            return;
        }
    }
    std::string reply(expected.size(), '\0');
    std::vector<double> times;
    bool failed = client < 0;
    for (auto _ : state) {
        if (failed) {
            break;
        }
        const auto start = std::chrono::steady_clock::now();
        if (!SendAll(client, request.data(), request.size()) || !ReceiveAll(client, reply.data(), reply.size())) {
            failed = true;
            break;
        }
        times.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    if (client >= 0) {
        ::close(client);
    }
    if (server.joinable()) {
        server.join();
    }
    if (driver) {
        std::unique_lock<std::mutex> hold(mutex);
        changed.wait(hold, [&] { return finished; });
        hold.unlock();
        driver->Finalize();
    }
    if (failed || reply != expected || times.empty()) {
        state.SkipWithError("the reply differs from the expected bytes");
        return;
    }
    std::sort(times.begin(), times.end());
    const double p50 = times[times.size() / 2];
    state.counters["p50_us"] = p50;
    state.counters["p99_us"] = times[std::min(times.size() - 1, times.size() * 99 / 100)];
    if (floor) {
        floorP50 = p50;
    } else if (floorP50 > 0) {
        state.counters["x_floor"] = p50 / floorP50;
    }
    state.SetLabel(floor ? "ping-pong floor" : "ours, PLC driver");
}

// Arguments: ours (0) or the peer (1), megabytes. Ours also at ten times
// the size: the rate stays, the cost is linear.
BENCHMARK(BM_UlbfDecode)->Args({1, 1})->Args({0, 1})->Args({0, 10})->Iterations(zulbench::FullOrShort(200, 1))->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DlbfEncode)->Args({1, 10})->Args({0, 10})->Args({0, 1})->Iterations(zulbench::FullOrShort(40, 1))->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GtdvcsRoundTrip)->Arg(1)->Arg(0)->Iterations(zulbench::FullOrShort(20000, 10))->UseRealTime();

}  // namespace
