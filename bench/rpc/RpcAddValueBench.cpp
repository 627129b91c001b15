// AddValue of a 1, 2 and 8 MiB value under the reserved key "KV", call by
// call, on each binding against Apache Thrift C++ serving the same method
// from the same IDL: over loopback TCP our TCP transport server (the
// device's configuration port) against TThreadPoolServer
// (TBufferedTransport); over "/ws/thrift" our web server against
// TThreadPoolServer with TWebSocketServer (binary frames); over
// "/xhr/thrift" our web server against TThreadPoolServer with THttpServer.
// Ours reads each call whole and refuses it (no key/value session, and a key
// no client may name); Apache's handler answers 0. So the rows measure what
// a large value costs to arrive: the p50 of each, their ratio, and the page
// faults per call of the whole process (clients and servers: the value's
// memory on its way in). Ours and Apache's alternate in blocks within one
// run. Our drivers log each call's start and end line on standard output:
// run with it sent to /dev/null, on pinned cores (taskset -c 0-3).
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "HttpPostClient.hpp"
#include "InTurn.hpp"
#include "LoopbackDriver.hpp"
#include "ShortRun.hpp"
#include "SocketExchange.hpp"
#include "WebServerRig.hpp"
#include "WebSocketTestClient.hpp"

#include <thrift/transport/THttpServer.h>
#include <thrift/transport/TVirtualTransport.h>
#include <thrift/transport/TWebSocketServer.h>

#include "ApachePeer.hpp"

