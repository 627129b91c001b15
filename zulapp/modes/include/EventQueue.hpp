// The profiling queue: one preallocated byte area cut into fixed records,
// one per container in trigger order, handed to the profile reader once
// complete. A full queue gives containers no record; space is never reused.
//
// The shared objects that reach a record (its segment, the writer's record,
// the reader's view) are placed in blocks allocated once per RecordsPerBlock
// records, so a container's record costs no allocation. A block is freed
// when the queue has passed all of its records and the last object in it is
// gone; each block holds the area, so the bytes outlive the queue as long as
// a writer or a reader still uses them.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "ProfilingRecord.hpp"
#include "ZIDUD.BytesBuffer.hpp"
#include "ZIDUD.SmartPtr.hpp"

namespace ORK710_NS {

struct EventQueueArea;
struct EventQueueBlock;

class EventQueue : public VivedOzuzoveDezezazudNs::SafeObject {
public:
    static constexpr uint32_t Capacity = 1600000;
    static constexpr uint32_t SegmentSize = 213;
    static constexpr uint32_t RecordsPerBlock = 16;

    // The area is allocated and zeroed here; a queue without it is left
    // invalid (IsInstanced false) and reserves nothing.
    explicit EventQueue(uint32_t capacity = Capacity);
    ~EventQueue() override;

    // A record for the next container, or none when the capacity is used up
    // (or a block cannot be had).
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
    EventQueueArea* const area;
    uint32_t used = 0;
    // The blocks with records not yet passed by the reader, oldest first;
    // the last one is also the one new records are carved from. The queue
    // holds each of them and the segment of each record not yet passed.
    std::deque<EventQueueBlock*> blocks;
};

// A complete segment, readable as a byte buffer; it lives in the segment's
// block and keeps that block (so the area) alive while it exists.
class EventQueue::ItemAccessor : public VivedOzuzoveDezezazudNs::BytesBuffer {
public:
    ItemAccessor(uint8_t* bytes, uint32_t size) noexcept;
    ~ItemAccessor() override;
};

using EventQueueItemAccessor = EventQueue::ItemAccessor;

}  // namespace ORK710_NS
