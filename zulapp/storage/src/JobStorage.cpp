// JobStorage: the defaults, life cycle of the three stores, and the
// environment and key/value commits.
#include "JobStorage.hpp"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <string>

#include "DomDocument.hpp"
#include "FilesPaths.hpp"
#include "LogPrint.h"
#include "ReservedArea.hpp"
#include "Supervisor.hpp"
#include "ZIDUD.FileUtilities.hpp"
#include "ZIDUD.ZipArchive.hpp"

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::Threading::MutexHold;

namespace job_storage {
namespace {

// Read once by each JobStorage constructor, so it has to be set before the storage is made; a
// later change does not reach an existing one. The release store and the acquire load make what
// the setting thread prepared beforehand visible to the constructing thread.
std::atomic<RunningStateFactory> runningStateFactory{nullptr};

// Takes the pointer by reference to null it: a second call then does nothing, and the rest of the
// class reads null as a store that is not open. LMDB requires the transactions of an environment
// to have ended before this call.
void CloseEnvironment(MDB_env*& env) {
    if (env != nullptr) {
        mdb_env_close(env);
        env = nullptr;
    }
}

// Beside the stores: a restore of a back-up from its start to its end.
std::string RestoreMarkPath() { return std::string(FilesPaths::AppDataFolderPath()) + "/RestoreInProgress"; }

}  // namespace
}  // namespace job_storage

// The bank slots are sized before the factory runs, since it is handed this storage while still
// under construction. At that point there is no supervisor and no store is open.
JobStorage::JobStorage()
    : jobsCurrent(CurrentSoftwareVersion()),
      environmentCurrent(CurrentSoftwareVersion()),
      keyValueCurrent(CurrentSoftwareVersion()),
      guardMutex("Mutex") {
    bankSlots.resize(ReservedArea::NumberOfBanks());
    const RunningStateFactory makeState = job_storage::runningStateFactory.load(std::memory_order_acquire);
    if (makeState != nullptr) {
        makeState(*this, runningState);
    }
}

void JobStorage::SetRunningStateFactory(RunningStateFactory factory) {
    job_storage::runningStateFactory.store(factory, std::memory_order_release);
}

// Stop comes first, because it ends the transactions of views that others still hold and closes
// the stores. It does nothing to a storage that was never started or is already stopped.
JobStorage::~JobStorage() {
    (void)Stop();
    keyValueChanged.Clear();
    keyValueChanging.Clear();
    environmentChanged.Clear();
    environmentChanging.Clear();
    bankChanged.Clear();
    bankChanging.Clear();
    restoreDefaultChanged.Clear();
    restoreDefaultChanging.Clear();
}

// Has to run before Start, which raises a violation when no supervisor is set.
void JobStorage::Build(const SharedPtr<Supervisor>& root) {
    SafeObjectLock lock(*this);
    if (supervisor.Get() != root.Get()) {
        supervisor = root;
    }
}

bool JobStorage::IsStarted() {
    SafeObjectLock lock(*this);
    return started;
}

bool JobStorage::InitializeEnvironmentDB(VersionHint* hint) {
    const StoreLayout layout{"environment", FilesPaths::EnvironmentFolderPath(), FilesPaths::EnvironmentDatabasePath(),
                             EnvironmentMapSize, EnvironmentDatabases, "ENV", true};
    return InitializeStore(layout, hint, environmentEnv, environmentStored);
}

// The number of databases follows from the defaults through KeyValueKeyLimit, so ReadDefaults must
// have run before this store is opened.
bool JobStorage::InitializeKeyValueDB(VersionHint* hint) {
    const StoreLayout layout{"key/value", FilesPaths::KeyValueFolderPath(), FilesPaths::KeyValueDatabasePath(),
                             KeyValueMapSize, KeyValueDatabases(), "KV", false};
    return InitializeStore(layout, hint, keyValueEnv, keyValueStored, &keyValueEntries);
}

