// Threading classes over the operating-system layer: the wait-handle
// interface, the named Mutex, the counting Semaphore with a maximum, the
// Notifier semaphores that can stand in wait rings, and Thread, a named Gos
// task that runs an entry delegate.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "Gos.h"
#include "ZIDUD.Delegate.hpp"
#include "ZIDUD.FlexibleList.hpp"
#include "ZIDUD.SmartPtr.hpp"
#include "ZIDUD.hpp"

namespace VivedOzuzoveDezezazudNs {

// Result codes of the threading classes.
enum : int32_t {
    ResultError_ThreadNotJoinable = -41,
    ResultError_ThreadAlreadyStarted = -42,
    ResultError_TaskCreationFailed = -45,
    ResultError_WaitTimedOut = -50,
    ResultError_SemaphoreWaitError = -51,
    ResultError_SemaphoreReleaseFailed = -52,
    ResultError_SemaphoreReleaseCapped = -53,
    ResultError_MutexReleaseFailed = -55,
};

namespace Threading {

// Wait handles: -1 waits without limit, 0 tries once, a positive value bounds
// the wait; other negative values are refused with -2.
class IWaitHandle {
public:
    virtual ~IWaitHandle() = default;
    virtual int WaitOne() = 0;
    virtual int WaitOne(int timeoutMs) = 0;
    virtual int WaitOne(long timeoutUs) = 0;
    virtual int WaitOne(std::chrono::microseconds timeout) = 0;
    virtual int Reset() = 0;
};

class ZIDUD_CAPABILITY("mutex") alignas(64) Mutex : public IWaitHandle, public IDisposable {
public:
    // A failure to create the Gos mutex is a broken contract.
    explicit Mutex(const std::string& name);
    ~Mutex() override;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    // Takes the mutex without limit (the timed forms are tries).
    int WaitOne() override ZIDUD_ACQUIRE();
    int WaitOne(int timeoutMs) override;
    int WaitOne(long timeoutUs) override;
    int WaitOne(std::chrono::microseconds timeout) override;
    int Reset() override { return ResultOk; }
    void Dispose() override;

    // 0, or -55 when the unlock fails.
    int ReleaseMutex() ZIDUD_RELEASE();

private:
    std::string name_;
    // The lock this Mutex stands for: its owners say what it guards.
    GosMutex mutexHandle_;
    bool created_ = false;
};

class alignas(64) Semaphore : public IWaitHandle, public IDisposable {
public:
    // Maximum 1, initial count 0.
    explicit Semaphore(const std::string& name);
    // Requires initial < maximum.
    Semaphore(const std::string& name, int initial, int maximum);
    ~Semaphore() override;
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    int WaitOne() override;
    int WaitOne(int timeoutMs) override;
    int WaitOne(long timeoutUs) override;
    int WaitOne(std::chrono::microseconds timeout) override;
    // Back to the initial count; blocked waiters are released by the raise.
    int Reset() override;
    // Wakes every waiter and destroys the Gos semaphore.
    void Dispose() override;

    // One count, never beyond the maximum: 0, -53 capped, -52 failure.
    int Release();
    // Up to count units, never beyond the maximum: 0, -53 capped, -52 failure.
    int Release(int count);
    // The current count, or -1.
    int GetValue();

    int Maximum() const noexcept { return maximum_; }

private:
    void Create();
    int TimedWait(long timeoutUs);

    int maximum_;
    int initial_;
    std::string name_;
    GosSemaphore semaphoreHandle_;
    // Read by waiters while a disposal (which wakes them) may clear it.
    std::atomic<bool> created_{false};
};

// A semaphore that can stand in N wait rings at once: each level adds one
// ring link. Whoever takes a link out of a ring releases the notifier.
template <unsigned long N>
class Notifier;

// The notifier that holds a link: links are direct members at fixed places.
#define ZIDUD_NOTIFIER_FROM_LINK(Type, member, link)                                            \
    _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Winvalid-offsetof\"") \
    constexpr std::size_t offset = offsetof(Type, member);                                    \
    _Pragma("GCC diagnostic pop")                                                             \
    return reinterpret_cast<Type*>(reinterpret_cast<char*>(link) - offset)

template <>
class Notifier<1ul> : public Semaphore {
public:
    explicit Notifier(const std::string& name) : Semaphore(name) {}
    Notifier(const std::string& name, int initial, int maximum) : Semaphore(name, initial, maximum) {}

