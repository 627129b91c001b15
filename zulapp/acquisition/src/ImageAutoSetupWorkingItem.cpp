/*
 * Sets up an image in two stages, first exposure and gain, then focus, and merges both results
 * into one configuration. TryStart takes ownership of the trigger sources for the whole run and
 * starts the photometry stage. Its final-state callback stores the chosen values and starts the
 * focus stage with them, and the focus callback ends the run. Both stages run as separate items
 * that report through delegates, with at most one of them current. Callbacks and starts work under
 * this item's lock, and SetFinalState releases what the run held before it publishes the outcome.
 */
#include "ImageAutoSetupWorkingItem.hpp"

#include "ImageSetupSteps.hpp"
#include "LogPrint.h"

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::IFinalizer;
using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::PromiseCancelResult;
using VivedOzuzoveDezezazudNs::SafeObjectLock;
using AState = ImageAutoSetUpState;
using PState = PhotometryWorkingItemState;
using FState = FocusWorkingItemState;

namespace image_auto_setup_working_item {
namespace {
constexpr const char* Module = "ImageAutoSetup";
}  // namespace
}  // namespace image_auto_setup_working_item

ImageAutoSetupWorkingItem::~ImageAutoSetupWorkingItem() {
    if (IsInstanced()) {
        DisposeForDestruction();
    }
    // Unsubscribed before the cancel, so that the ending stage does not call back into an object
    // being destroyed.
    if (photometryItem) {
        (void)photometryItem->resultDelegate.Unsubscribe(photometryFinalStateDelegate);
        (void)photometryItem->Cancel();
    }
    if (focusItem) {
        (void)focusItem->resultDelegate.Unsubscribe(focusFinalStateDelegate);
        (void)focusItem->Cancel();
    }
    // After a run that has ended, the token is empty and the flag false, so the sources are not
    // stopped a second time.
    ImageSetup::GiveBackSources(triggerSources, ownerToken, triggerSourcesStarted);
}

// Each stage copies the value when it starts: a change made during photometry reaches the focus
// stage but not the one running.
void ImageAutoSetupWorkingItem::SetTriggerTimeout(uint32_t timeoutUs) {
    SafeObjectLock lock(*this);
    triggerTimeoutUs = timeoutUs;
}

// Takes no lock, unlike ReadResult, so the configuration must not change during the call.
void ImageAutoSetupWorkingItem::GetResult(AutoSetupResult& out) {
    out.analogGain = configuration.analogGain;
    out.digitalGainIndex = configuration.digitalGain;
    out.exposureTime = configuration.exposureTime;
    out.readingDistance = configuration.readingDistance;
}

AState::scope ImageAutoSetupWorkingItem::ReadState() const {
    SafeObjectLock lock(*this);
    return state;
}

AutoSetupResult ImageAutoSetupWorkingItem::ReadResult() const {
    SafeObjectLock lock(*this);
    return {configuration.analogGain, configuration.digitalGain, configuration.exposureTime,
            configuration.readingDistance};
}

std::vector<AState::scope> ImageAutoSetupWorkingItem::ReadStateHistory() const {
    SafeObjectLock lock(*this);
    return history;
}

// State changes go through here so that the history stays complete. The caller holds the lock.
void ImageAutoSetupWorkingItem::setState(AState::scope next) {
    state = next;
    history.push_back(next);
}

// A stage is retired from inside its own final-state callback, so its reference is handed to the
// supervisor instead of simply being dropped there.
void ImageAutoSetupWorkingItem::Retire(const SharedPtr<IFinalizer>& object) {
    if (supervisor && object) {
        (void)supervisor->PushFinalization(object);
    }
}

