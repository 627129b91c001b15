/*
 * Waits for the first of several trigger sources, runs one acquisition for it and publishes the
 * image as the result of a promise. TryStart collects a promise from each source and moves the
 * item to WaitingForTrigger, or straight to Acquiring when there are no sources or one has already
 * triggered. From then on the handlers for triggers, the acquisition and the timeout drive it,
 * each under the item's lock, and end it through Finish. The finishing flag keeps them from acting
 * while Finish has the item unlocked. A cancel that cannot take effect at once leaves the state
 * Cancelling until a handler settles it.
 */
#include "ImageWorkingItem.hpp"

#include "LogPrint.h"
#include "TimerBio.h"

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::IFinalizer;
using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::PromiseBase;
using VivedOzuzoveDezezazudNs::PromiseCancelResult;
using VivedOzuzoveDezezazudNs::SafeObjectLock;
using TriggerState = IEventSource::NextTriggerState;

ImageWorkingItem::ImageWorkingItem(const Sources& triggerSources) : sources(triggerSources) {}

ImageWorkingItem::~ImageWorkingItem() {
    if (IsInstanced()) {
        DisposeForDestruction();
    }
    // Nothing may call into the item any more: every subscription it still
    // has is withdrawn, waiting for a handler already on its way.
    for (const SharedPtr<EventSourcePromise>& promise : pendingTriggers) {
        (void)promise->Cancel();
        (void)promise->UnsubscribeFinalState(triggeredDelegate);
    }
    if (acquisitionWorkItem) {
        (void)acquisitionWorkItem->UnsubscribeFinalState(acquisitionInFinalStateDelegate);
    }
    if (timeout) {
        (void)timeout->Cancel();
        timeout->UnsubscribeTick(timeoutDelegate);
    }
    // UndoSources and Finish clear the flag and the token, so this acts just on an item destroyed
    // while it still holds its sources.
    if (sourcesStarted) {
        for (const SharedPtr<IEventSource>& source : sources) {
            (void)source->Stop();
        }
    }
    if (ownerToken) {
        ownerToken->Release(sources.begin(), sources.end());
    }
}

// Zero means no timeout. The value must be set before TryStart, which creates the tick from it.
void ImageWorkingItem::SetTriggerTimeout(uint32_t timeoutUs) {
    SafeObjectLock lock(*this);
    triggerTimeoutUs = timeoutUs;
}

ImageWorkingItemState ImageWorkingItem::ReadState() const {
    SafeObjectLock lock(*this);
    return state;
}

AcquisitionImagePtr ImageWorkingItem::ReadImage() const {
    SafeObjectLock lock(*this);
    return image;
}

// After a wait that ran out, status is simply the state at that moment. The caller's image is
// replaced on Acquired alone and keeps its old value otherwise.
VivedOzuzoveDezezazudNs::PromiseWaitResult ImageWorkingItem::WaitForResult(ImageWorkingItem& item, long timeoutUs,
                                                                           ImageWorkingItemState& status,
                                                                           AcquisitionImagePtr& image,
                                                                           VivedOzuzoveDezezazudNs::WaitToken* token) {
    const VivedOzuzoveDezezazudNs::PromiseWaitResult result = item.Wait(timeoutUs, token);
    SafeObjectLock lock(item);
    status = item.state;
    if (item.state.value == ImageWorkingItemState::Acquired && image.Get() != item.image.Get()) {
        image = item.image;
    }
    return result;
}

// Needs the supervisor that TryStart stores; without one a condition violation is raised.
void ImageWorkingItem::Retire(const SharedPtr<IFinalizer>& object) {
    if (!supervisor) {
        RaiseConditionViolation("supervisor.objInstanced() == true", "ImageWorkingItem", __LINE__);
    }
    (void)supervisor->PushFinalization(object);
}

