/*
 * Searches for the reading distance with the best focus by taking images along the range of a
 * motorised lens. TryStart plans the first pass and requests an image. From then on the callbacks
 * drive the item: a finished image goes to the thread pool, which adds it to a comparison
 * sequence, and the end of that work requests the next position. After the last position the pass
 * is evaluated, and either a distance is chosen or a narrower pass runs in the opposite direction.
 * The sequence entries and the positions run in parallel, and state changes happen under the
 * item's lock.
 */
#include "FocusWorkingItem.hpp"

#include <algorithm>
#include <optional>

#include "ImageSetupSteps.hpp"
#include "LogPrint.h"
#include "ReservedArea.hpp"

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::PromiseBase;
using VivedOzuzoveDezezazudNs::SafeObjectLock;
using FState = FocusWorkingItemState;

namespace focus_working_item {
namespace {

// Positions of a pass over [low, high]: all of them while fewer than limit.
uint32_t passSize(uint32_t low, uint32_t high, uint32_t limit) {
    // From 100 to 103 there are 4 positions, if the limit is above 3. When low exceeds high the
    // unsigned span wraps and the limit or a meaningless count comes out; fillPositions rejects
    // such an interval itself.
    const uint32_t span = high - low;
    return span < limit ? span + 1 : limit;
}

}  // namespace
}  // namespace focus_working_item

FocusWorkingItem::~FocusWorkingItem() {
    if (IsInstanced()) {
        DisposeForDestruction();
    }
    hold.Abandon(triggerSources, acquisitionInFinalStateDelegate, threadPoolTaskFinalStateDelegate);
}

// The value is read at each image start, so a change applies from the next image on.
void FocusWorkingItem::SetTriggerTimeout(uint32_t timeoutUs) {
    SafeObjectLock lock(*this);
    triggerTimeoutUs = timeoutUs;
}

FState::scope FocusWorkingItem::ReadState() const {
    SafeObjectLock lock(*this);
    return state;
}

// During a scan this is the distance of the image being taken. It is the answer once the state is
// ComputationEnded.
uint32_t FocusWorkingItem::ReadResult() const {
    SafeObjectLock lock(*this);
    return configuration.readingDistance;
}

std::vector<FocusWorkingItem::Pass> FocusWorkingItem::ReadPasses() const {
    SafeObjectLock lock(*this);
    return passes;
}

uint32_t FocusWorkingItem::DistanceMin() const {
    SafeObjectLock lock(*this);
    return distanceMin;
}

uint32_t FocusWorkingItem::DistanceMax() const {
    SafeObjectLock lock(*this);
    return distanceMax;
}

// Rebuilds positions in the order of travel. Samples arrive from near to far, so putting each one
// at the front reverses them: 300, 310, 325 becomes 325, 310, 300 for a pass that starts far. An
// interval that is rejected leaves positions empty, which callers must check before using index 0.
void FocusWorkingItem::fillPositions(uint32_t count, bool nearFirst) {
    positions.clear();
    // The lens takes signed distances: an interval it cannot be asked about
    // (empty or out of range) has no position.
    if (distanceMax < distanceMin || distanceMax > static_cast<uint32_t>(INT32_MAX)) {
        return;
    }
    const std::vector<int32_t> samples = lens->GetSamplesForAutofocus(
        static_cast<int32_t>(distanceMin), static_cast<int32_t>(distanceMax), static_cast<int32_t>(count));
    // Near the lens's near end several motor steps round to one millimetre:
    // such a distance is kept once (the samples come in order, so repeats
    // follow each other), as two images at one position compare equal and
    // would end the scan there.
    std::optional<uint32_t> kept;
    for (int32_t sample : samples) {
        const uint32_t distance = static_cast<uint32_t>(sample);
        if (sample < 0 || distance < distanceMin || distance > distanceMax || kept == distance) {
            continue;
        }
        kept = distance;
        if (nearFirst) {
            positions.push_back(distance);
        } else {
            positions.push_front(distance);
        }
    }
    passes.push_back(Pass{nearFirst, std::vector<uint32_t>(positions.begin(), positions.end())});
}

