// The one-shot mode's and its container's steps, compiled once for the two
// modes built on them.
#include "OneShotOperativeMode.hpp"

#include <algorithm>
#include <memory>

#include "EmptyOperativeMode.hpp"
#include "MinDelayRunningOperativeMode.hpp"
#include "ZIDUD.StackAllocator.hpp"

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::SafeObjectLock;
using VivedOzuzoveDezezazudNs::Threading::MutexHold;

namespace one_shot_operative_mode {
namespace {

// Pauses of the AutoTriggerThread between starts the acquisition refuses:
// doubling from the first up to the longest, so that a sensor that stays
// unavailable costs a try a second instead of a spin.
constexpr uint64_t FirstRefusedPauseUs = 4000;
constexpr uint64_t LongestRefusedPauseUs = 1000000;

// The mode one of whose containers the calling thread is carrying through
// a step that Stop waits for (its creation event, the start and end of its
// acquisition with their events, its retirement); null when none. Stop on
// such a thread would wait for itself.
thread_local const void* carryingFor = nullptr;

// Scope guard around carryingFor. It restores the value it found instead of null, so when one mark
// is nested in another on the same thread, the end of the inner one leaves the outer one in force.
class CarryingMark {
public:
    explicit CarryingMark(const void* mode) noexcept : previous_(carryingFor) { carryingFor = mode; }
    ~CarryingMark() { carryingFor = previous_; }
    CarryingMark(const CarryingMark&) = delete;
    CarryingMark& operator=(const CarryingMark&) = delete;

private:
    const void* previous_;
};

}  // namespace
}  // namespace one_shot_operative_mode

// ------------------------------------------------------------------ mode

template <class Info>
OneShotOperativeMode<Info>::OneShotOperativeMode() noexcept
    : startMutex("Mutex"),
      autoTriggerSemaphore("Semaphore", 0, 1),
      bufferReleaseSemaphore("Semaphore", 0, 1),
      retireSemaphore("Semaphore", 0, 1) {}

// Stops a mode that is still running before any member is dropped. The worker handles go first,
// then the pool and the queues the workers used, and the sources and the event last.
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

// Takes over the root's acquisition component and keeps a counted reference to the root itself, so
// the root outlives the mode's use of it. Build calls this with the mode's lock held.
template <class Info>
void OneShotOperativeMode<Info>::SetUpFromSupervisor(Supervisor& root) {
    acquisition = root.acquisition;
    supervisor = SharedPtr<Supervisor>::FromObject(&root);
}

template <class Info>
void OneShotOperativeMode<Info>::Build(Supervisor& root) {
    SafeObjectLock lock(*this);
    SetUpFromSupervisor(root);
}

// Called by Start under the mode's lock, in state Starting and before any worker thread exists.
// The flag decides whether StartFirstAcquisition releases the auto trigger semaphore, so it needs
// a definite value here.
template <class Info>
void OneShotOperativeMode<Info>::PrepareStart(StartRecord& record) {
    record.wakeAutoTrigger = false;
}

// A thread that cannot be created or started is raised as a condition violation. It does not take
// the way of a refused trigger input, for which StartThreads returns false and Start undoes its
// steps.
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

