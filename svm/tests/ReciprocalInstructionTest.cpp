// On AArch64 the software reciprocal estimate and step (what every other build
// computes with) are compared with the processor's FRECPE and FRECPS over a few
// million inputs: every exponent with random and edge mantissas, subnormals,
// zeros, infinities and NaNs.
#if defined(__aarch64__)

#include <arm_neon.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "SvmMath.hpp"

using namespace ORK710_NS;

namespace {

uint32_t InstructionEstimate(uint32_t bits) { return FloatBits(vrecpes_f32(BitsFloat(bits))); }
uint32_t InstructionStep(uint32_t a, uint32_t b) { return FloatBits(vrecpss_f32(BitsFloat(a), BitsFloat(b))); }

// Every sign and exponent with mantissas that reach each of the estimate's
// table entries, its edges, and random low bits.
std::vector<uint32_t> Inputs(uint32_t perExponent) {
    std::vector<uint32_t> inputs;
    std::mt19937 random(20240601);
    for (uint32_t sign = 0; sign < 2; ++sign) {
        for (uint32_t exponent = 0; exponent < 256; ++exponent) {
            const uint32_t high = sign << 31 | exponent << 23;
            for (uint32_t mantissa : {0x000000u, 0x000001u, 0x7FFFFFu, 0x400000u, 0x3FFFFFu, 0x200000u, 0x1FFFFFu,
                                      0x100000u, 0x400001u, 0x600000u}) {
                inputs.push_back(high | mantissa);
            }
            for (uint32_t top = 0; top < 256; ++top) {  // each of the nine-bit table inputs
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

TEST(ReciprocalInstruction, EstimateMatchesFrecpe) {
    const std::vector<uint32_t> inputs = Inputs(8192);
    uint64_t mismatches = 0;
    for (uint32_t bits : inputs) {
        const uint32_t expected = InstructionEstimate(bits);
        const uint32_t actual = FloatBits(SoftwareReciprocalEstimate(BitsFloat(bits)));
        if (expected != actual && ++mismatches <= 10) {
            ADD_FAILURE() << std::hex << "input 0x" << bits << ": instruction 0x" << expected << ", ours 0x" << actual;
        }
    }
    EXPECT_EQ(mismatches, 0u) << "of " << inputs.size() << " inputs";
}

TEST(ReciprocalInstruction, StepMatchesFrecps) {
    // Pairs as the Newton step meets them (x with its estimate) and pairs of
    // arbitrary operands, specials included.
    const std::vector<uint32_t> inputs = Inputs(1024);
    std::mt19937 random(99);
    uint64_t mismatches = 0;
    uint64_t count = 0;
    auto check = [&](uint32_t a, uint32_t b) {
        ++count;
        const uint32_t expected = InstructionStep(a, b);
        const uint32_t actual = FloatBits(SoftwareReciprocalStep(BitsFloat(a), BitsFloat(b)));
        if (expected != actual && ++mismatches <= 10) {
            ADD_FAILURE() << std::hex << "0x" << a << " 0x" << b << ": instruction 0x" << expected << ", ours 0x"
                          << actual;
        }
    };
    for (uint32_t a : inputs) {
        check(a, InstructionEstimate(a));
        check(a, inputs[random() % inputs.size()]);
        check(inputs[random() % inputs.size()], a);
    }
    EXPECT_EQ(mismatches, 0u) << "of " << count << " pairs";
}

}  // namespace

#endif
