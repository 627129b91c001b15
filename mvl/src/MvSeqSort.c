/* Sequence sort: three-way quicksort over element indices, with the elements left in their
 * blocks. An index is turned into an address through the block that holds it; the last block
 * found is kept, so walks over neighbouring elements cost nothing extra. */
#include "MvSeqSort.h"

#include <string.h>

#include "MvError.h"

/* Sorts a sequence in place with a caller's comparison function. One context passes through the
   helpers, and each element lookup moves its cached block. MvSeqSort hands short ranges to
   insertion sort and partitions longer ones around a sampled pivot, keeping postponed ranges on a
   local stack. Equal elements may change their relative order. */
typedef struct {
    MvSeq* seq;
    MvSeqBlock* block; /* block of the last lookup */
    int32_t base;      /* start_index of the first block */
    MvCmpFunc cmp;
    void* userdata;
} icvSortCtx;

/* Walks from the cached block to the one holding the index, which must be in 0 to total - 1. With
   base 10, index 5 becomes 15, and a block starting at 12 with 4 elements yields its offset 3. */
static uint8_t* icvElem(icvSortCtx* c, int32_t index)
{
    MvSeqBlock* b = c->block;
    int32_t rel = index + c->base;
    while (rel < b->start_index) {
        b = b->prev;
    }
    while (rel >= b->start_index + b->count) {
        b = b->next;
    }
    c->block = b;
    return b->data + (size_t)(rel - b->start_index) * (size_t)c->seq->elem_size;
}

static int32_t icvCmpAt(icvSortCtx* c, int32_t i, int32_t j)
{
    const uint8_t* a = icvElem(c, i);
    const uint8_t* b = icvElem(c, j);
    return c->cmp(a, b, c->userdata);
}

/* Swaps byte by byte, as the element size is known only at run time and the two may sit in
   different blocks. */
static void icvSwapAt(icvSortCtx* c, int32_t i, int32_t j)
{
    if (i == j) {
        return;
    }
    uint8_t* a = icvElem(c, i);
    uint8_t* b = icvElem(c, j);
    for (int32_t k = 0; k < c->seq->elem_size; k++) {
        uint8_t t = a[k];
        a[k] = b[k];
        b[k] = t;
    }
}

static void icvInsertionSort(icvSortCtx* c, int32_t left, int32_t right)
{
    for (int32_t i = left + 1; i <= right; i++) {
        /* Only a strictly greater neighbour moves, so equal elements stop the walk. */
        for (int32_t j = i; j > left && icvCmpAt(c, j - 1, j) > 0; j--) {
            icvSwapAt(c, j - 1, j);
        }
    }
}

/* Returns the index of the middle value, not the value. For keys 1, 9, 5 the first is below the
   second and the second above the third, so the larger of the outer two, 5, wins. */
static int32_t icvMedian3(icvSortCtx* c, int32_t a, int32_t b, int32_t d)
{
    int32_t ab = icvCmpAt(c, a, b);
    int32_t bd = icvCmpAt(c, b, d);
    int32_t ad = icvCmpAt(c, a, d);
    if (ab < 0) {
        return bd < 0 ? b : (ad < 0 ? d : a);
    }
    return bd > 0 ? b : (ad < 0 ? a : d);
}

void MvSeqSort(MvSeq* seq, MvCmpFunc cmp, void* userdata)
{
    static const char name[] = "MvSeqSort";
    if (seq == NULL) {
        MV_ERROR(MV_ERR_NULL_POINTER, name, "Bad input sequence");
        return;
    }
    if (!MV_IS_SEQ(seq)) {
        MV_ERROR(MV_ERR_BAD_ARG, name, "Bad input sequence");
        return;
    }
    if (cmp == NULL) {
        MV_ERROR(MV_ERR_NULL_POINTER, name, "Null comparison function");
        return;
    }
    if (seq->total <= 1 || seq->first == NULL) {
        return;
    }
    icvSortCtx c = {seq, seq->first, seq->first->start_index, cmp, userdata};

    /* The larger side is postponed and the smaller one handled first, so ranges at least halve
       with each level; a 32-bit count needs fewer than 48 entries. */
    struct {
        int32_t lb, ub;
    } stack[48];
    int32_t sp = 0;
    stack[0].lb = 0;
    stack[0].ub = seq->total - 1;
    for (;;) {
        int32_t left = stack[sp].lb;
        int32_t right = stack[sp].ub;
        sp--;
        for (;;) {
            int32_t n = right - left + 1;
            if (n <= 7) {
                icvInsertionSort(&c, left, right);
                break;
            }
            int32_t mid = left + n / 2;
            int32_t pivot;
            /* Long ranges take the median of three medians. For indices 0 to 79, d is 10 and the
               samples are 0, 10, 20, then 30, 40, 50, then 59, 69, 79. */
            if (n > 40) {
                int32_t d = n / 8;
                int32_t p1 = icvMedian3(&c, left, left + d, left + 2 * d);
                int32_t p2 = icvMedian3(&c, mid - d, mid, mid + d);
                int32_t p3 = icvMedian3(&c, right - 2 * d, right - d, right);
                pivot = icvMedian3(&c, p1, p2, p3);
            } else {
                pivot = icvMedian3(&c, left, mid, right);
            }
            icvSwapAt(&c, left, pivot);
            /* Dijkstra partition: [left, lt) below, [lt, i) equal, (gt, right] above. */
            int32_t lt = left, i = left + 1, gt = right;
            while (i <= gt) {
                /* Position lt always holds an element equal to the pivot, so no separate copy of
                   the pivot is needed. */
                int32_t r = icvCmpAt(&c, i, lt);
                if (r < 0) {
                    icvSwapAt(&c, lt, i);
                    lt++;
                    i++;
                } else if (r > 0) {
                    /* i stays put, because the element brought in from gt has not been compared
                       yet. */
                    icvSwapAt(&c, i, gt);
                    gt--;
                } else {
                    i++;
                }
            }
            int32_t nBelow = lt - left;
            int32_t nAbove = right - gt;
            /* The equal run is already in place, and a side of one element needs no sorting. */
            if (nBelow > 1 && nAbove > 1) {
                if (nBelow > nAbove) {
                    stack[++sp].lb = left;
                    stack[sp].ub = lt - 1;
                    left = gt + 1;
                } else {
                    stack[++sp].lb = gt + 1;
                    stack[sp].ub = right;
                    right = lt - 1;
                }
            } else if (nBelow > 1) {
                right = lt - 1;
            } else if (nAbove > 1) {
                left = gt + 1;
            } else {
                break;
            }
        }
        if (sp < 0) {
            break;
        }
    }
}

/* Compares elements that are pointers to int32_t rows, lexicographically over the count that
   userdata points to. */
int32_t icvSortIdxCmp(const void* a, const void* b, void* userdata)
{
    const int32_t* ia = *(const int32_t* const*)a;
    const int32_t* ib = *(const int32_t* const*)b;
    int32_t d = *(const int32_t*)userdata;
    for (int32_t i = 0; i < d; i++) {
        if (ia[i] != ib[i]) {
            /* The difference is taken in 64 bits and clamped: INT32_MAX against -1 gives
               2147483648, which is returned as INT32_MAX, keeping the sign right. */
            int64_t diff = (int64_t)ia[i] - ib[i];
            return diff > INT32_MAX ? INT32_MAX : (diff < INT32_MIN ? INT32_MIN : (int32_t)diff);
        }
    }
    return 0;
}
