// Round trips on loopback, one client for every server: a small "echo" call
// (p50 and p99 of the round trip) and a 1 MB binary echoed (throughput of the
// payload). Servers: a bare ping-pong (the floor), our echo service with one
// thread, and with the input and output threads the service's drivers use,
// and Apache Thrift C++'s TSimpleServer with TBufferedTransport and
// TBinaryProtocol and a one-method echo processor written by hand. The floor
// streams: it sends the reply's bytes as the request's arrive, 64 KiB at a
// time, as a copy loop does, and the megabyte's client sends while it
// receives. MegabyteEchoInTurn alternates the floor and ours in one run and
// gives the ratios: on a shared machine they are the figures to quote.
//
// Run pinned, e.g. taskset -c 0-3; the client and the server thread share the cores.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "EchoServer.hpp"
#include "GosDesktop.h"
#include "ScriptedTransport.hpp"
#include "ShortRun.hpp"
#include "Thrift.Protocol.hpp"

#if ZUL_HAVE_THRIFT_CPP
#include <thrift/TProcessor.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/server/TSimpleServer.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TServerSocket.h>
#endif

namespace {

using Thrift::Protocol::TBasicBinaryProtocol;
using Thrift::Protocol::TBinaryMessage;
using VivedOzuzoveDezezazudNs::TType;

bool OsReady() {
    static const bool ready = GOSDESKTOP_InitOs(0) == GOS_OK;
    return ready;
}

// A call (type 1, argument field 1) or its reply (type 2, result field 0)
// carrying the payload, as any binary-protocol peer writes them.
std::string Message(int32_t type, const std::string& payload) {
    thrifttest::ScriptedTransport out("");
    TBasicBinaryProtocol::WriteMessageBegin(true, out, TBinaryMessage{"echo", type, 1});
    TBasicBinaryProtocol::WriteFieldBegin(out, TType::String, type == 1 ? 1 : 0);
    TBasicBinaryProtocol::WriteString(out, payload);
    TBasicBinaryProtocol::WriteFieldStop(out);
    return out.written;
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

// Sends the request while it receives the reply (into reply, whose size is
// the reply's): a server that streams its reply is never left blocked on a
// full socket while the client still sends.
bool Exchange(int fd, const std::string& request, std::string& reply) {
    size_t sent = 0;
    size_t received = 0;
    while (received < reply.size()) {
        pollfd events{fd, static_cast<short>(POLLIN | (sent < request.size() ? POLLOUT : 0)), 0};
        if (::poll(&events, 1, -1) <= 0 || (events.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
            return false;
        }
        if ((events.revents & POLLOUT) != 0) {
            const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN) {
                return false;
            }
            sent += n > 0 ? static_cast<size_t>(n) : 0;
        }
        if ((events.revents & POLLIN) != 0) {
            const ssize_t n = ::recv(fd, reply.data() + received, reply.size() - received, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN)) {
                return false;
            }
            received += n > 0 ? static_cast<size_t>(n) : 0;
        }
    }
    return sent == request.size();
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

class Server {
public:
    virtual ~Server() = default;
    virtual bool Start() = 0;
    virtual uint16_t Port() const = 0;
};

// Reads the request's bytes and sends the reply's, streamed: what any server must do at least.
class PingPongServer : public Server {
public:
    PingPongServer(size_t requestSize, std::string reply) : requestSize_(requestSize), reply_(std::move(reply)) {}
    ~PingPongServer() override {
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    bool Start() override {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 1) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length)) {
            return false;
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] {
            const int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0) {
                return;
            }
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            while (Serve(fd)) {
            }
            ::close(fd);
        });
        return true;
    }
    uint16_t Port() const override { return port_; }

private:
    // One exchange, streamed: each piece of the request (up to 64 KiB) is
    // answered at once by as many bytes of the reply, so that the reply
    // leaves while the request still arrives, as a copy loop's would; the
    // reply's rest follows the request's end. False once the peer has gone.
    bool Serve(int fd) {
        size_t received = 0;
        size_t sent = 0;
        while (received < requestSize_) {
            const ssize_t n = ::recv(fd, piece_.data(), std::min(piece_.size(), requestSize_ - received), 0);
            if (n <= 0) {
                return false;
            }
            received += static_cast<size_t>(n);
            const size_t due = std::min(received, reply_.size());
            if (due > sent && !SendAll(fd, reply_.data() + sent, due - sent)) {
                return false;
            }
            sent = std::max(sent, due);
        }
        return SendAll(fd, reply_.data() + sent, reply_.size() - sent);
    }

    size_t requestSize_;
    std::string reply_;
    std::vector<char> piece_ = std::vector<char>(64 * 1024);
    int listener_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
};

