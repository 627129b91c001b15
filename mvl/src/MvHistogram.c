/* Histograms: creation, bin ranges, calculation over one-channel planes, and release. */
#include "MvHistogram.h"

#include <string.h>

#include "MvAlloc.h"
#include "MvConvert.h"
#include "MvDataStructs.h"
#include "MvError.h"
#include "MvInternal.h"
#include "MvSparse.h"
#include "MvTypes.h"

/* Builds histogram records, attaches bin ranges to them and counts one-channel planes into dense
   or sparse bins. A calculation checks the record and the planes, clears the bins, turns each
   sample into one bin index per dimension and adds one for samples that have a bin in every
   dimension. 8-bit samples go through 256-entry tables built beforehand, float samples through a
   scale or an edge search. Counting works on 32-bit integers stored in the bins themselves, and
   float bins are converted at the end. Ranges must be set before float planes are counted, while
   8-bit planes fall back to 0..256. */
static const char* const icvInner = "Inner function failed.";

/* Table entry of a value outside the bin range. Any sum of up to three entries that holds
 * one stays negative, since valid dense offsets are at most ICV_HIST_MAX_BINS - 1. */
#define ICV_HIST_MARKER (-715827882)
/* The two limits fit together: one marker plus the largest offset, 715827880, gives -2, and three
   markers give -2147483646, which still fits in int32. */
#define ICV_HIST_MAX_BINS 715827881

/* Samples counted into one local table per lane before the tables are summed: repeated
 * values then do not wait on each other's increments. */
#define ICV_HIST_LANES 4

/* ------------------------------------------------------------------------------------------ */
/* Zeroing                                                                                    */

void MvSetZero(void* arr)
{
    static const char func[] = "MvSetZero";
    if (MV_IS_SPARSE_MAT_HDR(arr)) {
        MvSparseMat* mat = arr;
        /* The nodes are dropped first, then the hash table is zeroed so that no bucket still leads
           to a dropped node. */
        MvClearSet(mat->nodeSet);
        memset(mat->hashTable, 0, (size_t)mat->hashSize * sizeof(void*));
        return;
    }
    if (MV_IS_MATND(arr)) {
        MvMatND stub;
        MvNArrayIterator it;
        void* arrs[1] = {arr};
        /* The return value and the error status are both tested, so the loop starts only with an
           iterator that was set up without an error. */
        if (MvInitNArrayIterator(1, arrs, &stub, &it, 0) < 0 || MvGetErrStatus() < 0) {
            MV_ERROR(MV_ERR_INNER, func, icvInner);
            return;
        }
        size_t bytes = (size_t)it.size.width * (size_t)MV_ELEM_SIZE(it.hdr[0]->type);
        do {
            memset(it.ptr[0], 0, bytes);
        } while (MvNArrayIteratorNext(&it));
        return;
    }
    MvMat stub;
    int32_t coi = 0;
    /* A plain matrix header is used directly and leaves coi at 0; other array kinds are viewed
       through the local stub. */
    const MvMat* mat = MV_IS_MAT(arr) ? arr : MvGetMat(arr, &stub, &coi, 0);
    if (!mat) {
        MV_ERROR(MV_ERR_INNER, func, icvInner);
        return;
    }
    if (coi != 0) {
        MV_ERROR(MV_ERR_BAD_COI, func, "coi is not supported");
        return;
    }
    /* Clears the elements of each row but not the bytes between the row's end and the next step,
       which may belong to a larger array that this one is a view of. */
    size_t bytes = (size_t)mat->cols * (size_t)MV_ELEM_SIZE(mat->type);
    for (int32_t y = 0; y < mat->rows; y++) {
        memset(mat->data.ptr + (ptrdiff_t)y * mat->step, 0, bytes);
    }
}

/* ------------------------------------------------------------------------------------------ */
/* Creation, ranges and release                                                              */

