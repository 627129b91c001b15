// The buzzer on channel 0 of the first PWM controller: the tone's frequency
// sets the period, the duty cycle is one half, the polarity inverted.
#pragma once

#include "HalBeeper.hpp"
#include "HalIMXContext.hpp"

namespace HalNs {

class BaseBeeper : public ConfigurableDevice<Beeper::Configuration, Beeper::HardwareInfo, Beeper::HardwareInfo>,
                   public virtual IBeeper {
public:
    using ConfigurableDevice::ConfigurableDevice;
};

namespace IMX {

class Beeper : public ConcreteDevice<BaseBeeper, HalNs::Beeper::Configuration> {
public:
    static constexpr const char* ClassName = "Beeper";

    static bool check(FunctionEnum function) { return function == BEEPER_INTERNAL || function == BEEPER_EXTERNAL; }
    static HalNs::Beeper::HardwareInfo* ExtractHardwareInfo(FunctionEnum function, const PlatformData_IMX& platform);

    explicit Beeper(HalNs::Beeper::HardwareInfo* hardwareInfo);
    // Silences the output and closes the files; the channel stays exported.
    ~Beeper() override;

    bool Build() override;
    // Reports the requested state only when it was written.
    void Enable(bool on) override;
    bool IsEnabled() override { return enabled_; }

protected:
    bool lowDeviceOpen() override;
    // A frequency of 0 has no period and is refused.
    bool testConfiguration(const HalNs::Beeper::Configuration& configuration) const override;
    bool localApplyConfiguration(const HalNs::Beeper::Configuration& configuration) override;

private:
    bool writeNumber(int fd, unsigned long long value);

    int enableFd_ = -1;
    int periodFd_ = -1;
    int dutyFd_ = -1;
    int polarityFd_ = -1;
    bool opened_ = false;
    bool enabled_ = false;
};

}  // namespace IMX

}  // namespace HalNs
