// The configuration interface's package methods: the session's one package
// transfer (an upload or a download), held in the pending work item from its
// start until the session closes, and driven a stage at a time. The work
// items do the work and run their stages on the interface's general pool;
// these methods check the session and the step, queue the stages and wait
// for them with the object lock released.
#include "ConfigurationInterface.hpp"

#include "ConfigurationModule.hpp"
#include "DomDocument.hpp"
#include "PackageWorkItems.hpp"

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::BytesBuffer;
using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::PromiseWaitResult;

namespace configuration_package_methods {
namespace {

constexpr int32_t TimedOut = 15;
constexpr int32_t NoOutcome = 128;

// A stage's settled state as a result's outcome.
int32_t StageOutcome(PackageWorkItemStageState::scope stage) {
    switch (stage) {
    case PackageWorkItemStageState::Succeeded:
        return 0;
    case PackageWorkItemStageState::Failed:
        return 1;
    case PackageWorkItemStageState::Cancelled:
        return 2;
    default:
        return NoOutcome;
    }
}

// Object lock held: the session's transfer of kind Item into item. Done, or
// the code of the refusal (no session, no transfer, another kind of item).
template <class Item>
int32_t OpenTransfer(ConfigurationInterface& self, SharedPtr<Item>& item) ZIDUD_REQUIRES(self) {
    if (!self.IsSessionOpen()) {
        return HierarchicalConfigurator::NoSession;
    }
    if (!self.HasPendingWorkItem()) {
        return HierarchicalConfigurator::Refused;
    }
    item = self.PendingWorkItem().template DynamicCast<Item>();
    return item ? HierarchicalConfigurator::Done : HierarchicalConfigurator::Busy;
}

// A Start method's step on the session's transfer of kind Item: Done when
// step (under the object lock) queued its stage, Refused when the transfer
// refused it, or the opening's refusal.
template <class Item, class Step>
int32_t OnTransfer(ConfigurationInterface& self, Step step) ZIDUD_REQUIRES(self) {
    SharedPtr<Item> item;
    if (const int32_t code = OpenTransfer(self, item); code != HierarchicalConfigurator::Done) {
        return code;
    }
    return step(*item) ? HierarchicalConfigurator::Done : HierarchicalConfigurator::Refused;
}

// The wait of the Finalize and Stop methods, without the object lock: Done
// when the promise resolved, 15 on the time-out, 2 when the session wait
// token ended it. A time-out below -1 does not wait: an unfinished promise
// then answers as an ended wait token would.
int32_t Await(ConfigurationInterface& self, VivedOzuzoveDezezazudNs::PromiseBase& promise, int32_t timeoutMs) {
    const bool noWait = timeoutMs < -1;
    const PromiseWaitResult waited = HierarchicalConfigurator::AwaitItem(
        promise, noWait ? 0L : ConfigurationInterface::FinalizeWaitUs(timeoutMs), self.SessionWaitToken().Get(),
        &self);
    if (waited == PromiseWaitResult::Fail) {
        RaiseConditionViolation("waitResult != PromiseWaitResult::Fail", ConfigurationModule, __LINE__);
    }
    if (waited == PromiseWaitResult::Resolved) {
        return HierarchicalConfigurator::Done;
    }
    return waited == PromiseWaitResult::TimeOut && !noWait ? TimedOut : HierarchicalConfigurator::Refused;
}

// A Start method that claims the device's package slot for a new transfer
// of kind Item and keeps it as the session's pending item.
template <class Item>
int32_t StartTransfer(ConfigurationInterface& self, const SharedPtr<Supervisor>& root) ZIDUD_REQUIRES(self) {
    if (!self.IsSessionOpen()) {
        return HierarchicalConfigurator::NoSession;
    }
    if (self.HasPendingWorkItem()) {
        return HierarchicalConfigurator::Busy;
    }
    const SharedPtr<ThreadPool> pool = self.GeneralPool();
    SharedPtr<Item> item = MakeShared<Item>();
    // Register takes the Supervisor's mutex and object lock inside the
    // item's; it is refused while another transfer holds the device's slot.
    if (!root || !pool || !item || !item->Register(*root, pool)) {
        return HierarchicalConfigurator::Refused;
    }
    if (!self.SetPendingWorkItem(SharedPtr<CancellablePromiseBase>(item), HierarchicalConfigurator::StopAtSessionEnd)) {
        (void)item->Cancel();
        return HierarchicalConfigurator::Busy;
    }
    return HierarchicalConfigurator::Done;
}

// Stop: cancellation requested, then the transfer awaited without limit.
template <class Item>
int32_t StopTransfer(ConfigurationInterface& self) ZIDUD_EXCLUDES(self) {
    SharedPtr<Item> item;
    {
        VivedOzuzoveDezezazudNs::SafeObjectLock lock(self);
        if (const int32_t code = OpenTransfer(self, item); code != HierarchicalConfigurator::Done) {
            return code;
        }
    }
    (void)item->Cancel();
    const PromiseWaitResult waited = HierarchicalConfigurator::AwaitItem(*item, -1, self.SessionWaitToken().Get(), &self);
    if (waited == PromiseWaitResult::Fail || waited == PromiseWaitResult::TimeOut) {
        RaiseConditionViolation("waitResult != PromiseWaitResult::Fail && waitResult != PromiseWaitResult::TimeOut",
                                ConfigurationModule, __LINE__);
    }
    return waited == PromiseWaitResult::Resolved ? HierarchicalConfigurator::Done : HierarchicalConfigurator::Refused;
}

// FinalizeUploadPackage and FinalizeDownloadPackage: the transfer awaited,
// its final state mapped to the outcome (completed 0, failed 1, cancelled 2).
template <class Item>
ConfigurationInterface::PackageStateResult FinalizeTransfer(ConfigurationInterface& self, int32_t timeoutMs)
    ZIDUD_EXCLUDES(self) {
    ConfigurationInterface::PackageStateResult result;
    SharedPtr<Item> item;
    {
        VivedOzuzoveDezezazudNs::SafeObjectLock lock(self);
        result.returnType = OpenTransfer(self, item);
        if (result.returnType != HierarchicalConfigurator::Done) {
            return result;
        }
    }
    result.returnType = Await(self, *item, timeoutMs);
    if (result.returnType != HierarchicalConfigurator::Done) {
        return result;
    }
    typename Item::State state;
    {
        VivedOzuzoveDezezazudNs::SafeObjectLock lock(*item);
        item->GetState(state);
    }
    using States = typename Item::State;
    result.state = state == States::Completed ? 0 : state == States::Failed ? 1 : state == States::Cancelled ? 2 : NoOutcome;
    return result;
}

// The Finalize of one stage: source is taken from the session's transfer
// under the object lock, awaited without it, and its settled state mapped.
template <class Item, class Result, class Take, class Fill>
Result FinalizeStage(ConfigurationInterface& self, int32_t timeoutMs, Result result, Take take, Fill fill)
    ZIDUD_EXCLUDES(self) {
    SharedPtr<Item> item;
    decltype(take(*item)) source;
    {
        VivedOzuzoveDezezazudNs::SafeObjectLock lock(self);
        result.returnType = OpenTransfer(self, item);
        if (result.returnType != HierarchicalConfigurator::Done) {
            return result;
        }
        source = take(*item);
        if (!source) {
            result.returnType = HierarchicalConfigurator::Refused;
            return result;
        }
    }
    result.returnType = Await(self, *source, timeoutMs);
    if (result.returnType != HierarchicalConfigurator::Done) {
        return result;
    }
    VivedOzuzoveDezezazudNs::SafeObjectLock lock(*source);
    result.state = StageOutcome(source->value);
    if (source->value == PackageWorkItemStageState::Succeeded) {
        fill(*source, result);
    }
    return result;
}

SharedPtr<BytesBuffer> EmptyBuffer() { return MakeShared<BytesBuffer>(); }

}  // namespace
}  // namespace configuration_package_methods

