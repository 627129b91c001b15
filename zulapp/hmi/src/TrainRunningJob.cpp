// Push-button training of the running job: samples added label by label
// under one shared quota, then the job trained again over all its samples
// and committed under the panel token.
#include "Acquisition.hpp"
#include "Environment.hpp"
#include "JobStorage.hpp"
#include "LogPrint.h"
#include "ReservedArea.hpp"
#include "RunningDeviceState.hpp"
#include "SensorWindow.hpp"
#include "SetupSequence.hpp"

namespace ORK710_NS {

// Each return passes through s.Exit, which receives the result code and, where one is at hand, the
// feedback; the chain is set and committed only after each label has been walked and the training
// has succeeded.
int HMI::TrainRunningJob(const SharedPtr<RunningDeviceState>& running) {
    SetupSequence s(*this, running);
    s.ReadEnvironment();
    if (!s.TakeInputs()) {
        return s.Exit(FunctionFailed);
    }
    SharedPtr<BankUpdate> update;
    // The last test catches a call that reports success but leaves update empty, since the code
    // below uses the pointer without testing it again.
    if (!jobStorage || !jobStorage->ModifyBank(running->GetSnapshot().bankId, update) || !update) {
        LogPrint("HMI: the running job cannot be modified");
        return s.Exit(FunctionFailed);
    }
    // The sequence holds the same update that this method reads from and later gives the trained
    // chain to.
    s.provider = update;
    RowColumn anchor;
    RowColumn shape;
    BankPhotometry photometry;
    int32_t readingDistance = 0;
    if (!update->GetSensorAnchor(anchor) || !update->GetShape(shape) || !update->GetPhotometry(photometry) ||
        !update->GetReadingDistance(readingDistance)) {
        LogPrint("HMI: the running job cannot be read");
        return s.Exit(FunctionFailed);
    }
    // The job's stored photometry and distance are filled in first because the window, the image
    // size and the acquisition's setting below all work from this one configuration.
    s.setupConfiguration.analogGain = static_cast<uint32_t>(photometry.gain);
    s.setupConfiguration.digitalGain = static_cast<uint32_t>(photometry.gainIncreasing);
    s.setupConfiguration.exposureTime = static_cast<uint32_t>(photometry.exposureTime);
    s.setupConfiguration.readingDistance = static_cast<uint32_t>(readingDistance);
    RowColumn roiOrigin;
    RowColumn anchorPosition;
    // The order matters: a missing acquisition is caught before it is used, and the image size is
    // asked for only once the window has been computed.
    if (!acquisition ||
        !ComputeAcquisitionWindow(acquisition, ReservedArea::TrainParams(), shape.row, shape.column, anchor,
                                  s.setupConfiguration, s.trainAnchor, roiOrigin, anchorPosition) ||
        !acquisition->GetImageSize(s.setupConfiguration, s.imageWidth, s.imageHeight)) {
        LogPrint("HMI: the running job's window cannot be acquired");
        return s.Exit(FunctionFailed);
    }
    // The labels are walked in the bank's order; a label the environment no
    // longer defines ends the sequence before any wait.
    std::vector<ResolvedLabel> resolved;
    const SharedPtr<Environment> environment = GetEnvironment();
    if (!update->GetLabels(s.effectiveLabels) || !environment ||
        !ResolveLabelReference(*update, *environment, resolved)) {
        LogPrint("HMI: the running job's labels cannot be resolved");
        return s.Exit(FunctionFailed);
    }
    std::vector<JobInput> inputs;
    if (!update->GetInputs(inputs)) {
        return s.Exit(FunctionFailed);
    }
    // Reached only once the window, the labels and the inputs have been read, so a job that fails
    // there returns before this call.
    if (!acquisition->TrySetConfiguration(s.setupConfiguration)) {
        LogPrint("HMI: the acquisition refuses the running job's configuration");
        return s.Exit(FunctionFailed);
    }
    const uint64_t maximum = jobStorage->Defaults().maxNumberOfImages;
    const uint64_t stored = update->SamplesCount();
    // Compared before subtracting because the counts are unsigned: with a maximum of 100, 30
    // stored samples leave 70, while 120 leave 0 instead of wrapping to a huge quota.
    uint64_t remaining = stored < maximum ? maximum - stored : 0;
    int result = FunctionCompleted;
    SetupSequence::Feedback feedback = SetupSequence::Feedback::None;
    for (size_t k = 0; k < s.effectiveLabels.size(); ++k) {
        uint64_t taken = 0;
        // The quota shrinks from label to label: with 70 left and 20 taken by the first, the
        // second is offered 50. The subtraction below relies on taken not exceeding remaining. A
        // false return ends the sequence with the result as the walk left it, which is
        // FunctionCompleted unless the walk changed it.
        if (!s.WalkLabel(static_cast<int32_t>(k), remaining, 0, taken, result, feedback)) {
            return s.Exit(result, feedback);
        }
        remaining -= taken;
    }
    SharedPtr<ModelParameters> model;
    if (!s.Train(shape, model, result, feedback)) {
        return s.Exit(result, feedback);
    }
    // Commit runs only if the update accepted the chain, so a refused model is not committed.
    if (!update->SetChain(*model) || !s.Commit()) {
        LogPrint("HMI: the trained job cannot be stored");
        return s.Exit(FunctionFailed);
    }
    return s.Exit(FunctionCompleted, SetupSequence::Feedback::Success);
}

}  // namespace ORK710_NS
