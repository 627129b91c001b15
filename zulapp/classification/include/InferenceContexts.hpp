// Working memory of a classification: the window's padded smoothed image and
// kernel values, the serial run's histogram and row buffer, a parallel run's
// per-thread histograms and row buffer, and the kernel stage that fills one
// kernel value per support vector, serially or shared by two threads.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <type_traits>

#include "ClassificationChain.hpp"
#include "FeatureVector.hpp"
#include "ModelParameters.hpp"
#include "PartitionSync.hpp"
#include "ZIDUD.ImageHandler.hpp"
#include "ZIDUD.SmartPtr.hpp"

namespace ORK710_NS {

// One window being classified.
class InferenceContext {
public:
    // For windows of model: the (R + 2) x (C + 2) padded image with 16-byte
    // margins before and after its pixels, and l kernel values.
    explicit InferenceContext(const ModelParameters& model);
    bool IsValid() const noexcept { return static_cast<bool>(paddedImage) && (supportVectorCount == 0 || kernelStore_.Data()); }

    VivedOzuzoveDezezazudNs::SharedPtr<VivedOzuzoveDezezazudNs::ImageHandler> paddedImage;
    int32_t supportVectorCount = 0;
    float* kernelValues = nullptr;

private:
    AlignedFloats kernelStore_;
};

// A serial run's per-thread memory.
class SingleThreadInferenceContext {
public:
    explicit SingleThreadInferenceContext(const ModelParameters& model);
    ~SingleThreadInferenceContext();
    SingleThreadInferenceContext(const SingleThreadInferenceContext&) = delete;
    SingleThreadInferenceContext& operator=(const SingleThreadInferenceContext&) = delete;
    bool IsValid() const noexcept { return histogram.data != nullptr && rowBuffer != nullptr; }

    uint64_t rowLength = 0;  // C + 6 raised to a multiple of 8
    FeatureVector histogram;
    uint16_t* rowBuffer = nullptr;  // rowLength values, 64-byte aligned

private:
    AlignedFloats histogramStore_;
};

template <class Kernel>
class AbstractSeparableConvolutionContext;
template <class Sigma>
struct GaussianKernel;
class AbstractInferenceDataFiller;
class AbstractSVMContext;

// One processing thread's memory in a parallel run; pooled and reused.
class alignas(64) PerThreadInferenceContext {
public:
    explicit PerThreadInferenceContext(const ModelParameters& model);
    ~PerThreadInferenceContext();
    PerThreadInferenceContext(const PerThreadInferenceContext&) = delete;
    PerThreadInferenceContext& operator=(const PerThreadInferenceContext&) = delete;
    bool IsValid() const noexcept {
        return ownHistogram.data != nullptr && histogramSum.data != nullptr && rowBuffer != nullptr;
    }
    // Pairs two contexts of one run with each other.
    static void Pair(PerThreadInferenceContext& a, PerThreadInferenceContext& b) noexcept {
        a.partner = &b;
        b.partner = &a;
    }

