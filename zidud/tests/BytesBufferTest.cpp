// BytesBuffer: construction, the growth table, views and read-only buffers,
// insert/append/resize, the escaped text form and disposal.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "ZIDUD.BytesBuffer.hpp"

namespace bytes_buffer_test {

namespace {

using namespace VivedOzuzoveDezezazudNs;

// Copies exactly Count() bytes, so spare capacity never takes part in a comparison. Call it only
// on an instanced buffer: after Dispose the count is -1 and the pointer is null, which would give
// an invalid range.
std::vector<uint8_t> Bytes(const BytesBuffer& buffer) {
    const uint8_t* data = buffer.UnderlyingBuffer();
    return std::vector<uint8_t>(data, data + buffer.Count());
}

TEST(BytesBuffer, Constructors) {
    struct Case {
        const char* name;
        // Held by value and constructed in place by the table below. A copy made on the way would
        // own its bytes, and the rows that expect owns to be false would fail.
        BytesBuffer buffer;
        int32_t length;
        int32_t capacity;
        bool owns;
    };
    uint8_t external[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    uint8_t one = 0x42;
    // Owned storage has a minimum capacity of 10, so size 5 gets 10 while size 12 gets 12. With
    // three arguments the last one is the view's capacity, and -1 stands for the length. With four
    // arguments the third is the ownership mode and the fourth the read-only flag.
    Case cases[] = {
        {"default", BytesBuffer(), 0, 10, true},
        {"size 5", BytesBuffer(5), 5, 10, true},
        {"size 0", BytesBuffer(0), 0, 10, true},
        {"size 12", BytesBuffer(12), 12, 12, true},
        {"copied bytes", BytesBuffer("abc", 3), 3, 10, true},
        {"view", BytesBuffer(external, 4, 8), 4, 8, false},
        {"view, capacity = length", BytesBuffer(external, 4, -1), 4, 4, false},
        {"one byte", BytesBuffer(one), 1, 1, false},
        {"borrowed", BytesBuffer(external, 8, 2, true), 8, 8, false},
    };
    // Iterates by reference because copying a Case would also copy its buffer, and copies always
    // come out owning.
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.buffer.IsInstanced());
        EXPECT_EQ(c.buffer.Count(), c.length);
        EXPECT_EQ(c.buffer.GetCapacity(), c.capacity);
        EXPECT_EQ(c.buffer.OwnsStorage(), c.owns);
        if (c.owns) {
            // Limited to owning rows: the spare part of a view is the caller's memory, here the
            // nonzero rest of external.
            for (int32_t i = c.length; i < c.capacity; ++i) {
                EXPECT_EQ(c.buffer.UnderlyingBuffer()[i], 0);  // spare storage reads as zeros
            }
        }
    }
    // These indexes rely on the row order above: 1 is "size 5" and 8 is "borrowed".
    EXPECT_EQ(Bytes(cases[1].buffer), std::vector<uint8_t>(5, 0));
    EXPECT_TRUE(cases[8].buffer.IsReadOnly());

    // Bad arguments still produce an object, but one that is not instanced, so callers have to ask
    // IsInstanced() after construction.
    EXPECT_FALSE(BytesBuffer(-1).IsInstanced());
    EXPECT_FALSE(BytesBuffer(nullptr, 3).IsInstanced());
    EXPECT_FALSE(BytesBuffer("abc", -1).IsInstanced());
    EXPECT_FALSE(BytesBuffer(static_cast<uint8_t*>(nullptr), 1, 1).IsInstanced());
    EXPECT_FALSE(BytesBuffer(external, 0, 0).IsInstanced());
    EXPECT_FALSE(BytesBuffer(external, 4, 2).IsInstanced());  // capacity below the length
    EXPECT_FALSE(BytesBuffer(static_cast<uint8_t*>(nullptr), 1, 1, false).IsInstanced());

