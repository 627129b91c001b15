/*
 * Plugs the package code into its users: InstallPackages registers the factory for firmware upload
 * helpers and the function that copies application capsules.
 */
#include "PackagesInstall.hpp"

#include <iterator>

#include "CapsuleCopy.hpp"
#include "FirmwareCapsuleHelpers.hpp"
#include "InstalledCapsules.hpp"
#include "PackageWorkItems.hpp"
#include "Supervisor.hpp"

namespace ORK710_NS {

namespace packages_install {
namespace {

// The upload stages the image through the interface it offers its helpers.
SharedPtr<ICapsuleUploadHelper> MakeFirmwareCapsuleUploadHelper(const CapsuleDescription& description,
                                                                HalNs::IFirmwareManager& device,
                                                                UploadPackageWorkItem& owner) {
    IFirmwareStaging& staging = owner;
    return MakeShared<FirmwareCapsuleUploadHelper>(description, device, staging);
}

}  // namespace
}  // namespace packages_install

void InstallPackages(Supervisor& supervisor) {
    // The factory is set on the class and so is not tied to this supervisor, while the copier is
    // set on this supervisor.
    UploadPackageWorkItem::SetFirmwareHelperFactory(packages_install::MakeFirmwareCapsuleUploadHelper);
    supervisor.SetCapsuleCopier(CopyApplicationCapsules);
}

// Builds a temporary map from the description files in the source folder, then copies the capsules
// it names. A null path or an unreadable description returns false before anything is copied.
bool CopyApplicationCapsules(Supervisor& supervisor, const char* source, const char* destination) {
    if (source == nullptr || destination == nullptr) {
        return false;
    }
    CapsuleMap installed;
    if (!loadOnDeviceApplicationCapsule(supervisor, std::inserter(installed, installed.end()), source)) {
        return false;
    }
    // The copy reports success as 0, which becomes true here.
    return CopyInstalledCapsules(installed.cbegin(), installed.cend(), source, destination) == 0;
}

}  // namespace ORK710_NS
