// The capture node "/dev/video0" of the camera's capture driver: the
// standard V4L2 requests on one single-planar capture queue with imported
// DMA buffers, the driver's 52-byte frame-size record and its 'k' requests.
// A software trigger of "/dev/trigger0" writes one frame (the test pattern
// or the scene) into the oldest queued buffer; a blocking VIDIOC_DQBUF waits
// for it, a non-blocking one answers EAGAIN, and poll reports POLLIN while a
// filled buffer waits and POLLERR while the queue does not stream.
#include <fcntl.h>
#include <linux/ioctl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "SimCapture.hpp"
#include "CaptureDriverRequests.hpp"
#include "SimDrivers.hpp"
#include "SimFocusMotor.hpp"

namespace ZulSim {

namespace sim_capture {
namespace {

using CaptureDriver::DigitalGainSelector;
using CaptureDriver::EnumFrameSizes;
using CaptureDriver::FrameSizeRecord;
using CaptureDriver::GainsMap;
using CaptureDriver::GainsMapRecord;
using CaptureDriver::HdrSelector;
using CaptureDriver::HdrSelectorMask;
using CaptureDriver::ImagePolarity;

// The standard requests with the numbers of the 64-bit ABI the camera and
// this PC share.
static_assert(VIDIOC_QUERYCAP == 0x80685600 && VIDIOC_QUERYCTRL == 0xc0445624 && VIDIOC_G_CTRL == 0xc008561b &&
              VIDIOC_S_CTRL == 0xc008561c && VIDIOC_S_EXT_CTRLS == 0xc0205648 && VIDIOC_ENUM_FMT == 0xc0405602 &&
              VIDIOC_G_FMT == 0xc0d05604 && VIDIOC_S_FMT == 0xc0d05605 && VIDIOC_G_CROP == 0xc014563b &&
              VIDIOC_S_CROP == 0x4014563c && VIDIOC_REQBUFS == 0xc0145608 && VIDIOC_QBUF == 0xc058560f &&
              VIDIOC_DQBUF == 0xc0585611 && VIDIOC_STREAMON == 0x40045612 && VIDIOC_STREAMOFF == 0x40045613);

constexpr uint32_t CaptureType = V4L2_BUF_TYPE_VIDEO_CAPTURE;
// A request for more buffers is cut to this number and succeeds: 40 become 32.
constexpr uint32_t MaxSlots = 32;

// One control and its current value. The constructor fills the members up to the name by position,
// so their order must not change. The three flags keep their defaults until a test changes them.
struct Control {
    int32_t minimum;
    int32_t maximum;
    int32_t step;
    int32_t value;
    const char* name;
    bool present = true;
    bool disabled = false;
    bool refused = false;
};

// One buffer slot of the queue. It owns the mapping, which lasts from VIDIOC_QBUF to VIDIOC_DQBUF
// or the end of the stream, but not the descriptor, which stays the caller's. While queued is
// true, the slot's index stands in exactly one of pending_ and done_.
struct Slot {
    bool queued = false;   // in the queue or filled, not yet dequeued
    int fd = -1;
    uint8_t* mapping = nullptr;
    size_t mapped = 0;
    uint32_t sequence = 0;
};

std::string hex(unsigned long value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%lx", value);
    return text;
}

// The driver moves slot indexes from pending_ to done_: VIDIOC_QBUF maps a buffer and appends its
// slot to pending_, Trigger fills the front one and moves it to done_, and VIDIOC_DQBUF takes it
// from there and unmaps it. One lock covers the whole state. The private methods expect it to be
// held and do not take it themselves.
class CaptureDriver : public Driver {
public:
    CaptureDriver() {
        // The values are minimum, maximum, step, current value and name.
        controls_[V4L2_CID_EXPOSURE] = {10, 100000, 1, 1000, "exposure"};
        controls_[V4L2_CID_ANALOGUE_GAIN] = {1, 16, 1, 1, "analogue gain"};
        controls_[V4L2_CID_DIGITAL_GAIN] = {0, 255, 1, 0, "digital gain"};
        controls_[0x982900] = {0, 255, 1, 152, "sensor type"};
        controls_[0x982901] = {0, 1, 1, 0, "trigger mode"};
        servedCustom_ = {7, 9, 11, 12, 15};
        // The crop starts as the whole sensor area, so with the default format one frame pixel is
        // one sensor pixel.
        crop_ = {0, 0, maxWidth_, maxHeight_};
    }
    const char* Name() const override { return "video0"; }

    int Open(OpenFile& file) override {
        std::lock_guard<std::mutex> guard(lock_);
        // The set holds bare pointers. Release takes the file out again, so a pointer here belongs
        // to an open file.
        files_.insert(&file);
        // Gives the new file the present state at once. Before streaming starts that is POLLERR.
        updateEvents();
        return 0;
    }

    void Release(OpenFile& file) override {
        std::lock_guard<std::mutex> guard(lock_);
        files_.erase(&file);
        // The last close ends the stream and frees the queue, as the kernel does.
        if (files_.empty()) {
            stopStream();
            releaseSlots();
        }
    }

