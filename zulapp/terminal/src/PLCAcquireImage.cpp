// ACQIMG: one image with the settings of the job being modified, at once or
// on one of the job's triggers, added to that job as a sample of a label.
// The wait ends with the image, when the server stops, or when the PLC
// hangs up (a lost PLC must not keep the device out of its running state).
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <vector>

#include "ImageWorkingItem.hpp"
#include "JobInputs.hpp"
#include "JobStorage.hpp"
#include "LogPrint.h"
#include "PLCInterface.hpp"
#include "ReservedArea.hpp"
#include "SensorWindow.hpp"

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::ImageHandler;
using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::PromiseWaitResult;
using VivedOzuzoveDezezazudNs::RawPtr;
using VivedOzuzoveDezezazudNs::WaitTokenSource;
using VivedOzuzoveDezezazudNs::Threading::Thread;

namespace plc_acquire_image {
namespace {

constexpr const char* Module = "PLCInterface";
constexpr int WatchStackSize = 0x20000;

// Fires a token when the peer of a connection closes or resets it: a
// thread waits in poll for the hang-up (POLLRDHUP, POLLHUP or POLLERR) or
// for the watch to end. Data the PLC sends meanwhile is left to the reader.
class HangUpWatch {
public:
    HangUpWatch(int descriptor, WaitTokenSource& token)
        : peer(descriptor), ended(token), stop(::eventfd(0, EFD_CLOEXEC)) {
        if (descriptor < 0 || stop < 0) {
            return;
        }
        // As the connection's own thread: the middle of the normal class's range.
        const uint32_t priority =
            GOS_PRIORITY_CLASS_NORMAL | ((GOS_task_get_min_priority() + GOS_task_get_max_priority()) / 2);
        watcher =
            MakeShared<Thread>(priority, WatchStackSize, "PLCHangUpWatch", GOS_get_configuration()->defaultCpuMask);
        if (!watcher || watcher->Start(watchEntry, RawPtr()) != VivedOzuzoveDezezazudNs::ResultOk) {
            watcher.Reset();
            // No thread to spare: only the server's stop ends the wait then.
            LogPrint("PLC Interface: the connection cannot be watched while the image is awaited");
        }
    }
    ~HangUpWatch() {
        if (watcher) {
            const uint64_t one = 1;
            (void)!::write(stop, &one, sizeof(one));
            watcher->Dispose();  // joins
        }
        if (stop >= 0) {
            ::close(stop);
        }
    }
    HangUpWatch(const HangUpWatch&) = delete;
    HangUpWatch& operator=(const HangUpWatch&) = delete;

private:
    void Watch(const RawPtr&) {
        pollfd watched[2] = {{peer, POLLRDHUP, 0}, {stop, POLLIN, 0}};
        for (;;) {
            const int ready = ::poll(watched, 2, -1);
            if (ready < 0 && errno == EINTR) {
                continue;
            }
            if (ready < 0 || (watched[1].revents & POLLIN) != 0) {
                return;
            }
            if ((watched[0].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0) {
                (void)ended.Cancel();
                return;
            }
        }
    }

    const int peer;
    WaitTokenSource& ended;
    const int stop;
    SharedPtr<Thread> watcher;
    ZIDUD_INSTANCE_DELEGATE(HangUpWatch, 1, watchEntry, Watch, const RawPtr&);
};

}  // namespace
}  // namespace plc_acquire_image

int32_t PLCInterface::CheckSampleRoom(int16_t labelIndex, SharedPtr<BankModifierBase>& job,
                                      SharedPtr<EnvironmentAccessorBase>& environment) {
    if (!IsSessionOpen()) {
        return PlcCode::NoSession;
    }
    if (!HasJobModification()) {
        return PlcCode::NothingToActOn;
    }
    environment = GetEnvironmentAccessor();
    if (!environment) {
        return PlcCode::Failed;
    }
    job = JobModification();
    std::vector<JobLabel> labels;
    if (!job->GetLabels(labels)) {
        return PlcCode::Failed;
    }
    if (labelIndex < 0 || static_cast<size_t>(labelIndex) >= labels.size()) {
        LogPrint("PLC: ACQIMG refused: label %d is not one of the job's %llu labels (0 to %lld)",
                 static_cast<int>(labelIndex), static_cast<unsigned long long>(labels.size()),
                 static_cast<long long>(labels.size()) - 1);
        return PlcCode::OutOfRange;
    }
    // Samples per label and in all; a sample that cannot be read, or whose
    // label is not in the job's list, makes the job's samples unreadable.
    std::vector<uint64_t> perLabel(labels.size(), 0);
    uint64_t total = 1;
    const SampleIterator end = job->EndSamples();
    for (SampleIterator it = job->BeginSamples(); it && end && *it != *end; ++*it) {
        BankSample sample;
        if (!(**it).GetSample(sample) || sample.labelId < 0 ||
            static_cast<size_t>(sample.labelId) >= perLabel.size()) {
            LogPrint("PLC: ACQIMG refused: a sample of the job cannot be read or has a label out of range");
            return PlcCode::OutOfRange;
        }
        ++perLabel[static_cast<size_t>(sample.labelId)];
        ++total;
    }
    const DefaultOptions& defaults = supervisor->jobStorage->Defaults();
    const uint64_t maximum = defaults.maxNumberOfImages;
    // A label holds up to maxnumberofimages - minnumclasses + 1 samples,
    // so that every class the training needs keeps room; with more classes
    // than images no label has room.
    const uint64_t labelRoom =
        maximum + 1 >= defaults.minNumClasses ? maximum + 1 - defaults.minNumClasses : 0;
    if (perLabel[static_cast<size_t>(labelIndex)] + 1 > labelRoom || maximum < total) {
        return PlcCode::SampleLimit;
    }
    return PlcCode::Success;
}

int32_t PLCInterface::AcquireImage(int16_t labelIndex) {
    SharedPtr<BankModifierBase> job;
    SharedPtr<EnvironmentAccessorBase> environment;
    SharedPtr<Supervisor> root;
    RowColumn margin;
    SharedPtr<VivedOzuzoveDezezazudNs::Networking::Sockets::Socket> peer;
    {
        SafeObjectLock lock(*this);
        if (const int32_t code = CheckSampleRoom(labelIndex, job, environment); code != PlcCode::Success) {
            return code;
        }
        root = supervisor;
        margin = borderMargin;
        peer = connection;
    }
    RowColumn sensorAnchor;
    RowColumn shape;
    BankPhotometry photometry;
    int32_t readingDistance = 0;
    if (!job->GetSensorAnchor(sensorAnchor)) {
        RaiseConditionViolation("onFlightJobModification->GetSensorAnchor(sensorAnchor)", plc_acquire_image::Module,
                                __LINE__);
    }
    if (!job->GetShape(shape)) {
        RaiseConditionViolation("onFlightJobModification->GetShape(requestedShape)", plc_acquire_image::Module,
                                __LINE__);
    }
    if (!job->GetPhotometry(photometry)) {
        RaiseConditionViolation("onFlightJobModification->GetPhotometry(photometryConfiguration)",
                                plc_acquire_image::Module, __LINE__);
    }
    if (!job->GetReadingDistance(readingDistance)) {
        RaiseConditionViolation("onFlightJobModification->GetReadingDistance(readingDistance)",
                                plc_acquire_image::Module, __LINE__);
    }
    bool useTriggers = false;
    if (!environment->GetUseTriggersForSetup(useTriggers)) {
        RaiseConditionViolation("envAccessor->GetUseTriggersForSetup(useTriggersForSetup) == true",
                                plc_acquire_image::Module, __LINE__);
    }
    // One trigger source per job input, in the job's order, configured from
    // the job's descriptor over the environment's.
    ImageWorkingItem::Sources sources;
    if (useTriggers) {
        std::vector<JobInput> inputs;
        if (!job->GetInputs(inputs)) {
            RaiseConditionViolation("onFlightJobModification->GetInputs(inputBegin, inputEnd)",
                                    plc_acquire_image::Module, __LINE__);
        }
        InputBlockList blocks;
        if (!BuildJobInputBlocks(*environment, inputs, SharedPtr<IFinalizationQueue>(root), blocks)) {
            return PlcCode::Failed;
        }
        for (int i = 0; i < blocks.Count(); ++i) {
            sources.push_back(blocks.Get(i));
        }
    }
    // A window that would start left of or above the sensor, or settings
    // the sensor cannot take, is refused rather than acquired wrapped.
    const SharedPtr<Acquisition>& acquisition = root->acquisition;
    AcquisitionConfiguration configuration;
    RowColumn offset;
    uint32_t width = 0;
    uint32_t height = 0;
    if (!ConfigureJobWindow(acquisition, ReservedArea::TrainParams(),
                            JobWindowSettings{shape, sensorAnchor, photometry.gain, photometry.gainIncreasing,
                                              photometry.exposureTime, readingDistance},
                            margin, configuration, offset, width, height)) {
        return PlcCode::Failed;
    }
    const SharedPtr<AcquisitionImageBuffer> buffer = acquisition->CreateImageBuffer(width, height);
    const SharedPtr<ImageWorkingItem> item = MakeShared<ImageWorkingItem>(sources);
    if (!buffer || !item ||
        !item->TryStart(root, acquisition, ownerToken, true, ownerToken, buffer, configuration)) {
        return PlcCode::Failed;
    }
    ImageWorkingItemState status;
    AcquisitionImagePtr image;
    PromiseWaitResult waited;
    bool interrupted;
    {
        // Fired by the server's stop (linked under its token) or by the PLC
        // hanging up.
        WaitTokenSource ended(waitToken.Get());
        plc_acquire_image::HangUpWatch watch(peer ? peer->Handle() : -1, ended);
        waited = ImageWorkingItem::WaitForResult(*item, -1, status, image, &ended);
        interrupted = ended.IsSignalled();
    }
    if (waited != PromiseWaitResult::Resolved || status.value != ImageWorkingItemState::Acquired || !image) {
        // The trigger sources and the acquisition are given back before the
        // answer; the job is left as it was.
        StopWorkItem(SharedPtr<CancellablePromiseBase>(item));
        const char* why = !interrupted                             ? "the acquisition failed"
                          : waitToken && waitToken->IsSignalled() ? "the server stops"
                                                                   : "the PLC closed its connection";
        LogPrint("PLC Interface: no image acquired: %s", why);
        return PlcCode::Failed;
    }
    const SharedPtr<ImageHandler> sample = ImageHandler::Compact(SharedPtr<ImageHandler>(image), false);
    SafeObjectLock lock(*this);
    if (!sample || JobModification().Get() != job.Get() ||
        job->AddSample(labelIndex, offset, *sample) == std::numeric_limits<uint64_t>::max()) {
        return PlcCode::Failed;
    }
    return PlcCode::Success;
}

}  // namespace ORK710_NS
