// The contract of every long-lived component: brought into service by Start
// and taken out of it by Stop, in the order the application's root object
// chooses.
#pragma once

namespace ORK710_NS {

class IActiveComponent {
public:
    virtual ~IActiveComponent() = default;
    // True between a successful Start and the next Stop.
    virtual bool IsStarted() = 0;
    // True when the component is in service.
    virtual bool Start() = 0;
    virtual bool Stop() = 0;

protected:
    IActiveComponent() noexcept = default;
    IActiveComponent(const IActiveComponent&) noexcept = default;
    IActiveComponent& operator=(const IActiveComponent&) noexcept = default;
};

}  // namespace ORK710_NS
