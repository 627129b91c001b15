// Job packages: the fill of a bank from a package of 100 training samples of
// 1024 x 1024 pixels (deflated), from the start of the application work item
// to its end without training (the published training parameters make the
// training refuse at once, and the uncommitted fill is given up), beside
// Info-ZIP's unzip -o of the same package into an empty folder. Each case
// also reports the CPU seconds it used (the process's for the fill, the
// child's for unzip), which a loaded machine disturbs less than wall time.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "ApplyJobWorkItem.hpp"
#include "JobPackageTestSupport.hpp"
#include "MadeOnce.hpp"
#include "ShortRun.hpp"
#include "StorageTestSupport.h"
#include "ThreadPoolTestSupport.h"
#include "storage/ProcessNiceLevel.hpp"
#include "TestPaths.hpp"

namespace {

using namespace ORK710_NS;
using VivedOzuzoveDezezazudNs::BytesBuffer;
using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::SharedPtr;
using VivedOzuzoveDezezazudNs::ZipArchive;

constexpr uint64_t Destination = 3;
const uint64_t Samples = zulbench::FullOrShort<uint64_t>(100, 3);
const uint64_t Side = zulbench::FullOrShort<uint64_t>(1024, 64);

int Shell(const std::string& command) { return std::system(command.c_str()); }

// User and system seconds of the process (RUSAGE_SELF) or its waited-for children.
double CpuSeconds(int who) {
    rusage usage{};
    (void)getrusage(who, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The store, the acquisition over a sensor of 1280 x 1024, the pool the fill
// runs on, the package in memory and as a file for unzip.
struct Setup {
    std::string root;
    std::unique_ptr<storagetest::StartedStorage> storage;
    std::unique_ptr<packagestest::SensorRig> sensor;
    SharedPtr<ThreadPool> pool;
    SharedPtr<BytesBuffer> package;
    uint64_t bytes = 0;

    bool flatNice = false;

    bool Make() {
        // The pool's worker and the job store's write thread (every write of
        // the fill goes through it) run at the process's nice value, as unzip
        // does, when the layer is set up here first.
        flatNice = storagebench::AtTheProcessNiceLevel();
        if (!runtimetest::EnsureRuntime()) return false;
        DeviceInformation device;
        if (!packagestest::ReadSimulatedDevice(testpaths::SourcePath("sim"), device)) return false;
        device.trainParameters.pixelType = 2;
        char pattern[] = "/tmp/jobapplybenchXXXXXX";
        if (::mkdtemp(pattern) == nullptr) return false;
        root = pattern;
        storage = std::make_unique<storagetest::StartedStorage>(root + "/");
        sensor = std::make_unique<packagestest::SensorRig>(1280, 1024);
        if (!storage->storage->IsStarted() || !sensor->acquisition) return false;
        // After the store, whose set-up publishes a device of its own.
        ReservedArea::Publish(device);
        storage->supervisor->jobStorage = storage->storage;
        storage->supervisor->acquisition = sensor->acquisition;
        pool = runtimetest::MakeStartedPool(1, "JobApplyBench");
        if (!pool || !storage->supervisor->StartFinalizationQueue()) return false;

        packagestest::JobPackageSpec spec;
        spec.width = spec.height = Side;
        spec.shape = RowColumn{100, 130};
        spec.labels.clear();
        for (uint64_t k = 0; k < Samples; ++k) spec.labels.push_back(static_cast<uint32_t>(k % 2));
        package = packagestest::ZipBytes(spec.Make());
        if (!package) return false;
        std::ofstream(root + "/package.zip", std::ios::binary)
            .write(reinterpret_cast<const char*>(package->UnderlyingBuffer()), package->GetLength());
        bytes = Samples * Side * Side;
        return true;
    }
};

Setup* TheSetup(benchmark::State& state) {
    return zulbench::MadeOnce<Setup>(state, "set-up failed");
}

void BM_JobPackageFill(benchmark::State& state) {
    Setup* setup = TheSetup(state);
    if (setup == nullptr) return;
    Setup& s = *setup;
    const DefaultJobOptions& defaults = s.storage->storage->Defaults().defaultEnvironmentOptions.defaultJobOptions;
    double cpu = 0.0;
    for (auto _ : state) {
        const double before = CpuSeconds(RUSAGE_SELF);
        const SharedPtr<ZipArchive> archive = packagestest::OpenZip(s.package);
        SharedPtr<ApplyJobWorkItem> item = MakeShared<ApplyJobWorkItem>();
        if (!archive || item->Start(s.storage->supervisor, s.sensor->acquisition, s.storage->storage, s.pool,
                                    SharedPtr<OwnerToken>(), SharedPtr<OwnerToken>(), true, Destination,
                                    RowColumn{3, 5}, defaults, archive) != ApplyJobWorkItem::Started) {
            state.SkipWithError("the application did not start");
            return;
        }
        (void)item->Wait(-1);
        // Filled, then the training refused: Failed, and nothing committed.
        if (item->ReadState() != ApplyPackageState::Failed) {
            state.SkipWithError("the fill did not end as expected");
            return;
        }
        cpu += CpuSeconds(RUSAGE_SELF) - before;
    }
    state.counters["cpu_s"] = cpu / static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.bytes));
    state.counters["flat_nice"] = s.flatNice ? 1 : 0;
    state.counters["samples"] = static_cast<double>(Samples);
}
BENCHMARK(BM_JobPackageFill)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_UnzipToolExtract(benchmark::State& state) {
    Setup* setup = TheSetup(state);
    if (setup == nullptr) return;
    Setup& s = *setup;
    const std::string folder = s.root + "/unzipped";
    double cpu = 0.0;
    for (auto _ : state) {
        state.PauseTiming();
        Shell("rm -rf '" + folder + "'");
        const double before = CpuSeconds(RUSAGE_CHILDREN);
        state.ResumeTiming();
        if (Shell("unzip -qo '" + s.root + "/package.zip' -d '" + folder + "'") != 0) {
            state.SkipWithError("unzip failed");
            return;
        }
        cpu += CpuSeconds(RUSAGE_CHILDREN) - before;
    }
    state.counters["cpu_s"] = cpu / static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.bytes));
}
BENCHMARK(BM_UnzipToolExtract)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
