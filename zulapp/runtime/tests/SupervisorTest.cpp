// Supervisor: device maps without the I/O factory, the finalization queue (order, wake
// protocol, draining stop, refused empty references, pushes racing a stop),
// the shared thread pools and the run order of the components that exist.
#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <mutex>
#include <thread>
#include <vector>

#include "Gos.h"
#include "RuntimeFakeDevices.h"
#include "Supervisor.hpp"
#include "ThreadPoolTestSupport.h"

namespace supervisor_test {

using namespace runtimetest;
using VivedOzuzoveDezezazudNs::IFinalizer;
using VivedOzuzoveDezezazudNs::WeakPtr;
using VivedOzuzoveDezezazudNs::Collections::List;

namespace {

// The first count CPUs the process was started on (fewer when it has fewer).
uint64_t FirstCpus(int count) {
    // Each turn moves the lowest set bit of rest into mask. rest & (~rest + 1) isolates that bit
    // and rest & (rest - 1) clears it: from 0b1100 the first turn takes 0b0100 and leaves 0b1000.
    // The loop also ends when rest runs out.
    uint64_t rest = GOS_get_process_cpu_mask();
    uint64_t mask = 0;
    for (int i = 0; i < count && rest != 0; ++i) {
        mask |= rest & (~rest + 1);
        rest &= rest - 1;
    }
    return mask;
}

// The lowest CPU the process may not use (0 when it may use all 64).
uint64_t OutsideCpu() {
    const uint64_t outside = ~GOS_get_process_cpu_mask();
    // The same lowest-bit step on the complement: a process mask of 0b1111 gives 0b10000. With all
    // 64 bits in use outside is 0, and the expression wraps to 0 as well, which callers test for.
    return outside & (~outside + 1);
}

// What the finalized objects saw: the order of Finalize calls and the
// threads they were finalized and destroyed on.
struct Recorder {
    // Guards the vectors below, which are written on the thread that finalizes or destroys an
    // object and read by the test. The two counters are atomic and need no lock.
    std::mutex mutex;
    std::vector<int> finalized;
    std::vector<pthread_t> finalizedOn;
    std::vector<pthread_t> destroyedOn;
    std::vector<int> destroyedIds;
    // Number of Finalize calls in progress. A call that finds it already above zero adds one to
    // overlaps, so overlaps staying 0 proves the calls never ran side by side.
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};

    // Takes the mutex itself, and std::mutex is not recursive, so a test must not call this while
    // it holds the lock.
    int FinalizedCount() {
        std::lock_guard<std::mutex> lock(mutex);
        return static_cast<int>(finalized.size());
    }
};

// Reports its own Finalize and destruction to a Recorder it holds by reference, so the Recorder
// has to outlive every object, including those still queued when the Supervisor goes away.
class Finalizable : public SafeObject, public virtual IFinalizer {
public:
    Finalizable(Recorder& recorder_, int id_, Gate* gate_ = nullptr) : recorder(recorder_), id(id_), gate(gate_) {}
    ~Finalizable() override {
        // Both vectors grow under one lock, so the same index in destroyedOn and destroyedIds
        // describes the same object.
        std::lock_guard<std::mutex> lock(recorder.mutex);
        recorder.destroyedOn.push_back(pthread_self());
        recorder.destroyedIds.push_back(id);
    }
    void Finalize() override {
        if (recorder.inside.fetch_add(1) != 0) {
            recorder.overlaps.fetch_add(1);
        }
        // Set before the wait at the gate, so that a test can tell the finalizing thread is held
        // inside this call.
        entered.store(true);
        if (gate != nullptr) {
            (void)gate->promise.Wait(kGenerousUs);
        }
        {
            // Taken only after the gate wait. Holding it across the wait would block
            // FinalizedCount and the destructors of other objects. An object therefore counts as
            // finalized only once it is past its gate.
            std::lock_guard<std::mutex> lock(recorder.mutex);
            recorder.finalized.push_back(id);
            recorder.finalizedOn.push_back(pthread_self());
        }
        recorder.inside.fetch_sub(1);
    }

