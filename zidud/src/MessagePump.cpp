// MessagePump: construction, the pump thread, posting, control requests and
// disposal.
#include "ZIDUD.MessagePump.hpp"

#include <new>
#include <utility>

namespace VivedOzuzoveDezezazudNs {
namespace Threading {

namespace message_pump {
namespace {
// Runs a thread that takes messages from a prioritized mailbox and passes user payloads to
// MessageReceived while the pump is running, or to MessageDiscarded otherwise. Messages live in
// pool buffers and the mailbox carries their pointers; whoever takes one out gives its buffer
// back. Start, Stop, Flush and disposal send control requests through the same mailbox and wait on
// one semaphore for the pump thread's answer, so the control mutex lets one through at a time. A
// new pump is idle and refuses posts until Start succeeds.
constexpr const char* MailboxName = "MessagePump.MessageMailbox";
constexpr const char* PoolName = "MessagePump.MessagePool";
constexpr uint8_t ControlLevel = 0;
// Control requests are never more than one at a time; the drain keeps a few.
constexpr int MaxKeptControls = 4;
constexpr uint64_t DisposeDrainPauseNs = 1000000;  // 1 ms
}  // namespace
}  // namespace message_pump

// Drops the references to payload and sender, so neither a returned buffer nor the pump's idle
// loop keeps them alive.
void MessagePump::Message::Clear() noexcept {
    kind = Cleared;
    payload.Reset();
    sender.Reset();
}

// ---- construction and disposal ----

MessagePump::MessagePump(const std::string& name, int32_t queueDepth, int32_t priority, int32_t stackSize,
                         bool threadOption)
    : syncSemaphore_("MessagePump.SyncSemaphore") {
    if (!IsInstanced()) {
        state_.store(Disposed, std::memory_order_release);
        return;
    }
    state_.store(Idle, std::memory_order_release);
    // Clearing instanced_ makes later calls report a pump that is not instanced and leaves Dispose
    // nothing to do. Each failure path must release the queues it created before calling this.
    auto fail = [this] {
        state_.store(Disposed, std::memory_order_release);
        instanced_ = 0;
    };
    if (GOS_mutex_create(&controlMutex_, "MessagePump.ControlMutex") != GOS_OK) {
        fail();
        return;
    }
    // Tracked apart from instanced_, because the mutex outlives Dispose: a late Start or Stop
    // still locks it, and the destructor destroys it.
    controlMutexCreated_ = true;
    threadOption_ = threadOption;
    // The unsigned comparison rejects negative depths as well: -1 becomes 4294967295.
    if (static_cast<uint32_t>(queueDepth) > static_cast<uint32_t>(MaxQueueDepth)) {
        fail();
        return;
    }
    queueDepth_ = queueDepth;
    // An item is one pointer wide; the message itself stays in the pool.
    if (GOS_prioritized_mailbox_create(message_pump::MailboxName, MailboxLevels, static_cast<int32_t>(sizeof(Message*)),
                                       queueDepth, &mailbox_) != GOS_OK) {
        mailbox_ = nullptr;
        fail();
        return;
    }
    // With one level, 0 is the only priority that PostCore accepts.
    priorityLevels_ = 1;
    // A queue depth of 8 gives 20 buffers. Taking one never waits, so an exhausted pool makes the
    // post fail.
    if (GOS_pool_create(message_pump::PoolName, 2 * queueDepth + 4, static_cast<int32_t>(sizeof(Message)), &pool_) !=
        GOS_OK) {
        pool_ = nullptr;
        DestroyQueues();
        fail();
        return;
    }
    thread_ = MakeShared<Thread>(static_cast<uint32_t>(priority), stackSize, name,
                                 GOS_get_configuration()->defaultCpuMask);
    if (!thread_) {
        DestroyQueues();
        fail();
        return;
    }
    const int started = thread_->Start(threadEntryPoint_, RawPtr());
    // Waits for the first release in ThreadBody, so that the pump's task handle is known before
    // the constructor returns.
    const int signalled = started == ResultOk ? syncSemaphore_.WaitOne() : started;
    if (signalled != ResultOk) {
        // A thread that did start must be asked to leave before the queues it reads are destroyed.
        if (started == ResultOk) {
            (void)SendMessage(ExitRequest);
        }
        thread_->Dispose();
        thread_.Reset();
        DestroyQueues();
        fail();
    }
}

MessagePump::~MessagePump() {
    Dispose();
    if (controlMutexCreated_) {
        (void)GOS_mutex_destroy(&controlMutex_);
        controlMutexCreated_ = false;
    }
}

void MessagePump::Dispose() {
    if (!controlMutexCreated_ || OnPumpThread()) {
        // The pump thread cannot wait for its own end.
        return;
    }
    // The control mutex is taken before the object lock, the same order as in Start, Stop and
    // Flush. Holding it keeps other control requests out until disposal is over.
    GosMutexLock control(controlMutex_);
    SafeObjectLock lock(*this);
    if (IsInstanced()) {
        DisposeCore();
    }
}

void MessagePump::DisposeCore() {
    // Entered with the object lock held, and returns with it held again. Setting the flag under
    // that lock splits the posters in two: those that come later are refused, and those accepted
    // earlier are already counted in postsInFlight_.
    closing_.store(true, std::memory_order_release);
    // Taken out under the lock, so that readers of the thread see it or nothing.
    SharedPtr<Thread> thread(std::move(thread_));
    // A handler still running on the pump thread may need the object lock, for example to post.
    // Holding it here would keep the thread from ever reaching the exit request.
    UnlockForWait();
    if (thread && thread->GetState() == Thread::Running) {
        (void)SendMessage(ExitRequest);
    }
    if (thread) {
        thread->Dispose();
        thread.Reset();
    }
    // Posters that passed the state check before the closing finish or give
    // up here; what they and the others left waiting is released, not lost.
    if (mailbox_ != nullptr) {
        // A poster may be blocked on a full mailbox, and draining makes room for it. The loop
        // repeats until no accepted post is under way.
        for (;;) {
            DrainMailbox(false);
            if (postsInFlight_.load(std::memory_order_acquire) == 0) {
                break;
            }
            (void)GOS_task_sleep_ns(message_pump::DisposeDrainPauseNs);
        }
        // A last message may arrive between the drain above and the reading of the counter, so one
        // more pass is needed once the counter is zero.
        DrainMailbox(false);
    }
    Lock();
    DestroyQueues();
    state_.store(Disposed, std::memory_order_release);
    instanced_ = 0;
}

// Also serves a half-built pump: each handle is tested and then nulled, so repeated calls do
// nothing.
void MessagePump::DestroyQueues() noexcept {
    if (pool_ != nullptr) {
        (void)GOS_pool_destroy(pool_);
        pool_ = nullptr;
    }
    if (mailbox_ != nullptr) {
        GOS_prioritized_mailbox_destroy(mailbox_);
        mailbox_ = nullptr;
    }
}

// ---- queries ----

std::string MessagePump::GetName() const {
    SafeObjectLock lock(*this);
    // The thread reference is already gone while disposal is waiting without the lock, although
    // the pump still counts as instanced.
    if (!IsInstanced() || !thread_) {
        return std::string();
    }
    return thread_->GetName();
}

bool MessagePump::SetPriority(int32_t priority) {
    SafeObjectLock lock(*this);
    if (!IsInstanced() || !thread_ || thread_->GetState() != Thread::Running) {
        return false;
    }
    const GosTaskHandle task = pumpTask_.load(std::memory_order_acquire);
    return task != 0 && GOS_task_set_priority(task, static_cast<uint32_t>(priority)) == GOS_OK;
}

int32_t MessagePump::GetFreeMessageCount() const noexcept {
    return pool_ != nullptr ? GOS_pool_get_free_count(pool_) : -1;
}

// Takes a mailbox level, not a post priority: level 0 holds control requests, and priority 0 waits
// at level 1.
int32_t MessagePump::GetWaitingCount(int32_t level) const noexcept {
    if (mailbox_ == nullptr || level < 0 || level >= MailboxLevels) {
        return -1;
    }
    return GOS_prioritized_mailbox_get_count(mailbox_, static_cast<uint8_t>(level));
}

bool MessagePump::OnPumpThread() const noexcept {
    // Zero means that no pump thread is running, so it must not match any caller.
    const GosTaskHandle task = pumpTask_.load(std::memory_order_acquire);
    return task != 0 && task == GOS_get_self_task();
}

// ---- pool buffers ----

MessagePump::Message* MessagePump::TakeBuffer() noexcept {
    void* buffer = GOS_pool_unblocking_msg_get(pool_);
    if (buffer == nullptr) {
        return nullptr;
    }
    // The pool hands out raw memory, so the message is constructed in place; GiveBack runs the
    // destructor by hand to match.
    return ::new (buffer) Message();
}

void MessagePump::GiveBack(Message* message) noexcept {
    message->Clear();
    message->~Message();
    (void)GOS_pool_unblocking_msg_free(pool_, message);
}

// Payload and sender are moved out first, so that the buffer is back in the pool before the
// discard handlers run, and they can use it for a post of their own.
void MessagePump::DiscardEntry(Message* message) {
    RawPtr payload(std::move(message->payload));
    WeakPtr<Thread> sender(std::move(message->sender));
    GiveBack(message);
    DiscardMessage(payload, sender);
}

// Empties the mailbox without waiting and reports each user message as discarded. Flushing and
// overwriting keep control requests, since a requester may be waiting for them. Disposal drops
// them, because it holds the control mutex and nobody else can be waiting.
void MessagePump::DrainMailbox(bool keepControls) {
    using namespace message_pump;
    Message* kept[MaxKeptControls];
    int keptCount = 0;
    Message* entry = nullptr;
    while (GOS_prioritized_mailbox_unblocking_get(mailbox_, &entry) == GOS_OK) {
        if (entry == nullptr) {
            continue;
        }
        if (entry->kind == UserMessage) {
            DiscardEntry(entry);
        } else if (!keepControls) {
            GiveBack(entry);
        } else if (keptCount < MaxKeptControls) {
            kept[keptCount++] = entry;
        } else {
            (void)prioritized_mailbox_put(mailbox_, &entry, ControlLevel, 0);
            break;
        }
    }
    // A control request taken out in passing goes back; its requester waits for it.
    for (int i = 0; i < keptCount; ++i) {
        if (prioritized_mailbox_put(mailbox_, &kept[i], ControlLevel, 0) != GOS_OK) {
            GiveBack(kept[i]);
        }
    }
}

// ---- the pump thread ----

void MessagePump::ThreadBody(const RawPtr& /*argument*/) {
    // Stored before the release, so whoever is woken by it can already rely on OnPumpThread.
    pumpTask_.store(GOS_get_self_task(), std::memory_order_release);
    (void)syncSemaphore_.Release();
    Message current;
    for (;;) {
        Message* entry = nullptr;
        if (GOS_prioritized_mailbox_get(mailbox_, &entry) != GOS_OK || entry == nullptr) {
            continue;  // the Gos layer has logged it
        }
        // The content moves to a local message and the buffer goes back before any handler runs,
        // so a slow handler does not hold a pool buffer.
        current.kind = entry->kind;
        current.payload = std::move(entry->payload);
        current.sender = std::move(entry->sender);
        GiveBack(entry);

        switch (current.kind) {
            case StartRequest:
                // The state changes before the release, so Start returns with the pump already
                // accepting posts. Stop relies on the same order.
                state_.store(Running, std::memory_order_release);
                (void)syncSemaphore_.Release();
                break;
            case StopRequest:
                state_.store(Stopped, std::memory_order_release);
                (void)syncSemaphore_.Release();
                break;
            case FlushRequest:
                // The flush runs on the pump thread, so no handler is in progress while the
                // waiting messages are discarded.
                DrainMailbox(true);
                (void)syncSemaphore_.Release();
                break;
            case ExitRequest:
                current.Clear();
                // The handle may be given to another task once this one ends.
                pumpTask_.store(0, std::memory_order_release);
                (void)syncSemaphore_.Release();
                return;
            case UserMessage:
                // Messages still queued when a stop takes effect are discarded, not saved for the
                // next start.
                if (state_.load(std::memory_order_acquire) == Running) {
                    HandleMessage(current.payload, current.sender);
                } else {
                    DiscardMessage(current.payload, current.sender);
                }
                break;
            default:
                break;
        }
        // Without this, the last payload would stay referenced for as long as the thread waits for
        // the next message.
        current.Clear();
    }
}

void MessagePump::HandleMessage(const RawPtr& payload, const WeakPtr<Thread>& sender) {
    MessageReceived.Invoke(payload, sender);
}

void MessagePump::DiscardMessage(const RawPtr& payload, const WeakPtr<Thread>& sender) {
    MessageDiscarded.Invoke(payload, sender);
}

// ---- posting ----

int32_t MessagePump::PostCore(const RawPtr& payload, const WeakPtr<Thread>& sender, int32_t priority,
                              bool overwrite, bool wait) {
    SafeObjectLock lock(*this);
    if (!IsInstanced()) {
        return ResultNotInstanced;
    }
    if (priority < 0 || priority >= priorityLevels_) {
        return ResultBadArgument;
    }
    // Idle and stopped pumps refuse a message instead of queueing it.
    if (state_.load(std::memory_order_acquire) != Running || closing_.load(std::memory_order_acquire)) {
        return ResultError_PumpNotRunning;
    }
    // Must happen while the lock is held. Otherwise disposal could read zero between the state
    // check and the count, and destroy the pool and mailbox under this post.
    postsInFlight_.fetch_add(1, std::memory_order_acq_rel);
    // Pool and mailbox have their own locks; a poster waiting for room holds none of ours.
    lock.UnlockForWait();

    int32_t result = ResultError_PumpPostFailed;
    // The buffer is taken before any overwriting, so a post that fails for lack of one discards
    // nothing.
    Message* message = TakeBuffer();
    if (message != nullptr) {
        message->kind = UserMessage;
        message->payload = payload;
        message->sender = sender;
        // Shifts user priorities past the control level: priority 0 goes to mailbox level 1.
        const uint8_t level = static_cast<uint8_t>(priority + 1);
        if (overwrite) {
            // The waiting messages are discarded here rather than by the
            // mailbox, so that their buffers and payloads are released and
            // their waiters told, and control requests survive.
            DrainMailbox(true);
        }
        const int put = wait ? prioritized_mailbox_put(mailbox_, &message, level, 0)
                             : prioritized_mailbox_unblocking_put(mailbox_, &message, level, 0);
        if (put == GOS_OK) {
            result = ResultOk;
        } else {
            // Releases the message's references as well. The failure is reported by the result
            // alone; MessageDiscarded is not raised.
            GiveBack(message);
        }
    }
    // Has to follow the last use of pool and mailbox, because disposal may destroy both once the
    // count is zero.
    postsInFlight_.fetch_sub(1, std::memory_order_acq_rel);
    return result;
}

// Without a sender or a priority, an empty sender and the highest valid priority number are used,
// which is 0 with one level.
int32_t MessagePump::Post(const RawPtr& payload, bool overwrite) {
    return PostCore(payload, WeakPtr<Thread>(), priorityLevels_ - 1, overwrite, true);
}

int32_t MessagePump::Post(const RawPtr& payload, int32_t priority, bool overwrite) {
    return PostCore(payload, WeakPtr<Thread>(), priority, overwrite, true);
}

int32_t MessagePump::Post(const RawPtr& payload, const WeakPtr<Thread>& sender, bool overwrite) {
    return PostCore(payload, sender, priorityLevels_ - 1, overwrite, true);
}

int32_t MessagePump::Post(const RawPtr& payload, const WeakPtr<Thread>& sender, int32_t priority,
                          bool overwrite) {
    return PostCore(payload, sender, priority, overwrite, true);
}

// The TryPost forms differ from Post in the final put, which does not wait when the mailbox is
// full.
int32_t MessagePump::TryPost(const RawPtr& payload, bool overwrite) {
    return PostCore(payload, WeakPtr<Thread>(), priorityLevels_ - 1, overwrite, false);
}

int32_t MessagePump::TryPost(const RawPtr& payload, int32_t priority, bool overwrite) {
    return PostCore(payload, WeakPtr<Thread>(), priority, overwrite, false);
}

int32_t MessagePump::TryPost(const RawPtr& payload, const WeakPtr<Thread>& sender, bool overwrite) {
    return PostCore(payload, sender, priorityLevels_ - 1, overwrite, false);
}

int32_t MessagePump::TryPost(const RawPtr& payload, const WeakPtr<Thread>& sender, int32_t priority,
                             bool overwrite) {
    return PostCore(payload, sender, priority, overwrite, false);
}

// ---- control requests ----

int32_t MessagePump::SendMessage(int32_t kind) {
    // The pump thread is the one that answers, so a request from it would wait for itself.
    if (OnPumpThread() || pool_ == nullptr) {
        return ResultError_PumpPostFailed;
    }
    Message* message = TakeBuffer();
    if (message == nullptr) {
        return ResultError_PumpPostFailed;
    }
    message->kind = kind;
    if (prioritized_mailbox_put(mailbox_, &message, message_pump::ControlLevel, 0) != GOS_OK) {
        GiveBack(message);
        return ResultError_PumpPostFailed;
    }
    // The semaphore does not say which request was answered. The answer belongs to this one
    // because callers hold the control mutex, apart from the constructor, which runs before the
    // pump is shared.
    return syncSemaphore_.WaitOne() == ResultOk ? int32_t{ResultOk} : int32_t{ResultError_PumpPostFailed};
}

int32_t MessagePump::Start() {
    if (!controlMutexCreated_) {
        return ResultNotInstanced;
    }
    // Tested before the control mutex is locked: another thread may hold it while waiting for the
    // pump, and a handler blocking on it here would stop both.
    if (OnPumpThread()) {
        return ResultError_PumpPostFailed;  // it would wait for itself
    }
    GosMutexLock control(controlMutex_);
    SafeObjectLock lock(*this);
    if (!IsInstanced()) {
        return ResultNotInstanced;
    }
    if (state_.load(std::memory_order_acquire) != Running) {
        // Only the object lock is released for the wait, so that handlers can use it; the control
        // mutex stays held until the pump has answered.
        lock.UnlockForWait();
        return SendMessage(StartRequest);
    }
    return ResultOk;
}

int32_t MessagePump::Stop() {
    if (!controlMutexCreated_) {
        return ResultNotInstanced;
    }
    if (OnPumpThread()) {
        return ResultError_PumpPostFailed;  // it would wait for itself
    }
    GosMutexLock control(controlMutex_);
    SafeObjectLock lock(*this);
    if (!IsInstanced()) {
        return ResultNotInstanced;
    }
    // A pump that is idle or already stopped reports success and keeps its state. Otherwise the
    // call returns after the handler in progress has finished and the pump has processed the
    // request.
    if (state_.load(std::memory_order_acquire) == Running) {
        lock.UnlockForWait();
        return SendMessage(StopRequest);
    }
    return ResultOk;
}

void MessagePump::Flush() {
    if (!controlMutexCreated_ || OnPumpThread()) {
        return;
    }
    GosMutexLock control(controlMutex_);
    SafeObjectLock lock(*this);
    // An idle pump has never accepted a post, so there is nothing to flush. A stopped one is still
    // asked, as messages may be waiting.
    const bool flush = IsInstanced() && state_.load(std::memory_order_acquire) != Idle;
    lock.UnlockForWait();
    if (flush) {
        (void)SendMessage(FlushRequest);
    }
}

}  // namespace Threading
}  // namespace VivedOzuzoveDezezazudNs
