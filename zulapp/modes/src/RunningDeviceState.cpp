// The running device state: start and stop with the running mode, the job
// exchange, the start-up job and the reload after a change of the store.
#include "RunningDeviceState.hpp"

#include <algorithm>

#include "Gos.h"
#include "LogPrint.h"
#include "ReservedArea.hpp"
#include "Supervisor.hpp"

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::Threading::MutexHold;

namespace running_device_state {
namespace {

// Starts and stops the running mode and swaps it for a new one when the bank or the environment
// changes. The mutex serialises job exchanges and profiling registration; the object lock guards
// the fields and is opened around loading, mode start and stop, and the change events. Images
// travel from the mode's container event through OnContainerCreated to the web server and the
// front panel, both held under the one outputToken. An exchange loads the new mode, stops the old,
// sets up the outputs, starts the new and then publishes the fields.
constexpr const char* RunningStateModule = "JobStorage";

}  // namespace
}  // namespace running_device_state

RunningDeviceState::RunningDeviceState(JobStorage& storage)
    : BaseDeviceState("Running"), jobStorage(storage), outputToken(MakeShared<OwnerToken>("Generic Owner")) {
    if (!outputToken) {
        RaiseConditionViolation("objInstanced() == true", running_device_state::RunningStateModule, __LINE__);
    }
}

RunningDeviceState::~RunningDeviceState() {
    (void)Stop();
    bankChanged.Clear();
    bankChanging.Clear();
    operativeModeChanged.Clear();
    operativeModeChanging.Clear();
    profilingQueue.Reset();
    currentBank.Reset();
    operativeMode.Reset();
    // StopAction gives up only the front panel and the web server; the outputs of the last job are
    // still owned and are let go here.
    outputToken->ReleaseAll();
}

RunningJobSite RunningDeviceState::Site() {
    return RunningJobSite{jobStorage.GetSupervisor(), &jobStorage.DefaultsUnsafe(), outputToken};
}

bool RunningDeviceState::StartMode(const SharedPtr<MinDelayRunningOperativeMode>& mode,
                                   const SharedPtr<EventQueue>& queue) {
    if (queue) {
        (void)mode->SetProfilingQueue(queue);
    }
    // Subscribed before the start so that a container made right after it is not missed.
    mode->ImageAnalysisContainerCreated.Subscribe(imageAnalysisContainerCreated);
    return mode->Start();
}

void RunningDeviceState::StopMode(const SharedPtr<MinDelayRunningOperativeMode>& mode) {
    (void)mode->Stop();
    // Unsubscribed only after Stop: containers raised while the mode winds down still reach the
    // handler, which drops them if startResult has been reset.
    mode->ImageAnalysisContainerCreated.Unsubscribe(imageAnalysisContainerCreated);
    (void)mode->ClearProfilingQueue();
}

// One step above the middle of the range, where LoadRunningJob places the processing pool. With
// priorities 1 to 99 the number is 100 / 2 + 1 = 51, and the class is combined with it by a
// bitwise or.
uint32_t ImageStreamPriority() {
    // The class is 0 under FIFO and round-robin, the normal class otherwise.
    return GOS_task_get_priority_class() | ((GOS_task_get_min_priority() + GOS_task_get_max_priority()) / 2 + 1);
}

std::vector<SharedPtr<IOwningInitiziator>> RunningDeviceState::Devices(const SharedPtr<IRunningStateHMI>& panel,
                                                                       const SharedPtr<IWebServer>& web,
                                                                       bool ownedOnly) {
    std::vector<SharedPtr<IOwningInitiziator>> devices;
    if (panel && (!ownedOnly || outputToken->Owns(*panel))) {
        devices.push_back(SharedPtr<IOwningInitiziator>(panel));
    }
    if (web && (!ownedOnly || outputToken->Owns(*web))) {
        devices.push_back(SharedPtr<IOwningInitiziator>(web));
    }
    return devices;
}

