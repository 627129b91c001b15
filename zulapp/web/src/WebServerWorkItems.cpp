/*
 * Queues images and labels for the web server, gathers the facts and bytes to send, and decides
 * when an item is done. A container's event stores its data in the item under the item's lock,
 * then queues the item; ImageFacts and LabelFacts later copy that data out under the same lock. An
 * item becomes Final once, through Settle or when its released shares equal the expected ones.
 */
#include "WebServerWorkItems.hpp"

#include <algorithm>

#include "WebServer.hpp"

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::PromiseBase;
using VivedOzuzoveDezezazudNs::RawView;
using VivedOzuzoveDezezazudNs::SafeObjectLock;

namespace web_server_work_items {
namespace {

// The heap's order: a label after an image, then the younger, leaves later.
bool LeavesLater(const DispatchQueue::Entry& a, const DispatchQueue::Entry& b) {
    const bool aLabel = static_cast<bool>(a.label);
    const bool bLabel = static_cast<bool>(b.label);
    if (aLabel != bLabel) {
        return aLabel;
    }
    return a.sequence > b.sequence;
}

}  // namespace
}  // namespace web_server_work_items

void DispatchQueue::PushImage(const SharedPtr<WebServerWorkItemBase>& item) { Push(Entry{item, {}, 0}); }

void DispatchQueue::PushLabel(const SharedPtr<WebServerAnalysisWorkItem>& item) { Push(Entry{{}, item, 0}); }

// Numbering here makes equal kinds leave in push order: image 0, label 1 and image 2 leave as 0,
// 2, 1. No lock is taken here or in Pop, so calls on one queue must not overlap.
void DispatchQueue::Push(Entry entry) {
    entry.sequence = sequence_++;
    heap_.push_back(std::move(entry));
    std::push_heap(heap_.begin(), heap_.end(), web_server_work_items::LeavesLater);
}

// The queue must not be empty. std::pop_heap moves the first entry to the back, where it can be
// taken without disturbing the heap.
DispatchQueue::Entry DispatchQueue::Pop() {
    std::pop_heap(heap_.begin(), heap_.end(), web_server_work_items::LeavesLater);
    Entry next = std::move(heap_.back());
    heap_.pop_back();
    return next;
}

std::string ImageHeaderText(const ImageDispatchFacts& facts, RowColumn sensorMargins) {
    ImageHeader header;
    header.id = facts.id;
    header.acquisitionStarted = facts.status.acquisitionStartedTimestamp;
    header.acquisitionCompleted = facts.status.acquisitionCompletedTimestamp;
    if (facts.image && facts.image->IsInstanced()) {
        RawView view;
        VivedOzuzoveDezezazudNs::ImageHandler::GetRawView(view, *facts.image);
        header.width = static_cast<std::size_t>(view.lineLength);
        header.height = static_cast<std::size_t>(view.lines);
    }
    // An origin inside the margin would wrap to a huge number: it shows 0.
    header.sensorRow = facts.sensorOrigin.row > sensorMargins.row ? facts.sensorOrigin.row - sensorMargins.row : 0;
    // With a column margin of 8, an origin of 20 gives 12, while 8 or 5 gives 0.
    header.sensorCol =
        facts.sensorOrigin.column > sensorMargins.column ? facts.sensorOrigin.column - sensorMargins.column : 0;
    header.imageRow = facts.imageOrigin.row;
    header.imageCol = facts.imageOrigin.column;
    header.anchorHeight = facts.size.row;
    header.anchorWidth = facts.size.column;
    return FormatImageHeader(header);
}

// The vectors point into the image's own pixels, so the image must stay alive until they have been
// used. An empty result means no bytes to send.
std::vector<iovec> ImageContentVectors(const AcquisitionImagePtr& image) {
    if (!image || !image->IsInstanced()) {
        return {};
    }
    RawView view;
    VivedOzuzoveDezezazudNs::ImageHandler::GetRawView(view, *image);
    if (view.firstPixel == nullptr || view.lineLength <= 0 || view.lines <= 0) {
        return {};
    }
    const auto width = static_cast<std::size_t>(view.lineLength);
    const auto rows = static_cast<std::size_t>(view.lines);
    // Rows without padding form one block: 640 by 480 with a pitch of 640 is a single vector of
    // 307200 bytes. Padded rows need their own step and width.
    if (view.pitch == view.lineLength) {
        return {iovec{view.firstPixel, width * rows}};
    }
    return ImageRowVectors(view.firstPixel, static_cast<std::size_t>(view.pitch), width, rows);
}

