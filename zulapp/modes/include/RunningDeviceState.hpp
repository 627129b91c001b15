// The running device state "Running": the camera runs the loaded job on its
// own. It holds the running job (bank id, bank, mode and job state, always
// changed together), starts and stops the mode with itself, owns the
// environment's outputs with its token "Generic Owner", and offers the
// containers' profiling queue.
//
// While started it owns the front panel (the Supervisor's member, seen
// through IRunningStateHMI) and the web server (IWebServer) with the output
// token and hands the panel every analysis container, the web server every
// one while image sockets are attached; a job exchange keeps both owned. The
// names of the open image sockets are kept in sharingAgentsAttached and
// their tasks run at the stream priority while the state is started.
//
// Lock order: the store's "Mutex", then this state's "Mutex", then its
// object lock, then the web server's lock. The object lock is released while
// a mode is built, started or stopped (a mode's threads raise the container
// event, whose handler takes that lock), while outputs are configured and
// while the web server's events are unsubscribed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "DeviceStates.hpp"
#include "IRunningStateHMI.hpp"
#include "IWebServer.hpp"
#include "JobStorage.hpp"
#include "RunningJob.hpp"
#include "RunningJobHost.hpp"

namespace ORK710_NS {

struct RunningDeviceStateInfo {};

// The Gos priority the running state gives image sockets' tasks while it
// streams: the middle of the task range plus one, in the class of new tasks
// (level 51 with round-robin over the kernel's 1 to 99).
uint32_t ImageStreamPriority();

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
    // The names of the web server's image sockets attached while started.
    std::vector<std::string> SharingAgentsAttached();

    // (state, old bank id, new bank id) around a change of the running bank.
    Delegate3<RunningDeviceState&, uint64_t, uint64_t> bankChanging;
    Delegate3<RunningDeviceState&, uint64_t, uint64_t> bankChanged;

private:
    void OnContainerCreated(IAnalysisOperativeMode& mode, const SharedPtr<IAnalysisContainer>& container);
    void OnImageSocketConnected(const IWebServer::ClientIds& names);
    void OnImageSocketDisconnected(const IWebServer::ClientIds& names);
    // The panel and the web server given (empty ones left out), with
    // ownedOnly those the output token holds.
    std::vector<SharedPtr<IOwningInitiziator>> Devices(const SharedPtr<IRunningStateHMI>& panel,
                                                       const SharedPtr<IWebServer>& web, bool ownedOnly);
    // The front panel and the web server owned by the output token, in one
    // step where both are free, else each that is; both looked up anew.
    void OwnDevices(const SharedPtr<Supervisor>& supervisor) ZIDUD_REQUIRES(this);
    // The web server's stream: events subscribed, open sockets attached and
    // raised; undone by DetachImageSockets (which releases the object lock
    // while it unsubscribes).
    void AttachImageSockets() ZIDUD_REQUIRES(this);
    void DetachImageSockets() ZIDUD_REQUIRES(this);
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
    // While started: says once per running bank that it is empty, so that
    // triggers that nothing classifies are not a silent mystery.
    void ReportEmptyBank() ZIDUD_REQUIRES(this);

    JobStorage& jobStorage;
    SharedPtr<OwnerToken> outputToken;
    SharedPtr<MinDelayRunningOperativeMode> operativeMode;
    uint64_t currentBankId = 0;
    SharedPtr<Bank> currentBank;
    int32_t jobState = BankUnreadable;
    std::optional<bool> startResult;
    SharedPtr<EventQueue> profilingQueue;
    uint64_t containersHandled = 0;
    // The front panel and the web server while started (empty without one).
    SharedPtr<IRunningStateHMI> frontPanel;
    SharedPtr<IWebServer> webServer;
    // One entry per attached image socket (a name may come several times).
    std::vector<std::string> sharingAgentsAttached;
    // A refused push is logged once per start.
    bool pushRefusalLogged = false;
    // The empty running bank was logged; another bank (or job state) is
    // logged anew.
    bool emptyBankReported = false;
    ZIDUD_INSTANCE_DELEGATE(RunningDeviceState, 2, imageAnalysisContainerCreated, OnContainerCreated,
                            IAnalysisOperativeMode&, const SharedPtr<IAnalysisContainer>&);
    ZIDUD_INSTANCE_DELEGATE(RunningDeviceState, 1, imageSocketConnected, OnImageSocketConnected,
                            const IWebServer::ClientIds&);
    ZIDUD_INSTANCE_DELEGATE(RunningDeviceState, 1, imageSocketDisconnected, OnImageSocketDisconnected,
                            const IWebServer::ClientIds&);
};

// Lets every JobStorage made from now on create its running state.
void InstallRunningDeviceState();

}  // namespace ORK710_NS
