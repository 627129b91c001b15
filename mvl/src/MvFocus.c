/* The focus-comparison record and the tile scoring of one image. */
#include <string.h>

#include "MvAlloc.h"
#include "MvError.h"
#include "MvFocus.h"
#include "MvInternal.h"
#include "MvKernel.h"
#include "MvLibrary.h"

/* Sets up the record that ranks same-sized grey images by sharpness, deriving working size and
   tile grid from the image size. Images then go in one at a time through
   MvFocusComparisonSequenceAddImage, which turns each into thinned edge strengths, stores a mean
   strength per tile and keeps copies of its best tiles. MvFocusComparisonSequenceEvaluateScores
   must run after the last addition, since it fills the scores and the winning index that the two
   getters return. Reset empties the record for another series of the same size, and
   MvReleaseFocusComparisonSequence frees it. Returns NULL when the record cannot be allocated. */
MvFocusComparisonSequence* MvCreateFocusComparisonSequence(int32_t width, int32_t height)
{
    MvFocusComparisonSequence* seq =
        MvAllocDeb(sizeof(MvFocusComparisonSequence), __FILE__, __LINE__);
    if (!seq) {
        MV_ERROR(MV_ERR_ALLOC_FAILURE, "MvCreateFocusComparisonSequence",
                 "Focus comparison struct alloc failed");
        return NULL;
    }
    memset(seq, 0, sizeof *seq);
    seq->reserved = 2;
    seq->SideTilesNum = 8;
    /* Both sides must reach 512 for halving, so the working image is at least 256 x 256 and keeps
       8 tiles per side. For example 1024 x 768 works at 512 x 384 with 64 x 48 tiles, while 640 x
       480 is not halved and gets 80 x 60 tiles. */
    if (width > 511 && height > 511) {
        seq->halving = 1;
        seq->expectedHeight = height / 2;
        seq->expectedWidth = width / 2;
    } else {
        seq->halving = 0;
        seq->expectedHeight = height;
        seq->expectedWidth = width;
        int32_t c;
        /* The first step needs both sides above 255, the later ones just one side. An image of 200
           x 100 therefore gets 6 tiles per side, each 33 x 16 after integer division. */
        if (width > 255 && height > 255) {
            c = 8;
        } else if (width > 191 || height > 191) {
            c = 6;
        } else if (width > 127 || height > 127) {
            c = 4;
        } else if (width > 63 || height > 63) {
            c = 2;
        } else {
            c = 1;
        }
        seq->SideTilesNum = c;
    }
    int32_t n = seq->SideTilesNum;
    seq->gridCols = seq->gridRows = n;
    seq->keptTiles = n == 1 ? 1 : MV_FOCUS_KEPT_TILES;
    seq->tileHeight = seq->expectedHeight / n;
    seq->tileWidth = seq->expectedWidth / n;
    seq->bestTileScore = 0.0f;
    seq->edgeThreshold = MV_FOCUS_EDGE_THRESHOLD;
    seq->bestTileImage = 0;
    seq->bestImage = -1;
    /* The pool holds one rectangle per grid tile and is rewritten for each added image; it lives
       as long as the record. A failed creation is not reported here but caught by the NULL check
       in icvSetupFocusTiles. */
    for (int32_t i = 0; i < MV_FOCUS_POOL_SIZE; i++) {
        seq->pool[i] = MvCreateRoi();
    }
    MvFocusComparisonSequenceReset(seq);
    return seq;
}

/* Drops the images but keeps the sizes, the grid, the threshold and the pool, so images of the
   same size can be added again. On a new record the counter is 0 and the release loop does
   nothing. Old tile means and image scores stay in memory; the counter hides them until they are
   overwritten. */
void MvFocusComparisonSequenceReset(MvFocusComparisonSequence* seq)
{
    if (!MV_ASSERT(seq != NULL, "MvFocusComparisonSequenceReset")) {
        return;
    }
    /* The counter bounds the walk even if a caller broke it. */
    int32_t images = seq->ImgCounter;
    if (images > MAX_IMAGES_FOR_FOCUS_COMPARISON) {
        images = MAX_IMAGES_FOR_FOCUS_COMPARISON;
    }
    int32_t kept = seq->keptTiles;
    if (kept > MV_FOCUS_KEPT_TILES) {
        kept = MV_FOCUS_KEPT_TILES;
    }
    for (int32_t i = 0; i < images; i++) {
        for (int32_t j = 0; j < kept; j++) {
            /* icvSetupFocusTiles creates a rectangle just where a slot is NULL, so a slot must not
               keep a stale pointer after this. */
            MvReleaseRoi(&seq->keptRois[i][j]);
        }
    }
    seq->ImgCounter = 0;
    seq->bestTileScore = 0.0f;
    seq->bestTileImage = 0;
    seq->bestImage = -1;
}

