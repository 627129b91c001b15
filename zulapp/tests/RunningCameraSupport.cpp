/*
 * Runs a simulated camera inside the test process and prepares the store it starts from. The order
 * of calls matters: SetUp builds the process-wide hardware context and installs the factories,
 * PrepareStore writes the store through a short-lived Supervisor, and Run makes a second
 * Supervisor that starts from what was committed. State and CopyFreeRunning dereference that
 * second Supervisor, so they need Run first. A step that fails leaves its reason in error_ and
 * answers false.
 */
#include "RunningCameraSupport.hpp"

#include <vector>

#include "Acquisition.hpp"
#include "DemoJob.hpp"
#include "DigitalIo.hpp"
#include "DomDocument.hpp"
#include "FilesPaths.hpp"
#include "Gos.h"
#include "HalDeviceAccess.hpp"
#include "HalIMXContext.hpp"
#include "JobStorage.hpp"
#include "ReservedArea.hpp"
#include "SimControlClient.hpp"
#include "SimulatedR510Q.hpp"
#include "StorageTestSupport.h"
#include "ThreadPoolTestSupport.h"
#include "TrainingTestSupport.hpp"

namespace cameratest {

using namespace ORK710_NS;
using VivedOzuzoveDezezazudNs::MakeShared;

namespace {

// The job's window: small, so that teaching and classifying take moments.
constexpr RowColumn Shape{16, 16};

}  // namespace

RunningCamera::RunningCamera() = default;

// The order matters: the thread is joined first, because destroying a joinable std::thread ends
// the process, and the Supervisor is let go before the hardware context it was constructed on.
RunningCamera::~RunningCamera() {
    Stop();
    supervisor.Reset();
    ReleaseTree();
}

// Answers false so that callers can write "return Fail(...)" or "condition || Fail(...)"; a later
// failure replaces the earlier reason.
bool RunningCamera::Fail(const std::string& why) {
    error_ = why;
    return false;
}

bool RunningCamera::SetUp() {
    if (!tree.Ok()) {
        return Fail("sim/generate made no tree");
    }
    if (!storagetest::EnsureRuntimeWithTimer()) {
        return Fail("no runtime");
    }
    (void)DomDocument::Initialize();
    FilesPaths::Reset();
    if (!FilesPaths::SetApplicationPath(FilesPaths::RootFolder, tree.WorkingFolder().c_str())) {
        return Fail("the tree's working folder is refused");
    }
    FilesPaths::ApplicationFolders();
    DeviceInformation information;
    if (!LoadReservedArea(information)) {
        return Fail("the tree's reserved area does not load");
    }
    // Changed before Publish, so that the published information already carries the small training
    // parameters.
    information.trainParameters = trainingtest::Small();
    ReservedArea::Publish(information);
    if (!HalNs::DeviceAccess::SetSimulationRoot(tree.Root())) {
        return Fail("the simulation root is refused");
    }
    // The illuminator's variant comes from the tree's model name, as the
    // program's start-up derives it.
    HalNs::PlatformData_IMX data;
    if (!runtimetest::R510QPlatformData(information, data)) {
        return Fail("no platform data for the tree's model");
    }
    if (!HalNs::ContextFactory::Build({17, 3}, data)) {
        return Fail("the hardware context is not built");
    }
    // The factories must be in place before a Supervisor is made: PrepareStore and Run both refuse
    // one that lacks its job storage.
    InstallJobStorage();
    InstallRunningDeviceState();
    InstallDigitalIo();
    InstallAcquisition();
    return true;
}

bool RunningCamera::PrepareStore(uint64_t startUpBank, bool withJob, std::optional<uint32_t> exposureTime) {
    SharedPtr<Supervisor> prep = MakeShared<Supervisor>(*HalNs::ContextFactory::Instance(), CommandLineSettings{});
    if (!prep || !prep->jobStorage || !prep->acquisition) {
        return Fail("no Supervisor with a job storage and an acquisition");
    }
    SharedPtr<JobStorage> store = prep->jobStorage;
    store->Build(prep);
    if (!store->Start()) {
        return Fail("the job storage does not start");
    }
    // From here on a failure is kept in ok instead of returned, so that the started store still
    // reaches its Stop below.
    bool ok = true;
    SharedPtr<EnvironmentUpdate> update = store->ModifyEnvironment();
    EnvironmentAccessorBase::Range<SharedPtr<Label>> begin, end;
    if (!update || !update->GetLabels(begin, end)) {
        ok = Fail("the environment cannot be modified");
    } else {
        std::vector<SharedPtr<Label>> labels;
        for (auto it = begin; it != end; ++it) {
            // The pulse length is set on copies, which then replace the environment's labels
            // through SetLabels. A caller who wants another length sets labelPulseMs before this
            // call.
            SharedPtr<Label> label = MakeShared<Label>(**it);
            for (OutputAction& action : label->outputActions) {
                action.hold = labelPulseMs;
            }
            labels.push_back(label);
        }
        update->SetLabels(labels.cbegin(), labels.cend());
        // Passed on unchecked: the boot test hands in 99 to get a start-up bank that is out of
        // range.
        update->SetStartUpBank(startUpBank);
        ok = update->Commit(SharedPtr<OwnerToken>()) || Fail("the environment's commit fails");
    }
    update.Reset();

    if (ok && withJob) {
        // The demonstration job, small: bank 0 trained on the two stripe
        // textures with the default job options.
        SharedPtr<ThreadPool> pool = runtimetest::MakeStartedPool(1, "TrainPool");
        if (!pool) {
            ok = Fail("no training pool");
        } else {
            DemoJobSettings settings = DemoJobSettingsFor(*prep->acquisition);
            settings.sensorAnchor = RowColumn{200, 300};
            settings.shape = Shape;
            settings.samplesPerLabel = 4;
            if (exposureTime) {
                settings.photometry.exposureTime = static_cast<int32_t>(*exposureTime);
            }
            // The job goes to bank 0 whatever startUpBank says, so it runs from the start only
            // when that is 0 too.
            ok = TeachDemoJob(*store, prep, pool, 0, settings, SharedPtr<OwnerToken>()) == DemoJobResult::Taught ||
                 Fail("the demonstration job is not taught");
            (void)pool->Stop();
        }
    }
    (void)store->Stop();
    return ok;
}

// A test may call this before the destructor does so again. Run dereferences the context, so it
// cannot follow without a new SetUp.
void RunningCamera::ReleaseTree() {
    HalNs::ContextFactory::Destroy();
    (void)HalNs::DeviceAccess::SetSimulationRoot("");
}

bool RunningCamera::Run(CommandLineSettings settings) {
    // The first two CPUs the process was started on (on one CPU: that one
    // and one outside, which gets no worker).
    const uint64_t allowed = GOS_get_process_cpu_mask();
    // x & (~x + 1) keeps the lowest set bit. With CPUs 2 and 3 allowed (1100), first is 0100, rest
    // is 1000 and the mask is 1100. With only CPU 2 (0100), rest is 0 and ~allowed & (allowed + 1)
    // gives the lowest CPU not allowed, 0001, so the mask is 0101. A mask set by the caller is
    // overwritten.
    const uint64_t first = allowed & (~allowed + 1);
    const uint64_t rest = allowed & ~first;
    settings.processingMask = first | (rest != 0 ? rest & (~rest + 1) : ~allowed & (allowed + 1));
    supervisor = MakeShared<Supervisor>(*HalNs::ContextFactory::Instance(), settings);
    if (!supervisor || !supervisor->jobStorage) {
        return Fail("no Supervisor with a job storage");
    }
    supervisor->jobStorage->Build(supervisor);
    // A web server when its factory was installed.
    if (supervisor->webServer) {
        supervisor->webServer->Build(supervisor);
    }
    // The thread holds its own reference, so the Supervisor outlives its Run.
    program = std::thread([s = supervisor] {
        int32_t result = 0;
        (void)s->Run(result);
    });
    // On a timeout the thread is still running; Stop or the destructor ends it.
    return runtimetest::Eventually([&] { return supervisor->GetRunState() == Supervisor::Running; }) ||
           Fail("the Supervisor does not reach Running");
}

void RunningCamera::Stop() {
    // Does nothing before Run or on a second call, since a joined thread is no longer joinable.
    if (program.joinable()) {
        supervisor->RequestStop();
        program.join();
    }
}

bool RunningCamera::CopyFreeRunning(uint64_t from, uint64_t to) {
    SharedPtr<Bank> job;
    if (!supervisor->jobStorage->Load(from, job) || !job) {
        return Fail("no job in bank " + std::to_string(from));
    }
    SharedPtr<ModelParameters> model;
    BankPhotometry photometry;
    int32_t distance = 0;
    RowColumn anchor;
    const JobLabel* labelsBegin = nullptr;
    const JobLabel* labelsEnd = nullptr;
    if (!job->GetChain(model) || !job->GetPhotometry(photometry) || !job->GetReadingDistance(distance) ||
        !job->GetSensorAnchor(anchor) || !job->GetLabels(labelsBegin, labelsEnd)) {
        return Fail("the job in bank " + std::to_string(from) + " cannot be read");
    }
    // The window is the constant Shape, not read from the job, so the source bank must have been
    // taught with that shape, as PrepareStore does.
    SharedPtr<BankFill> fill = supervisor->jobStorage->FillBank(to, anchor, Shape, photometry, distance);
    if (!fill) {
        return Fail("bank " + std::to_string(to) + " cannot be filled");
    }
    const bool written = fill->SetName("free-running") && fill->SetUnclassifiedName("Unclassified") &&
                         fill->SetUnknownName("Unknown") && fill->SetAssertionDelayInMs(NullableInt(0)) &&
                         fill->SetInputs(nullptr, nullptr) && fill->SetLabels(labelsBegin, labelsEnd) &&
                         fill->SetChain(*model);
    // Commit is reached only when each setter above has succeeded.
    return (written && fill->Commit(SharedPtr<OwnerToken>())) || Fail("the free-running copy is not committed");
}

RunningDeviceState& RunningCamera::State() {
    // The cast to a reference throws std::bad_cast if another kind of running state is installed.
    return dynamic_cast<RunningDeviceState&>(*supervisor->jobStorage->runningState);
}

std::string RunningCamera::Control(const std::string& command) const {
    // Addressed by the tree's root, not by the Supervisor, so it also reaches a program started as
    // a separate process on this tree.
    return ZulSim::SendControlCommand(tree.Root(), command);
}

}  // namespace cameratest
