// The camera inspecting on its own, in this process, on a generated
// simulated R510Q: a trained job in bank 0 runs from the Supervisor's start,
// triggers on INPUT_1 drive the label's output, an environment commit
// rebuilds the running job, a job without trigger inputs survives a device
// state switch, deleting the running bank leaves no job; and a store whose
// start-up bank is out of range still boots. Then the program itself, started
// on a tree whose start-up bank holds the demonstration job, triggered
// through the simulator's control socket.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <set>
#include <string>

#include "Acquisition.hpp"
#include "DeviceStates.hpp"
#include "HalIMXContext.hpp"
#include "JobStorage.hpp"
#include "ProgramTestSupport.h"
#include "ReservedArea.hpp"
#include "RunningCameraSupport.hpp"
#include "RunningDeviceState.hpp"
#include "SimDrivers.hpp"
#include "Supervisor.hpp"
#include "ThreadPoolTestSupport.h"
#include "TestPaths.hpp"

namespace running_job_camera_test {

namespace {

using namespace ORK710_NS;
using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::SharedPtr;

int Gpio(int chip, int line) { return HalNs::IMX::IMXContext::getLinuxGpioId(chip, line); }

class RunningJobCameraTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(camera.SetUp()) << camera.Error(); }

    void PrepareStore(uint64_t startUpBank, bool withJob, std::optional<uint32_t> exposureTime = std::nullopt) {
        ASSERT_TRUE(camera.PrepareStore(startUpBank, withJob, exposureTime)) << camera.Error();
    }
    void ReleaseTree() { camera.ReleaseTree(); }
    void RunProgram() { ASSERT_TRUE(camera.Run()) << camera.Error(); }
    RunningDeviceState& State() { return camera.State(); }
    std::string Control(const std::string& command) { return camera.Control(command); }

    cameratest::RunningCamera camera;
    SharedPtr<Supervisor>& supervisor = camera.supervisor;
    const GeneratedTree& tree = camera.tree;
};

TEST_F(RunningJobCameraTest, TriggersDriveTheOutputsAndChangesReloadTheJob) {
    PrepareStore(0, true);
    RunProgram();
    RunningDeviceState& state = State();
    ASSERT_EQ(supervisor->GetCurrentState().Get(), static_cast<IDeviceState*>(&state));
    EXPECT_EQ(state.CurrentBankId(), 0u);
    ASSERT_EQ(state.GetJobState(), Loaded);
    const SharedPtr<IOperativeMode> first = state.GetOperativeMode();
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->IsStarted());

    // Each trigger on INPUT_1 gives one container and one 400 ms pulse on
    // the label's output (OUTPUT_1 for "Good", OUTPUT_2 for "Bad").
    const int trigger = Gpio(1, 16);
    const int lines[2] = {Gpio(3, 2), Gpio(3, 3)};
    int idle[2] = {0, 0};
    ASSERT_TRUE(ZulSim::GetGpioValue(lines[0], idle[0]) && ZulSim::GetGpioValue(lines[1], idle[1]));
    const auto level = [&](int i) {
        int value = idle[i];
        (void)ZulSim::GetGpioValue(lines[i], value);
        return value;
    };
    for (int n = 0; n < 3; ++n) {
        SCOPED_TRACE(n);
        const uint64_t handled = state.ContainersHandled();
        ASSERT_TRUE(ZulSim::SetGpioValue(trigger, 1));
        ASSERT_TRUE(runtimetest::Eventually([&] { return state.ContainersHandled() == handled + 1; }));
        ASSERT_TRUE(ZulSim::SetGpioValue(trigger, 0));
        int pulsed = -1;
        ASSERT_TRUE(runtimetest::Eventually([&] {
            for (int i = 0; i < 2; ++i) {
                if (level(i) != idle[i]) {
                    pulsed = i;
                }
            }
            return pulsed >= 0;
        }));
        EXPECT_TRUE(runtimetest::Eventually([&] { return level(pulsed) == idle[pulsed]; }));
        EXPECT_EQ(level(1 - pulsed), idle[1 - pulsed]);
    }

    // An environment commit (shorter pulses) rebuilds the running job: a new
    // mode, started. The pulses are of 1 ms: the free-running copy below
    // queues a pulse for each of its containers, and a stop drives every
    // queued one first (up to about 90 on a busy machine).
    SharedPtr<EnvironmentUpdate> update = supervisor->jobStorage->ModifyEnvironment();
    ASSERT_TRUE(update);
    EnvironmentAccessorBase::Range<SharedPtr<Label>> begin, end;
    ASSERT_TRUE(update->GetLabels(begin, end));
    std::vector<SharedPtr<Label>> shorter;
    for (auto it = begin; it != end; ++it) {
        shorter.push_back(MakeShared<Label>(**it));
        for (OutputAction& action : shorter.back()->outputActions) {
            action.hold = 1;
        }
    }
    update->SetLabels(shorter.cbegin(), shorter.cend());
    ASSERT_TRUE(update->Commit(SharedPtr<OwnerToken>()));
    update.Reset();
    EXPECT_EQ(state.GetJobState(), Loaded);
    const SharedPtr<IOperativeMode> second = state.GetOperativeMode();
    ASSERT_TRUE(second);
    EXPECT_NE(second.Get(), first.Get());
    EXPECT_TRUE(second->IsStarted());

    // A copy of the job without trigger inputs: the automatic trigger runs
    // it, and a switch to the front panel's state and back ends.
    ASSERT_TRUE(camera.CopyFreeRunning(0, 1)) << camera.Error();
    const SharedPtr<OwnerToken> client = MakeShared<OwnerToken>();
    ASSERT_TRUE(state.SwitchCurrentBank(1, nullptr, client));
    ASSERT_EQ(state.GetJobState(), Loaded);
    const uint64_t before = state.ContainersHandled();
    ASSERT_TRUE(runtimetest::Eventually([&] { return state.ContainersHandled() > before + 2; }));
    const SharedPtr<IDeviceState> panel = MakeShared<HMIDeviceState>();
    SharedPtr<IDeviceState> previous;
    ASSERT_TRUE(
        runtimetest::ReturnsInTime([&] { EXPECT_TRUE(supervisor->SwitchCurrentState(panel, previous, client)); }));
    EXPECT_EQ(previous.Get(), static_cast<IDeviceState*>(&state));
    EXPECT_FALSE(state.IsStarted());
    EXPECT_TRUE(panel->IsStarted());
    const SharedPtr<IDeviceState> back = previous;
    ASSERT_TRUE(
        runtimetest::ReturnsInTime([&] { EXPECT_TRUE(supervisor->SwitchCurrentState(back, previous, client)); }));
    EXPECT_TRUE(state.IsStarted());
    EXPECT_FALSE(panel->IsStarted());

    // Deleting the running bank: no bank, no mode; the id stays.
    ASSERT_TRUE(supervisor->jobStorage->DeleteBank(1, SharedPtr<OwnerToken>()));
    EXPECT_EQ(state.GetJobState(), NoBank);
    EXPECT_FALSE(state.GetOperativeMode());
    EXPECT_EQ(state.CurrentBankId(), 1u);
}