    // Runs a request from start to end under the lock, apart from a blocking VIDIOC_DQBUF, which
    // gives the lock up while it waits. That is why this is a unique_lock, passed on to
    // dequeueBuffer.
    int Ioctl(OpenFile& file, unsigned long request, void* argument) override {
        if (argument == nullptr) {
            LogRequest(Name(), "ioctl " + hex(request) + " without argument -> EFAULT");
            return -EFAULT;
        }
        std::unique_lock<std::mutex> guard(lock_);
        switch (request) {
            case VIDIOC_QUERYCAP:
                return queryCapabilities(static_cast<v4l2_capability*>(argument));
            case VIDIOC_QUERYCTRL:
                return queryControl(static_cast<v4l2_queryctrl*>(argument));
            case VIDIOC_G_CTRL:
                return getControl(static_cast<v4l2_control*>(argument));
            case VIDIOC_S_CTRL: {
                auto* control = static_cast<v4l2_control*>(argument);
                return setControl("s_ctrl", control->id, control->value);
            }
            case VIDIOC_S_EXT_CTRLS:
                return setExtendedControls(static_cast<v4l2_ext_controls*>(argument));
            case VIDIOC_ENUM_FMT:
                return enumerateFormat(static_cast<v4l2_fmtdesc*>(argument));
            case EnumFrameSizes:
                return enumerateFrameSizes(static_cast<FrameSizeRecord*>(argument));
            case VIDIOC_G_FMT:
                return getFormat(static_cast<v4l2_format*>(argument));
            case VIDIOC_S_FMT:
                return setFormat(static_cast<v4l2_format*>(argument));
            case VIDIOC_G_CROP:
                return getCrop(static_cast<v4l2_crop*>(argument));
            case VIDIOC_S_CROP:
                return setCrop(static_cast<v4l2_crop*>(argument));
            case VIDIOC_REQBUFS:
                return requestBuffers(static_cast<v4l2_requestbuffers*>(argument));
            case VIDIOC_QBUF:
                return queueBuffer(static_cast<v4l2_buffer*>(argument));
            case VIDIOC_DQBUF:
                return dequeueBuffer(file, static_cast<v4l2_buffer*>(argument), guard);
            case VIDIOC_STREAMON:
            case VIDIOC_STREAMOFF:
                // The argument of both stream requests points to the buffer type, not to a
                // structure.
                return switchStream(request == VIDIOC_STREAMON, *static_cast<const int*>(argument));
            default:
                return custom(request, argument);
        }
    }

    // One software trigger: the oldest queued buffer takes one frame.
    int Trigger() {
        std::lock_guard<std::mutex> guard(lock_);
        // Failing comes before losing. With one trigger to fail and two to lose, the first answers
        // EIO, the next two succeed without a frame, and the fourth takes one.
        if (failTriggers_ > 0) {
            --failTriggers_;
            LogRequest(Name(), "trigger failed");
            return -EIO;
        }
        if (loseTriggers_ > 0) {
            --loseTriggers_;
            LogRequest(Name(), "trigger lost");
            return 0;
        }
        // A trigger with nowhere to put its frame still succeeds. The frame is dropped and is not
        // made up for when a buffer is queued later.
        if (!streaming_ || pending_.empty()) {
            LogRequest(Name(), "trigger without a queued buffer");
            return 0;
        }
        const uint32_t index = pending_.front();
        pending_.pop_front();
        Slot& slot = slots_[index];
        // The number advances with frames written, not with triggers, so a lost trigger leaves no
        // gap. It is not reset when the stream stops or restarts.
        slot.sequence = sequence_++;
        // The source writes straight into the mapped DMA buffer while the lock is held. A source
        // that called back into this driver would block on the same lock.
        source_(slot.mapping, width_, height_, slot.sequence, frameSettings());
        done_.push_back(index);
        ++framesDelivered_;
        LogRequest(Name(), "frame " + std::to_string(slot.sequence) + " into slot " + std::to_string(index));
        updateEvents();
        // Wakes the threads blocked in VIDIOC_DQBUF. One of them takes the frame, and the others
        // find done_ empty and wait on.
        changed_.notify_all();
        return 0;
    }

    // Test and control-socket settings, under the driver's lock.
    template <class Change>
    auto With(Change change) {
        // The mutex is not recursive, so the change must not call something that takes it again,
        // such as Trigger, Ioctl or With.
        std::lock_guard<std::mutex> guard(lock_);
        return change(*this);
    }

    // Must not be empty, as Trigger calls it unchecked. SetSettingsFrameSource puts the pattern in
    // place of an empty source.
    Capture::SettingsFrameSource source_ = patternSource();
    uint32_t loseTriggers_ = 0;
    uint32_t failTriggers_ = 0;
    // This switch and the following ones affect how later requests are answered. Changing them
    // does not touch buffers or the stream.
    bool extendedControls_ = true;
    bool cropSupported_ = true;
    uint32_t refusedFormat_ = 0;
    // Controls are hidden with their present flag and not erased: frameSettings reads exposure and
    // analogue gain with at(), which throws when the entry is gone.
    std::map<uint32_t, Control> controls_;
    std::set<uint32_t> servedCustom_;
    uint64_t framesDelivered_ = 0;
    std::deque<uint32_t> pending_;   // queued slots, oldest first
    std::deque<uint32_t> done_;      // filled slots, oldest first

    static Capture::SettingsFrameSource patternSource() {
        return &Capture::TestPattern;
    }

private:
    // The settings the frame is taken with, read under the driver's lock.
    Capture::FrameSettings frameSettings() const {
        Capture::FrameSettings settings;
        // The value counts for the frame even when the control is hidden or disabled, because the
        // map is read directly and not through find.
        settings.exposure = controls_.at(V4L2_CID_EXPOSURE).value;
        settings.analogueGain = controls_.at(V4L2_CID_ANALOGUE_GAIN).value;
        // The casts lose nothing, as setCrop keeps left and top at 0 or above.
        settings.cropLeft = static_cast<uint32_t>(crop_.left);
        settings.cropTop = static_cast<uint32_t>(crop_.top);
        settings.cropWidth = crop_.width;
        settings.cropHeight = crop_.height;
        return settings;
    }

    int queryCapabilities(v4l2_capability* capabilities) {
        std::memset(capabilities, 0, sizeof *capabilities);
        std::snprintf(reinterpret_cast<char*>(capabilities->driver), sizeof capabilities->driver, "sim-capture");
        std::snprintf(reinterpret_cast<char*>(capabilities->card), sizeof capabilities->card, "camera capture");
        std::snprintf(reinterpret_cast<char*>(capabilities->bus_info), sizeof capabilities->bus_info,
                      "platform:sim-capture");
        capabilities->version = 0x050a00;
        capabilities->device_caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
        // V4L2_CAP_DEVICE_CAPS tells the caller that device_caps is filled in. Without it a
        // program has to go by the capabilities field.
        capabilities->capabilities = capabilities->device_caps | V4L2_CAP_DEVICE_CAPS;
        LogRequest(Name(), "querycap");
        return 0;
    }

