/*
 * Carries one client's configuration session, from taking over the device to giving it back.
 * StartSession owns the Supervisor and the job store and makes the configurator's own state
 * current; LoadJob, NewJob and LoadEnvironment then open modifications that are committed or
 * dropped as a configuration. Ending, cancelling or terminating the session returns the device to
 * the running state. Two ownership counters, shared with the key/value modification, decide which
 * objects may be released. Work items are taken out of their slot under the lock but stopped after
 * it is released, and ownership is given back last.
 */
#include "HierarchicalConfigurator.hpp"

#include "Acquisition.hpp"
#include "JobStorage.hpp"
#include "LogPrint.h"
#include "ReservedArea.hpp"
#include "ThreadPool.hpp"

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::SafeObjectLock;

namespace hierarchical_configurator {
namespace {

constexpr const char* ConfiguratorModule = "HierarchicalConfigurator";
// These texts name the broken contract when SwitchToRunning has to raise. The second one also
// serves Terminate and the fallback after a failed reset.
constexpr const char* EndSessionSwitch =
    "supervisor->SwitchCurrentState(supervisor->jobStorage->runningState, dummyState, "
    "sessionEndingSnapshot.ownerTermination) == true";
constexpr const char* CancelSessionSwitch =
    "supervisor->SwitchCurrentState(supervisor->jobStorage->runningState, dummyState, "
    "snapshot.ownerTermination) == true";

// CancellablePromise::Cancel for any cancellable promise: a final or
// already asked item is left alone; one that stops at once is handed off.
void CancelPromise(CancellablePromiseBase& item) ZIDUD_NO_THREAD_SAFETY_ANALYSIS {
    // The object lock is taken before the state lock, and both are held while the item's state is
    // examined.
    SafeObjectLock lock(item);
    item.LockState();
    // TryCancel acts on the item, so it stands last and runs just for an item that is neither
    // final nor already asked to stop.
    if (item.IsCancellationRequested() || item.IsInFinalState() || !item.TryCancel()) {
        item.UnlockState();
        return;
    }
    // Unlike the early return, this path does not call UnlockState: Notify takes over from here.
    lock.PassOn();
    item.Notify();
}

// Answers null when the store or its running state is missing, where Running() raises. Callers can
// therefore compare the result with the current state and decide for themselves.
SharedPtr<IDeviceState> RunningStateOf(const Supervisor& root) {
    if (!root.jobStorage || !root.jobStorage->runningState) {
        return SharedPtr<IDeviceState>();
    }
    return SharedPtr<IDeviceState>(root.jobStorage->runningState);
}

}  // namespace
}  // namespace hierarchical_configurator

// An empty termination is valid and does nothing, so callers can execute it without asking whether
// there was anything to release.
void OwnerTermination::Execute() const {
    if (token && !objects.empty()) {
        token->Release(objects.begin(), objects.end());
    }
}

// One token serves the whole life of the configurator. The session and the key/value modification
// both own through it, which is why the counters are needed to tell their shares apart.
HierarchicalConfigurator::HierarchicalConfigurator(const char* ownerName, std::optional<std::string> client)
    : ownerToken(MakeShared<OwnerToken>(ownerName)), clientId(std::move(client)) {}

HierarchicalConfigurator::~HierarchicalConfigurator() = default;

void HierarchicalConfigurator::Build(const SharedPtr<Supervisor>& root) {
    SafeObjectLock lock(*this);
    if (supervisor.Get() != root.Get()) {
        supervisor = root;
    }
}

// Raises if the store or a running state of the expected type is missing, so the returned
// reference needs no test.
RunningDeviceState& HierarchicalConfigurator::Running() const {
    if (!supervisor || !supervisor->jobStorage) {
        RaiseConditionViolation("supervisor->jobStorage != NULL", hierarchical_configurator::ConfiguratorModule,
                                __LINE__);
    }
    auto* running = dynamic_cast<RunningDeviceState*>(supervisor->jobStorage->runningState.Get());
    if (running == nullptr) {
        RaiseConditionViolation("supervisor->jobStorage->runningState != NULL",
                                hierarchical_configurator::ConfiguratorModule, __LINE__);
    }
    return *running;
}

bool HierarchicalConfigurator::IsValidBank(int64_t bankIndex) const {
    // Compared unsigned: a negative index is out of range.
    return static_cast<uint64_t>(bankIndex) < ReservedArea::NumberOfBanks();
}

