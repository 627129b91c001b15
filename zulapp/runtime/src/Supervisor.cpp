// Supervisor: construction of the components, the run order, the device
// maps, the finalization queue and the shared thread pools.
#include "Supervisor.hpp"

#include <ftw.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdio>
#include <string>
#include <typeinfo>

#include "BootInfo.hpp"
#include "EthernetManager.hpp"
#include "FilesPaths.hpp"
#include "Gos.h"
#include "LogPrint.h"
#include "Thrift.Protocol.hpp"

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::ResultBadArgument;
using VivedOzuzoveDezezazudNs::ResultOk;
using VivedOzuzoveDezezazudNs::SafeObjectLock;
using VivedOzuzoveDezezazudNs::Collections::List;
namespace Threading = VivedOzuzoveDezezazudNs::Threading;

namespace supervisor {
namespace {

constexpr const char* SupervisorModule = "Supervisor";
constexpr const char* InstancedCheck = "objInstanced() == true";

// A guarded operation or an ownership change asked for while a device-state
// switch runs.
void LogRefusedDuringSwitch(const char* operation) {
    LogPrint("Supervisor: %s refused while a device-state switch runs", operation);
}

// The Supervisor whose finalization thread runs on this thread: dropping the
// last reference there must not wait for the thread itself.
thread_local const void* finalizingFor = nullptr;

std::atomic<Supervisor::JobStorageFactory> jobStorageFactory{nullptr};
std::atomic<Supervisor::AcquisitionFactory> acquisitionFactory{nullptr};
std::atomic<Supervisor::DigitalIoFactory> digitalIoFactory{nullptr};
std::atomic<Supervisor::ServiceFactory> webServerFactory{nullptr};
std::atomic<Supervisor::ServiceFactory> hmiFactory{nullptr};
std::atomic<Supervisor::ServiceFactory> terminalFactory{nullptr};
std::atomic<Supervisor::ResponderFactory> mdnsFactory{nullptr};
std::atomic<Supervisor::ResponderFactory> llmnrFactory{nullptr};

template <class Component>
void MakeWith(const std::atomic<void (*)(SharedPtr<Component>&)>& factory, SharedPtr<Component>& member) {
    const auto make = factory.load(std::memory_order_acquire);
    if (make != nullptr) {
        make(member);
    }
}

// One start step of the run order: the first line, Start (false is the
// contract check with the member's text), the second line.
void StartStep(IActiveComponent& component, const char* name, const char* contract) {
    LogPrint("%s: Starting", name);
    if (!component.Start()) {
        RaiseConditionViolation(contract, SupervisorModule, __LINE__);
    }
    LogPrint("%s: Started", name);
}

// A name responder that cannot start (its port held by another name
// service, say) leaves the device without that responder until the next
// address change starts it again, rather than ending the program.
void StartResponderStep(IActiveComponent& responder, const char* name) {
    LogPrint("%s: Starting", name);
    if (!responder.Start()) {
        LogPrint("%s: could not start; it stays off until the next address change", name);
        return;
    }
    LogPrint("%s: Started", name);
}

void StopStep(IActiveComponent& component, const char* name) {
    LogPrint("%s: Stopping", name);
    (void)component.Stop();
    LogPrint("%s: Stopped", name);
}

template <class Component>
SharedPtr<Component> Find(const std::map<int32_t, SharedPtr<Component>>& map, int32_t function) {
    const auto it = map.find(function);
    return it != map.end() ? it->second : SharedPtr<Component>();
}

// Removes everything below the folder (not following links), keeping the
// folder itself; true when nothing is left.
int RemoveEntry(const char* path, const struct stat*, int, struct FTW* walk) {
    if (walk->level == 0) {
        return 0;
    }
    return ::remove(path) == 0 ? 0 : 1;
}

bool RemoveFolderContent(const std::string& folder) {
    return ::nftw(folder.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS) == 0;
}

// The boot entries the application starts with; a missing or broken file
// gives none.
std::map<std::string, std::string> ReadStartupBootEntries() {
    BootInfoMap entries;
    if (!ReadBootInfo(entries)) {
        entries.clear();
    }
    return entries;
}

}  // namespace
}  // namespace supervisor

uint32_t Supervisor::FinalizationPriority() {
    return GOS_PRIORITY_CLASS_NORMAL | ((GOS_task_get_min_priority() + GOS_task_get_max_priority()) / 2);
}