void RunningDeviceState::OwnDevices(const SharedPtr<Supervisor>& supervisor) {
    frontPanel = supervisor && supervisor->hmi ? supervisor->hmi.DynamicCast<IRunningStateHMI>()
                                               : SharedPtr<IRunningStateHMI>();
    webServer = supervisor ? supervisor->GetWebServer() : SharedPtr<IWebServer>();
    const std::vector<SharedPtr<IOwningInitiziator>> devices = Devices(frontPanel, webServer, false);
    if (outputToken->TryOwn(devices.begin(), devices.end())) {
        return;
    }
    // A client holds one of them (a configuration session the web server,
    // a press the panel): the other is taken alone; the held one refuses
    // the state's pushes and priority changes until its client lets go.
    if (frontPanel && !outputToken->TryOwn(SharedPtr<IOwningInitiziator>(frontPanel)) &&
        !outputToken->Owns(*frontPanel)) {
        LogPrint("Running job: the front panel is owned by another client");
    }
    if (webServer && !outputToken->TryOwn(SharedPtr<IOwningInitiziator>(webServer)) &&
        !outputToken->Owns(*webServer)) {
        LogPrint("Running job: the web server is owned by another client");
    }
}

void RunningDeviceState::AttachImageSockets() {
    if (!webServer) {
        return;
    }
    // Subscribed before the listing, so a socket that connects in between is reported by the event
    // instead of being lost. Its handler waits for the object lock and appends once the list is
    // set.
    webServer->imageSocketConnected.Subscribe(imageSocketConnected);
    webServer->imageSocketDisconnected.Subscribe(imageSocketDisconnected);
    IWebServer::ClientIds names;
    for (const IWebServer::ImageSocket& socket : webServer->ListImageSockets()) {
        // One entry per socket, not per client: two sockets of the same client id give the name
        // twice, and the disconnect handler relies on that.
        names.push_back(socket.clientId);
    }
    sharingAgentsAttached = names;
    // Refused as a whole while another client owns the web server; a task
    // that refuses its priority is the web server's to log.
    if (!names.empty()) {
        (void)webServer->SetImageSocketsPriority(names, ImageStreamPriority(), outputToken);
    }
}

void RunningDeviceState::DetachImageSockets() {
    const SharedPtr<IWebServer> web = webServer;
    if (!web) {
        return;
    }
    if (!sharingAgentsAttached.empty()) {
        (void)web->SetImageSocketsPriority(sharingAgentsAttached, std::nullopt, outputToken);
    }
    sharingAgentsAttached.clear();
    // A handler in progress waits for the object lock: released meanwhile.
    Unlock();
    web->imageSocketConnected.UnsubscribeAndWait(imageSocketConnected);
    web->imageSocketDisconnected.UnsubscribeAndWait(imageSocketDisconnected);
    Lock();
}

// Runs with the object lock held and returns with it held. The devices and sockets come before the
// mode, so the first container finds its receivers. Without a mode the start still counts as a
// success.
bool RunningDeviceState::StartAction(bool& markStarted) {
    // The state counts as started from here: containers of a mode starting
    // now are handled.
    startResult = true;
    markStarted = true;
    pushRefusalLogged = false;
    OwnDevices(jobStorage.GetSupervisor());
    AttachImageSockets();
    ReportEmptyBank();
    if (!operativeMode) {
        return true;
    }
    const SharedPtr<MinDelayRunningOperativeMode> mode = operativeMode;
    const SharedPtr<EventQueue> queue = profilingQueue;
    Unlock();
    const bool result = StartMode(mode, queue);
    Lock();
    // A failed start stores false, which is still a value: has_value() tells whether the state is
    // started, the value whether the mode's start worked. The handlers test only the first, and
    // StopAction alone empties it.
    startResult = result;
    return result;
}

void RunningDeviceState::StopAction() {
    startResult.reset();
    const SharedPtr<MinDelayRunningOperativeMode> mode = operativeMode;
    if (mode) {
        // The mode's threads raise the container event, whose handler takes
        // the object lock: it is not held while they are joined.
        Unlock();
        StopMode(mode);
        Lock();
    }
    // Has to precede the release: the sockets' priorities are changed in the name of the token,
    // which must still own the web server.
    DetachImageSockets();
    // Only what the token holds: a release naming a device another client
    // holds would give up nothing.
    const std::vector<SharedPtr<IOwningInitiziator>> devices = Devices(frontPanel, webServer, true);
    // The outputs stay with the token, so a stopped state keeps its job's outputs until an
    // exchange or the destructor.
    outputToken->Release(devices.begin(), devices.end());
    frontPanel.Reset();
    webServer.Reset();
}

