// The reciprocal estimate (FRECPE) and Newton step (FRECPS) on Highway
// vectors of float, every lane giving the bits of the scalar forms in
// SvmMath.hpp: the instructions themselves on AArch64 NEON, elsewhere the
// same exponent arithmetic and fraction table, with the special lanes (zeros,
// subnormals, infinities, NaNs, subnormal results) chosen by mask.
//
// Include it once per target after hwy/foreach_target.h (or in a file that
// compiles for one target only); it defines, in hwy::HWY_NAMESPACE,
//   ReciprocalEstimate(d, x)   the estimate of 1/x
//   ReciprocalStep(d, a, b)    2 - a * b, fused, with FRECPS' special cases
// for d a Highway descriptor of float lanes.

// Per-target include guard: toggled by foreach_target.h for each target.
#if defined(SVM_RECIPROCAL_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef SVM_RECIPROCAL_INL_H_
#undef SVM_RECIPROCAL_INL_H_
#else
#define SVM_RECIPROCAL_INL_H_
#endif

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "SvmMath.hpp"
#include "hwy/highway.h"

HWY_BEFORE_NAMESPACE();
namespace hwy {
namespace HWY_NAMESPACE {

#if HWY_TARGET == HWY_NEON && HWY_ARCH_ARM_A64

// The instructions: the estimate is Highway's own (FRECPE); the step needs the
// intrinsic, full and half vectors apart.
template <class D, HWY_IF_FLOAT_D(D)>
HWY_API Vec<D> ReciprocalEstimate(D /* d */, Vec<D> x) {
    static_assert(sizeof(TFromD<D>) == 4, "float lanes only");
    return ApproximateReciprocal(x);
}

HWY_API Vec128<float> ReciprocalStep(Full128<float> /* d */, Vec128<float> a, Vec128<float> b) {
    return Vec128<float>(vrecpsq_f32(a.raw, b.raw));
}

template <size_t N, HWY_IF_LE64(float, N)>
HWY_API Vec128<float, N> ReciprocalStep(Simd<float, N, 0> /* d */, Vec128<float, N> a, Vec128<float, N> b) {
    return Vec128<float, N>(vrecps_f32(a.raw, b.raw));
}

#else

template <class D, HWY_IF_FLOAT_D(D)>
HWY_API Vec<D> ReciprocalEstimate(D d, Vec<D> x) {
    static_assert(sizeof(TFromD<D>) == 4, "float lanes only");
    const RebindToUnsigned<D> du;
    const RebindToSigned<D> di;
    using VU = Vec<decltype(du)>;

    const VU bits = BitCast(du, x);
    const VU sign = And(bits, Set(du, 0x80000000u));
    const VU exponent = And(ShiftRight<23>(bits), Set(du, 0xFFu));
    const VU fraction = And(bits, Set(du, 0x007FFFFFu));
    const VU zero = Zero(du);

    // A subnormal input is normalised: its leading one (bit 22 or 21) moves
    // above the fraction and the exponent becomes 0 or -1.
    const auto subnormal = Eq(exponent, zero);
    const auto top = TestBit(fraction, Set(du, 0x00400000u));
    const VU shifted = And(IfThenElse(top, ShiftLeft<1>(fraction), ShiftLeft<2>(fraction)), Set(du, 0x007FFFFFu));
    const VU normalised = IfThenElse(subnormal, shifted, fraction);
    const Vec<decltype(di)> inputExponent =
        IfThenElse(RebindMask(di, subnormal), IfThenElse(RebindMask(di, top), Zero(di), Set(di, -1)),
                   BitCast(di, exponent));

    // The table entry for the leading eight fraction bits i: the nine-bit
    // rounded reciprocal ((2^19 / (513 + 2i)) + 1) / 2. The single-precision
    // quotient is never within rounding of an integer, so truncating it gives
    // the integer quotient.
    const VU index = ShiftRight<15>(normalised);
    const Vec<D> divisor = ConvertTo(d, BitCast(di, Add(ShiftLeft<1>(index), Set(du, 513u))));
    const VU quotient = BitCast(du, ConvertTo(di, Div(Set(d, 524288.0f), divisor)));
    const VU tableFraction = ShiftLeft<15>(And(ShiftRight<1>(Add(quotient, Set(du, 1u))), Set(du, 0xFFu)));

    // Result exponent 253 - e; at 0 or -1 the result is subnormal: the
    // fraction with its leading one, shifted right once or twice.
    const Vec<decltype(di)> resultExponent = Sub(Set(di, 253), inputExponent);
    const VU normalResult = Or(ShiftLeft<23>(BitCast(du, resultExponent)), tableFraction);
    const VU withOne = Or(tableFraction, Set(du, 0x00800000u));
    const VU subnormalResult =
        IfThenElse(RebindMask(du, Eq(resultExponent, Zero(di))), ShiftRight<1>(withOne), ShiftRight<2>(withOne));
    VU result = Or(sign, IfThenElse(RebindMask(du, Lt(resultExponent, Set(di, 1))), subnormalResult, normalResult));

    // Zeros and subnormals below 2^-128 give the infinity of their sign,
    // infinities the zero of their sign, NaNs themselves made quiet.
    const auto overflows = And(subnormal, Lt(fraction, Set(du, 0x00200000u)));
    result = IfThenElse(overflows, Or(sign, Set(du, 0x7F800000u)), result);
    const auto infOrNan = Eq(exponent, Set(du, 0xFFu));
    const VU infOrNanResult = IfThenElse(Eq(fraction, zero), sign, Or(bits, Set(du, 0x00400000u)));
    result = IfThenElse(infOrNan, infOrNanResult, result);
    return BitCast(d, result);
}

template <class D, HWY_IF_FLOAT_D(D)>
HWY_API Vec<D> ReciprocalStep(D d, Vec<D> a, Vec<D> b) {
    static_assert(sizeof(TFromD<D>) == 4, "float lanes only");
#if HWY_NATIVE_FMA
    const RebindToUnsigned<D> du;
    using VU = Vec<decltype(du)>;
    const Vec<D> two = Set(d, 2.0f);
    Vec<D> result = NegMulAdd(a, b, two);  // 2 - a * b, one rounding

    // Infinity times zero gives exactly 2.
    const Vec<D> zero = Zero(d);
    const auto infinityTimesZero = Or(And(IsInf(a), Eq(b, zero)), And(Eq(a, zero), IsInf(b)));
    result = IfThenElse(infinityTimesZero, two, result);

    // NaNs: the first operand is negated first; a signalling NaN wins over a
    // quiet one, the first operand over the second; the result is quiet.
    const VU quiet = Set(du, 0x00400000u);
    const VU negatedA = Xor(BitCast(du, a), Set(du, 0x80000000u));
    const VU bitsB = BitCast(du, b);
    const auto nanA = RebindMask(du, IsNaN(a));
    const auto nanB = RebindMask(du, IsNaN(b));
    const auto signallingA = AndNot(TestBit(negatedA, quiet), nanA);
    const auto signallingB = AndNot(TestBit(bitsB, quiet), nanB);
    const auto takeA = Or(signallingA, AndNot(signallingB, nanA));
    const VU nanResult = Or(IfThenElse(takeA, negatedA, bitsB), quiet);
    return IfThenElse(RebindMask(d, Or(nanA, nanB)), BitCast(d, nanResult), result);
#else
    // No fused multiply-add in this target's instructions: lane by lane with
    // the scalar form (the library's fmaf), which is exact.
    constexpr size_t kMaxLanes = MaxLanes(D());
    HWY_ALIGN float la[kMaxLanes];
    HWY_ALIGN float lb[kMaxLanes];
    Store(a, d, la);
    Store(b, d, lb);
    for (size_t i = 0; i < Lanes(d); ++i) {
        la[i] = ::ORK710_NS::SoftwareReciprocalStep(la[i], lb[i]);
    }
    return Load(d, la);
#endif
}

#endif

}  // namespace HWY_NAMESPACE
}  // namespace hwy
HWY_AFTER_NAMESPACE();

#endif  // SVM_RECIPROCAL_INL_H_
