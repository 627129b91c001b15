// Cursor iterators over a store's databases. An iterator is one LMDB cursor
// inside its owner's transaction; the owner keeps every iterator and pair
// accessor bound to that transaction in a list and cuts them loose when the
// transaction ends, so that nothing outlives the transaction's cursors.
//
// A shared view (a bank, the key/value view) is read by several threads and
// renewed in place by a commit. Its object lock guards the list, the
// transaction and every use of a bound cursor: an iterator steps, compares
// and positions with its owner's lock held, and the owner ends the
// transaction (cutting everything loose first) under that same lock, so a
// renewal waits for a step in progress and a step never meets a finished
// transaction. Whoever uses an iterator keeps its owner alive meanwhile.
#pragma once

#include <lmdb.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "LogPrint.h"
#include "Utils.hpp"
#include "ZIDUD.FlexibleList.hpp"
#include "ZIDUD.SmartPtr.hpp"
#include "ZIDUD.ThreadSafety.hpp"
#include "ZIDUD.hpp"

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::FlexibleList;
using VivedOzuzoveDezezazudNs::SafeObject;
using VivedOzuzoveDezezazudNs::SafeObjectLock;
using VivedOzuzoveDezezazudNs::SharedPtr;

inline constexpr const char* JobStorageModule = "JobStorage";
// The view stamp of the latest state.
inline constexpr uint64_t LatestStamp = ~uint64_t{0};

template <class T>
class IBidirectionalIterator : public virtual IIterator<T> {
public:
    ~IBidirectionalIterator() override = default;
    virtual IBidirectionalIterator& operator--() = 0;
    // A new iterator on the same record that moves independently; empty when
    // memory runs out.
    virtual SharedPtr<IBidirectionalIterator> Clone() const = 0;
};

// An object bound to its owner's open transaction.
class LMDBTransactionObject {
public:
    LMDBTransactionObject() noexcept { node.object = this; }
    LMDBTransactionObject(const LMDBTransactionObject&) = delete;
    LMDBTransactionObject& operator=(const LMDBTransactionObject&) = delete;
    virtual ~LMDBTransactionObject() = default;
    // Leaves the owner (unregistering itself) and drops its cursors.
    virtual void Detach() = 0;
    // The owner has unlinked it already: drops its cursors only.
    virtual void OnTransactionEnd() = 0;

    // The link in the owner's list, and the object it links.
    struct Node : FlexibleList {
        LMDBTransactionObject* object = nullptr;
    } node;
};

// The owner side: a store accessor with its transaction and the list of
// objects bound to it, guarded by the accessor's own lock.
class LMDBObject : public SafeObject {
public:
    ~LMDBObject() override = default;

    MDB_txn* Transaction() const { return txn; }

    void Register(LMDBTransactionObject& object) {
        SafeObjectLock lock(*this);
        RegisterLocked(object);
    }
    void RegisterLocked(LMDBTransactionObject& object) ZIDUD_REQUIRES(this) {
        FlexibleList::PushBack(transactionObjects, object.node);
    }
    void Unregister(LMDBTransactionObject& object) {
        SafeObjectLock lock(*this);
        UnregisterLocked(object);
    }
    void UnregisterLocked(LMDBTransactionObject& object) ZIDUD_REQUIRES(this) {
        if (!FlexibleList::IsLinked(object.node)) {
            RaiseConditionViolation("next != this && prev != this", "FlexibleList", __LINE__);
        }
        FlexibleList::Remove(object.node);
    }
    // Ends every object bound to the transaction.
    void Drain() {
        SafeObjectLock lock(*this);
        DrainLocked();
    }
    void DrainLocked() ZIDUD_REQUIRES(this) {
        while (!FlexibleList::IsEmpty(transactionObjects)) {
            FlexibleList* node = FlexibleList::PopFront(transactionObjects);
            node->next = node;
            node->prev = node;
            static_cast<LMDBTransactionObject::Node*>(node)->object->OnTransactionEnd();
        }
    }

protected:
    MDB_txn* txn = nullptr;

private:
    FlexibleList transactionObjects ZIDUD_GUARDED_BY(this);
};

