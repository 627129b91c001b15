#include "EventQueue.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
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

namespace event_queue {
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
}  // namespace event_queue

// The queue's storage, made once when the queue is made: the records' bytes
// one after the other, zeroed, then one slot per record. Holds: one for the
// queue and one for each object living in a slot; the last one frees it, so
// a writer or a reader that outlives the queue keeps its bytes. Zeroed here
// in full, so that its pages are in place before the first trigger: left to
// the first touch, their faults fall on the trigger that carves the record,
// which may coincide with an earlier container's output deadline.
struct EventQueueStorage {
    static constexpr size_t HeaderSize = event_queue::Align;

    std::atomic<uint32_t> holds{1};
    // Where the slots start: the first multiple of Align after the bytes.
    size_t slotsAt = 0;

    static uint32_t Records(uint32_t capacity) noexcept { return capacity / EventQueue::SegmentSize; }

    static EventQueueStorage* Make(uint32_t capacity) noexcept {
        const size_t size =
            HeaderSize + capacity + event_queue::Align + size_t{Records(capacity)} * event_queue::SlotSize;
        void* memory = std::malloc(size);
        if (memory == nullptr) {
            return nullptr;
        }
        std::memset(memory, 0, size);
        auto* storage = ::new (memory) EventQueueStorage;
        const uintptr_t bytesEnd = reinterpret_cast<uintptr_t>(storage->Bytes(0)) + capacity;
        storage->slotsAt = (bytesEnd + event_queue::Align - 1) / event_queue::Align * event_queue::Align -
                           reinterpret_cast<uintptr_t>(storage);
        return storage;
    }

    void Hold() noexcept { holds.fetch_add(1, std::memory_order_relaxed); }
    void Release() noexcept {
        if (holds.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            this->~EventQueueStorage();
            std::free(this);
        }
    }

    uint8_t* Bytes(uint32_t offset) noexcept { return reinterpret_cast<uint8_t*>(this) + HeaderSize + offset; }
    char* Slot(uint32_t index) noexcept {
        return reinterpret_cast<char*>(this) + slotsAt + size_t{index} * event_queue::SlotSize;
    }
    SegmentInfo& Segment(uint32_t index) noexcept {
        return *std::launder(reinterpret_cast<SegmentInfo*>(Slot(index) + event_queue::SegmentAt + event_queue::Align));
    }
    // The queue's own reference on a record's segment, dropped once passed.
    void ReleaseSegment(uint32_t index) noexcept {
        ReferenceCounter::OfCompleteObject(&Segment(index))->Release();
    }
};

static_assert(sizeof(EventQueueStorage) <= EventQueueStorage::HeaderSize);
static_assert(alignof(EventQueueStorage) <= alignof(std::max_align_t));

namespace event_queue {
namespace {

// Where the last reference to an object in a slot goes: the storage's hold.
class StorageRelease final : public IBlockDeallocator {
public:
    static StorageRelease* Instance() noexcept {
        static StorageRelease* const instance = new StorageRelease();
        return instance;
    }
    void Deallocate(void* allocationStart) override { static_cast<EventQueueStorage*>(allocationStart)->Release(); }
};

// Builds a T in region of storage as a shared object, as MakeShared does;
// empty when the object's constructor left it not instanced.
template <class T, class... Args>
SharedPtr<T> Place(EventQueueStorage& storage, char* region, Args&&... args) noexcept {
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
    counter->offsetInAllocation = static_cast<uint64_t>(counterAt - reinterpret_cast<char*>(&storage));
    counter->deallocator = StorageRelease::Instance();
    counter->lifetime = Lifetime<T>::Instance();
    counter->strongCount.store(0, std::memory_order_relaxed);
    counter->weakCount.store(0, std::memory_order_relaxed);
    storage.Hold();
    return SharedPtr<T>::FromObject(object);
}

}  // namespace
}  // namespace event_queue

EventQueue::EventQueue(uint32_t capacity_) : capacity(capacity_), storage(EventQueueStorage::Make(capacity_)) {
    if (storage == nullptr) {
        instanced_ = 0;
        return;
    }
    // The objects' lifetimes and the deallocator are made here, not with a
    // container's first record.
    (void)event_queue::StorageRelease::Instance();
    (void)Lifetime<SegmentInfo>::Instance();
    (void)Lifetime<EventQueueWorkItem>::Instance();
    (void)Lifetime<ItemAccessor>::Instance();
}

EventQueue::~EventQueue() {
    if (storage == nullptr) {
        return;
    }
    for (uint32_t i = passed; i < carved; ++i) {
        storage->ReleaseSegment(i);
    }
    storage->Release();
}

SharedPtr<EventQueueWorkItem> EventQueue::Reserve() {
    SafeObjectLock lock(*this);
    if (storage == nullptr || capacity - used < SegmentSize) {
        return {};
    }
    const uint32_t index = carved;
    char* const slot = storage->Slot(index);
    SharedPtr<SegmentInfo> segment =
        event_queue::Place<SegmentInfo>(*storage, slot + event_queue::SegmentAt, storage->Bytes(used), SegmentSize);
    if (!segment) {
        return {};
    }
    // The queue's reference, until the reader passes the record.
    segment.GetCounter()->AddRef();
    ++carved;
    used += SegmentSize;
    SharedPtr<EventQueueWorkItem> item =
        event_queue::Place<EventQueueWorkItem>(*storage, slot + event_queue::ItemAt, segment);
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
    if (passed == carved) {
        return finished;
    }
    // One allocation for the reply, whatever it holds.
    finished.reserve(carved - passed);
    for (; passed < carved; ++passed) {
        SegmentInfo& segment = storage->Segment(passed);
        EventQueueWorkItemState::scope state;
        {
            SafeObjectLock segmentLock(segment);
            state = segment.state;
        }
        if (state == EventQueueWorkItemState::Writing) {
            break;
        }
        if (state == EventQueueWorkItemState::Completed) {
            SharedPtr<ItemAccessor> accessor = event_queue::Place<ItemAccessor>(
                *storage, storage->Slot(passed) + event_queue::AccessorAt, segment.bytes, segment.size);
            if (accessor) {
                finished.push_back(std::move(accessor));
            }
        }
        storage->ReleaseSegment(passed);
    }
    return finished;
}

EventQueue::ItemAccessor::ItemAccessor(uint8_t* bytes, uint32_t size) noexcept
    : BytesBuffer(bytes, static_cast<int32_t>(size), 2, true) {}

EventQueue::ItemAccessor::~ItemAccessor() = default;

}  // namespace ORK710_NS
