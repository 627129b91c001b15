// LEDs: the pulse shared by all, LEDs on Linux LED-class brightness files,
// LEDs that forward to a set function, and the RGB lamp that shares one
// brightness among its lit colours.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "FineTimer.h"
#include "Gos.h"
#include "HalLed.hpp"
#include "ZIDUD.ThreadSafety.hpp"

namespace HalNs {

class BaseLed : public ConfigurableDevice<Led::Configuration, Led::HardwareInfo, Led::HardwareInfo>,
                public virtual ILed {
public:
    explicit BaseLed(Led::HardwareInfo* hardwareInfo);
    ~BaseLed() override;

    // A time of 0 or less, or one beyond the timer's range, is refused and
    // leaves the LED as it is.
    bool Pulse(int32_t milliseconds) override;

    // The configuration test of every LED.
    static bool TestConfiguration(const Led::HardwareInfo* hardwareInfo, const Led::Configuration* configuration);

protected:
    // The pulse timer goes before the derived LED does.
    void deletePulseTimer();

private:
    static void pulseEnded(void* led);

    FineTimerRecord timer_{};
    bool timerCreated_ = false;
};

namespace LINUX {

class LinuxLed : public BaseLed {
public:
    static constexpr const char* ClassName = "LinuxLed";

    class HardwareInfo : public Led::HardwareInfo {
    public:
        std::vector<std::string> DeviceNames;
        bool Inverted = false;
        uint8_t OnBrightness = 255;
        uint8_t OffBrightness = 0;
    };

    static bool check(FunctionEnum function);
    // Colors 1, Modes 13 for LED_HMI_COM and 1 otherwise; nullptr for a
    // function that is no LED of this kind.
    static HardwareInfo* ExtractHardwareInfo(FunctionEnum function, const std::vector<std::string>& files,
                                             bool inverted);

    explicit LinuxLed(HardwareInfo* hardwareInfo);
    ~LinuxLed() override;

    bool Build() override;
    bool applyConfiguration(const Configuration* configuration, bool force) override;
    bool CheckConfiguration(const Led::Configuration* configuration) override {
        return TestConfiguration(hardwareInfo_, configuration);
    }
    const Led::Configuration& GetConfiguration() const override { return currentConfiguration_; }
    const Led::Configuration& GetDefaultConfiguration() const override { return defaultConfiguration_; }
    bool GetValue() override { return value_.load(std::memory_order_acquire); }
    void SetValue(bool on) override;

    bool IsBuilt() const { return built_; }
    size_t OpenFiles() const { return descriptors_.size(); }

private:
    // Writes every brightness file: the LED switches under lock_.
    void writeAll(bool on, bool& whole) ZIDUD_REQUIRES(lock_);

    Led::Configuration currentConfiguration_;
    Led::Configuration defaultConfiguration_;
    bool configurationValid_ = false;
    std::vector<std::string> deviceNames_;
    std::vector<int> descriptors_;
    bool built_ = false;
    bool inverted_;
    std::atomic<bool> value_{false};
    std::string onText_;
    std::string offText_;
    // Application threads and the pulse's timer thread switch the LED.
    GosMutex lock_;
};

}  // namespace LINUX

class ProxyLed : public BaseLed {
public:
    using SetFunction = void (*)(uint8_t value, void* argument, ProxyLed* led);

    ProxyLed(Led::HardwareInfo* hardwareInfo, SetFunction setFunction, void* argument);
    ~ProxyLed() override;

    // Switches the LED off through the set function.
    bool Build() override;
    bool applyConfiguration(const Configuration* configuration, bool force) override;
    bool CheckConfiguration(const Led::Configuration* configuration) override {
        return TestConfiguration(hardwareInfo_, configuration);
    }
    const Led::Configuration& GetConfiguration() const override { return currentConfiguration_; }
    const Led::Configuration& GetDefaultConfiguration() const override { return defaultConfiguration_; }
    // The value last set.
    bool GetValue() override { return value_.load(std::memory_order_acquire); }
    void SetValue(bool on) override;

private:
    Led::Configuration currentConfiguration_{1, 1};
    Led::Configuration defaultConfiguration_{1, 1};
    SetFunction setFunction_;
    void* argument_;
    std::atomic<bool> value_{false};
};

namespace LINUX {

class RGBLedHandler {
public:
    enum ColorEnum { Red = 0, Green = 1, Blue = 2 };

    // Opens the three brightness files and darkens them; nullptr when one
    // does not open.
    static RGBLedHandler* New(const std::string& red, const std::string& green, const std::string& blue,
                              uint8_t fullBrightness, bool inverted);
    ~RGBLedHandler();
    RGBLedHandler(const RGBLedHandler&) = delete;
    RGBLedHandler& operator=(const RGBLedHandler&) = delete;

    // Lights (1) or darkens (0) one colour and rewrites the three files.
    void SetColor(ColorEnum color, uint32_t state);

    static void writeLed(int fd, const char* text);

private:
    RGBLedHandler(const int fds[3], uint8_t fullBrightness, bool inverted);
    void update() ZIDUD_REQUIRES(lock_);

    GosMutex lock_;
    int fds_[3];
    uint8_t fullBrightness_;
    bool inverted_;
    const char* offText_;
    uint32_t states_[3] ZIDUD_GUARDED_BY(lock_) = {0, 0, 0};
};

// The lamps one feedback colour drives: the horizontal one and, where the
// illuminator has it, the vertical one.
struct RGBLedHandlers {
    std::unique_ptr<RGBLedHandler> horizontal;
    std::unique_ptr<RGBLedHandler> vertical;
};

// Set functions of the feedback proxy LEDs; the argument is the handlers.
void rgbSetRed(uint8_t value, void* handlers, ProxyLed* led);
void rgbSetGreen(uint8_t value, void* handlers, ProxyLed* led);
void rgbSetBlue(uint8_t value, void* handlers, ProxyLed* led);

}  // namespace LINUX

}  // namespace HalNs
