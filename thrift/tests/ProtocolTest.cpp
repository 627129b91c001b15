// The binary protocol over scripted transports: message headers in both
// forms, the skip of every wire type with its byte count, the argument
// pattern (unknown fields, declared fields with another wire type), the
// limits on lengths, counts and nesting, one byte per read, the writers'
// bytes, and reads and writes through the transports' windows across their
// page ends.
#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "MemoryTransport.hpp"
#include "ScriptedTransport.hpp"
#include "Thrift.Protocol.hpp"

namespace protocol_test {

namespace {

using namespace thrifttest;
using Thrift::Protocol::ReadFailed;
using Thrift::Protocol::ReadOk;
using Thrift::Protocol::TArgumentField;
using Thrift::Protocol::TBasicBinaryProtocol;
using Thrift::Protocol::TBinaryMessage;
using Thrift::Protocol::ThriftBinaryLimits;
using Thrift::Protocol::ThriftBinaryProtocolOptions;
using Thrift::Transport::TTransport;
using VivedOzuzoveDezezazudNs::BytesBuffer;
using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::SharedPtr;
using VivedOzuzoveDezezazudNs::TType;
using VivedOzuzoveDezezazudNs::WaitToken;
using P = TBasicBinaryProtocol;

ThriftBinaryProtocolOptions Options(bool strictRead) {
    ThriftBinaryProtocolOptions options;
    options.strictRead = strictRead;
    return options;
}

TEST(ProtocolTest, MessageHeaders) {
    struct Row {
        const char* what;
        std::string bytes;
        bool strictRead;
        bool accepted;
        std::string name;
        int32_t sequenceId;
    };
    const Row rows[] = {
        {"strict call, empty name", Bytes({0x80, 1, 0, 1}) + I32(0) + I32(7), false, true, "", 7},
        {"strict call under strict read", Bytes({0x80, 1, 0, 1}) + Str("echo") + I32(-3), true, true, "echo", -3},
        {"bits 8 to 15 not examined", Bytes({0x80, 1, 0x5A, 1}) + Str("x") + I32(1), false, true, "x", 1},
        {"oneway taken as a call", Bytes({0x80, 1, 0, 4}) + Str("x") + I32(2), false, true, "x", 2},
        {"type 0 refused", Bytes({0x80, 1, 0, 0}) + Str("x") + I32(1), false, false, "", 0},
        {"reply refused", Bytes({0x80, 1, 0, 2}) + Str("x") + I32(1), false, false, "", 0},
        {"exception refused", Bytes({0x80, 1, 0, 3}) + Str("x") + I32(1), false, false, "", 0},
        {"type 5 refused", Bytes({0x80, 1, 0, 5}) + Str("x") + I32(1), false, false, "", 0},
        {"version 0x8002 refused", Bytes({0x80, 2, 0, 1}) + Str("x") + I32(1), false, false, "", 0},
        {"negative name length", Bytes({0x80, 1, 0, 1}) + I32(-1) + I32(1), false, false, "", 0},
        {"name above the limit", Bytes({0x80, 1, 0, 1}) + I32(1025) + std::string(1025, 'a') + I32(1), false, false, "",
         0},
        {"old form", Str("ping") + Bytes({1}) + I32(9), false, true, "ping", 9},
        {"old form oneway", Str("ping") + Bytes({4}) + I32(9), false, true, "ping", 9},
        {"old form under strict read", Str("ping") + Bytes({1}) + I32(9), true, false, "", 0},
        {"old form type 0", Str("ping") + Bytes({0}) + I32(9), false, false, "", 0},
        {"old form reply", Str("ping") + Bytes({2}) + I32(9), false, false, "", 0},
        {"old form exception", Str("ping") + Bytes({3}) + I32(9), false, false, "", 0},
        {"old form name above the limit", I32(5000) + std::string(5000, 'a') + Bytes({1}) + I32(9), false, false, "",
         0},
        {"truncated name", Bytes({0x80, 1, 0, 1}) + I32(4) + "ec", false, false, "", 0},
        {"truncated sequence id", Bytes({0x80, 1, 0, 1}) + Str("e") + Bytes({0, 0}), false, false, "", 0},
        {"empty input", "", false, false, "", 0},
    };
    for (const Row& row : rows) {
        for (int32_t perRead : {1 << 30, 1}) {
            ScriptedTransport transport(row.bytes, perRead);
            TBinaryMessage message;
            const bool accepted = P::ReadMessageBegin(Options(row.strictRead), transport, message, nullptr);
            EXPECT_EQ(accepted, row.accepted) << row.what << " per read " << perRead;
            if (row.accepted && accepted) {
                EXPECT_EQ(message.name, row.name) << row.what;
                EXPECT_EQ(message.type, 1) << row.what;
                EXPECT_EQ(message.sequenceId, row.sequenceId) << row.what;
                EXPECT_EQ(transport.Remaining(), 0u) << row.what;
            }
        }
    }
}

TEST(ProtocolTest, MessageHeaderWriters) {
    TBinaryMessage message{"add", 2, 258};
    ScriptedTransport strict("");
    ASSERT_TRUE(P::WriteMessageBegin(true, strict, message));
    EXPECT_EQ(strict.written, Bytes({0x80, 1, 0, 2}) + Str("add") + I32(258));
    ScriptedTransport old("");
    ASSERT_TRUE(P::WriteMessageBegin(false, old, message));
    EXPECT_EQ(old.written, Str("add") + Bytes({2}) + I32(258));
    // A failing first part writes nothing further.
    ScriptedTransport failing("");
    failing.failWritesAfter = 0;
    EXPECT_FALSE(P::WriteMessageBegin(true, failing, message));
    EXPECT_EQ(failing.writes.size(), 1u);
}

TEST(ProtocolTest, ValueWritersAndReadersRoundTrip) {
    ScriptedTransport out("");
    BytesBuffer binary("\x00\xff\x10", 3);
    ASSERT_TRUE(P::WriteByte(out, 0xfe) && P::WriteBool(out, true) && P::WriteI16(out, -2) &&
                P::WriteI32(out, 0x01020304) && P::WriteI64(out, -5) && P::WriteDouble(out, 0.5) &&
                P::WriteFloat(out, -1.25f) && P::WriteFieldBegin(out, TType::I32, 0x0102) && P::WriteFieldStop(out) &&
                P::WriteString(out, "hi") && P::WriteBinary(out, binary) && P::WriteListBegin(out, TType::I16, 2) &&
                P::WriteMapBegin(out, TType::String, TType::Bool, 1));
    EXPECT_EQ(out.written, Bytes({0xfe, 1, 0xff, 0xfe, 1, 2, 3, 4}) + I32(-1) + I32(-5) +
                               Bytes({0x3f, 0xe0, 0, 0, 0, 0, 0, 0, 0xbf, 0xa0, 0, 0, 8, 1, 2, 0}) + Str("hi") +
                               I32(3) + std::string("\x00\xff\x10", 3) + Bytes({6}) + I32(2) + Bytes({11, 2}) + I32(1));
    // Read back one byte per read.
    ScriptedTransport in(out.written, 1);
    uint8_t byte = 0;
    bool flag = false;
    int16_t i16 = 0;
    int32_t i32 = 0;
    int64_t i64 = 0;
    double d = 0;
    float f = 0;
    VivedOzuzoveDezezazudNs::FieldHeader field;
    VivedOzuzoveDezezazudNs::FieldHeader stop;
    std::string text;
    BytesBuffer readBinary;
    VivedOzuzoveDezezazudNs::ListHeader list;
    VivedOzuzoveDezezazudNs::MapHeader map;
    ASSERT_EQ(P::ReadByte(in, byte, nullptr), ReadOk);
    ASSERT_EQ(P::ReadBool(in, flag, nullptr), ReadOk);
    ASSERT_EQ(P::ReadI16(in, i16, nullptr), ReadOk);
    ASSERT_EQ(P::ReadI32(in, i32, nullptr), ReadOk);
    ASSERT_EQ(P::ReadI64(in, i64, nullptr), ReadOk);
    ASSERT_EQ(P::ReadDouble(in, d, nullptr), ReadOk);
    ASSERT_EQ(P::ReadFloat(in, f, nullptr), ReadOk);
    ASSERT_EQ(P::ReadFieldBegin(in, field, nullptr), ReadOk);
    ASSERT_EQ(P::ReadFieldBegin(in, stop, nullptr), ReadOk);
    ASSERT_EQ(P::ReadString(in, text, nullptr), ReadOk);
    ASSERT_EQ(P::ReadBinary(in, readBinary, nullptr), ReadOk);
    ASSERT_EQ(P::ReadListBegin(in, list, nullptr), ReadOk);
    ASSERT_EQ(P::ReadMapBegin(in, map, nullptr), ReadOk);
    EXPECT_EQ(byte, 0xfe);
    EXPECT_TRUE(flag);
    EXPECT_EQ(i16, -2);
    EXPECT_EQ(i32, 0x01020304);
    EXPECT_EQ(i64, -5);
    EXPECT_EQ(d, 0.5);
    EXPECT_EQ(f, -1.25f);
    EXPECT_EQ(field.type, 8);
    EXPECT_EQ(field.id, 0x0102);
    EXPECT_EQ(stop.type, 0);
    EXPECT_EQ(text, "hi");
    EXPECT_TRUE(readBinary.Equals(&binary));
    EXPECT_EQ(list.elementType, 6);
    EXPECT_EQ(list.count, 2);
    EXPECT_EQ(map.keyType, 11);
    EXPECT_EQ(map.valueType, 2);
    EXPECT_EQ(map.count, 1);
    EXPECT_EQ(in.Remaining(), 0u);
}

TEST(ProtocolTest, TruncatedValuesFail) {
    int16_t i16 = 0;
    int32_t i32 = 0;
    int64_t i64 = 0;
    uint8_t byte = 0;
    ScriptedTransport empty("");
    EXPECT_EQ(P::ReadByte(empty, byte, nullptr), ReadFailed);
    ScriptedTransport one(Bytes({1}), 1);
    EXPECT_EQ(P::ReadI16(one, i16, nullptr), ReadFailed);
    ScriptedTransport three(Bytes({1, 2, 3}), 1);
    EXPECT_EQ(P::ReadI32(three, i32, nullptr), ReadFailed);
    ScriptedTransport seven(Bytes({1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(P::ReadI64(seven, i64, nullptr), ReadFailed);
}

TEST(ProtocolTest, BinariesAndStrings) {
    struct Row {
        const char* what;
        std::string bytes;
        int32_t result;
        std::string value;
    };
    const std::string big(1024 * 1024 + 300 * 1024 + 17, 'q');
    const Row rows[] = {
        {"empty", I32(0), ReadOk, ""},
        {"negative length", I32(-1), ReadFailed, ""},
        {"short", I32(5) + "abc", ReadFailed, ""},
        {"exact", I32(3) + "abc", ReadOk, "abc"},
        {"beyond a growth step", I32(static_cast<int32_t>(big.size())) + big, ReadOk, big},
        {"above the limit", I32(1001) + std::string(1001, 'x'), ReadFailed, ""},
    };
    for (const Row& row : rows) {
        ThriftBinaryLimits rowLimits;
        rowLimits.maxBinaryLength = row.value.size() == big.size() ? static_cast<int32_t>(big.size()) : 1000;
        BytesBuffer binary(10);
        ScriptedTransport binaryIn(row.bytes, 7);
        EXPECT_EQ(P::ReadBinary(binaryIn, binary, nullptr, rowLimits), row.result) << row.what;
        if (row.result == ReadOk) {
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(binary.GetBuffer()), binary.Count()), row.value)
                << row.what;
        }
        // The shared form replaces the value only on success, with a buffer
        // of the bytes read that grows like any other.
        const SharedPtr<BytesBuffer> earlierBinary = MakeShared<BytesBuffer>("old", 3);
        SharedPtr<BytesBuffer> shared = earlierBinary;
        ScriptedTransport sharedIn(row.bytes, 7);
        EXPECT_EQ(P::ReadBinary(sharedIn, shared, nullptr, rowLimits), row.result) << row.what;
        ASSERT_TRUE(shared);
        if (row.result == ReadOk) {
            EXPECT_NE(shared.Get(), earlierBinary.Get());
            ASSERT_TRUE(shared->Append("!", 1)) << row.what;
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(shared->GetBuffer()), shared->Count()), row.value + "!")
                << row.what;
        } else {
            EXPECT_EQ(shared.Get(), earlierBinary.Get()) << row.what;
            EXPECT_EQ(shared->Count(), 3) << row.what;
        }
        // A string is read into in place: a longer earlier value leaves nothing behind.
        for (const std::string& earlier : {std::string("old"), std::string(big.size() + 5, 'o')}) {
            std::string text = earlier;
            ScriptedTransport textIn(row.bytes, 7);
            EXPECT_EQ(P::ReadString(textIn, text, nullptr, rowLimits), row.result) << row.what;
            if (row.result == ReadOk) {
                EXPECT_EQ(text, row.value) << row.what;
            }
        }
    }
}

TEST(ProtocolTest, AnnouncedLengthIsNotAllocatedAhead) {
    // A peer announcing 64 MiB and sending 10 bytes leaves a buffer of one growth step (1 MiB) at most.
    BytesBuffer binary(10);
    ScriptedTransport in(I32(64 * 1024 * 1024) + std::string(10, 'a'));
    EXPECT_EQ(P::ReadBinary(in, binary, nullptr), ReadFailed);
    EXPECT_LE(binary.GetCapacity(), 2 * 1024 * 1024);
}

// The page faults and the resident bytes of this process so far.
long MinorFaults() {
    rusage usage{};
    (void)::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

long long ResidentBytes() {
    long long pages[2] = {0, 0};
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm != nullptr) {
        (void)std::fscanf(statm, "%lld %lld", &pages[0], &pages[1]);
        std::fclose(statm);
    }
    return pages[1] * ::sysconf(_SC_PAGESIZE);
}

// A large value's read into each form, ok when the read and its value are.
struct LargeForm {
    const char* name;
    std::function<bool(TTransport&, int32_t)> read;
};
std::vector<LargeForm> LargeForms() {
    return {{"shared binary",
             [](TTransport& in, int32_t length) {
                 SharedPtr<BytesBuffer> value;
                 return P::ReadBinary(in, value, nullptr) == ReadOk && value && value->Count() == length;
             }},
            {"string", [](TTransport& in, int32_t length) {
                 std::string value;
                 return P::ReadString(in, value, nullptr) == ReadOk && value.size() == static_cast<size_t>(length);
             }}};
}

// A good call's large value lands in memory that the heap hands from call
// to call: reading an 8 MiB value again and again faults in nothing like
// its 2048 pages each time.
TEST(ProtocolTest, LargeValuesArriveWithoutFreshPages) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' allocators hand out fresh memory";
#endif
    constexpr int32_t Length = 8 * 1024 * 1024;
    constexpr int Reads = 8;
    // One input, read again from its start.
    ScriptedTransport in(I32(Length) + std::string(Length, 'v'));
    for (const LargeForm& form : LargeForms()) {
        // Two reads for the heap to settle, then the counted ones.
        for (int i = 0; i < 2; ++i) {
            in.position = 0;
            ASSERT_TRUE(form.read(in, Length)) << form.name;
        }
        const long before = MinorFaults();
        for (int i = 0; i < Reads; ++i) {
            in.position = 0;
            ASSERT_TRUE(form.read(in, Length)) << form.name;
        }
        const long perRead = (MinorFaults() - before) / Reads;
        EXPECT_LT(perRead, Length / 4096 / 8) << form.name << ": page faults per read";
    }
}

