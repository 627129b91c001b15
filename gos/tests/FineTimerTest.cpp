// Fine timer: arming, stopping, restarting and deleting against the real
// timer thread, including expiries that are already queued when the owner
// stops, restarts or deletes the timer.
#include "FineTimer.h"
#include "Gos.h"
#include "GosDesktop.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

namespace fine_timer_test {

namespace {

using namespace std::chrono_literals;
constexpr auto kWait = 10s; // generous bound on waiting for an event

// Brings up the operating-system layer and the timer service once per process.
void EnsureService()
{
    ASSERT_EQ(GOSDESKTOP_InitFineTimer(), GOS_OK) << "fine timer service did not start";
}

int StateOf(FineTimerRecord &rec)
{
    return FINETIMER_GetState(&rec);
}

std::string ProcessTimers()
{
    std::ifstream timers("/proc/self/timers");
    std::stringstream all;
    all << timers.rdbuf();
    return all.str();
}

// The number /proc/self/timers shows for the program's signal, read from an unarmed timer
// of the test's own; -1 when it cannot be found.
int KernelSignalNumber(int signal)
{
    const unsigned long long marker = 0x5eed5eed5eed5eedull;
    sigevent event{};
    event.sigev_notify = SIGEV_SIGNAL;
    event.sigev_signo = signal;
    event.sigev_value.sival_ptr = reinterpret_cast<void *>(static_cast<uintptr_t>(marker));
    timer_t timer;
    if (timer_create(CLOCK_MONOTONIC, &event, &timer) != 0) {
        return -1;
    }
    const std::string text = ProcessTimers();
    timer_delete(timer);
    char tail[32];
    std::snprintf(tail, sizeof tail, "/%016llx\n", marker);
    const size_t at = text.find(tail);
    const size_t label = at == std::string::npos ? std::string::npos : text.rfind("signal: ", at);
    return label == std::string::npos ? -1 : std::atoi(text.c_str() + label + 8);
}

// Counts calls and lets the test wait for a given count.
struct Counter {
    std::mutex m;
    std::condition_variable cv;
    int calls = 0;
    std::string threadName;
    pid_t tid = 0;

    static void Callback(void *arg)
    {
        auto *self = static_cast<Counter *>(arg);
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        std::lock_guard<std::mutex> lock(self->m);
        self->threadName = name;
        self->tid = gettid();
        ++self->calls;
        self->cv.notify_all();
    }
    bool WaitFor(int n)
    {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, kWait, [&] { return calls >= n; });
    }
    int Calls()
    {
        std::lock_guard<std::mutex> lock(m);
        return calls;
    }
};

// A timer whose callback holds the timer thread until released, so that
// further expiries stay queued meanwhile.
struct Blocker {
    FineTimerRecord rec{};
    std::mutex m;
    std::condition_variable cv;
    bool entered = false;
    bool released = false;

    static void Callback(void *arg)
    {
        auto *self = static_cast<Blocker *>(arg);
        std::unique_lock<std::mutex> lock(self->m);
        self->entered = true;
        self->cv.notify_all();
        self->cv.wait(lock, [&] { return self->released; });
    }
    void Hold()
    {
        ASSERT_EQ(FINETIMER_Create(&rec, &Callback, this), FINETIMER_OK);
        ASSERT_EQ(FINETIMER_Start(&rec, 1), FINETIMER_OK);
        std::unique_lock<std::mutex> lock(m);
        ASSERT_TRUE(cv.wait_for(lock, kWait, [&] { return entered; }));
    }
    void Release()
    {
        {
            std::lock_guard<std::mutex> lock(m);
            released = true;
        }
        cv.notify_all();
    }
    ~Blocker()
    {
        Release();
        if (rec.id != 0)
            FINETIMER_Delete(&rec);
    }
};

// Waits until the kernel has run out the timer's arming, i.e. its expiry
// signal is queued for the (held) timer thread.
bool WaitExpiryQueued(FineTimerRecord &rec)
{
    auto end = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < end) {
        itimerspec cur{};
        if (timer_gettime(rec.timer, &cur) != 0)
            return false;
        if (cur.it_value.tv_sec == 0 && cur.it_value.tv_nsec == 0)
            return true;
        std::this_thread::sleep_for(100us);
    }
    return false;
}

// Expiry signals are taken in the order they were queued: once a fresh timer
// has called back, every expiry queued before it has been handled.
void Flush()
{
    Counter sentinel;
    FineTimerRecord rec{};
    ASSERT_EQ(FINETIMER_Create(&rec, &Counter::Callback, &sentinel), FINETIMER_OK);
    ASSERT_EQ(FINETIMER_Start(&rec, 1), FINETIMER_OK);
    EXPECT_TRUE(sentinel.WaitFor(1));
    EXPECT_EQ(FINETIMER_Delete(&rec), FINETIMER_OK);
}

