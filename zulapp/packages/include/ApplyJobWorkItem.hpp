// Applies a job package to a bank: checks the manifest against the device,
// reads its job data, fills the destination bank in one uncommitted bank fill
// on a pool worker, trains the classifier on the filled bank, stores the
// model in it, commits it with the caller's configuration token and settles
// with a snapshot of the new bank. The destination bank changes only when
// every step succeeds.
//
// The bank fill holds the jobs store's one writer from the fill until the
// commit (or until the work item ends without one), through the whole
// training; meanwhile every other FillBank or ModifyBank is refused at once.
//
// Locks: the work item's lock, then the lock of the fill task or training it
// cancels. The fill runs on a pool worker holding the work item's lock for
// its whole duration, so a cancellation asked for meanwhile waits for its end.
#pragma once

#include <cstdint>

#include "ExternalInterfaceData.hpp"
#include "JobStorage.hpp"
#include "OwnerToken.hpp"
#include "RunningDeviceState.hpp"
#include "ThreadPool.hpp"
#include "ThreadPoolWorkItem.hpp"
#include "TrainWorkingItem.hpp"
#include "ZIDUD.StatePromise.hpp"
#include "ZIDUD.ZipArchive.hpp"

namespace ORK710_NS {

class Acquisition;
class Supervisor;

struct ApplyPackageState {
    enum scope : int32_t {
        NotStarted = 0,           // built, not started (also after a refused start)
        Running = 1,              // filling or training
        Completed = 2,            // final: the bank is committed, the snapshot is the result
        Failed = 3,               // final
        CancellationPending = 4,  // cancel requested while the fill or the training runs
        Cancelled = 5,            // final
    };
};

inline constexpr VivedOzuzoveDezezazudNs::PromiseStateCodes ApplyPackageCodes{
    .final = VivedOzuzoveDezezazudNs::PromiseStateCodes::Of(ApplyPackageState::Completed, ApplyPackageState::Failed,
                                                            ApplyPackageState::Cancelled),
    .notStarted = VivedOzuzoveDezezazudNs::PromiseStateCodes::Of(ApplyPackageState::NotStarted),
    .withResult = VivedOzuzoveDezezazudNs::PromiseStateCodes::Of(ApplyPackageState::Completed),
    .cancellationRequested = VivedOzuzoveDezezazudNs::PromiseStateCodes::Of(ApplyPackageState::CancellationPending,
                                                                            ApplyPackageState::Cancelled),
};

class ApplyJobWorkItem
    : public VivedOzuzoveDezezazudNs::CancellableStatePromise1<ApplyPackageState::scope, RunningDeviceStateSnapshot,
                                                               ApplyPackageCodes> {
public:
    using FillTask = ConcreteThreadPoolWorkItem1WithContext<bool, ExternalInterfaceData::JobDataOptions>;

    // Start's answers.
    static constexpr int32_t Started = 0;
    static constexpr int32_t Refused = 1;
    static constexpr int32_t Incompatible = 2;
    static constexpr int32_t Unreadable = 3;

    ApplyJobWorkItem() noexcept = default;
    ~ApplyJobWorkItem() override;
    ApplyJobWorkItem(const ApplyJobWorkItem&) = delete;
    ApplyJobWorkItem& operator=(const ApplyJobWorkItem&) = delete;

    // Checks the package and queues the fill of bankIndex. 0 started; 1
    // refused (not NotStarted, no acquisition, pool or package, the owner
    // token cannot take the job store, the bank index cannot be loaded, the
    // bank holds a job without force, the pool refuses the fill); 2 a
    // rejected schema version or another model; 3 no readable manifest, no
    // or unparsable "schemaversion", no "modelName" or job data that does not
    // read. A refused start holds nothing and stays NotStarted.
    int32_t Start(const SharedPtr<Supervisor>& supervisor, const SharedPtr<Acquisition>& acquisition,
                  const SharedPtr<JobStorage>& jobStorage, const SharedPtr<ThreadPool>& threadPool,
                  const SharedPtr<OwnerToken>& ownerToken, const SharedPtr<OwnerToken>& configurationToken,
                  bool force, uint64_t bankIndex, const RowColumn& borderMargin,
                  const DefaultJobOptions& defaultJobOptions,
                  const SharedPtr<VivedOzuzoveDezezazudNs::ZipArchive>& package);

    // The same for job data the caller has read already (an element of a
    // back-up's manifest, whose schema and model the caller checked): the
    // refusals of 1, else 0. The sample entries are looked up by the job
    // data's bank.
    int32_t StartFromJobData(const SharedPtr<Supervisor>& supervisor, const SharedPtr<Acquisition>& acquisition,
                             const SharedPtr<JobStorage>& jobStorage, const SharedPtr<ThreadPool>& threadPool,
                             const SharedPtr<OwnerToken>& ownerToken, const SharedPtr<OwnerToken>& configurationToken,
                             bool force, uint64_t bankIndex, const RowColumn& borderMargin,
                             ExternalInterfaceData::JobDataOptions jobData,
                             const SharedPtr<VivedOzuzoveDezezazudNs::ZipArchive>& package);

    // Item lock held: the cancel step of the cancellable promise.
    bool TryCancel() override ZIDUD_REQUIRES(this);
    // The snapshot; valid when Completed.
    void GetResult(RunningDeviceStateSnapshot& out) override { out = result; }

    ApplyPackageState::scope ReadState() const;
    RunningDeviceStateSnapshot ReadResult() const;

    // The fill, on a pool worker with the work item's lock held throughout:
    // outcome true when the bank fill holds every sample of the package.
    void target(FillTask& task, WorkItemExecutionResult::scope& executionResult,
                ExternalInterfaceData::JobDataOptions& jobData, bool& outcome);
    // The fill task's end: starts the training or settles.
    void taskFinalStateReached(VivedOzuzoveDezezazudNs::PromiseBase& task);
    // The training's end: stores the model, commits and settles.
    void trainFinalState(VivedOzuzoveDezezazudNs::PromiseBase& training);

private:
    // The fill's steps; false at the first failure.
    bool FillLocked(const ExternalInterfaceData::JobDataOptions& jobData) ZIDUD_REQUIRES(this);
    // Checks and stores what both starts are given; false when the state,
    // a missing part or the owner token refuses.
    bool Take(const SharedPtr<Supervisor>& supervisor, const SharedPtr<Acquisition>& acquisition,
              const SharedPtr<JobStorage>& jobStorage, const SharedPtr<ThreadPool>& threadPool,
              const SharedPtr<OwnerToken>& ownerToken, const SharedPtr<OwnerToken>& configurationToken,
              uint64_t bankIndex, const RowColumn& borderMargin,
              const SharedPtr<VivedOzuzoveDezezazudNs::ZipArchive>& package) ZIDUD_REQUIRES(this);
    // Loads the destination bank and queues the fill of jobData.
    int32_t QueueFill(bool force, ExternalInterfaceData::JobDataOptions jobData) ZIDUD_REQUIRES(this);
    // Drops the references a refused start took; returns code.
    int32_t GiveUp(int32_t code) ZIDUD_REQUIRES(this);
    // Hands a finished task or training to the Supervisor's finalization queue.
    void Retire(const SharedPtr<VivedOzuzoveDezezazudNs::IFinalizer>& object);
    // Entered with the lock held: gives everything back, stores the final
    // state and notifies, returning with the lock released; then releases
    // the job store when an owner token held it.
    void Settle(VivedOzuzoveDezezazudNs::SafeObjectLock& lock, ApplyPackageState::scope finalState)
        ZIDUD_RELEASE(this);
    // The steps after a completed training; the final state they reach.
    ApplyPackageState::scope StoreAndCommit(const SharedPtr<ModelParameters>& model) ZIDUD_REQUIRES(this);

    SharedPtr<Supervisor> supervisor;
    SharedPtr<ThreadPool> threadPool;
    SharedPtr<Acquisition> acquisition;
    SharedPtr<JobStorage> jobStorage;
    SharedPtr<OwnerToken> ownerToken;
    SharedPtr<OwnerToken> configurationToken;
    uint64_t bankIndex = 0;
    RowColumn borderMargin;
    SharedPtr<VivedOzuzoveDezezazudNs::ZipArchive> package;
    SharedPtr<BankFill> bankFill;
    SharedPtr<FillTask> fillTask;
    SharedPtr<TrainWorkingItem> training;
    RunningDeviceStateSnapshot result;

public:
    ZIDUD_INSTANCE_DELEGATE(ApplyJobWorkItem, 4, targetDelegate, target, FillTask&, WorkItemExecutionResult::scope&,
                            ExternalInterfaceData::JobDataOptions&, bool&);
    ZIDUD_INSTANCE_DELEGATE(ApplyJobWorkItem, 1, taskFinalStateReachedDelegate, taskFinalStateReached,
                            VivedOzuzoveDezezazudNs::PromiseBase&);
    ZIDUD_INSTANCE_DELEGATE(ApplyJobWorkItem, 1, trainFinalStateDelegate, trainFinalState,
                            VivedOzuzoveDezezazudNs::PromiseBase&);
};

}  // namespace ORK710_NS
