/*
 * Turns a trained support vector model into a ready-to-use chain, and turns a window's kernel
 * values into a label. Bind makes a new chain and SetModel checks the model's counts against its
 * arrays, looks up each label, builds tables that point into the model's memory, and picks one
 * kernel function and one decision function. For a window, the kernel values against the support
 * vectors are computed first; the decision then combines them with coefficient rows and offsets.
 * The chain holds a reference to the model, because those tables borrow from it.
 */
#include "ClassificationChain.hpp"

#include <cmath>
#include <new>

#include "SvmKernels.hpp"
#include "SvmMath.hpp"

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::SharedPtr;

namespace classification_chain {
namespace {

// ---- kernels: the vector against support vector i, with the model's gamma ----

template <TrainingKernelFunction Kernel>
void ApplyKernel(const ClassificationChain& chain, const FeatureVector& x, uint64_t index, float* out) {
    *out = Kernel(x, chain.supportVectors[index], chain.gamma);
}

// Indexed directly by the kernel type number, so the order of the entries is part of the model
// format. A new kernel must go at the position of its number.
constexpr KernelFunction InferenceKernels[KernelTypeCount] = {
    ApplyKernel<LinearKernel>,          ApplyKernel<PolynomialKernel>,
    ApplyKernel<RadialBasisKernel>,     ApplyKernel<SigmoidKernel>,
    ApplyKernel<ExponentialChiSquareKernel>, ApplyKernel<HistogramIntersectionKernel>,
    ApplyKernel<RatioKernel>,
};

// ---- decision sums over a range of support vectors ----

// The sixteen-block lanes of coefficient x kernel value over count support
// vectors, and the tail after the last whole block.
struct RangeSum {
    FourLanes lanes;
    const float* tailCoefficients;
    const float* tailKernels;
    uint64_t tailCount;
};

// Splits the range into whole blocks of 16 and a tail of at most 15. With count 37 there are 2
// blocks, the tail starts at element 32 and holds 5 terms.
RangeSum SumRange(const float* coefficients, const float* kernelValues, uint64_t count) {
    const uint64_t blocks = count / 16;
    return RangeSum{SixteenBlockDot(coefficients, kernelValues, blocks), coefficients + 16 * blocks,
                    kernelValues + 16 * blocks, count - 16 * blocks};
}

// Four-lane fused products of the tail onto sum (from zero when fromZero).
float AddTail(const RangeSum& range, float sum, bool fromZero) {
    const float* c = range.tailCoefficients;
    const float* k = range.tailKernels;
    // The fused operation rounds once per term. A separate multiply and add would round twice and
    // could change the last bits of the score.
    return FourLaneSum(range.tailCount, sum, fromZero, [c, k](float acc, uint64_t i) { return std::fma(c[i], k[i], acc); });
}

// ((L0 + L1) + T) + (L2 + L3), the tail T starting at start.
float SumAroundTail(const float* coefficients, const float* kernelValues, uint64_t count, float start,
                    bool fromZero) {
    // Floating-point addition depends on its order, so this grouping is part of the result.
    // Regrouping could flip the sign of a score near zero, and the sign picks the label.
    const RangeSum range = SumRange(coefficients, kernelValues, count);
    return range.lanes.CombinedAround(AddTail(range, start, fromZero));
}

// ((L0 + L1) + (L2 + L3)) - offset, then the tail's partial sums and last terms.
float SumThenTail(const float* coefficients, const float* kernelValues, uint64_t count, float offset) {
    const RangeSum range = SumRange(coefficients, kernelValues, count);
    // Unlike SumAroundTail, the offset is taken off the joined lanes before any tail term is
    // added, so the two helpers can differ in the last bits and are not interchangeable.
    return AddTail(range, range.lanes.Combined() - offset, false);
}

uint32_t LabelOf(const ClassificationChain& chain, uint64_t entry) { return chain.labels[entry].labelIndex; }
uint32_t Unknown(const ClassificationChain& chain) { return static_cast<uint32_t>(chain.unknownLabel); }

// First support vector of every class, and the count of support vectors.
void ClassStarts(const ClassificationChain& chain, uint64_t* starts) {
    // A running total: class counts 3, 5 and 2 give the starts 0, 3 and 8. The support vectors
    // must therefore be stored class by class, in label order.
    uint64_t start = 0;
    for (uint64_t i = 0; i < chain.labelCount; ++i) {
        starts[i] = start;
        start += chain.classSupportVectorCounts[i];
    }
}

// The class whose votes equal k - 1, when exactly one has them.
uint32_t Winner(const ClassificationChain& chain, const uint64_t* votes) {
    // Each class takes part in k - 1 pairs, so k - 1 votes means it won all of them. With k = 3,
    // votes 2, 1, 0 give class 0, while 1, 1, 1 give the unknown label. Counting the winners
    // matters for the two-detector voting, where one pair can vote for both of its classes.
    const uint64_t k = chain.labelCount;
    uint64_t winners = 0;
    uint64_t winner = 0;
    for (uint64_t i = 0; i < k; ++i) {
        if (votes[i] == k - 1) {
            ++winners;
            winner = i;
        }
    }
    return winners == 1 ? LabelOf(chain, winner) : Unknown(chain);
}

// Most labels a voting decision counts on its stack.
constexpr uint64_t MaxVotingLabels = 256;

}  // namespace
}  // namespace classification_chain

