// Application capsules: installing a deflated capsule of about 100 MB of
// files into an empty update folder with the upload helper, beside Info-ZIP's
// unzip -o of the same archive into an empty folder (with the peak memory the
// upload needs above the capsule's own bytes), and packing the same files
// with the download helper, beside zip -9 -r of the folder.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ApplicationCapsuleHelpers.hpp"
#include "CapsuleManifest.hpp"
#include "CapsuleTestRig.hpp"
#include "MadeOnce.hpp"
#include "PeakMemory.hpp"
#include "ShortRun.hpp"
#include "ZIDUD.FileUtilities.hpp"

namespace {

using namespace ORK710_NS;
using VivedOzuzoveDezezazudNs::BytesBuffer;
using VivedOzuzoveDezezazudNs::FileUtilities;
using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::SharedPtr;

// A lower bound rather than an exact size: files are added until their total reaches it, so the
// last one may overshoot.
const std::size_t TreeBytes = zulbench::FullOrShort<std::size_t>(100u << 20, 1u << 20);

// Returns what std::system gives, so zero means that the shell ran and the command succeeded;
// callers compare with zero only.
int Shell(const std::string& command) { return std::system(command.c_str()); }

// Application files of several kinds: program-like text, tables of counters,
// sparse image-like data and, for half of the bytes, compressed data that
// deflate cannot shrink (images, firmware): the capsule is then about half
// the size of its files.
std::string FileContent(std::mt19937& rng, std::size_t size, int kind) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        switch (kind) {
            case 0:
                // About one byte in five takes the character after its own, which breaks up the
                // exact repeats deflate would otherwise find.
                out[i] = "mov r0, #1\nldr r1, [sp]\nbl capsule_install\n"[(i + (rng() % 5 == 0)) % 44];
                break;
            case 1:
                // Each 16-byte record opens with its own number in four bytes, lowest first, then
                // twelve zeros. At i = 0x1230 the record number is 0x123, so the bytes run 0x23,
                // 0x01, 0, 0.
                out[i] = static_cast<char>((i % 16) < 4 ? (i >> 4) >> (8 * (i % 4)) : 0);
                break;
            case 2:
                // About one byte in 24 is replaced by a random value, the rest stay zero.
                out[i] = (rng() % 24 == 0) ? static_cast<char>(rng()) : '\0';
                break;
            default:
                out[i] = static_cast<char>(rng());
                break;
        }
    }
    return out;
}

// The installed files in the current folder, their capsule (made by
// Info-ZIP) and the empty folders the installs go to.
struct Setup : packagestest::CapsuleRig {
    std::string root;
    std::vector<CapsuleItem> items;
    // Uncompressed total of the files, without the manifest. The four benchmarks all report their
    // throughput from it, which keeps the rates comparable although the archives differ in size.
    std::size_t bytes = 0;
    SharedPtr<BytesBuffer> capsule;
    std::string capsulePath;

    // These paths hang on root, so they are meaningful only once Make has set it; Empty deletes
    // whatever folder it is given.
    std::string Current() const { return root + "/current"; }
    std::string Update() const { return root + "/update"; }
    std::string Peer() const { return root + "/peer"; }

    // Builds the files first, then the manifest, then the archive, because each step reads what
    // the one before it left. It stops with false at the first checked step that fails.
    bool Make() {
        if (!CapsuleRig::Make()) return false;
        // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer
        // to a literal.
        char pattern[] = "/tmp/capsulebenchXXXXXX";
        if (::mkdtemp(pattern) == nullptr) return false;
        root = pattern;
        std::mt19937 rng(72);
        for (int i = 0; bytes < TreeBytes; ++i) {
            // The running number makes each name unique while the files spread over 15 folders: i
            // = 7 gives AppFiles/2/1/file7.
            const std::string destination =
                "AppFiles/" + std::to_string(i % 5) + "/" + std::to_string(i % 3) + "/file" + std::to_string(i);
            // One file in four is small, 1 to 8192 bytes; the others run from 8192 bytes to just
            // over 4 MiB. No file is empty.
            const std::size_t size = (i % 4 == 0) ? 1 + rng() % 8192 : 8192 + rng() % (4u << 20);
            FileUtilities::CreateDirectory((Current() + "/" + destination.substr(0, destination.rfind('/'))).c_str(),
                                           true);
            // Even files get random bytes, odd ones take the other kinds in turn: i = 1, 3, 5 give
            // 0, 1, 2, and 7 starts again at 0.
            const int kind = i % 2 == 0 ? 3 : i / 2 % 3;
            // The stream is a temporary, so the file is flushed and closed at the end of this
            // statement, before zip reads it.
            std::ofstream(Current() + "/" + destination, std::ios::binary) << FileContent(rng, size, kind);
            items.push_back({destination, destination});
            bytes += size;
        }
        const SharedPtr<BytesBuffer> manifest = CapsuleManifestText(items);
        if (!manifest) return false;
        // The manifest lies among the files just long enough for zip to pack it; it is removed
        // again afterwards, so that the current folder holds only the files listed in items.
        std::ofstream(Current() + "/" + CapsuleManifestEntry, std::ios::binary)
            .write(reinterpret_cast<const char*>(manifest->UnderlyingBuffer()), manifest->GetLength());
        // Kept outside the current folder, so that zip does not meet its own output while it walks
        // the tree.
        capsulePath = root + "/capsule.zip";
        if (Shell("cd '" + Current() + "' && zip -q -9 -r -X '" + capsulePath + "' .") != 0) return false;
        std::remove((Current() + "/" + CapsuleManifestEntry).c_str());
        capsule = FileUtilities::ReadFile(capsulePath.c_str());

        // The description has to list the files before the benchmarks build their helpers from it.
        description.items = items;
        return capsule && packagestest::UseFolders(Update(), Current());
    }

