// The SMO solver of one support-vector machine's dual problem
//   min 1/2 aT Q a + pT a,  yT a = const,  0 <= ai <= (yi > 0 ? Cp : Cn),
// with second-order working-set selection, shrinking of the active set and
// gradient reconstruction, all in single precision with fused multiply-adds.
// Solver_NU is the variant of the nu formulations: pairs within one sign and
// two offsets.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>

#include "SvmMatrix.hpp"

namespace VivedOzuzoveDezezazudNs {
class WaitToken;
}

namespace ORK710_NS {

// Nonzero when the token has fired (a null token never fires).
uint8_t CancellationByte(const VivedOzuzoveDezezazudNs::WaitToken* cancellation);

struct SolutionSummary {
    float objective = 0.0f;
    float rho = 0.0f;
    float upperBoundP = 0.0f;
    float upperBoundN = 0.0f;
    float r = 0.0f;  // Solver_NU only
};

class Solver {
public:
    Solver() = default;
    virtual ~Solver();
    Solver(const Solver&) = delete;
    Solver& operator=(const Solver&) = delete;

    // Solves from the feasible start point alpha (l values, overwritten with
    // the solution in the caller's order). Returns 0 when the optimisation
    // finished or reached the iteration limit, the cancellation byte when the
    // token fired; the summary describes the point reached either way.
    uint8_t Solve(uint64_t l, QMatrix& Q, const float* p, const int32_t* y, float* alpha,
                  SolutionSummary& solution, uint8_t shrinking, float Cp, float Cn, float eps,
                  const VivedOzuzoveDezezazudNs::WaitToken* cancellation);

    uint64_t Iterations() const noexcept { return iterations_; }

protected:
    enum : uint32_t { LowerBound = 0, UpperBound = 1, Free = 2 };

    float C(uint64_t i) const noexcept { return y_[i] > 0 ? Cp_ : Cn_; }
    void UpdateStatus(uint64_t i) noexcept;
    bool IsUpper(uint64_t i) const noexcept { return status_[i] == UpperBound; }
    bool IsLower(uint64_t i) const noexcept { return status_[i] == LowerBound; }
    bool IsFree(uint64_t i) const noexcept { return status_[i] == Free; }
    void SwapIndex(uint64_t i, uint64_t j);
    // Cut short, gradient left partial, when the solve's cancellation fires.
    void RebuildGradient();
    // The loop that moves the positions to be shrunk behind the active size.
    template <typename ToShrink>
    void ShrinkActiveSet(ToShrink toShrink);

    // Per sign the largest violation, -G over y = +1 not at the upper bound and
    // G over y = -1 not at the lower bound, the later position among ties.
    struct Violators {
        float Gmaxp = -std::numeric_limits<float>::infinity();
        float Gmaxn = -std::numeric_limits<float>::infinity();
        uint64_t ip = 0;
        uint64_t in = 0;
        bool foundP = false;
        bool foundN = false;
    };
    Violators MaxViolators() const;
    // The four maxima of shrinking: y = +1 not upper -G, y = +1 not lower G,
    // y = -1 not lower G, y = -1 not upper -G.
    struct GradientMaxima {
        float Gmax1 = -std::numeric_limits<float>::infinity();
        float Gmax2 = -std::numeric_limits<float>::infinity();
        float Gmax3 = -std::numeric_limits<float>::infinity();
        float Gmax4 = -std::numeric_limits<float>::infinity();
    };
    GradientMaxima ShrinkMaxima() const;

    // 1 when optimal, 0 with a working pair (i, j).
    virtual int SelectWorkingSet(uint64_t& i, uint64_t& j);
    virtual float ComputeRho();
    virtual void Shrink();

    uint64_t activeSize_ = 0;
    std::unique_ptr<int32_t[]> y_;
    std::unique_ptr<float[]> G_;
    std::unique_ptr<uint32_t[]> status_;
    std::unique_ptr<float[]> alpha_;
    QMatrix* Q_ = nullptr;
    const float* QD_ = nullptr;
    float eps_ = 0.0f;
    float Cp_ = 0.0f;
    float Cn_ = 0.0f;
    std::unique_ptr<float[]> p_;
    std::unique_ptr<uint64_t[]> activeSet_;
    std::unique_ptr<float[]> G_bar_;
    uint64_t l_ = 0;
    bool unshrink_ = false;
    uint64_t iterations_ = 0;
    const VivedOzuzoveDezezazudNs::WaitToken* cancellation_ = nullptr;
};

class Solver_NU : public Solver {
public:
    uint8_t Solve(uint64_t l, QMatrix& Q, const float* p, const int32_t* y, float* alpha,
                  SolutionSummary& solution, uint8_t shrinking, float Cp, float Cn, float eps,
                  const VivedOzuzoveDezezazudNs::WaitToken* cancellation) {
        solution_ = &solution;
        return Solver::Solve(l, Q, p, y, alpha, solution, shrinking, Cp, Cn, eps, cancellation);
    }

protected:
    int SelectWorkingSet(uint64_t& i, uint64_t& j) override;
    float ComputeRho() override;
    void Shrink() override;

private:
    SolutionSummary* solution_ = nullptr;
};

}  // namespace ORK710_NS
