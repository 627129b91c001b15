// Supervisor: construction of the components, the run order, the device
// maps, the finalization queue and the shared thread pools.
#include "Supervisor.hpp"

#include <bit>
#include <typeinfo>

#include "Gos.h"
#include "LogPrint.h"

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::ResultBadArgument;
using VivedOzuzoveDezezazudNs::ResultOk;
using VivedOzuzoveDezezazudNs::SafeObjectLock;
using VivedOzuzoveDezezazudNs::Collections::List;
namespace Threading = VivedOzuzoveDezezazudNs::Threading;

namespace {

constexpr const char* SupervisorModule = "Supervisor";
constexpr const char* InstancedCheck = "objInstanced() == true";

// The Supervisor whose finalization thread runs on this thread: dropping the
// last reference there must not wait for the thread itself.
thread_local const void* finalizingFor = nullptr;

// One component per HAL device, keyed by the device's function number; a
// later device under a number already present replaces the earlier one. A
// component whose construction failed leaves an empty entry.
template <class Component, class HalDevice>
void FillMap(std::map<int32_t, SharedPtr<Component>>& map, const std::vector<HalDevice*>& devices) {
    for (HalDevice* device : devices) {
        if (device == nullptr) {
            continue;
        }
        const HalNs::HardwareInfo* info = device->GetHardwareInfo();
        if (info == nullptr) {
            LogPrint("Supervisor: device without hardware information skipped");
            continue;
        }
        map.insert_or_assign(static_cast<int32_t>(info->Function), MakeShared<Component>(*device));
    }
}

template <class Component>
SharedPtr<Component> Find(const std::map<int32_t, SharedPtr<Component>>& map, int32_t function) {
    const auto it = map.find(function);
    return it != map.end() ? it->second : SharedPtr<Component>();
}

}  // namespace

uint32_t Supervisor::FinalizationPriority() {
    return GOS_PRIORITY_CLASS_NORMAL | ((GOS_task_get_min_priority() + GOS_task_get_max_priority()) / 2);
}

Supervisor::Supervisor(HalNs::IContext& context_, const CommandLineSettings& settings)
    : stopSemaphore("Semaphore", 0, 1),
      finalizationSemaphore("Semaphore", 0, 1),
      guardMutex("Mutex"),
      finalizationMutex("Mutex"),
      data(settings),
      context(context_),
      timestamp(MakeShared<VivedOzuzoveDezezazudNs::Debug::Timestamp>()) {
    FillMap(inputs, context.GetInputs());
    FillMap(outputs, context.GetOutputs());
    FillMap(leds, context.GetLeds());
    FillMap(beepers, context.GetBeepers());
}

Supervisor::~Supervisor() {
    // The thread works on this object's members: it is drained and joined
    // before any of them goes, unless this is the thread itself.
    if (finalizationThread && !finalizationJoined && finalizingFor != this &&
        finalizationThread->GetState() != Threading::Thread::Created) {
        (void)StopFinalizationQueue();
    }
    if (finalizingFor == this) {
        // Released by an object finalized on the thread: the thread ends
        // without touching this object again.
        finalizingFor = nullptr;
    }
    started.Clear();
    stateChanged.Clear();
    stateChanging.Clear();
}

template <class Map>
void Supervisor::StartMap(Map& map, const char* name) {
    LogPrint("%s: Starting", name);
    for (auto it = map.begin(); it != map.end(); ++it) {
        if (!it->second->Start()) {
            RaiseConditionViolation("it->second->Start()", SupervisorModule, __LINE__);
        }
    }
    LogPrint("%s: Started", name);
}

template <class Map>
void Supervisor::StopMap(Map& map, const char* name) {
    LogPrint("%s: Stopping", name);
    for (auto it = map.begin(); it != map.end(); ++it) {
        (void)it->second->Stop();
    }
    LogPrint("%s: Stopped", name);
}

