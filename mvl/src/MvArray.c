/* Images, dense matrices and n-dimensional matrices: headers, data, views and element access. */
#include "MvArray.h"

#include <string.h>

#include "MvAlloc.h"
#include "MvError.h"
#include "MvSparse.h"

/* Builds and tears down the headers of images, dense matrices and n-dimensional matrices, attaches
   data blocks to them, and resolves element addresses inside them. Creation runs in two stages, a
   header with its geometry first and then MvCreateData, which sizes the block from the strides
   already stored in that header. Functions taking an untyped array pointer find out its kind from
   the header itself, so a header must be initialised before it is passed on. Matrix blocks are
   reference counted, while an image block hangs on its header through imageDataOrigin. Failures go
   through MV_ERROR, and several creators read MvGetErrStatus afterwards to decide whether to undo
   their work. */
#define ICV_INT32_LIMIT ((int64_t)1 << 31)

/* Returns the matrix depth code, or -1 when there is no match, which callers detect with a test
   for a negative result. The top bit of an image depth marks signed integers, so 32 alone is float
   while 0x80000020 is a 32-bit integer. The switch works on the unsigned value so that labels with
   the top bit set compare directly. */
int32_t icvImageDepthToType(int32_t depth)
{
    switch ((uint32_t)depth) {
    case 8u: return MV_8U;
    case 0x80000008u: return MV_8S;
    case 16u: return MV_16U;
    case 0x80000010u: return MV_16S;
    case 0x80000020u: return MV_32S;
    case 32u: return MV_32F;
    case 64u: return MV_64F;
    default: return -1;
    }
}

/* Bits per channel of a valid image depth. */
static int32_t icvDepthBits(int32_t depth) { return (int32_t)((uint32_t)depth & 0x7fffffffu); }

/* ------------------------------------------------------------------------------------------ */
/* Image headers                                                                             */

MvImage* MvInitImageHeader(MvImage* image, MvSize size, int32_t depth, int32_t channels)
{
    /* Indexed by channel count, each row holding the colorModel text and then the channelSeq text.
       Row 0 also serves counts outside 1 to 4, and it leaves both fields zeroed, as does row 2. */
    static const char* const models[5][2] = {
        {"", ""}, {"GRAY", "GRAY"}, {"", ""}, {"RGB", "BGR"}, {"RGB", "BGRA"}};

    if (!image) {
        MV_ERROR(MV_ERR_NULL_HEADER, "MvInitImageHeader", "null pointer to header");
        return NULL;
    }
    /* These defaults are written before the arguments are checked, so a rejected header still has
       its nSize and layout fields, with width, height and depth left at zero. */
    memset(image, 0, sizeof *image);
    image->nSize = MV_IMAGE_HEADER_SIZE;
    image->dataOrder = MV_DATA_ORDER_PIXEL;
    image->origin = MV_ORIGIN_TL;
    image->align = 1;
    int model = (channels >= 1 && channels <= 4) ? channels : 0;
    /* At most 4 characters, without a terminating NUL when all 4 are used. */
    memcpy(image->colorModel, models[model][0], strlen(models[model][0]));
    /* The four letters of "BGRA" fill channelSeq with no terminator, so it must be read with a
       length limit and not as a C string. */
    memcpy(image->channelSeq, models[model][1], strlen(models[model][1]));

    if (size.width < 0 || size.height < 0) {
        MV_ERROR(MV_ERR_BAD_ROI, "MvInitImageHeader", "Bad input roi");
        return NULL;
    }
    if (icvImageDepthToType(depth) < 0) {
        MV_ERROR(MV_ERR_BAD_DEPTH, "MvInitImageHeader", "Unsupported format");
        return NULL;
    }
    if (channels < 1) {
        MV_ERROR(MV_ERR_BAD_CHANNELS, "MvInitImageHeader", "Bad number of channels");
        return NULL;
    }
    /* Whole bytes per row, no gap; row and image sizes must fit the int32 fields. */
    int64_t step = ((int64_t)channels * size.width * icvDepthBits(depth) + 7) / 8;
    /* The row is tested first and the whole image second. A one-channel 8-bit image of 50000 by
       50000 has an acceptable step of 50000, but its 2500000000 bytes exceed the 2147483647 that
       imageSize can hold, so it is refused. */
    if (step >= ICV_INT32_LIMIT || step * size.height >= ICV_INT32_LIMIT) {
        MV_ERROR(MV_ERR_OUT_OF_RANGE, "MvInitImageHeader", "The image is too big");
        return NULL;
    }
    /* Geometry is stored only after every check has passed. */
    image->width = size.width;
    image->height = size.height;
    image->nChannels = channels;
    image->depth = depth;
    image->widthStep = (int32_t)step;
    image->imageSize = (int32_t)(step * size.height);
    return image;
}

/* Allocates a header without pixel data, and the caller owns the result. It returns NULL on
   failure because the release call clears the local pointer through its handle. */
MvImage* MvCreateImageHeader(MvSize size, int32_t depth, int32_t channels)
{
    MvImage* image = MvAllocDeb(sizeof(MvImage), __FILE__, __LINE__);
    if (!image) {
        MV_ERROR(MV_ERR_INNER, "MvCreateImageHeader", "Inner function failed.");
        return NULL;
    }
    /* Zero first so that a failed initialisation still leaves a releasable header. */
    memset(image, 0, sizeof *image);
    /* MvReleaseImageHeader refuses to free a header whose nSize is different, so the size has to
       be in place before any failure can lead there. */
    image->nSize = MV_IMAGE_HEADER_SIZE;
    MvInitImageHeader(image, size, depth, channels);
    /* The return value of the initialiser is ignored and the error status decides. A status still
       negative from an earlier call would therefore discard a good header too. */
    if (MvGetErrStatus() < 0) {
        MvReleaseImageHeader(&image);
    }
    return image;
}

