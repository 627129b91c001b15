// Reset then EndSession: the reply comes first, then the reset request goes
// to the init system through "/run/initctl" of the simulation root, here a
// FIFO the test reads. Own rig: the Supervisor's hardware context is a
// platform whose reboot writes that request.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "AcquisitionTestDevices.hpp"
#include "ConfigurationTestSupport.hpp"
#include "DigitalIo.hpp"
#include "HalDeviceAccess.hpp"
#include "HalIMXContext.hpp"
#include "SimDrivers.hpp"

namespace configuration_reset_test {

using namespace configtest;

class ResettingContext final : public storagetest::CameraContext, public HalNs::IPlatformReset {
public:
    bool Reboot() override {
        HalNs::PlatformData_IMX data;
        data.NoCrashHandler = true;
        HalNs::IMX::R510QContext platform({17, 3}, data);
        return platform.Reboot();
    }
};

TEST(ConfigurationResetTest, ResetThenEndSessionRepliesFirstThenRequestsTheReboot) {
    const std::string root = storagetest::NewRoot();
    ASSERT_EQ(::mkdir((root + "/run").c_str(), 0755), 0);
    ASSERT_TRUE(HalNs::DeviceAccess::SetSimulationRoot(root));
    ZulSim::UnregisterDriver("/run/initctl");
    const std::string fifo = root + "/run/initctl";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    ASSERT_TRUE(runtimetest::EnsureRuntime());
    storagetest::UseRoot(root);
    InstallDigitalIo();
    InstallRunningDeviceState();
    ResettingContext context;
    auto* info = new HalNs::Sensor::HardwareInfo;
    info->AllowedGain = {1, 16, 1};
    AcquisitionTest::ScriptedSensor sensor(info);
    AcquisitionTest::RecordingIlluminator illuminator;
    AcquisitionTest::RecordingLens lens;
    ASSERT_TRUE(sensor.Build() && illuminator.Build() && lens.Build());
    SharedPtr<Supervisor> supervisor = MakeShared<Supervisor>(context, CommandLineSettings{});
    ASSERT_TRUE(supervisor && supervisor->StartFinalizationQueue());
    supervisor->acquisition = MakeShared<Acquisition>(&sensor, &illuminator, &lens, 500u);
    SharedPtr<JobStorage> storage = MakeShared<JobStorage>();
    storage->Build(supervisor);
    ASSERT_TRUE(storage->Start() && storage->runningState);
    supervisor->jobStorage = storage;
    supervisor->runningState = SharedPtr<IDeviceState>(storage->runningState);
    SharedPtr<IDeviceState> previous;
    ASSERT_TRUE(supervisor->SwitchCurrentState(supervisor->runningState, previous, MakeShared<OwnerToken>()));

    SharedPtr<ConfigurationInterface> a =
        MakeShared<ConfigurationInterface>(ConfigurationInterface::Options{}, SharedPtr<VivedOzuzoveDezezazudNs::WaitToken>());
    a->Build(supervisor);
    ASSERT_EQ(StartSession(*a), Code::Done);
    ASSERT_EQ(Locked(*a, [&] { return a->Reset(); }), Code::Done);
    EndSessionContext ending;
    a->Lock();
    ASSERT_EQ(a->EndSession(ending), Code::Done);
    EXPECT_TRUE(ending.resetRequested);
    // Nothing has been switched or given back before the reply.
    EXPECT_EQ(supervisor->GetCurrentState().Get(), a->GetDeviceState().Get());
    // The init system's end of the FIFO; the request is written once the
    // reply is out.
    std::string received;
    std::thread reader([&] {
        const int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            return;
        }
        char buffer[512];
        ssize_t got;
        while ((got = ::read(fd, buffer, sizeof buffer)) > 0) {
            received.append(buffer, static_cast<size_t>(got));
        }
        ::close(fd);
    });
    a->ExecuteOwnerTermination(Code::Done, ending);
    reader.join();
    ASSERT_EQ(received.size(), 384u);
    uint32_t words[3] = {};
    std::memcpy(words, received.data(), sizeof words);
    EXPECT_EQ(words[0], 0x03091969u);
    EXPECT_EQ(words[1], 1u);
    EXPECT_EQ(words[2], static_cast<uint32_t>('6'));
    // Not restarted in between: the device waits for its reset in the
    // configuration state, still owned by the session's token.
    EXPECT_EQ(supervisor->GetCurrentState().Get(), a->GetDeviceState().Get());
    EXPECT_EQ(supervisor->GetOwner().Get(), a->GetOwnerToken().Get());

    // The test's own clean-up in place of the reboot.
    ASSERT_TRUE(supervisor->SwitchCurrentState(supervisor->runningState, previous, a->GetOwnerToken()));
    ending.ownerTermination.Execute();
    a.Reset();
    ASSERT_TRUE(supervisor->SwitchCurrentState(MakeShared<HMIDeviceState>(), previous, MakeShared<OwnerToken>()));
    (void)storage->Stop();
    supervisor->runningState.Reset();
    supervisor->jobStorage.Reset();
    supervisor->acquisition.Reset();
    storage.Reset();
    (void)supervisor->StopFinalizationQueue();
    supervisor.Reset();
    HalNs::DeviceAccess::SetSimulationRoot("");
    storagetest::Shell("rm -rf '" + root + "'");
}

}  // namespace configuration_reset_test
