// The kernel matrices the training solver reads one column at a time, and
// the least-recently-used cache of kernel columns behind them. Classification
// (Qij = yi yj K(xi, xj)), one-class (Qij = K(xi, xj)) and regression (the
// 2l x 2l matrix of signed copies) share the training vectors and the kernel
// of Kernel; all values are single precision.
#pragma once

#include <cstdint>
#include <memory>

#include "FeatureVector.hpp"
#include "SvmKernels.hpp"

namespace ORK710_NS {

struct SvmParameter;
struct SvmProblem;

class QMatrix {
public:
    virtual ~QMatrix() = default;
    // Rows 0 .. len - 1 of column i; valid until a later request evicts it.
    virtual float* GetColumn(uint64_t i, uint64_t len) = 0;
    virtual const float* GetDiagonal() = 0;
    virtual void SwapIndex(uint64_t i, uint64_t j) = 0;
};

// How the cache served its requests (for tuning and the benchmarks).
struct ColumnCacheStatistics {
    uint64_t requests = 0;  // GetData calls
    uint64_t hits = 0;      // requests whose rows were all held
    uint64_t rowsComputed = 0;
};

// Columns of a matrix of l columns, each holding its leading rows, within a
// budget of singles; the oldest columns are evicted first.
class ColumnCache {
public:
    // budgetBytes: the whole budget including the l heads (32 bytes each);
    // the columns get at least 2 l singles whatever the budget.
    ColumnCache(uint64_t l, uint64_t budgetBytes);
    ~ColumnCache();
    ColumnCache(const ColumnCache&) = delete;
    ColumnCache& operator=(const ColumnCache&) = delete;

    // Column i's block of len singles in *data; returns how many leading rows
    // already hold valid values (len when all of them), the caller fills the rest.
    uint64_t GetData(uint64_t i, float** data, uint64_t len);
    // Exchanges columns i and j and rows i and j of every cached column; a
    // column holding row min(i, j) but not max(i, j) is dropped.
    void SwapIndex(uint64_t i, uint64_t j);

    uint64_t FreeSingles() const noexcept { return size_; }
    uint64_t CachedLength(uint64_t i) const noexcept { return heads_[i].len; }
    const ColumnCacheStatistics& Statistics() const noexcept { return statistics_; }

private:
    struct Head {
        Head* prev = nullptr;
        Head* next = nullptr;
        float* data = nullptr;
        uint64_t len = 0;
    };
    void Unlink(Head* h) noexcept;
    void LinkNewest(Head* h) noexcept;
    void Drop(Head* h) noexcept;

    uint64_t l_;
    uint64_t size_;
    std::unique_ptr<Head[]> heads_;
    Head lru_;
    ColumnCacheStatistics statistics_;
};

// Bytes of the column budget of cacheSize megabytes.
uint64_t CacheBudgetBytes(float cacheSizeMegabytes) noexcept;

// The training vectors and the kernel between two of them.
class Kernel : public QMatrix {
public:
    // Ends in the contract check for a kernel type outside 0 to 6.
    Kernel(uint64_t l, const FeatureVector* x, int32_t kernelType, float gamma);
    ~Kernel() override;

    void SwapIndex(uint64_t i, uint64_t j) override;

    // K(x[i], x[j]).
    float K(uint64_t i, uint64_t j) const { return kernel_(x_[i], x_[j], gamma_); }
    // out[j] = K(i, j) for begin <= j < end, several at a time.
    void Row(uint64_t i, uint64_t begin, uint64_t end, float* out) const {
        KernelValues(kernelType_, x_[i], x_.get() + begin, end - begin, gamma_, out + begin);
    }

protected:
    // QD[i] = K(i, i) for i < l.
    void FillDiagonal(uint64_t l, float* QD) const;

    TrainingKernelFunction kernel_;
    std::unique_ptr<FeatureVector[]> x_;
    int32_t kernelType_;
    float gamma_;
};

class SVC_Q : public Kernel {
public:
    SVC_Q(const SvmProblem& problem, const SvmParameter& parameters, const int32_t* y);
    ~SVC_Q() override;
    float* GetColumn(uint64_t i, uint64_t len) override;
    const float* GetDiagonal() override { return QD_.get(); }
    void SwapIndex(uint64_t i, uint64_t j) override;
    const ColumnCache& Cache() const noexcept { return *cache_; }

private:
    std::unique_ptr<int32_t[]> y_;
    std::unique_ptr<ColumnCache> cache_;
    std::unique_ptr<float[]> QD_;
};

class ONE_CLASS_Q : public Kernel {
public:
    ONE_CLASS_Q(const SvmProblem& problem, const SvmParameter& parameters);
    ~ONE_CLASS_Q() override;
    float* GetColumn(uint64_t i, uint64_t len) override;
    const float* GetDiagonal() override { return QD_.get(); }
    void SwapIndex(uint64_t i, uint64_t j) override;
    const ColumnCache& Cache() const noexcept { return *cache_; }

private:
    std::unique_ptr<ColumnCache> cache_;
    std::unique_ptr<float[]> QD_;
};

class SVR_Q : public Kernel {
public:
    SVR_Q(const SvmProblem& problem, const SvmParameter& parameters);
    ~SVR_Q() override;
    // Built from the real column in the cache into one of two buffers taken in
    // turn: the two latest columns stay valid together.
    float* GetColumn(uint64_t i, uint64_t len) override;
    const float* GetDiagonal() override { return QD_.get(); }
    // Exchanges signs, indices and diagonal only; cache and vectors keep the
    // real column order.
    void SwapIndex(uint64_t i, uint64_t j) override;
    const ColumnCache& Cache() const noexcept { return *cache_; }

private:
    uint64_t l_;
    std::unique_ptr<ColumnCache> cache_;
    std::unique_ptr<int32_t[]> sign_;
    std::unique_ptr<uint64_t[]> index_;
    uint32_t nextBuffer_ = 0;
    std::unique_ptr<float[]> buffer_[2];
    std::unique_ptr<float[]> QD_;
};

}  // namespace ORK710_NS
