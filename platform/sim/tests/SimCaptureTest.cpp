// The simulated capture node "/dev/video0" with the kernel's own V4L2 and
// DMA-heap records: what it accepts and refuses, one frame per software
// trigger of "/dev/trigger0", blocking and non-blocking dequeues, poll
// events, lost and failed triggers and the control-socket command.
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
#include <string>

#include "SimCapture.hpp"
#include "SimDrivers.hpp"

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
    EXPECT_EQ(pixels[64 * 2 + 3], 5) << "frame 0 + x 3 + y 2";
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
    EXPECT_EQ(ZulSim::RunCommand("capture"), "error usage: capture lose [n] | capture fail [n] | capture frames");

    // Stream off drops what is queued; a dequeue then fails, poll says error.
    ASSERT_EQ(queue(1, second), 0);
    ASSERT_EQ(ioctl(video, VIDIOC_STREAMOFF, &type), 0);
    EXPECT_EQ(ZulSim::Capture::QueuedBuffers(), 0u);
    EXPECT_EQ(dequeue(blocking, buffer), -EINVAL);
    EXPECT_NE(ZulSim::FindOpenFile(video)->PendingEvents() & POLLERR, 0);
    ZulSim::CloseSimulated(blocking);
}

}  // namespace
