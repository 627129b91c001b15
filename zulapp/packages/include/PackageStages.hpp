// The stage pattern of the package transfers: each step that takes time (the
// manifest, one capsule, the commit) runs as a stage item on a thread pool,
// and its outcome is published once through a stage source that the service
// waits on. A slot holds a stage's item while it is queued or running and its
// source from the start on, so each stage can be started only once.
#pragma once

#include <cstdint>

#include "IFinalizationQueue.hpp"
#include "ThreadPool.hpp"
#include "ZIDUD.CancellablePromise.hpp"
#include "ZIDUD.Promise.hpp"

namespace ORK710_NS {

// How a stage ended, as its source carries it.
struct PackageWorkItemStageState {
    enum scope : int32_t {
        Pending = 0,
        Succeeded = 1,
        Failed = 2,
        Cancelled = 3,
    };
};

// One stage: empty until started; the item is cleared when the stage has
// ended, the source stays.
template <class Item, class Source>
struct StageSlot {
    SharedPtr<Item> item;
    SharedPtr<Source> source;

    bool IsStarted() const noexcept { return static_cast<bool>(source); }
    bool IsRunning() const noexcept { return static_cast<bool>(item); }
};

// Starts a stage, under the transfer's lock, after the stage's own checks:
// handler joins the item's final-state handlers (under their delegate lock),
// and the item is queued. A pool that refuses it gets the handler withdrawn
// and leaves the slot empty (false); the same start may be tried again.
template <class Item, class Source, class Handlers>
bool StartStage(StageSlot<Item, Source>& slot, const SharedPtr<Item>& item, Handlers& handlers,
                typename Handlers::Handler& handler, ThreadPool& pool) {
    SharedPtr<Source> source = VivedOzuzoveDezezazudNs::MakeShared<Source>(true);
    if (!item || !source) {
        return false;
    }
    // The slot is filled before the item can run, so that its handler
    // always finds it; a refusal empties it again.
    handlers.Subscribe(handler);
    slot.item = item;
    slot.source = std::move(source);
    if (!pool.TryEnqueue(item)) {
        handlers.Unsubscribe(handler);
        slot.item.Reset();
        slot.source.Reset();
        return false;
    }
    return true;
}

// A handler's first step, under the transfer's lock: the ended item goes to
// the finalization queue (it is released there, not on the pool thread that
// ran it) and leaves the slot. The source to settle is returned.
template <class Item, class Source>
SharedPtr<Source> EndStage(StageSlot<Item, Source>& slot, IFinalizationQueue& queue) {
    SharedPtr<Item> ended = std::move(slot.item);
    if (ended) {
        (void)queue.PushFinalization(ended);
    }
    return slot.source;
}

// Cancels a stage item under its own lock. True when the item ended now:
// handler is withdrawn from handlers before the item announces its end, so
// the caller finishes the stage itself. False when the item goes on (it is
// running and has its cancellation requested) or is ending by itself; its
// handler then runs as usual.
template <class Item, class Handlers>
bool CancelStage(Item& item, Handlers& handlers, typename Handlers::Handler& handler) {
    VivedOzuzoveDezezazudNs::SafeObjectLock lock(item);
    item.LockState();
    if (item.CancelLocked() != VivedOzuzoveDezezazudNs::PromiseCancelResult::Cancelled) {
        item.UnlockState();
        return false;
    }
    handlers.Unsubscribe(handler);
    lock.PassOn();
    item.Notify();
    return true;
}

}  // namespace ORK710_NS