/* Frees whatever parts the record holds; the record may be incomplete. */
static void icvFreeHist(MvHistogram* hist)
{
    if (hist->bins) {
        /* Sparse bins are an object of their own and are released whole. Dense bins point at the
           mat header embedded in the record, so only their data is released and the header goes
           with the record. */
        if (MV_IS_SPARSE_MAT_HDR(hist->bins)) {
            MvRelease(&hist->bins);
        } else {
            MvReleaseData(hist->bins);
        }
        hist->bins = NULL;
    }
    MvFreeDeb(hist->thresh2, __FILE__, __LINE__);
    hist->thresh2 = NULL;
    MvFreeDeb(hist, __FILE__, __LINE__);
}

/* Shared body of both creation functions; func is the public name that errors are reported under.
   Returns a record the caller releases with MvReleaseHist, or NULL after raising an error. */
static MvHistogram* icvCreateHist(const char* func, int32_t dims, const int32_t* sizes,
                                  int32_t kind, float** ranges, int32_t uniform)
{
    if (!sizes) {
        MV_ERROR(MV_ERR_NULL_POINTER, func, "NULL <sizes> pointer");
        return NULL;
    }
    if (dims < 1 || dims > MV_MAX_DIM) {
        MV_ERROR(MV_ERR_OUT_OF_RANGE, func, "Number of dimensions is out of range");
        return NULL;
    }
    if (kind != MV_HIST_ARRAY && kind != MV_HIST_SPARSE) {
        MV_ERROR(MV_ERR_BAD_ARG, func, "Invalid histogram type");
        return NULL;
    }
    MvHistogram* hist = MvAllocDeb(sizeof(MvHistogram), __FILE__, __LINE__);
    if (!hist) {
        MV_ERROR(MV_ERR_INNER, func, icvInner);
        return NULL;
    }
    /* The zeroed fields let icvFreeHist run on a half-built record: it tests bins and passes a
       NULL thresh2 when no edges were stored. */
    memset(hist, 0, sizeof *hist);
    hist->type = MV_HIST_MAGIC_VAL;
    if (kind == MV_HIST_ARRAY) {
        if (MvInitMatNDHeader(&hist->mat, dims, sizes, MV_32SC1)) {
            /* bins points into the record itself, so copying the structure elsewhere would leave
               the copy's bins aimed at the old record. */
            hist->bins = &hist->mat;
            MvCreateData(hist->bins);
        }
    } else {
        /* Sparse bins are created as float, yet MvCalcArrHist keeps integer counts in the same
           four bytes until its last step. */
        hist->bins = MvCreateSparseMat(dims, sizes, MV_32FC1);
    }
    if (MvGetErrStatus() >= 0 && hist->bins && ranges) {
        MvSetHistBinRanges(hist, ranges, uniform);
    }
    /* One test covers failures of the header, the data, the sparse matrix and the ranges, and
       whatever had been built by then is freed. */
    if (MvGetErrStatus() < 0 || !hist->bins) {
        MV_ERROR(MV_ERR_INNER, func, icvInner);
        icvFreeHist(hist);
        return NULL;
    }
    return hist;
}

/* One-dimensional dense histogram: binCounts points at a single bin count, and ranges, when given,
   holds one pointer to a low and a high bound. */
MvHistogram* MvCreateHistWDataType(const int32_t* binCounts, float** ranges)
{
    return icvCreateHist("MvCreateHistWDataType", 1, binCounts, MV_HIST_ARRAY, ranges, 1);
}

/* ranges may be NULL here, in which case they can be set later with MvSetHistBinRanges. */
MvHistogram* MvCreateHist(int32_t dims, const int32_t* sizes, int32_t kind, float** ranges,
                          int32_t uniform)
{
    return icvCreateHist("MvCreateHist", dims, sizes, kind, ranges, uniform);
}

/* Stores the bounds by value, so the caller keeps its own arrays. With uniform set, ranges[i]
   supplies two floats, low and high; otherwise it supplies sizes[i] + 1 edges. */
