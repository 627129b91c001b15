/* Copy, split and merge of arrays, and the matrix clones. */
#include "MvCopy.h"

#include <stdatomic.h>
#include <string.h>

#include "MvAlloc.h"
#include "MvError.h"
#include "MvInternal.h"
#include "MvKernel.h"

/* Copies arrays whole, under a mask or one channel at a time, splits interleaved arrays into
   planes and merges them back, and clones matrices. MvCopy sorts its arguments by kind: sparse
   pairs and n-dimensional arrays have their own routines, and a channel of interest is handed to
   MvSplit or MvMerge as a single plane. Those two share icvGatherPlanes for checking and take
   their kernels from tables filled on first use. The clone functions create an empty twin and fill
   it through MvCopy. Errors travel in the global status, which is tested after each inner call. */
static const char* const icvInner = "Inner function failed.";

/* ------------------------------------------------------------------------------------------ */
/* Dispatch tables                                                                            */

static MvSplitFunc icvSplitTable[MV_DEPTH_MAX * MV_CN_MAX];
/* Indexed by depth alone, since these kernels take the channel count and channel number as
   arguments; the split table above is indexed by the full type, depth and channels together. */
static MvPlaneFunc icvExtractPlaneTable[MV_DEPTH_MAX];
/* Only 2, 3 and 4 channels are filled in. The other slots stay null from static storage and make
   the caller raise an unsupported format. */
static MvMergeFunc icvMergeTable[MV_DEPTH_MAX * MV_CN_MAX];
static MvPlaneFunc icvInsertPlaneTable[MV_DEPTH_MAX];
/* One mark per direction, so the split and merge tables are filled independently, each by the
   first call that needs it. */
static atomic_int icvSplitTablesFilled;
static atomic_int icvMergeTablesFilled;

/* Table entries: the typed kernels behind one byte-pointer signature. */
#define ICV_ADAPTERS(tok, T)                                                                  \
    ICV_SPLIT_ADAPTER(tok, T, 2)                                                              \
    ICV_SPLIT_ADAPTER(tok, T, 3)                                                              \
    ICV_SPLIT_ADAPTER(tok, T, 4)                                                              \
    ICV_MERGE_ADAPTER(tok, T, 2)                                                              \
    ICV_MERGE_ADAPTER(tok, T, 3)                                                              \
    ICV_MERGE_ADAPTER(tok, T, 4)                                                              \
    static MvStatus icvExtractPlane_##tok(const void* src, int32_t srcstep, void* dst,        \
                                          int32_t dststep, MvSize size, int32_t cn,           \
                                          int32_t coi)                                        \
    {                                                                                         \
        return imvExtractPlane_##tok##_CnC1R(src, srcstep, dst, dststep, size, cn, coi);     \
    }                                                                                         \
    static MvStatus icvInsertPlane_##tok(const void* src, int32_t srcstep, void* dst,         \
                                         int32_t dststep, MvSize size, int32_t cn,            \
                                         int32_t coi)                                         \
    {                                                                                         \
        return imvInsertPlane_##tok##_C1CnR(src, srcstep, dst, dststep, size, cn, coi);      \
    }
/* The caller's array is read only as far as CN goes; missing places become null, so the typed
   kernel always receives four pointers. For CN = 2, dst[2] and dst[3] are not touched. */
#define ICV_SPLIT_ADAPTER(tok, T, CN)                                                         \
    static MvStatus icvSplit_##tok##_##CN(const void* src, int32_t srcstep, void** dst,       \
                                          int32_t dststep, MvSize size)                       \
    {                                                                                         \
        T* planes[4] = {dst[0], dst[1], CN > 2 ? dst[2] : NULL, CN > 3 ? dst[3] : NULL};     \
        return imvSplit_##tok##_C##CN##R(src, srcstep, planes, dststep, size);                \
    }
