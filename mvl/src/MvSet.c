/* Sets with free lists of elements, and graphs of vertices and edges built on them. */
#include "MvDataStructs.h"

#include <string.h>

#include "MvAlloc.h"
#include "MvError.h"
#include "MvInternal.h"

#if UINTPTR_MAX == UINT64_MAX
/* Hands out fixed-size slots from a sequence and links some of them into graphs. icvSetGrow cuts a
   block into free slots, and MvSetAdd takes them from the free list; a slot's flags hold its index
   and are negative while it is free. A graph header begins with its vertex set and points to a
   second set for the edges. Each edge sits in two linked lists, one for each of its vertices, both
   reached through first_edge. Cloning rebuilds the graph with the same add functions and briefly
   rewrites flags in the source, so nothing else may use the source meanwhile. */
_Static_assert(sizeof(MvSetElem) == 16, "set element layout");
_Static_assert(sizeof(MvSet) == 112, "set header layout");
_Static_assert(sizeof(MvGraph) == 120, "graph header layout");
_Static_assert(sizeof(MvGraphVtx) == 16, "vertex layout");
_Static_assert(sizeof(MvGraphEdge) == 40, "edge layout");
#endif

static const char* const icvInner = "Inner function failed.";
static const char* const icvCoincide = "vertex pointers coinside (or set to NULL)";

MvSet* MvCreateSet(int32_t flags, int32_t header_size, int32_t elem_size, MvMemStorage* storage)
{
    if (!storage) {
        MV_ERROR(MV_ERR_NULL_POINTER, "MvCreateSet", "");
        return NULL;
    }
    /* Multiples of 8 keep the link pointer in consecutive slots aligned: 16 and 24 pass, 20 does
       not. A larger header_size is allowed, which is how MvCreateGraph gets its longer header. */
    if (header_size < (int32_t)sizeof(MvSet) || elem_size < (int32_t)sizeof(MvSetElem) ||
        elem_size % 8 != 0) {
        MV_ERROR(MV_ERR_BAD_SIZE, "MvCreateSet", "");
        return NULL;
    }
    MvSeq* seq = MvCreateSeq(flags, header_size, elem_size, storage);
    /* A sequence that failed (an element-type mismatch still returns its header) is not
     * turned into a set. */
    if (!seq || MvGetErrStatus() < 0) {
        MV_ERROR(MV_ERR_INNER, "MvCreateSet", icvInner);
        return NULL;
    }
    /* The caller's low 16 bits survive; what the sequence had above them gives way to the value
       that marks a set. */
    seq->flags = (int32_t)(((uint32_t)seq->flags & 0xFFFFu) | MV_SET_MAGIC_VAL);
    return (MvSet*)seq;
}

/* Cuts a new block of the set into free elements, numbered on from the set's total. */
static int icvSetGrow(MvSet* set)
{
    MvSeq* seq = &set->seq;
    int32_t elemSize = seq->elem_size;
    int32_t count = seq->total;
    icvGrowSeq(seq, 0);
    if (MvGetErrStatus() < 0) {
        MV_ERROR(MV_ERR_INNER, "MvSetAdd", icvInner);
        return 0;
    }
    uint8_t* ptr = seq->ptr;
    set->free_list = (MvSetElem*)(void*)ptr;
    /* Only whole elements are cut, and a shorter tail stays unused. With a total of 100, 16-byte
       elements and 64 bytes of room, the new slots get indices 100 to 103 and count ends at 104. */
    for (; ptr + elemSize <= seq->block_max; ptr += elemSize, count++) {
        MvSetElem* elem = (MvSetElem*)(void*)ptr;
        elem->flags = count | MV_SET_ELEM_FREE_FLAG;
        elem->next_free = (MvSetElem*)(void*)(ptr + elemSize);
    }
    /* count is one past the highest index given out, hence the + 1 on the mask. The last slot's
       link still points past the block at this stage and is cut off next. */
    if (!MV_ASSERT(count <= MV_SET_ELEM_IDX_MASK + 1, "MvSetAdd")) {
        return 0;
    }
    ((MvSetElem*)(void*)(ptr - elemSize))->next_free = NULL;
    /* The new slots are booked as sequence elements although they are still free. So total counts
       slots, live_count counts those in use, and a reader over the sequence meets free slots too. */
    seq->first->prev->count += count - seq->total;
    seq->total = count;
    /* Leaves the sequence no room in this block, since all of it now belongs to the free list. */
    seq->ptr = seq->block_max;
    return 1;
}

