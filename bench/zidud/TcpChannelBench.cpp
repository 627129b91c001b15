// Loopback throughput from a TCP client channel to a TCP server channel
// (pump, I/O threads and messages on both sides) against the same bytes
// through a plain pair of loopback sockets with a reading thread.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "GosDesktop.h"
#include "Gos.h"
#include "ZIDUD.TcpClient.hpp"
#include "ZIDUD.TcpServer.hpp"

namespace {

using namespace VivedOzuzoveDezezazudNs;
using CommunicationModel::IDataSink;
using CommunicationModel::Channels::TcpClient;
using CommunicationModel::Channels::TcpClientConfiguration;
using CommunicationModel::Channels::TcpServer;
using CommunicationModel::Channels::TcpServerConfiguration;
using Networking::IEndPoint;
using Networking::IPAddress;
using Networking::IPEndPoint;

constexpr int Chunk = 64 * 1024;
constexpr int ChunksPerBatch = 16;  // 1 MB per iteration
constexpr int64_t BatchBytes = int64_t{Chunk} * ChunksPerBatch;

int32_t Priority() { return static_cast<int32_t>(GOS_task_get_priority_class() | GOS_task_get_max_priority()); }

class ByteCounter : public BaseDelegate2<const SharedPtr<BytesBuffer>&, const SharedPtr<IEndPoint>&> {
public:
    void Invoke(const SharedPtr<BytesBuffer>& data, const SharedPtr<IEndPoint>&) override {
        bytes.fetch_add(data->GetLength(), std::memory_order_release);
    }
    int Count() const override { return 1; }
    bool Equals(const BaseDelegate2<const SharedPtr<BytesBuffer>&, const SharedPtr<IEndPoint>&>& other)
        const override {
        return &other == this;
    }
    std::atomic<int64_t> bytes{0};
};

bool WaitFor(const std::atomic<int64_t>& counter, int64_t target) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (counter.load(std::memory_order_acquire) < target) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

void BM_TcpChannelClientToServer(benchmark::State& state) {
    if (GOSDESKTOP_InitOs(0) != GOS_OK) {
        state.SkipWithError("operating-system layer did not start");
        return;
    }
    ByteCounter counter;
    auto serverConfiguration = MakeShared<TcpServerConfiguration>();
    serverConfiguration->LocalEndPoint(MakeShared<IPEndPoint>(IPAddress("127.0.0.1"), 0u));
    serverConfiguration->NoDelay = true;
    serverConfiguration->WaitWhenFull = true;
    auto server = MakeShared<TcpServer>("BenchServer", Priority());
    server->DataReceived.Subscribe(counter);
    if (!server->Configure(serverConfiguration) || !server->Open()) {
        state.SkipWithError("server did not open");
        return;
    }
    const uint16_t port = dynamic_cast<IPEndPoint*>(serverConfiguration->LocalEndPoint().Get())->GetPort();
    auto clientConfiguration = MakeShared<TcpClientConfiguration>();
    clientConfiguration->RemoteEndPoint(MakeShared<IPEndPoint>(IPAddress("127.0.0.1"), port));
    clientConfiguration->NoDelay = true;
    clientConfiguration->WaitWhenFull = true;
    auto client = MakeShared<TcpClient>("BenchClient", Priority());
    if (!client->Configure(clientConfiguration) || !client->Open()) {
        state.SkipWithError("client did not open");
        return;
    }
    SharedPtr<BytesBuffer> chunk = MakeShared<BytesBuffer>(Chunk);
    int64_t sent = 0;
    for (auto _ : state) {
        for (int i = 0; i < ChunksPerBatch; ++i) {
            if (client->Send(chunk, SharedPtr<IDataSink>()) != Chunk) {
                state.SkipWithError("send refused");
                break;
            }
        }
        sent += BatchBytes;
        if (!WaitFor(counter.bytes, sent)) {
            state.SkipWithError("bytes did not arrive");
            break;
        }
    }
    state.SetBytesProcessed(sent);
    client->Close();
    server->Close();
    server->DataReceived.Unsubscribe(counter);
}
BENCHMARK(BM_TcpChannelClientToServer)->UseRealTime();

// The same bytes through two plain loopback sockets, a reading thread counting them.
void BM_PlainSocketClientToServer(benchmark::State& state) {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 1) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        state.SkipWithError("listener");
        return;
    }
    const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        state.SkipWithError("connect");
        return;
    }
    const int peer = accept(listener, nullptr, nullptr);
    int one = 1;
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::atomic<int64_t> received{0};
    std::thread reader([&] {
        static char buffer[8192];
        for (;;) {
            const ssize_t n = recv(peer, buffer, sizeof buffer, 0);
            if (n <= 0) {
                return;
            }
            received.fetch_add(n, std::memory_order_release);
        }
    });
    static char chunk[Chunk];
    int64_t sent = 0;
    for (auto _ : state) {
        for (int i = 0; i < ChunksPerBatch; ++i) {
            for (ssize_t done = 0; done < Chunk;) {
                const ssize_t n = send(client, chunk + done, Chunk - done, MSG_NOSIGNAL);
                if (n <= 0) {
                    break;
                }
                done += n;
            }
        }
        sent += BatchBytes;
        if (!WaitFor(received, sent)) {
            state.SkipWithError("bytes did not arrive");
            break;
        }
    }
    state.SetBytesProcessed(sent);
    shutdown(client, SHUT_RDWR);
    close(client);
    reader.join();
    close(peer);
    close(listener);
}
BENCHMARK(BM_PlainSocketClientToServer)->UseRealTime();

}  // namespace
