// ThreadPool: workers with local queues, the idle stack, placement by a
// Park-Miller step, stealing, spare workers for workers in blocking waits,
// and the two-half stop.
#include "ThreadPool.hpp"

#include <sched.h>

#include <algorithm>
#include <bit>
#include <string>

#include "Gos.h"
#include "LogPrint.h"
#include "TimerBio.h"
#include "ZIDUD.WaitCheck.hpp"

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::ResultOk;
using VivedOzuzoveDezezazudNs::SafeObjectLock;
using VivedOzuzoveDezezazudNs::Threading::WaitCheck;
using VivedOzuzoveDezezazudNs::Collections::List;

namespace thread_pool {
namespace {

constexpr const char* PoolModule = "ThreadPool";
constexpr uint64_t ParkMillerMultiplier = 16807;
constexpr uint64_t ParkMillerModulus = 2147483647;  // 2^31 - 1
// Looks at the queues, each after a yield, of a worker that found no item
// before it registers as idle: while another worker runs an item, and when
// none does.
constexpr int IdleLooks = 8;
constexpr int LoneLooks = 2;

// The control block of the worker running on this thread, so that a stop
// issued from one of the pool's own workers does not wait for itself, and
// its pool, which a blocking wait on this thread tells.
thread_local const void* currentWorker = nullptr;
thread_local ThreadPool* currentPool = nullptr;
// Blocking waits this thread is in: only the outermost one counts.
thread_local int blockingDepth = 0;

}  // namespace
}  // namespace thread_pool

// One worker: its thread and its local queue of items, taken from the front
// and filled at the back.
class alignas(64) ThreadPool::ThreadControlBlock : public SafeObject {
public:
    // The queue's ring node inside an item, and the way back to the item.
    static ThreadPoolWorkItem* ItemOfLink(FlexibleList* link) noexcept {
        return static_cast<ThreadPoolWorkItem::QueueLink*>(link)->item;
    }

    ThreadControlBlock(int priority, int stackSize, const String& name, uint64_t cpuMask, bool isSpare = false)
        : thread(static_cast<uint32_t>(priority), stackSize, name.GetBuffer(), cpuMask), mask(cpuMask), spare(isSpare) {
        if (!thread.IsInstanced()) {
            instanced_ = 0;
        }
    }

    ~ThreadControlBlock() override {
        Lock();
        while (!FlexibleList::IsEmpty(localQueue)) {
            SharedPtr<ThreadPoolWorkItem> dropped = PopFrontLocked();
            Unlock();
            dropped.Reset();
            Lock();
        }
        Unlock();
    }