/* Creates the header and then its pixel block. If either stage leaves a negative error status,
   whatever exists is released and NULL is returned; a NULL image passes through MvReleaseImage
   without effect. */
MvImage* MvCreateImage(MvSize size, int32_t depth, int32_t channels)
{
    MvImage* image = MvCreateImageHeader(size, depth, channels);
    if (image) {
        MvCreateData(image);
    }
    if (MvGetErrStatus() < 0) {
        MvReleaseImage(&image);
    }
    return image;
}

/* ------------------------------------------------------------------------------------------ */
/* Matrix headers                                                                            */

MvMat* MvInitMatHeader(MvMat* mat, int32_t rows, int32_t cols, int32_t type, void* data,
                       int32_t step)
{
    /* Nothing is written to the header until all checks have passed, so a failed call leaves its
       old contents intact. */
    if (!mat) {
        MV_ERROR(MV_ERR_NULL_HEADER, "MvInitMatHeader", "null pointer to header");
        return NULL;
    }
    if (rows <= 0 || cols <= 0) {
        MV_ERROR(MV_ERR_BAD_SIZE, "MvInitMatHeader", "Non-positive cols or rows");
        return NULL;
    }
    type = MV_MAT_TYPE(type);
    /* A single row needs no stride, so its minimum is 0 and the size test below does not look at
       the row length in that case. */
    int64_t minStep = rows == 1 ? 0 : (int64_t)cols * MV_ELEM_SIZE(type);
    if (minStep >= ICV_INT32_LIMIT) {
        MV_ERROR(MV_ERR_OUT_OF_RANGE, "MvInitMatHeader", "The array is too big");
        return NULL;
    }
    int32_t word = MV_MAT_MAGIC_VAL | type;
    int32_t storedStep;
    /* Both 0 and 0x7fffffff ask for a tightly packed stride to be computed. Another value is taken
       as the caller's stride in bytes and must cover at least one full row. */
    if (step != 0 && step != 0x7fffffff) {
        if (step < minStep) {
            MV_ERROR(MV_ERR_BAD_STEP, "MvInitMatHeader", "");
            return NULL;
        }
        storedStep = rows == 1 ? 0 : step;
        /* The continuous flag promises that rows follow each other without gaps and that the total
           size fits int32. With 4 rows of 10 four-byte elements the minimum is 40: a step of 40
           sets the flag, a step of 48 is stored without it. A single row has both values at 0 and
           qualifies whatever step was given. */
        if (storedStep == minStep && (int64_t)step * rows < ICV_INT32_LIMIT) {
            word |= MV_MAT_CONT_FLAG;
        }
    } else {
        storedStep = (int32_t)minStep;
        if ((int64_t)rows * minStep < ICV_INT32_LIMIT) {
            word |= MV_MAT_CONT_FLAG;
        }
    }
    mat->type = word;
    mat->step = storedStep;
    /* With no reference count the header only borrows the data: MvReleaseData will detach the
       pointer and leave the memory to its owner. */
    mat->refcount = NULL;
    /* Zero here against 1 in MvCreateMatHeader tells a header in caller-supplied storage from one
       allocated by this code. */
    mat->hdrRefcount = 0;
    mat->data.ptr = data;
    mat->rows = rows;
    mat->cols = cols;
    return mat;
}

/* Allocates a header with no data attached, leaving MvCreateData to add the block. The caller owns
   the result and frees it with MvReleaseMat. */
MvMat* MvCreateMatHeader(int32_t rows, int32_t cols, int32_t type)
{
    if (rows <= 0 || cols <= 0) {
        MV_ERROR(MV_ERR_BAD_SIZE, "MvCreateMatHeader", "Non-positive width or height");
        return NULL;
    }
    type = MV_MAT_TYPE(type);
    int64_t rowSize = (int64_t)cols * MV_ELEM_SIZE(type);
    /* The row length is checked even for a single row, and 2147483647 itself is already refused,
       which is one byte stricter than MvInitMatHeader. */
    if (rowSize >= ICV_INT32_LIMIT - 1) {
        MV_ERROR(MV_ERR_OUT_OF_RANGE, "MvCreateMatHeader", "The array is too big");
        return NULL;
    }
    MvMat* mat = MvAllocDeb(sizeof(MvMat), __FILE__, __LINE__);
    if (!mat) {
        MV_ERROR(MV_ERR_INNER, "MvCreateMatHeader", "Inner function failed.");
        return NULL;
    }
    mat->type = MV_MAT_MAGIC_VAL | type;
    /* A step of 0 stands for a single row here as well. MvCreateData relies on this and computes
       the row length from the column count instead. */
    if (rows == 1) {
        mat->step = 0;
        mat->type |= MV_MAT_CONT_FLAG;
    } else {
        mat->step = (int32_t)rowSize;
        /* Large matrices are still allowed, only without the flag. At 50000 rows of 50000 bytes
           the step fits but the total does not, so code that treats the data as one int32-sized
           run must not be used on it. */
        if (rowSize * rows <= INT32_MAX) {
            mat->type |= MV_MAT_CONT_FLAG;
        }
    }
    mat->rows = rows;
    mat->cols = cols;
    mat->refcount = NULL;
    mat->data.ptr = NULL;
    mat->hdrRefcount = 1;
    if (MvGetErrStatus() < 0) {
        MvReleaseMat(&mat);
    }
    return mat;
}

