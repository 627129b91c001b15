#include "FirmwareCapsuleHelpers.hpp"

#include "FirmwareStaging.hpp"

namespace ORK710_NS {

using HalNs::FirmwareVersion;
using VivedOzuzoveDezezazudNs::BytesBuffer;
using VivedOzuzoveDezezazudNs::SharedPtr;

namespace {

template <class T>
FirmwareOrder Order(const T& image, const T& installed) {
    return image < installed ? FirmwareOrder::Older : FirmwareOrder::Newer;
}

}  // namespace

FirmwareOrder CompareFirmwareVersions(const FirmwareVersion& image, const FirmwareVersion& installed) {
    if (image.Major != installed.Major) return Order(image.Major, installed.Major);
    if (image.Minor != installed.Minor) return Order(image.Minor, installed.Minor);
    if (image.Patch != installed.Patch) return Order(image.Patch, installed.Patch);
    const bool imageBuild = image.BuildNumber >= 0;
    const bool installedBuild = installed.BuildNumber >= 0;
    // A build number on one side only marks a different build, which is taken.
    if (imageBuild != installedBuild) return FirmwareOrder::Newer;
    if (imageBuild && image.BuildNumber != installed.BuildNumber) {
        return Order(image.BuildNumber, installed.BuildNumber);
    }
    return image.Suffix == installed.Suffix ? FirmwareOrder::Same : FirmwareOrder::Newer;
}

FirmwareCapsuleUploadHelper::FirmwareCapsuleUploadHelper(const CapsuleDescription& description,
                                                         HalNs::IFirmwareManager& device, IFirmwareStaging& owner)
    : description_(description), device_(device), owner_(owner) {}

FirmwareCapsuleUploadHelper::~FirmwareCapsuleUploadHelper() = default;

UploadPackageResult::scope FirmwareCapsuleUploadHelper::Upload(const SharedPtr<BytesBuffer>& bytes,
                                                               ThreadPoolWorkItem& /*stage*/) {
    FirmwareVersion installed;
    if (!device_.GetVersion(installed)) {
        return UploadPackageResult::Failed;
    }
    FirmwareVersion image;
    const void* data = bytes ? bytes->UnderlyingBuffer() : nullptr;
    const uint64_t length = bytes ? static_cast<uint64_t>(bytes->GetLength()) : 0;
    if (data == nullptr || length == 0 || !device_.CheckImage(data, length, image)) {
        return UploadPackageResult::InvalidCapsule;
    }
    if (CompareFirmwareVersions(image, installed) != FirmwareOrder::Newer) {
        return UploadPackageResult::Done;  // nothing to do
    }
    return owner_.StageFirmware(device_, bytes);
}

}  // namespace ORK710_NS
