/* Resize kernels: nearest neighbour, linear, area (whole factors and general) and cubic.
 *
 * Loops that go along a row without a table look-up run in blocks of MV_BLOCK elements over
 * restrict pointers, then element by element with the same formula, so the compiler turns
 * them into vector code and no result depends on the vector width. Look-ups through the
 * column tables (gathers) stay scalar. */
#include <math.h>
#include <string.h>

#include "MvAlloc.h"
#include "MvInternal.h"
#include "MvKernel.h"
#include "MvResize.h"
#include "MvSimdKernels.h"

/* 1.5 * 2^23: adding and subtracting it rounds a float of magnitude below 2^22 to an integer,
 * ties to even (the floating-point mode is round to nearest). */
#define ICV_ROUND_MAGIC_F 12582912.0f

/* Turns source rows into destination rows by nearest, linear, area or cubic resampling. Column
   tables other than that of nearest come from the caller, and the kernels depend on their order
   and limits to stay inside a row. The linear, general area and cubic kernels work in two passes:
   a source row is first reduced to destination width in a caller's buffer, then buffered rows are
   combined vertically. Destination rows are made from top to bottom, since the buffers carry over
   from one to the next. Whole-number results are rounded by icvRoundF or, in the 8-bit linear
   kernel, by a shift. */
static inline float icvRoundF(float v)
{
    /* The sum lies between 2^23 and 2^24, where floats are 1 apart, so the addition itself rounds
       and the subtraction is exact: 2.5 becomes 12582914 and then 2, 3.5 becomes 12582916 and then
       4. Both operations have to be carried out in single precision as written; compiler options
       that reassociate floating-point sums would cancel the two constants and return v unrounded. */
    return (v + ICV_ROUND_MAGIC_F) - ICV_ROUND_MAGIC_F;
}

/* Limits cubic sums, whose outer weights can be negative and carry a result past the sample range.
   Halfway between two samples of 255 with 0 on either side the sum is 2 * 0.59375 * 255 = 302.8,
   and without the clamp the cast to 8 bits would store 303 - 256 = 47. Needs lo <= hi. */
static inline float icvClampF(float v, float lo, float hi)
{
    /* A NaN fails both comparisons and comes back unchanged. */
    v = v < lo ? lo : v;
    return v > hi ? hi : v;
}

/* Runs BODY(j) for j = 0 .. n - 1: in whole blocks first, then one by one. */
#define ICV_FOR_BLOCKS(n, BODY)                                                               \
    do {                                                                                      \
        int32_t j0_ = 0;                                                                      \
        for (; j0_ <= (n) - MV_BLOCK; j0_ += MV_BLOCK) {                                      \
            for (int32_t k_ = 0; k_ < MV_BLOCK; k_++) {                                       \
                const int32_t j = j0_ + k_;                                                   \
                BODY;                                                                         \
            }                                                                                 \
        }                                                                                     \
        for (; j0_ < (n); j0_++) {                                                            \
            const int32_t j = j0_;                                                            \
            BODY;                                                                             \
        }                                                                                     \
    } while (0)

/* ------------------------------------------------------------------------------------------ */
/* Nearest neighbour                                                                          */

/* Source index of destination index x: (2 * s * x + min(s, d) - 1) / (2 * d) in 64 bits, kept
 * below s. */
static inline int32_t icvNearestIndex(int32_t x, int32_t s, int32_t d)
{
    /* From 4 to 2 elements, x = 1 gives (2 * 4 * 1 + 2 - 1) / 4 = 9 / 4 = 2, so elements 0 and 2
       are taken. From 2 to 4 the numerators 1, 5, 9, 13 over 8 give 0, 0, 1, 1. The operands are
       widened first, as 2 * s * x can pass 32 bits for large images. The result never decreases as
       x grows, and the row reuse in the nearest kernel relies on that. */
    int64_t t = (2 * (int64_t)s * x + (s < d ? s : d) - 1) / (2 * (int64_t)d);
    return (int32_t)(t >= s ? t - 1 : t);
}

/* Copies one row of pixels of SIZE bytes. It uses the names d, s, ofs and dsize of the function it
   expands in, and ofs counts bytes. With a literal SIZE the compiler can turn the memcpy into a
   plain load and store, and memcpy makes no demand on the alignment of the pixels. */
#define ICV_NN_ROW(SIZE)                                                                      \
    for (int32_t x = 0; x < dsize.width; x++) {                                               \
        memcpy(d + (ptrdiff_t)x * (SIZE), s + ofs[x], (SIZE));                                \
    }

/* d[j] = s[2j]: whole blocks read each pair as one 16-bit word and keep its first byte, so
 * the loop runs on 16-bit lanes. */
MV_ROW_FN void icvEveryOther_8u(const uint8_t* restrict s, uint8_t* restrict d, int32_t n)
{
    int32_t j0 = 0;
    /* A block reads 2 * MV_BLOCK source bytes, at most up to s[2 * n - 1], so the source row must
       have 2 * n bytes whenever whole blocks run. The caller's test of the offset table ensures
       this for more than one pixel: the last column reaches index 2 * x only when the source is at
       least twice as wide as the destination. */
    for (; j0 <= n - MV_BLOCK; j0 += MV_BLOCK) {
        uint16_t w[MV_BLOCK];
        /* The copy into a local array leaves the alignment of s free and avoids reading bytes
           through a 16-bit pointer, which the aliasing rules of C forbid. */
        memcpy(w, s + 2 * j0, sizeof w);
        uint8_t* restrict o = d + j0;
        for (int32_t k = 0; k < MV_BLOCK; k++) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
            /* The first byte of a pair is the low half here: bytes 7, 9 load as 0x0907 and give 7. */
            o[k] = (uint8_t)(w[k] & 255u);
#else
            /* On a big-endian target the same pair loads as 0x0709, with the wanted byte in the
               high half. */
            o[k] = (uint8_t)(w[k] >> 8);
#endif
        }
    }
    /* Takes the fewer than MV_BLOCK pixels left over, or the whole of a short row, with the plain
       formula. */
    for (; j0 < n; j0++) {
        d[j0] = s[2 * j0];
    }
}

