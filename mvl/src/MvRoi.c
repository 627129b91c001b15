/* Turned regions of interest and run-length regions. */
#include "MvRoi.h"

#include <math.h>
#include <string.h>

#include "MvAlloc.h"
#include "MvError.h"
#include "MvInternal.h"
#include "MvLibrary.h"

/* Manages regions of interest that can be turned by an angle, together with the run-length regions
   and shape blocks they own, and reads their pixels out of 8-bit gray images. Copying clones the
   owned blocks, while converting the origin mode only shares the pointers, so the two kinds of
   result must be released differently. Extraction first runs the inside check, which reduces the
   ROI to a centre, a size and an angle and tests its corners, and then copies pixels using those
   numbers. Errors go to the library's error status, which several steps read back instead of a
   return value. */
MvRoi* MvCreateRoi(void)
{
    MvRoi* roi = MvAllocDeb(sizeof(MvRoi), __FILE__, __LINE__);
    if (!roi) {
        MV_ERROR(MV_ERR_ALLOC_FAILURE, "MvCreateRoi", "Roi Alloc Failure");
        return NULL;
    }
    memset(roi, 0, sizeof *roi);
    return roi;
}

/* Takes the address of the caller's pointer so that it can be set to NULL, which makes a second
   release through the same handle do nothing. */
void MvReleaseRegion(MvRegion** handle)
{
    if (!handle || !*handle) {
        return;
    }
    MvRegion* region = *handle;
    MvFreeDeb(region->runs, __FILE__, __LINE__);
    MvFreeDeb(region, __FILE__, __LINE__);
    *handle = NULL;
}

/* Duplicates the run array as well as the header, so the clone and the source can be released
   independently. A source with a positive runCount but no runs passes on its counts without an
   array. */
MvRegion* MvCloneRegion(const MvRegion* src)
{
    if (!src) {
        return NULL;
    }
    MvRegion* region = MvCallocDeb(1, (int32_t)sizeof(MvRegion), __FILE__, __LINE__);
    if (!region) {
        MV_ERROR(MV_ERR_ALLOC_FAILURE, "MvCloneRegion", "region alloc failure");
        return NULL;
    }
    region->runCount = src->runCount;
    region->width = src->width;
    region->height = src->height;
    region->area = src->area;
    if (src->runCount > 0 && src->runs) {
        size_t bytes = (size_t)src->runCount * sizeof(MvRegionRun);
        region->runs = MvAllocDeb(bytes, __FILE__, __LINE__);
        if (!region->runs) {
            MV_ERROR(MV_ERR_ALLOC_FAILURE, "MvCloneRegion", "region data alloc failure");
        } else {
            memcpy(region->runs, src->runs, bytes);
        }
    }
    /* This reads the library-wide status, not just the allocation above, so an error already
       standing on entry discards the clone too. The release sets region to NULL, and that is what
       the caller gets. */
    if (MvGetErrStatus() != 0) {
        MvReleaseRegion(&region);
    }
    return region;
}

/* Frees shape data as the given region type owns it. */
static void icvFreeShapeData(void* shape, int32_t regionType)
{
    if (!shape) {
        return;
    }
    /* The extended record keeps a pointer to a second block at byte 8. It has to be fetched and
       freed before the record that holds it; memcpy reads it without casting the untyped block. */
    if (regionType == MV_ROI_SHAPE_EXT) {
        void* inner;
        memcpy(&inner, (const char*)shape + 8, sizeof inner);
        MvFreeDeb(inner, __FILE__, __LINE__);
    }
    MvFreeDeb(shape, __FILE__, __LINE__);
}

/* Frees shapeData just for the two shape types; with other types the pointer is merely dropped. A
   ROI holding borrowed pointers must have them set to NULL first, as icvCheckRoiInside does. */
void MvReleaseRoi(MvRoi** handle)
{
    if (!handle || !*handle) {
        return;
    }
    MvRoi* roi = *handle;
    MvReleaseRegion(&roi->region);
    if (roi->regionType == MV_ROI_SHAPE || roi->regionType == MV_ROI_SHAPE_EXT) {
        icvFreeShapeData(roi->shapeData, roi->regionType);
    }
    roi->shapeData = NULL;
    MvFreeDeb(roi, __FILE__, __LINE__);
    *handle = NULL;
}

