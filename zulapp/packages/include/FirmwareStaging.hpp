// What a firmware capsule helper asks of the upload it belongs to: leaving a
// checked image for the commit, which writes it to its device. Nothing
// reaches a firmware device before the commit.
#pragma once

#include <map>

#include "CapsuleHelpers.hpp"

namespace HalNs {
class IFirmwareManager;
}

namespace ORK710_NS {

// The images a package leaves for the commit, one per firmware device.
using StagedFirmware = std::map<HalNs::IFirmwareManager*, VivedOzuzoveDezezazudNs::SharedPtr<VivedOzuzoveDezezazudNs::BytesBuffer>>;

class IFirmwareStaging {
public:
    // Under the upload's lock: Cancelled while its cancellation is pending;
    // Done with the image kept while capsules are being uploaded; Failed
    // when the device already has an image or in any other state.
    virtual UploadPackageResult::scope StageFirmware(HalNs::IFirmwareManager& device,
                                                     const VivedOzuzoveDezezazudNs::SharedPtr<VivedOzuzoveDezezazudNs::BytesBuffer>& image) = 0;

protected:
    ~IFirmwareStaging() = default;
};

}  // namespace ORK710_NS