    Recorder& recorder;
    int id;
    Gate* gate;
    std::atomic<bool> entered{false};
};

// Returned as a temporary, so a test that passes it straight to PushFinalization keeps no
// reference of its own.
SharedPtr<IFinalizer> NewFinalizable(Recorder& recorder, int id, Gate* gate = nullptr) {
    return MakeShared<Finalizable>(recorder, id, gate);
}

class SupervisorTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(EnsureRuntime()); }

    SharedPtr<Supervisor> NewSupervisor() {
        SharedPtr<Supervisor> supervisor = MakeShared<Supervisor>(context, CommandLineSettings{});
        // A non-fatal check, because the ASSERT macros return without a value and cannot be used
        // in a function that returns one.
        EXPECT_TRUE(supervisor);
        return supervisor;
    }

    // A fixture member, so it outlives the Supervisors that test bodies create with a reference to
    // it.
    FakeContext context;
};

TEST_F(SupervisorTest, WithoutTheDigitalIoFactoryTheDeviceMapsStayEmpty) {
    (void)context.Add<FakeInput>(HalNs::INPUT_1);
    (void)context.Add<FakeLed>(HalNs::LED_HMI_STATUS);
    // The input and the LED are in the context before the Supervisor is built, so the empty maps
    // are not a matter of late registration.
    SharedPtr<Supervisor> supervisor = NewSupervisor();
    ASSERT_TRUE(supervisor);
    EXPECT_TRUE(supervisor->inputs.empty());
    EXPECT_TRUE(supervisor->leds.empty());
    EXPECT_FALSE(supervisor->digitalIo);
    EXPECT_FALSE(supervisor->GetInput(HalNs::INPUT_1));
    EXPECT_TRUE(supervisor->timestamp);
    EXPECT_FALSE(supervisor->GetCurrentState());
}

TEST_F(SupervisorTest, ObjectsAreFinalizedInPushOrderOneAtATimeOnTheFinalizationThread) {
    Recorder recorder;
    SharedPtr<Supervisor> supervisor = NewSupervisor();
    // Ids 0 to 14 are pushed before the start and 15 to 29 after it, so the order check below also
    // covers the change from a stored queue to a running one.
    constexpr int Count = 30;
    // Pushed before the queue starts: kept until the thread runs.
    for (int i = 0; i < Count / 2; ++i) {
        EXPECT_EQ(supervisor->PushFinalization(NewFinalizable(recorder, i)), 0);
    }
    EXPECT_EQ(supervisor->FinalizationQueueLength(), Count / 2);
    ASSERT_TRUE(supervisor->StartFinalizationQueue());
    // A second start while the queue runs is refused.
    EXPECT_FALSE(supervisor->StartFinalizationQueue());
    for (int i = Count / 2; i < Count; ++i) {
        (void)supervisor->PushFinalization(NewFinalizable(recorder, i));
    }
    // The count reaches 30 inside the last Finalize, while that object still exists. The queue is
    // stopped before the destruction records are checked, as they must hold all 30 entries by
    // then.
    ASSERT_TRUE(Eventually([&] { return recorder.FinalizedCount() == Count; }));
    (void)supervisor->StopFinalizationQueue();

    std::lock_guard<std::mutex> lock(recorder.mutex);
    for (int i = 0; i < Count; ++i) {
        EXPECT_EQ(recorder.finalized[i], i);
    }
    EXPECT_EQ(recorder.overlaps.load(), 0);
    ASSERT_EQ(recorder.destroyedOn.size(), static_cast<size_t>(Count));
    for (int i = 0; i < Count; ++i) {
        EXPECT_FALSE(pthread_equal(recorder.finalizedOn[i], pthread_self()));
        // The queue held the last reference of the objects pushed before
        // the start; later ones die on whichever side lets go last.
        if (recorder.destroyedIds[i] < Count / 2) {
            // finalizedOn[0] stands for the finalization thread. destroyedOn is in order of
            // destruction, not of id, which is why the id is looked up at the same index.
            EXPECT_TRUE(pthread_equal(recorder.destroyedOn[i], recorder.finalizedOn[0]));
        }
    }
}

TEST_F(SupervisorTest, AnEmptyReferenceIsRefused) {
    SharedPtr<Supervisor> supervisor = NewSupervisor();
    // Refused with an error code and not queued, whether or not the queue has been started.
    EXPECT_EQ(supervisor->PushFinalization(SharedPtr<IFinalizer>()), VivedOzuzoveDezezazudNs::ResultBadArgument);
    EXPECT_EQ(supervisor->FinalizationQueueLength(), 0);
    ASSERT_TRUE(supervisor->StartFinalizationQueue());
    EXPECT_EQ(supervisor->PushFinalization(SharedPtr<IFinalizer>()), VivedOzuzoveDezezazudNs::ResultBadArgument);
    (void)supervisor->StopFinalizationQueue();
}

