#include "TrainingCore.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "LogPrint.h"
#include "SeparableConvolution.hpp"
#include "SvmKernels.hpp"
#include "SvmTrain.hpp"
#include "ZIDUD.WaitToken.hpp"

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::ImageGeometry;
using VivedOzuzoveDezezazudNs::ImageHandler;
using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::RawView;
using VivedOzuzoveDezezazudNs::SharedPtr;
using VivedOzuzoveDezezazudNs::WaitToken;

TrainingGeometry::TrainingGeometry(const TrainParameters& p, RowColumn shape) noexcept
    : cellsX(TrainParameters::CellCount(shape.column, p.xCellSize)),
      cellsY(TrainParameters::CellCount(shape.row, p.yCellSize)),
      cellColumns(cellsX * p.xCellSize),
      cellRows(cellsY * p.yCellSize),
      featureCount(cellsX * cellsY * UBP::PatternCount),
      windowsX(2 * p.xAugmentationStepCount + 1),
      windowsY(2 * p.yAugmentationStepCount + 1),
      placements(windowsX * windowsY),
      areaColumns(cellColumns + 2 * p.AugmentationColumns()),
      areaRows(cellRows + 2 * p.AugmentationRows()),
      sceneMapShape{areaRows / 2, areaColumns / 2} {}

TrainDataFiller::TrainDataFiller(const TrainParameters& p, const TrainingGeometry& g, FeatureVector* v) noexcept
    : parameters(&p), geometry(&g), vectors(v) {}

void TrainDataFiller::Span(uint64_t position, uint64_t step, uint64_t extent, uint64_t windows, uint64_t& first,
                           uint64_t& end) noexcept {
    if (step == 0) {
        // Unshifted placements all lie on the area's origin.
        first = 0;
        end = position < extent ? windows : 0;
        return;
    }
    first = (std::max(position + step, extent) - extent) / step;
    end = std::min(position / step + 1, windows);
}

void TrainDataFiller::SetRow(uint64_t r) noexcept {
    row = r;
    Span(r, parameters->yAugmentationStep, geometry->cellRows, geometry->windowsY, rowFirst, rowEnd);
}

void TrainDataFiller::SetColumn(uint64_t c) noexcept {
    column = c;
    Span(c, parameters->xAugmentationStep, geometry->cellColumns, geometry->windowsX, columnFirst, columnEnd);
}

void TrainDataFiller::AddLanes(int laneCount, const uint8_t* patterns, const float* weights) noexcept {
    if (laneCount > UBP::maxNumberOfPattern) {
        RaiseConditionViolation("numberOfLane <= UBP::maxNumberOfPattern", "TrainDataFiller", __LINE__);
    }
    const uint64_t yStep = parameters->yAugmentationStep;
    const uint64_t xStep = parameters->xAugmentationStep;
    const uint64_t cellRowStride = geometry->cellsX * UBP::PatternCount;
    for (int k = 0; k < laneCount; ++k) {
        for (uint64_t i = rowFirst; i < rowEnd; ++i) {
            const uint64_t cellRow = (row - i * yStep) / parameters->yCellSize;
            for (uint64_t j = columnFirst; j < columnEnd; ++j) {
                const uint64_t cellColumn = (column - j * xStep) / parameters->xCellSize;
                const uint64_t feature = cellRow * cellRowStride + cellColumn * UBP::PatternCount + patterns[k];
                const uint64_t vector = sampleFirst + i * geometry->windowsX + j;
                vectors[vector].data[feature] += weights[k];
            }
        }
    }
}

namespace training_core {
namespace {

bool Signalled(const WaitToken* token) { return token != nullptr && token->IsSignalled(); }

// How many steps of a long loop run between two looks at the cancellation:
// a look is cheap, but not free beside the loop's smallest steps.
constexpr uint64_t StepsPerLook = 64;

bool SignalledAt(uint64_t step, const WaitToken* token) { return step % StepsPerLook == 0 && Signalled(token); }

// Everything a training allocates besides the model; released on every path.
struct TrainingMemory {
    AlignedFloats block;
    std::vector<FeatureVector> vectors;
    std::vector<SvmTarget> targets;
    std::vector<int32_t> sampleLabels;  // distinct labels in the order they first occur
    std::vector<uint8_t> learnt;        // per sample: learnt by an earlier training
    std::vector<uint64_t> sampleIds;    // per sample: its id in the bank
    std::string bank;                   // "bank 3: " for the log, or empty
    std::vector<uint8_t> sceneMaps;     // per sample, stored once there is a model
    uint16_t* rowBuffer = nullptr;
    SharedPtr<ImageHandler> workImage;

