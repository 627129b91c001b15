// The WebSocket connection loop and the counting frame writers: frame
// headers by length, the push resumed inside a vector after short writes and
// over more than IOV_MAX vectors (socket pairs with a small send buffer),
// the ACK matcher across a key wrap, the frame reader's refusals, and a
// civetweb server whose path runs on the loop (echo under the connection
// lock held twice, alone or after a text frame in one push, pings, closes,
// the payload bound, the close codes a standard client hears, connect/close
// cycles).
#include <civetweb.h>
#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "PeerScripts.hpp"
#include "WebServerTestSettings.hpp"
#include "WebSocketConnectionLoop.hpp"
#include "WebSocketTestClient.hpp"
#include "TestPaths.hpp"

namespace web_socket_connection_loop_test {

namespace {

using namespace ORK710_NS;

constexpr std::chrono::seconds Generous{60 * ZUL_TEST_TIME_SCALE};

TEST(WebSocketFrameHeader, LengthFormsAtTheirBounds) {
    struct Case {
        uint64_t length;
        std::vector<uint8_t> header;
    } cases[] = {
        {125, {0x82, 125}},
        {126, {0x82, 126, 0x00, 0x7E}},
        {65535, {0x82, 126, 0xFF, 0xFF}},
        {65536, {0x82, 127, 0, 0, 0, 0, 0, 1, 0, 0}},
    };
    for (const Case& c : cases) {
        uint8_t header[10];
        const std::size_t size = WebSocketFrameHeader(2, c.length, header);
        EXPECT_EQ(std::vector<uint8_t>(header, header + size), c.header) << c.length;
    }
}

std::string Pattern(std::size_t size, unsigned seed) {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        text[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 8)) & 0xFF);
    }
    return text;
}

// Writes the pieces as vectors on one end of a socket pair with a small
// send buffer while the other end is read: what arrives is what was given.
void PushAndRead(const std::vector<std::string>& pieces) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    const int small = 4096;
    ASSERT_EQ(::setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    std::string expected;
    std::vector<iovec> vectors;
    for (const std::string& piece : pieces) {
        expected += piece;
        vectors.push_back({const_cast<char*>(piece.data()), piece.size()});
    }
    std::string received;
    std::thread reader([&] {
        char buffer[1500];
        while (received.size() < expected.size()) {
            const ssize_t n = ::recv(pair[1], buffer, sizeof buffer, 0);
            if (n <= 0) {
                break;
            }
            received.append(buffer, static_cast<std::size_t>(n));
        }
    });
    PushTarget target;
    target.fd = pair[0];
    const int64_t written = push_all_vectored(target, vectors.data(), static_cast<int>(vectors.size()));
    reader.join();
    ::close(pair[0]);
    ::close(pair[1]);
    EXPECT_EQ(written, static_cast<int64_t>(expected.size()));
    EXPECT_TRUE(received == expected) << "the bytes differ from " << received.size() << " received";
}

TEST(WebSocketPush, ShortWritesResumeInsideAVector) {
    // Each vector is far beyond the send buffer: every sendmsg stops inside one.
    PushAndRead({Pattern(10, 1), Pattern(300000, 2), Pattern(1, 3), Pattern(200001, 4)});
}

TEST(WebSocketPush, MoreVectorsThanOneCallTakes) {
    std::vector<std::string> pieces;
    for (unsigned i = 0; i < 3 * IOV_MAX + 5; ++i) {
        pieces.push_back(Pattern(1 + i % 37, i));
    }
    PushAndRead(pieces);
}

TEST(WebSocketPush, APeerThatDoesNotReadEndsInTheTimeOut) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    const std::string big = Pattern(4 << 20, 9);
    iovec vector{const_cast<char*>(big.data()), big.size()};
    PushTarget target;
    target.fd = pair[0];
    target.timeoutMs = 50;
    const int64_t written = push_all_vectored(target, &vector, 1);
    EXPECT_GE(written, -1);
    EXPECT_LT(written, static_cast<int64_t>(big.size()));
    ::close(pair[0]);
    ::close(pair[1]);
}