void MvSetHistBinRanges(MvHistogram* hist, float** ranges, int32_t uniform)
{
    static const char func[] = "MvSetHistBinRanges";
    if (!MV_IS_HIST(hist)) {
        MV_ERROR(MV_ERR_BAD_ARG, func, "Invalid histogram header");
        return;
    }
    if (!ranges) {
        MV_ERROR(MV_ERR_NULL_POINTER, func, "NULL ranges pointer");
        return;
    }
    int32_t dims = MvGetDims(hist->bins, NULL);
    if (dims < 1 || dims > MV_MAX_DIM) {
        MV_ERROR(MV_ERR_BAD_ARG, func, "Invalid histogram header");
        return;
    }
    int32_t sizes[MV_MAX_DIM];
    MvGetDims(hist->bins, sizes);
    /* Every pointer is checked before anything is stored, so a NULL element leaves the earlier
       ranges as they were. */
    for (int32_t i = 0; i < dims; i++) {
        if (!ranges[i]) {
            MV_ERROR(MV_ERR_NULL_POINTER, func, "One of <ranges> elements is NULL");
            return;
        }
    }
    if (uniform) {
        for (int32_t i = 0; i < dims; i++) {
            hist->thresh[i][0] = ranges[i][0];
            hist->thresh[i][1] = ranges[i][1];
        }
        hist->type |= MV_HIST_UNIFORM_FLAG | MV_HIST_RANGES_FLAG;
        return;
    }
    /* One block: the per-dimension pointers, then every dimension's edges. */
    if (!hist->thresh2) {
        /* Each dimension has one edge more than it has bins: sizes 8 and 4 need 9 + 5 = 14 floats
           behind the two pointers. */
        uint64_t edges = 0;
        for (int32_t i = 0; i < dims; i++) {
            edges += (uint64_t)sizes[i] + 1;
        }
        /* The block is sized from the bins' dimensions, so a later call with new edges for the
           same histogram can overwrite it without allocating again. */
        hist->thresh2 = MvAllocDeb(dims * sizeof(float*) + edges * sizeof(float), __FILE__,
                                   __LINE__);
        if (!hist->thresh2) {
            MV_ERROR(MV_ERR_INNER, func, icvInner);
            return;
        }
    }
    /* The edges begin right after the dims pointers. A single free of thresh2 therefore releases
       both. */
    float* edges = (float*)(void*)(hist->thresh2 + dims);
    for (int32_t i = 0; i < dims; i++) {
        hist->thresh2[i] = edges;
        memcpy(edges, ranges[i], ((size_t)sizes[i] + 1) * sizeof(float));
        edges += (size_t)sizes[i] + 1;
    }
    /* Clearing the uniform flag is what makes icvUniformRanges send later calculations to these
       edges instead of thresh. */
    hist->type = (hist->type & ~MV_HIST_UNIFORM_FLAG) | MV_HIST_RANGES_FLAG;
}

void MvReleaseHist(MvHistogram** handle)
{
    if (!handle || !*handle) {
        return;
    }
    /* A record with a bad header is refused with the caller's handle left unchanged, whereas an
       empty handle is accepted silently. */
    if (!MV_IS_HIST(*handle)) {
        MV_ERROR(MV_ERR_BAD_ARG, "MvReleaseHist", "Invalid histogram header");
        return;
    }
    /* The pointer is saved because the caller's handle is cleared before the memory goes, so it
       does not dangle. */
    MvHistogram* hist = *handle;
    *handle = NULL;
    icvFreeHist(hist);
}

/* ------------------------------------------------------------------------------------------ */
/* Calculation                                                                                */

/* floor(value): the nearest integer of the value in single precision, one less when the value
 * lies below it. NaN has no bin and answers INT32_MIN. */
static int32_t icvHistFloor(double value)
{
    float f = (float)value;
    /* NaN needs its own answer because icvRoundToInt turns it into 0, which would count it in the
       first bin. */
    if (f != f) {
        return INT32_MIN;
    }
    int32_t r = icvRoundToInt(f);
    /* 2.7 rounds to 3 and is stepped back to 2; -0.3 rounds to 0 and becomes -1, which callers
       reject. The INT32_MIN test keeps a saturated result from overflowing on the decrement. */
    if (f < (float)r && r > INT32_MIN) {
        r--;
    }
    return r;
}