// ---- ownership ----

void HierarchicalConfigurator::AddReleasedObjects(OwnerTermination& termination, bool whenUncounted) {
    // With whenUncounted the objects whose counter is 0 are chosen, which suits a caller that has
    // already given up its share. Without it the objects still counted are chosen, for Terminate,
    // which gives up everything. Example: a session with an open key/value modification counts
    // Supervisor 1 and store 2; after the session's decrement they are 0 and 1, so just the
    // Supervisor is released.
    const bool supervisorOut = whenUncounted ? supervisorOwnerships == 0 : supervisorOwnerships != 0;
    const bool storageOut = whenUncounted ? jobStorageOwnerships == 0 : jobStorageOwnerships != 0;
    if (!supervisorOut && !storageOut) {
        return;
    }
    // The token is set when there is something to release. A termination without a token therefore
    // means that nothing changes hands.
    termination.token = ownerToken;
    if (supervisorOut) {
        termination.objects.push_back(SharedPtr<IOwningInitiziator>(supervisor));
    }
    if (storageOut) {
        termination.objects.push_back(SharedPtr<IOwningInitiziator>(supervisor->jobStorage));
    }
}

// Ownership is taken first and the state switched second. The bank, the flag and the counters are
// written after both have succeeded, so the failure path below can still rely on the old counters.
int32_t HierarchicalConfigurator::StartSession() {
    if ((sessionFlags & SessionOpen) != 0) {
        return AlreadyOpen;
    }
    if (!supervisor || !supervisor->jobStorage) {
        RaiseConditionViolation("supervisor->jobStorage != NULL", hierarchical_configurator::ConfiguratorModule,
                                __LINE__);
    }
    const SharedPtr<IOwningInitiziator> device[] = {SharedPtr<IOwningInitiziator>(supervisor),
                                                    SharedPtr<IOwningInitiziator>(supervisor->jobStorage)};
    // The range form covers both objects in one request. A refusal answers NoSession and leaves
    // nothing to undo here.
    if (!ownerToken->TryOwn(std::begin(device), std::end(device))) {
        return NoSession;
    }
    // Only the running state hands the device over: another configurator,
    // the PLC or the front panel keeps it.
    const SharedPtr<IDeviceState> current = supervisor->GetCurrentState();
    const SharedPtr<IDeviceState> running = hierarchical_configurator::RunningStateOf(*supervisor);
    // The test of current keeps two null pointers from passing as a match.
    if (current && current.Get() == running.Get()) {
        const SharedPtr<IDeviceState> own = GetDeviceState();
        SharedPtr<IDeviceState> previous;
        if (own && supervisor->SwitchCurrentState(own, previous, ownerToken)) {
            // The session starts with the bank that was running. SetRunningJob may change it, and
            // EndSession switches the running state to the value it then holds.
            currentBank = static_cast<int64_t>(Running().GetSnapshot().bankId);
            sessionFlags |= SessionOpen;
            ++supervisorOwnerships;
            ++jobStorageOwnerships;
            return Done;
        }
    }
    // What another use (the key/value modification) counts stays owned.
    OwnerTermination termination;
    // The counters were not raised, so 0 means that nobody else uses the object. With a key/value
    // modification open the store counts 1 and stays owned, while the Supervisor is released.
    AddReleasedObjects(termination, true);
    termination.Execute();
    return Refused;
}

// Empties the slot if the item's policy contains one of the given flags; otherwise it answers null
// and the item stays pending. The item is returned and not stopped here, because stopping waits
// and the callers still hold the lock.
SharedPtr<CancellablePromiseBase> HierarchicalConfigurator::TakePendingWithPolicy(uint32_t policy) {
    SharedPtr<CancellablePromiseBase> item;
    if (pendingWorkItem && (pendingWorkItem->releasePolicy & policy) != 0) {
        item = pendingWorkItem->item;
        pendingWorkItem.reset();
    }
    return item;
}

