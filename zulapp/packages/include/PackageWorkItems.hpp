// The work items that carry a package transfer. The upload runs its prepare
// stage, one stage per capsule and the commit on a thread pool, each through
// the stage pattern of PackageStages.hpp; the download runs a prepare stage
// and one stage per capsule the same way. Each state is a cancellable
// promise the service waits on. Both transfers hold the Supervisor through which the
// job storage and the hardware context are reached.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "CapsuleDescription.hpp"
#include "CapsuleHelpers.hpp"
#include "FirmwareStaging.hpp"
#include "IDomNode.hpp"
#include "InstalledCapsules.hpp"
#include "PackageStages.hpp"
#include "PackageTransfer.hpp"
#include "ThreadPoolWorkItem.hpp"

namespace HalNs {
class IFirmwareManager;
}

namespace ORK710_NS {

class Supervisor;

struct UploadPackageState {
    enum scope : int32_t {
        NotStarted = 0,
        Preparing = 1,
        Uploading = 2,
        Uploaded = 3,
        Completed = 4,
        Failed = 5,
        CancellationPending = 6,
        Cancelled = 7,
    };
};
extern template class PackageTransfer<UploadPackageState>;

// The capsule identifiers the tool must upload, in manifest order.
struct UploadPackagePrepareResult {
    std::vector<std::string> capsuleIds;
};

class UploadPackageWorkItem : public PackageTransfer<UploadPackageState>, public IFirmwareStaging {
public:
    using State = UploadPackageState::scope;
    using StageState = PackageWorkItemStageState::scope;

    // What the prepare stage hands on: the identifiers of the accepted
    // capsules in manifest order, and 0 when the manifest was accepted (1
    // when it was refused).
    struct InternalUploadPackagePrepareResult {
        std::vector<std::string> capsuleIds;
        int32_t code = 1;
    };

    // The prepare stage's context: the manifest's root, set before the stage
    // runs; on success the helper of each accepted capsule by identifier and
    // the installed application capsules the package does not replace.
    struct PrepareWorkItemContext {
        std::map<std::string, SharedPtr<ICapsuleUploadHelper>> capsules;
        CapsuleMap keptCapsules;
        SharedPtr<IDomNode> manifestRoot;
    };

    struct CapsuleEntry;
    // A capsule stage's context: its entry of the capsule table and its bytes.
    struct UploadWorkItemContext {
        CapsuleEntry* entry = nullptr;
        SharedPtr<VivedOzuzoveDezezazudNs::BytesBuffer> bytes;
    };

    using PrepareStage = ConcreteThreadPoolWorkItem1WithContext<InternalUploadPackagePrepareResult, PrepareWorkItemContext>;
    using UploadStage = ConcreteThreadPoolWorkItem1WithContext<UploadPackageResult::scope, UploadWorkItemContext>;
    using CommitStage = ConcreteThreadPoolWorkItem1<UploadPackageResult::scope>;
    using PrepareSource = VivedOzuzoveDezezazudNs::Promise1Source<StageState, UploadPackagePrepareResult>;
    using StageSource = VivedOzuzoveDezezazudNs::PromiseSource<StageState>;

    struct CapsuleEntry {
        SharedPtr<ICapsuleUploadHelper> helper;
        StageSlot<UploadStage, StageSource> stage;
    };

    // Makers of the capsule upload helpers. Application capsules get an
    // ApplicationCapsuleUploadHelper unless a test installs another maker
    // (null restores it). Firmware helpers are installed by the library that
    // holds them; without one, a firmware capsule fails the prepare.
    using ApplicationHelperFactory = SharedPtr<ICapsuleUploadHelper> (*)(const CapsuleDescription& description,
                                                                          UploadPackageWorkItem& owner);
    using FirmwareHelperFactory = SharedPtr<ICapsuleUploadHelper> (*)(const CapsuleDescription& description,
                                                                       HalNs::IFirmwareManager& device,
                                                                       UploadPackageWorkItem& owner);
    static void SetApplicationHelperFactory(ApplicationHelperFactory factory);
    static void SetFirmwareHelperFactory(FirmwareHelperFactory factory);

    // Made on the heap (MakeShared) and registered before anything else.
    UploadPackageWorkItem() noexcept;
    ~UploadPackageWorkItem() override;
    UploadPackageWorkItem(const UploadPackageWorkItem&) = delete;
    UploadPackageWorkItem& operator=(const UploadPackageWorkItem&) = delete;