void MvCopyRoi(const MvRoi* src, MvRoi* dst)
{
    if (!src || !dst) {
        MV_ERROR(MV_ERR_INVALID_POINTER, "MvCopyRoi", "Invalid Roi Pointer");
        return;
    }
    /* Without this return the steps below would take the ROI's own blocks for shared ones and
       clear its pointers to them. */
    if (src == dst) {
        return;
    }
    /* Ownership: dst never ends up holding a block that src (or anyone) also owns. Blocks
     * that dst shares with src (after an origin-mode conversion) are src's and stay. */
    int32_t oldType = dst->regionType;
    int sharedShape = dst->shapeData != NULL && dst->shapeData == src->shapeData;
    int keepShape = oldType == MV_ROI_SHAPE_EXT && src->regionType == MV_ROI_SHAPE_EXT &&
                    !sharedShape;
    if (!keepShape) {
        /* The free must go by the old type, before regionType is overwritten, because the type
           decides whether there is an inner block to free as well. */
        if (!sharedShape && (oldType == MV_ROI_SHAPE || oldType == MV_ROI_SHAPE_EXT)) {
            icvFreeShapeData(dst->shapeData, oldType);
        }
        dst->shapeData = NULL;
    }

    dst->reserved = src->reserved;
    dst->x = src->x;
    dst->y = src->y;
    dst->width = src->width;
    dst->height = src->height;
    dst->angle = src->angle;
    dst->originMode = src->originMode;
    dst->regionType = src->regionType;

    /* A region shared with src is only forgotten here, never freed, since the clone below still
       reads it. */
    if (dst->region && dst->region != src->region) {
        MvReleaseRegion(&dst->region);
    }
    dst->region = NULL;
    if (src->region) {
        dst->region = MvCloneRegion(src->region);
    }

    if (src->regionType == MV_ROI_SHAPE && src->shapeData) {
        void* shape = MvAllocDeb(MV_ROI_SHAPE_RECORD_SIZE, __FILE__, __LINE__);
        /* The status also catches a failed region clone above. By now the plain fields are already
           copied, and as the function returns nothing, callers learn of the failure from
           MvGetErrStatus. */
        if (!shape || MvGetErrStatus() != 0) {
            MvFreeDeb(shape, __FILE__, __LINE__);
            MV_ERROR(MV_ERR_INNER, "MvCopyRoi", "Inner function failed.");
            return;
        }
        memcpy(shape, src->shapeData, MV_ROI_SHAPE_RECORD_SIZE);
        dst->shapeData = shape;
    }
}

/* Moves the reference point to the centre, keeping size and angle. An unknown origin mode gives -2
   and leaves dst untouched. Otherwise the whole struct is assigned, so dst borrows src's region
   and shape data, and pointers it held before are overwritten without being freed. */
int32_t MvConvertRoiOriginMode(const MvRoi* src, MvRoi* dst)
{
    if (!dst) {
        MV_ERROR(MV_ERR_NULL_POINTER, "MvConvertRoiOriginMode", "roi null pointer");
        return 0;
    }
    if (!src) {
        MV_ERROR(MV_ERR_INVALID_POINTER, "MvConvertRoiOriginMode", "Invalid Roi Pointer");
        return -2;
    }
    int32_t mode = src->originMode;
    if (mode != MV_ROI_ORIGIN_CORNER && mode != MV_ROI_ORIGIN_CENTER &&
        mode != MV_ROI_ORIGIN_LEFT_MIDDLE) {
        return -2;
    }
    *dst = *src;
    if (mode == MV_ROI_ORIGIN_CENTER) {
        return 0;
    }
    /* The centre is the reference point plus half the width along the turned x axis and half the
       height along the turned y axis. A corner at (100, 50) with size 40 x 20 gives (120, 60) at
       angle 0 and (90, 70) at a quarter turn. From the left middle the height term drops out. */
    float s = icvSinf(src->angle);
    float c = icvCosf(src->angle);
    float halfWidth = (float)src->width * 0.5f;
    float halfHeight = (float)src->height * 0.5f;
    float cx;
    float cy;
    if (mode == MV_ROI_ORIGIN_CORNER) {
        cx = (float)src->x + halfWidth * c - halfHeight * s;
        cy = (float)src->y + halfWidth * s + halfHeight * c;
    } else {
        cx = (float)src->x + halfWidth * c;
        cy = (float)src->y + halfWidth * s;
    }
    dst->x = icvRoundToInt(cx);
    dst->y = icvRoundToInt(cy);
    dst->originMode = MV_ROI_ORIGIN_CENTER;
    return 0;
}