TEST(WebSocketAckMatcher, CountsMessagesByTheKernelsLastByteKeys) {
    struct Report {
        uint32_t key;
        uint64_t count;
        uint64_t last;
    };
    struct Case {
        const char* name;
        std::vector<uint64_t> written;
        std::vector<Report> reports;
    } cases[] = {
        // 100 bytes acknowledged give key 99.
        {"one message", {100}, {{98, 0, 0}, {99, 1, 100}}},
        {"one report for two", {100, 250}, {{249, 2, 250}}},
        {"a report inside the second", {100, 250}, {{120, 1, 100}, {200, 0, 0}, {249, 1, 250}}},
        {"the key wraps past 2^32",
         {(1ull << 32) - 16, (1ull << 32) + 16},
         {{static_cast<uint32_t>((1ull << 32) - 17), 1, (1ull << 32) - 16}, {15, 1, (1ull << 32) + 16}}},
    };
    for (const Case& c : cases) {
        WebSocketAckMatcher matcher;
        for (uint64_t cumulative : c.written) {
            matcher.Written(cumulative);
        }
        for (const Report& report : c.reports) {
            uint64_t last = 0;
            uint64_t count = 0;
            EXPECT_EQ(matcher.Acknowledge(report.key, last, count), report.count > 0) << c.name;
            EXPECT_EQ(count, report.count) << c.name << " key " << report.key;
            if (report.count > 0) {
                EXPECT_EQ(last, report.last) << c.name;
            }
        }
        EXPECT_EQ(matcher.Queued(), 0u) << c.name;
    }
}

// The writers list a message before its bytes leave and withdraw it when
// the write fails: only the last one listed goes, and only by its count.
TEST(WebSocketAckMatcher, AFailedWriteWithdrawsItsMessage) {
    WebSocketAckMatcher matcher;
    matcher.Written(100);
    matcher.Written(250);
    matcher.Withdraw(100);
    matcher.Withdraw(250);
    EXPECT_EQ(matcher.Queued(), 1u);
    uint64_t last = 0;
    uint64_t count = 0;
    EXPECT_TRUE(matcher.Acknowledge(249, last, count));
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(last, 100u);
}

std::string Masked(uint8_t first, const std::string& payload, bool mask = true, int lengthForm = 0) {
    std::string frame{static_cast<char>(first)};
    const char maskBit = mask ? static_cast<char>(0x80) : 0;
    if (lengthForm == 0 && payload.size() < 126) {
        frame += static_cast<char>(maskBit | payload.size());
    } else if (lengthForm != 127 && payload.size() <= 0xFFFF) {
        frame += static_cast<char>(maskBit | 126);
        frame += static_cast<char>(payload.size() >> 8);
        frame += static_cast<char>(payload.size() & 0xFF);
    } else {
        frame += static_cast<char>(maskBit | 127);
        for (int i = 7; i >= 0; --i) {
            frame += static_cast<char>((static_cast<uint64_t>(payload.size()) >> (8 * i)) & 0xFF);
        }
    }
    const char key[4] = {0x3A, 0x15, 0x7C, 0x42};
    if (mask) {
        frame.append(key, 4);
    }
    for (std::size_t i = 0; i < payload.size(); ++i) {
        frame += mask ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i];
    }
    return frame;
}

// The reader over bytes handed in pieces of at most chunk bytes.
int ReadOne(const std::string& bytes, std::size_t bound, WebSocketFrameReader::Frame& frame, std::size_t chunk = 3) {
    std::size_t at = 0;
    WebSocketFrameReader reader(bound, [&](uint8_t* buffer, std::size_t size) -> long {
        const std::size_t n = std::min({size, chunk, bytes.size() - at});
        std::memcpy(buffer, bytes.data() + at, n);
        at += n;
        return static_cast<long>(n);
    });
    return reader.Next(frame);
}

