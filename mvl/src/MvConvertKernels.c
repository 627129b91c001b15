/* Converters, scaling kernels and lookup-table row mappers, one of each per destination depth.
 *
 * Every element loop runs in blocks of MV_BLOCK elements that are read whole before any of
 * them is written, then element by element; the formulas are the same in both, so results do
 * not depend on how the compiler vectorizes the blocks. */
#include <math.h>
#include <string.h>

#include "MvConvert.h"
#include "MvKernel.h"
#include "MvSimdKernels.h"

/* 1.5 * 2^52: adding and subtracting it rounds a double of magnitude below 2^51 to an
 * integer, ties to even (the floating-point mode is round to nearest). */
#define ICV_ROUND_MAGIC 6755399441055744.0

/* Limits of the fixed-point forms: (2^31 - 1) / 2^16 for the shift. */
#define ICV_FIX_SHIFT_MAX 32767.99998474121
/* Largest |scale| for 8-bit sources in fixed point. With 15 fraction bits it becomes 128 * 32768 =
   4194304, and the largest byte gives 255 * 4194304 = 1069547520, which still fits a signed 32-bit
   product. icvScaleParams also uses this limit to decide whether the fixed-point fields can be
   computed at all, so it must not be smaller than the 16-bit limit. */
#define ICV_FIX_SCALE_MAX_8 128.0
/* Largest |scale| for 16-bit sources. Here the factor is at most 32768, and 65535 * 32768 =
   2147450880 stays just below 2^31 - 1 = 2147483647. A limit even slightly higher, such as 1.001,
   would let the product fs * x overflow for large unsigned words. */
#define ICV_FIX_SCALE_MAX_16 1.0
/* 2^-52, the bound below which the shift of an unsigned 16-bit source counts as zero. Such a
   source takes the fixed-point way only under this bound, because its parameters are built without
   the shift; a larger shift goes to the double formula instead. */
#define ICV_EPS_DBL 2.220446049250313e-16

/* Turns rows of one element type into another, with or without value * scale + shift, and
   saturates integer results to the destination range. Each destination depth gets a plain
   converter and a scaling kernel, both generated by macros, which switch on the source depth and
   run a row function per row. A scaling kernel for an integer destination has three ways to a
   result: a 256-entry table for byte sources of at least 256 values, 32-bit fixed point where the
   limits above allow it, and double arithmetic otherwise. Floating destinations use only the table
   and the double formula. */
const float icvByteToFloat[384] = {
#define ICV_B8(k) (k) - 128.f, (k) - 127.f, (k) - 126.f, (k) - 125.f, (k) - 124.f, (k) - 123.f, \
                  (k) - 122.f, (k) - 121.f
#define ICV_B64(k) ICV_B8(k), ICV_B8((k) + 8), ICV_B8((k) + 16), ICV_B8((k) + 24),              \
                   ICV_B8((k) + 32), ICV_B8((k) + 40), ICV_B8((k) + 48), ICV_B8((k) + 56)
    ICV_B64(0), ICV_B64(64), ICV_B64(128), ICV_B64(192), ICV_B64(256), ICV_B64(320)
#undef ICV_B64
#undef ICV_B8
};

/* Saturation of an integer working value. */
static inline int32_t icvSatI(int32_t t, int32_t lo, int32_t hi)
{
    /* Needs lo <= hi. For an unsigned byte destination -5 becomes 0, 300 becomes 255 and 77 passes
       unchanged. The conditional form has no branch to other code, so a row loop built on it stays
       a straight sequence per element. */
    t = t < lo ? lo : t;
    return t > hi ? hi : t;
}

/* Nearest integer, ties to even, saturated to [lo, hi] (integers); NaN gives 0. Clamping
 * first keeps the conversion defined; rounding after it gives the same integer. */
