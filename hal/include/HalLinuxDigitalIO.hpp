// Inputs and outputs on Linux GPIO lines ("/sys/class/gpio"), the listener
// thread that watches the inputs, and the digital-I/O manager behind
// "/dev/digitalIO0" that debounces inputs and sets output modes.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "FineTimer.h"
#include "Gos.h"
#include "HalInput.hpp"
#include "HalOutput.hpp"
#include "ZIDUD.ThreadSafety.hpp"

namespace HalNs {

// Writes the sysfs name of a GPIO number into the buffer; negative on failure.
using GpioNameFunction = int (*)(int32_t gpio, char* name, size_t size);

// "gpio%d".
int GpioSysfsName(int32_t gpio, char* name, size_t size);

// 0, or -1 when the name cannot be made or the export fails (EBUSY, an
// exported line, counts as success).
int exportGpio(GpioNameFunction nameFunction, int32_t gpio);
// Bytes written, or -1.
int setGpioDirection(GpioNameFunction nameFunction, int32_t gpio, const char* direction);
int setGpioActiveLow(GpioNameFunction nameFunction, int32_t gpio, bool activeLow);
int unexportGpio(GpioNameFunction nameFunction, int32_t gpio);

namespace LINUX {

class InputListener;

class LinuxInput : public Device<Input::HardwareInfo, Input::HardwareInfo>, public virtual IInput {
public:
    static constexpr const char* ClassName = "LinuxInput";

    class IDebouncingSetter {
    public:
        virtual ~IDebouncingSetter() = default;
        virtual bool SetDebouncing(uint32_t step) = 0;
    };

    static bool check(FunctionEnum function) { return function >= INPUT_1 && function <= INPUT_BUTTON_1; }

    explicit LinuxInput(Input::HardwareInfo* hardwareInfo);
    ~LinuxInput() override;

    // The device pattern's build: the default configuration must pass.
    bool Build() override;
    // Exports the line as an input, opens its value file and reads its level.
    bool Build(GpioNameFunction nameFunction, int32_t gpio, std::unique_ptr<IDebouncingSetter>&& setter);

    bool CheckConfiguration(const Input::Configuration* configuration) override;
    bool Configure(const Input::Configuration* configuration) override;
    bool applyConfiguration(const Input::Configuration* configuration, bool force);
    const Input::Configuration& GetConfiguration() const override { return currentConfiguration_; }
    const Input::Configuration& GetDefaultConfiguration() const override { return defaultConfiguration_; }
    int32_t GetFallthroughConfiguration(const Input::Configuration& requested,
                                        const Input::FallthroughConstraint& constraint,
                                        Input::Configuration& out) override;
    bool GetValue() override;
    bool RegisterEdgeHandler(uint32_t edgeMode, Input::EdgeHandler handler, void* argument) override;
    void UnregisterEdgeHandler() override;

    // Inverts the line in the kernel; the inversion itself is no edge.
    bool SetActiveLow(bool activeLow);

    static void timer_timeout_handler(void* input);

    bool IsConfigurationValid() const { return configurationValid_; }
    // The last level the listener read from the line.
    bool RawLevel() const { return rawLevel_.load(std::memory_order_acquire); }
    int ValueDescriptor() const { return valueFd_; }

private:
    friend class InputListener;

    // The listener read a new byte from the value file.
    void lineChanged(bool level);
    // Delivers the edge of level unless it was delivered already.
    void deliver(bool level) ZIDUD_EXCLUDES(lock_);
    bool logicalLevel(bool raw) const;
    bool writeEdgeFile(const char* text);
    bool readLevel(bool& level);

    Input::Configuration currentConfiguration_{IOPolarity_1, IOElectricalSetup_4, IODebouncing_None};
    Input::Configuration defaultConfiguration_{IOPolarity_1, IOElectricalSetup_4, IODebouncing_None};
    bool configurationValid_ = false;

    // What the device threads read: the settings applied, the levels, the
    // handler. The handler runs with lock_ held, so that unregistering waits
    // for a running call; the lock is recursive, so a handler may
    // (un)register or reconfigure its input from inside its call.
    GosMutex lock_;
    std::atomic<uint32_t> polarity_{IOPolarity_1};
    std::atomic<uint32_t> setup_{IOElectricalSetup_4};
    std::atomic<uint32_t> debouncing_{IODebouncing_None};
    std::atomic<bool> rawLevel_{false};
    std::atomic<bool> deliveredLevel_{false};
    Input::EdgeHandler handler_ ZIDUD_GUARDED_BY(lock_) = nullptr;
    void* handlerArgument_ ZIDUD_GUARDED_BY(lock_) = nullptr;
    uint32_t edgeMode_ ZIDUD_GUARDED_BY(lock_) = Input::EdgeModeNone;

