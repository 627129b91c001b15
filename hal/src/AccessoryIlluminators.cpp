// The accessory illuminators with an EEPROM: the QN-47x family and the
// BRV715. On top of the controllers they switch LED chains through LED-class
// brightness files and set the drive current through DAC files.
#include <fcntl.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>

#include "HalDeviceAccess.hpp"
#include "HalIMXIlluminator.hpp"
#include "HalSensor.hpp"

namespace HalNs::IMX {

namespace accessory_illuminators {
namespace {

using namespace HalNs::Illuminator;

// A controller time from a computed value: truncated toward zero, and held
// to the record's range (a group factor above one makes a dark time negative).
uint32_t toUnsigned(double value) {
    // The negated comparison also catches NaN, which would fail a plain "value <= 0" test.
    // Converting a negative, NaN or oversized double to uint32_t is undefined in C++, so both ends
    // are handled before the cast.
    if (!(value > 0.0)) {
        return 0;
    }
    return value >= 4294967295.0 ? UINT32_MAX : static_cast<uint32_t>(value);
}

std::string orUnknown(const std::string& text) { return text.empty() ? "Unknown" : text; }

// Texts as the accessory's EEPROM gives them.
void fillTexts(Illuminator::HardwareInfo& info, const EEPromData& eeprom) {
    info.PartNumber = orUnknown(eeprom.partNumber);
    info.ModelName = orUnknown(eeprom.modelName);
    // Two fallbacks in order: an empty public name takes the model name, and only if that is empty
    // too does the text become "Unknown".
    info.PublicModelName = orUnknown(eeprom.publicModelName.empty() ? eeprom.modelName : eeprom.publicModelName);
    info.SerialNumber = orUnknown(eeprom.serialNumber);
    info.ModelRelease = orUnknown(eeprom.modelRelease);
}

// Disables every entry first, so the fill functions only have to switch on what a model offers and
// nothing from an earlier content of the record remains enabled.
void clearModesAndGroups(Illuminator::HardwareInfo& info) {
    for (auto& mode : info.Modes) {
        mode = {false, {0, 0, 0}, 0};
    }
    for (auto& group : info.Groups) {
        group = {false, 0};
    }
}

// n must stay below 32, since a shift by the full width of the mask is undefined.
bool bit(uint32_t mask, uint32_t n) { return ((mask >> n) & 1u) != 0; }

}  // namespace
}  // namespace accessory_illuminators

// Takes ownership of the record object the derived class made and fills it from the EEPROM here,
// before a derived constructor body runs. Those bodies rely on this: they already pick chains,
// DACs and texts by the model name. The pointer is dereferenced at once and must not be null.
Illuminator_Qn::Illuminator_Qn(HardwareInfo* hardwareInfo, int32_t modelId, IMXContext* context,
                               const char* eepromPath, const EepromLayout& layout, std::unique_ptr<EEPromData> eeprom)
    : Illuminator(hardwareInfo, modelId, context), eepromPath_(eepromPath), eeprom_(std::move(eeprom)) {
    readIlluminatorEeprom(eepromPath, layout, *eeprom_);
    // Copies as many bytes as the member holds, so the array in the EEPROM record must be at least
    // that large. The factors are millionths: 500000 stands for 0.5.
    std::memcpy(groupFactor_, eeprom_->groupFactor, sizeof groupFactor_);
    modelCode_ = eeprom_->modelCode;
}

// Returns false and leaves value untouched when the EEPROM record does not carry the entry, so the
// caller must test the result before using it.
bool Illuminator_Qn::GetAccessoryValue1(int32_t& value) {
    if (!eeprom_->accessoryValue1.Present) {
        return false;
    }
    value = eeprom_->accessoryValue1.Value;
    return true;
}

bool Illuminator_Qn::GetAccessoryValue2(int32_t& value) {
    if (!eeprom_->accessoryValue2.Present) {
        return false;
    }
    value = eeprom_->accessoryValue2.Value;
    return true;
}

// The drive current goes to zero before the base class builds, so the chains are not driven with a
// leftover current meanwhile. An accessory without DAC files passes that step with no effect. The
// accessory's own step comes last, after the base build has succeeded.
bool Illuminator_Qn::Build() {
    if (!wellInstanced_) {
        HAL_LOG_ERROR("wellInstanced_ == false!");
        return false;
    }
    setLedChainsCurrent(0);
    resetDefaultConfiguration();
    if (!Illuminator::Build()) {
        HAL_LOG_ERROR("Illuminator::Build() error!");
        return false;
    }
    if (!buildAccessory()) {
        // The base build has succeeded by now, so the mark is cleared to keep a half-built
        // illuminator from counting as built.
        built_ = false;
        return false;
    }
    return true;
}

bool Illuminator_Qn::writeSysfsText(const std::string& path, const std::string& text) {
    const int fd = DeviceAccess::Open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return text.empty();
    }
    // A short write counts as a failure, because a sysfs attribute takes each write as one whole
    // value.
    const bool written = DeviceAccess::Write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    DeviceAccess::Close(fd);
    return written;
}