/* Works out a byte offset for each destination column once, then builds the rows from top to
   bottom by copying pixels through that table. Pixels are moved as pix_size bytes and never
   interpreted, so one kernel covers any depth and channel count. The sizes must be positive, as
   icvNearestIndex divides by the destination size. Returns 0, or -3 when the offset table cannot
   be allocated, with dst untouched. */
MV_KERNEL MvStatus imvResize_NN_8u_C1R(const uint8_t* src, int32_t srcstep, MvSize ssize, uint8_t* dst,
                             int32_t dststep, MvSize dsize, int32_t pix_size)
{
    /* The loops below have no early exit, so the MvFreeDeb at the end is reached whenever this
       succeeds. */
    int32_t* ofs = MvAllocDeb((uint64_t)dsize.width * sizeof(int32_t), __FILE__, __LINE__);
    if (!ofs) {
        return -3;
    }
    for (int32_t x = 0; x < dsize.width; x++) {
        /* Offsets are in bytes: with 3-byte pixels, source column 5 is at 15. */
        ofs[x] = icvNearestIndex(x, ssize.width, dsize.width) * pix_size;
    }
    /* Pixel bytes alone, without the padding a row step may include, so memory between destination
       rows is left as it is. */
    const size_t rowBytes = (size_t)dsize.width * (size_t)pix_size;
    /* One-byte pixels of a halving sit two apart: a strided loop instead of the look-up. */
    int strideTwo = pix_size == 1;
    /* Tests the offsets themselves instead of the sizes, so other widths qualify as well: 5 to 2
       columns gives (0 + 1) / 4 = 0 and (10 + 1) / 4 = 2. The loop stops after the first offset
       that breaks the pattern. */
    for (int32_t x = 0; x < dsize.width && strideTwo; x++) {
        strideTwo = ofs[x] == 2 * x;
    }
    /* No source row has index -1, so row 0 is always built and the copy below never reaches for a
       row above the first. */
    int32_t prev = -1;
    for (int32_t y = 0; y < dsize.height; y++) {
        int32_t sy = icvNearestIndex(y, ssize.height, dsize.height);
        uint8_t* d = MV_ROW(uint8_t, dst, dststep, y);
        /* Source rows never step back, so equal ones come in a run and comparing with the previous
           one is enough. From 2 to 4 rows the source rows are 0, 0, 1, 1: rows 1 and 3 are copied
           whole from the finished rows 0 and 2, without going through the column table again. */
        if (sy == prev) {
            /* An enlarged row repeats the row above it. */
            memcpy(d, MV_ROW(uint8_t, dst, dststep, y - 1), rowBytes);
            continue;
        }
        prev = sy;
        const uint8_t* s = MV_CROW(uint8_t, src, srcstep, sy);
        /* Constant sizes become single moves; the others copy pix_size bytes. */
        switch (pix_size) {
        /* One-byte pixels are assigned directly. strideTwo can hold for this size alone, since it
           starts from pix_size == 1. */
        case 1:
            if (strideTwo) {
                icvEveryOther_8u(s, d, dsize.width);
            } else {
                for (int32_t x = 0; x < dsize.width; x++) {
                    d[x] = s[ofs[x]];
                }
            }
            break;
        case 2: ICV_NN_ROW(2) break;
        case 3: ICV_NN_ROW(3) break;
        case 4: ICV_NN_ROW(4) break;
        case 6: ICV_NN_ROW(6) break;
        case 8: ICV_NN_ROW(8) break;
        case 12: ICV_NN_ROW(12) break;
        case 16: ICV_NN_ROW(16) break;
        /* Other sizes, for instance 5 bytes for five 8-bit channels, go through memcpy with a
           length known only at run time; the result is the same as a case with a literal size
           would give. */
        default: ICV_NN_ROW(pix_size) break;
        }
    }
    MvFreeDeb(ofs, __FILE__, __LINE__);
    return 0;
}

/* ------------------------------------------------------------------------------------------ */
/* Halving                                                                                    */

/* One-channel 8-bit halving in both directions (imvSimdHalve_8u): the linear kernel's weights
 * of 512/1024 give (s + 2) >> 2 of each 2 x 2 block sum s exactly, the area kernel's s * 0.25
 * rounded with ties to even gives s / 4 with ties to even. */

/* ------------------------------------------------------------------------------------------ */
/* Linear                                                                                     */

/* Whether the first n column entries step by two source elements with one weight: the column
 * table of a one-channel halving. Such rows take a strided loop, same formula. */