    // Control classes are reported as such, as the V4L2 core does.
    int queryControl(v4l2_queryctrl* query) {
        // The identifier is saved because the record is cleared next, and it is both the question
        // and part of the answer.
        const uint32_t id = query->id;
        const auto found = controls_.find(id);
        std::memset(query, 0, sizeof *query);
        query->id = id;
        if ((id & 0xFFFF) == 1 && (id == V4L2_CID_USER_CLASS || id == V4L2_CID_IMAGE_SOURCE_CLASS ||
                                   id == V4L2_CID_IMAGE_PROC_CLASS)) {
            query->type = V4L2_CTRL_TYPE_CTRL_CLASS;
            query->flags = V4L2_CTRL_FLAG_READ_ONLY | V4L2_CTRL_FLAG_WRITE_ONLY;
            LogRequest(Name(), "queryctrl " + hex(id) + " class");
            return 0;
        }
        // A disabled control is still described here, with its flag set, whereas getControl and
        // setControl refuse it.
        if (found == controls_.end() || !found->second.present) {
            LogRequest(Name(), "queryctrl " + hex(id) + " -> EINVAL");
            return -EINVAL;
        }
        const Control& control = found->second;
        query->type = V4L2_CTRL_TYPE_INTEGER;
        std::snprintf(reinterpret_cast<char*>(query->name), sizeof query->name, "%s", control.name);
        query->minimum = control.minimum;
        query->maximum = control.maximum;
        query->step = control.step;
        query->default_value = control.value;
        query->flags = control.disabled ? V4L2_CTRL_FLAG_DISABLED : 0;
        LogRequest(Name(), "queryctrl " + hex(id));
        return 0;
    }

    // The control for reading and setting, or nullptr when it is unknown, hidden or disabled,
    // which the callers answer alike with EINVAL. The pointer is to be used under the lock.
    Control* find(uint32_t id) {
        const auto found = controls_.find(id);
        return found == controls_.end() || !found->second.present || found->second.disabled ? nullptr
                                                                                            : &found->second;
    }

    int getControl(v4l2_control* request) {
        const Control* control = find(request->id);
        if (control == nullptr) {
            LogRequest(Name(), "g_ctrl " + hex(request->id) + " -> EINVAL");
            return -EINVAL;
        }
        request->value = control->value;
        LogRequest(Name(), "g_ctrl " + hex(request->id));
        return 0;
    }

    // Integer values are clamped into the control's range and rounded to its step.
    int setControl(const char* how, uint32_t id, int32_t value) {
        Control* control = find(id);
        // The log shows the value as asked for, before it is clamped.
        const std::string text = std::string(how) + " " + hex(id) + " " + std::to_string(value);
        if (control == nullptr) {
            LogRequest(Name(), text + " -> EINVAL");
            return -EINVAL;
        }
        // A refusal leaves the old value in place, so reading the control back shows that nothing
        // was set.
        if (control->refused) {
            LogRequest(Name(), text + " -> EIO");
            return -EIO;
        }
        // With the exposure's range of 10 to 100000, a request for 5 sets 10 and one for 200000
        // sets 100000. Both succeed.
        int64_t clamped = value < control->minimum ? control->minimum : value > control->maximum ? control->maximum : value;
        if (control->step > 1) {
            // Steps are counted from the minimum and rounded down: with minimum 10 and step 4, 17
            // becomes 10 + 7 / 4 * 4 = 14.
            clamped = control->minimum + (clamped - control->minimum) / control->step * control->step;
        }
        control->value = static_cast<int32_t>(clamped);
        LogRequest(Name(), text);
        return 0;
    }

    // One control of the class that "which" names, as the core checks.
    int setExtendedControls(v4l2_ext_controls* controls) {
        if (!extendedControls_) {
            LogRequest(Name(), "s_ext_ctrls -> ENOTTY");
            return -ENOTTY;
        }
        // One control per call is served, so a list never has to be undone halfway.
        if (controls->count != 1 || controls->controls == nullptr) {
            LogRequest(Name(), "s_ext_ctrls count " + std::to_string(controls->count) + " -> EINVAL");
            return -EINVAL;
        }
        v4l2_ext_control& control = controls->controls[0];
        // "which" is either 0 for current values or the class of the control. For the exposure,
        // 0x980911, that class is 0x980000.
        if (controls->which != V4L2_CTRL_WHICH_CUR_VAL && controls->which != V4L2_CTRL_ID2WHICH(control.id)) {
            // An index equal to the count says that the request was refused as a whole, before a
            // control was tried. After a failed setting, the index 0 below names the control
            // itself.
            controls->error_idx = controls->count;
            LogRequest(Name(), "s_ext_ctrls which " + hex(controls->which) + " -> EINVAL");
            return -EINVAL;
        }
        const int result = setControl("s_ext_ctrls", control.id, control.value);
        if (result == 0) {
            // Hands back the value after clamping. find cannot give nullptr here, since setControl
            // has just found the control under the same lock.
            control.value = find(control.id)->value;
        } else {
            controls->error_idx = 0;
        }
        return result;
    }

    int enumerateFormat(v4l2_fmtdesc* description) {
        static const uint32_t formats[] = {V4L2_PIX_FMT_GREY, V4L2_PIX_FMT_RGB565};
        // Callers count the index up until EINVAL ends the list. A format refused through
        // SetRefusedPixelFormat is still listed, as the refusal concerns setting it.
        if (description->type != CaptureType || description->index >= 2) {
            LogRequest(Name(), "enum_fmt " + std::to_string(description->index) + " -> EINVAL");
            return -EINVAL;
        }
        // Kept aside because the record is cleared before the answer is written.
        const uint32_t index = description->index;
        std::memset(description, 0, sizeof *description);
        description->index = index;
        description->type = CaptureType;
        description->pixelformat = formats[index];
        std::snprintf(reinterpret_cast<char*>(description->description), sizeof description->description,
                      index == 0 ? "8-bit grey" : "16-bit RGB 5-6-5");
        LogRequest(Name(), "enum_fmt " + std::to_string(index));
        return 0;
    }

    int enumerateFrameSizes(FrameSizeRecord* record) {
        // Both formats have one stepwise record, so index 1 already ends the enumeration.
        if (record->index != 0 || (record->pixelFormat != V4L2_PIX_FMT_GREY && record->pixelFormat != V4L2_PIX_FMT_RGB565)) {
            LogRequest(Name(), "enum_framesizes " + std::to_string(record->index) + " -> EINVAL");
            return -EINVAL;
        }
        record->type = V4L2_FRMSIZE_TYPE_STEPWISE;
        // The masks the real sensor reports (1 on each axis): the
        // acquisition bins by 2, so the delivered image is 640 x 480 at most.
        record->horizontalBinningMask = 0x1;
        record->verticalBinningMask = 0x1;
        // The same limits and step that setFormat fits sizes to. They have to change together, or
        // the node would announce sizes it does not keep.
        record->minWidth = MinSize;
        record->maxWidth = maxWidth_;
        record->stepWidth = Step;
        record->minHeight = MinSize;
        record->maxHeight = maxHeight_;
        record->stepHeight = Step;
        record->reserved[0] = record->reserved[1] = 0;
        LogRequest(Name(), "enum_framesizes");
        return 0;
    }

