// FinalizeAcquireImage of a full 1280 x 960 frame on each binding (our TCP
// driver, "/ws/thrift" and "/xhr/thrift" of our web server): the time from
// the acquisition's end to the whole reply received by the client, against
// two floors sending as many bytes over loopback TCP: socat (reading them
// from a pipe the benchmark writes) and a plain thread of the benchmark
// woken to send them in one send, without socat's pipe and process. Each
// round holds a started acquisition in the scripted sensor, has the client's
// FinalizeAcquireImage(-1) waiting for it, and then ends it; ours and the
// floors alternate round by round, and each case reports the medians and
// ours over each floor's. Our drivers log each call: run with standard
// output sent to /dev/null.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AcquisitionTestDevices.hpp"
#include "LoopbackDriver.hpp"
#include "ScriptedTransport.hpp"
#include "SocketExchange.hpp"
#include "TeachingBenchRig.hpp"

#ifdef ZUL_BENCH_WEB
#include "HttpPostClient.hpp"
#include "WebServer.hpp"
#include "WebServerTestSettings.hpp"
#include "WebSocketTestClient.hpp"
#endif

extern char** environ;

namespace {

using namespace configtest;
using namespace teachingbench;
using Clock = std::chrono::steady_clock;

constexpr uint32_t SensorColumns = 1280, SensorRows = 960;

double Micros(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::micro>(to - from).count();
}

// One binding's client: a call sent, then its reply read whole (the body
// after the message's name and sequence id); the bytes the reply took on
// the connection.
class Link {
public:
    virtual ~Link() = default;
    virtual bool Ready() const = 0;
    virtual bool Send(const std::string& call) = 0;
    virtual bool Receive(std::string& message) = 0;
    virtual std::size_t WireBytes() const = 0;
    bool Call(const std::string& call, std::string& message) { return Send(call) && Receive(message); }
};

class TcpLink final : public Link {
public:
    explicit TcpLink(rpctest::LoopbackDriver& loop) : loop_(loop) {
        const int one = 1;
        (void)::setsockopt(loop_.client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    }
    bool Ready() const override { return loop_.Ready(); }
    bool Send(const std::string& call) override { return loop_.Send(call); }
    bool Receive(std::string& message) override {
        std::string method;
        int32_t sequence = 0;
        if (!loop_.ReadReply(method, sequence, message)) {
            return false;
        }
        wire_ = 8 + method.size() + 4 + message.size();
        return true;
    }
    std::size_t WireBytes() const override { return wire_; }

private:
    rpctest::LoopbackDriver& loop_;
    std::size_t wire_ = 0;
};

#ifdef ZUL_BENCH_WEB
// A whole reply message without its strict header, name and sequence id.
bool ToBody(std::string& message) {
    if (message.size() < 12) {
        return false;
    }
    const std::size_t name = (static_cast<std::size_t>(static_cast<uint8_t>(message[4])) << 24) |
                             (static_cast<std::size_t>(static_cast<uint8_t>(message[5])) << 16) |
                             (static_cast<std::size_t>(static_cast<uint8_t>(message[6])) << 8) |
                             static_cast<uint8_t>(message[7]);
    if (message.size() < 12 + name) {
        return false;
    }
    message.erase(0, 12 + name);
    return true;
}

class WebSocketLink final : public Link {
public:
    explicit WebSocketLink(uint16_t port) : client_(port, "/ws/thrift?Client-GUID=bench") {}
    bool Ready() const override { return client_.Upgraded(); }
    bool Send(const std::string& call) override { return client_.Send(call); }
    bool Receive(std::string& message) override {
        if (!client_.Receive(message)) {
            return false;
        }
        // The frame's head: two bytes, and a 16- or 64-bit length.
        wire_ = message.size() + 2 + (message.size() < 126 ? 0 : message.size() < 65536 ? 2 : 8);
        return ToBody(message);
    }
    std::size_t WireBytes() const override { return wire_; }

private:
    webtest::WebSocketClient client_;
    std::size_t wire_ = 0;
};

class HttpLink final : public Link {
public:
    explicit HttpLink(uint16_t port) : client_(port) {}
    bool Ready() const override { return client_.Ready(); }
    bool Send(const std::string& call) override {
        before_ = client_.BytesRead();
        return client_.Send("/xhr/thrift", call);
    }
    bool Receive(std::string& message) override { return client_.Read(message) && ToBody(message); }
    std::size_t WireBytes() const override { return client_.BytesRead() - before_; }

private:
    rpcbench::HttpPostClient client_;
    std::size_t before_ = 0;
};
#endif

// A socket listening on 127.0.0.1 at a port the kernel picked (in port);
// -1 on failure.
int LoopbackListener(uint16_t& port) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (listener >= 0) {
            ::close(listener);
        }
        return -1;
    }
    port = ntohs(address.sin_port);
    return listener;
}

