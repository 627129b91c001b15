// The package upload's state machine: registration in the Supervisor's
// package slot, the prepare, capsule and commit stages, their end handlers on
// the pool threads, cancellation and the clean-up at a final state.
#include <utility>

#include "LogPrint.h"
#include "PackageWorkItems.hpp"
#include "Supervisor.hpp"

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::BytesBuffer;

namespace upload_package_work_item {
namespace {

constexpr const char* UploadWorkItemModule = "zulapp/packages/UploadPackageWorkItem";

uint64_t SizeOf(const SharedPtr<BytesBuffer>& bytes) {
    return bytes && bytes->Count() > 0 ? static_cast<uint64_t>(bytes->Count()) : 0;
}

}  // namespace
}  // namespace upload_package_work_item

UploadPackageWorkItem::UploadPackageWorkItem() noexcept = default;

UploadPackageWorkItem::~UploadPackageWorkItem() {
    if (IsInstanced()) {
        DisposeForDestruction();
    }
}

// ---- the promise part ----

void UploadPackageWorkItem::Notify() {
    // Taken out before the base class notifies, so the settlements work on a local copy and a
    // later call cannot deliver them twice.
    Released later = std::exchange(released, Released{});
    VivedOzuzoveDezezazudNs::Promise<State>::Notify();
    SettleAndDrop(later);
}

// Delivers what was gathered in released. The sources are settled first and the pool and the
// Supervisor are let go last, so if these are the last references, the objects go after the
// sources have their answer.
void UploadPackageWorkItem::SettleAndDrop(Released& later) {
    // A source settled already (it cannot be, but a second settle is harmless) keeps its state.
    for (Settlement& settlement : later.settlements) {
        // A settlement built by the methods here carries either prepareSource or source, and the
        // other stays null. The capsule ids travel only with a successful prepare.
        if (settlement.prepareSource) {
            if (settlement.state == PackageWorkItemStageState::Succeeded) {
                (void)settlement.prepareSource->MarkResolved(settlement.state, settlement.result);
            } else {
                (void)settlement.prepareSource->MarkResolved(settlement.state);
            }
        }
        if (settlement.source) {
            (void)settlement.source->MarkResolved(settlement.state);
        }
    }
    later.settlements.clear();
    later.pool.Reset();
    later.supervisor.Reset();
}

// Must be called with the lock held. The list is taken under the lock, but the sources are settled
// after Unlock, so whatever a settled source sets off does not run while this item is locked.
void UploadPackageWorkItem::UnlockAndSettle() {
    Released later = std::exchange(released, Released{});
    Unlock();
    SettleAndDrop(later);
}

// Only queues the answer; UnlockAndSettle or Notify delivers it. The caller holds the lock, and a
// null source is skipped on delivery.
void UploadPackageWorkItem::AddSettlement(const SharedPtr<StageSource>& source, StageState stageState) {
    Settlement settlement;
    settlement.source = source;
    settlement.state = stageState;
    released.settlements.push_back(std::move(settlement));
}

// Drops the helpers but keeps the entries, so GetCapsuleSource still finds a capsule's source at a
// final state. The Supervisor and pool references go through released, so SettleAndDrop lets them
// go later and not this method.
void UploadPackageWorkItem::CleanUp() {
    for (auto& capsule : capsules) {
        capsule.second.helper.Reset();
    }
    keptCapsules.clear();
    stagedFirmware.clear();
    ReleasePackageSlot(released.supervisor, released.pool);
}

// ---- the service's operations ----

bool UploadPackageWorkItem::StartPrepare(const SharedPtr<IDomNode>& manifestRoot) {
    SafeObjectLock lock(*this);
    if (state != UploadPackageState::Preparing || prepareStage.IsStarted() || !manifestRoot) {
        return false;
    }
    SharedPtr<PrepareStage> item = MakeShared<PrepareStage>(&prepareFunctionDelegate);
    if (!item) {
        return false;
    }
    // Filled in before StartStage, because a pool thread may run prepareFunction before that call
    // returns.
    item->context.manifestRoot = manifestRoot;
    return StartStage(prepareStage, item, item->resultContextStateDelegate, prepareInFinalStateDelegate, *threadPool);
}

