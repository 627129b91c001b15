// The PLC's asynchronous tasks: the six work items (each the work item of
// its kind plus the PLC base), GTATS, and the start and finalize commands
// of the new job (CRTJB/FNZJB), the training (TRNJB/FNZTRN), the job file
// (CRTJBF/FNZJBF), the back-up (CRTBCK/FNZBCK) and their applications
// (STJBF/FNZJST, STBCK/FNZBST).
//
// A start command opens the session (or needs it open), starts its task and
// records it; a failed start closes the session it opened, so that no
// session is left that no PLC command can end. A finalize command waits for
// its task without the object lock, until the task ends or the server stops,
// and then applies or drops the result.
#include <algorithm>
#include <vector>

#include "ApplyBackUpWorkItem.hpp"
#include "ApplyJobWorkItem.hpp"
#include "BackUpPackage.hpp"
#include "CreateBackUpWorkItem.hpp"
#include "CreateJobWorkItem.hpp"
#include "EnvironmentRecords.hpp"
#include "ImageAutoSetupWorkingItem.hpp"
#include "JobPackageFormat.hpp"
#include "JobStorage.hpp"
#include "LogPrint.h"
#include "PLCInterface.hpp"
#include "ReservedArea.hpp"
#include "RunningJob.hpp"
#include "SensorWindow.hpp"
#include "TrainWorkingItem.hpp"
#include "ZIDUD.String.hpp"

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::BytesBuffer;
using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::PromiseWaitResult;
using VivedOzuzoveDezezazudNs::ZipArchive;

// ---- the work items: the work of the item's kind plus the PLC base ----
//
// The kind's work item is the first base: its promise state is aligned to
// 64 bytes, and behind the smaller PLC base the compiler's inline
// constructors of that base assumed an alignment the object did not have.

// Each ends its life through the promise's end-of-life step while its own
// state queries still work.
#define PLC_WORK_ITEM_DESTRUCTOR(Class) \
    ~Class() override {                 \
        if (IsInstanced()) {            \
            DisposeForDestruction();    \
        }                               \
    }

class PLCInterface::PLCNewJobWorkItem final
    : public ImageAutoSetupWorkingItem,
      public PLCInterface::AsyncWorkItemWithContext<PLCInterface::NewJobContext> {
public:
    PLCNewJobWorkItem(PLCInterface& interface, NewJobContext context)
        : AsyncWorkItemWithContext(interface, NewJobTask, std::move(context)) {}
    PLC_WORK_ITEM_DESTRUCTOR(PLCNewJobWorkItem)
};

class PLCInterface::PLCTrainWorkItem final : public TrainWorkingItem, public PLCInterface::AsyncWorkItem {
public:
    explicit PLCTrainWorkItem(PLCInterface& interface) : AsyncWorkItem(interface, TrainTask) {}
    PLC_WORK_ITEM_DESTRUCTOR(PLCTrainWorkItem)
};

class PLCInterface::PLCCreateJobFileWorkItem final : public CreateJobWorkItem, public PLCInterface::AsyncWorkItem {
public:
    explicit PLCCreateJobFileWorkItem(PLCInterface& interface) : AsyncWorkItem(interface, JobFileTask) {}
    PLC_WORK_ITEM_DESTRUCTOR(PLCCreateJobFileWorkItem)
};

class PLCInterface::PLCCreateBckFileWorkItem final : public CreateBackUpWorkItem, public PLCInterface::AsyncWorkItem {
public:
    explicit PLCCreateBckFileWorkItem(PLCInterface& interface) : AsyncWorkItem(interface, BackUpTask) {}
    PLC_WORK_ITEM_DESTRUCTOR(PLCCreateBckFileWorkItem)
};

class PLCInterface::PLCApplyJobWorkItem final : public ApplyJobWorkItem, public PLCInterface::AsyncWorkItem {
public:
    explicit PLCApplyJobWorkItem(PLCInterface& interface) : AsyncWorkItem(interface, ApplyTask) {}
    PLC_WORK_ITEM_DESTRUCTOR(PLCApplyJobWorkItem)
};

class PLCInterface::PLCApplyBackUpWorkItem final : public ApplyBackUpWorkItem, public PLCInterface::AsyncWorkItem {
public:
    explicit PLCApplyBackUpWorkItem(PLCInterface& interface) : AsyncWorkItem(interface, ApplyTask) {}
    PLC_WORK_ITEM_DESTRUCTOR(PLCApplyBackUpWorkItem)
};