/* Accepts a NULL handle or a handle to NULL. Kept rectangles go first through the reset, which
   needs the counter still intact; the pool is released separately because a reset leaves it alone.
   The caller's pointer is cleared at the end. */
void MvReleaseFocusComparisonSequence(MvFocusComparisonSequence** handle)
{
    if (!handle || !*handle) {
        return;
    }
    MvFocusComparisonSequence* seq = *handle;
    MvFocusComparisonSequenceReset(seq);
    for (int32_t i = 0; i < MV_FOCUS_POOL_SIZE; i++) {
        MvReleaseRoi(&seq->pool[i]);
    }
    MvFreeDeb(seq, __FILE__, __LINE__);
    *handle = NULL;
}

/* Classes of edge direction counted per tile. */
#define ICV_FOCUS_CLASSES 16
/* Pixels per step of the row loops: the fixed length lets them vectorize; the rest of a row
 * runs pixel by pixel with the same sums. */
#define ICV_FOCUS_BLOCK 32

/* Totals over the strong pixels of one tile, those at or above the threshold. The class counts add
   up to count, because every strong pixel falls into exactly one class. */
typedef struct IcvTileStats {
    uint64_t sum;
    uint32_t count;
    uint32_t classes[ICV_FOCUS_CLASSES];
} IcvTileStats;

/* One block: byte rows of masked strengths and classes (16 = not strong) are built first,
 * then summed and counted per class in narrow counters that cannot overflow in a block. */
MV_ROW_FN void icvFocusBlock(const uint8_t* dir, const uint8_t* str, uint8_t threshold,
                             IcvTileStats* st)
{
    uint8_t cls[ICV_FOCUS_BLOCK];
    uint8_t strong[ICV_FOCUS_BLOCK];
    for (int32_t x = 0; x < ICV_FOCUS_BLOCK; x++) {
        /* A full or empty byte mask replaces a branch, so weak pixels add 0 to the sum and get
           class 16, which no class counter below matches. */
        const uint8_t mask = str[x] >= threshold ? 0xFF : 0;
        strong[x] = str[x] & mask;
        /* Shifting left in 8 bits drops the top bit, so directions half a turn apart share a
           class. 45 degrees is stored as 31 and 225 degrees as 159; both give class 3. The result
           equals (d & 127) >> 3 in the pixel loop of icvFocusTileStats, and the two forms must
           stay in step. */
        const uint8_t c = (uint8_t)((uint8_t)(dir[x] << 1) >> 4);
        cls[x] = (uint8_t)((c & mask) | (ICV_FOCUS_CLASSES & (uint8_t)~mask));
    }
    /* The largest block sum is 32 * 255 = 8160, which fits 16 bits, and a class can have at most
       32 hits, which fits the 8-bit counter below. */
    uint16_t s = 0;
    for (int32_t x = 0; x < ICV_FOCUS_BLOCK; x++) {
        s += strong[x];
    }
    st->sum += s;
    for (int32_t k = 0; k < ICV_FOCUS_CLASSES; k++) {
        uint8_t hits = 0;
        for (int32_t x = 0; x < ICV_FOCUS_BLOCK; x++) {
            hits += cls[x] == k;
        }
        st->classes[k] += hits;
        st->count += hits;
    }
}

/* Gathers the totals over columns x0 to x1 - 1 and rows y0 to y1 - 1. An empty range, as very
   small tiles produce, leaves all totals at zero. */
MV_KERNEL static void icvFocusTileStats(const uint8_t* dir, int32_t dirStep, const uint8_t* str,
                                        int32_t strStep, int32_t x0, int32_t x1, int32_t y0,
                                        int32_t y1, uint8_t threshold, IcvTileStats* st)
{
    memset(st, 0, sizeof *st);
    for (int32_t y = y0; y < y1; y++) {
        const uint8_t* d = MV_CROW(uint8_t, dir, dirStep, y);
        const uint8_t* s = MV_CROW(uint8_t, str, strStep, y);
        int32_t x = x0;
        for (; x + ICV_FOCUS_BLOCK <= x1; x += ICV_FOCUS_BLOCK) {
            icvFocusBlock(d + x, s + x, threshold, st);
        }
        for (; x < x1; x++) {
            if (s[x] >= threshold) {
                st->sum += s[x];
                st->count++;
                st->classes[(d[x] & 127u) >> 3]++;
            }
        }
    }
}