/* Adds a second error on top of the one from the header stage, then releases whatever was built.
   MvReleaseMat accepts a handle to NULL, so the cleanup also covers a header that was never
   created. */
MvMat* MvCreateMat(int32_t rows, int32_t cols, int32_t type)
{
    MvMat* mat = MvCreateMatHeader(rows, cols, type);
    if (!mat || MvGetErrStatus() < 0) {
        MV_ERROR(MV_ERR_INNER, "MvCreateMat", "Inner function failed.");
    } else {
        MvCreateData(mat);
    }
    if (MvGetErrStatus() < 0) {
        MvReleaseMat(&mat);
    }
    return mat;
}

/* Fills a caller-supplied header with densely packed strides and no data. Bad pointers or a bad
   dimension count leave the header untouched, whereas a bad size found during the loop leaves it
   invalidated with its type cleared. */
MvMatND* MvInitMatNDHeader(MvMatND* mat, int32_t dims, const int32_t* sizes, int32_t type)
{
    if (!mat) {
        MV_ERROR(MV_ERR_NULL_POINTER, "MvInitMatNDHeader", "NULL matrix header pointer");
        return NULL;
    }
    if (!sizes) {
        MV_ERROR(MV_ERR_NULL_POINTER, "MvInitMatNDHeader", "NULL <sizes> pointer");
        return NULL;
    }
    if (dims <= 0 || dims > MV_MAX_DIM) {
        MV_ERROR(MV_ERR_OUT_OF_RANGE, "MvInitMatNDHeader",
                 "non-positive or too large number of dimensions");
        return NULL;
    }
    type = MV_MAT_TYPE(type);
    /* Steps from the last dimension to the first; each fits int32, so the running product
     * stays below 2^62. */
    int64_t total = MV_ELEM_SIZE(type);
    int failed = 0;
    /* Each stride is the byte size of everything inside that dimension. For sizes 2, 3, 4 with
       4-byte elements, the last dimension gets step 4, the middle 16 and the first 48, and total
       ends at 96. */
    for (int i = dims - 1; i >= 0; i--) {
        if (sizes[i] <= 0) {
            MV_ERROR(MV_ERR_BAD_SIZE, "MvInitMatNDHeader", "one of dimesion sizes is non-positive");
            failed = 1;
            break;
        }
        /* The product is tested before it is stored as a step, so only strides are limited here.
           The final product, after the outermost size, may exceed int32, and that merely costs the
           continuous flag below. */
        if (total > INT32_MAX) {
            MV_ERROR(MV_ERR_OUT_OF_RANGE, "MvInitMatNDHeader", "The array is too big");
            failed = 1;
            break;
        }
        mat->dim[i].size = sizes[i];
        mat->dim[i].step = (int32_t)total;
        total *= sizes[i];
    }
    if (!failed) {
        mat->type = MV_MATND_MAGIC_VAL | (total < ICV_INT32_LIMIT ? MV_MAT_CONT_FLAG : 0) | type;
        mat->dims = dims;
        mat->data.ptr = NULL;
        mat->refcount = NULL;
        mat->hdrRefcount = 0;
    }
    /* Clearing the type removes the magic value, so a half-filled header is no longer recognised
       as an array. An error status that was already negative on entry also takes this path. */
    if (failed || MvGetErrStatus() < 0) {
        mat->type = 0;
        mat->data.ptr = NULL;
        return NULL;
    }
    return mat;
}

/* Heap counterpart of MvInitMatNDHeader. The dimension count is checked before allocating, while
   the sizes are checked by the initialiser. */
MvMatND* MvCreateMatNDHeader(int32_t dims, const int32_t* sizes, int32_t type)
{
    if (dims <= 0 || dims > MV_MAX_DIM) {
        MV_ERROR(MV_ERR_OUT_OF_RANGE, "MvCreateMatNDHeader",
                 "non-positive or too large number of dimensions");
        return NULL;
    }
    MvMatND* mat = MvAllocDeb(sizeof(MvMatND), __FILE__, __LINE__);
    if (!mat) {
        MV_ERROR(MV_ERR_INNER, "MvCreateMatNDHeader", "Inner function failed.");
        return NULL;
    }
    memset(mat, 0, sizeof *mat);
    if (!MvInitMatNDHeader(mat, dims, sizes, type) || MvGetErrStatus() < 0) {
        /* The failed header carries no kind any more; free it directly. */
        MvFreeDeb(mat, __FILE__, __LINE__);
        return NULL;
    }
    /* The initialiser stored 0 as it does for caller-supplied storage, so the mark of an allocated
       header has to be set after it returns. */
    mat->hdrRefcount = 1;
    return mat;
}

/* Follows the same two stages as MvCreateMat, with the error status deciding at the end whether
   the array is kept or released. */
MvMatND* MvCreateMatND(int32_t dims, const int32_t* sizes, int32_t type)
{
    MvMatND* mat = MvCreateMatNDHeader(dims, sizes, type);
    if (!mat || MvGetErrStatus() < 0) {
        MV_ERROR(MV_ERR_INNER, "MvCreateMatND", "Inner function failed.");
    } else {
        MvCreateData(mat);
    }
    if (MvGetErrStatus() < 0) {
        MvReleaseMatND(&mat);
    }
    return mat;
}

