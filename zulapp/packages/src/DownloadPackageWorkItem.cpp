// The package download's state machine: registration in the Supervisor's
// package slot, the prepare stage and one stage per capsule, their end
// handlers on the pool threads, cancellation and the clean-up at a final
// state. The last capsule downloaded well makes the download Completed.
#include <utility>

#include "LogPrint.h"
#include "PackageWorkItems.hpp"
#include "Supervisor.hpp"

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::BytesBuffer;

namespace download_package_work_item {
namespace {

constexpr const char* DownloadWorkItemModule = "zulapp/packages/DownloadPackageWorkItem";

}  // namespace
}  // namespace download_package_work_item

DownloadPackageWorkItem::DownloadPackageWorkItem() noexcept = default;

DownloadPackageWorkItem::~DownloadPackageWorkItem() {
    if (IsInstanced()) {
        DisposeForDestruction();
    }
}

// ---- the promise part ----

void DownloadPackageWorkItem::Notify() {
    // The collected outcomes are taken out first, and the sources are settled only after the base
    // class has notified, so a waiter on a stage source is released after the work item's own
    // final state is set.
    Released later = std::exchange(released, Released{});
    VivedOzuzoveDezezazudNs::Promise<State>::Notify();
    SettleAndDrop(later);
}

// Settles the stage sources collected under the lock, then drops the references collected with
// them. A prepare result or capsule bytes are passed on only for a stage that succeeded; other
// outcomes carry the state alone.
void DownloadPackageWorkItem::SettleAndDrop(Released& later) {
    // Settling a source twice leaves the first outcome.
    for (const auto& [source, stageState] : later.prepare) {
        if (stageState == PackageWorkItemStageState::Succeeded) {
            (void)source->MarkResolved(stageState, later.prepared);
        } else {
            (void)source->MarkResolved(stageState);
        }
    }
    // The two lists run in parallel: capsuleBytes[i] belongs to capsules[i]. SettleCapsule keeps
    // them level by adding to both, with null bytes for a capsule that did not succeed.
    for (size_t i = 0; i < later.capsules.size(); ++i) {
        const auto& [source, stageState] = later.capsules[i];
        if (stageState == PackageWorkItemStageState::Succeeded) {
            (void)source->MarkResolved(stageState, DownloadPackageDownloadCapsuleResult{later.capsuleBytes[i]});
        } else {
            (void)source->MarkResolved(stageState);
        }
    }
    later = Released{};
}

// For changes that do not end the download. The outcomes are moved to a local while the lock is
// held, so a stage ending on another thread right after Unlock starts a new collection and does
// not mix with this one.
void DownloadPackageWorkItem::UnlockAndSettle() {
    Released later = std::exchange(released, Released{});
    Unlock();
    SettleAndDrop(later);
}

// Only notes the outcome; the source itself is settled later by SettleAndDrop. Needs the lock,
// since released is shared by the end handlers.
void DownloadPackageWorkItem::SettleCapsule(const SharedPtr<CapsuleSource>& source, StageState stageState,
                                            const SharedPtr<BytesBuffer>& bytes) {
    if (source) {
        released.capsules.emplace_back(source, stageState);
        released.capsuleBytes.push_back(bytes);
    }
}

// Drops the helpers but keeps the map entries, so GetCapsuleSource can still find the sources
// after the end. The supervisor and pool fields passed on belong to released, which is emptied
// only when the outcomes are settled.
void DownloadPackageWorkItem::CleanUp() {
    for (auto& capsule : capsules) {
        capsule.second.helper.Reset();
    }
    ReleasePackageSlot(released.supervisor, released.pool);
}

// ---- the service's operations ----

bool DownloadPackageWorkItem::StartPrepare() {
    SafeObjectLock lock(*this);
    // The state stays Preparing while the prepare stage is queued or running, so the second test
    // is what refuses a second start.
    if (state != DownloadPackageState::Preparing || prepareStage.IsStarted()) {
        return false;
    }
    SharedPtr<PrepareStage> item = MakeShared<PrepareStage>(&prepareFunctionDelegate);
    return item &&
           StartStage(prepareStage, item, item->resultContextStateDelegate, prepareInFinalStateDelegate, *threadPool);
}

