/*
 * Restores one job from a job package into a bank: the package's values and sample images go into
 * a bank fill, a model is trained on those samples, and the fill is committed together with that
 * model. Start reads the job from the package's manifest while StartFromJobData is given it
 * already read; both pass through Take and QueueFill, which puts the fill on the thread pool. From
 * there the final-state handlers carry the work on: taskFinalStateReached starts the training, and
 * trainFinalState stores and commits. The item's lock guards the shared members, and fillTask and
 * training are not set at the same time. A start that fails after Take is undone by GiveUp; later
 * endings go through Settle or TryCancel, which give back the store's writer and the owner token.
 */
#include "ApplyJobWorkItem.hpp"

#include <cstring>
#include <string>

#include "Acquisition.hpp"
#include "CapsuleMatching.hpp"
#include "DomDocument.hpp"
#include "JobPackageFormat.hpp"
#include "LogPrint.h"
#include "ReservedArea.hpp"
#include "RunningJob.hpp"
#include "Schema.hpp"
#include "Supervisor.hpp"

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::BytesBuffer;
using VivedOzuzoveDezezazudNs::IFinalizer;
using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::PromiseBase;
using VivedOzuzoveDezezazudNs::RawView;
using VivedOzuzoveDezezazudNs::ResultOk;
using VivedOzuzoveDezezazudNs::SafeObjectLock;
using VivedOzuzoveDezezazudNs::ZipArchive;
using AState = ApplyPackageState;
using JobDataOptions = ExternalInterfaceData::JobDataOptions;

namespace apply_job_work_item {
namespace {

constexpr const char* ApplyJobModule = "ApplyJobWorkItem";

// The pixels of one sample image: non-zero sides within this device's
// sensor, and a size the archive would extract.
bool SampleSizeFits(const JobDataOptions& jobData, const Acquisition& acquisition, uint64_t& bytes) {
    // A maximum of zero or below counts as 0 here. Cast straight to uint64_t, a maximum of -1
    // would become 18446744073709551615 and let nearly every image size through.
    const HalNs::Sensor::HardwareInfo& sensor = acquisition.GetSensorInfo();
    const RowColumn sensorSize{static_cast<uint64_t>(sensor.AllowedHeight.max > 0 ? sensor.AllowedHeight.max : 0),
                               static_cast<uint64_t>(sensor.AllowedWidth.max > 0 ? sensor.AllowedWidth.max : 0)};
    return JobPackage::SampleImageBytes(jobData.imageWidth, jobData.imageHeight, sensorSize,
                                        ZipArchive::DefaultExtractLimit, bytes);
}

}  // namespace
}  // namespace apply_job_work_item

// The waits are made without taking the item's lock: target and the handlers take it, so a wait
// under it could block both threads for good.
ApplyJobWorkItem::~ApplyJobWorkItem() {
    if (IsInstanced()) {
        DisposeForDestruction();
    }
    // A fill still queued or running ends without filling (its target sees
    // the item no longer instanced), and a training walks the bank fill's
    // samples: both are cancelled and waited for, since their delegates are
    // members and the fill goes with this item. Neither can be the calling
    // thread's own work (its handlers have let go of it before they end).
    if (fillTask) {
        (void)fillTask->Cancel();
        (void)fillTask->Wait(-1);
        (void)fillTask->UnsubscribeFinalState(taskFinalStateReachedDelegate);
    }
    if (training) {
        (void)training->Cancel();
        (void)training->Wait(-1);
        (void)training->UnsubscribeFinalState(trainFinalStateDelegate);
    }
    // Comes after the wait for the training, which walks samples belonging to this fill.
    if (bankFill) {
        bankFill->Abandon();
    }
    // Covers an item destroyed before one of its endings gave the token back. The token is
    // released against the same store it was taken for in Take.
    if (ownerToken && jobStorage) {
        ownerToken->Release(SharedPtr<IOwningInitiziator>(jobStorage));
    }
}

