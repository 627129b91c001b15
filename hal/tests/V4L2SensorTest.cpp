// The camera head's capture path against the simulated capture node
// "/dev/video0" and trigger controller "/dev/trigger0": the video device's
// slots, controls, format and crop; the device layer's opening, own buffers
// and probe; the V4L2 sensor's acquisitions, faults and configuration.
// The DMA heap and the trigger controller open once per process, as in the
// program: CTest runs each test in a process of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "HalDeviceAccess.hpp"
#include "HalTestTree.hpp"
#include "HalV4L2Sensor.hpp"
#include "SimCapture.hpp"
#include "SimDrivers.hpp"

namespace v4_l2_sensor_test {

namespace {

using namespace HalNs;
using namespace HalNs::IMX;

// Exercises the capture path in three layers: V4L2VideoDevice sends requests to the node,
// V4L2Device adds presets, its own buffers and the trigger, and V4L2Sensor adds acquisitions that
// end in a callback. A test arranges the simulated node through ZulSim::Capture, calls one layer,
// and then checks the result, the request log and the queue. In the sensor tests StartAcquisition
// triggers a frame, the callback stores an entry in Events, and the test waits there for it. The
// log and the simulated node are shared state, so tests clear the log before the step they
// examine.
constexpr uint32_t BoardR510Q = 17;

// Counts log lines that begin with the prefix, so a shorter prefix covers more: "video0 s_crop"
// matches a crop of whatever size. The log is held in a local so that both iterators belong to the
// same container.
size_t countLines(const std::string& prefix) {
    const auto log = ZulSim::RequestLog();
    return static_cast<size_t>(
        std::count_if(log.begin(), log.end(), [&](const std::string& line) { return line.rfind(prefix, 0) == 0; }));
}

// True if at least one line begins with the prefix. It says nothing about order or repetition;
// tests that care about those compare counts or whole lists.
bool logged(const std::string& prefix) { return countLines(prefix) != 0; }

// Live DMA buffers: those the heap handed out and not yet closed.
long liveDmaBuffers() {
    // The first prefix also matches the lines that begin with "dma_heap alloc 0", so these are
    // taken off again. The result holds only if the log was not cleared between an allocation and
    // this call: four allocations and no close give 4.
    return static_cast<long>(countLines("dma_heap alloc") - countLines("dma_heap alloc 0") -
                             countLines("dmabuf close"));
}

class V4L2Path : public HalTest::SimulatedTree {};

// The device has as many slots as Open was asked for. A queued buffer occupies one until it is
// dequeued or the stream stops.
TEST_F(V4L2Path, SlotsAreLimitedAndAStopFreesThemAll) {
    V4L2VideoDevice device;
    ASSERT_TRUE(device.Open("/dev/video0", 3));
    ASSERT_TRUE(device.Open("/dev/video0", 3));
    EXPECT_EQ(countLines("video0 open"), 1u) << "the same path and count keep the node";
    ASSERT_TRUE(device.SetFormat({64, 32, false}));
    std::vector<V4L2DeviceBuffer::PtrType> buffers;
    for (int i = 0; i < 4; ++i) {
        // One byte per pixel is enough for the grey format set above. Four buffers are made for
        // three slots so that the last one has nowhere to go.
        buffers.push_back(AllocateDmaBuffer(64 * 32));
        ASSERT_TRUE(buffers.back());
    }
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(device.EnqueueBuffer(buffers[i]->fd)) << i;
    }
    testing::internal::CaptureStdout();
    EXPECT_FALSE(device.EnqueueBuffer(buffers[3]->fd));
    EXPECT_NE(testing::internal::GetCapturedStdout().find("No free slot found!"), std::string::npos);
    EXPECT_EQ(ZulSim::Capture::QueuedBuffers(), 3u) << "the others stay queued";

    ASSERT_TRUE(device.StartStream());
    ASSERT_TRUE(device.StopStream());
    EXPECT_EQ(device.FreeSlots().size(), 3u);
    EXPECT_EQ(ZulSim::Capture::QueuedBuffers(), 0u);
    // Starts at 1 to include the buffer refused earlier: the freed slots take a different set of
    // buffers than before.
    for (int i = 1; i < 4; ++i) {
        EXPECT_TRUE(device.EnqueueBuffer(buffers[i]->fd)) << i;
    }
    EXPECT_FALSE(device.EnqueueBuffer(-1));