class FineTimerTest : public ::testing::Test {
protected:
    void SetUp() override { EnsureService(); }
};

TEST_F(FineTimerTest, RefusesBadArguments)
{
    FineTimerRecord never{}; // zero storage, never created
    EXPECT_EQ(FINETIMER_Create(nullptr, &Counter::Callback, nullptr), FINETIMER_ERR_RECORD);
    EXPECT_EQ(FINETIMER_Start(nullptr, 10), FINETIMER_ERR_RECORD);
    EXPECT_EQ(FINETIMER_Stop(nullptr), FINETIMER_ERR_RECORD);
    EXPECT_EQ(FINETIMER_Delete(nullptr), FINETIMER_ERR_RECORD);
    EXPECT_EQ(FINETIMER_Start(&never, 10), FINETIMER_ERR_RECORD);
    EXPECT_EQ(FINETIMER_Stop(&never), FINETIMER_ERR_RECORD);
    EXPECT_EQ(FINETIMER_Delete(&never), FINETIMER_ERR_RECORD);
    EXPECT_EQ(FINETIMER_GetState(nullptr), FINETIMER_ERR_RECORD);
    EXPECT_EQ(FINETIMER_GetState(&never), FINETIMER_ERR_RECORD);
    EXPECT_EQ(FINETIMER_Init(3), -1) << "the service starts once";

    Counter c;
    FineTimerRecord rec{};
    ASSERT_EQ(FINETIMER_Create(&rec, &Counter::Callback, &c), FINETIMER_OK);
    EXPECT_EQ(FINETIMER_Start(&rec, 0), FINETIMER_ERR_INVALID);
    EXPECT_EQ(StateOf(rec), FINETIMER_STATE_IDLE);
    EXPECT_EQ(FINETIMER_Delete(&rec), FINETIMER_OK);
    EXPECT_EQ(FINETIMER_Delete(&rec), FINETIMER_ERR_RECORD) << "second delete";
    EXPECT_EQ(FINETIMER_GetState(&rec), FINETIMER_ERR_RECORD) << "state after delete";
    EXPECT_EQ(FINETIMER_Start(&rec, 10), FINETIMER_ERR_RECORD) << "start after delete";
    EXPECT_EQ(c.Calls(), 0);
}

