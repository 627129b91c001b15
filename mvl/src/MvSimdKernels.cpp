// Pixel kernels on Highway's portable vectors, compiled once per target and picked for the
// processor at the first call. Every lane computes the integer formula of the C kernel it
// replaces, so the results are the same bits on every target and vector width.
//
// A row whose length is not a whole number of vectors ends with one more vector that overlaps
// the one before it: it writes the same values again (sources and destinations never overlap).
// Rows shorter than one vector go element by element.

// x86: AVX2 and SSE4 besides the baseline; AArch64: NEON only (the camera's Cortex-A53 has no
// SVE).
#ifndef HWY_DISABLED_TARGETS
#define HWY_DISABLED_TARGETS                                                                  \
    (HWY_AVX3 | HWY_AVX3_DL | HWY_SSSE3 | HWY_SVE | HWY_SVE2 | HWY_SVE_256 | HWY_SVE2_128)
#endif

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "MvSimdKernels.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep

#include <hwy/highway.h>

#include "MvSimdKernels.h"

// Element-by-element forms: rows shorter than a vector, and the whole kernels of the scalar
// fallback target (x86 processors older than SSE4 with this compiler).
#ifndef MV_SIMD_KERNELS_SCALAR
#define MV_SIMD_KERNELS_SCALAR
namespace mvl {
namespace scalar {

inline void HalveRow(const uint8_t* r0, const uint8_t* r1, uint8_t* d, size_t n, bool tiesEven)
{
    for (size_t j = 0; j < n; j++) {
        const unsigned s = 0u + r0[2 * j] + r0[2 * j + 1] + r1[2 * j] + r1[2 * j + 1];
        d[j] = static_cast<uint8_t>(tiesEven ? (s + 1 + ((s >> 2) & 1)) >> 2 : (s + 2) >> 2);
    }
}

inline void Split3Row(const uint8_t* s, uint8_t* d0, uint8_t* d1, uint8_t* d2, size_t n)
{
    for (size_t j = 0; j < n; j++) {
        d0[j] = s[3 * j];
        d1[j] = s[3 * j + 1];
        d2[j] = s[3 * j + 2];
    }
}

inline void Merge3Row(const uint8_t* s0, const uint8_t* s1, const uint8_t* s2, uint8_t* d,
                      size_t n)
{
    for (size_t j = 0; j < n; j++) {
        d[3 * j] = s0[j];
        d[3 * j + 1] = s1[j];
        d[3 * j + 2] = s2[j];
    }
}

inline void ConvertRow(const uint8_t* s, float* d, size_t n)
{
    for (size_t j = 0; j < n; j++) {
        d[j] = static_cast<float>(s[j]);
    }
}

inline void Convert16u8uRow(const uint16_t* s, uint8_t* d, size_t n)
{
    for (size_t j = 0; j < n; j++) {
        d[j] = static_cast<uint8_t>(s[j] < 255 ? s[j] : 255);
    }
}

}  // namespace scalar
}  // namespace mvl
#endif  // MV_SIMD_KERNELS_SCALAR