// Moves what the ending still needs into the snapshot and clears the session's fields, so the
// remaining steps can run without the lock.
void HierarchicalConfigurator::CloseSession(SessionEndingSnapshot& snapshot) {
    snapshot.stoppedItem = TakePendingWithPolicy(StopAtSessionEnd);
    // The bank and the reset request must be copied before they are cleared below.
    snapshot.currentBank = currentBank;
    snapshot.switchToRunning = true;
    snapshot.reset = resetOnSessionEnd;
    // The write transactions are abandoned: nothing reaches the store.
    onFlightEnviromentModification.Reset();
    onFlightJobModification.Reset();
    currentBank = -1;
    sessionFlags &= ~SessionOpen;
    resetOnSessionEnd = false;
    // The decrements must precede AddReleasedObjects, which looks for counters that have reached
    // 0.
    --supervisorOwnerships;
    --jobStorageOwnerships;
    AddReleasedObjects(snapshot.ownerTermination, true);
    SessionClosing();
}

// Must be called without the object lock, since it waits for the item to end. An empty pointer is
// accepted, so callers need not check whether they took an item.
void HierarchicalConfigurator::StopWorkItem(SharedPtr<CancellablePromiseBase> item) {
    if (!item) {
        return;
    }
    // The cancellation comes before the wait; otherwise the wait would last for the item's normal
    // run.
    hierarchical_configurator::CancelPromise(*item);
    (void)AwaitItem(*item, -1, nullptr, nullptr);
    item.Reset();
}

VivedOzuzoveDezezazudNs::PromiseWaitResult HierarchicalConfigurator::AwaitItem(VivedOzuzoveDezezazudNs::PromiseBase& item,
                                                                             long timeoutUs,
                                                                             VivedOzuzoveDezezazudNs::WaitToken* token,
                                                                             const void* owner) {
    // WaitBlocking decides how long each call of the lambda waits, so the item is given us and not
    // the full timeoutUs.
    return ThreadPool::WaitBlocking(timeoutUs, owner, [&](long us) { return item.Wait(us, token); });
}

// Makes the running state current again with the session's token. It must run before the
// termination is executed, while that token still owns the device.
void HierarchicalConfigurator::SwitchToRunning(const SharedPtr<Supervisor>& root, const OwnerTermination& termination,
                                               const char* contract, int line) {
    SharedPtr<IDeviceState> dummyState;
    const SharedPtr<IDeviceState> running = hierarchical_configurator::RunningStateOf(*root);
    // A termination that releases nothing has no token, so the configurator's own token is used
    // instead.
    if (root->ReturnToState(running, dummyState, termination.token ? termination.token : ownerToken)) {
        return;
    }
    // A running job that cannot start (its mode refused the devices) leaves
    // the running state current but stopped, as at boot: the session ends
    // as usual and a later session or switch can start it again.
    if (running && root->GetCurrentState().Get() == running.Get()) {
        LogPrint("Configuration: the running job could not start at the session's end");
        return;
    }
    // Reached when another state than the running one is still current, or when there is no
    // running state at all. The caller's contract text and line identify which ending failed.
    RaiseConditionViolation(contract, hierarchical_configurator::ConfiguratorModule, line);
}

int32_t HierarchicalConfigurator::EndSession(EndSessionContext& context, RunningDeviceStateSnapshot* snapshot) {
    return EndSessionWith(SharedPtr<CancellablePromiseBase>(), context, snapshot);
}

int32_t HierarchicalConfigurator::EndSession(const SharedPtr<CancellablePromiseBase>& callerItem,
                                             EndSessionContext& context, RunningDeviceStateSnapshot* snapshot) {
    return EndSessionWith(callerItem, context, snapshot);
}

// Expects the object lock to be held and releases it on both paths, so the caller must not touch
// guarded fields afterwards. It returns false when no session was open.
bool HierarchicalConfigurator::CloseAndStop(SharedPtr<CancellablePromiseBase> callerItem,
                                            SessionEndingSnapshot& snapshot, SharedPtr<Supervisor>& root) {
    // The caller's item is stopped even without a session, because the caller has handed it over.
    if ((sessionFlags & SessionOpen) == 0) {
        Unlock();
        StopWorkItem(std::move(callerItem));
        return false;
    }
    snapshot.callerItem = std::move(callerItem);
    CloseSession(snapshot);
    // The Supervisor is copied while the lock is still held, since the callers go on without it.
    // The call of Running() that follows raises now if the running state is missing, before any
    // item is stopped.
    root = supervisor;
    (void)Running();
    Unlock();
    // Both items are stopped before the callers switch states, so the work has ended when the
    // running job takes over.
    StopWorkItem(std::move(snapshot.stoppedItem));
    StopWorkItem(std::move(snapshot.callerItem));
    return true;
}

