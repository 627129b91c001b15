/*
 * Minimises a quadratic objective over variables boxed between zero and a bound, moving two
 * variables at a time in single precision. Solve copies its inputs, builds the gradient G_ for the
 * start point, then loops: choose a violating pair, step it, clip it to its box, and correct G_
 * for the active variables. Variables stuck at a bound are moved behind activeSize_, where G_ goes
 * stale until RebuildGradient restores it from G_bar_ and the free variables. SwapIndex permutes
 * the per-variable arrays together with the matrix, and activeSet_ leads back to the caller's
 * order. Solver_NU has its own pair selection, threshold and shrinking, which treat the two signs
 * separately.
 */
#include "SvmSolver.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "LogPrint.h"
#include "SvmMath.hpp"
#include "ZIDUD.WaitToken.hpp"

namespace ORK710_NS {

namespace svm_solver {
namespace {

constexpr float Tau = 9.99999996e-13f;  // divisor of a pair with a non-positive quadratic term
constexpr float Infinity = std::numeric_limits<float>::infinity();

// A comparison that a NaN operand makes true: below zero, above the bound.
inline bool BelowZero(float a) { return !(a >= 0.0f); }
inline bool Above(float a, float bound) { return !(a <= bound); }

// v[k] = fma(a, column[k], v[k]) for k < n, four lanes at a time.
ZUL_FMA_CLONES void AddScaled(float* v, float a, const float* column, uint64_t n) {
    uint64_t k = 0;
    // Writing the test as k + 4 <= n keeps it right for n below 4, where n - 4 would wrap. With n
    // = 10 this loop covers 0 to 7 and the tail covers 8 and 9.
    for (; k + 4 <= n; k += 4) {
        v[k] = std::fma(a, column[k], v[k]);
        v[k + 1] = std::fma(a, column[k + 1], v[k + 1]);
        v[k + 2] = std::fma(a, column[k + 2], v[k + 2]);
        v[k + 3] = std::fma(a, column[k + 3], v[k + 3]);
    }
    for (; k < n; ++k) {
        v[k] = std::fma(a, column[k], v[k]);
    }
}

// G[k] += fma(Qi[k], di, Qj[k] * dj) for k < n.
ZUL_FMA_CLONES void UpdateGradient(float* G, const float* Qi, float di, const float* Qj, float dj, uint64_t n) {
    for (uint64_t k = 0; k < n; ++k) {
        G[k] = G[k] + std::fma(Qi[k], di, Qj[k] * dj);
    }
}

// The value of a candidate pair: -grad²/quad, or -grad² × 10¹² (in double,
// rounded) for a non-positive quad.
inline float PairValue(float grad, float quad) {
    // A more negative value means a larger decrease of the objective. Gradient 2 with quad 4 gives
    // -1, while the same gradient with quad 0 gives about -4e12, so flat directions win over
    // ordinary ones. A NaN quad takes the second branch too.
    const float square = grad * grad;
    if (quad > 0.0f) {
        return -square / quad;
    }
    return static_cast<float>(static_cast<double>(-square) * 1e12);
}

// The second index of a working pair: the candidate of the smallest value,
// the later position among ties.
struct BestPartner {
    float best = Infinity;
    uint64_t j = 0;
    bool found = false;

