// The front panel in the Supervisor's run order on a generated simulated
// R510Q, in this process: started with the other components it holds the
// panel LEDs and the beeper at its tone (the simulated PWM's files), lights
// what it is told through the LED-class files, sees a press of the front
// button made through the tree's control socket, and stopped it leaves every
// panel LED dark and the beeper at its start-up tone.
#include <gtest/gtest.h>

#include <thread>

#include "DigitalIo.hpp"
#include "DomDocument.hpp"
#include "FilesPaths.hpp"
#include "HMI.hpp"
#include "HalDeviceAccess.hpp"
#include "HalIMXContext.hpp"
#include "HalTestTree.hpp"
#include "JobStorage.hpp"
#include "ReservedArea.hpp"
#include "RunningDeviceState.hpp"
#include "SimControlClient.hpp"
#include "SimDrivers.hpp"
#include "SimulatedR510Q.hpp"
#include "StorageTestSupport.h"
#include "Supervisor.hpp"
#include "ThreadPoolTestSupport.h"

namespace panel_on_camera_test {

namespace {

using namespace ORK710_NS;
using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::SharedPtr;

// One command through the tree's control socket, as a test bench or an
// operator drives the simulated camera: true when it answers "ok".
bool ControlCommand(const std::string& root, const std::string& command) {
    return ZulSim::SendControlCommand(root, command) == "ok";
}

// The real waits. The idle display's waits stay parked (the display shows
// its first tick and no press reaches it) until the test lets the display
// run; when asked, the next other wait first moves the front button's line
// to its other level (the press) through the tree's control socket, and the
// hardware layer's listener delivers it.
class CameraClock final : public IPanelClock {
public:
    CameraClock(std::string tree, int line, int level) : root(std::move(tree)), gpio(line), pressedLevel(level) {}
    VivedOzuzoveDezezazudNs::PromiseWaitResult WaitFor(VivedOzuzoveDezezazudNs::PromiseBase& promise, long timeoutUs,
                                                      VivedOzuzoveDezezazudNs::WaitToken* token) override {
        if (timeoutUs == HMI::DisplayTickUs) {
            displayWaits.fetch_add(1);
            while (parked.load()) {
                if (token->IsSignalled()) {
                    return VivedOzuzoveDezezazudNs::PromiseWaitResult::Cancelled;
                }
                RealPanelClock().Sleep(1000);
            }
        } else if (pressOnWait.exchange(false)) {
            pressSent = ControlCommand(root, "gpio " + std::to_string(gpio) + " " + std::to_string(pressedLevel));
        } else if (holdTrainingLevel.load() && timeoutUs == TrainingLevelWaitUs) {
            // The hold menu stays at its training level until the release
            // comes: on a loaded machine the release could otherwise arrive
            // after the menu has moved on to the next level.
            atTrainingLevel = true;
            return RealPanelClock().WaitFor(promise, runtimetest::kGenerousUs, token);
        }
        return RealPanelClock().WaitFor(promise, timeoutUs, token);
    }
    void Sleep(long microseconds) override { RealPanelClock().Sleep(microseconds); }

    const std::string root;
    const int gpio;
    const int pressedLevel;
    std::atomic<bool> parked{true};
    std::atomic<bool> pressOnWait{false};
    std::atomic<bool> holdTrainingLevel{false};
    std::atomic<bool> atTrainingLevel{false};
    std::atomic<bool> pressSent{false};
    // The level wait of the hold menu's first training level (its third).
    static constexpr long TrainingLevelWaitUs = HMI::MenuLevelWaitUs - 2 * HMI::MenuLevelWaitStepUs;
    std::atomic<uint64_t> displayWaits{0};
};

class PanelOnCameraTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(root.empty());
        ASSERT_TRUE(runtimetest::EnsureRuntime());
        (void)DomDocument::Initialize();
        FilesPaths::Reset();
        ASSERT_TRUE(FilesPaths::SetApplicationPath(FilesPaths::RootFolder, (root + "/home/root/zul").c_str()));
        FilesPaths::ApplicationFolders();
        DeviceInformation information;
        ASSERT_TRUE(LoadReservedArea(information));
        ReservedArea::Publish(information);
        ASSERT_TRUE(HalNs::DeviceAccess::SetSimulationRoot(root));
        HalNs::PlatformData_IMX data;
        ASSERT_TRUE(runtimetest::R510QPlatformData(information, data));
        ASSERT_TRUE(HalNs::ContextFactory::Build({17, 3}, data));
        InstallJobStorage();
        InstallRunningDeviceState();
        InstallDigitalIo();
        InstallHMI();
    }
    void TearDown() override {
        if (program.joinable()) {
            supervisor->RequestStop();
            program.join();
        }
        supervisor.Reset();
        Supervisor::SetHMIFactory(nullptr);
        HalNs::ContextFactory::Destroy();
        (void)HalNs::DeviceAccess::SetSimulationRoot("");
        HalTest::RemoveTree(root);
    }