    // Another slot count reopens the node.
    ASSERT_TRUE(device.Open("/dev/video0", 2));
    EXPECT_EQ(countLines("video0 close"), 1u);
    EXPECT_EQ(device.FreeSlots().size(), 2u);
}

TEST_F(V4L2Path, ControlsFallBackToThePlainRequestAndAbsentOnesAreRefused) {
    V4L2VideoDevice device;
    ASSERT_TRUE(device.Open("/dev/video0", 3));
    ParameterLimits limits;
    ASSERT_TRUE(device.QueryControl(V4L2_CID_EXPOSURE, limits));
    EXPECT_EQ(limits.min, 10);
    EXPECT_EQ(limits.max, 100000);
    ASSERT_TRUE(ZulSim::Capture::SetControlDisabled(V4L2_CID_ANALOGUE_GAIN, true));
    // A control class, a disabled control and an absent one count as absent.
    for (uint32_t id : {uint32_t{V4L2_CID_USER_CLASS}, uint32_t{V4L2_CID_ANALOGUE_GAIN}, 0x982902u}) {
        // Non-zero values go in, so the zeros checked below prove that a failed query clears the
        // limits instead of leaving old ones behind.
        limits = {5, 6, 7};
        EXPECT_FALSE(device.QueryControl(id, limits)) << std::hex << id;
        EXPECT_EQ(limits.min, 0);
        EXPECT_EQ(limits.max, 0);
        EXPECT_EQ(limits.step, 0);
        EXPECT_FALSE(device.CheckControl(id)) << std::hex << id;
    }
    EXPECT_TRUE(device.CheckControl(V4L2_CID_EXPOSURE));

    // The extended request names the control's class.
    ZulSim::ClearRequestLog();
    ASSERT_TRUE(device.SetControl(V4L2_CID_EXPOSURE, 500));
    EXPECT_TRUE(logged("video0 s_ext_ctrls 0x980911 500"));
    int32_t value = 0;
    ASSERT_TRUE(device.GetControl(V4L2_CID_EXPOSURE, value));
    EXPECT_EQ(value, 500);
    // The class is the upper part of the control id: 0x9f0905 belongs to class 0x9f0000, while the
    // exposure control 0x980911 belongs to 0x980000.
    ASSERT_TRUE(device.SetControl(V4L2_CID_DIGITAL_GAIN, 3));
    EXPECT_TRUE(logged("video0 s_ext_ctrls 0x9f0905 3")) << "image-processing class";

    // A driver without extended controls takes the plain one.
    ASSERT_TRUE(ZulSim::Capture::SetExtendedControls(false));
    ZulSim::ClearRequestLog();
    ASSERT_TRUE(device.SetControl(V4L2_CID_EXPOSURE, 700));
    EXPECT_TRUE(logged("video0 s_ext_ctrls -> ENOTTY"));
    EXPECT_TRUE(logged("video0 s_ctrl 0x980911 700"));
    // Read straight from the simulated node, so the check does not depend on the device class's
    // own getter.
    ASSERT_TRUE(ZulSim::Capture::GetControlValue(V4L2_CID_EXPOSURE, value));
    EXPECT_EQ(value, 700);

    // A refusal on both requests is reported with the last error.
    ASSERT_TRUE(ZulSim::Capture::SetControlRefused(V4L2_CID_EXPOSURE, true));
    testing::internal::CaptureStdout();
    // Both the extended and the plain request fail here. The 5 in the message is the error number,
    // EIO on Linux.
    EXPECT_FALSE(device.SetControl(V4L2_CID_EXPOSURE, 800));
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Unable to set control 0x00980911 (5: "),
              std::string::npos);
    EXPECT_FALSE(device.GetControl(0x982902, value));
}

TEST_F(V4L2Path, FrameSizesFormatsAndCrop) {
    V4L2VideoDevice device;
    ASSERT_TRUE(device.Open("/dev/video0", 3));
    V4L2VideoDevice::FrameSize frame;
    ASSERT_TRUE(device.GetFrameSize(frame));
    EXPECT_EQ(frame.minWidth, 16u);
    EXPECT_EQ(frame.maxWidth, 1280u);
    EXPECT_EQ(frame.stepWidth, 8u);
    EXPECT_EQ(frame.maxHeight, 960u);
    EXPECT_EQ(frame.horizontalBinningMask, 1u);
    EXPECT_EQ(frame.verticalBinningMask, 1u);
    EXPECT_TRUE(logged("video0 enum_framesizes"));

    ZulSim::ClearRequestLog();
    // The third field picks the pixel format: true asks for the planar RGB format logged as RGBP,
    // false for the grey one.
    ASSERT_TRUE(device.SetFormat({320, 240, true}));
    EXPECT_TRUE(logged("video0 s_fmt 320x240 RGBP"));
    V4L2VideoDevice::ImageFormat format;
    ASSERT_TRUE(device.GetFormat(format));
    EXPECT_TRUE(format == (V4L2VideoDevice::ImageFormat{320, 240, true}));
    ASSERT_TRUE(device.SetFormat({320, 240, false}));
    EXPECT_TRUE(logged("video0 s_fmt 320x240 GREY"));

    // A refused format is a failure, and the slots are still requested.
    ASSERT_TRUE(ZulSim::Capture::SetRefusedPixelFormat(V4L2_PIX_FMT_GREY));
    ZulSim::ClearRequestLog();
    testing::internal::CaptureStdout();
    // The result has to be checked even though buffers were requested: slots being available does
    // not mean that the format was accepted.
    EXPECT_FALSE(device.SetFormat({640, 480, false}));
    EXPECT_NE(testing::internal::GetCapturedStdout().find("refused the format 640x480"), std::string::npos);
    EXPECT_TRUE(logged("video0 reqbufs 3"));
    // So is a format the driver changed.
    ASSERT_TRUE(ZulSim::Capture::SetRefusedPixelFormat(0));
    // The node's widths start at 16 in steps of 8, so 643 is not among them and 640 (16 + 78 * 8)
    // comes back. V4L2 lets a driver adjust a format and still report success, so SetFormat has to
    // compare the answer with what it asked for.
    EXPECT_FALSE(device.SetFormat({643, 480, false})) << "the driver answers 640";

    V4L2VideoDevice::Cropping crop;
    EXPECT_TRUE(device.CheckCropping());
    ASSERT_TRUE(device.SetCropping({8, 16, 640, 480}));
    ASSERT_TRUE(device.GetCropping(crop));
    EXPECT_TRUE(crop == (V4L2VideoDevice::Cropping{8, 16, 640, 480}));
    ASSERT_TRUE(ZulSim::Capture::SetCropSupported(false));
    testing::internal::CaptureStdout();
    EXPECT_FALSE(device.CheckCropping());
    // SetCropping treats EINVAL as success, so its result cannot tell whether the window was
    // applied. CheckCropping is the call that reveals whether the node can crop.
    EXPECT_TRUE(device.SetCropping({0, 0, 64, 64})) << "a driver that cannot crop answers EINVAL";
    EXPECT_EQ(testing::internal::GetCapturedStdout().find("failed"), std::string::npos) << "silently";
}

TEST_F(V4L2Path, ProbeByBoardAndItsRequiredRequests) {
    struct Case {
        uint32_t board;
        bool ok;
        Sensor::CameraHeadIdEnum head;
        uint32_t digitalGainMask;
    };
    // Boards 17 to 20 are recognised and 11 is not. Board 18 has a different camera head, which
    // shows in its digital gain mask of 1 instead of 255.
    for (const Case& c : {Case{17, true, Sensor::CameraHeadAR013x, 255}, Case{18, true, Sensor::CameraHeadVararo, 1},
                          Case{19, true, Sensor::CameraHeadAR013x, 255}, Case{20, true, Sensor::CameraHeadAR013x, 255},
                          Case{11, false, Sensor::CameraHeadNone, 1}}) {
        Sensor::HardwareInfo info;
        testing::internal::CaptureStdout();
        EXPECT_EQ(V4L2Device::GetHwInfo(info, c.board), c.ok) << c.board;
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(info.CameraHeadId, c.head) << c.board;
        // Compares two truth values: the message must be there when the board is refused and must
        // be absent when it is accepted.
        EXPECT_EQ(out.find("Error -  '/dev/video0' - camera head not supported") != std::string::npos, !c.ok);
        if (c.ok) {
            EXPECT_EQ(info.AllowedDigitalGainMask, c.digitalGainMask);
            EXPECT_EQ(info.AllowedWidth.max, 1280);
            // The largest offset is the last column, one less than the largest width: 1280 - 1 =
            // 1279.
            EXPECT_EQ(info.AllowedX.max, 1279);
            EXPECT_EQ(info.AllowedX.step, 8);
            EXPECT_EQ(info.AllowedExposureTime.max, 100000);
            EXPECT_EQ(info.AllowedGain.max, 16);
            EXPECT_EQ(info.AllowedHDRSelectorMask, 3u);
            EXPECT_EQ(info.AllowedHorizontalBinningMask, 1u);
        }
    }
    // Without the HDR selector request the probe fails although the rest read.
    ASSERT_TRUE(ZulSim::Capture::SetCustomRequestServed(9, false));
    Sensor::HardwareInfo info;
    EXPECT_FALSE(V4L2Device::GetHwInfo(info, BoardR510Q));
    // A failed probe can leave the record partly filled, so callers must go by the return value
    // and not by the contents.
    EXPECT_EQ(info.AllowedWidth.max, 1280);
    // Without a context there is no board to answer for.
    EXPECT_FALSE(V4L2Device::GetHwInfo(info));

    // Without the node neither the probe nor a sensor's build succeeds.
    ZulSim::UnregisterDriver("/dev/video0");
    testing::internal::CaptureStdout();
    EXPECT_FALSE(V4L2Device::GetHwInfo(info, BoardR510Q));
    // The sensor gets a heap copy of its own, since the test does not delete it and info is a
    // local.
    V4L2Sensor sensor(new Sensor::HardwareInfo(info), PlatformData_IMX{});
    EXPECT_FALSE(sensor.Build());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Video device '/dev/video0' does not exist"), std::string::npos);
    EXPECT_NE(out.find("[V4L2Sensor:27] <lowDeviceOpen> Video for linux device opening error!"), std::string::npos);
    // After a failed build there is no device object, and StartAcquisition has to refuse instead
    // of reaching for one.
    EXPECT_EQ(sensor.Device(), nullptr);
    MemoryBuffer* buffer = nullptr;
    EXPECT_FALSE(sensor.StartAcquisition(buffer));
}

TEST_F(V4L2Path, OpeningPresetsAndKeepsTwoOwnBuffersQueued) {
    Sensor::HardwareInfo info;
    ASSERT_TRUE(V4L2Device::GetHwInfo(info, BoardR510Q));
    // Removed after the probe, so the record still describes a digital gain that the opened node
    // no longer has.
    ASSERT_TRUE(ZulSim::Capture::SetControlPresent(V4L2_CID_DIGITAL_GAIN, false));
    V4L2Device device(info);
    Sensor::Configuration configuration;
    // Both values are unlike the presets. The gain of 7 must survive because its control is gone,
    // while the width of 5 must be replaced by the default window.
    configuration.DigitalGain = 7;
    configuration.Width = 5;
    ASSERT_TRUE(device.Open(configuration));
    EXPECT_EQ(configuration.ExposureTime, 1000u) << "preset";
    EXPECT_EQ(configuration.AnalogGain, 1u);
    EXPECT_EQ(configuration.DigitalGain, 7u) << "no digital-gain control: kept";
    EXPECT_EQ(configuration.Width, 1280u);
    int32_t mode = 0;
    ASSERT_TRUE(ZulSim::Capture::GetControlValue(0x982901, mode));
    EXPECT_EQ(mode, 1) << "triggered mode";
    EXPECT_EQ(device.EnqueuedBufferCount(), 2u);
    EXPECT_EQ(ZulSim::Capture::QueuedBuffers(), 2u);

    {
        // The streaming state and the parameters are accessed with the device's mutex held by the
        // caller. The block releases it before the Enqueue and Dequeue calls below.
        VivedOzuzoveDezezazudNs::GosMutexLock lock(device.Mutex());
        EXPECT_TRUE(device.IsStreaming());
        ZulSim::ClearRequestLog();
        EXPECT_EQ(device.setParam(V4L2Device::CTRL_TRIGGER, 1), V4L2Device::PARAM_NOT_SUPPORTED);
        EXPECT_EQ(device.setParam(V4L2Device::CTRL_DGT_GAIN, 1), V4L2Device::PARAM_NOT_SUPPORTED);
        EXPECT_TRUE(ZulSim::RequestLog().empty()) << "nothing is sent for an absent control";
        // Starts at -1 so that the 1000 must have been read from the device.
        int32_t value = -1;
        EXPECT_EQ(device.getParam(V4L2Device::CTRL_EXPOSURE, value), V4L2Device::PARAM_SET_OK);
        EXPECT_EQ(value, 1000);
    }

    // One slot is left for the caller: a second caller buffer before a
    // dequeue finds none.
    V4L2DeviceBuffer::PtrType first = AllocateDmaBuffer(1280 * 960);
    V4L2DeviceBuffer::PtrType second = AllocateDmaBuffer(1280 * 960);
    EXPECT_TRUE(device.Enqueue(first));
    testing::internal::CaptureStdout();
    // The three slots are now taken by the two own buffers and the first caller buffer. An empty
    // pointer, tried next, is refused with a message of its own.
    EXPECT_FALSE(device.Enqueue(second));
    EXPECT_FALSE(device.Enqueue(V4L2DeviceBuffer::PtrType()));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("No free slot found!"), std::string::npos);
    EXPECT_NE(out.find("Input exvhange device buffer invalid"), std::string::npos);

