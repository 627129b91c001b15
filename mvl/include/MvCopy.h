/*
 * Vision library: copy, split and merge of arrays, matrix clones, and the kernels behind them.
 *
 * The kernels work on rows: row steps are in bytes, the size is {width, height} in pixels, and
 * arrays handled as one long row get the stub step MV_STUB_STEP. They move bit patterns only;
 * source and destination rows never overlap. Every kernel answers 0.
 */
#ifndef MV_COPY_H
#define MV_COPY_H

#include <stdint.h>

#include "MvArray.h"
#include "MvError.h"
#include "MvSparse.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Copies src into dst (same element type and size). With a mask (an 8-bit one-channel array
 * of the same size), only the elements whose mask byte is not 0 are copied. */
void MvCopy(const void* src, void* dst, const void* mask);
/* Separates the channels of src into the non-null planes: all of them or exactly one. */
void MvSplit(const void* src, void* dst0, void* dst1, void* dst2, void* dst3);
/* Interleaves the non-null planes into dst: all of its channels or exactly one. */
void MvMerge(const void* src0, const void* src1, const void* src2, const void* src3, void* dst);

MvMat* MvCloneMat(const MvMat* mat);
MvMatND* MvCloneMatND(const MvMatND* mat);
MvSparseMat* MvCloneSparseMat(const MvSparseMat* mat);

MvStatus imvCopyRows_8u_C1R(const uint8_t* src, int32_t srcstep, uint8_t* dst, int32_t dststep,
                            MvSize size);

#define MV_DECLARE_CHANNEL_KERNELS(tok, T)                                                   \
    MvStatus imvSplit_##tok##_C2R(const T* src, int32_t srcstep, T** dst, int32_t dststep,  \
                                  MvSize size);                                              \
    MvStatus imvSplit_##tok##_C3R(const T* src, int32_t srcstep, T** dst, int32_t dststep,  \
                                  MvSize size);                                              \
    MvStatus imvSplit_##tok##_C4R(const T* src, int32_t srcstep, T** dst, int32_t dststep,  \
                                  MvSize size);                                              \
    MvStatus imvMerge_##tok##_C2R(const T** src, int32_t srcstep, T* dst, int32_t dststep,  \
                                  MvSize size);                                              \
    MvStatus imvMerge_##tok##_C3R(const T** src, int32_t srcstep, T* dst, int32_t dststep,  \
                                  MvSize size);                                              \
    MvStatus imvMerge_##tok##_C4R(const T** src, int32_t srcstep, T* dst, int32_t dststep,  \
                                  MvSize size);                                              \
    MvStatus imvExtractPlane_##tok##_CnC1R(const T* src, int32_t srcstep, T* dst,           \
                                           int32_t dststep, MvSize size, int32_t cn,         \
                                           int32_t coi);                                     \
    MvStatus imvInsertPlane_##tok##_C1CnR(const T* src, int32_t srcstep, T* dst,            \
                                          int32_t dststep, MvSize size, int32_t cn,          \
                                          int32_t coi);

MV_DECLARE_CHANNEL_KERNELS(8u, uint8_t)
MV_DECLARE_CHANNEL_KERNELS(16u, uint16_t)
MV_DECLARE_CHANNEL_KERNELS(32f, uint32_t)
MV_DECLARE_CHANNEL_KERNELS(64f, uint64_t)

#undef MV_DECLARE_CHANNEL_KERNELS

/* Kernel shapes as the dispatch tables hold them (byte pointers, steps in bytes). */
typedef MvStatus (*MvSplitFunc)(const void* src, int32_t srcstep, void** dst, int32_t dststep,
                                MvSize size);
typedef MvStatus (*MvMergeFunc)(const void** src, int32_t srcstep, void* dst, int32_t dststep,
                                MvSize size);
typedef MvStatus (*MvPlaneFunc)(const void* src, int32_t srcstep, void* dst, int32_t dststep,
                                MvSize size, int32_t cn, int32_t coi);

#ifdef __cplusplus
}
#endif

#endif /* MV_COPY_H */
