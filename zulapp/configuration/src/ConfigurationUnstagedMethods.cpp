// The configuration interface's unstaged image (uploaded by the client or
// taken back from a sample) and the staged samples of the edited job.
#include <cstring>
#include <limits>
#include <new>

#include "Bank.hpp"
#include "ConfigurationImageChecks.hpp"
#include "ConfigurationInterface.hpp"
#include "JobInputs.hpp"
#include "JobStorage.hpp"
#include "LogPrint.h"
#include "ReservedArea.hpp"
#include "SensorWindow.hpp"

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::BytesBuffer;
using VivedOzuzoveDezezazudNs::ImageGeometry;
using VivedOzuzoveDezezazudNs::ImageHandler;
using VivedOzuzoveDezezazudNs::MakeShared;

namespace configuration_unstaged_methods {
namespace {

// Object lock held: the no-session and no-job codes, or 0.
int32_t SessionAndJob(ConfigurationInterface& self) ZIDUD_REQUIRES(self) {
    // The session is tested before the job, so a closed session answers NoSession whether or not a
    // job is loaded.
    if (!self.IsSessionOpen()) {
        return HierarchicalConfigurator::NoSession;
    }
    return self.HasJobModification() ? HierarchicalConfigurator::Done : HierarchicalConfigurator::NoJob;
}

// The shape a download reports for an image whose field of view begins at
// trainAnchor; false when the job's anchor or shape cannot be read.
bool DownloadShape(BankAccessorBase& job, RowColumn margin, RowColumn trainAnchor, const ImageHandler& image,
                   ConfigurationInterface::ImageShape& shape) {
    // Both reads come before the first write to shape, so a false return leaves the caller's shape
    // as it was.
    RowColumn sensorAnchor;
    RowColumn size;
    if (!job.GetSensorAnchor(sensorAnchor) || !job.GetShape(size)) {
        return false;
    }
    shape.cropWidth = static_cast<int16_t>(size.column);
    shape.cropHeigth = static_cast<int16_t>(size.row);
    // A stored train anchor does not include the border, so the margin is added back here. This
    // mirrors the subtraction in UploadUnstagedImage: with a margin of 8 rows, an uploaded
    // anchorRow of 20 is stored as 12 and reported as 20 again.
    shape.anchorRow = static_cast<int16_t>(margin.row + trainAnchor.row);
    shape.anchorCol = static_cast<int16_t>(margin.column + trainAnchor.column);
    // An image without a valid geometry is reported as 0 by 0 and the function still succeeds.
    const bool valid = image.IsGeometryValid();
    shape.imageWidth = valid ? static_cast<int32_t>(image.GetLineLength()) : 0;
    shape.imageHeight = valid ? static_cast<int32_t>(image.GetLines()) : 0;
    // The sensor anchor moves the other way, from the field of view out to the corner of its
    // border. With a margin of 8, an anchor at row 100 is reported as 92.
    shape.sensorAnchorRow = static_cast<int32_t>(sensorAnchor.row - margin.row);
    shape.sensorAnchorCol = static_cast<int32_t>(sensorAnchor.column - margin.column);
    return true;
}

// A failed structured result: an empty buffer, zeros in the shape.
ConfigurationInterface::ImageResult ImageFailure(int32_t code) {
    ConfigurationInterface::ImageResult result;
    result.returnType = code;
    result.image.rawData = MakeShared<BytesBuffer>();
    return result;
}

}  // namespace
}  // namespace configuration_unstaged_methods

int32_t ConfigurationInterface::StartAcquireUnstagedImage() { return StartUnstagedAcquisition(false); }

int32_t ConfigurationInterface::StartAcquireUnstagedLiveImage() { return StartUnstagedAcquisition(true); }

