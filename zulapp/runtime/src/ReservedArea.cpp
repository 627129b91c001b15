// Loading the device information files and publishing the result.
#include "ReservedArea.hpp"

#include <net/if.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "FilesPaths.hpp"
#include "ZIDUD.FileUtilities.hpp"

using VivedOzuzoveDezezazudNs::BytesBuffer;
using VivedOzuzoveDezezazudNs::FileUtilities;
using VivedOzuzoveDezezazudNs::IniDocument;
using VivedOzuzoveDezezazudNs::SharedPtr;
using VivedOzuzoveDezezazudNs::String;
using VivedOzuzoveDezezazudNs::VersionNumber;

namespace reserved_area {
namespace {

// Pairs a board name, as spelled in the handover environment's "gel" entry, with its code.
struct BoardEntry {
    const char* name;
    uint32_t code;
};

// Searched in both directions by BoardCodeOf and BoardNameOf. Names and codes must stay unique,
// since the first match wins; a board absent here loads as BoardUnknown.
constexpr BoardEntry Boards[] = {
    {"GEL4710", BoardGel4710},   {"GEL4726a", BoardGel4726a}, {"GEL4733a", BoardGel4733a},
    {"GEL4741", BoardGel4741},   {"GEL4758", BoardGel4758},   {"GEL4762", BoardGel4762},
    {"PCBA2716", BoardPcba2716}, {"PCBA2723", BoardPcba2723}, {"PCBA2731", BoardPcba2731},
    {"PCBA2749", BoardPcba2749},
};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Reads and parses an INI file; false when it cannot be read or is invalid.
bool ReadIni(const char* path, IniDocument& document) {
    SharedPtr<BytesBuffer> buffer = FileUtilities::ReadFile(path);
    if (!buffer) {
        return false;
    }
    uint64_t position = 0;
    return IniDocument::Parse(*buffer, position, static_cast<uint64_t>(buffer->GetLength()), document);
}

// The value passes through int32_t and back. The MaxGain default 4294967295 therefore travels as
// -1 and comes out as 4294967295 again, so large values survive the round trip.
uint32_t GetUInt(const IniDocument& document, const char* section, const char* key, uint32_t defaultValue,
                 bool (*check)(uint32_t) = nullptr) {
    int32_t value = 0;
    IniDocument::GetCheckedUInt(document, section, key, static_cast<int32_t>(defaultValue), value, check);
    return static_cast<uint32_t>(value);
}

uint64_t GetULong(const IniDocument& document, const char* key, uint64_t defaultValue) {
    uint64_t value = 0;
    IniDocument::GetChainInfoULong(document, key, defaultValue, value);
    return value;
}

// Size is deduced from the destination array, so the bound handed on always matches the field.
template <std::size_t Size>
void GetText(const IniDocument& document, const char* section, const char* key, const char* defaultValue,
             char (&out)[Size]) {
    IniDocument::GetText(document, section, key, defaultValue, out, Size);
}

// Cuts the text to Size - 1 characters and always terminates it. The text must not be null,
// because strlen reads it.
template <std::size_t Size>
void CopyText(const char* text, char (&out)[Size]) {
    const std::size_t length = std::min(std::strlen(text), Size - 1);
    std::memcpy(out, text, length);
    out[length] = '\0';
}

// Accepts 0, 1, 2 and 4; 3 is the gap.
bool IsLensType(uint32_t value) { return value <= 2 || value == 4; }
bool IsNotZero(uint32_t value) { return value != 0; }
bool IsByte(uint32_t value) { return value <= 255; }
bool IsViewAngle(uint32_t value) { return value <= 3600; }
bool IsFocusDistance(uint32_t value) { return value <= 1000; }

// Fills the model part of info, with a default given for each key. The bounds are stored as read:
// no minimum is compared with its maximum here.
void LoadModel(const IniDocument& model, DeviceInformation& info) {
    GetText(model, "DeviceInfo", "ModelName", "638-205", info.modelName);
    GetText(model, "DeviceInfo", "OrderNumber", "518206471", info.orderNumber);
    GetText(model, "DeviceInfo", "SerialNumber", "123456789", info.serialNumber);
    GetText(model, "DeviceInfo", "Brand", "CORVANTIS", info.brand);
    GetText(model, "DeviceInfo", "PublicFamilyName", "", info.publicFamilyName);
    GetText(model, "DeviceInfo", "PublicModelName", "", info.publicModelName);
    GetText(model, "DeviceInfo", "PublicFamilyModelSeparator", ":", info.publicFamilyModelSeparator);
    info.numberOfBanks = GetUInt(model, "DeviceInfo", "NumberOfBanks", 32);
    info.minExposureTime = GetUInt(model, "DeviceInfo", "MinExposureTime", 0);
    info.maxExposureTime = GetUInt(model, "DeviceInfo", "MaxExposureTime", 500);
    info.minResponseTime = GetUInt(model, "DeviceInfo", "MinResponseTime", 10);
    info.maxResponseTime = GetUInt(model, "DeviceInfo", "MaxResponseTime", 300);
    info.minGain = GetUInt(model, "DeviceInfo", "MinGain", 1);
    info.maxGain = GetUInt(model, "DeviceInfo", "MaxGain", 4294967295u);
    info.fovRow = GetULong(model, "FovRow", 240);
    info.fovCol = GetULong(model, "FovCol", 320);

    ORK710_NS::TrainParameters& train = info.trainParameters;
    // One key feeds both axes, so x and y are equal after loading; the two augmentation settings
    // work the same way.
    train.xCellSize = train.yCellSize = GetULong(model, "CellSize", 40);
    train.xAugmentationStepCount = train.yAugmentationStepCount = GetULong(model, "AugmentationStepCount", 6);
    train.xAugmentationStep = train.yAugmentationStep = GetULong(model, "AugmentationStep", 10);
    train.pixelType = static_cast<int32_t>(GetUInt(model, "ChainInfo", "PixelType", 0));
    train.svmType = static_cast<int32_t>(GetUInt(model, "ChainInfo", "SvmType", 1));
    // The output comes before the default here, the reverse of GetUInt and GetText.
    IniDocument::GetChainInfoFloat(model, "Reg1", train.reg1, 0.02f);
    IniDocument::GetChainInfoFloat(model, "Reg2", train.reg2, 0.0f);
    IniDocument::GetChainInfoFloat(model, "PositiveWeight", train.positiveWeight, 1.0f);
    IniDocument::GetChainInfoFloat(model, "NegativeWeight", train.negativeWeight, 1.0f);
    train.kernelType = static_cast<int32_t>(GetUInt(model, "ChainInfo", "KernelType", 4));
}

void LoadNetwork(const IniDocument& network, DeviceInformation& info, InterfaceProbe hasInterface) {
    // A MAC text longer than its field is refused rather than cut into a
    // different, valid-looking address.
    char mac[DeviceInformation::TextSize] = {};
    // Read into a wider buffer first, so that the length test below sees more than the final field
    // could hold.
    GetText(network, "Network", "ProfinetIOMacAddress1", "000000000000", mac);
    // The strict comparison leaves room for the terminator. A refused text becomes empty, which
    // ParseMacAddress later rejects by its length, so the address is published as not valid.
    CopyText(std::strlen(mac) < DeviceInformation::MacTextSize ? mac : "", info.macAddressText);

    static const char* const Interfaces[3] = {"eth0", "eth1", "usb0"};
    for (int i = 0; i < 3; ++i) {
        // Emptied first, so a name from an earlier load cannot remain if nothing is written below.
        info.deviceNames[i][0] = '\0';
        const char* name = Interfaces[i];
        // An interface the probe finds offers its own name as the default, for example "eth0";
        // without a probe, or without the interface, the default is null.
        const bool present = hasInterface != nullptr && hasInterface(name);
        GetText(network, name, "deviceName", present ? name : nullptr, info.deviceNames[i]);
    }
}

// A missing entry still stores "1.0.0" but returns false, so the load as a whole is reported as
// failed while a usable version remains. The key is looked up in GlobalEntries, not in a named
// section.
bool LoadVersion(const IniDocument& version, DeviceInformation& info) {
    const auto found = version.GlobalEntries.find("PublicVersion");
    if (found == version.GlobalEntries.end()) {
        CopyText("1.0.0", info.publicVersion);
        return false;
    }
    CopyText(found->second.c_str(), info.publicVersion);
    return true;
}

// The checks bound the lens values to what the record can hold: displacement up to 255 fits its
// uint8_t, and a view angle up to 3600 fits its uint16_t. Changing a check means looking at the
// casts in Publish too.
void LoadCameraHead(const IniDocument& head, DeviceInformation& info) {
    info.sensorBoardId = GetUInt(head, "CameraHeadInfo", "SensorBoardId", 0);
    info.lensType = GetUInt(head, "LensInfo", "LensType", 4, IsLensType);
    info.focalLength = GetUInt(head, "LensInfo", "FocalLength", 7, IsNotZero);
    info.displacement = GetUInt(head, "LensInfo", "Displacement", 11, IsByte);
    info.horizontalViewAngle = GetUInt(head, "LensInfo", "HorizontalViewAngle", 383, IsViewAngle);
    info.minFocusDistance = GetUInt(head, "LensInfo", "MinFocusDistance", 40, IsFocusDistance);
    info.maxFocusDistance = GetUInt(head, "LensInfo", "MaxFocusDistance", 400, IsFocusDistance);
}

// Returns 0 to 15, or -1 for any other character, including the terminator.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// The published record.
struct Published {
    String boardName;
    String modelName;
    String publicFamilyName;
    String publicModelName;
    VersionNumber publicVersion;
    // All zero unless macAddressValid is true, because ParseMacAddress clears the bytes before it
    // parses.
    uint8_t macAddress[6] = {};
    bool macAddressValid = false;
    String orderNumber;
    String serialNumber;
    String brand;
    uint64_t numberOfBanks = 0;
    uint32_t minExposureTime = 0;
    uint32_t maxExposureTime = 0;
    uint32_t minResponseTime = 0;
    uint32_t maxResponseTime = 0;
    uint32_t minFocusDistance = 0;
    uint32_t maxFocusDistance = 0;
    uint32_t sensorBoardId = 0;
    uint32_t lensType = 0;
    // An index into the table of FocalLengthCodeOf, not millimetres. Before Publish it is 0, which
    // is also the code for 4 mm.
    int32_t focalLengthCode = 0;
    uint8_t displacement = 0;
    uint16_t horizontalViewAngle = 0;
    uint32_t minGain = 0;
    uint32_t maxGain = 0;
    uint64_t fovRow = 0;
    uint64_t fovCol = 0;
    ORK710_NS::TrainParameters trainParams;
    DeviceInformation::Map environment;
};

// Built on first use, so it does not depend on the initialisation order of other source files.
// Publish assigns into this same object, so references handed out by the accessors stay valid and
// show the new values after another Publish.
Published& Record() {
    static Published record;
    return record;
}

// Exact matches only: 4 gives 0, 12 gives 4, and 5 gives -1. The order of the table defines the
// codes, so inserting a length in the middle renumbers those after it.
int32_t FocalLengthCodeOf(uint32_t millimetres) {
    static constexpr uint32_t Lengths[] = {4, 6, 7, 9, 12, 16, 25, 35};
    for (int32_t code = 0; code < 8; ++code) {
        if (Lengths[code] == millimetres) {
            return code;
        }
    }
    return -1;
}

// A single unprintable character replaces the whole text. The emptiness test is needed because
// IsPrintable returns true for an empty string.
const char* PrintableOr(const char* text, const char* replacement) {
    return text[0] != '\0' && IsPrintable(text) ? text : replacement;
}

const char* NonEmptyOr(const char* text, const char* replacement) { return text[0] != '\0' ? text : replacement; }

}  // namespace
}  // namespace reserved_area