AState::scope ApplyJobWorkItem::ReadState() const {
    SafeObjectLock lock(*this);
    return state;
}

// Filled only by StoreAndCommit once the bank is committed; until then, and after a failed or
// cancelled apply, it is the snapshot the item was made with.
RunningDeviceStateSnapshot ApplyJobWorkItem::ReadResult() const {
    SafeObjectLock lock(*this);
    return result;
}

// The handlers run inside the ended part's own notification, so the part is passed to the
// supervisor's finalization instead of simply being dropped there.
void ApplyJobWorkItem::Retire(const SharedPtr<IFinalizer>& object) {
    if (supervisor && object) {
        (void)supervisor->PushFinalization(object);
    }
}

// Undoes Take for a start that got no further, and returns the code so that callers can leave with
// it in one step. The token is released while jobStorage is still set, since the release needs it.
// The state stays NotStarted, so the item can be started again, for instance with another package.
int32_t ApplyJobWorkItem::GiveUp(int32_t code) {
    if (ownerToken && jobStorage) {
        ownerToken->Release(SharedPtr<IOwningInitiziator>(jobStorage));
    }
    ownerToken = SharedPtr<OwnerToken>();
    configurationToken = SharedPtr<OwnerToken>();
    supervisor = SharedPtr<Supervisor>();
    threadPool = SharedPtr<ThreadPool>();
    acquisition = SharedPtr<Acquisition>();
    jobStorage = SharedPtr<JobStorage>();
    package = SharedPtr<ZipArchive>();
    return code;
}

// Called with the item's lock held. Either token may be null: without an owner token the store is
// not owned by this item, as when a back-up restores its jobs under its own configuration token.
bool ApplyJobWorkItem::Take(const SharedPtr<Supervisor>& supervisor_, const SharedPtr<Acquisition>& acquisition_,
                            const SharedPtr<JobStorage>& jobStorage_, const SharedPtr<ThreadPool>& threadPool_,
                            const SharedPtr<OwnerToken>& ownerToken_, const SharedPtr<OwnerToken>& configurationToken_,
                            uint64_t bankIndex_, const RowColumn& borderMargin_, const SharedPtr<ZipArchive>& package_) {
    if (state != AState::NotStarted || !supervisor_ || !acquisition_ || !jobStorage_ || !threadPool_ || !package_ ||
        !package_->IsInstanced()) {
        return false;
    }
    // The last step that can refuse. Because the other arguments are checked before it, a false
    // answer never leaves the store owned or a member changed.
    if (ownerToken_ && !ownerToken_->TryOwn(SharedPtr<IOwningInitiziator>(jobStorage_))) {
        return false;
    }
    ownerToken = ownerToken_;
    configurationToken = configurationToken_;
    supervisor = supervisor_;
    threadPool = threadPool_;
    acquisition = acquisition_;
    jobStorage = jobStorage_;
    bankIndex = bankIndex_;
    borderMargin = borderMargin_;
    package = package_;
    return true;
}

int32_t ApplyJobWorkItem::Start(const SharedPtr<Supervisor>& supervisor_, const SharedPtr<Acquisition>& acquisition_,
                                const SharedPtr<JobStorage>& jobStorage_, const SharedPtr<ThreadPool>& threadPool_,
                                const SharedPtr<OwnerToken>& ownerToken_,
                                const SharedPtr<OwnerToken>& configurationToken_, bool force, uint64_t bankIndex_,
                                const RowColumn& borderMargin_, const DefaultJobOptions& defaultJobOptions,
                                const SharedPtr<ZipArchive>& package_) {
    SafeObjectLock lock(*this);
    if (!Take(supervisor_, acquisition_, jobStorage_, threadPool_, ownerToken_, configurationToken_, bankIndex_,
              borderMargin_, package_)) {
        // A plain return and not GiveUp: Take may have refused because the item is already
        // running, and GiveUp would then drop the token and the references that run is using.
        return Refused;
    }

    SharedPtr<IDomNode> root;
    switch (JobPackage::ReadManifest(*package, JobPackage::ManifestSchema(), *supervisor, root)) {
    case JobPackage::ManifestCheck::Accepted:
        break;
    case JobPackage::ManifestCheck::Incompatible:
        LogPrint("ApplyJobWorkItem: the job package is of another schema version or device model");
        return GiveUp(Incompatible);
    default:
        LogPrint("ApplyJobWorkItem: the job package has no readable manifest");
        return GiveUp(Unreadable);
    }
    JobDataOptions jobData;
    if (!ExternalInterfaceData::ReadJobData(root, jobData, defaultJobOptions)) {
        LogPrint("ApplyJobWorkItem: the job package's job cannot be read");
        return GiveUp(Unreadable);
    }
    return QueueFill(force, std::move(jobData));
}

