// Synthetic samples for the training tests and benches: two texture classes
// (stripes running down, stripes running across) with a random phase, period
// jitter and noise per image, and an in-memory sample list.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "StripeTextures.hpp"
#include "TrainingCore.hpp"
#include "ZIDUD.ImageHandler.hpp"
#include "ZIDUD.SmartPtr.hpp"

namespace trainingtest {

using namespace ORK710_NS;
using VivedOzuzoveDezezazudNs::ImageGeometry;
using VivedOzuzoveDezezazudNs::ImageHandler;
using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::RawView;
using VivedOzuzoveDezezazudNs::SharedPtr;

// The device's defaults: cells of 40, six shifts of 10 to each side.
inline TrainParameters DeviceDefaults() {
    TrainParameters p;
    p.xAugmentationStepCount = p.yAugmentationStepCount = 6;
    p.xAugmentationStep = p.yAugmentationStep = 10;
    return p;
}

// Cells of 8, one shift of 4 to each side (A = 9; an area of 16 becomes
// R = C = 24): a training of a few samples takes moments.
inline TrainParameters Small() {
    TrainParameters p;
    p.xCellSize = p.yCellSize = 8;
    p.xAugmentationStepCount = p.yAugmentationStepCount = 1;
    p.xAugmentationStep = p.yAugmentationStep = 4;
    return p;
}

// count labels alternating 0 and 1.
inline std::vector<int32_t> Alternating(int count) {
    std::vector<int32_t> labels;
    for (int i = 0; i < count; ++i) {
        labels.push_back(i % 2);
    }
    return labels;
}

// texture 0: stripes down the image; 1: stripes across it.
inline SharedPtr<ImageHandler> Texture(int texture, uint64_t rows, uint64_t columns, uint32_t seed) {
    return StripeTexture(texture, rows, columns, seed);
}

// Samples kept in memory; the scene maps the core stores are kept per sample.
class SampleList final : public ITrainingSamples {
public:
    bool Rewind() override {
        index = 0;
        return true;
    }
    bool AtEnd() override { return index >= samples.size(); }
    void Next() override { ++index; }
    bool Read(TrainingSample& sample) override {
        if (index == unreadable) {
            return false;
        }
        sample = samples[index];
        return true;
    }
    bool StoreSceneMap(const RowColumn& shape, const uint8_t* codes) override {
        maps.resize(samples.size());
        mapShape = shape;
        maps[index].assign(codes, codes + shape.row * shape.column);
        return true;
    }

    std::vector<TrainingSample> samples;
    std::vector<std::vector<uint8_t>> maps;
    RowColumn mapShape;
    size_t unreadable = SIZE_MAX;
    size_t index = 0;
};

// count samples of each texture, labelled 0 and 1, anchored at anchor.
inline void AddTextures(SampleList& list, int count, uint64_t rows, uint64_t columns, RowColumn anchor,
                        uint32_t seed) {
    for (int i = 0; i < count; ++i) {
        for (int texture = 0; texture < 2; ++texture) {
            list.samples.push_back(TrainingSample{texture, anchor,
                                                  Texture(texture, rows, columns, seed + 2 * i + texture)});
        }
    }
}

}  // namespace trainingtest
