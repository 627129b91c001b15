// The automatic image set-up: the photometry set-up, then, with the exposure
// time and gain it found, the focus set-up; the four values together are the
// result. Each stage holds the vision library's lease for its own run; the
// focus stage is started from the photometry stage's completion, after that
// stage gave the lease back. The class is abstract: a creator (the PLC's
// new-job command) derives its own work item from it.
//
// Locks: the item's lock before a stage's lock; a stage notifies the item
// only after releasing its own.
#pragma once

#include <cstdint>
#include <vector>

#include "FocusWorkingItem.hpp"
#include "PhotometryWorkingItem.hpp"

namespace ORK710_NS {

struct ImageAutoSetUpState {
    enum scope : int32_t {
        Idle = 0,                 // created, not started
        PhotometryRunning = 1,    // the photometry set-up runs
        PhotometryEnded = 2,      // held only while the focus set-up is being started
        FocusRunning = 3,         // the focus set-up runs
        Completed = 4,            // final: the result is valid
        Failed = 5,               // final
        CancellationPending = 6,  // cancel asked while the running stage could not stop at once
        Cancelled = 7,            // final
    };
};

inline constexpr VivedOzuzoveDezezazudNs::PromiseStateCodes ImageAutoSetUpCodes{
    .final = VivedOzuzoveDezezazudNs::PromiseStateCodes::Of(ImageAutoSetUpState::Completed, ImageAutoSetUpState::Failed,
                                                            ImageAutoSetUpState::Cancelled),
    .notStarted = VivedOzuzoveDezezazudNs::PromiseStateCodes::Of(ImageAutoSetUpState::Idle),
    .withResult = VivedOzuzoveDezezazudNs::PromiseStateCodes::Of(ImageAutoSetUpState::Completed),
    .cancellationRequested = VivedOzuzoveDezezazudNs::PromiseStateCodes::Of(ImageAutoSetUpState::CancellationPending,
                                                                            ImageAutoSetUpState::Cancelled),
};

struct AutoSetupResult {
    uint32_t analogGain = 0;
    uint32_t digitalGainIndex = 0;
    uint32_t exposureTime = 0;
    uint32_t readingDistance = 0;
};

class ImageAutoSetupWorkingItem
    : public VivedOzuzoveDezezazudNs::CancellableStatePromise1<ImageAutoSetUpState::scope, AutoSetupResult,
                                                               ImageAutoSetUpCodes> {
public:
    using PhotometryPromise = VivedOzuzoveDezezazudNs::Promise1<PhotometryWorkingItemState::scope, PhotometrySetupResult>;
    using FocusPromise = VivedOzuzoveDezezazudNs::Promise1<FocusWorkingItemState::scope, uint32_t>;

    ~ImageAutoSetupWorkingItem() override;
    ImageAutoSetupWorkingItem(const ImageAutoSetupWorkingItem&) = delete;
    ImageAutoSetupWorkingItem& operator=(const ImageAutoSetupWorkingItem&) = delete;

    // Filled by the creator before TryStart; handed to both stages.
    std::vector<SharedPtr<IEventSource>> triggerSources;

    // Starts the photometry stage over the window (its first six fields) of
    // the acquisition's default configuration, with the illuminator mode
    // and gain step 0. False leaves the item Idle holding nothing.
    bool TryStart(const SharedPtr<Supervisor>& supervisor, const SharedPtr<Acquisition>& acquisition,
                  const SharedPtr<ThreadPool>& threadPool, const SharedPtr<OwnerToken>& ownerToken,
                  const SharedPtr<OwnerToken>& configurationToken, const AcquisitionConfiguration& window,
                  int32_t illuminatorMode);

    // Before TryStart: the bound on each image's wait for a trigger, for both stages.
    void SetTriggerTimeout(uint32_t timeoutUs);

    // Item lock held: the cancel step of the cancellable promise.
    bool TryCancel() override ZIDUD_REQUIRES(this);
    bool IsResolved() const ZIDUD_REQUIRES(this) { return HasResult(); }
    // The four values of the configuration reached so far.
    void GetResult(AutoSetupResult& out) override;

    ImageAutoSetUpState::scope ReadState() const;
    AutoSetupResult ReadResult() const;
    // The states the item went through, in order (Idle first).
    std::vector<ImageAutoSetUpState::scope> ReadStateHistory() const;

    void photometryFinalState(PhotometryPromise& promise, PhotometryWorkingItemState::scope stageState,
                              PhotometrySetupResult& result);
    void focusFinalState(FocusPromise& promise, FocusWorkingItemState::scope stageState, uint32_t& readingDistance);

protected:
    ImageAutoSetupWorkingItem() noexcept = default;

private:
    void setState(ImageAutoSetUpState::scope next) ZIDUD_REQUIRES(this);
    // Entered with the lock held; gives everything back, stores the final
    // state and notifies, returning with the lock released.
    void SetFinalState(VivedOzuzoveDezezazudNs::SafeObjectLock& lock, ImageAutoSetUpState::scope finalState)
        ZIDUD_RELEASE(this);
    void Retire(const SharedPtr<VivedOzuzoveDezezazudNs::IFinalizer>& object);
    // Item lock held: the stage is over by a cancel; sources and tokens given back.
    void cancelledNow() ZIDUD_REQUIRES(this);

    AcquisitionConfiguration configuration;
    SharedPtr<OwnerToken> ownerToken;
    SharedPtr<OwnerToken> configurationToken;
    SharedPtr<Supervisor> supervisor;
    SharedPtr<ThreadPool> threadPool;
    SharedPtr<Acquisition> acquisition;
    bool triggerSourcesStarted = false;
    SharedPtr<PhotometryWorkingItem> photometryItem;
    SharedPtr<FocusWorkingItem> focusItem;
    uint32_t triggerTimeoutUs = ImageWorkingItem::DefaultTriggerTimeoutUs;
    std::vector<ImageAutoSetUpState::scope> history{ImageAutoSetUpState::Idle};
    bool finishing = false;

public:
    ZIDUD_INSTANCE_DELEGATE(ImageAutoSetupWorkingItem, 3, photometryFinalStateDelegate, photometryFinalState,
                            PhotometryPromise&, PhotometryWorkingItemState::scope, PhotometrySetupResult&);
    ZIDUD_INSTANCE_DELEGATE(ImageAutoSetupWorkingItem, 3, focusFinalStateDelegate, focusFinalState, FocusPromise&,
                            FocusWorkingItemState::scope, uint32_t&);
};

}  // namespace ORK710_NS