// Compares addresses as PromiseBase, the type the handler receives. The result is -1 for a promise
// already withdrawn and removed.
int ImageWorkingItem::FindPending(const PromiseBase* promise) const {
    for (size_t i = 0; i < pendingTriggers.size(); ++i) {
        if (static_cast<const PromiseBase*>(pendingTriggers[i].Get()) == promise) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// The index must be valid. Retire comes first because erase drops the list's reference and shifts
// the later entries down.
void ImageWorkingItem::RemovePending(int index) {
    Retire(pendingTriggers[static_cast<size_t>(index)]);
    pendingTriggers.erase(pendingTriggers.begin() + index);
}

// Tries to cancel a promise without its notification reaching the item. False means the promise is
// already settling: the subscription is kept and triggered will still be called, so the caller
// must leave it in pendingTriggers.
bool ImageWorkingItem::CancelAndUnsubscribe(const SharedPtr<EventSourcePromise>& promise) {
    SafeObjectLock promiseLock(*promise);
    promise->LockState();
    if (promise->CancelLocked() != PromiseCancelResult::Cancelled) {
        promise->UnlockState();
        return false;
    }
    // Withdrawn before the hand-off takes the subscribers: the promise's own
    // notification never reaches the item.
    promise->finalStateDelegate.Unsubscribe(triggeredDelegate);
    // The guard gives up the promise's lock here because Notify releases it; keeping both would
    // unlock it twice.
    promiseLock.PassOn();
    promise->Notify();
    return true;
}

// Called when a start fails or a waiting item is cancelled. Emptying the token and the flag keeps
// the destructor from stopping or releasing the sources a second time.
void ImageWorkingItem::UndoSources() {
    if (sourcesStarted) {
        for (const SharedPtr<IEventSource>& source : sources) {
            (void)source->Stop();
        }
        sourcesStarted = false;
    }
    if (ownerToken) {
        ownerToken->Release(sources.begin(), sources.end());
    }
    ownerToken = SharedPtr<OwnerToken>();
    configurationToken = SharedPtr<OwnerToken>();
}

// Must run under the item's lock, which holds back acquisitionInFinalState until
// acquisitionWorkItem is stored. The stamp is set on every path, also on a refusal, and is the
// time just after the attempt.
bool ImageWorkingItem::StartNow(uint64_t& stamp) {
    SharedPtr<AcquisitionWorkItem> workItem = MakeShared<AcquisitionWorkItem>();
    if (!workItem || !acquisition || !buffer) {
        stamp = TIMERBIO_GetTimeUs();
        return false;
    }
    // Subscribed while the work item is still Idle, so that no completion
    // can pass unnoticed; a refused start never notifies.
    workItem->finalStateDelegate.Subscribe(acquisitionInFinalStateDelegate);
    // A start refused with the configuration is tried again without it, so success does not prove
    // that the requested settings were used.
    bool started = hasConfiguration && acquisition->StartAcquisition(workItem, buffer, configuration);
    if (!started) {
        started = acquisition->StartAcquisition(workItem, buffer);
    }
    stamp = TIMERBIO_GetTimeUs();
    if (!started) {
        workItem->finalStateDelegate.Unsubscribe(acquisitionInFinalStateDelegate);
        return false;
    }
    acquisitionWorkItem = workItem;
    state.value = ImageWorkingItemState::Acquiring;
    state.acquisitionTime = stamp;
    Retire(workItem);
    return true;
}

// Returns a tick just when one was created by this call, and does not start it. TryStart does that
// after it has unlocked the item.
SharedPtr<ImageWorkingItem::TimeoutTick> ImageWorkingItem::PrepareTimeout() {
    if (triggerTimeoutUs == 0 || timeout) {
        return SharedPtr<TimeoutTick>();
    }
    timeout = MakeShared<TimeoutTick>(triggerTimeoutUs, 0);
    if (timeout) {
        timeout->SubscribeTick(timeoutDelegate);
    }
    return timeout;
}

// A refusal leaves the state Idle and undoes whatever was claimed or started on the way, and
// success means Acquiring or WaitingForTrigger.
bool ImageWorkingItem::TryStart(const SharedPtr<Supervisor>& supervisor_, const SharedPtr<Acquisition>& acquisition_,
                                const SharedPtr<OwnerToken>& ownerToken_, bool configureSources,
                                const SharedPtr<OwnerToken>& configurationToken_,
                                const SharedPtr<AcquisitionImageBuffer>& buffer_,
                                const AcquisitionConfiguration* configuration_) {
    SafeObjectLock lock(*this);
    if (state.value != ImageWorkingItemState::Idle) {
        return false;
    }
    supervisor = supervisor_;
    acquisition = acquisition_;
    buffer = buffer_;
    hasConfiguration = configuration_ != nullptr;
    if (hasConfiguration) {
        configuration = *configuration_;
    }
    // With no source to wait for, the tokens and configureSources are not used.
    if (sources.empty()) {
        return StartNow(state.startTime);
    }
    // Returns before the token is stored, so nothing later releases sources that it never came to
    // own.
    if (ownerToken_ && !ownerToken_->TryOwn(sources.begin(), sources.end())) {
        return false;
    }
    ownerToken = ownerToken_;
    configurationToken = configurationToken_;
    if (configureSources) {
        bool ok = true;
        for (const SharedPtr<IEventSource>& source : sources) {
            if (!source->Configure(configurationToken)) {
                ok = false;
                break;
            }
        }
        size_t started = 0;
        for (; ok && started < sources.size(); ++started) {
            if (!sources[started]->Start()) {
                // Stopped here because sourcesStarted is still false, which makes UndoSources skip
                // the stopping and just release the ownership.
                for (size_t i = 0; i < started; ++i) {
                    (void)sources[i]->Stop();
                }
                ok = false;
            }
        }
        if (!ok) {
            UndoSources();
            return false;
        }
        sourcesStarted = true;
    }
    // Promises that cannot be cancelled at once stay listed: they are
    // settling and will still call triggered.
    auto cancelCollected = [this] {
        // Walks from the back because RemovePending erases: with three entries i takes 2, 1 and 0,
        // and the entries not yet visited keep their places.
        for (size_t i = pendingTriggers.size(); i-- > 0;) {
            if (CancelAndUnsubscribe(pendingTriggers[i])) {
                RemovePending(static_cast<int>(i));
            }
        }
    };
    for (const SharedPtr<IEventSource>& source : sources) {
        SharedPtr<EventSourcePromise> promise = source->GetNextTriggerPromise();
        if (!promise || !promise->TryStart()) {
            cancelCollected();
            UndoSources();
            return false;
        }
        TriggerState promiseState = TriggerState::Idle;
        {
            // Reading the state and subscribing under one hold of the promise's lock leaves no gap
            // in which it could settle unnoticed. A promise that is already final is handled
            // directly below and gets no subscription.
            SafeObjectLock promiseLock(*promise);
            promise->GetState(promiseState);
            if (!promise->IsInFinalState()) {
                promise->finalStateDelegate.Subscribe(triggeredDelegate);
            }
        }
        // An early trigger wins at once: promises collected so far are cancelled and the remaining
        // sources are not asked. This promise was not listed yet, so it is retired directly.
        if (promiseState == TriggerState::Triggered) {
            cancelCollected();
            Retire(promise);
            // StartNow writes its stamp into startTime and copies it to acquisitionTime, so both
            // are equal when there was no waiting.
            if (StartNow(state.startTime)) {
                return true;
            }
            UndoSources();
            return false;
        }
        // During the start one cancelled promise refuses the whole item. Later, in triggered, the
        // item goes on as long as another promise is pending.
        if (promiseState == TriggerState::Cancelled) {
            cancelCollected();
            Retire(promise);
            UndoSources();
            return false;
        }
        // A trigger arriving between the subscription and this line waits in triggered for the
        // item's lock, and so finds its promise listed.
        pendingTriggers.push_back(promise);
    }
    state.value = ImageWorkingItemState::WaitingForTrigger;
    state.startTime = TIMERBIO_GetTimeUs();
    SharedPtr<TimeoutTick> tick = PrepareTimeout();
    // The tick is started without the item's lock, because timeoutElapsed takes that lock itself.
    // The local reference keeps the tick alive meanwhile.
    lock.Unlock();
    if (tick) {
        tick->TryStart();
    }
    return true;
}

bool ImageWorkingItem::TryStart(const SharedPtr<Supervisor>& supervisor_, const SharedPtr<Acquisition>& acquisition_,
                                const SharedPtr<OwnerToken>& ownerToken_, bool configureSources,
                                const SharedPtr<OwnerToken>& configurationToken_,
                                const SharedPtr<AcquisitionImageBuffer>& buffer_,
                                AcquisitionConfiguration configuration_) {
    // A pointer to the parameter is enough, since the other overload copies the configuration
    // before it returns.
    return TryStart(supervisor_, acquisition_, ownerToken_, configureSources, configurationToken_, buffer_,
                    &configuration_);
}

void ImageWorkingItem::triggered(PromiseBase& promise) {
    // Holds a reference for the length of the handler, so that the item cannot be destroyed while
    // Finish is still notifying.
    SharedPtr<ImageWorkingItem> self = SharedPtr<ImageWorkingItem>::FromObject(this);
    if (!self) {
        return;
    }
    SafeObjectLock lock(*this);
    const int index = FindPending(&promise);
    if (index < 0) {
        return;
    }
    // The state is read first, because RemovePending drops the entry it is read through.
    const TriggerState promiseState = pendingTriggers[static_cast<size_t>(index)]->ReadState();
    RemovePending(index);
    // Stopping the sources in Finish can settle promises that are still listed. They are taken off
    // the list and have no further effect.
    if (finishing) {
        return;
    }
    if (state.value == ImageWorkingItemState::WaitingForTrigger) {
        if (promiseState == TriggerState::Triggered) {
            for (size_t i = pendingTriggers.size(); i-- > 0;) {
                if (CancelAndUnsubscribe(pendingTriggers[i])) {
                    RemovePending(static_cast<int>(i));
                }
            }
            uint64_t stamp = 0;
            // startTime keeps the moment the wait began, while StartNow puts the moment of this
            // start into acquisitionTime.
            if (!StartNow(stamp)) {
                // No other trigger is awaited any more: the item would wait
                // for nothing. It ends as an acquisition that failed.
                LogPrint("ImageWorkingItem: acquisition refused after a trigger");
                Finish(lock, ImageWorkingItemState::Failed);
            }
        } else if (pendingTriggers.empty()) {
            // A promise that ends without a trigger matters when it is the last. Of two sources,
            // the first may drop out and the second can still start the acquisition.
            Finish(lock, ImageWorkingItemState::Failed);
        }
        return;
    }
    // Completes a cancel that TryCancel had to leave open. With an acquisition running, the end
    // comes from acquisitionInFinalState instead.
    if (state.value == ImageWorkingItemState::Cancelling && pendingTriggers.empty() && !acquisitionWorkItem) {
        Finish(lock, ImageWorkingItemState::Cancelled);
    }
}

void ImageWorkingItem::acquisitionInFinalState(PromiseBase& workItem) {
    SharedPtr<ImageWorkingItem> self = SharedPtr<ImageWorkingItem>::FromObject(this);
    if (!self) {
        return;
    }
    SafeObjectLock lock(*this);
    if (finishing || !acquisitionWorkItem || static_cast<PromiseBase*>(acquisitionWorkItem.Get()) != &workItem) {
        return;
    }
    // The outcome of the acquisition decides even after a cancel: an item in Cancelling ends
    // Acquired or Failed here, not Cancelled.
    if (acquisitionWorkItem->ReadState() == AcquisitionState::Acquired) {
        image = acquisitionWorkItem->ReadImage();
        Finish(lock, ImageWorkingItemState::Acquired);
    } else {
        Finish(lock, ImageWorkingItemState::Failed);
    }
}

void ImageWorkingItem::timeoutElapsed(TimeoutTick& tick, TickState::scope tickState) {
    SharedPtr<ImageWorkingItem> self = SharedPtr<ImageWorkingItem>::FromObject(this);
    if (!self) {
        return;
    }
    SafeObjectLock lock(*this);
    // Drops a tick that comes too late, for instance when a trigger took the lock first and the
    // state is already Acquiring.
    if (tickState != TickState::Elapsed || &tick != timeout.Get() || finishing ||
        state.value != ImageWorkingItemState::WaitingForTrigger) {
        return;
    }
    LogPrint("ImageWorkingItem: no trigger within %u us", triggerTimeoutUs);
    for (size_t i = pendingTriggers.size(); i-- > 0;) {
        if (CancelAndUnsubscribe(pendingTriggers[i])) {
            RemovePending(static_cast<int>(i));
        }
    }
    // A promise settling at this moment still decides: a trigger starts the
    // acquisition, anything else ends the item Failed through triggered.
    if (pendingTriggers.empty()) {
        Finish(lock, ImageWorkingItemState::Failed);
    }
}

// True means the item is Cancelled on return. False means either that the end comes later through
// a handler or that there was nothing to cancel.
bool ImageWorkingItem::TryCancel() {
    switch (state.value) {
    case ImageWorkingItemState::Idle:
        state.value = ImageWorkingItemState::Cancelled;
        return true;
    case ImageWorkingItemState::WaitingForTrigger:
        if (finishing) {
            return false;
        }
        for (size_t i = pendingTriggers.size(); i-- > 0;) {
            if (CancelAndUnsubscribe(pendingTriggers[i])) {
                RemovePending(static_cast<int>(i));
            }
        }
        // At least one promise is settling and cannot be withdrawn. The sources stay claimed until
        // triggered has removed the last one and calls Finish.
        if (!pendingTriggers.empty()) {
            state.value = ImageWorkingItemState::Cancelling;
            return false;
        }
        if (timeout) {
            (void)timeout->Cancel();
        }
        UndoSources();
        state.value = ImageWorkingItemState::Cancelled;
        return true;
    case ImageWorkingItemState::Acquiring:
        // The running acquisition is not interrupted; it settles the item.
        state.value = ImageWorkingItemState::Cancelling;
        return false;
    default:
        return false;
    }
}

void ImageWorkingItem::Finish(SafeObjectLock& lock, ImageWorkingItemState::Value finalValue) {
    // The caller's hold is passed on: from here the item's lock is this
    // function's, released by the hand-off at its end.
    lock.PassOn();
    // From here until the flag is cleared the handlers return without acting and TryCancel refuses
    // a waiting item, so no second end can begin while the lock is open.
    finishing = true;
    SharedPtr<Acquisition> releasedAcquisition = static_cast<SharedPtr<Acquisition>&&>(acquisition);
    SharedPtr<AcquisitionImageBuffer> releasedBuffer = static_cast<SharedPtr<AcquisitionImageBuffer>&&>(buffer);
    if (timeout) {
        (void)timeout->Cancel();
    }
    SharedPtr<OwnerToken> token = static_cast<SharedPtr<OwnerToken>&&>(ownerToken);
    configurationToken = SharedPtr<OwnerToken>();
    // The flag and the token are taken out under the lock, so no other path can stop or release
    // the sources again.
    const bool stopSources = sourcesStarted;
    sourcesStarted = false;
    // The sources are stopped and given back before anyone learns of the
    // end, with the item unlocked (a source's stop settles its promises).
    Unlock();
    if (stopSources) {
        for (const SharedPtr<IEventSource>& source : sources) {
            (void)source->Stop();
        }
    }
    if (token) {
        token->Release(sources.begin(), sources.end());
    }
    releasedAcquisition = SharedPtr<Acquisition>();
    releasedBuffer = SharedPtr<AcquisitionImageBuffer>();
    // The final state is set after the sources are back, so whoever sees it can claim them for
    // another item. Notify must come last: it hands off both the item's lock and the state lock.
    Lock();
    finishing = false;
    state.value = finalValue;
    state.endTime = TIMERBIO_GetTimeUs();
    LockState();
    Notify();
}

}  // namespace ORK710_NS