// Starts an empty sequence for the stored image size, so the size must be set first. The old
// sequence is replaced only when the new one is usable. Its index list begins empty again, in step
// with a new set of positions.
bool FocusWorkingItem::newSequence() {
    SharedPtr<MvFocusComparisonSequenceHandle> handle = MakeShared<MvFocusComparisonSequenceHandle>(
        static_cast<int32_t>(imageWidth), static_cast<int32_t>(imageHeight));
    if (!handle || handle->sequence == nullptr) {
        return false;
    }
    MvFocusComparisonSequenceReset(handle->sequence);
    sequence = handle;
    return true;
}

// The distance is written to the configuration before the image starts, as the configuration is
// what carries it to the acquisition. The caller holds the lock.
bool FocusWorkingItem::startAcquisitionAt(size_t index) {
    if (index >= positions.size()) {
        return false;
    }
    positionIndex = index;
    configuration.readingDistance = positions[index];
    return hold.StartImage(triggerSources, configuration, triggerTimeoutUs, acquisitionInFinalStateDelegate);
}

bool FocusWorkingItem::TryStart(const SharedPtr<Supervisor>& supervisor_, const SharedPtr<Acquisition>& acquisition_,
                                const SharedPtr<ThreadPool>& threadPool_, const SharedPtr<OwnerToken>& ownerToken_,
                                bool startTriggerSources, const SharedPtr<OwnerToken>& configurationToken_,
                                const AcquisitionConfiguration& configuration_) {
    HalNs::IMotorizedLens* motorized = acquisition_ ? acquisition_->GetMotorizedLens() : nullptr;
    SafeObjectLock lock(*this);
    if (state != FState::Idle || motorized == nullptr || !threadPool_) {
        return false;
    }
    uint32_t width = 0;
    uint32_t height = 0;
    const HalNs::Lens::MotorizedLens::HardwareInfo* lensInfo = motorized->GetHardwareInfo();
    // The lease is tried last, so a missing lens description or image size refuses the start
    // without having taken it.
    if (lensInfo == nullptr || !acquisition_->GetImageSize(configuration_, width, height) ||
        !RadArodavu::TryLease(hold.mvlLease)) {
        return false;
    }
    hold.supervisor = supervisor_;
    hold.threadPool = threadPool_;
    hold.acquisition = acquisition_;
    configuration = configuration_;
    lens = motorized;
    imageWidth = width;
    imageHeight = height;
    auto refuse = [this] {
        // The sequence goes before the hold is dropped, the same order as in SetFinalState.
        sequence = SharedPtr<MvFocusComparisonSequenceHandle>();
        hold.Drop();
        positions.clear();
        passes.clear();
        lens = nullptr;
        return false;
    };

    // The range is the overlap of both limits: a lens reaching 50 to 2000 and permitted distances
    // of 100 to 1500 give 100 to 1500. Limits without overlap leave the minimum above the maximum,
    // and no positions result.
    distanceMin = std::max(lensInfo->AllowedReadingDistance.Min, ReservedArea::MinFocusDistance());
    distanceMax = std::min(ReservedArea::MaxFocusDistance(), lensInfo->AllowedReadingDistance.Max);
    ascending = true;
    fillPositions(focus_working_item::passSize(distanceMin, distanceMax, FirstPassSize), true);
    // Nothing to visit (limits that exclude each other, a lens without
    // samples): there is no first position to go to.
    if (positions.empty()) {
        LogPrint("Focus: no lens position between %u and %u", distanceMin, distanceMax);
        return refuse();
    }
    positionIndex = 0;
    if (!newSequence()) {
        return refuse();
    }

    if (!hold.TakeSources(triggerSources, ownerToken_, startTriggerSources, configurationToken_)) {
        return refuse();
    }
    if (!startAcquisitionAt(0)) {
        // From here the sources are held, so they must go back before the refusal. The
        // configuration is restored because startAcquisitionAt has already written the first
        // distance into it.
        hold.GiveBackSources(triggerSources);
        configuration = configuration_;
        return refuse();
    }
    state = FState::Running;
    return true;
}

