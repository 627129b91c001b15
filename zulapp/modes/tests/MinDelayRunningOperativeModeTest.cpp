// The running mode with minimum delay over a scripted sensor, triggered
// through a real input registration, with a classification step whose
// duration the test chooses: outputs never before trigger + delay and in
// trigger order, late classifications cancelled with the unclassified
// actions, and the profiling queue with its fixed records.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>

#include "GosDesktop.h"
#include "RunningModeTestSupport.hpp"

namespace min_delay_running_operative_mode_test {

using namespace modestest;
using runtimetest::Eventually;
using VivedOzuzoveDezezazudNs::BytesBuffer;

namespace {

// The test binary runs itself with this variable set for the cases that need
// the layer configured with the round-robin class; it is set up so before
// any test (and the fine timer) starts.
constexpr const char* RoundRobinVariable = "ZULMODES_ROUND_ROBIN";
const bool roundRobinConfigured = std::getenv(RoundRobinVariable) != nullptr && GOSDESKTOP_InitOs(1) == GOS_OK;

// ---------------------------------------------------------------- queue

TEST(EventQueue, ReservesUntilFullAndReadsInOrder) {
    // Room for three records and 212 bytes: the fourth reservation fails.
    SharedPtr<EventQueue> queue = MakeShared<EventQueue>(3 * EventQueue::SegmentSize + 212);
    ASSERT_TRUE(queue);
    SharedPtr<EventQueueWorkItem> items[3];
    for (auto& item : items) {
        item = queue->Reserve();
        ASSERT_TRUE(item);
    }
    EXPECT_FALSE(queue->Reserve());
    EXPECT_EQ(queue->Used(), 3 * EventQueue::SegmentSize);

    const uint8_t record[EventQueue::SegmentSize] = {7};
    EXPECT_TRUE(items[2]->AppendBytes(record, sizeof record));
    EXPECT_FALSE(items[2]->AppendBytes(record, 1)) << "a full record takes nothing more";
    items[2]->Complete();
    EXPECT_TRUE(queue->TakeFinished().empty()) << "the first record is still being written";

    (void)items[0]->Cancel();
    EXPECT_FALSE(items[0]->Append(1)) << "a cancelled record is closed";
    EXPECT_TRUE(queue->TakeFinished().empty()) << "the second record still stops the reader";

    EXPECT_TRUE(items[1]->Append(42));
    items[1]->Complete();
    EXPECT_FALSE(items[1]->Append(43)) << "a complete record is closed";
    auto finished = queue->TakeFinished();
    ASSERT_EQ(finished.size(), 2u) << "the cancelled record is skipped";
    uint32_t first;
    std::memcpy(&first, finished[0]->GetBuffer(), 4);
    EXPECT_EQ(first, 42u);
    EXPECT_EQ(finished[0]->GetLength(), static_cast<int32_t>(EventQueue::SegmentSize));
    EXPECT_EQ(static_cast<const BytesBuffer&>(*finished[1])[0], 7);
    EXPECT_TRUE(queue->TakeFinished().empty()) << "delivered once";

    // The accessor keeps the queue's memory alive after the queue is dropped.
    SharedPtr<EventQueueItemAccessor> kept = finished[1];
    finished.clear();
    for (auto& item : items) {
        item.Reset();
    }
    queue.Reset();
    EXPECT_EQ(static_cast<const BytesBuffer&>(*kept)[0], 7);
}

TEST(EventQueue, FullSizeHoldsItsRecordCount) {
    SharedPtr<EventQueue> queue = MakeShared<EventQueue>();
    ASSERT_TRUE(queue);
    uint32_t reserved = 0;
    while (queue->Reserve()) {
        ++reserved;
    }
    EXPECT_EQ(reserved, 7511u);
}

// ---------------------------------------------------------------- mode

class RunningModeFixture : public ::testing::Test, public RunningRig {
public:
    void SetUp() override { ASSERT_TRUE(RunningRig::SetUp()); }
    void TearDown() override { RunningRig::TearDown(); }
    void Make(MinDelaySettings s, bool triggered = true) { ASSERT_TRUE(RunningRig::Make(std::move(s), triggered)); }
};

// Whether the threads of this process with the name (as the kernel keeps
// it, 15 characters) exist and all sleep in a wait: none runs or is ready
// to run.
bool ThreadsAsleep(const std::string& name) {
    DIR* folder = ::opendir("/proc/self/task");
    if (folder == nullptr) {
        return false;
    }
    bool found = false;
    bool asleep = true;
    while (dirent* entry = ::readdir(folder)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        const std::string task = std::string("/proc/self/task/") + entry->d_name;
        std::string comm;
        std::getline(std::ifstream(task + "/comm"), comm);
        if (comm != name) {
            continue;
        }
        // The state follows the parenthesised name: "pid (comm) S ...".
        std::string stat;
        std::getline(std::ifstream(task + "/stat"), stat);
        const size_t close = stat.rfind(')');
        found = true;
        asleep = asleep && close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S';
    }
    ::closedir(folder);
    return found && asleep;
}

// Without trigger inputs the next acquisition starts when the last one has
// ended, never while it is in flight: a buffer the classification frees
// meanwhile does not start one the sensor would refuse (each refused start
// would give a failed container, drive the unclassified outputs and free
// its buffer for the next refused start).
TEST_F(RunningModeFixture, FreeRunningStartsOneAcquisitionAtATime) {
    // The classification gives the image back after 1 ms; the second
    // acquisition stays in flight until the test ends it.
    SharedPtr<TimedClassifier> classifier =
        MakeShared<TimedClassifier>(std::vector<uint32_t>{5}, std::vector<uint32_t>{0}, 1);
    sensor->Script({AcquisitionTest::Outcome::Deliver, AcquisitionTest::Outcome::Never});
    Make(Settings(0, classifier), false);
    ASSERT_TRUE(mode->Start());
    ASSERT_TRUE(Eventually([&] {
        std::lock_guard<std::mutex> lock(recorder.mutex);
        return recorder.containers.size() >= 2 && recorder.containers[0]->DrivingEnded() != UINT64_MAX;
    }));
    // The first image given back has granted the next try while the second
    // acquisition is in flight; the auto-trigger thread, woken by it, has
    // decided once it sleeps again (a start it made would have given a
    // container before the pause after its refusal).
    ASSERT_TRUE(Eventually([&] { return classifier->imagesUsed.load() >= 1; }));
    ASSERT_TRUE(Eventually([&] { return ThreadsAsleep("AutoTriggerThre"); }));
    {
        std::lock_guard<std::mutex> lock(recorder.mutex);
        EXPECT_EQ(recorder.containers.size(), 2u) << "no container while the acquisition is in flight";
    }
    sensor->EndHeld(HalNs::Acquired);
    ASSERT_TRUE(Eventually([&] {
        std::lock_guard<std::mutex> lock(recorder.mutex);
        return recorder.containers.size() >= 10;
    }));
    ASSERT_TRUE(mode->Stop());
    classifier->Join();
    std::lock_guard<std::mutex> lock(recorder.mutex);
    for (const SharedPtr<MinDelayImageContainer>& c : recorder.containers) {
        EXPECT_NE(c->GetStatus().acquisitionStartedTimestamp, UINT64_MAX) << "container " << c->GetId();
    }
    EXPECT_EQ(unclassifiedLine.Edges().size(), 0u) << "every image was classified";
}

// Triggers at up to 20 Hz, a 500 ms assertion delay and classifications of
// 10 to 30 ms or ones that last until they are cancelled: every output edge
// comes at its trigger + 500 ms or later, the containers drive in trigger
// order, a classification still running at the deadline is cancelled (and
// its later decision discarded) and drives the unclassified pulse, one that
// ended drives label 0's. The delay lies far from both kinds of run, so that
// a loaded machine cannot move a run to the other side of it. Every record
// of the profiling queue holds its fields at their offsets.
TEST_F(RunningModeFixture, OutputsAtTheDeadlineInTriggerOrder) {
    constexpr uint64_t DelayUs = 500000;
    constexpr size_t Triggers = 12;
    constexpr uint32_t Late = TimedClassifier::UntilCancelled;
    SharedPtr<TimedClassifier> classifier =
        MakeShared<TimedClassifier>(std::vector<uint32_t>{10, Late, 20, Late, 30, Late});
    Make(Settings(DelayUs / 1000, classifier));
    // A late run keeps its buffer until its deadline: a trigger waits for a
    // free one instead of failing.
    triggerOnFreeBuffer = true;
    SharedPtr<EventQueue> queue = MakeShared<EventQueue>();
    ASSERT_TRUE(mode->SetProfilingQueue(queue));
    EXPECT_FALSE(mode->SetProfilingQueue(MakeShared<EventQueue>())) << "the first queue stays";
    EXPECT_EQ(mode->GetProfilingQueue().Get(), queue.Get());

    testing::internal::CaptureStdout();
    const bool allDriven = RunTriggers(Triggers, *classifier);
    const std::string log = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(allDriven) << log;

    const auto good = goodLine.Edges();
    const auto unclassified = unclassifiedLine.Edges();
    EXPECT_EQ(good.size() + unclassified.size(), 2 * Triggers) << "one pulse per trigger";
    uint64_t previousEnd = 0;
    size_t late = 0;
    size_t classified = 0;
    for (size_t i = 0; i < Triggers; ++i) {
        MinDelayImageContainer& c = *recorder.containers[i];
        ASSERT_EQ(c.GetId(), i);
        const uint64_t trigger = c.GetStatus().triggerTimestamp;
        const uint64_t start = c.DrivingStarted();
        SCOPED_TRACE("container " + std::to_string(i));
        EXPECT_GE(start, trigger + DelayUs);
        EXPECT_GE(start, previousEnd) << "trigger order";
        previousEnd = c.DrivingEnded();
        const auto mineGood = EdgesOf(goodLine, i);
        const auto mineUnclassified = EdgesOf(unclassifiedLine, i);
        for (const auto* edges : {&mineGood, &mineUnclassified}) {
            for (const auto& e : *edges) {
                EXPECT_GE(e.at, trigger + DelayUs);
            }
        }
        const uint64_t cost = classifier->CostUs(i);
        const auto labels = recorder.labels[i];
        classified += labels.size() == 1 && labels[0].has_value();
        if (cost == TimedClassifier::UntilCancelledUs) {
            ++late;
            EXPECT_TRUE(mineGood.empty());
            ASSERT_EQ(mineUnclassified.size(), 2u);
            EXPECT_TRUE(mineUnclassified[0].level);
            EXPECT_FALSE(mineUnclassified[1].level);
            EXPECT_GE(mineUnclassified[1].at, mineUnclassified[0].at + 5000) << "offset from the driving start";
            EXPECT_EQ(labels, (std::vector<std::optional<uint32_t>>{std::nullopt}));
            EXPECT_NE(log.find("Container " + std::to_string(i) + ": assertion timer expired while processing"),
                      std::string::npos);
            EXPECT_NE(log.find("Container " + std::to_string(i) + ": processing cancelletion requested"),
                      std::string::npos);
            const size_t discarded = log.find("Container " + std::to_string(i) + ": processing completed in");
            ASSERT_NE(discarded, std::string::npos) << log;
            EXPECT_LT(log.find("but discarded", discarded), log.find('\n', discarded)) << "the late decision is dropped";
        } else if (cost != 0) {
            EXPECT_TRUE(mineUnclassified.empty());
            ASSERT_EQ(mineGood.size(), 2u);
            EXPECT_EQ(labels, (std::vector<std::optional<uint32_t>>{0u}));
            EXPECT_EQ(log.find("Container " + std::to_string(i) + ": assertion timer expired"), std::string::npos);
        }
    }
    EXPECT_EQ(late, Triggers / 2);

    // The records of the containers that were not cancelled, in trigger order.
    const auto records = queue->TakeFinished();
    EXPECT_EQ(records.size(), classified);
    const AcquisitionConfiguration& used = mode->UsedConfiguration();
    uint64_t previousTrigger = 0;
    for (const auto& record : records) {
        ASSERT_EQ(record->GetLength(), 213);
        const uint8_t* r = record->GetBuffer();
        auto u32 = [&](uint32_t at) {
            uint32_t v;
            std::memcpy(&v, r + at, 4);
            return v;
        };
        auto u64 = [&](uint32_t at) {
            uint64_t v;
            std::memcpy(&v, r + at, 8);
            return v;
        };
        const uint64_t trigger = u64(128);
        EXPECT_GT(trigger, previousTrigger);
        previousTrigger = trigger;
        MinDelayImageContainer* owner = nullptr;
        for (auto& c : recorder.containers) {
            if (c->GetStatus().triggerTimestamp == trigger) {
                owner = c.Get();
            }
        }
        ASSERT_NE(owner, nullptr);
        const auto status = owner->GetAnalysisStatus();
        const struct {
            uint32_t offset;
            uint64_t expected;
            int width;
        } fields[] = {
            {0, used.width, 4},    {4, used.height, 4},   {8, used.exposureTime, 4},
            {12, 11, 4},           {16, 12, 4},           {20, 1000, 4},
            {24, 1001, 4},         {120, 1025, 4},        {124, 1026, 4},
            {136, status.status.acquisitionStartedTimestamp, 8},
            {144, status.status.acquisitionCompletedTimestamp, 8},
            {152, status.processingStarted, 8},
            {160, status.processingEnded, 8},
            {168, owner->DrivingStarted(), 8},
            {176, owner->DrivingEnded(), 8},
            {184, status.status.shared ? 1u : 0u, 1},
            {185, 21, 4},          {209, 27, 4},
        };
        for (const auto& f : fields) {
            const uint64_t got = f.width == 8 ? u64(f.offset) : f.width == 4 ? u32(f.offset) : r[f.offset];
            EXPECT_EQ(got, f.expected) << "offset " << f.offset;
        }
    }
}

// The classification's label picks the list: label 0 its own, the unknown
// value the unknown label's, an index outside the job's labels nothing (and
// a log line); with assertion delay 0 the outputs follow the classification.
// The 10 ms runs end far before the 500 ms delay, however loaded the machine.
TEST_F(RunningModeFixture, TheLabelPicksTheActions) {
    constexpr uint32_t Outside = 5;
    for (const uint32_t delayMs : {500u, 0u}) {
        SCOPED_TRACE("delay " + std::to_string(delayMs));
        SharedPtr<TimedClassifier> classifier =
            MakeShared<TimedClassifier>(std::vector<uint32_t>{10}, std::vector<uint32_t>{0, UnknownLabel, Outside});
        Make(Settings(delayMs, classifier));
        const size_t base[3] = {goodLine.Edges().size(), unknownLine.Edges().size(),
                                unclassifiedLine.Edges().size()};
        testing::internal::CaptureStdout();
        const bool allDriven = RunTriggers(3, *classifier);
        const std::string log = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(allDriven) << log;
        const struct {
            size_t good, unknown;
        } expected[] = {{2, 0}, {0, 2}, {0, 0}};
        for (size_t i = 0; i < 3; ++i) {
            SCOPED_TRACE("container " + std::to_string(i));
            EXPECT_EQ(EdgesOf(goodLine, i).size(), expected[i].good);
            EXPECT_EQ(EdgesOf(unknownLine, i).size(), expected[i].unknown);
            EXPECT_TRUE(EdgesOf(unclassifiedLine, i).empty());
            const auto status = recorder.containers[i]->GetAnalysisStatus();
            EXPECT_GE(recorder.containers[i]->DrivingStarted(),
                      delayMs == 0 ? status.processingEnded : status.status.triggerTimestamp + delayMs * 1000u);
        }
        EXPECT_EQ(goodLine.Edges().size() - base[0], 2u);
        EXPECT_EQ(unknownLine.Edges().size() - base[1], 2u);
        EXPECT_EQ(unclassifiedLine.Edges().size(), base[2]);
        EXPECT_NE(log.find("Container 2: label 5 is outside the job's 1 labels"), std::string::npos) << log;
        mode.Reset();
        recorder.containers.clear();
        recorder.labels.clear();
    }
}

// The RetireThread is held in container 0's pulse until the later
// containers are classified and past their deadline, so that it reaches
// them after the deadline, however the machine paces the triggers. They do
// not wait at all, still drive the label their classification gave, right
// after the previous container's outputs, and every container retires.
TEST_F(RunningModeFixture, APassedDeadlineDrivesAtOnce) {
    constexpr size_t Triggers = 4;
    constexpr uint64_t DelayUs = 500000;
    SharedPtr<TimedClassifier> classifier = MakeShared<TimedClassifier>(std::vector<uint32_t>{10});
    Make(Settings(DelayUs / 1000, classifier));
    goodLine.HoldFallingEdges();
    testing::internal::CaptureStdout();
    const bool paced = PulseTriggers(Triggers);
    const bool held = paced && Eventually([&] {
        std::lock_guard<std::mutex> lock(recorder.mutex);
        return goodLine.HoldsAFallingEdge() && recorder.labels.size() == Triggers &&
               TIMERBIO_GetTimeUs() > recorder.containers.back()->GetStatus().triggerTimestamp + DelayUs;
    });
    goodLine.LetFallingEdgesGo();
    const bool allDriven = FinishRun(Triggers, *classifier);
    const std::string log = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(paced && held && allDriven) << log;
    EXPECT_EQ(log.find("assertion timer expired"), std::string::npos) << log;
    for (size_t i = 0; i < Triggers; ++i) {
        SCOPED_TRACE("container " + std::to_string(i));
        MinDelayImageContainer& c = *recorder.containers[i];
        EXPECT_EQ(EdgesOf(goodLine, i).size(), 2u);
        EXPECT_GE(c.DrivingStarted(), c.GetStatus().triggerTimestamp + DelayUs);
        if (i > 0) {
            EXPECT_GE(c.DrivingStarted(), recorder.containers[i - 1]->DrivingEnded());
        }
        EXPECT_EQ(recorder.labels[i], (std::vector<std::optional<uint32_t>>{0u}));
    }
}

// A classification that can be cancelled and runs past its deadline: it is
// cancelled at the deadline and its container goes unclassified, while the
// trigger whose classification ends in time gets its label.
TEST_F(RunningModeFixture, AClassificationPastItsDeadlineIsCancelledAndGoesUnclassified) {
    // Delay and durations far apart, so that a loaded machine keeps the
    // first classification in time and the second one late.
    SharedPtr<TimedClassifier> classifier = MakeShared<TimedClassifier>(std::vector<uint32_t>{10, 20000});
    classifier->cancellable = true;
    Make(Settings(500, classifier));
    testing::internal::CaptureStdout();
    const bool allDriven = RunTriggers(2, *classifier);
    const std::string log = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(allDriven) << log;

    EXPECT_EQ(recorder.labels[0], (std::vector<std::optional<uint32_t>>{0u}));
    EXPECT_EQ(EdgesOf(goodLine, 0).size(), 2u);
    EXPECT_TRUE(EdgesOf(unclassifiedLine, 0).empty());
    EXPECT_FALSE(classifier->WasCancelled(0));

    EXPECT_EQ(recorder.labels[1], (std::vector<std::optional<uint32_t>>{std::nullopt}));
    EXPECT_TRUE(EdgesOf(goodLine, 1).empty());
    EXPECT_EQ(EdgesOf(unclassifiedLine, 1).size(), 2u);
    EXPECT_TRUE(classifier->WasCancelled(1));
    EXPECT_GE(recorder.containers[1]->DrivingStarted(), recorder.containers[1]->GetStatus().triggerTimestamp + 500000);
    EXPECT_NE(log.find("Container 1: assertion timer expired while processing"), std::string::npos) << log;
    EXPECT_EQ(log.find("Container 0: assertion timer expired"), std::string::npos) << log;
}

// Follows a classifying mode's announcements: each container must come
// through ImageAnalysisContainerCreated right after ImageContainerCreated,
// and each acquisition event twinned by its analysis event with the same
// arguments.
class AnalysisEventRecorder {
public:
    void Attach(MinDelayRunningOperativeMode& mode) {
        mode.ImageContainerCreated.Subscribe(created);
        mode.ImageAnalysisContainerCreated.Subscribe(analysisCreated);
    }
    void OnCreated(IOperativeMode&, const SharedPtr<IContainer>& c) {
        std::lock_guard<std::mutex> lock(mutex);
        order.push_back(c.Get());
    }
    void OnAnalysisCreated(IAnalysisOperativeMode& mode, const SharedPtr<IAnalysisContainer>& c) {
        c->ImageAcquired.Subscribe(acquired);
        c->AnalysisImageAcquired.Subscribe(analysisAcquired);
        c->AcquisitionFailed.Subscribe(failed);
        c->AnalysisAcquisitionFailed.Subscribe(analysisFailed);
        std::lock_guard<std::mutex> lock(mutex);
        sameMode = sameMode && &mode == &c->GetAnalysisOperativeMode();
        order.push_back(static_cast<IContainer*>(c.Get()));
        kept.push_back(c);
    }
    void OnAcquired(IContainer& c, const AcquisitionImagePtr& image, const Point2D& a, const Point2D& s,
                    const Index2D& shape, IContainer::AgentIterator&) {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back({&c, "acquired", image.Get(), a, s, shape});
    }
    void OnAnalysisAcquired(IAnalysisContainer& c, const AcquisitionImagePtr& image, const Point2D& a,
                            const Point2D& s, const Index2D& shape, IContainer::AgentIterator&) {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back({static_cast<IContainer*>(&c), "analysis acquired", image.Get(), a, s, shape});
    }
    void OnFailed(IContainer& c) {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back({&c, "failed", nullptr, {}, {}, {}});
    }
    void OnAnalysisFailed(IAnalysisContainer& c) {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back({static_cast<IContainer*>(&c), "analysis failed", nullptr, {}, {}, {}});
    }
    struct Event {
        IContainer* container;
        std::string what;
        const void* image;
        Point2D imageAnchor, sensorAnchor;
        Index2D shape;
    };
    std::mutex mutex;
    std::vector<IContainer*> order;
    std::vector<SharedPtr<IAnalysisContainer>> kept;
    std::vector<Event> events;
    bool sameMode = true;
    ZIDUD_INSTANCE_DELEGATE(AnalysisEventRecorder, 2, created, OnCreated, IOperativeMode&,
                            const SharedPtr<IContainer>&);
    ZIDUD_INSTANCE_DELEGATE(AnalysisEventRecorder, 2, analysisCreated, OnAnalysisCreated, IAnalysisOperativeMode&,
                            const SharedPtr<IAnalysisContainer>&);
    ZIDUD_INSTANCE_DELEGATE(AnalysisEventRecorder, 6, acquired, OnAcquired, IContainer&, const AcquisitionImagePtr&,
                            const Point2D&, const Point2D&, const Index2D&, IContainer::AgentIterator&);
    ZIDUD_INSTANCE_DELEGATE(AnalysisEventRecorder, 6, analysisAcquired, OnAnalysisAcquired, IAnalysisContainer&,
                            const AcquisitionImagePtr&, const Point2D&, const Point2D&, const Index2D&,
                            IContainer::AgentIterator&);
    ZIDUD_INSTANCE_DELEGATE(AnalysisEventRecorder, 1, failed, OnFailed, IContainer&);
    ZIDUD_INSTANCE_DELEGATE(AnalysisEventRecorder, 1, analysisFailed, OnAnalysisFailed, IAnalysisContainer&);
};

// The mode answers what it was built with through its analysis interface,
// and announces every container and every acquisition end twice: one buffer
// and 1 s classifications at 20 Hz leave the later triggers without a
// buffer, so both the acquired and the failed pair are seen.
TEST_F(RunningModeFixture, AnalysisInterfaceAndEvents) {
    SharedPtr<TimedClassifier> classifier = MakeShared<TimedClassifier>(std::vector<uint32_t>{1000});
    MinDelaySettings s = Settings(50, classifier);
    s.bufferCount = 1;
    SharedPtr<Label> good = MakeShared<Label>();
    SharedPtr<Label> unclassified = MakeShared<Label>();
    good->name = "good";
    unclassified->name = "Unclassified";
    s.labels = {good};
    s.unclassifiedLabel = unclassified;
    Make(std::move(s));
    IAnalysisOperativeMode& analysis = *mode;
    EXPECT_EQ(analysis.GetAssertionDelay(), 50u);
    ASSERT_EQ(analysis.GetLabels().size(), 1u);
    EXPECT_EQ(analysis.GetLabels()[0].Get(), good.Get());
    EXPECT_EQ(analysis.GetUnclassifiedLabel().Get(), unclassified.Get());
    EXPECT_FALSE(analysis.GetUnknownLabel()) << "the job defines none";

    AnalysisEventRecorder events;
    events.Attach(*mode);
    constexpr size_t Triggers = 6;
    testing::internal::CaptureStdout();
    const bool allDriven = RunTriggers(Triggers, *classifier);
    const std::string log = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(allDriven) << log;

    std::lock_guard<std::mutex> lock(events.mutex);
    EXPECT_TRUE(events.sameMode);
    ASSERT_EQ(events.order.size(), 2 * Triggers);
    for (size_t i = 0; i < Triggers; ++i) {
        EXPECT_EQ(events.order[2 * i], events.order[2 * i + 1]) << "both creation events, one after the other";
    }
    ASSERT_EQ(events.events.size() % 2, 0u);
    size_t acquired = 0;
    size_t failed = 0;
    for (size_t i = 0; i < events.events.size(); i += 2) {
        const auto& plain = events.events[i];
        const auto& twin = events.events[i + 1];
        SCOPED_TRACE(plain.what);
        EXPECT_EQ(twin.what, "analysis " + plain.what);
        EXPECT_EQ(twin.container, plain.container);
        EXPECT_EQ(twin.image, plain.image);
        EXPECT_EQ(twin.imageAnchor, plain.imageAnchor);
        EXPECT_EQ(twin.sensorAnchor, plain.sensorAnchor);
        EXPECT_EQ(twin.shape, plain.shape);
        if (plain.what == "acquired") {
            ++acquired;
            EXPECT_EQ(twin.shape, (Index2D{16, 24}));
        } else {
            ++failed;
        }
    }
    EXPECT_EQ(acquired + failed, Triggers) << "one end per container";
    EXPECT_GT(acquired, 0u);
    EXPECT_GT(failed, 0u) << log;
}

// The classification needs exactly two processing CPUs: a Supervisor whose
// processing mask names another count gives a mode that logs why and does
// not start; two CPUs anywhere in the mask start it.
TEST_F(RunningModeFixture, ProcessingMaskMustNameTwoCpus) {
    const struct {
        uint64_t mask;
        bool starts;
        const char* logged;
    } cases[] = {
        {0x0, false, "Running Mode: the processing mask 0x0 names 0 CPUs, the classification needs exactly 2"},
        {0x1, false, "Running Mode: the processing mask 0x1 names 1 CPUs, the classification needs exactly 2"},
        {0x7, false, "Running Mode: the processing mask 0x7 names 3 CPUs, the classification needs exactly 2"},
        {0x3, true, nullptr},
        {0x41, true, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("mask " + std::to_string(c.mask));
        CommandLineSettings commandLine;
        commandLine.processingMask = c.mask;
        SharedPtr<Supervisor> other = MakeShared<Supervisor>(context, commandLine);
        ASSERT_TRUE(other);
        other->acquisition = acquisition;
        SharedPtr<TimedClassifier> classifier = MakeShared<TimedClassifier>(std::vector<uint32_t>{10});
        MinDelayRunningOperativeMode::Sources sources{
            InputRegistration::Create(supervisor, InputBlockEntry{0, input, {1, 4, 0}})};
        SharedPtr<MinDelayRunningOperativeMode> made =
            MakeShared<MinDelayRunningOperativeMode>(Settings(50, classifier), sources, token);
        ASSERT_TRUE(made);
        testing::internal::CaptureStdout();
        made->Build(*other);
        const bool started = made->Start();
        const std::string log = testing::internal::GetCapturedStdout();
        EXPECT_EQ(started, c.starts) << log;
        EXPECT_EQ(made->IsStarted(), c.starts);
        if (c.logged != nullptr) {
            EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        } else {
            EXPECT_EQ(log.find("processing mask"), std::string::npos) << log;
        }
        (void)made->Stop();
    }
}

// A set-up offered while the mode runs is used from the next acquisition on:
// its exposure reaches the profiling record and its field-of-view origin the
// consumers; one offered and not used before the stop is current after it.
// A set-up whose image would not fit the buffers is refused.
TEST_F(RunningModeFixture, OfferedAcquisitionSetUpIsAdopted) {
    SharedPtr<TimedClassifier> classifier = MakeShared<TimedClassifier>(std::vector<uint32_t>{10});
    // Assertion delay 0: no deadline a loaded machine could pass, which would
    // cancel a container's record.
    Make(Settings(0, classifier));
    SharedPtr<EventQueue> queue = MakeShared<EventQueue>();
    ASSERT_TRUE(mode->SetProfilingQueue(queue));
    AnalysisEventRecorder events;
    events.Attach(*mode);
    const AcquisitionSetUp own = mode->CurrentAcquisitionSetUp();
    AcquisitionSetUp changed = own;
    changed.configuration.exposureTime = own.configuration.exposureTime + 100;
    changed.origin = Point2D{own.origin.row + 1, own.origin.column + 2};
    AcquisitionSetUp tooLarge = own;
    tooLarge.configuration.width = own.configuration.width * 2;
    tooLarge.configuration.height = own.configuration.height * 2;

    testing::internal::CaptureStdout();
    ASSERT_TRUE(mode->Start());
    driven.Pulse();
    ASSERT_TRUE(Eventually([&] {
        return recorder.containers.size() == 1 && recorder.containers[0]->DrivingEnded() != UINT64_MAX;
    }));
    EXPECT_FALSE(mode->OfferAcquisitionSetUp(tooLarge));
    ASSERT_TRUE(mode->OfferAcquisitionSetUp(changed));
    driven.Pulse();
    ASSERT_TRUE(Eventually([&] {
        return recorder.containers.size() == 2 && recorder.containers[1]->DrivingEnded() != UINT64_MAX;
    }));
    AcquisitionSetUp later = changed;
    later.configuration.exposureTime += 100;
    ASSERT_TRUE(mode->OfferAcquisitionSetUp(later));
    (void)mode->Stop();
    const std::string log = testing::internal::GetCapturedStdout();
    classifier->Join();
    EXPECT_NE(log.find("does not fit the image buffers"), std::string::npos) << log;

    EXPECT_EQ(mode->CurrentAcquisitionSetUp().configuration, later.configuration) << "adopted at the stop";
    const auto records = queue->TakeFinished();
    ASSERT_EQ(records.size(), 2u);
    const uint32_t exposures[2] = {own.configuration.exposureTime, changed.configuration.exposureTime};
    const Point2D anchors[2] = {own.origin, changed.origin};
    std::lock_guard<std::mutex> lock(events.mutex);
    std::vector<AnalysisEventRecorder::Event> acquired;
    for (const auto& e : events.events) {
        if (e.what == "analysis acquired") {
            acquired.push_back(e);
        }
    }
    ASSERT_EQ(acquired.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE("container " + std::to_string(i));
        uint32_t exposure = 0;
        std::memcpy(&exposure, records[i]->GetBuffer() + 8, 4);
        EXPECT_EQ(exposure, exposures[i]);
        EXPECT_EQ(acquired[i].imageAnchor, anchors[i]);
    }
}

// One buffer, and a classification held on both sides of the moment it
// tells that its image is read, with no assertion deadline: once the image
// is read, variant 0 has given the buffer back and a second trigger finds
// it; variant 1 keeps it until the classification ends and the second
// trigger finds none. Each step waits for the one before, so that a loaded
// machine's pace changes nothing. Another variant leaves the mode
// unconstructed.
TEST_F(RunningModeFixture, ProcessingVariantDecidesWhenTheImageGoesBack) {
    for (const int32_t variant : {0, 1}) {
        SCOPED_TRACE("variant " + std::to_string(variant));
        SharedPtr<TimedClassifier> classifier =
            MakeShared<TimedClassifier>(std::vector<uint32_t>{10}, std::vector<uint32_t>{0}, 10);
        classifier->gated = true;
        MinDelaySettings s = Settings(0, classifier);
        s.bufferCount = 1;
        s.processingVariant = variant;
        Make(std::move(s));
        AnalysisEventRecorder events;
        events.Attach(*mode);
        testing::internal::CaptureStdout();
        size_t before = 0;
        {
            std::lock_guard<std::mutex> lock(recorder.mutex);
            before = recorder.acquisitionsEnded;
        }
        const auto ended = [&](size_t n) {
            return Eventually([&] {
                std::lock_guard<std::mutex> lock(recorder.mutex);
                return recorder.acquisitionsEnded >= before + n;
            });
        };
        const bool started = mode->Start();
        const SharedPtr<BufferPool> pool = mode->GetBufferPool();
        // The first acquisition is over and only the classification, stopped
        // before it reads, holds the buffer.
        bool first = started && pool && pool->buffers.size() == 1;
        if (first) {
            driven.Pulse();
            first = ended(1) && Eventually([&] {
                return classifier->Stops() == 1 && pool->buffers[0]->ReadState().refCount == 1;
            });
        }
        // The image is read; the classification goes on.
        bool read = first;
        if (read) {
            classifier->Pass();
            read = Eventually([&] { return classifier->Stops() == 2; });
        }
        const bool freeWhileClassifying = read && HasFreeBuffer();
        bool second = read;
        if (second) {
            driven.Pulse();
            second = ended(2);
        }
        classifier->PassAll();
        const bool finished = FinishRun(second ? 2 : 1, *classifier);
        const std::string log = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(first && read && second && finished)
            << "first acquisition " << first << ", image read " << read << ", second trigger " << second
            << ", outputs driven " << finished << "\n"
            << log;
        EXPECT_EQ(freeWhileClassifying, variant == 0) << log;
        std::lock_guard<std::mutex> lock(events.mutex);
        std::vector<IContainer*> failed;
        for (const auto& e : events.events) {
            if (e.what == "failed") {
                failed.push_back(e.container);
            }
        }
        if (variant == 0) {
            EXPECT_TRUE(failed.empty()) << log;
        } else {
            ASSERT_EQ(failed.size(), 1u) << log;
            EXPECT_EQ(failed[0], static_cast<IContainer*>(recorder.containers[1].Get())) << log;
        }
        mode.Reset();
        recorder.containers.clear();
        recorder.labels.clear();
    }
    MinDelaySettings s = Settings(50, MakeShared<TimedClassifier>(std::vector<uint32_t>{10}));
    s.processingVariant = 2;
    testing::internal::CaptureStdout();
    SharedPtr<MinDelayRunningOperativeMode> refused =
        MakeShared<MinDelayRunningOperativeMode>(std::move(s), MinDelayRunningOperativeMode::Sources{}, token);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(!refused || !static_cast<VivedOzuzoveDezezazudNs::Object&>(*refused).IsInstanced());
    EXPECT_NE(log.find("Running Mode: processing variant 2 is neither 0 nor 1"), std::string::npos) << log;
}


// ---------------------------------------------------------------- board clock

class RunningModeClock : public RunningModeFixture {};

// The board clock steps an hour forward (a time sync, a client setting the
// clock) after a trigger, while the RetireThread still drives the previous
// container's pulse: the container drives its outputs no earlier than its
// trigger and the assertion delay, not at once when it is reached.
TEST_F(RunningModeClock, TheAssertionDeadlineIgnoresABoardClockStep) {
    constexpr uint64_t HourNs = 3600ull * 1000000000ull;
    constexpr uint64_t DelayUs = 400000;
    SharedPtr<TimedClassifier> classifier = MakeShared<TimedClassifier>(std::vector<uint32_t>{10});
    MinDelaySettings s = Settings(DelayUs / 1000, classifier);
    s.labelActions = {{{0, true, outputs[0]}, {150000, false, outputs[0]}}};
    Make(std::move(s));
    const uint64_t savedBase = TIMERBIO_GetBaseTimeNs();
    const uint64_t base = TIMERBIO_GetRealTimeNs() - 2 * HourNs;
    TIMERBIO_SetBaseTimeNs(base);

    testing::internal::CaptureStdout();
    ASSERT_TRUE(mode->Start());
    driven.Pulse();
    const bool firstDriving = Eventually([&] {
        std::lock_guard<std::mutex> lock(recorder.mutex);
        return recorder.containers.size() == 1 && recorder.containers[0]->DrivingStarted() != UINT64_MAX;
    });
    const uint64_t beforeSecond = TIMERBIO_GetMonotonicUs();
    driven.Pulse();
    const bool secondQueued = Eventually([&] {
        std::lock_guard<std::mutex> lock(recorder.mutex);
        return recorder.containers.size() == 2;
    });
    TIMERBIO_SetBaseTimeNs(base - HourNs);
    const bool allDriven = Eventually([&] {
        std::lock_guard<std::mutex> lock(recorder.mutex);
        return recorder.containers.size() == 2 && recorder.containers[1]->DrivingEnded() != UINT64_MAX;
    });
    (void)mode->Stop();
    classifier->Join();
    TIMERBIO_SetBaseTimeNs(savedBase);
    const std::string log = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(firstDriving && secondQueued && allDriven) << log;

    // Both containers' edges, on whichever line each drove, in time order.
    std::vector<RecordingOutput::Edge> edges = goodLine.Edges();
    for (const auto& e : unclassifiedLine.Edges()) {
        edges.push_back(e);
    }
    std::sort(edges.begin(), edges.end(), [](const auto& a, const auto& b) { return a.monotonic < b.monotonic; });
    ASSERT_EQ(edges.size(), 4u) << log;
    EXPECT_GE(edges[2].monotonic, beforeSecond + DelayUs) << "the second container drove before its deadline";
}

// ---------------------------------------------------------------- refused starts

// A free-running mode over an acquisition that refuses its starts: every
// refused container gives its buffer back at once, which grants the next
// try. No outputs are driven for failed containers, so they retire at once.
class FreeRunningRefusals : public RunningModeFixture {
public:
    void MakeFreeRunning() {
        classifier = MakeShared<TimedClassifier>(std::vector<uint32_t>{1});
        MinDelaySettings s = Settings(0, classifier);
        s.unclassifiedActions.clear();
        Make(std::move(s), false);
    }
    static size_t Count(const std::string& log, const std::string& line) {
        size_t count = 0;
        for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) {
            ++count;
        }
        return count;
    }
    static constexpr const char* RefusedLine = "Operative Mode: the acquisition refuses to start";
    static constexpr const char* AgainLine = "Operative Mode: the acquisition starts again";
    SharedPtr<TimedClassifier> classifier;
};

// Refused again and again: the mode keeps trying, each pause at least twice
// the one before from 4 ms on (a spin tries again at once), and says so
// once. The pauses are measured between the sensor's starts: a slow machine
// only lengthens them.
TEST_F(FreeRunningRefusals, TriesWithPausesAndLogsOnce) {
    constexpr int Tries = 8;
    for (int i = 0; i < 5000; ++i) {
        sensor->Push(AcquisitionTest::Outcome::Refuse);
    }
    MakeFreeRunning();
    // The mode's start makes its warm-up acquisition first (refused, the
    // warm-up ends there).
    const size_t before = sensor->StartTimes().size() + 1;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(mode->Start());
    const bool tried = Eventually([&] { return sensor->starts.load() >= static_cast<int>(before) + Tries; });
    (void)mode->Stop();
    classifier->Join();
    const std::string log = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(tried) << "the mode keeps trying\n" << log.substr(0, 4000);
    const auto at = sensor->StartTimes();
    ASSERT_GE(at.size(), before + Tries);
    auto pause = std::chrono::milliseconds(4);
    for (size_t i = before + 1; i < before + Tries; ++i, pause *= 2) {
        EXPECT_GE(at[i] - at[i - 1], pause) << "before try " << i - before + 1;
    }
    EXPECT_EQ(Count(log, RefusedLine), 1u) << log.substr(0, 4000);
    EXPECT_EQ(Count(log, AgainLine), 0u);
}

// Refused a few times, then accepted: one line for each change, in order,
// and the images come again.
TEST_F(FreeRunningRefusals, LogsOnceWhenStartsAreAcceptedAgain) {
    sensor->Script({AcquisitionTest::Outcome::Refuse, AcquisitionTest::Outcome::Refuse,
                    AcquisitionTest::Outcome::Refuse, AcquisitionTest::Outcome::Refuse});
    MakeFreeRunning();
    testing::internal::CaptureStdout();
    ASSERT_TRUE(mode->Start());
    const bool acquired = runtimetest::Eventually([&] { return sensor->Taken().size() >= 3; });
    (void)mode->Stop();
    classifier->Join();
    const std::string log = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(acquired) << log;
    EXPECT_EQ(Count(log, RefusedLine), 1u) << log;
    EXPECT_EQ(Count(log, AgainLine), 1u) << log;
    EXPECT_LT(log.find(RefusedLine), log.find(AgainLine)) << log;
    EXPECT_EQ(Count(log, "failed to start acquisition"), 4u) << log;
}

// ---------------------------------------------------------------- scheduling

// The kernel's policy and real-time priority of this process's threads, by
// the name the kernel keeps (15 characters).
std::multimap<std::string, sched_param> ThreadsByName(std::map<std::string, int>& policies) {
    std::multimap<std::string, sched_param> threads;
    DIR* folder = ::opendir("/proc/self/task");
    if (folder == nullptr) {
        return threads;
    }
    while (dirent* entry = ::readdir(folder)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        std::string name;
        std::getline(std::ifstream(std::string("/proc/self/task/") + entry->d_name + "/comm"), name);
        const pid_t tid = static_cast<pid_t>(std::atoi(entry->d_name));
        sched_param param{};
        if (::sched_getparam(tid, &param) == 0) {
            threads.emplace(name, param);
            // The layer's tasks carry the reset-on-fork flag beside their policy.
            policies[name] = ::sched_getscheduler(tid) & ~SCHED_RESET_ON_FORK;
        }
    }
    ::closedir(folder);
    return threads;
}

// The running mode's threads run in the class of new tasks: the configured
// round-robin class when the layer has one, at the level between the
// lowest and the highest less two. The case needs a process whose layer was
// set up with round-robin (and a machine that grants it): the binary runs
// itself for it.
class RunningModeScheduling : public RunningModeFixture {};

TEST_F(RunningModeScheduling, ThreadsRunInTheClassOfNewTasks) {
    if (std::getenv(RoundRobinVariable) == nullptr) {
        if (GOSDESKTOP_RoundRobinAllowed() == 0) {
            GTEST_SKIP() << "SCHED_RR is refused here: the layer has no real-time class to give the threads";
        }
        char self[4096];
        const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
        ASSERT_GT(length, 0);
        self[length] = '\0';
        const std::string command = std::string(RoundRobinVariable) + "=1 '" + self +
                                    "' --gtest_filter=RunningModeScheduling.ThreadsRunInTheClassOfNewTasks 2>&1";
        FILE* run = ::popen(command.c_str(), "r");
        ASSERT_NE(run, nullptr);
        std::string output;
        char chunk[4096];
        size_t got = 0;
        while ((got = std::fread(chunk, 1, sizeof chunk, run)) > 0) {
            output.append(chunk, got);
        }
        const int status = ::pclose(run);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
        EXPECT_NE(output.find("[  PASSED  ] 1 test."), std::string::npos) << output;
        EXPECT_EQ(output.find("SKIPPED"), std::string::npos) << output;
        return;
    }
    ASSERT_TRUE(roundRobinConfigured);
    const GosConfiguration& configuration = *GOS_get_configuration();
    ASSERT_EQ(configuration.policy, GOS_POLICY_RR);

    // Free-running: the RetireThread and the AutoTriggerThread.
    SharedPtr<TimedClassifier> classifier = MakeShared<TimedClassifier>(std::vector<uint32_t>{1});
    Make(Settings(0, classifier), false);
    ASSERT_TRUE(mode->Start());
    std::map<std::string, int> policies;
    const auto threads = ThreadsByName(policies);
    (void)mode->Stop();
    classifier->Join();

    // A level of the configured real-time class maps to the kernel priority
    // rtMax + rtMin + 3 - level.
    const int level = static_cast<int>(GOS_task_get_min_priority() + GOS_task_get_max_priority()) / 2 - 2;
    const int expected = configuration.rtMax + configuration.rtMin + 3 - level;
    for (const char* name : {"RetireThread", "AutoTriggerThre"}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(threads.count(name), 1u);
        EXPECT_EQ(policies[name], SCHED_RR);
        EXPECT_EQ(threads.find(name)->second.sched_priority, expected);
    }
}

}  // namespace

}  // namespace min_delay_running_operative_mode_test
