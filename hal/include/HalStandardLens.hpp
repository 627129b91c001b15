// The lens of a camera whose focus the system does not move: it carries its
// description and a lens code, accepts any configuration and touches no
// hardware.
#pragma once

#include "HalDeviceKinds.hpp"

namespace HalNs {

namespace Lens::StandardLens {

class HardwareInfo : public HalNs::HardwareInfo {
public:
    HardwareInfo() = default;
    HardwareInfo(FunctionEnum function, bool hasFocusAdjustment, int32_t lensFocalCode)
        : HalNs::HardwareInfo(function), HasFocusAdjustment(hasFocusAdjustment), LensFocalCode(lensFocalCode) {}

    bool ReadXml(_xmlXPathContext* context, _xmlNode* node) override;

    bool HasFocusAdjustment = false;   // focused by hand, else fixed
    int32_t LensFocalCode = -1;
};

}  // namespace Lens::StandardLens

class IStandardLens : public virtual IConfigurableDevice<Configuration, Lens::StandardLens::HardwareInfo>,
                      public virtual ILens {
public:
    virtual bool SetLensFocalCode(int32_t code) = 0;
};

class BaseStandardLens
    : public ConfigurableDevice<Configuration, Lens::StandardLens::HardwareInfo, Lens::StandardLens::HardwareInfo>,
      public virtual IStandardLens {
public:
    static constexpr const char* ClassName = "StandardLens";

    explicit BaseStandardLens(Lens::StandardLens::HardwareInfo* hardwareInfo);

    bool applyConfiguration(const Configuration*, bool) override { return true; }
    bool SetLensFocalCode(int32_t code) override;
    int32_t GetLensFocalCode() const override { return lensFocalCode_; }
    std::vector<int32_t> GetSamplesForAutofocus(int32_t, int32_t, int32_t) override { return {}; }
    bool CheckConfiguration(const Configuration*) override { return true; }
    const Configuration& GetDefaultConfiguration() const override { return defaultConfiguration_; }
    const Configuration& GetConfiguration() const override { return currentConfiguration_; }

private:
    int32_t lensFocalCode_;
    Configuration currentConfiguration_;
    Configuration defaultConfiguration_;
};

}  // namespace HalNs
