// The hardware context: the one object through which the application
// reaches the camera's devices, keyed by function, with the errors recorded
// while the board was built.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "HalDeviceGel.hpp"
#include "HalDeviceKinds.hpp"

// A request of the contiguous-memory check: blocks of size bytes, count of
// them wanted (0: as many as fit); granted answers how many fit.
struct GOS_continous_blocks_t {
    uint32_t size;
    uint32_t count;
    uint32_t granted;
};

namespace HalNs {

class IContext {
public:
    using HwFailure = int32_t;

    struct Error {
        FunctionEnum Function = NONE;
        std::string Text;
    };

    virtual ~IContext() = default;
    virtual IDeviceBase* GetDevice(FunctionEnum function) const = 0;
    virtual IEncoder* GetEncoder(FunctionEnum function) const = 0;
    virtual std::vector<IEncoder*> GetEncoders() const = 0;
    virtual IIlluminator* GetIlluminator(FunctionEnum function) const = 0;
    virtual std::vector<IIlluminator*> GetIlluminators() const = 0;
    virtual ILens* GetLens(FunctionEnum function) const = 0;
    virtual std::vector<ILens*> GetLenses() const = 0;
    virtual ISensor* GetSensor(FunctionEnum function) const = 0;
    virtual std::vector<ISensor*> GetSensors() const = 0;
    virtual IImageEncoder* GetImageEncoder(FunctionEnum function) const = 0;
    virtual std::vector<IImageEncoder*> GetImageEncoders() const = 0;
    virtual IBeeper* GetBeeper(FunctionEnum function) const = 0;
    virtual std::vector<IBeeper*> GetBeepers() const = 0;
    virtual IInput* GetInput(FunctionEnum function) const = 0;
    virtual std::vector<IInput*> GetInputs() const = 0;
    virtual ILed* GetLed(FunctionEnum function) const = 0;
    virtual std::vector<ILed*> GetLeds() const = 0;
    virtual IOutput* GetOutput(FunctionEnum function) const = 0;
    virtual std::vector<IOutput*> GetOutputs() const = 0;
    virtual ISerialPort* GetSerialPort(FunctionEnum function) const = 0;
    virtual std::vector<ISerialPort*> GetSerialPorts() const = 0;
    virtual IClockCalendar* GetClockCalendar(FunctionEnum function) const = 0;
    virtual std::vector<IClockCalendar*> GetClockCalendars() const = 0;
    virtual IAccelerometer* GetAccelerometer(FunctionEnum function) const = 0;
    virtual std::vector<IAccelerometer*> GetAccelerometers() const = 0;
    virtual IThermalSensor* GetThermalSensor(FunctionEnum function) const = 0;
    virtual std::vector<IThermalSensor*> GetThermalSensors() const = 0;
    virtual IDistanceSensor* GetDistanceSensor(FunctionEnum function) const = 0;
    virtual std::vector<IDistanceSensor*> GetDistanceSensors() const = 0;
    // Four operations that every context answers with 0.
    virtual IDeviceBase* GetReserved1(FunctionEnum function) const = 0;
    virtual std::vector<IDeviceBase*> GetReserved2() const = 0;
    virtual IDeviceBase* GetReserved3(FunctionEnum function) const = 0;
    virtual std::vector<IDeviceBase*> GetReserved4() const = 0;
    virtual IPowerManager* GetPowerManager(FunctionEnum function) const = 0;
    virtual std::vector<IPowerManager*> GetPowerManagers() const = 0;
    virtual IFirmwareManager* GetFirmwareManager(FunctionEnum function) const = 0;
    virtual std::vector<IFirmwareManager*> GetFirmwareManagers() const = 0;
    virtual DeviceGel GetDeviceGel() const = 0;
    virtual bool CheckContiguousMemory(GOS_continous_blocks_t* requests, uint32_t count) = 0;
    virtual int32_t GetProcessorCount() const = 0;
    virtual bool HasErrors() const = 0;
    virtual bool GetErrors(std::vector<Error>& errors) const = 0;
    virtual void PrintErrors() const = 0;
    virtual bool GetFailures(std::set<HwFailure>& failures) const = 0;
};

// The default failure code of a function.
IContext::HwFailure DefaultFailureOf(int32_t function);

// Where the creation of a device records what failed.
class IErrorSink {
public:
    virtual ~IErrorSink() = default;
    virtual void RaiseError(FunctionEnum function, IContext::HwFailure code, const char* text) = 0;
    void RaiseError(FunctionEnum function, const char* text) {
        RaiseError(function, DefaultFailureOf(function), text);
    }
};

// Errors kept back until it is known whether a fallback took over.
class DeferredErrors : public IErrorSink {
public:
    struct Entry {
        FunctionEnum function;
        IContext::HwFailure code;
        std::string text;
    };
    using IErrorSink::RaiseError;
    void RaiseError(FunctionEnum function, IContext::HwFailure code, const char* text) override {
        entries.push_back({function, code, text});
    }
    std::vector<Entry> entries;
};

// The device map, the error list and the failure set.
class BaseContext : public virtual IContext, public IErrorSink {
public:
    explicit BaseContext(const DeviceGel& gel) : gel_(gel) {}
    ~BaseContext() override;
    BaseContext(const BaseContext&) = delete;
    BaseContext& operator=(const BaseContext&) = delete;