    void Offer(float grad, float quad, uint64_t t) {
        const float value = PairValue(grad, quad);
        // A NaN value fails this comparison and is passed over. If no offer succeeds, found stays
        // false and j must not be used.
        if (value <= best) {
            best = value;
            j = t;
            found = true;
        }
    }
};

}  // namespace
}  // namespace svm_solver

uint8_t CancellationByte(const VivedOzuzoveDezezazudNs::WaitToken* cancellation) {
    // Without a token the solve cannot be cancelled, and the answer is 0.
    return cancellation != nullptr && cancellation->IsSignalled() ? 1 : 0;
}

Solver::~Solver() = default;

// Has to run after a change of alpha_, since the gradient upkeep and the selection go by the
// stored status. The upper test comes first, so a variable whose bound is 0 counts as upper, not
// lower. With a bound of 1, alpha 1 is upper, 0.3 is free and 0 is lower.
void Solver::UpdateStatus(uint64_t i) noexcept {
    if (alpha_[i] >= C(i)) {
        status_[i] = UpperBound;
    } else if (alpha_[i] > 0.0f) {
        status_[i] = Free;
    } else {
        status_[i] = LowerBound;
    }
}

// An array indexed by variable that is missing here would stop matching the others after the first
// shrink. activeSet_ travels along, so that Solve can write the results back to their original
// positions.
void Solver::SwapIndex(uint64_t i, uint64_t j) {
    Q_->SwapIndex(i, j);
    std::swap(y_[i], y_[j]);
    std::swap(G_[i], G_[j]);
    std::swap(status_[i], status_[j]);
    std::swap(alpha_[i], alpha_[j]);
    std::swap(p_[i], p_[j]);
    std::swap(activeSet_[i], activeSet_[j]);
    std::swap(G_bar_[i], G_bar_[j]);
}

// Recomputes G_ for the variables behind activeSize_, whose entries the main loop does not update.
// It relies on those variables being at a bound: the upper ones are already summed in G_bar_, the
// lower ones add nothing, and just the free active ones remain to be added. The caller sets
// activeSize_ to l_ afterwards. Doing that first would trigger the early return and leave the
// stale values in use.
ZUL_FMA_CLONES void Solver::RebuildGradient() {
    if (activeSize_ == l_) {
        return;
    }
    uint64_t nf = 0;
    for (uint64_t j = activeSize_; j < l_; ++j) {
        G_[j] = G_bar_[j] + p_[j];
    }
    for (uint64_t j = 0; j < activeSize_; ++j) {
        if (IsFree(j)) {
            ++nf;
        }
    }
    // Each column costs a kernel value per variable: a cancellation is
    // looked at per column, and a rebuild it cuts short is left as it is
    // (the solve ends at its next step).
    if (2 * activeSize_ * (l_ - activeSize_) >= nf * l_) {
        // One full-length column per free variable, taken when that is the cheaper way. With l_ =
        // 100 and 50 active, 40 free variables give 5000 >= 4000 and come here; 60 give 6000 and
        // take the other branch, which needs 50 columns of 50 values.
        for (uint64_t i = 0; i < activeSize_; ++i) {
            if (IsFree(i)) {
                if (CancellationByte(cancellation_) != 0) {
                    return;
                }
                const float* Qi = Q_->GetColumn(i, l_);
                // The offsets restrict the addition to the inactive tail, as the active part of G_
                // is already current.
                svm_solver::AddScaled(G_.get() + activeSize_, alpha_[i], Qi + activeSize_, l_ - activeSize_);
            }
        }
    } else {
        for (uint64_t i = activeSize_; i < l_; ++i) {
            if (CancellationByte(cancellation_) != 0) {
                return;
            }
            // Reads row i in place of the free variables' columns, which relies on the matrix
            // being symmetric. The column is needed up to activeSize_ and no further.
            const float* Qi = Q_->GetColumn(i, activeSize_);
            float g = G_[i];
            for (uint64_t j = 0; j < activeSize_; ++j) {
                if (IsFree(j)) {
                    g = std::fma(alpha_[j], Qi[j], g);
                }
            }
            G_[i] = g;
        }
    }
}

// alpha carries the start point in and the result out, in the caller's order. Pair steps keep the
// y-weighted sum of alpha (up to rounding), so the start point fixes that sum for the whole solve.
// A nonzero return means cancelled: alpha and solution are written even then, but come from an
// unfinished run. Q may be left with its indices swapped.
uint8_t Solver::Solve(uint64_t l, QMatrix& Q, const float* p, const int32_t* y, float* alpha,
                      SolutionSummary& solution, uint8_t shrinking, float Cp, float Cn, float eps,
                      const VivedOzuzoveDezezazudNs::WaitToken* cancellation) {
    using namespace svm_solver;
    l_ = l;
    Q_ = &Q;
    QD_ = Q.GetDiagonal();
    p_.reset(new float[l]);
    y_.reset(new int32_t[l]);
    alpha_.reset(new float[l]);
    std::copy(p, p + l, p_.get());
    std::copy(y, y + l, y_.get());
    std::copy(alpha, alpha + l, alpha_.get());
    Cp_ = Cp;
    Cn_ = Cn;
    eps_ = eps;
    cancellation_ = cancellation;
    unshrink_ = false;
    status_.reset(new uint32_t[l]);
    // Needs y_, alpha_ and both bounds in place, and must come before the gradient loop, which
    // skips variables by status.
    for (uint64_t i = 0; i < l; ++i) {
        UpdateStatus(i);
    }
    activeSet_.reset(new uint64_t[l]);
    for (uint64_t i = 0; i < l; ++i) {
        activeSet_[i] = i;
    }
    activeSize_ = l;

    G_.reset(new float[l]);
    G_bar_.reset(new float[l]);
    // From here on G_ is p plus the sum of alpha times column. G_bar_ is the part of that sum owed
    // to variables at their upper bound, without p.
    std::copy(p_.get(), p_.get() + l, G_.get());
    std::fill(G_bar_.get(), G_bar_.get() + l, 0.0f);
    uint8_t cancelled = 0;
    // The start point's gradient takes a column per variable off its lower
    // bound (a nu machine starts with nu * l of them): a cancellation is
    // looked at per column, and the loop below ends at once on it.
    for (uint64_t i = 0; i < l && cancelled == 0; ++i) {
        if (!IsLower(i)) {
            cancelled = CancellationByte(cancellation);
            if (cancelled != 0) {
                break;
            }
            const float* Qi = Q.GetColumn(i, l);
            AddScaled(G_.get(), alpha_[i], Qi, l);
            if (IsUpper(i)) {
                AddScaled(G_bar_.get(), C(i), Qi, l);
            }
        }
    }

    // The floor of 10000000 holds up to l = 100000, beyond which 100 * l takes over. The first
    // test keeps that product from overflowing.
    const uint64_t maxIterations =
        l > UINT64_MAX / 100 ? UINT64_MAX : std::max<uint64_t>(10000000, 100 * l);
    const uint64_t shrinkPeriod = std::min<uint64_t>(l, 1000);
    // Starting one above the period gives a full period of steps before the first shrink: with l =
    // 500 the counter reaches 1 after 500 passes, and pass 501 shrinks.
    uint64_t counter = shrinkPeriod + 1;
    uint64_t iter = 0;

    for (;;) {
        cancelled = CancellationByte(cancellation);
        if (cancelled != 0) {
            break;
        }
        if (counter == 1) {
            counter = shrinkPeriod;
            if (shrinking != 0) {
                Shrink();
            }
        } else {
            --counter;
        }

        uint64_t i = 0;
        uint64_t j = 0;
        if (SelectWorkingSet(i, j) != 0) {
            // No pair was left among the active variables, but shrinking may have set aside one
            // that matters again. The gradient is rebuilt and the test repeated on all variables
            // before the loop may end.
            RebuildGradient();
            activeSize_ = l;
            if (SelectWorkingSet(i, j) != 0) {
                break;
            }
            counter = 1;  // shrink at the next iteration
        }

        const float* Qi = Q.GetColumn(i, activeSize_);
        // Both columns are read below, so the first pointer has to stay valid across this second
        // fetch.
        const float* Qj = Q.GetColumn(j, activeSize_);
        const float Ci = C(i);
        const float Cj = C(j);
        const float oldAi = alpha_[i];
        const float oldAj = alpha_[j];
        float ai;
        float aj;

        // Opposite signs: both variables move by the same delta, so their difference stays fixed.
        // With alphas 0.2 and 0.5, gradients of -1 each, quad 2 and bounds of 1, delta is 1 and
        // gives 1.2 and 1.5. The second is cut to 1 and the first follows to 0.7.
        if (y_[i] != y_[j]) {
            float quad = (QD_[i] + QD_[j]) + (Qi[j] + Qi[j]);
            if (quad <= 0.0f) {
                quad = Tau;
            }
            const float delta = -(G_[i] + G_[j]) / quad;
            const float diff = oldAi - oldAj;
            ai = oldAi + delta;
            aj = oldAj + delta;
            // The sign of the difference tells which variable reaches zero first, so one test is
            // enough. A NaN step counts as out of range and lands on the bound.
            if (diff > 0.0f) {
                if (BelowZero(aj)) {
                    aj = 0.0f;
                    ai = diff;
                }
            } else if (BelowZero(ai)) {
                ai = 0.0f;
                aj = -diff;
            }
            if (diff > Ci - Cj) {
                if (Above(ai, Ci)) {
                    ai = Ci;
                    aj = (oldAj - oldAi) + Ci;
                }
            } else if (Above(aj, Cj)) {
                aj = Cj;
                ai = Cj + diff;
            }
        } else {
            // Equal signs: what one variable gains the other loses, so the sum stays fixed. With
            // alphas 0.75 and 0.5, a gradient difference of -3, quad 4 and bounds of 1, delta is
            // -0.75 and gives 1.5 and -0.25. The sum 1.25 exceeds the bound, so the pair becomes 1
            // and 0.25.
            float quad = (QD_[i] + QD_[j]) - (Qi[j] + Qi[j]);
            if (quad <= 0.0f) {
                quad = Tau;
            }
            const float delta = (G_[i] - G_[j]) / quad;
            const float sum = oldAi + oldAj;
            ai = oldAi - delta;
            aj = oldAj + delta;
            if (sum > Ci) {
                if (Above(ai, Ci)) {
                    ai = Ci;
                    aj = sum - Ci;
                }
            } else if (BelowZero(aj)) {
                aj = 0.0f;
                ai = sum;
            }
            if (sum > Cj) {
                if (Above(aj, Cj)) {
                    aj = Cj;
                    ai = sum - Cj;
                }
            } else if (BelowZero(ai)) {
                ai = 0.0f;
                aj = sum;
            }
        }
        alpha_[i] = ai;
        alpha_[j] = aj;

        // Uses the changes after clipping, not delta, and covers the active variables alone. The
        // others wait for RebuildGradient.
        UpdateGradient(G_.get(), Qi, ai - oldAi, Qj, aj - oldAj, activeSize_);

        // Taken before UpdateStatus overwrites the status, since G_bar_ changes when a variable
        // enters or leaves its upper bound.
        const bool wasUpperI = IsUpper(i);
        const bool wasUpperJ = IsUpper(j);
        UpdateStatus(i);
        UpdateStatus(j);
        if (wasUpperI != IsUpper(i)) {
            // Fetched again at full length, because RebuildGradient reads G_bar_ for inactive
            // variables and the column above reached just activeSize_.
            const float* column = Q.GetColumn(i, l);
            AddScaled(G_bar_.get(), wasUpperI ? -Ci : Ci, column, l);
        }
        if (wasUpperJ != IsUpper(j)) {
            const float* column = Q.GetColumn(j, l);
            AddScaled(G_bar_.get(), wasUpperJ ? -Cj : Cj, column, l);
        }

        if (++iter >= maxIterations) {
            if (activeSize_ < l) {
                // The threshold and the objective below read G_ across variables, so the stale
                // entries are restored before leaving.
                RebuildGradient();
                activeSize_ = l;
            }
            LogPrint("WARNING: reaching max number of iterations");
            break;
        }
    }

    solution.rho = ComputeRho();
    float objective = 0.0f;
    if (l != 0) {
        const float* a = alpha_.get();
        const float* g = G_.get();
        const float* pp = p_.get();
        // As G_ is Q·alpha + p, the sum of alpha * (G_ + p) is alpha·Q·alpha plus twice p·alpha.
        // Half of it is the objective.
        objective = FourLaneSum(l, 0.0f, true,
                                [a, g, pp](float acc, uint64_t k) { return std::fma(a[k], g[k] + pp[k], acc); });
    }
    solution.objective = 0.5f * objective;
    for (uint64_t k = 0; k < l; ++k) {
        // Position k holds the variable that the caller knows as activeSet_[k].
        alpha[activeSet_[k]] = alpha_[k];
    }
    solution.upperBoundP = Cp;
    solution.upperBoundN = Cn;
    iterations_ = iter;
    LogPrint("optimization finished, #iter = %d", static_cast<int>(iter));

    y_.reset();
    G_.reset();
    status_.reset();
    alpha_.reset();
    p_.reset();
    activeSet_.reset();
    G_bar_.reset();
    return cancelled;
}

// For each sign, finds the variable that violates most in the direction that raises y times alpha:
// y = +1 must be below its upper bound, y = -1 above zero. The >= lets the later position win
// ties, and a NaN gradient is passed over.
Solver::Violators Solver::MaxViolators() const {
    Violators v;
    for (uint64_t t = 0; t < activeSize_; ++t) {
        if (y_[t] == 1) {
            if (!IsUpper(t) && -G_[t] >= v.Gmaxp) {
                v.Gmaxp = -G_[t];
                v.ip = t;
                v.foundP = true;
            }
        } else if (!IsLower(t) && G_[t] >= v.Gmaxn) {
            v.Gmaxn = G_[t];
            v.in = t;
            v.foundN = true;
        }
    }
    return v;
}

// Keeps signs and directions apart: Gmax1 and Gmax4 cover variables that can grow, Gmax2 and Gmax3
// those that can fall. A free variable counts in both maxima of its sign. Each Shrink combines
// them in its own way.
Solver::GradientMaxima Solver::ShrinkMaxima() const {
    GradientMaxima m;
    for (uint64_t t = 0; t < activeSize_; ++t) {
        if (y_[t] == 1) {
            if (!IsUpper(t)) {
                m.Gmax1 = MaxNum(m.Gmax1, -G_[t]);
            }
            if (!IsLower(t)) {
                m.Gmax2 = MaxNum(m.Gmax2, G_[t]);
            }
        } else {
            if (!IsLower(t)) {
                m.Gmax3 = MaxNum(m.Gmax3, G_[t]);
            }
            if (!IsUpper(t)) {
                m.Gmax4 = MaxNum(m.Gmax4, -G_[t]);
            }
        }
    }
    return m;
}

// Returns 0 with a pair, or 1 when the violation is below eps_ or no partner exists, leaving the
// outputs untouched. The first index is the largest violator; the second is the one that promises
// the greatest decrease together with it.
int Solver::SelectWorkingSet(uint64_t& outI, uint64_t& outJ) {
    using namespace svm_solver;
    // The larger of the two signs' candidates, the later position among ties.
    const Violators v = MaxViolators();
    const bool takeP = v.foundP && (!v.foundN || v.Gmaxp > v.Gmaxn || (v.Gmaxp == v.Gmaxn && v.ip > v.in));
    const bool foundI = v.foundP || v.foundN;
    // With no first index Gmax is minus infinity, so no grad below is positive and the null column
    // is not read.
    const float Gmax = takeP ? v.Gmaxp : (v.foundN ? v.Gmaxn : -Infinity);
    const uint64_t i = takeP ? v.ip : v.in;

    const float* Qi = foundI ? Q_->GetColumn(i, activeSize_) : nullptr;
    // Twice the sign of i, which turns the signed matrix entry into the plain cross term for
    // either sign of t. With both diagonals 1, an entry of 0.5 and equal signs the quad is 1 - 1 +
    // 1 = 1.
    const float yi2 = static_cast<float>(foundI ? y_[i] + y_[i] : 0);
    const float QDi = foundI ? QD_[i] : 0.0f;
    float Gmax2 = -Infinity;
    BestPartner partner;
    for (uint64_t t = 0; t < activeSize_; ++t) {
        if (y_[t] == 1) {
            if (!IsLower(t)) {
                Gmax2 = MaxNum(Gmax2, G_[t]);
                const float grad = Gmax + G_[t];
                if (grad > 0.0f) {
                    partner.Offer(grad, std::fma(-Qi[t], yi2, QD_[t]) + QDi, t);
                }
            }
        } else if (!IsUpper(t)) {
            Gmax2 = MaxNum(Gmax2, -G_[t]);
            const float grad = Gmax - G_[t];
            if (grad > 0.0f) {
                partner.Offer(grad, std::fma(yi2, Qi[t], QDi) + QD_[t], t);
            }
        }
    }

    if (Gmax + Gmax2 < eps_ || !partner.found) {
        return 1;
    }
    outI = i;
    outJ = partner.j;
    return 0;
}

float Solver::ComputeRho() {
    float ub = svm_solver::Infinity;
    float lb = -svm_solver::Infinity;
    float sum = 0.0f;
    uint64_t count = 0;
    for (uint64_t t = 0; t < activeSize_; ++t) {
        // Free variables fix the threshold, so their y * G_ is averaged: 0.4 and 0.6 give 0.5.
        // Variables at a bound only limit it from one side, and the midpoint of the tightest
        // limits serves when none is free.
        const float v = static_cast<float>(y_[t]) * G_[t];
        if (IsUpper(t)) {
            if (y_[t] == -1) {
                ub = MinNum(ub, v);
            } else {
                lb = MaxNum(lb, v);
            }
        } else if (IsLower(t)) {
            if (y_[t] == 1) {
                ub = MinNum(ub, v);
            } else {
                lb = MaxNum(lb, v);
            }
        } else {
            sum += v;
            ++count;
        }
    }
    if (count != 0) {
        return sum / static_cast<float>(count);
    }
    return (ub + lb) * 0.5f;
}

// Partitions the active range in place from both ends. With 5 active and positions 1 and 4 to go,
// i = 1 drops position 4, swaps with 3 and leaves 3 active. toShrink is called with current
// positions, so it must read the live arrays.
template <typename ToShrink>
void Solver::ShrinkActiveSet(ToShrink toShrink) {
    for (uint64_t i = 0; i < activeSize_; ++i) {
        if (toShrink(i)) {
            --activeSize_;
            while (activeSize_ > i) {
                if (!toShrink(activeSize_)) {
                    SwapIndex(i, activeSize_);
                    break;
                }
                --activeSize_;
            }
        }
    }
}

void Solver::Shrink() {
    // Largest violations of either sign: up (y = +1 -G, y = -1 G) and down.
    const GradientMaxima m = ShrinkMaxima();
    const float Gmax1 = MaxNum(m.Gmax1, m.Gmax3);
    const float Gmax2 = MaxNum(m.Gmax2, m.Gmax4);
    // Near convergence, at ten times the tolerance, the full set is brought back once, so that
    // variables set aside early are judged again. unshrink_ keeps this from repeating.
    if (!unshrink_ && 10.0f * eps_ >= Gmax1 + Gmax2) {
        unshrink_ = true;
        RebuildGradient();
        activeSize_ = l_;
    }
    // A variable goes when it sits at a bound and its gradient pushes it outwards harder than the
    // largest violation. At the upper bound with y = +1, G_ = -3 and Gmax1 = 0.5 it goes, as 3 >
    // 0.5. Free variables stay, which RebuildGradient depends on.
    ShrinkActiveSet([this, Gmax1, Gmax2](uint64_t t) {
        if (IsUpper(t)) {
            return y_[t] == 1 ? -G_[t] > Gmax1 : -G_[t] > Gmax2;
        }
        if (IsLower(t)) {
            return y_[t] == 1 ? G_[t] > Gmax2 : G_[t] > Gmax1;
        }
        return false;
    });
}

// ---- Solver_NU ----

int Solver_NU::SelectWorkingSet(uint64_t& outI, uint64_t& outJ) {
    using namespace svm_solver;
    // Both members of a pair have the same sign here, so a step keeps the sum of alpha within each
    // sign. That is why a first index is kept per sign instead of one overall.
    const Violators v = MaxViolators();
    const float Gmaxp = v.Gmaxp;
    const float Gmaxn = v.Gmaxn;
    const uint64_t ip = v.ip;
    const uint64_t in = v.in;
    const float* Qip = v.foundP ? Q_->GetColumn(ip, activeSize_) : nullptr;
    const float* Qin = v.foundN ? Q_->GetColumn(in, activeSize_) : nullptr;

    float Gmaxp2 = -Infinity;
    float Gmaxn2 = -Infinity;
    BestPartner partner;
    for (uint64_t t = 0; t < activeSize_; ++t) {
        if (y_[t] == 1) {
            if (!IsLower(t)) {
                Gmaxp2 = MaxNum(Gmaxp2, G_[t]);
                const float grad = Gmaxp + G_[t];
                if (grad > 0.0f) {
                    partner.Offer(grad, std::fma(-Qip[t], 2.0f, QD_[t]) + QD_[ip], t);
                }
            }
        } else if (!IsUpper(t)) {
            Gmaxn2 = MaxNum(Gmaxn2, -G_[t]);
            const float grad = Gmaxn - G_[t];
            if (grad > 0.0f) {
                partner.Offer(grad, std::fma(-Qin[t], 2.0f, QD_[t]) + QD_[in], t);
            }
        }
    }

    if (eps_ > MaxNum(Gmaxp + Gmaxp2, Gmaxn + Gmaxn2) || !partner.found) {
        return 1;
    }
    // The partner's sign decides which of the two first indices belongs to it.
    outI = y_[partner.j] == 1 ? ip : in;
    outJ = partner.j;
    return 0;
}

float Solver_NU::ComputeRho() {
    using namespace svm_solver;
    // Each sign gets its own threshold, by average or midpoint as in Solver. Half their sum goes
    // to solution_->r and half their difference is returned: 0.6 and 0.2 give r = 0.4 and rho =
    // 0.2.
    float ub[2] = {Infinity, Infinity};
    float lb[2] = {-Infinity, -Infinity};
    float sum[2] = {0.0f, 0.0f};
    uint64_t count[2] = {0, 0};
    for (uint64_t t = 0; t < activeSize_; ++t) {
        const int side = y_[t] == 1 ? 0 : 1;
        if (IsUpper(t)) {
            lb[side] = MaxNum(lb[side], G_[t]);
        } else if (IsLower(t)) {
            ub[side] = MinNum(ub[side], G_[t]);
        } else {
            sum[side] += G_[t];
            ++count[side];
        }
    }
    float r[2];
    for (int side = 0; side < 2; ++side) {
        r[side] = count[side] != 0 ? sum[side] / static_cast<float>(count[side]) : (ub[side] + lb[side]) * 0.5f;
    }
    solution_->r = (r[0] + r[1]) * 0.5f;
    return (r[0] - r[1]) * 0.5f;
}

void Solver_NU::Shrink() {
    const GradientMaxima m = ShrinkMaxima();
    const float Gmax1 = m.Gmax1;
    const float Gmax2 = m.Gmax2;
    const float Gmax3 = m.Gmax3;
    const float Gmax4 = m.Gmax4;
    // Pairs do not cross signs, so the violation is measured per sign and the larger one counts.
    // The predicate below likewise compares a variable with the maxima of its own sign.
    if (!unshrink_ && 10.0f * eps_ >= MaxNum(Gmax1 + Gmax2, Gmax3 + Gmax4)) {
        unshrink_ = true;
        RebuildGradient();
        activeSize_ = l_;
    }
    ShrinkActiveSet([this, Gmax1, Gmax2, Gmax3, Gmax4](uint64_t t) {
        if (IsUpper(t)) {
            return y_[t] == 1 ? -G_[t] > Gmax1 : -G_[t] > Gmax4;
        }
        if (IsLower(t)) {
            return y_[t] == 1 ? G_[t] > Gmax2 : G_[t] > Gmax3;
        }
        return false;
    });
}

}  // namespace ORK710_NS
