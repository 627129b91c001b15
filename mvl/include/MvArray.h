/*
 * Vision library: images, dense matrices and n-dimensional matrices.
 *
 * The first 32-bit word of every header tells its kind: an image header starts with its
 * size (144); matrix, set and sequence headers carry a magic in the upper 16 bits, the
 * continuity flag in bit 14 and the element type in the low 9 bits.
 */
#ifndef MV_ARRAY_H
#define MV_ARRAY_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- element types ---- */
#define MV_8U 0
#define MV_8S 1
#define MV_16U 2
#define MV_16S 3
#define MV_32S 4
#define MV_32F 5
#define MV_64F 6

#define MV_CN_MAX 64
#define MV_CN_SHIFT 3
#define MV_DEPTH_MAX (1 << MV_CN_SHIFT)
#define MV_MAT_DEPTH_MASK (MV_DEPTH_MAX - 1)
#define MV_MAT_CN_MASK ((MV_CN_MAX - 1) << MV_CN_SHIFT)
#define MV_MAT_TYPE_MASK (MV_DEPTH_MAX * MV_CN_MAX - 1)

#define MV_MAKETYPE(depth, cn) (((depth) & MV_MAT_DEPTH_MASK) + (((cn) - 1) << MV_CN_SHIFT))
#define MV_8UC1 MV_MAKETYPE(MV_8U, 1)
#define MV_8UC2 MV_MAKETYPE(MV_8U, 2)
#define MV_8UC3 MV_MAKETYPE(MV_8U, 3)
#define MV_8UC4 MV_MAKETYPE(MV_8U, 4)
#define MV_16SC1 MV_MAKETYPE(MV_16S, 1)
#define MV_32SC1 MV_MAKETYPE(MV_32S, 1)
#define MV_32FC1 MV_MAKETYPE(MV_32F, 1)
#define MV_64FC1 MV_MAKETYPE(MV_64F, 1)

#define MV_MAT_DEPTH(type) ((type) & MV_MAT_DEPTH_MASK)
#define MV_MAT_CN(type) ((((type) & MV_MAT_CN_MASK) >> MV_CN_SHIFT) + 1)
#define MV_MAT_TYPE(word) ((word) & MV_MAT_TYPE_MASK)
/* Bytes per channel: two-bit powers of two packed in 0xFA50, indexed by depth. */
#define MV_ELEM_SIZE1(type) (1 << ((0xFA50 >> (MV_MAT_DEPTH(type) * 2)) & 3))
#define MV_ELEM_SIZE(type) (MV_MAT_CN(type) << ((0xFA50 >> (MV_MAT_DEPTH(type) * 2)) & 3))

/* ---- header kinds ---- */
#define MV_MAGIC_MASK 0xFFFF0000u
#define MV_MAT_MAGIC_VAL 0x42420000
#define MV_MATND_MAGIC_VAL 0x42430000
#define MV_SPARSE_MAT_MAGIC_VAL 0x42440000
#define MV_SET_MAGIC_VAL 0x42980000
#define MV_SEQ_MAGIC_VAL 0x42990000
#define MV_MAT_CONT_FLAG 0x4000
#define MV_IS_MAT_CONT(word) (((word) & MV_MAT_CONT_FLAG) != 0)
#define MV_MAX_DIM 32
/* Row step passed to kernels for arrays handled as one row; never used. */
#define MV_STUB_STEP 1073741824

/* ---- image depths (bits per channel, sign bit for signed kinds) ---- */
#define MV_DEPTH_SIGN ((int32_t)0x80000000u)
#define MV_DEPTH_8U 8
#define MV_DEPTH_8S ((int32_t)(0x80000000u | 8u))
#define MV_DEPTH_16U 16
#define MV_DEPTH_16S ((int32_t)(0x80000000u | 16u))
#define MV_DEPTH_32S ((int32_t)(0x80000000u | 32u))
#define MV_DEPTH_32F 32
#define MV_DEPTH_64F 64

#define MV_IMAGE_HEADER_SIZE 144
#define MV_DATA_ORDER_PIXEL 0
#define MV_DATA_ORDER_PLANE 1
#define MV_ORIGIN_TL 0
#define MV_ORIGIN_BL 1

typedef struct MvSize {
    int32_t width;
    int32_t height;
} MvSize;

typedef struct MvRect {
    int32_t x;
    int32_t y;
    int32_t width;
    int32_t height;
} MvRect;

/* Region of interest record of an image. */
typedef struct MvImageRoi {
    int32_t coi; /* 0 = all channels, else the 1-based channel */
    int32_t xOffset;
    int32_t yOffset;
    int32_t width;
    int32_t height;
} MvImageRoi;

typedef struct MvImage {
    int32_t nSize;        /* 144, marks an image header */
    int32_t id;
    int32_t nChannels;
    int32_t alphaChannel;
    int32_t depth;        /* MV_DEPTH_* */
    char colorModel[4];
    char channelSeq[4];
    int32_t dataOrder;    /* MV_DATA_ORDER_* */
    int32_t origin;       /* MV_ORIGIN_* */
    int32_t align;        /* 1: rows are not padded */
    int32_t width;
    int32_t height;
    MvImageRoi* roi;      /* null = whole image */
    struct MvImage* maskRoi;
    void* imageId;
    void* tileInfo;
    int32_t imageSize;    /* height * widthStep */
    char* imageData;
    int32_t widthStep;
    int32_t borderMode[4];
    int32_t borderConst[4];
    char* imageDataOrigin; /* data block owned by the image, null for foreign data */
} MvImage;

