// A client's copyCurrentToFactory of a 100 MB installed capsule on the
// board's factory upgrade (the recovery partition a tmpfs under the
// simulation root), beside `cp -r` of the same tree onto the same partition
// followed by `sync -f`. Each round starts without a previous copy on the
// partition. The process takes a private mount namespace before main, while
// it has one thread; without the right to (CAP_SYS_ADMIN) neither side is
// registered.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/mount.h>

#include <cstdlib>
#include <string>

#include "CapsuleDocuments.hpp"
#include "ConfigurationBenchRig.hpp"
#include "FilesPaths.hpp"
#include "HalDeviceAccess.hpp"
#include "PackagesInstall.hpp"
#include "ShortRun.hpp"
#include "TestFiles.hpp"

namespace configuration_factory_copy_bench {

namespace {

using namespace configtest;

bool Remount(const std::string& folder, bool readOnly) {
    return ::mount("", folder.c_str(), "", readOnly ? MS_REMOUNT | MS_RDONLY : MS_REMOUNT, "") == 0;
}
bool Run(const std::string& command) { return std::system(command.c_str()) == 0; }

// The session, the installed capsule in the current folder and the same
// files in a tree of their own, the peer's source.
class FactoryRig {
public:
    bool SetUp() {
        root = storagetest::NewRoot();
        if (root.empty()) {
            return false;
        }
        root += "/";
        recovery = root + "media/recovery";
        if (!Run("mkdir -p '" + recovery + "'") ||
            ::mount("zulbench", recovery.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=512m") != 0) {
            return false;
        }
        mounted = true;
        if (!Remount(recovery, true) || !HalNs::DeviceAccess::SetSimulationRoot(root)) {
            return false;
        }
        session.job.factoryUpgrade = true;
        if (!configbench::SetUp(session)) {
            return false;
        }
        InstallPackages(*session.job.supervisor);
        std::string current = FilesPaths::Path(FilesPaths::CurrentFolder);
        if (current.empty() || current.back() != '/') {
            current += '/';
        }
        // 100 files of 1 MiB (1 of 64 KiB in the short run).
        const int files = zulbench::FullOrShort(100, 1);
        const size_t size = zulbench::FullOrShort<size_t>(1u << 20, 1u << 16);
        CapsuleDescription description;
        description.type = "Application";
        if (!description.version.FromString("1.0.0")) {
            return false;
        }
        for (int i = 0; i < files; ++i) {
            description.items.push_back({"AppFiles/Data/part" + std::to_string(i) + ".bin", "part"});
        }
        const std::string text = DescriptionFileText(description);
        for (const std::string& folder : {current, root + "tree/"}) {
            if (!TestFiles::Write(folder + "Info/Application.manifest", text)) {
                return false;
            }
            for (int i = 0; i < files; ++i) {
                std::string bytes(size, '\0');
                for (size_t k = 0; k < size; ++k) {
                    bytes[k] = static_cast<char>((k * 131 + static_cast<size_t>(i)) >> 3);
                }
                if (!TestFiles::Write(folder + description.items[static_cast<size_t>(i)].destination, bytes)) {
                    return false;
                }
            }
        }
        client = session.Client();
        return client && StartSession(*client) == Code::Done;
    }

    void TearDown() {
        if (client) {
            (void)EndSession(*client);
            client.Reset();
        }
        session.TearDown();
        HalNs::DeviceAccess::SetSimulationRoot("");
        if (mounted) {
            (void)::umount(recovery.c_str());
        }
        if (!root.empty()) {
            TestFiles::Remove(root);
        }
    }

    // The last copy holds every file of the tree, byte for byte.
    bool Copied(const char* folder) { return Run("diff -r -q '" + root + "tree' '" + recovery + "/" + folder + "' >/dev/null"); }

    // The partition without a copy, read-only or writable.
    bool Empty(bool readOnly) {
        return Remount(recovery, false) && Run("rm -rf '" + recovery + "/Factory' '" + recovery + "/Peer'") &&
               Remount(recovery, readOnly);
    }

    SessionRig session;
    SharedPtr<ConfigurationInterface> client;
    std::string root;
    std::string recovery;
    bool mounted = false;
};

void ClientCopyCurrentToFactory(benchmark::State& state) {
    FactoryRig rig;
    if (!rig.SetUp()) {
        state.SkipWithError("the camera could not be set up");
        rig.TearDown();
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        const bool empty = rig.Empty(true);
        state.ResumeTiming();
        if (!empty || rig.client->copyCurrentToFactory() != Code::Done) {
            state.SkipWithError("the factory copy failed");
            break;
        }
    }
    if (!rig.Copied("Factory")) {
        state.SkipWithError("the factory copy differs from the installed tree");
    }
    rig.TearDown();
}

void CpAndSync(benchmark::State& state) {
    FactoryRig rig;
    if (!rig.SetUp()) {
        state.SkipWithError("the camera could not be set up");
        rig.TearDown();
        return;
    }
    const std::string copy = "cp -r '" + rig.root + "tree' '" + rig.recovery + "/Peer' && sync -f '" + rig.recovery +
                             "/Peer'";
    for (auto _ : state) {
        state.PauseTiming();
        const bool empty = rig.Empty(false);
        state.ResumeTiming();
        if (!empty || !Run(copy)) {
            state.SkipWithError("the copy failed");
            break;
        }
    }
    if (!rig.Copied("Peer")) {
        state.SkipWithError("the copy differs from the tree");
    }
    rig.TearDown();
}

const bool registered = [] {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return false;
    }
    benchmark::RegisterBenchmark("ClientCopyCurrentToFactory", ClientCopyCurrentToFactory)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("CpAndSync", CpAndSync)->Unit(benchmark::kMillisecond)->UseRealTime();
    return true;
}();

}  // namespace

}  // namespace configuration_factory_copy_bench