/* Returns the number of live elements after the insertion, or -1 on failure. The index of the new
   element is not returned; it is in the flags of the inserted element. */
int32_t MvSetAdd(MvSet* set, const MvSetElem* element, MvSetElem** inserted)
{
    if (inserted) {
        *inserted = NULL;
    }
    if (!set) {
        MV_ERROR(MV_ERR_NULL_POINTER, "MvSetAdd", "");
        return -1;
    }
    if (!set->free_list && !icvSetGrow(set)) {
        return -1;
    }
    /* The link and the index have to be read before the copy below, which overwrites both with the
       caller's bytes. That copy reads a full elem_size bytes from element. */
    MvSetElem* elem = set->free_list;
    set->free_list = elem->next_free;
    int32_t id = elem->flags & MV_SET_ELEM_IDX_MASK;
    if (element) {
        memcpy(elem, element, (size_t)set->seq.elem_size);
    }
    /* The copy brings the caller's data; the element keeps its own index and is in use. */
    elem->flags = id;
    set->live_count++;
    if (inserted) {
        *inserted = elem;
    }
    return set->live_count;
}

void MvClearSet(MvSet* set)
{
    MvClearSeq((MvSeq*)set);
    if (!set || MvGetErrStatus() < 0) {
        MV_ERROR(MV_ERR_INNER, "MvClearSet", icvInner);
        return;
    }
    /* The free list points into slots the cleared sequence has given up, so it must go as well.
       The next MvSetAdd then has to grow the set first. */
    set->free_list = NULL;
    set->live_count = 0;
}

/* ------------------------------------------------------------------------------------------ */
/* Graphs                                                                                    */

MvGraph* MvCreateGraph(int32_t flags, int32_t header_size, int32_t vtx_size, int32_t edge_size,
                       MvMemStorage* storage)
{
    /* Sizes may exceed the structs: bytes past the fixed part carry caller data, which the add and
       clone functions copy along. */
    if (edge_size < (int32_t)sizeof(MvGraphEdge) || vtx_size < (int32_t)sizeof(MvGraphVtx) ||
        header_size < (int32_t)sizeof(MvGraph)) {
        MV_ERROR(MV_ERR_BAD_SIZE, "MvCreateGraph", "");
        return NULL;
    }
    MvGraph* graph = (MvGraph*)MvCreateSet(flags, header_size, vtx_size, storage);
    if (!graph) {
        MV_ERROR(MV_ERR_INNER, "MvCreateGraph", icvInner);
        return NULL;
    }
    /* The edges take a plain set header and come from the same storage as the vertices, so both
       share one lifetime. */
    MvSet* edges = MvCreateSet(0, (int32_t)sizeof(MvSet), edge_size, storage);
    if (!edges) {
        MV_ERROR(MV_ERR_INNER, "MvCreateGraph", icvInner);
        return NULL;
    }
    graph->edges = edges;
    return graph;
}

/* Returns the index of the new vertex, unlike MvSetAdd, or -1 on failure. */
int32_t MvGraphAddVtx(MvGraph* graph, const MvGraphVtx* vtx, MvGraphVtx** inserted)
{
    if (inserted) {
        *inserted = NULL;
    }
    if (!graph) {
        MV_ERROR(MV_ERR_NULL_POINTER, "MvGraphAddVtx", "");
        return -1;
    }
    MvSetElem* elem;
    if (MvSetAdd(&graph->vertices, NULL, &elem) < 0) {
        MV_ERROR(MV_ERR_INNER, "MvGraphAddVtx", icvInner);
        return -1;
    }
    MvGraphVtx* vertex = (MvGraphVtx*)(void*)elem;
    /* Only the bytes after the fixed part are taken, so the template's flags and edge list do not
       leak in. With 24-byte vertices that is the last 8 bytes; without a template they are left as
       they were. */
    if (vtx) {
        memcpy(vertex + 1, vtx + 1, (size_t)graph->vertices.seq.elem_size - sizeof(MvGraphVtx));
    }
    /* The slot may still carry its old free-list link here, which would otherwise be taken for an
       edge. */
    vertex->first_edge = NULL;
    if (inserted) {
        *inserted = vertex;
    }
    return vertex->flags & MV_SET_ELEM_IDX_MASK;
}