    void fillFormat(v4l2_format* format) const {
        // Clears the caller's whole record, so whatever is needed from the request must have been
        // read before.
        std::memset(format, 0, sizeof *format);
        format->type = CaptureType;
        v4l2_pix_format& pix = format->fmt.pix;
        pix.width = width_;
        pix.height = height_;
        pix.pixelformat = pixelFormat_;
        pix.field = V4L2_FIELD_NONE;
        // Rows carry no padding. At 1280 x 960 a grey image has 1280 bytes per line and 1228800 in
        // all, an RGB565 image twice as much.
        pix.bytesperline = width_ * bytesPerPixel();
        pix.sizeimage = pix.bytesperline * height_;
        pix.colorspace = V4L2_COLORSPACE_RAW;
    }

    uint32_t bytesPerPixel() const { return pixelFormat_ == V4L2_PIX_FMT_RGB565 ? 2 : 1; }
    // The length that queueBuffer maps. A buffer has to hold at least this much at the moment it
    // is queued.
    size_t imageSize() const { return size_t{width_} * height_ * bytesPerPixel(); }

    int getFormat(v4l2_format* format) {
        if (format->type != CaptureType) {
            LogRequest(Name(), "g_fmt -> EINVAL");
            return -EINVAL;
        }
        fillFormat(format);
        LogRequest(Name(), "g_fmt");
        return 0;
    }

    // Sizes are fitted to the frame-size limits; the format cannot change
    // while the queue streams.
    int setFormat(v4l2_format* format) {
        const v4l2_pix_format& pix = format->fmt.pix;
        // The code's first character is in the lowest byte, and the closing 0 makes it a string
        // for the log.
        char fourcc[5] = {static_cast<char>(pix.pixelformat), static_cast<char>(pix.pixelformat >> 8),
                          static_cast<char>(pix.pixelformat >> 16), static_cast<char>(pix.pixelformat >> 24), 0};
        const std::string text =
            "s_fmt " + std::to_string(pix.width) + "x" + std::to_string(pix.height) + " " + fourcc;
        // A refusedFormat_ of 0 has no effect, because a pixel format of 0 already fails the check
        // before it.
        if (format->type != CaptureType ||
            (pix.pixelformat != V4L2_PIX_FMT_GREY && pix.pixelformat != V4L2_PIX_FMT_RGB565) ||
            pix.pixelformat == refusedFormat_) {
            LogRequest(Name(), text + " -> EINVAL");
            return -EINVAL;
        }
        if (streaming_) {
            LogRequest(Name(), text + " -> EBUSY");
            return -EBUSY;
        }
        // Clamps first and then rounds down to the step: 0 becomes 16, 645 becomes 640 and 5000
        // becomes the maximum. MinSize and both maxima are multiples of Step, so the rounding
        // cannot leave the range.
        auto fit = [](uint32_t value, uint32_t maximum) {
            value = value < MinSize ? MinSize : value > maximum ? maximum : value;
            return value / Step * Step;
        };
        width_ = fit(pix.width, maxWidth_);
        height_ = fit(pix.height, maxHeight_);
        pixelFormat_ = pix.pixelformat;
        // The caller learns the fitted size from its own record. This has to come after the last
        // use of pix, which refers to that same record.
        fillFormat(format);
        LogRequest(Name(), text);
        return 0;
    }

    int getCrop(v4l2_crop* crop) {
        if (crop->type != CaptureType || !cropSupported_) {
            LogRequest(Name(), "g_crop -> EINVAL");
            return -EINVAL;
        }
        crop->c = crop_;
        LogRequest(Name(), "g_crop");
        return 0;
    }

    // The rectangle is fitted inside the frame.
    int setCrop(v4l2_crop* crop) {
        const v4l2_rect& r = crop->c;
        const std::string text = "s_crop " + std::to_string(r.left) + "," + std::to_string(r.top) + " " +
                                 std::to_string(r.width) + "x" + std::to_string(r.height);
        if (crop->type != CaptureType || !cropSupported_) {
            LogRequest(Name(), text + " -> EINVAL");
            return -EINVAL;
        }
        if (streaming_) {
            LogRequest(Name(), text + " -> EBUSY");
            return -EBUSY;
        }
        v4l2_rect fitted{};
        // The size is fitted before the position, whose limit depends on it. A window of 640 x 480
        // asked for at left 1000 is moved to 1280 - 640 = 640. Unlike the frame size, the crop is
        // not rounded to a step.
        fitted.width = r.width < MinSize ? MinSize : r.width > maxWidth_ ? maxWidth_ : r.width;
        fitted.height = r.height < MinSize ? MinSize : r.height > maxHeight_ ? maxHeight_ : r.height;
        fitted.left = r.left < 0 ? 0 : std::min<int32_t>(r.left, static_cast<int32_t>(maxWidth_ - fitted.width));
        fitted.top = r.top < 0 ? 0 : std::min<int32_t>(r.top, static_cast<int32_t>(maxHeight_ - fitted.height));
        // VIDIOC_S_CROP passes data in one direction, so the fitted rectangle is not handed back.
        // VIDIOC_G_CROP shows it.
        crop_ = fitted;
        LogRequest(Name(), text);
        return 0;
    }

    int requestBuffers(v4l2_requestbuffers* request) {
        const std::string text = "reqbufs " + std::to_string(request->count);
        if (request->type != CaptureType || request->memory != V4L2_MEMORY_DMABUF) {
            LogRequest(Name(), text + " -> EINVAL");
            return -EINVAL;
        }
        // Slots cannot be replaced under a running stream. The caller has to stop it first.
        if (streaming_) {
            LogRequest(Name(), text + " -> EBUSY");
            return -EBUSY;
        }
        // Drops the earlier slots and their mappings before new ones are made. A count of 0
        // therefore just frees the queue.
        releaseSlots();
        const uint32_t count = request->count > MaxSlots ? MaxSlots : request->count;
        slots_.assign(count, Slot{});
        request->count = count;
        request->capabilities = V4L2_BUF_CAP_SUPPORTS_DMABUF;
        LogRequest(Name(), text);
        return 0;
    }

