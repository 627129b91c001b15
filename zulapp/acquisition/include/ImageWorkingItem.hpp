// The image working item: acquires one image, at once or on the first
// trigger of any of its trigger sources. It is a cancellable promise whose
// state records how far it came and when, and whose result is the acquired
// image. It has no thread of its own: it advances in the handlers of the
// trigger promises, of the acquisition work item and of its trigger timeout.
//
// Locks: the item's lock before a trigger promise's lock (which comes before
// the trigger source's); subscribers are notified with the item unlocked.
#pragma once

#include <cstdint>
#include <vector>

#include "Acquisition.hpp"
#include "InputRegistration.hpp"
#include "OwnerToken.hpp"
#include "Supervisor.hpp"
#include "TickWorkItem.hpp"
#include "ZIDUD.CancellablePromise.hpp"
#include "ZIDUD.StatePromise.hpp"

namespace ORK710_NS {

struct ImageWorkingItemState {
    enum Value : uint32_t {
        Idle = 0,               // created, TryStart not yet successful
        WaitingForTrigger = 1,  // subscribed to the next-trigger promises of its sources
        Acquiring = 2,          // the acquisition work item has been started
        Acquired = 3,           // final: the result holds the image
        Failed = 4,             // final: no image (fault, no trigger, or trigger timeout)
        Cancelling = 5,         // cancel requested while acquiring or while a trigger settles
        Cancelled = 6,          // final
    };

