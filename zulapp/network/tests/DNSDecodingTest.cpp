// Incremental decoding of received messages: whole, in pieces, with
// compression pointers, and malformed.
#include <gtest/gtest.h>

#include "DNSTestSupport.hpp"
#include "IncomingDNSBuffering.hpp"

namespace dns_decoding_test {

using namespace ORK710_NS;
using namespace dnstest;
using VivedOzuzoveDezezazudNs::MakeShared;

namespace {

Bytes Header(uint16_t id, uint8_t flags, uint16_t qd, uint16_t an, uint16_t ns, uint16_t ar) {
    return {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), flags, 0,
            static_cast<uint8_t>(qd >> 8), static_cast<uint8_t>(qd), static_cast<uint8_t>(an >> 8),
            static_cast<uint8_t>(an), static_cast<uint8_t>(ns >> 8), static_cast<uint8_t>(ns),
            static_cast<uint8_t>(ar >> 8), static_cast<uint8_t>(ar)};
}

Bytes U16(uint16_t v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }
Bytes U32(uint32_t v) { return Cat({U16(static_cast<uint16_t>(v >> 16)), U16(static_cast<uint16_t>(v))}); }

// Record head: owner bytes, type, class IN, TTL, RDLENGTH.
Bytes Record(const Bytes& owner, uint16_t type, uint32_t ttl, uint16_t rdLength) {
    return Cat({owner, U16(type), U16(1), U32(ttl), U16(rdLength)});
}

struct Decoded {
    int result = -1;
    int32_t position = 0;
    SharedPtr<DNSPacket> packet;
};

Decoded DecodeWhole(const Bytes& message) {
    IncomingDNSPacketBuffering decoder;
    SharedPtr<BytesBuffer> data = ToBuffer(message);
    Decoded d;
    d.result = decoder.Feed(data, d.position);
    if (d.result == IncomingComplete) {
        d.packet = decoder.GetValue();
    }
    return d;
}

// A response with every kind of record, as this system's encoder writes it.
SharedPtr<DNSPacket> SampleResponse() {
    SharedPtr<DNSPacket> p = MakeShared<DNSPacket>(
        0xBEEF, 0x80, DNSQueries{MakeShared<DNSQuery>("_http._tcp.local", 12, true)},
        DNSAnswers{MakeShared<DNSPointerAnswer>("_http._tcp.local", 4500, "cam._http._tcp.local")},
        DNSAnswers{MakeShared<DNSServiceAnswer>("cam._http._tcp.local", 120, "cam.local", 80)},
        DNSAnswers{MakeShared<DNSAddressAnswer>("cam.local", 120, IPAddress("192.168.1.10")),
                   MakeShared<DNSOtherAnswer>("cam._http._tcp.local", -1, 4500, ToBuffer({4, 'p', '=', '/'}))});
    p->lowFlags = DNSPacket::Authoritative;
    return p;
}

TEST(DNSDecoding, EncodedMessageReadsBackTheSame) {
    SharedPtr<DNSPacket> original = SampleResponse();
    const Bytes bytes = EncodeChecked(*original);
    Decoded d = DecodeWhole(bytes);
    ASSERT_EQ(d.result, IncomingComplete);
    EXPECT_EQ(d.position, static_cast<int32_t>(bytes.size()));
    EXPECT_EQ(Describe(*d.packet), Describe(*original));
    EXPECT_EQ(EncodeChecked(*d.packet), bytes);

    // The LLMNR decoder reads the same format into an LLMNR message.
    IncomingLLMNRPacketBuffering llmnr;
    SharedPtr<BytesBuffer> data = ToBuffer(bytes);
    int32_t position = 0;
    ASSERT_EQ(llmnr.Feed(data, position), IncomingComplete);
    SharedPtr<LLMNRPacket> message = llmnr.GetValue();
    EXPECT_EQ(message->messageFlags, LLMNRPacket::Conflict);
    EXPECT_EQ(EncodeChecked(*message), bytes);
}

TEST(DNSDecoding, HeaderOnlyCompletesAndLeavesFollowingBytesUnread) {
    Decoded d = DecodeWhole(Cat({Header(5, 0x84, 0, 0, 0, 0), {0xDE, 0xAD}}));
    ASSERT_EQ(d.result, IncomingComplete);
    EXPECT_EQ(d.position, 12);
    EXPECT_EQ(Describe(*d.packet), "5/128/4||||");
}

// Every truncation of a message needs more bytes; fed in pieces of any size
// down to one byte, it yields the same message as fed at once.
TEST(DNSDecoding, TruncationsAndPiecewiseFeeding) {
    const Bytes bytes = EncodeChecked(*SampleResponse());
    const std::string whole = Describe(*DecodeWhole(bytes).packet);
    for (size_t cut = 0; cut < bytes.size(); ++cut) {
        Decoded d = DecodeWhole(Bytes(bytes.begin(), bytes.begin() + static_cast<long>(cut)));
        EXPECT_EQ(d.result, IncomingNeedMore) << "cut at " << cut;
        EXPECT_EQ(d.position, static_cast<int32_t>(cut));
    }
    for (size_t piece : {1u, 2u, 3u, 7u, 50u}) {
        SCOPED_TRACE(piece);
        IncomingDNSPacketBuffering decoder;
        int result = IncomingNeedMore;
        for (size_t at = 0; at < bytes.size(); at += piece) {
            const size_t end = std::min(bytes.size(), at + piece);
            SharedPtr<BytesBuffer> data = ToBuffer(Bytes(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(end)));
            int32_t position = 0;
            result = decoder.Feed(data, position);
            EXPECT_EQ(result, end == bytes.size() ? IncomingComplete : IncomingNeedMore);
            EXPECT_EQ(position, static_cast<int32_t>(end - at));
        }
        ASSERT_EQ(result, IncomingComplete);
        EXPECT_EQ(Describe(*decoder.GetValue()), whole);
    }
}

// Two messages back to back on one connection: the decoder stops after the
// first, is reset and reads the second from where the first ended.
TEST(DNSDecoding, ResetReadsTheNextMessage) {
    const Bytes first = EncodeChecked(*SampleResponse());
    const Bytes second = EncodeChecked(DNSPacket(2, 0, {MakeShared<DNSQuery>("cam.local", 1, false)}, {}, {}, {}));
    SharedPtr<BytesBuffer> data = ToBuffer(Cat({first, second}));
    IncomingDNSPacketBuffering decoder;
    int32_t position = 0;
    ASSERT_EQ(decoder.Feed(data, position), IncomingComplete);
    EXPECT_EQ(position, static_cast<int32_t>(first.size()));
    EXPECT_EQ(decoder.Feed(data, position), IncomingFailed);  // finished until reset
    decoder.Reset();
    ASSERT_EQ(decoder.Feed(data, position), IncomingComplete);
    EXPECT_EQ(Describe(*decoder.GetValue()), "2/0/0|Q cam.local 1;|||");
}

TEST(DNSDecoding, CompressionPointersAndFieldRules) {
    // Question at 12 named _telnet._tcp.local; the records point back to it.
    const Bytes question = Cat({Name({"_telnet", "_tcp", "local"}), U16(12), U16(0x8001)});
    const Bytes message = Cat({
        Header(1, 0x80, 3, 3, 0, 0), question,
        // pointer 0xC0 0x0C; a label before a pointer into the middle (_tcp.local at 20)
        Bytes{0xC0, 0x0C}, U16(5), U16(0x0001),
        Bytes{0x01, 'x', 0x40, 20}, U16(255), U16(0x00FF),  // 0x40..0xBF also a pointer
        Record(Bytes{0xC0, 0x0C}, 12, 65536 + 120, 5), Bytes{0x02, 'd', 'v', 0xC0, 0x0C},
        Record(Bytes{0xC0, 0x0C}, 33, 10, 8), U16(7), U16(9), U16(23), Bytes{0xC0, 20},
        Record(Bytes{0xC0, 0x0C}, 16, 1, 3), Bytes{2, 'o', 'k'},
    });
    Decoded d = DecodeWhole(message);
    ASSERT_EQ(d.result, IncomingComplete);
    EXPECT_EQ(d.position, static_cast<int32_t>(message.size()));
    EXPECT_EQ(Describe(*d.packet),
              "1/128/0|Q _telnet._tcp.local 12 U;Q _telnet._tcp.local -1;Q x._tcp.local 255;"
              "|_telnet._tcp.local 12 120 PTR dv._telnet._tcp.local;"
              "_telnet._tcp.local 33 10 SRV _tcp.local:23;"
              "_telnet._tcp.local -1 1 RAW 026f6b;||");
}

struct MalformedCase {
    const char* what;
    Bytes message;
};

TEST(DNSDecoding, MalformedMessagesFail) {
    const Bytes one = Header(1, 0x80, 0, 1, 0, 0);
    const Bytes q1 = Header(1, 0, 1, 0, 0, 0);
    const MalformedCase cases[] = {
        {"AAAA record", Cat({one, Record(Name({"a"}), 28, 1, 16), Bytes(16, 0)})},
        {"ANY record", Cat({Header(1, 0x80, 0, 0, 0, 1), Record(Name({"a"}), 255, 1, 0)})},
        {"A record with RDLENGTH 6", Cat({one, Record(Name({"a"}), 1, 1, 6), Bytes(6, 1)})},
        {"A record with RDLENGTH 2", Cat({one, Record(Name({"a"}), 1, 1, 2), Bytes(4, 1)})},
        {"PTR whose target overruns RDLENGTH", Cat({one, Record(Name({"a"}), 12, 1, 2), Name({"abc"})})},
        {"SRV shorter than RDLENGTH", Cat({one, Record(Name({"a"}), 33, 1, 20), Bytes(6, 0), Name({"b"}), Bytes(11, 0)})},
        {"self pointer", Cat({q1, Bytes{0xC0, 12}, U16(1), U16(1)})},
        {"forward pointer", Cat({q1, Bytes{0xC0, 14}, Name({"a"}), U16(1), U16(1)})},
        {"pointer loop", Cat({q1, Bytes{0x01, 'a', 0xC0, 12}, U16(1), U16(1)})},
        // The second question points at the type field of the first, read as a
        // 63-byte label that runs past the end of the message.
        {"pointer into a label running past the end",
         Cat({Header(1, 0, 2, 0, 0, 0), Bytes{0x01, 'a', 0x00}, U16(0x3F00), U16(1), Bytes{0xC0, 15}})},
        {"pointer beyond the end", Cat({q1, Bytes{0xFF, 0xFF}, U16(1), U16(1)})},
    };
    for (const MalformedCase& c : cases) {
        Decoded d = DecodeWhole(c.message);
        EXPECT_EQ(d.result, IncomingFailed) << c.what;
    }
}

// A chain of backward pointers longer than any real name can need is refused:
// MaxPointers pointers are followed, one more is not.
TEST(DNSDecoding, LongPointerChainFails) {
    Bytes message = Header(1, 0, 1, 0, 0, 0);
    message.push_back(0);  // index 12: an empty name to end on
    for (int i = 0; i < IncomingStringBuffering::MaxPointers + 5; ++i) {
        const uint16_t at = static_cast<uint16_t>(message.size() - (i == 0 ? 1 : 2));
        message.push_back(static_cast<uint8_t>(0xC0 | (at >> 8)));
        message.push_back(static_cast<uint8_t>(at));
    }
    const int max = IncomingStringBuffering::MaxPointers;
    for (const auto& [pointers, expected] : {std::pair{10, IncomingComplete}, std::pair{max, IncomingComplete},
                                             std::pair{max + 1, IncomingFailed}, std::pair{max + 5, IncomingFailed}}) {
        Bytes chain = message;
        chain.resize(static_cast<size_t>(12 + 1 + 2 * pointers));
        // The name starts at the last pointer of each chain.
        SharedPtr<BytesBuffer> data = ToBuffer(chain);
        IncomingStringBuffering name;
        int32_t position = static_cast<int32_t>(chain.size() - 2);
        EXPECT_EQ(name.Feed(data, position), expected) << pointers << " pointers";
        if (expected == IncomingComplete) {
            EXPECT_EQ(position, static_cast<int32_t>(chain.size()));
            EXPECT_EQ(name.GetValue(), "");
        }
    }
}

// A name takes at most 255 bytes in wire form, whether written out or put
// together from pointers.
TEST(DNSDecoding, NamesLongerThan255WireBytesFail) {
    const std::string l63(63, 'a');
    struct NameCase {
        const char* what;
        Bytes message;
        int expected;
    };
    const Bytes q1 = Header(1, 0, 1, 0, 0, 0);
    const Bytes tail = Cat({U16(1), U16(1)});
    // 255 and 256 bytes: three labels of 63, one of 61 or 62, their length bytes and the zero.
    const Bytes name255 = Name({l63, l63, l63, std::string(61, 'b')});
    const Bytes name256 = Name({l63, l63, l63, std::string(62, 'b')});
    // The second question prefixes a 63-byte label to the first question's name.
    auto withPrefix = [&](const Bytes& first) {
        return Cat({Header(1, 0, 2, 0, 0, 0), first, tail, Bytes{63}, Bytes(l63.begin(), l63.end()), Bytes{0xC0, 12},
                    tail});
    };
    const NameCase cases[] = {
        {"255 bytes written out", Cat({q1, name255, tail}), IncomingComplete},
        {"256 bytes written out", Cat({q1, name256, tail}), IncomingFailed},
        {"191 bytes behind a 64-byte prefix", withPrefix(Name({l63, l63, std::string(61, 'b')})), IncomingComplete},
        {"192 bytes behind a 64-byte prefix", withPrefix(Name({l63, l63, std::string(62, 'b')})), IncomingFailed},
    };
    for (const NameCase& c : cases) {
        Decoded d = DecodeWhole(c.message);
        EXPECT_EQ(d.result, c.expected) << c.what;
        if (c.expected == IncomingComplete) {
            EXPECT_EQ(d.packet->queries.back()->name.size(), 253u) << c.what;
        }
    }
}

// Pointers let a few bytes stand for a long name; the names of one message
// stay within a small multiple of its size, while an ordinary compressed
// message decodes.
TEST(DNSDecoding, NamesOfAMessageStayWithinABoundOfItsSize) {
    auto questions = [](const Bytes& name, int count) {
        Bytes message = Cat({Header(1, 0, static_cast<uint16_t>(count), 0, 0, 0), name, U16(1), U16(1)});
        for (int i = 1; i < count; ++i) {
            message = Cat({message, Bytes{0xC0, 12}, U16(1), U16(1)});
        }
        return message;
    };
    const Bytes longName = Name({std::string(63, 'a'), std::string(63, 'a'), std::string(63, 'a'), std::string(57, 'a')});
    const Bytes cameraName = Name({"zulcam-0123abcd", "local"});
    struct BoundCase {
        const char* what;
        Bytes message;
        int expected;
    };
    const BoundCase cases[] = {
        {"13 questions for one name", questions(cameraName, 13), IncomingComplete},
        {"1000 questions for one name", questions(cameraName, 1000), IncomingComplete},
        {"600 questions for a 249-byte name", questions(longName, 600), IncomingFailed},
    };
    for (const BoundCase& c : cases) {
        Decoded d = DecodeWhole(c.message);
        EXPECT_EQ(d.result, c.expected) << c.what;
        IncomingLLMNRPacketBuffering llmnr;
        SharedPtr<BytesBuffer> data = ToBuffer(c.message);
        int32_t position = 0;
        EXPECT_EQ(llmnr.Feed(data, position), c.expected) << c.what;
    }
}

TEST(DNSDecoding, NumberAndRawDecodersKeepProgressAcrossPieces) {
    IncomingU32Buffering number;
    SharedPtr<BytesBuffer> first = ToBuffer({0x12, 0x34});
    SharedPtr<BytesBuffer> second = ToBuffer({0x56, 0x78, 0x9A});
    int32_t position = 0;
    EXPECT_EQ(number.Feed(first, position), IncomingNeedMore);
    position = 0;
    EXPECT_EQ(number.Feed(second, position), IncomingComplete);
    EXPECT_EQ(position, 2);
    EXPECT_EQ(number.GetValue(), 0x12345678u);
    EXPECT_EQ(number.Feed(second, position), IncomingFailed);

    IncomingRawBuffering none(0);
    position = 0;
    EXPECT_EQ(none.Feed(first, position), IncomingComplete);
    EXPECT_EQ(position, 0);
    IncomingRawBuffering raw(3);
    position = 1;
    EXPECT_EQ(raw.Feed(first, position), IncomingNeedMore);
    position = 0;
    EXPECT_EQ(raw.Feed(second, position), IncomingComplete);
    EXPECT_EQ(Hex(FromBuffer(*raw.GetValue())), "345678");
    raw.Reset();
    position = 0;
    EXPECT_EQ(raw.Feed(second, position), IncomingComplete);
    EXPECT_EQ(Hex(FromBuffer(*raw.GetValue())), "56789a");
}

// A pointer split between two pieces is read again from its first byte when
// the grown buffer is fed.
TEST(DNSDecoding, PointerSplitAtTheEndIsReadAgain) {
    const Bytes bytes = Cat({Name({"ab"}), Bytes{0x01, 'c', 0xC0, 0x00}});
    IncomingStringBuffering name;
    SharedPtr<BytesBuffer> part = ToBuffer(Bytes(bytes.begin(), bytes.end() - 1));
    int32_t position = 4;
    EXPECT_EQ(name.Feed(part, position), IncomingNeedMore);
    EXPECT_EQ(position, 6);
    SharedPtr<BytesBuffer> all = ToBuffer(bytes);
    EXPECT_EQ(name.Feed(all, position), IncomingComplete);
    EXPECT_EQ(position, 8);
    EXPECT_EQ(name.GetValue(), "c.ab");
}

TEST(DNSDecoding, QueryClassesAndTypes) {
    struct QueryCase {
        uint16_t type;
        uint16_t klass;
        int32_t expectedType;
        bool unicast;
    };
    for (const QueryCase& c : {QueryCase{1, 0x8001, 1, true}, QueryCase{16, 0x0001, 16, false},
                               QueryCase{5, 0x00FF, -1, false}, QueryCase{28, 0x8000, 28, true}}) {
        Decoded d = DecodeWhole(Cat({Header(1, 0, 1, 0, 0, 0), Name({"a"}), U16(c.type), U16(c.klass)}));
        ASSERT_EQ(d.result, IncomingComplete);
        ASSERT_EQ(d.packet->queries.size(), 1u);
        EXPECT_EQ(d.packet->queries[0]->type, c.expectedType);
        EXPECT_EQ(d.packet->queries[0]->unicastResponse, c.unicast);
    }
}

}  // namespace

}  // namespace dns_decoding_test