static int icvStrideTwo(const CvResizeAlpha* xofs, int32_t n)
{
    /* Entries are compared with the first one, not with fixed values, so a range that starts at a
       later source element can qualify too; the cubic kernel passes the range from xmin on.
       Indices 3, 5, 7 with equal ialpha pass, while 0, 2, 5 fail at e = 2. One entry alone passes,
       whatever its weight. */
    for (int32_t e = 1; e < n; e++) {
        if (xofs[e].idx != xofs[0].idx + 2 * e || xofs[e].ialpha != xofs[0].ialpha) {
            return 0;
        }
    }
    /* An empty range answers 0, so the strided loops never read xofs[0] for it. In the linear
       kernels n is 0 when the first column is already clamped, as with a source one column wide. */
    return n > 0;
}

/* One source row interpolated horizontally, fixed point with 10 fractional bits. */
MV_ROW_FN void icvLinearRow_8u(const uint8_t* restrict s, int32_t* restrict buf,
                               const CvResizeAlpha* restrict xofs, int32_t X, int32_t W,
                               int32_t cn, int strideTwo)
{
    /* Both branches give t * (1024 - a) + right * a, rearranged to a single weight product:
       samples 10 and 20 with a = 512 make 10240 + 5120 = 15360, which is 15 in units of 1/1024.
       Nothing is rounded here; that is left to icvLinearOut_8u, so the two directions are rounded
       once, together. Results stay within 0 to 255 * 1024. */
    if (strideTwo) {
        const uint8_t* restrict p = s + xofs[0].idx;
        /* One weight stands for the X entries, which icvStrideTwo has found equal. */
        const int32_t a = xofs[0].ialpha;
        ICV_FOR_BLOCKS(X, {
            int32_t t = p[2 * j];
            buf[j] = t * 1024 + a * (p[2 * j + 1] - t);
        });
    } else {
        /* s[i + cn] is the same channel of the next pixel. X ends before the first clamped column,
           which is what keeps this read inside the row. */
        for (int32_t e = 0; e < X; e++) {
            int32_t i = xofs[e].idx;
            int32_t t = s[i];
            buf[e] = t * 1024 + xofs[e].ialpha * (s[i + cn] - t);
        }
    }
    /* Columns from X on sit on the last source pixel and have no right neighbour. The sample is
       just scaled to the same 1/1024 units, so that the output step can treat the W values alike. */
    for (int32_t e = X; e < W; e++) {
        buf[e] = s[xofs[e].idx] * 1024;
    }
}

/* Blends two interpolated rows and returns to 8 bits. The inputs carry 10 fractional bits and fy
   another 10, so the sum has 20; adding 1 << 19, one half, before the shift rounds halves up. The
   largest sum, 255 * 2^20 + 2^19 = 267911168, fits in 32 bits. Both row weights are non-negative
   and add up to 1024, so the result cannot leave 0 to 255 and needs no clamp. */
MV_ROW_FN void icvLinearOut_8u(const int32_t* restrict b0, const int32_t* restrict b1,
                               uint8_t* restrict d, int32_t fy, int32_t W, int one)
{
    /* one says that both rows are the same source row: the difference would be 0, so b1 is not
       read and the result is the same. */
    if (one) {
        ICV_FOR_BLOCKS(W, d[j] = (uint8_t)((b0[j] * 1024 + (1 << 19)) >> 20));
    } else {
        /* Rows worth 15 and 16, stored as 15360 and 16384, with fy = 512 sum to 15728640 + 524288
           + 524288 = 16777216, which shifts down to 16: 15.5 rounded up. */
        ICV_FOR_BLOCKS(W, d[j] = (uint8_t)((b0[j] * 1024 + fy * (b1[j] - b0[j]) + (1 << 19)) >> 20));
    }
}

/* Floating rows of the 16-bit and float kernels: sample type T. */
#define ICV_LINEAR_FLOAT_ROW(tok, T)                                                          \
    MV_ROW_FN void icvLinearRow_##tok(const T* restrict s, float* restrict buf,               \
                                      const CvResizeAlpha* restrict xofs, int32_t X,          \
                                      int32_t W, int32_t cn, int strideTwo)                   \
    {                                                                                         \
        (void)strideTwo;                                                                      \
        for (int32_t e = 0; e < X; e++) {                                                     \
            int32_t i = xofs[e].idx;                                                          \
            float t = (float)s[i];                                                            \
            buf[e] = t + xofs[e].alpha * ((float)s[i + cn] - t);                              \
        }                                                                                     \
        for (int32_t e = X; e < W; e++) {                                                     \
            buf[e] = (float)s[xofs[e].idx];                                                   \
        }                                                                                     \
    }

/* Unlike the 8-bit row, these keep the weight as the unrounded float alpha and the row in sample
   units: 100 and 200 with alpha 0.25 give 125. A 16-bit sample converts to float exactly. Halving
   rows take the table path too, since strideTwo is ignored. The loops split at X for the same
   reason as in icvLinearRow_8u: an element from X on has no right neighbour to read. */
ICV_LINEAR_FLOAT_ROW(16u, uint16_t)
ICV_LINEAR_FLOAT_ROW(32f, float)

MV_ROW_FN void icvLinearOut_16u(const float* restrict b0, const float* restrict b1,
                                uint16_t* restrict d, float fy, int32_t W, int one)
{
    /* A blend of two samples stays between them, so the value is within 0 to 65535: inside the
       range of icvRoundF and in no need of a clamp before the cast. Ties go to even, unlike in the
       8-bit output: 2.5 is stored as 2, 3.5 as 4. */
    if (one) {
        ICV_FOR_BLOCKS(W, d[j] = (uint16_t)(int32_t)icvRoundF(b0[j]));
    } else {
        /* Rounding happens once, after both directions are blended: rows worth 100 and 103 with fy
           = 0.25 give 100.75 and store 101. */
        ICV_FOR_BLOCKS(W, d[j] = (uint16_t)(int32_t)icvRoundF(b0[j] + fy * (b1[j] - b0[j])));
    }
}