    FineTimerRecord timer_{};
    bool timerCreated_ = false;

    GpioNameFunction nameFunction_ = nullptr;
    int32_t gpio_ = -1;
    int valueFd_ = -1;
    std::unique_ptr<IDebouncingSetter> setter_;
};

// The task "InputThreadHandler" polling the value files of the inputs for
// edges. Stopped (and joined) before the inputs go.
class InputListener {
public:
    InputListener() = default;
    ~InputListener();
    InputListener(const InputListener&) = delete;
    InputListener& operator=(const InputListener&) = delete;

    bool Start(const std::vector<LinuxInput*>& inputs, uint64_t cpuMask);
    void Stop();

private:
    static void run(void* listener);

    std::vector<LinuxInput*> inputs_;
    int stopFd_ = -1;
    GosTaskHandle task_ = 0;
};

class LinuxOutput : public ConfigurableDevice<Output::Configuration, Output::HardwareInfo, Output::HardwareInfo>,
                    public virtual IOutput {
public:
    static constexpr const char* ClassName = "LinuxOutput";

    class IModeSetter {
    public:
        virtual ~IModeSetter() = default;
        virtual bool SetOutputMode(uint32_t mode) = 0;
    };

    static bool check(FunctionEnum function) { return function >= OUTPUT_1 && function <= OUTPUT_4; }

    explicit LinuxOutput(Output::HardwareInfo* hardwareInfo);
    ~LinuxOutput() override;

    bool Build() override { return ConfigurableDevice::Build(); }
    bool Build(GpioNameFunction nameFunction, int32_t gpio, const std::string& max14821Folder, int32_t max14821Channel,
               std::unique_ptr<IModeSetter>&& modeSetter);

    bool CheckConfiguration(const Output::Configuration* configuration) override;
    bool applyConfiguration(const Configuration* configuration, bool force) override;
    const Output::Configuration& GetConfiguration() const override { return currentConfiguration_; }
    const Output::Configuration& GetDefaultConfiguration() const override { return defaultConfiguration_; }
    uint8_t GetValue() override { return value_; }
    bool SetValue(int32_t value) override;

    bool configureMax14821Output(uint32_t electricalSetup, uint32_t polarity);
    bool IsConfigurationValid() const { return configurationValid_; }

private:
    Output::Configuration currentConfiguration_{IOPolarity_1, IOElectricalSetup_1, Output::Mode_1, 0, 0};
    Output::Configuration defaultConfiguration_{IOPolarity_1, IOElectricalSetup_1, Output::Mode_1, 0, 0};
    bool configurationValid_ = false;
    uint8_t value_ = 0;
    GpioNameFunction nameFunction_ = nullptr;
    int32_t gpio_ = -1;
    int valueFd_ = -1;
    std::string max14821Folder_;
    int32_t max14821Channel_ = -1;
    std::unique_ptr<IModeSetter> modeSetter_;
};

}  // namespace LINUX

namespace IMX {

// The digital-I/O manager's node and requests.
inline constexpr const char* DigitalIOManagerPath = "/dev/digitalIO0";
inline constexpr unsigned long DGTIOMNG_CONTROLLER_IOCTL_INPUT_CONFIGURE = 0x4004640A;
inline constexpr unsigned long DGTIOMNG_CONTROLLER_IOCTL_OUTPUT_CONFIGURE = 0x402C6414;
inline constexpr unsigned long DGTIOMNG_CONTROLLER_IOCTL_INPUT_READ_CONFIGURATION = 0xC02C6415;

// The debouncing record: channel, one unused byte, the 16-bit delay value.
struct DigitalIoDebouncing {
    uint8_t channel;
    uint8_t unused;
    uint16_t delay;
};
static_assert(sizeof(DigitalIoDebouncing) == 4);

// A channel's configuration record; only the channel and the output mode
// are this layer's, the rest is written back as read.
struct DigitalIoChannelConfig {
    uint8_t bytes[44];
};
inline constexpr size_t DigitalIoChannelModeOffset = 28;

class DigitalIOManagerDebouncingSetter : public LINUX::LinuxInput::IDebouncingSetter {
public:
    explicit DigitalIOManagerDebouncingSetter(uint32_t channel) : channel_(channel) {}
    bool SetDebouncing(uint32_t step) override;

private:
    uint32_t channel_;
};

class DigitalIOManagerModeSetter : public LINUX::LinuxOutput::IModeSetter {
public:
    explicit DigitalIOManagerModeSetter(uint32_t channel) : channel_(channel) {}
    bool SetOutputMode(uint32_t mode) override;

private:
    uint32_t channel_;
};

}  // namespace IMX

}  // namespace HalNs