    // Appends the item unless the pool has asked this worker to stop.
    bool LocalEnqueue(SharedPtr<ThreadPoolWorkItem> reference) {
        Lock();
        if (!running) {
            Unlock();
            return false;
        }
        ThreadPoolWorkItem* item = reference.Get();
        item->queueReference = std::move(reference);
        item->queueHolder.store(this, std::memory_order_relaxed);
        FlexibleList::PushBack(localQueue, item->queueLink);
        queued.store(queued.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        Unlock();
        return true;
    }

    // Control-block lock held; the queue is not empty.
    SharedPtr<ThreadPoolWorkItem> PopFrontLocked() {
        return Unlink(*ItemOfLink(localQueue.next));
    }

    // Control-block lock held; the item stands in this queue.
    SharedPtr<ThreadPoolWorkItem> Unlink(ThreadPoolWorkItem& item) {
        FlexibleList::Remove(item.queueLink);
        item.queueHolder.store(nullptr, std::memory_order_relaxed);
        queued.store(queued.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
        return std::move(item.queueReference);
    }

    // The front item, or empty. A queue that looks empty is passed over
    // without its lock: every item is added under the pool lock, so a caller
    // that holds it sees every addition, and one that does not falls back on
    // a look under the pool lock before it sleeps.
    SharedPtr<ThreadPoolWorkItem> TryTakeFront() {
        SharedPtr<ThreadPoolWorkItem> item;
        if (LooksEmpty()) {
            return item;
        }
        Lock();
        if (!FlexibleList::IsEmpty(localQueue)) {
            item = PopFrontLocked();
        }
        Unlock();
        return item;
    }

    // Read without the control-block lock: no item, and the worker is not
    // asked to stop (a stopping worker must look under the lock to end).
    bool LooksEmpty() const noexcept {
        return queued.load(std::memory_order_relaxed) == 0;
    }
    bool LooksIdleAndRunning() const noexcept {
        return LooksEmpty() && runningHint.load(std::memory_order_relaxed);
    }

    VivedOzuzoveDezezazudNs::Threading::Thread thread;
    FlexibleList localQueue;
    // Items in the local queue, written under the control-block lock.
    std::atomic<int> queued{0};
    bool running = true;
    // running, written under the control-block lock, for reads without it.
    std::atomic<bool> runningHint{true};
    // The worker's task, once it runs (0 before).
    std::atomic<GosTaskHandle> task{0};
    // The worker runs an item: a hint for idle workers, read without a lock.
    std::atomic<bool> executing{false};
    // The CPUs the worker runs on; a spare standing in for it runs on them too.
    const uint64_t mask;
    // A spare sleeps on a semaphore of its own, so that the one that is to
    // end can be woken: the pool's semaphore wakes any sleeper. It is in no
    // worker array, so no item is placed on it but by the idle stack, and
    // it takes that item itself.
    const bool spare;
    VivedOzuzoveDezezazudNs::Threading::Semaphore wake{"Semaphore"};
    // A spare listed before its thread has started, and one that a join of
    // the workers passed over meanwhile, left to the thread starting it.
    // Under the pool lock.
    bool starting = false;
    bool leftToStarter = false;
};

namespace thread_pool {
namespace {

// Workers of pools whose last reference was dropped on the worker itself: a
// thread cannot join itself, so the next pool started or joined by a thread
// outside every pool joins them.
struct OrphanedWorkers {
    VivedOzuzoveDezezazudNs::Threading::Mutex mutex{"Mutex"};
    List<SharedPtr<ThreadPool::ThreadControlBlock>> blocks ZIDUD_GUARDED_BY(mutex);
};

OrphanedWorkers& Orphans() {
    // Never destroyed: workers may still end while static destructors run.
    static OrphanedWorkers* const orphans = new OrphanedWorkers();
    return *orphans;
}

}  // namespace
}  // namespace thread_pool

void ThreadPool::Orphan(const SharedPtr<ThreadControlBlock>& block) {
    thread_pool::OrphanedWorkers& orphans = thread_pool::Orphans();
    (void)orphans.mutex.WaitOne();
    orphans.blocks.Add(block);
    (void)orphans.mutex.ReleaseMutex();
}

void ThreadPool::JoinOrphans() {
    // Only threads that are no pool's worker join orphans: two orphans must
    // never wait for each other.
    if (thread_pool::currentWorker != nullptr) {
        return;
    }
    thread_pool::OrphanedWorkers& orphans = thread_pool::Orphans();
    List<SharedPtr<ThreadControlBlock>> joinable;
    (void)orphans.mutex.WaitOne();
    joinable = orphans.blocks;
    (void)orphans.blocks.RemoveRange(0, orphans.blocks.Count());
    (void)orphans.mutex.ReleaseMutex();
    for (int i = 0; i < joinable.Count(); ++i) {
        (void)joinable.ItemAt(i)->thread.Join();
    }
}

int ThreadPool::OrphanedWorkerCount() {
    thread_pool::OrphanedWorkers& orphans = thread_pool::Orphans();
    (void)orphans.mutex.WaitOne();
    const int count = orphans.blocks.Count();
    (void)orphans.mutex.ReleaseMutex();
    return count;
}

void ThreadPool::JoinWorkers(List<SharedPtr<ThreadControlBlock>>& blocks) {
    for (int i = 0; i < blocks.Count(); ++i) {
        const SharedPtr<ThreadControlBlock>& block = blocks.ItemAt(i);
        if (block.Get() == thread_pool::currentWorker) {
            Orphan(block);
        } else {
            (void)block->thread.Join();
        }
    }
}

ThreadPool::ThreadPool(uint64_t threadCount_, int priority_, const String& name_, uint64_t cpuMask_)
    : startStopMutex("Mutex"),
      idleSemaphore("Semaphore", 0, static_cast<int>(threadCount_)),
      priority(priority_),
      threadCount(threadCount_),
      name(name_),
      cpuMask(cpuMask_) {}

uint64_t ThreadPool::PinnedWorkerMask(uint64_t cpuMask, uint64_t worker, uint64_t count) noexcept {
    uint64_t cpus = cpuMask & GOS_get_process_cpu_mask();
    if (static_cast<uint64_t>(std::popcount(cpus)) < count) {
        return cpus;
    }
    for (uint64_t skipped = 0; skipped < worker; ++skipped) {
        cpus &= cpus - 1;
    }
    return cpus & (~cpus + 1);
}

ThreadPool::~ThreadPool() {
    Lock();
    const PoolState before = state;
    if (before == Started) {
        RequestStopLocked();
    }
    Unlock();
    // A pool left stopping still has workers that read its members: they
    // are joined before any member goes.
    if (before != Stopped) {
        JoinThreads();
    }
}

bool ThreadPool::IsStarted() {
    Lock();
    const bool started = state == Started;
    Unlock();
    return started;
}

ThreadPool::PoolState ThreadPool::GetPoolState() {
    Lock();
    const PoolState current = state;
    Unlock();
    return current;
}

bool ThreadPool::Start() {
    JoinOrphans();
    Lock();
    // Also refused while stopping: the workers of the last run are not joined yet.
    if (state != Stopped) {
        Unlock();
        return false;
    }
    (void)startStopMutex.WaitOne();
    const int count = static_cast<int>(threadCount);
    (void)controlBlocks.Resize(count);
    (void)idleStack.Resize(count);
    List<SharedPtr<ThreadControlBlock>> created;
    for (int i = 0; i < count; ++i) {
        const uint64_t workerMask =
            pinWorkers ? PinnedWorkerMask(cpuMask, static_cast<uint64_t>(i), threadCount) : cpuMask;
        SharedPtr<ThreadControlBlock> block = MakeShared<ThreadControlBlock>(priority, stackSize, name, workerMask);
        if (!block) {
            RaiseConditionViolation("objInstanced() == true", thread_pool::PoolModule, __LINE__);
        }
        created.Add(block);
    }
    // The pool lock is held throughout: a worker waits for it before its
    // first look at the other queues, so it only ever sees the final array,
    // and no item can be queued to a worker that did not start.
    for (int i = 0; i < count; ++i) {
        SharedPtr<ThreadControlBlock>& block = created.ItemAt(i);
        const int result = block->thread.Start(executorDelegate, RawPtr(block));
        if (result == ResultOk) {
            controlBlocks.Add(block);
        } else {
            LogPrint("%s: worker %d of %lu failed to start (%d)", name.GetBuffer(), i, threadCount, result);
        }
    }
    const bool started = controlBlocks.Count() > 0;
    if (started) {
        state = Started;
    } else {
        LogPrint("%s: no worker could be started", name.GetBuffer());
    }
    (void)startStopMutex.ReleaseMutex();
    Unlock();
    return started;
}

bool ThreadPool::Stop() {
    Lock();
    if (state != Started) {
        Unlock();
        return false;
    }
    RequestStopLocked();
    Unlock();
    JoinThreads();
    return true;
}

void ThreadPool::RequestStop() {
    Lock();
    if (state == Started) {
        RequestStopLocked();
    } else {
        state = Stopping;
    }
    Unlock();
}

void ThreadPool::RequestStopLocked() {
    for (List<SharedPtr<ThreadControlBlock>>* blocks : {&controlBlocks, &spares}) {
        for (int i = 0; i < blocks->Count(); ++i) {
            ThreadControlBlock* block = blocks->ItemAt(i).Get();
            block->Lock();
            block->running = false;
            block->runningHint.store(false, std::memory_order_relaxed);
            block->Unlock();
        }
    }
    // Every sleeping worker has an idle-stack entry or a pending post, so one
    // post per entry wakes them all.
    int shared = 0;
    for (int i = 0; i < idleStack.Count(); ++i) {
        WakeIdle(idleStack.ItemAt(i), shared);
    }
    (void)idleStack.RemoveRange(0, idleStack.Count());
    if (shared > 0) {
        (void)idleSemaphore.Release(shared);
    }
    state = Stopping;
}

void ThreadPool::WakeIdle(const SharedPtr<ThreadControlBlock>& entry, int& shared) {
    if (entry->spare) {
        (void)entry->wake.Release();
    } else {
        ++shared;
    }
}

void ThreadPool::JoinThreads() {
#if ZIDUD_WAIT_CHECKS
    // A pool stopped or released on one of its own workers waits for the
    // others there: a wait of the pool's own, not an item's.
    const char* const mark = WaitCheck::Mark(nullptr);
#endif
    (void)startStopMutex.WaitOne();
    // Workers read the array without the pool lock until they end; it is
    // emptied only once they have been joined.
    JoinWorkers(controlBlocks);
    // No spare is added once the pool stops: the lists only shrink now.
    List<SharedPtr<ThreadControlBlock>> released;
    Lock();
    for (int i = 0; i < spares.Count(); ++i) {
        // A spare's thread not started yet cannot be joined: the thread
        // starting it joins it.
        if (spares.ItemAt(i)->starting) {
            spares.ItemAt(i)->leftToStarter = true;
        } else {
            released.Add(spares.ItemAt(i));
        }
    }
    (void)spares.Clear();
    TakeRetiredLocked(released);
    Unlock();
    JoinWorkers(released);
    Lock();
    for (int i = 0; i < controlBlocks.Count(); ++i) {
        released.Add(controlBlocks.ItemAt(i));
    }
    (void)controlBlocks.Clear();
    state = Stopped;
    Unlock();
    (void)startStopMutex.ReleaseMutex();
    JoinOrphans();
#if ZIDUD_WAIT_CHECKS
    (void)WaitCheck::Mark(mark);
#endif
}

int ThreadPool::NextPlacement() {
    // Concurrent steps may lose an update; any value of the sequence will do.
    const uint64_t next =
        seed.load(std::memory_order_relaxed) * thread_pool::ParkMillerMultiplier % thread_pool::ParkMillerModulus;
    seed.store(next, std::memory_order_relaxed);
    return static_cast<int>(next % static_cast<uint64_t>(controlBlocks.Count()));
}

void ThreadPool::Accept(ThreadPoolWorkItem& item, uint64_t enqueueTime, SharedPtr<ThreadPool> self) {
    item.state.state = ThreadPoolWorkItemState::Queued;
    item.state.enqueueTime = enqueueTime;
    item.pool = std::move(self);
}

bool ThreadPool::EnqueueCounted(ThreadPoolWorkItem* item, ReferenceCounter* counter, uint64_t& enqueueTime) {
    enqueueTime = TIMERBIO_GetTimeUs();
    if (item == nullptr) {
        return false;
    }
    ThreadPoolWorkItem& workItem = *item;
    // The item's memory that the enqueue reads and writes is requested at
    // once: an item kept by its caller has usually left the cache since its
    // last run.
    __builtin_prefetch(counter, 1);
    __builtin_prefetch(&workItem.pool, 1);
    workItem.PrefetchLock();
    // Empty once the last reference is gone and the pool is being destroyed.
    // Such a pool refuses: an item it accepted could not reach it to be
    // taken out of its queue when cancelled, and would run after all.
    SharedPtr<ThreadPool> self = SharedPtr<ThreadPool>::FromObject(this);

    workItem.Lock();
    if (workItem.state.state != ThreadPoolWorkItemState::NotStarted) {
        workItem.Unlock();
        return false;
    }
    Lock();
    if (state != Started || !self) {
        Unlock();
        workItem.Unlock();
        return false;
    }
    Accept(workItem, enqueueTime, std::move(self));
    counter->AddRef();
    SharedPtr<ThreadPoolWorkItem> queued = SharedPtr<ThreadPoolWorkItem>::Adopt(counter, item);
    const int idle = idleStack.Count();
    // The idle worker given the item, posted once the locks are free.
    SharedPtr<ThreadControlBlock> tbc;
    if (idle > 0) {
        tbc = std::move(idleStack.ItemAt(idle - 1));
        (void)idleStack.RemoveAt(idle - 1);
        if (!tbc->LocalEnqueue(std::move(queued))) {
            RaiseConditionViolation("tbc->LocalEnqueue(workItem)", thread_pool::PoolModule, __LINE__);
        }
    } else {
        const int offset = NextPlacement();
        if (!controlBlocks.ItemAt(offset)->LocalEnqueue(std::move(queued))) {
            RaiseConditionViolation("pool[offset]->LocalEnqueue(workItem)", thread_pool::PoolModule, __LINE__);
        }
    }
    Unlock();
    workItem.Unlock();
    // Every worker is busy when none was idle: each looks at its own queue
    // and steals before it sleeps, so no post is needed then.
    if (tbc) {
        int shared = 0;
        WakeIdle(tbc, shared);
        if (shared > 0) {
            (void)idleSemaphore.Release();
        }
    }
    enqueuedDelegate.Invoke(workItem);
    return true;
}

bool ThreadPool::EnqueueRange(const List<ThreadPoolWorkItem*>& items, ReferenceCounter* owner, uint64_t& enqueueTime) {
    return EnqueueItems(items, items.Count(), owner, enqueueTime);
}

bool ThreadPool::EnqueueRange(ThreadPoolWorkItem* const* itemArray, int count, ReferenceCounter* owner,
                              uint64_t& enqueueTime) {
    struct ArrayItems {
        ThreadPoolWorkItem* const* array;
        ThreadPoolWorkItem* Get(int i) const noexcept { return array[i]; }
    };
    return EnqueueItems(ArrayItems{itemArray}, count, owner, enqueueTime);
}

namespace thread_pool {
namespace {

// The items of one all-or-none queuing are locked together, in the caller's
// order, and unlocked together: a set of locks whose size the analysis
// cannot name, so these two are left out of it. LockItems tells whether every
// item is still NotStarted, read under its lock.
template <class Items>
bool LockItems(const Items& items, int count) ZIDUD_NO_THREAD_SAFETY_ANALYSIS {
    bool allNotStarted = true;
    for (int i = 0; i < count; ++i) {
        items.Get(i)->Lock();
        ThreadPoolWorkItemState state;
        items.Get(i)->GetState(state);
        allNotStarted = allNotStarted && state.state == ThreadPoolWorkItemState::NotStarted;
    }
    return allNotStarted;
}

template <class Items>
void UnlockItems(const Items& items, int count) ZIDUD_NO_THREAD_SAFETY_ANALYSIS {
    for (int i = 0; i < count; ++i) {
        items.Get(i)->Unlock();
    }
}

}  // namespace
}  // namespace thread_pool

template <class Items>
bool ThreadPool::EnqueueItems(const Items& items, int count, ReferenceCounter* owner, uint64_t& enqueueTime) {
    enqueueTime = TIMERBIO_GetTimeUs();
    if (count <= 0) {
        SafeObjectLock lock(*this);
        return state == Started;
    }
    // The pool refers to the items through their owner: without one they
    // cannot be held.
    if (owner == nullptr) {
        return false;
    }
    for (int i = 0; i < count; ++i) {
        if (items.Get(i) == nullptr) {
            return false;
        }
    }
    const SharedPtr<ThreadPool> self = SharedPtr<ThreadPool>::FromObject(this);

    bool queued = thread_pool::LockItems(items, count) && static_cast<bool>(self);
    // Posts of the shared semaphore owed to the idle workers given items.
    int sharedPosts = 0;
    if (queued) {
        Lock();
        queued = state == Started;
        if (queued) {
            for (int i = 0; i < count; ++i) {
                Accept(*items.Get(i), enqueueTime, self);
            }
            int i = 0;
            for (; i < count && idleStack.Count() > 0; ++i) {
                const int last = idleStack.Count() - 1;
                SharedPtr<ThreadControlBlock> tbc = std::move(idleStack.ItemAt(last));
                (void)idleStack.RemoveAt(last);
                owner->AddRef();
                if (!tbc->LocalEnqueue(SharedPtr<ThreadPoolWorkItem>::Adopt(owner, items.Get(i)))) {
                    RaiseConditionViolation("tbc->LocalEnqueue(*workItemIt)", thread_pool::PoolModule, __LINE__);
                }
                WakeIdle(tbc, sharedPosts);
            }
            if (i < count) {
                const int blocks = controlBlocks.Count();
                const int start = NextPlacement();
                for (int k = 0; i < count; ++i, ++k) {
                    const int effectiveI = (start + k) % blocks;
                    owner->AddRef();
                    if (!controlBlocks.ItemAt(effectiveI)
                             ->LocalEnqueue(SharedPtr<ThreadPoolWorkItem>::Adopt(owner, items.Get(i)))) {
                        RaiseConditionViolation("pool[effectiveI]->LocalEnqueue(*workItemIt)", thread_pool::PoolModule,
                                                __LINE__);
                    }
                }
            }
        }
        Unlock();
    }
    thread_pool::UnlockItems(items, count);
    if (!queued) {
        return false;
    }
    if (sharedPosts > 0) {
        (void)idleSemaphore.Release(sharedPosts);
    }
    for (int i = 0; i < count; ++i) {
        enqueuedDelegate.Invoke(*items.Get(i));
    }
    return true;
}

bool ThreadPool::TryRemove(ThreadPoolWorkItem& item) {
    SharedPtr<ThreadPoolWorkItem> removed;
    Lock();
    // The item records the queue that holds it; the record changes only
    // under that queue's lock, and the control blocks live while the pool
    // lock is held.
    auto* holder = static_cast<ThreadControlBlock*>(const_cast<void*>(item.queueHolder.load(std::memory_order_relaxed)));
    if (holder != nullptr) {
        holder->Lock();
        if (item.queueHolder.load(std::memory_order_relaxed) == holder) {
            removed = holder->Unlink(item);
        }
        holder->Unlock();
    }
    Unlock();
    return static_cast<bool>(removed);
}

bool ThreadPool::IsQueuedOnCallingWorker(const ThreadPoolWorkItem& item) noexcept {
    return thread_pool::currentWorker != nullptr &&
           item.queueHolder.load(std::memory_order_acquire) == thread_pool::currentWorker;
}

bool ThreadPool::IsWorkerTask(GosTaskHandle task) {
    if (task == 0) {
        return false;
    }
    SafeObjectLock lock(*this);
    for (List<SharedPtr<ThreadControlBlock>>* blocks : {&controlBlocks, &spares}) {
        for (int i = 0; i < blocks->Count(); ++i) {
            if (blocks->ItemAt(i)->task.load(std::memory_order_acquire) == task) {
                return true;
            }
        }
    }
    return false;
}

int ThreadPool::SpareWorkerCount() {
    SafeObjectLock lock(*this);
    return spares.Count();
}

int ThreadPool::RetiredSpareCount() {
    SafeObjectLock lock(*this);
    return retiredSpares.Count();
}

int ThreadPool::BlockedWorkerCount() {
    SafeObjectLock lock(*this);
    return blockedWorkers;
}

int ThreadPool::IdleWorkerCount() {
    SafeObjectLock lock(*this);
    return idleStack.Count();
}

int ThreadPool::GetQueuedCount(int worker) {
    int queued = -1;
    Lock();
    if (worker >= 0 && worker < controlBlocks.Count()) {
        ThreadControlBlock* block = controlBlocks.ItemAt(worker).Get();
        block->Lock();
        queued = block->queued.load(std::memory_order_relaxed);
        block->Unlock();
    }
    Unlock();
    return queued;
}

SharedPtr<ThreadPoolWorkItem> ThreadPool::Steal(ThreadControlBlock* own) {
    const int blocks = controlBlocks.Count();
    // A lone worker has no other queue; a spare steals from every worker's.
    if (blocks == 0 || (blocks == 1 && controlBlocks.ItemAt(0).Get() == own)) {
        return SharedPtr<ThreadPoolWorkItem>();
    }
    const int start = NextPlacement();
    for (int i = 0; i < blocks; ++i) {
        ThreadControlBlock* block = controlBlocks.ItemAt((start + i) % blocks).Get();
        if (block == own) {
            continue;
        }
        SharedPtr<ThreadPoolWorkItem> item = block->TryTakeFront();
        if (item) {
            return item;
        }
    }
    return SharedPtr<ThreadPoolWorkItem>();
}

SharedPtr<ThreadPoolWorkItem> ThreadPool::TakeOrSleep(const SharedPtr<ThreadControlBlock>& own, bool& retire) {
    SharedPtr<ThreadPoolWorkItem> item;
    Lock();
    if (state != Started) {
        Unlock();
        return item;
    }
    // The own queue is looked at again under the pool lock: an item placed
    // there without a post since the first look would otherwise wait until
    // the next enqueue.
    item = own->TryTakeFront();
    if (!item) {
        item = Steal(own.Get());
    }
    if (item) {
        Unlock();
        return item;
    }
    if (!own->spare) {
        idleStack.Add(own);
        Unlock();
        (void)idleSemaphore.WaitOne();
        return item;
    }
    if (spares.Count() > blockedWorkers) {
        // No wait needs it: it stays idle a moment for the next wait, then
        // ends unless one came meanwhile.
        if (spareLingerUs > 0) {
            idleStack.Add(own);
            Unlock();
            if (own->wake.WaitOne(spareLingerUs) == ResultOk) {
                return item;
            }
            Lock();
            int entry = idleStack.Count() - 1;
            while (entry >= 0 && idleStack.ItemAt(entry).Get() != own.Get()) {
                --entry;
            }
            if (entry < 0) {
                // Taken out of the idle stack meanwhile: its post is owed.
                Unlock();
                (void)own->wake.WaitOne();
                return item;
            }
            (void)idleStack.RemoveAt(entry);
            if (state != Started || spares.Count() <= blockedWorkers) {
                Unlock();
                return item;
            }
        }
        // Its queue is empty and it is in no idle entry: nothing can reach it
        // any more once it has left the running spares.
        for (int i = 0; i < spares.Count(); ++i) {
            if (spares.ItemAt(i).Get() == own.Get()) {
                retiredSpares.Add(own);
                (void)spares.RemoveAt(i);
                break;
            }
        }
        retire = true;
        Unlock();
        return item;
    }
    idleStack.Add(own);
    Unlock();
    (void)own->wake.WaitOne();
    return item;
}

void ThreadPool::TakeRetiredLocked(List<SharedPtr<ThreadControlBlock>>& ended) {
    for (int i = 0; i < retiredSpares.Count(); ++i) {
        ended.Add(retiredSpares.ItemAt(i));
    }
    (void)retiredSpares.Clear();
}

ThreadPool::Blocking ThreadPool::BeginBlocking(const ThreadControlBlock& waiter, const void* owner) {
    List<SharedPtr<ThreadControlBlock>> ended;
    Lock();
    if (state != Started) {
        Unlock();
        return Blocking::NotCounted;
    }
    auto held = ownerWaits.end();
    if (owner != nullptr) {
        held = std::find_if(ownerWaits.begin(), ownerWaits.end(),
                            [owner](const OwnerWaits& entry) { return entry.owner == owner; });
        if (held != ownerWaits.end() && held->waits >= ownerWaitLimit) {
            if (!held->refusalLogged) {
                held->refusalLogged = true;
                LogPrint("%s: a client holds %d blocking waits, a further wait is refused", name.GetBuffer(),
                         held->waits);
            }
            Unlock();
            return Blocking::Refused;
        }
    }
    // As many workers free to run items as the pool has: one spare for each
    // worker in a blocking wait.
    const int standing = spares.Count() + reservedSpares;
    if (standing <= blockedWorkers && standing >= spareLimit) {
        if (!spareLimitLogged) {
            spareLimitLogged = true;
            LogPrint("%s: %d workers wait in blocking calls, no spare worker beyond %d is added",
                     name.GetBuffer(), blockedWorkers + 1, spareLimit);
        }
        // A client's wait never leaves the pool a worker short.
        if (owner != nullptr) {
            Unlock();
            return Blocking::Refused;
        }
    }
    ++blockedWorkers;
    if (owner != nullptr) {
        if (held == ownerWaits.end()) {
            ownerWaits.push_back(OwnerWaits{owner, 1, false});
        } else {
            ++held->waits;
        }
    }
    const bool addSpare = standing < blockedWorkers && standing < spareLimit;
    if (addSpare) {
        ++reservedSpares;
    }
    TakeRetiredLocked(ended);
    Unlock();
    JoinWorkers(ended);
    if (addSpare) {
        StartSpare(waiter.mask);
    }
    return Blocking::Counted;
}

void ThreadPool::StartSpare(uint64_t mask) {
    SharedPtr<ThreadControlBlock> spare = MakeShared<ThreadControlBlock>(priority, stackSize, name, mask, true);
    if (!spare) {
        RaiseConditionViolation("objInstanced() == true", thread_pool::PoolModule, __LINE__);
    }
    // Listed before its thread starts, so that a stop that comes meanwhile
    // asks it to end; a stop that came first leaves it unstarted.
    Lock();
    --reservedSpares;
    const bool listed = state == Started;
    if (listed) {
        spare->starting = true;
        spares.Add(spare);
    }
    Unlock();
    if (!listed) {
        return;
    }
    const int result = spare->thread.Start(executorDelegate, RawPtr(spare));
    Lock();
    spare->starting = false;
    const bool leftToStarter = spare->leftToStarter;
    if (result != ResultOk && !leftToStarter) {
        for (int i = 0; i < spares.Count(); ++i) {
            if (spares.ItemAt(i).Get() == spare.Get()) {
                (void)spares.RemoveAt(i);
                break;
            }
        }
    }
    Unlock();
    if (result != ResultOk) {
        LogPrint("%s: a spare worker failed to start (%d)", name.GetBuffer(), result);
    } else if (leftToStarter) {
        (void)spare->thread.Join();
    }
}

void ThreadPool::EndBlocking(const void* owner) {
    List<SharedPtr<ThreadControlBlock>> ended;
    Lock();
    --blockedWorkers;
    if (blockedWorkers == 0) {
        spareLimitLogged = false;
    }
    if (owner != nullptr) {
        const auto held = std::find_if(ownerWaits.begin(), ownerWaits.end(),
                                       [owner](const OwnerWaits& entry) { return entry.owner == owner; });
        if (held != ownerWaits.end() && --held->waits == 0) {
            (void)ownerWaits.erase(held);
        }
    }
    // A spare more than the waits is not needed: an idle one is woken to
    // linger and end (it then finds itself in excess), a busy one does so
    // when it next finds nothing to do.
    if (state == Started && spares.Count() > blockedWorkers) {
        for (int i = idleStack.Count() - 1; i >= 0; --i) {
            if (idleStack.ItemAt(i)->spare) {
                (void)idleStack.ItemAt(i)->wake.Release();
                (void)idleStack.RemoveAt(i);
                break;
            }
        }
    }
    TakeRetiredLocked(ended);
    Unlock();
    JoinWorkers(ended);
}

ThreadPool::BlockingWait::BlockingWait(const void* owner) : owner_(owner) {
    ThreadPool* pool = thread_pool::currentPool;
    if (pool == nullptr || thread_pool::blockingDepth++ > 0) {
        return;
    }
    outermost_ = true;
#if ZIDUD_WAIT_CHECKS
    mark_ = WaitCheck::Mark(nullptr);
#endif
    // Empty while the pool is being destroyed: nothing is counted then.
    SharedPtr<ThreadPool> held = SharedPtr<ThreadPool>::FromObject(pool);
    if (held) {
        switch (held->BeginBlocking(*static_cast<const ThreadControlBlock*>(thread_pool::currentWorker), owner)) {
            case Blocking::Counted:
                pool_ = std::move(held);
                break;
            case Blocking::Refused:
                refused_ = true;
                break;
            case Blocking::NotCounted:
                break;
        }
    }
}

ThreadPool::BlockingWait::~BlockingWait() {
    if (thread_pool::currentPool == nullptr) {
        return;
    }
    --thread_pool::blockingDepth;
    if (pool_) {
        pool_->EndBlocking(owner_);
    }
#if ZIDUD_WAIT_CHECKS
    if (outermost_) {
        (void)WaitCheck::Mark(mark_);
    }
#endif
}

void ThreadPool::Executor(const RawPtr& argument) {
    const SharedPtr<ThreadControlBlock> own = argument.ToSharedPtr<ThreadControlBlock>();
    if (!own) {
        RaiseConditionViolation("objInstanced() == true", thread_pool::PoolModule, __LINE__);
    }
    thread_pool::currentWorker = own.Get();
    thread_pool::currentPool = this;
#if ZIDUD_WAIT_CHECKS
    // The pool's name for the report, kept here: an item may release the pool.
    const std::string waitMark(name.GetBuffer());
#endif
    own->task.store(GOS_get_self_task(), std::memory_order_release);
    // Start holds the pool lock until the worker array is final.
    Lock();
    Unlock();
    // Read without locks, as the steal step reads the array.
    const auto othersExecuting = [this, &own] {
        for (int i = 0; i < controlBlocks.Count(); ++i) {
            const ThreadControlBlock* block = controlBlocks.ItemAt(i).Get();
            if (block != own.Get() && block->executing.load(std::memory_order_relaxed)) {
                return true;
            }
        }
        return false;
    };

    for (;;) {
        SharedPtr<ThreadPoolWorkItem> item;
        // An own queue that looks empty is not locked, so that the enqueuing
        // thread does not meet a worker on its lock for nothing; an item
        // added meanwhile is found under the pool lock before any sleep.
        if (!own->LooksIdleAndRunning()) {
            own->Lock();
            if (!FlexibleList::IsEmpty(own->localQueue)) {
                item = own->PopFrontLocked();
            } else if (!own->running) {
                // Nothing of the pool is touched from here on: the pool may
                // already be gone when its last reference was dropped here.
                own->Unlock();
                break;
            }
            own->Unlock();
        }
        if (!item) {
            item = Steal(own.Get());
        }
        // Work that comes in a stream usually arrives within a few yields:
        // looking again before going idle spares the pool lock, the sleep and
        // the enqueuer's post. The looks take no lock. While no other worker
        // runs an item, no stream is under way: a lone call's worker looks
        // only twice (enough for a thread it has just woken to queue its next
        // item), as more yields would hand the CPU round and delay the threads
        // that carry the reply.
        const int looks = item ? 0 : othersExecuting() ? thread_pool::IdleLooks : thread_pool::LoneLooks;
        for (int look = 0; !item && look < looks; ++look) {
            (void)sched_yield();
            if (!own->LooksIdleAndRunning()) {
                break;
            }
            item = Steal(own.Get());
        }
        // An item placed in the own queue meanwhile (or a stop) is taken at
        // the top under the own lock alone.
        if (!item && !own->LooksIdleAndRunning()) {
            continue;
        }
        bool retire = false;
        if (!item) {
            item = TakeOrSleep(own, retire);
        }
        // Nothing of the pool is touched from here on either: a retired
        // spare's block is another thread's to join.
        if (retire) {
            break;
        }
        if (item) {
            own->executing.store(true, std::memory_order_relaxed);
#if ZIDUD_WAIT_CHECKS
            // An item's waits that may last go through a blocking wait, or
            // the class library reports them.
            (void)WaitCheck::Mark(waitMark.c_str());
#endif
            item->Run();
#if ZIDUD_WAIT_CHECKS
            (void)WaitCheck::Mark(nullptr);
#endif
            own->executing.store(false, std::memory_order_relaxed);
        }
    }
    thread_pool::currentWorker = nullptr;
    thread_pool::currentPool = nullptr;
}

}  // namespace ORK710_NS