/* Writes the blend with no rounding to whole numbers and no limit, as the destination holds
   floats. fy lies between 0 and 1, so a finite pair gives a value between its two samples, up to
   float rounding. */
MV_ROW_FN void icvLinearOut_32f(const float* restrict b0, const float* restrict b1,
                                float* restrict d, float fy, int32_t W, int one)
{
    /* More than a shortcut: with b1 equal to b0 the formula below would turn an infinite sample
       into NaN, since inf - inf is NaN, whereas the copy keeps the value. */
    if (one) {
        memcpy(d, b0, (size_t)W * sizeof(float));
    } else {
        ICV_FOR_BLOCKS(W, d[j] = b0[j] + fy * (b1[j] - b0[j]));
    }
}

/* The row weight as the output step takes it. */
#define ICV_FY_8u(a) ((a).ialpha)
/* The kernel macro pastes its depth token onto these names, and each picks the field that the
   front end's icvLinearTable filled for that depth: ialpha in units of 1/1024 for 8-bit samples,
   alpha as a fraction for the others. The choice here has to change together with the one made
   there. */
#define ICV_FY_16u(a) ((a).alpha)
#define ICV_FY_32f(a) ((a).alpha)
/* Decides whether the row below takes part. With weight 0 the kernel sets sy1 to sy0, so it
   neither reads nor interpolates a second source row. The first row of an enlargement from 2 to 4
   rows, clamped to source row 0 with weight 0, is such a case. */
#define ICV_FY_POSITIVE_8u(a) ((a).ialpha > 0)
#define ICV_FY_POSITIVE_16u(a) ((a).alpha > 0.0f)
#define ICV_FY_POSITIVE_32f(a) ((a).alpha > 0.0f)

/* Rows of an 8-bit one-channel halving (column weights 512 at stride 2 over the whole row,
 * row weight 512) come straight from the two source rows, source row sy0 and the one below
 * it; the other kernels have no such shortcut. */
#define ICV_HALVING_8u(strideTwo, X, W, xofs) ((strideTwo) && (X) == (W) && (xofs)[0].ialpha == 512)
/* A constant 0 rules out the halving branch for this depth, so the compiler can drop it. The macro
   must still exist, because the kernel text names it for each depth token. */
#define ICV_HALVING_16u(strideTwo, X, W, xofs) 0
#define ICV_HALVING_32f(strideTwo, X, W, xofs) 0
/* Height 1 and destination step 0: one output row is made per call, so there is no next row to
   step to. The final 0 selects the linear rounding, (s + 2) >> 2, which agrees with what the two
   buffered rows would have given: a block sum of 6 gives 2 either way. */
#define ICV_HALVE_8u(r0, step, d, n) imvSimdHalve_8u((r0), (step), (d), 0, (n), 1, 0)
/* Not executed, since halving is 0 for this depth; the casts to void give the arguments a use and
   keep the expansion a valid statement. */
#define ICV_HALVE_16u(r0, step, d, n) ((void)(r0), (void)(d))
#define ICV_HALVE_32f(r0, step, d, n) ((void)(r0), (void)(d))

/* Two row buffers hold the interpolated source rows sy0 and sy1; a row is interpolated once
 * and kept while later destination rows still use it. */
#define ICV_LINEAR_KERNEL(tok, T, WT)                                                         \
    MV_KERNEL MvStatus imvResize_Linear_##tok##_CnR(                                          \
        const T* src, int32_t srcstep, MvSize ssize, T* dst, int32_t dststep, MvSize dsize,   \
        int32_t cn, int32_t xmax, const CvResizeAlpha* xofs, const CvResizeAlpha* yofs,       \
        WT* buf0, WT* buf1)                                                                   \
    {                                                                                         \
        const int32_t W = dsize.width * cn, X = xmax * cn;                                    \
        const int strideTwo = cn == 1 && icvStrideTwo(xofs, X);                               \
        const int halving = ICV_HALVING_##tok(strideTwo, X, W, xofs);                         \
        int32_t prev0 = -1, prev1 = -1;                                                       \
        for (int32_t dy = 0; dy < dsize.height; dy++) {                                       \
            const int32_t sy0 = yofs[dy].idx;                                                 \
            const int32_t sy1 =                                                               \
                ICV_FY_POSITIVE_##tok(yofs[dy]) && sy0 < ssize.height - 1 ? sy0 + 1 : sy0;    \
            if (halving && sy1 == sy0 + 1 && ICV_FY_##tok(yofs[dy]) == 512) {                 \
                ICV_HALVE_##tok(MV_CROW(T, src, srcstep, sy0) + xofs[0].idx, srcstep,         \
                                MV_ROW(T, dst, dststep, dy), W);                              \
                prev0 = prev1 = -1;                                                           \
                continue;                                                                     \
            }                                                                                 \
            int redo0 = 1, redo1 = 1;                                                         \
            if (sy0 == prev0 && sy1 == prev1) {                                               \
                redo0 = redo1 = 0;                                                            \
            } else if (sy0 == prev1) {                                                        \
                WT* t = buf0;                                                                 \
                buf0 = buf1;                                                                  \
                buf1 = t;                                                                     \
                redo0 = 0;                                                                    \
            }                                                                                 \
            if (redo0) {                                                                      \
                icvLinearRow_##tok(MV_CROW(T, src, srcstep, sy0), buf0, xofs, X, W, cn,       \
                                   strideTwo);                                                \
            }                                                                                 \
            if (redo1) {                                                                      \
                if (sy1 == sy0) {                                                             \
                    memcpy(buf1, buf0, (size_t)W * sizeof(WT));                               \
                } else {                                                                      \
                    icvLinearRow_##tok(MV_CROW(T, src, srcstep, sy1), buf1, xofs, X, W, cn,   \
                                       strideTwo);                                            \
                }                                                                             \
            }                                                                                 \
            prev0 = sy0;                                                                      \
            prev1 = sy1;                                                                      \
            icvLinearOut_##tok(buf0, buf1, MV_ROW(T, dst, dststep, dy), ICV_FY_##tok(yofs[dy]), \
                               W, sy0 == sy1);                                                \
        }                                                                                     \
        return 0;                                                                             \
    }

