// The whole sixteen-element blocks of the chi-square and ratio kernels in
// vectors, with the target chosen at run time. Lane q of the four lane sums
// takes the elements 16b + 4q + j in j order: a de-interleaving load of four
// (NEON's vld4q, four loads and a transpose elsewhere) gives vector j the
// elements 16b + 4q + j, so each vector lane is one lane sum and every
// operation is the scalar form's. Vectors of eight lanes hold two blocks, the
// lower one first in every lane's chain.
//
// A block function returns false when it cannot vouch for the scalar form's
// bits (input lanes whose reciprocal needs the rare special cases, a lane sum
// that overflowed); the caller then computes those blocks in scalar code,
// which the single-lane target always leaves to it.
#include "SvmVectorTargets.h"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "SvmKernelsVector.cpp"  // found through svm's source folder
#include "hwy/foreach_target.h"  // IWYU pragma: keep

#include "SvmKernels.hpp"
#include "SvmReciprocal-inl.h"
#include "hwy/highway.h"

HWY_BEFORE_NAMESPACE();
namespace ORK710_NS {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

#if HWY_TARGET != HWY_SCALAR

// The lanes of one block: the whole vector, or the lower or upper half of
// a vector of two blocks.
template <size_t kBlock, class V>
HWY_INLINE auto BlockLanes(V v) {
    using D = hn::DFromV<V>;
    if constexpr (hn::MaxLanes(D()) == 4) {
        static_assert(kBlock == 0, "one block per vector");
        return v;
    } else {
        const hn::Half<D> dh;
        if constexpr (kBlock == 0) {
            return hn::LowerHalf(dh, v);
        } else {
            return hn::UpperHalf(dh, v);
        }
    }
}

// Lanes whose sum s needs none of the reciprocal's special cases: a normal
// input with a normal reciprocal (exponent 1 to 252). NaNs are not ordinary.
template <class D>
HWY_INLINE hn::Mask<D> OrdinarySum(D d, hn::Vec<D> s) {
    const auto magnitude = hn::Abs(s);
    return hn::And(hn::Ge(magnitude, hn::Set(d, 0x1.0p-126f)), hn::Lt(magnitude, hn::Set(d, 0x1.0p126f)));
}

// 1/s as estimate and one Newton step, e * (2 - s * e). Exact for ordinary
// sums; other lanes get some value the callers set aside. NEON has the
// instructions; elsewhere the estimate is the exponent arithmetic and table of
// SvmReciprocal-inl.h without its special lanes.
template <class D>
HWY_INLINE hn::Vec<D> OrdinaryReciprocal(D d, hn::Vec<D> s, hn::Vec<D>& estimate, hn::Vec<D>& step) {
#if HWY_TARGET == HWY_NEON && HWY_ARCH_ARM_A64
    estimate = hn::ReciprocalEstimate(d, s);
    step = hn::ReciprocalStep(d, s, estimate);
#else
    const hn::RebindToUnsigned<D> du;
    const hn::RebindToSigned<D> di;
    const auto bits = hn::BitCast(du, s);
    // Sign and exponent 253 - e: subtracting sign and exponent field from
    // 253 << 23 keeps the sign.
    const auto signExponent = hn::Sub(hn::Set(du, 253u << 23), hn::And(bits, hn::Set(du, 0xFF800000u)));
    // Table entry i (the leading eight fraction bits): ((2^19 / (513 + 2i)) + 1) / 2 without its leading one.
    const auto twiceIndex = hn::And(hn::ShiftRight<14>(bits), hn::Set(du, 0x1FEu));
    const auto divisor = hn::ConvertTo(d, hn::BitCast(di, hn::Add(twiceIndex, hn::Set(du, 513u))));
    // The quotient q lies in [512, 1022] and is never within 1/1023 of an
    // integer or a half: q + 1/2 rounded to an integer (by adding 2^23, which
    // leaves it in the low fraction bits) is floor(q) + 1.
    const auto quotient = hn::Div(hn::Set(d, 524288.0f), divisor);
    const auto plusOne = hn::BitCast(du, hn::Add(hn::Add(quotient, hn::Set(d, 0.5f)), hn::Set(d, 8388608.0f)));
    const auto fraction = hn::And(hn::ShiftLeft<14>(plusOne), hn::Set(du, 0x7F8000u));
    estimate = hn::BitCast(d, hn::Or(signExponent, fraction));
    step = hn::NegMulAdd(s, estimate, hn::Set(d, 2.0f));
#endif
    return hn::Mul(estimate, step);
}

// ---- chi-square ----

// One term (x - y)² · (1/(x + y)) as its two factors. The scalar form drops
// a term whose fused addition is not finite and otherwise adds it. A sum that
// is not ordinary never adds anything: a zero or a subnormal one below 2^-128
// has an infinite reciprocal; other subnormal sums come only from elements
// below 2^-76 (else both are multiples of 2^-100), whose squared difference
// is zero; sums from 2^126 up (infinite and NaN ones too) come from elements
// whose difference is zero or has an infinite or NaN square. Such terms get a
// zero reciprocal, which adds nothing to a finite square; with a square that
// is not finite, or a term that overflows, the lane sum ends up infinite or
// NaN and the scalar form takes over.
template <class D>
HWY_INLINE void Chi2Factors(D d, hn::Vec<D> x, hn::Vec<D> y, hn::Vec<D>& square, hn::Vec<D>& reciprocal) {
    const auto difference = hn::Sub(x, y);
    const auto s = hn::Add(x, y);
    square = hn::Mul(difference, difference);
    hn::Vec<D> estimate;
    hn::Vec<D> step;
    reciprocal = hn::IfThenElseZero(OrdinarySum(d, s), OrdinaryReciprocal(d, s, estimate, step));
}

// Vector j of a block adds square · reciprocal to each lane sum in one fused
// operation. A dropped term adds 0 · 0, which leaves a lane sum unchanged: it
// starts at +0 and never becomes -0.
template <class D, class V4>
HWY_INLINE void Chi2Blocks(D d, const float* HWY_RESTRICT x, const float* HWY_RESTRICT y, V4& sums) {
    hn::Vec<D> xs[4];
    hn::Vec<D> ys[4];
    hn::LoadInterleaved4(d, x, xs[0], xs[1], xs[2], xs[3]);
    hn::LoadInterleaved4(d, y, ys[0], ys[1], ys[2], ys[3]);
    hn::Vec<D> square[4];
    hn::Vec<D> reciprocal[4];
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) {
        Chi2Factors(d, xs[j], ys[j], square[j], reciprocal[j]);
    }
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) {
        sums = hn::MulAdd(BlockLanes<0>(square[j]), BlockLanes<0>(reciprocal[j]), sums);
    }
    if constexpr (hn::MaxLanes(D()) == 8) {
    #pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) {
            sums = hn::MulAdd(BlockLanes<1>(square[j]), BlockLanes<1>(reciprocal[j]), sums);
        }
    }
}

