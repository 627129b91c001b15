/* Resize front end: method choice, the index and weight tables of each method, and the
 * dispatch tables of the kernels. */
#include "MvResize.h"

#include <math.h>
#include <pthread.h>  /* pthread_once: the once-only tables, seen by the race detector */

#include "MvAlloc.h"
#include "MvCopy.h"
#include "MvError.h"
#include "MvInternal.h"
#include "MvSimdKernels.h"

/* Scales one matrix into another of the same type. MvResize turns both arguments into matrix
   headers, copies when the sizes agree, and otherwise settles the method, builds its index and
   weight tables in one working block and calls a kernel through a table indexed by sample depth.
   The tables decide which source samples a kernel reads, so their clamps and the limits xmin and
   xmax passed with them help to keep those reads inside a row. Kernel tables and cubic weights are
   filled once per process, before their first use. Errors are raised through MV_ERROR, as nothing
   is returned. */
static const char* const icvFunc = "MvResize";
static const char* const icvInner = "Inner function failed.";

/* Entry i holds i - 256, so a whole number v from -256 to 511 is found at index v + 256: entry 0
   is -256, entry 767 is 511. */
const float imvByteToFloatTable[768] = {
#define ICV_B8(k) (k) - 256.f, (k) - 255.f, (k) - 254.f, (k) - 253.f, (k) - 252.f, (k) - 251.f, \
                  (k) - 250.f, (k) - 249.f
#define ICV_B64(k) ICV_B8(k), ICV_B8((k) + 8), ICV_B8((k) + 16), ICV_B8((k) + 24),              \
                   ICV_B8((k) + 32), ICV_B8((k) + 40), ICV_B8((k) + 48), ICV_B8((k) + 56)
    ICV_B64(0), ICV_B64(64), ICV_B64(128), ICV_B64(192), ICV_B64(256), ICV_B64(320),
    ICV_B64(384), ICV_B64(448), ICV_B64(512), ICV_B64(576), ICV_B64(640), ICV_B64(704)
#undef ICV_B64
#undef ICV_B8
};

/* ------------------------------------------------------------------------------------------ */
/* Cubic weights                                                                              */

static MvCubicWeights icvCubicWeights;
static pthread_once_t icvCubicOnce = PTHREAD_ONCE_INIT;

/* The kernel with a = -0.75 at |t| = x (near) and |t| = 1 + x (far), in double precision;
 * with x in steps of 1/1024 every step is exact, so only the final float rounding remains. */
static void icvFillCubicWeights(void)
{
    for (int32_t i = 0; i < 1024; i++) {
        const float x = (float)i / 1024.0f;
        const float x1 = x + 1.0f;
        const double xd = x, x1d = x1;
        /* At i = 512, x = 0.5, near is (0.625 - 2.25) * 0.25 + 1 = 0.59375 and far is -0.09375;
           two of each weigh the four taps of a point halfway between samples and add up to 1. */
        icvCubicWeights.near[i] = (float)((1.25 * xd - 2.25) * (xd * xd) + 1.0);
        icvCubicWeights.far[i] = (float)(((-0.75 * x1d + 3.75) * x1d - 6.0) * x1d + 3.0);
    }
    /* Entry 1024 stands for x = 1, where both formulas are 0. Kernels look up f and 1024 - f, so f
       = 0 reads it: the taps then weigh 0, 1, 0, 0 and the sample passes unchanged. */
    icvCubicWeights.near[1024] = 0.0f;
    icvCubicWeights.far[1024] = 0.0f;
}

const MvCubicWeights* imvCubicWeightTable(void)
{
    /* Concurrent first users wait until one of them has filled it. */
    (void)pthread_once(&icvCubicOnce, icvFillCubicWeights);
    return &icvCubicWeights;
}

/* ------------------------------------------------------------------------------------------ */
/* Kernel tables                                                                              */

typedef MvStatus (*icvLinearFunc)(const void* src, int32_t srcstep, MvSize ssize, void* dst,
                                  int32_t dststep, MvSize dsize, int32_t cn, int32_t xmax,
                                  const CvResizeAlpha* xofs, const CvResizeAlpha* yofs,
                                  void* buf0, void* buf1);
