// Record encoding: writer bytes, reader positions after truncated input,
// Skip over every type, the structure readers, and interoperability with
// Debian's python3-thrift TBinaryProtocol (records and a table of typed values).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "ZIDUD.BytesBuffer.hpp"
#include "TestPaths.hpp"

namespace record_encoding_test {

namespace {

using namespace VivedOzuzoveDezezazudNs;
using Bytes = std::vector<uint8_t>;

BytesBuffer Make(const Bytes& bytes) {
    return BytesBuffer(reinterpret_cast<const char*>(bytes.data()), static_cast<int32_t>(bytes.size()));
}

// Takes Count() bytes, so spare capacity behind the written data does not enter the comparisons.
Bytes Contents(const BytesBuffer& buffer) {
    const uint8_t* data = buffer.UnderlyingBuffer();
    return Bytes(data, data + buffer.Count());
}

TEST(RecordWriters, FieldBytes) {
    BytesBuffer buffer;
    // The template argument decides the type byte: the header says 12, yet 0x08 is written. Just
    // the id is taken from the header.
    ASSERT_TRUE(buffer.WriteFieldBegin<TType::I32>(FieldHeader{12, 1}));  // the header's type is not used
    ASSERT_TRUE(buffer.WriteI32(2));
    ASSERT_TRUE(buffer.WriteFieldStop());
    // Reads as type 08, id 00 01, value 00 00 00 02 and the stop byte 00. Numbers go out with the
    // highest byte first.
    EXPECT_EQ(Contents(buffer), (Bytes{0x08, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00}));

    uint64_t position = 0;
    FieldHeader header;
    int32_t value = 0;
    ASSERT_TRUE(buffer.ReadFieldBegin(position, header));
    EXPECT_EQ(header.type, 8);
    EXPECT_EQ(header.id, 1);
    ASSERT_TRUE(buffer.ReadI32(position, value));
    EXPECT_EQ(value, 2);
    ASSERT_TRUE(buffer.ReadFieldBegin(position, header));
    EXPECT_EQ(header.type, 0);
    // One type byte, two for the id, four for the value and one stop byte make 8. The stop byte
    // has no id behind it.
    EXPECT_EQ(position, 8u);

    // Each row gives one writer call and its exact bytes. A list header is an element type and a
    // four-byte count; the overload taking a bare count writes 0x0C, the structure type. A map
    // header has two type bytes before the count. WriteByte(0x1FF) keeps the low eight bits, so
    // 0xFF comes out, after FF FE for the i16 value -2.
    struct Case {
        const char* name;
        std::function<bool(BytesBuffer&)> write;
        Bytes bytes;
    } cases[] = {
        {"binary", [](BytesBuffer& b) { return b.WriteBinary(std::string("abc")); },
         {0, 0, 0, 3, 0x61, 0x62, 0x63}},
        {"empty binary", [](BytesBuffer& b) { return b.WriteBinary(std::string()); }, {0, 0, 0, 0}},
        {"list of i32", [](BytesBuffer& b) { return b.WriteListBegin(ListHeader{8, 3}); }, {0x08, 0, 0, 0, 3}},
        {"list of structures", [](BytesBuffer& b) { return b.WriteListBegin(3); }, {0x0C, 0, 0, 0, 3}},
        {"map", [](BytesBuffer& b) { return b.WriteMapBegin(MapHeader{11, 15, 2}); }, {0x0B, 0x0F, 0, 0, 0, 2}},
        {"float 1.0", [](BytesBuffer& b) { return b.WriteFloat(1.0f); }, {0x3F, 0x80, 0, 0}},
        {"float field", [](BytesBuffer& b) { return b.WriteFieldBegin<TType::Float>(FieldHeader{0, -2}); },
         {0x05, 0xFF, 0xFE}},
        {"struct/list/string fields",
         [](BytesBuffer& b) {
             // Joined with && so that the first failing write ends the row with false instead of
             // being hidden by a later success.
             return b.WriteFieldBegin<TType::Struct>(FieldHeader{0, 1}) &&
                    b.WriteFieldBegin<TType::List>(FieldHeader{0, 2}) &&
                    b.WriteFieldBegin<TType::String>(FieldHeader{0, 0x0102});
         },
         {0x0C, 0, 1, 0x0F, 0, 2, 0x0B, 1, 2}},
        {"i16 and byte", [](BytesBuffer& b) { return b.WriteI16(-2) && b.WriteByte(0x1FF); }, {0xFF, 0xFE, 0xFF}},
        {"i64", [](BytesBuffer& b) { return b.WriteI64(0x0102030405060708); }, {1, 2, 3, 4, 5, 6, 7, 8}},
        {"double", [](BytesBuffer& b) { return b.WriteDouble(-2.0); }, {0xC0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new buffer for each row, so the contents hold nothing but that row's output.
        BytesBuffer out;
        ASSERT_TRUE(c.write(out));
        EXPECT_EQ(Contents(out), c.bytes);
    }
}

TEST(RecordWriters, GrowExactlyAndRefuseDeadBuffers) {
    BytesBuffer buffer;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(buffer.WriteI32(i));
    }
    // Three values of four bytes give 12, with no room to spare.
    EXPECT_EQ(buffer.GetCapacity(), 12);  // not the doubling of EnsureCapacity
    ASSERT_TRUE(buffer.WriteBinary(std::string(20, 'x')));
    // A four-byte length and 20 characters add 24 to the 12 bytes present, which makes 36.
    EXPECT_EQ(buffer.GetCapacity(), 36);

    BytesBuffer dead;
    // After Dispose the writers and readers tried here must report false, so callers can rely on
    // the return value instead of checking the buffer first.
    dead.Dispose();
    EXPECT_FALSE(dead.WriteI32(1));
    EXPECT_FALSE(dead.WriteFieldStop());
    EXPECT_FALSE(dead.WriteListBegin(1));
    uint64_t position = 0;
    FieldHeader header;
    EXPECT_FALSE(dead.ReadFieldBegin(position, header));
    EXPECT_FALSE(dead.Skip(position, 2));

    // A view too small for a whole value takes none of it.
    uint8_t memory[4] = {};
    BytesBuffer view(memory, 0, 4);
    // Uses two of the four bytes. The string then needs 4 + 2 bytes and the field header 1 + 2,
    // and neither fits in the two that remain. Count stays at 2, so not even the length or the
    // type byte was written.
    EXPECT_TRUE(view.WriteI16(1));
    EXPECT_FALSE(view.WriteBinary(std::string("ab")));
    EXPECT_FALSE(view.WriteFieldBegin<TType::I32>(FieldHeader{0, 1}));
    EXPECT_EQ(view.Count(), 2);
}

// One reader call on given bytes: its result and where the position ends.
struct Truncation {
    const char* name;
    Bytes bytes;
    // Takes the position by reference, as the readers do, so the table can check both the result
    // and the movement.
    std::function<bool(const BytesBuffer&, uint64_t&)> read;
    bool result;
    // Expected position after the call, on failure as well as on success.
    uint64_t position;
};

// The positions follow one rule: a primitive is read whole or not at all, and the parts read
// before a failing one stay consumed. For the bytes 08 00 the type is taken and the id lacks a
// byte, so the reader fails with the position at 1, not 0 or 2.
TEST(RecordReaders, PositionAfterTruncatedInput) {
    FieldHeader field;
    ListHeader list;
    MapHeader map;
    int32_t i32 = 0;
    std::string text;
    auto fieldBegin = [&](const BytesBuffer& b, uint64_t& p) { return b.ReadFieldBegin(p, field); };
    auto listBegin = [&](const BytesBuffer& b, uint64_t& p) { return b.ReadListBegin(p, list); };
    auto setBegin = [&](const BytesBuffer& b, uint64_t& p) { return b.ReadSetBegin(p, list); };
    auto mapBegin = [&](const BytesBuffer& b, uint64_t& p) { return b.ReadMapBegin(p, map); };
    auto readI32 = [&](const BytesBuffer& b, uint64_t& p) { return b.ReadI32(p, i32); };
    auto binary = [&](const BytesBuffer& b, uint64_t& p) { return b.ReadBinary(p, text); };
    // Builds a reader for one type. The inner lambda copies the type, because the parameter is
    // gone by the time the table calls it.
    auto skip = [](int32_t type) { return [type](const BytesBuffer& b, uint64_t& p) { return b.Skip(p, type); }; };
    // The count check uses the smallest size an element can have. Two strings need two lengths, 8
    // bytes, so 4 are refused; two lists need two headers, 10 bytes, so 9 are refused. A map entry
    // from i16 to i64 needs 2 + 8 bytes, so 8 fail and 10 pass. The refusal comes after the header
    // was read, hence position 5 for lists and sets and 6 for maps.
    const Truncation cases[] = {
        {"field: empty", {}, fieldBegin, false, 0},
        {"field: type without id", {0x08}, fieldBegin, false, 1},
        {"field: half an id", {0x08, 0x00}, fieldBegin, false, 1},
        {"field: stop", {0x00}, fieldBegin, true, 1},
        {"field: whole", {0x0B, 0x00, 0x05}, fieldBegin, true, 3},
        {"i32: 3 bytes", {1, 2, 3}, readI32, false, 0},
        {"list: no count", {0x0F, 0, 0}, listBegin, false, 1},
        {"list: empty", {}, listBegin, false, 0},
        {"set: no count", {0x0E, 0, 0, 0}, setBegin, false, 1},
        {"map: one type byte", {0x0B}, mapBegin, false, 1},
        {"map: no count", {0x0B, 0x08, 0}, mapBegin, false, 2},
        // Counts the remaining bytes cannot hold: at least one byte per element, the width where fixed.
        {"list: huge count", {0x0C, 0x7F, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}, listBegin, false, 5},
        {"list: 2 bytes for 3 bools", {0x02, 0, 0, 0, 3, 1, 0}, listBegin, false, 5},
        {"list: 3 bytes for 3 bools", {0x02, 0, 0, 0, 3, 1, 0, 1}, listBegin, true, 5},
        {"list: 7 bytes for 2 i32", {0x08, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0}, listBegin, false, 5},
        {"list: 8 bytes for 2 i32", {0x08, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 2}, listBegin, true, 5},
        {"list: 15 bytes for 2 doubles", {0x04, 0, 0, 0, 2, 1, 2, 3, 4, 5, 6, 7, 8, 1, 2, 3, 4, 5, 6, 7}, listBegin,
         false, 5},
        {"list: 9 bytes for 2 lists", {0x0F, 0, 0, 0, 2, 8, 0, 0, 0, 0, 8, 0, 0, 0}, listBegin, false, 5},
        {"list: 4 bytes for 2 strings", {0x0B, 0, 0, 0, 2, 0, 0, 0, 0}, listBegin, false, 5},
        {"list: negative count", {0x08, 0xFF, 0xFF, 0xFF, 0xFF}, listBegin, true, 5},
        {"set: huge count", {0x08, 0x10, 0, 0, 0, 1, 2, 3, 4}, setBegin, false, 5},
        {"map: 8 bytes for i16 -> i64", {0x06, 0x0A, 0, 0, 0, 1, 1, 2, 3, 4, 5, 6, 7, 8}, mapBegin, false, 6},
        {"map: 10 bytes for i16 -> i64", {0x06, 0x0A, 0, 0, 0, 1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, mapBegin, true, 6},
        {"map: huge count", {0x0B, 0x0B, 0x7F, 0xFF, 0xFF, 0xFF, 0, 0, 0}, mapBegin, false, 6},
        {"skip list: huge count", {0x03, 0x7F, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4}, skip(15), false, 5},
        {"binary: short length", {0, 0}, binary, false, 0},
        {"binary: short bytes", {0, 0, 0, 5, 0x61, 0x62}, binary, false, 4},
        {"binary: huge length", {0xFF, 0xFF, 0xFF, 0xFF, 0x61}, binary, false, 4},
        {"binary: empty", {0, 0, 0, 0}, binary, true, 4},
        {"skip bool: empty", {}, skip(2), false, 0},
        {"skip i16: 1 byte", {1}, skip(6), false, 0},
        {"skip i32: 3 bytes", {1, 2, 3}, skip(8), false, 0},
        {"skip float: 3 bytes", {1, 2, 3}, skip(5), false, 0},
        {"skip i64: 7 bytes", {1, 2, 3, 4, 5, 6, 7}, skip(10), false, 0},
        {"skip double: 8 bytes", {1, 2, 3, 4, 5, 6, 7, 8}, skip(4), true, 8},
        {"skip string: short bytes", {0, 0, 0, 9, 0x61}, skip(11), false, 4},
        {"skip string: negative length", {0xFF, 0xFF, 0xFF, 0xFE, 0x61}, skip(11), false, 4},
        {"skip struct: value cut", {0x08, 0x00, 0x01, 0x00, 0x00}, skip(12), false, 3},
        {"skip struct: no stop", {0x03, 0x00, 0x01, 0x07}, skip(12), false, 4},
        {"skip list: second element cut", {0x08, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0}, skip(15), false, 5},
        {"skip list: second string cut", {0x0B, 0, 0, 0, 2, 0, 0, 0, 1, 0x61, 0, 0, 0, 5, 0x62}, skip(15), false, 14},
        {"skip list: count 0 of invalid type", {0x01, 0, 0, 0, 0}, skip(15), true, 5},
        {"skip list: negative count", {0x08, 0xFF, 0xFF, 0xFF, 0xFF}, skip(15), true, 5},
        {"skip list: invalid element type", {0x07, 0, 0, 0, 1, 0}, skip(15), false, 5},
        {"skip map: value cut", {0x03, 0x06, 0, 0, 0, 1, 9, 0}, skip(13), false, 6},
        {"skip map: string value cut", {0x03, 0x0B, 0, 0, 0, 1, 9, 0, 0, 0, 2, 0x61}, skip(13), false, 11},
        {"skip set of bools", {0x02, 0, 0, 0, 2, 1, 0}, skip(14), true, 7},
        {"skip type 1", {0, 0, 0, 0}, skip(1), false, 0},
        {"skip type 7", {0, 0, 0, 0}, skip(7), false, 0},
        {"skip type 9", {0, 0, 0, 0}, skip(9), false, 0},
        {"skip type 16", {0, 0, 0, 0}, skip(16), false, 0},
        {"skip type -1", {0, 0, 0, 0}, skip(-1), false, 0},
    };
    // In the skip rows a container can fail at two points. Two i32 elements with 6 bytes left are
    // refused by the count check, at position 5. Two strings with 10 bytes left pass it; the
    // header takes 5, the first string 5 and the second length 4, so the failure comes at 14. A
    // negative count passes as a list without elements, whereas a negative string length is
    // refused.
    for (const Truncation& c : cases) {
        SCOPED_TRACE(c.name);
        const BytesBuffer buffer = Make(c.bytes);
        // Starts at 0 for each row, so the expected positions are also the numbers of bytes
        // consumed.
        uint64_t position = 0;
        EXPECT_EQ(c.read(buffer, position), c.result);
        EXPECT_EQ(position, c.position);
    }
    // A position beyond the end reads nothing and stays.
    const BytesBuffer buffer = Make({1, 2, 3, 4});
    uint64_t far = 1000;
    // The start lies far behind the four bytes present, so the reader must compare it with the
    // length before touching memory.
    EXPECT_FALSE(buffer.ReadI32(far, i32));
    EXPECT_EQ(far, 1000u);
    // With an i64 the position plus its 8 bytes would wrap round to 6, so this case sits at the
    // upper end of the position's range.
    far = UINT64_MAX - 1;
    EXPECT_FALSE(buffer.Skip(far, 10));
}

TEST(RecordReaders, BoolAndStopByte) {
    const BytesBuffer buffer = Make({0x02, 0x01, 0x00, 0x08});
    uint64_t position = 0;
    bool value = false;
    ASSERT_TRUE(buffer.ReadBool(position, value));
    EXPECT_FALSE(value);  // the byte 2 is not true
    ASSERT_TRUE(buffer.ReadBool(position, value));
    EXPECT_TRUE(value);
    // Starts with values that differ from what is read, so the checks can tell a field that was
    // written from one left alone.
    FieldHeader header{5, 77};
    ASSERT_TRUE(buffer.ReadFieldBegin(position, header));
    EXPECT_EQ(header.type, 0);
    EXPECT_EQ(header.id, 77);  // untouched at the stop byte
    // The last byte, 0x08, is taken as a type and moves the position from 3 to 4; the id behind it
    // is absent, so the read fails there.
    EXPECT_FALSE(buffer.ReadFieldBegin(position, header));
    EXPECT_EQ(position, 4u);
    // Type bytes read as 0 to 255.
    const BytesBuffer high = Make({0xF0, 0x00, 0x01});
    position = 0;
    ASSERT_TRUE(high.ReadFieldBegin(position, header));
    // With a signed byte 0xF0 would have come out as -16.
    EXPECT_EQ(header.type, 240);
}

// A structure holding a map of 2 string keys to lists of i32, then a trailing byte.
Bytes MapStructure() {
    // The pieces add up as 3 for the field header, 6 for the map header, 7 + 5 + 4 for the first
    // entry, 7 + 5 + 8 for the second and 1 for the stop: 46 bytes. The byte 0x7E behind them
    // brings the total to 47.
    BytesBuffer b;
    b.WriteFieldBegin<TType::Map>(FieldHeader{0, 1});
    b.WriteMapBegin(MapHeader{11, 15, 2});
    b.WriteBinary(std::string("one"));
    b.WriteListBegin(ListHeader{8, 1});
    b.WriteI32(1);
    b.WriteBinary(std::string("two"));
    b.WriteListBegin(ListHeader{8, 2});
    b.WriteI32(2);
    b.WriteI32(3);
    b.WriteFieldStop();
    // Not part of the structure. It lets the test see that skipping ends right behind the stop
    // byte and does not run on to the end of the buffer.
    b.WriteByte(0x7E);
    return Contents(b);
}

TEST(RecordReaders, SkipStepsOverWholeValues) {
    const Bytes bytes = MapStructure();
    const BytesBuffer buffer = Make(bytes);
    uint64_t position = 0;
    ASSERT_TRUE(buffer.Skip(position, 12));
    // 46 of the 47 bytes, so the trailing one is left unread.
    EXPECT_EQ(position, bytes.size() - 1);
    // Every shorter prefix fails.
    for (size_t cut = 0; cut + 1 < bytes.size(); ++cut) {
        // The loop runs from an empty prefix to 45 bytes. A prefix of 46 would be the whole
        // structure and would succeed, which is why the loop condition leaves it out.
        const BytesBuffer prefix = Make(Bytes(bytes.begin(), bytes.begin() + static_cast<long>(cut)));
        uint64_t p = 0;
        EXPECT_FALSE(prefix.Skip(p, 12)) << cut;
        // A failed skip may have moved the position, but not beyond the bytes it was given.
        EXPECT_LE(p, cut);
    }
}

TEST(RecordReaders, SkipNestingIsBounded) {
    // Lists nested n deep around one i32.
    auto nested = [](int depth) {
        BytesBuffer b;
        for (int i = 0; i < depth; ++i) {
            // All levels but the innermost declare a list as their single element. A depth of 3
            // gives the element types 15, 15 and 8, with the i32 inside the last.
            b.WriteListBegin(ListHeader{i + 1 < depth ? 15 : 8, 1});
        }
        b.WriteI32(42);
        return Contents(b);
    };
    uint64_t position = 0;
    // The limit itself is still allowed and one level more is refused, so this pair of checks pins
    // the exact boundary.
    EXPECT_TRUE(Make(nested(RecordMaxSkipDepth)).Skip(position, 15));
    position = 0;
    EXPECT_FALSE(Make(nested(RecordMaxSkipDepth + 1)).Skip(position, 15));
    // A crafted message of a million nested structure openings ends without overflowing the stack.
    Bytes deep;
    for (int i = 0; i < 1000000; ++i) {
        // One field header of type structure with id 1. A million of these in a row open a new
        // level each time and none is closed.
        deep.insert(deep.end(), {0x0C, 0x00, 0x01});
    }
    position = 0;
    // Must end at the depth limit with false. Recursing once for each level of this input would
    // need a million stack frames.
    EXPECT_FALSE(Make(deep).Skip(position, 12));
    position = 0;
    std::string text;
    // Repeated through a structure reader, which is the way such bytes would arrive when a record
    // is decoded.
    EXPECT_FALSE(Make(deep).ReadStringStruct(position, text));
}

TEST(RecordStructures, SmallStructureReaders) {
    BytesBuffer b;
    // Field 2 comes first on purpose: the reader has to step over it by its type and still find
    // field 1 behind it, so the fields need not be in id order.
    b.WriteFieldBegin<TType::I64>(FieldHeader{0, 2});
    b.WriteI64(99);
    b.WriteFieldBegin<TType::String>(FieldHeader{0, 1});
    b.WriteBinary(std::string("first"));
    b.WriteFieldStop();
    uint64_t position = 0;
    std::string text;
    ASSERT_TRUE(b.ReadStringStruct(position, text));
    EXPECT_EQ(text, "first");
    // The reader goes on through the stop byte after finding its field, so whatever follows the
    // structure could be read next.
    EXPECT_EQ(position, static_cast<uint64_t>(b.Count()));

    BytesBuffer two;
    two.WriteFieldBegin<TType::String>(FieldHeader{0, 1});
    two.WriteBinary(std::string("one"));
    two.WriteFieldBegin<TType::String>(FieldHeader{0, 2});
    two.WriteBinary(std::string("two"));
    two.WriteFieldStop();
    position = 0;
    // Same layout, other field: here field 1 is the one stepped over and field 2 is returned.
    ASSERT_TRUE(two.ReadStringStructField2(position, text));
    EXPECT_EQ(text, "two");

    BytesBuffer number;
    number.WriteFieldBegin<TType::I32>(FieldHeader{0, 1});
    number.WriteI32(-5);
    number.WriteFieldStop();
    int64_t wide = 0;
    position = 0;
    // Four bytes are read and widened to 64 bits with their sign, so -5 stays -5 and does not turn
    // into 4294967291.
    ASSERT_TRUE(number.ReadI32Struct(position, wide));
    EXPECT_EQ(wide, -5);

    // Field 1 is read in the expected form whatever its type byte says.
    const BytesBuffer flag = Make({0x08, 0x00, 0x01, 0x01, 0x00});
    bool value = false;
    position = 0;
    ASSERT_TRUE(flag.ReadBoolStruct(position, value));
    EXPECT_TRUE(value);

    // An invalid type in a skipped field fails the read.
    const BytesBuffer invalid = Make({0x07, 0x00, 0x02, 0x00});
    position = 0;
    text = "unchanged";
    EXPECT_FALSE(invalid.ReadStringStruct(position, text));
    EXPECT_EQ(text, "unchanged");
    // A structure cut before its stop byte fails.
    const BytesBuffer cut = Make({0x0B, 0x00, 0x01, 0, 0, 0, 1, 0x61});
    position = 0;
    EXPECT_FALSE(cut.ReadStringStruct(position, text));
}

TEST(RecordStructures, FlagsRecord) {
    // Not all equal, so a flag taken from the defaults can be told from one that was just left
    // false.
    const FlagsRecord defaults{true, true, false};
    // In the second row flag 3 carries the byte 2, which reads as false. A field with id 4 is
    // refused even though its type could be skipped, so this reader is stricter than the small
    // structure readers. Without defaults all three flags must be present. The expected flags of
    // failing rows are not looked at.
    struct Case {
        const char* name;
        Bytes bytes;
        bool withDefaults;
        bool result;
        FlagsRecord expected;
    } cases[] = {
        {"only field 3", {0x02, 0, 3, 1, 0}, true, true, {true, true, true}},
        {"all three", {0x02, 0, 1, 0, 0x02, 0, 2, 1, 0x02, 0, 3, 2, 0}, true, true, {false, true, false}},
        {"empty", {0}, true, true, defaults},
        {"unknown field", {0x02, 0, 4, 1, 0}, true, false, {}},
        {"cut", {0x02, 0, 1}, true, false, {}},
        {"no defaults, all three", {0x02, 0, 1, 1, 0x02, 0, 2, 1, 0x02, 0, 3, 1, 0}, false, true, {true, true, true}},
        {"no defaults, one missing", {0x02, 0, 1, 1, 0x02, 0, 2, 1, 0}, false, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const BytesBuffer buffer = Make(c.bytes);
        uint64_t position = 0;
        FlagsRecord flags;
        // The overload with defaults fills in absent flags; the one without them treats an absent
        // flag as a failure.
        const bool result = c.withDefaults ? buffer.ReadFlagsRecord(position, flags, defaults)
                                           : buffer.ReadFlagsRecord(position, flags);
        // An assertion, since the flags checked below mean nothing if the result itself is wrong.
        ASSERT_EQ(result, c.result);
        if (result) {
            EXPECT_EQ(flags.flag1, c.expected.flag1);
            EXPECT_EQ(flags.flag2, c.expected.flag2);
            EXPECT_EQ(flags.flag3, c.expected.flag3);
            EXPECT_EQ(position, c.bytes.size());
        }
    }
}

TEST(RecordStructures, VersionRecord) {
    VersionRecord stored;
    stored.version.FromString("4.0.0-rc.2+11");
    stored.flags = FlagsRecord{false, true, true};
    BytesBuffer buffer;
    ASSERT_TRUE(buffer.WriteVersionRecord(stored));
    // field 1 string "4.0.0-rc.2+11", field 2 structure of three bools, stop.
    const Bytes head = {0x0B, 0x00, 0x01, 0x00, 0x00, 0x00, 0x0D};
    // The temporary vector lives until the end of this full expression, so its iterator is valid
    // for the whole comparison.
    EXPECT_TRUE(std::equal(head.begin(), head.end(), Contents(buffer).begin()));

    VersionRecord defaults;
    // These defaults differ from the stored version and from all three stored flags, so a value
    // taken from the wrong side shows up.
    defaults.version.FromString("2.0.0");
    defaults.flags = FlagsRecord{true, false, false};
    VersionRecord read;
    uint64_t position = 0;
    ASSERT_TRUE(buffer.ReadVersionRecord(position, read, defaults));
    EXPECT_EQ(position, static_cast<uint64_t>(buffer.Count()));
    EXPECT_EQ(read.version.ToString(), "4.0.0-rc.2+11");
    EXPECT_FALSE(read.flags.flag1);
    EXPECT_TRUE(read.flags.flag3);

    // Missing fields come from the defaults; missing flags inside field 2 too.
    const BytesBuffer onlyFlag2 = Make({0x0C, 0x00, 0x02, 0x02, 0x00, 0x02, 0x01, 0x00, 0x00});
    position = 0;
    VersionRecord partial;
    ASSERT_TRUE(onlyFlag2.ReadVersionRecord(position, partial, defaults));
    EXPECT_EQ(partial.version.ToString(), "2.0.0");
    EXPECT_TRUE(partial.flags.flag1);
    EXPECT_TRUE(partial.flags.flag2);
    EXPECT_FALSE(partial.flags.flag3);

    // The last row has a 13-byte text starting with the digits 80280802800, well above 2147483647,
    // the largest 31-bit number. It must be refused, not wrapped to a smaller version.
    struct Refused {
        const char* name;
        Bytes bytes;
    } refused[] = {
        {"unknown field", {0x08, 0x00, 0x03, 0, 0, 0, 1, 0x00}},
        {"not a version", {0x0B, 0x00, 0x01, 0, 0, 0, 3, 'a', 'b', 'c', 0x00}},
        {"no stop", {0x0B, 0x00, 0x01, 0, 0, 0, 1, '3'}},
        // Found by fuzzing: a major number beyond 31 bits.
        {"overflowing major", {0x0B, 0x00, 0x01, 0, 0, 0, 0x0D, '8', '0', '2', '8', '0', '8', '0', '2', '8', '0', '0', '^', 0, 0}},
    };
    for (const Refused& c : refused) {
        SCOPED_TRACE(c.name);
        VersionRecord out;
        // A marker value. It must survive the failed read, so a caller keeps its former record
        // when the input is refused.
        out.version.FromString("9.9.9");
        position = 0;
        EXPECT_FALSE(Make(c.bytes).ReadVersionRecord(position, out, defaults));
        EXPECT_EQ(out.version.ToString(), "9.9.9");
    }
}

// ---------------------------------------------------------------- interoperability

// The reference record of record_interop.py, written with our writers.
BytesBuffer WriteReferenceRecord() {
    // The bytes are compared one for one with those the Python script writes, so a change of
    // value, id or field order here has to be made there as well.
    BytesBuffer b;
    const std::string name = "camera-Z\xC3\x9CL";
    std::string blob;
    // Holds each possible byte once, zero included, so the string must be carried by its length
    // and not end at a terminator, and must not be treated as text.
    for (int i = 0; i < 256; ++i) {
        blob += static_cast<char>(i);
    }
    b.WriteFieldBegin<TType::I32>(FieldHeader{0, 1});
    b.WriteI32(-123456);
    b.WriteFieldBegin<TType::I64>(FieldHeader{0, 2});
    b.WriteI64(-1234567890123456789LL);
    b.WriteFieldBegin<TType::String>(FieldHeader{0, 3});
    b.WriteBinary(name);
    b.WriteFieldBegin<TType::String>(FieldHeader{0, 4});
    b.WriteBinary(blob);
    b.WriteFieldBegin<TType::Struct>(FieldHeader{0, 5});
    {
        b.WriteFieldBegin<TType::I32>(FieldHeader{0, 1});
        b.WriteI32(7);
        b.WriteFieldBegin<TType::String>(FieldHeader{0, 2});
        b.WriteBinary(std::string("inner"));
        b.WriteFieldBegin<TType::List>(FieldHeader{0, 3});
        // Elements of a structure list have no field header of their own. Each starts directly
        // with its first field and ends with its own stop byte.
        b.WriteListBegin(2);
        const std::pair<int16_t, double> points[] = {{1, 2.5}, {-3, -0.125}};
        for (const auto& [x, y] : points) {
            b.WriteFieldBegin<TType::I16>(FieldHeader{0, 1});
            b.WriteI16(x);
            b.WriteFieldBegin<TType::Double>(FieldHeader{0, 2});
            b.WriteDouble(y);
            b.WriteFieldStop();
        }
        // Closes the nested structure; the list inside it needs no end mark because its count says
        // where it ends.
        b.WriteFieldStop();
    }
    b.WriteFieldBegin<TType::List>(FieldHeader{0, 6});
    b.WriteListBegin(ListHeader{8, 4});
    // The smallest value is written as a subtraction because the literal 2147483648 does not fit
    // an int, and all entries of this list must have the same type.
    for (int32_t v : {1, -2, 2147483647, -2147483647 - 1}) {
        b.WriteI32(v);
    }
    b.WriteFieldBegin<TType::Set>(FieldHeader{0, 7});
    b.WriteSetBegin(ListHeader{11, 2});
    b.WriteBinary(std::string("a"));
    b.WriteBinary(std::string("bb"));
    b.WriteFieldBegin<TType::Map>(FieldHeader{0, 8});
    b.WriteMapBegin(MapHeader{11, 15, 2});
    b.WriteBinary(std::string("k1"));
    b.WriteListBegin(ListHeader{8, 2});
    b.WriteI32(1);
    b.WriteI32(2);
    b.WriteBinary(std::string("k2"));
    // An empty list still writes its element type and a count of 0, which here makes up the whole
    // value of k2.
    b.WriteListBegin(ListHeader{8, 0});
    b.WriteFieldBegin<TType::Bool>(FieldHeader{0, 9});
    b.WriteBool(true);
    b.WriteFieldBegin<TType::Double>(FieldHeader{0, 10});
    b.WriteDouble(0.25);
    b.WriteFieldBegin<TType::Byte>(FieldHeader{0, 11});
    b.WriteByte(-5);
    b.WriteFieldStop();
    return b;
}

// Gives each test its own temporary folder and a way to run the Python script. Where
// python3-thrift is absent the tests are skipped, not failed.
class PythonThriftPeer : public ::testing::Test {
protected:
    void SetUp() override {
        // The interpreter is looked for first, so the import is tried through the shell only if it
        // can be executed.
        if (access("/usr/bin/python3", X_OK) != 0 ||
            std::system("/usr/bin/python3 -c 'import thrift.protocol.TBinaryProtocol' >/dev/null 2>&1") != 0) {
            GTEST_SKIP() << "python3-thrift is not installed";
        }
        // A writable array, because mkdtemp replaces the six X characters in place with the name
        // it has chosen.
        char pattern[] = "/tmp/zidud-record-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
        script_ = testpaths::SourcePath("zidud/tests/record_interop.py");
        ASSERT_TRUE(std::filesystem::exists(script_)) << script_;
    }
    void TearDown() override {
        // TearDown also runs after a skip in SetUp, when no folder has been made and the name is
        // still empty.
        if (!folder_.empty()) {
            std::error_code ignored;
            // The overload with an error code does not throw, so a failed clean-up does not turn
            // into a test failure.
            std::filesystem::remove_all(folder_, ignored);
        }
    }
    int RunPeer(const std::string& mode, const std::string& file) {
        const std::string command = "/usr/bin/python3 '" + script_ + "' " + mode + " '" + file + "'";
        const int status = std::system(command.c_str());
        // The value from system is a wait status, not the exit code. A peer that did not exit
        // normally gives -1, which equals neither the 0 nor the 1 the tests expect.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string folder_;
    std::string script_;
};

TEST_F(PythonThriftPeer, OurReaderReadsThriftBytesAndSkipsUnknownFields) {
    const std::string file = folder_ + "/from-thrift.bin";
    ASSERT_EQ(RunPeer("write", file), 0);
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Built with an explicit length, as the data contains zero bytes.
    const BytesBuffer buffer(bytes.data(), static_cast<int32_t>(bytes.size()));

    // Known fields: 1 (i32), 3 (string) and 5 (structure with i32, string and a list of points).
    uint64_t position = 0;
    int32_t count = 0;
    std::string name;
    int32_t innerId = 0;
    std::string innerLabel;
    int skipped = 0;
    for (;;) {
        FieldHeader header;
        ASSERT_TRUE(buffer.ReadFieldBegin(position, header));
        if (header.type == 0) {
            break;
        }
        // Picks the reader by id alone. An id matched to the wrong reader would shift the position
        // and upset the fields after it.
        if (header.id == 1) {
            ASSERT_TRUE(buffer.ReadI32(position, count));
        } else if (header.id == 3) {
            ASSERT_TRUE(buffer.ReadBinary(position, name));
        } else if (header.id == 5) {
            for (;;) {
                FieldHeader inner;
                ASSERT_TRUE(buffer.ReadFieldBegin(position, inner));
                if (inner.type == 0) {
                    break;
                }
                if (inner.id == 1) {
                    ASSERT_TRUE(buffer.ReadI32(position, innerId));
                } else if (inner.id == 2) {
                    ASSERT_TRUE(buffer.ReadBinary(position, innerLabel));
                } else {
                    ListHeader points;
                    ASSERT_TRUE(buffer.ReadListBegin(position, points));
                    EXPECT_EQ(points.elementType, 12);
                    ASSERT_EQ(points.count, 2);
                    for (int i = 0; i < points.count; ++i) {
                        // Elements are skipped by the element type from the list header, here 12,
                        // which steps over each point up to and including its stop byte.
                        ASSERT_TRUE(buffer.Skip(position, points.elementType));
                    }
                }
            }
        } else {
            // Steps over a value whose meaning is unknown here, leaving the position on the next
            // field header. The type alone has to be enough for that.
            ASSERT_TRUE(buffer.Skip(position, header.type)) << "field " << header.id;
            ++skipped;
        }
    }
    EXPECT_EQ(position, bytes.size());
    EXPECT_EQ(count, -123456);
    EXPECT_EQ(name, "camera-Z\xC3\x9CL");
    EXPECT_EQ(innerId, 7);
    EXPECT_EQ(innerLabel, "inner");
    // The record has 11 fields, of which 1, 3 and 5 are read above.
    EXPECT_EQ(skipped, 8);  // i64, binary, list, set, map, bool, double, byte

    // The whole record skips as one structure, and our writer produces the same bytes.
    position = 0;
    // The top-level record has the same form as a nested structure, fields followed by a stop
    // byte, so type 12 covers it.
    ASSERT_TRUE(buffer.Skip(position, 12));
    EXPECT_EQ(position, bytes.size());
    const BytesBuffer ours = WriteReferenceRecord();
    EXPECT_EQ(Contents(ours), Bytes(bytes.begin(), bytes.end()));
}

TEST_F(PythonThriftPeer, ThriftReadsOurBytes) {
    const std::string file = folder_ + "/from-zidud.bin";
    const BytesBuffer ours = WriteReferenceRecord();
    {
        // The inner block closes the stream, and so flushes it, before the peer opens the file.
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(ours.UnderlyingBuffer()), ours.Count());
    }
    EXPECT_EQ(RunPeer("check", file), 0);

    // The check is real: a record with one changed value is refused.
    BytesBuffer altered = WriteReferenceRecord();
    // Bytes 0 to 2 are the field header and 3 to 6 the value, so index 6 is its lowest byte.
    // Flipping the last bit turns -123456 into -123455, and the record stays well formed.
    altered[6] ^= 1;  // inside the value of field 1
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(altered.UnderlyingBuffer()), altered.Count());
    }
    // Exactly 1 is expected, so a peer that ended abnormally, reported as -1, does not pass for a
    // refusal.
    EXPECT_EQ(RunPeer("check", file), 1);
}

// One value of the typed table: read with our typed reader and compared bit for bit,
// then written with our typed writer.
struct TypedValue {
    const char* name;
    // Advances the position like any reader and returns true only if the read worked and the value
    // matches.
    std::function<bool(const BytesBuffer&, uint64_t&)> readsAsExpected;
    std::function<bool(BytesBuffer&)> write;
};

template <class T>
bool SameBits(T a, T b) {
    // Comparing with == would accept 0.0 for -0.0; comparing the memory also sees the sign bit.
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// T is deduced from both member pointers and the expected value together, so a reader and writer
// of different types, or a constant of another type, do not compile.
template <class T>
TypedValue Typed(const char* name, bool (BytesBuffer::*read)(uint64_t&, T&) const noexcept,
                 bool (BytesBuffer::*write)(T) noexcept, T expected) {
    // The lambdas capture by copy, because they are called from the table long after this function
    // has returned.
    return {name,
            [=](const BytesBuffer& b, uint64_t& p) {
                T value{};
                return (b.*read)(p, value) && SameBits(value, expected);
            },
            [=](BytesBuffer& b) { return (b.*write)(expected); }};
}

TEST_F(PythonThriftPeer, TypedReadersAndWritersMatchThriftValues) {
    using L64 = std::numeric_limits<int64_t>;
    using LD = std::numeric_limits<double>;
    using LF = std::numeric_limits<float>;
    // Compares by value, which is enough here: unlike the floating-point types, two equal int8_t
    // values have the same bits.
    auto byteValue = [](int8_t expected) {
        return TypedValue{"byte",
                          [=](const BytesBuffer& b, uint64_t& p) {
                              int8_t value = 0;
                              return b.ReadByte(p, value) && value == expected;
                          },
                          [=](BytesBuffer& b) { return b.WriteByte(expected); }};
    };
    // Same order as the peer's value table.
    const TypedValue table[] = {
        Typed("i64 min", &BytesBuffer::ReadI64, &BytesBuffer::WriteI64, L64::min()),
        Typed("i64 -1", &BytesBuffer::ReadI64, &BytesBuffer::WriteI64, int64_t{-1}),
        Typed("i64 max", &BytesBuffer::ReadI64, &BytesBuffer::WriteI64, L64::max()),
        Typed("i64 byte order", &BytesBuffer::ReadI64, &BytesBuffer::WriteI64, int64_t{0x0102030405060708}),
        Typed("double -0", &BytesBuffer::ReadDouble, &BytesBuffer::WriteDouble, -0.0),
        Typed("double denormal", &BytesBuffer::ReadDouble, &BytesBuffer::WriteDouble, LD::denorm_min()),
        Typed("double max", &BytesBuffer::ReadDouble, &BytesBuffer::WriteDouble, LD::max()),
        Typed("double -1234.5", &BytesBuffer::ReadDouble, &BytesBuffer::WriteDouble, -1234.5),
        Typed("double 1/3", &BytesBuffer::ReadDouble, &BytesBuffer::WriteDouble, 1.0 / 3.0),
        Typed("float 1.5", &BytesBuffer::ReadFloat, &BytesBuffer::WriteFloat, 1.5f),
        Typed("float -0", &BytesBuffer::ReadFloat, &BytesBuffer::WriteFloat, -0.0f),
        Typed("float max", &BytesBuffer::ReadFloat, &BytesBuffer::WriteFloat, LF::max()),
        Typed("float denormal", &BytesBuffer::ReadFloat, &BytesBuffer::WriteFloat, LF::denorm_min()),
        Typed("float -2.75", &BytesBuffer::ReadFloat, &BytesBuffer::WriteFloat, -2.75f),
        Typed("i16 min", &BytesBuffer::ReadI16, &BytesBuffer::WriteI16, int16_t{-32768}),
        Typed("i16 max", &BytesBuffer::ReadI16, &BytesBuffer::WriteI16, int16_t{32767}),
        Typed("i16 -1", &BytesBuffer::ReadI16, &BytesBuffer::WriteI16, int16_t{-1}),
        Typed("i16 byte order", &BytesBuffer::ReadI16, &BytesBuffer::WriteI16, int16_t{0x0102}),
        byteValue(-128),
        byteValue(127),
        byteValue(-1),
        byteValue(0),
    };
    const std::string file = folder_ + "/values.bin";
    ASSERT_EQ(RunPeer("values", file), 0);
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const BytesBuffer theirs(bytes.data(), static_cast<int32_t>(bytes.size()));
    BytesBuffer ours;
    uint64_t position = 0;
    // The values stand in the file one after another without headers or names, so the table's
    // order is what links an entry to its bytes. A reader that consumed the wrong width would make
    // the entries after it fail too.
    for (const TypedValue& value : table) {
        SCOPED_TRACE(value.name);
        const uint64_t start = position;
        EXPECT_TRUE(value.readsAsExpected(theirs, position)) << "at byte " << start;
        EXPECT_TRUE(value.write(ours));
        // Both sides must have advanced equally after each entry, which names the first value
        // whose written width differs from the one read.
        EXPECT_EQ(static_cast<uint64_t>(ours.Count()), position);
    }
    // Four i64, five doubles, five floats, four i16 and four bytes take 32 + 40 + 20 + 8 + 4 = 104
    // bytes, and none may be left over.
    EXPECT_EQ(position, bytes.size());
    EXPECT_EQ(Contents(ours), Bytes(bytes.begin(), bytes.end()));
}

}  // namespace

}  // namespace record_encoding_test