// Answers false and leaves the counters as they were when the upload cannot start. After a refusal
// for the limit the caller may try again once another capsule has ended, since heldBytes is lower
// by then.
bool UploadPackageWorkItem::StartCapsuleUpload(const std::string& capsuleId, const SharedPtr<BytesBuffer>& bytes) {
    SafeObjectLock lock(*this);
    if (state != UploadPackageState::Uploading || !bytes || bytes->Count() < 0) {
        return false;
    }
    const auto found = capsules.find(capsuleId);
    if (found == capsules.end() || found->second.stage.IsStarted()) {
        return false;
    }
    // The bytes stay in memory until the stage item is released: a capsule
    // that would pass the limit waits until earlier ones have ended.
    const uint64_t size = upload_package_work_item::SizeOf(bytes);
    const uint64_t limit = supervisor->data.packageBytesLimit;
    // Written without heldBytes + size, which could wrap. The first test keeps limit - size from
    // going below zero. With a limit of 100 and 70 held, 30 more bytes pass (70 > 70 is false) and
    // 40 do not (70 > 60).
    if (size > limit || heldBytes > limit - size) {
        return false;
    }
    SharedPtr<UploadStage> item = MakeShared<UploadStage>(&uploadFunctionDelegate);
    if (!item) {
        return false;
    }
    // The stage points into capsules, so an entry must stay in place while its stage runs. CleanUp
    // resets the helpers and leaves the map itself alone.
    item->context.entry = &found->second;
    item->context.bytes = bytes;
    // Counted before the stage can end.
    ++runningCount;
    heldBytes += size;
    if (!StartStage(found->second.stage, item, item->resultContextStateDelegate, uploadInFinalStateDelegate,
                    *threadPool)) {
        --runningCount;
        heldBytes -= size;
        return false;
    }
    return true;
}

bool UploadPackageWorkItem::StartCommit() {
    SafeObjectLock lock(*this);
    if (state != UploadPackageState::Uploaded || commitStage.IsStarted()) {
        return false;
    }
    SharedPtr<CommitStage> item = MakeShared<CommitStage>(&commitFunctionDelegate);
    return item && StartStage(commitStage, item, item->resultDelegate, commitInFinalStateDelegate, *threadPool);
}

SharedPtr<UploadPackageWorkItem::PrepareSource> UploadPackageWorkItem::GetPrepareSource() {
    SafeObjectLock lock(*this);
    return prepareStage.source;
}

SharedPtr<UploadPackageWorkItem::StageSource> UploadPackageWorkItem::GetCapsuleSource(const std::string& capsuleId) {
    SafeObjectLock lock(*this);
    const auto found = capsules.find(capsuleId);
    return found != capsules.end() ? found->second.stage.source : SharedPtr<StageSource>();
}

SharedPtr<UploadPackageWorkItem::StageSource> UploadPackageWorkItem::GetCommitSource() {
    SafeObjectLock lock(*this);
    return commitStage.source;
}

UploadPackageWorkItem::Counters UploadPackageWorkItem::GetCounters() {
    SafeObjectLock lock(*this);
    return Counters{transferredCount, failedCount, runningCount, heldBytes};
}

// Keeps the image under its device, one image per device: a second one for the same device fails
// and leaves the first in place. Cancellation is tested first, so the caller can tell it from a
// failure.
UploadPackageResult::scope UploadPackageWorkItem::StageFirmware(HalNs::IFirmwareManager& device,
                                                                const SharedPtr<BytesBuffer>& image) {
    SafeObjectLock lock(*this);
    if (state == UploadPackageState::CancellationPending) {
        return UploadPackageResult::Cancelled;
    }
    if (state != UploadPackageState::Uploading || !image || !stagedFirmware.emplace(&device, image).second) {
        return UploadPackageResult::Failed;
    }
    return UploadPackageResult::Done;
}

// ---- cancellation ----

