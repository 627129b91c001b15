/* Sparse arrays over hashed node sets, their node iterator, and the n-array iterator. */
#include "MvSparse.h"

#include <stddef.h>
#include <string.h>

#include "MvAlloc.h"
#include "MvError.h"
#include "MvInternal.h"

/* Rounds x up to a multiple of a. The mask -(a) works only when a is a power of two: x = 18 with a
   = 8 gives 25 & -8 = 24. */
#define ICV_ALIGN_UP(x, a) (((x) + (a) - 1) & -(a))
#define ICV_HASH_MASK 0x7fffffffu

static const char* const icvInner = "Inner function failed.";

/* ------------------------------------------------------------------------------------------ */
/* Sparse arrays                                                                             */

static void icvFreeSparseParts(MvSparseMat* mat)
{
    if (mat->nodeSet) {
        MvMemStorage* storage = mat->nodeSet->seq.storage;
        MvReleaseMemStorage(&storage);
        mat->nodeSet = NULL;
    }
    MvFreeDeb(mat->hashTable, __FILE__, __LINE__);
    mat->hashTable = NULL;
    MvFreeDeb(mat, __FILE__, __LINE__);
}

/* Allocates the header with the dimension sizes as its tail, works out the layout of one node,
   then creates a storage private to this matrix, the node set inside it and a zeroed bucket table.
   If a step fails, the parts made so far are released and NULL is returned. */
MvSparseMat* MvCreateSparseMat(int32_t dims, const int32_t* sizes, int32_t type)
{
    if (dims <= 0 || dims > MV_SPARSE_MAX_DIM) {
        MV_ERROR(MV_ERR_OUT_OF_RANGE, "MvCreateSparseMat", "bad number of dimensions");
        return NULL;
    }
    if (!sizes) {
        MV_ERROR(MV_ERR_NULL_POINTER, "MvCreateSparseMat", "NULL <sizes> pointer");
        return NULL;
    }
    /* Sizes must be positive because icvGetNodePtr compares indices with them as unsigned numbers,
       where a negative size would pass for a huge one. */
    for (int32_t i = 0; i < dims; i++) {
        if (sizes[i] <= 0) {
            MV_ERROR(MV_ERR_BAD_SIZE, "MvCreateSparseMat", "one of dimesion sizes is non-positive");
            return NULL;
        }
    }
    type = MV_MAT_TYPE(type);
    /* The size array has room for at least MV_MAX_DIM entries even when dims is smaller. Entries
       from dims on are not initialized, since the memset below stops where the array starts. */
    int32_t room = dims > MV_MAX_DIM ? dims : MV_MAX_DIM;
    MvSparseMat* mat = MvAllocDeb(offsetof(MvSparseMat, size) + (uint64_t)room * sizeof(int32_t),
                                  __FILE__, __LINE__);
    if (!mat) {
        MV_ERROR(MV_ERR_INNER, "MvCreateSparseMat", icvInner);
        return NULL;
    }
    /* This also sets nodeSet and hashTable to NULL, which the failure test and icvFreeSparseParts
       rely on when a later step does not get that far. */
    memset(mat, 0, offsetof(MvSparseMat, size));
    mat->type = MV_SPARSE_MAT_MAGIC_VAL | type;
    mat->dims = dims;
    mat->hdrRefcount = 1;
    memcpy(mat->size, sizes, (size_t)dims * sizeof(int32_t));

    /* A node holds its header, the value aligned to one channel, then the index tuple aligned to 4
       bytes, with the total rounded up to 16. For example, after a 16-byte header a 3-byte value
       sits at 16, the indices at 20 (19 rounded up), and three dimensions end the node at 32. */
    int32_t channelSize = MV_ELEM_SIZE1(type);
    mat->valueOffset = ICV_ALIGN_UP((int32_t)sizeof(MvSparseNode), channelSize);
    mat->indexOffset = ICV_ALIGN_UP(mat->valueOffset + MV_ELEM_SIZE(type), (int32_t)sizeof(int32_t));
    int64_t nodeSize = ICV_ALIGN_UP((int64_t)mat->indexOffset + 4 * (int64_t)dims, 16);

    MvMemStorage* storage = MvCreateMemStorage(MV_SPARSE_MAT_BLOCK);
    if (storage) {
        mat->nodeSet = MvCreateSet(0, (int32_t)sizeof(MvSet), (int32_t)nodeSize, storage);
        /* icvFreeSparseParts reaches the storage through nodeSet, so without a set the storage has
           to be released here or it would leak. */
        if (!mat->nodeSet) {
            MvReleaseMemStorage(&storage);
        }
    }
    if (mat->nodeSet) {
        /* Buckets are picked with hash & (hashSize - 1), so this size has to be a power of two.
           Doubling in icvGrowHashTable keeps it one. */
        mat->hashSize = MV_SPARSE_HASH_SIZE0;
        mat->hashTable = MvAllocDeb((uint64_t)mat->hashSize * sizeof(void*), __FILE__, __LINE__);
        if (mat->hashTable) {
            memset(mat->hashTable, 0, (size_t)mat->hashSize * sizeof(void*));
        }
    }
    /* A failed storage, set or table each leave hashTable NULL, so one test covers the three. A
       negative error status also fails the creation. */
    if (!mat->hashTable || MvGetErrStatus() < 0) {
        MV_ERROR(MV_ERR_INNER, "MvCreateSparseMat", icvInner);
        icvFreeSparseParts(mat);
        return NULL;
    }
    return mat;
}