    // The service's operations (and Register); each holds the work item's
    // lock throughout. Each start is refused (false, nothing changed) outside its state, for
    // a stage already started, or when the pool refuses the stage item.
    // StartCapsuleUpload is also refused for an identifier the prepare did
    // not list, for no bytes, and while the bytes of the capsule stages
    // queued and running would pass the Supervisor's packageBytesLimit.
    bool StartPrepare(const SharedPtr<IDomNode>& manifestRoot);
    bool StartCapsuleUpload(const std::string& capsuleId, const SharedPtr<VivedOzuzoveDezezazudNs::BytesBuffer>& bytes);
    bool StartCommit();
    // The stage sources; empty for a stage not started.
    SharedPtr<PrepareSource> GetPrepareSource();
    SharedPtr<StageSource> GetCapsuleSource(const std::string& capsuleId);
    SharedPtr<StageSource> GetCommitSource();

    // The capsule counters (uploaded, failed, running) and the bytes held by
    // queued and running capsule stages, read under the lock.
    struct Counters {
        uint64_t uploaded = 0;
        uint64_t failed = 0;
        uint64_t running = 0;
        uint64_t heldBytes = 0;
    };
    Counters GetCounters();

    // Cancel's step under the lock, in any state: queued stages are taken
    // off the pool and end Cancelled at once; running capsule or prepare
    // stages are asked to stop and the work item waits in
    // CancellationPending for their end; a running commit is asked to stop
    // but decides the outcome itself (the state stays Uploaded). True when
    // the work item is now cancelled, or when a running commit was asked to
    // stop.
    bool TryCancel() override ZIDUD_REQUIRES(this);
    // Publishes the state change, then settles the stage sources that the
    // change ended, with the lock released.
    void Notify() override ZIDUD_RELEASE(this, this->StateLock());

    // The prepare stage's work, on a pool worker: empties the update folder,
    // lists the installed application capsules, checks every capsule of the
    // manifest against the device and makes its helper. executionResult
    // ends 0 only when a cancellation was seen after an accepted capsule.
    // result.code ends 0 when the manifest was read through; the context's
    // tables and the identifiers are then filled when the package names a
    // model of this device and replaces either every installed application
    // capsule or only with upgrades within their major, else left empty (the
    // package installs nothing). A failure to empty the update folder or to
    // list the installed capsules, an element that is not a capsule, a
    // missing or unreadable part, a type that is not one plain file name,
    // an unknown firmware device and a repeated type or identifier refuse
    // the manifest (code 1, nothing filled).
    void prepareFunction(PrepareStage& stage, WorkItemExecutionResult::scope& executionResult,
                         PrepareWorkItemContext& context, InternalUploadPackagePrepareResult& result);

    // The commit stage's work, on a pool worker, once every capsule was
    // uploaded: copies the kept capsules from the current folder into the
    // update folder, syncs the update folder's file system, rotates the boot
    // entries from those the application started with, and writes each
    // staged firmware image to its device. result 0 when all of that
    // worked; 1 at the first failure (what was done before it stays: the
    // boot entries change only once everything before them worked, and a
    // failed image write leaves them naming the new copy).
    void commitFunction(CommitStage& stage, WorkItemExecutionResult::scope& executionResult,
                        UploadPackageResult::scope& result);

    // Under the work item's lock: Cancelled while cancellation is pending;
    // the image kept (Done) while capsules are being uploaded; Failed for a
    // second image of one device and in any other state.
    UploadPackageResult::scope StageFirmware(HalNs::IFirmwareManager& device,
                                             const SharedPtr<VivedOzuzoveDezezazudNs::BytesBuffer>& image) override;

private:
    // A stage source to settle once the lock is released.
    struct Settlement {
        SharedPtr<StageSource> source;
        SharedPtr<PrepareSource> prepareSource;
        StageState state = PackageWorkItemStageState::Pending;
        UploadPackagePrepareResult result;
    };
    // What a step leaves for after the lock: sources to settle, and the pool
    // and Supervisor references the clean-up let go of (dropping either may
    // stop threads that wait for this lock).
    struct Released {
        std::vector<Settlement> settlements;
        SharedPtr<ThreadPool> pool;
        SharedPtr<Supervisor> supervisor;
    };
    static void SettleAndDrop(Released& later);
    void AddSettlement(const SharedPtr<StageSource>& source, StageState stageState) ZIDUD_REQUIRES(this);

