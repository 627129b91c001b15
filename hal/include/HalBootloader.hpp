// The boot device of the i.MX boards: the boot image the system-on-chip
// starts from, an image vector table followed at a fixed offset by a FIT
// structure (a flattened device tree) and the external data of its images.
#pragma once

#include <cstdint>
#include <string>

#include "HalDevice.hpp"
#include "HalDeviceKinds.hpp"
#include "HalIMXContext.hpp"

namespace HalNs {

namespace FirmwareManager {
class HardwareInfo : public HalNs::HardwareInfo {
public:
    using HalNs::HardwareInfo::HardwareInfo;
};
}  // namespace FirmwareManager

namespace IMX {

namespace BootLoader {
class HardwareInfo : public FirmwareManager::HardwareInfo {
public:
    HardwareInfo() : FirmwareManager::HardwareInfo(SYSTEM_BOOTLOADER) {}
    // Function, then "./MaxCapsuleSize" as "0x%x" or "%u".
    bool ReadXml(_xmlXPathContext* context, _xmlNode* node) override;

    uint32_t MaxCapsuleSize = 0x3F7C00;
    std::string DevicePath = "/dev/mmcblk0";
    uint32_t ImageOffset = 0x8400;
    uint32_t FitOffset = 0x57C00;
};
}  // namespace BootLoader

class Bootloader : public Device<FirmwareManager::HardwareInfo, BootLoader::HardwareInfo>,
                   public virtual IFirmwareManager {
public:
    using HardwareInfoType = BootLoader::HardwareInfo;
    static constexpr const char* ClassName = "Bootloader";
    // Size of the FIT header read before its total size is known.
    static constexpr uint32_t FitHeaderSize = 40;

    explicit Bootloader(BootLoader::HardwareInfo* hardwareInfo) : Device(hardwareInfo) {}

    static bool check(FunctionEnum function) { return function == SYSTEM_BOOTLOADER; }
    static BootLoader::HardwareInfo* ExtractHardwareInfo(FunctionEnum function, const PlatformData_IMX& platform);

    int64_t ReadImage(void* data, uint64_t capacity) override;
    bool WriteImage(const void* data, uint64_t length) override;
    bool GetVersion(FirmwareVersion& version) override;
    bool CheckImage(const void* data, uint64_t length, FirmwareVersion& version) override;

    // "IMX-Boot major.minor.patch-suffix" or "IMX-Boot major.minor.patch".
    static bool ParseVersion(const char* description, FirmwareVersion& version);
    // The version of a sound FIT structure of fitSize bytes.
    static bool ParseFitVersion(const void* fit, uint64_t fitSize, FirmwareVersion& version);
    // The version and the size of the external data behind a FIT structure
    // of fitSize bytes (its header's total size), laid out as mkimage -E
    // writes it (4-byte aligned, the last image's padding included); false
    // for a structure that is not sound or lacks what the boot image needs.
    static bool ParseFit(const void* fit, uint64_t fitSize, FirmwareVersion& version, uint64_t& externalSize);

private:
    // The length of the whole image in data, checked against the buffer
    // and the boot area; 0 when the image is not valid.
    uint64_t ValidImageLength(const uint8_t* data, uint64_t length, FirmwareVersion& version) const;
};

}  // namespace IMX

}  // namespace HalNs
