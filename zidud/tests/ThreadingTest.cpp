// Mutex, Semaphore, Notifier, ring links and Thread.
#include <gtest/gtest.h>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "GosSeams.h"
#include "TimingTestSupport.h"
#include "ZIDUD.FlexibleList.hpp"
#include "ZIDUD.Threading.hpp"

namespace threading_test {

using namespace VivedOzuzoveDezezazudNs;
using namespace VivedOzuzoveDezezazudNs::Threading;

namespace {

// gtest skips the test body when a fatal assertion fails in SetUp, so no TEST_F on this fixture
// runs unless EnsureTiming succeeded. The FlexibleList test is a plain TEST and does not need it.
class ThreadingTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(zidudtest::EnsureTiming()); }
};

// Runs fn on a plain thread and waits for it (holders of a mutex other than the test's thread).
template <class Fn>
void OnOtherThread(Fn fn) {
    // Callers pass lambdas that capture their locals by reference. The join below ends the thread
    // before those locals go away, and it also orders the thread's writes before the caller's
    // reads, so a plain bool can carry the result out.
    std::thread t(fn);
    t.join();
}

// The holder thread keeps the mutex while the test thread tries each form of wait, and the
// semaphore stays at zero because nothing releases it meanwhile. The second half repeats the waits
// with both objects available.
TEST_F(ThreadingTest, WaitTimeoutsOfMutexAndSemaphore) {
    Mutex mutex("TestMutex");
    Semaphore semaphore("TestSemaphore");
    std::atomic<bool> held{false}, release{false};
    std::thread holder([&] {
        mutex.WaitOne();
        held = true;
        // The thread that took the mutex is also the one that gives it back, so it has to stay
        // alive until the table of cases has been run.
        while (!release) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        mutex.ReleaseMutex();
    });
    // Without this wait the first cases could reach the mutex before the holder does, take it, and
    // see success where a failure is expected.
    while (!held) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    struct Case {
        const char* what;
        int mutexResult;
        int semaphoreResult;
        // Lambdas without captures convert to these plain function pointers. The argument type
        // chooses the overload: an int counts milliseconds, a long counts microseconds, and a
        // chrono duration carries its own unit, so -2 and -2L test different functions.
        int (*waitMutex)(Mutex&);
        int (*waitSemaphore)(Semaphore&);
    } cases[] = {
        {"-2 ms", ResultBadArgument, ResultBadArgument, [](Mutex& m) { return m.WaitOne(-2); },
         [](Semaphore& s) { return s.WaitOne(-2); }},
        {"-2 us", ResultBadArgument, ResultBadArgument, [](Mutex& m) { return m.WaitOne(-2L); },
         [](Semaphore& s) { return s.WaitOne(-2L); }},
        {"0 tries once", ResultError_SemaphoreWaitError, ResultError_SemaphoreWaitError,
         [](Mutex& m) { return m.WaitOne(0); }, [](Semaphore& s) { return s.WaitOne(0); }},
        {"10 ms", ResultError_WaitTimedOut, ResultError_WaitTimedOut, [](Mutex& m) { return m.WaitOne(10); },
         [](Semaphore& s) { return s.WaitOne(10); }},
        {"2000 us duration", ResultError_WaitTimedOut, ResultError_WaitTimedOut,
         [](Mutex& m) { return m.WaitOne(std::chrono::microseconds(2000)); },
         [](Semaphore& s) { return s.WaitOne(std::chrono::microseconds(2000)); }},
    };
    // A wait of 0 and a wait that runs out report different codes: the single try gives
    // ResultError_SemaphoreWaitError, the timed forms ResultError_WaitTimedOut. Callers that poll
    // with 0 must not look for the time-out code.
    for (const Case& c : cases) {
        EXPECT_EQ(c.mutexResult, c.waitMutex(mutex)) << c.what;
        EXPECT_EQ(c.semaphoreResult, c.waitSemaphore(semaphore)) << c.what;
    }
    // The flag has to be set before the join, since the holder loops until it sees it.
    release = true;
    holder.join();
    // Free now: every form takes it.
    EXPECT_EQ(ResultOk, mutex.WaitOne(0));
    // Each successful wait is paired with a release before the next one, so every form starts from
    // a free mutex.
    EXPECT_EQ(ResultOk, mutex.ReleaseMutex());
    EXPECT_EQ(ResultOk, mutex.WaitOne(-1));
    EXPECT_EQ(ResultOk, mutex.ReleaseMutex());
    EXPECT_EQ(ResultOk, mutex.WaitOne(50L));
    EXPECT_EQ(ResultOk, mutex.ReleaseMutex());
    // The release comes first so that the wait with -1 finds a count to take. Unlike -2, the value
    // -1 is accepted as an argument.
    EXPECT_EQ(ResultOk, semaphore.Release());
    EXPECT_EQ(ResultOk, semaphore.WaitOne(-1));
}

