/*
 * Wraps a V4L2 capture node whose frames live in DMABUF memory supplied by the caller as file
 * descriptors. A negative fd_ means closed, and the methods that talk to the driver then fail. The
 * set of free slots mirrors the driver's buffer indexes: queuing a buffer takes one, dequeuing
 * gives it back, and stopping the stream frees them all. A capture runs through Open, SetFormat,
 * which also requests the slots, then EnqueueBuffer, StartStream, WaitForFrame and DequeueBuffer,
 * and finally Close. No lock is taken here, so callers on several threads must serialise their
 * calls themselves.
 */
#include <fcntl.h>
#include <linux/dma-buf.h>
#include <linux/ioctl.h>
#include <linux/videodev2.h>
#include <poll.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "CaptureDriverRequests.hpp"
#include "HalDeviceAccess.hpp"
#include "HalV4L2VideoDevice.hpp"

namespace HalNs::IMX {

using CaptureDriver::EnumFrameSizes;
using CaptureDriver::FrameSizeRecord;

namespace v4_l2_video_device {
namespace {

// A request number contains the size of its argument: 0xc0445624 holds 0x44, the 68 bytes of
// v4l2_queryctrl. Headers or a target with other structure layouts therefore fail to compile
// instead of sending requests the driver does not know.
static_assert(VIDIOC_QUERYCTRL == 0xc0445624 && VIDIOC_G_CTRL == 0xc008561b && VIDIOC_S_CTRL == 0xc008561c &&
              VIDIOC_S_EXT_CTRLS == 0xc0205648 && VIDIOC_ENUM_FMT == 0xc0405602 && VIDIOC_G_FMT == 0xc0d05604 &&
              VIDIOC_S_FMT == 0xc0d05605 && VIDIOC_G_CROP == 0xc014563b && VIDIOC_S_CROP == 0x4014563c &&
              VIDIOC_REQBUFS == 0xc0145608 && VIDIOC_QBUF == 0xc058560f && VIDIOC_DQBUF == 0xc0585611 &&
              VIDIOC_STREAMON == 0x40045612 && VIDIOC_STREAMOFF == 0x40045613 && DMA_BUF_IOCTL_SYNC == 0x40086200);

constexpr uint32_t CaptureType = V4L2_BUF_TYPE_VIDEO_CAPTURE;
// The first character lies in the lowest byte, so 'R' (0x52) ends the number 0x50424752. These two
// codes, 16-bit RGB 5-6-5 and 8-bit grey, are the ones SetFormat can ask for.
constexpr uint32_t ColorFormat = v4l2_fourcc('R', 'G', 'B', 'P');
constexpr uint32_t GreyFormat = v4l2_fourcc('G', 'R', 'E', 'Y');
static_assert(ColorFormat == 0x50424752 && GreyFormat == 0x59455247);

}  // namespace
}  // namespace v4_l2_video_device

V4L2VideoDevice::~V4L2VideoDevice() {
    if (fd_ >= 0) {
        Close();
    }
}

bool V4L2VideoDevice::Open(const std::string& path, uint32_t slotCount) {
    // Opening the same path with the same slot count again changes nothing, so queued buffers
    // survive. Any other combination closes the old device first.
    if (fd_ >= 0 && name_ == path && slotCount_ == slotCount) {
        return true;
    }
    if (fd_ >= 0) {
        Close();
    }
    // Non-blocking mode makes a dequeue with no finished frame return EAGAIN at once; the waiting
    // is done in WaitForFrame.
    const int fd = DeviceAccess::Open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // Saved at once, because the logging calls may change errno.
        const int error = errno;
        HAL_LOG_ERROR("[V4L2VideoDevice::Open] Unable to open device (%d: %s)", error, std::strerror(error));
        return false;
    }
    fd_ = fd;
    slotCount_ = slotCount;
    name_ = path;
    // Needs slotCount_ to be set already. This fills only the local set; the driver is asked for
    // its slots in SetFormat.
    freeAllSlots();
    return true;
}

void V4L2VideoDevice::Close() {
    if (fd_ < 0) {
        return;
    }
    // Streaming stops before the slots are given up, and both need the descriptor still open.
    // Their results are ignored, so that the descriptor is closed even if the driver refuses.
    StopStream();
    configureSlots(0);
    DeviceAccess::Close(fd_);
    slotCount_ = 0;
    fd_ = -1;
    // StopStream has just refilled this set, so it is emptied again to leave no slots on a closed
    // device.
    freeSlots_.clear();
    name_.clear();
}