/* Same padding as in the split adapter, with the planes as the read-only side. */
#define ICV_MERGE_ADAPTER(tok, T, CN)                                                         \
    static MvStatus icvMerge_##tok##_##CN(const void** src, int32_t srcstep, void* dst,       \
                                          int32_t dststep, MvSize size)                       \
    {                                                                                         \
        const T* planes[4] = {src[0], src[1], CN > 2 ? src[2] : NULL,                         \
                              CN > 3 ? src[3] : NULL};                                        \
        return imvMerge_##tok##_C##CN##R(planes, srcstep, dst, dststep, size);                \
    }

/* Splitting and merging only move bits, so one unsigned type per element size is enough: float and
   int32_t both travel as uint32_t, double as uint64_t. */
ICV_ADAPTERS(8u, uint8_t)
ICV_ADAPTERS(16u, uint16_t)
ICV_ADAPTERS(32f, uint32_t)
ICV_ADAPTERS(64f, uint64_t)

/* Depths 0-6 by bytes per channel: 0 and 1 share a kernel, 2 and 3, 4 and 5; 6 alone. */
#define ICV_FOR_DEPTHS(FILL, what)                                                            \
    FILL(MV_8U, 8u, what) FILL(MV_8S, 8u, what) FILL(MV_16U, 16u, what)                       \
    FILL(MV_16S, 16u, what) FILL(MV_32S, 32f, what) FILL(MV_32F, 32f, what)                   \
    FILL(MV_64F, 64f, what)
#define ICV_FILL_SPLIT(depth, tok, unused)                                                    \
    icvSplitTable[MV_MAKETYPE(depth, 2)] = icvSplit_##tok##_2;                                \
    icvSplitTable[MV_MAKETYPE(depth, 3)] = icvSplit_##tok##_3;                                \
    icvSplitTable[MV_MAKETYPE(depth, 4)] = icvSplit_##tok##_4;                                \
    icvExtractPlaneTable[depth] = icvExtractPlane_##tok;
#define ICV_FILL_MERGE(depth, tok, unused)                                                    \
    icvMergeTable[MV_MAKETYPE(depth, 2)] = icvMerge_##tok##_2;                                \
    icvMergeTable[MV_MAKETYPE(depth, 3)] = icvMerge_##tok##_3;                                \
    icvMergeTable[MV_MAKETYPE(depth, 4)] = icvMerge_##tok##_4;                                \
    icvInsertPlaneTable[depth] = icvInsertPlane_##tok;

static void icvFillSplitTables(void)
{
    /* Reading the mark as 1 with acquire guarantees that the entries stored before it are visible
       too. */
    if (!atomic_load_explicit(&icvSplitTablesFilled, memory_order_acquire)) {
        ICV_FOR_DEPTHS(ICV_FILL_SPLIT, 0)
        atomic_store_explicit(&icvSplitTablesFilled, 1, memory_order_release);
    }
}

/* Works like icvFillSplitTables: entries first, mark last. */
static void icvFillMergeTables(void)
{
    if (!atomic_load_explicit(&icvMergeTablesFilled, memory_order_acquire)) {
        ICV_FOR_DEPTHS(ICV_FILL_MERGE, 0)
        atomic_store_explicit(&icvMergeTablesFilled, 1, memory_order_release);
    }
}

/* ------------------------------------------------------------------------------------------ */
/* Split and merge                                                                            */

/* Checks the planes against the interleaved array and packs the non-null ones. Answers the
 * number of planes, -1 after a raise; *index is the argument position of the last plane and
 * *contFlag the continuity flag common to all arrays. */
