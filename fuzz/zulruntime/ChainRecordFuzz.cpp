// Arbitrary bytes as a stored trained model. A record that reads must hold
// arrays as large as its counts say, and must write back to a record that
// reads to the same bytes again.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "ChainRecord.hpp"

using namespace VivedOzuzoveDezezazudNs;
using namespace ORK710_NS;

namespace {

void Check(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

// Touches every value the counts promise, so a short array shows up under the sanitizer.
float Sum(const ModelParameters& model) {
    float sum = model.gamma;
    const uint64_t k = model.labels.size();
    Check(k >= 1 && model.supportVectorsPerLabel.size() == k);
    for (uint64_t i = 0; i < model.supportVectorCount * model.featureCount; ++i) {
        sum += model.supportVectors.Data()[i];
    }
    const int sets = model.trainParameters.svmType == ModelParameters::TwoSetSvmType ? 2 : 1;
    for (int set = 0; set < sets; ++set) {
        Check(model.rho[set].size() == k * (k - 1) / 2);
        for (uint64_t row = 0; row + 1 < k; ++row) {
            for (uint64_t i = 0; i < model.supportVectorCount; ++i) {
                sum += model.coefficients[set].Data()[row * model.coefficientStride / 4 + i];
            }
        }
    }
    return sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > INT32_MAX) {
        return 0;
    }
    BytesBuffer input(reinterpret_cast<const char*>(data), static_cast<int32_t>(size));
    std::string error;
    const TrainParameters base;
    SharedPtr<ModelParameters> model = ChainRecord::Read(input, base, error);
    if (!model) {
        Check(!error.empty());
        return 0;
    }
    volatile float sink = Sum(*model);
    (void)sink;
    BytesBuffer first;
    Check(ChainRecord::Write(*model, first));
    SharedPtr<ModelParameters> again = ChainRecord::Read(first, base, error);
    Check(static_cast<bool>(again));
    BytesBuffer second;
    Check(ChainRecord::Write(*again, second));
    Check(first.Count() == second.Count() &&
          std::memcmp(first.GetBuffer(), second.GetBuffer(), static_cast<size_t>(first.Count())) == 0);
    return 0;
}
