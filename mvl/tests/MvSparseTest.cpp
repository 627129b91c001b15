// Sparse arrays (layout, hashing, table growth, random use against std::unordered_map), their
// node iterator, the sparse paths of the array queries, and the n-array iterator.
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <unordered_map>
#include <vector>

#include "MvTestSupport.h"

namespace mv_sparse_test {

namespace {

// Live nodes in the set, one for each distinct element touched since the last clear. Comparing it
// around a lookup tells whether the lookup found a node or made one.
int32_t NodeCount(const MvSparseMat* mat) { return mat->nodeSet->live_count; }

// Packs an index tuple into one integer to serve as map key: {1, 2, 3} gives 1002003. Keys are
// unique only while each index is from 0 to 999, so the array sizes used with it must stay at or
// below 1000.
uint64_t Key(const int32_t* idx, int dims)
{
    uint64_t key = 0;
    for (int i = 0; i < dims; i++) {
        key = key * 1000 + uint64_t(idx[i]);
    }
    return key;
}

} // namespace

class MvSparseTest : public MvTest {};

TEST_F(MvSparseTest, NodeLayoutFollowsTheElementType)
{
    // The value starts at byte 16, the indices follow at the next multiple of 4, and the node size
    // is rounded up to a multiple of 16. For 64F with two channels, 16 + 16 = 32 is the index
    // offset, and 32 + 3 * 4 = 44 rounds up to 48. For 8UC3 in one dimension the value ends at 19,
    // the index sits at 20 and ends at 24, and the node takes 32.
    const struct {
        int32_t dims;
        int32_t type;
        int32_t valueOffset, indexOffset, nodeSize;
    } cases[] = {
        {3, MV_32FC1, 16, 20, 32},
        {3, MV_8UC1, 16, 20, 32},
        {3, MV_MAKETYPE(MV_64F, 2), 16, 32, 48},
        {1, MV_8UC3, 16, 20, 32},
        {5, MV_16SC1, 16, 20, 48},
    };
    // One list serves all cases; each uses its first dims entries, so it must be as long as the
    // largest dims in the table.
    const int32_t sizes[] = {4, 5, 6, 7, 8};
    for (const auto& c : cases) {
        MvSparseMat* mat = MvCreateSparseMat(c.dims, sizes, c.type);
        ASSERT_NE(mat, nullptr);
        EXPECT_EQ(static_cast<uint32_t>(mat->type), 0x42440000u | uint32_t(c.type));
        EXPECT_EQ(mat->dims, c.dims);
        // A sparse array keeps no counted data block, so only the header count is set.
        EXPECT_EQ(mat->refcount, nullptr);
        EXPECT_EQ(mat->hdrRefcount, 1);
        EXPECT_EQ(mat->valueOffset, c.valueOffset);
        EXPECT_EQ(mat->indexOffset, c.indexOffset);
        EXPECT_EQ(mat->nodeSet->seq.elem_size, c.nodeSize);
        EXPECT_EQ(mat->nodeSet->seq.header_size, 112);
        EXPECT_EQ(mat->nodeSet->seq.storage->block_size, 4096);
        EXPECT_EQ(mat->hashSize, 1024);
        EXPECT_EQ(MvGetElemType(mat), c.type);
        int32_t got[5] = {};
        EXPECT_EQ(MvGetDims(mat, got), c.dims);
        // The sizes output is optional; with null only the number of dimensions comes back.
        EXPECT_EQ(MvGetDims(mat, nullptr), c.dims);
        EXPECT_EQ(std::memcmp(got, sizes, size_t(c.dims) * 4), 0);
        MvReleaseSparseMat(&mat);
        EXPECT_EQ(mat, nullptr);
    }
    ExpectNoError();
}

TEST_F(MvSparseTest, CreateAndReleaseCheckArguments)
{
    // The zero in the middle is for the last of the four calls below. The earlier ones must fail
    // on their own argument first.
    const int32_t sizes[] = {3, 0, 2};
    EXPECT_EQ(MvCreateSparseMat(0, sizes, MV_8UC1), nullptr);
    ExpectRaised(MV_ERR_OUT_OF_RANGE, "bad number of dimensions");
    // The list holds three sizes, so the dimension count has to be refused before any size is
    // read.
    EXPECT_EQ(MvCreateSparseMat(65537, sizes, MV_8UC1), nullptr);
    ExpectRaised(MV_ERR_OUT_OF_RANGE, "bad number of dimensions");
    EXPECT_EQ(MvCreateSparseMat(2, nullptr, MV_8UC1), nullptr);
    ExpectRaised(MV_ERR_NULL_POINTER, "NULL <sizes> pointer");
    EXPECT_EQ(MvCreateSparseMat(3, sizes, MV_8UC1), nullptr);
    ExpectRaised(MV_ERR_BAD_SIZE, "one of dimesion sizes is non-positive");

    // Nodes of 2000 indices do not fit the 4096-byte node blocks: nothing is left behind.
    std::vector<int32_t> many(2000, 2);
    EXPECT_EQ(MvCreateSparseMat(2000, many.data(), MV_8UC1), nullptr);
    // The code alone is compared here, not the message, and the status is then cleared by hand so
    // that it does not leak into the next check.
    EXPECT_EQ(MvGetErrStatus(), MV_ERR_OUT_OF_RANGE);
    ClearStatus();
    // More dimensions than a dense header holds are fine while a node fits a block.
    std::vector<int32_t> forty(40, 3);
    // By the layout rule a node here needs 16 + 4 + 40 * 4 = 180 bytes, rounded up to 192, well
    // within a 4096-byte block.
    MvSparseMat* wide = MvCreateSparseMat(40, forty.data(), MV_32SC1);
    ASSERT_NE(wide, nullptr);
    std::vector<int32_t> idx(40, 2);
    *reinterpret_cast<int32_t*>(MvPtrND(wide, idx.data())) = 9;
    std::vector<int32_t> got(40);
    EXPECT_EQ(MvGetDims(wide, got.data()), 40);
    EXPECT_EQ(got, forty);
    // The internal lookup must reach the element that the public one created, with all 40 indices
    // compared.
    EXPECT_EQ(*reinterpret_cast<int32_t*>(icvGetNodePtr(wide, idx.data())), 9);
    MvReleaseSparseMat(&wide);

    // A null address is an error, while the address of a null pointer is accepted and does
    // nothing.
    MvReleaseSparseMat(nullptr);
    ExpectRaised(MV_ERR_NULL_HEADER, "");
    MvSparseMat* none = nullptr;
    MvReleaseSparseMat(&none);
    ExpectNoError();
    MvMat* dense = MvCreateMat(2, 2, MV_8UC1);
    MvSparseMat* notSparse = reinterpret_cast<MvSparseMat*>(dense);
    MvReleaseSparseMat(&notSparse);
    ExpectRaised(MV_ERR_BAD_FLAG, "");
    // A refused release must leave the caller's pointer as it was; the dense matrix is still
    // released through it afterwards.
    EXPECT_EQ(notSparse, reinterpret_cast<MvSparseMat*>(dense));
    MvReleaseMat(&dense);
}

TEST_F(MvSparseTest, LookupHashesFindsAndCreates)
{
    const int32_t sizes[] = {4, 5, 6};
    MvSparseMat* mat = MvCreateSparseMat(3, sizes, MV_32FC1);
    const int32_t idx[] = {1, 2, 3};
    float* value = reinterpret_cast<float*>(MvPtrND(mat, idx));
    ASSERT_NE(value, nullptr);
    // A lookup that creates an element must hand it out zeroed, before anything is written to it.
    EXPECT_EQ(*value, 0.0f);
    *value = 4.5f;
    // The bucket is the low bits of the hash, since the table size is a power of two: 1158 & 1023
    // = 134. The hash itself equals (1 * 33 + 2) * 33 + 3 for the index {1, 2, 3}.
    auto* node = static_cast<MvSparseNode*>(mat->hashTable[134]);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->hashval, 1158u);
    EXPECT_EQ(MV_NODE_VAL(mat, node), value);
    EXPECT_EQ(std::memcmp(MV_NODE_IDX(mat, node), idx, sizeof idx), 0);
    EXPECT_EQ(NodeCount(mat), 1);