    // The trigger filled the oldest queued buffer: one of the layer's own.
    V4L2DeviceBuffer::PtrType filled;
    ASSERT_EQ(device.Dequeue(filled, 10000), V4L2Device::DequeueResult::Done);
    ASSERT_TRUE(filled);
    EXPECT_NE(filled->fd, first->fd);
    EXPECT_EQ(filled->memPtr_[0], 0) << "frame 0";
    // Index 1281 is row 1, column 1 of a 1280 wide image. The simulated pixel is frame + column +
    // row, here 0 + 1 + 1 = 2.
    EXPECT_EQ(filled->memPtr_[1281], 2) << "(0 + 1 + 1)";
    // Three buffers were queued and one was taken out.
    EXPECT_EQ(device.EnqueuedBufferCount(), 2u) << "the other own buffer and the caller's";
}

TEST_F(V4L2Path, AWindowChangeRestartsTheStreamAndANodeWithoutCropIgnoresIt) {
    Sensor::HardwareInfo info;
    ASSERT_TRUE(V4L2Device::GetHwInfo(info, BoardR510Q));
    {
        // The block closes the first device before the second one opens the same node.
        V4L2Device device(info);
        Sensor::Configuration configuration;
        ASSERT_TRUE(device.Open(configuration));
        VivedOzuzoveDezezazudNs::GosMutexLock lock(device.Mutex());
        ZulSim::ClearRequestLog();
        // The crop is given in unbinned pixels and binning shrinks the output: horizontal binning
        // 1 halves 640 to 320, vertical binning 0 keeps 480. That is why the crop and the format
        // below differ.
        EXPECT_EQ(device.SetCropRegion(64, 32, 640, 480, 1, 0), V4L2Device::PARAM_SET_OK);
        for (const char* line : {"video0 streamoff", "video0 s_crop 64,32 640x480", "video0 s_fmt 320x480 GREY",
                                 "video0 streamon"}) {
            EXPECT_TRUE(logged(line)) << line;
        }
        EXPECT_TRUE(device.IsStreaming());
        // Stopping a V4L2 stream takes its buffers off the queue, so the two own buffers must have
        // been queued again for the restart.
        EXPECT_EQ(ZulSim::Capture::QueuedBuffers(), 2u);
        testing::internal::CaptureStdout();
        // A width of zero is refused, yet the stream must be running afterwards, or later
        // acquisitions would get no frames.
        EXPECT_EQ(device.SetCropRegion(0, 0, 0, 480, 0, 0), V4L2Device::PARAM_SET_ERROR);
        EXPECT_NE(testing::internal::GetCapturedStdout().find("Input parameters wrong [0,0,0,480]"),
                  std::string::npos);
        EXPECT_TRUE(device.IsStreaming()) << "restarted after a failed change";
    }
    ASSERT_TRUE(ZulSim::Capture::SetCropSupported(false));
    V4L2Device device(info);
    Sensor::Configuration configuration;
    ASSERT_TRUE(device.Open(configuration));
    EXPECT_EQ(configuration.Width, 1280u) << "the default window";
    VivedOzuzoveDezezazudNs::GosMutexLock lock(device.Mutex());
    EXPECT_FALSE(device.IsCroppingSupported());
    ZulSim::ClearRequestLog();
    // Without crop support the call returns before touching the node, so the stream is not
    // interrupted for a change that cannot happen.
    EXPECT_EQ(device.SetCropRegion(64, 32, 640, 480, 0, 0), V4L2Device::PARAM_NOT_SUPPORTED);
    EXPECT_TRUE(ZulSim::RequestLog().empty());
}