// For a caller that has already read the job element, such as ApplyBackUpWorkItem. The job data is
// taken by value because it is moved on into the fill task, which outlives this call.
int32_t ApplyJobWorkItem::StartFromJobData(const SharedPtr<Supervisor>& supervisor_,
                                           const SharedPtr<Acquisition>& acquisition_,
                                           const SharedPtr<JobStorage>& jobStorage_,
                                           const SharedPtr<ThreadPool>& threadPool_,
                                           const SharedPtr<OwnerToken>& ownerToken_,
                                           const SharedPtr<OwnerToken>& configurationToken_, bool force,
                                           uint64_t bankIndex_, const RowColumn& borderMargin_,
                                           JobDataOptions jobData, const SharedPtr<ZipArchive>& package_) {
    SafeObjectLock lock(*this);
    if (!Take(supervisor_, acquisition_, jobStorage_, threadPool_, ownerToken_, configurationToken_, bankIndex_,
              borderMargin_, package_)) {
        return Refused;
    }
    return QueueFill(force, std::move(jobData));
}

// Called with the lock held and after Take. Each refusal goes through GiveUp, and the state
// becomes Running only once the pool has accepted the task.
int32_t ApplyJobWorkItem::QueueFill(bool force, JobDataOptions jobData) {
    SharedPtr<Bank> loaded;
    // A failed Load refuses whatever force says. With a good Load, an empty bank goes on with or
    // without force, and a bank holding a job goes on only with force.
    if (!jobStorage->Load(bankIndex, loaded) || (loaded && !force)) {
        if (loaded) {
            LogPrint("ApplyJobWorkItem: bank %llu holds a job; a job package replaces it only with force",
                     static_cast<unsigned long long>(bankIndex));
        }
        return GiveUp(Refused);
    }

    SharedPtr<FillTask> task = MakeShared<FillTask>(&targetDelegate);
    if (!task) {
        return GiveUp(Refused);
    }
    // The job data and the handler are in place before the task is queued, since a worker may take
    // it up at once.
    task->context = std::move(jobData);
    task->finalStateDelegate.Subscribe(taskFinalStateReachedDelegate);
    if (!threadPool->TryEnqueue(task)) {
        task->finalStateDelegate.Unsubscribe(taskFinalStateReachedDelegate);
        return GiveUp(Refused);
    }
    // The worker may already be in target, but it waits there for the lock the starting call still
    // holds, so it finds fillTask and the Running state set.
    fillTask = task;
    state = AState::Running;
    return Started;
}

