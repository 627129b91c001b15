/*
 * Acquires an image for a trigger, lets go of its buffer and reports the container as completed,
 * with no processing and no outputs. Set-up aligns the window; the start then makes the one image
 * buffer and primes the acquisition before the threads run. The container's outcome hooks only
 * mark the outcome, and FinishAcquisition turns a completed one into a latch arrival and the
 * Completed event. Retire waits on that latch without a limit, so each way an acquisition can end
 * has to set completed.
 */
#include "EmptyOperativeMode.hpp"

#include "SensorWindow.hpp"

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::SafeObjectLock;

// ------------------------------------------------------------------ container

EmptyModeImageContainer::EmptyModeImageContainer(uint64_t containerId, Mode& owner, uint64_t triggerTime) noexcept
    : OneShotModeContainer<EmptyOperativeModeInfo>(containerId, owner) {
    status.triggerTimestamp = triggerTime;
    completion.MarkStarted();
}

EmptyModeImageContainer::~EmptyModeImageContainer() { Completed.Clear(); }

// A start is no end: completed stays unset, so FinishAcquisition returns early and Retire goes on
// waiting.
void EmptyModeImageContainer::OnAcquisitionStarted(AcquisitionOutcome& /*outcome*/) { state = StateAcquiring; }

void EmptyModeImageContainer::OnAcquisitionNotStarted(AcquisitionOutcome& outcome) { outcome.completed = true; }

void EmptyModeImageContainer::OnAcquired(AcquisitionOutcome& outcome) {
    state = StateCompleted;
    // The container lets go of the buffer before Completed is raised; a start of the mode adds
    // just one to the pool.
    buffer.Reset();
    outcome.completed = true;
}

void EmptyModeImageContainer::OnFaulted(AcquisitionOutcome& outcome) {
    state = StateCompleted;
    outcome.completed = true;
}

void EmptyModeImageContainer::FinishAcquisition(AcquisitionOutcome& outcome) {
    OneShotModeContainer<EmptyOperativeModeInfo>::FinishAcquisition(outcome);
    if (!outcome.completed) {
        return;
    }
    // One arrival resolves the latch; a second one is ignored.
    (void)completion.Arrive(1, 1);
    // Raised after the arrival, so a waiting Retire may already have returned while the
    // subscribers are called.
    Completed.Invoke(*this);
}

void EmptyModeImageContainer::Retire() { (void)completion.Wait(); }

// ------------------------------------------------------------------ mode

EmptyOperativeMode::EmptyOperativeMode(const AcquisitionConfiguration& configuration, Point2D origin, Index2D size,
                                       Index2D fieldMargin, Sources sources, const SharedPtr<OwnerToken>& token)
    : acquisitionConfiguration(configuration),
      sensorAnchor{origin.row + fieldMargin.row, origin.column + fieldMargin.column},
      imageSize(size),
      requestedOrigin(origin),
      requestedSize{size.row + 2 * fieldMargin.row, size.column + 2 * fieldMargin.column},
      margin(fieldMargin) {
    // The level is halfway between the lowest and the highest: limits of 0 and 31 give 15.
    threadPriority = GOS_PRIORITY_CLASS_NORMAL | ((GOS_task_get_min_priority() + GOS_task_get_max_priority()) / 2);
    triggerSources = static_cast<Sources&&>(sources);
    bufferHoldMs = HoldMs;
    ownerToken = token;
    configurationToken = token;
    configureSources = true;
}

EmptyOperativeMode::~EmptyOperativeMode() {
    // Stopped here, while this class's operations are still those called.
    if (IsInstanced()) {
        Invalidate();
    }
}

bool EmptyOperativeMode::StartAcquisition(const SharedPtr<AcquisitionWorkItem>& workItem, Buffer& buffer,
                                          const AcquisitionConfiguration*& used) {
    // No configuration is reported for the single acquisition; GetImageAnchor ignores that
    // argument and gives the one anchor from the set-up.
    used = nullptr;
    return acquisition->StartAcquisition(workItem, buffer.GetImage());
}

EmptyOperativeMode::ContainerPtr EmptyOperativeMode::CreateContainer(uint64_t triggerTime) {
    return MakeShared<EmptyModeImageContainer>(NextContainerId(), *this, triggerTime);
}

void EmptyOperativeMode::SetUpFromSupervisor(Supervisor& root) {
    OneShotOperativeMode<EmptyOperativeModeInfo>::SetUpFromSupervisor(root);
    if (!acquisition) {
        // Without an acquisition component the mode cannot start.
        return;
    }
    Point2D offset;
    AlignAcquisitionWindow(acquisition, requestedSize, requestedOrigin, acquisitionConfiguration, offset);
    // The margin was added on both sides of the requested window, so the image proper starts one
    // margin inside the aligned window: an offset row of 40 with a margin of 8 gives row 48.
    imageAnchor = Point2D{offset.row + margin.row, offset.column + margin.column};
}

bool EmptyOperativeMode::StartThreads(StartRecord& record) {
    if (!acquisition) {
        return false;
    }
    // A copy is taken under the lock, so that the calls to the acquisition below run without
    // holding it.
    AcquisitionConfiguration configuration;
    {
        SafeObjectLock lock(*this);
        configuration = acquisitionConfiguration;
    }
    uint32_t width = 0;
    uint32_t height = 0;
    if (!acquisition->GetImageSize(configuration, width, height)) {
        LogPrint("Operative Mode: the sensor refuses the window %ux%u at (%u, %u)", configuration.width,
                 configuration.height, configuration.x, configuration.y);
        return false;
    }
    // A start without image memory cannot acquire: it fails rather than
    // giving every trigger a container without a buffer.
    SharedPtr<AcquisitionImageBuffer> memory = acquisition->CreateImageBuffer(width, height);
    SharedPtr<Buffer> buffer = memory ? MakeShared<Buffer>(memory) : SharedPtr<Buffer>();
    if (!buffer) {
        LogPrint("Operative Mode: no image buffer of %ux%u", width, height);
        return false;
    }
    // The buffer is in the pool before the base class starts the threads in the last step, so the
    // first trigger can find it.
    AddToPool(buffer);
    if (!acquisition->TrySetConfiguration(configuration)) {
        LogPrint("Operative Mode: the acquisition configuration is refused");
        return false;
    }
    if (!acquisition->WarmUp()) {
        LogPrint("Operative Mode: the acquisition could not be primed");
        return false;
    }
    return OneShotOperativeMode<EmptyOperativeModeInfo>::StartThreads(record);
}

Point2D EmptyOperativeMode::GetImageAnchor(const AcquisitionConfiguration* /*used*/) { return imageAnchor; }

AcquisitionConfiguration EmptyOperativeMode::GetConfiguration() {
    SafeObjectLock lock(*this);
    return acquisitionConfiguration;
}

}  // namespace ORK710_NS