// Writes the same decimal text to every DAC. A DAC that fails is logged and the loop goes on, so
// the others still receive the new current; one failure is enough for the result false. With no
// DAC files the result is true.
bool Illuminator_Qn::setLedChainsCurrent(uint32_t current) {
    const std::string text = std::to_string(current);
    bool ok = true;
    for (const std::string& path : dacFiles_) {
        const int fd = DeviceAccess::Open(path, O_WRONLY | O_CLOEXEC);
        if (fd < 0) {
            HAL_LOG_ERROR("failed to open %s", path.c_str());
            ok = false;
            continue;
        }
        if (DeviceAccess::Write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
            HAL_LOG_ERROR("failed write to %s", path.c_str());
            ok = false;
        }
        if (DeviceAccess::Close(fd) != 0) {
            HAL_LOG_ERROR("failed to close %s", path.c_str());
            ok = false;
        }
    }
    return ok;
}

// The brightness files work inverted here: "255" turns a chain off, and setLedGroupAndChains
// writes "0" to turn one on.
void Illuminator_Qn::switchAllChainsOff() {
    for (const std::string& path : ledFiles_) {
        writeSysfsText(path, "255");
    }
}

// Default for an accessory without switchable chains: any group and mask is accepted and nothing
// is written.
bool Illuminator_Qn::setLedGroupAndChains(HalNs::Illuminator::LedGroupEnum group, uint32_t chainsMask) {
    (void)group;
    (void)chainsMask;
    return true;
}

// Applies only what differs from the current configuration, or everything when forced, in the
// order current, chains, controllers. A failed current or chain step does not stop the later ones
// but makes the result false; a failed controller step ends the call at once.
bool Illuminator_Qn::localApplyConfiguration(const HalNs::Illuminator::Configuration& configuration, bool force) {
    using namespace HalNs::Illuminator;
    // A reference, not a copy: currentConfiguration_ must still hold the old settings while the
    // comparisons below run.
    const HalNs::Illuminator::Configuration& previous = currentConfiguration_;
    bool result = true;
    if (!dacFiles_.empty() && (force || configuration.Mode != previous.Mode)) {
        // The choice does not follow the mode names: HighPowerStrobed and MediumPowerStrobed take
        // the continuous current, while ContinuousHighPower falls to the strobed current along
        // with VeryHighPowerStrobed.
        const bool continuous = configuration.Mode == AlwaysOn || configuration.Mode == HighPowerStrobed ||
                                configuration.Mode == MediumPowerStrobed;
        result = setLedChainsCurrent(continuous ? eeprom_->continuousCurrent : eeprom_->strobedCurrent);
    }
    if (force || configuration.Group != previous.Group || configuration.ChainsMask != previous.ChainsMask) {
        // The call stands left of the && so that the chains are switched even when setting the
        // current has failed.
        result = setLedGroupAndChains(configuration.Group, configuration.ChainsMask) && result;
    }
    if (!configureLowDevice(configuration, force)) {
        HAL_LOG_ERROR("<%s: %d> configureLowDevice() error!", name_, function());
        return false;
    }
    return result;
}