// The range test comes before the table access, so an unknown type yields null instead of a read
// past the table.
KernelFunction InferenceKernel(int32_t kernelType) noexcept {
    return IsKnownKernelType(kernelType) ? classification_chain::InferenceKernels[kernelType] : nullptr;
}

void KernelRange(KernelFunction kernel, const ClassificationChain& chain, const FeatureVector& x, uint64_t first,
                 uint64_t count, float* out) {
    // The batch path is taken only when the kernel is the one belonging to the chain's type and
    // the whole range lies inside the support vectors. Otherwise the given kernel is called one
    // vector at a time.
    if (kernel == InferenceKernel(chain.kernelType) && first + count <= chain.supportVectors.size()) {
        KernelValues(chain.kernelType, x, chain.supportVectors.data() + first, count, chain.gamma, out);
        return;
    }
    for (uint64_t k = 0; k < count; ++k) {
        // The output is relative to the range: with first = 8, support vector 8 goes to out[0].
        kernel(chain, x, first + k, out + k);
    }
}

ZUL_FMA_CLONES uint32_t DecideTwoClass(const ClassificationChain& chain, const float* kernelValues) {
    // The offset enters as the start value of the tail, so it is subtracted once. A sum of 0.7
    // with offset 1.0 gives -0.3 and so entry 1. The sign bit is tested, not D < 0: +0 selects
    // entry 0 and -0 selects entry 1.
    const float D = classification_chain::SumAroundTail(chain.coefficientRows[0][0], kernelValues,
                                                        chain.supportVectorCount, -chain.rho[0][0], false);
    return classification_chain::LabelOf(chain, std::signbit(D) ? 1 : 0);
}

ZUL_FMA_CLONES uint32_t DecideOneClass(const ClassificationChain& chain, const float* kernelValues) {
    using namespace classification_chain;
    // The label's weight scales the offset, so a larger weight moves a positive threshold up and
    // makes the class harder to accept. With offset 0.4 and weight 2 the sum must reach 0.8.
    const float threshold = chain.rho[0][0] * chain.labels[0].weight;
    const float D = SumAroundTail(chain.coefficientRows[0][0], kernelValues, chain.supportVectorCount, -threshold,
                                  false);
    return std::signbit(D) ? Unknown(chain) : LabelOf(chain, 0);
}

ZUL_FMA_CLONES uint32_t DecideRegression(const ClassificationChain& chain, const float* kernelValues) {
    // The return type is shared with the label decisions, so the predicted float travels as its
    // bit pattern. A caller must not read it as a label index.
    return FloatBits(classification_chain::SumThenTail(chain.coefficientRows[0][0], kernelValues,
                                                       chain.supportVectorCount, chain.rho[0][0]));
}

