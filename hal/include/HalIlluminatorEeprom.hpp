// The illuminator accessory's EEPROM: fixed-position texts, one 32-bit word
// and a list of tagged parameter records, as the kernel shows it in sysfs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace HalNs::IMX {

// Where the fields lie, in bytes from the start of the EEPROM file.
struct EepromLayout {
    struct Field {
        uint32_t Offset = 0;
        uint32_t Length = 0;
    };
    Field SerialNumber;
    Field ModelName;
    Field PartNumber;
    Field Word;
    Field Parameters;   // from the offset to the end of the file; the length is nominal
};

inline constexpr const char* Qn47xEepromPath = "/sys/bus/i2c/devices/1-0050/eeprom";
inline constexpr const char* Brv715EepromPath = "/sys/bus/i2c/devices/3-0050/eeprom";
inline constexpr EepromLayout Qn47xEepromLayout{{0, 9}, {16, 6}, {28, 9}, {24, 4}, {44, 84}};
inline constexpr EepromLayout Brv715EepromLayout{{17, 9}, {1024, 6}, {1036, 9}, {1032, 4}, {1052, 512}};

// The largest EEPROM file read; accessory EEPROMs are far smaller.
inline constexpr size_t MaxEepromSize = 64 * 1024;

// An optional signed value of the parameter area.
struct EepromValue {
    bool Present = false;
    int32_t Value = 0;
};

// The parsed contents of a QN-47x EEPROM, with the values before any reading.
class EEPromData {
public:
    virtual ~EEPromData() = default;

    // Applies the parameter records of the area; false only for an empty area.
    virtual bool parseSpecialParams(const uint8_t* bytes, size_t count);

    std::string serialNumber;
    std::string modelName;
    std::string publicModelName;
    std::string partNumber;
    uint32_t layoutWord = 0;
    std::string modelRelease = "Unknown";
    uint8_t chainCount = 1;
    bool hasGreenSpot = false;
    bool hasRedSpot = false;
    bool hasLaserAiming = false;
    bool hasBuzzer = false;
    bool hasFocusingSystem = false;
    bool hasFeedback360 = false;
    bool hasTof = false;
    uint32_t strobedCurrent = 0;
    uint32_t continuousCurrent = 0;
    uint32_t groupFactor[7] = {1000000, 1000000, 1000000, 1000000, 1000000, 1000000, 1000000};
    uint8_t paramFC03 = 0xFF;
    uint8_t paramFC04 = 0;
    uint8_t photobiologicalRisk = 0;
    EepromValue accessoryValue1;
    EepromValue accessoryValue2;
    int32_t modelCode = -1;

protected:
    // One record of the area: its code, index and value bytes.
    struct Record {
        uint16_t code;
        uint16_t index;
        const uint8_t* value;
        uint32_t length;
    };
    // Walks the records in the byte order of the variant and applies each.
    bool parseRecords(const uint8_t* bytes, size_t count, bool codeFirstBigEndian);
    virtual void applyRecord(const Record& record);
    // 0xFB00: the factor of the group in the index's low byte.
    void applyGroupFactor(const Record& record);
    static void warnUnknown(const Record& record);
};

// The BRV715 variant: code and index first, big-endian; only 0xFB00 is known.
class EEPromDataBrv715 : public EEPromData {
public:
    bool parseSpecialParams(const uint8_t* bytes, size_t count) override;

protected:
    void applyRecord(const Record& record) override;
};

// Fills the data object from an EEPROM image held in memory: the initial
// values, the texts, the word, the parameter area and the model code from
// the public model name. Every field is taken only from bytes of the image.
void parseIlluminatorEeprom(const uint8_t* image, size_t size, const EepromLayout& layout, EEPromData& data);

// Reads the EEPROM file (at most MaxEepromSize bytes) and parses it; a
// missing or unreadable file leaves every field at its initial value.
void readIlluminatorEeprom(const char* path, const EepromLayout& layout, EEPromData& data);

}  // namespace HalNs::IMX
