// Memory storages, sequences and readers: block-level numbers, spare blocks, reader positions,
// and random operations checked against std::vector.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "MvInternal.h"
#include "MvTestSupport.h"

namespace mv_storage_test {

namespace {

// Free position of a storage (the address its next allocation starts at).
uint8_t* FreePos(const MvMemStorage* s)
{
    // Free space is counted back from the end of the top block: with 4068 of 4096 bytes free, the
    // next allocation starts at offset 28. The storage must have a top block.
    return reinterpret_cast<uint8_t*>(s->top) + s->block_size - s->free_space;
}

// Starts at the bottom block, not the top one, so blocks behind the current position that wait for
// reuse are counted too.
int CountBlocks(const MvMemStorage* s)
{
    int n = 0;
    for (const MvMemBlock* b = s->bottom; b; b = b->next) {
        n++;
    }
    return n;
}

// Blocks form a closed ring without a null end, so the walk stops on coming back to the first
// block. An empty sequence has no ring and is handled before the loop.
int CountRing(const MvSeq* seq)
{
    if (!seq->first) {
        return 0;
    }
    int n = 0;
    const MvSeqBlock* b = seq->first;
    do {
        n++;
        b = b->next;
    } while (b != seq->first);
    return n;
}

// Unlike the ring, the spare list ends in null, so an empty list needs no case of its own.
int CountSpare(const MvSeq* seq)
{
    int n = 0;
    for (const MvSeqBlock* b = seq->spare_blocks; b; b = b->next) {
        n++;
    }
    return n;
}

// Ring structure: start indices chain, counts add up to total, the last block ends at ptr.
void ExpectRingConsistent(const MvSeq* seq)
{
    if (!seq->first) {
        EXPECT_EQ(seq->total, 0);
        return;
    }
    int64_t sum = 0;
    const MvSeqBlock* b = seq->first;
    // The first start index need not be 0: removal from the front raises it, and growth in front
    // can leave it at 256. Only the chain from block to block is fixed.
    int32_t expectStart = b->start_index;
    do {
        EXPECT_EQ(b->start_index, expectStart);
        EXPECT_EQ(b->next->prev, b);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % alignof(MvSeqBlock), 0u);
        sum += b->count;
        expectStart += b->count;
        b = b->next;
    } while (b != seq->first);
    EXPECT_EQ(sum, seq->total);
    const MvSeqBlock* last = seq->first->prev;
    // The write position lies right behind the last element; a push relies on this to put the next
    // element in place.
    EXPECT_EQ(seq->ptr, last->data + static_cast<ptrdiff_t>(last->count) * seq->elem_size);
}

// Contents read back through a reader.
std::vector<uint8_t> ReadAll(const MvSeq* seq)
{
    // The loop counts elements and does not watch for an end pointer, because the reader wraps
    // around the ring. For an empty sequence the reader's position is never used.
    std::vector<uint8_t> out;
    MvSeqReader reader;
    MvStartReadSeq(seq, &reader);
    for (int i = 0; i < seq->total; i++) {
        out.insert(out.end(), reader.ptr, reader.ptr + seq->elem_size);
        MV_NEXT_SEQ_ELEM(seq->elem_size, reader);
    }
    return out;
}

} // namespace

// Owns the storages made through Create and releases them when a test ends. Sequences and sets
// live inside storage blocks, so they go with their storage and need no release of their own.
// Child storages are made without Create, and the test that makes one has to release it itself.
class MvStorageTest : public MvTest {
protected:
    MvMemStorage* Create(int32_t blockSize)
    {
        MvMemStorage* s = MvCreateMemStorage(blockSize);
        EXPECT_NE(s, nullptr);
        storages_.push_back(s);
        return s;
    }

    void TearDown() override
    {
        // Taken by reference, so that the release nulls the entry in the vector and the check
        // below sees it.
        for (MvMemStorage*& s : storages_) {
            MvReleaseMemStorage(&s);
            EXPECT_EQ(s, nullptr);
        }
        MvTest::TearDown();
    }

    std::vector<MvMemStorage*> storages_;
};