int32_t HierarchicalConfigurator::EndSessionWith(SharedPtr<CancellablePromiseBase> callerItem,
                                                 EndSessionContext& context, RunningDeviceStateSnapshot* output) {
    SessionEndingSnapshot snapshot;
    SharedPtr<Supervisor> root;
    if (!CloseAndStop(std::move(callerItem), snapshot, root)) {
        return NoSession;
    }
    // On this path the running state is not resumed, output is not written and ownership is kept.
    // The termination moves to the context for ExecuteOwnerTermination to use.
    if (snapshot.reset) {
        // The device stays in this state until the reset; the driver carries
        // it out once the reply is written.
        context.resetRequested = true;
        context.ownerTermination = snapshot.ownerTermination;
        return Done;
    }
    // A failed cast of a reference throws, but CloseAndStop has already checked the type of this
    // object through Running().
    RunningDeviceState& running = dynamic_cast<RunningDeviceState&>(*root->jobStorage->runningState);
    // The bank first, so that the running state starts on the session's bank.
    if (snapshot.currentBank != -1) {
        const SharedPtr<OwnerToken>& token =
            snapshot.ownerTermination.token ? snapshot.ownerTermination.token : ownerToken;
        if (!running.SwitchCurrentBank(static_cast<uint64_t>(snapshot.currentBank), output, token)) {
            RaiseConditionViolation(
                "supervisor->jobStorage->runningState->SwitchCurrentBank(sessionEndingSnapshot.currentBank, "
                "snapshot, sessionEndingSnapshot.ownerTermination) == true",
                hierarchical_configurator::ConfiguratorModule, __LINE__);
        }
    } else if (output != nullptr) {
        *output = running.GetSnapshot();
    }
    SwitchToRunning(root, snapshot.ownerTermination, hierarchical_configurator::EndSessionSwitch, __LINE__);
    // Ownership goes last. Released earlier, the device could be taken by another configurator
    // before the running state is back.
    snapshot.ownerTermination.Execute();
    return Done;
}

int32_t HierarchicalConfigurator::CancelSession() { return CancelSessionWith(SharedPtr<CancellablePromiseBase>()); }

int32_t HierarchicalConfigurator::CancelSession(const SharedPtr<CancellablePromiseBase>& callerItem) {
    return CancelSessionWith(callerItem);
}

// Follows EndSessionWith without the bank switch, so the running state resumes on the bank it
// already had.
int32_t HierarchicalConfigurator::CancelSessionWith(SharedPtr<CancellablePromiseBase> callerItem) {
    SessionEndingSnapshot snapshot;
    SharedPtr<Supervisor> root;
    if (!CloseAndStop(std::move(callerItem), snapshot, root)) {
        return NoSession;
    }
    // The session's bank and a requested reset are dropped.
    SwitchToRunning(root, snapshot.ownerTermination, hierarchical_configurator::CancelSessionSwitch, __LINE__);
    snapshot.ownerTermination.Execute();
    return Done;
}

// Second half of EndSession, to be called with the code that EndSession answered. Any code but
// Done means that no session was ended, so there is nothing to release.
void HierarchicalConfigurator::ExecuteOwnerTermination(int32_t code, EndSessionContext& context) {
    if (code != Done) {
        return;
    }
    if (context.resetRequested) {
        SharedPtr<Supervisor> root;
        {
            // The lock covers just the copy of the pointer. The reset and the switch to the
            // running state happen without it.
            SafeObjectLock lock(*this);
            root = supervisor;
        }
        // After a successful reset request the objects are not released here; the token has gone
        // to SafeReset.
        if (root && root->SafeReset(context.ownerTermination.token)) {
            return;
        }
        // A reset the platform cannot carry out (no init control, no reboot
        // right) must not leave the device without a running job.
        LogPrint("Configuration: the reset requested at the session's end failed; the running job resumes");
        if (root) {
            SwitchToRunning(root, context.ownerTermination, hierarchical_configurator::CancelSessionSwitch, __LINE__);
        }
    }
    // Reached after a failed reset, to give the device back, and without a reset. In the latter
    // case EndSession has already released the objects and this termination is empty.
    context.ownerTermination.Execute();
}

