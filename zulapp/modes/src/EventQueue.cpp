#include "EventQueue.hpp"

#include <new>

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::SafeObjectLock;
using VivedOzuzoveDezezazudNs::SharedPtr;

EventQueue::EventQueue(uint32_t capacity) {
    try {
        area.assign(capacity, 0);
    } catch (const std::bad_alloc&) {
        instanced_ = 0;
    }
}

EventQueue::~EventQueue() {
    pending.clear();
    delivered.clear();
}

SharedPtr<EventQueueWorkItem> EventQueue::Reserve() {
    SharedPtr<SegmentInfo> segment;
    {
        SafeObjectLock lock(*this);
        if (!IsInstanced() || area.size() - used < SegmentSize) {
            return {};
        }
        segment = MakeShared<SegmentInfo>(area.data() + used, SegmentSize);
        if (!segment) {
            return {};
        }
        pending.push_back(segment);
        used += SegmentSize;
    }
    SharedPtr<EventQueueWorkItem> item = MakeShared<EventQueueWorkItem>(segment);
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
    SharedPtr<EventQueue> self = SharedPtr<EventQueue>::FromObject(this);
    SafeObjectLock lock(*this);
    while (!pending.empty()) {
        SharedPtr<SegmentInfo> segment = pending.front();
        EventQueueWorkItemState::scope state;
        {
            SafeObjectLock segmentLock(*segment);
            state = segment->state;
        }
        if (state == EventQueueWorkItemState::Writing) {
            break;
        }
        pending.pop_front();
        delivered.push_back(segment);
        if (state == EventQueueWorkItemState::Completed) {
            SharedPtr<ItemAccessor> accessor = MakeShared<ItemAccessor>(self, segment);
            if (accessor) {
                finished.push_back(accessor);
            }
        }
    }
    return finished;
}

EventQueue::ItemAccessor::ItemAccessor(const SharedPtr<EventQueue>& owner, const SharedPtr<SegmentInfo>& item)
    : BytesBuffer(item->bytes, static_cast<int32_t>(item->size), 2, true), queue(owner), segment(item) {}

EventQueue::ItemAccessor::~ItemAccessor() {
    queue.Reset();
    segment.Reset();
}

}  // namespace ORK710_NS