// Compares whole names with case: "PCBA2716" matches and "pcba2716" gives BoardUnknown, as does
// null.
uint32_t BoardCodeOf(const char* name) {
    if (name != nullptr) {
        for (const reserved_area::BoardEntry& board : reserved_area::Boards) {
            if (std::strcmp(board.name, name) == 0) {
                return board.code;
            }
        }
    }
    return BoardUnknown;
}

// Never returns null, so Publish can use the result directly as a fallback name.
const char* BoardNameOf(uint32_t code) {
    for (const reserved_area::BoardEntry& board : reserved_area::Boards) {
        if (board.code == code) {
            return board.name;
        }
    }
    return "Unknown";
}

// if_nametoindex returns 0 when no interface has that name, and real indexes start at 1.
bool SystemHasInterface(const char* name) { return ::if_nametoindex(name) != 0; }

// The cast matters: isprint is undefined for negative values, which bytes above 127 can be when
// char is signed. The result follows the current C locale.
bool IsPrintable(const char* text) {
    for (; *text != '\0'; ++text) {
        if (std::isprint(static_cast<unsigned char>(*text)) == 0) {
            return false;
        }
    }
    return true;
}

// Splits the buffer into key=value records, as in "gel=PCBA2716;gel_revision=2", which gives two
// entries. The text need not be zero-terminated, since length bounds it. Entries are added as they
// are read, so a false result can leave some behind; the caller should pass a map it can discard.
bool ParseHandoverEnvironment(const char* text, uint64_t length, DeviceInformation::Map& environment) {
    if (text == nullptr || length == 0) {
        return false;
    }
    // The explicit length 2 keeps the zero byte as a second separator; built from the literal
    // alone, the view would end at ';'.
    constexpr std::string_view Separators(";\0", 2);
    std::string key;
    std::string value;
    uint64_t position = 0;
    while (position < length) {
        while (position < length && reserved_area::IsBlank(text[position])) {
            ++position;
        }
        if (position >= length) {
            return false;  // a last record of blanks has no "="
        }
        char current = text[position];
        if (!IniDocument::ReadKeyValue(text, position, length, current, '#', Separators, true, key, value)) {
            return false;
        }
        // An empty value adds no entry and leaves an earlier one for the same key in place;
        // otherwise the last duplicate wins.
        if (!value.empty()) {
            environment[key] = value;
        }
        // Ending exactly at the last value is a success, and so is a single trailing separator:
        // the increment below then reaches length and the loop stops.
        if (position >= length) {
            break;
        }
        ++position;  // one separator; a second one starts a record without "="
    }
    return true;
}