// A large value whose peer stops part-way gives its pages back at once: the
// process holds no more than before it, though the heap held nothing spare
// beforehand (so that the value had to fault its pages in).
TEST(ProtocolTest, AnAbandonedLargeValueGivesItsPagesBack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || !defined(__GLIBC__)
    GTEST_SKIP() << "the heap's spare pages are given back by glibc's malloc_trim";
#else
    constexpr int32_t MiB = 1024 * 1024;
    ScriptedTransport good(I32(24 * MiB) + std::string(24 * MiB, 'w'));
    ScriptedTransport in(I32(12 * MiB) + std::string(10 * MiB, 'p'));
    for (const LargeForm& form : LargeForms()) {
        // A larger good value first, so that the heap, not a mapping of its
        // own, serves values of this size.
        good.position = 0;
        ASSERT_TRUE(LargeForms()[0].read(good, 24 * MiB));
        (void)::malloc_trim(0);
        const long long before = ResidentBytes();
        in.position = 0;
        EXPECT_FALSE(form.read(in, 12 * MiB)) << form.name;
        EXPECT_EQ(in.Remaining(), 0u) << form.name;
        EXPECT_LT(ResidentBytes() - before, 4 * MiB) << form.name << ": resident bytes left behind";
    }
#endif
}

TEST(ProtocolTest, SkipConsumesExactlyOneValue) {
    struct Row {
        const char* what;
        int32_t type;
        std::string value;
        bool skipped;
    };
    const std::string nested = Bytes({11}) + I16(1) + Str("abc") + Bytes({12}) + I16(2) + Bytes({8}) + I16(1) +
                               I32(5) + Bytes({0}) + Bytes({0});
    const Row rows[] = {
        {"bool", 2, Bytes({1}), true},
        {"byte", 3, Bytes({9}), true},
        {"double", 4, std::string(8, 'd'), true},
        {"float", 5, std::string(4, 'f'), true},
        {"i16", 6, I16(3), true},
        {"i32", 8, I32(3), true},
        {"i64", 10, std::string(8, 'i'), true},
        {"string", 11, Str("hello"), true},
        {"list of three i32", 15, Bytes({8}) + I32(3) + I32(1) + I32(2) + I32(3), true},
        {"set of strings", 14, Bytes({11}) + I32(2) + Str("a") + Str(""), true},
        {"empty map", 13, Bytes({8, 11}) + I32(0), true},
        {"map i32 to string", 13, Bytes({8, 11}) + I32(1) + I32(7) + Str("v"), true},
        {"struct with string and nested struct", 12, nested, true},
        {"type 1", 1, "", false},
        {"type 7", 7, "", false},
        {"type 9", 9, "", false},
        {"type 16", 16, "", false},
        {"stop type", 0, "", false},
        {"struct with a type 7 field", 12, Bytes({7}) + I16(1), false},
        {"truncated string", 11, I32(4) + "ab", false},
        {"string above the limit", 11, I32(64 * 1024 * 1024 + 1), false},
        {"list above the count limit", 15, Bytes({2}) + I32(1024 * 1024 + 1), false},
        {"list of unknown type", 15, Bytes({7}) + I32(1) + Bytes({0}), false},
        // Negative counts are malformed, not empty.
        {"list with count -1", 15, Bytes({8}) + I32(-1), false},
        {"set with count -1", 14, Bytes({11}) + I32(-1), false},
        {"map with count -1", 13, Bytes({8, 11}) + I32(-1), false},
        {"list with count INT32_MIN", 15, Bytes({8}) + I32(INT32_MIN), false},
        {"list of lists, the inner one with count -1", 15, Bytes({15}) + I32(1) + Bytes({8}) + I32(-1), false},
    };
    for (const Row& row : rows) {
        for (int32_t perRead : {1 << 30, 1}) {
            // A trailing marker byte must be left unread.
            ScriptedTransport in(row.value + "Z", perRead);
            EXPECT_EQ(P::Skip(in, row.type, nullptr), row.skipped) << row.what;
            if (row.skipped) {
                EXPECT_EQ(in.Consumed(), row.value.size()) << row.what;
            }
        }
    }
}