    // The buffer must be a DMA buffer that holds the image of the format.
    int queueBuffer(v4l2_buffer* buffer) {
        const std::string text = "qbuf " + std::to_string(buffer->index);
        // The index check also covers a queue without slots, where index 0 is already too large.
        if (buffer->type != CaptureType || buffer->memory != V4L2_MEMORY_DMABUF || buffer->index >= slots_.size()) {
            LogRequest(Name(), text + " -> EINVAL");
            return -EINVAL;
        }
        Slot& slot = slots_[buffer->index];
        if (slot.queued) {
            LogRequest(Name(), text + " already queued -> EINVAL");
            return -EINVAL;
        }
        // The descriptor is looked up among the simulated files, because no kernel driver is there
        // to import it.
        std::shared_ptr<OpenFile> dmabuf = FindOpenFile(buffer->m.fd);
        // The heap's buffers are recognised by the name of their driver, so DmaBufferDriver::Name
        // must keep returning "dmabuf".
        if (!dmabuf || std::strcmp(dmabuf->driver->Name(), "dmabuf") != 0) {
            LogRequest(Name(), text + " fd is no DMA buffer -> EINVAL");
            return -EINVAL;
        }
        const size_t size = imageSize();
        // The mapping also checks the size, as the buffer's driver refuses a length beyond its
        // end. The slot keeps its own mapping, so the caller may close the descriptor while the
        // buffer is queued.
        void* mapping = dmabuf->driver->Mmap(*dmabuf, size, PROT_READ | PROT_WRITE, MAP_SHARED, 0);
        if (mapping == nullptr) {
            LogRequest(Name(), text + " buffer smaller than the image -> EINVAL");
            return -EINVAL;
        }
        unmap(slot);
        slot.queued = true;
        slot.fd = buffer->m.fd;
        slot.mapping = static_cast<uint8_t*>(mapping);
        slot.mapped = size;
        // Queueing is allowed before the stream starts. The slot then waits in pending_, and
        // triggers pass it by until VIDIOC_STREAMON.
        pending_.push_back(buffer->index);
        buffer->flags = V4L2_BUF_FLAG_QUEUED;
        LogRequest(Name(), text + " fd");
        return 0;
    }

    int dequeueBuffer(OpenFile& file, v4l2_buffer* buffer, std::unique_lock<std::mutex>& guard) {
        if (buffer->type != CaptureType || buffer->memory != V4L2_MEMORY_DMABUF) {
            LogRequest(Name(), "dqbuf -> EINVAL");
            return -EINVAL;
        }
        // The state is tested again after each wake-up, because a wake-up can be spurious, another
        // thread may have taken the frame, or the stream may have been stopped, which ends the
        // wait with EINVAL.
        while (done_.empty()) {
            if (!streaming_) {
                LogRequest(Name(), "dqbuf not streaming -> EINVAL");
                return -EINVAL;
            }
            if ((file.flags & O_NONBLOCK) != 0) {
                LogRequest(Name(), "dqbuf -> EAGAIN");
                return -EAGAIN;
            }
            // Gives up the lock while waiting. Otherwise neither a trigger nor VIDIOC_STREAMOFF
            // could get in to end the wait.
            changed_.wait(guard);
        }
        const uint32_t index = done_.front();
        done_.pop_front();
        Slot& slot = slots_[index];
        // The whole record is written anew, with nothing kept from the request. The index tells
        // the caller which of its buffers was filled.
        std::memset(buffer, 0, sizeof *buffer);
        buffer->index = index;
        buffer->type = CaptureType;
        buffer->memory = V4L2_MEMORY_DMABUF;
        buffer->m.fd = slot.fd;
        // The image size at the time the buffer was queued, not the page-rounded size of the DMA
        // buffer.
        buffer->bytesused = static_cast<uint32_t>(slot.mapped);
        buffer->length = static_cast<uint32_t>(slot.mapped);
        buffer->field = V4L2_FIELD_NONE;
        buffer->sequence = slot.sequence;
        buffer->flags = V4L2_BUF_FLAG_DONE;
        // The driver lets go of the memory before the caller gets the buffer, and the slot can be
        // queued again with the same or another descriptor.
        unmap(slot);
        slot.queued = false;
        slot.fd = -1;
        // Takes POLLIN back once the last filled buffer is gone.
        updateEvents();
        LogRequest(Name(), "dqbuf " + std::to_string(index));
        return 0;
    }

    int switchStream(bool on, int type) {
        const char* text = on ? "streamon" : "streamoff";
        // A stream cannot start without slots, but stopping is accepted at any time, even when
        // nothing streams.
        if (static_cast<uint32_t>(type) != CaptureType || (on && slots_.empty())) {
            LogRequest(Name(), std::string(text) + " -> EINVAL");
            return -EINVAL;
        }
        if (on) {
            // Starting a running stream again succeeds and changes nothing.
            streaming_ = true;
        } else {
            stopStream();
        }
        updateEvents();
        LogRequest(Name(), text);
        return 0;
    }

    // Stream off drops every queued and filled buffer.
    void stopStream() {
        // The slots themselves stay, so after a stop the caller can queue buffers again without a
        // new VIDIOC_REQBUFS.
        streaming_ = false;
        for (Slot& slot : slots_) {
            unmap(slot);
            slot.queued = false;
            slot.fd = -1;
        }
        pending_.clear();
        done_.clear();
        updateEvents();
        // Lets a blocked VIDIOC_DQBUF notice that the stream has ended.
        changed_.notify_all();
    }

    // pending_ and done_ hold positions in slots_, so they are emptied with it. An index left
    // behind would point past the end.
    void releaseSlots() {
        for (Slot& slot : slots_) {
            unmap(slot);
        }
        slots_.clear();
        pending_.clear();
        done_.clear();
    }

    // May be called again on the same slot: the pointer is cleared after the first call, and a
    // slot without a mapping is left alone.
    static void unmap(Slot& slot) {
        if (slot.mapping != nullptr) {
            ::munmap(slot.mapping, slot.mapped);
            slot.mapping = nullptr;
            slot.mapped = 0;
        }
    }

