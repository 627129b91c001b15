// The training core on samples kept in memory: which placements a vote
// feeds, the result codes of the kernel, SVM and pattern types, of samples
// that do not hold their region, of unreadable samples and of a
// cancellation in each stage, the scene map of an odd area, the model it assembles, how
// it holds the model to the samples just taught, and which shifted views
// teach a label.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "SvmKernels.hpp"
#include "TrainingChecks.hpp"
#include "TrainingCore.hpp"
#include "ZIDUD.WaitToken.hpp"

namespace training_core_test {

namespace {

using namespace trainingtest;
using VivedOzuzoveDezezazudNs::WaitTokenSource;

TEST(TrainDataFiller, AVoteFeedsEveryPlacementThatHoldsItAtItsOwnCell) {
    const TrainParameters p = DeviceDefaults();
    const TrainingGeometry g(p, RowColumn{80, 80});
    ASSERT_EQ(g.placements, 169u);
    ASSERT_EQ(g.areaRows, 200u);
    std::vector<float> block(g.placements * g.featureCount, 0.0f);
    std::vector<FeatureVector> vectors(g.placements);
    for (uint64_t v = 0; v < g.placements; ++v) {
        vectors[v] = FeatureVector{g.featureCount, 0, block.data() + v * g.featureCount};
    }
    TrainDataFiller filler(p, g, vectors.data());
    const struct {
        uint64_t position, first, end;
    } spans[] = {{0, 0, 1}, {9, 0, 1}, {10, 0, 2}, {79, 0, 8}, {80, 1, 9}, {100, 3, 11}, {198, 12, 13}};
    for (const auto& span : spans) {
        filler.SetRow(span.position);
        filler.SetColumn(span.position);
        EXPECT_EQ(filler.RowFirst(), span.first) << span.position;
        EXPECT_EQ(filler.RowEnd(), span.end) << span.position;
        EXPECT_EQ(filler.ColumnFirst(), span.first) << span.position;
        EXPECT_EQ(filler.ColumnEnd(), span.end) << span.position;
    }

    filler.SetSample(0);
    filler.SetRow(100);
    filler.SetColumn(100);
    const uint8_t patterns[2] = {3, 27};
    const float weights[2] = {0.5f, 0.25f};
    filler.AddLanes(2, patterns, weights);
    float total = 0.0f;
    for (float value : block) {
        total += value;
    }
    EXPECT_FLOAT_EQ(total, 64 * 0.75f) << "8 x 8 placements hold the position";
    // Placement (3, 3) starts at 30: the position is in its cell (1, 1);
    // placement (10, 10) starts at 100: cell (0, 0); (3, 10): cell (1, 0).
    EXPECT_EQ(block[(3 * 13 + 3) * g.featureCount + 3 * 28 + 3], 0.5f);
    EXPECT_EQ(block[(10 * 13 + 10) * g.featureCount + 0 * 28 + 27], 0.25f);
    EXPECT_EQ(block[(3 * 13 + 10) * g.featureCount + 2 * 28 + 3], 0.5f);
    EXPECT_EQ(block[(2 * 13 + 3) * g.featureCount + 3], 0.0f) << "placement 2 ends at row 99";
}

struct Case {
    std::string what;
    void (*change)(TrainParameters&, SampleList&);
    TrainingCoreResult::scope expected;
};

TEST(TrainingCore, ResultCodes) {
    const Case cases[] = {
        {"small defaults", [](TrainParameters&, SampleList&) {}, TrainingCoreResult::Trained},
        {"anchor pushes the region past the bottom",
         [](TrainParameters&, SampleList& s) { s.samples[3].anchor = RowColumn{12, 0}; }, TrainingCoreResult::Failed},
        {"anchor pushes the region past the right edge",
         [](TrainParameters&, SampleList& s) { s.samples[0].anchor = RowColumn{0, 11}; }, TrainingCoreResult::Failed},
        {"region ends on the image's last row and column",
         [](TrainParameters&, SampleList& s) { s.samples[0].anchor = RowColumn{10, 10}; }, TrainingCoreResult::Trained},
        {"image smaller than the region",
         [](TrainParameters&, SampleList& s) { s.samples[5].image = Texture(1, 29, 40, 9); }, TrainingCoreResult::Failed},
        {"no image", [](TrainParameters&, SampleList& s) { s.samples[1].image = SharedPtr<ImageHandler>(); },
         TrainingCoreResult::Failed},
        {"unreadable sample", [](TrainParameters&, SampleList& s) { s.unreadable = 2; }, TrainingCoreResult::Failed},
        {"pattern variant 2", [](TrainParameters& p, SampleList&) { p.pixelType = 2; }, TrainingCoreResult::Failed},
        {"pattern variant 1", [](TrainParameters& p, SampleList&) { p.pixelType = 1; }, TrainingCoreResult::Trained},
        {"polynomial kernel", [](TrainParameters& p, SampleList&) { p.kernelType = 1; }, TrainingCoreResult::Failed},
        {"sigmoid kernel", [](TrainParameters& p, SampleList&) { p.kernelType = 3; }, TrainingCoreResult::Failed},
        {"kernel 7", [](TrainParameters& p, SampleList&) { p.kernelType = 7; }, TrainingCoreResult::Failed},
        {"radial basis kernel", [](TrainParameters& p, SampleList&) { p.kernelType = 2; }, TrainingCoreResult::Trained},
        {"one placement, chi-square: no spread for gamma",
         [](TrainParameters& p, SampleList&) { p.xAugmentationStepCount = p.yAugmentationStepCount = 0; },
         TrainingCoreResult::Failed},
        {"one placement, radial basis: no spread for gamma",
         [](TrainParameters& p, SampleList&) {
             p.xAugmentationStepCount = p.yAugmentationStepCount = 0;
             p.kernelType = 2;
         },
         TrainingCoreResult::Failed},
        {"one placement, linear",
         [](TrainParameters& p, SampleList&) {
             p.xAugmentationStepCount = p.yAugmentationStepCount = 0;
             p.kernelType = 0;
         },
         TrainingCoreResult::Trained},
        {"one placement, intersection",
         [](TrainParameters& p, SampleList&) {
             p.xAugmentationStepCount = p.yAugmentationStepCount = 0;
             p.kernelType = 5;
         },
         TrainingCoreResult::Trained},
        {"C-SVC has no stored form", [](TrainParameters& p, SampleList&) { p.svmType = 0; },
         TrainingCoreResult::Failed},
        {"two detectors",
         [](TrainParameters& p, SampleList&) {
             p.svmType = 5;
             p.reg1 = 1.0f;
         },
         TrainingCoreResult::Trained},
    };
    for (const Case& c : cases) {
        TrainParameters p = Small();
        SampleList samples;
        AddTextures(samples, 4, 40, 40, RowColumn{0, 0}, 11);
        c.change(p, samples);
        SharedPtr<ModelParameters> model;
        const TrainingCoreResult::scope code = TrainModel(RowColumn{16, 16}, p, samples, nullptr, model);
        EXPECT_EQ(code, c.expected) << c.what;
        EXPECT_EQ(static_cast<bool>(model), c.expected == TrainingCoreResult::Trained) << c.what;
        // A scene map marks a sample learnt: only a training with a model leaves them.
        EXPECT_EQ(samples.maps.size(), model ? samples.samples.size() : 0u) << c.what;
        if (model) {
            EXPECT_EQ(model->featureCount, 112u) << c.what;
            EXPECT_EQ(model->shapeRows, 16u) << c.what;
            EXPECT_EQ(model->trainParameters.svmType, p.svmType) << c.what;
            EXPECT_EQ(model->labels, (std::vector<int32_t>{0, 1})) << c.what;
            EXPECT_EQ(model->rho[1].empty(), p.svmType != 5) << c.what;
            EXPECT_EQ(model->coefficients[1].Empty(), p.svmType != 5) << c.what;
            EXPECT_GT(model->supportVectorCount, 0u) << c.what;
            EXPECT_EQ(model->gamma > 0.0f, p.kernelType == 2 || p.kernelType == 4) << c.what;
        }
    }
}

TEST(TrainingCore, ASignalledTokenCancels) {
    SampleList samples;
    AddTextures(samples, 3, 40, 40, RowColumn{0, 0}, 5);
    WaitTokenSource token;
    (void)token.Cancel();
    SharedPtr<ModelParameters> model;
    EXPECT_EQ(TrainModel(RowColumn{16, 16}, Small(), samples, &token, model), TrainingCoreResult::Cancelled);
    EXPECT_FALSE(model);
    EXPECT_TRUE(samples.maps.empty()) << "cancelled before the first row pair";
}

// A sample list that fires a token at a chosen point of the training and
// records the stages the training starts; it may also end its walk early.
class WatchedSamples final : public ITrainingSamples {
public:
    enum class Fire { Never, AfterLastRead, AtStage };

