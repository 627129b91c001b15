// One V4L2 capture node of the system-on-chip's capture driver: a single
// capture queue (single-planar video capture) whose buffers are DMA buffers
// the caller brings; the class keeps which of the driver's buffer slots are
// free. Not thread-safe: its owner serialises every call.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "HalSensor.hpp"

namespace HalNs::IMX {

class V4L2VideoDevice {
public:
    struct Cropping {
        uint64_t left = 0;
        uint64_t top = 0;
        uint64_t width = 0;
        uint64_t height = 0;
        bool operator==(const Cropping&) const = default;
    };
    // Colour is 16-bit RGB 5-6-5 ("RGBP"), else 8-bit grey ("GREY").
    struct ImageFormat {
        uint64_t width = 0;
        uint64_t height = 0;
        bool color = false;
        bool operator==(const ImageFormat&) const = default;
    };
    // The frame-size limits of the node's first pixel format.
    struct FrameSize {
        uint32_t horizontalBinningMask = 0;
        uint32_t verticalBinningMask = 0;
        uint32_t minWidth = 0;
        uint32_t maxWidth = 0;
        uint32_t stepWidth = 0;
        uint32_t minHeight = 0;
        uint32_t maxHeight = 0;
        uint32_t stepHeight = 0;
    };

    V4L2VideoDevice() = default;
    ~V4L2VideoDevice();
    V4L2VideoDevice(const V4L2VideoDevice&) = delete;
    V4L2VideoDevice& operator=(const V4L2VideoDevice&) = delete;

    // The node is opened non-blocking: a dequeue never waits inside the
    // driver, its caller waits for a frame with WaitForFrame.
    bool Open(const std::string& path, uint32_t slotCount);
    void Close();
    bool IsOpen() const { return fd_ >= 0; }

    bool QueryControl(uint32_t id, ParameterLimits& limits);
    bool CheckControl(uint32_t id);
    bool GetControl(uint32_t id, int32_t& value);
    bool SetControl(uint32_t id, int32_t value);
    bool CustomIoctl(unsigned long request, void* argument);
    bool GetFrameSize(FrameSize& frameSize);
    bool GetFormat(ImageFormat& format);
    // False also when the driver refuses the format or answers another one.
    bool SetFormat(const ImageFormat& format);
    bool GetCropping(Cropping& cropping);
    bool SetCropping(const Cropping& cropping);
    bool CheckCropping();
    bool configureSlots(uint32_t count);
    bool EnqueueBuffer(int32_t bufferFd);
    // wouldBlock (when given) tells a queue without a filled buffer, which
    // is not logged.
    bool DequeueBuffer(int32_t& bufferFd, bool* wouldBlock = nullptr);
    bool StartStream();
    bool StopStream();

    // Waits at most timeoutMs for a filled buffer, or until cancelFd (when
    // not negative) becomes readable. 1: a buffer waits; 0: the time ran
    // out; -1: the node reports an error (not streaming) or the wait was
    // cancelled (cancelled set).
    int WaitForFrame(int timeoutMs, int cancelFd, bool& cancelled);

    const std::string& Name() const { return name_; }
    uint32_t SlotCount() const { return slotCount_; }
    const std::set<uint32_t>& FreeSlots() const { return freeSlots_; }

private:
    void freeAllSlots();

    std::string name_;
    uint32_t slotCount_ = 0;
    int32_t fd_ = -1;
    std::set<uint32_t> freeSlots_;
};

}  // namespace HalNs::IMX