/* A histogram without ranges also counts as uniform. That case matters for 8-bit planes, since
   MvCalcArrHist refuses float planes without ranges. */
static int icvUniformRanges(const MvHistogram* hist)
{
    return !(hist->type & MV_HIST_RANGES_FLAG) || (hist->type & MV_HIST_UNIFORM_FLAG);
}

/* Bin of value v in the edges e[0..n], or -1. */
static int32_t icvFindEdgeBin(const float* e, int32_t n, float v)
{
    /* Written as a negated condition so that NaN, which fails every comparison, is turned away
       too. */
    if (!(v >= e[0] && v < e[n])) {
        return -1;
    }
    /* Each bin includes its lower edge and excludes its upper one: with edges 0, 10, 50 the value
       10 passes over bin 0 and lands in bin 1. The search is linear and expects ascending edges. */
    for (int32_t l = 0; l < n; l++) {
        if (v < e[l + 1]) {
            return v >= e[l] ? l : -1;
        }
    }
    return -1;
}

/* Table of dimension i for 8-bit values: the bin times step, or the marker. */
static void icvFill8uTable(const MvHistogram* hist, int32_t i, int32_t n, int32_t step,
                           int32_t* tab)
{
    if (icvUniformRanges(hist)) {
        /* Without ranges the bins divide the whole byte domain, with 256 as the excluded upper
           bound so that 255 still falls in the last bin. */
        double lo = 0.0, hi = 256.0;
        if (hist->type & MV_HIST_RANGES_FLAG) {
            lo = hist->thresh[i][0];
            hi = hist->thresh[i][1];
        }
        double scale = n / (hi - lo);
        for (int32_t j = 0; j < 256; j++) {
            /* With 8 bins over 0..256 the scale is 1/32, so value 100 gives 3.125 and bin 3; with
               a step of 16 the entry is 48. A value at the upper bound gives bin n and gets the
               marker. */
            int32_t bin = icvHistFloor(scale * (j - lo));
            tab[j] = bin >= 0 && bin < n ? bin * step : ICV_HIST_MARKER;
        }
        return;
    }
    const float* e = hist->thresh2[i];
    float top = e[n] > 256.0f ? 256.0f : e[n];
    for (int32_t j = 0; j < 256; j++) {
        float v = (float)j;
        int32_t bin = v < top ? icvFindEdgeBin(e, n, v) : -1;
        tab[j] = bin >= 0 ? bin * step : ICV_HIST_MARKER;
    }
}

/* Adds the lanes' counts into total and clears them. */
static void icvFlushLanes(uint16_t (*lanes)[256], uint32_t* total)
{
    for (int32_t j = 0; j < 256; j++) {
        /* The cast makes the sum unsigned 32-bit; four full lanes add up to 262140, far beyond a
           lane's own type. */
        total[j] += (uint32_t)lanes[0][j] + lanes[1][j] + lanes[2][j] + lanes[3][j];
    }
    /* lanes is a pointer here, so the size is spelled out as the array type; sizeof lanes would
       give the pointer's size. */
    memset(lanes, 0, sizeof(uint16_t[ICV_HIST_LANES][256]));
}

/* Pixels of a row counted between checks of the lanes' headroom. */
#define ICV_HIST_SEGMENT 65536

/* Counts of the 256 byte values of a plane, added into total. The lanes hold 16-bit counts
 * and are added into total before any of them can pass UINT16_MAX. Four lanes of 16-bit
 * counts take 2 KB: with 4 KB of 32-bit counts, random images counted about 9 % slower,
 * the pixel loads apparently held back by lane stores whose addresses match theirs in the
 * low twelve bits, which a table half that size meets half as often. */
