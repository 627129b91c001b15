// The configuration interface's live images and runs: a live registration
// (an acquisition-only mode whose containers queue for GetLiveImage), the
// live run of the edited job on its triggers and outputs, and its continuous
// run without triggers. Each holds the session's work-item slot as an
// OperativeModeWorkItem, released at the end of the configuration and of the
// session.
#include <algorithm>
#include <cstdlib>
#include <string>

#include "ConfigurationImageChecks.hpp"
#include "ConfigurationModule.hpp"
#include "Gos.h"
#include "Input.hpp"
#include "JobStorage.hpp"
#include "LogPrint.h"
#include "RunningJob.hpp"
#include "SensorWindow.hpp"

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::BytesBuffer;
using VivedOzuzoveDezezazudNs::IFinalizer;
using VivedOzuzoveDezezazudNs::ImageHandler;
using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::PromiseWaitResult;

namespace configuration_live_methods {
namespace {

// GetLiveImage: the oldest container has not delivered its image yet.
constexpr int32_t NoImageYet = 3;
constexpr uint32_t ReleaseAtEnd =
    HierarchicalConfigurator::StopAtSessionEnd | HierarchicalConfigurator::StopAtConfigurationEnd;

// A refused live registration says why, so that a client's bare code can be
// understood from the log; the code is returned.
int32_t RefuseLive(int32_t code, const std::string& why) {
    LogPrint("ConfigurationInterface: RegisterToLive refused (%d): %s", static_cast<int>(code), why.c_str());
    return code;
}

// After a refused start: the trigger inputs that another owner holds, each
// named, and whether the front panel watches it as a remote input.
std::string HeldInputs(EnvironmentAccessorBase& environment, const std::vector<JobInput>& inputs,
                       const SharedPtr<OwnerToken>& own) {
    std::vector<HalNs::FunctionEnum> remotes;
    EnvironmentAccessorBase::Range<RemoteInstance> remote;
    EnvironmentAccessorBase::Range<RemoteInstance> remotesEnd;
    if (environment.GetRemotes(remote, remotesEnd)) {
        for (; remote != remotesEnd; ++remote) {
            remotes.push_back(remote->function);
        }
    }
    std::string held;
    EnvironmentAccessorBase::Range<InputInstance> begin;
    EnvironmentAccessorBase::Range<InputInstance> end;
    if (!environment.GetInputs(begin, end)) {
        return held;
    }
    for (; begin != end; ++begin) {
        const std::string name = FunctionName(begin->function);
        const bool used = std::any_of(inputs.begin(), inputs.end(), [&](const JobInput& i) { return i.name == name; });
        const SharedPtr<OwnerToken> owner = begin->input ? begin->input->GetOwner() : SharedPtr<OwnerToken>();
        if (!used || !owner || owner.Get() == own.Get()) {
            continue;
        }
        held += "; the trigger input " + name + " is held by another owner";
        if (std::find(remotes.begin(), remotes.end(), begin->function) != remotes.end()) {
            held += " (it is also the front panel's remote input)";
        }
    }
    return held;
}

}  // namespace
}  // namespace configuration_live_methods

// ---- live registration ----

