// RadArodavu: the exclusive use of the vision library. The library keeps
// its state process-wide, so at most one wrapper lives at a time and its
// holder has the library to itself until it drops the wrapper.
#pragma once

#include "ZIDUD.SmartPtr.hpp"

namespace ORK710_NS {

class RadArodavu : public VivedOzuzoveDezezazudNs::SafeObject {
public:
    RadArodavu() noexcept = default;
    ~RadArodavu() override = default;
    RadArodavu(const RadArodavu&) = delete;
    RadArodavu& operator=(const RadArodavu&) = delete;

    // A new wrapper into holder when nobody holds one; false (holder
    // untouched) while another holder keeps one or when none can be made.
    static bool TryLease(VivedOzuzoveDezezazudNs::SharedPtr<RadArodavu>& holder);
    // Forgets the current wrapper (start-up, once the library is set up).
    static void ResetCurrent();
};

}  // namespace ORK710_NS