// Takes 12 hex digits in a row, or 17 characters with one between the pairs. For
// "00:1A:2b:3C:4d:5E" the stride is 3, so the second byte comes from indexes 3 and 4: 1 * 16 + 10
// = 26.
bool ParseMacAddress(const char* text, uint8_t (&bytes)[6]) {
    std::memset(bytes, 0, sizeof bytes);
    const std::size_t length = text != nullptr ? std::strlen(text) : 0;
    if (length != 12 && length != 17) {
        return false;
    }
    const std::size_t stride = length == 12 ? 2 : 3;
    // Parsed into a local first, so a bad digit in a late pair leaves the output all zero rather
    // than half filled.
    uint8_t parsed[6];
    for (std::size_t i = 0; i < 6; ++i) {
        const int high = reserved_area::HexDigit(text[i * stride]);
        const int low = reserved_area::HexDigit(text[i * stride + 1]);
        if (high < 0 || low < 0) {
            return false;
        }
        parsed[i] = static_cast<uint8_t>(high * 16 + low);
    }
    std::memcpy(bytes, parsed, sizeof bytes);
    return true;
}

// Loads the sources in turn and carries on after a failure, so one missing file does not keep the
// others from loading. The result is true only if no step failed. A section whose file cannot be
// read keeps what info already held.
bool LoadReservedArea(DeviceInformation& info, InterfaceProbe hasInterface) {
    bool ok = true;

    SharedPtr<BytesBuffer> handover = FileUtilities::ReadFile(FilesPaths::HandoverEnvironmentFilePath());
    if (!handover) {
        ok = false;
    } else {
        // Parsed into a separate map and moved over only on success, so partial entries never
        // reach info. A file that is read but does not parse clears the old entries, while an
        // unreadable one leaves them.
        DeviceInformation::Map environment;
        if (ParseHandoverEnvironment(reinterpret_cast<const char*>(handover->UnderlyingBuffer()),
                                     static_cast<uint64_t>(handover->GetLength()), environment)) {
            info.environment = std::move(environment);
        } else {
            info.environment.clear();
            ok = false;
        }
    }

    IniDocument model;
    if (reserved_area::ReadIni(FilesPaths::ModelIniFilePath(), model)) {
        reserved_area::LoadModel(model, info);
    } else {
        ok = false;
    }

    // Must follow the handover step, whose map supplies the entry. A name outside the board table
    // gives BoardUnknown without failing the load; only an absent entry does that.
    const auto gel = info.environment.find("gel");
    if (gel != info.environment.end()) {
        info.gel.code = BoardCodeOf(gel->second.c_str());
        const auto revision = info.environment.find("gel_revision");
        // No revision entry means 1. Text without leading digits becomes 0, as strtol returns.
        info.gel.revision =
            revision != info.environment.end() ? static_cast<int32_t>(std::strtol(revision->second.c_str(), nullptr, 10))
                                               : 1;
    } else {
        ok = false;
    }

    IniDocument network;
    if (reserved_area::ReadIni(FilesPaths::NetworkIniFilePath(), network)) {
        reserved_area::LoadNetwork(network, info, hasInterface);
    } else {
        ok = false;
    }

    IniDocument version;
    // The short circuit keeps LoadVersion from running on a document that was not read, in which
    // case publicVersion is not given its "1.0.0" fallback here.
    if (!reserved_area::ReadIni(FilesPaths::VersionApplIniFilePath(), version) ||
        !reserved_area::LoadVersion(version, info)) {
        ok = false;
    }

    IniDocument head;
    if (reserved_area::ReadIni(FilesPaths::CameraHeadIniFilePath(), head)) {
        reserved_area::LoadCameraHead(head, info);
    } else {
        ok = false;
    }

    info.loaded = ok ? 1 : 0;
    return ok;
}

