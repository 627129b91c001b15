// ThreadPool: runs work items on a fixed set of workers. Every worker owns a
// local queue; a new item goes to the worker that went idle most recently,
// or, when none is idle, to one chosen by a Park-Miller step. A worker whose
// queue is empty steals the front item of another queue before it sleeps on
// the pool's one counting semaphore. A worker held in a blocking wait (a
// client's Finalize or Stop, marked by BlockingWait) has a spare worker take
// its place for as long as it waits, up to the pool's spare limit; a client
// (the owner of a wait) holds at most a few such waits at once, so that one
// client cannot take every spare.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "IActiveComponent.hpp"
#include "ThreadPoolWorkItem.hpp"
#include "ZIDUD.Collections.List.hpp"
#include "ZIDUD.Delegate.hpp"
#include "ZIDUD.String.hpp"
#include "ZIDUD.ThreadSafety.hpp"
#include "ZIDUD.Threading.hpp"

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::RawPtr;
using VivedOzuzoveDezezazudNs::ReferenceCounter;
using VivedOzuzoveDezezazudNs::SafeObject;
using VivedOzuzoveDezezazudNs::String;

class ThreadPool : public SafeObject, public IActiveComponent {
public:
    class ThreadControlBlock;

    enum PoolState : int32_t {
        Started = 0,
        Stopping = 1,
        Stopped = 2,
    };

    static constexpr int WorkerStackSize = 0x20000;
    // The spare workers a pool runs at most at once, by default. A spare
    // stands in for a worker held in a blocking wait; the waits come from
    // clients' calls, and one connection may have 64 calls in flight. 64
    // spare stacks reserve 8 MiB of address space, little of it touched.
    static constexpr int DefaultSpareLimit = 64;
    // The blocking waits one owner (a client's session) holds at once, by
    // default: a client waits for its one pending item, a few calls at once
    // at most, and no client may take the spares every other client needs.
    static constexpr int DefaultOwnerWaitLimit = 8;
    // How long an idle spare stays once the waits it stood in for are over,
    // by default, so that a client polling its Finalize with a short time-out
    // does not cost a thread's start and join per call.
    static constexpr long DefaultSpareLingerUs = 1'000'000;

    class BlockingWait;

    // waitFor(timeoutUs), a promise's wait, as a blocking wait of the
    // calling worker. waitFor(0) is asked first: a wait of no time, or one
    // whose promise has settled already, adds no spare. The wait of an owner
    // (a client's configuration interface; null for a wait that must be
    // made, as a session's stop) that already holds its limit of waits, or for
    // which no spare can stand in, is not made: it answers Cancelled at once,
    // as a wait its token ended, and the pool logs it.
    template <class WaitFor>
    static VivedOzuzoveDezezazudNs::PromiseWaitResult WaitBlocking(long timeoutUs, const void* owner, WaitFor waitFor);

    // A thread count of 0 is a broken contract (the idle semaphore needs a
    // maximum above its initial count).
    ThreadPool(uint64_t threadCount, int priority, const String& name, uint64_t cpuMask);
    ~ThreadPool() override;
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    bool IsStarted() override;
    // Creates and starts the workers; false when the pool is not stopped or
    // no worker could be started (each failure is logged).
    bool Start() override;
    // RequestStop, then JoinThreads; false when the pool was not started.
    bool Stop() override;
    // First half of a stop: every worker ends once its own queue is empty;
    // the state becomes stopping whatever it was.
    void RequestStop();
    // Second half: waits for the workers and releases them.
    void JoinThreads();

    // Queues an item that has never been queued; the enqueue time is written
    // even when the item is refused. The item may be held under any work
    // item type: the queue's reference is taken on the caller's counter, with
    // no temporary reference of the base type around the call.
    template <class Item, class = std::enable_if_t<std::is_convertible_v<Item*, ThreadPoolWorkItem*>>>
    bool Enqueue(const SharedPtr<Item>& item, uint64_t& enqueueTime) {
        return EnqueueCounted(item.Get(), item.GetCounter(), enqueueTime);
    }
    template <class Item, class = std::enable_if_t<std::is_convertible_v<Item*, ThreadPoolWorkItem*>>>
    bool TryEnqueue(const SharedPtr<Item>& item) {
        uint64_t enqueueTime = 0;
        return Enqueue(item, enqueueTime);
    }