/* A handle holding NULL is accepted silently. The header is checked before the handle is cleared,
   so a pointer to something else is reported and stays in the caller's variable. */
void MvReleaseSparseMat(MvSparseMat** handle)
{
    if (!handle) {
        MV_ERROR(MV_ERR_NULL_HEADER, "MvReleaseSparseMat", "");
        return;
    }
    MvSparseMat* mat = *handle;
    if (!mat) {
        return;
    }
    if (!MV_IS_SPARSE_MAT_HDR(mat)) {
        MV_ERROR(MV_ERR_BAD_FLAG, "MvReleaseSparseMat", "");
        return;
    }
    *handle = NULL;
    icvFreeSparseParts(mat);
}

/* Doubles the bucket table and moves every node, in iterator order, to its new bucket. */
static int icvGrowHashTable(MvSparseMat* mat)
{
    int32_t newSize = mat->hashSize * 2 > MV_SPARSE_HASH_SIZE0 ? mat->hashSize * 2
                                                                : MV_SPARSE_HASH_SIZE0;
    /* The new table is obtained before the old one is touched, so a failed allocation leaves the
       matrix as it was. */
    void** newTable = MvAllocDeb((uint64_t)newSize * sizeof(void*), __FILE__, __LINE__);
    if (!newTable) {
        MV_ERROR(MV_ERR_INNER, "icvGetNodePtr", icvInner);
        return 0;
    }
    memset(newTable, 0, (size_t)newSize * sizeof(void*));
    MvSparseMatIterator iterator;
    MvSparseNode* node = MvInitSparseMatIterator(mat, &iterator);
    while (node) {
        /* Step the iterator before relinking: it follows node->next, which the lines below
           overwrite with a link of the new table. */
        MvSparseNode* next = MvSparseMatIteratorNext(&iterator);
        /* The stored hash saves hashing the indices again. Going from 1024 to 2048 buckets, hash
           1030 moves from bucket 6 to bucket 1030, while hash 6 stays in bucket 6. */
        uint32_t bucket = node->hashval & (uint32_t)(newSize - 1);
        node->next = newTable[bucket];
        newTable[bucket] = node;
        node = next;
    }
    /* The nodes stay at their addresses, so value pointers handed out earlier remain good. An
       iterator opened earlier does not: its curidx is a bucket number of the old table. */
    MvFreeDeb(mat->hashTable, __FILE__, __LINE__);
    mat->hashTable = newTable;
    mat->hashSize = newSize;
    return 1;
}

/* Finds the element at idx or creates it with a zero value, and returns the address of the value.
   Asking for an absent element therefore adds a node, even if the caller only wants to read it.
   NULL means an error. */