static int32_t icvGatherPlanes(const char* func, const MvMat* arr, void* const planes[4],
                               MvMat headers[4], uint8_t* packed[4], int32_t* step,
                               int32_t* index, int32_t* contFlag)
{
    int32_t count = 0;
    /* Starts from the array's own type word; each plane is ANDed in below, so the continuity bit
       survives only if all of them have it. */
    int32_t cont = arr->type;
    for (int32_t i = 0; i < 4; i++) {
        if (!planes[i]) {
            /* Absent planes are allowed here. The caller judges the count, and with no plane at
               all it gets 0 and raises. */
            continue;
        }
        MvMat* plane = MvGetMat(planes[i], &headers[i], NULL, 0);
        if (MvGetErrStatus() < 0) {
            MV_ERROR(MV_ERR_INNER, func, icvInner);
            return -1;
        }
        if (MV_MAT_CN(plane->type) != 1) {
            MV_ERROR(MV_ERR_BAD_CHANNELS, func, "");
            return -1;
        }
        if (MV_MAT_DEPTH(plane->type) != MV_MAT_DEPTH(arr->type)) {
            MV_ERROR(MV_ERR_UNMATCHED_FORMATS, func, "");
            return -1;
        }
        if (plane->rows != arr->rows || plane->cols != arr->cols) {
            MV_ERROR(MV_ERR_UNMATCHED_SIZES, func, "");
            return -1;
        }
        /* The kernels take a single step for all planes, so a differing one cannot be expressed.
           The first plane has nothing to compare with and sets the value. */
        if (count > 0 && plane->step != *step) {
            MV_ERROR(MV_ERR_BAD_STEP, func, "");
            return -1;
        }
        *step = plane->step;
        /* Planes close up while index keeps the original position: if only the third argument is
           given, it lands in packed[0] with index 2, and the callers pass channel 3 to the kernel. */
        packed[count++] = plane->data.ptr;
        *index = i;
        cont &= plane->type;
    }
    *contFlag = cont & MV_MAT_CONT_FLAG;
    return count;
}

/* Writes the channels of an interleaved array to separate one-channel arrays. Two forms are
   accepted: as many planes as channels, or a single plane, whose argument position selects the
   channel to extract. The planes must match the source in size and depth and share one step;
   icvGatherPlanes enforces that before anything is written. */
void MvSplit(const void* src, void* dst0, void* dst1, void* dst2, void* dst3)
{
    static const char* const func = "MvSplit";
    MvMat srcstub;
    int32_t coi = 0;
    const MvMat* mat = MvGetMat(src, &srcstub, &coi, 0);
    if (MvGetErrStatus() < 0) {
        MV_ERROR(MV_ERR_INNER, func, icvInner);
        return;
    }
    int32_t type = MV_MAT_TYPE(mat->type);
    int32_t cn = MV_MAT_CN(type);
    /* One channel is already a plane. Refusing it also keeps the two cases below apart, as count
       == cn can then not mean a single plane. */
    if (cn == 1) {
        MV_ERROR(MV_ERR_BAD_CHANNELS, func, "");
        return;
    }
    void* const planes[4] = {dst0, dst1, dst2, dst3};
    MvMat headers[4];
    uint8_t* packed[4] = {NULL, NULL, NULL, NULL};
    int32_t dststep = 0, index = 0, cont = 0;
    int32_t count = icvGatherPlanes(func, mat, planes, headers, packed, &dststep, &index, &cont);
    if (count < 0) {
        return;
    }
    MvSize size = {mat->cols, mat->rows};
    int32_t srcstep = mat->step;
    /* All arrays are free of gaps, so they can be run through as one row and the steps no longer
       matter. */
    if (cont) {
        size.width *= size.height;
        size.height = 1;
        srcstep = dststep = MV_STUB_STEP;
    }
    icvFillSplitTables();
    MvStatus status;
    if (count == cn) {
        /* The type is a valid index because it holds just depth and channels. An array with more
           than four channels cannot get here, as at most four planes are counted; it can still
           have one channel extracted. */
        MvSplitFunc kernel = icvSplitTable[type];
        if (!kernel) {
            MV_ERROR(MV_ERR_UNSUPPORTED_FORMAT, func, "");
            return;
        }
        status = kernel(mat->data.ptr, srcstep, (void**)packed, dststep, size);
    } else if (count == 1) {
        MvPlaneFunc kernel = icvExtractPlaneTable[MV_MAT_DEPTH(type)];
        if (!kernel) {
            MV_ERROR(MV_ERR_UNSUPPORTED_FORMAT, func, "");
            return;
        }
        /* Kernels number channels from 1, argument positions start at 0. */
        status = kernel(mat->data.ptr, srcstep, packed[0], dststep, size, cn, index + 1);
    } else {
        MV_ERROR(MV_ERR_BAD_ARG, func,
                 "Either all output planes or only one output plane should be non zero");
        return;
    }
    /* A negative kernel status is not an error status by itself; MvErrorStr translates it for the
       raise. */
    if (status < 0) {
        MV_ERROR(MvErrorStr(status), func, "MVL function failed");
    }
}