static void icvCountBytes(const uint8_t* base, int32_t step, int32_t width, int32_t height,
                          uint32_t* total)
{
    uint16_t lanes[ICV_HIST_LANES][256];
    memset(lanes, 0, sizeof lanes);
    /* Tracked as a worst case, as if every pixel had the same value, so the inner loops need no
       overflow test. */
    uint32_t headroom = UINT16_MAX; /* increments any lane can still take */
    for (int32_t y = 0; y < height; y++) {
        const uint8_t* row = base + (ptrdiff_t)y * step;
        for (int32_t x0 = 0; x0 < width; x0 += ICV_HIST_SEGMENT) {
            const int32_t n = width - x0 < ICV_HIST_SEGMENT ? width - x0 : ICV_HIST_SEGMENT;
            /* Lane 0 takes the most: a quarter of the whole steps and up to three more. */
            const uint32_t most = (uint32_t)n / ICV_HIST_LANES + ICV_HIST_LANES - 1;
            /* A full segment can add 16384 + 3 = 16387 to lane 0. Three of them leave 65535 -
               49161 = 16374, so the fourth forces a flush first. */
            if (most > headroom) {
                icvFlushLanes(lanes, total);
                headroom = UINT16_MAX;
            }
            headroom -= most;
            const uint8_t* p = row + x0;
            int32_t x = 0;
            for (; x + ICV_HIST_LANES <= n; x += ICV_HIST_LANES) {
                lanes[0][p[x]]++;
                lanes[1][p[x + 1]]++;
                lanes[2][p[x + 2]]++;
                lanes[3][p[x + 3]]++;
            }
            /* The last one to three pixels of a segment go to lane 0, which is why the bound above
               allows for three extra. */
            for (; x < n; x++) {
                lanes[0][p[x]]++;
            }
        }
    }
    icvFlushLanes(lanes, total);
}

/* Dense bins read as 32-bit counts; wrapping adds keep an overflow defined. */
static inline void icvAddCount(int32_t* bin, uint32_t count)
{
    *bin = (int32_t)((uint32_t)*bin + count);
}

/* What the counting loops need to know of the input planes. One width, height and step in bytes
   serve them all, and data borrows the callers' pixels without owning them. */
typedef struct IcvHistPlanes {
    int32_t dims;
    int32_t width;
    int32_t height;
    int32_t step;
    const uint8_t* data[MV_MAX_DIM];
} IcvHistPlanes;

static void icvCalcHist8uDense(const IcvHistPlanes* pl, const int32_t (*tab)[256], int32_t* bins)
{
    const int32_t d = pl->dims;
    /* With one dimension the bytes are counted first and the table is applied once per byte value
       instead of once per pixel. Several byte values may share a bin, so their totals are added to
       it. */
    if (d == 1) {
        uint32_t total[256] = {0};
        icvCountBytes(pl->data[0], pl->step, pl->width, pl->height, total);
        for (int32_t j = 0; j < 256; j++) {
            if (total[j] != 0 && tab[0][j] >= 0) {
                icvAddCount(&bins[tab[0][j]], total[j]);
            }
        }
        return;
    }
    for (int32_t y = 0; y < pl->height; y++) {
        const ptrdiff_t row = (ptrdiff_t)y * pl->step;
        const uint8_t* p0 = pl->data[0] + row;
        const uint8_t* p1 = pl->data[1] + row;
        if (d == 2) {
            for (int32_t x = 0; x < pl->width; x++) {
                /* Each entry already holds bin times step, so the sum is the element offset. A
                   single sign test rejects the pixel if any dimension had no bin. */
                int32_t idx = tab[0][p0[x]] + tab[1][p1[x]];
                if (idx >= 0) {
                    icvAddCount(&bins[idx], 1);
                }
            }
        } else if (d == 3) {
            const uint8_t* p2 = pl->data[2] + row;
            for (int32_t x = 0; x < pl->width; x++) {
                int32_t idx = tab[0][p0[x]] + tab[1][p1[x]] + tab[2][p2[x]];
                if (idx >= 0) {
                    icvAddCount(&bins[idx], 1);
                }
            }
        } else {
            for (int32_t x = 0; x < pl->width; x++) {
                /* From four dimensions on, a sum of markers could leave the int32 range, so each
                   entry is tested on its own and the offset is summed in 64 bits. */
                int64_t idx = 0;
                int32_t i = 0;
                for (; i < d; i++) {
                    int32_t t = tab[i][pl->data[i][row + x]];
                    if (t < 0) {
                        break;
                    }
                    idx += t;
                }
                if (i == d) {
                    icvAddCount(&bins[idx], 1);
                }
            }
        }
    }
}