void V4L2VideoDevice::freeAllSlots() {
    freeSlots_.clear();
    // Slots are numbered from 0, as the driver numbers its buffers: a count of 3 gives 0, 1 and 2.
    for (uint32_t slot = 0; slot < slotCount_; ++slot) {
        freeSlots_.insert(slot);
    }
}

bool V4L2VideoDevice::configureSlots(uint32_t count) {
    v4l2_requestbuffers request{};
    // A count of 0 asks the driver to release its slots, which is how Close uses this method.
    request.count = count;
    request.type = v4_l2_video_device::CaptureType;
    // The driver allocates no frame memory in this mode; each queued buffer brings its own
    // descriptor.
    request.memory = V4L2_MEMORY_DMABUF;
    if (DeviceAccess::Ioctl(fd_, VIDIOC_REQBUFS, &request) < 0) {
        std::perror("VIDIOC_REQBUFS");
        HAL_LOG_ERROR("[V4L2VideoDevice::configureSlots] ioctl(VIDIOC_REQBUFS) failed!");
        return false;
    }
    return true;
}

// Disabled controls and control classes count as absent.
bool V4L2VideoDevice::QueryControl(uint32_t id, ParameterLimits& limits) {
    // Cleared first, so that every failing path leaves zero limits instead of old ones.
    limits = {0, 0, 0};
    if (fd_ < 0) {
        HAL_LOG_ERROR("[V4L2VideoDevice::QueryControl] Device %s not opened!", name_.c_str());
        return false;
    }
    v4l2_queryctrl query{};
    query.id = id;
    if (DeviceAccess::Ioctl(fd_, VIDIOC_QUERYCTRL, &query) < 0) {
        std::perror("VIDIOC_QUERYCTRL");
        HAL_LOG_ERROR("[V4L2VideoDevice::QueryControl] ioctl(VIDIOC_QUERYCTRL) failed!");
        return false;
    }
    if ((query.flags & V4L2_CTRL_FLAG_DISABLED) != 0 || query.type == V4L2_CTRL_TYPE_CTRL_CLASS) {
        return false;
    }
    limits = {query.minimum, query.maximum, query.step};
    return true;
}

// Applies the same test as QueryControl but logs nothing when the driver does not know the
// control, so it suits probing for optional ones.
bool V4L2VideoDevice::CheckControl(uint32_t id) {
    if (fd_ < 0) {
        HAL_LOG_ERROR("[V4L2VideoDevice::CheckControl] Device %s not opened!", name_.c_str());
        return false;
    }
    v4l2_queryctrl query{};
    query.id = id;
    return DeviceAccess::Ioctl(fd_, VIDIOC_QUERYCTRL, &query) == 0 && (query.flags & V4L2_CTRL_FLAG_DISABLED) == 0 &&
           query.type != V4L2_CTRL_TYPE_CTRL_CLASS;
}

// The value is written only on success; otherwise the caller's variable keeps its content.
bool V4L2VideoDevice::GetControl(uint32_t id, int32_t& value) {
    if (fd_ < 0) {
        HAL_LOG_ERROR("[V4L2VideoDevice::GetControl] Device %s not opened!", name_.c_str());
        return false;
    }
    v4l2_control control{};
    control.id = id;
    if (DeviceAccess::Ioctl(fd_, VIDIOC_G_CTRL, &control) < 0) {
        std::perror("VIDIOC_G_CTRL");
        HAL_LOG_ERROR("[V4L2VideoDevice::GetControl] ioctl(VIDIOC_G_CTRL) failed!");
        return false;
    }
    value = control.value;
    return true;
}