void RunningDeviceState::OnImageSocketConnected(const IWebServer::ClientIds& names) {
    SafeObjectLock lock(*this);
    if (!startResult.has_value() || !webServer) {
        return;
    }
    // Changes nothing while another client owns the web server; the names
    // are attached all the same.
    (void)webServer->SetImageSocketsPriority(names, ImageStreamPriority(), outputToken);
    sharingAgentsAttached.insert(sharingAgentsAttached.end(), names.begin(), names.end());
}

void RunningDeviceState::OnImageSocketDisconnected(const IWebServer::ClientIds& names) {
    SafeObjectLock lock(*this);
    if (!startResult.has_value() || !webServer) {
        return;
    }
    // Names with no attached socket left. With a, a, b attached and one a dropped, one entry goes,
    // the other a remains, and gone stays empty; when the second a drops, gone holds a and its
    // priority setting is withdrawn.
    IWebServer::ClientIds gone;
    for (const std::string& name : names) {
        // A socket dropped between the subscription and the listing at start
        // was never attached: nothing to remove.
        const auto it = std::find(sharingAgentsAttached.begin(), sharingAgentsAttached.end(), name);
        if (it != sharingAgentsAttached.end()) {
            sharingAgentsAttached.erase(it);
        }
        // The web server gave the dropped socket its own priority back; a
        // socket of the same name still attached keeps the stream's.
        if (std::find(sharingAgentsAttached.begin(), sharingAgentsAttached.end(), name) ==
            sharingAgentsAttached.end()) {
            gone.push_back(name);
        }
    }
    if (!gone.empty()) {
        (void)webServer->SetImageSocketsPriority(gone, std::nullopt, outputToken);
    }
}

void RunningDeviceState::OnContainerCreated(IAnalysisOperativeMode&, const SharedPtr<IAnalysisContainer>& container) {
    // Taken under the lock, used outside it: a slow push does not block the state, and the copies
    // keep the devices alive if StopAction clears the members meanwhile.
    SharedPtr<IRunningStateHMI> panel;
    SharedPtr<IWebServer> web;
    {
        SafeObjectLock lock(*this);
        if (!startResult.has_value()) {
            return;
        }
        ++containersHandled;
        panel = frontPanel;
        if (!sharingAgentsAttached.empty()) {
            web = webServer;
        }
    }
    // Every attached socket gets the image, flow-controlled. A web server
    // stopped (an address change) or held by a configuration session refuses:
    // the container is not streamed, the job goes on.
    if (web && !web->PushAnalysisContainer(container, true, std::string(), outputToken)) {
        SafeObjectLock lock(*this);
        if (!pushRefusalLogged) {
            pushRefusalLogged = true;
            LogPrint("Running job: the web server refuses the live images");
        }
    }
    if (panel) {
        (void)panel->PushAnalysisContainer(container, outputToken);
    }
}

uint64_t RunningDeviceState::ContainersHandled() {
    SafeObjectLock lock(*this);
    return containersHandled;
}

std::vector<std::string> RunningDeviceState::SharingAgentsAttached() {
    SafeObjectLock lock(*this);
    return sharingAgentsAttached;
}

SharedPtr<IOperativeMode> RunningDeviceState::GetOperativeMode() {
    SafeObjectLock lock(*this);
    return SharedPtr<IOperativeMode>(operativeMode);
}

SharedPtr<MinDelayRunningOperativeMode> RunningDeviceState::GetRunningMode() {
    SafeObjectLock lock(*this);
    return operativeMode;
}

RunningDeviceStateSnapshot RunningDeviceState::GetSnapshot() {
    SafeObjectLock lock(*this);
    return RunningDeviceStateSnapshot{currentBankId, jobState, startResult, currentBank};
}