    // The same element again: same value, no new node.
    EXPECT_EQ(reinterpret_cast<float*>(icvGetNodePtr(mat, idx)), value);
    EXPECT_EQ(NodeCount(mat), 1);

    // Each row breaks one index only: equal to the size in each dimension in turn, then negative,
    // then the lowest integer in the last place.
    const int32_t outOfRange[][3] = {{4, 0, 0}, {0, 5, 0}, {0, 0, 6}, {-1, 0, 0}, {0, 0, INT32_MIN}};
    for (const auto& bad : outOfRange) {
        EXPECT_EQ(MvPtrND(mat, bad), nullptr);
        ExpectRaised(MV_ERR_OUT_OF_RANGE, "One of indices is out of range");
    }
    // The refused lookups must not have left nodes behind.
    EXPECT_EQ(NodeCount(mat), 1);
    EXPECT_EQ(MvPtrND(mat, nullptr), nullptr);
    ExpectRaised(MV_ERR_NULL_POINTER, "NULL pointer to indices");

    // A sparse array has no data block of its own to create.
    MvCreateData(mat);
    ExpectRaised(MV_ERR_BAD_ARG, "unrecognized or unsupported array type");
    // The refused call must not have touched the existing element.
    EXPECT_EQ(*value, 4.5f);
    MvReleaseSparseMat(&mat);
}