Illuminator_Qn47x::Illuminator_Qn47x(HardwareInfo* hardwareInfo, IMXContext* context)
    : Illuminator_Qn(hardwareInfo, 5, context, Qn47xEepromPath, Qn47xEepromLayout, std::make_unique<EEPromData>()) {
    for (size_t i = 0; i < LedFileCount; ++i) {
        // The index is the number in the LED name, and the file numbers in the tables of
        // setLedGroupAndChains count on it.
        ledFiles_[i] = "/sys/class/leds/ILLUM_CHAIN_" + std::to_string(i) + "/brightness";
    }
    initializeHardwareInfo(*hardwareInfo, *eeprom_);
    std::vector<const char*> dacAddresses;
    // Other models get no DAC. Their dacFiles_ stays empty, and localApplyConfiguration then skips
    // the current step.
    if (eeprom_->modelName == "QN-472") {
        dacAddresses = {"1-0010", "1-0022", "1-0030"};
    } else if (eeprom_->modelName == "QN-475") {
        dacAddresses = {"1-0010"};
    }
    for (const char* address : dacAddresses) {
        std::vector<std::string> matches;
        // The kernel numbers IIO devices as they are registered, so the number is not fixed. The
        // I2C address is, and the wildcard finds whichever device sits below it.
        const std::string pattern =
            std::string("/sys/bus/i2c/devices/") + address + "/iio:device*/out_voltage0_raw";
        if (DeviceAccess::Glob(pattern, matches)) {
            dacFiles_.push_back(matches.front());
        } else {
            HAL_LOG_ERROR("cannot find DAC at i2c address %s", address);
        }
    }
    resetDefaultConfiguration();
}

void Illuminator_Qn47x::initializeHardwareInfo(HardwareInfo& info, const EEPromData& eeprom) {
    using namespace HalNs::Illuminator;
    accessory_illuminators::clearModesAndGroups(info);
    info.Modes[AlwaysOff] = {true, {10, 800000, 1}, 1};
    info.Modes[VeryHighPowerStrobed] = {true, {10, 500, 1}, 1};
    info.Modes[HighPowerStrobed] = {true, {100, 3300, 1}, 1};
    const std::string& model = eeprom.modelName;
    // Zero means the model is not recognised; no group is enabled then.
    uint32_t chains = 0;
    uint32_t mask = 0;
    if (model == "QN-470" || model == "QN-47x") {
        info.Modes[ContinuousHighPower] = {true, {10, 300, 1}, 1};
        chains = 2;
        mask = (1u << CentralChain) | (1u << PeripheralChain);
    } else if (model == "QN-472" || model == "QN-471") {
        info.Modes[ContinuousHighPower] = {true, {10, 200, 1}, 1};
        chains = 6;
        // Bits 3 to 8 (8 + 16 + 32 + 64 + 128 + 256), the same bits that the table sixChains maps
        // to files.
        mask = 504;
    } else if (model == "QN-475") {
        info.Modes[ContinuousHighPower] = {true, {10, 200, 1}, 1};
        chains = 6;
        // Bits 1 to 4, 13 and 14 (2 + 4 + 8 + 16 + 8192 + 16384), the same bits that the table
        // qn475 maps to files.
        mask = 24606;
    } else {
        HAL_LOG_ERROR("unknonw illuminator!! disable CHPM");
    }
    if (chains != 0) {
        // The chain count in the EEPROM must agree with the one expected for the model. On a
        // mismatch SingleGroup stays disabled while the modes set above remain enabled.
        if (eeprom.chainCount == chains) {
            info.Groups[SingleGroup] = {true, mask};
        } else {
            HAL_LOG_ERROR("invalid number of leds chains");
        }
    }
    accessory_illuminators::fillTexts(info, eeprom);
    info.PhotobiologicalRisk = eeprom.photobiologicalRisk;
    info.IsGreenSpotPresent = eeprom.hasGreenSpot;
    info.IsRedSpotPresent = eeprom.hasRedSpot;
    info.IsLaserAimingPresent = eeprom.hasLaserAiming;
    info.IsBuzzerPresent = eeprom.hasBuzzer;
    info.IsTofPresent = eeprom.hasTof;
    info.IsFocusingSystemPresent = false;
    info.IsFeedback360Present = eeprom.hasFeedback360 || model == "QN-47x";
    info.DescriptorKind = 2;
    info.StructureKey = 1;
    info.ModelId = 5;
}