class OurServer : public Server {
public:
    explicit OurServer(bool separateOutputThread) {
        thrifttest::EchoServer::Settings settings;
        settings.separateOutputThread = separateOutputThread;
        server_ = std::make_unique<thrifttest::EchoServer>(settings);
    }
    bool Start() override { return OsReady() && server_->Start(); }
    uint16_t Port() const override { return server_->Port(); }

private:
    std::unique_ptr<thrifttest::EchoServer> server_;
};

#if ZUL_HAVE_THRIFT_CPP
namespace at = apache::thrift;

class ApacheEchoProcessor : public at::TProcessor {
public:
    bool process(std::shared_ptr<at::protocol::TProtocol> in, std::shared_ptr<at::protocol::TProtocol> out,
                 void*) override {
        std::string name;
        at::protocol::TMessageType type;
        int32_t sequenceId = 0;
        in->readMessageBegin(name, type, sequenceId);
        std::string structName;
        in->readStructBegin(structName);
        for (;;) {
            std::string fieldName;
            at::protocol::TType fieldType;
            int16_t id = 0;
            in->readFieldBegin(fieldName, fieldType, id);
            if (fieldType == at::protocol::T_STOP) {
                break;
            }
            if (id == 1 && fieldType == at::protocol::T_STRING) {
                in->readBinary(data_);
            } else {
                in->skip(fieldType);
            }
            in->readFieldEnd();
        }
        in->readStructEnd();
        in->readMessageEnd();
        in->getTransport()->readEnd();
        out->writeMessageBegin(name, at::protocol::T_REPLY, sequenceId);
        out->writeStructBegin("echo_result");
        out->writeFieldBegin("success", at::protocol::T_STRING, 0);
        out->writeBinary(data_);
        out->writeFieldEnd();
        out->writeFieldStop();
        out->writeStructEnd();
        out->writeMessageEnd();
        out->getTransport()->writeEnd();
        out->getTransport()->flush();
        return true;
    }

private:
    std::string data_;
};

