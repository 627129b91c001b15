// Ring list operations.
#include "ZIDUD.FlexibleList.hpp"

#include "LogPrint.h"

namespace VivedOzuzoveDezezazudNs {

namespace flexible_list {
namespace {
constexpr const char* FlexibleListModule = "references/VivedOzuzoveDezezazud/sources/FlexibleList";
constexpr const char* LinkedCheck = "next != this && prev != this";
constexpr int PopFrontLine = 88;
constexpr int RemoveLine = 117;
}  // namespace
}  // namespace flexible_list

// In an empty ring the tail is the head itself, and the same four writes build a ring of two. The
// node must not be in a ring already: its old neighbours would keep pointing at it.
void FlexibleList::PushBack(FlexibleList& head, FlexibleList& node) noexcept {
    FlexibleList* tail = head.prev;
    node.next = &head;
    node.prev = tail;
    tail->next = &node;
    head.prev = &node;
}

FlexibleList* FlexibleList::PopFront(FlexibleList& head) noexcept {
    using namespace flexible_list;
    if (head.next == &head || head.prev == &head) {
        RaiseConditionViolation(LinkedCheck, FlexibleListModule, PopFrontLine);
    }
    FlexibleList* first = head.next;
    // With a single node, first->next is the head, so these two writes link the head back to
    // itself. The links of the returned node stay as they were.
    head.next = first->next;
    first->next->prev = &head;
    return first;
}

void FlexibleList::Remove(FlexibleList& node) noexcept {
    using namespace flexible_list;
    if (node.next == &node || node.prev == &node) {
        RaiseConditionViolation(LinkedCheck, FlexibleListModule, RemoveLine);
    }
    node.prev->next = node.next;
    node.next->prev = node.prev;
    // Linked to itself, the node counts as unlinked, and a second Remove trips the check above.
    node.next = &node;
    node.prev = &node;
}

void FlexibleList::Swap(FlexibleList& a, FlexibleList& b) noexcept {
    const bool aEmpty = IsEmpty(a);
    const bool bEmpty = IsEmpty(b);
    if (aEmpty && bEmpty) {
        return;
    }
    // All four ends are read before any write, since filling a overwrites links that b still
    // needs.
    FlexibleList* aFirst = a.next;
    FlexibleList* aLast = a.prev;
    FlexibleList* bFirst = b.next;
    FlexibleList* bLast = b.prev;
    if (bEmpty) {
        a.next = &a;
        a.prev = &a;
    } else {
        // Only the end nodes point at a head, so only they are relinked, whatever the length. An
        // empty ring needs the other branch because its ends are the old head itself.
        a.next = bFirst;
        a.prev = bLast;
        bFirst->prev = &a;
        bLast->next = &a;
    }
    if (aEmpty) {
        b.next = &b;
        b.prev = &b;
    } else {
        b.next = aFirst;
        b.prev = aLast;
        aFirst->prev = &b;
        aLast->next = &b;
    }
}

}  // namespace VivedOzuzoveDezezazudNs
