// The package download of the installed software: the prepare stage (the
// firmware and application listings and the manifest) and then every
// capsule, through the download work item on a pool worker, beside Info-ZIP's
// zip -9 -r of the same files (the current folder with its description files
// and the boot image). About 100 MB of files in four application capsules,
// half of them data deflate cannot shrink, and a boot image of 3 MB read from
// a file by a firmware device with the boot loader's maximum capsule size.
// The peak memory the download takes is given beside the package's size:
// every capsule is built in memory and kept until the tool fetches it.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include "CapsuleDocuments.hpp"
#include "CapsuleTestRig.hpp"
#include "HalBootloader.hpp"
#include "MadeOnce.hpp"
#include "PeakMemory.hpp"
#include "RuntimeFakeDevices.h"
#include "ShortRun.hpp"
#include "ZIDUD.FileUtilities.hpp"

namespace {

using namespace ORK710_NS;
using VivedOzuzoveDezezazudNs::FileUtilities;
using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::PromiseWaitResult;
using VivedOzuzoveDezezazudNs::SafeObjectLock;
using VivedOzuzoveDezezazudNs::SharedPtr;

const std::size_t TreeBytes = zulbench::FullOrShort<std::size_t>(100u << 20, 1u << 20);
constexpr std::size_t ImageBytes = 3u << 20;
constexpr long kGenerousUs = 600L * 1000 * 1000;

int Shell(const std::string& command) { return std::system(command.c_str()); }

// A boot device whose installed image is a file.
class FileBootloader final : public HalNs::IFirmwareManager {
public:
    explicit FileBootloader(HalNs::FunctionEnum) {}
    const HalNs::HardwareInfo* GetHardwareInfo() const override { return &info; }
    int64_t ReadImage(void* data, uint64_t capacity) override {
        std::ifstream in(path, std::ios::binary);
        in.read(static_cast<char*>(data), static_cast<std::streamsize>(capacity));
        return in.bad() ? -1 : static_cast<int64_t>(in.gcount());
    }
    bool WriteImage(const void*, uint64_t) override { return false; }
    bool GetVersion(HalNs::FirmwareVersion& out) override {
        out = HalNs::FirmwareVersion{1, 4, 2, -1, ""};
        return true;
    }
    bool CheckImage(const void*, uint64_t, HalNs::FirmwareVersion&) override { return false; }

    HalNs::IMX::BootLoader::HardwareInfo info;
    std::string path;
};

// Random bytes or program-like text, written in small pieces: a large
// block freed here would raise the allocator's threshold for mapping blocks
// of their own, and the download's memory would then be measured against a
// heap this set-up shaped.
void WriteContent(std::ofstream& out, std::mt19937& rng, std::size_t size, bool random) {
    char piece[64 * 1024];
    for (std::size_t done = 0; done < size;) {
        const std::size_t count = std::min(sizeof piece, size - done);
        for (std::size_t j = 0; j < count; ++j) {
            piece[j] = random ? static_cast<char>(rng()) : "ldr r1, [sp]\nbl capsule\n"[(done + j + rng() % 2) % 25];
        }
        out.write(piece, static_cast<std::streamsize>(count));
        done += count;
    }
}

// The installed software and a Supervisor over the boot device.
struct Installed {
    std::string root;
    std::size_t bytes = 0;
    runtimetest::FakeContext context;
    SharedPtr<Supervisor> supervisor;

    std::string Current() const { return root + "/current"; }

