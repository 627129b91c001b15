#include "PhotometryWorkingItem.hpp"

#include <algorithm>

#include "ImageSetupSteps.hpp"
#include "LogPrint.h"
#include "ReservedArea.hpp"

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::IFinalizer;
using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::PromiseBase;
using VivedOzuzoveDezezazudNs::SafeObjectLock;
using PState = PhotometryWorkingItemState;


PhotometryWorkingItem::~PhotometryWorkingItem() {
    if (IsInstanced()) {
        DisposeForDestruction();
    }
    if (imageItem) {
        (void)imageItem->Cancel();
        (void)imageItem->UnsubscribeFinalState(acquisitionInFinalStateDelegate);
    }
    if (processingItem) {
        (void)processingItem->Cancel();
        (void)processingItem->UnsubscribeFinalState(processingInFinalStateDelegate);
    }
    GiveBackSources(ownerToken, triggerSourcesStarted);
}

void PhotometryWorkingItem::SetTriggerTimeout(uint32_t timeoutUs) {
    SafeObjectLock lock(*this);
    triggerTimeoutUs = timeoutUs;
}

bool PhotometryWorkingItem::IsCancellationRequested() const {
    return state == PState::CancellationPending || state == PState::Cancelled;
}

bool PhotometryWorkingItem::IsInFinalState() const {
    return state == PState::ComputationEnded || state == PState::Failed || state == PState::Cancelled;
}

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

void PhotometryWorkingItem::Retire(const SharedPtr<IFinalizer>& object) {
    if (supervisor) {
        (void)supervisor->PushFinalization(object);
    }
}

void PhotometryWorkingItem::GiveBackSources(const SharedPtr<OwnerToken>& token, bool stopSources) {
    ImageSetup::GiveBackSources(triggerSources, token, stopSources);
}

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
    if (acquisition_->GetGainSteps().empty() || !RadArodavu::TryLease(mvlLease)) {
        return false;
    }
    supervisor = supervisor_;
    threadPool = threadPool_;
    acquisition = acquisition_;
    auto refuse = [this] {
        threadPool = SharedPtr<ThreadPool>();
        acquisition = SharedPtr<Acquisition>();
        mvlLease = SharedPtr<RadArodavu>();
        ownerToken = SharedPtr<OwnerToken>();
        configurationToken = SharedPtr<OwnerToken>();
        return false;
    };

    const HalNs::Sensor::HardwareInfo& sensorInfo = acquisition->GetSensorInfo();
    const auto& strobed = acquisition->GetIlluminatorInfo().Modes[HalNs::Illuminator::VeryHighPowerStrobed].Period;
    exposureMin = std::max({static_cast<uint32_t>(sensorInfo.AllowedExposureTime.min),
                            static_cast<uint32_t>(strobed.Min), ReservedArea::MinExposureTime()});
    const uint32_t exposureMax = std::min({static_cast<uint32_t>(sensorInfo.AllowedExposureTime.max),
                                           static_cast<uint32_t>(strobed.Max), ReservedArea::MaxExposureTime()});
    exposureStart = static_cast<int32_t>(exposureMin) <= requestedExposure &&
                            requestedExposure <= static_cast<int32_t>(exposureMax)
                        ? static_cast<uint32_t>(requestedExposure)
                        : exposureMax;
    gainSteps = acquisition->GetGainSteps();
    gainCount = static_cast<uint32_t>(gainSteps.size());
    search = PhotometrySearch(static_cast<int32_t>(exposureMin), static_cast<int32_t>(exposureStart),
                              static_cast<int32_t>(gainCount));
    searchDone = false;

    configuration = acquisition->GetDefaultConfiguration();
    configuration.x = window.x;
    configuration.y = window.y;
    configuration.width = window.width;
    configuration.height = window.height;
    configuration.horizontalBinning = window.horizontalBinning;
    configuration.verticalBinning = window.verticalBinning;
    configuration.illuminatorMode = static_cast<uint32_t>(illuminatorMode);
    applySetting();

    if (ownerToken_ && !ownerToken_->TryOwn(triggerSources.begin(), triggerSources.end())) {
        return refuse();
    }
    ownerToken = ownerToken_;
    configurationToken = configurationToken_;
    if (startTriggerSources) {
        if (!ImageSetup::ConfigureAndStartSources(triggerSources, configurationToken)) {
            GiveBackSources(ownerToken, false);
            return refuse();
        }
        triggerSourcesStarted = true;
    }
    if (!startNextAcquisition()) {
        GiveBackSources(ownerToken, triggerSourcesStarted);
        triggerSourcesStarted = false;
        return refuse();
    }
    state = PState::Running;
    return true;
}

void PhotometryWorkingItem::applySetting() {
    const AcquisitionGainStep& step = gainSteps[static_cast<size_t>(search.gainIndex)];
    configuration.exposureTime = static_cast<uint32_t>(search.exposure);
    configuration.analogGain = step.gain;
    configuration.digitalGain = step.digitalGain;
}

bool PhotometryWorkingItem::startNextAcquisition() {
    if (!acquisition) {
        RaiseConditionViolation("objInstanced() == true", "PhotometryWorkingItem", __LINE__);
    }
    imageItem = ImageSetup::StartImageItem(supervisor, acquisition, triggerSources, configurationToken, configuration,
                                           triggerTimeoutUs, acquisitionInFinalStateDelegate);
    return static_cast<bool>(imageItem);
}

