// Key/value views, their entries and the staged modification.
#include "KeyValue.hpp"

#include <cstring>
#include <vector>

#include "JobStorage.hpp"
#include "LMDBUtils.hpp"
#include "LogPrint.h"

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::MakeShared;

namespace key_value {
namespace {

using KeyValueIterator = LMDBIterator<KeyValueContext, LMDBIteratorEntryPairAccessor>;
using UpdateIterator = LMDBIterator<KeyValueUpdateContext, LMDBIteratorEntryPairAccessor>;
using UpdateModifierIterator = LMDBIterator<KeyValueUpdateModifierContext, LMDBIteratorEntryPairModifier>;

constexpr MDB_dbi NoDatabase = static_cast<MDB_dbi>(-1);
// LMDB's key size limit of its default build (mdb_env_get_maxkeysize).
constexpr size_t MaxKeySize = 511;

void CheckSuccess(int result, int line) {
    if (result != MDB_SUCCESS) {
        RaiseConditionViolation("operatioResult == MDB_SUCCESS", JobStorageModule, line);
    }
}

MDB_val ValueOf(const std::string& text) { return MDB_val{text.size(), const_cast<char*>(text.data())}; }

std::string TextOf(const MDB_val& value) { return std::string(static_cast<const char*>(value.mv_data), value.mv_size); }

}  // namespace
}  // namespace key_value

// ---------------------------------------------------------------- entries

LMDBIteratorEntryPairAccessor::LMDBIteratorEntryPairAccessor(const SafeObject& lock, std::string dbKey, std::string key,
                                                             bool copyValue)
    : guard(lock),
      database(key_value::NoDatabase),
      copies(copyValue),
      databaseKey(std::move(dbKey)),
      entryKey(std::move(key)) {}

void LMDBIteratorEntryPairAccessor::Open(MDB_txn* txn, MDB_dbi dbi) {
    database = dbi;
    // In a transaction that failed (a full store) the entry reads nothing.
    if (!LMDBUtils::IsUsable(txn)) {
        return;
    }
    key_value::CheckSuccess(mdb_cursor_open(txn, dbi, &entryCursor), __LINE__);
    MDB_val k = key_value::ValueOf(databaseKey);
    key_value::CheckSuccess(mdb_cursor_get(entryCursor, &k, nullptr, MDB_SET), __LINE__);
}

void LMDBIteratorEntryPairAccessor::Release() {
    database = key_value::NoDatabase;
    if (entryCursor != nullptr) {
        mdb_cursor_close(entryCursor);
        entryCursor = nullptr;
    }
    // A value that points into the map is not handed out past its transaction.
    if (!copies) {
        cachedValue.Reset();
        hasValue = false;
    }
}

bool LMDBIteratorEntryPairAccessor::GetValue(SharedPtr<BytesBuffer>& value) {
    SafeObjectLock lock(guard);
    if (hasValue) {
        value = cachedValue;
        return true;
    }
    if (entryCursor == nullptr) {
        return false;  // cut loose, or built in a failed transaction
    }
    MDB_val k;
    MDB_val v;
    if (mdb_cursor_get(entryCursor, &k, &v, MDB_GET_CURRENT) != MDB_SUCCESS) {
        return false;
    }
    // In a write transaction a later write may move the record's page, so
    // the value is copied there; a read transaction's snapshot stays put.
    SharedPtr<BytesBuffer> read =
        copies ? MakeShared<BytesBuffer>(static_cast<const char*>(v.mv_data), static_cast<int32_t>(v.mv_size))
               : MakeShared<BytesBuffer>(static_cast<uint8_t*>(v.mv_data), static_cast<int32_t>(v.mv_size), 2, true);
    if (!read) {
        return false;
    }
    cachedValue = read;
    hasValue = true;
    value = read;
    return true;
}

KeyValueEntry::KeyValueEntry(KeyValueAccessorBase& owner, std::string dbKey, std::string key, bool copyValue)
    : LMDBIteratorEntryPairModifier(owner, std::move(dbKey), std::move(key), copyValue), home(owner), parent(nullptr) {}

KeyValueEntry::~KeyValueEntry() { Detach(); }

KeyValueAccessorBase* KeyValueEntry::GetParent() {
    SafeObjectLock lock(home);
    return parent;
}
KeyValueModifierBase* KeyValueEntry::GetModifier() { return dynamic_cast<KeyValueModifierBase*>(GetParent()); }