/* ------------------------------------------------------------------------------------------ */
/* Data blocks                                                                               */

/* Data block of a matrix: the int32 reference count, then the data at the next 8-byte
 * boundary (the block comes 16-aligned from the system), so 64-bit elements are aligned. */
#define ICV_DATA_OFFSET 8

/* Makes one allocation hold both the counter and the data, and starts the count at 1 for the
   calling header. The refcount pointer is therefore the address to free; the data pointer lies 8
   bytes into the block and must not be passed to the allocator. On failure neither output is
   changed and 0 is returned. */
static int icvCreateRefData(int32_t** refcount, MvDataPtr* data, int64_t total)
{
    uint8_t* block = MvAllocDeb((uint64_t)total + ICV_DATA_OFFSET, __FILE__, __LINE__);
    if (!block) {
        MV_ERROR(MV_ERR_INNER, "MvCreateData", "Inner function failed.");
        return 0;
    }
    *refcount = (int32_t*)(void*)block;
    **refcount = 1;
    data->ptr = block + ICV_DATA_OFFSET;
    return 1;
}

/* Allocates the block for a header that has none yet, without initialising its contents here. A
   header that already has data is refused, since overwriting the pointer would lose the existing
   block. */
void MvCreateData(void* arr)
{
    if (MV_IS_MAT_HDR(arr)) {
        MvMat* mat = arr;
        if (mat->data.ptr) {
            MV_ERROR(MV_ERR_UNSPECIFIED, "MvCreateData", "Data is already allocated");
            return;
        }
        /* A step of 0 means one row, where multiplying by the step would give no bytes at all. One
           row of 10 four-byte elements thus asks for 40 bytes, to which icvCreateRefData adds its
           8. */
        int64_t total = mat->step ? (int64_t)mat->step * mat->rows
                                  : (int64_t)mat->cols * MV_ELEM_SIZE(mat->type) * mat->rows;
        icvCreateRefData(&mat->refcount, &mat->data, total);
    } else if (MV_IS_IMAGE_HDR(arr)) {
        MvImage* image = arr;
        if (image->imageData) {
            MV_ERROR(MV_ERR_UNSPECIFIED, "MvCreateData", "Data is already allocated");
            return;
        }
        if (image->imageSize < 0) {
            MV_ERROR(MV_ERR_BAD_SIZE, "MvCreateData", "Negative image size");
            return;
        }
        char* block = MvAllocDeb((uint64_t)image->imageSize, __FILE__, __LINE__);
        if (!block) {
            MV_ERROR(MV_ERR_INNER, "MvCreateData", "Inner function failed.");
            return;
        }
        /* Images get no reference count. The second pointer remembers the start of the allocation,
           which is the one MvReleaseData frees, even if imageData has since been moved. */
        image->imageData = image->imageDataOrigin = block;
    } else if (MV_IS_MATND_HDR(arr)) {
        MvMatND* mat = arr;
        if (mat->data.ptr) {
            MV_ERROR(MV_ERR_UNSPECIFIED, "MvCreateData", "Data is already allocated");
            return;
        }
        int64_t elemSize = MV_ELEM_SIZE(mat->type);
        int64_t total;
        if (MV_IS_MAT_CONT(mat->type)) {
            /* In a packed array the outermost size times its step spans everything: 2 times 48
               gives 96 for sizes 2, 3, 4 with 4-byte elements. A zero step falls back to the
               element size. */
            total = (int64_t)mat->dim[0].size * (mat->dim[0].step ? mat->dim[0].step : elemSize);
        } else {
            /* Without the flag, the block is sized by the largest size-times-step product among
               the dimensions, and never below one element. */
            total = elemSize;
            for (int i = 0; i < mat->dims && i < MV_MAX_DIM; i++) {
                int64_t extent = (int64_t)mat->dim[i].size * mat->dim[i].step;
                if (total < extent) {
                    total = extent;
                }
            }
        }
        icvCreateRefData(&mat->refcount, &mat->data, total);
    } else {
        MV_ERROR(MV_ERR_BAD_ARG, "MvCreateData", "unrecognized or unsupported array type");
    }
}

/* Detaches the data from one header and frees the block only when the last counted user leaves.
   Borrowed data has no counter and is just forgotten. Both pointers end up NULL, so a repeated
   call on the same header does nothing. */
static void icvReleaseRefData(int32_t** refcount, MvDataPtr* data)
{
    data->ptr = NULL;
    if (*refcount) {
        if (--**refcount == 0) {
            MvFreeDeb(*refcount, __FILE__, __LINE__);
        }
        *refcount = NULL;
    }
}

/* Drops the data but keeps the header and its geometry, so MvCreateData can be called on it again. */
void MvReleaseData(void* arr)
{
    if (MV_IS_MAT_HDR(arr)) {
        MvMat* mat = arr;
        icvReleaseRefData(&mat->refcount, &mat->data);
    } else if (MV_IS_MATND_HDR(arr)) {
        MvMatND* mat = arr;
        icvReleaseRefData(&mat->refcount, &mat->data);
    } else if (MV_IS_IMAGE_HDR(arr)) {
        MvImage* image = arr;
        /* The origin is saved before both pointers are cleared, because it is the address that was
           allocated and imageData may point elsewhere in the block. */
        char* origin = image->imageDataOrigin;
        image->imageData = image->imageDataOrigin = NULL;
        MvFreeDeb(origin, __FILE__, __LINE__);
    } else {
        MV_ERROR(MV_ERR_BAD_ARG, "MvReleaseData", "unrecognized or unsupported array type");
    }
}

