// Push-button automatic set-up: photometry and focus found on the scene, a
// new job in the running job's slot with the field of view centred in the
// usable sensor area, samples taken label by label under the quota the
// defaults give, the job trained and committed under the panel token.
#include <algorithm>

#include "Acquisition.hpp"
#include "Environment.hpp"
#include "FocusWorkingItem.hpp"
#include "JobStorage.hpp"
#include "LogPrint.h"
#include "PhotometryWorkingItem.hpp"
#include "ReservedArea.hpp"
#include "RunningDeviceState.hpp"
#include "SensorWindow.hpp"
#include "SetupSequence.hpp"
#include "Supervisor.hpp"

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::WaitTokenSource;
using VivedOzuzoveDezezazudNs::WaitTokenWaitResult;

// Sounds the beeper for BeepUs by waiting on the panel's stop token, so a stop cuts the beep
// short. WorkDone means the full time ran out. A missing or signalled token gives PanelStopping; a
// missing beeper or any other wait result gives WaitFailed.
int HMI::ReadyBeep() {
    const SharedPtr<WaitTokenSource> token = GetWaitTokenSource();
    const SharedPtr<OwnerToken> output = GetOutputToken();
    // HMI::Stop resets the token source, so an empty one here is treated as a stop, not as an
    // error.
    if (!token) {
        return PanelStopping;
    }
    if (!beeper) {
        return WaitFailed;
    }
    beeper->Enable(true, output);
    WaitTokenWaitResult waited;
    {
        VivedOzuzoveDezezazudNs::SafeObjectLock lock(*token);
        // The test and the wait share one hold of the token's lock. A token that fired earlier is
        // reported as Signalled without waiting.
        waited = token->IsSignalled() ? WaitTokenWaitResult::Signalled : token->Wait(BeepUs);
    }
    // Switched off before the result is looked at, so a stopped or failed wait does not leave the
    // beeper on. The local copy of the output token serves even if Stop has cleared the member
    // meanwhile.
    beeper->Enable(false, output);
    switch (waited) {
        case WaitTokenWaitResult::TimeOut:
            return WorkDone;
        case WaitTokenWaitResult::Signalled:
            return PanelStopping;
        default:
            return WaitFailed;
    }
}

namespace auto_setup_new_job {
namespace {

// Turns an unsuccessful wait into the sequence's result. Callers test for WorkDone first, since
// WorkDone would come out as FunctionFailed here.
int WaitEnd(int waited) {
    return waited == HMI::PanelStopping ? FunctionStopped : FunctionFailed;
}

}  // namespace
}  // namespace auto_setup_new_job