// Growth is decided before a new node is linked in: 3 * 1024 = 3072 nodes still fit the first
// table, and node 3073 doubles it.
TEST_F(MvSparseTest, TableDoublesBeforeTheNodeThatWouldPassThreePerBucket)
{
    const int32_t sizes[] = {100, 100};
    MvSparseMat* mat = MvCreateSparseMat(2, sizes, MV_64FC1);
    std::vector<double*> values;
    int32_t n = 0;
    // Both loops test n, so filling stops inside row 30, with {30, 71} as element 3072. That
    // leaves {99, 99} unused for the step that must grow the table.
    for (int32_t i = 0; i < 100 && n < 3072; i++) {
        for (int32_t j = 0; j < 100 && n < 3072; j++, n++) {
            const int32_t idx[] = {i, j};
            double* v = reinterpret_cast<double*>(icvGetNodePtr(mat, idx));
            ASSERT_NE(v, nullptr);
            // Doubles are accessed in place inside the node, so the node address plus the value
            // offset has to be aligned for them.
            EXPECT_EQ(reinterpret_cast<uintptr_t>(v) % alignof(double), 0u);
            *v = i * 1000.0 + j;
            // The addresses are kept to show later that growing the table relinks nodes and does
            // not move them. Callers may therefore hold a value pointer across growth.
            values.push_back(v);
        }
    }
    EXPECT_EQ(NodeCount(mat), 3072);
    EXPECT_EQ(mat->hashSize, 1024);
    const int32_t next[] = {99, 99};
    ASSERT_NE(icvGetNodePtr(mat, next), nullptr);
    EXPECT_EQ(mat->hashSize, 2048);
    EXPECT_EQ(NodeCount(mat), 3073);
    // Every node moved to the bucket of its hash in the larger table; values stay in place.
    for (int32_t b = 0; b < mat->hashSize; b++) {
        for (auto* node = static_cast<MvSparseNode*>(mat->hashTable[b]); node; node = node->next) {
            // With 2048 buckets the mask is 2047. One more hash bit counts than before, so a chain
            // of the old table can split over two buckets.
            EXPECT_EQ(node->hashval & 2047u, uint32_t(b));
        }
    }
    for (int32_t k = 0; k < 3072; k++) {
        // Undoes the fill order: k = 3071 gives {30, 71}.
        const int32_t idx[] = {k / 100, k % 100};
        EXPECT_EQ(reinterpret_cast<double*>(icvGetNodePtr(mat, idx)), values[size_t(k)]);
        EXPECT_EQ(*values[size_t(k)], idx[0] * 1000.0 + idx[1]);
    }
    MvReleaseSparseMat(&mat);
    ExpectNoError();
}

