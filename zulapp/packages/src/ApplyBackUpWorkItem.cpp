#include "ApplyBackUpWorkItem.hpp"

#include "Acquisition.hpp"
#include "CapsuleMatching.hpp"
#include "DomDocument.hpp"
#include "Environment.hpp"
#include "JobPackageFormat.hpp"
#include "KeyValue.hpp"
#include "LogPrint.h"
#include "ReservedArea.hpp"
#include "Supervisor.hpp"

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::BytesBuffer;
using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::PromiseBase;
using VivedOzuzoveDezezazudNs::ResultOk;
using VivedOzuzoveDezezazudNs::SafeObjectLock;
using VivedOzuzoveDezezazudNs::ZipArchive;
using BState = ApplyBackUpState;

namespace apply_back_up_work_item {
namespace {

// The banks as a log line lists them: "1, 4, 7".
std::string BankList(const std::vector<uint64_t>& banks) {
    std::string text;
    for (const uint64_t bank : banks) {
        text += (text.empty() ? "" : ", ") + std::to_string(bank);
    }
    return text;
}

}  // namespace
}  // namespace apply_back_up_work_item

ApplyBackUpWorkItem::~ApplyBackUpWorkItem() {
    SharedPtr<ConcreteThreadPoolWorkItem> step;
    SharedPtr<ApplyJobWorkItem> jobApply;
    {
        SafeObjectLock lock(*this);
        jobApply = currentApplyJob;
        step = environmentTask ? environmentTask : keyValueTask;
    }
    // A part still queued or running reaches this object through its
    // handler (or its body): it is cancelled and its end waited for. Its
    // handler finds this object going and does nothing.
    if (jobApply) {
        (void)jobApply->Cancel();
        jobApply->Finalize();
    }
    if (step) {
        (void)step->Cancel();
        step->Finalize();
    }
    if (IsInstanced()) {
        DisposeForDestruction();
    }
}

ApplyBackUpState::scope ApplyBackUpWorkItem::ReadState() const {
    SafeObjectLock lock(*this);
    return state;
}

uint64_t ApplyBackUpWorkItem::ReadResult() const {
    SafeObjectLock lock(*this);
    return startUpBank;
}

SharedPtr<ApplyJobWorkItem> ApplyBackUpWorkItem::ReadCurrentApplyJob() const {
    SafeObjectLock lock(*this);
    return currentApplyJob;
}

int32_t ApplyBackUpWorkItem::GiveUp(int32_t code) {
    supervisor = SharedPtr<Supervisor>();
    acquisition = SharedPtr<Acquisition>();
    jobStorage = SharedPtr<JobStorage>();
    configurationToken = SharedPtr<OwnerToken>();
    archive = SharedPtr<ZipArchive>();
    threadPool = SharedPtr<ThreadPool>();
    jobDataElements.clear();
    keyValueKeys.clear();
    environmentElement = SharedPtr<IDomNode>();
    return code;
}