/* Lower whole number of v / 1024. */
static int64_t icvFloorShift10(int64_t v)
{
    /* Division truncates towards zero, so a negative value has its magnitude rounded up instead:
       -1 gives -1, -1024 gives -1 and -1025 gives -2. */
    return v >= 0 ? v / 1024 : -((-v + 1023) / 1024);
}

/* Centre and extent of a ROI as the inside check sees them. */
typedef struct icvRoiFrame {
    int32_t cx;
    int32_t cy;
    int32_t width;
    int32_t height;
    float angle;
} icvRoiFrame;

/* The check of MvCheckRoiInsideImage; on 0 the frame of the ROI is filled in. */
static int32_t icvCheckRoiInside(const MvImage* image, const MvRoi* roi, const char* func,
                                 icvRoiFrame* frame)
{
    if (!roi) {
        MV_ERROR(MV_ERR_INVALID_POINTER, func, "Invalid Roi Pointer");
        return -1;
    }
    if (!image) {
        MV_ERROR(MV_ERR_INVALID_POINTER, func, "input image null pointer");
        return -1;
    }
    MvRoi* temp = MvCreateRoi();
    if (!temp) {
        MV_ERROR(MV_ERR_INNER, func, "Inner function failed.");
        return -1;
    }
    int32_t converted = 0;
    /* A centred ROI is deep-copied, so releasing temp frees blocks of its own; a converted one
       holds borrowed pointers that must be cleared before the release. */
    if (roi->originMode == MV_ROI_ORIGIN_CENTER) {
        MvCopyRoi(roi, temp);
    } else {
        converted = MvConvertRoiOriginMode(roi, temp);
        /* The conversion shares region and shape data with the caller's ROI: not ours. */
        temp->region = NULL;
        temp->shapeData = NULL;
    }
    frame->cx = temp->x;
    frame->cy = temp->y;
    frame->width = temp->width;
    frame->height = temp->height;
    frame->angle = temp->angle;
    MvReleaseRoi(&temp);
    /* MvCopyRoi has no return value, so its failure shows up only here. */
    if (MvGetErrStatus() != 0) {
        MV_ERROR(MV_ERR_INNER, func, "Inner function failed.");
        return -1;
    }
    if (converted != 0) {
        return -1;
    }

    /* Whole degrees from the angle; the tables cover one turn. */
    float degrees = frame->angle * 57.295776f;
    if (!isfinite(degrees)) {
        return -1;
    }
    /* Negative angles gain a turn before rounding: -90 becomes 270. The remainder folds 359.7,
       which rounds to 360, back to 0, and the correction below handles angles under -360, such as
       -450, which ends at 270. */
    int32_t index = icvRoundToInt(degrees < 0 ? degrees + 360.0f : degrees) % 360;
    if (index < 0) {
        index += 360;
    }
    const MvLibraryState* state = MvGetLibraryState();
    int64_t C = state->cosTable[index];
    int64_t S = state->sinTable[index];

    int64_t w = frame->width;
    int64_t h = frame->height;
    int64_t hw = icvFloorShift10(w * 512); /* w / 2, rounded down */
    int64_t hh = icvFloorShift10(h * 512);
    /* The corners are inclusive pixel offsets, so the far side is one less than the remaining
       size. Width 5 spans -2 to 2, width 4 spans -2 to 1. */
    int64_t xr = w - hw - 1;
    int64_t yb = h - hh - 1;
    const int64_t corners[4][2] = {{-hw, -hh}, {xr, -hh}, {xr, yb}, {-hw, yb}};
    for (int i = 0; i < 4; i++) {
        int64_t dx = corners[i][0];
        int64_t dy = corners[i][1];
        /* The table values act as sine and cosine times 1024, hence the shift after each rotation.
           Flooring keeps rounding in one direction on both sides of the centre. */
        int64_t x = frame->cx + icvFloorShift10(dx * C - dy * S);
        int64_t y = frame->cy + icvFloorShift10(dx * S + dy * C);
        if (x < 0 || x >= image->width || y < 0 || y >= image->height) {
            return -1;
        }
    }
    return 0;
}

