// Exclusive control through owner tokens: an ownable object has at most one
// live owning token; an operation guarded by it is refused while another
// live token owns it. The token side (OwnerToken: taking and giving back a
// set of objects) calls PrepareOwn and SetOwner, or PrepareRelease and
// ResetOwner, with UnlockOwnership after a refused step.
//
// Lock order of every ownership change (one order for the whole process, so
// that tokens taking overlapping sets from several threads cannot deadlock):
//   1. the token's object lock (one token per operation);
//   2. the objects' ownership mutexes, in ascending OwnershipOrder: the
//      Supervisor's (rank 0) before every other object's (rank 1: the job
//      storage and the devices), objects of one rank by their address;
//   3. briefly and one at a time, an object's own object lock (to store or
//      read its owner) and the owner-changed event's lock.
// Owner checks of device operations take the object lock alone, so they
// never wait for more than the store of an owner. OwnerChanged handlers run
// with 1 and 2 held: they must not start an ownership operation.
// A device-state switch does not hold the Supervisor's mutex while the
// states stop and start: the prepares refuse to change the Supervisor's
// owner meanwhile (see Supervisor.hpp), and the give-ups take the mutex
// without waiting for the switch.
#pragma once

#include <cstdint>

#include "ZIDUD.Collections.List.hpp"
#include "ZIDUD.Delegate.hpp"
#include "ZIDUD.SmartPtr.hpp"
#include "ZIDUD.ThreadSafety.hpp"
#include "ZIDUD.Threading.hpp"
#include "ZIDUD.hpp"

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::Delegate2;
using VivedOzuzoveDezezazudNs::SharedPtr;
using VivedOzuzoveDezezazudNs::WeakPtr;

class OwnerToken;
class IOwnable;

using OwnableCollector = VivedOzuzoveDezezazudNs::Collections::List<SharedPtr<IOwnable>>;
using OwnerChangedHandler = VivedOzuzoveDezezazudNs::BaseDelegate2<IOwnable&, const SharedPtr<OwnerToken>&>;

// The place of an ownership mutex in the lock order above.
struct OwnershipOrder {
    uint32_t rank = 1;
    uintptr_t identity = 0;

    bool operator<(const OwnershipOrder& other) const noexcept {
        return rank != other.rank ? rank < other.rank : identity < other.identity;
    }
};

// Something whose ownership can be requested: it contributes the ownable
// objects a token must lock and own.
class IOwningInitiziator {
public:
    virtual ~IOwningInitiziator() = default;
    // True when the token may take the object. The object is appended to
    // the collector, with its ownership mutex kept held for the following
    // SetOwner or UnlockOwnership, only when it has no live owner.
    virtual bool PrepareOwn(const SharedPtr<OwnerToken>& token, OwnableCollector& collector) = 0;
    // True when the token may give the object up; the object is appended,
    // its mutex kept held for ResetOwner or UnlockOwnership.
    virtual bool PrepareRelease(const SharedPtr<OwnerToken>& token, OwnableCollector& collector) = 0;
    // Where the prepares lock: the order of the (first) object contributed.
    virtual OwnershipOrder GetOwnershipOrder() const = 0;
};

class IOwnable : public virtual IOwningInitiziator {
public:
    ~IOwnable() override = default;
    // The live owner, or empty.
    virtual SharedPtr<OwnerToken> GetOwner() = 0;
    // Whether a live token other than the given one owns the object; takes
    // no reference to the owner (see OwnableBase::OtherOwnerLocked).
    virtual bool HasOtherLiveOwner(const WeakPtr<OwnerToken>& token) = 0;
    virtual void LockOwnership() = 0;
    virtual void UnlockOwnership() = 0;
    // Expect the ownership mutex held by a prepare or LockOwnership, and
    // release it.
    virtual void SetOwner(const SharedPtr<OwnerToken>& token) = 0;
    virtual void SetOwner(const SharedPtr<OwnerToken>& token, OwnerChangedHandler& handler) = 0;
    virtual void ResetOwner() = 0;
    virtual void ResetOwner(OwnerChangedHandler& handler) = 0;

    // (this object, the new owner or empty) after every owner change.
    Delegate2<IOwnable&, const SharedPtr<OwnerToken>&> ownerChanged;
};

// The ownership of T, a SafeObject that offers its ownership mutex through
// OwnershipMutex() and its place in the lock order as OwnershipRank. owner
// is read and written under T's object lock. A change of owner only raises
// ownerChanged: nothing is reconfigured. Aligned like its virtual base, so
// that the base part itself sits where its constructor may assume it.
template <class T>
class alignas(IOwnable) OwnableBase : public virtual IOwnable {
public:
    // The prepares keep the ownership mutex held when they collect the
    // object, for the token's following SetOwner, ResetOwner or
    // UnlockOwnership: a hold that depends on the outcome, which the
    // analysis cannot follow.
    bool PrepareOwn(const SharedPtr<OwnerToken>& token, OwnableCollector& collector) override
        ZIDUD_NO_THREAD_SAFETY_ANALYSIS {
        LockOwnership();
        bool owned;
        bool other;
        {
            VivedOzuzoveDezezazudNs::SafeObjectLock lock(Self());
            owned = owner.IsAlive();
            other = OtherOwnerLocked(WeakPtr<OwnerToken>(token));
        }
        if (owned) {
            UnlockOwnership();
            return !other;
        }
        if (RefusesOwnershipChange()) {
            UnlockOwnership();
            return false;
        }
        Collect(collector);
        return true;
    }