/* Counts one sample of sparse bins at the index tuple; 0 after a raise. */
static int icvCountSparse(MvSparseMat* bins, const int32_t* idx)
{
    uint8_t* value = MvPtrND(bins, idx);
    if (!value) {
        return 0;
    }
    int32_t count;
    /* The node's four bytes are handled as an integer count whatever the element type says, and
       memcpy does this without reading them through a pointer of the wrong type. */
    memcpy(&count, value, sizeof count);
    count = (int32_t)((uint32_t)count + 1u);
    memcpy(value, &count, sizeof count);
    return 1;
}

static int icvCalcHist8uSparse(const IcvHistPlanes* pl, const int32_t (*tab)[256],
                               MvSparseMat* bins)
{
    int32_t idx[MV_MAX_DIM];
    for (int32_t y = 0; y < pl->height; y++) {
        const ptrdiff_t row = (ptrdiff_t)y * pl->step;
        for (int32_t x = 0; x < pl->width; x++) {
            int32_t i = 0;
            for (; i < pl->dims; i++) {
                /* Sparse tables are built with step 1, so an entry is the bin index itself and the
                   tuple can address a node directly. */
                idx[i] = tab[i][pl->data[i][row + x]];
                if (idx[i] < 0) {
                    break;
                }
            }
            /* Looking up a node can fail, unlike a dense increment, so the failure stops the whole
               count and is reported to the caller. */
            if (i == pl->dims && !icvCountSparse(bins, idx)) {
                return 0;
            }
        }
    }
    return 1;
}

static int icvCalcHist32f(const IcvHistPlanes* pl, const MvHistogram* hist,
                          const int32_t* sizes, const int32_t* steps, int32_t* dense,
                          MvSparseMat* sparse)
{
    const int32_t d = pl->dims;
    const int uniform = icvUniformRanges(hist);
    double a[MV_MAX_DIM], b[MV_MAX_DIM];
    if (uniform) {
        for (int32_t i = 0; i < d; i++) {
            /* The bin becomes floor(v * a + b). For 4 bins over -1..1, a is 2 and b is 2, so 0.5
               gives 3, while 1.0 gives 4 and is rejected as past the last bin. */
            a[i] = sizes[i] / ((double)hist->thresh[i][1] - (double)hist->thresh[i][0]);
            b[i] = -(double)hist->thresh[i][0] * a[i];
        }
    }
    int32_t idx[MV_MAX_DIM];
    for (int32_t y = 0; y < pl->height; y++) {
        const ptrdiff_t row = (ptrdiff_t)y * pl->step;
        for (int32_t x = 0; x < pl->width; x++) {
            int64_t offset = 0;
            int32_t i = 0;
            for (; i < d; i++) {
                float v;
                memcpy(&v, pl->data[i] + row + (ptrdiff_t)x * 4, sizeof v);
                int32_t bin = uniform ? icvHistFloor(v * a[i] + b[i])
                                      : icvFindEdgeBin(hist->thresh2[i], sizes[i], v);
                /* Covers values below and above the range as well as NaN, which arrives as
                   INT32_MIN or -1. One missing dimension drops the whole sample. */
                if (bin < 0 || bin >= sizes[i]) {
                    break;
                }
                idx[i] = bin;
                offset += (int64_t)bin * steps[i];
            }
            if (i < d) {
                continue;
            }
            /* dense decides the target: sparse is passed in either case but used only when dense
               is NULL. */
            if (dense) {
                icvAddCount(&dense[offset], 1);
            } else if (!icvCountSparse(sparse, idx)) {
                return 0;
            }
        }
    }
    return 1;
}