    std::string File(const std::string& path) const {
        std::string text = storagetest::Shell("cat '" + root + path + "' 2>/dev/null");
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
            text.pop_back();
        }
        return text;
    }
    // The brightness of every LED-class file of the tree, by LED name.
    std::map<std::string, std::string> Brightness() const {
        std::map<std::string, std::string> levels;
        std::istringstream names(storagetest::Shell("ls '" + root + "/sys/class/leds'"));
        for (std::string name; names >> name;) {
            levels[name] = File("/sys/class/leds/" + name + "/brightness");
        }
        return levels;
    }

    const std::string root = HalTest::GenerateTree("r510q", "panel");
    SharedPtr<Supervisor> supervisor;
    std::thread program;
};

TEST_F(PanelOnCameraTest, RunsInTheSupervisorsOrderAndLeavesThePanelDark) {
    supervisor = MakeShared<Supervisor>(*HalNs::ContextFactory::Instance(), CommandLineSettings{});
    ASSERT_TRUE(supervisor && supervisor->jobStorage && supervisor->hmi);
    supervisor->jobStorage->Build(supervisor);
    supervisor->hmi->Build(supervisor);
    const SharedPtr<HMI> hmi = supervisor->hmi.DynamicCast<HMI>();
    ASSERT_TRUE(hmi);
    const int button = HalNs::IMX::IMXContext::getLinuxGpioId(3, 10);
    const std::string idle = File("/sys/class/gpio/gpio" + std::to_string(button) + "/value");
    ASSERT_FALSE(idle.empty());
    CameraClock clock(root, button, idle == "0" ? 1 : 0);
    hmi->SetPanelClock(clock);
    program = std::thread([s = supervisor] {
        int32_t result = 0;
        (void)s->Run(result);
    });
    ASSERT_TRUE(runtimetest::Eventually([&] { return supervisor->GetRunState() == Supervisor::Running; }));
    ASSERT_TRUE(hmi->IsStarted());
    ASSERT_TRUE(runtimetest::Eventually([&] { return clock.displayWaits.load() > 0; }));
    // The running state owns the panel while the job runs.
    EXPECT_EQ(hmi->GetOwner().Get(),
              dynamic_cast<RunningDeviceState&>(*supervisor->jobStorage->runningState).OutputToken().Get());
    const std::string tone = File("/sys/class/pwm/pwmchip0/pwm0/period");
    EXPECT_EQ(tone, std::to_string(1000000000000ull / HMI::BeeperFrequency));

    SharedPtr<Led> all[HMI::SlotCount];
    for (int slot = 0; slot < HMI::SlotCount; ++slot) {
        all[slot] = hmi->GetLedSlot(slot);
    }
    hmi->ShowLeds(LedList{}, LedList{});
    const std::map<std::string, std::string> dark = Brightness();
    hmi->ShowLeds(LedList{all, all + HMI::SlotCount}, LedList{});
    const std::map<std::string, std::string> lit = Brightness();
    int changed = 0;
    for (const auto& [name, level] : lit) {
        if (level != dark.at(name)) {
            ++changed;
            EXPECT_NE(level, "0") << name;
        }
    }
    EXPECT_GE(changed, HMI::SlotCount) << "at least one LED-class file per panel LED (the pointer may drive two)";
    for (const char* name :
         {"HMI_status", "HMI_com", "HMI_trigger", "HMI_good", "HMI_ready", "GREEN_SPOT", "RED_SPOT"}) {
        EXPECT_NE(lit.at(name), "0") << name;
    }

    // At real speed: a hold released once the menu shows its training level
    // (good read and trigger lit, com dark) opens a panel turn that asks for
    // the training of the running job and gives the device back.
    clock.parked = false;
    clock.holdTrainingLevel = true;
    const uint64_t failed = hmi->FailedTurns();
    ASSERT_TRUE(ControlCommand(root, "gpio " + std::to_string(button) + " " + std::to_string(clock.pressedLevel)));
    ASSERT_TRUE(runtimetest::Eventually([&] { return static_cast<bool>(hmi->GetPanelToken()); }));
    EXPECT_EQ(supervisor->GetOwner().Get(), hmi->GetPanelToken().Get());
    // The LEDs are read once the menu waits at its training level: before
    // its first level they still show the last display tick, which may light
    // good read and trigger too.
    ASSERT_TRUE(runtimetest::Eventually([&] { return clock.atTrainingLevel.load(); }));
    const std::map<std::string, std::string> training = Brightness();
    EXPECT_NE(training.at("HMI_good"), "0");
    EXPECT_NE(training.at("HMI_trigger"), "0");
    EXPECT_EQ(training.at("HMI_com"), "0");
    // Parked again from the next idle pass on, for the press wait below.
    clock.parked = true;
    const uint64_t displayWaits = clock.displayWaits.load();
    ASSERT_TRUE(ControlCommand(root, "gpio " + std::to_string(button) + " " + idle));
    clock.holdTrainingLevel = false;
    // The panel's token goes first, then the device and the store it held.
    ASSERT_TRUE(runtimetest::Eventually(
        [&] { return !hmi->GetPanelToken() && !supervisor->GetOwner() && !supervisor->jobStorage->GetOwner(); }));
    ASSERT_TRUE(runtimetest::Eventually([&] { return clock.displayWaits.load() > displayWaits; }));
    EXPECT_FALSE(supervisor->GetOwner());
    EXPECT_FALSE(supervisor->jobStorage->GetOwner());
    // The generated camera runs no job: there is nothing to train, and the
    // turn ends with the failure blink.
    EXPECT_FALSE(dynamic_cast<RunningDeviceState&>(*supervisor->jobStorage->runningState).GetSnapshot().bank);
    EXPECT_EQ(hmi->FailedTurns(), failed + 1) << "no job to train: the failure blink";

    // A press of the front button ends a press wait; the LEDs blink meanwhile.
    clock.pressOnWait = true;
    SharedPtr<PulseContainer> pressed;
    ASSERT_TRUE(hmi->WaitForPress(LedList{all + HMI::SlotReady, all + HMI::SlotReady + 1}, LedList{}, nullptr,
                                  pressed));
    EXPECT_TRUE(clock.pressSent.load());
    ASSERT_TRUE(pressed);
    ASSERT_TRUE(ControlCommand(root, "gpio " + std::to_string(button) + " " + idle));
    EXPECT_EQ(pressed->SecondEdge().Wait(runtimetest::kGenerousUs, nullptr),
              VivedOzuzoveDezezazudNs::PromiseWaitResult::Resolved)
        << "the release";
    (void)pressed->Cancel();

    supervisor->RequestStop();
    program.join();
    EXPECT_FALSE(hmi->IsStarted());
    for (const auto& [name, level] : Brightness()) {
        if (lit.at(name) != dark.at(name)) {
            EXPECT_EQ(level, "0") << name;
        }
    }
    EXPECT_NE(File("/sys/class/pwm/pwmchip0/pwm0/period"), tone) << "the beeper's start-up tone is back";
}

}  // namespace

}  // namespace panel_on_camera_test
