// Transports: the buffered transport's read-ahead (its read window) and write gathering over a
// scripted inner transport and over an HTTP request's chunks, its separate
// read and write locks, and TSocket and TServerSocket on loopback (time-outs
// on the monotonic clock, the wait token, the peer's close, a port in use, a
// burst of connects).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ScriptedTransport.hpp"
#include "Thrift.Transport.hpp"

namespace transport_test {

namespace {

using namespace thrifttest;
using Thrift::Transport::TBufferedTransport;
using Thrift::Transport::TServerSocket;
using Thrift::Transport::TSocket;
using Thrift::Transport::TTransport;
using VivedOzuzoveDezezazudNs::BytesBuffer;
using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::SharedPtr;
using VivedOzuzoveDezezazudNs::WaitToken;
using VivedOzuzoveDezezazudNs::WaitTokenSource;
namespace Net = VivedOzuzoveDezezazudNs::Networking;
using Net::Sockets::Socket;

constexpr auto Generous = std::chrono::seconds(10 * ZUL_TEST_TIME_SCALE);

struct Buffered {
    explicit Buffered(std::string input = "", int32_t perRead = 1 << 30)
        : inner(MakeShared<ScriptedTransport>(std::move(input), perRead)),
          transport(MakeShared<TBufferedTransport>(SharedPtr<TTransport>(inner))) {}
    int32_t Page() const { return transport->BufferSize(); }
    SharedPtr<ScriptedTransport> inner;
    SharedPtr<TBufferedTransport> transport;
};

std::string Pattern(size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) {
        c = static_cast<char>(random());
    }
    return bytes;
}

int32_t Write(TTransport& transport, const std::string& bytes) {
    return transport.WriteBytes(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int32_t>(bytes.size()),
                                nullptr);
}

TEST(BufferedTransportTest, ReadAheadKeepsTheRest) {
    Buffered b("0123456789");
    uint8_t out[8192] = {};
    EXPECT_EQ(b.transport->ReadBytes(out, 4, nullptr), 4);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 4), "0123");
    ASSERT_EQ(b.inner->reads.size(), 1u);
    EXPECT_EQ(b.inner->reads[0], b.Page());
    EXPECT_EQ(b.transport->ReadAvailable(), 6);
    // The rest comes from the buffer, at most what is left.
    EXPECT_EQ(b.transport->ReadBytes(out, 4, nullptr), 4);
    EXPECT_EQ(b.transport->ReadBytes(out, 100, nullptr), 2);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 2), "89");
    EXPECT_EQ(b.inner->reads.size(), 1u);
    // Then the inner transport again: the peer closed.
    EXPECT_EQ(b.transport->ReadBytes(out, 4, nullptr), 0);
    EXPECT_EQ(b.inner->reads.size(), 2u);
}

// The read-ahead is the window: bytes borrowed and consumed inline are
// gone for ReadBytes, and ReadBytes refills the window only when it is empty.
TEST(BufferedTransportTest, WindowIsTheReadAhead) {
    Buffered b("0123456789");
    EXPECT_EQ(b.transport->Borrow(1), nullptr);
    EXPECT_TRUE(b.inner->reads.empty());
    uint8_t out[16] = {};
    ASSERT_EQ(b.transport->ReadBytes(out, 4, nullptr), 4);
    ASSERT_EQ(b.transport->WindowCount(), 6);
    EXPECT_EQ(b.transport->Borrow(7), nullptr);
    const uint8_t* window = b.transport->Borrow(6);
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(window), 6), "456789");
    b.transport->Consume(2);
    EXPECT_EQ(b.transport->ReadAvailable(), 4);
    // A read longer than the window takes the window's rest, not more.
    EXPECT_EQ(b.transport->ReadBytes(out, 16, nullptr), 4);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 4), "6789");
    EXPECT_EQ(b.inner->reads.size(), 1u);
    EXPECT_EQ(b.transport->Borrow(1), nullptr);
    EXPECT_EQ(b.transport->ReadBytes(out, 1, nullptr), 0);
}

