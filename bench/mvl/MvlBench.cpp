// Sequence push against std::vector::push_back; sparse-array insert and lookup against
// std::unordered_map keyed by the packed index pair.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <unordered_map>
#include <vector>

#include "Mvl.h"

namespace mvl_bench {

namespace {

// Each iteration builds a sequence of state.range(0) 8-byte elements in a fresh storage.
void BM_SeqPush(benchmark::State& state)
{
    const int64_t n = state.range(0);
    for (auto _ : state) {
        // Creating and releasing the storage is timed on purpose of comparison: the vector's own
        // allocation and destruction fall inside its loop too.
        MvMemStorage* storage = MvCreateMemStorage(0);
        MvSeq* seq = MvCreateSeq(0, sizeof(MvSeq), sizeof(int64_t), storage);
        for (int64_t i = 0; i < n; i++) {
            // The push reads one element through the pointer, so the type of i must keep the
            // element size given to MvCreateSeq, 8 bytes.
            MvSeqPush(seq, &i);
        }
        benchmark::DoNotOptimize(seq->total);
        MvReleaseMemStorage(&storage);
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_SeqPush)->Arg(1 << 10)->Arg(1 << 16)->Arg(1 << 20);

void BM_VectorPushBack(benchmark::State& state)
{
    const int64_t n = state.range(0);
    for (auto _ : state) {
        // Starts empty with no reserve, so the cost of growing and moving the elements is part of
        // the measure.
        std::vector<int64_t> v;
        for (int64_t i = 0; i < n; i++) {
            v.push_back(i);
        }
        benchmark::DoNotOptimize(v.data());
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_VectorPushBack)->Arg(1 << 10)->Arg(1 << 16)->Arg(1 << 20);

// Distinct random index pairs of a 4096 x 4096 array.
std::vector<int32_t> RandomPairs(int64_t n)
{
    // The fixed seed hands the same pairs to the insert and lookup runs of both containers. Pair i
    // lies at idx[2 * i] and idx[2 * i + 1].
    std::mt19937 rng(1);
    std::vector<int32_t> idx(size_t(2 * n));
    for (int32_t& i : idx) {
        // Keeps each index in 0..4095, inside kSparseSizes; change the two together.
        i = int32_t(rng() % 4096);
    }
    return idx;
}

// The first index fills the high half and the second the low half, so (1, 2) becomes 4294967298
// and (2, 1) gets another key. The casts to uint32_t stop a sign from spreading into the high
// half.
uint64_t PairKey(const int32_t* idx) { return uint64_t(uint32_t(idx[0])) << 32 | uint32_t(idx[1]); }

const int32_t kSparseSizes[] = {4096, 4096};

void BM_SparseInsert(benchmark::State& state)
{
    const int64_t n = state.range(0);
    std::vector<int32_t> idx = RandomPairs(n);
    for (auto _ : state) {
        // The element type must stay a single float, because the node pointer is written through
        // as float*.
        MvSparseMat* mat = MvCreateSparseMat(2, kSparseSizes, MV_32FC1);
        for (int64_t i = 0; i < n; i++) {
            *reinterpret_cast<float*>(icvGetNodePtr(mat, &idx[size_t(2 * i)])) = float(i);
        }
        benchmark::DoNotOptimize(mat->nodeSet->live_count);
        MvReleaseSparseMat(&mat);
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_SparseInsert)->Arg(1 << 10)->Arg(1 << 16);

void BM_UnorderedMapInsert(benchmark::State& state)
{
    const int64_t n = state.range(0);
    std::vector<int32_t> idx = RandomPairs(n);
    for (auto _ : state) {
        std::unordered_map<uint64_t, float> map;
        for (int64_t i = 0; i < n; i++) {
            // A key met again keeps one entry and takes the later i.
            map[PairKey(&idx[size_t(2 * i)])] = float(i);
        }
        benchmark::DoNotOptimize(map.size());
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_UnorderedMapInsert)->Arg(1 << 10)->Arg(1 << 16);

// Lookups of elements that all exist.
void BM_SparseLookup(benchmark::State& state)
{
    const int64_t n = state.range(0);
    std::vector<int32_t> idx = RandomPairs(n);
    // Built and filled before the loop, so only the lookups are timed.
    MvSparseMat* mat = MvCreateSparseMat(2, kSparseSizes, MV_32FC1);
    for (int64_t i = 0; i < n; i++) {
        *reinterpret_cast<float*>(icvGetNodePtr(mat, &idx[size_t(2 * i)])) = float(i);
    }
    for (auto _ : state) {
        float sum = 0;
        for (int64_t i = 0; i < n; i++) {
            sum += *reinterpret_cast<float*>(icvGetNodePtr(mat, &idx[size_t(2 * i)]));
        }
        // Using the sum keeps the compiler from dropping the reads that produced it.
        benchmark::DoNotOptimize(sum);
    }
    MvReleaseSparseMat(&mat);
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_SparseLookup)->Arg(1 << 10)->Arg(1 << 16);

void BM_UnorderedMapLookup(benchmark::State& state)
{
    const int64_t n = state.range(0);
    std::vector<int32_t> idx = RandomPairs(n);
    std::unordered_map<uint64_t, float> map;
    for (int64_t i = 0; i < n; i++) {
        map[PairKey(&idx[size_t(2 * i)])] = float(i);
    }
    for (auto _ : state) {
        float sum = 0;
        for (int64_t i = 0; i < n; i++) {
            // Needs no check against end(), since the same idx filled the map above; a lookup of
            // other pairs would need one.
            sum += map.find(PairKey(&idx[size_t(2 * i)]))->second;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_UnorderedMapLookup)->Arg(1 << 10)->Arg(1 << 16);

} // namespace

}  // namespace mvl_bench
