#include "EventQueue.hpp"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::IBlockDeallocator;
using VivedOzuzoveDezezazudNs::Lifetime;
using VivedOzuzoveDezezazudNs::ReferenceCounter;
using VivedOzuzoveDezezazudNs::SafeObjectLock;
using VivedOzuzoveDezezazudNs::SharedPtr;

namespace {

constexpr size_t Align = 64;
constexpr size_t RoundUp(size_t n) { return (n + Align - 1) / Align * Align; }

// One shared object in place: its control block right in front of it, as
// MakeShared lays it out, in a region of this size.
template <class T>
constexpr size_t RegionSize = Align + RoundUp(sizeof(T));

// A record's slot: its segment, the writer's record and the reader's view.
constexpr size_t SegmentAt = 0;
constexpr size_t ItemAt = SegmentAt + RegionSize<SegmentInfo>;
constexpr size_t AccessorAt = ItemAt + RegionSize<EventQueueWorkItem>;
constexpr size_t SlotSize = AccessorAt + RegionSize<EventQueue::ItemAccessor>;

}  // namespace

// The records' bytes, one after the other, zeroed. Holds: one for the queue
// and one for each block carving from it; the last one frees it. Made by
// calloc, so it asks for no more alignment than calloc gives.
struct EventQueueArea {
    static constexpr size_t HeaderSize = Align;

    std::atomic<uint32_t> holds{1};

    static EventQueueArea* Make(uint32_t capacity) noexcept {
        void* memory = std::calloc(1, HeaderSize + capacity);
        return memory != nullptr ? ::new (memory) EventQueueArea : nullptr;
    }

    void Hold() noexcept { holds.fetch_add(1, std::memory_order_relaxed); }
    void Release() noexcept {
        if (holds.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            this->~EventQueueArea();
            std::free(this);
        }
    }

    uint8_t* Bytes(uint32_t offset) noexcept { return reinterpret_cast<uint8_t*>(this) + HeaderSize + offset; }
};

static_assert(sizeof(EventQueueArea) <= EventQueueArea::HeaderSize);
static_assert(alignof(EventQueueArea) <= alignof(std::max_align_t));

// A block of records. Holds: one for the queue while it still uses the block,
// one for each object living in it; the last one frees it.
struct alignas(Align) EventQueueBlock {
    static constexpr size_t HeaderSize = Align;

    std::atomic<uint32_t> holds{1};
    // The area its records' bytes are in, held while the block lives.
    EventQueueArea* area = nullptr;
    // Guarded by the queue's lock.
    uint32_t carved = 0;
    uint32_t passed = 0;

    static EventQueueBlock* Make(EventQueueArea& area) noexcept {
        void* memory = std::aligned_alloc(Align, HeaderSize + EventQueue::RecordsPerBlock * SlotSize);
        if (memory == nullptr) {
            return nullptr;
        }
        auto* block = ::new (memory) EventQueueBlock;
        area.Hold();
        block->area = &area;
        return block;
    }

    void Release() noexcept {
        if (holds.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            EventQueueArea* const bytes = area;
            this->~EventQueueBlock();
            std::free(this);
            bytes->Release();
        }
    }

    char* Slot(uint32_t index) noexcept { return reinterpret_cast<char*>(this) + HeaderSize + index * SlotSize; }
    SegmentInfo& Segment(uint32_t index) noexcept {
        return *std::launder(reinterpret_cast<SegmentInfo*>(Slot(index) + SegmentAt + Align));
    }
    // The queue's own reference on a record's segment, dropped once passed.
    void ReleaseSegment(uint32_t index) noexcept {
        ReferenceCounter::OfCompleteObject(&Segment(index))->Release();
    }
};

static_assert(sizeof(EventQueueBlock) <= EventQueueBlock::HeaderSize);