#undef PLC_WORK_ITEM_DESTRUCTOR

namespace plc_async_tasks {
namespace {

constexpr const char* Module = "PLCInterface";
constexpr const char* EmptyBank = "Empty Bank";

bool IsBank(int16_t bankIndex) { return bankIndex >= 0 && static_cast<uint64_t>(bankIndex) < ReservedArea::NumberOfBanks(); }

template <class Item>
bool IsA(CancellablePromiseBase& task) {
    return dynamic_cast<Item*>(&task) != nullptr;
}

// Under the task's own lock: whether it has reached one of its final states.
bool HasEnded(CancellablePromiseBase& task) ZIDUD_NO_THREAD_SAFETY_ANALYSIS {
    SafeObjectLock lock(task);
    task.LockState();
    const bool ended = task.IsInFinalState();
    task.UnlockState();
    return ended;
}

// A bank's name where the store must give one.
std::string NameOf(BankAccessorBase& bank, const char* contract) {
    std::string name;
    if (!bank.GetName(name)) {
        RaiseConditionViolation(contract, Module, __LINE__);
    }
    return name;
}

// The job state of a running-state snapshot as a bank status and name.
void FromSnapshot(const RunningDeviceStateSnapshot& snapshot, PlcBankStatus& result) {
    result.status = PlcJobStatus(snapshot.jobState);
    result.name = snapshot.bank ? NameOf(*snapshot.bank, "snapshot.bankAccessor->GetName(response.name)") : EmptyBank;
}

// A finished package becomes the file buffer the PLC downloads, and its
// size the reply's; false (nothing kept) without one.
bool KeepPackage(const SharedPtr<ZipArchive>& archive, SharedPtr<BytesBuffer>& fileBuffer, PlcFileSize& result) {
    SharedPtr<BytesBuffer> bytes = archive ? archive->GetBuffer() : SharedPtr<BytesBuffer>();
    if (!bytes) {
        return false;
    }
    result.fileSizeByte = std::max<int32_t>(bytes->Count(), 0);
    fileBuffer = std::move(bytes);
    return true;
}

// A back-up's "jobdata" banks must name banks of this device; a "bank"
// that is not a plain decimal number, or not below the bank count, is
// refused before the package reaches the store. True when every element
// present names a bank (a missing attribute is the work item's to judge).
bool BackUpBanksInRange(ZipArchive& archive, Supervisor& supervisor) {
    SharedPtr<IDomNode> root;
    if (JobPackage::ReadManifest(archive, BackUpPackage::ManifestSchema(), supervisor, root) !=
        JobPackage::ManifestCheck::Accepted) {
        // The work item answers for the manifest itself.
        return true;
    }
    const uint64_t banks = ReservedArea::NumberOfBanks();
    for (const SharedPtr<IDomNode>& element : Records::Children(root, BackUpPackage::JobDataName)) {
        std::string text;
        if (!Records::Attribute(element, BackUpPackage::BankAttributeName, text)) {
            continue;
        }
        if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos ||
            std::stoull(text) >= banks) {
            LogPrint("PLC Interface: the back-up names a bank this device does not have: '%s'", text.c_str());
            return false;
        }
    }
    return true;
}

}  // namespace
}  // namespace plc_async_tasks

// ---- GTATS and the finalize pattern ----

void PLCInterface::GetAsyncTaskStatus(PlcTaskStatus& result) {
    SafeObjectLock lock(*this);
    const SharedPtr<CancellablePromiseBase> task = IsSessionOpen() ? PendingWorkItem() : SharedPtr<CancellablePromiseBase>();
    if (!task) {
        result.returnType = PlcCode::NoTask;
        result.reason = 0;
        result.state = 1;
        return;
    }
    const auto* plcTask = dynamic_cast<AsyncWorkItem*>(task.Get());
    if (plcTask == nullptr) {
        RaiseConditionViolation("asyncTask != NULL", plc_async_tasks::Module, __LINE__);
    }
    result.returnType = PlcCode::Success;
    result.reason = plcTask->Kind();
    result.state = plc_async_tasks::HasEnded(*task) ? 1 : 0;
}

