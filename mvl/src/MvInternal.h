/* Vision library internals shared by its sources (and its tests). */
#ifndef MV_INTERNAL_H
#define MV_INTERNAL_H

#include <stdint.h>

#include "MvArray.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The library's own output: formatted text to standard output, flushed at once so that it
 * is complete before a following abort. */
void icvPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));

/* Round to nearest with subnormal values flushed to zero (and treated as zero on input),
 * for the calling thread; threads created afterwards inherit it. */
void icvSetFloatMode(void);

/* Single-precision sine, cosine and arctangent computed from IEEE basic operations only, so
 * that every target gives the same bits (the C library's versions differ between targets). */
float icvSinf(float x);
float icvCosf(float x);
float icvAtanf(float x);

/* Nearest integer, ties to even, saturated to int32 (NaN gives 0). */
int32_t icvRoundToInt(float value);

/* Fills the trigonometric tables unless they already are. */
void icvFillTables(void);

/* Empties the allocation map and zeroes the statistics (blocks are not freed). */
void icvResetAllocator(void);

/* A broken internal expectation: raised as -3, which ends the process in the default mode. */
#define MV_ASSERT(expr, func)                                                                \
    ((expr) ? 1 : (MvError(-3, (func), "Assertion: " #expr " failed", __FILE__, __LINE__), 0))

struct MvMemStorage;
struct MvSeq;

/* Makes the next block of the storage current, adding one when there is none. */
void icvGoNextMemBlock(struct MvMemStorage* storage);
/* Cuts a structure holding pointers from a storage: like MvMemStorageAlloc, but the result is
 * aligned for pointers (4 bytes are skipped when the free position is not). */
void* icvMemStorageAllocStruct(struct MvMemStorage* storage, uint64_t size);
/* Adds one block to the sequence, at the end (in_front 0) or in front. */
void icvGrowSeq(struct MvSeq* seq, int32_t in_front);


/* Whether the first conversion has filled the convert-and-scale tables (1), and whether the
 * split (bit 0) and merge (bit 1) tables are filled. */
int32_t icvConvertTablesFilled(void);
int32_t icvSplitMergeTablesFilled(void);

/* Replaces the table entries of one destination depth (tests watch the calls with it); the
 * previous entries come back through oldCvt and oldScale. */
typedef int32_t (*icvCvtEntry)(const uint8_t* src, int32_t srcstep, void* dst, int32_t dststep,
                               struct MvSize size, int32_t srctype);
typedef int32_t (*icvCvtScaleEntry)(const uint8_t* src, int32_t srcstep, void* dst,
                                    int32_t dststep, struct MvSize size, double scale,
                                    double shift, int32_t srctype);
void icvSetConvertKernels(int32_t depth, icvCvtEntry cvt, icvCvtScaleEntry scale,
                          icvCvtEntry* oldCvt, icvCvtScaleEntry* oldScale);

#ifdef __cplusplus
}
#endif

#endif /* MV_INTERNAL_H */
