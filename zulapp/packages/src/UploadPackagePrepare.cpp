// The upload's prepare stage: which capsules of a package manifest this
// device takes, and the helpers that will install them.
#include <atomic>
#include <set>

#include "ApplicationCapsuleHelpers.hpp"
#include "CapsuleMatching.hpp"
#include "CapsulePaths.hpp"
#include "EnvironmentRecords.hpp"
#include "FilesPaths.hpp"
#include "HalContext.hpp"
#include "LogPrint.h"
#include "PackageWorkItems.hpp"
#include "Supervisor.hpp"
#include "ZIDUD.FileUtilities.hpp"

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::FileUtilities;

namespace upload_package_prepare {
namespace {

constexpr const char* UploadPrepareModule = "zulapp/packages/UploadPackageWorkItem";

SharedPtr<ICapsuleUploadHelper> MakeApplicationCapsuleUploadHelper(const CapsuleDescription& description,
                                                                   UploadPackageWorkItem& owner) {
    return MakeShared<ApplicationCapsuleUploadHelper>(description, owner);
}

// Both factories are atomics because a setter may run on one thread while prepareFunction runs on
// another. The firmware factory starts as null, and until one is set a package with a firmware
// capsule for this device is refused.
std::atomic<UploadPackageWorkItem::ApplicationHelperFactory> applicationHelperFactory{MakeApplicationCapsuleUploadHelper};
std::atomic<UploadPackageWorkItem::FirmwareHelperFactory> firmwareHelperFactory{nullptr};

// The texts of the element's children of that name into out; false when one
// has no text. matched tells whether one of them passed the test.
template <class Test>
bool CollectTexts(const SharedPtr<IDomNode>& element, const char* name, std::vector<std::string>& out, bool& matched,
                  Test test) {
    // Cleared on entry, so a second call with the same variable loses the answer of the first.
    // With no children of that name it stays false.
    matched = false;
    for (const SharedPtr<IDomNode>& child : Records::Children(element, name)) {
        std::string text = Records::TextOf(child);
        if (text.empty()) return false;
        matched = matched || test(text);
        out.push_back(std::move(text));
    }
    return true;
}

// An empty update folder, made when it is missing.
bool EmptyUpdateFolder() {
    const char* folder = FilesPaths::UpdateFolderPath();
    return FileUtilities::CreateDirectory(folder, true) && FileUtilities::ClearDirectory(folder);
}

}  // namespace
}  // namespace upload_package_prepare

void UploadPackageWorkItem::SetApplicationHelperFactory(ApplicationHelperFactory factory) {
    // Null restores the built-in factory, so application capsules can be prepared again after a
    // replacement is taken away.
    upload_package_prepare::applicationHelperFactory.store(
        factory != nullptr ? factory : upload_package_prepare::MakeApplicationCapsuleUploadHelper,
        std::memory_order_release);
}

void UploadPackageWorkItem::SetFirmwareHelperFactory(FirmwareHelperFactory factory) {
    upload_package_prepare::firmwareHelperFactory.store(factory, std::memory_order_release);
}