TEST_F(MvSparseTest, IteratorVisitsBucketsInOrder)
{
    const int32_t sizes[] = {50};
    MvSparseMat* mat = MvCreateSparseMat(1, sizes, MV_32SC1);
    MvSparseMatIterator it;
    // On an empty array the search for a first node runs through the whole table, so the bucket
    // index ends at the table size.
    EXPECT_EQ(MvInitSparseMatIterator(mat, &it), nullptr);
    EXPECT_EQ(it.curidx, 1024);
    // 1-D indices hash to themselves: buckets 3, 7 and 40.
    for (int32_t i : {40, 3, 7}) {
        *reinterpret_cast<int32_t*>(MvPtrND(mat, &i)) = i * 2;
    }
    std::vector<int32_t> order;
    // The first node comes from the init call and the rest from the next call; null ends the walk
    // in both. The order is that of the buckets, not of insertion, so 40 comes last although it
    // was written first.
    for (MvSparseNode* node = MvInitSparseMatIterator(mat, &it); node; node = MvSparseMatIteratorNext(&it)) {
        order.push_back(*MV_NODE_IDX(mat, node));
        EXPECT_EQ(*static_cast<int32_t*>(MV_NODE_VAL(mat, node)), order.back() * 2);
    }
    EXPECT_EQ(order, (std::vector<int32_t>{3, 7, 40}));

    MvMat* dense = MvCreateMat(1, 1, MV_8UC1);
    // The header is checked before any sparse field is used, so a dense matrix passed through a
    // cast is refused.
    EXPECT_EQ(MvInitSparseMatIterator(reinterpret_cast<MvSparseMat*>(dense), &it), nullptr);
    ExpectRaised(MV_ERR_BAD_ARG, "Invalid sparse matrix header");
    MvReleaseMat(&dense);
    MvReleaseSparseMat(&mat);
}