bool Illuminator_Qn47x::setLedGroupAndChains(HalNs::Illuminator::LedGroupEnum group, uint32_t chainsMask) {
    using namespace HalNs::Illuminator;
    // Switching off comes before the checks, so a refused group or chain count leaves the
    // accessory dark instead of showing the previous selection.
    switchAllChainsOff();
    if (group != SingleGroup) {
        HAL_LOG_ERROR("invalid led group");
        return false;
    }
    // Chain bit -> LED file, by the accessory's chain count and model.
    struct Map {
        uint32_t bit;
        size_t file;
    };
    static const Map twoChains[] = {{9, 0}, {10, 1}};
    // With the mask 24, bits 3 and 4 are set, so files 2 and 3 are switched on.
    static const Map sixChains[] = {{7, 0}, {6, 1}, {3, 2}, {4, 3}, {5, 4}, {8, 5}};
    static const Map qn475[] = {{13, 0}, {2, 1}, {4, 2}, {1, 3}, {14, 4}, {3, 5}};
    const Map* begin = nullptr;
    const Map* end = nullptr;
    if (eeprom_->chainCount == 2) {
        begin = std::begin(twoChains), end = std::end(twoChains);
    } else if (eeprom_->chainCount == 6 && eeprom_->modelName != "QN-475") {
        // The bit numbers of the QN-475 differ from those of the other six-chain models, so the
        // count alone cannot choose the table.
        begin = std::begin(sixChains), end = std::end(sixChains);
    } else if (eeprom_->chainCount == 6) {
        begin = std::begin(qn475), end = std::end(qn475);
    } else {
        HAL_LOG_ERROR("invalid number of leds chains");
        return false;
    }
    for (const Map* m = begin; m != end; ++m) {
        // Only bits listed in the table are looked at; any other bit of the mask is ignored
        // without an error.
        if (accessory_illuminators::bit(chainsMask, m->bit)) {
            writeSysfsText(ledFiles_[m->file], "0");
        }
    }
    return true;
}

Illuminator_QnBrv715::Illuminator_QnBrv715(HardwareInfo* hardwareInfo, IMXContext* context)
    : Illuminator_Qn(hardwareInfo, 6, context, Brv715EepromPath, Brv715EepromLayout,
                     std::make_unique<EEPromDataBrv715>()),
      anchor_(std::make_shared<Illuminator_QnBrv715*>(this)) {
    // The order must match the enum IntTop to External in setLedGroupAndChains, which indexes
    // ledFiles_ with it.
    static const char* const leds[LedFileCount] = {"ILLUM_INT_TOP",     "ILLUM_INT_BOTTOM",  "ILLUM_EXT_TOP",
                                                   "ILLUM_EXT_BOTTOM",  "CENTRAL_LED_CHAIN", "EXTERNAL_LED_CHAIN"};
    for (size_t i = 0; i < LedFileCount; ++i) {
        ledFiles_[i] = std::string("/sys/class/leds/") + leds[i] + "/brightness";
    }
    preAcquisitionStep_ = 0;
    FillHardwareInfo(*hardwareInfo, *eeprom_, modelVariant_);
    resetDefaultConfiguration();
}

// Destroying anchor_ is what disarms the callback left with the sensor: its weak pointer can no
// longer be locked.
Illuminator_QnBrv715::~Illuminator_QnBrv715() = default;

void Illuminator_QnBrv715::FillHardwareInfo(HardwareInfo& info, const EEPromData& eeprom, int32_t modelVariant) {
    using namespace HalNs::Illuminator;
    // Variants 2 and 3 get half the upper limits of the others, and convertConfiguration doubles
    // their trigger factor. The longest trigger time comes out equal: 500 * 40 and 250 * 80 are
    // both 20000.
    const bool v23 = modelVariant == 2 || modelVariant == 3;
    accessory_illuminators::clearModesAndGroups(info);
    info.Modes[AlwaysOff] = {true, {1, 64000, 1}, 1};
    info.Modes[VeryHighPowerStrobed] = {true, {1, v23 ? 250u : 500u, 1}, 1};
    info.Modes[HighPowerStrobed] = {true, {100, v23 ? 2000u : 4000u, 100}, 1};
    info.Modes[ContinuousHighPower] = {true, {1, v23 ? 150u : 300u, 1}, 1};
    switch (modelVariant) {
        case 1:
            // Both polarisation groups use bit 0. The group, not the bit, decides which LED file
            // is switched; mask 6 of the diffused group is bits 1 and 2.
            info.Groups[PolarizedGroup] = {true, 1};
            info.Groups[NonPolarizedGroup] = {true, 1};
            info.Groups[DiffusedGroup] = {true, 6};
            break;
        case 2:
        case 3:
            info.Groups[CentralGroup] = {true, (1u << CentralChain) | (1u << PeripheralChain)};
            break;
        case 4:
            info.Groups[PolarizedGroup] = {true, 1};
            info.Groups[NonPolarizedGroup] = {true, 1};
            break;
        default:
            info.Groups[CentralGroup] = {true, (1u << TopChain) | (1u << BottomChain)};
            break;
    }
    accessory_illuminators::fillTexts(info, eeprom);
    info.PhotobiologicalRisk = 0;
    info.IsGreenSpotPresent = eeprom.hasGreenSpot;
    info.IsRedSpotPresent = eeprom.hasRedSpot;
    info.IsLaserAimingPresent = eeprom.hasLaserAiming;
    info.IsBuzzerPresent = eeprom.hasBuzzer;
    info.IsFeedback360Present = eeprom.hasFeedback360;
    info.IsTofPresent = eeprom.hasTof;
    info.IsFocusingSystemPresent = false;
    info.DescriptorKind = 2;
    info.StructureKey = 1;
    info.ModelId = 6;
}