    bool Rewind() override {
        reads = 0;
        return list.Rewind();
    }
    bool AtEnd() override { return list.AtEnd() || reads >= endAfterReads; }
    void Next() override {
        if (fire == Fire::AfterLastRead && reads == list.samples.size()) {
            (void)token.Cancel();
        }
        list.Next();
    }
    bool Read(TrainingSample& sample) override {
        ++reads;
        return list.Read(sample);
    }
    bool StoreSceneMap(const RowColumn& shape, const uint8_t* codes) override {
        return list.StoreSceneMap(shape, codes);
    }
    void StageStarted(TrainingStage stage) override {
        stages.push_back(stage);
        if (fire == Fire::AtStage && stage == fireAt) {
            (void)token.Cancel();
        }
    }

    SampleList list;
    WaitTokenSource token;
    Fire fire = Fire::Never;
    TrainingStage fireAt = TrainingStage::Choosing;
    size_t endAfterReads = SIZE_MAX;
    size_t reads = 0;
    std::vector<TrainingStage> stages;
};

// A cancellation ends the training in whichever stage it comes, before the
// next stage starts; a walk over the samples that ends early trains nothing.
TEST(TrainingCore, EveryStageEndsOnACancellation) {
    using S = TrainingStage;
    using F = WatchedSamples::Fire;
    const struct {
        const char* what;
        F fire;
        S at;
        size_t endAfterReads;
        TrainingCoreResult::scope expected;
        std::vector<S> stages;
    } cases[] = {
        {"nothing fires", F::Never, S::Choosing, SIZE_MAX, TrainingCoreResult::Trained,
         {S::Choosing, S::Spread, S::Solving, S::Checking}},
        {"fired after the last sample is read", F::AfterLastRead, S::Choosing, SIZE_MAX, TrainingCoreResult::Cancelled,
         {}},
        {"fired as the teaching vectors are chosen", F::AtStage, S::Choosing, SIZE_MAX, TrainingCoreResult::Cancelled,
         {S::Choosing}},
        {"fired as the width is estimated", F::AtStage, S::Spread, SIZE_MAX, TrainingCoreResult::Cancelled,
         {S::Choosing, S::Spread}},
        {"fired as the solver starts", F::AtStage, S::Solving, SIZE_MAX, TrainingCoreResult::Cancelled,
         {S::Choosing, S::Spread, S::Solving}},
        {"fired as the model is checked", F::AtStage, S::Checking, SIZE_MAX, TrainingCoreResult::Cancelled,
         {S::Choosing, S::Spread, S::Solving, S::Checking}},
        {"the walk ends after 3 of 8 samples", F::Never, S::Choosing, 3, TrainingCoreResult::Failed, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WatchedSamples samples;
        AddTextures(samples.list, 4, 40, 40, RowColumn{0, 0}, 11);
        samples.fire = c.fire;
        samples.fireAt = c.at;
        samples.endAfterReads = c.endAfterReads;
        // The exponential chi-square kernel takes its width from the spread.
        TrainParameters p = Small();
        p.kernelType = static_cast<int32_t>(KernelType::ExponentialChiSquare);
        SharedPtr<ModelParameters> model;
        EXPECT_EQ(TrainModel(RowColumn{16, 16}, p, samples, &samples.token, model), c.expected);
        EXPECT_EQ(samples.stages, c.stages);
        EXPECT_EQ(static_cast<bool>(model), c.expected == TrainingCoreResult::Trained);
        EXPECT_EQ(samples.list.maps.empty(), c.expected != TrainingCoreResult::Trained);
    }
}

// Every feature of a ratio-kernel vector starts at 1e-12, so no stored
// support-vector value is exactly 0.
TEST(TrainingCore, RatioKernelVectorsHaveNoZeroFeature) {
    TrainParameters p = Small();
    p.kernelType = 6;
    SampleList samples;
    AddTextures(samples, 3, 40, 40, RowColumn{0, 0}, 21);
    SharedPtr<ModelParameters> model;
    ASSERT_EQ(TrainModel(RowColumn{16, 16}, p, samples, nullptr, model), TrainingCoreResult::Trained);
    const float* values = model->supportVectors.Data();
    const uint64_t count = model->supportVectorCount * model->featureCount;
    EXPECT_EQ(std::count(values, values + count, 0.0f), 0);
    EXPECT_GT(std::count(values, values + count, RatioEmptyBin), 0) << "empty bins are there, holding 1e-12";
}

// Cells of 5 make an odd area (R = C = 9): five lattice rows and columns,
// a scene map of 4 x 4. Each code is the vote of its lattice point on the
// smoothed sample: 0 for no vote, else 1 + its lanes.
TEST(TrainingCore, SceneMapOfAnOddAreaHoldsTheVotesInsideItsShape) {
    TrainParameters p;
    p.xCellSize = p.yCellSize = 5;
    p.xAugmentationStepCount = p.yAugmentationStepCount = 1;
    p.xAugmentationStep = p.yAugmentationStep = 2;
    SampleList samples;
    AddTextures(samples, 2, 20, 20, RowColumn{3, 2}, 33);
    SharedPtr<ModelParameters> model;
    ASSERT_EQ(TrainModel(RowColumn{5, 5}, p, samples, nullptr, model), TrainingCoreResult::Trained);
    ASSERT_EQ(samples.mapShape, (RowColumn{4, 4}));
    ASSERT_EQ(samples.maps.size(), samples.samples.size());
    for (size_t s = 0; s < samples.samples.size(); ++s) {
        EXPECT_EQ(samples.maps[s], ExpectedSceneMap(samples.samples[s], p, RowColumn{5, 5})) << "sample " << s;
    }
}

// A bank of stripes (10 of each texture, labels 0 and 1) and samples added
// to it: views of its texture-1 images two pixels off their anchors, taught
// as label 0. They are so close to the images they were taken from that
// with nu 0.3 the model may give them label 1.
struct AddedSamples {
    const char* what;
    bool bankLearnt;  // an earlier training with a model has learnt the bank
    int views;        // views of texture-1 images taught as label 0
    int newOnes;      // new texture-1 samples taught as label 1
    TrainingCoreResult::scope expected;
    const char* reason;    // in the log; null: no reason logged
    size_t misnamed;       // own placements the model names wrong
};

TEST(TrainingCore, SamplesTaughtSinceTheLastTrainingGetTheirLabels) {
    const AddedSamples cases[] = {
        {"three views taught onto a learnt bank are outvoted", true, 3, 0, TrainingCoreResult::Failed,
         "does not give 3 of 3 samples taught since the last training their label", 0},
        {"the same samples with nothing learnt before: nu lets 3 of 23 be misnamed", false, 3, 0,
         TrainingCoreResult::Trained, nullptr, 3},
        {"one view among ten new samples: within nu, but label 0 has no other new sample", true, 1, 9,
         TrainingCoreResult::Failed, "does not give 1 of 10 samples taught since the last training their label", 0},
    };
    for (const AddedSamples& c : cases) {
        TrainParameters p = Small();
        p.reg1 = 0.3f;
        SampleList list;
        AddTextures(list, 10, 44, 44, RowColumn{0, 0}, 11);
        for (TrainingSample& sample : list.samples) {
            sample.learnt = c.bankLearnt;
        }
        const RowColumn off[3] = {{2, 0}, {0, 2}, {2, 2}};
        for (int i = 0; i < c.views; ++i) {
            list.samples.push_back(TrainingSample{0, off[i], list.samples[2 * i + 1].image, false});
        }
        for (int i = 0; i < c.newOnes; ++i) {
            list.samples.push_back(TrainingSample{1, RowColumn{0, 0}, Texture(1, 44, 44, 700 + i), false});
        }
        const LoggedTraining t = TrainLogged(RowColumn{16, 16}, p, list);
        EXPECT_EQ(t.code, c.expected) << c.what << "\n" << t.log;
        const size_t logged = t.log.find(c.reason != nullptr ? c.reason : "Training: ");
        EXPECT_EQ(logged != std::string::npos, c.reason != nullptr) << c.what << "\n" << t.log;
        if (t.model) {
            const std::vector<int32_t> named = OwnPlacementLabels(t.model, list.samples);
            const std::vector<int32_t> taught = LabelsOf(list.samples);
            ASSERT_EQ(named.size(), taught.size()) << c.what;
            size_t wrong = 0;
            for (size_t s = 0; s < named.size(); ++s) {
                wrong += named[s] != taught[s] ? 1 : 0;
            }
            EXPECT_EQ(wrong, c.misnamed) << c.what;
        }
    }
}

// Grey images with stripes only where the own placement lies: with cells and
// steps of 16 the placements do not overlap, so every shifted placement of
// every sample sees a plain field, the same vector for both labels. Such a
// view teaches neither label; learnt under both, it leaves the machine no
// margin. The own placement is found with as many steps in x as in y, and
// with more steps in one direction than in the other.
TEST(TrainingCore, ViewsBothLabelsShowOnlyShiftedTeachNeither) {
    const struct {
        uint64_t xSteps, ySteps;
    } cases[] = {{1, 1}, {2, 1}, {1, 2}};
    for (const auto& c : cases) {
        TrainParameters p;
        p.xCellSize = p.yCellSize = 16;
        p.xAugmentationStep = p.yAugmentationStep = 16;
        p.xAugmentationStepCount = c.xSteps;
        p.yAugmentationStepCount = c.ySteps;
        const TrainingGeometry g(p, RowColumn{16, 16});
        SampleList list;
        for (uint32_t i = 0; i < 4; ++i) {
            for (int32_t texture = 0; texture < 2; ++texture) {
                const SharedPtr<ImageHandler> image =
                    Texture(texture, g.areaRows + 6, g.areaColumns + 6, 50 + 2 * i + static_cast<uint32_t>(texture));
                // Stripes only at source rows and columns [16 s + 5, 16 s + 16)
                // (s steps): a vote at area position p reads the source from p
                // to p + 6, so the own placement's, at [16 s, 16 s + 16), see
                // them, and those of its neighbours (up to 16 s - 2, from
                // 16 s + 16 on) do not.
                RawView view;
                ImageHandler::GetRawView(view, *image);
                for (uint64_t r = 0; r < g.areaRows + 6; ++r) {
                    for (uint64_t col = 0; col < g.areaColumns + 6; ++col) {
                        const bool inside = r >= 16 * c.ySteps + 5 && r < 16 * c.ySteps + 16 &&
                                            col >= 16 * c.xSteps + 5 && col < 16 * c.xSteps + 16;
                        if (!inside) {
                            view.firstPixel[static_cast<int64_t>(r) * view.pitch + static_cast<int64_t>(col)] = 128;
                        }
                    }
                }
                list.samples.push_back(TrainingSample{texture, RowColumn{0, 0}, image});
            }
        }
        const LoggedTraining t = TrainLogged(RowColumn{16, 16}, p, list);
        EXPECT_EQ(t.code, TrainingCoreResult::Trained) << c.xSteps << " x " << c.ySteps << " steps\n" << t.log;
        EXPECT_EQ(OwnPlacementLabels(t.model, list.samples), LabelsOf(list.samples)) << c.xSteps << " x " << c.ySteps;
    }
}

}  // namespace

}  // namespace training_core_test
