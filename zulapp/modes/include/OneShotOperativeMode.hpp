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
// posts only then, so no wake-up is lost. The lock requirements are
// written on the declarations (ZIDUD_REQUIRES and friends) and checked by
// the thread-safety analysis.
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
    bool refused = false;        // the acquisition refused to start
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
    virtual ContainerPtr CreateContainer(uint64_t triggerTime) ZIDUD_REQUIRES(this) = 0;
    virtual void SetUpFromSupervisor(Supervisor& supervisor);
    // Object lock held.
    virtual void PrepareStart(StartRecord& record) ZIDUD_REQUIRES(this);
    virtual bool StartThreads(StartRecord& record);
    virtual void CreateFirstContainer(uint64_t startTime, StartRecord& record) ZIDUD_REQUIRES(this);
    virtual void StartFirstAcquisition(uint64_t startTime, StartRecord& record);
    virtual void ReleaseSources(WaitingFlags& flags);
    virtual void TakeWaitingFlags(WaitingFlags& flags) ZIDUD_REQUIRES(this);
    virtual void StopThreads(WaitingFlags& flags);
    virtual void ResetAfterStop(WaitingFlags& flags) ZIDUD_REQUIRES(this);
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
    // Returns once every queued container was retired. Refused (false, with
    // a log line) on a thread that carries one of the mode's containers: an
    // ImageContainerCreated, ImageAcquired or AcquisitionFailed subscriber,
    // or a retirement, would wait for its own container. Such a subscriber
    // stops the mode from another thread.
    bool Stop() override;
    // Start mutex and object lock held on entry and on return: stops without
    // retiring the queued containers.
    virtual void Abort() ZIDUD_REQUIRES(this, startMutex);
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

    uint64_t NextContainerId() ZIDUD_REQUIRES(this) { return containerCounter++; }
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
    // Queues a new container and takes the retire flag.
    ContainerPtr queueContainer(uint64_t time, bool& wakeRetire) ZIDUD_REQUIRES(this);
    // Raises ImageContainerCreated for a queued container, then finds it a
    // buffer and starts its acquisition.
    void deliverContainer(const ContainerPtr& container, uint64_t time);
    // Queues a container for a buffer the calling thread already took and
    // starts its acquisition; the buffer goes back when the mode is stopping.
    // False when the acquisition refused to start.
    bool startContainerWith(const SharedPtr<Buffer>& taken, uint64_t time);
    // One more image for the automatic-trigger thread while the mode is
    // started, waking it when it waits.
    void grantAutoTrigger();
    enum class Worker { AutoTrigger, BufferRelease };
    // Whether the worker has something to do.
    bool hasWork(Worker worker) ZIDUD_REQUIRES(this);
    // A worker thread's wait: sleeps on its semaphore (its waiting flag set
    // so that the producer posts it) until it has work. True with the mode
    // locked; false, unlocked, once the mode stops running.
    bool waitForWork(Worker worker) ZIDUD_TRY_ACQUIRE(true);
    void startThread(SharedPtr<VivedOzuzoveDezezazudNs::Threading::Thread>& thread, const char* name,
                     VivedOzuzoveDezezazudNs::BaseDelegate1<const RawPtr&>& entry);
    bool runningOrStarting() const ZIDUD_REQUIRES(this) {
        return state == OperativeModeState::Starting || state == OperativeModeState::Started;
    }
    // State Started: the stop sequence through to Stopped (used by Stop and
    // Abort); the object lock is let go meanwhile.
    void tearDown() ZIDUD_REQUIRES(this, startMutex);

    SharedPtr<VivedOzuzoveDezezazudNs::WaitTokenSource> waitTokenSource ZIDUD_GUARDED_BY(this);
    // Serialises Start, Stop, Invalidate and SetBufferHoldMs (a stop lets the object lock go
    // while the mode's threads end); the fields are the object lock's.
    VivedOzuzoveDezezazudNs::Threading::Mutex startMutex;
    uint64_t containerCounter ZIDUD_GUARDED_BY(this) = 0;
    OperativeModeState state ZIDUD_GUARDED_BY(this) = OperativeModeState::Stopped;
    std::deque<SharedPtr<Buffer>> releaseQueue ZIDUD_GUARDED_BY(this);
    uint64_t autoTriggerTokens ZIDUD_GUARDED_BY(this) = 0;
    // Acquisitions started and not yet ended. Without trigger inputs the
    // next one starts only when none is in flight: the sensor takes one at a
    // time, and a start refused meanwhile would only yield a failed
    // container, whose freed buffer would grant the next refused start.
    std::atomic<uint64_t> acquisitionsInFlight{0};
    std::deque<ContainerPtr> retireQueue ZIDUD_GUARDED_BY(this);
    SharedPtr<BufferPool> pool ZIDUD_GUARDED_BY(this);
    bool autoTriggerWaiting ZIDUD_GUARDED_BY(this) = false;
    VivedOzuzoveDezezazudNs::Threading::Semaphore autoTriggerSemaphore;
    SharedPtr<VivedOzuzoveDezezazudNs::Threading::Thread> autoTriggerThread;
    bool bufferReleaseWaiting ZIDUD_GUARDED_BY(this) = false;
    VivedOzuzoveDezezazudNs::Threading::Semaphore bufferReleaseSemaphore;
    SharedPtr<VivedOzuzoveDezezazudNs::Threading::Thread> bufferReleaseThread;
    bool retireWaiting ZIDUD_GUARDED_BY(this) = false;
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
    virtual void OnAcquisitionStarted(AcquisitionOutcome& outcome) ZIDUD_REQUIRES(this) = 0;
    virtual void OnAcquisitionNotStarted(AcquisitionOutcome& outcome) ZIDUD_REQUIRES(this) = 0;
    // Drops the container's buffer reference unless it keeps the buffer.
    virtual void OnAcquired(AcquisitionOutcome& outcome) ZIDUD_REQUIRES(this) = 0;
    virtual void OnFaulted(AcquisitionOutcome& outcome) ZIDUD_REQUIRES(this) = 0;
    virtual void OnAcquiredInSync(AcquisitionOutcome& outcome) ZIDUD_REQUIRES(this) = 0;
    virtual void OnFaultedInSync(AcquisitionOutcome& outcome) ZIDUD_REQUIRES(this) = 0;

    // Container unlocked: offers the image, gives the buffer back, reports
    // a failure.
    virtual void FinishAcquisition(AcquisitionOutcome& outcome);
    // Finds a buffer and starts the acquisition into it.
    virtual void AcquireBuffer(uint64_t triggerTime, AcquisitionOutcome& outcome) ZIDUD_REQUIRES(this);
    // Starts the work item into the buffer.
    virtual void StartBufferAcquisition(const SharedPtr<Buffer>& buffer, uint64_t triggerTime,
                                        AcquisitionOutcome& outcome) ZIDUD_REQUIRES(this);
    // Container locked on entry, unlocked on return: the acquisition into a
    // buffer already taken, then FinishAcquisition. False when the
    // acquisition refused to start.
    bool StartAcquisitionAndFinish(const SharedPtr<Buffer>& buffer, uint64_t time) ZIDUD_RELEASE();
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

    // The step of a final acquisition state.
    void applyFinalState(AcquisitionState::scope finalState, const AcquisitionImagePtr& image,
                         AcquisitionOutcome& outcome) ZIDUD_REQUIRES(this);

    const uint64_t id;
    Mode& mode;
    // Written under the container's lock before the container's end, read
    // after it.
    Status status;
    int32_t state ZIDUD_GUARDED_BY(this) = 0;
    SharedPtr<Buffer> buffer ZIDUD_GUARDED_BY(this);
    AcquisitionWorkItem workItem;
    // Written before the acquisition can end, read once it has.
    const AcquisitionConfiguration* usedConfiguration = nullptr;
    // Set while the acquisition component may still report to the container.
    SharedPtr<Mode> modeHold ZIDUD_GUARDED_BY(this);

private:
    void acquisitionInFinalState(WorkItemPromise& item, AcquisitionState::scope finalState,
                                 AcquisitionImagePtr& image);

public:
    ZIDUD_INSTANCE_DELEGATE(OneShotModeContainer, 3, acquisitionInFinalStateDelegate, acquisitionInFinalState,
                            WorkItemPromise&, AcquisitionState::scope, AcquisitionImagePtr&);
};

}  // namespace ORK710_NS