void FocusWorkingItem::acquisitionInFinalState(PromiseBase& promise) {
    SharedPtr<FocusWorkingItem> self = SharedPtr<FocusWorkingItem>::FromObject(this);
    if (!self) {
        return;
    }
    SafeObjectLock lock(*this);
    // Only the image being waited for may move the scan on. SetFinalState gives up the lock for a
    // while, and finishing keeps a callback that arrives then from acting on a half-closed item.
    if (finishing || !hold.imageItem || static_cast<PromiseBase*>(hold.imageItem.Get()) != &promise) {
        return;
    }
    SharedPtr<ImageWorkingItem> ended = static_cast<SharedPtr<ImageWorkingItem>&&>(hold.imageItem);
    hold.imageItem = SharedPtr<ImageWorkingItem>();
    hold.Retire(ended);
    // Tested before the image itself, so a pending cancellation ends as Cancelled whether the
    // image succeeded or not.
    if (state == FState::CancellationPending) {
        SetFinalState(lock, FState::Cancelled);
        return;
    }
    if (!ended->IsResolved()) {
        SetFinalState(lock, FState::Failed);
        return;
    }
    if (!hold.StartProcessing(*ended, &processingFunctionDelegate, threadPoolTaskFinalStateDelegate)) {
        SetFinalState(lock, FState::Failed);
    }
}

// Adds one image to the sequence without taking the item's lock. The next image is requested only
// after this work has ended, so additions do not overlap. Completed says that the function ran;
// recorded says whether an entry was added, and without one the scan fails.
void FocusWorkingItem::processingFunction(ProcessingItem&, WorkItemExecutionResult::scope& result,
                                          AcquisitionImagePtr& image, bool& recorded) {
    if (!sequence || !hold.mvlLease) {
        RaiseConditionViolation("objInstanced() == true", "FocusWorkingItem", __LINE__);
    }
    recorded = false;
    result = WorkItemExecutionResult::Completed;
    if (sequence->indices.size() >= MAX_IMAGES_FOR_FOCUS_COMPARISON) {
        return;
    }
    // An image the library cannot look at is recorded as not taken.
    const ImageSetup::AcquiredMvImage view(image);
    const int32_t index =
        view.Get() != nullptr ? MvFocusComparisonSequenceAddImage(sequence->sequence, view.Get()) : -1;
    // An entry is added even for -1, since entry k must belong to positions[k].
    sequence->indices.push_back(index);
    recorded = true;
}

// An image that was not taken, or an entry past the end, scores 0.
int32_t FocusWorkingItem::entryScore(size_t entry) const {
    const int32_t index = entry < sequence->indices.size() ? sequence->indices[entry] : -1;
    return index < 0 ? 0 : MvFocusComparisonSequenceGetScore(sequence->sequence, index);
}