bool UploadPackageWorkItem::TryCancel() {
    // Expects the lock to be held: it is not taken here, and the settlements are merely queued.
    // False means that a running stage still has to end and that its handler finishes the
    // cancellation. True comes both for an item cancelled here and for a commit that runs on.
    switch (state) {
    case UploadPackageState::NotStarted:
        break;
    case UploadPackageState::Preparing:
        if (prepareStage.IsRunning()) {
            PrepareStage& item = *prepareStage.item;
            if (!CancelStage(item, item.resultContextStateDelegate, prepareInFinalStateDelegate)) {
                // Running: its end handler finishes the cancellation.
                state = UploadPackageState::CancellationPending;
                return false;
            }
            Settlement settlement;
            // The stage was cancelled before it ran, so it is ended here and not in
            // prepareInFinalState. The settlement is built by hand because AddSettlement takes no
            // PrepareSource.
            settlement.prepareSource = EndStage(prepareStage, *supervisor);
            settlement.state = PackageWorkItemStageState::Cancelled;
            released.settlements.push_back(std::move(settlement));
        }
        break;
    case UploadPackageState::Uploading:
        // Queued capsule stages end now; running ones are asked to stop and
        // the last of them to end finishes the cancellation.
        for (auto& capsule : capsules) {
            CapsuleEntry& entry = capsule.second;
            if (entry.stage.IsRunning() &&
                CancelStage(*entry.stage.item, entry.stage.item->resultContextStateDelegate,
                            uploadInFinalStateDelegate)) {
                // EndCapsuleStage lowers runningCount. With one capsule running and two queued it
                // falls from 3 to 1, and the handler of the one left finishes the cancellation.
                AddSettlement(EndCapsuleStage(entry), PackageWorkItemStageState::Cancelled);
            }
        }
        if (runningCount != 0) {
            state = UploadPackageState::CancellationPending;
            return false;
        }
        break;
    case UploadPackageState::Uploaded:
        if (commitStage.IsRunning()) {
            if (!CancelStage(*commitStage.item, commitStage.item->resultDelegate, commitInFinalStateDelegate)) {
                // A running commit is not interrupted: it decides between
                // Completed and Failed when it ends.
                return true;
            }
            AddSettlement(EndStage(commitStage, *supervisor), PackageWorkItemStageState::Cancelled);
        }
        break;
    default:
        // Cancel answers itself in the other states.
        RaiseConditionViolation("state is not cancellable", upload_package_work_item::UploadWorkItemModule, __LINE__);
        return false;
    }
    // No stage is left running here, which CleanUp needs: uploadFunction calls through the helper
    // without holding the lock.
    state = UploadPackageState::Cancelled;
    CleanUp();
    return true;
}

// ---- the stages ----

SharedPtr<UploadPackageWorkItem::StageSource> UploadPackageWorkItem::EndCapsuleStage(CapsuleEntry& entry) {
    // A stage that is not running gives just its source, so the counters are not lowered twice.
    if (!entry.stage.IsRunning()) {
        return entry.stage.source;
    }
    // Read before EndStage, after which the item and its bytes may be gone.
    const uint64_t size = upload_package_work_item::SizeOf(entry.stage.item->context.bytes);
    --runningCount;
    heldBytes -= size;
    return EndStage(entry.stage, *supervisor);
}

void UploadPackageWorkItem::uploadFunction(UploadStage& stage, WorkItemExecutionResult::scope& executionResult,
                                           UploadWorkItemContext& context, UploadPackageResult::scope& result) {
    // The helper is dropped only after this stage has ended.
    result = context.entry->helper->Upload(context.bytes, stage);
    // Completed even when the upload failed: the outcome is in result, and uploadInFinalState
    // looks at both.
    executionResult = WorkItemExecutionResult::Completed;
}

