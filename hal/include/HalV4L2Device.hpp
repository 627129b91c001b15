// The layer between the V4L2 image sensor and its capture node: the sensor's
// controls by a fixed table, the opening with the hardware limits and
// default parameters, window changes with the stream stopped, the stream
// kept running with two buffers of its own, one triggered frame per queued
// buffer through the trigger controller "/dev/trigger0", and the probe of a
// camera head's hardware information.
#pragma once

#include <cstdint>
#include <map>
#include <set>

#include "Gos.h"
#include "HalSensor.hpp"
#include "HalV4L2VideoDevice.hpp"
#include "ZIDUD.hpp"

namespace HalNs::IMX {

class V4L2Device {
public:
    enum CtrlIdEnum : int32_t {
        CTRL_SENSOR_TYPE = 0,
        CTRL_OP_MODE = 1,
        CTRL_TRIGGER = 2,
        CTRL_EXPOSURE = 3,
        CTRL_ANL_GAIN = 4,
        CTRL_DGT_GAIN = 5,
        CTRL_ILLUMINATOR = 6,
        CTRL_CUSTOM = 7,
        CTRL_COUNT = 8,
    };
    struct ControlEntry {
        uint32_t id;
        const char* name;
    };
    // The control ids and names, by CtrlIdEnum.
    static const ControlEntry Controls[CTRL_COUNT];

    enum ParamSetResultEnum : int32_t {
        PARAM_SET_ERROR = 0,       // the driver refused or the node failed
        PARAM_NOT_SUPPORTED = 1,   // not offered; nothing was sent
        PARAM_SET_OK = 2,
    };

    // Outcomes of waiting for a frame.
    enum class DequeueResult { Done, Failed, TimedOut, Cancelled };

    static constexpr const char* VideoPath = "/dev/video0";
    static constexpr const char* TriggerPath = "/dev/trigger0";
    static constexpr uint32_t SlotCount = 3;

    explicit V4L2Device(const Sensor::HardwareInfo& hardwareInfo);
    ~V4L2Device();
    V4L2Device(const V4L2Device&) = delete;
    V4L2Device& operator=(const V4L2Device&) = delete;

    // Opens and prepares the node; the configuration takes what it reports.
    bool Open(Sensor::Configuration& configuration) ZIDUD_EXCLUDES(mutex_);

    // Callers hold the lock (Mutex()).
    ParamSetResultEnum setParam(CtrlIdEnum control, int32_t value) ZIDUD_REQUIRES(mutex_);
    ParamSetResultEnum getParam(CtrlIdEnum control, int32_t& value) ZIDUD_REQUIRES(mutex_);
    ParamSetResultEnum SetCropRegion(uint64_t x, uint64_t y, uint64_t width, uint64_t height,
                                     uint32_t horizontalBinning, uint32_t verticalBinning) ZIDUD_REQUIRES(mutex_);
    bool CustomIoctl(unsigned long request, void* argument) ZIDUD_REQUIRES(mutex_);
    // Stops the stream, drops every queued buffer and starts again with two
    // fresh buffers of its own: every slot is usable again.
    bool RestartStream() ZIDUD_REQUIRES(mutex_);

    // Queues the buffer and triggers one frame.
    bool Enqueue(const V4L2DeviceBuffer::PtrType& buffer) ZIDUD_EXCLUDES(mutex_);
    // Waits at most timeoutMs for the oldest filled buffer, without holding
    // the lock while it waits; cancelFd (when not negative) ends the wait.
    DequeueResult Dequeue(V4L2DeviceBuffer::PtrType& buffer, int timeoutMs, int cancelFd = -1) ZIDUD_EXCLUDES(mutex_);

    // Probes the node for the camera head of the board the hardware context
    // reports; the second form takes the board kind.
    static bool GetHwInfo(Sensor::HardwareInfo& hardwareInfo);
    static bool GetHwInfo(Sensor::HardwareInfo& hardwareInfo, uint32_t boardKind);

    // The lock of the node, the stream and the buffers kept alive.
    GosMutex& Mutex() ZIDUD_RETURN_CAPABILITY(mutex_) { return mutex_; }
    bool IsControlSupported(CtrlIdEnum control) const ZIDUD_REQUIRES(mutex_);
    bool IsCroppingSupported() const ZIDUD_REQUIRES(mutex_) { return croppingSupported_; }
    bool IsStreaming() const ZIDUD_REQUIRES(mutex_) { return streaming_; }
    // Buffers in the driver's queue that this layer keeps alive.
    size_t EnqueuedBufferCount() ZIDUD_EXCLUDES(mutex_);

private:
    bool setControl(CtrlIdEnum control, int32_t value) ZIDUD_REQUIRES(mutex_);
    bool getControl(CtrlIdEnum control, int32_t& value) ZIDUD_REQUIRES(mutex_);
    bool setCroppingRegion(uint64_t x, uint64_t y, uint64_t width, uint64_t height, uint32_t horizontalBinning,
                           uint32_t verticalBinning) ZIDUD_REQUIRES(mutex_);
    bool startStream() ZIDUD_REQUIRES(mutex_);
    bool startConfigSession() ZIDUD_REQUIRES(mutex_);
    bool presetDeviceParameters() ZIDUD_REQUIRES(mutex_);
    bool enqueueAndCaptureBuffer(const V4L2DeviceBuffer::PtrType& buffer) ZIDUD_REQUIRES(mutex_);
    static bool doAcqTrigger();
    void closeDevice() ZIDUD_REQUIRES(mutex_);
    // The wait for a frame, outside the lock (see Dequeue).
    int waitForFrame(int timeoutMs, int cancelFd, bool& cancelled);

    Sensor::HardwareInfo hwInfo_;
    V4L2VideoDevice videoDevice_ ZIDUD_GUARDED_BY(mutex_);
    V4L2VideoDevice::Cropping cropping_ ZIDUD_GUARDED_BY(mutex_);
    V4L2VideoDevice::ImageFormat format_ ZIDUD_GUARDED_BY(mutex_);
    std::set<int32_t> supportedControls_ ZIDUD_GUARDED_BY(mutex_);
    std::map<int32_t, V4L2DeviceBuffer::PtrType> enqueuedBuffers_ ZIDUD_GUARDED_BY(mutex_);
    GosMutex mutex_;
    bool croppingSupported_ ZIDUD_GUARDED_BY(mutex_) = false;
    bool streaming_ ZIDUD_GUARDED_BY(mutex_) = false;
};

}  // namespace HalNs::IMX
