// The key/value store: free-form entries (a text key, an opaque value) in the
// database "KV" of the key/value environment. KeyValue is the committed state
// over one read transaction; KeyValueUpdate is the one modification, over the
// environment's write transaction, which stages additions and removals under
// a stamp per change and writes the net result at Flush; a drop empties the
// store within the transaction at once.
#pragma once

#include <lmdb.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <string>
#include <string_view>
#include <vector>

#include "LMDBIterator.hpp"
#include "ZIDUD.BytesBuffer.hpp"
#include "ZIDUD.Threading.hpp"

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::BytesBuffer;

class JobStorage;
class KeyValueAccessorBase;
class KeyValueModifierBase;
class OwnerToken;

// One entry as an iterator shows it: the entry key and its value. An entry
// lives as long as the view that made it; its reads run under that view's
// object lock (the stored view's entries are shared by its readers, and a
// commit renews its transaction meanwhile).
class LMDBIteratorEntryPairAccessor : public LMDBTransactionObject {
public:
    ~LMDBIteratorEntryPairAccessor() override = default;
    // The owning view; null once the transaction has ended.
    virtual KeyValueAccessorBase* GetParent() = 0;
    const std::string& Key() const { return entryKey; }
    // The value. In the stored view it points into the map and is valid while
    // the view's transaction lasts; in a modification it is a copy. False
    // once the entry is cut loose from its transaction.
    bool GetValue(SharedPtr<BytesBuffer>& value);

protected:
    LMDBIteratorEntryPairAccessor(const SafeObject& guard, std::string databaseKey, std::string key, bool copyValue);
    // With guard held: opens the entry's cursor in txn (nothing in a failed
    // transaction), or closes it.
    void Open(MDB_txn* txn, MDB_dbi dbi) ZIDUD_NO_THREAD_SAFETY_ANALYSIS;
    void Release() ZIDUD_NO_THREAD_SAFETY_ANALYSIS;

    // The lock of the view that made the entry.
    const SafeObject& guard;
    MDB_dbi database ZIDUD_GUARDED_BY(guard);
    MDB_cursor* entryCursor ZIDUD_GUARDED_BY(guard) = nullptr;
    SharedPtr<BytesBuffer> cachedValue ZIDUD_GUARDED_BY(guard);
    bool hasValue ZIDUD_GUARDED_BY(guard) = false;
    bool copies;
    std::string databaseKey;
    std::string entryKey;
};

class LMDBIteratorEntryPairModifier : public LMDBIteratorEntryPairAccessor {
public:
    virtual KeyValueModifierBase* GetModifier() = 0;

protected:
    using LMDBIteratorEntryPairAccessor::LMDBIteratorEntryPairAccessor;
};

// The entry object of both views.
class KeyValueEntry final : public LMDBIteratorEntryPairModifier {
public:
    // Not bound yet: its view binds it with BindLocked.
    KeyValueEntry(KeyValueAccessorBase& owner, std::string databaseKey, std::string key, bool copyValue);
    ~KeyValueEntry() override;
    KeyValueEntry(const KeyValueEntry&) = delete;
    KeyValueEntry& operator=(const KeyValueEntry&) = delete;

    KeyValueAccessorBase* GetParent() override;
    KeyValueModifierBase* GetModifier() override;
    void Detach() override;
    // With the view's lock held (or the entry no longer bound).
    void OnTransactionEnd() override ZIDUD_NO_THREAD_SAFETY_ANALYSIS;
    // Binds it to the (current) transaction of the view that made it, owner,
    // and registers it there.
    bool IsBound(const KeyValueAccessorBase& owner) const ZIDUD_REQUIRES(owner) ZIDUD_NO_THREAD_SAFETY_ANALYSIS {
        return parent == &owner;
    }
    // (The analysis cannot see that owner is home.)
    void BindLocked(KeyValueAccessorBase& owner, MDB_txn* txn, MDB_dbi dbi) ZIDUD_REQUIRES(owner)
        ZIDUD_NO_THREAD_SAFETY_ANALYSIS;

private:
    KeyValueAccessorBase& home;
    KeyValueAccessorBase* parent ZIDUD_GUARDED_BY(home);
};

using EntryIterator = SharedPtr<IBidirectionalIterator<LMDBIteratorEntryPairAccessor>>;
using EntryModifierIterator = SharedPtr<IBidirectionalIterator<LMDBIteratorEntryPairModifier>>;

class KeyValueAccessorBase : public LMDBObject {
public:
    ~KeyValueAccessorBase() override = default;

    virtual EntryIterator FindEntry(const std::string& key) = 0;
    virtual EntryIterator BeginEntries() = 0;
    virtual EntryIterator EndEntries() = 0;
    // Records in "KV" as the transaction sees them; -1 without a usable one.
    int64_t EntriesCount();