// Copies the loaded data into the shared record, substituting fallbacks and narrowing types on the
// way. It does not look at info.loaded, so a partly failed load is published as well.
// MakePlatformData and the accessors below see the values only after this.
void ReservedArea::Publish(const DeviceInformation& info) {
    reserved_area::Published& r = reserved_area::Record();
    const char* board = BoardNameOf(info.gel.code);
    r.boardName.Assign(board);
    r.modelName.Assign(reserved_area::NonEmptyOr(info.modelName, "Unknown"));
    // An empty public name falls back to the board name, which is "Unknown" for a code outside the
    // table.
    r.publicFamilyName.Assign(reserved_area::NonEmptyOr(info.publicFamilyName, board));
    r.publicModelName.Assign(reserved_area::NonEmptyOr(info.publicModelName, board));

    // Copied as into a fresh record: a version that is not valid leaves 0.0.0.
    VersionNumber version;
    version.FromString(info.publicVersion);
    // 0.0.0 is raised to 1.0.0, which also covers text that yields no version; 0.0.3 passes
    // unchanged because one part is non-zero.
    if (version.Major == 0 && version.Minor == 0 && version.Patch == 0) {
        version.Major = 1;
    }
    r.publicVersion.Major = 0;
    r.publicVersion.Minor = 0;
    r.publicVersion.Patch = 0;
    r.publicVersion.Build = -1;
    r.publicVersion.Suffix.Assign("");
    r.publicVersion.Assign(version);

    // One call sets both the bytes and the flag, so they always agree.
    r.macAddressValid = ParseMacAddress(info.macAddressText, r.macAddress);
    // Empty or unprintable text gets a fixed substitute, which for the order number differs from
    // the default in LoadModel.
    r.orderNumber.Assign(reserved_area::PrintableOr(info.orderNumber, "123456789"));
    r.serialNumber.Assign(reserved_area::PrintableOr(info.serialNumber, "Not Valid"));
    r.brand.Assign(reserved_area::PrintableOr(info.brand, "CORVANTIS"));
    r.numberOfBanks = info.numberOfBanks;
    r.minExposureTime = info.minExposureTime;
    r.maxExposureTime = info.maxExposureTime;
    r.minResponseTime = info.minResponseTime;
    r.maxResponseTime = info.maxResponseTime;
    r.minFocusDistance = info.minFocusDistance;
    r.maxFocusDistance = info.maxFocusDistance;
    r.sensorBoardId = info.sensorBoardId;
    // Values of 5 and above become 2, which guards against an info that did not pass through the
    // check in LoadCameraHead.
    r.lensType = info.lensType < 5 ? info.lensType : 2;
    r.focalLengthCode = reserved_area::FocalLengthCodeOf(info.focalLength);
    // The casts keep only the low bits, so they rely on the range checks made at loading: 255 is
    // kept, but 256 would become 0.
    r.displacement = static_cast<uint8_t>(info.displacement);
    r.horizontalViewAngle = static_cast<uint16_t>(info.horizontalViewAngle);
    r.minGain = info.minGain;
    r.maxGain = info.maxGain;
    r.fovRow = info.fovRow;
    r.fovCol = info.fovCol;
    r.trainParams = info.trainParameters;
    r.environment = info.environment;
}

