// The running mode's test rig, shared by its tests and its benchmark: the
// acquisition component over a scripted sensor, a trigger input the caller
// pulses, three recorded output lines, and a classification step whose
// duration and label the caller chooses.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "AcquisitionTestDevices.hpp"
#include "Gos.h"
#include "InputRegistration.hpp"
#include "MinDelayRunningOperativeMode.hpp"
#include "ModesTestSupport.hpp"
#include "RuntimeFakeDevices.h"

namespace modestest {

// Two processing CPUs, as the running mode needs, among those the process
// was started on; a process on one CPU gets that one and one outside it,
// which the shared pool leaves without a worker.
inline uint64_t TwoProcessingCpus() {
    const uint64_t allowed = GOS_get_process_cpu_mask();
    const uint64_t first = allowed & (~allowed + 1);
    const uint64_t rest = allowed & ~first;
    const uint64_t outside = ~allowed & (allowed + 1);
    return first | (rest != 0 ? rest & (~rest + 1) : outside);
}

// The classification step: container n's run takes costs[n % size] ms on a
// thread of its own, writes the stage figures of the profiling record and
// reports labels[n % size] (label 0 when none are given); with imageReadMs
// set it tells the container after that time that the image is read. A
// cancelled run still ends and is discarded; with `cancellable` set it stops
// at its cancellation instead and reports no decision, as a real
// classification that sees its cancellation does. A run of cost
// UntilCancelled lasts until its cancellation is asked for (at most 10 s):
// it is past its deadline whatever the machine's pace. With `gated` set, a
// run with imageReadMs set stops right before it tells that the image is
// read and right after, until Pass lets that stop go (at most 10 s each):
// the test then knows where the classification is, whatever the pace.
class TimedClassifier final : public IContainerClassifier {
public:
    static constexpr uint32_t UntilCancelled = UINT32_MAX;
    static constexpr uint64_t UntilCancelledUs = UINT64_MAX;

    explicit TimedClassifier(std::vector<uint32_t> costsMs, std::vector<uint32_t> labelsReported = {0},
                             uint32_t imageReadMs = 0)
        : costs(std::move(costsMs)), labels(std::move(labelsReported)), readMs(imageReadMs) {}
    ~TimedClassifier() override { Join(); }

    bool Start(const SharedPtr<MinDelayImageContainer>& container, const AcquisitionImagePtr&) override {
        std::lock_guard<std::mutex> lock(mutex);
        const uint32_t cost = costs[container->GetId() % costs.size()];
        const uint32_t label = labels[container->GetId() % labels.size()];
        costUs[container->GetId()] = cost == UntilCancelled ? UntilCancelledUs : uint64_t{cost} * 1000;
        runs.emplace_back([this, container, cost, label, read = std::min(readMs, cost)] {
            const uint64_t start = TIMERBIO_GetTimeUs();
            if (read != 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(read));
                StopIfGated();
                container->ImageUsed();
                ++imagesUsed;
                StopIfGated();
            }
            if (cancellable || cost == UntilCancelled) {
                std::unique_lock<std::mutex> lock(mutex);
                const uint64_t id = container->GetId();
                const uint32_t runMs = cost == UntilCancelled ? 10000 : cost - read;
                if (cancelledWake.wait_for(lock, std::chrono::milliseconds(runMs),
                                           [&] { return cancelled.count(id) != 0; }) &&
                    cancellable) {
                    lock.unlock();
                    container->ClassificationFinished(MinDelayImageContainer::ClassificationEnd::Cancelled, 0, start,
                                                     TIMERBIO_GetTimeUs());
                    return;
                }
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(cost - read));
            }
            if (const SharedPtr<EventQueueWorkItem>& record = container->GetProfilingRecord()) {
                uint32_t figures[27];
                for (uint32_t i = 0; i < 27; ++i) {
                    figures[i] = 1000 + i;
                }
                (void)record->AppendBytes(figures, sizeof figures);
            }
            container->ClassificationFinished(MinDelayImageContainer::ClassificationEnd::Completed, label, start,
                                             TIMERBIO_GetTimeUs());
        });
        return true;
    }
    // A running run cannot be withdrawn (false); it is told of its
    // cancellation, which a cancellable one stops at.
    bool Cancel(MinDelayImageContainer& container) override {
        std::lock_guard<std::mutex> lock(mutex);
        cancelled.insert(container.GetId());
        cancelledWake.notify_all();
        return false;
    }
    // The stops that runs have reached so far, in all.
    size_t Stops() {
        std::lock_guard<std::mutex> lock(mutex);
        return stopsReached;
    }
    // Lets the earliest stop not let go yet go on (also one reached later).
    void Pass() {
        std::lock_guard<std::mutex> lock(mutex);
        ++stopsPassed;
        cancelledWake.notify_all();
    }
    // Ends the gating: every stop, reached or not, is let go.
    void PassAll() {
        std::lock_guard<std::mutex> lock(mutex);
        gated = false;
        cancelledWake.notify_all();
    }
    bool WasCancelled(uint64_t id) {
        std::lock_guard<std::mutex> lock(mutex);
        return cancelled.count(id) != 0;
    }
    void Join() {
        std::vector<std::thread> all;
        {
            std::lock_guard<std::mutex> lock(mutex);
            all.swap(runs);
        }
        for (std::thread& t : all) {
            t.join();
        }
    }
    uint64_t CostUs(uint64_t id) {
        std::lock_guard<std::mutex> lock(mutex);
        return costUs.count(id) ? costUs[id] : 0;
    }

    bool cancellable = false;
    // Runs that have given their image back (ImageUsed has returned).
    std::atomic<int> imagesUsed{0};
    // Set before the first run starts; PassAll clears it.
    bool gated = false;