bool Supervisor::Run(int32_t& result) {
    {
        SafeObjectLock lock(*this);
        if (runState != Idle) {
            RaiseConditionViolation("supervisor->Run(returnValue)", SupervisorModule, __LINE__);
        }
        runState = Starting;
    }
    LogPrint("Starting");
    if (!StartFinalizationQueue()) {
        RaiseConditionViolation(InstancedCheck, SupervisorModule, __LINE__);
    }
    StartMap(inputs, "Inputs");
    StartMap(outputs, "Outputs");
    StartMap(leds, "Leds");
    StartMap(beepers, "Beepers");
    SharedPtr<IDeviceState> state = GetCurrentState();
    if (state && !state->Start()) {
        RaiseConditionViolation("currentState->Start()", SupervisorModule, __LINE__);
    }
    started.Invoke(*this);
    LogPrint("Started");
    {
        SafeObjectLock lock(*this);
        runState = Running;
    }

    (void)stopSemaphore.WaitOne();

    LogPrint("Stopping");
    state = GetCurrentState();
    if (state) {
        (void)state->Stop();
    }
    StopMap(beepers, "Beepers");
    StopMap(leds, "Leds");
    StopMap(outputs, "Outputs");
    StopMap(inputs, "Inputs");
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

void Supervisor::RequestStop() {
    Lock();
    Unlock();
    (void)stopSemaphore.Release();
}

SharedPtr<Input> Supervisor::GetInput(int32_t function) const { return Find(inputs, function); }
SharedPtr<Led> Supervisor::GetLed(int32_t function) const { return Find(leds, function); }
SharedPtr<Output> Supervisor::GetOutput(int32_t function) const { return Find(outputs, function); }
SharedPtr<Beeper> Supervisor::GetBeeper(int32_t function) const { return Find(beepers, function); }

SharedPtr<IDeviceState> Supervisor::GetCurrentState() {
    SafeObjectLock lock(*this);
    return currentState;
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
    SharedPtr<ThreadPool> pool = MakeShared<ThreadPool>(static_cast<uint64_t>(std::popcount(cpuMask)),
                                                        static_cast<int>(priority), String("SharedThreadPool"), cpuMask);
    if (!pool) {
        RaiseConditionViolation(InstancedCheck, SupervisorModule, __LINE__);
    }
    if (!pool->Start()) {
        RaiseConditionViolation("pool->Start()", SupervisorModule, __LINE__);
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
        RaiseConditionViolation("finalizationQueue.Enqueue(object) == ResultOk", SupervisorModule, __LINE__);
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
        (void)finalizationMutex.WaitOne();
        wake = finalizationWaiting;
        runState = Stopping;
        finalizationWaiting = false;
        if (wake) {
            ++finalizationWakes;
        }
        (void)finalizationMutex.ReleaseMutex();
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
    finalizingFor = this;
    for (;;) {
        SharedPtr<IFinalizer> object;
        Lock();
        (void)finalizationMutex.WaitOne();
        while (finalizationQueue.Count() == 0) {
            if (runState == Stopping) {
                (void)finalizationMutex.ReleaseMutex();
                Unlock();
                return;
            }
            finalizationWaiting = true;
            (void)finalizationMutex.ReleaseMutex();
            Unlock();
            // A failed wait is reported by the layer and taken as a wake-up.
            (void)finalizationSemaphore.WaitOne();
            Lock();
            (void)finalizationMutex.WaitOne();
        }
        (void)finalizationQueue.TryDequeue(object);
        (void)finalizationMutex.ReleaseMutex();
        Unlock();

        const char* type = typeid(*object).name();
        LogPrint("Finalization Queue: start waiting object %s", type[0] == '*' ? type + 1 : type);
        object->Finalize();
        object.Reset();
        if (finalizingFor != this) {
            return;
        }
    }
}

int Supervisor::FinalizationQueueLength() {
    (void)finalizationMutex.WaitOne();
    const int length = finalizationQueue.Count();
    (void)finalizationMutex.ReleaseMutex();
    return length;
}

bool Supervisor::IsFinalizationThreadWaiting() {
    (void)finalizationMutex.WaitOne();
    const bool waiting = finalizationWaiting;
    (void)finalizationMutex.ReleaseMutex();
    return waiting;
}

uint64_t Supervisor::FinalizationWakeCount() {
    (void)finalizationMutex.WaitOne();
    const uint64_t wakes = finalizationWakes;
    (void)finalizationMutex.ReleaseMutex();
    return wakes;
}

}  // namespace ORK710_NS