// The sensor's callback records each event and what the buffer shows.
struct Events {
    // What one callback saw. The data pointer serves to recognise the memory, and first is a copy
    // of the first pixel, because the buffer may be filled again before the test looks.
    struct Entry {
        AcquisitionEventEnum event;
        uint8_t* data;
        uint8_t first;
    };
    // Guards list, which the callback fills while the test thread reads it.
    std::mutex lock;
    std::condition_variable arrived;
    std::vector<Entry> list;

    // A plain function with a user pointer, which must be the Events object given to
    // SetAcquisitionCallback. That object has to outlive the sensor, since a callback may come as
    // long as the sensor exists.
    static void Record(AcquisitionEventEnum event, IAcquisitionImage* image, void* user) {
        auto* self = static_cast<Events*>(user);
        MemoryBuffer* buffer = image->GetMemoryBuffer();
        // The frame was written by the device side, so the buffer is synchronised for the CPU
        // before its first byte is read.
        buffer->SyncForCpu(buffer->data, buffer->size, buffer->fd);
        std::lock_guard<std::mutex> guard(self->lock);
        // A faulted acquisition brings no frame, so 0 is stored instead of whatever the memory
        // holds.
        self->list.push_back({event, buffer->data, event == Acquired ? buffer->data[0] : uint8_t{0}});
        self->arrived.notify_all();
    }
    // Waits until at least count events have come in, including those that arrived before the
    // call. The limit of 60 seconds turns a lost event into a failed test instead of a hang.
    bool WaitFor(size_t count) {
        std::unique_lock<std::mutex> guard(lock);
        return arrived.wait_for(guard, std::chrono::seconds(60), [&] { return list.size() >= count; });
    }
    size_t Count() {
        std::lock_guard<std::mutex> guard(lock);
        return list.size();
    }
    // Returns a copy made under the lock, since a later callback may move the list's storage. An
    // index not yet reached throws, so call WaitFor first.
    Entry At(size_t i) {
        std::lock_guard<std::mutex> guard(lock);
        return list.at(i);
    }
};

