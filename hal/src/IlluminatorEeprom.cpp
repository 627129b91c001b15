// The accessory EEPROM parser. The image comes from outside (a replaceable
// accessory), so every offset and length is checked against the bytes there
// are before anything is read.
#include "HalIlluminatorEeprom.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "HalDeviceAccess.hpp"
#include "HalLog.hpp"

namespace HalNs::IMX {

namespace illuminator_eeprom {
namespace {

// Turns the image of an accessory EEPROM into the fields of EEPromData. readIlluminatorEeprom
// loads the bytes and parseIlluminatorEeprom takes the texts and one word from the places the
// layout names. The rest of the image from the parameter offset is a list of records, each an
// 8-byte header and a value, which parseRecords walks and hands to applyRecord. The Brv715 variant
// shares that walk but has another header order and accepts fewer codes. Missing or unusable
// content leaves fields at their defaults instead of raising an error.
constexpr size_t RecordHeaderSize = 8;

uint16_t little16(const uint8_t* bytes) { return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8)); }
uint16_t big16(const uint8_t* bytes) { return static_cast<uint16_t>((bytes[0] << 8) | bytes[1]); }
// Each byte is widened before its shift: a top byte of 0x80 or more shifted by 24 as an int would
// not fit.
uint32_t little32(const uint8_t* bytes) {
    return static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
           (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}

bool endsList(uint16_t code) { return code == 0x0000 || code == 0xFFFF; }

// The value's bytes up to the first one that is not printable.
std::string printableText(const uint8_t* value, uint32_t length) {
    std::string text;
    // The length test comes first, so value[i] is not read past the end. The bytes 'A', 'B', 0,
    // 'C' give "AB".
    for (uint32_t i = 0; i < length && value[i] >= 0x20 && value[i] < 0x7F; ++i) {
        text += static_cast<char>(value[i]);
    }
    return text;
}

// The field's bytes that lie inside the image, up to the first zero byte.
std::string fieldText(const uint8_t* image, size_t size, const EepromLayout::Field& field) {
    if (field.Offset >= size) {
        return "";
    }
    // The test above makes the subtraction positive. In a 100-byte image, a field of 32 bytes at
    // offset 90 yields at most 10.
    const size_t length = std::min<size_t>(field.Length, size - field.Offset);
    const uint8_t* start = image + field.Offset;
    const void* zero = std::memchr(start, 0, length);
    return std::string(reinterpret_cast<const char*>(start),
                       zero != nullptr ? static_cast<const uint8_t*>(zero) - start : length);
}

}  // namespace
}  // namespace illuminator_eeprom

bool EEPromData::parseSpecialParams(const uint8_t* bytes, size_t count) { return parseRecords(bytes, count, false); }

// Returns false only for a null or empty area; a list that is cut short still counts as parsed,
// and the records before the cut stay applied.
bool EEPromData::parseRecords(const uint8_t* bytes, size_t count, bool codeFirstBigEndian) {
    using namespace illuminator_eeprom;
    if (bytes == nullptr || count == 0) {
        return false;
    }
    size_t offset = 0;
    // A header that does not fit ends the list like an end code: nothing is
    // read past the area.
    while (count - offset > RecordHeaderSize) {
        const uint8_t* header = bytes + offset;
        Record record{};
        // The flag changes both the byte order and the position of code and index: code first and
        // big-endian, or index first and little-endian. The length below is little-endian in both.
        record.code = codeFirstBigEndian ? big16(header) : little16(header + 2);
        record.index = codeFirstBigEndian ? big16(header + 2) : little16(header);
        if (endsList(record.code)) {
            break;
        }
        record.length = little32(header + 4);
        record.value = header + RecordHeaderSize;
        const size_t available = count - offset - RecordHeaderSize;
        if (record.length > available) {
            // A value cut off by the end of the area is not taken: its
            // bytes do not hold what the record says.
            HAL_LOG_WARN("illuminator eeprom parameter 0x%X runs past the end of the area",
                         (static_cast<uint32_t>(record.code) << 16) | record.index);
            break;
        }
        applyRecord(record);
        offset += RecordHeaderSize + record.length;
    }
    return true;
}

void EEPromData::warnUnknown(const Record& record) {
    // Prints code and index as one number: code 0xFA10 with index 2 appears as 0xFA100002.
    LogPrint("%s:%d - Warn - unknown illuminator eeprom parameter 0x%X", "parseSpecialParams", __LINE__,
             (static_cast<uint32_t>(record.code) << 16) | record.index);
}

void EEPromData::applyGroupFactor(const Record& record) {
    // Only the low byte selects the group, so index 0x0103 sets group 3. Groups above 6 and values
    // under 4 bytes are dropped without a warning.
    const uint32_t group = record.index & 0xFF;
    if (group <= 6 && record.length >= 4) {
        groupFactor[group] = illuminator_eeprom::little32(record.value);
    }
}