// The extended request first; a driver without it takes the plain one.
bool V4L2VideoDevice::SetControl(uint32_t id, int32_t value) {
    if (fd_ < 0) {
        HAL_LOG_ERROR("[V4L2VideoDevice::SetControl] Device %s not opened!", name_.c_str());
        return false;
    }
    v4l2_ext_control extended{};
    extended.id = id;
    // A size of 0 marks a plain value held in the structure itself, not a pointer to a payload.
    extended.size = 0;
    extended.value = value;
    v4l2_ext_controls controls{};
    // The mask keeps the control's class, which the extended request wants beside the id:
    // 0x00980911 gives 0x00980000.
    controls.which = id & 0x0FFF0000;
    controls.count = 1;
    controls.controls = &extended;
    if (DeviceAccess::Ioctl(fd_, VIDIOC_S_EXT_CTRLS, &controls) == 0) {
        return true;
    }
    int error = errno;
    // These two codes are how a driver turns down a request it lacks or a control it cannot take
    // this way. Other errors, such as a busy device, would not be cured by the plain request and
    // are reported directly.
    if (error == EINVAL || error == ENOTTY) {
        v4l2_control control{};
        control.id = id;
        control.value = value;
        if (DeviceAccess::Ioctl(fd_, VIDIOC_S_CTRL, &control) == 0) {
            return true;
        }
        // The log then shows why the second attempt failed, not the first.
        error = errno;
    }
    HAL_LOG_ERROR("[V4L2VideoDevice::SetControl] Unable to set control 0x%8.8x (%d: %s)", id, error,
                  std::strerror(error));
    return false;
}

// The argument goes to the driver untouched, so it must point to the type that the request
// expects. A failure is logged and returned as false, with the reason only in the log.
bool V4L2VideoDevice::CustomIoctl(unsigned long request, void* argument) {
    if (fd_ < 0) {
        HAL_LOG_ERROR("Device %s not opened!", name_.c_str());
        return false;
    }
    if (DeviceAccess::Ioctl(fd_, request, argument) < 0) {
        const int error = errno;
        HAL_LOG_ERROR("Custom IOCTL %lu failed (%d: %s)", request, error, std::strerror(error));
        return false;
    }
    return true;
}

// Works in two steps: the first capture format the driver lists supplies the pixel format, and the
// sizes are then asked for that format. The result is filled only when both succeed.
bool V4L2VideoDevice::GetFrameSize(FrameSize& frameSize) {
    if (fd_ < 0) {
        HAL_LOG_ERROR("[V4L2VideoDevice::GetFrameSize] Device %s not opened!", name_.c_str());
        return false;
    }
    v4l2_fmtdesc description{};
    description.index = 0;
    description.type = v4_l2_video_device::CaptureType;
    if (DeviceAccess::Ioctl(fd_, VIDIOC_ENUM_FMT, &description) < 0) {
        std::perror("VIDIOC_ENUM_FMT");
        HAL_LOG_ERROR("[V4L2Device::GetFrameSize] ioctl(VIDIOC_ENUM_FMT) failed!");
        return false;
    }
    // This is the capture driver's own record, which returns binning masks along with the size
    // ranges.
    FrameSizeRecord record{};
    record.pixelFormat = description.pixelformat;
    if (DeviceAccess::Ioctl(fd_, EnumFrameSizes, &record) < 0) {
        std::perror("VIDIOC_ENUM_FRAMESIZES");
        HAL_LOG_ERROR("[V4L2Device::GetFrameSize] ioctl(VIDIOC_ENUM_FRAMESIZES) failed!");
        return false;
    }
    frameSize.horizontalBinningMask = record.horizontalBinningMask;
    frameSize.verticalBinningMask = record.verticalBinningMask;
    frameSize.minWidth = record.minWidth;
    frameSize.maxWidth = record.maxWidth;
    frameSize.stepWidth = record.stepWidth;
    frameSize.minHeight = record.minHeight;
    frameSize.maxHeight = record.maxHeight;
    frameSize.stepHeight = record.stepHeight;
    return true;
}

bool V4L2VideoDevice::GetFormat(ImageFormat& format) {
    if (fd_ < 0) {
        HAL_LOG_ERROR("[V4L2VideoDevice::GetFormat] Device %s not opened!", name_.c_str());
        return false;
    }
    v4l2_format current{};
    current.type = v4_l2_video_device::CaptureType;
    if (DeviceAccess::Ioctl(fd_, VIDIOC_G_FMT, &current) < 0) {
        std::perror("VIDIOC_G_FMT");
        HAL_LOG_ERROR("[V4L2VideoDevice::GetFormat] ioctl(VIDIOC_G_FMT) failed!");
        return false;
    }
    format.width = current.fmt.pix.width;
    format.height = current.fmt.pix.height;
    // Any pixel format other than ColorFormat is reported as not colour, not just GreyFormat.
    format.color = current.fmt.pix.pixelformat == v4_l2_video_device::ColorFormat;
    return true;
}