    // Queues every item of [first, last) or none. Each record designates a
    // work item (by reference or pointer) that is part of owner; the pool
    // refers to the items through the owner's reference count.
    // Ranges of up to SmallRange items are collected on the stack, so that
    // queuing them allocates nothing.
    template <class Iterator, class Owner>
    bool EnqueueRange(Iterator first, Iterator last, const SharedPtr<Owner>& owner, uint64_t& enqueueTime) {
        ThreadPoolWorkItem* small[SmallRange];
        int count = 0;
        for (Iterator it = first; it != last && count <= SmallRange; ++it) {
            if (count < SmallRange) {
                small[count] = ItemOf(*it);
            }
            ++count;
        }
        if (count <= SmallRange) {
            return EnqueueRange(small, count, owner.GetCounter(), enqueueTime);
        }
        VivedOzuzoveDezezazudNs::Collections::List<ThreadPoolWorkItem*> items;
        for (Iterator it = first; it != last; ++it) {
            items.Add(ItemOf(*it));
        }
        return EnqueueRange(items, owner.GetCounter(), enqueueTime);
    }
    bool EnqueueRange(const VivedOzuzoveDezezazudNs::Collections::List<ThreadPoolWorkItem*>& items,
                      ReferenceCounter* owner, uint64_t& enqueueTime);
    bool EnqueueRange(ThreadPoolWorkItem* const* items, int count, ReferenceCounter* owner, uint64_t& enqueueTime);
    static constexpr int SmallRange = 8;

    // Takes a queued item out of the queue that holds it; false when no
    // queue holds it (taken by a worker, finished, or never queued here).
    bool TryRemove(ThreadPoolWorkItem& item);

    // Whether task is the task of one of the pool's running workers.
    bool IsWorkerTask(GosTaskHandle task);

    // True when item waits in the local queue of the worker that calls this:
    // it cannot run before the caller's own item has returned.
    static bool IsQueuedOnCallingWorker(const ThreadPoolWorkItem& item) noexcept;

    uint64_t GetThreadCount() const noexcept { return threadCount; }
    int GetPriority() const noexcept { return priority; }
    uint64_t GetCpuMask() const noexcept { return cpuMask; }
    // Before Start: worker i runs on the i-th CPU of the mask, within the
    // CPUs the process was started on (when they are fewer than the workers,
    // every worker runs on all of them).
    void PinWorkersToCpus() noexcept { pinWorkers = true; }
    // The CPUs of worker i of count, pinned as above.
    static uint64_t PinnedWorkerMask(uint64_t cpuMask, uint64_t worker, uint64_t count) noexcept;
    const String& GetName() const noexcept { return name; }
    PoolState GetPoolState();
    // Items waiting in the local queue of one worker (diagnostics).
    int GetQueuedCount(int worker);
    // Before Start: the most spare workers at once (0: none); a wait beyond
    // them is refused when it has an owner, and otherwise leaves the pool a
    // worker short until a wait ends; the pool logs it once while waits last.
    void LimitSpareWorkers(int limit) noexcept { spareLimit = limit > 0 ? limit : 0; }
    // Before Start: the blocking waits one owner holds at once (at least 1).
    void LimitOwnerWaits(int limit) noexcept { ownerWaitLimit = limit > 1 ? limit : 1; }
    // Before Start: how long an idle spare no wait needs stays (0: it ends
    // at once).
    void LingerSpares(long lingerUs) noexcept { spareLingerUs = lingerUs > 0 ? lingerUs : 0; }
    // Spare workers running now, spares that ended and are not joined yet,
    // workers in blocking waits, and workers asleep for want of items, spares
    // included (diagnostics).
    int SpareWorkerCount();
    int RetiredSpareCount();
    int BlockedWorkerCount();
    int IdleWorkerCount();

