/*
 * Vision library: block memory storages, sequences, sets and graphs.
 *
 * A storage is a chain of equal-sized blocks from which small objects are cut one after the
 * other and which is given back as a whole. A sequence is a growable list of fixed-size
 * elements kept in a ring of blocks cut from a storage; a set is a sequence whose elements
 * can be freed and reused; a graph is a set of vertices with a second set of edges.
 */
#ifndef MV_DATA_STRUCTS_H
#define MV_DATA_STRUCTS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- memory storage ---- */
#define MV_STORAGE_MAGIC_VAL 0x42890000
/* Block size taken when 0 is asked for. */
#define MV_STORAGE_BLOCK_SIZE 65408
/* Granularity of every address and free-space value of a storage. */
#define MVL_STRUCT_ALIGN 4

typedef struct MvMemBlock {
    struct MvMemBlock* prev;
    struct MvMemBlock* next;
} MvMemBlock;

typedef struct MvMemStorage {
    int32_t signature;            /* MV_STORAGE_MAGIC_VAL */
    MvMemBlock* bottom;           /* first block of the chain */
    MvMemBlock* top;              /* block currently cut from */
    struct MvMemStorage* parent;  /* lends blocks to this storage, or null */
    int32_t block_size;           /* bytes of every block including its header */
    int32_t free_space;           /* bytes still free at the end of top */
} MvMemStorage;

typedef struct MvMemStoragePos {
    MvMemBlock* top;
    int32_t free_space;
} MvMemStoragePos;

/* ---- sequence ---- */
#define MV_SEQ_MAGIC_VAL 0x42990000
#define MV_SEQ_ELTYPE_MASK 0x1ff
#define MV_SEQ_KIND_SHIFT 9
#define MV_SEQ_KIND_MASK (7 << MV_SEQ_KIND_SHIFT)
#define MV_SEQ_KIND_CURVE (1 << MV_SEQ_KIND_SHIFT)
#define MV_SEQ_KIND_GRAPH (3 << MV_SEQ_KIND_SHIFT)
#define MV_SEQ_FLAG_SHIFT 12
#define MV_GRAPH_FLAG_ORIENTED (1 << MV_SEQ_FLAG_SHIFT)
#define MV_SEQ_HEADER_SIZE 96
#define MV_SEQ_BLOCK_HEADER_SIZE 32

typedef struct MvSeqBlock {
    struct MvSeqBlock* prev; /* ring: the prev of first is the last block */
    struct MvSeqBlock* next;
    int32_t start_index;     /* index of the block's first element */
    int32_t count;           /* elements in use; bytes of room while on the spare list */
    uint8_t* data;           /* first element */
} MvSeqBlock;

typedef struct MvSeq {
    int32_t flags;           /* element type, kind, kind flags, magic */
    int32_t header_size;     /* bytes of the whole header */
    struct MvSeq* prev_sibling;
    struct MvSeq* next_sibling;
    struct MvSeq* parent_node;
    struct MvSeq* first_child;
    int32_t total;           /* number of elements */
    int32_t elem_size;       /* bytes per element */
    uint8_t* block_max;      /* end of the room of the last block */
    uint8_t* ptr;            /* where the next element goes */
    int32_t block_growth;    /* elements a newly cut block is sized for */
    MvMemStorage* storage;
    MvSeqBlock* spare_blocks; /* emptied blocks kept for reuse */
    MvSeqBlock* first;       /* first block of the ring, or null */
} MvSeq;

typedef struct MvSeqReader {
    int32_t header_size;     /* 64 */
    MvSeq* seq;
    MvSeqBlock* block;       /* current block */
    uint8_t* ptr;            /* current element */
    uint8_t* block_min;      /* data of block */
    uint8_t* block_max;      /* end of the used part of block */
    int32_t base_index;      /* start_index of first when the reader was started */
    uint8_t* last_elem;      /* last element when the reader was started */
} MvSeqReader;

#define MV_IS_SEQ(seq)                                                                       \
    ((seq) != NULL && ((uint32_t)((const MvSeq*)(seq))->flags & 0xFFFF0000u) == MV_SEQ_MAGIC_VAL)

/* Steps a reader to the next element; the ring wraps from the last element to the first. */
#define MV_NEXT_SEQ_ELEM(elem_size, reader)                                                  \
    do {                                                                                     \
        if (((reader).ptr += (elem_size)) >= (reader).block_max) {                           \
            icvChangeSeqBlock(&(reader));                                                    \
        }                                                                                    \
    } while (0)

/* ---- set ---- */
#define MV_SET_MAGIC_VAL 0x42980000
#define MV_SET_ELEM_IDX_MASK ((1 << 26) - 1)
#define MV_SET_ELEM_FREE_FLAG ((int32_t)0x80000000u)