// Fixture for the sensor tests. The sensor is a local of the test body and is destroyed before
// TearDown, so the allocator it created has to keep working without it. The events and the buffers
// belong to the fixture and outlive the sensor.
class V4L2SensorTest : public HalTest::SimulatedTree {
protected:
    // The request log is the process's: lines of an earlier test in the same
    // process would count towards this test's live buffers.
    void SetUp() override {
        HalTest::SimulatedTree::SetUp();
        ZulSim::ClearRequestLog();
    }
    // afterProbe changes the node between the probe and the build.
    std::unique_ptr<V4L2Sensor> built(void (*afterProbe)() = nullptr) {
        auto* info = new Sensor::HardwareInfo;
        // EXPECT is used here because the ASSERT macros return without a value, which does not
        // compile in a function that returns a sensor.
        EXPECT_TRUE(V4L2Device::GetHwInfo(*info, BoardR510Q));
        if (afterProbe != nullptr) {
            afterProbe();
        }
        PlatformData_IMX platform;
        auto sensor = std::make_unique<V4L2Sensor>(info, platform);
        EXPECT_TRUE(sensor->Build());
        EXPECT_TRUE(sensor->SetAcquisitionCallback(&Events::Record, &events));
        allocator.reset(sensor->CreateImageMemoryAllocator());
        return sensor;
    }
    MemoryBuffer* buffer(V4L2Sensor& sensor) {
        // Sized for the full 1280x960 window, so the same buffer also serves smaller ones. The
        // test has to add the result to buffers itself, or TearDown will not free it.
        MemoryBuffer* b = allocator->Allocate(sensor.GetNeededAcqImageBufferSize(1280, 960));
        EXPECT_NE(b, nullptr);
        return b;
    }
    void TearDown() override {
        for (MemoryBuffer* b : buffers) {
            allocator->Free(b);
        }
        HalTest::SimulatedTree::TearDown();
    }
    Events events;
    std::unique_ptr<MemoryAllocator> allocator;
    std::vector<MemoryBuffer*> buffers;
};