// Random writes, reads and clears against std::unordered_map; the iterator then visits
// exactly the map's keys.
TEST_F(MvSparseTest, RandomOperationsMatchUnorderedMap)
{
    // The fixed seed repeats the same operations on every run, so a failure can be reproduced.
    std::mt19937 rng(99);
    for (int dims : {1, 2, 3}) {
        // The sizes stay below 1000 to keep Key unique. They give 900, 14400 and 15625 possible
        // elements, so the one-dimensional run meets existing elements most often.
        std::vector<int32_t> sizes(static_cast<size_t>(dims), dims == 1 ? 900 : dims == 2 ? 120 : 25);
        MvSparseMat* mat = MvCreateSparseMat(dims, sizes.data(), MV_64FC1);
        ASSERT_NE(mat, nullptr);
        std::unordered_map<uint64_t, double> model;
        std::vector<int32_t> idx(static_cast<size_t>(dims));
        for (int op = 0; op < 20000; op++) {
            for (int d = 0; d < dims; d++) {
                idx[size_t(d)] = int32_t(rng() % uint32_t(sizes[size_t(d)]));
            }
            uint64_t key = Key(idx.data(), dims);
            // Out of 100 draws, on average 60 write, 39 read and 1 clears the array.
            int what = int(rng() % 100);
            if (what < 60) {
                double v = double(rng() % 100000) / 3.0;
                double* p = reinterpret_cast<double*>(MvPtrND(mat, idx.data()));
                ASSERT_NE(p, nullptr);
                *p = v;
                model[key] = v;
            } else if (what < 99) {
                size_t before = model.size();
                double* p = reinterpret_cast<double*>(icvGetNodePtr(mat, idx.data()));
                auto found = model.find(key);
                // A missing element has to read as zero, also when its node is reused after a
                // clear and held another value before.
                ASSERT_EQ(*p, found == model.end() ? 0.0 : found->second);
                model.emplace(key, *p); // a read creates the element
                ASSERT_EQ(size_t(NodeCount(mat)), model.size()) << before;
            } else {
                // Clearing the node set and the table empties the array; the blocks are reused.
                MvClearSet(mat->nodeSet);
                // The table must be zeroed together with the set; otherwise its buckets would
                // still lead to nodes that are no longer in use. The size is read from the array
                // because the table may have grown.
                std::memset(mat->hashTable, 0, size_t(mat->hashSize) * sizeof(void*));
                model.clear();
            }
        }
        EXPECT_EQ(size_t(NodeCount(mat)), model.size());
        std::unordered_map<uint64_t, double> seen;
        MvSparseMatIterator it;
        int32_t lastBucket = -1;
        for (MvSparseNode* node = MvInitSparseMatIterator(mat, &it); node; node = MvSparseMatIteratorNext(&it)) {
            // Equal buckets are allowed, since several nodes can share one chain; going backwards
            // is not.
            EXPECT_GE(it.curidx, lastBucket);
            lastBucket = it.curidx;
            EXPECT_EQ(int32_t(node->hashval & uint32_t(mat->hashSize - 1)), it.curidx);
            // The insertion reports false for a key already present, so a node visited twice is
            // caught here, and the map comparison below catches missing, extra or wrong values.
            EXPECT_TRUE(seen.emplace(Key(MV_NODE_IDX(mat, node), dims), *static_cast<double*>(MV_NODE_VAL(mat, node))).second);
        }
        EXPECT_EQ(seen, model);
        MvReleaseSparseMat(&mat);
    }
    ExpectNoError();
}

// ---- n-array iterator -----------------------------------------------------------------------

TEST_F(MvSparseTest, ContiguousArraysAreOneSlice)
{
    MvMat* a = MvCreateMat(100, 200, MV_32FC1);
    MvMat* b = MvCreateMat(100, 200, MV_32FC1);
    void* arrs[] = {a, b};
    MvMatND stubs[2];
    MvNArrayIterator it;
    // Neither matrix has gaps between rows, so 100 * 200 elements merge into one row of 20000. No
    // outer dimension is left to step, and the next call ends the walk at once.
    EXPECT_EQ(MvInitNArrayIterator(2, arrs, stubs, &it, 0), 0);
    EXPECT_EQ(it.dims, 0);
    EXPECT_EQ(it.size.width, 20000);
    EXPECT_EQ(it.size.height, 1);
    EXPECT_EQ(it.ptr[0], a->data.ptr);
    EXPECT_EQ(it.ptr[1], b->data.ptr);
    // A plain matrix is described through the caller's stub header, so the stubs must live as long
    // as the iterator is used.
    EXPECT_EQ(it.hdr[0], &stubs[0]);
    EXPECT_TRUE(MV_IS_MATND_HDR(&stubs[0]));
    EXPECT_EQ(stubs[0].dims, 2);
    // Steps are in bytes: 200 elements of 4 bytes make a row step of 800.
    EXPECT_EQ(stubs[0].dim[0].step, 800);
    EXPECT_EQ(stubs[0].dim[1].step, 4);
    EXPECT_EQ(MvNArrayIteratorNext(&it), 0);
    MvReleaseMat(&a);
    MvReleaseMat(&b);
    ExpectNoError();
}