ZUL_FMA_CLONES uint32_t DecideOneAgainstOne(const ClassificationChain& chain, const float* kernelValues) {
    using namespace classification_chain;
    const uint64_t k = chain.labelCount;
    // One class has no pairs and no coefficient rows, so the answer is given before any table is
    // read.
    if (k == 1) {
        return LabelOf(chain, 0);
    }
    // Fixed stack arrays, so a decision allocates nothing. SetModel refuses more than
    // MaxVotingLabels labels, which keeps the indices within them.
    uint64_t starts[MaxVotingLabels];
    uint64_t votes[MaxVotingLabels] = {};
    ClassStarts(chain, starts);
    const uint64_t* counts = chain.classSupportVectorCounts;
    // Numbers the pairs in loop order, which the offsets must follow: for k = 3, (0,1) is 0, (0,2)
    // is 1 and (1,2) is 2.
    uint64_t p = 0;
    for (uint64_t i = 0; i < k; ++i) {
        for (uint64_t j = i + 1; j < k; ++j, ++p) {
            // A support vector has k - 1 coefficients, one for each other class, and its own class
            // is skipped. So class i's vectors use row j - 1 against j, and class j's use row i
            // against i. For the pair (0,2) that is row 1 for class 0 and row 0 for class 2.
            const float* rowI = chain.coefficientRows[0][j - 1];
            const float* rowJ = chain.coefficientRows[0][i];
            const float partI =
                SumAroundTail(rowI + starts[i], kernelValues + starts[i], counts[i], 0.0f, true);
            const float partJ =
                SumAroundTail(rowJ + starts[j], kernelValues + starts[j], counts[j], -chain.rho[0][p], false);
            // The pair's offset is already in partJ, while partI started from zero, so it counts
            // once.
            const float D = partJ + partI;
            // Exactly one vote per pair: j gets it when the sign bit is set, i otherwise.
            ++votes[std::signbit(D) ? j : i];
        }
    }
    return Winner(chain, votes);
}

ZUL_FMA_CLONES uint32_t DecideTwoDetector(const ClassificationChain& chain, const float* kernelValues) {
    using namespace classification_chain;
    const uint64_t l = chain.supportVectorCount;
    // Each label has its own detector: a coefficient set, an offset and a weight. Both detectors
    // sum over all support vectors, not just those of their label.
    const float threshold1 = chain.rho[0][0] * chain.labels[0].weight;
    const float threshold2 = chain.rho[1][0] * chain.labels[1].weight;
    const bool negative1 =
        std::signbit(SumAroundTail(chain.coefficientRows[0][0], kernelValues, l, -threshold1, false));
    const bool negative2 =
        std::signbit(SumAroundTail(chain.coefficientRows[1][0], kernelValues, l, -threshold2, false));
    // A label is returned only when one detector accepts and the other refuses. If both accept or
    // both refuse, the window stays unknown.
    if (!negative1 && negative2) {
        return LabelOf(chain, 0);
    }
    if (negative1 && !negative2) {
        return LabelOf(chain, 1);
    }
    return Unknown(chain);
}

ZUL_FMA_CLONES uint32_t DecideTwoDetectorVoting(const ClassificationChain& chain, const float* kernelValues) {
    using namespace classification_chain;
    const uint64_t k = chain.labelCount;
    // With one class, k - 1 is 0, and Winner would accept that class with no votes at all.
    // Returning here makes it unknown instead.
    if (k < 2) {
        return Unknown(chain);
    }
    uint64_t starts[MaxVotingLabels];
    uint64_t votes[MaxVotingLabels] = {};
    ClassStarts(chain, starts);
    const uint64_t* counts = chain.classSupportVectorCounts;
    // Sums one class's support vectors with one row of one coefficient set. No offset goes in
    // here, because the weighted offset is applied between the two parts of a pair.
    auto part = [&](int set, uint64_t row, uint64_t cls) {
        return SumThenTail(chain.coefficientRows[set][row] + starts[cls], kernelValues + starts[cls], counts[cls],
                           0.0f);
    };
    uint64_t p = 0;
    for (uint64_t i = 0; i < k; ++i) {
        for (uint64_t j = i + 1; j < k; ++j, ++p) {
            // Set 0 scores the pair for class i and set 1 for class j, each with that class's own
            // weight. The rows follow the same layout as in DecideOneAgainstOne.
            const float Di = (part(0, j - 1, i) - chain.labels[i].weight * chain.rho[0][p]) + part(0, i, j);
            // The two tests are independent, so a pair can give no vote, one or two. A score of
            // exactly zero gives none, while NaN counts as a vote.
            if (Di > 0.0f || std::isnan(Di)) {
                ++votes[i];
            }
            const float Dj = (part(1, j - 1, i) - chain.labels[j].weight * chain.rho[1][p]) + part(1, i, j);
            if (Dj > 0.0f || std::isnan(Dj)) {
                ++votes[j];
            }
        }
    }
    return Winner(chain, votes);
}

