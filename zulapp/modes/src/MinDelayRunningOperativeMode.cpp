/*
 * Acquires an image for a trigger, has it classified and drives the outputs of the resulting
 * label, at a set delay after the trigger or, with a delay of zero, as soon as the result is
 * there. Acquisition hooks and ClassificationFinished count arrivals on a latch; Retire waits for
 * it or for the deadline, drives the outputs and closes the profiling record. Once outputState has
 * left Pending and ReleasedEarly, a late result no longer changes the label. The mode keeps its
 * acquisition set-ups under configurationMutex and switches to an offered one with an acquisition
 * start or after a stop.
 */
#include "MinDelayRunningOperativeMode.hpp"

#include <bit>
#include <cstring>

#include "SensorWindow.hpp"

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::PromiseWaitResult;
using VivedOzuzoveDezezazudNs::SafeObjectLock;
using VivedOzuzoveDezezazudNs::WeakPtr;

namespace min_delay_running_operative_mode {
namespace {
constexpr const char* RunningModeModule = "RunningOperativeMode";
}
}  // namespace min_delay_running_operative_mode

// ------------------------------------------------------------------ container

MinDelayImageContainer::MinDelayImageContainer(uint64_t containerId, MinDelayRunningOperativeMode& owner,
                                               uint64_t triggerTime,
                                               const SharedPtr<EventQueueWorkItem>& record) noexcept
    : OneShotModeContainer<MinDelayRunningOperativeModeInfo>(containerId, owner), running(owner), profiling(record) {
    status.triggerTimestamp = triggerTime;
    // The trigger's age on the board clock taken off the monotonic time; one
    // microsecond later covers the rounding of the two readings, so that no
    // output comes before the trigger's board time and the delay.
    const uint64_t boardNow = TIMERBIO_GetTimeUs();
    const uint64_t monotonicNow = TIMERBIO_GetMonotonicUs() + 1;
    // Example: board time 5000, trigger 4700 and a monotonic reading of 9000 give an age of 300
    // and 9001 - 300 = 8701. A trigger time ahead of the board clock counts as age 0, and the
    // result stops at 0 instead of wrapping round.
    const uint64_t age = boardNow > triggerTime ? boardNow - triggerTime : 0;
    triggerMonotonic = monotonicNow > age ? monotonicNow - age : 0;
    // Two arrivals resolve the latch. With no delay, one comes from the start of the acquisition
    // and one from its end. With a delay and labels only one comes, so Retire waits out the
    // deadline; with a delay but no labels the end counts for two and Retire goes on at once.
    latch.MarkStarted();
}

MinDelayImageContainer::~MinDelayImageContainer() {
    ImageContainerLabelReached.Clear();
    AnalysisImageAcquired.Clear();
    AnalysisAcquisitionFailed.Clear();
    classifiedBuffer.Reset();
    profiling.Reset();
}

void MinDelayImageContainer::cancelProfiling() {
    if (profiling) {
        (void)profiling->Cancel();
    }
}

// OnAcquisitionStarted calls this only while the record is empty. When the acquisition reported no
// configuration, the mode's current one is written.
void MinDelayImageContainer::writeAcquisitionGroup() {
    if (!profiling) {
        return;
    }
    // The third, fourth and ninth words of the configuration used.
    const AcquisitionConfiguration& used = usedConfiguration ? *usedConfiguration : running.UsedConfiguration();
    const std::array<uint32_t, 2>& head = running.Settings().chainHeadValues;
    const uint32_t words[5] = {used.width, used.height, used.exposureTime, head[0], head[1]};
    (void)profiling->AppendBytes(words, sizeof words);
}