namespace {

using VivedOzuzoveDezezazudNs::SharedPtr;

// The call: AddValue with field 1, the key "KV", and field 2, the value.
std::string Call(int32_t valueBytes) {
    auto field = [](char id, const std::string& bytes) {
        const auto n = static_cast<uint32_t>(bytes.size());
        return std::string{11, 0, id, static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                           static_cast<char>(n >> 8), static_cast<char>(n)} +
               bytes;
    };
    return rpctest::LoopbackDriver::Call(
        "AddValue", 1, field(1, "KV") + field(2, std::string(static_cast<std::size_t>(valueBytes), 'v')));
}
// Strict header (8), the name (8), the sequence id (4), field 0 as an i32
// (7), stop (1).
constexpr std::size_t ReplyBytes = 8 + 8 + 4 + 7 + 1;

// A whole reply (message type 2).
bool IsReply(const std::string& reply) {
    return reply.size() == ReplyBytes && reply[0] == '\x80' && reply[3] == '\x02';
}

class AddValueHandler final : public zulservice::ZULServiceNull {
public:
    int32_t AddValue(const std::string&, const std::string&) override { return 0; }
};

// Apache's server over the given connection transport.
template <class Transports>
class ApacheServer {
public:
    ApacheServer() : server(4, std::make_shared<AddValueHandler>(), std::make_shared<Transports>()) {}
    uint16_t Port() const { return server.Port(); }

private:
    rpcbench::ApacheThreadPoolServer server;
};

// Apache's TWebSocketServer reads a frame's payload with one read of its
// connection, which gives what one receive brings: a large frame fails
// there. Under it, reads of a page or more are made whole (its handshake and
// frame headers still read as it reads them).
class WholeReads final : public apache::thrift::transport::TVirtualTransport<WholeReads> {
public:
    explicit WholeReads(std::shared_ptr<apache::thrift::transport::TTransport> inner) : inner_(std::move(inner)) {}
    bool isOpen() const override { return inner_->isOpen(); }
    bool peek() override { return inner_->peek(); }
    void open() override { inner_->open(); }
    void close() override { inner_->close(); }
    uint32_t read(uint8_t* buffer, uint32_t length) {
        return length >= 4096 ? inner_->readAll(buffer, length) : inner_->read(buffer, length);
    }
    void write(const uint8_t* buffer, uint32_t length) { inner_->write(buffer, length); }
    void flush() override { inner_->flush(); }

private:
    std::shared_ptr<apache::thrift::transport::TTransport> inner_;
};

class WebSocketTransports final : public apache::thrift::transport::TTransportFactory {
public:
    std::shared_ptr<apache::thrift::transport::TTransport> getTransport(
        std::shared_ptr<apache::thrift::transport::TTransport> connection) override {
        return std::make_shared<apache::thrift::transport::TWebSocketServer<true>>(
            std::make_shared<WholeReads>(std::move(connection)));
    }
};

// One call and its whole reply over a plain socket; false when the
// connection failed or the answer is no reply.
bool SocketCall(int fd, const std::string& call, std::string& reply) {
    reply.assign(ReplyBytes, '\0');
    return webtest::SendAll(fd, call.data(), call.size()) && webtest::ReceiveAll(fd, reply.data(), reply.size()) &&
           IsReply(reply);
}

// Ours and Apache's exchanges in blocks, in turn.
void InTurn(benchmark::State& state, const std::function<bool()>& ours, const std::function<bool()>& apache) {
    std::vector<zulbench::RoundTripShare> shares = {{"ours", ours}, {"apache", apache}};
    zulbench::RoundTripsInTurn(state, shares, zulbench::FullOrShort(8, 1));
    state.SetBytesProcessed(state.iterations() * 2 * zulbench::FullOrShort(8, 1) * state.range(0));
}

void TcpServer(benchmark::State& state) {
    const std::string call = Call(static_cast<int32_t>(state.range(0)));
    terminaltest::ServerRig ours;
    ApacheServer<apache::thrift::transport::TBufferedTransportFactory> apache;
    const int fds[2] = {ours.Ready() ? ours.Connect() : -1, terminaltest::ConnectTo(apache.Port())};
    if (fds[0] < 0 || fds[1] < 0) {
        state.SkipWithError("no connection");
    } else {
        std::string reply;
        InTurn(state, [&] { return SocketCall(fds[0], call, reply); }, [&] { return SocketCall(fds[1], call, reply); });
    }
    for (const int fd : fds) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

void WebSocket(benchmark::State& state) {
    const std::string call = Call(static_cast<int32_t>(state.range(0)));
    rpcbench::WebServerRig ours;
    ApacheServer<WebSocketTransports> apache;
    webtest::WebSocketClient oursClient(ours.Port(), "/ws/thrift?Client-GUID=bench");
    webtest::WebSocketClient apacheClient(apache.Port(), "/");
    if (!oursClient.Upgraded() || !apacheClient.Upgraded()) {
        state.SkipWithError("no connection");
        return;
    }
    std::string reply;
    const std::string frame = webtest::WebSocketClient::Frame(call);
    const auto exchange = [&](webtest::WebSocketClient& client) {
        return client.SendFrame(frame) && client.Receive(reply) && IsReply(reply);
    };
    InTurn(state, [&] { return exchange(oursClient); }, [&] { return exchange(apacheClient); });
}

void Http(benchmark::State& state) {
    const std::string call = Call(static_cast<int32_t>(state.range(0)));
    rpcbench::WebServerRig ours;
    ApacheServer<apache::thrift::transport::THttpServerTransportFactory> apache;
    rpcbench::HttpPostClient oursClient(ours.Port());
    rpcbench::HttpPostClient apacheClient(apache.Port());
    if (!oursClient.Ready() || !apacheClient.Ready()) {
        state.SkipWithError("no connection");
        return;
    }
    std::string reply;
    InTurn(state, [&] { return oursClient.Post("/xhr/thrift", call, reply) && IsReply(reply); },
           [&] { return apacheClient.Post("/", call, reply) && IsReply(reply); });
}

void Sizes(benchmark::internal::Benchmark* bench) {
    for (const int64_t mib : {1, 2, 8}) {
        bench->Arg(mib << 20);
    }
    // Long enough that the first calls (the heaps warming up) weigh little.
    bench->ArgName("bytes")->MinTime(zulbench::FullOrShort(2.0, 0.01))->UseRealTime()->Unit(benchmark::kMicrosecond);
}

BENCHMARK(TcpServer)->Name("AddValue/TcpServer/OursAndApacheInTurn")->Apply(Sizes);
BENCHMARK(WebSocket)->Name("AddValue/WebSocket/OursAndApacheInTurn")->Apply(Sizes);
BENCHMARK(Http)->Name("AddValue/Http/OursAndApacheInTurn")->Apply(Sizes);

}  // namespace