private:
    void StopIfGated() {
        std::unique_lock<std::mutex> lock(mutex);
        if (!gated) {
            return;
        }
        const size_t mine = stopsReached++;
        cancelledWake.wait_for(lock, std::chrono::seconds(10), [&] { return !gated || stopsPassed > mine; });
    }

    std::mutex mutex;
    std::condition_variable cancelledWake;
    std::set<uint64_t> cancelled;
    std::vector<uint32_t> costs;
    std::vector<uint32_t> labels;
    uint32_t readMs;
    std::vector<std::thread> runs;
    std::map<uint64_t, uint64_t> costUs;
    size_t stopsReached = 0;
    size_t stopsPassed = 0;
};

// An output line that records every change with the board time and the
// monotonic time. While its falling edges are held, a change to 0 waits in
// SetValue (at most 10 s) until they are let go: the thread driving the
// outputs stays in that pulse meanwhile.
class RecordingOutput final
    : public runtimetest::FakeDevice<HalNs::IOutput, HalNs::Output::HardwareInfo, HalNs::Output::Configuration> {
public:
    struct Edge {
        uint64_t at;
        bool level;
        uint64_t monotonic;
    };
    using FakeDevice::FakeDevice;
    uint8_t GetValue() override { return value; }
    bool SetValue(int32_t v) override {
        std::unique_lock<std::mutex> lock(mutex);
        if (v == 0 && holdFalling) {
            fallingHeld = true;
            heldWake.wait_for(lock, std::chrono::seconds(10), [this] { return !holdFalling; });
            fallingHeld = false;
        }
        value = static_cast<uint8_t>(v != 0);
        edges.push_back({TIMERBIO_GetTimeUs(), v != 0, TIMERBIO_GetMonotonicUs()});
        return true;
    }
    std::vector<Edge> Edges() {
        std::lock_guard<std::mutex> lock(mutex);
        return edges;
    }
    void HoldFallingEdges() {
        std::lock_guard<std::mutex> lock(mutex);
        holdFalling = true;
    }
    void LetFallingEdgesGo() {
        std::lock_guard<std::mutex> lock(mutex);
        holdFalling = false;
        heldWake.notify_all();
    }
    // True while a change to 0 waits.
    bool HoldsAFallingEdge() {
        std::lock_guard<std::mutex> lock(mutex);
        return fallingHeld;
    }

private:
    std::mutex mutex;
    std::condition_variable heldWake;
    bool holdFalling = false;
    bool fallingHeld = false;
    uint8_t value = 0;
    std::vector<Edge> edges;
};

