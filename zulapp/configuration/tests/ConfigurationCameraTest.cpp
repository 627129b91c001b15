// A client's session on a generated simulated R510Q, in this process, with
// the Supervisor's own components: a staged image whose inputs document
// names INPUT_1 waits for that GPIO line, raised through the tree's control
// socket; and focus through the session finds the sharp position of a blur
// scene that the capture node renders from where the simulated focus motor
// stands, within one motor step.
#include <gtest/gtest.h>

#include <thread>

#include "Acquisition.hpp"
#include "ConfigurationTestSupport.hpp"
#include "DigitalIo.hpp"
#include "DomDocument.hpp"
#include "FilesPaths.hpp"
#include "FocusSetupTestSupport.hpp"
#include "HalDeviceAccess.hpp"
#include "HalIMXContext.hpp"
#include "HalMotorizedLens.hpp"
#include "JobStorage.hpp"
#include "ReservedArea.hpp"
#include "RunningDeviceState.hpp"
#include "SimCapture.hpp"
#include "SimControlClient.hpp"
#include "SimFocusMotor.hpp"
#include "SimulatedR510Q.hpp"
#include "StorageTestSupport.h"
#include "Supervisor.hpp"
#include "ThreadPoolTestSupport.h"
#include "TestPaths.hpp"

namespace configuration_camera_test {

using namespace configtest;
using storagetest::Bytes;
using Interface = ConfigurationInterface;

// Upper limit in milliseconds for the blocking Finalize calls: 20 seconds at a time scale of 1,
// more on builds with a larger scale. The calls take an int32_t, so the scaled value has to fit in
// one.
constexpr long WaitMs = 20'000L * ZUL_TEST_TIME_SCALE;
const char* const NoInputs = "<trigger><schemaversion>2.0.0</schemaversion></trigger>";

// Each test gets its own generated device tree, HAL context, supervisor thread and client session.
// The members depend on one another in the order SetUp makes them, and TearDown releases them from
// the client backwards.
class ConfigurationCameraTest : public ::testing::Test {
protected:
    // A failed ASSERT leaves SetUp at once and skips the test body, but gtest still runs TearDown.
    // Whatever is added here must therefore be something TearDown can meet half built.
    void SetUp() override {
        work = storagetest::NewRoot();
        ASSERT_FALSE(work.empty());
        root = work + "/r510q";
        // The generator's own output is discarded and "made" is echoed only if it exits with
        // success, so comparing the shell's output also checks the exit status.
        ASSERT_EQ(storagetest::Shell("/usr/bin/python3 '" + testpaths::SourcePath("sim/generate") + "' '" + work +
                                     "' r510q >/dev/null 2>&1 && echo made"),
                  "made\n");
        ASSERT_TRUE(runtimetest::EnsureRuntime());
        // The timer outlives a single test, so a later test in the same process finds it present
        // and must not initialize it again.
        ASSERT_TRUE(VivedOzuzoveDezezazudNs::GetSystemTimer() || VivedOzuzoveDezezazudNs::InitializeSystemTimer() == 0);
        (void)DomDocument::Initialize();
        FilesPaths::Reset();
        ASSERT_TRUE(FilesPaths::SetApplicationPath(FilesPaths::RootFolder, (root + "/home/root/zul").c_str()));
        FilesPaths::ApplicationFolders();
        DeviceInformation information;
        // The same device information is published to the process and, below, turned into the
        // platform data the HAL context is built from, so both describe one device.
        ASSERT_TRUE(LoadReservedArea(information));
        ReservedArea::Publish(information);
        ASSERT_TRUE(HalNs::DeviceAccess::SetSimulationRoot(root));
        // The lens's range from the device information too, as the
        // program's start-up derives it.
        HalNs::PlatformData_IMX data;
        ASSERT_TRUE(runtimetest::R510QPlatformData(information, data, true));
        ASSERT_TRUE(HalNs::ContextFactory::Build({17, 3}, data));
        InstallJobStorage();
        InstallRunningDeviceState();
        InstallDigitalIo();
        InstallAcquisition();
        supervisor = MakeShared<Supervisor>(*HalNs::ContextFactory::Instance(), CommandLineSettings{});
        ASSERT_TRUE(supervisor && supervisor->jobStorage && supervisor->acquisition);
        // The storage needs a shared pointer to its supervisor, which exists only once
        // construction has finished, hence this separate step.
        supervisor->jobStorage->Build(supervisor);
        // The thread holds its own shared pointer, so the supervisor lives at least as long as Run
        // is using it.
        program = std::thread([s = supervisor] {
            int32_t result = 0;
            (void)s->Run(result);
        });
        // Run starts up on the other thread, so the state is polled; the session is opened only
        // after Running is reached.
        ASSERT_TRUE(runtimetest::Eventually([&] { return supervisor->GetRunState() == Supervisor::Running; }));
        client = MakeShared<Interface>(Interface::Options{}, SharedPtr<VivedOzuzoveDezezazudNs::WaitToken>());
        ASSERT_TRUE(client);
        client->Build(supervisor);
        ASSERT_EQ(StartSession(*client), Code::Done);
    }
    void TearDown() override {
        if (client) {
            (void)EndSession(*client);
            client.Reset();
        }
        (void)ZulSim::Capture::SetFrameSource(nullptr);
        // The thread is not joinable if SetUp failed before starting it, and supervisor may then
        // be null. A started thread must be joined, since destroying a joinable std::thread
        // terminates the process.
        if (program.joinable()) {
            supervisor->RequestStop();
            program.join();
        }
        // The supervisor was constructed with a reference to the HAL context, so it is released
        // before the context is destroyed.
        supervisor.Reset();
        HalNs::ContextFactory::Destroy();
        (void)HalNs::DeviceAccess::SetSimulationRoot("");
        FilesPaths::Reset();
        ReservedArea::Publish(DeviceInformation{});
        if (!work.empty()) {
            storagetest::Shell("rm -rf '" + work + "'");
        }
    }