// Runs under the object lock from the first check to the registration of the item, so no other
// locked method can see a started acquisition that is not yet pending. The flag decides whether
// the work item gets the job's input blocks as event sources or an empty list.
int32_t ConfigurationInterface::StartUnstagedAcquisition(bool onJobTriggers) {
    SafeObjectLock lock(*this);
    if (!IsSessionOpen()) {
        return NoSession;
    }
    // There is one slot for a pending work item. This test precedes the job test, so an occupied
    // slot answers Busy even when no job is loaded.
    if (HasPendingWorkItem()) {
        return Busy;
    }
    if (!HasJobModification()) {
        return NoJob;
    }
    const SharedPtr<BankModifierBase> job = JobModification();
    // The live image waits for the job's own triggers, resolved against the
    // session's environment; an input that cannot be resolved refuses it.
    std::vector<SharedPtr<IEventSource>> sources;
    if (onJobTriggers) {
        const SharedPtr<EnvironmentAccessorBase> environment = GetEnvironmentAccessor();
        std::vector<JobInput> inputs;
        InputBlockList blocks;
        // The order of the terms matters: the environment is dereferenced and the supervisor
        // handed on in the last one, so both must have been tested by then.
        if (!environment || !job->GetInputs(inputs) || !supervisor ||
            !BuildJobInputBlocks(*environment, inputs, SharedPtr<IFinalizationQueue>(supervisor), blocks)) {
            return Refused;
        }
        for (int i = 0; i < blocks.Count(); ++i) {
            sources.push_back(blocks.Get(i));
        }
    }
    RowColumn sensorAnchor;
    RowColumn shape;
    BankPhotometry photometry;
    int32_t readingDistance = 0;
    // A job whose geometry cannot be read, or whose anchor lies inside the
    // border, is refused rather than acquired from a wrapped window.
    if (!job->GetSensorAnchor(sensorAnchor) || !job->GetPhotometry(photometry) ||
        !job->GetReadingDistance(readingDistance) || !job->GetShape(shape)) {
        return Refused;
    }
    // A missing supervisor or acquisition breaks a contract and is raised, not answered with a
    // code. The reference bound below depends on this test.
    if (!supervisor || !supervisor->acquisition) {
        RaiseConditionViolation("supervisor->acquisition != NULL", "ConfigurationInterface", __LINE__);
    }
    const SharedPtr<Acquisition>& acquisition = supervisor->acquisition;
    AcquisitionConfiguration configuration;
    RowColumn offset;
    uint32_t width = 0;
    uint32_t height = 0;
    // Fills configuration, offset, width and height together: width and height size the image
    // buffer, and offset says where the job's field of view begins in it.
    if (!ConfigureJobWindow(acquisition, ReservedArea::TrainParams(),
                            JobWindowSettings{shape, sensorAnchor, photometry.gain, photometry.gainIncreasing,
                                              photometry.exposureTime, readingDistance},
                            borderMargin, configuration, offset, width, height)) {
        return Refused;
    }
    // The geometry travels with the item because the job may be edited or dropped before the
    // result is collected. FinalizeAcquireUnstagedImage reads windowOffset back from it as the
    // train anchor.
    const SharedPtr<AcquireImageWorkItem> item = MakeShared<AcquireImageWorkItem>(
        *this, sources, AcquireImageWorkItem::Unstaged,
        AcquireImageWorkItem::Geometry{offset, shape, sensorAnchor});
    const SharedPtr<AcquisitionImageBuffer> buffer = acquisition->CreateImageBuffer(width, height);
    // The item is started before it takes the pending slot, so a refused start leaves the slot
    // free for another try.
    if (!item || !buffer || !item->TryStart(supervisor, acquisition, ownerToken, true, ownerToken, buffer, configuration)) {
        return Refused;
    }
    // The slot was found empty above under the same lock, so a failure here is a broken invariant.
    // The two flags let both the end of the session and the end of the configuration take the item
    // out and stop it.
    if (!SetPendingWorkItem(SharedPtr<CancellablePromiseBase>(item), StopAtSessionEnd | StopAtConfigurationEnd)) {
        RaiseConditionViolation("pendingWorkItem == NULL", "ConfigurationInterface", __LINE__);
    }
    return Done;
}

// Requests the cancellation without waiting for it. The item keeps the pending slot until
// FinalizeAcquireUnstagedImage collects it or the session or configuration ends.
int32_t ConfigurationInterface::StopAcquireUnstagedImage() {
    SafeObjectLock lock(*this);
    if (!IsSessionOpen()) {
        return NoSession;
    }
    if (!HasPendingWorkItem()) {
        return Refused;
    }
    // The slot is shared with other kinds of work, so both the type and the kind are checked. Work
    // of another sort is left running and answers Busy.
    auto* item = dynamic_cast<AcquireImageWorkItem*>(PendingWorkItem().Get());
    if (item == nullptr || item->GetKind() != AcquireImageWorkItem::Unstaged) {
        return Busy;
    }
    (void)item->Cancel();
    return Done;
}

