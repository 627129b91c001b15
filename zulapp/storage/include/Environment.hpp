// The device environment in the database "ENV" of the environment store, one
// key per setting. Environment is the shared read view over a read
// transaction; EnvironmentUpdate is the one modification over a write
// transaction. Every getter falls back on the defaults document's
// environment when its key is absent, so an empty store reads as the
// defaults; each key is decoded once per object and kept.
#pragma once

#include <lmdb.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "DefaultOptions.hpp"
#include "LMDBIterator.hpp"
#include "ZIDUD.ThreadSafety.hpp"

namespace ORK710_NS {

class JobStorage;
class OwnerToken;

class EnvironmentAccessorBase : public LMDBObject {
public:
    template <class T>
    using Range = typename std::vector<T>::const_iterator;

    ~EnvironmentAccessorBase() override = default;

    // Each true with the value (stored, else the default), false when the
    // stored value cannot be decoded (nothing is kept then).
    bool GetStartUpBank(uint64_t& value);
    bool GetVorpadLock(bool& value);
    bool GetUseTriggersForSetup(bool& value);
    bool GetIlluminatorMode(int32_t& value);
    bool GetSpotConfiguration(int32_t& value);
    bool GetAimingConfiguration(int32_t& value);
    bool GetAssertionDelayInMs(int32_t& value);
    bool GetDefaultJobOptions(DefaultJobOptions& value);
    // Ranges over the kept list, valid while this object lives and the key
    // is not set again.
    bool GetInputs(Range<InputInstance>& begin, Range<InputInstance>& end);
    bool GetRemotes(Range<RemoteInstance>& begin, Range<RemoteInstance>& end);
    bool GetOutputs(Range<OutputInstance>& begin, Range<OutputInstance>& end);
    bool GetLeds(Range<LedInstance>& begin, Range<LedInstance>& end);
    bool GetLabels(Range<SharedPtr<Label>>& begin, Range<SharedPtr<Label>>& end);

    MDB_dbi EnvironmentDatabase() const { return envDbi; }

protected:
    EnvironmentAccessorBase(const DefaultOptions& defaultOptions, const Supervisor& root)
        : defaults(defaultOptions), supervisor(root) {}

    void DropCachesLocked() ZIDUD_REQUIRES(this);
    bool ReadKey(const char* key, MDB_val& value) ZIDUD_REQUIRES(this);
    bool InputsLocked(const std::vector<InputInstance>*& list) ZIDUD_REQUIRES(this);
    bool RemotesLocked(const std::vector<RemoteInstance>*& list) ZIDUD_REQUIRES(this);
    bool OutputsLocked(const std::vector<OutputInstance>*& list) ZIDUD_REQUIRES(this);
    bool LedsLocked(const std::vector<LedInstance>*& list) ZIDUD_REQUIRES(this);
    bool LabelsLocked(const std::vector<SharedPtr<Label>>*& list) ZIDUD_REQUIRES(this);

    // A scalar key: the cache, else the stored value, else the fallback.
    template <class T, class Decode>
    bool Scalar(const char* key, std::optional<T>& cache, T& value, const T& fallback, Decode decode)
        ZIDUD_REQUIRES(this);

    const DefaultOptions& defaults;
    const Supervisor& supervisor;
    MDB_dbi envDbi = static_cast<MDB_dbi>(-1);

    // The values read so far, under the object lock.
    std::optional<uint64_t> startUpBank ZIDUD_GUARDED_BY(this);
    std::optional<bool> vorpadLock ZIDUD_GUARDED_BY(this);
    std::optional<bool> useTriggersForSetup ZIDUD_GUARDED_BY(this);
    std::optional<int32_t> illuminatorMode ZIDUD_GUARDED_BY(this);
    std::optional<int32_t> spot ZIDUD_GUARDED_BY(this);
    std::optional<int32_t> aiming ZIDUD_GUARDED_BY(this);
    std::optional<int32_t> assertionDelay ZIDUD_GUARDED_BY(this);
    std::optional<DefaultJobOptions> defaultJobOptions ZIDUD_GUARDED_BY(this);
    std::optional<std::vector<InputInstance>> inputs ZIDUD_GUARDED_BY(this);
    std::optional<std::vector<RemoteInstance>> remotes ZIDUD_GUARDED_BY(this);
    std::optional<std::vector<OutputInstance>> outputs ZIDUD_GUARDED_BY(this);
    std::optional<std::vector<LedInstance>> leds ZIDUD_GUARDED_BY(this);
    std::optional<std::vector<SharedPtr<Label>>> labels ZIDUD_GUARDED_BY(this);
};

class Environment final : public EnvironmentAccessorBase {
public:
    Environment(const DefaultOptions& defaultOptions, const Supervisor& root);
    ~Environment() override;

