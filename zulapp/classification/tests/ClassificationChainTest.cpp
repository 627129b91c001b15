// The classification chain: binding a model (and refusing one that does not
// fit), the kernel table, the six decisions with their edge cases against a
// reference of the summation rules, and a serial run of a small model over
// synthetic images against features computed from the formulas.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "ClassificationChain.hpp"
#include "ClassificationReference.hpp"
#include "InferenceContexts.hpp"
#include "SerialClassification.hpp"
#include "SvmKernels.hpp"
#include "SvmMath.hpp"

namespace classification_chain_test {

using namespace ORK710_NS;
using namespace classificationtest;

namespace {


// Each case changes the same accepted model, so the expected result belongs to that change alone.
// For example, perLabel {1, 2} adds up to 3 while supportVectorCount says 2. The first case leaves
// the model as it is and proves that the base itself binds.
TEST(ClassificationChainBinding, RefusesModelsThatDoNotFit) {
    // The job has no label 2, which the case with labels {0, 2} relies on. Label 3 must stay,
    // because the one-class case names it and has to be refused for its missing coefficient row,
    // not for an unknown label.
    const Labels labels({{0, 0.5f}, {1, 0.5f}, {3, 0.25f}});
    auto base = [] {
        ModelSpec spec;
        spec.coefficients[0] = {{1.0f, -1.0f}};
        return spec;
    };
    struct Case {
        const char* what;
        // A plain function pointer, so the lambdas in the table cannot capture anything.
        void (*change)(ModelSpec&);
        ChainBindResult expected;
    } cases[] = {
        {"a good model", [](ModelSpec&) {}, ChainBindResult::Bound},
        {"C-SVC", [](ModelSpec& s) { s.svmType = 0; }, ChainBindResult::UnsupportedSvmType},
        {"epsilon-SVR", [](ModelSpec& s) { s.svmType = 3; }, ChainBindResult::UnsupportedSvmType},
        {"nu-SVR", [](ModelSpec& s) { s.svmType = 4; }, ChainBindResult::UnsupportedSvmType},
        {"SVM type 6", [](ModelSpec& s) { s.svmType = 6; }, ChainBindResult::UnsupportedSvmType},
        {"kernel type 7", [](ModelSpec& s) { s.kernelType = 7; }, ChainBindResult::UnsupportedKernelType},
        {"kernel type -1", [](ModelSpec& s) { s.kernelType = -1; }, ChainBindResult::UnsupportedKernelType},
        {"pixel type 2", [](ModelSpec& s) { s.pixelType = 2; }, ChainBindResult::UnsupportedPixelType},
        {"a label the job does not have", [](ModelSpec& s) { s.labels = {0, 2}; }, ChainBindResult::UnknownLabel},
        {"per-label counts that do not add up", [](ModelSpec& s) { s.perLabel = {1, 2}; s.supportVectorCount = 2; },
         ChainBindResult::InconsistentModel},
        {"per-label counts for another label count", [](ModelSpec& s) { s.perLabel = {2}; },
         ChainBindResult::InconsistentModel},
        {"no coefficient row", [](ModelSpec& s) { s.coefficients[0].clear(); }, ChainBindResult::InconsistentModel},
        {"no offset", [](ModelSpec& s) { s.rho[0].clear(); }, ChainBindResult::InconsistentModel},
        {"two-detector without its second set", [](ModelSpec& s) { s.svmType = 5; },
         ChainBindResult::InconsistentModel},
        {"cells of one pixel", [](ModelSpec& s) { s.cell = 1; s.rows = 4; s.columns = 4; },
         ChainBindResult::InconsistentModel},
        {"no labels", [](ModelSpec& s) { s.labels.clear(); s.perLabel.clear(); s.coefficients[0].clear(); },
         ChainBindResult::InconsistentModel},
        {"one-class with one label and no coefficient row",
         [](ModelSpec& s) { s.svmType = 2; s.labels = {3}; s.perLabel = {2}; s.coefficients[0].clear(); },
         ChainBindResult::InconsistentModel},
    };
    for (const Case& c : cases) {
        // A fresh spec for each case keeps one change from reaching the next.
        ModelSpec spec = base();
        c.change(spec);
        SharedPtr<ClassificationChain> chain;
        EXPECT_EQ(ClassificationChain::Bind(BuildModel(spec), labels, -1, chain), c.expected) << c.what;
        // A refusal must leave the chain pointer empty, so callers can test either the result or
        // the pointer.
        EXPECT_EQ(static_cast<bool>(chain), c.expected == ChainBindResult::Bound) << c.what;
    }
    SharedPtr<ClassificationChain> chain;
    EXPECT_EQ(ClassificationChain::Bind(SharedPtr<ModelParameters>(), labels, -1, chain),
              ChainBindResult::MissingModel);
    EXPECT_STRNE(ChainBindResultText(ChainBindResult::UnknownLabel), "");
}

TEST(ClassificationChainBinding, LabelTableAndWeights) {
    const Labels labels({{1, 0.5f}, {3, 0.0f}, {4, 0.9f}, {5, 1.0f}});
    ModelSpec spec;
    spec.labels = {3, 1};
    spec.coefficients[0] = {{1.0f, -1.0f}};
    SharedPtr<ClassificationChain> chain;
    ASSERT_EQ(ClassificationChain::Bind(BuildModel(spec), labels, -1, chain), ChainBindResult::Bound);
    ASSERT_EQ(chain->labels.size(), 2u);
    EXPECT_EQ(chain->labels[0].labelIndex, 3u);  // the model's order, not the job's
    EXPECT_EQ(chain->labels[0].weight, 0.0f);
    EXPECT_EQ(chain->labels[1].weight, 1.0f);
    EXPECT_EQ(chain->decide, &DecideTwoClass);
    EXPECT_EQ(chain->unknownLabel, -1);
    EXPECT_EQ(chain->supportVectors[1].count, 112u);
    // All coefficients zero with rho 0: D = +0, label entry 0.
    const float kernels[2] = {0.5f, 0.25f};
    EXPECT_EQ(chain->decide(*chain, kernels), 3u);

    spec.labels = {4, 5};
    // Binding into a pointer that already holds a chain replaces it, so the checks below see the
    // new labels.
    ASSERT_EQ(ClassificationChain::Bind(BuildModel(spec), labels, -1, chain), ChainBindResult::Bound);
    EXPECT_NEAR(chain->labels[0].weight, 3.321928f, 1e-5f);
    EXPECT_EQ(chain->labels[1].weight, std::numeric_limits<float>::infinity());

    // The decision chosen by SVM type and label count.
    EXPECT_EQ(DecisionFor(1, 3), &DecideOneAgainstOne);
    // A single label also goes to the voting decision; with two labels type 1 gets DecideTwoClass,
    // as checked on the bound chain above.
    EXPECT_EQ(DecisionFor(1, 1), &DecideOneAgainstOne);
    EXPECT_EQ(DecisionFor(2, 2), &DecideOneClass);
    // DecisionFor knows more types than Bind accepts: type 4 has a decision here, although a model
    // of that type is refused with UnsupportedSvmType.
    EXPECT_EQ(DecisionFor(4, 2), &DecideRegression);
    EXPECT_EQ(DecisionFor(5, 2), &DecideTwoDetector);
    EXPECT_EQ(DecisionFor(5, 4), &DecideTwoDetectorVoting);
    EXPECT_EQ(DecisionFor(6, 2), nullptr);
}

// The chain's kernel of each type is that type's kernel between the vector
// and the support vector, with the model's gamma.
TEST(ClassificationChainKernels, TableFollowsTheKernelTypes) {
    const Labels labels({{0, 0.5f}, {1, 0.5f}});
    std::mt19937 random(5);
    std::uniform_real_distribution<float> value(0.0f, 1.0f);
    std::vector<std::vector<float>> vectors(2, std::vector<float>(112));
    std::vector<float> x(112);
    for (auto& v : vectors) {
        for (float& f : v) {
            f = value(random);
        }
    }
    for (float& f : x) {
        f = value(random);
    }
    // The feature vector points into x, so x must neither be resized nor destroyed while vx is in
    // use.
    const FeatureVector vx{x.size(), 0, x.data()};
    for (int32_t type = 0; type < KernelTypeCount; ++type) {
        ModelSpec spec;
        spec.kernelType = type;
        spec.gamma = 0.03125f;
        spec.supportVectors = vectors;
        spec.coefficients[0] = {{1.0f, -1.0f}};
        SharedPtr<ClassificationChain> chain;
        ASSERT_EQ(ClassificationChain::Bind(BuildModel(spec), labels, -1, chain), ChainBindResult::Bound);
        for (uint64_t i = 0; i < 2; ++i) {
            float out = -1.0f;
            chain->kernel(*chain, vx, i, &out);
            FeatureVector sv{vectors[i].size(), 0, vectors[i].data()};
            // Comparing the bits is stricter than comparing floats: a last-place rounding
            // difference fails, and so does -0 against +0, which == would accept.
            EXPECT_EQ(FloatBits(out), FloatBits(KernelValue(type, vx, sv, 0.03125f))) << "type " << type;
            EXPECT_NE(chain->supportVectors[i].data, vectors[i].data());  // the model's copy
        }
    }
}

// The kernel stage takes support vectors two at a time: the serial stage and
// two threads sharing it from opposite ends give, for even and odd counts,
// every value of one kernel call per support vector; a kernel function that
// is not the chain's own is still called once per support vector.
int customKernelCalls = 0;
// Ignores both the chain and the vector and returns index + 0.5, so each output shows which index
// it was computed for. The counter is a plain int, so this kernel may only run on one thread at a
// time.
void IndexKernel(const ClassificationChain&, const FeatureVector&, uint64_t index, float* out) {
    *out = static_cast<float>(index) + 0.5f;
    ++customKernelCalls;
}

// The expected values come from one kernel call per support vector. The serial stage and the pair
// of threads must then reproduce them bit for bit, so handling two vectors at once or splitting
// the work may not change any rounding.
TEST(ClassificationChainKernels, StagesTakeSupportVectorsInPairsWithTheValuesOfSingleCalls) {
    const Labels labels({{0, 0.5f}, {1, 0.5f}});
    std::mt19937 random(17);
    std::uniform_real_distribution<float> value(0.0f, 1.0f);
    for (int32_t type : {2, 4, 6}) {
        // 1 has no pair at all, 2 and 8 divide into pairs, and 3 and 5 leave one support vector
        // over.
        for (uint64_t l : {1, 2, 3, 5, 8}) {
            // One class: any count of support vectors.
            ModelSpec spec;
            spec.svmType = 2;
            spec.kernelType = type;
            spec.gamma = 0.03125f;
            spec.labels = {0};
            spec.perLabel = {l};
            spec.supportVectors.assign(l, std::vector<float>(112));
            for (auto& v : spec.supportVectors) {
                for (float& f : v) {
                    f = value(random);
                }
            }
            spec.coefficients[0] = {std::vector<float>(l, 1.0f)};
            SharedPtr<ClassificationChain> chain;
            ASSERT_EQ(ClassificationChain::Bind(BuildModel(spec), labels, -1, chain), ChainBindResult::Bound);
            std::vector<float> x(112), zeros(112, 0.0f), sum(112);
            for (float& f : x) {
                f = value(random);
            }
            const FeatureVector vx{x.size(), 0, x.data()};
            const FeatureVector vzero{zeros.size(), 0, zeros.data()};
            FeatureVector vsum{sum.size(), 0, sum.data()}, vsum2 = vsum;
            std::vector<float> expected(l);
            for (uint64_t i = 0; i < l; ++i) {
                chain->kernel(*chain, vx, i, &expected[i]);
            }
            // Returns false at the first value whose bits differ from the single-call result.
            const auto same = [&](const std::vector<float>& got) {
                for (uint64_t i = 0; i < l; ++i) {
                    if (FloatBits(got[i]) != FloatBits(expected[i])) {
                        return false;
                    }
                }
                return true;
            };

            // Starting from -1 makes a slot that the stage never wrote visible in the comparison.
            std::vector<float> serialValues(l, -1.0f);
            hidden_impl::SingleThreadSVMContextImpl<true> serial;
            ASSERT_EQ(serial.Run(chain->kernel, *chain, serialValues.data(), vx, nullptr), 0);
            EXPECT_TRUE(same(serialValues)) << "type " << type << ", " << l << " support vectors";
            EXPECT_EQ(serial.GetProcessedCount(), l);

            // x + 0 is x: each thread's sum is the vector of the serial stage.
            std::vector<float> sum2(112);
            // vsum2 was copied from vsum and still points at sum. Each thread writes its own sum,
            // so sharing one array would be a data race.
            vsum2.data = sum2.data();
            // Which thread takes which support vectors depends on timing, so the split is tried
            // several times with new contexts and a new value array.
            for (int round = 0; round < 10; ++round) {
                std::vector<float> values(l, -1.0f);
                // The cursors start just outside the range, as in CreateThreadContexts: the
                // straight side at l, one past the last index, and the reverse side at -1, one
                // before the first. The two are linked before either thread starts.
                hidden_impl::SVMContextImpl<true, false> straight(static_cast<int64_t>(l));
                hidden_impl::SVMContextImpl<true, true> reverse(-1);
                LinkPair(straight.Context(), reverse.Context());
                std::atomic<int> ready{0};
                const auto run = [&](AbstractSVMContext& side, const FeatureVector& own, const FeatureVector& other,
                                     FeatureVector& into) {
                    // Each thread reports in and waits for the other. Without this the first
                    // thread could finish all the support vectors before the second had started,
                    // and the sharing would go untested.
                    ready.fetch_add(1);
                    while (ready.load() < 2) {
                        std::this_thread::yield();
                    }
                    // EXPECT rather than ASSERT: a failed ASSERT would leave only this lambda, not
                    // the test.
                    EXPECT_EQ(side.Run(chain->kernel, *chain, values.data(), own, other, into, nullptr), 0);
                };
                std::thread a([&] { run(straight, vx, vzero, vsum); });
                std::thread b([&] { run(reverse, vzero, vx, vsum2); });
                a.join();
                b.join();
                ASSERT_TRUE(same(values)) << "type " << type << ", " << l << " support vectors, round " << round;
                // The counts must add up to l exactly. A larger sum would mean that both sides
                // counted the same support vector, a smaller one that some were not counted.
                ASSERT_EQ(straight.GetProcessedCount() + reverse.GetProcessedCount(), l);
            }
        }
    }
    // Any other kernel function: one call per support vector, in order.
    ModelSpec spec;
    spec.perLabel = {2, 3};
    spec.coefficients[0] = {std::vector<float>(5, 1.0f)};
    SharedPtr<ClassificationChain> chain;
    ASSERT_EQ(ClassificationChain::Bind(BuildModel(spec), labels, -1, chain), ChainBindResult::Bound);
    std::vector<float> x(112, 0.25f), values(5, -1.0f);
    hidden_impl::SingleThreadSVMContextImpl<false> serial;
    // The counter is global, so it is cleared right before the run whose calls are counted.
    customKernelCalls = 0;
    ASSERT_EQ(serial.Run(IndexKernel, *chain, values.data(), FeatureVector{x.size(), 0, x.data()}, nullptr), 0);
    EXPECT_EQ(customKernelCalls, 5);
    EXPECT_EQ(values, (std::vector<float>{0.5f, 1.5f, 2.5f, 3.5f, 4.5f}));
}

// ---- decisions ----

// Σ c·K over n values: lane (i mod 16) / 4 over whole blocks, then the tail
// from start with four-lane partial sums; combined around or after the tail.
struct ReferenceRange {
    // In each block of 16, products 0 to 3 are chained into lane 0, 4 to 7 into lane 1, and so on
    // up to 12 to 15 in lane 3.
    float lanes[4] = {0, 0, 0, 0};
    std::vector<float> tailProducts;  // as (c, K) pairs, fused when added
    std::vector<std::pair<float, float>> tail;
};

// Splits the sum without finishing it: for n = 21 the first 16 products go into the lanes and the
// other 5 are kept as pairs. The tail stays unsummed because the decisions differ in the value it
// starts from, and that changes the rounding.
ReferenceRange ReferenceLanes(const float* c, const float* K, uint64_t n) {
    ReferenceRange range;
    const uint64_t whole = n - n % 16;
    for (uint64_t i = 0; i < whole; ++i) {
        range.lanes[(i % 16) / 4] = std::fma(c[i], K[i], range.lanes[(i % 16) / 4]);
    }
    for (uint64_t i = whole; i < n; ++i) {
        range.tail.push_back({c[i], K[i]});
    }
    return range;
}

// Adds the tail in groups of four, then one by one: five pairs give one product per lane, the
// lanes are added in pairs, and the fifth product is fused onto that sum. With fromZero the start
// is ignored. Passing a start of 0 instead would not be the same, because 0 + -0 is +0 and the
// sign bit of the sum can decide the label.
float ReferenceTail(const ReferenceRange& range, float start, bool fromZero) {
    const uint64_t n = range.tail.size();
    const uint64_t whole = n - n % 4;
    float lane[4] = {0, 0, 0, 0};
    for (uint64_t i = 0; i < whole; ++i) {
        lane[i % 4] = std::fma(range.tail[i].first, range.tail[i].second, lane[i % 4]);
    }
    float sum = start;
    if (whole != 0) {
        sum = fromZero ? (lane[0] + lane[1]) + (lane[2] + lane[3]) : start + ((lane[0] + lane[1]) + (lane[2] + lane[3]));
    } else if (fromZero) {
        sum = 0.0f;
    }
    for (uint64_t i = whole; i < n; ++i) {
        sum = std::fma(range.tail[i].first, range.tail[i].second, sum);
    }
    return sum;
}

// The order of the additions is part of the reference: lanes 0 and 1, then the tail with its start
// value, then lanes 2 and 3. Another grouping could round differently and flip the sign of a sum
// close to zero.
float ReferenceAround(const float* c, const float* K, uint64_t n, float start, bool fromZero) {
    const ReferenceRange range = ReferenceLanes(c, K, n);
    return ((range.lanes[0] + range.lanes[1]) + ReferenceTail(range, start, fromZero)) +
           (range.lanes[2] + range.lanes[3]);
}

// A chain filled by hand for the decisions: k classes of the given sizes.
struct DecisionFixture {
    // The chain holds pointers into the vectors below. A copied fixture would still point into the
    // original, and a test that assigns a whole vector must set the chain's pointer again.
    ClassificationChain chain;
    std::vector<uint64_t> counts;
    std::vector<std::vector<float>> rows[2];
    std::vector<float> rho[2];
    std::vector<float> kernels;