uint8_t* icvGetNodePtr(MvSparseMat* mat, const int32_t* idx)
{
    if (!MV_ASSERT(MV_IS_SPARSE_MAT_HDR(mat) && idx != NULL, "icvGetNodePtr")) {
        return NULL;
    }
    uint32_t hash = 0;
    for (int32_t i = 0; i < mat->dims; i++) {
        /* As unsigned numbers, negative indices become huge, so one comparison checks both ends of
           the range: -1 turns into 4294967295. */
        if ((uint32_t)idx[i] >= (uint32_t)mat->size[i]) {
            MV_ERROR(MV_ERR_OUT_OF_RANGE, "icvGetNodePtr", "One of indices is out of range");
            return NULL;
        }
        /* The indices act as digits in base 33, wrapping modulo 2^32: {2, 5} gives 2 * 33 + 5 =
           71. */
        hash = hash * 33 + (uint32_t)idx[i];
    }
    hash &= ICV_HASH_MASK;
    int32_t dims = mat->dims;
    for (MvSparseNode* node = mat->hashTable[hash & (uint32_t)(mat->hashSize - 1)]; node;
         node = node->next) {
        /* Equal hashes do not prove equal indices: {0, 33} and {1, 0} both hash to 33. The hash is
           a quick filter and the index tuple decides. */
        if (node->hashval == hash) {
            const int32_t* nodeIdx = MV_NODE_IDX(mat, node);
            int32_t i = 0;
            while (i < dims && nodeIdx[i] == idx[i]) {
                i++;
            }
            if (i == dims) {
                return MV_NODE_VAL(mat, node);
            }
        }
    }

    MvSet* set = mat->nodeSet;
    /* Grows when there are three nodes per bucket on average: with 1024 buckets, the insertion
       that finds 3072 live nodes doubles the table first. This has to precede the bucket choice
       below, which depends on hashSize. If growth fails, nothing is inserted. */
    if (set->live_count >= 3 * (int64_t)mat->hashSize && !icvGrowHashTable(mat)) {
        return NULL;
    }
    /* A freed node is reused by unlinking it right here; MvSetAdd is called when the free list is
       empty. */
    MvSetElem* elem = set->free_list;
    if (elem) {
        set->free_list = elem->next_free;
        set->live_count++;
    } else if (MvSetAdd(set, NULL, &elem) < 0) {
        MV_ERROR(MV_ERR_INNER, "icvGetNodePtr", icvInner);
        return NULL;
    }
    /* The set element and the sparse node are two views of the same memory, so the free list must
       have moved past the element before node fields are written. */
    MvSparseNode* node = (MvSparseNode*)(void*)elem;
    node->hashval = hash;
    uint32_t bucket = hash & (uint32_t)(mat->hashSize - 1);
    node->next = mat->hashTable[bucket];
    mat->hashTable[bucket] = node;
    memcpy(MV_NODE_IDX(mat, node), idx, (size_t)dims * sizeof(int32_t));
    uint8_t* value = MV_NODE_VAL(mat, node);
    /* A recycled node still holds its former bytes, so the value is cleared to make a new element
       read as zero. */
    memset(value, 0, (size_t)MV_ELEM_SIZE(mat->type));
    return value;
}

/* Stops at the head of the first non-empty bucket. For a matrix without nodes it returns NULL and
   leaves curidx at hashSize, so a following MvSparseMatIteratorNext also returns NULL. */
MvSparseNode* MvInitSparseMatIterator(const MvSparseMat* mat, MvSparseMatIterator* iterator)
{
    if (!MV_IS_SPARSE_MAT_HDR(mat)) {
        MV_ERROR(MV_ERR_BAD_ARG, "MvInitSparseMatIterator", "Invalid sparse matrix header");
        return NULL;
    }
    if (!iterator) {
        MV_ERROR(MV_ERR_NULL_POINTER, "MvInitSparseMatIterator", "NULL iterator pointer");
        return NULL;
    }
    iterator->mat = (MvSparseMat*)mat;
    iterator->node = NULL;
    int32_t bucket = 0;
    for (; bucket < mat->hashSize; bucket++) {
        if (mat->hashTable[bucket]) {
            iterator->node = mat->hashTable[bucket];
            break;
        }
    }
    iterator->curidx = bucket;
    return iterator->node;
}

/* Follows the chain of the current bucket first, then looks for the next non-empty one. It reads
   the current node's next link, so that node must still be linked when this is called. */
MvSparseNode* MvSparseMatIteratorNext(MvSparseMatIterator* iterator)
{
    if (iterator->node && iterator->node->next) {
        return iterator->node = iterator->node->next;
    }
    const MvSparseMat* mat = iterator->mat;
    for (int32_t bucket = iterator->curidx + 1; bucket < mat->hashSize; bucket++) {
        if (mat->hashTable[bucket]) {
            iterator->curidx = bucket;
            return iterator->node = mat->hashTable[bucket];
        }
    }
    /* Parking curidx past the last bucket makes further calls return NULL again. */
    iterator->curidx = mat->hashSize;
    return iterator->node = NULL;
}

/* ------------------------------------------------------------------------------------------ */
/* N-array iterator                                                                          */

/* The array as an n-dimensional header: an MvMatND itself, or a matrix or image described in
 * the caller's stub as a two-dimensional one. */