static inline int32_t icvSatRound(double v, double lo, double hi)
{
    /* Only NaN differs from itself. This must come before the clamps: comparisons with NaN are
       false, so it would pass both of them and reach the integer cast, which is undefined for NaN.
       The 0 put in its place lies inside the range of each integer destination used below. A build
       that lets the compiler assume there are no NaNs would remove this test. */
    v = v == v ? v : 0.0;
    /* Infinities end here too: minus infinity becomes lo, plus infinity becomes hi on the next
       line. Both limits are integers that a double holds exactly, even INT32_MIN and INT32_MAX, so
       rounding afterwards cannot step outside them. */
    v = v < lo ? lo : v;
    v = v > hi ? hi : v;
    /* At the size of the constant neighbouring doubles are 1 apart, so the addition itself drops
       the fraction and the subtraction brings back the rounded integer: 2.5 gives 2, 3.5 gives 4,
       -1.5 gives -2. The clamps have already brought v down to at most 2^31 in magnitude, far
       below the 2^51 this needs. The two operations must stay in this order and unsimplified; a
       compiler allowed to reorder floating-point arithmetic could cancel them and leave the cast
       to truncate. */
    v = (v + ICV_ROUND_MAGIC) - ICV_ROUND_MAGIC;
    /* v is a whole number within int32_t by now, so the cast is exact. */
    return (int32_t)v;
}

/* (a + b) >> 15 without overflow of the 32-bit sum: floor((a + b) / 2) is
 * (a >> 1) + (b >> 1) + (a & b & 1), with hb = b >> 1 and bb = b & 1 given. */
static inline int32_t icvFixed(int32_t a, int32_t hb, int32_t bb)
{
    /* Halving both terms first and shifting by 14 instead of 15 gives the same quotient. Since bb
       is 0 or 1, a & bb is the carry that the two halvings lose. With scale 0.5, shift 0 and x =
       3: a = 16384 * 3 = 49152 and hb = 8192, so (24576 + 8192) >> 14 = 2. Exact halves go upward
       here: x = 5 gives 49152 >> 14 = 3, while icvSatRound takes 2.5 to 2. Negative a relies on
       the shift keeping the sign. */
    return ((a >> 1) + hb + (a & bb)) >> 14;
}

/* Parameters of one scaling call. */
typedef struct IcvScale {
    /* The two doubles feed the floating formulas; the three integers below feed icvFixed. A row
       function copies all five into locals whichever formula it was built with. */
    double scale;
    double shift;
    /* Scale with 15 fraction bits: 0.5 is stored as 16384, 1.0 as 32768. At most 2^22 in
       magnitude, by the limit checked in icvScaleParams. */
    int32_t fs; /* round(scale * 2^15) */
    /* Halved once per call, so that icvFixed needs no 32-bit sum of the full terms inside the
       element loop. */
    int32_t hb; /* (round(shift * 2^15) + 2^14) >> 1 */
    /* The bit lost by that halving, 0 or 1, used as a mask on the product. */
    int32_t bb; /* (round(shift * 2^15) + 2^14) & 1 */
} IcvScale;

/* Prepares one call for both kinds of row function. With scale 1.5 and shift 10, fs is 49152 and
   the rounded shift term is 327680 + 16384 = 344064, so hb is 172032 and bb is 0; for x = 100,
   icvFixed then computes (2457600 + 172032) >> 14 = 160, the same as 1.5 * 100 + 10. withShift = 0
   leaves the shift out of the integer fields only. The fields being filled does not mean fixed
   point is used: the calling kernel decides that by source depth, with a tighter scale limit for
   16-bit sources. */
static void icvScaleParams(IcvScale* p, double scale, double shift, int withShift)
{
    p->scale = scale;
    p->shift = shift;
    /* Outside the limits these zeros remain. They have to be set anyway, because the row functions
       load the integer fields even when their formula works on doubles. */
    p->fs = p->hb = p->bb = 0;
    /* Keeps both casts below defined: a double outside int32_t has no defined conversion. A NaN
       scale or shift fails the comparison as well and leaves the fields at 0; the kernels repeat
       the same kind of test before they choose fixed point, so such a call ends in the double
       formula. */
    if (fabs(scale) <= ICV_FIX_SCALE_MAX_8 && fabs(shift) <= ICV_FIX_SHIFT_MAX) {
        /* nearbyint follows the current rounding mode, which this code takes to be round to
           nearest, ties to even, as icvSatRound does. */
        p->fs = (int32_t)nearbyint(scale * 32768.0);
        /* 16384 is one half at 15 fraction bits and turns the flooring shift in icvFixed into
           rounding to nearest. The largest allowed shift gives about 2^30, so adding the half
           cannot overflow. Without the shift, as for unsigned 16-bit sources, the term is just the
           half; nothing is lost, since those sources use fixed point only when the shift is
           practically 0. */
        int32_t b = (withShift ? (int32_t)nearbyint(shift * 32768.0) : 0) + 16384;
        /* Together hb and bb hold b without loss: b = 2 * hb + bb, also for negative b, where the
           shift rounds down and the low bit stays 0 or 1. */
        p->hb = b >> 1;
        p->bb = b & 1;
    }
}

