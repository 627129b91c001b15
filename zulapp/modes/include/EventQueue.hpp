// The profiling queue: one preallocated byte area cut into fixed records,
// one per container in trigger order, handed to the profile reader once
// complete. A full queue gives containers no record; space is never reused.
//
// The shared objects that reach a record (its segment, the writer's record,
// the reader's view) are placed in a slot of their own, in one storage made
// with the queue together with the bytes, so a container's record costs no
// allocation. The storage is freed when the queue and the last object in it
// are gone: the bytes outlive the queue as long as a writer or a reader
// still uses them.
#pragma once

#include <cstdint>
#include <vector>

#include "ProfilingRecord.hpp"
#include "ZIDUD.BytesBuffer.hpp"
#include "ZIDUD.SmartPtr.hpp"

namespace ORK710_NS {

struct EventQueueStorage;

class EventQueue : public VivedOzuzoveDezezazudNs::SafeObject {
public:
    static constexpr uint32_t Capacity = 1600000;
    static constexpr uint32_t SegmentSize = 213;

    // The storage of every record is allocated and zeroed here; a queue
    // without it is left invalid (IsInstanced false) and reserves nothing.
    explicit EventQueue(uint32_t capacity = Capacity);
    ~EventQueue() override;

    // A record for the next container, or none when the capacity is used up.
    VivedOzuzoveDezezazudNs::SharedPtr<EventQueueWorkItem> Reserve();
    uint32_t Used();

    // The reader's side: takes finished segments from the front, in
    // reservation order, up to the first one still being written.
    // Cancelled ones are skipped; each complete one is a read-only view that
    // keeps its bytes alive.
    class ItemAccessor;
    std::vector<VivedOzuzoveDezezazudNs::SharedPtr<ItemAccessor>> TakeFinished();

private:
    const uint32_t capacity;
    EventQueueStorage* const storage;
    uint32_t used = 0;
    // Records carved, and those the reader has passed; the queue holds the
    // segment of each record carved and not yet passed.
    uint32_t carved = 0;
    uint32_t passed = 0;
};

// A complete segment, readable as a byte buffer; it lives in the segment's
// slot and keeps the storage (so the bytes) alive while it exists.
class EventQueue::ItemAccessor : public VivedOzuzoveDezezazudNs::BytesBuffer {
public:
    ItemAccessor(uint8_t* bytes, uint32_t size) noexcept;
    ~ItemAccessor() override;
};

using EventQueueItemAccessor = EventQueue::ItemAccessor;

}  // namespace ORK710_NS
