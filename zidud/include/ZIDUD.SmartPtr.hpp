// Counted references over a control block placed directly in front of every
// shared object: SharedPtr (strong), WeakPtr (weak) and RawPtr (strong, type
// erased), the per-type Lifetime destroyers, the aligned block allocators and
// the creation pattern MakeShared.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "ZIDUD.hpp"

namespace VivedOzuzoveDezezazudNs {

namespace SmartPtrDetail {
inline constexpr const char* Module = "references/VivedOzuzoveDezezazud/interface/./HPP/ZIDUD.SmartPtr";
inline constexpr const char* PairCheck =
    "(objPtr_ != NULL && cntPtr_ != NULL) || (objPtr_ == NULL && cntPtr_ == NULL)";
inline constexpr const char* TripleCheck =
    "(typePtr_ != NULL && cntPtr_ != NULL && objPtr_ != NULL) || "
    "(typePtr_ == NULL && cntPtr_ == NULL && objPtr_ == NULL)";
inline constexpr const char* InstancedCheck = "objInstanced() == true";
}  // namespace SmartPtrDetail

// The control block. Strong count: 0 placed, 2 first owner, n + 1 with n
// owners, 1 destroyed. Weak count: weak references plus one shared by all
// strong references; the allocation is freed when it drops to 0.
class ReferenceCounter {
public:
    static constexpr uint32_t BlockMarker = 0xafafafafu;
    // Distance from the block to the complete object.
    static constexpr std::size_t ObjectOffset = 48;

    uint32_t marker;
    uint64_t offsetInAllocation;
    IBlockDeallocator* deallocator;
    ILifetime* lifetime;
    std::atomic<int32_t> strongCount;
    std::atomic<int32_t> weakCount;

    void AddRef() noexcept { strongCount.fetch_add(1, std::memory_order_relaxed); }
    void AddWeakRef() noexcept { weakCount.fetch_add(1, std::memory_order_relaxed); }

    void Release() noexcept {
        if (strongCount.fetch_sub(1, std::memory_order_acq_rel) == 2) {
            lifetime->Destroy(GetObject());
            ReleaseWeak();
        }
    }

    void ReleaseWeak() noexcept {
        if (weakCount.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            IBlockDeallocator* dealloc = deallocator;
            dealloc->Deallocate(reinterpret_cast<char*>(this) - offsetInAllocation);
        }
    }

    bool TryAddRef() noexcept {
        int32_t observed = strongCount.load(std::memory_order_relaxed);
        while (observed != 1) {
            if (strongCount.compare_exchange_weak(observed, observed + 1, std::memory_order_relaxed)) {
                return true;
            }
        }
        return false;
    }

    // Strong reference for a pointer made from a plain object pointer: the
    // first owner of a freshly placed object, or one more owner of a live one.
    bool TryAcquire() noexcept {
        // A live object with owners takes one more owner in one step; the
        // weak count already holds the share of its strong references.
        int32_t owned = strongCount.load(std::memory_order_relaxed);
        if (owned > 1 && strongCount.compare_exchange_strong(owned, owned + 1, std::memory_order_relaxed)) {
            return true;
        }
        weakCount.fetch_add(1, std::memory_order_relaxed);
        int32_t expected = 0;
        if (strongCount.compare_exchange_strong(expected, 2, std::memory_order_release,
                                                std::memory_order_relaxed)) {
            return true;
        }
        int32_t observed = expected;
        for (;;) {
            if (observed == 1) {
                ReleaseWeak();
                return false;
            }
            if (strongCount.compare_exchange_weak(observed, observed + 1, std::memory_order_relaxed)) {
                weakCount.fetch_sub(1, std::memory_order_relaxed);
                return true;
            }
        }
    }

    bool IsAlive() const noexcept { return strongCount.load(std::memory_order_relaxed) > 1; }

    void* GetObject() noexcept { return reinterpret_cast<char*>(this) + ObjectOffset; }