/* buf0 and buf1 hold rows prev0 and prev1. From 4 to 8 rows the pairs begin 0 0, 0 1, 0 1, 1 2:
   the third needs no new row, and the fourth swaps the buffers and interpolates row 2 alone. When
   sy1 equals sy0 the output reads buf0 alone, yet buf1 still gets a copy, because the next row may
   find sy0 equal to prev1 and take buf1 over. The halving branch leaves the buffers unfilled and
   so sets both numbers back to -1. */
ICV_LINEAR_KERNEL(8u, uint8_t, int32_t)
ICV_LINEAR_KERNEL(16u, uint16_t, float)
ICV_LINEAR_KERNEL(32f, float, float)

/* ------------------------------------------------------------------------------------------ */
/* Area, whole factors                                                                        */

/* Destination elements per pass: their sums stay in a small local array. */
#define ICV_AREA_CHUNK (4 * MV_BLOCK)

/* Output of one element: integer sums through single precision, rounded (ties to even). */
#define ICV_AREA_OUT_INT(T, acc, scale) ((T)(int32_t)icvRoundF((float)(acc) * (scale)))
#define ICV_AREA_OUT_FLT(T, acc, scale) ((acc) * (scale))

/* For each destination row, the elements go in chunks; each chunk adds the block samples in
 * the order of the offset table (row by row, left to right), which is the order of the sums'
 * definition: float sums come out the same as element by element. One-channel rows with
 * factor 2 read the source with a fixed stride, which vectorizes. AT is the sum type. */
#define ICV_AREA_INT_BODY(T, AT, OUT)                                                         \
    const int32_t qx = ssize.width / dsize.width, qy = ssize.height / dsize.height;           \
    const int32_t area = qx * qy, W = dsize.width * cn;                                       \
    const float scale = 1.0f / (float)area;                                                   \
    for (int32_t dy = 0; dy < dsize.height; dy++) {                                           \
        const T* base = MV_CROW(T, src, srcstep, (int64_t)dy * qy);                           \
        T* d = MV_ROW(T, dst, dststep, dy);                                                   \
        for (int32_t e0 = 0; e0 < W; e0 += ICV_AREA_CHUNK) {                                  \
            const int32_t n = W - e0 < ICV_AREA_CHUNK ? W - e0 : ICV_AREA_CHUNK;              \
            AT acc[ICV_AREA_CHUNK];                                                           \
            for (int32_t j = 0; j < ICV_AREA_CHUNK; j++) {                                    \
                acc[j] = 0;                                                                   \
            }                                                                                 \
            for (int32_t k = 0; k < area; k++) {                                              \
                const T* restrict p = base + ofs[k] + xofs[e0];                               \
                if (cn == 1 && qx == 2) {                                                     \
                    ICV_FOR_BLOCKS(n, acc[j] += (AT)p[2 * j]);                                \
                } else {                                                                      \
                    const T* restrict q = base + ofs[k];                                      \
                    const int32_t* restrict xo = xofs + e0;                                   \
                    for (int32_t j = 0; j < n; j++) {                                         \
                        acc[j] += (AT)q[xo[j]];                                               \
                    }                                                                         \
                    (void)p;                                                                  \
                }                                                                             \
            }                                                                                 \
            T* restrict o = d + e0;                                                           \
            ICV_FOR_BLOCKS(n, o[j] = OUT(T, acc[j], scale));                                  \
        }                                                                                     \
    }

#define ICV_AREA_HALVING_8u(cn, ssize, dsize)                                                 \
    ((cn) == 1 && (ssize).width == 2 * (dsize).width && (ssize).height == 2 * (dsize).height)
#define ICV_AREA_HALVING_16u(cn, ssize, dsize) 0

/* Sums of 8- and 16-bit samples stay in 32 bits while every block sum fits; larger blocks
 * sum in 64 bits. */