/* In an undirected graph an edge runs from the vertex of the lower index. */
static void icvOrderVertices(const MvGraph* graph, const MvGraphVtx** start,
                             const MvGraphVtx** end)
{
    /* Adding 7 to 3 is stored as 3 to 7, so a lookup in either order meets the same edge. Only the
       callers' local pointers are exchanged. */
    if (!(graph->vertices.seq.flags & MV_GRAPH_FLAG_ORIENTED) &&
        ((*end)->flags & MV_SET_ELEM_IDX_MASK) < ((*start)->flags & MV_SET_ELEM_IDX_MASK)) {
        const MvGraphVtx* t = *start;
        *start = *end;
        *end = t;
    }
}

/* Returns NULL both when there is no such edge and on null arguments, but only the latter raises
   an error. Asking for an edge from a vertex to itself quietly finds nothing. */
MvGraphEdge* MvFindGraphEdgeByPtr(const MvGraph* graph, const MvGraphVtx* start,
                                  const MvGraphVtx* end)
{
    if (!graph || !start || !end) {
        MV_ERROR(MV_ERR_NULL_POINTER, "MvFindGraphEdgeByPtr", "");
        return NULL;
    }
    if (start == end) {
        return NULL;
    }
    icvOrderVertices(graph, &start, &end);
    MvGraphEdge* edge = start->first_edge;
    /* Testing the end alone is enough: this list holds only edges that touch start, and self loops
       are refused on insertion, so a match must begin at start. */
    while (edge && edge->end_vertex != end) {
        /* The link to follow depends on the role start plays in this edge; taking the other one
           would continue in the neighbour's list. */
        edge = edge->end_vertex == start ? edge->next_at_end : edge->next_at_start;
    }
    return edge;
}

/* Returns 1 for a new edge, 0 if the edge exists already and -1 on failure. An existing edge is
   handed back unchanged and templ is ignored. */
int32_t MvGraphAddEdgeByPtr(MvGraph* graph, MvGraphVtx* start, MvGraphVtx* end,
                            const MvGraphEdge* templ, MvGraphEdge** inserted)
{
    if (inserted) {
        *inserted = NULL;
    }
    if (!graph) {
        MV_ERROR(MV_ERR_NULL_POINTER, "MvGraphAddEdgeByPtr", "graph pointer is NULL");
        return -1;
    }
    if (!start || !end) {
        MV_ERROR(MV_ERR_NULL_POINTER, "MvFindGraphEdgeByPtr", "");
        MV_ERROR(MV_ERR_NULL_POINTER, "MvGraphAddEdgeByPtr", icvCoincide);
        return -1;
    }
    icvOrderVertices(graph, (const MvGraphVtx**)&start, (const MvGraphVtx**)&end);
    MvGraphEdge* edge = MvFindGraphEdgeByPtr(graph, start, end);
    if (edge) {
        if (inserted) {
            *inserted = edge;
        }
        return 0;
    }
    /* The lookup above returns NULL without an error for equal vertices, so they have to be turned
       away here, before a slot is taken. */
    if (start == end) {
        MV_ERROR(MV_ERR_BAD_ARG, "MvGraphAddEdgeByPtr", icvCoincide);
        return -1;
    }
    MvSetElem* elem;
    if (MvSetAdd(graph->edges, NULL, &elem) < 0) {
        MV_ERROR(MV_ERR_INNER, "MvGraphAddEdgeByPtr", icvInner);
        return -1;
    }
    edge = (MvGraphEdge*)(void*)elem;
    if (!MV_ASSERT(edge->flags >= 0, "MvGraphAddEdgeByPtr")) {
        return -1;
    }
    edge->start_vertex = start;
    edge->end_vertex = end;
    /* The edge goes to the front of both lists, so both old heads must be saved before they are
       replaced. If start already has edge e1 and end has none, the links become e1 and NULL, and
       both heads become the new edge. */
    edge->next_at_start = start->first_edge;
    edge->next_at_end = end->first_edge;
    start->first_edge = end->first_edge = edge;

    /* Zero for plain edges, which makes the copy or clear below do nothing. */
    size_t dataSize = (size_t)graph->edges->seq.elem_size - sizeof(MvGraphEdge);
    if (templ) {
        memcpy(edge + 1, templ + 1, dataSize);
        edge->weight = templ->weight;
    } else {
        memset(edge + 1, 0, dataSize);
        edge->weight = 1.0f;
    }
    if (inserted) {
        *inserted = edge;
    }
    return 1;
}