TEST_F(MvStorageTest, BlockSizeIsDefaultedAndRounded)
{
    // Zero selects the default size; other sizes are rounded up to a multiple of 4, so 4097 and
    // 4098 both become 4100. Since a block starts with 16 bytes of header, 20 leaves room for 4
    // bytes.
    const struct {
        int32_t asked;
        int32_t expected;
    } cases[] = {{0, 65408}, {4097, 4100}, {4096, 4096}, {4098, 4100}, {20, 20}};
    for (const auto& c : cases) {
        MvMemStorage* s = Create(c.asked);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->signature, MV_STORAGE_MAGIC_VAL);
        EXPECT_EQ(s->block_size, c.expected) << c.asked;
        // Creating a storage allocates no block; the first one comes with the first allocation.
        EXPECT_EQ(s->free_space, 0);
        EXPECT_EQ(s->bottom, nullptr);
        EXPECT_EQ(s->top, nullptr);
    }
    ExpectNoError();
}

TEST_F(MvStorageTest, BlockSizeTooSmallOrOverflowingIsRefused)
{
    // A block smaller than its own header would be written past its end; rounding the
    // largest sizes up would overflow.
    for (int32_t asked : {-4, 1, 16, INT32_MAX, INT32_MAX - 2}) {
        // Calls the library directly, since Create expects success. 1 rounds up to 4, less than
        // the 16-byte header, and 16 leaves no room behind it. INT32_MAX - 2 would round up to
        // 2147483648, one above the largest 32-bit value.
        EXPECT_EQ(MvCreateMemStorage(asked), nullptr) << asked;
        ExpectRaised(MV_ERR_OUT_OF_RANGE, "Bad storage block size");
    }
}

TEST_F(MvStorageTest, AllocationFillsBlocksAndChainsNewOnes)
{
    MvMemStorage* s = Create(4096);
    // 4080 is the most a 4096-byte block gives.
    EXPECT_EQ(MvMemStorageAlloc(s, 4081), nullptr);
    ExpectRaised(MV_ERR_OUT_OF_RANGE, "requested size is negative or too big");
    // A size beyond 32 bits has a check and a message of its own, separate from the comparison
    // with the block size.
    EXPECT_EQ(MvMemStorageAlloc(s, uint64_t(INT32_MAX) + 1), nullptr);
    ExpectRaised(MV_ERR_OUT_OF_RANGE, "Too large memory block is requested");
    EXPECT_EQ(MvMemStorageAlloc(nullptr, 4), nullptr);
    ExpectRaised(MV_ERR_NULL_POINTER, "NULL storage pointer");

    uint8_t* whole = static_cast<uint8_t*>(MvMemStorageAlloc(s, 4080));
    ASSERT_NE(whole, nullptr);
    // The first 16 bytes of a block hold its links, so its usable part starts behind them.
    EXPECT_EQ(whole, reinterpret_cast<uint8_t*>(s->bottom) + 16);
    EXPECT_EQ(s->free_space, 0);
    // Writes to the very last byte that was granted, leaving the block header in front untouched
    // for the checks that follow.
    std::memset(whole, 0xab, 4080);

    // Requests are rounded up to 4 bytes and follow each other in a fresh block.
    uint8_t* a = static_cast<uint8_t*>(MvMemStorageAlloc(s, 5));
    uint8_t* b = static_cast<uint8_t*>(MvMemStorageAlloc(s, 3));
    // 5 is rounded up to 8, and 3 to 4, so together they use 12 bytes of the second block.
    EXPECT_EQ(b - a, 8);
    EXPECT_EQ(s->free_space, 4096 - 16 - 12);
    EXPECT_EQ(CountBlocks(s), 2);
    EXPECT_EQ(s->top, s->bottom->next);
    EXPECT_EQ(s->top->prev, s->bottom);

    // An empty request on a storage without blocks still gets a real address.
    MvMemStorage* fresh = Create(64);
    uint8_t* empty = static_cast<uint8_t*>(MvMemStorageAlloc(fresh, 0));
    // A request for nothing still brings in a first block, but takes none of its 64 - 16 = 48
    // bytes.
    EXPECT_EQ(empty, reinterpret_cast<uint8_t*>(fresh->bottom) + 16);
    EXPECT_EQ(fresh->free_space, 48);
    ExpectNoError();
}