#define ICV_AREA_INT_KERNEL(tok, T, MAXV)                                                     \
    MV_KERNEL MvStatus imvResize_AreaInteger_##tok##_CnR(                                     \
        const T* src, int32_t srcstep, MvSize ssize, T* dst, int32_t dststep, MvSize dsize,   \
        int32_t cn, const int32_t* ofs, const int32_t* xofs)                                  \
    {                                                                                         \
        if (ICV_AREA_HALVING_##tok(cn, ssize, dsize)) {                                       \
            imvSimdHalve_8u((const uint8_t*)src, srcstep, (uint8_t*)dst, dststep, dsize.width, \
                            dsize.height, 1);                                                 \
            return 0;                                                                         \
        }                                                                                     \
        if ((int64_t)(ssize.width / dsize.width) * (ssize.height / dsize.height) * (MAXV) <=  \
            INT32_MAX) {                                                                      \
            ICV_AREA_INT_BODY(T, int32_t, ICV_AREA_OUT_INT)                                   \
        } else {                                                                              \
            ICV_AREA_INT_BODY(T, int64_t, ICV_AREA_OUT_INT)                                   \
        }                                                                                     \
        return 0;                                                                             \
    }

ICV_AREA_INT_KERNEL(8u, uint8_t, 255)
ICV_AREA_INT_KERNEL(16u, uint16_t, 65535)

MV_KERNEL MvStatus imvResize_AreaInteger_32f_CnR(const float* src, int32_t srcstep,
                                                 MvSize ssize, float* dst, int32_t dststep,
                                                 MvSize dsize, int32_t cn, const int32_t* ofs,
                                                 const int32_t* xofs)
{
    /* Adds the samples of a block in float and multiplies by 1 / area, without rounding to whole
       numbers: 1, 2, 3, 4 give 10 * 0.25 = 2.5, where the integer kernels store 2. Float sums
       depend on the order of addition, so reordering ofs or the loops can change the last bits.
       ofs and xofs count samples from the start of the row of blocks; for one channel and factor
       2, xofs[e0] is 2 * e0, which makes the fixed stride reach the same samples as the look-up. */
    ICV_AREA_INT_BODY(float, float, ICV_AREA_OUT_FLT)
    return 0;
}

/* ------------------------------------------------------------------------------------------ */
/* Area, general factors                                                                      */

MV_ROW_FN void icvAreaCarry(float* restrict sum, float* restrict buf, int32_t W)
{
    /* Serves a source row that ends before the current destination row does: it counts in full, so
       it joins the carry with weight 1. buf must be cleared in the same pass, because the kernel
       adds the next source row into it. */
    ICV_FOR_BLOCKS(W, {
        sum[j] += buf[j];
        buf[j] = 0.0f;
    });
}

/* Output of a finished destination row from the carry and the last row's share beta1; the
 * share beta goes on into the carry. */
#define ICV_AREA_ROW_OUT(T, CAST)                                                             \
    MV_ROW_FN void icvAreaOut_##T(T* restrict d, float* restrict sum, float* restrict buf,    \
                                  int32_t W, float beta, float beta1, int whole)              \
    {                                                                                         \
        if (whole) {                                                                          \
            ICV_FOR_BLOCKS(W, {                                                               \
                d[j] = CAST(sum[j] + buf[j]);                                                 \
                sum[j] = 0.0f;                                                                \
                buf[j] = 0.0f;                                                                \
            });                                                                               \
        } else {                                                                              \
            ICV_FOR_BLOCKS(W, {                                                               \
                d[j] = CAST(sum[j] + buf[j] * beta1);                                         \
                sum[j] = buf[j] * beta;                                                       \
                buf[j] = 0.0f;                                                                \
            });                                                                               \
        }                                                                                     \
    }

/* Rounding comes after both directions are summed, so a mean is rounded once, ties to even: 2.5 is
   stored as 2 and 3.5 as 4. */
#define ICV_CAST_8U(v) ((uint8_t)(int32_t)icvRoundF(v))
#define ICV_CAST_16U(v) ((uint16_t)(int32_t)icvRoundF(v))
/* The float output keeps the mean as it is; the macro lets ICV_AREA_ROW_OUT have the same text for
   the three types. */
#define ICV_CAST_32F(v) (v)
/* ICV_AREA_ROW_OUT uses one token both as the sample type and as the end of the function name,
   giving icvAreaOut_icv_u8 and so on, and ICV_AREA_KERNEL reaches these functions through its OT
   argument. Renaming a typedef therefore means changing both lists. */
typedef uint8_t icv_u8;
typedef uint16_t icv_u16;
typedef float icv_f32;
/* Finishes a destination row from sum, the carry, and buf, the latest source row. From 5 to 2
   rows, scale_y 2.5, rows 0 and 1 are carried; row 2 crosses the edge at 2.5, so beta is 0.5: half
   completes row 0, half starts the next carry. Row 3 is carried and row 4 ends on the edge, so it
   counts whole, as does an overshoot under 0.001. A source row finishes at most one destination
   row, hence ssize.height >= dsize.height is needed. The last source row finishes its row even if
   rounding puts the edge beyond it. */
ICV_AREA_ROW_OUT(icv_u8, ICV_CAST_8U)
ICV_AREA_ROW_OUT(icv_u16, ICV_CAST_16U)
ICV_AREA_ROW_OUT(icv_f32, ICV_CAST_32F)

/* Every source row is weighted into buf once; a destination row boundary inside a source row
 * splits that row's share between the two destination rows. */
