/*
 * Brings up the layers a tool needs before its own work, one after another, and stops at the first
 * that fails. StartToolLayers has the start-up parameters filled in, hands their real-time
 * settings to InitializeGos and the timer set-up, then loads the device information and builds the
 * hardware context from it. The caller gets the outcome twice, as the returned bool and as an exit
 * status for the process.
 */
#include "ToolStartup.hpp"

#include "ApplicationEntry.hpp"
#include "FineTimer.h"
#include "Gos.h"
#include "HalIMXContext.hpp"
#include "HalPlatformData.hpp"
#include "LogPrint.h"
#include "ReservedArea.hpp"
#include "ZIDUD.Timer.hpp"

namespace ORK710_NS {

namespace tool_startup {
namespace {

bool Fail(const char* tool, const char* reason, int& exitStatus) {
    LogPrint("%s: %s", tool, reason);
    exitStatus = 1;
    return false;
}

}  // namespace
}  // namespace tool_startup

bool InitializeGos(const RealTimeSettings& settings) {
    // A layer that is already initialised gives false, so the settings of a running layer cannot
    // be changed by calling this again.
    if (!GOS_get_configuration()->notInitialised) {
        return false;
    }
    GosConfiguration configuration{};
    configuration.defaultCpuMask = settings.defaultMask;
    configuration.niceBest = settings.niceMin;
    configuration.niceLeast = settings.niceMax;
    configuration.rtMin = settings.rtPriorityMin;
    configuration.rtMax = settings.rtPriorityMax;
    configuration.maxSpins = static_cast<int32_t>(settings.maxSpins);
    configuration.policy = settings.schedulingPolicy;
    // A strictRealTime of 0 asks for every page of the process to be locked;
    // the layer logs its own "page locking" or "Mutex creation" line.
    return _initLowOS_(&configuration, settings.strictRealTime == 0 ? 1 : 0) == GOS_OK;
}

bool StartToolLayers(const char* tool, int argc, char** argv, StartupParameters& parameters, int& exitStatus) {
    exitStatus = 1;
    // PrepareStartup gets exitStatus itself, so whatever it leaves there is returned, and no
    // message is logged here.
    if (!PrepareStartup(argc, argv, parameters, SystemFiles{}, exitStatus)) {
        return false;
    }
    // The chain stops at the first failure: neither timer is set up unless InitializeGos has
    // succeeded.
    if (!InitializeGos(parameters.realTimeSettings) || FINETIMER_Init(parameters.realTimeSettings.timerMask) != 0 ||
        VivedOzuzoveDezezazudNs::InitializeSystemTimer() != 0) {
        return tool_startup::Fail(tool, "the operating-system layer did not come up", exitStatus);
    }
    if (!LoadReservedArea(parameters.deviceInformation)) {
        return tool_startup::Fail(tool, "no device information", exitStatus);
    }
    ReservedArea::Publish(parameters.deviceInformation);
    HalNs::PlatformData_IMX platformData;
    if (!MakePlatformData(parameters, platformData) ||
        !HalNs::ContextFactory::Build(parameters.deviceInformation.gel, platformData)) {
        return tool_startup::Fail(tool, "the hardware context did not come up", exitStatus);
    }
    exitStatus = 0;
    return true;
}

}  // namespace ORK710_NS