typedef union MvDataPtr {
    uint8_t* ptr;
    int16_t* s;
    int32_t* i;
    float* fl;
    double* db;
} MvDataPtr;

typedef struct MvMat {
    int32_t type;        /* magic, continuity flag, element type */
    int32_t step;        /* bytes per row; 0 for a single row */
    int32_t* refcount;   /* data block, null when the header owns none */
    int32_t hdrRefcount; /* 1 for headers made by the library, 0 in caller memory */
    MvDataPtr data;
    int32_t rows;
    int32_t cols;
} MvMat;

typedef struct MvMatNDDim {
    int32_t size;
    int32_t step;
} MvMatNDDim;

typedef struct MvMatND {
    int32_t type;
    int32_t dims;
    int32_t* refcount;
    int32_t hdrRefcount;
    MvDataPtr data;
    MvMatNDDim dim[MV_MAX_DIM];
} MvMatND;

/* The first word of any header. */
static inline int32_t icvHeaderWord(const void* arr) {
    int32_t word;
    __builtin_memcpy(&word, arr, sizeof word);
    return word;
}

#define MV_IS_MAT_HDR(m)                                                                     \
    ((m) != NULL && ((uint32_t)icvHeaderWord(m) & MV_MAGIC_MASK) == MV_MAT_MAGIC_VAL &&      \
     ((const MvMat*)(m))->rows > 0 && ((const MvMat*)(m))->cols > 0)
#define MV_IS_MAT(m) (MV_IS_MAT_HDR(m) && ((const MvMat*)(m))->data.ptr != NULL)
#define MV_IS_MATND_HDR(m)                                                                   \
    ((m) != NULL && ((uint32_t)icvHeaderWord(m) & MV_MAGIC_MASK) == MV_MATND_MAGIC_VAL)
#define MV_IS_MATND(m) (MV_IS_MATND_HDR(m) && ((const MvMatND*)(m))->data.ptr != NULL)
#define MV_IS_SPARSE_MAT_HDR(m)                                                              \
    ((m) != NULL && ((uint32_t)icvHeaderWord(m) & MV_MAGIC_MASK) == MV_SPARSE_MAT_MAGIC_VAL)
#define MV_IS_IMAGE_HDR(img) ((img) != NULL && icvHeaderWord(img) == MV_IMAGE_HEADER_SIZE)
#define MV_IS_IMAGE(img) (MV_IS_IMAGE_HDR(img) && ((const MvImage*)(img))->imageData != NULL)

/* Depth code of an image depth, -1 when the depth has none. */
int32_t icvImageDepthToType(int32_t depth);

/* ---- creation and initialisation ---- */
MvImage* MvInitImageHeader(MvImage* image, MvSize size, int32_t depth, int32_t channels);
MvImage* MvCreateImageHeader(MvSize size, int32_t depth, int32_t channels);
MvImage* MvCreateImage(MvSize size, int32_t depth, int32_t channels);
MvMat* MvInitMatHeader(MvMat* mat, int32_t rows, int32_t cols, int32_t type, void* data,
                       int32_t step);
MvMat* MvCreateMatHeader(int32_t rows, int32_t cols, int32_t type);
MvMat* MvCreateMat(int32_t rows, int32_t cols, int32_t type);
MvMatND* MvInitMatNDHeader(MvMatND* mat, int32_t dims, const int32_t* sizes, int32_t type);
MvMatND* MvCreateMatNDHeader(int32_t dims, const int32_t* sizes, int32_t type);
MvMatND* MvCreateMatND(int32_t dims, const int32_t* sizes, int32_t type);
void MvCreateData(void* arr);

/* ---- copies and release ---- */
MvImage* MvCloneImage(const MvImage* image);
void MvReleaseData(void* arr);
/* Releases an MvMat or MvMatND header with its data reference. */
void MvReleaseMat(MvMat** mat);
static inline void MvReleaseMatND(MvMatND** mat) { MvReleaseMat((MvMat**)(void*)mat); }
void MvReleaseImageHeader(MvImage** image);
void MvReleaseImage(MvImage** image);

/* ---- queries and views ---- */
MvMat* MvGetMat(const void* arr, MvMat* header, int32_t* coi, int32_t allowND);
MvSize MvGetSize(const void* arr);
int32_t MvGetElemType(const void* arr);
int32_t MvGetDims(const void* arr, int32_t* sizes);
uint8_t* MvPtr2D(const void* arr, int32_t idx0, int32_t idx1);
uint8_t* MvPtrND(const void* arr, const int32_t* idx);
void MvSetImageROI(MvImage* image, MvRect rect);
void MvSetImageCOI(MvImage* image, int32_t coi);
MvImageRoi* icvCreateROI(int32_t coi, int32_t xOffset, int32_t yOffset, int32_t width,
                         int32_t height);

#ifdef __cplusplus
}
#endif

#endif /* MV_ARRAY_H */