// ---- upload ----

int32_t ConfigurationInterface::StartUploadPackage() {
    SafeObjectLock lock(*this);
    return configuration_package_methods::StartTransfer<UploadPackageWorkItem>(*this, supervisor);
}

int32_t ConfigurationInterface::StartUploadManifest(const SharedPtr<BytesBuffer>& manifest) {
    SafeObjectLock lock(*this);
    return configuration_package_methods::OnTransfer<UploadPackageWorkItem>(
        *this, [&manifest](UploadPackageWorkItem& item) {
            // A text that is not XML is refused before the transfer is touched,
            // so that a corrected manifest may follow.
            const SharedPtr<IDomDocument> document =
                manifest ? DomDocument::CreateFromBuffer(manifest) : SharedPtr<IDomDocument>();
            const SharedPtr<IDomNode> root = document ? document->GetRoot() : SharedPtr<IDomNode>();
            return root && item.StartPrepare(root);
        });
}

ConfigurationInterface::UploadManifestResult ConfigurationInterface::FinalizeUploadManifest(int32_t timeoutMs) {
    return configuration_package_methods::FinalizeStage<UploadPackageWorkItem>(
        *this, timeoutMs, UploadManifestResult{}, [](UploadPackageWorkItem& item) { return item.GetPrepareSource(); },
        [](UploadPackageWorkItem::PrepareSource& source, UploadManifestResult& result) {
            result.capsuleIds = source.result.capsuleIds;
        });
}

int32_t ConfigurationInterface::StartUploadCapsule(const std::string& capsuleId, const SharedPtr<BytesBuffer>& bytes) {
    SafeObjectLock lock(*this);
    return configuration_package_methods::OnTransfer<UploadPackageWorkItem>(
        *this, [&](UploadPackageWorkItem& item) { return item.StartCapsuleUpload(capsuleId, bytes); });
}