// One cursor walking the database of the owner's context. Context supplies:
//   Owner                                  the owning view
//   static MDB_dbi Database(Owner&)        the database walked (-1: none)
//   static bool IsHidden(Owner&, const MDB_val& key, uint64_t stamp)   not in the view at stamp
//   static Accessor& Dereference(Owner&, const MDB_val& key, uint64_t stamp)
//   static constexpr bool Renewed          the owner is a shared view renewed in place
// Dereference is called without the owner's lock (it takes it itself where
// the accessor cache needs it). An iterator of a view renewed in place that
// was cut loose by the renewal (a reader's walk beside a commit) compares
// equal to the end and still dereferences: to the record it stood on, looked
// up again in the view's current transaction.
template <class Context, class Accessor>
class LMDBIterator final : public LMDBTransactionObject, public IBidirectionalIterator<Accessor> {
public:
    using Owner = typename Context::Owner;

    // Positioned on key (or the first visible record when key is null);
    // at the end when there is none. end: no cursor at all.
    static SharedPtr<IBidirectionalIterator<Accessor>> Create(Owner& owner, uint64_t stamp, const MDB_val* key,
                                                             bool end) {
        // Bound and positioned in one hold of the owner's lock: its
        // transaction cannot end in between.
        SafeObjectLock lock(owner);
        SharedPtr<LMDBIterator> iterator = VivedOzuzoveDezezazudNs::MakeShared<LMDBIterator>(owner, stamp);
        if (!iterator) {
            return SharedPtr<IBidirectionalIterator<Accessor>>();
        }
        owner.RegisterLocked(*iterator);
        if (!end) {
            iterator->Position(key);
        }
        return iterator;
    }

    // Not yet bound: Create and Clone bind it with the owner's lock held.
    LMDBIterator(Owner& owner, uint64_t stamp) : parent(&owner), home(&owner), timestamp(stamp) {}
    ~LMDBIterator() override { Detach(); }

    LMDBIterator& operator++() override { return Step(MDB_NEXT); }
    LMDBIterator& operator--() override { return Step(MDB_PREV); }

    bool operator==(const IIterator<Accessor>& other) const override {
        const auto* that = dynamic_cast<const LMDBIterator*>(&other);
        if (that == nullptr) {
            return false;
        }
        Owner* const mine = parent.load(std::memory_order_acquire);
        if (mine != nullptr && mine == that->parent.load(std::memory_order_acquire)) {
            SafeObjectLock lock(*mine);
            return EqualLocked(*that);
        }
        // Of different owners, or cut loose: only two ends are equal.
        return that->timestamp.load(std::memory_order_relaxed) == timestamp.load(std::memory_order_relaxed) &&
               AtEnd() && that->AtEnd();
    }
    bool operator!=(const IIterator<Accessor>& other) const override { return !(*this == other); }

    Accessor& operator*() override {
        Owner* const owner = parent.load(std::memory_order_acquire);
        std::string key;
        uint64_t stamp = LatestStamp;
        bool bound = false;
        if (owner != nullptr) {
            SafeObjectLock lock(*owner);
            if (parent.load(std::memory_order_relaxed) != nullptr) {
                if (cursor == nullptr) {
                    RaiseConditionViolation("cursor != NULL", JobStorageModule, __LINE__);
                }
                MDB_val current;
                Check(mdb_cursor_get(cursor, &current, nullptr, MDB_GET_CURRENT) == MDB_SUCCESS, __LINE__);
                key.assign(static_cast<const char*>(current.mv_data), current.mv_size);
                stamp = timestamp.load(std::memory_order_relaxed);
                bound = true;
            }
        }
        if (!bound) {
            if (!Context::Renewed || home == nullptr || !standing) {
                RaiseConditionViolation("parent != NULL", JobStorageModule, __LINE__);
            }
            key = lastKey;
        }
        const MDB_val k{key.size(), key.data()};
        return Context::Dereference(bound ? *owner : *home, k, stamp);
    }
    Accessor* operator->() override { return &**this; }