TEST_F(SupervisorTest, ABurstOfPushesWakesTheThreadOnce) {
    Recorder recorder;
    SharedPtr<Supervisor> supervisor = NewSupervisor();
    ASSERT_TRUE(supervisor->StartFinalizationQueue());
    // The thread must already be waiting before the counter is read, otherwise its own start-up
    // could blur how many wakes the burst causes.
    ASSERT_TRUE(Eventually([&] { return supervisor->IsFinalizationThreadWaiting(); }));
    const uint64_t before = supervisor->FinalizationWakeCount();

    // The woken thread needs the object lock before it looks at the queue:
    // holding it keeps the whole burst ahead of the thread.
    supervisor->Lock();
    for (int i = 0; i < 50; ++i) {
        (void)supervisor->PushFinalization(NewFinalizable(recorder, i));
    }
    supervisor->Unlock();
    ASSERT_TRUE(Eventually([&] { return recorder.FinalizedCount() == 50; }));
    // Fifty pushes, one wake: only the push that finds the thread waiting has to post.
    EXPECT_EQ(supervisor->FinalizationWakeCount(), before + 1);
    (void)supervisor->StopFinalizationQueue();
}

TEST_F(SupervisorTest, PushesWhileTheThreadIsBusyDoNotPost) {
    Recorder recorder;
    Gate gate;
    SharedPtr<Supervisor> supervisor = NewSupervisor();
    ASSERT_TRUE(supervisor->StartFinalizationQueue());
    SharedPtr<Finalizable> blocker = MakeShared<Finalizable>(recorder, 0, &gate);
    (void)supervisor->PushFinalization(blocker);
    // Once entered is set the thread is awake and held at the gate, so the pushes that follow meet
    // a busy thread.
    ASSERT_TRUE(Eventually([&] { return blocker->entered.load(); }));
    blocker.Reset();
    // Read after the blocker was entered, so a wake caused by pushing the blocker itself is
    // already included and does not disturb the comparison.
    const uint64_t before = supervisor->FinalizationWakeCount();
    for (int i = 1; i <= 10; ++i) {
        (void)supervisor->PushFinalization(NewFinalizable(recorder, i));
    }
    EXPECT_EQ(supervisor->FinalizationWakeCount(), before);
    gate.Open();
    ASSERT_TRUE(Eventually([&] { return recorder.FinalizedCount() == 11; }));
    // Still unchanged after the gate opens: the thread goes on to the ten queued objects by
    // itself, without a post. The 11 finalized are the blocker and those ten.
    EXPECT_EQ(supervisor->FinalizationWakeCount(), before);
    (void)supervisor->StopFinalizationQueue();
}

TEST_F(SupervisorTest, StopFinalizesEverythingQueuedBeforeItReturns) {
    Recorder recorder;
    Gate gate;
    SharedPtr<Supervisor> supervisor = NewSupervisor();
    // An arbitrary value that the stop is expected to hand back as its result.
    supervisor->returnValue = 7;
    SharedPtr<Finalizable> blocker = MakeShared<Finalizable>(recorder, 0, &gate);
    (void)supervisor->PushFinalization(blocker);
    for (int i = 1; i <= 20; ++i) {
        (void)supervisor->PushFinalization(NewFinalizable(recorder, i));
    }
    ASSERT_TRUE(supervisor->StartFinalizationQueue());
    ASSERT_TRUE(Eventually([&] { return blocker->entered.load(); }));
    blocker.Reset();

    // The value -1 means that the stop has not returned yet; it cannot be confused with the 7 set
    // above.
    std::atomic<int32_t> stopResult{-1};
    std::thread stopper([&] { stopResult.store(supervisor->StopFinalizationQueue()); });
    // The gate is still closed here, so the stop has begun but cannot finish. Opening the gate
    // earlier could let it complete before the Stopping state was seen.
    ASSERT_TRUE(Eventually([&] { return supervisor->GetRunState() == Supervisor::Stopping; }));
    EXPECT_EQ(stopResult.load(), -1);
    gate.Open();
    stopper.join();
    EXPECT_EQ(stopResult.load(), 7);
    // The blocker and the 20 objects behind it, all finalized by the time the stop returned.
    EXPECT_EQ(recorder.FinalizedCount(), 21);
    EXPECT_EQ(supervisor->FinalizationQueueLength(), 0);
}