bool Illuminator_QnBrv715::buildAccessory() {
    // SENSOR_0 must already be present in the context and be a BaseSensor when the illuminator is
    // built; otherwise the build fails.
    auto* sensor = context_ != nullptr ? dynamic_cast<BaseSensor*>(context_->GetSensor(SENSOR_0)) : nullptr;
    if (sensor == nullptr) {
        HAL_LOG_ERROR("failed to retrieve SENSOR_0");
        return false;
    }
    // The sensor keeps the callback and may outlive this object. Capturing a weak pointer instead
    // of this turns a late call into a no-op and does not prolong the illuminator's life.
    std::weak_ptr<Illuminator_QnBrv715*> anchor = anchor_;
    sensor->preAcquisitionCallbacks.push_back([anchor] {
        if (auto self = anchor.lock()) {
            (*self)->beforeAquisition();
        }
    });
    return true;
}

bool Illuminator_QnBrv715::convertConfiguration(const HalNs::Illuminator::Configuration& configuration, IllControllerConfig& ill,
                                                TrigControllerConfig& trigger) {
    using namespace HalNs::Illuminator;
    using namespace accessory_illuminators;
    // Kind comes in from the caller and is the one field that must survive the reset of both
    // records.
    const uint8_t kind = trigger.Kind;
    ill = IllControllerConfig{};
    trigger = TrigControllerConfig{};
    trigger.Kind = kind;
    trigger.Time = 2;
    const uint32_t period = configuration.Period;
    const uint32_t group = static_cast<uint32_t>(configuration.Group);
    // Scales the factor from millionths to a fraction. A group outside the table counts as 1.0,
    // which leaves no dark time.
    const float f = static_cast<float>(group < GroupCount ? groupFactor_[group] : 1000000u) * 0.000001f;
    switch (configuration.Mode) {
        case AlwaysOn: {
            const double fd = f;
            // The lit share is split into two equal parts around the dark one. With f = 0.5 the
            // times are 3, 7 and 3, as 3.75 and 7.5 are truncated; with f = 1 they are 7, 0 and 7.
            ill = {1, 1, 0, 1, toUnsigned(fd * 7.5), toUnsigned((1.0 - fd) * 15.0), toUnsigned(fd * 7.5), 985};
            trigger.Time = 2;
            break;
        }
        case VeryHighPowerStrobed:
        case ContinuousHighPower: {
            // The halving is done in integers, so an odd period loses one unit: 301 gives 150, and
            // with f = 0.5 the times are 75, 150 and 75.
            const float half = static_cast<float>(period / 2);
            ill = {2, 1, 0, 1, toUnsigned(half * f), toUnsigned(static_cast<float>(period) * (1.0f - f)),
                   toUnsigned(half * f), 0};
            if (configuration.Mode == VeryHighPowerStrobed) {
                trigger.Time = period * (variant23() ? 80u : 40u);
            } else {
                trigger.Source = configuration.Role == 2 ? 2 : 1;
                trigger.Time = 11765;
            }
            break;
        }
        case HighPowerStrobed:
            // The time pattern is fixed here and the period sets only the fourth entry, in steps
            // of 100: 4000 gives 40. A period that is no multiple of 100 is rounded down there,
            // while the trigger time below uses it in full.
            ill = {2, 1, 0, static_cast<uint16_t>(period / 100), toUnsigned(f * 15.0f), toUnsigned((1.0f - f) * 30.0f),
                   toUnsigned(f * 15.0f), 70};
            trigger.Time = period * (variant23() ? 24u : 12u);
            break;
        // Every other mode, AlwaysOff among them, keeps the freshly reset records with trigger
        // time 2, and the result is still true.
        default:
            break;
    }
    return true;
}