// Each bank has up to three named databases, ".ENV", ".IMAGES" and ".MAPS", hence the factor of 3:
// 10 banks would need room for 30.
bool JobStorage::InitializeJobDB(VersionHint* hint) {
    const StoreLayout layout{"jobs", FilesPaths::JobsFolderPath(), FilesPaths::JobsDatabasePath(), JobsMapSize,
                             static_cast<unsigned int>(3 * ReservedArea::NumberOfBanks()), nullptr, false};
    return InitializeStore(layout, hint, jobsEnv, jobsStored);
}

// False only means that the storage was already started. A store that does not open is logged and
// leaves the result true, so callers that need a certain store ask the Is...StoreOpen methods.
bool JobStorage::Start() {
    SafeObjectLock lock(*this);
    if (started) {
        return false;
    }
    if (!supervisor) {
        RaiseConditionViolation("objInstanced() == true", JobStorageModule, __LINE__);
    }
    // Set before the stores open, because Stop closes them only while this flag is set.
    started = true;
    // The constructor has sized the slots for the first start, but Stop clears them, so a restart
    // has to make them again.
    if (bankSlots.empty()) {
        bankSlots.resize(ReservedArea::NumberOfBanks());
    }
    // Comes before the stores: the size of the key/value store, the fallback start-up bank and
    // each Environment view draw on the defaults.
    ReadDefaults();
    if (VivedOzuzoveDezezazudNs::FileUtilities::Exists(job_storage::RestoreMarkPath().c_str()) ==
        VivedOzuzoveDezezazudNs::FileUtilities::File) {
        // The mark is written by MarkRestoreStarted and removed by MarkRestoreEnded, so finding it
        // at start-up means that the second call was never reached.
        restoreInterrupted.store(true, std::memory_order_release);
        LogPrint("Storage: a restore of a back-up was cut short; the banks it restored stand beside the rest as "
                 "it was, until a restore ends");
    }
    VersionHint hint;
    if (!InitializeEnvironmentDB(&hint)) {
        LogPrint("Storage: environment store not opened");
    }
    if (!InitializeKeyValueDB(&hint)) {
        LogPrint("Storage: key/value store not opened");
    }
    if (!InitializeJobDB(&hint)) {
        LogPrint("Storage: jobs store not opened");
    } else {
        // Must come before LoadUnsafe below opens the start-up bank's long-lived transaction,
        // which may use only handles that are already shared.
        ShareBankDatabaseHandles();
    }

    // The start-up bank: the environment's, else the defaults'. An id out of
    // range is logged and runs no bank, so that the device still boots.
    uint64_t startUpBank = defaults.defaultEnvironmentOptions.startUpBank;
    const SharedPtr<Environment> environment = GetEnvironmentUnsafe();
    if (environment && !environment->GetStartUpBank(startUpBank)) {
        LogPrint("Storage: the start-up bank cannot be read");
    }
    bool bankLoaded = false;
    SharedPtr<Bank> bank;
    if (startUpBank >= bankSlots.size()) {
        LogPrint("Storage: start-up bank %lu is out of range (%lu banks); no bank is run",
                 static_cast<unsigned long>(startUpBank), static_cast<unsigned long>(bankSlots.size()));
        // Reports the same as LoadUnsafe does for a bank it finds nothing to show for: success
        // with a null bank, provided that the jobs store is open.
        bankLoaded = jobsEnv != nullptr;
    } else if (jobsEnv != nullptr) {
        bankLoaded = LoadUnsafe(startUpBank, bank);
    }
    // The running state is called without the object's lock, as in the commits, so other threads
    // can use the storage while the job loads.
    lock.Unlock();
    if (runningState) {
        runningState->LoadStartUpJob(startUpBank, environment, bankLoaded, bank);
    }
    return true;
}

SharedPtr<Supervisor> JobStorage::GetSupervisor() {
    SafeObjectLock lock(*this);
    return supervisor;
}