bool PLCInterface::AwaitTask(bool (*expected)(CancellablePromiseBase&), AwaitCheck check,
                             SharedPtr<CancellablePromiseBase>& task, bool& resolved, int32_t& code) {
    Lock();
    if (!IsSessionOpen() || (check == AwaitCheck::NoJobModification && HasJobModification()) ||
        !HasPendingWorkItem()) {
        Unlock();
        code = PlcCode::NoTask;
        return false;
    }
    task = PendingWorkItem();
    if (!expected(*task)) {
        // Another kind's task stays recorded for its own finalize command.
        Unlock();
        code = PlcCode::Busy;
        return false;
    }
    if (check == AwaitCheck::JobModification && !HasJobModification()) {
        Unlock();
        code = PlcCode::NoTask;
        return false;
    }
    Unlock();
    // The task ends by itself, by STPAT from another thread, or the server's
    // stop ends the wait; the PLC connection reads nothing meanwhile.
    resolved = task->Wait(-1, waitToken.Get()) == PromiseWaitResult::Resolved;
    Lock();
    const SharedPtr<CancellablePromiseBase> recorded = PendingWorkItem();
    if (recorded && recorded.Get() != task.Get()) {
        Unlock();
        // The task waited for is no one's any more: stop it.
        StopWorkItem(std::move(task));
        code = PlcCode::Failed;
        return false;
    }
    (void)TakePendingWorkItem(task.Get());
    return true;
}

int32_t PLCInterface::ModificationStatus(BankModifierBase& job) {
    const SharedPtr<EnvironmentAccessorBase> environment = GetEnvironmentAccessor();
    if (!environment) {
        return PlcCode::NoStatus;
    }
    JobStorage& storage = *supervisor->jobStorage;
    const auto* running = dynamic_cast<RunningDeviceState*>(storage.runningState.Get());
    const RunningJobSite site{supervisor, &storage.DefaultsUnsafe(),
                              running != nullptr ? running->OutputToken() : SharedPtr<OwnerToken>()};
    return PlcJobStatus(LoadRunningJob(site, job, environment, nullptr));
}

SharedPtr<ZipArchive> PLCInterface::UploadedArchive() {
    // The command answers a bare 8: the log says which.
    if (!fileBuffer || fileBuffer->Count() == 0) {
        LogPrint("PLC Interface: the file buffer is empty, nothing to apply (ULBF fills it)");
        return {};
    }
    SharedPtr<ZipArchive> archive = MakeShared<ZipArchive>(fileBuffer);
    if (!archive || !archive->IsInstanced()) {
        LogPrint("PLC Interface: the file buffer holds no readable ZIP archive");
        return {};
    }
    return archive;
}

// ---- CRTJB / FNZJB ----

int32_t PLCInterface::StartNewJob(int16_t bankId, const std::string& name) {
    // The name is listed to every client as text: bytes that are no UTF-8
    // are refused as an empty name is.
    if (!plc_async_tasks::IsBank(bankId) || name.empty() ||
        !VivedOzuzoveDezezazudNs::IsWellFormedUtf8(reinterpret_cast<const uint8_t*>(name.data()), name.size())) {
        return PlcCode::OutOfRange;
    }
    int32_t opened;
    if (!OpenSession(opened)) {
        return opened;
    }
    // From here on every refusal closes the session it opened.
    if (HasPendingWorkItem()) {
        (void)CancelSession();
        return PlcCode::Busy;
    }
    const SharedPtr<EnvironmentAccessorBase> environment = GetEnvironmentAccessor();
    if (!environment) {
        (void)CancelSession();
        return PlcCode::Failed;
    }
    int32_t illuminatorMode = 0;
    if (!environment->GetIlluminatorMode(illuminatorMode)) {
        RaiseConditionViolation("envAccessor->GetIlluminatorMode(envIlluminatorMode)", plc_async_tasks::Module,
                                __LINE__);
    }
    // The device's field of view, centred in the usable area of the sensor;
    // one larger than that area has no place on the sensor.
    const RowColumn shape{ReservedArea::FovRow(), ReservedArea::FovCol()};
    if (shape.row > usableSensorArea.row || shape.column > usableSensorArea.column) {
        LogPrint("PLC Interface: the field of view %llux%llu does not fit the usable sensor area %llux%llu",
                 static_cast<unsigned long long>(shape.row), static_cast<unsigned long long>(shape.column),
                 static_cast<unsigned long long>(usableSensorArea.row),
                 static_cast<unsigned long long>(usableSensorArea.column));
        (void)CancelSession();
        return PlcCode::Failed;
    }
    const RowColumn anchor{borderMargin.row + (usableSensorArea.row - shape.row) / 2,
                           borderMargin.column + (usableSensorArea.column - shape.column) / 2};
    const SharedPtr<Acquisition>& acquisition = supervisor->acquisition;
    AcquisitionConfiguration window = acquisition->GetCurrentConfiguration();
    RowColumn fovOffset;
    RowColumn roiOrigin;
    RowColumn anchorPosition;
    const SharedPtr<PLCNewJobWorkItem> item =
        MakeShared<PLCNewJobWorkItem>(*this, NewJobContext{bankId, anchor, name, shape});
    if (!item || !item->IsInstanced() ||
        !ComputeAcquisitionWindow(acquisition, ReservedArea::TrainParams(), shape.row, shape.column, anchor, window,
                                  fovOffset, roiOrigin, anchorPosition) ||
        !item->TryStart(supervisor, acquisition, threadPool, SharedPtr<OwnerToken>(), ownerToken, window,
                        illuminatorMode)) {
        (void)CancelSession();
        return PlcCode::Failed;
    }
    if (!SetPendingWorkItem(SharedPtr<CancellablePromiseBase>(item), StopAtSessionEnd)) {
        RaiseConditionViolation("asyncTask == NULL", plc_async_tasks::Module, __LINE__);
    }
    Unlock();
    return PlcCode::Success;
}