// Only size and pixel format change; the driver's other fields stay. The
// slots are requested again after every attempt, so that the queue stays
// usable; a refused format, or another one than asked, is a failure.
bool V4L2VideoDevice::SetFormat(const ImageFormat& format) {
    using namespace v4_l2_video_device;
    if (fd_ < 0) {
        HAL_LOG_ERROR("[V4L2VideoDevice::SetFormat] Device %s not opened!", name_.c_str());
        return false;
    }
    // The current format is read first, so that the fields not set below go back to the driver as
    // it had them.
    v4l2_format wanted{};
    wanted.type = CaptureType;
    if (DeviceAccess::Ioctl(fd_, VIDIOC_G_FMT, &wanted) < 0) {
        std::perror("VIDIOC_G_FMT");
        HAL_LOG_ERROR("[V4L2VideoDevice::SetFormat] ioctl(VIDIOC_G_FMT) failed!");
        return false;
    }
    wanted.fmt.pix.width = static_cast<uint32_t>(format.width);
    wanted.fmt.pix.height = static_cast<uint32_t>(format.height);
    wanted.fmt.pix.pixelformat = format.color ? ColorFormat : GreyFormat;
    // The driver may adjust a format and still report success, writing its choice into the
    // argument. A separate copy keeps the request for comparison: if 1280 by 960 is asked and 1280
    // by 720 comes back, the format counts as refused.
    v4l2_format answer = wanted;
    bool set = DeviceAccess::Ioctl(fd_, VIDIOC_S_FMT, &answer) == 0;
    // Taken directly after the request, before another call can change it; it means something only
    // when the request failed.
    const int error = errno;
    if (!set && error != EINVAL) {
        std::perror("VIDIOC_S_FMT");
        HAL_LOG_ERROR("[V4L2VideoDevice::SetFormat] ioctl(VIDIOC_S_FMT) failed!");
        return false;
    }
    if (!set || answer.fmt.pix.width != wanted.fmt.pix.width || answer.fmt.pix.height != wanted.fmt.pix.height ||
        answer.fmt.pix.pixelformat != wanted.fmt.pix.pixelformat) {
        set = false;
        HAL_LOG_ERROR("[V4L2VideoDevice::SetFormat] Device %s refused the format %ux%u!", name_.c_str(),
                      wanted.fmt.pix.width, wanted.fmt.pix.height);
    }
    if (!configureSlots(slotCount_)) {
        HAL_LOG_ERROR("[V4L2VideoDevice::SetFormat] Device %s error: %u slots request error!", name_.c_str(),
                      slotCount_);
        return false;
    }
    // Still false for a refused format even though the slots were requested successfully, so the
    // two outcomes stay apart.
    return set;
}

bool V4L2VideoDevice::GetCropping(Cropping& cropping) {
    if (fd_ < 0) {
        HAL_LOG_ERROR("[V4L2VideoDevice::GetCropping] Device %s not opened!", name_.c_str());
        return false;
    }
    v4l2_crop crop{};
    crop.type = v4_l2_video_device::CaptureType;
    if (DeviceAccess::Ioctl(fd_, VIDIOC_G_CROP, &crop) < 0) {
        std::perror("VIDIOC_G_CROP");
        HAL_LOG_ERROR("[V4L2VideoDevice::GetCropping] ioctl(VIDIOC_G_CROP) failed!");
        return false;
    }
    // The driver's offsets are signed, so they are widened with their sign: -1 becomes the largest
    // 64-bit value, which SetCropping narrows back to -1. Width and height are unsigned and need
    // no such step.
    cropping.left = static_cast<uint64_t>(static_cast<int64_t>(crop.c.left));
    cropping.top = static_cast<uint64_t>(static_cast<int64_t>(crop.c.top));
    cropping.width = crop.c.width;
    cropping.height = crop.c.height;
    return true;
}

// A driver that cannot crop answers EINVAL, which is no error.
bool V4L2VideoDevice::SetCropping(const Cropping& cropping) {
    if (fd_ < 0) {
        HAL_LOG_ERROR("[V4L2VideoDevice::SetCropping] Device %s not opened!", name_.c_str());
        return false;
    }
    v4l2_crop crop{};
    crop.type = v4_l2_video_device::CaptureType;
    crop.c.left = static_cast<int32_t>(cropping.left);
    crop.c.top = static_cast<int32_t>(cropping.top);
    crop.c.width = static_cast<uint32_t>(cropping.width);
    crop.c.height = static_cast<uint32_t>(cropping.height);
    // Because EINVAL passes, a true result does not prove that the region took effect;
    // CheckCropping tells whether the driver reports one.
    if (DeviceAccess::Ioctl(fd_, VIDIOC_S_CROP, &crop) < 0 && errno != EINVAL) {
        std::perror("VIDIOC_S_CROP");
        HAL_LOG_ERROR("[V4L2VideoDevice::SetCropping] ioctl(VIDIOC_S_CROP) failed!");
        return false;
    }
    return true;
}