bool ImageAutoSetupWorkingItem::TryStart(const SharedPtr<Supervisor>& supervisor_,
                                         const SharedPtr<Acquisition>& acquisition_,
                                         const SharedPtr<ThreadPool>& threadPool_,
                                         const SharedPtr<OwnerToken>& ownerToken_,
                                         const SharedPtr<OwnerToken>& configurationToken_,
                                         const AcquisitionConfiguration& window, int32_t illuminatorMode) {
    SafeObjectLock lock(*this);
    // An empty gain table is refused here because entry 0 is read below as the starting gain.
    if (state != AState::Idle || !acquisition_ || acquisition_->GetGainSteps().empty()) {
        return false;
    }
    supervisor = supervisor_;
    threadPool = threadPool_;
    acquisition = acquisition_;
    configuration = ImageSetup::WindowedConfiguration(*acquisition, window, illuminatorMode);
    const AcquisitionGainStep& first = acquisition->GetGainSteps()[0];
    configuration.analogGain = first.gain;
    configuration.digitalGain = first.digitalGain;
    auto refuse = [this] {
        threadPool = SharedPtr<ThreadPool>();
        acquisition = SharedPtr<Acquisition>();
        ownerToken = SharedPtr<OwnerToken>();
        configurationToken = SharedPtr<OwnerToken>();
        return false;
    };
    // Ownership is tried before the members are set, so a refusal here has nothing to give back.
    // Without a token this step is skipped.
    if (ownerToken_ && !ownerToken_->TryOwn(triggerSources.begin(), triggerSources.end())) {
        return refuse();
    }
    ownerToken = ownerToken_;
    configurationToken = configurationToken_;

    SharedPtr<PhotometryWorkingItem> photometry = MakeShared<PhotometryWorkingItem>();
    bool started = false;
    if (photometry) {
        photometry->triggerSources = triggerSources;
        photometry->SetTriggerTimeout(triggerTimeoutUs);
        // Subscribed before the start, since the stage may end on another thread before TryStart
        // returns. The callback then waits for this item's lock and finds photometryItem already
        // set.
        photometry->resultDelegate.Subscribe(photometryFinalStateDelegate);
        // The stage gets an empty owner token and false, because this item already holds the
        // sources for both stages. The configuration token is passed on.
        started = photometry->TryStart(supervisor, acquisition, threadPool, SharedPtr<OwnerToken>(), false,
                                       configurationToken, configuration, illuminatorMode, INT32_MAX);
        if (!started) {
            photometry->resultDelegate.Unsubscribe(photometryFinalStateDelegate);
        }
    }
    if (!started) {
        // The final false says that this item did not start the sources, so only the ownership is
        // returned.
        ImageSetup::GiveBackSources(triggerSources, ownerToken, false);
        return refuse();
    }
    // Must be set before the lock is released: the callback compares its promise with this member
    // and ignores a stage it does not find here.
    photometryItem = photometry;
    setState(AState::PhotometryRunning);
    return true;
}

