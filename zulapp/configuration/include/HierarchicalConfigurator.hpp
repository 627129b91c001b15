// HierarchicalConfigurator: one configuration session at a time and what
// hangs on it, shared by the PC and browser clients' ConfigurationInterface
// and the PLC interface.
//
// - The device taken from the running job and given back: the Supervisor and
//   the JobStorage owned through the configurator's token for as long as a
//   use needs them (counted per object), and the Supervisor switched to the
//   configurator's device state and back to the running state.
// - The staged environment and job modifications, committed together or
//   dropped; the bank the running state runs after the session; a reset
//   requested for the session's end.
// - The session's one asynchronous work item and the events that stop it
//   (release policy 1: the session closes; 4: the configuration is committed
//   or discarded).
// - The key/value modification, which lives outside the session and shares
//   its ownership counting.
//
// Lock order: the configurator's object lock, then a work item's, then the
// locks of the JobStorage and the Supervisor. Device-state switches, work
// item cancellations and their waits, and ownership releases run after the
// object lock has been released.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Bank.hpp"
#include "Environment.hpp"
#include "IBuildableComponent.hpp"
#include "IDeviceState.hpp"
#include "KeyValue.hpp"
#include "OwnerToken.hpp"
#include "RunningDeviceState.hpp"
#include "Supervisor.hpp"
#include "ZIDUD.CancellablePromise.hpp"
#include "ZIDUD.ThreadSafety.hpp"

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::CancellablePromiseBase;

// What an owner gives up once a termination is carried out: the objects
// whose ownership the token releases. An empty token releases nothing.
struct OwnerTermination {
    SharedPtr<OwnerToken> token;
    std::vector<SharedPtr<IOwningInitiziator>> objects;

    // OwnerToken::Release of the objects when there is a token; no lock of
    // the caller may be held.
    void Execute() const;
};

// The call context of EndSession: what the driver carries out once the
// reply has been written (ExecuteOwnerTermination).
struct EndSessionContext {
    OwnerTermination ownerTermination;
    bool resetRequested = false;
};

class HierarchicalConfigurator : public SafeObject, public IBuildableComponent<Supervisor> {
public:
    // Result codes shared by the configuration service.
    enum Code : int32_t {
        Done = 0,
        NoSession = 1,
        Refused = 2,
        NoJob = 4,
        NoEnvironment = 5,
        Busy = 6,
        BadSchema = 7,
        InvalidArgument = 8,
        AlreadyOpen = 10,
    };
    // Release policy bits of the pending work item.
    static constexpr uint32_t StopAtSessionEnd = 1;
    static constexpr uint32_t StopAtConfigurationEnd = 4;
    // sessionFlags bits.
    static constexpr uint32_t SessionOpen = 1;
    static constexpr uint32_t KeyValueOpen = 2;

    ~HierarchicalConfigurator() override;
    HierarchicalConfigurator(const HierarchicalConfigurator&) = delete;
    HierarchicalConfigurator& operator=(const HierarchicalConfigurator&) = delete;

    // The state the Supervisor is switched to while the session is open;
    // empty when it could not be made.
    virtual SharedPtr<IDeviceState> GetDeviceState() = 0;
    // Keeps the Supervisor (under the object lock).
    void Build(const SharedPtr<Supervisor>& root) override;

    // ---- the session (object lock held by the caller on entry) ----
    int32_t StartSession() ZIDUD_REQUIRES(this);
    // Closes the session; releases the object lock. With reset requested the
    // context receives the termination and ExecuteOwnerTermination resets.
    int32_t EndSession(EndSessionContext& context, RunningDeviceStateSnapshot* snapshot = nullptr)
        ZIDUD_RELEASE(this);
    // The PLC form: the caller's own item is stopped too.
    int32_t EndSession(const SharedPtr<CancellablePromiseBase>& callerItem, EndSessionContext& context,
                       RunningDeviceStateSnapshot* snapshot = nullptr) ZIDUD_RELEASE(this);
    int32_t CancelSession() ZIDUD_RELEASE(this);
    int32_t CancelSession(const SharedPtr<CancellablePromiseBase>& callerItem) ZIDUD_RELEASE(this);
    // Run by the drivers after the reply of EndSession was written; no lock.
    void ExecuteOwnerTermination(int32_t code, EndSessionContext& context);
    // The end of the configurator's life (object lock held, released): gives
    // back everything it still holds. True when nothing was held.
    bool Terminate() ZIDUD_RELEASE(this);

