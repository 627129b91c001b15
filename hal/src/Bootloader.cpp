/*
 * Checks, writes and reads back boot images, which consist of a leading part, a device tree
 * structure (FIT) at a fixed offset and external image data behind it. ValidImageLength decides
 * whether a buffer holds such an image and how long it is; CheckImage and WriteImage both rest on
 * it. ReadImage goes through the same layout in stages, since each part read tells the size of the
 * next, and GetVersion stops after the structure. Offsets, device path and size limit come from
 * hardwareInfo_, which must be set before these calls.
 */
#include "HalBootloader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

extern "C" {
#include <libfdt.h>
}

#include "HalDeviceAccess.hpp"

namespace HalNs {

namespace bootloader {
namespace {

// The start of every boot image: the image vector table's tag, length and version.
constexpr uint8_t IvtHeader[4] = {0xD1, 0x00, 0x20, 0x41};

// Reads exactly size bytes; false on an error or a short read.
bool ReadExact(int fd, void* data, uint64_t size) {
    auto* bytes = static_cast<uint8_t*>(data);
    uint64_t done = 0;
    while (done < size) {
        // A read may deliver less than asked for, so each round continues behind the bytes already
        // there.
        const ssize_t got = DeviceAccess::Read(fd, bytes + done, size - done);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // Zero means the end of the device or file, which here is a failure because bytes are
        // still due.
        if (got <= 0) {
            return false;
        }
        done += static_cast<uint64_t>(got);
    }
    return true;
}

// A 32-bit big-endian property of exactly four bytes.
bool ReadU32(const void* fit, int node, const char* name, uint64_t& value) {
    int length = 0;
    const void* property = fdt_getprop(fit, node, name, &length);
    // The length is tested before the value is read, so a shorter property is not read past its
    // end.
    if (property == nullptr || length != 4) {
        return false;
    }
    // Device tree cells are big-endian: the bytes 00 00 01 00 give 256 on any processor.
    value = fdt32_to_cpu(*static_cast<const fdt32_t*>(property));
    return true;
}

// External data and the structure before it are laid out in 4-byte units.
constexpr uint64_t AlignExternal(uint64_t size) {
    // Rounds up to the next multiple of four: 5 gives 8, and 8 stays 8.
    return (size + 3) & ~uint64_t{3};
}

}  // namespace
}  // namespace bootloader

namespace IMX {

bool BootLoader::HardwareInfo::ReadXml(_xmlXPathContext* context, _xmlNode* node) {
    if (!HalNs::HardwareInfo::ReadXml(context, node)) {
        return false;
    }
    char text[32];
    if (!ReadXmlText(context, node, "./MaxCapsuleSize", text, sizeof text)) {
        return false;
    }
    unsigned int value = 0;
    // Hexadecimal is tried first, because "%u" would accept "0x400" and stop at the x with the
    // value 0. A decimal text such as "4096" fails the "0x" prefix and goes to the second form.
    if (std::sscanf(text, "0x%x", &value) != 1 && std::sscanf(text, "%u", &value) != 1) {
        return false;
    }
    MaxCapsuleSize = value;
    return true;
}

BootLoader::HardwareInfo* Bootloader::ExtractHardwareInfo(FunctionEnum function, const PlatformData_IMX& platform) {
    (void)platform;
    if (!check(function)) {
        return nullptr;
    }
    return new BootLoader::HardwareInfo();
}

// Takes "IMX-Boot 2.1.5-rc3" as 2, 1, 5 with the suffix "rc3", and "IMX-Boot 2.1.5" as the same
// numbers with an empty suffix. On false the version is left as it was.
bool Bootloader::ParseVersion(const char* description, FirmwareVersion& version) {
    unsigned int major = 0;
    unsigned int minor = 0;
    unsigned int patch = 0;
    // "%n" does not count in sscanf's result, so three numbers are reported with or without the
    // dash. The position stays -1 unless the dash matched, and that tells the two forms apart.
    int suffixAt = -1;
    if (std::sscanf(description, "IMX-Boot %u.%u.%u-%n", &major, &minor, &patch, &suffixAt) == 3 && suffixAt > 0) {
        // The suffix is one word, as a "%s" conversion takes it.
        const char* start = description + suffixAt;
        while (*start == ' ' || (*start >= '\t' && *start <= '\r')) {
            ++start;
        }
        const char* end = start;
        while (*end != '\0' && *end != ' ' && !(*end >= '\t' && *end <= '\r')) {
            ++end;
        }
        // With nothing but blanks after the dash there is no suffix, and the plain form below
        // takes the text.
        if (end != start) {
            version = FirmwareVersion{major, minor, patch, -1, std::string(start, end)};
            return true;
        }
    }
    if (std::sscanf(description, "IMX-Boot %u.%u.%u", &major, &minor, &patch) == 3) {
        version = FirmwareVersion{major, minor, patch, -1, std::string()};
        return true;
    }
    return false;
}

bool Bootloader::ParseFitVersion(const void* fit, uint64_t fitSize, FirmwareVersion& version) {
    // libfdt works on 8-byte aligned structures only.
    if ((reinterpret_cast<uintptr_t>(fit) & 7u) != 0) {
        // Rounds up to whole 8-byte words, so 61 bytes take 8 words. The copy is aligned, which
        // ends the recursion after one step.
        std::vector<uint64_t> aligned((fitSize + 7) / 8);
        std::memcpy(aligned.data(), fit, fitSize);
        return ParseFitVersion(aligned.data(), fitSize, version);
    }
    // The order matters: the total size can be trusted to be a size only after the header check,
    // and the full check then walks exactly that many bytes. The property lookups that follow rely
    // on a structure that passed all three.
    if (fdt_check_header(fit) != 0 || fdt_totalsize(fit) != fitSize ||
        fdt_check_full(fit, static_cast<size_t>(fitSize)) != 0) {
        return false;
    }
    int length = 0;
    const char* description = static_cast<const char*>(fdt_getprop(fit, 0, "description", &length));
    // The description must end in a terminator within its own length, because ParseVersion reads
    // it as a C string.
    return description != nullptr && length > 0 && description[length - 1] == '\0' &&
           ParseVersion(description, version);
}

// Gives the version and the number of bytes that external data takes behind the structure, padding
// included, or 0 if no image has external data. The version may already be set when false is
// returned, so callers keep it apart until the whole check has passed.
bool Bootloader::ParseFit(const void* fit, uint64_t fitSize, FirmwareVersion& version, uint64_t& externalSize) {
    using namespace bootloader;
    if ((reinterpret_cast<uintptr_t>(fit) & 7u) != 0) {
        std::vector<uint64_t> aligned((fitSize + 7) / 8);
        std::memcpy(aligned.data(), fit, fitSize);
        return ParseFit(aligned.data(), fitSize, version, externalSize);
    }
    if (!ParseFitVersion(fit, fitSize, version)) {
        return false;
    }
    const int images = fdt_path_offset(fit, "/images");
    if (images < 0) {
        return false;
    }
    // mkimage -E lays the external data out behind the structure padded to
    // 4 bytes, each image's data at its offset there and padded to 4 bytes
    // itself, the last one included; U-Boot finds the data the same way.
    const uint64_t dataStart = AlignExternal(fitSize) - fitSize;
    uint64_t largest = 0;
    int node = 0;
    fdt_for_each_subnode(node, fit, images) {
        // Data held inside the structure is already part of fitSize.
        if (fdt_getprop(fit, node, "data", nullptr) != nullptr) {
            continue;
        }
        uint64_t start = 0;
        uint64_t size = 0;
        // Both properties end up as a distance from the end of the structure. With a structure of
        // 1001 bytes, a data-position of 1004 and a data-offset of 0 both give 3.
        if (ReadU32(fit, node, "data-position", start)) {
            // Positions count from the start of the structure; data inside
            // the structure itself is not external data.
            if (start < fitSize) {
                return false;
            }
            start -= fitSize;
        } else if (ReadU32(fit, node, "data-offset", start)) {
            start += dataStart;
        } else {
            return false;
        }
        if (!ReadU32(fit, node, "data-size", size)) {
            return false;
        }
        // The furthest end counts, not the sum, so the images may come in any order. Data of 10
        // bytes at distance 3 ends at 3 + 12 = 15. The values read are 32 bits wide, so the 64-bit
        // sum cannot overflow.
        if (start + AlignExternal(size) > largest) {
            largest = start + AlignExternal(size);
        }
    }
    // The loop leaves its last result in node: "not found" means the subnodes ran out, and
    // anything else is an error in the structure.
    if (node != -FDT_ERR_NOTFOUND) {
        return false;
    }
    externalSize = largest;
    return true;
}

// Returns 0 for a buffer that is not an acceptable image, otherwise the length of the image in it.
// The buffer may be longer than the image.
uint64_t Bootloader::ValidImageLength(const uint8_t* data, uint64_t length, FirmwareVersion& version) const {
    const BootLoader::HardwareInfo& info = *hardwareInfo_;
    const uint64_t fitOffset = info.FitOffset;
    if (data == nullptr || length < fitOffset + FitHeaderSize) {
        return 0;
    }
    const uint8_t* fit = data + fitOffset;
    if (fdt_check_header(fit) != 0) {
        return 0;
    }
    const uint64_t fitSize = fdt_totalsize(fit);
    // The size comes from the buffer's own header, so it is held against the length before
    // ParseFit reads that far.
    if (length < fitOffset + fitSize || std::memcmp(data, bootloader::IvtHeader, sizeof bootloader::IvtHeader) != 0) {
        return 0;
    }
    uint64_t externalSize = 0;
    if (!ParseFit(fit, fitSize, version, externalSize)) {
        return 0;
    }
    // With a FIT offset of 4096, a structure of 1001 bytes and 15 bytes of external data, the
    // image is 5112 bytes long.
    const uint64_t imageLength = fitOffset + fitSize + externalSize;
    // An image beyond the boot area would overwrite what follows it on the device.
    if (length < imageLength || imageLength > info.MaxCapsuleSize) {
        return 0;
    }
    return imageLength;
}

bool Bootloader::CheckImage(const void* data, uint64_t length, FirmwareVersion& version) {
    // Parsed into a local, since a refused image may already have given a version; the caller's
    // value changes only on success.
    FirmwareVersion parsed;
    if (ValidImageLength(static_cast<const uint8_t*>(data), length, parsed) == 0) {
        return false;
    }
    version = parsed;
    return true;
}

bool Bootloader::WriteImage(const void* data, uint64_t length) {
    FirmwareVersion ignored;
    // Checks the buffer again instead of relying on an earlier CheckImage, and takes from it the
    // length to write, so bytes behind the image stay off the device.
    const uint64_t imageLength = ValidImageLength(static_cast<const uint8_t*>(data), length, ignored);
    if (imageLength == 0) {
        return false;
    }
    const BootLoader::HardwareInfo& info = *hardwareInfo_;
    // With O_SYNC the write returns only after the data has been handed to the device, so its
    // result covers the transfer.
    const int fd = DeviceAccess::Open(info.DevicePath, O_RDWR | O_SYNC | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    bool written = false;
    if (DeviceAccess::Seek(fd, info.ImageOffset, SEEK_SET) == static_cast<off_t>(info.ImageOffset)) {
        const ssize_t wrote = DeviceAccess::Write(fd, data, imageLength);
        written = wrote >= 0 && static_cast<uint64_t>(wrote) == imageLength;
    }
    DeviceAccess::Close(fd);
    return written;
}

// Returns the length of the image read, or -1. After -1 the buffer may hold part of the data,
// because the stages read straight into it.
int64_t Bootloader::ReadImage(void* data, uint64_t capacity) {
    using namespace bootloader;
    const BootLoader::HardwareInfo& info = *hardwareInfo_;
    const uint64_t fitOffset = info.FitOffset;
    if (data == nullptr || capacity < fitOffset + FitHeaderSize) {
        return -1;
    }
    auto* bytes = static_cast<uint8_t*>(data);
    const int fd = DeviceAccess::Open(info.DevicePath, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    int64_t result = -1;
    uint8_t* fit = bytes + fitOffset;
    FirmwareVersion version;
    uint64_t externalSize = 0;
    // One seek is enough: the reads follow each other without gaps, in the buffer as on the
    // device.
    if (DeviceAccess::Seek(fd, info.ImageOffset, SEEK_SET) == static_cast<off_t>(info.ImageOffset) &&
        ReadExact(fd, bytes, fitOffset + FitHeaderSize) && fdt_check_header(fit) == 0) {
        const uint64_t fitSize = fdt_totalsize(fit);
        // The lower bound keeps the unsigned subtraction below from wrapping round to a huge read
        // size; the capacity is tested before the bytes are read into the buffer.
        if (fitSize >= FitHeaderSize && capacity >= fitOffset + fitSize &&
            ReadExact(fd, fit + FitHeaderSize, fitSize - FitHeaderSize) &&
            ParseFit(fit, fitSize, version, externalSize)) {
            const uint64_t imageLength = fitOffset + fitSize + externalSize;
            // The external size is known only now, so capacity and boot area are tested again for
            // the whole image.
            if (capacity >= imageLength && imageLength <= info.MaxCapsuleSize &&
                ReadExact(fd, fit + fitSize, externalSize)) {
                result = static_cast<int64_t>(imageLength);
            }
        }
    }
    DeviceAccess::Close(fd);
    return result;
}

bool Bootloader::GetVersion(FirmwareVersion& version) {
    const BootLoader::HardwareInfo& info = *hardwareInfo_;
    const int fd = DeviceAccess::Open(info.DevicePath, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const off_t at = static_cast<off_t>(info.ImageOffset) + static_cast<off_t>(info.FitOffset);
    bool ok = false;
    // Aligned to 8 bytes because libfdt is called on it directly.
    alignas(8) uint8_t header[FitHeaderSize];
    if (DeviceAccess::Seek(fd, at, SEEK_SET) == at && bootloader::ReadExact(fd, header, sizeof header) &&
        fdt_check_header(header) == 0) {
        const uint64_t fitSize = fdt_totalsize(header);
        // The structure cannot be larger than the boot area holding it.
        if (fitSize >= FitHeaderSize && fitSize <= info.MaxCapsuleSize) {
            std::vector<uint64_t> fit((fitSize + 7) / 8);
            auto* bytes = reinterpret_cast<uint8_t*>(fit.data());
            // These bytes have already been taken from the descriptor, so they are copied and the
            // next read goes on behind them. The vector's 8-byte words spare ParseFitVersion its
            // own copy.
            std::memcpy(bytes, header, sizeof header);
            FirmwareVersion parsed;
            if (bootloader::ReadExact(fd, bytes + FitHeaderSize, fitSize - FitHeaderSize) &&
                ParseFitVersion(fit.data(), fitSize, parsed)) {
                version = parsed;
                ok = true;
            }
        }
    }
    DeviceAccess::Close(fd);
    return ok;
}

}  // namespace IMX

}  // namespace HalNs
