/*
 * Produces kernel matrix columns on demand and keeps them in a cache of limited size, evicting the
 * least recently used. GetColumn asks the cache how many leading rows it already holds and
 * computes the rest. SwapIndex exchanges two positions, and everything stored by position has to
 * move with them: cached columns, feature vectors, labels and diagonal. The regression matrix
 * instead leaves cache and vectors in their original order and permutes only an index and a sign
 * table.
 */
#include "SvmMatrix.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "LogPrint.h"
#include "SvmTrain.hpp"

namespace ORK710_NS {

namespace svm_matrix {
namespace {

constexpr const char* SvmModule = "references/SVM/sources/svm";
constexpr int UnknownKernelLine = 661;

constexpr uint64_t HeadBytes = 32;  // one column head: two links, data, length

}  // namespace
}  // namespace svm_matrix

uint64_t CacheBudgetBytes(float cacheSizeMegabytes) noexcept {
    const float bytes = cacheSizeMegabytes * 1048576.0f;
    // Truncated; a negative or NaN budget is no budget (the minimum applies).
    if (!(bytes > 0.0f)) {
        return 0;
    }
    // From 2^64 up the cast to uint64_t would be undefined, so the budget saturates.
    if (bytes >= 18446744073709551616.0f) {
        return UINT64_MAX;
    }
    return static_cast<uint64_t>(bytes);
}

// ---- ColumnCache ----

ColumnCache::ColumnCache(uint64_t l, uint64_t budgetBytes) : l_(l), heads_(new Head[l]) {
    static_assert(sizeof(Head) == svm_matrix::HeadBytes);
    const uint64_t singles = budgetBytes / sizeof(float);
    // Space is counted in floats, and each head costs 8 of them. With l = 1000 and 1 MiB, 262144 -
    // 8000 = 254144 remain, or 254 full columns.
    const uint64_t headSingles = l * (svm_matrix::HeadBytes / sizeof(float));
    size_ = singles > headSingles ? singles - headSingles : 0;
    // Room for two full columns, so fetching one never evicts the column fetched just before it.
    size_ = std::max(size_, 2 * l);
    // The list is a ring closed by lru_: next is the oldest column, prev the newest.
    lru_.next = lru_.prev = &lru_;
}

ColumnCache::~ColumnCache() {
    for (Head* h = lru_.next; h != &lru_; h = h->next) {
        std::free(h->data);
    }
}

void ColumnCache::Unlink(Head* h) noexcept {
    h->prev->next = h->next;
    h->next->prev = h->prev;
}

void ColumnCache::LinkNewest(Head* h) noexcept {
    h->next = &lru_;
    h->prev = lru_.prev;
    h->prev->next = h;
    h->next->prev = h;
}

void ColumnCache::Drop(Head* h) noexcept {
    Unlink(h);
    std::free(h->data);
    size_ += h->len;
    h->data = nullptr;
    h->len = 0;
}

// Returns the number of leading rows already valid; the caller must fill the others up to len at
// once, because the column is recorded as complete. Holding 100 rows and asked for 150, it returns
// 100 and the caller computes rows 100 to 149. len may not exceed l.
uint64_t ColumnCache::GetData(uint64_t i, float** data, uint64_t len) {
    Head* h = &heads_[i];
    ++statistics_.requests;
    // Out of the list during eviction, so the column being extended can't be dropped itself.
    if (h->len != 0) {
        Unlink(h);
    }
    uint64_t result = len;
    if (h->len < len) {
        const uint64_t more = len - h->len;
        while (size_ < more) {
            Drop(lru_.next);  // the oldest column
        }
        // Keeps the rows already computed but may move the column, which invalidates earlier
        // pointers to it.
        float* grown = static_cast<float*>(std::realloc(h->data, len * sizeof(float)));
        if (grown == nullptr) {
            RaiseConditionViolation("column != NULL", svm_matrix::SvmModule, __LINE__);
        }
        h->data = grown;
        size_ -= more;
        result = h->len;
        h->len = len;
        statistics_.rowsComputed += more;
    } else {
        ++statistics_.hits;
    }
    LinkNewest(h);
    *data = h->data;
    return result;
}

void ColumnCache::SwapIndex(uint64_t i, uint64_t j) {
    if (i == j) {
        return;
    }
    Head* hi = &heads_[i];
    Head* hj = &heads_[j];
    if (hi->len != 0) {
        Unlink(hi);
    }
    if (hj->len != 0) {
        Unlink(hj);
    }
    std::swap(hi->data, hj->data);
    std::swap(hi->len, hj->len);
    if (hi->len != 0) {
        LinkNewest(hi);
    }
    if (hj->len != 0) {
        LinkNewest(hj);
    }
    const uint64_t a = std::min(i, j);
    const uint64_t b = std::max(i, j);
    // Rows are swapped in every cached column too. For positions 2 and 5, a column of length 6
    // holds both rows and swaps them, one of length 4 lacks row 5 and is dropped, and one of
    // length 2 holds neither and stays.
    for (Head* h = lru_.next; h != &lru_;) {
        Head* next = h->next;
        if (h->len > b) {
            std::swap(h->data[a], h->data[b]);
        } else if (h->len > a) {
            Drop(h);
        }
        h = next;
    }
}

// ---- Kernel ----

Kernel::Kernel(uint64_t l, const FeatureVector* x, int32_t kernelType, float gamma)
    : kernel_(TrainingKernel(kernelType)), x_(new FeatureVector[l]), kernelType_(kernelType), gamma_(gamma) {
    if (kernel_ == nullptr) {
        RaiseConditionViolation("false", svm_matrix::SvmModule, svm_matrix::UnknownKernelLine);
    }
    // An array of its own, so that SwapIndex leaves the caller's order alone.
    std::copy(x, x + l, x_.get());
}

Kernel::~Kernel() = default;

void Kernel::SwapIndex(uint64_t i, uint64_t j) { std::swap(x_[i], x_[j]); }

void Kernel::FillDiagonal(uint64_t l, float* QD) const {
    for (uint64_t i = 0; i < l; ++i) {
        QD[i] = K(i, i);
    }
}

// ---- SVC_Q ----

SVC_Q::SVC_Q(const SvmProblem& problem, const SvmParameter& parameters, const int32_t* y)
    : Kernel(problem.l, problem.x, parameters.kernelType, parameters.gamma),
      y_(new int32_t[problem.l]),
      cache_(new ColumnCache(problem.l, CacheBudgetBytes(parameters.cacheSize))),
      QD_(new float[problem.l]) {
    std::copy(y, y + problem.l, y_.get());
    FillDiagonal(problem.l, QD_.get());
}

SVC_Q::~SVC_Q() = default;

float* SVC_Q::GetColumn(uint64_t i, uint64_t len) {
    float* data;
    const uint64_t start = cache_->GetData(i, &data, len);
    const int32_t yi = y_[i];
    Row(i, start, len, data);
    // Only the new rows get the label sign; the earlier ones already carry theirs.
    for (uint64_t j = start; j < len; ++j) {
        data[j] = static_cast<float>(yi * y_[j]) * data[j];
    }
    return data;
}

void SVC_Q::SwapIndex(uint64_t i, uint64_t j) {
    cache_->SwapIndex(i, j);
    Kernel::SwapIndex(i, j);
    std::swap(y_[i], y_[j]);
    std::swap(QD_[i], QD_[j]);
}

// ---- ONE_CLASS_Q ----

ONE_CLASS_Q::ONE_CLASS_Q(const SvmProblem& problem, const SvmParameter& parameters)
    : Kernel(problem.l, problem.x, parameters.kernelType, parameters.gamma),
      cache_(new ColumnCache(problem.l, CacheBudgetBytes(parameters.cacheSize))),
      QD_(new float[problem.l]) {
    FillDiagonal(problem.l, QD_.get());
}

ONE_CLASS_Q::~ONE_CLASS_Q() = default;

float* ONE_CLASS_Q::GetColumn(uint64_t i, uint64_t len) {
    float* data;
    const uint64_t start = cache_->GetData(i, &data, len);
    Row(i, start, len, data);
    return data;
}

void ONE_CLASS_Q::SwapIndex(uint64_t i, uint64_t j) {
    cache_->SwapIndex(i, j);
    Kernel::SwapIndex(i, j);
    std::swap(QD_[i], QD_[j]);
}

// ---- SVR_Q ----

SVR_Q::SVR_Q(const SvmProblem& problem, const SvmParameter& parameters)
    : Kernel(problem.l, problem.x, parameters.kernelType, parameters.gamma),
      l_(problem.l),
      cache_(new ColumnCache(problem.l, CacheBudgetBytes(parameters.cacheSize))),
      sign_(new int32_t[2 * problem.l]),
      index_(new uint64_t[2 * problem.l]),
      QD_(new float[2 * problem.l]) {
    // Positions k and k + l share vector k with opposite signs, so the diagonal is simply
    // repeated.
    FillDiagonal(l_, QD_.get());
    std::copy(QD_.get(), QD_.get() + l_, QD_.get() + l_);
    for (uint64_t k = 0; k < l_; ++k) {
        sign_[k] = 1;
        sign_[k + l_] = -1;
        index_[k] = k;
        index_[k + l_] = k;
    }
    buffer_[0].reset(new float[2 * l_]);
    buffer_[1].reset(new float[2 * l_]);
}

SVR_Q::~SVR_Q() = default;

float* SVR_Q::GetColumn(uint64_t i, uint64_t len) {
    const uint64_t r = index_[i];
    float* data;
    // Always the full column in original order, since index_ may point to any row whatever len is.
    if (cache_->GetData(r, &data, l_) < l_) {
        Row(r, 0, l_, data);
    }
    // Two buffers take turns, so a returned column survives one further call and is overwritten by
    // the second.
    float* buf = buffer_[nextBuffer_].get();
    nextBuffer_ = 1 - nextBuffer_;
    const int32_t si = sign_[i];
    for (uint64_t j = 0; j < len; ++j) {
        // With l = 3 and nothing swapped, column 1 at row 4 reads data[1] with sign 1 * -1, giving
        // -K(1, 1).
        buf[j] = data[index_[j]] * static_cast<float>(si * sign_[j]);
    }
    return buf;
}

void SVR_Q::SwapIndex(uint64_t i, uint64_t j) {
    std::swap(sign_[i], sign_[j]);
    std::swap(index_[i], index_[j]);
    std::swap(QD_[i], QD_[j]);
}

}  // namespace ORK710_NS