// Expects the object lock to be held and releases it on both paths. True means that nothing was
// owned; false means that ownership was held and has been given back here.
bool HierarchicalConfigurator::Terminate() {
    SessionClosing();
    if (supervisorOwnerships == 0 && jobStorageOwnerships == 0) {
        Unlock();
        return true;
    }
    SessionEndingSnapshot snapshot;
    // The item is taken whatever its policy says, unlike in TakePendingWithPolicy, because nothing
    // survives the termination.
    if (pendingWorkItem) {
        snapshot.stoppedItem = pendingWorkItem->item;
        pendingWorkItem.reset();
    }
    onFlightEnviromentModification.Reset();
    onFlightJobModification.Reset();
    onFlightKeyValueModification.Reset();
    sessionFlags = 0;
    currentBank = -1;
    resetOnSessionEnd = false;
    // The counters must still hold their values here: the call picks the objects with a count
    // other than 0, and the counters are cleared further down.
    AddReleasedObjects(snapshot.ownerTermination, false);
    // Only a session holds the Supervisor and has its state current; a
    // key/value modification alone gives back the store and switches
    // nothing (another client's state may be current).
    const bool sessionHeld = supervisorOwnerships != 0;
    supervisorOwnerships = 0;
    jobStorageOwnerships = 0;
    const SharedPtr<Supervisor> root = supervisor;
    Unlock();
    StopWorkItem(std::move(snapshot.stoppedItem));
    if (sessionHeld) {
        // The switch needs the token's ownership, so it comes before the termination is executed.
        SwitchToRunning(root, snapshot.ownerTermination, hierarchical_configurator::CancelSessionSwitch, __LINE__);
    }
    snapshot.ownerTermination.Execute();
    return false;
}

// ---- session methods ----

int32_t HierarchicalConfigurator::SetRunningJob(int16_t bankIndex) {
    if ((sessionFlags & SessionOpen) == 0) {
        return NoSession;
    }
    if (!IsValidBank(bankIndex)) {
        return InvalidArgument;
    }
    currentBank = bankIndex;
    return Done;
}

// Sets a mark that CloseSession copies into its snapshot. EndSession acts on it, while
// CancelSession ignores it.
int32_t HierarchicalConfigurator::Reset() {
    if ((sessionFlags & SessionOpen) == 0) {
        return NoSession;
    }
    resetOnSessionEnd = true;
    return Done;
}

int32_t HierarchicalConfigurator::LoadJob(int16_t bankIndex) {
    if ((sessionFlags & SessionOpen) == 0) {
        return NoSession;
    }
    // One job modification can be open at a time: a second LoadJob answers Busy until the first is
    // committed or discarded. A pending work item blocks the load as well.
    if (pendingWorkItem || onFlightJobModification) {
        return Busy;
    }
    if (!IsValidBank(bankIndex)) {
        return InvalidArgument;
    }
    SharedPtr<BankUpdate> update;
    if (!supervisor->jobStorage->ModifyBank(static_cast<uint64_t>(bankIndex), update) || !update) {
        return Refused;
    }
    // LoadJob stores a BankUpdate and NewJob a BankFill in the same field, so the other methods
    // need not know whether the job existed before.
    onFlightJobModification = update;
    return Done;
}

int32_t HierarchicalConfigurator::LoadEnvironment() {
    if ((sessionFlags & SessionOpen) == 0) {
        return NoSession;
    }
    // A loaded job does not block this call. The environment and the job may be open together, and
    // Commit then stores them in one step.
    if (pendingWorkItem || onFlightEnviromentModification) {
        return Busy;
    }
    SharedPtr<EnvironmentUpdate> update = supervisor->jobStorage->ModifyEnvironment();
    if (!update) {
        return Refused;
    }
    onFlightEnviromentModification = update;
    return Done;
}