// Runs on a pool worker and holds the item's lock for the whole fill, so ReadState and ReadResult
// wait until the fill is over.
void ApplyJobWorkItem::target(FillTask&, WorkItemExecutionResult::scope& executionResult, JobDataOptions& jobData,
                              bool& outcome) {
    // The task always ends done; the outcome carries success.
    executionResult = WorkItemExecutionResult::Completed;
    // Set before the first way out, so that each early return reads as "not filled" in
    // taskFinalStateReached.
    outcome = false;
    // No reference is taken here: the last one dropped on this worker would
    // make the destructor wait for this very task. A work item being
    // destroyed waits for the task instead, and is not filled.
    if (!IsInstanced()) {
        return;
    }
    // The conditions are tested again under the lock: while this waited for it, destruction may
    // have begun or a cancel may have set CancellationPending.
    SafeObjectLock lock(*this);
    if (!IsInstanced() || state != AState::Running || !jobStorage || !acquisition) {
        return;
    }
    outcome = FillLocked(jobData);
    if (!outcome && bankFill) {
        // Nothing of a failed fill is kept: the jobs store's writer is free
        // again at once.
        bankFill->Abandon();
        bankFill = SharedPtr<BankFill>();
    }
}

// Called by target with the lock held. Values are checked first, then the fill is opened, then
// options and samples are added. A false return may leave a half-made bankFill, which target
// abandons.
bool ApplyJobWorkItem::FillLocked(const JobDataOptions& jobData) {
    if (jobData.labelIds.empty()) {
        return false;
    }
    // The package's values, checked before they size or place anything.
    uint64_t imageBytes = 0;
    if (!apply_job_work_item::SampleSizeFits(jobData, *acquisition, imageBytes)) {
        return false;
    }
    // Anchors that would wrap fail the fill.
    RowColumn sensorAnchor;
    // The two anchors serve different calls: the recipe's goes to FillBank as the place on the
    // sensor, the fov one goes to AddSample for each sample image.
    RowColumn trainAnchor;
    if (!JobPackage::FromPackageAnchor(RowColumn{jobData.recipe.anchorRow, jobData.recipe.anchorColumn},
                                       borderMargin, sensorAnchor) ||
        !JobPackage::LessMargin(RowColumn{jobData.fovAnchorRow, jobData.fovAnchorColumn}, borderMargin,
                                trainAnchor)) {
        return false;
    }
    // AddSample takes the label as int32_t. 2147483647 still passes, while 2147483648 would turn
    // negative in the cast and is refused here.
    for (const uint32_t label : jobData.labelIds) {
        if (label > static_cast<uint32_t>(INT32_MAX)) {
            return false;
        }
    }
    // One image buffer of the sample size for every sample.
    const SharedPtr<BytesBuffer> pixels = MakeShared<BytesBuffer>(static_cast<int32_t>(imageBytes));
    // The size was narrowed to int32_t for the allocation, so the real length is compared with the
    // 64-bit value. A size of 4294967396 would be narrowed to 100, and 100 differs from it, so the
    // fill fails instead of copying past the buffer.
    if (!pixels || !pixels->IsInstanced() || static_cast<uint64_t>(pixels->GetLength()) != imageBytes) {
        return false;
    }

    // RowColumn takes rows first, so height comes before width.
    const RowColumn shape{jobData.recipe.height, jobData.recipe.width};
    const BankPhotometry photometry{jobData.recipe.gain, jobData.recipe.gainIncreasing, jobData.recipe.exposureTime};
    // An open fill holds the jobs store's writer, so an earlier one is given up before a new one
    // is asked for.
    if (bankFill) {
        bankFill->Abandon();
    }
    bankFill = jobStorage->FillBank(bankIndex, sensorAnchor, shape, photometry,
                                    jobData.recipe.focusingDistance);
    if (!bankFill) {
        return false;
    }
    const DefaultJobOptions& options = jobData.jobOptions;
    // The first refused value ends the fill. Inputs and labels go in as begin and end pointers, so
    // an empty list is an empty range.
    if (!bankFill->SetUnclassifiedName(options.unclassifiedName) || !bankFill->SetUnknownName(options.unknownName) ||
        !bankFill->SetAssertionDelayInMs(options.assertionDelay) || !bankFill->SetName(jobData.name) ||
        !bankFill->SetInputs(options.inputs.data(), options.inputs.data() + options.inputs.size()) ||
        !bankFill->SetLabels(options.labels.data(), options.labels.data() + options.labels.size())) {
        return false;
    }

    const uint64_t width = jobData.imageWidth;
    const uint64_t height = jobData.imageHeight;
    // Sample k goes with labelIds[k]. Entry names use the bank number written in the package, not
    // the destination: a job saved as bank 3 and applied to bank 7 reads the entries of bank 3 and
    // fills bank 7.
    for (size_t k = 0; k < jobData.labelIds.size(); ++k) {
        const SharedPtr<ZipArchive::ZipArchiveEntry> entry =
            package->FindEntry(JobPackage::SampleEntryName(jobData.bank, k).c_str());
        // The size must match exactly, because the buffer is shared by all samples: a shorter
        // entry would leave pixels of the sample before it in the rest.
        if (!entry || entry->uncompressedSize != imageBytes || package->ExtractEntry(entry, *pixels) != ResultOk) {
            return false;
        }
        const uint8_t* source = pixels->UnderlyingBuffer();
        // The lambda reads through source from that shared buffer, so what it sees is this sample
        // only until the next turn extracts over it.
        const uint64_t id = bankFill->AddSample(
            static_cast<int32_t>(jobData.labelIds[k]), trainAnchor, height, width, [source, width, height](ImageHandler& image) {
                RawView view;
                ImageHandler::GetRawView(view, image);
                // Package rows are packed, image rows lie pitch apart, so they are copied one by
                // one. With a width of 640 and a pitch of 704, row 2 is read at offset 1280 and
                // written at offset 1408.
                for (uint64_t row = 0; row < height && view.firstPixel != nullptr; ++row) {
                    std::memcpy(view.firstPixel + static_cast<int64_t>(row) * view.pitch, source + row * width, width);
                }
            });
        // All bits set is the id that stands for a refused sample; one such sample fails the whole
        // fill.
        if (id == ~uint64_t{0}) {
            return false;
        }
    }
    return true;
}