typedef MvStatus (*icvAreaIntFunc)(const void* src, int32_t srcstep, MvSize ssize, void* dst,
                                   int32_t dststep, MvSize dsize, int32_t cn, const int32_t* ofs,
                                   const int32_t* xofs);
/* buf and sum hold a destination row each and must be zero on entry, as the kernels add to them
   from the first source row on. */
typedef MvStatus (*icvAreaFunc)(const void* src, int32_t srcstep, MvSize ssize, void* dst,
                                int32_t dststep, MvSize dsize, int32_t cn,
                                const MvAreaWeight* xofs, int32_t xofs_count, float* buf,
                                float* sum);
typedef MvStatus (*icvCubicFunc)(const void* src, int32_t srcstep, MvSize ssize, void* dst,
                                 int32_t dststep, MvSize dsize, int32_t cn, int32_t xmin,
                                 int32_t xmax, const CvResizeAlpha* xofs, float** buf);

/* The kernels take typed pointers while a dispatch table needs one signature per method. These
   adapters convert the void pointers; calling a kernel through a cast function pointer of another
   type would be undefined in C. */
#define ICV_RESIZE_ADAPTERS(tok, T, WT)                                                       \
    static MvStatus icvLinear_##tok(const void* src, int32_t srcstep, MvSize ssize, void* dst, \
                                    int32_t dststep, MvSize dsize, int32_t cn, int32_t xmax,  \
                                    const CvResizeAlpha* xofs, const CvResizeAlpha* yofs,     \
                                    void* buf0, void* buf1)                                   \
    {                                                                                         \
        return imvResize_Linear_##tok##_CnR(src, srcstep, ssize, dst, dststep, dsize, cn,     \
                                            xmax, xofs, yofs, (WT*)buf0, (WT*)buf1);          \
    }                                                                                         \
    static MvStatus icvAreaInt_##tok(const void* src, int32_t srcstep, MvSize ssize,          \
                                     void* dst, int32_t dststep, MvSize dsize, int32_t cn,    \
                                     const int32_t* ofs, const int32_t* xofs)                 \
    {                                                                                         \
        return imvResize_AreaInteger_##tok##_CnR(src, srcstep, ssize, dst, dststep, dsize,    \
                                                 cn, ofs, xofs);                              \
    }                                                                                         \
    static MvStatus icvArea_##tok(const void* src, int32_t srcstep, MvSize ssize, void* dst,  \
                                  int32_t dststep, MvSize dsize, int32_t cn,                  \
                                  const MvAreaWeight* xofs, int32_t count, float* buf,        \
                                  float* sum)                                                 \
    {                                                                                         \
        return imvResize_Area_##tok##_CnR(src, srcstep, ssize, dst, dststep, dsize, cn, xofs, \
                                          count, buf, sum);                                   \
    }                                                                                         \
    static MvStatus icvCubic_##tok(const void* src, int32_t srcstep, MvSize ssize, void* dst, \
                                   int32_t dststep, MvSize dsize, int32_t cn, int32_t xmin,   \
                                   int32_t xmax, const CvResizeAlpha* xofs, float** buf)      \
    {                                                                                         \
        return imvResize_Bicubic_##tok##_CnR(src, srcstep, ssize, dst, dststep, dsize, cn,    \
                                             xmin, xmax, xofs, buf);                          \
    }

ICV_RESIZE_ADAPTERS(8u, uint8_t, int32_t)
ICV_RESIZE_ADAPTERS(16u, uint16_t, float)
ICV_RESIZE_ADAPTERS(32f, float, float)

static icvLinearFunc icvLinearTab[MV_DEPTH_MAX];
/* A depth that icvFillResizeTables leaves out keeps the null of static storage, and MvResize takes
   a null kernel as an unsupported format. */
static icvAreaIntFunc icvAreaIntTab[MV_DEPTH_MAX];
static icvAreaFunc icvAreaTab[MV_DEPTH_MAX];
static icvCubicFunc icvCubicTab[MV_DEPTH_MAX];
static pthread_once_t icvTablesOnce = PTHREAD_ONCE_INIT;

