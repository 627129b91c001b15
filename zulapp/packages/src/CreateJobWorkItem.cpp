#include "CreateJobWorkItem.hpp"

#include "ExternalInterfaceData.hpp"
#include "JobPackageFormat.hpp"
#include "LogPrint.h"
#include "RunningJob.hpp"
#include "Supervisor.hpp"
#include "ZIDUD.ImageHandler.hpp"

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::ImageHandler;
using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::PromiseBase;
using VivedOzuzoveDezezazudNs::SafeObjectLock;
using CState = CreatePackageState;

namespace create_job_work_item {
namespace {

constexpr const char* CreateJobModule = "zulapp/packages/CreateJobWorkItem";

}  // namespace
}  // namespace create_job_work_item

CreateJobWorkItem::~CreateJobWorkItem() {
    SharedPtr<PackingTask> running;
    {
        SafeObjectLock lock(*this);
        running = task;
    }
    if (running) {
        // The task packs through this object: it must have ended (and its
        // end, which finds this object going, been handed off) first.
        (void)running->Cancel();
        running->Finalize();
    }
    if (IsInstanced()) {
        DisposeForDestruction();
    }
}

CState::scope CreateJobWorkItem::ReadState() const {
    SafeObjectLock lock(*this);
    return state;
}

SharedPtr<CreateJobWorkItem::Archive> CreateJobWorkItem::ReadResult() const {
    SafeObjectLock lock(*this);
    return result;
}

SharedPtr<CreateJobWorkItem::PackingTask> CreateJobWorkItem::ReadTask() const {
    SafeObjectLock lock(*this);
    return task;
}

bool CreateJobWorkItem::Start(const SharedPtr<Supervisor>& supervisor, const SharedPtr<ThreadPool>& pool,
                              const RowColumn& margin, const SharedPtr<BankAccessorBase>& bank) {
    SafeObjectLock lock(*this);
    if (state != CState::NotStarted || !pool || !bank || !supervisor) {
        return false;
    }
    SharedPtr<PackingTask> packingTask = MakeShared<PackingTask>(&targetDelegate);
    if (!packingTask) {
        return false;
    }
    packing = Packing{supervisor, margin, bank};
    {
        SafeObjectLock taskLock(*packingTask);
        packingTask->finalStateDelegate.Subscribe(taskFinalStateReachedDelegate);
    }
    if (!pool->TryEnqueue(packingTask)) {
        packing = Packing{};
        return false;
    }
    threadPool = pool;
    task = packingTask;
    state = CState::Running;
    return true;
}

void CreateJobWorkItem::target(PackingTask& running, WorkItemExecutionResult::scope& executionResult,
                               SharedPtr<Archive>& archive) {
    executionResult = WorkItemExecutionResult::NotCompleted;
    archive = SharedPtr<Archive>();
    Supervisor& supervisor = *packing.supervisor;
    BankAccessorBase& bank = *packing.bank;

    SharedPtr<Archive> written = MakeShared<Archive>();
    const SharedPtr<IDomNode> root = JobPackage::NewManifestRoot(JobPackage::ModelNameText(supervisor));
    if (!written || !written->IsInstanced() || !root) {
        RaiseConditionViolation("objInstanced() == true", create_job_work_item::CreateJobModule, __LINE__);
    }
    AcquisitionWindows windows(supervisor.acquisition);
    SharedPtr<BytesBuffer> manifest;
    JobPackage::SampleFrame frame;
    if (!ExternalInterfaceData::WriteJobData(bank, packing.margin, windows, root) ||
        !JobPackage::FrameOfSamples(bank, JobPackage::MaxSampleBytes, frame)) {
        LogPrint("CreateJobWorkItem: the job data of bank %llu cannot be written",
                 static_cast<unsigned long long>(bank.BankId()));
        return;
    }
    // The geometry the entries really have; a bank without samples keeps the
    // acquisition's window.
    if (frame.size.row != 0 && frame.size.column != 0 && !JobPackage::DescribeFrame(root, frame, packing.margin)) {
        LogPrint("CreateJobWorkItem: the sample geometry of bank %llu cannot be written",
                 static_cast<unsigned long long>(bank.BankId()));
        return;
    }
    if (!ExternalInterfaceData::Serialise(root, manifest) ||
        !written->AddEntry(JobPackage::ManifestEntryName, manifest)) {
        return;
    }
    manifest = SharedPtr<BytesBuffer>();

    const SampleIterator it = bank.BeginSamples();
    const SampleIterator end = bank.EndSamples();
    if (!it || !end) {
        return;
    }
    uint64_t index = 0;
    for (; *it != *end; ++*it, ++index) {
        // Looked at once per sample: a cancellation abandons the package
        // after the sample in hand.
        if (running.waitToken.IsSignalled()) {
            return;
        }
        BankSample sample;
        // A sample the store cannot give back ends the package, not the process.
        if (!(**it).GetSample(sample) || !sample.image) {
            LogPrint("CreateJobWorkItem: sample %llu of bank %llu cannot be read",
                     static_cast<unsigned long long>(index), static_cast<unsigned long long>(bank.BankId()));
            return;
        }
        SharedPtr<ImageHandler> packed = JobPackage::PackIntoFrame(sample, frame);
        sample.image = SharedPtr<ImageHandler>();
        if (!packed || !written->AddEntry(JobPackage::SampleEntryName(bank.BankId(), index).c_str(), packed)) {
            return;
        }
        samplePackedDelegate.Invoke(index);
    }
    archive = written;
    executionResult = WorkItemExecutionResult::Completed;
}

void CreateJobWorkItem::taskFinalStateReached(PromiseBase& ended) {
    // A work item being destroyed waits for this hand-off and settles nothing.
    SharedPtr<CreateJobWorkItem> self = SharedPtr<CreateJobWorkItem>::FromObject(this);
    if (!self) {
        return;
    }
    SafeObjectLock lock(*this);
    if (!task || static_cast<PromiseBase*>(task.Get()) != &ended || IsInFinalState()) {
        return;
    }
    // Released on the finalization thread, never on the worker that ran it.
    (void)packing.supervisor->PushFinalization(task);
    SharedPtr<Archive> archive;
    const ThreadPoolWorkItemState taskState = task->ReadState();
    if (taskState.state == ThreadPoolWorkItemState::Completed) {
        SafeObjectLock taskLock(*task);
        task->GetResult(archive);
    }
    if (archive) {
        result = archive;
        state = CState::Completed;
    } else {
        state = state == CState::CancellationPending ? CState::Cancelled : CState::Failed;
    }
    // Settling: the task, the pool and the Supervisor go; the pool once the
    // lock is free (dropping the last reference stops it, which waits for
    // workers that may need this lock).
    task = SharedPtr<PackingTask>();
    const SharedPtr<ThreadPool> pool = std::move(threadPool);
    packing.supervisor = SharedPtr<Supervisor>();
    LockState();
    lock.PassOn();
    Notify();
}

bool CreateJobWorkItem::TryCancel() {
    if (state == CState::NotStarted) {
        state = CState::Cancelled;
        return true;
    }
    if (!task) {
        RaiseConditionViolation("false", create_job_work_item::CreateJobModule, __LINE__);
    }
    if (CancelAndWithdraw(*task, taskFinalStateReachedDelegate)) {
        // Taken out of the pool's queue before it ran.
        task = SharedPtr<PackingTask>();
        state = CState::Cancelled;
        return true;
    }
    state = CState::CancellationPending;
    return false;
}

}  // namespace ORK710_NS
