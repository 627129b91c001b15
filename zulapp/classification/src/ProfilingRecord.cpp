/*
 * Lets writers append bytes to a shared segment until its state leaves Writing, through completion
 * or cancellation. Appending and completing take the object's lock first and the segment's state
 * lock second; keeping that order avoids a deadlock between them.
 */
#include "ProfilingRecord.hpp"

#include "LogPrint.h"

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::SafeObjectLock;
using VivedOzuzoveDezezazudNs::SharedPtr;

// A null segment yields an empty view of size 0, and the error is raised only when Segment() is
// first called.
EventQueueWorkItem::EventQueueWorkItem(const SharedPtr<SegmentInfo>& segment_)
    : segment(segment_),
      view(segment_ ? segment_->bytes : nullptr, 0, segment_ ? static_cast<int32_t>(segment_->size) : 0) {}

EventQueueWorkItem::~EventQueueWorkItem() {
    if (IsInstanced() && segment) {
        DisposeForDestruction();
    }
}

const SegmentInfo& EventQueueWorkItem::Segment() const {
    if (!segment) {
        RaiseConditionViolation("objInstanced() == true", "EventQueue", __LINE__);
    }
    return *segment;
}

void EventQueueWorkItem::LockState() { Segment().Lock(); }
void EventQueueWorkItem::UnlockState() { Segment().Unlock(); }

void EventQueueWorkItem::GetState(State& out) { out = Segment().state; }

bool EventQueueWorkItem::IsCancellationRequested() const { return Segment().state == State::Cancelled; }

bool EventQueueWorkItem::IsInFinalState() const { return Segment().state != State::Writing; }

bool EventQueueWorkItem::TryCancel() {
    segment->state = State::Cancelled;
    return true;
}

void EventQueueWorkItem::Complete() {
    SafeObjectLock lock(*this);
    LockState();
    // A second call, or one after cancellation, leaves here without notifying again.
    if (segment->state != State::Writing) {
        UnlockState();
        return;
    }
    segment->state = State::Completed;
    // The hand-off releases both locks.
    lock.PassOn();
    Notify();
}

bool EventQueueWorkItem::Append(uint32_t value) { return AppendBytes(&value, 4); }

bool EventQueueWorkItem::AppendBytes(const void* bytes, uint32_t size) {
    SafeObjectLock lock(*this);
    LockState();
    // The sum is formed in 64 bits so a large size cannot overflow, and data that does not fit is
    // refused whole: at length 60 of 64, 4 bytes fit and 8 do not.
    const bool appended = segment->state == State::Writing &&
                          static_cast<int64_t>(view.GetLength()) + size <= view.GetCapacity() &&
                          view.Append(bytes, static_cast<int32_t>(size));
    UnlockState();
    return appended;
}

int32_t EventQueueWorkItem::Length() {
    SafeObjectLock lock(*this);
    return view.GetLength();
}

}  // namespace ORK710_NS
