// The restore of a back-up package: a cancellable promise whose parts run one
// after another on a thread pool, each committed to the job storage with the
// configuration token as soon as it is done: one job apply per "jobdata"
// element (ApplyJobWorkItem: fill, training, commit of that bank), then the
// environment step, then the key/value step, which empties the store and
// refills it from the ".buf" entries. The result is the start-up bank of the
// restored environment.
//
// The restore is not atomic: every part committed stays. A part that fails
// leaves its own store (or bank) unchanged, is named in the log, and the
// restore goes on with the next one, so that every other bank, the
// environment and the key/value store are still restored; it then ends
// Failed. A cancellation stops it before the next part. From the start to
// the end the job storage's restore mark is set (JobStorage::MarkRestoreStarted).
//
// Locks: the work item's lock, then the lock of the job apply or step it
// cancels. The handlers take the work item's lock on the thread that ended
// the part.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ApplyJobWorkItem.hpp"
#include "BackUpPackage.hpp"
#include "ExternalInterfaceData.hpp"
#include "JobStorage.hpp"
#include "OwnerToken.hpp"
#include "ThreadPool.hpp"
#include "ThreadPoolWorkItem.hpp"
#include "ZIDUD.ZipArchive.hpp"

namespace ORK710_NS {

class Acquisition;
class Supervisor;

class ApplyBackUpWorkItem
    : public VivedOzuzoveDezezazudNs::CancellableStatePromise1<ApplyBackUpState::scope, uint64_t, BackUpCodes> {
public:
    using State = ApplyBackUpState;

    // Start's answers (the PLC's codes).
    static constexpr int32_t Started = 0;
    static constexpr int32_t Refused = 2;
    static constexpr int32_t Incompatible = 7;
    static constexpr int32_t Unreadable = 8;

    ApplyBackUpWorkItem() noexcept = default;
    // A work item dropped while a part runs cancels it and waits for its end.
    ~ApplyBackUpWorkItem() override;
    ApplyBackUpWorkItem(const ApplyBackUpWorkItem&) = delete;
    ApplyBackUpWorkItem& operator=(const ApplyBackUpWorkItem&) = delete;

    // Checks the package and starts its first part on threadPool; every
    // commit is made with configurationToken, which must own the job storage
    // throughout. The Supervisor gives the job storage, the acquisition and
    // the device. 0 started; 8 no archive, no readable "package.manifest" or
    // root, or a missing or unreadable "schemaversion" or "modelName"; 7 a
    // rejected schema version or another model; 2 otherwise refused: not
    // NotStarted, no pool, job storage or acquisition, no "environmentdata",
    // a store not open, the environment not readable, a "jobdata" element
    // whose "bank" is missing, unreadable or not one of the device's banks,
    // without force one whose bank holds a job, the restore mark not
    // written, or no part that starts (a job that does not start is skipped
    // as not restored). A refused start holds nothing and changes nothing.
    int32_t Start(const SharedPtr<Supervisor>& supervisor, const SharedPtr<ThreadPool>& threadPool,
                  const SharedPtr<OwnerToken>& configurationToken, bool force, const RowColumn& borderMargin,
                  const SharedPtr<VivedOzuzoveDezezazudNs::ZipArchive>& archive);

    // Work item lock held: the cancel step. True when nothing was started or
    // the queued part was withdrawn (now Cancelled); false while a job apply
    // or the environment step runs (CancellationPending, Cancelled at its
    // end) and while the key/value step runs (not honoured: it runs to its
    // end and the work item ends Completed or Failed).
    bool TryCancel() override ZIDUD_REQUIRES(this);
    // The restored environment's start-up bank; valid when Completed.
    void GetResult(uint64_t& out) override ZIDUD_REQUIRES(this) { out = startUpBank; }

    ApplyBackUpState::scope ReadState() const;
    uint64_t ReadResult() const;
    // The job apply of the bank being restored; empty when none runs.
    SharedPtr<ApplyJobWorkItem> ReadCurrentApplyJob() const;

    // The steps' bodies, on a pool worker.
    void environmentApply(ConcreteThreadPoolWorkItem& step, WorkItemExecutionResult::scope& executionResult);
    void keyValueApply(ConcreteThreadPoolWorkItem& step, WorkItemExecutionResult::scope& executionResult);
    // The parts' ends.
    void applyJobFinalState(VivedOzuzoveDezezazudNs::PromiseBase& jobApply);
    void environmentFinalStateReached(VivedOzuzoveDezezazudNs::PromiseBase& step);
    void keyValueFinalStateReached(VivedOzuzoveDezezazudNs::PromiseBase& step);

    // Called on the pool worker once the key/value step has emptied the
    // store's modification, before it adds the first value. Subscribe before
    // the start.
    VivedOzuzoveDezezazudNs::Delegate1<uint64_t> keyValueClearedDelegate;

private:
    // Lock held: starts the job apply of jobDataElements[position], or of
    // the next one that starts, or the environment step past the last one;
    // whether something started.
    bool StartNextJob() ZIDUD_REQUIRES(this);
    // Lock held: the job apply of one element; false (its bank listed as
    // not restored, the reason logged) when it does not start.
    bool StartJob(const SharedPtr<IDomNode>& element) ZIDUD_REQUIRES(this);
    bool Queue(bool keyValue) ZIDUD_REQUIRES(this);
    // Entered with the lock held through lock: stores the final state, lets
    // go of the parts, the element lists, the token and the pool, and
    // notifies with the lock released.
    void SetState(VivedOzuzoveDezezazudNs::SafeObjectLock& lock, State::scope finalState) ZIDUD_RELEASE(this);
    // Drops what a refused start took; returns code.
    int32_t GiveUp(int32_t code) ZIDUD_REQUIRES(this);

    // Set by the start; read by the parts, one at a time.
    SharedPtr<Supervisor> supervisor;
    SharedPtr<Acquisition> acquisition;
    SharedPtr<JobStorage> jobStorage;
    SharedPtr<OwnerToken> configurationToken;
    RowColumn borderMargin;
    SharedPtr<VivedOzuzoveDezezazudNs::ZipArchive> archive;
    bool force = false;
    SharedPtr<IDomNode> environmentElement;
    // The keys of the "keyvaluedata" elements, in order, read at the start:
    // the elements themselves (a node each, thousands in a full store) are
    // not kept through the restore. Whether an element had no key.
    std::vector<std::string> keyValueKeys;
    bool keyValueKeyMissing = false;
    ExternalInterfaceData::EnvironmentOptions defaultEnvironmentOptions;
    // Written by the environment step, read once it has ended.
    uint64_t restoredStartUpBank = 0;

    SharedPtr<ThreadPool> threadPool ZIDUD_GUARDED_BY(this);
    std::vector<SharedPtr<IDomNode>> jobDataElements ZIDUD_GUARDED_BY(this);
    uint64_t position ZIDUD_GUARDED_BY(this) = 0;
    // The bank of the job apply in hand; the banks not restored (all ones
    // for a job naming none); whether the environment step failed.
    uint64_t currentBank ZIDUD_GUARDED_BY(this) = 0;
    std::vector<uint64_t> failedBanks ZIDUD_GUARDED_BY(this);
    bool environmentFailed ZIDUD_GUARDED_BY(this) = false;
    uint64_t startUpBank ZIDUD_GUARDED_BY(this) = 0;
    SharedPtr<ApplyJobWorkItem> currentApplyJob ZIDUD_GUARDED_BY(this);
    SharedPtr<ConcreteThreadPoolWorkItem> environmentTask ZIDUD_GUARDED_BY(this);
    SharedPtr<ConcreteThreadPoolWorkItem> keyValueTask ZIDUD_GUARDED_BY(this);

public:
    ZIDUD_INSTANCE_DELEGATE(ApplyBackUpWorkItem, 1, applyJobFinalStateDelegate, applyJobFinalState,
                            VivedOzuzoveDezezazudNs::PromiseBase&);
    ZIDUD_INSTANCE_DELEGATE(ApplyBackUpWorkItem, 2, environmentApplyDelegate, environmentApply,
                            ConcreteThreadPoolWorkItem&, WorkItemExecutionResult::scope&);
    ZIDUD_INSTANCE_DELEGATE(ApplyBackUpWorkItem, 1, environmentFinalStateReachedDelegate,
                            environmentFinalStateReached, VivedOzuzoveDezezazudNs::PromiseBase&);
    ZIDUD_INSTANCE_DELEGATE(ApplyBackUpWorkItem, 2, keyValueApplyDelegate, keyValueApply, ConcreteThreadPoolWorkItem&,
                            WorkItemExecutionResult::scope&);
    ZIDUD_INSTANCE_DELEGATE(ApplyBackUpWorkItem, 1, keyValueFinalStateReachedDelegate, keyValueFinalStateReached,
                            VivedOzuzoveDezezazudNs::PromiseBase&);
};

}  // namespace ORK710_NS
