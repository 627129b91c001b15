// Object model of the class library: the instanced marker, identity, hash,
// text form and disposal of every object, the per-object lock of SafeObject,
// the interfaces mixed into the classes and the shared result codes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

#include "Gos.h"
#include "LogPrint.h"
#include "ZIDUD.ThreadSafety.hpp"

namespace VivedOzuzoveDezezazudNs {

// Result codes shared by the core classes.
enum : int32_t {
    ResultOk = 0,
    ResultNotInstanced = -1,
    ResultBadArgument = -2,
    ResultReadOnly = -21,
    ResultFixedSize = -22,
    ResultNotFound = -23,
    ResultKeyExists = -24,
    ResultNoSourceEnumerator = -25,
};

class RawPtr;

class Object {
public:
    static constexpr uint32_t InstancedMarker = 0xcafebabeu;

    Object() noexcept = default;
    Object(const Object&) noexcept = default;
    Object& operator=(const Object&) noexcept = default;
    virtual ~Object();

    // Identity: true only for this very object.
    virtual bool Equals(const Object* other) const;
    // Hash of the object's address.
    virtual int32_t GetHashCode() const;
    // Run-time type name of the dynamic type; empty when not instanced.
    virtual std::string ToString() const;
    // Disposal step: clears the marker; owners of resources free them first.
    virtual void Dispose();

    bool IsInstanced() const noexcept { return instanced_ == InstancedMarker; }

    // Hash rule on a raw address (exposed so the rule can be checked on any address).
    static int32_t HashOfAddress(uintptr_t address) noexcept;

protected:
    uint32_t instanced_ = InstancedMarker;
};

// Start of the complete object that p is a sub-object of (p plus the
// offset-to-top of its virtual table). Non-polymorphic types are their own
// complete object.
template <class T>
inline void* GetMostDerivedObject(T* p) noexcept {
    if (p == nullptr) {
        return nullptr;
    }
    if constexpr (std::is_polymorphic_v<T>) {
        return const_cast<void*>(dynamic_cast<const volatile void*>(p));
    } else {
        return const_cast<void*>(static_cast<const volatile void*>(p));
    }
}

// ---- interfaces, mixed in virtually ----

class ICloneable {
public:
    virtual ~ICloneable() = default;
    // A new heap copy, or an empty pointer.
    virtual RawPtr Clone() const = 0;
};

class IDisposable {
public:
    virtual ~IDisposable() = default;
    // Runs the object's disposal step when it is still instanced.
    virtual void Dispose() = 0;
};

class IFinalizer {
public:
    virtual ~IFinalizer() = default;
    virtual void Finalize() = 0;
};

class ILifetime {
public:
    virtual ~ILifetime() = default;
    // Destroys the object in place; the memory is not freed.
    virtual void Destroy(void* object) = 0;
};

class IBlockDeallocator {
public:
    virtual ~IBlockDeallocator() = default;
    // Frees an allocation, given its start.
    virtual void Deallocate(void* allocationStart) = 0;
};

namespace Collections {

template <class T>
class IComparable {
public:
    virtual ~IComparable() = default;
    virtual int CompareTo(const T* other) const = 0;
};

template <class T>
class IEquitable {
public:
    virtual ~IEquitable() = default;
    virtual bool Equals(const T* other) const = 0;
};

class IResizable {
public:
    virtual ~IResizable() = default;
    virtual int Capacity() const = 0;
    virtual int Resize(const int& capacity) = 0;
    virtual float GrowthFactor() const = 0;
    virtual bool IsResizable() const = 0;
    virtual int TrimToSize() = 0;
};

}  // namespace Collections

// A Gos mutex made at its first use and kept in its owner, so that making it
// allocates nothing: most owners are never locked, and a priority-inheritance
// mutex is costly to make and destroy. Of threads that use a fresh one at
// once, one makes it; the others sleep until it is there (a wait, not a spin,
// so that a maker of lower priority gets the processor).
class ZIDUD_CAPABILITY("mutex") LazyGosMutex {
public:
    using Maker = int (*)(GosMutex*);

    LazyGosMutex() noexcept = default;
    ~LazyGosMutex();
    LazyGosMutex(const LazyGosMutex&) = delete;
    LazyGosMutex& operator=(const LazyGosMutex&) = delete;

    // The mutex, made by make (0 for success) at the first call; null when
    // it cannot be made (a later call tries again).
    GosMutex* Get(Maker make) const ZIDUD_RETURN_CAPABILITY(this);
    // The mutex once made, else null.
    GosMutex* IfMade() const noexcept ZIDUD_RETURN_CAPABILITY(this) {
        return state_.load(std::memory_order_acquire) == Made ? &mutex_ : nullptr;
    }
    // Whether no call has ever begun to make it.
    bool Untouched() const noexcept { return state_.load(std::memory_order_acquire) == None; }
    // Starts fetching the memory that a lock and an unlock touch.
    void Prefetch() const noexcept {
        __builtin_prefetch(&mutex_.mutex, 1);
        __builtin_prefetch(&state_, 0);
    }

private:
    enum State : uint8_t { None, Making, Made };
    // The lock this object stands for: its owners say what it guards.
    mutable GosMutex mutex_;
    mutable std::atomic<uint8_t> state_{None};
};

// An object with its own Gos mutex, "MultyThreadSafetyMutex". Object is a
// virtual base so that classes mixing several bases keep one marker.
//
// The mutex is made at the first Lock, not with the object (LazyGosMutex).
//
// The lock is recursive: the thread that holds it may take it again, and
// releases it after as many unlocks. Releasing it to wait for another thread
// (UnlockForWait) needs it held exactly once: with more holds the release
// would keep it held and the wait would never end.
class ZIDUD_CAPABILITY("mutex") SafeObject : public virtual Object {
public:
    SafeObject() noexcept;
    // A copy gets a mutex of its own; the lock is never shared.
    SafeObject(const SafeObject& other) noexcept;
    SafeObject& operator=(const SafeObject& other) noexcept;
    ~SafeObject() override;