void EEPromData::applyRecord(const Record& record) {
    using namespace illuminator_eeprom;
    // Values shorter than their kind are skipped: reading them would take the
    // next record's bytes.
    const bool first = record.index == 0;
    const bool hasByte = record.length >= 1;
    const bool hasWord = record.length >= 4;
    const bool exactWord = record.length == 4;
    switch (record.code) {
        // Known codes whose values are not used; listing them keeps them out of the warning in the
        // default case.
        case 0xFA00:
        case 0xFA01:
        case 0xFA0A:
        case 0xFA0B:
            break;
        case 0xFA02:
            if (hasWord) strobedCurrent = little32(record.value);
            break;
        case 0xFA03:
            if (first && hasByte) chainCount = record.value[0];
            break;
        case 0xFA04:
            if (first && hasByte) hasLaserAiming = record.value[0] != 0;
            break;
        case 0xFA05:
            if (first && hasByte) hasGreenSpot = record.value[0] != 0;
            break;
        case 0xFA06:
            if (first && hasByte) hasRedSpot = record.value[0] != 0;
            break;
        case 0xFA07:
            if (first && hasByte) hasBuzzer = record.value[0] != 0;
            break;
        case 0xFA08:
            if (first && hasByte) hasFocusingSystem = record.value[0] != 0;
            break;
        case 0xFA09:
            // A text longer than 32 bytes is skipped as a whole, not shortened.
            if (first && record.length <= 32) modelRelease = printableText(record.value, record.length);
            break;
        case 0xFA0C:
            if (hasWord) continuousCurrent = little32(record.value);
            break;
        case 0xFB00:
            applyGroupFactor(record);
            break;
        case 0xFC00:
            if (first) publicModelName = printableText(record.value, record.length);
            break;
        case 0xFC01:
            if (first && hasByte) hasFeedback360 = record.value[0] != 0;
            break;
        case 0xFC02:
            if (first && hasByte) hasTof = record.value[0] != 0;
            break;
        case 0xFC03:
            if (first && hasByte) paramFC03 = record.value[0];
            break;
        case 0xFC04:
            if (first && hasByte) paramFC04 = record.value[0];
            break;
        case 0xFC05:
            if (first && hasByte) photobiologicalRisk = record.value[0];
            break;
        case 0xFC06:
            // The length must be exactly 4 here; the currents accept longer values and use the
            // first four bytes.
            if (first && exactWord) accessoryValue1 = {true, static_cast<int32_t>(little32(record.value))};
            break;
        case 0xFC07:
            if (first && exactWord) accessoryValue2 = {true, static_cast<int32_t>(little32(record.value))};
            break;
        case 0xFC08:
            if (first && exactWord) modelCode = static_cast<int32_t>(little32(record.value));
            break;
        default:
            warnUnknown(record);
            break;
    }
}

bool EEPromDataBrv715::parseSpecialParams(const uint8_t* bytes, size_t count) {
    // Set in advance because this variant's applyRecord takes nothing but group factors, so no
    // record could set them. They hold even when the parameter area is empty.
    hasGreenSpot = true;
    hasRedSpot = true;
    hasLaserAiming = true;
    return parseRecords(bytes, count, true);
}

void EEPromDataBrv715::applyRecord(const Record& record) {
    if (record.code == 0xFB00) {
        applyGroupFactor(record);
    } else {
        warnUnknown(record);
    }
}

void parseIlluminatorEeprom(const uint8_t* image, size_t size, const EepromLayout& layout, EEPromData& data) {
    using namespace illuminator_eeprom;
    // Resets the fields first, so a data object used again keeps nothing from an earlier image.
    static_cast<EEPromData&>(data) = EEPromData();
    if (image == nullptr) {
        size = 0;
    }
    data.serialNumber = fieldText(image, size, layout.SerialNumber);
    data.modelName = fieldText(image, size, layout.ModelName);
    data.partNumber = fieldText(image, size, layout.PartNumber);
    // Written as a subtraction after the offset test, so that a large offset cannot overflow a sum
    // and pass.
    if (layout.Word.Offset < size && size - layout.Word.Offset >= 4) {
        data.layoutWord = little32(image + layout.Word.Offset);
    }
    const size_t start = layout.Parameters.Offset;
    // Called even when the area lies outside the image, since the Brv715 variant sets its flags in
    // this call.
    data.parseSpecialParams(start < size ? image + start : nullptr, start < size ? size - start : 0);

    const std::string& name = data.publicModelName;
    // Fallback for when no record gave a model code, so it must follow the parameters, which also
    // supply the name. "ABC12D" gives 10 * 1 + 2 = 12; "ABC12" has just five characters and leaves
    // -1.
    if (data.modelCode == -1 && name.size() > 5 && name[3] >= '0' && name[3] <= '9' && name[4] >= '0' &&
        name[4] <= '9') {
        data.modelCode = 10 * (name[3] - '0') + (name[4] - '0');
    }
}

void readIlluminatorEeprom(const char* path, const EepromLayout& layout, EEPromData& data) {
    std::vector<uint8_t> image;
    const int fd = DeviceAccess::Open(path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        uint8_t buffer[4096];
        while (image.size() < MaxEepromSize) {
            // Asks for no more than the space left below MaxEepromSize, so the image cannot grow
            // past that limit.
            const ssize_t got = DeviceAccess::Read(fd, buffer, std::min(sizeof buffer, MaxEepromSize - image.size()));
            if (got < 0) {
                image.clear();   // a failed read gives nothing rather than a part
                break;
            }
            if (got == 0) {
                break;
            }
            image.insert(image.end(), buffer, buffer + got);
        }
        DeviceAccess::Close(fd);
    }
    // Runs after a failed open or read as well: the empty image then resets data to its defaults.
    parseIlluminatorEeprom(image.data(), image.size(), layout, data);
}

}  // namespace HalNs::IMX
