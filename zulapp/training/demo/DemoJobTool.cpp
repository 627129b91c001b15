// Teaches the camera's start-up bank the demonstration job (synthetic
// stripes; see DemoJob.hpp) when that slot is empty, so that the program
// started next runs it. A slot that holds a bank is left as it is.
//
//   ZUL_SIMROOT=<tree> zuldemojob [zulapp options]
// scripts/run-sim does this before it starts zulapp (make run).
#include "DemoJob.hpp"
#include "DomDocument.hpp"
#include "HalIMXContext.hpp"
#include "LogPrint.h"
#include "ToolStartup.hpp"

using namespace ORK710_NS;
using VivedOzuzoveDezezazudNs::MakeShared;

int main(int argc, char** argv) {
    StartupParameters parameters;
    int exitStatus = 1;
    if (!StartToolLayers("Demo job", argc, argv, parameters, exitStatus)) {
        return exitStatus;
    }
    (void)DomDocument::Initialize();
    InstallJobStorage();
    InstallAcquisition();
    SharedPtr<Supervisor> supervisor = MakeShared<Supervisor>(*HalNs::ContextFactory::Instance(), parameters.data);
    if (!supervisor || !supervisor->jobStorage || !supervisor->acquisition) {
        LogPrint("Demo job: no job storage or acquisition");
        return 1;
    }
    JobStorage& storage = *supervisor->jobStorage;
    storage.Build(supervisor);
    (void)storage.Start();

    uint64_t bankId = storage.Defaults().defaultEnvironmentOptions.startUpBank;
    if (SharedPtr<Environment> environment = storage.GetEnvironment()) {
        (void)environment->GetStartUpBank(bankId);
    }
    const DemoJobSettings settings = DemoJobSettingsFor(*supervisor->acquisition);
    const SharedPtr<ThreadPool> pool =
        supervisor->GetSharedThreadPool(Supervisor::FinalizationPriority(), parameters.realTimeSettings.defaultMask);
    const DemoJobResult result = pool ? TeachDemoJob(storage, supervisor, pool, bankId, settings, SharedPtr<OwnerToken>())
                                      : DemoJobResult::NotTrained;
    // The field as width x height, and its anchor as row and column.
    LogPrint("Demo job: bank %lu (field %lu x %lu at row %lu, column %lu): %s", static_cast<unsigned long>(bankId),
             static_cast<unsigned long>(settings.shape.column), static_cast<unsigned long>(settings.shape.row),
             static_cast<unsigned long>(settings.sensorAnchor.row),
             static_cast<unsigned long>(settings.sensorAnchor.column), DemoJobResultText(result));

    (void)storage.Stop();
    VivedOzuzoveDezezazudNs::Collections::List<SharedPtr<ThreadPool>> pools;
    supervisor->StopSharedThreadPools(pools);
    Supervisor::JoinSharedThreadPools(pools);
    supervisor.Reset();
    return result == DemoJobResult::Taught || result == DemoJobResult::TaughtWithoutTrigger ||
                   result == DemoJobResult::Occupied
               ? 0
               : 1;
}
