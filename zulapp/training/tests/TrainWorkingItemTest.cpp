// The training work item over a real bank: two texture classes trained with
// the device's defaults, the model stored with SetChain, read back with
// GetChain and bound, held-out windows classified serially; the label checks
// of the start; a cancel before the start, while queued and while running.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Bank.hpp"
#include "ClassificationChain.hpp"
#include "InferenceContexts.hpp"
#include "ReservedArea.hpp"
#include "SerialClassification.hpp"
#include "StorageTestSupport.h"
#include "ThreadPoolTestSupport.h"
#include "TrainWorkingItem.hpp"
#include "TrainingTestSupport.hpp"
#include "WindowGeometry.hpp"

namespace train_working_item_test {

namespace {

using namespace trainingtest;
using runtimetest::kGenerousUs;
using storagetest::StartedStorage;
using VivedOzuzoveDezezazudNs::PromiseCancelResult;
using VivedOzuzoveDezezazudNs::PromiseWaitResult;
using TState = TrainingWorkItemState;

// The bound of a wait for a training with the device's parameters.
constexpr long kTrainingUs = 10L * 60 * 1'000'000;

class BankLabels : public IChainLabelSource {
public:
    bool FindLabel(int32_t labelIndex, float& openness) const override {
        openness = 0.0f;
        return labelIndex == 0 || labelIndex == 1;
    }
};

class TrainWorkingItemTest : public ::testing::Test {
protected:
    void SetUp() override {
        storage = std::make_unique<StartedStorage>(root);
        // The simulated camera's device information: its model.ini sets no
        // training key, so the training takes the [ChainInfo] defaults.
        DeviceInformation information;
        information.numberOfBanks = 32;
        TrainParameters& train = information.trainParameters;
        train.xCellSize = train.yCellSize = 40;
        train.xAugmentationStepCount = train.yAugmentationStepCount = 6;
        train.xAugmentationStep = train.yAugmentationStep = 10;
        ReservedArea::Publish(information);
        pool = runtimetest::MakeStartedPool(1, "TrainPool");
        ASSERT_TRUE(pool);
    }
    void TearDown() override {
        (void)pool->Stop();
        pool.Reset();
        storage.reset();
        storagetest::Shell("rm -rf " + root);
    }
    JobStorage& Store() { return **storage; }

    // A fill of slot with the samples (label, texture seed), each image
    // rows x columns, anchors stepping through 0 .. 9.
    SharedPtr<BankFill> Fill(uint64_t slot, const std::vector<int32_t>& labels, uint64_t rows, uint64_t columns) {
        SharedPtr<BankFill> fill = Store().FillBank(slot, {}, RowColumn{40, 40}, {}, 0);
        for (size_t i = 0; fill && i < labels.size(); ++i) {
            const RowColumn anchor{i % 10, (3 * i) % 10};
            const uint64_t id =
                fill->AddSample(labels[i], anchor, *Texture(labels[i] % 2, rows, columns, 1000 + static_cast<uint32_t>(i)));
            EXPECT_NE(id, ~uint64_t{0});
        }
        return fill;
    }

    bool Start(TrainWorkingItem& item, BankModifierBase& fill, const TrainParameters& parameters, size_t labelCount,
               RowColumn shape = RowColumn{40, 40}) {
        const std::vector<int> labels(labelCount, 0);
        uint64_t enqueued = 0;
        return item.TryStart(storage->supervisor, pool, shape, fill.BeginSamplesModifier(), fill.EndSamplesModifier(),
                             labels.begin(), labels.end(), parameters, enqueued);
    }

    // Writes the keys a new bank needs and the model, and commits: the
    // committed bank, or empty.
    SharedPtr<Bank> CommitWithModel(BankModifierBase& fill, const ModelParameters& model) {
        const DefaultJobOptions& jobDefaults = Store().Defaults().defaultEnvironmentOptions.defaultJobOptions;
        const bool written =
            fill.SetName("textures") && fill.SetUnclassifiedName("none") && fill.SetUnknownName("?") &&
            fill.SetAssertionDelayInMs(NullableInt(25)) &&
            fill.SetInputs(jobDefaults.inputs.data(), jobDefaults.inputs.data() + jobDefaults.inputs.size()) &&
            fill.SetLabels(jobDefaults.labels.data(), jobDefaults.labels.data() + jobDefaults.labels.size()) &&
            fill.SetChain(model);
        return written ? fill.Commit(nullptr) : SharedPtr<Bank>();
    }