    enum class ValueCopy { Copied, Absent, Unreadable };
    // Copies key's value into value, a buffer of the caller's own (empty for
    // an empty value), in one hold of the view's lock: a commit renewing the
    // view, a restore or the store's stop end its transaction under that
    // lock, so they wait for a copy under way and never unmap bytes being
    // read. Without a transaction (the store stopped, the modification
    // abandoned) or when the entry cannot be read: Unreadable; a key not in
    // the view, or one no client may name (not looked up): Absent.
    ValueCopy CopyValue(const std::string& key, SharedPtr<BytesBuffer>& value);
    // The keys the view shows, in order, in one hold of its lock; false
    // without a transaction.
    bool CopyKeys(std::vector<std::string>& keys);

    // Whether a client's key may name an entry: not empty, within the store's
    // key size, without a zero byte, and not a name the environment uses for
    // itself ("KV", "softwareversion").
    static bool IsValidKey(std::string_view key);

    MDB_dbi entriesDbi = static_cast<MDB_dbi>(-1);

protected:
    explicit KeyValueAccessorBase(JobStorage& owner) : storage(owner) {}
    JobStorage& storage;
};

class KeyValue;
struct KeyValueContext {
    using Owner = KeyValue;
    static constexpr bool Renewed = true;
    static MDB_dbi Database(KeyValue& owner);
    static bool IsHidden(KeyValue&, const MDB_val&, uint64_t) { return false; }
    static LMDBIteratorEntryPairAccessor& Dereference(KeyValue& owner, const MDB_val& key, uint64_t stamp);
};

// The committed entries, shared by every reader.
class KeyValue final : public KeyValueAccessorBase {
public:
    explicit KeyValue(JobStorage& owner);
    ~KeyValue() override;

    // Begins the read transaction on env over the store's "KV" handle; false
    // leaves none.
    bool StartTransaction(MDB_env* env);
    // Detaches iterators and entries, clears the entry cache and ends the
    // read transaction.
    void EndTransaction();
    bool HasTransaction() const { return txn != nullptr; }

    EntryIterator FindEntry(const std::string& key) override;
    EntryIterator BeginEntries() override;
    EntryIterator EndEntries() override;

private:
    friend struct KeyValueContext;
    KeyValueEntry& EntryOf(const MDB_val& key);

    // The entry cache, which the dereferences of several readers fill, is
    // guarded by the object lock like the transaction it reads: the view
    // takes no second lock. EndTransaction cuts entries and iterators loose
    // and ends the transaction in one hold of it. Entries are kept (a reader
    // may still hold one) and bound again when next dereferenced; they go
    // with the view. Lock order: the job store's object lock, then the view's.
    std::map<std::string, std::unique_ptr<KeyValueEntry>> entries ZIDUD_GUARDED_BY(this);
};

class KeyValueModifierBase : public KeyValueAccessorBase {
public:
    ~KeyValueModifierBase() override = default;

    virtual bool Flush() = 0;
    virtual EntryModifierIterator FindEntryModifier(const std::string& key) = 0;
    virtual EntryModifierIterator BeginEntriesModifier() = 0;
    virtual EntryModifierIterator EndEntriesModifier() = 0;
    virtual EntryIterator FindEntry(const std::string& key, uint64_t stamp) = 0;
    virtual EntryIterator BeginEntries(uint64_t stamp) = 0;
    virtual EntryIterator EndEntries(uint64_t stamp) = 0;
    virtual EntryModifierIterator FindEntryModifier(const std::string& key, uint64_t stamp) = 0;
    virtual EntryModifierIterator BeginEntriesModifier(uint64_t stamp) = 0;
    virtual EntryModifierIterator EndEntriesModifier(uint64_t stamp) = 0;
    virtual uint64_t GetTimestamp() = 0;
    virtual bool AddValue(const std::string& key, const SharedPtr<BytesBuffer>& value) = 0;
    virtual bool RemoveValue(const std::string& key) = 0;
    virtual void Drop() = 0;

    using KeyValueAccessorBase::BeginEntries;
    using KeyValueAccessorBase::EndEntries;
    using KeyValueAccessorBase::FindEntry;

protected:
    using KeyValueAccessorBase::KeyValueAccessorBase;
};

class KeyValueUpdate;
struct KeyValueUpdateContext {
    using Owner = KeyValueUpdate;
    static constexpr bool Renewed = false;
    static MDB_dbi Database(KeyValueUpdate& owner);
    static bool IsHidden(KeyValueUpdate& owner, const MDB_val& key, uint64_t stamp);
    static LMDBIteratorEntryPairAccessor& Dereference(KeyValueUpdate& owner, const MDB_val& key, uint64_t stamp);
};
struct KeyValueUpdateModifierContext : KeyValueUpdateContext {
    static LMDBIteratorEntryPairModifier& Dereference(KeyValueUpdate& owner, const MDB_val& key, uint64_t stamp);
};

