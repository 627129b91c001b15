// Wait tokens: linking, firing, detaching and waiting.
#include "ZIDUD.WaitToken.hpp"

#include "LogPrint.h"

namespace VivedOzuzoveDezezazudNs {

namespace {
constexpr const char* PromiseModule = "references/VivedOzuzoveDezezazud/interface/./HPP/ZIDUD.Promise";
constexpr int TokenWaitLine = 167;

WaitToken* TokenOfLink(FlexibleList* link) noexcept {
    return static_cast<WaitToken::SourceLink*>(link)->owner;
}

// A link taken out of a ring is self-linked again, so that whoever owned it
// can tell afterwards, under the ring owner's lock, that it is out.
FlexibleList* PopAndSelfLink(FlexibleList& head) noexcept {
    FlexibleList* node = FlexibleList::PopFront(head);
    node->next = node;
    node->prev = node;
    return node;
}
}  // namespace

WaitToken::WaitToken() noexcept = default;

WaitToken::WaitToken(WaitToken* sourceToken) {
    if (sourceToken == nullptr) {
        return;
    }
    // Nothing can reach this token before it stands in the source's ring,
    // so its own fields are set under the source's lock alone, before the
    // link is published; only one lock is ever held here.
    sourceToken->Lock();
    if (sourceToken->signalled) {
        signalled = true;
    } else {
        source = sourceToken;
        FlexibleList::PushBack(sourceToken->linkedTokens, sourceLink);
    }
    sourceToken->Unlock();
}

WaitToken::~WaitToken() {
    if (IsInstanced()) {
        WaitToken::Dispose();
    }
}

bool WaitToken::IsSignalled() const {
    Lock();
    const bool fired = signalled;
    Unlock();
    return fired;
}

bool WaitToken::HasSource() const {
    Lock();
    const bool linked = source != nullptr;
    Unlock();
    return linked;
}

// Leaves the source's ring if this token is still in it. Called without the
// own lock: only one lock is held at a time.
void WaitToken::LeaveSource(WaitToken* from) {
    if (from == nullptr) {
        return;
    }
    from->Lock();
    if (FlexibleList::IsLinked(sourceLink)) {
        FlexibleList::Remove(sourceLink);
    }
    from->Unlock();
}

int WaitToken::Cancel() {
    Lock();
    if (signalled) {
        Unlock();
        return WaitTokenCancelAlreadyFired;
    }
    WaitToken* from = source;
    source = nullptr;
    SignalLocked();
    signalled = true;
    Unlock();
    LeaveSource(from);
    return WaitTokenCancelFired;
}

void WaitToken::SignalLocked() {
    while (!FlexibleList::IsEmpty(linkedTokens)) {
        WaitToken* linked = TokenOfLink(PopAndSelfLink(linkedTokens));
        linked->Lock();
        if (!linked->signalled) {
            linked->source = nullptr;
            // This class's own step: a linked token may still be under
            // construction on another thread, so no virtual call reaches it.
            linked->WaitToken::SignalLocked();
            linked->signalled = true;
        }
        linked->Unlock();
    }
    while (!FlexibleList::IsEmpty(notifiers)) {
        auto* notifier = Threading::Notifier<1ul>::FromLink1(FlexibleList::PopFront(notifiers));
        (void)notifier->Release();
    }
}

void WaitToken::DetachLinkedTokens() {
    while (!FlexibleList::IsEmpty(linkedTokens)) {
        WaitToken* linked = TokenOfLink(PopAndSelfLink(linkedTokens));
        linked->Lock();
        linked->source = nullptr;
        linked->Unlock();
    }
}

void WaitToken::Dispose() {
    instanced_ = 0;
    Lock();
    DetachLinkedTokens();
    WaitToken* from = source;
    source = nullptr;
    Unlock();
    LeaveSource(from);
}

WaitTokenWaitResult WaitToken::Wait(long timeoutUs) {
    if (signalled) {
        return WaitTokenWaitResult::Signalled;
    }
    if (timeoutUs < -1) {
        return WaitTokenWaitResult::TimeOut;
    }
    Threading::Notifier<1ul> notifier("Semaphore");
    FlexibleList::PushBack(notifiers, notifier.link1);
    Unlock();
    int waitResult;
    if (timeoutUs == -1) {
        waitResult = notifier.WaitOne();
    } else if (timeoutUs == 0) {
        // A poll that finds no count is a time-out, not a failure.
        waitResult = notifier.WaitOne(0L) == ResultOk ? int{ResultOk} : int{ResultError_WaitTimedOut};
    } else {
        waitResult = notifier.WaitOne(timeoutUs);
    }
    if (waitResult != ResultOk && (timeoutUs == -1 || waitResult != ResultError_WaitTimedOut)) {
        RaiseConditionViolation("waitResult != ResultError_SemaphoreWaitError", PromiseModule, TokenWaitLine);
    }
    Lock();
    if (signalled) {
        return WaitTokenWaitResult::Signalled;
    }
    FlexibleList::Remove(notifier.link1);
    return WaitTokenWaitResult::TimeOut;
}

}  // namespace VivedOzuzoveDezezazudNs