    // Block of a complete object, or null when none is set up in front of it.
    static ReferenceCounter* OfCompleteObject(void* completeObject) noexcept {
        if (completeObject == nullptr) {
            return nullptr;
        }
        auto* block = reinterpret_cast<ReferenceCounter*>(static_cast<char*>(completeObject) - ObjectOffset);
        return block->marker == BlockMarker ? block : nullptr;
    }
};

static_assert(sizeof(ReferenceCounter) <= ReferenceCounter::ObjectOffset);
static_assert(alignof(ReferenceCounter) <= 16);

// Destroys objects of T in place (the memory stays); one stateless singleton per type.
// The singletons are never destroyed: objects may still be released by other
// threads while static destructors run at exit.
template <class T, class = void>
class Lifetime final : public ILifetime {
public:
    static Lifetime* Instance() noexcept {
        static Lifetime* const instance = new Lifetime();
        return instance;
    }
    void Destroy(void* object) override { static_cast<T*>(object)->~T(); }
};

// Frees block allocations made with alignment N; one stateless singleton per N.
template <std::size_t N>
class AlignedAllocator final : public IBlockDeallocator {
    static_assert(N == 16 || N == 64, "shared objects are aligned to 16 or 64 bytes");

public:
    static AlignedAllocator* Instance() noexcept {
        static AlignedAllocator* const instance = new AlignedAllocator();
        return instance;
    }
    void Deallocate(void* allocationStart) override { std::free(allocationStart); }
};

// Keeps up to Capacity freed blocks of one size and alignment for the next
// allocation of that size, for blocks made and freed at a high rate, often on
// different threads (work items, the node arenas of parsed documents):
// through the C library alone both threads take its heap lock for every
// block, and a block freed at the heap's top gives memory back to the system
// that the next allocation faults in again. A block the source cannot keep
// is freed.
class RecyclingBlockSource final : public IBlockDeallocator {
public:
    static constexpr int Capacity = 128;

    RecyclingBlockSource(std::size_t size, std::size_t alignment) noexcept : size_(size), alignment_(alignment) {}
    ~RecyclingBlockSource() override;
    RecyclingBlockSource(const RecyclingBlockSource&) = delete;
    RecyclingBlockSource& operator=(const RecyclingBlockSource&) = delete;

    // One source per block size and alignment, never destroyed: blocks may
    // still be freed while static destructors run.
    template <std::size_t Size, std::size_t Alignment>
    static RecyclingBlockSource* Instance() noexcept {
        static RecyclingBlockSource* const instance = new RecyclingBlockSource(Size, Alignment);
        return instance;
    }

    // A kept block, else a new one; null when no memory can be had.
    void* Allocate() noexcept;
    void Deallocate(void* allocationStart) override;
    // Blocks kept for reuse now.
    int KeptCount() const noexcept;
    // False in builds that hand every block back at once (the address
    // sanitizer's, so that a use after the last reference is still found).
    static bool KeepsBlocks() noexcept;

private:
    // False when the mutex cannot be made: the source then keeps nothing.
    bool TryLock() const noexcept ZIDUD_TRY_ACQUIRE(true, mutex_);
    void Unlock() const noexcept ZIDUD_RELEASE(mutex_);

    const std::size_t size_;
    const std::size_t alignment_;
    LazyGosMutex mutex_;
    int kept_ ZIDUD_GUARDED_BY(mutex_) = 0;
    void* blocks_[Capacity] ZIDUD_GUARDED_BY(mutex_) = {};
};

// Whether T's shared blocks come from a RecyclingBlockSource: T (or a base)
// says so with a static constexpr bool RecyclesSharedBlocks.
template <class T, class = void>
inline constexpr bool RecyclesSharedBlocks = false;
template <class T>
inline constexpr bool RecyclesSharedBlocks<T, std::void_t<decltype(T::RecyclesSharedBlocks)>> =
    T::RecyclesSharedBlocks;

// Block alignment of a shared T: 64 for types that ask for more than 16.
template <class T>
inline constexpr std::size_t SharedAlignment = alignof(T) > 16 ? 64 : 16;

// Layout of one shared allocation of T.
template <class T>
struct SharedLayout {
    static constexpr std::size_t Alignment = SharedAlignment<T>;
    static constexpr std::size_t ObjectOffsetInAllocation = Alignment == 16 ? 48 : 64;
    static constexpr std::size_t BlockOffsetInAllocation = ObjectOffsetInAllocation - ReferenceCounter::ObjectOffset;
    static constexpr std::size_t AllocationSize =
        (ObjectOffsetInAllocation + sizeof(T) + Alignment - 1) / Alignment * Alignment;
};

[[noreturn]] inline void RaiseSmartPtrViolation(const char* condition, int line) {
    RaiseConditionViolation(condition, SmartPtrDetail::Module, line);
    std::abort();
}

template <class T>
class WeakPtr;

template <class T>
class SharedPtr {
public:
    using element_type = T;

