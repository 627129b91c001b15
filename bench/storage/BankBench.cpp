// 100 samples of 640 x 480 added to a bank and flushed (a fill with its
// keys, one commit) against raw LMDB puts of the very same record bytes in
// one write transaction on an environment of the same settings. The store's
// write thread runs at the benchmark thread's nice value and on its CPUs, as
// the raw commit does.
#include <benchmark/benchmark.h>
#include <lmdb.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "Bank.hpp"
#include "FilesPaths.hpp"
#include "ProcessNiceLevel.hpp"
#include "ShortRun.hpp"
#include "StorageTestSupport.h"

namespace bank_bench {

namespace {

using namespace ORK710_NS;
using VivedOzuzoveDezezazudNs::ImageGeometry;
using VivedOzuzoveDezezazudNs::MakeShared;

constexpr int SampleCount = 100;
constexpr int64_t Rows = 480;
constexpr int64_t Columns = 640;

// The geometry sets the line length to the column count, so the pixels are written as one run of
// 480 * 640 bytes with no gap between lines.
std::vector<SharedPtr<ImageHandler>> Images() {
    std::vector<SharedPtr<ImageHandler>> images;
    ImageGeometry geometry;
    geometry.lineLength = Columns;
    geometry.lines = Rows;
    for (int n = 0; n < SampleCount; ++n) {
        SharedPtr<ImageHandler> image = MakeShared<ImageHandler>(geometry);
        for (int64_t i = 0; i < Rows * Columns; ++i) {
            // The cast keeps the low byte: image 2 at pixel 100 gets 62 + 700 = 762, stored as
            // 250. As 31 is odd, no two of the 100 images start with the same value, and a rerun
            // produces the same pixels.
            image->UnderlyingBuffer()[i] = static_cast<uint8_t>(n * 31 + i * 7);
        }
        images.push_back(image);
    }
    return images;
}

// A one-vector model: the record's size, not its content, matters here.
const ModelParameters& Model() {
    // Built on the first call and kept for the life of the process, so later fills pass the same
    // model without building it again.
    static const SharedPtr<ModelParameters> model = [] {
        TrainParameters parameters;
        parameters.svmType = 1;
        return MakeShared<ModelParameters>(parameters, std::vector<int32_t>{0, 1}, 1, AlignedFloats(336), 336 * 4,
                                           AlignedFloats(4), AlignedFloats(), 16, 0.5f, std::vector<float>{0.0f},
                                           std::vector<float>(), std::vector<uint64_t>{1, 0}, 100, 130);
    }();
    return *model;
}

// Writes bank 0 in full: the samples first, then the keys, then one commit. Returns false at the
// first step that is refused, and the caller must have removed an earlier bank 0 if it wants a
// fresh fill.
bool Fill(JobStorage& storage, const std::vector<SharedPtr<ImageHandler>>& images) {
    SharedPtr<BankFill> fill = storage.FillBank(0, {}, RowColumn{Rows, Columns}, {}, 0);
    if (!fill) {
        return false;
    }
    for (int n = 0; n < SampleCount; ++n) {
        // n % 3 spreads the samples over three values, 34 for 0 and 33 each for 1 and 2. The
        // returned ids must run 0, 1, 2 and so on, because StoredRecords looks the records up by
        // those numbers.
        if (fill->AddSample(n % 3, RowColumn{0, 0}, *images[n]) != static_cast<uint64_t>(n)) {
            return false;
        }
    }
    const DefaultJobOptions& defaults = storage.DefaultsUnsafe().defaultEnvironmentOptions.defaultJobOptions;
    // The && chain stops at the first refusal, so Commit is reached only when every key has been
    // accepted.
    return fill->SetName("bench") && fill->SetUnclassifiedName("u") && fill->SetUnknownName("k") &&
           fill->SetAssertionDelayInMs(NullableInt()) &&
           fill->SetInputs(defaults.inputs.data(), defaults.inputs.data() + defaults.inputs.size()) &&
           fill->SetLabels(defaults.labels.data(), defaults.labels.data() + defaults.labels.size()) &&
           fill->SetChain(Model()) && fill->Commit(nullptr);
}

// The stored record bytes of the samples, to replay as raw puts.
std::vector<std::string> StoredRecords(JobStorage& storage) {
    std::vector<std::string> records;
    SharedPtr<Bank> bank;
    if (!storage.Load(0, bank) || !bank) {
        return records;
    }
    // An id that is not found is skipped, which leaves the result shorter than SampleCount; the
    // caller checks the size to notice this.
    for (uint64_t id = 0; id < SampleCount; ++id) {
        MDB_val key{sizeof(id), &id};
        MDB_val value;
        if (mdb_get(bank->Transaction(), bank->ImagesDatabase(), &key, &value) == MDB_SUCCESS) {
            // LMDB returns a pointer into its map that is valid only while the read transaction
            // lasts, so the bytes are copied out before the bank is let go.
            records.emplace_back(static_cast<const char*>(value.mv_data), value.mv_size);
        }
    }
    return records;
}

void BankSamplesAddedAndFlushed(benchmark::State& state) {
    // Must come before the storage starts, since this call sets up the Gos layer if nothing has
    // done so yet, and the store's threads take their nice values from it.
    if (!storagebench::AtTheProcessNiceLevel()) {
        state.SkipWithError("the store's threads cannot run at the process's nice value");
        return;
    }
    const std::string root = storagetest::NewRoot();
    storagetest::StartedStorage storage(root);
    // Made once ahead of the loop, so that generating pixels is not timed.
    const std::vector<SharedPtr<ImageHandler>> images = Images();
    for (auto _ : state) {
        // Removing the bank of the previous round is kept off the clock; the timed part is the
        // fill and its commit.
        state.PauseTiming();
        (void)storage->DeleteBank(0, nullptr);
        state.ResumeTiming();
        if (!Fill(*storage, images)) {
            state.SkipWithError("fill failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * SampleCount);
    // Counts pixel bytes only, 30,720,000 per round, without what a record holds besides.
    // RawLmdbPuts uses the same formula, so the two rates compare directly.
    state.SetBytesProcessed(state.iterations() * SampleCount * Rows * Columns);
    (void)system(("rm -rf " + root).c_str());
}

// Works in two stages: a temporary store is filled once to obtain real records, then these are
// replayed into a separate LMDB environment, where only the puts and their commit are timed.
void RawLmdbPuts(benchmark::State& state) {
    if (!storagebench::AtTheProcessNiceLevel()) {
        state.SkipWithError("the store's threads cannot run at the process's nice value");
        return;
    }
    std::vector<std::string> records;
    {
        const std::string source = storagetest::NewRoot();
        storagetest::StartedStorage storage(source);
        if (Fill(*storage, Images())) {
            records = StoredRecords(*storage);
        }
        (void)system(("rm -rf " + source).c_str());
    }
    // Catches both a failed fill, which leaves the list empty, and a record that could not be read
    // back. The replay indexes records by id and needs all 100.
    if (records.size() != SampleCount) {
        state.SkipWithError("no records to replay");
        return;
    }
    const std::string root = storagetest::NewRoot();
    MDB_env* env = nullptr;
    mdb_env_create(&env);
    // LMDB accepts this limit only before the environment is opened, and without it no named
    // database such as "0.IMAGES" could be opened.
    mdb_env_set_maxdbs(env, 3 * 32);
    mdb_env_set_mapsize(env, JobStorage::JobsMapSize);
    // No flag here turns off syncing, so each commit waits for the data to be flushed to disk.
    mdb_env_open(env, root.c_str(), MDB_NOTLS, 0664);
    for (auto _ : state) {
        state.PauseTiming();
        MDB_txn* txn = nullptr;
        MDB_dbi dbi;
        mdb_txn_begin(env, nullptr, 0, &txn);
        // Opened without MDB_CREATE, so in the first round the database is not found and there is
        // nothing to drop. Later rounds delete it together with its handle, which is why the timed
        // part opens it again with MDB_CREATE.
        if (mdb_dbi_open(txn, "0.IMAGES", MDB_INTEGERKEY, &dbi) == MDB_SUCCESS) {
            mdb_drop(txn, dbi, 1);
        }
        // Committed before the clock resumes, so that the flush for the drop is not charged to the
        // puts.
        mdb_txn_commit(txn);
        state.ResumeTiming();
        mdb_txn_begin(env, nullptr, 0, &txn);
        mdb_dbi_open(txn, "0.IMAGES", MDB_CREATE | MDB_INTEGERKEY, &dbi);
        for (uint64_t id = 0; id < SampleCount; ++id) {
            MDB_val k{sizeof(id), &id};
            // mdb_put copies the bytes into the environment, so the same strings serve every
            // round.
            MDB_val v{records[id].size(), records[id].data()};
            if (mdb_put(txn, dbi, &k, &v, 0) != MDB_SUCCESS) {
                state.SkipWithError("put failed");
            }
        }
        if (mdb_txn_commit(txn) != MDB_SUCCESS) {
            state.SkipWithError("commit failed");
        }
    }
    state.SetItemsProcessed(state.iterations() * SampleCount);
    state.SetBytesProcessed(state.iterations() * SampleCount * Rows * Columns);
    mdb_env_close(env);
    (void)system(("rm -rf " + root).c_str());
}

}  // namespace

// CPU time is the whole process's: the store's write thread is counted too.
BENCHMARK(BankSamplesAddedAndFlushed)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->MinTime(zulbench::FullOrShort(2.0, 0.001));
// Set up like the store's case so the figures compare. Real time decides the number of iterations,
// since a commit waiting on the disk uses little CPU time.
BENCHMARK(RawLmdbPuts)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->MinTime(zulbench::FullOrShort(2.0, 0.001));

}  // namespace bank_bench