    // A copy owns its bytes and is writable whatever the source's flags.
    BytesBuffer copy(cases[8].buffer);
    EXPECT_TRUE(copy.OwnsStorage());
    EXPECT_FALSE(copy.IsReadOnly());
    EXPECT_EQ(Bytes(copy), std::vector<uint8_t>(external, external + 8));
}

// A buffer built from bytes (or copied from another) holds exactly those
// bytes, and its spare storage reads as zeros even where the allocator hands
// back memory that held other bytes.
TEST(BytesBuffer, CopiesHoldExactlyTheBytes) {
    // 9, 10 and 11 straddle the minimum capacity of 10, 0 leaves nothing but spare storage, and
    // the large counts go far beyond the minimum.
    for (const int32_t count : {0, 1, 9, 10, 11, 4096, 1 << 20}) {
        SCOPED_TRACE(count);
        std::string source(static_cast<std::size_t>(count), '\0');  // data() is never null
        for (int32_t i = 0; i < count; ++i) {
            // The shifted term makes neighbouring 256-byte blocks differ. Without it i * 7 would
            // repeat every 256 bytes; with it index 0 gives 1 and index 256 gives 2, so a block
            // copied from the wrong offset shows up.
            source[static_cast<std::size_t>(i)] = static_cast<char>(i * 7 + (i >> 8) + 1);
        }
        const int32_t capacity = count > 10 ? count : 10;
        // Storage of the size the buffer asks for, dirtied and given back.
        void* dirty = std::malloc(static_cast<std::size_t>(capacity));
        ASSERT_NE(dirty, nullptr);
        std::memset(dirty, 0xA5, static_cast<std::size_t>(capacity));
        std::free(dirty);

        const BytesBuffer built(source.data(), count);
        const BytesBuffer copied(built);
        for (const BytesBuffer* buffer : {&built, &copied}) {
            ASSERT_TRUE(buffer->IsInstanced());
            EXPECT_EQ(buffer->Count(), count);
            EXPECT_EQ(buffer->GetCapacity(), capacity);
            EXPECT_TRUE(Bytes(*buffer) == std::vector<uint8_t>(source.begin(), source.end()));
            for (int32_t i = count; i < capacity; ++i) {
                ASSERT_EQ(buffer->UnderlyingBuffer()[i], 0) << i;
            }
        }
        // The spare storage becomes content as zeros.
        BytesBuffer grown(source.data(), count);
        // Raises the count to the full capacity without writing content. For count 9 one zero
        // follows the source bytes, for count 0 there are ten zeros, and from 10 upwards nothing
        // is added.
        ASSERT_TRUE(grown.EnlargeToCapacity(capacity));
        EXPECT_EQ(Bytes(grown), [&] {
            std::vector<uint8_t> expected(source.begin(), source.end());
            expected.resize(static_cast<std::size_t>(capacity), 0);
            return expected;
        }());
    }
}

TEST(BytesBuffer, HandedOverStorageIsFreed) {
    // Ownership 1 hands malloc'ed memory to the buffer (ASan reports a leak otherwise).
    auto* memory = static_cast<uint8_t*>(std::malloc(16));
    std::memset(memory, 7, 16);
    BytesBuffer buffer(memory, 16, 1, false);
    EXPECT_TRUE(buffer.OwnsStorage());
    // The 16 handed-over bytes are all in use, so this append needs larger storage, which a view
    // would have to refuse.
    EXPECT_TRUE(buffer.Append("x", 1));  // owned storage may grow
    EXPECT_EQ(buffer.Count(), 17);
}

TEST(BytesBuffer, EnsureCapacityGrowthTable) {
    struct Case {
        int32_t request;
        int32_t capacity;
    } cases[] = {{5, 10}, {10, 10}, {11, 20}, {19, 20}, {20, 40}, {21, 40}, {41, 80}, {100, 160}};
    // A request that already fits changes nothing, so 10 stays at 10. Otherwise the capacity
    // doubles until it is strictly greater than the request: 20 ends at 40, not 20, and 100 goes
    // through 20, 40 and 80 to 160.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        BytesBuffer buffer;
        ASSERT_TRUE(buffer.EnsureCapacity(c.request));
        EXPECT_EQ(buffer.GetCapacity(), c.capacity);
        for (int32_t i = 0; i < buffer.GetCapacity(); ++i) {
            ASSERT_EQ(buffer.UnderlyingBuffer()[i], 0);
        }
    }
    // From an emptied capacity of 0 the growth still ends.
    BytesBuffer empty;
    // Trimming an empty buffer leaves capacity 0, where doubling alone would stay at 0 forever.
    ASSERT_TRUE(empty.TrimToSize());
    EXPECT_EQ(empty.GetCapacity(), 0);
    EXPECT_TRUE(empty.EnsureCapacity(3));
    EXPECT_GT(empty.GetCapacity(), 3);
}

