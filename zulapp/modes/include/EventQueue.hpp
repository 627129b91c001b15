// The profiling queue: one preallocated byte area cut into fixed records,
// one per container in trigger order, handed to the profile reader once
// complete. A full queue gives containers no record; space is never reused.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "ProfilingRecord.hpp"
#include "ZIDUD.BytesBuffer.hpp"
#include "ZIDUD.SmartPtr.hpp"

namespace ORK710_NS {

class EventQueue : public VivedOzuzoveDezezazudNs::SafeObject {
public:
    static constexpr uint32_t Capacity = 1600000;
    static constexpr uint32_t SegmentSize = 213;

    // The area is allocated and zeroed here; a queue without it is left
    // invalid (IsInstanced false) and reserves nothing.
    explicit EventQueue(uint32_t capacity = Capacity);
    ~EventQueue() override;

    // A record for the next container, or none when the queue is full.
    VivedOzuzoveDezezazudNs::SharedPtr<EventQueueWorkItem> Reserve();
    uint32_t Used();

    // The reader's side: takes finished segments from the front, in
    // reservation order, up to the first one still being written.
    // Cancelled ones are skipped; each complete one is a read-only view.
    class ItemAccessor;
    std::vector<VivedOzuzoveDezezazudNs::SharedPtr<ItemAccessor>> TakeFinished();

private:
    std::vector<uint8_t> area;
    uint32_t used = 0;
    std::deque<VivedOzuzoveDezezazudNs::SharedPtr<SegmentInfo>> pending;
    std::deque<VivedOzuzoveDezezazudNs::SharedPtr<SegmentInfo>> delivered;
};

// A complete segment, readable as a byte buffer; it keeps its queue and its
// segment alive while it exists.
class EventQueue::ItemAccessor : public VivedOzuzoveDezezazudNs::BytesBuffer {
public:
    ItemAccessor(const VivedOzuzoveDezezazudNs::SharedPtr<EventQueue>& owner,
                 const VivedOzuzoveDezezazudNs::SharedPtr<SegmentInfo>& item);
    ~ItemAccessor() override;

private:
    VivedOzuzoveDezezazudNs::SharedPtr<EventQueue> queue;
    VivedOzuzoveDezezazudNs::SharedPtr<SegmentInfo> segment;
};

using EventQueueItemAccessor = EventQueue::ItemAccessor;

}  // namespace ORK710_NS