typedef struct MvSetElem {
    int32_t flags;                /* index in the set; bit 31: free */
    struct MvSetElem* next_free;  /* while free only; in use the caller's data start here */
} MvSetElem;

typedef struct MvSet {
    MvSeq seq;
    MvSetElem* free_list;   /* first free element */
    int32_t live_count;     /* elements in use */
} MvSet;

#define MV_IS_SET_ELEM(elem) (((const MvSetElem*)(elem))->flags >= 0)

/* ---- graph ---- */
typedef struct MvGraphEdge MvGraphEdge;

typedef struct MvGraphVtx {
    int32_t flags;
    MvGraphEdge* first_edge;
} MvGraphVtx;

struct MvGraphEdge {
    int32_t flags;
    float weight;
    MvGraphEdge* next_at_start;  /* next edge in the list of start_vertex */
    MvGraphEdge* next_at_end;    /* next edge in the list of end_vertex */
    MvGraphVtx* start_vertex;
    MvGraphVtx* end_vertex;
};

typedef struct MvGraph {
    MvSet vertices;
    MvSet* edges;
} MvGraph;

#define MV_IS_GRAPH(graph)                                                                   \
    ((graph) != NULL &&                                                                      \
     ((uint32_t)((const MvSeq*)(graph))->flags & 0xFFFF0000u) == MV_SET_MAGIC_VAL &&         \
     (((const MvSeq*)(graph))->flags & MV_SEQ_KIND_MASK) == MV_SEQ_KIND_GRAPH)

/* ---- storage operations ---- */
/* 0 selects MV_STORAGE_BLOCK_SIZE; other sizes are rounded up to a multiple of 4. */
MvMemStorage* MvCreateMemStorage(int32_t block_size);
/* A storage of the parent's block size that borrows whole blocks from the parent and gives
 * them back to it on release. */
MvMemStorage* MvCreateChildMemStorage(MvMemStorage* parent);
void MvReleaseMemStorage(MvMemStorage** storage);
void* MvMemStorageAlloc(MvMemStorage* storage, uint64_t size);
void MvSaveMemStoragePos(const MvMemStorage* storage, MvMemStoragePos* pos);
void MvRestoreMemStoragePos(MvMemStorage* storage, const MvMemStoragePos* pos);

/* ---- sequence operations ---- */
MvSeq* MvCreateSeq(int32_t flags, int32_t header_size, int32_t elem_size,
                   MvMemStorage* storage);
void MvSetSeqBlockSize(MvSeq* seq, int32_t elems_per_block);
void MvSeqPushMulti(MvSeq* seq, const void* elements, int32_t count);
void MvSeqPush(MvSeq* seq, const void* element);
/* Removes count elements from the end (in_front 0) or the front, copying them out in
 * sequence order when elements is not null. */
void MvSeqPopMulti(MvSeq* seq, void* elements, int32_t count, int32_t in_front);
void MvClearSeq(MvSeq* seq);
/* Copy of the whole sequence with its elements, in the source's storage. */
MvSeq* MvSeqSlice(const MvSeq* seq);
void MvStartReadSeq(const MvSeq* seq, MvSeqReader* reader);
int32_t MvGetSeqReaderPos(const MvSeqReader* reader);
void MvSetSeqReaderPos(MvSeqReader* reader, int32_t index, int32_t is_relative);
void icvChangeSeqBlock(MvSeqReader* reader);

/* ---- set and graph operations ---- */
MvSet* MvCreateSet(int32_t flags, int32_t header_size, int32_t elem_size,
                   MvMemStorage* storage);
/* Takes an element (a copy of element when given) and answers the new live count, -1 on
 * failure. */
int32_t MvSetAdd(MvSet* set, const MvSetElem* element, MvSetElem** inserted);
void MvClearSet(MvSet* set);
MvGraph* MvCreateGraph(int32_t flags, int32_t header_size, int32_t vtx_size,
                       int32_t edge_size, MvMemStorage* storage);
/* Adds a vertex (copying the caller data of vtx when given); answers its index or -1. */
int32_t MvGraphAddVtx(MvGraph* graph, const MvGraphVtx* vtx, MvGraphVtx** inserted);
/* 1: edge added, 0: it already existed (returned through inserted), -1: failure. */
int32_t MvGraphAddEdgeByPtr(MvGraph* graph, MvGraphVtx* start, MvGraphVtx* end,
                            const MvGraphEdge* edge, MvGraphEdge** inserted);
MvGraphEdge* MvFindGraphEdgeByPtr(const MvGraph* graph, const MvGraphVtx* start,
                                  const MvGraphVtx* end);
/* Copy into the source's storage; the source's vertex flags serve as scratch meanwhile. */
MvGraph* MvCloneGraph(MvGraph* graph);

#ifdef __cplusplus
}
#endif

#endif /* MV_DATA_STRUCTS_H */