static MvMatND* icvGetMatND(void* arr, MvMatND* stub)
{
    if (MV_IS_MATND_HDR(arr)) {
        MvMatND* mat = arr;
        if (!mat->data.ptr) {
            MV_ERROR(MV_ERR_NULL_POINTER, "cvGetMatND", "The matrix has NULL data pointer");
            return NULL;
        }
        return mat;
    }
    /* The view lives on this stack frame, so its fields are copied into the caller's stub and its
       address is not returned. */
    MvMat view;
    const MvMat* mat = arr;
    if (MV_IS_IMAGE_HDR(arr)) {
        int32_t coi = 0;
        mat = MvGetMat(arr, &view, &coi, 0);
        if (!mat) {
            MV_ERROR(MV_ERR_INNER, "cvGetMatND", icvInner);
            return NULL;
        }
        if (coi != 0) {
            MV_ERROR(MV_ERR_BAD_COI, "MvInitNArrayIterator", "COI set is not allowed here");
            return NULL;
        }
    }
    if (!MV_IS_MAT_HDR(mat)) {
        MV_ERROR(MV_ERR_BAD_ARG, "cvGetMatND", "Unrecognized or unsupported array type");
        return NULL;
    }
    if (!mat->data.ptr) {
        MV_ERROR(MV_ERR_NULL_POINTER, "cvGetMatND", "Input array has NULL data pointer");
        return NULL;
    }
    /* The stub matters only for matrices and images; a caller passing just MvMatND arrays may
       leave it NULL. */
    if (!stub) {
        MV_ERROR(MV_ERR_NULL_POINTER, "cvGetMatND", "NULL matrix header pointer");
        return NULL;
    }
    memset(stub, 0, sizeof *stub);
    /* Swaps the signature and carries over the other bits of the type word, so type macros work on
       the stub as on the matrix. */
    stub->type = (int32_t)(((uint32_t)mat->type & ~MV_MAGIC_MASK) | MV_MATND_MAGIC_VAL);
    stub->dims = 2;
    /* The stub borrows the pixels and holds no reference to them, so the source array must outlive
       it. */
    stub->refcount = NULL;
    stub->hdrRefcount = 0;
    stub->data.ptr = mat->data.ptr;
    /* Rows become the outer dimension and columns the inner one: a 480 x 640 image of 3-byte
       pixels with step 1920 gives {480, 1920} and {640, 3}. */
    stub->dim[0].size = mat->rows;
    stub->dim[0].step = mat->step;
    stub->dim[1].size = mat->cols;
    stub->dim[1].step = MV_ELEM_SIZE(mat->type);
    return stub;
}

/* Checks that the arrays agree, then folds the trailing dimensions that are contiguous in all of
   them into one run of size.width elements. It returns the number of outer dimensions left to step
   through, 0 if one run covers everything, or -1 on error. The caller handles the run at ptr[]
   before calling MvNArrayIteratorNext. */