Supervisor::Supervisor(HalNs::IContext& context_, const CommandLineSettings& settings,
                       NetworkAbstractionLayerNs::INetIFace* ethernetIFace)
    : stopSemaphore("Semaphore", 0, 1),
      finalizationSemaphore("Semaphore", 0, 1),
      guardMutex("Mutex"),
      finalizationMutex("Mutex"),
      restartMutex("Mutex"),
      data(settings),
      arrivingCallBudget(settings.arrivingCallBytes > 0 ? std::make_shared<Thrift::Protocol::TReadBudget>(
                                                              static_cast<int64_t>(settings.arrivingCallBytes))
                                                        : nullptr),
      unsentReplyBudget(settings.unsentReplyBytes > 0 ? std::make_shared<Thrift::Protocol::TReadBudget>(
                                                            static_cast<int64_t>(settings.unsentReplyBytes))
                                                      : nullptr),
      context(context_),
      timestamp(MakeShared<VivedOzuzoveDezezazudNs::Debug::Timestamp>()),
      startupBootEntries(supervisor::ReadStartupBootEntries()) {
    const JobStorageFactory makeStorage = supervisor::jobStorageFactory.load(std::memory_order_acquire);
    if (makeStorage != nullptr) {
        makeStorage(jobStorage, jobStorageComponent, runningState);
    }
    const DigitalIoFactory makeDigitalIo = supervisor::digitalIoFactory.load(std::memory_order_acquire);
    if (makeDigitalIo != nullptr) {
        makeDigitalIo(context, inputs, outputs, leds, beepers, digitalIo);
    }
    const AcquisitionFactory makeAcquisition = supervisor::acquisitionFactory.load(std::memory_order_acquire);
    if (makeAcquisition != nullptr) {
        makeAcquisition(context, acquisition, acquisitionComponent);
    }
    supervisor::MakeWith(supervisor::webServerFactory, webServer);
    supervisor::MakeWith(supervisor::hmiFactory, hmi);
    supervisor::MakeWith(supervisor::terminalFactory, tcpTransportServer);
    supervisor::MakeWith(supervisor::mdnsFactory, mdnsServer);
    supervisor::MakeWith(supervisor::llmnrFactory, llmnrServer);
    if (ethernetIFace != nullptr) {
        ethernet = MakeShared<EthernetManager>(ethernetIFace);
    }
}

void Supervisor::SetJobStorageFactory(JobStorageFactory factory) {
    supervisor::jobStorageFactory.store(factory, std::memory_order_release);
}

void Supervisor::SetAcquisitionFactory(AcquisitionFactory factory) {
    supervisor::acquisitionFactory.store(factory, std::memory_order_release);
}

void Supervisor::SetDigitalIoFactory(DigitalIoFactory factory) {
    supervisor::digitalIoFactory.store(factory, std::memory_order_release);
}

void Supervisor::SetWebServerFactory(ServiceFactory factory) {
    supervisor::webServerFactory.store(factory, std::memory_order_release);
}
void Supervisor::SetHMIFactory(ServiceFactory factory) {
    supervisor::hmiFactory.store(factory, std::memory_order_release);
}
void Supervisor::SetTerminalFactory(ServiceFactory factory) {
    supervisor::terminalFactory.store(factory, std::memory_order_release);
}
void Supervisor::SetMdnsFactory(ResponderFactory factory) {
    supervisor::mdnsFactory.store(factory, std::memory_order_release);
}
void Supervisor::SetLlmnrFactory(ResponderFactory factory) {
    supervisor::llmnrFactory.store(factory, std::memory_order_release);
}

Supervisor::~Supervisor() {
    // The thread works on this object's members: it is drained and joined
    // before any of them goes, unless this is the thread itself.
    if (finalizationThread && !finalizationJoined && supervisor::finalizingFor != this &&
        finalizationThread->GetState() != Threading::Thread::Created) {
        (void)StopFinalizationQueue();
    }
    if (supervisor::finalizingFor == this) {
        // Released by an object finalized on the thread: the thread ends
        // without touching this object again.
        supervisor::finalizingFor = nullptr;
    }
    started.Clear();
    stateChanged.Clear();
    stateChanging.Clear();
    // A transfer still registered holds this Supervisor; its slot reference goes first.
    SharedPtr<VivedOzuzoveDezezazudNs::CancellablePromiseBase> transfer;
    {
        SafeObjectLock lock(*this);
        transfer = std::move(packageSlot);
    }
}