// Works in three steps: it finds the item under the lock, waits without the lock, then takes the
// lock again to store the image and free the slot.
ConfigurationInterface::AcquisitionResult ConfigurationInterface::FinalizeAcquireUnstagedImage(int32_t timeoutMs) {
    AcquisitionResult result;
    // This reference keeps the item alive during the wait, even if the end of the session empties
    // the slot meanwhile.
    SharedPtr<AcquireImageWorkItem> item;
    {
        // The lock must end with this block. StopAcquireUnstagedImage needs it to cancel the item,
        // and holding it during the wait would shut that call out.
        SafeObjectLock lock(*this);
        if (!IsSessionOpen()) {
            return result;
        }
        if (!HasPendingWorkItem()) {
            result.returnType = Refused;
            return result;
        }
        item = PendingWorkItem().DynamicCast<AcquireImageWorkItem>();
        if (!item || item->GetKind() != AcquireImageWorkItem::Unstaged) {
            result.returnType = Busy;
            return result;
        }
    }
    ImageWorkingItemState status;
    AcquisitionImagePtr image;
    int32_t waited =
        FinalizeWaitCode(ThreadPool::WaitBlocking(FinalizeWaitUs(timeoutMs), this, [&](long us) {
            return ImageWorkingItem::WaitForResult(*item, us, status, image, sessionWaitToken.Get());
        }));
    // The timed-out code is replaced by one that depends on the timeout the client asked for.
    if (waited == WaitTimedOut) {
        waited = imagechecks::UnendedWaitCode(timeoutMs);
    }
    SafeObjectLock lock(*this);
    // A wait that did not resolve returns before the item is taken, so a later call can wait for
    // the same item again.
    if (waited != Done) {
        result.returnType = waited;
        return result;
    }
    (void)TakePendingWorkItem(item.Get());
    // Just an Acquired run has an image to compact. If the compaction yields null, the run ends in
    // the last branch below, with state 1 and the default return code.
    const SharedPtr<ImageHandler> compact =
        status.value == ImageWorkingItemState::Acquired ? ImageHandler::Compact(SharedPtr<ImageHandler>(image), false)
                                                        : SharedPtr<ImageHandler>();
    const SharedPtr<UnstagedImage> next = compact ? MakeShared<UnstagedImage>() : SharedPtr<UnstagedImage>();
    // The stored image is replaced once the new record is complete, so a failed or cancelled
    // acquisition leaves the previous unstaged image in place.
    if (next) {
        next->sampleImage = compact;
        next->trainAnchor = item->GetGeometry().windowOffset;
        unstagedImage = next;
        result.returnType = Done;
        result.state = 0;
        result.acquisitionStartedTimestamp = static_cast<int64_t>(status.acquisitionTime);
        result.acquisitionCompletedTimestamp = static_cast<int64_t>(status.endTime);
    } else if (status.value == ImageWorkingItemState::Failed) {
        // The call did its work although the acquisition failed, so the code is Done and the state
        // carries the failure.
        result.returnType = Done;
        result.state = 1;
    } else if (status.value == ImageWorkingItemState::Cancelled) {
        // A cancelled acquisition answers 1 with the cancelled state.
        result.state = 2;
    } else {
        result.state = 1;
    }
    return result;
}

