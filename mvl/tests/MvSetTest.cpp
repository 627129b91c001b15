// Sets with free lists, graphs with their edge lists, and graph clones.
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "MvTestSupport.h"

namespace mv_set_test {

namespace {

// One raised error. The strings are copied, so they stay valid after the callback has returned.
struct Raise {
    int32_t code;
    std::string func;
    std::string msg;
};
// Links the callback to the list of the Capture call in progress, since only the function is
// handed to MvRedirectError. It is null outside Capture, so RecordRaise must not be installed by
// other means.
std::vector<Raise>* g_raises;

// Null names and messages become empty strings, because building a std::string from a null pointer
// is undefined.
int32_t RecordRaise(int32_t code, const char* func, const char* msg, const char*, int32_t, void*)
{
    g_raises->push_back({code, func ? func : "", msg ? msg : ""});
    return 0;
}

// Vertex and edge with caller data behind the standard parts.
struct Vertex {
    // The standard part has to stay first: the tests cast between MvGraphVtx and Vertex pointers,
    // and likewise for edges, which needs both to start at the same address.
    MvGraphVtx base;
    int32_t id;
    int32_t payload;
};
struct Edge {
    MvGraphEdge base;
    int64_t tag;
};

} // namespace

class MvSetTest : public MvTest {
protected:
    void SetUp() override
    {
        MvTest::SetUp();
        storage_ = MvCreateMemStorage(4096);
        ASSERT_NE(storage_, nullptr);
    }
    void TearDown() override
    {
        MvReleaseMemStorage(&storage_);
        MvTest::TearDown();
    }

    // Every raise in order, reported and continued instead of recorded silently.
    std::vector<Raise> Capture(const std::function<void()>& body)
    {
        std::vector<Raise> raises;
        // The list is set before the callback is installed, and cleared only after the old
        // callback is back, so a raise during the body finds a valid target.
        g_raises = &raises;
        int32_t mode = MvSetErrMode(MV_ERRMODE_CONTINUE);
        MvErrorCallback previous = MvRedirectError(RecordRaise);
        body();
        MvRedirectError(previous);
        MvSetErrMode(mode);
        g_raises = nullptr;
        // Clears what the captured errors left in the status, so a later ExpectNoError judges only
        // the code after this call.
        ClearStatus();
        return raises;
    }

    // Makes a graph whose header has 8 spare bytes for a caller field and whose elements have room
    // for Vertex and Edge. The oriented flag decides whether a-to-b and b-to-a are two edges or
    // one.
    MvGraph* NewGraph(bool oriented)
    {
        MvGraph* g = MvCreateGraph(MV_SEQ_KIND_GRAPH | (oriented ? MV_GRAPH_FLAG_ORIENTED : 0),
                                   sizeof(MvGraph) + 8, sizeof(Vertex), sizeof(Edge), storage_);
        EXPECT_NE(g, nullptr);
        return g;
    }

