/*
 * Searches for a gain step and exposure time by taking an image, scoring it on the thread pool and
 * letting the search choose the next setting. TryStart prepares the range and the first image;
 * then acquisitionInFinalState queues the scoring and processingInFinalState either ends the item
 * or starts the next image. One image or one scoring is in flight at a time, so each score belongs
 * to the setting its image was taken with.
 */
#include "PhotometryWorkingItem.hpp"

#include <algorithm>

#include "ImageSetupSteps.hpp"
#include "LogPrint.h"
#include "ReservedArea.hpp"

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::PromiseBase;
using VivedOzuzoveDezezazudNs::SafeObjectLock;
using PState = PhotometryWorkingItemState;


PhotometryWorkingItem::~PhotometryWorkingItem() {
    if (IsInstanced()) {
        DisposeForDestruction();
    }
    hold.Abandon(triggerSources, acquisitionInFinalStateDelegate, processingInFinalStateDelegate);
}

void PhotometryWorkingItem::SetTriggerTimeout(uint32_t timeoutUs) {
    SafeObjectLock lock(*this);
    triggerTimeoutUs = timeoutUs;
}

// Takes no lock, unlike ReadResult, so the caller has to see to it that the search is not moving.
void PhotometryWorkingItem::GetResult(PhotometrySetupResult& out) {
    out.gainIndex = static_cast<uint32_t>(search.gainIndex);
    out.exposureTime = static_cast<uint32_t>(search.exposure);
}

PState::scope PhotometryWorkingItem::ReadState() const {
    SafeObjectLock lock(*this);
    return state;
}

PhotometrySetupResult PhotometryWorkingItem::ReadResult() const {
    SafeObjectLock lock(*this);
    return {static_cast<uint32_t>(search.gainIndex), static_cast<uint32_t>(search.exposure)};
}

int32_t PhotometryWorkingItem::ImagesScored() const {
    SafeObjectLock lock(*this);
    return search.images;
}

// The search and the first setting are prepared before any source is claimed. The state becomes
// Running after the first image has started, and a refusal leaves it Idle.
bool PhotometryWorkingItem::TryStart(const SharedPtr<Supervisor>& supervisor_, const SharedPtr<Acquisition>& acquisition_,
                                     const SharedPtr<ThreadPool>& threadPool_, const SharedPtr<OwnerToken>& ownerToken_,
                                     bool startTriggerSources, const SharedPtr<OwnerToken>& configurationToken_,
                                     const AcquisitionConfiguration& window, int32_t illuminatorMode,
                                     int32_t requestedExposure) {
    SafeObjectLock lock(*this);
    if (state != PState::Idle || !threadPool_ || !acquisition_) {
        return false;
    }
    // An empty gain table leaves no setting to search.
    if (acquisition_->GetGainSteps().empty() || !RadArodavu::TryLease(hold.mvlLease)) {
        return false;
    }
    hold.supervisor = supervisor_;
    hold.threadPool = threadPool_;
    hold.acquisition = acquisition_;
    const SharedPtr<Acquisition>& acquisition = acquisition_;

    const HalNs::Sensor::HardwareInfo& sensorInfo = acquisition->GetSensorInfo();
    const auto& strobed = acquisition->GetIlluminatorInfo().Modes[HalNs::Illuminator::VeryHighPowerStrobed].Period;
    // The range must suit the sensor, the strobed illuminator and the reserved area together, so
    // the largest minimum and the smallest maximum count. Minima of 10, 20 and 15 give 20; maxima
    // of 1000, 800 and 900 give 800.
    exposureMin = std::max({static_cast<uint32_t>(sensorInfo.AllowedExposureTime.min),
                            static_cast<uint32_t>(strobed.Min), ReservedArea::MinExposureTime()});
    const uint32_t exposureMax = std::min({static_cast<uint32_t>(sensorInfo.AllowedExposureTime.max),
                                           static_cast<uint32_t>(strobed.Max), ReservedArea::MaxExposureTime()});
    // A request within the range, limits included, is the starting point, and any other falls back
    // to the maximum. With 20 to 800, a request of 500 stays 500, while 0 or 900 starts at 800.
    exposureStart = static_cast<int32_t>(exposureMin) <= requestedExposure &&
                            requestedExposure <= static_cast<int32_t>(exposureMax)
                        ? static_cast<uint32_t>(requestedExposure)
                        : exposureMax;
    gainSteps = acquisition->GetGainSteps();
    gainCount = static_cast<uint32_t>(gainSteps.size());
    search = PhotometrySearch(static_cast<int32_t>(exposureMin), static_cast<int32_t>(exposureStart),
                              static_cast<int32_t>(gainCount));
    searchDone = false;

    configuration = ImageSetup::WindowedConfiguration(*acquisition, window, illuminatorMode);
    applySetting();

    // TakeSources has already undone its own part when it fails, so dropping the references is
    // enough.
    if (!hold.TakeSources(triggerSources, ownerToken_, startTriggerSources, configurationToken_)) {
        hold.Drop();
        return false;
    }
    if (!startNextAcquisition()) {
        // Must precede Drop, which would clear the owner token and the started flag that this call
        // needs.
        hold.GiveBackSources(triggerSources);
        hold.Drop();
        return false;
    }
    state = PState::Running;
    return true;
}