// Whether another thread can take the lock now (it gives it back at once).
bool FreeForOthers(Mutex& mutex) {
    // The probe runs on another thread because the question is about a thread that does not hold
    // the lock. A time-out of 0 keeps it from blocking when the lock is held, and a lock it did
    // take is given back on that same thread.
    bool taken = false;
    OnOtherThread([&] {
        taken = mutex.WaitOne(0) == ResultOk;
        if (taken) {
            (void)mutex.ReleaseMutex();
        }
    });
    return taken;
}
// The same probe for the bare lock type; overloading on the argument lets CheckScopedHold call one
// name for both kinds.
bool FreeForOthers(GosMutex& mutex) {
    bool taken = false;
    OnOtherThread([&] {
        taken = GOS_mutex_lock_unblocking_wait(&mutex) == GOS_OK;
        if (taken) {
            (void)GOS_mutex_unlock(&mutex);
        }
    });
    return taken;
}

// The one scoped guard over either kind of lock: held from construction,
// let go by Unlock, taken again by Relock, free after the scope whether it
// ended held or let go.
template <class Lockable>
void CheckScopedHold(Lockable& lock, const char* kind) {
    // The two steps differ only in the state in which the guard reaches its destructor: once with
    // the lock already let go, once with it held again after Relock.
    struct Step {
        const char* what;
        bool relockAfterUnlock;
    } steps[] = {{"unlocked at the end", false}, {"relocked at the end", true}};
    for (const Step& step : steps) {
        SCOPED_TRACE(std::string(kind) + ", " + step.what);
        {
            // The inner scope makes the guard's destructor run before the last check, while lock
            // itself lives on in the caller and can still be probed.
            ScopedHold<Lockable> hold(lock);
            EXPECT_FALSE(FreeForOthers(lock)) << "held from construction";
            hold.Unlock();
            EXPECT_TRUE(FreeForOthers(lock)) << "free after Unlock";
            hold.Relock();
            EXPECT_FALSE(FreeForOthers(lock)) << "held after Relock";
            // Letting go a second time here means that the destructor meets a free lock. In the
            // other step it meets a held one and has to release it, or the check after the scope
            // fails.
            if (!step.relockAfterUnlock) {
                hold.Unlock();
            }
        }
        EXPECT_TRUE(FreeForOthers(lock)) << "free after the scope";
    }
}

TEST_F(ThreadingTest, ScopedHoldHoldsEitherKindOfLock) {
    Mutex mutex("HeldMutex");
    CheckScopedHold(mutex, "Mutex");
    GosMutex gos;
    // The bare mutex has no constructor that readies it here, so it is created before the guard
    // uses it and destroyed only after both steps have let it go.
    ASSERT_EQ(GOS_OK, GOS_mutex_create(&gos, "HeldGosMutex"));
    CheckScopedHold(gos, "GosMutex");
    (void)GOS_mutex_destroy(&gos);
}

TEST_F(ThreadingTest, ATimedWaitEndsWhenTheSemaphoreIsReleased) {
    Semaphore semaphore("Semaphore", 0, 2);
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        semaphore.Release();
    });
    // The limit of 10000 ms is far above the releaser's 20 ms pause, so ResultOk means that the
    // release ended the wait. The result is the same if the release happens to come first.
    EXPECT_EQ(ResultOk, semaphore.WaitOne(10000));
    releaser.join();
}

