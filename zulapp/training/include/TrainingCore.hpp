// The training core: every sample of a bank is smoothed, its UBP votes are
// gathered on the half-resolution lattice into one feature vector per shifted
// placement of the trained area (augmentation), the kernel's gamma is
// estimated from the spread of each sample's placements, and the SVM solver
// turns all vectors into a trained model. Single-threaded; every long loop
// looks at the cancellation (the reading between row pairs and before each
// smoothing, the choice of the teaching vectors, the width estimate per
// placement, the solver, the check of the model per sample).
#pragma once

#include <cstdint>

#include "FeatureVector.hpp"
#include "ModelParameters.hpp"
#include "TrainParameters.hpp"
#include "UBP.hpp"
#include "ZIDUD.ImageHandler.hpp"
#include "ZIDUD.SmartPtr.hpp"

namespace VivedOzuzoveDezezazudNs {
class WaitToken;
}

namespace ORK710_NS {

// What the core reports.
struct TrainingCoreResult {
    enum scope : uint8_t {
        Trained = 0,    // the result holds the model
        Failed = 1,     // no model
        Cancelled = 2,  // no model
    };
};

// One sample as the core reads it.
struct TrainingSample {
    int32_t label = -1;  // -1: unset
    RowColumn anchor;    // top-left corner of the source region in the image
    VivedOzuzoveDezezazudNs::SharedPtr<VivedOzuzoveDezezazudNs::ImageHandler> image;
    // An earlier training of the same geometry that gave a model has learnt
    // it (the sample holds a scene map of this training's shape); false for
    // a sample taught since.
    bool learnt = false;
    // Its id in its bank, which the log names.
    uint64_t id = 0;
};

// The stages of a training once its samples are read, in their order.
enum class TrainingStage : uint8_t {
    Choosing,  // which vectors teach which label
    Spread,    // the kernel's width from the spread of the placements
    Solving,   // the SVM solver
    Checking,  // how the model names the samples' own placements
};

// The samples of a training, walked from the first to the last.
class ITrainingSamples {
public:
    virtual ~ITrainingSamples() = default;
    // Told as the training starts each stage after the reading (a stage
    // the parameters skip is not told); nothing by default.
    virtual void StageStarted(TrainingStage) {}
    // Back to the first sample; false when the samples cannot be walked.
    virtual bool Rewind() = 0;
    virtual bool AtEnd() = 0;
    virtual void Next() = 0;
    // The current sample; false when its record cannot be read.
    virtual bool Read(TrainingSample& sample) = 0;
    // The bank the samples belong to, which the log names; NoBank for
    // samples of no bank.
    static constexpr uint64_t NoBank = ~uint64_t{0};
    virtual uint64_t Bank() { return NoBank; }
    // Stores the current sample's scene map: shape.row rows of shape.column
    // bytes, row-major. The core stores the maps only once the training has
    // given a model, so that a map marks a sample as learnt. False when it
    // cannot be stored.
    virtual bool StoreSceneMap(const RowColumn& shape, const uint8_t* codes) = 0;
};

// The geometry of one training, from the requested shape and the parameters.
struct TrainingGeometry {
    TrainingGeometry(const TrainParameters& parameters, RowColumn shape) noexcept;

    uint64_t cellsX, cellsY;
    uint64_t cellColumns, cellRows;
    uint64_t featureCount;      // F = cellsX * cellsY * 28
    uint64_t windowsX, windowsY;
    uint64_t placements;        // A = windowsX * windowsY
    uint64_t areaColumns;       // C: the cells plus both augmentation margins
    uint64_t areaRows;          // R
    RowColumn sceneMapShape;    // (R / 2, C / 2)
};

// The sink of the pattern votes of one sample: a vote at a position of the
// R x C area goes to every placement that contains the position, into the
// cell of that placement that holds it.
class TrainDataFiller {
public:
    // vectors: the solver's vector records, firstVector the current sample's
    // first (s * A).
    TrainDataFiller(const TrainParameters& parameters, const TrainingGeometry& geometry, FeatureVector* vectors) noexcept;

    void SetSample(uint64_t firstVector) noexcept { sampleFirst = firstVector; }
    void SetRow(uint64_t r) noexcept;
    void SetColumn(uint64_t c) noexcept;
    // Adds the first laneCount lanes (at most UBP::maxNumberOfPattern).
    void AddLanes(int laneCount, const uint8_t* patterns, const float* weights) noexcept;

    // The placements that hold the current position: [first, end) per axis.
    uint64_t RowFirst() const noexcept { return rowFirst; }
    uint64_t RowEnd() const noexcept { return rowEnd; }
    uint64_t ColumnFirst() const noexcept { return columnFirst; }
    uint64_t ColumnEnd() const noexcept { return columnEnd; }

private:
    static void Span(uint64_t position, uint64_t step, uint64_t extent, uint64_t windows, uint64_t& first,
                     uint64_t& end) noexcept;

    const TrainParameters* parameters;
    const TrainingGeometry* geometry;
    FeatureVector* vectors;
    uint64_t sampleFirst = 0;
    uint64_t row = 0;
    uint64_t column = 0;
    uint64_t rowFirst = 0, rowEnd = 0;
    uint64_t columnFirst = 0, columnEnd = 0;
};

// Trains a model of the requested shape from the samples. result gets the
// model (Trained) or is emptied (Failed, Cancelled). The solver learns every
// sample's own placement, and a shifted placement unless another label
// holds exactly its vector too (a shifted view that is another label's own
// placement teaches that label; one that two labels only show shifted
// teaches neither). Ends Failed with a log line naming the reason when
// samples of different labels give the same vector at their own placements,
// when the solver gives no usable model for the parameters, or when a
// nu-SVC model misnames the own placements of more samples than nu lets be
// margin errors, or of every sample of a label: counted over all samples,
// and again over the samples not learnt before, so that what was just
// taught cannot be outvoted by the rest of the bank. The scene maps are
// stored only when it ends Trained. cancellation may be null.
TrainingCoreResult::scope TrainModel(const RowColumn& shape, const TrainParameters& parameters,
                                     ITrainingSamples& samples,
                                     const VivedOzuzoveDezezazudNs::WaitToken* cancellation,
                                     VivedOzuzoveDezezazudNs::SharedPtr<ModelParameters>& result);

}  // namespace ORK710_NS