// What the containers announced: their label (none: unclassified), and how
// many acquisitions have ended, with an image or without.
class LabelRecorder {
public:
    void Attach(IOperativeMode& mode) { mode.ImageContainerCreated.Subscribe(created); }
    void OnCreated(IOperativeMode&, const SharedPtr<IContainer>& container) {
        auto* analysis = dynamic_cast<MinDelayImageContainer*>(container.Get());
        analysis->ImageContainerLabelReached.Subscribe(reached);
        container->ImageAcquired.Subscribe(acquired);
        container->AcquisitionFailed.Subscribe(failed);
        std::lock_guard<std::mutex> lock(mutex);
        containers.push_back(SharedPtr<MinDelayImageContainer>::FromObject(analysis));
    }
    void OnReached(IAnalysisContainer& container, const std::optional<uint32_t>& label) {
        std::lock_guard<std::mutex> lock(mutex);
        labels[dynamic_cast<IContainer&>(container).GetId()].push_back(label);
    }
    void OnAcquired(IContainer&, const AcquisitionImagePtr&, const Point2D&, const Point2D&, const Index2D&,
                    IContainer::AgentIterator&) {
        std::lock_guard<std::mutex> lock(mutex);
        ++acquisitionsEnded;
    }
    void OnFailed(IContainer&) {
        std::lock_guard<std::mutex> lock(mutex);
        ++acquisitionsEnded;
    }
    std::mutex mutex;
    std::vector<SharedPtr<MinDelayImageContainer>> containers;
    std::map<uint64_t, std::vector<std::optional<uint32_t>>> labels;
    size_t acquisitionsEnded = 0;
    ZIDUD_INSTANCE_DELEGATE(LabelRecorder, 2, created, OnCreated, IOperativeMode&, const SharedPtr<IContainer>&);
    ZIDUD_INSTANCE_DELEGATE(LabelRecorder, 2, reached, OnReached, IAnalysisContainer&,
                            const std::optional<uint32_t>&);
    ZIDUD_INSTANCE_DELEGATE(LabelRecorder, 6, acquired, OnAcquired, IContainer&, const AcquisitionImagePtr&,
                            const Point2D&, const Point2D&, const Index2D&, IContainer::AgentIterator&);
    ZIDUD_INSTANCE_DELEGATE(LabelRecorder, 1, failed, OnFailed, IContainer&);
};

class RunningRig : public ScriptedModeRig {
public:
    // False when a device or the runtime could not be set up.
    bool SetUp() {
        CommandLineSettings commandLine;
        commandLine.processingMask = processingMask;
        if (!SetUpDevices(commandLine)) {
            return false;
        }
        for (auto* line : {&goodLine, &unclassifiedLine, &unknownLine}) {
            SharedPtr<Output> output = MakeShared<Output>(*line);
            if (!output || !output->Start() || !token->TryOwn(SharedPtr<IOwningInitiziator>(output))) {
                return false;
            }
            outputs.push_back(output);
        }
        return true;
    }
    void TearDown() {
        for (auto* line : {&goodLine, &unclassifiedLine, &unknownLine}) {
            line->LetFallingEdgesGo();
        }
        mode.Reset();
        recorder.containers.clear();
        if (token) {
            token->ReleaseAll();
        }
        for (auto& output : outputs) {
            (void)output->Stop();
        }
        outputs.clear();
        TearDownDevices();
    }

    // A 5 ms pulse on one line for label 0, on the other when unclassified.
    MinDelaySettings Settings(uint32_t delayMs, const SharedPtr<IContainerClassifier>& classifier) {
        MinDelaySettings s;
        s.configuration = acquisition->GetDefaultConfiguration();
        s.origin = Point2D{4, 8};
        s.size = Index2D{16, 24};
        s.assertionDelayMs = delayMs;
        s.labelActions = {{{0, true, outputs[0]}, {5000, false, outputs[0]}}};
        s.unclassifiedActions = {{0, true, outputs[1]}, {5000, false, outputs[1]}};
        s.unknownActions = {{0, true, outputs[2]}, {5000, false, outputs[2]}};
        s.classifier = classifier;
        s.chainHeadValues = {11, 12};
        s.chainTailValues = {21, 22, 23, 24, 25, 26, 27};
        return s;
    }
    // With the trigger input, or free-running (no trigger input: the
    // automatic trigger starts each acquisition).
    bool Make(MinDelaySettings s, bool triggered = true) {
        MinDelayRunningOperativeMode::Sources sources;
        if (triggered) {
            sources.push_back(Trigger());
        }
        mode = MakeShared<MinDelayRunningOperativeMode>(std::move(s), sources, token);
        if (!mode) {
            return false;
        }
        mode->Build(*supervisor);
        recorder.Attach(*mode);
        return true;
    }