// Runs without the mode's lock but under startMutex, in state Starting. It can return false after
// any number of its steps, and Start then undoes them with the same functions that Stop uses.
template <class Info>
bool OneShotOperativeMode<Info>::StartThreads(StartRecord& /*record*/) {
    {
        // Each start needs a new token source, because ReleaseSources cancels and drops the old
        // one. It must exist before the worker threads start, since they copy it to make their
        // waits end on a stop.
        SafeObjectLock lock(*this);
        waitTokenSource = VivedOzuzoveDezezazudNs::MakeShared<VivedOzuzoveDezezazudNs::WaitTokenSource>();
    }
    startThread(retireThread, "RetireThread", retireThreadTargetDelegate);
    // All trigger inputs are claimed before the first one is configured, so an input held
    // elsewhere is left untouched.
    if (ownerToken && !ownerToken->TryOwn(triggerSources.begin(), triggerSources.end())) {
        LogPrint("Operative Mode: a trigger input is held by another owner");
        return false;
    }
    if (!triggerSources.empty()) {
        if (configureSources) {
            for (const SharedPtr<IEventSource>& source : triggerSources) {
                if (!source->Configure(configurationToken)) {
                    LogPrint("Operative Mode: a trigger input refuses its configuration");
                    return false;
                }
            }
            // A second loop, so that no input starts before every one of them has accepted its
            // configuration.
            for (const SharedPtr<IEventSource>& source : triggerSources) {
                if (!source->Start()) {
                    LogPrint("Operative Mode: a trigger input does not start");
                    return false;
                }
            }
        }
        // Subscribing comes last. A trigger that arrives before Start has set the state to Started
        // is dropped by triggered.
        for (const SharedPtr<IEventSource>& source : triggerSources) {
            source->triggerEvent.Subscribe(triggeredDelegate);
        }
    } else {
        startThread(autoTriggerThread, "AutoTriggerThread", autoTriggerThreadTargetDelegate);
    }
    // With a hold period, released buffers pass through the BufferReleaseThread. Without one, and
    // without trigger inputs, each buffer's release event grants the AutoTriggerThread a token
    // instead. With trigger inputs and no hold neither is needed, since the next trigger looks for
    // a free buffer itself.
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

// The caller holds the mode's lock. A container joins the retire queue as soon as it is created,
// before its acquisition, so containers are taken for retirement in the order of creation.
// wakeRetire tells the caller to release retireSemaphore after unlocking; clearing retireWaiting
// here ensures that only one caller does so for each wait.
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

// Runs under the mode's lock, right after the state became Started. With trigger inputs there is
// no first container: the first trigger creates it. wakeRetire is still set in that case, because
// StartFirstAcquisition reads it either way.
template <class Info>
void OneShotOperativeMode<Info>::CreateFirstContainer(uint64_t startTime, StartRecord& record) {
    if (!triggerSources.empty()) {
        record.wakeRetire = false;
        return;
    }
    record.firstContainer = queueContainer(startTime, record.wakeRetire);
}

// Carries out, without the mode's lock, what was decided under it: the wake-ups noted in the
// record and the delivery of the first container, if there is one.
template <class Info>
void OneShotOperativeMode<Info>::StartFirstAcquisition(uint64_t startTime, StartRecord& record) {
    if (record.wakeRetire) {
        (void)retireSemaphore.Release();
    }
    if (record.wakeAutoTrigger) {
        (void)autoTriggerSemaphore.Release();
    }
    if (record.firstContainer) {
        deliverContainer(record.firstContainer, startTime);
    }
}

// The creation event comes before the acquisition, so that its handlers can subscribe to the
// container before its image or failure is raised. Must be called without the mode's lock, which
// AcquireBuffer takes through GetBufferPool.
template <class Info>
void OneShotOperativeMode<Info>::deliverContainer(const ContainerPtr& container, uint64_t time) {
    one_shot_operative_mode::CarryingMark mark(this);
    RaiseContainerCreated(container);
    Container& created = *container;
    AcquisitionOutcome outcome;
    {
        // Only the start itself runs under the container's lock. Its events are collected in the
        // outcome and raised by FinishStartedAcquisition after the unlock.
        SafeObjectLock lock(created);
        created.AcquireBuffer(time, outcome);
    }
    created.FinishStartedAcquisition(outcome);
}

// Undoes StartThreads for the inputs and ends pauses of the workers. Must be called without the
// mode's lock: it waits for handlers already running, and triggered and bufferReleased take that
// lock, so holding it here would block both sides for good.
template <class Info>
void OneShotOperativeMode<Info>::ReleaseSources(WaitingFlags& /*flags*/) {
    // A trigger or a release already being delivered has ended when these
    // return: nothing reaches the mode after its Stop.
    if (!triggerSources.empty()) {
        for (const SharedPtr<IEventSource>& source : triggerSources) {
            source->triggerEvent.UnsubscribeAndWait(triggeredDelegate);
        }
    } else if (bufferHoldMs == 0) {
        SharedPtr<BufferPool> buffers = GetBufferPool();
        if (buffers) {
            for (const SharedPtr<Buffer>& b : buffers->buffers) {
                b->BufferReleased.UnsubscribeAndWait(bufferReleasedDelegate);
            }
        }
    }
    // Inputs are stopped only after the handlers are gone, and given up only after they are
    // stopped, the reverse of the order in StartThreads.
    if (configureSources) {
        for (const SharedPtr<IEventSource>& source : triggerSources) {
            (void)source->Stop();
        }
    }
    if (ownerToken) {
        ownerToken->Release(triggerSources.begin(), triggerSources.end());
    }
    // The source is moved out under the lock and cancelled outside it. Workers hold their own
    // copies, so the cancel also reaches a SleepUntil that is already running, and a long pause or
    // hold period does not delay the join.
    SharedPtr<VivedOzuzoveDezezazudNs::WaitTokenSource> token;
    {
        SafeObjectLock lock(*this);
        token = static_cast<SharedPtr<VivedOzuzoveDezezazudNs::WaitTokenSource>&&>(waitTokenSource);
        waitTokenSource.Reset();
    }
    if (token) {
        (void)token->Cancel();
    }
}

// The caller holds the mode's lock and has already moved the state to Stopping or Aborting.
// Workers check the state under the same lock before they set a flag, so no new wait can begin
// after this, and each flag taken stands for exactly one thread to wake.
template <class Info>
void OneShotOperativeMode<Info>::TakeWaitingFlags(WaitingFlags& flags) {
    flags.retire = retireWaiting;
    flags.autoTrigger = autoTriggerWaiting;
    flags.bufferRelease = bufferReleaseWaiting;
    retireWaiting = false;
    autoTriggerWaiting = false;
    bufferReleaseWaiting = false;
}

// Wakes the waiting workers, then joins them. Must run without the mode's lock, because a woken
// worker needs it to see the new state and leave.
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
    // After a failed start some of these are empty, for instance the auto trigger thread when
    // there are trigger inputs.
    for (SharedPtr<VivedOzuzoveDezezazudNs::Threading::Thread>* thread :
         {&retireThread, &autoTriggerThread, &bufferReleaseThread}) {
        if (*thread) {
            (void)(*thread)->Join();
            thread->Reset();
        }
    }
    // The pool goes only after the joins, when no worker can still be looking for a buffer in it.
    // AddToPool makes a new one when buffers are added again.
    SafeObjectLock lock(*this);
    pool.Reset();
}