static int icvIsGray8Image(const MvImage* image)
{
    return MV_IS_IMAGE(image) && image->depth == MV_DEPTH_8U && image->nChannels == 1;
}

/* Scores the n x n tiles of one image from its directions and thinned strengths. A mean goes to
   tileMeans for every tile in grid order, while rectangles and scores of up to keep tiles go to
   the slots, best first. Slots that are not filled are left as the caller set them, so the caller
   must clear the scores beforehand. */
void icvSetupFocusTiles(const MvImage* direction, const MvImage* strength, int32_t n,
                        int32_t keep, MvRoi** roiSlots, float* scoreSlots, int32_t* tileMeans,
                        MvFocusComparisonSequence* seq, uint8_t threshold)
{
    static const char func[] = "icvSetupFocusTiles";
    if (!MV_ASSERT(seq != NULL, func) || !MV_ASSERT(n >= 1 && n <= MAX_BINS, func) ||
        !MV_ASSERT(keep >= 1 && keep <= MV_FOCUS_KEPT_TILES, func) ||
        !MV_ASSERT(roiSlots != NULL && scoreSlots != NULL && tileMeans != NULL, func) ||
        !MV_ASSERT(icvIsGray8Image(direction) && icvIsGray8Image(strength), func)) {
        return;
    }
    MvMat dirStub, strStub;
    const MvMat* dir = MvGetMat(direction, &dirStub, NULL, 0);
    const MvMat* str = MvGetMat(strength, &strStub, NULL, 0);
    if (!dir || !str || MvGetErrStatus() < 0) {
        MV_ERROR(MV_ERR_INNER, func, "Inner function failed.");
        return;
    }
    const int32_t W = str->cols, H = str->rows;
    if (!MV_ASSERT(dir->cols == W && dir->rows == H, func)) {
        return;
    }
    /* Integer division leaves the remainder outside the grid: with W = 200 and n = 6 the tiles are
       33 wide and the last 2 columns belong to no tile. */
    const int32_t tw = W / n, th = H / n;
    const int32_t tiles = n * n;
    MvRoi* sorted[MV_FOCUS_POOL_SIZE];
    float scores[MV_FOCUS_POOL_SIZE];

    for (int32_t ty = 0; ty < n; ty++) {
        for (int32_t tx = 0; tx < n; tx++) {
            const int32_t q = ty * n + tx;
            const int32_t x = tx * tw, y = ty * th;
            MvRoi* roi = seq->pool[q];
            if (!MV_ASSERT(roi != NULL, func)) {
                return;
            }
            roi->x = x;
            roi->y = y;
            roi->width = tw;
            roi->height = th;
            /* The last row and column of each tile and the image border stay out. */
            int32_t y0 = y > 1 ? y : 1, y1 = y + th - 1 < H - 2 ? y + th - 1 : H - 2;
            /* The upper bound is exclusive. With W = 512 and 64-pixel tiles the first tile covers
               columns 1 to 62 and the last one columns 448 to 509. */
            int32_t x0 = x > 1 ? x : 1, x1 = x + tw - 1 < W - 2 ? x + tw - 1 : W - 2;
            IcvTileStats st;
            icvFocusTileStats(dir->data.ptr, dir->step, str->data.ptr, str->step, x0, x1, y0,
                              y1, threshold, &st);
            /* The mean strength is kept in 1/256 steps, so integer division loses little: a sum of
               5000 over 60 pixels gives 21333, about 83.3. A tile without strong pixels gets 0,
               which also avoids dividing by zero. */
            tileMeans[q] = st.count > 0 ? (int32_t)(st.sum * 256u / st.count) : 0;
            float value;
            /* With 40 or fewer strong pixels a tile gets a tiny fixed value, below that of any
               tile with more. It stays above zero so that the centre weight still orders such
               tiles. */
            if (st.count <= 40) {
                value = 0.00625f;
            } else {
                uint32_t m = 0, s = 0;
                for (int32_t k = 0; k < ICV_FOCUS_CLASSES; k++) {
                    m = st.classes[k] > m ? st.classes[k] : m;
                    s += st.classes[k];
                }
                /* The factors 16 and 0.0625 cancel, leaving the share of the commonest class times
                   count + 1. With 100 strong pixels, 50 of them in one class, the value is 50.5;
                   the same count spread evenly over the classes scores far less. */
                value = (float)m * 16.0f / (float)s * (float)(st.count + 1) * 0.0625f;
            }
            /* Distance is measured from the tile's top-left corner in units of the grid. With n =
               8, tile (4, 4) has weight 1, tile (0, 0) has 0.5 and tile (7, 7) about 0.72, so the
               weight never turns a score negative. */
            float dy = 0.5f - (float)ty / (float)n;
            float dx = 0.5f - (float)tx / (float)n;
            float weight = 1.0f - dy * dy - dx * dx;
            scores[q] = weight * value;
            sorted[q] = roi;
        }
    }

    /* Descending; a pair is swapped only when the first is smaller, so ties keep grid order. */
    for (int32_t pass = 0; pass < tiles - 1; pass++) {
        /* Each pass moves the smallest remaining score to the end, so the next pass can stop one
           earlier. Only the local pointer array is reordered; the pool stays in grid order. */
        for (int32_t i = 0; i < tiles - 1 - pass; i++) {
            if (scores[i] < scores[i + 1]) {
                float s = scores[i];
                scores[i] = scores[i + 1];
                scores[i + 1] = s;
                MvRoi* r = sorted[i];
                sorted[i] = sorted[i + 1];
                sorted[i + 1] = r;
            }
        }
    }

    int32_t taken = 0;
    if (n <= 2) {
        /* Small grids keep their best n tiles without the distance rule. */
        for (; taken < n && taken < keep; taken++) {
            if (!roiSlots[taken]) {
                roiSlots[taken] = MvCreateRoi();
            }
            /* The rectangle is copied because the pool entry is overwritten when the next image is
               scored. */
            MvCopyRoi(sorted[taken], roiSlots[taken]);
            scoreSlots[taken] = scores[taken];
        }
        return;
    }
    /* The squared distance from the best tile may be at most eight tile areas. For 512 x 384 and n
       = 8 the limit is 24576: a tile 128 across and 48 down (18688) is kept, one 128 across and 96
       down (25600) is skipped. 64-bit arithmetic keeps the product from overflowing. */
    const int64_t limit = (int64_t)W * H * 8 / tiles;
    const int32_t bx = sorted[0]->x, by = sorted[0]->y;
    /* The best tile is at distance 0 from itself and so always fills the first slot. When too few
       tiles lie close enough, the remaining slots stay empty. */
    for (int32_t i = 0; i < tiles && taken < keep; i++) {
        int64_t ddx = sorted[i]->x - bx, ddy = sorted[i]->y - by;
        if (ddx * ddx + ddy * ddy > limit) {
            continue;
        }
        if (!roiSlots[taken]) {
            roiSlots[taken] = MvCreateRoi();
        }
        MvCopyRoi(sorted[i], roiSlots[taken]);
        scoreSlots[taken] = scores[i];
        taken++;
    }
}