    int32_t SetRunningJob(int16_t bankIndex) ZIDUD_REQUIRES(this);
    int32_t Reset() ZIDUD_REQUIRES(this);
    int32_t LoadJob(int16_t bankIndex) ZIDUD_REQUIRES(this);
    // The PLC form of LoadEnvironment.
    int32_t LoadEnvironment() ZIDUD_REQUIRES(this);
    int32_t NewJob(int16_t bankIndex, RowColumn shape, RowColumn sensorAnchor, const BankPhotometry& photometry,
                   int32_t readingDistance) ZIDUD_REQUIRES(this);
    // The cores of EndConfiguration and CancelConfiguration; stopped receives
    // a pending item of policy 4, which the caller stops after unlocking.
    int32_t Commit(SharedPtr<CancellablePromiseBase>& stopped) ZIDUD_REQUIRES(this);
    int32_t DiscardModifications(SharedPtr<CancellablePromiseBase>& stopped) ZIDUD_REQUIRES(this);
    // The PLC form of CancelConfiguration (object lock held).
    int32_t CancelConfiguration(SharedPtr<CancellablePromiseBase>& stopped) ZIDUD_REQUIRES(this);
    // The service methods: take the object lock themselves.
    int32_t EndConfiguration() ZIDUD_EXCLUDES(this);
    int32_t CancelConfiguration() ZIDUD_EXCLUDES(this);

    // ---- views (object lock held) ----
    SharedPtr<EnvironmentAccessorBase> GetEnvironmentAccessor() ZIDUD_REQUIRES(this);
    SharedPtr<EnvironmentAccessorBase> GetActualEnvironmentAccessor() ZIDUD_REQUIRES(this);
    bool GetBankAccessor(uint64_t bankIndex, SharedPtr<BankAccessorBase>& bank) ZIDUD_REQUIRES(this);
    bool GetActualBankAccessor(uint64_t bankIndex, SharedPtr<BankAccessorBase>& bank) ZIDUD_REQUIRES(this);
    bool GetJobAccessor(SharedPtr<BankAccessorBase>& bank) ZIDUD_REQUIRES(this);
    bool GetActualJobAccessor(SharedPtr<BankAccessorBase>& bank) ZIDUD_REQUIRES(this);

    // ---- the modifications opened and dropped one at a time, and the bank
    // refreshed after a restore (object lock held; no session checks) ----
    // False when the store gives no modification (another is alive, or the
    // slot holds no bank); the modification already open is kept.
    bool OpenEnvironmentModification() ZIDUD_REQUIRES(this);
    bool OpenJobModification(uint64_t bankIndex) ZIDUD_REQUIRES(this);
    // The open modification dropped uncommitted.
    void DropEnvironmentModification() ZIDUD_REQUIRES(this) { onFlightEnviromentModification.Reset(); }
    void DropJobModification() ZIDUD_REQUIRES(this) { onFlightJobModification.Reset(); }
    // currentBank := the running state's current bank (fresh snapshot).
    void RefreshCurrentBank() ZIDUD_REQUIRES(this);
    // The running state's current bank.
    uint64_t RunningBank() ZIDUD_REQUIRES(this);

    // ---- the pending work item (object lock held) ----
    bool HasPendingWorkItem() const ZIDUD_REQUIRES(this) { return pendingWorkItem.has_value(); }
    SharedPtr<CancellablePromiseBase> PendingWorkItem() const ZIDUD_REQUIRES(this);
    // False (6 for the caller) when the slot is taken.
    bool SetPendingWorkItem(const SharedPtr<CancellablePromiseBase>& item, uint32_t releasePolicy)
        ZIDUD_REQUIRES(this);
    // Empties the slot when it still holds item; the item, or empty.
    SharedPtr<CancellablePromiseBase> TakePendingWorkItem(const CancellablePromiseBase* item) ZIDUD_REQUIRES(this);
    // Cancels the item, waits for it without limit and drops it; no lock of
    // the configurator may be held.
    static void StopWorkItem(SharedPtr<CancellablePromiseBase> item);
    // The wait of a Finalize or Stop method for its item, no lock of the
    // configurator held: on a pool worker a blocking wait, so that the pool
    // runs the other calls meanwhile. The owner is the client's interface
    // (null for a wait that must be made, as a stop's): it holds a few such
    // waits at once, and one more answers Cancelled at once (a method's 2),
    // as a wait the token ended.
    static VivedOzuzoveDezezazudNs::PromiseWaitResult AwaitItem(VivedOzuzoveDezezazudNs::PromiseBase& item,
                                                                long timeoutUs, VivedOzuzoveDezezazudNs::WaitToken* token,
                                                                const void* owner);

    // ---- the key/value modification's share of the ownership ----
    // Owns the JobStorage for the modification and keeps it open. False when
    // one is open already or another owner holds the store.
    bool OpenKeyValueModification(const SharedPtr<KeyValueUpdate>& modification) ZIDUD_REQUIRES(this);
    // Drops the modification and its use of the JobStorage; the termination
    // to carry out after unlocking. False when none was open.
    bool CloseKeyValueModification(OwnerTermination& termination) ZIDUD_REQUIRES(this);
    SharedPtr<KeyValueUpdate> KeyValueModification() const ZIDUD_REQUIRES(this) {
        return onFlightKeyValueModification;
    }