int32_t ConfigurationInterface::RegisterToLive(const AcquisitionSettings& settings, int32_t readingDistance,
                                               const ImageShape& shape) {
    using namespace configuration_live_methods;
    SafeObjectLock lock(*this);
    if (!IsSessionOpen()) {
        return RefuseLive(NoSession, "no session is open");
    }
    if (HasPendingWorkItem()) {
        return RefuseLive(Busy, "another operation of the session is under way");
    }
    if (!supervisor || !supervisor->acquisition) {
        RaiseConditionViolation("supervisor->acquisition != NULL", ConfigurationModule, __LINE__);
    }
    Acquisition& acquisition = *supervisor->acquisition;
    const int32_t gainIndex = imagechecks::GainIndex(settings.gainIncreasing);
    if (!imagechecks::RecipeValid(acquisition, settings.gain, gainIndex, settings.exposureTime, readingDistance)) {
        return RefuseLive(InvalidArgument, "the acquisition refuses exposure time " +
                                               std::to_string(settings.exposureTime) + ", gain " +
                                               std::to_string(settings.gain) + ", gain increasing " +
                                               std::to_string(settings.gainIncreasing) + " or reading distance " +
                                               std::to_string(readingDistance));
    }
    const std::string fieldText = std::to_string(shape.cropWidth) + "x" + std::to_string(shape.cropHeigth) +
                                  " at row " + std::to_string(shape.sensorAnchorRow) + ", column " +
                                  std::to_string(shape.sensorAnchorCol);
    // Sizes and anchors out of range are refused like the settings, before
    // anything is installed.
    imagechecks::RequestedField field;
    if (!imagechecks::CheckField(shape, borderMargin, field)) {
        return RefuseLive(InvalidArgument, "the field " + fieldText + " is out of range");
    }
    const SharedPtr<EnvironmentAccessorBase> environment = GetEnvironmentAccessor();
    if (!environment) {
        return RefuseLive(InvalidArgument, "the session has no environment");
    }
    // An environment that cannot be read refuses (2) rather than ending the
    // program.
    uint32_t illuminatorMode = 0;
    if (!imagechecks::IlluminatorMode(*environment, illuminatorMode)) {
        return RefuseLive(Refused, "the environment's illuminator mode cannot be read");
    }
    // The triggers: the edited job's inputs, else every input of the
    // environment.
    std::vector<JobInput> inputs;
    if (const SharedPtr<BankModifierBase> job = JobModification()) {
        if (!job->GetInputs(inputs)) {
            return RefuseLive(Refused, "the edited job's inputs cannot be read");
        }
    } else {
        EnvironmentAccessorBase::Range<InputInstance> begin;
        EnvironmentAccessorBase::Range<InputInstance> end;
        if (!environment->GetInputs(begin, end)) {
            return RefuseLive(Refused, "the environment's inputs cannot be read");
        }
        for (; begin != end; ++begin) {
            JobInput input;
            input.name = FunctionName(begin->function);
            inputs.push_back(input);
        }
    }
    imagechecks::Sources sources;
    if (!imagechecks::BuildTriggerSources(*environment, inputs, supervisor, sources)) {
        return RefuseLive(Refused, "a trigger input is unknown to the environment or refuses its settings");
    }
    AcquisitionConfiguration configuration = acquisition.GetCurrentConfiguration();
    (void)imagechecks::WithSettings(configuration, settings.gain, gainIndex, settings.exposureTime);
    configuration.readingDistance = static_cast<uint32_t>(readingDistance);
    configuration.illuminatorMode = illuminatorMode;
    // A field the sensor cannot frame is refused before the mode is made.
    AcquisitionConfiguration window = configuration;
    RowColumn offset;
    AlignAcquisitionWindow(supervisor->acquisition,
                           RowColumn{field.size.row + 2 * borderMargin.row, field.size.column + 2 * borderMargin.column},
                           field.anchor, window, offset);
    const std::string refusal = acquisition.ConfigurationRefusal(window);
    if (!refusal.empty()) {
        return RefuseLive(InvalidArgument, "the sensor cannot frame the field " + fieldText + ": " + refusal);
    }
    const int32_t installed = imagechecks::InstallAcquisitionMode(*this, supervisor, configuration, field, borderMargin,
                                                                  std::move(sources), ownerToken,
                                                                  OperativeModeWorkItem::LiveRegistration);
    if (installed != Done) {
        return RefuseLive(installed, "the live operative mode cannot be built or started" +
                                         HeldInputs(*environment, inputs, ownerToken));
    }
    return installed;
}

int32_t ConfigurationInterface::UnRegisterToLive() { return StopModeItem(OperativeModeWorkItem::LiveRegistration, false); }