void UploadPackageWorkItem::prepareInFinalState(
    ThreadPoolWorkItem1WithContext<InternalUploadPackagePrepareResult, PrepareWorkItemContext>&,
    ThreadPoolWorkItemState itemState, PrepareWorkItemContext& context, InternalUploadPackagePrepareResult& result) {
    // Locked by hand: each path below ends in Finish or UnlockAndSettle, and a new path has to do
    // the same.
    Lock();
    Settlement settlement;
    settlement.prepareSource = EndStage(prepareStage, *supervisor);
    // A pending cancellation wins even over a prepare that succeeded, and its helpers are then not
    // taken over.
    if (state == UploadPackageState::CancellationPending) {
        settlement.state = PackageWorkItemStageState::Cancelled;
        released.settlements.push_back(std::move(settlement));
        Finish(UploadPackageState::Cancelled);
        return;
    }
    if (itemState.state != ThreadPoolWorkItemState::Completed || result.code != 0) {
        settlement.state = PackageWorkItemStageState::Failed;
        released.settlements.push_back(std::move(settlement));
        Finish(UploadPackageState::Failed);
        return;
    }
    settlement.state = PackageWorkItemStageState::Succeeded;
    settlement.result.capsuleIds = result.capsuleIds;
    released.settlements.push_back(std::move(settlement));
    if (result.capsuleIds.empty()) {
        // Nothing to install: no upload and no commit follow.
        Finish(UploadPackageState::Completed);
        return;
    }
    for (auto& capsule : context.capsules) {
        capsules[capsule.first].helper = std::move(capsule.second);
    }
    keptCapsules = std::move(context.keptCapsules);
    // Changed before the prepare source is settled, so a waiter that calls StartCapsuleUpload at
    // once finds the state it needs.
    state = UploadPackageState::Uploading;
    UnlockAndSettle();
}

void UploadPackageWorkItem::uploadInFinalState(
    ThreadPoolWorkItem1WithContext<UploadPackageResult::scope, UploadWorkItemContext>&, ThreadPoolWorkItemState itemState,
    UploadWorkItemContext& context, UploadPackageResult::scope& result) {
    Lock();
    CapsuleEntry& entry = *context.entry;
    // Ended first, so runningCount below no longer counts this stage, and 0 means that it was the
    // last.
    const SharedPtr<StageSource> source = EndCapsuleStage(entry);
    if (state == UploadPackageState::CancellationPending) {
        AddSettlement(source, PackageWorkItemStageState::Cancelled);
        if (runningCount == 0) {
            Finish(UploadPackageState::Cancelled);
        } else {
            UnlockAndSettle();
        }
        return;
    }
    if (itemState.state == ThreadPoolWorkItemState::Completed && result == UploadPackageResult::Done) {
        entry.helper.Reset();
        ++transferredCount;
        AddSettlement(source, PackageWorkItemStageState::Succeeded);
    } else {
        ++failedCount;
        AddSettlement(source, PackageWorkItemStageState::Failed);
    }
    switch (NextAfterCapsule(capsules.size())) {
    case AfterCapsule::AllTransferred:
        // Opens the way for StartCommit, and is set before the capsule's source is settled, as
        // with Uploading after the prepare.
        state = UploadPackageState::Uploaded;
        UnlockAndSettle();
        break;
    case AfterCapsule::Failed:
        Finish(UploadPackageState::Failed);
        break;
    case AfterCapsule::On:
        UnlockAndSettle();
        break;
    }
}

void UploadPackageWorkItem::commitInFinalState(Promise1<ThreadPoolWorkItemState, UploadPackageResult::scope>&,
                                               ThreadPoolWorkItemState itemState, UploadPackageResult::scope& result) {
    Lock();
    // There is no test for CancellationPending here: TryCancel leaves the state alone while a
    // commit runs, so the outcome of the stage decides.
    const SharedPtr<StageSource> source = EndStage(commitStage, *supervisor);
    if (itemState.state == ThreadPoolWorkItemState::Completed && result == UploadPackageResult::Done) {
        AddSettlement(source, PackageWorkItemStageState::Succeeded);
        Finish(UploadPackageState::Completed);
    } else {
        AddSettlement(source, PackageWorkItemStageState::Failed);
        Finish(UploadPackageState::Failed);
    }
}

}  // namespace ORK710_NS
