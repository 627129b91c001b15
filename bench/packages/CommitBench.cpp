// The commit's copy of the kept application capsules: about 100 MB of
// installed files of four capsules copied from the current folder into the
// update folder file by file (description file first, no copy synced on its
// own), then one syncfs of the update folder's file system, as the commit
// makes the files durable before it rotates the boot entries; beside coreutils' cp -r
// of the same tree followed by sync -f. The trees lie on the file system of
// the temporary folder, which must be a disk-backed one for the figures to
// mean anything (both sides start with the sources in the page cache).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include "CapsuleCopy.hpp"
#include "CapsuleDocuments.hpp"
#include "InstalledCapsules.hpp"
#include "MadeOnce.hpp"
#include "ShortRun.hpp"
#include "ThreadPoolTestSupport.h"
#include "ZIDUD.FileUtilities.hpp"

namespace {

using namespace ORK710_NS;
using VivedOzuzoveDezezazudNs::FileUtilities;

const std::size_t TreeBytes = zulbench::FullOrShort<std::size_t>(100u << 20, 1u << 20);

int Shell(const std::string& command) { return std::system(command.c_str()); }

// Four installed capsules: many small files (web pages, tables), some of a
// few hundred kilobytes and a few large ones (models, libraries), in nested
// folders, with their description files in "Info".
struct KeptTree {
    std::string root;
    CapsuleMap kept;
    std::size_t bytes = 0;
    std::size_t files = 0;

    std::string Current() const { return root + "/current"; }
    std::string Update() const { return root + "/update"; }
    std::string Peer() const { return root + "/peer"; }

    bool Make() {
        if (!runtimetest::EnsureRuntime()) return false;
        char pattern[] = "/tmp/commitbenchXXXXXX";
        if (::mkdtemp(pattern) == nullptr) return false;
        root = pattern;
        const char* const types[] = {"Application", "Models", "Tools", "WebPage"};
        std::mt19937 rng(73);
        std::string content;
        for (int i = 0; bytes < TreeBytes; ++i) {
            CapsuleDescription& description = kept[types[i % 4]];
            description.type = types[i % 4];
            const unsigned pick = rng() % 16;
            const std::size_t size = pick < 10 ? 1 + rng() % 16384 : pick < 15 ? 65536 + rng() % 524288
                                                                               : (1u << 20) + rng() % (6u << 20);
            content.resize(size);
            for (char& c : content) c = static_cast<char>(rng());
            const std::string destination = description.type + "/" + std::to_string(i % 7) + "/" +
                                            std::to_string(i % 3) + "/file" + std::to_string(i);
            const std::string path = Current() + "/" + destination;
            if (!FileUtilities::CreateDirectory(path.substr(0, path.rfind('/')).c_str(), true)) return false;
            std::ofstream(path, std::ios::binary) << content;
            description.items.push_back({destination, destination});
            bytes += size;
            ++files;
        }
        for (auto& [type, description] : kept) {
            (void)description.version.FromString("2.1.0");
            description.models = {"Zul 628"};
            const std::string text = DescriptionFileText(description);
            if (text.empty()) return false;
            if (!FileUtilities::CreateDirectory((Current() + "/Info").c_str(), true)) return false;
            std::ofstream(Current() + "/Info/" + type + ".manifest", std::ios::binary) << text;
            ++files;
        }
        return Shell("sync -f '" + Current() + "'") == 0;
    }

    // Removes a copy and writes the removal out, so that neither side pays
    // for what the other left dirty.
    static bool Clear(const std::string& folder) {
        return Shell("rm -rf '" + folder + "' && mkdir -p '" + folder + "' && sync -f '" + folder + "'") == 0;
    }
};

KeptTree* TheTree(benchmark::State& state) {
    return zulbench::MadeOnce<KeptTree>(state, "set-up failed (folders, runtime or description files)");
}

// Each kept capsule's description file, then its items, as the commit copies
// them (durability left to the sync after it); false at the first capsule
// that does not copy.
bool CopyKept(const KeptTree& tree) {
    return CopyInstalledCapsules(tree.kept.cbegin(), tree.kept.cend(), tree.Current(), tree.Update(),
                                 FileUtilities::Durability::LeftToCaller) == 0;
}

bool SyncFileSystemOf(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool synced = ::syncfs(fd) == 0;
    ::close(fd);
    return synced;
}

void Report(benchmark::State& state, const KeptTree& tree) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * tree.bytes));
    state.counters["tree_MB"] = static_cast<double>(tree.bytes) / (1 << 20);
    state.counters["files"] = static_cast<double>(tree.files);
}

void BM_CommitCopyOfKeptCapsules(benchmark::State& state) {
    KeptTree* tree = TheTree(state);
    if (tree == nullptr) return;
    for (auto _ : state) {
        state.PauseTiming();
        if (!KeptTree::Clear(tree->Update())) {
            state.SkipWithError("could not empty the update folder");
            return;
        }
        state.ResumeTiming();
        if (!CopyKept(*tree) || !SyncFileSystemOf(tree->Update())) {
            state.SkipWithError("copy or sync failed");
            return;
        }
    }
    Report(state, *tree);
}
BENCHMARK(BM_CommitCopyOfKeptCapsules)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_CpRecursiveThenSync(benchmark::State& state) {
    KeptTree* tree = TheTree(state);
    if (tree == nullptr) return;
    for (auto _ : state) {
        state.PauseTiming();
        if (!KeptTree::Clear(tree->Peer())) {
            state.SkipWithError("could not empty the peer's folder");
            return;
        }
        state.ResumeTiming();
        if (Shell("cp -r '" + tree->Current() + "/.' '" + tree->Peer() + "/' && sync -f '" + tree->Peer() + "'") !=
            0) {
            state.SkipWithError("cp -r or sync -f failed");
            return;
        }
    }
    Report(state, *tree);
}
BENCHMARK(BM_CpRecursiveThenSync)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