ConfigurationInterface::AcquiredImageResult ConfigurationInterface::GetLiveImage() {
    AcquiredImageResult result;
    result.state = 0;
    result.image.rawData = MakeShared<BytesBuffer>();
    SafeObjectLock lock(*this);
    if (!IsSessionOpen()) {
        return result;
    }
    if (!HasPendingWorkItem()) {
        result.returnType = Refused;
        return result;
    }
    auto* registration = dynamic_cast<OperativeModeWorkItem*>(PendingWorkItem().Get());
    if (registration == nullptr || registration->GetKind() != OperativeModeWorkItem::LiveRegistration) {
        result.returnType = Busy;
        return result;
    }
    // The oldest container first: a newer one's image waits behind it.
    if (liveImageQueue.empty()) {
        result.returnType = configuration_live_methods::NoImageYet;
        return result;
    }
    const SharedPtr<ConfigurationInterfaceWorkItem> item =
        liveImageQueue.front().DynamicCast<ConfigurationInterfaceWorkItem>();
    const SharedPtr<LiveImage> live = item ? item->GetLiveImage() : SharedPtr<LiveImage>();
    if (!live) {
        result.returnType = configuration_live_methods::NoImageYet;
        return result;
    }
    liveImageQueue.pop_front();
    // The image is copied into the reply, then the item is final: the
    // container's buffer takes the next image while the reply is written.
    const SharedPtr<ImageHandler> compact = CopyLiveImage(live->image);
    item->Detach();
    if (supervisor) {
        (void)supervisor->PushFinalization(SharedPtr<IFinalizer>(item));
    }
    result.returnType = Done;
    if (compact) {
        const VivedOzuzoveDezezazudNs::ImageGeometry geometry = compact->GetGeometry();
        result.image.rawData = SharedPtr<BytesBuffer>(compact);
        result.image.shape.imageWidth = static_cast<int32_t>(geometry.lineLength);
        result.image.shape.imageHeight = static_cast<int32_t>(geometry.lines);
        result.image.shape.cropWidth = static_cast<int16_t>(geometry.lineLength);
        result.image.shape.cropHeigth = static_cast<int16_t>(geometry.lines);
    }
    result.image.shape.anchorRow = static_cast<int16_t>(live->anchor.row);
    result.image.shape.anchorCol = static_cast<int16_t>(live->anchor.column);
    result.image.shape.sensorAnchorRow = static_cast<int32_t>(live->sensorAnchor.row);
    result.image.shape.sensorAnchorCol = static_cast<int32_t>(live->sensorAnchor.column);
    return result;
}

SharedPtr<ImageHandler> ConfigurationInterface::CopyLiveImage(const SharedPtr<ImageHandler>& image) noexcept {
    if (!image || !image->IsUsable()) {
        return SharedPtr<ImageHandler>();
    }
    // Storage that is written once: no zero fill before the copy.
    const VivedOzuzoveDezezazudNs::ImageGeometry geometry = image->GetGeometry();
    const int64_t width = geometry.lineLength;
    const int64_t height = geometry.lines;
    auto* pixels = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(width * height)));
    if (pixels == nullptr || !image->CopyPixelsTo(pixels, width, false)) {
        std::free(pixels);
        return SharedPtr<ImageHandler>();
    }
    // The image takes the pixels over (and frees them if it cannot be made).
    SharedPtr<ImageHandler> copy =
        MakeShared<ImageHandler>(VivedOzuzoveDezezazudNs::ImageGeometry{width, height, 0, 0, 0, 0}, pixels, 1);
    return copy && copy->IsUsable() ? copy : SharedPtr<ImageHandler>();
}

// ---- live and continuous runs ----