// socat copying what the benchmark writes into its standard input to a
// socket of the benchmark's over loopback TCP.
class SocatFloor {
public:
    SocatFloor() {
        uint16_t port = 0;
        const int listener = LoopbackListener(port);
        int pipeFds[2] = {-1, -1};
        if (listener < 0 || ::pipe2(pipeFds, O_CLOEXEC) != 0) {
            if (listener >= 0) {
                ::close(listener);
            }
            return;
        }
        (void)::fcntl(pipeFds[1], F_SETPIPE_SZ, 1 << 20);
        const std::string target = "TCP:127.0.0.1:" + std::to_string(port) + ",nodelay";
        const char* arguments[] = {"socat", "-u", "-b", "1048576", "STDIN", target.c_str(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipeFds[0], 0);
        const bool spawned = ::posix_spawnp(&pid_, "socat", &actions, nullptr, const_cast<char**>(arguments),
                                            environ) == 0;
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipeFds[0]);
        input_ = pipeFds[1];
        if (spawned) {
            pollfd waiting{listener, POLLIN, 0};
            if (::poll(&waiting, 1, 10000) == 1) {
                output_ = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            }
        } else {
            pid_ = -1;
        }
        ::close(listener);
        (void)::fcntl(input_, F_SETFL, O_NONBLOCK);
    }
    ~SocatFloor() {
        if (input_ >= 0) {
            ::close(input_);  // socat ends at the end of its input
        }
        if (output_ >= 0) {
            ::close(output_);
        }
        if (pid_ > 0) {
            int status = 0;
            (void)::waitpid(pid_, &status, 0);
        }
    }
    SocatFloor(const SocatFloor&) = delete;
    SocatFloor& operator=(const SocatFloor&) = delete;

    bool Ready() const { return output_ >= 0; }
    // The bytes through socat; the microseconds from the first write to the
    // last byte read, or a negative value when the copy failed.
    double Pass(const std::string& bytes) {
        received_.resize(bytes.size());
        std::size_t written = 0, read = 0;
        const Clock::time_point start = Clock::now();
        while (read < bytes.size()) {
            pollfd fds[2] = {{output_, POLLIN, 0}, {written < bytes.size() ? input_ : -1, POLLOUT, 0}};
            if (::poll(fds, 2, 10000) <= 0) {
                return -1;
            }
            if ((fds[1].revents & POLLOUT) != 0) {
                const ssize_t sent = ::write(input_, bytes.data() + written, bytes.size() - written);
                written += sent > 0 ? static_cast<std::size_t>(sent) : 0;
            }
            if ((fds[0].revents & (POLLIN | POLLHUP)) != 0) {
                const ssize_t got = ::recv(output_, received_.data() + read, bytes.size() - read, 0);
                if (got <= 0) {
                    return -1;
                }
                read += static_cast<std::size_t>(got);
            }
        }
        return Micros(start, Clock::now());
    }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::string received_;
};

// The plain floor: a thread of the benchmark sending the bytes in one send
// over a loopback TCP connection when woken, as a server thread woken by
// the acquisition's end would.
class PlainFloor {
public:
    PlainFloor() {
        uint16_t port = 0;
        const int listener = LoopbackListener(port);
        if (listener < 0) {
            return;
        }
        output_ = rpctest::ConnectLoopback(port);
        input_ = output_ >= 0 ? ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
        ::close(listener);
        const int one = 1;
        (void)::setsockopt(input_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        sender_ = std::thread([this] {
            std::unique_lock<std::mutex> lock(mutex_);
            for (;;) {
                woken_.wait(lock, [this] { return quit_ || bytes_ != nullptr; });
                if (quit_) {
                    return;
                }
                const std::string* bytes = bytes_;
                bytes_ = nullptr;
                lock.unlock();
                (void)webtest::SendAll(input_, bytes->data(), bytes->size());
                lock.lock();
            }
        });
    }
    ~PlainFloor() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            quit_ = true;
        }
        woken_.notify_one();
        sender_.join();
        for (const int fd : {input_, output_}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    PlainFloor(const PlainFloor&) = delete;
    PlainFloor& operator=(const PlainFloor&) = delete;

    bool Ready() const { return input_ >= 0 && output_ >= 0; }
    // The microseconds from waking the sender to the last byte read, or a
    // negative value when the connection failed.
    double Pass(const std::string& bytes) {
        received_.resize(bytes.size());
        const Clock::time_point start = Clock::now();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            bytes_ = &bytes;
        }
        woken_.notify_one();
        if (!webtest::ReceiveAll(output_, received_.data(), received_.size())) {
            return -1;
        }
        return Micros(start, Clock::now());
    }

private:
    int input_ = -1;
    int output_ = -1;
    std::string received_;
    std::mutex mutex_;
    std::condition_variable woken_;
    const std::string* bytes_ = nullptr;  // guarded by mutex_
    bool quit_ = false;                   // guarded by mutex_
    std::thread sender_;
};

