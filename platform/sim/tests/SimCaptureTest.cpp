// The simulated capture node "/dev/video0" with the kernel's own V4L2 and
// DMA-heap records: what it accepts and refuses, one frame per software
// trigger of "/dev/trigger0", blocking and non-blocking dequeues, poll
// events, lost and failed triggers and the control-socket command; the scene
// that follows exposure, gain and the focus motor's rotor.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/dma-heap.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <numeric>
#include <string>
#include <vector>

#include "SimCapture.hpp"
#include "SimDrivers.hpp"
#include "SimFocusMotor.hpp"

namespace sim_capture_test {
namespace {

// The capture driver's frame-size record (52 bytes, the standard request's
// number with its own size).
struct FrameSizeRecord {
    uint32_t words[13];
};
constexpr unsigned long EnumFrameSizes = _IOWR('V', 74, FrameSizeRecord);

class SimCapture : public ::testing::Test {
protected:
    void SetUp() override {
        root = ::testing::TempDir() + "simcapture_" + std::to_string(::getpid());
        ASSERT_EQ(std::system(("rm -rf '" + root + "' && mkdir -p '" + root + "'").c_str()), 0);
        ASSERT_TRUE(ZulSim::Start(root));
        video = ZulSim::OpenSimulated("/dev/video0", O_RDWR | O_NONBLOCK);
        trigger = ZulSim::OpenSimulated("/dev/trigger0", O_RDWR);
        heap = ZulSim::OpenSimulated("/dev/dma_heap/linux,cma", O_RDWR);
        ASSERT_GE(video, 0);
        ASSERT_GE(trigger, 0);
        ASSERT_GE(heap, 0);
    }
    void TearDown() override {
        ZulSim::Stop();
        ZulSim::SetRoot("");
        [[maybe_unused]] const int status = std::system(("rm -rf '" + root + "'").c_str());
    }
    static int ioctl(int fd, unsigned long request, void* argument) {
        const auto file = ZulSim::FindOpenFile(fd);
        return file ? file->driver->Ioctl(*file, request, argument) : -EBADF;
    }
    int allocate(uint64_t length) {
        dma_heap_allocation_data allocation{};
        allocation.len = length;
        allocation.fd_flags = O_RDWR | O_CLOEXEC;
        return ioctl(heap, DMA_HEAP_IOCTL_ALLOC, &allocation) == 0 ? static_cast<int>(allocation.fd) : -1;
    }
    int queue(uint32_t index, int fd) {
        v4l2_buffer buffer{};
        buffer.index = index;
        buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buffer.memory = V4L2_MEMORY_DMABUF;
        buffer.m.fd = fd;
        return ioctl(video, VIDIOC_QBUF, &buffer);
    }
    int dequeue(int fd, v4l2_buffer& buffer) {
        buffer = v4l2_buffer{};
        buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buffer.memory = V4L2_MEMORY_DMABUF;
        return ioctl(fd, VIDIOC_DQBUF, &buffer);
    }
    int fire() { return ioctl(trigger, _IO('t', 10), nullptr); }
    std::string root;
    int video = -1;
    int trigger = -1;
    int heap = -1;
};

TEST_F(SimCapture, AnswersTheKernelRecords) {
    v4l2_capability capabilities{};
    ASSERT_EQ(ioctl(video, VIDIOC_QUERYCAP, &capabilities), 0);
    EXPECT_TRUE(capabilities.device_caps & V4L2_CAP_VIDEO_CAPTURE);
    EXPECT_TRUE(capabilities.device_caps & V4L2_CAP_STREAMING);

    v4l2_fmtdesc description{};
    description.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    ASSERT_EQ(ioctl(video, VIDIOC_ENUM_FMT, &description), 0);
    EXPECT_EQ(description.pixelformat, V4L2_PIX_FMT_GREY);
    FrameSizeRecord record{};
    record.words[1] = description.pixelformat;
    ASSERT_EQ(ioctl(video, EnumFrameSizes, &record), 0);
    EXPECT_EQ(record.words[5], 16u);    // minimum width
    EXPECT_EQ(record.words[6], 1280u);  // maximum width
    EXPECT_EQ(record.words[10], 8u);    // height step
    v4l2_frmsizeenum standard{};
    standard.pixel_format = V4L2_PIX_FMT_GREY;
    EXPECT_EQ(ioctl(video, VIDIOC_ENUM_FRAMESIZES, &standard), -ENOTTY) << "only the driver's own record";

    // Control classes, absent controls, the class check of extended controls.
    v4l2_queryctrl query{};
    query.id = V4L2_CID_USER_CLASS;
    ASSERT_EQ(ioctl(video, VIDIOC_QUERYCTRL, &query), 0);
    EXPECT_EQ(query.type, static_cast<uint32_t>(V4L2_CTRL_TYPE_CTRL_CLASS));
    query = v4l2_queryctrl{};
    query.id = 0x982902;
    EXPECT_EQ(ioctl(video, VIDIOC_QUERYCTRL, &query), -EINVAL);
    v4l2_ext_control control{};
    control.id = V4L2_CID_EXPOSURE;
    control.value = 200000;
    v4l2_ext_controls controls{};
    controls.which = V4L2_CTRL_CLASS_IMAGE_SOURCE;
    controls.count = 1;
    controls.controls = &control;
    EXPECT_EQ(ioctl(video, VIDIOC_S_EXT_CTRLS, &controls), -EINVAL) << "wrong class";
    controls.which = V4L2_CTRL_CLASS_USER;
    ASSERT_EQ(ioctl(video, VIDIOC_S_EXT_CTRLS, &controls), 0);
    EXPECT_EQ(control.value, 100000) << "clamped to the maximum";

    // Buffers: DMA buffers only, large enough for the image.
    v4l2_format format{};
    format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    ASSERT_EQ(ioctl(video, VIDIOC_G_FMT, &format), 0);
    format.fmt.pix.width = 100;
    format.fmt.pix.height = 5000;
    ASSERT_EQ(ioctl(video, VIDIOC_S_FMT, &format), 0);
    EXPECT_EQ(format.fmt.pix.width, 96u) << "fitted to the step";
    EXPECT_EQ(format.fmt.pix.height, 960u);
    v4l2_requestbuffers request{};
    request.count = 2;
    request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    request.memory = V4L2_MEMORY_MMAP;
    EXPECT_EQ(ioctl(video, VIDIOC_REQBUFS, &request), -EINVAL);
    request.memory = V4L2_MEMORY_DMABUF;
    ASSERT_EQ(ioctl(video, VIDIOC_REQBUFS, &request), 0);
    EXPECT_EQ(queue(0, trigger), -EINVAL) << "not a DMA buffer";
    EXPECT_EQ(queue(0, allocate(4096)), -EINVAL) << "smaller than the image";
    const int fd = allocate(96 * 960);
    EXPECT_EQ(queue(2, fd), -EINVAL) << "no such slot";
    ASSERT_EQ(queue(0, fd), 0);
    EXPECT_EQ(queue(0, fd), -EINVAL) << "already queued";
}

TEST_F(SimCapture, OneFramePerTriggerIntoTheOldestQueuedBuffer) {
    v4l2_format format{};
    format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    ASSERT_EQ(ioctl(video, VIDIOC_G_FMT, &format), 0);
    format.fmt.pix.width = 64;
    format.fmt.pix.height = 32;
    ASSERT_EQ(ioctl(video, VIDIOC_S_FMT, &format), 0);
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    EXPECT_EQ(ioctl(video, VIDIOC_STREAMON, &type), -EINVAL) << "no buffers requested";
    v4l2_requestbuffers request{};
    request.count = 3;
    request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    request.memory = V4L2_MEMORY_DMABUF;
    ASSERT_EQ(ioctl(video, VIDIOC_REQBUFS, &request), 0);
    const int first = allocate(64 * 32);
    const int second = allocate(64 * 32);
    ASSERT_EQ(queue(0, first), 0);
    ASSERT_EQ(queue(1, second), 0);
    ASSERT_EQ(ioctl(video, VIDIOC_STREAMON, &type), 0);

    v4l2_buffer buffer{};
    EXPECT_EQ(dequeue(video, buffer), -EAGAIN) << "non-blocking, nothing filled";
    EXPECT_EQ(ZulSim::FindOpenFile(video)->PendingEvents() & POLLIN, 0);

    // A blocking dequeue on a second open file waits for the trigger.
    const int blocking = ZulSim::OpenSimulated("/dev/video0", O_RDWR);
    ASSERT_GE(blocking, 0);
    auto dequeued = std::async(std::launch::async, [&] {
        v4l2_buffer filled{};
        const int result = dequeue(blocking, filled);
        return std::make_pair(result, filled);
    });
    ASSERT_EQ(fire(), 0);
    ASSERT_EQ(dequeued.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const auto [result, filled] = dequeued.get();
    ASSERT_EQ(result, 0);
    EXPECT_EQ(filled.index, 0u);
    EXPECT_EQ(filled.m.fd, first);
    EXPECT_EQ(filled.sequence, 0u);
    const auto dmabuf = ZulSim::FindOpenFile(first);
    auto* pixels = static_cast<uint8_t*>(dmabuf->driver->Mmap(*dmabuf, 64 * 32, PROT_READ, MAP_SHARED, 0));
    ASSERT_NE(pixels, nullptr);
    EXPECT_EQ(pixels[64 * 2 + 3], 120) << "frame 0 at sensor pixel (60, 60): 64 x 32 of the whole 1280 x 960";
    ::munmap(pixels, 64 * 32);

    // The next frame goes into the next buffer; poll shows it until dequeued.
    ASSERT_EQ(fire(), 0);
    EXPECT_NE(ZulSim::FindOpenFile(video)->PendingEvents() & POLLIN, 0);
    ASSERT_EQ(dequeue(video, buffer), 0);
    EXPECT_EQ(buffer.m.fd, second);
    EXPECT_EQ(buffer.sequence, 1u);
    EXPECT_EQ(ZulSim::FindOpenFile(video)->PendingEvents() & POLLIN, 0);

    // Lost and failed triggers, also through the control socket command.
    ASSERT_EQ(queue(0, first), 0);
    EXPECT_EQ(ZulSim::RunCommand("capture lose 1"), "ok");
    EXPECT_EQ(fire(), 0);
    EXPECT_EQ(dequeue(video, buffer), -EAGAIN) << "the lost trigger made no frame";
    ASSERT_TRUE(ZulSim::Capture::FailTriggers(1));
    EXPECT_EQ(fire(), -EIO);
    EXPECT_EQ(ZulSim::RunCommand("capture frames"), "2");
    ASSERT_EQ(fire(), 0);
    ASSERT_EQ(dequeue(video, buffer), 0);
    EXPECT_EQ(buffer.sequence, 2u);
    EXPECT_EQ(ZulSim::RunCommand("capture"), "error usage: capture lose [n] | capture fail [n] | capture frames | "
                                             "capture scene <focus steps> | capture pattern");

    // Stream off drops what is queued; a dequeue then fails, poll says error.
    ASSERT_EQ(queue(1, second), 0);
    ASSERT_EQ(ioctl(video, VIDIOC_STREAMOFF, &type), 0);
    EXPECT_EQ(ZulSim::Capture::QueuedBuffers(), 0u);
    EXPECT_EQ(dequeue(blocking, buffer), -EINVAL);
    EXPECT_NE(ZulSim::FindOpenFile(video)->PendingEvents() & POLLERR, 0);
    ZulSim::CloseSimulated(blocking);
}

// ------------------------------------------------------------------ the scene

double Mean(const std::vector<uint8_t>& pixels) {
    return std::accumulate(pixels.begin(), pixels.end(), 0.0) / static_cast<double>(pixels.size());
}

// Differences between horizontal neighbours: falls as the blur grows.
uint64_t EdgeEnergy(const std::vector<uint8_t>& pixels, uint32_t width) {
    uint64_t energy = 0;
    for (size_t i = 1; i < pixels.size(); ++i) {
        if (i % width != 0) {
            energy += static_cast<uint64_t>(std::abs(pixels[i] - pixels[i - 1]));
        }
    }
    return energy;
}

// Whether a frame binned by two is the test pattern: sensor pixel (X, Y) of
// frame n shows n + X + Y, so the frame rises by two per column and row.
bool IsPattern(const std::vector<uint8_t>& pixels, uint32_t width) {
    for (size_t i = 0; i < pixels.size(); ++i) {
        if (pixels[i] != static_cast<uint8_t>(pixels[0] + 2 * (i % width + i / width))) {
            return false;
        }
    }
    return !pixels.empty();
}

// One frame seen through several crops, binned or not: every sensor pixel
// shows one value, n + X + Y, whichever window holds it, as the scene's
// blocks do. A set-up and a running job that window the sensor differently
// thus see the same pattern at the same place.
TEST(SimPattern, OneSensorPixelHasOneValueWhateverTheCrop) {
    struct Window {
        uint32_t left, top, width, height, frameWidth, frameHeight;
    } windows[] = {
        {0, 0, 1280, 960, 640, 480},    // the whole sensor, binned
        {384, 256, 352, 304, 176, 152}, // a set-up's window, binned
        {504, 376, 272, 208, 136, 104}, // a running job's window inside it, binned
        {512, 384, 64, 32, 64, 32},     // unbinned
    };
    constexpr uint32_t Sequence = 7;
    std::map<std::pair<uint32_t, uint32_t>, uint8_t> seen;   // sensor pixel to value
    size_t shared = 0;
    for (const Window& w : windows) {
        SCOPED_TRACE(std::to_string(w.left) + "," + std::to_string(w.top));
        ZulSim::Capture::FrameSettings settings;
        settings.cropLeft = w.left;
        settings.cropTop = w.top;
        settings.cropWidth = w.width;
        settings.cropHeight = w.height;
        std::vector<uint8_t> frame(size_t{w.frameWidth} * w.frameHeight);
        ZulSim::Capture::TestPattern(frame.data(), w.frameWidth, w.frameHeight, Sequence, settings);
        for (uint32_t y = 0; y < w.frameHeight; ++y) {
            for (uint32_t x = 0; x < w.frameWidth; ++x) {
                const uint32_t column = w.left + x * w.width / w.frameWidth;
                const uint32_t row = w.top + y * w.height / w.frameHeight;
                const uint8_t value = frame[size_t{y} * w.frameWidth + x];
                const auto [at, added] = seen.emplace(std::make_pair(column, row), value);
                shared += added ? 0 : 1;
                ASSERT_EQ(value, at->second) << "sensor pixel (" << column << ", " << row << ")";
                ASSERT_EQ(value, static_cast<uint8_t>(Sequence + column + row));
            }
        }
    }
    EXPECT_GT(shared, 0u) << "the windows overlap";
}

// Frames of 160 x 120 taken one at a time through the node, of a crop of
// 320 x 240 sensor pixels, binned by two as the camera's windows are.
class SimScene : public SimCapture {
protected:
    static constexpr uint32_t Width = 160;
    static constexpr uint32_t Height = 120;
    void SetUp() override {
        SimCapture::SetUp();
        v4l2_crop crop{};
        crop.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        crop.c = {40, 16, 2 * Width, 2 * Height};
        ASSERT_EQ(ioctl(video, VIDIOC_S_CROP, &crop), 0);
        v4l2_format format{};
        format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        format.fmt.pix.width = Width;
        format.fmt.pix.height = Height;
        format.fmt.pix.pixelformat = V4L2_PIX_FMT_GREY;
        ASSERT_EQ(ioctl(video, VIDIOC_S_FMT, &format), 0);
        v4l2_requestbuffers request{};
        request.count = 1;
        request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        request.memory = V4L2_MEMORY_DMABUF;
        ASSERT_EQ(ioctl(video, VIDIOC_REQBUFS, &request), 0);
        buffer = allocate(Width * Height);
        ASSERT_GE(buffer, 0);
        ASSERT_EQ(queue(0, buffer), 0);
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        ASSERT_EQ(ioctl(video, VIDIOC_STREAMON, &type), 0);
    }
    bool set(uint32_t id, int32_t value) {
        v4l2_control control{id, value};
        return ioctl(video, VIDIOC_S_CTRL, &control) == 0;
    }
    // One frame at the present settings; empty when none came.
    std::vector<uint8_t> frame() {
        v4l2_buffer filled{};
        if (fire() != 0 || dequeue(video, filled) != 0) {
            return {};
        }
        const auto dmabuf = ZulSim::FindOpenFile(buffer);
        auto* mapped = static_cast<uint8_t*>(dmabuf->driver->Mmap(*dmabuf, Width * Height, PROT_READ, MAP_SHARED, 0));
        if (mapped == nullptr) {
            return {};
        }
        std::vector<uint8_t> pixels(mapped, mapped + Width * Height);
        ::munmap(mapped, Width * Height);
        return queue(0, buffer) == 0 ? pixels : std::vector<uint8_t>{};
    }
    static int32_t Rotor() {
        ZulSim::FocusMotorState state;
        return ZulSim::GetFocusMotorState(state) ? state.rotor : -1;
    }
    int buffer = -1;
};

TEST_F(SimScene, BrightnessFollowsExposureTimesAnalogueGainAndSaturates) {
    ASSERT_EQ(ZulSim::RunCommand("capture scene " + std::to_string(Rotor())), "ok");
    ASSERT_TRUE(set(V4L2_CID_EXPOSURE, 1000));
    ASSERT_TRUE(set(V4L2_CID_ANALOGUE_GAIN, 1));
    const std::vector<uint8_t> base = frame();
    ASSERT_EQ(base.size(), size_t{Width} * Height);
    // The control defaults: mid-range, the whole field within the levels.
    const auto [darkest, brightest] = std::minmax_element(base.begin(), base.end());
    EXPECT_GE(*darkest, 12);
    EXPECT_LE(*brightest, 237);
    EXPECT_GT(*brightest - *darkest, 150) << "the field's texture spans the range";
    EXPECT_NEAR(Mean(base), 125, 20);

    struct Case {
        const char* what;
        int32_t exposure, gain;
        double ratio;   // to the base's exposure x gain
    } cases[] = {
        {"half the exposure", 500, 1, 0.5},
        {"a tenth of it", 100, 1, 0.1},
        {"twice the exposure, the brightest blocks saturated", 2000, 1, 2},
        {"twice the gain at half the exposure", 500, 2, 1},
        {"gain 4 at an eighth of the exposure", 125, 4, 0.5},
        {"gain 16", 1000, 16, 16},
        {"the longest exposure and the highest gain: all white", 100000, 16, 1600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(set(V4L2_CID_EXPOSURE, c.exposure));
        ASSERT_TRUE(set(V4L2_CID_ANALOGUE_GAIN, c.gain));
        const std::vector<uint8_t> pixels = frame();
        ASSERT_EQ(pixels.size(), base.size());
        // Pixel by pixel, within the rounding down of both, up to 255.
        size_t saturated = 0;
        for (size_t i = 0; i < pixels.size(); ++i) {
            const double expected = std::min(255.0, base[i] * c.ratio);
            saturated += expected == 255.0 ? 1 : 0;
            ASSERT_NEAR(pixels[i], expected, 1.0 + c.ratio) << "pixel " << i;
        }
        EXPECT_EQ(saturated > 0, c.ratio >= 2);
        EXPECT_EQ(saturated == pixels.size(), c.ratio >= 1600);
    }
}

TEST_F(SimScene, BlurIsZeroAtTheFocusAndGrowsWithTheRotorsDistance) {
    const int32_t rotor = Rotor();
    ASSERT_GE(rotor, 0);
    ASSERT_EQ(ZulSim::RunCommand("capture scene " + std::to_string(rotor)), "ok");
    const std::vector<uint8_t> sharp = frame();
    ASSERT_EQ(sharp.size(), size_t{Width} * Height);
    // Sharp: the same render as a lens at the focus, whatever the focus.
    std::vector<uint8_t> rendered(sharp.size());
    ZulSim::Capture::FrameSettings settings;
    settings.exposure = 1000;
    settings.analogueGain = 1;
    settings.cropLeft = 40;
    settings.cropTop = 16;
    settings.cropWidth = 2 * Width;
    settings.cropHeight = 2 * Height;
    ZulSim::Capture::RenderScene(rendered.data(), Width, Height, settings, 5, 5);
    EXPECT_EQ(rendered, sharp);
    // Blocks of 8 x 8 sensor pixels: 4 x 4 frame pixels, from the crop's origin.
    EXPECT_EQ(sharp[Width * 4 + 0], sharp[Width * 7 + 3]);
    EXPECT_NE(sharp[Width * 4 + 3], sharp[Width * 4 + 4]) << "a block's edge";
    settings.cropLeft += 8;
    ZulSim::Capture::RenderScene(rendered.data(), Width, Height, settings, 5, 5);
    EXPECT_EQ(rendered[Width * 4 + 0], sharp[Width * 4 + 4]) << "the field stays where the sensor sees it";

    // The edges fade step by step up to the cap, then stay; either side alike.
    uint64_t previous = EdgeEnergy(sharp, Width);
    for (int32_t distance = 1; distance <= ZulSim::Capture::SceneMaxBlur + 2; ++distance) {
        SCOPED_TRACE(distance);
        EXPECT_EQ(ZulSim::Capture::SceneBlurRadius(rotor + distance, rotor),
                  std::min(distance, ZulSim::Capture::SceneMaxBlur));
        ASSERT_EQ(ZulSim::RunCommand("capture scene " + std::to_string(rotor + distance)), "ok");
        const std::vector<uint8_t> nearer = frame();
        ASSERT_EQ(ZulSim::RunCommand("capture scene " + std::to_string(rotor - distance)), "ok");
        EXPECT_EQ(frame(), nearer) << "the blur depends on the distance only";
        const uint64_t energy = EdgeEnergy(nearer, Width);
        if (distance <= ZulSim::Capture::SceneMaxBlur) {
            EXPECT_LT(energy, previous);
        } else {
            EXPECT_EQ(energy, previous) << "capped";
        }
        EXPECT_NEAR(Mean(nearer), Mean(sharp), 8) << "the blur keeps the brightness";
        previous = energy;
    }

    // The lens is where the rotor stands, not where the module counts it.
    ASSERT_EQ(ZulSim::RunCommand("capture scene " + std::to_string(rotor)), "ok");
    ASSERT_TRUE(ZulSim::SetFocusMotorSteps(rotor + 9));
    EXPECT_EQ(frame(), sharp);
}

TEST_F(SimScene, ControlWordsSwitchBetweenSceneAndPattern) {
    ASSERT_EQ(ZulSim::RunCommand("capture scene -7"), "ok");
    const std::vector<uint8_t> scene = frame();
    ASSERT_EQ(scene.size(), size_t{Width} * Height);
    EXPECT_FALSE(IsPattern(scene, Width));
    const std::string usage =
        "error usage: capture lose [n] | capture fail [n] | capture frames | capture scene <focus steps> | "
        "capture pattern";
    for (const char* bad : {"capture scene", "capture scene x", "capture scene 12x", "capture scene 1 2",
                            "capture scene 100001", "capture scene -100001", "capture scene 99999999999999999999",
                            "capture pattern 1", "capture scenes 3", "capture lose x", "capture lose 2x",
                            "capture lose -1", "capture lose 1 2", "capture fail 99999999999", "capture fail 1x"}) {
        EXPECT_EQ(ZulSim::RunCommand(bad), usage) << bad;
    }
    EXPECT_EQ(frame(), scene) << "a refused word changes nothing";
    EXPECT_EQ(ZulSim::RunCommand("capture pattern"), "ok");
    const std::vector<uint8_t> pattern = frame();
    ASSERT_EQ(pattern.size(), scene.size());
    EXPECT_TRUE(IsPattern(pattern, Width));
}

}  // namespace
}  // namespace sim_capture_test
