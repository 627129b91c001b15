// The work items that carry a package transfer, as far as the capsule helpers
// and the upload's prepare stage need them: each holds the Supervisor through
// which the job storage and the hardware context are reached. The transfer
// stages extend them.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "CapsuleDescription.hpp"
#include "CapsuleHelpers.hpp"
#include "FirmwareStaging.hpp"
#include "IDomNode.hpp"
#include "InstalledCapsules.hpp"
#include "ThreadPoolWorkItem.hpp"

namespace HalNs {
class IFirmwareManager;
}

namespace ORK710_NS {

class Supervisor;

class UploadPackageWorkItem : public IFirmwareStaging {
public:
    // What the prepare stage hands on: the identifiers of the accepted
    // capsules in manifest order, and 0 when the manifest was accepted (1
    // when it was refused).
    struct InternalUploadPackagePrepareResult {
        std::vector<std::string> capsuleIds;
        int32_t code = 1;
    };

    // The prepare stage's context: the manifest's root, set before the stage
    // runs; on success the helper of each accepted capsule by identifier and
    // the installed application capsules the package does not replace.
    struct PrepareWorkItemContext {
        std::map<std::string, SharedPtr<ICapsuleUploadHelper>> capsules;
        CapsuleMap keptCapsules;
        SharedPtr<IDomNode> manifestRoot;
    };

    using PrepareStage = ConcreteThreadPoolWorkItem1WithContext<InternalUploadPackagePrepareResult, PrepareWorkItemContext>;

    // Makers of the capsule upload helpers. Application capsules get an
    // ApplicationCapsuleUploadHelper unless a test installs another maker
    // (null restores it). Firmware helpers are installed by the library that
    // holds them; without one, a firmware capsule fails the prepare.
    using ApplicationHelperFactory = SharedPtr<ICapsuleUploadHelper> (*)(const CapsuleDescription& description,
                                                                          UploadPackageWorkItem& owner);
    using FirmwareHelperFactory = SharedPtr<ICapsuleUploadHelper> (*)(const CapsuleDescription& description,
                                                                       HalNs::IFirmwareManager& device,
                                                                       UploadPackageWorkItem& owner);
    static void SetApplicationHelperFactory(ApplicationHelperFactory factory);
    static void SetFirmwareHelperFactory(FirmwareHelperFactory factory);

    explicit UploadPackageWorkItem(Supervisor* supervisor) noexcept : supervisor_(supervisor) {}
    Supervisor* GetSupervisor() const noexcept { return supervisor_; }

    // The prepare stage's work, on a pool worker: empties the update folder,
    // lists the installed application capsules, checks every capsule of the
    // manifest against the device and makes its helper. executionResult
    // ends 0 only when a cancellation was seen after an accepted capsule.
    // result.code ends 0 when the manifest was read through; the context's
    // tables and the identifiers are then filled when the package names a
    // model of this device and replaces either every installed application
    // capsule or only with upgrades within their major, else left empty (the
    // package installs nothing). A failure to empty the update folder or to
    // list the installed capsules, an element that is not a capsule, a
    // missing or unreadable part, a type that is not one plain file name,
    // an unknown firmware device and a repeated type or identifier refuse
    // the manifest (code 1, nothing filled).
    void prepareFunction(PrepareStage& stage, WorkItemExecutionResult::scope& executionResult,
                         PrepareWorkItemContext& context, InternalUploadPackagePrepareResult& result);

    // A work item that is not uploading capsules stages nothing.
    UploadPackageResult::scope StageFirmware(HalNs::IFirmwareManager& device,
                                             const VivedOzuzoveDezezazudNs::SharedPtr<VivedOzuzoveDezezazudNs::BytesBuffer>& image) override;

private:
    Supervisor* supervisor_;
};

class DownloadPackageWorkItem {
public:
    explicit DownloadPackageWorkItem(Supervisor* supervisor) noexcept : supervisor_(supervisor) {}
    Supervisor* GetSupervisor() const noexcept { return supervisor_; }

private:
    Supervisor* supervisor_;
};

}  // namespace ORK710_NS
