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
#include <thread>

#include "Acquisition.hpp"
#include "DemoJob.hpp"
#include "DeviceStates.hpp"
#include "DigitalIo.hpp"
#include "DomDocument.hpp"
#include "FilesPaths.hpp"
#include "Gos.h"
#include "HalPlatformData.hpp"
#include "HalDeviceAccess.hpp"
#include "HalIMXContext.hpp"
#include "ProgramTestSupport.h"
#include "ReservedArea.hpp"
#include "RunningDeviceState.hpp"
#include "SimControlClient.hpp"
#include "SimDrivers.hpp"
#include "StorageTestSupport.h"
#include "Supervisor.hpp"
#include "ThreadPoolTestSupport.h"
#include "TrainingTestSupport.hpp"

namespace {

using namespace ORK710_NS;
using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::SharedPtr;

constexpr RowColumn Shape{16, 16};

HalNs::PlatformData_IMX R510QData() {
    HalNs::PlatformData_IMX data;
    data.LensType = 2;
    data.LensFocalCode = 4;
    data.HasInput1 = data.HasInput2 = data.HasOutput1 = data.HasOutput2 = data.HasOutput3 = 1;
    data.HasSerialMain = 1;
    return data;
}

int Gpio(int chip, int line) { return HalNs::IMX::IMXContext::getLinuxGpioId(chip, line); }

class RunningJobCameraTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tree.Ok());
        ASSERT_TRUE(storagetest::EnsureRuntimeWithTimer());
        (void)DomDocument::Initialize();
        // The program's folders and device information are the tree's; small
        // cells make the training of the job take moments.
        FilesPaths::Reset();
        ASSERT_TRUE(FilesPaths::SetApplicationPath(FilesPaths::RootFolder, tree.WorkingFolder().c_str()));
        FilesPaths::ApplicationFolders();
        DeviceInformation information;
        ASSERT_TRUE(LoadReservedArea(information));
        information.trainParameters = trainingtest::Small();
        ReservedArea::Publish(information);
        ASSERT_TRUE(HalNs::DeviceAccess::SetSimulationRoot(tree.Root()));
        // The illuminator's variant comes from the tree's model name, as the
        // program's start-up derives it.
        HalNs::PlatformData_IMX data = R510QData();
        StartupParameters parameters;
        parameters.deviceInformation = information;
        HalNs::PlatformData_IMX derived;
        ASSERT_TRUE(MakePlatformData(parameters, derived));
        data.ModelVariant = derived.ModelVariant;
        ASSERT_TRUE(HalNs::ContextFactory::Build({17, 3}, data));
        InstallJobStorage();
        InstallRunningDeviceState();
        InstallDigitalIo();
        InstallAcquisition();
    }
    void TearDown() override {
        if (program.joinable()) {
            supervisor->RequestStop();
            program.join();
        }
        supervisor.Reset();
        HalNs::ContextFactory::Destroy();
        (void)HalNs::DeviceAccess::SetSimulationRoot("");
    }

    // Writes the store the program will start with: the environment (label
    // pulses of 400 ms, start-up bank startUpBank) and, with a job, a bank 0
    // trained on two textures, taught with the given exposure time when one
    // is given.
    void PrepareStore(uint64_t startUpBank, bool withJob, std::optional<uint32_t> exposureTime = std::nullopt) {
        SharedPtr<Supervisor> prep = MakeShared<Supervisor>(*HalNs::ContextFactory::Instance(), CommandLineSettings{});
        ASSERT_TRUE(prep && prep->jobStorage && prep->acquisition);
        SharedPtr<JobStorage> store = prep->jobStorage;
        store->Build(prep);
        ASSERT_TRUE(store->Start());

        SharedPtr<EnvironmentUpdate> update = store->ModifyEnvironment();
        ASSERT_TRUE(update);
        EnvironmentAccessorBase::Range<SharedPtr<Label>> begin, end;
        ASSERT_TRUE(update->GetLabels(begin, end));
        std::vector<SharedPtr<Label>> labels;
        for (auto it = begin; it != end; ++it) {
            SharedPtr<Label> label = MakeShared<Label>(**it);
            for (OutputAction& action : label->outputActions) {
                action.hold = 400;
            }
            labels.push_back(label);
        }
        update->SetLabels(labels.cbegin(), labels.cend());
        update->SetStartUpBank(startUpBank);
        ASSERT_TRUE(update->Commit(SharedPtr<OwnerToken>()));
        update.Reset();

        if (withJob) {
            // The demonstration job, small: bank 0 trained on the two stripe
            // textures with the default job options.
            SharedPtr<ThreadPool> pool = runtimetest::MakeStartedPool(1, "TrainPool");
            ASSERT_TRUE(pool);
            DemoJobSettings settings = DemoJobSettingsFor(*prep->acquisition);
            settings.sensorAnchor = RowColumn{200, 300};
            settings.shape = Shape;
            settings.samplesPerLabel = 4;
            if (exposureTime) {
                settings.photometry.exposureTime = static_cast<int32_t>(*exposureTime);
            }
            ASSERT_EQ(TeachDemoJob(*store, prep, pool, 0, settings, SharedPtr<OwnerToken>()), DemoJobResult::Taught);
            (void)pool->Stop();
        }
        (void)store->Stop();
    }

    // The hardware context of this process goes, so that the program started
    // next owns the tree's simulated devices alone.
    void ReleaseTree() {
        HalNs::ContextFactory::Destroy();
        (void)HalNs::DeviceAccess::SetSimulationRoot("");
    }

    // The program's Supervisor, run on its own thread until TearDown.
    void RunProgram() {
        CommandLineSettings settings;
        // The first two CPUs the process was started on (on one CPU: that
        // one and one outside, which gets no worker).
        const uint64_t allowed = GOS_get_process_cpu_mask();
        const uint64_t first = allowed & (~allowed + 1);
        const uint64_t rest = allowed & ~first;
        settings.processingMask = first | (rest != 0 ? rest & (~rest + 1) : ~allowed & (allowed + 1));
        supervisor = MakeShared<Supervisor>(*HalNs::ContextFactory::Instance(), settings);
        ASSERT_TRUE(supervisor && supervisor->jobStorage);
        supervisor->jobStorage->Build(supervisor);
        program = std::thread([s = supervisor] {
            int32_t result = 0;
            (void)s->Run(result);
        });
        ASSERT_TRUE(runtimetest::Eventually([&] { return supervisor->GetRunState() == Supervisor::Running; }));
    }

    RunningDeviceState& State() { return dynamic_cast<RunningDeviceState&>(*supervisor->jobStorage->runningState); }

    // One command to the simulator of a running program; its reply line.
    std::string Control(const std::string& command) {
        return ZulSim::SendControlCommand(tree.Root(), command);
    }

    GeneratedTree tree{"r510q"};
    SharedPtr<Supervisor> supervisor;
    std::thread program;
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
    // mode, started.
    SharedPtr<EnvironmentUpdate> update = supervisor->jobStorage->ModifyEnvironment();
    ASSERT_TRUE(update);
    EnvironmentAccessorBase::Range<SharedPtr<Label>> begin, end;
    ASSERT_TRUE(update->GetLabels(begin, end));
    std::vector<SharedPtr<Label>> shorter;
    for (auto it = begin; it != end; ++it) {
        shorter.push_back(MakeShared<Label>(**it));
        for (OutputAction& action : shorter.back()->outputActions) {
            action.hold = 300;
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
    SharedPtr<Bank> job;
    ASSERT_TRUE(supervisor->jobStorage->Load(0, job) && job);
    SharedPtr<ModelParameters> model;
    BankPhotometry photometry;
    int32_t distance = 0;
    RowColumn anchor;
    ASSERT_TRUE(job->GetChain(model) && job->GetPhotometry(photometry) && job->GetReadingDistance(distance) &&
                job->GetSensorAnchor(anchor));
    const JobLabel* labelsBegin = nullptr;
    const JobLabel* labelsEnd = nullptr;
    ASSERT_TRUE(job->GetLabels(labelsBegin, labelsEnd));
    SharedPtr<BankFill> fill = supervisor->jobStorage->FillBank(1, anchor, Shape, photometry, distance);
    ASSERT_TRUE(fill);
    ASSERT_TRUE(fill->SetName("free-running") && fill->SetUnclassifiedName("Unclassified") &&
                fill->SetUnknownName("Unknown") && fill->SetAssertionDelayInMs(NullableInt(0)) &&
                fill->SetInputs(nullptr, nullptr) && fill->SetLabels(labelsBegin, labelsEnd) && fill->SetChain(*model));
    ASSERT_TRUE(fill->Commit(SharedPtr<OwnerToken>()));
    fill.Reset();
    job.Reset();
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
                                      " " + Quote(ZULDEMOJOB_PROGRAM) + " -no-strictrt -maxspins 100 -e -norrclass 2>&1");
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
    // pulse on OUTPUT_1 (GPIO 98) or OUTPUT_2 (GPIO 99).
    const auto level = [&](int gpio) { return Control("gpio " + std::to_string(gpio)); };
    const std::string idle[2] = {level(98), level(99)};
    ASSERT_FALSE(idle[0].empty() || idle[1].empty());
    for (int n = 0; n < 2; ++n) {
        SCOPED_TRACE(n);
        ASSERT_EQ(Control("gpio 48 1"), "ok");
        EXPECT_TRUE(runtimetest::Eventually([&] { return level(98) != idle[0] || level(99) != idle[1]; }))
            << zulapp.Output();
        ASSERT_EQ(Control("gpio 48 0"), "ok");
        EXPECT_TRUE(runtimetest::Eventually([&] { return level(98) == idle[0] && level(99) == idle[1]; }));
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
