// Steps the image set-ups (photometry, focus) share: their trigger sources
// taken, started and given back, one image item started over them, a sub-item
// cancelled with the set-up's handler withdrawn, and an acquired image seen
// by the vision library.
#pragma once

#include <vector>

#include "ImageWorkingItem.hpp"
#include "MvArray.h"
#include "ZIDUD.CancellablePromise.hpp"

namespace ORK710_NS::ImageSetup {

using Sources = std::vector<SharedPtr<IEventSource>>;

// Cancels a promise under its lock; when that ends it now, handler is
// withdrawn before the promise notifies its other subscribers. False when
// the promise goes on (it is settling and will call handler).
template <class P>
bool CancelAndWithdraw(P& promise, VivedOzuzoveDezezazudNs::BaseDelegate1<VivedOzuzoveDezezazudNs::PromiseBase&>& handler) {
    VivedOzuzoveDezezazudNs::SafeObjectLock lock(promise);
    promise.LockState();
    if (promise.CancelLocked() != VivedOzuzoveDezezazudNs::PromiseCancelResult::Cancelled) {
        promise.UnlockState();
        return false;
    }
    promise.finalStateDelegate.Unsubscribe(handler);
    lock.PassOn();
    promise.Notify();
    return true;
}

// Configures every source with the token and starts them all; a refusal
// stops those already started and answers false.
bool ConfigureAndStartSources(const Sources& sources, const SharedPtr<OwnerToken>& configurationToken);

// Stops the sources when asked and gives back what token owns of them.
void GiveBackSources(const Sources& sources, const SharedPtr<OwnerToken>& token, bool stopSources);

// A new image item over the sources, started for one image with the
// configuration, handler subscribed to its final state; empty when the
// acquisition refuses the configuration or the start.
SharedPtr<ImageWorkingItem> StartImageItem(
    const SharedPtr<Supervisor>& supervisor, const SharedPtr<Acquisition>& acquisition, const Sources& sources,
    const SharedPtr<OwnerToken>& configurationToken, const AcquisitionConfiguration& configuration,
    uint32_t triggerTimeoutUs,
    VivedOzuzoveDezezazudNs::BaseDelegate1<VivedOzuzoveDezezazudNs::PromiseBase&>& handler);

// An 8-bit one-channel vision-library header over an acquired image,
// packed first when its rows have margins; Get() is null for an empty or
// unusable image.
class AcquiredMvImage {
public:
    explicit AcquiredMvImage(const AcquisitionImagePtr& image);
    ~AcquiredMvImage();
    AcquiredMvImage(const AcquiredMvImage&) = delete;
    AcquiredMvImage& operator=(const AcquiredMvImage&) = delete;

    const MvImage* Get() const { return header; }

private:
    SharedPtr<VivedOzuzoveDezezazudNs::ImageHandler> packed;
    MvImage* header = nullptr;
};

}  // namespace ORK710_NS::ImageSetup
