// Working memory of a classification: the window's padded smoothed image and
// kernel values, the serial run's histogram and row buffer, and the serial
// kernel stage that fills one kernel value per support vector.
#pragma once

#include <cstdint>
#include <cstdlib>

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
        for (uint64_t i = 0; i < l; ++i) {
            if (const uint8_t flag = CancelRequested(cancel); flag != 0) {
                SetProcessedCount(i);
                return flag;
            }
            kernel(chain, histogram, i, kernelValues + i);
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