void KeyValueEntry::BindLocked(KeyValueAccessorBase& owner, MDB_txn* txn, MDB_dbi dbi) {
    if (&owner != &home) {
        RaiseConditionViolation("&owner == &home", JobStorageModule, __LINE__);
    }
    owner.RegisterLocked(*this);
    parent = &home;
    Open(txn, dbi);
}

void KeyValueEntry::Detach() {
    SafeObjectLock lock(home);
    if (parent != nullptr) {
        home.UnregisterLocked(*this);
    }
    OnTransactionEnd();
}

void KeyValueEntry::OnTransactionEnd() {
    parent = nullptr;
    Release();
}

// ---------------------------------------------------------------- common

int64_t KeyValueAccessorBase::EntriesCount() {
    SafeObjectLock lock(*this);
    if (entriesDbi == key_value::NoDatabase || !LMDBUtils::IsUsable(txn)) {
        return -1;
    }
    MDB_stat stat;
    if (mdb_stat(txn, entriesDbi, &stat) != MDB_SUCCESS) {
        RaiseConditionViolation("mdb_stat(txn, entriesDbi, &stat) == MDB_SUCCESS", JobStorageModule, __LINE__);
    }
    return static_cast<int64_t>(stat.ms_entries);
}

KeyValueAccessorBase::ValueCopy KeyValueAccessorBase::CopyValue(const std::string& key,
                                                                SharedPtr<BytesBuffer>& value) {
    if (!IsValidKey(key)) {
        return ValueCopy::Absent;
    }
    // Held until the bytes are copied: the stored view's value points into
    // the map, which its transaction's end (a renewal, or the store's stop
    // before it unmaps the map) may no longer show.
    SafeObjectLock lock(*this);
    if (txn == nullptr) {
        return ValueCopy::Unreadable;
    }
    const EntryIterator found = FindEntry(key);
    const EntryIterator end = EndEntries();
    if (!found || !end) {
        return ValueCopy::Unreadable;
    }
    if (*found == *end) {
        return ValueCopy::Absent;
    }
    SharedPtr<BytesBuffer> stored;
    if (!(**found).GetValue(stored) || !stored || stored->Count() < 0) {
        return ValueCopy::Unreadable;
    }
    SharedPtr<BytesBuffer> copy =
        stored->Count() == 0
            ? MakeShared<BytesBuffer>()
            : MakeShared<BytesBuffer>(reinterpret_cast<const char*>(stored->UnderlyingBuffer()), stored->Count());
    if (!copy || copy->Count() != stored->Count()) {
        return ValueCopy::Unreadable;
    }
    value = std::move(copy);
    return ValueCopy::Copied;
}

bool KeyValueAccessorBase::CopyKeys(std::vector<std::string>& keys) {
    keys.clear();
    SafeObjectLock lock(*this);
    if (txn == nullptr) {
        return false;
    }
    const EntryIterator it = BeginEntries();
    const EntryIterator end = EndEntries();
    if (!it || !end) {
        return false;
    }
    for (; *it != *end; ++*it) {
        keys.push_back((**it).Key());
    }
    return true;
}

bool KeyValueAccessorBase::IsValidKey(std::string_view key) {
    return !key.empty() && key.size() <= key_value::MaxKeySize && key.find('\0') == std::string_view::npos &&
           key != "KV" && key != LMDBUtils::VersionKey;
}

// ---------------------------------------------------------------- stored view

MDB_dbi KeyValueContext::Database(KeyValue& owner) { return owner.entriesDbi; }

LMDBIteratorEntryPairAccessor& KeyValueContext::Dereference(KeyValue& owner, const MDB_val& key, uint64_t) {
    return owner.EntryOf(key);
}

KeyValue::KeyValue(JobStorage& owner) : KeyValueAccessorBase(owner) {}

KeyValue::~KeyValue() { EndTransaction(); }

bool KeyValue::StartTransaction(MDB_env* env) {
    SafeObjectLock lock(*this);
    if (env == nullptr || mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn) != MDB_SUCCESS) {
        txn = nullptr;
        entriesDbi = key_value::NoDatabase;
        return false;
    }
    entriesDbi = storage.KeyValueEntriesDatabase();
    if (entriesDbi == key_value::NoDatabase) {
        mdb_txn_abort(txn);
        txn = nullptr;
        return false;
    }
    return true;
}