// ---------------------------------------------------------------- both kinds

WebServerWorkItemBase::WebServerWorkItemBase(WebServer& server, ILiveImageOwner& itemOwner, uint64_t itemId,
                                             std::optional<std::string> client,
                                             const SharedPtr<IContainer>& itemContainer, bool flowControl) noexcept
    : LiveImageWorkItem(itemOwner, true),
      webServer(server),
      id(itemId),
      clientId(std::move(client)),
      flowControlled(flowControl),
      container(itemContainer) {}

WebServerWorkItemBase::~WebServerWorkItemBase() = default;

void WebServerWorkItemBase::OnImageAcquired(IContainer&, const AcquisitionImagePtr& acquired,
                                            const Point2D& imageAnchor, const Point2D& sensorAnchor,
                                            const Index2D& shape, IContainer::AgentIterator& agents) {
    const SharedPtr<WebServerWorkItemBase> self = SharedPtr<WebServerWorkItemBase>::FromObject(this);
    if (!self) {
        return;
    }
    {
        // Stored before the item is queued, so whoever takes it finds this image's data. The lock
        // ends with the block and is not held during EnqueueImage.
        SafeObjectLock lock(*this);
        image = acquired;
        imageOrigin = imageAnchor;
        sensorOrigin = sensorAnchor;
        size = shape;
    }
    // Refused while the web server stops: the container does not wait for
    // this item, which the stop settles.
    if (webServer.EnqueueImage(self)) {
        agents.Put(IContainer::SharingAgentPtr::FromObject(this));
    }
}

ImageDispatchFacts WebServerWorkItemBase::ImageFacts() {
    ImageDispatchFacts facts;
    facts.id = id;
    // Asked before the item's lock is taken, so this call into the container does not run under
    // it.
    facts.status = container ? container->GetStatus() : IContainer::Status{};
    SafeObjectLock lock(*this);
    facts.image = image;
    facts.imageOrigin = imageOrigin;
    facts.sensorOrigin = sensorOrigin;
    facts.size = size;
    return facts;
}

// Makes the one change to Final and returns true only to the call that made it. That path hands
// the caller's lock on, so guarded fields must be read before this call, not after it.
bool WebServerWorkItemBase::SettleLocked(SafeObjectLock& lock) {
    if (state == State::Final) {
        return false;
    }
    state = State::Final;
    // The hand-off releases the item's lock before any subscriber runs.
    LockState();
    lock.PassOn();
    Notify();
    return true;
}

bool WebServerWorkItemBase::Settle() {
    SafeObjectLock lock(*this);
    return SettleLocked(lock);
}

// Shares may be released before their number is known, so this and ReleaseShare both compare the
// two counts, and whichever makes them equal settles the item. With 2 released, a count of 3
// leaves it open and the third release settles it. True means that this call settled the item and
// that it may retire.
bool WebServerWorkItemBase::SetShareCount(int64_t shares) {
    SafeObjectLock lock(*this);
    if (state == State::Final) {
        return false;
    }
    expectedShares = shares;
    if (shares != releasedShares) {
        return false;
    }
    // Asked first, because SettleLocked gives the lock away.
    const bool retire = MayRetireLocked();
    (void)SettleLocked(lock);
    return retire;
}

bool WebServerWorkItemBase::ReleaseShare() {
    SafeObjectLock lock(*this);
    if (state == State::Final) {
        return false;
    }
    ++releasedShares;
    if (releasedShares != expectedShares) {
        return false;
    }
    const bool retire = MayRetireLocked();
    (void)SettleLocked(lock);
    return retire;
}