/* One row function: n elements of S into D through ELEM(x). */
#define ICV_ROW(name, S, D, ELEM)                                                             \
    __attribute__((unused)) MV_ROW_FN void name(const S* s, D* d, int32_t n, const IcvScale* p) \
    {                                                                                         \
        const double scale = p->scale, shift = p->shift;                                      \
        const int32_t fs = p->fs, hb = p->hb, bb = p->bb;                                     \
        (void)scale, (void)shift, (void)fs, (void)hb, (void)bb;                               \
        int32_t j = 0;                                                                        \
        /* The block goes through a local copy of the narrower side. */                       \
        for (; sizeof(D) < sizeof(S) && j <= n - MV_BLOCK; j += MV_BLOCK) {                   \
            D o[MV_BLOCK];                                                                    \
            for (int32_t k = 0; k < MV_BLOCK; k++) {                                          \
                const S x = s[j + k];                                                         \
                o[k] = (ELEM);                                                                \
            }                                                                                 \
            memcpy(d + j, o, sizeof o);                                                       \
        }                                                                                     \
        for (; sizeof(D) >= sizeof(S) && j <= n - MV_BLOCK; j += MV_BLOCK) {                  \
            S t[MV_BLOCK];                                                                    \
            for (int32_t k = 0; k < MV_BLOCK; k++) {                                          \
                t[k] = s[j + k];                                                              \
            }                                                                                 \
            for (int32_t k = 0; k < MV_BLOCK; k++) {                                          \
                const S x = t[k];                                                             \
                d[j + k] = (ELEM);                                                            \
            }                                                                                 \
        }                                                                                     \
        for (; j < n; j++) {                                                                  \
            const S x = s[j];                                                                 \
            d[j] = (ELEM);                                                                    \
        }                                                                                     \
    }