void KeyValue::EndTransaction() {
    SafeObjectLock lock(*this);
    DrainLocked();
    if (txn != nullptr) {
        mdb_txn_abort(txn);
        txn = nullptr;
    }
    entriesDbi = key_value::NoDatabase;
}

KeyValueEntry& KeyValue::EntryOf(const MDB_val& key) {
    std::string text = key_value::TextOf(key);
    SafeObjectLock lock(*this);
    auto& slot = entries[text];
    if (!slot) {
        slot = std::make_unique<KeyValueEntry>(*this, text, text, false);
    }
    if (!slot->IsBound(*this)) {
        slot->BindLocked(*this, txn, entriesDbi);
    }
    return *slot;
}

EntryIterator KeyValue::FindEntry(const std::string& key) {
    if (!IsValidKey(key)) {
        return key_value::KeyValueIterator::Create(*this, LatestStamp, nullptr, true);
    }
    const MDB_val k = key_value::ValueOf(key);
    return key_value::KeyValueIterator::Create(*this, LatestStamp, &k, false);
}

EntryIterator KeyValue::BeginEntries() {
    return key_value::KeyValueIterator::Create(*this, LatestStamp, nullptr, false);
}
EntryIterator KeyValue::EndEntries() { return key_value::KeyValueIterator::Create(*this, LatestStamp, nullptr, true); }

// ---------------------------------------------------------------- modification

MDB_dbi KeyValueUpdateContext::Database(KeyValueUpdate& owner) { return owner.entriesDbi; }

bool KeyValueUpdateContext::IsHidden(KeyValueUpdate& owner, const MDB_val& key, uint64_t) {
    return !owner.IsEntryVisible(key_value::TextOf(key), owner.timestamp);
}

LMDBIteratorEntryPairAccessor& KeyValueUpdateContext::Dereference(KeyValueUpdate& owner, const MDB_val& key,
                                                                  uint64_t stamp) {
    return owner.GetLifeSpanEntry(key_value::TextOf(key), stamp);
}

LMDBIteratorEntryPairModifier& KeyValueUpdateModifierContext::Dereference(KeyValueUpdate& owner, const MDB_val& key,
                                                                          uint64_t stamp) {
    return owner.GetLifeSpanEntry(key_value::TextOf(key), stamp);
}

KeyValueUpdate::KeyValueUpdate(JobStorage& owner, MDB_env* env, const SharedPtr<KeyValue>& view)
    : KeyValueModifierBase(owner), base(view) {
    if (env == nullptr || storage.Writer().Begin(env, &txn) != MDB_SUCCESS) {
        txn = nullptr;
        return;
    }
    entriesDbi = storage.KeyValueEntriesDatabase();
    if (entriesDbi == key_value::NoDatabase || !LMDBUtils::OpenDatabase(txn, nullptr, 0, mainDbi)) {
        storage.Writer().Abort(txn);
        txn = nullptr;
        entriesDbi = key_value::NoDatabase;
    }
}

KeyValueUpdate::~KeyValueUpdate() {
    Discard();
    if (txn != nullptr) {
        storage.Writer().Abort(txn);
        txn = nullptr;
    }
}

void KeyValueUpdate::Discard() {
    Drain();
    infos.clear();
}

bool KeyValueUpdate::IsEntryVisible(const std::string& key, uint64_t stamp) {
    const auto it = infos.find(key);
    if (it == infos.end()) {
        return true;
    }
    const LifeSpan& last = it->second.lifeTimeHistory.back();
    return stamp >= last.creation && (!last.deleted || stamp < *last.deleted);
}

bool KeyValueUpdate::OpenHistory(const std::string& key, KeyValueInfos& record) {
    if (record.historyDbi != key_value::NoDatabase) {
        return true;
    }
    int result = MDB_SUCCESS;
    if (!LMDBUtils::OpenDatabase(txn, key.c_str(), MDB_CREATE, record.historyDbi, &result)) {
        if (result == MDB_DBS_FULL) {
            LogPrint("Storage: no history database left for another key in this modification");
        }
        return false;
    }
    historyHandles.push_back(record.historyDbi);
    return true;
}