// The camera: the configuration benchmarks' session rig with a scripted
// 1280 x 960 sensor; the calls of a full-frame acquisition.
struct Camera {
    bool SetUp() {
        rig.job.sensorColumns = SensorColumns;
        rig.job.sensorRows = SensorRows;
        return configbench::SetUp(rig);
    }
    // The calls for a client interface built on the camera: the full frame
    // is the sensor without the border margin on each side.
    void MakeCalls(ConfigurationInterface& client) {
        const RowColumn margin = Locked(client, [&] { return client.BorderMargin(); });
        const AcquisitionConfiguration current = rig.job.acquisition->GetCurrentConfiguration();
        using thrifttest::Bytes;
        using thrifttest::I16;
        using thrifttest::I32;
        const std::string settings = Bytes({12, 0, 1}) + Bytes({8, 0, 1}) +
                                     I32(static_cast<int32_t>(current.exposureTime)) + Bytes({8, 0, 2}) +
                                     I32(static_cast<int32_t>(current.analogGain)) + Bytes({8, 0, 3}) + I32(1) +
                                     Bytes({0});
        const std::string shape =
            Bytes({12, 0, 3}) + Bytes({6, 0, 1}) + I16(static_cast<int16_t>(SensorColumns - 2 * margin.column)) +
            Bytes({6, 0, 2}) + I16(static_cast<int16_t>(SensorRows - 2 * margin.row)) + Bytes({8, 0, 7}) + I32(0) +
            Bytes({8, 0, 8}) + I32(0) + Bytes({0});
        start = rpctest::LoopbackDriver::Call(
            "StartAcquireImage1", 1,
            settings + Bytes({8, 0, 2}) + I32(static_cast<int32_t>(current.readingDistance)) + shape);
        finalize = rpctest::LoopbackDriver::Call("FinalizeAcquireImage", 2, Bytes({8, 0, 1}) + I32(-1));
        pixels = static_cast<std::size_t>(SensorColumns) * SensorRows;
    }

