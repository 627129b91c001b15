/*
 * Vision library: resize by nearest neighbour, linear, cubic and area interpolation, and the
 * kernels behind it.
 *
 * Kernel steps are in bytes; sizes are {width, height} in pixels; cn is the channel count.
 * Every kernel answers 0.
 */
#ifndef MV_RESIZE_H
#define MV_RESIZE_H

#include <stdint.h>

#include "MvArray.h"
#include "MvError.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Methods of MvResize; any other value is taken as MV_RESIZE_NEAREST. */
enum {
    MV_RESIZE_NEAREST = 0,
    MV_RESIZE_LINEAR = 1,
    MV_RESIZE_CUBIC = 2,
    MV_RESIZE_AREA = 3
};

/* Resamples src to the size of dst (same element type). Cubic needs both smaller widths and
 * both smaller heights above 4 and runs linear otherwise; area runs linear with area-style
 * weights when dst is larger in either direction. Failures are raised under "MvResize" and
 * leave dst unwritten. */
void MvResize(const void* src, void* dst, int32_t method);

/* Column or row table entry of the linear and cubic kernels: a source element index (column)
 * or source row, and its weight: ialpha in 1/1024 steps for the 8-bit linear kernel and the
 * cubic kernels (where it is the weight-table index), alpha for the other linear kernels. */
typedef struct CvResizeAlpha {
    int32_t idx;
    union {
        int32_t ialpha;
        float alpha;
    };
} CvResizeAlpha;

/* Column table entry of the general area kernels. */
typedef struct MvAreaWeight {
    int32_t si; /* source element index: source column * cn */
    int32_t di; /* destination element index: destination column * cn */
    float alpha;
} MvAreaWeight;

/* 768 floats, entry i holding i - 256: an 8-bit sample v reads as entry v + 256. */
extern const float imvByteToFloatTable[768];

/* Cubic convolution weights (a = -0.75) in steps of 1/1024: pair i holds the weight of the
 * near taps (|t| = i / 1024) and of the far taps (|t| = 1 + i / 1024); pair 1024 is zero.
 * Filled once, on first use, by whichever thread comes first. */
typedef struct MvCubicWeights {
    float near[1025];
    float far[1025];
} MvCubicWeights;
const MvCubicWeights* imvCubicWeightTable(void);

MvStatus imvResize_NN_8u_C1R(const uint8_t* src, int32_t srcstep, MvSize ssize, uint8_t* dst,
                             int32_t dststep, MvSize dsize, int32_t pix_size);

#define MV_DECLARE_RESIZE_KERNELS(tok, T, WT)                                                 \
    MvStatus imvResize_Linear_##tok##_CnR(const T* src, int32_t srcstep, MvSize ssize, T* dst, \
                                          int32_t dststep, MvSize dsize, int32_t cn,         \
                                          int32_t xmax, const CvResizeAlpha* xofs,           \
                                          const CvResizeAlpha* yofs, WT* buf0, WT* buf1);    \
    MvStatus imvResize_AreaInteger_##tok##_CnR(const T* src, int32_t srcstep, MvSize ssize,   \
                                               T* dst, int32_t dststep, MvSize dsize,        \
                                               int32_t cn, const int32_t* ofs,               \
                                               const int32_t* xofs);                         \
    MvStatus imvResize_Area_##tok##_CnR(const T* src, int32_t srcstep, MvSize ssize, T* dst,   \
                                        int32_t dststep, MvSize dsize, int32_t cn,           \
                                        const MvAreaWeight* xofs, int32_t xofs_count,        \
                                        float* buf, float* sum);                             \
    MvStatus imvResize_Bicubic_##tok##_CnR(const T* src, int32_t srcstep, MvSize ssize,       \
                                           T* dst, int32_t dststep, MvSize dsize, int32_t cn, \
                                           int32_t xmin, int32_t xmax,                       \
                                           const CvResizeAlpha* xofs, float** buf);

MV_DECLARE_RESIZE_KERNELS(8u, uint8_t, int32_t)
MV_DECLARE_RESIZE_KERNELS(16u, uint16_t, float)
MV_DECLARE_RESIZE_KERNELS(32f, float, float)

#undef MV_DECLARE_RESIZE_KERNELS

#ifdef __cplusplus
}
#endif

#endif /* MV_RESIZE_H */
