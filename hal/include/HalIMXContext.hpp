// The Linux and i.MX layers of the hardware context, the two board contexts
// and the factory that chooses between them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "HalContext.hpp"
#include "HalLinuxLed.hpp"

namespace HalNs {

// Platform parameters the start-up hands to the context.
struct PlatformData_IMX {
    uint32_t Reserved0 = 0;
    uint32_t Reserved1 = 80;
    // The start-up fills it from "-virqmask"; left as is, every CPU the
    // process may use (a task's mask is taken within the process's CPUs).
    uint64_t IrqCpuMask = UINT64_MAX;
    bool SoftReboot = false;
    bool NoCrashHandler = false;
    std::string DumpLabel;
    int32_t ModelVariant = 0;
    int32_t LensType = 0;
    int32_t LensFocalCode = -1;
    uint8_t LensDisplacement = 0;
    uint16_t LensHorizontalViewAngle = 0;
    int32_t MinFocusDistance = 0;
    int32_t MaxFocusDistance = 0;
    uint8_t HasSerialMain = 0;
    uint8_t HasSerialAux = 0;
    uint8_t HasInput1 = 0;
    uint8_t HasInput2 = 0;
    uint8_t HasOutput1 = 0;
    uint8_t HasOutput2 = 0;
    uint8_t HasOutput3 = 0;
    uint8_t Reserved2 = 0;
    uint8_t Reserved3 = 0;
};

namespace LINUX {

class InputListener;

// The recovery partition holding the "Staging" and "Factory" copies.
inline constexpr const char* RecoveryPath = "/media/recovery";

// The crash-dump file of the product.
inline constexpr const char* CrashDumpPath = "/home/root/.log/current.dmp";

// Crash dumps and reboot over Linux; Platform gives the platform data.
template <class Platform>
class LinuxContext : public BaseContext, public virtual ILinuxContext {
public:
    explicit LinuxContext(const DeviceGel& gel) : BaseContext(gel) {}
    ~LinuxContext() override;

    bool Reboot() override;
    bool BeginFactoryUpgrade(std::string& path) override;
    bool CommitFactoryUpgrade() override;
    bool AbortFactoryUpgrade() override;

    // Installs the crash-dump writer unless the platform data says not to.
    virtual bool Build();

    int CrashDumpDescriptor() const { return dumpFd_; }

protected:
    // Removes the crash handler and closes its file.
    void releaseCrashHandler();

private:
    bool handlerInstalled_ = false;
    int dumpFd_ = -1;
    // The recovery partition's folder while a factory upgrade is open.
    int recoveryFd_ = -1;
};

}  // namespace LINUX

namespace IMX {

class IIMXContext : public virtual LINUX::ILinuxContext {
public:
    virtual const PlatformData_IMX& GetPlatformData() const = 0;
};

// Board availability, GPIO numbering and the creation of devices.
class IMXContext : public LINUX::LinuxContext<IMXContext>, public virtual IIMXContext {
public:
    IMXContext(const DeviceGel& gel, const PlatformData_IMX& platformData);
    ~IMXContext() override;

    bool Build() override;
    const PlatformData_IMX& GetPlatformData() const override { return platformData_; }
    virtual bool IsFunctionAvailable(FunctionEnum function) const;

    // Base number of a GPIO chip from its sysfs "base" file; -1 on failure.
    static int32_t getGpioChipBase(int32_t chip, int32_t& base);
    // Linux GPIO number of a chip's line; -1 on failure.
    static int32_t getLinuxGpioId(int32_t chip, int32_t line);

    // The creation protocol of a device class D: availability, check, hardware
    // information, construction, build, registration. Failures go to errors.
    template <class D, class... Args>
    bool createDevice(IErrorSink& errors, FunctionEnum function, Args&&... arguments);

