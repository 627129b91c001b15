// Object and SafeObject.
#include "ZIDUD.hpp"
#include "ZIDUD.WaitCheck.hpp"

#include <pthread.h>

#include <cstdio>
#include <typeinfo>

namespace VivedOzuzoveDezezazudNs {

namespace object {
namespace {
constexpr const char* ObjectModule = "references/VivedOzuzoveDezezazud/sources/Object";
constexpr int LockViolationLine = 297;

uintptr_t ThisThread() noexcept {
    return static_cast<uintptr_t>(pthread_self());
}
}  // namespace
}  // namespace object

Object::~Object() = default;

bool Object::Equals(const Object* other) const {
    return other == this;
}

int32_t Object::HashOfAddress(uintptr_t address) noexcept {
    const uint64_t value = static_cast<uint64_t>(address);
    const uint32_t a0 = static_cast<uint32_t>(value & 0xffffu);
    const uint32_t a1 = static_cast<uint32_t>((value >> 16) & 0xffffu);
    const uint32_t a2 = static_cast<uint32_t>((value >> 32) & 0xffffu);
    const uint32_t a3 = static_cast<uint32_t>((value >> 48) & 0xffffu);
    // djb2-style mix of the four 16-bit groups; the sum stays far below 2^31.
    const uint32_t hash = (a0 + a1 + 177573u) * 33u + a2 + a3;
    return static_cast<int32_t>(hash);
}

int32_t Object::GetHashCode() const {
    return HashOfAddress(reinterpret_cast<uintptr_t>(this));
}

std::string Object::ToString() const {
    if (!IsInstanced()) {
        return std::string();
    }
    const char* name = typeid(*this).name();
    if (name[0] == '*') {
        ++name;
    }
    return std::string(name);
}

void Object::Dispose() {
    instanced_ = 0;
}

SafeObject::SafeObject() noexcept = default;

// The mutex is never copied: the copy makes its own at its first Lock.
SafeObject::SafeObject(const SafeObject& other) noexcept : Object(other) {}

SafeObject& SafeObject::operator=(const SafeObject& other) noexcept {
    // The marker is copied through Object; the lock stays this object's own.
    (void)other;
    return *this;
}

SafeObject::~SafeObject() = default;

LazyGosMutex::~LazyGosMutex() {
    if (state_.load(std::memory_order_acquire) == Made) {
        GOS_mutex_destroy(&mutex_);
    }
}

GosMutex* LazyGosMutex::Get(Maker make) const {
    uint8_t state = state_.load(std::memory_order_acquire);
    if (state == Made) {
        return &mutex_;
    }
    for (;;) {
        if (state == None && state_.compare_exchange_strong(state, Making, std::memory_order_acquire)) {
            const bool made = make(&mutex_) == 0;
            state_.store(made ? Made : None, std::memory_order_release);
            state_.notify_all();
            return made ? &mutex_ : nullptr;
        }
        while ((state = state_.load(std::memory_order_acquire)) == Making) {
            state_.wait(Making, std::memory_order_acquire);
        }
        if (state == Made) {
            return &mutex_;
        }
    }
}

GosMutex* SafeObject::Mutex() const {
    GosMutex* const mutex = mutex_.Get([](GosMutex* made) { return GOS_mutex_create(made, "MultyThreadSafetyMutex"); });
    // A lock that cannot be made is as fatal as one that cannot be taken.
    if (mutex == nullptr) {
        RaiseConditionViolation(nullptr, object::ObjectModule, object::LockViolationLine);
    }
    return mutex;
}

void SafeObject::Lock() const {
    using namespace object;
#if ZIDUD_WAIT_CHECKS
    // A pool worker that waits long for an object's lock (held across a
    // store's I/O, say) is reported as any unmarked wait of it is.
    const int result = Threading::WaitCheck::Lock(Mutex(), -1);
#else
    const int result = GOS_mutex_lock(Mutex());
#endif
    if (result != 0 && result != -4) {
        RaiseConditionViolation(nullptr, ObjectModule, LockViolationLine);
    }
    if (holds_++ == 0) {
        holder_.store(ThisThread(), std::memory_order_relaxed);
    }
}

bool SafeObject::LockIfEverLocked() const {
    if (mutex_.Untouched()) {
        return false;
    }
    Lock();
    return true;
}

unsigned SafeObject::HoldsOfThisThread() const noexcept {
    // Only the holder ever stores its own identity, so another thread never
    // reads a count that is not its own.
    return holder_.load(std::memory_order_relaxed) == object::ThisThread() ? holds_ : 0u;
}

void SafeObject::UnlockForWait() const {
    const unsigned holds = HoldsOfThisThread();
    if (holds > 1) {
        LogPrint("SafeObject: a wait with the object lock held %u times by the waiting thread would never end", holds);
        RaiseConditionViolation("HoldsOfThisThread() <= 1", object::ObjectModule, __LINE__);
    }
    Unlock();
}

void SafeObject::Unlock() const {
    // A thread that does not hold the lock leaves the holder's count alone;
    // the mutex refuses its unlock below.
    if (holder_.load(std::memory_order_relaxed) == object::ThisThread() && --holds_ == 0) {
        holder_.store(0, std::memory_order_relaxed);
    }
    // Without a mutex the object was never locked: the layer refuses the
    // unlock of none as it refuses one of a mutex this thread does not hold.
    if (GOS_mutex_unlock(mutex_.IfMade()) == 0) {
        return;
    }
    char name[80] = "???";
    const GosTaskHandle self = GOS_get_self_task();
    if (self == 0 || GOS_task_get_name(self, name, sizeof name) != 0 || name[0] == '\0') {
        std::snprintf(name, sizeof name, "???");
    }
    std::printf("\n\r  Unlock failed! Mutex may already have been destroyed. Calling thread: %s", name);
}

}  // namespace VivedOzuzoveDezezazudNs