bool V4L2VideoDevice::CheckCropping() {
    if (fd_ < 0) {
        HAL_LOG_ERROR("[V4L2VideoDevice::CheckCropping] Device %s not opened!", name_.c_str());
        return false;
    }
    v4l2_crop crop{};
    crop.type = v4_l2_video_device::CaptureType;
    // EINVAL is the ordinary answer of a driver without cropping, so it gives false without a log
    // entry.
    if (DeviceAccess::Ioctl(fd_, VIDIOC_G_CROP, &crop) < 0) {
        if (errno != EINVAL) {
            std::perror("VIDIOC_G_CROP");
            HAL_LOG_ERROR("[V4L2VideoDevice::CheckCropping] ioctl(VIDIOC_G_CROP) failed!");
        }
        return false;
    }
    // A driver may answer yet report an empty region, which also counts as no cropping.
    return crop.c.width != 0 && crop.c.height != 0;
}

bool V4L2VideoDevice::EnqueueBuffer(int32_t bufferFd) {
    if (bufferFd < 0) {
        HAL_LOG_ERROR("[V4L2VideoDevice::EnqueueBuffer] Buffer fd not valid!");
        return false;
    }
    if (fd_ < 0) {
        HAL_LOG_ERROR("[V4L2VideoDevice::EnqueueBuffer] Device %s not opened!", name_.c_str());
        return false;
    }
    // With every slot queued there is nothing to give the driver; a slot returns through
    // DequeueBuffer or StopStream.
    if (freeSlots_.empty()) {
        HAL_LOG_ERROR("[V4L2VideoDevice::EnqueueBuffer] No free slot found!");
        return false;
    }
    // The slot is taken before the requests below, and each path that fails afterwards must put it
    // back, or the queue would shrink for good.
    const uint32_t slot = *freeSlots_.begin();
    freeSlots_.erase(freeSlots_.begin());
    // The processor hands the buffer to the device.
    dma_buf_sync sync{};
    // Ending processor access lets the caches be settled before the device writes to the memory,
    // so this has to come before the buffer is queued.
    sync.flags = DMA_BUF_SYNC_END | DMA_BUF_SYNC_RW;
    if (DeviceAccess::Ioctl(bufferFd, DMA_BUF_IOCTL_SYNC, &sync) < 0) {
        const int error = errno;
        HAL_LOG_ERROR("[V4L2VideoDevice::EnqueueBuffer] Unable to sync(%d: %s)", error, std::strerror(error));
        freeSlots_.insert(slot);
        return false;
    }
    v4l2_buffer buffer{};
    buffer.index = slot;
    buffer.type = v4_l2_video_device::CaptureType;
    buffer.memory = V4L2_MEMORY_DMABUF;
    // The descriptor identifies the memory, while the index names only the slot. The same memory
    // may therefore use another slot next time.
    buffer.m.fd = bufferFd;
    buffer.length = 0;
    if (DeviceAccess::Ioctl(fd_, VIDIOC_QBUF, &buffer) < 0) {
        const int error = errno;
        HAL_LOG_ERROR("[V4L2VideoDevice::EnqueueBuffer] Unable to enqueue buffer (%d: %s)", error,
                      std::strerror(error));
        freeSlots_.insert(slot);
        return false;
    }
    return true;
}

