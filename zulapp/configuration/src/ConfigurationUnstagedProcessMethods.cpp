// The classification of the session's unstaged image with the edited job's
// trained model: on two workers of the processing pool, which share every
// stage from opposite ends, or on one. The run is the session's pending work
// item until FinalizeProcessUnstagedImage collects its label; the
// Supervisor's finalization queue keeps it alive until it has ended.
#include <vector>

#include "Bank.hpp"
#include "ClassificationWorkItem.hpp"
#include "ConfigurationImageChecks.hpp"
#include "ConfigurationInterface.hpp"
#include "ConfigurationModule.hpp"
#include "RunningJob.hpp"
#include "SensorWindow.hpp"

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::IFinalizer;
using VivedOzuzoveDezezazudNs::ImageHandler;
using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::PromiseWaitResult;

namespace configuration_unstaged_process_methods {
namespace {

// True when every partition's source area lies inside image.
bool Covers(const ImageHandler& image, const std::vector<ThreadPartition>& partitions) {
    if (!image.IsGeometryValid()) {
        return false;
    }
    const uint64_t lines = static_cast<uint64_t>(image.GetLines());
    const uint64_t length = static_cast<uint64_t>(image.GetLineLength());
    for (const ThreadPartition& p : partitions) {
        if (p.sourceOrigin.row > lines || p.sourceSize.row > lines - p.sourceOrigin.row ||
            p.sourceOrigin.column > length || p.sourceSize.column > length - p.sourceOrigin.column) {
            return false;
        }
    }
    return true;
}

}  // namespace
}  // namespace configuration_unstaged_process_methods

struct ConfigurationInterface::UnstagedRun {
    SharedPtr<ClassificationChain> chain;
    SharedPtr<InferenceContext> window;
    SharedPtr<ImageHandler> image;
    RowColumn roiOrigin;
    RowColumn shape;
    std::vector<ThreadPartition> partitions;
};

int32_t ConfigurationInterface::PrepareUnstagedRun(UnstagedRun& run) {
    if (!IsSessionOpen()) {
        return NoSession;
    }
    if (!HasJobModification()) {
        return NoJob;
    }
    if (HasPendingWorkItem()) {
        return Busy;
    }
    if (!unstagedImage || !unstagedImage->sampleImage) {
        return Refused;
    }
    const SharedPtr<EnvironmentAccessorBase> environment = GetEnvironmentAccessor();
    if (!environment) {
        return Refused;
    }
    // Every read that fails refuses the start: a job never trained has no
    // chain, a job whose labels the environment no longer defines cannot be
    // bound.
    const SharedPtr<BankModifierBase> job = JobModification();
    SharedPtr<ModelParameters> model;
    std::vector<ResolvedLabel> labels;
    RowColumn sensorAnchor;
    if (!job->GetChain(model) || !model || !ResolveLabelReference(*job, *environment, labels) ||
        !job->GetSensorAnchor(sensorAnchor)) {
        return Refused;
    }
    if (!supervisor || !supervisor->acquisition) {
        RaiseConditionViolation("supervisor->acquisition != NULL", ConfigurationModule, __LINE__);
    }
    // The image is taken to have the layout of an acquisition window for the
    // model's shape at the job's anchor; the classification reads only
    // inside it.
    AcquisitionConfiguration configuration = supervisor->acquisition->GetCurrentConfiguration();
    RowColumn fieldOffset;
    RowColumn anchorPosition;
    if (!ComputeAcquisitionWindow(supervisor->acquisition, model->trainParameters, model->shapeRows,
                                  model->shapeColumns, sensorAnchor, configuration, fieldOffset, run.roiOrigin,
                                  anchorPosition)) {
        return Refused;
    }
    run.partitions.clear();
    CreateThreadContexts(*model, 2, run.roiOrigin, run.partitions);
    if (!configuration_unstaged_process_methods::Covers(*unstagedImage->sampleImage, run.partitions)) {
        return Refused;
    }
    if (ClassificationChain::Bind(model, ResolvedLabels(labels), -1, run.chain) != ChainBindResult::Bound) {
        return Refused;
    }
    run.window = MakeShared<InferenceContext>(*model);
    if (!run.window || !run.window->IsValid()) {
        return Refused;
    }
    run.shape = RowColumn{model->shapeRows, model->shapeColumns};
    run.image = unstagedImage->sampleImage;
    return Done;
}

int32_t ConfigurationInterface::BeginUnstagedRun(const SharedPtr<CancellablePromiseBase>& item) {
    // The finalization queue holds the run until it is final, whatever the
    // session does with it.
    if (!supervisor || supervisor->PushFinalization(SharedPtr<IFinalizer>(item)) == -2) {
        RaiseConditionViolation("supervisor->PushFinalization(workItem) != -2", ConfigurationModule, __LINE__);
    }
    if (!SetPendingWorkItem(item, StopAtSessionEnd | StopAtConfigurationEnd)) {
        RaiseConditionViolation("pendingWorkItem == NULL", ConfigurationModule, __LINE__);
    }
    return Done;
}

