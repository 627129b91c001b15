/*
 * Carries one acquisition from start to its single end, together with its image and the buffer
 * beneath. SetFinalState and Resolve both go through settle, which keeps the first final state,
 * ignores later ones and then notifies. The item's lock guards state and image.
 */
#include "AcquisitionWorkItem.hpp"

#include "Acquisition.hpp"

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::SafeObjectLock;

// The pointer is null while the sensor holds the memory, so a wrapper destroyed then frees
// nothing.
AcquisitionImageBuffer::~AcquisitionImageBuffer() {
    if (memory != nullptr && allocator) {
        allocator->Free(memory);
    }
    memory = nullptr;
}

AcquisitionWorkItem::~AcquisitionWorkItem() {
    if (IsInstanced()) {
        DisposeForDestruction();
    }
    // The image first: the buffer goes back to the allocator only once no
    // image handler holds it.
    image = AcquisitionImagePtr();
    buffer = SharedPtr<AcquisitionImageBuffer>();
}

bool AcquisitionWorkItem::IsResolved() {
    SafeObjectLock lock(*this);
    return state == AcquisitionState::Acquired;
}

AcquisitionState::scope AcquisitionWorkItem::ReadState() {
    SafeObjectLock lock(*this);
    return state;
}

AcquisitionImagePtr AcquisitionWorkItem::ReadImage() {
    SafeObjectLock lock(*this);
    return image;
}

// State check and subscription share one lock, so an ending cannot slip between them unseen. A
// settled item never keeps the handler, and imageOut is written only for Acquired.
void AcquisitionWorkItem::GetOrSubscribe(FinalStateHandler* handler, AcquisitionState::scope& stateOut,
                                         AcquisitionImagePtr& imageOut) {
    SafeObjectLock lock(*this);
    stateOut = state;
    if (IsInFinalState()) {
        if (state == AcquisitionState::Acquired) {
            imageOut = image;
        }
        return;
    }
    if (handler != nullptr) {
        resultDelegate.Subscribe(*handler);
    }
}

void AcquisitionWorkItem::SetFinalState(AcquisitionState::scope finalState) { settle(finalState, nullptr); }

void AcquisitionWorkItem::Resolve(const AcquisitionImagePtr& acquired) { settle(AcquisitionState::Acquired, &acquired); }

void AcquisitionWorkItem::settle(AcquisitionState::scope finalState, const AcquisitionImagePtr* acquired) {
    SafeObjectLock lock(*this);
    LockState();
    // An image arriving after an abort stops here and is not stored.
    if (IsInFinalState()) {
        UnlockState();
        return;
    }
    state = finalState;
    if (acquired != nullptr) {
        image = *acquired;
    }
    // The hand-off releases the lock before any subscriber runs.
    lock.PassOn();
    Notify();
}

}  // namespace ORK710_NS