// Only types 0, 1 and 5 look at the label count: two labels need one comparison, other counts go
// through voting. An unknown type gives null.
DecisionFunction DecisionFor(int32_t svmType, uint64_t labelCount) noexcept {
    switch (svmType) {
        case 0:
        case 1:
            return labelCount == 2 ? DecideTwoClass : DecideOneAgainstOne;
        case 2:
            return DecideOneClass;
        case 3:
        case 4:
            return DecideRegression;
        case 5:
            return labelCount == 2 ? DecideTwoDetector : DecideTwoDetectorVoting;
        default:
            return nullptr;
    }
}

const char* ChainBindResultText(ChainBindResult result) noexcept {
    switch (result) {
        case ChainBindResult::Bound:
            return "bound";
        case ChainBindResult::MissingModel:
            return "no model";
        case ChainBindResult::UnknownLabel:
            return "a label of the model is not a label of the job";
        case ChainBindResult::UnsupportedSvmType:
            return "the model's SVM type cannot classify";
        case ChainBindResult::UnsupportedKernelType:
            return "the model's kernel type is unknown";
        case ChainBindResult::UnsupportedPixelType:
            return "the model's pixel type is unknown";
        case ChainBindResult::InconsistentModel:
            return "the model's counts and arrays do not match";
        case ChainBindResult::OutOfMemory:
            return "out of memory";
    }
    // Reached only by a value outside the enumeration, since every enumerator returns above.
    return "unknown";
}