    // Workers whose pool was released on the worker itself and that no
    // other thread has joined yet (diagnostics).
    static int OrphanedWorkerCount();

    // Fired once per accepted item after every lock is released.
    Delegate1<ThreadPoolWorkItem&> enqueuedDelegate;

private:
    static ThreadPoolWorkItem* ItemOf(ThreadPoolWorkItem& item) noexcept { return &item; }
    static ThreadPoolWorkItem* ItemOf(ThreadPoolWorkItem* item) noexcept { return item; }
    template <class T>
    static ThreadPoolWorkItem* ItemOf(const SharedPtr<T>& item) noexcept {
        return item.Get();
    }

    // Enqueue of the item owned through counter (both null for an empty
    // reference).
    bool EnqueueCounted(ThreadPoolWorkItem* item, ReferenceCounter* counter, uint64_t& enqueueTime);
    // The all-or-none queuing of count items, item i being items.Get(i).
    template <class Items>
    bool EnqueueItems(const Items& items, int count, ReferenceCounter* owner, uint64_t& enqueueTime);
    void RequestStopLocked() ZIDUD_REQUIRES(this);
    static void Orphan(const SharedPtr<ThreadControlBlock>& block);
    static void JoinOrphans();
    // Joins each block's thread, or leaves it to another thread when it is
    // the calling worker's own.
    static void JoinWorkers(VivedOzuzoveDezezazudNs::Collections::List<SharedPtr<ThreadControlBlock>>& blocks);
    void Executor(const RawPtr& argument);
    SharedPtr<ThreadPoolWorkItem> Steal(ThreadControlBlock* own);
    // The pool-lock half of a worker's search: its own queue and a steal
    // again under the pool lock, else it registers as idle and sleeps until
    // posted (empty result then, as when the pool is not started). A spare
    // with nothing to do while more spares run than workers wait is retired
    // instead (retire set, empty result).
    SharedPtr<ThreadPoolWorkItem> TakeOrSleep(const SharedPtr<ThreadControlBlock>& own, bool& retire);
    // The post owed to an idle-stack entry taken out. A spare sleeps on its
    // own semaphore and is posted here; the shared semaphore's posts are
    // counted in shared, for the caller to give once the locks are free.
    static void WakeIdle(const SharedPtr<ThreadControlBlock>& entry, int& shared);
    // The two ends of a blocking wait of the worker waiter for owner (null:
    // none). Begin answers NotCounted when the pool is not started (End is
    // then not called), Refused when the wait must not be made.
    enum class Blocking { NotCounted, Counted, Refused };
    Blocking BeginBlocking(const ThreadControlBlock& waiter, const void* owner);
    void EndBlocking(const void* owner);
    // Starts a spare on the CPUs of mask, outside the pool lock: the thread's
    // start waits until the thread runs, which may be on the waiter's CPU.
    void StartSpare(uint64_t mask);
    // Pool lock held: the spares that ended, for the caller to join.
    void TakeRetiredLocked(VivedOzuzoveDezezazudNs::Collections::List<SharedPtr<ThreadControlBlock>>& ended)
        ZIDUD_REQUIRES(this);
    int NextPlacement();
    // Item and pool locks held: marks the item queued by this pool. The
    // item's lock is one of a set taken together (LockItems), which the
    // analysis does not follow.
    void Accept(ThreadPoolWorkItem& item, uint64_t enqueueTime, SharedPtr<ThreadPool> self)
        ZIDUD_NO_THREAD_SAFETY_ANALYSIS;

