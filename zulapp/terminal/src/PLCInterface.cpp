// The PLC interface: construction, build and tear-down, and the commands
// that answer at once (BNKST, GTRJB, GTDVCS, CLRBNK, CLRJBS, DLBF and the
// session commands CNGJB, MDFJB, EXTJB, STPAT, RSTDVC, ULBF). The
// asynchronous tasks are in PLCAsyncTasks.cpp.
#include "PLCInterface.hpp"

#include "Gos.h"
#include "JobStorage.hpp"
#include "LogPrint.h"
#include "ReservedArea.hpp"
#include "RunningJob.hpp"
#include "SensorWindow.hpp"

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::BytesBuffer;
using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::WaitToken;
using Socket = VivedOzuzoveDezezazudNs::Networking::Sockets::Socket;

namespace plc_interface {
namespace {

constexpr const char* Module = "PLCInterface";
// Stands in the name field of a reply when no bank accessor exists.
constexpr const char* EmptyBank = "Empty Bank";

// Valid indexes run from 0 to NumberOfBanks() - 1: with 32 banks, 31 passes and 32 does not. The
// sign is tested first, so the cast to unsigned sees no negative index.
bool IsBank(int16_t bankIndex) { return bankIndex >= 0 && static_cast<uint64_t>(bankIndex) < ReservedArea::NumberOfBanks(); }

// Gives a null pointer both when the allocation fails and when the state reports itself not
// instanced, so that later code needs just a null test.
SharedPtr<PLCInterfaceState> MakeState() {
    SharedPtr<PLCInterfaceState> state = MakeShared<PLCInterfaceState>();
    if (state && !state->IsInstanced()) {
        state.Reset();
    }
    return state;
}

// The name of a bank that must have one.
std::string NameOf(BankAccessorBase& bank, const char* contract) {
    std::string name;
    if (!bank.GetName(name)) {
        RaiseConditionViolation(contract, Module, __LINE__);
    }
    return name;
}

// Under the task's lock: asks it to stop; a final or already asked task is
// left alone, one that stops at once is handed off.
void RequestCancellation(CancellablePromiseBase& task) ZIDUD_NO_THREAD_SAFETY_ANALYSIS {
    SafeObjectLock lock(task);
    task.LockState();
    // TryCancel stands last, so it is called just for a task that is neither asked nor final. When
    // it returns false there is nothing to hand off, and the state lock is given back here.
    if (task.IsCancellationRequested() || task.IsInFinalState() || !task.TryCancel()) {
        task.UnlockState();
        return;
    }
    // There is no UnlockState on this path: Notify is entered with the state still locked, and the
    // guard is told to pass its lock on before that call.
    lock.PassOn();
    task.Notify();
}

}  // namespace
}  // namespace plc_interface

// ---- the object ----

PLCInterface::PLCInterface(const SharedPtr<WaitToken>& stopToken)
    : HierarchicalConfigurator("Generic Owner", std::nullopt),
      deviceState(plc_interface::MakeState()),
      waitToken(stopToken) {}

PLCInterface::~PLCInterface() {
    // Terminate is entered with the object lock held, and the block further down takes the lock
    // anew, so the order Lock, Terminate, clean-up must stay.
    Lock();
    (void)Terminate();
    // The pool may be the last reference (its workers are joined): let go of
    // it without the object lock.
    SharedPtr<ThreadPool> pool;
    {
        SafeObjectLock lock(*this);
        fileBuffer.Reset();
        pool = std::move(threadPool);
        connection.Reset();
    }
}

SharedPtr<IDeviceState> PLCInterface::GetDeviceState() {
    return deviceState ? SharedPtr<IDeviceState>(deviceState) : SharedPtr<IDeviceState>();
}

// Gathers the pool and the sensor area first and takes the object lock just to store them.
void PLCInterface::Build(const SharedPtr<Supervisor>& root) {
    HierarchicalConfigurator::Build(root);
    if (!root || !root->acquisition) {
        RaiseConditionViolation("supervisor->acquisition != NULL", plc_interface::Module, __LINE__);
    }
    // The workers get the midpoint of the allowed range: limits of 1 and 99 give 50, to which the
    // priority class is then or-ed.
    const uint32_t middle = (GOS_task_get_min_priority() + GOS_task_get_max_priority()) / 2;
    SharedPtr<ThreadPool> pool =
        root->GetSharedThreadPool(middle | GOS_PRIORITY_CLASS_NORMAL, GOS_get_configuration()->defaultCpuMask);
    RowColumn usable;
    RowColumn margin;
    (void)ComputeUsableSensorArea(root->acquisition, ReservedArea::TrainParams(),
                                  RowColumn{ReservedArea::FovRow(), ReservedArea::FovCol()}, usable, margin);
    SafeObjectLock lock(*this);
    // The swap leaves a former pool in the local, which was declared before the guard and is
    // therefore destroyed after the unlock.
    std::swap(threadPool, pool);
    usableSensorArea = usable;
    borderMargin = margin;
}

