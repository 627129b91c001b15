// The helpers of a firmware capsule, the boot image of one firmware device of
// the hardware layer: the upload helper checks an image against the device
// and the installed version and leaves it with its upload for the commit;
// the download helper reads the installed image back.
#pragma once

#include "CapsuleHelpers.hpp"
#include "HalDeviceKinds.hpp"
#include "ZIDUD.hpp"

namespace ORK710_NS {

class IFirmwareStaging;
class DownloadPackageWorkItem;

// Where an image's version stands against the installed one.
enum class FirmwareOrder { Older, Same, Newer };

// Major, then minor, then patch decide. With equal numbers an image counts
// as newer when exactly one of the two versions has a build number (either
// one), the build numbers decide when both have one, and otherwise a
// different suffix makes it newer; equal suffixes mean the same image. A
// build number below 0 means none.
FirmwareOrder CompareFirmwareVersions(const HalNs::FirmwareVersion& image, const HalNs::FirmwareVersion& installed);

class FirmwareCapsuleUploadHelper : public VivedOzuzoveDezezazudNs::SafeObject, public ICapsuleUploadHelper {
public:
    // description: the device function's name as the type, model names and
    // board codes. The device belongs to the hardware context and the owner
    // is the upload; both outlive the helper.
    FirmwareCapsuleUploadHelper(const CapsuleDescription& description, HalNs::IFirmwareManager& device,
                                IFirmwareStaging& owner);
    ~FirmwareCapsuleUploadHelper() override;

    const CapsuleDescription& GetContext() const override { return description_; }

    // 1 when the installed version cannot be read, 2 for an image the device
    // refuses, 0 with nothing staged for an image that is not newer than the
    // installed one; a newer image is left with the owner, whose answer this
    // is (0 staged, 1 refused, 3 cancellation pending). Nothing reaches the
    // device here.
    UploadPackageResult::scope Upload(const VivedOzuzoveDezezazudNs::SharedPtr<VivedOzuzoveDezezazudNs::BytesBuffer>& bytes,
                                      ThreadPoolWorkItem& stage) override;

private:
    const CapsuleDescription description_;
    HalNs::IFirmwareManager& device_;
    IFirmwareStaging& owner_;
};

class FirmwareCapsuleDownloadHelper : public VivedOzuzoveDezezazudNs::SafeObject, public ICapsuleDownloadHelper {
public:
    // description: as the firmware listing gives it. The device belongs to
    // the hardware context and the owner is the download; both outlive the
    // helper.
    FirmwareCapsuleDownloadHelper(const CapsuleDescription& description, HalNs::IFirmwareManager& device,
                                  DownloadPackageWorkItem& owner);
    ~FirmwareCapsuleDownloadHelper() override;

    const CapsuleDescription& GetContext() const override { return description_; }

    // The installed image, read into a buffer of the device's maximum
    // capsule size and cut to the bytes read. False, out left as it was, for
    // a device without a maximum capsule size or a failed read.
    bool Download(VivedOzuzoveDezezazudNs::SharedPtr<VivedOzuzoveDezezazudNs::BytesBuffer>& out,
                  ThreadPoolWorkItem& stage) override;

private:
    const CapsuleDescription description_;
    HalNs::IFirmwareManager& device_;
    DownloadPackageWorkItem& owner_;
};

// The largest image the device's boot area takes; 0 for a device whose
// hardware information does not give one.
uint64_t MaxCapsuleSize(const HalNs::IFirmwareManager& device);

}  // namespace ORK710_NS