// Takes back releases that no thread consumed, so that the first wait after the next start does
// not return without cause.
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

// True while Stopping as well, so callers see the mode as started until its tear-down has
// finished. It is false while Starting and while Aborting.
template <class Info>
bool OneShotOperativeMode<Info>::IsStarted() {
    SafeObjectLock lock(*this);
    return state == OperativeModeState::Stopping || state == OperativeModeState::Started;
}

// startMutex is held for the whole start, which keeps Stop, Invalidate and a second Start out,
// while the mode's lock is held only around changes of state. Returns false when the mode is not
// stopped, is no longer instanced, or a trigger input refuses.
template <class Info>
bool OneShotOperativeMode<Info>::Start() {
    MutexHold hold(startMutex);
    SafeObjectLock lock(*this);
    if (state != OperativeModeState::Stopped || !this->IsInstanced()) {
        return false;
    }
    // Workers started by StartThreads need this state: in Stopped they would leave at their first
    // check.
    state = OperativeModeState::Starting;
    StartRecord record;
    PrepareStart(record);
    lock.Unlock();
    const bool started = StartThreads(record);
    if (started) {
        const uint64_t now = TIMERBIO_GetTimeUs();
        lock.Relock();
        state = OperativeModeState::Started;
        CreateFirstContainer(now, record);
        lock.Unlock();
        // Outside the lock, because it raises events and may run a whole acquisition start on the
        // calling thread.
        StartFirstAcquisition(now, record);
        return true;
    }
    // The start failed part of the way. The sources are released while the state is still
    // Starting; the workers leave once it is Stopping and they are woken.
    WaitingFlags flags;
    ReleaseSources(flags);
    lock.Relock();
    state = OperativeModeState::Stopping;
    TakeWaitingFlags(flags);
    lock.Unlock();
    StopThreads(flags);
    lock.Relock();
    ResetAfterStop(flags);
    state = OperativeModeState::Stopped;
    return false;
}

// Entered and left with the mode's lock held, but gives it up in between, so callers must not rely
// on anything read before the call. The caller sets Stopping or Aborting beforehand, which is what
// makes the workers leave, and holds startMutex, which keeps a new Start out.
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

// Returns true only if this call took the mode out of Started. A Stop that meets a running Start
// waits at startMutex and then stops the finished start. When it returns true, the workers are
// joined and no source handler is running.
template <class Info>
bool OneShotOperativeMode<Info>::Stop() {
    if (one_shot_operative_mode::carryingFor == this) {
        LogPrint("Operative Mode: Stop refused on a thread carrying one of the mode's containers");
        return false;
    }
    MutexHold hold(startMutex);
    SafeObjectLock lock(*this);
    const bool wasStarted = state == OperativeModeState::Started;
    if (wasStarted) {
        state = OperativeModeState::Stopping;
        tearDown();
    }
    return wasStarted;
}