#define ICV_AREA_KERNEL(tok, T, OT)                                                           \
    MV_KERNEL MvStatus imvResize_Area_##tok##_CnR(                                            \
        const T* src, int32_t srcstep, MvSize ssize, T* dst, int32_t dststep, MvSize dsize,   \
        int32_t cn, const MvAreaWeight* xofs, int32_t xofs_count, float* buf, float* sum)     \
    {                                                                                         \
        const int32_t W = dsize.width * cn;                                                   \
        const float scale_y = (float)ssize.height / (float)dsize.height;                      \
        int32_t cur_dy = 0;                                                                   \
        for (int32_t sy = 0; sy < ssize.height && cur_dy < dsize.height; sy++) {              \
            const T* s = MV_CROW(T, src, srcstep, sy);                                        \
            if (cn == 1) {                                                                    \
                for (int32_t k = 0; k < xofs_count; k++) {                                    \
                    buf[xofs[k].di] += (float)s[xofs[k].si] * xofs[k].alpha;                  \
                }                                                                             \
            } else {                                                                          \
                for (int32_t k = 0; k < xofs_count; k++) {                                    \
                    const T* sp = s + xofs[k].si;                                             \
                    float* bp = buf + xofs[k].di;                                             \
                    const float a = xofs[k].alpha;                                            \
                    for (int32_t c = 0; c < cn; c++) {                                        \
                        bp[c] += (float)sp[c] * a;                                            \
                    }                                                                         \
                }                                                                             \
            }                                                                                 \
            const float edge = (float)(cur_dy + 1) * scale_y;                                 \
            if (edge <= (float)(sy + 1) || sy == ssize.height - 1) {                          \
                float beta = (float)(sy + 1) - edge;                                          \
                beta = beta > 0.0f ? beta : 0.0f;                                             \
                icvAreaOut_##OT(MV_ROW(T, dst, dststep, cur_dy), sum, buf, W, beta,           \
                                1.0f - beta, (double)beta < 0.001);                           \
                cur_dy++;                                                                     \
            } else {                                                                          \
                icvAreaCarry(sum, buf, W);                                                    \
            }                                                                                 \
        }                                                                                     \
        return 0;                                                                             \
    }

ICV_AREA_KERNEL(8u, uint8_t, icv_u8)
ICV_AREA_KERNEL(16u, uint16_t, icv_u16)
ICV_AREA_KERNEL(32f, float, icv_f32)

/* ------------------------------------------------------------------------------------------ */
/* Cubic                                                                                      */

/* One source row interpolated horizontally into row; taps outside the row repeat the nearest
 * tap read before them (left border: to their right; right border: to their left). */
#define ICV_CUBIC_ROW(tok, T)                                                                 \
    MV_ROW_FN void icvCubicRow_##tok(const T* restrict s, float* restrict row,                \
                                     const CvResizeAlpha* restrict xofs, int32_t S,           \
                                     int32_t xmin, int32_t xmax, int32_t W, int32_t cn,       \
                                     const MvCubicWeights* restrict cw, int strideTwo)        \
    {                                                                                         \
        const int32_t inner = xmax > xmin ? xmax : xmin;                                      \
        int32_t e = 0;                                                                        \
        for (; e < xmin; e++) {                                                               \
            const int32_t i = xofs[e].idx, f = xofs[e].ialpha;                                \
            int32_t j = i + 2 * cn;                                                           \
            while (j >= S) {                                                                  \
                j -= cn;                                                                      \
            }                                                                                 \
            float x = (float)s[j];                                                            \
            float sum = x * cw->far[1024 - f];                                                \
            if ((uint32_t)(i + cn) < (uint32_t)S) {                                           \
                x = (float)s[i + cn];                                                         \
            }                                                                                 \
            sum += x * cw->near[1024 - f];                                                    \
            if ((uint32_t)i < (uint32_t)S) {                                                  \
                x = (float)s[i];                                                              \
            }                                                                                 \
            sum += x * cw->near[f];                                                           \
            if ((uint32_t)(i - cn) < (uint32_t)S) {                                           \
                x = (float)s[i - cn];                                                         \
            }                                                                                 \
            row[e] = sum + x * cw->far[f];                                                    \
        }                                                                                     \
        if (strideTwo && e < xmax) {                                                          \
            const T* restrict p = s + xofs[e].idx;                                            \
            const int32_t f = xofs[e].ialpha;                                                 \
            const float w0 = cw->far[f], w1 = cw->near[f];                                    \
            const float w2 = cw->near[1024 - f], w3 = cw->far[1024 - f];                      \
            float* restrict o = row + e;                                                      \
            ICV_FOR_BLOCKS(xmax - e, o[j] = (float)p[2 * j - 1] * w0 + (float)p[2 * j] * w1 + \
                                            (float)p[2 * j + 1] * w2 + (float)p[2 * j + 2] * w3); \
            e = xmax;                                                                         \
        }                                                                                     \
        for (; e < xmax; e++) {                                                               \
            const int32_t i = xofs[e].idx, f = xofs[e].ialpha;                                \
            row[e] = (float)s[i - cn] * cw->far[f] + (float)s[i] * cw->near[f] +              \
                     (float)s[i + cn] * cw->near[1024 - f] +                                  \
                     (float)s[i + 2 * cn] * cw->far[1024 - f];                                \
        }                                                                                     \
        for (e = inner; e < W; e++) {                                                         \
            const int32_t i = xofs[e].idx, f = xofs[e].ialpha;                                \
            float x = (float)s[i - cn];                                                       \
            float sum = x * cw->far[f];                                                       \
            if ((uint32_t)i < (uint32_t)S) {                                                  \
                x = (float)s[i];                                                              \
            }                                                                                 \
            sum += x * cw->near[f];                                                           \
            if ((uint32_t)(i + cn) < (uint32_t)S) {                                           \
                x = (float)s[i + cn];                                                         \
            }                                                                                 \
            sum += x * cw->near[1024 - f];                                                    \
            if ((uint32_t)(i + 2 * cn) < (uint32_t)S) {                                       \
                x = (float)s[i + 2 * cn];                                                     \
            }                                                                                 \
            row[e] = sum + x * cw->far[1024 - f];                                             \
        }                                                                                     \
    }