int32_t RunningDeviceState::GetJobState() {
    SafeObjectLock lock(*this);
    return jobState;
}

uint64_t RunningDeviceState::CurrentBankId() {
    SafeObjectLock lock(*this);
    return currentBankId;
}

bool RunningDeviceState::RegisterToProfile(const SharedPtr<OwnerToken>& token) {
    // The mutex comes before the object lock, as in the job exchanges; the reverse order could
    // deadlock with an exchange, which retakes the object lock while holding the mutex.
    MutexHold hold(mutex);
    SafeObjectLock lock(*this);
    if (!OwnerAllowsLocked(token) || profilingQueue) {
        return false;
    }
    SharedPtr<EventQueue> queue = MakeShared<EventQueue>();
    if (!queue) {
        RaiseConditionViolation("objInstanced() == true", running_device_state::RunningStateModule, __LINE__);
    }
    // A refusal by the mode leaves profilingQueue empty, so a later registration can still
    // succeed.
    if (operativeMode && !operativeMode->SetProfilingQueue(queue)) {
        return false;
    }
    // Kept in the state as well as in the mode: StartMode hands it to the mode of a later start or
    // exchange.
    profilingQueue = queue;
    return true;
}

bool RunningDeviceState::UnRegisterToProfile(const SharedPtr<OwnerToken>& token) {
    MutexHold hold(mutex);
    SafeObjectLock lock(*this);
    if (!OwnerAllowsLocked(token) || !profilingQueue) {
        return false;
    }
    // A stopped mode has given its queue back already: the state's
    // registration ends all the same.
    if (operativeMode) {
        (void)operativeMode->ClearProfilingQueue();
    }
    profilingQueue.Reset();
    return true;
}

SharedPtr<EventQueue> RunningDeviceState::GetProfilingQueue() {
    SafeObjectLock lock(*this);
    return profilingQueue;
}

// Called with the object lock open, since it takes the lock itself. Returns true only if the token
// got the whole list and each output accepted its values; the callers turn false into
// NotConfigured.
bool RunningDeviceState::ConfigureOutputs(Environment& environment, bool substitute) {
    // A substitute gives up whatever the token owns beyond the list: the
    // front panel and the web server it holds stay in it.
    std::vector<SharedPtr<IOwningInitiziator>> kept;
    if (substitute) {
        Lock();
        const SharedPtr<IRunningStateHMI> panel = frontPanel;
        const SharedPtr<IWebServer> web = webServer;
        Unlock();
        kept = Devices(panel, web, true);
    }
    EnvironmentAccessorBase::Range<OutputInstance> begin;
    EnvironmentAccessorBase::Range<OutputInstance> end;
    if (!environment.GetOutputs(begin, end)) {
        LogPrint("Running job: the environment's outputs cannot be read");
        if (!outputToken->TrySubstitute(kept.begin(), kept.end())) {
            outputToken->ReleaseAll();
        }
        return false;
    }
    std::vector<SharedPtr<IOwningInitiziator>> outputs;
    for (auto it = begin; it != end; ++it) {
        if (it->output) {
            outputs.push_back(SharedPtr<IOwningInitiziator>(it->output));
        }
    }
    outputs.insert(outputs.end(), kept.begin(), kept.end());
    bool owned = substitute ? outputToken->TrySubstitute(outputs.begin(), outputs.end())
                            : outputToken->TryOwn(outputs.begin(), outputs.end());
    if (!owned) {
        // An output held by another token (a configuration session): the
        // others are taken, the job is reported not configured.
        const WeakPtr<OwnerToken> self(outputToken);
        std::vector<SharedPtr<IOwningInitiziator>> free(kept);
        for (auto it = begin; it != end; ++it) {
            if (it->output && !it->output->HasOtherLiveOwner(self)) {
                free.push_back(SharedPtr<IOwningInitiziator>(it->output));
            }
        }
        if (!outputToken->TrySubstitute(free.begin(), free.end())) {
            // If the list is refused as a whole, everything is released and retaken one by one, so
            // a single refusal costs only that device.
            outputToken->ReleaseAll();
            for (const SharedPtr<IOwningInitiziator>& output : free) {
                (void)outputToken->TryOwn(output);
            }
        }
        LogPrint("Running job: an output of the environment is owned by another client");
    }
    // Ownership and configuration are judged together, yet the loop goes through all outputs: a
    // failure on one does not leave the rest without their values.
    bool configured = owned;
    for (auto it = begin; it != end; ++it) {
        if (it->output && !it->output->Configure(Output::Values{static_cast<uint32_t>(it->polarity),
                                                                static_cast<uint32_t>(it->electricalSetup)},
                                                 outputToken)) {
            LogPrint("Running job: output %s not configured", HalNs::FunctionEnumName(it->function));
            configured = false;
        }
    }
    return configured;
}

