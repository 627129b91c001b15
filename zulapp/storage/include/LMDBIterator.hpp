// Cursor iterators over a store's databases. An iterator is one LMDB cursor
// inside its owner's transaction; the owner keeps every iterator and pair
// accessor bound to that transaction in a list and cuts them loose when the
// transaction ends, so that nothing outlives the transaction's cursors.
#pragma once

#include <lmdb.h>

#include <cstdint>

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
        FlexibleList::PushBack(transactionObjects, object.node);
    }
    void Unregister(LMDBTransactionObject& object) {
        SafeObjectLock lock(*this);
        if (!FlexibleList::IsLinked(object.node)) {
            RaiseConditionViolation("next != this && prev != this", "FlexibleList", __LINE__);
        }
        FlexibleList::Remove(object.node);
    }
    // Ends every object bound to the transaction.
    void Drain() {
        SafeObjectLock lock(*this);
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
template <class Context, class Accessor>
class LMDBIterator final : public LMDBTransactionObject, public IBidirectionalIterator<Accessor> {
public:
    using Owner = typename Context::Owner;

    // Positioned on key (or the first visible record when key is null);
    // at the end when there is none. end: no cursor at all.
    static SharedPtr<IBidirectionalIterator<Accessor>> Create(Owner& owner, uint64_t stamp, const MDB_val* key,
                                                             bool end) {
        SharedPtr<LMDBIterator> iterator = VivedOzuzoveDezezazudNs::MakeShared<LMDBIterator>(owner, stamp);
        if (!iterator) {
            return SharedPtr<IBidirectionalIterator<Accessor>>();
        }
        if (!end) {
            iterator->Position(key);
        }
        return iterator;
    }

    LMDBIterator(Owner& owner, uint64_t stamp) : parent(&owner), timestamp(stamp) { owner.Register(*this); }
    ~LMDBIterator() override { Detach(); }

    LMDBIterator& operator++() override { return Step(MDB_NEXT); }
    LMDBIterator& operator--() override { return Step(MDB_PREV); }

    bool operator==(const IIterator<Accessor>& other) const override {
        const auto* that = dynamic_cast<const LMDBIterator*>(&other);
        if (that == nullptr || that->timestamp != timestamp) {
            return false;
        }
        if (cursor == nullptr || that->cursor == nullptr) {
            return cursor == nullptr && that->cursor == nullptr;
        }
        // Standing on the same stored record: the same key address in the map.
        // A transaction that failed (a full store) shows no record at all.
        MDB_val mine;
        MDB_val theirs;
        const int theirResult = mdb_cursor_get(that->cursor, &theirs, nullptr, MDB_GET_CURRENT);
        const int myResult = mdb_cursor_get(cursor, &mine, nullptr, MDB_GET_CURRENT);
        if (theirResult == MDB_BAD_TXN || myResult == MDB_BAD_TXN) {
            return theirResult == myResult;
        }
        Check(theirResult == MDB_SUCCESS && myResult == MDB_SUCCESS, __LINE__);
        return mine.mv_data == theirs.mv_data;
    }
    bool operator!=(const IIterator<Accessor>& other) const override { return !(*this == other); }

    Accessor& operator*() override {
        if (parent == nullptr) {
            RaiseConditionViolation("parent != NULL", JobStorageModule, __LINE__);
        }
        if (cursor == nullptr) {
            RaiseConditionViolation("cursor != NULL", JobStorageModule, __LINE__);
        }
        MDB_val key;
        Check(mdb_cursor_get(cursor, &key, nullptr, MDB_GET_CURRENT) == MDB_SUCCESS, __LINE__);
        return Context::Dereference(*parent, key, timestamp);
    }
    Accessor* operator->() override { return &**this; }

    SharedPtr<IBidirectionalIterator<Accessor>> Clone() const override {
        SharedPtr<LMDBIterator> copy;
        if (parent == nullptr) {
            copy = VivedOzuzoveDezezazudNs::MakeShared<LMDBIterator>();
            return copy;
        }
        copy = VivedOzuzoveDezezazudNs::MakeShared<LMDBIterator>(*parent, timestamp);
        if (copy && cursor != nullptr) {
            MDB_val key;
            Check(mdb_cursor_open(parent->Transaction(), mdb_cursor_dbi(cursor), &copy->cursor) == MDB_SUCCESS,
                  __LINE__);
            Check(mdb_cursor_get(cursor, &key, nullptr, MDB_GET_CURRENT) == MDB_SUCCESS, __LINE__);
            Check(mdb_cursor_get(copy->cursor, &key, nullptr, MDB_SET) == MDB_SUCCESS, __LINE__);
        }
        return copy;
    }

    void Detach() override {
        if (parent != nullptr) {
            parent->Unregister(*this);
        }
        OnTransactionEnd();
    }
    void OnTransactionEnd() override {
        parent = nullptr;
        timestamp = LatestStamp;
        CloseCursor();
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

    void CloseCursor() {
        if (cursor != nullptr) {
            mdb_cursor_close(cursor);
            cursor = nullptr;
        }
    }

    void Position(const MDB_val* key) {
        MDB_txn* txn = parent->Transaction();
        const MDB_dbi dbi = Context::Database(*parent);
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
            if (result != MDB_SUCCESS || Context::IsHidden(*parent, k, timestamp)) {
                CloseCursor();
            }
            return;
        }
        while (result == MDB_SUCCESS && Context::IsHidden(*parent, k, timestamp)) {
            result = mdb_cursor_get(cursor, &k, nullptr, MDB_NEXT);
            CheckStep(result, __LINE__);
        }
        if (result != MDB_SUCCESS) {
            CloseCursor();
        }
    }

    LMDBIterator& Step(MDB_cursor_op op) {
        if (cursor == nullptr) {
            return *this;
        }
        MDB_val key;
        int result = mdb_cursor_get(cursor, &key, nullptr, op);
        CheckStep(result, __LINE__);
        while (result == MDB_SUCCESS && Context::IsHidden(*parent, key, timestamp)) {
            result = mdb_cursor_get(cursor, &key, nullptr, op);
            CheckStep(result, __LINE__);
        }
        if (result != MDB_SUCCESS) {
            CloseCursor();
        }
        return *this;
    }

    Owner* parent = nullptr;
    uint64_t timestamp = LatestStamp;
    MDB_cursor* cursor = nullptr;
};

}  // namespace ORK710_NS