// Retire calls this with the container's lock held, after the outputs are driven. Complete comes
// last, because the queue hands out a record only once it is completed.
void MinDelayImageContainer::writeFinalGroup() {
    if (!profiling) {
        return;
    }
    // Stage figures the classification did not write are left zero, so the
    // time stamps keep their offsets.
    const int32_t written = profiling->Length();
    // With TimeStamps - 8 bytes written, 8 zeros follow; a record already at that offset or beyond
    // gets none.
    if (written >= 0 && static_cast<uint32_t>(written) < TimeStamps) {
        static constexpr uint8_t zeros[TimeStamps] = {};
        (void)profiling->AppendBytes(zeros, TimeStamps - static_cast<uint32_t>(written));
    }
    const uint64_t stamps[7] = {status.triggerTimestamp, status.acquisitionStartedTimestamp,
                                status.acquisitionCompletedTimestamp, processingStarted,
                                processingEnded, drivingStarted, drivingEnded};
    (void)profiling->AppendBytes(stamps, sizeof stamps);
    const uint8_t shared = status.shared ? 1 : 0;
    (void)profiling->AppendBytes(&shared, 1);
    const std::array<uint32_t, 7>& tail = running.Settings().chainTailValues;
    (void)profiling->AppendBytes(tail.data(), sizeof(uint32_t) * tail.size());
    profiling->Complete();
}

void MinDelayImageContainer::OnAcquisitionStarted(AcquisitionOutcome& outcome) {
    state = Acquiring;
    if (profiling && profiling->Length() == 0) {
        writeAcquisitionGroup();
    }
    // Without a delay the outputs wait for the result alone, so the start delivers the first of
    // the two arrivals.
    if (running.GetAssertionDelay() == 0) {
        outputState = ReleasedEarly;
        outcome.latchArrival += 1;
    }
}

// No start has delivered an arrival here, so with no delay both are delivered at once. With a
// delay and labels the single arrival leaves the latch open, and the actions for a missing label
// are driven at the deadline.
void MinDelayImageContainer::OnAcquisitionNotStarted(AcquisitionOutcome& outcome) {
    outcome.completed = true;
    cancelProfiling();
    const bool noDelay = running.GetAssertionDelay() == 0;
    if (noDelay) {
        outputState = ReleasedEarly;
    }
    outcome.latchArrival += (noDelay || running.LabelCount() == 0) ? 2 : 1;
}

void MinDelayImageContainer::OnFaulted(AcquisitionOutcome& outcome) {
    state = Unprocessed;
    outcome.completed = true;
    cancelProfiling();
    outcome.latchArrival += (running.GetAssertionDelay() != 0 && running.LabelCount() == 0) ? 2 : 1;
}

void MinDelayImageContainer::OnAcquired(AcquisitionOutcome& outcome) { startProcessing(outcome, false); }

void MinDelayImageContainer::startProcessing(AcquisitionOutcome& outcome, bool inSync) {
    // The outputs are already decided, so a classification would come too late; a container that
    // expired while acquiring has its missing label reported by Retire.
    if (outputState != Pending && outputState != ReleasedEarly) {
        state = Unprocessed;
        return;
    }
    {
        // The classification takes its own hold on the buffer, which ReleaseBuffer ends. It may
        // only be added while another hold exists, hence the check for zero.
        Buffer& b = *buffer;
        VivedOzuzoveDezezazudNs::SafeObjectLock lock(b);
        if (b.state.refCount == 0) {
            RaiseConditionViolation("state.refCount > 0", OneShotModeModule, __LINE__);
        }
        ++b.state.refCount;
    }
    // Stored before Start, because the end of the classification looks here for the buffer to give
    // back.
    classifiedBuffer = buffer;
    SharedPtr<MinDelayImageContainer> self = SharedPtr<MinDelayImageContainer>::FromObject(this);
    processingEnqueued = TIMERBIO_GetTimeUs();
    if (self && running.Classifier().Start(self, outcome.image)) {
        state = Processing;
        return;
    }
    state = Unprocessed;
    LogPrint(inSync ? "Container %lu: failed to start processing in sync" : "Container %lu: failed to start processing",
             static_cast<unsigned long>(id));
    // With no classification running, the hold, the record and the latch are settled here as for a
    // fault.
    running.ReleaseBuffer(classifiedBuffer);
    classifiedBuffer.Reset();
    outcome.completed = true;
    cancelProfiling();
    outcome.latchArrival += (running.GetAssertionDelay() != 0 && running.LabelCount() == 0) ? 2 : 1;
}