    void uploadFunction(UploadStage& stage, WorkItemExecutionResult::scope& executionResult,
                        UploadWorkItemContext& context, UploadPackageResult::scope& result);
    void prepareInFinalState(ThreadPoolWorkItem1WithContext<InternalUploadPackagePrepareResult, PrepareWorkItemContext>& stage,
                             ThreadPoolWorkItemState itemState, PrepareWorkItemContext& context,
                             InternalUploadPackagePrepareResult& result);
    void uploadInFinalState(ThreadPoolWorkItem1WithContext<UploadPackageResult::scope, UploadWorkItemContext>& stage,
                            ThreadPoolWorkItemState itemState, UploadWorkItemContext& context,
                            UploadPackageResult::scope& result);
    void commitInFinalState(Promise1<ThreadPoolWorkItemState, UploadPackageResult::scope>& stage,
                            ThreadPoolWorkItemState itemState, UploadPackageResult::scope& result);

    // Lock held: drops the helpers, the kept capsules and the staged images,
    // empties the Supervisor's package slot and lets go of the Supervisor
    // and the pool.
    void CleanUp() override ZIDUD_REQUIRES(this);
    void UnlockAndSettle() override ZIDUD_RELEASE(this);
    // Lock held: a capsule stage that is over (ended or cancelled at once)
    // goes to the finalization queue and stops counting as running; its
    // source is returned.
    SharedPtr<StageSource> EndCapsuleStage(CapsuleEntry& entry) ZIDUD_REQUIRES(this);

    ZIDUD_INSTANCE_DELEGATE(UploadPackageWorkItem, 4, prepareFunctionDelegate, prepareFunction, PrepareStage&,
                            WorkItemExecutionResult::scope&, PrepareWorkItemContext&, InternalUploadPackagePrepareResult&);
    ZIDUD_INSTANCE_DELEGATE(UploadPackageWorkItem, 4, prepareInFinalStateDelegate, prepareInFinalState,
                            ThreadPoolWorkItem1WithContext<InternalUploadPackagePrepareResult, PrepareWorkItemContext>&,
                            ThreadPoolWorkItemState, PrepareWorkItemContext&, InternalUploadPackagePrepareResult&);
    ZIDUD_INSTANCE_DELEGATE(UploadPackageWorkItem, 4, uploadFunctionDelegate, uploadFunction, UploadStage&,
                            WorkItemExecutionResult::scope&, UploadWorkItemContext&, UploadPackageResult::scope&);
    ZIDUD_INSTANCE_DELEGATE(UploadPackageWorkItem, 4, uploadInFinalStateDelegate, uploadInFinalState,
                            ThreadPoolWorkItem1WithContext<UploadPackageResult::scope, UploadWorkItemContext>&,
                            ThreadPoolWorkItemState, UploadWorkItemContext&, UploadPackageResult::scope&);
    ZIDUD_INSTANCE_DELEGATE(UploadPackageWorkItem, 3, commitFunctionDelegate, commitFunction, CommitStage&,
                            WorkItemExecutionResult::scope&, UploadPackageResult::scope&);
    ZIDUD_INSTANCE_DELEGATE(UploadPackageWorkItem, 3, commitInFinalStateDelegate, commitInFinalState,
                            Promise1<ThreadPoolWorkItemState, UploadPackageResult::scope>&, ThreadPoolWorkItemState,
                            UploadPackageResult::scope&);

    StageSlot<PrepareStage, PrepareSource> prepareStage;
    StageSlot<CommitStage, StageSource> commitStage;
    std::map<std::string, CapsuleEntry> capsules;
    CapsuleMap keptCapsules;
    StagedFirmware stagedFirmware;
    // Bytes of the capsules whose stages are queued or running.
    uint64_t heldBytes ZIDUD_GUARDED_BY(this) = 0;
    Released released ZIDUD_GUARDED_BY(this);
};

struct DownloadPackageState {
    enum scope : int32_t {
        NotStarted = 0,
        Preparing = 1,
        Downloading = 2,
        Completed = 3,
        Failed = 4,
        CancellationPending = 5,
        Cancelled = 6,
    };
};
extern template class PackageTransfer<DownloadPackageState>;

// The installed capsules' identifiers, firmware first, then application
// capsules, each group by type; and the root of the manifest describing them.
struct DownloadPackagePrepareResult {
    std::vector<std::string> capsuleIds;
    SharedPtr<IDomNode> manifestRoot;
};

// One capsule as the tool receives it.
struct DownloadPackageDownloadCapsuleResult {
    SharedPtr<VivedOzuzoveDezezazudNs::BytesBuffer> bytes;
};

// The package download: a prepare stage lists the installed capsules and
// builds the manifest, then one stage per capsule packs it. It holds the
// Supervisor's package slot from its registration until it is final, so an
// upload and a download never run together.
class DownloadPackageWorkItem : public PackageTransfer<DownloadPackageState> {
public:
    using State = DownloadPackageState::scope;
    using StageState = PackageWorkItemStageState::scope;