    // One command through the tree's control socket; true on "ok".
    bool Control(const std::string& command) {
        return ZulSim::SendControlCommand(root, command) == "ok";
    }
    // True from a successful start until a Finalize call has delivered the result; a Finalize that
    // returns while still waiting leaves it true.
    bool Pending() {
        return Locked(*client, [&] { return client->HasPendingWorkItem(); });
    }

    // Scratch directory that TearDown deletes; root is the device tree inside it and also
    // identifies the control socket.
    std::string work;
    std::string root;
    SharedPtr<Supervisor> supervisor;
    std::thread program;
    SharedPtr<Interface> client;
};

TEST_F(ConfigurationCameraTest, StagedImageWaitsForTheInputLine) {
    const AcquisitionConfiguration c = supervisor->acquisition->GetCurrentConfiguration();
    const std::string recipe =
        "<apriori><schemaversion>2.0.0</schemaversion><acquisitionRecipe hdrselector=\"0\" focusingdistance=\"" +
        std::to_string(c.readingDistance) + "\" exposuretime=\"" + std::to_string(c.exposureTime) + "\" gain=\"" +
        std::to_string(c.analogGain) +
        "\" gainincreasing=\"1\" anchor_row=\"20\" anchor_col=\"30\" width=\"64\" height=\"48\"/></apriori>";
    const std::string inputs =
        "<trigger><schemaversion>2.0.0</schemaversion><inputinstance ref=\"INPUT_1\"/></trigger>";
    // INPUT_1 is GPIO 48 of the board, low while idle.
    const int line = HalNs::IMX::IMXContext::getLinuxGpioId(1, 16);
    // Sets a known low level before the image is staged, so that the later 1 is a real rise.
    ASSERT_TRUE(Control("gpio " + std::to_string(line) + " 0"));
    // Frames whose pixels tell where in the frame they lie.
    const auto pixel = [](uint32_t x, uint32_t y) { return static_cast<uint8_t>(x * 7 + y * 3); };
    ASSERT_TRUE(ZulSim::Capture::SetFrameSource([pixel](uint8_t* pixels, uint32_t width, uint32_t height, uint32_t) {
        for (uint32_t y = 0; y < height; ++y) {
            for (uint32_t x = 0; x < width; ++x) {
                pixels[y * width + x] = pixel(x, y);
            }
        }
    }));
    // The test compares against this starting count, not against zero.
    const uint64_t frames = ZulSim::Capture::FramesDelivered();
    ASSERT_EQ(client->StartAcquireImage(Bytes(recipe), Bytes(inputs)), Code::Done);
    // A wait of 0 makes this a poll: it reports 15 and keeps the work item, so the second Finalize
    // below collects the same staged image.
    Interface::AcquiredImageResult r = client->FinalizeAcquireImage(0);
    EXPECT_EQ(r.returnType, 15) << "still waiting for the line";
    EXPECT_TRUE(Pending());
    EXPECT_EQ(ZulSim::Capture::FramesDelivered(), frames) << "nothing acquired before the line rises";
    ASSERT_TRUE(Control("gpio " + std::to_string(line) + " 1"));
    r = client->FinalizeAcquireImage(static_cast<int32_t>(WaitMs));
    ASSERT_EQ(r.returnType, Code::Done);
    ASSERT_EQ(r.state, 0);
    EXPECT_EQ(r.image.shape.cropHeigth, 48);
    EXPECT_EQ(r.image.shape.cropWidth, 64);
    EXPECT_EQ(r.image.shape.sensorAnchorRow, 20);
    EXPECT_EQ(r.image.shape.sensorAnchorCol, 30);
    ASSERT_TRUE(r.image.rawData);
    EXPECT_EQ(r.image.rawData->Count(), r.image.shape.imageWidth * r.image.shape.imageHeight);
    // The returned image may be larger than the requested window; anchorRow and anchorCol place
    // the window inside it, and the whole window has to fit.
    EXPECT_GE(r.image.shape.imageHeight, r.image.shape.anchorRow + 48);
    EXPECT_GE(r.image.shape.imageWidth, r.image.shape.anchorCol + 64);
    // The image is the frame the line's trigger captured, without padding.
    EXPECT_EQ(ZulSim::Capture::FramesDelivered(), frames + 1);
    // Image pixel (x, y) must equal frame pixel (x, y), so the image starts at the frame's origin.
    // Had it started at the requested anchor, its first byte would be 14 instead of 0.
    const uint8_t* pixels = r.image.rawData->GetBuffer();
    for (int32_t y = 0; y < r.image.shape.imageHeight; ++y) {
        for (int32_t x = 0; x < r.image.shape.imageWidth; ++x) {
            ASSERT_EQ(pixels[y * r.image.shape.imageWidth + x], pixel(x, y)) << x << ", " << y;
        }
    }
    EXPECT_FALSE(Pending());
    ASSERT_TRUE(Control("gpio " + std::to_string(line) + " 0"));
}

TEST_F(ConfigurationCameraTest, FocusFindsTheBlurScenesSharpMotorPosition) {
    auto* lens = dynamic_cast<HalNs::IMX::MotorizedLens*>(HalNs::ContextFactory::Instance()->GetLens(HalNs::LENS_0));
    ASSERT_NE(lens, nullptr) << "the R510Q's motorized lens";
    // Read afresh for each rendered frame, so the blur follows the motor while the search moves
    // it. The value -1000 stands in when no state can be read.
    const auto motorSteps = [] {
        ZulSim::FocusMotorState state;
        return ZulSim::GetFocusMotorState(state) ? state.steps : -1000;
    };
    // The capture node renders the blur scene at the frame's size, as bright
    // as at the scene's own exposure whatever the sensor is set to.
    HalNs::Sensor::Configuration brightness;
    brightness.ExposureTime = ImageSetupTest::BlurScene::Exposure;
    brightness.AnalogGain = 4;
    // The motor is not reset between rounds, so each search starts where the previous one left it,
    // and the targets lie first nearer, then farther.
    for (uint32_t sharpMm : {150u, 90u, 300u}) {
        SCOPED_TRACE(sharpMm);
        uint32_t sharp = 0;
        // The lens's own conversion gives the expected position, and the same conversion is
        // applied to the result below, so both sides of the comparison are in motor steps.
        ASSERT_TRUE(lens->fromDistanceMmToMotorSteps(sharp, sharpMm));
        // Captures by copy because the source stays installed after this round's sharp has gone
        // out of scope, until the next round or TearDown replaces it.
        ASSERT_TRUE(ZulSim::Capture::SetFrameSource([=](uint8_t* pixels, uint32_t width, uint32_t height,
                                                        uint32_t) {
            const ImageSetupTest::BlurScene scene(width, height, static_cast<int32_t>(sharp), motorSteps);
            const auto pixel = scene.Pixels();
            for (uint64_t i = 0; i < uint64_t{width} * height; ++i) {
                pixels[i] = pixel(i, brightness);
            }
        }));
        Interface::AcquisitionSettings settings;
        const AcquisitionConfiguration c = supervisor->acquisition->GetCurrentConfiguration();
        // Within the illuminator's strobed pulse, the device's longest.
        settings.exposureTime = static_cast<int32_t>(ReservedArea::MaxExposureTime());
        settings.gain = static_cast<int32_t>(c.analogGain);
        Interface::ImageShape shape;
        // With the anchor below, the window covers rows 20 to 67 and columns 30 to 93.
        shape.cropHeigth = 48;
        shape.cropWidth = 64;
        // The binned frame is 320 x 240: the window with its margins fits.
        shape.sensorAnchorRow = 20;
        shape.sensorAnchorCol = 30;
        ASSERT_EQ(client->StartFocus(settings, shape, Bytes(NoInputs)), Code::Done);
        const Interface::FocusResult r = client->FinalizeFocus(static_cast<int32_t>(WaitMs));
        ASSERT_EQ(r.returnType, Code::Done);
        ASSERT_EQ(r.state, 0);
        uint32_t found = 0;
        ASSERT_TRUE(lens->fromDistanceMmToMotorSteps(found, static_cast<uint32_t>(r.focusLevel)));
        // Signed casts keep a result one step short at -1; in unsigned arithmetic 99 - 100 would
        // wrap to 4294967295.
        EXPECT_LE(std::abs(static_cast<int32_t>(found) - static_cast<int32_t>(sharp)), 1)
            << "reading distance " << r.focusLevel << " mm is " << found << " steps, the scene is sharp at " << sharp;
        EXPECT_FALSE(Pending());
    }
}

}  // namespace configuration_camera_test