bool Chi2BlockLanes(const float* HWY_RESTRICT x, const float* HWY_RESTRICT y, uint64_t blocks, float* lanes) {
    const hn::CappedTag<float, 4> d4;
    const hn::ScalableTag<float> d;
    auto sums = hn::Zero(d4);
    uint64_t b = 0;
    if constexpr (hn::MaxLanes(d) == 8) {
        for (; b + 2 <= blocks; b += 2) {
            Chi2Blocks(d, x + 16 * b, y + 16 * b, sums);
        }
    }
    for (; b < blocks; ++b) {
        Chi2Blocks(d4, x + 16 * b, y + 16 * b, sums);
    }
    // Lanes that are not finite: see Chi2Factors.
    const bool exact = hn::AllTrue(d4, hn::IsFinite(sums));
    hn::StoreU(sums, d4, lanes);
    return exact;
}

// x against two vectors: on eight lanes, the lower four are a's lane sums and
// the upper four b's; on four lanes, two chains side by side.
template <class D>
HWY_INLINE bool Chi2PairLanes(D d, const float* HWY_RESTRICT x, const float* HWY_RESTRICT a,
                              const float* HWY_RESTRICT b, uint64_t blocks, float* lanesA, float* lanesB) {
    const hn::CappedTag<float, 4> d4;
    if constexpr (hn::MaxLanes(d) == 8) {
        auto sums = hn::Zero(d);
        for (uint64_t k = 0; k < blocks; ++k) {
            hn::Vec<decltype(d4)> xs[4];
            hn::Vec<decltype(d4)> as[4];
            hn::Vec<decltype(d4)> bs[4];
            hn::LoadInterleaved4(d4, x + 16 * k, xs[0], xs[1], xs[2], xs[3]);
            hn::LoadInterleaved4(d4, a + 16 * k, as[0], as[1], as[2], as[3]);
            hn::LoadInterleaved4(d4, b + 16 * k, bs[0], bs[1], bs[2], bs[3]);
#pragma GCC unroll 4
            for (int j = 0; j < 4; ++j) {
                hn::Vec<decltype(d)> square;
                hn::Vec<decltype(d)> reciprocal;
                Chi2Factors(d, hn::Combine(d, xs[j], xs[j]), hn::Combine(d, bs[j], as[j]), square, reciprocal);
                sums = hn::MulAdd(square, reciprocal, sums);
            }
        }
        hn::StoreU(hn::LowerHalf(d4, sums), d4, lanesA);
        hn::StoreU(hn::UpperHalf(d4, sums), d4, lanesB);
        return hn::AllTrue(d, hn::IsFinite(sums));
    } else {
        auto sumsA = hn::Zero(d4);
        auto sumsB = hn::Zero(d4);
        for (uint64_t k = 0; k < blocks; ++k) {
            Chi2Blocks(d4, x + 16 * k, a + 16 * k, sumsA);
            Chi2Blocks(d4, x + 16 * k, b + 16 * k, sumsB);
        }
        hn::StoreU(sumsA, d4, lanesA);
        hn::StoreU(sumsB, d4, lanesB);
        return hn::AllTrue(d4, hn::And(hn::IsFinite(sumsA), hn::IsFinite(sumsB)));
    }
}