TEST(BytesBuffer, ViewsCannotGrow) {
    uint8_t memory[4] = {1, 2, 3, 4};
    // Length equals capacity here, so every write below would need storage the view cannot
    // replace. Each one must return false and leave count and capacity as they were.
    BytesBuffer view(memory, 4, 4);
    const uint8_t five = 5;
    EXPECT_FALSE(view.Append(&five, 1));
    EXPECT_FALSE(view.EnsureCapacity(5));
    EXPECT_FALSE(view.Insert(0, five));
    EXPECT_FALSE(view.Resize(6));
    EXPECT_FALSE(view.WriteI32(7));
    EXPECT_EQ(view.Count(), 4);
    EXPECT_EQ(view.GetCapacity(), 4);
    EXPECT_TRUE(view.EnsureCapacity(4));

    uint8_t roomy[8] = {9, 9, 9, 9, 9, 9, 9, 9};
    BytesBuffer part(roomy, 2, 8);
    EXPECT_TRUE(part.Append(&five, 1));  // fits the spare capacity
    // WriteI16 stores the most significant byte first, hence 1 then 2. Insert of an integer uses
    // the opposite order.
    EXPECT_TRUE(part.WriteI16(0x0102));
    EXPECT_EQ(Bytes(part), (std::vector<uint8_t>{9, 9, 5, 1, 2}));

    view.Dispose();
    EXPECT_EQ(memory[0], 1);  // the wrapped memory is left alone
    // A count of -1 marks a disposed buffer, as distinct from an empty one with count 0.
    EXPECT_EQ(view.Count(), -1);

    uint8_t none[1] = {0};
    BytesBuffer zero(none, 0, 1);
    EXPECT_FALSE(zero.EnsureCapacity(2));
}

TEST(BytesBuffer, Insert) {
    BytesBuffer buffer("AB", 2);
    const uint8_t xyz[3] = {0x58, 0x59, 0x5A};
    EXPECT_TRUE(buffer.Insert(1, xyz, 3));
    EXPECT_EQ(Bytes(buffer), (std::vector<uint8_t>{0x41, 0x58, 0x59, 0x5A, 0x42}));
    // Inserting zero bytes is reported as a failure, not as a successful no-op.
    EXPECT_FALSE(buffer.Insert(1, xyz, 0));
    EXPECT_FALSE(buffer.Insert(1, static_cast<const void*>(nullptr), 2));
    const uint8_t end = 0x21;
    EXPECT_TRUE(buffer.Insert(5, end));  // at the length: appends
    // The count is 6 by now, so index 6 would be the last valid position and 7 would leave a gap.
    EXPECT_FALSE(buffer.Insert(7, end));
    EXPECT_FALSE(buffer.Insert(-1, end));
    EXPECT_EQ(buffer.ToString(), "AXYZB!");
    const uint32_t word = 0x64636261;  // least significant byte first
    EXPECT_TRUE(buffer.Insert(0, word));
    EXPECT_EQ(buffer.ToString(), "abcdAXYZB!");
    // Inserting bytes of the buffer itself while it grows.
    for (int i = 0; i < 4; ++i) {
        // The source pointer refers to the very storage that Insert may replace and whose contents
        // it shifts, so the bytes must survive both. Each round doubles the content: 10, 20, 40,
        // 80, 160.
        ASSERT_TRUE(buffer.Insert(0, buffer.UnderlyingBuffer(), buffer.Count()));
    }
    EXPECT_EQ(buffer.Count(), 160);
    EXPECT_EQ(buffer.ToString().substr(0, 20), "abcdAXYZB!abcdAXYZB!");
}