// The arguments are checked before the session, unlike in LoadJob: a bad exposure time answers
// InvalidArgument even when no session is open.
int32_t HierarchicalConfigurator::NewJob(int16_t bankIndex, RowColumn shape, RowColumn sensorAnchor,
                                         const BankPhotometry& photometry, int32_t readingDistance) {
    if (!supervisor || !supervisor->acquisition) {
        RaiseConditionViolation("supervisor->acquisition != NULL", hierarchical_configurator::ConfiguratorModule,
                                __LINE__);
    }
    Acquisition& acquisition = *supervisor->acquisition;
    // The signs are tested before the casts, which would turn -1 into 4294967295 and leave the
    // range check to judge a value the client did not send.
    if (photometry.gain < 0 || photometry.gainIncreasing < 0 || photometry.exposureTime < 0 ||
        !acquisition.IsPhotometryValid(AcquisitionPhotometry{static_cast<uint32_t>(photometry.gain),
                                                             static_cast<uint32_t>(photometry.gainIncreasing),
                                                             static_cast<uint32_t>(photometry.exposureTime)})) {
        return InvalidArgument;
    }
    if (readingDistance < 0 || !acquisition.IsReadingDistanceValid(static_cast<uint32_t>(readingDistance))) {
        return InvalidArgument;
    }
    if (!IsValidBank(bankIndex)) {
        return InvalidArgument;
    }
    if ((sessionFlags & SessionOpen) == 0) {
        return NoSession;
    }
    if (pendingWorkItem || onFlightJobModification) {
        return Busy;
    }
    // The new bank is held as an open modification, so it has to pass through Commit like an
    // edited one, and discarding the configuration drops it.
    SharedPtr<BankFill> fill = supervisor->jobStorage->FillBank(static_cast<uint64_t>(bankIndex), sensorAnchor, shape,
                                                                photometry, readingDistance);
    if (!fill) {
        return Refused;
    }
    onFlightJobModification = fill;
    return Done;
}

// Remembers which samples the next Commit of this job must leave out. Commit compares the job, so
// the list has no effect on another modification.
void HierarchicalConfigurator::SetRejectedSamples(const SharedPtr<BankModifierBase>& job, std::vector<uint64_t> ids) {
    rejectedJob = job;
    rejectedSamples = std::move(ids);
}

// Needs the object lock. The item handed out in stopped must be stopped by the caller after the
// lock is released.
int32_t HierarchicalConfigurator::Commit(SharedPtr<CancellablePromiseBase>& stopped) {
    // The pending item is taken before the test below, so it is stopped even when there is nothing
    // to commit and the answer is Refused.
    stopped = TakePendingWithPolicy(StopAtConfigurationEnd);
    if (!onFlightEnviromentModification && !onFlightJobModification) {
        return Refused;
    }
    // The samples a failed training of this job did not learn stay out of
    // the store (a job edited since by another modification keeps its own).
    const SharedPtr<BankModifierBase> rejectedIn = rejectedJob.Lock();
    // The list is used up by this attempt, whether or not it matches the loaded job and whether or
    // not the commit succeeds.
    const std::vector<uint64_t> rejected = std::move(rejectedSamples);
    rejectedSamples.clear();
    rejectedJob.Reset();
    // The first term keeps an expired job reference from matching an empty modification, since
    // both would be null.
    if (onFlightJobModification && rejectedIn.Get() == onFlightJobModification.Get()) {
        std::string left;
        for (const uint64_t id : rejected) {
            BankSample removed;
            // An id that the job no longer holds is passed over, so the message lists just the
            // samples removed now, for example "3, 7".
            if (onFlightJobModification->RemoveSample(id, removed)) {
                left += (left.empty() ? "" : ", ") + std::to_string(id);
            }
        }
        if (!left.empty()) {
            LogPrint("Configuration: bank %llu is stored without samples %s, which its failed training did not learn",
                     static_cast<unsigned long long>(onFlightJobModification->BankId()), left.c_str());
        }
    }
    bool committed;
    if (!onFlightJobModification) {
        committed = static_cast<bool>(onFlightEnviromentModification->Commit(ownerToken));
    } else if (!onFlightEnviromentModification) {
        committed = static_cast<bool>(onFlightJobModification->Commit(ownerToken));
    } else {
        SharedPtr<Environment> dummyEnv;
        SharedPtr<Bank> dummyjob;
        // With both parts open the store gets them in one call, because committing one after the
        // other could leave a job stored without the environment it was edited with. The two
        // output objects are not used.
        committed = supervisor->jobStorage->Commit(*onFlightEnviromentModification, *onFlightJobModification,
                                                   dummyEnv, dummyjob, ownerToken);
    }
    if (committed) {
        onFlightEnviromentModification.Reset();
        onFlightJobModification.Reset();
        return Done;
    }
    // The session's token owns the store, so a refusal is the store's own.
    // One on content (required values never written, an environment that
    // would not read back) leaves the transaction open: the edits stay
    // loaded, to be mended and committed again or cancelled. A part that was
    // committed, or whose write failed (full map, I/O error), has no
    // transaction any more and is let go.
    const bool environmentKept = onFlightEnviromentModification && onFlightEnviromentModification->IsOpen();
    const bool jobKept = onFlightJobModification && onFlightJobModification->IsOpen();
    if (onFlightEnviromentModification && !environmentKept) {
        onFlightEnviromentModification.Reset();
    }
    if (onFlightJobModification && !jobKept) {
        onFlightJobModification.Reset();
    }
    LogPrint("Configuration: the store refused the commit; environment edits %s, job edits %s",
             environmentKept ? "kept" : "none kept", jobKept ? "kept" : "none kept");
    return Refused;
}