int32_t ApplyBackUpWorkItem::Start(const SharedPtr<Supervisor>& supervisor_, const SharedPtr<ThreadPool>& pool,
                                   const SharedPtr<OwnerToken>& configurationToken_, bool force_,
                                   const RowColumn& borderMargin_, const SharedPtr<ZipArchive>& archive_) {
    SafeObjectLock lock(*this);
    if (state != BState::NotStarted || !supervisor_ || !pool || !supervisor_->acquisition ||
        !supervisor_->jobStorage) {
        return Refused;
    }
    supervisor = supervisor_;
    configurationToken = configurationToken_;
    threadPool = pool;
    acquisition = supervisor_->acquisition;
    jobStorage = supervisor_->jobStorage;
    force = force_;
    borderMargin = borderMargin_;
    archive = archive_;

    // The manifest: readable, of the "Configuration" schema, for this model.
    if (!archive || !archive->IsInstanced()) {
        return GiveUp(Unreadable);
    }
    SharedPtr<IDomNode> root;
    switch (JobPackage::ReadManifest(*archive, BackUpPackage::ManifestSchema(), *supervisor, root)) {
    case JobPackage::ManifestCheck::Accepted:
        break;
    case JobPackage::ManifestCheck::Incompatible:
        LogPrint("ApplyBackUpWorkItem: the back-up is of another schema version or device model");
        return GiveUp(Incompatible);
    default:
        LogPrint("ApplyBackUpWorkItem: the back-up has no readable manifest");
        return GiveUp(Unreadable);
    }
    jobDataElements = Records::Children(root, BackUpPackage::JobDataName);
    const std::vector<SharedPtr<IDomNode>> environments = Records::Children(root, BackUpPackage::EnvironmentName);
    environmentElement = environments.empty() ? SharedPtr<IDomNode>() : environments.front();
    for (const SharedPtr<IDomNode>& element : Records::Children(root, BackUpPackage::KeyValueName)) {
        std::string key;
        if (!Records::Attribute(element, BackUpPackage::KeyAttributeName, key)) {
            // The key/value step fails on it, once the parts before it are restored.
            keyValueKeyMissing = true;
            break;
        }
        keyValueKeys.push_back(std::move(key));
    }

    bool jobsOpen = false;
    bool environmentOpen = false;
    bool keyValueOpen = false;
    {
        SafeObjectLock storeLock(*jobStorage);
        jobsOpen = jobStorage->IsJobStoreOpen();
        environmentOpen = jobStorage->IsEnvironmentStoreOpen();
        keyValueOpen = jobStorage->IsKeyValueStoreOpen();
    }
    if (!environmentElement || !environmentOpen) {
        LogPrint("ApplyBackUpWorkItem: %s", !environmentElement ? "the back-up holds no environment"
                                                                 : "the environment store is not open");
        return GiveUp(Refused);
    }
    // The current environment gives what the package leaves out. One that
    // cannot be read refuses the package: the store answers, not a contract.
    const SharedPtr<Environment> environment = jobStorage->GetEnvironment();
    if (!environment || !ExternalInterfaceData::CreateDefaultEnvironmentOptions(*environment, defaultEnvironmentOptions)) {
        return GiveUp(Refused);
    }
    if (!jobsOpen) {
        return GiveUp(Refused);
    }
    // Every job names a bank of this device, with force or without; without
    // force none of them holds a job.
    const uint64_t banks = ReservedArea::NumberOfBanks();
    for (const SharedPtr<IDomNode>& element : jobDataElements) {
        uint32_t bank = 0;
        bool present = false;
        SharedPtr<Bank> held;
        if (!Records::UnsignedAttribute(element, BackUpPackage::BankAttributeName, bank, present) || !present ||
            bank >= banks) {
            LogPrint("ApplyBackUpWorkItem: a job of the back-up names no bank of this device");
            return GiveUp(Refused);
        }
        SafeObjectLock storeLock(*jobStorage);
        if (!force && jobStorage->LoadUnsafe(bank, held) && held) {
            LogPrint("ApplyBackUpWorkItem: bank %u holds a job; a back-up replaces jobs only with force", bank);
            return GiveUp(Refused);
        }
    }
    if (!keyValueOpen) {
        return GiveUp(Refused);
    }
    // From here on the stores change part after part: marked, so that a
    // restore cut short is found at the next start.
    if (!jobStorage->MarkRestoreStarted()) {
        return GiveUp(Refused);
    }
    if (!StartNextJob()) {
        jobStorage->MarkRestoreEnded();
        return GiveUp(Refused);
    }
    state = BState::Running;
    return Started;
}

bool ApplyBackUpWorkItem::StartNextJob() {
    // A job that cannot be read or started is not restored; the rest is.
    for (; position < jobDataElements.size(); ++position) {
        if (StartJob(jobDataElements[position])) {
            return true;
        }
    }
    return Queue(false);
}