namespace {

// Where the last reference to an object in a block goes: the block's hold.
class BlockRelease final : public IBlockDeallocator {
public:
    static BlockRelease* Instance() noexcept {
        static BlockRelease* const instance = new BlockRelease();
        return instance;
    }
    void Deallocate(void* allocationStart) override { static_cast<EventQueueBlock*>(allocationStart)->Release(); }
};

// Builds a T in region of block as a shared object, as MakeShared does;
// empty when the object's constructor left it not instanced.
template <class T, class... Args>
SharedPtr<T> Place(EventQueueBlock& block, char* region, Args&&... args) noexcept {
    static_assert(alignof(T) <= Align);
    char* const objectAt = region + Align;
    char* const counterAt = objectAt - ReferenceCounter::ObjectOffset;
    // No block marker yet, as in MakeShared.
    std::memset(counterAt, 0, ReferenceCounter::ObjectOffset);
    T* object = ::new (static_cast<void*>(objectAt)) T(std::forward<Args>(args)...);
    if constexpr (std::is_base_of_v<VivedOzuzoveDezezazudNs::Object, T>) {
        if (!static_cast<VivedOzuzoveDezezazudNs::Object*>(object)->IsInstanced()) {
            object->~T();
            return SharedPtr<T>();
        }
    }
    auto* counter = ::new (static_cast<void*>(counterAt)) ReferenceCounter;
    counter->marker = ReferenceCounter::BlockMarker;
    counter->offsetInAllocation = static_cast<uint64_t>(counterAt - reinterpret_cast<char*>(&block));
    counter->deallocator = BlockRelease::Instance();
    counter->lifetime = Lifetime<T>::Instance();
    counter->strongCount.store(0, std::memory_order_relaxed);
    counter->weakCount.store(0, std::memory_order_relaxed);
    block.holds.fetch_add(1, std::memory_order_relaxed);
    return SharedPtr<T>::FromObject(object);
}

}  // namespace

EventQueue::EventQueue(uint32_t capacity_) : capacity(capacity_), area(EventQueueArea::Make(capacity_)) {
    if (area == nullptr) {
        instanced_ = 0;
    }
}

EventQueue::~EventQueue() {
    for (EventQueueBlock* block : blocks) {
        for (uint32_t i = block->passed; i < block->carved; ++i) {
            block->ReleaseSegment(i);
        }
        block->Release();
    }
    blocks.clear();
    if (area != nullptr) {
        area->Release();
    }
}

SharedPtr<EventQueueWorkItem> EventQueue::Reserve() {
    SafeObjectLock lock(*this);
    if (area == nullptr || capacity - used < SegmentSize) {
        return {};
    }
    if (blocks.empty() || blocks.back()->carved == RecordsPerBlock) {
        EventQueueBlock* fresh = EventQueueBlock::Make(*area);
        if (fresh == nullptr) {
            return {};
        }
        try {
            blocks.push_back(fresh);
        } catch (const std::bad_alloc&) {
            fresh->Release();
            return {};
        }
    }
    EventQueueBlock& block = *blocks.back();
    const uint32_t index = block.carved;
    char* const slot = block.Slot(index);
    uint8_t* const bytes = area->Bytes(used);
    SharedPtr<SegmentInfo> segment = Place<SegmentInfo>(block, slot + SegmentAt, bytes, SegmentSize);
    if (!segment) {
        return {};
    }
    // The queue's reference, until the reader passes the record.
    segment.GetCounter()->AddRef();
    ++block.carved;
    used += SegmentSize;
    SharedPtr<EventQueueWorkItem> item = Place<EventQueueWorkItem>(block, slot + ItemAt, segment);
    if (!item) {
        // The reader must not wait for a record nobody writes.
        SafeObjectLock segmentLock(*segment);
        segment->state = EventQueueWorkItemState::Cancelled;
    }
    return item;
}

uint32_t EventQueue::Used() {
    SafeObjectLock lock(*this);
    return used;
}

std::vector<SharedPtr<EventQueue::ItemAccessor>> EventQueue::TakeFinished() {
    std::vector<SharedPtr<ItemAccessor>> finished;
    SafeObjectLock lock(*this);
    // One allocation for the reply, whatever it holds.
    size_t pending = 0;
    for (const EventQueueBlock* block : blocks) {
        pending += block->carved - block->passed;
    }
    if (pending == 0) {
        return finished;
    }
    finished.reserve(pending);
    while (!blocks.empty()) {
        EventQueueBlock* block = blocks.front();
        if (block->passed == block->carved) {
            // Only the block still being carved can have nothing pending.
            break;
        }
        const uint32_t index = block->passed;
        SegmentInfo& segment = block->Segment(index);
        EventQueueWorkItemState::scope state;
        {
            SafeObjectLock segmentLock(segment);
            state = segment.state;
        }
        if (state == EventQueueWorkItemState::Writing) {
            break;
        }
        if (state == EventQueueWorkItemState::Completed) {
            SharedPtr<ItemAccessor> accessor =
                Place<ItemAccessor>(*block, block->Slot(index) + AccessorAt, segment.bytes, segment.size);
            if (accessor) {
                finished.push_back(std::move(accessor));
            }
        }
        ++block->passed;
        block->ReleaseSegment(index);
        if (block->passed == RecordsPerBlock) {
            blocks.pop_front();
            block->Release();
        }
    }
    return finished;
}

EventQueue::ItemAccessor::ItemAccessor(uint8_t* bytes, uint32_t size) noexcept
    : BytesBuffer(bytes, static_cast<int32_t>(size), 2, true) {}

EventQueue::ItemAccessor::~ItemAccessor() = default;

}  // namespace ORK710_NS
