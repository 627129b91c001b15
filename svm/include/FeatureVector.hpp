// The classifier's dense vector record: window features (28 per cell),
// support vectors and training vectors. The record does not own its data.
#pragma once

#include <cstdint>

namespace ORK710_NS {

struct FeatureVector {
    uint64_t count = 0;     // number of values
    uint64_t reserved = 0;  // no kernel or stage reads it
    float* data = nullptr;  // count single-precision values, 16-byte aligned
};

}  // namespace ORK710_NS
