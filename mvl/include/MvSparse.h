/*
 * Vision library: sparse n-dimensional arrays and the iterators over arrays.
 *
 * A sparse array keeps only the elements that were written, as nodes of a set found through
 * a hash table of the index tuples. The n-array iterator walks dense arrays of equal shape
 * slice by slice, folding every dimension that is contiguous in all of them into one slice.
 */
#ifndef MV_SPARSE_H
#define MV_SPARSE_H

#include <stdint.h>

#include "MvArray.h"
#include "MvDataStructs.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MV_SPARSE_MAX_DIM 65536
#define MV_SPARSE_HASH_SIZE0 1024
/* Block size of the storage that holds the nodes of a sparse array. */
#define MV_SPARSE_MAT_BLOCK 4096
/* Arrays one n-array iterator walks together. */
#define MV_MAX_ARR 10

typedef struct MvSparseMat {
    int32_t type;          /* magic 0x4244, element type */
    int32_t dims;
    int32_t* refcount;     /* always null */
    int32_t hdrRefcount;   /* 1 */
    MvSet* nodeSet;        /* nodes, in a storage of their own */
    void** hashTable;      /* hashSize bucket heads */
    int32_t hashSize;      /* a power of two, at least 1024 */
    int32_t valueOffset;   /* of the element value inside a node */
    int32_t indexOffset;   /* of the index tuple inside a node */
    int32_t size[];        /* dims sizes; the header has room for at least MV_MAX_DIM */
} MvSparseMat;

typedef struct MvSparseNode {
    uint32_t hashval;      /* index hash with bit 31 clear, so the set sees it in use */
    struct MvSparseNode* next;
} MvSparseNode;

typedef struct MvSparseMatIterator {
    MvSparseMat* mat;
    MvSparseNode* node;
    int32_t curidx;        /* current bucket */
} MvSparseMatIterator;

#define MV_NODE_VAL(mat, node) ((void*)((uint8_t*)(node) + (mat)->valueOffset))
#define MV_NODE_IDX(mat, node) ((int32_t*)(void*)((uint8_t*)(node) + (mat)->indexOffset))

typedef struct MvNArrayIterator {
    int32_t count;               /* arrays */
    int32_t dims;                /* outer dimensions still stepped */
    MvSize size;                 /* width: elements of one contiguous slice; height 1 */
    uint8_t* ptr[MV_MAX_ARR];    /* current slice of each array */
    int32_t stack[MV_MAX_DIM];   /* remaining count per outer dimension */
    MvMatND* hdr[MV_MAX_ARR];    /* headers of the arrays */
} MvNArrayIterator;

/* Accept arrays that differ in depth but not in channel count. */
#define MV_NO_DEPTH_CHECK 1

MvSparseMat* MvCreateSparseMat(int32_t dims, const int32_t* sizes, int32_t type);
void MvReleaseSparseMat(MvSparseMat** mat);

/* Value of the element at idx, created (zeroed) when it does not exist; null with -211 for an
 * index out of range. */
uint8_t* icvGetNodePtr(MvSparseMat* mat, const int32_t* idx);

MvSparseNode* MvInitSparseMatIterator(const MvSparseMat* mat, MvSparseMatIterator* iterator);
MvSparseNode* MvSparseMatIteratorNext(MvSparseMatIterator* iterator);

/* Answers the number of outer dimensions + 1; the first slice is ready in iterator. */
int32_t MvInitNArrayIterator(int32_t count, void** arrs, MvMatND* stubs,
                             MvNArrayIterator* iterator, int32_t flags);
/* 1 while another slice follows, 0 at the end. */
int32_t MvNArrayIteratorNext(MvNArrayIterator* iterator);

#ifdef __cplusplus
}
#endif

#endif /* MV_SPARSE_H */
