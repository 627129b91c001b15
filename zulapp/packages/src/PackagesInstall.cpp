#include "PackagesInstall.hpp"

#include "FirmwareCapsuleHelpers.hpp"
#include "PackageWorkItems.hpp"

namespace ORK710_NS {

namespace {

// The upload stages the image through the interface it offers its helpers.
SharedPtr<ICapsuleUploadHelper> MakeFirmwareCapsuleUploadHelper(const CapsuleDescription& description,
                                                                HalNs::IFirmwareManager& device,
                                                                UploadPackageWorkItem& owner) {
    IFirmwareStaging& staging = owner;
    return MakeShared<FirmwareCapsuleUploadHelper>(description, device, staging);
}

}  // namespace

void InstallPackages(Supervisor& /*supervisor*/) {
    UploadPackageWorkItem::SetFirmwareHelperFactory(MakeFirmwareCapsuleUploadHelper);
}

}  // namespace ORK710_NS