    SharedPtr() noexcept = default;
    SharedPtr(std::nullptr_t) noexcept {}

    SharedPtr(const SharedPtr& other) noexcept {
        if (other.cntPtr_ != nullptr) {
            other.cntPtr_->AddRef();
            cntPtr_ = other.cntPtr_;
            objPtr_ = other.objPtr_;
        }
    }

    SharedPtr(SharedPtr&& other) noexcept : cntPtr_(other.cntPtr_), objPtr_(other.objPtr_) {
        other.cntPtr_ = nullptr;
        other.objPtr_ = nullptr;
    }

    // Up-cast to a base or interface (virtual-base offsets are applied).
    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*> && !std::is_same_v<U, T>>>
    SharedPtr(const SharedPtr<U>& other) noexcept {
        if (other.cntPtr_ != nullptr) {
            other.cntPtr_->AddRef();
            cntPtr_ = other.cntPtr_;
            objPtr_ = other.objPtr_;
        }
    }

    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*> && !std::is_same_v<U, T>>>
    SharedPtr(SharedPtr<U>&& other) noexcept : cntPtr_(other.cntPtr_), objPtr_(other.objPtr_) {
        other.cntPtr_ = nullptr;
        other.objPtr_ = nullptr;
    }

    ~SharedPtr() {
        if (objPtr_ != nullptr) {
            Reset();
        }
    }

    // A strong reference from a plain object pointer (this, an interface
    // pointer); empty for null or for an object being or already destroyed.
    static SharedPtr FromObject(T* object) noexcept {
        SharedPtr result;
        if (object == nullptr) {
            return result;
        }
        ReferenceCounter* block = ReferenceCounter::OfCompleteObject(GetMostDerivedObject(object));
        if (block != nullptr && block->TryAcquire()) {
            result.cntPtr_ = block;
            result.objPtr_ = object;
        }
        return result;
    }

    explicit SharedPtr(T* object) noexcept { *this = FromObject(object); }

    // Adopts a strong reference already counted for {counter, object}.
    static SharedPtr Adopt(ReferenceCounter* counter, T* object) noexcept {
        SharedPtr result;
        result.cntPtr_ = counter;
        result.objPtr_ = object;
        result.CheckPair(__LINE__);
        return result;
    }

    SharedPtr& operator=(const SharedPtr& other) noexcept {
        Assign(other.cntPtr_, other.objPtr_);
        return *this;
    }

    SharedPtr& operator=(SharedPtr&& other) noexcept {
        if (this != &other) {
            if (other.objPtr_ == objPtr_ && objPtr_ != nullptr) {
                // Same object: drop the source's reference, keep ours.
                other.Reset();
                return *this;
            }
            Reset();
            cntPtr_ = other.cntPtr_;
            objPtr_ = other.objPtr_;
            other.cntPtr_ = nullptr;
            other.objPtr_ = nullptr;
        }
        return *this;
    }

    SharedPtr& operator=(std::nullptr_t) noexcept {
        Reset();
        return *this;
    }

    // Takes a new strong reference on {counter, object}; a null object resets.
    void Assign(ReferenceCounter* counter, T* object) noexcept {
        if (object == objPtr_) {
            return;
        }
        Reset();
        if (object == nullptr) {
            return;
        }
        if (counter != nullptr) {
            counter->AddRef();
            cntPtr_ = counter;
            objPtr_ = object;
        }
    }

    void AssignFromObject(T* object) noexcept {
        if (object == objPtr_) {
            return;
        }
        Reset();
        *this = FromObject(object);
    }

