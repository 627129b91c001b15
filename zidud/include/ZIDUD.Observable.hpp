// Observables: IObservable / IObserver over an event value type, the
// reusable Observable that holds its observers by weak reference under its
// own object lock, and EventArgs, the base of every event-arguments object.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "ZIDUD.Delegate.hpp"
#include "ZIDUD.SmartPtr.hpp"
#include "ZIDUD.hpp"

namespace VivedOzuzoveDezezazudNs {

template <class T>
class IObservable;

// Receives the events of the observables it subscribed to.
template <class T>
class IObserver {
public:
    virtual ~IObserver() = default;
    // Called on the raising thread with no observable lock held. The sender
    // is empty when it could no longer be acquired (it is being destroyed).
    virtual void Notify(const T& args, const WeakPtr<IObservable<T>>& sender) = 0;
};

template <class T>
class IObservable {
public:
    virtual ~IObservable() = default;
    virtual bool Subscribe(const WeakPtr<IObserver<T>>& observer) = 0;
    virtual bool Unsubscribe(const WeakPtr<IObserver<T>>& observer) = 0;
};

// Keeps weak references to its observers; watching never keeps an observer
// alive and dead observers are skipped. The set is ordered by each weak
// reference's control block, which stays the same whether the observer is
// alive or dead, so the order never changes under the set's feet.
template <class T>
class Observable : public SafeObject, public virtual IObservable<T> {
public:
    using ObserverRef = WeakPtr<IObserver<T>>;
    using ObserverSet = std::set<ObserverRef>;

    Observable() noexcept = default;
    Observable(const Observable&) = delete;
    Observable& operator=(const Observable&) = delete;

    ~Observable() override {
        // Waits out a holder of the lock; a lock never taken has none.
        if (IsInstanced() && LockIfEverLocked()) {
            instanced_ = 0;
            Unlock();
        }
        instanced_ = 0;
        observers_.clear();
    }

    // Adds the observer unless it is already there; false when disposed.
    bool Subscribe(const ObserverRef& observer) override {
        if (!IsInstanced()) {
            return false;
        }
        SafeObjectLock lock(*this);
        if (!IsInstanced()) {
            return false;
        }
        observers_.insert(observer);
        return true;
    }

    // Removes the observer's entry (if any); false when disposed.
    bool Unsubscribe(const ObserverRef& observer) override {
        if (!IsInstanced()) {
            return false;
        }
        SafeObjectLock lock(*this);
        if (!IsInstanced()) {
            return false;
        }
        observers_.erase(observer);
        return true;
    }

    // Ends validity; the entries stay until destruction. Takes no lock.
    void Dispose() override { instanced_ = 0; }

    virtual void Clear() {
        if (!IsInstanced()) {
            return;
        }
        SafeObjectLock lock(*this);
        if (IsInstanced()) {
            observers_.clear();
        }
    }

    // Entries, dead observers included; -1 when disposed.
    virtual int Count() {
        if (!IsInstanced()) {
            return -1;
        }
        SafeObjectLock lock(*this);
        return IsInstanced() ? static_cast<int>(observers_.size()) : -1;
    }

protected:
    // Hands args to every live observer, in the set's order, on the calling
    // thread with the lock free. Observers may subscribe, unsubscribe, raise
    // or release each other (or themselves) from Notify: the raise works on a
    // copy of the weak references and holds each observer while it runs.
    void Raise(const T& args) {
        ObserverSet copy;
        {
            SafeObjectLock lock(*this);
            copy = observers_;
        }
        for (auto entry = copy.begin(); entry != copy.end();) {
            SharedPtr<IObserver<T>> observer = entry->Lock();
            if (!observer) {
                entry = copy.erase(entry);
                continue;
            }
            WeakPtr<IObservable<T>> sender;
            {
                SharedPtr<IObservable<T>> self = SharedPtr<IObservable<T>>::FromObject(this);
                sender = self;
            }
            observer->Notify(args, sender);
            ++entry;
        }
    }

private:
    ObserverSet observers_;
};

// Base of every event-arguments object: the event's name and its hash.
class alignas(64) EventArgs : public Object {
public:
    using EventDelegate = Delegate2<const SharedPtr<EventArgs>&, const RawPtr&>;

    explicit EventArgs(const std::string& name);
    ~EventArgs() override;
    EventArgs(const EventArgs&) = delete;
    EventArgs& operator=(const EventArgs&) = delete;

    void Dispose() override;

    const std::string& GetName() const noexcept { return name_; }
    int32_t GetNameHash() const noexcept { return nameHash_; }
    EventDelegate& GetDelegate() noexcept { return delegate_; }

    // 5381, then × 33 + each byte (unsigned), in 32 bits.
    static int32_t HashOfName(const std::string& name) noexcept;

private:
    EventDelegate delegate_;
    std::string name_;
    int32_t nameHash_;
};

// Name of the document's structural-change event.
inline constexpr const char* StructuralChangeEventName = "XmlDom.DomDocument.StructuralChange";

using EventObservable = Observable<SharedPtr<EventArgs>>;
using EventObserver = IObserver<SharedPtr<EventArgs>>;
extern template class Observable<SharedPtr<EventArgs>>;

}  // namespace VivedOzuzoveDezezazudNs