void UploadPackageWorkItem::prepareFunction(PrepareStage& stage, WorkItemExecutionResult::scope& executionResult,
                                            PrepareWorkItemContext& context,
                                            InternalUploadPackagePrepareResult& result) {
    executionResult = WorkItemExecutionResult::Completed;
    // Set to failure first, so each early return below refuses the package: prepareInFinalState
    // takes a code other than 0 as Failed.
    result.code = 1;
    if (!supervisor) {
        RaiseConditionViolation("supervisor != NULL", upload_package_prepare::UploadPrepareModule, __LINE__);
    }
    if (!context.manifestRoot) {
        RaiseConditionViolation("context.manifestRoot", upload_package_prepare::UploadPrepareModule, __LINE__);
    }
    // Every upload starts from an empty update folder; one that cannot be
    // emptied refuses the package.
    if (!upload_package_prepare::EmptyUpdateFolder()) {
        return;
    }
    // The package is judged against everything installed: a listing that
    // fails refuses it rather than taking the installed capsules as none.
    CapsuleMap installed;
    if (!loadOnDeviceApplicationCapsule(*supervisor, std::inserter(installed, installed.end()),
                                        FilesPaths::CurrentFolderPath())) {
        return;
    }
    const DeviceIdentity device = DeviceIdentity::Of(*supervisor);
    // Loaded once before the loop, so one package gets its helpers from the same factories even if
    // a setter is called meanwhile.
    const ApplicationHelperFactory makeApplicationHelper =
        upload_package_prepare::applicationHelperFactory.load(std::memory_order_acquire);
    const FirmwareHelperFactory makeFirmwareHelper =
        upload_package_prepare::firmwareHelperFactory.load(std::memory_order_acquire);

    bool modelMatched = false;
    // Changes only when an installed capsule is replaced, so a package that brings nothing but new
    // types keeps it true.
    bool allUpgrades = true;
    std::set<std::string> seenTypes;
    std::map<std::string, SharedPtr<ICapsuleUploadHelper>> helpers;
    std::vector<std::string> identifiers;
    for (const SharedPtr<IDomNode>& element : context.manifestRoot->GetChildren()) {
        CapsuleDescription description;
        // The type names files and entries: one plain file name.
        if (!Records::Attribute(element, "type", description.type) || !IsPlainFileName(description.type)) {
            return;
        }
        const SharedPtr<IDomNode> compatible = element->GetChild("compatibleModels");
        if (!compatible) {
            return;
        }
        bool matched = false;
        if (!upload_package_prepare::CollectTexts(
                compatible, "modelName", description.models, matched, [&](const std::string& model) {
                    return ModelNameMatches(model, device.familyName, device.separator, device.modelName);
                })) {
            return;
        }
        // An empty model list fits every device, as an empty board list does below. A capsule for
        // another device is skipped, not refused, so one package can serve several models.
        if (!description.models.empty() && !matched) {
            continue;  // for other models
        }
        // Kept aside because the gelName call overwrites matched.
        const bool elementModelMatched = matched;
        if (!upload_package_prepare::CollectTexts(
                compatible, "gelName", description.gels, matched,
                [&](const std::string& gel) { return BoardCodeMatches(gel, device.boardCode); })) {
            return;
        }
        if (!description.gels.empty() && !matched) {
            continue;  // for other boards
        }
        // Set only by a capsule that names a fitting model and also passes the board test.
        // Capsules without a model list are prepared, but they do not make the package one for
        // this device.
        modelMatched = modelMatched || elementModelMatched;

        SharedPtr<ICapsuleUploadHelper> helper;
        const SharedPtr<String> name = element->GetName();
        const std::string kind = name ? name->ToString() : std::string();
        if (kind == "ApplicationCapsule") {
            const std::string version = Records::TextOf(element->GetChild("version"));
            if (version.empty() || !description.version.FromString(version)) {
                return;
            }
            helper = makeApplicationHelper != nullptr ? makeApplicationHelper(description, *this)
                                                      : SharedPtr<ICapsuleUploadHelper>();
            const CapsuleMap::iterator replaced = installed.find(description.type);
            // Erasing leaves in installed just the capsules the package does not touch, which
            // become keptCapsules. With A and B installed and A in the package, B remains.
            if (replaced != installed.end()) {
                allUpgrades = allUpgrades && IsUpgradeWithinMajor(description.version, replaced->second.version);
                installed.erase(replaced);
            }
        } else if (kind == "FirmwareCapsule") {
            HalNs::FunctionEnum function = HalNs::NONE;
            // An unknown function name and a function without a manager both end as null and
            // refuse the package. Inside this branch device is the firmware manager and hides the
            // DeviceIdentity.
            HalNs::IFirmwareManager* device = HalNs::ParseFunctionEnum(description.type.c_str(), function)
                                                  ? supervisor->context.GetFirmwareManager(function)
                                                  : nullptr;
            if (device == nullptr) {
                return;
            }
            description.firmware = device;
            helper = makeFirmwareHelper != nullptr ? makeFirmwareHelper(description, *device, *this)
                                                   : SharedPtr<ICapsuleUploadHelper>();
        } else {
            return;
        }
        if (!helper) {
            return;
        }
        // Type and digest are taken from the description the helper holds, so the identifier
        // belongs to what that helper installs. A second capsule of the same type refuses the
        // whole package, whatever its version.
        const CapsuleDescription& made = helper->GetContext();
        if (!seenTypes.insert(made.type).second) {
            return;
        }
        std::string identifier = Sha1HexDigest(made);
        if (!helpers.emplace(identifier, helper).second) {
            return;
        }
        // Manifest order is kept here, while helpers is a map sorted by digest.
        identifiers.push_back(std::move(identifier));
        // Looked at after each accepted capsule. A cancelled prepare leaves with code 1 and hands
        // no helpers to the context.
        if (stage.waitToken.IsSignalled()) {
            executionResult = WorkItemExecutionResult::NotCompleted;
            return;
        }
    }
    // A package for this device that replaces every installed application
    // capsule, or only with upgrades within their major, is taken; any other
    // installs nothing.
    if (modelMatched && (installed.empty() || allUpgrades)) {
        context.capsules = std::move(helpers);
        context.keptCapsules = std::move(installed);
        result.capsuleIds = std::move(identifiers);
    }
    // Also set when nothing was taken: the empty capsuleIds then make prepareInFinalState complete
    // the upload without installing.
    result.code = 0;
}

}  // namespace ORK710_NS
