// Exclusive control through owner tokens: an ownable object has at most one
// live owning token; an operation guarded by it is refused while another
// live token owns it. The token side (taking and giving back a set of
// objects) calls PrepareOwn and SetOwner, or PrepareRelease and ResetOwner,
// with Unlock after a refused step.
#pragma once

#include "ZIDUD.Collections.List.hpp"
#include "ZIDUD.Delegate.hpp"
#include "ZIDUD.SmartPtr.hpp"
#include "ZIDUD.hpp"

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::Delegate2;
using VivedOzuzoveDezezazudNs::SharedPtr;
using VivedOzuzoveDezezazudNs::WeakPtr;

class OwnerToken;
class IOwnable;

using OwnableCollector = VivedOzuzoveDezezazudNs::Collections::List<SharedPtr<IOwnable>>;
using OwnerChangedHandler = VivedOzuzoveDezezazudNs::BaseDelegate2<IOwnable&, const SharedPtr<OwnerToken>&>;

class IOwningInitiziator {
public:
    virtual ~IOwningInitiziator() = default;
    // True when the token may take the object. The object is appended to
    // the collector, with its ownership mutex kept held for the following
    // SetOwner or Unlock, only when it has no live owner.
    virtual bool PrepareOwn(const SharedPtr<OwnerToken>& token, OwnableCollector& collector) = 0;
    // True when the token may give the object up; the object is appended,
    // its mutex kept held for ResetOwner or Unlock.
    virtual bool PrepareRelease(const SharedPtr<OwnerToken>& token, OwnableCollector& collector) = 0;
};

class IOwnable : public virtual IOwningInitiziator {
public:
    ~IOwnable() override = default;
    // The live owner, or empty.
    virtual SharedPtr<OwnerToken> GetOwner() = 0;
    virtual void Lock() = 0;
    virtual void Unlock() = 0;
    // Expect the ownership mutex held by a prepare and release it.
    virtual void SetOwner(const SharedPtr<OwnerToken>& token) = 0;
    virtual void SetOwner(const SharedPtr<OwnerToken>& token, OwnerChangedHandler& handler) = 0;
    virtual void ResetOwner() = 0;
    virtual void ResetOwner(OwnerChangedHandler& handler) = 0;

    // (this object, the new owner or empty) after every owner change.
    Delegate2<IOwnable&, const SharedPtr<OwnerToken>&> ownerChanged;
};

// The ownership of T, a SafeObject with a public Threading::Mutex guardMutex
// that also serialises T's guarded operations. owner is read and written
// under T's object lock.
template <class T>
class OwnableBase : public virtual IOwnable {
public:
    bool PrepareOwn(const SharedPtr<OwnerToken>& token, OwnableCollector& collector) override {
        Lock();
        const SharedPtr<OwnerToken> live = GetOwner();
        if (live) {
            Unlock();
            return live.Get() == token.Get();
        }
        Collect(collector);
        return true;
    }

    bool PrepareRelease(const SharedPtr<OwnerToken>& token, OwnableCollector& collector) override {
        Lock();
        const SharedPtr<OwnerToken> live = GetOwner();
        if (live && live.Get() != token.Get()) {
            Unlock();
            return false;
        }
        Collect(collector);
        return true;
    }

    void Lock() override { (void)Self().guardMutex.WaitOne(); }
    void Unlock() override { (void)Self().guardMutex.ReleaseMutex(); }

    void SetOwner(const SharedPtr<OwnerToken>& token) override {
        StoreOwner(token);
        ownerChanged.Invoke(*this, GetOwner());
        Unlock();
    }

    void SetOwner(const SharedPtr<OwnerToken>& token, OwnerChangedHandler& handler) override {
        StoreOwner(token);
        ownerChanged.Unsubscribe(handler);
        ownerChanged.Invoke(*this, GetOwner());
        Unlock();
    }

    void ResetOwner() override {
        StoreOwner(SharedPtr<OwnerToken>());
        ownerChanged.Invoke(*this, SharedPtr<OwnerToken>());
        Unlock();
    }

    void ResetOwner(OwnerChangedHandler& handler) override {
        StoreOwner(SharedPtr<OwnerToken>());
        ownerChanged.Invoke(*this, SharedPtr<OwnerToken>());
        if (!ownerChanged.Contains(handler)) {
            ownerChanged.Subscribe(handler);
        }
        Unlock();
    }

    SharedPtr<OwnerToken> GetOwner() override {
        VivedOzuzoveDezezazudNs::SafeObjectLock lock(Self());
        return owner.Lock();
    }

protected:
    // Object lock held: whether the token passes the owner check. No live
    // owner, or the live owner itself, passes.
    bool OwnerAllowsLocked(const SharedPtr<OwnerToken>& token) const {
        const SharedPtr<OwnerToken> live = owner.Lock();
        return !live || live.Get() == token.Get();
    }

private:
    T& Self() { return static_cast<T&>(*this); }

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
