// Supervisor: the application's root object. It creates and owns the
// long-lived components, starts and stops them in a fixed order, keeps the
// one active device state, releases objects on its finalization thread and
// hands out the shared thread pools. Components reach each other through it.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "HalContext.hpp"
#include "IActiveComponent.hpp"
#include "IDeviceState.hpp"
#include "IFinalizationQueue.hpp"
#include "IServiceComponent.hpp"
#include "IWebServer.hpp"
#include "NetworkConfiguration.hpp"
#include "OwnableBase.hpp"
#include "OwnerToken.hpp"
#include "StartupParameters.hpp"
#include "ThreadPool.hpp"
#include "ZIDUD.Collections.Queue.hpp"
#include "ZIDUD.Debug.hpp"
#include "ZIDUD.Delegate.hpp"
#include "ZIDUD.SmartPtr.hpp"
#include "ZIDUD.ThreadSafety.hpp"
#include "ZIDUD.Threading.hpp"

namespace Thrift::Protocol {
class TReadBudget;
}  // namespace Thrift::Protocol

namespace NetworkAbstractionLayerNs {
class INetIFace;
}

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::Delegate2;
using VivedOzuzoveDezezazudNs::IFinalizer;
using VivedOzuzoveDezezazudNs::WeakPtr;

class JobStorage;
class Acquisition;
class EthernetManager;
class Input;
class Output;
class Led;
class Beeper;

class Supervisor : public SafeObject, public OwnableBase<Supervisor>, public IFinalizationQueue {
public:
    enum RunState : int32_t {
        Idle = 0,
        Starting = 1,
        Running = 2,
        Stopping = 4,
    };

    // Gos priority of the finalization thread: the middle of the range in the normal class.
    static uint32_t FinalizationPriority();
    static constexpr int FinalizationStackSize = 0x20000;

    // ethernetIFace: the network layer's interface of slot 0, which the
    // Ethernet manager works on; null makes no manager (and no network
    // change restarts).
    Supervisor(HalNs::IContext& context, const CommandLineSettings& settings,
               NetworkAbstractionLayerNs::INetIFace* ethernetIFace = nullptr);
    ~Supervisor() override;
    Supervisor(const Supervisor&) = delete;
    Supervisor& operator=(const Supervisor&) = delete;

    // Lock and Unlock of the Supervisor are its object lock; the ownership
    // mutex is guardMutex, first in the ownership lock order.
    using SafeObject::Lock;
    using SafeObject::Unlock;
    static constexpr uint32_t OwnershipRank = 0;
    VivedOzuzoveDezezazudNs::Threading::Mutex& OwnershipMutex() noexcept { return guardMutex; }

    // Starts every component in the run order, waits for the stop request
    // and stops them in the reverse order; result receives returnValue.
    bool Run(int32_t& result);
    // The stop request of the terminate signal: releases Run's wait once.
    // Safe inside a signal handler (an atomic exchange and one semaphore
    // post, no lock); every request after the first has no effect.
    void RequestStop() noexcept;

    // Empty when no device carries the function number.
    SharedPtr<Input> GetInput(int32_t function) const;
    SharedPtr<Led> GetLed(int32_t function) const;
    SharedPtr<Output> GetOutput(int32_t function) const;
    SharedPtr<Beeper> GetBeeper(int32_t function) const;

    SharedPtr<IDeviceState> GetCurrentState();

