// The illuminators of the i.MX boards: the base illuminator over the
// illuminator controller "/dev/illuminator<n>" and the trigger controller
// "/dev/trigger<n>", the dummy that stands in when no accessory is
// recognised, and the accessory illuminators QN-47x and BRV715 that read
// their EEPROM, switch LED chains and set the drive current.
#pragma once

#include <sys/ioctl.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "HalIMXContext.hpp"
#include "HalIlluminator.hpp"
#include "HalIlluminatorEeprom.hpp"

namespace HalNs::IMX {

// The illuminator controller's record, 24 bytes, little-endian.
struct IllControllerConfig {
    uint32_t Mode = 0;     // 0 off, 1 continuous, 2 pulsed
    uint8_t Repeat = 0;    // 0 off, 1 normal, 50 in the BRV715 priming step
    uint8_t Reserved = 0;
    uint16_t Cycles = 0;
    uint32_t OnTime1 = 0;
    uint32_t OffTime = 0;
    uint32_t OnTime2 = 0;
    uint32_t Pause = 0;
};
static_assert(sizeof(IllControllerConfig) == 24);

// The trigger controller's record, 32 bytes, little-endian.
struct TrigControllerConfig {
    uint32_t Source = 0;
    uint32_t Reserved1 = 0;
    uint32_t Count = 0;
    uint32_t Time = 0;
    uint32_t Delay = 0;
    uint32_t Reserved2 = 0;
    uint8_t Kind = 2;
    uint8_t Reserved3[7] = {};
};
static_assert(sizeof(TrigControllerConfig) == 32);

inline constexpr unsigned long ILL_CONTROLLER_IOCTL_CONFIGURE = 0x40186801;
inline constexpr unsigned long ILL_CONTROLLER_IOCTL_RESET = 0x6806;
inline constexpr unsigned long TRIG_CONTROLLER_IOCTL_CONFIGURE = 0x40207401;
inline constexpr unsigned long TRIG_CONTROLLER_IOCTL_RESET = 0x7406;
static_assert(ILL_CONTROLLER_IOCTL_CONFIGURE == _IOW('h', 1, IllControllerConfig));
static_assert(ILL_CONTROLLER_IOCTL_RESET == _IO('h', 6));
static_assert(TRIG_CONTROLLER_IOCTL_CONFIGURE == _IOW('t', 1, TrigControllerConfig));
static_assert(TRIG_CONTROLLER_IOCTL_RESET == _IO('t', 6));

class Illuminator : public BaseIlluminator {
public:
    class HardwareInfo : public HalNs::Illuminator::HardwareInfo {
    public:
        // AlwaysOff valid, every other mode invalid.
        HardwareInfo();
        explicit HardwareInfo(FunctionEnum function);

        int32_t ModelId = -1;   // 5 QN-47x, 6 BRV715, -1 not recognised, -2 no EEPROM readable
        int32_t DeviceIndex = 0;
    };

    static constexpr const char* ClassName = "IMX::Illuminator";
    static constexpr const char* IlluminatorNode = "/dev/illuminator";
    static constexpr const char* TriggerNode = "/dev/trigger";

    // The illuminator's own context serves the model variant and, for the
    // BRV715, the sensor; nullptr gives variant 0.
    Illuminator(HardwareInfo* hardwareInfo, int32_t modelId, IMXContext* context);
    ~Illuminator() override;

    static bool check(FunctionEnum function);
    // Creates, builds and registers the illuminator of the board under
    // ILLUMINATOR_0 from the accessory EEPROMs; true also when the board has
    // none. An accessory that is not recognised is a warning of the context,
    // with the dummy in its place.
    static bool Instance(IMXContext& context);

    const HalNs::Illuminator::HardwareInfo* GetHardwareInfo() const override { return hardwareInfo_; }
    bool Build() override;
    bool applyConfiguration(const HalNs::Configuration* configuration, bool force) override;
    float GetFloatValue() override { return -128.0f; }
    uint32_t GetAcquisitionStep() override { return 0; }
    int32_t GetModelCode() override { return -1; }
    bool SetModelCode(int32_t code) override {
        (void)code;
        return false;
    }
    bool CheckConfiguration(const HalNs::Illuminator::Configuration* configuration) override;
    const HalNs::Illuminator::Configuration& GetConfiguration() const override { return currentConfiguration_; }
    const HalNs::Illuminator::Configuration& GetDefaultConfiguration() const override {
        return defaultConfiguration_;
    }
    virtual bool GetAccessoryValue1(int32_t& value);
    virtual bool GetAccessoryValue2(int32_t& value);

    int32_t ModelId() const { return modelId_; }
    int32_t ModelVariant() const { return modelVariant_; }
    bool IsWellInstanced() const { return wellInstanced_; }
    const IllControllerConfig& LastIlluminatorRecord() const { return lastIllConfig_; }
    const TrigControllerConfig& LastTriggerRecord() const { return lastTrigConfig_; }

protected:
    int function() const { return static_cast<int>(hardwareInfo_->Function); }
    HardwareInfo& imxHardwareInfo() const { return static_cast<HardwareInfo&>(*hardwareInfo_); }