void RunningDeviceState::ReportEmptyBank() {
    if (jobState == NoBank && !emptyBankReported) {
        emptyBankReported = true;
        LogPrint("Running job: bank %llu is empty: triggers will not be classified",
                 static_cast<unsigned long long>(currentBankId));
    }
}

// Entered and left with the mutex and the object lock held, though the object lock is opened on
// the way. The result is that of the new mode's start, and true when nothing had to be started;
// the outcome of the load goes to newJobState.
bool RunningDeviceState::ReplaceRunningJob(uint64_t bankId, const SharedPtr<Bank>& bank,
                                           const SharedPtr<Environment>& environment, int32_t& newJobState) {
    SharedPtr<MinDelayRunningOperativeMode> oldMode = operativeMode;
    const uint64_t oldBankId = currentBankId;
    const bool started = startResult.has_value();
    const SharedPtr<EventQueue> queue = profilingQueue;
    Unlock();

    SharedPtr<MinDelayRunningOperativeMode> newMode;
    if (environment) {
        // The old mode is still in place during the load. A failed load leaves newMode null, and
        // the old mode is stopped and dropped all the same.
        newJobState = bank ? LoadRunningJob(Site(), *bank, environment, &newMode) : NoBank;
    } else {
        LogPrint("Running job: no environment is loaded; bank %llu cannot run",
                 static_cast<unsigned long long>(bankId));
        newJobState = NotConfigured;
    }
    if (bankId != oldBankId) {
        bankChanging.Invoke(*this, oldBankId, bankId);
    }
    operativeModeChanging.Invoke(*this, SharedPtr<IOperativeMode>(oldMode), SharedPtr<IOperativeMode>(newMode));
    // Stopped before the outputs are reassigned, because it still switches the old job's outputs.
    if (started && oldMode) {
        StopMode(oldMode);
    }
    // A failure here overrides the state from the load, but the new mode is still started with the
    // outputs it got.
    if (environment && !ConfigureOutputs(*environment, true)) {
        newJobState = NotConfigured;
    }
    bool result = true;
    if (started && newMode) {
        result = StartMode(newMode, queue);
    }

    Lock();
    // Worked out before the fields change, as it compares them with the new values. Bank 3
    // reported empty and reloaded empty is not logged again; a switch from it to an empty bank 5
    // is.
    emptyBankReported = emptyBankReported && bankId == currentBankId && newJobState == jobState;
    currentBankId = bankId;
    currentBank = bank;
    operativeMode = newMode;
    jobState = newJobState;
    // A stopped state keeps startResult empty: a value here would make the handlers take it for
    // started.
    if (started) {
        startResult = result;
        ReportEmptyBank();
    }
    Unlock();

    operativeModeChanged.Invoke(*this, SharedPtr<IOperativeMode>(oldMode), SharedPtr<IOperativeMode>(newMode));
    if (bankId != oldBankId) {
        bankChanged.Invoke(*this, oldBankId, bankId);
    }
    // Dropped before the lock is taken back: if this is the last reference, the old mode is
    // destroyed outside the lock.
    oldMode.Reset();
    Lock();
    return result;
}

void RunningDeviceState::ReplaceRunningJob(uint64_t bankId, const SharedPtr<Bank>& bank,
                                           const SharedPtr<Environment>& environment) {
    MutexHold hold(mutex);
    SafeObjectLock lock(*this);
    int32_t state = BankUnreadable;
    (void)ReplaceRunningJob(bankId, bank, environment, state);
}

