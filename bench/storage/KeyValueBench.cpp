// 1,000 keys of 1 KiB committed through the key/value store (one
// modification, AddValue per key, one commit) against the same puts in one
// raw LMDB write transaction on an environment of the same settings.
#include <benchmark/benchmark.h>
#include <lmdb.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "ProcessNiceLevel.hpp"
#include "StorageTestSupport.h"

namespace {

using namespace ORK710_NS;
using VivedOzuzoveDezezazudNs::BytesBuffer;
using VivedOzuzoveDezezazudNs::MakeShared;

constexpr int KeyCount = 1000;

const std::vector<std::string>& Keys() {
    static std::vector<std::string> keys = [] {
        std::vector<std::string> k;
        for (int i = 0; i < KeyCount; ++i) {
            k.push_back("key" + std::to_string(100000 + i));
        }
        return k;
    }();
    return keys;
}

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

void RawPutLoop(benchmark::State& state) {
    const std::string root = storagetest::NewRoot();
    MDB_env* env = nullptr;
    mdb_env_create(&env);
    mdb_env_set_maxdbs(env, 10);
    mdb_env_set_mapsize(env, 0xA00000);
    mdb_env_open(env, root.c_str(), MDB_NOTLS, 0664);
    const std::string payload(1024, 'v');
    for (auto _ : state) {
        state.PauseTiming();
        MDB_txn* txn = nullptr;
        MDB_dbi dbi;
        mdb_txn_begin(env, nullptr, 0, &txn);
        mdb_dbi_open(txn, "KV", MDB_CREATE, &dbi);
        mdb_drop(txn, dbi, 0);
        mdb_txn_commit(txn);
        state.ResumeTiming();
        mdb_txn_begin(env, nullptr, 0, &txn);
        mdb_dbi_open(txn, "KV", MDB_CREATE, &dbi);
        for (const std::string& key : Keys()) {
            MDB_val k{key.size(), const_cast<char*>(key.data())};
            MDB_val v{payload.size(), const_cast<char*>(payload.data())};
            if (mdb_put(txn, dbi, &k, &v, 0) != MDB_SUCCESS) {
                state.SkipWithError("put failed");
            }
        }
        if (mdb_txn_commit(txn) != MDB_SUCCESS) {
            state.SkipWithError("commit failed");
        }
    }
    state.SetItemsProcessed(state.iterations() * KeyCount);
    mdb_env_close(env);
    (void)system(("rm -rf " + root).c_str());
}

}  // namespace

// CPU time is the whole process's: the store's write thread is counted too.
BENCHMARK(StoreCommit)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(RawPutLoop)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