TEST_F(MvStorageTest, ReleaseGivesEveryBlockBack)
{
    size_t before = MvGetAllocRecordCount();
    MvMemStorage* s = MvCreateMemStorage(256);
    // A 256-byte block has 240 usable bytes. After one request 40 are left, too few for the next,
    // so every request takes a new block.
    for (int i = 0; i < 20; i++) {
        ASSERT_NE(MvMemStorageAlloc(s, 200), nullptr);
    }
    EXPECT_EQ(CountBlocks(s), 20);
    // 20 blocks and the storage header itself.
    EXPECT_EQ(MvGetAllocRecordCount(), before + 21);
    MvReleaseMemStorage(&s);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(MvGetAllocRecordCount(), before);
    // The first release nulled the pointer, which makes the second one harmless; only a null
    // address is an error.
    MvReleaseMemStorage(&s); // null storage: nothing
    MvReleaseMemStorage(nullptr);
    ExpectRaised(MV_ERR_NULL_POINTER, "");
}

TEST_F(MvStorageTest, ChildBorrowsParentBlocksAndGivesThemBack)
{
    MvMemStorage* parent = Create(1024);
    ASSERT_NE(MvMemStorageAlloc(parent, 100), nullptr);
    // The parent's position is noted here because borrowing must not move it.
    MvMemBlock* parentBlock = parent->top;
    int32_t parentFree = parent->free_space;

    MvMemStorage* child = MvCreateChildMemStorage(parent);
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(child->block_size, 1024);
    // Taken after the child's header was allocated, so from here on only blocks add to the count.
    size_t records = MvGetAllocRecordCount();
    // 1000 of 1008 usable bytes, so the second request cannot share the block and the child has to
    // borrow twice.
    ASSERT_NE(MvMemStorageAlloc(child, 1000), nullptr);
    ASSERT_NE(MvMemStorageAlloc(child, 1000), nullptr);
    // Both blocks came from the parent's allocator path and left the parent's chain; the
    // parent's own position did not move.
    EXPECT_EQ(CountBlocks(child), 2);
    EXPECT_EQ(CountBlocks(parent), 1);
    EXPECT_EQ(parent->top, parentBlock);
    EXPECT_EQ(parent->free_space, parentFree);
    EXPECT_EQ(MvGetAllocRecordCount(), records + 2);

    MvMemBlock* first = child->bottom;
    MvReleaseMemStorage(&child);
    // Given back behind the parent's current block, in order, and reused by the parent.
    EXPECT_EQ(CountBlocks(parent), 3);
    EXPECT_EQ(parent->top->next, first);
    EXPECT_EQ(parent->top, parentBlock);
    // Two blocks were added and the child's header was freed, a net gain of one. The blocks
    // themselves were not freed but handed to the parent.
    EXPECT_EQ(MvGetAllocRecordCount(), records + 1);
    // The parent has 1008 - 100 = 908 bytes left in its current block, so this request moves on to
    // the first returned block and allocates nothing.
    ASSERT_NE(MvMemStorageAlloc(parent, 1000), nullptr);
    EXPECT_EQ(parent->top, first);
    EXPECT_EQ(MvGetAllocRecordCount(), records + 1);

    // A parent without blocks lends its only block and gets it back as bottom and top.
    MvMemStorage* empty = Create(512);
    MvMemStorage* child2 = MvCreateChildMemStorage(empty);
    ASSERT_NE(MvMemStorageAlloc(child2, 8), nullptr);
    EXPECT_EQ(empty->bottom, nullptr);
    EXPECT_EQ(empty->top, nullptr);
    EXPECT_EQ(empty->free_space, 0);
    MvMemBlock* lent = child2->bottom;
    MvReleaseMemStorage(&child2);
    EXPECT_EQ(empty->bottom, lent);
    EXPECT_EQ(empty->top, lent);
    // The returned block counts as entirely free: 512 - 16 = 496 bytes.
    EXPECT_EQ(empty->free_space, 512 - 16);

    EXPECT_EQ(MvCreateChildMemStorage(nullptr), nullptr);
    ExpectRaised(MV_ERR_NULL_POINTER, "NULL storage pointer");
}

TEST_F(MvStorageTest, RestoredPositionIsChecked)
{
    MvMemStorage* s = Create(256);
    ASSERT_NE(MvMemStorageAlloc(s, 100), nullptr);
    MvMemStoragePos pos;
    MvSaveMemStoragePos(s, &pos);
    ASSERT_NE(MvMemStorageAlloc(s, 100), nullptr);
    // Going back to the saved position drops the second allocation: 256 - 16 - 100 = 140 bytes are
    // free again.
    MvRestoreMemStoragePos(s, &pos);
    EXPECT_EQ(s->free_space, 256 - 16 - 100);
    // More free space than the block has bytes, so the position is refused and the storage stays
    // where it was.
    pos.free_space = 260;
    MvRestoreMemStoragePos(s, &pos);
    ExpectRaised(MV_ERR_BAD_SIZE, "");
    EXPECT_EQ(s->free_space, 256 - 16 - 100);
    // A saved null top goes back to the first block with a whole block free.
    pos.top = nullptr;
    // The free space saved with a null top is not used; the storage computes 256 - 16 = 240
    // itself.
    pos.free_space = 0;
    MvRestoreMemStoragePos(s, &pos);
    EXPECT_EQ(s->top, s->bottom);
    EXPECT_EQ(s->free_space, 240);
}