// Connections that read with accounts of one budget: bytes are charged as
// they arrive (a declared length alone holds nothing), a value whose bytes
// would pass the budget fails and its message says so at its end, and the
// end of every message, completed or refused, gives its bytes back.
TEST(ProtocolTest, ArrivingValuesShareOneBudget) {
    constexpr int32_t MiB = 1024 * 1024;
    auto budget = std::make_shared<Thrift::Protocol::TReadBudget>(3 * MiB);
    Thrift::Protocol::TReadAccount first(budget);
    Thrift::Protocol::TReadAccount second(budget);
    auto read = [](Thrift::Protocol::TReadAccount& account, const std::string& input, int32_t perRead) {
        ThriftBinaryLimits limits;
        limits.account = &account;
        ScriptedTransport in(input, perRead);
        SharedPtr<BytesBuffer> value;
        return P::ReadBinary(in, value, nullptr, limits);
    };
    const std::string twoMiB = I32(2 * MiB) + std::string(2 * MiB, 'b');
    for (int32_t perRead : {1 << 30, 4096}) {
        SCOPED_TRACE(perRead);
        // 64 MiB announced, 100 bytes sent, then the peer stops.
        EXPECT_EQ(read(first, I32(64 * MiB) + std::string(100, 'd'), perRead), ReadFailed);
        EXPECT_EQ(budget->Held(), 100) << "only the bytes that arrived are held";
        EXPECT_FALSE(first.EndMessage()) << "a value that stops short is not refused";
        EXPECT_EQ(budget->Held(), 0);

        EXPECT_EQ(read(first, twoMiB, perRead), ReadOk);
        EXPECT_EQ(budget->Held(), 2 * MiB);
        EXPECT_EQ(read(second, twoMiB, perRead), ReadFailed) << "its bytes would pass the budget";
        EXPECT_LE(budget->Held(), 3 * MiB);
        EXPECT_TRUE(second.EndMessage());
        EXPECT_EQ(budget->Held(), 2 * MiB);
        EXPECT_FALSE(first.EndMessage());
        EXPECT_EQ(budget->Held(), 0);
    }
    // Completed messages give their bytes back: one after another, each
    // fits again.
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(read(second, twoMiB, 1 << 30), ReadOk) << i;
        EXPECT_FALSE(second.EndMessage());
    }
    EXPECT_EQ(budget->Held(), 0);
    // Without an account only the length limit holds.
    ScriptedTransport in(twoMiB + twoMiB);
    SharedPtr<BytesBuffer> value;
    EXPECT_EQ(P::ReadBinary(in, value, nullptr), ReadOk);
    EXPECT_EQ(P::ReadBinary(in, value, nullptr), ReadOk);
}

