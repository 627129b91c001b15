// The transport's input: a frame's buffer is taken over while nothing waits
// to be read, appended while earlier bytes are unread; reads see the bytes in
// the order the frames came.
#include <gtest/gtest.h>

#include <string>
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

}  // namespace