    std::string root = storagetest::NewRoot();
    std::unique_ptr<StartedStorage> storage;
    SharedPtr<ThreadPool> pool;
};

TEST_F(TrainWorkingItemTest, TrainedModelGoesThroughTheBankAndClassifiesHeldOutWindows) {
    const TrainParameters& defaults = ReservedArea::TrainParams();
    const RowColumn shape{40, 40};
    SharedPtr<BankFill> fill = Fill(1, Alternating(40), 176, 176);
    ASSERT_TRUE(fill);

    SharedPtr<TrainWorkingItem> item = MakeShared<TrainWorkingItem>();
    ASSERT_TRUE(Start(*item, *fill, defaults, 2, shape));
    EXPECT_EQ(item->ReadState(), TState::Training);
    ASSERT_NE(item->Wait(kTrainingUs), PromiseWaitResult::TimeOut);
    ASSERT_EQ(item->ReadState(), TState::Trained);
    SharedPtr<ModelParameters> trained;
    item->GetResult(trained);
    ASSERT_TRUE(trained);
    EXPECT_EQ(trained->labels, (std::vector<int32_t>{0, 1}));
    EXPECT_GT(trained->gamma, 0.0f);

    // Stored and committed with the bank's keys, then read back.
    item.Reset();
    SharedPtr<Bank> bank = CommitWithModel(*fill, *trained);
    ASSERT_TRUE(bank);
    fill.Reset();
    SharedPtr<ModelParameters> stored;
    ASSERT_TRUE(bank->GetChain(stored));
    EXPECT_EQ(stored->supportVectorCount, trained->supportVectorCount);
    EXPECT_EQ(stored->gamma, trained->gamma);

    // Every sample got its scene map of the half-resolution area.
    const RowColumn mapShape = HalfPaddedShape(defaults, shape.row, shape.column);
    SampleIterator end = bank->EndSamples();
    int maps = 0;
    for (SampleIterator it = bank->BeginSamples(); *it != *end; ++*it, ++maps) {
        SharedPtr<ImageHandler> map;
        ASSERT_TRUE((**it).GetSceneMap(map));
        ASSERT_TRUE(map);
        EXPECT_EQ(map->GetLines(), static_cast<int64_t>(mapShape.row));
        EXPECT_EQ(map->GetLineLength(), static_cast<int64_t>(mapShape.column));
    }
    EXPECT_EQ(maps, 40);

    SharedPtr<ClassificationChain> chain;
    ASSERT_EQ(ClassificationChain::Bind(stored, BankLabels(), -1, chain), ChainBindResult::Bound);
    InferenceContext window(*stored);
    SingleThreadInferenceContext thread(*stored);
    int right = 0;
    int total = 0;
    for (uint32_t seed = 0; seed < 20; ++seed) {
        for (int texture = 0; texture < 2; ++texture) {
            const SharedPtr<ImageHandler> image = Texture(texture, 100, 100, 50'000 + 2 * seed + texture);
            uint32_t label = 99;
            ASSERT_EQ(ClassifySerial(*chain, image, RowColumn{seed % 20, (7 * seed) % 20}, window, thread, nullptr,
                                     label),
                      SerialRunResult::Classified);
            right += label == static_cast<uint32_t>(texture) ? 1 : 0;
            ++total;
        }
    }
    EXPECT_GE(right * 100, total * 95) << right << " of " << total;
}

TEST_F(TrainWorkingItemTest, StartChecksTheSampleLabels) {
    const struct {
        std::vector<int32_t> labels;
        size_t labelCount;
        bool started;
        const char* reason;  // the refusal's log line
    } cases[] = {
        {{3, 3, 3, 3}, 4, false, "Training refused: the 4 samples hold one label only"},
        {{0, 4, 0, 4}, 4, false, "Training refused: a sample has label 4, and the job has 4 labels"},
        {{0, 4, 0, 4}, 5, true, nullptr},
        {{}, 4, false, "Training refused: the job holds no samples"},
        {{-1, -1, -1}, 4, false, "Training refused: the 3 samples hold no label"},
    };
    uint64_t slot = 2;
    for (const auto& c : cases) {
        SharedPtr<BankFill> fill = Fill(slot++, c.labels, 40, 40);
        ASSERT_TRUE(fill);
        SharedPtr<TrainWorkingItem> item = MakeShared<TrainWorkingItem>();
        ::testing::internal::CaptureStdout();
        const bool started = Start(*item, *fill, Small(), c.labelCount, RowColumn{16, 16});
        const std::string log = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(started, c.started) << c.labels.size();
        EXPECT_EQ(log.find("Training refused"), c.reason != nullptr ? log.find(c.reason) : std::string::npos)
            << c.labels.size() << ": " << log;
        if (c.reason != nullptr) {
            EXPECT_NE(log.find(c.reason), std::string::npos) << log;
        }
        if (c.started) {
            ASSERT_NE(item->Wait(kGenerousUs), PromiseWaitResult::TimeOut);
            EXPECT_EQ(item->ReadState(), TState::Trained);
            EXPECT_EQ(item->ReadResult()->labels, (std::vector<int32_t>{0, 4}));
            EXPECT_FALSE(Start(*item, *fill, Small(), c.labelCount, RowColumn{16, 16})) << "started once only";
        } else {
            EXPECT_EQ(item->ReadState(), TState::Idle);
        }
        fill->Abandon();
    }
}

TEST_F(TrainWorkingItemTest, ACoreFailureEndsFailedWithoutModel) {
    SharedPtr<BankFill> fill = Fill(2, {0, 1, 0, 1}, 40, 40);
    ASSERT_TRUE(fill);
    TrainParameters p = Small();
    p.kernelType = 3;  // no training form
    SharedPtr<TrainWorkingItem> item = MakeShared<TrainWorkingItem>();
    ASSERT_TRUE(Start(*item, *fill, p, 2, RowColumn{16, 16}));
    ASSERT_NE(item->Wait(kGenerousUs), PromiseWaitResult::TimeOut);
    EXPECT_EQ(item->ReadState(), TState::Failed);
    EXPECT_FALSE(item->ReadResult());
    item.Reset();
    fill->Abandon();
}

// A copy of image with a dark square of size pixels at (row, column).
SharedPtr<ImageHandler> WithDefect(const ImageHandler& image, uint64_t row, uint64_t column, uint64_t size) {
    ImageGeometry geometry;
    geometry.lines = image.GetLines();
    geometry.lineLength = image.GetLineLength();
    SharedPtr<ImageHandler> copy = MakeShared<ImageHandler>(geometry);
    RawView from;
    RawView to;
    ImageHandler::GetRawView(from, image);
    ImageHandler::GetRawView(to, *copy);
    for (int64_t r = 0; r < geometry.lines; ++r) {
        std::copy_n(from.firstPixel + r * from.pitch, geometry.lineLength, to.firstPixel + r * to.pitch);
    }
    for (uint64_t r = row; r < row + size; ++r) {
        std::fill_n(to.firstPixel + static_cast<int64_t>(r) * to.pitch + static_cast<int64_t>(column), size, uint8_t{0});
    }
    return copy;
}

// Two classes of 20 scenes that differ only by a defect of 2 x 2 pixels in
// the middle, seen by most placements of neither: with the device's nu of
// 0.02 the solver's scale factor comes out negative ("C = -41090.8"), and
// the model scaled by it would decide inverted. The training ends Failed
// with no model; the creator, which stores a model only from a Trained item,
// leaves the bank's model as it was.
TEST_F(TrainWorkingItemTest, ParametersGivingNoUsableModelEndFailedAndTheStoredModelStays) {
    // The bank's model so far: stripes, trained with the small parameters.
    SharedPtr<BankFill> fill = Fill(1, {0, 1, 0, 1}, 40, 40);
    ASSERT_TRUE(fill);
    SharedPtr<TrainWorkingItem> item = MakeShared<TrainWorkingItem>();
    ASSERT_TRUE(Start(*item, *fill, Small(), 2, RowColumn{16, 16}));
    ASSERT_NE(item->Wait(kGenerousUs), PromiseWaitResult::TimeOut);
    ASSERT_EQ(item->ReadState(), TState::Trained);
    SharedPtr<Bank> bank = CommitWithModel(*fill, *item->ReadResult());
    ASSERT_TRUE(bank);
    item.Reset();
    fill.Reset();
    SharedPtr<ModelParameters> previous;
    ASSERT_TRUE(bank->GetChain(previous));
    bank.Reset();

    // The bank's samples replaced by the scenes, trained with the device's parameters.
    SharedPtr<BankUpdate> update;
    ASSERT_TRUE(Store().ModifyBank(1, update));
    ASSERT_TRUE(update);
    (void)update->Drop();
    const TrainParameters& defaults = ReservedArea::TrainParams();
    ASSERT_EQ(defaults.reg1, 0.02f);
    const TrainingGeometry geometry(defaults, RowColumn{40, 40});
    const uint64_t rows = geometry.areaRows + 6;
    const uint64_t columns = geometry.areaColumns + 6;
    for (uint32_t scene = 0; scene < 20; ++scene) {
        const SharedPtr<ImageHandler> clean = Texture(0, rows, columns, 100 + scene);
        ASSERT_NE(update->AddSample(0, RowColumn{0, 0}, *clean), ~uint64_t{0});
        ASSERT_NE(update->AddSample(1, RowColumn{0, 0}, *WithDefect(*clean, rows / 2 - 2, columns / 2 - 2, 2)),
                  ~uint64_t{0});
    }
    item = MakeShared<TrainWorkingItem>();
    ::testing::internal::CaptureStdout();
    const bool started = Start(*item, *update, defaults, 2);
    // A whole training with the device's parameters: minutes on a slow,
    // loaded machine or under emulation.
    const bool ended = started && item->Wait(kTrainingUs) != PromiseWaitResult::TimeOut;
    const std::string log = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(ended) << log;
    EXPECT_EQ(item->ReadState(), TState::Failed) << log;
    EXPECT_FALSE(item->ReadResult());
    EXPECT_NE(log.find("] C = -"), std::string::npos) << log;
    EXPECT_NE(log.find("] Training: bank 1: the parameters gave no usable model"), std::string::npos) << log;

    // The creator's rule: only a Trained item's model is stored.
    if (item->ReadState() == TState::Trained) {
        ASSERT_TRUE(update->SetChain(*item->ReadResult()));
    }
    item.Reset();
    bank = update->Commit(nullptr);
    ASSERT_TRUE(bank);
    update.Reset();
    SharedPtr<ModelParameters> stored;
    ASSERT_TRUE(bank->GetChain(stored));
    EXPECT_EQ(stored->shapeRows, previous->shapeRows);
    EXPECT_EQ(stored->supportVectorCount, previous->supportVectorCount);
    EXPECT_EQ(stored->rho[0], previous->rho[0]);
    EXPECT_EQ(stored->gamma, previous->gamma);
}

// A failed training names its bank and the samples that disagree, by the
// ids the service's sample list and UnStageImage use.
TEST_F(TrainWorkingItemTest, AFailedTrainingNamesTheBankAndTheSamplesThatDisagree) {
    SharedPtr<BankFill> fill = Fill(4, {0, 1, 0, 1}, 40, 40);
    ASSERT_TRUE(fill);
    const TrainingGeometry geometry(Small(), RowColumn{16, 16});
    const SharedPtr<ImageHandler> same = Texture(0, geometry.areaRows + 6, geometry.areaColumns + 6, 77);
    const uint64_t first = fill->AddSample(0, RowColumn{0, 0}, *same);
    const uint64_t second = fill->AddSample(1, RowColumn{0, 0}, *same);
    ASSERT_NE(first, ~uint64_t{0});
    ASSERT_NE(second, ~uint64_t{0});
    SharedPtr<TrainWorkingItem> item = MakeShared<TrainWorkingItem>();
    ::testing::internal::CaptureStdout();
    const bool started = Start(*item, *fill, Small(), 2, RowColumn{16, 16});
    const bool ended = started && item->Wait(kGenerousUs) != PromiseWaitResult::TimeOut;
    const std::string log = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(ended) << log;
    EXPECT_EQ(item->ReadState(), TState::Failed) << log;
    const std::string named = "Training: bank 4: samples " + std::to_string(first) + " (label 0) and " +
                              std::to_string(second) + " (label 1) give the same features";
    EXPECT_NE(log.find(named), std::string::npos) << log;
}

TEST_F(TrainWorkingItemTest, CancelBeforeTheStartEndsItAtOnce) {
    SharedPtr<BankFill> fill = Fill(2, {0, 1}, 40, 40);
    ASSERT_TRUE(fill);
    SharedPtr<TrainWorkingItem> item = MakeShared<TrainWorkingItem>();
    EXPECT_EQ(item->Cancel(), PromiseCancelResult::Cancelled);
    EXPECT_EQ(item->ReadState(), TState::Cancelled);
    EXPECT_FALSE(Start(*item, *fill, Small(), 2, RowColumn{16, 16}));
    fill->Abandon();
}

TEST_F(TrainWorkingItemTest, CancelWhileQueuedTakesTheItemOutOfTheQueue) {
    SharedPtr<BankFill> fill = Fill(2, {0, 1, 0, 1}, 40, 40);
    ASSERT_TRUE(fill);
    // The pool's only worker waits at a gate.
    runtimetest::Gate gate;
    runtimetest::Work work;
    work.gate = &gate;
    SharedPtr<ConcreteThreadPoolWorkItem> blocker = MakeShared<ConcreteThreadPoolWorkItem>(&work.function);
    ASSERT_TRUE(pool->TryEnqueue(blocker));
    ASSERT_TRUE(runtimetest::Eventually([&work] { return work.started.load() == 1; }));

    SharedPtr<TrainWorkingItem> item = MakeShared<TrainWorkingItem>();
    ASSERT_TRUE(Start(*item, *fill, Small(), 2, RowColumn{16, 16}));
    EXPECT_EQ(item->Cancel(), PromiseCancelResult::Cancelled);
    EXPECT_EQ(item->ReadState(), TState::Cancelled);
    gate.Open();
    ASSERT_EQ(blocker->Wait(kGenerousUs), PromiseWaitResult::Resolved);
    EXPECT_EQ(item->ReadState(), TState::Cancelled) << "the removed training never ran";
    item.Reset();
    fill->Abandon();
}

TEST_F(TrainWorkingItemTest, CancelWhileTrainingEndsCancelled) {
    SharedPtr<BankFill> fill = Fill(2, Alternating(40), 176, 176);
    ASSERT_TRUE(fill);
    SharedPtr<TrainWorkingItem> item = MakeShared<TrainWorkingItem>();
    ASSERT_TRUE(Start(*item, *fill, ReservedArea::TrainParams(), 2));
    // Taken by the worker: no longer in its queue.
    ASSERT_TRUE(runtimetest::Eventually([this] { return pool->GetQueuedCount(0) == 0; }));
    const PromiseCancelResult cancel = item->Cancel();
    EXPECT_TRUE(cancel == PromiseCancelResult::Requested || cancel == PromiseCancelResult::AlreadyFinal);
    ASSERT_NE(item->Wait(kGenerousUs), PromiseWaitResult::TimeOut);
    EXPECT_EQ(item->ReadState(), TState::Cancelled);
    EXPECT_FALSE(item->ReadResult());
    item.Reset();
    fill->Abandon();
}

// A creator that drops the item while its training runs: the destructor asks
// the training to stop, and the pool item ends without touching the item.
TEST_F(TrainWorkingItemTest, AnItemDroppedWhileTrainingLeavesThePoolSound) {
    SharedPtr<BankFill> fill = Fill(2, Alternating(40), 176, 176);
    ASSERT_TRUE(fill);
    SharedPtr<TrainWorkingItem> item = MakeShared<TrainWorkingItem>();
    ASSERT_TRUE(Start(*item, *fill, ReservedArea::TrainParams(), 2));
    ASSERT_TRUE(runtimetest::Eventually([this] { return pool->GetQueuedCount(0) == 0; }));
    item.Reset();
    // The worker is free again: a next item runs.
    runtimetest::Work work;
    SharedPtr<ConcreteThreadPoolWorkItem> next = MakeShared<ConcreteThreadPoolWorkItem>(&work.function);
    ASSERT_TRUE(pool->TryEnqueue(next));
    ASSERT_EQ(next->Wait(kGenerousUs), PromiseWaitResult::Resolved);
    fill->Abandon();
}

}  // namespace

}  // namespace train_working_item_test