void RunningDeviceState::ReloadRunningJob(uint64_t changedBankId, const SharedPtr<Bank>& bank,
                                          const SharedPtr<Environment>& environment) {
    MutexHold hold(mutex);
    SafeObjectLock lock(*this);
    const uint64_t bankId = currentBankId;
    // A change of another bank still rebuilds the running job against the given environment. The
    // pointer stays null when the running bank's number is out of range, which ends in NoBank if
    // there is an environment.
    SharedPtr<Bank> running;
    if (changedBankId == bankId) {
        running = bank;
    } else if (bankId < ReservedArea::NumberOfBanks()) {
        // The running bank again, under the store's object lock.
        lock.Unlock();
        (void)jobStorage.Load(bankId, running);
        lock.Relock();
    }
    int32_t state = BankUnreadable;
    (void)ReplaceRunningJob(bankId, running, environment, state);
}

void RunningDeviceState::LoadStartUpJob(uint64_t bankId, const SharedPtr<Environment>& environment, bool bankLoaded,
                                        const SharedPtr<Bank>& bank) {
    MutexHold hold(mutex);
    SafeObjectLock lock(*this);
    currentBankId = bankId;
    emptyBankReported = false;
    // A bank that loaded as null is an empty one and goes on to NoBank; bankLoaded false means
    // that the load itself failed.
    if (!environment || !bankLoaded) {
        LogPrint("Running job: %s; the start-up bank %llu cannot run",
                 !environment ? "no environment is loaded" : "the start-up bank cannot be loaded",
                 static_cast<unsigned long long>(bankId));
        jobState = NotConfigured;
        return;
    }
    currentBank = bank;
    SharedPtr<MinDelayRunningOperativeMode> mode;
    lock.Unlock();
    const int32_t loaded = bank ? LoadRunningJob(Site(), *bank, environment, &mode) : NoBank;
    // At start nobody else holds the outputs: the environment's are taken.
    const bool configured = ConfigureOutputs(*environment, false);
    lock.Relock();
    operativeMode = mode;
    jobState = configured ? loaded : NotConfigured;
}

bool RunningDeviceState::SwitchCurrentBank(uint64_t bankId, RunningDeviceStateSnapshot* snapshot,
                                           const SharedPtr<OwnerToken>& token) {
    // The storage guard is taken first and held to the end, together with the mutex; only the
    // object lock is opened during the store reads.
    MutexHold storageHold(jobStorage.guardMutex);
    MutexHold hold(mutex);
    SafeObjectLock lock(*this);
    if (jobStorage.HasOtherLiveOwner(WeakPtr<OwnerToken>(token))) {
        return false;
    }
    // Choosing the running bank again does not reload it; the answer is the present state, even
    // when that job is not configured.
    if (bankId == currentBankId) {
        if (snapshot != nullptr) {
            *snapshot = RunningDeviceStateSnapshot{currentBankId, jobState, startResult, currentBank};
        }
        return true;
    }
    lock.Unlock();
    SharedPtr<Environment> environment = jobStorage.GetEnvironment();
    SharedPtr<Bank> bank;
    // With 32 banks the numbers 0 to 31 are read; a larger one leaves bank null and still becomes
    // the current bank, with the state NoBank or, without an environment, NotConfigured.
    if (bankId < ReservedArea::NumberOfBanks()) {
        (void)jobStorage.Load(bankId, bank);
    }
    lock.Relock();
    int32_t state = BankUnreadable;
    // True does not mean that the job runs: an unreadable bank yields no mode to start and so true
    // as well. The job state in the snapshot tells the difference.
    const bool result = ReplaceRunningJob(bankId, bank, environment, state);
    if (snapshot != nullptr) {
        snapshot->bankId = bankId;
        snapshot->jobState = state;
        snapshot->bank = bank;
    }
    return result;
}

void InstallRunningDeviceState() {
    JobStorage::SetRunningStateFactory([](JobStorage& storage, SharedPtr<IRunningJobHost>& state) {
        state = MakeShared<RunningDeviceState>(storage);
    });
}

}  // namespace ORK710_NS
