#include "LiveImageWorkItem.hpp"

#include <algorithm>

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::SafeObjectLock;

namespace live_image_work_item {
namespace {
constexpr const char* LiveImageModule = "LiveImageWorkItem";
// Calls the semaphore counts at most before its consumer takes them; its
// disposal posts this many to release waiters, so it stays small.
constexpr int MaxCountedCalls = 0x10000;
}
}  // namespace live_image_work_item

SharedPtr<LiveImageWorkItem> TakeListedItem(std::deque<SharedPtr<LiveImageWorkItem>>& queue,
                                            const LiveImageWorkItem& item) {
    const auto it = std::find_if(queue.begin(), queue.end(),
                                 [&](const SharedPtr<LiveImageWorkItem>& listed) { return listed.Get() == &item; });
    if (it == queue.end()) {
        return SharedPtr<LiveImageWorkItem>();
    }
    SharedPtr<LiveImageWorkItem> taken = *it;
    queue.erase(it);
    return taken;
}

LiveImageWorkItem::LiveImageWorkItem(ILiveImageOwner& itemOwner, bool countsCalls) noexcept
    : owner(itemOwner),
      countsHandlerCalls(countsCalls),
      semaphore("Semaphore", 0, live_image_work_item::MaxCountedCalls) {}

LiveImageWorkItem::~LiveImageWorkItem() {
    if (events) {
        events->ImageAcquired.Unsubscribe(imageContainerAquiredDelegate);
        events->AcquisitionFailed.Unsubscribe(imageContainerFailedAquisitionDelegate);
    }
    if (IsInstanced()) {
        DisposeForDestruction();
    }
    events.Reset();
}

void LiveImageWorkItem::Attach(const SharedPtr<IContainer>& container) {
    SafeObjectLock lock(*this);
    events = container;
    if (events) {
        events->ImageAcquired.Subscribe(imageContainerAquiredDelegate);
        events->AcquisitionFailed.Subscribe(imageContainerFailedAquisitionDelegate);
    }
}

void LiveImageWorkItem::Detach() {
    SafeObjectLock lock(*this);
    if (!events) {
        RaiseConditionViolation("objInstanced() == true", live_image_work_item::LiveImageModule, __LINE__);
    }
    events->ImageAcquired.Unsubscribe(imageContainerAquiredDelegate);
    events->AcquisitionFailed.Unsubscribe(imageContainerFailedAquisitionDelegate);
    state = State::Final;
    // The hand-off releases the item's lock before any subscriber runs.
    LockState();
    lock.PassOn();
    Notify();
}

void LiveImageWorkItem::MarkFinal() {
    SafeObjectLock lock(*this);
    state = State::Final;
    LockState();
    lock.PassOn();
    Notify();
}

LiveImageWorkItem::State LiveImageWorkItem::ReadState() {
    SafeObjectLock lock(*this);
    return state;
}

void LiveImageWorkItem::imageContainerAquired(IContainer& container, const AcquisitionImagePtr& image,
                                              const Point2D& imageAnchor, const Point2D& sensorAnchor,
                                              const Index2D& shape, IContainer::AgentIterator& agents) {
    OnImageAcquired(container, image, imageAnchor, sensorAnchor, shape, agents);
    postCall();
}

void LiveImageWorkItem::imageContainerFailedAquisition(IContainer& /*container*/) {
    // An item whose destruction has begun is left alone: it is being
    // unsubscribed and must not be touched.
    SharedPtr<LiveImageWorkItem> self = SharedPtr<LiveImageWorkItem>::FromObject(this);
    if (!self) {
        return;
    }
    owner.RetireWorkItem(*this);
    // self keeps the item until it is final and told: the queue's reference
    // may have been the last one.
    MarkFinal();
    postCall();
}

void LiveImageWorkItem::postCall() {
    if (countsHandlerCalls) {
        (void)semaphore.Release();
    }
}

}  // namespace ORK710_NS