// A job taught at the longest exposure the device information gives runs:
// the board's illuminator strobes that long.
TEST_F(RunningJobCameraTest, AJobAtTheDevicesLongestExposureRuns) {
    const uint32_t longest = ReservedArea::MaxExposureTime();
    PrepareStore(0, true, longest);
    RunProgram();
    RunningDeviceState& state = State();
    EXPECT_EQ(supervisor->acquisition->GetIlluminatorInfo().Modes[HalNs::Illuminator::VeryHighPowerStrobed].Period.Max,
              longest);
    ASSERT_EQ(state.GetJobState(), Loaded);
    const SharedPtr<IOperativeMode> mode = state.GetOperativeMode();
    ASSERT_TRUE(mode);
    EXPECT_TRUE(mode->IsStarted());
    EXPECT_EQ(supervisor->acquisition->GetCurrentConfiguration().exposureTime, longest);
}

TEST_F(RunningJobCameraTest, AStartUpBankOutOfRangeStillBoots) {
    PrepareStore(99, false);
    RunProgram();
    // The environment's reader falls back to the defaults' start-up bank 0,
    // an empty slot.
    RunningDeviceState& state = State();
    EXPECT_EQ(state.CurrentBankId(), 0u);
    EXPECT_EQ(state.GetJobState(), NoBank);
    EXPECT_TRUE(state.IsStarted());
    EXPECT_FALSE(state.GetOperativeMode());
}