/* The reverse of MvSplit: interleaves all planes into dst, or inserts a single plane as the
   channel given by its argument position. Here the destination decides type and size, and the
   sources are checked against it. */
void MvMerge(const void* src0, const void* src1, const void* src2, const void* src3, void* dst)
{
    static const char* const func = "MvMerge";
    MvMat dststub;
    int32_t coi = 0;
    const MvMat* mat = MvGetMat(dst, &dststub, &coi, 0);
    if (MvGetErrStatus() < 0) {
        MV_ERROR(MV_ERR_INNER, func, icvInner);
        return;
    }
    int32_t type = MV_MAT_TYPE(mat->type);
    int32_t cn = MV_MAT_CN(type);
    if (cn == 1) {
        MV_ERROR(MV_ERR_BAD_CHANNELS, func, "");
        return;
    }
    /* The casts drop const only to share icvGatherPlanes with MvSplit; on this side the planes are
       read, not written. */
    void* const planes[4] = {(void*)src0, (void*)src1, (void*)src2, (void*)src3};
    MvMat headers[4];
    uint8_t* packed[4] = {NULL, NULL, NULL, NULL};
    int32_t srcstep = 0, index = 0, cont = 0;
    int32_t count = icvGatherPlanes(func, mat, planes, headers, packed, &srcstep, &index, &cont);
    if (count < 0) {
        return;
    }
    MvSize size = {mat->cols, mat->rows};
    int32_t dststep = mat->step;
    if (cont) {
        size.width *= size.height;
        size.height = 1;
        srcstep = dststep = MV_STUB_STEP;
    }
    icvFillMergeTables();
    MvStatus status;
    if (count == cn) {
        MvMergeFunc kernel = icvMergeTable[type];
        if (!kernel) {
            MV_ERROR(MV_ERR_UNSUPPORTED_FORMAT, func, "");
            return;
        }
        status = kernel((const void**)packed, srcstep, mat->data.ptr, dststep, size);
    } else if (count == 1) {
        MvPlaneFunc kernel = icvInsertPlaneTable[MV_MAT_DEPTH(type)];
        if (!kernel) {
            MV_ERROR(MV_ERR_UNSUPPORTED_FORMAT, func, "");
            return;
        }
        /* packed[0] is the only plane present, wherever it stood in the argument list; index + 1
           names the channel it goes to. */
        status = kernel(packed[0], srcstep, mat->data.ptr, dststep, size, cn, index + 1);
    } else {
        MV_ERROR(MV_ERR_BAD_ARG, func,
                 "Either all input planes or only one input plane should be non zero");
        return;
    }
    if (status < 0) {
        MV_ERROR(MvErrorStr(status), func, "MVL function failed");
    }
}

/* ------------------------------------------------------------------------------------------ */
/* Copy                                                                                       */

/* Copies the elements of src (elemSize bytes each) whose mask byte is not 0. */
static void icvCopyMaskedRow(const uint8_t* src, uint8_t* dst, const uint8_t* mask,
                             int32_t count, int32_t elemSize)
{
    /* The mask has one byte per element, not per channel, so elemSize covers all channels of an
       element. The offsets are widened before multiplying, so they do not overflow 32 bits in long
       rows. */
    for (int32_t j = 0; j < count; j++) {
        if (mask[j]) {
            memcpy(dst + (ptrdiff_t)j * elemSize, src + (ptrdiff_t)j * elemSize, (size_t)elemSize);
        }
    }
}