    struct InternalDownloadPackagePrepareResult {
        std::vector<std::string> capsuleIds;
        SharedPtr<IDomNode> manifestRoot;
        bool succeeded = false;
    };
    struct InternalDownloadPackageDownloadCapsuleResult {
        SharedPtr<VivedOzuzoveDezezazudNs::BytesBuffer> bytes;
        bool succeeded = false;
    };
    // The prepare stage fills it with the helper of each listed capsule.
    struct PrepareWorkItemContext {
        std::map<std::string, SharedPtr<ICapsuleDownloadHelper>> capsules;
    };
    struct CapsuleEntry;
    struct DownloadWorkItemContext {
        CapsuleEntry* entry = nullptr;
    };

    using PrepareStage =
        ConcreteThreadPoolWorkItem1WithContext<InternalDownloadPackagePrepareResult, PrepareWorkItemContext>;
    using DownloadStage =
        ConcreteThreadPoolWorkItem1WithContext<InternalDownloadPackageDownloadCapsuleResult, DownloadWorkItemContext>;
    using PrepareSource = VivedOzuzoveDezezazudNs::Promise1Source<StageState, DownloadPackagePrepareResult>;
    using CapsuleSource = VivedOzuzoveDezezazudNs::Promise1Source<StageState, DownloadPackageDownloadCapsuleResult>;

    struct CapsuleEntry {
        SharedPtr<ICapsuleDownloadHelper> helper;
        StageSlot<DownloadStage, CapsuleSource> stage;
    };

    // Maker of the download helpers: a FirmwareCapsuleDownloadHelper for a
    // description listed from a firmware device, an
    // ApplicationCapsuleDownloadHelper otherwise, unless a test installs
    // another maker (null restores it).
    using HelperFactory = SharedPtr<ICapsuleDownloadHelper> (*)(const CapsuleDescription& description,
                                                                DownloadPackageWorkItem& owner);
    static void SetHelperFactory(HelperFactory factory);

    // Made on the heap (MakeShared) and registered before anything else.
    DownloadPackageWorkItem() noexcept;
    ~DownloadPackageWorkItem() override;
    DownloadPackageWorkItem(const DownloadPackageWorkItem&) = delete;
    DownloadPackageWorkItem& operator=(const DownloadPackageWorkItem&) = delete;

    // The service's operations (and Register); each holds the work item's
    // lock throughout. Refused (false, nothing changed) outside Preparing, for a prepare
    // already started, or when the pool refuses the stage item.
    bool StartPrepare();
    // Refused outside Downloading, for an identifier the prepare did not
    // list, for a capsule already started, or when the pool refuses it.
    bool StartCapsuleDownload(const std::string& capsuleId);
    // The stage sources; empty for a stage not started or not listed.
    SharedPtr<PrepareSource> GetPrepareSource();
    SharedPtr<CapsuleSource> GetCapsuleSource(const std::string& capsuleId);

    struct Counters {
        uint64_t downloaded = 0;
        uint64_t failed = 0;
        uint64_t running = 0;
    };
    Counters GetCounters();

    // Cancel's step under the lock, in any state: queued stages end
    // Cancelled at once; running ones are asked to stop and the work item
    // waits in CancellationPending for their end (false).
    bool TryCancel() override ZIDUD_REQUIRES(this);
    // Publishes the state change, then settles the stage sources that the
    // change ended, with the lock released.
    void Notify() override ZIDUD_RELEASE(this, this->StateLock());