TEST_F(RunningJobCameraTest, TheProgramRunsTheStoredJob) {
    const std::vector<int> cpus = [] {
        std::vector<int> allowed;
        cpu_set_t set;
        CPU_ZERO(&set);
        if (::sched_getaffinity(0, sizeof set, &set) == 0) {
            for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
                if (CPU_ISSET(cpu, &set)) {
                    allowed.push_back(cpu);
                }
            }
        }
        return allowed;
    }();
    if (cpus.size() < 2) {
        GTEST_SKIP() << "the running job classifies on two CPUs; this process may use " << cpus.size();
    }
    // The environment with 400 ms pulses, then the demonstration job taught
    // by its tool, as make run does. A spin limit is given: emulated
    // machines show no CPU frequency to calibrate it against.
    PrepareStore(0, false);
    ReleaseTree();
    const Outcome taught = RunCommand("cd " + Quote(tree.WorkingFolder()) + " && ZUL_SIMROOT=" + Quote(tree.Root()) +
                                      " " + Quote(testpaths::TargetFile("zuldemojob")) + " -no-strictrt -maxspins 100 -e -norrclass 2>&1");
    ASSERT_EQ(taught.status, 0) << taught.output;
    ASSERT_NE(taught.output.find("Demo job: bank 0"), std::string::npos) << taught.output;
    ASSERT_NE(taught.output.find("taught"), std::string::npos) << taught.output;

    // Started on its two processing CPUs only, as taskset or a cpuset would.
    const std::string processing = std::to_string(cpus[0]) + "," + std::to_string(cpus[1]);
    RunningProgram zulapp(tree.WorkingFolder(), tree.Root(),
                          {"-no-strictrt", "-maxspins", "100", "-e", "-norrclass", "-processingmask", processing},
                          {"/usr/bin/taskset", "-c", processing});
    ASSERT_GT(zulapp.Pid(), 0);
    ASSERT_TRUE(zulapp.WaitForLine("Started", std::chrono::seconds(120))) << zulapp.Output();
    EXPECT_EQ(zulapp.Output().find("failed to start"), std::string::npos) << zulapp.Output();

    // Each rising edge of INPUT_1 (GPIO 48) gives a container and a 400 ms
    // pulse on OUTPUT_1 (GPIO 98) or OUTPUT_2 (GPIO 99); the front panel
    // shows the label on the spot LED its default names: green for "Good"
    // (OUTPUT_1), red for "Bad" (OUTPUT_2).
    const auto level = [&](int gpio) { return Control("gpio " + std::to_string(gpio)); };
    const auto lit = [&](const char* led) {
        std::ifstream file(tree.Root() + "/sys/class/leds/" + led + "/brightness");
        std::string brightness;
        file >> brightness;
        return !brightness.empty() && brightness != "0";
    };
    const std::string idle[2] = {level(98), level(99)};
    ASSERT_FALSE(idle[0].empty() || idle[1].empty());
    for (int n = 0; n < 2; ++n) {
        SCOPED_TRACE(n);
        ASSERT_EQ(Control("gpio 48 1"), "ok");
        bool good = false, bad = false, green = false, red = false;
        EXPECT_TRUE(runtimetest::Eventually([&] {
            good = good || level(98) != idle[0];
            bad = bad || level(99) != idle[1];
            green = green || lit("GREEN_SPOT");
            red = red || lit("RED_SPOT");
            return (good || bad) && (green || red);
        })) << "output " << (good ? "Good " : "") << (bad ? "Bad " : "") << "LED " << (green ? "green " : "")
            << (red ? "red" : "") << "\n"
            << zulapp.Output();
        EXPECT_EQ(green, good);
        EXPECT_EQ(red, bad);
        ASSERT_EQ(Control("gpio 48 0"), "ok");
        EXPECT_TRUE(runtimetest::Eventually([&] { return level(98) == idle[0] && level(99) == idle[1]; }));
    }
    // A trigger whose acquisition fails is "Unclassified": a pulse on
    // OUTPUT_3 (GPIO 113) and, as its default names, the red spot.
    {
        const std::string unclassifiedIdle = level(113);
        ASSERT_FALSE(unclassifiedIdle.empty());
        ASSERT_EQ(Control("capture fail 1"), "ok");
        ASSERT_EQ(Control("gpio 48 1"), "ok");
        bool pulsed = false, green = false, red = false;
        EXPECT_TRUE(runtimetest::Eventually([&] {
            pulsed = pulsed || level(113) != unclassifiedIdle;
            green = green || lit("GREEN_SPOT");
            red = red || lit("RED_SPOT");
            return pulsed && red;
        })) << "OUTPUT_3 " << pulsed << ", red " << red << "\n"
            << zulapp.Output();
        EXPECT_FALSE(green);
        ASSERT_EQ(Control("gpio 48 0"), "ok");
        EXPECT_TRUE(runtimetest::Eventually([&] { return level(113) == unclassifiedIdle; }));
    }
    // The processing workers: one on each CPU of the mask.
    std::multiset<std::string> workerCpus;
    for (const auto& [name, facts] : ThreadsOf(zulapp.Pid())) {
        if (name == "SharedThreadPoo") {
            workerCpus.insert(facts.cpus);
        }
    }
    EXPECT_EQ(workerCpus, (std::multiset<std::string>{std::to_string(cpus[0]), std::to_string(cpus[1])}));
    ASSERT_EQ(::kill(zulapp.Pid(), SIGTERM), 0);
    EXPECT_EQ(zulapp.WaitForExit(std::chrono::seconds(120)), 0) << zulapp.Output();
    for (const char* line : {"Container 0: processing completed", "Container 1: processing completed"}) {
        EXPECT_NE(zulapp.Output().find(line), std::string::npos) << line << "\n" << zulapp.Output();
    }
}

}  // namespace

}  // namespace running_job_camera_test
