// Thread: a named Gos task running an entry delegate, with the start
// handshake, join and disposal.
#include "ZIDUD.Threading.hpp"

#include "ZIDUD.WaitCheck.hpp"

namespace VivedOzuzoveDezezazudNs {
namespace Threading {

namespace threading_thread {
namespace {
constexpr const char* ThreadModule = "references/VivedOzuzoveDezezazud/sources/Thread";
// A task that has not run its entry this long after its creation is taken as
// never starting.
std::atomic<long> startTimeoutUs{10000000L};

enum : int { ClaimOpen = 0, ClaimTaken = 1, ClaimAbandoned = 2, ClaimCopied = 3 };
}  // namespace
}  // namespace threading_thread

void Thread::SetStartTimeoutUs(long microseconds) noexcept {
    threading_thread::startTimeoutUs.store(microseconds >= 0 ? microseconds : 0, std::memory_order_relaxed);
}

long Thread::GetStartTimeoutUs() noexcept {
    return threading_thread::startTimeoutUs.load(std::memory_order_relaxed);
}

Thread::Thread(uint32_t priority, int stackSize, const std::string& name, uint64_t cpuMask)
    : startSemaphore_("Semaphore"), stopSemaphore_("Semaphore") {
    if (!IsInstanced()) {
        return;
    }
    if (stackSize <= 0) {
        instanced_ = 0;
        return;
    }
    taskHandle_ = 0;
    priority_ = priority;
    cpuMask_ = cpuMask;
    stackSize_ = stackSize;
    name_ = name;
    state_.store(Created, std::memory_order_relaxed);
    joining_ = false;
}

Thread::~Thread() {
    SafeObjectLock lock(*this);
    if (IsInstanced()) {
        DisposeCore();
    }
}

Thread* Thread::CheckConstructed(Thread* thread) {
    if (thread == nullptr) {
        return nullptr;
    }
    if (thread->IsInstanced()) {
        return thread;
    }
    thread->~Thread();
    return nullptr;
}

std::string Thread::GetName() const {
    SafeObjectLock lock(*this);
    return IsInstanced() ? name_ : std::string();
}

int Thread::Start(BaseDelegate1<const RawPtr&>& entry, const RawPtr& argument) {
    using namespace threading_thread;
    RawPtr argumentCopy(argument);
    SafeObjectLock lock(*this);
    if (!IsInstanced()) {
        return ResultNotInstanced;
    }
    if (state_.load(std::memory_order_acquire) != Created) {
        return ResultError_ThreadAlreadyStarted;
    }

    StartRecord record{&entry, argumentCopy, this};
    startRecord_ = &record;
    startClaim_.store(ClaimOpen, std::memory_order_relaxed);

    GosTaskDescription description{};
    description.name = name_.c_str();
    description.stackSize = static_cast<uint32_t>(stackSize_);
    description.priority = priority_;
    description.cpuMask = cpuMask_;
    description.entry = &Thread::TaskEntry;
    description.argument = this;

    GosTaskHandle handle = 0;
    if (GOS_task_create(&handle, &description) != GOS_OK) {
        startRecord_ = nullptr;
        return ResultError_TaskCreationFailed;
    }

    // The start record lives on this stack: a task that has not claimed it in
    // time is told to give up and removed before the record goes.
    int waitResult = startSemaphore_.WaitOne(GetStartTimeoutUs());
    if (waitResult != ResultOk) {
        if (startClaim_.exchange(ClaimAbandoned, std::memory_order_acq_rel) != ClaimOpen) {
            // The task holds the record and is about to signal: take its signal.
            waitResult = startSemaphore_.WaitOne();
        }
        if (waitResult != ResultOk) {
            (void)GOS_task_destroy(handle);
            startRecord_ = nullptr;
            return ResultError_TaskCreationFailed;
        }
    }
    // The task is done with the record once it has copied it: it may still
    // be copying when the wait above timed out, so block until it says so.
    for (int claim = startClaim_.load(std::memory_order_acquire); claim == ClaimTaken;
         claim = startClaim_.load(std::memory_order_acquire)) {
        startClaim_.wait(ClaimTaken, std::memory_order_acquire);
    }
    taskHandle_ = handle;
    startRecord_ = nullptr;
    return ResultOk;
}

void Thread::TaskEntry(void* argument) {
    using namespace threading_thread;
    auto* thread = static_cast<Thread*>(argument);
    int open = ClaimOpen;
    if (!thread->startClaim_.compare_exchange_strong(open, ClaimTaken, std::memory_order_acq_rel)) {
        return;  // the starter gave up on this task
    }
    // Copies first: the starter's stack goes once the start signal is given.
    const StartRecord* record = thread->startRecord_;
    BaseDelegate1<const RawPtr&>* entry = record->entry;
    RawPtr entryArgument(record->argument);
    thread->startClaim_.store(ClaimCopied, std::memory_order_release);
    thread->startClaim_.notify_all();

    thread->ownHandle_.store(GOS_get_self_task(), std::memory_order_release);
    thread->state_.store(Running, std::memory_order_release);
    (void)thread->startSemaphore_.Release();

    entry->Invoke(entryArgument);

    {
        SafeObjectLock lock(*thread);
        thread->state_.store(Finished, std::memory_order_release);
    }
    entryArgument.Reset();
}

int Thread::Join() {
    SafeObjectLock lock(*this);
    if (!IsInstanced()) {
        return ResultNotInstanced;
    }
    const State state = state_.load(std::memory_order_acquire);
    if (state == Created || state == Disposed || joining_) {
        return ResultError_ThreadNotJoinable;
    }
    if (state == Joined) {
        return ResultOk;
    }
    joining_ = true;
    const GosTaskHandle handle = taskHandle_;
    lock.UnlockForWait();
#if ZIDUD_WAIT_CHECKS
    WaitCheck::MightSleep();
#endif

    // A task cannot join itself: that join fails like any other failed join.
    const int result = handle == 0 || handle == GOS_get_self_task() ? GOS_ERROR : GOS_task_join(handle);

    lock.Relock();
    // A failed join (a task joining itself, say) leaves the thread joinable.
    joining_ = false;
    if (result != GOS_OK) {
        return ResultError_SemaphoreWaitError;
    }
    state_.store(Joined, std::memory_order_release);
    return ResultOk;
}

void Thread::Dispose() {
    SafeObjectLock lock(*this);
    if (IsInstanced()) {
        DisposeCore();
    }
}

void Thread::DisposeCore() {
    const State state = state_.load(std::memory_order_acquire);
    const bool constructed = stackSize_ > 0;
    const bool ownTask = taskHandle_ != 0 && taskHandle_ == GOS_get_self_task();
    if (constructed && state != Disposed && !ownTask) {
        if (state != Created) {
            // Stop request for an entry that waits for it, then join outside
            // the lock so the task can record its end.
            (void)stopSemaphore_.Release();
            UnlockForWait();
            const int result = Join();
            Lock();
            if (result != ResultOk) {
                RaiseConditionViolation("result == ResultOk", threading_thread::ThreadModule, __LINE__);
            }
            if (state_.load(std::memory_order_acquire) != Joined) {
                RaiseConditionViolation("state_ == Joined", threading_thread::ThreadModule, __LINE__);
            }
            (void)GOS_task_destroy(taskHandle_);
        }
        stopSemaphore_.Dispose();
        startSemaphore_.Dispose();
        taskHandle_ = 0;
        name_.clear();
        priority_ = 0;
        cpuMask_ = 0;
        stackSize_ = 0;
        state_.store(Disposed, std::memory_order_release);
    }
    instanced_ = 0;
}

}  // namespace Threading
}  // namespace VivedOzuzoveDezezazudNs