/* ------------------------------------------------------------------------------------------ */
/* Release and clone                                                                         */

void MvReleaseMat(MvMat** handle)
{
    if (!handle) {
        MV_ERROR(MV_ERR_NULL_HEADER, "MvReleaseMat", "");
        return;
    }
    MvMat* mat = *handle;
    if (!mat) {
        return;
    }
    /* Both dense header kinds are accepted here. The test comes before the handle is cleared, so a
       rejected pointer stays with the caller. */
    if (!MV_IS_MAT_HDR(mat) && !MV_IS_MATND_HDR(mat)) {
        MV_ERROR(MV_ERR_BAD_FLAG, "MvReleaseMat", "");
        return;
    }
    *handle = NULL;
    /* Either field may be set alone, so both are tested. The header is freed in any case, while
       the data block survives if other headers still hold a count on it. */
    if (mat->data.ptr || mat->refcount) {
        MvReleaseData(mat);
    }
    MvFreeDeb(mat, __FILE__, __LINE__);
}

/* Frees the header and its region of interest but not the pixels. A caller that owns pixel data
   must release it first, as MvReleaseImage does. */
void MvReleaseImageHeader(MvImage** handle)
{
    if (!handle || !*handle) {
        return;
    }
    MvImage* image = *handle;
    *handle = NULL;
    if (image->nSize != MV_IMAGE_HEADER_SIZE) {
        MV_ERROR(MV_ERR_NULL_POINTER, "MvReleaseImageHeader", "");
        return;
    }
    MvFreeDeb(image->roi, __FILE__, __LINE__);
    image->roi = NULL;
    MvFreeDeb(image, __FILE__, __LINE__);
}

void MvReleaseImage(MvImage** handle)
{
    if (!handle) {
        MV_ERROR(MV_ERR_NULL_POINTER, "MvReleaseImage", "");
        return;
    }
    MvImage* image = *handle;
    if (!image) {
        return;
    }
    *handle = NULL;
    /* Data goes first because the only record of the block's address is inside the header that the
       next call frees. */
    MvReleaseData(image);
    MvReleaseImageHeader(&image);
}

/* Makes an independent copy with its own region and pixel block. A source without data yields a
   header-only clone. */
MvImage* MvCloneImage(const MvImage* src)
{
    if (!MV_IS_IMAGE_HDR(src)) {
        MV_ERROR(MV_ERR_BAD_ARG, "MvCloneImage", "Bad image header");
        return NULL;
    }
    MvImage* dst = MvAllocDeb(sizeof(MvImage), __FILE__, __LINE__);
    if (!dst) {
        MV_ERROR(MV_ERR_INNER, "MvCloneImage", "Inner function failed.");
        return NULL;
    }
    memcpy(dst, src, sizeof *dst);
    /* The structure copy brought over the source's own pointers. They must be cleared before any
       step that can fail, otherwise releasing the clone would free the source's memory;
       MvCreateData would also refuse a header whose imageData is set. */
    dst->roi = NULL;
    dst->imageData = dst->imageDataOrigin = NULL;
    if (src->roi) {
        dst->roi = icvCreateROI(src->roi->coi, src->roi->xOffset, src->roi->yOffset,
                                src->roi->width, src->roi->height);
    }
    /* The region of interest does not limit the copy: imageSize bytes are taken from imageData
       whatever region is set. A failed region allocation skips this step and leads to the release
       below. */
    if (MvGetErrStatus() >= 0 && src->imageData) {
        MvCreateData(dst);
        if (dst->imageData) {
            memcpy(dst->imageData, src->imageData, (size_t)src->imageSize);
        }
    }
    if (MvGetErrStatus() < 0) {
        MvReleaseImage(&dst);
    }
    return dst;
}

/* ------------------------------------------------------------------------------------------ */
/* Views and queries                                                                         */