// The caller holds startMutex and the mode's lock. It differs from Stop in the state: on Aborting
// the retire thread leaves at once and the queued containers stay unretired, while on Stopping it
// works through the queue first.
template <class Info>
void OneShotOperativeMode<Info>::Abort() {
    state = OperativeModeState::Aborting;
    tearDown();
}

// The instance mark is cleared before waiting for startMutex. A Start already inside finishes and
// is aborted here, and one that comes later is refused.
template <class Info>
void OneShotOperativeMode<Info>::Invalidate() {
    this->instanced_ = 0;
    MutexHold hold(startMutex);
    SafeObjectLock lock(*this);
    if (state == OperativeModeState::Started) {
        Abort();
    }
}

// Runs on the thread that delivers the event and carries the container through the start of its
// acquisition there, stamped with the trigger's time. The state check and the queueing share one
// lock hold, so no container is queued by a trigger once Stop has changed the state.
template <class Info>
void OneShotOperativeMode<Info>::triggered(IEventSource& /*source*/, unsigned long triggerTime) {
    bool wakeRetire = false;
    ContainerPtr container;
    {
        SafeObjectLock lock(*this);
        if (state != OperativeModeState::Started) {
            return;
        }
        container = queueContainer(triggerTime, wakeRetire);
    }
    deliverContainer(container, triggerTime);
    if (wakeRetire) {
        (void)retireSemaphore.Release();
    }
}

// Grants are counted in autoTriggerTokens; the semaphore, which holds at most one, only wakes the
// thread. Two grants while the thread is busy give 2 tokens and no release, since
// autoTriggerWaiting is false, and the thread finds both at its next check. Grants outside Started
// are dropped.
template <class Info>
void OneShotOperativeMode<Info>::grantAutoTrigger() {
    bool wake = false;
    {
        SafeObjectLock lock(*this);
        if (state == OperativeModeState::Started) {
            ++autoTriggerTokens;
            wake = autoTriggerWaiting;
            autoTriggerWaiting = false;
        }
    }
    if (wake) {
        (void)autoTriggerSemaphore.Release();
    }
}

template <class Info>
void OneShotOperativeMode<Info>::bufferReleased(Buffer& /*buffer*/) {
    grantAutoTrigger();
}

// Counterpart of AcquisitionStarted. The count falls before the token is granted, so the woken
// thread finds no acquisition in flight. With trigger inputs there is no AutoTriggerThread, and no
// token is granted.
template <class Info>
void OneShotOperativeMode<Info>::AcquisitionEnded() {
    acquisitionsInFlight.fetch_sub(1, std::memory_order_acq_rel);
    if (!triggerSources.empty()) {
        return;
    }
    grantAutoTrigger();
}

// Starts a container with a buffer the caller has already taken. Returns false only when the
// acquisition refused to start; a mode that is stopping yields true, so the caller does not pause
// for it. Unlike triggered it also accepts Starting, because the workers may run before Start sets
// Started.
template <class Info>
bool OneShotOperativeMode<Info>::startContainerWith(const SharedPtr<Buffer>& taken, uint64_t time) {
    bool wakeRetire = false;
    ContainerPtr container;
    {
        SafeObjectLock lock(*this);
        if (!runningOrStarting()) {
            // Unlocked first, because a release can come back through bufferReleased, which takes
            // this same lock.
            lock.Unlock();
            taken->Release();
            return true;
        }
        container = queueContainer(time, wakeRetire);
    }
    one_shot_operative_mode::CarryingMark mark(this);
    RaiseContainerCreated(container);
    Container& created = *container;
    // Locked here and unlocked inside StartAcquisitionAndFinish.
    created.Lock();
    const bool accepted = created.StartAcquisitionAndFinish(taken, time);
    if (wakeRetire) {
        (void)retireSemaphore.Release();
    }
    return accepted;
}

// The caller holds the mode's lock. The AutoTriggerThread needs a token and no acquisition in
// flight: with 2 tokens and 1 in flight it waits, and the end of that acquisition makes it 3 and
// 0, which lets it go on.
template <class Info>
bool OneShotOperativeMode<Info>::hasWork(Worker worker) {
    if (worker == Worker::BufferRelease) {
        return !releaseQueue.empty();
    }
    // Every end of an acquisition grants a token, so the wait for one in
    // flight is woken like the wait for a token.
    return autoTriggerTokens != 0 && acquisitionsInFlight.load(std::memory_order_acquire) == 0;
}