TEST_F(FineTimerTest, ExpiryRunsCallbackOnTimerThreadWithMonotonicThreadSignal)
{
    Counter c;
    FineTimerRecord rec{};
    ASSERT_EQ(FINETIMER_Create(&rec, &Counter::Callback, &c), FINETIMER_OK);

    ASSERT_EQ(FINETIMER_Start(&rec, 2000), FINETIMER_OK);
    ASSERT_TRUE(c.WaitFor(1));
    EXPECT_EQ(StateOf(rec), FINETIMER_STATE_FIRED);
    EXPECT_EQ(c.threadName, "FineTimerThread");

    // The kernel's view of the timer: monotonic clock, SIGRTMIN directed to
    // the thread that ran the callback. The number the kernel shows for SIGRTMIN
    // comes from a timer of the test's own (under user-mode emulation it is the
    // host's number, not the program's).
    const int kernelSigRtMin = KernelSignalNumber(SIGRTMIN);
    ASSERT_GT(kernelSigRtMin, 0);
    const std::string text = ProcessTimers();
    char sig[64];
    std::snprintf(sig, sizeof sig, "signal: %d/%016llx", kernelSigRtMin, static_cast<unsigned long long>(rec.id));
    const size_t at = text.find(sig);
    ASSERT_NE(at, std::string::npos) << sig << " in\n" << text;
    const std::string entry = text.substr(at, text.find("\nID:", at) - at);
    EXPECT_NE(entry.find("notify: signal/tid." + std::to_string(c.tid) + "\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("ClockID: 1\n"), std::string::npos) << entry;

    Flush();
    EXPECT_EQ(c.Calls(), 1) << "one-shot";
    EXPECT_EQ(FINETIMER_Stop(&rec), FINETIMER_OK);
    EXPECT_EQ(StateOf(rec), FINETIMER_STATE_FIRED) << "stop leaves a fired timer fired";
    EXPECT_EQ(FINETIMER_Delete(&rec), FINETIMER_OK);
}

TEST_F(FineTimerTest, StopBeforeExpiryAndRestartWithNewDelay)
{
    Counter c;
    FineTimerRecord rec{};
    ASSERT_EQ(FINETIMER_Create(&rec, &Counter::Callback, &c), FINETIMER_OK);

    ASSERT_EQ(FINETIMER_Start(&rec, 30000000), FINETIMER_OK);
    EXPECT_EQ(StateOf(rec), FINETIMER_STATE_ARMED);
    EXPECT_EQ(FINETIMER_Stop(&rec), FINETIMER_OK);
    EXPECT_EQ(StateOf(rec), FINETIMER_STATE_IDLE);

    // Restarting an armed timer replaces its delay: one call, after the new one.
    ASSERT_EQ(FINETIMER_Start(&rec, 30000000), FINETIMER_OK);
    ASSERT_EQ(FINETIMER_Start(&rec, 1000), FINETIMER_OK);
    ASSERT_TRUE(c.WaitFor(1));
    Flush();
    EXPECT_EQ(c.Calls(), 1);
    EXPECT_EQ(FINETIMER_Delete(&rec), FINETIMER_OK);
}

// An expiry already queued for the timer thread when the owner acts on the
// timer must not call back: not after a stop, not after a restart with a
// longer delay (it would end the new arming at once), not after a delete
// (not even when the storage was freed and re-used for a new timer).
enum class Action { Stop, Restart, Delete };

class FineTimerQueuedExpiryTest : public FineTimerTest, public ::testing::WithParamInterface<Action> {};

TEST_P(FineTimerQueuedExpiryTest, QueuedExpiryDoesNotCallBack)
{
    Blocker blocker;
    ASSERT_NO_FATAL_FAILURE(blocker.Hold());

    Counter first, second;
    auto *rec = static_cast<FineTimerRecord *>(std::calloc(1, sizeof(FineTimerRecord)));
    ASSERT_NE(rec, nullptr);
    ASSERT_EQ(FINETIMER_Create(rec, &Counter::Callback, &first), FINETIMER_OK);
    ASSERT_EQ(FINETIMER_Start(rec, 1000), FINETIMER_OK);
    ASSERT_TRUE(WaitExpiryQueued(*rec));

    FineTimerRecord *reused = nullptr;
    switch (GetParam()) {
    case Action::Stop:
        EXPECT_EQ(FINETIMER_Stop(rec), FINETIMER_OK);
        EXPECT_EQ(StateOf(*rec), FINETIMER_STATE_IDLE);
        break;
    case Action::Restart:
        EXPECT_EQ(FINETIMER_Start(rec, 30000000), FINETIMER_OK);
        break;
    case Action::Delete:
        EXPECT_EQ(FINETIMER_Delete(rec), FINETIMER_OK);
        std::free(rec);
        rec = nullptr;
        // New timer, most likely in the same storage, armed far ahead.
        reused = static_cast<FineTimerRecord *>(std::calloc(1, sizeof(FineTimerRecord)));
        ASSERT_NE(reused, nullptr);
        ASSERT_EQ(FINETIMER_Create(reused, &Counter::Callback, &second), FINETIMER_OK);
        ASSERT_EQ(FINETIMER_Start(reused, 30000000), FINETIMER_OK);
        break;
    }

    blocker.Release();
    Flush();
    EXPECT_EQ(first.Calls(), 0);
    EXPECT_EQ(second.Calls(), 0);
    if (rec != nullptr) {
        EXPECT_NE(StateOf(*rec), FINETIMER_STATE_FIRED);
        EXPECT_EQ(FINETIMER_Delete(rec), FINETIMER_OK);
        std::free(rec);
    }
    if (reused != nullptr) {
        EXPECT_EQ(StateOf(*reused), FINETIMER_STATE_ARMED);
        EXPECT_EQ(FINETIMER_Delete(reused), FINETIMER_OK);
        std::free(reused);
    }
}

INSTANTIATE_TEST_SUITE_P(Actions, FineTimerQueuedExpiryTest,
                         ::testing::Values(Action::Stop, Action::Restart, Action::Delete),
                         [](const auto &info) {
                             switch (info.param) {
                             case Action::Stop: return std::string("Stop");
                             case Action::Restart: return std::string("Restart");
                             default: return std::string("Delete");
                             }
                         });

// Expiry signals as an older kernel still delivers them after the timer was
// stopped, re-armed or deleted (newer kernels drop some of them on their own),
// queued by hand to the timer thread; and a SIGRTMIN that no timer sent.
pid_t TimerThreadTid()
{
    Counter c;
    FineTimerRecord rec{};
    EXPECT_EQ(FINETIMER_Create(&rec, &Counter::Callback, &c), FINETIMER_OK);
    EXPECT_EQ(FINETIMER_Start(&rec, 1), FINETIMER_OK);
    EXPECT_TRUE(c.WaitFor(1));
    EXPECT_EQ(FINETIMER_Delete(&rec), FINETIMER_OK);
    return c.tid;
}

void QueueSignal(pid_t tid, uint64_t value, int code)
{
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    info.si_signo = SIGRTMIN;
    info.si_code = code;
    info.si_value.sival_ptr = reinterpret_cast<void *>(static_cast<uintptr_t>(value));
    ASSERT_EQ(syscall(SYS_rt_tgsigqueueinfo, getpid(), tid, SIGRTMIN, &info), 0) << std::strerror(errno);
}

TEST_F(FineTimerTest, StaleAndForeignExpirySignalsAreDropped)
{
    const pid_t tid = TimerThreadTid();
    ASSERT_NE(tid, 0);
    Counter stopped, restarted, deleted, successor;

    FineTimerRecord stopRec{}, restartRec{};
    ASSERT_EQ(FINETIMER_Create(&stopRec, &Counter::Callback, &stopped), FINETIMER_OK);
    ASSERT_EQ(FINETIMER_Start(&stopRec, 30000000), FINETIMER_OK);
    ASSERT_EQ(FINETIMER_Stop(&stopRec), FINETIMER_OK);
    ASSERT_NO_FATAL_FAILURE(QueueSignal(tid, stopRec.id, SI_TIMER));

    // Restarted far ahead: an expiry of the earlier arming must not end it now.
    ASSERT_EQ(FINETIMER_Create(&restartRec, &Counter::Callback, &restarted), FINETIMER_OK);
    ASSERT_EQ(FINETIMER_Start(&restartRec, 30000000), FINETIMER_OK);
    ASSERT_NO_FATAL_FAILURE(QueueSignal(tid, restartRec.id, SI_TIMER));

    // Deleted and freed; its storage most likely re-used by a new timer.
    auto *rec = static_cast<FineTimerRecord *>(std::calloc(1, sizeof(FineTimerRecord)));
    ASSERT_EQ(FINETIMER_Create(rec, &Counter::Callback, &deleted), FINETIMER_OK);
    const uint64_t oldKey = rec->id;
    // Armed far ahead, so that only the stale signal below could call it
    // (armed at 1 ms, a slow or emulated run may expire it before the delete).
    ASSERT_EQ(FINETIMER_Start(rec, 30000000), FINETIMER_OK);
    ASSERT_EQ(FINETIMER_Delete(rec), FINETIMER_OK);
    std::free(rec);
    auto *next = static_cast<FineTimerRecord *>(std::calloc(1, sizeof(FineTimerRecord)));
    ASSERT_EQ(FINETIMER_Create(next, &Counter::Callback, &successor), FINETIMER_OK);
    ASSERT_EQ(FINETIMER_Start(next, 1), FINETIMER_OK);
    ASSERT_TRUE(successor.WaitFor(1));
    ASSERT_EQ(FINETIMER_Start(next, 30000000), FINETIMER_OK);
    ASSERT_NO_FATAL_FAILURE(QueueSignal(tid, oldKey, SI_TIMER));
    ASSERT_NO_FATAL_FAILURE(QueueSignal(tid, oldKey + (1ull << 32), SI_TIMER)); // never issued

    // Not from a timer: ignored, whatever value it carries.
    ASSERT_NO_FATAL_FAILURE(QueueSignal(tid, 0, SI_QUEUE));
    ASSERT_NO_FATAL_FAILURE(QueueSignal(tid, restartRec.id, SI_QUEUE));

    Flush();
    EXPECT_EQ(stopped.Calls(), 0);
    EXPECT_EQ(restarted.Calls(), 0);
    EXPECT_EQ(deleted.Calls(), 0);
    EXPECT_EQ(successor.Calls(), 1);
    EXPECT_EQ(StateOf(stopRec), FINETIMER_STATE_IDLE);
    EXPECT_EQ(StateOf(restartRec), FINETIMER_STATE_ARMED);
    EXPECT_EQ(StateOf(*next), FINETIMER_STATE_ARMED);
    EXPECT_EQ(FINETIMER_Delete(&stopRec), FINETIMER_OK);
    EXPECT_EQ(FINETIMER_Delete(&restartRec), FINETIMER_OK);
    EXPECT_EQ(FINETIMER_Delete(next), FINETIMER_OK);
    std::free(next);
}

// A callback that re-arms its own timer is called again; one that stops its
// own timer returns at once (no waiting for itself) and the timer stays fired.
struct SelfRearm {
    FineTimerRecord rec{};
    Counter counter;
    std::atomic<int> lastStartRc{0};
    std::atomic<int> stopRc{1};

    static void Callback(void *arg)
    {
        auto *self = static_cast<SelfRearm *>(arg);
        int n;
        {
            std::lock_guard<std::mutex> lock(self->counter.m);
            n = self->counter.calls + 1;
        }
        if (n < 3)
            self->lastStartRc = FINETIMER_Start(&self->rec, 500);
        else
            self->stopRc = FINETIMER_Stop(&self->rec);
        Counter::Callback(&self->counter);
    }
};

TEST_F(FineTimerTest, CallbackRearmsAndStopsItsOwnTimer)
{
    SelfRearm s;
    ASSERT_EQ(FINETIMER_Create(&s.rec, &SelfRearm::Callback, &s), FINETIMER_OK);
    ASSERT_EQ(FINETIMER_Start(&s.rec, 500), FINETIMER_OK);
    ASSERT_TRUE(s.counter.WaitFor(3));
    Flush();
    EXPECT_EQ(s.counter.Calls(), 3);
    EXPECT_EQ(s.lastStartRc.load(), FINETIMER_OK);
    EXPECT_EQ(s.stopRc.load(), FINETIMER_OK);
    EXPECT_EQ(StateOf(s.rec), FINETIMER_STATE_FIRED);
    EXPECT_EQ(FINETIMER_Delete(&s.rec), FINETIMER_OK);
}

// Stop or delete from another thread while the timer's callback runs returns
// only after the callback has ended.
class FineTimerRunningCallbackTest : public FineTimerTest, public ::testing::WithParamInterface<Action> {};

TEST_P(FineTimerRunningCallbackTest, WaitsForRunningCallback)
{
    Blocker b;
    std::atomic<bool> callerReturned{false};
    std::atomic<bool> returnedBeforeEnd{false};
    ASSERT_NO_FATAL_FAILURE(b.Hold());

    int rc = 1;
    std::thread caller([&] {
        rc = GetParam() == Action::Stop ? FINETIMER_Stop(&b.rec) : FINETIMER_Delete(&b.rec);
        callerReturned = true;
    });
    // Give a faulty stop time to return early; then let the callback end.
    std::this_thread::sleep_for(50ms);
    returnedBeforeEnd = callerReturned.load();
    b.Release();
    caller.join();
    EXPECT_FALSE(returnedBeforeEnd.load()) << "returned while the callback still ran";
    EXPECT_EQ(rc, FINETIMER_OK);
    if (GetParam() == Action::Stop) {
        EXPECT_EQ(StateOf(b.rec), FINETIMER_STATE_FIRED);
    }
}

INSTANTIATE_TEST_SUITE_P(Actions, FineTimerRunningCallbackTest, ::testing::Values(Action::Stop, Action::Delete),
                         [](const auto &info) {
                             return std::string(info.param == Action::Stop ? "Stop" : "Delete");
                         });

// Many timers armed, restarted and stopped from several threads at once while
// expiries come in: the last arming of each calls back, none more often than
// it was left armed.
TEST_F(FineTimerTest, ConcurrentOwners)
{
    constexpr int kThreads = 4;
    constexpr int kRounds = 200;
    struct Owner {
        FineTimerRecord rec{};
        Counter counter;
    } owners[kThreads];
    std::thread threads[kThreads];
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(FINETIMER_Create(&owners[t].rec, &Counter::Callback, &owners[t].counter), FINETIMER_OK);
        threads[t] = std::thread([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                EXPECT_EQ(FINETIMER_Start(&owners[t].rec, 50 + (i % 7) * 20), FINETIMER_OK);
                if (i % 2) {
                    EXPECT_EQ(FINETIMER_Stop(&owners[t].rec), FINETIMER_OK);
                }
            }
            // Last round: let it expire.
            EXPECT_EQ(FINETIMER_Start(&owners[t].rec, 100), FINETIMER_OK);
        });
    }
    for (auto &th : threads)
        th.join();
    for (auto &o : owners) {
        ASSERT_TRUE(o.counter.WaitFor(1));
    }
    Flush();
    for (auto &o : owners) {
        EXPECT_LE(o.counter.Calls(), kRounds / 2 + 1);
        EXPECT_EQ(FINETIMER_Stop(&o.rec), FINETIMER_OK);
        EXPECT_EQ(FINETIMER_Delete(&o.rec), FINETIMER_OK);
    }
}

} // namespace

}  // namespace fine_timer_test