// The arrival comes before the label event, so Retire may wake before the subscribers hear of the
// failure. The hooks set completed only where no classification will deliver a label.
void MinDelayImageContainer::FinishAcquisition(AcquisitionOutcome& outcome) {
    OneShotModeContainer<MinDelayRunningOperativeModeInfo>::FinishAcquisition(outcome);
    if (outcome.latchArrival != 0) {
        (void)latch.Arrive(outcome.latchArrival, 2);
    }
    if (outcome.completed) {
        LogPrint("Container %lu: label marked due failed acquisition", static_cast<unsigned long>(id));
        raiseLabel(std::nullopt);
    }
}

void MinDelayImageContainer::raiseLabel(const std::optional<uint32_t>& reached) {
    ImageContainerLabelReached.Invoke(*this, reached);
}

// The reference is moved out under the lock and released after it. A second caller finds the
// member empty, so the hold is given back once, even when Retire has taken it over.
void MinDelayImageContainer::giveBackClassifiedBuffer() {
    SharedPtr<Buffer> used;
    {
        SafeObjectLock lock(*this);
        used = static_cast<SharedPtr<Buffer>&&>(classifiedBuffer);
        classifiedBuffer.Reset();
    }
    if (used) {
        running.ReleaseBuffer(used);
    }
}

// With processing variant 0 the hold ends as soon as the image has been used; with variant 1 it
// lasts until ClassificationFinished.
void MinDelayImageContainer::ImageUsed() {
    if (running.Settings().processingVariant != 0) {
        return;
    }
    giveBackClassifiedBuffer();
}

void MinDelayImageContainer::ClassificationFinished(ClassificationEnd how, uint32_t result, uint64_t start,
                                                   uint64_t end) {
    // The image is not read any more.
    giveBackClassifiedBuffer();
    if (how == ClassificationEnd::Cancelled) {
        return;
    }
    const unsigned long duration = static_cast<unsigned long>(end - start);
    Lock();
    if (how == ClassificationEnd::Discarded || cancelRequested) {
        Unlock();
        LogPrint("Container %lu: processing completed in %lu usec but discarded\n", static_cast<unsigned long>(id),
                 duration);
        return;
    }
    processingStarted = start;
    processingEnded = end;
    state = Processed;
    // The times are kept but the result is not: the label must not change while Retire is driving
    // the outputs chosen from it.
    if (outputState != Pending && outputState != ReleasedEarly) {
        Unlock();
        LogPrint("Container %lu: processing completed in %lu usec", static_cast<unsigned long>(id), duration);
        return;
    }
    // Stored before the arrival, since Retire reads the label once it wakes. Example: with labels
    // and a delay of 20 ms, a result at 12 ms gives one arrival of two and the outputs follow at
    // 20 ms; with no delay the same arrival is the second and they follow at once.
    label = result;
    const unsigned long arrival =
        (outputState == Pending && running.GetAssertionDelay() != 0 && running.LabelCount() == 0) ? 2 : 1;
    Unlock();
    LogPrint("Container %lu: processing completed in %lu usec", static_cast<unsigned long>(id), duration);
    (void)latch.Arrive(arrival, 2);
    raiseLabel(result);
}

// Retire calls this with the lock held. The flag makes ClassificationFinished discard a result
// that still arrives; a true return lets Retire take over the hold on the buffer.
bool MinDelayImageContainer::cancelProcessing() {
    LogPrint("Container %lu: processing cancelletion requested", static_cast<unsigned long>(id));
    cancelRequested = true;
    return running.Classifier().Cancel(*this);
}