    bool PrepareRelease(const SharedPtr<OwnerToken>& token, OwnableCollector& collector) override
        ZIDUD_NO_THREAD_SAFETY_ANALYSIS {
        LockOwnership();
        if (HasOtherLiveOwner(WeakPtr<OwnerToken>(token)) || RefusesOwnershipChange()) {
            UnlockOwnership();
            return false;
        }
        Collect(collector);
        return true;
    }

    bool HasOtherLiveOwner(const WeakPtr<OwnerToken>& token) override {
        VivedOzuzoveDezezazudNs::SafeObjectLock lock(Self());
        return OtherOwnerLocked(token);
    }

    OwnershipOrder GetOwnershipOrder() const override {
        return OwnershipOrder{T::OwnershipRank, reinterpret_cast<uintptr_t>(static_cast<const IOwnable*>(this))};
    }

    // Returns holding the ownership mutex, for a following SetOwner,
    // ResetOwner or UnlockOwnership.
    void LockOwnership() override ZIDUD_ACQUIRE(OwnershipMutexOf(*this)) { (void)OwnershipMutexOf(*this).WaitOne(); }
    void UnlockOwnership() override ZIDUD_RELEASE(OwnershipMutexOf(*this)) {
        (void)OwnershipMutexOf(*this).ReleaseMutex();
    }

    // Each store entered with the ownership mutex held and returns without it.
    void SetOwner(const SharedPtr<OwnerToken>& token) override ZIDUD_RELEASE(OwnershipMutexOf(*this)) {
        StoreOwner(token);
        ownerChanged.Invoke(*this, GetOwner());
        UnlockOwnership();
    }

    void SetOwner(const SharedPtr<OwnerToken>& token, OwnerChangedHandler& handler) override
        ZIDUD_RELEASE(OwnershipMutexOf(*this)) {
        StoreOwner(token);
        ownerChanged.Unsubscribe(handler);
        ownerChanged.Invoke(*this, GetOwner());
        UnlockOwnership();
    }

    void ResetOwner() override ZIDUD_RELEASE(OwnershipMutexOf(*this)) {
        StoreOwner(SharedPtr<OwnerToken>());
        ownerChanged.Invoke(*this, SharedPtr<OwnerToken>());
        UnlockOwnership();
    }

    void ResetOwner(OwnerChangedHandler& handler) override ZIDUD_RELEASE(OwnershipMutexOf(*this)) {
        StoreOwner(SharedPtr<OwnerToken>());
        ownerChanged.Invoke(*this, SharedPtr<OwnerToken>());
        if (!ownerChanged.Contains(handler)) {
            ownerChanged.Subscribe(handler);
        }
        UnlockOwnership();
    }

    SharedPtr<OwnerToken> GetOwner() override {
        VivedOzuzoveDezezazudNs::SafeObjectLock lock(Self());
        return owner.Lock();
    }

protected:
    // Ownership mutex held, asked by the prepares before they collect the
    // object: true refuses the change (the Supervisor during a device-state
    // switch). The default refuses nothing.
    virtual bool RefusesOwnershipChange() { return false; }

    // Object lock held: whether the token passes the owner check. No live
    // owner, or the live owner itself, passes. (The lock is T's, taken by T's
    // code as *this: the analysis cannot tie it to this base, so the
    // requirement stays a comment.)
    bool OwnerAllowsLocked(const SharedPtr<OwnerToken>& token) const {
        return !OtherOwnerLocked(WeakPtr<OwnerToken>(token));
    }

    // Object lock held: a live owner that is not the token. Compared by the
    // tokens' control blocks without taking a strong reference: the last
    // reference to a token dropped here would run its destructor, and so
    // its ReleaseAll, under this object's locks.
    bool OtherOwnerLocked(const WeakPtr<OwnerToken>& token) const { return owner.IsAlive() && !(owner == token); }

private:
    T& Self() { return static_cast<T&>(*this); }
    // T's ownership mutex, named through this base for the annotations
    // (T is not complete where they are read).
    static VivedOzuzoveDezezazudNs::Threading::Mutex& OwnershipMutexOf(OwnableBase& base) {
        return static_cast<T&>(base).OwnershipMutex();
    }

    void StoreOwner(const SharedPtr<OwnerToken>& token) {
        VivedOzuzoveDezezazudNs::SafeObjectLock lock(Self());
        owner = token;
    }

    void Collect(OwnableCollector& collector) {
        (void)collector.Add(SharedPtr<IOwnable>::FromObject(static_cast<IOwnable*>(this)));
    }

    WeakPtr<OwnerToken> owner;
};

}  // namespace ORK710_NS