MvMat* MvGetMat(const void* arr, MvMat* header, int32_t* coi, int32_t allowND)
{
    /* Presents an array as a two-dimensional matrix without copying elements. A matrix comes back
       as the same pointer with header unused, while an image or n-dimensional array is described
       in the caller's header, which then shares the source's data and must not outlive it. The
       n-dimensional case needs allowND to be non-zero. */
    if (!arr) {
        MV_ERROR(MV_ERR_NULL_POINTER, "MvGetMat", "NULL array pointer is passed");
        return NULL;
    }
    /* Only the magic value is tested here, so a matrix with bad dimensions or no data gets its own
       error instead of falling through to the image checks. */
    if (((uint32_t)icvHeaderWord(arr) & MV_MAGIC_MASK) == MV_MAT_MAGIC_VAL) {
        const MvMat* mat = arr;
        if (mat->rows <= 0 || mat->cols <= 0) {
            MV_ERROR(MV_ERR_BAD_FLAG, "MvGetMat", "Unrecognized or unsupported array type");
            return NULL;
        }
        if (!mat->data.ptr) {
            MV_ERROR(MV_ERR_NULL_POINTER, "MvGetMat", "The matrix has NULL data pointer");
            return NULL;
        }
        if (coi) {
            *coi = 0;
        }
        return (MvMat*)mat;
    }
    if (MV_IS_IMAGE_HDR(arr)) {
        const MvImage* image = arr;
        if (!image->imageData) {
            MV_ERROR(MV_ERR_NULL_POINTER, "MvGetMat", "The image has NULL data pointer");
            return NULL;
        }
        int32_t depth = icvImageDepthToType(image->depth);
        if (depth < 0) {
            MV_ERROR(MV_ERR_BAD_DEPTH, "MvGetMat", "");
            return NULL;
        }
        if (!header) {
            MV_ERROR(MV_ERR_NULL_HEADER, "MvGetMat", "null pointer to header");
            return NULL;
        }
        const MvImageRoi* roi = image->roi;
        /* Stays 0 for planar images, where the channel choice is already built into the data
           pointer. It is non-zero only when an interleaved view still contains all channels and
           the caller has to pick one. */
        int32_t viewCoi = 0;
        MvMat* result;
        if (image->nChannels > 1 && image->dataOrder == MV_DATA_ORDER_PLANE) {
            if (!roi) {
                MV_ERROR(MV_ERR_BAD_FLAG, "MvGetMat", "Pixel order should be used with coi == 0");
                return NULL;
            }
            if (roi->coi == 0) {
                MV_ERROR(MV_ERR_BAD_FLAG, "MvGetMat",
                         "Images with planar data layout should be used with COI selected");
                return NULL;
            }
            /* One plane of the selected channel. */
            char* data = image->imageData + (ptrdiff_t)image->widthStep * roi->yOffset +
                         (ptrdiff_t)(roi->coi - 1) * image->imageSize +
                         (ptrdiff_t)roi->xOffset * MV_ELEM_SIZE1(depth);
            /* MvInitMatHeader rejects empty extents, so a region of zero width or height makes the
               whole call fail. */
            result = MvInitMatHeader(header, roi->height, roi->width, depth, data,
                                     image->widthStep);
        } else {
            /* Interleaved channels must fit the 9-bit element type. */
            if (image->nChannels > MV_CN_MAX) {
                MV_ERROR(MV_ERR_BAD_CHANNELS, "MvGetMat",
                         "The image is interleaved and has over MV_CN_MAX channels");
                return NULL;
            }
            int32_t type = MV_MAKETYPE(depth, image->nChannels);
            if (roi) {
                /* The offset skips whole pixels, so its size includes all channels. Keeping the
                   image's widthStep lets a narrow region step over the rest of each row, and the
                   view is then not marked continuous unless it has a single row or spans the full
                   step. */
                char* data = image->imageData + (ptrdiff_t)image->widthStep * roi->yOffset +
                             (ptrdiff_t)roi->xOffset * MV_ELEM_SIZE(type);
                result = MvInitMatHeader(header, roi->height, roi->width, type, data,
                                         image->widthStep);
                viewCoi = roi->coi;
            } else {
                result = MvInitMatHeader(header, image->height, image->width, type,
                                         image->imageData, image->widthStep);
            }
        }
        if (!result) {
            MV_ERROR(MV_ERR_INNER, "MvGetMat", "Inner function failed.");
            return NULL;
        }
        if (coi) {
            *coi = viewCoi;
        }
        return result;
    }
    if (allowND && MV_IS_MATND_HDR(arr)) {
        const MvMatND* mat = arr;
        if (!mat->data.ptr) {
            MV_ERROR(MV_ERR_NULL_POINTER, "MvGetMat", "Input array has NULL data pointer");
            return NULL;
        }
        /* Folding the inner dimensions into one row length is only valid when there are no gaps
           between them. */
        if (!MV_IS_MAT_CONT(mat->type)) {
            MV_ERROR(MV_ERR_BAD_ARG, "MvGetMat", "Only continuous nD arrays are supported here");
            return NULL;
        }
        if (!header) {
            MV_ERROR(MV_ERR_NULL_HEADER, "MvGetMat", "null pointer to header");
            return NULL;
        }
        int64_t cols = 1;
        /* The first dimension becomes the rows and the product of the others the columns, so sizes
           2, 3, 4 turn into a 2 by 12 matrix. With 4-byte elements its step is 48, equal to the
           original step of dimension 0. */
        for (int i = 1; i < mat->dims; i++) {
            cols *= mat->dim[i].size;
        }
        int32_t type = mat->type;
        /* A single row gets step 0, in keeping with the other matrix headers. */
        int64_t step = mat->dim[0].size < 2 ? 0 : cols * MV_ELEM_SIZE(type);
        if (step * mat->dim[0].size > INT32_MAX) {
            type &= ~MV_MAT_CONT_FLAG;
        }
        header->type = MV_MAT_MAGIC_VAL | (type & (MV_MAT_CONT_FLAG | MV_MAT_TYPE_MASK));
        header->rows = mat->dim[0].size;
        header->cols = (int32_t)cols; /* below 2^31: the matrix is continuous */
        header->step = (int32_t)step;
        header->refcount = NULL;
        header->hdrRefcount = 0;
        header->data.ptr = mat->data.ptr;
        if (coi) {
            *coi = 0;
        }
        return header;
    }
    MV_ERROR(MV_ERR_BAD_FLAG, "MvGetMat", "Unrecognized or unsupported array type");
    return NULL;
}

/* Reports the region's extent when an image has one, not the full image. An unsupported array
   gives 0 by 0, which a valid empty image can give too, so the error status is what tells them
   apart. */
MvSize MvGetSize(const void* arr)
{
    MvSize size = {0, 0};
    if (MV_IS_MAT_HDR(arr)) {
        const MvMat* mat = arr;
        size.width = mat->cols;
        size.height = mat->rows;
    } else if (MV_IS_IMAGE_HDR(arr)) {
        const MvImage* image = arr;
        if (image->roi) {
            size.width = image->roi->width;
            size.height = image->roi->height;
        } else {
            size.width = image->width;
            size.height = image->height;
        }
    } else {
        MV_ERROR(MV_ERR_BAD_ARG, "MvGetSize", "Array should be MvMat or MvImage");
    }
    return size;
}

