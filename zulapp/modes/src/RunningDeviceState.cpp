// The running device state: start and stop with the running mode, the job
// exchange, the start-up job and the reload after a change of the store.
#include "RunningDeviceState.hpp"

#include "LogPrint.h"
#include "ReservedArea.hpp"
#include "Supervisor.hpp"

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::Threading::MutexHold;

namespace {

constexpr const char* RunningStateModule = "JobStorage";

}  // namespace

RunningDeviceState::RunningDeviceState(JobStorage& storage)
    : BaseDeviceState("Running"), jobStorage(storage), outputToken(MakeShared<OwnerToken>("Generic Owner")) {
    if (!outputToken) {
        RaiseConditionViolation("objInstanced() == true", RunningStateModule, __LINE__);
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
    mode->ImageAnalysisContainerCreated.Subscribe(imageAnalysisContainerCreated);
    return mode->Start();
}

void RunningDeviceState::StopMode(const SharedPtr<MinDelayRunningOperativeMode>& mode) {
    (void)mode->Stop();
    mode->ImageAnalysisContainerCreated.Unsubscribe(imageAnalysisContainerCreated);
    (void)mode->ClearProfilingQueue();
}

bool RunningDeviceState::StartAction(bool& markStarted) {
    // The state counts as started from here: containers of a mode starting
    // now are handled.
    startResult = true;
    markStarted = true;
    // The front panel, unless another client holds it: its pushes are
    // refused then.
    const SharedPtr<Supervisor> supervisor = jobStorage.GetSupervisor();
    if (supervisor && supervisor->hmi) {
        frontPanel = supervisor->hmi.DynamicCast<IRunningStateHMI>();
        if (frontPanel && !outputToken->TryOwn(SharedPtr<IOwningInitiziator>(frontPanel)) &&
            !outputToken->Owns(*frontPanel)) {
            LogPrint("Running job: the front panel is owned by another client");
        }
    }
    if (!operativeMode) {
        return true;
    }
    const SharedPtr<MinDelayRunningOperativeMode> mode = operativeMode;
    const SharedPtr<EventQueue> queue = profilingQueue;
    Unlock();
    const bool result = StartMode(mode, queue);
    Lock();
    startResult = result;
    return result;
}

void RunningDeviceState::StopAction() {
    startResult.reset();
    if (frontPanel) {
        outputToken->Release(SharedPtr<IOwningInitiziator>(frontPanel));
        frontPanel.Reset();
    }
    const SharedPtr<MinDelayRunningOperativeMode> mode = operativeMode;
    if (!mode) {
        return;
    }
    // The mode's threads raise the container event, whose handler takes the
    // object lock: it is not held while they are joined.
    Unlock();
    StopMode(mode);
    Lock();
}

void RunningDeviceState::OnContainerCreated(IAnalysisOperativeMode&, const SharedPtr<IAnalysisContainer>& container) {
    SharedPtr<IRunningStateHMI> panel;
    {
        SafeObjectLock lock(*this);
        if (!startResult.has_value()) {
            return;
        }
        ++containersHandled;
        panel = frontPanel;
    }
    // The web server's live stream takes the container here once it exists.
    if (panel) {
        (void)panel->PushAnalysisContainer(container, outputToken);
    }
}

uint64_t RunningDeviceState::ContainersHandled() {
    SafeObjectLock lock(*this);
    return containersHandled;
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
    MutexHold hold(mutex);
    SafeObjectLock lock(*this);
    if (!OwnerAllowsLocked(token) || profilingQueue) {
        return false;
    }
    SharedPtr<EventQueue> queue = MakeShared<EventQueue>();
    if (!queue) {
        RaiseConditionViolation("objInstanced() == true", RunningStateModule, __LINE__);
    }
    if (operativeMode && !operativeMode->SetProfilingQueue(queue)) {
        return false;
    }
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

bool RunningDeviceState::ConfigureOutputs(Environment& environment, bool substitute) {
    // A substitute gives up whatever the token owns beyond the list: the
    // front panel it holds stays in it.
    std::vector<SharedPtr<IOwningInitiziator>> kept;
    {
        Lock();
        const SharedPtr<IRunningStateHMI> panel = frontPanel;
        Unlock();
        if (substitute && panel && outputToken->Owns(*panel)) {
            kept.push_back(SharedPtr<IOwningInitiziator>(panel));
        }
    }
    EnvironmentAccessorBase::Range<OutputInstance> begin;
    EnvironmentAccessorBase::Range<OutputInstance> end;
    if (!environment.GetOutputs(begin, end)) {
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
            outputToken->ReleaseAll();
            for (const SharedPtr<IOwningInitiziator>& output : free) {
                (void)outputToken->TryOwn(output);
            }
        }
        LogPrint("Running job: an output of the environment is owned by another client");
    }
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

bool RunningDeviceState::ReplaceRunningJob(uint64_t bankId, const SharedPtr<Bank>& bank,
                                           const SharedPtr<Environment>& environment, int32_t& newJobState) {
    SharedPtr<MinDelayRunningOperativeMode> oldMode = operativeMode;
    const uint64_t oldBankId = currentBankId;
    const bool started = startResult.has_value();
    const SharedPtr<EventQueue> queue = profilingQueue;
    Unlock();

    SharedPtr<MinDelayRunningOperativeMode> newMode;
    if (environment) {
        newJobState = bank ? LoadRunningJob(Site(), *bank, environment, &newMode) : NoBank;
    } else {
        newJobState = NotConfigured;
    }
    if (bankId != oldBankId) {
        bankChanging.Invoke(*this, oldBankId, bankId);
    }
    operativeModeChanging.Invoke(*this, SharedPtr<IOperativeMode>(oldMode), SharedPtr<IOperativeMode>(newMode));
    if (started && oldMode) {
        StopMode(oldMode);
    }
    if (environment && !ConfigureOutputs(*environment, true)) {
        newJobState = NotConfigured;
    }
    bool result = true;
    if (started && newMode) {
        result = StartMode(newMode, queue);
    }

    Lock();
    currentBankId = bankId;
    currentBank = bank;
    operativeMode = newMode;
    jobState = newJobState;
    if (started) {
        startResult = result;
    }
    Unlock();

    operativeModeChanged.Invoke(*this, SharedPtr<IOperativeMode>(oldMode), SharedPtr<IOperativeMode>(newMode));
    if (bankId != oldBankId) {
        bankChanged.Invoke(*this, oldBankId, bankId);
    }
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
    if (!environment || !bankLoaded) {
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
    MutexHold storageHold(jobStorage.guardMutex);
    MutexHold hold(mutex);
    SafeObjectLock lock(*this);
    if (jobStorage.HasOtherLiveOwner(WeakPtr<OwnerToken>(token))) {
        return false;
    }
    if (bankId == currentBankId) {
        if (snapshot != nullptr) {
            *snapshot = RunningDeviceStateSnapshot{currentBankId, jobState, startResult, currentBank};
        }
        return true;
    }
    lock.Unlock();
    SharedPtr<Environment> environment = jobStorage.GetEnvironment();
    SharedPtr<Bank> bank;
    if (bankId < ReservedArea::NumberOfBanks()) {
        (void)jobStorage.Load(bankId, bank);
    }
    lock.Relock();
    int32_t state = BankUnreadable;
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