bool DownloadPackageWorkItem::StartCapsuleDownload(const std::string& capsuleId) {
    SafeObjectLock lock(*this);
    if (state != DownloadPackageState::Downloading) {
        return false;
    }
    const auto found = capsules.find(capsuleId);
    if (found == capsules.end() || found->second.stage.IsStarted()) {
        return false;
    }
    SharedPtr<DownloadStage> item = MakeShared<DownloadStage>(&downloadFunctionDelegate);
    if (!item) {
        return false;
    }
    // The stage keeps a pointer into the map, so the entry must outlive it. Entries are added only
    // in prepareInFinalState, before the state allows a capsule to start, and CleanUp does not
    // erase them.
    item->context.entry = &found->second;
    // Counted before the stage can end.
    ++runningCount;
    if (!StartStage(found->second.stage, item, item->resultContextStateDelegate, downloadInFinalStateDelegate,
                    *threadPool)) {
        // A stage that was not started has no end handler to lower the count; left in, it would
        // keep a later cancellation pending.
        --runningCount;
        return false;
    }
    return true;
}

SharedPtr<DownloadPackageWorkItem::PrepareSource> DownloadPackageWorkItem::GetPrepareSource() {
    SafeObjectLock lock(*this);
    return prepareStage.source;
}

SharedPtr<DownloadPackageWorkItem::CapsuleSource> DownloadPackageWorkItem::GetCapsuleSource(
    const std::string& capsuleId) {
    SafeObjectLock lock(*this);
    const auto found = capsules.find(capsuleId);
    return found != capsules.end() ? found->second.stage.source : SharedPtr<CapsuleSource>();
}

DownloadPackageWorkItem::Counters DownloadPackageWorkItem::GetCounters() {
    // The three counts are read in one hold of the lock. An end handler moves a capsule from
    // running to transferred or failed in one hold too, so it is not seen halfway.
    SafeObjectLock lock(*this);
    return Counters{transferredCount, failedCount, runningCount};
}

// ---- cancellation ----

bool DownloadPackageWorkItem::TryCancel() {
    // Returns true once the cancellation is final, false while a running stage still has to end. A
    // prepare that was not started, or is still queued, is cancelled directly.
    switch (state) {
    case DownloadPackageState::NotStarted:
        break;
    case DownloadPackageState::Preparing:
        if (prepareStage.IsRunning()) {
            PrepareStage& item = *prepareStage.item;
            if (!CancelStage(item, item.resultContextStateDelegate, prepareInFinalStateDelegate)) {
                // Running: its end handler finishes the cancellation.
                state = DownloadPackageState::CancellationPending;
                return false;
            }
            released.prepare.emplace_back(EndStage(prepareStage, *supervisor), PackageWorkItemStageState::Cancelled);
        }
        break;
    case DownloadPackageState::Downloading:
        // Queued capsule stages end now; running ones are asked to stop and
        // the last of them to end finishes the cancellation.
        for (auto& capsule : capsules) {
            // With three stages under way, two queued and one running, the two withdrawn ones
            // lower runningCount from 3 to 1. The state becomes CancellationPending, and the end
            // of the third brings the count to 0 and finishes the cancellation.
            CapsuleEntry& entry = capsule.second;
            if (entry.stage.IsRunning() &&
                CancelStage(*entry.stage.item, entry.stage.item->resultContextStateDelegate,
                            downloadInFinalStateDelegate)) {
                SettleCapsule(EndCapsuleStage(entry), PackageWorkItemStageState::Cancelled);
            }
        }
        if (runningCount != 0) {
            state = DownloadPackageState::CancellationPending;
            return false;
        }
        break;
    default:
        // Cancel answers itself in the other states.
        RaiseConditionViolation("state is not cancellable", download_package_work_item::DownloadWorkItemModule,
                                __LINE__);
        return false;
    }
    state = DownloadPackageState::Cancelled;
    // Reached only when no stage runs any more, as a running download still uses its helper.
    CleanUp();
    return true;
}

// ---- the stages ----

SharedPtr<DownloadPackageWorkItem::CapsuleSource> DownloadPackageWorkItem::EndCapsuleStage(CapsuleEntry& entry) {
    // The test keeps runningCount right if the stage has already been ended: the count goes down
    // once for each stage, and a repeated call just returns the source.
    if (!entry.stage.IsRunning()) {
        return entry.stage.source;
    }
    --runningCount;
    return EndStage(entry.stage, *supervisor);
}

