// Until the automatic set-up is built on the set-up steps, a turn that asks
// for it reports a failure: the thread gives the failure blink and the
// device goes back unchanged.
#include "HMI.hpp"
#include "LogPrint.h"

namespace ORK710_NS {

int HMI::AutoSetupNewJob(const SharedPtr<RunningDeviceState>&) {
    LogPrint("HMI: push-button set-up is not available");
    return FunctionFailed;
}

}  // namespace ORK710_NS
