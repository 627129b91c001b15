// The one-shot operative mode: every trigger (or, without trigger inputs,
// every free buffer) becomes a numbered container that takes a buffer of the
// mode's pool, acquires one image into it, offers the image to consumers and
// is retired in creation order by the mode's "RetireThread". Without trigger
// inputs the "AutoTriggerThread" starts the next acquisition as soon as a
// buffer can be had; with a hold period the "BufferReleaseThread" gives each
// buffer back (or reuses it) that long after its acquisition.
//
// Locks: the start mutex before the mode's object lock; a container's lock,
// then a buffer's, then a sharing agent's; the mode's lock is a leaf taken
// with none of these held, and is released before threads are joined or
// events raised. A thread announces its wait (waiting flag under the mode's
// lock) before it blocks; a waker takes the flag under the same lock and
// posts only then, so no wake-up is lost.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <vector>

#include "Acquisition.hpp"
#include "Buffer.hpp"
#include "IOperativeMode.hpp"
#include "OwnerToken.hpp"
#include "Supervisor.hpp"
#include "TimerBio.h"
#include "Utils.hpp"
#include "ZIDUD.StackAllocator.hpp"
#include "ZIDUD.Threading.hpp"
#include "ZIDUD.WaitToken.hpp"

namespace ORK710_NS {

inline constexpr const char* OneShotModeModule = "OneShotOperativeMode";

enum class OperativeModeState : int32_t {
    Stopped = 0,
    Stopping = 1,  // Stop (or a failed Start) tears down; the retire queue still drains
    Starting = 2,
    Started = 3,   // the only state in which triggers and releases are acted on
    Aborting = 4,  // the retire queue is left as it is
};

// What the acquisition steps of a container tell its FinishAcquisition.
struct AcquisitionOutcome {
    AcquisitionImagePtr image;   // the image to offer; empty when none
    SharedPtr<Buffer> buffer;    // the buffer to give back; empty when none
    bool failed = false;         // raise AcquisitionFailed
    bool completed = false;      // set and read by the derived containers only
    bool labelFailed = false;    // the classifying container's own flag
    // The acquisition was final already when the container subscribed to
    // it: whoever runs FinishAcquisition also reports the end to the mode.
    bool endedAtStart = false;
    // The classifying container's arrivals at its output latch.
    unsigned long latchArrival = 0;
};

// The pool of buffers of one start of a mode; replaced, never changed, once
// the threads run, so a container may walk a copy of the reference freely.
class BufferPool : public VivedOzuzoveDezezazudNs::Object {
public:
    std::deque<SharedPtr<Buffer>> buffers;
};

template <class Info>
class OneShotModeContainer;

template <class Info>
class OneShotOperativeMode : public SafeObject, public virtual IOneShotOperativeMode {
public:
    using Container = OneShotModeContainer<Info>;
    using ContainerPtr = SharedPtr<Container>;
    using Sources = std::vector<SharedPtr<IEventSource>>;

    struct StartRecord {
        bool wakeRetire = false;
        bool wakeAutoTrigger = false;
        ContainerPtr firstContainer;
    };
    // Waiting flags taken from the threads for a stop.
    struct WaitingFlags {
        bool retire = false;
        bool autoTrigger = false;
        bool bufferRelease = false;
    };

    static constexpr int ThreadStackSize = 0x20000;

    ~OneShotOperativeMode() override;
    OneShotOperativeMode(const OneShotOperativeMode&) = delete;
    OneShotOperativeMode& operator=(const OneShotOperativeMode&) = delete;

    // Starts the work item into the buffer's image; used receives the
    // acquisition configuration applied for it (null when none).
    virtual bool StartAcquisition(const SharedPtr<AcquisitionWorkItem>& workItem, Buffer& buffer,
                                  const AcquisitionConfiguration*& used) = 0;
    // A new container with the next id for the trigger time.
    virtual ContainerPtr CreateContainer(uint64_t triggerTime) = 0;
    virtual void SetUpFromSupervisor(Supervisor& supervisor);
    virtual void PrepareStart(StartRecord& record);
    virtual bool StartThreads(StartRecord& record);
    virtual void CreateFirstContainer(uint64_t startTime, StartRecord& record);
    virtual void StartFirstAcquisition(uint64_t startTime, StartRecord& record);
    virtual void ReleaseSources(WaitingFlags& flags);
    virtual void TakeWaitingFlags(WaitingFlags& flags);
    virtual void StopThreads(WaitingFlags& flags);
    virtual void ResetAfterStop(WaitingFlags& flags);
    virtual void RaiseContainerCreated(const ContainerPtr& container);
    virtual Point2D GetImageAnchor(const AcquisitionConfiguration* used) = 0;
    virtual Point2D GetSensorAnchor() = 0;
    virtual Index2D GetClassificationShape() = 0;
    const Sources& GetTriggerSources() override { return triggerSources; }
    // Takes the Supervisor's acquisition component; once, before Start.
    virtual void Build(Supervisor& supervisor);

    bool IsStarted() override;
    // False (nothing changed) unless Stopped; everything begun is undone
    // when a step fails.
    bool Start() override;
    // Returns once every queued container was retired.
    bool Stop() override;
    // Object lock held on entry and on return: stops without retiring the
    // queued containers.
    virtual void Abort();
    // Clears the validity marker and aborts a started mode.
    virtual void Invalidate();
    void Dispose() override { Invalidate(); }

