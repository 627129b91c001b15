// The steps the push-button sequences share, and the panel's set-up image.
#include "SetupSequence.hpp"

#include "Acquisition.hpp"
#include "Environment.hpp"
#include "ImageWorkingItem.hpp"
#include "InputRegistration.hpp"
#include "JobInputs.hpp"
#include "JobStorage.hpp"
#include "LogPrint.h"
#include "ReservedArea.hpp"
#include "RunningDeviceState.hpp"
#include "Supervisor.hpp"
#include "TrainWorkingItem.hpp"

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::CancellablePromiseBase;
using VivedOzuzoveDezezazudNs::MakeShared;

namespace setup_sequence {
namespace {

constexpr const char* StepsModule = "HMI";

// The caller passes its own line, so a violation points to the failed step and not to this helper.
void Check(bool condition, const char* text, int line) {
    if (!condition) {
        RaiseConditionViolation(text, StepsModule, line);
    }
}

}  // namespace
}  // namespace setup_sequence

SharedPtr<Environment> HMI::GetEnvironment() {
    SafeObjectLock lock(*this);
    return environment;
}

SharedPtr<ThreadPool> HMI::GetThreadPool() {
    SafeObjectLock lock(*this);
    return threadPool;
}

// A missing token source counts as a stop, in line with the panel's waits, which do not start
// without one.
bool HMI::StopRequested() {
    const SharedPtr<VivedOzuzoveDezezazudNs::WaitTokenSource> token = GetWaitTokenSource();
    return !token || token->IsSignalled();
}

// Appends the LEDs for one function of a label: green gives GoodRead, red gives Status, another
// function nothing. The spot LED joins unless spot is 1. With spot 2 it is therefore part of this
// set, while the idle display's DisplayTick leaves it dark.
void HMI::CollectLabelLeds(HalNs::FunctionEnum led, int32_t spot, std::vector<SharedPtr<Led>>& list) {
    if (led == HalNs::LED_GREEN_SPOT) {
        list.push_back(leds[SlotGoodRead]);
        if (spot != 1) {
            list.push_back(leds[SlotGreenSpot]);
        }
    } else if (led == HalNs::LED_RED_SPOT) {
        list.push_back(leds[SlotStatus]);
        if (spot != 1) {
            list.push_back(leds[SlotRedSpot]);
        }
    }
}

// Takes one image and waits for it, with the user able to interrupt. WorkDone can come with an
// empty image, when the item ended in a state other than Acquired, so callers have to check the
// image as well as the result.
int HMI::AcquireSetupImage(uint32_t width, uint32_t height, const SharedPtr<IEventSource>* first,
                           const SharedPtr<IEventSource>* last, AcquisitionImagePtr& image) {
    // Emptied first, so that no way out leaves an image from an earlier call.
    image.Reset();
    const SharedPtr<OwnerToken> panel = GetPanelToken();
    // Without an acquisition the buffer stays empty, and the check below turns that into
    // WaitFailed.
    const SharedPtr<AcquisitionImageBuffer> buffer =
        acquisition ? acquisition->CreateImageBuffer(width, height) : SharedPtr<AcquisitionImageBuffer>();
    const SharedPtr<ImageWorkingItem> item =
        MakeShared<ImageWorkingItem>(ImageWorkingItem::Sources(first, last));
    // The sequence has taken and configured the trigger inputs: the item
    // neither takes nor configures them; the acquisition's current
    // configuration applies.
    if (!buffer || !item ||
        !item->TryStart(supervisor, acquisition, panel, false, SharedPtr<OwnerToken>(), buffer, nullptr)) {
        return WaitFailed;
    }
    const int waited = WaitWithAbort(SharedPtr<CancellablePromiseBase>(item));
    if (waited != WorkDone) {
        return waited;
    }
    if (item->ReadState().value == ImageWorkingItemState::Acquired) {
        image = item->ReadImage();
    }
    return WorkDone;
}

// Keeps the environment as it is at this moment, so the whole sequence works with one set of
// settings. It may be empty here; ReadEnvironment checks that. Nothing is taken from the device
// yet.
SetupSequence::SetupSequence(HMI& panel, const SharedPtr<RunningDeviceState>& runningState)
    : hmi(panel), running(runningState), environment(panel.GetEnvironment()) {
    successSet[0] = hmi.GetLedSlot(HMI::SlotGoodRead);
    abortSet[0] = hmi.GetLedSlot(HMI::SlotStatus);
    triggerLedSet[0] = hmi.GetLedSlot(HMI::SlotTrigger);
}