HWY_BEFORE_NAMESPACE();
namespace mvl {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

#if HWY_TARGET == HWY_SCALAR

static void Halve8u(const uint8_t* src, int32_t srcstep, uint8_t* dst, int32_t dststep, int32_t width,
             int32_t height, int tiesEven)
{
    for (int32_t y = 0; y < height; y++) {
        const uint8_t* r0 = src + static_cast<ptrdiff_t>(2 * y) * srcstep;
        scalar::HalveRow(r0, r0 + srcstep, dst + static_cast<ptrdiff_t>(y) * dststep,
                         static_cast<size_t>(width), tiesEven != 0);
    }
}

static void Split3_8u(const uint8_t* src, int32_t srcstep, uint8_t* p0, uint8_t* p1, uint8_t* p2,
               int32_t dststep, int32_t width, int32_t height)
{
    for (int32_t y = 0; y < height; y++) {
        const ptrdiff_t row = static_cast<ptrdiff_t>(y) * dststep;
        scalar::Split3Row(src + static_cast<ptrdiff_t>(y) * srcstep, p0 + row, p1 + row, p2 + row,
                          static_cast<size_t>(width));
    }
}

static void Merge3_8u(const uint8_t* p0, const uint8_t* p1, const uint8_t* p2, int32_t srcstep,
               uint8_t* dst, int32_t dststep, int32_t width, int32_t height)
{
    for (int32_t y = 0; y < height; y++) {
        const ptrdiff_t row = static_cast<ptrdiff_t>(y) * srcstep;
        scalar::Merge3Row(p0 + row, p1 + row, p2 + row, dst + static_cast<ptrdiff_t>(y) * dststep,
                          static_cast<size_t>(width));
    }
}

static void Convert8u32f(const uint8_t* src, float* dst, int32_t count)
{
    scalar::ConvertRow(src, dst, static_cast<size_t>(count));
}

static void Convert16u8u(const uint16_t* src, uint8_t* dst, int32_t count)
{
    scalar::Convert16u8uRow(src, dst, static_cast<size_t>(count));
}

#else  // vector targets

using D8 = hn::ScalableTag<uint8_t>;
using D16 = hn::RepartitionToWide<D8>;
using V16 = hn::Vec<D16>;

// Sum of the 2 x 2 blocks of 16-bit lanes: each lane of a row holds one horizontal pair.
HWY_INLINE V16 BlockSums(const uint8_t* HWY_RESTRICT a, const uint8_t* HWY_RESTRICT b)
{
    const D8 d8;
    const D16 d16;
    const V16 low = hn::Set(d16, 0xFF);
    const V16 wa = hn::BitCast(d16, hn::LoadU(d8, a));
    const V16 wb = hn::BitCast(d16, hn::LoadU(d8, b));
    return hn::Add(hn::Add(hn::And(wa, low), hn::ShiftRight<8>(wa)),
                   hn::Add(hn::And(wb, low), hn::ShiftRight<8>(wb)));
}

// s / 4 rounded: ties away from zero ((s + 2) >> 2) or ties to even.
template <bool kTiesEven>
HWY_INLINE V16 QuarterRounded(V16 s)
{
    const D16 d16;
    if (kTiesEven) {
        const V16 one = hn::Set(d16, 1);
        return hn::ShiftRight<2>(hn::Add(hn::Add(s, one), hn::And(hn::ShiftRight<2>(s), one)));
    }
    return hn::ShiftRight<2>(hn::Add(s, hn::Set(d16, 2)));
}

// Destination elements j .. j + N - 1 of one row (N bytes per vector).
template <bool kTiesEven>
HWY_INLINE void HalveStep(const uint8_t* HWY_RESTRICT r0, const uint8_t* HWY_RESTRICT r1,
                          uint8_t* HWY_RESTRICT d, size_t j, size_t N)
{
    const D8 d8;
    const V16 lo = QuarterRounded<kTiesEven>(BlockSums(r0 + 2 * j, r1 + 2 * j));
    const V16 hi = QuarterRounded<kTiesEven>(BlockSums(r0 + 2 * j + N, r1 + 2 * j + N));
    // Every lane is below 256: its low byte (the even byte: lanes are little-endian on every
    // Highway target) is the value.
    hn::StoreU(hn::ConcatEven(d8, hn::BitCast(d8, hi), hn::BitCast(d8, lo)), d8, d + j);
}

template <bool kTiesEven>
HWY_INLINE void HalveRow(const uint8_t* HWY_RESTRICT r0, const uint8_t* HWY_RESTRICT r1,
                         uint8_t* HWY_RESTRICT d, size_t n)
{
    const D8 d8;
    const size_t N = hn::Lanes(d8);
    size_t j = 0;
    if (n >= N) {
        for (; j + N <= n; j += N) {
            HalveStep<kTiesEven>(r0, r1, d, j, N);
        }
        if (j < n) {
            HalveStep<kTiesEven>(r0, r1, d, n - N, N);
        }
        return;
    }
    scalar::HalveRow(r0, r1, d, n, kTiesEven);
}

void Halve8u(const uint8_t* src, int32_t srcstep, uint8_t* dst, int32_t dststep, int32_t width,
             int32_t height, int tiesEven)
{
    for (int32_t y = 0; y < height; y++) {
        const uint8_t* r0 = src + static_cast<ptrdiff_t>(2 * y) * srcstep;
        uint8_t* d = dst + static_cast<ptrdiff_t>(y) * dststep;
        if (tiesEven) {
            HalveRow<true>(r0, r0 + srcstep, d, static_cast<size_t>(width));
        } else {
            HalveRow<false>(r0, r0 + srcstep, d, static_cast<size_t>(width));
        }
    }
}

// Elements to take one by one before the destination p + k * stride (bytes) starts a whole
// vector of vecBytes: stores that straddle cache lines cost more than the few elements. A row
// of n elements keeps at least four vectors of N elements after them, or starts at once.
HWY_INLINE size_t AlignHead(const void* p, size_t stride, size_t vecBytes, size_t n, size_t N)
{
    size_t k = 0;
    while ((reinterpret_cast<uintptr_t>(p) + k * stride) % vecBytes != 0 && k < vecBytes) {
        k++;
    }
    return k < vecBytes && k + 4 * N <= n ? k : 0;
}

void Split3_8u(const uint8_t* src, int32_t srcstep, uint8_t* p0, uint8_t* p1, uint8_t* p2,
               int32_t dststep, int32_t width, int32_t height)
{
    const D8 d8;
    const size_t N = hn::Lanes(d8), n = static_cast<size_t>(width);
    for (int32_t y = 0; y < height; y++) {
        const uint8_t* HWY_RESTRICT s = src + static_cast<ptrdiff_t>(y) * srcstep;
        const ptrdiff_t row = static_cast<ptrdiff_t>(y) * dststep;
        uint8_t* HWY_RESTRICT d0 = p0 + row;
        uint8_t* HWY_RESTRICT d1 = p1 + row;
        uint8_t* HWY_RESTRICT d2 = p2 + row;
        if (n < N) {
            scalar::Split3Row(s, d0, d1, d2, n);
            continue;
        }
        const size_t head = AlignHead(d0, 1, N, n, N);
        scalar::Split3Row(s, d0, d1, d2, head);
        hn::Vec<D8> v0, v1, v2;
        for (size_t j = head;; j += N) {
            j = j + N <= n ? j : n - N;
            hn::LoadInterleaved3(d8, s + 3 * j, v0, v1, v2);
            hn::StoreU(v0, d8, d0 + j);
            hn::StoreU(v1, d8, d1 + j);
            hn::StoreU(v2, d8, d2 + j);
            if (j + N == n) {
                break;
            }
        }
    }
}

void Merge3_8u(const uint8_t* p0, const uint8_t* p1, const uint8_t* p2, int32_t srcstep,
               uint8_t* dst, int32_t dststep, int32_t width, int32_t height)
{
    const D8 d8;
    const size_t N = hn::Lanes(d8), n = static_cast<size_t>(width);
    for (int32_t y = 0; y < height; y++) {
        const ptrdiff_t row = static_cast<ptrdiff_t>(y) * srcstep;
        const uint8_t* HWY_RESTRICT s0 = p0 + row;
        const uint8_t* HWY_RESTRICT s1 = p1 + row;
        const uint8_t* HWY_RESTRICT s2 = p2 + row;
        uint8_t* HWY_RESTRICT d = dst + static_cast<ptrdiff_t>(y) * dststep;
        if (n < N) {
            scalar::Merge3Row(s0, s1, s2, d, n);
            continue;
        }
        const size_t head = AlignHead(d, 3, N, n, N);
        scalar::Merge3Row(s0, s1, s2, d, head);
        for (size_t j = head;; j += N) {
            j = j + N <= n ? j : n - N;
            hn::StoreInterleaved3(hn::LoadU(d8, s0 + j), hn::LoadU(d8, s1 + j),
                                  hn::LoadU(d8, s2 + j), d8, d + 3 * j);
            if (j + N == n) {
                break;
            }
        }
    }
}

// Four vectors of floats per step: one full byte vector on 128-bit targets, half of one on
// 256-bit targets.
void Convert8u32f(const uint8_t* src, float* dst, int32_t count)
{
    const hn::ScalableTag<float> df;
    const hn::Rebind<int32_t, decltype(df)> di;
    const hn::Rebind<uint8_t, decltype(df)> du8;
    const size_t N = hn::Lanes(df), n = static_cast<size_t>(count);
    const uint8_t* HWY_RESTRICT s = src;
    float* HWY_RESTRICT d = dst;
    if (n < N) {
        scalar::ConvertRow(s, d, n);
        return;
    }
    size_t j = AlignHead(d, sizeof(float), N * sizeof(float), n, N);
    scalar::ConvertRow(s, d, j);
    // Two vectors of floats from one load of 2N bytes widened to words, whose halves widen
    // to the two vectors of 32-bit lanes.
    const hn::Repartition<uint16_t, decltype(df)> dw2;  // 2N words
    const hn::Rebind<uint8_t, decltype(dw2)> db2;       // 2N bytes
    const hn::Half<decltype(dw2)> dwh;                  // N words
    for (; j + 4 * N <= n; j += 4 * N) {
        const auto w0 = hn::PromoteTo(dw2, hn::LoadU(db2, s + j));
        const auto w1 = hn::PromoteTo(dw2, hn::LoadU(db2, s + j + 2 * N));
        hn::StoreU(hn::ConvertTo(df, hn::PromoteTo(di, hn::LowerHalf(dwh, w0))), df, d + j);
        hn::StoreU(hn::ConvertTo(df, hn::PromoteTo(di, hn::UpperHalf(dwh, w0))), df, d + j + N);
        hn::StoreU(hn::ConvertTo(df, hn::PromoteTo(di, hn::LowerHalf(dwh, w1))), df, d + j + 2 * N);
        hn::StoreU(hn::ConvertTo(df, hn::PromoteTo(di, hn::UpperHalf(dwh, w1))), df, d + j + 3 * N);
    }
    for (;; j += N) {
        j = j + N <= n ? j : n - N;
        hn::StoreU(hn::ConvertTo(df, hn::PromoteTo(di, hn::LoadU(du8, s + j))), df, d + j);
        if (j + N == n) {
            break;
        }
    }
}

// Four vectors of words per step, each narrowed with saturation to half a vector of bytes.
// All four are loaded before any byte is stored, and the last elements go one by one instead
// of an overlapping vector, so a destination that starts where the source does reads nothing
// already written.
void Convert16u8u(const uint16_t* src, uint8_t* dst, int32_t count)
{
    const hn::ScalableTag<uint16_t> dw;
    const hn::RebindToSigned<decltype(dw)> di;
    const hn::Rebind<uint8_t, decltype(dw)> db;
    const auto top = hn::Set(dw, 255);
    // Words are first limited to 255, then narrowed as signed words (which every target
    // narrows to unsigned bytes): the same bits as saturating the unsigned word.
    const auto narrow = [&](hn::Vec<decltype(dw)> v) {
        return hn::DemoteTo(db, hn::BitCast(di, hn::Min(v, top)));
    };
    const size_t N = hn::Lanes(dw), n = static_cast<size_t>(count);
    if (n < 4 * N) {
        scalar::Convert16u8uRow(src, dst, n);
        return;
    }
    size_t j = AlignHead(dst, 1, N, n, N);
    scalar::Convert16u8uRow(src, dst, j);
    for (; j + 4 * N <= n; j += 4 * N) {
        const auto a = hn::LoadU(dw, src + j);
        const auto b = hn::LoadU(dw, src + j + N);
        const auto c = hn::LoadU(dw, src + j + 2 * N);
        const auto e = hn::LoadU(dw, src + j + 3 * N);
        hn::StoreU(narrow(a), db, dst + j);
        hn::StoreU(narrow(b), db, dst + j + N);
        hn::StoreU(narrow(c), db, dst + j + 2 * N);
        hn::StoreU(narrow(e), db, dst + j + 3 * N);
    }
    scalar::Convert16u8uRow(src + j, dst + j, n - j);
}

#endif  // vector targets

}  // namespace HWY_NAMESPACE
}  // namespace mvl
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace mvl {
HWY_EXPORT(Halve8u);
HWY_EXPORT(Split3_8u);
HWY_EXPORT(Merge3_8u);
HWY_EXPORT(Convert8u32f);
HWY_EXPORT(Convert16u8u);

// The entry points of the header (C linkage, so the same functions as declared there at global
// scope); inside the namespace because a single-target build dispatches by unqualified name.
// GCC does not take the header's global declarations as these functions' own, hence the pragma.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-declarations"
extern "C" {

void imvSimdHalve_8u(const uint8_t* src, int32_t srcstep, uint8_t* dst, int32_t dststep,
                     int32_t width, int32_t height, int tiesEven)
{
    HWY_DYNAMIC_DISPATCH(Halve8u)(src, srcstep, dst, dststep, width, height, tiesEven);
}

void imvSimdSplit3_8u(const uint8_t* src, int32_t srcstep, uint8_t* p0, uint8_t* p1,
                      uint8_t* p2, int32_t dststep, int32_t width, int32_t height)
{
    HWY_DYNAMIC_DISPATCH(Split3_8u)(src, srcstep, p0, p1, p2, dststep, width, height);
}

void imvSimdMerge3_8u(const uint8_t* p0, const uint8_t* p1, const uint8_t* p2, int32_t srcstep,
                      uint8_t* dst, int32_t dststep, int32_t width, int32_t height)
{
    HWY_DYNAMIC_DISPATCH(Merge3_8u)(p0, p1, p2, srcstep, dst, dststep, width, height);
}

void imvSimdConvert_8u32f(const uint8_t* src, float* dst, int32_t n)
{
    HWY_DYNAMIC_DISPATCH(Convert8u32f)(src, dst, n);
}

void imvSimdConvert_16u8u(const uint16_t* src, uint8_t* dst, int32_t n)
{
    HWY_DYNAMIC_DISPATCH(Convert16u8u)(src, dst, n);
}

}  // extern "C"
#pragma GCC diagnostic pop
}  // namespace mvl
#endif  // HWY_ONCE