static void icvFillResizeTables(void)
{
#define ICV_FILL(depth, tok)                                                                  \
    icvLinearTab[depth] = icvLinear_##tok;                                                    \
    icvAreaIntTab[depth] = icvAreaInt_##tok;                                                  \
    icvAreaTab[depth] = icvArea_##tok;                                                        \
    icvCubicTab[depth] = icvCubic_##tok;
    ICV_FILL(MV_8U, 8u)
    ICV_FILL(MV_16U, 16u)
    ICV_FILL(MV_32F, 32f)
#undef ICV_FILL
}

/* ------------------------------------------------------------------------------------------ */
/* Tables of one call                                                                         */

/* Column (cn channels, idx = source element) or row (cn 1, idx = source row) table of the
 * linear kernels; answers the first destination index clamped to the last source index, or
 * dcount. Rows are only kept inside the source; that clamp never changes a row the formulas
 * give. */
static int32_t icvLinearTable(CvResizeAlpha* tab, int32_t dcount, int32_t scount, float scale,
                              float inv_scale, int areaStyle, int32_t cn, int fixed, int column)
{
    int32_t xmax = dcount;
    for (int32_t d = 0; d < dcount; d++) {
        float f;
        int32_t s;
        if (areaStyle) {
            /* f tells how far the destination cell reaches past the end of source cell s, 0 or
               less when it ends inside. From 2 to 3 elements, d = 1 gives s = 0 and f = 2 - 1 *
               1.5 = 0.5, an even mix; d = 0 gives -0.5, so element 0 alone. */
            s = (int32_t)floorf((float)d * scale);
            f = (float)((double)(d + 1) - (double)(s + 1) * (double)inv_scale);
            f = f <= 0.0f ? 0.0f : f - floorf(f);
        } else {
            /* Aligns element centres: from 4 to 2 elements, d = 0 lands on 0.5 * 2 - 0.5 = 0.5 and
               mixes elements 0 and 1 evenly. From 2 to 4 it lands on -0.25, which the clamp below
               turns into element 0 alone. */
            f = (float)(((double)d + 0.5) * (double)scale - 0.5);
            s = (int32_t)floorf(f);
            f -= (float)s;
        }
        if (s < 0) {
            s = 0;
            f = 0.0f;
        }
        /* Columns are clamped at the last element as well, since the kernels read the pixel to the
           right for columns before xmax. A row may equal the last row and keep its weight, because
           the kernels test for the last row themselves. */
        if (s >= scount - 1 && (column || s > scount - 1)) {
            /* s never decreases as d grows, so after the first clamped column the later ones are
               clamped too. */
            if (column && xmax == dcount) {
                xmax = d;
            }
            s = scount - 1;
            f = 0.0f;
        }
        for (int32_t k = 0; k < cn; k++) {
            CvResizeAlpha* entry = &tab[(int64_t)d * cn + k];
            entry->idx = column ? s * cn + k : s;
            if (fixed) {
                /* Weights get 10 fractional bits, 0.5 becoming 512. An f just below 1 can round to
                   1024, which gives the neighbour the full weight. */
                entry->ialpha = icvRoundToInt(f * 1024.0f);
            } else {
                entry->alpha = f;
            }
        }
    }
    return xmax;
}

/* Column table of the general area path; answers the entry count, -1 after a raise. */
static int32_t icvAreaTable(MvAreaWeight* tab, int32_t sw, int32_t dw, int32_t cn,
                            float scale_x, float scale)
{
    int32_t k = 0;
    /* Matches the 6 * sw words MvResize sets aside, three words an entry. It is enough for dw <=
       sw: a source column makes one entry, and a second where a cell boundary splits it. */
    const int32_t limit = 2 * sw;
/* Appends an entry, or raises and leaves icvAreaTable with -1 when the table is full or the column
   lies outside the source. Both indices are those of the first channel; the kernel steps through
   the rest. */
#define ICV_ENTRY(sx, dx, a)                                                                  \
    do {                                                                                      \
        if (!MV_ASSERT(k < limit && (sx) >= 0 && (sx) < sw, icvFunc)) {                       \
            return -1;                                                                        \
        }                                                                                     \
        tab[k].si = (sx) * cn;                                                                \
        tab[k].di = (dx) * cn;                                                                \
        tab[k].alpha = (a);                                                                   \
        k++;                                                                                  \
    } while (0)
    /* From 5 to 2 columns scale_x is 2.5: dx = 0 covers 0 to 2.5 and takes columns 0 and 1 whole
       and half of 2; dx = 1 takes the other half of 2, then 3 and 4, which makes 6 entries. */
    for (int32_t dx = 0; dx < dw; dx++) {
        const float fsx1 = (float)dx * scale_x;
        const float fsx2 = fsx1 + scale_x;
        const int32_t sx1 = (int32_t)ceilf(fsx1);
        const int32_t sx2 = (int32_t)floorf(fsx2);
        if ((float)sx1 > fsx1) {
            ICV_ENTRY(sx1 - 1, dx, ((float)sx1 - fsx1) * scale);
        }
        for (int32_t sx = sx1; sx < sx2; sx++) {
            ICV_ENTRY(sx, dx, scale);
        }
        /* A remainder this small counts as rounding of fsx2; at the right edge it would otherwise
           name column sw, outside the source. */
        if ((double)(fsx2 - (float)sx2) > 0.001) {
            ICV_ENTRY(sx2, dx, (fsx2 - (float)sx2) * scale);
        }
    }
#undef ICV_ENTRY
    return k;
}