// The accessors read the shared record directly. Until Publish has run they return its initial
// values: zeros, empty containers and an address marked not valid. Those returning references
// point into the record, so copy a value that must not change with a later Publish.
const String& ReservedArea::BoardName() { return reserved_area::Record().boardName; }
const String& ReservedArea::ModelName() { return reserved_area::Record().modelName; }
const String& ReservedArea::PublicFamilyName() { return reserved_area::Record().publicFamilyName; }
const String& ReservedArea::PublicModelName() { return reserved_area::Record().publicModelName; }
const VersionNumber& ReservedArea::PublicVersion() { return reserved_area::Record().publicVersion; }
// Returns a reference to the array, which keeps the length of 6 in the type. Check
// IsMacAddressValid first, as an address that failed to parse reads as six zero bytes.
const uint8_t (&ReservedArea::MacAddress())[6] { return reserved_area::Record().macAddress; }
bool ReservedArea::IsMacAddressValid() { return reserved_area::Record().macAddressValid; }
const String& ReservedArea::OrderNumber() { return reserved_area::Record().orderNumber; }
const String& ReservedArea::SerialNumber() { return reserved_area::Record().serialNumber; }
const String& ReservedArea::Brand() { return reserved_area::Record().brand; }
uint64_t ReservedArea::NumberOfBanks() { return reserved_area::Record().numberOfBanks; }
uint32_t ReservedArea::MinExposureTime() { return reserved_area::Record().minExposureTime; }
uint32_t ReservedArea::MaxExposureTime() { return reserved_area::Record().maxExposureTime; }
uint32_t ReservedArea::MinResponseTime() { return reserved_area::Record().minResponseTime; }
uint32_t ReservedArea::MaxResponseTime() { return reserved_area::Record().maxResponseTime; }
uint32_t ReservedArea::MinFocusDistance() { return reserved_area::Record().minFocusDistance; }
uint32_t ReservedArea::MaxFocusDistance() { return reserved_area::Record().maxFocusDistance; }
uint32_t ReservedArea::SensorBoardId() { return reserved_area::Record().sensorBoardId; }
uint32_t ReservedArea::LensType() { return reserved_area::Record().lensType; }
// Holds -1 when the loaded length is not in the table, so test for that before using it as an
// index.
int32_t ReservedArea::FocalLengthCode() { return reserved_area::Record().focalLengthCode; }
uint8_t ReservedArea::Displacement() { return reserved_area::Record().displacement; }
uint16_t ReservedArea::HorizontalViewAngle() { return reserved_area::Record().horizontalViewAngle; }
uint32_t ReservedArea::MinGain() { return reserved_area::Record().minGain; }
uint32_t ReservedArea::MaxGain() { return reserved_area::Record().maxGain; }
uint64_t ReservedArea::FovRow() { return reserved_area::Record().fovRow; }
uint64_t ReservedArea::FovCol() { return reserved_area::Record().fovCol; }
const ORK710_NS::TrainParameters& ReservedArea::TrainParams() { return reserved_area::Record().trainParams; }
// Holds only entries with a non-empty value, so a key given without one looks the same as a key
// that is absent.
const DeviceInformation::Map& ReservedArea::Environment() { return reserved_area::Record().environment; }