    MvMemStorage* storage_ = nullptr;
};

TEST_F(MvSetTest, CreateChecksSizes)
{
    // Each of these calls spoils one argument: an element size of 20, which is no multiple of
    // eight, one of 8, too small for flags plus a free-list pointer, a header shorter than MvSet,
    // and a null storage.
    EXPECT_EQ(MvCreateSet(0, sizeof(MvSet), 20, storage_), nullptr);
    ExpectRaised(MV_ERR_BAD_SIZE, "");
    EXPECT_EQ(MvCreateSet(0, sizeof(MvSet), 8, storage_), nullptr);
    ExpectRaised(MV_ERR_BAD_SIZE, "");
    EXPECT_EQ(MvCreateSet(0, sizeof(MvSet) - 8, 24, storage_), nullptr);
    ExpectRaised(MV_ERR_BAD_SIZE, "");
    EXPECT_EQ(MvCreateSet(0, sizeof(MvSet), 24, nullptr), nullptr);
    ExpectRaised(MV_ERR_NULL_POINTER, "");
    // An element type that does not match the element size gives no set at all.
    EXPECT_EQ(MvCreateSet(MV_8UC3, sizeof(MvSet), 24, storage_), nullptr);
    ExpectRaised(MV_ERR_BAD_SIZE,
                 "Specified element size doesn't match to the size of the specified element type "
                 "(try to use 0 for element type)");

    MvSet* set = MvCreateSet(0x1200, sizeof(MvSet), 24, storage_);
    ASSERT_NE(set, nullptr);
    // The caller's low 16 bits are kept and the upper half is supplied by the set creation.
    EXPECT_EQ(static_cast<uint32_t>(set->seq.flags), 0x42981200u);
    EXPECT_EQ(set->seq.elem_size, 24);
    EXPECT_EQ(set->free_list, nullptr);
    EXPECT_EQ(set->live_count, 0);
    ExpectNoError();
}

TEST_F(MvSetTest, FirstAddCutsABlockIntoNumberedFreeElements)
{
    MvSet* set = MvCreateSet(0, sizeof(MvSet), 24, storage_);
    ASSERT_EQ(set->seq.block_growth, 42);
    MvSetElem* elem = nullptr;
    // The return value starts at 1 while the index in flags starts at 0. Vertices differ:
    // MvGraphAddVtx returns 0 for the first one.
    EXPECT_EQ(MvSetAdd(set, nullptr, &elem), 1);
    ASSERT_NE(elem, nullptr);
    EXPECT_EQ(elem->flags, 0);
    // total counts the free slots too: one add brings in all 42 elements, 1008 bytes, and puts 41
    // of them on the free list. For the elements in use, read live_count.
    EXPECT_EQ(set->seq.total, 42);
    EXPECT_EQ(set->seq.first->count, 42);
    std::vector<int32_t> freeIndices;
    for (MvSetElem* f = set->free_list; f; f = f->next_free) {
        // A free element has the sign bit set in flags, with its index in the masked low bits.
        // Code that walks the slots tells free from used by this sign.
        EXPECT_LT(f->flags, 0);
        freeIndices.push_back(f->flags & MV_SET_ELEM_IDX_MASK);
    }
    ASSERT_EQ(freeIndices.size(), 41u);
    for (int32_t i = 0; i < 41; i++) {
        EXPECT_EQ(freeIndices[size_t(i)], i + 1);
    }

    // A copied element brings its data but keeps the set's own index and in-use mark.
    struct {
        int32_t flags;
        int32_t a;
        int64_t b, c;
    } source = {int32_t(0x80000007u), 11, 22, 33};
    MvSetElem* copy = nullptr;
    EXPECT_EQ(MvSetAdd(set, reinterpret_cast<MvSetElem*>(&source), &copy), 2);
    EXPECT_EQ(copy->flags, 1);
    // Compares the 20 bytes behind the 4-byte flags, the only part that is taken from the source.
    EXPECT_EQ(std::memcmp(reinterpret_cast<uint8_t*>(copy) + 4, reinterpret_cast<uint8_t*>(&source) + 4, 20), 0);

    EXPECT_EQ(MvSetAdd(nullptr, nullptr, &elem), -1);
    ExpectRaised(MV_ERR_NULL_POINTER, "");
    // elem held the first element until now, so null here shows that a failed add clears the
    // output pointer.
    EXPECT_EQ(elem, nullptr);
}

TEST_F(MvSetTest, ClearedSetHandsOutItsOldElementsAgain)
{
    MvSet* set = MvCreateSet(0, sizeof(MvSet), 32, storage_);
    // 200 elements of 32 bytes take 6400 bytes, more than one 4096-byte storage block, so reuse is
    // tested across blocks.
    std::vector<MvSetElem*> first;
    for (int i = 0; i < 200; i++) {
        MvSetElem* e;
        ASSERT_EQ(MvSetAdd(set, nullptr, &e), i + 1);
        EXPECT_EQ(e->flags, i);
        first.push_back(e);
    }
    // Snapshots of the storage position and the allocator. If the second filling took new memory,
    // one of them would change.
    MvMemBlock* top = storage_->top;
    int32_t freeSpace = storage_->free_space;
    size_t records = MvGetAllocRecordCount();

    MvClearSet(set);
    EXPECT_EQ(set->live_count, 0);
    EXPECT_EQ(set->free_list, nullptr);
    EXPECT_EQ(set->seq.total, 0);
    for (int i = 0; i < 200; i++) {
        MvSetElem* e;
        MvSetAdd(set, nullptr, &e);
        // The same addresses must come back in the same order with the same indices, although
        // clearing emptied the free list.
        EXPECT_EQ(e, first[size_t(i)]);
        EXPECT_EQ(e->flags, i);
    }
    EXPECT_EQ(storage_->top, top);
    EXPECT_EQ(storage_->free_space, freeSpace);
    EXPECT_EQ(MvGetAllocRecordCount(), records);

    // A null set raises twice: first the inner function with the real cause, then the outer one
    // with MV_ERR_INNER.
    std::vector<Raise> raises = Capture([] { MvClearSet(nullptr); });
    ASSERT_EQ(raises.size(), 2u);
    EXPECT_EQ(raises[0].code, MV_ERR_NULL_POINTER);
    EXPECT_EQ(raises[0].func, "MvClearSeq");
    EXPECT_EQ(raises[1].code, MV_ERR_INNER);
    EXPECT_EQ(raises[1].func, "MvClearSet");
}

TEST_F(MvSetTest, CreateGraphChecksSizes)
{
    const struct {
        // Each row spoils one of the sizes 120, 16 and 40, which are accepted below: first the
        // edge size, then the vertex size, then the header.
        int32_t header, vtx, edge;
    } bad[] = {{120, 16, 39}, {120, 8, 40}, {119, 16, 40}};
    for (const auto& c : bad) {
        EXPECT_EQ(MvCreateGraph(MV_SEQ_KIND_GRAPH, c.header, c.vtx, c.edge, storage_), nullptr);
        ExpectRaised(MV_ERR_BAD_SIZE, "");
    }
    MvGraph* g = MvCreateGraph(MV_SEQ_KIND_GRAPH, 120, 16, 40, storage_);
    ASSERT_NE(g, nullptr);
    EXPECT_TRUE(MV_IS_GRAPH(g));
    ASSERT_NE(g->edges, nullptr);
    EXPECT_EQ(g->edges->seq.elem_size, 40);
    // The edge set has a header eight bytes shorter than the graph's and does not itself count as
    // a graph.
    EXPECT_EQ(g->edges->seq.header_size, 112);
    EXPECT_EQ(g->edges->seq.storage, storage_);
    EXPECT_FALSE(MV_IS_GRAPH(g->edges));
}

TEST_F(MvSetTest, EdgesInUndirectedAndDirectedGraphs)
{
    for (bool oriented : {false, true}) {
        MvGraph* g = NewGraph(oriented);
        Vertex tmpl{};
        tmpl.id = 5;
        MvGraphVtx *a, *b, *c;
        EXPECT_EQ(MvGraphAddVtx(g, &tmpl.base, &a), 0);
        EXPECT_EQ(reinterpret_cast<Vertex*>(a)->id, 5);
        EXPECT_EQ(a->first_edge, nullptr);
        EXPECT_EQ(MvGraphAddVtx(g, nullptr, &b), 1);
        EXPECT_EQ(MvGraphAddVtx(g, nullptr, &c), 2);

        MvGraphEdge* ab;
        // Returns 1 for a new edge, 0 if the two vertices are already joined, and -1 on failure.
        // Without a template the weight is 1 and the caller data is zero.
        EXPECT_EQ(MvGraphAddEdgeByPtr(g, a, b, nullptr, &ab), 1);
        EXPECT_EQ(ab->weight, 1.0f);
        EXPECT_EQ(reinterpret_cast<Edge*>(ab)->tag, 0);
        EXPECT_EQ(ab->start_vertex, a);
        EXPECT_EQ(ab->end_vertex, b);
        // One edge is linked into the lists of both its vertices, so it can be reached from either
        // end.
        EXPECT_EQ(a->first_edge, ab);
        EXPECT_EQ(b->first_edge, ab);

        MvGraphEdge* ba;
        int32_t added = MvGraphAddEdgeByPtr(g, b, a, nullptr, &ba);
        if (oriented) {
            EXPECT_EQ(added, 1);
            EXPECT_NE(ba, ab);
            EXPECT_EQ(ba->start_vertex, b);
            EXPECT_EQ(MvFindGraphEdgeByPtr(g, b, a), ba);
        } else {
            // The existing edge is handed back with its original direction, so ba equals ab and
            // still starts at a.
            EXPECT_EQ(added, 0);
            EXPECT_EQ(ba, ab);
            EXPECT_EQ(MvFindGraphEdgeByPtr(g, b, a), ab);
        }
        EXPECT_EQ(MvFindGraphEdgeByPtr(g, a, b), ab);

        Edge etmpl{};
        etmpl.base.weight = 2.5f;
        etmpl.tag = 0x1122334455667788;
        MvGraphEdge* bc;
        EXPECT_EQ(MvGraphAddEdgeByPtr(g, c, b, &etmpl.base, &bc), 1);
        EXPECT_EQ(bc->weight, 2.5f);
        EXPECT_EQ(reinterpret_cast<Edge*>(bc)->tag, etmpl.tag);
        // Found from either list of b, whichever side of the edge b is on.
        EXPECT_EQ(MvFindGraphEdgeByPtr(g, c, b), bc);
        EXPECT_EQ(MvFindGraphEdgeByPtr(g, a, c), nullptr);
        EXPECT_EQ(MvFindGraphEdgeByPtr(g, a, a), nullptr);
        ExpectNoError();

        // Preset to a real edge so that the null afterwards shows the failed call cleared it.
        MvGraphEdge* loop = ab;
        EXPECT_EQ(MvGraphAddEdgeByPtr(g, a, a, nullptr, &loop), -1);
        ExpectRaised(MV_ERR_BAD_ARG, "vertex pointers coinside (or set to NULL)");
        EXPECT_EQ(loop, nullptr);

        std::vector<Raise> raises;
        // The search for an existing edge runs first and raises on the null vertex. The add then
        // raises again with the same code, not with MV_ERR_INNER, and its own message.
        raises = Capture([&] { EXPECT_EQ(MvGraphAddEdgeByPtr(g, a, nullptr, nullptr, &loop), -1); });
        ASSERT_EQ(raises.size(), 2u);
        EXPECT_EQ(raises[0].func, "MvFindGraphEdgeByPtr");
        EXPECT_EQ(raises[0].code, MV_ERR_NULL_POINTER);
        EXPECT_EQ(raises[1].func, "MvGraphAddEdgeByPtr");
        EXPECT_EQ(raises[1].code, MV_ERR_NULL_POINTER);
        EXPECT_EQ(raises[1].msg, "vertex pointers coinside (or set to NULL)");
        raises = Capture([&] { EXPECT_EQ(MvGraphAddEdgeByPtr(nullptr, a, b, nullptr, &loop), -1); });
        ASSERT_EQ(raises.size(), 1u);
        EXPECT_EQ(raises[0].msg, "graph pointer is NULL");
        EXPECT_EQ(MvFindGraphEdgeByPtr(g, nullptr, a), nullptr);
        ExpectRaised(MV_ERR_NULL_POINTER, "");
        EXPECT_EQ(MvGraphAddVtx(nullptr, nullptr, &a), -1);
        ExpectRaised(MV_ERR_NULL_POINTER, "");
    }
}

// Random graphs cloned: same vertices in the same order with the same flags and data, edges
// between the corresponding vertices with the same weights, flags and data, and the source
// left as it was.
TEST_F(MvSetTest, CloneEqualsSource)
{
    std::mt19937 rng(7);
    for (int round = 0; round < 8; round++) {
        // Even rounds use undirected graphs and odd rounds directed ones.
        bool oriented = round % 2 == 1;
        MvGraph* g = NewGraph(oriented);
        *reinterpret_cast<int64_t*>(g + 1) = 0x5A5A0000 + round; // caller header field
        std::vector<MvGraphVtx*> vertices;
        int n = 1 + int(rng() % 120);
        for (int i = 0; i < n; i++) {
            Vertex v{};
            v.id = i;
            v.payload = int32_t(rng());
            MvGraphVtx* added;
            ASSERT_EQ(MvGraphAddVtx(g, &v.base, &added), i);
            vertices.push_back(added);
        }
        int edges = int(rng() % 400);
        // With a single vertex no pair of different vertices exists, so no edges are tried.
        for (int i = 0; i < edges && n > 1; i++) {
            Edge e{};
            e.base.weight = float(rng() % 1000) / 8.0f;
            e.tag = int64_t(rng());
            MvGraphVtx* s = vertices[rng() % size_t(n)];
            MvGraphVtx* t = vertices[rng() % size_t(n)];
            if (s != t) {
                // Random pairs repeat, and a repeated pair adds no edge. The graph may thus hold
                // fewer edges than were tried, so the clone is compared with the source's
                // live_count and not with this loop's count.
                MvGraphAddEdgeByPtr(g, s, t, &e.base, nullptr);
            }
        }
        ASSERT_EQ(MvGetErrStatus(), 0);
        std::vector<int32_t> flagsBefore;
        for (MvGraphVtx* v : vertices) {
            flagsBefore.push_back(v->flags);
        }

        MvGraph* clone = MvCloneGraph(g);
        ASSERT_NE(clone, nullptr);
        ASSERT_NE(clone, g);
        EXPECT_TRUE(MV_IS_GRAPH(clone));
        EXPECT_EQ(clone->vertices.seq.flags, g->vertices.seq.flags);
        EXPECT_EQ(clone->vertices.seq.header_size, g->vertices.seq.header_size);
        EXPECT_EQ(*reinterpret_cast<int64_t*>(clone + 1), 0x5A5A0000 + round);
        EXPECT_EQ(clone->vertices.live_count, n);
        // Equal counts, together with the edge-by-edge search below, rule out both lost and extra
        // edges.
        EXPECT_EQ(clone->edges->live_count, g->edges->live_count);
        for (size_t i = 0; i < vertices.size(); i++) {
            EXPECT_EQ(vertices[i]->flags, flagsBefore[i]);
        }

        // Vertices in order, by walking the clone's slots.
        std::vector<MvGraphVtx*> cloned;
        MvSeqReader reader;
        MvStartReadSeq(&clone->vertices.seq, &reader);
        for (int i = 0; i < clone->vertices.seq.total; i++) {
            auto* v = reinterpret_cast<MvGraphVtx*>(reader.ptr);
            // total includes free slots, so the sign of flags picks out the vertices in use.
            if (v->flags >= 0) {
                cloned.push_back(v);
            }
            MV_NEXT_SEQ_ELEM(clone->vertices.seq.elem_size, reader);
        }
        ASSERT_EQ(cloned.size(), vertices.size());
        std::map<const MvGraphVtx*, size_t> position;
        for (size_t i = 0; i < cloned.size(); i++) {
            EXPECT_EQ(cloned[i]->flags, vertices[i]->flags);
            // Compares only the id and payload behind the standard part. The first_edge pointers
            // have to differ, as each graph has its own edges.
            EXPECT_EQ(std::memcmp(cloned[i] + 1, vertices[i] + 1, sizeof(Vertex) - sizeof(MvGraphVtx)), 0);
            position[cloned[i]] = i;
        }
        // Every source edge has its counterpart, found by the corresponding vertices.
        MvStartReadSeq(&g->edges->seq, &reader);
        // Maps each source vertex to its position, which is the only link between the graphs: a
        // source edge from vertex 3 to vertex 8 must reappear between cloned[3] and cloned[8].
        std::map<const MvGraphVtx*, size_t> sourcePosition;
        for (size_t i = 0; i < vertices.size(); i++) {
            sourcePosition[vertices[i]] = i;
        }
        for (int i = 0; i < g->edges->seq.total; i++) {
            auto* e = reinterpret_cast<MvGraphEdge*>(reader.ptr);
            if (e->flags >= 0) {
                MvGraphVtx* s = cloned[sourcePosition[e->start_vertex]];
                MvGraphVtx* t = cloned[sourcePosition[e->end_vertex]];
                MvGraphEdge* c = MvFindGraphEdgeByPtr(clone, s, t);
                ASSERT_NE(c, nullptr);
                // In an undirected graph the search finds an edge from either side, so the stored
                // ends are checked separately to show that the clone did not swap them.
                EXPECT_EQ(c->start_vertex, s);
                EXPECT_EQ(c->end_vertex, t);
                EXPECT_EQ(c->weight, e->weight);
                EXPECT_EQ(c->flags, e->flags);
                EXPECT_EQ(reinterpret_cast<Edge*>(c)->tag, reinterpret_cast<Edge*>(e)->tag);
            }
            MV_NEXT_SEQ_ELEM(g->edges->seq.elem_size, reader);
        }
        // And no edge more: every edge list of the clone has as many edges as the source's.
        for (size_t i = 0; i < vertices.size(); i++) {
            auto degree = [](const MvGraphVtx* v) {
                int d = 0;
                // An edge sits in two lists and has a next pointer for each. The one to follow
                // depends on which end v is; the other would lead into the neighbour's list.
                for (const MvGraphEdge* e = v->first_edge; e; e = e->start_vertex == v ? e->next_at_start : e->next_at_end) {
                    d++;
                }
                return d;
            };
            EXPECT_EQ(degree(cloned[i]), degree(vertices[i]));
        }
        ExpectNoError();
    }

    // A valid set that is not a graph gets the same refusal as a null pointer.
    MvSet* set = MvCreateSet(0, sizeof(MvSet), 16, storage_);
    EXPECT_EQ(MvCloneGraph(reinterpret_cast<MvGraph*>(set)), nullptr);
    ExpectRaised(MV_ERR_BAD_ARG, "Invalid graph pointer");
    EXPECT_EQ(MvCloneGraph(nullptr), nullptr);
    ExpectRaised(MV_ERR_BAD_ARG, "Invalid graph pointer");
}

}  // namespace mv_set_test
