// Wait tokens: linking, firing, detaching and waiting.
#include "ZIDUD.WaitToken.hpp"

#include "LogPrint.h"
#include "TimeoutDispatch.hpp"

namespace VivedOzuzoveDezezazudNs {

namespace wait_token {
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
}  // namespace wait_token

WaitToken::WaitToken() noexcept = default;

WaitToken::WaitToken(WaitToken* sourceToken) {
    if (sourceToken == nullptr) {
        return;
    }
    // Nothing can reach this token before it stands in the source's ring,
    // so its own fields are set under the source's lock alone, before the
    // link is published; only one lock is ever held here.
    SafeObjectLock lock(*sourceToken);
    if (sourceToken->signalled) {
        signalled = true;
    } else {
        source = sourceToken;
        linkedAtBirth_ = true;
        FlexibleList::PushBack(sourceToken->linkedTokens, sourceLink);
    }
}

WaitToken::~WaitToken() {
    if (IsInstanced()) {
        WaitToken::Dispose();
    }
}

bool WaitToken::IsSignalled() const {
    return signalled.load(std::memory_order_acquire);
}

bool WaitToken::HasSource() const {
    SafeObjectLock lock(*this);
    return source != nullptr;
}

// Leaves the source's ring if this token is still in it. Called without the
// own lock: only one lock is held at a time.
void WaitToken::LeaveSource(WaitToken* from) {
    if (from == nullptr) {
        return;
    }
    SafeObjectLock lock(*from);
    if (FlexibleList::IsLinked(sourceLink)) {
        FlexibleList::Remove(sourceLink);
    }
}

int WaitToken::Cancel() {
    SafeObjectLock lock(*this);
    if (signalled) {
        return WaitTokenCancelAlreadyFired;
    }
    WaitToken* from = source;
    source = nullptr;
    signalled = true;
    SignalLocked();
    lock.Unlock();
    LeaveSource(from);
    return WaitTokenCancelFired;
}

void WaitToken::SignalLocked() {
    while (!FlexibleList::IsEmpty(linkedTokens)) {
        WaitToken* linked = wait_token::TokenOfLink(wait_token::PopAndSelfLink(linkedTokens));
        SafeObjectLock linkedLock(*linked);
        if (!linked->signalled) {
            linked->source = nullptr;
            linked->signalled = true;
            // This class's own step: a linked token may still be under
            // construction on another thread, so no virtual call reaches it.
            linked->WaitToken::SignalLocked();
        }
    }
    while (!FlexibleList::IsEmpty(notifiers)) {
        auto* notifier = Threading::Notifier<1ul>::FromLink1(FlexibleList::PopFront(notifiers));
        (void)notifier->Release();
    }
}

void WaitToken::DetachLinkedTokens() {
    while (!FlexibleList::IsEmpty(linkedTokens)) {
        WaitToken* linked = wait_token::TokenOfLink(wait_token::PopAndSelfLink(linkedTokens));
        SafeObjectLock linkedLock(*linked);
        linked->source = nullptr;
    }
}

void WaitToken::Dispose() ZIDUD_NO_THREAD_SAFETY_ANALYSIS {
    instanced_ = 0;
    // Most tokens (every work item has one) are made without a source and
    // never used: their lock is not made just to find nothing to detach.
    if (linkedAtBirth_) {
        Lock();
    } else if (!LockIfEverLocked()) {
        return;
    }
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
    const Threading::TimeoutKind kind = Threading::KindOfTimeout(timeoutUs);
    // Refused, or a poll nothing could have released yet: no registration.
    if (kind == Threading::TimeoutKind::Refused || kind == Threading::TimeoutKind::Try) {
        return WaitTokenWaitResult::TimeOut;
    }
    Threading::Notifier<1ul> notifier("Semaphore");
    FlexibleList::PushBack(notifiers, notifier.link1);
    UnlockForWait();
    const int waitResult = Threading::WaitForRelease(notifier, timeoutUs);
    if (waitResult != ResultOk && (timeoutUs == -1 || waitResult != ResultError_WaitTimedOut)) {
        RaiseConditionViolation("waitResult != ResultError_SemaphoreWaitError", wait_token::PromiseModule,
                                wait_token::TokenWaitLine);
    }
    Lock();
    if (signalled) {
        return WaitTokenWaitResult::Signalled;
    }
    FlexibleList::Remove(notifier.link1);
    return WaitTokenWaitResult::TimeOut;
}

}  // namespace VivedOzuzoveDezezazudNs
