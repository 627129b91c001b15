// The download's prepare stage: the installed firmware and application
// capsules, one download helper each, and the manifest that describes them.
#include <atomic>
#include <iterator>

#include "ApplicationCapsuleHelpers.hpp"
#include "EnvironmentRecords.hpp"
#include "FilesPaths.hpp"
#include "FirmwareCapsuleHelpers.hpp"
#include "LogPrint.h"
#include "PackageWorkItems.hpp"
#include "Supervisor.hpp"

namespace ORK710_NS {

namespace download_package_prepare {
namespace {

constexpr const char* DownloadPrepareModule = "zulapp/packages/DownloadPackageWorkItem";

SharedPtr<ICapsuleDownloadHelper> MakeCapsuleDownloadHelper(const CapsuleDescription& description,
                                                            DownloadPackageWorkItem& owner) {
    if (description.firmware != nullptr) {
        return MakeShared<FirmwareCapsuleDownloadHelper>(description, *description.firmware, owner);
    }
    return MakeShared<ApplicationCapsuleDownloadHelper>(description, owner);
}

std::atomic<DownloadPackageWorkItem::HelperFactory> helperFactory{MakeCapsuleDownloadHelper};

bool AppendTextChild(const SharedPtr<IDomNode>& parent, const char* name, const std::string& text) {
    const SharedPtr<IDomNode> child = Records::NewElement(name, &text);
    return child && parent->AppendChild(child);
}

// A "FirmwareCapsule" or "ApplicationCapsule" element: the type, the
// compatible models and board codes, and for an application its version.
bool AppendCapsule(const SharedPtr<IDomNode>& manifest, const char* kind, const CapsuleDescription& description,
                   bool withVersion) {
    const SharedPtr<IDomNode> element = Records::NewElement(kind);
    const SharedPtr<IDomNode> models = Records::NewElement("compatibleModels");
    bool ok = element && models && Records::AddAttribute(element, "type", description.type) &&
              element->AppendChild(models);
    for (const std::string& model : description.models) ok = ok && AppendTextChild(models, "modelName", model);
    for (const std::string& gel : description.gels) ok = ok && AppendTextChild(models, "gelName", gel);
    if (ok && withVersion) ok = AppendTextChild(element, "version", description.version.ToString());
    return ok && manifest->AppendChild(element);
}

}  // namespace
}  // namespace download_package_prepare

void DownloadPackageWorkItem::SetHelperFactory(HelperFactory factory) {
    download_package_prepare::helperFactory.store(
        factory != nullptr ? factory : download_package_prepare::MakeCapsuleDownloadHelper, std::memory_order_release);
}

void DownloadPackageWorkItem::prepareFunction(PrepareStage& /*stage*/, WorkItemExecutionResult::scope& executionResult,
                                              PrepareWorkItemContext& context,
                                              InternalDownloadPackagePrepareResult& result) {
    executionResult = WorkItemExecutionResult::Completed;
    result.succeeded = false;
    const SharedPtr<IDomNode> manifest = Records::NewElement("manifest");
    if (!supervisor) {
        RaiseConditionViolation("supervisor != NULL", download_package_prepare::DownloadPrepareModule, __LINE__);
    }
    if (!manifest) {
        return;
    }
    // Either listing failing fails the prepare: a partial list is never
    // offered as the installed software.
    CapsuleMap firmware;
    CapsuleMap applications;
    if (!loadOnDeviceFirmwareCapsule(*supervisor, std::inserter(firmware, firmware.end())) ||
        !loadOnDeviceApplicationCapsule(*supervisor, std::inserter(applications, applications.end()),
                                        FilesPaths::CurrentFolderPath())) {
        return;
    }
    const HelperFactory makeHelper = download_package_prepare::helperFactory.load(std::memory_order_acquire);
    std::map<std::string, SharedPtr<ICapsuleDownloadHelper>> helpers;
    std::vector<std::string> identifiers;
    // Firmware first, then application capsules, each group by type.
    for (const CapsuleMap* group : {&firmware, &applications}) {
        const bool isFirmware = group == &firmware;
        for (const auto& [type, description] : *group) {
            std::string identifier = Sha1HexDigest(description);
            // The first capsule of an identifier wins; a later one is not
            // listed, so every listed identifier can be downloaded.
            if (helpers.count(identifier) != 0) {
                continue;
            }
            const SharedPtr<ICapsuleDownloadHelper> helper = makeHelper(description, *this);
            if (!helper ||
                !download_package_prepare::AppendCapsule(
                    manifest, isFirmware ? "FirmwareCapsule" : "ApplicationCapsule", description, !isFirmware)) {
                return;
            }
            helpers.emplace(identifier, helper);
            identifiers.push_back(std::move(identifier));
        }
    }
    context.capsules = std::move(helpers);
    result.capsuleIds = std::move(identifiers);
    result.manifestRoot = manifest;
    result.succeeded = true;
}

}  // namespace ORK710_NS