std::string Nested(int depth) {
    // depth lists of lists, the innermost empty.
    std::string bytes;
    for (int i = 0; i < depth - 1; ++i) {
        bytes += Bytes({15}) + I32(1);
    }
    return bytes + Bytes({15}) + I32(0);
}

TEST(ProtocolTest, SkipDepthIsBounded) {
    // The outer list is at depth 0: 64 levels are followed, a 65th fails.
    ScriptedTransport ok(Nested(64));
    EXPECT_TRUE(P::Skip(ok, 15, nullptr));
    EXPECT_EQ(ok.Remaining(), 0u);
    ScriptedTransport deep(Nested(65));
    EXPECT_FALSE(P::Skip(deep, 15, nullptr));
    // Structures nested without end fail at the limit instead of exhausting the stack.
    std::string structs;
    for (int i = 0; i < 100000; ++i) {
        structs += Bytes({12}) + I16(1);
    }
    ScriptedTransport endless(structs);
    EXPECT_FALSE(P::SkipStruct(endless, nullptr));
}

TEST(ProtocolTest, EmptyStructAndSkipStruct) {
    ScriptedTransport stop(Bytes({0}));
    EXPECT_EQ(P::ReadEmptyStruct(stop, nullptr), ReadOk);
    ScriptedTransport boolField(Bytes({2}) + I16(1) + Bytes({1, 0}));
    EXPECT_EQ(P::ReadEmptyStruct(boolField, nullptr), ReadOk);
    EXPECT_EQ(boolField.Consumed(), 5u);
    ScriptedTransport badField(Bytes({7}) + I16(1) + Bytes({0}));
    EXPECT_EQ(P::ReadEmptyStruct(badField, nullptr), ReadFailed);
    ScriptedTransport cut(Bytes({8}) + I16(1));
    EXPECT_EQ(P::ReadEmptyStruct(cut, nullptr), ReadFailed);
    ScriptedTransport skip(Bytes({11}) + I16(3) + Str("x") + Bytes({0}) + "Z");
    EXPECT_TRUE(P::SkipStruct(skip, nullptr));
    EXPECT_EQ(skip.Remaining(), 1u);
}