// Runs the whole sequence on the calling thread. Once s exists, every return goes through s.Exit,
// which gives back the inputs and the running state and drops a bank fill that was not committed.
// A new early return has to do the same.
int HMI::AutoSetupNewJob(const SharedPtr<RunningDeviceState>& running) {
    using namespace auto_setup_new_job;
    SetupSequence s(*this, running);
    s.ReadEnvironment();
    // The field of view centred in the usable sensor area.
    const TrainParameters& parameters = ReservedArea::TrainParams();
    const RowColumn fovShape{ReservedArea::FovRow(), ReservedArea::FovCol()};
    RowColumn usable;
    RowColumn border;
    RowColumn sensorAnchor;
    RowColumn roiOrigin;
    RowColumn anchorPosition;
    // The order of the chain matters: the usable area must be known and at least as large as the
    // field of view before half the difference is added to the border. With a border row of 10,
    // 500 usable rows and a field of view of 400, the anchor row is 10 + (500 - 400) / 2 = 60. The
    // comma operator stores that anchor before ComputeAcquisitionWindow uses it.
    const bool windowed =
        acquisition && ComputeUsableSensorArea(acquisition, parameters, fovShape, usable, border) &&
        usable.row >= fovShape.row && usable.column >= fovShape.column &&
        (sensorAnchor = RowColumn{border.row + (usable.row - fovShape.row) / 2,
                                  border.column + (usable.column - fovShape.column) / 2},
         ComputeAcquisitionWindow(acquisition, parameters, fovShape.row, fovShape.column, sensorAnchor,
                                  s.setupConfiguration, s.trainAnchor, roiOrigin, anchorPosition)) &&
        acquisition->GetImageSize(s.setupConfiguration, s.imageWidth, s.imageHeight);
    if (!s.TakeInputs()) {
        return s.Exit(FunctionFailed);
    }
    // Tested only after TakeInputs, so by now the device state is entered and the inputs are
    // taken; Exit undoes both.
    if (!windowed) {
        LogPrint("HMI: the field of view does not fit on the sensor");
        return s.Exit(FunctionFailed);
    }
    // The labels of the default job options, found by name among the
    // environment's; an unknown one or none at all ends before any wait.
    const SharedPtr<Environment> environment = GetEnvironment();
    // One unknown name ends the sequence, so after the loop effectiveLabels has the length and
    // order of options.labels. The index k used for samples therefore names the same label that
    // SetLabels writes at the end.
    for (const JobLabel& label : s.options.labels) {
        SharedPtr<Label> found;
        if (!environment || !FindLabelByName(label.name, *environment, found)) {
            LogPrint("HMI: the default label \"%s\" is not in the environment", label.name.c_str());
            return s.Exit(FunctionFailed);
        }
        s.effectiveLabels.push_back(label);
    }
    // Also protects the call of front() below, which needs at least one label.
    if (s.effectiveLabels.empty()) {
        // The thread gives the failure blink.
        LogPrint("HMI: the default job options name no label");
        return s.Exit(FunctionFailed);
    }

    // The start prompt: a short press starts, a medium hold aborts.
    const std::vector<SharedPtr<Led>> firstLabel = s.LabelLeds(s.effectiveLabels.front().name);
    // A long hold matches neither test, so the prompt is simply shown again.
    for (;;) {
        long menu = 0;
        int result = FunctionCompleted;
        if (!s.PressStep(firstLabel, false, menu, result)) {
            return s.Exit(result);
        }
        if (menu == MenuMedium) {
            return s.Exit(FunctionCompleted, SetupSequence::Feedback::Abort);
        }
        if (menu == MenuShort) {
            break;
        }
    }

    const SharedPtr<OwnerToken> panel = GetPanelToken();
    const SharedPtr<ThreadPool> pool = GetThreadPool();
    uint64_t animation = 0;
    {
        const SharedPtr<PhotometryWorkingItem> photometry = MakeShared<PhotometryWorkingItem>();
        // The item works under the panel token on the set-up configuration. The enclosing block
        // drops this reference to it before the focus item is created.
        if (!photometry || !photometry->TryStart(supervisor, acquisition, pool, SharedPtr<OwnerToken>(), false, panel,
                                                 s.setupConfiguration, s.illuminatorMode, INT32_MAX)) {
            LogPrint("HMI: the photometry cannot start");
            return s.Exit(FunctionFailed);
        }
        const int waited = WaitForSetupItem(*photometry, animation);
        if (waited != WorkDone) {
            return s.Exit(WaitEnd(waited));
        }
        // The result carries an index into the gain steps, not a gain, so it is checked against
        // their number before it is used.
        const std::vector<AcquisitionGainStep>& steps = acquisition->GetGainSteps();
        const PhotometrySetupResult found = photometry->ReadResult();
        // An item that ended otherwise (an acquisition fault) found nothing.
        if (photometry->ReadState() != PhotometryWorkingItemState::ComputationEnded ||
            found.gainIndex >= steps.size()) {
            LogPrint("HMI: the photometry found no setting");
            return s.Exit(FunctionFailed);
        }
        // The gains and exposure go into the shared configuration now because the focus search
        // below starts from it; the photometry has to come first.
        s.setupConfiguration.analogGain = steps[found.gainIndex].gain;
        s.setupConfiguration.digitalGain = steps[found.gainIndex].digitalGain;
        s.setupConfiguration.exposureTime = found.exposureTime;
        // The log shows the digital gain code plus one, and 1 for codes above 15: code 3 prints 4,
        // code 16 prints 1.
        const uint32_t code = s.setupConfiguration.digitalGain;
        LogPrint("HMI: exposure time = %d, analog gain = %d, digital gain = %d",
                 static_cast<int>(s.setupConfiguration.exposureTime), static_cast<int>(s.setupConfiguration.analogGain),
                 code > 15 ? 1 : static_cast<int>(code) + 1);
    }
    {
        const SharedPtr<FocusWorkingItem> focus = MakeShared<FocusWorkingItem>();
        if (!focus || !focus->TryStart(supervisor, acquisition, pool, SharedPtr<OwnerToken>(), false, panel,
                                       s.setupConfiguration)) {
            LogPrint("HMI: the focus cannot start");
            return s.Exit(FunctionFailed);
        }
        const int waited = WaitForSetupItem(*focus, animation);
        if (waited != WorkDone) {
            return s.Exit(WaitEnd(waited));
        }
        // A finished wait only says that the item has ended. The state tells whether it ended with
        // a distance, so it is tested before the result is read.
        if (focus->ReadState() != FocusWorkingItemState::ComputationEnded) {
            LogPrint("HMI: the focus found no reading distance");
            return s.Exit(FunctionFailed);
        }
        s.setupConfiguration.readingDistance = focus->ReadResult();
        LogPrint("HMI: reading distance = %d", static_cast<int>(s.setupConfiguration.readingDistance));
    }
    // Applies gains, exposure and reading distance together, before the first sample is taken. The
    // same values go into the bank below, so the job keeps the settings its samples were taken
    // with.
    if (!acquisition->TrySetConfiguration(s.setupConfiguration)) {
        LogPrint("HMI: the acquisition refuses the set-up configuration");
        return s.Exit(FunctionFailed);
    }

    const BankPhotometry photometry{static_cast<int32_t>(s.setupConfiguration.analogGain),
                                    static_cast<int32_t>(s.setupConfiguration.digitalGain),
                                    static_cast<int32_t>(s.setupConfiguration.exposureTime)};
    // The fill is addressed to the bank of the running job. Without a job storage the reference
    // stays empty and shares the failure path below.
    const SharedPtr<BankFill> fill =
        jobStorage ? jobStorage->FillBank(running->GetSnapshot().bankId, sensorAnchor, fovShape, photometry,
                                          static_cast<int32_t>(s.setupConfiguration.readingDistance))
                   : SharedPtr<BankFill>();
    if (!fill) {
        LogPrint("HMI: the new job cannot be written");
        return s.Exit(FunctionFailed);
    }
    // From here s.Commit and s.Exit act on the same object as fill: one commits it, the other
    // drops it if that did not happen. The local reference remains for the setters below.
    s.provider = fill;
    (void)fill->SetName("Vorpad Generated");

    // With triggers for set-up a beep tells that the first sample waits
    // for a trigger.
    if (!s.triggerInputs.empty()) {
        const int beeped = ReadyBeep();
        if (beeped != WorkDone) {
            return s.Exit(WaitEnd(beeped));
        }
    }
    int result = FunctionCompleted;
    SetupSequence::Feedback feedback = SetupSequence::Feedback::None;
    {
        AcquisitionImagePtr image;
        // The first sample needs no further press: the short press that ended the start prompt
        // stands for it.
        const int acquired = s.Acquire(image);
        if (acquired != WorkDone) {
            SetupSequence::AcquisitionEnd(acquired, result, feedback);
            return s.Exit(result, feedback);
        }
        s.StoreSample(0, image);
    }

    // The label walk. Each label keeps one sample back for every required
    // label after it; the limits are signed so that defaults allowing fewer
    // samples than required labels give a limit of 0, not a wrap-around.
    const DefaultOptions& defaults = jobStorage->Defaults();
    // Both defaults are capped at INT32_MAX before the conversion, so the sums and differences
    // below stay well inside int64_t.
    const int64_t minClasses = static_cast<int64_t>(std::min<uint64_t>(defaults.minNumClasses, INT32_MAX));
    int64_t remaining = static_cast<int64_t>(std::min<uint64_t>(defaults.maxNumberOfImages, INT32_MAX));
    // Stands for the sample already taken for label 0. It is 1 in the first pass and 0 afterwards.
    int64_t first = 1;
    for (size_t k = 0; k < s.effectiveLabels.size(); ++k) {
        const int64_t position = static_cast<int64_t>(k) + 1;
        const int64_t reserved = position <= minClasses ? minClasses - position : 0;
        // With 10 images and 2 required labels, label 0 may add 10 - 1 - 1 = 8 samples, which
        // leaves one for label 1. If all 8 are taken, remaining falls to 1, and label 1 gets a
        // limit of 1 - 0 - 0 = 1.
        const int64_t limit = std::max<int64_t>(0, remaining - first - reserved);
        // A required label needs one sample. Label 0 already has its own, so its minimum is 1 - 1
        // = 0; a later required label gets 1 and an optional one 0.
        const int64_t minimum = std::max<int64_t>(0, (position <= minClasses ? 1 : 0) - first);
        uint64_t taken = 0;
        if (!s.WalkLabel(static_cast<int32_t>(k), static_cast<uint64_t>(limit), static_cast<uint64_t>(minimum), taken,
                         result, feedback)) {
            return s.Exit(result, feedback);
        }
        const int64_t got = first + static_cast<int64_t>(taken);
        // Label 0 cannot end the walk here, because first alone makes its count at least 1.
        if (got == 0) {
            // A label left without a sample ends the walk: the training follows.
            break;
        }
        remaining -= got;
        first = 0;
    }

    SharedPtr<ModelParameters> model;
    // Trains with the field of view that the window and the bank were made for. On failure it has
    // set result and feedback for Exit.
    if (!s.Train(fovShape, model, result, feedback)) {
        return s.Exit(result, feedback);
    }
    const DefaultJobOptions& options = s.options;
    (void)fill->SetInputs(options.inputs.data(), options.inputs.data() + options.inputs.size());
    (void)fill->SetLabels(options.labels.data(), options.labels.data() + options.labels.size());
    (void)fill->SetUnclassifiedName(options.unclassifiedName);
    (void)fill->SetUnknownName(options.unknownName);
    (void)fill->SetAssertionDelayInMs(options.assertionDelay);
    // The commit is tried only once the trained chain is in the fill, so a refused model is not
    // stored.
    if (!fill->SetChain(*model) || !s.Commit()) {
        LogPrint("HMI: the new job cannot be stored");
        return s.Exit(FunctionFailed);
    }
    return s.Exit(FunctionCompleted);
}

}  // namespace ORK710_NS