TEST_F(V4L2SensorTest, BuffersAreExchangedAndTheirNumberStaysTwoOwnPlusOnePerClient) {
    std::unique_ptr<V4L2Sensor> sensor = built();
    // Hands the sensor its own current settings. The first configuration is sent in full even
    // though nothing differs.
    ASSERT_TRUE(sensor->Configure(&sensor->GetConfiguration()));
    MemoryBuffer* a = buffer(*sensor);
    MemoryBuffer* b = buffer(*sensor);
    buffers = {a, b};
    // Saved before the first acquisition because the sensor exchanges the memory behind the
    // buffer, after which a->data points elsewhere.
    uint8_t* const firstMemory = a->data;

    // One client buffer: the first frame comes in an own buffer; the
    // client's memory comes back two acquisitions later.
    for (size_t i = 0; i < 3; ++i) {
        ImageDimensions dimensions;
        ASSERT_TRUE(sensor->StartAcquisition(a, dimensions)) << i;
        EXPECT_EQ(dimensions.Width, 1280u);
        EXPECT_EQ(dimensions.Height, 960u);
        ASSERT_TRUE(events.WaitFor(i + 1));
        const Events::Entry entry = events.At(i);
        EXPECT_EQ(entry.event, Acquired);
        EXPECT_EQ(entry.first, i) << "frame " << i << " is what the buffer shows";
        // The queue is first in, first out. Acquisition 0 queues the client's memory behind the
        // two own buffers and gets the first own one; acquisition 1 queues that and gets the
        // second; acquisition 2 gets the client's original memory back.
        EXPECT_EQ(entry.data == firstMemory, i == 2) << i;
    }
    // Two clients taking turns.
    for (size_t i = 3; i < 9; ++i) {
        // Odd rounds use b and even ones a, so b first enters the exchange at frame 3. The frame
        // number in the first pixel shows that no old frame is delivered.
        ASSERT_TRUE(sensor->StartAcquisition(i % 2 ? b : a)) << i;
        ASSERT_TRUE(events.WaitFor(i + 1));
        EXPECT_EQ(events.At(i).event, Acquired);
        EXPECT_EQ(events.At(i).first, i);
    }
    EXPECT_EQ(sensor->Device()->EnqueuedBufferCount(), 2u);
    EXPECT_EQ(liveDmaBuffers(), 4) << "two own buffers and one per client";
    EXPECT_EQ(ZulSim::Capture::FramesDelivered(), 9u);
}

// The frame wait holds no lock: a configuration goes through while the
// handler waits for a frame, which still arrives for the acquisition. A frame
// that never comes ends the acquisition as faulted once the wait is over,
// and the slots are usable again afterwards.
TEST_F(V4L2SensorTest, TheFrameWaitHoldsNoLockAndALostFrameEndsAsFaulted) {
    std::unique_ptr<V4L2Sensor> sensor = built();
    Sensor::Configuration configuration = sensor->GetConfiguration();
    ASSERT_TRUE(sensor->Configure(&configuration));
    // Long enough to outlast the pause and the second configuration below, so the late frame still
    // finds the acquisition waiting.
    sensor->SetFrameWait(20000);
    MemoryBuffer* a = buffer(*sensor);
    buffers = {a};
    // A lost trigger is accepted by the controller but yields no frame, so StartAcquisition
    // succeeds and the handler is left waiting.
    ASSERT_TRUE(ZulSim::Capture::LoseTriggers(1));
    ASSERT_TRUE(sensor->StartAcquisition(a));
    // Time for the handler to begin its wait; the outcome does not depend on it.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    configuration.ExposureTime = 2000;
    ASSERT_TRUE(sensor->Configure(&configuration));
    EXPECT_TRUE(logged("video0 s_ext_ctrls 0x980911 2000"));
    // A zero count shows that the configuration returned while the acquisition was still open.
    EXPECT_EQ(events.Count(), 0u) << "the configuration did not wait for the frame";
    // The frame comes late, by a trigger of its own.
    const int trigger = DeviceAccess::Open("/dev/trigger0", O_RDWR);
    ASSERT_GE(trigger, 0);
    ASSERT_EQ(DeviceAccess::Ioctl(trigger, 0x740A, nullptr), 0);
    DeviceAccess::Close(trigger);
    ASSERT_TRUE(events.WaitFor(1));
    EXPECT_EQ(events.At(0).event, Acquired);

    // Shortened so that the lost frame soon ends in a fault. The acquisition after it runs under
    // the same wait and must still succeed.
    sensor->SetFrameWait(300);
    ASSERT_TRUE(ZulSim::Capture::LoseTriggers(1));
    ASSERT_TRUE(sensor->StartAcquisition(a));
    ASSERT_TRUE(events.WaitFor(2));
    EXPECT_EQ(events.At(1).event, Faulted);
    EXPECT_FALSE(sensor->IsAcquisitionInProgress());
    ASSERT_TRUE(sensor->StartAcquisition(a));
    ASSERT_TRUE(events.WaitFor(3));
    EXPECT_EQ(events.At(2).event, Acquired);
    // Two own buffers and the client's one: the fault neither leaked a buffer nor made the sensor
    // allocate a replacement.
    EXPECT_EQ(liveDmaBuffers(), 3);
}

