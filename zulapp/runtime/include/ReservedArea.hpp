// Device information: what the camera is (board, model, numbers, names,
// limits, lens, interfaces, public version, classifier defaults and the boot
// loader's handover environment). LoadReservedArea reads it from the handover
// environment and the INI files at start-up; Publish copies it into the
// process-wide ReservedArea record that every component reads afterwards.
#pragma once

#include <cstdint>

#include "HalDeviceGel.hpp"
#include "TrainParameters.hpp"
#include "ZIDUD.IniDocument.hpp"
#include "ZIDUD.String.hpp"

// Board codes of the handover environment's "gel" value.
enum BoardCode : uint32_t {
    BoardGel4710 = 11,
    BoardGel4726a = 12,
    BoardGel4733a = 13,
    BoardGel4741 = 14,
    BoardGel4758 = 15,
    BoardGel4762 = 16,
    BoardPcba2716 = 17,
    BoardPcba2723 = 18,
    BoardPcba2731 = 19,
    BoardPcba2749 = 20,
    BoardUnknown = 99,
};

// The code of a board name; BoardUnknown for any other text.
uint32_t BoardCodeOf(const char* name);
// The name of a board code; "Unknown" for BoardUnknown and any other number.
const char* BoardNameOf(uint32_t code);

struct DeviceInformation {
    using Map = VivedOzuzoveDezezazudNs::IniDocument::Entries;

    static constexpr int TextSize = 256;
    static constexpr int MacTextSize = 18;
    static constexpr int VersionTextSize = 259;

    uint8_t loaded = 0;
    char modelName[TextSize] = {};
    char orderNumber[TextSize] = {};
    char serialNumber[TextSize] = {};
    HalNs::DeviceGel gel;
    char macAddressText[MacTextSize] = {};
    char deviceNames[3][TextSize] = {};
    char brand[TextSize] = {};
    char publicFamilyName[TextSize] = {};
    char publicModelName[TextSize] = {};
    char publicFamilyModelSeparator[TextSize] = {};
    char publicVersion[VersionTextSize] = {};
    uint32_t numberOfBanks = 0;
    uint32_t minExposureTime = 0;
    uint32_t maxExposureTime = 0;
    uint32_t minResponseTime = 0;
    uint32_t maxResponseTime = 0;
    uint32_t minFocusDistance = 0;
    uint32_t maxFocusDistance = 0;
    uint32_t sensorBoardId = 0;
    uint32_t lensType = 0;
    uint32_t focalLength = 0;
    uint32_t displacement = 0;
    uint32_t horizontalViewAngle = 0;
    uint32_t minGain = 0;
    uint32_t maxGain = 0;
    uint64_t fovRow = 0;
    uint64_t fovCol = 0;
    ORK710_NS::TrainParameters trainParameters;
    Map environment;
};

// Whether the system has a network interface of the name.
using InterfaceProbe = bool (*)(const char* name);
bool SystemHasInterface(const char* name);

// Reads the handover environment, "model.ini", "network.ini",
// "version-appl.ini" and "camera_head.ini" from the folder registry's paths.
// True only when every file was read and valid, "gel" was found and
// "version-appl.ini" held PublicVersion; fields of the files that were read
// stay filled either way. Sets loaded to the result.
bool LoadReservedArea(DeviceInformation& information, InterfaceProbe hasInterface = SystemHasInterface);

// The handover environment's syntax: records separated by ";" or a zero
// byte, "#" comment records, one separator accepted after the last record.
// False for an empty text or a record without "=".
bool ParseHandoverEnvironment(const char* text, uint64_t length, DeviceInformation::Map& environment);

// Six bytes from twelve hexadecimal digits, or from six two-digit groups with
// one separator character between them. False (bytes all 0) otherwise.
bool ParseMacAddress(const char* text, uint8_t (&bytes)[6]);

// True when every character is printable; true for an empty text.
bool IsPrintable(const char* text);

// The process-wide published device information.
class ReservedArea {
public:
    static void Publish(const DeviceInformation& information);

    static const VivedOzuzoveDezezazudNs::String& BoardName();
    static const VivedOzuzoveDezezazudNs::String& ModelName();
    static const VivedOzuzoveDezezazudNs::String& PublicFamilyName();
    static const VivedOzuzoveDezezazudNs::String& PublicModelName();
    static const VivedOzuzoveDezezazudNs::VersionNumber& PublicVersion();
    static const uint8_t (&MacAddress())[6];
    static bool IsMacAddressValid();
    static const VivedOzuzoveDezezazudNs::String& OrderNumber();
    static const VivedOzuzoveDezezazudNs::String& SerialNumber();
    static const VivedOzuzoveDezezazudNs::String& Brand();
    static uint64_t NumberOfBanks();
    static uint32_t MinExposureTime();
    static uint32_t MaxExposureTime();
    static uint32_t MinResponseTime();
    static uint32_t MaxResponseTime();
    static uint32_t MinFocusDistance();
    static uint32_t MaxFocusDistance();
    static uint32_t SensorBoardId();
    static uint32_t LensType();
    static int32_t FocalLengthCode();
    static uint8_t Displacement();
    static uint16_t HorizontalViewAngle();
    static uint32_t MinGain();
    static uint32_t MaxGain();
    static uint64_t FovRow();
    static uint64_t FovCol();
    static const ORK710_NS::TrainParameters& TrainParams();
    static const DeviceInformation::Map& Environment();
};