// The stage gathers small writes and hands them on in order: one target
// write per drain, a write of its capacity or more straight after what was
// gathered; a failing target fails the drain and everything after it.
TEST(WriteStageTest, GathersAndHandsOnInOrder) {
    using Thrift::Transport::TWriteStage;
    const std::string big = Pattern(TWriteStage::Capacity + 3, 2);
    ScriptedTransport target("");
    {
        TWriteStage stage(target);
        ASSERT_EQ(Write(stage, "ab"), 2);
        uint8_t* room = stage.BorrowWrite(3);
        ASSERT_NE(room, nullptr);
        std::memcpy(room, "cde", 3);
        stage.CommitWrite(3);
        EXPECT_TRUE(target.writes.empty());
        ASSERT_EQ(Write(stage, big), static_cast<int32_t>(big.size()));
        ASSERT_EQ(Write(stage, "f"), 1);
        EXPECT_EQ(stage.BorrowWrite(TWriteStage::Capacity), nullptr);
        ASSERT_TRUE(stage.Flush(nullptr));
        ASSERT_EQ(Write(stage, "never drained"), 13);
    }
    EXPECT_EQ(target.written, "abcde" + big + "f");
    EXPECT_EQ(target.writes, (std::vector<int32_t>{5, static_cast<int32_t>(big.size()), 1}));
    EXPECT_EQ(target.flushes, 1);

    ScriptedTransport failing("");
    failing.failWritesAfter = 0;
    TWriteStage stage(failing);
    ASSERT_EQ(Write(stage, "ab"), 2);
    EXPECT_FALSE(stage.Drain(nullptr));
    // The reply is broken: nothing later succeeds.
    EXPECT_EQ(Write(stage, "ab"), -1);
    EXPECT_EQ(Write(stage, big), -1);
    EXPECT_FALSE(stage.Flush(nullptr));
    EXPECT_EQ(failing.flushes, 0);
}

// A target that records each WriteAndFlush's segments, as they are.
class SegmentRecorder final : public ScriptedTransport {
public:
    SegmentRecorder() : ScriptedTransport("") {}
    bool WriteAndFlush(const Thrift::Transport::TSegment* segments, int32_t count, WaitToken* token) override {
        calls.emplace_back(segments, segments + count);
        for (int32_t i = 0; i < count; ++i) {
            written.append(reinterpret_cast<const char*>(segments[i].bytes), static_cast<size_t>(segments[i].count));
        }
        return !failHandOver && Flush(token);
    }
    std::vector<std::vector<Thrift::Transport::TSegment>> calls;
    bool failHandOver = false;
};

// Writes of the stage's capacity or more are held by reference and reach
// the target's WriteAndFlush in place, between the gathered runs around
// them; more runs than the stage holds are drained write by write first,
// in order; a failed hand-over fails the stage.
TEST(WriteStageTest, HoldsLongWritesByReferenceUntilTheFlush) {
    using Thrift::Transport::TWriteStage;
    const auto gather = [](TWriteStage& stage, const std::string& bytes) {
        uint8_t* room = stage.BorrowWrite(static_cast<int32_t>(bytes.size()));
        ASSERT_NE(room, nullptr);
        std::memcpy(room, bytes.data(), bytes.size());
        stage.CommitWrite(static_cast<int32_t>(bytes.size()));
    };
    const std::string first = Pattern(TWriteStage::Capacity, 3);
    const std::string second = Pattern(1 << 20, 4);
    {
        SegmentRecorder target;
        TWriteStage stage(target);
        gather(stage, "head");
        ASSERT_EQ(Write(stage, first), static_cast<int32_t>(first.size()));
        gather(stage, "mid");
        ASSERT_EQ(Write(stage, second), static_cast<int32_t>(second.size()));
        gather(stage, "end");
        EXPECT_TRUE(target.writes.empty());
        ASSERT_TRUE(stage.Flush(nullptr));
        EXPECT_TRUE(target.writes.empty());
        ASSERT_EQ(target.calls.size(), 1u);
        const std::vector<Thrift::Transport::TSegment>& segments = target.calls[0];
        ASSERT_EQ(segments.size(), 5u);
        EXPECT_EQ(segments[1].bytes, reinterpret_cast<const uint8_t*>(first.data()));
        EXPECT_EQ(segments[3].bytes, reinterpret_cast<const uint8_t*>(second.data()));
        EXPECT_EQ(target.written, "head" + first + "mid" + second + "end");
        EXPECT_EQ(target.flushes, 1);
    }
    {
        // Six long writes with gathered bytes before each: twelve runs.
        SegmentRecorder target;
        TWriteStage stage(target);
        std::string expected;
        for (int i = 0; i < 6; ++i) {
            const std::string mark(1, static_cast<char>('a' + i));
            gather(stage, mark);
            ASSERT_EQ(Write(stage, first), static_cast<int32_t>(first.size()));
            expected += mark + first;
        }
        ASSERT_TRUE(stage.Flush(nullptr));
        EXPECT_FALSE(target.writes.empty());
        EXPECT_EQ(target.written, expected);
        ASSERT_EQ(target.calls.size(), 1u);
        EXPECT_EQ(target.calls[0].back().bytes, reinterpret_cast<const uint8_t*>(first.data()));
    }
    {
        SegmentRecorder target;
        target.failHandOver = true;
        TWriteStage stage(target);
        ASSERT_EQ(Write(stage, first), static_cast<int32_t>(first.size()));
        EXPECT_FALSE(stage.Flush(nullptr));
        EXPECT_EQ(Write(stage, "ab"), -1);
        EXPECT_EQ(Write(stage, first), -1);
        EXPECT_FALSE(stage.Flush(nullptr));
        EXPECT_EQ(target.calls.size(), 1u);
    }
}

