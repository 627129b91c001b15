// Inputs for the reciprocal estimate and step checks: every sign and exponent
// with mantissas at the edges, at each of the estimate's nine-bit table
// inputs (with and without low bits) and at random.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

namespace svmtest {

inline std::vector<uint32_t> ReciprocalInputs(uint32_t perExponent) {
    std::vector<uint32_t> inputs;
    std::mt19937 random(20240601);
    for (uint32_t sign = 0; sign < 2; ++sign) {
        for (uint32_t exponent = 0; exponent < 256; ++exponent) {
            const uint32_t high = sign << 31 | exponent << 23;
            for (uint32_t mantissa : {0x000000u, 0x000001u, 0x7FFFFFu, 0x400000u, 0x3FFFFFu, 0x200000u, 0x1FFFFFu,
                                      0x100000u, 0x400001u, 0x600000u}) {
                inputs.push_back(high | mantissa);
            }
            for (uint32_t top = 0; top < 256; ++top) {
                inputs.push_back(high | top << 15);
                inputs.push_back(high | top << 15 | 0x7FFF);
            }
            for (uint32_t k = 0; k < perExponent; ++k) {
                inputs.push_back(high | (random() & 0x7FFFFFu));
            }
        }
    }
    return inputs;
}

}  // namespace svmtest
