// The creation of a back-up package: a cancellable promise that writes the
// whole stored configuration into an archive in memory, as a chain of steps
// on a thread pool, one at a time: one job step per bank that held a job at
// the start (its "jobdata" element and its samples), the environment step
// ("environmentdata"), the key/value step (a "keyvaluedata" element and a
// ".buf" entry per key), then "package.manifest". Nothing of the device
// changes. The work item settles Completed with the archive as its result,
// Failed, or Cancelled; only a Completed archive holds a manifest.
//
// Locks: the work item's lock, then the lock of the step it cancels. The
// step bodies run without the work item's lock: the next step is queued
// only by the end of the one before, so the archive and the manifest are
// written by one step at a time.
#pragma once

#include <cstdint>

#include "BackUpPackage.hpp"
#include "JobStorage.hpp"
#include "ThreadPool.hpp"
#include "ThreadPoolWorkItem.hpp"
#include "TrainParameters.hpp"
#include "ZIDUD.SmartPtr.hpp"
#include "ZIDUD.ZipArchive.hpp"

namespace ORK710_NS {

class Acquisition;
class Supervisor;

class CreateBackUpWorkItem
    : public VivedOzuzoveDezezazudNs::CancellableStatePromise1<
          CreateBackUpStateStruct, SharedPtr<VivedOzuzoveDezezazudNs::ZipArchive>, BackUpCodes> {
public:
    using Archive = VivedOzuzoveDezezazudNs::ZipArchive;
    using State = ApplyBackUpState;

    CreateBackUpWorkItem() noexcept = default;
    // A work item dropped while a step runs cancels the step and waits for
    // its end, since the step writes through this object.
    ~CreateBackUpWorkItem() override;
    CreateBackUpWorkItem(const CreateBackUpWorkItem&) = delete;
    CreateBackUpWorkItem& operator=(const CreateBackUpWorkItem&) = delete;

    // Lists the banks that hold a job, makes the manifest's root and queues
    // the first step on threadPool; the bank documents' anchors are written
    // less borderMargin. The Supervisor gives the job storage, the
    // acquisition and the device's model name. Refused (false, nothing held,
    // still NotStarted) when the work item was started or cancelled, without
    // a pool, job storage or acquisition, or when the pool refuses the step.
    bool Start(const SharedPtr<Supervisor>& supervisor, const SharedPtr<ThreadPool>& threadPool,
               const RowColumn& borderMargin);

    // Work item lock held: the cancel step of the cancellable promise. True
    // when nothing was started or the queued step was taken out of the
    // pool's queue (now Cancelled); false when the step runs (pending: a job
    // or key/value step stops before its next sample or key, an environment
    // step runs to its end).
    bool TryCancel() override ZIDUD_REQUIRES(this);
    // The archive; complete only when Completed.
    void GetResult(SharedPtr<Archive>& out) override ZIDUD_REQUIRES(this) { out = archive; }

    CreateBackUpStateStruct ReadState() const;
    SharedPtr<Archive> ReadResult() const;

    // The step bodies, on a pool worker. Each sets executionResult Completed
    // only when its whole part was written.
    void jobCreation(ConcreteThreadPoolWorkItem& step, WorkItemExecutionResult::scope& executionResult);
    void environmentCreation(ConcreteThreadPoolWorkItem& step, WorkItemExecutionResult::scope& executionResult);
    void keyValueCreation(ConcreteThreadPoolWorkItem& step, WorkItemExecutionResult::scope& executionResult);
    // The steps' ends: each queues the next step or settles the work item.
    void jobFinalStateReached(VivedOzuzoveDezezazudNs::PromiseBase& step);
    void environmentFinalStateReached(VivedOzuzoveDezezazudNs::PromiseBase& step);
    void keyValueFinalStateReached(VivedOzuzoveDezezazudNs::PromiseBase& step);

    // Called on the pool worker after each sample entry was written (bank,
    // position), before the next sample is looked at, and after each value
    // entry (the key). Subscribe before the start.
    VivedOzuzoveDezezazudNs::Delegate2<uint64_t, uint64_t> samplePackedDelegate;
    VivedOzuzoveDezezazudNs::Delegate1<const std::string&> valuePackedDelegate;

private:
    // Which member holds a step.
    enum class Step { Job, Environment, KeyValue };

    // Lock held: queues the job step of banks[index], or the environment
    // step past the last bank; whether the pool took it.
    bool StartNextJob() ZIDUD_REQUIRES(this);
    bool Queue(Step which) ZIDUD_REQUIRES(this);
    SharedPtr<ConcreteThreadPoolWorkItem>& Slot(Step which) ZIDUD_REQUIRES(this);
    // Entered with the lock held through lock: stores the final state, lets
    // go of the steps and the pool and notifies, with the lock released.
    void SetState(VivedOzuzoveDezezazudNs::SafeObjectLock& lock, State::scope finalState) ZIDUD_RELEASE(this);
    // The manifest as the archive's last entry.
    bool AddManifest();

    // Set by the start before the first step is queued; read by the steps.
    SharedPtr<Supervisor> supervisor;
    SharedPtr<Acquisition> acquisition;
    SharedPtr<JobStorage> jobStorage;
    RowColumn borderMargin;
    SharedPtr<IDomNode> manifestRoot;
    SharedPtr<Archive> archive;
    SharedPtr<ThreadPool> threadPool ZIDUD_GUARDED_BY(this);
    SharedPtr<ConcreteThreadPoolWorkItem> jobTask ZIDUD_GUARDED_BY(this);
    SharedPtr<ConcreteThreadPoolWorkItem> environmentTask ZIDUD_GUARDED_BY(this);
    SharedPtr<ConcreteThreadPoolWorkItem> keyValueTask ZIDUD_GUARDED_BY(this);
    // The bank the queued job step writes (banks[index] when it was queued).
    uint64_t stepBank = 0;

public:
    ZIDUD_INSTANCE_DELEGATE(CreateBackUpWorkItem, 2, jobCreationDelegate, jobCreation, ConcreteThreadPoolWorkItem&,
                            WorkItemExecutionResult::scope&);
    ZIDUD_INSTANCE_DELEGATE(CreateBackUpWorkItem, 1, jobFinalStateReachedDelegate, jobFinalStateReached,
                            VivedOzuzoveDezezazudNs::PromiseBase&);
    ZIDUD_INSTANCE_DELEGATE(CreateBackUpWorkItem, 2, environmentCreationDelegate, environmentCreation,
                            ConcreteThreadPoolWorkItem&, WorkItemExecutionResult::scope&);
    ZIDUD_INSTANCE_DELEGATE(CreateBackUpWorkItem, 1, environmentFinalStateReachedDelegate,
                            environmentFinalStateReached, VivedOzuzoveDezezazudNs::PromiseBase&);
    ZIDUD_INSTANCE_DELEGATE(CreateBackUpWorkItem, 2, keyValueCreationDelegate, keyValueCreation,
                            ConcreteThreadPoolWorkItem&, WorkItemExecutionResult::scope&);
    ZIDUD_INSTANCE_DELEGATE(CreateBackUpWorkItem, 1, keyValueFinalStateReachedDelegate, keyValueFinalStateReached,
                            VivedOzuzoveDezezazudNs::PromiseBase&);
};

}  // namespace ORK710_NS