SetupSequence::~SetupSequence() = default;

// Has to run before the other steps: TakeInputs uses the environment unchecked and the job options
// read here, PressStep the aiming set and LabelLeds the spot value. A setting that cannot be read
// is raised as a violation.
void SetupSequence::ReadEnvironment() {
    using namespace setup_sequence;
    Check(static_cast<bool>(environment), "objInstanced() == true", __LINE__);
    int32_t aiming = 1;
    Check(environment->GetAimingConfiguration(aiming), "environment->GetAimingConfiguration(aiming) == true",
          __LINE__);
    // Cleared first, so a second call does not list the pointer LED twice.
    aimingSet.clear();
    if (aiming != 1) {
        aimingSet.push_back(hmi.GetLedSlot(HMI::SlotPointer));
    }
    Check(environment->GetSpotConfiguration(spot), "environment->GetSpotConfiguration(spot) == true", __LINE__);
    Check(environment->GetDefaultJobOptions(options), "environment->GetDefaultJobOptions(defaultJobOptions) == true",
          __LINE__);
    Check(environment->GetIlluminatorMode(illuminatorMode), "environment->GetIlluminatorMode(illuminatorMode) == true",
          __LINE__);
    const SharedPtr<Acquisition> acquisition = hmi.GetAcquisition();
    if (acquisition) {
        setupConfiguration = acquisition->GetDefaultConfiguration();
    }
    // The environment's illuminator mode replaces the one in the acquisition's default
    // configuration, so this line has to follow the copy above.
    setupConfiguration.illuminatorMode = static_cast<uint32_t>(illuminatorMode);
}

// Enters the panel's device state and takes the inputs of the default job options. The two flags
// record how far it got, and Exit undoes just that much; Exit is therefore needed after a false
// return too.
bool SetupSequence::TakeInputs() {
    hmi.EnterHmiState();
    stateEntered = true;
    const SharedPtr<OwnerToken> panel = hmi.GetPanelToken();
    InputBlockList blocks;
    if (!BuildJobInputBlocks(*environment, options.inputs, SharedPtr<IFinalizationQueue>(hmi.GetSupervisor()),
                          blocks)) {
        LogPrint("HMI: the set-up inputs cannot be built");
        return false;
    }
    std::vector<SharedPtr<IOwningInitiziator>> owned;
    for (int i = 0; i < blocks.Count(); ++i) {
        inputBlocks.push_back(blocks.Get(i));
        owned.push_back(SharedPtr<IOwningInitiziator>(blocks.Get(i)));
    }
    // If the inputs cannot be owned the list is emptied and inputsTaken stays false, so Exit
    // restores the device state and does not touch inputs that are not the panel's.
    if (!panel || !panel->TryOwn(owned.begin(), owned.end())) {
        LogPrint("HMI: the set-up inputs are owned by another client");
        inputBlocks.clear();
        return false;
    }
    inputsTaken = true;
    setup_sequence::Check(environment->GetUseTriggersForSetup(useTriggers),
                          "environment->GetUseTriggersForSetup(useTriggers) == true", __LINE__);
    for (const SharedPtr<IEventSource>& block : inputBlocks) {
        (void)block->Configure(panel);
    }
    for (const SharedPtr<IEventSource>& block : inputBlocks) {
        (void)block->Start();
    }
    // With triggers in use the inputs become the event sources of the acquisition, and no trigger
    // LEDs are created. Otherwise triggerInputs stays empty and the inputs' levels are just
    // monitored for the trigger LED.
    if (useTriggers) {
        triggerInputs = inputBlocks;
        return true;
    }
    PanelTriggerLeds::Monitors monitors;
    for (const SharedPtr<IEventSource>& block : inputBlocks) {
        // A block that is not an input registration, or that has no level monitor, is left out of
        // the monitoring without an error.
        const SharedPtr<InputRegistration> registration = block.DynamicCast<InputRegistration>();
        SharedPtr<ILevelMonitor> monitor = registration ? registration->GetLevelMonitor() : SharedPtr<ILevelMonitor>();
        if (monitor) {
            monitors.push_back(monitor);
        }
    }
    triggerLeds = std::make_unique<PanelTriggerLeds>(hmi.GetOutputToken(), triggerLedSet, triggerLedSet + 1,
                                                     std::move(monitors));
    return true;
}