/* Returns 0 when all four turned corners lie in the image, else -1. A corner outside is a plain
   answer and raises no error, unlike a null pointer. */
int32_t MvCheckRoiInsideImage(const MvImage* image, const MvRoi* roi)
{
    icvRoiFrame frame;
    return icvCheckRoiInside(image, roi, "MvCheckRoiInsideImage", &frame);
}

/* The extraction loops count one byte per pixel, so both images have to pass this before they are
   touched. */
static int icvIsGray8(const MvImage* image)
{
    return MV_IS_IMAGE(image) && image->depth == MV_DEPTH_8U && image->nChannels == 1;
}

/* Writes the ROI as w x h pixels at the top left of dst. A turn other than 0, 90, 180 or 270, or
   an empty ROI, returns 0 with dst unchanged, so 0 alone does not mean that pixels were written. */
int32_t icvExtractRoiRightAngle(const MvImage* src, const MvRoi* roi, MvImage* dst,
                                int32_t turn)
{
    if (!src || !dst) {
        MV_ERROR(MV_ERR_INVALID_POINTER, "icvExtractRoiRightAngle", "input image null pointer");
        return -1;
    }
    icvRoiFrame frame;
    if (icvCheckRoiInside(src, roi, "icvExtractRoiRightAngle", &frame) != 0) {
        return -1;
    }
    if (turn != 0 && turn != 90 && turn != 180 && turn != 270) {
        return 0;
    }
    if (!icvIsGray8(src) || !icvIsGray8(dst)) {
        MV_ERROR(MV_ERR_BAD_ARG, "icvExtractRoiRightAngle", "Bad image header");
        return -1;
    }
    int32_t w = frame.width;
    int32_t h = frame.height;
    int32_t cx = frame.cx;
    int32_t cy = frame.cy;
    if (w <= 0 || h <= 0) {
        return 0;
    }
    /* The block read from the source: w x h for 0 and 180, h x w for 90 and 270. The inside
     * check places corners by the ROI's angle, which need not match the turn asked for, and
     * for even sizes it spans other rows than the ones read; so the block itself must fit,
     * as must the h rows of w pixels written. */
    int sideways = turn == 90 || turn == 270;
    /* Computed in 64 bits so that extreme centres cannot overflow. With cx 50, w 40 and h 20, a
       sideways block covers columns 40 to 59. */
    int64_t left = (int64_t)cx - (sideways ? h : w) / 2;
    int64_t top = (int64_t)cy - (sideways ? w : h) / 2;
    int64_t right = left + (sideways ? h : w);
    int64_t bottom = top + (sideways ? w : h);
    if (left < 0 || top < 0 || right > src->width || bottom > src->height || dst->width < w ||
        dst->height < h) {
        return -1;
    }
    const uint8_t* s = (const uint8_t*)src->imageData;
    uint8_t* d = (uint8_t*)dst->imageData;
    ptrdiff_t ss = src->widthStep;
    ptrdiff_t ds = dst->widthStep;
    switch (turn) {
    case 0:
        for (int32_t i = 0; i < h; i++) {
            memcpy(d + i * ds, s + (top + i) * ss + left, (size_t)w);
        }
        break;
    case 90:
        for (int32_t i = 0; i < h; i++) {
            for (int32_t j = 0; j < w; j++) {
                /* Output row i is a source column read downwards, starting from the rightmost:
                   with h 2, row 0 comes from column 1 of the block. */
                d[i * ds + j] = s[(top + j) * ss + left + h - 1 - i];
            }
        }
        break;
    case 180:
        for (int32_t i = 0; i < h; i++) {
            for (int32_t j = 0; j < w; j++) {
                /* Reads forwards and writes backwards, so the first source pixel lands in the last
                   output position. */
                d[(h - 1 - i) * ds + (w - 1 - j)] = s[(top + i) * ss + left + j];
            }
        }
        break;
    default: /* 270 */
        for (int32_t i = 0; i < h; i++) {
            for (int32_t j = 0; j < w; j++) {
                /* The mirror case of 90: output row 0 is the leftmost source column, read from the
                   bottom up. */
                d[i * ds + j] = s[(top + w - 1 - j) * ss + left + i];
            }
        }
        break;
    }
    return 0;
}