int32_t PLCInterface::FinalizeNewJob() {
    SharedPtr<CancellablePromiseBase> task;
    bool resolved = false;
    int32_t code;
    if (!AwaitTask(&plc_async_tasks::IsA<PLCNewJobWorkItem>, AwaitCheck::NoJobModification, task, resolved, code)) {
        return code;
    }
    auto& item = dynamic_cast<PLCNewJobWorkItem&>(*task);
    if (!resolved || item.ReadState() != ImageAutoSetUpState::Completed) {
        (void)CancelSession(task);
        return PlcCode::Failed;
    }
    const AutoSetupResult setup = item.ReadResult();
    const NewJobContext& context = item.GetContext();
    const BankPhotometry photometry{static_cast<int32_t>(setup.analogGain), static_cast<int32_t>(setup.digitalGainIndex),
                                    static_cast<int32_t>(setup.exposureTime)};
    code = NewJob(static_cast<int16_t>(context.bankIndex), context.shape, context.anchor, photometry,
                  static_cast<int32_t>(setup.readingDistance));
    if (code != Done) {
        (void)CancelSession(task);
        return code;
    }
    const SharedPtr<EnvironmentAccessorBase> environment = GetEnvironmentAccessor();
    if (!environment) {
        SharedPtr<CancellablePromiseBase> discarded;
        (void)DiscardModifications(discarded);
        (void)CancelSession(discarded);
        return PlcCode::Failed;
    }
    DefaultJobOptions options;
    if (!environment->GetDefaultJobOptions(options)) {
        RaiseConditionViolation("envAccessor->GetDefaultJobOptions(jobOptions)", plc_async_tasks::Module, __LINE__);
    }
    const SharedPtr<BankModifierBase> job = JobModification();
    if (!job->SetInputs(options.inputs.data(), options.inputs.data() + options.inputs.size()) ||
        !job->SetLabels(options.labels.data(), options.labels.data() + options.labels.size()) ||
        !job->SetUnclassifiedName(options.unclassifiedName) || !job->SetUnknownName(options.unknownName) ||
        !job->SetAssertionDelayInMs(options.assertionDelay) || !job->SetName(context.name)) {
        SharedPtr<CancellablePromiseBase> discarded;
        (void)DiscardModifications(discarded);
        (void)CancelSession(discarded);
        return PlcCode::Failed;
    }
    Unlock();
    return PlcCode::Success;
}

// ---- TRNJB / FNZTRN ----