TEST_F(MvStorageTest, CreateSeqChecksSizesAndElementType)
{
    MvMemStorage* s = Create(4096);
    EXPECT_EQ(MvCreateSeq(0, 96, 4, nullptr), nullptr);
    ExpectRaised(MV_ERR_NULL_POINTER, "");
    // One byte less than the smallest header that the other calls here use with success.
    EXPECT_EQ(MvCreateSeq(0, 95, 4, s), nullptr);
    ExpectRaised(MV_ERR_BAD_SIZE, "", false);
    EXPECT_EQ(MvCreateSeq(0, 96, 0, s), nullptr);
    ExpectRaised(MV_ERR_BAD_SIZE, "", false);

    // Two 32-bit integers are 8 bytes, not 4.
    MvSeq* bad = MvCreateSeq(0x0C, 96, 4, s);
    // The mismatch is reported, yet the sequence is still returned, so a null check alone does not
    // reveal it.
    ASSERT_NE(bad, nullptr);
    ExpectRaised(MV_ERR_BAD_SIZE,
                 "Specified element size doesn't match to the size of the specified element type "
                 "(try to use 0 for element type)");
    MvSeq* typed = MvCreateSeq(0x0C, 96, 8, s);
    ASSERT_NE(typed, nullptr);
    EXPECT_EQ(static_cast<uint32_t>(typed->flags), 0x4299000Cu);
    MvSeq* any = MvCreateSeq(0, 128, 7, s);
    ASSERT_NE(any, nullptr);
    EXPECT_EQ(any->elem_size, 7);
    EXPECT_EQ(any->header_size, 128);
    // The first growth step aims at about 1024 bytes, rounded down to whole elements: 1024 / 7 =
    // 146.
    EXPECT_EQ(any->block_growth, 1024 / 7);
    EXPECT_EQ(any->first, nullptr);
    ExpectNoError();

    // A storage block too small for even one element of the sequence.
    MvSeq small{};
    // A sequence filled in by hand, with only the fields set that the block size calculation
    // needs. Of a 64-byte block, 48 bytes go to the storage and sequence block headers, leaving
    // 16: too few for an element of 20, just enough for one of 16.
    small.elem_size = 20;
    small.storage = Create(64);
    MvSetSeqBlockSize(&small, 0);
    ExpectRaised(MV_ERR_OUT_OF_RANGE, "Storage block size is too small to fit the sequence elements");
    small.elem_size = 16;
    MvSetSeqBlockSize(&small, 0);
    EXPECT_EQ(small.block_growth, 1);
    ExpectNoError();
    MvSetSeqBlockSize(any, -1);
    ExpectRaised(MV_ERR_OUT_OF_RANGE, "");
}

TEST_F(MvStorageTest, BlockGrowthDoublesUpToTheStorageBlock)
{
    MvMemStorage* s = Create(4096);
    MvSeq* seq = MvCreateSeq(0, 96, 8, s);
    ASSERT_NE(seq, nullptr);
    EXPECT_EQ(seq->block_growth, 128);
    // A storage allocation after every growth stops growth in place, so each growth cuts a
    // block: it doubles block_growth once the sequence holds four times as many elements,
    // up to what a storage block holds.
    int32_t growth = seq->block_growth;
    int growths = 0;
    for (int64_t i = 0; i < 6000; i++) {
        // The push below finds the current block full and has to grow; other pushes must leave the
        // growth step alone.
        if (seq->ptr == seq->block_max) {
            int32_t totalBefore = seq->total;
            MvSeqPush(seq, &i);
            // With a step of 128 the total of 512 raises it to 256. At 1024 elements doubling
            // would give 512, which the limit (4096 - 48) / 8 = 506 cuts off.
            int32_t expected = totalBefore >= 4 * growth ? std::min(2 * growth, 506) : growth;
            ASSERT_EQ(seq->block_growth, expected) << totalBefore;
            // Repeats the rule with plain numbers, independent of the formula above.
            if (totalBefore < 512) {
                ASSERT_EQ(seq->block_growth, 128);
            }
            growth = seq->block_growth;
            growths++;
            ASSERT_NE(MvMemStorageAlloc(s, 4), nullptr);
        } else {
            MvSeqPush(seq, &i);
        }
    }
    EXPECT_GT(growths, 10);
    EXPECT_EQ(seq->block_growth, (4096 - 48) / 8);
    ExpectRingConsistent(seq);
    std::vector<uint8_t> data = ReadAll(seq);
    for (int64_t i = 0; i < 6000; i++) {
        int64_t v;
        // Copied out because the data is a byte vector, not an array of 64-bit integers.
        std::memcpy(&v, &data[size_t(i) * 8], 8);
        ASSERT_EQ(v, i);
    }
    ExpectNoError();
}

