// The profiling queue's records: order and content over many records and
// several takes, the reader's views and a writer outliving the queue, and no
// heap allocation per record once the queue is made.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "AllocationCount.hpp"
#include "EventQueue.hpp"

namespace event_queue_test {

using namespace ORK710_NS;
using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::SharedPtr;

namespace {

// A run of records; the tests use a few of them.
constexpr uint32_t PerBlock = 16;

// A record that says which one it is: its number in the first word, then
// the rest filled up to the segment's size.
void Write(EventQueueWorkItem& item, uint32_t number) {
    ASSERT_TRUE(item.Append(number));
    uint8_t rest[EventQueue::SegmentSize - 4];
    std::memset(rest, static_cast<int>(number & 0xff), sizeof rest);
    ASSERT_TRUE(item.AppendBytes(rest, sizeof rest));
}

uint32_t NumberOf(const EventQueue::ItemAccessor& record) {
    uint32_t number = 0;
    std::memcpy(&number, record.GetBuffer(), 4);
    return number;
}

TEST(EventQueueBlocks, ReadsInOrderAcrossBlocksAndViewsOutliveTheQueue) {
    SharedPtr<EventQueue> queue = MakeShared<EventQueue>();
    ASSERT_TRUE(queue);
    // Three blocks and a half; written back to front, every fifth cancelled.
    const uint32_t count = 3 * PerBlock + PerBlock / 2;
    std::vector<SharedPtr<EventQueueWorkItem>> items;
    for (uint32_t i = 0; i < count; ++i) {
        items.push_back(queue->Reserve());
        ASSERT_TRUE(items.back());
    }
    for (uint32_t i = count; i-- > 1;) {
        if (i % 5 == 0) {
            (void)items[i]->Cancel();
        } else {
            Write(*items[i], i);
            items[i]->Complete();
        }
        items[i].Reset();
    }
    EXPECT_TRUE(queue->TakeFinished().empty()) << "the first record is still being written";
    Write(*items[0], 0);
    items[0]->Complete();
    items[0].Reset();

    std::vector<SharedPtr<EventQueue::ItemAccessor>> finished = queue->TakeFinished();
    std::vector<uint32_t> expected;
    for (uint32_t i = 0; i < count; ++i) {
        if (i == 0 || i % 5 != 0) {
            expected.push_back(i);
        }
    }
    ASSERT_EQ(finished.size(), expected.size());
    for (size_t k = 0; k < finished.size(); ++k) {
        EXPECT_EQ(NumberOf(*finished[k]), expected[k]);
        EXPECT_EQ(finished[k]->GetLength(), static_cast<int32_t>(EventQueue::SegmentSize));
        EXPECT_EQ(finished[k]->GetBuffer()[EventQueue::SegmentSize - 1], static_cast<uint8_t>(expected[k] & 0xff));
    }
    EXPECT_TRUE(queue->TakeFinished().empty()) << "delivered once";

    // Records carved after a read continue the order in the same block.
    SharedPtr<EventQueueWorkItem> later = queue->Reserve();
    ASSERT_TRUE(later);
    Write(*later, 1000);
    later->Complete();
    std::vector<SharedPtr<EventQueue::ItemAccessor>> more = queue->TakeFinished();
    ASSERT_EQ(more.size(), 1u);
    EXPECT_EQ(NumberOf(*more[0]), 1000u);

    // One view from the first block and one from the last keep their bytes
    // after the queue, the other views and the writer are gone.
    SharedPtr<EventQueue::ItemAccessor> first = finished.front();
    SharedPtr<EventQueue::ItemAccessor> last = more.front();
    finished.clear();
    more.clear();
    later.Reset();
    queue.Reset();
    EXPECT_EQ(NumberOf(*first), 0u);
    EXPECT_EQ(NumberOf(*last), 1000u);
}

TEST(EventQueueBlocks, AWriterOutlivingTheQueueStillWritesItsOwnBytes) {
    SharedPtr<EventQueue> queue = MakeShared<EventQueue>();
    ASSERT_TRUE(queue);
    SharedPtr<EventQueueWorkItem> item = queue->Reserve();
    ASSERT_TRUE(item);
    queue.Reset();
    Write(*item, 7);
    item->Complete();
    EXPECT_EQ(item->Length(), static_cast<int32_t>(EventQueue::SegmentSize));
    uint32_t number = 0;
    std::memcpy(&number, item->Bytes(), 4);
    EXPECT_EQ(number, 7u);
}

TEST(EventQueueBlocks, AWarmQueueAllocatesNothingPerRecord) {
    if (!ZulTest::CountsAllocations()) {
        GTEST_SKIP() << "allocations are not counted under a sanitizer";
    }
    // The counter sees the class library's allocations and operator new.
    ZulTest::CountAllocationsEverywhere(true);
    { auto probe = MakeShared<SegmentInfo>(nullptr, 0); std::vector<int> v(3); }
    ZulTest::CountAllocationsEverywhere(false);
    ASSERT_GE(ZulTest::AllocationCount(), 2u);

    SharedPtr<EventQueue> queue = MakeShared<EventQueue>();
    ASSERT_TRUE(queue);
    // Warm: as many records as the counted run keeps alive at once, so the
    // singletons made on first use and the runtime's tables of live locks
    // are in place (twice: what the first run leaves alive adds to the
    // second's).
    constexpr uint32_t Blocks = 8;
    constexpr uint32_t Records = Blocks * PerBlock;
    for (int round = 0; round < 2; ++round) {
        for (uint32_t i = 0; i < Records; ++i) {
            SharedPtr<EventQueueWorkItem> item = queue->Reserve();
            ASSERT_TRUE(item);
            Write(*item, i);
            item->Complete();
        }
        std::vector<SharedPtr<EventQueue::ItemAccessor>> finished = queue->TakeFinished();
        ASSERT_EQ(finished.size(), Records);
    }

    // A byte view over memory it does not own: what each writer's record and
    // each reader's view carry. Its own allocations (a per-instance copy of
    // its printable set today) belong to the class library, not the queue.
    uint8_t memory[EventQueue::SegmentSize] = {};
    ZulTest::ResetAllocationCount();
    ZulTest::CountAllocationsEverywhere(true);
    { VivedOzuzoveDezezazudNs::BytesBuffer view(memory, 0, static_cast<int32_t>(sizeof memory)); }
    ZulTest::CountAllocationsEverywhere(false);
    const uint64_t perView = ZulTest::AllocationCount();
    // The runtime's table of live locks grows and shrinks by halves as the
    // records alive come and go: a resize or two per run, not per record.
    constexpr uint64_t TableResizes = 2;

    // The writer's side, as the running mode uses it: nothing per record.
    ZulTest::ResetAllocationCount();
    ZulTest::CountAllocationsEverywhere(true);
    for (uint32_t i = 0; i < Records; ++i) {
        SharedPtr<EventQueueWorkItem> item = queue->Reserve();
        if (item) {
            (void)item->Append(i);
            item->Complete();
        }
    }
    ZulTest::CountAllocationsEverywhere(false);
    EXPECT_LE(ZulTest::AllocationCount(), Records * perView + TableResizes) << "allocations for " << Records << " records";

    // The reader's side: one allocation for the reply, none per record.
    ZulTest::ResetAllocationCount();
    ZulTest::CountAllocationsEverywhere(true);
    std::vector<SharedPtr<EventQueue::ItemAccessor>> finished = queue->TakeFinished();
    const size_t taken = finished.size();
    finished.clear();
    ZulTest::CountAllocationsEverywhere(false);
    EXPECT_EQ(taken, Records);
    EXPECT_LE(ZulTest::AllocationCount(), 1u + Records * perView + TableResizes);
}

}  // namespace

namespace {

// The running mode's use over the queue's whole capacity: a few records in
// flight at once, every seventh cancelled, a reader that keeps up taking
// what is done. Once the queue is made, the only allocation is the reader's
// reply, one per take that has something. (The platform's table of live
// mutexes, which the records' locks enter, resizes when the number alive
// doubles or falls to an eighth: the first records settle it.)
TEST(EventQueueSteadyState, NoAllocationPerRecordOverTheWholeCapacity) {
    if (!ZulTest::CountsAllocations()) {
        GTEST_SKIP() << "allocations are not counted under a sanitizer";
    }
    SharedPtr<EventQueue> queue = MakeShared<EventQueue>();
    ASSERT_TRUE(queue);
    constexpr uint32_t Records = EventQueue::Capacity / EventQueue::SegmentSize;
    constexpr uint32_t InFlight = 4;
    constexpr uint32_t TakeEvery = 8;
    constexpr uint32_t Settle = 64;
    std::vector<SharedPtr<EventQueueWorkItem>> flight(InFlight);
    std::vector<uint32_t> delivered;
    delivered.reserve(Records);
    uint64_t replies = 0;
    auto take = [&] {
        std::vector<SharedPtr<EventQueue::ItemAccessor>> finished = queue->TakeFinished();
        replies += finished.empty() ? 0 : 1;
        for (const auto& record : finished) {
            delivered.push_back(NumberOf(*record));
        }
    };

    uint32_t reserved = 0;
    for (;; ++reserved) {
        if (reserved == Settle) {
            replies = 0;
            ZulTest::ResetAllocationCount();
            ZulTest::CountAllocationsInThisThread(true);
        }
        SharedPtr<EventQueueWorkItem> item = queue->Reserve();
        if (!item) {
            break;
        }
        // The oldest record in flight ends as the next one starts.
        SharedPtr<EventQueueWorkItem>& oldest = flight[reserved % InFlight];
        if (oldest) {
            const uint32_t number = reserved - InFlight;
            if (number % 7 == 3) {
                (void)oldest->Cancel();
            } else {
                Write(*oldest, number);
                oldest->Complete();
            }
        }
        oldest = item;
        if (reserved % TakeEvery == TakeEvery - 1) {
            take();
        }
    }
    for (uint32_t k = 0; k < InFlight; ++k) {
        const uint32_t number = reserved - InFlight + k;
        Write(*flight[number % InFlight], number);
        flight[number % InFlight]->Complete();
        flight[number % InFlight].Reset();
    }
    take();
    ZulTest::CountAllocationsInThisThread(false);

    EXPECT_EQ(reserved, Records) << "the capacity's last record";
    EXPECT_EQ(ZulTest::AllocationCount(), replies) << "allocations for " << Records - Settle << " records";
    ASSERT_EQ(delivered.size(), Records - (Records - InFlight + 3) / 7);
    uint32_t expected = 0;
    for (uint32_t number : delivered) {
        expected += expected % 7 == 3 && expected < Records - InFlight ? 1 : 0;
        ASSERT_EQ(number, expected) << "in reservation order, the cancelled ones left out";
        ++expected;
    }
}

}  // namespace

}  // namespace event_queue_test