int32_t ConfigurationInterface::UploadUnstagedImage(const ImageData& image) {
    SafeObjectLock lock(*this);
    if (const int32_t code = configuration_unstaged_methods::SessionAndJob(*this); code != Done) {
        return code;
    }
    const ImageShape& shape = image.shape;
    // The previous image goes whatever the outcome.
    unstagedImage.Reset();
    // The signs are tested first because the cast to unsigned would turn -1 into a huge value that
    // passes the margin test. With a margin of 8, an anchor of 7 is refused and 8 becomes train
    // anchor 0.
    if (shape.anchorRow < 0 || shape.anchorCol < 0 || static_cast<uint64_t>(shape.anchorRow) < borderMargin.row ||
        static_cast<uint64_t>(shape.anchorCol) < borderMargin.column) {
        return Refused;
    }
    // Each side at least 1, the product in 64 bits, within the bytes sent.
    const int64_t available = image.rawData ? std::max<int32_t>(image.rawData->Count(), 0) : 0;
    // In 32 bits, 65536 by 65536 would wrap to 0 and pass; in 64 bits it is 4294967296 and is
    // compared correctly. Bytes beyond the product are accepted and ignored.
    if (shape.imageWidth < 1 || shape.imageHeight < 1 ||
        int64_t{shape.imageWidth} * int64_t{shape.imageHeight} > available) {
        return Refused;
    }
    ImageGeometry geometry;
    geometry.lineLength = shape.imageWidth;
    geometry.lines = shape.imageHeight;
    const SharedPtr<ImageHandler> pixels = MakeShared<ImageHandler>(geometry);
    const SharedPtr<UnstagedImage> next = MakeShared<UnstagedImage>();
    if (!pixels || !pixels->IsInstanced() || pixels->UnderlyingBuffer() == nullptr || !next) {
        return Refused;
    }
    // One byte per pixel, lines packed without padding. The pixels are copied, so the stored image
    // does not depend on the client's buffer.
    std::memcpy(pixels->UnderlyingBuffer(), image.rawData->UnderlyingBuffer(),
                static_cast<size_t>(geometry.lineLength * geometry.lines));
    next->sampleImage = pixels;
    // Neither subtraction can wrap, because anchors smaller than the margin were refused above.
    next->trainAnchor = RowColumn{static_cast<uint64_t>(shape.anchorRow) - borderMargin.row,
                                  static_cast<uint64_t>(shape.anchorCol) - borderMargin.column};
    unstagedImage = next;
    return Done;
}

ConfigurationInterface::ImageResult ConfigurationInterface::DownloadUnstagedImage() {
    using namespace configuration_unstaged_methods;
    SafeObjectLock lock(*this);
    if (!IsSessionOpen()) {
        return ImageResult{};
    }
    if (!HasJobModification()) {
        return ImageFailure(NoJob);
    }
    if (!unstagedImage || !unstagedImage->sampleImage) {
        return ImageFailure(Refused);
    }
    ImageResult result;
    result.returnType = Done;
    // The shape is written straight into the result, so a failure returns a fresh ImageFailure and
    // not the partly built result.
    if (!DownloadShape(*JobModification(), borderMargin, unstagedImage->trainAnchor, *unstagedImage->sampleImage,
                       result.image.shape)) {
        return ImageFailure(Refused);
    }
    // The result refers to the stored image itself, without a copy. An upload or a new acquisition
    // installs another record and does not write into these pixels.
    result.image.rawData = SharedPtr<BytesBuffer>(unstagedImage->sampleImage);
    return result;
}

// Moves the unstaged image into the job as a sample with the given label. The image leaves the
// session after the job has accepted it; the earlier returns keep it.
ConfigurationInterface::StageImageResult ConfigurationInterface::StageImage(int32_t label) {
    SafeObjectLock lock(*this);
    StageImageResult result;
    result.returnType = configuration_unstaged_methods::SessionAndJob(*this);
    if (result.returnType != Done) {
        return result;
    }
    const SharedPtr<BankModifierBase> job = JobModification();
    std::vector<JobLabel> labels;
    if (!unstagedImage || !unstagedImage->sampleImage || !job->GetLabels(labels)) {
        result.returnType = Refused;
        return result;
    }
    // The unsigned comparison also refuses negative labels: -1 becomes 4294967295. The index into
    // perLabel further down relies on this test.
    if (static_cast<uint32_t>(label) >= labels.size()) {
        LogPrint("ConfigurationInterface: StageImage refused (8): label %d is not one of the job's %zu labels",
                 static_cast<int>(label), labels.size());
        result.returnType = InvalidArgument;
        return result;
    }
    // Samples per label; a stored label beyond the current labels counts in
    // the job's total only. A sample that cannot be read refuses the stage.
    std::vector<uint64_t> perLabel(labels.size(), 0);
    uint64_t total = 0;
    const SampleIterator end = job->EndSamples();
    for (SampleIterator it = job->BeginSamples(); it && end && *it != *end; ++*it) {
        BankSample sample;
        if (!(**it).GetSample(sample)) {
            result.returnType = Refused;
            return result;
        }
        ++total;
        if (static_cast<uint32_t>(sample.labelId) < perLabel.size()) {
            ++perLabel[static_cast<uint32_t>(sample.labelId)];
        }
    }
    const uint64_t max = job->Storage().Defaults().maxNumberOfImages;
    const uint64_t count = labels.size();
    // Unsigned arithmetic: with more labels than images no label has room.
    const uint64_t labelRoom = max + 1 >= count ? max + 1 - count : 0;
    // Both limits count the sample about to be added. In the example above, a label with 8 samples
    // is full, and so is a job with 10 samples in total.
    if (perLabel[static_cast<uint32_t>(label)] + 1 > labelRoom || total + 1 > max) {
        result.returnType = SampleLimitReached;
        return result;
    }
    // The largest 64-bit value is the store's mark for a refused record, not an id.
    const uint64_t id = job->AddSample(label, unstagedImage->trainAnchor, *unstagedImage->sampleImage);
    if (id == std::numeric_limits<uint64_t>::max()) {
        // The store refused the record: the image stays for another try.
        result.returnType = Refused;
        return result;
    }
    unstagedImage.Reset();
    result.returnType = Done;
    result.imageId = static_cast<int64_t>(id);
    return result;
}