ICV_CUBIC_ROW(8u, uint8_t)
ICV_CUBIC_ROW(16u, uint16_t)
ICV_CUBIC_ROW(32f, float)

#define ICV_CUBIC_SUM(j) (b0[j] * w0 + b1[j] * w1 + b2[j] * w2 + b3[j] * w3)
#define ICV_CUBIC_OUT(tok, T, STORE)                                                          \
    MV_ROW_FN void icvCubicOut_##tok(float* const* buf, T* restrict d, float w0, float w1,    \
                                     float w2, float w3, int32_t W)                           \
    {                                                                                         \
        const float* restrict b0 = buf[0];                                                    \
        const float* restrict b1 = buf[1];                                                    \
        const float* restrict b2 = buf[2];                                                    \
        const float* restrict b3 = buf[3];                                                    \
        ICV_FOR_BLOCKS(W, d[j] = STORE(ICV_CUBIC_SUM(j)));                                    \
    }

#define ICV_CUBIC_STORE_8U(v) ((uint8_t)(int32_t)icvRoundF(icvClampF((v), 0.0f, 255.0f)))
#define ICV_CUBIC_STORE_16U(v) ((uint16_t)(int32_t)icvRoundF(icvClampF((v), 0.0f, 65535.0f)))
#define ICV_CUBIC_STORE_32F(v) (v)
ICV_CUBIC_OUT(8u, uint8_t, ICV_CUBIC_STORE_8U)
ICV_CUBIC_OUT(16u, uint16_t, ICV_CUBIC_STORE_16U)
ICV_CUBIC_OUT(32f, float, ICV_CUBIC_STORE_32F)

/* A window of four interpolated rows (source rows sy - 1 .. sy + 2) moves down the source by
 * pointer swaps; only rows that enter it are interpolated. */
#define ICV_CUBIC_KERNEL(tok, T)                                                              \
    MV_KERNEL MvStatus imvResize_Bicubic_##tok##_CnR(                                         \
        const T* src, int32_t srcstep, MvSize ssize, T* dst, int32_t dststep, MvSize dsize,   \
        int32_t cn, int32_t xmin, int32_t xmax, const CvResizeAlpha* xofs, float** buf)       \
    {                                                                                         \
        const MvCubicWeights* cw = imvCubicWeightTable();                                     \
        const int32_t W = dsize.width * cn, S = ssize.width * cn;                             \
        const int strideTwo = cn == 1 && xmax > xmin && icvStrideTwo(xofs + xmin, xmax - xmin); \
        const float scale_y = (float)ssize.height / (float)dsize.height;                      \
        int32_t prev_sy2 = -2;                                                                \
        for (int32_t dy = 0; dy < dsize.height; dy++) {                                       \
            const float fy = (float)dy * scale_y;                                             \
            const int32_t sy = (int32_t)floorf(fy);                                           \
            const int32_t g = (int32_t)icvRoundF((fy - (float)sy) * 1024.0f);                 \
            const int32_t sy2 = sy + 2;                                                       \
            if (sy2 > prev_sy2) {                                                             \
                const int32_t delta = prev_sy2 - sy + 2;                                      \
                for (int32_t k = 0; k < delta; k++) {                                         \
                    float* t = buf[k];                                                        \
                    buf[k] = buf[k + 4 - delta];                                              \
                    buf[k + 4 - delta] = t;                                                   \
                }                                                                             \
                for (int32_t k = delta > 0 ? delta : 0; k < 4; k++) {                         \
                    const int32_t r = sy - 1 + k;                                             \
                    if (r < 0) {                                                              \
                        continue;                                                             \
                    }                                                                         \
                    if (r >= ssize.height) {                                                  \
                        if (!MV_ASSERT(k > 0, "imvResize_Bicubic_" #tok "_CnR")) {            \
                            return -2;                                                        \
                        }                                                                     \
                        memcpy(buf[k], buf[k - 1], (size_t)W * sizeof(float));                \
                        continue;                                                             \
                    }                                                                         \
                    icvCubicRow_##tok(MV_CROW(T, src, srcstep, r), buf[k], xofs, S, xmin * cn, \
                                      xmax * cn, W, cn, cw, strideTwo);                       \
                    for (int32_t above = 0; r == 0 && above < k; above++) {                   \
                        memcpy(buf[above], buf[k], (size_t)W * sizeof(float));                \
                    }                                                                         \
                }                                                                             \
            }                                                                                 \
            prev_sy2 = sy2;                                                                   \
            icvCubicOut_##tok(buf, MV_ROW(T, dst, dststep, dy), cw->far[g], cw->near[g],      \
                              cw->near[1024 - g], cw->far[1024 - g], W);                      \
        }                                                                                     \
        return 0;                                                                             \
    }

ICV_CUBIC_KERNEL(8u, uint8_t)
ICV_CUBIC_KERNEL(16u, uint16_t)
ICV_CUBIC_KERNEL(32f, float)
