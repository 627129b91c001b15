// A container's profiling record: a fixed segment of the profiling memory,
// written through a bounded byte view while the container and its
// classification run, then completed (read-only) or cancelled.
#pragma once

#include <cstdint>

#include "ZIDUD.BytesBuffer.hpp"
#include "ZIDUD.CancellablePromise.hpp"
#include "ZIDUD.SmartPtr.hpp"

namespace ORK710_NS {

struct EventQueueWorkItemState {
    enum scope : uint32_t {
        Writing = 0,
        Completed = 1,
        Cancelled = 2,
    };
};

// One segment of the profiling memory; its lock guards its state. The memory
// belongs to the queue that cut the segment and is never touched here.
class SegmentInfo : public VivedOzuzoveDezezazudNs::SafeObject {
public:
    SegmentInfo(uint8_t* first, uint32_t length) noexcept : bytes(first), size(length) {}

    uint8_t* const bytes;
    const uint32_t size;
    EventQueueWorkItemState::scope state = EventQueueWorkItemState::Writing;
};

class EventQueueWorkItem : public VivedOzuzoveDezezazudNs::CancellablePromise<EventQueueWorkItemState::scope> {
public:
    using State = EventQueueWorkItemState::scope;

    // A record over segment (which may be empty: every query then breaks
    // the contract). The view starts empty with the segment's size as its
    // fixed capacity.
    explicit EventQueueWorkItem(const VivedOzuzoveDezezazudNs::SharedPtr<SegmentInfo>& segment);
    ~EventQueueWorkItem() override;

    // Ends a record that is still being written; a completed or cancelled
    // one is left as it is and nothing is notified.
    void Complete();
    // Appends value in the processor's byte order; false (nothing written)
    // once the record is final or when it does not fit.
    bool Append(uint32_t value);
    // Appends size bytes as they are; the same rules as above.
    bool AppendBytes(const void* bytes, uint32_t size);
    // The bytes written so far.
    int32_t Length();
    // The segment's first byte.
    const uint8_t* Bytes() const noexcept { return segment ? segment->bytes : nullptr; }

    bool IsCancellationRequested() const override;
    bool TryCancel() override ZIDUD_REQUIRES(this);
    bool IsInFinalState() const override;
    bool IsStarted() const override { return false; }
    // The state is the segment's, shared with the queue that cut it: the
    // state lock is the segment's lock.
    void LockState() override ZIDUD_ACQUIRE(StateLock()) ZIDUD_NO_THREAD_SAFETY_ANALYSIS;
    void UnlockState() override ZIDUD_RELEASE(StateLock()) ZIDUD_NO_THREAD_SAFETY_ANALYSIS;
    void GetState(State& out) override;

private:
    const SegmentInfo& Segment() const;

    VivedOzuzoveDezezazudNs::SharedPtr<SegmentInfo> segment;
    VivedOzuzoveDezezazudNs::BytesBuffer view;
};

}  // namespace ORK710_NS