bool Chi2BlockLanesPair(const float* HWY_RESTRICT x, const float* HWY_RESTRICT a, const float* HWY_RESTRICT b,
                        uint64_t blocks, float* lanesA, float* lanesB) {
    return Chi2PairLanes(hn::ScalableTag<float>(), x, a, b, blocks, lanesA, lanesB);
}

// ---- ratio ----

// The ratio term min(x, y) · (1/(x + y)) of each lane (+0 for an empty bin)
// and whether it counts. Sums that are not ordinary go to unusual.
template <class D>
HWY_INLINE hn::Vec<D> RatioTerm(D d, hn::Vec<D> x, hn::Vec<D> y, hn::Mask<D>& counted,
                                hn::Vec<hn::RebindToUnsigned<D>>& unusual) {
    const hn::RebindToUnsigned<D> du;
    const auto s = hn::Add(x, y);
    unusual = hn::Or(unusual, hn::VecFromMask(du, hn::RebindMask(du, hn::Not(OrdinarySum(d, s)))));
    // Both finite in ordinary lanes and not zeros of opposite signs: the
    // smaller one.
    const auto minimum = hn::Min(x, y);
    hn::Vec<D> estimate;
    hn::Vec<D> step;
    (void)OrdinaryReciprocal(d, s, estimate, step);
    counted = hn::Ne(s, hn::Set(d, RatioEmptyBin));
    return hn::IfThenElseZero(counted, hn::Mul(hn::Mul(minimum, estimate), step));
}