TEST(BufferedTransportTest, ReadOfAPageOrMoreGoesStraight) {
    const std::string input = Pattern(3 * 4096 + 5, 1);
    Buffered b(input);
    std::string out(input.size(), '\0');
    const int32_t page = b.Page();
    EXPECT_EQ(b.transport->ReadBytes(reinterpret_cast<uint8_t*>(out.data()), page, nullptr), page);
    ASSERT_EQ(b.inner->reads.size(), 1u);
    EXPECT_EQ(b.inner->reads[0], page);
    EXPECT_EQ(b.transport->ReadAvailable(), 0);
    EXPECT_EQ(TTransport::ReadAll(*b.transport, reinterpret_cast<uint8_t*>(out.data()) + page,
                                  static_cast<int32_t>(input.size()) - page, nullptr),
              static_cast<int32_t>(input.size()) - page);
    EXPECT_EQ(out, input);
}

TEST(BufferedTransportTest, BufferFormsCheckTheirRange) {
    Buffered b("abc");
    BytesBuffer buffer(4);
    EXPECT_EQ(b.transport->Read(buffer, 2, 3, nullptr), -1);
    EXPECT_EQ(b.transport->Read(SharedPtr<BytesBuffer>(), 0, 1, nullptr), -1);
    EXPECT_EQ(b.transport->Write(buffer, 3, 2, nullptr), -1);
    EXPECT_TRUE(b.inner->reads.empty());
    EXPECT_EQ(b.transport->Read(buffer, 1, 3, nullptr), 3);
    EXPECT_EQ(TTransport::WriteBuffer(*b.transport, buffer, nullptr), 4);
    EXPECT_EQ(b.transport->WritePending(), 4);
}

TEST(BufferedTransportTest, WritesGatherIntoPages) {
    Buffered b;
    const int32_t page = b.Page();
    // Small writes stay in the buffer until the flush sends them in one write.
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(Write(*b.transport, "abcd"), 4);
    }
    EXPECT_TRUE(b.inner->writes.empty());
    ASSERT_TRUE(b.transport->Flush(nullptr));
    ASSERT_EQ(b.inner->writes.size(), 1u);
    EXPECT_EQ(b.inner->writes[0], 40);
    EXPECT_EQ(b.inner->flushes, 1);
    // Nothing pending: only the inner flush.
    ASSERT_TRUE(b.transport->Flush(nullptr));
    EXPECT_EQ(b.inner->writes.size(), 1u);
    EXPECT_EQ(b.inner->flushes, 2);
    // A page and ten bytes into an empty buffer: one full page out, ten pending.
    const std::string big = Pattern(static_cast<size_t>(page) + 10, 2);
    ASSERT_EQ(Write(*b.transport, big), page + 10);
    ASSERT_EQ(b.inner->writes.size(), 2u);
    EXPECT_EQ(b.inner->writes[1], page);
    EXPECT_EQ(b.transport->WritePending(), 10);
    ASSERT_TRUE(b.transport->Flush(nullptr));
    std::string gathered;
    for (int i = 0; i < 10; ++i) {
        gathered += "abcd";
    }
    EXPECT_EQ(b.inner->written, gathered + big);
}