    // One round on the link: the acquisition started and held, the
    // Finalize waiting, then the acquisition ended; the microseconds from
    // its end to the whole reply, or a negative value on a failure. The
    // reply is left in reply.
    double Round(Link& link, std::string& reply) {
        const std::size_t taken = rig.job.sensor->Taken().size();
        rig.job.sensor->Push(AcquisitionTest::Outcome::Never);
        if (!link.Call(start, reply) || reply.compare(0, 7, thrifttest::Bytes({8, 0, 0}) + thrifttest::I32(0)) != 0) {
            return -1;
        }
        for (int i = 0; rig.job.sensor->Taken().size() == taken; ++i) {
            if (i == 10000) {
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        if (!link.Send(finalize)) {
            return -1;
        }
        // Time for the call to reach its wait (it is answered only after
        // the acquisition's end whatever happens).
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        const Clock::time_point ended = Clock::now();
        rig.job.sensor->EndHeld(HalNs::Acquired);
        if (!link.Receive(reply)) {
            return -1;
        }
        const double micros = Micros(ended, Clock::now());
        // {12, 0, 0}, returnType 0, state 0, and the image's pixels.
        const std::string head = thrifttest::Bytes({12, 0, 0, 8, 0, 1}) + thrifttest::I32(0) +
                                 thrifttest::Bytes({8, 0, 2}) + thrifttest::I32(0) +
                                 thrifttest::Bytes({12, 0, 3, 11, 0, 1}) +
                                 thrifttest::I32(static_cast<int32_t>(pixels));
        return reply.compare(0, head.size(), head) == 0 ? micros : -1;
    }

    SessionRig rig;
    std::string start, finalize;
    std::size_t pixels = 0;
};

// Rounds of ours, socat's and the plain floor's in turn on the link; the
// medians and ours over each floor's.
void InTurn(benchmark::State& state, Camera& camera, Link& link) {
    SocatFloor socat;
    PlainFloor plain;
    std::string reply;
    if (!link.Ready() || !socat.Ready() || !plain.Ready() || camera.Round(link, reply) < 0) {
        state.SkipWithError("not set up (no connection, no socat, or the first image was not answered)");
        return;
    }
    const std::string same(link.WireBytes(), 'r');
    std::vector<double> ours, bySocat, byPlain;
    for (auto _ : state) {
        const double o = camera.Round(link, reply);
        const double s = socat.Pass(same);
        const double p = plain.Pass(same);
        if (o < 0 || s < 0 || p < 0) {
            state.SkipWithError(o < 0 ? "our reply failed" : "a floor's copy failed");
            return;
        }
        ours.push_back(o);
        bySocat.push_back(s);
        byPlain.push_back(p);
    }
    const double o = Median(ours), s = Median(bySocat), p = Median(byPlain);
    state.counters["reply_bytes"] = static_cast<double>(same.size());
    state.counters["ours_p50_us"] = o;
    state.counters["socat_p50_us"] = s;
    state.counters["plain_p50_us"] = p;
    state.counters["ours_over_socat"] = s > 0 ? o / s : 0;
    state.counters["ours_over_plain"] = p > 0 ? o / p : 0;
}

// The benchmark's body on a set-up camera, taken down afterwards.
template <class Body>
void OnCamera(benchmark::State& state, Body body) {
    Camera camera;
    if (camera.SetUp()) {
        body(camera);
    } else {
        state.SkipWithError("the camera is not set up");
    }
    camera.rig.TearDown();
}

void Tcp(benchmark::State& state) {
    OnCamera(state, [&](Camera& camera) {
        rpctest::LoopbackDriver loop;
        if (!loop.Ready()) {
            state.SkipWithError("no driver");
            return;
        }
        loop.configuration->Build(camera.rig.job.supervisor);
        camera.MakeCalls(*loop.configuration);
        if (StartSession(*loop.configuration) == Code::Done) {
            TcpLink link(loop);
            InTurn(state, camera, link);
        } else {
            state.SkipWithError("no session");
        }
        (void)CancelSession(*loop.configuration);
    });
}

#ifdef ZUL_BENCH_WEB
// Our web server on the camera; the binding's link opens a session.
template <class WebLink>
void Web(benchmark::State& state) {
    OnCamera(state, [&](Camera& camera) {
        // The sessions' interfaces built whole, on the camera's acquisition.
        ORK710_NS::WebServer::Settings settings = webtest::LoopbackSettings("/tmp", 4);
        settings.buildInterface = nullptr;
        const SharedPtr<ORK710_NS::WebServer> web = VivedOzuzoveDezezazudNs::MakeShared<ORK710_NS::WebServer>(settings);
        web->Build(camera.rig.job.supervisor);
        const SharedPtr<ConfigurationInterface> shape = camera.rig.Client();
        if (!web->Start() || !shape) {
            state.SkipWithError("the web server did not start");
            (void)web->Stop();
            return;
        }
        camera.MakeCalls(*shape);
        {
            WebLink link(web->Port());
            std::string reply;
            const std::string session = rpctest::LoopbackDriver::Call("StartSession", 3);
            if (link.Ready() && link.Call(session, reply) &&
                reply.compare(0, 7, thrifttest::Bytes({8, 0, 0}) + thrifttest::I32(0)) == 0) {
                InTurn(state, camera, link);
                (void)link.Call(rpctest::LoopbackDriver::Call("EndSession", 4), reply);
            } else {
                state.SkipWithError("no session");
            }
        }
        (void)web->Stop();
    });
}
#endif

BENCHMARK(Tcp)->Name("FinalizeAcquireImageFullFrame/Tcp/OursAndFloorsInTurn")->UseRealTime()->Unit(
    benchmark::kMicrosecond);
#ifdef ZUL_BENCH_WEB
BENCHMARK(Web<WebSocketLink>)
    ->Name("FinalizeAcquireImageFullFrame/WebSocket/OursAndFloorsInTurn")
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(Web<HttpLink>)
    ->Name("FinalizeAcquireImageFullFrame/Http/OursAndFloorsInTurn")
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
#endif

}  // namespace