    // For the containers: gives back a buffer that produced no image (at
    // once, or after the hold period).
    void ReleaseBuffer(const SharedPtr<Buffer>& buffer);
    // Hands a held buffer (count 1) to the BufferReleaseThread.
    void QueueForRelease(const SharedPtr<Buffer>& buffer);
    // An acquisition of the mode started (the sensor took it).
    void AcquisitionStarted() { acquisitionsInFlight.fetch_add(1, std::memory_order_acq_rel); }
    // An acquisition of the mode ended: without trigger inputs, the next one
    // may start.
    void AcquisitionEnded();
    uint32_t GetBufferHoldMs() const { return bufferHoldMs; }
    // The hold period from the next start on; false (unchanged) unless Stopped.
    bool SetBufferHoldMs(uint32_t holdMs);
    SharedPtr<BufferPool> GetBufferPool();

    // Diagnostics.
    OperativeModeState GetState();
    size_t RetireQueueLength();
    uint64_t ContainersCreated();

protected:
    OneShotOperativeMode() noexcept;

    // Object lock held: the next container id.
    uint64_t NextContainerId() { return containerCounter++; }
    // Before the template's StartThreads: the pool of this start.
    void AddToPool(const SharedPtr<Buffer>& buffer);

    // Set by the derived mode's constructor.
    uint32_t threadPriority = 0;
    Sources triggerSources;
    uint32_t bufferHoldMs = 0;
    SharedPtr<Acquisition> acquisition;
    SharedPtr<Supervisor> supervisor;
    SharedPtr<OwnerToken> ownerToken;
    bool configureSources = false;
    SharedPtr<OwnerToken> configurationToken;

private:
    void triggered(IEventSource& source, unsigned long triggerTime);
    void bufferReleased(Buffer& buffer);
    void retireThreadTarget(const RawPtr& argument);
    void autoTriggerThreadTarget(const RawPtr& argument);
    void bufferReleaseThreadTarget(const RawPtr& argument);
    // Object lock held: queues a new container and takes the retire flag.
    ContainerPtr queueContainer(uint64_t time, bool& wakeRetire);
    // Queues a container for a buffer the calling thread already took and
    // starts its acquisition; the buffer goes back when the mode is stopping.
    void startContainerWith(const SharedPtr<Buffer>& taken, uint64_t time);
    // One more image for the automatic-trigger thread while the mode is
    // started, waking it when it waits.
    void grantAutoTrigger();
    // A worker thread's wait: with the mode locked, sleeps on semaphore
    // (waiting set so that the producer posts it) until ready() holds. True
    // with the mode locked; false, unlocked, once the mode stops running.
    template <class Ready>
    bool waitForWork(Ready ready, bool& waiting, VivedOzuzoveDezezazudNs::Threading::Semaphore& semaphore);
    void startThread(SharedPtr<VivedOzuzoveDezezazudNs::Threading::Thread>& thread, const char* name,
                     VivedOzuzoveDezezazudNs::BaseDelegate1<const RawPtr&>& entry);
    bool runningOrStarting() const {
        return state == OperativeModeState::Starting || state == OperativeModeState::Started;
    }
    // Start mutex and object lock held, state Started: the stop sequence
    // through to Stopped (used by Stop and Abort).
    void tearDown();

    SharedPtr<VivedOzuzoveDezezazudNs::WaitTokenSource> waitTokenSource;
    VivedOzuzoveDezezazudNs::Threading::Mutex startMutex;
    uint64_t containerCounter = 0;
    OperativeModeState state = OperativeModeState::Stopped;
    std::deque<SharedPtr<Buffer>> releaseQueue;
    uint64_t autoTriggerTokens = 0;
    // Acquisitions started and not yet ended. Without trigger inputs the
    // next one starts only when none is in flight: the sensor takes one at a
    // time, and a start refused meanwhile would only yield a failed
    // container, whose freed buffer would grant the next refused start.
    std::atomic<uint64_t> acquisitionsInFlight{0};
    std::deque<ContainerPtr> retireQueue;
    SharedPtr<BufferPool> pool;
    bool autoTriggerWaiting = false;
    VivedOzuzoveDezezazudNs::Threading::Semaphore autoTriggerSemaphore;
    SharedPtr<VivedOzuzoveDezezazudNs::Threading::Thread> autoTriggerThread;
    bool bufferReleaseWaiting = false;
    VivedOzuzoveDezezazudNs::Threading::Semaphore bufferReleaseSemaphore;
    SharedPtr<VivedOzuzoveDezezazudNs::Threading::Thread> bufferReleaseThread;
    bool retireWaiting = false;
    VivedOzuzoveDezezazudNs::Threading::Semaphore retireSemaphore;
    SharedPtr<VivedOzuzoveDezezazudNs::Threading::Thread> retireThread;

public:
    ZIDUD_INSTANCE_DELEGATE(OneShotOperativeMode, 1, retireThreadTargetDelegate, retireThreadTarget, const RawPtr&);
    ZIDUD_INSTANCE_DELEGATE(OneShotOperativeMode, 1, autoTriggerThreadTargetDelegate, autoTriggerThreadTarget,
                            const RawPtr&);
    ZIDUD_INSTANCE_DELEGATE(OneShotOperativeMode, 1, bufferReleaseThreadTargetDelegate, bufferReleaseThreadTarget,
                            const RawPtr&);
    ZIDUD_INSTANCE_DELEGATE(OneShotOperativeMode, 2, triggeredDelegate, triggered, IEventSource&, unsigned long);
    ZIDUD_INSTANCE_DELEGATE(OneShotOperativeMode, 1, bufferReleasedDelegate, bufferReleased, Buffer&);
};

// The record of one trigger: its buffer, its single acquisition (a work
// item embedded in the container, which keeps the container alive while the
// acquisition component holds it) and the events that offer the image.
template <class Info>
class OneShotModeContainer : public SafeObject, public virtual IContainer {
public:
    using Mode = OneShotOperativeMode<Info>;
    using WorkItemPromise = VivedOzuzoveDezezazudNs::Promise1<AcquisitionState::scope, AcquisitionImagePtr>;