TEST(WebSocketFrameReader, ReadsMaskedFramesAndRefusesBrokenOnes) {
    const std::string big = Pattern(70000, 5);
    struct Case {
        const char* name;
        std::string bytes;
        int status;
        std::string payload;
    } cases[] = {
        {"binary", Masked(0x82, "abc"), 0, "abc"},
        {"126 form", Masked(0x81, Pattern(300, 1)), 0, Pattern(300, 1)},
        {"key phase past whole blocks", Masked(0x82, Pattern(103, 6)), 0, Pattern(103, 6)},
        {"127 form", Masked(0x82, big, true, 127), 0, big},
        {"empty ping", Masked(0x89, ""), 0, ""},
        {"unmasked", Masked(0x82, "abc", false), 1002, ""},
        {"reserved bit", Masked(0xC2, "abc"), 1002, ""},
        {"reserved opcode", Masked(0x83, "abc"), 1002, ""},
        {"control opcode 0xB", Masked(0x8B, "abc"), 1002, ""},
        {"fragmented ping", Masked(0x09, "abc"), 1002, ""},
        {"long ping", Masked(0x89, Pattern(126, 2)), 1002, ""},
        {"126 form for a short payload", Masked(0x82, "abc", true, 126), 1002, ""},
        {"127 form for a 16-bit payload", Masked(0x82, Pattern(300, 3), true, 127), 1002, ""},
        {"over the bound", Masked(0x82, Pattern(1001, 4)), 1009, ""},
        {"a 64-bit length with its top bit", std::string("\x82\xFF\x80\0\0\0\0\0\0\0\1\2\3\4", 14), 1002, ""},
        {"an 8 EiB length", std::string("\x82\xFF\x7F\xFF\xFF\xFF\xFF\xFF\xFF\xFF\1\2\3\4", 14), 1009, ""},
        {"truncated header", Masked(0x82, "abc").substr(0, 4), -1, ""},
        {"truncated payload", Masked(0x82, "abcdef").substr(0, 9), -1, ""},
    };
    for (const Case& c : cases) {
        WebSocketFrameReader::Frame frame;
        const std::size_t bound = c.payload.size() > 1000 ? c.payload.size() : 1000;
        ASSERT_EQ(ReadOne(c.bytes, bound, frame), c.status) << c.name;
        if (c.status == 0) {
            EXPECT_TRUE(std::string(frame.payload.begin(), frame.payload.end()) == c.payload) << c.name;
            EXPECT_EQ(frame.bits, static_cast<uint8_t>(c.bytes[0])) << c.name;
        }
    }
}

// The bytes handed three at a time.
WebSocketFrameReader::Fill ThreeAtATime(const std::string& bytes) {
    return [&bytes, at = std::size_t{0}](uint8_t* buffer, std::size_t size) mutable -> long {
        const std::size_t n = std::min({size, std::size_t{3}, bytes.size() - at});
        std::memcpy(buffer, bytes.data() + at, n);
        at += n;
        return static_cast<long>(n);
    };
}

TEST(WebSocketFrameReader, LongDataFramesComeInPiecesAsTheyArrive) {
    const std::string pieces = Pattern(30, 7);
    const std::string bytes = Masked(0x82, pieces) + Masked(0x89, Pattern(20, 8)) + Masked(0x01, Pattern(7, 9)) +
                              Masked(0x80, Pattern(9, 10)) + Masked(0x82, Pattern(10, 11)).substr(0, 6 + 8);
    WebSocketFrameReader reader(1000, ThreeAtATime(bytes), 7);
    struct Expected {
        uint8_t bits;
        std::string payload;
        bool more;
    } expected[] = {
        // 30 bytes: four pieces of 7 and one of 2, the key's phase going on.
        {0x82, pieces.substr(0, 7), true},
        {0x82, pieces.substr(7, 7), true},
        {0x82, pieces.substr(14, 7), true},
        {0x82, pieces.substr(21, 7), true},
        {0x82, pieces.substr(28), false},
        // A control frame is never cut; nor is a frame of exactly a piece.
        {0x89, Pattern(20, 8), false},
        {0x01, Pattern(7, 9), false},
        // A continuation frame (ending that message) is data: cut like the others.
        {0x80, Pattern(9, 10).substr(0, 7), true},
        {0x80, Pattern(9, 10).substr(7), false},
        // The first piece of a frame that breaks off after eight bytes.
        {0x82, Pattern(10, 11).substr(0, 7), true},
    };
    for (const Expected& e : expected) {
        WebSocketFrameReader::Frame frame;
        ASSERT_EQ(reader.Next(frame), 0);
        EXPECT_EQ(frame.bits, e.bits);
        EXPECT_TRUE(std::string(frame.payload.begin(), frame.payload.end()) == e.payload);
        EXPECT_EQ(frame.more, e.more);
    }
    WebSocketFrameReader::Frame frame;
    EXPECT_EQ(reader.Next(frame), -1);
}