TEST_F(SupervisorTest, StopWhileWaitingEndsTheThreadAndLaterPushesStayUnfinalized) {
    Recorder recorder;
    {
        // The inner scope destroys the Supervisor before the Recorder is examined. The object left
        // in the queue writes to the Recorder as it dies.
        SharedPtr<Supervisor> supervisor = NewSupervisor();
        ASSERT_TRUE(supervisor->StartFinalizationQueue());
        ASSERT_TRUE(Eventually([&] { return supervisor->IsFinalizationThreadWaiting(); }));
        (void)supervisor->StopFinalizationQueue();
        EXPECT_EQ(recorder.FinalizedCount(), 0);
        (void)supervisor->PushFinalization(NewFinalizable(recorder, 1));
        EXPECT_EQ(supervisor->FinalizationQueueLength(), 1);
    }
    // Released with the Supervisor, without Finalize.
    EXPECT_EQ(recorder.FinalizedCount(), 0);
    std::lock_guard<std::mutex> lock(recorder.mutex);
    // The one object pushed after the stop was destroyed though never finalized, so nothing leaks.
    EXPECT_EQ(recorder.destroyedOn.size(), 1u);
}

TEST_F(SupervisorTest, PushesRacingAStopAreEachFinalizedOrKept) {
    Recorder recorder;
    constexpr int Pushers = 4;
    constexpr int PerPusher = 150;
    int kept = 0;
    {
        SharedPtr<Supervisor> supervisor = NewSupervisor();
        ASSERT_TRUE(supervisor->StartFinalizationQueue());
        std::atomic<int> running{0};
        std::vector<std::thread> pushers;
        for (int p = 0; p < Pushers; ++p) {
            // p is captured by value because the loop changes it while the threads start. The ids
            // do not collide: pusher 3 ends at 3 * 150 + 149 = 599.
            pushers.emplace_back([&, p] {
                running.fetch_add(1);
                for (int i = 0; i < PerPusher; ++i) {
                    (void)supervisor->PushFinalization(NewFinalizable(recorder, p * PerPusher + i));
                }
            });
        }
        // Waits until every pusher has begun and the queue has finalized something, so that the
        // stop falls among the pushes as far as timing allows.
        ASSERT_TRUE(Eventually([&] { return running.load() == Pushers && recorder.FinalizedCount() > 0; }));
        (void)supervisor->StopFinalizationQueue();
        for (std::thread& t : pushers) {
            t.join();
        }
        // Read only after the joins, since pushers may go on adding objects after the stop has
        // returned, and before the Supervisor releases what is left.
        kept = supervisor->FinalizationQueueLength();
    }
    // Each of the 600 objects is either finalized or still queued. A smaller sum would mean that
    // one slipped between the thread's last look at the queue and its end.
    EXPECT_EQ(recorder.FinalizedCount() + kept, Pushers * PerPusher);
    EXPECT_EQ(recorder.overlaps.load(), 0);
}

TEST_F(SupervisorTest, ASupervisorDroppedWithItsQueueRunningDrainsItFirst) {
    Recorder recorder;
    SharedPtr<Supervisor> supervisor = NewSupervisor();
    ASSERT_TRUE(supervisor->StartFinalizationQueue());
    for (int i = 0; i < 10; ++i) {
        (void)supervisor->PushFinalization(NewFinalizable(recorder, i));
    }
    // Drops the only reference, so the destructor runs here and has to finish all ten objects
    // before the check that follows.
    supervisor.Reset();
    EXPECT_EQ(recorder.FinalizedCount(), 10);
}

