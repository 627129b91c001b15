// Mutex and Semaphore over the Gos mutexes and counting semaphores.
#include "ZIDUD.Threading.hpp"

#include "LogPrint.h"
#include "TimeoutDispatch.hpp"
#include "ZIDUD.WaitCheck.hpp"

namespace VivedOzuzoveDezezazudNs {
namespace Threading {

namespace threading {
namespace {
// Wraps operating-system mutexes and counting semaphores in classes that report result codes, and
// watches for waits on marked threads. Timed waits are converted to microseconds, sorted by
// KindOfTimeout, and then become an unlimited wait, a single try or a bounded wait. With wait
// checks built in, blocking mutex waits go through WaitCheck::Lock and blocking semaphore waits
// first call WaitCheck::MightSleep; both consult a thread-local mark. Waits, releases and disposal
// test created_ before they touch the handle, so using a disposed object yields an error code.
constexpr const char* ThreadingModule = "references/VivedOzuzoveDezezazud/sources/Threading";

// Timed waits take microseconds; the millisecond overloads scale, refusing
// what would overflow.
long MillisecondsToMicroseconds(int timeoutMs) noexcept {
    // Zero and negative values pass unscaled, so -1 still means unlimited, 0 still means try once
    // and -5 is still refused later. A positive 1500 ms becomes 1500000 us.
    return timeoutMs <= 0 ? timeoutMs : static_cast<long>(timeoutMs) * 1000L;
}

#if ZIDUD_WAIT_CHECKS
// Null means the thread's waits go unchecked. Only the pointer is kept, so the marked text must
// outlive the marking.
thread_local const char* waitCheckMark = nullptr;
std::atomic<long> waitsReported{0};
// Separate from the counter, so the lock message appears once even if semaphore waits were counted
// earlier.
std::atomic<bool> lockWaitLogged{false};
std::atomic<long> longLockWaitUs{WaitCheck::LongLockWaitUs};
#endif

// A lock's wait as the operating-system layer makes it: without limit below
// 0. The mutex is held when it answers GOS_OK, which the analysis cannot
// follow (the Mutex and object-lock callers carry the capability).
int LockWithin(GosMutex* mutex, long timeoutUs) noexcept ZIDUD_NO_THREAD_SAFETY_ANALYSIS {
    // Only a non-negative time reaches the unsigned cast; -1 would otherwise turn into an enormous
    // timeout.
    return timeoutUs < 0 ? GOS_mutex_lock(mutex)
                         : GOS_mutex_lock_with_timeout_us(mutex, static_cast<uint64_t>(timeoutUs));
}
}  // namespace
}  // namespace threading

// ---------------------------------------------------------------- WaitCheck

#if ZIDUD_WAIT_CHECKS
const char* WaitCheck::Mark(const char* mark) noexcept {
    // Returning the earlier mark lets a caller nest marks and put the old one back afterwards.
    const char* previous = threading::waitCheckMark;
    threading::waitCheckMark = mark;
    return previous;
}

// Only records that a wait may follow; it neither blocks nor prevents it. An unmarked thread
// leaves at once without touching the shared counter.
void WaitCheck::MightSleep() noexcept {
    const char* mark = threading::waitCheckMark;
    if (mark == nullptr) {
        return;
    }
    if (threading::waitsReported.fetch_add(1, std::memory_order_relaxed) == 0) {
        LogPrint("%s: a worker waits outside a blocking wait, and the pool cannot stand in for it", mark);
    }
}

// Splits a marked thread's wait in two so that a long one can be reported while it is still going
// on. With a bound of 2000 us and a timeout of 5000 us, it waits 2000, reports, then waits the
// remaining 3000. The result codes are those of a plain lock.
int WaitCheck::Lock(GosMutex* mutex, long timeoutUs) noexcept {
    const char* mark = threading::waitCheckMark;
    if (mark == nullptr) {
        return threading::LockWithin(mutex, timeoutUs);
    }
    // Free, or held by this thread already (the mutexes are recursive): no wait.
    if (GOS_mutex_lock_unblocking_wait(mutex) == GOS_OK) {
        return GOS_OK;
    }
    // Read once, so the first wait, the logged figure and the remainder agree even if another
    // thread changes the bound meanwhile.
    const long bound = threading::longLockWaitUs.load(std::memory_order_relaxed);
    // A timeout within the bound can never count as a long wait, so one plain wait is enough.
    if (timeoutUs >= 0 && timeoutUs <= bound) {
        return threading::LockWithin(mutex, timeoutUs);
    }
    const int result = threading::LockWithin(mutex, bound);
    // Either the lock is now held or the wait failed for another reason; waiting again would lock
    // a second time or hide the failure.
    if (result != GOS_TIMEOUT) {
        return result;
    }
    (void)threading::waitsReported.fetch_add(1, std::memory_order_relaxed);
    // exchange hands the old value to each thread, so only the first one logs; later long waits
    // are just counted.
    if (!threading::lockWaitLogged.exchange(true, std::memory_order_relaxed)) {
        LogPrint("%s: a worker waits over %ld ms for the lock \"%s\" outside a blocking wait, and the pool cannot "
                 "stand in for it",
                 mark, bound / 1000, mutex->name);
    }
    // A bounded timeout is greater than the bound here, so the remainder is at least 1 and cannot
    // turn into a try or an unlimited wait.
    return threading::LockWithin(mutex, timeoutUs < 0 ? timeoutUs : timeoutUs - bound);
}

long WaitCheck::SetLongLockWaitUs(long us) noexcept {
    return threading::longLockWaitUs.exchange(us, std::memory_order_relaxed);
}

long WaitCheck::Reported() noexcept {
    return threading::waitsReported.load(std::memory_order_relaxed);
}

bool WaitCheck::Enabled() noexcept {
    return true;
}
#else
const char* WaitCheck::Mark(const char*) noexcept {
    return nullptr;
}

void WaitCheck::MightSleep() noexcept {}

// Without checks this must still take the lock, because callers rely on the result to know that
// they hold it.
int WaitCheck::Lock(GosMutex* mutex, long timeoutUs) noexcept {
    return threading::LockWithin(mutex, timeoutUs);
}

long WaitCheck::SetLongLockWaitUs(long) noexcept {
    return LongLockWaitUs;
}

long WaitCheck::Reported() noexcept {
    return 0;
}

bool WaitCheck::Enabled() noexcept {
    return false;
}
#endif

// ---------------------------------------------------------------- Mutex

Mutex::Mutex(const std::string& name) : name_(name) {
    if (GOS_mutex_create(&mutexHandle_, name.c_str()) != GOS_OK) {
        RaiseConditionViolation("GOS_mutex_create(&mutexHandle_, name.c_str()) == GOS_OK", threading::ThreadingModule,
                                __LINE__);
    }
    created_ = true;
}

Mutex::~Mutex() {
    Dispose();
}

void Mutex::Dispose() {
    // Clearing the flag makes a second call harmless, such as the destructor running after an
    // explicit Dispose.
    if (created_) {
        (void)GOS_mutex_destroy(&mutexHandle_);
        created_ = false;
    }
}

// The wrapper's own lock and unlock: the handle is the capability the callers see as the Mutex.
int Mutex::WaitOne() ZIDUD_NO_THREAD_SAFETY_ANALYSIS {
    if (!created_) {
        return ResultError_SemaphoreWaitError;
    }
#if ZIDUD_WAIT_CHECKS
    const int result = WaitCheck::Lock(&mutexHandle_, -1);
#else
    const int result = GOS_mutex_lock(&mutexHandle_);
#endif
    return result == GOS_OK ? int{ResultOk} : int{ResultError_SemaphoreWaitError};
}

int Mutex::WaitOne(int timeoutMs) {
    return WaitOne(threading::MillisecondsToMicroseconds(timeoutMs));
}

int Mutex::WaitOne(std::chrono::microseconds timeout) {
    return WaitOne(static_cast<long>(timeout.count()));
}

int Mutex::WaitOne(long timeoutUs) ZIDUD_NO_THREAD_SAFETY_ANALYSIS {
    const TimeoutKind kind = KindOfTimeout(timeoutUs);
    // The range is judged before created_, so a value such as -2 gives ResultBadArgument even on a
    // disposed mutex.
    if (kind == TimeoutKind::Refused) {
        return ResultBadArgument;
    }
    if (kind == TimeoutKind::Unlimited) {
        return WaitOne();
    }
    if (!created_) {
        return ResultError_SemaphoreWaitError;
    }
    if (kind == TimeoutKind::Try) {
        // Held elsewhere: no line; other failures are logged by the layer.
        return GOS_mutex_lock_unblocking_wait(&mutexHandle_) == GOS_OK ? int{ResultOk} : int{ResultError_SemaphoreWaitError};
    }
#if ZIDUD_WAIT_CHECKS
    const int result = WaitCheck::Lock(&mutexHandle_, timeoutUs);
#else
    const int result = GOS_mutex_lock_with_timeout_us(&mutexHandle_, static_cast<uint64_t>(timeoutUs));
#endif
    if (result == GOS_OK) {
        return ResultOk;
    }
    return result == GOS_TIMEOUT ? ResultError_WaitTimedOut : ResultError_SemaphoreWaitError;
}

int Mutex::ReleaseMutex() ZIDUD_NO_THREAD_SAFETY_ANALYSIS {
    if (!created_ || GOS_mutex_unlock(&mutexHandle_) != GOS_OK) {
        return ResultError_MutexReleaseFailed;
    }
    return ResultOk;
}

// ---------------------------------------------------------------- Semaphore

Semaphore::Semaphore(const std::string& name) : maximum_(1), initial_(0), name_(name) {
    Create();
}

Semaphore::Semaphore(const std::string& name, int initial, int maximum)
    : maximum_(maximum), initial_(initial), name_(name) {
    // The comparison is strict: 0 of 1 is accepted, 1 of 1 is not. Reset relies on this gap for at
    // least one pass of its loop.
    if (!(initial_ < maximum_)) {
        RaiseConditionViolation("initial_ < maximum_", threading::ThreadingModule, __LINE__);
    }
    Create();
}

void Semaphore::Create() {
    // The maximum is not given to the handle; it is applied at each signal, which passes maximum_
    // along.
    if (GOS_counting_sema_create(&semaphoreHandle_, name_.c_str(), initial_) != GOS_OK) {
        RaiseConditionViolation("GOS_counting_sema_create(&semaphoreHandle_, name.c_str(), initial_) == GOS_OK",
                                threading::ThreadingModule, __LINE__);
    }
    created_ = true;
}

Semaphore::~Semaphore() {
    Dispose();
}

void Semaphore::Dispose() {
    if (!created_) {
        return;
    }
    (void)GOS_counting_sema_signal_ext(&semaphoreHandle_, maximum_, maximum_);
    (void)GOS_counting_sema_destroy(&semaphoreHandle_);
    created_ = false;
    // Cleared only after the signal above, which needs maximum_ to release blocked waiters before
    // the handle is destroyed.
    maximum_ = 0;
    initial_ = 0;
    name_.clear();
}

int Semaphore::WaitOne() {
#if ZIDUD_WAIT_CHECKS
    WaitCheck::MightSleep();
#endif
    if (!created_ || GOS_counting_sema_wait(&semaphoreHandle_) != GOS_OK) {
        return ResultError_SemaphoreWaitError;
    }
    return ResultOk;
}

int Semaphore::WaitOne(int timeoutMs) {
    return TimedWait(threading::MillisecondsToMicroseconds(timeoutMs));
}

int Semaphore::WaitOne(long timeoutUs) {
    return TimedWait(timeoutUs);
}

int Semaphore::WaitOne(std::chrono::microseconds timeout) {
    return TimedWait(static_cast<long>(timeout.count()));
}

int Semaphore::TimedWait(long timeoutUs) {
    const TimeoutKind kind = KindOfTimeout(timeoutUs);
    if (kind == TimeoutKind::Refused) {
        return ResultBadArgument;
    }
    if (kind == TimeoutKind::Unlimited) {
        // WaitOne makes its own MightSleep call, so returning here keeps the wait from being
        // counted twice.
        return WaitOne();
    }
    if (!created_) {
        return ResultError_SemaphoreWaitError;
    }
    if (kind == TimeoutKind::Try) {
        // A try that finds no count gives the general wait error, not a timeout; WaitForRelease
        // translates it for its callers. It cannot block, so it skips MightSleep.
        return GOS_counting_sema_unblocking_wait(&semaphoreHandle_) == GOS_OK ? int{ResultOk}
                                                                             : int{ResultError_SemaphoreWaitError};
    }
#if ZIDUD_WAIT_CHECKS
    WaitCheck::MightSleep();
#endif
    const int result = GOS_counting_sema_wait_with_timeout_us(&semaphoreHandle_, static_cast<uint64_t>(timeoutUs));
    if (result == GOS_OK) {
        return ResultOk;
    }
    return result == GOS_TIMEOUT ? ResultError_WaitTimedOut : ResultError_SemaphoreWaitError;
}

int Semaphore::Release() {
    return Release(1);
}

int Semaphore::Release(int count) {
    if (!created_) {
        return ResultError_SemaphoreReleaseFailed;
    }
    const int result = GOS_counting_sema_signal_ext(&semaphoreHandle_, count, maximum_);
    if (result == GOS_OK) {
        return ResultOk;
    }
    // Reaching the maximum has its own code, so callers can tell it from a failed signal.
    return result == GOS_SEMA_CAPPED ? ResultError_SemaphoreReleaseCapped : ResultError_SemaphoreReleaseFailed;
}

int Semaphore::GetValue() {
    if (!created_) {
        // Negative, so a disposed semaphore is not mistaken for one whose count is 0.
        return -1;
    }
    return GOS_counting_sema_get_value(&semaphoreHandle_);
}

int Semaphore::Reset() {
    if (!created_) {
        return GOS_ERROR;
    }
    // Raise to the maximum (releasing blocked waiters), then take back down
    // to the initial count.
    (void)GOS_counting_sema_signal_ext(&semaphoreHandle_, maximum_, maximum_);
    int result = GOS_ERROR;
    // With a maximum of 3 and an initial count of 1, two tries bring 3 back to 1. They never
    // block, even if a woken waiter has already taken a count. The last try alone decides the
    // returned value, which is a GOS code and not one of the Result codes.
    for (int i = 0; i < maximum_ - initial_; ++i) {
        result = GOS_counting_sema_unblocking_wait(&semaphoreHandle_);
    }
    return result;
}

}  // namespace Threading
}  // namespace VivedOzuzoveDezezazudNs
