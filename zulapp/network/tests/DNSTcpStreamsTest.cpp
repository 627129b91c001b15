// DNS messages over TCP: the length written before each message we send,
// and the reader that cuts a received stream at those lengths, whatever its
// segments, holding no more than one message.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "DNSTcpStreams.hpp"
#include "DNSTestSupport.hpp"

namespace dns_tcp_streams_test {

using namespace ORK710_NS;
using namespace dnstest;
using VivedOzuzoveDezezazudNs::MakeShared;

namespace {

Bytes Framed(const Bytes& message) {
    Bytes out{static_cast<uint8_t>(message.size() >> 8), static_cast<uint8_t>(message.size() & 0xFF)};
    out.insert(out.end(), message.begin(), message.end());
    return out;
}

TEST(DNSTcpStreams, EncodeFramedWritesTheLengthBeforeTheMessage) {
    const DNSPacket packet(7, 0, DNSQueries{MakeShared<DNSQuery>("cam.local", DNSTypeA, false)}, DNSAnswers(),
                           DNSAnswers(), DNSAnswers());
    const Bytes plain = EncodeChecked(packet);
    const SharedPtr<BytesBuffer> framed = EncodeFramed(packet);
    ASSERT_TRUE(framed);
    EXPECT_EQ(Framed(plain), FromBuffer(*framed));
}

// Two messages (the second with a pointer into itself) cut at every place
// into two segments, and fed a byte at a time: the same two messages.
TEST(DNSTcpStreams, AnySegmentationYieldsTheSameMessages) {
    const Bytes first = Cat({Bytes{0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0}, Name({"cam", "local"}), Bytes{0, 1, 0, 1}});
    const Bytes second = Cat({Bytes{0, 2, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0}, Name({"orvis"}), Bytes{0, 1, 0, 1},
                              Bytes{0xC0, 12, 0, 255, 0, 1}});
    const Bytes stream = Cat({Framed(first), Framed(second)});
    const std::vector<Bytes> expected = {first, second};
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
        DNSStreamReader reader;
        std::vector<SharedPtr<BytesBuffer>> messages;
        const int head = reader.Feed(stream.data(), static_cast<int32_t>(cut), messages);
        const int tail = reader.Feed(stream.data() + cut, static_cast<int32_t>(stream.size() - cut), messages);
        std::vector<Bytes> got;
        for (const auto& message : messages) {
            got.push_back(FromBuffer(*message));
        }
        EXPECT_EQ(expected, got) << "cut at " << cut;
        EXPECT_NE(DNSStreamReader::Malformed, head);
        EXPECT_EQ(DNSStreamReader::Complete, tail);
        EXPECT_EQ(0, reader.Held());
    }
    DNSStreamReader reader;
    std::vector<SharedPtr<BytesBuffer>> messages;
    for (uint8_t byte : stream) {
        ASSERT_NE(DNSStreamReader::Malformed, reader.Feed(&byte, 1, messages));
    }
    ASSERT_EQ(2u, messages.size());
    EXPECT_EQ(second, FromBuffer(*messages[1]));
}

// A length shorter than a header cannot start a message; the longest
// length is read whole, and what follows it starts the next message: never
// more than one message and its prefix are held.
TEST(DNSTcpStreams, LengthsAreCheckedAndAtMostOneMessageIsHeld) {
    for (uint8_t length : {0, 1, 11}) {
        DNSStreamReader reader;
        std::vector<SharedPtr<BytesBuffer>> messages;
        const Bytes bytes = {0, length, 1, 2, 3};
        EXPECT_EQ(DNSStreamReader::Malformed, reader.Feed(bytes.data(), 5, messages)) << int(length);
        EXPECT_TRUE(messages.empty());
    }
    Bytes stream = Framed(Bytes(65535, 0x5A));
    stream.insert(stream.end(), 5000, 0xFF);
    DNSStreamReader reader;
    std::vector<SharedPtr<BytesBuffer>> messages;
    int32_t most = 0;
    for (size_t at = 0; at < stream.size(); at += 999) {
        const int32_t count = static_cast<int32_t>(std::min<size_t>(999, stream.size() - at));
        ASSERT_NE(DNSStreamReader::Malformed, reader.Feed(stream.data() + at, count, messages));
        most = std::max(most, reader.Held());
    }
    ASSERT_EQ(1u, messages.size());
    EXPECT_EQ(65535, messages[0]->GetLength());
    EXPECT_LE(most, 65537);
    // The next message (65,535 bytes announced) is under way.
    EXPECT_EQ(5000, reader.Held());
}

}  // namespace

}  // namespace dns_tcp_streams_test