int32_t ConfigurationInterface::StartJobRun(int32_t kind) {
    SafeObjectLock lock(*this);
    if (!IsSessionOpen()) {
        return NoSession;
    }
    const SharedPtr<BankModifierBase> job = JobModification();
    if (!job) {
        return NoJob;
    }
    if (HasPendingWorkItem()) {
        return Busy;
    }
    const SharedPtr<EnvironmentAccessorBase> environment = GetEnvironmentAccessor();
    if (!environment) {
        return Refused;
    }
    if (!supervisor || !supervisor->jobStorage) {
        RaiseConditionViolation("supervisor->jobStorage != NULL", ConfigurationModule, __LINE__);
    }
    // The edited job runs as the running job would, on its triggers and its
    // real outputs: those the stopped running state keeps hold of, so the
    // run drives them with the running state's token.
    const auto* running = dynamic_cast<RunningDeviceState*>(supervisor->jobStorage->runningState.Get());
    const RunningJobSite site{supervisor, &supervisor->jobStorage->DefaultsUnsafe(),
                              running != nullptr ? running->OutputToken() : ownerToken};
    RunningJobVariant variant;
    if (kind == OperativeModeWorkItem::Continuous) {
        variant.triggerInputs = false;
        variant.bufferHoldMs = 100;
        variant.processingVariant = 1;
        variant.bufferCount = 1;
    }
    SharedPtr<MinDelayRunningOperativeMode> mode;
    bool environmentUnreadable = false;
    const int32_t loaded = LoadRunningJob(site, *job, environment, &mode, &environmentUnreadable, variant);
    if (loaded == BankUnreadable) {
        return NoSession;  // a job value that cannot be read answers 1
    }
    if ((loaded != Loaded && loaded != LoadedWithWarning) || !mode) {
        return Refused;
    }
    const SharedPtr<ConfigurationInterfaceState> state = configurationState;
    if (!state) {
        RaiseConditionViolation("configurationState != NULL", ConfigurationModule, __LINE__);
    }
    const uint32_t middle = (GOS_task_get_min_priority() + GOS_task_get_max_priority()) / 2;
    const SharedPtr<IOperativeMode> installed(mode);
    if (!state->switchCurrentOperativeMode(installed, GOS_task_get_priority_class() | (middle + 1))) {
        if (!state->switchCurrentOperativeMode(SharedPtr<IOperativeMode>())) {
            RaiseConditionViolation("configurationState->switchCurrentOperativeMode(NULL)", ConfigurationModule,
                                    __LINE__);
        }
        return Refused;
    }
    const SharedPtr<OperativeModeWorkItem> item = MakeShared<OperativeModeWorkItem>(*this, installed, kind);
    if (!item ||
        !SetPendingWorkItem(SharedPtr<CancellablePromiseBase>(item), configuration_live_methods::ReleaseAtEnd)) {
        RaiseConditionViolation("workItem != NULL", ConfigurationModule, __LINE__);
    }
    return Done;
}

int32_t ConfigurationInterface::StopModeItem(int32_t kind, bool needsJob) {
    SharedPtr<OperativeModeWorkItem> item;
    {
        SafeObjectLock lock(*this);
        if (!IsSessionOpen()) {
            return NoSession;
        }
        if (needsJob && !HasJobModification()) {
            return NoJob;
        }
        if (!HasPendingWorkItem()) {
            return Refused;
        }
        item = PendingWorkItem().DynamicCast<OperativeModeWorkItem>();
        if (!item || item->GetKind() != kind) {
            return Busy;
        }
    }
    // The cancel switches the configuration state to no mode, whose stop
    // waits for container handlers that take the object lock: not held.
    (void)item->Cancel();
    const PromiseWaitResult waited = AwaitItem(*item, -1, sessionWaitToken.Get(), this);
    if (waited == PromiseWaitResult::Fail || waited == PromiseWaitResult::TimeOut) {
        RaiseConditionViolation("waitResult != PromiseWaitResult::Fail && waitResult != PromiseWaitResult::TimeOut",
                                ConfigurationModule, __LINE__);
    }
    SafeObjectLock lock(*this);
    if (waited == PromiseWaitResult::Cancelled) {
        return Refused;
    }
    if (TakePendingWorkItem(item.Get()) && kind == OperativeModeWorkItem::LiveRegistration) {
        // Every queued container is settled: the buffers are back.
        ClearLiveImageQueue();
    }
    return Done;
}

int32_t ConfigurationInterface::StartLive() { return StartJobRun(OperativeModeWorkItem::Live); }

int32_t ConfigurationInterface::StopLive() { return StopModeItem(OperativeModeWorkItem::Live, true); }

int32_t ConfigurationInterface::StartContinuous() { return StartJobRun(OperativeModeWorkItem::Continuous); }

int32_t ConfigurationInterface::StopContinuous() { return StopModeItem(OperativeModeWorkItem::Continuous, true); }

}  // namespace ORK710_NS