/* 1 / 0.0175 scaled by 1024: the slope index of the arctangent table in 1/1024 steps. */
#define ICV_FOCUS_SLOPE_SCALE 58514
/* Slopes from here on (|gy / gx| at or beyond the table's end) are taken as vertical. */
#define ICV_FOCUS_SLOPE_LIMIT 1116337

/* Direction of the gradient (Gx, Gy) in [0, 360) degrees, quantized to 0..254. */
static uint8_t icvEdgeDirection(int32_t Gx, int32_t Gy, const uint8_t* atanTable)
{
    const int32_t gx = Gx >> 2, gy = Gy >> 2;
    int32_t degrees;
    /* The shift rounds down, so gx is 0 for Gx from 0 to 3. This case must come first, as the
       slope below divides by gx. */
    if (gx == 0) {
        if (Gy >= 0 && Gy < 4) {
            return 0;
        }
        degrees = Gy > 0 ? 90 : 270;
    } else {
        /* After the shift by 2, gy lies within -255 to 255, so the product stays below 15 million
           and fits 32 bits. Equal gx and gy give 58514, which rounds to table index 57, a slope of
           0.9975. */
        const int32_t q = gy * ICV_FOCUS_SLOPE_SCALE / gx;
        const int32_t slope = q < 0 ? -q : q;
        /* Slopes below the limit round to index 1090 at most, so this check also keeps the table
           access in range. */
        if (slope >= ICV_FOCUS_SLOPE_LIMIT) {
            degrees = Gy >= 0 ? 90 : 270;
        } else {
            const int32_t a = atanTable[(slope + 512) >> 10];
            if (gx > 0) {
                /* The modulo matters for a = 0 with a negative gy: without it, 360 degrees would
                   become 255, outside the documented range. */
                degrees = gy >= 0 ? a : (360 - a) % 360;
            } else {
                degrees = gy >= 0 ? 180 - a : 180 + a;
            }
        }
    }
    return (uint8_t)(degrees * 255 / 360);
}