// A continuation frame goes on with a message whose last frame had no FIN,
// control frames between; one with no message open, or a new message while
// one is open, breaks the protocol (1002).
TEST(WebSocketFrameReader, ContinuationsBelongToAnOpenMessage) {
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<int> statuses;
    } cases[] = {
        {"a continuation first", Masked(0x80, "abc"), {1002}},
        {"an unfinished continuation first", Masked(0x00, "abc"), {1002}},
        {"a continuation after a whole message", Masked(0x82, "a") + Masked(0x80, "b"), {0, 1002}},
        {"a new message while one is open", Masked(0x02, "a") + Masked(0x81, "b"), {0, 1002}},
        {"a message in three frames, a ping between",
         Masked(0x02, "a") + Masked(0x89, "") + Masked(0x00, "b") + Masked(0x80, "c") + Masked(0x82, "d"),
         {0, 0, 0, 0, 0, -1}},
        {"a continuation after the message ended", Masked(0x01, "a") + Masked(0x80, "b") + Masked(0x80, "c"),
         {0, 0, 1002}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WebSocketFrameReader reader(1000, ThreeAtATime(c.bytes));
        for (const int status : c.statuses) {
            WebSocketFrameReader::Frame frame;
            ASSERT_EQ(reader.Next(frame), status);
        }
    }
}

// A data frame's bytes are announced as each read brings them, a control
// frame's are not; a refusal ends the frame with 1009.
TEST(WebSocketFrameReader, DataFrameBytesAreAnnouncedAsTheyArrive) {
    const std::string bytes =
        Masked(0x82, Pattern(30, 7)) + Masked(0x89, Pattern(20, 8)) + Masked(0x82, Pattern(10, 11));
    std::vector<std::size_t> announced;
    std::size_t total = 0;
    WebSocketFrameReader reader(1000, ThreeAtATime(bytes), 7, [&](std::size_t count) {
        announced.push_back(count);
        total += count;
        return total <= 35;
    });
    WebSocketFrameReader::Frame frame;
    do {
        ASSERT_EQ(reader.Next(frame), 0);
    } while (frame.more);
    EXPECT_EQ(total, 30u);
    EXPECT_LE(*std::max_element(announced.begin(), announced.end()), 3u) << "announced as they arrive";
    ASSERT_EQ(reader.Next(frame), 0);
    EXPECT_EQ(frame.bits, 0x89);
    EXPECT_EQ(total, 30u) << "a ping is not announced";
    EXPECT_EQ(reader.Next(frame), 1009);
    EXPECT_EQ(total, 36u);
}

// A civetweb server with one path on the loop: binary frames are echoed
// with the vectored writer under the connection lock (paired: after a text
// frame naming their length, both in one push), text frames with the frame
// writer; "end" ends the connection from the data callback.
class LoopServer {
public:
    explicit LoopServer(std::size_t bound, bool acks = false, bool paired = false) : paired_(paired) {
        const char* options[] = {"listening_ports", "127.0.0.1:0", "num_threads", "4",
                                 "websocket_timeout_ms", "5000", nullptr};
        mg_callbacks callbacks{};
        context_ = webtest::StartCivetweb(callbacks, options, port);
        if (context_ == nullptr) {
            return;
        }
        host_.Start();
        WebSocketPathHandlers handlers;
        handlers.ready = &Ready;
        handlers.data = &Data;
        handlers.close = &Close;
        handlers.ack = acks ? &Ack : nullptr;
        handlers.callbackData = this;
        handlers.maxPayload = bound;
        host_.AddPath(context_, "/loop", handlers);
    }
    ~LoopServer() {
        host_.Stop();
        if (context_ != nullptr) {
            mg_stop(context_);
        }
    }
    // Bounded so that a fault fails the test instead of hanging it.
    void WaitForClosed(int count) {
        std::unique_lock<std::mutex> hold(mutex_);
        EXPECT_TRUE(changed_.wait_for(hold, Generous, [&] { return closed_ == count; })) << closed_ << " closed";
    }
    // Waits until the reports cover count messages: their counts and the
    // last report's cumulative bytes, with the last echo's.
    std::vector<uint64_t> WaitForAcknowledged(uint64_t count, uint64_t& lastReported, uint64_t& lastWritten) {
        std::unique_lock<std::mutex> hold(mutex_);
        EXPECT_TRUE(changed_.wait_for(hold, Generous, [&] { return acknowledged_ >= count; }));
        lastReported = lastReported_;
        lastWritten = lastWritten_;
        return counts_;
    }
    std::string Texts() {
        std::lock_guard<std::mutex> hold(mutex_);
        return texts_;
    }
    // The server's stop as the loops see it.
    void StopLoops() { host_.Stop(); }