TEST_F(MvStorageTest, SequenceWithoutInterleavedAllocationsGrowsInPlace)
{
    MvMemStorage* s = Create(4096);
    MvSeq* seq = MvCreateSeq(0, 96, 1, s);
    std::vector<uint8_t> bytes(3000);
    for (size_t i = 0; i < bytes.size(); i++) {
        // The pattern repeats only after 256 bytes, so data shifted by less than that would show
        // up in the comparison.
        bytes[i] = uint8_t(i * 7);
    }
    MvSeqPushMulti(seq, bytes.data(), 3000);
    EXPECT_EQ(CountRing(seq), 1);
    EXPECT_EQ(CountBlocks(s), 1);
    // The sequence's room ends exactly where the storage's free space starts. This is what lets a
    // growth extend the last block and not add one.
    EXPECT_EQ(FreePos(s) - seq->block_max, 0);
    EXPECT_EQ(ReadAll(seq), bytes);

    // An allocation in between: the next growth takes a new block, 8-aligned.
    uint8_t* other = static_cast<uint8_t*>(MvMemStorageAlloc(s, 5));
    ASSERT_NE(other, nullptr);
    MvSeqPushMulti(seq, bytes.data(), 1000);
    EXPECT_GE(CountRing(seq), 2);
    ExpectRingConsistent(seq);
    ExpectNoError();
}

TEST_F(MvStorageTest, ClearKeepsBlocksAsSpareAndReusesThem)
{
    MvMemStorage* s = Create(4096);
    MvSeq* seq = MvCreateSeq(0, 96, 16, s);
    std::vector<uint8_t> elem(16, 1);
    for (int i = 0; i < 150; i++) {
        MvSeqPush(seq, elem.data());
        // A block holds 1024 / 16 = 64 elements, so the allocation comes exactly when one is full.
        // The 150 elements then lie in three blocks of 64, 64 and 22.
        if (seq->total % 64 == 0) {
            ASSERT_NE(MvMemStorageAlloc(s, 4), nullptr); // keep the blocks apart
        }
    }
    ASSERT_EQ(CountRing(seq), 3);
    MvSeqBlock* firstBlock = seq->first;
    // The storage position and the allocation count are noted so that the refill below can be
    // shown to take nothing from either.
    MvMemBlock* top = s->top;
    int32_t freeSpace = s->free_space;
    size_t records = MvGetAllocRecordCount();

    MvClearSeq(seq);
    EXPECT_EQ(seq->total, 0);
    EXPECT_EQ(seq->first, nullptr);
    EXPECT_EQ(seq->ptr, nullptr);
    EXPECT_EQ(CountSpare(seq), 3);
    // The first block is handed out again first.
    EXPECT_EQ(seq->spare_blocks, firstBlock);

    // No separate allocations are needed this time: the spare blocks are already apart, and the
    // same number of elements uses up all three.
    for (int i = 0; i < 150; i++) {
        MvSeqPush(seq, elem.data());
    }
    EXPECT_EQ(seq->first, firstBlock);
    EXPECT_EQ(CountSpare(seq), 0);
    EXPECT_EQ(CountRing(seq), 3);
    EXPECT_EQ(s->top, top);
    EXPECT_EQ(s->free_space, freeSpace);
    EXPECT_EQ(MvGetAllocRecordCount(), records);
    ExpectRingConsistent(seq);

    MvClearSeq(nullptr);
    ExpectRaised(MV_ERR_NULL_POINTER, "");
    MvSeqPushMulti(seq, nullptr, -1);
    ExpectRaised(MV_ERR_BAD_SIZE, "number of removed elements is negative");
    MvSeqPopMulti(seq, nullptr, -1, 0);
    ExpectRaised(MV_ERR_BAD_SIZE, "number of removed elements is negative");
    MvSeqPushMulti(nullptr, nullptr, 1);
    ExpectRaised(MV_ERR_NULL_POINTER, "NULL sequence pointer");
}