    int custom(unsigned long request, void* argument) {
        const unsigned number = _IOC_NR(request);
        // Just the type and number are checked here. The switch below compares the complete
        // request code, so a served number with another direction or record size still answers
        // ENOTTY.
        const bool served = _IOC_TYPE(request) == 'k' && servedCustom_.count(number) != 0;
        if (!served) {
            LogRequest(Name(), "ioctl " + hex(request) + " -> ENOTTY");
            return -ENOTTY;
        }
        switch (request) {
            case GainsMap: {
                // The record's count and address go into the log, and the bytes behind the address
                // are not read.
                const auto* map = static_cast<const GainsMapRecord*>(argument);
                LogRequest(Name(), "gains map " + std::to_string(map->count) + (map->address != 0 ? " bytes" : " reset"));
                return 0;
            }
            // The one driver-specific request here that writes an answer. The others are logged
            // and change no state.
            case HdrSelectorMask:
                *static_cast<uint32_t*>(argument) = 0x3;
                LogRequest(Name(), "hdr selector mask");
                return 0;
            case DigitalGainSelector:
                LogRequest(Name(), "digital gain selector " + std::to_string(*static_cast<const uint8_t*>(argument)));
                return 0;
            case ImagePolarity:
                LogRequest(Name(), "image polarity " + std::to_string(*static_cast<const uint8_t*>(argument)));
                return 0;
            case HdrSelector:
                LogRequest(Name(), "hdr selector " + std::to_string(*static_cast<const uint32_t*>(argument)));
                return 0;
            default:
                LogRequest(Name(), "ioctl " + hex(request) + " -> ENOTTY");
                return -ENOTTY;
        }
    }

    // POLLIN while a filled buffer waits, POLLERR while the queue does not stream.
    void updateEvents() {
        // Filled buffers come first, then the stopped stream. A streaming queue with nothing
        // filled reports no event. Call this after a change to done_, streaming_ or files_, as the
        // events stay raised on the files until they are replaced.
        const short events = !done_.empty() ? static_cast<short>(POLLIN | POLLRDNORM) : !streaming_ ? POLLERR : 0;
        for (OpenFile* file : files_) {
            if (events != 0) {
                file->RaiseEvents(events);
            } else {
                file->ClearEvents();
            }
        }
    }

    // Smallest width and height of both the frame and the crop. It has to stay a multiple of Step.
    static constexpr uint32_t MinSize = 16;
    static constexpr uint32_t Step = 8;