void MinDelayImageContainer::Retire() {
    const uint32_t delayMs = running.GetAssertionDelay();
    bool unlabelled = false;
    SharedPtr<Buffer> handedBack;
    if (delayMs != 0) {
        // A trigger at 1000000 with a delay of 5 ms gives 1005000; reached at 1002000, the wait
        // lasts at most 3000 microseconds. The delay is widened first so that the product cannot
        // overflow 32 bits.
        const uint64_t deadline = triggerMonotonic + uint64_t{delayMs} * 1000u;
        const uint64_t now = TIMERBIO_GetMonotonicUs();
        bool inTime;
        if (now < deadline) {
            const PromiseWaitResult waited = latch.Wait(static_cast<long>(deadline - now));
            if (waited == PromiseWaitResult::Fail) {
                RaiseConditionViolation("waitResult != PromiseWaitResult::Fail",
                                        min_delay_running_operative_mode::RunningModeModule, __LINE__);
            }
            inTime = waited == PromiseWaitResult::Resolved;
        } else {
            // Reached after the deadline (the previous container's actions
            // ran long): no wait at all, the latch decides as it stands.
            SafeObjectLock latchLock(latch);
            inTime = latch.resolved;
        }
        Lock();
        // Running out of time is the normal course for a job with labels and a delay. If the
        // classification has finished by then, the state is Processed and its label is driven now;
        // a container still acquiring or processing is marked unlabelled.
        if (!inTime) {
            outputState = Expired;
            expired = TIMERBIO_GetTimeUs();
            if (state == Acquiring || state == Processing) {
                LogPrint(state == Acquiring ? "Container %lu: assertion timer expired while acquiring"
                                            : "Container %lu: assertion timer expired while processing",
                         static_cast<unsigned long>(id));
                // The profiling record is cancelled once the outputs are
                // driven: cancelling it takes locks that are not needed for
                // the edges.
                unlabelled = true;
                // Only a successful cancel moves the hold to this thread; otherwise it stays in
                // classifiedBuffer for ClassificationFinished to give back.
                if (state == Processing && cancelProcessing()) {
                    handedBack = static_cast<SharedPtr<Buffer>&&>(classifiedBuffer);
                    classifiedBuffer.Reset();
                }
            }
        } else {
            outputState = ReleasedEarly;
        }
    } else {
        (void)latch.Wait();
        Lock();
    }
    const OutputActions* actions = nullptr;
    if (running.LabelCount() != 0) {
        const std::optional<uint32_t> chosen = label;
        actions = running.ActionsFor(chosen);
        // Null comes back only for a label that has a value, so chosen can be read here.
        if (actions == nullptr) {
            LogPrint("Container %lu: label %u is outside the job's %zu labels, no output is driven",
                     static_cast<unsigned long>(id), *chosen, running.LabelCount());
        }
    }
    // From here on a late result leaves the label alone, which lets the lock be dropped during the
    // sleeps below.
    outputState = Driving;
    uint64_t now = TIMERBIO_GetTimeUs();
    drivingStarted = now;
    Unlock();
    if (actions != nullptr) {
        const SharedPtr<OwnerToken>& token = running.OutputToken();
        for (const TimedOutputAction& action : *actions) {
            // Offsets count from the start of driving, not from the previous action, so a late
            // edge does not shift the due times after it: offsets of 0 and 500 fall due at
            // drivingStarted and 500 microseconds later.
            SleepUntil(now, drivingStarted + action.offsetUs);
            if (!action.output->SetValue(action.level, token)) {
                // A job that runs without one of its outputs (another client
                // holds it; the job reports itself not configured) leaves that
                // output's actions out instead of ending the program.
                if (action.output->HasOtherLiveOwner(WeakPtr<OwnerToken>(token))) {
                    LogPrint("Container %lu: output %s is held by another client, its action is left out",
                             static_cast<unsigned long>(id),
                             HalNs::FunctionEnumName(static_cast<int32_t>(action.output->GetFunction())));
                    continue;
                }
                RaiseConditionViolation("output->SetValue(state, outputToken)", "DriveOutputApplication", __LINE__);
            }
        }
    }
    Lock();
    outputState = Done;
    drivingEnded = now;
    if (unlabelled) {
        cancelProfiling();
    } else {
        writeFinalGroup();
    }
    Unlock();
    // Giving back the buffer and telling the subscribers wait until the edges are out and the lock
    // is free.
    if (handedBack) {
        running.ReleaseBuffer(handedBack);
    }
    if (unlabelled) {
        raiseLabel(std::nullopt);
    }
}