int32_t PLCInterface::StartTrain() {
    SafeObjectLock lock(*this);
    if (!IsSessionOpen()) {
        return PlcCode::NoSession;
    }
    if (!HasJobModification()) {
        return PlcCode::NothingToActOn;
    }
    if (HasPendingWorkItem()) {
        return PlcCode::Busy;
    }
    const SharedPtr<BankModifierBase> job = JobModification();
    RowColumn shape;
    if (!job->GetShape(shape)) {
        RaiseConditionViolation("onFlightJobModification->GetShape(requestedShape)", plc_async_tasks::Module, __LINE__);
    }
    std::vector<JobLabel> labels;
    if (!job->GetLabels(labels)) {
        RaiseConditionViolation("onFlightJobModification->GetLabels(labelsBegin, labelsEnd)", plc_async_tasks::Module,
                                __LINE__);
    }
    // The samples as they are now; a later ACQIMG is not part of the run.
    const uint64_t mark = job->GetTimestamp() - 1;
    const SampleModifierIterator begin = job->BeginSamplesModifier(mark);
    const SampleModifierIterator end = job->EndSamplesModifier(mark);
    const SharedPtr<PLCTrainWorkItem> item = MakeShared<PLCTrainWorkItem>(*this);
    uint64_t enqueueTime = 0;
    if (!item || !begin || !end ||
        !item->TryStart(supervisor, threadPool, shape, begin, end, labels.cbegin(), labels.cend(),
                        ReservedArea::TrainParams(), enqueueTime)) {
        return PlcCode::Failed;
    }
    if (!SetPendingWorkItem(SharedPtr<CancellablePromiseBase>(item), StopAtSessionEnd | StopAtConfigurationEnd)) {
        RaiseConditionViolation("asyncTask == NULL", plc_async_tasks::Module, __LINE__);
    }
    return PlcCode::Success;
}

void PLCInterface::FinalizeTrain(EndSessionContext& context, PlcBankStatus& result) {
    result.returnType = PlcCode::Success;
    result.status = PlcCode::NoStatus;
    result.name.clear();
    SharedPtr<CancellablePromiseBase> task;
    bool resolved = false;
    if (!AwaitTask(&plc_async_tasks::IsA<PLCTrainWorkItem>, AwaitCheck::JobModification, task, resolved,
                   result.returnType)) {
        return;
    }
    auto& item = dynamic_cast<PLCTrainWorkItem&>(*task);
    const SharedPtr<BankModifierBase> job = JobModification();
    const SharedPtr<ModelParameters> model = resolved ? item.ReadResult() : SharedPtr<ModelParameters>();
    const int32_t failure = !IsSessionOpen() ? PlcCode::NoSession
                            : !job || !resolved || item.ReadState() != TrainingWorkItemState::Trained || !model ||
                                    !job->SetChain(*model)
                                ? PlcCode::Failed
                                : PlcCode::Success;
    if (failure != PlcCode::Success) {
        LogPrint("PLC Interface: the training gave no model to store (wait %s, state %d)",
                 resolved ? "ended" : "interrupted", static_cast<int>(item.ReadState()));
        // The new job is dropped with its samples; the bank stays as stored.
        SharedPtr<CancellablePromiseBase> discarded;
        (void)DiscardModifications(discarded);
        (void)CancelSession(discarded ? discarded : task);
        result.returnType = failure;
        return;
    }
    const int32_t status = ModificationStatus(*job);
    const std::string name = plc_async_tasks::NameOf(*job, "onFlightJobModification->GetName(name)");
    SharedPtr<CancellablePromiseBase> stopped;
    if (const int32_t code = Commit(stopped); code != Done) {
        SharedPtr<CancellablePromiseBase> discarded;
        (void)DiscardModifications(discarded);
        (void)CancelSession(discarded ? discarded : stopped);
        result.returnType = code;
        return;
    }
    result.returnType = EndSession(stopped, context);
    if (result.returnType == Done) {
        result.status = status;
        result.name = name;
    }
}

// ---- CRTJBF / FNZJBF ----

int32_t PLCInterface::StartCreateJobFile(int16_t bankIndex) {
    if (!plc_async_tasks::IsBank(bankIndex)) {
        return PlcCode::OutOfRange;
    }
    int32_t opened;
    if (!OpenSession(opened)) {
        return opened;
    }
    if (HasPendingWorkItem() || HasJobModification() || LoadJob(bankIndex) != Done) {
        (void)CancelSession();
        return PlcCode::OutOfRange;
    }
    const SharedPtr<PLCCreateJobFileWorkItem> item = MakeShared<PLCCreateJobFileWorkItem>(*this);
    if (!item || !item->IsInstanced() ||
        !item->Start(supervisor, threadPool, borderMargin, SharedPtr<BankAccessorBase>(JobModification()))) {
        SharedPtr<CancellablePromiseBase> discarded;
        (void)DiscardModifications(discarded);
        (void)CancelSession(discarded);
        return PlcCode::Failed;
    }
    if (!SetPendingWorkItem(SharedPtr<CancellablePromiseBase>(item), StopAtSessionEnd | StopAtConfigurationEnd)) {
        RaiseConditionViolation("asyncTask == NULL", plc_async_tasks::Module, __LINE__);
    }
    Unlock();
    return PlcCode::Success;
}

