/* Convert-and-scale front end and its dispatch tables. */
#include "MvConvert.h"

#include <stdatomic.h>

#include "MvCopy.h"
#include "MvError.h"
#include "MvInternal.h"
#include "MvSparse.h"

/* Converts the elements of one array to the depth of another, optionally computing value * scale +
   shift on the way. MvConvertScale brings both arguments to a common form through icvTakeArray,
   chooses between a slice-by-slice n-dimensional route and a two-dimensional one, and gets its
   kernel from icvPickKernel. The kernels sit in two tables indexed by destination depth, filled on
   first use and replaceable through icvSetConvertKernels; the source type goes to the kernel as an
   argument. Failures are raised through MV_ERROR, so callers learn of them from the error status. */
static const char* const icvFunc = "MvConvertScale";
static const char* const icvInner = "Inner function failed.";

/* Static storage starts as null, so a depth that icvFillCvtTables does not fill stays null and
   icvPickKernel turns it into a raise. */
static MvCvtFunc icvCvtTable[MV_DEPTH_MAX];
static MvCvtScaleFunc icvCvtScaleTable[MV_DEPTH_MAX];
static atomic_int icvCvtTablesFilled;

/* Table entries: the typed kernels behind one byte-pointer signature. */
#define ICV_CVT_ADAPTERS(tok, T)                                                              \
    static MvStatus icvCvt_##tok(const uint8_t* src, int32_t srcstep, void* dst,              \
                                 int32_t dststep, MvSize size, int32_t srctype)               \
    {                                                                                         \
        return imvCvtTo_##tok##_C1R(src, srcstep, (T*)dst, dststep, size, srctype);          \
    }                                                                                         \
    static MvStatus icvCvtScale_##tok(const uint8_t* src, int32_t srcstep, void* dst,         \
                                      int32_t dststep, MvSize size, double scale,             \
                                      double shift, int32_t srctype)                          \
    {                                                                                         \
        return imvCvtScaleTo_##tok##_C1R(src, srcstep, (T*)dst, dststep, size, scale, shift, \
                                         srctype);                                            \
    }

/* Only the destination type is fixed in an adapter; the source type stays a run-time argument, so
   the destination depth alone is enough to index the tables. */
ICV_CVT_ADAPTERS(8u, uint8_t)
ICV_CVT_ADAPTERS(8s, int8_t)
ICV_CVT_ADAPTERS(16u, uint16_t)
ICV_CVT_ADAPTERS(16s, int16_t)
ICV_CVT_ADAPTERS(32s, int32_t)
ICV_CVT_ADAPTERS(32f, float)
ICV_CVT_ADAPTERS(64f, double)

static void icvFillCvtTables(void)
{
    if (atomic_load_explicit(&icvCvtTablesFilled, memory_order_acquire)) {
        return;
    }
#define ICV_FILL(depth, tok)                                                                  \
    icvCvtTable[depth] = icvCvt_##tok;                                                        \
    icvCvtScaleTable[depth] = icvCvtScale_##tok;
    ICV_FILL(MV_8U, 8u)
    ICV_FILL(MV_8S, 8s)
    ICV_FILL(MV_16U, 16u)
    ICV_FILL(MV_16S, 16s)
    ICV_FILL(MV_32S, 32s)
    ICV_FILL(MV_32F, 32f)
    ICV_FILL(MV_64F, 64f)
#undef ICV_FILL
    /* Entries first, then the mark (release pairs with the acquire above). */
    atomic_store_explicit(&icvCvtTablesFilled, 1, memory_order_release);
}

int32_t icvConvertTablesFilled(void)
{
    return atomic_load_explicit(&icvCvtTablesFilled, memory_order_acquire);
}

/* Swaps both kernels of one depth and hands back the previous pair, so a caller can put them back
   later. depth indexes the tables unchecked and must lie in 0 to MV_DEPTH_MAX - 1. */
void icvSetConvertKernels(int32_t depth, MvCvtFunc cvt, MvCvtScaleFunc scale,
                          MvCvtFunc* oldCvt, MvCvtScaleFunc* oldScale)
{
    /* Filling comes first: otherwise the first conversion would find the mark unset and write the
       default kernels over the replacement. */
    icvFillCvtTables();
    *oldCvt = icvCvtTable[depth];
    *oldScale = icvCvtScaleTable[depth];
    icvCvtTable[depth] = cvt;
    icvCvtScaleTable[depth] = scale;
}

/* Picks the kernel for the destination depth; 1 when scale and shift leave values as they are.
 * Answers 0 after a raise. */
static int icvPickKernel(int32_t dstDepth, int32_t srcDepth, int plain, MvCvtFunc* cvt,
                         MvCvtScaleFunc* scaled)
{
    icvFillCvtTables();
    *cvt = plain ? icvCvtTable[dstDepth] : NULL;
    *scaled = plain ? NULL : icvCvtScaleTable[dstDepth];
    /* A scaling kernel has no formula for a source without element type. */
    if ((plain && !*cvt) || (!plain && (!*scaled || srcDepth == 7))) {
        MV_ERROR(MV_ERR_UNSUPPORTED_FORMAT, icvFunc, "");
        return 0;
    }
    return 1;
}