/* Sobel strengths and directions of the interior of a W x H grey image, the border rows and
 * columns repeating their inner neighbours. */
static void icvFocusEdges(const uint8_t* src, int32_t srcStep, int32_t W, int32_t H,
                          uint8_t threshold, uint8_t* mag, uint8_t* dir)
{
    const uint8_t* atanTable = MvGetLibraryState()->atanTable;
    for (int32_t y = 1; y < H - 1; y++) {
        const uint8_t* t = src + (int64_t)(y - 1) * srcStep;
        const uint8_t* m = src + (int64_t)y * srcStep;
        const uint8_t* b = src + (int64_t)(y + 1) * srcStep;
        for (int32_t x = 1; x < W - 1; x++) {
            const int32_t Gy = (b[x - 1] + 2 * b[x] + b[x + 1]) - (t[x - 1] + 2 * t[x] + t[x + 1]);
            const int32_t Gx = (t[x + 1] + 2 * m[x + 1] + b[x + 1]) - (t[x - 1] + 2 * m[x - 1] + b[x - 1]);
            int32_t ay = Gy >> 2, ax = Gx >> 2;
            ay = ay < 0 ? -ay : ay;
            ax = ax < 0 ? -ax : ax;
            /* The larger of the two quartered components serves as strength, without a square
               root. A Sobel sum reaches at most 4 * 255 = 1020 in size, so a quarter of it fits a
               byte. */
            const int32_t strength = ay > ax ? ay : ax;
            const int64_t at = (int64_t)y * W + x;
            mag[at] = (uint8_t)(strength > 255 ? 255 : strength);
            dir[at] = strength < threshold ? 0 : icvEdgeDirection(Gx, Gy, atanTable);
        }
    }
    /* Columns are filled before rows, so that the row copies below also carry the corner pixels.
       Both steps need at least 3 rows and columns, which MvFocusComparisonSequenceAddImage checks
       before calling. */
    for (int32_t y = 1; y < H - 1; y++) {
        const int64_t row = (int64_t)y * W;
        mag[row] = mag[row + 1];
        dir[row] = dir[row + 1];
        mag[row + W - 1] = mag[row + W - 2];
        dir[row + W - 1] = dir[row + W - 2];
    }
    memcpy(mag, mag + W, (size_t)W);
    memcpy(dir, dir + W, (size_t)W);
    memcpy(mag + (int64_t)(H - 1) * W, mag + (int64_t)(H - 2) * W, (size_t)W);
    memcpy(dir + (int64_t)(H - 1) * W, dir + (int64_t)(H - 2) * W, (size_t)W);
}

/* Keeps the strengths that are ridges across their edge direction; the first and last rows
 * are cleared. Neighbours outside the image repeat the border. */