void PLCInterface::FinalizeCreateJobFile(PlcFileSize& result) {
    result.fileSizeByte = 0;
    SharedPtr<CancellablePromiseBase> task;
    bool resolved = false;
    if (!AwaitTask(&plc_async_tasks::IsA<PLCCreateJobFileWorkItem>, AwaitCheck::None, task, resolved,
                   result.returnType)) {
        return;
    }
    auto& item = dynamic_cast<PLCCreateJobFileWorkItem&>(*task);
    SharedPtr<ZipArchive> archive;
    if (resolved && item.ReadState() == CreatePackageState::Completed) {
        archive = item.ReadResult();
    }
    const bool packed = plc_async_tasks::KeepPackage(archive, fileBuffer, result);
    // The bank itself never changes: the session always closes uncommitted.
    SharedPtr<CancellablePromiseBase> discarded;
    (void)DiscardModifications(discarded);
    const int32_t closed = CancelSession(discarded ? discarded : task);
    result.returnType = packed ? closed : PlcCode::Failed;
}

// ---- CRTBCK / FNZBCK ----

int32_t PLCInterface::StartCreateBackUp() {
    int32_t opened;
    if (!OpenSession(opened)) {
        return opened;
    }
    // A refusal closes the session again: it would hold nothing a PLC
    // command could end.
    if (HasPendingWorkItem()) {
        (void)CancelSession();
        return PlcCode::Busy;
    }
    const SharedPtr<PLCCreateBckFileWorkItem> item = MakeShared<PLCCreateBckFileWorkItem>(*this);
    if (!item || !item->IsInstanced() || !item->Start(supervisor, threadPool, borderMargin)) {
        (void)CancelSession();
        return PlcCode::Failed;
    }
    if (!SetPendingWorkItem(SharedPtr<CancellablePromiseBase>(item), StopAtSessionEnd)) {
        RaiseConditionViolation("asyncTask == NULL", plc_async_tasks::Module, __LINE__);
    }
    Unlock();
    return PlcCode::Success;
}

void PLCInterface::FinalizeCreateBackUp(PlcFileSize& result) {
    result.fileSizeByte = 0;
    SharedPtr<CancellablePromiseBase> task;
    bool resolved = false;
    if (!AwaitTask(&plc_async_tasks::IsA<PLCCreateBckFileWorkItem>, AwaitCheck::None, task, resolved,
                   result.returnType)) {
        return;
    }
    auto& item = dynamic_cast<PLCCreateBckFileWorkItem&>(*task);
    SharedPtr<ZipArchive> archive;
    if (resolved && item.ReadState().state == ApplyBackUpState::Completed) {
        archive = item.ReadResult();
    }
    const bool packed = plc_async_tasks::KeepPackage(archive, fileBuffer, result);
    const int32_t closed = CancelSession(task);
    result.returnType = packed ? closed : PlcCode::Failed;
}

// ---- STJBF / FNZJST ----

int32_t PLCInterface::StartApplyJob(bool force, int16_t dstBank) {
    if (!plc_async_tasks::IsBank(dstBank)) {
        return PlcCode::OutOfRange;
    }
    Lock();
    const SharedPtr<ZipArchive> archive = UploadedArchive();
    if (!archive) {
        Unlock();
        return PlcCode::OutOfRange;
    }
    if (const int32_t code = StartSession(); code != Done) {
        Unlock();
        return code;
    }
    const SharedPtr<PLCApplyJobWorkItem> item = MakeShared<PLCApplyJobWorkItem>(*this);
    JobStorage& storage = *supervisor->jobStorage;
    const int32_t started =
        item && item->IsInstanced()
            ? item->Start(supervisor, supervisor->acquisition, supervisor->jobStorage, threadPool,
                          SharedPtr<OwnerToken>(), ownerToken, force, static_cast<uint64_t>(dstBank), borderMargin,
                          storage.Defaults().defaultEnvironmentOptions.defaultJobOptions, archive)
            : ApplyJobWorkItem::Refused;
    if (started != ApplyJobWorkItem::Started) {
        (void)CancelSession();
        return started == ApplyJobWorkItem::Incompatible ? PlcCode::WrongPackage
               : started == ApplyJobWorkItem::Unreadable ? PlcCode::OutOfRange
                                                         : PlcCode::Failed;
    }
    if (!SetPendingWorkItem(SharedPtr<CancellablePromiseBase>(item), StopAtSessionEnd)) {
        RaiseConditionViolation("asyncTask == NULL", plc_async_tasks::Module, __LINE__);
    }
    Unlock();
    return PlcCode::Success;
}