// Returns true with the chosen distance when the scan is over. False with failed unset means that
// a refined pass has started and its callbacks carry on. Without a usable best image the first
// position of the pass is the answer.
bool FocusWorkingItem::evaluatePass(uint32_t& result, bool& failed) {
    failed = false;
    MvFocusComparisonSequence* comparison = sequence->sequence;
    MvFocusComparisonSequenceEvaluateScores(comparison);
    const int32_t best = MvFocusComparisonSequenceGetBestScoreImageIndex(comparison);
    const std::vector<int32_t>& indices = sequence->indices;
    // A negative best must not be searched for, because -1 also marks images that were not taken
    // and would match one of them.
    const auto found = best < 0 ? indices.end() : std::find(indices.begin(), indices.end(), best);
    if (found == indices.end()) {
        result = positions[0];
        return true;
    }
    const size_t b = static_cast<size_t>(found - indices.begin());
    if (b >= positions.size()) {
        result = positions[0];
        return true;
    }
    const size_t last = positions.size() - 1;
    if (positions.size() <= ShortPass) {
        result = positions[b];
        return true;
    }
    bool refine = false;
    // Refining pays only where a neighbour scores differently. Scores 10, 40, 40 with the second
    // entry best differ on the left and refine; 40, 40, 40 is flat, so the position is taken as it
    // is.
    if (b > 0 && entryScore(b) != entryScore(b - 1)) {
        refine = true;
    } else if (b > 0 && b == last) {
        refine = false;
    } else {
        refine = entryScore(b) != entryScore(b + 1);
    }
    if (!refine) {
        result = positions[b];
        return true;
    }

    // The neighbours of the best position bound the next pass. After 100, 200, 300, 400 with 300
    // best it covers 200 to 400; at an end of the pass the best position is itself one bound. In a
    // descending pass the earlier neighbour is the farther one, hence the swap below.
    const uint32_t lo = positions[b > 0 ? b - 1 : 0];
    const uint32_t hi = positions[std::min(b + 1, last)];
    if (ascending) {
        distanceMin = lo;
        distanceMax = hi;
    } else {
        distanceMax = lo;
        distanceMin = hi;
    }
    // The finished pass ran near to far: the next runs far to near, and back.
    const bool nearFirst = !ascending;
    ascending = !ascending;
    fillPositions(focus_working_item::passSize(distanceMin, distanceMax, RefinedPassSize), nearFirst);
    positionIndex = 0;
    if (!hold.mvlLease) {
        RaiseConditionViolation("objInstanced() == true", "FocusWorkingItem", __LINE__);
    }
    // The order matters: positions must exist and the new sequence must be in place before the
    // first image can be added to it.
    if (positions.empty() || !newSequence() || !startAcquisitionAt(0)) {
        failed = true;
    }
    return false;
}

void FocusWorkingItem::threadPoolTaskFinalState(PromiseBase& promise) {
    SharedPtr<FocusWorkingItem> self = SharedPtr<FocusWorkingItem>::FromObject(this);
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
    if (state == FState::CancellationPending) {
        SetFinalState(lock, FState::Cancelled);
        return;
    }
    bool recorded = false;
    const bool completed = ended->ReadState().state == ThreadPoolWorkItemState::Completed;
    if (completed) {
        ended->GetResult(recorded);
    }
    // Work that completed without adding an entry fails the scan, since the entries would no
    // longer match the positions.
    if (!completed || !recorded) {
        SetFinalState(lock, FState::Failed);
        return;
    }
    if (positionIndex + 1 < positions.size()) {
        if (!startAcquisitionAt(positionIndex + 1)) {
            SetFinalState(lock, FState::Failed);
        }
        return;
    }
    uint32_t result = 0;
    bool failed = false;
    if (evaluatePass(result, failed)) {
        // Replaces the distance of the last image with the chosen one before the end is announced.
        configuration.readingDistance = result;
        SetFinalState(lock, FState::ComputationEnded);
    } else if (failed) {
        SetFinalState(lock, FState::Failed);
    }
}

bool FocusWorkingItem::TryCancel() {
    return hold.TryCancelItem(state, finishing, triggerSources, acquisitionInFinalStateDelegate, threadPoolTaskFinalStateDelegate);
}

void FocusWorkingItem::SetFinalState(SafeObjectLock& lock, FState::scope finalState) {
    // The caller's hold is passed on: from here the item's lock is this
    // function's, released by the hand-off at its end.
    lock.PassOn();
    // Set before the lock is released, so that both callbacks turn back until the final state is
    // in place.
    finishing = true;
    ImageSetup::ImageSetupHold::Ending ending = hold.TakeForEnd();
    SharedPtr<MvFocusComparisonSequenceHandle> comparison =
        static_cast<SharedPtr<MvFocusComparisonSequenceHandle>&&>(sequence);
    lens = nullptr;
    Unlock();
    // The comparison goes before the lease that guards the library.
    comparison = SharedPtr<MvFocusComparisonSequenceHandle>();
    ImageSetup::ImageSetupHold::Finish(triggerSources, ending);
    Lock();
    finishing = false;
    // The state changes after the sources were given back, so whoever sees a final state finds
    // that done.
    state = finalState;
    LockState();
    Notify();
}

}  // namespace ORK710_NS