KeyValueEntry& KeyValueUpdate::BuildEntry(const std::string& key, LifeSpan& life, KeyValueInfos& record) {
    if (!life.entry) {
        SafeObjectLock lock(*this);
        if (life.inEntries) {
            life.entry = std::make_unique<KeyValueEntry>(*this, key, key, true);
            life.entry->BindLocked(*this, txn, entriesDbi);
        } else {
            life.entry = std::make_unique<KeyValueEntry>(*this, std::to_string(life.creation), key, true);
            life.entry->BindLocked(*this, txn, record.historyDbi);
        }
    }
    return *life.entry;
}

KeyValueEntry& KeyValueUpdate::GetLifeSpanEntry(const std::string& key, uint64_t stamp) {
    SafeObjectLock lock(*this);
    auto it = infos.find(key);
    if (it == infos.end()) {
        // Only read so far: the stored value, alive since the modification began.
        KeyValueInfos record;
        record.lifeTimeHistory.push_back(LifeSpan{1, std::nullopt, true, nullptr});
        it = infos.emplace(key, std::move(record)).first;
    }
    for (LifeSpan& life : it->second.lifeTimeHistory) {
        if (life.creation <= stamp && (!life.deleted || stamp < *life.deleted)) {
            return BuildEntry(key, life, it->second);
        }
    }
    // Only the stamped factories can ask for a stamp before every life.
    RaiseConditionViolation("life != NULL", JobStorageModule, __LINE__);
}

EntryIterator KeyValueUpdate::FindEntry(const std::string& key, uint64_t stamp) {
    if (!IsValidKey(key)) {
        return key_value::UpdateIterator::Create(*this, stamp, nullptr, true);
    }
    const MDB_val k = key_value::ValueOf(key);
    return key_value::UpdateIterator::Create(*this, stamp, &k, false);
}
EntryIterator KeyValueUpdate::BeginEntries(uint64_t stamp) {
    return key_value::UpdateIterator::Create(*this, stamp, nullptr, false);
}
EntryIterator KeyValueUpdate::EndEntries(uint64_t stamp) {
    return key_value::UpdateIterator::Create(*this, stamp, nullptr, true);
}
EntryModifierIterator KeyValueUpdate::FindEntryModifier(const std::string& key, uint64_t stamp) {
    if (!IsValidKey(key)) {
        return key_value::UpdateModifierIterator::Create(*this, stamp, nullptr, true);
    }
    const MDB_val k = key_value::ValueOf(key);
    return key_value::UpdateModifierIterator::Create(*this, stamp, &k, false);
}
EntryModifierIterator KeyValueUpdate::BeginEntriesModifier(uint64_t stamp) {
    return key_value::UpdateModifierIterator::Create(*this, stamp, nullptr, false);
}
EntryModifierIterator KeyValueUpdate::EndEntriesModifier(uint64_t stamp) {
    return key_value::UpdateModifierIterator::Create(*this, stamp, nullptr, true);
}

bool KeyValueUpdate::AddValue(const std::string& key, const SharedPtr<BytesBuffer>& value) {
    if (!IsValidKey(key)) {
        LogPrint("Storage: key/value key refused (empty, too long, with a zero byte or reserved)");
        return false;
    }
    // The changes hold the modification's lock, so that the store's stop
    // abandons it between two changes, never during one.
    SafeObjectLock lock(*this);
    if (!value || value->Count() < 0 || !IsOpen()) {
        return false;
    }
    const uint64_t stamp = timestamp;
    const MDB_val data{static_cast<size_t>(value->Count()), value->UnderlyingBuffer()};
    if (key.size() + data.mv_size > JobStorage::KeyValueContentSize) {
        LogPrint("Storage: a key/value entry of %zu bytes is larger than the store", key.size() + data.mv_size);
        return false;
    }
    auto it = infos.find(key);
    if (it == infos.end()) {
        MDB_val stored;
        if (!LMDBUtils::ReadDataFromDB(txn, entriesDbi, key, stored)) {
            // A key not in "KV" is new: its value goes straight into "KV",
            // where the flush would put it, so adding keys costs no history
            // database, and it needs no record: it behaves as a stored key
            // (only views at stamps before its addition, which no caller
            // asks for, would tell the difference). Its entry is built when
            // first read.
            if (VisibleKeys() >= storage.KeyValueKeyLimit()) {
                LogPrint("Storage: the key/value store holds its limit of %llu keys",
                         static_cast<unsigned long long>(storage.KeyValueKeyLimit()));
                return false;
            }
            if (!LMDBUtils::WriteDataToDB(txn, entriesDbi, key, data, false) ||
                !KeepsToContentSize(entriesDbi, key, 0)) {
                return false;  // the store refused the write (full): nothing staged
            }
            ++timestamp;
            return true;
        }
        // Stored before the modification began, or added earlier in it.
        KeyValueInfos record;
        record.lifeTimeHistory.push_back(LifeSpan{1, std::nullopt, true, nullptr});
        it = infos.emplace(key, std::move(record)).first;
    }
    KeyValueInfos& record = it->second;
    LifeSpan& last = record.lifeTimeHistory.back();
    if (!last.deleted) {
        return false;  // alive: a value is replaced by a removal and an addition
    }
    // The new value waits in the key's history database until the flush;
    // everything that can fail is done before the lives change.
    if (!OpenHistory(key, record)) {
        return false;
    }
    const std::string stampText = std::to_string(stamp);
    const uint64_t before = PageBytes(record.historyDbi);
    if (!LMDBUtils::WriteDataToDB(txn, record.historyDbi, stampText, data, false) ||
        !KeepsToContentSize(record.historyDbi, stampText, before)) {
        return false;
    }
    record.lifeTimeHistory.push_back(LifeSpan{stamp, std::nullopt, false, nullptr});
    --removedKeys;
    ++timestamp;
    return true;
}