// Returns true with the mode's lock held, so the caller can take the token or queue entry before
// anyone else, and false with the lock released. A wake-up proves nothing by itself: state and
// work are checked again after each one.
template <class Info>
bool OneShotOperativeMode<Info>::waitForWork(Worker worker) {
    VivedOzuzoveDezezazudNs::Threading::Semaphore& semaphore =
        worker == Worker::AutoTrigger ? autoTriggerSemaphore : bufferReleaseSemaphore;
    Lock();
    for (;;) {
        if (!runningOrStarting()) {
            Unlock();
            return false;
        }
        if (hasWork(worker)) {
            return true;
        }
        (worker == Worker::AutoTrigger ? autoTriggerWaiting : bufferReleaseWaiting) = true;
        // The waiting flag was set under the same lock as the check for work. A grant that slips
        // in between this unlock and the wait sees the flag and releases the semaphore, so the
        // wait returns at once and no wake-up is lost.
        Unlock();
        (void)semaphore.WaitOne();
        Lock();
    }
}

template <class Info>
void OneShotOperativeMode<Info>::autoTriggerThreadTarget(const RawPtr& /*argument*/) {
    // The pause before the next try while the acquisition refuses to start,
    // 0 while it starts.
    uint64_t refusedPauseUs = 0;
    for (;;) {
        if (!waitForWork(Worker::AutoTrigger)) {
            return;
        }
        // Still under the lock from waitForWork, as are the copies of the pool and the token
        // source, which a stop may clear once the lock is gone.
        --autoTriggerTokens;
        SharedPtr<BufferPool> buffers = pool;
        SharedPtr<VivedOzuzoveDezezazudNs::WaitTokenSource> stopToken = waitTokenSource;
        Unlock();

        const uint64_t now = TIMERBIO_GetTimeUs();
        SharedPtr<Buffer> taken;
        if (buffers) {
            // Buffers nobody uses are tried first; only if there is none does the second loop take
            // one back from its consumers.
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
        // The token is spent without a container. The next buffer release or end of an acquisition
        // grants another, so the thread waits instead of spinning.
        if (!taken) {
            continue;
        }
        if (startContainerWith(taken, now)) {
            if (refusedPauseUs != 0) {
                LogPrint("Operative Mode: the acquisition starts again");
                refusedPauseUs = 0;
            }
            continue;
        }
        // The refused container gave its buffer back, which grants the next
        // try at once: it waits for the pause (a stop ends the wait).
        if (refusedPauseUs == 0) {
            LogPrint("Operative Mode: the acquisition refuses to start, tries follow with pauses growing to 1 s");
            refusedPauseUs = one_shot_operative_mode::FirstRefusedPauseUs;
        } else {
            // Refusals in a row pause for 4000, 8000, 16000 and so on up to 512000 us. The ninth
            // would give 1024000 and is cut to 1000000, where it stays until a start succeeds and
            // sets the pause back to 0.
            refusedPauseUs = std::min(2 * refusedPauseUs, one_shot_operative_mode::LongestRefusedPauseUs);
        }
        if (stopToken) {
            uint64_t pauseFrom = TIMERBIO_GetTimeUs();
            SleepUntil(pauseFrom, pauseFrom + refusedPauseUs, stopToken.Get());
        }
    }
}

// Serves the queue in order, one buffer at a time. After its hold period a buffer goes back to the
// pool when there are trigger inputs, or straight into a new container when there are none.
template <class Info>
void OneShotOperativeMode<Info>::bufferReleaseThreadTarget(const RawPtr& /*argument*/) {
    for (;;) {
        // Buffers left in the queue when the mode stops are served by the next start.
        if (!waitForWork(Worker::BufferRelease)) {
            return;
        }
        SharedPtr<VivedOzuzoveDezezazudNs::WaitTokenSource> token = waitTokenSource;
        SharedPtr<Buffer> held = releaseQueue.front();
        releaseQueue.pop_front();
        LogPrint("Operative Mode: Buffer to release = %zu", releaseQueue.size());
        Unlock();

        // The queue owns the last count of each buffer in it, as ReleaseBuffer and
        // FinishAcquisition leave it, so any other count means that the buffer was handed over
        // wrongly.
        const Buffer::State taken = held->ReadState();
        if (taken.acquisitionTimestamp == UINT64_MAX || taken.refCount != 1) {
            RaiseConditionViolation("state.acquisitionTimestamp != UINT64_MAX && state.refCount == 1",
                                    OneShotModeModule, __LINE__);
        }
        // With a hold of 50 ms, a stamp of 1000000 and now at 1020000, the wait ends at 1050000.
        // If the stamp were 2000000, ahead of the clock, the smaller value now is used and the
        // wait ends at 1070000.
        uint64_t now = TIMERBIO_GetTimeUs();
        // The hold counts from the image's time stamp, never for longer than
        // its period from now: the board clock may have stepped back since.
        SleepUntil(now, std::min(taken.acquisitionTimestamp, now) + uint64_t{bufferHoldMs} * 1000u, token.Get());
        if (!triggerSources.empty()) {
            held->Release();
            continue;
        }
        // Without trigger inputs the buffer takes the next image at once.
        {
            Buffer& b = *held;
            // The count of 1 is not given up and taken again but passes from the queue to the new
            // container, so nobody else can take the buffer in between. Only the time stamp is
            // renewed.
            SafeObjectLock lock(b);
            if (b.state.refCount != 1) {
                RaiseConditionViolation("state.refCount == 1", OneShotModeModule, __LINE__);
            }
            b.state.acquisitionTimestamp = now;
        }
        // The result needs no pause here: a refused container gives its buffer back through
        // ReleaseBuffer, which queues it again, and the hold period then spaces the tries.
        startContainerWith(held, now);
    }
}

// The queue is looked at before the state, so on Stopping every container still queued is retired
// before the thread ends, and Stop, which joins it, waits for that. Only Aborting leaves them.
template <class Info>
void OneShotOperativeMode<Info>::retireThreadTarget(const RawPtr& /*argument*/) {
    for (;;) {
        SafeObjectLock lock(*this);
        if (!retireQueue.empty()) {
            if (state == OperativeModeState::Aborting) {
                return;
            }
            ContainerPtr container = retireQueue.front();
            retireQueue.pop_front();
            LogPrint("Operative Mode: containers to retire = %zu", retireQueue.size());
            // Retire runs without the mode's lock, so triggers and the other workers can go on
            // queueing containers meanwhile.
            lock.Unlock();
            one_shot_operative_mode::CarryingMark mark(this);
            container->Retire();
            continue;
        }
        if (!runningOrStarting()) {
            return;
        }
        // Set under the lock that found the queue empty. A container queued before the wait begins
        // sees the flag, and its wake-up is kept by the semaphore.
        retireWaiting = true;
        lock.Unlock();
        (void)retireSemaphore.WaitOne();
    }
}

// Without a hold period the buffer is released directly. With one, a count of 2 falls to 1 and the
// call is done, while a count of 1 is left as it is and goes with the buffer to the release queue,
// so the buffer does not count as free during its hold.
template <class Info>
void OneShotOperativeMode<Info>::ReleaseBuffer(const SharedPtr<Buffer>& released) {
    if (bufferHoldMs == 0) {
        released->Release();
        return;
    }
    {
        Buffer& b = *released;
        SafeObjectLock lock(b);
        if (b.state.refCount == 0) {
            RaiseConditionViolation("state.refCount > 0", OneShotModeModule, __LINE__);
        }
        if (b.state.refCount > 1) {
            --b.state.refCount;
            return;
        }
    }
    QueueForRelease(released);
}

// The caller hands over the buffer's last count with it and must not release the buffer
// afterwards. Accepted in every state, since acquisitions can still end while the mode stops.
template <class Info>
void OneShotOperativeMode<Info>::QueueForRelease(const SharedPtr<Buffer>& held) {
    bool wake = false;
    {
        SafeObjectLock lock(*this);
        releaseQueue.push_back(held);
        wake = bufferReleaseWaiting;
        bufferReleaseWaiting = false;
    }
    if (wake) {
        (void)bufferReleaseSemaphore.Release();
    }
}

// Refused unless the mode is stopped, because StartThreads and ReleaseSources both choose by this
// value: a change between them would leave the buffers' release events subscribed.
template <class Info>
bool OneShotOperativeMode<Info>::SetBufferHoldMs(uint32_t holdMs) {
    MutexHold hold(startMutex);
    SafeObjectLock lock(*this);
    if (state != OperativeModeState::Stopped) {
        return false;
    }
    bufferHoldMs = holdMs;
    return true;
}

// The counted copy keeps the pool alive for a caller that goes through it while StopThreads drops
// the mode's own reference.
template <class Info>
SharedPtr<BufferPool> OneShotOperativeMode<Info>::GetBufferPool() {
    SafeObjectLock lock(*this);
    return pool;
}

// Makes the pool on first use, which includes the first buffer added after a stop.
template <class Info>
void OneShotOperativeMode<Info>::AddToPool(const SharedPtr<Buffer>& added) {
    SafeObjectLock lock(*this);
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
    SafeObjectLock lock(*this);
    return state;
}

// A container the retire thread has already taken off the queue is no longer counted, even while
// its Retire is still running.
template <class Info>
size_t OneShotOperativeMode<Info>::RetireQueueLength() {
    SafeObjectLock lock(*this);
    return retireQueue.size();
}

template <class Info>
uint64_t OneShotOperativeMode<Info>::ContainersCreated() {
    SafeObjectLock lock(*this);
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
    SafeObjectLock lock(*this);
    return status;
}

template <class Info>
int32_t OneShotModeContainer<Info>::GetContainerState() {
    SafeObjectLock lock(*this);
    return state;
}

// The caller holds the container's lock, and GetBufferPool takes the mode's inside it. The order
// is container before mode, so code that holds the mode's lock must not lock a container.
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
    // No buffer was found: the outcome is failed but not refused and carries no buffer, so
    // finishing it only raises the failure event.
    OnAcquisitionNotStarted(outcome);
    outcome.failed = true;
}