// Needs the object lock, and its caller stops the item handed out. Refused means that neither
// modification was open, though an item may have been taken all the same.
int32_t HierarchicalConfigurator::DiscardModifications(SharedPtr<CancellablePromiseBase>& stopped) {
    stopped = TakePendingWithPolicy(StopAtConfigurationEnd);
    // An open job takes the environment edits with it. The second branch covers a configuration in
    // which just the environment was loaded.
    if (onFlightJobModification) {
        onFlightJobModification.Reset();
        onFlightEnviromentModification.Reset();
        return Done;
    }
    if (onFlightEnviromentModification) {
        onFlightEnviromentModification.Reset();
        return Done;
    }
    return Refused;
}

int32_t HierarchicalConfigurator::CancelConfiguration(SharedPtr<CancellablePromiseBase>& stopped) {
    if ((sessionFlags & SessionOpen) == 0) {
        return NoSession;
    }
    return DiscardModifications(stopped);
}

int32_t HierarchicalConfigurator::EndConfiguration() {
    SharedPtr<CancellablePromiseBase> stopped;
    int32_t code;
    {
        // The session test and the commit share one lock, so the session cannot end between them.
        // The lock is gone before StopWorkItem, which waits.
        SafeObjectLock lock(*this);
        code = (sessionFlags & SessionOpen) == 0 ? NoSession : Commit(stopped);
    }
    StopWorkItem(std::move(stopped));
    return code;
}

int32_t HierarchicalConfigurator::CancelConfiguration() {
    SharedPtr<CancellablePromiseBase> stopped;
    int32_t code;
    {
        SafeObjectLock lock(*this);
        // Calls the overload that expects the lock and leaves the stopping to its caller.
        code = CancelConfiguration(stopped);
    }
    StopWorkItem(std::move(stopped));
    return code;
}

// ---- views ----

SharedPtr<EnvironmentAccessorBase> HierarchicalConfigurator::GetEnvironmentAccessor() {
    // Readers inside the configuration see their own edits before these are committed.
    // GetActualEnvironmentAccessor goes straight to the stored environment.
    if (onFlightEnviromentModification) {
        return SharedPtr<EnvironmentAccessorBase>(onFlightEnviromentModification);
    }
    return GetActualEnvironmentAccessor();
}

SharedPtr<EnvironmentAccessorBase> HierarchicalConfigurator::GetActualEnvironmentAccessor() {
    return SharedPtr<EnvironmentAccessorBase>(supervisor->jobStorage->GetEnvironment());
}

bool HierarchicalConfigurator::GetBankAccessor(uint64_t bankIndex, SharedPtr<BankAccessorBase>& bank) {
    // The open modification stands in for its own bank. Requests for other banks are read from the
    // store.
    if (onFlightJobModification && onFlightJobModification->BankId() == bankIndex) {
        bank = onFlightJobModification;
        return true;
    }
    return GetActualBankAccessor(bankIndex, bank);
}

bool HierarchicalConfigurator::GetActualBankAccessor(uint64_t bankIndex, SharedPtr<BankAccessorBase>& bank) {
    // The index is checked before the store is asked, so a bank out of range answers false without
    // a load.
    if (bankIndex >= ReservedArea::NumberOfBanks()) {
        return false;
    }
    SharedPtr<Bank> stored;
    if (!supervisor->jobStorage->Load(bankIndex, stored)) {
        return false;
    }
    bank = stored;
    return true;
}