    ~TrainingMemory() { std::free(rowBuffer); }
};

// The running mean and spread of the distances between a sample's placements.
// False when cancelled: a sample's A * (A - 1) / 2 distances each cost a
// pass over the features, so the cancellation is looked at per placement.
bool SampleSpreadTerm(const FeatureVector* vectors, uint64_t count, int32_t kernelType, const WaitToken* cancellation,
                      float& term, bool& usable) {
    float mean = 0.0f;
    float squares = 0.0f;
    float n = 0.0f;
    for (uint64_t p = 0; p < count; ++p) {
        if (Signalled(cancellation)) {
            return false;
        }
        for (uint64_t q = 0; q < p; ++q) {
            const float d = kernelType == static_cast<int32_t>(KernelType::RadialBasis)
                                ? SquaredDistance(vectors[p], vectors[q])
                                : Chi2Distance(vectors[p], vectors[q]);
            n += 1.0f;
            const float delta = d - mean;
            mean += delta / n;
            squares += delta * (d - mean);
        }
    }
    usable = mean != 0.0f;
    term = usable ? std::exp(2.0f * std::sqrt(squares / n) / mean) : 0.0f;
    return true;
}

// Smooths and votes one sample into its A vectors and its scene map.
TrainingCoreResult::scope FillSample(const TrainingSample& sample, const TrainParameters& parameters,
                                     const TrainingGeometry& g, TrainingMemory& memory, TrainDataFiller& filler,
                                     uint8_t* sceneMap, const WaitToken* cancellation) {
    const uint64_t R = g.areaRows;
    const uint64_t C = g.areaColumns;
    RawView source;
    if (sample.image) {
        ImageHandler::GetRawView(source, *sample.image);
    }
    const uint64_t lines = source.firstPixel != nullptr ? static_cast<uint64_t>(source.lines) : 0;
    const uint64_t lineLength = source.firstPixel != nullptr ? static_cast<uint64_t>(source.lineLength) : 0;
    // The source region starts at the anchor: it must lie inside the image,
    // not merely fit its size.
    if (sample.anchor.row > lines || sample.anchor.column > lineLength || lines - sample.anchor.row < R + 6 ||
        lineLength - sample.anchor.column < C + 6) {
        return TrainingCoreResult::Failed;
    }
    if (Signalled(cancellation)) {
        return TrainingCoreResult::Cancelled;
    }
    std::fill_n(memory.rowBuffer, C + 6, uint16_t{0});
    SingleThreadGaussianContext smoothing;
    (void)smoothing.Run(sample.image, sample.anchor, RowColumn{R + 6, C + 6}, memory.workImage, RowColumn{0, 0},
                        RowColumn{R + 2, C + 2}, memory.rowBuffer, nullptr);

    RawView work;
    ImageHandler::GetRawView(work, *memory.workImage);
    const RowColumn mapShape = g.sceneMapShape;
    for (uint64_t r = 0; r < R; r += 2) {
        if (Signalled(cancellation)) {
            return TrainingCoreResult::Cancelled;
        }
        filler.SetRow(r);
        const uint8_t* centreRow = work.firstPixel + static_cast<int64_t>(r + 1) * work.pitch;
        const uint8_t* above = centreRow - work.pitch;
        const uint8_t* below = centreRow + work.pitch;
        // An odd area has one more lattice row or column than the scene map.
        uint8_t* mapRow = r / 2 < mapShape.row ? sceneMap + (r / 2) * mapShape.column : nullptr;
        for (uint64_t c = 0; c + 2 <= C; c += 2) {
            const uint64_t x = c + 1;
            // Ring order: W, SW, S, SE, E, NE, N, NW.
            const uint8_t neighbours[8] = {centreRow[x - 1], below[x - 1], below[x],     below[x + 1],
                                           centreRow[x + 1], above[x + 1], above[x],     above[x - 1]};
            UbpVote vote;
            uint8_t code = 0;
            if (UBP::Vote(centreRow[x], neighbours, parameters.pixelType, vote)) {
                filler.SetColumn(c);
                if (vote.laneCount > 0) {
                    filler.AddLanes(vote.laneCount, vote.pattern, vote.weight);
                }
                code = static_cast<uint8_t>(1 + vote.laneCount);
            }
            if (mapRow != nullptr && c / 2 < mapShape.column) {
                mapRow[c / 2] = code;
            }
        }
    }
    if (Signalled(cancellation)) {
        return TrainingCoreResult::Cancelled;
    }
    return TrainingCoreResult::Trained;
}

// The labels of a set of equal vectors: those that hold it and those whose
// samples give it at their own placement (with the first such sample of each).
struct Holders {
    std::vector<int32_t> labels;
    std::vector<int32_t> owners;
    std::vector<uint64_t> ownerSamples;

