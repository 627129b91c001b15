// Package transfers through the configuration interface's methods beside the
// same work through the package work items driven directly, on the same
// simulated camera and the interface's general pool, alternating in one run:
// the upload and commit of an application capsule of about 100 MB (half of
// it data deflate cannot shrink), and the download of an installed capsule
// of the same size. Counters: the milliseconds of each side per transfer
// and their ratio (methods / direct). The session's opening and closing are
// outside the timing.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include "CapsuleDocuments.hpp"
#include "CapsuleManifest.hpp"
#include "ConfigurationTestSupport.hpp"
#include "DomDocument.hpp"
#include "FilesPaths.hpp"
#include "GosDesktop.h"
#include "HalDeviceAccess.hpp"
#include "PackageWorkItems.hpp"
#include "PackagesInstall.hpp"
#include "PackagesTestSupport.h"
#include "ShortRun.hpp"
#include "TestPaths.hpp"

namespace package_methods_bench {

namespace {

using namespace configtest;
using VivedOzuzoveDezezazudNs::BytesBuffer;
using VivedOzuzoveDezezazudNs::PromiseWaitResult;
using Clock = std::chrono::steady_clock;

// Builds one simulated camera, then times the same transfer over two paths. Camera holds what both
// paths share: the rig, the client, the packed capsule and its manifest. Its four transfer methods
// each return true only when every stage they wait for succeeded. SideBySide takes one direct
// method and one interface method as template arguments, runs each once untimed, and then runs
// both in every iteration. Only the interface path needs an open session, so SideBySide opens and
// closes one around it, outside the measured stretch.
const std::size_t CapsuleBytes = zulbench::FullOrShort<std::size_t>(100u << 20, 1u << 20);
// Each file holds CapsuleBytes / 4: 26,214,400 bytes of 104,857,600, or 262,144 of 1,048,576. A
// count that does not divide the total would drop the remainder, while the reported byte rate
// still uses CapsuleBytes.
constexpr int Files = 4;

// Returns the status of std::system, so callers compare it with 0; with commands joined by &&, a
// failure in an earlier part also gives a nonzero result.
int Shell(const std::string& command) { return std::system(command.c_str()); }

// Random bytes or program-like text.
void WriteContent(const std::string& path, std::size_t size, bool random, std::mt19937& rng) {
    std::ofstream out(path, std::ios::binary);
    std::string piece(64 * 1024, '\0');
    for (std::size_t done = 0; done < size;) {
        // The last piece may be shorter than 64 KiB, so the file ends at exactly size bytes.
        const std::size_t count = std::min(piece.size(), size - done);
        for (std::size_t j = 0; j < count; ++j) {
            // The literal has 24 characters plus its terminating zero, so % 25 stays inside the
            // array and a zero byte turns up now and then. Adding done keeps the text in phase
            // across pieces, and rng() % 2 shifts the index by 0 or 1 so that the text is not a
            // plain repetition. Either branch draws one number per byte.
            piece[j] = random ? static_cast<char>(rng()) : "ldr r1, [sp]\nbl capsule\n"[(done + j + rng() % 2) % 25];
        }
        out.write(piece.data(), static_cast<std::streamsize>(count));
        done += count;
    }
}

// The simulated camera generated in a folder of its own, with the packages
// library installed, an application capsule packed by zip to upload, and
// the same files installed as the capsule "Tools" to download (the upload
// is its upgrade).
class Camera {
public:
    // Stops at the first step that fails and leaves the rest unset; the caller runs TearDown in
    // that case too. The work path is assigned before the first step that can fail, so TearDown
    // has a folder to remove.
    bool SetUp() {
        (void)GOSDESKTOP_InitFineTimer();
        const DeviceInformation& device = packagestest::SimulatedDevice();
        // The process id keeps benchmarks that run at the same time in separate folders.
        work = std::string(std::getenv("TMPDIR") != nullptr ? std::getenv("TMPDIR") : "/tmp") + "/cfgpackagebench_" +
               std::to_string(::getpid());
        const std::string tree = work + "/r510q";
        // Ends in a slash because the later paths are formed by appending ".current/..." directly.
        zul = tree + "/home/root/zul/";
        // Clears what an earlier process with the same id may have left before the tree is
        // generated.
        if (Shell("rm -rf '" + work + "' && /usr/bin/python3 '" + testpaths::SourcePath("sim/generate") + "' '" + work +
                  "' r510q >/dev/null") != 0) {
            return false;
        }
        rig.job.root = zul;
        if (!rig.SetUp()) return false;
        ReservedArea::Publish(device);
        InstallPackages(*rig.job.supervisor);
        if (!HalNs::DeviceAccess::SetSimulationRoot(tree)) return false;

        // The fixed seed gives the same file contents in every run, so results of different runs
        // compare equal work.
        std::mt19937 rng(7);
        const std::string source = work + "/capsule";
        std::string items;
        CapsuleDescription installed;
        installed.type = "Tools";
        (void)installed.version.FromString("3.1.0");
        installed.models = {"Zul 628"};
        if (Shell("mkdir -p '" + source + "' '" + zul + ".current/Info' '" + zul + ".current/AppFiles/Tools'") != 0) {
            return false;
        }
        // Files 0 and 2 are random, 1 and 3 are text. Each file ends up in four places that must
        // agree on its name: the folder to be zipped, the manifest items, the installed
        // description and the installed tree.
        for (int i = 0; i < Files; ++i) {
            const std::string name = "part" + std::to_string(i);
            WriteContent(source + "/" + name, CapsuleBytes / Files, i % 2 == 0, rng);
            items += "  <item name=\"" + name + "\" destination=\"AppFiles/Tools/" + name + "\"/>\n";
            installed.items.push_back({"AppFiles/Tools/" + name, name});
            if (Shell("cp '" + source + "/" + name + "' '" + zul + ".current/AppFiles/Tools/" + name + "'") != 0) {
                return false;
            }
        }
        // The temporary stream is closed at the end of this statement, so the manifest is complete
        // on disk before zip reads the folder.
        std::ofstream(source + "/" + CapsuleManifestEntry) << "<?xml version=\"1.0\"?>\n<manifest>\n" << items
                                                           << "</manifest>\n";
        std::ofstream(zul + ".current/Info/Tools.manifest") << DescriptionFileText(installed);
        // Changing into the folder first makes the entry names relative, such as "part0", matching
        // the name attributes in the manifest.
        if (Shell("cd '" + source + "' && zip -q -X -r -6 '" + work + "/capsule.zip' .") != 0) return false;
        std::ifstream in(work + "/capsule.zip", std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        capsule = storagetest::Bytes(bytes);
        // Version 3.2.0 is above the 3.1.0 installed earlier. The buffer is never rebuilt, so
        // every round uploads this same version.
        manifest = storagetest::Bytes("<m>" + packagestest::Application("Tools", "3.2.0") + "</m>");
        client = rig.Client();
        return capsule && manifest && client;
    }

    // The client is released before the rig it came from, and the folder is deleted last, once
    // nothing set up here should still use its files.
    void TearDown() {
        client.Reset();
        rig.TearDown();
        HalNs::DeviceAccess::SetSimulationRoot("");
        FilesPaths::Reset();
        (void)Shell("rm -rf '" + work + "'");
    }

    SharedPtr<ThreadPool> Pool() { return Locked(*client, [&] { return client->GeneralPool(); }); }

    // The work item driven as the methods drive it, waiting for each stage.
    bool UploadDirect() {
        // A fresh item is made for each transfer and registered before its first stage starts.
        // Parsing the manifest belongs to the measured work, since the interface path is also
        // handed the raw buffer.
        Supervisor& supervisor = *rig.job.supervisor;
        const SharedPtr<UploadPackageWorkItem> item = MakeShared<UploadPackageWorkItem>();
        const SharedPtr<IDomDocument> document = DomDocument::CreateFromBuffer(manifest);
        if (!item || !document || !item->Register(supervisor, Pool()) || !item->StartPrepare(document->GetRoot())) {
            return false;
        }
        const auto prepared = item->GetPrepareSource();
        if (prepared->Wait(-1) != PromiseWaitResult::Resolved) return false;
        std::vector<std::string> ids;
        {
            // The lock covers only the copy of the ids; the later stages work on the local vector
            // without holding it.
            SafeObjectLock lock(*prepared);
            ids = prepared->result.capsuleIds;
        }
        // The order matters: the capsule must have arrived before the commit starts, and the
        // item's own wait comes last. Exactly one id is accepted because there is only one capsule
        // buffer to send.
        if (ids.size() != 1 || !item->StartCapsuleUpload(ids[0], capsule) ||
            item->GetCapsuleSource(ids[0])->Wait(-1) != PromiseWaitResult::Resolved || !item->StartCommit() ||
            item->GetCommitSource()->Wait(-1) != PromiseWaitResult::Resolved ||
            item->Wait(-1) != PromiseWaitResult::Resolved) {
            return false;
        }
        // A resolved wait alone does not count as success; the final state, read under the item's
        // lock, must be Completed.
        SafeObjectLock lock(*item);
        UploadPackageState::scope state;
        item->GetState(state);
        return state == UploadPackageState::Completed;
    }

    // Runs the same stages as UploadDirect as Start and Finalize pairs, each finalized before the
    // next starts. It needs an open session, and a state of 0 counts as success.
    bool UploadThroughMethods() {
        ConfigurationInterface& c = *client;
        if (c.StartUploadPackage() != Code::Done || c.StartUploadManifest(manifest) != Code::Done) return false;
        const ConfigurationInterface::UploadManifestResult prepared = c.FinalizeUploadManifest(-1);
        if (prepared.state != 0 || prepared.capsuleIds.size() != 1 ||
            c.StartUploadCapsule(prepared.capsuleIds[0], capsule) != Code::Done ||
            c.FinalizeUploadCapsule(prepared.capsuleIds[0], -1).state != 0 || c.StartCommit() != Code::Done ||
            c.FinalizeCommit(-1).state != 0) {
            return false;
        }
        return c.FinalizeUploadPackage(-1).state == 0;
    }

    bool DownloadDirect() {
        Supervisor& supervisor = *rig.job.supervisor;
        const SharedPtr<DownloadPackageWorkItem> item = MakeShared<DownloadPackageWorkItem>();
        if (!item || !item->Register(supervisor, Pool()) || !item->StartPrepare()) return false;
        const auto prepared = item->GetPrepareSource();
        if (prepared->Wait(-1) != PromiseWaitResult::Resolved) return false;
        std::vector<std::string> ids;
        {
            SafeObjectLock lock(*prepared);
            ids = prepared->result.capsuleIds;
        }
        // All capsules are started before any is waited for, so their work may overlap on the
        // pool. DownloadThroughMethods keeps the same pattern, which keeps the two sides
        // comparable.
        for (const std::string& id : ids) {
            if (!item->StartCapsuleDownload(id)) return false;
        }
        for (const std::string& id : ids) {
            if (item->GetCapsuleSource(id)->Wait(-1) != PromiseWaitResult::Resolved) return false;
        }
        // With no ids both loops above do nothing, so an empty package is turned into a failure
        // instead of being timed as a very fast transfer.
        if (ids.empty() || item->Wait(-1) != PromiseWaitResult::Resolved) return false;
        SafeObjectLock lock(*item);
        DownloadPackageState::scope state;
        item->GetState(state);
        return state == DownloadPackageState::Completed;
    }

    bool DownloadThroughMethods() {
        ConfigurationInterface& c = *client;
        if (c.StartDownloadPackage() != Code::Done || c.StartDownloadManifest() != Code::Done) return false;
        const ConfigurationInterface::DownloadManifestResult prepared = c.FinalizeDownloadManifest(-1);
        if (prepared.state != 0 || prepared.capsuleIds.empty()) return false;
        for (const std::string& id : prepared.capsuleIds) {
            if (c.StartDownloadCapsule(id) != Code::Done) return false;
        }
        for (const std::string& id : prepared.capsuleIds) {
            if (c.FinalizeDownloadCapsule(id, -1).state != 0) return false;
        }
        return c.FinalizeDownloadPackage(-1).state == 0;
    }

    // Declared before the client, so it is destroyed after it.
    SessionRig rig;
    SharedPtr<ConfigurationInterface> client;
    std::string work;
    std::string zul;
    // Packed once in SetUp and reused by every upload, which keeps zip out of the timing.
    SharedPtr<BytesBuffer> capsule;
    SharedPtr<BytesBuffer> manifest;
};

// Each iteration runs both sides, the direct one first in even iterations
// and the methods (in a session of their own) first in odd ones; the
// methods' time is the iteration's.
template <bool (Camera::*Direct)(), bool (Camera::*Methods)()>
void SideBySide(benchmark::State& state) {
    Camera camera;
    if (!camera.SetUp()) {
        state.SkipWithError("the camera could not be set up");
        camera.TearDown();
        return;
    }
    double directSeconds = 0;
    double methodsSeconds = 0;
    const auto direct = [&] {
        const Clock::time_point start = Clock::now();
        const bool done = (camera.*Direct)();
        directSeconds += std::chrono::duration<double>(Clock::now() - start).count();
        return done;
    };
    // Lives outside the lambda so that the loop can report the latest duration whichever side ran
    // last.
    double methods = 0;
    const auto throughMethods = [&] {
        if (StartSession(*camera.client) != Code::Done) return false;
        const Clock::time_point start = Clock::now();
        const bool done = (camera.*Methods)();
        methods = std::chrono::duration<double>(Clock::now() - start).count();
        (void)EndSession(*camera.client);
        methodsSeconds += methods;
        return done;
    };
    // One untimed round of each side first: the first transfer pays for
    // what stays warm afterwards (page cache, allocator, pool threads).
    if (!direct() || !throughMethods()) {
        state.SkipWithError("a transfer failed");
        camera.TearDown();
        return;
    }
    // Drops the warm-up round from the totals, which are later divided by the counted iterations
    // only.
    directSeconds = 0;
    methodsSeconds = 0;
    int64_t round = 0;
    for (auto _ : state) {
        // && stops after a failed first side, so the second does not run in that round.
        const bool done = round++ % 2 == 0 ? direct() && throughMethods() : throughMethods() && direct();
        if (!done) {
            state.SkipWithError("a transfer failed");
            break;
        }
        state.SetIterationTime(methods);
    }
    const double n = static_cast<double>(state.iterations());
    // Counts the file contents before packing, not the size of the zip.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(CapsuleBytes));
    // A total of 4 seconds over 8 iterations gives 4 * 1000 / 8 = 500 ms.
    state.counters["direct_ms"] = directSeconds * 1000 / n;
    state.counters["methods_ms"] = methodsSeconds * 1000 / n;
    state.counters["ratio"] = directSeconds > 0 ? methodsSeconds / directSeconds : 0;
    camera.TearDown();
}

void BM_UploadAndCommit(benchmark::State& state) {
    SideBySide<&Camera::UploadDirect, &Camera::UploadThroughMethods>(state);
}
void BM_Download(benchmark::State& state) { SideBySide<&Camera::DownloadDirect, &Camera::DownloadThroughMethods>(state); }

// Eight rounds let each side go first four times; a single round runs only the direct-first order.
BENCHMARK(BM_UploadAndCommit)->Iterations(zulbench::FullOrShort(8, 1))->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Download)->Iterations(zulbench::FullOrShort(4, 1))->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace package_methods_bench