// A caller that passes wouldBlock can tell "no frame yet" from a real error, as both return false.
// The descriptor is written only on success.
bool V4L2VideoDevice::DequeueBuffer(int32_t& bufferFd, bool* wouldBlock) {
    if (wouldBlock != nullptr) {
        *wouldBlock = false;
    }
    if (fd_ < 0) {
        HAL_LOG_ERROR("[V4L2VideoDevice::DequeueBuffer] Device %s not opened!", name_.c_str());
        return false;
    }
    v4l2_buffer buffer{};
    int result = 0;
    // A signal can interrupt the request, so it is repeated, each time with a fresh record in case
    // the last try changed it.
    do {
        buffer = v4l2_buffer{};
        buffer.type = v4_l2_video_device::CaptureType;
        buffer.memory = V4L2_MEMORY_DMABUF;
        result = DeviceAccess::Ioctl(fd_, VIDIOC_DQBUF, &buffer);
    } while (result < 0 && errno == EINTR);
    if (result < 0) {
        const int error = errno;
        // Without wouldBlock the caller has no way to learn of this case, so it is logged like
        // other errors.
        if (error == EAGAIN && wouldBlock != nullptr) {
            *wouldBlock = true;
            return false;
        }
        HAL_LOG_ERROR("[V4L2VideoDevice::DequeueBuffer] Unable to dequeue acquired buffer (%d: %s)", error,
                      std::strerror(error));
        return false;
    }
    // The slot is freed before the sync below, so a failing sync does not lose it. An index
    // outside the range is kept out of the set, since EnqueueBuffer would hand it back to the
    // driver.
    if (buffer.index < slotCount_) {
        freeSlots_.insert(buffer.index);
    }
    // The processor takes the buffer back.
    dma_buf_sync sync{};
    // Starting processor access makes later reads see what the device wrote, not stale cache
    // lines.
    sync.flags = DMA_BUF_SYNC_START | DMA_BUF_SYNC_RW;
    if (DeviceAccess::Ioctl(buffer.m.fd, DMA_BUF_IOCTL_SYNC, &sync) < 0) {
        const int error = errno;
        HAL_LOG_ERROR("[V4L2VideoDevice::DequeueBuffer] Unable to sync(%d: %s)", error, std::strerror(error));
        return false;
    }
    bufferFd = buffer.m.fd;
    return true;
}

bool V4L2VideoDevice::StartStream() {
    if (fd_ < 0) {
        HAL_LOG_ERROR("[V4L2VideoDevice::StartStream] Device %s not opened!", name_.c_str());
        return false;
    }
    // The request takes a pointer to the type, not the type itself.
    int type = v4_l2_video_device::CaptureType;
    if (DeviceAccess::Ioctl(fd_, VIDIOC_STREAMON, &type) < 0) {
        std::perror("VIDIOC_STREAMON");
        HAL_LOG_ERROR("[V4L2VideoDevice::StartStream] ioctl(VIDIOC_STREAMON) failed!");
        return false;
    }
    return true;
}

// The driver drops every queued buffer: all slots are free again.
bool V4L2VideoDevice::StopStream() {
    if (fd_ < 0) {
        HAL_LOG_ERROR("[V4L2VideoDevice::StopStream] Device %s not opened!", name_.c_str());
        return false;
    }
    int type = v4_l2_video_device::CaptureType;
    if (DeviceAccess::Ioctl(fd_, VIDIOC_STREAMOFF, &type) < 0) {
        std::perror("VIDIOC_STREAMOFF");
        HAL_LOG_ERROR("[V4L2VideoDevice::StopStream] ioctl(VIDIOC_STREAMOFF) failed!");
        return false;
    }
    // Reached only when the driver has really stopped. After a failure it may still hold buffers,
    // so the set stays as it was.
    freeAllSlots();
    return true;
}

// Gives 1 for a frame, 0 when none came in time, and -1 for an error, a closed device or a
// cancellation; the cancelled flag singles out the last.
int V4L2VideoDevice::WaitForFrame(int timeoutMs, int cancelFd, bool& cancelled) {
    cancelled = false;
    if (fd_ < 0) {
        return -1;
    }
    pollfd fds[2] = {{fd_, POLLIN, 0}, {cancelFd, POLLIN, 0}};
    // A negative cancelFd means the wait cannot be cancelled, so only the device is watched.
    const nfds_t count = cancelFd >= 0 ? 2 : 1;
    const int ready = DeviceAccess::Poll(fds, count, timeoutMs);
    if (ready < 0) {
        // A wait broken by a signal looks like a timeout, not like a failure.
        return errno == EINTR ? 0 : -1;
    }
    if (ready == 0) {
        return 0;
    }
    // Tested before the device, so a cancellation wins even when a frame is ready at the same
    // moment. Any event on this descriptor counts, including an error.
    if (count == 2 && fds[1].revents != 0) {
        cancelled = true;
        return -1;
    }
    // The device may wake the poll with an error alone, for example when it is not streaming;
    // without POLLIN that gives -1.
    return (fds[0].revents & POLLIN) != 0 ? 1 : -1;
}

}  // namespace HalNs::IMX