    // Guarded operations: each takes guardMutex for its whole run and is
    // refused (false, nothing touched) for an empty token or while another
    // live token owns the Supervisor.
    //
    // A device-state switch is the exception: it holds guardMutex only to
    // pass the owner check and mark itself running, and again to clear that
    // mark, never while the states stop and start or its events run. A
    // state may wait in Stop for its own threads, and one of them may call
    // here: while the switch runs, every guarded operation and every
    // ownership change of the Supervisor (own or release through a token's
    // prepares) is refused with the line "Supervisor: <operation> refused
    // while a device-state switch runs", on any thread, instead of waiting
    // for a switch that waits for it. The give-ups that cannot be refused (a
    // token's ReleaseAll or destructor, a substitute giving the Supervisor
    // up) go ahead and no longer wait for the switch.
    //
    // Stops the current state and starts next (also when next is the
    // current one), raising stateChanging and stateChanged with (previous,
    // next); previous receives the state that was current. A next state
    // whose Start fails does not become current: the previous one is
    // started again and the answer is false.
    bool SwitchCurrentState(const SharedPtr<IDeviceState>& next, SharedPtr<IDeviceState>& previous,
                            const SharedPtr<OwnerToken>& token);
    // The switch back to a state the device stays in even when it cannot
    // start (the running state when a session or the front panel gives the
    // device back): a next whose Start fails becomes current all the same,
    // as at boot, and previous is not started again; the answer is false
    // then, and also when the owner check refuses (nothing switched).
    bool ReturnToState(const SharedPtr<IDeviceState>& next, SharedPtr<IDeviceState>& previous,
                       const SharedPtr<OwnerToken>& token);
    // Copies the installed application capsules into a new factory copy
    // on the recovery partition.
    bool CopyCurrentToFactory(const SharedPtr<OwnerToken>& token);
    // Lists the application capsules installed in the source folder and
    // copies each (manifest, then content) into the destination folder;
    // true when everything was copied. Set by the packages layer once the
    // Supervisor is built (InstallPackages); without it no factory copy can
    // be made.
    using CapsuleCopier = bool (*)(Supervisor& supervisor, const char* sourceFolder, const char* destinationFolder);
    void SetCapsuleCopier(CapsuleCopier copier);
    // Points the boot entries "current" and "rollback" at the factory copy.
    bool ResetCurrentToFactory(const SharedPtr<OwnerToken>& token);
    // Asks the platform for a reboot (or an orderly stop with soft reboot).
    bool SafeReset(const SharedPtr<OwnerToken>& token);

    // The package slot: the one package transfer (upload or download) that
    // runs in the device, from its registration until it is final. Claim
    // takes guardMutex, then the object lock, and fills an empty slot (false
    // when it holds a transfer). Release empties the slot under the object
    // lock when it holds item and hands back the slot's reference, which the
    // caller drops where the transfer may end (it may be the last).
    bool ClaimPackageSlot(const SharedPtr<VivedOzuzoveDezezazudNs::CancellablePromiseBase>& item);
    SharedPtr<VivedOzuzoveDezezazudNs::CancellablePromiseBase> ReleasePackageSlot(
        const VivedOzuzoveDezezazudNs::CancellablePromiseBase* item);
    SharedPtr<VivedOzuzoveDezezazudNs::CancellablePromiseBase> GetPackageWorkItem();

    // The boot entries ("current", "rollback", "update") of "BootInfo.txt"
    // as the application read them when this Supervisor was made; empty when
    // the file was missing or not valid. Read-only: the file itself changes
    // at a commit, these do not.
    const std::map<std::string, std::string>& StartupBootEntries() const noexcept { return startupBootEntries; }

    // A started pool shared by every holder asking with the same priority
    // and CPU mask; empty for a mask without any CPU.
    SharedPtr<ThreadPool> GetSharedThreadPool(uint32_t priority, uint64_t cpuMask);

    // Queues the object for release on the finalization thread, after its
    // Finalize. Any thread, any time. 0, or the semaphore post's result when
    // the thread was woken; -2 for an empty reference, which is not queued.
    int PushFinalization(const SharedPtr<IFinalizer>& object) override;

    // The start and stop steps of the finalization queue in the run order.
    // Start answers false when the thread could not be created or started
    // or is already there; Stop drains the queue, joins the thread and
    // answers returnValue.
    bool StartFinalizationQueue();
    int32_t StopFinalizationQueue();

    // Shutdown of the pools: every live pool is asked to stop and kept in
    // held; JoinSharedThreadPools joins their workers and drops them.
    void StopSharedThreadPools(VivedOzuzoveDezezazudNs::Collections::List<SharedPtr<ThreadPool>>& held);
    static void JoinSharedThreadPools(VivedOzuzoveDezezazudNs::Collections::List<SharedPtr<ThreadPool>>& held);

    // Diagnostics: objects waiting, whether the thread has declared its
    // wait, and the number of wake-ups posted to it.
    int FinalizationQueueLength();
    bool IsFinalizationThreadWaiting();
    uint64_t FinalizationWakeCount();
    int32_t GetRunState();

    int32_t returnValue = 0;