class ApacheServer : public Server {
public:
    ~ApacheServer() override {
        if (server_) {
            server_->stop();
        }
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    bool Start() override {
        socket_ = std::make_shared<at::transport::TServerSocket>("127.0.0.1", 0);
        server_ = std::make_shared<at::server::TSimpleServer>(
            std::make_shared<ApacheEchoProcessor>(), socket_,
            std::make_shared<at::transport::TBufferedTransportFactory>(),
            std::make_shared<at::protocol::TBinaryProtocolFactory>());
        auto events = std::make_shared<Ready>();
        server_->setServerEventHandler(events);
        thread_ = std::thread([this] { server_->serve(); });
        std::unique_lock<std::mutex> lock(events->mutex);
        events->changed.wait(lock, [&] { return events->ready; });
        sockaddr_in address{};
        socklen_t length = sizeof address;
        if (::getsockname(socket_->getSocketFD(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            return false;
        }
        port_ = ntohs(address.sin_port);
        return true;
    }
    uint16_t Port() const override { return port_; }

private:
    struct Ready : at::server::TServerEventHandler {
        void preServe() override {
            std::lock_guard<std::mutex> lock(mutex);
            ready = true;
            changed.notify_all();
        }
        std::mutex mutex;
        std::condition_variable changed;
        bool ready = false;
    };
    std::shared_ptr<at::transport::TServerSocket> socket_;
    std::shared_ptr<at::server::TSimpleServer> server_;
    std::thread thread_;
    uint16_t port_ = 0;
};
#endif

enum Kind { PingPong = 0, OursOneThread = 1, OursTwoThreads = 2, Apache = 3 };

std::unique_ptr<Server> MakeServer(int kind, const std::string& request, const std::string& reply) {
    switch (kind) {
    case PingPong:
        return std::make_unique<PingPongServer>(request.size(), reply);
    case OursOneThread:
        return std::make_unique<OurServer>(false);
    case OursTwoThreads:
        return std::make_unique<OurServer>(true);
#if ZUL_HAVE_THRIFT_CPP
    case Apache:
        return std::make_unique<ApacheServer>();
#endif
    default:
        return nullptr;
    }
}

const char* KindName(int kind) {
    static const char* const names[] = {"ping-pong floor", "ours, one thread", "ours, input and output threads",
                                        "Apache Thrift C++ TSimpleServer"};
    return names[kind];
}

void Echo(benchmark::State& state, size_t payloadSize, bool latency) {
    const int kind = static_cast<int>(state.range(0));
    const std::string payload(payloadSize, 'p');
    const std::string request = Message(1, payload);
    const std::string expected = Message(2, payload);
    std::unique_ptr<Server> server = MakeServer(kind, request, expected);
    if (!server) {
        state.SkipWithError("this server is not built here");
        return;
    }
    if (!server->Start()) {
        state.SkipWithError("the server did not start");
        return;
    }
    const int fd = Connect(server->Port());
    if (fd < 0) {
        state.SkipWithError("no connection");
        return;
    }
    std::string reply(expected.size(), '\0');
    std::vector<double> times;
    times.reserve(1 << 16);
    bool failed = false;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (!(latency ? SendAll(fd, request.data(), request.size()) && ReceiveAll(fd, reply.data(), reply.size())
                      : Exchange(fd, request, reply))) {
            failed = true;
            break;
        }
        if (latency) {
            times.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        }
    }
    ::close(fd);
    if (failed || reply != expected) {
        state.SkipWithError("the reply differs from the expected bytes");
        return;
    }
    state.SetLabel(KindName(kind));
    if (latency && !times.empty()) {
        std::sort(times.begin(), times.end());
        state.counters["p50_us"] = times[times.size() / 2];
        state.counters["p99_us"] = times[std::min(times.size() - 1, times.size() * 99 / 100)];
    } else {
        state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(payloadSize));
    }
}

// The megabyte echo on the streaming floor and on ours (one thread, input
// and output threads) in turn, an exchange of each per iteration, so that a
// load that changes during the run weighs on all alike: the median exchange
// of each and ours over the floor's.
void MegabyteEchoInTurn(benchmark::State& state) {
    const std::string payload(1024 * 1024, 'p');
    const std::string request = Message(1, payload);
    const std::string expected = Message(2, payload);
    constexpr int Kinds[] = {PingPong, OursOneThread, OursTwoThreads};
    std::unique_ptr<Server> servers[3];
    int fds[3] = {-1, -1, -1};
    for (int i = 0; i < 3; ++i) {
        servers[i] = MakeServer(Kinds[i], request, expected);
        if (!servers[i]->Start() || (fds[i] = Connect(servers[i]->Port())) < 0) {
            state.SkipWithError("no connection");
            return;
        }
    }
    std::string reply(expected.size(), '\0');
    std::vector<double> microseconds[3];
    bool failed = false;
    for (auto _ : state) {
        for (int i = 0; i < 3 && !failed; ++i) {
            const auto start = std::chrono::steady_clock::now();
            failed = !Exchange(fds[i], request, reply) || reply != expected;
            microseconds[i].push_back(
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        }
        if (failed) {
            break;
        }
    }
    for (int fd : fds) {
        ::close(fd);
    }
    if (failed) {
        state.SkipWithError("a reply differs from the expected bytes");
        return;
    }
    double medians[3];
    for (int i = 0; i < 3; ++i) {
        std::sort(microseconds[i].begin(), microseconds[i].end());
        medians[i] = microseconds[i][microseconds[i].size() / 2];
    }
    state.counters["floor_us"] = medians[0];
    state.counters["ours_one_us"] = medians[1];
    state.counters["ours_two_us"] = medians[2];
    state.counters["one_over_floor"] = medians[1] / medians[0];
    state.counters["two_over_floor"] = medians[2] / medians[0];
}

void BM_SmallCall(benchmark::State& state) { Echo(state, 16, true); }
void BM_MegabyteEcho(benchmark::State& state) { Echo(state, 1024 * 1024, false); }

BENCHMARK(BM_SmallCall)
    ->DenseRange(PingPong, Apache)
    ->Iterations(zulbench::FullOrShort(20000, 10))
    ->UseRealTime();
BENCHMARK(BM_MegabyteEcho)
    ->DenseRange(PingPong, Apache)
    ->Iterations(zulbench::FullOrShort(2000, 2))
    ->UseRealTime();
BENCHMARK(MegabyteEchoInTurn)->Iterations(zulbench::FullOrShort(2000, 2))->UseRealTime();

}  // namespace
