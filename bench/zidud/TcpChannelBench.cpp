// Loopback throughput from a TCP client channel to a TCP server channel
// (pump, I/O threads and messages on both sides) against the same bytes
// through a plain pair of loopback sockets with a reading thread. The plain
// pair has the channel sockets' 8 KiB send and receive buffers, no delay,
// and reads in 8 KiB steps, as the channel's I/O thread does. Both connect
// before the timed loop; each iteration moves a 1 MB batch and waits until
// its last byte has been counted on the receiving side.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <sched.h>
#include <sys/resource.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "GosDesktop.h"
#include "Gos.h"
#include "ZIDUD.TcpClient.hpp"
#include "ZIDUD.TcpServer.hpp"

namespace tcp_channel_bench {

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
// The socket buffers and read size every channel socket has (Socket's defaults).
constexpr int SocketBufferBytes = 8192;

// The channel threads run like the peer's threads: at the process's nice
// level (the normal class maps levels 20..80 linearly onto the configured
// nice range) and on the CPUs the process was given.
int32_t Priority() {
    const GosConfiguration* configuration = GOS_get_configuration();
    const int nice = getpriority(PRIO_PROCESS, 0);
    const int span = configuration->niceLeast - configuration->niceBest;
    uint32_t level = GOS_task_get_min_priority();
    while (level < GOS_task_get_max_priority() &&
           configuration->niceBest + (span * static_cast<int>(level - 20)) / 60 < nice) {
        ++level;
    }
    return static_cast<int32_t>(GOS_PRIORITY_CLASS_NORMAL | level);
}

// Gos tasks take the configured CPU mask (all CPUs); put every thread of the
// process back on the CPUs the process was started on, as the peer's are.
void KeepThreadsOnProcessCpus() {
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
        return;
    }
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) {
        return;
    }
    while (const dirent* entry = readdir(tasks)) {
        const int tid = std::atoi(entry->d_name);
        if (tid > 0) {
            (void)sched_setaffinity(tid, sizeof allowed, &allowed);
        }
    }
    closedir(tasks);
}

// Bytes counted on the receiving side; the waiter sleeps until a target is
// reached, and only that arrival wakes it, so waiting costs neither side a
// core or a wake-up per packet.
class Arrivals {
public:
    void Add(int64_t count) {
        const int64_t now = bytes_.fetch_add(count) + count;
        if (now >= target_.load()) {
            std::lock_guard<std::mutex> lock(mutex_);
            reached_.notify_one();
        }
    }
    bool WaitFor(int64_t target) {
        std::unique_lock<std::mutex> lock(mutex_);
        // Sequentially consistent with Add: one of the two sees the other.
        target_.store(target);
        return reached_.wait_for(lock, std::chrono::seconds(30),
                                 [&] { return bytes_.load() >= target; });
    }

private:
    std::atomic<int64_t> bytes_{0};
    std::atomic<int64_t> target_{INT64_MAX};
    std::mutex mutex_;
    std::condition_variable reached_;
};

class ByteCounter : public BaseDelegate2<const SharedPtr<BytesBuffer>&, const SharedPtr<IEndPoint>&> {
public:
    void Invoke(const SharedPtr<BytesBuffer>& data, const SharedPtr<IEndPoint>&) override {
        arrivals.Add(data->GetLength());
    }
    int Count() const override { return 1; }
    bool Equals(const BaseDelegate2<const SharedPtr<BytesBuffer>&, const SharedPtr<IEndPoint>&>& other)
        const override {
        return &other == this;
    }
    Arrivals arrivals;
};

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
    // The first send connects (the I/O thread's connect step, up to a
    // reconnect pause); it happens here, before the timing.
    KeepThreadsOnProcessCpus();
    SharedPtr<BytesBuffer> chunk = MakeShared<BytesBuffer>(Chunk);
    int64_t sent = Chunk;
    if (client->Send(chunk, SharedPtr<IDataSink>()) != Chunk || !counter.arrivals.WaitFor(sent)) {
        state.SkipWithError("client did not connect");
        return;
    }
    for (auto _ : state) {
        for (int i = 0; i < ChunksPerBatch; ++i) {
            if (client->Send(chunk, SharedPtr<IDataSink>()) != Chunk) {
                state.SkipWithError("send refused");
                break;
            }
        }
        sent += BatchBytes;
        if (!counter.arrivals.WaitFor(sent)) {
            state.SkipWithError("bytes did not arrive");
            break;
        }
    }
    state.SetBytesProcessed(sent - Chunk);
    client->Close();
    server->Close();
    server->DataReceived.Unsubscribe(counter);
}
BENCHMARK(BM_TcpChannelClientToServer)->UseRealTime();

bool SetSocketOptions(int descriptor) {
    const int bytes = SocketBufferBytes;
    const int one = 1;
    return setsockopt(descriptor, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) == 0 &&
           setsockopt(descriptor, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) == 0 &&
           setsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0;
}

// The same bytes through two plain loopback sockets with the channel's buffer
// sizes, a reading thread counting them.
void BM_PlainSocketClientToServer(benchmark::State& state) {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || !SetSocketOptions(listener) || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 1) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        state.SkipWithError("listener");
        return;
    }
    // As the channel sockets: options on every socket when it is made, the
    // listener's too (an accepted socket's window is sized from them), and
    // again on the accepted one.
    const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (!SetSocketOptions(client) || connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        state.SkipWithError("connect");
        return;
    }
    const int peer = accept(listener, nullptr, nullptr);
    if (peer < 0 || !SetSocketOptions(peer)) {
        state.SkipWithError("accept");
        return;
    }
    Arrivals arrivals;
    std::thread reader([&] {
        static char buffer[SocketBufferBytes];
        for (;;) {
            const ssize_t n = recv(peer, buffer, sizeof buffer, 0);
            if (n <= 0) {
                return;
            }
            arrivals.Add(n);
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
        if (!arrivals.WaitFor(sent)) {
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

}  // namespace tcp_channel_bench