void ApplyJobWorkItem::taskFinalStateReached(PromiseBase& promise) {
    // The reference keeps the item alive while the handler runs. None can be had once destruction
    // has begun, and the destructor waits for the task itself, so there is nothing left to do.
    SharedPtr<ApplyJobWorkItem> self = SharedPtr<ApplyJobWorkItem>::FromObject(this);
    if (!self) {
        return;
    }
    SafeObjectLock lock(*this);
    // Acts only for the task that is still the current one. A notification from another promise,
    // or one arriving after the item became final, changes nothing.
    if (!fillTask || static_cast<PromiseBase*>(fillTask.Get()) != &promise || IsInFinalState()) {
        return;
    }
    // The member is emptied before anything else, so that neither TryCancel nor the destructor
    // later cancels or waits for the task whose handler this is.
    SharedPtr<FillTask> ended = static_cast<SharedPtr<FillTask>&&>(fillTask);
    fillTask = SharedPtr<FillTask>();
    bool filled = false;
    ThreadPoolWorkItemState::scope endedState = ThreadPoolWorkItemState::NotStarted;
    endedState = ended->ReadState().state;
    // The outcome is read only from a completed task; otherwise filled stays false and the apply
    // fails below.
    if (endedState == ThreadPoolWorkItemState::Completed) {
        SafeObjectLock taskLock(*ended);
        ended->GetResult(filled);
    }
    Retire(ended);
    // Tested before the outcome, so a fill that finished well after a cancel was requested still
    // ends as Cancelled and no training starts.
    if (state == AState::CancellationPending) {
        Settle(lock, AState::Cancelled);
        return;
    }
    if (endedState != ThreadPoolWorkItemState::Completed || !filled || !bankFill) {
        LogPrint("ApplyJobWorkItem: bank %llu cannot be filled from the package; it keeps what it held",
                 static_cast<unsigned long long>(bankIndex));
        Settle(lock, AState::Failed);
        return;
    }
    // A bank fill whose labels or shape do not read back is a store failure.
    std::vector<JobLabel> labels;
    RowColumn shape;
    if (!bankFill->GetLabels(labels) || !bankFill->GetShape(shape)) {
        Settle(lock, AState::Failed);
        return;
    }
    SharedPtr<TrainWorkingItem> trainer = MakeShared<TrainWorkingItem>();
    if (!trainer) {
        Settle(lock, AState::Failed);
        return;
    }
    trainer->finalStateDelegate.Subscribe(trainFinalStateDelegate);
    uint64_t enqueued = 0;
    // The training gets iterators into bankFill's samples, so the fill must stay open and
    // unchanged until trainFinalState has run.
    if (!trainer->TryStart(supervisor, threadPool, shape, bankFill->BeginSamplesModifier(),
                           bankFill->EndSamplesModifier(), labels.begin(), labels.end(), ReservedArea::TrainParams(),
                           enqueued)) {
        trainer->finalStateDelegate.Unsubscribe(trainFinalStateDelegate);
        LogPrint("ApplyJobWorkItem: bank %llu cannot be trained (fewer than two labels among its samples, or a "
                 "label it does not have); it keeps what it held",
                 static_cast<unsigned long long>(bankIndex));
        Settle(lock, AState::Failed);
        return;
    }
    // Set after the start but still under the lock, so a training that ends quickly on a worker
    // waits in trainFinalState and then finds itself here.
    training = trainer;
}