bool Supervisor::Run(int32_t& result) {
    {
        SafeObjectLock lock(*this);
        if (runState != Idle) {
            RaiseConditionViolation("supervisor->Run(returnValue)", supervisor::SupervisorModule, __LINE__);
        }
        runState = Starting;
    }
    LogPrint("Starting");
    if (!StartFinalizationQueue()) {
        RaiseConditionViolation(supervisor::InstancedCheck, supervisor::SupervisorModule, __LINE__);
    }
    {
        SafeObjectLock lock(*this);
        if (!currentState) {
            currentState = runningState;
        }
    }
    if (jobStorageComponent) {
        LogPrint("Storage: Starting");
        if (!jobStorageComponent->Start()) {
            RaiseConditionViolation("jobStorage->Start()", supervisor::SupervisorModule, __LINE__);
        }
        LogPrint("Storage: Started");
    }
    if (digitalIo && !digitalIo->Start()) {
        RaiseConditionViolation("digitalIo->Start()", supervisor::SupervisorModule, __LINE__);
    }
    if (acquisitionComponent) {
        LogPrint("Acquisition: Starting");
        if (!acquisitionComponent->Start()) {
            RaiseConditionViolation("acquisition->Start()", supervisor::SupervisorModule, __LINE__);
        }
        LogPrint("Acquisition: Started");
    }
    StartNetworkServices();
    if (hmi) {
        supervisor::StartStep(*hmi, "HMI", "hmi->Start()");
    }
    SharedPtr<IDeviceState> state = GetCurrentState();
    // A state whose job cannot start (its mode refused the devices) leaves
    // the device up and reachable rather than ending the process.
    if (state && !state->Start()) {
        LogPrint("Supervisor: device state %s failed to start", state->GetName().GetBuffer());
    }
    started.Invoke(*this);
    LogPrint("Started");
    {
        SafeObjectLock lock(*this);
        runState = Running;
    }

    (void)stopSemaphore.WaitOne();

    LogPrint("Stopping");
    DisableNetworkRestarts();
    state = GetCurrentState();
    if (state) {
        (void)state->Stop();
    }
    if (hmi) {
        supervisor::StopStep(*hmi, "HMI");
    }
    StopNetworkServices();
    if (acquisitionComponent) {
        LogPrint("Acquisition: Stopping");
        (void)acquisitionComponent->Stop();
        LogPrint("Acquisition: Stopped");
    }
    if (digitalIo) {
        (void)digitalIo->Stop();
    }
    if (jobStorageComponent) {
        LogPrint("Storage: Stopping");
        (void)jobStorageComponent->Stop();
        LogPrint("Storage: Stopped");
    }
    List<SharedPtr<ThreadPool>> pools;
    StopSharedThreadPools(pools);
    result = StopFinalizationQueue();
    LogPrint("Stopped");
    {
        SafeObjectLock lock(*this);
        runState = Idle;
    }
    JoinSharedThreadPools(pools);
    return true;
}

void Supervisor::RequestStop() noexcept {
    // Runs inside the SIGTERM handler, which may have interrupted a thread
    // holding the object lock: no lock is taken here.
    if (stopRequested.exchange(true, std::memory_order_acq_rel)) {
        return;
    }
    (void)stopSemaphore.Release();
}

// ---- network services ----

bool Supervisor::TerminalConfigured() const {
    return data.telnetPort != 0 || data.plcPort != 0 || data.thriftPort != 0;
}

void Supervisor::StartNetworkServices() {
    // A change reported while the services start waits here and then
    // restarts them on its address.
    VivedOzuzoveDezezazudNs::Threading::MutexHold hold(restartMutex);
    if (ethernet) {
        ethernet->configurationChanged.Subscribe(ipIsChanged);
        supervisor::StartStep(*ethernet, "Ethernet", "ethernet->Start()");
    }
    if (llmnrServer && data.llmnrPort != 0) {
        supervisor::StartResponderStep(*llmnrServer, "LLMNR");
    }
    if (mdnsServer && data.mdnsPort != 0) {
        supervisor::StartResponderStep(*mdnsServer, "mDNS");
    }
    if (webServer && data.webServerPort != 0) {
        supervisor::StartStep(*webServer, "WebServer", "webServer->Start()");
    }
    if (tcpTransportServer && TerminalConfigured()) {
        supervisor::StartStep(*tcpTransportServer, "Terminal", "tcpTransportServer->Start()");
    }
    servicesRestartable = true;
}