    // An empty folder, as the prepare stage leaves the update folder.
    static void Empty(const std::string& folder) {
        // The quotes let the path hold spaces, but not a single quote.
        Shell("rm -rf '" + folder + "'");
        FileUtilities::CreateDirectory(folder.c_str(), true);
    }
};

// A null result means there is nothing to measure, and each benchmark returns before its loop.
Setup* TheSetup(benchmark::State& state) {
    return zulbench::MadeOnce<Setup>(state, "set-up failed (zip, folders or the runtime)");
}

void BM_CapsuleUpload(benchmark::State& state) {
    Setup* setup = TheSetup(state);
    if (setup == nullptr) return;
    SharedPtr<ApplicationCapsuleUploadHelper> helper =
        MakeShared<ApplicationCapsuleUploadHelper>(setup->description, *setup->uploadOwner);
    long peak = 0;
    for (auto _ : state) {
        // Emptying the folder and preparing the memory figures stay out of the timed part.
        state.PauseTiming();
        Setup::Empty(setup->Update());
        // Freed memory goes back first, so that what the upload takes shows.
        ::malloc_trim(0);
        zulbench::ResetPeakResident();
        // Taken after the peak is reset and with the capsule already loaded, so the difference
        // below leaves out the capsule's own bytes.
        const long start = zulbench::CurrentResident();
        state.ResumeTiming();
        if (helper->Upload(setup->capsule, *setup->stage) != UploadPackageResult::Done) {
            state.SkipWithError("Upload failed");
            return;
        }
        peak = zulbench::PeakResident() - start;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * setup->bytes));
    state.counters["capsule_MB"] = static_cast<double>(setup->capsule->GetLength()) / (1 << 20);
    state.counters["files_MB"] = static_cast<double>(setup->bytes) / (1 << 20);
    state.counters["peak_extra_MiB"] = static_cast<double>(peak) / (1 << 20);
}
// Real time is used to match the tool runs, whose work happens in child processes and would not
// show in this process's CPU time.
BENCHMARK(BM_CapsuleUpload)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_UnzipToolInstall(benchmark::State& state) {
    Setup* setup = TheSetup(state);
    if (setup == nullptr) return;
    for (auto _ : state) {
        state.PauseTiming();
        Setup::Empty(setup->Peer());
        state.ResumeTiming();
        // Without -o, unzip could stop to ask before replacing a file.
        if (Shell("unzip -q -o '" + setup->capsulePath + "' -d '" + setup->Peer() + "'") != 0) {
            state.SkipWithError("unzip failed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * setup->bytes));
}
BENCHMARK(BM_UnzipToolInstall)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_CapsuleDownload(benchmark::State& state) {
    Setup* setup = TheSetup(state);
    if (setup == nullptr) return;
    SharedPtr<ApplicationCapsuleDownloadHelper> helper =
        MakeShared<ApplicationCapsuleDownloadHelper>(setup->description, *setup->downloadOwner);
    int64_t archiveBytes = 0;
    for (auto _ : state) {
        // Declared inside the loop, so each pass starts with an empty result and drops its
        // reference at the end; the length is therefore saved outside.
        SharedPtr<BytesBuffer> out;
        if (!helper->Download(out, *setup->stage)) {
            state.SkipWithError("Download failed");
            return;
        }
        archiveBytes = out->GetLength();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * setup->bytes));
    state.counters["archive_MB"] = static_cast<double>(archiveBytes) / (1 << 20);
}
BENCHMARK(BM_CapsuleDownload)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ZipToolPack(benchmark::State& state) {
    Setup* setup = TheSetup(state);
    if (setup == nullptr) return;
    // Lies beside the current folder, not in it, so the archive cannot take itself in.
    const std::string out = setup->root + "/packed.zip";
    for (auto _ : state) {
        state.PauseTiming();
        // zip would update an archive it finds under this name, which is different work from
        // packing a new one.
        std::remove(out.c_str());
        state.ResumeTiming();
        if (Shell("cd '" + setup->Current() + "' && zip -q -9 -r '" + out + "' .") != 0) {
            state.SkipWithError("zip failed");
            return;
        }
    }
    std::remove(out.c_str());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * setup->bytes));
}
BENCHMARK(BM_ZipToolPack)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
