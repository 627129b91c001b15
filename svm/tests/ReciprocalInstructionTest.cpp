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

#include "ReciprocalInputs.h"
#include "SvmMath.hpp"

namespace reciprocal_instruction_test {

using namespace ORK710_NS;

namespace {

uint32_t InstructionEstimate(uint32_t bits) { return FloatBits(vrecpes_f32(BitsFloat(bits))); }
uint32_t InstructionStep(uint32_t a, uint32_t b) { return FloatBits(vrecpss_f32(BitsFloat(a), BitsFloat(b))); }

TEST(ReciprocalInstruction, EstimateMatchesFrecpe) {
    const std::vector<uint32_t> inputs = svmtest::ReciprocalInputs(8192);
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
    const std::vector<uint32_t> inputs = svmtest::ReciprocalInputs(1024);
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

}  // namespace reciprocal_instruction_test

#endif