TEST_F(MvSparseTest, PaddedLastDimensionIsSteppedSliceBySlice)
{
    // 2 x 3 x 4 of 32F whose rows of 4 are 24 bytes apart.
    std::vector<float> buffer(2 * 3 * 6, -1.0f);
    const int32_t sizes[] = {2, 3, 4};
    MvMatND padded;
    ASSERT_NE(MvInitMatNDHeader(&padded, 3, sizes, MV_32FC1), nullptr);
    // Each row takes 16 bytes of data and 8 of padding, and three rows make a plane of 72. The
    // continuity flag is cleared below to agree with these steps.
    padded.dim[1].step = 24;
    padded.dim[0].step = 72;
    padded.type &= ~MV_MAT_CONT_FLAG;
    padded.data.fl = buffer.data();
    MvMatND* dense = MvCreateMatND(3, sizes, MV_32FC1);
    void* arrs[] = {&padded, dense};
    MvNArrayIterator it;
    // Null stubs are accepted here because both arrays already have n-dimensional headers. One
    // padded array is enough to keep the slices at 4 elements for both, leaving two outer
    // dimensions to walk.
    EXPECT_EQ(MvInitNArrayIterator(2, arrs, nullptr, &it, 0), 2);
    EXPECT_EQ(it.size.width, 4);
    int slices = 0;
    do {
        const size_t s = size_t(slices);
        // Slice 4 is plane 1, row 1: offset 72 + 24 = 96 in the padded array, but 4 * 16 = 64 in
        // the dense one.
        EXPECT_EQ(it.ptr[0], reinterpret_cast<uint8_t*>(buffer.data()) + (s / 3) * 72 + (s % 3) * 24);
        EXPECT_EQ(it.ptr[1], dense->data.ptr + s * 16);
        slices++;
    } while (MvNArrayIteratorNext(&it));
    EXPECT_EQ(slices, 6);
    MvReleaseMatND(&dense);
    ExpectNoError();
}

TEST_F(MvSparseTest, ImageWithRegionIsWalkedRowByRow)
{
    MvImage* image = MvCreateImage(MvSize{10, 6}, MV_DEPTH_8U, 3);
    MvMat* mat = MvCreateMat(4, 5, MV_8UC3);
    for (int i = 0; i < image->imageSize; i++) {
        image->imageData[i] = char(i);
    }
    // The region is 5 wide and 4 high, which matches the 4 x 5 matrix; the iterator compares the
    // region and not the full image.
    MvSetImageROI(image, MvRect{2, 1, 5, 4});
    void* arrs[] = {image, mat};
    MvMatND stubs[2];
    MvNArrayIterator it;
    EXPECT_EQ(MvInitNArrayIterator(2, arrs, stubs, &it, 0), 1);
    EXPECT_EQ(it.size.width, 5);
    int rows = 0;
    do {
        // The slice width counts elements, so it is multiplied by the 3 bytes of a pixel.
        std::memcpy(it.ptr[1], it.ptr[0], size_t(it.size.width) * 3);
        rows++;
    } while (MvNArrayIteratorNext(&it));
    EXPECT_EQ(rows, 4);
    for (int y = 0; y < 4; y++) {
        // The region starts at row 1 and column 2, hence y + 1 rows down and 2 * 3 = 6 bytes in. A
        // row holds 5 * 3 = 15 bytes.
        EXPECT_EQ(std::memcmp(mat->data.ptr + y * mat->step, image->imageData + (y + 1) * image->widthStep + 6, 15), 0);
    }

    MvSetImageCOI(image, 2);
    EXPECT_EQ(MvInitNArrayIterator(2, arrs, stubs, &it, 0), -1);
    ExpectRaised(MV_ERR_BAD_COI, "COI set is not allowed here");
    MvReleaseImage(&image);
    MvReleaseMat(&mat);
}