void ImageAutoSetupWorkingItem::photometryFinalState(PhotometryPromise& promise, PState::scope stageState,
                                                     PhotometrySetupResult& result) {
    SharedPtr<ImageAutoSetupWorkingItem> self = SharedPtr<ImageAutoSetupWorkingItem>::FromObject(this);
    if (!self) {
        return;
    }
    SafeObjectLock lock(*this);
    // Ignores a stage that is no longer the current one, for example when SetFinalState or
    // TryCancel has already cleared the member.
    if (!photometryItem || static_cast<PhotometryPromise*>(photometryItem.Get()) != &promise) {
        return;
    }
    SharedPtr<PhotometryWorkingItem> ended = static_cast<SharedPtr<PhotometryWorkingItem>&&>(photometryItem);
    photometryItem = SharedPtr<PhotometryWorkingItem>();
    Retire(ended);
    // Besides PhotometryRunning only a pending cancellation is expected here. It wins over the
    // result of the stage, even a successful one.
    if (state != AState::PhotometryRunning) {
        if (state != AState::CancellationPending) {
            RaiseConditionViolation("false", image_auto_setup_working_item::Module, __LINE__);
        }
        SetFinalState(lock, AState::Cancelled);
        return;
    }
    if (stageState == PState::Failed) {
        SetFinalState(lock, AState::Failed);
        return;
    }
    if (stageState == PState::Cancelled) {
        SetFinalState(lock, AState::Cancelled);
        return;
    }
    if (stageState != PState::ComputationEnded) {
        RaiseConditionViolation("false", image_auto_setup_working_item::Module, __LINE__);
    }
    const std::vector<AcquisitionGainStep>& steps = acquisition->GetGainSteps();
    // The index comes from the stage and is checked against the table before use: with 5 steps, 4
    // is the last one accepted and 5 ends the run as Failed.
    if (result.gainIndex >= steps.size()) {
        SetFinalState(lock, AState::Failed);
        return;
    }
    configuration.analogGain = steps[result.gainIndex].gain;
    configuration.digitalGain = steps[result.gainIndex].digitalGain;
    configuration.exposureTime = result.exposureTime;
    // When the focus stage starts, the lock is held until FocusRunning is set, so ReadState does
    // not show this state; it appears in the history.
    setState(AState::PhotometryEnded);

    SharedPtr<FocusWorkingItem> focus = MakeShared<FocusWorkingItem>();
    bool started = false;
    if (focus) {
        focus->triggerSources = triggerSources;
        focus->SetTriggerTimeout(triggerTimeoutUs);
        focus->resultDelegate.Subscribe(focusFinalStateDelegate);
        // The configuration now carries the gain and exposure just found, so the focus images are
        // taken with them. The sources are still held by this item, hence the empty token and
        // false once more.
        started = focus->TryStart(supervisor, acquisition, threadPool, SharedPtr<OwnerToken>(), false,
                                  configurationToken, configuration);
        if (!started) {
            focus->resultDelegate.Unsubscribe(focusFinalStateDelegate);
        }
    }
    // The photometry values stay in the configuration, but the run as a whole counts as Failed.
    if (!started) {
        LogPrint("Image set-up: the focus set-up could not start");
        SetFinalState(lock, AState::Failed);
        return;
    }
    focusItem = focus;
    setState(AState::FocusRunning);
}

void ImageAutoSetupWorkingItem::focusFinalState(FocusPromise& promise, FState::scope stageState,
                                                uint32_t& readingDistance) {
    SharedPtr<ImageAutoSetupWorkingItem> self = SharedPtr<ImageAutoSetupWorkingItem>::FromObject(this);
    if (!self) {
        return;
    }
    SafeObjectLock lock(*this);
    if (!focusItem || static_cast<FocusPromise*>(focusItem.Get()) != &promise) {
        return;
    }
    SharedPtr<FocusWorkingItem> ended = static_cast<SharedPtr<FocusWorkingItem>&&>(focusItem);
    focusItem = SharedPtr<FocusWorkingItem>();
    Retire(ended);
    // Checked before the stage's own outcome, so a distance found after a cancel request is
    // dropped and readingDistance keeps its earlier value.
    if (state == AState::CancellationPending) {
        SetFinalState(lock, AState::Cancelled);
        return;
    }
    if (state != AState::FocusRunning) {
        RaiseConditionViolation("false", image_auto_setup_working_item::Module, __LINE__);
    }
    switch (stageState) {
    case FState::ComputationEnded:
        // The last of the four result values, written before Completed is announced.
        configuration.readingDistance = readingDistance;
        SetFinalState(lock, AState::Completed);
        return;
    case FState::Failed:
        SetFinalState(lock, AState::Failed);
        return;
    case FState::Cancelled:
        SetFinalState(lock, AState::Cancelled);
        return;
    default:
        RaiseConditionViolation("false", image_auto_setup_working_item::Module, __LINE__);
    }
}

// Ends the run at once after a stage was cancelled on the spot. Clearing the flag and the token
// keeps the destructor from giving the sources back again. Unlike SetFinalState it neither
// releases the lock nor notifies.
void ImageAutoSetupWorkingItem::cancelledNow() {
    ImageSetup::GiveBackSources(triggerSources, ownerToken, triggerSourcesStarted);
    triggerSourcesStarted = false;
    ownerToken = SharedPtr<OwnerToken>();
    configurationToken = SharedPtr<OwnerToken>();
    setState(AState::Cancelled);
}

