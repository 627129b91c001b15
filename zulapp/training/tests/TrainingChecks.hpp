// What the training tests hold a training's outcome against, computed apart
// from the core: the scene map a sample gets (the vote of each lattice point
// of its smoothed area) and the labels a model gives the samples' own
// placements through the classification chain; and a training whose log is
// kept.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "ClassificationChain.hpp"
#include "InferenceContexts.hpp"
#include "SeparableConvolution.hpp"
#include "SerialClassification.hpp"
#include "TrainingTestSupport.hpp"

namespace trainingtest {

// The sample's scene map for a training of shape: 0 where the lattice point
// gives no vote, else 1 + its lanes; row-major, the training's map shape.
inline std::vector<uint8_t> ExpectedSceneMap(const TrainingSample& sample, const TrainParameters& p,
                                             RowColumn shape) {
    const TrainingGeometry g(p, shape);
    const uint64_t R = g.areaRows;
    const uint64_t C = g.areaColumns;
    const SharedPtr<ImageHandler> work = Texture(0, R + 2, C + 2, 1);
    std::vector<uint16_t> rowBuffer(C + 64, 0);
    SingleThreadGaussianContext smoothing;
    std::vector<uint8_t> map(g.sceneMapShape.row * g.sceneMapShape.column, 0);
    if (smoothing.Run(sample.image, sample.anchor, RowColumn{R + 6, C + 6}, work, RowColumn{0, 0},
                      RowColumn{R + 2, C + 2}, rowBuffer.data(), nullptr) != 0) {
        return {};
    }
    RawView view;
    ImageHandler::GetRawView(view, *work);
    auto at = [&view](uint64_t r, uint64_t c) { return view.firstPixel[static_cast<int64_t>(r) * view.pitch + c]; };
    for (uint64_t i = 0; i < g.sceneMapShape.row; ++i) {
        for (uint64_t j = 0; j < g.sceneMapShape.column; ++j) {
            const uint64_t r = 2 * i + 1, c = 2 * j + 1;
            const uint8_t n[8] = {at(r, c - 1),     at(r + 1, c - 1), at(r + 1, c), at(r + 1, c + 1),
                                  at(r, c + 1),     at(r - 1, c + 1), at(r - 1, c), at(r - 1, c - 1)};
            UbpVote vote;
            map[i * g.sceneMapShape.column + j] =
                UBP::Vote(at(r, c), n, p.pixelType, vote) ? static_cast<uint8_t>(1 + vote.laneCount) : 0;
        }
    }
    return map;
}

// The labels the model gives the samples' own placements (the unshifted
// one: the sample's area less the shift margins); -1 where the run fails,
// empty without a model.
inline std::vector<int32_t> OwnPlacementLabels(const SharedPtr<ModelParameters>& model,
                                               const std::vector<TrainingSample>& samples) {
    class ModelLabels final : public IChainLabelSource {
    public:
        explicit ModelLabels(const std::vector<int32_t>& known) : labels(known) {}
        bool FindLabel(int32_t labelIndex, float& openness) const override {
            openness = 0.0f;
            return std::find(labels.begin(), labels.end(), labelIndex) != labels.end();
        }
        const std::vector<int32_t>& labels;
    };
    std::vector<int32_t> labels;
    SharedPtr<ClassificationChain> chain;
    if (!model || ClassificationChain::Bind(model, ModelLabels(model->labels), -1, chain) != ChainBindResult::Bound) {
        return labels;
    }
    const TrainParameters& p = model->trainParameters;
    InferenceContext window(*model);
    SingleThreadInferenceContext thread(*model);
    for (const TrainingSample& sample : samples) {
        uint32_t label = 0;
        const RowColumn field{sample.anchor.row + p.AugmentationRows(), sample.anchor.column + p.AugmentationColumns()};
        const SerialRunResult run = ClassifySerial(*chain, sample.image, field, window, thread, nullptr, label);
        labels.push_back(run == SerialRunResult::Classified ? static_cast<int32_t>(label) : -1);
    }
    return labels;
}

// A training with what it logged.
struct LoggedTraining {
    TrainingCoreResult::scope code = TrainingCoreResult::Failed;
    SharedPtr<ModelParameters> model;
    std::string log;
};

inline LoggedTraining TrainLogged(RowColumn shape, const TrainParameters& p, ITrainingSamples& samples) {
    LoggedTraining t;
    ::testing::internal::CaptureStdout();
    t.code = TrainModel(shape, p, samples, nullptr, t.model);
    t.log = ::testing::internal::GetCapturedStdout();
    return t;
}

// The samples' labels, in their order.
inline std::vector<int32_t> LabelsOf(const std::vector<TrainingSample>& samples) {
    std::vector<int32_t> labels;
    for (const TrainingSample& sample : samples) {
        labels.push_back(sample.label);
    }
    return labels;
}

}  // namespace trainingtest