TEST_F(SupervisorTest, PoolsAreSharedPerPriorityAndMaskAndRecreatedAfterRelease) {
    SharedPtr<Supervisor> supervisor = NewSupervisor();
    const uint32_t priority = static_cast<uint32_t>(NormalPriority());
    // Masks within the CPUs the process was started on; c also names one
    // outside them, which gets no worker.
    const uint64_t two = FirstCpus(2);
    // The outside CPU also keeps this key apart from two: in a process limited to two CPUs,
    // FirstCpus(2) and FirstCpus(4) are the same mask.
    const uint64_t four = FirstCpus(4) | OutsideCpu();
    SharedPtr<ThreadPool> a = supervisor->GetSharedThreadPool(priority, two);
    SharedPtr<ThreadPool> b = supervisor->GetSharedThreadPool(priority, two);
    SharedPtr<ThreadPool> c = supervisor->GetSharedThreadPool(priority, four);
    ASSERT_TRUE(a);
    ASSERT_TRUE(c);
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a == c);
    EXPECT_TRUE(a->IsStarted());
    // One worker per CPU, and two at least.
    EXPECT_EQ(a->GetThreadCount(), 2u);
    // Only usable CPUs are counted: four of them plus the outside one give 4 workers, while a
    // single usable CPU still gives 2.
    EXPECT_EQ(c->GetThreadCount(), std::max<uint64_t>(2, static_cast<uint64_t>(std::popcount(FirstCpus(4)))));
    // The pool reports the mask as requested, including the CPU that got no worker.
    EXPECT_EQ(c->GetCpuMask(), four);
    EXPECT_EQ(static_cast<uint32_t>(c->GetPriority()), priority);
    EXPECT_STREQ(c->GetName().GetBuffer(), "SharedThreadPool");
    // Another priority, same mask: another pool.
    SharedPtr<ThreadPool> d = supervisor->GetSharedThreadPool(priority - 1, two);
    ASSERT_TRUE(d);
    EXPECT_FALSE(a == d);

    // The Supervisor does not keep a pool alive.
    WeakPtr<ThreadPool> old(a);
    // a and b are the only strong references to this pool; c and d belong to other keys. After
    // both resets the weak reference must be dead, and the next request has to build and start a
    // new pool.
    a.Reset();
    b.Reset();
    EXPECT_FALSE(old.IsAlive());
    SharedPtr<ThreadPool> again = supervisor->GetSharedThreadPool(priority, two);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->IsStarted());
    EXPECT_TRUE(again == supervisor->GetSharedThreadPool(priority, two));
}

// A pool of one CPU has a second worker: an item that waits for another
// queued behind it on the same pool (a service call waiting for its set-up)
// does not wait forever.
TEST_F(SupervisorTest, AnItemWaitingForOneQueuedBehindItOnItsPoolIsNotLeftWaiting) {
    SharedPtr<Supervisor> supervisor = NewSupervisor();
    const SharedPtr<ThreadPool> pool =
        supervisor->GetSharedThreadPool(static_cast<uint32_t>(NormalPriority()), FirstCpus(1));
    ASSERT_TRUE(pool);
    WorkKinds kinds;
    const SharedPtr<ConcreteThreadPoolWorkItem> waiting = MakeShared<ConcreteThreadPoolWorkItem>(&kinds.blocking.function);
    const SharedPtr<ConcreteThreadPoolWorkItem> queued = MakeShared<ConcreteThreadPoolWorkItem>(&kinds.plain.function);
    uint64_t enqueued = 0;
    ASSERT_TRUE(pool->Enqueue(waiting, enqueued));
    // The blocking item must occupy a worker before the second one is enqueued, otherwise the
    // second might run first and prove nothing.
    ASSERT_TRUE(Eventually([&] { return kinds.blocking.started.load() == 1; }));
    ASSERT_TRUE(pool->Enqueue(queued, enqueued));
    // Within half the time the waiting item waits at its gate.
    EXPECT_EQ(queued->Wait(kGenerousUs / 2), PromiseWaitResult::Resolved)
        << "the item queued behind a waiting one did not run";
    kinds.gate.Open();
    // Both items were built from functions inside kinds, which is destroyed before pool, so both
    // have to finish before the test body ends.
    EXPECT_EQ(waiting->Wait(kGenerousUs), PromiseWaitResult::Resolved);
    EXPECT_EQ(kinds.blocking.finished.load(), 1) << "the waiting item saw its gate open";
}