// The bank may be null: DeleteBank passes none, and after an environment commit the running bank
// may not load. Callers release the object's lock first.
void JobStorage::ReloadRunningJob(uint64_t bankId, const SharedPtr<Bank>& bank,
                                  const SharedPtr<Environment>& environment) {
    if (runningState) {
        runningState->ReloadRunningJob(bankId, bank, environment);
    }
}

// Works from the users inwards: modifications are abandoned and views end their transactions, then
// the slots and weak references go, and the environments are closed last. Closing an LMDB
// environment under a live transaction would leave its holder with freed memory. Returns whether
// the storage had been started.
bool JobStorage::Stop() {
    SafeObjectLock lock(*this);
    const bool wasStarted = started;
    if (started) {
        started = false;
        // A view still held by someone ends its read transaction before its
        // environment goes (after a copy of a value under way, which holds
        // the view's lock); a live modification aborts, and what its holder
        // does with it afterwards is refused.
        SharedPtr<KeyValue> view = cachedKeyValue.Lock();
        if (view) {
            view->EndTransaction();
        }
        if (SharedPtr<KeyValueUpdate> update = liveKeyValueUpdate.Lock()) {
            update->Abandon();
        }
        SharedPtr<Environment> environment = cachedEnvironment.Lock();
        if (environment) {
            environment->EndTransaction();
        }
        // Banks still held end their transactions before the store closes.
        for (BankSlot& slot : bankSlots) {
            if (SharedPtr<BankModifierBase> modification = slot.modification.Lock()) {
                modification->Abandon();
            }
            if (SharedPtr<Bank> bank = slot.bank.Lock()) {
                bank->Close();
            }
        }
        // With no slots left, each bank id is out of range, so Load, FillBank and ModifyBank
        // refuse until the next Start.
        bankSlots.clear();
        cachedEnvironment.Reset();
        liveEnvironmentUpdate.Reset();
        cachedKeyValue.Reset();
        liveKeyValueUpdate.Reset();
        job_storage::CloseEnvironment(jobsEnv);
        job_storage::CloseEnvironment(environmentEnv);
        job_storage::CloseEnvironment(keyValueEnv);
    }
    return wasStarted;
}

bool JobStorage::IsJobStoreOpen() {
    SafeObjectLock lock(*this);
    return jobsEnv != nullptr;
}
bool JobStorage::IsEnvironmentStoreOpen() {
    SafeObjectLock lock(*this);
    return environmentEnv != nullptr;
}
bool JobStorage::IsKeyValueStoreOpen() {
    SafeObjectLock lock(*this);
    return keyValueEnv != nullptr;
}

// Unlike a store that does not open, which Start only logs, a defaults file that is absent, is not
// XML or does not convert raises a violation. The supervisor is checked just before it is
// dereferenced.
void JobStorage::ReadDefaults() {
    const SharedPtr<BytesBuffer> defaultsFile = VivedOzuzoveDezezazudNs::FileUtilities::ReadFile(
        FilesPaths::DefaultsFilePath());
    if (!defaultsFile) {
        RaiseConditionViolation("defaultsFile != NULL", JobStorageModule, __LINE__);
    }
    const SharedPtr<IDomDocument> defaultsXml = DomDocument::CreateFromBuffer(defaultsFile);
    if (!defaultsXml) {
        RaiseConditionViolation("defaultsXml != NULL", JobStorageModule, __LINE__);
    }
    const SharedPtr<IDomNode> root = defaultsXml->GetRoot();
    if (!root) {
        RaiseConditionViolation("root != NULL", JobStorageModule, __LINE__);
    }
    if (!supervisor) {
        RaiseConditionViolation("objInstanced() == true", JobStorageModule, __LINE__);
    }
    if (!DefaultOptions::FromIDomNode(root, *supervisor, defaults)) {
        RaiseConditionViolation("DefaultOptions::FromIDomNode(root, *supervisor, defaults)", JobStorageModule,
                                __LINE__);
    }
}

