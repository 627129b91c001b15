// Column cache, kernel matrices, solver and training entry on small problems
// whose results can be checked by hand, and the solver's invariants on a
// larger random problem (cache budget and shrinking change nothing, a
// cancellation stops it at a feasible point).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "SvmDataSets.h"
#include "SvmMatrix.hpp"
#include "SvmSolver.hpp"
#include "SvmTrain.hpp"
#include "ZIDUD.WaitToken.hpp"

namespace svm_train_test {

using namespace ORK710_NS;
using VivedOzuzoveDezezazudNs::WaitTokenSource;

namespace {

// Samples held as rows with their feature-vector views and targets.
struct Samples {
    std::vector<std::vector<float>> rows;
    std::vector<FeatureVector> x;
    std::vector<SvmTarget> y;

    void Add(std::vector<float> row, int32_t label) {
        SvmTarget t;
        t.label = label;
        AddTarget(std::move(row), t);
    }
    void AddValue(std::vector<float> row, float value) {
        SvmTarget t;
        t.value = value;
        AddTarget(std::move(row), t);
    }
    void AddTarget(std::vector<float> row, SvmTarget t) {
        rows.push_back(std::move(row));
        y.push_back(t);
        x.clear();
        for (auto& r : rows) {
            x.push_back(FeatureVector{r.size(), 0, r.data()});
        }
    }
    SvmProblem Problem() const {
        SvmProblem p;
        p.l = x.size();
        p.x = x.data();
        p.y = y.data();
        return p;
    }
};

// Two Gaussian clouds in 8 dimensions that overlap, labels 0 and 1.
Samples Clouds(uint64_t l, uint32_t seed) {
    Samples s;
    std::mt19937 random(seed);
    std::normal_distribution<float> noise(0.0f, 0.6f);
    for (uint64_t i = 0; i < l; ++i) {
        const int32_t label = static_cast<int32_t>(i % 2);
        std::vector<float> row(8);
        for (float& v : row) {
            v = (label != 0 ? 0.5f : -0.5f) + noise(random);
        }
        s.Add(std::move(row), label);
    }
    return s;
}

SvmParameter Parameters(int32_t svmType, int32_t kernelType, float reg1, float gamma = 0.5f) {
    SvmParameter p;
    p.svmType = svmType;
    p.kernelType = kernelType;
    p.gamma = gamma;
    p.reg1 = reg1;
    p.tolerance = 1e-3f;
    return p;
}

// A matrix that fires a token once it has handed out a number of columns.
class CancellingMatrix : public QMatrix {
public:
    CancellingMatrix(QMatrix& inner, WaitTokenSource& token, uint64_t after)
        : inner_(inner), token_(token), after_(after) {}
    float* GetColumn(uint64_t i, uint64_t len) override {
        if (++calls_ == after_) {
            token_.Cancel();
        }
        return inner_.GetColumn(i, len);
    }
    const float* GetDiagonal() override { return inner_.GetDiagonal(); }
    void SwapIndex(uint64_t i, uint64_t j) override { inner_.SwapIndex(i, j); }
    uint64_t Calls() const { return calls_; }

private:
    QMatrix& inner_;
    WaitTokenSource& token_;
    uint64_t after_;
    uint64_t calls_ = 0;
};

// ---- column cache ----

TEST(ColumnCache, ServesExtendsAndEvictsOldestFirst) {
    // A budget below the heads: the columns still get 2 l singles.
    const uint64_t l = 1000;
    ColumnCache cache(l, 1024);
    EXPECT_EQ(cache.FreeSingles(), 2 * l);
    float* data;
    ASSERT_EQ(cache.GetData(0, &data, 600), 0u);
    for (uint64_t k = 0; k < 600; ++k) data[k] = static_cast<float>(k);
    // Fewer rows than held: the whole request is cached, nothing moves.
    ASSERT_EQ(cache.GetData(0, &data, 10), 10u);
    EXPECT_EQ(cache.CachedLength(0), 600u);
    EXPECT_EQ(cache.FreeSingles(), 2 * l - 600);
    // Extending keeps the held rows.
    ASSERT_EQ(cache.GetData(0, &data, 900), 600u);
    EXPECT_EQ(data[599], 599.0f);
    ASSERT_EQ(cache.GetData(1, &data, 1000), 0u);
    // Column 0 is now the oldest: a third column evicts it, not column 1.
    ASSERT_EQ(cache.GetData(1, &data, 5), 5u);
    ASSERT_EQ(cache.GetData(2, &data, 500), 0u);
    EXPECT_EQ(cache.CachedLength(0), 0u);
    EXPECT_EQ(cache.CachedLength(1), 1000u);
    EXPECT_EQ(cache.FreeSingles(), 2 * l - 1500);
    EXPECT_EQ(cache.Statistics().requests, 6u);
    EXPECT_EQ(cache.Statistics().hits, 2u);
}

TEST(ColumnCache, SwapExchangesRowsAndDropsColumnsHoldingOnlyTheLowerRow) {
    ColumnCache cache(8, 1 << 20);
    float* data;
    auto fill = [&](uint64_t column, uint64_t len) {
        cache.GetData(column, &data, len);
        for (uint64_t k = 0; k < len; ++k) data[k] = static_cast<float>(10 * column + k);
    };
    fill(0, 8);  // holds rows 2 and 6: exchanged
    fill(1, 4);  // holds row 2 but not 6: dropped
    fill(2, 2);  // holds neither: kept as it is
    fill(6, 7);  // moves to column 2 and holds both rows
    const uint64_t freeBefore = cache.FreeSingles();
    cache.SwapIndex(2, 6);
    EXPECT_EQ(cache.CachedLength(1), 0u);
    EXPECT_EQ(cache.FreeSingles(), freeBefore + 4);
    ASSERT_EQ(cache.GetData(0, &data, 8), 8u);
    EXPECT_EQ(data[2], 6.0f);
    EXPECT_EQ(data[6], 2.0f);
    EXPECT_EQ(cache.CachedLength(6), 2u);
    ASSERT_EQ(cache.GetData(6, &data, 2), 2u);
    EXPECT_EQ(data[1], 21.0f);
    ASSERT_EQ(cache.GetData(2, &data, 7), 7u);
    EXPECT_EQ(data[2], 66.0f);
    EXPECT_EQ(data[6], 62.0f);
    EXPECT_EQ(data[3], 63.0f);
}

// ---- kernel matrices ----

TEST(KernelMatrices, HandOutSignedKernelColumns) {
    Samples s;
    s.Add({1.0f, 2.0f}, 1);
    s.Add({0.5f, -1.0f}, 0);
    s.Add({3.0f, 0.0f}, 1);
    const SvmProblem problem = s.Problem();
    const SvmParameter linear = Parameters(0, 0, 1.0f);
    const int32_t y[3] = {1, -1, 1};
    auto K = [&](uint64_t i, uint64_t j) { return LinearKernel(s.x[i], s.x[j], 0.0f); };

    SVC_Q svc(problem, linear, y);
    const float* column = svc.GetColumn(1, 3);
    for (uint64_t j = 0; j < 3; ++j) {
        EXPECT_EQ(column[j], static_cast<float>(y[1] * y[j]) * K(1, j)) << j;
    }
    EXPECT_EQ(svc.GetDiagonal()[2], 9.0f);
    svc.SwapIndex(0, 2);  // rows and signs follow the swap
    column = svc.GetColumn(0, 3);
    EXPECT_EQ(column[0], 9.0f);
    EXPECT_EQ(column[1], -K(2, 1));
    EXPECT_EQ(svc.GetDiagonal()[0], 9.0f);

    ONE_CLASS_Q one(problem, linear);
    EXPECT_EQ(one.GetColumn(1, 3)[0], K(1, 0));

    // Regression: 2l rows of signed copies, two buffers in turn.
    SVR_Q svr(problem, linear);
    float* first = svr.GetColumn(0, 6);
    float* second = svr.GetColumn(4, 6);
    ASSERT_NE(first, second);
    for (uint64_t j = 0; j < 6; ++j) {
        const float sj = j < 3 ? 1.0f : -1.0f;
        EXPECT_EQ(first[j], sj * K(0, j % 3)) << j;
        EXPECT_EQ(second[j], -sj * K(1, j % 3)) << j;
    }
    EXPECT_EQ(svr.GetDiagonal()[4], K(1, 1));
    EXPECT_EQ(svr.GetColumn(2, 6), first);  // the third request reuses the first buffer
}

// ---- solver ----

struct SolveRun {
    std::vector<float> alpha;
    SolutionSummary summary;
    uint64_t iterations = 0;
    uint8_t result = 0;
};

SolveRun SolveCSvc(const Samples& s, float cacheSize, uint8_t shrinking, const WaitTokenSource* token = nullptr,
                   uint64_t cancelAfterColumns = 0) {
    const SvmProblem problem = s.Problem();
    SvmParameter parameters = Parameters(0, 2, 1.0f);
    parameters.cacheSize = cacheSize;
    const uint64_t l = problem.l;
    std::vector<int32_t> y(l);
    for (uint64_t i = 0; i < l; ++i) y[i] = s.y[i].label != 0 ? 1 : -1;
    std::vector<float> p(l, -1.0f);
    SolveRun run;
    run.alpha.assign(l, 0.0f);
    SVC_Q Q(problem, parameters, y.data());
    Solver solver;
    if (cancelAfterColumns != 0) {
        CancellingMatrix cancelling(Q, *const_cast<WaitTokenSource*>(token), cancelAfterColumns);
        run.result = solver.Solve(l, cancelling, p.data(), y.data(), run.alpha.data(), run.summary, shrinking, 1.0f,
                                  1.0f, 1e-3f, token);
    } else {
        run.result = solver.Solve(l, Q, p.data(), y.data(), run.alpha.data(), run.summary, shrinking, 1.0f, 1.0f,
                                  1e-3f, token);
    }
    run.iterations = solver.Iterations();
    return run;
}

TEST(Solver, CacheBudgetAndShrinkingLeaveTheSolution) {
    const Samples s = Clouds(400, 7);
    const SolveRun reference = SolveCSvc(s, 20.0f, 1);
    ASSERT_EQ(reference.result, 0);
    ASSERT_GT(reference.iterations, 100u);
    // A budget of 2 l singles recomputes columns all the time: same values, same steps.
    const SolveRun tiny = SolveCSvc(s, 0.0f, 1);
    EXPECT_EQ(tiny.iterations, reference.iterations);
    EXPECT_EQ(tiny.alpha, reference.alpha);
    EXPECT_EQ(tiny.summary.rho, reference.summary.rho);
    // Without shrinking the path differs, the optimum does not.
    const SolveRun unshrunk = SolveCSvc(s, 20.0f, 0);
    EXPECT_NEAR(unshrunk.summary.objective, reference.summary.objective,
                1e-3 * std::fabs(reference.summary.objective));
    EXPECT_NEAR(unshrunk.summary.rho, reference.summary.rho, 5e-3);
    // Feasible: yT a = 0 and every a within [0, C].
    double balance = 0.0;
    for (uint64_t i = 0; i < s.x.size(); ++i) {
        EXPECT_GE(reference.alpha[i], 0.0f);
        EXPECT_LE(reference.alpha[i], 1.0f);
        balance += (s.y[i].label != 0 ? 1.0 : -1.0) * reference.alpha[i];
    }
    EXPECT_NEAR(balance, 0.0, 1e-3);
}

TEST(Solver, CancellationStopsAtAFeasiblePoint) {
    const Samples s = Clouds(400, 7);
    const SolveRun full = SolveCSvc(s, 20.0f, 1);
    {
        // Fired before the first iteration: nothing moves.
        WaitTokenSource token;
        token.Cancel();
        const SolveRun run = SolveCSvc(s, 20.0f, 1, &token);
        EXPECT_EQ(run.result, 1);
        EXPECT_EQ(run.iterations, 0u);
        EXPECT_EQ(run.alpha, std::vector<float>(s.x.size(), 0.0f));
    }
    {
        // Fired by the 50th column request: the loop ends at its next turn.
        WaitTokenSource token;
        const SolveRun run = SolveCSvc(s, 20.0f, 1, &token, 50);
        EXPECT_EQ(run.result, 1);
        EXPECT_GT(run.iterations, 0u);
        EXPECT_LT(run.iterations, full.iterations);
        double balance = 0.0;
        for (uint64_t i = 0; i < s.x.size(); ++i) {
            balance += (s.y[i].label != 0 ? 1.0 : -1.0) * run.alpha[i];
        }
        EXPECT_NEAR(balance, 0.0, 1e-3);
    }
}

// A nu machine starts with nu * l variables off their lower bound, and the
// start point's gradient takes a column for each: a cancellation during
// that pass ends it at the next column, not after all of them.
TEST(Solver, CancellationEndsTheStartPointsGradient) {
    const Samples s = Clouds(400, 7);
    const SvmProblem problem = s.Problem();
    const SvmParameter parameters = Parameters(1, 2, 0.5f);
    const uint64_t l = problem.l;
    std::vector<int32_t> y(l);
    std::vector<float> alpha(l);
    float budget[2] = {0.25f * static_cast<float>(l), 0.25f * static_cast<float>(l)};
    uint64_t offLower = 0;
    for (uint64_t i = 0; i < l; ++i) {
        y[i] = s.y[i].label != 0 ? 1 : -1;
        float& b = budget[y[i] == 1 ? 0 : 1];
        alpha[i] = std::min(b, 1.0f);
        b -= alpha[i];
        offLower += alpha[i] > 0.0f ? 1 : 0;
    }
    ASSERT_GT(offLower, 100u);
    const std::vector<float> p(l, 0.0f);
    SVC_Q Q(problem, parameters, y.data());
    WaitTokenSource token;
    CancellingMatrix cancelling(Q, token, 1);
    Solver_NU solver;
    SolutionSummary summary;
    EXPECT_EQ(solver.Solve(l, cancelling, p.data(), y.data(), alpha.data(), summary, 1, 1.0f, 1.0f, 1e-3f, &token), 1);
    EXPECT_EQ(solver.Iterations(), 0u);
    EXPECT_EQ(cancelling.Calls(), 1u) << "columns taken after the cancellation";
}

TEST(Solver, EmptyProblemEndsAtOnce) {
    Samples none;
    const SolveRun run = SolveCSvc(none, 20.0f, 1);
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(run.iterations, 0u);
    EXPECT_TRUE(std::isnan(run.summary.rho));
    EXPECT_EQ(run.summary.objective, 0.0f);
}

// ---- training entry ----

// Points on a line: class a at 0 and 0.1, class b at 0.9 and 1. The widest
// margin puts the boundary at 0.5 with support vectors 0.1 and 0.9: w = -2.5
// (class a positive), rho = -1.25, both coefficients 3.125.
Samples LinePoints(int32_t a, int32_t b) {
    Samples s;
    s.Add({0.0f}, a);
    s.Add({0.9f}, b);
    s.Add({0.1f}, a);
    s.Add({1.0f}, b);
    return s;
}

TEST(TrainSvm, TwoDetectorTrainsOneMachinePerSideOfEachPair) {
    Samples s = LinePoints(-1, 1);
    SvmProblem problem = s.Problem();
    SvmParameter parameters = Parameters(5, 0, 10.0f);
    parameters.negativeWeight = 2.0f;  // bounds of 10 and 20 do not bind
    SvmModel model;
    ASSERT_EQ(TrainSvm(problem, parameters, nullptr, model), 0);

    // Labels in order of first occurrence: -1 is class 0, the positive side of set 0.
    ASSERT_EQ(problem.classCount, 2u);
    EXPECT_EQ(problem.labels[0], -1);
    EXPECT_EQ(problem.labels[1], 1);
    ASSERT_EQ(model.supportVectorCount, 2u);
    EXPECT_EQ(model.classSupportVectorCounts[0], 1u);
    EXPECT_EQ(model.supportVectors[0].data[0], 0.1f);
    EXPECT_EQ(model.supportVectors[1].data[0], 0.9f);
    ASSERT_NE(model.coefficients[1], nullptr);
    EXPECT_NEAR(model.coefficients[0][0][0], 3.125f, 1e-2);
    EXPECT_NEAR(model.coefficients[0][0][1], -3.125f, 1e-2);
    EXPECT_NEAR(model.coefficients[1][0][0], -3.125f, 1e-2);
    EXPECT_NEAR(model.coefficients[1][0][1], 3.125f, 1e-2);
    EXPECT_NEAR(model.rho[0][0], -1.25f, 1e-2);
    EXPECT_NEAR(model.rho[1][0], 1.25f, 1e-2);

    const struct {
        float x;
        int64_t expected;
    } cases[] = {{-0.5f, 0}, {0.3f, 0}, {0.7f, 1}, {2.0f, 1}};
    for (const auto& c : cases) {
        float value = c.x;
        EXPECT_EQ(PredictSvm(model, FeatureVector{1, 0, &value}), c.expected) << c.x;
    }
    FreeSvmModel(model);
    std::free(problem.labels);
}

TEST(TrainSvm, ClassWeightsScaleOnlyTheirClass) {
    auto train = [](std::vector<SvmWeight> weights) {
        Samples s = LinePoints(0, 1);
        SvmProblem problem = s.Problem();
        problem.weightCount = weights.size();
        problem.weights = weights.data();
        SvmModel model;
        EXPECT_EQ(TrainSvm(problem, Parameters(0, 0, 10.0f), nullptr, model), 0);
        std::vector<float> coefficients(model.coefficients[0][0], model.coefficients[0][0] + model.supportVectorCount);
        const float rho = model.rho[0][0];
        FreeSvmModel(model);
        std::free(problem.labels);
        return std::make_pair(coefficients, rho);
    };
    const auto plain = train({});
    // A label that no class has changes nothing.
    EXPECT_EQ(train({{7, 0.01f}}), plain);
    // Class 0's C of 10 x 0.1 = 1 binds: its support vector sits at the bound.
    const auto bounded = train({{0, 0.1f}});
    ASSERT_FALSE(bounded.first.empty());
    EXPECT_EQ(bounded.first[0], 1.0f);
    // Every entry of a label applies: 10 x 0.1 x 5 = 5 no longer binds.
    const auto twice = train({{0, 0.1f}, {0, 5.0f}});
    EXPECT_NEAR(twice.first[0], 3.125f, 1e-2);
}

TEST(TrainSvm, LogsEachMachineInOrder) {
    // Equal bounds log the machine's nu; a weight that makes them differ does not.
    const struct {
        std::vector<SvmWeight> weights;
        bool nuLine;
    } cases[] = {{{}, true}, {{{1, 2.0f}}, false}};
    for (const auto& c : cases) {
        Samples s = LinePoints(0, 1);
        SvmProblem problem = s.Problem();
        problem.weightCount = c.weights.size();
        problem.weights = c.weights.data();
        SvmModel model;
        ::testing::internal::CaptureStdout();
        ASSERT_EQ(TrainSvm(problem, Parameters(0, 0, 10.0f), nullptr, model), 0);
        const std::string log = ::testing::internal::GetCapturedStdout();
        const size_t finished = log.find("] optimization finished, #iter = ");
        const size_t nu = log.find("] nu = ");
        const size_t objective = log.find("] obj = ");
        const size_t counts = log.find("] nSV = 2, nBSVp = 0, nBSVn = 0\n");
        const size_t total = log.find("] Total nSV = 2\n");
        ASSERT_NE(finished, std::string::npos) << log;
        EXPECT_EQ(nu != std::string::npos, c.nuLine) << log;
        if (c.nuLine) {
            EXPECT_LT(finished, nu);
            EXPECT_LT(nu, objective);
        }
        EXPECT_NE(log.find(", rho = -1.25"), std::string::npos) << log;
        EXPECT_LT(finished, objective);
        EXPECT_LT(objective, counts);
        EXPECT_LT(counts, total);
        EXPECT_NE(total, std::string::npos) << log;
        FreeSvmModel(model);
        std::free(problem.labels);
    }
}

TEST(TrainSvm, OneClassAndRegressionOnSmallProblems) {
    // One-class with nu >= 1: every coefficient starts and stays at 1.
    {
        Samples s = LinePoints(1, 1);
        SvmProblem problem = s.Problem();
        SvmModel model;
        ASSERT_EQ(TrainSvm(problem, Parameters(2, 0, 1.5f), nullptr, model), 0);
        EXPECT_EQ(model.classCount, 2u);
        EXPECT_EQ(model.classSupportVectorCounts, nullptr);
        EXPECT_EQ(problem.labels, nullptr);
        ASSERT_EQ(model.supportVectorCount, 4u);
        for (uint64_t t = 0; t < 4; ++t) EXPECT_EQ(model.coefficients[0][0][t], 1.0f);
        FreeSvmModel(model);
    }
    // Regression of y = 2x + 1: predictions within the tube.
    for (const int32_t type : {3, 4}) {
        Samples s;
        for (int k = 0; k <= 10; ++k) {
            const float x = 0.1f * static_cast<float>(k);
            s.AddValue({x}, 2.0f * x + 1.0f);
        }
        SvmProblem problem = s.Problem();
        SvmParameter parameters = Parameters(type, 0, 100.0f);
        parameters.reg2 = type == 3 ? 0.05f : 0.5f;  // the tube's width, or nu
        SvmModel model;
        ASSERT_EQ(TrainSvm(problem, parameters, nullptr, model), 0);
        for (const float x : {0.25f, 0.5f, 0.85f}) {
            float value = x;
            float predicted = 0.0f;
            PredictSvm(model, FeatureVector{1, 0, &value}, &predicted);
            EXPECT_NEAR(predicted, 2.0f * x + 1.0f, 0.06f) << "type " << type << " at " << x;
        }
        FreeSvmModel(model);
    }
}

TEST(TrainSvm, SingleClassGivesNoMachine) {
    Samples s = LinePoints(4, 4);
    SvmProblem problem = s.Problem();
    SvmModel model;
    ASSERT_EQ(TrainSvm(problem, Parameters(1, 0, 0.5f), nullptr, model), 0);
    EXPECT_EQ(problem.classCount, 1u);
    EXPECT_EQ(model.classCount, 1u);
    EXPECT_EQ(model.supportVectorCount, 0u);
    EXPECT_EQ(model.classSupportVectorCounts[0], 0u);
    FreeSvmModel(model);
    std::free(problem.labels);
}

// nu-SVC divides the solution by r. Where the classes overlap and nu is
// below what the overlap needs, r is 0 but for rounding, and its sign is
// chance; with every coefficient at its bound it is infinite. No such machine
// gives a model: the result says so and no array is left, as on a
// cancellation. A third class first makes the bad pair the last of three,
// so that the machines before it are released too. (Debian's svm-train
// logs the same C for the first three sets and stores their models: see the
// peer tests.)
TEST(TrainSvm, NuSvcWithoutAPositiveScaleFactorGivesNoModel) {
    const std::vector<std::vector<float>>& crossed = svmtest::CrossedPairs;
    const std::vector<std::vector<float>>& corners = svmtest::XorCorners;
    const struct {
        const char* what;
        const std::vector<std::vector<float>>& points;
        int32_t kernelType;
        float gamma;
        float nu;
        bool thirdClass;
        const char* scaleLine;  // the start of the logged 1/r
        uint8_t expected;
    } cases[] = {
        {"crossed pairs: r just below 0", crossed, 0, 0.0f, 0.02f, false, "] C = -", NoUsableMachine},
        {"XOR corners: r = 0", corners, 0, 0.0f, 0.5f, false, "] C = inf", NoUsableMachine},
        {"nu 1: every coefficient at its bound, r infinite", crossed, 0, 0.0f, 1.0f, false, "] C = 0.000000",
         NoUsableMachine},
        {"the bad pair after two good ones", crossed, 0, 0.0f, 0.02f, true, "] C = -", NoUsableMachine},
        {"crossed pairs, radial basis: separable", crossed, 2, 4.0f, 0.02f, false, "] C = ", 0},
    };
    for (const auto& c : cases) {
        Samples s;
        if (c.thirdClass) {
            s.Add({5.0f, 5.0f}, 7);
            s.Add({5.0f, 6.0f}, 7);
        }
        for (size_t i = 0; i < c.points.size(); ++i) {
            s.Add(c.points[i], i < 2 ? 0 : 1);
        }
        SvmProblem problem = s.Problem();
        SvmModel model;
        ::testing::internal::CaptureStdout();
        const uint8_t result = TrainSvm(problem, Parameters(1, c.kernelType, c.nu, c.gamma), nullptr, model);
        const std::string log = ::testing::internal::GetCapturedStdout();
        ASSERT_EQ(result, c.expected) << c.what << "\n" << log;
        EXPECT_NE(log.find(c.scaleLine), std::string::npos) << c.what << "\n" << log;
        if (result != 0) {
            EXPECT_EQ(log.find("Total nSV"), std::string::npos) << c.what;
            EXPECT_EQ(model.supportVectors, nullptr) << c.what;
            EXPECT_EQ(model.rho[0], nullptr) << c.what;
            EXPECT_EQ(model.coefficients[0], nullptr) << c.what;
            EXPECT_EQ(problem.labels, nullptr) << c.what;
            continue;
        }
        for (size_t i = 0; i < s.x.size(); ++i) {
            EXPECT_EQ(PredictSvm(model, s.x[i]), static_cast<int64_t>(s.y[i].label)) << c.what << ", sample " << i;
        }
        FreeSvmModel(model);
        std::free(problem.labels);
    }
}

TEST(TrainSvm, CancelEndsTrainingWithoutAModel) {
    const Samples s = Clouds(2000, 3);
    // Fired before the start.
    {
        WaitTokenSource token;
        token.Cancel();
        SvmProblem problem = s.Problem();
        SvmModel model;
        EXPECT_EQ(TrainSvm(problem, Parameters(1, 2, 0.5f), &token, model), 1);
        EXPECT_EQ(model.supportVectors, nullptr);
        EXPECT_EQ(model.rho[0], nullptr);
        EXPECT_EQ(problem.labels, nullptr);
    }
    // Fired from another thread while the training runs.
    {
        WaitTokenSource token;
        SvmProblem problem = s.Problem();
        SvmModel model;
        uint8_t result = 0;
        std::thread training([&] { result = TrainSvm(problem, Parameters(1, 2, 0.5f), &token, model); });
        token.Cancel();
        training.join();
        EXPECT_EQ(result, 1);
        EXPECT_EQ(model.supportVectors, nullptr);
        EXPECT_EQ(problem.labels, nullptr);
    }
}

// The contract check prints on standard output; the death test reads standard error.
#define EXPECT_CONTRACT_DEATH(statement, text)  \
    EXPECT_DEATH(                               \
        {                                       \
            dup2(STDERR_FILENO, STDOUT_FILENO); \
            statement;                          \
        },                                      \
        text)

TEST(TrainSvmDeathTest, UnknownTypesAreContractFailures) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Samples s = LinePoints(0, 1);
    SvmProblem problem = s.Problem();
    SvmModel model;
    EXPECT_CONTRACT_DEATH(TrainSvm(problem, Parameters(6, 0, 1.0f), nullptr, model),
                          "Condition <false> violed in <references/SVM/sources/svm> module and <4270> line");
    EXPECT_CONTRACT_DEATH(TrainSvm(problem, Parameters(1, 7, 0.5f), nullptr, model),
                          "Condition <false> violed in <references/SVM/sources/svm> module and <661> line");
}

}  // namespace

}  // namespace svm_train_test

#undef EXPECT_CONTRACT_DEATH
