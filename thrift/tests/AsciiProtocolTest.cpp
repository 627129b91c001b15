// The PLC port's text protocol over scripted transports: tokens with
// escapes and blank trimming, the message end and the skip to it, the number
// and boolean conversions with their ranges, the token bound, the escaping
// writers, and a round trip of random strings. Every reader runs once with
// the whole input at hand and once with one byte per transport read.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "ScriptedTransport.hpp"
#include "Thrift.AsciiProtocol.hpp"

namespace ascii_protocol_test {

namespace {

using namespace thrifttest;
using Thrift::Protocol::AsciiInputEnded;
using Thrift::Protocol::AsciiMalformed;
using Thrift::Protocol::AsciiReadOk;
using Thrift::Protocol::TAsciiProtocol;

// The most bytes one transport read may give: a single one, or more than any input here holds, so
// that everything comes at once.
constexpr int32_t OneByte = 1;
constexpr int32_t Whole = 1 << 30;

// What follows the consumed bytes: the look-ahead, then the unread input.
std::string Rest(const TAsciiProtocol& protocol, const ScriptedTransport& transport) {
    // position counts what the transport handed out, including bytes the protocol holds
    // unconsumed. For "AB;x" read whole it is 4; after the token the look-ahead is 2, so the rest
    // starts at byte 2, the delimiter.
    return transport.input.substr(transport.position - protocol.LookAheadSize());
}

TEST(AsciiProtocolTest, Tokens) {
    struct Row {
        const char* what;
        std::string input;
        int32_t result;
        std::string token;
        std::string rest;
    };
    // The byte that ends a token stays unread. Trailing blanks are trimmed only once that end is
    // seen, so input that stops after "AB" and two blanks keeps them and gives AsciiInputEnded. An
    // escape protects just the byte behind it: a plain blank after an escaped A is still trimmed.
    const Row rows[] = {
        {"blanks trimmed, inner kept", "  AB C \t;x", AsciiReadOk, "AB C", ";x"},
        {"escaped delimiter", "A\\;B;", AsciiReadOk, "A;B", ";"},
        {"escaped blanks kept", "\\ X\\ ;", AsciiReadOk, " X ", ";"},
        {"escaped backslash", "A\\\\;", AsciiReadOk, "A\\", ";"},
        {"escaped carriage return", "A\\\rB\r\n", AsciiReadOk, "A\rB", "\r\n"},
        {"line feed is data", "A\nB;", AsciiReadOk, "A\nB", ";"},
        {"carriage return alone ends it", "AB\rC", AsciiReadOk, "AB", "\rC"},
        {"empty line", "\r\n", AsciiReadOk, "", "\r\n"},
        {"input ends inside", "AB", AsciiInputEnded, "AB", ""},
        {"input ends after a backslash", "A\\", AsciiInputEnded, "A", ""},
        {"trailing blanks untrimmed at the end of input", "AB  ", AsciiInputEnded, "AB  ", ""},
        {"blank after an escape is a trailing blank", "\\A ;", AsciiReadOk, "A", ";"},
    };
    for (const Row& row : rows) {
        // Byte reads place a break between each backslash and its byte, where the escape has to
        // carry over to the next read.
        for (int32_t perRead : {Whole, OneByte}) {
            SCOPED_TRACE(std::string(row.what) + (perRead == OneByte ? " (byte reads)" : ""));
            ScriptedTransport transport(row.input, perRead);
            TAsciiProtocol protocol;
            // Old content must be replaced, even by an empty token.
            std::string token = "stale";
            EXPECT_EQ(protocol.ReadToken(transport, token, nullptr), row.result);
            EXPECT_EQ(token, row.token);
            EXPECT_EQ(Rest(protocol, transport), row.rest);
        }
    }
}

TEST(AsciiProtocolTest, TokenBoundSkipsTheMessage) {
    // The last argument is the longest token allowed. Eight digits pass; the nine digits followed
    // by "abc" do not, and the reader then skips the rest of the message. The lone carriage return
    // before z does not end it, the later pair does, so "NEXT" remains. The refused token leaves
    // the string at its earlier value.
    TAsciiProtocol protocol(';', '\r', '\n', 8);
    ScriptedTransport transport("12345678;" + std::string("123456789") + "abc;x\rz\r\nNEXT", 3);
    std::string token;
    EXPECT_EQ(protocol.ReadToken(transport, token, nullptr), AsciiReadOk);
    EXPECT_EQ(token, "12345678");
    uint8_t delimiter = 0;
    ASSERT_TRUE(protocol.ReadChar(transport, delimiter, nullptr));
    EXPECT_EQ(protocol.ReadToken(transport, token, nullptr), AsciiMalformed);
    EXPECT_EQ(token, "12345678");
    EXPECT_EQ(Rest(protocol, transport), "NEXT");
    // Escaped bytes count as well, blanks of the leading run do not.
    ScriptedTransport escaped("          \\a\\b\\c\\d\\e\\f\\g\\h\\i", 2);
    // This input holds no message end to skip to, so the result is AsciiInputEnded and not
    // AsciiMalformed.
    EXPECT_EQ(protocol.ReadToken(escaped, token, nullptr), AsciiInputEnded);
}

// ReadMessageEnd accepts only an immediate end, yet on other bytes it also moves past the next one
// and reports AsciiMalformed, so reading can resume at the following message. SkipToMessageEnd
// passes the same bytes without complaint.
TEST(AsciiProtocolTest, MessageEnds) {
    struct Row {
        const char* what;
        std::string input;
        int32_t endResult;
        bool skipResult;
        std::string restAfterEnd;
        std::string restAfterSkip;
    };
    // Of several carriage returns in a row, only the last pairs with the line feed. One that is
    // the last byte of the input stays unconsumed, as it could be the first half of an end.
    const Row rows[] = {
        {"message end", "\r\nX", AsciiReadOk, true, "X", "X"},
        {"field before the end", ";5\r\nX", AsciiMalformed, true, "X", "X"},
        {"carriage return inside", "a\rb\r\nX", AsciiMalformed, true, "X", "X"},
        {"carriage returns in a row", "\r\r\r\nX", AsciiMalformed, true, "X", "X"},
        {"no end", "abc", AsciiInputEnded, false, "", ""},
        {"carriage return last", "a\r", AsciiInputEnded, false, "\r", "\r"},
        {"nothing", "", AsciiInputEnded, false, "", ""},
    };
    for (const Row& row : rows) {
        for (int32_t perRead : {Whole, OneByte}) {
            SCOPED_TRACE(std::string(row.what) + (perRead == OneByte ? " (byte reads)" : ""));
            ScriptedTransport first(row.input, perRead);
            TAsciiProtocol protocol;
            EXPECT_EQ(protocol.ReadMessageEnd(first, nullptr), row.endResult);
            EXPECT_EQ(Rest(protocol, first), row.restAfterEnd);
            // The skip gets its own transport and protocol, since look-ahead left by the first
            // call would change its input.
            ScriptedTransport second(row.input, perRead);
            TAsciiProtocol other;
            EXPECT_EQ(other.SkipToMessageEnd(second, nullptr), row.skipResult);
            EXPECT_EQ(Rest(other, second), row.restAfterSkip);
        }
    }
}

TEST(AsciiProtocolTest, Numbers) {
    struct Row {
        std::string input;
        int32_t i16Result;
        int16_t i16;
        int32_t i32Result;
        int32_t i32;
    };
    // Digits followed by other characters still count, so "12x" is 12. 65539 is 65536 + 3: cut to
    // 16 bits it would pass as 3, so the row shows that the range is checked before narrowing.
    // "12" without a delimiter is AsciiInputEnded, because more digits could follow.
    const Row rows[] = {
        {"3\r\n", AsciiReadOk, 3, AsciiReadOk, 3},
        {" -12 \r\n", AsciiReadOk, -12, AsciiReadOk, -12},
        {"+7;", AsciiReadOk, 7, AsciiReadOk, 7},
        {"12x\r\n", AsciiReadOk, 12, AsciiReadOk, 12},
        {"x\r\nN", AsciiMalformed, 0, AsciiMalformed, 0},
        {"\r\nN", AsciiMalformed, 0, AsciiMalformed, 0},
        {"-\r\nN", AsciiMalformed, 0, AsciiMalformed, 0},
        {"32767\r\n", AsciiReadOk, 32767, AsciiReadOk, 32767},
        {"-32768\r\n", AsciiReadOk, -32768, AsciiReadOk, -32768},
        {"32768\r\nN", AsciiMalformed, 0, AsciiReadOk, 32768},
        {"65539\r\nN", AsciiMalformed, 0, AsciiReadOk, 65539},
        {"-32769\r\nN", AsciiMalformed, 0, AsciiReadOk, -32769},
        {"2147483647\r\nN", AsciiMalformed, 0, AsciiReadOk, 2147483647},
        {"-2147483648\r\nN", AsciiMalformed, 0, AsciiReadOk, INT32_MIN},
        {"2147483648\r\nN", AsciiMalformed, 0, AsciiMalformed, 0},
        {"99999999999999999999999\r\nN", AsciiMalformed, 0, AsciiMalformed, 0},
        {"12", AsciiInputEnded, 0, AsciiInputEnded, 0},
        {"x", AsciiInputEnded, 0, AsciiInputEnded, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.input);
        {
            ScriptedTransport transport(row.input, OneByte);
            TAsciiProtocol protocol;
            int16_t value = 0;
            EXPECT_EQ(protocol.ReadI16(transport, value, nullptr), row.i16Result);
            EXPECT_EQ(value, row.i16);
            // A malformed number takes the rest of its message with it, so only the N of the next
            // one is left.
            if (row.i16Result == AsciiMalformed) {
                EXPECT_EQ(Rest(protocol, transport), "N");
            }
        }
        {
            ScriptedTransport transport(row.input, OneByte);
            TAsciiProtocol protocol;
            int32_t value = 0;
            EXPECT_EQ(protocol.ReadI32(transport, value, nullptr), row.i32Result);
            EXPECT_EQ(value, row.i32);
        }
    }
}

TEST(AsciiProtocolTest, Booleans) {
    struct Row {
        std::string input;
        int32_t result;
        bool value;
    };
    // Only the numbers 0 and 1 are booleans, parsed as in the number rows: "01" and "1x" are true.
    // 257 has a low byte of 1 and would pass as true if it were narrowed first.
    const Row rows[] = {
        {"1\r\n", AsciiReadOk, true},   {"0\r\n", AsciiReadOk, false},   {" 01 ;", AsciiReadOk, true},
        {"1x\r\n", AsciiReadOk, true},  {"2\r\nN", AsciiMalformed, false}, {"257\r\nN", AsciiMalformed, false},
        {"-1\r\nN", AsciiMalformed, false}, {"yes\r\nN", AsciiMalformed, false}, {"1", AsciiInputEnded, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.input);
        ScriptedTransport transport(row.input);
        TAsciiProtocol protocol;
        bool value = false;
        EXPECT_EQ(protocol.ReadBool(transport, value, nullptr), row.result);
        EXPECT_EQ(value, row.value);
    }
}

TEST(AsciiProtocolTest, Writers) {
    struct Row {
        const char* what;
        std::string value;
        std::string bytes;
    };
    // Blanks are escaped only at the ends, where reading would trim them. Well-formed UTF-8 passes
    // unchanged, while each byte of a broken sequence gets its own backslash. The row with a zero
    // byte gives its lengths, 7 and 12, because a plain literal would stop at that byte.
    const Row rows[] = {
        {"blanks, delimiter, end bytes", "  A;B\r ", "\\ \\ A\\;B\\\r\\ "},
        {"empty", "", ""},
        {"blanks only", "   ", "\\ \\ \\ "},
        {"tab kept inside", "a\tb", "a\tb"},
        {"backslash escaped", "a\\b", "a\\\\b"},
        {"a name with an escaped delimiter in it", "A\\;7;B", "A\\\\\\;7\\;B"},
        {"a name that begins with a backslash", "\\end", "\\\\end"},
        {"line feed escaped", "a\nb", "a\\\nb"},
        {"escapes at both ends", ";x;", "\\;x\\;"},
        {"trailing tab", "x\t", "x\\\t"},
        {"control bytes escaped", std::string("a\x1b\a\0\x7f\x01z", 7),
         std::string("a\\\x1b\\\a\\\0\\\x7f\\\x01z", 12)},
        {"bytes no UTF-8 text holds escaped", "\xff\xfe\xf5\xc0\xc1", "\\\xff\\\xfe\\\xf5\\\xc0\\\xc1"},
        {"UTF-8 text as it is", "\xc3\xa9\xe2\x82\xac\xf4\x8f\xbf\xbf", "\xc3\xa9\xe2\x82\xac\xf4\x8f\xbf\xbf"},
        {"a lead byte without its continuation, lone continuation bytes", "\xc3\x28\xa0\xa1",
         "\\\xc3(\\\xa0\\\xa1"},
        {"sequences cut short", "\xe2\x82x\xf0\x9f\x98", "\\\xe2\\\x82x\\\xf0\\\x9f\\\x98"},
        {"overlong forms", "\xe0\x80\xaf\xf0\x8f\xbf\xbf", "\\\xe0\\\x80\\\xaf\\\xf0\\\x8f\\\xbf\\\xbf"},
        {"a surrogate, a code point past U+10FFFF", "\xed\xa0\x80\xf4\x90\x80\x80",
         "\\\xed\\\xa0\\\x80\\\xf4\\\x90\\\x80\\\x80"},
        {"the last code points of each length", "\x7f\xdf\xbf\xef\xbf\xbf\xf4\x8f\xbf\xbf",
         "\\\x7f\xdf\xbf\xef\xbf\xbf\xf4\x8f\xbf\xbf"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ScriptedTransport transport("");
        TAsciiProtocol protocol;
        EXPECT_TRUE(protocol.WriteString(transport, row.value, nullptr));
        EXPECT_EQ(transport.written, row.bytes);
    }
    // A plain field is one write.
    ScriptedTransport plain("");
    TAsciiProtocol protocol;
    ASSERT_TRUE(protocol.WriteString(plain, "GTDVCS", nullptr));
    EXPECT_EQ(plain.writes.size(), 1u);

    ScriptedTransport numbers("");
    // WriteI32 puts the delimiter before its number, which WriteString does not do. Negative
    // values go out as unsigned 32-bit numbers: -1 becomes 2^32 - 1, or 4294967295.
    EXPECT_TRUE(protocol.WriteI32(numbers, 129, nullptr));
    EXPECT_TRUE(protocol.WriteI32(numbers, 0, nullptr));
    EXPECT_TRUE(protocol.WriteI32(numbers, -1, nullptr));
    EXPECT_TRUE(protocol.WriteMessageEnd(numbers, nullptr));
    EXPECT_EQ(numbers.written, ";129;0;4294967295\r\n");

    // The first short write fails the operation and nothing follows it.
    ScriptedTransport failing("");
    // With 3 the two escaped leading blanks, four bytes, are already refused and nothing arrives.
    // With 2 below, "AB" gets out, the escaped delimiter fails, and "CD" must not follow.
    failing.failWritesAfter = 3;
    EXPECT_FALSE(protocol.WriteString(failing, "  A;B", nullptr));
    EXPECT_EQ(failing.written, "");
    ScriptedTransport failingLater("");
    failingLater.failWritesAfter = 2;
    EXPECT_FALSE(protocol.WriteString(failingLater, "AB;CD", nullptr));
    EXPECT_EQ(failingLater.written, "AB");
}

// The class library's strings go the same way.
TEST(AsciiProtocolTest, LibraryStrings) {
    TAsciiProtocol protocol;
    ScriptedTransport out("");
    ASSERT_TRUE(protocol.WriteString(out, VivedOzuzoveDezezazudNs::String(" A;B\r "), nullptr));
    EXPECT_EQ(out.written, "\\ A\\;B\\\r\\ ");
    // The added delimiter ends the token; without it the read would give AsciiInputEnded.
    ScriptedTransport in(out.written + ";");
    VivedOzuzoveDezezazudNs::String back;
    EXPECT_EQ(protocol.ReadToken(in, back, nullptr), AsciiReadOk);
    EXPECT_EQ(back.ToString(), " A;B\r ");
    // The ';' is still ahead: an empty token.
    EXPECT_EQ(protocol.ReadToken(in, back, nullptr), AsciiReadOk);
    EXPECT_EQ(back.ToString(), "");
    // A fresh protocol, since the first may still hold the ';' in its look-ahead and would meet it
    // before "AB".
    TAsciiProtocol other;
    ScriptedTransport ended("AB");
    EXPECT_EQ(other.ReadToken(ended, back, nullptr), AsciiInputEnded);
    EXPECT_EQ(back.ToString(), "AB");
}

TEST(AsciiProtocolTest, RandomStringsRoundTrip) {
    // The fixed seed gives the same strings on each run, so a failing round can be repeated.
    std::mt19937 random(97);
    // Every byte, with the special ones frequent.
    const std::string specials = " \t;\r\n\\";
    TAsciiProtocol protocol;
    for (int round = 0; round < 2000; ++round) {
        // Lengths run from 0 to 23, so the empty string is covered too.
        std::string value(random() % 24, '\0');
        for (char& c : value) {
            if (random() % 3 == 0) {
                c = specials[random() % specials.size()];
            } else {
                c = static_cast<char>(random() % 256);
            }
        }
        ScriptedTransport out("");
        ASSERT_TRUE(protocol.WriteString(out, value, nullptr));
        // Reads of 1 to 5 bytes move the breaks around, so that some fall inside an escape.
        ScriptedTransport in(out.written + ";", static_cast<int32_t>(1 + random() % 5));
        TAsciiProtocol reader;
        std::string back;
        ASSERT_EQ(reader.ReadToken(in, back, nullptr), AsciiReadOk);
        ASSERT_EQ(back, value) << "written as " << out.written;
        // The reader must stop at the added delimiter and not at a ';' within the value, which the
        // writer escaped.
        EXPECT_EQ(Rest(reader, in), ";");
    }
}

}  // namespace

}  // namespace ascii_protocol_test