// The lock covers only the taking of the reference, not its later use, so callers depend on the
// defaults staying unchanged after Start.
const DefaultOptions& JobStorage::Defaults() {
    SafeObjectLock lock(*this);
    return defaults;
}

uint64_t JobStorage::KeyValueKeyLimit() const {
    // Read without the lock: the defaults do not change after Start.
    const uint64_t samples = ReservedArea::NumberOfBanks() * defaults.maxNumberOfImages;
    // What one archive can hold, less an entry for each possible sample and one more. With 10
    // banks of 100 images and 5000 entries the limit would be 5000 - 1000 - 1 = 3999. The
    // comparison yields 0 where the subtraction would wrap below zero.
    const uint64_t entries = VivedOzuzoveDezezazudNs::ZipArchive::MaxEntries;
    return entries > samples + 1 ? entries - samples - 1 : 0;
}

bool JobStorage::MarkRestoreStarted() {
    const std::string path = job_storage::RestoreMarkPath();
    const char text[] = "a restore of a back-up is in progress\n";
    // The size less 1 keeps the terminating zero out of the file. Start looks only at whether the
    // file exists, so the text is for a human reader.
    const SharedPtr<BytesBuffer> content = MakeShared<BytesBuffer>(text, static_cast<int32_t>(sizeof text - 1));
    if (!content || !VivedOzuzoveDezezazudNs::FileUtilities::WriteFile(path.c_str(), content)) {
        LogPrint("Storage: the mark of a restore in progress cannot be written");
        return false;
    }
    return true;
}

void JobStorage::MarkRestoreEnded() {
    (void)std::remove(job_storage::RestoreMarkPath().c_str());
    restoreInterrupted.store(false, std::memory_order_release);
}

// One more than the key limit. The cap of UINT_MAX - 1 keeps the added 1 from wrapping to 0, and a
// limit of 0 still gives one database.
unsigned int JobStorage::KeyValueDatabases() const {
    const uint64_t limit = KeyValueKeyLimit();
    return static_cast<unsigned int>(std::min<uint64_t>(limit, UINT_MAX - 1) + 1);
}

const Supervisor& JobStorage::SupervisorUnsafe() const {
    if (!supervisor) {
        RaiseConditionViolation("objInstanced() == true", JobStorageModule, __LINE__);
    }
    return *supervisor;
}

SharedPtr<Environment> JobStorage::GetEnvironment() {
    SafeObjectLock lock(*this);
    return GetEnvironmentUnsafe();
}

// The caller must hold the object's lock. The view is remembered through a weak reference, so all
// holders share one view and one read transaction, and a new one is made once the last holder has
// let go. A view whose transaction does not start is never remembered.
SharedPtr<Environment> JobStorage::GetEnvironmentUnsafe() {
    SharedPtr<Environment> view = cachedEnvironment.Lock();
    if (view) {
        return view;
    }
    if (environmentEnv == nullptr) {
        return SharedPtr<Environment>();
    }
    view = MakeShared<Environment>(defaults, SupervisorUnsafe());
    if (!view) {
        RaiseConditionViolation("objInstanced() == true", JobStorageModule, __LINE__);
    }
    if (!view->StartTransaction(environmentEnv)) {
        return SharedPtr<Environment>();
    }
    cachedEnvironment = view;
    return view;
}

// One environment update may live at a time, and none while that store is being restored. The
// reference to it is weak, so an update dropped without a commit makes room for the next by
// itself.
SharedPtr<EnvironmentUpdate> JobStorage::ModifyEnvironment() {
    SafeObjectLock lock(*this);
    if (liveEnvironmentUpdate.IsAlive() || environmentEnv == nullptr || (restoring & EnvironmentStore) != 0) {
        return SharedPtr<EnvironmentUpdate>();
    }
    SharedPtr<Environment> base = GetEnvironmentUnsafe();
    if (!base) {
        return SharedPtr<EnvironmentUpdate>();
    }
    SharedPtr<EnvironmentUpdate> update = MakeShared<EnvironmentUpdate>(*this, environmentEnv, base);
    if (!update) {
        RaiseConditionViolation("objInstanced() == true", JobStorageModule, __LINE__);
    }
    if (!update->IsOpen()) {
        return SharedPtr<EnvironmentUpdate>();
    }
    liveEnvironmentUpdate = update;
    return update;
}

