/*
 * Runs a capture sensor on top of a V4L2Device: it reads the hardware limits, sends changed
 * settings to the driver and takes one frame at a time into a client's buffer. StartAcquisition
 * queues the buffer and signals a semaphore, and the handler task started by lowDeviceOpen wakes
 * on it, dequeues a frame, attaches it to the client's image and ends the acquisition event. The
 * two threads share the device, the current image, the frame timeout and the running flag. The
 * device must be open before it is configured or used, and the destructor joins the handler before
 * it releases anything the handler uses.
 */
#include <linux/ioctl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "CaptureDriverRequests.hpp"
#include "HalDeviceAccess.hpp"
#include "HalV4L2Sensor.hpp"

namespace HalNs::IMX {

namespace Zidud = VivedOzuzoveDezezazudNs;

using CaptureDriver::DigitalGainSelector;
using CaptureDriver::GainsMap;
using CaptureDriver::GainsMapRecord;
using CaptureDriver::HdrSelector;
using CaptureDriver::ImagePolarity;

namespace v4_l2_sensor {
namespace {

// The current and default configuration of a new sensor.
Sensor::Configuration defaultsOf(const Sensor::HardwareInfo* info) {
    Sensor::Configuration c;
    // The constructor calls this from its initialiser list, before its body can test the pointer,
    // so null has to be survived here.
    if (info == nullptr) {
        return c;
    }
    // Smallest offsets with the largest size select the full frame. Exposure starts at its longest
    // and the gains at their lowest; fields not set here keep the initial values of Configuration.
    c.OffsetX = static_cast<uint32_t>(info->AllowedX.min);
    c.OffsetY = static_cast<uint32_t>(info->AllowedY.min);
    c.Width = static_cast<uint32_t>(info->AllowedWidth.max);
    c.Height = static_cast<uint32_t>(info->AllowedHeight.max);
    c.ExposureTime = static_cast<uint32_t>(info->AllowedExposureTime.max);
    c.AnalogGain = static_cast<uint32_t>(info->AllowedGain.min);
    c.ColorDigitalGain1 = c.ColorDigitalGain2 = c.ColorDigitalGain3 =
        static_cast<uint32_t>(info->AllowedColorDigitalGain.min);
    c.ImageReplicatorRatio = static_cast<uint32_t>(info->AllowedImageReplicatorRatio.min);
    return c;
}

// A shift by the width of the value or more leaves nothing.
uint32_t binned(uint32_t size, uint32_t binning) { return binning < 32 ? size >> binning : 0; }

}  // namespace
}  // namespace v4_l2_sensor

// Forwards with a throwaway configuration, which the longer overload leaves untouched.
Sensor::HardwareInfo* V4L2Sensor::ExtractHardwareInfo(FunctionEnum function, const PlatformData_IMX& platformData) {
    Sensor::Configuration unused;
    return ExtractHardwareInfo(function, platformData, unused);
}

// On success the caller receives a heap object; a bad function id or a failed hardware query gives
// null. Neither the platform data nor the configuration is used.
Sensor::HardwareInfo* V4L2Sensor::ExtractHardwareInfo(FunctionEnum function, const PlatformData_IMX&,
                                                      Sensor::Configuration&) {
    if (!check(function)) {
        HAL_LOG_ERROR("[V4L2Sensor] <ExtractHardwareInfo> Invalid function id (%d)!", static_cast<int>(function));
        return nullptr;
    }
    auto* hardwareInfo = new Sensor::HardwareInfo;
    hardwareInfo->Function = function;
    if (!V4L2Device::GetHwInfo(*hardwareInfo)) {
        HAL_LOG_ERROR("[V4L2Sensor:%d] <ExtractHardwareInfo> V4L2Device::GetHwInfo() failed!",
                      static_cast<int>(function));
        // The caller will see only null, so the object has to be freed here.
        delete hardwareInfo;
        return nullptr;
    }
    return hardwareInfo;
}

V4L2Sensor::V4L2Sensor(Sensor::HardwareInfo* hardwareInfo, const PlatformData_IMX& platformData)
    : ConcreteDevice(ClassName, hardwareInfo, v4_l2_sensor::defaultsOf(hardwareInfo)), platformData_(platformData) {
    if (hardwareInfo == nullptr) {
        RaiseConditionViolation("hardwareInfo_ != nullptr", __FILE__, __LINE__);
    }
    // The count starts at 0, so the handler sleeps until StartAcquisition or the destructor
    // signals.
    if (GOS_counting_sema_create(&acquisitionSemaphore_, "HAL Semaphore", 0) != GOS_OK) {
        RaiseConditionViolation("GOS_counting_sema_create(&semaphoreHandle, name.c_str(), count) == GOS_OK", __FILE__,
                                __LINE__);
    }
}

// The handler is asked to stop and woken wherever it waits (semaphore or
// frame), then joined: it is never cancelled while it holds the device
// layer's lock.
V4L2Sensor::~V4L2Sensor() {
    if (lowDeviceOpened) {
        AbortAcquisition();
        lowDeviceOpened = false;
        // Cleared before either wake-up, so that a handler released by the semaphore reads false
        // and returns instead of dequeuing.
        running_.store(false, std::memory_order_release);
        // An eventfd takes exactly eight bytes, hence the 64-bit value. The write makes stopFd_
        // readable, which wakes a handler waiting for a frame; the semaphore below wakes one that
        // is between frames.
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t wrote = ::write(stopFd_, &one, sizeof one);
        if (GOS_counting_sema_signal(&acquisitionSemaphore_) != GOS_OK) {
            RaiseConditionViolation("GOS_counting_sema_signal_ext(&semaphoreHandle, count) == GOS_OK", __FILE__,
                                    __LINE__);
        }
        // The join comes before device_ is reset, because the handler uses device_ and this object
        // until it returns.
        GOS_task_join(acqHandlerTask_);
        GOS_task_destroy(acqHandlerTask_);
        acqHandlerTask_ = 0;
        device_.reset();
    }
    // Outside the block above on purpose: a failed lowDeviceOpen can leave this descriptor behind
    // without the device counting as opened.
    if (stopFd_ >= 0) {
        ::close(stopFd_);
    }
    GOS_counting_sema_destroy(&acquisitionSemaphore_);
    currentImage_ = nullptr;
}

// A repeated Build is logged but still reports success, whereas a repeated lowDeviceOpen reports
// failure.
bool V4L2Sensor::Build() {
    if (built) {
        HAL_DEVICE_ERROR(className, function(), "<Build> Device just built.");
        return true;
    }
    return ConcreteDevice::Build();
}

bool V4L2Sensor::lowDeviceOpen() {
    if (lowDeviceOpened) {
        HAL_DEVICE_ERROR(className, function(), "<lowDeviceOpen> Device just opened!");
        return false;
    }
    // The device stays in a local pointer until it has opened, so a failure up to that point
    // leaves device_ as it was.
    auto device = std::make_unique<V4L2Device>(*hardwareInfo_);
    bool opened = false;
    if (!DeviceAccess::Exists(V4L2Device::VideoPath)) {
        HAL_LOG_ERROR("Video device '%s' does not exist", V4L2Device::VideoPath);
    } else {
        opened = device->Open(currentConfiguration);
    }
    if (!opened) {
        HAL_DEVICE_ERROR(className, function(), "<lowDeviceOpen> Video for linux device opening error!");
        return false;
    }
    // A descriptor left by an earlier failed attempt is used again rather than leaked.
    stopFd_ = stopFd_ >= 0 ? stopFd_ : ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    device_ = std::move(device);
    // Both device_ and running_ are in place before the task is created, because the handler reads
    // them as soon as it is signalled.
    running_.store(true, std::memory_order_release);
    GosTaskDescription description{};
    description.name = "ACQHANDLER";
    description.stackSize = 0x20000;
    description.priority = GOS_task_get_min_priority() | GOS_task_get_priority_class();
    description.cpuMask = platformData_.IrqCpuMask;
    description.entry = &V4L2Sensor::acqHandler;
    description.argument = this;
    // Without a stop descriptor the task is not created at all, since a wait for a frame could not
    // be interrupted. On either failure the steps above are undone, except that stopFd_ is kept
    // for the next attempt.
    if (stopFd_ < 0 || GOS_task_create(&acqHandlerTask_, &description) != GOS_OK) {
        HAL_DEVICE_ERROR(className, function(), "<lowDeviceOpen> Video for linux device handler spawn error!");
        running_.store(false, std::memory_order_release);
        acqHandlerTask_ = 0;
        device_.reset();
        return false;
    }
    // Set last, so that the destructor joins a task only if one was really started.
    lowDeviceOpened = true;
    return true;
}

bool V4L2Sensor::applyConfiguration(const Configuration* configuration, bool force) {
    // localApplyConfiguration receives no force argument, so the flag is kept in a member for
    // lowDeviceConfigure to read.
    forceApply_ = force;
    return ConcreteDevice::applyConfiguration(configuration, force);
}

bool V4L2Sensor::localApplyConfiguration(const Sensor::Configuration& configuration) {
    // The flag is tested first because lowDeviceConfigure uses device_, which is empty while the
    // device is closed.
    return lowDeviceOpened && lowDeviceConfigure(configuration);
}

bool V4L2Sensor::sendByte(unsigned long request, uint32_t value, const char* failure) {
    // Only the low eight bits travel: 3 arrives as 3, but 257 would arrive as 1.
    uint8_t byte = static_cast<uint8_t>(value);
    Zidud::GosMutexLock lock(device_->Mutex());
    if (!device_->CustomIoctl(request, &byte)) {
        HAL_DEVICE_ERROR(className, function(), "<lowDeviceConfigure> %s", failure);
        return false;
    }
    return true;
}

// Each item goes to the device when forced or changed, in this order; the
// colour gains, the replicator fields and ExtraMode never do.
bool V4L2Sensor::lowDeviceConfigure(const Sensor::Configuration& c) {
    const Sensor::Configuration& now = currentConfiguration;
    const bool force = forceApply_;
    // The region and both binnings go in a single call, so a change to one of the six sends them
    // all.
    if (force || c.OffsetX != now.OffsetX || c.OffsetY != now.OffsetY || c.Width != now.Width ||
        c.Height != now.Height || c.HorizontalBinning != now.HorizontalBinning ||
        c.VerticalBinning != now.VerticalBinning) {
        Zidud::GosMutexLock lock(device_->Mutex());
        if (device_->SetCropRegion(c.OffsetX, c.OffsetY, c.Width, c.Height, c.HorizontalBinning,
                                   c.VerticalBinning) == V4L2Device::PARAM_SET_ERROR) {
            return false;
        }
    }
    if (force || c.ExposureTime != now.ExposureTime) {
        Zidud::GosMutexLock lock(device_->Mutex());
        if (device_->setParam(V4L2Device::CTRL_EXPOSURE, static_cast<int32_t>(c.ExposureTime)) ==
            V4L2Device::PARAM_SET_ERROR) {
            HAL_DEVICE_ERROR(className, function(), "<lowDeviceConfigure> CTRL_EXPOSURE not supported!!");
            return false;
        }
    }
    if (force || c.AnalogGain != now.AnalogGain) {
        Zidud::GosMutexLock lock(device_->Mutex());
        if (device_->setParam(V4L2Device::CTRL_ANL_GAIN, static_cast<int32_t>(c.AnalogGain)) ==
            V4L2Device::PARAM_SET_ERROR) {
            HAL_DEVICE_ERROR(className, function(), "<lowDeviceConfigure> CTRL_ANL_GAIN not supported!!");
            return false;
        }
    }
    if ((force || c.DigitalGain != now.DigitalGain) &&
        !sendByte(DigitalGainSelector, c.DigitalGain, "Digital gain setting failed")) {
        return false;
    }
    if ((force || c.ImagePolarity != now.ImagePolarity) &&
        !sendByte(ImagePolarity, c.ImagePolarity, "Image polarity setting failed")) {
        return false;
    }
    if (force || c.HDRSelector != now.HDRSelector) {
        // Unlike the two settings before it, this one is passed as a full 32-bit value, so
        // sendByte does not fit.
        uint32_t selector = c.HDRSelector;
        Zidud::GosMutexLock lock(device_->Mutex());
        if (!device_->CustomIoctl(HdrSelector, &selector)) {
            HAL_DEVICE_ERROR(className, function(), "<lowDeviceConfigure> HDR selector setting failed");
            return false;
        }
    }
    return true;
}

bool V4L2Sensor::GetEffectiveImageSize(const Sensor::Configuration* configuration, uint32_t& width,
                                       uint32_t& height) {
    if (!built || configuration == nullptr) {
        HAL_DEVICE_ERROR(className, function(), "<Build> Device not built.");
        return false;
    }
    Zidud::GosMutexLock lock(device_->Mutex());
    // Binning is a shift count, not a divisor: a width of 1280 gives 1280 for 0, 640 for 1 and 320
    // for 2.
    width = v4_l2_sensor::binned(configuration->Width, configuration->HorizontalBinning);
    height = v4_l2_sensor::binned(configuration->Height, configuration->VerticalBinning);
    return true;
}

size_t V4L2Sensor::GetNeededAcqImageBufferSize(size_t width, size_t height) {
    if (!built) {
        HAL_DEVICE_ERROR(className, function(), "<Build> Device not built.");
        return 0;
    }
    // One byte per pixel: 1280 by 960 needs 1228800 bytes.
    return width * height;
}

bool V4L2Sensor::prepareImageForAcquisition(AcqImageMemoryBuffer* image, uint32_t width, uint32_t height) {
    // Widened before multiplying: 65536 by 65536 would wrap to 0 in 32 bits. A product of 0, as
    // when binning shifts a side away entirely, is refused as well.
    const uint64_t bytes = uint64_t{width} * height;
    if (bytes == 0 || image->size < bytes) {
        HAL_DEVICE_ERROR(className, function(), "<prepareImageForAcquisition> Image dimension is not compliant!");
        return false;
    }
    AcquisitionImage::WriteOnlyUncoherentCacheBlockPtr handle = image->PrepareForAcquisition(ImageDimensions(width, height));
    if (!handle) {
        HAL_DEVICE_ERROR(className, function(),
                         "<prepareImageForAcquisition> Failed acqImgMemBuf->PrepareForAcquisition()!");
        return false;
    }
    return holdAcquisitionBuffer(std::move(handle));
}

bool V4L2Sensor::lowDeviceAcquire(const V4L2DeviceBuffer::PtrType& buffer) { return device_->Enqueue(buffer); }

// After a failed trigger or a lost frame every slot is taken and no frame
// comes for them: the stream starts again with fresh buffers of its own.
void V4L2Sensor::recoverSlots() {
    Zidud::GosMutexLock lock(device_->Mutex());
    if (!device_->RestartStream()) {
        HAL_DEVICE_ERROR(className, function(), "<recoverSlots> Stream restart failed!");
    }
}

// Returns as soon as the buffer is queued and the handler signalled, without waiting for the
// frame. The dimensions are written only on success.
bool V4L2Sensor::StartAcquisition(MemoryBuffer* buffer, ImageDimensions& dimensions) {
    if (!built) {
        HAL_DEVICE_ERROR(className, function(), "<StartAcquisition> Device not built!");
        return false;
    }
    uint32_t width = 0;
    uint32_t height = 0;
    if (!GetEffectiveImageSize(&currentConfiguration, width, height)) {
        LogPrint("%s:%d - Error - <%s: %u> GetEffectiveImageSize() error!", __PRETTY_FUNCTION__, __LINE__, className,
                 static_cast<unsigned>(function()));
        return false;
    }
    // One acquisition at a time, since currentImage_ and frameTimeoutMs_ each hold a single value
    // for the handler.
    if (IsAcquisitionInProgress()) {
        HAL_DEVICE_ERROR(className, function(), "<StartAcquisition> Acquisition in progress!");
        return false;
    }
    // A null buffer also casts to null, so it ends in the same mismatch error as a buffer of
    // another type.
    auto* image = dynamic_cast<AcqImageMemoryBuffer*>(buffer);
    if (image == nullptr) {
        HAL_DEVICE_ERROR(className, function(), "<StartAcquisition> Memory buffer format mismatch!");
        return false;
    }
    runPreAcquisitionCallbacks();
    if (!prepareImageForAcquisition(image, width, height)) {
        HAL_DEVICE_ERROR(className, function(), "<StartAcquisition> prepareImageForAcquisition() error!");
        return false;
    }
    // The dimensions are taken now: once the semaphore is posted the buffer
    // may come back to the client at any time.
    const ImageDimensions prepared = image->Dimensions();
    // Set before the signal, because the handler attaches the frame through this pointer.
    currentImage_ = image;
    V4L2DeviceBuffer::PtrType share = image->GetDeviceBuffer();
    // Long exposures need a longer wait: an ExposureTime of 20000 adds 20 to the base value. It is
    // stored before the signal, so the handler finds the value for this frame.
    frameTimeoutMs_.store(frameWaitMs_.load(std::memory_order_relaxed) +
                              static_cast<int>(currentConfiguration.ExposureTime / 1000),
                          std::memory_order_relaxed);
    if (!lowDeviceAcquire(share)) {
        // This call lets go of the buffer before the stream is restarted.
        share = V4L2DeviceBuffer::PtrType();
        recoverSlots();
        // The handler has not been signalled for this frame, so the event must be ended here.
        endAcquisitionEvent(Faulted);
        HAL_DEVICE_ERROR(className, function(), "<StartAcquisition> Failed lowDeviceAcquire()!");
        return false;
    }
    // One signal for each queued buffer, matched by one dequeue in the handler.
    if (GOS_counting_sema_signal(&acquisitionSemaphore_) != GOS_OK) {
        RaiseConditionViolation("GOS_counting_sema_signal_ext(&semaphoreHandle, count) == GOS_OK", __FILE__, __LINE__);
    }
    dimensions = prepared;
    return true;
}

bool V4L2Sensor::StartAcquisition(MemoryBuffer* buffer) {
    ImageDimensions dimensions;
    return StartAcquisition(buffer, dimensions);
}

// A plain static function, as the task entry requires; the object comes in through the argument.
void V4L2Sensor::acqHandler(void* argument) {
    auto* self = static_cast<V4L2Sensor*>(argument);
    for (;;) {
        if (GOS_counting_sema_wait(&self->acquisitionSemaphore_) != GOS_OK) {
            RaiseConditionViolation("GOS_counting_sema_wait(&semaphoreHandle) == GOS_OK", __FILE__, __LINE__);
        }
        // Tested before the device is touched. The acquire load pairs with the release store in
        // the destructor.
        if (!self->running_.load(std::memory_order_acquire)) {
            return;
        }
        V4L2DeviceBuffer::PtrType filled;
        const V4L2Device::DequeueResult result = self->device_->Dequeue(
            filled, self->frameTimeoutMs_.load(std::memory_order_relaxed), self->stopFd_);
        // Cancellation comes from stopFd_, which the destructor writes after it has already
        // aborted the acquisition, so no event is ended here.
        if (result == V4L2Device::DequeueResult::Cancelled) {
            return;
        }
        // Everything else that is not a frame is a lost one: the slots are recovered, the client
        // gets Faulted, and the loop stays alive for the next signal.
        if (result != V4L2Device::DequeueResult::Done) {
            self->recoverSlots();
            self->endAcquisitionEvent(Faulted);
            continue;
        }
        // The client's buffer shows the frame's memory from now on; its
        // previous memory stays queued in the driver.
        if (self->IsAcquisitionInProgress()) {
            // Skipped once the acquisition is no longer in progress, so an aborted client's image
            // is left alone.
            self->currentImage_->SetDeviceBuffer(filled);
        }
        // The handler's own reference goes before the client is told that the frame is there.
        filled = V4L2DeviceBuffer::PtrType();
        self->endAcquisitionEvent(Acquired);
    }
}

bool V4L2Sensor::SetGainsEqualizationMap(const uint8_t* bytes, uint32_t count) {
    if (!built) {
        HAL_DEVICE_ERROR(className, function(), "Device not built!");
        return false;
    }
    if (bytes == nullptr || count == 0) {
        HAL_DEVICE_ERROR(className, function(), "Input parameters error!");
        return false;
    }
    if (IsAcquisitionInProgress()) {
        HAL_DEVICE_ERROR(className, function(), "Acquisition in progress!");
        return false;
    }
    // The record carries the address of the caller's bytes, not a copy, so they must stay valid
    // for the whole call.
    GainsMapRecord record{reinterpret_cast<uintptr_t>(bytes), count, 0};
    Zidud::GosMutexLock lock(device_->Mutex());
    return device_->CustomIoctl(GainsMap, &record);
}

bool V4L2Sensor::ResetGainsEqualizationMap() {
    if (!built) {
        HAL_DEVICE_ERROR(className, function(), "Device not built!");
        return false;
    }
    if (IsAcquisitionInProgress()) {
        HAL_DEVICE_ERROR(className, function(), "Acquisition in progress!");
        return false;
    }
    // The same request with a null address and a count of 0 means reset, which is why
    // SetGainsEqualizationMap refuses those two inputs.
    GainsMapRecord record{0, 0, 0};
    Zidud::GosMutexLock lock(device_->Mutex());
    return device_->CustomIoctl(GainsMap, &record);
}

}  // namespace HalNs::IMX