// One lock covers the whole copy, so the label and its times belong together.
IAnalysisContainer::AnalysisStatus MinDelayImageContainer::GetAnalysisStatus() {
    SafeObjectLock lock(*this);
    return AnalysisStatus{status, label, processingEnqueued, processingStarted, processingEnded};
}

IAnalysisOperativeMode& MinDelayImageContainer::GetAnalysisOperativeMode() { return running; }

void MinDelayImageContainer::RaiseImageAcquired(const AcquisitionImagePtr& image,
                                                const AcquisitionConfiguration* used, AgentIterator& agents) {
    OneShotModeContainer<MinDelayRunningOperativeModeInfo>::RaiseImageAcquired(image, used, agents);
    AnalysisImageAcquired.Invoke(*this, image, running.GetImageAnchor(used), running.GetSensorAnchor(),
                                 running.GetClassificationShape(), agents);
}

void MinDelayImageContainer::RaiseAcquisitionFailed() {
    OneShotModeContainer<MinDelayRunningOperativeModeInfo>::RaiseAcquisitionFailed();
    AnalysisAcquisitionFailed.Invoke(*this);
}

int32_t MinDelayImageContainer::GetOutputState() {
    SafeObjectLock lock(*this);
    return outputState;
}

uint64_t MinDelayImageContainer::DrivingStarted() {
    SafeObjectLock lock(*this);
    return drivingStarted;
}

uint64_t MinDelayImageContainer::DrivingEnded() {
    SafeObjectLock lock(*this);
    return drivingEnded;
}

// ------------------------------------------------------------------ mode

MinDelayRunningOperativeMode::MinDelayRunningOperativeMode(MinDelaySettings made, Sources sources,
                                                           const SharedPtr<OwnerToken>& token)
    : settings(static_cast<MinDelaySettings&&>(made)), configurationMutex("Mutex") {
    own.configuration = settings.configuration;
    // The class of new tasks (the configured real-time class when there is
    // one): the RetireThread times the output edges after the classification.
    threadPriority =
        GOS_task_get_priority_class() | ((GOS_task_get_min_priority() + GOS_task_get_max_priority()) / 2 - 2);
    triggerSources = static_cast<Sources&&>(sources);
    bufferHoldMs = 0;
    ownerToken = token;
    configurationToken = token;
    configureSources = true;
    // With instanced_ cleared the object counts as not made, and the destructor skips Invalidate.
    if (!settings.classifier) {
        instanced_ = 0;
    }
    if (settings.processingVariant != 0 && settings.processingVariant != 1) {
        LogPrint("Running Mode: processing variant %d is neither 0 nor 1", settings.processingVariant);
        instanced_ = 0;
    }
}

MinDelayRunningOperativeMode::~MinDelayRunningOperativeMode() {
    // Invalidate has to run here, since after this destructor virtual calls no longer reach this
    // class's overrides; the profiling queue is dropped only afterwards.
    if (IsInstanced()) {
        Invalidate();
    }
    profilingQueue.Reset();
}

bool MinDelayRunningOperativeMode::StartAcquisition(const SharedPtr<AcquisitionWorkItem>& workItem, Buffer& buffer,
                                                    const AcquisitionConfiguration*& used) {
    const AcquisitionSetUp* setUp = nullptr;
    {
        VivedOzuzoveDezezazudNs::Threading::MutexHold hold(configurationMutex);
        // A pending set-up with the same contents as the current one takes the plain start below.
        // The mutex is held over the start, so no other set-up can be offered between it and
        // adopt. When the start fails, pending stays set and the next acquisition tries it again.
        if (pending != nullptr && pending != current && !(pending->configuration == current->configuration &&
                                                          pending->origin == current->origin)) {
            // The new configuration is applied with this acquisition's start.
            if (!acquisition->StartAcquisition(workItem, buffer.GetImage(), pending->configuration)) {
                return false;
            }
            adopt();
            used = &current->configuration;
            return true;
        }
        setUp = current;
    }
    if (!acquisition->StartAcquisition(workItem, buffer.GetImage())) {
        return false;
    }
    used = &setUp->configuration;
    return true;
}