// WriteAndFlush sends the bytes pending before it, then its segments in
// order (empty ones skipped, long ones in whole pages), then flushes the inner
// transport once. A segment without bytes fails it before the flush, and
// what it took before that stays pending.
TEST(BufferedTransportTest, WriteAndFlushSendsPendingBytesThenSegmentsInOrder) {
    using Thrift::Transport::TSegment;
    Buffered b;
    const int32_t page = b.Page();
    const auto bytes = [](const std::string& text) { return reinterpret_cast<const uint8_t*>(text.data()); };
    ASSERT_EQ(Write(*b.transport, "head"), 4);
    const std::string small = "abc";
    const std::string big = Pattern(static_cast<size_t>(page) * 2 + 5, 3);
    const TSegment segments[] = {
        {bytes(small), 3}, {nullptr, 0}, {bytes(big), static_cast<int32_t>(big.size())}, {bytes(small), 3}};
    ASSERT_TRUE(b.transport->WriteAndFlush(segments, 4, nullptr));
    EXPECT_EQ(b.inner->written, "head" + small + big + small);
    EXPECT_EQ(b.transport->WritePending(), 0);
    EXPECT_EQ(b.inner->flushes, 1);

    const TSegment refused[] = {{bytes(small), 3}, {nullptr, 2}};
    EXPECT_FALSE(b.transport->WriteAndFlush(refused, 2, nullptr));
    EXPECT_EQ(b.inner->flushes, 1);
    EXPECT_EQ(b.transport->WritePending(), 3);
    ASSERT_TRUE(b.transport->Flush(nullptr));
    EXPECT_EQ(b.inner->written, "head" + small + big + small + small);
}

TEST(BufferedTransportTest, NoByteLostRepeatedOrReordered) {
    // Writes of every size around the page, with failures of the inner
    // transport on the way; after each failure the stream goes on when the
    // inner transport recovers, and the bytes that arrive are exactly the
    // accepted writes in order.
    Buffered b;
    const int32_t page = b.Page();
    std::mt19937 random(7);
    std::string accepted;
    const int sizes[] = {1, 7, page - 1, page, page + 1, 2 * page + 3, 5 * page, 100};
    for (int round = 0; round < 200; ++round) {
        const int size = sizes[random() % std::size(sizes)];
        const std::string bytes = Pattern(static_cast<size_t>(size), static_cast<unsigned>(round));
        if (round % 17 == 5) {
            b.inner->failWritesAfter = b.inner->written.size();
        }
        const int32_t result = Write(*b.transport, bytes);
        if (result == size) {
            accepted += bytes;
        } else {
            // A refused write leaves the stream as it was: nothing of it went out or stays.
            ASSERT_EQ(result, -1);
            EXPECT_EQ(b.inner->written, accepted.substr(0, b.inner->written.size()));
        }
        b.inner->failWritesAfter = SIZE_MAX;
        if (round % 9 == 0) {
            ASSERT_TRUE(b.transport->Flush(nullptr));
            ASSERT_EQ(b.inner->written, accepted);
        }
    }
    ASSERT_TRUE(b.transport->Flush(nullptr));
    EXPECT_EQ(b.inner->written, accepted);
}

TEST(BufferedTransportTest, FailedFlushKeepsThePendingBytes) {
    Buffered b;
    ASSERT_EQ(Write(*b.transport, "reply"), 5);
    b.inner->failWritesAfter = 0;
    EXPECT_FALSE(b.transport->Flush(nullptr));
    EXPECT_EQ(b.inner->flushes, 0);
    EXPECT_EQ(b.transport->WritePending(), 5);
    b.inner->failWritesAfter = SIZE_MAX;
    ASSERT_TRUE(b.transport->Flush(nullptr));
    EXPECT_EQ(b.inner->written, "reply");
}

