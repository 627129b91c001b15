// What a capsule helper needs outside a package transfer, for the tests, the
// benchmark and the fuzz target: a Supervisor over an empty hardware context,
// the upload work item registered with it and the download work item
// registered with a second one over the same context (one Supervisor holds
// one transfer), a stage that is never queued (cancelling it takes effect at once) and a
// description.
#pragma once

#include <sched.h>

#include <memory>
#include <string>

#include "CapsuleDescription.hpp"
#include "FilesPaths.hpp"
#include "HalContext.hpp"
#include "PackageWorkItems.hpp"
#include "Supervisor.hpp"
#include "ThreadPoolTestSupport.h"
#include "ThreadPoolWorkItem.hpp"

namespace packagestest {

// A pool of the Supervisor with one worker, on the first CPU this process may use.
inline VivedOzuzoveDezezazudNs::SharedPtr<ORK710_NS::ThreadPool> OneWorkerPool(ORK710_NS::Supervisor& supervisor) {
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return {};
    for (int cpu = 0; cpu < CPU_SETSIZE && cpu < 64; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) {
            return supervisor.GetSharedThreadPool(static_cast<uint32_t>(runtimetest::NormalPriority()),
                                                  uint64_t{1} << cpu);
        }
    }
    return {};
}

struct CapsuleRig {
    HalNs::BaseContext context{HalNs::DeviceGel{}};
    VivedOzuzoveDezezazudNs::SharedPtr<ORK710_NS::Supervisor> supervisor;
    VivedOzuzoveDezezazudNs::SharedPtr<ORK710_NS::Supervisor> downloadSupervisor;
    VivedOzuzoveDezezazudNs::SharedPtr<ORK710_NS::UploadPackageWorkItem> uploadOwner;
    VivedOzuzoveDezezazudNs::SharedPtr<ORK710_NS::DownloadPackageWorkItem> downloadOwner;
    VivedOzuzoveDezezazudNs::SharedPtr<ORK710_NS::ConcreteThreadPoolWorkItem> stage;
    // "Application" 2.4.1 for one model and one board code, without items.
    ORK710_NS::CapsuleDescription description;

    // Brings up the operating-system layer and makes the pieces; false when one is missing.
    bool Make() {
        using VivedOzuzoveDezezazudNs::MakeShared;
        if (!runtimetest::EnsureRuntime()) return false;
        supervisor = MakeShared<ORK710_NS::Supervisor>(context, CommandLineSettings{});
        uploadOwner = MakeShared<ORK710_NS::UploadPackageWorkItem>();
        if (!supervisor || !uploadOwner || !uploadOwner->Register(*supervisor, OneWorkerPool(*supervisor))) {
            return false;
        }
        downloadSupervisor = MakeShared<ORK710_NS::Supervisor>(context, CommandLineSettings{});
        downloadOwner = MakeShared<ORK710_NS::DownloadPackageWorkItem>();
        if (!downloadSupervisor || !downloadOwner ||
            !downloadOwner->Register(*downloadSupervisor, OneWorkerPool(*downloadSupervisor))) {
            return false;
        }
        stage = MakeShared<ORK710_NS::ConcreteThreadPoolWorkItem>(nullptr);
        description.type = "Application";
        description.models = {"OV-Vision-x10"};
        description.gels = {"G7"};
        return stage && description.version.FromString("2.4.1");
    }

    // The registered work items hold their Supervisors until they are final.
    ~CapsuleRig() {
        if (uploadOwner) (void)uploadOwner->Cancel();
        if (downloadOwner) (void)downloadOwner->Cancel();
    }
};

// Points the update and current folders of the registry at the given folders
// (without a trailing "/"); FilesPaths::Reset() undoes it.
inline bool UseFolders(const std::string& update, const std::string& current) {
    FilesPaths::Reset();
    return FilesPaths::SetApplicationPath(FilesPaths::UpdateFolder, (update + "/").c_str()) &&
           FilesPaths::SetApplicationPath(FilesPaths::CurrentFolder, (current + "/").c_str());
}

}  // namespace packagestest