// The caller holds the container's lock. Nothing is raised here; the outcome records what must
// follow after the unlock: a buffer to give back, a failure to report, or an end to pass on to the
// mode.
template <class Info>
void OneShotModeContainer<Info>::StartBufferAcquisition(const SharedPtr<Buffer>& taken, uint64_t triggerTime,
                                                        AcquisitionOutcome& outcome) {
    buffer = taken;
    // The acquisition component's reference to the work item counts for the
    // whole container.
    SharedPtr<AcquisitionWorkItem> item;
    SharedPtr<OneShotModeContainer> self = SharedPtr<OneShotModeContainer>::FromObject(this);
    if (self) {
        // The work item is a member of the container and has no counter of its own. Adopt takes
        // over a count without adding one, so it is added here first; otherwise dropping the item
        // would take away a count that belongs to someone else.
        self.GetCounter()->AddRef();
        item = SharedPtr<AcquisitionWorkItem>::Adopt(self.GetCounter(), &workItem);
    }
    const AcquisitionConfiguration* used = nullptr;
    if (item && mode.StartAcquisition(item, *taken, used)) {
        // Counted before the subscription below, since only from there on can the end be reported.
        // AcquisitionEnded therefore cannot take the count down before it has gone up.
        mode.AcquisitionStarted();
        // The completion thread reaches the mode after the container's last
        // step: the mode stays until then, even when dropped meanwhile.
        modeHold = SharedPtr<Mode>::FromObject(&mode);
        usedConfiguration = used;
        status.acquisitionStartedTimestamp = triggerTime;
        AcquisitionState::scope reached = AcquisitionState::Idle;
        AcquisitionImagePtr image;
        workItem.GetOrSubscribe(&acquisitionInFinalStateDelegate, reached, image);
        // Comes before a final state is applied, so the started step precedes the acquired or
        // faulted one even for an acquisition that has already ended.
        OnAcquisitionStarted(outcome);
        if (reached == AcquisitionState::Acquired || reached == AcquisitionState::Faulted ||
            reached == AcquisitionState::Aborted) {
            // Ended before the subscription: no handler will run for it.
            applyFinalState(reached, image, outcome);
            outcome.endedAtStart = true;
            // The hold was meant for the completion handler, which will not run for this
            // acquisition.
            modeHold.Reset();
        }
        return;
    }
    LogPrint("Container %lu: failed to start acquisition", static_cast<unsigned long>(id));
    OnAcquisitionNotStarted(outcome);
    // The buffer moves into the outcome because giving it back takes the mode's or the buffer's
    // lock and may notify others, which waits until the container is unlocked. The refused flag is
    // what makes startContainerWith return false.
    outcome.buffer = static_cast<SharedPtr<Buffer>&&>(buffer);
    buffer.Reset();
    outcome.failed = true;
    outcome.refused = true;
}

