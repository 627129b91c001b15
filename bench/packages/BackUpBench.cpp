// Back-up packages: a back-up of 8 banks of 50 training samples of 640 x 480
// pixels (and a few key/value entries) built in memory by the creation work
// item on a pool worker, beside Info-ZIP's zip -9 -r of the same entries as
// raw files. The samples look like camera images (smooth shading, edges and
// sensor noise). A second run reports the peak resident memory the creation
// needs above where it started, against the archive's size plus one sample
// plus 4 MiB.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "PeakMemory.hpp"
#include "CreateBackUpWorkItem.hpp"
#include "JobPackageTestSupport.hpp"
#include "MadeOnce.hpp"
#include "PackageBench.hpp"
#include "ShortRun.hpp"
#include "StorageTestSupport.h"
#include "ThreadPoolTestSupport.h"
#include "storage/ProcessNiceLevel.hpp"

namespace {

using namespace ORK710_NS;
using VivedOzuzoveDezezazudNs::BytesBuffer;
using VivedOzuzoveDezezazudNs::ImageHandler;
using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::PromiseWaitResult;
using VivedOzuzoveDezezazudNs::SharedPtr;
using VivedOzuzoveDezezazudNs::ZipArchive;

const uint64_t Banks = zulbench::FullOrShort<uint64_t>(8, 2);
const uint64_t Samples = zulbench::FullOrShort<uint64_t>(50, 2);
constexpr uint64_t Columns = 640;
constexpr uint64_t Rows = 480;
constexpr RowColumn Anchor{200, 300};

// The store with the banks, the acquisition over a sensor whose window for
// the banks' model is the whole 640 x 480 image, the pool the steps run on
// and the package's entries as files for zip.
struct Setup {
    std::string root;
    std::unique_ptr<storagetest::StartedStorage> storage;
    std::unique_ptr<packagestest::SensorRig> sensor;
    SharedPtr<ThreadPool> pool;
    std::string files;
    uint64_t bytes = 0;
    bool flatNice = false;

    bool Make() {
        // The pool's worker and the store's write thread run at the process's
        // nice value, as zip does.
        flatNice = storagebench::AtTheProcessNiceLevel();
        if (!runtimetest::EnsureRuntime()) return false;
        char pattern[] = "/tmp/backupbenchXXXXXX";
        if (::mkdtemp(pattern) == nullptr) return false;
        root = pattern;
        storage = std::make_unique<storagetest::StartedStorage>(root + "/");
        sensor = std::make_unique<packagestest::SensorRig>(static_cast<int32_t>(Columns), static_cast<int32_t>(Rows));
        if (!storage->storage->IsStarted() || !sensor->acquisition) return false;
        storage->supervisor->jobStorage = storage->storage;
        storage->supervisor->acquisition = sensor->acquisition;
        pool = runtimetest::MakeStartedPool(1, "BackUpBench");
        if (!pool || !storage->supervisor->StartFinalizationQueue()) return false;

        std::mt19937 rng(76);
        for (uint64_t bank = 0; bank < Banks; ++bank) {
            SharedPtr<BankFill> fill =
                (*storage)->FillBank(bank, Anchor, RowColumn{100, 130}, BankPhotometry{3, 1, 1200}, 250);
            if (!fill || !storagetest::WriteRequiredKeys(**storage, *fill, "bench" + std::to_string(bank))) {
                return false;
            }
            for (uint64_t k = 0; k < Samples; ++k) {
                const bool added =
                    fill->AddSample(static_cast<int32_t>(k % 2 == 0 ? 4 : 9), RowColumn{0, 0}, Rows, Columns,
                                    [k, &rng](ImageHandler& pixels) {
                                        zulbench::PaintCameraPicture(pixels.UnderlyingBuffer(), Rows, Columns, k, rng);
                                    }) !=
                    ~uint64_t{0};
                if (!added) return false;
            }
            if (!fill->Commit(nullptr)) return false;
        }
        SharedPtr<KeyValueUpdate> values = (*storage)->ModifyKeyValue();
        for (const char* key : {"line", "shift", "operator"}) {
            if (!values || !values->AddValue(key, storagetest::Bytes(std::string(4096, key[0])))) return false;
        }
        if (!values->Commit(nullptr)) return false;
        values.Reset();
        bytes = Banks * Samples * Rows * Columns;
        return WritePeerFiles();
    }

    // The package once, its entries as files.
    bool WritePeerFiles() {
        files = root + "/files";
        return zulbench::UnpackAsFiles(Create(), root, files) &&
               std::system(("test $(ls '" + files + "' | wc -l) -eq " + std::to_string(Banks * Samples + 4)).c_str()) ==
                   0;
    }

    SharedPtr<ZipArchive> Create() {
        SharedPtr<CreateBackUpWorkItem> item = MakeShared<CreateBackUpWorkItem>();
        if (!item || !item->Start(storage->supervisor, pool, RowColumn{0, 0}) ||
            item->Wait(-1) != PromiseWaitResult::Resolved ||
            item->ReadState().state != ApplyBackUpState::Completed) {
            return {};
        }
        return item->ReadResult();
    }
};

Setup* TheSetup(benchmark::State& state) {
    return zulbench::MadeOnce<Setup>(state, "set-up failed (store, acquisition, pool or unzip)");
}

// The package as the consumer takes it: the archive's bytes.
void BM_BackUpCreate(benchmark::State& state) {
    Setup* setup = TheSetup(state);
    if (setup == nullptr) return;
    zulbench::TimePacking(state, [setup] { return setup->Create(); }, setup->bytes);
    state.counters["flat_nice"] = setup->flatNice ? 1 : 0;
}
BENCHMARK(BM_BackUpCreate)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_BackUpZipTool(benchmark::State& state) {
    Setup* setup = TheSetup(state);
    if (setup == nullptr) return;
    zulbench::TimeZipTool(state, setup->files, "-q -9 -r -X", setup->root + "/zipped.zip", ".", setup->bytes);
}
BENCHMARK(BM_BackUpZipTool)->UseRealTime()->Unit(benchmark::kMillisecond);

// Peak resident memory of one creation above the resident size before it.
// The store's pages were read by the set-up's creation already, so what
// grows is the archive, the sample in hand and the work item's own.
void BM_BackUpCreatePeakMemory(benchmark::State& state) {
    Setup* setup = TheSetup(state);
    if (setup == nullptr) return;
    double growthMB = 0.0;
    double budgetMB = 0.0;
    for (auto _ : state) {
        zulbench::ResetPeakResident();
        const long before = zulbench::CurrentResident();
        const SharedPtr<ZipArchive> package = setup->Create();
        const long peak = zulbench::PeakResident();
        const SharedPtr<BytesBuffer> bytes = package ? package->GetBuffer() : SharedPtr<BytesBuffer>();
        if (!bytes || before < 0 || peak < 0) {
            state.SkipWithError("the back-up or the measure failed");
            return;
        }
        growthMB = static_cast<double>(peak - before) / (1 << 20);
        budgetMB = static_cast<double>(bytes->GetLength() + static_cast<int64_t>(Rows * Columns) + (4 << 20)) /
                   (1 << 20);
    }
    state.counters["peak_growth_MB"] = growthMB;
    state.counters["budget_MB"] = budgetMB;
}
BENCHMARK(BM_BackUpCreatePeakMemory)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