void Supervisor::DisableNetworkRestarts() {
    // A restart under way ends first; any later change restarts nothing, so
    // no service comes back after the stop order has passed it.
    VivedOzuzoveDezezazudNs::Threading::MutexHold hold(restartMutex);
    servicesRestartable = false;
}

void Supervisor::StopNetworkServices() {
    if (tcpTransportServer && TerminalConfigured()) {
        supervisor::StopStep(*tcpTransportServer, "Terminal");
    }
    if (webServer && data.webServerPort != 0) {
        supervisor::StopStep(*webServer, "WebServer");
    }
    if (llmnrServer && data.llmnrPort != 0) {
        supervisor::StopStep(*llmnrServer, "LLMNR");
    }
    if (mdnsServer && data.mdnsPort != 0) {
        supervisor::StopStep(*mdnsServer, "mDNS");
    }
    if (ethernet) {
        supervisor::StopStep(*ethernet, "Ethernet");
        ethernet->configurationChanged.Unsubscribe(ipIsChanged);
    }
}

bool Supervisor::AreNetworkServicesRestartable() {
    VivedOzuzoveDezezazudNs::Threading::MutexHold hold(restartMutex);
    return servicesRestartable;
}

void Supervisor::IpChanged(const NetworkConfiguration& configuration) {
    // Runs on the thread that reported the change (the network monitor).
    // The object lock is not held while the servers stop and start, so the
    // device state and the finalization queue stay available meanwhile.
    VivedOzuzoveDezezazudNs::Threading::MutexHold hold(restartMutex);
    if (!servicesRestartable) {
        return;
    }
    const bool terminal = tcpTransportServer && TerminalConfigured();
    const bool web = webServer && data.webServerPort != 0;
    const bool llmnr = llmnrServer && data.llmnrPort != 0;
    const bool mdns = mdnsServer && data.mdnsPort != 0;
    if (terminal) {
        supervisor::StopStep(*tcpTransportServer, "Terminal");
    }
    if (web) {
        supervisor::StopStep(*webServer, "WebServer");
    }
    if (llmnr) {
        supervisor::StopStep(*llmnrServer, "LLMNR");
    }
    if (mdns) {
        supervisor::StopStep(*mdnsServer, "mDNS");
    }
    // The responders' results are not used: one that cannot answer on the
    // new address stays silent until the next change.
    if (llmnr) {
        LogPrint("LLMNR: Starting");
        (void)llmnrServer->StartResponder(configuration.ipNode);
        LogPrint("LLMNR: Started");
    }
    if (mdns) {
        LogPrint("mDNS: Starting");
        (void)mdnsServer->StartResponder(configuration.ipNode);
        LogPrint("mDNS: Started");
    }
    if (web) {
        supervisor::StartStep(*webServer, "WebServer", "webServer->Start()");
    }
    if (terminal) {
        supervisor::StartStep(*tcpTransportServer, "Terminal", "tcpTransportServer->Start()");
    }
}

SharedPtr<Input> Supervisor::GetInput(int32_t function) const { return supervisor::Find(inputs, function); }
SharedPtr<Led> Supervisor::GetLed(int32_t function) const { return supervisor::Find(leds, function); }
SharedPtr<Output> Supervisor::GetOutput(int32_t function) const { return supervisor::Find(outputs, function); }
SharedPtr<Beeper> Supervisor::GetBeeper(int32_t function) const { return supervisor::Find(beepers, function); }

SharedPtr<IDeviceState> Supervisor::GetCurrentState() {
    SafeObjectLock lock(*this);
    return currentState;
}

bool Supervisor::EnterGuarded(const SharedPtr<OwnerToken>& token, const char* operation) {
    if (!token) {
        return false;
    }
    (void)guardMutex.WaitOne();
    if (switching) {
        (void)guardMutex.ReleaseMutex();
        supervisor::LogRefusedDuringSwitch(operation);
        return false;
    }
    bool allowed;
    {
        SafeObjectLock lock(*this);
        allowed = OwnerAllowsLocked(token);
    }
    if (!allowed) {
        (void)guardMutex.ReleaseMutex();
    }
    return allowed;
}

bool Supervisor::RefusesOwnershipChange() {
    if (switching) {
        supervisor::LogRefusedDuringSwitch("ownership change");
    }
    return switching;
}