    bool Make() {
        if (!runtimetest::EnsureRuntime()) return false;
        char pattern[] = "/tmp/downloadbenchXXXXXX";
        if (::mkdtemp(pattern) == nullptr) return false;
        root = pattern;
        const char* const types[] = {"Application", "Models", "Tools", "WebPage"};
        CapsuleDescription descriptions[4];
        std::mt19937 rng(74);
        for (int i = 0; bytes < TreeBytes || i < 4; ++i) {
            const std::string destination = "AppFiles/" + std::string(types[i % 4]) + "/" +
                                            std::to_string(i % 3) + "/file" + std::to_string(i);
            const std::size_t size = (i % 4 == 0) ? 1 + rng() % 8192 : 8192 + rng() % (4u << 20);
            FileUtilities::CreateDirectory((Current() + "/" + destination.substr(0, destination.rfind('/'))).c_str(),
                                           true);
            std::ofstream out(Current() + "/" + destination, std::ios::binary);
            WriteContent(out, rng, size, i % 2 == 0);
            descriptions[i % 4].items.push_back({destination, "file" + std::to_string(i)});
            bytes += size;
        }
        for (int t = 0; t < 4; ++t) {
            descriptions[t].type = types[t];
            descriptions[t].models = {"Zul 628"};
            if (!descriptions[t].version.FromString("1.2.3") || descriptions[t].items.empty()) return false;
            FileUtilities::CreateDirectory((Current() + "/Info").c_str(), true);
            std::ofstream(Current() + "/Info/" + types[t] + ".manifest", std::ios::binary)
                << DescriptionFileText(descriptions[t]);
        }
        FileUtilities::CreateDirectory((root + "/boot").c_str(), true);
        std::ofstream image(root + "/boot/boot.img", std::ios::binary);
        WriteContent(image, rng, ImageBytes, true);
        image.close();
        bytes += ImageBytes;
        FileBootloader* boot = context.Add<FileBootloader>(HalNs::SYSTEM_BOOTLOADER);
        if (boot == nullptr) return false;
        boot->path = root + "/boot/boot.img";
        if (!packagestest::UseFolders(root + "/update", Current())) return false;
        supervisor = MakeShared<Supervisor>(context, CommandLineSettings{});
        return supervisor && supervisor->StartFinalizationQueue();
    }
};

Installed* TheInstalled(benchmark::State& state) {
    return zulbench::MadeOnce<Installed>(state, "set-up failed (folders or the runtime)");
}

// The prepare and every capsule, one after the other as a tool asks for
// them; the capsules' bytes (the package) stay held to the end.
int64_t DownloadEverything(Supervisor& supervisor, const SharedPtr<ThreadPool>& pool) {
    SharedPtr<DownloadPackageWorkItem> item = MakeShared<DownloadPackageWorkItem>();
    if (!item->Register(supervisor, pool) || !item->StartPrepare()) return -1;
    const SharedPtr<DownloadPackageWorkItem::PrepareSource> prepared = item->GetPrepareSource();
    if (prepared->Wait(kGenerousUs) != PromiseWaitResult::Resolved) return -1;
    std::vector<std::string> ids;
    {
        SafeObjectLock lock(*prepared);
        if (prepared->value != PackageWorkItemStageState::Succeeded) return -1;
        ids = prepared->result.capsuleIds;
    }
    int64_t package = 0;
    for (const std::string& id : ids) {
        if (!item->StartCapsuleDownload(id)) return -1;
        const SharedPtr<DownloadPackageWorkItem::CapsuleSource> source = item->GetCapsuleSource(id);
        if (source->Wait(kGenerousUs) != PromiseWaitResult::Resolved) return -1;
        SafeObjectLock lock(*source);
        if (source->value != PackageWorkItemStageState::Succeeded) return -1;
        package += source->result.bytes->Count();
    }
    if (item->Wait(kGenerousUs) != PromiseWaitResult::Resolved) return -1;
    return package;
}

void BM_PackageDownload(benchmark::State& state) {
    Installed* installed = TheInstalled(state);
    if (installed == nullptr) return;
    const SharedPtr<ThreadPool> pool = packagestest::OneWorkerPool(*installed->supervisor);
    int64_t package = 0;
    long peak = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ::malloc_trim(0);
        zulbench::ResetPeakResident();
        const long start = zulbench::CurrentResident();
        state.ResumeTiming();
        package = DownloadEverything(*installed->supervisor, pool);
        if (package < 0) {
            state.SkipWithError("download failed");
            return;
        }
        peak = zulbench::PeakResident() - start;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * installed->bytes));
    state.counters["package_MiB"] = static_cast<double>(package) / (1 << 20);
    state.counters["peak_MiB"] = static_cast<double>(peak) / (1 << 20);
    state.counters["peak_over_package_MiB"] = static_cast<double>(peak - package) / (1 << 20);
}
BENCHMARK(BM_PackageDownload)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ZipToolPackage(benchmark::State& state) {
    Installed* installed = TheInstalled(state);
    if (installed == nullptr) return;
    const std::string out = installed->root + "/package.zip";
    for (auto _ : state) {
        state.PauseTiming();
        std::remove(out.c_str());
        state.ResumeTiming();
        if (Shell("cd '" + installed->root + "' && zip -q -9 -r '" + out + "' current boot") != 0) {
            state.SkipWithError("zip failed");
            return;
        }
    }
    std::remove(out.c_str());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * installed->bytes));
}
BENCHMARK(BM_ZipToolPackage)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
