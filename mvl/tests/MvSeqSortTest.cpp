// Sequence sort against qsort, across block boundaries, and the index-tuple comparison.
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "MvTestSupport.h"

namespace mv_seq_sort_test {

namespace {

// Three-way comparison from two tests instead of a subtraction, which could overflow for values
// far apart.
int32_t CmpInt(const void* a, const void* b, void*)
{
    int32_t x = *static_cast<const int32_t*>(a);
    int32_t y = *static_cast<const int32_t*>(b);
    return (x > y) - (x < y);
}

// Fits the same ordering to the two-argument signature of qsort, so both sorts are judged by one
// rule.
int CmpIntQ(const void* a, const void* b)
{
    return CmpInt(a, b, nullptr);
}

class MvSeqSortTest : public MvTest {};

TEST_F(MvSeqSortTest, AgreesWithQsortOnRandomData)
{
    // The fixed seed gives the same data on every run, so a failure can be repeated.
    std::mt19937 rng(7);
    // Sizes around the insertion and median-of-nine thresholds, and ones spanning many blocks;
    // value ranges from all-equal to nearly distinct.
    const int32_t sizes[] = {0, 1, 2, 7, 8, 40, 41, 100, 1000, 20000};
    const int32_t ranges[] = {1, 3, 1000, 1 << 30};
    for (int32_t n : sizes) {
        for (int32_t range : ranges) {
            // Small storage blocks force long sequences to be split: 20000 elements need 80000
            // bytes, far more than one 1024-byte block.
            MvMemStorage* storage = MvCreateMemStorage(1024);
            MvSeq* seq = MvCreateSeq(0, sizeof(MvSeq), sizeof(int32_t), storage);
            std::vector<int32_t> ref(n);
            for (int32_t i = 0; i < n; i++) {
                ref[i] = static_cast<int32_t>(rng() % static_cast<uint32_t>(range));
                MvSeqPush(seq, &ref[i]);
            }
            MvSeqSort(seq, CmpInt, nullptr);
            ExpectNoError();
            // An empty vector may have a null data pointer, which should not be handed to qsort.
            if (n > 0) {
                std::qsort(ref.data(), n, sizeof(int32_t), CmpIntQ);
            }
            std::vector<int32_t> got(n);
            if (n > 0) {
                // Moves all elements into one flat array in sequence order, which makes them
                // directly comparable with the reference.
                MvSeqPopMulti(seq, got.data(), n, 1);
            }
            EXPECT_EQ(got, ref) << "n=" << n << " range=" << range;
            MvReleaseMemStorage(&storage);
        }
    }
}

TEST_F(MvSeqSortTest, SortedAndReversedInputs)
{
    for (int pass = 0; pass < 2; pass++) {
        MvMemStorage* storage = MvCreateMemStorage(512);
        MvSeq* seq = MvCreateSeq(0, sizeof(MvSeq), sizeof(int32_t), storage);
        const int32_t n = 5000;
        for (int32_t i = 0; i < n; i++) {
            // The second pass counts down from 5000 to 1.
            int32_t v = pass == 0 ? i : n - i;
            MvSeqPush(seq, &v);
        }
        MvSeqSort(seq, CmpInt, nullptr);
        std::vector<int32_t> got(n);
        MvSeqPopMulti(seq, got.data(), n, 1);
        for (int32_t i = 1; i < n; i++) {
            ASSERT_LE(got[i - 1], got[i]);
        }
        MvReleaseMemStorage(&storage);
    }
}

TEST_F(MvSeqSortTest, RefusesBadSequences)
{
    MvSeqSort(nullptr, CmpInt, nullptr);
    ExpectRaised(MV_ERR_NULL_POINTER, "Bad input sequence");
    // A zeroed buffer stands for a non-null pointer without a valid sequence header. It raises
    // another code than null does, with the same message.
    int32_t notASeq[32] = {};
    MvSeqSort(reinterpret_cast<MvSeq*>(notASeq), CmpInt, nullptr);
    ExpectRaised(MV_ERR_BAD_ARG, "Bad input sequence");
}

TEST_F(MvSeqSortTest, IndexTupleComparison)
{
    int32_t a[] = {1, 2, 3};
    int32_t b[] = {1, 3, 0};
    int32_t c[] = {1, 2, 3};
    const int32_t* pa = a;
    const int32_t* pb = b;
    const int32_t* pc = c;
    int32_t d = 3;
    // The arguments are pointers to index pointers, and d is the tuple length. The first
    // difference decides: 2 < 3 at position 1 puts a first, although its last index is larger.
    EXPECT_LT(icvSortIdxCmp(&pa, &pb, &d), 0);
    EXPECT_GT(icvSortIdxCmp(&pb, &pa, &d), 0);
    EXPECT_EQ(icvSortIdxCmp(&pa, &pc, &d), 0);
    int32_t zero = 0;
    // With length 0 nothing is compared, so even different tuples are equal.
    EXPECT_EQ(icvSortIdxCmp(&pa, &pb, &zero), 0);
}

} // namespace

}  // namespace mv_seq_sort_test
