// The push-button sequences a panel turn starts. Until the training of the
// running job and the automatic set-up are built on the set-up steps, a
// turn that asks for them reports a failure: the thread gives the failure
// blink and the device goes back unchanged.
#include "HMI.hpp"
#include "LogPrint.h"

namespace ORK710_NS {

int HMI::TrainRunningJob(const SharedPtr<RunningDeviceState>&) {
    LogPrint("HMI: push-button training is not available");
    return FunctionFailed;
}

int HMI::AutoSetupNewJob(const SharedPtr<RunningDeviceState>&) {
    LogPrint("HMI: push-button set-up is not available");
    return FunctionFailed;
}

}  // namespace ORK710_NS