// The guard mutex is held to the end, so commits and deletions run one after another, events
// included. The object's lock is released around the events and the reload, so that handlers do
// not run under it. A refused owner raises no event, but a failed flush still raises
// environmentChanged, with a null result.
SharedPtr<Environment> JobStorage::CommitEnvironment(EnvironmentUpdate& update, const SharedPtr<OwnerToken>& token) {
    MutexHold hold(guardMutex);
    SafeObjectLock lock(*this);
    if (!OwnerAllowsLocked(token)) {
        return SharedPtr<Environment>();
    }
    const SharedPtr<Environment> base = update.Base();
    lock.Unlock();
    environmentChanging.Invoke(*this, base);
    lock.Relock();
    SharedPtr<Environment> result;
    if (update.Flush()) {
        result = RenewedEnvironmentLocked(base, "returnValue != NULL");
        // The running bank is rebuilt over the new environment (its id
        // cannot change meanwhile: that takes "Mutex").
        const uint64_t runningBank = runningState ? runningState->CurrentBankId() : 0;
        // A running bank that does not load leaves this null, and the reload goes ahead with the
        // new environment all the same.
        SharedPtr<Bank> bank;
        (void)LoadUnsafe(runningBank, bank);
        lock.Unlock();
        ReloadRunningJob(runningBank, bank, result);
    } else {
        lock.Unlock();
    }
    environmentChanged.Invoke(*this, result);
    return result;
}

SharedPtr<KeyValue> JobStorage::GetKeyValue() {
    SafeObjectLock lock(*this);
    return GetKeyValueUnsafe();
}

// Shares one view among all holders in the way GetEnvironmentUnsafe does, and likewise needs the
// object's lock held by the caller.
SharedPtr<KeyValue> JobStorage::GetKeyValueUnsafe() {
    SharedPtr<KeyValue> view = cachedKeyValue.Lock();
    if (view) {
        return view;
    }
    view = MakeShared<KeyValue>(*this);
    if (!view) {
        RaiseConditionViolation("objInstanced() == true", JobStorageModule, __LINE__);
    }
    if (!view->StartTransaction(keyValueEnv)) {
        return SharedPtr<KeyValue>();
    }
    cachedKeyValue = view;
    return view;
}

SharedPtr<KeyValueUpdate> JobStorage::ModifyKeyValue() {
    SafeObjectLock lock(*this);
    if (liveKeyValueUpdate.IsAlive() || keyValueEnv == nullptr || (restoring & KeyValueStore) != 0) {
        return SharedPtr<KeyValueUpdate>();
    }
    SharedPtr<KeyValue> base = GetKeyValueUnsafe();
    if (!base) {
        return SharedPtr<KeyValueUpdate>();
    }
    SharedPtr<KeyValueUpdate> update = MakeShared<KeyValueUpdate>(*this, keyValueEnv, base);
    if (!update) {
        RaiseConditionViolation("objInstanced() == true", JobStorageModule, __LINE__);
    }
    if (!update->IsOpen()) {
        return SharedPtr<KeyValueUpdate>();
    }
    liveKeyValueUpdate = update;
    return update;
}