class KeyValueUpdate final : public KeyValueModifierBase {
public:
    // Begins the write transaction on env over the store's "KV" handle and
    // opens the main database; IsOpen tells whether that worked.
    KeyValueUpdate(JobStorage& owner, MDB_env* env, const SharedPtr<KeyValue>& base);
    ~KeyValueUpdate() override;
    bool IsOpen() const { return txn != nullptr && entriesDbi != static_cast<MDB_dbi>(-1); }

    EntryIterator FindEntry(const std::string& key) override { return FindEntry(key, LatestStamp); }
    EntryIterator BeginEntries() override { return BeginEntries(LatestStamp); }
    EntryIterator EndEntries() override { return EndEntries(LatestStamp); }
    EntryModifierIterator FindEntryModifier(const std::string& key) override {
        return FindEntryModifier(key, LatestStamp);
    }
    EntryModifierIterator BeginEntriesModifier() override { return BeginEntriesModifier(LatestStamp); }
    EntryModifierIterator EndEntriesModifier() override { return EndEntriesModifier(LatestStamp); }
    EntryIterator FindEntry(const std::string& key, uint64_t stamp) override;
    EntryIterator BeginEntries(uint64_t stamp) override;
    EntryIterator EndEntries(uint64_t stamp) override;
    EntryModifierIterator FindEntryModifier(const std::string& key, uint64_t stamp) override;
    EntryModifierIterator BeginEntriesModifier(uint64_t stamp) override;
    EntryModifierIterator EndEntriesModifier(uint64_t stamp) override;

    uint64_t GetTimestamp() override { return timestamp; }
    // A key new to the store is refused once the store shows
    // JobStorage::KeyValueKeyLimit keys, and a value that would take the
    // store beyond JobStorage::KeyValueContentSize is refused; a refusal
    // stages nothing and the modification goes on.
    bool AddValue(const std::string& key, const SharedPtr<BytesBuffer>& value) override;
    bool RemoveValue(const std::string& key) override;
    // Empties the store within the modification at once (see KeyValue.cpp).
    void Drop() override;
    bool Flush() override;
    // Ends the modification uncommitted before its environment closes (the
    // store's stop): its transaction aborts and every later read, change or
    // commit is refused. Its entries stay until it goes, cut loose.
    void Abandon();

    // Commits through the job storage under its owner rule; empty when
    // another token owns the storage or the flush failed.
    SharedPtr<KeyValue> Commit(const SharedPtr<OwnerToken>& token);

    const SharedPtr<KeyValue>& Base() const { return base; }

private:
    friend struct KeyValueUpdateContext;
    friend struct KeyValueUpdateModifierContext;

    struct LifeSpan {
        uint64_t creation = 0;
        std::optional<uint64_t> deleted;
        // The value sits in "KV" under the key (the stored value, or a new
        // key's first value), else in the history database under the stamp.
        bool inEntries = false;
        std::unique_ptr<KeyValueEntry> entry;
    };
    struct KeyValueInfos {
        std::vector<LifeSpan> lifeTimeHistory;
        MDB_dbi historyDbi = static_cast<MDB_dbi>(-1);
    };

    bool IsEntryVisible(const std::string& key, uint64_t stamp);
    KeyValueEntry& GetLifeSpanEntry(const std::string& key, uint64_t stamp);
    KeyValueEntry& BuildEntry(const std::string& key, LifeSpan& life, KeyValueInfos& infos);
    // The key's history database, opened (created) on first need; false when
    // the environment has no database left or the store refuses.
    bool OpenHistory(const std::string& key, KeyValueInfos& infos);
    // Keys the latest view shows: the records of "KV" less the removed ones,
    // which stay there until the flush.
    uint64_t VisibleKeys();
    // After the record written was put into dbi (a history database of
    // before bytes of pages, or "KV"): whether the pages of "KV" and of this
    // modification's history databases stay within
    // JobStorage::KeyValueContentSize; if not, the record is taken out again.
    bool KeepsToContentSize(MDB_dbi dbi, const std::string& written, uint64_t before);
    // The bytes of dbi's pages in the modification's transaction.
    uint64_t PageBytes(MDB_dbi dbi);
    void Discard();
    bool WriteNetResult();

    MDB_dbi mainDbi = static_cast<MDB_dbi>(-1);
    SharedPtr<KeyValue> base;
    // Per-key records of the touched keys (hashed: looked up on every change
    // and every visibility test).
    std::unordered_map<std::string, KeyValueInfos> infos;
    // The history databases opened in this modification, closed after its
    // commit.
    std::vector<MDB_dbi> historyHandles;
    // The bytes of their pages.
    uint64_t historyBytes = 0;
    // Keys removed and not added again: their records leave "KV" at the flush.
    uint64_t removedKeys = 0;
    uint64_t timestamp = 2;
};

}  // namespace ORK710_NS
