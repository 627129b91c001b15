// The transport's input: each frame's buffer joins the input as it is and an
// emptied one goes back to the frame loop; reads see the bytes in the order
// the frames came, across frames. Waiting reads are woken by a frame and by the
// close, also when their own wait ends at the same time. With room set, a
// Receive waits while that much is unread, until a read takes it, Close, or
// the receiving time-out.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Thrift.Protocol.hpp"
#include "WebSocketTransport.hpp"
#include "ZIDUD.WaitToken.hpp"

namespace web_socket_transport_test {

namespace {

using ORK710_NS::WebSocketTransport;
using VivedOzuzoveDezezazudNs::WaitToken;
using VivedOzuzoveDezezazudNs::WaitTokenSource;

std::string ReadSome(WebSocketTransport& transport, int count, WaitToken* token = nullptr) {
    std::string bytes(static_cast<std::size_t>(count), '\0');
    const int32_t n = transport.ReadBytes(reinterpret_cast<uint8_t*>(bytes.data()), count, token);
    bytes.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return bytes;
}

// A waiting read links its notifier under the caller's token first.
bool Waiting(WaitToken& token) {
    token.Lock();
    const bool waiting = !VivedOzuzoveDezezazudNs::FlexibleList::IsEmpty(token.notifiers);
    token.Unlock();
    return waiting;
}

void WaitUntilWaiting(WaitToken& token) {
    while (!Waiting(token)) {
        std::this_thread::yield();
    }
}

TEST(WebSocketTransportInput, FramesAreReadInOrderAndTheirBuffersComeBack) {
    // Receiving and reading never use the connection (only closing does).
    alignas(8) char connection[8] = {};
    WebSocketTransport transport(reinterpret_cast<mg_connection*>(connection), "input test", 64);

    ORK710_NS::WebSocketPayload payload{'a', 'b', 'c'};
    ASSERT_TRUE(transport.Receive(payload));
    EXPECT_TRUE(payload.empty());
    EXPECT_EQ(ReadSome(transport, 2), "ab");

    payload.assign({'d', 'e', 'f', 'g'});
    ASSERT_TRUE(transport.Receive(payload));
    payload.assign({'h'});
    ASSERT_TRUE(transport.Receive(payload));
    EXPECT_EQ(ReadSome(transport, 3), "cde");
    EXPECT_EQ(ReadSome(transport, 10), "fgh");

    payload.assign({'i', 'j'});
    ASSERT_TRUE(transport.Receive(payload));
    // The buffer of "defg", read through, comes back for the next frame.
    EXPECT_TRUE(payload.empty());
    EXPECT_GE(payload.capacity(), 4u);
    EXPECT_EQ(ReadSome(transport, 10), "ij");
}

// The bytes announced as they arrive count against the budget until a read
// takes them, the connection closes or the transport goes; bytes the budget
// cannot take close their connection, which gives its bytes back.
TEST(WebSocketTransportInput, ArrivingBytesCountAgainstTheBudgetUntilReadOrClosed) {
    alignas(8) char connections[2][8] = {};
    const auto budget = std::make_shared<Thrift::Protocol::TReadBudget>(8);
    WebSocketTransport first(reinterpret_cast<mg_connection*>(connections[0]), "first", 64, 0, budget);
    WebSocketTransport second(reinterpret_cast<mg_connection*>(connections[1]), "second", 64, 0, budget);
    // A frame's bytes announced in two reads, then handed over.
    ASSERT_TRUE(first.Arrive(3));
    ASSERT_TRUE(first.Arrive(2));
    EXPECT_EQ(budget->Held(), 5);
    ORK710_NS::WebSocketPayload payload{'a', 'b', 'c', 'd', 'e'};
    ASSERT_TRUE(first.Receive(payload));
    EXPECT_EQ(budget->Held(), 5);
    EXPECT_EQ(ReadSome(first, 2), "ab");
    EXPECT_EQ(budget->Held(), 3);

    ASSERT_TRUE(second.Arrive(5));
    EXPECT_FALSE(second.Arrive(1)) << "one byte beyond the budget";
    EXPECT_FALSE(second.IsOpen());
    EXPECT_EQ(budget->Held(), 3);

    first.Close(false);
    EXPECT_EQ(budget->Held(), 0);
    EXPECT_FALSE(first.Arrive(1));
    EXPECT_EQ(budget->Held(), 0);

    // A transport that goes without a Close gives its bytes back too.
    {
        alignas(8) char connection[8] = {};
        WebSocketTransport unclosed(reinterpret_cast<mg_connection*>(connection), "unclosed", 64, 0, budget);
        ASSERT_TRUE(unclosed.Arrive(4));
        ORK710_NS::WebSocketPayload bytes{'a', 'b', 'c', 'd'};
        ASSERT_TRUE(unclosed.Receive(bytes));
        EXPECT_EQ(ReadSome(unclosed, 1), "a");
        EXPECT_EQ(budget->Held(), 3);
    }
    EXPECT_EQ(budget->Held(), 0);
}

// A Receive on its own thread, seen waiting for room (or returned).
struct WaitingReceive {
    WaitingReceive(WebSocketTransport& transport, ORK710_NS::WebSocketPayload bytes)
        : payload(std::move(bytes)), thread([this, &transport] {
              kept = transport.Receive(payload);
              returned = true;
          }) {
        while (!transport.WaitsForRoom() && !returned) {
            std::this_thread::yield();
        }
        EXPECT_FALSE(returned) << "the Receive did not wait";
    }
    bool Join() {
        thread.join();
        return kept;
    }
    ORK710_NS::WebSocketPayload payload;
    std::atomic<bool> kept{false};
    std::atomic<bool> returned{false};
    std::thread thread;
};

TEST(WebSocketTransportInput, AReceiveWaitsWhileRoomIsTakenUntilAReadCloseOrTheTimeOut) {
    alignas(8) char connection[8] = {};
    WebSocketTransport transport(reinterpret_cast<mg_connection*>(connection), "room test", 64, 4);

    ORK710_NS::WebSocketPayload payload{'a', 'b', 'c'};
    ASSERT_TRUE(transport.Receive(payload));  // under the room: no wait
    payload.assign({'d'});
    ASSERT_TRUE(transport.Receive(payload));
    {
        // Four unread: the next frame waits; the read sees only what came
        // before it, then the frame goes in.
        WaitingReceive waiting(transport, {'e', 'f'});
        EXPECT_EQ(ReadSome(transport, 10), "abcd");
        EXPECT_TRUE(waiting.Join());
        EXPECT_EQ(ReadSome(transport, 10), "ef");
    }
    {
        // A read that leaves the room taken wakes nobody.
        payload.assign({'g', 'h', 'i', 'j', 'k', 'l'});
        ASSERT_TRUE(transport.Receive(payload));
        WaitingReceive waiting(transport, {'m'});
        EXPECT_EQ(ReadSome(transport, 1), "g");
        EXPECT_TRUE(transport.WaitsForRoom());
        EXPECT_EQ(ReadSome(transport, 2), "hi");
        EXPECT_TRUE(waiting.Join());
        EXPECT_EQ(ReadSome(transport, 10), "jklm");
    }
    {
        // With a receiving time-out and nobody reading, the bytes go in
        // after it.
        transport.SetReceivingTimeout(1);
        payload.assign({'n', 'o', 'p', 'q'});
        ASSERT_TRUE(transport.Receive(payload));
        payload.assign({'r'});
        ASSERT_TRUE(transport.Receive(payload));
        EXPECT_FALSE(transport.WaitsForRoom());
        EXPECT_EQ(ReadSome(transport, 10), "nopqr");
        transport.SetReceivingTimeout(0);
    }
    {
        // Close ends the wait: the frame is refused.
        payload.assign({'s', 't', 'u', 'v'});
        ASSERT_TRUE(transport.Receive(payload));
        WaitingReceive waiting(transport, {'w'});
        transport.Close(false);
        EXPECT_FALSE(waiting.Join());
        EXPECT_FALSE(transport.WaitsForRoom());
    }
}

// A read waiting without a time-out, once its caller's token has its
// notifier: a frame gives it the bytes; the token firing and the close
// (without a close frame) end it with -1.
TEST(WebSocketTransportInput, WaitingReadsAreWokenByAFrameTheTokenAndTheClose) {
    enum class Waker { Frame, Token, Close };
    const struct {
        const char* what;
        Waker waker;
        std::string read;
    } cases[] = {
        {"a frame", Waker::Frame, "xy"},
        {"the caller's token", Waker::Token, ""},
        {"the close", Waker::Close, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        alignas(8) char connection[8] = {};
        WebSocketTransport transport(reinterpret_cast<mg_connection*>(connection), "wake test", 64);
        WaitTokenSource token;
        std::string read = "unread";
        std::thread reader([&] { read = ReadSome(transport, 8, &token); });
        WaitUntilWaiting(token);
        ORK710_NS::WebSocketPayload payload{'x', 'y'};
        switch (c.waker) {
            case Waker::Frame:
                ASSERT_TRUE(transport.Receive(payload));
                break;
            case Waker::Token:
                (void)token.Cancel();
                break;
            case Waker::Close:
                transport.Close(false);
                break;
        }
        reader.join();
        EXPECT_EQ(read, c.read);
        EXPECT_EQ(transport.IsOpen(), c.waker != Waker::Close);
    }
}

// Reads whose 1 ms waits keep ending while frames arrive: a wait that ends
// as its reader is woken takes the release it is owed before its context
// goes, so none is lost or reaches a gone context (ASan, TSan), and every
// byte is read once, in order.
TEST(WebSocketTransportInput, ReadsTimingOutWhileFramesArriveLoseNothing) {
    alignas(8) char connection[8] = {};
    constexpr int Frames = 3000;
    WebSocketTransport transport(reinterpret_cast<mg_connection*>(connection), "race test", 1 << 16);
    transport.SetReceivingTimeout(1);

    std::string expected;
    for (int i = 0; i < Frames; ++i) {
        expected += static_cast<char>('a' + i % 26);
    }
    std::string read;
    std::thread reader([&] {
        while (read.size() < expected.size()) {
            read += ReadSome(transport, 4);
        }
    });
    for (int i = 0; i < Frames; ++i) {
        ORK710_NS::WebSocketPayload payload{expected[static_cast<std::size_t>(i)]};
        ASSERT_TRUE(transport.Receive(payload));
        if (i % 7 == 0) {
            std::this_thread::yield();
        }
    }
    reader.join();
    EXPECT_EQ(read, expected);
}

// Each waiting read's token fires while a frame arrives: the read that was
// released by both takes both releases before its context goes; a byte it
// did not take is read later; nothing is lost or read twice.
TEST(WebSocketTransportInput, TokenFiringWhileAFrameArrivesLosesNothing) {
    alignas(8) char connection[8] = {};
    constexpr int Rounds = 400;
    WebSocketTransport transport(reinterpret_cast<mg_connection*>(connection), "token race", 1 << 16);
    std::vector<std::unique_ptr<WaitTokenSource>> tokens;
    for (int i = 0; i < Rounds; ++i) {
        tokens.push_back(std::make_unique<WaitTokenSource>());
    }
    std::atomic<int> round{0};
    std::string read;
    std::thread reader([&] {
        for (int r = 0; r < Rounds; ++r) {
            read += ReadSome(transport, 4, tokens[static_cast<std::size_t>(r)].get());
            round.store(r + 1);
        }
        while (read.size() < static_cast<std::size_t>(Rounds)) {
            read += ReadSome(transport, 4);
        }
    });
    std::string expected;
    for (int r = 0; r < Rounds; ++r) {
        WaitToken& token = *tokens[static_cast<std::size_t>(r)];
        // A read that found bytes left from an earlier round does not wait.
        while (!Waiting(token) && round.load() <= r) {
            std::this_thread::yield();
        }
        expected += static_cast<char>('A' + r % 26);
        ORK710_NS::WebSocketPayload payload{expected.back()};
        std::thread firing([&token] { (void)token.Cancel(); });
        ASSERT_TRUE(transport.Receive(payload));
        firing.join();
    }
    reader.join();
    EXPECT_EQ(read, expected);
}

}  // namespace

}  // namespace web_socket_transport_test