// Collects the LEDs of the first label with this name. An unknown name, a missing environment or
// an unreadable label list gives an empty set, with which the press wait runs without a blink.
std::vector<SharedPtr<Led>> SetupSequence::LabelLeds(const std::string& name) {
    std::vector<SharedPtr<Led>> set;
    EnvironmentAccessorBase::Range<SharedPtr<Label>> begin;
    EnvironmentAccessorBase::Range<SharedPtr<Label>> end;
    if (!environment || !environment->GetLabels(begin, end)) {
        return set;
    }
    for (auto it = begin; it != end; ++it) {
        if (*it && (*it)->name == name) {
            for (const LedReference& reference : (*it)->leds) {
                hmi.CollectLabelLeds(reference.function, spot, set);
            }
            break;
        }
    }
    return set;
}

// Waits for one press and its hold menu. The label's LEDs blink while samples are still wanted and
// are lit steadily once the quota is reached; the aiming LEDs are lit in both cases. True sets
// menu to a short, medium or long press; false means that the sequence has to end with result.
bool SetupSequence::PressStep(const std::vector<SharedPtr<Led>>& labelSet, bool quotaReached, long& menu,
                              int& result) {
    // LedList points to slots that can be changed, while labelSet is const, so a local copy serves
    // both and lives through the wait.
    std::vector<SharedPtr<Led>> label = labelSet;
    SharedPtr<Led>* labelFirst = label.data();
    SharedPtr<Led>* labelLast = label.data() + label.size();
    const LedList aiming{aimingSet.data(), aimingSet.data() + aimingSet.size()};
    SharedPtr<PulseContainer> pressed;
    const bool waited = quotaReached
                            ? hmi.WaitForPress(LedList{}, LedList{labelFirst, labelLast}, aiming, triggerLeds.get(),
                                               pressed)
                            : hmi.WaitForPress(LedList{labelFirst, labelLast}, aiming, triggerLeds.get(), pressed);
    if (!waited) {
        // WaitForPress returns false for a stop and for a failure alike; the stop request tells
        // which one it was.
        result = hmi.StopRequested() ? FunctionStopped : FunctionFailed;
        return false;
    }
    menu = hmi.RunHoldMenu(pressed);
    if (menu == HMI::MenuFailed) {
        result = FunctionFailed;
        return false;
    }
    if (menu == HMI::MenuStopped) {
        result = FunctionStopped;
        return false;
    }
    return true;
}

int SetupSequence::Acquire(AcquisitionImagePtr& image) {
    // When triggers are not in use the vector is empty, both pointers are equal and the item gets
    // no event sources.
    return hmi.AcquireSetupImage(imageWidth, imageHeight, triggerInputs.data(),
                                 triggerInputs.data() + triggerInputs.size(), image);
}

// Counts a press for label k and adds the sample if there is an image. A press without an image is
// counted too, so Presses can be higher than the number of samples.
void SetupSequence::StoreSample(int32_t k, const AcquisitionImagePtr& image) {
    if (k < 0) {
        return;
    }
    if (image && provider) {
        (void)provider->AddSample(k, trainAnchor, *image);
    }
    // The counters grow on demand: k = 2 on an empty list makes it 0, 0, 0 and then counts the
    // last one up to 1.
    if (presses.size() <= static_cast<size_t>(k)) {
        presses.resize(static_cast<size_t>(k) + 1, 0);
    }
    ++presses[static_cast<size_t>(k)];
}

uint64_t SetupSequence::Presses(int32_t k) const {
    return k >= 0 && static_cast<size_t>(k) < presses.size() ? presses[static_cast<size_t>(k)] : 0;
}

// Trains on the provider's samples while a press can still interrupt. True comes with a model;
// false leaves model empty and sets the result, and for a user's abort the feedback, that Exit
// needs.
bool SetupSequence::Train(const RowColumn& shape, SharedPtr<ModelParameters>& model, int& result,
                          Feedback& feedback) {
    model.Reset();
    feedback = Feedback::None;
    const SharedPtr<TrainWorkingItem> item = MakeShared<TrainWorkingItem>();
    uint64_t enqueued = 0;
    // A refused start (samples of fewer than two labels, a label index the
    // list does not hold, a full pool) ends the sequence as a failure.
    if (!provider || !item ||
        !item->TryStart(hmi.GetSupervisor(), hmi.GetThreadPool(), shape, provider->BeginSamplesModifier(),
                        provider->EndSamplesModifier(), effectiveLabels.begin(), effectiveLabels.end(),
                        ReservedArea::TrainParams(), enqueued)) {
        LogPrint("HMI: the training cannot start");
        result = FunctionFailed;
        return false;
    }
    switch (hmi.WaitWithAbort(SharedPtr<CancellablePromiseBase>(item))) {
        case HMI::WorkDone:
            break;
        case HMI::WorkCancelledByUser:
            // Giving up is not a failure: FunctionCompleted keeps RunPanelTurn from adding its
            // failure blink, and the abort feedback makes Exit blink instead.
            feedback = Feedback::Abort;
            result = FunctionCompleted;
            return false;
        case HMI::PanelStopping:
            result = FunctionStopped;
            return false;
        default:
            result = FunctionFailed;
            return false;
    }
    model = item->ReadResult();
    // A training that ended without a model stores nothing.
    if (item->ReadState() != TrainingWorkItemState::Trained || !model) {
        LogPrint("HMI: the training ended without a model");
        model.Reset();
        result = FunctionFailed;
        return false;
    }
    return true;
}

