/*
 * Vision library: conversion of arrays between element depths, with scale and shift.
 *
 * Each element becomes scale * element + shift; integer destinations receive it rounded to the
 * nearest integer and saturated to their range. Signed 8-bit sources are read as signed.
 * Converters (scale 1, shift 0) and scaling kernels exist per destination depth and accept
 * every source depth; they work on rows of one-channel elements, with row steps in bytes.
 * Source and destination may be the same memory when their element sizes are equal.
 */
#ifndef MV_CONVERT_H
#define MV_CONVERT_H

#include <stdint.h>

#include "MvArray.h"
#include "MvError.h"

#ifdef __cplusplus
extern "C" {
#endif

void MvConvertScale(const void* src, void* dst, double scale, double shift);

/* Byte-to-float table: entry k is k - 128, so an 8-bit value v of either sign is entry v + 128. */
extern const float icvByteToFloat[384];

#define MV_DECLARE_CONVERT_KERNELS(tok, T)                                                   \
    MvStatus imvCvtTo_##tok##_C1R(const uint8_t* src, int32_t srcstep, T* dst,              \
                                  int32_t dststep, MvSize size, int32_t srctype);           \
    MvStatus imvCvtScaleTo_##tok##_C1R(const uint8_t* src, int32_t srcstep, T* dst,         \
                                       int32_t dststep, MvSize size, double scale,          \
                                       double shift, int32_t srctype);

MV_DECLARE_CONVERT_KERNELS(8u, uint8_t)
MV_DECLARE_CONVERT_KERNELS(8s, int8_t)
MV_DECLARE_CONVERT_KERNELS(16u, uint16_t)
MV_DECLARE_CONVERT_KERNELS(16s, int16_t)
MV_DECLARE_CONVERT_KERNELS(32s, int32_t)
MV_DECLARE_CONVERT_KERNELS(32f, float)
MV_DECLARE_CONVERT_KERNELS(64f, double)

#undef MV_DECLARE_CONVERT_KERNELS

/* Row mappers: dst[i] = lut[src[i]], the entry's bit pattern stored as it is. */
void imvApplyLut8u_8_C1R(const uint8_t* src, int32_t srcstep, uint8_t* dst, int32_t dststep,
                         MvSize size, const uint8_t* lut);
void imvApplyLut8u_16_C1R(const uint8_t* src, int32_t srcstep, uint16_t* dst, int32_t dststep,
                          MvSize size, const uint16_t* lut);
void imvApplyLut8u_32_C1R(const uint8_t* src, int32_t srcstep, uint32_t* dst, int32_t dststep,
                          MvSize size, const uint32_t* lut);
void imvApplyLut8u_64_C1R(const uint8_t* src, int32_t srcstep, uint64_t* dst, int32_t dststep,
                          MvSize size, const uint64_t* lut);

/* Kernel shapes of the dispatch tables (destination as a byte pointer). */
typedef MvStatus (*MvCvtFunc)(const uint8_t* src, int32_t srcstep, void* dst, int32_t dststep,
                              MvSize size, int32_t srctype);
typedef MvStatus (*MvCvtScaleFunc)(const uint8_t* src, int32_t srcstep, void* dst,
                                   int32_t dststep, MvSize size, double scale, double shift,
                                   int32_t srctype);

#ifdef __cplusplus
}
#endif

#endif /* MV_CONVERT_H */