int32_t MvInitNArrayIterator(int32_t count, void** arrs, MvMatND* stubs,
                             MvNArrayIterator* iterator, int32_t flags)
{
    if (!arrs || !iterator) {
        MV_ERROR(MV_ERR_NULL_POINTER, "MvInitNArrayIterator", "Some of required array pointers is NULL");
        return -1;
    }
    if (count < 1 || count > MV_MAX_ARR) {
        MV_ERROR(MV_ERR_OUT_OF_RANGE, "MvInitNArrayIterator", "Incorrect number of arrays");
        return -1;
    }
    for (int32_t i = 0; i < count; i++) {
        if (!arrs[i]) {
            MV_ERROR(MV_ERR_NULL_POINTER, "MvInitNArrayIterator",
                     "Some of required array pointers is NULL");
            return -1;
        }
        MvMatND* hdr = icvGetMatND(arrs[i], stubs ? &stubs[i] : NULL);
        if (!hdr) {
            return -1;
        }
        iterator->hdr[i] = hdr;
        if (i > 0) {
            const MvMatND* hdr0 = iterator->hdr[0];
            if (hdr->dims != hdr0->dims) {
                MV_ERROR(MV_ERR_UNMATCHED_SIZES, "MvInitNArrayIterator",
                         "Number of dimensions is the same for all arrays");
                return -1;
            }
            /* Two arrays must share their type, or just their channel count under
               MV_NO_DEPTH_CHECK. With three or more, the arrays after the first must be
               one-channel 8-bit. */
            if (count == 2) {
                if ((flags & MV_NO_DEPTH_CHECK) == 0) {
                    if (MV_MAT_TYPE(hdr->type) != MV_MAT_TYPE(hdr0->type)) {
                        MV_ERROR(MV_ERR_UNMATCHED_FORMATS, "MvInitNArrayIterator",
                                 "Data type is not the same for all arrays");
                        return -1;
                    }
                } else if (MV_MAT_CN(hdr->type) != MV_MAT_CN(hdr0->type)) {
                    MV_ERROR(MV_ERR_UNMATCHED_FORMATS, "MvInitNArrayIterator",
                             "Number of channels is not the same for all arrays");
                    return -1;
                }
            } else if (MV_MAT_TYPE(hdr->type) != MV_8UC1 &&
                       MV_MAT_TYPE(hdr->type) != MV_MAKETYPE(MV_8S, 1)) {
                MV_ERROR(MV_ERR_BAD_MASK, "MvInitNArrayIterator",
                         "Mask should have 8uC1 or 8sC1 data type");
                return -1;
            }
            /* Equal sizes let the counters and the run width be taken from the first header alone. */
            for (int32_t j = 0; j < hdr->dims; j++) {
                if (hdr->dim[j].size != hdr0->dim[j].size) {
                    MV_ERROR(MV_ERR_UNMATCHED_SIZES, "MvInitNArrayIterator",
                             "Dimension sizes are the same for all arrays");
                    return -1;
                }
            }
        }
        iterator->ptr[i] = hdr->data.ptr;
    }

    /* The innermost dimension that is not contiguous in some array. */
    int32_t outer = -1;
    for (int32_t i = 0; i < count; i++) {
        const MvMatND* hdr = iterator->hdr[i];
        /* step is the byte count covered by the dimensions inside j, and j is contiguous when its
           own step equals that. A 480 x 640 byte array with step 640 folds fully into 307200
           elements; with step 704 dimension 0 stays outside, giving 480 runs of 640. */
        int64_t step = MV_ELEM_SIZE(hdr->type);
        int32_t j = hdr->dims - 1;
        for (; j > outer; j--) {
            if (step != hdr->dim[j].step) {
                break;
            }
            step *= hdr->dim[j].size;
        }
        /* A run longer than INT32_MAX bytes gives up one more dimension: 4 x 1024 x 1048576
           contiguous bytes become 4 runs of 1073741824. */
        if (j == outer && step > INT32_MAX) {
            j++;
        }
        if (j > outer) {
            outer = j;
        }
    }

    const MvMatND* hdr0 = iterator->hdr[0];
    int64_t width = 1;
    for (int32_t j = hdr0->dims - 1; j > outer; j--) {
        width *= hdr0->dim[j].size;
    }
    for (int32_t j = 0; j <= outer; j++) {
        /* Each counter holds the positions left in its dimension, including the current one. */
        iterator->stack[j] = hdr0->dim[j].size;
    }
    iterator->count = count;
    iterator->dims = outer + 1;
    iterator->size.width = (int32_t)width;
    iterator->size.height = 1;
    return outer + 1;
}

/* Works like an odometer, innermost outer dimension first. It returns 1 with ptr[] at the next
   run, or 0 after the last, by which time the pointers and counters have wrapped back to the
   start. With no outer dimensions it returns 0 at once. */
int32_t MvNArrayIteratorNext(MvNArrayIterator* iterator)
{
    if (!iterator) {
        MV_ERROR(MV_ERR_NULL_POINTER, "MvNArrayIteratorNext", "");
        return 0;
    }
    int32_t count = iterator->count;
    for (int32_t k = iterator->dims - 1; k >= 0; k--) {
        /* The starting position is already counted, so a size of 3 gives two steps before the
           counter reaches 0 and the dimension wraps. */
        if (--iterator->stack[k] > 0) {
            for (int32_t i = 0; i < count; i++) {
                iterator->ptr[i] += iterator->hdr[i]->dim[k].step;
            }
            return 1;
        }
        /* This dimension wraps: back to its first index, and step the one outside it. */
        int32_t size = iterator->hdr[0]->dim[k].size;
        for (int32_t i = 0; i < count; i++) {
            /* Only size - 1 steps were taken along this dimension, so that many are undone. */
            iterator->ptr[i] -= (ptrdiff_t)(size - 1) * iterator->hdr[i]->dim[k].step;
        }
        iterator->stack[k] = size;
    }
    return 0;
}