    SharedPtr<IBidirectionalIterator<Accessor>> Clone() const override {
        Owner* const owner = parent.load(std::memory_order_acquire);
        if (owner == nullptr) {
            return VivedOzuzoveDezezazudNs::MakeShared<LMDBIterator>();
        }
        SafeObjectLock lock(*owner);
        if (parent.load(std::memory_order_relaxed) == nullptr) {
            return VivedOzuzoveDezezazudNs::MakeShared<LMDBIterator>();
        }
        SharedPtr<LMDBIterator> copy =
            VivedOzuzoveDezezazudNs::MakeShared<LMDBIterator>(*owner, timestamp.load(std::memory_order_relaxed));
        if (!copy) {
            return copy;
        }
        owner->RegisterLocked(*copy);
        if (cursor != nullptr) {
            MDB_val key;
            Check(mdb_cursor_open(owner->Transaction(), mdb_cursor_dbi(cursor), &copy->cursor) == MDB_SUCCESS,
                  __LINE__);
            Check(mdb_cursor_get(cursor, &key, nullptr, MDB_GET_CURRENT) == MDB_SUCCESS, __LINE__);
            Check(mdb_cursor_get(copy->cursor, &key, nullptr, MDB_SET) == MDB_SUCCESS, __LINE__);
            copy->Remember(key);
        }
        return copy;
    }

    void Detach() override {
        Owner* const owner = parent.load(std::memory_order_acquire);
        if (owner == nullptr) {
            OnTransactionEnd();
            return;
        }
        SafeObjectLock lock(*owner);
        // The owner may have cut it loose meanwhile.
        if (parent.load(std::memory_order_relaxed) != nullptr) {
            owner->UnregisterLocked(*this);
        }
        OnTransactionEnd();
    }
    // With the owner's lock held (or the iterator no longer bound).
    void OnTransactionEnd() override {
        CloseCursor();
        timestamp.store(LatestStamp, std::memory_order_relaxed);
        parent.store(nullptr, std::memory_order_release);
    }

    // A detached iterator (the clone of a detached one).
    LMDBIterator() = default;

private:
    static void Check(bool condition, int line) {
        if (!condition) {
            RaiseConditionViolation("operatioResult == MDB_SUCCESS", JobStorageModule, line);
        }
    }
    // A failed transaction (a full store) ends the walk like its end.
    static void CheckStep(int& result, int line) {
        if (result == MDB_BAD_TXN) {
            result = MDB_NOTFOUND;
        }
        if (result != MDB_SUCCESS && result != MDB_NOTFOUND) {
            RaiseConditionViolation("operatioResult == MDB_SUCCESS || operatioResult == MDB_NOTFOUND",
                                    JobStorageModule, line);
        }
    }

    bool EqualLocked(const LMDBIterator& that) const {
        if (that.timestamp.load(std::memory_order_relaxed) != timestamp.load(std::memory_order_relaxed)) {
            return false;
        }
        if (cursor == nullptr || that.cursor == nullptr) {
            return cursor == nullptr && that.cursor == nullptr;
        }
        // Standing on the same stored record: the same key address in the map.
        // A transaction that failed (a full store) shows no record at all.
        MDB_val mine;
        MDB_val theirs;
        const int theirResult = mdb_cursor_get(that.cursor, &theirs, nullptr, MDB_GET_CURRENT);
        const int myResult = mdb_cursor_get(cursor, &mine, nullptr, MDB_GET_CURRENT);
        if (theirResult == MDB_BAD_TXN || myResult == MDB_BAD_TXN) {
            return theirResult == myResult;
        }
        Check(theirResult == MDB_SUCCESS && myResult == MDB_SUCCESS, __LINE__);
        return mine.mv_data == theirs.mv_data;
    }

