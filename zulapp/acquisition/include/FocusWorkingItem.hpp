// The focus set-up: finds the reading distance at which the motorized lens
// gives the sharpest image. A pass moves the lens over a list of reading
// distances, takes one image at each through image working items (each may
// wait for a trigger) and adds it to the vision library's focus comparison
// on a thread pool; at the end of a pass the sharpest image's position is the
// result, unless the pass had more than three positions and a neighbour
// scored differently: then a narrower pass around it runs the other way.
// While it runs it holds the vision library's lease.
//
// Locks: the item's lock before an image item's or a pool item's lock;
// subscribers are notified with the item unlocked.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "Acquisition.hpp"
#include "ImageSetupSteps.hpp"
#include "ImageWorkingItem.hpp"
#include "MvFocus.h"
#include "RadArodavu.hpp"
#include "ThreadPool.hpp"
#include "ThreadPoolWorkItem.hpp"

namespace ORK710_NS {

using FocusWorkingItemState = ImageSetup::ImageSetupItemState;

// One vision-library focus comparison and the indices it gave the images of
// the present pass, in the order of the pass's positions.
class MvFocusComparisonSequenceHandle {
public:
    MvFocusComparisonSequenceHandle(int32_t width, int32_t height) noexcept
        : sequence(MvCreateFocusComparisonSequence(width, height)) {}
    ~MvFocusComparisonSequenceHandle() { MvReleaseFocusComparisonSequence(&sequence); }
    MvFocusComparisonSequenceHandle(const MvFocusComparisonSequenceHandle&) = delete;
    MvFocusComparisonSequenceHandle& operator=(const MvFocusComparisonSequenceHandle&) = delete;

    MvFocusComparisonSequence* sequence;
    std::vector<int32_t> indices;
};

class FocusWorkingItem
    : public VivedOzuzoveDezezazudNs::CancellableStatePromise1<FocusWorkingItemState::scope, uint32_t,
                                                               ImageSetup::ImageSetupItemCodes> {
public:
    using ProcessingItem = ConcreteThreadPoolWorkItem1WithContext<bool, AcquisitionImagePtr>;
    // Positions of the first pass and of each narrower one.
    static constexpr uint32_t FirstPassSize = 20;
    static constexpr uint32_t RefinedPassSize = 10;
    // Passes of this many positions or fewer end the scan at their best.
    static constexpr size_t ShortPass = 3;

    // One pass as it ran: its positions in the order visited.
    struct Pass {
        bool ascending = true;
        std::vector<uint32_t> positions;
    };

    FocusWorkingItem() noexcept = default;
    ~FocusWorkingItem() override;
    FocusWorkingItem(const FocusWorkingItem&) = delete;
    FocusWorkingItem& operator=(const FocusWorkingItem&) = delete;

    // Filled by the creator before TryStart; may stay empty (no trigger waits).
    std::vector<SharedPtr<IEventSource>> triggerSources;

    // configuration is the whole record to acquire with; its reading
    // distance is replaced by each position. True when the first acquisition
    // is under way; false leaves the item Idle holding nothing (no motorized
    // lens, a configuration the acquisition refuses, the library leased
    // elsewhere, no thread pool, no position to visit, a source refused).
    bool TryStart(const SharedPtr<Supervisor>& supervisor, const SharedPtr<Acquisition>& acquisition,
                  const SharedPtr<ThreadPool>& threadPool, const SharedPtr<OwnerToken>& ownerToken,
                  bool startTriggerSources, const SharedPtr<OwnerToken>& configurationToken,
                  const AcquisitionConfiguration& configuration);

    // Before TryStart: the bound on each image's wait for a trigger (see ImageWorkingItem).
    void SetTriggerTimeout(uint32_t timeoutUs);

    // Item lock held: the cancel step of the cancellable promise.
    bool TryCancel() override ZIDUD_REQUIRES(this);
    bool IsResolved() const ZIDUD_REQUIRES(this) { return HasResult(); }
    // The reading distance.
    void GetResult(uint32_t& out) override { out = configuration.readingDistance; }

    FocusWorkingItemState::scope ReadState() const;
    uint32_t ReadResult() const;
    // The passes so far, the last one possibly unfinished; and the images
    // each pass acquired.
    std::vector<Pass> ReadPasses() const;
    // The interval of the present pass.
    uint32_t DistanceMin() const;
    uint32_t DistanceMax() const;

    void acquisitionInFinalState(VivedOzuzoveDezezazudNs::PromiseBase& imageItem);
    void processingFunction(ProcessingItem& item, WorkItemExecutionResult::scope& result, AcquisitionImagePtr& image,
                            bool& recorded);
    void threadPoolTaskFinalState(VivedOzuzoveDezezazudNs::PromiseBase& item);

private:
    // Item lock held: the pass's positions from the lens for the interval,
    // near to far when ascending, else far to near.
    void fillPositions(uint32_t count, bool ascending);
    // Item lock held: a fresh comparison for the image size.
    bool newSequence();
    // Item lock held: the lens at positions[positionIndex] and its image item started.
    bool startAcquisitionAt(size_t index);
    // Item lock held: the pass is over; the result, or false when a new pass
    // was started (or failed to start: failed set).
    bool evaluatePass(uint32_t& result, bool& failed);
    // The score of a pass entry; an image the comparison did not take (index
    // -1) scores 0 rather than being looked up.
    int32_t entryScore(size_t entry) const;
    // Entered with the lock held; gives everything back, stores the final
    // state and notifies, returning with the lock released.
    void SetFinalState(VivedOzuzoveDezezazudNs::SafeObjectLock& lock, FocusWorkingItemState::scope finalState)
        ZIDUD_RELEASE(this);

    ImageSetup::ImageSetupHold hold;
    AcquisitionConfiguration configuration;
    // Touched by the processing run without the lock: nothing else uses it
    // while a run is in flight.
    SharedPtr<MvFocusComparisonSequenceHandle> sequence;
    uint32_t imageWidth = 0;
    uint32_t imageHeight = 0;
    uint32_t distanceMin = 0;
    uint32_t distanceMax = 0;
    size_t positionIndex = 0;
    std::deque<uint32_t> positions;
    bool ascending = true;
    HalNs::IMotorizedLens* lens = nullptr;
    std::vector<Pass> passes;
    uint32_t triggerTimeoutUs = ImageWorkingItem::DefaultTriggerTimeoutUs;
    bool finishing = false;

public:
    ZIDUD_INSTANCE_DELEGATE(FocusWorkingItem, 1, acquisitionInFinalStateDelegate, acquisitionInFinalState,
                            VivedOzuzoveDezezazudNs::PromiseBase&);
    ZIDUD_INSTANCE_DELEGATE(FocusWorkingItem, 4, processingFunctionDelegate, processingFunction, ProcessingItem&,
                            WorkItemExecutionResult::scope&, AcquisitionImagePtr&, bool&);
    ZIDUD_INSTANCE_DELEGATE(FocusWorkingItem, 1, threadPoolTaskFinalStateDelegate, threadPoolTaskFinalState,
                            VivedOzuzoveDezezazudNs::PromiseBase&);
};

}  // namespace ORK710_NS