bool Supervisor::SwitchCurrentState(const SharedPtr<IDeviceState>& next, SharedPtr<IDeviceState>& previous,
                                    const SharedPtr<OwnerToken>& token) {
    return Switch(next, previous, token, false);
}

bool Supervisor::ReturnToState(const SharedPtr<IDeviceState>& next, SharedPtr<IDeviceState>& previous,
                               const SharedPtr<OwnerToken>& token) {
    return Switch(next, previous, token, true);
}

bool Supervisor::Switch(const SharedPtr<IDeviceState>& next, SharedPtr<IDeviceState>& previous,
                        const SharedPtr<OwnerToken>& token, bool keepNext) {
    if (!EnterGuarded(token, "SwitchCurrentState")) {
        return false;
    }
    if (!next) {
        RaiseConditionViolation(supervisor::InstancedCheck, supervisor::SupervisorModule, __LINE__);
    }
    // The states' threads may call guarded operations while the states stop
    // and start: the mark refuses them instead of the mutex making them wait.
    switching = true;
    (void)guardMutex.ReleaseMutex();
    previous.Reset();
    {
        SafeObjectLock lock(*this);
        previous = currentState;
    }
    const bool switched = RunSwitch(previous, next, keepNext);
    (void)guardMutex.WaitOne();
    switching = false;
    (void)guardMutex.ReleaseMutex();
    return switched;
}

bool Supervisor::RunSwitch(const SharedPtr<IDeviceState>& previous, const SharedPtr<IDeviceState>& next,
                           bool keepNext) {
    stateChanging.Invoke(previous, next);
    // Before the first state is set there is nothing to stop.
    if (previous) {
        (void)previous->Stop();
    }
    const bool started = next->Start();
    if (!started) {
        LogPrint("Supervisor: device state %s failed to start", next->GetName().GetBuffer());
        if (!keepNext) {
            if (previous && previous.Get() != next.Get()) {
                (void)previous->Start();
            }
            return false;
        }
    }
    {
        SafeObjectLock lock(*this);
        currentState = next;
    }
    stateChanged.Invoke(previous, next);
    return started;
}

bool Supervisor::ClaimPackageSlot(const SharedPtr<VivedOzuzoveDezezazudNs::CancellablePromiseBase>& item) {
    if (!item) {
        return false;
    }
    (void)guardMutex.WaitOne();
    bool claimed;
    {
        SafeObjectLock lock(*this);
        claimed = !packageSlot;
        if (claimed) {
            packageSlot = item;
        }
    }
    (void)guardMutex.ReleaseMutex();
    return claimed;
}

SharedPtr<VivedOzuzoveDezezazudNs::CancellablePromiseBase> Supervisor::ReleasePackageSlot(
    const VivedOzuzoveDezezazudNs::CancellablePromiseBase* item) {
    SafeObjectLock lock(*this);
    if (item == nullptr || packageSlot.Get() != item) {
        return SharedPtr<VivedOzuzoveDezezazudNs::CancellablePromiseBase>();
    }
    return std::move(packageSlot);
}

SharedPtr<VivedOzuzoveDezezazudNs::CancellablePromiseBase> Supervisor::GetPackageWorkItem() {
    SafeObjectLock lock(*this);
    return packageSlot;
}

void Supervisor::SetCapsuleCopier(CapsuleCopier copier) {
    SafeObjectLock lock(*this);
    capsuleCopier = copier;
}

bool Supervisor::CopyCurrentToFactory(const SharedPtr<OwnerToken>& token) {
    if (!EnterGuarded(token, "CopyCurrentToFactory")) {
        LogPrint("Supervisor: the copy to the factory slot is refused: another client owns the device, or its "
                 "state is switching");
        return false;
    }
    auto* upgrade = dynamic_cast<HalNs::IFactoryUpgrade*>(&context);
    CapsuleCopier copier;
    {
        SafeObjectLock lock(*this);
        copier = capsuleCopier;
    }
    std::string staging;
    if (upgrade == nullptr || !upgrade->BeginFactoryUpgrade(staging)) {
        LogPrint("Supervisor: the copy to the factory slot failed: %s",
                 upgrade == nullptr ? "the board has no factory slot"
                                    : "the recovery partition cannot be made writable or its staging folder made");
        (void)guardMutex.ReleaseMutex();
        return false;
    }
    bool copied = copier != nullptr && copier(*this, FilesPaths::Path(FilesPaths::CurrentFolder), staging.c_str());
    if (copied && upgrade->CommitFactoryUpgrade()) {
        (void)guardMutex.ReleaseMutex();
        return true;
    }
    LogPrint("Supervisor: the copy to the factory slot failed: %s",
             copier == nullptr ? "no capsule copier is installed"
             : !copied         ? "the current software could not be copied"
                               : "the copy could not replace the factory slot");
    // A part-way copy leaves files in the staging folder, which the abort
    // removes only when empty: empty it first so that the partition goes
    // back to read-only and the next copy can begin.
    if (!supervisor::RemoveFolderContent(staging)) {
        LogPrint("Supervisor: staging folder %s could not be emptied", staging.c_str());
    }
    (void)upgrade->AbortFactoryUpgrade();
    (void)guardMutex.ReleaseMutex();
    return false;
}

