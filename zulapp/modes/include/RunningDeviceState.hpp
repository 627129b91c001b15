// The running device state "Running": the camera runs the loaded job on its
// own. It holds the running job (bank id, bank, mode and job state, always
// changed together), starts and stops the mode with itself, owns the
// environment's outputs with its token "Generic Owner", and offers the
// containers' profiling queue.
//
// While started it owns the front panel (the Supervisor's member, seen
// through IRunningStateHMI) with the output token and hands it every
// analysis container; a job exchange keeps the panel owned. The web
// server's share of this is still to come.
//
// Lock order: the store's "Mutex", then this state's "Mutex", then its
// object lock. The object lock is released while a mode is built, started
// or stopped (a mode's threads raise the container event, whose handler
// takes that lock) and while outputs are configured.
#pragma once

#include <cstdint>
#include <optional>

#include "DeviceStates.hpp"
#include "IRunningStateHMI.hpp"
#include "JobStorage.hpp"
#include "RunningJob.hpp"
#include "RunningJobHost.hpp"

namespace ORK710_NS {

struct RunningDeviceStateInfo {};

struct RunningDeviceStateSnapshot {
    uint64_t bankId = 0;
    int32_t jobState = BankUnreadable;
    // Absent while the state is stopped.
    std::optional<bool> startResult;
    SharedPtr<Bank> bank;
};

class RunningDeviceState final : public BaseDeviceState<RunningDeviceStateInfo, RunningDeviceState>,
                                 public IRunningDeviceState,
                                 public IProfilableDeviceState,
                                 public IRunningJobHost {
public:
    explicit RunningDeviceState(JobStorage& storage);
    ~RunningDeviceState() override;

    bool StartAction(bool& markStarted) ZIDUD_REQUIRES(this);
    void StopAction() ZIDUD_REQUIRES(this);

    SharedPtr<IOperativeMode> GetOperativeMode() override;
    SharedPtr<MinDelayRunningOperativeMode> GetRunningMode();
    RunningDeviceStateSnapshot GetSnapshot();
    int32_t GetJobState();

    // Makes bankId the running bank. False when another token owns the
    // store; otherwise true for the current bank (snapshot filled), else the
    // replacement's result (snapshot filled with the new bank).
    bool SwitchCurrentBank(uint64_t bankId, RunningDeviceStateSnapshot* snapshot, const SharedPtr<OwnerToken>& token);

    bool RegisterToProfile(const SharedPtr<OwnerToken>& token) override;
    bool UnRegisterToProfile(const SharedPtr<OwnerToken>& token) override;
    SharedPtr<EventQueue> GetProfilingQueue() override;

    void LoadStartUpJob(uint64_t bankId, const SharedPtr<Environment>& environment, bool bankLoaded,
                        const SharedPtr<Bank>& bank) override;
    void ReloadRunningJob(uint64_t changedBankId, const SharedPtr<Bank>& bank,
                          const SharedPtr<Environment>& environment) override;
    uint64_t CurrentBankId() override;
    void ReplaceRunningJob(uint64_t bankId, const SharedPtr<Bank>& bank,
                           const SharedPtr<Environment>& environment) override;
    // The exchange itself: mutex and object lock held by the caller; the
    // object lock is released meanwhile and held again on return. The
    // result is the new mode's start result while started, else true.
    bool ReplaceRunningJob(uint64_t bankId, const SharedPtr<Bank>& bank, const SharedPtr<Environment>& environment,
                           int32_t& jobState) ZIDUD_REQUIRES(this);

    // The token that owns the job's inputs and outputs.
    const SharedPtr<OwnerToken>& OutputToken() const { return outputToken; }
    // Containers announced by the running mode while started.
    uint64_t ContainersHandled();

    // (state, old bank id, new bank id) around a change of the running bank.
    Delegate3<RunningDeviceState&, uint64_t, uint64_t> bankChanging;
    Delegate3<RunningDeviceState&, uint64_t, uint64_t> bankChanged;

private:
    void OnContainerCreated(IAnalysisOperativeMode& mode, const SharedPtr<IAnalysisContainer>& container);
    // The mode started with the state's profiling queue and handler; its
    // start result.
    bool StartMode(const SharedPtr<MinDelayRunningOperativeMode>& mode, const SharedPtr<EventQueue>& queue);
    void StopMode(const SharedPtr<MinDelayRunningOperativeMode>& mode);
    // The environment's outputs owned by the token (all of them, or with
    // substitute the token's set replaced) and configured. False when the
    // list cannot be read or an output is owned elsewhere or refuses its
    // configuration (the others are still configured).
    bool ConfigureOutputs(Environment& environment, bool substitute);
    RunningJobSite Site();

    JobStorage& jobStorage;
    SharedPtr<OwnerToken> outputToken;
    SharedPtr<MinDelayRunningOperativeMode> operativeMode;
    uint64_t currentBankId = 0;
    SharedPtr<Bank> currentBank;
    int32_t jobState = BankUnreadable;
    std::optional<bool> startResult;
    SharedPtr<EventQueue> profilingQueue;
    uint64_t containersHandled = 0;
    // The front panel while started (empty without one).
    SharedPtr<IRunningStateHMI> frontPanel;
    ZIDUD_INSTANCE_DELEGATE(RunningDeviceState, 2, imageAnalysisContainerCreated, OnContainerCreated,
                            IAnalysisOperativeMode&, const SharedPtr<IAnalysisContainer>&);
};

// Lets every JobStorage made from now on create its running state.
void InstallRunningDeviceState();

}  // namespace ORK710_NS