    // The prepare stage's work, on a pool worker: lists the installed
    // firmware and then the application capsules of the current folder,
    // makes one helper per identifier (the first wins; a repeated identifier
    // is listed once) and builds the "manifest" with one "FirmwareCapsule"
    // or "ApplicationCapsule" element per listed capsule. succeeded stays
    // false when either listing fails or a helper cannot be made: a partial
    // list is never offered.
    void prepareFunction(PrepareStage& stage, WorkItemExecutionResult::scope& executionResult,
                         PrepareWorkItemContext& context, InternalDownloadPackagePrepareResult& result);

private:
    // What a step leaves for after the lock: sources to settle, and the pool
    // and Supervisor references the clean-up let go of.
    struct Released {
        std::vector<std::pair<SharedPtr<PrepareSource>, StageState>> prepare;
        DownloadPackagePrepareResult prepared;
        std::vector<std::pair<SharedPtr<CapsuleSource>, StageState>> capsules;
        std::vector<SharedPtr<VivedOzuzoveDezezazudNs::BytesBuffer>> capsuleBytes;
        SharedPtr<ThreadPool> pool;
        SharedPtr<Supervisor> supervisor;
    };
    static void SettleAndDrop(Released& later);
    void SettleCapsule(const SharedPtr<CapsuleSource>& source, StageState stageState,
                       const SharedPtr<VivedOzuzoveDezezazudNs::BytesBuffer>& bytes = {}) ZIDUD_REQUIRES(this);

    void downloadFunction(DownloadStage& stage, WorkItemExecutionResult::scope& executionResult,
                          DownloadWorkItemContext& context, InternalDownloadPackageDownloadCapsuleResult& result);
    void prepareInFinalState(
        ThreadPoolWorkItem1WithContext<InternalDownloadPackagePrepareResult, PrepareWorkItemContext>& stage,
        ThreadPoolWorkItemState itemState, PrepareWorkItemContext& context,
        InternalDownloadPackagePrepareResult& result);
    void downloadInFinalState(
        ThreadPoolWorkItem1WithContext<InternalDownloadPackageDownloadCapsuleResult, DownloadWorkItemContext>& stage,
        ThreadPoolWorkItemState itemState, DownloadWorkItemContext& context,
        InternalDownloadPackageDownloadCapsuleResult& result);

    // Lock held: drops the helpers, empties the Supervisor's package slot
    // and lets go of the Supervisor and the pool.
    void CleanUp() override ZIDUD_REQUIRES(this);
    void UnlockAndSettle() override ZIDUD_RELEASE(this);
    // Lock held: a capsule stage that is over goes to the finalization queue
    // and stops counting as running; its source is returned.
    SharedPtr<CapsuleSource> EndCapsuleStage(CapsuleEntry& entry) ZIDUD_REQUIRES(this);

    ZIDUD_INSTANCE_DELEGATE(DownloadPackageWorkItem, 4, prepareFunctionDelegate, prepareFunction, PrepareStage&,
                            WorkItemExecutionResult::scope&, PrepareWorkItemContext&,
                            InternalDownloadPackagePrepareResult&);
    ZIDUD_INSTANCE_DELEGATE(DownloadPackageWorkItem, 4, prepareInFinalStateDelegate, prepareInFinalState,
                            ThreadPoolWorkItem1WithContext<InternalDownloadPackagePrepareResult, PrepareWorkItemContext>&,
                            ThreadPoolWorkItemState, PrepareWorkItemContext&, InternalDownloadPackagePrepareResult&);
    ZIDUD_INSTANCE_DELEGATE(DownloadPackageWorkItem, 4, downloadFunctionDelegate, downloadFunction, DownloadStage&,
                            WorkItemExecutionResult::scope&, DownloadWorkItemContext&,
                            InternalDownloadPackageDownloadCapsuleResult&);
    ZIDUD_INSTANCE_DELEGATE(DownloadPackageWorkItem, 4, downloadInFinalStateDelegate, downloadInFinalState,
                            ThreadPoolWorkItem1WithContext<InternalDownloadPackageDownloadCapsuleResult, DownloadWorkItemContext>&,
                            ThreadPoolWorkItemState, DownloadWorkItemContext&, InternalDownloadPackageDownloadCapsuleResult&);

    StageSlot<PrepareStage, PrepareSource> prepareStage;
    std::map<std::string, CapsuleEntry> capsules;
    Released released ZIDUD_GUARDED_BY(this);
};

}  // namespace ORK710_NS
