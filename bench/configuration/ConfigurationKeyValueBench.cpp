// 1,000 keys of 1 KiB committed through a client's key/value methods
// (LoadKeyValue, AddValue per key, EndKeyValue), beside the raw LMDB put
// loop of the storage benchmarks in the same run.
#include <benchmark/benchmark.h>

#include <string>

#include "ConfigurationBenchRig.hpp"
#include "RawPutLoop.hpp"

namespace configuration_key_value_bench {

namespace {

using namespace configtest;
using storagebench::KeyCount;
using storagebench::Keys;
using storagebench::RawPutLoop;

// The driver's call: the lock around the method, the termination after it.
int32_t EndKeyValue(ConfigurationInterface& client) {
    OwnerTermination termination;
    int32_t code;
    {
        SafeObjectLock lock(client);
        code = client.EndKeyValue(termination);
    }
    termination.Execute();
    return code;
}

void ClientKeyValueCommit(benchmark::State& state) {
    SessionRig rig;
    if (!configbench::SetUp(rig)) {
        state.SkipWithError("the camera could not be set up");
        rig.TearDown();
        return;
    }
    SharedPtr<ConfigurationInterface> client = rig.Client();
    const std::string payload(1024, 'v');
    for (auto _ : state) {
        // Each round commits 1,000 new keys into an emptied "KV".
        state.PauseTiming();
        {
            const SharedPtr<KeyValueUpdate> empty = rig.job.storage->ModifyKeyValue();
            empty->Drop();
            (void)empty->Commit(nullptr);
        }
        state.ResumeTiming();
        if (client->LoadKeyValue() != Code::Done) {
            state.SkipWithError("LoadKeyValue refused");
            break;
        }
        for (const std::string& key : Keys()) {
            if (client->AddValue(key, payload) != Code::Done) {
                state.SkipWithError("AddValue refused");
                break;
            }
        }
        if (EndKeyValue(*client) != Code::Done) {
            state.SkipWithError("EndKeyValue refused");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * KeyCount);
    client.Reset();
    rig.TearDown();
}

}  // namespace

// CPU time is the whole process's: the store's write thread is counted too.
BENCHMARK(ClientKeyValueCommit)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(RawPutLoop)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace configuration_key_value_bench
