// Illuminators: the illumination modes, LED groups and chains, the
// configuration a client asks for, the hardware information that lists what
// an accessory supports, and the illuminator interface.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "HalDevice.hpp"

namespace HalNs {

namespace Illuminator {

// Index of an illumination mode; the names are those of the hardware description.
enum IlluminationMode : uint32_t {
    AlwaysOff = 0,
    AlwaysOn = 1,
    VeryHighPowerStrobed = 2,
    HighPowerStrobed = 3,
    MediumPowerStrobed = 4,
    ContinuousHighPower = 5,
};
inline constexpr uint32_t ModeCount = 6;

enum LedGroupEnum : int32_t {
    NoGroup = 0,
    SingleGroup = 1,
    PeripheralGroup = 2,
    CentralGroup = 3,
    PolarizedGroup = 4,
    NonPolarizedGroup = 5,
    DiffusedGroup = 6,
};
inline constexpr uint32_t GroupCount = 7;

// Bit n of a chain mask selects chain n; bits 13 and 14 have no name.
enum LedChain : uint32_t {
    SingleChain = 0,
    TopChain = 1,
    BottomChain = 2,
    LeftChain = 3,
    RightChain = 4,
    TopLeftChain = 5,
    TopRightChain = 6,
    BottomLeftChain = 7,
    BottomRightChain = 8,
    CentralChain = 9,
    PeripheralChain = 10,
    EvenAlternateChain = 11,
    OddAlternateChain = 12,
};

class Configuration : public HalNs::Configuration {
public:
    Configuration() = default;
    Configuration(uint32_t mode, uint32_t role, uint32_t period, LedGroupEnum group, uint32_t chainsMask)
        : Mode(mode), Role(role), Period(period), Group(group), ChainsMask(chainsMask) {}
    bool Equals(const HalNs::Configuration& other) const override;

    uint32_t Mode = AlwaysOff;
    uint32_t Role = 0;     // 0 to 2, allowed by the mode's RolesMask
    uint32_t Period = 0;   // lighting time, bounded by the mode's Period range
    LedGroupEnum Group = NoGroup;
    uint32_t ChainsMask = 0;   // a subset of the group's LedChainsMask
};

class HardwareInfo : public HalNs::HardwareInfo {
public:
    struct PeriodRange {
        uint32_t Min = 1;
        uint32_t Max = 2147483647;
        uint32_t Step = 1;
    };
    struct ModeInfo {
        bool Valid = false;
        PeriodRange Period;
        uint32_t RolesMask = 1;
    };
    struct GroupInfo {
        bool Valid = false;
        uint32_t LedChainsMask = 0;
    };

    HardwareInfo() = default;
    explicit HardwareInfo(FunctionEnum function) : HalNs::HardwareInfo(function) {}

    bool ReadXml(_xmlXPathContext* context, _xmlNode* node) override;

    ModeInfo Modes[ModeCount];
    GroupInfo Groups[GroupCount];
    std::string PartNumber = "Unknown";
    std::string ModelName = "Unknown";
    std::string PublicModelName = "Unknown";
    std::string SerialNumber = "Unknown";
    std::string ModelRelease = "Unknown";
    uint8_t PhotobiologicalRisk = 0;
    bool IsGreenSpotPresent = false;
    bool IsRedSpotPresent = false;
    bool IsLaserAimingPresent = false;
    bool IsBuzzerPresent = false;
    bool IsFocusingSystemPresent = false;
    bool IsFeedback360Present = false;
    bool IsTofPresent = false;
    uint32_t DescriptorKind = 0;
    uint32_t StructureKey = 0;
    std::vector<std::string> Texts;   // empty for every illuminator here
};

// The names of the modes and groups, as the hardware description writes them.
extern const char* const ModeNames[ModeCount];
extern const char* const GroupNames[GroupCount];

// The first valid mode at its shortest period, role 0, and the first valid
// group of SingleGroup, CentralGroup, NonPolarizedGroup, PolarizedGroup,
// PeripheralGroup, DiffusedGroup (else NoGroup) with all its chains.
Configuration DefaultConfiguration(const HardwareInfo& hardwareInfo);

// The configuration's test against the hardware information.
bool IsConfigurationAllowed(const HardwareInfo* hardwareInfo, const Configuration* configuration);

}  // namespace Illuminator

class IIlluminator : public virtual IConfigurableDevice<Illuminator::Configuration, Illuminator::HardwareInfo> {
public:
    virtual float GetFloatValue() = 0;
    // Preparatory acquisitions the illuminator still asks for.
    virtual uint32_t GetAcquisitionStep() = 0;
    virtual int32_t GetModelCode() = 0;
    virtual bool SetModelCode(int32_t code) = 0;
};

class BaseIlluminator : public ConfigurableDevice<Illuminator::Configuration, Illuminator::HardwareInfo,
                                                  Illuminator::HardwareInfo>,
                        public virtual IIlluminator {
public:
    explicit BaseIlluminator(Illuminator::HardwareInfo* hardwareInfo) : ConfigurableDevice(hardwareInfo) {}
};

}  // namespace HalNs