    DecisionFixture(std::vector<uint64_t> classSizes, uint32_t seed, bool twoSets = false) : counts(std::move(classSizes)) {
        std::mt19937 random(seed);
        std::uniform_real_distribution<float> value(-1.0f, 1.0f);
        const uint64_t k = counts.size();
        uint64_t l = 0;
        for (uint64_t n : counts) {
            l += n;
        }
        for (int s = 0; s < (twoSets ? 2 : 1); ++s) {
            // There are k - 1 rows with one coefficient per support vector, so four classes get
            // three rows. A single class still gets one row.
            rows[s].assign(k > 1 ? k - 1 : 1, std::vector<float>(l));
            for (auto& row : rows[s]) {
                for (float& f : row) {
                    f = value(random);
                }
            }
            // One offset per pair of classes and one spare, so that a single class, which has no
            // pairs, still has an offset to read. Four classes get 6 + 1.
            rho[s].resize(k * (k - 1) / 2 + 1);
            for (float& f : rho[s]) {
                f = value(random);
            }
            for (auto& row : rows[s]) {
                chain.coefficientRows[s].push_back(row.data());
            }
            chain.rho[s] = rho[s].data();
        }
        kernels.resize(l);
        for (float& f : kernels) {
            // Maps the range from -1 to 1 onto 0 to 1.
            f = value(random) * 0.5f + 0.5f;
        }
        chain.labelCount = k;
        chain.supportVectorCount = l;
        chain.classSupportVectorCounts = counts.data();
        chain.unknownLabel = -1;
        for (uint64_t i = 0; i < k; ++i) {
            // Labels start at 10, so a decision that returned the position instead of the label
            // index would be noticed.
            chain.labels.push_back({static_cast<uint32_t>(10 + i), 1.0f});
        }
    }
};

TEST(Decisions, TwoClassOneClassAndRegressionFollowTheSums) {
    // The sizes reach each part of the summation: 0 leaves just the offset, 1 and 3 only single
    // products, 4 one group of four, 16 one full block, and 21 a block, a group and a single
    // product.
    for (uint64_t l : {0, 1, 3, 4, 7, 16, 17, 21, 40, 100}) {
        DecisionFixture f({l / 2, l - l / 2}, static_cast<uint32_t>(l));
        const float* c = f.rows[0][0].data();
        const float D = ReferenceAround(c, f.kernels.data(), l, -f.rho[0][0], false);
        // A clear sign bit picks the first label, 10, and a set one the second, 11.
        EXPECT_EQ(DecideTwoClass(f.chain, f.kernels.data()), std::signbit(D) ? 11u : 10u) << l;
        // A weight of 1 would hide whether the offset is multiplied by it. The regression below
        // runs with the same 0.75 and must not use it.
        f.chain.labels[0].weight = 0.75f;
        const float one = ReferenceAround(c, f.kernels.data(), l, -(f.rho[0][0] * 0.75f), false);
        EXPECT_EQ(DecideOneClass(f.chain, f.kernels.data()), std::signbit(one) ? 0xFFFFFFFFu : 10u) << l;
        const ReferenceRange range = ReferenceLanes(c, f.kernels.data(), l);
        // Regression adds up in another order: all four lanes first, then minus the offset, then
        // the tail. It returns the bits of the float in place of a label.
        const float regression =
            ReferenceTail(range, ((range.lanes[0] + range.lanes[1]) + (range.lanes[2] + range.lanes[3])) - f.rho[0][0], false);
        EXPECT_EQ(DecideRegression(f.chain, f.kernels.data()), FloatBits(regression)) << l;
    }
}

TEST(Decisions, SignedZeroChoosesTheLabel) {
    // 16 products each rounding to -0 (or +0): every lane is that zero.
    DecisionFixture f({8, 8}, 1);
    // The exact product, 1e-60 in size, is far below the smallest float, about 1.4e-45, so it
    // rounds to a zero that keeps its sign. The fused step matters: fma(1e-30, -1e-30, +0) gives
    // -0, while a separate multiply and add would give +0 + -0 = +0 and so the other label.
    std::fill(f.rows[0][0].begin(), f.rows[0][0].end(), 1e-30f);
    // The start value is then -0, which leaves the sign to the lanes: -0 + -0 stays -0, and +0 +
    // -0 is +0.
    f.rho[0][0] = 0.0f;
    std::fill(f.kernels.begin(), f.kernels.end(), -1e-30f);
    EXPECT_EQ(DecideTwoClass(f.chain, f.kernels.data()), 11u);  // D = -0
    std::fill(f.kernels.begin(), f.kernels.end(), 1e-30f);
    EXPECT_EQ(DecideTwoClass(f.chain, f.kernels.data()), 10u);  // D = +0
}

TEST(Decisions, OneAgainstOneVoting) {
    // Random models: the vote of every pair from the reference sums.
    for (uint32_t seed = 0; seed < 50; ++seed) {
        // The second class always fills at least one block of 16, while the last one is empty for
        // seeds 0, 20 and 40.
        DecisionFixture f({1 + seed % 5, 17 + seed % 3, 4, seed % 20}, seed);
        const uint64_t k = f.counts.size();
        std::vector<uint64_t> starts(k, 0), votes(k, 0);
        for (uint64_t i = 1; i < k; ++i) {
            // Support vectors are stored class by class: sizes 1, 17, 4 start at 0, 1 and 18.
            starts[i] = starts[i - 1] + f.counts[i - 1];
        }
        uint64_t p = 0;
        for (uint64_t i = 0; i < k; ++i) {
            for (uint64_t j = i + 1; j < k; ++j, ++p) {
                // The coefficients of class i against class j stand in row j - 1, and those of
                // class j against class i in row i. The offset of pair p enters the sum of class j
                // only, so the sum of class i starts from zero.
                const float ai = ReferenceAround(f.rows[0][j - 1].data() + starts[i], f.kernels.data() + starts[i],
                                                 f.counts[i], 0.0f, true);
                const float aj = ReferenceAround(f.rows[0][i].data() + starts[j], f.kernels.data() + starts[j],
                                                 f.counts[j], -f.rho[0][p], false);
                ++votes[std::signbit(aj + ai) ? j : i];
            }
        }
        uint32_t expected = 0xFFFFFFFFu;
        for (uint64_t i = 0; i < k; ++i) {
            // A class needs all k - 1 of its pairs. At most one can have them, since any two
            // classes meet in one pair that only one of them wins.
            if (votes[i] == k - 1) {
                expected = static_cast<uint32_t>(10 + i);
            }
        }
        EXPECT_EQ(DecideOneAgainstOne(f.chain, f.kernels.data()), expected) << seed;
    }
    // Each class wins one pair: no label. Class 0 wins both of its pairs.
    DecisionFixture f({1, 1, 1}, 2);
    for (auto& row : f.rows[0]) {
        std::fill(row.begin(), row.end(), 0.0f);
    }
    // With zero coefficients each pair is decided by -rho, in the order 0-1, 0-2, 1-2. Here that
    // gives +1, -1, +1, so the winners are 0, 2 and 1.
    f.rho[0] = {-1.0f, 1.0f, -1.0f};
    // Assigning the vector may move its storage, so the chain's pointer is set again. The single
    // writes below do not need this.
    f.chain.rho[0] = f.rho[0].data();
    EXPECT_EQ(DecideOneAgainstOne(f.chain, f.kernels.data()), 0xFFFFFFFFu);
    // The pairs now go to 0, 0 and 2, which gives class 0 the two votes it needs.
    f.rho[0][1] = -1.0f;
    f.rho[0][2] = 1.0f;
    EXPECT_EQ(DecideOneAgainstOne(f.chain, f.kernels.data()), 10u);
    // With one class there are no pairs and k - 1 is 0, so the class wins without a vote.
    DecisionFixture single({3}, 3);
    EXPECT_EQ(DecideOneAgainstOne(single.chain, single.kernels.data()), 10u);
}

TEST(Decisions, TwoDetectors) {
    DecisionFixture f({3, 2}, 4, true);
    for (int s = 0; s < 2; ++s) {
        // Zero coefficients leave each detector with its negated, weighted offset, so -1 accepts
        // and 1 refuses. Two classes have one row per set, so clearing row 0 is enough.
        std::fill(f.rows[s][0].begin(), f.rows[s][0].end(), 0.0f);
    }
    struct Case {
        float rho0, rho1;
        uint32_t expected;
    } cases[] = {
        {-1.0f, 1.0f, 10u},          // first accepts, second refuses
        {1.0f, -1.0f, 11u},          // the other way round
        {-1.0f, -1.0f, 0xFFFFFFFFu},  // both accept
        {1.0f, 1.0f, 0xFFFFFFFFu},    // neither
    };
    for (const Case& c : cases) {
        f.rho[0][0] = c.rho0;
        f.rho[1][0] = c.rho1;
        EXPECT_EQ(DecideTwoDetector(f.chain, f.kernels.data()), c.expected) << c.rho0 << " " << c.rho1;
    }
    // The thresholds are weighted: with weight 0 the offsets do not count.
    f.rho[0][0] = 1.0f;
    f.rho[1][0] = 1.0f;
    f.chain.labels[0].weight = 0.0f;
    // The first detector is left with a zero sum, which still accepts. This coefficient pulls the
    // second one below zero whether or not its offset counts, so exactly one accepts.
    f.rows[1][0][0] = -1.0f;
    EXPECT_EQ(DecideTwoDetector(f.chain, f.kernels.data()), 10u);
}

TEST(Decisions, TwoDetectorVoting) {
    DecisionFixture f({1, 1, 1}, 6, true);
    for (int s = 0; s < 2; ++s) {
        for (auto& row : f.rows[s]) {
            std::fill(row.begin(), row.end(), 0.0f);
        }
    }
    // D_i = -w_i·rho0[p] votes for i when positive, D'_j = -w_j·rho1[p] for j.
    struct Case {
        std::vector<float> rho0, rho1;
        uint32_t expected;
    } cases[] = {
        {{-1, -1, -1}, {1, 1, 1}, 10u},            // class 0 wins both its pairs
        {{1, 1, 1}, {-1, -1, -1}, 12u},            // class 2 detected in both its pairs
        {{-1, -1, -1}, {-1, -1, -1}, 0xFFFFFFFFu},  // every class has two votes
        {{1, 1, 1}, {1, 1, 1}, 0xFFFFFFFFu},        // no votes
    };
    // The pairs are 0-1, 0-2 and 1-2. In the second case only the second set votes, for 1, 2 and
    // 2, so class 2 reaches two votes. In the third both sets vote and every class reaches two,
    // and a tie gives no label.
    for (const Case& c : cases) {
        f.rho[0] = c.rho0;
        f.rho[1] = c.rho1;
        f.chain.rho[0] = f.rho[0].data();
        f.chain.rho[1] = f.rho[1].data();
        EXPECT_EQ(DecideTwoDetectorVoting(f.chain, f.kernels.data()), c.expected);
    }
    // Unlike DecideOneAgainstOne, which returns the label of a single class, this decision gives
    // none.
    DecisionFixture single({2}, 7, true);
    EXPECT_EQ(DecideTwoDetectorVoting(single.chain, single.kernels.data()), 0xFFFFFFFFu);
}

// ---- a serial run ----

// Two synthetic scenes, a speckled and a striped one, each 70 x 80 pixels.
SharedPtr<ImageHandler> Scene(bool striped, uint32_t seed) {
    // MakeImage takes the columns first, whereas Pixel takes the row first.
    SharedPtr<ImageHandler> image = MakeImage(80, 70);
    // The standard fixes the output of mt19937, and the noise is taken from it by a remainder, so
    // a seed gives the same scene with every library.
    std::mt19937 random(seed);
    for (int64_t r = 0; r < 70; ++r) {
        for (int64_t c = 0; c < 80; ++c) {
            // The stripes are three columns wide: columns 0 to 2 are 40, 3 to 5 are 200. With
            // noise from -15 to 15 the pixels stay between 25 and 215, so the cast to a byte never
            // wraps.
            const int base = striped ? ((c / 3) % 2 ? 200 : 40) : 120;
            *Pixel(image, r, c) = static_cast<uint8_t>(base + static_cast<int>(random() % 31) - 15);
        }
    }
    return image;
}

// The two support vectors are the features of one speckled and one striped scene, with
// coefficients +1 and -1. A window more like the first therefore gets the model's first label, 7,
// and one more like the second gets 2. Scenes with other seeds must land on the same labels.
TEST(SerialClassification, SmallModelOverSyntheticImages) {
    const RowColumn origin{5, 7};
    for (int32_t kernelType : {4, 6}) {
        const float empty = kernelType == 6 ? RatioEmptyBin : 0.0f;
        SharedPtr<ImageHandler> speckled = Scene(false, 1), striped = Scene(true, 2);
        ModelSpec spec;
        spec.kernelType = kernelType;
        spec.labels = {7, 2};
        spec.supportVectors = {ReferenceFeatures(speckled, 5, 7, 40, 40, 20, 0, empty),
                               ReferenceFeatures(striped, 5, 7, 40, 40, 20, 0, empty)};
        spec.coefficients[0] = {{1.0f, -1.0f}};
        spec.gamma = 0.01f;
        const Labels labels({{7, 0.5f}, {2, 0.5f}});
        SharedPtr<ClassificationChain> chain;
        ASSERT_EQ(ClassificationChain::Bind(BuildModel(spec), labels, -1, chain), ChainBindResult::Bound);

        // Both contexts serve all the images of a kernel type, so anything left over from an
        // earlier window would show in the exact comparison of the bins.
        InferenceContext window(*chain->model);
        SingleThreadInferenceContext thread(*chain->model);
        ASSERT_TRUE(window.IsValid() && thread.IsValid());
        struct Case {
            SharedPtr<ImageHandler> image;
            uint32_t label;
        } cases[] = {{speckled, 7u}, {striped, 2u}, {Scene(false, 3), 7u}, {Scene(true, 4), 2u}};
        for (const Case& c : cases) {
            uint32_t label = 0;
            ASSERT_EQ(ClassifySerial(*chain, c.image, origin, window, thread, nullptr, label),
                      SerialRunResult::Classified);
            EXPECT_EQ(label, c.label) << "kernel " << kernelType;
            const std::vector<float> expected = ReferenceFeatures(c.image, 5, 7, 40, 40, 20, 0, empty);
            ASSERT_EQ(thread.histogram.count, expected.size());
            for (size_t i = 0; i < expected.size(); ++i) {
                // ASSERT stops at the first wrong bin and so avoids a long list of follow-up
                // failures.
                ASSERT_EQ(FloatBits(thread.histogram.data[i]), FloatBits(expected[i])) << "bin " << i;
            }
            for (uint64_t i = 0; i < 2; ++i) {
                EXPECT_EQ(FloatBits(window.kernelValues[i]),
                          FloatBits(KernelValue(kernelType, thread.histogram, chain->supportVectors[i], 0.01f)));
            }
        }
        // The first support vector's own scene: chi-square kernel of identical vectors.
        if (kernelType == 4) {
            uint32_t label = 0;
            ClassifySerial(*chain, speckled, origin, window, thread, nullptr, label);
            // Even identical vectors do not give exactly 1 here, so the precise value is pinned.
            EXPECT_EQ(window.kernelValues[0], 0.9987744f);
        }

        // None of the failing calls below may write the label; the last check expects 99 to be
        // still there.
        uint32_t label = 99;
        // The source area (46 x 46 at (5, 7)) must lie inside the image.
        EXPECT_EQ(ClassifySerial(*chain, speckled, RowColumn{25, 7}, window, thread, nullptr, label),
                  SerialRunResult::ImageTooSmall);
        // Too small whatever the origin, since 40 lines cannot hold the 46 that are read.
        EXPECT_EQ(ClassifySerial(*chain, MakeImage(40, 40), origin, window, thread, nullptr, label),
                  SerialRunResult::ImageTooSmall);
        EXPECT_EQ(ClassifySerial(*chain, SharedPtr<ImageHandler>(), origin, window, thread, nullptr, label),
                  SerialRunResult::ImageTooSmall);
        // The flag is set before the call, so the run must give up even though the window and
        // contexts fit.
        CancelFlag cancel{1};
        EXPECT_EQ(ClassifySerial(*chain, speckled, origin, window, thread, &cancel, label), SerialRunResult::Cancelled);
        EXPECT_EQ(label, 99u);
    }
}

// Contexts built for a larger model are refused too, because histogram and padded image are
// compared for equality and not for sufficient size. The scene and origin would fit the small
// model, which leaves the contexts as the only reason to refuse.
TEST(SerialClassification, ContextsOfAnotherModelAreRefused) {
    ModelSpec small;
    small.coefficients[0] = {{1.0f, -1.0f}};
    ModelSpec large = small;
    large.rows = 80;
    const Labels labels({{0, 0.5f}, {1, 0.5f}});
    SharedPtr<ClassificationChain> chain;
    ASSERT_EQ(ClassificationChain::Bind(BuildModel(small), labels, -1, chain), ChainBindResult::Bound);
    SharedPtr<ModelParameters> other = BuildModel(large);
    InferenceContext window(*other);
    SingleThreadInferenceContext thread(*other);
    uint32_t label = 0;
    EXPECT_EQ(ClassifySerial(*chain, Scene(false, 1), RowColumn{0, 0}, window, thread, nullptr, label),
              SerialRunResult::UnfitContexts);
}

}  // namespace

}  // namespace classification_chain_test
