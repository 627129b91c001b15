// The running mode with its real classification step: every trigger's
// window is classified by two threads of a processing pool, the label
// delivered equals the serial classification of the same image, the
// working memory comes back to the classifier, and the profiling record
// carries the stage figures of the run.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "ChainClassifier.hpp"
#include "ClassificationReference.hpp"
#include "RunningModeTestSupport.hpp"
#include "SerialClassification.hpp"

namespace chain_classifier_test {

using namespace modestest;

namespace {

constexpr uint64_t Rows = 40, Columns = 60, Cell = 20;

// Two support vectors, from two textures, one per class.
SharedPtr<ClassificationChain> MakeChain() {
    classificationtest::ModelSpec spec;
    spec.kernelType = 4;
    spec.rows = Rows;
    spec.columns = Columns;
    spec.cell = Cell;
    spec.labels = {3, 1};
    spec.perLabel = {1, 1};
    for (uint32_t seed : {5u, 17u}) {
        SharedPtr<VivedOzuzoveDezezazudNs::ImageHandler> image = classificationtest::MakeImage(Columns + 6, Rows + 6);
        classificationtest::Fill(image, seed);
        spec.supportVectors.push_back(classificationtest::ReferenceFeatures(image, 0, 0, Rows, Columns, Cell, 0, 0.0f));
    }
    spec.coefficients[0] = {{1.0f, -1.0f}};
    spec.gamma = 0.002f;
    const classificationtest::Labels labels({{3, 0.2f}, {1, 0.2f}});
    SharedPtr<ClassificationChain> chain;
    if (ClassificationChain::Bind(classificationtest::BuildModel(spec), labels, -1, chain) != ChainBindResult::Bound) {
        return {};
    }
    return chain;
}

// The serial label of every acquired image, computed while the image is offered.
class SerialLabels {
public:
    explicit SerialLabels(const SharedPtr<ClassificationChain>& c)
        : chain(c), window(*c->model), thread(*c->model) {}
    void Attach(IOperativeMode& mode) { mode.ImageContainerCreated.Subscribe(created); }
    void OnCreated(IOperativeMode&, const SharedPtr<IContainer>& container) { container->ImageAcquired.Subscribe(acquired); }
    void OnAcquired(IContainer& container, const AcquisitionImagePtr& image, const Point2D& anchor, const Point2D&,
                    const Index2D&, IContainer::AgentIterator&) {
        uint32_t label = 0;
        std::lock_guard<std::mutex> lock(mutex);
        if (ClassifySerial(*chain, image, anchor, window, thread, nullptr, label) == SerialRunResult::Classified) {
            labels[container.GetId()] = label;
        }
    }
    SharedPtr<ClassificationChain> chain;
    InferenceContext window;
    SingleThreadInferenceContext thread;
    std::mutex mutex;
    std::map<uint64_t, uint32_t> labels;
    ZIDUD_INSTANCE_DELEGATE(SerialLabels, 2, created, OnCreated, IOperativeMode&, const SharedPtr<IContainer>&);
    ZIDUD_INSTANCE_DELEGATE(SerialLabels, 6, acquired, OnAcquired, IContainer&, const AcquisitionImagePtr&,
                            const Point2D&, const Point2D&, const Index2D&, IContainer::AgentIterator&);
};

class ChainClassifierFixture : public ::testing::Test, public RunningRig {
public:
    void SetUp() override { ASSERT_TRUE(RunningRig::SetUp()); }
    void TearDown() override { RunningRig::TearDown(); }
    // The chain, a started processing pool of two workers and a prepared
    // classifier over them.
    void MakeClassifier() {
        chain = MakeChain();
        ASSERT_TRUE(chain);
        pool = runtimetest::MakeStartedPool(2, "Processing");
        ASSERT_TRUE(pool);
        classifier = MakeShared<ChainClassifier>(chain, pool);
        ASSERT_TRUE(classifier && classifier->Prepare());
    }