// Returns true when the item is cancelled on return. False means either that the end is already
// under way or that the current stage must first stop; in that case CancellationPending is left
// for the stage's callback, which turns it into Cancelled. Takes no lock itself.
bool ImageAutoSetupWorkingItem::TryCancel() {
    // Nothing has been started or owned yet, so only the state changes.
    if (state == AState::Idle) {
        setState(AState::Cancelled);
        return true;
    }
    // SetFinalState has emptied the stage members but not yet set the state. Without this test the
    // call would fall through to the violation at the end.
    if (finishing) {
        return false;
    }
    if (photometryItem) {
        PState::scope stageState = PState::Idle;
        PhotometrySetupResult stageResult;
        // The delegate goes along with the cancel request, and the state and result that come back
        // are not used. Any answer but Cancelled means that the stage will still report through
        // its callback.
        if (photometryItem->Cancel(stageState, stageResult, photometryFinalStateDelegate) !=
            PromiseCancelResult::Cancelled) {
            setState(AState::CancellationPending);
            return false;
        }
        // Retired while the member still refers to the stage; clearing it first would hand over
        // nothing.
        Retire(photometryItem);
        photometryItem = SharedPtr<PhotometryWorkingItem>();
        cancelledNow();
        return true;
    }
    if (focusItem) {
        FState::scope stageState = FState::Idle;
        uint32_t stageResult = 0;
        if (focusItem->Cancel(stageState, stageResult, focusFinalStateDelegate) != PromiseCancelResult::Cancelled) {
            setState(AState::CancellationPending);
            return false;
        }
        Retire(focusItem);
        focusItem = SharedPtr<FocusWorkingItem>();
        cancelledNow();
        return true;
    }
    RaiseConditionViolation("false", image_auto_setup_working_item::Module, __LINE__);
    return false;
}

void ImageAutoSetupWorkingItem::SetFinalState(SafeObjectLock& lock, AState::scope finalState) {
    // The caller's hold is passed on: from here the item's lock is this
    // function's, released by the hand-off at its end.
    lock.PassOn();
    // From here until the final state is set the lock is open for a while, and this flag makes
    // TryCancel decline in that time.
    finishing = true;
    // The members are moved into locals under the lock, so that the releases below run without it.
    // A callback that comes in between finds no current stage and returns.
    SharedPtr<PhotometryWorkingItem> photometry = static_cast<SharedPtr<PhotometryWorkingItem>&&>(photometryItem);
    SharedPtr<FocusWorkingItem> focus = static_cast<SharedPtr<FocusWorkingItem>&&>(focusItem);
    SharedPtr<ThreadPool> pool = static_cast<SharedPtr<ThreadPool>&&>(threadPool);
    SharedPtr<Acquisition> releasedAcquisition = static_cast<SharedPtr<Acquisition>&&>(acquisition);
    SharedPtr<OwnerToken> token = static_cast<SharedPtr<OwnerToken>&&>(ownerToken);
    configurationToken = SharedPtr<OwnerToken>();
    const bool stopSources = triggerSourcesStarted;
    triggerSourcesStarted = false;
    Unlock();
    // The sources are returned first, while the acquisition and the thread pool are still
    // referenced; the stages follow, and the pool goes last.
    ImageSetup::GiveBackSources(triggerSources, token, stopSources);
    photometry = SharedPtr<PhotometryWorkingItem>();
    focus = SharedPtr<FocusWorkingItem>();
    releasedAcquisition = SharedPtr<Acquisition>();
    pool = SharedPtr<ThreadPool>();
    Lock();
    finishing = false;
    // Set only after the releases, so a caller that sees the final state knows that the sources
    // have been handed back.
    setState(finalState);
    LockState();
    Notify();
}

}  // namespace ORK710_NS