// Entered with the container locked and left with it unlocked. An acquisition that started and
// then faulted still counts as started: only a refusal returns false.
template <class Info>
bool OneShotModeContainer<Info>::StartAcquisitionAndFinish(const SharedPtr<Buffer>& taken, uint64_t time) {
    AcquisitionOutcome outcome;
    StartBufferAcquisition(taken, time, outcome);
    Unlock();
    FinishStartedAcquisition(outcome);
    return !outcome.refused;
}

// The events come before the end is reported. AcquisitionEnded lets the AutoTriggerThread start
// the next acquisition, so handlers of this image have returned by then.
template <class Info>
void OneShotModeContainer<Info>::FinishStartedAcquisition(AcquisitionOutcome& outcome) {
    FinishAcquisition(outcome);
    if (outcome.endedAtStart) {
        mode.AcquisitionEnded();
    }
}

// The caller holds the container's lock. On success the container keeps its pointer to the buffer
// and the outcome gets a second one. On failure the pointer moves out, and the container is left
// without a buffer.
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

// Runs when an acquisition ends after the subscription. It takes the container's lock first, so it
// cannot overtake a StartBufferAcquisition that is still setting up the same container.
template <class Info>
void OneShotModeContainer<Info>::acquisitionInFinalState(WorkItemPromise& /*item*/, AcquisitionState::scope finalState,
                                                         AcquisitionImagePtr& image) {
    AcquisitionOutcome outcome;
    SharedPtr<Mode> hold;
    {
        SafeObjectLock lock(*this);
        if (finalState != AcquisitionState::Acquired && finalState != AcquisitionState::Faulted &&
            finalState != AcquisitionState::Aborted) {
            RaiseConditionViolation(
                "(workItemState == AcquisitionState::Acquired) || (workItemState == AcquisitionState::Faulted)",
                OneShotModeModule, __LINE__);
        }
        applyFinalState(finalState, image, outcome);
        // Moved into a local that lives to the end of the function, because the calls on the mode
        // below may come after everyone else has dropped it.
        hold = static_cast<SharedPtr<Mode>&&>(modeHold);
        modeHold.Reset();
    }
    one_shot_operative_mode::CarryingMark mark(&mode);
    FinishAcquisition(outcome);
    mode.AcquisitionEnded();
}