static void icvFocusThin(const uint8_t* mag, const uint8_t* dir, int32_t W, int32_t H,
                         uint8_t threshold, uint8_t* out)
{
    static const int32_t offsets[4][2] = {{1, 0}, {1, 1}, {0, 1}, {1, -1}}; /* (dx, dy) */
    memset(out, 0, (size_t)W * (size_t)H);
    for (int32_t y = 1; y < H - 1; y++) {
        for (int32_t x = 0; x < W; x++) {
            const int64_t at = (int64_t)y * W + x;
            const uint8_t s = mag[at];
            if (s < threshold) {
                continue;
            }
            /* Adding 15 centres the sectors on the multiples of 45 degrees, and the later & 3
               merges opposite directions. Direction 63 (90 degrees) gives 78 >> 5 = 2, so the
               pixels above and below are compared; direction 240 wraps to 0 and compares left and
               right. */
            const int32_t cls = ((dir[at] + 15) % 255) >> 5;
            const int32_t dx = offsets[cls & 3][0], dy = offsets[cls & 3][1];
            int32_t x1 = x + dx, y1 = y + dy, x2 = x - dx, y2 = y - dy;
            /* Just x needs clamping, because y runs from 1 to H - 2 and moves by at most one row. */
            x1 = x1 < 0 ? 0 : (x1 >= W ? W - 1 : x1);
            x2 = x2 < 0 ? 0 : (x2 >= W ? W - 1 : x2);
            /* A pixel must be strictly stronger than both neighbours, so equal neighbours across
               the edge are both dropped. In the first or last column a sideways neighbour is
               clamped to the pixel itself, which drops it too. */
            if (mag[(int64_t)y1 * W + x1] >= s || mag[(int64_t)y2 * W + x2] >= s) {
                continue;
            }
            out[at] = s;
        }
    }
}

/* Returns the index of the added image. A size mismatch or a NULL record returns -1; the other
   early exits return the last index already stored, which is -1 while the record is empty. None of
   these exits changes the counter. */
int32_t MvFocusComparisonSequenceAddImage(MvFocusComparisonSequence* a, const MvImage* src_img)
{
    static const char func[] = "MvFocusComparisonSequenceAddImage";
    /* The condition texts are those the library has always reported. */
    if (!MV_ASSERT(a!=NULL, func)) {
        return -1;
    }
    if (!MV_ASSERT(src_img!=NULL, func) ||
        !MV_ASSERT(a->ImgCounter<MAX_IMAGES_FOR_FOCUS_COMPARISON, func) ||
        !MV_ASSERT(icvIsGray8Image(src_img), func)) {
        return a->ImgCounter - 1;
    }
    MvMat stub;
    const MvMat* src = MvGetMat(src_img, &stub, NULL, 0);
    if (!src) {
        MV_ERROR(MV_ERR_INNER, func, "Inner function failed.");
        return a->ImgCounter - 1;
    }
    const int32_t W = a->expectedWidth, H = a->expectedHeight;
    /* When halving, an odd side matches as well: a width of 1025 still gives 512. */
    const int32_t matches = a->halving ? (src->cols / 2 == W && src->rows / 2 == H)
                                       : (src->cols == W && src->rows == H);
    if (!matches) {
        return -1;
    }
    const uint64_t area = (uint64_t)W * (uint64_t)H;
    /* One block holds the packed planes for strength, direction and thinned strength, plus a
       fourth for the halved image when needed, so a single free releases them all. */
    uint8_t* work = MvAllocDeb(area * (a->halving ? 4u : 3u), __FILE__, __LINE__);
    if (!work) {
        MV_ERROR(MV_ERR_ALLOC_FAILURE, func, "Focus working images alloc failed");
        return a->ImgCounter - 1;
    }
    uint8_t* mag = work;
    uint8_t* dir = work + area;
    uint8_t* thin = work + 2 * area;
    const uint8_t* pixels = src->data.ptr;
    int32_t step = src->step;
    if (a->halving) {
        uint8_t* half = work + 3 * area;
        for (int32_t y = 0; y < H; y++) {
            const uint8_t* row = MV_CROW(uint8_t, src->data.ptr, src->step, 2 * y);
            for (int32_t x = 0; x < W; x++) {
                /* Halving takes every second pixel of every second row without averaging, since
                   smoothing would soften the detail being measured. */
                half[(int64_t)y * W + x] = row[2 * x];
            }
        }
        pixels = half;
        step = W;
    }
    /* Strength and direction lie next to each other, so one call clears both. The thinned plane is
       cleared separately in either branch below. */
    memset(mag, 0, (size_t)area * 2);
    if (W >= 3 && H >= 3) {
        icvFocusEdges(pixels, step, W, H, a->edgeThreshold, mag, dir);
        icvFocusThin(mag, dir, W, H, a->edgeThreshold, thin);
    } else {
        memset(thin, 0, (size_t)area);
    }

    const int32_t i = a->ImgCounter;
    const int32_t n = a->SideTilesNum;
    MvImage dirImage, thinImage;
    MvInitImageHeader(&dirImage, (MvSize){W, H}, MV_DEPTH_8U, 1);
    MvInitImageHeader(&thinImage, (MvSize){W, H}, MV_DEPTH_8U, 1);
    dirImage.imageData = (char*)dir;
    /* The planes are packed without row padding, so the step is set to exactly W regardless of the
       one chosen by the header setup. */
    dirImage.widthStep = W;
    thinImage.imageData = (char*)thin;
    thinImage.widthStep = W;
    /* Clearing first gives places that no tile fills a score of 0, even if the tile scoring
       returns early. */
    for (int32_t j = 0; j < MV_FOCUS_KEPT_TILES; j++) {
        a->keptScores[i][j] = 0.0f;
    }
    /* Tile means are stored image after image, n * n per image. The thinned plane is passed as
       strength, so only ridge pixels count towards the tiles. */
    icvSetupFocusTiles(&dirImage, &thinImage, n, a->keptTiles, a->keptRois[i], a->keptScores[i],
                       &a->tileMeans[i * n * n], a, a->edgeThreshold);
    MvFreeDeb(work, __FILE__, __LINE__);
    /* Ties keep the earlier image. */
    if (!(a->bestTileScore >= a->keptScores[i][0])) {
        a->bestTileScore = a->keptScores[i][0];
        a->bestTileImage = i;
    }
    /* The counter moves only after the slots of image i are filled; the reset relies on it to find
       the rectangles to release. */
    a->ImgCounter = i + 1;
    return i;
}