TEST_F(MvStorageTest, ReaderPositions)
{
    // One element size is not a power of two and the other is, so turning addresses into positions
    // is tried with both.
    for (int32_t elemSize : {12, 16}) {
        MvMemStorage* s = Create(512);
        MvSeq* seq = MvCreateSeq(0, 96, elemSize, s);
        std::vector<uint8_t> elem(static_cast<size_t>(elemSize));
        const int total = 100;
        for (int i = 0; i < total; i++) {
            // The first byte holds the element's index, which works while there are at most 256
            // elements.
            elem[0] = uint8_t(i);
            MvSeqPush(seq, elem.data());
        }
        // A 512-byte block has 512 - 48 = 464 bytes for elements, at most 38 of 12 bytes, so 100
        // elements spread over three blocks or more.
        ASSERT_GE(CountRing(seq), 3);
        MvSeqReader reader;
        MvStartReadSeq(seq, &reader);
        EXPECT_EQ(reader.header_size, 64);
        EXPECT_EQ(MvGetSeqReaderPos(&reader), 0);
        EXPECT_EQ(reader.last_elem[0], total - 1);

        const struct {
            int32_t index;
            int32_t expected;
        } absolute[] = {{-1, total - 1}, {total, 0}, {-total, 0}, {37, 37}, {2 * total - 1, total - 1}, {80, 80}};
        for (const auto& c : absolute) {
            // An absolute index may lie up to one length outside either end and is wrapped once:
            // -1 gives 99, 100 gives 0 and 199 gives 99.
            MvSetSeqReaderPos(&reader, c.index, 0);
            EXPECT_EQ(MvGetSeqReaderPos(&reader), c.expected) << elemSize << " " << c.index;
            EXPECT_EQ(reader.ptr[0], c.expected);
        }
        // 200 and -101, the first values beyond the accepted range on each side.
        for (int32_t bad : {2 * total, -total - 1}) {
            MvSetSeqReaderPos(&reader, bad, 0);
            ExpectRaised(MV_ERR_OUT_OF_RANGE, "", false);
        }

        // Relative moves carry over block ends both ways and wrap around the ring.
        MvSetSeqReaderPos(&reader, 5, 0);
        int expected = 5;
        for (int32_t step : {30, -7, 50, -78, 0, 99, 3, -1}) {
            // From 5 the steps lead to 35, 28, 78, 0, 0, 99, 2 and 1; the step of 3 from 99 passes
            // the end of the ring.
            MvSetSeqReaderPos(&reader, step, 1);
            // The remainder of a negative number is negative in C++, so the length is added before
            // the second remainder.
            expected = ((expected + step) % total + total) % total;
            EXPECT_EQ(MvGetSeqReaderPos(&reader), expected) << elemSize << " " << step;
            EXPECT_EQ(reader.ptr[0], expected);
        }
    }
    MvSeqReader reader;
    MvStartReadSeq(nullptr, &reader);
    ExpectRaised(MV_ERR_NULL_POINTER, "");
    // A failed start leaves the reader without a sequence, which is how the position query below
    // can tell and return -1.
    EXPECT_EQ(reader.seq, nullptr);
    EXPECT_EQ(MvGetSeqReaderPos(&reader), -1);
    ExpectRaised(MV_ERR_NULL_POINTER, "");
}

