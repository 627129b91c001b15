// Wire encoding of questions, records and messages.
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>

#include "DNSTestSupport.hpp"
#include "IOperation.hpp"

namespace dns_encoding_test {

using namespace ORK710_NS;
using namespace dnstest;
using VivedOzuzoveDezezazudNs::MakeShared;

namespace {

// One section and its complete wire form. The section comes from a function, so it is built only
// when its case runs, inside the trace that names the case.
struct SectionCase {
    const char* what;
    std::function<SharedPtr<DNSSection>()> make;
    Bytes expected;
};

SharedPtr<BytesBuffer> Data(const Bytes& bytes) { return ToBuffer(bytes); }

const Bytes TelnetName = Name({"_telnet", "_tcp", "local"});

// The expected bytes are written by hand, so they do not depend on the encoder. Lengths follow
// from the names: cam.local takes 1+3+1+5+1 = 11 bytes, which is the PTR data length 0x0B, and SRV
// adds six bytes for priority, weight and port, giving 0x11. A type of -1 goes out as FF FF, the
// low 16 bits. The last case ends after the TTL, since the base record writes no data length; the
// concrete record types add it together with their data.
std::vector<SectionCase> SectionCases() {
    return {
        {"name as labels", [] { return SharedPtr<DNSSection>(MakeShared<DNSQuery>("_telnet._tcp.local", 12, false)); },
         Cat({TelnetName, {0x00, 0x0C, 0x00, 0x01}})},
        {"empty name", [] { return SharedPtr<DNSSection>(MakeShared<DNSQuery>("", 1, false)); },
         {0x00, 0x00, 0x00, 0x01, 0x00, 0x01}},
        {"trailing dot", [] { return SharedPtr<DNSSection>(MakeShared<DNSQuery>("cam.", 1, false)); },
         {0x03, 'c', 'a', 'm', 0x00, 0x00, 0x00, 0x01, 0x00, 0x01}},
        {"unicast response", [] { return SharedPtr<DNSSection>(MakeShared<DNSQuery>("a", 255, true)); },
         {0x01, 'a', 0x00, 0x00, 0xFF, 0x80, 0x01}},
        {"unknown question type", [] { return SharedPtr<DNSSection>(MakeShared<DNSQuery>("a", -1, false)); },
         {0x01, 'a', 0x00, 0xFF, 0xFF, 0x00, 0x01}},
        {"A record ttl 120",
         [] { return SharedPtr<DNSSection>(MakeShared<DNSAddressAnswer>("a", 120, IPAddress("192.168.1.10"))); },
         {0x01, 'a', 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x78, 0x00, 0x04, 0xC0, 0xA8, 0x01, 0x0A}},
        {"A record largest ttl, address without value",
         [] {
             // Text that is no address still gives an object that can be encoded: the data length
             // stays 4 and the four address bytes are zero. The TTL beside it, 65535, fills the
             // low half of the four-byte field as 00 00 FF FF.
             IPAddress none("not an address");
             return SharedPtr<DNSSection>(MakeShared<DNSAddressAnswer>("a", 65535, none));
         },
         {0x01, 'a', 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00}},
        {"PTR record", [] { return SharedPtr<DNSSection>(MakeShared<DNSPointerAnswer>("b", 10, "cam.local")); },
         Cat({{0x01, 'b', 0x00, 0x00, 0x0C, 0x00, 0x01, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x0B}, Name({"cam", "local"})})},
        {"SRV record, zero priority and weight",
         [] { return SharedPtr<DNSSection>(MakeShared<DNSServiceAnswer>("s", 120, "cam.local", 23)); },
         Cat({{0x01, 's', 0x00, 0x00, 0x21, 0x00, 0x01, 0x00, 0x00, 0x00, 0x78, 0x00, 0x11, 0x00, 0x00, 0x00, 0x00,
               0x00, 0x17},
              Name({"cam", "local"})})},
        {"other record, raw data and type 65535",
         [] { return SharedPtr<DNSSection>(MakeShared<DNSOtherAnswer>("t", -1, 5, Data({3, 'a', '=', 'b'}))); },
         {0x01, 't', 0x00, 0xFF, 0xFF, 0x00, 0x01, 0x00, 0x00, 0x00, 0x05, 0x00, 0x04, 3, 'a', '=', 'b'}},
        {"other record, empty data",
         [] { return SharedPtr<DNSSection>(MakeShared<DNSOtherAnswer>("t", 16, 0, Data({}))); },
         {0x01, 't', 0x00, 0x00, 0x10, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {"common record part only",
         [] { return SharedPtr<DNSSection>(MakeShared<DNSAbstractAnswer>("a", 16, 7)); },
         {0x01, 'a', 0x00, 0x00, 0x10, 0x00, 0x01, 0x00, 0x00, 0x00, 0x07}},
    };
}

// Three sizes have to agree for each section: the bytes really written, the count returned and the
// size announced. A record type that changes its layout must change all of them together.
TEST(DNSEncoding, SectionsWriteTheirWireFormAndAnnounceItsSize) {
    for (const SectionCase& c : SectionCases()) {
        SCOPED_TRACE(c.what);
        SharedPtr<DNSSection> section = c.make();
        uint64_t returned = 0;
        uint64_t announced = 0;
        const Bytes bytes = EncodeChecked(*section, &returned, &announced);
        EXPECT_EQ(Hex(bytes), Hex(c.expected));
        EXPECT_EQ(returned, bytes.size());
        EXPECT_EQ(announced, bytes.size());
    }
}

TEST(DNSEncoding, SectionsAppendAtTheEndOfTheBuffer) {
    SharedPtr<BytesBuffer> out = ToBuffer({0xAA, 0xBB});
    DNSQuery query("x", 1, false);
    // The count covers only what this call added, not the two bytes already there: 1 length byte,
    // 1 character, 1 closing zero, 2 for the type and 2 for the class make 7.
    EXPECT_EQ(query.Encode(out), 7u);
    EXPECT_EQ(Hex(FromBuffer(*out)), "aabb" "017800" "0001" "0001");
}

TEST(DNSEncoding, EmptyMessageIsTheHeaderAlone) {
    DNSPacket packet(0x1234, 0, {}, {}, {}, {});
    uint64_t returned = 0;
    uint64_t announced = 0;
    const Bytes bytes = EncodeChecked(packet, &returned, &announced);
    // The identifier comes first with its high byte leading, then two flag bytes and four 16-bit
    // section counts, 2+2+8 = 12 bytes. The counts are written even when they are zero.
    EXPECT_EQ(Hex(bytes), "123400000000000000000000");
    EXPECT_EQ(returned, 12u);
    EXPECT_EQ(announced, 12u);
}

TEST(DNSEncoding, HeaderFlagsAndCounts) {
    struct FlagCase {
        int32_t highFlags;
        uint8_t low;
        uint8_t byte2;
    };
    // The third header byte joins both flag values: 0x80 with Authoritative gives 0x84, with
    // Truncated 0x82. Only the low eight bits of the high flags survive, so 0x180 is written as
    // 0x80.
    for (const FlagCase& c : {FlagCase{0x80, DNSPacket::Authoritative, 0x84}, FlagCase{0x80, DNSPacket::Truncated, 0x82},
                              FlagCase{0, DNSPacket::None, 0x00}, FlagCase{0x180, DNSPacket::None, 0x80}}) {
        DNSPacket packet(1, c.highFlags, {}, {}, {}, {});
        packet.lowFlags = static_cast<DNSPacket::MessageLowFlagsEnum>(c.low);
        const Bytes bytes = EncodeChecked(packet);
        ASSERT_EQ(bytes.size(), 12u);
        EXPECT_EQ(bytes[2], c.byte2);
        EXPECT_EQ(bytes[3], 0);
    }
    // LLMNR keeps its own flags in the same header byte. Conflict takes the bit that Authoritative
    // has in mDNS, 0x04, and Tentative adds 0x01, which makes 0x05.
    LLMNRPacket llmnr(7, 0, {}, {}, {}, {});
    llmnr.messageFlags = static_cast<LLMNRPacket::MessageFlagsEnum>(LLMNRPacket::Conflict | LLMNRPacket::Tentative);
    EXPECT_EQ(EncodeChecked(llmnr)[2], 0x05);
}

TEST(DNSEncoding, MessageWritesSectionsInOrderAndSharesThem) {
    SharedPtr<DNSQuery> question = MakeShared<DNSQuery>("cam.local", 1, true);
    SharedPtr<DNSAbstractAnswer> address = MakeShared<DNSAddressAnswer>("cam.local", 120, IPAddress("10.0.0.2"));
    SharedPtr<DNSAbstractAnswer> pointer = MakeShared<DNSPointerAnswer>("_http._tcp.local", 120, "cam._http._tcp.local");
    SharedPtr<DNSAbstractAnswer> service =
        MakeShared<DNSServiceAnswer>("cam._http._tcp.local", 120, "cam.local", 80);
    // The address record stands twice in the answers and again in the second packet. Duplicates
    // are neither merged nor refused: the answer count is 2 and the record is written twice.
    DNSPacket first(9, 0x80, {question}, {address, address}, {pointer}, {service});
    LLMNRPacket second(9, 0x80, {question}, {address}, {}, {});

    uint64_t returned = 0;
    uint64_t announced = 0;
    const Bytes bytes = EncodeChecked(first, &returned, &announced);
    EXPECT_EQ(returned, bytes.size());
    EXPECT_EQ(announced, bytes.size());
    // Read in pairs of bytes: identifier 0009, flags 8000, then 1 question, 2 answers, 1 authority
    // record and 1 additional record.
    EXPECT_EQ(Hex(Bytes(bytes.begin(), bytes.begin() + 12)), "000980000001000200010001");
    // The body equals the sections encoded one by one, so repeated names are written out in full.
    // A compressing encoder would break this comparison, as a pointer depends on the position in
    // the message.
    const Bytes expectedBody = Cat({EncodeChecked(*question), EncodeChecked(*address), EncodeChecked(*address),
                                    EncodeChecked(*pointer), EncodeChecked(*service)});
    EXPECT_EQ(Hex(Bytes(bytes.begin() + 12, bytes.end())), Hex(expectedBody));
    // Encoding changes nothing: a second run and the other packet give the same bytes.
    EXPECT_EQ(EncodeChecked(first), bytes);
    const Bytes llmnr = EncodeChecked(second);
    EXPECT_EQ(llmnr.size(), second.GetEncodedSize());
    EXPECT_EQ(question->name, "cam.local");
}

// The length byte wraps while the label is neither cut nor split: 300 characters give a first byte
// of 44, and the message part is 1+300+1+2+2 = 306 bytes long.
TEST(DNSEncoding, LongLabelLengthIsTheCountModulo256) {
    const std::string label(300, 'x');
    const Bytes bytes = EncodeChecked(DNSQuery(label, 1, false));
    ASSERT_EQ(bytes.size(), label.size() + 6);
    EXPECT_EQ(bytes[0], 300 % 256);
}

// The contract check prints on standard output.
#define EXPECT_CONTRACT_DEATH(statement)        \
    EXPECT_DEATH(                               \
        {                                       \
            dup2(STDERR_FILENO, STDOUT_FILENO); \
            statement;                          \
        },                                      \
        "Condition <objInstanced\\(\\) == true>")

// The DeathTest suffix makes GoogleTest run this suite before the others. EXPECT_DEATH matches its
// pattern against standard error only, hence the redirection in the macro.
TEST(DNSEncodingDeathTest, MissingBufferOrSectionIsAContractViolation) {
    // In this style the child process starts the test program anew instead of continuing from a
    // fork, which matters once other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    SharedPtr<BytesBuffer> none;
    EXPECT_CONTRACT_DEATH(DNSQuery("a", 1, false).Encode(none));
    // A packet or record can be built around a null pointer; the violation comes only when Encode
    // reaches it. The list here holds one null question, which is not the same as an empty list.
    DNSPacket withHole(1, 0, {SharedPtr<DNSQuery>()}, {}, {}, {});
    SharedPtr<BytesBuffer> out = MakeShared<BytesBuffer>();
    EXPECT_CONTRACT_DEATH(withHole.Encode(out));
    DNSOtherAnswer noData("a", 16, 0, SharedPtr<BytesBuffer>());
    EXPECT_CONTRACT_DEATH(noData.Encode(out));
}

#undef EXPECT_CONTRACT_DEATH

// A read-only buffer refuses the bytes; Encode still reports what it meant to write.
TEST(DNSEncoding, RefusedAppendStillReturnsTheComputedCount) {
    uint8_t storage[4] = {1, 2, 3, 4};
    SharedPtr<BytesBuffer> out = MakeShared<BytesBuffer>(storage, 4, 2, true);
    DNSQuery query("ab", 1, false);
    // 1+2+1+2+2 = 8 bytes were meant, yet the four stored bytes stay as they were. The returned
    // count alone therefore does not tell a caller that anything was appended.
    EXPECT_EQ(query.Encode(out), 8u);
    EXPECT_EQ(Hex(FromBuffer(*out)), "01020304");
}

// The completion event of an operation reaches every subscribed handler.
class CountingHandler final : public VivedOzuzoveDezezazudNs::BaseDelegate {
public:
    void Invoke() override { ++calls; }
    int Count() const override { return 1; }
    // Equality is identity, so two handlers with equal counts still count as different
    // subscribers.
    bool Equals(const BaseDelegate& other) const override { return &other == this; }
    int calls = 0;
};

class FinishingOperation final : public IOperation {
public:
    bool Start() override {
        // The state is set before the event, so a handler that asks for it already sees 1. The
        // event is raised inside Start, which lets the test check the calls without waiting.
        state = 1;
        completed.Invoke();
        return true;
    }
    bool Cancel() override { return false; }
    int GetState() override { return state; }
    int state = 0;
};

TEST(OperationEvent, CompletedReachesEachHandlerOnce) {
    FinishingOperation operation;
    CountingHandler a;
    CountingHandler b;
    operation.completed.Subscribe(a);
    operation.completed.Subscribe(b);
    // Subscribing the same handler again adds nothing: the count stays at 2 and one Start calls it
    // once.
    operation.completed.Subscribe(a);
    EXPECT_EQ(operation.completed.Count(), 2);
    EXPECT_TRUE(operation.Start());
    EXPECT_EQ(a.calls, 1);
    EXPECT_EQ(b.calls, 1);
    // One Unsubscribe is enough although the handler was subscribed twice. The next Invoke reaches
    // only the other handler, whose calls go from 1 to 2.
    operation.completed.Unsubscribe(a);
    operation.completed.Invoke();
    EXPECT_EQ(a.calls, 1);
    EXPECT_EQ(b.calls, 2);
}

}  // namespace

}  // namespace dns_encoding_test