bool Illuminator_QnBrv715::setLedGroupAndChains(HalNs::Illuminator::LedGroupEnum group, uint32_t chainsMask) {
    using namespace HalNs::Illuminator;
    switchAllChainsOff();
    enum : size_t { IntTop, IntBottom, ExtTop, ExtBottom, Central, External };
    struct Map {
        uint32_t bit;
        size_t file;
    };
    // Stays empty when the variant has no chains for a known group. All chains are then left off
    // and the result is true; only an unknown group returns false.
    std::vector<Map> maps;
    switch (group) {
        case CentralGroup:
            if (modelVariant_ == 0) {
                maps = {{1, IntTop}, {2, IntBottom}};
            } else if (variant23()) {
                maps = {{9, Central}, {10, External}};
            }
            break;
        case PolarizedGroup:
            if (modelVariant_ == 1) {
                // The same mask bit 0 lights the bottom internal LEDs for the polarised group and
                // the top ones for the non-polarised group.
                maps = {{0, IntBottom}};
            } else if (modelVariant_ == 4) {
                maps = {{0, Central}};
            }
            break;
        case NonPolarizedGroup:
            if (modelVariant_ == 1) {
                maps = {{0, IntTop}};
            } else if (modelVariant_ == 4) {
                maps = {{0, External}};
            }
            break;
        case DiffusedGroup:
            if (modelVariant_ == 1) {
                maps = {{1, ExtTop}, {2, ExtBottom}};
            }
            break;
        default:
            return false;
    }
    for (const Map& m : maps) {
        if (accessory_illuminators::bit(chainsMask, m.bit)) {
            writeSysfsText(ledFiles_[m.file], "0");
        }
    }
    return true;
}

// Runs through the callback that buildAccessory registers. The first call primes the controllers,
// the second restores the real records, the third only advances the counter, and later calls
// return at once.
void Illuminator_QnBrv715::beforeAquisition() {
    if (preAcquisitionStep_ > 2) {
        return;
    }
    ++preAcquisitionStep_;
    if (preAcquisitionStep_ == 1) {
        // Priming: a long repeat and one counted, delayed trigger, then both
        // controllers reset so that they start from the new records.
        IllControllerConfig ill = lastIllConfig_;
        // Both records are copies, so the changes below never reach the stored ones that the
        // second step sends.
        TrigControllerConfig trigger = lastTrigConfig_;
        ill.Repeat = 50;
        trigger.Count = 1;
        // Delay and time grow by the same amount, which keeps the span between them: delay 0 and
        // time 20000 become 100 and 20100. A delay of 100 or more is left alone.
        if (trigger.Delay <= 99) {
            trigger.Delay += 100;
            trigger.Time += 100;
        }
        (void)(sendRequest(illuminatorFd_, ILL_CONTROLLER_IOCTL_CONFIGURE, &ill, "ILL_CONTROLLER_IOCTL_CONFIGURE") &&
            sendRequest(illuminatorFd_, ILL_CONTROLLER_IOCTL_RESET, nullptr, "ILL_CONTROLLER_IOCTL_RESET") &&
            sendRequest(triggerFd_, TRIG_CONTROLLER_IOCTL_CONFIGURE, &trigger, "TRIG_CONTROLLER_IOCTL_CONFIGURE") &&
            sendRequest(triggerFd_, TRIG_CONTROLLER_IOCTL_RESET, nullptr, "TRIG_CONTROLLER_IOCTL_RESET"));
    } else if (preAcquisitionStep_ == 2) {
        // Sends the stored records unchanged, replacing the priming values, and this time without
        // resets. As in the first step, the illuminator goes first and a failed request skips the
        // rest.
        IllControllerConfig ill = lastIllConfig_;
        TrigControllerConfig trigger = lastTrigConfig_;
        (void)(sendRequest(illuminatorFd_, ILL_CONTROLLER_IOCTL_CONFIGURE, &ill, "ILL_CONTROLLER_IOCTL_CONFIGURE") &&
               sendRequest(triggerFd_, TRIG_CONTROLLER_IOCTL_CONFIGURE, &trigger, "TRIG_CONTROLLER_IOCTL_CONFIGURE"));
    }
}

}  // namespace HalNs::IMX