void PLCInterface::AttachConnection(const SharedPtr<Socket>& socket) {
    SafeObjectLock lock(*this);
    connection = socket;
}

int16_t PLCInterface::BankCount() {
    // Clamped because the count is answered as int16_t: 40000 banks would be given as 32767 and
    // not wrap to a negative number.
    return static_cast<int16_t>(std::min<uint64_t>(ReservedArea::NumberOfBanks(), INT16_MAX));
}

// On true the caller holds the object lock and must leave through EndSession, CancelSession or
// Unlock; on false the lock is already released and code tells why.
bool PLCInterface::OpenSession(int32_t& code) {
    Lock();
    code = StartSession();
    if (code != Done) {
        Unlock();
        return false;
    }
    return true;
}

int32_t PLCInterface::CheckJob(BankAccessorBase& bank, const SharedPtr<EnvironmentAccessorBase>& environment) {
    JobStorage& storage = *supervisor->jobStorage;
    const auto* running = dynamic_cast<RunningDeviceState*>(storage.runningState.Get());
    const RunningJobSite site{supervisor, &storage.DefaultsUnsafe(),
                              running != nullptr ? running->OutputToken() : SharedPtr<OwnerToken>()};
    return LoadRunningJob(site, bank, environment, nullptr);
}

// ---- the synchronous commands ----

void PLCInterface::GetBankStatus(int16_t bankIndex, PlcBankStatus& result) {
    result.returnType = PlcCode::Success;
    result.name.clear();
    if (!plc_interface::IsBank(bankIndex)) {
        result.returnType = PlcCode::OutOfRange;
        result.status = PlcCode::NoStatus;
        return;
    }
    SafeObjectLock lock(*this);
    // A bank under this interface's own modification answers like any
    // other, with the modification's status and name.
    SharedPtr<BankAccessorBase> bank;
    // A false return is a failed lookup. True with a null accessor is an empty bank, which is
    // answered as a success.
    if (!GetBankAccessor(static_cast<uint64_t>(bankIndex), bank)) {
        result.returnType = PlcCode::Failed;
        result.status = PlcCode::NoStatus;
        return;
    }
    if (!bank) {
        result.status = PlcJobStatus(NoBank);
        result.name = plc_interface::EmptyBank;
        return;
    }
    // The name is set before the environment is asked for, so NotConfigured and a failed check
    // still carry it.
    result.name = plc_interface::NameOf(*bank, "bankAccessor->GetName(response.name)");
    const SharedPtr<EnvironmentAccessorBase> environment = GetEnvironmentAccessor();
    if (!environment) {
        result.status = PlcJobStatus(NotConfigured);
        return;
    }
    const int32_t state = CheckJob(*bank, environment);
    // These three states are answers about the job and go out with Success. A different state
    // turns the reply into Failed without a status.
    if (state == Loaded || state == BankUnreadable || state == LoadedWithWarning) {
        result.status = PlcJobStatus(state);
    } else {
        result.returnType = PlcCode::Failed;
        result.status = PlcCode::NoStatus;
    }
}

void PLCInterface::GetRunningJob(PlcRunningJob& result) {
    result.returnType = PlcCode::Success;
    result.bankId = 0;
    result.name.clear();
    SafeObjectLock lock(*this);
    int32_t jobState;
    SharedPtr<BankAccessorBase> bank;
    if (IsSessionOpen()) {
        // During a session the reply describes the session's bank, checked afresh, and not the
        // running job's snapshot. bankId is filled in after the lookup, so a failed one answers 0.
        const int64_t sessionBank = CurrentBank();
        if (!GetBankAccessor(static_cast<uint64_t>(sessionBank), bank)) {
            result.returnType = PlcCode::Failed;
            result.status = PlcCode::NoStatus;
            return;
        }
        result.bankId = static_cast<int16_t>(sessionBank);
        const SharedPtr<EnvironmentAccessorBase> environment = bank ? GetEnvironmentAccessor() : SharedPtr<EnvironmentAccessorBase>();
        // The enumerators are wrapped as int32_t so that the arms of the conditional share the
        // type CheckJob returns. A missing bank takes precedence; the environment is not even
        // asked for then.
        jobState = !bank ? int32_t{NoBank} : !environment ? int32_t{NotConfigured} : CheckJob(*bank, environment);
    } else {
        const RunningDeviceStateSnapshot snapshot = Running().GetSnapshot();
        result.bankId = static_cast<int16_t>(snapshot.bankId);
        jobState = snapshot.jobState;
        bank = snapshot.bank;
    }
    result.status = PlcJobStatus(jobState);
    result.name =
        bank ? plc_interface::NameOf(*bank, "snapshot.bankAccessor->GetName(response.name)") : plc_interface::EmptyBank;
}

