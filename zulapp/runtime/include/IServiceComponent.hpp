// The network services the Supervisor runs but the runtime cannot build: the
// web server, the TCP terminal server, the front panel and the two name
// responders live in libraries above it and install a factory each.
#pragma once

#include "IActiveComponent.hpp"
#include "IBuildableComponent.hpp"
#include "NetworkConfiguration.hpp"

namespace ORK710_NS {

class Supervisor;

// Started and stopped in the Supervisor's order, and given the Supervisor
// after construction.
class IServiceComponent : public IActiveComponent, public IBuildableComponent<Supervisor> {
protected:
    IServiceComponent() noexcept = default;
};

// A name responder (mDNS, LLMNR): Start reads the device's address from the
// Ethernet manager; after a network change the Supervisor stops it and
// starts it again on the new address with StartResponder.
class INameResponder : public IServiceComponent {
public:
    // Opens the responder's sockets on the node's address and verifies the
    // device's names; the Supervisor does not use the result.
    virtual bool StartResponder(const IpNodeStruct& node) = 0;

protected:
    INameResponder() noexcept = default;
};

}  // namespace ORK710_NS