// Checks first, then builds the tables in locals, and assigns members only when nothing can fail
// any more. Any result but Bound leaves the chain as it was.
ChainBindResult ClassificationChain::SetModel(const SharedPtr<ModelParameters>& boundModel,
                                              const IChainLabelSource& labelSource, int32_t unknown) {
    if (!boundModel) {
        return ChainBindResult::MissingModel;
    }
    const ModelParameters& m = *boundModel;
    const TrainParameters& parameters = m.trainParameters;
    const uint64_t k = m.labels.size();
    const uint64_t l = m.supportVectorCount;

    if (parameters.svmType != 1 && parameters.svmType != 2 && parameters.svmType != ModelParameters::TwoSetSvmType) {
        return ChainBindResult::UnsupportedSvmType;
    }
    if (!IsKnownKernelType(parameters.kernelType)) {
        return ChainBindResult::UnsupportedKernelType;
    }
    if (parameters.pixelType != 0 && parameters.pixelType != 1) {
        return ChainBindResult::UnsupportedPixelType;
    }

    // Every count must be backed by its array: the stages and decisions read
    // them without further checks.
    const int sets = parameters.svmType == ModelParameters::TwoSetSvmType ? 2 : 1;
    const uint64_t d = m.featureCount;
    // The test for zero keeps the unsigned k - 1 from wrapping. With k = 4 there are 3 rows and 6
    // pairs.
    const uint64_t rows = k == 0 ? 0 : k - 1;
    const uint64_t pairs = k * rows / 2;
    // One-class, two-class and two-detector decisions read row 0 and offset 0.
    const uint64_t neededRows = parameters.svmType == 2 || k == 2 ? 1 : rows;
    const uint64_t neededOffsets = parameters.svmType == 2 || k == 2 ? 1 : pairs;
    // Strides are in bytes and must be whole floats, hence the division by 4. The last vector
    // needs only its d values, not a full stride: 3 vectors with stride 64 and d = 10 need 2 * 16
    // + 10 = 42 floats. The test for l == 0 comes first because l - 1 would wrap.
    bool consistent = k >= 1 && k <= classification_chain::MaxVotingLabels && m.supportVectorsPerLabel.size() == k &&
                      d != 0 && parameters.xCellSize >= 2 && parameters.yCellSize >= 2 && l <= UINT32_MAX &&
                      m.supportVectorStride % 4 == 0 && m.supportVectorStride / 4 >= d &&
                      m.coefficientStride % 4 == 0 && m.coefficientStride / 4 >= l &&
                      (l == 0 || m.supportVectors.Count() >= (l - 1) * (m.supportVectorStride / 4) + d);
    uint64_t total = 0;
    for (uint64_t count : m.supportVectorsPerLabel) {
        total += count;
    }
    // The class counts must add up to the support vector count; otherwise the starts from
    // ClassStarts would lead past the kernel values.
    consistent = consistent && total == l;
    for (int s = 0; s < sets && consistent; ++s) {
        consistent = m.rho[s].size() >= neededOffsets &&
                     (neededRows == 0 || (l != 0 && m.coefficients[s].Count() >=
                                                        (neededRows - 1) * (m.coefficientStride / 4) + l));
    }
    if (!consistent) {
        return ChainBindResult::InconsistentModel;
    }

    std::vector<LabelEntry> table;
    std::vector<const float*> rowTables[2];
    std::vector<FeatureVector> vectors;
    try {
        table.reserve(k);
        for (int32_t label : m.labels) {
            float openness = 0.0f;
            if (!labelSource.FindLabel(label, openness)) {
                return ChainBindResult::UnknownLabel;
            }
            // The weight is -log2(1 - openness): 0.5 gives 1 and leaves the offset unchanged, 0.75
            // gives 2 and doubles it.
            table.push_back(LabelEntry{static_cast<uint32_t>(label), -std::log2(1.0f - openness)});
        }
        for (int s = 0; s < sets; ++s) {
            rowTables[s].assign(rows, nullptr);
            // Rows that the coefficient array does not fully back keep their null pointer.
            for (uint64_t j = 0; j < rows && m.coefficients[s].Count() >= j * (m.coefficientStride / 4) + l; ++j) {
                rowTables[s][j] = m.coefficients[s].Data() + j * (m.coefficientStride / 4);
            }
        }
        vectors.resize(l);
    } catch (const std::bad_alloc&) {
        return ChainBindResult::OutOfMemory;
    }
    for (uint64_t i = 0; i < l; ++i) {
        // Each entry borrows its d values from the model's array; nothing is copied. The loop
        // allocates nothing, so it can stand outside the try block.
        vectors[i] = FeatureVector{d, 0, m.supportVectors.Data() + i * (m.supportVectorStride / 4)};
    }

    svmType = parameters.svmType;
    kernelType = parameters.kernelType;
    gamma = m.gamma;
    labelCount = k;
    supportVectorCount = l;
    // This pointer and the offsets below point into the model's own arrays. The reference stored
    // in model keeps them alive, and the arrays must not be resized while a chain is bound to
    // them.
    classSupportVectorCounts = m.supportVectorsPerLabel.data();
    rho[0] = m.rho[0].data();
    rho[1] = sets == 2 ? m.rho[1].data() : nullptr;
    unknownLabel = unknown;
    labels = std::move(table);
    coefficientRows[0] = std::move(rowTables[0]);
    coefficientRows[1] = std::move(rowTables[1]);
    supportVectors = std::move(vectors);
    // Reads the kernelType member, and the next line the svmType member, so both must be assigned
    // before this point.
    kernel = InferenceKernel(kernelType);
    decide = DecisionFor(svmType, k);
    model = boundModel;
    return ChainBindResult::Bound;
}

ChainBindResult ClassificationChain::Bind(const SharedPtr<ModelParameters>& model,
                                          const IChainLabelSource& labelSource, int32_t unknownLabel,
                                          SharedPtr<ClassificationChain>& chain) {
    // Binding fills a new object, so whoever still uses the previous chain sees no change. The
    // caller's pointer is replaced only on Bound and keeps its old value after a failure.
    SharedPtr<ClassificationChain> fresh = MakeShared<ClassificationChain>();
    if (!fresh) {
        return ChainBindResult::OutOfMemory;
    }
    const ChainBindResult result = fresh->SetModel(model, labelSource, unknownLabel);
    if (result == ChainBindResult::Bound) {
        chain = fresh;
    }
    return result;
}

}  // namespace ORK710_NS