    static void Add(std::vector<int32_t>& to, int32_t label) {
        if (std::find(to.begin(), to.end(), label) == to.end()) {
            to.push_back(label);
        }
    }
};

uint64_t VectorHash(const float* data, uint64_t F) {
    uint64_t h = 14695981039346656037ULL;
    const auto* bytes = reinterpret_cast<const unsigned char*>(data);
    for (uint64_t i = 0; i < F * sizeof(float); ++i) {
        h = (h ^ bytes[i]) * 1099511628211ULL;
    }
    return h;
}

// Which vectors the solver learns from. A sample's own placement always
// teaches its label. A shifted placement is a view the sample may also show;
// when it gives exactly the vector of another label's own placement, it
// teaches that label instead, and when another label only shows it shifted
// as well, it teaches neither (typically a view that sees no pattern at
// all). Learnt under both labels, such vectors leave the two classes'
// reduced hulls overlapping, the nu machine's margin r at zero and its
// decisions to rounding. Failed, with the reason logged, when samples of
// different labels give the same vector at their own placements: no model
// can tell them apart.
TrainingCoreResult::scope ChooseTeachingVectors(const TrainingMemory& memory, uint64_t N, uint64_t A, uint64_t F,
                                                uint64_t centre, const WaitToken* cancellation,
                                                std::vector<uint8_t>& keep) {
    const uint64_t count = N * A;
    std::vector<std::pair<uint64_t, uint64_t>> byHash(count);
    for (uint64_t v = 0; v < count; ++v) {
        if (SignalledAt(v, cancellation)) {
            return TrainingCoreResult::Cancelled;
        }
        byHash[v] = {VectorHash(memory.vectors[v].data, F), v};
    }
    std::sort(byHash.begin(), byHash.end());
    keep.assign(count, 1);
    std::vector<uint64_t> representatives;
    std::vector<uint64_t> groupOf;
    for (uint64_t first = 0; first < count;) {
        if (Signalled(cancellation)) {
            return TrainingCoreResult::Cancelled;
        }
        uint64_t last = first + 1;
        while (last < count && byHash[last].first == byHash[first].first) {
            ++last;
        }
        // The equal vectors among those of one hash.
        representatives.clear();
        groupOf.assign(last - first, 0);
        for (uint64_t k = first; k < last; ++k) {
            const float* data = memory.vectors[byHash[k].second].data;
            uint64_t g = 0;
            while (g < representatives.size() && !std::equal(data, data + F, memory.vectors[representatives[g]].data)) {
                ++g;
            }
            if (g == representatives.size()) {
                representatives.push_back(byHash[k].second);
            }
            groupOf[k - first] = g;
        }
        std::vector<Holders> holders(representatives.size());
        for (uint64_t k = first; k < last; ++k) {
            const uint64_t v = byHash[k].second;
            Holders& h = holders[groupOf[k - first]];
            Holders::Add(h.labels, memory.targets[v].label);
            if (v % A == centre && std::find(h.owners.begin(), h.owners.end(), memory.targets[v].label) ==
                                       h.owners.end()) {
                h.owners.push_back(memory.targets[v].label);
                h.ownerSamples.push_back(v / A);
            }
        }
        for (uint64_t k = first; k < last; ++k) {
            const uint64_t v = byHash[k].second;
            const Holders& h = holders[groupOf[k - first]];
            const int32_t label = memory.targets[v].label;
            if (h.owners.size() > 1) {
                LogPrint("Training: %ssamples %llu (label %d) and %llu (label %d) give the same features; no model "
                         "can tell their labels apart",
                         memory.bank.c_str(), static_cast<unsigned long long>(memory.sampleIds[h.ownerSamples[0]]),
                         static_cast<int>(h.owners[0]),
                         static_cast<unsigned long long>(memory.sampleIds[h.ownerSamples[1]]),
                         static_cast<int>(h.owners[1]));
                return TrainingCoreResult::Failed;
            }
            const bool owned = !h.owners.empty();
            keep[v] = v % A == centre || (owned ? h.owners[0] == label : h.labels.size() == 1) ? 1 : 0;
        }
        first = last;
    }
    return TrainingCoreResult::Trained;
}

// How a model names the own placements of a set of samples.
struct Naming {
    explicit Naming(uint64_t labels) : samplesOf(labels, 0), rightOf(labels, 0) {}