    // Inputs, outputs, LEDs and the beeper; failures go to the error list.
    // A debouncing or mode channel of -1 means none of the digital-I/O
    // manager (software debouncing; no output mode).
    bool createInput(FunctionEnum function, int32_t gpio, int32_t debouncingChannel);
    bool createOutput(FunctionEnum function, int32_t gpio, const std::string& max14821Folder, int32_t max14821Channel,
                      int32_t modeChannel);
    bool createBeeper();
    bool createLinuxLed(FunctionEnum function, bool inverted, const std::string& first,
                        const std::string& second = "");
    // A serial port under SERIAL_MAIN or SERIAL_AUX when the board has it.
    bool createSerialPort(FunctionEnum function);
    // The accelerometer with its interrupt line on the GPIO number.
    bool createAccelerometer(int32_t interruptGpio);
    // Starts "InputThreadHandler" on the inputs the context holds now.
    bool StartListener();
    // Makes INPUT_BUTTON_1 active-low or active-high.
    bool SetActiveLow(bool activeLow);

protected:
    // SENSOR_0: the camera head's video sensor, else the virtual sensor.
    bool createSensor();
    // The standard lens under LENS_0 when the board has it; never fails.
    bool createStandardLens();
    // The motorized lens under LENS_0 when the board has it, else (when it
    // cannot be built) the standard lens.
    bool createMotorizedLens();
    // A thermal sensor on the I2C device folder, without availability question.
    bool createThermalSensor(FunctionEnum function, const char* folder);
    // The board's GPIO number of a chip's line; a line that cannot be
    // numbered gives -1, which the device's build refuses.
    static int32_t gpio(int32_t chip, int32_t line) { return getLinuxGpioId(chip, line); }
    // Stops the input listener and destroys the devices (idempotent).
    void releaseDevices();
    // The illuminator's hardware information under ILLUMINATOR_0, or null.
    const HalNs::Illuminator::HardwareInfo* illuminatorInfo() const;

private:
    PlatformData_IMX platformData_;
    std::unique_ptr<LINUX::InputListener> listener_;
};

template <class D, class... Args>
bool IMXContext::createDevice(IErrorSink& errors, FunctionEnum function, Args&&... arguments) {
    if (!IsFunctionAvailable(function)) {
        return true;
    }
    if (!D::check(function)) {
        HAL_DEVICE_ERROR(D::ClassName, function, "<check> function id wrong!");
        HAL_LOG_ERROR("[%s] <ExtractHardwareInfo> Invalid function id (%d)!", D::ClassName, static_cast<int>(function));
        errors.RaiseError(function, "Extracting hardware info failed!");
        return false;
    }
    typename D::HardwareInfoType* hardwareInfo = D::ExtractHardwareInfo(function, platformData_);
    if (hardwareInfo == nullptr) {
        errors.RaiseError(function, "Extracting hardware info failed!");
        return false;
    }
    D* device = new D(hardwareInfo, static_cast<Args&&>(arguments)...);
    if (!device->Build()) {
        errors.RaiseError(function, "Building failed!");
        delete device;
        return false;
    }
    return RegisterDevice(function, device);
}

class R510QContext : public IMXContext {
public:
    using IMXContext::IMXContext;
    bool Build() override;
    bool IsFunctionAvailable(FunctionEnum function) const override;
};

class R610QContext : public IMXContext {
public:
    using IMXContext::IMXContext;
    // The feedback lamps go first: the proxy LEDs then switch nothing.
    ~R610QContext() override;
    bool Build() override;
    bool IsFunctionAvailable(FunctionEnum function) const override;

    // The feedback lamps of a QN-47x accessory; either may be absent.
    const LINUX::RGBLedHandlers& FeedbackLamps() const { return rgbLeds_; }

private:
    // The thermal sensors and the feedback LEDs of a QN-47x accessory.
    void createIlluminatorDevices();

    LINUX::RGBLedHandlers rgbLeds_;
};

}  // namespace IMX

class ContextFactory {
public:
    // Creates, publishes and builds the board's context; true when it was
    // built without a recorded error.
    static bool Build(const DeviceGel& gel, const PlatformData_IMX& platformData);
    // The single context, or nullptr.
    static IContext* Instance();
    // Destroys the single context (tests and the process's end).
    static void Destroy();
};

// Process-wide platform miscellany.
class BaseMiscellaneous {
public:
    virtual ~BaseMiscellaneous() = default;
    virtual int32_t Initialize() = 0;
    virtual const char* GetSerialDeviceName(FunctionEnum function) const = 0;
};

namespace IMX {

class IMXMiscellaneous : public BaseMiscellaneous {
public:
    int32_t Initialize() override { return 0; }
    const char* GetSerialDeviceName(FunctionEnum function) const override;

    // The one instance, created by its first user.
    static IMXMiscellaneous& Instance();
};

}  // namespace IMX

}  // namespace HalNs
