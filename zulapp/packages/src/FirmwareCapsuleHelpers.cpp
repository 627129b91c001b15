/*
 * Decides whether a capsule's firmware image should replace the one on the device, and reads a
 * device's image back into memory. The upload side gets the installed version from the device and
 * the image's version from the device's check of the bytes, compares the two, and hands a newer
 * image to the staging owner. The download side takes its size from the boot loader's hardware
 * information, reads into a buffer of that size and trims it to the bytes read.
 */
#include "FirmwareCapsuleHelpers.hpp"

#include <cstdlib>

#include "FirmwareStaging.hpp"
#include "HalBootloader.hpp"
#include "LogPrint.h"

namespace ORK710_NS {

using HalNs::FirmwareVersion;
using VivedOzuzoveDezezazudNs::BytesBuffer;
using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::SharedPtr;

namespace firmware_capsule_helpers {
namespace {

// Equal values come out as Newer, so callers test for inequality first.
template <class T>
FirmwareOrder Order(const T& image, const T& installed) {
    return image < installed ? FirmwareOrder::Older : FirmwareOrder::Newer;
}

constexpr const char* FirmwareDownloadModule = "FirmwareCapsuleDownloadHelper";

}  // namespace
}  // namespace firmware_capsule_helpers

// The first field that differs decides, from major down to build number: image 2.0.0 over
// installed 1.9.9 is Newer on the major alone. A negative build number means that there is none.
FirmwareOrder CompareFirmwareVersions(const FirmwareVersion& image, const FirmwareVersion& installed) {
    if (image.Major != installed.Major) return firmware_capsule_helpers::Order(image.Major, installed.Major);
    if (image.Minor != installed.Minor) return firmware_capsule_helpers::Order(image.Minor, installed.Minor);
    if (image.Patch != installed.Patch) return firmware_capsule_helpers::Order(image.Patch, installed.Patch);
    const bool imageBuild = image.BuildNumber >= 0;
    const bool installedBuild = installed.BuildNumber >= 0;
    // A build number on one side only marks a different build, which is taken.
    if (imageBuild != installedBuild) return FirmwareOrder::Newer;
    if (imageBuild && image.BuildNumber != installed.BuildNumber) {
        return firmware_capsule_helpers::Order(image.BuildNumber, installed.BuildNumber);
    }
    // Suffixes have no order: any difference counts as Newer, in whichever direction it goes.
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
    // The tests run left to right, so a null or empty buffer never reaches the device. CheckImage
    // also fills in the image's version for the comparison below.
    if (data == nullptr || length == 0 || !device_.CheckImage(data, length, image)) {
        return UploadPackageResult::InvalidCapsule;
    }
    // Same and Older both end as Done, so sending an installed version again succeeds without
    // staging anything.
    if (CompareFirmwareVersions(image, installed) != FirmwareOrder::Newer) {
        return UploadPackageResult::Done;  // nothing to do
    }
    return owner_.StageFirmware(device_, bytes);
}

uint64_t MaxCapsuleSize(const HalNs::IFirmwareManager& device) {
    // The cast gives null both for missing hardware information and for information of another
    // kind; either way the size is reported as 0, which Download refuses.
    const auto* info = dynamic_cast<const HalNs::IMX::BootLoader::HardwareInfo*>(device.GetHardwareInfo());
    return info != nullptr ? info->MaxCapsuleSize : 0;
}

FirmwareCapsuleDownloadHelper::FirmwareCapsuleDownloadHelper(const CapsuleDescription& description,
                                                             HalNs::IFirmwareManager& device,
                                                             DownloadPackageWorkItem& owner)
    : description_(description), device_(device), owner_(owner) {}

FirmwareCapsuleDownloadHelper::~FirmwareCapsuleDownloadHelper() = default;

bool FirmwareCapsuleDownloadHelper::Download(SharedPtr<BytesBuffer>& out, ThreadPoolWorkItem& /*stage*/) {
    const uint64_t size = MaxCapsuleSize(device_);
    // The buffer counts in int32_t, so a larger size could not be represented in the casts below.
    if (size == 0 || size > INT32_MAX) {
        return false;
    }
    // Only the allocation has a floor of 10 bytes; the read still asks for the real size. A size
    // of 4 allocates 10 and reads at most 4.
    const size_t capacity = size < 10 ? 10 : static_cast<size_t>(size);
    // Zero-filled by calloc: the pages the read does not reach are never
    // touched, so a small image does not cost the whole boot area in memory.
    auto* memory = static_cast<uint8_t*>(std::calloc(capacity, 1));
    if (memory == nullptr) {
        return false;
    }
    // The buffer takes the memory over (it frees it).
    const SharedPtr<BytesBuffer> buffer =
        MakeShared<BytesBuffer>(memory, static_cast<int32_t>(capacity), 1, false);
    // The memory is freed here only when no buffer object exists to own it; freeing it in the
    // other case would free it twice.
    if (!buffer || !buffer->IsInstanced()) {
        if (!buffer) std::free(memory);
        return false;
    }
    const int64_t read = device_.ReadImage(memory, size);
    if (read < 0) {
        return false;
    }
    // The count is held against the requested size, not the capacity, and this test comes first so
    // that the cast to int32_t loses nothing.
    if (read > static_cast<int64_t>(size) || !buffer->EnlargeToCapacity(static_cast<int32_t>(read))) {
        RaiseConditionViolation("internalBuffer->EnlargeToCapacity(readed)",
                                firmware_capsule_helpers::FirmwareDownloadModule, __LINE__);
        return false;
    }
    // The capsule is kept until the tool fetches it: only the bytes read stay.
    (void)buffer->TrimToSize();
    // The caller's pointer is set only here, so each failure above leaves it as it was.
    out = buffer;
    return true;
}

}  // namespace ORK710_NS