bool ApplyBackUpWorkItem::StartJob(const SharedPtr<IDomNode>& element) {
    uint32_t bank = 0;
    bool present = false;
    ExternalInterfaceData::JobDataOptions jobData;
    std::string error;
    if (!Records::UnsignedAttribute(element, BackUpPackage::BankAttributeName, bank, present) || !present) {
        LogPrint("ApplyBackUpWorkItem: a job of the back-up names no bank; it is not restored");
        failedBanks.push_back(~uint64_t{0});
        return false;
    }
    currentBank = bank;
    if (!ExternalInterfaceData::ReadJobData(element, jobData, defaultEnvironmentOptions.defaultJobOptions, &error)) {
        LogPrint("ApplyBackUpWorkItem: the job of bank %u cannot be read (%s); it is not restored", bank,
                 error.c_str());
        failedBanks.push_back(bank);
        return false;
    }
    const SharedPtr<ApplyJobWorkItem> jobApply = MakeShared<ApplyJobWorkItem>();
    if (!jobApply) {
        failedBanks.push_back(bank);
        return false;
    }
    {
        SafeObjectLock applyLock(*jobApply);
        jobApply->finalStateDelegate.Subscribe(applyJobFinalStateDelegate);
    }
    // No owner token of its own: the configuration token holds the store.
    if (jobApply->StartFromJobData(supervisor, acquisition, jobStorage, threadPool, SharedPtr<OwnerToken>(),
                                   configurationToken, force, bank, borderMargin, std::move(jobData),
                                   archive) != ApplyJobWorkItem::Started) {
        SafeObjectLock applyLock(*jobApply);
        jobApply->finalStateDelegate.Unsubscribe(applyJobFinalStateDelegate);
        LogPrint("ApplyBackUpWorkItem: the restore of bank %u cannot start; it is not restored", bank);
        failedBanks.push_back(bank);
        return false;
    }
    currentApplyJob = jobApply;
    return true;
}

bool ApplyBackUpWorkItem::Queue(bool keyValue) {
    ConcreteThreadPoolWorkItem::Function* body = &environmentApplyDelegate;
    VivedOzuzoveDezezazudNs::BaseDelegate1<PromiseBase&>* handler = &environmentFinalStateReachedDelegate;
    if (keyValue) {
        body = &keyValueApplyDelegate;
        handler = &keyValueFinalStateReachedDelegate;
    }
    const SharedPtr<ConcreteThreadPoolWorkItem> step = MakeShared<ConcreteThreadPoolWorkItem>(body);
    if (!step || !threadPool) {
        return false;
    }
    {
        SafeObjectLock stepLock(*step);
        step->finalStateDelegate.Subscribe(*handler);
    }
    if (!threadPool->TryEnqueue(step)) {
        return false;
    }
    (keyValue ? keyValueTask : environmentTask) = step;
    return true;
}

void ApplyBackUpWorkItem::environmentApply(ConcreteThreadPoolWorkItem&, WorkItemExecutionResult::scope& executionResult) {
    executionResult = WorkItemExecutionResult::NotCompleted;
    // A modification that cannot be opened (another is alive, the store
    // failed) or a refused commit fails the step: the store is unchanged.
    const SharedPtr<EnvironmentUpdate> update = jobStorage->ModifyEnvironment();
    if (!update) {
        LogPrint("ApplyBackUpWorkItem: the environment cannot be modified");
        return;
    }
    ExternalInterfaceData::EnvironmentOptions options;
    if (!ReadEnvironmentOptionsXml(environmentElement, *supervisor, options, &defaultEnvironmentOptions)) {
        return;
    }
    // The raw "illuminatormode" value record too, through its setter.
    ExternalInterfaceData::WriteEnvironmentOptions(*update, options, true);
    if (!update->Commit(configurationToken)) {
        LogPrint("ApplyBackUpWorkItem: the environment's commit was refused");
        return;
    }
    restoredStartUpBank = options.startUpBank;
    executionResult = WorkItemExecutionResult::Completed;
}