bool Supervisor::ResetCurrentToFactory(const SharedPtr<OwnerToken>& token) {
    if (!EnterGuarded(token, "ResetCurrentToFactory")) {
        return false;
    }
    const bool done = UpdateBootInfo([](BootInfoMap& map) {
                          map["current"] = "Factory";
                          map["rollback"] = "Factory";
                          return true;
                      }) == BootInfoUpdate::Written;
    (void)guardMutex.ReleaseMutex();
    return done;
}

bool Supervisor::SafeReset(const SharedPtr<OwnerToken>& token) {
    if (!EnterGuarded(token, "SafeReset")) {
        return false;
    }
    auto* reset = dynamic_cast<HalNs::IPlatformReset*>(&context);
    const bool requested = reset != nullptr && reset->Reboot();
    (void)guardMutex.ReleaseMutex();
    return requested;
}

int32_t Supervisor::GetRunState() {
    SafeObjectLock lock(*this);
    return runState;
}

// ---- shared thread pools ----

SharedPtr<ThreadPool> Supervisor::GetSharedThreadPool(uint32_t priority, uint64_t cpuMask) {
    // A pool needs at least one worker: such a request is refused here
    // rather than ending the process in the pool's constructor.
    if (cpuMask == 0) {
        LogPrint("SharedThreadPool: refused a CPU mask without any CPU (priority 0x%x)", priority);
        return SharedPtr<ThreadPool>();
    }
    SafeObjectLock lock(*this);
    const std::pair<uint32_t, uint64_t> key(priority, cpuMask);
    const auto it = sharedThreadPools.find(key);
    if (it != sharedThreadPools.end()) {
        SharedPtr<ThreadPool> pool = it->second.Lock();
        if (pool) {
            return pool;
        }
    }
    // One worker per CPU of the mask that the process may use, each on its
    // own, and never fewer than two: a service call waits on a worker of the
    // pool that runs the work it waits for (a set-up's or a transfer's
    // Finalize), which a single worker would never reach.
    const uint64_t cpus = cpuMask & GOS_get_process_cpu_mask();
    if (cpus == 0) {
        LogPrint("SharedThreadPool: refused the CPU mask 0x%llx, which has none of the process's CPUs (0x%llx)",
                 static_cast<unsigned long long>(cpuMask), static_cast<unsigned long long>(GOS_get_process_cpu_mask()));
        return SharedPtr<ThreadPool>();
    }
    SharedPtr<ThreadPool> pool = MakeShared<ThreadPool>(std::max<uint64_t>(2, static_cast<uint64_t>(std::popcount(cpus))),
                                                        static_cast<int>(priority), String("SharedThreadPool"), cpuMask);
    if (!pool) {
        RaiseConditionViolation(supervisor::InstancedCheck, supervisor::SupervisorModule, __LINE__);
    }
    pool->PinWorkersToCpus();
    if (!pool->Start()) {
        RaiseConditionViolation("pool->Start()", supervisor::SupervisorModule, __LINE__);
    }
    sharedThreadPools.insert_or_assign(key, WeakPtr<ThreadPool>(pool));
    return pool;
}

void Supervisor::StopSharedThreadPools(List<SharedPtr<ThreadPool>>& held) {
    SafeObjectLock lock(*this);
    for (auto& entry : sharedThreadPools) {
        SharedPtr<ThreadPool> pool = entry.second.Lock();
        if (pool) {
            // RequestStop stops a started pool and marks any other stopping.
            pool->RequestStop();
            held.Add(pool);
        }
    }
}

