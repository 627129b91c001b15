/*
 * Carries out the steps a setup item repeats for each image: claim and start the event sources,
 * run an image item, queue its image for processing and give everything back. A holder calls
 * TakeSources, then alternates StartImage and StartProcessing from its completion handlers. The
 * end is split in two: TakeForEnd empties the hold under the holder's lock, and Finish then stops
 * and releases the sources without it.
 */
#include "ImageSetupSteps.hpp"

#include <climits>

namespace ORK710_NS::ImageSetup {

using VivedOzuzoveDezezazudNs::MakeShared;

// Exposure, gains and the other fields not copied here keep the acquisition's defaults, whatever
// the window argument holds in them, until the caller sets them.
AcquisitionConfiguration WindowedConfiguration(const Acquisition& acquisition, const AcquisitionConfiguration& window,
                                               int32_t illuminatorMode) {
    AcquisitionConfiguration c = acquisition.GetDefaultConfiguration();
    c.x = window.x;
    c.y = window.y;
    c.width = window.width;
    c.height = window.height;
    c.horizontalBinning = window.horizontalBinning;
    c.verticalBinning = window.verticalBinning;
    c.illuminatorMode = static_cast<uint32_t>(illuminatorMode);
    return c;
}

// Configures every source before starting the first, so a refused configuration leaves none
// running. An empty list succeeds.
bool ConfigureAndStartSources(const Sources& sources, const SharedPtr<OwnerToken>& configurationToken) {
    for (const SharedPtr<IEventSource>& source : sources) {
        if (!source->Configure(configurationToken)) {
            return false;
        }
    }
    for (size_t started = 0; started < sources.size(); ++started) {
        if (!sources[started]->Start()) {
            // Undoes a partial start: if the third source refuses, started is 2 and sources 0 and
            // 1 are stopped again.
            for (size_t i = 0; i < started; ++i) {
                (void)sources[i]->Stop();
            }
            return false;
        }
    }
    return true;
}

// Stops before releasing, so that no source is still running for this owner when another token may
// claim it.
void GiveBackSources(const Sources& sources, const SharedPtr<OwnerToken>& token, bool stopSources) {
    if (stopSources) {
        for (const SharedPtr<IEventSource>& source : sources) {
            (void)source->Stop();
        }
    }
    if (token) {
        token->Release(sources.begin(), sources.end());
    }
}

SharedPtr<ImageWorkingItem> StartImageItem(
    const SharedPtr<Supervisor>& supervisor, const SharedPtr<Acquisition>& acquisition, const Sources& sources,
    const SharedPtr<OwnerToken>& configurationToken, const AcquisitionConfiguration& configuration,
    uint32_t triggerTimeoutUs,
    VivedOzuzoveDezezazudNs::BaseDelegate1<VivedOzuzoveDezezazudNs::PromiseBase&>& handler) {
    uint32_t width = 0;
    uint32_t height = 0;
    if (!acquisition->GetImageSize(configuration, width, height)) {
        return SharedPtr<ImageWorkingItem>();
    }
    SharedPtr<ImageWorkingItem> item = MakeShared<ImageWorkingItem>(sources);
    SharedPtr<AcquisitionImageBuffer> buffer = acquisition->CreateImageBuffer(width, height);
    if (!item || !buffer) {
        return SharedPtr<ImageWorkingItem>();
    }
    // Both are set before the start: TryStart reads the timeout while it runs, and the item may
    // end before TryStart has returned.
    item->SetTriggerTimeout(triggerTimeoutUs);
    item->finalStateDelegate.Subscribe(handler);
    // The item gets an empty owner token and does not configure the sources. They stay with the
    // caller from image to image, so the item neither stops nor releases them when it ends.
    if (!item->TryStart(supervisor, acquisition, SharedPtr<OwnerToken>(), false, configurationToken, buffer,
                        &configuration)) {
        item->finalStateDelegate.Unsubscribe(handler);
        return SharedPtr<ImageWorkingItem>();
    }
    return item;
}

void ImageSetupHold::Retire(const SharedPtr<VivedOzuzoveDezezazudNs::IFinalizer>& object) const {
    if (supervisor && object) {
        (void)supervisor->PushFinalization(object);
    }
}

bool ImageSetupHold::TakeSources(const Sources& sources, const SharedPtr<OwnerToken>& owner, bool startSources,
                                 const SharedPtr<OwnerToken>& configuration) {
    if (owner && !owner->TryOwn(sources.begin(), sources.end())) {
        return false;
    }
    if (startSources && !ConfigureAndStartSources(sources, configuration)) {
        // Passes false because ConfigureAndStartSources has already stopped what it started; the
        // ownership is all that is left to undo.
        ImageSetup::GiveBackSources(sources, owner, false);
        return false;
    }
    ownerToken = owner;
    configurationToken = configuration;
    triggerSourcesStarted = startSources;
    return true;
}

void ImageSetupHold::GiveBackSources(const Sources& sources) {
    ImageSetup::GiveBackSources(sources, ownerToken, triggerSourcesStarted);
    triggerSourcesStarted = false;
    ownerToken = SharedPtr<OwnerToken>();
    configurationToken = SharedPtr<OwnerToken>();
}

// Forgets the references without stopping or releasing sources, so GiveBackSources must come first
// once TakeSources has succeeded.
void ImageSetupHold::Drop() {
    threadPool = SharedPtr<ThreadPool>();
    acquisition = SharedPtr<Acquisition>();
    mvlLease = SharedPtr<RadArodavu>();
    ownerToken = SharedPtr<OwnerToken>();
    configurationToken = SharedPtr<OwnerToken>();
    triggerSourcesStarted = false;
}

bool ImageSetupHold::StartImage(const Sources& sources, const AcquisitionConfiguration& configuration,
                                uint32_t triggerTimeoutUs, Handler& handler) {
    // Needs the holder's lock: a quick end may call the handler before imageItem is assigned, and
    // the handler recognises the item by comparing it with imageItem.
    imageItem = StartImageItem(supervisor, acquisition, sources, configurationToken, configuration, triggerTimeoutUs,
                               handler);
    return static_cast<bool>(imageItem);
}

// On a refusal the item stays in the hold, so that its handler still finds it when it settles. The
// result is also false when nothing is in flight.
bool ImageSetupHold::CancelInFlight(Handler& imageHandler, Handler& processingHandler) {
    if (imageItem) {
        if (!CancelAndWithdraw(*imageItem, imageHandler)) {
            return false;
        }
        Retire(imageItem);
        imageItem = SharedPtr<ImageWorkingItem>();
        return true;
    }
    if (processingItem) {
        if (!CancelAndWithdraw(*processingItem, processingHandler)) {
            return false;
        }
        Retire(processingItem);
        processingItem = SharedPtr<ProcessingItem>();
        return true;
    }
    return false;
}

// Moves the references out and clears the started flag in one locked step, so that Finish gives
// the sources back once and a later Abandon finds nothing to do.
ImageSetupHold::Ending ImageSetupHold::TakeForEnd() {
    Ending ending;
    ending.threadPool = static_cast<SharedPtr<ThreadPool>&&>(threadPool);
    ending.acquisition = static_cast<SharedPtr<Acquisition>&&>(acquisition);
    ending.mvlLease = static_cast<SharedPtr<RadArodavu>&&>(mvlLease);
    ending.imageItem = static_cast<SharedPtr<ImageWorkingItem>&&>(imageItem);
    ending.processingItem = static_cast<SharedPtr<ProcessingItem>&&>(processingItem);
    ending.ownerToken = static_cast<SharedPtr<OwnerToken>&&>(ownerToken);
    configurationToken = SharedPtr<OwnerToken>();
    ending.stopSources = triggerSourcesStarted;
    triggerSourcesStarted = false;
    return ending;
}

void ImageSetupHold::Finish(const Sources& sources, Ending& ending) {
    ImageSetup::GiveBackSources(sources, ending.ownerToken, ending.stopSources);
    ending.mvlLease = SharedPtr<RadArodavu>();
    ending.acquisition = SharedPtr<Acquisition>();
    ending.threadPool = SharedPtr<ThreadPool>();
}

bool ImageSetupHold::StartProcessing(ImageWorkingItem& ended, ProcessingItem::Function* work, Handler& handler) {
    SharedPtr<ProcessingItem> item = MakeShared<ProcessingItem>(work);
    if (!item) {
        return false;
    }
    item->context = ended.ReadImage();
    item->finalStateDelegate.Subscribe(handler);
    // Stored before queuing, as the pool may finish the item before TryEnqueue returns and the
    // completion handler accepts just the item stored here.
    processingItem = item;
    if (!threadPool || !threadPool->TryEnqueue(item)) {
        processingItem = SharedPtr<ProcessingItem>();
        item->finalStateDelegate.Unsubscribe(handler);
        return false;
    }
    return true;
}

// True means cancelled on the spot. False with CancellationPending means the work in flight goes
// on and the holder ends later from a handler; while finishing, the end already under way decides
// the state.
bool ImageSetupHold::TryCancelItem(ImageSetupItemState::scope& state, bool finishing, const Sources& sources,
                                   Handler& imageHandler, Handler& processingHandler) {
    if (state == ImageSetupItemState::Idle) {
        state = ImageSetupItemState::Cancelled;
        return true;
    }
    if (finishing) {
        return false;
    }
    if (!CancelInFlight(imageHandler, processingHandler)) {
        state = ImageSetupItemState::CancellationPending;
        return false;
    }
    GiveBackSources(sources);
    state = ImageSetupItemState::Cancelled;
    return true;
}

// Withdraws the handlers before stopping the sources, so that a stop cannot call back into a
// holder being destroyed.
void ImageSetupHold::Abandon(const Sources& sources, Handler& imageHandler, Handler& processingHandler) {
    if (imageItem) {
        (void)imageItem->Cancel();
        (void)imageItem->UnsubscribeFinalState(imageHandler);
    }
    if (processingItem) {
        (void)processingItem->Cancel();
        (void)processingItem->UnsubscribeFinalState(processingHandler);
    }
    ImageSetup::GiveBackSources(sources, ownerToken, triggerSourcesStarted);
}

// Lays a header over the pixels of packed, which must therefore live as long as the header is
// used. Any failure leaves header null.
AcquiredMvImage::AcquiredMvImage(const AcquisitionImagePtr& image) {
    if (!image) {
        return;
    }
    packed = VivedOzuzoveDezezazudNs::ImageHandler::Compact(image, false);
    if (!packed) {
        return;
    }
    VivedOzuzoveDezezazudNs::RawView view;
    VivedOzuzoveDezezazudNs::ImageHandler::GetRawView(view, *packed);
    // The header stores sizes as signed 32-bit values. A pitch of 65536 with 32768 lines gives
    // 2147483648 bytes, one above INT32_MAX, and is refused.
    if (view.firstPixel == nullptr || view.lineLength > INT32_MAX || view.lines > INT32_MAX ||
        view.pitch * view.lines > INT32_MAX) {
        return;
    }
    header = MvCreateImageHeader(
        MvSize{static_cast<int32_t>(view.lineLength), static_cast<int32_t>(view.lines)}, MV_DEPTH_8U, 1);
    if (header == nullptr) {
        return;
    }
    header->imageData = reinterpret_cast<char*>(view.firstPixel);
    header->widthStep = static_cast<int32_t>(view.pitch);
    header->imageSize = static_cast<int32_t>(view.pitch * view.lines);
}

AcquiredMvImage::~AcquiredMvImage() {
    if (header != nullptr) {
        MvReleaseImageHeader(&header);
    }
}

}  // namespace ORK710_NS::ImageSetup