TEST(BufferedTransportTest, OverAnHttpRequestFlushEndsTheChunkedReply) {
    auto inner = MakeShared<RecordingHttpTransport>();
    auto transport = MakeShared<TBufferedTransport>(SharedPtr<TTransport>(inner));
    const int32_t page = transport->BufferSize();
    ASSERT_EQ(Write(*transport, "head"), 4);
    ASSERT_EQ(Write(*transport, "body"), 4);
    ASSERT_TRUE(transport->Flush(nullptr));
    ASSERT_EQ(inner->chunks.size(), 2u);
    EXPECT_EQ(inner->chunks[0], "headbody");
    EXPECT_EQ(inner->chunks[1], "");
    // A second flush sends a second last chunk.
    ASSERT_TRUE(transport->Flush(nullptr));
    ASSERT_EQ(inner->chunks.size(), 3u);
    EXPECT_EQ(inner->chunks[2], "");
    // A reply larger than a page leaves as a full page, then the rest at the flush.
    const std::string big = Pattern(static_cast<size_t>(page) + 10, 3);
    ASSERT_EQ(Write(*transport, big), page + 10);
    ASSERT_TRUE(transport->Flush(nullptr));
    ASSERT_EQ(inner->chunks.size(), 6u);
    EXPECT_EQ(inner->chunks[3] + inner->chunks[4], big);
    EXPECT_EQ(inner->chunks[3].size(), static_cast<size_t>(page));
    EXPECT_EQ(inner->chunks[5], "");
    // A failing chunk write fails the flush without ending the reply.
    ASSERT_EQ(Write(*transport, "x"), 1);
    inner->failWrites = true;
    EXPECT_FALSE(transport->Flush(nullptr));
    EXPECT_EQ(inner->chunks.size(), 6u);
}

// An inner transport whose reads wait until the test releases them.
class HeldTransport : public ScriptedTransport {
public:
    HeldTransport() : ScriptedTransport("late") {}
    int32_t ReadBytes(uint8_t* destination, int32_t count, WaitToken* token) override {
        std::unique_lock<std::mutex> lock(mutex);
        entered = true;
        changed.notify_all();
        changed.wait(lock, [this] { return released; });
        return ScriptedTransport::ReadBytes(destination, count, token);
    }
    int32_t WriteBytes(const uint8_t* source, int32_t count, WaitToken* token) override {
        std::lock_guard<std::mutex> lock(mutex);
        return ScriptedTransport::WriteBytes(source, count, token);
    }
    bool Flush(WaitToken* token) override {
        std::lock_guard<std::mutex> lock(mutex);
        return ScriptedTransport::Flush(token);
    }
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool released = false;
};

TEST(BufferedTransportTest, WriteAndFlushDoNotWaitForAPendingRead) {
    auto inner = MakeShared<HeldTransport>();
    auto transport = MakeShared<TBufferedTransport>(SharedPtr<TTransport>(inner));
    std::string got(4, '\0');
    std::thread reader([&] {
        EXPECT_EQ(TTransport::ReadAll(*transport, reinterpret_cast<uint8_t*>(got.data()), 4, nullptr), 4);
    });
    {
        std::unique_lock<std::mutex> lock(inner->mutex);
        ASSERT_TRUE(inner->changed.wait_for(lock, Generous, [&] { return inner->entered; }));
    }
    // The input side waits inside the inner read; the reply goes out meanwhile.
    EXPECT_EQ(Write(*transport, "reply"), 5);
    EXPECT_TRUE(transport->Flush(nullptr));
    {
        std::lock_guard<std::mutex> lock(inner->mutex);
        EXPECT_EQ(inner->written, "reply");
        EXPECT_EQ(inner->flushes, 1);
        EXPECT_FALSE(inner->released);
        inner->released = true;
    }
    inner->changed.notify_all();
    reader.join();
    EXPECT_EQ(got, "late");
}

// ---- sockets on loopback ----

class SocketPairTest : public ::testing::Test {
protected:
    void SetUp() override {
        listener = MakeShared<TServerSocket>();
        ASSERT_TRUE(listener && listener->Listen("127.0.0.1", 0));
        ASSERT_NE(listener->Port(), 0);
        client = MakeShared<Socket>(Net::AddressFamily::InterNetwork, Net::Sockets::SocketType::Stream,
                                    Net::Sockets::ProtocolType::Tcp);
        auto point = MakeShared<Net::IPEndPoint>(Net::IPAddress("127.0.0.1"), listener->Port());
        ASSERT_TRUE(client->Connect(SharedPtr<Net::IEndPoint>(point)));
        server = listener->Accept(nullptr);
        ASSERT_TRUE(server);
        EXPECT_TRUE(server->GetSocket()->Blocking());
    }
    void TearDown() override {
        if (client) {
            client->Dispose();
        }
        if (server) {
            server->GetSocket()->Dispose();
        }
        if (listener) {
            listener->Close();
        }
    }
    int32_t Send(const std::string& bytes) {
        BytesBuffer buffer(bytes.data(), static_cast<int32_t>(bytes.size()));
        Net::Sockets::SocketError error;
        return client->Send(buffer, 0, buffer.Count(), error);
    }