    void Count(uint64_t sample, uint64_t labelIndex, bool right) {
        ++samples;
        ++samplesOf[labelIndex];
        rightOf[labelIndex] += right ? 1 : 0;
        if (!right) {
            ++wrong;
            wrongSamples.push_back(sample);
        }
    }
    // All but the nu share of the samples named right (the nu machine lets
    // up to that share be margin errors), and at least one of each label.
    bool Enough(double nu) const {
        if (wrong == 0) {
            return true;
        }
        for (uint64_t c = 0; c < samplesOf.size(); ++c) {
            if (samplesOf[c] > 0 && rightOf[c] == 0) {
                return false;
            }
        }
        return static_cast<double>(wrong) <= nu * static_cast<double>(samples);
    }

    uint64_t samples = 0;
    uint64_t wrong = 0;
    std::vector<uint64_t> wrongSamples;  // the samples named wrong
    std::vector<uint64_t> samplesOf;
    std::vector<uint64_t> rightOf;
};

// Failed, with the reason logged, when the model is not one of these
// samples: it names too many of the samples' own placements wrong (see
// Naming), over the whole bank or over the samples not learnt before. The
// second count keeps a few samples just taught from being outvoted by the
// rest of a large bank.
TrainingCoreResult::scope ClassifiesItsSamples(const SvmModel& model, const SvmProblem& problem,
                                               const TrainingMemory& memory, uint64_t N, uint64_t A, uint64_t centre,
                                               double nu, const WaitToken* cancellation) {
    Naming all(problem.classCount);
    Naming taught(problem.classCount);
    for (uint64_t s = 0; s < N; ++s) {
        // A prediction weighs every support vector.
        if (Signalled(cancellation)) {
            return TrainingCoreResult::Cancelled;
        }
        const uint64_t v = s * A + centre;
        const int64_t decided = PredictSvm(model, memory.vectors[v]);
        const int32_t* labels = problem.labels;
        const uint64_t c = static_cast<uint64_t>(
            std::find(labels, labels + problem.classCount, memory.targets[v].label) - labels);
        if (c == problem.classCount) {
            continue;  // not met: every own placement is taught, so its label is the model's
        }
        const bool right = decided == static_cast<int64_t>(c);
        all.Count(s, c, right);
        if (memory.learnt[s] == 0) {
            taught.Count(s, c, right);
        }
    }
    const Naming* failed = !all.Enough(nu) ? &all : !taught.Enough(nu) ? &taught : nullptr;
    if (failed == nullptr) {
        return TrainingCoreResult::Trained;
    }
    // The misnamed samples by id and label, the first 20 of them.
    std::string named;
    for (size_t k = 0; k < failed->wrongSamples.size() && k < 20; ++k) {
        const uint64_t s = failed->wrongSamples[k];
        named += (k == 0 ? "" : ", ") + std::to_string(memory.sampleIds[s]) + " (label " +
                 std::to_string(memory.targets[s * A + centre].label) + ")";
    }
    LogPrint("Training: %sthe model does not give %llu of %llu samples%s their label (samples %s%s); %s",
             memory.bank.c_str(), static_cast<unsigned long long>(failed->wrong),
             static_cast<unsigned long long>(failed->samples),
             failed == &all ? "" : " taught since the last training", named.c_str(),
             failed->wrongSamples.size() > 20 ? ", ..." : "",
             failed == &all ? "the labels cannot be told apart with these parameters"
                            : "the rest of the bank outweighs them with these parameters");
    return TrainingCoreResult::Failed;
}

}  // namespace
}  // namespace training_core

