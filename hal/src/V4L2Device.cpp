/*
 * Runs a video capture node, from probing its limits to handing out filled frames. GetHwInfo fills
 * a hardware record through a device of its own; Open then presets the controls, sets window and
 * format, and starts the stream with two buffers allocated here. Enqueue gives the driver a
 * further buffer and fires the trigger, and Dequeue waits for a frame and finds its buffer by
 * descriptor. The map of enqueued buffers links the two and keeps each buffer alive while the
 * driver may write it. A mutex guards this state, but the wait for a frame runs outside it.
 */
#include <fcntl.h>
#include <linux/ioctl.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "CaptureDriverRequests.hpp"
#include "HalDeviceAccess.hpp"
#include "HalIMXContext.hpp"
#include "HalV4L2Device.hpp"

namespace HalNs::IMX {

namespace Zidud = VivedOzuzoveDezezazudNs;

using CaptureDriver::HdrSelectorMask;
using CaptureDriver::TriggerArmBurst;
using CaptureDriver::TriggerSoftware;

namespace v4_l2_device {
namespace {

// Board kinds of the hardware context's board identification.
constexpr uint32_t BoardPCBA2716 = 17;
// GetHwInfo gives this board the CameraHeadVararo head; the other three kinds share
// CameraHeadAR013x.
constexpr uint32_t BoardPCBA2723 = 18;
constexpr uint32_t BoardPCBA2731 = 19;
constexpr uint32_t BoardPCBA2749 = 20;

// The trigger controller, opened once per process on the first trigger.
int triggerDescriptor() { return DeviceAccess::OpenKept(V4L2Device::TriggerPath, O_RDWR | O_CLOEXEC); }

}  // namespace
}  // namespace v4_l2_device

// Indexed directly by CtrlIdEnum, so the entries must stay in the order of that enumeration. The
// id goes to the driver, the name to the log.
const V4L2Device::ControlEntry V4L2Device::Controls[CTRL_COUNT] = {
    {0x982900, "CTRL_SENSOR_TYPE"}, {0x982901, "CTRL_OP_MODE"},  {0x982902, "CTRL_TRIGGER"},
    {0x980911, "CTRL_EXPOSURE"},    {0x9E0903, "CTRL_ANL_GAIN"}, {0x9F0905, "CTRL_DGT_GAIN"},
    {0x980925, "CTRL_ILLUMINATOR"}, {0x982903, "CTRL_CUSTOM"},
};

V4L2Device::V4L2Device(const Sensor::HardwareInfo& hardwareInfo) : hwInfo_(hardwareInfo) {
    if (GOS_mutex_create(&mutex_, "V4L2Device") != GOS_OK) {
        RaiseConditionViolation("GOS_mutex_create(&mutex_, \"V4L2Device\") == GOS_OK", __FILE__, __LINE__);
    }
}

V4L2Device::~V4L2Device() {
    {
        // The inner scope releases the lock before the mutex is destroyed below.
        Zidud::GosMutexLock lock(mutex_);
        closeDevice();
    }
    GOS_mutex_destroy(&mutex_);
}

// The node goes first, so that no buffer is released while the driver still
// writes it; the buffers then go with their last holder.
void V4L2Device::closeDevice() {
    // Both callers, the destructor and a failing Open, hold the mutex here. With the set empty,
    // every control reads as unsupported until the next Open.
    supportedControls_.clear();
    if (videoDevice_.IsOpen()) {
        videoDevice_.Close();
    }
    streaming_ = false;
    enqueuedBuffers_.clear();
}

// The set is filled by Open, so before that no control counts as supported.
bool V4L2Device::IsControlSupported(CtrlIdEnum control) const { return supportedControls_.count(control) != 0; }

// The buffers allocated by startStream count too: right after a first successful Open the result
// is 2.
size_t V4L2Device::EnqueuedBufferCount() {
    Zidud::GosMutexLock lock(mutex_);
    return enqueuedBuffers_.size();
}

bool V4L2Device::setControl(CtrlIdEnum control, int32_t value) {
    return videoDevice_.SetControl(Controls[control].id, value);
}

bool V4L2Device::getControl(CtrlIdEnum control, int32_t& value) {
    return videoDevice_.GetControl(Controls[control].id, value);
}

// A missing control has its own result, apart from a failed write, so that callers such as
// presetDeviceParameters can let it pass.
V4L2Device::ParamSetResultEnum V4L2Device::setParam(CtrlIdEnum control, int32_t value) {
    if (!IsControlSupported(control)) {
        return PARAM_NOT_SUPPORTED;
    }
    if (!setControl(control, value)) {
        HAL_LOG_ERROR("Control %s setting error (%d)", Controls[control].name, value);
        HAL_LOG_ERROR("Unable to set param %s using value %d", Controls[control].name, value);
        return PARAM_SET_ERROR;
    }
    return PARAM_SET_OK;
}

// The digital gain is a selector the driver does not report: it reads 0.
V4L2Device::ParamSetResultEnum V4L2Device::getParam(CtrlIdEnum control, int32_t& value) {
    if (!IsControlSupported(control)) {
        return PARAM_NOT_SUPPORTED;
    }
    if (control == CTRL_DGT_GAIN) {
        value = 0;
        return PARAM_SET_OK;
    }
    if (!getControl(control, value)) {
        HAL_LOG_ERROR("Control %s reading error", Controls[control].name);
        HAL_LOG_ERROR("Unable to get param %s", Controls[control].name);
        return PARAM_SET_ERROR;
    }
    return PARAM_SET_OK;
}

bool V4L2Device::CustomIoctl(unsigned long request, void* argument) {
    return videoDevice_.CustomIoctl(request, argument);
}

// Holds the lock throughout. The configuration is written only after the stream runs, so a failed
// Open leaves it as it was.
bool V4L2Device::Open(Sensor::Configuration& configuration) {
    Zidud::GosMutexLock lock(mutex_);
    if (!videoDevice_.Open(VideoPath, SlotCount)) {
        HAL_LOG_ERROR("Error opening video device '%s'", VideoPath);
        return false;
    }
    // This probe must come before the presets, because setParam and getParam refuse any control
    // that is not in the set.
    for (int32_t control = 0; control < CTRL_COUNT; ++control) {
        if (videoDevice_.CheckControl(Controls[control].id)) {
            supportedControls_.insert(control);
        }
    }
    // Starts from the full window: smallest offsets, largest sizes.
    cropping_ = {static_cast<uint64_t>(hwInfo_.AllowedX.min), static_cast<uint64_t>(hwInfo_.AllowedY.min),
                 static_cast<uint64_t>(hwInfo_.AllowedWidth.max), static_cast<uint64_t>(hwInfo_.AllowedHeight.max)};
    croppingSupported_ = videoDevice_.CheckCropping();
    if (croppingSupported_) {
        videoDevice_.SetCropping(cropping_);
        // Read back because a V4L2 driver may adjust the requested rectangle; the format below is
        // read back for the same reason.
        videoDevice_.GetCropping(cropping_);
    }
    format_ = {static_cast<uint64_t>(hwInfo_.AllowedWidth.max), static_cast<uint64_t>(hwInfo_.AllowedHeight.max),
               hwInfo_.ColorEnabled};
    videoDevice_.SetFormat(format_);
    videoDevice_.GetFormat(format_);

    bool ok = presetDeviceParameters();
    if (!ok) {
        HAL_LOG_ERROR("Unable to preset to default some parameters");
    } else if (!streaming_ && !startStream()) {
        HAL_LOG_ERROR("Unable to start stream");
        ok = false;
    }
    // The node is open by now and buffers may be queued, so a late failure has to undo both.
    if (!ok) {
        closeDevice();
        return false;
    }

    int32_t value = 0;
    // A control that is missing or unreadable leaves its configuration field unchanged.
    if (getParam(CTRL_EXPOSURE, value) == PARAM_SET_OK) {
        configuration.ExposureTime = static_cast<uint32_t>(value);
    }
    if (getParam(CTRL_ANL_GAIN, value) == PARAM_SET_OK) {
        configuration.AnalogGain = static_cast<uint32_t>(value);
    }
    if (IsControlSupported(CTRL_DGT_GAIN)) {
        configuration.DigitalGain = 0;
    }
    // Without cropping support, cropping_ still holds the full window set above, and that is
    // reported. With support, the fields are filled only if a fresh read succeeds.
    if (!croppingSupported_ || videoDevice_.GetCropping(cropping_)) {
        configuration.OffsetX = static_cast<uint32_t>(cropping_.left);
        configuration.OffsetY = static_cast<uint32_t>(cropping_.top);
        configuration.Width = static_cast<uint32_t>(cropping_.width);
        configuration.Height = static_cast<uint32_t>(cropping_.height);
    }
    return true;
}

// Both presets are tried even if the first fails. An unsupported control does not count as an
// error, so a sensor without one of them still opens.
bool V4L2Device::presetDeviceParameters() {
    const ParamSetResultEnum exposure = setParam(CTRL_EXPOSURE, 1000);
    if (exposure == PARAM_SET_ERROR) {
        HAL_LOG_ERROR("Unable to set exposure to 1000");
    }
    const ParamSetResultEnum mode = setParam(CTRL_OP_MODE, 1);
    if (mode == PARAM_SET_ERROR) {
        HAL_LOG_ERROR("Video device '%s' unable to set trigger mode", VideoPath);
    }
    return exposure != PARAM_SET_ERROR && mode != PARAM_SET_ERROR;
}

// Succeeds only if the driver accepts window and format and reports back exactly what was asked; a
// window rounded by the driver therefore counts as failure.
bool V4L2Device::setCroppingRegion(uint64_t x, uint64_t y, uint64_t width, uint64_t height,
                                   uint32_t horizontalBinning, uint32_t verticalBinning) {
    if (width == 0 || height == 0) {
        HAL_LOG_ERROR("Input parameters wrong [%zu,%zu,%zu,%zu]", static_cast<size_t>(x), static_cast<size_t>(y),
                      static_cast<size_t>(width), static_cast<size_t>(height));
        return false;
    }
    const V4L2VideoDevice::Cropping wanted{x, y, width, height};
    const bool cropSet = videoDevice_.SetCropping(wanted);
    // GetCropping stands first in the chain so that cropping_ is refreshed even when the request
    // was refused.
    const bool cropDone = videoDevice_.GetCropping(cropping_) && cropSet && cropping_ == wanted;
    // Binning in the sensor divides the window by 2^h and 2^v; a shift of
    // the width's size or more leaves nothing.
    const V4L2VideoDevice::ImageFormat format{horizontalBinning < 64 ? width >> horizontalBinning : 0,
                                              verticalBinning < 64 ? height >> verticalBinning : 0, format_.color};
    const bool formatSet = videoDevice_.SetFormat(format);
    // Updates format_ before the comparison, so it holds what the driver reports and not what was
    // wanted.
    videoDevice_.GetFormat(format_);
    return format_ == format && formatSet && cropDone;
}

V4L2Device::ParamSetResultEnum V4L2Device::SetCropRegion(uint64_t x, uint64_t y, uint64_t width, uint64_t height,
                                                         uint32_t horizontalBinning, uint32_t verticalBinning) {
    if (!croppingSupported_) {
        return PARAM_NOT_SUPPORTED;
    }
    // The window is changed with the stream stopped. If stopping fails, nothing has been changed
    // and the call ends here.
    if (streaming_ && !startConfigSession()) {
        return PARAM_SET_ERROR;
    }
    const bool set = setCroppingRegion(x, y, width, height, horizontalBinning, verticalBinning);
    if (!set) {
        HAL_LOG_ERROR("Failed while disable video");
    }
    // A successful startConfigSession has cleared streaming_, so the restart is also tried after a
    // refused region.
    if (!streaming_) {
        startStream();
    }
    return set ? PARAM_SET_OK : PARAM_SET_ERROR;
}

// Stopping a V4L2 stream takes all buffers off the driver's queues, so their entries can go. If
// the stop fails, the map is kept, because the driver may still write to those buffers.
bool V4L2Device::startConfigSession() {
    if (!videoDevice_.StopStream()) {
        HAL_LOG_ERROR("startConfigSession() error!");
        return false;
    }
    enqueuedBuffers_.clear();
    streaming_ = false;
    return true;
}

// Buffers queued earlier through Enqueue are dropped, not queued again; the new stream begins with
// two freshly allocated ones.
bool V4L2Device::RestartStream() {
    if (!startConfigSession()) {
        return false;
    }
    return startStream();
}

bool V4L2Device::startStream() {
    // One byte per pixel at the largest size, so a smaller window also fits: 1280 by 960 gives
    // 1,228,800 bytes. The first factor is widened to size_t so that the product is not computed
    // in 32 bits on a 64-bit platform.
    const size_t size = static_cast<size_t>(static_cast<uint32_t>(hwInfo_.AllowedWidth.max)) *
                        static_cast<uint32_t>(hwInfo_.AllowedHeight.max);
    for (int own = 0; own < 2; ++own) {
        V4L2DeviceBuffer::PtrType buffer = AllocateDmaBuffer(size);
        // The stream is started after both buffers are queued, so the driver has somewhere to
        // write from the first frame.
        if (!buffer || !videoDevice_.EnqueueBuffer(buffer->fd)) {
            return false;
        }
        // This reference keeps the memory alive after the local pointer goes out of scope, until
        // Dequeue or a stop removes the entry.
        enqueuedBuffers_[buffer->fd] = buffer;
    }
    if (!videoDevice_.StartStream()) {
        return false;
    }
    streaming_ = true;
    return true;
}

// Arms the burst and then fires the software trigger; if arming fails, no trigger is sent.
bool V4L2Device::doAcqTrigger() {
    const int trigger = v4_l2_device::triggerDescriptor();
    if (trigger < 0) {
        HAL_LOG_ERROR("Cannot open %s", TriggerPath);
        return false;
    }
    if (DeviceAccess::Ioctl(trigger, TriggerArmBurst, nullptr) != 0) {
        // Copied at once, because the calls made for logging may change errno.
        const int error = errno;
        HAL_LOG_ERROR("ioctl(TRIG_CONTROLLER_IOCTL_ARM_BURST) failed (%d:%s)", error, std::strerror(error));
        return false;
    }
    if (DeviceAccess::Ioctl(trigger, TriggerSoftware, nullptr) != 0) {
        const int error = errno;
        HAL_LOG_ERROR("ioctl(TRIG_CONTROLLER_IOCTL_SWTRIGGER) failed (%d:%s)", error, std::strerror(error));
        return false;
    }
    return true;
}

// Expects a non-null buffer, which Enqueue has checked, and the lock held. The buffer is queued
// before the trigger so that the frame it causes can land in it.
bool V4L2Device::enqueueAndCaptureBuffer(const V4L2DeviceBuffer::PtrType& buffer) {
    if (buffer->fd < 0) {
        HAL_LOG_ERROR("[V4L2Device::enqueueBuffer] V4l2 device buffer fd not valid!");
        return false;
    }
    if (!videoDevice_.EnqueueBuffer(buffer->fd)) {
        HAL_LOG_ERROR("[V4L2Device::enqueueBuffer] Unable to enqueue v4l2 device buffer [fd: %d] !", buffer->fd);
        return false;
    }
    // Recorded before the trigger. If the trigger fails, the buffer stays with the driver and in
    // the map although the caller gets false.
    enqueuedBuffers_[buffer->fd] = buffer;
    if (!doAcqTrigger()) {
        HAL_LOG_ERROR("Erron on acquisition trigger");
        return false;
    }
    return true;
}

bool V4L2Device::Enqueue(const V4L2DeviceBuffer::PtrType& buffer) {
    if (!buffer) {
        HAL_LOG_ERROR("Input exvhange device buffer invalid");
        return false;
    }
    Zidud::GosMutexLock lock(mutex_);
    const bool ok = enqueueAndCaptureBuffer(buffer);
    if (!ok) {
        HAL_LOG_ERROR("Unable to enqueue older buffer!");
    }
    return ok;
}

// The node's descriptor changes only in Open and the destructor, never while
// the acquisition handler waits here; the wait only polls it.
int V4L2Device::waitForFrame(int timeoutMs, int cancelFd, bool& cancelled) ZIDUD_NO_THREAD_SAFETY_ANALYSIS {
    return videoDevice_.WaitForFrame(timeoutMs, cancelFd, cancelled);
}

// The wait for the frame runs without the lock, so that configuration and
// the gains map are not held up by a frame that may never come; only the
// dequeue itself, which never blocks on the non-blocking node, takes it.
V4L2Device::DequeueResult V4L2Device::Dequeue(V4L2DeviceBuffer::PtrType& buffer, int timeoutMs, int cancelFd) {
    using Clock = std::chrono::steady_clock;
    // Fixed once, so retries do not extend the total wait. A negative timeout is treated as 0,
    // which polls a single time unless a restart forces a retry.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    DequeueResult result = DequeueResult::Failed;
    for (;;) {
        // Rounded down to whole milliseconds: with 0.4 ms to go this is 0, and an empty poll then
        // counts as the timeout.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        bool cancelled = false;
        const int ready = waitForFrame(left > 0 ? static_cast<int>(left) : 0, cancelFd, cancelled);
        // Cancellation is tested before readiness, so it wins over a frame that arrived at the
        // same moment. It returns without logging an error.
        if (cancelled) {
            return DequeueResult::Cancelled;
        }
        if (ready == 0) {
            if (left > 0) {
                continue;   // interrupted
            }
            HAL_LOG_ERROR("[V4L2Device::DequeueBuffer] No frame within %d ms", timeoutMs);
            result = DequeueResult::TimedOut;
            break;
        }
        // Taken anew in each pass and released when the pass ends, so a retry waits without
        // holding it.
        Zidud::GosMutexLock lock(mutex_);
        int32_t fd = -1;
        bool wouldBlock = false;
        if (!videoDevice_.DequeueBuffer(fd, &wouldBlock)) {
            // Retried only after a positive wait result. A negative one also reaches the dequeue,
            // and retrying it could make the loop spin.
            if (wouldBlock && ready > 0) {
                continue;   // the stream was restarted between the wait and the lock
            }
            if (wouldBlock) {
                HAL_LOG_ERROR("[V4L2VideoDevice::DequeueBuffer] Device %s does not stream",
                              videoDevice_.Name().c_str());
            }
            break;
        }
        // The driver returns just a descriptor; the map turns it back into the shared buffer. The
        // two buffers from startStream are found the same way as those from Enqueue.
        const auto found = enqueuedBuffers_.find(fd);
        if (found == enqueuedBuffers_.end()) {
            HAL_LOG_ERROR("[V4L2Device::DequeueBuffer] Buffer fd not found into enqueued buffers container");
            break;
        }
        // Copied out before the erase, which destroys the map's own reference. The caller's
        // pointer is changed only on this path, the one that returns Done.
        buffer = found->second;
        buffer->hardwareAccelerated = false;
        enqueuedBuffers_.erase(found);
        return DequeueResult::Done;
    }
    HAL_LOG_ERROR("Erron on frame acquisition");
    HAL_LOG_ERROR("Unable to capture and dequeue buffer");
    return result;
}

// Without a context the board kind is 0, which matches no known board, so the query fails with
// CameraHeadNone.
bool V4L2Device::GetHwInfo(Sensor::HardwareInfo& hardwareInfo) {
    const IContext* context = ContextFactory::Instance();
    return GetHwInfo(hardwareInfo, context != nullptr ? context->GetDeviceGel().code : 0);
}

bool V4L2Device::GetHwInfo(Sensor::HardwareInfo& hardwareInfo, uint32_t boardKind) {
    using namespace v4_l2_device;
    if (!DeviceAccess::Exists(VideoPath)) {
        HAL_LOG_ERROR("Video device '%s' does not exist", VideoPath);
        return false;
    }
    // A local device, so probing leaves videoDevice_ and the stream state alone.
    V4L2VideoDevice device;
    if (!device.Open(VideoPath, SlotCount)) {
        HAL_LOG_ERROR("Error opening device '%s'", VideoPath);
        return false;
    }
    switch (boardKind) {
        case BoardPCBA2716:
        case BoardPCBA2731:
        case BoardPCBA2749:
            hardwareInfo.CameraHeadId = Sensor::CameraHeadAR013x;
            break;
        case BoardPCBA2723:
            hardwareInfo.CameraHeadId = Sensor::CameraHeadVararo;
            break;
        // An unknown board still overwrites CameraHeadId before the call fails.
        default:
            hardwareInfo.CameraHeadId = Sensor::CameraHeadNone;
            HAL_LOG_ERROR(" '%s' - camera head not supported", VideoPath);
            device.Close();
            return false;
    }
    hardwareInfo.ColorEnabled = false;

    // Later queries run even after one has failed, so the log names each failure among size,
    // exposure and gain; on false the record may be partly filled.
    bool ok = true;
    V4L2VideoDevice::FrameSize frame;
    if (device.GetFrameSize(frame)) {
        hardwareInfo.AllowedWidth = {static_cast<int32_t>(frame.minWidth), static_cast<int32_t>(frame.maxWidth),
                                     static_cast<int32_t>(frame.stepWidth)};
        hardwareInfo.AllowedHeight = {static_cast<int32_t>(frame.minHeight), static_cast<int32_t>(frame.maxHeight),
                                      static_cast<int32_t>(frame.stepHeight)};
        // Offsets run from 0 to one less than the largest size: a maximum width of 1280 gives 0 to
        // 1279, in steps of 8.
        hardwareInfo.AllowedX = {0, static_cast<int32_t>(frame.maxWidth) - 1, 8};
        hardwareInfo.AllowedY = {0, static_cast<int32_t>(frame.maxHeight) - 1, 8};
        hardwareInfo.AllowedHorizontalBinningMask = frame.horizontalBinningMask;
        hardwareInfo.AllowedVerticalBinningMask = frame.verticalBinningMask;
    } else {
        HAL_LOG_ERROR("Error reading frame size");
        ok = false;
    }
    if (!device.QueryControl(Controls[CTRL_EXPOSURE].id, hardwareInfo.AllowedExposureTime)) {
        HAL_LOG_ERROR("Error reading allowed exposure");
        ok = false;
    }
    if (!device.QueryControl(Controls[CTRL_ANL_GAIN].id, hardwareInfo.AllowedGain)) {
        HAL_LOG_ERROR("Error reading allowed analog gain");
        ok = false;
    }
    // Minimum and maximum are both 0, so 0 is the one value allowed.
    hardwareInfo.AllowedColorDigitalGain = {0, 0, 1};
    // 255 sets the eight lowest bits, 1 just the first.
    hardwareInfo.AllowedDigitalGainMask = hardwareInfo.CameraHeadId == Sensor::CameraHeadAR013x ? 255u : 1u;
    hardwareInfo.IsHardwareAccelerationAvailable = false;
    hardwareInfo.IsImageReplicatorAvailable = false;
    hardwareInfo.IsImageReplicatorSmoothingAvailable = false;
    hardwareInfo.AllowedImageReplicatorRatio = {0, 0, 1};
    hardwareInfo.ExtraFlag = false;
    uint32_t hdrMask = 0;
    if (device.CustomIoctl(HdrSelectorMask, &hdrMask)) {
        hardwareInfo.AllowedHDRSelectorMask = hdrMask;
    } else {
        ok = false;
    }
    // Lens and illuminator are filled in only when every query above succeeded.
    if (ok) {
        hardwareInfo.Lens = LENS_0;
        hardwareInfo.ExtraValue = 0;
        // An existing list keeps its length and its later entries; only the first is replaced.
        if (hardwareInfo.Illuminators.empty()) {
            hardwareInfo.Illuminators.push_back(ILLUMINATOR_0);
        } else {
            hardwareInfo.Illuminators[0] = ILLUMINATOR_0;
        }
    } else {
        HAL_LOG_ERROR("Error retriving device hardware info '%s'", VideoPath);
    }
    device.Close();
    return ok;
}

}  // namespace HalNs::IMX
