// What a capsule helper needs outside a package transfer, for the tests, the
// benchmark and the fuzz target: a Supervisor over an empty hardware context,
// the upload and download work items holding it, a stage that is never
// queued (cancelling it takes effect at once) and a description.
#pragma once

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

struct CapsuleRig {
    HalNs::BaseContext context{HalNs::DeviceGel{}};
    VivedOzuzoveDezezazudNs::SharedPtr<ORK710_NS::Supervisor> supervisor;
    std::unique_ptr<ORK710_NS::UploadPackageWorkItem> uploadOwner;
    std::unique_ptr<ORK710_NS::DownloadPackageWorkItem> downloadOwner;
    VivedOzuzoveDezezazudNs::SharedPtr<ORK710_NS::ConcreteThreadPoolWorkItem> stage;
    // "Application" 2.4.1 for one model and one board code, without items.
    ORK710_NS::CapsuleDescription description;

    // Brings up the operating-system layer and makes the pieces; false when one is missing.
    bool Make() {
        using VivedOzuzoveDezezazudNs::MakeShared;
        if (!runtimetest::EnsureRuntime()) return false;
        supervisor = MakeShared<ORK710_NS::Supervisor>(context, CommandLineSettings{});
        uploadOwner = std::make_unique<ORK710_NS::UploadPackageWorkItem>(supervisor.Get());
        downloadOwner = std::make_unique<ORK710_NS::DownloadPackageWorkItem>(supervisor.Get());
        stage = MakeShared<ORK710_NS::ConcreteThreadPoolWorkItem>(nullptr);
        description.type = "Application";
        description.models = {"OV-Vision-x10"};
        description.gels = {"G7"};
        return supervisor && stage && description.version.FromString("2.4.1");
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
