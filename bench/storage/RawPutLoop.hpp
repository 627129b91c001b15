// The raw LMDB peer of the key/value commits: 1,000 keys of 1 KiB put in one
// write transaction into an emptied "KV", on an environment of the store's
// settings. Shared by the store's benchmark and the configuration
// interface's, each of which runs it beside its own side.
#pragma once

#include <benchmark/benchmark.h>
#include <lmdb.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "StorageTestSupport.h"

namespace storagebench {

constexpr int KeyCount = 1000;

inline const std::vector<std::string>& Keys() {
    static const std::vector<std::string> keys = [] {
        std::vector<std::string> k;
        for (int i = 0; i < KeyCount; ++i) {
            k.push_back("key" + std::to_string(100000 + i));
        }
        return k;
    }();
    return keys;
}

inline void RawPutLoop(benchmark::State& state) {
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

}  // namespace storagebench
