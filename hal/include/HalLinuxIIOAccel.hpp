// The accelerometer read through the Linux industrial-I/O sysfs files of
// whichever IIO device offers acceleration channels. A thread of its own
// refreshes a smoothed sample every 100 ms and calls the registered function
// when the sensor's interrupt line (a GPIO) goes high.
#pragma once

#include <atomic>
#include <fstream>

#include "Gos.h"
#include "HalAccelerometer.hpp"
#include "HalLinuxDigitalIO.hpp"
#include "ZIDUD.ThreadSafety.hpp"

namespace HalNs::LINUX {

class LinuxIIOAccel : public BaseAccelerometer {
public:
    static constexpr const char* ClassName = "LinuxIIOAccel";
    // Share of a new sample taken into the smoothed one per tick.
    static constexpr double Smoothing = 0.115;
    static constexpr int TickMs = 100;

    class HardwareInfo : public Accelerometer::HardwareInfo {
    public:
        using Accelerometer::HardwareInfo::HardwareInfo;
    };

    static bool check(FunctionEnum function) { return function == ACCELEROMETER_3AXIS; }
    // Finds the IIO files (once per process) and reads the sensitivity.
    static bool ExtractHardwareInfo(FunctionEnum function, HardwareInfo& hardwareInfo,
                                    Accelerometer::Configuration& configuration);
    // Forgets the files found, so that the next extraction looks again (tests).
    static void ForgetFiles();

    // The thread runs on the CPUs of cpuMask (the platform's interrupt mask).
    LinuxIIOAccel(HardwareInfo* hardwareInfo, uint64_t cpuMask);
    ~LinuxIIOAccel() override;

    bool Build() override { return CheckConfiguration(&configuration_); }
    // Sets up the interrupt line, opens the raw files, takes the first
    // sample and starts the thread.
    bool Build(GpioNameFunction nameFunction, int32_t gpio);

    bool applyConfiguration(const Configuration* configuration, bool force) override;
    bool CheckConfiguration(const Accelerometer::Configuration* configuration) override {
        return hardwareInfo_ != nullptr && configuration != nullptr;
    }
    const Accelerometer::Configuration& GetConfiguration() const override { return configuration_; }
    const Accelerometer::Configuration& GetDefaultConfiguration() const override { return configuration_; }

    bool GetRawSample(Accelerometer::Vector3& sample) override;
    void ToAccelerations(const Accelerometer::Vector3& sample, Accelerometer::Vector3& out) override;
    bool GetAccelerations(Accelerometer::Vector3& out) override;
    void ToTiltAngles(const Accelerometer::Vector3& sample, Accelerometer::Vector3& out) override;
    bool GetTiltAngles(Accelerometer::Vector3& out) override;
    void ToRoll(const Accelerometer::Vector3& sample, double& out) override;
    bool GetRoll(double& out) override;
    void ToPitch(const Accelerometer::Vector3& sample, double& out) override;
    bool GetPitch(double& out) override;
    bool SetInterruptCallback(Accelerometer::InterruptCallback callback, void* argument) override;
    void ClearInterruptCallback() override;

    // Whether the thread runs (it ends on a lasting failure, which it logs).
    bool IsHandlerRunning() const { return handlerRunning_.load(std::memory_order_acquire); }

private:
    bool setUpGPIO(GpioNameFunction nameFunction, int32_t gpio);
    // One sample from the raw files, mapped to the device's axes.
    bool getAccelerationsSample(Accelerometer::Vector3& out);
    // One timer tick: a new sample into the smoothed one.
    void tick();
    static void interruptHandlerEntryPoint(void* accelerometer);
    void runHandler();
    void callInterrupt();

    Accelerometer::Configuration configuration_;
    double sensitivity_;
    uint64_t cpuMask_;

    GosMutex callbackLock_;
    Accelerometer::InterruptCallback callback_ ZIDUD_GUARDED_BY(callbackLock_) = nullptr;
    void* callbackArgument_ ZIDUD_GUARDED_BY(callbackLock_) = nullptr;

    GpioNameFunction getGpioNameFun_ = nullptr;
    int32_t gpio_ = -1;
    int gpioFd_ = -1;

    GosTaskHandle task_ = 0;
    GosSemaphore exitSemaphore_{};
    bool semaphoreCreated_ = false;
    int stopPipe_[2] = {-1, -1};
    std::atomic<bool> handlerRunning_{false};

    // The smoothed sample; valid while the last read succeeded.
    GosMutex sampleLock_;
    Accelerometer::Vector3 smoothed_ ZIDUD_GUARDED_BY(sampleLock_);
    bool valid_ ZIDUD_GUARDED_BY(sampleLock_) = false;
    // Only the handler thread reads the streams after the build.
    std::ifstream streams_[3];
    bool streamFailureReported_ = false;
};

}  // namespace HalNs::LINUX
