// The transport's input: a frame's buffer is taken over while nothing waits
// to be read, appended while earlier bytes are unread; reads see the bytes in
// the order the frames came. With room set, a Receive waits while that much
// is unread, until a read takes it, Close, or the receiving time-out.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "WebSocketTransport.hpp"

namespace {

using ORK710_NS::WebSocketTransport;

std::string ReadSome(WebSocketTransport& transport, int count) {
    std::string bytes(static_cast<std::size_t>(count), '\0');
    const int32_t n = transport.ReadBytes(reinterpret_cast<uint8_t*>(bytes.data()), count, nullptr);
    bytes.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return bytes;
}

TEST(WebSocketTransportInput, FramesAreReadInOrderWhetherTakenOrAppended) {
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
    EXPECT_EQ(ReadSome(transport, 10), "ij");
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

}  // namespace
