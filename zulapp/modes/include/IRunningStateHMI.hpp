// The running state's view of the front panel: the state owns it with its
// output token while the running job runs and hands it every analysis
// container. The front panel (a library above this one) implements it; the
// running state finds it through the Supervisor's member with DynamicCast.
#pragma once

#include "IOperativeMode.hpp"
#include "OwnableBase.hpp"
#include "OwnerToken.hpp"

namespace ORK710_NS {

class IRunningStateHMI : public virtual IOwnable {
public:
    ~IRunningStateHMI() override = default;
    // Counts the container as one trigger and follows its label. False,
    // nothing taken, while the panel is stopped or another token owns it.
    virtual bool PushAnalysisContainer(const SharedPtr<IAnalysisContainer>& container,
                                       const SharedPtr<OwnerToken>& outputToken) = 0;
};

}  // namespace ORK710_NS