    // Begins the read transaction on env and opens "ENV"; false leaves none.
    bool StartTransaction(MDB_env* env);
    // Drops the kept values and ends the read transaction.
    void EndTransaction();
    // After a commit: the kept values dropped and a new read transaction
    // begun, so every holder sees the committed values.
    bool Renew(MDB_env* env);
    bool HasTransaction() const { return txn != nullptr; }
};

class EnvironmentModifierBase : public EnvironmentAccessorBase {
public:
    // The set marks, in their order.
    enum Mark : int32_t {
        RemotesMark,
        InputsMark,
        OutputsMark,
        LedsMark,
        LabelsMark,
        VorpadLockMark,
        IlluminatorModeMark,
        UseTriggersForSetupMark,
        SpotMark,
        AimingMark,
        UnusedMark,
        DefaultJobOptionsMark,
        StartUpBankMark,
        MarkCount,
    };

    void SetStartUpBank(uint64_t value);
    void SetVorpadLock(bool value);
    void SetUseTriggersForSetup(bool value);
    void SetIlluminatorMode(int32_t value);
    void SetSpotConfiguration(int32_t value);
    void SetAimingConfiguration(int32_t value);
    void SetDefaultJobOptions(const DefaultJobOptions& value);
    void SetInputs(Range<InputInstance> begin, Range<InputInstance> end);
    void SetRemotes(Range<RemoteInstance> begin, Range<RemoteInstance> end);
    void SetOutputs(Range<OutputInstance> begin, Range<OutputInstance> end);
    void SetLeds(Range<LedInstance> begin, Range<LedInstance> end);
    void SetLabels(Range<SharedPtr<Label>> begin, Range<SharedPtr<Label>> end);

    const SharedPtr<Environment>& Base() const { return base; }

protected:
    EnvironmentModifierBase(const DefaultOptions& defaultOptions, const Supervisor& root,
                            const SharedPtr<Environment>& current)
        : EnvironmentAccessorBase(defaultOptions, root), base(current) {
        for (bool& mark : marks) {
            mark = true;
        }
    }
    // Writes the value under key in the write transaction; on success the
    // key's mark is set and its kept value dropped.
    // Writes the key and, under the object lock, marks it set and drops the
    // kept value (named by member, as the lock guards it).
    template <class Cache>
    void Store(const char* key, const VivedOzuzoveDezezazudNs::BytesBuffer& value, Mark mark,
               Cache EnvironmentAccessorBase::*cache);

    MDB_dbi mainDbi = static_cast<MDB_dbi>(-1);
    SharedPtr<Environment> base;
    bool marks[MarkCount];
};

class EnvironmentUpdate final : public EnvironmentModifierBase {
public:
    // Begins the write transaction (through the storage's writer) and opens
    // "ENV" and the main database; IsOpen tells whether that worked.
    EnvironmentUpdate(JobStorage& owner, MDB_env* env, const SharedPtr<Environment>& current);
    ~EnvironmentUpdate() override;
    bool IsOpen() const { return txn != nullptr && envDbi != static_cast<MDB_dbi>(-1); }

    // Commits through the storage under its owner rule: the new environment,
    // or empty.
    SharedPtr<Environment> Commit(const SharedPtr<OwnerToken>& token);
    // Writes the version record and commits the transaction when the
    // required marks are on; afterwards the update has no transaction.
    bool Flush();

private:
    // Every list and the job options decode from the transaction.
    bool ReadsBack();

    JobStorage& storage;
};

}  // namespace ORK710_NS