int32_t MvGetElemType(const void* arr)
{
    if (MV_IS_MAT_HDR(arr) || MV_IS_MATND_HDR(arr) || MV_IS_SPARSE_MAT_HDR(arr)) {
        /* The header word also carries the magic value and flags, so it is masked down to depth
           and channels. */
        return MV_MAT_TYPE(icvHeaderWord(arr));
    }
    if (MV_IS_IMAGE(arr)) {
        const MvImage* image = arr;
        int32_t depth = icvImageDepthToType(image->depth);
        /* Above MV_CN_MAX the channel count does not fit the type code, so such an image ends in
           the error below. */
        if (depth >= 0 && image->nChannels >= 1 && image->nChannels <= MV_CN_MAX) {
            return MV_MAKETYPE(depth, image->nChannels);
        }
    }
    MV_ERROR(MV_ERR_BAD_ARG, "MvGetElemType", "unrecognized or unsupported array type");
    return -1;
}

/* Returns the number of dimensions, or -1 on error, and writes the extents when sizes is not NULL.
   The caller's array must have room for that many entries. Rows or height come first, and an image
   reports its full extent even with a region set, unlike MvGetSize. */
int32_t MvGetDims(const void* arr, int32_t* sizes)
{
    if (MV_IS_MAT_HDR(arr)) {
        const MvMat* mat = arr;
        if (sizes) {
            sizes[0] = mat->rows;
            sizes[1] = mat->cols;
        }
        return 2;
    }
    if (MV_IS_IMAGE(arr)) {
        const MvImage* image = arr;
        if (sizes) {
            sizes[0] = image->height;
            sizes[1] = image->width;
        }
        return 2;
    }
    if (MV_IS_MATND_HDR(arr)) {
        const MvMatND* mat = arr;
        /* The count is checked before it bounds the loop over the fixed dim array. */
        if (mat->dims < 1 || mat->dims > MV_MAX_DIM) {
            MV_ERROR(MV_ERR_BAD_ARG, "MvGetDims", "unrecognized or unsupported array type");
            return -1;
        }
        if (sizes) {
            for (int i = 0; i < mat->dims; i++) {
                sizes[i] = mat->dim[i].size;
            }
        }
        return mat->dims;
    }
    if (MV_IS_SPARSE_MAT_HDR(arr)) {
        const MvSparseMat* mat = arr;
        if (sizes) {
            memcpy(sizes, mat->size, (size_t)mat->dims * sizeof(int32_t));
        }
        return mat->dims;
    }
    MV_ERROR(MV_ERR_BAD_ARG, "MvGetDims", "unrecognized or unsupported array type");
    return -1;
}

uint8_t* MvPtr2D(const void* arr, int32_t idx0, int32_t idx1)
{
    if (MV_IS_MAT(arr)) {
        const MvMat* mat = arr;
        /* The unsigned casts fold two tests into one: an index of -1 becomes 4294967295 and fails
           the same comparison as one that is too large. */
        if ((uint32_t)idx0 >= (uint32_t)mat->rows || (uint32_t)idx1 >= (uint32_t)mat->cols) {
            MV_ERROR(MV_ERR_OUT_OF_RANGE, "MvPtr2D", "index is out of range");
            return NULL;
        }
        return mat->data.ptr + (ptrdiff_t)idx0 * mat->step +
               (ptrdiff_t)idx1 * MV_ELEM_SIZE(mat->type);
    }
    if (MV_IS_IMAGE(arr)) {
        const MvImage* image = arr;
        /* Channels are adjacent only in pixel order, so an 8-bit image with 3 channels advances 3
           bytes per column there but 1 byte in plane order. */
        ptrdiff_t pixelSize = icvDepthBits(image->depth) / 8;
        if (image->dataOrder == MV_DATA_ORDER_PIXEL) {
            pixelSize *= image->nChannels;
        }
        char* base = image->imageData;
        int32_t width = image->width;
        int32_t height = image->height;
        if (image->roi) {
            const MvImageRoi* roi = image->roi;
            /* With a region set, indices count from its top-left corner and are checked against
               its extent instead of the image's. */
            base += (ptrdiff_t)roi->xOffset * pixelSize + (ptrdiff_t)roi->yOffset * image->widthStep;
            if (image->dataOrder == MV_DATA_ORDER_PLANE) {
                if (roi->coi == 0) {
                    MV_ERROR(MV_ERR_BAD_COI, "MvPtr2D", "COI must be non-null in case of planar images");
                    return NULL;
                }
                /* The channel number starts at 1, so channel 3 skips two planes of imageSize
                   bytes. In pixel order the selected channel is ignored and the result points at
                   the first channel of the pixel. */
                base += (ptrdiff_t)(roi->coi - 1) * image->imageSize;
            }
            width = roi->width;
            height = roi->height;
        }
        if ((uint32_t)idx0 >= (uint32_t)height || (uint32_t)idx1 >= (uint32_t)width) {
            MV_ERROR(MV_ERR_OUT_OF_RANGE, "MvPtr2D", "index is out of range");
            return NULL;
        }
        return (uint8_t*)base + (ptrdiff_t)idx0 * image->widthStep + (ptrdiff_t)idx1 * pixelSize;
    }
    MV_ERROR(MV_ERR_BAD_ARG, "MvPtr2D", "unrecognized or unsupported array type");
    return NULL;
}