void DownloadPackageWorkItem::downloadFunction(DownloadStage& stage, WorkItemExecutionResult::scope& executionResult,
                                               DownloadWorkItemContext& context,
                                               InternalDownloadPackageDownloadCapsuleResult& result) {
    // The helper is dropped only after this stage has ended.
    result.succeeded = context.entry->helper->Download(result.bytes, stage);
    executionResult = WorkItemExecutionResult::Completed;
}

void DownloadPackageWorkItem::prepareInFinalState(
    ThreadPoolWorkItem1WithContext<InternalDownloadPackagePrepareResult, PrepareWorkItemContext>&,
    ThreadPoolWorkItemState itemState, PrepareWorkItemContext& context, InternalDownloadPackagePrepareResult& result) {
    // Locked by hand, without a guard: each way out has to go through Finish or UnlockAndSettle
    // exactly once.
    Lock();
    const SharedPtr<PrepareSource> source = EndStage(prepareStage, *supervisor);
    // Tested before the result, so a prepare that succeeded after the request is still reported as
    // Cancelled.
    if (state == DownloadPackageState::CancellationPending) {
        released.prepare.emplace_back(source, PackageWorkItemStageState::Cancelled);
        Finish(DownloadPackageState::Cancelled);
        return;
    }
    if (itemState.state != ThreadPoolWorkItemState::Completed || !result.succeeded) {
        released.prepare.emplace_back(source, PackageWorkItemStageState::Failed);
        Finish(DownloadPackageState::Failed);
        return;
    }
    released.prepare.emplace_back(source, PackageWorkItemStageState::Succeeded);
    released.prepared.capsuleIds = result.capsuleIds;
    released.prepared.manifestRoot = result.manifestRoot;
    if (result.capsuleIds.empty()) {
        // Nothing installed: nothing to download, and the package slot is
        // not held until the configuration session ends.
        Finish(DownloadPackageState::Completed);
        return;
    }
    // The helpers move from the stage's context into the shared map before the state becomes
    // Downloading, so a download that is allowed to start finds its helper in place.
    for (auto& capsule : context.capsules) {
        capsules[capsule.first].helper = std::move(capsule.second);
    }
    state = DownloadPackageState::Downloading;
    UnlockAndSettle();
}

void DownloadPackageWorkItem::downloadInFinalState(
    ThreadPoolWorkItem1WithContext<InternalDownloadPackageDownloadCapsuleResult, DownloadWorkItemContext>&,
    ThreadPoolWorkItemState itemState, DownloadWorkItemContext& context,
    InternalDownloadPackageDownloadCapsuleResult& result) {
    Lock();
    CapsuleEntry& entry = *context.entry;
    const SharedPtr<CapsuleSource> source = EndCapsuleStage(entry);
    if (state == DownloadPackageState::CancellationPending) {
        SettleCapsule(source, PackageWorkItemStageState::Cancelled);
        // Other stages may still be running with their helpers; only the last to end may finish,
        // as finishing earlier would settle the download under them.
        if (runningCount == 0) {
            Finish(DownloadPackageState::Cancelled);
        } else {
            UnlockAndSettle();
        }
        return;
    }
    // Success without bytes counts as a failure, so a source settled as Succeeded carries a
    // buffer.
    if (itemState.state == ThreadPoolWorkItemState::Completed && result.succeeded && result.bytes) {
        entry.helper.Reset();
        ++transferredCount;
        SettleCapsule(source, PackageWorkItemStageState::Succeeded, result.bytes);
    } else {
        ++failedCount;
        SettleCapsule(source, PackageWorkItemStageState::Failed);
    }
    // Unlike the upload, the last capsule makes the download final at once.
    switch (NextAfterCapsule(capsules.size())) {
    case AfterCapsule::AllTransferred:
        Finish(DownloadPackageState::Completed);
        break;
    case AfterCapsule::Failed:
        Finish(DownloadPackageState::Failed);
        break;
    case AfterCapsule::On:
        UnlockAndSettle();
        break;
    }
}

}  // namespace ORK710_NS
