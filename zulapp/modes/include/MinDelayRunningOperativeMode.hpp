// The running mode with minimum delay: every trigger acquires into a pooled
// buffer, classifies the image and drives the label's output actions not
// before the job's assertion delay after the trigger, containers strictly in
// trigger order (the RetireThread drives them one after the other). A
// classification still running at the deadline is cancelled and the
// unclassified label's actions are driven.
#pragma once

#include <array>
#include <deque>
#include <cstdint>
#include <optional>
#include <vector>

#include "EventQueue.hpp"
#include "OneShotOperativeMode.hpp"
#include "Output.hpp"
#include "ZIDUD.LatchPromise.hpp"

namespace ORK710_NS {

struct MinDelayRunningOperativeModeInfo {};

class MinDelayImageContainer;
class MinDelayRunningOperativeMode;

// One output change, at offsetUs after output driving began (the job's
// stored OutputAction records, turned into the two edges of each pulse).
struct TimedOutputAction {
    uint64_t offsetUs = 0;
    bool level = false;
    SharedPtr<Output> output;
};
using OutputActions = std::vector<TimedOutputAction>;

// The label value of the unknown class.
inline constexpr uint32_t UnknownLabel = 0xFFFFFFFFu;

// A container's classification step. Start runs it on the acquired image
// and, unless Cancel later answers true, reports exactly once through
// MinDelayImageContainer::ClassificationFinished from another thread, after
// at most one MinDelayImageContainer::ImageUsed once the image is read.
class IContainerClassifier {
public:
    virtual ~IContainerClassifier() = default;
    // Where the classified window lies in the acquired images; told by the
    // mode once its acquisition window is known.
    virtual void SetWindowOrigin(Point2D /*origin*/) {}
    virtual bool Start(const SharedPtr<MinDelayImageContainer>& container, const AcquisitionImagePtr& image) = 0;
    // True when the run was withdrawn before it began: no report follows.
    virtual bool Cancel(MinDelayImageContainer& container) = 0;
};

class alignas(64) IProfilableOperativeMode : public virtual IOperativeMode {
public:
    virtual SharedPtr<EventQueue> GetProfilingQueue() = 0;
    // False (the first one kept) when a queue is attached already.
    virtual bool SetProfilingQueue(const SharedPtr<EventQueue>& queue) = 0;
    // False when none is attached.
    virtual bool ClearProfilingQueue() = 0;
};

class MinDelayImageContainer final : public OneShotModeContainer<MinDelayRunningOperativeModeInfo>,
                                     public virtual IAnalysisContainer {
public:
    enum ContainerState : int32_t { Created = 0, Acquiring = 1, Unprocessed = 2, Processing = 3, Processed = 4 };
    enum OutputState : int32_t { Pending = 0, Expired = 1, ReleasedEarly = 2, Driving = 3, Done = 4 };
    // Offsets of the profiling record.
    enum RecordOffset : uint32_t {
        AcquisitionGroup = 0,
        GaussianCount = 20,
        UbpPaths = 24,
        SvmCount = 124,
        TimeStamps = 128,
        SharingFlag = 184,
        ModelValues = 185,
        RecordEnd = 213,
    };

    MinDelayImageContainer(uint64_t containerId, MinDelayRunningOperativeMode& owner, uint64_t triggerTime,
                           const SharedPtr<EventQueueWorkItem>& record) noexcept;
    ~MinDelayImageContainer() override;

    void OnAcquisitionStarted(AcquisitionOutcome& outcome) override ZIDUD_REQUIRES(this);
    void OnAcquisitionNotStarted(AcquisitionOutcome& outcome) override ZIDUD_REQUIRES(this);
    void OnAcquired(AcquisitionOutcome& outcome) override ZIDUD_REQUIRES(this);
    void OnFaulted(AcquisitionOutcome& outcome) override ZIDUD_REQUIRES(this);
    void OnAcquiredInSync(AcquisitionOutcome& outcome) override ZIDUD_REQUIRES(this) { startProcessing(outcome, true); }
    void OnFaultedInSync(AcquisitionOutcome& outcome) override ZIDUD_REQUIRES(this) { OnFaulted(outcome); }
    void FinishAcquisition(AcquisitionOutcome& outcome) override;
    // Waits for the result or the deadline and drives the outputs.
    void Retire() override;
    void DriveOutputs() { Retire(); }

    enum class ClassificationEnd : int32_t {
        Completed = 0,  // label holds the decision
        Discarded = 1,  // decided after its cancellation was asked for
        Cancelled = 2,  // stopped without a decision
    };
    // The classification's report, once per run; the image is not read any
    // more. Times in microseconds.
    void ClassificationFinished(ClassificationEnd end, uint32_t label, uint64_t start, uint64_t finished);
    // The classification no longer reads the image (it may still run): with
    // processing variant 0 the buffer is given back now, with variant 1 only
    // at ClassificationFinished.
    void ImageUsed();

    IAnalysisOperativeMode& GetAnalysisOperativeMode() override;
    AnalysisStatus GetAnalysisStatus() override;
    void RaiseImageAcquired(const AcquisitionImagePtr& image, const AcquisitionConfiguration* used,
                            AgentIterator& agents) override;
    void RaiseAcquisitionFailed() override;
    int32_t GetOutputState();
    // The instants (microseconds) output driving began and ended.
    uint64_t DrivingStarted();
    uint64_t DrivingEnded();
    const SharedPtr<EventQueueWorkItem>& GetProfilingRecord() const { return profiling; }

private:
    MinDelayRunningOperativeMode& running;
    void startProcessing(AcquisitionOutcome& outcome, bool inSync) ZIDUD_REQUIRES(this);
    // Asks the classification to stop; true when its buffer was handed back
    // at once.
    bool cancelProcessing() ZIDUD_REQUIRES(this);
    void cancelProfiling();
    void writeAcquisitionGroup();
    void writeFinalGroup();
    void raiseLabel(const std::optional<uint32_t>& label);
    // Takes the classification's buffer reference (if still held) and gives
    // the buffer back to the mode.
    void giveBackClassifiedBuffer();

    int32_t outputState = Pending;
    std::optional<uint32_t> label;
    uint64_t processingEnqueued = UINT64_MAX;
    uint64_t processingStarted = UINT64_MAX;
    uint64_t processingEnded = UINT64_MAX;
    uint64_t expired = UINT64_MAX;
    uint64_t drivingStarted = UINT64_MAX;
    uint64_t drivingEnded = UINT64_MAX;
    // The trigger on the monotonic clock, where the assertion deadline is
    // kept: a step of the board clock neither expires it nor extends it.
    uint64_t triggerMonotonic = 0;
    bool cancelRequested = false;
    VivedOzuzoveDezezazudNs::DynamicLatchPromise latch;
    SharedPtr<EventQueueWorkItem> profiling;
    // The buffer reference the classification holds while it reads the image.
    SharedPtr<Buffer> classifiedBuffer;
};

// An acquisition configuration with the window it gives: the window's size
// and where the classified field of view lies in it.
struct AcquisitionSetUp {
    AcquisitionConfiguration configuration;
    Index2D windowSize;
    Point2D origin;
};

struct MinDelaySettings {
    AcquisitionConfiguration configuration;
    Point2D origin;       // the requested sensor area
    Index2D size;         // and the classification shape
    Point2D sensorAnchor;
    uint32_t assertionDelayMs = 0;
    // The job's labels in label-index order, beside their action lists.
    Labels labels;
    LabelPtr unclassifiedLabel;
    LabelPtr unknownLabel;
    // One list per label, in label-index order; no lists: a job without labels.
    std::vector<OutputActions> labelActions;
    OutputActions unclassifiedActions;
    OutputActions unknownActions;
    uint64_t bufferCount = UINT64_MAX;  // at most 3 are made
    // 0: a container gives its image back as soon as the classification no
    // longer reads it; 1: only when the classification has ended (the image
    // stays for consumers such as a live view). Another value leaves the
    // mode unconstructed.
    int32_t processingVariant = 0;
    SharedPtr<IContainerClassifier> classifier;
    // The chain's model values written into each profiling record: two at the
    // acquisition group, seven at the end.
    std::array<uint32_t, 2> chainHeadValues{};
    std::array<uint32_t, 7> chainTailValues{};
};

class MinDelayRunningOperativeMode final : public OneShotOperativeMode<MinDelayRunningOperativeModeInfo>,
                                           public virtual ITrainedOperativeMode,
                                           public virtual IProfilableOperativeMode {
public:
    static constexpr uint64_t MaxBuffers = 3;
    // CPUs the Supervisor's processing mask must name.
    static constexpr uint32_t ProcessingThreads = 2;

    MinDelayRunningOperativeMode(MinDelaySettings settings, Sources sources, const SharedPtr<OwnerToken>& token);
    ~MinDelayRunningOperativeMode() override;

    bool StartAcquisition(const SharedPtr<AcquisitionWorkItem>& workItem, Buffer& buffer,
                          const AcquisitionConfiguration*& used) override;
    ContainerPtr CreateContainer(uint64_t triggerTime) override ZIDUD_REQUIRES(this);
    void SetUpFromSupervisor(Supervisor& supervisor) override;
    bool StartThreads(StartRecord& record) override;
    Point2D GetImageAnchor(const AcquisitionConfiguration* used) override;
    Point2D GetSensorAnchor() override { return settings.sensorAnchor; }
    Index2D GetClassificationShape() override { return settings.size; }

    void RaiseContainerCreated(const ContainerPtr& container) override;
    uint32_t GetAssertionDelay() override { return settings.assertionDelayMs; }
    const Labels& GetLabels() override { return settings.labels; }
    LabelPtr GetUnclassifiedLabel() override { return settings.unclassifiedLabel; }
    LabelPtr GetUnknownLabel() override { return settings.unknownLabel; }
    size_t LabelCount() const { return settings.labelActions.size(); }
    // The actions of a label: none for a label outside the job's labels.
    const OutputActions* ActionsFor(const std::optional<uint32_t>& label) const;
    IContainerClassifier& Classifier() const { return *settings.classifier; }
    const MinDelaySettings& Settings() const { return settings; }
    // The configuration of the current set-up.
    const AcquisitionConfiguration& UsedConfiguration();
    // Queues a set-up that the next acquisition start (or the next stop)
    // adopts; a later offer replaces one not yet adopted. False, nothing
    // queued, when its image would not fit the buffers made for the mode's
    // own set-up.
    bool OfferAcquisitionSetUp(const AcquisitionSetUp& setUp);
    AcquisitionSetUp CurrentAcquisitionSetUp();
    void ResetAfterStop(WaitingFlags& flags) override ZIDUD_REQUIRES(this);
    // Every output is set with the token that owns the trigger sources.
    const SharedPtr<OwnerToken>& OutputToken() const { return ownerToken; }

    void ImageSocketConnected() override {}
    void ImageSocketDisconnected() override {}

    SharedPtr<EventQueue> GetProfilingQueue() override;
    bool SetProfilingQueue(const SharedPtr<EventQueue>& queue) override;
    bool ClearProfilingQueue() override;

private:
    // Configuration mutex held: the pending set-up becomes current.
    void adopt() ZIDUD_REQUIRES(configurationMutex);
    MinDelaySettings settings;
    // Filled by SetUpFromSupervisor.
    AcquisitionSetUp own;
    // Offered set-ups live as long as the mode: containers keep a pointer to
    // the configuration their image was acquired with.
    std::deque<AcquisitionSetUp> offered;
    // Guards current and pending only; held while an acquisition starts
    // with a pending set-up.
    VivedOzuzoveDezezazudNs::Threading::Mutex configurationMutex;
    const AcquisitionSetUp* current ZIDUD_GUARDED_BY(configurationMutex) = &own;
    const AcquisitionSetUp* pending ZIDUD_GUARDED_BY(configurationMutex) = nullptr;
    SharedPtr<EventQueue> profilingQueue;
    // Set by SetUpFromSupervisor; such a mode does not start.
    bool processingCpusRefused = true;
};

}  // namespace ORK710_NS
