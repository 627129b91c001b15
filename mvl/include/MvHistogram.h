/*
 * Vision library: histograms.
 *
 * A histogram counts samples of one to MV_MAX_DIM planes into dense or sparse bins. A value v
 * of a dimension with n bins and uniform range [lo, hi) goes to bin floor((v - lo) * n /
 * (hi - lo)); with non-uniform edges e[0..n] to bin l where e[l] <= v < e[l+1]. Samples with
 * any dimension outside its range are not counted.
 */
#ifndef MV_HISTOGRAM_H
#define MV_HISTOGRAM_H

#include <stdint.h>

#include "MvArray.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MV_HIST_MAGIC_VAL 0x42450000
#define MV_HIST_UNIFORM_FLAG 0x400
#define MV_HIST_RANGES_FLAG 0x800

/* Kinds of bins for MvCreateHist. */
#define MV_HIST_ARRAY 0  /* dense 32S bins */
#define MV_HIST_SPARSE 1 /* sparse 32F bins: only the bins that were hit exist */

typedef struct MvHistogram {
    int32_t type;                 /* magic, MV_HIST_UNIFORM_FLAG, MV_HIST_RANGES_FLAG */
    void* bins;                   /* &mat for dense bins, or an MvSparseMat */
    float thresh[MV_MAX_DIM][2];  /* uniform ranges: [lo, hi) per dimension */
    float** thresh2;              /* non-uniform ranges: per dimension bins + 1 edges, or null */
    MvMatND mat;                  /* header of dense bins */
} MvHistogram;

#define MV_IS_HIST(hist)                                                                     \
    ((hist) != NULL && ((uint32_t)((const MvHistogram*)(hist))->type & MV_MAGIC_MASK) ==     \
                           MV_HIST_MAGIC_VAL && ((const MvHistogram*)(hist))->bins != NULL)

/* One-dimensional dense histogram of binCounts[0] 32S bins with the uniform range
 * ranges[0] (null: no ranges, 8-bit planes then cover 0..256). Null on failure. */
MvHistogram* MvCreateHistWDataType(const int32_t* binCounts, float** ranges);

/* Histogram of dims (1..32) dimensions with the given bin counts, dense or sparse; ranges as
 * for MvSetHistBinRanges, or null. Null on failure. */
MvHistogram* MvCreateHist(int32_t dims, const int32_t* sizes, int32_t kind, float** ranges,
                          int32_t uniform);

/* Uniform: ranges[i] is the pair lo, hi of dimension i. Non-uniform: ranges[i] holds the
 * size + 1 ascending edges of dimension i (copied into the histogram). */
void MvSetHistBinRanges(MvHistogram* hist, float** ranges, int32_t uniform);

/* Clears the bins and counts every sample of the planes (one-channel arrays of equal size,
 * step and type, one per dimension; 8U, or 32F with ranges set). */
void MvCalcArrHist(void** planes, MvHistogram* hist);

/* Releases the bins, the edges and the record, and clears the handle. */
void MvReleaseHist(MvHistogram** hist);

/* Zeroes every element of a dense or sparse array (a sparse one loses all its nodes). */
void MvSetZero(void* arr);

#ifdef __cplusplus
}
#endif

#endif /* MV_HISTOGRAM_H */
