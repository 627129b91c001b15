// The live and continuous runs, the job document upload, the unstaged image
// (acquisition, upload, download, classification), the staged samples and
// the training methods of the configuration service. Each operation takes
// the interface's object lock itself and releases it while it waits. Every
// result member is stored on every path, and every image carries a buffer
// (empty when there is nothing to send): the reply writer refuses an absent
// one.
#include "BindingResults.hpp"
#include "ConfigurationInterface.hpp"
#include "ServiceBindings.hpp"

namespace ORK710_NS {

namespace {

// ---- live and continuous runs of the edited job ----

void StartLive(ConfigurationInterface& configuration, const void*, void* result, void*) {
    StoreCodeResult(configuration.StartLive(), result);
}

void StopLive(ConfigurationInterface& configuration, const void*, void* result, void*) {
    StoreCodeResult(configuration.StopLive(), result);
}

void StartContinuous(ConfigurationInterface& configuration, const void*, void* result, void*) {
    StoreCodeResult(configuration.StartContinuous(), result);
}

void StopContinuous(ConfigurationInterface& configuration, const void*, void* result, void*) {
    StoreCodeResult(configuration.StopContinuous(), result);
}

void UploadJobInfo(ConfigurationInterface& configuration, const void* arguments, void* result, void*) {
    StoreCodeResult(configuration.UploadJobInfo(ArgumentsOf<Service::SingleBinaryArgs>(arguments).document), result);
}

// ---- the unstaged image ----

void StartAcquireUnstagedImage(ConfigurationInterface& configuration, const void*, void* result, void*) {
    StoreCodeResult(configuration.StartAcquireUnstagedImage(), result);
}

void StartAcquireUnstagedLiveImage(ConfigurationInterface& configuration, const void*, void* result, void*) {
    StoreCodeResult(configuration.StartAcquireUnstagedLiveImage(), result);
}

void StopAcquireUnstagedImage(ConfigurationInterface& configuration, const void*, void* result, void*) {
    StoreCodeResult(configuration.StopAcquireUnstagedImage(), result);
}

void FinalizeAcquireUnstagedImage(ConfigurationInterface& configuration, const void* arguments, void* result, void*) {
    const auto answer = configuration.FinalizeAcquireUnstagedImage(ArgumentsOf<Service::SingleI32Args>(arguments).value);
    auto& reply = *static_cast<Service::AcquisitionResult*>(result);
    reply.returnType = answer.returnType;
    reply.state = answer.state;
    reply.acquisitionStartedTimestamp = answer.acquisitionStartedTimestamp;
    reply.acquisitionCompletedTimestamp = answer.acquisitionCompletedTimestamp;
}

void UploadUnstagedImage(ConfigurationInterface& configuration, const void* arguments, void* result, void*) {
    const Service::ImageData& sent = ArgumentsOf<Service::ImageDataArgs>(arguments).image;
    ConfigurationInterface::ImageData image;
    image.rawData = sent.rawData;
    image.shape = ShapeOf(sent.shape);
    StoreCodeResult(configuration.UploadUnstagedImage(image), result);
}

void StoreImageResult(const ConfigurationInterface::ImageResult& answer, void* result) {
    auto& reply = *static_cast<Service::ImageResult*>(result);
    reply.returnType = answer.returnType;
    reply.state = answer.state;
    StoreImageData(answer.image, reply.image);
}

void DownloadUnstagedImage(ConfigurationInterface& configuration, const void*, void* result, void*) {
    StoreImageResult(configuration.DownloadUnstagedImage(), result);
}

// ---- its classification ----

void StartProcessUnstagedImage(ConfigurationInterface& configuration, const void*, void* result, void*) {
    StoreCodeResult(configuration.StartProcessUnstagedImage(), result);
}

void StartProcessUnstagedImageSingleThread(ConfigurationInterface& configuration, const void*, void* result, void*) {
    StoreCodeResult(configuration.StartProcessUnstagedImageSingleThread(), result);
}

void StopProcessUnstagedImage(ConfigurationInterface& configuration, const void*, void* result, void*) {
    StoreCodeResult(configuration.StopProcessUnstagedImage(), result);
}

void FinalizeProcessUnstagedImage(ConfigurationInterface& configuration, const void* arguments, void* result, void*) {
    const auto answer = configuration.FinalizeProcessUnstagedImage(ArgumentsOf<Service::SingleI32Args>(arguments).value);
    auto& reply = *static_cast<Service::ProcessingResult*>(result);
    reply.returnType = answer.returnType;
    reply.valid = answer.valid;
    reply.label = answer.label;
    reply.confidence = answer.confidence;
    reply.processingStartedTimestamp = answer.processingStartedTimestamp;
    reply.processingCompletedTimestamp = answer.processingCompletedTimestamp;
}

// ---- staged samples ----

void UnStageImage(ConfigurationInterface& configuration, const void* arguments, void* result, void*) {
    StoreCodeResult(configuration.UnStageImage(ArgumentsOf<Service::SingleI64Args>(arguments).imageId), result);
}

void StageImage(ConfigurationInterface& configuration, const void* arguments, void* result, void*) {
    const auto answer = configuration.StageImage(ArgumentsOf<Service::SingleI32Args>(arguments).value);
    auto& reply = *static_cast<Service::StageImageResult*>(result);
    reply.returnType = answer.returnType;
    reply.imageId = answer.returnType == HierarchicalConfigurator::Done ? answer.imageId : 0;
}

void DownloadStagedImage(ConfigurationInterface& configuration, const void* arguments, void* result, void*) {
    StoreImageResult(configuration.DownloadStagedImage(ArgumentsOf<Service::SingleI64Args>(arguments).imageId), result);
}

void GetStagedImageList(ConfigurationInterface& configuration, const void*, void* result, void*) {
    const auto answer = configuration.GetStagedImageList();
    auto& reply = *static_cast<Service::TaggedImageListResult*>(result);
    reply.images.clear();
    try {
        reply.images.reserve(answer.images.size());
        for (const auto& image : answer.images) {
            reply.images.push_back(Service::TaggedImage{.imageId = image.imageId, .label = image.label});
        }
        reply.returnType = answer.returnType;
    } catch (...) {
        // No room for the list: refused with an empty one.
        reply.images.clear();
        reply.returnType = HierarchicalConfigurator::Refused;
    }
}

// ---- training ----

void StartTrain(ConfigurationInterface& configuration, const void*, void* result, void*) {
    StoreCodeResult(configuration.StartTrain(), result);
}

void StopTrain(ConfigurationInterface& configuration, const void*, void* result, void*) {
    StoreCodeResult(configuration.StopTrain(), result);
}

void FinalizeTrain(ConfigurationInterface& configuration, const void* arguments, void* result, void*) {
    const auto answer = configuration.FinalizeTrain(ArgumentsOf<Service::SingleI32Args>(arguments).value);
    auto& reply = *static_cast<Service::TrainResult*>(result);
    reply.returnType = answer.returnType;
    reply.state = answer.state;
    reply.processingStartedTimestamp = answer.processingStartedTimestamp;
    reply.processingCompletedTimestamp = answer.processingCompletedTimestamp;
}

}  // namespace

void AddTeachingBindings(ServiceBindings& table) {
    ZULRPC_BIND(96, StartLive)
    ZULRPC_BIND(97, StopLive)
    ZULRPC_BIND(98, StartContinuous)
    ZULRPC_BIND(99, StopContinuous)
    ZULRPC_BIND(100, UploadJobInfo)
    ZULRPC_BIND(101, StartAcquireUnstagedImage)
    ZULRPC_BIND(102, StartAcquireUnstagedLiveImage)
    ZULRPC_BIND(103, StopAcquireUnstagedImage)
    ZULRPC_BIND(104, FinalizeAcquireUnstagedImage)
    ZULRPC_BIND(105, UploadUnstagedImage)
    ZULRPC_BIND(106, StartProcessUnstagedImage)
    ZULRPC_BIND(107, StartProcessUnstagedImageSingleThread)
    ZULRPC_BIND(108, StopProcessUnstagedImage)
    ZULRPC_BIND(109, FinalizeProcessUnstagedImage)
    ZULRPC_BIND(110, DownloadUnstagedImage)
    ZULRPC_BIND(111, UnStageImage)
    ZULRPC_BIND(112, StageImage)
    ZULRPC_BIND(113, DownloadStagedImage)
    ZULRPC_BIND(114, GetStagedImageList)
    ZULRPC_BIND(115, StartTrain)
    ZULRPC_BIND(116, StopTrain)
    ZULRPC_BIND(117, FinalizeTrain)
}

}  // namespace ORK710_NS