/* Takes an array: an MvMat with data as it is, an MvMatND with data for the n-dimensional
 * route (*nd set), anything else through MvGetMat. Answers null after a raise. */
static const MvMat* icvTakeArray(const void* arr, MvMat* stub, int* nd)
{
    if (MV_IS_MAT(arr)) {
        return arr;
    }
    /* nd is set here but not cleared elsewhere in the function, so one MvMatND among the two
       arguments sends both down the n-dimensional route. */
    if (MV_IS_MATND(arr)) {
        *nd = 1;
        return arr;
    }
    int32_t coi = 0;
    const MvMat* mat = MvGetMat(arr, stub, &coi, 0);
    if (MvGetErrStatus() < 0 || !mat) {
        MV_ERROR(MV_ERR_INNER, icvFunc, icvInner);
        return NULL;
    }
    /* A selected channel cannot be honoured here, since the kernels convert every channel. */
    if (coi != 0) {
        MV_ERROR(MV_ERR_BAD_COI, icvFunc, "");
        return NULL;
    }
    return mat;
}

void MvConvertScale(const void* src, void* dst, double scale, double shift)
{
    MvMat srcstub, dststub;
    int nd = 0;
    const MvMat* s = icvTakeArray(src, &srcstub, &nd);
    if (!s) {
        return;
    }
    const MvMat* d = icvTakeArray(dst, &dststub, &nd);
    if (!d) {
        return;
    }
    /* Exact comparison: a scale of 1.0000001 already takes the scaling kernel. */
    const int plain = scale == 1.0 && shift == 0.0;
    MvCvtFunc cvt;
    MvCvtScaleFunc scaled;
    MvStatus status = 0;

    if (nd) {
        MvMatND stubs[2];
        MvNArrayIterator it;
        void* arrs[2] = {(void*)src, dst};
        MvInitNArrayIterator(2, arrs, stubs, &it, MV_NO_DEPTH_CHECK);
        if (MvGetErrStatus() < 0) {
            MV_ERROR(MV_ERR_INNER, icvFunc, icvInner);
            return;
        }
        int32_t srctype = MV_MAT_TYPE(it.hdr[0]->type);
        /* Kernels count single values, not pixels: a slice of 100 elements with 3 channels becomes
           a row of 300. */
        MvSize size = {it.size.width * MV_MAT_CN(srctype), 1};
        if (!icvPickKernel(MV_MAT_DEPTH(it.hdr[1]->type), MV_MAT_DEPTH(srctype), plain, &cvt,
                           &scaled)) {
            return;
        }
        /* The iterator already points at the first slice after its set-up, so the loop converts
           before it advances. */
        do {
            status = plain ? cvt(it.ptr[0], MV_STUB_STEP, it.ptr[1], MV_STUB_STEP, size, srctype)
                           : scaled(it.ptr[0], MV_STUB_STEP, it.ptr[1], MV_STUB_STEP, size,
                                    scale, shift, srctype);
            if (status < 0) {
                MV_ERROR(MvErrorStr(status), icvFunc, "MVL function failed");
                return;
            }
        } while (MvNArrayIteratorNext(&it));
        return;
    }

    /* A plain converter writes nothing when source and destination share a depth, so equal types
       must leave through MvCopy here, which also checks the sizes. */
    if (plain && MV_MAT_TYPE(s->type) == MV_MAT_TYPE(d->type)) {
        MvCopy(s, (void*)d, NULL);
        return;
    }
    if (s->rows != d->rows || s->cols != d->cols) {
        MV_ERROR(MV_ERR_UNMATCHED_SIZES, icvFunc, "");
        return;
    }
    MvSize size = {s->cols, s->rows};
    int32_t srcstep = s->step, dststep = d->step;
    /* Without gaps between rows the whole matrix is one long row: 640 x 480 becomes 307200 x 1.
       With a height of 1 no second row is addressed, so a placeholder step will do. */
    if (MV_IS_MAT_CONT(s->type) && MV_IS_MAT_CONT(d->type)) {
        size.width *= size.height;
        size.height = 1;
        srcstep = dststep = MV_STUB_STEP;
    }
    icvFillCvtTables();
    int32_t srctype = MV_MAT_TYPE(s->type);
    if (MV_MAT_CN(srctype) != MV_MAT_CN(d->type)) {
        MV_ERROR(MV_ERR_UNMATCHED_FORMATS, icvFunc, "");
        return;
    }
    /* From here on the width counts values, which holds for both arrays only because their channel
       counts were just found equal. */
    size.width *= MV_MAT_CN(srctype);
    if (!icvPickKernel(MV_MAT_DEPTH(d->type), MV_MAT_DEPTH(srctype), plain, &cvt, &scaled)) {
        return;
    }
    status = plain ? cvt(s->data.ptr, srcstep, d->data.ptr, dststep, size, srctype)
                   : scaled(s->data.ptr, srcstep, d->data.ptr, dststep, size, scale, shift,
                            srctype);
    if (status < 0) {
        MV_ERROR(MvErrorStr(status), icvFunc, "MVL function failed");
    }
}
