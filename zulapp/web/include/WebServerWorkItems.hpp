// The web server's hold on one container handed over for the live image
// stream: one work item per container. It listens to the container's events
// (a LiveImageWorkItem: the failed-acquisition end is the modes' own), puts
// the image and, for an analysis container, the label on the web server's
// dispatch queue, and stands as a sharing agent of the container's buffer
// until every image socket that took the image has given it back.
//
// Share bookkeeping: the dispatch tells the item how many sockets hold the
// image (SetShareCount), each socket gives its share back (ReleaseShare);
// the item settles when both agree (at once with no share). An analysis item
// leaves the web server's list only once it is settled and its label went
// out, whichever comes last; the caller that sees a true answer retires it.
//
// Locks: the web server's work-item list, then the item's; the item's lock
// is never held while a frame is written or the promise's subscribers run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ImageFlowControl.hpp"
#include "ImageWebSocket.hpp"
#include "LiveImageWorkItem.hpp"

namespace ORK710_NS {

class WebServer;
class WebServerWorkItemBase;

class WebServerAnalysisWorkItem;

// The web server's dispatch queue: images before labels, each in the order
// it came. An entry names what the dispatch thread sends: the image of
// image, or the label of label (exactly one is set); it keeps the item.
// Not locked: the web server's lock guards it.
class DispatchQueue {
public:
    struct Entry {
        SharedPtr<WebServerWorkItemBase> image;
        SharedPtr<WebServerAnalysisWorkItem> label;
        uint64_t sequence = 0;
    };

    void PushImage(const SharedPtr<WebServerWorkItemBase>& item);
    void PushLabel(const SharedPtr<WebServerAnalysisWorkItem>& item);
    bool Empty() const noexcept { return heap_.empty(); }
    std::size_t Size() const noexcept { return heap_.size(); }
    // The entry to send next; the queue must not be empty.
    Entry Pop();

private:
    void Push(Entry entry);

    std::vector<Entry> heap_;
    uint64_t sequence_ = 0;
};

// What the dispatch writes of one image: the image header's geometry and
// the rows.
struct ImageDispatchFacts {
    uint64_t id = 0;
    IContainer::Status status;
    AcquisitionImagePtr image;
    Point2D imageOrigin;
    Point2D sensorOrigin;
    Index2D size;
};
// The image header of one image, made and formatted: the sensor margins are
// subtracted from the sensor origin (an origin inside them shows 0).
std::string ImageHeaderText(const ImageDispatchFacts& facts, RowColumn sensorMargins);
// The rows of the image: one vector over all rows when they are packed,
// else one per row without the stride's padding; none without an image.
std::vector<iovec> ImageContentVectors(const AcquisitionImagePtr& image);

class WebServerWorkItemBase : public LiveImageWorkItem, public ImageWorkItem {
public:
    ~WebServerWorkItemBase() override;

    // Settles now (the web server stops): true when this call settled it.
    virtual bool Settle();
    // The sockets holding the image: true when the item is settled now and
    // may leave the web server's list.
    virtual bool SetShareCount(int64_t shares);
    // One socket gives its share back: true when the item may leave now.
    bool ReleaseShare() override;
    // On the finalization thread: the promise's hand-off, then every
    // container event the item listens to has been handled.
    void Finalize() override;

    uint64_t Id() const noexcept { return id; }
    const std::optional<std::string>& ClientId() const noexcept { return clientId; }
    bool FlowControlled() const noexcept { return flowControlled; }
    // Under the item's lock: what the image dispatch sends.
    ImageDispatchFacts ImageFacts();
    bool IsSettled();
    int64_t ExpectedShares();
    int64_t ReleasedShares();

protected:
    WebServerWorkItemBase(WebServer& server, ILiveImageOwner& itemOwner, uint64_t itemId,
                          std::optional<std::string> client, const SharedPtr<IContainer>& itemContainer,
                          bool flowControl) noexcept;

    // Item locked through lock: final state, the lock handed off to the
    // promise's subscribers. False (lock still held) when it was final
    // already. (A release on one path only: beyond the analysis.)
    bool SettleLocked(VivedOzuzoveDezezazudNs::SafeObjectLock& lock) ZIDUD_NO_THREAD_SAFETY_ANALYSIS;
    // Item locked: whether a settled item may leave the web server's list.
    virtual bool MayRetireLocked() ZIDUD_REQUIRES(this) { return true; }
    // Container events the Finalize waits for.
    virtual int HandledEvents() const noexcept { return 1; }

    WebServer& webServer;

private:
    void OnImageAcquired(IContainer& container, const AcquisitionImagePtr& image, const Point2D& imageAnchor,
                         const Point2D& sensorAnchor, const Index2D& shape, IContainer::AgentIterator& agents) override;

    const uint64_t id;
    const std::optional<std::string> clientId;
    const bool flowControlled;
    SharedPtr<IContainer> container;
    int64_t expectedShares ZIDUD_GUARDED_BY(this) = -1;
    int64_t releasedShares ZIDUD_GUARDED_BY(this) = 0;
    AcquisitionImagePtr image ZIDUD_GUARDED_BY(this);
    Point2D imageOrigin ZIDUD_GUARDED_BY(this);
    Point2D sensorOrigin ZIDUD_GUARDED_BY(this);
    Index2D size ZIDUD_GUARDED_BY(this);
};

// The work item of a plain container: the image only.
class WebServerWorkItem final : public WebServerWorkItemBase {
public:
    WebServerWorkItem(WebServer& server, ILiveImageOwner& itemOwner, uint64_t itemId,
                      std::optional<std::string> client, const SharedPtr<IContainer>& itemContainer,
                      bool flowControl) noexcept;
    ~WebServerWorkItem() override;
};

// The work item of an analysis container: the image and its label.
class WebServerAnalysisWorkItem final : public WebServerWorkItemBase {
public:
    WebServerAnalysisWorkItem(WebServer& server, ILiveImageOwner& itemOwner, uint64_t itemId,
                              std::optional<std::string> client, const SharedPtr<IAnalysisContainer>& itemContainer,
                              bool flowControl) noexcept;
    ~WebServerAnalysisWorkItem() override;

    // Subscribes the label handler (after Attach).
    void AttachLabel();
    bool Settle() override;
    // After the label went out (or reached no socket): true when the item
    // is settled and may leave the web server's list.
    bool MarkLabelDispatched();
    bool LabelDispatched();
    // Under the item's lock: what the label dispatch sends.
    ImageLabel LabelFacts();

private:
    bool MayRetireLocked() override ZIDUD_REQUIRES(this) { return labelDispatched; }
    int HandledEvents() const noexcept override { return 2; }
    void imageContainerLabelReached(IAnalysisContainer& container, const std::optional<uint32_t>& reached);

    class LabelHandler final
        : public VivedOzuzoveDezezazudNs::DelegateDetail::InstanceDelegateBase<
              LabelHandler, IAnalysisContainer&, const std::optional<uint32_t>&> {
    public:
        explicit LabelHandler(WebServerAnalysisWorkItem& owner) noexcept : item(owner) {}
        void Call(IAnalysisContainer& container, const std::optional<uint32_t>& reached) {
            item.imageContainerLabelReached(container, reached);
        }

    private:
        WebServerAnalysisWorkItem& item;
    };

    SharedPtr<IAnalysisContainer> analysis;
    std::optional<uint32_t> label ZIDUD_GUARDED_BY(this);
    bool labelDispatched ZIDUD_GUARDED_BY(this) = false;
    LabelHandler labelHandler{*this};
};

}  // namespace ORK710_NS
