/*
 * Vision library: the focus-comparison record with its tiles, and the exposure step.
 *
 * Images of a focus sweep are scored on a grid of tiles by their edges; per image the best
 * tiles (best first, spread around the best one) are kept with their scores.
 */
#ifndef MV_FOCUS_H
#define MV_FOCUS_H

#include <stdint.h>

#include "MvArray.h"
#include "MvRoi.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MAX_IMAGES_FOR_FOCUS_COMPARISON 30
#define MAX_BINS 32
#define MV_FOCUS_KEPT_TILES 4
#define MV_FOCUS_POOL_SIZE (MAX_BINS * MAX_BINS)
/* Edge strength below which a pixel has no direction and is not counted. */
#define MV_FOCUS_EDGE_THRESHOLD 10

typedef struct MvFocusComparisonSequence {
    int32_t ImgCounter; /* images added so far */
    MvRoi* keptRois[MAX_IMAGES_FOR_FOCUS_COMPARISON][MV_FOCUS_KEPT_TILES]; /* best first */
    float keptScores[MAX_IMAGES_FOR_FOCUS_COMPARISON][MV_FOCUS_KEPT_TILES];
    int32_t imageScores[MAX_IMAGES_FOR_FOCUS_COMPARISON];
    int32_t bestTileImage;  /* image whose best tile scored highest so far */
    int32_t bestImage;      /* result of the evaluation, -1 when none */
    float bestTileScore;
    int32_t expectedHeight; /* size of the images as processed */
    int32_t expectedWidth;
    /* Per image i and tile q the mean edge strength x 256, at i * SideTilesNum^2 + q. */
    int32_t tileMeans[MAX_IMAGES_FOR_FOCUS_COMPARISON * MV_FOCUS_POOL_SIZE];
    int32_t reserved;
    int32_t SideTilesNum;   /* tiles per side: 1, 2, 4, 6 or 8 */
    int32_t halving;        /* 1: input images are processed at half size */
    int32_t gridCols;
    int32_t gridRows;
    int32_t tileHeight;
    int32_t tileWidth;
    int32_t keptTiles;      /* kept tiles per image */
    uint8_t edgeThreshold;
    MvRoi* pool[MV_FOCUS_POOL_SIZE]; /* scratch tiles of the image in hand */
} MvFocusComparisonSequence;

/* Record for input images of width x height; null when it cannot be taken. */
MvFocusComparisonSequence* MvCreateFocusComparisonSequence(int32_t width, int32_t height);
/* Releases the kept tiles of all images and restarts the counters. */
void MvFocusComparisonSequenceReset(MvFocusComparisonSequence* seq);
/* Reset, then release of the pool and of the record; clears the handle. */
void MvReleaseFocusComparisonSequence(MvFocusComparisonSequence** seq);

/* Adds an 8-bit grey image to the sequence: Sobel edges with their quantized directions,
 * thinned to their ridges, scored tile by tile; the image whose best tile scores highest is
 * remembered. Answers the image's index, -1 when its size does not match the sequence, or
 * ImgCounter - 1 after an error (no sequence, no image, full sequence). */
int32_t MvFocusComparisonSequenceAddImage(MvFocusComparisonSequence* a, const MvImage* src_img);
/* Scores every image by the mean of its tile values at the kept tile places of the image
 * with the best tile, and picks the first image with the highest score above 0. */
void MvFocusComparisonSequenceEvaluateScores(MvFocusComparisonSequence* a);
/* The image picked by the last evaluation, -1 when none. */
int32_t MvFocusComparisonSequenceGetBestScoreImageIndex(const MvFocusComparisonSequence* a);
/* The score of image i by the last evaluation; 0 for an index outside the images added. */
int32_t MvFocusComparisonSequenceGetScore(const MvFocusComparisonSequence* a, int32_t i);

/* Scores the n x n tiles of one image from its edge direction and strength images (8-bit,
 * one channel, same size), writes the tile means (grid order) and keeps up to keep tiles in
 * roiSlots / scoreSlots, best first. Null slots get a new ROI. */
void icvSetupFocusTiles(const MvImage* direction, const MvImage* strength, int32_t n,
                        int32_t keep, MvRoi** roiSlots, float* scoreSlots, int32_t* tileMeans,
                        MvFocusComparisonSequence* seq, uint8_t threshold);

/* Exposure correction from the counts of a 32-bin histogram (bins header with int32 counts)
 * over pixelCount pixels: 0 = right, negative = too much light. */
float icvEvalExposureStep(const void* bins, int32_t pixelCount);

#ifdef __cplusplus
}
#endif

#endif /* MV_FOCUS_H */
