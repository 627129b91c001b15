// Outputs, LEDs and beepers: long-lived components over the HAL devices,
// switched and pulsed by whoever owns them (anyone while nobody does).
// Outputs and beepers carry a configuration applied at Start, and bring
// back the device's start-up configuration at Stop and destruction. A
// change of owner reconfigures nothing.
#pragma once

#include <cstdint>

#include "DeviceComponents.hpp"
#include "LogPrint.h"
#include "ZIDUD.Timer.hpp"

namespace ORK710_NS {

class Output;
class Led;
class Beeper;

// Traits: the HAL device interface and the device record of each kind.
struct OutputInfo {
    using Device = HalNs::IOutput;
    using DeviceConfiguration = HalNs::Output::Configuration;
    // Polarity (0 or 1) and electrical setup (1, 2 or 4).
    struct Values {
        uint32_t polarity = HalNs::IOPolarity_1;
        uint32_t electricalSetup = HalNs::IOElectricalSetup_1;
        bool operator==(const Values&) const = default;
    };
    static DeviceConfiguration ToDevice(const Values& values) {
        return DeviceConfiguration(values.polarity, values.electricalSetup, HalNs::Output::Mode_1, 0, 0);
    }
    static Values FromDevice(const DeviceConfiguration& configuration) {
        return Values{configuration.Polarity, configuration.ElectricalSetup};
    }
};

struct BeeperInfo {
    using Device = HalNs::IBeeper;
    using DeviceConfiguration = HalNs::Beeper::Configuration;
    // Volume and frequency in millihertz.
    struct Values {
        uint32_t volume = 0;
        uint32_t frequency = 0;
        bool operator==(const Values&) const = default;
    };
    static DeviceConfiguration ToDevice(const Values& values) {
        return DeviceConfiguration(values.volume, values.frequency);
    }
    static Values FromDevice(const DeviceConfiguration& configuration) {
        return Values{configuration.Volume, configuration.Frequency};
    }
};

struct LedInfo {
    using Device = HalNs::ILed;
};

// Started flag, device, ownership and the pulse of the three kinds. D
// supplies SwitchLocked(bool on), which drives the device (object lock held).
template <class Info, class D>
class BaseOutput : public DeviceComponent<typename Info::Device, D> {
public:
    explicit BaseOutput(typename Info::Device& halDevice) : DeviceComponent<typename Info::Device, D>(halDevice),
                                                             pulseTimer("Pulse") {
        pulseTimer.tick.Subscribe(pulseEnded);
    }
    ~BaseOutput() override {
        // The timer's disposal waits for a running end of pulse, which takes
        // the object lock: it is not held here.
        pulseTimer.tick.Unsubscribe(pulseEnded);
        pulseTimer.Dispose();
    }

    bool IsStarted() override {
        VivedOzuzoveDezezazudNs::SafeObjectLock lock(*this);
        return started;
    }

    // Switches on now and off after the time (milliseconds, above 0) on the
    // fine timer's thread; a new pulse restarts the time. False, nothing
    // switched, when another token owns the component, it is stopped, the
    // time is 0 or the switch is refused.
    bool Pulse(uint32_t milliseconds, const SharedPtr<OwnerToken>& token) {
        VivedOzuzoveDezezazudNs::SafeObjectLock lock(*this);
        if (!this->CheckOwnerLocked(token) || !started || milliseconds == 0 || !Self().SwitchLocked(true)) {
            return false;
        }
        pulseTimer.SetInterval(milliseconds);
        return pulseTimer.Start();
    }

protected:
    // The owner's switch: owner check, refused while stopped; ends a
    // pending pulse. False when refused or the device failed the switch.
    bool Switch(bool on, const SharedPtr<OwnerToken>& token) {
        VivedOzuzoveDezezazudNs::SafeObjectLock lock(*this);
        if (!this->CheckOwnerLocked(token) || !started) {
            return false;
        }
        pulseTimer.Stop();
        return Self().SwitchLocked(on);
    }
    // Object lock held by the caller.
    void SetStartedLocked(bool value) ZIDUD_REQUIRES(this) {
        started = value;
        if (!value) {
            pulseTimer.Stop();
        }
    }
    bool IsStartedLocked() const { return started; }

private:
    D& Self() { return static_cast<D&>(*this); }

    void EndPulse(const VivedOzuzoveDezezazudNs::RawPtr&) {
        VivedOzuzoveDezezazudNs::SafeObjectLock lock(*this);
        if (started) {
            (void)Self().SwitchLocked(false);
        }
    }

