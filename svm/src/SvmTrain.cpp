/*
 * Trains classification, one-class and regression machines and evaluates the resulting model.
 * TrainSvm hands one-class and regression problems to a single machine; otherwise it groups the
 * samples by class and trains every pair of classes, twice with swapped roles for the two-detector
 * type. TrainOneMachine turns each type into a start point, linear term, signs and bounds for the
 * solver, then folds the solution into signed coefficients. The pair results are merged into one
 * support vector list grouped by class, with a shared coefficient table. PredictSvm depends on
 * exactly that layout and pair order.
 */
#include "SvmTrain.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "LogPrint.h"
#include "SvmKernels.hpp"
#include "SvmMath.hpp"
#include "SvmMatrix.hpp"
#include "SvmSolver.hpp"

namespace ORK710_NS {

namespace {

constexpr const char* SvmModule = "references/SVM/sources/svm";
constexpr int UnknownTypeLine = 4270;
constexpr int UnknownTypeCountLine = 4318;

// The block is uninitialised and no constructors run, so T must be a plain type and callers must
// fill what they read. It has to be released with std::free, not delete.
template <typename T>
T* Allocate(uint64_t count) {
    // One element at least, so that an empty array is still a valid block.
    void* block = std::malloc((count != 0 ? count : 1) * sizeof(T));
    if (block == nullptr) {
        RaiseConditionViolation("block != NULL", SvmModule, __LINE__);
    }
    return static_cast<T*>(block);
}

// A malloc'ed block released at scope end unless taken.
template <typename T>
struct Owned {
    T* p = nullptr;
    explicit Owned(T* block) : p(block) {}
    ~Owned() { std::free(p); }
    // A copy would free the same block twice.
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    // Hands the block to the caller, who must free it. The destructor then frees null, which does
    // nothing.
    T* Take() {
        T* block = p;
        p = nullptr;
        return block;
    }
    T& operator[](uint64_t i) const { return p[i]; }
};

void Accumulate(ColumnCacheStatistics* total, const ColumnCache& cache) {
    // Adds to the totals rather than setting them, so one object can collect the figures of many
    // machines. A null total switches the collection off.
    if (total != nullptr) {
        total->requests += cache.Statistics().requests;
        total->hits += cache.Statistics().hits;
        total->rowsComputed += cache.Statistics().rowsComputed;
    }
}

// Tests the magnitude because coefficients carry a sign after training. Zero of either sign and
// NaN are not support.
bool IsSupport(float alpha) { return std::fabs(alpha) > 0.0f; }

// +1 where the class target is nonzero, -1 where it is zero.
void SignsOfTargets(const SvmProblem& problem, int32_t* y) {
    for (uint64_t i = 0; i < problem.l; ++i) {
        y[i] = problem.y[i].label != 0 ? 1 : -1;
    }
}

// The 2l variables of a regression machine: variable i has p = e - ti and
// y = +1, variable i + l has p = e + ti and y = -1.
void RegressionTerms(const SvmProblem& problem, float e, float* p, int32_t* y) {
    // p and y need room for 2l entries. A target of 3 with e = 0.5 gives p = -2.5 for variable i
    // and 3.5 for variable i + l.
    const uint64_t l = problem.l;
    for (uint64_t i = 0; i < l; ++i) {
        const float t = problem.y[i].value;
        p[i] = e - t;
        y[i] = 1;
        p[i + l] = e + t;
        y[i + l] = -1;
    }
}

float SumOf(const float* v, uint64_t n) {
    float sum = 0.0f;
    for (uint64_t i = 0; i < n; ++i) {
        sum += v[i];
    }
    return sum;
}

}  // namespace

// Numbers the classes in order of first appearance and lists the sample indices class by class,
// keeping their order within a class. Labels 5, 3, 5 give labels {5, 3}, counts {2, 1}, starts {0,
// 2} and permutation {0, 2, 1}. The caller must free labels, starts and counts, and must supply a
// permutation with room for l entries.
void GroupClasses(const SvmProblem& problem, uint64_t& classCount, int32_t*& labels, uint64_t*& starts,
                  uint64_t*& counts, uint64_t* permutation) {
    const uint64_t l = problem.l;
    uint64_t capacity = 16;
    uint64_t k = 0;
    labels = Allocate<int32_t>(capacity);
    counts = Allocate<uint64_t>(capacity);
    Owned<uint64_t> classOf(Allocate<uint64_t>(l));
    for (uint64_t i = 0; i < l; ++i) {
        const int32_t label = problem.y[i].label;
        uint64_t c = 0;
        while (c < k && labels[c] != label) {
            ++c;
        }
        // For a label not seen before, c equals k here, which is the number the new class receives
        // below.
        classOf[i] = c;
        if (c < k) {
            ++counts[c];
            continue;
        }
        // labels and counts share one capacity and must grow together.
        if (k == capacity) {
            capacity *= 2;
            labels = static_cast<int32_t*>(std::realloc(labels, capacity * sizeof(int32_t)));
            counts = static_cast<uint64_t*>(std::realloc(counts, capacity * sizeof(uint64_t)));
            if (labels == nullptr || counts == nullptr) {
                RaiseConditionViolation("labels != NULL && counts != NULL", SvmModule, __LINE__);
            }
        }
        labels[k] = label;
        counts[k] = 1;
        ++k;
    }
    starts = Allocate<uint64_t>(k);
    uint64_t running = 0;
    for (uint64_t c = 0; c < k; ++c) {
        starts[c] = running;
        running += counts[c];
    }
    Owned<uint64_t> next(Allocate<uint64_t>(k));
    // The write positions advance on a copy, so that starts still marks the beginning of each
    // class for the caller.
    std::memcpy(next.p, starts, k * sizeof(uint64_t));
    for (uint64_t i = 0; i < l; ++i) {
        permutation[next[classOf[i]]++] = i;
    }
    classCount = k;
}

// Returns 0, the solver's cancellation code or NoUsableMachine, and fills result on 0 alone. Cp
// and Cn matter for the C and two-detector types; the other types take their bounds from the
// parameters or use 1. On an early return the Owned block releases alpha.
uint8_t TrainOneMachine(const SvmProblem& problem, const SvmParameter& parameters,
                        const VivedOzuzoveDezezazudNs::WaitToken* cancellation, MachineResult& result, float Cp,
                        float Cn, ColumnCacheStatistics* cacheStatistics) {
    const uint64_t l = problem.l;
    const auto type = static_cast<SvmType>(parameters.svmType);
    const bool regression = type == SvmType::EpsilonSvr || type == SvmType::NuSvr;
    // Regression uses two variables per sample, one for each direction of the error. Just the
    // first l entries of alpha are meaningful once they have been folded.
    const uint64_t variables = regression ? 2 * l : l;
    Owned<float> alpha(Allocate<float>(variables));
    std::unique_ptr<float[]> p(new float[variables]);
    std::unique_ptr<int32_t[]> y(new int32_t[variables]);
    SolutionSummary si;
    uint8_t cancelled = 0;

    switch (type) {
        case SvmType::CSvc:
        case SvmType::TwoDetector: {
            SignsOfTargets(problem, y.get());
            // The solver keeps the y-weighted sum of its start point. For the two-detector type
            // that sum is therefore set here: with Cp = 2, reg2 = 0.25 and 3 positives each starts
            // at 0.5 and the sum stays 1.5. For the plain C type it is 0.
            const float start = type == SvmType::TwoDetector ? Cp * parameters.reg2 : 0.0f;
            for (uint64_t i = 0; i < l; ++i) {
                alpha[i] = y[i] == 1 ? start : 0.0f;
                p[i] = -1.0f;
            }
            SVC_Q Q(problem, parameters, y.get());
            Solver solver;
            cancelled = solver.Solve(l, Q, p.get(), y.get(), alpha.p, si, parameters.shrinking, Cp, Cn,
                                     parameters.tolerance, cancellation);
            // Counted before the cancellation check, so the work of a cancelled machine is
            // included.
            Accumulate(cacheStatistics, Q.Cache());
            if (cancelled != 0) {
                return cancelled;
            }
            // The figure divides by l * Cp, which has a meaning only when both signs share one
            // bound.
            if (Cp == Cn) {
                LogPrint("nu = %f", static_cast<double>(SumOf(alpha.p, l) / (static_cast<float>(l) * Cp)));
            }
            for (uint64_t i = 0; i < l; ++i) {
                // Merges the sign into the coefficient, so that prediction can sum coefficient
                // times kernel without knowing y.
                alpha[i] = alpha[i] * static_cast<float>(y[i]);
            }
            break;
        }
        case SvmType::NuSvc: {
            SignsOfTargets(problem, y.get());
            const float nu = parameters.reg1;
            float budget[2];
            // Each sign has to start with a total of nu * l / 2, handed out from the front in
            // portions of at most 1. With l = 10 and nu = 0.5 the budget is 2.5, so the first
            // samples of a sign get 1, 1, 0.5 and the rest 0.
            budget[0] = budget[1] = (nu * 0.5f) * static_cast<float>(l);
            for (uint64_t i = 0; i < l; ++i) {
                float& b = budget[y[i] == 1 ? 0 : 1];
                alpha[i] = MinNum(b, 1.0f);
                b -= alpha[i];
                p[i] = 0.0f;
            }
            SVC_Q Q(problem, parameters, y.get());
            Solver_NU solver;
            cancelled = solver.Solve(l, Q, p.get(), y.get(), alpha.p, si, parameters.shrinking, 1.0f, 1.0f,
                                     parameters.tolerance, cancellation);
            Accumulate(cacheStatistics, Q.Cache());
            if (cancelled != 0) {
                return cancelled;
            }
            const float r = si.r;
            // The machine was solved with a bound of 1. Dividing by r expresses it as a machine
            // with bound 1 / r, so r = 0.25 gives scale 4: an alpha of 0.5 becomes 2, rho grows by
            // 4 and the objective, being quadratic, by 16.
            const float scale = 1.0f / r;
            LogPrint("C = %f", static_cast<double>(scale));
            // Scaled by a factor that is not positive and finite the machine would decide inverted or not at all.
            if (!(scale > 0.0f) || !std::isfinite(scale)) {
                return NoUsableMachine;
            }
            for (uint64_t i = 0; i < l; ++i) {
                alpha[i] = static_cast<float>(y[i]) * (alpha[i] * scale);
            }
            si.rho = scale * si.rho;
            si.objective = (scale * scale) * si.objective;
            // The bounds are scaled along with alpha, otherwise the count of coefficients at their
            // bound further down would compare different units.
            si.upperBoundP = scale;
            si.upperBoundN = scale;
            break;
        }
        case SvmType::OneClass: {
            // The alphas have to start with a sum of nu * l: as many full ones as fit, then the
            // remainder on the next sample. With nu = 0.25 and l = 10 that is 1, 1, 0.5 and zeros.
            const float nuL = parameters.reg1 * static_cast<float>(l);
            // Truncated to an unsigned integer (saturating; a negative or NaN product gives 0).
            const uint64_t n = nuL > 0.0f ? (nuL >= 18446744073709551616.0f ? UINT64_MAX : static_cast<uint64_t>(nuL))
                                          : 0;
            for (uint64_t i = 0; i < l; ++i) {
                alpha[i] = i < n ? 1.0f : 0.0f;
                p[i] = 0.0f;
                y[i] = 1;
            }
            // At nu = 1 all samples are already full, and there is no next one to take a
            // remainder.
            if (n < l) {
                alpha[n] = nuL - static_cast<float>(n);
            }
            ONE_CLASS_Q Q(problem, parameters);
            Solver solver;
            cancelled = solver.Solve(l, Q, p.get(), y.get(), alpha.p, si, parameters.shrinking, 1.0f, 1.0f,
                                     parameters.tolerance, cancellation);
            Accumulate(cacheStatistics, Q.Cache());
            if (cancelled != 0) {
                return cancelled;
            }
            si.upperBoundP = 1.0f;
            si.upperBoundN = 1.0f;
            break;
        }
        case SvmType::EpsilonSvr: {
            const float C = parameters.reg1;
            const float e = parameters.reg2;
            RegressionTerms(problem, e, p.get(), y.get());
            // Zero lies within the bounds and makes the y-weighted sum 0, so it is a valid start.
            for (uint64_t i = 0; i < 2 * l; ++i) {
                alpha[i] = 0.0f;
            }
            SVR_Q Q(problem, parameters);
            Solver solver;
            cancelled = solver.Solve(2 * l, Q, p.get(), y.get(), alpha.p, si, parameters.shrinking, C, C,
                                     parameters.tolerance, cancellation);
            Accumulate(cacheStatistics, Q.Cache());
            if (cancelled != 0) {
                return cancelled;
            }
            float sum = 0.0f;
            for (uint64_t i = 0; i < l; ++i) {
                // Folds the two variables of a sample into one signed coefficient between -C and
                // C. Entries from l onwards are not used afterwards.
                alpha[i] = alpha[i] - alpha[i + l];
                sum += std::fabs(alpha[i]);
            }
            LogPrint("nu = %f", static_cast<double>(sum / (static_cast<float>(l) * C)));
            break;
        }
        case SvmType::NuSvr: {
            const float C = parameters.reg1;
            const float nu = parameters.reg2;
            // Both variables of a sample start with the same amount, so the folded coefficients
            // start at 0 and both signs have equal totals. With l = 4, C = 2 and nu = 0.5 the
            // budget is 2, and the first sample takes it all.
            float budget = (static_cast<float>(static_cast<int32_t>(l)) / 2.0f) * (C * nu);
            // The tube width is passed as 0 because it is an outcome of this type: it is the -si.r
            // logged after the solve.
            RegressionTerms(problem, 0.0f, p.get(), y.get());
            for (uint64_t i = 0; i < l; ++i) {
                alpha[i] = alpha[i + l] = MinNum(budget, C);
                budget -= alpha[i];
            }
            SVR_Q Q(problem, parameters);
            Solver_NU solver;
            cancelled = solver.Solve(2 * l, Q, p.get(), y.get(), alpha.p, si, parameters.shrinking, C, C,
                                     parameters.tolerance, cancellation);
            Accumulate(cacheStatistics, Q.Cache());
            if (cancelled != 0) {
                return cancelled;
            }
            LogPrint("epsilon = %f", static_cast<double>(-si.r));
            for (uint64_t i = 0; i < l; ++i) {
                alpha[i] = alpha[i] - alpha[i + l];
            }
            break;
        }
        default:
            RaiseConditionViolation("false", SvmModule, UnknownTypeLine);
    }

    LogPrint("obj = %f, rho = %f", static_cast<double>(si.objective), static_cast<double>(si.rho));

    // These counts serve the log line only; the callers count support vectors for themselves.
    int nSV = 0;
    int nBSVp = 0;
    int nBSVn = 0;
    for (uint64_t i = 0; i < l; ++i) {
        if (!IsSupport(alpha[i])) {
            continue;
        }
        ++nSV;
        const bool positive = regression ? problem.y[i].value > 0.0f : problem.y[i].label != 0;
        if (positive) {
            nBSVp += std::fabs(alpha[i]) >= si.upperBoundP ? 1 : 0;
        } else {
            nBSVn += std::fabs(alpha[i]) >= si.upperBoundN ? 1 : 0;
        }
    }
    LogPrint("nSV = %d, nBSVp = %d, nBSVn = %d", nSV, nBSVp, nBSVn);
    // Ownership passes to the result, and whoever receives it must call std::free.
    result.alpha = alpha.Take();
    result.rho = si.rho;
    return 0;
}

// Releases the model's arrays and resets it, so that a second call finds null pointers and does
// nothing. The coefficient rows are freed before their table, and classCount has to be intact
// until then because it gives the number of rows.
void FreeSvmModel(SvmModel& model) {
    std::free(model.classSupportVectorCounts);
    std::free(model.supportVectors);
    for (int set = 0; set < 2; ++set) {
        if (model.coefficients[set] != nullptr) {
            const uint64_t rows = model.classCount > 0 ? model.classCount - 1 : 0;
            for (uint64_t r = 0; r < rows; ++r) {
                std::free(model.coefficients[set][r]);
            }
        }
        std::free(model.coefficients[set]);
        std::free(model.rho[set]);
        model.coefficients[set] = nullptr;
        model.rho[set] = nullptr;
    }
    model.classSupportVectorCounts = nullptr;
    model.supportVectors = nullptr;
    model.classCount = 0;
    model.supportVectorCount = 0;
}

namespace {

// One-class and regression: one machine on the whole problem.
uint8_t TrainSingleMachine(const SvmProblem& problem, const SvmParameter& parameters,
                           const VivedOzuzoveDezezazudNs::WaitToken* cancellation, SvmModel& model,
                           ColumnCacheStatistics* cacheStatistics) {
    MachineResult machine;
    // The two zero bounds are not read for the types that come here.
    const uint8_t cancelled =
        TrainOneMachine(problem, parameters, cancellation, machine, 0.0f, 0.0f, cacheStatistics);
    if (cancelled != 0) {
        return cancelled;
    }
    Owned<float> alpha(machine.alpha);
    // The support vectors are counted first, so that the arrays can be allocated at their exact
    // size.
    uint64_t nSV = 0;
    for (uint64_t i = 0; i < problem.l; ++i) {
        nSV += IsSupport(alpha[i]) ? 1 : 0;
    }
    // Two classes stand for one coefficient row, which is what FreeSvmModel derives from
    // classCount when it releases the rows.
    model.classCount = 2;
    model.classSupportVectorCounts = nullptr;
    model.rho[0] = Allocate<float>(1);
    model.rho[0][0] = machine.rho;
    model.supportVectorCount = nSV;
    model.supportVectors = Allocate<FeatureVector>(nSV);
    model.coefficients[0] = Allocate<float*>(1);
    model.coefficients[0][0] = Allocate<float>(nSV);
    uint64_t q = 0;
    for (uint64_t i = 0; i < problem.l; ++i) {
        if (IsSupport(alpha[i])) {
            model.supportVectors[q] = problem.x[i];
            model.coefficients[0][0][q] = alpha[i];
            ++q;
        }
    }
    return 0;
}

// The machines of one pair of classes: set 0, and set 1 for the two-detector type.
struct PairMachines {
    MachineResult set[2];
    // The alpha blocks live here until the model has been filled, and destroying the array
    // releases them on an early return as well.
    ~PairMachines() {
        std::free(set[0].alpha);
        std::free(set[1].alpha);
    }
};

}  // namespace

// Returns 0, or the nonzero code of the machine that ended the training. For the pairwise types
// the model then holds just its type, kernel and gamma, and the problem is unchanged. On success
// the problem receives the class count and takes over the label array.
uint8_t TrainSvm(SvmProblem& problem, const SvmParameter& parameters,
                 const VivedOzuzoveDezezazudNs::WaitToken* cancellation, SvmModel& model,
                 ColumnCacheStatistics* cacheStatistics) {
    model.svmType = parameters.svmType;
    model.kernelType = parameters.kernelType;
    model.gamma = parameters.gamma;
    const auto type = static_cast<SvmType>(parameters.svmType);
    switch (type) {
        case SvmType::OneClass:
        case SvmType::EpsilonSvr:
        case SvmType::NuSvr:
            return TrainSingleMachine(problem, parameters, cancellation, model, cacheStatistics);
        case SvmType::CSvc:
        case SvmType::NuSvc:
        case SvmType::TwoDetector:
            break;
        default:
            RaiseConditionViolation("false", SvmModule, UnknownTypeLine);
    }
    const bool twoSets = type == SvmType::TwoDetector;
    const uint64_t l = problem.l;

    uint64_t k = 0;
    int32_t* labelArray = nullptr;
    uint64_t* startArray = nullptr;
    uint64_t* countArray = nullptr;
    Owned<uint64_t> permutation(Allocate<uint64_t>(l));
    GroupClasses(problem, k, labelArray, startArray, countArray, permutation.p);
    Owned<int32_t> labels(labelArray);
    Owned<uint64_t> start(startArray);
    Owned<uint64_t> count(countArray);

    // Samples in class order: class c occupies count[c] entries from start[c]. The flags in
    // nonzero and the support vector list follow this order, not that of the problem.
    Owned<FeatureVector> x(Allocate<FeatureVector>(l));
    for (uint64_t i = 0; i < l; ++i) {
        x[i] = problem.x[permutation[i]];
    }

    // Per-class C, scaled by the first class of each weight entry's label.
    Owned<float> weightedC(Allocate<float>(k));
    for (uint64_t c = 0; c < k; ++c) {
        weightedC[c] = parameters.reg1;
    }
    // Several entries for one label multiply: reg1 = 2 with factors 0.5 and 4 gives 4. An entry
    // whose label does not occur has no effect.
    for (uint64_t w = 0; w < problem.weightCount; ++w) {
        for (uint64_t c = 0; c < k; ++c) {
            if (labels[c] == problem.weights[w].label) {
                weightedC[c] *= problem.weights[w].factor;
                break;
            }
        }
    }

    // One flag per sample, set as soon as one machine uses it. The model stores a single list of
    // vectors shared by all machines.
    Owned<uint8_t> nonzero(Allocate<uint8_t>(l));
    std::memset(nonzero.p, 0, l);
    // Four classes give 6 pairs and one class gives none. The inner condition keeps k - 1 from
    // wrapping when there are no samples.
    const uint64_t pairs = k * (k - (k > 0 ? 1 : 0)) / 2;
    std::unique_ptr<PairMachines[]> machines(new PairMachines[pairs]);

    {
        // Scratch space reused by each pair. Size l is enough, since two classes cannot hold more
        // than all samples, and the block ends before the model arrays are allocated.
        Owned<FeatureVector> subX(Allocate<FeatureVector>(l));
        Owned<SvmTarget> subY(Allocate<SvmTarget>(l));
        uint64_t p = 0;
        for (uint64_t i = 0; i < k; ++i) {
            // Pairs are numbered in this order, for three classes (0,1), (0,2), (1,2). The model
            // building below and PredictSvm step p the same way, so the three loops must stay
            // alike.
            for (uint64_t j = i + 1; j < k; ++j, ++p) {
                const uint64_t si = start[i];
                const uint64_t sj = start[j];
                const uint64_t ci = count[i];
                const uint64_t cj = count[j];
                SvmProblem sub;
                sub.l = ci + cj;
                sub.x = subX.p;
                sub.y = subY.p;
                for (uint64_t t = 0; t < ci; ++t) {
                    subX[t] = x[si + t];
                    // Class i gets the nonzero label and thus the positive sign, so a positive
                    // decision speaks for i.
                    subY[t].label = 1;
                }
                for (uint64_t t = 0; t < cj; ++t) {
                    subX[ci + t] = x[sj + t];
                    subY[ci + t].label = 0;
                }
                uint8_t ended;
                if (!twoSets) {
                    ended = TrainOneMachine(sub, parameters, cancellation, machines[p].set[0], weightedC[i],
                                            weightedC[j], cacheStatistics);
                } else {
                    ended = TrainOneMachine(sub, parameters, cancellation, machines[p].set[0],
                                            weightedC[i] * parameters.positiveWeight,
                                            weightedC[j] * parameters.negativeWeight, cacheStatistics);
                    if (ended == 0) {
                        // The second machine accepts class j instead. Labels and weights swap
                        // roles but the samples keep their places, so alpha[t] means the same
                        // sample in both sets.
                        for (uint64_t t = 0; t < sub.l; ++t) {
                            subY[t].label = t < ci ? 0 : 1;
                        }
                        ended = TrainOneMachine(sub, parameters, cancellation, machines[p].set[1],
                                                weightedC[j] * parameters.positiveWeight,
                                                weightedC[i] * parameters.negativeWeight, cacheStatistics);
                    }
                }
                if (ended != 0) {
                    return ended;  // every array so far is released on the way out
                }
                for (int set = 0; set < (twoSets ? 2 : 1); ++set) {
                    const float* alpha = machines[p].set[set].alpha;
                    for (uint64_t t = 0; t < ci; ++t) {
                        nonzero[si + t] |= IsSupport(alpha[t]) ? 1 : 0;
                    }
                    for (uint64_t t = 0; t < cj; ++t) {
                        nonzero[sj + t] |= IsSupport(alpha[ci + t]) ? 1 : 0;
                    }
                }
            }
        }
    }

    // Done after the last machine has finished, so that an early return leaves the problem as it
    // was. The label array now belongs to the problem.
    problem.classCount = k;
    problem.labels = labels.Take();
    model.classCount = k;
    for (int set = 0; set < (twoSets ? 2 : 1); ++set) {
        model.rho[set] = Allocate<float>(pairs);
        for (uint64_t p = 0; p < pairs; ++p) {
            model.rho[set][p] = machines[p].set[set].rho;
        }
    }

    model.classSupportVectorCounts = Allocate<uint64_t>(k);
    Owned<uint64_t> nzStart(Allocate<uint64_t>(k));
    uint64_t total = 0;
    for (uint64_t c = 0; c < k; ++c) {
        uint64_t n = 0;
        for (uint64_t t = 0; t < count[c]; ++t) {
            n += nonzero[start[c] + t];
        }
        model.classSupportVectorCounts[c] = n;
        // Position of the first support vector of class c in the merged list. Flags 1, 0, 1 for
        // class 0 and 1, 1 for class 1 give counts 2 and 2, with starts 0 and 2.
        nzStart[c] = total;
        total += n;
    }
    LogPrint("Total nSV = %d", static_cast<int>(total));
    model.supportVectorCount = total;
    model.supportVectors = Allocate<FeatureVector>(total);
    uint64_t q = 0;
    for (uint64_t i = 0; i < l; ++i) {
        if (nonzero[i] != 0) {
            model.supportVectors[q++] = x[i];
        }
    }

    for (int set = 0; set < (twoSets ? 2 : 1); ++set) {
        // A class takes part in k - 1 pairs, so each support vector needs that many coefficients,
        // one per row.
        const uint64_t rows = k > 0 ? k - 1 : 0;
        model.coefficients[set] = Allocate<float*>(rows);
        for (uint64_t r = 0; r < rows; ++r) {
            model.coefficients[set][r] = Allocate<float>(total);
        }
        // Two-detector rows hold 0 where a support vector of the other set is none here.
        auto stored = [twoSets](float alpha) { return !twoSets || IsSupport(alpha) ? alpha : 0.0f; };
        uint64_t p = 0;
        for (uint64_t i = 0; i < k; ++i) {
            for (uint64_t j = i + 1; j < k; ++j, ++p) {
                const float* alpha = machines[p].set[set].alpha;
                // For the vectors of class i, partner j is found in row j - 1; for those of class
                // j, partner i is in row i. With three classes, class 1 has its coefficients
                // against class 0 in row 0 and against class 2 in row 1.
                uint64_t at = nzStart[i];
                for (uint64_t t = 0; t < count[i]; ++t) {
                    if (nonzero[start[i] + t] != 0) {
                        // The position advances for each vector in the merged list, even if this
                        // machine gave it a zero coefficient, which keeps the rows aligned with
                        // supportVectors.
                        model.coefficients[set][j - 1][at++] = stored(alpha[t]);
                    }
                }
                at = nzStart[j];
                for (uint64_t t = 0; t < count[j]; ++t) {
                    if (nonzero[start[j] + t] != 0) {
                        model.coefficients[set][i][at++] = stored(alpha[count[i] + t]);
                    }
                }
            }
        }
    }
    return 0;
}

// Returns a class index in training order for the classifiers, with -1 when the two-detector type
// reaches no clear answer. One-class gives 1 for an outlier and 0 otherwise, and regression
// returns 0 with its value in decision. decision may be null; with several classes it receives the
// value of the first pair alone.
int64_t PredictSvm(const SvmModel& model, const FeatureVector& x, float* decision) {
    const TrainingKernelFunction kernel = TrainingKernel(model.kernelType);
    if (kernel == nullptr) {
        RaiseConditionViolation("false", SvmModule, __LINE__);
    }
    const uint64_t l = model.supportVectorCount;
    // The kernel is evaluated once per support vector and the values are shared by all pairs,
    // since the machines differ only in coefficients and rho.
    std::unique_ptr<float[]> K(new float[l]);
    for (uint64_t t = 0; t < l; ++t) {
        K[t] = kernel(x, model.supportVectors[t], model.gamma);
    }
    auto weighted = [&K](const float* coef, uint64_t from, uint64_t n) {
        // The same offset applies to kernel values and coefficients, as both are indexed by
        // position in the merged list.
        const float* k = K.get() + from;
        const float* c = coef + from;
        return FourLaneSum(n, 0.0f, true, [k, c](float acc, uint64_t t) { return std::fma(c[t], k[t], acc); });
    };

    const auto type = static_cast<SvmType>(model.svmType);
    if (type == SvmType::OneClass || type == SvmType::EpsilonSvr || type == SvmType::NuSvr) {
        const float d = weighted(model.coefficients[0][0], 0, l) - model.rho[0][0];
        if (decision != nullptr) {
            *decision = d;
        }
        // Goes by the sign bit, so a decision of -0.0 counts as negative and gives 1.
        return type == SvmType::OneClass ? (std::signbit(d) ? 1 : 0) : 0;
    }

    const uint64_t k = model.classCount;
    // With fewer than two classes there are no pairs to evaluate, and decision is left unwritten.
    if (k < 2) {
        return type == SvmType::TwoDetector ? -1 : 0;
    }
    std::unique_ptr<uint64_t[]> start(new uint64_t[k]);
    std::unique_ptr<uint64_t[]> votes(new uint64_t[k]());
    uint64_t running = 0;
    // Rebuilds from the class counts the start positions that TrainSvm used when it filled the
    // rows.
    for (uint64_t c = 0; c < k; ++c) {
        start[c] = running;
        running += model.classSupportVectorCounts[c];
    }
    // Decision of pair (i, j) on coefficient set s: positive for class i.
    auto pairDecision = [&](int s, uint64_t i, uint64_t j, uint64_t p) {
        // Uses the row rule of the training side: row j - 1 for the vectors of class i, row i for
        // those of class j.
        const float a = weighted(model.coefficients[s][j - 1], start[i], model.classSupportVectorCounts[i]);
        const float b = weighted(model.coefficients[s][i], start[j], model.classSupportVectorCounts[j]);
        return (a + b) - model.rho[s][p];
    };

    uint64_t p = 0;
    for (uint64_t i = 0; i < k; ++i) {
        for (uint64_t j = i + 1; j < k; ++j, ++p) {
            const float d0 = pairDecision(0, i, j, p);
            if (decision != nullptr && p == 0) {
                *decision = d0;
            }
            if (type != SvmType::TwoDetector) {
                // A decision of exactly 0 or NaN votes for class j.
                ++votes[d0 > 0.0f ? i : j];
                continue;
            }
            // Two detectors: set 0 accepts class i, set 1 accepts class j.
            const float d1 = pairDecision(1, i, j, p);
            // With two classes the sign bits decide directly, and exactly one detector has to
            // accept. Decisions 0.3 and -0.2 give class 0; two acceptances or two refusals give
            // -1.
            if (k == 2) {
                const bool forI = !std::signbit(d0);
                const bool forJ = !std::signbit(d1);
                return forI == forJ ? -1 : (forI ? 0 : 1);
            }
            // A NaN decision counts as an acceptance here, and both classes of a pair can gain a
            // vote.
            votes[i] += (d0 > 0.0f || std::isnan(d0)) ? 1 : 0;
            votes[j] += (d1 > 0.0f || std::isnan(d1)) ? 1 : 0;
        }
    }
    if (type == SvmType::TwoDetector) {
        int64_t winner = -1;
        for (uint64_t c = 0; c < k; ++c) {
            // A class wins when it was accepted in all of its k - 1 pairs. Since both detectors of
            // a pair may accept, more than one class can get there: votes 2, 1, 2 among three
            // classes give -1.
            if (votes[c] == k - 1) {
                if (winner >= 0) {
                    return -1;
                }
                winner = static_cast<int64_t>(c);
            }
        }
        return winner;
    }
    // Majority vote, the first class among ties.
    uint64_t best = 0;
    for (uint64_t c = 1; c < k; ++c) {
        if (votes[c] > votes[best]) {
            best = c;
        }
    }
    return static_cast<int64_t>(best);
}

}  // namespace ORK710_NS