/* Replaces the contents of dst by copies of src's nodes, chained anew in dst's own hash table.
   Types have been compared by the caller; here the node sizes must agree as well, since nodes are
   copied byte for byte together with the offsets that locate value and index inside them. */
static void icvSparseCopy(const MvSparseMat* src, MvSparseMat* dst)
{
    /* Nodes are copied whole and the sizes into dst's header: both must have room. */
    int32_t room = dst->dims > MV_MAX_DIM ? dst->dims : MV_MAX_DIM;
    if (src->nodeSet->seq.elem_size != dst->nodeSet->seq.elem_size || src->dims > room) {
        MV_ERROR(MV_ERR_UNMATCHED_SIZES, "MvCopy", "");
        return;
    }
    dst->dims = src->dims;
    memcpy(dst->size, src->size, (size_t)src->dims * sizeof(int32_t));
    dst->valueOffset = src->valueOffset;
    dst->indexOffset = src->indexOffset;
    /* Drops the old nodes before new ones are added. The hash table still points at them until it
       is zeroed below, so no lookup may happen in between. */
    MvClearSet(dst->nodeSet);
    /* Three or more nodes per bucket on average would make the chains long: with 1024 buckets the
       table is replaced from 3072 nodes on, taking the size of the source's table. Otherwise dst
       keeps its own size. */
    if (src->nodeSet->live_count >= 3 * (int64_t)dst->hashSize) {
        MvFreeDeb(dst->hashTable, __FILE__, __LINE__);
        /* Cleared at once, so that an early return does not leave a pointer to freed memory in
           dst. */
        dst->hashTable = NULL;
        if (MvGetErrStatus() < 0) {
            MV_ERROR(MV_ERR_INNER, "MvCopy", icvInner);
            return;
        }
        dst->hashSize = src->hashSize;
        dst->hashTable = MvAllocDeb((uint64_t)dst->hashSize * sizeof(void*), __FILE__, __LINE__);
        if (MvGetErrStatus() < 0 || !dst->hashTable) {
            MV_ERROR(MV_ERR_INNER, "MvCopy", icvInner);
            return;
        }
    }
    /* Needed for a kept table as much as for a new one: its chains belong to the cleared nodes. */
    memset(dst->hashTable, 0, (size_t)dst->hashSize * sizeof(void*));
    MvSparseMatIterator it;
    int32_t nodeSize = dst->nodeSet->seq.elem_size;
    for (MvSparseNode* node = MvInitSparseMatIterator(src, &it); node;
         node = MvSparseMatIteratorNext(&it)) {
        MvSetElem* elem = NULL;
        if (MvSetAdd(dst->nodeSet, NULL, &elem) < 0 || !elem) {
            MV_ERROR(MV_ERR_INNER, "MvCopy", icvInner);
            return;
        }
        MvSparseNode* copy = (MvSparseNode*)(void*)elem;
        /* Copies hash value, index and value in one go, and with them the link into the source's
           chain, which is why next is set only afterwards. */
        memcpy(copy, node, (size_t)nodeSize);
        /* The mask selects a bucket correctly only if hashSize is a power of two: with 1024
           buckets, hash value 5000 goes to 5000 & 1023 = 904. The stored hash is reused, so a
           table of another size than the source's needs no rehashing of indices. */
        uint32_t bucket = copy->hashval & (uint32_t)(dst->hashSize - 1);
        copy->next = dst->hashTable[bucket];
        dst->hashTable[bucket] = copy;
    }
}

/* Copies n-dimensional arrays slice by slice. The iterator walks all arrays in step and gives one
   pointer per array, so the loop body sees just a flat run of it.size.width elements. */