    // The job storage lives in a library above the runtime: that library
    // installs the factory (InstallJobStorage) before a Supervisor is made,
    // which hands back the storage, its start/stop view and its running
    // device state (empty when it has none), the first current state.
    using JobStorageFactory = void (*)(SharedPtr<JobStorage>& storage, SharedPtr<IActiveComponent>& component,
                                       SharedPtr<IDeviceState>& runningState);
    static void SetJobStorageFactory(JobStorageFactory factory);
    // The acquisition component likewise (InstallAcquisition), made over the
    // context's SENSOR_0, ILLUMINATOR_0 and LENS_0.
    using AcquisitionFactory = void (*)(HalNs::IContext& context, SharedPtr<Acquisition>& acquisition,
                                        SharedPtr<IActiveComponent>& component);
    static void SetAcquisitionFactory(AcquisitionFactory factory);
    // The components over the context's digital devices (inputs, outputs,
    // LEDs, beepers) likewise (InstallDigitalIo): the factory fills the four
    // maps and hands back their start/stop view, which Run starts after the
    // storage and stops before it.
    template <class Component>
    using FunctionMap = std::map<int32_t, SharedPtr<Component>>;
    using DigitalIoFactory = void (*)(HalNs::IContext& context, FunctionMap<Input>& inputs,
                                      FunctionMap<Output>& outputs, FunctionMap<Led>& leds,
                                      FunctionMap<Beeper>& beepers, SharedPtr<IActiveComponent>& component);
    static void SetDigitalIoFactory(DigitalIoFactory factory);
    // The network services and the front panel likewise, each installed by
    // its own library; a service without a factory is an empty member whose
    // steps Run and the network change restart skip.
    using ServiceFactory = void (*)(SharedPtr<IServiceComponent>& service);
    using ResponderFactory = void (*)(SharedPtr<INameResponder>& responder);
    static void SetWebServerFactory(ServiceFactory factory);
    static void SetHMIFactory(ServiceFactory factory);
    static void SetTerminalFactory(ServiceFactory factory);
    static void SetMdnsFactory(ResponderFactory factory);
    static void SetLlmnrFactory(ResponderFactory factory);

    // Whether a network change would restart the services now: between
    // their start by Run and the beginning of Run's stop.
    bool AreNetworkServicesRestartable();

private:
    void FinalizationThreadBody(const RawPtr& argument);
    // Takes guardMutex and runs the owner check: true with guardMutex held,
    // which the guarded operation releases; false (mutex released) on refusal,
    // also while a device-state switch runs (logged with the operation's name).
    bool EnterGuarded(const SharedPtr<OwnerToken>& token, const char* operation) ZIDUD_TRY_ACQUIRE(true, guardMutex);
    // The switch's part between its two holds of guardMutex: the events,
    // the stop of previous and the start of next.
    // keepNext: a next that fails to start becomes current all the same.
    bool RunSwitch(const SharedPtr<IDeviceState>& previous, const SharedPtr<IDeviceState>& next, bool keepNext);
    bool Switch(const SharedPtr<IDeviceState>& next, SharedPtr<IDeviceState>& previous,
                const SharedPtr<OwnerToken>& token, bool keepNext);

protected:
    // The ownership prepares ask this, with guardMutex held, before they
    // collect the Supervisor: true (logged) while a switch runs.
    bool RefusesOwnershipChange() override ZIDUD_REQUIRES(guardMutex);

private:

    // The Ethernet manager's change event: every network service bound to
    // the old address is stopped and started again on the new one.
    void IpChanged(const NetworkConfiguration& configuration);
    bool TerminalConfigured() const;
    // Run's start steps from the Ethernet manager to the terminal, and its
    // stop steps from the terminal to the Ethernet manager.
    void StartNetworkServices();
    void StopNetworkServices();
    void DisableNetworkRestarts();

