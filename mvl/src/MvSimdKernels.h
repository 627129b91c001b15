/* Pixel kernels written with Highway's portable vectors (MvSimdKernels.cpp), picked for the
 * processor when first called. Each gives the same bits as the portable C formula it
 * replaces, on every target. */
#ifndef MV_SIMD_KERNELS_H
#define MV_SIMD_KERNELS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 8-bit one-channel halving in both directions: destination row y, element x, from the sum s
 * of the source block at rows 2y, 2y + 1 and columns 2x, 2x + 1. tiesEven 0 gives
 * (s + 2) >> 2 (the linear kernel), 1 gives s / 4 rounded with ties to even (the area
 * kernel). Source and destination do not overlap. */
void imvSimdHalve_8u(const uint8_t* src, int32_t srcstep, uint8_t* dst, int32_t dststep,
                     int32_t width, int32_t height, int tiesEven);

/* 3-channel 8-bit pixels into three planes and back; rows of width pixels, the planes share
 * one step. */
void imvSimdSplit3_8u(const uint8_t* src, int32_t srcstep, uint8_t* p0, uint8_t* p1,
                      uint8_t* p2, int32_t dststep, int32_t width, int32_t height);
void imvSimdMerge3_8u(const uint8_t* p0, const uint8_t* p1, const uint8_t* p2, int32_t srcstep,
                      uint8_t* dst, int32_t dststep, int32_t width, int32_t height);

/* Unsigned bytes to single precision (exact): n elements. */
void imvSimdConvert_8u32f(const uint8_t* src, float* dst, int32_t n);

/* Unsigned 16-bit words to bytes, saturated at 255: n elements. The destination may start
 * where the source does (each part of the source is read before its bytes are written). */
void imvSimdConvert_16u8u(const uint16_t* src, uint8_t* dst, int32_t n);

#ifdef __cplusplus
}
#endif

#endif /* MV_SIMD_KERNELS_H */