template <class D, class V4, class VI4>
HWY_INLINE void RatioBlocks(D d, const float* HWY_RESTRICT x, const float* HWY_RESTRICT y, V4& ratio, VI4& count,
                            V4& square, hn::Vec<hn::RebindToUnsigned<D>>& unusual) {
    const hn::RebindToSigned<D> di;
    hn::Vec<D> xs[4];
    hn::Vec<D> ys[4];
    hn::LoadInterleaved4(d, x, xs[0], xs[1], xs[2], xs[3]);
    hn::LoadInterleaved4(d, y, ys[0], ys[1], ys[2], ys[3]);
    hn::Vec<D> terms[4];
    auto counts = hn::Zero(di);
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) {
        hn::Mask<D> counted;
        terms[j] = RatioTerm(d, xs[j], ys[j], counted, unusual);
        counts = hn::Sub(counts, hn::VecFromMask(di, hn::RebindMask(di, counted)));  // a true lane is -1
    }
    // Ratios summed ((r0 + r1) + r2) + r3 before they join the lane sum;
    // squares subtracted one by one.
    const auto blockRatio = hn::Add(hn::Add(hn::Add(terms[0], terms[1]), terms[2]), terms[3]);
    ratio = hn::Add(ratio, BlockLanes<0>(blockRatio));
    count = hn::Add(count, BlockLanes<0>(counts));
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) {
        square = hn::NegMulAdd(BlockLanes<0>(terms[j]), BlockLanes<0>(terms[j]), square);
    }
    if constexpr (hn::MaxLanes(D()) == 8) {
        ratio = hn::Add(ratio, BlockLanes<1>(blockRatio));
        count = hn::Add(count, BlockLanes<1>(counts));
    #pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) {
            square = hn::NegMulAdd(BlockLanes<1>(terms[j]), BlockLanes<1>(terms[j]), square);
        }
    }
}

bool RatioBlockLanes(const float* HWY_RESTRICT x, const float* HWY_RESTRICT y, uint64_t blocks, float* ratioLanes,
                     float* countLanes, float* squareLanes) {
    const hn::CappedTag<float, 4> d4;
    const hn::ScalableTag<float> d;
    const hn::RebindToUnsigned<decltype(d)> du;
    const hn::RebindToUnsigned<decltype(d4)> du4;
    const hn::RebindToSigned<decltype(d4)> di4;
    auto ratio = hn::Zero(d4);
    auto square = hn::Zero(d4);
    auto count = hn::Zero(di4);  // whole numbers: the float sums of ones are exact
    auto unusual = hn::Zero(du);
    auto unusual4 = hn::Zero(du4);
    uint64_t b = 0;
    if constexpr (hn::MaxLanes(d) == 8) {
        for (; b + 2 <= blocks; b += 2) {
            RatioBlocks(d, x + 16 * b, y + 16 * b, ratio, count, square, unusual);
        }
    }
    for (; b < blocks; ++b) {
        RatioBlocks(d4, x + 16 * b, y + 16 * b, ratio, count, square, unusual4);
    }
    hn::StoreU(ratio, d4, ratioLanes);
    hn::StoreU(hn::ConvertTo(d4, count), d4, countLanes);
    hn::StoreU(square, d4, squareLanes);
    return hn::AllFalse(du, hn::MaskFromVec(unusual)) && hn::AllFalse(du4, hn::MaskFromVec(unusual4));
}

#else

// One lane: the scalar forms do the work.
static bool Chi2BlockLanes(const float*, const float*, uint64_t, float*) { return false; }
static bool Chi2BlockLanesPair(const float*, const float*, const float*, uint64_t, float*, float*) { return false; }
static bool RatioBlockLanes(const float*, const float*, uint64_t, float*, float*, float*) { return false; }

#endif

}  // namespace HWY_NAMESPACE
}  // namespace ORK710_NS
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace ORK710_NS {

HWY_EXPORT(Chi2BlockLanes);
HWY_EXPORT(RatioBlockLanes);
HWY_EXPORT(Chi2BlockLanesPair);

bool svm_detail::Chi2BlockLanesPair(const float* x, const float* a, const float* b, uint64_t blocks, float* lanesA,
                                    float* lanesB) noexcept {
    return HWY_DYNAMIC_DISPATCH(Chi2BlockLanesPair)(x, a, b, blocks, lanesA, lanesB);
}

bool svm_detail::Chi2BlockLanes(const float* x, const float* y, uint64_t blocks, float* lanes) noexcept {
    return HWY_DYNAMIC_DISPATCH(Chi2BlockLanes)(x, y, blocks, lanes);
}

bool svm_detail::RatioBlockLanes(const float* x, const float* y, uint64_t blocks, float* ratio, float* count,
                                 float* square) noexcept {
    return HWY_DYNAMIC_DISPATCH(RatioBlockLanes)(x, y, blocks, ratio, count, square);
}

}  // namespace ORK710_NS
#endif
