// The creation of a job package: a cancellable promise whose start queues a
// packing task on a thread pool. The task writes the manifest of the bank
// (schema version, the device's model name and the job data, its anchors less
// the sensor border margin) and then one unpadded raw entry per training
// sample, in the bank's sample order, into an archive kept in memory. The
// work item settles Completed with the archive as its result, Failed, or
// Cancelled.
//
// Locks: the work item's lock before the task's. The packing runs without
// the work item's lock; it reads only what the start stored before the task
// was queued, and the archive, which nobody else sees until the task ends.
#pragma once

#include <cstdint>

#include "Bank.hpp"
#include "ThreadPool.hpp"
#include "ThreadPoolWorkItem.hpp"
#include "TrainParameters.hpp"
#include "ZIDUD.SmartPtr.hpp"
#include "ZIDUD.StatePromise.hpp"
#include "ZIDUD.ZipArchive.hpp"

namespace ORK710_NS {

class Supervisor;

struct CreatePackageState {
    enum scope : int32_t {
        NotStarted = 0,           // built, not started
        Running = 1,              // the packing task is queued or running
        Completed = 2,            // final: the archive is the result
        Failed = 3,               // final: the task ended without a package
        CancellationPending = 4,  // cancel requested while the task runs
        Cancelled = 5,            // final
    };
};

inline constexpr VivedOzuzoveDezezazudNs::PromiseStateCodes CreatePackageCodes{
    .final = VivedOzuzoveDezezazudNs::PromiseStateCodes::Of(CreatePackageState::Completed, CreatePackageState::Failed,
                                                            CreatePackageState::Cancelled),
    .notStarted = VivedOzuzoveDezezazudNs::PromiseStateCodes::Of(CreatePackageState::NotStarted),
    .withResult = VivedOzuzoveDezezazudNs::PromiseStateCodes::Of(CreatePackageState::Completed),
    .cancellationRequested = VivedOzuzoveDezezazudNs::PromiseStateCodes::Of(CreatePackageState::CancellationPending,
                                                                            CreatePackageState::Cancelled),
};

class CreateJobWorkItem
    : public VivedOzuzoveDezezazudNs::CancellableStatePromise1<
          CreatePackageState::scope, SharedPtr<VivedOzuzoveDezezazudNs::ZipArchive>, CreatePackageCodes> {
public:
    using Archive = VivedOzuzoveDezezazudNs::ZipArchive;
    using PackingTask = ConcreteThreadPoolWorkItem1<SharedPtr<Archive>>;

    CreateJobWorkItem() noexcept = default;
    // A work item dropped while its task runs cancels the task and waits for
    // its end, since the task packs through this object.
    ~CreateJobWorkItem() override;
    CreateJobWorkItem(const CreateJobWorkItem&) = delete;
    CreateJobWorkItem& operator=(const CreateJobWorkItem&) = delete;

    // Queues the packing of bank on threadPool, the anchors less margin (the
    // sensor border margin of this device). The Supervisor gives the device
    // information, the job storage's separator and the acquisition. Refused
    // (false, still NotStarted, nothing held) when the work item was started
    // or cancelled, without a pool or a bank, or when the pool refuses the
    // task.
    bool Start(const SharedPtr<Supervisor>& supervisor, const SharedPtr<ThreadPool>& threadPool,
               const RowColumn& margin, const SharedPtr<BankAccessorBase>& bank);

    // Work item lock held: the cancel step of the cancellable promise. True
    // when the work item was not started or its task was still queued (now
    // Cancelled); false when the task runs on or has just ended
    // (CancellationPending, settled by the task's end).
    bool TryCancel() override ZIDUD_REQUIRES(this);
    // The archive; empty unless Completed.
    void GetResult(SharedPtr<Archive>& out) override ZIDUD_REQUIRES(this) { out = result; }

    CreatePackageState::scope ReadState() const;
    SharedPtr<Archive> ReadResult() const;
    // The packing task while the work item holds it (from the start until a
    // final state); empty otherwise.
    SharedPtr<PackingTask> ReadTask() const;

    // The packing, on a pool worker. executionResult ends Completed with the
    // archive set only when the whole package was written.
    void target(PackingTask& task, WorkItemExecutionResult::scope& executionResult, SharedPtr<Archive>& archive);
    // The task's end: settles the work item.
    void taskFinalStateReached(VivedOzuzoveDezezazudNs::PromiseBase& task);

    // Called on the pool worker with the index of each sample whose entry was
    // written, before the next sample is looked at. Subscribe before the start.
    VivedOzuzoveDezezazudNs::Delegate1<uint64_t> samplePackedDelegate;

private:
    // What the packing reads: set by the start before the task is queued and
    // left alone until the task has ended.
    struct Packing {
        SharedPtr<Supervisor> supervisor;
        RowColumn margin;
        SharedPtr<BankAccessorBase> bank;
    };

    Packing packing;
    SharedPtr<ThreadPool> threadPool ZIDUD_GUARDED_BY(this);
    SharedPtr<PackingTask> task ZIDUD_GUARDED_BY(this);
    SharedPtr<Archive> result ZIDUD_GUARDED_BY(this);

public:
    ZIDUD_INSTANCE_DELEGATE(CreateJobWorkItem, 3, targetDelegate, target, PackingTask&,
                            WorkItemExecutionResult::scope&, SharedPtr<VivedOzuzoveDezezazudNs::ZipArchive>&);
    ZIDUD_INSTANCE_DELEGATE(CreateJobWorkItem, 1, taskFinalStateReachedDelegate, taskFinalStateReached,
                            VivedOzuzoveDezezazudNs::PromiseBase&);
};

}  // namespace ORK710_NS
