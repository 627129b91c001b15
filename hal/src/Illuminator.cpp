// The illuminator's configuration and hardware information, the base
// illuminator over the two controllers, the dummy and the factory.
#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "HalDeviceAccess.hpp"
#include "HalDeviceNames.hpp"
#include "HalIMXIlluminator.hpp"
#include "HalRange.hpp"

namespace HalNs {

namespace Illuminator {

// Describes what an illuminator can do, picks and checks configurations against that description,
// and writes accepted ones to the illuminator and trigger controllers. Instance chooses the
// concrete class from the accessory's EEPROM, builds it and registers it. Build opens the two
// device nodes and must succeed before applyConfiguration is accepted. From there a configuration
// passes through CheckConfiguration and configureLowDevice to two ioctl requests. The current
// configuration and its validity flag are the shared state that decides whether the hardware is
// written at all.
extern const char* const ModeNames[ModeCount] = {"AlwaysOff",        "AlwaysOn",           "VeryHighPowerStrobed",
                                                 "HighPowerStrobed", "MediumPowerStrobed", "ContinuousHighPower"};
// These tables are indexed by the enum values and their strings are XML element names, so the
// order must follow the enum and a changed string changes the path ReadXml looks up. The extern is
// needed because a const object at namespace scope is otherwise local to its file.
extern const char* const GroupNames[GroupCount] = {"NoGroup",      "SingleGroup",    "PeripheralGroup",
                                                   "CentralGroup", "PolarizedGroup", "NonPolarizedGroup",
                                                   "DiffusedGroup"};
// The last two entries have the same text, so a name does not identify a chain uniquely.
extern const char* const ChainNames[NamedChainCount] = {
    "SingleChain",     "TopChain",           "BottomChain",       "LeftChain",        "RightChain",
    "TopLeftChain",    "TopRightChain",      "BottomLeftChain",   "BottomRightChain", "CentralChain",
    "PeripheralChain", "EvenAlternateChain", "OddAlternateChain", "Unknown",          "Unknown"};

// A configuration of another type gives a null cast and compares as different.
bool Configuration::Equals(const HalNs::Configuration& other) const {
    const auto* o = dynamic_cast<const Configuration*>(&other);
    return o != nullptr && o->Mode == Mode && o->Role == Role && o->Period == Period && o->Group == Group &&
           o->ChainsMask == ChainsMask;
}

namespace illuminator {
namespace {

// On failure the caller's string keeps its former value.
bool readText(_xmlXPathContext* context, _xmlNode* node, const char* path, std::string& value) {
    char text[256];
    if (!ReadXmlText(context, node, path, text, sizeof text)) {
        return false;
    }
    value = text;
    return true;
}

bool readByte(_xmlXPathContext* context, _xmlNode* node, const char* path, uint8_t& value) {
    char text[32];
    if (!ReadXmlText(context, node, path, text, sizeof text)) {
        return false;
    }
    unsigned char parsed = 0;
    char tail = 0;
    // The trailing %c catches leftover characters: a clean number converts one item, while "12a"
    // converts two and is refused. "0x1F" matches the first form and gives 31; "12" fails there
    // and matches the decimal form. The value is written only on success.
    if (std::sscanf(text, "0x%hhx%c", &parsed, &tail) == 1 || std::sscanf(text, "%hhu%c", &parsed, &tail) == 1) {
        value = parsed;
        return true;
    }
    return false;
}

}  // namespace
}  // namespace illuminator

// Returns false if the base part, a mode's Valid or Period, or a group's two fields cannot be
// read, but still goes on through the rest. RolesMask and the fields after the groups are
// optional: their results are ignored.
bool HardwareInfo::ReadXml(_xmlXPathContext* context, _xmlNode* node) {
    using namespace illuminator;
    bool ok = HalNs::HardwareInfo::ReadXml(context, node);
    // Cleared up front so that no mode stays valid from before this read.
    for (ModeInfo& mode : Modes) {
        mode.Valid = false;
    }
    for (uint32_t i = 0; i < ModeCount; ++i) {
        const std::string base = std::string("./Modes/") + ModeNames[i];
        RangeU32 period;
        // The read stands to the left of && so that it runs even when ok is already false;
        // swapped, the first failure would stop the later fields from being read.
        ok = ReadXmlBool(context, node, (base + "/Valid").c_str(), Modes[i].Valid) && ok;
        if (period.ReadXml(context, node, (base + "/Period").c_str())) {
            Modes[i].Period = {period.Min, period.Max, period.Step};
        } else {
            ok = false;
        }
        ReadXmlNumber(context, node, (base + "/RolesMask").c_str(), Modes[i].RolesMask);
    }
    for (uint32_t i = 0; i < GroupCount; ++i) {
        const std::string base = std::string("./Groups/") + GroupNames[i];
        ok = ReadXmlBool(context, node, (base + "/Valid").c_str(), Groups[i].Valid) && ok;
        ok = ReadXmlNumber(context, node, (base + "/LedChainsMask").c_str(), Groups[i].LedChainsMask) && ok;
    }
    readText(context, node, "./PartNumber", PartNumber);
    readText(context, node, "./ModelName", ModelName);
    readText(context, node, "./PublicModelName", PublicModelName);
    readText(context, node, "./SerialNumber", SerialNumber);
    readText(context, node, "./ModelRelease", ModelRelease);
    readByte(context, node, "./PhotobiologicalRisk", PhotobiologicalRisk);
    ReadXmlBool(context, node, "./IsGreenSpotPresent", IsGreenSpotPresent);
    ReadXmlBool(context, node, "./IsRedSpotPresent", IsRedSpotPresent);
    ReadXmlBool(context, node, "./IsLaserAimingPresent", IsLaserAimingPresent);
    ReadXmlBool(context, node, "./IsBuzzerPresent", IsBuzzerPresent);
    ReadXmlBool(context, node, "./IsFocusingSystemPresent", IsFocusingSystemPresent);
    ReadXmlBool(context, node, "./IsFeedback360Present", IsFeedback360Present);
    ReadXmlBool(context, node, "./IsTofPresent", IsTofPresent);
    ReadXmlNumber(context, node, "./StructureKey", StructureKey);
    return ok;
}

// Takes the first valid mode with its shortest period, role 0, and the first valid group in the
// order of preference below. With no valid mode, Mode and Period keep what the Configuration
// constructor gave them; with no valid group, NoGroup stays.
Configuration DefaultConfiguration(const HardwareInfo& hardwareInfo) {
    Configuration configuration;
    for (uint32_t mode = 0; mode < ModeCount; ++mode) {
        if (hardwareInfo.Modes[mode].Valid) {
            configuration.Mode = mode;
            configuration.Period = hardwareInfo.Modes[mode].Period.Min;
            break;
        }
    }
    configuration.Role = 0;
    configuration.Group = NoGroup;
    for (LedGroupEnum group :
         {SingleGroup, CentralGroup, NonPolarizedGroup, PolarizedGroup, PeripheralGroup, DiffusedGroup}) {
        if (hardwareInfo.Groups[group].Valid) {
            configuration.Group = group;
            break;
        }
    }
    // Starts with the full set of chains the chosen group allows, which passes the subset test in
    // IsConfigurationAllowed.
    configuration.ChainsMask = hardwareInfo.Groups[configuration.Group].LedChainsMask;
    return configuration;
}

// The index checks come before the table accesses they guard, so Mode and Group may hold any
// number when this is called.
bool IsConfigurationAllowed(const HardwareInfo* hardwareInfo, const Configuration* configuration) {
    if (hardwareInfo == nullptr || configuration == nullptr) {
        return false;
    }
    const Configuration& c = *configuration;
    if (c.Mode >= ModeCount || !hardwareInfo->Modes[c.Mode].Valid) {
        return false;
    }
    const HardwareInfo::ModeInfo& mode = hardwareInfo->Modes[c.Mode];
    // Bit n of RolesMask permits role n: a mask of 5 admits roles 0 and 2 and refuses 1. The limit
    // of 2 is tested first and also keeps the shift in range.
    if (c.Role > 2 || ((mode.RolesMask >> c.Role) & 1u) == 0) {
        return false;
    }
    if (c.Period < mode.Period.Min || c.Period > mode.Period.Max) {
        return false;
    }
    // As an unsigned number a negative group becomes very large and fails the range test.
    const uint32_t group = static_cast<uint32_t>(c.Group);
    if (group >= GroupCount || !hardwareInfo->Groups[group].Valid) {
        return false;
    }
    // The requested chains must be a subset of the group's. With a group mask of 0x6, a request
    // for 0x4 leaves 0 and passes, while 0x5 leaves 0x1 and is refused. An empty request passes
    // too.
    return (c.ChainsMask & ~hardwareInfo->Groups[group].LedChainsMask) == 0;
}

}  // namespace Illuminator

namespace IMX {

// Usable only inside members, since it reads name_ and function(). The ## drops the comma when no
// further arguments are given.
#define ILL_ERROR(format, ...) HAL_LOG_ERROR("[%s:%d] " format, name_, function(), ##__VA_ARGS__)

// Gives DefaultConfiguration a valid mode to find even before the tables are filled.
Illuminator::HardwareInfo::HardwareInfo() { Modes[HalNs::Illuminator::AlwaysOff].Valid = true; }

Illuminator::HardwareInfo::HardwareInfo(FunctionEnum function) : HardwareInfo() { Function = function; }

// Computes the default configuration from hardwareInfo, so its mode and group tables should be
// filled before construction. wellInstanced_ is set last, as the sign that the constructor ran to
// its end; Instance tests it.
Illuminator::Illuminator(HardwareInfo* hardwareInfo, int32_t modelId, IMXContext* context)
    : BaseIlluminator(hardwareInfo), context_(context), modelId_(modelId) {
    if (hardwareInfo == nullptr) {
        RaiseConditionViolation("hardwareInfo_ != nullptr", __FILE__, __LINE__);
    }
    if (!check(hardwareInfo->Function)) {
        RaiseConditionViolation("check(hardwareInfo_->Function) == true", __FILE__, __LINE__);
    }
    modelVariant_ = context != nullptr ? context->GetPlatformData().ModelVariant : 0;
    resetDefaultConfiguration();
    wellInstanced_ = true;
}

// A negative descriptor means the node was not opened, which is the case after a Build that failed
// early.
Illuminator::~Illuminator() {
    for (int fd : {illuminatorFd_, triggerFd_}) {
        if (fd >= 0) {
            DeviceAccess::Close(fd);
        }
    }
}

bool Illuminator::check(FunctionEnum function) {
    if (function == ILLUMINATOR_0 || function == ILLUMINATOR_1) {
        return true;
    }
    HAL_LOG_ERROR("hardwareInfo->Function unknown!");
    return false;
}

// Changes the software's record only; nothing is sent to the controllers.
void Illuminator::resetDefaultConfiguration() {
    defaultConfiguration_ = HalNs::Illuminator::DefaultConfiguration(*hardwareInfo_);
    currentConfiguration_ = defaultConfiguration_;
}

// Descriptors already open are kept. If the second node fails, the first stays open, and another
// call to Build tries just the missing one; the destructor closes what is left.
bool Illuminator::openLowDevice() {
    const std::string index = std::to_string(imxHardwareInfo().DeviceIndex);
    struct Node {
        std::string path;
        int* fd;
    } nodes[] = {{IlluminatorNode + index, &illuminatorFd_}, {TriggerNode + index, &triggerFd_}};
    for (Node& node : nodes) {
        if (*node.fd >= 0) {
            continue;
        }
        *node.fd = DeviceAccess::Open(node.path, O_RDWR | O_CLOEXEC);
        if (*node.fd < 0) {
            ILL_ERROR("failed to open %s!", node.path.c_str());
            return false;
        }
    }
    return true;
}

// A second call after success does nothing. The default configuration must itself be allowed by
// the hardware tables, or the device is not marked as built.
bool Illuminator::Build() {
    if (built_) {
        return true;
    }
    if (!openLowDevice()) {
        ILL_ERROR("openLowDevice() error!");
        return false;
    }
    if (!CheckConfiguration(&defaultConfiguration_)) {
        ILL_ERROR("Base build failed!");
        return false;
    }
    built_ = true;
    return true;
}

bool Illuminator::CheckConfiguration(const HalNs::Illuminator::Configuration* configuration) {
    return HalNs::Illuminator::IsConfigurationAllowed(hardwareInfo_, configuration);
}

bool Illuminator::applyConfiguration(const HalNs::Configuration* configuration, bool force) {
    const auto* wanted = dynamic_cast<const HalNs::Illuminator::Configuration*>(configuration);
    if (!built_) {
        ILL_ERROR("<applyConfiguration> Device not built!");
        return false;
    }
    if (wanted == nullptr || !CheckConfiguration(wanted)) {
        HAL_LOG_ERROR("Configuration wrong!");
        return false;
    }
    // Equals also compares group and chains, so a change in those alone still goes on, although
    // configureLowDevice may then find nothing to send.
    if (configurationValid_ && wanted->Equals(currentConfiguration_)) {
        return true;
    }
    // After a failed apply the hardware may hold part of the refused
    // configuration: the current one no longer says what it holds, so all
    // of the next one is written.
    const bool rewrite = force || !configurationValid_;
    // Cleared before the attempt, so that a failure leaves it false and the next call cannot take
    // the shortcut above.
    configurationValid_ = false;
    if (!localApplyConfiguration(*wanted, rewrite)) {
        HAL_LOG_ERROR("applyNewConfiguration() error!");
        return false;
    }
    currentConfiguration_ = *wanted;
    configurationValid_ = true;
    return true;
}

bool Illuminator::localApplyConfiguration(const HalNs::Illuminator::Configuration& configuration, bool force) {
    if (!configureLowDevice(configuration, force)) {
        HAL_LOG_ERROR("<%s: %d> configureLowDevice() error!", name_, function());
        return false;
    }
    return true;
}

// For callers that do not need to know whether the controllers were written.
bool Illuminator::configureLowDevice(const HalNs::Illuminator::Configuration& configuration, bool force) {
    bool changed = false;
    return configureLowDevice(configuration, force, changed);
}

// The name serves the log message alone. A negative or otherwise failing descriptor shows up here
// as a nonzero ioctl result.
bool Illuminator::sendRequest(int fd, unsigned long request, void* record, const char* name) {
    if (DeviceAccess::Ioctl(fd, request, record) != 0) {
        HAL_LOG_ERROR("%s failed: %s", name, std::strerror(errno));
        return false;
    }
    return true;
}

// Sends the illuminator record first and the trigger record second. changed becomes true once both
// are accepted; it stays false when nothing had to be sent and when a step fails.
bool Illuminator::configureLowDevice(const HalNs::Illuminator::Configuration& configuration, bool force,
                                     bool& changed) {
    changed = false;
    const HalNs::Illuminator::Configuration& current = currentConfiguration_;
    // Group and chains are the LED files' business, not the controllers'.
    if (!force && configuration.Mode == current.Mode && configuration.Role == current.Role &&
        configuration.Period == current.Period) {
        return true;
    }
    IllControllerConfig illuminator;
    TrigControllerConfig trigger;
    // Set before the conversion because convertConfiguration carries Kind over while it clears the
    // rest of the record.
    trigger.Kind = 2;
    if (!convertConfiguration(configuration, illuminator, trigger)) {
        HAL_LOG_ERROR("failed to convert configuration");
        return false;
    }
    if (!sendRequest(illuminatorFd_, ILL_CONTROLLER_IOCTL_CONFIGURE, &illuminator, "ILL_CONTROLLER_IOCTL_CONFIGURE")) {
        return false;
    }
    // Stored right after its own request, so if the trigger request then fails, this still matches
    // what the illuminator controller accepted. applyConfiguration has marked the state invalid by
    // then, and the next apply sends both records again.
    lastIllConfig_ = illuminator;
    if (!sendRequest(triggerFd_, TRIG_CONTROLLER_IOCTL_CONFIGURE, &trigger, "TRIG_CONTROLLER_IOCTL_CONFIGURE")) {
        return false;
    }
    // Only the first 28 bytes matter; the reserved tail is zero in every record.
    lastTrigConfig_ = trigger;
    changed = true;
    controllersChanged();
    return true;
}

// This version ignores the configuration and yields the same records each time: a default
// illuminator record, and a trigger record with Time 2 and the caller's Kind.
bool Illuminator::convertConfiguration(const HalNs::Illuminator::Configuration& configuration,
                                       IllControllerConfig& illuminator, TrigControllerConfig& trigger) {
    (void)configuration;
    illuminator = IllControllerConfig{};
    const uint8_t kind = trigger.Kind;
    trigger = TrigControllerConfig{};
    trigger.Kind = kind;
    trigger.Time = 2;
    return true;
}

// Returns false and leaves value untouched, so callers must test the result before using it.
bool Illuminator::GetAccessoryValue1(int32_t& value) {
    (void)value;
    return false;
}

bool Illuminator::GetAccessoryValue2(int32_t& value) {
    (void)value;
    return false;
}

// Wipes both tables, then allows one mode and one group. The default that follows is AlwaysOff,
// period 10, role 0 and NoGroup, and it passes IsConfigurationAllowed: 10 is the lower bound, and
// roles mask 1 has bit 0 set.
void Illuminator_Dummy::FillHardwareInfo(HardwareInfo& hardwareInfo, int32_t modelId) {
    for (auto& mode : hardwareInfo.Modes) {
        mode = {false, {0, 0, 0}, 0};
    }
    for (auto& group : hardwareInfo.Groups) {
        group = {false, 0};
    }
    hardwareInfo.Modes[HalNs::Illuminator::AlwaysOff] = {true, {10, 1000000, 1}, 1};
    hardwareInfo.Groups[HalNs::Illuminator::NoGroup] = {true, 1u << HalNs::Illuminator::SingleChain};
    hardwareInfo.PhotobiologicalRisk = 0;
    hardwareInfo.DescriptorKind = 0;
    hardwareInfo.StructureKey = 1;
    hardwareInfo.ModelId = modelId;
}

bool Illuminator_Dummy::Build() {
    if (!wellInstanced_) {
        HAL_LOG_ERROR("wellInstanced_ == false!");
        return false;
    }
    // Recomputed so that the check in Illuminator::Build sees a default that matches the tables as
    // they are now.
    resetDefaultConfiguration();
    if (!Illuminator::Build()) {
        HAL_LOG_ERROR("Illuminator::Build() error!");
        return false;
    }
    return true;
}

namespace illuminator {
namespace {

// The first bytes of the model field, as the factory tests them.
bool eepromModelContains(const char* path, uint32_t offset, const char* text) {
    const int fd = DeviceAccess::Open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    // Six bytes are enough for both searched texts. "BRV715" fills them and so must start the
    // field, while "QN-47" may also start at its second byte.
    char bytes[6] = {};
    ssize_t got = -1;
    if (DeviceAccess::Seek(fd, static_cast<off_t>(offset), SEEK_SET) == static_cast<off_t>(offset)) {
        got = DeviceAccess::Read(fd, bytes, sizeof bytes);
    }
    DeviceAccess::Close(fd);
    // A failed seek or read leaves got at -1 and counts as no match; a short read is searched in
    // the bytes it returned.
    return got > 0 && std::string(bytes, static_cast<size_t>(got)).find(text) != std::string::npos;
}

// Tests only that the path can be opened; its content is not read.
bool readable(const char* path) {
    const int fd = DeviceAccess::Open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    DeviceAccess::Close(fd);
    return true;
}

}  // namespace
}  // namespace illuminator

// Model id -2 means that neither EEPROM could be opened, and the dummy is registered without a
// warning. Id -1 means that at least one could be opened but no known model was found, which gives
// the dummy and a warning.
bool Illuminator::Instance(IMXContext& context) {
    using namespace illuminator;
    if (!context.IsFunctionAvailable(ILLUMINATOR_0)) {
        return true;
    }
    auto* hardwareInfo = new HardwareInfo(ILLUMINATOR_0);
    if (!check(hardwareInfo->Function)) {
        HAL_LOG_ERROR("check(hardwareInfo) error!");
        context.RaiseError(ILLUMINATOR_0, "Creation failed!");
        // No illuminator holds the hardware information yet, so it is deleted by hand; later
        // failures delete the illuminator instead.
        delete hardwareInfo;
        return false;
    }
    Illuminator* illuminator = nullptr;
    if (!readable(Qn47xEepromPath) && !readable(Brv715EepromPath)) {
        Illuminator_Dummy::FillHardwareInfo(*hardwareInfo, -2);
        illuminator = new Illuminator_Dummy(hardwareInfo, -2, &context);
    } else if (eepromModelContains(Qn47xEepromPath, Qn47xEepromLayout.ModelName.Offset, "QN-47")) {
        illuminator = new Illuminator_Qn47x(hardwareInfo, &context);
    } else if (eepromModelContains(Brv715EepromPath, Brv715EepromLayout.ModelName.Offset, "BRV715")) {
        illuminator = new Illuminator_QnBrv715(hardwareInfo, &context);
    } else {
        Illuminator_Dummy::FillHardwareInfo(*hardwareInfo, -1);
        illuminator = new Illuminator_Dummy(hardwareInfo, -1, &context);
    }
    if (!illuminator->IsWellInstanced()) {
        delete illuminator;
        context.RaiseError(ILLUMINATOR_0, "Creation failed!");
        return false;
    }
    if (!illuminator->Build()) {
        context.RaiseError(ILLUMINATOR_0, "Building failed!");
        delete illuminator;
        return false;
    }
    // An accessory the camera does not know leaves it without light but
    // working: the dummy serves, and start-up goes on.
    if (illuminator->ModelId() == -1) {
        context.RaiseWarning(ILLUMINATOR_0, "Illuminator not recognized");
    }
    return context.RegisterDevice(ILLUMINATOR_0, illuminator);
}

}  // namespace IMX

}  // namespace HalNs

#undef ILL_ERROR