struct Arguments {
    int16_t small = -1;
    std::string name = "default";
};

int32_t ReadSmall(TTransport& t, void* s, WaitToken* token, const ThriftBinaryLimits&) {
    return P::ReadI16(t, static_cast<Arguments*>(s)->small, token);
}
int32_t ReadName(TTransport& t, void* s, WaitToken* token, const ThriftBinaryLimits& limits) {
    return P::ReadString(t, static_cast<Arguments*>(s)->name, token, limits);
}
const TArgumentField ArgumentFields[] = {{1, TType::I16, &ReadSmall}, {2, TType::String, &ReadName}};

TEST(ProtocolTest, ArgumentPattern) {
    struct Row {
        const char* what;
        std::string bytes;
        int32_t result;
        int16_t small;
        std::string name;
    };
    const Row rows[] = {
        {"both, in order", Bytes({6}) + I16(1) + I16(7) + Bytes({11}) + I16(2) + Str("n") + Bytes({0}), ReadOk, 7, "n"},
        {"reversed order", Bytes({11}) + I16(2) + Str("n") + Bytes({6}) + I16(1) + I16(7) + Bytes({0}), ReadOk, 7, "n"},
        {"none sent", Bytes({0}), ReadOk, -1, "default"},
        {"sent twice keeps the last", Bytes({6}) + I16(1) + I16(7) + Bytes({6}) + I16(1) + I16(8) + Bytes({0}), ReadOk,
         8, "default"},
        {"unknown id skipped", Bytes({10}) + I16(9) + std::string(8, 'x') + Bytes({6}) + I16(1) + I16(3) + Bytes({0}),
         ReadOk, 3, "default"},
        // A declared i16 sent as an i32 is skipped whole: the argument keeps its default.
        {"declared field with another wire type", Bytes({8}) + I16(1) + I32(0x00050006) + Bytes({0}), ReadOk, -1,
         "default"},
        {"declared string sent as a list", Bytes({15}) + I16(2) + Bytes({11}) + I32(1) + Str("z") + Bytes({0}), ReadOk,
         -1, "default"},
        {"unknown field of type 7", Bytes({7}) + I16(5) + Bytes({0}), ReadFailed, -1, "default"},
        {"truncated value", Bytes({6}) + I16(1), ReadFailed, -1, "default"},
        {"no stop byte", Bytes({6}) + I16(1) + I16(7), ReadFailed, 7, "default"},
        {"name above the limit", Bytes({11}) + I16(2) + I32(64 * 1024 * 1024 + 1), ReadFailed, -1, "default"},
        {"unknown list with count -1", Bytes({15}) + I16(9) + Bytes({8}) + I32(-1) + Bytes({6}) + I16(1) + I16(3) +
         Bytes({0}), ReadFailed, -1, "default"},
        {"declared string sent as a map with count -1", Bytes({13}) + I16(2) + Bytes({8, 8}) + I32(-1) + Bytes({0}),
         ReadFailed, -1, "default"},
    };
    for (const Row& row : rows) {
        for (int32_t perRead : {1 << 30, 1}) {
            Arguments arguments;
            ScriptedTransport in(row.bytes + "Z", perRead);
            EXPECT_EQ(P::ReadArguments(in, ArgumentFields, 2, &arguments, nullptr), row.result) << row.what;
            EXPECT_EQ(arguments.small, row.small) << row.what;
            EXPECT_EQ(arguments.name, row.name) << row.what;
            if (row.result == ReadOk) {
                EXPECT_EQ(in.Remaining(), 1u) << row.what;
            }
        }
    }
}

