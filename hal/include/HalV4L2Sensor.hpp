// The image sensor of the camera head, reached through the capture node
// "/dev/video0" and its V4L2 device layer. Each acquisition queues the
// client's DMA buffer and fires the hardware trigger; the task "ACQHANDLER"
// takes the oldest filled buffer out, exchanges its memory into the client's
// buffer and calls the acquisition callback.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "Gos.h"
#include "HalIMXContext.hpp"
#include "HalSensor.hpp"
#include "HalV4L2Device.hpp"

namespace HalNs::IMX {

class V4L2Sensor : public ConcreteDevice<BaseSensor, Sensor::Configuration> {
public:
    static constexpr const char* ClassName = "V4L2Sensor";
    // How long the handler waits for a frame beyond the exposure time; a
    // trigger that produced no frame ends the acquisition as faulted then.
    static constexpr int FrameWaitMs = 1000;

    static bool check(FunctionEnum function) { return function == SENSOR_0 || function == SENSOR_1; }
    // A new record probed from the node, or null.
    static Sensor::HardwareInfo* ExtractHardwareInfo(FunctionEnum function, const PlatformData_IMX& platformData);
    static Sensor::HardwareInfo* ExtractHardwareInfo(FunctionEnum function, const PlatformData_IMX& platformData,
                                                     Sensor::Configuration& configuration);

    V4L2Sensor(Sensor::HardwareInfo* hardwareInfo, const PlatformData_IMX& platformData);
    ~V4L2Sensor() override;

    bool Build() override;
    bool applyConfiguration(const Configuration* configuration, bool force) override;
    bool StartAcquisition(MemoryBuffer* buffer, ImageDimensions& dimensions) override;
    bool StartAcquisition(MemoryBuffer* buffer) override;
    MemoryAllocator* CreateImageMemoryAllocator() override { return new ImageMemoryAllocator; }
    size_t GetNeededAcqImageBufferSize(size_t width, size_t height) override;
    bool GetEffectiveImageSize(const Sensor::Configuration* configuration, uint32_t& width,
                               uint32_t& height) override;
    bool ResetGainsEqualizationMap() override;
    bool SetGainsEqualizationMap(const uint8_t* bytes, uint32_t count) override;

    // The frame wait beyond the exposure time (tests shorten or lengthen it).
    void SetFrameWait(int milliseconds) { frameWaitMs_.store(milliseconds, std::memory_order_relaxed); }
    // The device layer, null before the build.
    V4L2Device* Device() { return device_.get(); }

protected:
    bool lowDeviceOpen() override;
    bool testConfiguration(const Sensor::Configuration& configuration) const override {
        return CheckSensorConfiguration(this->hardwareInfo_, &configuration);
    }
    bool localApplyConfiguration(const Sensor::Configuration& configuration) override;

private:
    bool lowDeviceConfigure(const Sensor::Configuration& configuration);
    bool prepareImageForAcquisition(AcqImageMemoryBuffer* image, uint32_t width, uint32_t height);
    bool lowDeviceAcquire(const V4L2DeviceBuffer::PtrType& buffer);
    // Frees every slot after a failed or lost frame.
    void recoverSlots();
    bool sendByte(unsigned long request, uint32_t value, const char* failure);
    static void acqHandler(void* argument);

    PlatformData_IMX platformData_;
    std::unique_ptr<V4L2Device> device_;
    bool lowDeviceOpened = false;
    AcqImageMemoryBuffer* currentImage_ = nullptr;
    GosTaskHandle acqHandlerTask_ = 0;
    GosSemaphore acquisitionSemaphore_{};
    // Ends the handler: it wakes the semaphore wait and the frame wait.
    int stopFd_ = -1;
    std::atomic<bool> running_{false};
    bool forceApply_ = false;
    std::atomic<int> frameWaitMs_{FrameWaitMs};
    std::atomic<int> frameTimeoutMs_{FrameWaitMs};
};

}  // namespace HalNs::IMX