    void Reset() noexcept {
        if (objPtr_ != nullptr && cntPtr_ != nullptr) {
            ReferenceCounter* counter = cntPtr_;
            cntPtr_ = nullptr;
            objPtr_ = nullptr;
            counter->Release();
        } else if (objPtr_ != nullptr || cntPtr_ != nullptr) {
            RaiseSmartPtrViolation(SmartPtrDetail::PairCheck, __LINE__);
        }
    }

    template <class U>
    SharedPtr<U> UpCast() const noexcept {
        return SharedPtr<U>(*this);
    }

    // Run-time checked conversion; empty when the object is not a U.
    template <class U>
    SharedPtr<U> DynamicCast() const noexcept {
        if (cntPtr_ == nullptr || objPtr_ == nullptr) {
            return SharedPtr<U>();
        }
        U* cast = dynamic_cast<U*>(objPtr_);
        if (cast == nullptr) {
            return SharedPtr<U>();
        }
        cntPtr_->AddRef();
        return SharedPtr<U>::Adopt(cntPtr_, cast);
    }

    bool objInstanced() const noexcept { return objPtr_ != nullptr; }
    explicit operator bool() const noexcept { return objPtr_ != nullptr; }

    T* operator->() const {
        if (!objInstanced()) {
            RaiseNotInstanced(__LINE__);
        }
        return objPtr_;
    }

    T& operator*() const {
        if (!objInstanced()) {
            RaiseNotInstanced(__LINE__);
        }
        return *objPtr_;
    }

    // The object pointer without the empty check (null when empty).
    T* Get() const noexcept { return objPtr_; }
    ReferenceCounter* GetCounter() const noexcept { return cntPtr_; }

    [[noreturn]] static void RaiseNotInstanced(int line) {
        RaiseSmartPtrViolation(SmartPtrDetail::InstancedCheck, line);
    }

    // Identity of the pointee.
    bool operator==(const SharedPtr& other) const noexcept { return objPtr_ == other.objPtr_; }
    template <class U>
    bool operator==(const SharedPtr<U>& other) const noexcept {
        return GetMostDerivedObject(objPtr_) == GetMostDerivedObject(other.Get());
    }
    bool operator==(std::nullptr_t) const noexcept { return objPtr_ == nullptr; }

private:
    void CheckPair(int line) const {
        if ((objPtr_ == nullptr) != (cntPtr_ == nullptr)) {
            RaiseSmartPtrViolation(SmartPtrDetail::PairCheck, line);
        }
    }

    template <class U>
    friend class SharedPtr;
    template <class U>
    friend class WeakPtr;

    ReferenceCounter* cntPtr_ = nullptr;
    T* objPtr_ = nullptr;
};

template <class T>
class WeakPtr {
public:
    WeakPtr() noexcept = default;

    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    WeakPtr(const SharedPtr<U>& shared) noexcept {
        *this = shared;
    }

    WeakPtr(const WeakPtr& other) noexcept {
        if (other.cntPtr_ != nullptr && other.objPtr_ != nullptr) {
            other.cntPtr_->AddWeakRef();
            cntPtr_ = other.cntPtr_;
            objPtr_ = other.objPtr_;
        }
    }

    WeakPtr(WeakPtr&& other) noexcept : cntPtr_(other.cntPtr_), objPtr_(other.objPtr_) {
        other.cntPtr_ = nullptr;
        other.objPtr_ = nullptr;
    }

    ~WeakPtr() { Reset(); }

    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    WeakPtr& operator=(const SharedPtr<U>& shared) noexcept {
        T* object = shared.objPtr_;
        if (object == objPtr_ && shared.cntPtr_ == cntPtr_) {
            return *this;
        }
        Reset();
        if (shared.cntPtr_ != nullptr && object != nullptr) {
            shared.cntPtr_->AddWeakRef();
            cntPtr_ = shared.cntPtr_;
            objPtr_ = object;
        }
        return *this;
    }

    WeakPtr& operator=(const WeakPtr& other) noexcept {
        if (other.cntPtr_ == cntPtr_ && other.objPtr_ == objPtr_) {
            return *this;
        }
        Reset();
        if (other.cntPtr_ != nullptr && other.objPtr_ != nullptr) {
            other.cntPtr_->AddWeakRef();
            cntPtr_ = other.cntPtr_;
            objPtr_ = other.objPtr_;
        }
        return *this;
    }