    SharedPtr<TServerSocket> listener;
    SharedPtr<Socket> client;
    SharedPtr<TSocket> server;
};

using Clock = std::chrono::steady_clock;

TEST_F(SocketPairTest, ReadsWhatArrivesAndZeroAfterThePeerCloses) {
    ASSERT_EQ(Send("hello"), 5);
    uint8_t out[16];
    EXPECT_EQ(TTransport::ReadAll(*server, out, 5, nullptr), 5);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 5), "hello");
    // And the other way.
    ASSERT_EQ(server->WriteBytes(out, 5, nullptr), 5);
    client->Dispose();
    EXPECT_EQ(server->ReadBytes(out, 16, nullptr), 0);
}

TEST_F(SocketPairTest, AcceptedConnectionsCarryLargeValuesWithoutDelay) {
    // Without the listener's own buffer the handshake agrees no window scale,
    // and a megabyte binary crawls through a 64 KiB window.
    tcp_info info{};
    socklen_t length = sizeof info;
    ASSERT_EQ(::getsockopt(server->GetSocket()->Handle(), IPPROTO_TCP, TCP_INFO, &info, &length), 0);
    EXPECT_GE(info.tcpi_rcv_wscale, 5);
    int noDelay = 0;
    length = sizeof noDelay;
    ASSERT_EQ(::getsockopt(server->GetSocket()->Handle(), IPPROTO_TCP, TCP_NODELAY, &noDelay, &length), 0);
    EXPECT_NE(noDelay, 0);
}

TEST_F(SocketPairTest, ReceiveTimeOutEndsTheRead) {
    server->GetSocket()->RecevingTimeout(300);
    uint8_t out[4];
    const auto start = Clock::now();
    EXPECT_EQ(server->ReadBytes(out, 4, nullptr), -1);
    const auto elapsed = Clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::milliseconds(300));
    EXPECT_LT(elapsed, Generous);
    // The connection is kept: data sent afterwards is read.
    ASSERT_EQ(Send("x"), 1);
    EXPECT_EQ(server->ReadBytes(out, 4, nullptr), 1);
}

TEST_F(SocketPairTest, WaitTokenEndsTheRead) {
    auto token = MakeShared<WaitTokenSource>();
    uint8_t out[4];
    std::thread canceller;
    std::mutex mutex;
    std::condition_variable started;
    bool reading = false;
    canceller = std::thread([&] {
        std::unique_lock<std::mutex> lock(mutex);
        started.wait(lock, [&] { return reading; });
        lock.unlock();
        token->Cancel();
    });
    {
        std::lock_guard<std::mutex> lock(mutex);
        reading = true;
    }
    started.notify_one();
    const auto start = Clock::now();
    EXPECT_EQ(server->ReadBytes(out, 4, token.Get()), -1);
    // Within a wait slice (and scheduling).
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(200) + Generous / 5);
    canceller.join();
    // A token fired already ends the read at once, even with data waiting.
    ASSERT_EQ(Send("x"), 1);
    EXPECT_EQ(server->ReadBytes(out, 4, token.Get()), -1);
    EXPECT_EQ(server->ReadBytes(out, 4, nullptr), 1);
}

TEST_F(SocketPairTest, BufferedOverSocket) {
    auto transport = MakeShared<TBufferedTransport>(SharedPtr<TTransport>(server));
    ASSERT_EQ(Send("ping"), 4);
    uint8_t out[4];
    ASSERT_EQ(TTransport::ReadAll(*transport, out, 4, nullptr), 4);
    ASSERT_EQ(transport->WriteBytes(out, 4, nullptr), 4);
    ASSERT_TRUE(transport->Flush(nullptr));
    BytesBuffer back(4);
    Net::Sockets::SocketError error;
    EXPECT_EQ(client->Receive(back, 0, 4, error), 4);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(back.GetBuffer()), 4), "ping");
}