/* Takes the planes' views and checks that they agree; 0 after a raise. */
static int icvTakePlanes(void** planes, int32_t dims, IcvHistPlanes* pl, int32_t* type)
{
    static const char func[] = "MvCalcArrHist";
    /* The view headers live only during this call. pl keeps the pixel pointers and plain numbers,
       not the headers. */
    MvMat views[MV_MAX_DIM];
    const MvMat* mats[MV_MAX_DIM];
    int continuous = 1;
    for (int32_t i = 0; i < dims; i++) {
        if (!planes[i]) {
            MV_ERROR(MV_ERR_NULL_POINTER, func, "NULL plane pointer");
            return 0;
        }
        mats[i] = MvGetMat(planes[i], &views[i], NULL, 1);
        if (!mats[i] || MvGetErrStatus() < 0) {
            MV_ERROR(MV_ERR_INNER, func, icvInner);
            return 0;
        }
        if (MV_MAT_CN(mats[i]->type) != 1) {
            MV_ERROR(MV_ERR_BAD_CHANNELS, func, "Only 1-channel arrays are allowed here");
            return 0;
        }
        if (i > 0) {
            /* The counting loops walk every plane with the first plane's size and step, so a
               difference in either would make them read the wrong pixels. */
            if (mats[i]->rows != mats[0]->rows || mats[i]->cols != mats[0]->cols) {
                MV_ERROR(MV_ERR_UNMATCHED_SIZES, func, "Not all the planes have equal sizes");
                return 0;
            }
            if (mats[i]->step != mats[0]->step) {
                MV_ERROR(MV_ERR_UNMATCHED_SIZES, func, "Not all the planes have equal steps");
                return 0;
            }
            if (MV_MAT_TYPE(mats[i]->type) != MV_MAT_TYPE(mats[0]->type)) {
                MV_ERROR(MV_ERR_UNMATCHED_FORMATS, func, "Not all the planes have equal types");
                return 0;
            }
        }
        continuous &= MV_IS_MAT_CONT(mats[i]->type);
        pl->data[i] = mats[i]->data.ptr;
    }
    pl->dims = dims;
    pl->step = mats[0]->step;
    pl->width = mats[0]->cols;
    pl->height = mats[0]->rows;
    /* Planes without gaps between rows are treated as one long row: 640 x 480 becomes a width of
       307200 and a height of 1. A single plane with gaps keeps all of them row by row. */
    if (continuous) {
        pl->width *= pl->height;
        pl->height = 1;
    }
    *type = MV_MAT_TYPE(mats[0]->type);
    return 1;
}

/* Expects one plane per histogram dimension and replaces the earlier counts instead of adding to
   them. */