ConfigurationInterface::PackageStateResult ConfigurationInterface::FinalizeUploadCapsule(const std::string& capsuleId,
                                                                                         int32_t timeoutMs) {
    return configuration_package_methods::FinalizeStage<UploadPackageWorkItem>(
        *this, timeoutMs, PackageStateResult{},
        [&capsuleId](UploadPackageWorkItem& item) { return item.GetCapsuleSource(capsuleId); },
        [](UploadPackageWorkItem::StageSource&, PackageStateResult&) {});
}

int32_t ConfigurationInterface::StartCommit() {
    SafeObjectLock lock(*this);
    return configuration_package_methods::OnTransfer<UploadPackageWorkItem>(
        *this, [](UploadPackageWorkItem& item) { return item.StartCommit(); });
}

ConfigurationInterface::PackageStateResult ConfigurationInterface::FinalizeCommit(int32_t timeoutMs) {
    return configuration_package_methods::FinalizeStage<UploadPackageWorkItem>(
        *this, timeoutMs, PackageStateResult{}, [](UploadPackageWorkItem& item) { return item.GetCommitSource(); },
        [](UploadPackageWorkItem::StageSource&, PackageStateResult&) {});
}

int32_t ConfigurationInterface::StopUploadPackage() {
    return configuration_package_methods::StopTransfer<UploadPackageWorkItem>(*this);
}

ConfigurationInterface::PackageStateResult ConfigurationInterface::FinalizeUploadPackage(int32_t timeoutMs) {
    return configuration_package_methods::FinalizeTransfer<UploadPackageWorkItem>(*this, timeoutMs);
}

// ---- download ----

int32_t ConfigurationInterface::StartDownloadPackage() {
    SafeObjectLock lock(*this);
    return configuration_package_methods::StartTransfer<DownloadPackageWorkItem>(*this, supervisor);
}

int32_t ConfigurationInterface::StartDownloadManifest() {
    SafeObjectLock lock(*this);
    return configuration_package_methods::OnTransfer<DownloadPackageWorkItem>(
        *this, [](DownloadPackageWorkItem& item) { return item.StartPrepare(); });
}

ConfigurationInterface::DownloadManifestResult ConfigurationInterface::FinalizeDownloadManifest(int32_t timeoutMs) {
    DownloadManifestResult result = configuration_package_methods::FinalizeStage<DownloadPackageWorkItem>(
        *this, timeoutMs, DownloadManifestResult{},
        [](DownloadPackageWorkItem& item) { return item.GetPrepareSource(); },
        [](DownloadPackageWorkItem::PrepareSource& source, DownloadManifestResult& out) {
            // The manifest as XML text with its declaration, written from a
            // document made around the prepared root.
            const SharedPtr<IDomDocument> document =
                source.result.manifestRoot ? DomDocument::CreateWithRoot(source.result.manifestRoot)
                                           : SharedPtr<IDomDocument>();
            if (document) {
                out.manifestInstance = document->ToBuffer();
                out.capsuleIds = source.result.capsuleIds;
            }
        });
    if (!result.manifestInstance) {
        result.manifestInstance = configuration_package_methods::EmptyBuffer();
    }
    return result;
}

int32_t ConfigurationInterface::StartDownloadCapsule(const std::string& capsuleId) {
    SafeObjectLock lock(*this);
    return configuration_package_methods::OnTransfer<DownloadPackageWorkItem>(
        *this, [&capsuleId](DownloadPackageWorkItem& item) { return item.StartCapsuleDownload(capsuleId); });
}

ConfigurationInterface::DownloadCapsuleResult ConfigurationInterface::FinalizeDownloadCapsule(
    const std::string& capsuleId, int32_t timeoutMs) {
    DownloadCapsuleResult result = configuration_package_methods::FinalizeStage<DownloadPackageWorkItem>(
        *this, timeoutMs, DownloadCapsuleResult{},
        [&capsuleId](DownloadPackageWorkItem& item) { return item.GetCapsuleSource(capsuleId); },
        // The helper's buffer itself, shared with the transfer: not copied.
        [](DownloadPackageWorkItem::CapsuleSource& source, DownloadCapsuleResult& out) {
            out.capsuleInstance = source.result.bytes;
        });
    if (!result.capsuleInstance) {
        result.capsuleInstance = configuration_package_methods::EmptyBuffer();
    }
    return result;
}

int32_t ConfigurationInterface::StopDownloadPackage() {
    return configuration_package_methods::StopTransfer<DownloadPackageWorkItem>(*this);
}

ConfigurationInterface::PackageStateResult ConfigurationInterface::FinalizeDownloadPackage(int32_t timeoutMs) {
    return configuration_package_methods::FinalizeTransfer<DownloadPackageWorkItem>(*this, timeoutMs);
}

}  // namespace ORK710_NS