TEST_F(MvStorageTest, GrowthInFrontShiftsStartIndices)
{
    MvMemStorage* s = Create(4096);
    MvSeq* seq = MvCreateSeq(0, 96, 4, s);
    for (int32_t i = 0; i < 10; i++) {
        MvSeqPush(seq, &i);
    }
    MvSeqBlock* old = seq->first;
    // Asks for room in front directly, without pushing anything, which leaves an empty block at
    // the head of the ring.
    icvGrowSeq(seq, 1);
    ExpectNoError();
    ASSERT_NE(seq->first, old);
    EXPECT_EQ(seq->first->next, old);
    EXPECT_EQ(seq->first->count, 0);
    // The new block is sized for block_growth elements and fills from its end.
    EXPECT_EQ(seq->first->start_index, 256);
    EXPECT_EQ(old->start_index, 256);
    EXPECT_EQ(seq->total, 10);

    // Removing from the front gives the empty block back first, then the elements in order.
    int32_t out[3];
    // The empty head goes to the spare list and the old block's start index falls back to 0, then
    // rises to 3 with the three elements removed.
    MvSeqPopMulti(seq, out, 3, 1);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[2], 2);
    EXPECT_EQ(seq->first, old);
    EXPECT_EQ(CountSpare(seq), 1);
    // In a spare block the count is its room in bytes, not a number of elements.
    EXPECT_EQ(seq->spare_blocks->count, 256 * 4);
    EXPECT_EQ(old->start_index, 3);
    ExpectRingConsistent(seq);
    MvSeqReader reader;
    MvStartReadSeq(seq, &reader);
    // Positions are relative to the first block's start index, so the first remaining element is
    // at 0, although that index is 3.
    EXPECT_EQ(MvGetSeqReaderPos(&reader), 0);
    EXPECT_EQ(*reinterpret_cast<int32_t*>(reader.ptr), 3);
    MvSetSeqReaderPos(&reader, -1, 0);
    EXPECT_EQ(MvGetSeqReaderPos(&reader), 6);
    EXPECT_EQ(*reinterpret_cast<int32_t*>(reader.ptr), 9);

    // Emptied from the front, the only block goes back with its whole room.
    MvSeqPopMulti(seq, nullptr, 100, 1);
    EXPECT_EQ(seq->total, 0);
    EXPECT_EQ(seq->first, nullptr);
    EXPECT_EQ(CountSpare(seq), 2);
    EXPECT_EQ(seq->spare_blocks, old);
    // The 12 bytes given up by the earlier removal are part of the room again.
    EXPECT_EQ(old->count, 256 * 4);
    ExpectNoError();
}

TEST_F(MvStorageTest, SliceCopiesTheWholeSequence)
{
    MvMemStorage* s = Create(1024);
    // The header is larger than the usual 96 bytes, so the copy has to take over its size as well.
    MvSeq* seq = MvCreateSeq(MV_32SC1, 104, 4, s);
    for (int32_t i = 0; i < 1000; i++) {
        MvSeqPush(seq, &i);
    }
    MvSeq* copy = MvSeqSlice(seq);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->flags, seq->flags);
    EXPECT_EQ(copy->header_size, 104);
    EXPECT_EQ(copy->storage, s);
    // Compared element by element through readers, since the copy may be divided into blocks
    // differently.
    EXPECT_EQ(ReadAll(copy), ReadAll(seq));
    ExpectRingConsistent(copy);

    MvSeq* empty = MvCreateSeq(0, 96, 4, s);
    MvSeq* emptyCopy = MvSeqSlice(empty);
    ASSERT_NE(emptyCopy, nullptr);
    EXPECT_EQ(emptyCopy->total, 0);

    MvSet* set = MvCreateSet(0, sizeof(MvSet), 16, s);
    // A set begins with a sequence header but is a different kind of structure, so it is refused
    // here.
    EXPECT_EQ(MvSeqSlice(&set->seq), nullptr);
    ExpectRaised(MV_ERR_BAD_ARG, "Invalid sequence header");
}

TEST_F(MvStorageTest, StructuresStayPointerAlignedAfterOddAllocations)
{
    // 4100 is a multiple of 4 but not of 8, so free space counted from the end of a block is not a
    // multiple of 8 at its start. The 4-byte requests below shift the position further.
    MvMemStorage* s = Create(4100);
    ASSERT_NE(MvMemStorageAlloc(s, 4), nullptr);
    MvSeq* seq = MvCreateSeq(0, 100, 12, s);
    ASSERT_NE(seq, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(seq) % alignof(MvSeq), 0u);
    ASSERT_NE(MvMemStorageAlloc(s, 4), nullptr);
    MvSet* set = MvCreateSet(0, sizeof(MvSet), 24, s);
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(set) % alignof(MvSet), 0u);
    MvSetElem* elem;
    for (int i = 0; i < 300; i++) {
        // A null element reserves the room without copying any data into it.
        MvSeqPush(seq, nullptr);
        ASSERT_GT(MvSetAdd(set, nullptr, &elem), 0);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(elem) % alignof(MvSetElem), 0u);
    }
    // Also checks the alignment of each sequence block header, which the loop above does not look
    // at.
    ExpectRingConsistent(seq);
    ExpectRingConsistent(&set->seq);
    ExpectNoError();
}

