#include "ImageSetupSteps.hpp"

#include <climits>

namespace ORK710_NS::ImageSetup {

using VivedOzuzoveDezezazudNs::MakeShared;

bool ConfigureAndStartSources(const Sources& sources, const SharedPtr<OwnerToken>& configurationToken) {
    for (const SharedPtr<IEventSource>& source : sources) {
        if (!source->Configure(configurationToken)) {
            return false;
        }
    }
    for (size_t started = 0; started < sources.size(); ++started) {
        if (!sources[started]->Start()) {
            for (size_t i = 0; i < started; ++i) {
                (void)sources[i]->Stop();
            }
            return false;
        }
    }
    return true;
}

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
    item->SetTriggerTimeout(triggerTimeoutUs);
    item->finalStateDelegate.Subscribe(handler);
    if (!item->TryStart(supervisor, acquisition, SharedPtr<OwnerToken>(), false, configurationToken, buffer,
                        &configuration)) {
        item->finalStateDelegate.Unsubscribe(handler);
        return SharedPtr<ImageWorkingItem>();
    }
    return item;
}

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