    bool configureLowDevice(const HalNs::Illuminator::Configuration& configuration, bool force);
    bool configureLowDevice(const HalNs::Illuminator::Configuration& configuration, bool force, bool& changed);
    virtual bool localApplyConfiguration(const HalNs::Illuminator::Configuration& configuration, bool force);
    // Fills the two controller records; the trigger record's Kind is preset.
    virtual bool convertConfiguration(const HalNs::Illuminator::Configuration& configuration,
                                      IllControllerConfig& illuminator, TrigControllerConfig& trigger);
    // Called when a configuration changed what the controllers hold.
    virtual void controllersChanged() {}
    // The default configuration from the hardware information, made current.
    void resetDefaultConfiguration();
    // A controller request on an open node; false (logged) when it fails.
    bool sendRequest(int fd, unsigned long request, void* record, const char* name);

    IMXContext* context_;
    int illuminatorFd_ = -1;
    int triggerFd_ = -1;
    int32_t modelId_;
    int32_t modelVariant_ = 0;
    HalNs::Illuminator::Configuration currentConfiguration_;
    HalNs::Illuminator::Configuration defaultConfiguration_;
    bool configurationValid_ = false;
    bool built_ = false;
    const char* const name_ = ClassName;
    bool wellInstanced_ = false;
    uint32_t groupFactor_[7] = {1000000, 1000000, 1000000, 1000000, 1000000, 1000000, 1000000};
    IllControllerConfig lastIllConfig_;
    TrigControllerConfig lastTrigConfig_;

private:
    bool openLowDevice();
};

class Illuminator_Dummy : public Illuminator {
public:
    Illuminator_Dummy(HardwareInfo* hardwareInfo, int32_t modelId, IMXContext* context)
        : Illuminator(hardwareInfo, modelId, context) {}

    // AlwaysOff {10, 1000000, 1} and NoGroup with SingleChain only.
    static void FillHardwareInfo(HardwareInfo& hardwareInfo, int32_t modelId);

    bool Build() override;
    int32_t GetModelCode() override { return modelCode_; }
    bool SetModelCode(int32_t code) override {
        modelCode_ = code;
        return true;
    }

private:
    int32_t modelCode_ = -1;
};

// The accessories with an EEPROM.
class Illuminator_Qn : public Illuminator {
public:
    static constexpr size_t LedFileCount = 6;

    bool Build() override;
    int32_t GetModelCode() override { return modelCode_; }
    bool SetModelCode(int32_t code) override {
        modelCode_ = code;
        return true;
    }
    bool GetAccessoryValue1(int32_t& value) override;
    bool GetAccessoryValue2(int32_t& value) override;

    const EEPromData& Eeprom() const { return *eeprom_; }
    const std::vector<std::string>& DacFiles() const { return dacFiles_; }

    // Opens the file write-only and writes the text; true when all of it was
    // written (an open failure gives true only for an empty text).
    static bool writeSysfsText(const std::string& path, const std::string& text);

protected:
    // Reads the EEPROM at the path into the data object, which it owns.
    Illuminator_Qn(HardwareInfo* hardwareInfo, int32_t modelId, IMXContext* context, const char* eepromPath,
                   const EepromLayout& layout, std::unique_ptr<EEPromData> eeprom);

    bool localApplyConfiguration(const HalNs::Illuminator::Configuration& configuration, bool force) override;
    // Writes the drive current in decimal to every DAC file.
    bool setLedChainsCurrent(uint32_t current);
    // Switches every chain off ("255"), then the selected ones on ("0").
    virtual bool setLedGroupAndChains(HalNs::Illuminator::LedGroupEnum group, uint32_t chainsMask);
    void switchAllChainsOff();
    // The step after construction that the accessory class adds to Build.
    virtual bool buildAccessory() { return true; }

    std::string eepromPath_;
    std::unique_ptr<EEPromData> eeprom_;
    std::vector<std::string> dacFiles_;
    int32_t modelCode_ = -1;
    std::string ledFiles_[LedFileCount];
};

class Illuminator_Qn47x : public Illuminator_Qn {
public:
    Illuminator_Qn47x(HardwareInfo* hardwareInfo, IMXContext* context);

    // The QN-47x modes, groups, texts and flags from the EEPROM data.
    static void initializeHardwareInfo(HardwareInfo& hardwareInfo, const EEPromData& eeprom);

protected:
    bool setLedGroupAndChains(HalNs::Illuminator::LedGroupEnum group, uint32_t chainsMask) override;
};

class Illuminator_QnBrv715 : public Illuminator_Qn {
public:
    Illuminator_QnBrv715(HardwareInfo* hardwareInfo, IMXContext* context);
    ~Illuminator_QnBrv715() override;

    // The BRV715 modes and groups for the model variant; texts and flags from
    // the EEPROM data.
    static void FillHardwareInfo(HardwareInfo& hardwareInfo, const EEPromData& eeprom, int32_t modelVariant);

    uint32_t GetAcquisitionStep() override { return static_cast<uint32_t>(preAcquisitionStep_); }
    // Re-arms the controllers before the first two acquisitions after a change.
    void beforeAquisition();

protected:
    bool convertConfiguration(const HalNs::Illuminator::Configuration& configuration, IllControllerConfig& illuminator,
                              TrigControllerConfig& trigger) override;
    bool setLedGroupAndChains(HalNs::Illuminator::LedGroupEnum group, uint32_t chainsMask) override;
    void controllersChanged() override { preAcquisitionStep_ = 0; }
    // Hooks beforeAquisition into the sensor's pre-acquisition actions.
    bool buildAccessory() override;

private:
    bool variant23() const { return modelVariant_ == 2 || modelVariant_ == 3; }

    int32_t preAcquisitionStep_ = 0;
    // The sensor's action reaches this object only while it lives.
    std::shared_ptr<Illuminator_QnBrv715*> anchor_;
};

}  // namespace HalNs::IMX