// Random pushes, removals at both ends, clears and reads against std::vector, over element
// sizes that are and are not multiples of the pointer size and over several block sizes.
TEST_F(MvStorageTest, RandomOperationsMatchVector)
{
    std::mt19937 rng(20261213);
    for (int32_t elemSize : {1, 3, 8, 12, 16, 40}) {
        // With 128-byte blocks only 128 - 48 = 80 bytes are left for elements, two of the largest
        // size, so the ring changes often. Zero takes the large default block.
        for (int32_t blockSize : {128, 1000, 4096, 0}) {
            MvMemStorage* s = Create(blockSize);
            MvSeq* seq = MvCreateSeq(0, 96, elemSize, s);
            ASSERT_NE(seq, nullptr);
            std::vector<uint8_t> model;
            auto randomElems = [&](int n) {
                std::vector<uint8_t> v(size_t(n) * size_t(elemSize));
                for (uint8_t& b : v) {
                    b = uint8_t(rng());
                }
                return v;
            };
            for (int op = 0; op < 300; op++) {
                // On average 35 of 100 operations push one element, 25 push many, 15 remove from
                // the back and 13 from the front. The rest are clears, foreign allocations and
                // random reads.
                int what = int(rng() % 100);
                if (what < 35) {
                    std::vector<uint8_t> e = randomElems(1);
                    MvSeqPush(seq, e.data());
                    model.insert(model.end(), e.begin(), e.end());
                } else if (what < 60) {
                    int n = int(rng() % 200);
                    std::vector<uint8_t> e = randomElems(n);
                    MvSeqPushMulti(seq, e.data(), n);
                    model.insert(model.end(), e.begin(), e.end());
                } else if (what < 75) {
                    int n = int(rng() % 150);
                    // A removal may ask for more than there is. It stops at the sequence's length,
                    // so the output has to hold just that many.
                    int32_t removed = std::min<int32_t>(n, seq->total);
                    std::vector<uint8_t> out(size_t(removed) * size_t(elemSize));
                    MvSeqPopMulti(seq, out.data(), n, 0);
                    // Elements removed from the back come out in sequence order, not last first,
                    // so they equal the tail of the model as it stands.
                    ASSERT_TRUE(std::equal(out.begin(), out.end(), model.end() - ptrdiff_t(out.size())));
                    model.resize(model.size() - out.size());
                } else if (what < 88) {
                    int n = int(rng() % 150);
                    int32_t removed = std::min<int32_t>(n, seq->total);
                    std::vector<uint8_t> out(size_t(removed) * size_t(elemSize));
                    MvSeqPopMulti(seq, out.data(), n, 1);
                    ASSERT_TRUE(std::equal(out.begin(), out.end(), model.begin()));
                    model.erase(model.begin(), model.begin() + ptrdiff_t(out.size()));
                } else if (what < 91) {
                    MvClearSeq(seq);
                    model.clear();
                } else if (what < 94) {
                    // Takes space behind the sequence's last block, so that its next growth cannot
                    // simply extend that block. At most 63 bytes, which fits even the smallest
                    // storage block.
                    ASSERT_NE(MvMemStorageAlloc(s, rng() % 64), nullptr);
                } else if (seq->total > 0) {
                    int32_t index = int32_t(rng() % uint32_t(seq->total));
                    MvSeqReader reader;
                    MvStartReadSeq(seq, &reader);
                    MvSetSeqReaderPos(&reader, index, 0);
                    ASSERT_EQ(MvGetSeqReaderPos(&reader), index);
                    ASSERT_TRUE(std::equal(reader.ptr, reader.ptr + elemSize,
                                           model.begin() + ptrdiff_t(index) * elemSize));
                }
                // Checked after every operation, so a failure points to the step that caused it
                // and not to a later one.
                ASSERT_EQ(MvGetErrStatus(), 0) << MvGetErrorContext()->message;
                ASSERT_EQ(size_t(seq->total) * size_t(elemSize), model.size());
                ExpectRingConsistent(seq);
            }
            EXPECT_EQ(ReadAll(seq), model) << elemSize << " " << blockSize;
            MvSeq* copy = MvSeqSlice(seq);
            ASSERT_NE(copy, nullptr);
            EXPECT_EQ(ReadAll(copy), model);
        }
    }
}

}  // namespace mv_storage_test