/* The idx array needs one entry per dimension, and two, row then column, for a matrix or image.
   Sparse matrices are handed to their own node lookup. */
uint8_t* MvPtrND(const void* arr, const int32_t* idx)
{
    if (!idx) {
        MV_ERROR(MV_ERR_NULL_POINTER, "MvPtrND", "NULL pointer to indices");
        return NULL;
    }
    if (MV_IS_SPARSE_MAT_HDR(arr)) {
        return icvGetNodePtr((MvSparseMat*)arr, idx);
    }
    if (MV_IS_MATND(arr)) {
        const MvMatND* mat = arr;
        uint8_t* ptr = mat->data.ptr;
        for (int i = 0; i < mat->dims && i < MV_MAX_DIM; i++) {
            if ((uint32_t)idx[i] >= (uint32_t)mat->dim[i].size) {
                MV_ERROR(MV_ERR_OUT_OF_RANGE, "MvPtrND", "index is out of range");
                return NULL;
            }
            /* Strides are summed over the dimensions. Index 1, 2, 3 in sizes 2, 3, 4 with steps
               48, 16, 4 gives 48 + 32 + 12 = 92, the last 4-byte element of 96 bytes. */
            ptr += (ptrdiff_t)idx[i] * mat->dim[i].step;
        }
        return ptr;
    }
    if (MV_IS_MAT(arr) || MV_IS_IMAGE(arr)) {
        return MvPtr2D(arr, idx[0], idx[1]);
    }
    MV_ERROR(MV_ERR_BAD_ARG, "MvPtrND", "unrecognized or unsupported array type");
    return NULL;
}

/* ------------------------------------------------------------------------------------------ */
/* Image region of interest                                                                  */

MvImageRoi* icvCreateROI(int32_t coi, int32_t xOffset, int32_t yOffset, int32_t width,
                         int32_t height)
{
    /* The region is returned unattached and its values are stored unchecked, so range checks
       belong to the callers. */
    MvImageRoi* roi = MvAllocDeb(sizeof(MvImageRoi), __FILE__, __LINE__);
    if (!roi) {
        MV_ERROR(MV_ERR_INNER, "icvCreateROI", "Inner function failed.");
        return NULL;
    }
    roi->coi = coi;
    roi->xOffset = xOffset;
    roi->yOffset = yOffset;
    roi->width = width;
    roi->height = height;
    return roi;
}

void MvSetImageROI(MvImage* image, MvRect rect)
{
    if (!image) {
        MV_ERROR(MV_ERR_NULL_HEADER, "MvSetImageROI", "");
        return;
    }
    /* A rectangle of negative extent would give a region that indexes outside the image. */
    if (rect.width < 0 || rect.height < 0 || rect.x > image->width || rect.y > image->height ||
        (int64_t)rect.x + rect.width < 0 || (int64_t)rect.y + rect.height < 0) {
        MV_ERROR(MV_ERR_BAD_ROI, "MvSetImageROI", "");
        return;
    }
    /* The rectangle is clipped to the image. On an image 100 wide, x = -10 with width 30 becomes x
       = 0 with width 20, and x = 90 with width 30 keeps x and shrinks to 10. */
    int32_t x = rect.x > 0 ? rect.x : 0;
    int32_t y = rect.y > 0 ? rect.y : 0;
    int32_t width = rect.width;
    int32_t height = rect.height;
    /* The right edge is tested first so that a rectangle overhanging both sides is handled: x =
       -10 with width 200 ends at 190, past 100, and yields the full width. The sum is formed in 64
       bits because two int32 values could overflow. */
    if ((int64_t)rect.x + rect.width > image->width) {
        width = image->width - x;
    } else if (rect.x < 0) {
        /* Here x is negative and the width is not, so the plain int32 sum cannot overflow. The
           earlier check keeps it at 0 or above, and 0 gives an empty region. */
        width = rect.x + rect.width;
    }
    if ((int64_t)rect.y + rect.height > image->height) {
        height = image->height - y;
    } else if (rect.y < 0) {
        height = rect.y + rect.height;
    }
    /* An existing region is updated in place, which preserves its selected channel. A new one
       starts with 0, meaning no channel is selected. */
    if (image->roi) {
        image->roi->xOffset = x;
        image->roi->yOffset = y;
        image->roi->width = width;
        image->roi->height = height;
    } else {
        image->roi = icvCreateROI(0, x, y, width, height);
    }
}

void MvSetImageCOI(MvImage* image, int32_t coi)
{
    if (!image) {
        MV_ERROR(MV_ERR_NULL_HEADER, "MvSetImageCOI", "");
        return;
    }
    /* Channels are numbered from 1 and 0 clears the selection, so the channel count itself is a
       valid value. */
    if (coi < 0 || coi > image->nChannels) {
        MV_ERROR(MV_ERR_BAD_COI, "MvSetImageCOI", "");
        return;
    }
    /* Only the channel changes, and the rectangle is kept. Clearing the selection leaves the
       region attached. */
    if (image->roi) {
        image->roi->coi = coi;
    } else if (coi != 0) {
        /* The channel is stored in the region structure, so selecting one needs a region; it
           covers the whole image to leave addressing unchanged. Without a region, 0 is already the
           effective state and nothing is allocated. */
        image->roi = icvCreateROI(coi, 0, 0, image->width, image->height);
    }
}