TEST(ServerSocketTest, ListenAcceptAndClose) {
    auto first = MakeShared<TServerSocket>();
    ASSERT_TRUE(first->Listen("127.0.0.1", 0));
    EXPECT_TRUE(first->GetSocket()->IsListening());
    EXPECT_FALSE(first->GetSocket()->Blocking());
    // The port is taken.
    auto second = MakeShared<TServerSocket>();
    EXPECT_FALSE(second->Listen("127.0.0.1", first->Port()));
    // A fired token and the listener's time-out end the accept without a connection.
    auto token = MakeShared<WaitTokenSource>();
    token->Cancel();
    EXPECT_FALSE(first->Accept(token.Get()));
    first->GetSocket()->RecevingTimeout(200);
    const auto start = Clock::now();
    EXPECT_FALSE(first->Accept(nullptr));
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(200));
    first->Close();
    EXPECT_FALSE(first->Accept(nullptr));
    // Not listening: nothing to accept.
    EXPECT_FALSE(second->Accept(nullptr));
}

// With no descriptor left the queued connection cannot be taken: the accept
// returns at once instead of spinning on a listener that stays readable.
TEST(ServerSocketTest, AcceptWithoutDescriptorsReturnsAtOnce) {
    auto listener = MakeShared<TServerSocket>();
    ASSERT_TRUE(listener->Listen("127.0.0.1", 0));
    auto client = MakeShared<Socket>(Net::AddressFamily::InterNetwork, Net::Sockets::SocketType::Stream,
                                     Net::Sockets::ProtocolType::Tcp);
    auto point = MakeShared<Net::IPEndPoint>(Net::IPAddress("127.0.0.1"), listener->Port());
    ASSERT_TRUE(client->Connect(SharedPtr<Net::IEndPoint>(point)));
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    std::vector<int> taken;
    rlimit low = saved;
    low.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    for (int fd; (fd = ::dup(0)) >= 0;) {
        taken.push_back(fd);
    }
    // A safety net for the faulty case: the token ends a spinning accept.
    auto token = MakeShared<WaitTokenSource>();
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    std::thread stopper([&] {
        std::unique_lock<std::mutex> hold(mutex);
        if (!ended.wait_for(hold, std::chrono::seconds(10), [&done] { return done; })) {
            token->Cancel();
        }
    });
    const bool accepted = static_cast<bool>(listener->Accept(token.Get()));
    const bool fired = token->IsSignalled();
    for (const int fd : taken) {
        ::close(fd);
    }
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_FALSE(accepted);
    EXPECT_FALSE(fired) << "the accept spun until the token fired";
    // With descriptors again the queued connection is taken.
    if (!fired) {
        EXPECT_TRUE(listener->Accept(token.Get()));
    }
    {
        std::lock_guard<std::mutex> hold(mutex);
        done = true;
    }
    ended.notify_all();
    stopper.join();
}

// A burst of connects, none accepted yet, all complete their handshake at
// once: with too short a listen queue the kernel drops the SYNs beyond it,
// and their connects wait for retries a second and more later (or for ever
// while nobody accepts).
TEST(ServerSocketTest, ABurstOfConnectsIsQueuedWithoutRetries) {
    constexpr int Burst = 200;
    auto listener = MakeShared<TServerSocket>();
    ASSERT_TRUE(listener->Listen("127.0.0.1", 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(listener->Port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<pollfd> clients;
    for (int i = 0; i < Burst; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        clients.push_back({fd, POLLOUT, 0});
        const int result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        ASSERT_TRUE(result == 0 || errno == EINPROGRESS) << std::strerror(errno);
    }
    // Well below the first SYN retry (1 s), which only a dropped SYN waits for.
    const auto deadline = Clock::now() + std::chrono::milliseconds(900);
    int connected = 0;
    for (pollfd& client : clients) {
        while (client.revents == 0 && Clock::now() < deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            (void)::poll(&client, 1, static_cast<int>(left.count()) + 1);
        }
        int error = -1;
        socklen_t length = sizeof error;
        if (client.revents != 0 && ::getsockopt(client.fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 &&
            error == 0) {
            ++connected;
        }
    }
    EXPECT_EQ(connected, Burst) << "connects still waiting for their handshake";
    // Every one of them is queued to be accepted (taken here without the
    // class library's pause at each close).
    int accepted = 0;
    for (int fd; (fd = ::accept4(listener->GetSocket()->Handle(), nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
        ::close(fd);
        ++accepted;
    }
    EXPECT_EQ(accepted, Burst);
    for (const pollfd& client : clients) {
        ::close(client.fd);
    }
    listener->Close();
}

}  // namespace

}  // namespace transport_test
