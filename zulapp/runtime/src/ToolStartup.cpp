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

namespace {

bool Fail(const char* tool, const char* reason, int& exitStatus) {
    LogPrint("%s: %s", tool, reason);
    exitStatus = 1;
    return false;
}

}  // namespace

bool StartToolLayers(const char* tool, int argc, char** argv, StartupParameters& parameters, int& exitStatus) {
    exitStatus = 1;
    if (!PrepareStartup(argc, argv, parameters, SystemFiles{}, exitStatus)) {
        return false;
    }
    const RealTimeSettings& rt = parameters.realTimeSettings;
    GosConfiguration gos{};
    gos.defaultCpuMask = rt.defaultMask;
    gos.niceBest = rt.niceMin;
    gos.niceLeast = rt.niceMax;
    gos.rtMin = rt.rtPriorityMin;
    gos.rtMax = rt.rtPriorityMax;
    gos.maxSpins = static_cast<int32_t>(rt.maxSpins);
    gos.policy = rt.schedulingPolicy;
    if (_initLowOS_(&gos, rt.strictRealTime == 0 ? 1 : 0) != GOS_OK || FINETIMER_Init(rt.timerMask) != 0 ||
        VivedOzuzoveDezezazudNs::InitializeSystemTimer() != 0) {
        return Fail(tool, "the operating-system layer did not come up", exitStatus);
    }
    if (!LoadReservedArea(parameters.deviceInformation)) {
        return Fail(tool, "no device information", exitStatus);
    }
    ReservedArea::Publish(parameters.deviceInformation);
    HalNs::PlatformData_IMX platformData;
    if (!MakePlatformData(parameters, platformData) ||
        !HalNs::ContextFactory::Build(parameters.deviceInformation.gel, platformData)) {
        return Fail(tool, "the hardware context did not come up", exitStatus);
    }
    exitStatus = 0;
    return true;
}

}  // namespace ORK710_NS