    bool started = false;
    VivedOzuzoveDezezazudNs::Timer pulseTimer;
    ZIDUD_INSTANCE_DELEGATE(BaseOutput, 1, pulseEnded, EndPulse, const VivedOzuzoveDezezazudNs::RawPtr&);
};

// Outputs and beepers: the configuration applied at Start and the default
// brought back at Stop and destruction.
template <class Info, class D>
class ConfigurableBaseOutput : public BaseOutput<Info, D> {
public:
    using Values = typename Info::Values;

    // Both configurations are the device's present one.
    explicit ConfigurableBaseOutput(typename Info::Device& halDevice)
        : BaseOutput<Info, D>(halDevice),
          configuration(Info::FromDevice(halDevice.GetConfiguration())),
          defaultConfiguration(configuration) {}
    ~ConfigurableBaseOutput() override {
        VivedOzuzoveDezezazudNs::SafeObjectLock lock(*this);
        if (this->IsStartedLocked()) {
            StopLocked();
        }
    }

    // False, the component stays stopped, when the device refuses the configuration.
    bool Start() override {
        VivedOzuzoveDezezazudNs::SafeObjectLock lock(*this);
        if (this->IsStartedLocked() || !ApplyLocked(configuration)) {
            return false;
        }
        this->SetStartedLocked(true);
        return true;
    }

    bool Stop() override {
        VivedOzuzoveDezezazudNs::SafeObjectLock lock(*this);
        if (!this->IsStartedLocked()) {
            return false;
        }
        StopLocked();
        return true;
    }

    // Owner check; a started component applies the configuration at once
    // (a refusal keeps the old one); a stopped one only stores it.
    bool Configure(const Values& values, const SharedPtr<OwnerToken>& token) {
        VivedOzuzoveDezezazudNs::SafeObjectLock lock(*this);
        if (!this->CheckOwnerLocked(token)) {
            return false;
        }
        if (this->IsStartedLocked() && !ApplyLocked(values)) {
            return false;
        }
        configuration = values;
        return true;
    }

    Values GetConfiguration() {
        VivedOzuzoveDezezazudNs::SafeObjectLock lock(*this);
        return configuration;
    }
    const Values& GetDefaultConfiguration() const { return defaultConfiguration; }

protected:
    const Values& GetConfigurationLocked() const { return configuration; }
    // The device checks the record against its hardware information and
    // writes it (a record equal to the one in force is not written again).
    bool ApplyLocked(const Values& values) {
        const typename Info::DeviceConfiguration record = Info::ToDevice(values);
        return this->device.Configure(&record);
    }

private:
    // Object lock held. The default configuration came from the device; a
    // refusal now is a failed write of the hardware, logged rather than
    // ending the process, and the component is stopped all the same.
    void StopLocked() ZIDUD_REQUIRES(this) {
        if (!ApplyLocked(defaultConfiguration)) {
            LogStopRefused(this->GetFunction());
        }
        this->SetStartedLocked(false);
    }
    static void LogStopRefused(HalNs::FunctionEnum function) {
        LogPrint("Output: device %s refused its default configuration at stop", HalNs::FunctionEnumName(static_cast<int32_t>(function)));
    }

    Values configuration;
    const Values defaultConfiguration;
};

class Output : public ConfigurableBaseOutput<OutputInfo, Output> {
public:
    explicit Output(HalNs::IOutput& halOutput) : ConfigurableBaseOutput(halOutput) {}

    // Owner check; false when stopped. Sets the logical state, inverted for
    // polarity 0 on hardware that does not apply the polarity itself; false
    // when the device could not write the line.
    bool SetValue(bool state, const SharedPtr<OwnerToken>& token);

private:
    friend class BaseOutput<OutputInfo, Output>;
    bool SwitchLocked(bool on);
    // Whether the HAL applies the polarity (its hardware information's flag).
    bool HardwareHasPolarity() const;
};

class Beeper : public ConfigurableBaseOutput<BeeperInfo, Beeper> {
public:
    explicit Beeper(HalNs::IBeeper& halBeeper) : ConfigurableBaseOutput(halBeeper) {}

    // Owner check; switches the tone when started, else nothing happens.
    void Enable(bool on, const SharedPtr<OwnerToken>& token);

private:
    friend class BaseOutput<BeeperInfo, Beeper>;
    bool SwitchLocked(bool on);
};

class Led : public BaseOutput<LedInfo, Led> {
public:
    explicit Led(HalNs::ILed& halLed) : BaseOutput(halLed) {}
    ~Led() override;

    bool Start() override;
    bool Stop() override;
    // Owner check; switches the LED when started, else nothing happens.
    void SetValue(bool on, const SharedPtr<OwnerToken>& token);

private:
    friend class BaseOutput<LedInfo, Led>;
    bool SwitchLocked(bool on);
};

}  // namespace ORK710_NS