// Values read through the inline window of a memory transport and of a
// buffered transport, whose pages end inside values whatever the inner
// transport delivers per read, and through the virtual reads alone; and
// written through a write stage's window.
TEST(ProtocolTest, WindowedReadsAndWritesAcrossPageEnds) {
    constexpr int Rounds = 2000;
    auto encode = [](TTransport& out) {
        for (int i = 0; i < Rounds; ++i) {
            if (!(P::WriteByte(out, static_cast<uint8_t>(i)) && P::WriteI16(out, static_cast<int16_t>(-i)) &&
                  P::WriteI32(out, i * 65537) && P::WriteI64(out, -int64_t{i} << 33) &&
                  P::WriteString(out, std::string(static_cast<size_t>(i % 37), static_cast<char>('a' + i % 26))) &&
                  P::WriteFieldBegin(out, TType::List, static_cast<int16_t>(i)) &&
                  P::WriteListBegin(out, TType::I32, 2) && P::WriteI32(out, 1) && P::WriteI32(out, 2))) {
                return false;
            }
        }
        return P::WriteFieldStop(out);
    };
    ScriptedTransport out("");
    ASSERT_TRUE(encode(out));
    const std::string& wire = out.written;
    // The same values written inline into a stage's window give the same
    // bytes, handed on in few writes.
    ScriptedTransport staged("");
    {
        Thrift::Transport::TWriteStage stage(staged);
        ASSERT_TRUE(encode(stage) && stage.Drain(nullptr));
    }
    EXPECT_EQ(staged.written, wire);
    EXPECT_LT(staged.writes.size() * Thrift::Transport::TWriteStage::Capacity / 2, wire.size());

    auto decode = [](TTransport& in) -> ::testing::AssertionResult {
        for (int i = 0; i < Rounds; ++i) {
            uint8_t byte = 0;
            int16_t i16 = 0;
            int32_t i32 = 0;
            int64_t i64 = 0;
            std::string text;
            VivedOzuzoveDezezazudNs::FieldHeader field;
            if (P::ReadByte(in, byte, nullptr) != ReadOk || P::ReadI16(in, i16, nullptr) != ReadOk ||
                P::ReadI32(in, i32, nullptr) != ReadOk || P::ReadI64(in, i64, nullptr) != ReadOk ||
                P::ReadString(in, text, nullptr) != ReadOk || P::ReadFieldBegin(in, field, nullptr) != ReadOk ||
                !P::Skip(in, field.type, nullptr)) {
                return ::testing::AssertionFailure() << "read failed in round " << i;
            }
            if (byte != static_cast<uint8_t>(i) || i16 != static_cast<int16_t>(-i) || i32 != i * 65537 ||
                i64 != (-int64_t{i} << 33) ||
                text != std::string(static_cast<size_t>(i % 37), static_cast<char>('a' + i % 26)) ||
                field.id != static_cast<int16_t>(i)) {
                return ::testing::AssertionFailure() << "wrong value in round " << i;
            }
        }
        VivedOzuzoveDezezazudNs::FieldHeader stop;
        uint8_t beyond = 0;
        if (P::ReadFieldBegin(in, stop, nullptr) != ReadOk || stop.type != 0 ||
            P::ReadByte(in, beyond, nullptr) != ReadFailed) {
            return ::testing::AssertionFailure() << "the end is not where it was written";
        }
        return ::testing::AssertionSuccess();
    };

    MemoryTransport memory(wire);
    EXPECT_TRUE(decode(memory)) << "memory";
    EXPECT_EQ(memory.WindowCount(), 0);
    for (const int32_t perRead : {1 << 30, 1, 7, 4093}) {
        auto inner = MakeShared<ScriptedTransport>(wire, perRead);
        Thrift::Transport::TBufferedTransport buffered{SharedPtr<TTransport>(inner)};
        EXPECT_TRUE(decode(buffered)) << "buffered, " << perRead << " per read";
    }
    ScriptedTransport plain(wire, 5);
    EXPECT_TRUE(decode(plain)) << "no window";

    // A value cut short at the window's end fails, as at the stream's end.
    const std::string cut[] = {"", Bytes({1}), Bytes({1, 2, 3}), Bytes({1, 2, 3, 4, 5, 6, 7})};
    MemoryTransport noByte(cut[0]);
    MemoryTransport oneByte(cut[1]);
    MemoryTransport threeBytes(cut[2]);
    MemoryTransport sevenBytes(cut[3]);
    uint8_t byte = 0;
    int16_t i16 = 0;
    int32_t i32 = 0;
    int64_t i64 = 0;
    EXPECT_EQ(P::ReadByte(noByte, byte, nullptr), ReadFailed);
    EXPECT_EQ(P::ReadI16(oneByte, i16, nullptr), ReadFailed);
    EXPECT_EQ(P::ReadI32(threeBytes, i32, nullptr), ReadFailed);
    EXPECT_EQ(P::ReadI64(sevenBytes, i64, nullptr), ReadFailed);
}

}  // namespace

}  // namespace protocol_test
