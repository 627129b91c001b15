// JobStorage: the combined commit of an environment and a bank modification,
// and the restore of stores to their defaults. Both run under "Mutex" from the
// owner check to their last event, raise their events with the object lock
// released and end by rebuilding the running job.
#include <utility>
#include <vector>

#include "JobStorage.hpp"
#include "ReservedArea.hpp"

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::Threading::MutexHold;

namespace job_storage_restore {
namespace {

void CloseStore(MDB_env*& env) {
    if (env != nullptr) {
        mdb_env_close(env);
        env = nullptr;
    }
}

}  // namespace
}  // namespace job_storage_restore

bool JobStorage::Commit(EnvironmentUpdate& environmentUpdate, BankModifierBase& jobUpdate,
                        SharedPtr<Environment>& environment, SharedPtr<Bank>& bank,
                        const SharedPtr<OwnerToken>& token) {
    const uint64_t bankId = jobUpdate.BankId();
    MutexHold hold(guardMutex);
    SafeObjectLock lock(*this);
    if (!started || !OwnerAllowsLocked(token)) {
        return false;
    }
    const SharedPtr<Environment> environmentBase = environmentUpdate.Base();
    const SharedPtr<Bank> bankBase = jobUpdate.Base();
    lock.Unlock();
    environmentChanging.Invoke(*this, environmentBase);
    bankChanging.Invoke(*this, bankId, bankBase);
    lock.Relock();

    // The flush refuses an update whose required values are not all set.
    const bool environmentCommitted = environmentUpdate.Flush();
    if (environmentCommitted) {
        environment = RenewedEnvironmentLocked(environmentBase, "environment != NULL");
    } else {
        // Nothing changed: the view as it was.
        environment = environmentBase ? environmentBase : GetEnvironmentUnsafe();
    }

    const bool jobCommitted = jobUpdate.Flush();
    if (jobCommitted) {
        bank = RenewedBankLocked(bankId, bankBase, "LoadUnsafe(bankId, bank)");
    } else if (bankBase) {
        bank = bankBase;
    } else {
        // A slot that held no bank before the failed fill holds none now.
        (void)LoadUnsafe(bankId, bank);
    }
    lock.Unlock();

    environmentChanged.Invoke(*this, environment);
    bankChanged.Invoke(*this, bankId, bank);
    if (environmentCommitted || jobCommitted) {
        ReloadRunningJob(bankId, bank, environment);
    }
    return environmentCommitted && jobCommitted;
}

int32_t JobStorage::RestoreDefault(RestoreDefaultEnum mask, const SharedPtr<OwnerToken>& token) {
    MutexHold hold(guardMutex);
    SafeObjectLock lock(*this);
    if (!started || !OwnerAllowsLocked(token)) {
        return 0;
    }

    // A store with a live modification is left as it is.
    int32_t restored = 0;
    if ((mask & Jobs) != 0 && !AnyBankModificationLocked()) {
        restored |= Jobs;
    }
    if ((mask & EnvironmentStore) != 0 && !liveEnvironmentUpdate.IsAlive()) {
        restored |= EnvironmentStore;
    }
    if ((mask & KeyValueStore) != 0 && !liveKeyValueUpdate.IsAlive()) {
        restored |= KeyValueStore;
    }
    const bool jobs = (restored & Jobs) != 0;
    const bool environmentStore = (restored & EnvironmentStore) != 0;
    const bool keyValueStore = (restored & KeyValueStore) != 0;
    const RestoreDefaultEnum restoredMask = static_cast<RestoreDefaultEnum>(restored);
    restoring = restored;

    SharedPtr<Environment> environment = GetEnvironmentUnsafe();
    SharedPtr<KeyValue> keyValue = GetKeyValueUnsafe();
    // Every stored bank, in ascending id; one that fails to load is listed
    // without its view, an empty slot is not listed.
    std::vector<std::pair<uint64_t, SharedPtr<Bank>>> banks;
    for (uint64_t bankId = 0; bankId < bankSlots.size(); ++bankId) {
        SharedPtr<Bank> loaded;
        const bool ok = LoadUnsafe(bankId, loaded);
        if (!ok || loaded) {
            banks.emplace_back(bankId, loaded);
        }
    }
    lock.Unlock();

    restoreDefaultChanging.Invoke(*this, restoredMask);
    if (jobs) {
        for (const auto& [bankId, loaded] : banks) {
            bankChanging.Invoke(*this, bankId, loaded);
        }
    }

    // Object lock held: the store closed and made anew empty; the held view
    // (if any) now reads the restored store.
    const auto recreate = [this](const auto& view, MDB_env*& env, bool (JobStorage::*initialize)(VersionHint*),
                                 const char* initialized, const char* restarted) {
        if (view) {
            view->EndTransaction();
        }
        job_storage_restore::CloseStore(env);
        if (!(this->*initialize)(nullptr)) {
            RaiseConditionViolation(initialized, JobStorageModule, __LINE__);
        }
        if (view && !view->StartTransaction(env)) {
            RaiseConditionViolation(restarted, JobStorageModule, __LINE__);
        }
    };
    if (environmentStore) {
        environmentChanging.Invoke(*this, environment);
    }
    if (keyValueStore) {
        keyValueChanging.Invoke(*this, keyValue);
    }
    lock.Relock();
    if (environmentStore) {
        recreate(environment, environmentEnv, &JobStorage::InitializeEnvironmentDB, "InitializeEnvironmentDB()",
                 "env->StartTransaction()");
    }
    if (keyValueStore) {
        recreate(keyValue, keyValueEnv, &JobStorage::InitializeKeyValueDB, "InitializeKeyValueDB()",
                 "keyValue->StartTransaction()");
    }
    if (jobs) {
        // Views of the old jobs store stay closed.
        for (BankSlot& slot : bankSlots) {
            if (SharedPtr<Bank> cached = slot.bank.Lock()) {
                cached->Close();
            }
            slot.bank.Reset();
        }
        job_storage_restore::CloseStore(jobsEnv);
        if (!InitializeJobDB(nullptr)) {
            RaiseConditionViolation("InitializeJobDB()", JobStorageModule, __LINE__);
        }
        ShareBankDatabaseHandles();
    }
    if (!environment) {
        environment = GetEnvironmentUnsafe();
    }
    if (!keyValue) {
        keyValue = GetKeyValueUnsafe();
    }

    // The running job: its own bank again, or the restored environment's
    // start-up bank.
    uint64_t bankId = runningState ? runningState->CurrentBankId() : 0;
    if (environmentStore && !(environment && environment->GetStartUpBank(bankId))) {
        RaiseConditionViolation("env->GetStartUpBank(bankId)", JobStorageModule, __LINE__);
    }
    SharedPtr<Bank> runningBank;
    if (bankId < bankSlots.size()) {
        (void)LoadUnsafe(bankId, runningBank);
    }
    restoring = 0;
    lock.Unlock();

    if (restored != 0) {
        if (runningState) {
            runningState->ReplaceRunningJob(bankId, runningBank, environment);
        }
        if (jobs) {
            for (const auto& [listedId, listed] : banks) {
                bankChanged.Invoke(*this, listedId, listed);
            }
        }
        if (environmentStore) {
            environmentChanged.Invoke(*this, environment);
        }
        if (keyValueStore) {
            keyValueChanged.Invoke(*this, keyValue);
        }
    }
    restoreDefaultChanged.Invoke(*this, restoredMask);
    return restored;
}

}  // namespace ORK710_NS