// The count goes 0, 1, 2 with the first two releases. The third finds it at the maximum of 2,
// reports the cap and leaves the count at 2.
TEST_F(ThreadingTest, ReleaseNeverRaisesTheCountBeyondTheMaximum) {
    Semaphore semaphore("Semaphore", 0, 2);
    EXPECT_EQ(ResultOk, semaphore.Release());
    EXPECT_EQ(ResultOk, semaphore.Release());
    EXPECT_EQ(ResultError_SemaphoreReleaseCapped, semaphore.Release());
    EXPECT_EQ(2, semaphore.GetValue());
    EXPECT_EQ(ResultOk, semaphore.WaitOne(0));
    // The wait above lowered the count to 1, so adding 5 would give 6. The call reports the cap,
    // yet the count is expected to rise to 2: a capped release still fills up what fits.
    EXPECT_EQ(ResultError_SemaphoreReleaseCapped, semaphore.Release(5));
    EXPECT_EQ(2, semaphore.GetValue());

    // With only a name given, the count starts at 0 and the maximum is 1: the first release
    // succeeds and the second is capped.
    Semaphore binary("Semaphore");
    EXPECT_EQ(1, binary.Maximum());
    EXPECT_EQ(ResultOk, binary.Release());
    EXPECT_EQ(ResultError_SemaphoreReleaseCapped, binary.Release());
    EXPECT_EQ(1, binary.GetValue());
}

TEST_F(ThreadingTest, ResetReturnsToTheInitialCount) {
    Notifier<2ul> notifier("Semaphore", 0, 2);
    notifier.Release();
    EXPECT_EQ(ResultOk, notifier.Reset());
    EXPECT_EQ(0, notifier.GetValue());

    // The initial count of 1 tells a reset to the initial value apart from a reset to zero: 1 + 2
    // gives 3, and Reset brings it back to 1.
    Semaphore full("Semaphore", 1, 3);
    full.Release(2);
    EXPECT_EQ(3, full.GetValue());
    EXPECT_EQ(ResultOk, full.Reset());
    EXPECT_EQ(1, full.GetValue());
}

