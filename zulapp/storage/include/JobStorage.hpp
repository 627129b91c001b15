// JobStorage: the component that owns what the camera keeps across restarts,
// in three LMDB environments (jobs, environment, key/value), and the
// defaults read from "Defaults.xml". It opens and closes them with the
// application, hands out the shared environment and key/value views and one
// modification of each, and commits them under its owner rule, announcing
// the change before and after.
#pragma once

#include <lmdb.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "Bank.hpp"
#include "DefaultOptions.hpp"
#include "Environment.hpp"
#include "IActiveComponent.hpp"
#include "IBuildableComponent.hpp"
#include "KeyValue.hpp"
#include "LMDBUtils.hpp"
#include "LMDBWriter.hpp"
#include "OwnableBase.hpp"
#include "RunningJobHost.hpp"
#include "ZIDUD.Delegate.hpp"
#include "ZIDUD.ThreadSafety.hpp"
#include "ZIDUD.Threading.hpp"

namespace ORK710_NS {

class Supervisor;

class JobStorage : public SafeObject,
                   public IActiveComponent,
                   public IBuildableComponent<Supervisor>,
                   public OwnableBase<JobStorage> {
public:
    enum RestoreDefaultEnum : int32_t { Jobs = 1, EnvironmentStore = 2, KeyValueStore = 4 };

    // Store sizes: map bytes and named databases allowed.
    static constexpr size_t JobsMapSize = 0x40000000;
    static constexpr size_t EnvironmentMapSize = 0xA00000;
    // What the key/value store holds: the pages of its entries (and of a
    // modification's history databases) take at most this many bytes. Its
    // map holds three times as much and some room: while a modification
    // runs, the map keeps the last commit's pages beside the modification's
    // new ones, so that a store at its limit can be emptied and filled again
    // in one modification (a restore), and beside a value about to be
    // refused. Larger than the map stores were made with before, which
    // opens those as they are.
    static constexpr size_t KeyValueContentSize = 0xA00000;
    static constexpr size_t KeyValueMapSize = 3 * KeyValueContentSize + 0x200000;
    static constexpr unsigned int EnvironmentDatabases = 10;

    // The most keys the key/value store takes: a back-up carries each key as
    // one archive entry beside its manifest and every bank's samples (at
    // most the defaults' image limit per bank), and an archive holds
    // ZipArchive::MaxEntries entries, so that a device at every limit can
    // still be backed up and restored. Valid once started.
    uint64_t KeyValueKeyLimit() const;
    // The named databases the key/value environment opens at once: "KV" and
    // a history database for every key one modification may replace (all
    // of them, at the key limit). A setting of the environment, not of the
    // stored files; LMDB sizes a few arrays by it (about 50 bytes a
    // database per transaction, untouched beyond the handles in use).
    unsigned int KeyValueDatabases() const;

    // A restore of a back-up commits part after part, so one cut short (the
    // process killed) leaves the parts restored so far beside the rest as it
    // was. A file beside the stores marks a restore from its start to its
    // end; found at the next start, it is logged and RestoreInterrupted
    // answers true until a later restore ends. Started: false when the mark
    // cannot be written (the restore must not start then).
    bool MarkRestoreStarted();
    void MarkRestoreEnded();
    bool RestoreInterrupted() const { return restoreInterrupted.load(std::memory_order_acquire); }

    // Lets every JobStorage made from now on create its running state;
    // without a factory a store has none.
    static void SetRunningStateFactory(RunningStateFactory factory);

    JobStorage();
    ~JobStorage() override;
    JobStorage(const JobStorage&) = delete;
    JobStorage& operator=(const JobStorage&) = delete;

    using SafeObject::Lock;
    using SafeObject::Unlock;

    void Build(const SharedPtr<Supervisor>& supervisor) override;
    bool IsStarted() override;
    // Reads the defaults document (a missing or faulty one ends the process),
    // then opens the environment, key/value and jobs stores in that order;
    // true also when a store stays closed (its accessors then fail).
    bool Start() override;
    // Drops the cached views and closes the three stores.
    bool Stop() override;

    // The defaults document's record (valid once started).
    const DefaultOptions& Defaults();
    // Without the object lock: the record does not change after Start.
    const DefaultOptions& DefaultsUnsafe() const { return defaults; }
    // The Supervisor given by Build; it must be there (contract).
    const Supervisor& SupervisorUnsafe() const;
    // The Supervisor given by Build (empty before).
    SharedPtr<Supervisor> GetSupervisor();

    // The shared environment view; empty when the store is closed.
    SharedPtr<Environment> GetEnvironment();
    SharedPtr<Environment> GetEnvironmentUnsafe() ZIDUD_REQUIRES(this);
    // The one environment modification; empty while another is alive or
    // the store is closed.
    SharedPtr<EnvironmentUpdate> ModifyEnvironment();
    // Owner check, environmentChanging, commit with the version record,
    // renewal of the view, environmentChanged.
    SharedPtr<Environment> CommitEnvironment(EnvironmentUpdate& update, const SharedPtr<OwnerToken>& token);

    // The shared committed view; empty when the store is closed.
    SharedPtr<KeyValue> GetKeyValue();
    SharedPtr<KeyValue> GetKeyValueUnsafe() ZIDUD_REQUIRES(this);
    // The one modification; empty while another is alive or the store is closed.
    SharedPtr<KeyValueUpdate> ModifyKeyValue();
    // Owner check, keyValueChanging, flush, renewal of the view, keyValueChanged.
    SharedPtr<KeyValue> CommitKeyValue(KeyValueUpdate& update, const SharedPtr<OwnerToken>& token);

    // The bank of a slot. False for an id out of range or a bank that cannot
    // be opened; true with an empty pointer for a slot without bank.
    bool Load(uint64_t bankId, SharedPtr<Bank>& bank);
    // The same with the object lock held by the caller.
    bool LoadUnsafe(uint64_t bankId, SharedPtr<Bank>& bank) ZIDUD_REQUIRES(this);
    // A new bank for the slot with its four taught values written; empty for
    // an id out of range, while a bank modification is open (one writer on
    // the jobs store at a time), or when the store fails.
    SharedPtr<BankFill> FillBank(uint64_t bankId, const RowColumn& sensorAnchor, const RowColumn& shape,
                                 const BankPhotometry& photometry, int32_t readingDistance);
    // The modification of a stored bank. True with update set when it opened,
    // true with update untouched when the slot holds no bank; false for an id
    // out of range, while a bank modification is open, or on a store failure.
    bool ModifyBank(uint64_t bankId, SharedPtr<BankUpdate>& update);
    // Owner check, bankChanging, flush, renewal of the base view (or a new
    // one), bankChanged. Empty when another token owns the storage or the
    // flush failed.
    SharedPtr<Bank> CommitBank(BankModifierBase& modification, const SharedPtr<OwnerToken>& token);
    // Owner check, then the slot's three databases are deleted; false for a
    // slot without bank, an open modification of it, or a wrong owner.
    bool DeleteBank(uint64_t bankId, const SharedPtr<OwnerToken>& token);
    // Owner check, then the environment and the bank modification committed
    // as one step: changing events, both commits, renewed views in
    // environment and bank, changed events, one running job reload. True
    // only when both commits succeeded.
    bool Commit(EnvironmentUpdate& environmentUpdate, BankModifierBase& jobUpdate, SharedPtr<Environment>& environment,
                SharedPtr<Bank>& bank, const SharedPtr<OwnerToken>& token);
    // Owner check, then the stores of the mask recreated empty, each only
    // while it has no live modification; the running job is rebuilt. The
    // mask actually restored (0 on a wrong owner, without events).
    int32_t RestoreDefault(RestoreDefaultEnum mask, const SharedPtr<OwnerToken>& token);

    bool IsJobStoreOpen();
    bool IsEnvironmentStoreOpen();
    bool IsKeyValueStoreOpen();
    // The record each store holds (valid once started).
    const SoftwareVersionRecord& StoredJobsVersion() const { return jobsStored; }
    SoftwareVersionRecord& StoredJobsVersionRecord() { return jobsStored; }
    // The jobs environment (null while closed).
    MDB_env* JobsEnvironment() const { return jobsEnv; }
    // The handle of the key/value store's "KV" database; set when the store
    // opens, read by views started with the object lock held.
    MDB_dbi KeyValueEntriesDatabase() const { return keyValueEntries; }
    const SoftwareVersionRecord& StoredEnvironmentVersion() const { return environmentStored; }
    SoftwareVersionRecord& StoredKeyValueVersion() { return keyValueStored; }
    SoftwareVersionRecord& StoredEnvironmentVersionRecord() { return environmentStored; }

    // Begins and ends the write transactions of the stores.
    LMDBWriter& Writer() { return writer; }

    // Recreate the stores empty.
    bool InitializeEnvironmentDB(VersionHint* hint) ZIDUD_REQUIRES(this);
    bool InitializeKeyValueDB(VersionHint* hint) ZIDUD_REQUIRES(this);
    bool InitializeJobDB(VersionHint* hint) ZIDUD_REQUIRES(this);

private:
    friend class OwnableBase<JobStorage>;

    MDB_env* jobsEnv = nullptr;
    SoftwareVersionRecord jobsStored;
    SoftwareVersionRecord jobsCurrent;
    MDB_env* environmentEnv = nullptr;
    SoftwareVersionRecord environmentStored;
    SoftwareVersionRecord environmentCurrent;
    MDB_env* keyValueEnv = nullptr;
    // The handle of "KV", opened once with the store: views begin on it
    // without opening the database, so that no reader looks names up while
    // a modification opens and closes the handles of its history databases.
    MDB_dbi keyValueEntries = static_cast<MDB_dbi>(-1);
    SoftwareVersionRecord keyValueStored;
    SoftwareVersionRecord keyValueCurrent;

    // Reads "Defaults.xml" into defaults; every fault ends the process.
    void ReadDefaults();

    // Opens the handles of every stored bank's databases in one committed
    // transaction, so that later transactions only look them up.
    void ShareBankDatabaseHandles() ZIDUD_REQUIRES(this);
    // Whether some slot has a live bank modification.
    bool AnyBankModificationLocked() ZIDUD_REQUIRES(this);
    // After a successful environment flush: the update is
    // no longer live and base is renewed in place, or the current view taken
    // when there is none (contract: it exists).
    SharedPtr<Environment> RenewedEnvironmentLocked(const SharedPtr<Environment>& base, const char* contract)
        ZIDUD_REQUIRES(this);
    // After a successful bank flush: the slot's
    // modification is no longer live and base is renewed in place, or the
    // bank loaded again (contract: it loads and exists).
    SharedPtr<Bank> RenewedBankLocked(uint64_t bankId, const SharedPtr<Bank>& base, const char* contract)
        ZIDUD_REQUIRES(this);
    // The running state rebuilds its job after bankId changed (bank: its new
    // content, or empty); it calls back into the storage, so the object lock
    // is released, while "Mutex" keeps the change and the rebuild together.
    void ReloadRunningJob(uint64_t bankId, const SharedPtr<Bank>& bank, const SharedPtr<Environment>& environment)
        ZIDUD_REQUIRES(guardMutex) ZIDUD_EXCLUDES(this);

    LMDBWriter writer;
    struct BankSlot {
        WeakPtr<Bank> bank;
        WeakPtr<BankModifierBase> modification;
    };
    std::vector<BankSlot> bankSlots ZIDUD_GUARDED_BY(this);
    WeakPtr<Environment> cachedEnvironment ZIDUD_GUARDED_BY(this);
    WeakPtr<EnvironmentUpdate> liveEnvironmentUpdate ZIDUD_GUARDED_BY(this);
    WeakPtr<KeyValue> cachedKeyValue ZIDUD_GUARDED_BY(this);
    WeakPtr<KeyValueUpdate> liveKeyValueUpdate ZIDUD_GUARDED_BY(this);
    std::atomic<bool> restoreInterrupted{false};
    bool started ZIDUD_GUARDED_BY(this) = false;
    // The stores a restore is recreating (a RestoreDefaultEnum mask): no
    // modification of them is handed out until it is done.
    int32_t restoring ZIDUD_GUARDED_BY(this) = 0;
    SharedPtr<Supervisor> supervisor;
    DefaultOptions defaults;

public:
    // "Mutex": serialises the owner-checked operations up to their last event;
    // it is also the storage's ownership mutex, after the Supervisor's in the
    // lock order.
    VivedOzuzoveDezezazudNs::Threading::Mutex guardMutex;
    static constexpr uint32_t OwnershipRank = 1;
    VivedOzuzoveDezezazudNs::Threading::Mutex& OwnershipMutex() noexcept { return guardMutex; }

    // The running device state "Running", made by the constructor (empty
    // without a factory); it lives as long as the store.
    SharedPtr<IRunningJobHost> runningState;

    Delegate2<JobStorage&, JobStorage::RestoreDefaultEnum> restoreDefaultChanging;
    Delegate2<JobStorage&, JobStorage::RestoreDefaultEnum> restoreDefaultChanged;
    Delegate3<JobStorage&, unsigned long, const SharedPtr<Bank>&> bankChanging;
    Delegate3<JobStorage&, unsigned long, const SharedPtr<Bank>&> bankChanged;
    Delegate2<JobStorage&, const SharedPtr<Environment>&> environmentChanging;
    Delegate2<JobStorage&, const SharedPtr<Environment>&> environmentChanged;
    Delegate2<JobStorage&, const SharedPtr<KeyValue>&> keyValueChanging;
    Delegate2<JobStorage&, const SharedPtr<KeyValue>&> keyValueChanged;
};

// Lets every Supervisor made from now on create its JobStorage.
void InstallJobStorage();

}  // namespace ORK710_NS
