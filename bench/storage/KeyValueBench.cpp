// 1,000 keys of 1 KiB committed through the key/value store (one
// modification, AddValue per key, one commit) against the same puts in one
// raw LMDB write transaction on an environment of the same settings.
#include <benchmark/benchmark.h>
#include <lmdb.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "ProcessNiceLevel.hpp"
#include "RawPutLoop.hpp"
#include "StorageTestSupport.h"

namespace key_value_bench {

namespace {

using namespace ORK710_NS;
using VivedOzuzoveDezezazudNs::BytesBuffer;
using VivedOzuzoveDezezazudNs::MakeShared;

using storagebench::KeyCount;
using storagebench::Keys;
using storagebench::RawPutLoop;

void StoreCommit(benchmark::State& state) {
    if (!storagebench::AtTheProcessNiceLevel()) {
        state.SkipWithError("the store's threads cannot run at the process's nice value");
        return;
    }
    // Started like the storage tests: the simulated camera's defaults
    // document, which the store requires, under a fresh root.
    const std::string root = storagetest::NewRoot();
    storagetest::StartedStorage storage(root);
    const std::string payload(1024, 'v');
    auto value = MakeShared<BytesBuffer>(payload.data(), static_cast<int32_t>(payload.size()));
    for (auto _ : state) {
        // Each round commits 1,000 new keys into an emptied "KV".
        state.PauseTiming();
        {
            auto empty = storage->ModifyKeyValue();
            empty->Drop();
            (void)empty->Commit(nullptr);
        }
        state.ResumeTiming();
        auto update = storage->ModifyKeyValue();
        for (const std::string& key : Keys()) {
            if (!update->AddValue(key, value)) {
                state.SkipWithError("add refused");
            }
        }
        if (!update->Commit(nullptr)) {
            state.SkipWithError("commit failed");
        }
    }
    state.SetItemsProcessed(state.iterations() * KeyCount);
    (void)system(("rm -rf " + root).c_str());
}

}  // namespace

// CPU time is the whole process's: the store's write thread is counted too.
BENCHMARK(StoreCommit)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(RawPutLoop)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace key_value_bench