    // Triggers at 20 Hz, then the wait until every container has driven its
    // outputs; the mode is stopped and the classifications ended on return.
    // Each trigger comes once the previous one's acquisition has ended (with
    // triggerOnFreeBuffer set, also once a buffer is free) and spacingMs
    // after it at the earliest: a slow or loaded machine spaces them further,
    // it never crowds them into an acquisition still in flight.
    bool RunTriggers(size_t count, TimedClassifier& classifier, uint32_t spacingMs = 50) {
        if (!PulseTriggers(count, spacingMs)) {
            (void)mode->Stop();
            classifier.Join();
            return false;
        }
        return FinishRun(count, classifier);
    }
    // The start and the triggers of RunTriggers.
    bool PulseTriggers(size_t count, uint32_t spacingMs = 50) {
        if (!mode->Start()) {
            return false;
        }
        size_t ended = 0;
        {
            std::lock_guard<std::mutex> lock(recorder.mutex);
            ended = recorder.acquisitionsEnded;
        }
        bool paced = true;
        for (size_t i = 0; i < count && paced; ++i) {
            if (triggerOnFreeBuffer) {
                paced = runtimetest::Eventually([&] { return HasFreeBuffer(); });
            }
            const auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(spacingMs);
            driven.Pulse();
            paced = paced && runtimetest::Eventually([&] {
                std::lock_guard<std::mutex> lock(recorder.mutex);
                return recorder.acquisitionsEnded >= ended + i + 1;
            });
            std::this_thread::sleep_until(next);
        }
        return paced;
    }
    // The wait of RunTriggers for every container's outputs and label (a
    // classification reports its label after it released the outputs), the
    // stop and the end of the classifications.
    bool FinishRun(size_t count, TimedClassifier& classifier) {
        const bool allDriven = runtimetest::Eventually([&] {
            std::lock_guard<std::mutex> lock(recorder.mutex);
            if (recorder.containers.size() != count || recorder.labels.size() != count) {
                return false;
            }
            for (auto& c : recorder.containers) {
                if (c->DrivingEnded() == UINT64_MAX) {
                    return false;
                }
            }
            return true;
        });
        (void)mode->Stop();
        classifier.Join();
        return allDriven;
    }
    bool HasFreeBuffer() {
        const SharedPtr<BufferPool> pool = mode->GetBufferPool();
        if (!pool) {
            return false;
        }
        for (const SharedPtr<Buffer>& b : pool->buffers) {
            if (b->ReadState().refCount == 0) {
                return true;
            }
        }
        return false;
    }
    // The edges of a line from the driving start of container i up to that
    // of the next one (the last edge follows the driving-end reading).
    std::vector<RecordingOutput::Edge> EdgesOf(RecordingOutput& line, size_t i) {
        const uint64_t start = recorder.containers[i]->DrivingStarted();
        const uint64_t end =
            i + 1 < recorder.containers.size() ? recorder.containers[i + 1]->DrivingStarted() : UINT64_MAX;
        std::vector<RecordingOutput::Edge> mine;
        for (const auto& e : line.Edges()) {
            if (e.at >= start && e.at < end) {
                mine.push_back(e);
            }
        }
        return mine;
    }

    // The Supervisor's processing CPUs: two, as the running mode needs.
    uint64_t processingMask = TwoProcessingCpus();
    bool triggerOnFreeBuffer = false;
    RecordingOutput goodLine{HalNs::OUTPUT_1};
    RecordingOutput unclassifiedLine{HalNs::OUTPUT_2};
    RecordingOutput unknownLine{HalNs::OUTPUT_3};
    std::vector<SharedPtr<Output>> outputs;
    SharedPtr<MinDelayRunningOperativeMode> mode;
    LabelRecorder recorder;
};

}  // namespace modestest