// Must be called without the container's lock, because it raises events and takes the container's,
// the buffer's and the mode's locks one after another. An image leads to ImageAcquired and then to
// the buffer's release, a buffer without an image is just given back, and a failure is raised
// last.
template <class Info>
void OneShotModeContainer<Info>::FinishAcquisition(AcquisitionOutcome& outcome) {
    if (outcome.image) {
        using Arena = VivedOzuzoveDezezazudNs::stack_source<16>;
        using Allocator = VivedOzuzoveDezezazudNs::stack_allocator<SharingAgentPtr, std::allocator<SharingAgentPtr>, Arena>;
        // Declared before the deque that allocates from it, so that it is destroyed after it.
        Arena arena;
        std::deque<SharingAgentPtr, Allocator> agents{Allocator(&arena)};
        VivedOzuzoveDezezazudNs::OutputIteratorVirtualizer<decltype(agents)> iterator(agents);
        // Handlers that go on using the buffer add sharing agents through the iterator. They are
        // collected locally and handed to the buffer together with the change of its count.
        RaiseImageAcquired(outcome.image, usedConfiguration, iterator);
        {
            SafeObjectLock lock(*this);
            status.shared = !agents.empty();
        }
        if (!outcome.buffer) {
            RaiseConditionViolation("objInstanced() == true", OneShotModeModule, __LINE__);
        }
        Buffer& b = *outcome.buffer;
        b.Lock();
        if (b.state.refCount == 0) {
            RaiseConditionViolation("state.refCount > 0", OneShotModeModule, __LINE__);
        }
        if (mode.GetBufferHoldMs() != 0) {
            // With a hold period, a count of 3 falls to 2 and others still hold the buffer. A
            // count of 1 is kept, and the buffer is queued after its unlock, so the mode's lock is
            // not taken inside the buffer's.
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
            // The count may reach 0 here, but the agents are added under the same lock. Nobody can
            // see the buffer as unused before its new consumers are known to it.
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

// The anchors and the shape are read from the mode for each image; the image anchor depends on the
// configuration the acquisition was started with.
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

// The member functions are defined in this source file, so other sources can link only against the
// instances listed here. A mode with another Info type needs its own pair of lines, one for the
// mode and one for its container.
template class OneShotOperativeMode<EmptyOperativeModeInfo>;
template class OneShotModeContainer<EmptyOperativeModeInfo>;
template class OneShotOperativeMode<MinDelayRunningOperativeModeInfo>;
template class OneShotModeContainer<MinDelayRunningOperativeModeInfo>;

}  // namespace ORK710_NS