    WeakPtr& operator=(WeakPtr&& other) noexcept {
        if (this != &other) {
            Reset();
            cntPtr_ = other.cntPtr_;
            objPtr_ = other.objPtr_;
            other.cntPtr_ = nullptr;
            other.objPtr_ = nullptr;
        }
        return *this;
    }

    void Reset() noexcept {
        if (objPtr_ != nullptr && cntPtr_ != nullptr) {
            ReferenceCounter* counter = cntPtr_;
            cntPtr_ = nullptr;
            objPtr_ = nullptr;
            counter->ReleaseWeak();
        } else if (objPtr_ != nullptr || cntPtr_ != nullptr) {
            RaiseSmartPtrViolation(SmartPtrDetail::PairCheck, __LINE__);
        }
    }

    // A strong reference while the object lives, else empty.
    SharedPtr<T> Lock() const noexcept {
        if (objPtr_ != nullptr && cntPtr_ != nullptr && cntPtr_->TryAddRef()) {
            return SharedPtr<T>::Adopt(cntPtr_, objPtr_);
        }
        return SharedPtr<T>();
    }

    bool IsAlive() const noexcept { return cntPtr_ != nullptr && cntPtr_->IsAlive(); }

    // Weak pointers order and compare by their control block, which stays
    // the same for the pointer's whole life even after the object dies, so
    // ordered sets of weak pointers keep their order.
    bool operator<(const WeakPtr& other) const noexcept { return std::less<ReferenceCounter*>()(cntPtr_, other.cntPtr_); }
    bool operator==(const WeakPtr& other) const noexcept { return cntPtr_ == other.cntPtr_; }

    ReferenceCounter* GetCounter() const noexcept { return cntPtr_; }

private:
    ReferenceCounter* cntPtr_ = nullptr;
    T* objPtr_ = nullptr;
};

// A strong reference with its type erased: the complete object, its block
// and the run-time type of the object.
class RawPtr {
public:
    RawPtr() noexcept = default;

    template <class T>
    RawPtr(const SharedPtr<T>& shared) noexcept {
        T* object = shared.Get();
        if (shared.GetCounter() != nullptr && object != nullptr) {
            shared.GetCounter()->AddRef();
            objPtr_ = GetMostDerivedObject(object);
            cntPtr_ = shared.GetCounter();
            if constexpr (std::is_polymorphic_v<T>) {
                typePtr_ = &typeid(*object);
            } else {
                typePtr_ = &typeid(T);
            }
        }
    }

    RawPtr(const RawPtr& other) noexcept {
        if (other.cntPtr_ != nullptr && other.typePtr_ != nullptr && other.objPtr_ != nullptr) {
            other.cntPtr_->AddRef();
            objPtr_ = other.objPtr_;
            cntPtr_ = other.cntPtr_;
            typePtr_ = other.typePtr_;
        }
    }

    RawPtr(RawPtr&& other) noexcept : objPtr_(other.objPtr_), cntPtr_(other.cntPtr_), typePtr_(other.typePtr_) {
        other.objPtr_ = nullptr;
        other.cntPtr_ = nullptr;
        other.typePtr_ = nullptr;
    }

    ~RawPtr() { Reset(); }

    RawPtr& operator=(const RawPtr& other) noexcept {
        if (other.objPtr_ == objPtr_) {
            return *this;
        }
        Reset();
        if (other.cntPtr_ != nullptr && other.typePtr_ != nullptr && other.objPtr_ != nullptr) {
            other.cntPtr_->AddRef();
            objPtr_ = other.objPtr_;
            cntPtr_ = other.cntPtr_;
            typePtr_ = other.typePtr_;
        }
        return *this;
    }

    RawPtr& operator=(RawPtr&& other) noexcept {
        if (this != &other) {
            if (other.objPtr_ == objPtr_ && objPtr_ != nullptr) {
                other.Reset();
                return *this;
            }
            Reset();
            objPtr_ = other.objPtr_;
            cntPtr_ = other.cntPtr_;
            typePtr_ = other.typePtr_;
            other.objPtr_ = nullptr;
            other.cntPtr_ = nullptr;
            other.typePtr_ = nullptr;
        }
        return *this;
    }