    CapsuleCopier capsuleCopier = nullptr;
    int32_t runState = Idle;
    std::atomic<bool> stopRequested{false};
    VivedOzuzoveDezezazudNs::Threading::Semaphore stopSemaphore;
    VivedOzuzoveDezezazudNs::Collections::Queue<SharedPtr<IFinalizer>> finalizationQueue
        ZIDUD_GUARDED_BY(finalizationMutex);
    SharedPtr<VivedOzuzoveDezezazudNs::Threading::Thread> finalizationThread;
    VivedOzuzoveDezezazudNs::Threading::Semaphore finalizationSemaphore;
    bool finalizationWaiting ZIDUD_GUARDED_BY(finalizationMutex) = false;
    ZIDUD_INSTANCE_DELEGATE(Supervisor, 1, finalizationThreadTarget, FinalizationThreadBody, RawPtr const&);

public:
    VivedOzuzoveDezezazudNs::Threading::Mutex guardMutex;

private:
    // Set by a device-state switch from its owner check until its states
    // have stopped and started.
    bool switching ZIDUD_GUARDED_BY(guardMutex) = false;
    VivedOzuzoveDezezazudNs::Threading::Mutex finalizationMutex;
    uint64_t finalizationWakes ZIDUD_GUARDED_BY(finalizationMutex) = 0;
    bool finalizationJoined = false;
    SharedPtr<IDeviceState> currentState;

public:
    // Keyed by the function number of each device's hardware information;
    // filled by the constructor only (empty without the I/O factory).
    FunctionMap<Input> inputs;
    FunctionMap<Output> outputs;
    FunctionMap<Led> leds;
    FunctionMap<Beeper> beepers;
    SharedPtr<IActiveComponent> digitalIo;

    // Empty when no factory was installed or the storage could not be made.
    SharedPtr<JobStorage> jobStorage;
    SharedPtr<IActiveComponent> jobStorageComponent;
    // The storage's running device state: Run makes it current before the
    // storage starts and starts it after the other components.
    SharedPtr<IDeviceState> runningState;
    // Empty when no factory was installed or the devices are missing.
    SharedPtr<Acquisition> acquisition;
    SharedPtr<IActiveComponent> acquisitionComponent;
    // Empty when their library installed no factory.
    SharedPtr<IServiceComponent> webServer;
    // The web server's own operations; empty without a web server.
    SharedPtr<IWebServer> GetWebServer() const { return webServer.DynamicCast<IWebServer>(); }
    SharedPtr<IServiceComponent> hmi;
    // The configuration, PLC and telnet listener ("Terminal").
    SharedPtr<IServiceComponent> tcpTransportServer;
    SharedPtr<INameResponder> mdnsServer;
    SharedPtr<INameResponder> llmnrServer;
    // Empty when the Supervisor was made without an interface.
    SharedPtr<EthernetManager> ethernet;

private:
    std::map<std::pair<uint32_t, uint64_t>, WeakPtr<ThreadPool>> sharedThreadPools;
    SharedPtr<VivedOzuzoveDezezazudNs::CancellablePromiseBase> packageSlot ZIDUD_GUARDED_BY(this);
    // Serialises network change restarts with each other and with Run's
    // start and stop of the network services; guards servicesRestartable.
    VivedOzuzoveDezezazudNs::Threading::Mutex restartMutex;
    bool servicesRestartable ZIDUD_GUARDED_BY(restartMutex) = false;

public:
    ZIDUD_INSTANCE_DELEGATE(Supervisor, 1, ipIsChanged, IpChanged, const NetworkConfiguration&);

public:
    const CommandLineSettings data;
    // The bytes of the configuration calls still arriving, shared by every
    // transport of the service (data.arrivingCallBytes; empty when 0).
    const std::shared_ptr<Thrift::Protocol::TReadBudget> arrivingCallBudget;
    // The bytes of the configuration replies not sent yet, shared likewise
    // (data.unsentReplyBytes; empty when 0).
    const std::shared_ptr<Thrift::Protocol::TReadBudget> unsentReplyBudget;
    HalNs::IContext& context;
    const SharedPtr<VivedOzuzoveDezezazudNs::Debug::Timestamp> timestamp;
    // (previous, next) before and after a device-state switch.
    Delegate2<const SharedPtr<IDeviceState>&, const SharedPtr<IDeviceState>&> stateChanging;
    Delegate2<const SharedPtr<IDeviceState>&, const SharedPtr<IDeviceState>&> stateChanged;
    // Raised once by Run when every component has started.
    Delegate1<Supervisor&> started;

private:
    const std::map<std::string, std::string> startupBootEntries;
};

}  // namespace ORK710_NS