/* Takes a working buffer of words 32-bit words; null after the allocator's raise, followed by
 * the back-trace. */
static void* icvTakeWords(uint64_t words)
{
    void* block = MvAllocDeb(words * 4, __FILE__, __LINE__);
    if (!block) {
        MV_ERROR(MV_ERR_INNER, icvFunc, icvInner);
    }
    return block;
}

/* ------------------------------------------------------------------------------------------ */
/* Front end                                                                                  */

void MvResize(const void* srcarr, void* dstarr, int32_t method)
{
    /* Values outside the range from linear to area fall back to nearest instead of raising, and
       the switch below can take its default case as cubic. */
    if (method < MV_RESIZE_LINEAR || method > MV_RESIZE_AREA) {
        method = MV_RESIZE_NEAREST;
    }
    MvMat srcstub, dststub;
    const MvMat* src = MvGetMat(srcarr, &srcstub, NULL, 0);
    if (!src || MvGetErrStatus() < 0) {
        MV_ERROR(MV_ERR_INNER, icvFunc, icvInner);
        return;
    }
    MvMat* dst = MvGetMat(dstarr, &dststub, NULL, 0);
    if (!dst || MvGetErrStatus() < 0) {
        MV_ERROR(MV_ERR_INNER, icvFunc, icvInner);
        return;
    }
    /* Every method reproduces the source at equal sizes: the copy is the whole resize. */
    if (src->rows == dst->rows && src->cols == dst->cols) {
        MvCopy(src, dst, NULL);
        if (MvGetErrStatus() < 0) {
            MV_ERROR(MV_ERR_INNER, icvFunc, icvInner);
        }
        return;
    }
    const int32_t type = MV_MAT_TYPE(src->type);
    if (type != MV_MAT_TYPE(dst->type)) {
        MV_ERROR(MV_ERR_UNMATCHED_FORMATS, icvFunc, "");
        return;
    }
    (void)pthread_once(&icvTablesOnce, icvFillResizeTables);

    const int32_t depth = MV_MAT_DEPTH(type), cn = MV_MAT_CN(type);
    const int32_t sw = src->cols, sh = src->rows, dw = dst->cols, dh = dst->rows;
    const MvSize ssize = {sw, sh}, dsize = {dw, dh};
    /* W fits int32: a destination row has fewer than 2^31 bytes. The word counts below are
     * formed in 64 bits. */
    const int32_t W = dw * cn;
    const float scale_x = (float)sw / (float)dw, scale_y = (float)sh / (float)dh;
    const float inv_scale_x = (float)dw / (float)sw, inv_scale_y = (float)dh / (float)sh;
    const uint8_t* sdata = src->data.ptr;
    uint8_t* ddata = dst->data.ptr;
    /* Released once, at the end, so a path that has allocated it must break instead of return;
       nearest leaves it null. */
    void* work = NULL;
    MvStatus status = 0;

    /* Cubic needs more than 4 columns and rows on both sides: 100 x 100 to 50 x 4 becomes linear,
       with centre-aligned weights because areaStyle stays 0. */
    if (method == MV_RESIZE_CUBIC && ((sw < dw ? sw : dw) <= 4 || (sh < dh ? sh : dh) <= 4)) {
        method = MV_RESIZE_LINEAR;
    }
    int areaStyle = 0;
    /* One enlarged direction is enough to leave the area kernels, whose column table is sized for
       dw <= sw and which finish at most one destination row per source row. The linear kernel then
       runs with area weights in both directions. */
    if (method == MV_RESIZE_AREA && (sw < dw || sh < dh)) {
        method = MV_RESIZE_LINEAR;
        areaStyle = 1;
    }

    /* An 8-bit one-channel halving needs no tables: the linear weights are all 1/2 and the
     * area blocks 2 x 2, and both kernels take it straight from the source rows. */
    if ((method == MV_RESIZE_LINEAR || method == MV_RESIZE_AREA) && !areaStyle &&
        type == MV_8UC1 && sw == 2 * (int64_t)dw && sh == 2 * (int64_t)dh) {
        /* The last argument picks the rounding: a block sum of 2 gives 1 as linear, (2 + 2) >> 2,
           and 0 as area, 0.5 going to even. */
        imvSimdHalve_8u(sdata, src->step, ddata, dst->step, dw, dh, method == MV_RESIZE_AREA);
        return;
    }

    switch (method) {
    case MV_RESIZE_NEAREST:
        status = imvResize_NN_8u_C1R(sdata, src->step, ssize, ddata, dst->step, dsize,
                                     MV_ELEM_SIZE(type));
        /* The allocator has already raised when the kernel's index table fails, so returning here
           avoids a second report from the status test below. */
        if (MvGetErrStatus() < 0) {
            MV_ERROR(MV_ERR_INNER, icvFunc, icvInner);
            return;
        }
        break;

    case MV_RESIZE_LINEAR: {
        icvLinearFunc kernel = icvLinearTab[depth];
        if (!kernel) {
            MV_ERROR(MV_ERR_UNSUPPORTED_FORMAT, icvFunc, "");
            return;
        }
        /* Two row buffers of W words, then W column entries and dh row entries of two words each.
           With dw = 100, 3 channels and dh = 50 that is 1200 + 100 words. */
        work = icvTakeWords(4 * (uint64_t)W + 2 * (uint64_t)dh);
        if (!work) {
            return;
        }
        int32_t* words = work;
        CvResizeAlpha* xofs = (CvResizeAlpha*)(void*)(words + 2 * (int64_t)W);
        CvResizeAlpha* yofs = xofs + W;
        const int fixed = depth == MV_8U;
        const int32_t xmax =
            icvLinearTable(xofs, dw, sw, scale_x, inv_scale_x, areaStyle, cn, fixed, 1);
        icvLinearTable(yofs, dh, sh, scale_y, inv_scale_y, areaStyle, 1, fixed, 0);
        status = kernel(sdata, src->step, ssize, ddata, dst->step, dsize, cn, xmax, xofs, yofs,
                        words, words + W);
        break;
    }

    case MV_RESIZE_AREA: {
        /* From 1 upwards a float is whole or at least 2^-23 away from a whole number, so the bound
           below demands an exact match: 1000 to 500 passes, 1000 to 300 takes the general path. */
        const int32_t iscale_x = icvRoundToInt(scale_x), iscale_y = icvRoundToInt(scale_y);
        /* Whole factors also need the sizes to divide exactly; only widths beyond 2^24 can
         * have a float quotient that is whole when the sizes do not. */
        if (fabsf(scale_x - (float)iscale_x) < 0x1p-52f &&
            fabsf(scale_y - (float)iscale_y) < 0x1p-52f && (int64_t)iscale_x * dw == sw &&
            (int64_t)iscale_y * dh == sh) {
            const int32_t area = iscale_x * iscale_y;
            work = icvTakeWords((uint64_t)W + (uint64_t)area);
            if (!work) {
                return;
            }
            icvAreaIntFunc kernel = icvAreaIntTab[depth];
            if (!kernel) {
                MV_ERROR(MV_ERR_UNSUPPORTED_FORMAT, icvFunc, "");
                break;
            }
            int32_t* ofs = work;
            int32_t* xofs = ofs + area;
            /* Step in samples, so that it can be added to sample indices. In a 2 x 2 block with 3
               channels and 300 samples a row, ofs becomes 0, 3, 300, 303. */
            const int32_t srcstep_e = src->step / MV_ELEM_SIZE1(type);
            for (int32_t sy = 0; sy < iscale_y; sy++) {
                for (int32_t sx = 0; sx < iscale_x; sx++) {
                    ofs[sy * iscale_x + sx] = sy * srcstep_e + sx * cn;
                }
            }
            for (int32_t dx = 0; dx < dw; dx++) {
                for (int32_t k = 0; k < cn; k++) {
                    xofs[dx * cn + k] = dx * iscale_x * cn + k;
                }
            }
            status = kernel(sdata, src->step, ssize, ddata, dst->step, dsize, cn, ofs, xofs);
        } else {
            icvAreaFunc kernel = icvAreaTab[depth];
            if (!kernel || cn > 4) {
                MV_ERROR(MV_ERR_UNSUPPORTED_FORMAT, icvFunc, "");
                return;
            }
            work = icvTakeWords(2 * (uint64_t)W + 8 + 6 * (uint64_t)sw);
            if (!work) {
                return;
            }
            float* buf = work;
            float* sum = buf + W + 4;
            MvAreaWeight* tab = (MvAreaWeight*)(void*)(sum + W + 4);
            /* The normalising factor goes into the column weights alone. From 5 x 5 to 2 x 2 it is
               1 / 6.25 = 0.16; the 2.5 columns of a cell add up to 0.4, and its 2.5 rows bring
               that to 1. */
            const int32_t count = icvAreaTable(tab, sw, dw, cn, scale_x, 1.0f / (scale_x * scale_y));
            if (count < 0) {
                break;
            }
            for (int32_t e = 0; e < 2 * (W + 4); e++) {
                buf[e] = 0.0f;
            }
            status = kernel(sdata, src->step, ssize, ddata, dst->step, dsize, cn, tab, count, buf,
                            sum);
        }
        break;
    }

    default: { /* cubic */
        icvCubicFunc kernel = icvCubicTab[depth];
        if (!kernel) {
            MV_ERROR(MV_ERR_UNSUPPORTED_FORMAT, icvFunc, "");
            return;
        }
        work = icvTakeWords(6 * (uint64_t)W);
        if (!work) {
            return;
        }
        (void)imvCubicWeightTable();
        float* rows = work;
        CvResizeAlpha* xofs = (CvResizeAlpha*)(void*)(rows + 4 * (int64_t)W);
        int32_t xmin = dw, xmax = -1;
        for (int32_t dx = 0; dx < dw; dx++) {
            /* No centre shift here: column 0 lands on source column 0, and a factor of 2 gives f =
               0 throughout, which picks samples unmixed. */
            const float fx = (float)dx * scale_x;
            int32_t sx = (int32_t)floorf(fx);
            const int32_t f = icvRoundToInt((fx - (float)sx) * 1024.0f);
            /* Columns xmin to xmax - 1 have their four taps, sx - 1 to sx + 2, inside the row.
               From 10 to 20 columns sx is dx / 2, so xmin is 2 and xmax 16; the others go through
               the kernel's border code. */
            if (sx >= 1 && dx < xmin) {
                xmin = dx;
            }
            if (sx + 2 < sw) {
                xmax = dx + 1;
            }
            /* The kernel's right border reads the tap at sx - 1 untested, which needs sx no
               greater than sw. */
            sx = sx < -2 ? -2 : (sx > sw ? sw : sx);
            for (int32_t k = 0; k < cn; k++) {
                xofs[dx * cn + k].idx = sx * cn + k;
                xofs[dx * cn + k].ialpha = f;
            }
        }
        float* buf[4] = {rows, rows + W, rows + 2 * (int64_t)W, rows + 3 * (int64_t)W};
        status = kernel(sdata, src->step, ssize, ddata, dst->step, dsize, cn, xmin, xmax, xofs,
                        buf);
        break;
    }
    }

    /* A kernel's negative status is raised here; paths that broke off earlier left it at 0 after
       raising their own error. */
    if (status < 0) {
        MV_ERROR(MvErrorStr(status), icvFunc, "MVL function failed");
    }
    MvFreeDeb(work, __FILE__, __LINE__);
}