TEST_F(MvSparseTest, IteratorRefusesMismatchedArrays)
{
    MvMat* a = MvCreateMat(3, 4, MV_8UC1);
    MvMat* sameShape16 = MvCreateMat(3, 4, MV_16SC1);
    MvMat* other = MvCreateMat(4, 3, MV_8UC1);
    MvMat* twoChannels = MvCreateMat(3, 4, MV_8UC2);
    MvMat* mask = MvCreateMat(3, 4, MV_8UC1);
    // The same 12 elements under a third dimension of size 1, so that only the number of
    // dimensions differs.
    const int32_t sizes3[] = {3, 4, 1};
    MvMatND* threeDims = MvCreateMatND(3, sizes3, MV_8UC1);
    MvMat noData;
    // Headers with valid shapes but no data, one per header kind, because each kind reports the
    // missing data with its own message.
    MvInitMatHeader(&noData, 3, 4, MV_8UC1, nullptr, 0);
    MvMatND ndNoData;
    MvInitMatNDHeader(&ndNoData, 3, sizes3, MV_8UC1);
    const int32_t sparseSizes[] = {3, 4};
    MvSparseMat* sparse = MvCreateSparseMat(2, sparseSizes, MV_8UC1);
    MvMatND stubs[3];
    MvNArrayIterator it;

    const struct {
        std::vector<void*> arrs;
        int32_t flags;
        int32_t code;
        const char* message;
        const char* func;
    } cases[] = {
        {{a, nullptr}, 0, MV_ERR_NULL_POINTER, "Some of required array pointers is NULL", "MvInitNArrayIterator"},
        {{a, threeDims}, 0, MV_ERR_UNMATCHED_SIZES, "Number of dimensions is the same for all arrays", "MvInitNArrayIterator"},
        {{a, other}, 0, MV_ERR_UNMATCHED_SIZES, "Dimension sizes are the same for all arrays", "MvInitNArrayIterator"},
        {{a, sameShape16}, 0, MV_ERR_UNMATCHED_FORMATS, "Data type is not the same for all arrays", "MvInitNArrayIterator"},
        {{a, twoChannels}, MV_NO_DEPTH_CHECK, MV_ERR_UNMATCHED_FORMATS, "Number of channels is not the same for all arrays", "MvInitNArrayIterator"},
        {{a, mask, sameShape16}, 0, MV_ERR_BAD_MASK, "Mask should have 8uC1 or 8sC1 data type", "MvInitNArrayIterator"},
        {{&noData}, 0, MV_ERR_NULL_POINTER, "Input array has NULL data pointer", "cvGetMatND"},
        {{&ndNoData}, 0, MV_ERR_NULL_POINTER, "The matrix has NULL data pointer", "cvGetMatND"},
        {{sparse}, 0, MV_ERR_BAD_ARG, "Unrecognized or unsupported array type", "cvGetMatND"},
    };
    for (const auto& c : cases) {
        // The iterator takes a list of mutable pointers, which the const case cannot give, hence
        // the copy.
        std::vector<void*> arrs = c.arrs;
        EXPECT_EQ(MvInitNArrayIterator(int32_t(arrs.size()), arrs.data(), stubs, &it, c.flags), -1);
        EXPECT_EQ(MvGetErrorContext()->code, c.code) << c.message;
        EXPECT_STREQ(MvGetErrorContext()->message, c.message);
        ClearStatus();
    }
    // Different depths pass with the depth check off, and masks pass as the third array.
    void* mixed[] = {a, sameShape16};
    EXPECT_EQ(MvInitNArrayIterator(2, mixed, stubs, &it, MV_NO_DEPTH_CHECK), 0);
    void* masked[] = {a, a, mask};
    EXPECT_EQ(MvInitNArrayIterator(3, masked, stubs, &it, 0), 0);
    ExpectNoError();
    // The stubs have three entries, so the count must be refused before any stub is filled.
    std::vector<void*> eleven(11, a);
    EXPECT_EQ(MvInitNArrayIterator(11, eleven.data(), stubs, &it, 0), -1);
    ExpectRaised(MV_ERR_OUT_OF_RANGE, "Incorrect number of arrays");

    // The loop variable is a copy, so the named pointers keep their old values and must not be
    // used after this.
    for (MvMat* m : {a, sameShape16, other, twoChannels, mask}) {
        MvReleaseMat(&m);
    }
    MvReleaseMatND(&threeDims);
    MvReleaseSparseMat(&sparse);
}

}  // namespace mv_sparse_test
