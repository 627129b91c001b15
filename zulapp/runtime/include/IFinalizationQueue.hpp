// The finalization queue as the components above the runtime reach it: an
// object pushed here is finalized and released on the Supervisor's
// finalization thread, so that no thread of its own waits for its end.
#pragma once

#include "ZIDUD.SmartPtr.hpp"
#include "ZIDUD.hpp"

namespace ORK710_NS {

class IFinalizationQueue {
public:
    virtual ~IFinalizationQueue() = default;
    // Queues the object for release on the finalization thread, after its
    // Finalize. Any thread, any time. 0, or the semaphore post's result when
    // the thread was woken; -2 for an empty reference, which is not queued.
    virtual int PushFinalization(const VivedOzuzoveDezezazudNs::SharedPtr<VivedOzuzoveDezezazudNs::IFinalizer>& object) = 0;

protected:
    IFinalizationQueue() noexcept = default;
    IFinalizationQueue(const IFinalizationQueue&) noexcept = default;
    IFinalizationQueue& operator=(const IFinalizationQueue&) noexcept = default;
};

}  // namespace ORK710_NS