    ~OneShotModeContainer() override;
    OneShotModeContainer(const OneShotModeContainer&) = delete;
    OneShotModeContainer& operator=(const OneShotModeContainer&) = delete;

    // Hooks of the derived container, called with the container locked.
    virtual void OnAcquisitionStarted(AcquisitionOutcome& outcome) = 0;
    virtual void OnAcquisitionNotStarted(AcquisitionOutcome& outcome) = 0;
    // Drops the container's buffer reference unless it keeps the buffer.
    virtual void OnAcquired(AcquisitionOutcome& outcome) = 0;
    virtual void OnFaulted(AcquisitionOutcome& outcome) = 0;
    virtual void OnAcquiredInSync(AcquisitionOutcome& outcome) = 0;
    virtual void OnFaultedInSync(AcquisitionOutcome& outcome) = 0;

    // Container unlocked: offers the image, gives the buffer back, reports
    // a failure.
    virtual void FinishAcquisition(AcquisitionOutcome& outcome);
    // Container locked: finds a buffer and starts the acquisition into it.
    virtual void AcquireBuffer(uint64_t triggerTime, AcquisitionOutcome& outcome);
    // Container locked: starts the work item into the buffer.
    virtual void StartBufferAcquisition(const SharedPtr<Buffer>& buffer, uint64_t triggerTime,
                                        AcquisitionOutcome& outcome);
    // Container locked on entry, unlocked on return: the acquisition into a
    // buffer already taken, then FinishAcquisition.
    void StartAcquisitionAndFinish(const SharedPtr<Buffer>& buffer, uint64_t time);
    // Container unlocked: FinishAcquisition, and the mode told when the
    // acquisition had ended already at the start.
    void FinishStartedAcquisition(AcquisitionOutcome& outcome);
    virtual void RaiseImageAcquired(const AcquisitionImagePtr& image, const AcquisitionConfiguration* used,
                                    AgentIterator& agents);
    virtual void RaiseAcquisitionFailed();
    // What the RetireThread does with the container.
    virtual void Retire() = 0;

    Status GetStatus() override;
    uint64_t GetId() override { return id; }
    IOperativeMode& GetOperativeMode() override { return mode; }
    int32_t GetContainerState();

protected:
    OneShotModeContainer(uint64_t containerId, Mode& owner) noexcept;

    // Container locked: the step of a final acquisition state.
    void applyFinalState(AcquisitionState::scope finalState, const AcquisitionImagePtr& image,
                         AcquisitionOutcome& outcome);