// Translates an acquisition that did not end with WorkDone into the sequence's result, with the
// same meaning as in Train. It must not be called for WorkDone, which would fall into the failure
// case.
void SetupSequence::AcquisitionEnd(int acquired, int& result, Feedback& feedback) {
    feedback = Feedback::None;
    switch (acquired) {
        case HMI::WorkCancelledByUser:
            feedback = Feedback::Abort;
            result = FunctionCompleted;
            break;
        case HMI::PanelStopping:
            result = FunctionStopped;
            break;
        default:
            result = FunctionFailed;
            break;
    }
}

// Collects samples for one label until a long press ends it. With minimum 1 and limit 3, a long
// press is ignored at 0 and accepted from 1 on; after the third short press the LEDs stop blinking
// and further short presses do nothing. A medium press gives up the sequence. The minimum must not
// exceed the limit, or a long press could not end the walk.
bool SetupSequence::WalkLabel(int32_t k, uint64_t limit, uint64_t minimum, uint64_t& taken, int& result,
                              Feedback& feedback) {
    feedback = Feedback::None;
    const std::vector<SharedPtr<Led>> labelSet =
        static_cast<size_t>(k) < effectiveLabels.size() ? LabelLeds(effectiveLabels[static_cast<size_t>(k)].name)
                                                        : std::vector<SharedPtr<Led>>();
    for (;;) {
        long menu = 0;
        // taken comes from the caller and is read here on each round, so a label that already has
        // its quota starts with steady LEDs.
        if (!PressStep(labelSet, taken >= limit, menu, result)) {
            return false;
        }
        if (menu == HMI::MenuLong && taken >= minimum) {
            return true;
        }
        if (menu == HMI::MenuMedium) {
            feedback = Feedback::Abort;
            result = FunctionCompleted;
            return false;
        }
        // This also catches a long press below the minimum: the walk goes on without feedback.
        if (menu != HMI::MenuShort || taken >= limit) {
            continue;
        }
        AcquisitionImagePtr image;
        const int acquired = Acquire(image);
        if (acquired != HMI::WorkDone) {
            AcquisitionEnd(acquired, result, feedback);
            return false;
        }
        StoreSample(k, image);
        ++taken;
    }
}

// Has to come before Exit, which drops the provider; after that it returns false.
bool SetupSequence::Commit() {
    return provider && provider->Commit(hmi.GetPanelToken());
}

// The common way out: gives the feedback, undoes what TakeInputs did and hands result back
// unchanged, so a caller can return it directly. Feedback::None blinks nothing here; for a failure
// RunPanelTurn does that.
int SetupSequence::Exit(int result, Feedback feedback) {
    if (feedback == Feedback::Success) {
        hmi.BlinkLeds(LedList{successSet, successSet + 1});
    } else if (feedback == Feedback::Abort) {
        LogPrint("HMI: the panel's sequence was given up by a press; nothing was stored");
        hmi.BlinkLeds(LedList{abortSet, abortSet + 1});
    }
    // The trigger LEDs hold monitors of the inputs, so they go before the inputs are restored.
    triggerLeds.reset();
    // Taken inputs imply that the state was entered, and the first call restores both. If just the
    // state was entered, it alone is restored.
    if (inputsTaken) {
        hmi.RestoreInputsAndState(inputBlocks.begin(), inputBlocks.end(),
                                  SharedPtr<IDeviceState>(running));
    } else if (stateEntered) {
        hmi.RestoreState(SharedPtr<IDeviceState>(running));
    }
    // With the flags cleared, a second call finds nothing left to restore.
    inputsTaken = false;
    stateEntered = false;
    inputBlocks.clear();
    triggerInputs.clear();
    provider.Reset();
    return result;
}

}  // namespace ORK710_NS