    // Locks the object's mutex (again, when this thread holds it already),
    // making it first when the object has never been locked; any failure but
    // a timeout, and a mutex that cannot be made, is fatal.
    void Lock() const ZIDUD_ACQUIRE();
    // Unlocks one hold; a failure is reported on standard output only.
    void Unlock() const ZIDUD_RELEASE();
    // Unlocks before a wait for another thread that may take this lock; a
    // lock held more than once here is the contract check (the wait would
    // never end), before anything is released.
    void UnlockForWait() const ZIDUD_RELEASE();
    // How often the calling thread holds the lock now (0 when it does not).
    unsigned HoldsOfThisThread() const noexcept;
    // Locks only when the object has ever been locked, for a destructor that
    // waits out the holders: a lock never taken has no holder to wait for,
    // and it is not made just to be destroyed.
    bool LockIfEverLocked() const ZIDUD_TRY_ACQUIRE(true);
    // Starts fetching the memory that Lock and Unlock touch, for a caller
    // that locks soon and has other memory to wait for meanwhile: misses
    // requested together overlap, while misses met one by one behind each
    // lock add up.
    void PrefetchLock() const noexcept {
        mutex_.Prefetch();
        __builtin_prefetch(&holder_, 1);
    }

private:
    // The mutex, made by the first Lock.
    GosMutex* Mutex() const;

    // The object lock itself: derived classes guard their members with it (ZIDUD_GUARDED_BY(this)).
    LazyGosMutex mutex_;
    // The holding thread and its number of holds, written by the holder only.
    mutable std::atomic<uintptr_t> holder_{0};
    mutable unsigned holds_ = 0;
};

// Holds a SafeObject's lock for the enclosing scope. Unlock lets it go early
// (before a wait or a call out), Relock takes it again; the end of the scope
// releases it only when it is held.
class ZIDUD_SCOPED_CAPABILITY SafeObjectLock {
public:
    explicit SafeObjectLock(const SafeObject& object) ZIDUD_ACQUIRE(object) : object_(object) { object_.Lock(); }
    ~SafeObjectLock() ZIDUD_RELEASE() {
        if (held_) {
            object_.Unlock();
        }
    }
    SafeObjectLock(const SafeObjectLock&) = delete;
    SafeObjectLock& operator=(const SafeObjectLock&) = delete;

    void Unlock() ZIDUD_RELEASE() {
        held_ = false;
        object_.Unlock();
    }
    // Unlock before a wait for a thread that may take the lock (see SafeObject).
    void UnlockForWait() ZIDUD_RELEASE() {
        held_ = false;
        object_.UnlockForWait();
    }
    void Relock() ZIDUD_ACQUIRE() {
        object_.Lock();
        held_ = true;
    }
    // Leaves the held lock to a callee that releases it (the promise hand-off).
    void PassOn() noexcept { held_ = false; }

private:
    const SafeObject& object_;
    bool held_ = true;
};

// The lock and unlock of an operating-system-layer mutex as a ScopedHold
// takes them (lock failures are logged by the layer).
inline void HoldLock(GosMutex& mutex) ZIDUD_ACQUIRE(mutex) { (void)GOS_mutex_lock(&mutex); }
inline void HoldUnlock(GosMutex& mutex) ZIDUD_RELEASE(mutex) { (void)GOS_mutex_unlock(&mutex); }

// The one scoped guard of a plain lock: holds it for the enclosing scope.
// Any lock with a HoldLock/HoldUnlock pair (an operating-system-layer mutex
// here, the threading Mutex beside it) takes it; Unlock and Relock let go of
// the lock and take it again within the scope.
template <class Lockable>
class ZIDUD_SCOPED_CAPABILITY ScopedHold {
public:
    explicit ScopedHold(Lockable& lock) ZIDUD_ACQUIRE(lock) : lock_(lock) { HoldLock(lock_); }
    ~ScopedHold() ZIDUD_RELEASE() {
        if (held_) {
            HoldUnlock(lock_);
        }
    }
    ScopedHold(const ScopedHold&) = delete;
    ScopedHold& operator=(const ScopedHold&) = delete;

    void Unlock() ZIDUD_RELEASE() {
        held_ = false;
        HoldUnlock(lock_);
    }
    void Relock() ZIDUD_ACQUIRE() {
        HoldLock(lock_);
        held_ = true;
    }

private:
    Lockable& lock_;
    bool held_ = true;
};

using GosMutexLock = ScopedHold<GosMutex>;

}  // namespace VivedOzuzoveDezezazudNs