// The caller holds configurationMutex. The classifier is told in the same step, so that it does
// not keep the origin of the previous window.
void MinDelayRunningOperativeMode::adopt() {
    current = pending;
    pending = nullptr;
    settings.classifier->SetWindowOrigin(current->origin);
}

// The pixel count decides, since the buffers are sized for the mode's own window: against 640x480
// (307200), 800x300 (240000) passes and 800x400 (320000) is refused. An offer made before the last
// one was adopted takes its place.
bool MinDelayRunningOperativeMode::OfferAcquisitionSetUp(const AcquisitionSetUp& setUp) {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t ownWidth = 0;
    uint32_t ownHeight = 0;
    if (!acquisition || !acquisition->GetImageSize(setUp.configuration, width, height) ||
        !acquisition->GetImageSize(own.configuration, ownWidth, ownHeight) ||
        uint64_t{width} * height > uint64_t{ownWidth} * ownHeight) {
        LogPrint("Running Mode: an acquisition set-up of %ux%u does not fit the image buffers", width, height);
        return false;
    }
    VivedOzuzoveDezezazudNs::Threading::MutexHold hold(configurationMutex);
    // pending, current and the reported configuration pointers lead into this list, so its
    // elements must keep their addresses.
    offered.push_back(setUp);
    pending = &offered.back();
    return true;
}

AcquisitionSetUp MinDelayRunningOperativeMode::CurrentAcquisitionSetUp() {
    VivedOzuzoveDezezazudNs::Threading::MutexHold hold(configurationMutex);
    return *current;
}

const AcquisitionConfiguration& MinDelayRunningOperativeMode::UsedConfiguration() {
    VivedOzuzoveDezezazudNs::Threading::MutexHold hold(configurationMutex);
    return current->configuration;
}

void MinDelayRunningOperativeMode::ResetAfterStop(WaitingFlags& flags) {
    OneShotOperativeMode<MinDelayRunningOperativeModeInfo>::ResetAfterStop(flags);
    VivedOzuzoveDezezazudNs::Threading::MutexHold hold(configurationMutex);
    // The next StartThreads hands the current set-up to the acquisition, so one still pending is
    // taken over now.
    if (pending != nullptr) {
        adopt();
    }
}

MinDelayRunningOperativeMode::ContainerPtr MinDelayRunningOperativeMode::CreateContainer(uint64_t triggerTime) {
    // Without a queue, or with a full one, the record is empty and the container runs unprofiled.
    SharedPtr<EventQueueWorkItem> record = profilingQueue ? profilingQueue->Reserve() : SharedPtr<EventQueueWorkItem>();
    return MakeShared<MinDelayImageContainer>(NextContainerId(), *this, triggerTime, record);
}

void MinDelayRunningOperativeMode::SetUpFromSupervisor(Supervisor& root) {
    OneShotOperativeMode<MinDelayRunningOperativeModeInfo>::SetUpFromSupervisor(root);
    // The classification runs in two threads that take the partitions from
    // opposite ends; a device set up with another count cannot run the job.
    const uint64_t mask = root.data.processingMask;
    // The result is only noted here; StartThreads refuses to start because of it. A mask of 0x6,
    // for example, has two bits set and so names two CPUs.
    processingCpusRefused = std::popcount(mask) != static_cast<int>(ProcessingThreads);
    if (processingCpusRefused) {
        LogPrint("Running Mode: the processing mask 0x%llx names %d CPUs, the classification needs exactly %u",
                 static_cast<unsigned long long>(mask), std::popcount(mask), ProcessingThreads);
    }
    if (!acquisition) {
        return;
    }
    Point2D offset;
    AlignAcquisitionWindow(acquisition, settings.size, settings.origin, own.configuration, offset);
    own.origin = offset;
    own.windowSize = Index2D{own.configuration.height, own.configuration.width};
    settings.classifier->SetWindowOrigin(own.origin);
}

