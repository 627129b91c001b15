// The PLC's back-up of full banks: CRTBCK, FNZBCK and DLBF's hand-over of
// the file buffer, through the connection's PLCInterface on a started store
// in its running state (8 banks of 50 samples of 640 x 480 pixels and a few
// key/value entries), beside Info-ZIP's zip -9 -r of the same entries as
// files. DLBF's base64 encoding is PlcBench's (against coreutils' base64).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>

#include "ConfigurationTestSupport.hpp"
#include "GosDesktop.h"
#include "MadeOnce.hpp"
#include "PLCInterface.hpp"
#include "PackageBench.hpp"
#include "ShortRun.hpp"
#include "StorageTestSupport.h"
#include "ThreadPoolTestSupport.h"

namespace {

using namespace ORK710_NS;
using VivedOzuzoveDezezazudNs::BytesBuffer;
using VivedOzuzoveDezezazudNs::ImageHandler;
using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::SharedPtr;
using VivedOzuzoveDezezazudNs::WaitToken;
using VivedOzuzoveDezezazudNs::WaitTokenSource;
using VivedOzuzoveDezezazudNs::ZipArchive;

const uint64_t Banks = zulbench::FullOrShort<uint64_t>(8, 2);
// The full run holds 8 * 50 = 400 pictures, the short one 2 * 2 = 4.
const uint64_t Samples = zulbench::FullOrShort<uint64_t>(50, 2);
constexpr uint64_t Columns = 640;
constexpr uint64_t Rows = 480;

// The store, the PLC interface on it and the unpacked files, shared by both benchmarks. Make has
// to succeed before BackUp is called. Members are destroyed in reverse order, so plc lets go of
// its references before stop and rig do.
struct Setup {
    std::string root;
    configtest::SessionRig rig;
    SharedPtr<WaitTokenSource> stop;
    SharedPtr<PLCInterface> plc;
    std::string files;
    uint64_t bytes = 0;

    // Fills and commits the banks, then the key/value entries, and only then builds the PLC
    // interface. It ends with one untimed back-up, whose entries become the zip tool's input. The
    // first step that fails ends it with false.
    bool Make() {
        // The fine timer runs before the hardware context, as in the program.
        if (!runtimetest::EnsureRuntime() || GOSDESKTOP_InitFineTimer() != GOS_OK) return false;
        rig.job.sensorColumns = static_cast<uint32_t>(Columns);
        rig.job.sensorRows = static_cast<uint32_t>(Rows);
        if (!rig.SetUp()) return false;
        JobStorage& storage = *rig.job.storage;
        // A fixed seed, so the painter draws on the same random sequence in every run.
        std::mt19937 rng(99);
        for (uint64_t bank = 0; bank < Banks; ++bank) {
            SharedPtr<BankFill> fill =
                storage.FillBank(bank, RowColumn{200, 300}, RowColumn{100, 130}, BankPhotometry{3, 1, 1200}, 250);
            if (!fill || !storagetest::WriteRequiredKeys(storage, *fill, "bench" + std::to_string(bank))) {
                return false;
            }
            for (uint64_t k = 0; k < Samples; ++k) {
                // The first argument alternates between 0 and 1 over the samples; a result with
                // all bits set means that the sample was not added.
                if (fill->AddSample(static_cast<int32_t>(k % 2), RowColumn{0, 0}, Rows, Columns,
                                    [k, &rng](ImageHandler& pixels) {
                                        zulbench::PaintCameraPicture(pixels.UnderlyingBuffer(), Rows, Columns, k, rng);
                                    }) == ~uint64_t{0}) {
                    return false;
                }
            }
            if (!fill->Commit(nullptr)) return false;
        }
        SharedPtr<KeyValueUpdate> values = storage.ModifyKeyValue();
        // Each value is 4,096 copies of its key's first letter, so "line" holds only 'l'.
        for (const char* key : {"line", "shift", "operator"}) {
            if (!values || !values->AddValue(key, storagetest::Bytes(std::string(4096, key[0])))) return false;
        }
        if (!values->Commit(nullptr)) return false;
        values.Reset();
        stop = MakeShared<WaitTokenSource>();
        plc = MakeShared<PLCInterface>(SharedPtr<WaitToken>(stop));
        if (!plc) return false;
        plc->Build(rig.job.supervisor);
        // Pixels only, before compression: 8 * 50 * 480 * 640 = 122,880,000 bytes in the full run.
        // The key/value entries are not counted.
        bytes = Banks * Samples * Rows * Columns;
        // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the
        // X's.
        char pattern[] = "/tmp/plcbackupbenchXXXXXX";
        if (::mkdtemp(pattern) == nullptr) return false;
        root = pattern;
        files = root + "/files";
        // Unpacking our own package gives the zip tool the very entries that the back-up wrote.
        const SharedPtr<BytesBuffer> package = BackUp();
        return package && zulbench::UnpackAsFiles(MakeShared<ZipArchive>(package), root, files);
    }

    // CRTBCK, FNZBCK (which waits for the task) and DLBF's buffer.
    SharedPtr<BytesBuffer> BackUp() {
        // A refused start ends here; the later two results are judged together below. An empty
        // pointer stands for any failure.
        if (plc->StartCreateBackUp() != 0) return {};
        PlcFileSize size;
        plc->FinalizeCreateBackUp(size);
        PlcFileData file;
        plc->DownloadFile(file);
        // The downloaded buffer must be exactly as long as the size that the finalizing call
        // reported, so a truncated package does not count as a back-up.
        if (size.returnType != 0 || file.returnType != 0 || !file.rawData ||
            file.rawData->GetLength() != size.fileSizeByte) {
            return {};
        }
        return file.rawData;
    }
};

// Null when the set-up failed; the callers then return before their timing loop.
Setup* TheSetup(benchmark::State& state) {
    return zulbench::MadeOnce<Setup>(state, "set-up failed (store, PLC interface or unzip)");
}

void BM_PlcBackUp(benchmark::State& state) {
    Setup* setup = TheSetup(state);
    if (setup == nullptr) return;
    int64_t archiveBytes = 0;
    for (auto _ : state) {
        const SharedPtr<BytesBuffer> package = setup->BackUp();
        if (!package) {
            state.SkipWithError("the back-up failed");
            return;
        }
        // Overwritten in each iteration, so the counter shows the last archive's size.
        archiveBytes = package->GetLength();
    }
    // The rate is of the unpacked pixels, not of the archive; the zip tool gets the same byte
    // count, which keeps the two rates comparable.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * setup->bytes));
    state.counters["archive_MB"] = static_cast<double>(archiveBytes) / (1 << 20);
}
// Wall time, because the back-up is made by a task that the calling thread waits for, and that
// thread's CPU time would miss the work.
BENCHMARK(BM_PlcBackUp)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_PlcBackUpZipTool(benchmark::State& state) {
    Setup* setup = TheSetup(state);
    if (setup == nullptr) return;
    // The archive goes beside the files directory, not into it, so zip does not meet its own
    // output. -9 is the strongest compression, and -X leaves out extra file attributes.
    zulbench::TimeZipTool(state, setup->files, "-q -9 -r -X", setup->root + "/zipped.zip", ".", setup->bytes);
}
BENCHMARK(BM_PlcBackUpZipTool)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
