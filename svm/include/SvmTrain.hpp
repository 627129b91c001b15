// Training of a support-vector model from labelled feature vectors: one
// machine for the one-class and regression types, one machine per pair of
// classes for C-SVC and nu-SVC, two per pair for the two-detector type.
#pragma once

#include <cstdint>

#include "FeatureVector.hpp"
#include "SvmMatrix.hpp"

namespace VivedOzuzoveDezezazudNs {
class WaitToken;
}

namespace ORK710_NS {

enum class SvmType : int32_t {
    CSvc = 0,
    NuSvc = 1,
    OneClass = 2,
    EpsilonSvr = 3,
    NuSvr = 4,
    TwoDetector = 5,
};

struct SvmParameter {
    int32_t svmType = 1;
    int32_t kernelType = 4;
    float gamma = 0.0f;
    float cacheSize = 20.0f;     // column cache budget in megabytes
    float tolerance = 1e-5f;     // the solver's stopping tolerance
    float reg1 = 0.02f;          // C for types 0, 3, 4, 5; nu for types 1, 2
    float reg2 = 0.0f;           // tube epsilon (3), nu (4), start value factor (5)
    float positiveWeight = 1.0f;  // factor on the positive class's C, type 5
    float negativeWeight = 1.0f;  // factor on the negative class's C, type 5
    uint8_t shrinking = 1;
};

// A class label (types 0, 1, 2, 5) or a regression value (types 3, 4).
union SvmTarget {
    int32_t label;
    float value;
};

struct SvmWeight {
    int32_t label;
    float factor;
};

struct SvmProblem {
    uint64_t l = 0;
    uint64_t reserved = 0;
    const SvmTarget* y = nullptr;
    const FeatureVector* x = nullptr;
    uint64_t weightCount = 0;
    const SvmWeight* weights = nullptr;
    // Written by TrainSvm for the classification types: the labels in class
    // order (malloc'ed, the caller frees it) and their count.
    int32_t* labels = nullptr;
    uint64_t classCount = 0;
};

// The trained model; every array is malloc'ed and owned by the caller
// (FreeSvmModel releases them). Support vectors are grouped by class in class
// order; their values stay shared with the problem.
struct SvmModel {
    int32_t svmType = 0;
    int32_t kernelType = 0;
    float gamma = 0.0f;
    uint32_t reserved[5] = {};
    uint64_t classCount = 0;               // k
    uint64_t supportVectorCount = 0;       // l
    uint64_t* classSupportVectorCounts = nullptr;  // k counts, classification types
    FeatureVector* supportVectors = nullptr;
    float** coefficients[2] = {nullptr, nullptr};  // k - 1 rows of l; set 1 for type 5
    float* rho[2] = {nullptr, nullptr};            // k (k - 1) / 2, or one; set 1 for type 5
};

struct MachineResult {
    float* alpha = nullptr;  // one per sample, malloc'ed, owned by the caller
    float rho = 0.0f;
};

// The result of a nu-SVC machine whose scale factor 1/r is not a positive
// number: r ended at or below 0 (where the classes overlap more than nu
// allows, r is about 0, and rounding and the kernel's approximations decide
// its sign) or at infinity (every coefficient at its bound). Scaled by it the
// machine's decisions would be inverted or void, so it gives no model. The
// cancellation byte is 1.
inline constexpr uint8_t NoUsableMachine = 2;

// 0 with the model complete; the nonzero cancellation byte when a machine was
// cancelled, NoUsableMachine when a machine gave no usable solution; with
// nothing left to free either way. Types outside 0 to 5 end in the contract
// check. cacheStatistics, when given, accumulates the column caches' counts
// over every machine.
uint8_t TrainSvm(SvmProblem& problem, const SvmParameter& parameters,
                 const VivedOzuzoveDezezazudNs::WaitToken* cancellation, SvmModel& model,
                 ColumnCacheStatistics* cacheStatistics = nullptr);

// One machine of the problem's formulation; Cp and Cn bound the positive
// (nonzero target) and negative class for types 0 and 5. Results as above;
// result is filled only with 0.
uint8_t TrainOneMachine(const SvmProblem& problem, const SvmParameter& parameters,
                        const VivedOzuzoveDezezazudNs::WaitToken* cancellation, MachineResult& result, float Cp,
                        float Cn, ColumnCacheStatistics* cacheStatistics = nullptr);

// Groups the samples by label in the order of first occurrence: k, the labels,
// the first sample of each class (in permutation order), the class counts and
// the permutation (l entries, provided by the caller). The three arrays are
// malloc'ed; the caller frees them.
void GroupClasses(const SvmProblem& problem, uint64_t& classCount, int32_t*& labels, uint64_t*& starts,
                  uint64_t*& counts, uint64_t* permutation);

// Frees every array of a model and clears it.
void FreeSvmModel(SvmModel& model);

// Decision of the model for x: the class number (0 .. k - 1) for the
// classification types, 0 (inside) or 1 (outside) for one-class, and -1 when
// a two-detector decision names no class. decision receives the first
// machine's decision value (or the regression value) when not null.
int64_t PredictSvm(const SvmModel& model, const FeatureVector& x, float* decision = nullptr);

}  // namespace ORK710_NS