bool KeyValueUpdate::RemoveValue(const std::string& key) {
    SafeObjectLock lock(*this);
    if (!IsValidKey(key) || !IsOpen()) {
        return false;
    }
    MDB_val stored;
    if (!LMDBUtils::ReadDataFromDB(txn, entriesDbi, key, stored) || !IsEntryVisible(key, timestamp)) {
        return false;
    }
    auto it = infos.find(key);
    if (it == infos.end()) {
        KeyValueInfos record;
        record.lifeTimeHistory.push_back(LifeSpan{1, timestamp, true, nullptr});
        infos.emplace(key, std::move(record));
    } else {
        it->second.lifeTimeHistory.back().deleted = timestamp;
    }
    ++removedKeys;
    ++timestamp;
    return true;
}

void KeyValueUpdate::Drop() {
    SafeObjectLock lock(*this);
    ++timestamp;
    if (!IsOpen()) {
        return;
    }
    // Everything present so far goes at once: the touched keys' history
    // databases and "KV" are emptied in the transaction, so that whatever is
    // added afterwards is new and goes straight into "KV". A restore (a drop,
    // then every key of the back-up) thus needs no history database,
    // whatever its number of keys. Entries and iterators made before are cut
    // loose; views of earlier stamps, which no caller asks for, no longer
    // show what the drop removed.
    Discard();
    removedKeys = 0;
    // The history databases go with their names (a drop with delete closes
    // their handles too).
    bool emptied = true;
    for (const MDB_dbi dbi : historyHandles) {
        emptied = emptied && mdb_drop(txn, dbi, 1) == MDB_SUCCESS;
    }
    historyHandles.clear();
    historyBytes = 0;
    if (!emptied || mdb_drop(txn, entriesDbi, 0) != MDB_SUCCESS) {
        // Half emptied is no state to go on from: the modification ends, its
        // commit is refused, the store keeps what it holds.
        LogPrint("Storage: the key/value store cannot be emptied");
        storage.Writer().Abort(txn);
        txn = nullptr;
        entriesDbi = key_value::NoDatabase;
    }
}

bool KeyValueUpdate::WriteNetResult() {
    for (auto& [key, record] : infos) {
        const LifeSpan& last = record.lifeTimeHistory.back();
        if (last.deleted) {
            MDB_val k = key_value::ValueOf(key);
            const int result = mdb_del(txn, entriesDbi, &k, nullptr);
            if (result == MDB_NOTFOUND) {
                return false;
            }
            if (result != MDB_SUCCESS) {
                if (result == MDB_MAP_FULL || result == MDB_TXN_FULL) {
                    return false;
                }
                RaiseConditionViolation("operatioResult == MDB_SUCCESS || operatioResult == MDB_NOTFOUND",
                                        JobStorageModule, __LINE__);
            }
        } else if (!last.inEntries) {
            // Copied out of the map before the write: the put may move pages.
            MDB_val held;
            if (!LMDBUtils::ReadDataFromDB(txn, record.historyDbi, std::to_string(last.creation), held)) {
                RaiseConditionViolation("GetValue(value)", JobStorageModule, __LINE__);
            }
            const std::string copy(static_cast<const char*>(held.mv_data), held.mv_size);
            if (!LMDBUtils::WriteDataToDB(txn, entriesDbi, key, key_value::ValueOf(copy))) {
                return false;
            }
        }
        // Deleted with its name, so that the main database keeps no name of
        // an emptied history database.
        if (record.historyDbi != key_value::NoDatabase && mdb_drop(txn, record.historyDbi, 1) != MDB_SUCCESS) {
            return false;
        }
    }
    return true;
}