void PLCInterface::GetDeviceStatus(PlcDeviceStatus& result) {
    SafeObjectLock lock(*this);
    // A restore of a back-up cut short (the program stopped during it) is
    // answered 2 until a restore ends; the state keeps its meaning.
    result.returnType = supervisor->jobStorage && supervisor->jobStorage->RestoreInterrupted() ? PlcCode::Failed
                                                                                               : PlcCode::Success;
    if (IsSessionOpen()) {
        result.state = 1;
        return;
    }
    const SharedPtr<IDeviceState> current = supervisor->GetCurrentState();
    const SharedPtr<IDeviceState> running =
        supervisor->jobStorage ? SharedPtr<IDeviceState>(supervisor->jobStorage->runningState) : SharedPtr<IDeviceState>();
    // 0 means the current state is the running state. Both were converted to the same base pointer
    // type, so the addresses compare; testing current first makes two null pointers give 2, not 0.
    result.state = current && current.Get() == running.Get() ? 0 : 2;
}

bool PLCInterface::HoldsSession() {
    SafeObjectLock lock(*this);
    return IsSessionOpen() || HasPendingWorkItem();
}

int32_t PLCInterface::ClearBank(int16_t bankIndex, EndSessionContext& context) {
    if (!plc_interface::IsBank(bankIndex)) {
        return PlcCode::OutOfRange;
    }
    // Every refusal of the session is "already open" here.
    int32_t opened;
    if (!OpenSession(opened)) {
        return PlcCode::AlreadyOpen;
    }
    // A deletion ends in EndSession and a refusal in CancelSession; they take over the lock that
    // OpenSession left held.
    if (supervisor->jobStorage->DeleteBank(static_cast<uint64_t>(bankIndex), ownerToken)) {
        return EndSession(context);
    }
    SharedPtr<Bank> held;
    // A load that succeeds without a bank tells an empty bank from a failed deletion. This changes
    // just the log line: both are answered Failed.
    const bool empty = supervisor->jobStorage->Load(static_cast<uint64_t>(bankIndex), held) && !held;
    LogPrint(empty ? "PLC Interface: bank %d holds no job, nothing to clear" : "PLC Interface: bank %d could not be deleted",
             static_cast<int>(bankIndex));
    (void)CancelSession();
    return PlcCode::Failed;
}

int32_t PLCInterface::ClearJobs(EndSessionContext& context) {
    int32_t opened;
    if (!OpenSession(opened)) {
        return opened;
    }
    // RestoreDefault answers with a mask of the parts it restored, so the Jobs bits are tested
    // rather than the whole value.
    if ((supervisor->jobStorage->RestoreDefault(JobStorage::Jobs, ownerToken) & JobStorage::Jobs) != 0) {
        return EndSession(context);
    }
    (void)CancelSession();
    return PlcCode::Failed;
}

void PLCInterface::DownloadFile(PlcFileData& result) {
    SafeObjectLock lock(*this);
    // The reply shares the stored buffer. A later upload replaces the member, not the bytes, so
    // the reply keeps its data.
    if (fileBuffer) {
        result.returnType = PlcCode::Success;
        result.rawData = fileBuffer;
    } else {
        result.returnType = PlcCode::Failed;
        // An empty buffer instead of null, because WriteBinaryReply refuses a reply without one.
        result.rawData = MakeShared<BytesBuffer>();
    }
}

// ---- the session commands ----

