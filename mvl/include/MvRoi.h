/*
 * Vision library: turned regions of interest and run-length regions.
 */
#ifndef MV_ROI_H
#define MV_ROI_H

#include <stdint.h>

#include "MvArray.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Origin modes: what (x, y) of a region of interest names. */
#define MV_ROI_ORIGIN_CORNER 0 /* the turned top-left corner */
#define MV_ROI_ORIGIN_CENTER 1
#define MV_ROI_ORIGIN_LEFT_MIDDLE 2

/* Region types. Types 2 and 3 carry shape data owned by the ROI: type 2 a record of three
 * 8-byte words, type 3 a record whose second word points to a further block. */
#define MV_ROI_RECTANGLE 0
#define MV_ROI_ELLIPSE 1
#define MV_ROI_SHAPE 2
#define MV_ROI_SHAPE_EXT 3
#define MV_ROI_SHAPE_RECORD_SIZE 24

typedef struct MvRegionRun {
    int32_t row;
    int32_t firstCol;
    int32_t lastCol; /* inclusive */
} MvRegionRun;

typedef struct MvRegion {
    int32_t runCount;
    int32_t width;  /* bounding rectangle */
    int32_t height;
    int32_t area;   /* pixels covered */
    MvRegionRun* runs;
} MvRegion;

typedef struct MvRoi {
    int32_t reserved;
    int32_t x;
    int32_t y;
    int32_t width;
    int32_t height;
    float angle;        /* radians; (dx, dy) lands at (dx*cos - dy*sin, dx*sin + dy*cos) */
    int32_t originMode; /* MV_ROI_ORIGIN_* */
    int32_t regionType; /* MV_ROI_RECTANGLE ... MV_ROI_SHAPE_EXT */
    MvRegion* region;   /* owned run-length region, or null */
    void* shapeData;    /* owned shape data of types 2 and 3, or null */
} MvRoi;

MvRoi* MvCreateRoi(void);
/* Copies src into dst; dst gets its own region and type-2 shape record. */
void MvCopyRoi(const MvRoi* src, MvRoi* dst);
void MvReleaseRoi(MvRoi** roi);
void MvReleaseRegion(MvRegion** region);
MvRegion* MvCloneRegion(const MvRegion* region);

/* Writes src as a centre-mode ROI into dst. dst shares src's region and shape data, so it
 * must not be released with MvReleaseRoi while src still uses them. Answers 0, or -2 for an
 * unknown origin mode (dst untouched). */
int32_t MvConvertRoiOriginMode(const MvRoi* src, MvRoi* dst);

/* 0 when the four corners of the turned region lie inside the image, -1 otherwise. */
int32_t MvCheckRoiInsideImage(const MvImage* image, const MvRoi* roi);

/* Copies the region of a right-angle turn (0, 90, 180 or 270 degrees) out of an 8-bit
 * one-channel image into dst (ROI width x height). 0 = done or not a right angle,
 * -1 = region not inside the image or not fitting the destination. */
int32_t icvExtractRoiRightAngle(const MvImage* src, const MvRoi* roi, MvImage* dst,
                                int32_t turn);

#ifdef __cplusplus
}
#endif

#endif /* MV_ROI_H */