static void icvNDCopy(const void* src, void* dst, const void* mask)
{
    MvMatND stubs[3];
    MvNArrayIterator it;
    void* arrs[3] = {(void*)src, dst, (void*)mask};
    /* The mask takes part in the iteration only when given; its null pointer in the third place is
       otherwise not looked at. */
    MvInitNArrayIterator(mask ? 3 : 2, arrs, stubs, &it, 0);
    if (MvGetErrStatus() < 0) {
        MV_ERROR(MV_ERR_INNER, "MvCopy", icvInner);
        return;
    }
    int32_t elemSize = MV_ELEM_SIZE(it.hdr[0]->type);
    int32_t length = it.size.width * elemSize;
    MvSize row = {length, 1};
    do {
        /* A slice lying on itself needs no copy, and memcpy does not allow the overlap. continue
           jumps to the loop condition, so the iterator still advances. */
        if (it.ptr[0] == it.ptr[1]) {
            continue;
        } else if (mask) {
            icvCopyMaskedRow(it.ptr[0], it.ptr[1], it.ptr[2], it.size.width, elemSize);
        } else if (length <= 80) {
            /* Short slices of up to 80 bytes go straight to memcpy, without a kernel call per
               slice. */
            memcpy(it.ptr[1], it.ptr[0], (size_t)length);
        } else {
            imvCopyRows_8u_C1R(it.ptr[0], MV_STUB_STEP, it.ptr[1], MV_STUB_STEP, row);
        }
    } while (MvNArrayIteratorNext(&it));
}

/* Copies src to dst, which must already exist with the same type and size; with a mask only
   elements with a nonzero mask byte are written. Two plain matrices with data skip the sorting of
   array kinds and go directly to the checks below it. */