void PLCInterface::FinalizeApplyJob(EndSessionContext& context, PlcBankStatus& result) {
    result.returnType = PlcCode::Success;
    result.status = PlcCode::NoStatus;
    result.name.clear();
    SharedPtr<CancellablePromiseBase> task;
    bool resolved = false;
    if (!AwaitTask(&plc_async_tasks::IsA<PLCApplyJobWorkItem>, AwaitCheck::None, task, resolved, result.returnType)) {
        return;
    }
    auto& item = dynamic_cast<PLCApplyJobWorkItem&>(*task);
    if (!resolved || item.ReadState() != ApplyPackageState::Completed) {
        (void)CancelSession(task);
        result.returnType = PlcCode::Failed;
        return;
    }
    const RunningDeviceStateSnapshot applied = item.ReadResult();
    result.returnType = EndSession(task, context);
    if (result.returnType == Done) {
        plc_async_tasks::FromSnapshot(applied, result);
    }
}

// ---- STBCK / FNZBST ----

int32_t PLCInterface::StartApplyBackUp(bool force) {
    Lock();
    const SharedPtr<ZipArchive> archive = UploadedArchive();
    if (!archive) {
        Unlock();
        return PlcCode::OutOfRange;
    }
    if (const int32_t code = StartSession(); code != Done) {
        Unlock();
        return code;
    }
    if (!plc_async_tasks::BackUpBanksInRange(*archive, *supervisor)) {
        (void)CancelSession();
        return PlcCode::OutOfRange;
    }
    const SharedPtr<PLCApplyBackUpWorkItem> item = MakeShared<PLCApplyBackUpWorkItem>(*this);
    // The work item answers with the PLC's codes (2, 7, 8).
    const int32_t started = item && item->IsInstanced()
                                ? item->Start(supervisor, threadPool, ownerToken, force, borderMargin, archive)
                                : ApplyBackUpWorkItem::Refused;
    if (started != ApplyBackUpWorkItem::Started) {
        (void)CancelSession();
        return started;
    }
    if (!SetPendingWorkItem(SharedPtr<CancellablePromiseBase>(item), StopAtSessionEnd)) {
        RaiseConditionViolation("asyncTask == NULL", plc_async_tasks::Module, __LINE__);
    }
    Unlock();
    return PlcCode::Success;
}

void PLCInterface::FinalizeApplyBackUp(EndSessionContext& context, PlcBankStatus& result) {
    result.returnType = PlcCode::Success;
    result.status = PlcCode::NoStatus;
    result.name.clear();
    SharedPtr<CancellablePromiseBase> task;
    bool resolved = false;
    if (!AwaitTask(&plc_async_tasks::IsA<PLCApplyBackUpWorkItem>, AwaitCheck::None, task, resolved,
                   result.returnType)) {
        return;
    }
    auto& item = dynamic_cast<PLCApplyBackUpWorkItem&>(*task);
    if (!resolved || item.ReadState() != ApplyBackUpState::Completed) {
        (void)CancelSession(task);
        result.returnType = PlcCode::Failed;
        return;
    }
    // The session ends on the bank that the restored environment starts.
    const uint64_t startUpBank = item.ReadResult();
    if (startUpBank < ReservedArea::NumberOfBanks()) {
        (void)SetRunningJob(static_cast<int16_t>(startUpBank));
    }
    RunningDeviceStateSnapshot snapshot;
    result.returnType = EndSession(task, context, &snapshot);
    // A session that ended otherwise filled no snapshot: no status, no name.
    if (result.returnType == Done) {
        plc_async_tasks::FromSnapshot(snapshot, result);
    }
}

}  // namespace ORK710_NS