// Looks in three places in turn: the open modification, then the session's bank in the store, then
// the job of the running state. On false, bank is left as the caller passed it.
bool HierarchicalConfigurator::GetJobAccessor(SharedPtr<BankAccessorBase>& bank) {
    if (onFlightJobModification) {
        bank = onFlightJobModification;
        return true;
    }
    if ((sessionFlags & SessionOpen) != 0) {
        SharedPtr<Bank> stored;
        // currentBank may have been changed by SetRunningJob, so this is the bank the session will
        // end on and not necessarily the one now running.
        if (!supervisor->jobStorage->Load(static_cast<uint64_t>(currentBank), stored)) {
            return false;
        }
        bank = stored;
        return true;
    }
    const RunningDeviceStateSnapshot snapshot = Running().GetSnapshot();
    if (snapshot.jobState == NotConfigured) {
        return false;
    }
    bank = snapshot.bank;
    return true;
}

// Reports the job of the running state and passes over both open edits and the session's choice of
// bank.
bool HierarchicalConfigurator::GetActualJobAccessor(SharedPtr<BankAccessorBase>& bank) {
    const RunningDeviceStateSnapshot snapshot = Running().GetSnapshot();
    if (snapshot.jobState == NotConfigured) {
        return false;
    }
    bank = snapshot.bank;
    return true;
}

// ---- pending work item ----

SharedPtr<CancellablePromiseBase> HierarchicalConfigurator::PendingWorkItem() const {
    return pendingWorkItem ? pendingWorkItem->item : SharedPtr<CancellablePromiseBase>();
}

// An occupied slot is not overwritten, since the item in it would then no longer be found and
// stopped. False also answers a null item, so a filled slot holds a real item.
bool HierarchicalConfigurator::SetPendingWorkItem(const SharedPtr<CancellablePromiseBase>& item,
                                                  uint32_t releasePolicy) {
    if (pendingWorkItem || !item) {
        return false;
    }
    pendingWorkItem = PendingWorkItemRecord{item, releasePolicy};
    return true;
}

// The finalize methods wait without the lock, and by the time they return the slot may be empty or
// hold another item. The comparison makes sure that they take out just the item they waited for.
SharedPtr<CancellablePromiseBase> HierarchicalConfigurator::TakePendingWorkItem(const CancellablePromiseBase* item) {
    SharedPtr<CancellablePromiseBase> taken;
    if (pendingWorkItem && pendingWorkItem->item.Get() == item) {
        taken = pendingWorkItem->item;
        pendingWorkItem.reset();
    }
    return taken;
}

// ---- key/value share ----

bool HierarchicalConfigurator::OpenKeyValueModification(const SharedPtr<KeyValueUpdate>& modification) {
    // One key/value modification can be open at a time. It does not need a session.
    if ((sessionFlags & KeyValueOpen) != 0 || !modification) {
        return false;
    }
    // The range form accepts the store when the session owns it already.
    const SharedPtr<IOwningInitiziator> store[] = {SharedPtr<IOwningInitiziator>(supervisor->jobStorage)};
    if (!ownerToken->TryOwn(std::begin(store), std::end(store))) {
        return false;
    }
    onFlightKeyValueModification = modification;
    sessionFlags |= KeyValueOpen;
    // The store is counted once for the session and once for this modification. Whichever closes
    // first leaves the count at 1, and the store stays owned for the other.
    ++jobStorageOwnerships;
    return true;
}

// Fills the termination but does not execute it; the caller does that. Without an open
// modification it answers false and leaves the termination untouched.
bool HierarchicalConfigurator::CloseKeyValueModification(OwnerTermination& termination) {
    if ((sessionFlags & KeyValueOpen) == 0) {
        return false;
    }
    onFlightKeyValueModification.Reset();
    sessionFlags &= ~KeyValueOpen;
    --jobStorageOwnerships;
    // The store is tested on its own here. AddReleasedObjects would also name the Supervisor,
    // whose count is 0 without a session although this modification did not own it.
    if (jobStorageOwnerships == 0) {
        termination.token = ownerToken;
        termination.objects.push_back(SharedPtr<IOwningInitiziator>(supervisor->jobStorage));
    }
    return true;
}

}  // namespace ORK710_NS