void MvCopy(const void* src, void* dst, const void* mask)
{
    static const char* const func = "MvCopy";
    MvMat srcstub, dststub, maskstub;
    const MvMat* s = src;
    MvMat* d = dst;
    if (!(MV_IS_MAT(src) && MV_IS_MAT(dst))) {
        /* dst is tested for null before its header is looked at. A sparse source with a
           destination that is not sparse is not handled here and falls through to the conversions
           below. */
        if (dst && MV_IS_SPARSE_MAT_HDR(src)) {
            if (MV_IS_SPARSE_MAT_HDR(dst)) {
                if (mask) {
                    MV_ERROR(MV_ERR_BAD_ARG, func, "Sparse arrays are copied without a mask");
                    return;
                }
                if (MV_MAT_TYPE(((const MvSparseMat*)src)->type) !=
                    MV_MAT_TYPE(((const MvSparseMat*)dst)->type)) {
                    MV_ERROR(MV_ERR_UNMATCHED_FORMATS, func, "");
                    return;
                }
                icvSparseCopy(src, dst);
                return;
            }
        }
        if (MV_IS_MATND(src) || MV_IS_MATND_HDR(dst)) {
            icvNDCopy(src, dst, mask);
            return;
        }
        int32_t srccoi = 0, dstcoi = 0;
        s = MvGetMat(src, &srcstub, &srccoi, 0);
        if (MvGetErrStatus() < 0) {
            MV_ERROR(MV_ERR_INNER, func, icvInner);
            return;
        }
        d = MvGetMat(dst, &dststub, &dstcoi, 0);
        if (MvGetErrStatus() < 0) {
            MV_ERROR(MV_ERR_INNER, func, icvInner);
            return;
        }
        /* Comes before the type comparison on purpose of order: with a channel selected, one side
           is multi-channel and the other a plane, so their types differ legitimately. */
        if (srccoi || dstcoi) {
            if (mask) {
                MV_ERROR(MV_ERR_BAD_COI, func, "A channel of interest is copied without a mask");
                return;
            }
            /* The channel travels as one of the four plane arguments. */
            if ((srccoi ? srccoi : dstcoi) > 4) {
                MV_ERROR(MV_ERR_BAD_COI, func, "Only the first four channels can be copied alone");
                return;
            }
            if (srccoi) {
                void* planes[4] = {NULL, NULL, NULL, NULL};
                /* The position carries the channel: channel 2 puts d into planes[1], and MvSplit
                   turns index 1 back into channel 2. The size and depth checks are done there too. */
                planes[srccoi - 1] = d;
                MvSplit(s, planes[0], planes[1], planes[2], planes[3]);
            } else {
                const void* planes[4] = {NULL, NULL, NULL, NULL};
                planes[dstcoi - 1] = s;
                MvMerge(planes[0], planes[1], planes[2], planes[3], d);
            }
            if (MvGetErrStatus() < 0) {
                MV_ERROR(MV_ERR_INNER, func, icvInner);
            }
            return;
        }
    }
    /* From here on both sides are plain two-dimensional matrices, either from the start or through
       MvGetMat, and elements are moved as bytes; equal types are what makes elemSize valid for
       both. */
    if (MV_MAT_TYPE(s->type) != MV_MAT_TYPE(d->type)) {
        MV_ERROR(MV_ERR_UNMATCHED_FORMATS, func, "");
        return;
    }
    if (s->rows != d->rows || s->cols != d->cols) {
        MV_ERROR(MV_ERR_UNMATCHED_SIZES, func, "");
        return;
    }
    int32_t elemSize = MV_ELEM_SIZE(s->type);
    int32_t rowLength = s->cols * elemSize;
    if (s->data.ptr == d->data.ptr && s->step == d->step) {
        return; /* an array onto itself: nothing moves (and memcpy must not overlap) */
    }
    if (mask) {
        int32_t maskcoi = 0;
        const MvMat* m = MvGetMat(mask, &maskstub, &maskcoi, 0);
        if (MvGetErrStatus() < 0) {
            MV_ERROR(MV_ERR_INNER, func, icvInner);
            return;
        }
        /* Signed and unsigned bytes are both accepted, because only zero or nonzero matters. */
        if (MV_MAT_TYPE(m->type) != MV_8UC1 && MV_MAT_TYPE(m->type) != MV_MAKETYPE(MV_8S, 1)) {
            MV_ERROR(MV_ERR_BAD_MASK, func, "The mask must be an 8-bit one-channel array");
            return;
        }
        if (m->rows != s->rows || m->cols != s->cols) {
            MV_ERROR(MV_ERR_UNMATCHED_SIZES, func, "");
            return;
        }
        /* Row by row, as the three arrays may each have a different step. */
        for (int32_t y = 0; y < s->rows; y++) {
            icvCopyMaskedRow(MV_CROW(uint8_t, s->data.ptr, s->step, y),
                             MV_ROW(uint8_t, d->data.ptr, d->step, y),
                             MV_CROW(uint8_t, m->data.ptr, m->step, y), s->cols, elemSize);
        }
        return;
    }
    /* The flag alone is not enough: the total is computed from the row length, so the step must
       equal it on both sides for the byte count to describe the data. */
    if (MV_IS_MAT_CONT(s->type) && MV_IS_MAT_CONT(d->type) && s->step == rowLength &&
        d->step == rowLength) {
        /* Widened before multiplying, so that the product itself is formed in 64 bits. */
        int64_t total = (int64_t)rowLength * s->rows;
        if (total <= 800) {
            memcpy(d->data.ptr, s->data.ptr, (size_t)total);
        } else {
            MvSize row = {(int32_t)total, 1};
            imvCopyRows_8u_C1R(s->data.ptr, MV_STUB_STEP, d->data.ptr, MV_STUB_STEP, row);
        }
        return;
    }
    /* The width is in bytes, since the 8-bit kernel does the copying; each array advances by its
       own step. */
    MvSize size = {rowLength, s->rows};
    imvCopyRows_8u_C1R(s->data.ptr, s->step, d->data.ptr, d->step, size);
}

/* ------------------------------------------------------------------------------------------ */
/* Clones                                                                                     */