uint64_t KeyValueUpdate::PageBytes(MDB_dbi dbi) {
    MDB_stat stat;
    if (mdb_stat(txn, dbi, &stat) != MDB_SUCCESS) {
        return 0;
    }
    return uint64_t{stat.ms_psize} * (stat.ms_branch_pages + stat.ms_leaf_pages + stat.ms_overflow_pages);
}

bool KeyValueUpdate::KeepsToContentSize(MDB_dbi dbi, const std::string& written, uint64_t before) {
    // The history databases' pages are counted as they change, so that a
    // modification replacing many keys does not stat every one on each add.
    const bool history = dbi != entriesDbi;
    if (history) {
        historyBytes = historyBytes - before + PageBytes(dbi);
    }
    if (historyBytes + PageBytes(entriesDbi) <= JobStorage::KeyValueContentSize) {
        return true;
    }
    // Taken out again: the modification goes on without it (a store that
    // cannot even do that has failed the transaction, as a full map does).
    const uint64_t grown = history ? PageBytes(dbi) : 0;
    MDB_val k = key_value::ValueOf(written);
    (void)mdb_del(txn, dbi, &k, nullptr);
    if (history) {
        historyBytes = historyBytes - grown + PageBytes(dbi);
    }
    LogPrint("Storage: the key/value store holds its limit of %zu bytes", JobStorage::KeyValueContentSize);
    return false;
}

uint64_t KeyValueUpdate::VisibleKeys() {
    MDB_stat stat;
    if (mdb_stat(txn, entriesDbi, &stat) != MDB_SUCCESS) {
        return 0;
    }
    return stat.ms_entries > removedKeys ? stat.ms_entries - removedKeys : 0;
}

bool KeyValueUpdate::Flush() {
    SafeObjectLock lock(*this);
    if (txn == nullptr || entriesDbi == key_value::NoDatabase) {
        return false;
    }
    bool done = WriteNetResult();
    // The history databases' handles opened here are closed once the commit
    // made them permanent (an abort closes them itself): LMDB keeps a
    // committed handle for the environment's life, and the next keys would
    // find no handle left.
    const std::vector<MDB_dbi> histories = std::move(historyHandles);
    historyHandles.clear();
    historyBytes = 0;
    Discard();
    if (done) {
        SoftwareVersionRecord& record = storage.StoredKeyValueVersion();
        record.version = CurrentSoftwareVersion().version;
        if (LMDBUtils::WriteVersionRecord(txn, mainDbi, record)) {
            MDB_env* env = mdb_txn_env(txn);
            const int committed = storage.Writer().Commit(txn);
            if (committed != MDB_SUCCESS) {
                LogPrint("Storage: key/value commit failed: %s", mdb_strerror(committed));
            }
            done = committed == MDB_SUCCESS;
            txn = nullptr;
            // No transaction uses them now: the next modification cannot
            // begin before this one is no longer live, and views only use "KV".
            for (const MDB_dbi dbi : histories) {
                mdb_dbi_close(env, dbi);
            }
        } else {
            done = false;
        }
    }
    if (txn != nullptr) {
        storage.Writer().Abort(txn);
        txn = nullptr;
    }
    entriesDbi = key_value::NoDatabase;
    return done;
}

void KeyValueUpdate::Abandon() {
    SafeObjectLock lock(*this);
    Drain();
    if (txn != nullptr) {
        // The abort closes the history databases' handles it opened.
        storage.Writer().Abort(txn);
        txn = nullptr;
    }
    historyHandles.clear();
    historyBytes = 0;
    entriesDbi = key_value::NoDatabase;
    mainDbi = key_value::NoDatabase;
}

SharedPtr<KeyValue> KeyValueUpdate::Commit(const SharedPtr<OwnerToken>& token) {
    return storage.CommitKeyValue(*this, token);
}

}  // namespace ORK710_NS