// Runs in the same order as CommitEnvironment: owner check, changing event without the object's
// lock, flush, renewal of the view, changed event. There is no reload of the running job here, as
// key/value entries are not passed to it.
SharedPtr<KeyValue> JobStorage::CommitKeyValue(KeyValueUpdate& update, const SharedPtr<OwnerToken>& token) {
    MutexHold hold(guardMutex);
    SafeObjectLock lock(*this);
    if (!OwnerAllowsLocked(token)) {
        return SharedPtr<KeyValue>();
    }
    const SharedPtr<KeyValue> base = update.Base();
    lock.Unlock();
    keyValueChanging.Invoke(*this, base);
    lock.Relock();
    SharedPtr<KeyValue> result;
    if (update.Flush()) {
        // Cleared at once after the flush, so that ModifyKeyValue can open the next update even
        // while the holder still keeps this finished one.
        liveKeyValueUpdate.Reset();
        if (base && base->HasTransaction()) {
            // Renewed in place, in one hold of the view's lock so that no
            // reader finds it between two transactions: every holder of the
            // view sees the commit.
            SafeObjectLock renewing(*base);
            // An LMDB read transaction keeps showing the data as it stood when it began. Without
            // ending and starting it anew, the view would go on returning the values from before
            // the commit.
            base->EndTransaction();
            if (!base->StartTransaction(keyValueEnv)) {
                RaiseConditionViolation("keyValue->StartTransaction()", JobStorageModule, __LINE__);
            }
            result = base;
        } else {
            result = GetKeyValueUnsafe();
            if (!result) {
                RaiseConditionViolation("returnValue != NULL", JobStorageModule, __LINE__);
            }
        }
    }
    lock.Unlock();
    keyValueChanged.Invoke(*this, result);
    return result;
}

void JobStorage::ShareBankDatabaseHandles() {
    // LMDB gives a database opened for the first time a handle slot that
    // stays private to the opening transaction until it commits; two open
    // transactions that each open a new name may take the same slot and mix
    // up their databases. The banks' long-lived transactions therefore open
    // only handles shared here, in one committed transaction; the one fill
    // that creates a bank's databases is the only other place that makes new
    // handles, and it is alone while it does (one bank writer at a time).
    MDB_txn* txn = nullptr;
    if (mdb_txn_begin(jobsEnv, nullptr, MDB_RDONLY, &txn) != MDB_SUCCESS) {
        return;
    }
    for (uint64_t bankId = 0; bankId < bankSlots.size(); ++bankId) {
        MDB_dbi dbi;
        // A read-only transaction cannot create databases, so a bank without an ".ENV" database is
        // passed over along with its other two. The handle value itself is dropped: after the
        // commit LMDB gives later transactions the same handle for the same name.
        if (LMDBUtils::OpenDatabase(txn, BankAccessorBase::DatabaseName(bankId, ".ENV").c_str(), 0, dbi)) {
            (void)LMDBUtils::OpenDatabase(txn, BankAccessorBase::DatabaseName(bankId, ".IMAGES").c_str(),
                                          MDB_INTEGERKEY, dbi);
            (void)LMDBUtils::OpenDatabase(txn, BankAccessorBase::DatabaseName(bankId, ".MAPS").c_str(),
                                          MDB_INTEGERKEY, dbi);
        }
    }
    // A read-only transaction's commit shares the handles it opened.
    if (mdb_txn_commit(txn) != MDB_SUCCESS) {
        LogPrint("Storage: bank database handles not shared");
    }
}

// Looks at all slots and not just the one wanted, because the banks share one LMDB environment,
// which admits a single write transaction; a second one would wait for the first to end. The
// caller holds the object's lock.
bool JobStorage::AnyBankModificationLocked() {
    for (const BankSlot& slot : bankSlots) {
        if (slot.modification.IsAlive()) {
            return true;
        }
    }
    return false;
}

// Clears the live update first, so that a new one can be opened after the commit. With no base to
// renew it takes the current view, and contract is the text of the violation raised if there is
// none.
SharedPtr<Environment> JobStorage::RenewedEnvironmentLocked(const SharedPtr<Environment>& base,
                                                            const char* contract) {
    liveEnvironmentUpdate.Reset();
    if (base) {
        // Renewed in place: every holder of the view sees the commit.
        if (!base->Renew(environmentEnv)) {
            RaiseConditionViolation("env->StartTransaction()", JobStorageModule, __LINE__);
        }
        return base;
    }
    SharedPtr<Environment> current = GetEnvironmentUnsafe();
    if (!current) {
        RaiseConditionViolation(contract, JobStorageModule, __LINE__);
    }
    return current;
}