// Uses the same guards as taskFinalStateReached: a reference to the item, the current training
// only, and no action once the item is final.
void ApplyJobWorkItem::trainFinalState(PromiseBase& promise) {
    SharedPtr<ApplyJobWorkItem> self = SharedPtr<ApplyJobWorkItem>::FromObject(this);
    if (!self) {
        return;
    }
    SafeObjectLock lock(*this);
    if (!training || static_cast<PromiseBase*>(training.Get()) != &promise || IsInFinalState()) {
        return;
    }
    SharedPtr<TrainWorkingItem> ended = static_cast<SharedPtr<TrainWorkingItem>&&>(training);
    training = SharedPtr<TrainWorkingItem>();
    const TrainingWorkItemState::scope trained = ended->ReadState();
    const SharedPtr<ModelParameters> model = ended->ReadResult();
    Retire(ended);
    // The last point at which a pending cancel takes effect. The commit below runs under the same
    // hold of the lock, so the bank is either untouched or fully replaced.
    if (state == AState::CancellationPending) {
        Settle(lock, AState::Cancelled);
        return;
    }
    if (trained != TrainingWorkItemState::Trained || !model) {
        LogPrint("ApplyJobWorkItem: the training of bank %llu gave no model; the bank keeps what it held",
                 static_cast<unsigned long long>(bankIndex));
        Settle(lock, AState::Failed);
        return;
    }
    const AState::scope stored = StoreAndCommit(model);
    if (stored != AState::Completed) {
        LogPrint("ApplyJobWorkItem: bank %llu is not committed; it keeps what it held",
                 static_cast<unsigned long long>(bankIndex));
    }
    Settle(lock, stored);
}

