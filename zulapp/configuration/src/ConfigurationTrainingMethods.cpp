// The configuration interface's training of the edited job: a training work
// item over the on-flight job's samples on the general pool, whose model
// FinalizeTrain writes as the job's "chain".
#include <string>
#include <vector>

#include "ConfigurationImageChecks.hpp"
#include "ConfigurationInterface.hpp"
#include "ConfigurationModule.hpp"
#include "LogPrint.h"
#include "ReservedArea.hpp"
#include "TrainingCore.hpp"
#include "TrainWorkingItem.hpp"

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::MakeShared;

namespace configuration_training_methods {
namespace {

// The final state of a training as the result's state field.
int32_t TrainOutcome(TrainingWorkItemState::scope state) {
    switch (state) {
        case TrainingWorkItemState::Trained:
            return 0;
        case TrainingWorkItemState::Failed:
            return 1;
        case TrainingWorkItemState::Cancelled:
            return 2;
        default:
            return 128;
    }
}

// The ids of the samples of job at stamp mark that have no scene map of the
// job's training geometry: no training that gave a model has learnt them.
std::vector<uint64_t> NotLearnt(BankModifierBase& job, uint64_t mark) {
    std::vector<uint64_t> ids;
    RowColumn shape;
    if (!job.GetShape(shape)) {
        return ids;
    }
    const RowColumn mapShape = TrainingGeometry(ReservedArea::TrainParams(), shape).sceneMapShape;
    const SampleModifierIterator it = job.BeginSamplesModifier(mark);
    const SampleModifierIterator end = job.EndSamplesModifier(mark);
    if (!it || !end) {
        return ids;
    }
    for (; *it != *end; ++*it) {
        SharedPtr<ImageHandler> map;
        const bool learnt = (**it).GetSceneMap(map) && map &&
                            map->GetLines() == static_cast<int64_t>(mapShape.row) &&
                            map->GetLineLength() == static_cast<int64_t>(mapShape.column);
        if (!learnt) {
            ids.push_back((**it).Id());
        }
    }
    return ids;
}

std::string IdList(const std::vector<uint64_t>& ids) {
    std::string text;
    for (const uint64_t id : ids) {
        text += (text.empty() ? "" : ", ") + std::to_string(id);
    }
    return text;
}

}  // namespace
}  // namespace configuration_training_methods

int32_t ConfigurationInterface::StartTrain() {
    SafeObjectLock lock(*this);
    if (!IsSessionOpen()) {
        return NoSession;
    }
    if (!HasJobModification()) {
        return NoJob;
    }
    if (HasPendingWorkItem()) {
        return Busy;
    }
    const SharedPtr<BankModifierBase> job = JobModification();
    std::vector<JobLabel> labels;
    RowColumn shape;
    // A job whose labels or shape cannot be read is refused like any other
    // job that cannot be trained.
    if (!job->GetLabels(labels) || !job->GetShape(shape)) {
        return Refused;
    }
    // The samples as they are now: later stages of this session are not
    // part of the run (the next add takes the current stamp).
    const uint64_t mark = job->GetTimestamp() - 1;
    const SampleModifierIterator begin = job->BeginSamplesModifier(mark);
    const SampleModifierIterator end = job->EndSamplesModifier(mark);
    const SharedPtr<TrainWorkingItem> item = MakeShared<TrainWorkingItem>();
    uint64_t enqueueTime = 0;
    if (!item || !begin || !end ||
        !item->TryStart(supervisor, generalPool, shape, begin, end, labels.cbegin(), labels.cend(),
                        ReservedArea::TrainParams(), enqueueTime)) {
        return Refused;
    }
    if (!SetPendingWorkItem(SharedPtr<CancellablePromiseBase>(item), StopAtSessionEnd | StopAtConfigurationEnd)) {
        RaiseConditionViolation("pendingWorkItem == NULL", ConfigurationModule, __LINE__);
    }
    trainingMark = mark;
    return Done;
}

int32_t ConfigurationInterface::StopTrain() {
    SafeObjectLock lock(*this);
    SharedPtr<CancellablePromiseBase> pending;
    if (const int32_t code = PendingJobItem(pending); code != Done) {
        return code;
    }
    auto* item = dynamic_cast<TrainWorkingItem*>(pending.Get());
    if (item == nullptr) {
        return Busy;
    }
    (void)item->Cancel();
    return Done;
}

ConfigurationInterface::TrainResult ConfigurationInterface::FinalizeTrain(int32_t timeoutMs) {
    TrainResult result;
    SharedPtr<TrainWorkingItem> item;
    SharedPtr<BankModifierBase> job;
    {
        SafeObjectLock lock(*this);
        SharedPtr<CancellablePromiseBase> pending;
        if (const int32_t code = PendingJobItem(pending); code != Done) {
            result.returnType = code;
            return result;
        }
        item = pending.DynamicCast<TrainWorkingItem>();
        if (!item) {
            result.returnType = Busy;
            return result;
        }
        job = JobModification();
    }
    int32_t waited = FinalizeWaitCode(AwaitItem(*item, FinalizeWaitUs(timeoutMs), sessionWaitToken.Get(), this));
    if (waited == WaitTimedOut) {
        waited = imagechecks::UnendedWaitCode(timeoutMs);
    }
    SafeObjectLock lock(*this);
    if (waited != Done) {
        result.returnType = waited;
        return result;
    }
    (void)TakePendingWorkItem(item.Get());
    // The session closed, committed or discarded its job while we waited:
    // the model belongs to no job any more.
    if (!IsSessionOpen() || JobModification().Get() != job.Get()) {
        result.returnType = Refused;
        return result;
    }
    const TrainingWorkItemState::scope state = item->ReadState();
    const ThreadPoolWorkItemState status = item->GetStatus();
    result.returnType = Done;
    result.state = configuration_training_methods::TrainOutcome(state);
    result.processingStartedTimestamp = static_cast<int64_t>(status.startTime);
    result.processingCompletedTimestamp = static_cast<int64_t>(status.endTime);
    if (state == TrainingWorkItemState::Trained) {
        const SharedPtr<ModelParameters> model = item->ReadResult();
        if (!model || !job->SetChain(*model)) {
            // Trained, but the job did not take the model.
            result.returnType = Refused;
            result.state = 1;
        } else {
            SetRejectedSamples(job, {});
        }
    } else if (state == TrainingWorkItemState::Failed) {
        // The samples of the run that no training with a model has learnt
        // are the ones it refused: kept for this edit (to look at, unstage
        // and train again), left out when the job is stored.
        std::vector<uint64_t> rejected = configuration_training_methods::NotLearnt(*job, trainingMark);
        if (!rejected.empty()) {
            LogPrint("Configuration: the training of bank %llu failed; unless a training succeeds first, the job is "
                     "stored without samples %s",
                     static_cast<unsigned long long>(job->BankId()),
                     configuration_training_methods::IdList(rejected).c_str());
        }
        SetRejectedSamples(job, std::move(rejected));
    }
    return result;
}

}  // namespace ORK710_NS