MvMat* MvCloneMat(const MvMat* mat)
{
    /* Only the header is checked, so a matrix without data can be cloned too and gives a clone
       without data. */
    if (!MV_IS_MAT_HDR(mat)) {
        MV_ERROR(MV_ERR_BAD_ARG, "MvCloneMat", "Bad MvMat header");
        return NULL;
    }
    MvMat* clone = MvCreateMatHeader(mat->rows, mat->cols, MV_MAT_TYPE(mat->type));
    if (!clone || MvGetErrStatus() < 0) {
        MV_ERROR(MV_ERR_INNER, "MvCloneMat", icvInner);
        /* May be null or a header without data; in both cases the error status is set. */
        return clone;
    }
    if (mat->data.ptr) {
        MvCreateData(clone);
        /* Copying needs the new data block, so it is skipped when the allocation raised. */
        if (MvGetErrStatus() >= 0) {
            MvCopy(mat, clone, NULL);
        }
        if (MvGetErrStatus() < 0) {
            MV_ERROR(MV_ERR_INNER, "MvCloneMat", icvInner);
        }
    }
    /* Also returned after a failed allocation or copy, so the caller has to look at the error
       status and still owns the clone. */
    return clone;
}

MvMatND* MvCloneMatND(const MvMatND* mat)
{
    if (!MV_IS_MATND_HDR(mat)) {
        MV_ERROR(MV_ERR_BAD_ARG, "MvCloneMatND", "Bad MvMatND header");
        return NULL;
    }
    /* Temporary list: the header stores each size inside a dim entry, while MvCreateMatNDHeader
       takes them as a plain array. */
    int32_t* sizes = MvAllocDeb((uint64_t)mat->dims * sizeof(int32_t), __FILE__, __LINE__);
    if (!sizes) {
        MV_ERROR(MV_ERR_INNER, "MvCloneMatND", icvInner);
        return NULL;
    }
    for (int32_t i = 0; i < mat->dims; i++) {
        sizes[i] = mat->dim[i].size;
    }
    MvMatND* clone = MvCreateMatNDHeader(mat->dims, sizes, MV_MAT_TYPE(mat->type));
    if (!clone || MvGetErrStatus() < 0) {
        MV_ERROR(MV_ERR_INNER, "MvCloneMatND", icvInner);
    } else if (mat->data.ptr) {
        MvCreateData(clone);
        if (MvGetErrStatus() >= 0) {
            MvCopy(mat, clone, NULL);
        }
        if (MvGetErrStatus() < 0) {
            MV_ERROR(MV_ERR_INNER, "MvCloneMatND", icvInner);
        }
    }
    /* Reached by success and failure alike, which is why the branches above do not return early. */
    MvFreeDeb(sizes, __FILE__, __LINE__);
    return clone;
}

/* Unlike the dense clones, a sparse one is released again if copying fails, since it could hold
   only part of the nodes. */
MvSparseMat* MvCloneSparseMat(const MvSparseMat* mat)
{
    if (!MV_IS_SPARSE_MAT_HDR(mat)) {
        MV_ERROR(MV_ERR_BAD_ARG, "MvCloneSparseMat", "Invalid sparse array header");
        return NULL;
    }
    /* Built from the same dimensions and type, so that the node sizes compared in icvSparseCopy
       can agree. */
    MvSparseMat* clone = MvCreateSparseMat(mat->dims, mat->size, mat->type);
    if (!clone || MvGetErrStatus() < 0) {
        MV_ERROR(MV_ERR_INNER, "MvCloneSparseMat", icvInner);
        return clone;
    }
    MvCopy(mat, clone, NULL);
    if (MvGetErrStatus() < 0) {
        MvReleaseSparseMat(&clone);
        MV_ERROR(MV_ERR_INNER, "MvCloneSparseMat", icvInner);
    }
    return clone;
}

/* Reports the two marks as bits: 1 for the split tables, 2 for the merge tables, 3 for both. The
   shift binds tighter than the OR, so it applies to the merge mark alone. */
int32_t icvSplitMergeTablesFilled(void)
{
    return atomic_load_explicit(&icvSplitTablesFilled, memory_order_acquire) |
           atomic_load_explicit(&icvMergeTablesFilled, memory_order_acquire) << 1;
}