TEST_F(V4L2SensorTest, AFailedTriggerFaultsAtOnceAndTheNextAcquisitionWorks) {
    std::unique_ptr<V4L2Sensor> sensor = built();
    ASSERT_TRUE(sensor->Configure(&sensor->GetConfiguration()));
    MemoryBuffer* a = buffer(*sensor);
    buffers = {a};
    // Unlike a lost trigger, a failed one is refused by the controller's ioctl, so the error is
    // known before StartAcquisition returns.
    ASSERT_TRUE(ZulSim::Capture::FailTriggers(1));
    testing::internal::CaptureStdout();
    EXPECT_FALSE(sensor->StartAcquisition(a));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("ioctl(TRIG_CONTROLLER_IOCTL_SWTRIGGER) failed (5:"), std::string::npos);
    EXPECT_NE(out.find("[V4L2Sensor:27] <StartAcquisition> Failed lowDeviceAcquire()!"), std::string::npos);
    // No wait is needed before counting, and the caller must expect its callback to run inside
    // StartAcquisition when the trigger fails.
    ASSERT_EQ(events.Count(), 1u) << "the callback ran before the call returned";
    EXPECT_EQ(events.At(0).event, Faulted);

    // Event 0 is the fault, so the good ones start at 1. Three rounds pass through the two own
    // buffers and the client's, which shows that the failure left none of them stuck.
    for (size_t i = 1; i < 4; ++i) {
        ASSERT_TRUE(sensor->StartAcquisition(a)) << i;
        ASSERT_TRUE(events.WaitFor(i + 1));
        EXPECT_EQ(events.At(i).event, Acquired);
    }
    EXPECT_EQ(liveDmaBuffers(), 3);
}

TEST_F(V4L2SensorTest, DestructionDoesNotWaitForAFrameThatNeverComes) {
    std::unique_ptr<V4L2Sensor> sensor = built();
    ASSERT_TRUE(sensor->Configure(&sensor->GetConfiguration()));
    // Far beyond the 60 seconds allowed below, so a destructor that sat out the frame wait would
    // be noticed.
    sensor->SetFrameWait(600000);
    MemoryBuffer* a = buffer(*sensor);
    buffers = {a};
    ASSERT_TRUE(ZulSim::Capture::LoseTriggers(1));
    ASSERT_TRUE(sensor->StartAcquisition(a));
    std::mutex lock;
    std::condition_variable ended;
    bool done = false;
    // The deletion runs in a detached thread because a join would hang together with the
    // destructor. The thread uses the test's locals by reference, so the test may not return
    // before done is set.
    std::thread([&, owned = sensor.release()] {
        delete owned;
        std::lock_guard<std::mutex> guard(lock);
        done = true;
        // Notified with the lock still held: the test thread cannot leave its wait, and so cannot
        // destroy the condition variable, until this call is finished.
        ended.notify_all();
    }).detach();
    std::unique_lock<std::mutex> guard(lock);
    if (!ended.wait_for(guard, std::chrono::seconds(60), [&] { return done; })) {
        ADD_FAILURE() << "the destructor waits for the frame";
        // Ends the process at once. Returning would destroy locals that the stuck thread still
        // refers to.
        std::_Exit(1);
    }
    EXPECT_EQ(events.Count(), 0u) << "no callback after the destruction began";
}