int32_t ConfigurationInterface::UnStageImage(int64_t imageId) {
    SafeObjectLock lock(*this);
    if (const int32_t code = configuration_unstaged_methods::SessionAndJob(*this); code != Done) {
        return code;
    }
    BankSample removed;
    // RemoveSample hands back the record it took out, and that record supplies the image and the
    // anchor for the session.
    if (!JobModification()->RemoveSample(static_cast<uint64_t>(imageId), removed) || !removed.image) {
        return Refused;
    }
    const SharedPtr<UnstagedImage> next = MakeShared<UnstagedImage>();
    if (!next) {
        return Refused;
    }
    next->sampleImage = removed.image;
    next->trainAnchor = removed.trainAnchor;
    // The sample takes the place of whatever unstaged image the session held before.
    unstagedImage = next;
    return Done;
}

ConfigurationInterface::ImageResult ConfigurationInterface::DownloadStagedImage(int64_t imageId) {
    using namespace configuration_unstaged_methods;
    SafeObjectLock lock(*this);
    if (!IsSessionOpen()) {
        return ImageResult{};
    }
    if (!HasJobModification()) {
        return ImageFailure(NoJob);
    }
    const SharedPtr<BankModifierBase> job = JobModification();
    const SampleIterator found = job->FindSample(static_cast<uint64_t>(imageId));
    const SampleIterator end = job->EndSamples();
    BankSample sample;
    // The iterators are tested before they are dereferenced. The negated inequality means that the
    // search ended at the end position, so no sample has this id.
    if (!found || !end || !(*found != *end) || !(**found).GetSample(sample) || !sample.image) {
        return ImageFailure(Refused);
    }
    // The download works on a copy, and the shape is read from that copy so that the reported size
    // matches the bytes sent.
    const SharedPtr<ImageHandler> copy = ImageHandler::Compact(sample.image, true);
    ImageResult result;
    result.returnType = Done;
    if (!copy || !DownloadShape(*job, borderMargin, sample.trainAnchor, *copy, result.image.shape)) {
        return ImageFailure(Refused);
    }
    result.image.rawData = SharedPtr<BytesBuffer>(copy);
    return result;
}

ConfigurationInterface::TaggedImageListResult ConfigurationInterface::GetStagedImageList() {
    SafeObjectLock lock(*this);
    TaggedImageListResult result;
    result.returnType = configuration_unstaged_methods::SessionAndJob(*this);
    if (result.returnType != Done) {
        return result;
    }
    const SharedPtr<BankModifierBase> job = JobModification();
    const SampleIterator end = job->EndSamples();
    for (SampleIterator it = job->BeginSamples(); it && end && *it != *end; ++*it) {
        BankSample sample;
        if (!(**it).GetSample(sample)) {
            // The list is complete or empty: one unreadable sample drops the entries gathered so
            // far.
            result.images.clear();
            result.returnType = Refused;
            return result;
        }
        // The id is the one UnStageImage and DownloadStagedImage look a sample up by.
        result.images.push_back(TaggedImage{static_cast<int64_t>((**it).Id()), sample.labelId});
    }
    return result;
}

}  // namespace ORK710_NS