    uint16_t port = 0;

private:
    static void Ready(mg_connection* connection, void*) {
        // A write before the first frame: the record is registered.
        (void)mg_websocket_write_frame(connection, 1, "ready", 5);
    }
    static int Data(mg_connection* connection, int bits, char* data, std::size_t length, void* self) {
        auto& server = *static_cast<LoopServer*>(self);
        if ((bits & 0x0F) == 1) {
            std::lock_guard<std::mutex> hold(server.mutex_);
            server.texts_.append(data, length).append("|");
            return std::string(data, length) != "end";
        }
        // Two halves, the connection lock held by the caller too.
        iovec halves[2] = {{data, length / 2}, {data + length / 2, length - length / 2}};
        mg_lock_connection(connection);
        int64_t written = -2;
        if (server.paired_) {
            const std::string text = std::to_string(length);
            bool textWritten = false;
            written = mg_websocket_write_text_then_exec(connection, text.data(), text.size(), halves, 2, textWritten);
            written = textWritten ? written : -2;
        } else {
            written = mg_websocket_writev_exec(connection, halves, 2);
        }
        mg_unlock_connection(connection);
        std::lock_guard<std::mutex> hold(server.mutex_);
        server.lastWritten_ = static_cast<uint64_t>(written);
        return written > 0;
    }
    static int Ack(mg_connection*, const mg_websocket_ack_report* report, void* self) {
        auto& server = *static_cast<LoopServer*>(self);
        std::lock_guard<std::mutex> hold(server.mutex_);
        server.counts_.push_back(report->messages);
        server.acknowledged_ += report->messages;
        server.lastReported_ = report->acknowledged;
        server.changed_.notify_all();
        return report->seconds > 0 ? 1 : 0;
    }
    static void Close(const mg_connection*, void* self) {
        auto& server = *static_cast<LoopServer*>(self);
        std::lock_guard<std::mutex> hold(server.mutex_);
        ++server.closed_;
        server.changed_.notify_all();
    }

    const bool paired_;
    mg_context* context_ = nullptr;
    WebSocketLoopHost host_;
    std::mutex mutex_;
    std::condition_variable changed_;
    int closed_ = 0;
    std::string texts_;
    std::vector<uint64_t> counts_;
    uint64_t acknowledged_ = 0;
    uint64_t lastReported_ = 0;
    uint64_t lastWritten_ = 0;
};

std::size_t OpenDescriptors() {
    std::size_t count = 0;
    if (DIR* directory = ::opendir("/proc/self/fd")) {
        while (::readdir(directory) != nullptr) {
            ++count;
        }
        ::closedir(directory);
    }
    return count;
}

