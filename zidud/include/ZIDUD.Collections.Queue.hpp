// Collections::Queue: a first-in first-out ring over an array list. The ring
// never overwrites: a full ring grows by the list's growth factor.
#pragma once

#include <cstdint>
#include <utility>

#include "ZIDUD.Collections.List.hpp"
#include "ZIDUD.SmartPtr.hpp"
#include "ZIDUD.hpp"

namespace VivedOzuzoveDezezazudNs {

enum : int32_t {
    ResultQueueEmpty = -26,
    ResultQueueCannotGrow = -27,
};

namespace Collections {

template <class T, class Op = _DefaultOperation>
class Queue : public Object {
public:
    // A ring of slots elements over a list that grows by growthFactor (a
    // factor of 0 or less is taken as 1); not instanced when the list cannot
    // be made.
    explicit Queue(int slots = 10, float growthFactor = 1.0f) noexcept {
        growthFactor_ = growthFactor > 0.0f ? growthFactor : 1.0f;
        ring_ = MakeShared<List<T, Op>>(slots > 0 ? slots : 1, growthFactor_);
        if (!ring_) {
            instanced_ = 0;
        }
    }
    ~Queue() override = default;
    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;

    // Appends at the tail, growing a full ring: 0, -1 not instanced, -27
    // when the ring cannot grow.
    int Enqueue(const T& item) {
        if (!IsInstanced()) {
            return ResultNotInstanced;
        }
        if (count_ == Slots()) {
            const int grown = Grow();
            if (grown != ResultOk) {
                return grown;
            }
        }
        ring_->ItemAt((head_ + count_) % Slots()) = item;
        ++count_;
        return ResultOk;
    }

    // Takes the oldest element into out: 0, -26 when empty, -1 not instanced.
    int TryDequeue(T& out) {
        const int peeked = TryPeek(out);
        if (peeked != ResultOk) {
            return peeked;
        }
        ring_->ItemAt(head_) = T();
        head_ = (head_ + 1) % Slots();
        --count_;
        return ResultOk;
    }

    // Copies the oldest element into out and leaves it queued: 0, -26, -1.
    int TryPeek(T& out) const {
        if (!IsInstanced()) {
            return ResultNotInstanced;
        }
        if (count_ == 0) {
            return ResultQueueEmpty;
        }
        out = ring_->Get(head_);
        return ResultOk;
    }

    // Elements waiting; -1 when not instanced.
    int Count() const noexcept { return IsInstanced() ? count_ : -1; }
    // Size of the ring; -1 when not instanced.
    int Slots() const noexcept { return IsInstanced() ? ring_->Count() : -1; }

    // Releases every element and the ring, and clears the marker.
    void Dispose() override {
        ring_.Reset();
        count_ = 0;
        head_ = 0;
        instanced_ = 0;
    }

private:
    // A new ring of y + (int)(growth * y + 0.5) slots holding the elements
    // from the oldest on.
    int Grow() {
        const int slots = Slots();
        const int64_t wanted = int64_t{slots} + static_cast<int64_t>(growthFactor_ * static_cast<float>(slots) + 0.5f);
        if (wanted <= slots || wanted > INT32_MAX / 2) {
            return ResultQueueCannotGrow;
        }
        SharedPtr<List<T, Op>> grown = MakeShared<List<T, Op>>(static_cast<int>(wanted), growthFactor_);
        if (!grown || grown->Count() != wanted) {
            return ResultQueueCannotGrow;
        }
        for (int i = 0; i < count_; ++i) {
            grown->ItemAt(i) = std::move(ring_->ItemAt((head_ + i) % slots));
        }
        ring_ = std::move(grown);
        head_ = 0;
        return ResultOk;
    }

    SharedPtr<List<T, Op>> ring_;
    float growthFactor_ = 1.0f;
    int head_ = 0;
    int count_ = 0;
};

}  // namespace Collections
}  // namespace VivedOzuzoveDezezazudNs