void PLCInterface::ChangeJob(int16_t bankIndex, EndSessionContext& context, PlcBankStatus& result) {
    result.returnType = PlcCode::Success;
    result.status = PlcCode::NoStatus;
    result.name.clear();
    if (!plc_interface::IsBank(bankIndex)) {
        result.returnType = PlcCode::OutOfRange;
        return;
    }
    // From here on a failure leaves the status at NoStatus and the name empty; session codes are
    // passed on unchanged as the return code.
    if (int32_t opened; !OpenSession(opened)) {
        result.returnType = opened;
        return;
    }
    if (const int32_t code = LoadEnvironment(); code != Done) {
        (void)CancelSession();
        result.returnType = code;
        return;
    }
    // The bank also runs after a restart.
    EnvironmentModification()->SetStartUpBank(static_cast<uint64_t>(bankIndex));
    SharedPtr<CancellablePromiseBase> stopped;
    // What Commit leaves in stopped is dealt with on either outcome: after a failure StopWorkItem
    // gets it once the session is cancelled, after a success EndSession does.
    if (const int32_t code = Commit(stopped); code != Done) {
        SharedPtr<CancellablePromiseBase> discarded;
        (void)DiscardModifications(discarded);
        (void)CancelSession(discarded);
        StopWorkItem(std::move(stopped));
        result.returnType = code;
        return;
    }
    (void)SetRunningJob(bankIndex);
    RunningDeviceStateSnapshot snapshot;
    result.returnType = EndSession(stopped, context, &snapshot);
    if (result.returnType != Done) {
        return;
    }
    result.status = PlcJobStatus(snapshot.jobState);
    result.name = snapshot.bank ? plc_interface::NameOf(*snapshot.bank, "snapshot.bankAccessor->GetName(response.name)")
                                : plc_interface::EmptyBank;
}

int32_t PLCInterface::ModifyJob(int16_t bankIndex) {
    if (!plc_interface::IsBank(bankIndex)) {
        return PlcCode::OutOfRange;
    }
    int32_t opened;
    if (!OpenSession(opened)) {
        return opened;
    }
    // On success the object lock is released but the session stays open, so that later commands
    // can go on with the loaded job. The tests before LoadJob keep it from running over a pending
    // task or an existing modification.
    if (IsSessionOpen() && !HasPendingWorkItem() && !HasJobModification() && LoadJob(bankIndex) == Done) {
        Unlock();
        return PlcCode::Success;
    }
    // An empty bank, or a store that refuses the modification.
    (void)CancelSession();
    return PlcCode::Failed;
}

int32_t PLCInterface::ExitJob() {
    Lock();
    if (!IsSessionOpen()) {
        Unlock();
        return PlcCode::NoSession;
    }
    // Without a job modification the session is left open and the answer is NothingToActOn.
    if (HasJobModification()) {
        return CancelSession();
    }
    Unlock();
    return PlcCode::NothingToActOn;
}

int32_t PLCInterface::StopAsyncTask() {
    // The object lock is held when RequestCancellation takes the task's lock, so the order is
    // interface first, task second.
    SafeObjectLock lock(*this);
    if (!IsSessionOpen() || !HasPendingWorkItem()) {
        return PlcCode::NoTask;
    }
    // The task stays recorded; its finalize command concludes it.
    plc_interface::RequestCancellation(*PendingWorkItem());
    return PlcCode::Success;
}

int32_t PLCInterface::ResetDevice(EndSessionContext& context) {
    int32_t opened;
    if (!OpenSession(opened)) {
        return opened;
    }
    constexpr auto everything =
        static_cast<JobStorage::RestoreDefaultEnum>(JobStorage::Jobs | JobStorage::EnvironmentStore | JobStorage::KeyValueStore);
    const int32_t restored = supervisor->jobStorage->RestoreDefault(everything, ownerToken);
    // The session ends either way; a restore that left a part out is no success.
    const int32_t ended = EndSession(context);
    if (restored != everything) {
        LogPrint("PLC Interface: the defaults were restored only in part (mask %d)", restored);
        return PlcCode::Failed;
    }
    return ended;
}

int32_t PLCInterface::UploadFile(const SharedPtr<BytesBuffer>& data) {
    // Null data is stored as an empty buffer, made before the lock is taken; DownloadFile then
    // answers Success with zero bytes.
    SharedPtr<BytesBuffer> file = data ? data : MakeShared<BytesBuffer>();
    SafeObjectLock lock(*this);
    fileBuffer = std::move(file);
    return PlcCode::Success;
}

// ---- the server's factory ----

SharedPtr<IPLCOperations> CreatePlcInterface(const SharedPtr<WaitToken>& stopToken, const SharedPtr<Supervisor>& root) {
    // The constructor cannot report a failure, so the object and its state are tested before
    // Build. An empty pointer tells the caller that there is no interface.
    SharedPtr<PLCInterface> plc = MakeShared<PLCInterface>(stopToken);
    if (!plc || !plc->IsInstanced() || !plc->State()) {
        return {};
    }
    plc->Build(root);
    return SharedPtr<IPLCOperations>(plc);
}

}  // namespace ORK710_NS