/* Scores all images at the places of the tiles kept from one image, the one holding the best
   single tile, rather than letting each image be judged on its own best tiles. It can be run again
   after more images are added. */
void MvFocusComparisonSequenceEvaluateScores(MvFocusComparisonSequence* a)
{
    static const char func[] = "MvFocusComparisonSequenceEvaluateScores";
    if (!MV_ASSERT(a != NULL, func)) {
        return;
    }
    a->bestImage = -1;
    const int32_t n = a->SideTilesNum;
    const int32_t W = a->expectedWidth, H = a->expectedHeight;
    const int32_t kept = a->keptTiles;
    const int32_t best = a->bestTileImage;
    if (a->ImgCounter <= 0 || W <= 0 || H <= 0 || kept <= 0 || best < 0 ||
        best >= MAX_IMAGES_FOR_FOCUS_COMPARISON) {
        return;
    }
    int32_t bestScore = 0;
    for (int32_t i = 0; i < a->ImgCounter; i++) {
        int64_t sum = 0;
        for (int32_t j = 0; j < kept; j++) {
            /* A place no tile filled stands for the tile at the origin. */
            const MvRoi* roi = a->keptRois[best][j];
            const int32_t x = roi ? roi->x : 0, y = roi ? roi->y : 0;
            const int32_t k = i * n * n + (n * n * y) / H + (n * x) / W;
            if (!MV_ASSERT(k < MAX_IMAGES_FOR_FOCUS_COMPARISON*a->SideTilesNum*a->SideTilesNum,
                           func)) {
                return;
            }
            sum += a->tileMeans[k];
        }
        /* The divisor is the number of places, including those no tile filled, so the scores of
           all images share one scale, the 1/256 steps of the tile means. */
        a->imageScores[i] = (int32_t)(sum / kept);
        /* The comparison is strict and starts from 0, so ties keep the earlier image and bestImage
           stays -1 if every score is 0. Scores of 5120, 7680 and 7680 select index 1. */
        if (a->imageScores[i] > bestScore) {
            bestScore = a->imageScores[i];
            a->bestImage = i;
        }
    }
}

/* The value dates from the last evaluation; adding an image does not update it. It is -1 after a
   reset or when no image scored above 0. */
int32_t MvFocusComparisonSequenceGetBestScoreImageIndex(const MvFocusComparisonSequence* a)
{
    return MV_ASSERT(a != NULL, "MvFocusComparisonSequenceGetBestScoreImageIndex") ? a->bestImage
                                                                                 : -1;
}

/* An index outside the added images gives 0, which is also a possible real score. An image added
   since the last evaluation has no current score yet. */
int32_t MvFocusComparisonSequenceGetScore(const MvFocusComparisonSequence* a, int32_t i)
{
    if (!MV_ASSERT(a != NULL, "MvFocusComparisonSequenceGetScore")) {
        return 0;
    }
    return i >= 0 && i < a->ImgCounter ? a->imageScores[i] : 0;
}