    uint32_t value = Idle;
    uint64_t startTime = 0;        // waiting began, or the immediate start was attempted
    uint64_t acquisitionTime = 0;  // the acquisition was started
    uint64_t endTime = 0;          // the item finished (0 when the cancel step itself ended it)
};

constexpr uint32_t PromiseStateCode(const ImageWorkingItemState& record) noexcept { return record.value; }

inline constexpr VivedOzuzoveDezezazudNs::PromiseStateCodes ImageWorkingItemCodes{
    .final = VivedOzuzoveDezezazudNs::PromiseStateCodes::Of(
        ImageWorkingItemState::Acquired, ImageWorkingItemState::Failed, ImageWorkingItemState::Cancelled),
    .notStarted = VivedOzuzoveDezezazudNs::PromiseStateCodes::Of(ImageWorkingItemState::Idle),
    .withResult = VivedOzuzoveDezezazudNs::PromiseStateCodes::Of(ImageWorkingItemState::Acquired),
    .cancellationRequested = VivedOzuzoveDezezazudNs::PromiseStateCodes::Of(ImageWorkingItemState::Cancelling,
                                                                            ImageWorkingItemState::Cancelled),
};

class ImageWorkingItem
    : public VivedOzuzoveDezezazudNs::CancellableStatePromise1<ImageWorkingItemState, AcquisitionImagePtr,
                                                               ImageWorkingItemCodes> {
public:
    using Sources = std::vector<SharedPtr<IEventSource>>;
    using TriggerPromise = VivedOzuzoveDezezazudNs::Promise<IEventSource::NextTriggerState>;

    // A trigger that has not come after this long ends the wait as Failed,
    // so that a disconnected or misconfigured trigger line does not hold the
    // sources, the inputs' ownership and a set-up's vision-library lease for
    // ever. A minute leaves an operator ample time to present a part.
    static constexpr uint32_t DefaultTriggerTimeoutUs = 60'000'000;

    explicit ImageWorkingItem(const Sources& triggerSources);
    ~ImageWorkingItem() override;
    ImageWorkingItem(const ImageWorkingItem&) = delete;
    ImageWorkingItem& operator=(const ImageWorkingItem&) = delete;

    // False leaves the item Idle, holding no ownership and no started source.
    bool TryStart(const SharedPtr<Supervisor>& supervisor, const SharedPtr<Acquisition>& acquisition,
                  const SharedPtr<OwnerToken>& ownerToken, bool configureSources,
                  const SharedPtr<OwnerToken>& configurationToken, const SharedPtr<AcquisitionImageBuffer>& buffer,
                  const AcquisitionConfiguration* configuration);
    bool TryStart(const SharedPtr<Supervisor>& supervisor, const SharedPtr<Acquisition>& acquisition,
                  const SharedPtr<OwnerToken>& ownerToken, bool configureSources,
                  const SharedPtr<OwnerToken>& configurationToken, const SharedPtr<AcquisitionImageBuffer>& buffer,
                  AcquisitionConfiguration configuration);

    // Before TryStart: the bound on the wait for a trigger; 0 waits without limit.
    void SetTriggerTimeout(uint32_t timeoutUs);

    // Item lock held: the cancel step of the cancellable promise.
    bool TryCancel() override ZIDUD_REQUIRES(this);
    // Read without the lock: callers ask an item they know is final, whose
    // state no longer changes.
    bool IsResolved() const ZIDUD_NO_THREAD_SAFETY_ANALYSIS { return HasResult(); }
    void GetResult(AcquisitionImagePtr& out) override { out = image; }

    // The state record and the image, read under the item lock.
    ImageWorkingItemState ReadState() const;
    AcquisitionImagePtr ReadImage() const;

    // Waits for item (timeoutUs: -1 without limit, 0 polls; a signalled
    // token ends the wait), then copies its state record into status and,
    // once the image is acquired, its image into image (left alone
    // otherwise). The wait's result.
    static VivedOzuzoveDezezazudNs::PromiseWaitResult WaitForResult(ImageWorkingItem& item, long timeoutUs,
                                                                    ImageWorkingItemState& status,
                                                                    AcquisitionImagePtr& image,
                                                                    VivedOzuzoveDezezazudNs::WaitToken* token);

    // A next-trigger promise ended (final-state event of the promise).
    void triggered(VivedOzuzoveDezezazudNs::PromiseBase& promise);
    // The acquisition work item ended (final-state event of the work item).
    void acquisitionInFinalState(VivedOzuzoveDezezazudNs::PromiseBase& workItem);

private:
    using TimeoutTick = TickWorkItem1<int>;

    // Item lock held: starts the acquisition (Acquiring); stamp receives the
    // time of the attempt. False leaves the state as it was.
    bool StartNow(uint64_t& stamp) ZIDUD_REQUIRES(this);
    // Item lock held: the promise cancelled now (and no longer reaching the
    // item) or left as it is (it is settling and will call triggered).
    bool CancelAndUnsubscribe(const SharedPtr<EventSourcePromise>& promise);
    // Item lock held: stops started sources, gives their ownership back and
    // forgets both tokens.
    void UndoSources();
    // Item lock held: the timeout tick made and subscribed; it is armed by
    // the caller once the lock is released (an elapsing tick calls back).
    SharedPtr<TimeoutTick> PrepareTimeout();
    // Entered with the lock held: gives everything back, stores the final
    // value and notifies, returning with the lock released.
    void Finish(VivedOzuzoveDezezazudNs::SafeObjectLock& lock, ImageWorkingItemState::Value finalValue)
        ZIDUD_RELEASE(this);
    // Hands an object the item has finished with to the finalization queue.
    void Retire(const SharedPtr<VivedOzuzoveDezezazudNs::IFinalizer>& object);
    void RemovePending(int index);
    int FindPending(const VivedOzuzoveDezezazudNs::PromiseBase* promise) const;
    void timeoutElapsed(TimeoutTick& tick, TickState::scope tickState);

    SharedPtr<OwnerToken> ownerToken;
    SharedPtr<OwnerToken> configurationToken;
    SharedPtr<Supervisor> supervisor;
    SharedPtr<Acquisition> acquisition;
    bool sourcesStarted = false;
    AcquisitionConfiguration configuration;
    bool hasConfiguration = false;
    SharedPtr<AcquisitionImageBuffer> buffer;
    std::vector<SharedPtr<EventSourcePromise>> pendingTriggers;
    SharedPtr<AcquisitionWorkItem> acquisitionWorkItem;
    AcquisitionImagePtr image;
    uint32_t triggerTimeoutUs = DefaultTriggerTimeoutUs;
    // Kept until the item goes, so that the destructor can wait for a
    // handler that is running.
    SharedPtr<TimeoutTick> timeout;
    // Set while Finish gives things back with the lock released: the
    // handlers leave the item alone meanwhile.
    bool finishing = false;
    const Sources sources;

public:
    ZIDUD_INSTANCE_DELEGATE(ImageWorkingItem, 1, acquisitionInFinalStateDelegate, acquisitionInFinalState,
                            VivedOzuzoveDezezazudNs::PromiseBase&);
    ZIDUD_INSTANCE_DELEGATE(ImageWorkingItem, 1, triggeredDelegate, triggered, VivedOzuzoveDezezazudNs::PromiseBase&);
    ZIDUD_INSTANCE_DELEGATE(ImageWorkingItem, 2, timeoutDelegate, timeoutElapsed, TimeoutTick&, TickState::scope);
};

}  // namespace ORK710_NS