    SharedPtr<ClassificationChain> chain;
    SharedPtr<ThreadPool> pool;
    SharedPtr<ChainClassifier> classifier;
};

TEST_F(ChainClassifierFixture, LabelsEqualTheSerialClassification) {
    constexpr size_t Triggers = 8;
    ASSERT_NO_FATAL_FAILURE(MakeClassifier());

    // Assertion delay 0: each trigger's outputs follow its classification.
    MinDelaySettings s = Settings(0, classifier);
    s.size = Index2D{Rows + 6, Columns + 6};
    s.origin = Point2D{0, 0};
    s.labelActions.assign(4, {{0, true, outputs[0]}, {1000, false, outputs[0]}});
    ASSERT_TRUE(Make(std::move(s)));
    SerialLabels serial(chain);
    serial.Attach(*mode);
    SharedPtr<EventQueue> queue = MakeShared<EventQueue>();
    ASSERT_TRUE(mode->SetProfilingQueue(queue));

    TimedClassifier idle({0});
    testing::internal::CaptureStdout();
    const bool allDriven = RunTriggers(Triggers, idle);
    const std::string log = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(allDriven) << log;

    size_t classified = 0;
    for (size_t i = 0; i < Triggers; ++i) {
        SCOPED_TRACE("container " + std::to_string(i));
        const auto labels = recorder.labels[i];
        ASSERT_EQ(labels.size(), 1u);
        if (!labels[0]) {
            // Only a trigger that found both windows busy goes unclassified.
            EXPECT_NE(log.find("Container " + std::to_string(i) + ": failed to start processing"), std::string::npos)
                << log;
            continue;
        }
        ++classified;
        ASSERT_EQ(serial.labels.count(i), 1u);
        EXPECT_EQ(*labels[0], serial.labels[i]);
        EXPECT_EQ(EdgesOf(goodLine, i).size(), 2u);
    }
    EXPECT_GT(classified, 0u);
    EXPECT_EQ(classifier->FreeWindows(), ChainClassifier::Windows);
    EXPECT_EQ(classifier->FreeThreadContexts(), ChainClassifier::Windows * ChainClassifier::Threads);

    // The stage figures of the elected threads sit between the acquisition
    // group and the time stamps.
    const auto records = queue->TakeFinished();
    EXPECT_EQ(records.size(), classified);
    for (const auto& record : records) {
        uint32_t gaussianRows, svmCount;
        std::memcpy(&gaussianRows, record->GetBuffer() + MinDelayImageContainer::GaussianCount, 4);
        std::memcpy(&svmCount, record->GetBuffer() + MinDelayImageContainer::SvmCount, 4);
        EXPECT_LE(gaussianRows, Rows + 2);
        EXPECT_LE(svmCount, chain->supportVectorCount);
    }
    mode.Reset();
    EXPECT_TRUE(pool->Stop());
}

// The processing pool's only worker is blocked: three triggers in a row get
// two classifications, queued, and a third that finds no window. At the
// deadline the queued runs are withdrawn at once; all three triggers drive
// the unclassified pulse, and the windows come back.
TEST_F(ChainClassifierFixture, QueuedRunsAreWithdrawnAtTheDeadline) {
    SharedPtr<ClassificationChain> chain = MakeChain();
    ASSERT_TRUE(chain);
    SharedPtr<ThreadPool> pool = runtimetest::MakeStartedPool(1, "Processing");
    ASSERT_TRUE(pool);
    runtimetest::Work blocking;
    runtimetest::Gate gate;
    blocking.gate = &gate;
    blocking.ignoreCancellation = true;
    auto blocker = MakeShared<ConcreteThreadPoolWorkItem>(&blocking.function);
    ASSERT_TRUE(pool->TryEnqueue(blocker));
    ASSERT_TRUE(runtimetest::Eventually([&] { return blocking.started.load() == 1; }));

    SharedPtr<ChainClassifier> classifier = MakeShared<ChainClassifier>(chain, pool);
    ASSERT_TRUE(classifier && classifier->Prepare());
    // The three triggers must all come before the first one's deadline: a
    // delay of 3 s leaves room for a slow, loaded or emulated machine, which
    // paced them past a 50 ms delay.
    MinDelaySettings s = Settings(3000, classifier);
    s.size = Index2D{Rows + 6, Columns + 6};
    s.origin = Point2D{0, 0};
    s.labelActions.assign(4, {{0, true, outputs[0]}, {1000, false, outputs[0]}});
    ASSERT_TRUE(Make(std::move(s)));

    testing::internal::CaptureStdout();
    ASSERT_TRUE(mode->Start());
    // Each trigger once the previous acquisition has ended.
    for (size_t i = 0; i < 3; ++i) {
        driven.Pulse();
        ASSERT_TRUE(runtimetest::Eventually([&] {
            std::lock_guard<std::mutex> lock(recorder.mutex);
            return recorder.containers.size() == i + 1 &&
                   recorder.containers[i]->GetContainerState() > MinDelayImageContainer::Acquiring;
        }));
    }
    const bool allDriven = runtimetest::Eventually([&] {
        std::lock_guard<std::mutex> lock(recorder.mutex);
        // The label of a failed start comes after the outputs are released.
        return recorder.containers.size() == 3 && recorder.containers[2]->DrivingEnded() != UINT64_MAX &&
               recorder.labels.size() == 3;
    });
    SharedPtr<BufferPool> buffers = mode->GetBufferPool();
    (void)mode->Stop();
    const std::string log = testing::internal::GetCapturedStdout();
    gate.Open();
    ASSERT_TRUE(buffers);
    for (const SharedPtr<Buffer>& b : buffers->buffers) {
        EXPECT_EQ(b->ReadState().refCount, 0u) << "a withdrawn run's buffer comes back";
    }
    ASSERT_TRUE(allDriven) << log;

    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE("container " + std::to_string(i));
        EXPECT_EQ(recorder.labels[i], (std::vector<std::optional<uint32_t>>{std::nullopt}));
        EXPECT_EQ(EdgesOf(unclassifiedLine, i).size(), 2u);
        EXPECT_TRUE(EdgesOf(goodLine, i).empty());
    }
    for (const char* line : {"Container 0: assertion timer expired while processing",
                             "Container 1: assertion timer expired while processing",
                             "Container 2: failed to start processing"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
    EXPECT_EQ(log.find("discarded"), std::string::npos) << "withdrawn runs report nothing";
    EXPECT_EQ(classifier->FreeWindows(), ChainClassifier::Windows);
    EXPECT_EQ(classifier->FreeThreadContexts(), ChainClassifier::Windows * ChainClassifier::Threads);
    mode.Reset();
    EXPECT_TRUE(pool->Stop());
}

// A frame smaller than the classification window: the run cannot start and
// the trigger goes unclassified. Nothing waits for that run afterwards: the
// classifier's last reference goes at once (it used to wait for ever, and
// with it the job's reload or the program's end).
TEST_F(ChainClassifierFixture, AFailedStartLeavesNothingToWaitFor) {
    ASSERT_NO_FATAL_FAILURE(MakeClassifier());
    // The rig's window of 16 x 24 pixels, far below the chain's 46 x 66.
    MinDelaySettings s = Settings(0, classifier);
    s.labelActions.assign(4, {{0, true, outputs[0]}, {1000, false, outputs[0]}});
    ASSERT_TRUE(Make(std::move(s)));

    testing::internal::CaptureStdout();
    ASSERT_TRUE(mode->Start());
    driven.Pulse();
    const bool allDriven = runtimetest::Eventually([&] {
        std::lock_guard<std::mutex> lock(recorder.mutex);
        // The label of a failed start comes after the outputs are released.
        return recorder.containers.size() == 1 && recorder.containers[0]->DrivingEnded() != UINT64_MAX &&
               recorder.labels.size() == 1;
    });
    (void)mode->Stop();
    const std::string log = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(allDriven) << log;
    EXPECT_NE(log.find("Container 0: failed to start processing"), std::string::npos) << log;
    EXPECT_EQ(recorder.labels[0], (std::vector<std::optional<uint32_t>>{std::nullopt}));
    EXPECT_EQ(EdgesOf(unclassifiedLine, 0).size(), 2u);
    EXPECT_EQ(classifier->FreeWindows(), ChainClassifier::Windows);
    EXPECT_EQ(classifier->FreeThreadContexts(), ChainClassifier::Windows * ChainClassifier::Threads);

    mode.Reset();
    recorder.containers.clear();
    // The last reference goes on a thread of its own, so that a hang fails
    // the test instead of stopping the run (the reference is then leaked).
    auto* last = new SharedPtr<ChainClassifier>(static_cast<SharedPtr<ChainClassifier>&&>(classifier));
    EXPECT_TRUE(runtimetest::ReturnsInTime([last] { delete last; }))
        << "the classifier waits for a run that never started";
    EXPECT_TRUE(pool->Stop());
}

}  // namespace

}  // namespace chain_classifier_test