    // Whether it has no cursor; a cut-loose iterator has none.
    bool AtEnd() const {
        Owner* const owner = parent.load(std::memory_order_acquire);
        if (owner == nullptr) {
            return true;
        }
        SafeObjectLock lock(*owner);
        return cursor == nullptr;
    }

    // The key it stands on, for a dereference after the view was renewed.
    void Remember(const MDB_val& key) {
        if constexpr (Context::Renewed) {
            lastKey.assign(static_cast<const char*>(key.mv_data), key.mv_size);
            standing = true;
        }
    }

    void CloseCursor() {
        if (cursor != nullptr) {
            mdb_cursor_close(cursor);
            cursor = nullptr;
        }
    }

    // With the owner's lock held.
    void Position(const MDB_val* key) {
        Owner* const owner = parent.load(std::memory_order_relaxed);
        MDB_txn* txn = owner->Transaction();
        const MDB_dbi dbi = Context::Database(*owner);
        if (txn == nullptr || dbi == static_cast<MDB_dbi>(-1) || mdb_cursor_open(txn, dbi, &cursor) != MDB_SUCCESS) {
            cursor = nullptr;
            return;
        }
        MDB_val k = key != nullptr ? *key : MDB_val{0, nullptr};
        int result = mdb_cursor_get(cursor, &k, nullptr, key != nullptr ? MDB_SET : MDB_FIRST);
        CheckStep(result, __LINE__);
        if (key != nullptr) {
            // MDB_SET leaves the given key in k: read the stored one.
            if (result == MDB_SUCCESS) {
                result = mdb_cursor_get(cursor, &k, nullptr, MDB_GET_CURRENT);
            }
            if (result != MDB_SUCCESS || Context::IsHidden(*owner, k, timestamp.load(std::memory_order_relaxed))) {
                CloseCursor();
            } else {
                Remember(k);
            }
            return;
        }
        while (result == MDB_SUCCESS && Context::IsHidden(*owner, k, timestamp.load(std::memory_order_relaxed))) {
            result = mdb_cursor_get(cursor, &k, nullptr, MDB_NEXT);
            CheckStep(result, __LINE__);
        }
        if (result != MDB_SUCCESS) {
            CloseCursor();
        } else {
            Remember(k);
        }
    }

    LMDBIterator& Step(MDB_cursor_op op) {
        Owner* const owner = parent.load(std::memory_order_acquire);
        if (owner == nullptr) {
            return *this;
        }
        SafeObjectLock lock(*owner);
        if (cursor == nullptr) {
            return *this;
        }
        const uint64_t stamp = timestamp.load(std::memory_order_relaxed);
        MDB_val key;
        int result = mdb_cursor_get(cursor, &key, nullptr, op);
        CheckStep(result, __LINE__);
        while (result == MDB_SUCCESS && Context::IsHidden(*owner, key, stamp)) {
            result = mdb_cursor_get(cursor, &key, nullptr, op);
            CheckStep(result, __LINE__);
        }
        if (result != MDB_SUCCESS) {
            CloseCursor();
            standing = false;
        } else {
            Remember(key);
        }
        return *this;
    }

    // Bound to its owner's transaction: cleared (with the owner's lock held)
    // when the owner cuts it loose or it detaches itself.
    std::atomic<Owner*> parent{nullptr};
    // The owner it was made for, for the dereference after a renewal.
    Owner* home = nullptr;
    std::atomic<uint64_t> timestamp{LatestStamp};
    MDB_cursor* cursor = nullptr;
    // Of a view renewed in place: the key it last stood on, while it stands on one.
    std::string lastKey;
    bool standing = false;
};

}  // namespace ORK710_NS