/* Rows of every source type for one destination, in the order of the depth codes. */
#define ICV_ROWS(prefix, D, E_INT, E_FLT)                                                     \
    ICV_ROW(prefix##_8u, uint8_t, D, E_INT)                                                   \
    ICV_ROW(prefix##_8s, int8_t, D, E_INT)                                                    \
    ICV_ROW(prefix##_16u, uint16_t, D, E_INT)                                                 \
    ICV_ROW(prefix##_16s, int16_t, D, E_INT)                                                  \
    ICV_ROW(prefix##_32s, int32_t, D, E_INT)                                                  \
    ICV_ROW(prefix##_32f, float, D, E_FLT)                                                    \
    ICV_ROW(prefix##_64f, double, D, E_FLT)

/* Expands inside a kernel and takes src, srcstep, dst, dststep, size and params from there by
   name, so these must not be renamed on one side only. The step leads from row to row, while
   size.width counts values, channels already multiplied in. A height of 0 or less runs no row. In
   a switch it needs its own break, since the macro ends with the closing brace of the loop. */
#define ICV_RUN(rowfn, S, D)                                                                  \
    for (int32_t y = 0; y < size.height; y++) {                                               \
        rowfn(MV_CROW(S, src, srcstep, y), MV_ROW(D, dst, dststep, y), size.width, &params);  \
    }

/* Runs the row family prefix for the source depth; own depth (converters) and depth 7 write
 * nothing. */
#define ICV_DISPATCH(prefix, D, depth, skip)                                                  \
    switch (depth) {                                                                          \
    case MV_8U: if (skip != MV_8U) { ICV_RUN(prefix##_8u, uint8_t, D) } break;                \
    case MV_8S: if (skip != MV_8S) { ICV_RUN(prefix##_8s, int8_t, D) } break;                 \
    case MV_16U: if (skip != MV_16U) { ICV_RUN(prefix##_16u, uint16_t, D) } break;            \
    case MV_16S: if (skip != MV_16S) { ICV_RUN(prefix##_16s, int16_t, D) } break;             \
    case MV_32S: if (skip != MV_32S) { ICV_RUN(prefix##_32s, int32_t, D) } break;             \
    case MV_32F: if (skip != MV_32F) { ICV_RUN(prefix##_32f, float, D) } break;               \
    case MV_64F: if (skip != MV_64F) { ICV_RUN(prefix##_64f, double, D) } break;              \
    default: break;                                                                           \
    }

/* Lookup table of an 8-bit source: 8U as the running sum from shift, 8S computed directly
 * from the signed value of each byte. */
#define ICV_LUT(tok, D, ELEMV)                                                                \
    static void icvBuildLut_##tok(D* lut, int32_t depth, double scale, double shift)          \
    {                                                                                         \
        if (depth == MV_8U) {                                                                 \
            double v = shift;                                                                 \
            for (int32_t b = 0; b < 256; b++) {                                               \
                lut[b] = (ELEMV);                                                             \
                v += scale;                                                                   \
            }                                                                                 \
        } else {                                                                              \
            for (int32_t b = 0; b < 256; b++) {                                               \
                const double v = scale * (double)(int8_t)(uint8_t)b + shift;                  \
                lut[b] = (ELEMV);                                                             \
            }                                                                                 \
        }                                                                                     \
    }

/* Inside a plain converter: every row goes to the vector kernel ROW when USE is set and the
 * source has depth SDEPTH, and the converter returns. */
#define ICV_SIMD_RUN(USE, SDEPTH, S, ROW, D)                                                  \
    if ((USE) && MV_MAT_DEPTH(srctype) == (SDEPTH)) {                                          \
        for (int32_t y = 0; y < size.height; y++) {                                           \
            ROW(MV_CROW(S, src, srcstep, y), MV_ROW(D, dst, dststep, y), size.width);         \
        }                                                                                     \
        return 0;                                                                             \
    }

/* Integer destination tok of type D, range [LO, HI], lookup entries of UT applied by MAP. */
#define ICV_INT_DEST(tok, D, DEPTH, LO, HI, UT, MAP)                                          \
    ICV_ROWS(icvCvt_##tok, D, (D)icvSatI((int32_t)x, LO, HI), (D)icvSatRound(x, LO, HI))      \
    ICV_ROWS(icvScl_##tok, D, (D)icvSatRound(scale * (double)x + shift, LO, HI),              \
             (D)icvSatRound(scale * (double)x + shift, LO, HI))                               \
    ICV_ROW(icvFix_##tok##_8u, uint8_t, D, (D)icvSatI(icvFixed(fs * (int32_t)x, hb, bb), LO, HI)) \
    ICV_ROW(icvFix_##tok##_8s, int8_t, D, (D)icvSatI(icvFixed(fs * (int32_t)x, hb, bb), LO, HI))  \
    ICV_ROW(icvFix_##tok##_16u, uint16_t, D,                                                  \
            (D)icvSatI(icvFixed(fs * (int32_t)x, hb, bb), LO, HI))                            \
    ICV_ROW(icvFix_##tok##_16s, int16_t, D,                                                   \
            (D)icvSatI(icvFixed(fs * (int32_t)x, hb, bb), LO, HI))                            \
    ICV_LUT(tok, D, (D)icvSatRound(v, LO, HI))                                                   \
    MV_KERNEL MvStatus imvCvtTo_##tok##_C1R(const uint8_t* src, int32_t srcstep, D* dst,               \
                                  int32_t dststep, MvSize size, int32_t srctype)             \
    {                                                                                         \
        IcvScale params = {1.0, 0.0, 0, 0, 0};                                                \
        ICV_SIMD_RUN(ICV_SIMD_FROM_16U_##tok, MV_16U, uint16_t, ICV_SIMD_FROM_16U_ROW_##tok, D) \
        ICV_DISPATCH(icvCvt_##tok, D, MV_MAT_DEPTH(srctype), DEPTH)                           \
        return 0;                                                                             \
    }                                                                                         \
    MV_KERNEL MvStatus imvCvtScaleTo_##tok##_C1R(const uint8_t* src, int32_t srcstep, D* dst,          \
                                       int32_t dststep, MvSize size, double scale,           \
                                       double shift, int32_t srctype)                        \
    {                                                                                         \
        int32_t depth = MV_MAT_DEPTH(srctype);                                                \
        if (size.width <= 0 || size.height <= 0) {                                            \
            return 0;                                                                         \
        }                                                                                     \
        IcvScale params;                                                                      \
        icvScaleParams(&params, scale, shift, depth != MV_16U);                               \
        int64_t n = (int64_t)size.width * size.height;                                        \
        int fix = 0;                                                                          \
        switch (depth) {                                                                      \
        case MV_8U:                                                                           \
        case MV_8S:                                                                           \
            if (n >= 256) {                                                                   \
                D lut[256];                                                                   \
                UT bits[256];                                                                 \
                icvBuildLut_##tok(lut, depth, scale, shift);                                  \
                memcpy(bits, lut, sizeof bits);                                               \
                MAP(src, srcstep, (UT*)(void*)dst, dststep, size, bits);                      \
                return 0;                                                                     \
            }                                                                                 \
            fix = fabs(scale) <= ICV_FIX_SCALE_MAX_8 && fabs(shift) <= ICV_FIX_SHIFT_MAX;     \
            break;                                                                            \
        case MV_16U:                                                                          \
            fix = fabs(scale) <= ICV_FIX_SCALE_MAX_16 && fabs(shift) < ICV_EPS_DBL;           \
            break;                                                                            \
        case MV_16S:                                                                          \
            fix = fabs(scale) <= ICV_FIX_SCALE_MAX_16 && fabs(shift) <= ICV_FIX_SHIFT_MAX;    \
            break;                                                                            \
        default:                                                                              \
            break;                                                                            \
        }                                                                                     \
        if (fix) {                                                                            \
            switch (depth) {                                                                  \
            case MV_8U: ICV_RUN(icvFix_##tok##_8u, uint8_t, D) break;                         \
            case MV_8S: ICV_RUN(icvFix_##tok##_8s, int8_t, D) break;                          \
            case MV_16U: ICV_RUN(icvFix_##tok##_16u, uint16_t, D) break;                      \
            default: ICV_RUN(icvFix_##tok##_16s, int16_t, D) break;                           \
            }                                                                                 \
        } else {                                                                              \
            ICV_DISPATCH(icvScl_##tok, D, depth, -1)                                          \
        }                                                                                     \
        return 0;                                                                             \
    }

/* Bytes to single precision go through Highway's widening conversions: whole 256-bit vectors
 * where the processor has them. */
#define ICV_SIMD_FROM_8U_32f 1
/* Reached only from the plain converter, through ICV_SIMD_RUN, which tests the source depth and
   returns before the portable row functions are considered. Scaling calls do not pass here; they
   go to the table or to the double formula. */
#define ICV_SIMD_FROM_8U_ROW_32f(s, d, n) imvSimdConvert_8u32f((s), (d), (n))
/* With 0 the condition in ICV_SIMD_RUN is false, so bytes to double precision fall through to
   ICV_DISPATCH and the ordinary row function. Both names must exist for each floating destination,
   because the macro builds them by pasting the token. */
#define ICV_SIMD_FROM_8U_64f 0
/* The call is still compiled although its branch is not taken, so it has to be a valid expression;
   the casts to void consume the two row pointers. n is dropped, which is harmless because
   size.width is used elsewhere in the kernel. */
#define ICV_SIMD_FROM_8U_ROW_64f(s, d, n) ((void)(s), (void)(d))

/* Floating destination: no fixed-point form and no integer rounding. */
#define ICV_FLOAT_DEST(tok, D, DEPTH, UT, MAP)                                                \
    ICV_ROWS(icvCvt_##tok, D, (D)x, (D)x)                                                     \
    ICV_ROWS(icvScl_##tok, D, (D)(scale * (double)x + shift), (D)(scale * (double)x + shift)) \
    ICV_LUT(tok, D, (D)v)                                                                \
    MV_KERNEL MvStatus imvCvtTo_##tok##_C1R(const uint8_t* src, int32_t srcstep, D* dst,               \
                                  int32_t dststep, MvSize size, int32_t srctype)             \
    {                                                                                         \
        IcvScale params = {1.0, 0.0, 0, 0, 0};                                                \
        ICV_SIMD_RUN(ICV_SIMD_FROM_8U_##tok, MV_8U, uint8_t, ICV_SIMD_FROM_8U_ROW_##tok, D)    \
        ICV_DISPATCH(icvCvt_##tok, D, MV_MAT_DEPTH(srctype), DEPTH)                           \
        return 0;                                                                             \
    }                                                                                         \
    MV_KERNEL MvStatus imvCvtScaleTo_##tok##_C1R(const uint8_t* src, int32_t srcstep, D* dst,          \
                                       int32_t dststep, MvSize size, double scale,           \
                                       double shift, int32_t srctype)                        \
    {                                                                                         \
        int32_t depth = MV_MAT_DEPTH(srctype);                                                \
        if (size.width <= 0 || size.height <= 0) {                                            \
            return 0;                                                                         \
        }                                                                                     \
        IcvScale params = {scale, shift, 0, 0, 0};                                            \
        if ((depth == MV_8U || depth == MV_8S) && (int64_t)size.width * size.height >= 256) { \
            D lut[256];                                                                       \
            UT bits[256];                                                                     \
            icvBuildLut_##tok(lut, depth, scale, shift);                                      \
            memcpy(bits, lut, sizeof bits);                                                   \
            MAP(src, srcstep, (UT*)(void*)dst, dststep, size, bits);                          \
            return 0;                                                                         \
        }                                                                                     \
        ICV_DISPATCH(icvScl_##tok, D, depth, -1)                                              \
        return 0;                                                                             \
    }

/* Maps each source byte through a 256-entry table. The entries are moved as bit patterns of a
   given width, which is why the kernels copy their typed table into an unsigned one first and why
   one mapper can serve signed, unsigned and floating destinations. The index needs no check, as a
   byte cannot exceed 255. Signed sources use the same unsigned index: byte 255 stands for -1, and
   the table builder stored the result for -1 there. width counts values, so interleaved channels
   need no special care. */
#define ICV_APPLY_LUT(bits, T)                                                                \
    void imvApplyLut8u_##bits##_C1R(const uint8_t* src, int32_t srcstep, T* dst,             \
                                    int32_t dststep, MvSize size, const T* lut)              \
    {                                                                                         \
        for (int32_t y = 0; y < size.height; y++) {                                           \
            const uint8_t* s = MV_CROW(uint8_t, src, srcstep, y);                             \
            T* d = MV_ROW(T, dst, dststep, y);                                                \
            for (int32_t j = 0; j < size.width; j++) {                                        \
                d[j] = lut[s[j]];                                                             \
            }                                                                                 \
        }                                                                                     \
    }

/* The 8-bit and 16-bit mappers each serve a signed and an unsigned destination, the 32-bit one
   both integers and single precision, the 64-bit one double precision. A new destination type
   needs only a mapper of its own size, not of its own type. */
ICV_APPLY_LUT(8, uint8_t)
ICV_APPLY_LUT(16, uint16_t)
ICV_APPLY_LUT(32, uint32_t)
ICV_APPLY_LUT(64, uint64_t)

/* Unsigned words to bytes go through Highway's narrowing: whole 256-bit vectors where the
 * processor has them. */
#define ICV_SIMD_FROM_16U_8u 1
#define ICV_SIMD_FROM_16U_ROW_8u(s, d, n) imvSimdConvert_16u8u((s), (d), (n))
#define ICV_SIMD_FROM_16U_8s 0
#define ICV_SIMD_FROM_16U_ROW_8s(s, d, n) ((void)(s), (void)(d))
#define ICV_SIMD_FROM_16U_16u 0
#define ICV_SIMD_FROM_16U_ROW_16u(s, d, n) ((void)(s), (void)(d))
#define ICV_SIMD_FROM_16U_16s 0
#define ICV_SIMD_FROM_16U_ROW_16s(s, d, n) ((void)(s), (void)(d))
#define ICV_SIMD_FROM_16U_32s 0
#define ICV_SIMD_FROM_16U_ROW_32s(s, d, n) ((void)(s), (void)(d))

ICV_INT_DEST(8u, uint8_t, MV_8U, 0, 255, uint8_t, imvApplyLut8u_8_C1R)
ICV_INT_DEST(8s, int8_t, MV_8S, -128, 127, uint8_t, imvApplyLut8u_8_C1R)
ICV_INT_DEST(16u, uint16_t, MV_16U, 0, 65535, uint16_t, imvApplyLut8u_16_C1R)
ICV_INT_DEST(16s, int16_t, MV_16S, -32768, 32767, uint16_t, imvApplyLut8u_16_C1R)
ICV_INT_DEST(32s, int32_t, MV_32S, INT32_MIN, INT32_MAX, uint32_t, imvApplyLut8u_32_C1R)
ICV_FLOAT_DEST(32f, float, MV_32F, uint32_t, imvApplyLut8u_32_C1R)
ICV_FLOAT_DEST(64f, double, MV_64F, uint64_t, imvApplyLut8u_64_C1R)