// Worker i of a pinned pool runs on the i-th of the mask's CPUs that the
// process may use; with fewer of them than workers, each runs on them all.
TEST(PinnedWorkerMask, OneCpuEachWhileTheyLast) {
    const uint64_t first = FirstCpus(1);
    // Zero when the process has a single CPU. With a process mask of 0b0110, first is 0b0010 and
    // second is 0b0100.
    const uint64_t second = FirstCpus(2) & ~first;
    // The added outside CPU must never show up in a worker's mask.
    const uint64_t mask = FirstCpus(2) | OutsideCpu();
    if (second != 0) {
        EXPECT_EQ(ThreadPool::PinnedWorkerMask(mask, 0, 2), first);
        EXPECT_EQ(ThreadPool::PinnedWorkerMask(mask, 1, 2), second);
    }
    EXPECT_EQ(ThreadPool::PinnedWorkerMask(mask, 0, 1), first);
    // Three workers for at most two usable CPUs: even worker 2, which has no CPU of its own, gets
    // all the usable ones.
    EXPECT_EQ(ThreadPool::PinnedWorkerMask(mask, 2, 3), FirstCpus(2));
    // 65 workers always outnumber the CPUs of a 64-bit mask, so the result is the full mask cut
    // down to what the process may use.
    EXPECT_EQ(ThreadPool::PinnedWorkerMask(UINT64_MAX, 0, 65), GOS_get_process_cpu_mask());
}

// No mask, or one with none of the process's CPUs: no pool, rather than
// workers that run elsewhere or none at all.
TEST_F(SupervisorTest, AMaskWithoutAnyCpuIsRefused) {
    SharedPtr<Supervisor> supervisor = NewSupervisor();
    EXPECT_FALSE(supervisor->GetSharedThreadPool(static_cast<uint32_t>(NormalPriority()), 0));
    // When the process has all 64 CPUs there is no outside one, and the call would only repeat the
    // zero mask above.
    if (OutsideCpu() != 0) {
        EXPECT_FALSE(supervisor->GetSharedThreadPool(static_cast<uint32_t>(NormalPriority()), OutsideCpu()));
    }
}

TEST_F(SupervisorTest, ConcurrentRequestsForOneKeyGetOnePool) {
    SharedPtr<Supervisor> supervisor = NewSupervisor();
    const uint32_t priority = static_cast<uint32_t>(NormalPriority());
    // Each thread writes its own slot, and the slots are read after the joins. They also keep the
    // pool alive: the Supervisor does not, so a dropped result could lead to a second pool for the
    // same key.
    SharedPtr<ThreadPool> got[4];
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&, i] { got[i] = supervisor->GetSharedThreadPool(priority, FirstCpus(1)); });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    for (int i = 1; i < 4; ++i) {
        EXPECT_TRUE(got[0] == got[i]);
    }
}

TEST_F(SupervisorTest, ShutdownStopsOnlyThePoolsStillHeld) {
    SharedPtr<Supervisor> supervisor = NewSupervisor();
    const uint32_t priority = static_cast<uint32_t>(NormalPriority());
    SharedPtr<ThreadPool> held = supervisor->GetSharedThreadPool(priority, FirstCpus(1));
    // Any mask other than FirstCpus(1) will do. Without an outside CPU the process has all 64, so
    // FirstCpus(2) is certain to differ.
    const uint64_t other = OutsideCpu() != 0 ? FirstCpus(1) | OutsideCpu() : FirstCpus(2);
    // The strong reference is a temporary that dies at the end of this statement, leaving only the
    // weak one.
    WeakPtr<ThreadPool> released(supervisor->GetSharedThreadPool(priority, other));
    EXPECT_FALSE(released.IsAlive());

    List<SharedPtr<ThreadPool>> stopping;
    // Shutdown has two steps: this one asks the live pools to stop and lists them, and
    // JoinSharedThreadPools waits for them and empties the list. In between, a pool is in
    // Stopping.
    supervisor->StopSharedThreadPools(stopping);
    ASSERT_EQ(stopping.Count(), 1);
    EXPECT_TRUE(stopping.ItemAt(0) == held);
    EXPECT_EQ(held->GetPoolState(), ThreadPool::Stopping);
    Supervisor::JoinSharedThreadPools(stopping);
    EXPECT_EQ(held->GetPoolState(), ThreadPool::Stopped);
    EXPECT_EQ(stopping.Count(), 0);
}

class StartedCounter {
public:
    void On(Supervisor&) { calls.fetch_add(1); }
    // Atomic because the event is raised during Run on one thread while the test reads the count
    // on another.
    std::atomic<int> calls{0};
    ZIDUD_INSTANCE_DELEGATE(StartedCounter, 1, handler, On, Supervisor&);
};