    // Guards the members of this class, the public ones included. Code outside the class reaches
    // them through With.
    std::mutex lock_;
    // Signalled when a buffer has been filled or the stream has stopped, the two things a blocked
    // VIDIOC_DQBUF waits for.
    std::condition_variable changed_;
    std::set<OpenFile*> files_;
    uint32_t maxWidth_ = 1280;
    uint32_t maxHeight_ = 960;
    uint32_t width_ = 1280;
    uint32_t height_ = 960;
    uint32_t pixelFormat_ = V4L2_PIX_FMT_GREY;
    v4l2_rect crop_{};
    std::vector<Slot> slots_;
    bool streaming_ = false;
    // The number the next frame gets.
    uint32_t sequence_ = 0;

public:
    // Takes no lock itself: QueuedBuffers and DoneBuffers call these two through With.
    uint32_t QueuedCount() const { return static_cast<uint32_t>(pending_.size()); }
    uint32_t DoneCount() const { return static_cast<uint32_t>(done_.size()); }
};

// The capture driver now registered, or nullptr when there is none or the path has a driver of
// another class. The shared pointer keeps it alive while the caller uses it.
std::shared_ptr<CaptureDriver> registered() {
    return std::dynamic_pointer_cast<CaptureDriver>(FindDriver("/dev/video0"));
}

// Applies a setting to the registered driver under its lock and returns what the setting answers.
// False can thus mean that there is no driver or that the setting itself failed.
template <class Change>
bool change(Change apply) {
    std::shared_ptr<CaptureDriver> driver = registered();
    if (!driver) {
        return false;
    }
    return driver->With([&](CaptureDriver& d) { return apply(d); });
}

// Sets one of the three flags, chosen by member pointer. An unknown identifier answers false and
// adds no control. The control's value is kept, so a control that is hidden and shown again has
// its old setting.
bool setControlFlag(uint32_t id, bool Control::*flag, bool value) {
    return change([&](CaptureDriver& d) {
        const auto found = d.controls_.find(id);
        if (found == d.controls_.end()) {
            return false;
        }
        found->second.*flag = value;
        return true;
    });
}

// A whole decimal number within the limits.
bool parseNumber(const std::string& text, long minimum, long maximum, long& value) {
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an older error would
    // otherwise count against this number. Empty text, "12x" and values out of range are refused.
    errno = 0;
    value = std::strtol(text.c_str(), &end, 10);
    return errno == 0 && end != text.c_str() && *end == '\0' && value >= minimum && value <= maximum;
}

// The count of "capture lose [n]" and "capture fail [n]": 1 when left out.
bool parseCount(const std::vector<std::string>& words, uint32_t& count) {
    long value = 1;
    // The words include the command itself, so the number is the third. The upper limit fits into
    // 32 bits, and on failure the count is left unchanged.
    if (words.size() > 3 || (words.size() == 3 && !parseNumber(words[2], 0, 1000000000L, value))) {
        return false;
    }
    count = static_cast<uint32_t>(value);
    return true;
}

// Reflectance of the scene's block, in thousandths (50 to 950): a fixed
// hash of the block's coordinates, so that every frame shows the same field.
int32_t blockReflectance(uint32_t column, uint32_t row) {
    // Column and row take separate halves of the 64 bits, so that different blocks start from
    // different values. The constants fix the scene: with others, the grey levels of the blocks
    // would change.
    uint64_t h = (uint64_t{column} << 32 | row) + 0x9e3779b97f4a7c15ULL;
    h = (h ^ (h >> 30)) * 0xbf58476d1ce4e5b9ULL;
    h = (h ^ (h >> 27)) * 0x94d049bb133111ebULL;
    h ^= h >> 31;
    // The remainder is 0 to 900, which gives 50 to 950.
    return 50 + static_cast<int32_t>(h % 901);
}

// A box filter of radius r along lines of count values spaced stride apart,
// the border value repeated: sums of 2r + 1 values (at most 41 x 41 x 950
// after both directions).
void boxSums(const std::vector<int32_t>& in, std::vector<int32_t>& out, size_t lines, size_t lineStride,
             size_t count, size_t stride, int32_t r) {
    const auto last = static_cast<int64_t>(count) - 1;
    for (size_t line = 0; line < lines; ++line) {
        const size_t base = line * lineStride;
        auto at = [&](int64_t i) { return in[base + static_cast<size_t>(std::clamp<int64_t>(i, 0, last)) * stride]; };
        int32_t sum = 0;
        for (int64_t k = -r; k <= r; ++k) {
            sum += at(k);
        }
        for (int64_t i = 0; i <= last; ++i) {
            out[base + static_cast<size_t>(i) * stride] = sum;
            sum += at(i + r + 1) - at(i - r);
        }
    }
}

}  // namespace
}  // namespace sim_capture

void RegisterCaptureDriver() {
    auto driver = std::make_shared<sim_capture::CaptureDriver>();
    RegisterDriver("/dev/video0", driver);
    // The trigger handler holds a weak pointer so that it does not keep the driver alive after it
    // is unregistered. Once the driver is gone, a software trigger succeeds and does nothing.
    std::weak_ptr<sim_capture::CaptureDriver> weak = driver;
    SetSoftwareTriggerHandler([weak]() {
        std::shared_ptr<sim_capture::CaptureDriver> capture = weak.lock();
        return capture ? capture->Trigger() : 0;
    });
    RegisterCommand("capture", [](const std::vector<std::string>& words) -> std::string {
        uint32_t count = 0;
        // A count that cannot be read makes the condition false, and the command falls through to
        // the usage text at the end.
        if (words.size() >= 2 && words[1] == "lose" && sim_capture::parseCount(words, count)) {
            return Capture::LoseTriggers(count) ? "ok" : "error no capture node";
        }
        if (words.size() >= 2 && words[1] == "fail" && sim_capture::parseCount(words, count)) {
            return Capture::FailTriggers(count) ? "ok" : "error no capture node";
        }
        if (words.size() == 2 && words[1] == "frames") {
            // Without a capture node this answers 0 and not an error.
            return std::to_string(Capture::FramesDelivered());
        }
        long focus = 0;
        if (words.size() == 3 && words[1] == "scene" && sim_capture::parseNumber(words[2], -100000, 100000, focus)) {
            return Capture::ShowScene(static_cast<int32_t>(focus)) ? "ok" : "error no capture node";
        }
        if (words.size() == 2 && words[1] == "pattern") {
            return Capture::ShowTestPattern() ? "ok" : "error no capture node";
        }
        return "error usage: capture lose [n] | capture fail [n] | capture frames | capture scene <focus steps> | "
               "capture pattern";
    });
}

namespace Capture {

// Maps a frame column to the sensor column it sees, rounding down. With a crop of 1280 from column
// 100 and a frame of 640, x = 3 gives 100 + 3 * 1280 / 640 = 106. crop is 64 bits wide so that the
// product cannot overflow. The width must not be 0.
uint32_t SensorColumn(const FrameSettings& settings, uint32_t width, uint32_t x) {
    const uint64_t crop = settings.cropWidth != 0 ? settings.cropWidth : width;
    return static_cast<uint32_t>(settings.cropLeft + x * crop / width);
}

// The same for rows, with the crop's top and height. The height must not be 0.
uint32_t SensorRow(const FrameSettings& settings, uint32_t height, uint32_t y) {
    const uint64_t crop = settings.cropHeight != 0 ? settings.cropHeight : height;
    return static_cast<uint32_t>(settings.cropTop + y * crop / height);
}

void TestPattern(uint8_t* pixels, uint32_t width, uint32_t height, uint32_t sequence, const FrameSettings& settings) {
    // The columns' part of the value once per frame rather than once per pixel.
    std::vector<uint8_t> columns(width);
    for (uint32_t x = 0; x < width; ++x) {
        // Cutting to 8 bits before the row is added does not change the result, as sums modulo 256
        // can be taken in parts: 250 + 10 becomes 4, and with row 5 gives 9, just like 265 mod
        // 256.
        columns[x] = static_cast<uint8_t>(sequence + SensorColumn(settings, width, x));
    }
    for (uint32_t y = 0; y < height; ++y) {
        const uint32_t row = SensorRow(settings, height, y);
        for (uint32_t x = 0; x < width; ++x) {
            pixels[size_t{y} * width + x] = static_cast<uint8_t>(columns[x] + row);
        }
    }
}

bool SetFrameSource(FrameSource source) {
    // An empty source has to be passed on as empty. Wrapped in the lambda below it would look like
    // a valid one and throw at the first trigger.
    if (!source) {
        return SetSettingsFrameSource(nullptr);
    }
    return SetSettingsFrameSource(
        [source = std::move(source)](uint8_t* pixels, uint32_t width, uint32_t height, uint32_t sequence,
                                     const FrameSettings&) { source(pixels, width, height, sequence); });
}

bool SetSettingsFrameSource(SettingsFrameSource source) {
    return sim_capture::change([&](sim_capture::CaptureDriver& d) {
        // The swap happens under the driver's lock, so it falls between two frames and not into
        // one.
        d.source_ = source ? std::move(source) : sim_capture::CaptureDriver::patternSource();
        return true;
    });
}

int32_t SceneBlurRadius(int32_t focus, int32_t lens) {
    // The difference is taken in 64 bits, as that of two 32-bit positions can overflow. A lens at
    // 93 with the focus at 100 gives radius 7, and one at 500 gives the maximum of 20.
    return static_cast<int32_t>(std::min<int64_t>(SceneMaxBlur, std::abs(int64_t{lens} - focus)));
}

void RenderScene(uint8_t* pixels, uint32_t width, uint32_t height, const FrameSettings& settings, int32_t focus,
                 int32_t lens) {
    // An empty image has no border value for boxSums to repeat.
    if (width == 0 || height == 0) {
        return;
    }
    const size_t size = size_t{width} * height;
    std::vector<int32_t> sharp(size);
    for (uint32_t y = 0; y < height; ++y) {
        // The blocks are cut in sensor coordinates, so the scene stays in place when crop or frame
        // size change. In a 640-pixel frame of a 1280-pixel crop a block is 4 pixels wide. The
        // blur radius below, in contrast, counts frame pixels.
        const uint32_t row = SensorRow(settings, height, y) / 8;
        for (uint32_t x = 0; x < width; ++x) {
            sharp[size_t{y} * width + x] = sim_capture::blockReflectance(SensorColumn(settings, width, x) / 8, row);
        }
    }
    const int32_t r = SceneBlurRadius(focus, lens);
    std::vector<int32_t> rows(size);
    std::vector<int32_t> blurred(size);
    // The square box is applied as two passes, first along the rows and then along the columns of
    // that result. The line and stride arguments swap their roles between the two calls.
    sim_capture::boxSums(sharp, rows, height, width, width, 1, r);
    sim_capture::boxSums(rows, blurred, width, 1, height, width, r);
    // Sums of (2r + 1)^2 reflectances in thousandths, to grey levels.
    const int64_t side = 2 * int64_t{r} + 1;
    // Removes the number of summed values, the thousandths and SceneDivisor in one division, so
    // rounding happens once. Without blur it is 4000: at exposure 1000 and gain 1, reflectance 950
    // gives 950 * 1000 / 4000 = 237 and 50 gives 12.
    const int64_t divisor = side * side * 1000 * SceneDivisor;
    // Negative settings count as 0 and give a black frame.
    const int64_t scale = int64_t{std::max(settings.exposure, 0)} * std::max(settings.analogueGain, 0);
    for (size_t i = 0; i < size; ++i) {
        // The product is taken in 64 bits. Levels above 255 are held at 255, as in an overexposed
        // image, where a plain cast would wrap round to dark values.
        pixels[i] = static_cast<uint8_t>(std::min<int64_t>(255, blurred[i] * scale / divisor));
    }
}

bool ShowScene(int32_t focus) {
    return SetSettingsFrameSource([focus](uint8_t* pixels, uint32_t width, uint32_t height, uint32_t,
                                          const FrameSettings& settings) {
        // Where the lens really stands: the rotor, whatever the motor module
        // believes. The motor's state takes only the motor's own lock.
        FocusMotorState motor;
        // Asked anew for each frame, so a motor move between two triggers shows in the next frame.
        // Without a motor the lens is taken to stand at the focus, which gives radius 0.
        const int32_t lens = GetFocusMotorState(motor) ? motor.rotor : focus;
        RenderScene(pixels, width, height, settings, focus, lens);
    });
}

bool ShowTestPattern() { return SetSettingsFrameSource(nullptr); }

// Sets the number of triggers still to lose and does not add to it. A count of 0 ends the loss.
bool LoseTriggers(uint32_t count) {
    return sim_capture::change([&](sim_capture::CaptureDriver& d) {
        d.loseTriggers_ = count;
        return true;
    });
}

// Replaces the remaining count in the same way. Failures are used up before losses, as Trigger
// checks them first.
bool FailTriggers(uint32_t count) {
    return sim_capture::change([&](sim_capture::CaptureDriver& d) {
        d.failTriggers_ = count;
        return true;
    });
}

// A hidden control answers EINVAL to queries, reads and settings alike.
bool SetControlPresent(uint32_t id, bool present) {
    return sim_capture::setControlFlag(id, &sim_capture::Control::present, present);
}
// A disabled control still shows up in VIDIOC_QUERYCTRL, but reading and setting it answer EINVAL.
bool SetControlDisabled(uint32_t id, bool disabled) {
    return sim_capture::setControlFlag(id, &sim_capture::Control::disabled, disabled);
}
// Reading a refused control still works and gives the last value that was accepted.
bool SetControlRefused(uint32_t id, bool refused) {
    return sim_capture::setControlFlag(id, &sim_capture::Control::refused, refused);
}

bool SetExtendedControls(bool served) {
    return sim_capture::change([&](sim_capture::CaptureDriver& d) {
        d.extendedControls_ = served;
        return true;
    });
}

// Switching crop off affects the two requests. A window set earlier still applies to the frames.
bool SetCropSupported(bool supported) {
    return sim_capture::change([&](sim_capture::CaptureDriver& d) {
        d.cropSupported_ = supported;
        return true;
    });
}

// Looked at when a format is set. A format already in use stays in use.
bool SetRefusedPixelFormat(uint32_t fourcc) {
    return sim_capture::change([&](sim_capture::CaptureDriver& d) {
        d.refusedFormat_ = fourcc;
        return true;
    });
}

// Serving a number that has no case in the driver's switch has no visible effect, as it still
// answers ENOTTY there.
bool SetCustomRequestServed(uint32_t number, bool served) {
    return sim_capture::change([&](sim_capture::CaptureDriver& d) {
        if (served) {
            d.servedCustom_.insert(number);
        } else {
            d.servedCustom_.erase(number);
        }
        return true;
    });
}

// Unlike VIDIOC_G_CTRL this also reads a disabled control. On false the caller's value is left as
// it was.
bool GetControlValue(uint32_t id, int32_t& value) {
    return sim_capture::change([&](sim_capture::CaptureDriver& d) {
        const auto found = d.controls_.find(id);
        if (found == d.controls_.end() || !found->second.present) {
            return false;
        }
        value = found->second.value;
        return true;
    });
}

// Without a driver the answer is 0, the same as before the first frame. Stopping the stream does
// not reset the count.
uint64_t FramesDelivered() {
    uint64_t frames = 0;
    sim_capture::change([&](sim_capture::CaptureDriver& d) {
        frames = d.framesDelivered_;
        return true;
    });
    return frames;
}

// Buffers queued before the stream starts count as well. The answer is 0 without a driver.
uint32_t QueuedBuffers() {
    uint32_t queued = 0;
    sim_capture::change([&](sim_capture::CaptureDriver& d) {
        queued = d.QueuedCount();
        return true;
    });
    return queued;
}

// Drops to 0 when the stream stops, since filled buffers not yet fetched are discarded then.
uint32_t DoneBuffers() {
    uint32_t done = 0;
    sim_capture::change([&](sim_capture::CaptureDriver& d) {
        done = d.DoneCount();
        return true;
    });
    return done;
}

}  // namespace Capture

}  // namespace ZulSim