    const uint64_t id;
    Mode& mode;
    Status status;
    int32_t state = 0;
    SharedPtr<Buffer> buffer;
    AcquisitionWorkItem workItem;
    const AcquisitionConfiguration* usedConfiguration = nullptr;
    // Set while the acquisition component may still report to the container.
    SharedPtr<Mode> modeHold;

private:
    void acquisitionInFinalState(WorkItemPromise& item, AcquisitionState::scope finalState,
                                 AcquisitionImagePtr& image);

public:
    ZIDUD_INSTANCE_DELEGATE(OneShotModeContainer, 3, acquisitionInFinalStateDelegate, acquisitionInFinalState,
                            WorkItemPromise&, AcquisitionState::scope, AcquisitionImagePtr&);
};

// ------------------------------------------------------------------ mode

template <class Info>
OneShotOperativeMode<Info>::OneShotOperativeMode() noexcept
    : startMutex("Mutex"),
      autoTriggerSemaphore("Semaphore", 0, 1),
      bufferReleaseSemaphore("Semaphore", 0, 1),
      retireSemaphore("Semaphore", 0, 1) {}

template <class Info>
OneShotOperativeMode<Info>::~OneShotOperativeMode() {
    if (this->IsInstanced()) {
        // This class's own step (a derived one is gone by now).
        OneShotOperativeMode<Info>::Invalidate();
    }
    retireThread.Reset();
    autoTriggerThread.Reset();
    bufferReleaseThread.Reset();
    pool.Reset();
    retireQueue.clear();
    releaseQueue.clear();
    waitTokenSource.Reset();
    ownerToken.Reset();
    configurationToken.Reset();
    supervisor.Reset();
    acquisition.Reset();
    triggerSources.clear();
    ImageContainerCreated.Clear();
}

template <class Info>
void OneShotOperativeMode<Info>::SetUpFromSupervisor(Supervisor& root) {
    acquisition = root.acquisition;
    supervisor = SharedPtr<Supervisor>::FromObject(&root);
}

template <class Info>
void OneShotOperativeMode<Info>::Build(Supervisor& root) {
    VivedOzuzoveDezezazudNs::SafeObjectLock lock(*this);
    SetUpFromSupervisor(root);
}

template <class Info>
void OneShotOperativeMode<Info>::PrepareStart(StartRecord& record) {
    record.wakeAutoTrigger = false;
}

template <class Info>
void OneShotOperativeMode<Info>::startThread(SharedPtr<VivedOzuzoveDezezazudNs::Threading::Thread>& thread,
                                             const char* name,
                                             VivedOzuzoveDezezazudNs::BaseDelegate1<const RawPtr&>& entry) {
    thread = VivedOzuzoveDezezazudNs::MakeShared<VivedOzuzoveDezezazudNs::Threading::Thread>(
        threadPriority, ThreadStackSize, name, GOS_get_configuration()->defaultCpuMask);
    if (!thread || thread->Start(entry, RawPtr()) != VivedOzuzoveDezezazudNs::ResultOk) {
        RaiseConditionViolation("objInstanced() == true", OneShotModeModule, __LINE__);
    }
}

template <class Info>
bool OneShotOperativeMode<Info>::StartThreads(StartRecord& /*record*/) {
    {
        VivedOzuzoveDezezazudNs::SafeObjectLock lock(*this);
        waitTokenSource = VivedOzuzoveDezezazudNs::MakeShared<VivedOzuzoveDezezazudNs::WaitTokenSource>();
    }
    startThread(retireThread, "RetireThread", retireThreadTargetDelegate);
    if (ownerToken && !ownerToken->TryOwn(triggerSources.begin(), triggerSources.end())) {
        return false;
    }
    if (!triggerSources.empty()) {
        if (configureSources) {
            for (const SharedPtr<IEventSource>& source : triggerSources) {
                if (!source->Configure(configurationToken)) {
                    return false;
                }
            }
            for (const SharedPtr<IEventSource>& source : triggerSources) {
                if (!source->Start()) {
                    return false;
                }
            }
        }
        for (const SharedPtr<IEventSource>& source : triggerSources) {
            source->triggerEvent.Subscribe(triggeredDelegate);
        }
    } else {
        startThread(autoTriggerThread, "AutoTriggerThread", autoTriggerThreadTargetDelegate);
    }
    if (bufferHoldMs != 0) {
        startThread(bufferReleaseThread, "BufferReleaseThread", bufferReleaseThreadTargetDelegate);
    } else if (triggerSources.empty()) {
        SharedPtr<BufferPool> buffers = GetBufferPool();
        if (buffers) {
            for (const SharedPtr<Buffer>& b : buffers->buffers) {
                b->BufferReleased.Subscribe(bufferReleasedDelegate);
            }
        }
    }
    return true;
}

template <class Info>
typename OneShotOperativeMode<Info>::ContainerPtr OneShotOperativeMode<Info>::queueContainer(uint64_t time,
                                                                                            bool& wakeRetire) {
    ContainerPtr container = CreateContainer(time);
    if (!container) {
        RaiseConditionViolation("objInstanced() == true", OneShotModeModule, __LINE__);
    }
    retireQueue.push_back(container);
    wakeRetire = retireWaiting;
    retireWaiting = false;
    return container;
}

template <class Info>
void OneShotOperativeMode<Info>::CreateFirstContainer(uint64_t startTime, StartRecord& record) {
    if (!triggerSources.empty()) {
        record.wakeRetire = false;
        return;
    }
    record.firstContainer = queueContainer(startTime, record.wakeRetire);
}

template <class Info>
void OneShotOperativeMode<Info>::StartFirstAcquisition(uint64_t startTime, StartRecord& record) {
    if (record.wakeRetire) {
        (void)retireSemaphore.Release();
    }
    if (record.wakeAutoTrigger) {
        (void)autoTriggerSemaphore.Release();
    }
    if (record.firstContainer) {
        const ContainerPtr& container = record.firstContainer;
        RaiseContainerCreated(container);
        AcquisitionOutcome outcome;
        container->Lock();
        container->AcquireBuffer(startTime, outcome);
        container->Unlock();
        container->FinishStartedAcquisition(outcome);
    }
}

template <class Info>
void OneShotOperativeMode<Info>::ReleaseSources(WaitingFlags& /*flags*/) {
    if (!triggerSources.empty()) {
        for (const SharedPtr<IEventSource>& source : triggerSources) {
            source->triggerEvent.Unsubscribe(triggeredDelegate);
        }
    } else if (bufferHoldMs == 0) {
        SharedPtr<BufferPool> buffers = GetBufferPool();
        if (buffers) {
            for (const SharedPtr<Buffer>& b : buffers->buffers) {
                b->BufferReleased.Unsubscribe(bufferReleasedDelegate);
            }
        }
    }
    if (configureSources) {
        for (const SharedPtr<IEventSource>& source : triggerSources) {
            (void)source->Stop();
        }
    }
    if (ownerToken) {
        ownerToken->Release(triggerSources.begin(), triggerSources.end());
    }
    SharedPtr<VivedOzuzoveDezezazudNs::WaitTokenSource> token;
    {
        VivedOzuzoveDezezazudNs::SafeObjectLock lock(*this);
        token = static_cast<SharedPtr<VivedOzuzoveDezezazudNs::WaitTokenSource>&&>(waitTokenSource);
        waitTokenSource.Reset();
    }
    if (token) {
        (void)token->Cancel();
    }
}

template <class Info>
void OneShotOperativeMode<Info>::TakeWaitingFlags(WaitingFlags& flags) {
    flags.retire = retireWaiting;
    flags.autoTrigger = autoTriggerWaiting;
    flags.bufferRelease = bufferReleaseWaiting;
    retireWaiting = false;
    autoTriggerWaiting = false;
    bufferReleaseWaiting = false;
}

template <class Info>
void OneShotOperativeMode<Info>::StopThreads(WaitingFlags& flags) {
    if (flags.retire) {
        (void)retireSemaphore.Release();
    }
    if (flags.autoTrigger) {
        (void)autoTriggerSemaphore.Release();
    }
    if (flags.bufferRelease) {
        (void)bufferReleaseSemaphore.Release();
    }
    for (SharedPtr<VivedOzuzoveDezezazudNs::Threading::Thread>* thread :
         {&retireThread, &autoTriggerThread, &bufferReleaseThread}) {
        if (*thread) {
            (void)(*thread)->Join();
            thread->Reset();
        }
    }
    VivedOzuzoveDezezazudNs::SafeObjectLock lock(*this);
    pool.Reset();
}

template <class Info>
void OneShotOperativeMode<Info>::ResetAfterStop(WaitingFlags& /*flags*/) {
    (void)retireSemaphore.Reset();
    (void)autoTriggerSemaphore.Reset();
    (void)bufferReleaseSemaphore.Reset();
    retireWaiting = false;
    autoTriggerWaiting = false;
    bufferReleaseWaiting = false;
}

template <class Info>
void OneShotOperativeMode<Info>::RaiseContainerCreated(const ContainerPtr& container) {
    ImageContainerCreated.Invoke(*this, SharedPtr<IContainer>(container));
}

template <class Info>
bool OneShotOperativeMode<Info>::IsStarted() {
    VivedOzuzoveDezezazudNs::SafeObjectLock lock(*this);
    return state == OperativeModeState::Stopping || state == OperativeModeState::Started;
}

template <class Info>
bool OneShotOperativeMode<Info>::Start() {
    VivedOzuzoveDezezazudNs::Threading::MutexHold hold(startMutex);
    Lock();
    if (state != OperativeModeState::Stopped || !this->IsInstanced()) {
        Unlock();
        return false;
    }
    state = OperativeModeState::Starting;
    StartRecord record;
    PrepareStart(record);
    Unlock();
    const bool started = StartThreads(record);
    if (started) {
        const uint64_t now = TIMERBIO_GetTimeUs();
        Lock();
        state = OperativeModeState::Started;
        CreateFirstContainer(now, record);
        Unlock();
        StartFirstAcquisition(now, record);
        return true;
    }
    WaitingFlags flags;
    ReleaseSources(flags);
    Lock();
    state = OperativeModeState::Stopping;
    TakeWaitingFlags(flags);
    Unlock();
    StopThreads(flags);
    Lock();
    ResetAfterStop(flags);
    state = OperativeModeState::Stopped;
    Unlock();
    return false;
}

template <class Info>
void OneShotOperativeMode<Info>::tearDown() {
    Unlock();
    WaitingFlags flags;
    ReleaseSources(flags);
    Lock();
    TakeWaitingFlags(flags);
    Unlock();
    StopThreads(flags);
    Lock();
    ResetAfterStop(flags);
    state = OperativeModeState::Stopped;
}

template <class Info>
bool OneShotOperativeMode<Info>::Stop() {
    VivedOzuzoveDezezazudNs::Threading::MutexHold hold(startMutex);
    Lock();
    const bool wasStarted = state == OperativeModeState::Started;
    if (wasStarted) {
        state = OperativeModeState::Stopping;
        tearDown();
    }
    Unlock();
    return wasStarted;
}

template <class Info>
void OneShotOperativeMode<Info>::Abort() {
    state = OperativeModeState::Aborting;
    tearDown();
}

template <class Info>
void OneShotOperativeMode<Info>::Invalidate() {
    this->instanced_ = 0;
    VivedOzuzoveDezezazudNs::Threading::MutexHold hold(startMutex);
    Lock();
    if (state == OperativeModeState::Started) {
        Abort();
    }
    Unlock();
}

template <class Info>
void OneShotOperativeMode<Info>::triggered(IEventSource& /*source*/, unsigned long triggerTime) {
    Lock();
    if (state != OperativeModeState::Started) {
        Unlock();
        return;
    }
    bool wakeRetire = false;
    ContainerPtr container = queueContainer(triggerTime, wakeRetire);
    Unlock();
    RaiseContainerCreated(container);
    AcquisitionOutcome outcome;
    container->Lock();
    container->AcquireBuffer(triggerTime, outcome);
    container->Unlock();
    container->FinishStartedAcquisition(outcome);
    outcome = AcquisitionOutcome();
    if (wakeRetire) {
        (void)retireSemaphore.Release();
    }
}

template <class Info>
void OneShotOperativeMode<Info>::grantAutoTrigger() {
    Lock();
    bool wake = false;
    if (state == OperativeModeState::Started) {
        ++autoTriggerTokens;
        wake = autoTriggerWaiting;
        autoTriggerWaiting = false;
    }
    Unlock();
    if (wake) {
        (void)autoTriggerSemaphore.Release();
    }
}

template <class Info>
void OneShotOperativeMode<Info>::bufferReleased(Buffer& /*buffer*/) {
    grantAutoTrigger();
}

template <class Info>
void OneShotOperativeMode<Info>::AcquisitionEnded() {
    acquisitionsInFlight.fetch_sub(1, std::memory_order_acq_rel);
    if (!triggerSources.empty()) {
        return;
    }
    grantAutoTrigger();
}

template <class Info>
void OneShotOperativeMode<Info>::startContainerWith(const SharedPtr<Buffer>& taken, uint64_t time) {
    Lock();
    if (!runningOrStarting()) {
        Unlock();
        taken->Release();
        return;
    }
    bool wakeRetire = false;
    ContainerPtr container = queueContainer(time, wakeRetire);
    Unlock();
    RaiseContainerCreated(container);
    container->Lock();
    container->StartAcquisitionAndFinish(taken, time);
    if (wakeRetire) {
        (void)retireSemaphore.Release();
    }
}

template <class Info>
template <class Ready>
bool OneShotOperativeMode<Info>::waitForWork(Ready ready, bool& waiting,
                                             VivedOzuzoveDezezazudNs::Threading::Semaphore& semaphore) {
    Lock();
    while (!ready()) {
        if (!runningOrStarting()) {
            Unlock();
            return false;
        }
        waiting = true;
        Unlock();
        (void)semaphore.WaitOne();
        Lock();
    }
    if (!runningOrStarting()) {
        Unlock();
        return false;
    }
    return true;
}

template <class Info>
void OneShotOperativeMode<Info>::autoTriggerThreadTarget(const RawPtr& /*argument*/) {
    for (;;) {
        // Every end of an acquisition grants a token, so the wait for one
        // in flight is woken like the wait for a token.
        if (!waitForWork(
                [this] {
                    return autoTriggerTokens != 0 && acquisitionsInFlight.load(std::memory_order_acquire) == 0;
                },
                autoTriggerWaiting, autoTriggerSemaphore)) {
            return;
        }
        --autoTriggerTokens;
        SharedPtr<BufferPool> buffers = pool;
        Unlock();

        const uint64_t now = TIMERBIO_GetTimeUs();
        SharedPtr<Buffer> taken;
        if (buffers) {
            for (const SharedPtr<Buffer>& b : buffers->buffers) {
                if (b->TryRecycle(now)) {
                    taken = b;
                    break;
                }
            }
            if (!taken) {
                for (const SharedPtr<Buffer>& b : buffers->buffers) {
                    if (b->TryAcquire(true, now)) {
                        taken = b;
                        break;
                    }
                }
            }
        }
        if (!taken) {
            continue;
        }
        startContainerWith(taken, now);
    }
}

template <class Info>
void OneShotOperativeMode<Info>::bufferReleaseThreadTarget(const RawPtr& /*argument*/) {
    for (;;) {
        // Buffers left in the queue when the mode stops are served by the next start.
        if (!waitForWork([this] { return !releaseQueue.empty(); }, bufferReleaseWaiting, bufferReleaseSemaphore)) {
            return;
        }
        SharedPtr<VivedOzuzoveDezezazudNs::WaitTokenSource> token = waitTokenSource;
        SharedPtr<Buffer> held = releaseQueue.front();
        releaseQueue.pop_front();
        LogPrint("Operative Mode: Buffer to release = %zu", releaseQueue.size());
        Unlock();

        const Buffer::State taken = held->ReadState();
        if (taken.acquisitionTimestamp == UINT64_MAX || taken.refCount != 1) {
            RaiseConditionViolation("state.acquisitionTimestamp != UINT64_MAX && state.refCount == 1",
                                    OneShotModeModule, __LINE__);
        }
        uint64_t now = TIMERBIO_GetTimeUs();
        SleepUntil(now, taken.acquisitionTimestamp + uint64_t{bufferHoldMs} * 1000u, token.Get());
        if (!triggerSources.empty()) {
            held->Release();
            continue;
        }
        // Without trigger inputs the buffer takes the next image at once.
        held->Lock();
        if (held->state.refCount != 1) {
            RaiseConditionViolation("state.refCount == 1", OneShotModeModule, __LINE__);
        }
        held->state.acquisitionTimestamp = now;
        held->Unlock();
        startContainerWith(held, now);
    }
}

template <class Info>
void OneShotOperativeMode<Info>::retireThreadTarget(const RawPtr& /*argument*/) {
    for (;;) {
        Lock();
        if (!retireQueue.empty()) {
            if (state == OperativeModeState::Aborting) {
                Unlock();
                return;
            }
            ContainerPtr container = retireQueue.front();
            retireQueue.pop_front();
            LogPrint("Operative Mode: containers to retire = %zu", retireQueue.size());
            Unlock();
            container->Retire();
            continue;
        }
        if (!runningOrStarting()) {
            Unlock();
            return;
        }
        retireWaiting = true;
        Unlock();
        (void)retireSemaphore.WaitOne();
    }
}

template <class Info>
void OneShotOperativeMode<Info>::ReleaseBuffer(const SharedPtr<Buffer>& released) {
    if (bufferHoldMs == 0) {
        released->Release();
        return;
    }
    released->Lock();
    if (released->state.refCount == 0) {
        RaiseConditionViolation("state.refCount > 0", OneShotModeModule, __LINE__);
    }
    if (released->state.refCount > 1) {
        --released->state.refCount;
        released->Unlock();
        return;
    }
    released->Unlock();
    QueueForRelease(released);
}

template <class Info>
void OneShotOperativeMode<Info>::QueueForRelease(const SharedPtr<Buffer>& held) {
    Lock();
    releaseQueue.push_back(held);
    const bool wake = bufferReleaseWaiting;
    bufferReleaseWaiting = false;
    Unlock();
    if (wake) {
        (void)bufferReleaseSemaphore.Release();
    }
}

template <class Info>
bool OneShotOperativeMode<Info>::SetBufferHoldMs(uint32_t holdMs) {
    VivedOzuzoveDezezazudNs::Threading::MutexHold hold(startMutex);
    VivedOzuzoveDezezazudNs::SafeObjectLock lock(*this);
    if (state != OperativeModeState::Stopped) {
        return false;
    }
    bufferHoldMs = holdMs;
    return true;
}

template <class Info>
SharedPtr<BufferPool> OneShotOperativeMode<Info>::GetBufferPool() {
    VivedOzuzoveDezezazudNs::SafeObjectLock lock(*this);
    return pool;
}

template <class Info>
void OneShotOperativeMode<Info>::AddToPool(const SharedPtr<Buffer>& added) {
    VivedOzuzoveDezezazudNs::SafeObjectLock lock(*this);
    if (!pool) {
        pool = VivedOzuzoveDezezazudNs::MakeShared<BufferPool>();
        if (!pool) {
            RaiseConditionViolation("objInstanced() == true", OneShotModeModule, __LINE__);
        }
    }
    pool->buffers.push_back(added);
}

template <class Info>
OperativeModeState OneShotOperativeMode<Info>::GetState() {
    VivedOzuzoveDezezazudNs::SafeObjectLock lock(*this);
    return state;
}

template <class Info>
size_t OneShotOperativeMode<Info>::RetireQueueLength() {
    VivedOzuzoveDezezazudNs::SafeObjectLock lock(*this);
    return retireQueue.size();
}

template <class Info>
uint64_t OneShotOperativeMode<Info>::ContainersCreated() {
    VivedOzuzoveDezezazudNs::SafeObjectLock lock(*this);
    return containerCounter;
}

// ------------------------------------------------------------------ container

template <class Info>
OneShotModeContainer<Info>::OneShotModeContainer(uint64_t containerId, Mode& owner) noexcept
    : id(containerId), mode(owner) {}

template <class Info>
OneShotModeContainer<Info>::~OneShotModeContainer() {
    modeHold.Reset();
    buffer.Reset();
}

template <class Info>
typename OneShotModeContainer<Info>::Status OneShotModeContainer<Info>::GetStatus() {
    VivedOzuzoveDezezazudNs::SafeObjectLock lock(*this);
    return status;
}

template <class Info>
int32_t OneShotModeContainer<Info>::GetContainerState() {
    VivedOzuzoveDezezazudNs::SafeObjectLock lock(*this);
    return state;
}

template <class Info>
void OneShotModeContainer<Info>::AcquireBuffer(uint64_t triggerTime, AcquisitionOutcome& outcome) {
    SharedPtr<BufferPool> buffers = mode.GetBufferPool();
    if (buffers) {
        // Buffers nobody uses any more first; only then are consumers'
        // sharing agents cancelled to take one back.
        for (const SharedPtr<Buffer>& b : buffers->buffers) {
            if (b->TryRecycle(triggerTime)) {
                StartBufferAcquisition(b, triggerTime, outcome);
                return;
            }
        }
        for (const SharedPtr<Buffer>& b : buffers->buffers) {
            if (b->TryAcquire(true, triggerTime)) {
                StartBufferAcquisition(b, triggerTime, outcome);
                return;
            }
        }
    }
    LogPrint("Container %lu: failed to acquire buffer", static_cast<unsigned long>(id));
    OnAcquisitionNotStarted(outcome);
    outcome.failed = true;
}

template <class Info>
void OneShotModeContainer<Info>::StartBufferAcquisition(const SharedPtr<Buffer>& taken, uint64_t triggerTime,
                                                        AcquisitionOutcome& outcome) {
    buffer = taken;
    // The acquisition component's reference to the work item counts for the
    // whole container.
    SharedPtr<AcquisitionWorkItem> item;
    SharedPtr<OneShotModeContainer> self = SharedPtr<OneShotModeContainer>::FromObject(this);
    if (self) {
        self.GetCounter()->AddRef();
        item = SharedPtr<AcquisitionWorkItem>::Adopt(self.GetCounter(), &workItem);
    }
    const AcquisitionConfiguration* used = nullptr;
    if (item && mode.StartAcquisition(item, *taken, used)) {
        mode.AcquisitionStarted();
        // The completion thread reaches the mode after the container's last
        // step: the mode stays until then, even when dropped meanwhile.
        modeHold = SharedPtr<Mode>::FromObject(&mode);
        usedConfiguration = used;
        status.acquisitionStartedTimestamp = triggerTime;
        AcquisitionState::scope reached = AcquisitionState::Idle;
        AcquisitionImagePtr image;
        workItem.GetOrSubscribe(&acquisitionInFinalStateDelegate, reached, image);
        OnAcquisitionStarted(outcome);
        if (reached == AcquisitionState::Acquired || reached == AcquisitionState::Faulted ||
            reached == AcquisitionState::Aborted) {
            // Ended before the subscription: no handler will run for it.
            applyFinalState(reached, image, outcome);
            outcome.endedAtStart = true;
            modeHold.Reset();
        }
        return;
    }
    LogPrint("Container %lu: failed to start acquisition", static_cast<unsigned long>(id));
    OnAcquisitionNotStarted(outcome);
    outcome.buffer = static_cast<SharedPtr<Buffer>&&>(buffer);
    buffer.Reset();
    outcome.failed = true;
}

template <class Info>
void OneShotModeContainer<Info>::StartAcquisitionAndFinish(const SharedPtr<Buffer>& taken, uint64_t time) {
    AcquisitionOutcome outcome;
    StartBufferAcquisition(taken, time, outcome);
    Unlock();
    FinishStartedAcquisition(outcome);
}

template <class Info>
void OneShotModeContainer<Info>::FinishStartedAcquisition(AcquisitionOutcome& outcome) {
    FinishAcquisition(outcome);
    if (outcome.endedAtStart) {
        mode.AcquisitionEnded();
    }
}

template <class Info>
void OneShotModeContainer<Info>::applyFinalState(AcquisitionState::scope finalState, const AcquisitionImagePtr& image,
                                                 AcquisitionOutcome& outcome) {
    if (finalState == AcquisitionState::Acquired && image) {
        status.acquisitionCompletedTimestamp = TIMERBIO_GetTimeUs();
        outcome.image = image;
        outcome.buffer = buffer;
        OnAcquired(outcome);
        return;
    }
    // Faulted, aborted by a stop of the acquisition component, or an image
    // the sensor delivered empty: no image will come.
    OnFaulted(outcome);
    outcome.buffer = static_cast<SharedPtr<Buffer>&&>(buffer);
    buffer.Reset();
    outcome.failed = true;
}

template <class Info>
void OneShotModeContainer<Info>::acquisitionInFinalState(WorkItemPromise& /*item*/, AcquisitionState::scope finalState,
                                                         AcquisitionImagePtr& image) {
    Lock();
    if (finalState != AcquisitionState::Acquired && finalState != AcquisitionState::Faulted &&
        finalState != AcquisitionState::Aborted) {
        RaiseConditionViolation(
            "(workItemState == AcquisitionState::Acquired) || (workItemState == AcquisitionState::Faulted)",
            OneShotModeModule, __LINE__);
    }
    AcquisitionOutcome outcome;
    applyFinalState(finalState, image, outcome);
    SharedPtr<Mode> hold = static_cast<SharedPtr<Mode>&&>(modeHold);
    modeHold.Reset();
    Unlock();
    FinishAcquisition(outcome);
    mode.AcquisitionEnded();
}

template <class Info>
void OneShotModeContainer<Info>::FinishAcquisition(AcquisitionOutcome& outcome) {
    if (outcome.image) {
        using Arena = VivedOzuzoveDezezazudNs::stack_source<16>;
        using Allocator = VivedOzuzoveDezezazudNs::stack_allocator<SharingAgentPtr, std::allocator<SharingAgentPtr>, Arena>;
        Arena arena;
        std::deque<SharingAgentPtr, Allocator> agents{Allocator(&arena)};
        VivedOzuzoveDezezazudNs::OutputIteratorVirtualizer<decltype(agents)> iterator(agents);
        RaiseImageAcquired(outcome.image, usedConfiguration, iterator);
        Lock();
        status.shared = !agents.empty();
        Unlock();
        if (!outcome.buffer) {
            RaiseConditionViolation("objInstanced() == true", OneShotModeModule, __LINE__);
        }
        Buffer& b = *outcome.buffer;
        b.Lock();
        if (b.state.refCount == 0) {
            RaiseConditionViolation("state.refCount > 0", OneShotModeModule, __LINE__);
        }
        if (mode.GetBufferHoldMs() != 0) {
            const bool last = b.state.refCount == 1;
            if (!last) {
                --b.state.refCount;
            }
            b.AddSharingAgents(agents.begin(), agents.end());
            b.Unlock();
            if (last) {
                // The hold period keeps the count; it belongs to the release queue now.
                mode.QueueForRelease(outcome.buffer);
            }
        } else {
            --b.state.refCount;
            b.AddSharingAgents(agents.begin(), agents.end());
            b.UnlockAndNotify();
        }
        agents.clear();
    } else if (outcome.buffer) {
        mode.ReleaseBuffer(outcome.buffer);
    }
    if (outcome.failed) {
        RaiseAcquisitionFailed();
    }
}

template <class Info>
void OneShotModeContainer<Info>::RaiseImageAcquired(const AcquisitionImagePtr& image,
                                                    const AcquisitionConfiguration* used, AgentIterator& agents) {
    const Point2D imageAnchor = mode.GetImageAnchor(used);
    const Point2D sensorAnchor = mode.GetSensorAnchor();
    const Index2D shape = mode.GetClassificationShape();
    ImageAcquired.Invoke(*this, image, imageAnchor, sensorAnchor, shape, agents);
}

template <class Info>
void OneShotModeContainer<Info>::RaiseAcquisitionFailed() {
    AcquisitionFailed.Invoke(*this);
}

}  // namespace ORK710_NS
