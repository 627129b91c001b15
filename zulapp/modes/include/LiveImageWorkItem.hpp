// A live-image work item: a consumer's hold on one container of a live
// operative mode. Its owner (the configuration session or the web server)
// keeps it in a queue; it listens to the container's acquired and
// failed-acquisition events and, when it takes the image, stands as a
// sharing agent of the container's buffer until it is final.
//
// What the modes own of it: the end of an item whose container will bring
// no image (taken out of its owner's queue, released on the Supervisor's
// finalization thread, final with its subscribers told) and its detachment
// from the container. What the item does with an image is its owner's.
//
// Locks: the owner's, then the item's, then an event's; the failed-acquisition
// handler retires the item through its owner, then takes the item's lock.
#pragma once

#include <deque>

#include "IOperativeMode.hpp"
#include "Supervisor.hpp"
#include "ZIDUD.Threading.hpp"

namespace ORK710_NS {

class LiveImageWorkItem;

// What an item needs of its owner: its retirement. The owner takes the item
// out of its queue onto the finalization queue under its own lock; the item
// never holds the owner's lock.
class ILiveImageOwner {
public:
    virtual ~ILiveImageOwner() = default;
    // Nothing when the item is not listed (any more).
    virtual void RetireWorkItem(const LiveImageWorkItem& item) = 0;
};

// The owners' queue step of a retirement: item taken out of queue, or empty
// when it is not listed.
SharedPtr<LiveImageWorkItem> TakeListedItem(std::deque<SharedPtr<LiveImageWorkItem>>& queue,
                                            const LiveImageWorkItem& item);

class LiveImageWorkItem : public IContainer::StateSharingAgent {
public:
    using State = IContainer::BufferSharingState;

    // countsCalls: every handler call ends with a post of the item's
    // semaphore, which its owner's consumer counts (the web server's items).
    LiveImageWorkItem(ILiveImageOwner& itemOwner, bool countsCalls) noexcept;
    ~LiveImageWorkItem() override;

    // A cancellation is only a request: the consumer lets go by itself.
    bool TryCancel() override ZIDUD_REQUIRES(this) {
        state = State::CancellationRequested;
        return false;
    }

    // Subscribes both handlers to the container's events and keeps it.
    void Attach(const SharedPtr<IContainer>& container);
    // Unsubscribes both handlers and ends the item (state Final, told).
    void Detach();
    // Ends the item: state Final, waiters released, subscribers told.
    void MarkFinal();

    State ReadState();
    // Posts of the counting semaphore so far can be taken with this.
    VivedOzuzoveDezezazudNs::Threading::Semaphore& CallSemaphore() { return semaphore; }

protected:
    // The owner's use of an acquired image; it may push this item as a
    // sharing agent through agents.
    virtual void OnImageAcquired(IContainer& container, const AcquisitionImagePtr& image, const Point2D& imageAnchor,
                                 const Point2D& sensorAnchor, const Index2D& shape,
                                 IContainer::AgentIterator& agents) = 0;

    ILiveImageOwner& owner;

private:
    void imageContainerAquired(IContainer& container, const AcquisitionImagePtr& image, const Point2D& imageAnchor,
                               const Point2D& sensorAnchor, const Index2D& shape, IContainer::AgentIterator& agents);
    void imageContainerFailedAquisition(IContainer& container);
    void postCall();

    const bool countsHandlerCalls;
    VivedOzuzoveDezezazudNs::Threading::Semaphore semaphore;
    SharedPtr<IContainer> events;

public:
    ZIDUD_INSTANCE_DELEGATE(LiveImageWorkItem, 6, imageContainerAquiredDelegate, imageContainerAquired, IContainer&,
                            const AcquisitionImagePtr&, const Point2D&, const Point2D&, const Index2D&,
                            IContainer::AgentIterator&);
    ZIDUD_INSTANCE_DELEGATE(LiveImageWorkItem, 1, imageContainerFailedAquisitionDelegate,
                            imageContainerFailedAquisition, IContainer&);
};

}  // namespace ORK710_NS