TrainingCoreResult::scope TrainModel(const RowColumn& shape, const TrainParameters& parameters,
                                     ITrainingSamples& samples, const WaitToken* cancellation,
                                     SharedPtr<ModelParameters>& result) {
    using namespace training_core;
    result = SharedPtr<ModelParameters>();
    // A pattern variant, cell size or placement the stages have no form for.
    if ((parameters.pixelType != 0 && parameters.pixelType != 1) || parameters.xCellSize == 0 ||
        parameters.yCellSize == 0 || shape.row == 0 || shape.column == 0) {
        return TrainingCoreResult::Failed;
    }
    if (!samples.Rewind()) {
        return TrainingCoreResult::Failed;
    }
    uint64_t N = 0;
    for (; !samples.AtEnd(); samples.Next()) {
        ++N;
    }
    const TrainingGeometry g(parameters, shape);
    const uint64_t A = g.placements;
    const uint64_t F = g.featureCount;
    const uint64_t vectorCount = A * N;
    if (N == 0) {
        return TrainingCoreResult::Failed;
    }

    TrainingMemory memory;
    if (samples.Bank() != ITrainingSamples::NoBank) {
        memory.bank = "bank " + std::to_string(samples.Bank()) + ": ";
    }
    const uint64_t mapSize = g.sceneMapShape.row * g.sceneMapShape.column;
    const uint64_t rowLength = (g.areaColumns + 13) - ((g.areaColumns + 13) % 8);
    try {
        memory.vectors.resize(vectorCount);
        memory.targets.resize(vectorCount);
        memory.learnt.resize(N);
        memory.sampleIds.resize(N);
        memory.sceneMaps.resize(N * mapSize);
    } catch (const std::bad_alloc&) {
        return TrainingCoreResult::Failed;
    }
    memory.block = AlignedFloats(vectorCount * F);
    memory.rowBuffer = static_cast<uint16_t*>(std::aligned_alloc(64, (rowLength * 2 + 63) / 64 * 64));
    ImageGeometry workGeometry;
    workGeometry.lineLength = static_cast<int64_t>(g.areaColumns + 2);
    workGeometry.lines = static_cast<int64_t>(g.areaRows + 2);
    memory.workImage = MakeShared<ImageHandler>(workGeometry);
    if (memory.block.Data() == nullptr || memory.rowBuffer == nullptr || !memory.workImage ||
        !memory.workImage->IsUsable()) {
        return TrainingCoreResult::Failed;
    }
    const float empty = parameters.kernelType == static_cast<int32_t>(KernelType::Ratio) ? RatioEmptyBin : 0.0f;
    std::fill_n(memory.block.Data(), vectorCount * F, empty);
    for (uint64_t v = 0; v < vectorCount; ++v) {
        memory.vectors[v] = FeatureVector{F, 0, memory.block.Data() + v * F};
    }

    SvmParameter svm;
    svm.svmType = parameters.svmType;
    svm.kernelType = parameters.kernelType;
    svm.tolerance = parameters.tolerance;
    svm.reg1 = parameters.reg1;
    svm.reg2 = parameters.reg2;
    svm.positiveWeight = parameters.positiveWeight;
    svm.negativeWeight = parameters.negativeWeight;
    svm.cacheSize = 20.0f;
    svm.shrinking = 1;

    TrainDataFiller filler(parameters, g, memory.vectors.data());
    if (!samples.Rewind()) {
        return TrainingCoreResult::Failed;
    }
    uint64_t read = 0;
    for (uint64_t s = 0; s < N && !samples.AtEnd(); ++s, samples.Next()) {
        TrainingSample sample;
        if (!samples.Read(sample)) {
            return TrainingCoreResult::Failed;
        }
        filler.SetSample(s * A);
        uint8_t* sceneMap = memory.sceneMaps.data() + s * mapSize;
        const TrainingCoreResult::scope filled =
            FillSample(sample, parameters, g, memory, filler, sceneMap, cancellation);
        if (filled != TrainingCoreResult::Trained) {
            return filled;
        }
        memory.learnt[s] = sample.learnt ? 1 : 0;
        memory.sampleIds[s] = sample.id;
        for (uint64_t v = s * A; v < (s + 1) * A; ++v) {
            memory.targets[v].label = sample.label;
        }
        if (std::find(memory.sampleLabels.begin(), memory.sampleLabels.end(), sample.label) ==
            memory.sampleLabels.end()) {
            memory.sampleLabels.push_back(sample.label);
        }
        ++read;
    }
    // A walk cut short leaves samples without vectors: nothing may be
    // learnt from it. A cancellation that came once the last sample was
    // read ends the training here too.
    if (Signalled(cancellation)) {
        return TrainingCoreResult::Cancelled;
    }
    if (read < N) {
        LogPrint("Training: the walk over the samples ended after %llu of %llu samples",
                 static_cast<unsigned long long>(read), static_cast<unsigned long long>(N));
        return TrainingCoreResult::Failed;
    }
    std::free(memory.rowBuffer);
    memory.rowBuffer = nullptr;
    memory.workImage = SharedPtr<ImageHandler>();

    // A one-class machine learns every vector whatever its label.
    const uint64_t centre = g.windowsX * parameters.yAugmentationStepCount + parameters.xAugmentationStepCount;
    std::vector<uint8_t> keep(vectorCount, 1);
    if (parameters.svmType != 2) {
        samples.StageStarted(TrainingStage::Choosing);
        const TrainingCoreResult::scope chosen = ChooseTeachingVectors(memory, N, A, F, centre, cancellation, keep);
        if (chosen != TrainingCoreResult::Trained) {
            return chosen;
        }
    }

    switch (parameters.kernelType) {
        case static_cast<int32_t>(KernelType::RadialBasis):
        case static_cast<int32_t>(KernelType::ExponentialChiSquare): {
            samples.StageStarted(TrainingStage::Spread);
            float sum = 0.0f;
            float usableSamples = 0.0f;
            for (uint64_t s = 0; s < N; ++s) {
                bool usable = false;
                float term = 0.0f;
                if (!SampleSpreadTerm(memory.vectors.data() + s * A, A, parameters.kernelType, cancellation, term,
                                      usable)) {
                    return TrainingCoreResult::Cancelled;
                }
                if (usable) {
                    usableSamples += 1.0f;
                    sum += term;
                }
            }
            if (usableSamples == 0.0f) {
                LogPrint("Training: %sno sample's placements differ, so the kernel's width cannot be estimated",
                         memory.bank.c_str());
                return TrainingCoreResult::Failed;
            }
            const float spread = 0.5f * std::log(sum / usableSamples);
            svm.gamma = 1.0f / (static_cast<float>(vectorCount) * (spread * spread));
            break;
        }
        case static_cast<int32_t>(KernelType::Linear):
        case static_cast<int32_t>(KernelType::HistogramIntersection):
        case static_cast<int32_t>(KernelType::Ratio):
            break;
        default:
            return TrainingCoreResult::Failed;
    }
    // The solver accepts every type from 0 to 5; a stored model has a form
    // for 1, 2 and 5 only, and other types would end in its contract check.
    if (parameters.svmType < 0 || parameters.svmType > ModelParameters::TwoSetSvmType) {
        return TrainingCoreResult::Failed;
    }

    std::vector<FeatureVector> kept;
    std::vector<SvmTarget> keptTargets;
    for (uint64_t v = 0; v < vectorCount; ++v) {
        if (keep[v] != 0) {
            kept.push_back(memory.vectors[v]);
            keptTargets.push_back(memory.targets[v]);
        }
    }

    SvmProblem problem;
    problem.l = kept.size();
    problem.y = keptTargets.data();
    problem.x = kept.data();
    SvmModel model;
    samples.StageStarted(TrainingStage::Solving);
    const uint8_t solved = TrainSvm(problem, svm, cancellation, model);
    if (solved != 0) {
        std::free(problem.labels);
        if (solved == NoUsableMachine) {
            // The samples were fine; with these parameters (typically a nu too small for how
            // much the classes overlap) the solver's scale factor was not positive.
            LogPrint("Training: %sthe parameters gave no usable model (the solver's scale factor is not positive)",
                     memory.bank.c_str());
            return TrainingCoreResult::Failed;
        }
        return TrainingCoreResult::Cancelled;
    }
    struct Release {
        SvmModel& model;
        int32_t*& labels;
        ~Release() {
            FreeSvmModel(model);
            std::free(labels);
        }
    } release{model, problem.labels};
    const int32_t svmType = parameters.svmType;
    if (svmType != 1 && svmType != 2 && svmType != ModelParameters::TwoSetSvmType) {
        return TrainingCoreResult::Failed;
    }
    if (svmType == 1) {
        samples.StageStarted(TrainingStage::Checking);
        const TrainingCoreResult::scope checked =
            ClassifiesItsSamples(model, problem, memory, N, A, centre, parameters.reg1, cancellation);
        if (checked != TrainingCoreResult::Trained) {
            return checked;
        }
    }

    // A one-class machine reports no labels: its model carries the bank's.
    const bool oneClass = svmType == 2;
    std::vector<int32_t> labels =
        oneClass ? memory.sampleLabels
                 : std::vector<int32_t>(problem.labels, problem.labels + (problem.labels ? problem.classCount : 0));
    const uint64_t k = labels.size();
    const uint64_t l = model.supportVectorCount;
    if (k == 0) {
        return TrainingCoreResult::Failed;
    }
    const uint64_t stride = ModelParameters::CoefficientStrideFor(l);
    const uint64_t solverRows = oneClass ? 1 : k - 1;
    const uint64_t rows = std::max<uint64_t>(k - 1, 1);
    AlignedFloats coefficients[2];
    for (int set = 0; set < (svmType == ModelParameters::TwoSetSvmType ? 2 : 1); ++set) {
        coefficients[set] = AlignedFloats(rows * (stride / 4));
        if (coefficients[set].Data() == nullptr) {
            return TrainingCoreResult::Failed;
        }
        for (uint64_t j = 0; l != 0 && model.coefficients[set] != nullptr && j < solverRows; ++j) {
            std::memcpy(coefficients[set].Data() + j * (stride / 4), model.coefficients[set][j], l * sizeof(float));
        }
    }
    AlignedFloats supportVectors(l * F);
    if (l != 0 && supportVectors.Data() == nullptr) {
        return TrainingCoreResult::Failed;
    }
    for (uint64_t i = 0; i < l; ++i) {
        std::memcpy(supportVectors.Data() + i * F, model.supportVectors[i].data, F * sizeof(float));
    }
    const uint64_t pairs = std::max<uint64_t>(k * (k - 1) / 2, 1);
    std::vector<float> rho[2];
    std::vector<uint64_t> perLabel(k, 0);
    if (oneClass) {
        perLabel[0] = l;
        rho[0].assign(pairs, 0.0f);
        rho[0][0] = model.rho[0] != nullptr ? model.rho[0][0] : 0.0f;
    } else {
        std::copy_n(model.classSupportVectorCounts, k, perLabel.begin());
        rho[0].assign(model.rho[0], model.rho[0] + k * (k - 1) / 2);
        if (svmType == ModelParameters::TwoSetSvmType) {
            rho[1].assign(model.rho[1], model.rho[1] + k * (k - 1) / 2);
        }
    }
    SharedPtr<ModelParameters> trained =
        MakeShared<ModelParameters>(parameters, std::move(labels), l, std::move(supportVectors), F * 4,
                                    std::move(coefficients[0]), std::move(coefficients[1]), stride, svm.gamma,
                                    std::move(rho[0]), std::move(rho[1]), std::move(perLabel), shape.row,
                                    shape.column);
    if (!trained || !samples.Rewind()) {
        return TrainingCoreResult::Failed;
    }
    // Only now do the samples get their scene maps: a map marks a sample
    // that a training with a model has learnt.
    for (uint64_t s = 0; s < N && !samples.AtEnd(); ++s, samples.Next()) {
        if (!samples.StoreSceneMap(g.sceneMapShape, memory.sceneMaps.data() + s * mapSize)) {
            return TrainingCoreResult::Failed;
        }
    }
    result = trained;
    return TrainingCoreResult::Trained;
}

}  // namespace ORK710_NS