TEST(WebSocketConnectionLoop, EchoesPingsClosesAndTheBound) {
    LoopServer server(65000);
    ASSERT_NE(server.port, 0);
    webtest::WebSocketClient client(server.port, "/loop");
    ASSERT_TRUE(client.Upgraded()) << client.Status();
    std::string payload;
    int opcode = 0;
    ASSERT_TRUE(client.Receive(payload, &opcode));
    EXPECT_EQ(opcode, 1);
    EXPECT_EQ(payload, "ready");

    const std::string data = Pattern(60000, 8);
    ASSERT_TRUE(client.Send(data.substr(0, 60000)));
    ASSERT_TRUE(client.Receive(payload, &opcode));
    EXPECT_EQ(opcode, 2);
    EXPECT_TRUE(payload == data.substr(0, 60000));
    ASSERT_TRUE(client.Send("hello", 9));
    ASSERT_TRUE(client.Receive(payload, &opcode));
    EXPECT_EQ(opcode, 10);
    EXPECT_EQ(payload, "hello");
    ASSERT_TRUE(client.Send("one", 1));
    ASSERT_TRUE(client.Send("x", 2));
    ASSERT_TRUE(client.Receive(payload, &opcode));
    EXPECT_EQ(server.Texts(), "one|");

    // A close is answered once with its code, and the connection ends.
    ASSERT_TRUE(client.Send(std::string("\x03\xE8", 2), 8));
    ASSERT_TRUE(client.Receive(payload, &opcode));
    EXPECT_EQ(opcode, 8);
    EXPECT_EQ(payload, std::string("\x03\xE8", 2));
    EXPECT_FALSE(client.Receive(payload, &opcode));
    server.WaitForClosed(1);

    // An empty close is answered with an empty one: no code stands in for
    // the missing one (1005 never goes on the wire).
    webtest::WebSocketClient bare(server.port, "/loop");
    ASSERT_TRUE(bare.Receive(payload, &opcode));
    ASSERT_TRUE(bare.Send("", 8));
    ASSERT_TRUE(bare.Receive(payload, &opcode));
    EXPECT_EQ(opcode, 8);
    EXPECT_EQ(payload, "");
    EXPECT_FALSE(bare.Receive(payload, &opcode));
    server.WaitForClosed(2);

    // Over the bound: 1009, and the server serves on.
    webtest::WebSocketClient big(server.port, "/loop");
    ASSERT_TRUE(big.Receive(payload, &opcode));
    ASSERT_TRUE(big.Send(Pattern(65001, 3)));
    ASSERT_TRUE(big.Receive(payload, &opcode));
    EXPECT_EQ(opcode, 8);
    EXPECT_EQ(payload, std::string("\x03\xF1", 2));
    EXPECT_FALSE(big.Receive(payload, &opcode));
    server.WaitForClosed(3);

    // The data callback's 0 ends the connection too, with 1011.
    webtest::WebSocketClient ended(server.port, "/loop");
    ASSERT_TRUE(ended.Receive(payload, &opcode));
    ASSERT_TRUE(ended.Send("end", 1));
    ASSERT_TRUE(ended.Receive(payload, &opcode));
    EXPECT_EQ(opcode, 8);
    EXPECT_EQ(payload, std::string("\x03\xF3", 2));
    EXPECT_FALSE(ended.Receive(payload, &opcode));
    server.WaitForClosed(4);
}