void PhotometryWorkingItem::acquisitionInFinalState(PromiseBase& promise) {
    SharedPtr<PhotometryWorkingItem> self = SharedPtr<PhotometryWorkingItem>::FromObject(this);
    if (!self) {
        return;
    }
    SafeObjectLock lock(*this);
    if (finishing || !imageItem || static_cast<PromiseBase*>(imageItem.Get()) != &promise) {
        return;
    }
    SharedPtr<ImageWorkingItem> ended = static_cast<SharedPtr<ImageWorkingItem>&&>(imageItem);
    imageItem = SharedPtr<ImageWorkingItem>();
    Retire(ended);
    if (!ended->IsResolved()) {
        SetFinalState(lock, PState::Failed);
        return;
    }
    SharedPtr<ProcessingItem> item = MakeShared<ProcessingItem>(&processingFunctionDelegate);
    if (!item) {
        SetFinalState(lock, PState::Failed);
        return;
    }
    item->context = ended->ReadImage();
    item->finalStateDelegate.Subscribe(processingInFinalStateDelegate);
    processingItem = item;
    if (!threadPool || !threadPool->TryEnqueue(item)) {
        processingItem = SharedPtr<ProcessingItem>();
        item->finalStateDelegate.Unsubscribe(processingInFinalStateDelegate);
        SetFinalState(lock, PState::Failed);
    }
}

void PhotometryWorkingItem::processingFunction(ProcessingItem&, WorkItemExecutionResult::scope& result,
                                               AcquisitionImagePtr& image, bool& done) {
    if (!mvlLease) {
        RaiseConditionViolation("objInstanced() == true", "PhotometryWorkingItem", __LINE__);
    }
    done = false;
    bool depthUnsupported = false;
    const int32_t score = ExposureScoreOfAcquiredImage(image, depthUnsupported);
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
    if (finishing || !processingItem || static_cast<PromiseBase*>(processingItem.Get()) != &promise) {
        return;
    }
    SharedPtr<ProcessingItem> ended = static_cast<SharedPtr<ProcessingItem>&&>(processingItem);
    processingItem = SharedPtr<ProcessingItem>();
    Retire(ended);
    if (ended->ReadState().state != ThreadPoolWorkItemState::Completed) {
        SetFinalState(lock, PState::Failed);
        return;
    }
    applySetting();
    if (searchDone) {
        SetFinalState(lock, PState::ComputationEnded);
    } else if (state == PState::CancellationPending) {
        SetFinalState(lock, PState::Cancelled);
    } else if (!startNextAcquisition()) {
        SetFinalState(lock, PState::Failed);
    }
}

bool PhotometryWorkingItem::TryCancel() {
    if (state == PState::Idle) {
        state = PState::Cancelled;
        return true;
    }
    if (finishing) {
        return false;
    }
    bool withdrawn = false;
    if (imageItem) {
        withdrawn = ImageSetup::CancelAndWithdraw(*imageItem, acquisitionInFinalStateDelegate);
        if (withdrawn) {
            Retire(imageItem);
            imageItem = SharedPtr<ImageWorkingItem>();
        }
    } else if (processingItem) {
        withdrawn = ImageSetup::CancelAndWithdraw(*processingItem, processingInFinalStateDelegate);
        if (withdrawn) {
            Retire(processingItem);
            processingItem = SharedPtr<ProcessingItem>();
        }
    }
    if (!withdrawn) {
        state = PState::CancellationPending;
        return false;
    }
    // The thread pool, the acquisition and the lease stay with the
    // cancelled item until it is destroyed.
    GiveBackSources(ownerToken, triggerSourcesStarted);
    triggerSourcesStarted = false;
    ownerToken = SharedPtr<OwnerToken>();
    configurationToken = SharedPtr<OwnerToken>();
    state = PState::Cancelled;
    return true;
}

void PhotometryWorkingItem::SetFinalState(SafeObjectLock& lock, PState::scope finalState) {
    finishing = true;
    SharedPtr<ThreadPool> pool = static_cast<SharedPtr<ThreadPool>&&>(threadPool);
    SharedPtr<Acquisition> releasedAcquisition = static_cast<SharedPtr<Acquisition>&&>(acquisition);
    SharedPtr<RadArodavu> lease = static_cast<SharedPtr<RadArodavu>&&>(mvlLease);
    SharedPtr<ImageWorkingItem> image = static_cast<SharedPtr<ImageWorkingItem>&&>(imageItem);
    SharedPtr<ProcessingItem> processing = static_cast<SharedPtr<ProcessingItem>&&>(processingItem);
    SharedPtr<OwnerToken> token = static_cast<SharedPtr<OwnerToken>&&>(ownerToken);
    configurationToken = SharedPtr<OwnerToken>();
    const bool stopSources = triggerSourcesStarted;
    triggerSourcesStarted = false;
    lock.Unlock();
    GiveBackSources(token, stopSources);
    // The lease goes before anyone hears of the end, so that a set-up
    // started from a subscriber finds the library free.
    lease = SharedPtr<RadArodavu>();
    releasedAcquisition = SharedPtr<Acquisition>();
    pool = SharedPtr<ThreadPool>();
    lock.Relock();
    finishing = false;
    state = finalState;
    LockState();
    lock.PassOn();
    Notify();
}

}  // namespace ORK710_NS