    PoolState state ZIDUD_GUARDED_BY(this) = Stopped;
    // Serialises Start and the join of the workers.
    VivedOzuzoveDezezazudNs::Threading::Mutex startStopMutex;
    // Changed with startStopMutex and the pool lock held; the workers read it without a lock
    // until they end, and it is emptied only once they have been joined.
    VivedOzuzoveDezezazudNs::Collections::List<SharedPtr<ThreadControlBlock>> controlBlocks;
    VivedOzuzoveDezezazudNs::Threading::Semaphore idleSemaphore;
    VivedOzuzoveDezezazudNs::Collections::List<SharedPtr<ThreadControlBlock>> idleStack ZIDUD_GUARDED_BY(this);
    std::atomic<uint64_t> seed{1};
    ZIDUD_INSTANCE_DELEGATE(ThreadPool, 1, executorDelegate, Executor, RawPtr const&);
    int priority;
    int stackSize = WorkerStackSize;
    uint64_t threadCount;
    String name;
    uint64_t cpuMask;
    bool pinWorkers = false;
    // Spares: the running ones (with those being started), those that ended
    // and are not joined yet, the spares decided on and not yet listed, the
    // workers in blocking waits, and whether the limit's line was logged
    // since waits began. Under the pool lock.
    VivedOzuzoveDezezazudNs::Collections::List<SharedPtr<ThreadControlBlock>> spares ZIDUD_GUARDED_BY(this);
    VivedOzuzoveDezezazudNs::Collections::List<SharedPtr<ThreadControlBlock>> retiredSpares ZIDUD_GUARDED_BY(this);
    int reservedSpares ZIDUD_GUARDED_BY(this) = 0;
    int blockedWorkers ZIDUD_GUARDED_BY(this) = 0;
    bool spareLimitLogged ZIDUD_GUARDED_BY(this) = false;
    // The owners with blocking waits, and whether a refusal was logged since
    // the owner's waits began. Under the pool lock.
    struct OwnerWaits {
        const void* owner;
        int waits;
        bool refusalLogged;
    };
    std::vector<OwnerWaits> ownerWaits ZIDUD_GUARDED_BY(this);
    // Set before Start only.
    int spareLimit = DefaultSpareLimit;
    int ownerWaitLimit = DefaultOwnerWaitLimit;
    long spareLingerUs = DefaultSpareLingerUs;
};

// Held by a pool worker for a wait that may last (a client's Finalize, a
// stop): while fewer of the pool's workers are free than it has, the pool
// adds a spare worker (its name and priority, the waiting worker's CPUs), up
// to its spare limit; the items queued behind the waiter go to the others,
// and a spare ends once it has nothing to do and the waits it stood in for
// are over. A wait of an owner beyond its limit, or one no spare can stand
// in for, is refused: the holder must then not wait. On a thread that is no
// pool's worker, and inside another one, it does nothing.
class ThreadPool::BlockingWait {
public:
    explicit BlockingWait(const void* owner);
    ~BlockingWait();
    BlockingWait(const BlockingWait&) = delete;
    BlockingWait& operator=(const BlockingWait&) = delete;

    bool Refused() const noexcept { return refused_; }

private:
    // The pool that counts this wait; empty when none does.
    SharedPtr<ThreadPool> pool_;
    const void* owner_;
    bool refused_ = false;
    // The outermost wait on a pool worker, which lifts the worker's wait
    // check mark (kept here) for its time.
    bool outermost_ = false;
    const char* mark_ = nullptr;
};

template <class WaitFor>
VivedOzuzoveDezezazudNs::PromiseWaitResult ThreadPool::WaitBlocking(long timeoutUs, const void* owner,
                                                                    WaitFor waitFor) {
    const VivedOzuzoveDezezazudNs::PromiseWaitResult now = waitFor(0L);
    if (timeoutUs == 0 || now != VivedOzuzoveDezezazudNs::PromiseWaitResult::TimeOut) {
        return now;
    }
    const BlockingWait blocking(owner);
    if (blocking.Refused()) {
        return VivedOzuzoveDezezazudNs::PromiseWaitResult::Cancelled;
    }
    return waitFor(timeoutUs);
}

}  // namespace ORK710_NS