int32_t ConfigurationInterface::StartProcessUnstagedImage() {
    SafeObjectLock lock(*this);
    UnstagedRun run;
    if (const int32_t code = PrepareUnstagedRun(run); code != Done) {
        return code;
    }
    // Two workers share the run; a pool of one could only run it on one
    // thread, which the single-thread method is for.
    if (!processingPool || processingPool->GetThreadCount() < 2) {
        return Refused;
    }
    const SharedPtr<ParallelClassificationWorkItem> item = MakeShared<ParallelClassificationWorkItem>();
    SharedPtr<PerThreadInferenceContext> threads[2];
    for (SharedPtr<PerThreadInferenceContext>& thread : threads) {
        thread = MakeShared<PerThreadInferenceContext>(*run.chain->model);
        if (!thread || !thread->IsValid()) {
            return Refused;
        }
    }
    PerThreadInferenceContext::Pair(*threads[0], *threads[1]);
    uint64_t enqueueTime = 0;
    if (!item || !item->TryStart(run.chain, SharedPtr<EventQueueWorkItem>(), run.window, threads, 2,
                                 run.partitions.data(), static_cast<uint32_t>(run.partitions.size()), run.image,
                                 processingPool, enqueueTime)) {
        return Refused;
    }
    return BeginUnstagedRun(SharedPtr<CancellablePromiseBase>(item));
}

int32_t ConfigurationInterface::StartProcessUnstagedImageSingleThread() {
    SafeObjectLock lock(*this);
    UnstagedRun run;
    if (const int32_t code = PrepareUnstagedRun(run); code != Done) {
        return code;
    }
    const SharedPtr<SerialClassificationWorkItem> item = MakeShared<SerialClassificationWorkItem>();
    const SharedPtr<SingleThreadInferenceContext> single = MakeShared<SingleThreadInferenceContext>(*run.chain->model);
    if (!item || !single || !single->IsValid() || !processingPool ||
        !item->TryStart(run.chain, run.window, single, run.roiOrigin, run.shape, run.image, processingPool)) {
        return Refused;
    }
    return BeginUnstagedRun(SharedPtr<CancellablePromiseBase>(item));
}

int32_t ConfigurationInterface::PendingJobItem(SharedPtr<CancellablePromiseBase>& item) {
    if (!IsSessionOpen()) {
        return NoSession;
    }
    if (!HasJobModification()) {
        return NoJob;
    }
    if (!HasPendingWorkItem()) {
        return Refused;
    }
    item = PendingWorkItem();
    return Done;
}

int32_t ConfigurationInterface::FinalizeWaitCode(PromiseWaitResult waited) {
    switch (waited) {
        case PromiseWaitResult::Resolved:
            return Done;
        case PromiseWaitResult::TimeOut:
            return WaitTimedOut;
        case PromiseWaitResult::Fail:
            RaiseConditionViolation("waitResult != PromiseWaitResult::Fail", ConfigurationModule, __LINE__);
            break;
        default:
            break;
    }
    return Refused;
}

int32_t ConfigurationInterface::StopProcessUnstagedImage() {
    SafeObjectLock lock(*this);
    SharedPtr<CancellablePromiseBase> pending;
    if (const int32_t code = PendingJobItem(pending); code != Done) {
        return code;
    }
    auto* item = dynamic_cast<ClassificationWorkItem*>(pending.Get());
    if (item == nullptr) {
        return Busy;
    }
    (void)item->Cancel();
    return Done;
}

ConfigurationInterface::ProcessingResult ConfigurationInterface::FinalizeProcessUnstagedImage(int32_t timeoutMs) {
    ProcessingResult result;
    SharedPtr<ClassificationWorkItem> item;
    {
        SafeObjectLock lock(*this);
        SharedPtr<CancellablePromiseBase> pending;
        if (const int32_t code = PendingJobItem(pending); code != Done) {
            result.returnType = code;
            return result;
        }
        item = pending.DynamicCast<ClassificationWorkItem>();
        if (!item) {
            result.returnType = Busy;
            return result;
        }
    }
    if (const int32_t code = FinalizeWaitCode(AwaitItem(*item, FinalizeWaitUs(timeoutMs), sessionWaitToken.Get(), this));
        code != Done) {
        result.returnType = code == WaitTimedOut ? imagechecks::UnendedWaitCode(timeoutMs) : code;
        return result;
    }
    const ClassificationTimes times = item->GetProcessingTimes();
    const uint32_t label = item->ReadResult();
    // The ended run's contexts, chain and image go now rather than with the
    // item (the wait is over, so no per-thread item of it still runs).
    item->ReleaseRun();
    SafeObjectLock lock(*this);
    (void)TakePendingWorkItem(item.Get());
    if (times.state == ClassificationWorkItemState::Completed ||
        times.state == ClassificationWorkItemState::Discarded) {
        result.returnType = Done;
        result.valid = true;
        result.label = static_cast<int32_t>(label);
        result.processingStartedTimestamp = static_cast<int64_t>(times.startTime);
        result.processingCompletedTimestamp = static_cast<int64_t>(times.endTime);
    } else if (times.state == ClassificationWorkItemState::Cancelled) {
        result.returnType = Done;
    } else {
        result.returnType = Refused;
    }
    return result;
}

}  // namespace ORK710_NS