void MvCalcArrHist(void** planes, MvHistogram* hist)
{
    static const char func[] = "MvCalcArrHist";
    if (!MV_IS_HIST(hist)) {
        MV_ERROR(MV_ERR_BAD_ARG, func, "Bad histogram pointer");
        return;
    }
    if (!planes) {
        MV_ERROR(MV_ERR_NULL_POINTER, func, "NULL <planes> pointer");
        return;
    }
    const int sparse = MV_IS_SPARSE_MAT_HDR(hist->bins);
    int32_t dims = MvGetDims(hist->bins, NULL);
    if (dims < 1 || dims > MV_MAX_DIM || (!sparse && !MV_IS_MATND(hist->bins))) {
        MV_ERROR(MV_ERR_BAD_ARG, func, "Bad histogram pointer");
        return;
    }
    int32_t binType = MvGetElemType(hist->bins);
    /* Both accepted types take four bytes, which lets the counts be built as int32 in the bins'
       own memory. */
    if (binType != MV_32SC1 && binType != MV_32FC1) {
        MV_ERROR(MV_ERR_UNSUPPORTED_FORMAT, func, "Unsupported array type");
        return;
    }
    int32_t sizes[MV_MAX_DIM];
    int32_t steps[MV_MAX_DIM];
    MvGetDims(hist->bins, sizes);
    int64_t total = 1;
    for (int32_t i = 0; i < dims; i++) {
        /* Dense steps are turned from bytes into elements, to index an int32 array. For sparse
           bins a step of 1 leaves the table entries as plain indices. */
        steps[i] = sparse ? 1 : ((const MvMatND*)hist->bins)->dim[i].step / 4;
        total *= sizes[i];
    }

    IcvHistPlanes pl;
    int32_t type;
    if (!icvTakePlanes(planes, dims, &pl, &type)) {
        return;
    }
    /* Runs after the planes have agreed, so mismatched planes leave the old counts alone; a depth
       refused below leaves the histogram empty. */
    MvSetZero(hist->bins);
    if (MvGetErrStatus() < 0) {
        MV_ERROR(MV_ERR_INNER, func, icvInner);
        return;
    }
    int32_t depth = MV_MAT_DEPTH(type);
    /* 8-bit depths are let through because their value domain has a natural default; a float plane
       has none. MV_8S passes this test but is refused by the next one. */
    if (depth != MV_8U && depth != MV_8S && !(hist->type & MV_HIST_RANGES_FLAG)) {
        MV_ERROR(MV_ERR_BAD_ARG, func,
                 "histogram ranges must be set (via MvSetHistBinRanges) before calling the "
                 "function");
        return;
    }
    if (depth != MV_8U && depth != MV_32F) {
        MV_ERROR(MV_ERR_UNSUPPORTED_FORMAT, func, "Unsupported array type");
        return;
    }

    int32_t* dense = sparse ? NULL : ((MvMatND*)hist->bins)->data.i;
    int ok = 1;
    if (depth == MV_8U) {
        /* The limit guards the paths that add table entries before testing the sign. Four or more
           dimensions and sparse bins test each entry and do not depend on it. */
        if (!sparse && dims <= 3 && total > ICV_HIST_MAX_BINS) {
            MV_ERROR(MvErrorStr(-1), func, "MVL function failed");
            return;
        }
        int32_t tab[MV_MAX_DIM][256];
        for (int32_t i = 0; i < dims; i++) {
            icvFill8uTable(hist, i, sizes[i], steps[i], tab[i]);
        }
        if (sparse) {
            ok = icvCalcHist8uSparse(&pl, (const int32_t(*)[256])tab, hist->bins);
        } else {
            icvCalcHist8uDense(&pl, (const int32_t(*)[256])tab, dense);
        }
    } else {
        ok = icvCalcHist32f(&pl, hist, sizes, steps, dense, hist->bins);
    }
    if (!ok) {
        MV_ERROR(MV_ERR_INNER, func, icvInner);
        return;
    }

    /* The counts become the bins' element type. */
    if (sparse) {
        MvSparseMatIterator it;
        for (MvSparseNode* node = MvInitSparseMatIterator(hist->bins, &it); node;
             node = MvSparseMatIteratorNext(&it)) {
            void* value = MV_NODE_VAL((MvSparseMat*)hist->bins, node);
            int32_t count;
            memcpy(&count, value, sizeof count);
            /* Counts up to 16777216 are exact in single precision; beyond that they are rounded,
               so 16777217 becomes 16777216. */
            float f = (float)count;
            memcpy(value, &f, sizeof f);
        }
    } else if (binType != MV_32SC1) {
        /* A second header over the same data, typed as int32, lets the conversion read the counts
           and write floats in place. Its refcount is cleared so that this temporary header takes
           no part in the data's ownership. */
        MvMatND counts = *(MvMatND*)hist->bins;
        counts.type = (int32_t)(((uint32_t)counts.type & ~(uint32_t)MV_MAT_TYPE_MASK) | MV_32SC1);
        counts.refcount = NULL;
        MvConvertScale(&counts, hist->bins, 1.0, 0.0);
    }
    if (MvGetErrStatus() < 0) {
        MV_ERROR(MV_ERR_INNER, func, icvInner);
    }
}