void ApplyBackUpWorkItem::keyValueApply(ConcreteThreadPoolWorkItem&, WorkItemExecutionResult::scope& executionResult) {
    executionResult = WorkItemExecutionResult::NotCompleted;
    const SharedPtr<KeyValueUpdate> update = jobStorage->ModifyKeyValue();
    if (!update) {
        LogPrint("ApplyBackUpWorkItem: the key/value store cannot be modified");
        return;
    }
    // Emptied and refilled in one modification: any failure below leaves
    // it uncommitted, and the store keeps its whole former content.
    update->Drop();
    keyValueClearedDelegate.Invoke(keyValueKeys.size());
    if (keyValueKeyMissing) {
        LogPrint("ApplyBackUpWorkItem: a key element of the package has no key");
        return;
    }
    for (const std::string& key : keyValueKeys) {
        SharedPtr<BytesBuffer> value;
        if (archive->Extract(BackUpPackage::ValueEntryName(key).c_str(), value,
                             static_cast<uint32_t>(JobStorage::KeyValueContentSize)) != ResultOk ||
            !value) {
            return;
        }
        // The store's own check refuses keys no client could have stored.
        if (!update->AddValue(key, value)) {
            LogPrint("ApplyBackUpWorkItem: a key of the package is refused");
            return;
        }
    }
    if (!update->Commit(configurationToken)) {
        LogPrint("ApplyBackUpWorkItem: the key/value store's commit was refused");
        return;
    }
    executionResult = WorkItemExecutionResult::Completed;
}

void ApplyBackUpWorkItem::applyJobFinalState(PromiseBase& ended) {
    // A work item being destroyed waits for this hand-off and settles nothing.
    SharedPtr<ApplyBackUpWorkItem> self = SharedPtr<ApplyBackUpWorkItem>::FromObject(this);
    if (!self) {
        return;
    }
    SafeObjectLock lock(*this);
    if (!currentApplyJob || static_cast<PromiseBase*>(currentApplyJob.Get()) != &ended || IsInFinalState()) {
        return;
    }
    const SharedPtr<ApplyJobWorkItem> jobApply = std::move(currentApplyJob);
    currentApplyJob = SharedPtr<ApplyJobWorkItem>();
    const ApplyPackageState::scope applied = jobApply->ReadState();
    (void)supervisor->PushFinalization(jobApply);
    if (state == BState::CancellationPending) {
        SetState(lock, BState::Cancelled);
        return;
    }
    // A bank that fails keeps what it held (the job apply logged why); the
    // restore goes on with the next part.
    if (applied != ApplyPackageState::Completed) {
        LogPrint("ApplyBackUpWorkItem: bank %llu is not restored; the restore goes on",
                 static_cast<unsigned long long>(currentBank));
        failedBanks.push_back(currentBank);
    }
    ++position;
    if (StartNextJob()) {
        return;
    }
    SetState(lock, BState::Failed);
}

void ApplyBackUpWorkItem::environmentFinalStateReached(PromiseBase& ended) {
    SharedPtr<ApplyBackUpWorkItem> self = SharedPtr<ApplyBackUpWorkItem>::FromObject(this);
    if (!self) {
        return;
    }
    SafeObjectLock lock(*this);
    const ThreadPoolWorkItemState::scope endedState =
        BackUpPackage::TakeEndedStep(environmentTask, ended, IsInFinalState(), *supervisor);
    if (endedState == ThreadPoolWorkItemState::NotStarted) {
        return;
    }
    if (state == BState::CancellationPending) {
        SetState(lock, BState::Cancelled);
        return;
    }
    if (endedState == ThreadPoolWorkItemState::Completed) {
        startUpBank = restoredStartUpBank;
    } else {
        LogPrint("ApplyBackUpWorkItem: the environment is not restored; the restore goes on");
        environmentFailed = true;
    }
    if (Queue(true)) {
        return;
    }
    SetState(lock, BState::Failed);
}