void WebServerWorkItemBase::Finalize() {
    PromiseBase::Finalize();
    // The container may still be inside a handler: the item goes only
    // after each event it listens to has been handled.
    for (int i = 0; i < HandledEvents(); ++i) {
        (void)CallSemaphore().WaitOne();
    }
}

bool WebServerWorkItemBase::IsSettled() {
    SafeObjectLock lock(*this);
    return state == State::Final;
}

int64_t WebServerWorkItemBase::ExpectedShares() {
    SafeObjectLock lock(*this);
    return expectedShares;
}

int64_t WebServerWorkItemBase::ReleasedShares() {
    SafeObjectLock lock(*this);
    return releasedShares;
}

WebServerWorkItem::WebServerWorkItem(WebServer& server, ILiveImageOwner& itemOwner, uint64_t itemId,
                                     std::optional<std::string> client, const SharedPtr<IContainer>& itemContainer,
                                     bool flowControl) noexcept
    : WebServerWorkItemBase(server, itemOwner, itemId, std::move(client), itemContainer, flowControl) {}

WebServerWorkItem::~WebServerWorkItem() {
    // Disposal starts in this destructor, while the class's own overrides still apply; virtual
    // calls from a base destructor would not reach them.
    if (IsInstanced()) {
        DisposeForDestruction();
    }
}

// ---------------------------------------------------------------- analysis

WebServerAnalysisWorkItem::WebServerAnalysisWorkItem(WebServer& server, ILiveImageOwner& itemOwner, uint64_t itemId,
                                                     std::optional<std::string> client,
                                                     const SharedPtr<IAnalysisContainer>& itemContainer,
                                                     bool flowControl) noexcept
    : WebServerWorkItemBase(server, itemOwner, itemId, std::move(client), SharedPtr<IContainer>(itemContainer),
                            flowControl),
      analysis(itemContainer) {}

WebServerAnalysisWorkItem::~WebServerAnalysisWorkItem() {
    // Unsubscribed before disposal, so that a label reached later is not delivered to an item
    // being torn down.
    if (analysis) {
        analysis->ImageContainerLabelReached.Unsubscribe(labelHandler);
    }
    if (IsInstanced()) {
        DisposeForDestruction();
    }
}

void WebServerAnalysisWorkItem::AttachLabel() {
    if (analysis) {
        analysis->ImageContainerLabelReached.Subscribe(labelHandler);
    }
}

bool WebServerAnalysisWorkItem::Settle() {
    SafeObjectLock lock(*this);
    // Set even when the item is already Final and SettleLocked returns false.
    labelDispatched = true;
    return SettleLocked(lock);
}

// Returns whether the item had already settled when its label was marked; false leaves the
// settling to a later call.
bool WebServerAnalysisWorkItem::MarkLabelDispatched() {
    SafeObjectLock lock(*this);
    labelDispatched = true;
    return state == State::Final;
}

bool WebServerAnalysisWorkItem::LabelDispatched() {
    SafeObjectLock lock(*this);
    return labelDispatched;
}

ImageLabel WebServerAnalysisWorkItem::LabelFacts() {
    ImageLabel facts;
    facts.id = Id();
    if (analysis) {
        const IAnalysisContainer::AnalysisStatus status = analysis->GetAnalysisStatus();
        facts.created = status.status.triggerTimestamp;
        facts.processingStarted = status.processingStarted;
        facts.processingCompleted = status.processingEnded;
    }
    SafeObjectLock lock(*this);
    facts.label = label;
    return facts;
}

void WebServerAnalysisWorkItem::imageContainerLabelReached(IAnalysisContainer&, const std::optional<uint32_t>& reached) {
    const SharedPtr<WebServerAnalysisWorkItem> self = SharedPtr<WebServerAnalysisWorkItem>::FromObject(this);
    // The Release at the end runs even without a self pointer, since Finalize waits once for each
    // handled event.
    if (self) {
        {
            // Stored before queuing, so LabelFacts finds it; an empty optional is stored and
            // queued like a number.
            SafeObjectLock lock(*this);
            label = reached;
        }
        (void)webServer.EnqueueLabel(self);
    }
    (void)CallSemaphore().Release();
}

}  // namespace ORK710_NS