TEST(BytesBuffer, ResizeAppendClear) {
    BytesBuffer buffer("abcdef", 6);
    EXPECT_TRUE(buffer.Resize(3));
    EXPECT_EQ(buffer.ToString(), "abc");
    // 12 exceeds the capacity of 10, so the growth rule applies and gives 20.
    EXPECT_TRUE(buffer.Resize(12));
    EXPECT_EQ(buffer.Count(), 12);
    EXPECT_EQ(buffer.GetCapacity(), 20);
    EXPECT_EQ(buffer[11], 0);
    EXPECT_EQ(buffer[4], 0);  // the old bytes beyond the length are zeroed again
    EXPECT_FALSE(buffer.Resize(-1));
    // Exactly 40 still doubles past 40, since growth ends only above the request.
    EXPECT_TRUE(buffer.Resize(40));
    EXPECT_EQ(buffer.GetCapacity(), 80);
    // Clear also gives up grown storage and returns to the capacity of 10.
    EXPECT_TRUE(buffer.Clear());
    EXPECT_EQ(buffer.Count(), 0);
    EXPECT_EQ(buffer.GetCapacity(), 10);

    BytesBuffer grown;
    ASSERT_TRUE(grown.EnsureCapacity(39));
    ASSERT_EQ(grown.GetCapacity(), 40);
    EXPECT_TRUE(grown.Clear());
    EXPECT_EQ(grown.GetCapacity(), 10);

    // EnlargeToCapacity moves the count only within the existing capacity; 11 is refused instead
    // of causing growth.
    EXPECT_TRUE(grown.EnlargeToCapacity(10));
    EXPECT_EQ(grown.Count(), 10);
    EXPECT_FALSE(grown.EnlargeToCapacity(11));
    EXPECT_TRUE(grown.SetCapacity(0));
    EXPECT_EQ(grown.GetCapacity(), 10);
    // SetCapacity takes the value exactly, without the doubling used by EnsureCapacity.
    EXPECT_TRUE(grown.SetCapacity(12));
    EXPECT_EQ(grown.GetCapacity(), 12);
    EXPECT_TRUE(grown.SetCapacity(4));  // never below the length
    EXPECT_EQ(grown.GetCapacity(), 10);
}

TEST(BytesBuffer, AppendRange) {
    using Text = VivedOzuzoveDezezazudNs::String;
    Text text("abcdef");
    SharedPtr<BytesBuffer> destination = MakeShared<BytesBuffer>();
    // The start is inclusive and the end exclusive, so 2 to 4 of "abcdef" yields "cd".
    BytesBuffer::AppendRange(text, destination, 2, 4);
    EXPECT_EQ(destination->ToString(), "cd");
    struct Case {
        int32_t start;
        int32_t end;
    } refused[] = {{6, 7}, {3, 3}, {4, 2}, {-1, 2}, {2, -1}, {2, 9}};
    // AppendRange returns nothing, so a refusal shows only in the unchanged destination. Refused
    // are a start at the length, empty and reversed ranges, negative bounds, and an end past the
    // length, which is not clamped.
    for (const Case& c : refused) {
        SCOPED_TRACE(c.start);
        BytesBuffer::AppendRange(text, destination, c.start, c.end);
        EXPECT_EQ(destination->ToString(), "cd");
    }
    // An empty destination pointer must be tolerated without a crash.
    BytesBuffer::AppendRange(text, SharedPtr<BytesBuffer>(), 0, 2);
    BytesBuffer::AppendRange(text, destination, 0, 6);
    EXPECT_EQ(destination->ToString(), "cdabcdef");
}

TEST(BytesBuffer, ReadOnlyBufferNeverChanges) {
    uint8_t memory[3] = {1, 2, 3};
    BytesBuffer frozen(memory, 3, 2, true);
    const uint8_t byte = 9;
    EXPECT_FALSE(frozen.Insert(0, byte));
    EXPECT_FALSE(frozen.Append(&byte, 1));
    EXPECT_FALSE(frozen.Clear());
    EXPECT_FALSE(frozen.Resize(1));
    // Refused even though there is nothing to trim: the read-only flag decides, not whether the
    // call would change anything.
    EXPECT_FALSE(frozen.TrimToSize());
    EXPECT_FALSE(frozen.SetCapacity(20));
    EXPECT_FALSE(frozen.WriteByte(1));
    EXPECT_FALSE(frozen.WriteBinary("x"));
    EXPECT_EQ(Bytes(frozen), (std::vector<uint8_t>{1, 2, 3}));
    // The const reference selects the const indexer. The non-const one belongs to the writable
    // path, where the read-only condition is enforced, as IndexerContracts shows.
    const BytesBuffer& reading = frozen;
    EXPECT_EQ(reading[2], 3);
}