    IDeviceBase* GetDevice(FunctionEnum function) const override;
    IEncoder* GetEncoder(FunctionEnum function) const override;
    std::vector<IEncoder*> GetEncoders() const override;
    IIlluminator* GetIlluminator(FunctionEnum function) const override;
    std::vector<IIlluminator*> GetIlluminators() const override;
    ILens* GetLens(FunctionEnum function) const override;
    std::vector<ILens*> GetLenses() const override;
    ISensor* GetSensor(FunctionEnum function) const override;
    std::vector<ISensor*> GetSensors() const override;
    IImageEncoder* GetImageEncoder(FunctionEnum function) const override;
    std::vector<IImageEncoder*> GetImageEncoders() const override;
    IBeeper* GetBeeper(FunctionEnum function) const override;
    std::vector<IBeeper*> GetBeepers() const override;
    IInput* GetInput(FunctionEnum function) const override;
    std::vector<IInput*> GetInputs() const override;
    ILed* GetLed(FunctionEnum function) const override;
    std::vector<ILed*> GetLeds() const override;
    IOutput* GetOutput(FunctionEnum function) const override;
    std::vector<IOutput*> GetOutputs() const override;
    ISerialPort* GetSerialPort(FunctionEnum function) const override;
    std::vector<ISerialPort*> GetSerialPorts() const override;
    IClockCalendar* GetClockCalendar(FunctionEnum function) const override;
    std::vector<IClockCalendar*> GetClockCalendars() const override;
    IAccelerometer* GetAccelerometer(FunctionEnum function) const override;
    std::vector<IAccelerometer*> GetAccelerometers() const override;
    IThermalSensor* GetThermalSensor(FunctionEnum function) const override;
    std::vector<IThermalSensor*> GetThermalSensors() const override;
    IDistanceSensor* GetDistanceSensor(FunctionEnum function) const override;
    std::vector<IDistanceSensor*> GetDistanceSensors() const override;
    IDeviceBase* GetReserved1(FunctionEnum) const override { return nullptr; }
    std::vector<IDeviceBase*> GetReserved2() const override { return {}; }
    IDeviceBase* GetReserved3(FunctionEnum) const override { return nullptr; }
    std::vector<IDeviceBase*> GetReserved4() const override { return {}; }
    IPowerManager* GetPowerManager(FunctionEnum function) const override;
    std::vector<IPowerManager*> GetPowerManagers() const override;
    IFirmwareManager* GetFirmwareManager(FunctionEnum function) const override;
    std::vector<IFirmwareManager*> GetFirmwareManagers() const override;
    DeviceGel GetDeviceGel() const override { return gel_; }
    bool CheckContiguousMemory(GOS_continous_blocks_t* requests, uint32_t count) override;
    int32_t GetProcessorCount() const override;
    bool HasErrors() const override { return !errors_.empty(); }
    bool GetErrors(std::vector<Error>& errors) const override;
    void PrintErrors() const override;
    bool GetFailures(std::set<HwFailure>& failures) const override;

    // Appends the error, keeps its code in the failure set and logs it.
    using IErrorSink::RaiseError;
    void RaiseError(FunctionEnum function, HwFailure code, const char* text) override;

    // A failure that a fallback made good: logged as a warning and kept
    // apart from the errors, so that it does not fail the context.
    void RaiseWarning(FunctionEnum function, const char* text);
    const std::vector<Error>& GetWarnings() const { return warnings_; }

    // Takes the device into the map under the function; false (and the
    // device destroyed) when the function holds a device already.
    bool RegisterDevice(FunctionEnum function, IDeviceBase* device);

    // Runs the creation of a device and, when it fails, the creation of its
    // fallback. A fallback that succeeds turns the first failures into
    // warnings; when both fail, every failure is recorded as an error.
    bool CreateWithFallback(const std::function<bool(IErrorSink&)>& primary,
                            const std::function<bool(IErrorSink&)>& fallback, const char* fallbackName);

protected:
    // Destroys every device in ascending function order.
    void destroyDevices();

private:
    template <class Kind>
    Kind* find(FunctionEnum function) const;
    template <class Kind>
    std::vector<Kind*> all() const;

    DeviceGel gel_;
    std::map<int32_t, IDeviceBase*> devices_;
    std::vector<Error> errors_;
    std::vector<Error> warnings_;
    std::set<HwFailure> failures_;
};

class IPlatformReset {
public:
    virtual ~IPlatformReset() = default;
    virtual bool Reboot() = 0;
};

class IFactoryUpgrade {
public:
    virtual ~IFactoryUpgrade() = default;
    virtual bool BeginFactoryUpgrade(std::string& path) = 0;
    virtual bool CommitFactoryUpgrade() = 0;
    virtual bool AbortFactoryUpgrade() = 0;
};

namespace LINUX {

class ILinuxContext : public virtual IContext, public IPlatformReset, public IFactoryUpgrade {};

}  // namespace LINUX

}  // namespace HalNs
