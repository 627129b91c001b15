/*
 * Fills the hardware context's platform data in two layers: fixed lens and port values first, then
 * the model variant and, on request, the focus range, both taken from a second structure that
 * MakePlatformData derives from the device information.
 */
#include "SimulatedR510Q.hpp"

#include "HalIMXContext.hpp"
#include "HalPlatformData.hpp"

namespace runtimetest {

bool R510QPlatformData(const DeviceInformation& information, HalNs::PlatformData_IMX& data,
                       bool withFocusRange) {
    data = HalNs::PlatformData_IMX{};
    data.LensType = 2;
    data.LensFocalCode = 4;
    data.HasInput1 = data.HasInput2 = data.HasOutput1 = data.HasOutput2 = data.HasOutput3 = 1;
    data.HasSerialMain = 1;
    StartupParameters parameters;
    parameters.deviceInformation = information;
    HalNs::PlatformData_IMX derived;
    // On this failure data already holds the fixed values, so the caller has to heed the result.
    if (!MakePlatformData(parameters, derived)) {
        return false;
    }
    data.ModelVariant = derived.ModelVariant;
    if (withFocusRange) {
        data.MinFocusDistance = derived.MinFocusDistance;
        data.MaxFocusDistance = derived.MaxFocusDistance;
    }
    return true;
}

}  // namespace runtimetest