TEST(BytesBuffer, ToStringEscapes) {
    struct Case {
        std::vector<uint8_t> bytes;
        const char* text;
    } cases[] = {
        {{0x41, 0x0D, 0x0A, 0xFF}, "A<CR><LF><FF>"},
        {{0x00, 0x7F, 0x80, 0x20}, "<NUL><DEL><80> "},
        {{0x09, 0x0C, 0x1B, 0x1F}, "<TAB><NP><ESC><US>"},
        {{'~', '!', '0', 'z'}, "~!0z"},
    };
    // Control bytes become names in angle brackets, and bytes from 0x80 up become two uppercase
    // hex digits. As '<' itself is not escaped, the text cannot always be turned back into the
    // original bytes.
    for (const Case& c : cases) {
        BytesBuffer buffer(reinterpret_cast<const char*>(c.bytes.data()), static_cast<int32_t>(c.bytes.size()));
        EXPECT_EQ(buffer.ToString(), c.text);
    }
    // Every printable ASCII character stands for itself.
    std::string printable;
    // Stops before 0x7F, which is written as <DEL>.
    for (int c = 0x20; c < 0x7F; ++c) {
        printable += static_cast<char>(c);
    }
    EXPECT_EQ(BytesBuffer(printable.data(), static_cast<int32_t>(printable.size())).ToString(), printable);
}

TEST(BytesBuffer, EqualsCloneDispose) {
    BytesBuffer a("abc", 3);
    BytesBuffer b("abc", 3);
    // Gives b a capacity of 80 against 10 for a, which shows that equality looks at the content
    // and not at the capacity.
    ASSERT_TRUE(b.EnsureCapacity(50));
    EXPECT_TRUE(a.Equals(&b));
    BytesBuffer c("abd", 3);
    EXPECT_FALSE(a.Equals(&c));
    Object plain;
    EXPECT_FALSE(a.Equals(&plain));
    EXPECT_FALSE(a.Equals(nullptr));

    RawPtr clone = a.Clone();
    ASSERT_TRUE(clone);
    BytesBuffer* copy = clone.CastTo<BytesBuffer>();
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, &a);
    EXPECT_TRUE(copy->Equals(&a));

    // From here on a is disposed: queries return -1, null or empty results, and operations fail
    // quietly. Only the indexer ends the process, as the death test checks.
    a.Dispose();
    EXPECT_EQ(a.Count(), -1);
    EXPECT_EQ(a.GetCapacity(), -1);
    EXPECT_EQ(a.UnderlyingBuffer(), nullptr);
    EXPECT_FALSE(a.Clone());
    EXPECT_FALSE(a.Equals(&b));
    EXPECT_FALSE(a.Append("x", 1));
    EXPECT_EQ(a.ToString(), "");
    IDisposable& disposable = a;
    disposable.Dispose();  // twice is harmless
}

// EXPECT_DEATH matches only what the child writes to stderr, so stdout is redirected there first
// to catch a message printed on either stream. The redirection happens in the child and leaves the
// parent's output alone. The text is a regular expression, so parentheses in a condition need
// escaping.
#define EXPECT_CONTRACT_DEATH(statement, text)  \
    EXPECT_DEATH(                               \
        {                                       \
            dup2(STDERR_FILENO, STDOUT_FILENO); \
            statement;                          \
        },                                      \
        text)

TEST(BytesBufferDeathTest, IndexerContracts) {
    // The threadsafe style runs the test binary again for each death check, so the setup before
    // the statement is repeated in the child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    uint8_t memory[2] = {1, 2};
    BytesBuffer frozen(memory, 2, 2, true);
    EXPECT_CONTRACT_DEATH(frozen[0] = 5, "Condition <!isReadOnly_> violed in "
                                         "<references/VivedOzuzoveDezezazud/sources/BytesBuffer>");
    BytesBuffer buffer(2);
    // The index is checked against the count of 2, not the capacity of 10, so spare storage is out
    // of reach.
    EXPECT_CONTRACT_DEATH((void)buffer[2], "Condition <isAValidIndex\\(index\\)>");
    EXPECT_CONTRACT_DEATH((void)buffer[-1], "Condition <isAValidIndex\\(index\\)>");
    buffer.Dispose();
    // The instanced condition has to be tested before the index, because with a count of -1 the
    // index check would fail too and report the wrong condition.
    EXPECT_CONTRACT_DEATH((void)buffer[0], "Condition <likely\\(IsInstanced\\(\\)\\)>");
}

}  // namespace

}  // namespace bytes_buffer_test

#undef EXPECT_CONTRACT_DEATH
