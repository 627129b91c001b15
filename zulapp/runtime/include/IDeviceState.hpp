// The one active device state: the mode that owns the device's behaviour
// (running the loaded job, a configuration session, the front panel).
#pragma once

#include "IActiveComponent.hpp"
#include "ZIDUD.String.hpp"

namespace ORK710_NS {

class IDeviceState : public virtual IActiveComponent {
public:
    ~IDeviceState() override = default;
    virtual VivedOzuzoveDezezazudNs::String GetName() = 0;
};

}  // namespace ORK710_NS