    FlexibleList link1;

    static Notifier* FromLink1(FlexibleList* link) noexcept {
        ZIDUD_NOTIFIER_FROM_LINK(Notifier, link1, link);
    }
};

template <>
class Notifier<2ul> : public Notifier<1ul> {
public:
    explicit Notifier(const std::string& name) : Notifier<1ul>(name) {}
    Notifier(const std::string& name, int initial, int maximum) : Notifier<1ul>(name, initial, maximum) {}

    FlexibleList link2;

    static Notifier* FromLink2(FlexibleList* link) noexcept {
        ZIDUD_NOTIFIER_FROM_LINK(Notifier, link2, link);
    }
};

template <>
class Notifier<3ul> : public Notifier<2ul> {
public:
    explicit Notifier(const std::string& name) : Notifier<2ul>(name) {}
    Notifier(const std::string& name, int initial, int maximum) : Notifier<2ul>(name, initial, maximum) {}

    FlexibleList link3;

    static Notifier* FromLink3(FlexibleList* link) noexcept {
        ZIDUD_NOTIFIER_FROM_LINK(Notifier, link3, link);
    }
};

// A named Gos task that runs an entry delegate once.
class alignas(64) Thread : public SafeObject, public IDisposable {
public:
    enum State : int32_t { Created = 0, Running = 1, Finished = 3, Joined = 4, Disposed = 5 };

    // Lives on the starter's stack while Start runs.
    struct StartRecord {
        BaseDelegate1<const RawPtr&>* entry;
        RawPtr argument;
        Thread* thread;
    };

    // A stack size of 0 or less leaves the thread not instanced.
    Thread(uint32_t priority, int stackSize, const std::string& name, uint64_t cpuMask);
    ~Thread() override;
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Runs entry(argument) on a new task: 0, -1, -42 or -45.
    int Start(BaseDelegate1<const RawPtr&>& entry, const RawPtr& argument);
    // Waits for the task to end: 0, -1, -41 or -51.
    int Join();
    void Dispose() override;
    virtual std::string GetName() const;
    std::string ToString() const override { return GetName(); }

    // The thread when its construction left it instanced; otherwise it is
    // destroyed in place and null is returned.
    static Thread* CheckConstructed(Thread* thread);

    State GetState() const noexcept { return state_.load(std::memory_order_acquire); }
    // Waits (milliseconds, -1 without limit) for a stop request made by the disposal.
    int WaitForStopRequest(int timeoutMs) { return stopSemaphore_.WaitOne(timeoutMs); }

    // How long Start waits for the new task to run its entry, in
    // microseconds (0 gives up at once when the task has not run yet).
    static void SetStartTimeoutUs(long microseconds) noexcept;
    static long GetStartTimeoutUs() noexcept;

protected:
    // Entered with the object lock held.
    virtual void DisposeCore() ZIDUD_REQUIRES(this);

private:
    static void TaskEntry(void* argument);

    GosTaskHandle taskHandle_ = 0;
    Semaphore startSemaphore_;
    Semaphore stopSemaphore_;
    std::string name_;
    uint32_t priority_ = 0;
    uint64_t cpuMask_ = 0;
    int stackSize_ = 0;
    std::atomic<State> state_{Created};
    bool joining_ = false;
    std::atomic<GosTaskHandle> ownHandle_{0};
    // Start handshake: the task claims the start record (1) unless the
    // starter has given up on it (2); 0 while undecided.
    std::atomic<int> startClaim_{0};
    StartRecord* startRecord_ = nullptr;
};

// A Mutex as a ScopedHold takes it.
inline void HoldLock(Mutex& mutex) ZIDUD_ACQUIRE(mutex) { (void)mutex.WaitOne(); }
inline void HoldUnlock(Mutex& mutex) ZIDUD_RELEASE(mutex) { (void)mutex.ReleaseMutex(); }

// Holds a Mutex for the enclosing scope.
using MutexHold = ScopedHold<Mutex>;

}  // namespace Threading
}  // namespace VivedOzuzoveDezezazudNs