/* Visits every slot of a set in order, in use or free. */
#define ICV_FOR_EACH_SLOT(set, type, elem, body)                                             \
    do {                                                                                     \
        MvSeqReader reader_;                                                                 \
        MvStartReadSeq(&(set)->seq, &reader_);                                               \
        for (int32_t slot_ = 0; slot_ < (set)->seq.total; slot_++) {                         \
            type* elem = (type*)(void*)reader_.ptr;                                          \
            body;                                                                            \
            MV_NEXT_SEQ_ELEM((set)->seq.elem_size, reader_);                                 \
        }                                                                                    \
    } while (0)

/* Builds the copy in the source's own storage and returns NULL on failure. Free slots are skipped,
   so the vertices are packed together in the copy. */
MvGraph* MvCloneGraph(MvGraph* graph)
{
    if (!MV_IS_GRAPH(graph)) {
        MV_ERROR(MV_ERR_BAD_ARG, "MvCloneGraph", "Invalid graph pointer");
        return NULL;
    }
    MvMemStorage* storage = graph->vertices.seq.storage;
    if (!storage) {
        MV_ERROR(MV_ERR_NULL_POINTER, "MvCloneGraph", "NULL storage pointer");
        return NULL;
    }
    /* This counts free slots too, so the arrays have room for each vertex in use. An empty graph
       still asks for one element, which avoids a request of zero bytes. */
    int32_t slots = graph->vertices.seq.total;
    int32_t* savedFlags = MvAllocDeb((uint64_t)(slots > 0 ? slots : 1) * sizeof(int32_t), __FILE__, __LINE__);
    MvGraphVtx** newVertices =
        MvAllocDeb((uint64_t)(slots > 0 ? slots : 1) * sizeof(MvGraphVtx*), __FILE__, __LINE__);
    MvGraph* result = NULL;
    if (savedFlags && newVertices) {
        result = MvCreateGraph(graph->vertices.seq.flags, graph->vertices.seq.header_size,
                               graph->vertices.seq.elem_size, graph->edges->seq.elem_size,
                               storage);
    }
    if (!result) {
        MV_ERROR(MV_ERR_INNER, "MvCloneGraph", icvInner);
    } else {
        /* Carries over the caller's header fields that follow the fixed graph header. */
        memcpy(result + 1, graph + 1, (size_t)graph->vertices.seq.header_size - sizeof(MvGraph));

        /* Each source vertex in use holds its dense number while the edges are copied. */
        int32_t k = 0;
        int failed = 0;
        ICV_FOR_EACH_SLOT(&graph->vertices, MvGraphVtx, vtx, {
            if (!failed && vtx->flags >= 0) {
                MvGraphVtx* copy;
                if (MvGraphAddVtx(result, vtx, &copy) < 0) {
                    failed = 1;
                } else {
                    copy->flags = vtx->flags;
                    savedFlags[k] = vtx->flags;
                    /* A dense number is never negative, so the slot still reads as in use. If
                       slots 0, 2 and 5 are in use they become 0, 1 and 2, and an edge from slot 5
                       to slot 0 finds its copies at newVertices[2] and newVertices[0]. */
                    vtx->flags = k;
                    newVertices[k++] = copy;
                }
            }
        });
        ICV_FOR_EACH_SLOT(graph->edges, MvGraphEdge, edge, {
            if (!failed && edge->flags >= 0) {
                MvGraphEdge* copy;
                if (MvGraphAddEdgeByPtr(result, newVertices[edge->start_vertex->flags],
                                        newVertices[edge->end_vertex->flags], edge, &copy) < 0) {
                    failed = 1;
                } else {
                    copy->flags = edge->flags;
                }
            }
        });
        int32_t restored = 0;
        /* Runs after a failure too, because the source must get its flags back. It visits the
           slots in the same order as the first pass, so the saved values line up, and it stops
           after k of them, before vertices that pass never reached. */
        ICV_FOR_EACH_SLOT(&graph->vertices, MvGraphVtx, vtx, {
            if (restored < k && vtx->flags >= 0) {
                vtx->flags = savedFlags[restored++];
            }
        });
        if (failed) {
            MV_ERROR(MV_ERR_INNER, "MvCloneGraph", icvInner);
            result = NULL;
        }
    }
    MvFreeDeb(savedFlags, __FILE__, __LINE__);
    MvFreeDeb(newVertices, __FILE__, __LINE__);
    return result;
}
