// The photometry set-up: finds an exposure time and a gain for the present
// scene. It takes one image after another through image working items
// (each may wait for a trigger), scores each on a thread pool with the
// exposure score and moves exposure and gain by bisection until an image
// scores 0, or ends with the best setting it has seen. While it runs it
// holds the vision library's lease, so no other set-up runs at the same time.
//
// Locks: the item's lock before an image item's or a pool item's lock;
// subscribers are notified with the item unlocked, after the trigger sources
// were stopped and given back.
#pragma once

#include <cstdint>
#include <vector>

#include "Acquisition.hpp"
#include "ExposureScore.hpp"
#include "ImageSetupSteps.hpp"
#include "ImageWorkingItem.hpp"
#include "RadArodavu.hpp"
#include "ThreadPool.hpp"
#include "ThreadPoolWorkItem.hpp"

namespace ORK710_NS {

using PhotometryWorkingItemState = ImageSetup::ImageSetupItemState;

struct PhotometrySetupResult {
    uint32_t gainIndex = 0;     // index into the acquisition's gain table
    uint32_t exposureTime = 0;  // microseconds
};

class PhotometryWorkingItem
    : public VivedOzuzoveDezezazudNs::CancellableStatePromise1<PhotometryWorkingItemState::scope,
                                                               PhotometrySetupResult, ImageSetup::ImageSetupItemCodes> {
public:
    using ProcessingItem = ConcreteThreadPoolWorkItem1WithContext<bool, AcquisitionImagePtr>;

    PhotometryWorkingItem() noexcept = default;
    ~PhotometryWorkingItem() override;
    PhotometryWorkingItem(const PhotometryWorkingItem&) = delete;
    PhotometryWorkingItem& operator=(const PhotometryWorkingItem&) = delete;

    // Filled by the creator before TryStart; may stay empty (no trigger waits).
    std::vector<SharedPtr<IEventSource>> triggerSources;

    // The window is the first six fields of window (origin, size,
    // binnings). A requested exposure outside the limits means the longest
    // allowed (callers without a request pass INT32_MAX). True when the first
    // acquisition is under way; false leaves the item Idle holding nothing.
    bool TryStart(const SharedPtr<Supervisor>& supervisor, const SharedPtr<Acquisition>& acquisition,
                  const SharedPtr<ThreadPool>& threadPool, const SharedPtr<OwnerToken>& ownerToken,
                  bool startTriggerSources, const SharedPtr<OwnerToken>& configurationToken,
                  const AcquisitionConfiguration& window, int32_t illuminatorMode, int32_t requestedExposure);

    // Before TryStart: the bound on each image's wait for a trigger (see ImageWorkingItem).
    void SetTriggerTimeout(uint32_t timeoutUs);

    // Item lock held: the cancel step of the cancellable promise.
    bool TryCancel() override ZIDUD_REQUIRES(this);
    bool IsResolved() const ZIDUD_REQUIRES(this) { return HasResult(); }
    // The setting the search has reached.
    void GetResult(PhotometrySetupResult& out) override;

    PhotometryWorkingItemState::scope ReadState() const;
    PhotometrySetupResult ReadResult() const;
    // Images acquired and scored so far.
    int32_t ImagesScored() const;
    // The exposure limits found by TryStart.
    uint32_t ExposureMin() const { return exposureMin; }
    uint32_t ExposureStart() const { return exposureStart; }

    void acquisitionInFinalState(VivedOzuzoveDezezazudNs::PromiseBase& imageItem);
    void processingFunction(ProcessingItem& item, WorkItemExecutionResult::scope& result, AcquisitionImagePtr& image,
                            bool& done);
    void processingInFinalState(VivedOzuzoveDezezazudNs::PromiseBase& item);

private:
    // Item lock held: the next image item started over the trigger sources.
    bool startNextAcquisition();
    // Entered with the lock held; gives everything back, stores the final
    // state and notifies, returning with the lock released.
    void SetFinalState(VivedOzuzoveDezezazudNs::SafeObjectLock& lock, PhotometryWorkingItemState::scope finalState)
        ZIDUD_RELEASE(this);
    void applySetting();

    ImageSetup::ImageSetupHold hold;
    uint32_t exposureMin = 0;
    uint32_t exposureStart = 0;
    uint32_t gainCount = 0;
    std::vector<AcquisitionGainStep> gainSteps;
    AcquisitionConfiguration configuration;
    // Written by the processing run without the lock: nothing else touches
    // it while a run is in flight.
    PhotometrySearch search{0, 0, 1};
    bool searchDone = false;
    uint32_t triggerTimeoutUs = ImageWorkingItem::DefaultTriggerTimeoutUs;
    bool finishing = false;

public:
    ZIDUD_INSTANCE_DELEGATE(PhotometryWorkingItem, 1, acquisitionInFinalStateDelegate, acquisitionInFinalState,
                            VivedOzuzoveDezezazudNs::PromiseBase&);
    ZIDUD_INSTANCE_DELEGATE(PhotometryWorkingItem, 4, processingFunctionDelegate, processingFunction,
                            ProcessingItem&, WorkItemExecutionResult::scope&, AcquisitionImagePtr&, bool&);
    ZIDUD_INSTANCE_DELEGATE(PhotometryWorkingItem, 1, processingInFinalStateDelegate, processingInFinalState,
                            VivedOzuzoveDezezazudNs::PromiseBase&);
};

}  // namespace ORK710_NS