// Changes exposure and gains alone, so the window and the illuminator mode stay the same for every
// image. The gain index must lie within gainSteps, which TryStart requires to be non-empty.
void PhotometryWorkingItem::applySetting() {
    const AcquisitionGainStep& step = gainSteps[static_cast<size_t>(search.gainIndex)];
    configuration.exposureTime = static_cast<uint32_t>(search.exposure);
    configuration.analogGain = step.gain;
    configuration.digitalGain = step.digitalGain;
}

bool PhotometryWorkingItem::startNextAcquisition() {
    if (!hold.acquisition) {
        RaiseConditionViolation("objInstanced() == true", "PhotometryWorkingItem", __LINE__);
    }
    return hold.StartImage(triggerSources, configuration, triggerTimeoutUs, acquisitionInFinalStateDelegate);
}

void PhotometryWorkingItem::acquisitionInFinalState(PromiseBase& promise) {
    SharedPtr<PhotometryWorkingItem> self = SharedPtr<PhotometryWorkingItem>::FromObject(this);
    if (!self) {
        return;
    }
    SafeObjectLock lock(*this);
    // Accepts just the image item now in the hold; a notification from an earlier one, or one that
    // arrives during the end, is ignored.
    if (finishing || !hold.imageItem || static_cast<PromiseBase*>(hold.imageItem.Get()) != &promise) {
        return;
    }
    SharedPtr<ImageWorkingItem> ended = static_cast<SharedPtr<ImageWorkingItem>&&>(hold.imageItem);
    hold.imageItem = SharedPtr<ImageWorkingItem>();
    hold.Retire(ended);
    if (!ended->IsResolved()) {
        SetFinalState(lock, PState::Failed);
        return;
    }
    // A pending cancel is not looked at here: the image is still scored, and
    // processingInFinalState then ends the item.
    if (!hold.StartProcessing(*ended, &processingFunctionDelegate, processingInFinalStateDelegate)) {
        SetFinalState(lock, PState::Failed);
    }
}

// Runs as the processing item's work and does not take the item's lock. It leaves its verdict in
// searchDone for processingInFinalState, which runs after it.
void PhotometryWorkingItem::processingFunction(ProcessingItem&, WorkItemExecutionResult::scope& result,
                                               AcquisitionImagePtr& image, bool& done) {
    if (!hold.mvlLease) {
        RaiseConditionViolation("objInstanced() == true", "PhotometryWorkingItem", __LINE__);
    }
    done = false;
    bool depthUnsupported = false;
    const int32_t score = ExposureScoreOfAcquiredImage(image, depthUnsupported);
    // An image that cannot be scored ends the search without a step, so the setting stays the one
    // this image was taken with.
    if (depthUnsupported) {
        LogPrint("Photometry: image depth unsupported");
        done = true;
    } else {
        done = search.Step(score);
    }
    searchDone = done;
    result = WorkItemExecutionResult::Completed;
}

void PhotometryWorkingItem::processingInFinalState(PromiseBase& promise) {
    SharedPtr<PhotometryWorkingItem> self = SharedPtr<PhotometryWorkingItem>::FromObject(this);
    if (!self) {
        return;
    }
    SafeObjectLock lock(*this);
    if (finishing || !hold.processingItem || static_cast<PromiseBase*>(hold.processingItem.Get()) != &promise) {
        return;
    }
    SharedPtr<ProcessingItem> ended = static_cast<SharedPtr<ProcessingItem>&&>(hold.processingItem);
    hold.processingItem = SharedPtr<ProcessingItem>();
    hold.Retire(ended);
    if (ended->ReadState().state != ThreadPoolWorkItemState::Completed) {
        SetFinalState(lock, PState::Failed);
        return;
    }
    // Copies the setting chosen by the last step into the configuration before the next image is
    // started from it.
    applySetting();
    // A finished search takes precedence over a pending cancel: the item then ends as
    // ComputationEnded and not as Cancelled.
    if (searchDone) {
        SetFinalState(lock, PState::ComputationEnded);
    } else if (state == PState::CancellationPending) {
        SetFinalState(lock, PState::Cancelled);
    } else if (!startNextAcquisition()) {
        SetFinalState(lock, PState::Failed);
    }
}

bool PhotometryWorkingItem::TryCancel() {
    // When this leaves the state CancellationPending, processingInFinalState acts on it in place
    // of starting another image.
    return hold.TryCancelItem(state, finishing, triggerSources, acquisitionInFinalStateDelegate, processingInFinalStateDelegate);
}

void PhotometryWorkingItem::SetFinalState(SafeObjectLock& lock, PState::scope finalState) {
    // The caller's hold is passed on: from here the item's lock is this
    // function's, released by the hand-off at its end.
    lock.PassOn();
    // The flag makes both handlers return while the lock is open, so a late notification cannot
    // begin a second end.
    finishing = true;
    ImageSetup::ImageSetupHold::Ending ending = hold.TakeForEnd();
    // Unlocked because stopping a source can settle promises whose handlers take locks of their
    // own. Ending already holds all that Finish needs.
    Unlock();
    ImageSetup::ImageSetupHold::Finish(triggerSources, ending);
    Lock();
    finishing = false;
    // Set after the sources and the lease are given back, so that whoever learns of the end can
    // start a new item with them.
    state = finalState;
    LockState();
    Notify();
}

}  // namespace ORK710_NS