    void Reset() noexcept {
        if (objPtr_ != nullptr && cntPtr_ != nullptr && typePtr_ != nullptr) {
            ReferenceCounter* counter = cntPtr_;
            objPtr_ = nullptr;
            cntPtr_ = nullptr;
            typePtr_ = nullptr;
            counter->Release();
        } else if (objPtr_ != nullptr || cntPtr_ != nullptr || typePtr_ != nullptr) {
            RaiseSmartPtrViolation(SmartPtrDetail::TripleCheck, __LINE__);
        }
    }

    // The U sub-object when U is the dynamic type or a public unambiguous
    // base of it (the same query as exception matching); null otherwise.
    // No reference is added.
    template <class U>
    U* CastTo() const noexcept {
        if (objPtr_ == nullptr || typePtr_ == nullptr) {
            return nullptr;
        }
        void* adjusted = objPtr_;
        if (typeid(U).__do_catch(typePtr_, &adjusted, 1)) {
            return static_cast<U*>(adjusted);
        }
        return nullptr;
    }

    // A SharedPtr of U on the same object (one more strong reference), or empty.
    template <class U>
    SharedPtr<U> ToSharedPtr() const noexcept {
        U* object = CastTo<U>();
        if (object == nullptr) {
            return SharedPtr<U>();
        }
        cntPtr_->AddRef();
        return SharedPtr<U>::Adopt(cntPtr_, object);
    }

    bool objInstanced() const noexcept { return objPtr_ != nullptr; }
    explicit operator bool() const noexcept { return objPtr_ != nullptr; }
    void* GetObject() const noexcept { return objPtr_; }
    ReferenceCounter* GetCounter() const noexcept { return cntPtr_; }
    const std::type_info* GetType() const noexcept { return typePtr_; }

    bool operator==(const RawPtr& other) const noexcept { return objPtr_ == other.objPtr_; }

private:
    void* objPtr_ = nullptr;
    ReferenceCounter* cntPtr_ = nullptr;
    const std::type_info* typePtr_ = nullptr;
};

// Creation pattern of every shared object: one aligned allocation holding
// the control block and, directly behind it, the object. Empty when the
// memory cannot be had or the object's constructor left it not instanced.
template <class T, class... Args>
SharedPtr<T> MakeShared(Args&&... args) noexcept {
    using Layout = SharedLayout<T>;
    static_assert(alignof(T) <= 64, "shared objects are aligned to at most 64 bytes");
    IBlockDeallocator* source;
    void* allocation;
    if constexpr (RecyclesSharedBlocks<T>) {
        RecyclingBlockSource* recycling =
            RecyclingBlockSource::Instance<Layout::AllocationSize, Layout::Alignment>();
        allocation = recycling->Allocate();
        source = recycling;
    } else {
        allocation = std::aligned_alloc(Layout::Alignment, Layout::AllocationSize);
        source = AlignedAllocator<Layout::Alignment>::Instance();
    }
    if (allocation == nullptr) {
        return SharedPtr<T>();
    }
    char* base = static_cast<char*>(allocation);
    // No block marker yet: a FromObject(this) inside the constructor finds
    // no block and gives an empty pointer instead of owning a half-made object.
    std::memset(base + Layout::BlockOffsetInAllocation, 0, ReferenceCounter::ObjectOffset);
    T* object = ::new (static_cast<void*>(base + Layout::ObjectOffsetInAllocation)) T(std::forward<Args>(args)...);
    if constexpr (std::is_base_of_v<Object, T>) {
        if (!static_cast<Object*>(object)->IsInstanced()) {
            object->~T();
            source->Deallocate(allocation);
            return SharedPtr<T>();
        }
    }
    auto* block = ::new (static_cast<void*>(base + Layout::BlockOffsetInAllocation)) ReferenceCounter;
    block->marker = ReferenceCounter::BlockMarker;
    block->offsetInAllocation = Layout::BlockOffsetInAllocation;
    block->deallocator = source;
    block->lifetime = Lifetime<T, void>::Instance();
    block->strongCount.store(0, std::memory_order_relaxed);
    block->weakCount.store(0, std::memory_order_relaxed);
    return SharedPtr<T>::FromObject(object);
}

}  // namespace VivedOzuzoveDezezazudNs