// The stat line has the form "123 (name) S ...", and the name may itself contain spaces or
// parentheses. The search therefore takes the last ')', and the state letter stands two characters
// after it. If the file cannot be read, the text is empty and the answer is false.
bool Sleeping(const std::string& task) {
    std::ifstream stat(task + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'S';
}

// The system call number the kernel shows for a futex wait: SYS_futex natively, the host's
// number under user-mode emulation, which hands the wait to the host kernel. Learnt from a
// thread that does nothing but wait on a futex.
long KernelFutexNumber() {
    // A function-local static is initialised once, even with concurrent callers, so the probing
    // thread runs only on the first call and later calls return the stored number.
    static const long number = [] {
        std::atomic<uint32_t> word{0};
        std::atomic<pid_t> tid{0};
        std::thread sleeper([&] {
            tid = gettid();
            // A futex wait can return without a wake, so the word is checked again in a loop. The
            // kernel also sleeps only while the word still equals the expected 0, so a change made
            // just before the call is not missed.
            while (word.load() == 0) {
                ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, 0u, nullptr, nullptr, 0);
            }
        });
        // This native number is returned unchanged when the thread's syscall file cannot be opened
        // before the deadline.
        long seen = SYS_futex;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            const pid_t id = tid.load();
            const std::string task = "/proc/self/task/" + std::to_string(id);
            // The id is 0 until the sleeper has stored its own. The file is read only once the
            // thread sleeps, because for a running thread it holds the word "running" in place of
            // a number.
            if (id != 0 && Sleeping(task)) {
                std::ifstream syscall(task + "/syscall");
                if (syscall >> seen) {
                    break;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // The word must change before the wake. In the other order the sleeper could wake, read 0
        // again and go back to sleep, and the join would never return.
        word = 1;
        ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
        sleeper.join();
        return seen;
    }();
    return number;
}

// True once the thread sleeps in a futex wait (a semaphore or mutex wait).
bool BlockedInFutexWait(pid_t tid) {
    const std::string task = "/proc/self/task/" + std::to_string(tid);
    if (!Sleeping(task)) {
        return false;
    }
    std::ifstream syscall(task + "/syscall");
    long number = -1;
    // When the syscall file cannot be read, the sleeping state alone counts as blocked. When it
    // can, the number must match, so a thread asleep in some other call does not pass.
    return !(syscall >> number) || number == KernelFutexNumber();
}

TEST_F(ThreadingTest, DisposeWakesWaitersAndLaterCallsFail) {
    // On the heap: if a broken Dispose left the waiter blocked, the test fails
    // without destroying a semaphore someone still waits on.
    auto* semaphore = new Semaphore("Semaphore", 0, 1);
    std::atomic<pid_t> waiterTid{0};
    // Starts at 1, which differs from ResultOk (0), so the later check cannot pass on the initial
    // value.
    std::atomic<int> waitResult{1};
    Semaphore done("Semaphore");
    std::thread waiter([&] {
        waiterTid = gettid();
        waitResult = semaphore->WaitOne();
        done.Release();
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Dispose has to meet a waiter that is really asleep. If it came earlier, WaitOne would run on
    // an already disposed semaphore and the wake-up would go untested.
    while (waiterTid.load() == 0 || !BlockedInFutexWait(waiterTid.load())) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the waiter never blocked";
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    semaphore->Dispose();
    // A wait with a limit on a second semaphore stands in for the join, which would hang if the
    // waiter never woke.
    if (done.WaitOne(10000) != ResultOk) {
        // Destroying a std::thread that is still joinable ends the process, so the stuck waiter is
        // detached before FAIL returns from the test.
        waiter.detach();
        FAIL() << "Dispose left the waiter blocked";
    }
    waiter.join();
    // A waiter woken by Dispose gets ResultOk, just as after a Release, so the result alone does
    // not tell it which of the two happened. Calls made after the disposal do fail, and GetValue
    // answers -1.
    EXPECT_EQ(ResultOk, waitResult.load());
    EXPECT_EQ(ResultError_SemaphoreWaitError, semaphore->WaitOne(0));
    EXPECT_EQ(ResultError_SemaphoreReleaseFailed, semaphore->Release());
    EXPECT_EQ(-1, semaphore->GetValue());
    delete semaphore;
}

TEST_F(ThreadingTest, NotifierLinksFindTheirNotifier) {
    Notifier<3ul> notifier("Semaphore");
    EXPECT_EQ(1, notifier.Maximum());
    // Each FromLink function goes from the address of an embedded link back to the notifier that
    // contains it. The casts below give the base class pointers which the functions for links 2
    // and 1 return.
    EXPECT_EQ(&notifier, Notifier<3ul>::FromLink3(&notifier.link3));
    EXPECT_EQ(static_cast<Notifier<2ul>*>(&notifier), Notifier<2ul>::FromLink2(&notifier.link2));
    EXPECT_EQ(static_cast<Notifier<1ul>*>(&notifier), Notifier<1ul>::FromLink1(&notifier.link1));

    // Link 1 in one ring, link 2 in another; whoever takes a link releases its notifier.
    FlexibleList tokenRing, promiseRing;
    // Because each link is a separate ring element, one notifier can wait in two rings at once,
    // and leaving one ring does not disturb the other.
    FlexibleList::PushBack(tokenRing, notifier.link1);
    FlexibleList::PushBack(promiseRing, notifier.link2);
    Notifier<1ul>* taken = Notifier<1ul>::FromLink1(FlexibleList::PopFront(tokenRing));
    // The release goes through the pointer recovered from link 1, and the wait below goes through
    // the notifier itself. Its success shows that both reach the same count.
    EXPECT_EQ(ResultOk, taken->Release());
    EXPECT_EQ(ResultOk, notifier.WaitOne(0));
    // Removal needs only the link and not the head of its ring; the head is seen to be empty
    // afterwards.
    FlexibleList::Remove(notifier.link2);
    EXPECT_TRUE(FlexibleList::IsEmpty(promiseRing));
    EXPECT_TRUE(FlexibleList::IsEmpty(tokenRing));
}

TEST(FlexibleList, SwapMovesElementsBetweenHeads) {
    FlexibleList a, b, n1, n2;
    // Swapping two empty heads must leave both empty, which is checked before any element is
    // involved.
    FlexibleList::Swap(a, b);
    EXPECT_TRUE(FlexibleList::IsEmpty(a));
    EXPECT_TRUE(FlexibleList::IsEmpty(b));
    FlexibleList::PushBack(a, n1);
    FlexibleList::PushBack(a, n2);
    FlexibleList::Swap(a, b);
    EXPECT_TRUE(FlexibleList::IsEmpty(a));
    EXPECT_EQ(&n1, b.next);
    EXPECT_EQ(&n2, b.prev);
    // The ring closes through its head, so n1.prev and n2.next hold the head's own address. A swap
    // that exchanged only the pointers inside the heads would leave these two pointing at a.
    EXPECT_EQ(&b, n1.prev);
    EXPECT_EQ(&b, n2.next);
    EXPECT_EQ(&n1, FlexibleList::PopFront(b));
    FlexibleList::Remove(n2);
    EXPECT_TRUE(FlexibleList::IsEmpty(b));
}

// ---- Thread ----

// An entry object that counts its runs and can wait for the disposal's stop request.
class Worker {
public:
    std::atomic<int> runs{0};
    std::atomic<bool> waitForStop{false};
    std::atomic<bool> stopSeen{false};
    // Holds 1 until the join from inside the entry has returned; the self-join test polls for that
    // change.
    std::atomic<int> selfJoin{1};
    // Must be set before Start whenever joinSelf or waitForStop is used, because Run dereferences
    // it on the new task.
    Thread* thread = nullptr;
    bool joinSelf = false;
    RawPtr seenArgument;

    void Run(const RawPtr& argument) {
        runs.fetch_add(1);
        seenArgument = argument;
        if (joinSelf) {
            selfJoin = thread->Join();
        }
        if (waitForStop) {
            // With -1 the entry stays here until the thread's disposal asks it to stop, so a test
            // that sets waitForStop has to end the thread by disposing or destroying it.
            stopSeen = thread->WaitForStopRequest(-1) == ResultOk;
        }
    }

    ZIDUD_INSTANCE_DELEGATE(Worker, 1, runDelegate, Run, const RawPtr&);
};

// The class and the level share one word, which is why they are joined with a bitwise or.
uint32_t NormalPriority() {
    return GOS_task_get_priority_class() | GOS_task_get_max_priority();
}

TEST_F(ThreadingTest, ThreadStateMachineAndResultCodes) {
    Worker worker;
    Thread thread(NormalPriority(), 256 * 1024, "TestThread", UINT64_MAX);
    worker.thread = &thread;
    ASSERT_TRUE(thread.IsInstanced());
    EXPECT_EQ("TestThread", thread.GetName());
    // A thread that was not started refuses the join at once instead of waiting for an entry that
    // may never run.
    EXPECT_EQ(ResultError_ThreadNotJoinable, thread.Join()) << "before the start";

    struct Payload : Object {};
    SharedPtr<Payload> payload = MakeShared<Payload>();
    ASSERT_EQ(ResultOk, thread.Start(worker.runDelegate, RawPtr(payload)));
    // This holds whether the entry is still running or has already finished, so the check does not
    // depend on timing.
    EXPECT_EQ(ResultError_ThreadAlreadyStarted, thread.Start(worker.runDelegate, RawPtr()));
    EXPECT_EQ(ResultOk, thread.Join());
    EXPECT_EQ(Thread::Joined, thread.GetState());
    EXPECT_EQ(ResultOk, thread.Join()) << "joined already";
    EXPECT_EQ(1, worker.runs.load());
    // seenArgument is not atomic; it is read only after Join has returned, when the entry no
    // longer writes it.
    EXPECT_EQ(payload.Get(), worker.seenArgument.GetObject());
    EXPECT_EQ(ResultError_ThreadAlreadyStarted, thread.Start(worker.runDelegate, RawPtr())) << "no restart";

    thread.Dispose();
    EXPECT_FALSE(thread.IsInstanced());
    EXPECT_EQ("", thread.GetName());
    // After Dispose the missing instance decides the answer: the same calls gave ResultOk and
    // ResultError_ThreadAlreadyStarted just before.
    EXPECT_EQ(ResultNotInstanced, thread.Join());
    EXPECT_EQ(ResultNotInstanced, thread.Start(worker.runDelegate, RawPtr()));
}

TEST_F(ThreadingTest, AThreadWithoutStackIsNotInstanced) {
    Worker worker;
    Thread thread(NormalPriority(), 0, "NoStack", UINT64_MAX);
    EXPECT_FALSE(thread.IsInstanced());
    EXPECT_EQ(ResultNotInstanced, thread.Start(worker.runDelegate, RawPtr()));
    EXPECT_EQ(ResultNotInstanced, thread.Join());
    EXPECT_EQ(0, worker.runs.load());

    // Raw storage lets the test construct a Thread in place and hand the result to
    // CheckConstructed, which answers null for an object that is not instanced and the same
    // pointer for a usable one.
    alignas(Thread) unsigned char storage[sizeof(Thread)];
    Thread* placed = new (storage) Thread(NormalPriority(), -1, "Placed", UINT64_MAX);
    EXPECT_EQ(nullptr, Thread::CheckConstructed(placed));
    Thread* good = new (storage) Thread(NormalPriority(), 64 * 1024, "Placed", UINT64_MAX);
    EXPECT_EQ(good, Thread::CheckConstructed(good));
    // Placement new leaves destruction to the caller, and the storage array does not run the
    // destructor by itself.
    good->~Thread();
}

TEST_F(ThreadingTest, TaskCreationFailureIsReported) {
    Worker worker;
    // A class that does not exist: the task layer refuses the priority word.
    Thread thread(0x2000000u | 50u, 64 * 1024, "BadPriority", UINT64_MAX);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(ResultError_TaskCreationFailed, thread.Start(worker.runDelegate, RawPtr()));
    ::testing::internal::GetCapturedStdout();
    // A failed start leaves the state at Created, so it does not count as the one start a thread
    // is allowed.
    EXPECT_EQ(Thread::Created, thread.GetState());
    EXPECT_EQ(0, worker.runs.load());
}

TEST_F(ThreadingTest, DisposingARunningThreadRequestsStopAndWaits) {
    Worker worker;
    // Set before Start, since the entry reads the flag as soon as it runs and would otherwise
    // return without waiting.
    worker.waitForStop = true;
    auto thread = std::make_unique<Thread>(NormalPriority(), 256 * 1024, "StopMe", UINT64_MAX);
    worker.thread = thread.get();
    ASSERT_EQ(ResultOk, thread->Start(worker.runDelegate, RawPtr()));
    // Dispose wakes the entry from WaitForStopRequest and returns only after the entry has ended.
    // That is why stopSeen can be checked next without a join.
    thread->Dispose();
    EXPECT_TRUE(worker.stopSeen.load()) << "the entry returned before the disposal did";
    EXPECT_EQ(Thread::Disposed, thread->GetState());
    thread.reset();

    // Destroying a started thread without Dispose does the same.
    Worker second;
    second.waitForStop = true;
    thread = std::make_unique<Thread>(NormalPriority(), 256 * 1024, "StopMeToo", UINT64_MAX);
    second.thread = thread.get();
    ASSERT_EQ(ResultOk, thread->Start(second.runDelegate, RawPtr()));
    // Here the destructor has to do the stop request and the wait. It runs while second is still
    // alive, which the entry needs until it returns.
    thread.reset();
    EXPECT_TRUE(second.stopSeen.load());
}

TEST_F(ThreadingTest, AFailedJoinLeavesTheThreadJoinable) {
    Worker worker;
    worker.joinSelf = true;
    Thread thread(NormalPriority(), 256 * 1024, "JoinSelf", UINT64_MAX);
    worker.thread = &thread;
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(ResultOk, thread.Start(worker.runDelegate, RawPtr()));
    // The test's own Join waits for the inner one to finish, because a join made while another is
    // in progress is refused with ResultError_ThreadNotJoinable.
    while (worker.selfJoin.load() == 1) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(ResultOk, thread.Join());
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(ResultError_SemaphoreWaitError, worker.selfJoin.load()) << "a task cannot join itself";
    EXPECT_EQ(Thread::Joined, thread.GetState());
}

TEST_F(ThreadingTest, StartGivesUpOnATaskThatDoesNotRunItsEntryInTime) {
    {
        // The new task cannot reach its entry before the start time-out.
        zidudtest::HeldTaskEntries held;
        Thread::SetStartTimeoutUs(1000);
        Worker worker;
        Thread thread(NormalPriority(), 64 * 1024, "Held", UINT64_MAX);
        EXPECT_EQ(ResultError_TaskCreationFailed, thread.Start(worker.runDelegate, RawPtr()));
        EXPECT_EQ(Thread::Created, thread.GetState());
        // The held entries are let go only after the start has given up. A task that was still
        // there could now run the entry, and runs would reach 2 after the second start.
        held.Release();
        // The given-up task was removed: it never runs the entry, and the thread can start again.
        Thread::SetStartTimeoutUs(10000000L);
        EXPECT_EQ(ResultOk, thread.Start(worker.runDelegate, RawPtr()));
        EXPECT_EQ(ResultOk, thread.Join());
        EXPECT_EQ(1, worker.runs.load());
    }

    // With no time to wait, each start either finds the entry running (0, it
    // runs once) or gives the task up (-45, it never runs) and may start again.
    Thread::SetStartTimeoutUs(0);
    // Which outcome a round gets depends on scheduling, so both are allowed. What must hold is
    // that the result and the run count agree: ResultOk with one run, or a failure with none.
    for (int i = 0; i < 40; ++i) {
        Worker worker;
        Thread thread(NormalPriority(), 64 * 1024, "Hurry", UINT64_MAX);
        const int result = thread.Start(worker.runDelegate, RawPtr());
        ASSERT_TRUE(result == ResultOk || result == ResultError_TaskCreationFailed) << result;
        if (result == ResultOk) {
            EXPECT_EQ(ResultOk, thread.Join());
            EXPECT_EQ(1, worker.runs.load());
        } else {
            EXPECT_EQ(Thread::Created, thread.GetState());
            EXPECT_EQ(0, worker.runs.load());
        }
    }
    // The time-out is set through a static function and outlives this test, so it goes back to 10
    // seconds for the threads started later.
    Thread::SetStartTimeoutUs(10000000L);
}

TEST_F(ThreadingTest, ConcurrentJoinAndDisposeFromManyThreads) {
    for (int round = 0; round < 10; ++round) {
        Worker worker;
        Thread thread(NormalPriority(), 64 * 1024, "Joined", UINT64_MAX);
        ASSERT_EQ(ResultOk, thread.Start(worker.runDelegate, RawPtr()));
        std::atomic<int> ok{0};
        std::vector<std::thread> joiners;
        // Three threads race to join one Thread. Those refused while another join is in progress
        // try again, and once the thread is joined each further Join answers ResultOk, so the
        // total comes to 3.
        for (int j = 0; j < 3; ++j) {
            joiners.emplace_back([&] {
                // Joins in progress elsewhere answer -41; retry until joined.
                for (;;) {
                    const int r = thread.Join();
                    if (r == ResultOk) {
                        ok.fetch_add(1);
                        return;
                    }
                    // Inside the lambda a fatal assertion leaves only this joiner, which then goes
                    // uncounted in ok.
                    ASSERT_EQ(ResultError_ThreadNotJoinable, r);
                    std::this_thread::yield();
                }
            });
        }
        // The joiners use the round's locals by reference, so they must have ended before Dispose
        // and the end of the round.
        for (auto& j : joiners) {
            j.join();
        }
        EXPECT_EQ(3, ok.load());
        thread.Dispose();
    }
}

}  // namespace

}  // namespace threading_test