// python3-websockets reports the code of each close it gets: a valid one is
// echoed, one the protocol does not allow is answered 1002 (each edge of the
// valid ranges; 1005 and 1006 only ever stand for a missing code), a reason
// that is not UTF-8 1007, and the ends that are not the peer's own send a
// close frame (the server's stop 1001, a data handler's end 1011).
TEST(WebSocketConnectionLoop, EveryEndGivesThePeerAValidCloseCode) {
    LoopServer server(1000);
    ASSERT_NE(server.port, 0);
    struct Case {
        const char* mode;
        const char* seen;
    };
    const Case cases[] = {
        {"code 999", "closed 1002"},  {"code 1000", "closed 1000"}, {"code 1003", "closed 1003"},
        {"code 1004", "closed 1002"}, {"code 1005", "closed 1002"}, {"code 1006", "closed 1002"},
        {"code 1007", "closed 1007"}, {"code 1014", "closed 1014"}, {"code 1015", "closed 1002"},
        {"code 2999", "closed 1002"}, {"code 3000", "closed 3000"}, {"code 4999", "closed 4999"},
        {"code 5000", "closed 1002"}, {"text", "closed 1011"},
        // The reason: UTF-8 of one to four bytes a character is taken; a
        // broken sequence, a surrogate, an overlong form or a code point
        // past U+10FFFF is not.
        {"code 1000 627965c3a9e282acf09f9880", "closed 1000"},
        {"code 1000 c328", "closed 1007"}, {"code 1001 eda080", "closed 1007"},
        {"code 4000 c0af", "closed 1007"}, {"code 1000 f4908080", "closed 1007"},
        {"code 1000 e282", "closed 1007"}, {"code 1000 ff", "closed 1007"},
        // The code first: a forbidden code with a broken reason is a protocol error.
        {"code 1015 ff", "closed 1002"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(webtest::CloseSeenBy(server.port, "/loop", c.mode), c.seen) << c.mode;
    }
    webtest::ClosePeer waiting(server.port, "/loop", "wait");
    ASSERT_EQ(waiting.Line(), "open");
    server.StopLoops();
    EXPECT_EQ(waiting.Line(), "closed 1001");
}

// Paired, each echo is a text frame and the binary frame in one push: the
// peer gets both as sent, and only the binary frames count as messages.
TEST(WebSocketConnectionLoop, KernelAcknowledgementsReportTheMessagesWritten) {
    for (const bool paired : {false, true}) {
        SCOPED_TRACE(paired ? "text and binary frame in one push" : "binary frames");
        LoopServer server(100000, true, paired);
        ASSERT_NE(server.port, 0);
        webtest::WebSocketClient client(server.port, "/loop");
        std::string payload;
        int opcode = 0;
        ASSERT_TRUE(client.Receive(payload, &opcode));
        const std::size_t sizes[] = {1, 124, 126, 5000, 60000, 3};
        for (std::size_t size : sizes) {
            ASSERT_TRUE(client.Send(Pattern(size, 1)));
            if (paired) {
                ASSERT_TRUE(client.Receive(payload, &opcode));
                EXPECT_EQ(opcode, 1);
                EXPECT_EQ(payload, std::to_string(size));
            }
            ASSERT_TRUE(client.Receive(payload, &opcode));
            EXPECT_EQ(opcode, 2);
            ASSERT_EQ(payload.size(), size);
            EXPECT_TRUE(payload == Pattern(size, 1));
        }
        uint64_t reported = 0;
        uint64_t written = 0;
        const std::vector<uint64_t> counts = server.WaitForAcknowledged(std::size(sizes), reported, written);
        uint64_t total = 0;
        for (uint64_t count : counts) {
            total += count;
        }
        EXPECT_EQ(total, std::size(sizes));
        // Every byte after the upgrade counts: the "ready" frame, then the
        // echoes with their headers.
        uint64_t expected = 2 + 5;
        for (std::size_t size : sizes) {
            expected += (size <= 125 ? 2 : size <= 65535 ? 4 : 10) + size;
            expected += paired ? 2 + std::to_string(size).size() : 0;
        }
        EXPECT_EQ(written, expected);
        EXPECT_EQ(reported, expected);
    }
}

// python3-websockets as the peer.
TEST(WebSocketConnectionLoop, AStandardClientLibraryIsServed) {
    LoopServer server(65000);
    ASSERT_NE(server.port, 0);
    const std::string command = std::string("/usr/bin/python3 ") + testpaths::SourcePath("zulapp/web/tests/ws_peer.py") + " " + std::to_string(server.port);
    int status = -1;
    const std::string lines = webtest::PeerOutput(command, status);
    EXPECT_EQ(status, 0) << lines;
    EXPECT_EQ(lines, "first ready\npong\necho True\nclose 1000\noversize closed 1009\n");
    server.WaitForClosed(2);
    EXPECT_EQ(server.Texts(), "one|");
}

TEST(WebSocketConnectionLoop, ConnectCloseCyclesLeaveDescriptorsAndWorkersAsTheyWere) {
    LoopServer server(1000);
    ASSERT_NE(server.port, 0);
    const std::size_t before = OpenDescriptors();
    constexpr int Cycles = 500;
    for (int i = 0; i < Cycles; ++i) {
        webtest::WebSocketClient client(server.port, "/loop");
        ASSERT_TRUE(client.Upgraded()) << i;
        if (i % 2 == 0) {
            ASSERT_TRUE(client.Send(std::string("\x03\xE8", 2), 8));
        } else {
            client.Abort();
        }
    }
    server.WaitForClosed(Cycles);
    // civetweb closes each socket just after the close handler.
    for (int i = 0; i < 1000 && OpenDescriptors() != before; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(OpenDescriptors(), before);
    // Every worker is free again: as many connections as workers are served at once.
    std::vector<std::unique_ptr<webtest::WebSocketClient>> clients;
    for (int i = 0; i < 4; ++i) {
        clients.push_back(std::make_unique<webtest::WebSocketClient>(server.port, "/loop"));
    }
    for (auto& client : clients) {
        std::string payload;
        EXPECT_TRUE(client->Receive(payload) && payload == "ready");
    }
}

TEST(WebSocketConnectionLoop, WritesFailForAConnectionNotOnTheLoop) {
    EXPECT_EQ(mg_websocket_write_frame(nullptr, 1, "x", 1), -2);
    iovec vector{const_cast<char*>("x"), 1};
    EXPECT_EQ(mg_websocket_writev_exec(nullptr, &vector, 1), -2);
    EXPECT_FALSE(WebSocketCloseConnection(nullptr, 1000));
}

}  // namespace

}  // namespace web_socket_connection_loop_test
