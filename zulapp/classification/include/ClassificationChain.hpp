// A trained model bound for inference: the kernel chosen by the kernel type,
// the decision chosen by the SVM type and the label count, the label table
// with each label's openness weight, and the model kept alive behind the
// borrowed arrays. Immutable once bound; shared by every classification.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "FeatureVector.hpp"
#include "ModelParameters.hpp"
#include "PartitionSync.hpp"
#include "ZIDUD.SmartPtr.hpp"

namespace ORK710_NS {

class ClassificationChain;

// Writes K(x, support vector index) to out.
using KernelFunction = void (*)(const ClassificationChain& chain, const FeatureVector& x, uint64_t index, float* out);
// The label index of the accepted label, the unknown label, or (regression)
// the bit pattern of the value, from one kernel value per support vector.
using DecisionFunction = uint32_t (*)(const ClassificationChain& chain, const float* kernelValues);

// The seven inference kernels in kernel-type order.
KernelFunction InferenceKernel(int32_t kernelType) noexcept;

// out[k] = K(x, support vector first + k) for k < count, by kernel. The
// chain's own kernel computes several support vectors at once where its
// family has a faster form (the same bits); any other function is called
// once per support vector.
void KernelRange(KernelFunction kernel, const ClassificationChain& chain, const FeatureVector& x, uint64_t first,
                 uint64_t count, float* out);

// The six decisions.
uint32_t DecideTwoClass(const ClassificationChain& chain, const float* kernelValues);
uint32_t DecideOneAgainstOne(const ClassificationChain& chain, const float* kernelValues);
uint32_t DecideOneClass(const ClassificationChain& chain, const float* kernelValues);
uint32_t DecideRegression(const ClassificationChain& chain, const float* kernelValues);
uint32_t DecideTwoDetector(const ClassificationChain& chain, const float* kernelValues);
uint32_t DecideTwoDetectorVoting(const ClassificationChain& chain, const float* kernelValues);

// The decision of an SVM type (0 to 5) and label count; null for other types.
DecisionFunction DecisionFor(int32_t svmType, uint64_t labelCount) noexcept;

// The job's labels as the chain sees them.
class IChainLabelSource {
public:
    virtual ~IChainLabelSource() = default;
    // The openness of the job's label at labelIndex, when the job has that
    // label and the bank knows its name.
    virtual bool FindLabel(int32_t labelIndex, float& openness) const = 0;
};

// Why a model was not bound.
enum class ChainBindResult : int32_t {
    Bound = 0,
    MissingModel,
    UnknownLabel,
    UnsupportedSvmType,
    UnsupportedKernelType,
    UnsupportedPixelType,
    InconsistentModel,  // counts, sizes or arrays that do not match each other
    OutOfMemory,
};
const char* ChainBindResultText(ChainBindResult result) noexcept;

class ClassificationChain {
public:
    // The kernel stage's serial partition context (one support vector each).
    class SingleThreadContext : public SingleThreadSync {};
    // The kernel stage's contexts of the two threads of a parallel run.
    class StrightContext : public LockLessSyncStright {
    public:
        explicit StrightContext(int64_t initialCursor) noexcept : LockLessSyncStright(initialCursor) {}
    };
    class ReverseContext : public LockLessSyncReverse {
    public:
        explicit ReverseContext(int64_t initialCursor) noexcept : LockLessSyncReverse(initialCursor) {}
    };

    struct LabelEntry {
        uint32_t labelIndex = 0;
        float weight = 0.0f;  // -log2(1 - openness)
    };

    // Binds model for inference. A model that this program cannot classify
    // with (an unknown label, an SVM or kernel type it has no function for,
    // arrays shorter than their counts) is refused with the reason, and the
    // chain stays empty.
    ChainBindResult SetModel(const VivedOzuzoveDezezazudNs::SharedPtr<ModelParameters>& model,
                             const IChainLabelSource& labelSource, int32_t unknownLabel);

    // A shared chain bound to model, or the reason it was refused.
    static ChainBindResult Bind(const VivedOzuzoveDezezazudNs::SharedPtr<ModelParameters>& model,
                                const IChainLabelSource& labelSource, int32_t unknownLabel,
                                VivedOzuzoveDezezazudNs::SharedPtr<ClassificationChain>& chain);

    int32_t svmType = 0;
    int32_t kernelType = 0;
    float gamma = 0.0f;
    uint64_t labelCount = 0;
    uint64_t supportVectorCount = 0;
    const uint64_t* classSupportVectorCounts = nullptr;
    std::vector<FeatureVector> supportVectors;
    std::vector<const float*> coefficientRows[2];
    const float* rho[2] = {nullptr, nullptr};
    int32_t unknownLabel = -1;
    std::vector<LabelEntry> labels;
    KernelFunction kernel = nullptr;
    DecisionFunction decide = nullptr;
    VivedOzuzoveDezezazudNs::SharedPtr<ModelParameters> model;
};

}  // namespace ORK710_NS