void Supervisor::JoinSharedThreadPools(List<SharedPtr<ThreadPool>>& held) {
    for (int i = 0; i < held.Count(); ++i) {
        held.ItemAt(i)->JoinThreads();
    }
    (void)held.Clear();
}

// ---- finalization queue ----

int Supervisor::PushFinalization(const SharedPtr<IFinalizer>& object) {
    // The thread calls Finalize on every element: an empty one is refused.
    if (!object) {
        LogPrint("Finalization Queue: empty reference refused");
        return ResultBadArgument;
    }
    (void)finalizationMutex.WaitOne();
    if (finalizationQueue.Enqueue(object) != ResultOk) {
        RaiseConditionViolation("finalizationQueue.Enqueue(object) == ResultOk", supervisor::SupervisorModule,
                                __LINE__);
    }
    LogPrint("Finalization Queue: new size = %zu", static_cast<size_t>(finalizationQueue.Count()));
    const bool wake = finalizationWaiting;
    finalizationWaiting = false;
    if (wake) {
        ++finalizationWakes;
    }
    int result = finalizationMutex.ReleaseMutex();
    if (wake) {
        result = finalizationSemaphore.Release();
    }
    return result;
}

bool Supervisor::StartFinalizationQueue() {
    if (finalizationThread) {
        return false;
    }
    LogPrint("Finalization Queue: Starting");
    (void)finalizationSemaphore.Reset();
    finalizationThread = MakeShared<Threading::Thread>(FinalizationPriority(), FinalizationStackSize,
                                                       "FinalizationThread", GOS_get_configuration()->defaultCpuMask);
    if (!finalizationThread) {
        LogPrint("Finalization Queue: the thread could not be created");
        return false;
    }
    const int startResult = finalizationThread->Start(finalizationThreadTarget, RawPtr());
    if (startResult != ResultOk) {
        LogPrint("Finalization Queue: the thread could not be started (%d)", startResult);
        return false;
    }
    LogPrint("Finalization Queue: Started");
    return true;
}

int32_t Supervisor::StopFinalizationQueue() {
    bool wake;
    int32_t value;
    {
        // The flag is also written by pushers under the queue mutex alone,
        // so it is read and cleared here under that mutex too.
        SafeObjectLock lock(*this);
        Threading::MutexHold hold(finalizationMutex);
        wake = finalizationWaiting;
        runState = Stopping;
        finalizationWaiting = false;
        if (wake) {
            ++finalizationWakes;
        }
        value = returnValue;
    }
    if (wake) {
        (void)finalizationSemaphore.Release();
    }
    LogPrint("Finalization Queue: Stopping");
    if (finalizationThread) {
        (void)finalizationThread->Join();
    }
    finalizationJoined = true;
    LogPrint("Finalization Queue: Stopped");
    return value;
}

void Supervisor::FinalizationThreadBody(const RawPtr& /*argument*/) {
    supervisor::finalizingFor = this;
    for (;;) {
        SharedPtr<IFinalizer> object;
        SafeObject::Lock();
        (void)finalizationMutex.WaitOne();
        while (finalizationQueue.Count() == 0) {
            if (runState == Stopping) {
                (void)finalizationMutex.ReleaseMutex();
                SafeObject::Unlock();
                return;
            }
            finalizationWaiting = true;
            (void)finalizationMutex.ReleaseMutex();
            SafeObject::Unlock();
            // A failed wait is reported by the layer and taken as a wake-up.
            (void)finalizationSemaphore.WaitOne();
            SafeObject::Lock();
            (void)finalizationMutex.WaitOne();
        }
        (void)finalizationQueue.TryDequeue(object);
        (void)finalizationMutex.ReleaseMutex();
        SafeObject::Unlock();

        const IFinalizer& finalized = *object;
        const char* type = typeid(finalized).name();
        LogPrint("Finalization Queue: start waiting object %s", type[0] == '*' ? type + 1 : type);
        object->Finalize();
        object.Reset();
        if (supervisor::finalizingFor != this) {
            return;
        }
    }
}

int Supervisor::FinalizationQueueLength() {
    Threading::MutexHold hold(finalizationMutex);
    return finalizationQueue.Count();
}

bool Supervisor::IsFinalizationThreadWaiting() {
    Threading::MutexHold hold(finalizationMutex);
    return finalizationWaiting;
}

uint64_t Supervisor::FinalizationWakeCount() {
    Threading::MutexHold hold(finalizationMutex);
    return finalizationWakes;
}

}  // namespace ORK710_NS