    // ---- state (object lock held) ----
    uint32_t SessionFlags() const ZIDUD_REQUIRES(this) { return sessionFlags; }
    bool IsSessionOpen() const ZIDUD_REQUIRES(this) { return (sessionFlags & SessionOpen) != 0; }
    int64_t CurrentBank() const ZIDUD_REQUIRES(this) { return currentBank; }
    bool HasJobModification() const ZIDUD_REQUIRES(this) { return static_cast<bool>(onFlightJobModification); }
    bool HasEnvironmentModification() const ZIDUD_REQUIRES(this) {
        return static_cast<bool>(onFlightEnviromentModification);
    }
    SharedPtr<BankModifierBase> JobModification() const ZIDUD_REQUIRES(this) { return onFlightJobModification; }
    SharedPtr<EnvironmentUpdate> EnvironmentModification() const ZIDUD_REQUIRES(this) {
        return onFlightEnviromentModification;
    }
    const SharedPtr<OwnerToken>& GetOwnerToken() const noexcept { return ownerToken; }
    const std::optional<std::string>& ClientId() const noexcept { return clientId; }
    SharedPtr<Supervisor> GetSupervisor() const ZIDUD_REQUIRES(this) { return supervisor; }

protected:
    HierarchicalConfigurator(const char* ownerName, std::optional<std::string> client);

    // Object lock held: the session is closing or the object ends; what the
    // subclass keeps for the session is let go.
    virtual void SessionClosing() ZIDUD_REQUIRES(this) {}

    // The running state of the Supervisor's store (contract: it exists).
    RunningDeviceState& Running() const ZIDUD_REQUIRES(this);

    // The samples of job that a failed training did not learn (ids): the
    // next commit of that job leaves them out, as the PLC and the panel drop
    // the samples of a failed training, so that every stored job holds only
    // samples its model learnt or samples no training has refused. A
    // training that gives a model forgets them.
    void SetRejectedSamples(const SharedPtr<BankModifierBase>& job, std::vector<uint64_t> ids) ZIDUD_REQUIRES(this);

    SharedPtr<Supervisor> supervisor ZIDUD_GUARDED_BY(this);
    // Made by the constructor; never changes.
    const SharedPtr<OwnerToken> ownerToken;
    // The web client's Client-GUID; absent for TCP clients and the PLC.
    const std::optional<std::string> clientId;

private:
    struct PendingWorkItemRecord {
        SharedPtr<CancellablePromiseBase> item;
        uint32_t releasePolicy = 0;
    };
    // What closing the session leaves to do once the lock is released.
    struct SessionEndingSnapshot {
        OwnerTermination ownerTermination;
        SharedPtr<CancellablePromiseBase> stoppedItem;
        // The PLC's own item, stopped as well as the session's.
        SharedPtr<CancellablePromiseBase> callerItem;
        int64_t currentBank = -1;
        bool switchToRunning = false;
        bool reset = false;
    };

    // Object lock held: the session closed into snapshot.
    void CloseSession(SessionEndingSnapshot& snapshot) ZIDUD_REQUIRES(this);
    // Object lock held: the objects whose count is 0 added to termination.
    void AddReleasedObjects(OwnerTermination& termination, bool whenUncounted) ZIDUD_REQUIRES(this);
    // Switches the Supervisor back to the running state (contract).
    void SwitchToRunning(const SharedPtr<Supervisor>& root, const OwnerTermination& termination, const char* contract,
                         int line);
    // Object lock held on entry, released on return: the session closed into
    // snapshot (the running state checked to exist) and its items stopped;
    // false without a session (the caller's item stopped alone).
    bool CloseAndStop(SharedPtr<CancellablePromiseBase> callerItem, SessionEndingSnapshot& snapshot,
                      SharedPtr<Supervisor>& root) ZIDUD_RELEASE(this);
    int32_t EndSessionWith(SharedPtr<CancellablePromiseBase> callerItem, EndSessionContext& context,
                           RunningDeviceStateSnapshot* output) ZIDUD_RELEASE(this);
    int32_t CancelSessionWith(SharedPtr<CancellablePromiseBase> callerItem) ZIDUD_RELEASE(this);
    // Object lock held: the pending item of policy bit, moved out.
    SharedPtr<CancellablePromiseBase> TakePendingWithPolicy(uint32_t policy) ZIDUD_REQUIRES(this);
    bool IsValidBank(int64_t bankIndex) const;

    uint32_t sessionFlags ZIDUD_GUARDED_BY(this) = 0;
    int64_t supervisorOwnerships ZIDUD_GUARDED_BY(this) = 0;
    int64_t jobStorageOwnerships ZIDUD_GUARDED_BY(this) = 0;
    std::optional<PendingWorkItemRecord> pendingWorkItem ZIDUD_GUARDED_BY(this);
    SharedPtr<BankModifierBase> onFlightJobModification ZIDUD_GUARDED_BY(this);
    int64_t currentBank ZIDUD_GUARDED_BY(this) = -1;
    bool resetOnSessionEnd ZIDUD_GUARDED_BY(this) = false;
    SharedPtr<EnvironmentUpdate> onFlightEnviromentModification ZIDUD_GUARDED_BY(this);
    SharedPtr<KeyValueUpdate> onFlightKeyValueModification ZIDUD_GUARDED_BY(this);
    VivedOzuzoveDezezazudNs::WeakPtr<BankModifierBase> rejectedJob ZIDUD_GUARDED_BY(this);
    std::vector<uint64_t> rejectedSamples ZIDUD_GUARDED_BY(this);
};

}  // namespace ORK710_NS