bool MinDelayRunningOperativeMode::StartThreads(StartRecord& record) {
    if (!acquisition || processingCpusRefused) {
        return false;
    }
    uint32_t width = 0;
    uint32_t height = 0;
    if (!acquisition->GetImageSize(own.configuration, width, height)) {
        LogPrint("Running Mode: the sensor gives no image for a window of %ux%u", own.configuration.width,
                 own.configuration.height);
        return false;
    }
    // A buffer that cannot be made is left out, so the pool may end up smaller than count.
    const uint64_t count = settings.bufferCount < MaxBuffers ? settings.bufferCount : MaxBuffers;
    for (uint64_t i = 0; i < count; ++i) {
        SharedPtr<AcquisitionImageBuffer> memory = acquisition->CreateImageBuffer(width, height);
        SharedPtr<Buffer> made = memory ? MakeShared<Buffer>(memory) : SharedPtr<Buffer>();
        if (made) {
            AddToPool(made);
        }
    }
    const AcquisitionConfiguration configuration = CurrentAcquisitionSetUp().configuration;
    if (!acquisition->TrySetConfiguration(configuration)) {
        LogPrint("Running Mode: the acquisition refuses the job's set-up (window %ux%u at (%u, %u), exposure %u us, "
                 "gain %u/%u)",
                 configuration.width, configuration.height, configuration.x, configuration.y,
                 configuration.exposureTime, configuration.analogGain, configuration.digitalGain);
        return false;
    }
    if (!acquisition->WarmUp()) {
        LogPrint("Running Mode: the acquisition does not warm up");
        return false;
    }
    return OneShotOperativeMode<MinDelayRunningOperativeModeInfo>::StartThreads(record);
}

void MinDelayRunningOperativeMode::RaiseContainerCreated(const ContainerPtr& container) {
    OneShotOperativeMode<MinDelayRunningOperativeModeInfo>::RaiseContainerCreated(container);
    // Every container of this mode is a minimum-delay container.
    ImageAnalysisContainerCreated.Invoke(
        *this, SharedPtr<IAnalysisContainer>(static_cast<MinDelayImageContainer*>(container.Get())));
}

// The set-up is found by address, which is why StartAcquisition reports a pointer into the kept
// set-ups. A null pointer gives the current origin.
Point2D MinDelayRunningOperativeMode::GetImageAnchor(const AcquisitionConfiguration* used) {
    VivedOzuzoveDezezazudNs::Threading::MutexHold hold(configurationMutex);
    for (const AcquisitionSetUp& setUp : offered) {
        if (&setUp.configuration == used) {
            return setUp.origin;
        }
    }
    return used == &own.configuration ? own.origin : current->origin;
}

// With three lists, label 2 picks the third and label 3 gives null, on which Retire drives
// nothing. UnknownLabel is tested before the range, so it is never used as an index.
const OutputActions* MinDelayRunningOperativeMode::ActionsFor(const std::optional<uint32_t>& label) const {
    if (!label) {
        return &settings.unclassifiedActions;
    }
    if (*label == UnknownLabel) {
        return &settings.unknownActions;
    }
    // The classification's index reaches only the lists the job has.
    return *label < settings.labelActions.size() ? &settings.labelActions[*label] : nullptr;
}

SharedPtr<EventQueue> MinDelayRunningOperativeMode::GetProfilingQueue() {
    SafeObjectLock lock(*this);
    return profilingQueue;
}

// A queue already in place is not replaced; it has to be cleared first.
bool MinDelayRunningOperativeMode::SetProfilingQueue(const SharedPtr<EventQueue>& queue) {
    SafeObjectLock lock(*this);
    if (profilingQueue) {
        return false;
    }
    profilingQueue = queue;
    return true;
}

// Containers made earlier keep their records, since each object in a slot holds the queue's
// storage.
bool MinDelayRunningOperativeMode::ClearProfilingQueue() {
    SafeObjectLock lock(*this);
    if (!profilingQueue) {
        return false;
    }
    profilingQueue.Reset();
    return true;
}

}  // namespace ORK710_NS