TEST_F(V4L2SensorTest, OnlyChangedItemsAreSentAndForceSendsThemAll) {
    std::unique_ptr<V4L2Sensor> sensor = built();
    Sensor::Configuration c = sensor->GetConfiguration();
    ZulSim::ClearRequestLog();
    ASSERT_TRUE(sensor->Configure(&c)) << "the first configuration is forced";
    // These requests are expected although the configuration equals the one the sensor already
    // holds.
    for (const char* line : {"video0 s_crop 0,0 1280x960", "video0 s_fmt 1280x960 GREY", "video0 s_ext_ctrls 0x980911",
                             "video0 s_ext_ctrls 0x9e0903", "video0 digital gain selector 0", "video0 image polarity 0",
                             "video0 hdr selector 0"}) {
        EXPECT_TRUE(logged(line)) << line;
    }

    // One edit of the configuration and the exact requests it may cause. The edits add up in c, so
    // each entry is judged against the result of those before it.
    struct Change {
        const char* name;
        void (*apply)(Sensor::Configuration&);
        std::vector<std::string> sent;
    };
    // In the window entry the crop keeps the full height of 960 while vertical binning 1 halves
    // the output to 480. The extra mode is stored without sending a request.
    const std::vector<Change> changes = {
        {"exposure", [](Sensor::Configuration& x) { x.ExposureTime = 3000; }, {"video0 s_ext_ctrls 0x980911 3000"}},
        {"gain", [](Sensor::Configuration& x) { x.AnalogGain = 4; }, {"video0 s_ext_ctrls 0x9e0903 4"}},
        {"digital gain", [](Sensor::Configuration& x) { x.DigitalGain = 5; }, {"video0 digital gain selector 5"}},
        {"polarity", [](Sensor::Configuration& x) { x.ImagePolarity = 1; }, {"video0 image polarity 1"}},
        {"hdr", [](Sensor::Configuration& x) { x.HDRSelector = 1; }, {"video0 hdr selector 1"}},
        {"window", [](Sensor::Configuration& x) { x.OffsetX = 8, x.Width = 640, x.VerticalBinning = 1; },
         {"video0 streamoff", "video0 s_crop 8,0 640x960", "video0 s_fmt 640x480 GREY", "video0 streamon"}},
        {"extra mode only", [](Sensor::Configuration& x) { x.ExtraMode = 2; }, {}},
    };
    for (const Change& change : changes) {
        change.apply(c);
        ZulSim::ClearRequestLog();
        ASSERT_TRUE(sensor->Configure(&c)) << change.name;
        std::vector<std::string> sent;
        for (const std::string& line : ZulSim::RequestLog()) {
            // Leaves the requests that change a setting or the stream. Reads, control queries and
            // buffer traffic are dropped; "qbuf" also covers dequeuing, whose name contains it.
            if (line.rfind("video0 ", 0) == 0 && line.find("queryctrl") == std::string::npos &&
                line.find("g_") == std::string::npos && line.find("qbuf") == std::string::npos &&
                line.find("reqbufs") == std::string::npos) {
                sent.push_back(line);
            }
        }
        // Order counts here: for a window change the stream has to stop before the crop and the
        // format are set, and start again after them.
        EXPECT_EQ(sent, change.sent) << change.name;
        EXPECT_TRUE(sensor->GetConfiguration().Equals(c)) << change.name;
    }
    uint32_t width = 0;
    uint32_t height = 0;
    // The effective size is the window after binning: 640 wide, and 960 / 2 = 480 high.
    ASSERT_TRUE(sensor->GetEffectiveImageSize(&c, width, height));
    EXPECT_EQ(width, 640u);
    EXPECT_EQ(height, 480u);

    // A refused item fails the configuration and keeps the last one.
    const Sensor::Configuration before = sensor->GetConfiguration();
    ASSERT_TRUE(ZulSim::Capture::SetCustomRequestServed(12, false));
    // The polarity was 1 from the changes above, so this is a real change and the request is
    // attempted.
    c.ImagePolarity = 0;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(sensor->Configure(&c));
    EXPECT_NE(testing::internal::GetCapturedStdout().find("<lowDeviceConfigure> Image polarity setting failed"),
              std::string::npos);
    EXPECT_TRUE(sensor->GetConfiguration().Equals(before));

    // The gains map: an empty record resets it; refused during an acquisition.
    ZulSim::ClearRequestLog();
    const uint8_t map[4] = {1, 2, 3, 4};
    EXPECT_TRUE(sensor->SetGainsEqualizationMap(map, 4));
    EXPECT_TRUE(sensor->ResetGainsEqualizationMap());
    // A null map with a length is refused; clearing the map goes through
    // ResetGainsEqualizationMap, which sends an empty record.
    EXPECT_FALSE(sensor->SetGainsEqualizationMap(nullptr, 4));
    EXPECT_TRUE(logged("video0 gains map 4 bytes"));
    EXPECT_TRUE(logged("video0 gains map 0 reset"));
}

TEST_F(V4L2SensorTest, WithoutCropTheWindowIsTheDefaultAndWindowChangesSendNoCrop) {
    // The node loses both abilities after the probe, so the record still promises them and the
    // sensor has to find out when it opens the node. The lambda captures nothing, as built takes a
    // plain function pointer.
    std::unique_ptr<V4L2Sensor> sensor = built([] {
        ASSERT_TRUE(ZulSim::Capture::SetCropSupported(false));
        ASSERT_TRUE(ZulSim::Capture::SetControlPresent(V4L2_CID_EXPOSURE, false));
    });
    Sensor::Configuration c = sensor->GetConfiguration();
    EXPECT_EQ(c.Width, 1280u);
    EXPECT_EQ(c.Height, 960u);
    // Both changes concern something the node cannot do. They are skipped without failing the
    // configuration, and the stream is not stopped for the window.
    c.Width = 640;
    c.ExposureTime = 2000;
    ZulSim::ClearRequestLog();
    ASSERT_TRUE(sensor->Configure(&c)) << "no crop and no exposure control still configure";
    EXPECT_FALSE(logged("video0 s_crop"));
    EXPECT_FALSE(logged("video0 s_ext_ctrls 0x980911"));
    EXPECT_FALSE(logged("video0 streamoff"));
}

}  // namespace

}  // namespace v4_l2_sensor_test
