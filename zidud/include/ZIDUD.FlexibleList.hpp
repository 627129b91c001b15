// Intrusive circular doubly linked ring: nodes are embedded in the objects
// they link; a ring has one head node that is not an element. An empty head,
// and a node in no ring, link to themselves. Nothing here locks: the owner of
// a ring guards it with its own lock.
#pragma once

namespace VivedOzuzoveDezezazudNs {

class FlexibleList {
public:
    FlexibleList() noexcept : next(this), prev(this) {}
    FlexibleList(const FlexibleList&) = delete;
    FlexibleList& operator=(const FlexibleList&) = delete;

    static bool IsEmpty(const FlexibleList& head) noexcept { return head.next == &head; }
    // Whether a node stands in a ring.
    static bool IsLinked(const FlexibleList& node) noexcept { return node.next != &node; }

    // Appends node at the tail of head's ring.
    static void PushBack(FlexibleList& head, FlexibleList& node) noexcept;
    // Unlinks and returns the first node; the ring must not be empty. The
    // returned node's own links are left as they were.
    static FlexibleList* PopFront(FlexibleList& head) noexcept;
    // Unlinks node from its ring and self-links it; it must be in a ring.
    static void Remove(FlexibleList& node) noexcept;
    // Exchanges the elements of two rings.
    static void Swap(FlexibleList& a, FlexibleList& b) noexcept;

    FlexibleList* next;
    FlexibleList* prev;
};

}  // namespace VivedOzuzoveDezezazudNs