// Called after a successful flush with the object's lock held. It tries to renew the view in place
// and falls back to a fresh load. A load that succeeds without a bank also counts as a violation,
// because the bank has just been written.
SharedPtr<Bank> JobStorage::RenewedBankLocked(uint64_t bankId, const SharedPtr<Bank>& base, const char* contract) {
    if (bankId < bankSlots.size()) {
        bankSlots[bankId].modification.Reset();
    }
    // Renewed in place: every holder of the view sees the commit.
    if (base && base->Refresh()) {
        return base;
    }
    if (bankId < bankSlots.size()) {
        // Without this, LoadUnsafe would find the view that could not be refreshed, as long as
        // someone holds it, and return it again.
        bankSlots[bankId].bank.Reset();
    }
    SharedPtr<Bank> loaded;
    if (!LoadUnsafe(bankId, loaded) || !loaded) {
        RaiseConditionViolation(contract, JobStorageModule, __LINE__);
    }
    return loaded;
}

bool JobStorage::Load(uint64_t bankId, SharedPtr<Bank>& bank) {
    SafeObjectLock lock(*this);
    if (bankId >= bankSlots.size()) {
        return false;
    }
    return LoadUnsafe(bankId, bank);
}

// Has three outcomes: true with a bank, true with a null bank when the transaction reports 2, and
// false on failure. Callers must therefore test the pointer as well as the result. bank is reset
// first, so no earlier view survives in it.
bool JobStorage::LoadUnsafe(uint64_t bankId, SharedPtr<Bank>& bank) {
    bank.Reset();
    if (bankId >= bankSlots.size()) {
        return false;
    }
    SharedPtr<Bank> cached = bankSlots[bankId].bank.Lock();
    if (cached) {
        bank = cached;
        return true;
    }
    if (jobsEnv == nullptr) {
        return false;
    }
    SharedPtr<Bank> view = MakeShared<Bank>(*this, bankId);
    if (!view) {
        RaiseConditionViolation("objInstanced() == true", JobStorageModule, __LINE__);
    }
    switch (view->StartTransaction()) {
        case 1:
            // Only a view with an open transaction is remembered; for the other results the local
            // view is dropped on return.
            bankSlots[bankId].bank = view;
            bank = view;
            return true;
        case 2:
            return true;
        default:
            return false;
    }
}

// Accepts a load that succeeds with a null base, so a bank that has no content yet can be filled.
// A load that fails, a restore of the jobs store or an open modification of whichever bank gives
// null.
SharedPtr<BankFill> JobStorage::FillBank(uint64_t bankId, const RowColumn& sensorAnchor, const RowColumn& shape,
                                         const BankPhotometry& photometry, int32_t readingDistance) {
    SafeObjectLock lock(*this);
    SharedPtr<Bank> base;
    if (bankId >= bankSlots.size() || (restoring & Jobs) != 0 || AnyBankModificationLocked() ||
        !LoadUnsafe(bankId, base)) {
        return SharedPtr<BankFill>();
    }
    SharedPtr<BankFill> fill = MakeShared<BankFill>(*this, bankId, base);
    if (!fill) {
        RaiseConditionViolation("objInstanced() == true", JobStorageModule, __LINE__);
    }
    if (fill->StartTransaction(sensorAnchor, shape, photometry, readingDistance) != 1) {
        return SharedPtr<BankFill>();
    }
    bankSlots[bankId].modification = fill;
    return fill;
}