// Called with the lock held. On failure bankFill is left set, and Settle abandons it.
AState::scope ApplyJobWorkItem::StoreAndCommit(const SharedPtr<ModelParameters>& model) {
    if (!bankFill || !bankFill->SetChain(*model)) {
        return AState::Failed;
    }
    // A refused commit (another token owns the store, or the flush failed)
    // leaves the destination bank as it was.
    const SharedPtr<Bank> committed = bankFill->Commit(configurationToken);
    if (!committed) {
        return AState::Failed;
    }
    // Emptied without Abandon, so that Settle finds no fill and leaves the committed one alone.
    bankFill = SharedPtr<BankFill>();
    // The committed bank holds what the fill held, under the same
    // environment: its check answers as the fill's would.
    RunningDeviceStateSnapshot snapshot;
    snapshot.bankId = bankIndex;
    snapshot.bank = committed;
    const SharedPtr<Environment> environment = jobStorage->GetEnvironment();
    // The bank is already committed here, so a missing environment only marks the snapshot
    // NotConfigured; the apply still counts as Completed.
    if (!environment) {
        snapshot.jobState = NotConfigured;
    } else {
        // The cast gives null when there is no running state or it is of another kind; the site
        // then gets an empty output token.
        const auto* running = dynamic_cast<RunningDeviceState*>(jobStorage->runningState.Get());
        const RunningJobSite site{supervisor, &jobStorage->DefaultsUnsafe(),
                                  running != nullptr ? running->OutputToken() : SharedPtr<OwnerToken>()};
        snapshot.jobState = LoadRunningJob(site, *committed, environment, nullptr);
    }
    result = snapshot;
    return AState::Completed;
}

// True means the item is cancelled now. False means the current part is already under way: the
// state becomes CancellationPending, and that part's handler settles the item as Cancelled when it
// ends.
bool ApplyJobWorkItem::TryCancel() {
    // Nothing has been taken yet, so there is no token or fill to give back.
    if (state == AState::NotStarted) {
        state = AState::Cancelled;
        return true;
    }
    if (fillTask) {
        if (!CancelAndWithdraw(*fillTask, taskFinalStateReachedDelegate)) {
            state = AState::CancellationPending;
            return false;
        }
        Retire(fillTask);
        fillTask = SharedPtr<FillTask>();
    } else if (training) {
        if (!CancelAndWithdraw(*training, trainFinalStateDelegate)) {
            state = AState::CancellationPending;
            return false;
        }
        Retire(training);
        training = SharedPtr<TrainWorkingItem>();
    } else {
        // A running item has a fill or a training whenever the lock is free, because the handlers
        // go from one to the other, or settle, under a single hold. Having neither breaks that
        // rule.
        RaiseConditionViolation("false", apply_job_work_item::ApplyJobModule, __LINE__);
    }
    // Taken out of the pool's queue: nothing more runs. The promise's cancel
    // entry notifies with the lock held, so the job store is given back here.
    if (bankFill) {
        bankFill->Abandon();
        bankFill = SharedPtr<BankFill>();
    }
    if (ownerToken && jobStorage) {
        ownerToken->Release(SharedPtr<IOwningInitiziator>(jobStorage));
    }
    ownerToken = SharedPtr<OwnerToken>();
    configurationToken = SharedPtr<OwnerToken>();
    state = AState::Cancelled;
    return true;
}

// Called with the lock held, which is passed on to the promise for the announcement. A handler
// must return right after it.
void ApplyJobWorkItem::Settle(SafeObjectLock& lock, AState::scope finalState) {
    lock.PassOn();
    // A bank fill that is not committed is given up now, so that the jobs
    // store's writer is free once the work item is final.
    if (bankFill) {
        bankFill->Abandon();
        bankFill = SharedPtr<BankFill>();
    }
    fillTask = SharedPtr<FillTask>();
    training = SharedPtr<TrainWorkingItem>();
    // Moved to a local so that the reference is dropped only on return, after Notify. Dropping the
    // last one stops the pool and waits for its workers, which may need this item's lock.
    SharedPtr<ThreadPool> pool = static_cast<SharedPtr<ThreadPool>&&>(threadPool);
    SharedPtr<OwnerToken> token = static_cast<SharedPtr<OwnerToken>&&>(ownerToken);
    configurationToken = SharedPtr<OwnerToken>();
    // The job store is given back before the final state is announced, so
    // that whoever sees the work item final finds the store free.
    if (token && jobStorage) {
        token->Release(SharedPtr<IOwningInitiziator>(jobStorage));
    }
    // Set before Notify, so that subscribers told of the end read the final state.
    state = finalState;
    LockState();
    Notify();
}

}  // namespace ORK710_NS