void ApplyBackUpWorkItem::keyValueFinalStateReached(PromiseBase& ended) {
    SharedPtr<ApplyBackUpWorkItem> self = SharedPtr<ApplyBackUpWorkItem>::FromObject(this);
    if (!self) {
        return;
    }
    SafeObjectLock lock(*this);
    const ThreadPoolWorkItemState::scope endedState =
        BackUpPackage::TakeEndedStep(keyValueTask, ended, IsInFinalState(), *supervisor);
    if (endedState == ThreadPoolWorkItemState::NotStarted) {
        return;
    }
    const bool keyValueRestored = endedState == ThreadPoolWorkItemState::Completed;
    if (!keyValueRestored) {
        LogPrint("ApplyBackUpWorkItem: the key/value store is not restored");
    }
    // Every part was tried: the restore answers failure when one of them
    // failed, and names the banks that were not restored.
    if (!failedBanks.empty()) {
        LogPrint("ApplyBackUpWorkItem: the restore ended without bank(s) %s; every other part was restored",
                 apply_back_up_work_item::BankList(failedBanks).c_str());
    }
    SetState(lock, keyValueRestored && !environmentFailed && failedBanks.empty() ? BState::Completed
                                                                                   : BState::Failed);
}

void ApplyBackUpWorkItem::SetState(SafeObjectLock& lock, State::scope finalState) {
    state = finalState;
    jobStorage->MarkRestoreEnded();
    currentApplyJob = SharedPtr<ApplyJobWorkItem>();
    environmentTask = SharedPtr<ConcreteThreadPoolWorkItem>();
    keyValueTask = SharedPtr<ConcreteThreadPoolWorkItem>();
    jobDataElements.clear();
    keyValueKeys.clear();
    environmentElement = SharedPtr<IDomNode>();
    configurationToken = SharedPtr<OwnerToken>();
    // The pool goes once the lock is free (dropping the last reference stops
    // it, which waits for workers that may need this lock).
    const SharedPtr<ThreadPool> pool = std::move(threadPool);
    threadPool = SharedPtr<ThreadPool>();
    BackUpPackage::GiveBackFreedMemory();
    LockState();
    lock.PassOn();
    Notify();
}

bool ApplyBackUpWorkItem::TryCancel() {
    if (state == BState::NotStarted) {
        state = BState::Cancelled;
        return true;
    }
    bool withdrawn = false;
    if (currentApplyJob) {
        withdrawn = CancelAndWithdraw(*currentApplyJob, applyJobFinalStateDelegate);
        if (withdrawn) {
            (void)supervisor->PushFinalization(currentApplyJob);
            currentApplyJob = SharedPtr<ApplyJobWorkItem>();
        }
    } else if (environmentTask) {
        withdrawn = CancelAndWithdraw(*environmentTask, environmentFinalStateReachedDelegate);
        if (withdrawn) {
            environmentTask = SharedPtr<ConcreteThreadPoolWorkItem>();
        }
    } else if (keyValueTask) {
        // A running key/value step is not stopped: it commits or fails as a
        // whole, and the work item ends with it.
        withdrawn = CancelAndWithdraw(*keyValueTask, keyValueFinalStateReachedDelegate);
        if (!withdrawn) {
            return false;
        }
        keyValueTask = SharedPtr<ConcreteThreadPoolWorkItem>();
    } else {
        RaiseConditionViolation("false", "ApplyBackUpWorkItem", __LINE__);
    }
    if (!withdrawn) {
        state = BState::CancellationPending;
        return false;
    }
    configurationToken = SharedPtr<OwnerToken>();
    jobStorage->MarkRestoreEnded();
    state = BState::Cancelled;
    return true;
}

}  // namespace ORK710_NS