TEST_F(SupervisorTest, RunStartsWhatExistsWaitsForTheStopRequestAndStopsIt) {
    (void)context.Add<FakeInput>(HalNs::INPUT_1);
    (void)context.Add<FakeOutput>(HalNs::OUTPUT_1);
    (void)context.Add<FakeLed>(HalNs::LED_HMI_READY);
    (void)context.Add<FakeBeeper>(HalNs::BEEPER_INTERNAL);
    SharedPtr<Supervisor> supervisor = NewSupervisor();
    supervisor->returnValue = 3;
    StartedCounter counter;
    supervisor->started.Subscribe(counter.handler);
    Recorder recorder;

    int32_t result = -1;
    // Run blocks until a stop is requested, so it needs its own thread. result is read only after
    // the join.
    std::thread runner([&] { EXPECT_TRUE(supervisor->Run(result)); });
    ASSERT_TRUE(Eventually([&] { return supervisor->GetRunState() == Supervisor::Running; }));
    // Holds only if the started event is raised before Running becomes visible to other threads.
    EXPECT_EQ(counter.calls.load(), 1);
    // The test keeps this reference past the end of Run, so the pool is still alive at shutdown
    // and its final state can be checked.
    SharedPtr<ThreadPool> pool = supervisor->GetSharedThreadPool(static_cast<uint32_t>(NormalPriority()), FirstCpus(1));
    (void)supervisor->PushFinalization(NewFinalizable(recorder, 1));

    supervisor->RequestStop();
    runner.join();
    EXPECT_EQ(result, 3);
    EXPECT_EQ(supervisor->GetRunState(), Supervisor::Idle);
    // The object was pushed just before the stop request, so this shows that Run drains the queue
    // on its way out.
    EXPECT_EQ(recorder.FinalizedCount(), 1);
    EXPECT_EQ(pool->GetPoolState(), ThreadPool::Stopped);
    // counter is destroyed before supervisor, so its handler must be taken off the event first.
    supervisor->started.Unsubscribe(counter.handler);
}

// The storage's running state: current from the start of Run, started
// after the components, stopped first. One whose job cannot start leaves
// the program running.
class RefusingState : public SafeObject, public IDeviceState {
public:
    bool IsStarted() override { return false; }
    bool Start() override {
        // Counted although it fails, so the test can see that Run tries the start once and does
        // not repeat it.
        ++starts;
        return false;
    }
    bool Stop() override {
        ++stops;
        return false;
    }
    String GetName() override { return String("Running"); }
    std::atomic<int> starts{0};
    std::atomic<int> stops{0};
};

TEST_F(SupervisorTest, TheRunningStateIsCurrentAndItsFailedStartDoesNotEndRun) {
    SharedPtr<Supervisor> supervisor = NewSupervisor();
    SharedPtr<RefusingState> state = MakeShared<RefusingState>();
    // Has to be set before Run, which takes its first current state from here.
    supervisor->runningState = state;
    int32_t result = -1;
    std::thread runner([&] { EXPECT_TRUE(supervisor->Run(result)); });
    ASSERT_TRUE(Eventually([&] { return supervisor->GetRunState() == Supervisor::Running; }));
    EXPECT_EQ(supervisor->GetCurrentState().Get(), static_cast<IDeviceState*>(state.Get()));
    EXPECT_EQ(state->starts.load(), 1);
    supervisor->RequestStop();
    runner.join();
    // Stop is called once even though Start failed and IsStarted answers false, and its own false
    // result does not change what Run returns.
    EXPECT_EQ(state->stops.load(), 1);
}

// The terminate signal's handler may interrupt a thread that holds the
// object lock: the stop request must not wait for it. A request made before
// Run lets Run stop right after "Started"; a second one does no harm.
TEST_F(SupervisorTest, StopRequestTakesNoLock) {
    SharedPtr<Supervisor> supervisor = NewSupervisor();
    supervisor->Lock();
    std::atomic<bool> returned{false};
    // The requests need a second thread: the one holding the lock might be let through, which
    // would hide a RequestStop that takes it.
    std::thread requester([&] {
        supervisor->RequestStop();
        supervisor->RequestStop();
        returned = true;
    });
    // Not a fatal check: returning here would leave the lock held and destroy a thread that was
    // not joined, which ends the process.
    EXPECT_TRUE(Eventually([&] { return returned.load(); }));
    supervisor->Unlock();
    requester.join();

    int32_t result = -1;
    // Runs on the test's own thread, as the earlier request has to make it return; a lost request
    // would leave it waiting.
    EXPECT_TRUE(supervisor->Run(result));
    EXPECT_EQ(supervisor->GetRunState(), Supervisor::Idle);
}

}  // namespace

}  // namespace supervisor_test