// True does not promise an update: when the transaction reports 2, the result is true and update
// keeps the value the caller gave it. Callers should pass in an empty pointer and test it
// afterwards.
bool JobStorage::ModifyBank(uint64_t bankId, SharedPtr<BankUpdate>& update) {
    SafeObjectLock lock(*this);
    SharedPtr<Bank> base;
    if (bankId >= bankSlots.size() || (restoring & Jobs) != 0 || AnyBankModificationLocked() ||
        !LoadUnsafe(bankId, base)) {
        return false;
    }
    SharedPtr<BankUpdate> opened = MakeShared<BankUpdate>(*this, bankId, base);
    if (!opened) {
        RaiseConditionViolation("objInstanced() == true", JobStorageModule, __LINE__);
    }
    switch (opened->StartTransaction()) {
        case 1:
            bankSlots[bankId].modification = opened;
            update = opened;
            return true;
        case 2:
            return true;
        default:
            return false;
    }
}

// Serves fills and updates alike through their common base. After the flush the renewed bank and
// the current environment go to the running state together, and bankChanged follows even when the
// flush failed, then with a null bank.
SharedPtr<Bank> JobStorage::CommitBank(BankModifierBase& modification, const SharedPtr<OwnerToken>& token) {
    const uint64_t bankId = modification.BankId();
    MutexHold hold(guardMutex);
    SafeObjectLock lock(*this);
    if (!OwnerAllowsLocked(token)) {
        return SharedPtr<Bank>();
    }
    const SharedPtr<Bank> base = modification.Base();
    lock.Unlock();
    bankChanging.Invoke(*this, bankId, base);
    lock.Relock();
    SharedPtr<Bank> result;
    if (modification.Flush()) {
        result = RenewedBankLocked(bankId, base, "LoadUnsafe(content.bankId, returnValue)");
        const SharedPtr<Environment> environment = GetEnvironmentUnsafe();
        lock.Unlock();
        ReloadRunningJob(bankId, result, environment);
    } else {
        lock.Unlock();
    }
    bankChanged.Invoke(*this, bankId, result);
    return result;
}

bool JobStorage::DeleteBank(uint64_t bankId, const SharedPtr<OwnerToken>& token) {
    MutexHold hold(guardMutex);
    SafeObjectLock lock(*this);
    // Any open bank modification holds the jobs store's writer.
    if (!OwnerAllowsLocked(token) || bankId >= bankSlots.size() || AnyBankModificationLocked()) {
        return false;
    }
    SharedPtr<Bank> cached = bankSlots[bankId].bank.Lock();
    if (cached) {
        lock.Unlock();
        // Raised only when someone still holds a view of the bank, whereas bankChanged below is
        // raised after each deletion that succeeds.
        bankChanging.Invoke(*this, bankId, cached);
        lock.Relock();
        // The held view ends its read transaction before the bank's databases are deleted under
        // it.
        cached->Close();
    }
    SharedPtr<BankUpdate> update = MakeShared<BankUpdate>(*this, bankId, cached);
    if (!update) {
        RaiseConditionViolation("objInstanced() == true", JobStorageModule, __LINE__);
    }
    if (update->StartTransaction() != 1) {
        return false;
    }
    if (!update->Delete()) {
        RaiseConditionViolation("toDeleteBank->Delete()", JobStorageModule, __LINE__);
    }
    // The closed view may still be held elsewhere. Forgetting it here makes the next load start a
    // new view instead of finding the closed one.
    bankSlots[bankId].bank.Reset();
    const SharedPtr<Environment> environment = GetEnvironmentUnsafe();
    lock.Unlock();
    ReloadRunningJob(bankId, SharedPtr<Bank>(), environment);
    bankChanged.Invoke(*this, bankId, SharedPtr<Bank>());
    return true;
}

// Registers how the supervisor makes its storage. storage and component are two pointers to one
// object, and the running state is the one its constructor obtained, so SetRunningStateFactory has
// to be called before this factory runs. If no storage could be made, runningState is left as it
// was.
void InstallJobStorage() {
    Supervisor::SetJobStorageFactory([](SharedPtr<JobStorage>& storage, SharedPtr<IActiveComponent>& component,
                                        SharedPtr<IDeviceState>& runningState) {
        storage = MakeShared<JobStorage>();
        component = storage;
        if (storage) {
            runningState = storage->runningState;
        }
    });
}

}  // namespace ORK710_NS
