// The second contract of a long-lived component: after construction it is
// handed the object it reaches the rest of the application through, and it
// keeps a shared reference to it.
#pragma once

#include "ZIDUD.SmartPtr.hpp"

namespace ORK710_NS {

template <class Root>
class IBuildableComponent {
public:
    virtual ~IBuildableComponent() = default;
    virtual void Build(const VivedOzuzoveDezezazudNs::SharedPtr<Root>& root) = 0;

protected:
    IBuildableComponent() noexcept = default;
    IBuildableComponent(const IBuildableComponent&) noexcept = default;
    IBuildableComponent& operator=(const IBuildableComponent&) noexcept = default;
};

}  // namespace ORK710_NS
