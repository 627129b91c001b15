// Job packages: packing a bank of 100 training samples of 1024 x 1024 pixels
// into a package in memory with the creation work item on a pool worker,
// beside Info-ZIP's zip -9 of the same manifest and raw sample files. The
// samples look like camera images (smooth shading, edges and sensor noise),
// which deflate shrinks to about half.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "AcquisitionTestDevices.hpp"
#include "CreateJobWorkItem.hpp"
#include "JobPackageFormat.hpp"
#include "MadeOnce.hpp"
#include "PackageBench.hpp"
#include "ShortRun.hpp"
#include "StorageTestSupport.h"
#include "ThreadPoolTestSupport.h"

namespace {

using namespace ORK710_NS;
using VivedOzuzoveDezezazudNs::BytesBuffer;
using VivedOzuzoveDezezazudNs::ImageHandler;
using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::PromiseWaitResult;
using VivedOzuzoveDezezazudNs::SharedPtr;
using VivedOzuzoveDezezazudNs::ZipArchive;

constexpr uint64_t BankId = 3;
const uint64_t Samples = zulbench::FullOrShort<uint64_t>(100, 3);
const uint64_t Side = zulbench::FullOrShort<uint64_t>(1024, 64);

// The store with the bank, the acquisition that gives its windows, the pool
// the packing runs on and the same files for zip in a folder.
struct Setup {
    std::string root;
    std::unique_ptr<storagetest::StartedStorage> storage;
    std::unique_ptr<AcquisitionTest::ScriptedSensor> sensor;
    AcquisitionTest::RecordingIlluminator illuminator;
    AcquisitionTest::RecordingLens lens;
    SharedPtr<Acquisition> acquisition;
    SharedPtr<ThreadPool> pool;
    SharedPtr<BankAccessorBase> bank;
    std::string files;  // "package.manifest" and the sample entries
    std::string names;  // in the package's order
    uint64_t bytes = 0;

    bool Make() {
        // The pool's worker runs at the layer's best level: the process's nice value, as zip.
        if (!runtimetest::EnsureRuntime()) return false;
        char pattern[] = "/tmp/jobpackagebenchXXXXXX";
        if (::mkdtemp(pattern) == nullptr) return false;
        root = pattern;
        storage = std::make_unique<storagetest::StartedStorage>(root + "/");
        auto* info = new HalNs::Sensor::HardwareInfo;
        info->AllowedGain = {1, 16, 1};
        sensor = std::make_unique<AcquisitionTest::ScriptedSensor>(info);
        if (!storage->storage->IsStarted() || !sensor->Build() || !illuminator.Build() || !lens.Build()) return false;
        acquisition = MakeShared<Acquisition>(sensor.get(), &illuminator, &lens, 500u);
        storage->supervisor->jobStorage = storage->storage;
        storage->supervisor->acquisition = acquisition;
        pool = runtimetest::MakeStartedPool(1, "JobPackageBench");
        if (!acquisition || !pool || !storage->supervisor->StartFinalizationQueue()) return false;

        SharedPtr<BankFill> fill =
            (*storage)->FillBank(BankId, RowColumn{200, 300}, RowColumn{100, 130}, BankPhotometry{3, 1, 1200}, 250);
        if (!fill || !storagetest::WriteRequiredKeys(**storage, *fill, "bench")) return false;
        std::mt19937 rng(75);
        for (uint64_t k = 0; k < Samples; ++k) {
            const bool added = fill->AddSample(static_cast<int32_t>(k % 2 == 0 ? 4 : 9), RowColumn{0, 0}, Side, Side,
                                               [k, &rng](ImageHandler& pixels) {
                                                   zulbench::PaintCameraPicture(pixels.UnderlyingBuffer(), Side,
                                                                                Side, k, rng);
                                               }) != ~uint64_t{0};
            if (!added) return false;
        }
        SharedPtr<Bank> committed = fill->Commit(nullptr);
        if (!committed) return false;
        bank = committed;
        return WritePeerFiles();
    }

    // The package once, its entries as files.
    bool WritePeerFiles() {
        files = root + "/files";
        if (!zulbench::UnpackAsFiles(Pack(), root, files)) return false;
        names = JobPackage::ManifestEntryName;
        for (uint64_t k = 0; k < Samples; ++k) {
            names += " " + JobPackage::SampleEntryName(BankId, k);
        }
        bytes = Samples * Side * Side;
        return true;
    }

    SharedPtr<ZipArchive> Pack() {
        SharedPtr<CreateJobWorkItem> item = MakeShared<CreateJobWorkItem>();
        if (!item || !item->Start(storage->supervisor, pool, RowColumn{0, 0}, bank) ||
            item->Wait(-1) != PromiseWaitResult::Resolved || item->ReadState() != CreatePackageState::Completed) {
            return {};
        }
        return item->ReadResult();
    }
};

Setup* TheSetup(benchmark::State& state) {
    return zulbench::MadeOnce<Setup>(state, "set-up failed (store, acquisition, pool or unzip)");
}

// The package as the consumer takes it: the archive's bytes.
void BM_JobPackageCreate(benchmark::State& state) {
    Setup* setup = TheSetup(state);
    if (setup == nullptr) return;
    zulbench::TimePacking(state, [setup] { return setup->Pack(); }, setup->bytes);
}
BENCHMARK(BM_JobPackageCreate)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_JobPackageZipTool(benchmark::State& state) {
    Setup* setup = TheSetup(state);
    if (setup == nullptr) return;
    zulbench::TimeZipTool(state, setup->files, "-q -9 -X", setup->root + "/zipped.zip", setup->names, setup->bytes);
}
BENCHMARK(BM_JobPackageZipTool)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