    uint64_t rowLength = 0;  // C + 6 raised to a multiple of 8
    FeatureVector ownHistogram;  // the votes of the rows this thread filled
    PerThreadInferenceContext* partner = nullptr;
    FeatureVector histogramSum;  // ownHistogram + the partner's, built by this thread
    uint16_t* rowBuffer = nullptr;  // rowLength values, 64-byte aligned
    AbstractSeparableConvolutionContext<GaussianKernel<ClassificationParameters::SigmaContainer>>* gaussianContext =
        nullptr;
    AbstractInferenceDataFiller* filler = nullptr;
    AbstractSVMContext* svmContext = nullptr;

private:
    AlignedFloats ownStore_;
    AlignedFloats sumStore_;
};

// One thread's share of the kernel stage in a parallel run.
class AbstractSVMContext {
public:
    virtual ~AbstractSVMContext() = default;
    // Builds sum = own + partner over their common length, then writes
    // kernelValues[i] = K(sum, support vector i) for every i this thread
    // claims. 0 when it stopped because the other thread holds the rest,
    // else the cancel flag that stopped it before a claim.
    virtual uint8_t Run(KernelFunction kernel, const ClassificationChain& chain, float* kernelValues,
                        const FeatureVector& own, const FeatureVector& partner, FeatureVector& sum,
                        const CancelFlag* cancel) = 0;
    virtual void SetProcessedCount(uint64_t count) = 0;
    virtual uint64_t GetProcessedCount() const = 0;
    virtual LockLessSync& Context() = 0;
};

// The kernel stage's partitions: pairs of support vectors, the last one
// alone when l is odd.
constexpr uint64_t KernelPairs(uint64_t l) noexcept { return (l + 1) / 2; }

namespace hidden_impl {

// Kernel values of the support vector pairs a thread claims, upward or downward.
uint8_t RunSharedKernels(KernelFunction kernel, const ClassificationChain& chain, float* kernelValues,
                         const FeatureVector& own, const FeatureVector& partner, FeatureVector& sum,
                         const CancelFlag* cancel, LockLessSyncStright& context, uint64_t& processed);
uint8_t RunSharedKernels(KernelFunction kernel, const ClassificationChain& chain, float* kernelValues,
                         const FeatureVector& own, const FeatureVector& partner, FeatureVector& sum,
                         const CancelFlag* cancel, LockLessSyncReverse& context, uint64_t& processed);

template <bool Counting>
class SVMContextBaseImpl : public AbstractSVMContext {
public:
    void SetProcessedCount(uint64_t count) override {
        if constexpr (Counting) {
            processed_ = count;
        }
    }
    uint64_t GetProcessedCount() const override { return Counting ? processed_ : 0; }

private:
    uint64_t processed_ = 0;
};

template <bool Counting, bool Reverse>
class SVMContextImpl final : public SVMContextBaseImpl<Counting> {
public:
    using PartitionContext =
        std::conditional_t<Reverse, ClassificationChain::ReverseContext, ClassificationChain::StrightContext>;

    // initialCursor counts support vectors (l for the straight thread, -1 for
    // the reverse one); the claims count pairs.
    explicit SVMContextImpl(int64_t initialCursor) noexcept
        : context_(Reverse ? (initialCursor < 0 ? -1 : initialCursor / 2)
                           : static_cast<int64_t>(KernelPairs(static_cast<uint64_t>(initialCursor)))) {}
    uint8_t Run(KernelFunction kernel, const ClassificationChain& chain, float* kernelValues, const FeatureVector& own,
                const FeatureVector& partner, FeatureVector& sum, const CancelFlag* cancel) override {
        uint64_t processed = 0;
        const uint8_t flag =
            RunSharedKernels(kernel, chain, kernelValues, own, partner, sum, cancel, context_, processed);
        this->SetProcessedCount(processed);
        return flag;
    }
    LockLessSync& Context() override { return context_; }

private:
    PartitionContext context_;
};

}  // namespace hidden_impl

// The serial kernel stage.
class AbstractSingleThreadSVMContext {
public:
    virtual ~AbstractSingleThreadSVMContext() = default;
    // kernelValues[i] = K(histogram, support vector i) for every i in order.
    // 0 when done, else the cancel flag that stopped it before a vector.
    virtual uint8_t Run(KernelFunction kernel, const ClassificationChain& chain, float* kernelValues,
                        const FeatureVector& histogram, const CancelFlag* cancel) = 0;
    virtual void SetProcessedCount(uint64_t count) = 0;
    virtual uint64_t GetProcessedCount() const = 0;
};

namespace hidden_impl {

template <bool Counting>
class SingleThreadSVMContextImpl final : public AbstractSingleThreadSVMContext {
public:
    uint8_t Run(KernelFunction kernel, const ClassificationChain& chain, float* kernelValues,
                const FeatureVector& histogram, const CancelFlag* cancel) override {
        const uint64_t l = chain.supportVectorCount;
        // Two support vectors at a time, which the kernels compute together.
        for (uint64_t i = 0; i < l; i += 2) {
            if (const uint8_t flag = CancelRequested(cancel); flag != 0) {
                SetProcessedCount(i);
                return flag;
            }
            KernelRange(kernel, chain, histogram, i, l - i < 2 ? l - i : 2, kernelValues + i);
        }
        SetProcessedCount(l);
        return 0;
    }
    void SetProcessedCount(uint64_t count) override {
        if constexpr (Counting) {
            processed_ = count;
        }
    }
    uint64_t GetProcessedCount() const override { return Counting ? processed_ : 0; }
    const ClassificationChain::SingleThreadContext& Context() const { return context_; }

private:
    ClassificationChain::SingleThreadContext context_;
    uint64_t processed_ = 0;
};

}  // namespace hidden_impl

}  // namespace ORK710_NS
