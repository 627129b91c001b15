// Mutexes and semaphores: try and timed operations, capped release, name limits.
#include "Gos.h"
#include "GosTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <linux/filter.h>
#include <linux/futex.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace gos_sync_test {

using gostest::CapturedStdout;

TEST(GosMutex, NameLimitAndTimedLockOfZero)
{
    GosMutex m;
    std::string out = CapturedStdout([&] {
        EXPECT_EQ(GOS_ERROR, GOS_mutex_create(&m, std::string(65, 'm').c_str()));
        EXPECT_EQ(GOS_ERROR, GOS_mutex_create(&m, nullptr));
    });
    EXPECT_NE(std::string::npos, out.find("[GOS ERROR] GOS_mutex_create"));
    EXPECT_NE(std::string::npos, out.find("Input params error!"));

    ASSERT_EQ(GOS_OK, GOS_mutex_create(&m, std::string(64, 'm').c_str()));
    EXPECT_EQ(std::string(64, 'm'), m.name);
    EXPECT_EQ(GOS_OK, GOS_mutex_lock_with_timeout_us(&m, 0)); // free: taken at once
    out = CapturedStdout([&] {
        std::thread other([&] {
            EXPECT_EQ(GOS_TIMEOUT, GOS_mutex_lock_with_timeout_us(&m, 0));
            EXPECT_EQ(GOS_TIMEOUT, GOS_mutex_lock_with_timeout_us(&m, 20000));
            EXPECT_EQ(GOS_ERROR, GOS_mutex_lock_unblocking_wait(&m));
        });
        other.join();
    });
    EXPECT_EQ("", out); // busy and timeout outcomes are not logged
    EXPECT_EQ(GOS_OK, GOS_mutex_unlock(&m));
    EXPECT_EQ(GOS_OK, GOS_mutex_lock_unblocking_wait(&m));
    EXPECT_EQ(GOS_OK, GOS_mutex_unlock(&m));
#if !defined(__SANITIZE_THREAD__) // the thread sanitizer reports this misuse itself
    out = CapturedStdout([&] { EXPECT_EQ(GOS_ERROR, GOS_mutex_unlock(&m)); }); // not the owner
    EXPECT_NE(std::string::npos, out.find("GOS_mutex_unlock"));
    EXPECT_NE(std::string::npos, out.find("Lock error!"));
#endif
    EXPECT_EQ(GOS_OK, GOS_mutex_destroy(&m));

    GosMutex d;
    ASSERT_EQ(GOS_OK, GOS_mutex_create_delegate(&d));
    EXPECT_STREQ("BaseDelegate mutex", d.name);
    EXPECT_EQ(GOS_OK, GOS_mutex_destroy(&d));
}

// The program's mutexes admit their holder again (the object lock relies on it):
// each lock call of the holder succeeds at once, and another thread gets the
// mutex only after as many unlocks.
TEST(GosMutex, HolderTakesItAgainAndOthersWaitForTheLastUnlock)
{
    GosMutex m;
    ASSERT_EQ(GOS_OK, GOS_mutex_create(&m, "again"));
    ASSERT_EQ(GOS_OK, GOS_mutex_lock(&m));
    // Try and zero-time forms first: a mutex that refuses its holder fails here
    // instead of hanging the blocking form.
    ASSERT_EQ(GOS_OK, GOS_mutex_lock_unblocking_wait(&m));
    ASSERT_EQ(GOS_OK, GOS_mutex_lock_with_timeout_us(&m, 0));
    ASSERT_EQ(GOS_OK, GOS_mutex_lock(&m));
    // Another thread's try, made while the holder waits for its answer, so
    // that it falls at a known hold count however late the thread runs.
    auto tryFromAnotherThread = [&] {
        int result = 99;
        std::thread probe([&] {
            result = GOS_mutex_lock_unblocking_wait(&m);
            if (result == GOS_OK) {
                GOS_mutex_unlock(&m);
            }
        });
        probe.join();
        return result;
    };
    ASSERT_EQ(GOS_ERROR, tryFromAnotherThread());
    // A waiter blocked meanwhile must not be let in before the last unlock.
    std::atomic<int> outcome{99};
    std::thread other([&] {
        outcome = GOS_mutex_lock_with_timeout_us(&m, 20000000);
        if (outcome == GOS_OK) {
            GOS_mutex_unlock(&m);
        }
    });
    for (int held = 4; held > 1; --held) {
        EXPECT_EQ(GOS_OK, GOS_mutex_unlock(&m));
        EXPECT_EQ(GOS_ERROR, tryFromAnotherThread()) << "another thread got it while still held " << held - 1 << " times";
        EXPECT_EQ(99, outcome.load()) << "the waiter got it while still held " << held - 1 << " times";
    }
    EXPECT_EQ(GOS_OK, GOS_mutex_unlock(&m));
    other.join();
    EXPECT_EQ(GOS_OK, outcome.load());
    EXPECT_EQ(GOS_OK, GOS_mutex_destroy(&m));
}

TEST(GosMutex, WaiterGetsLockWhenReleased)
{
    GosMutex m;
    ASSERT_EQ(GOS_OK, GOS_mutex_create(&m, "handover"));
    ASSERT_EQ(GOS_OK, GOS_mutex_lock(&m));
    int result = 99;
    std::thread waiter([&] {
        result = GOS_mutex_lock_with_timeout_us(&m, 10000000);
        if (result == GOS_OK) {
            GOS_mutex_unlock(&m);
        }
    });
    GOS_task_sleep_ns(5000000);
    EXPECT_EQ(GOS_OK, GOS_mutex_unlock(&m));
    waiter.join();
    EXPECT_EQ(GOS_OK, result);
    EXPECT_EQ(GOS_OK, GOS_mutex_destroy(&m));
}

namespace {

// Makes this process answer the monotonic-clock priority-inheritance wait (FUTEX_LOCK_PI2)
// with ENOSYS, as a Linux 5.10 kernel does. Other system calls pass.
bool RefuseMonotonicPiWait()
{
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_futex, 0, 4),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])),
        BPF_STMT(BPF_ALU | BPF_AND | BPF_K, static_cast<__u32>(FUTEX_CMD_MASK)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, FUTEX_LOCK_PI2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

[[noreturn]] void Fail(int code, const char *what)
{
    std::fprintf(stderr, "%s\n", what);
    std::fflush(stderr);
    std::_Exit(code);
}

// Timed locks on a kernel without the monotonic priority-inheritance wait; ends the process.
[[noreturn]] void TimedLocksOnOldKernel()
{
    if (!RefuseMonotonicPiWait()) {
        Fail(2, "cannot install the seccomp filter");
    }
    int word = 0;
    if (syscall(SYS_futex, &word, FUTEX_LOCK_PI2 | FUTEX_PRIVATE_FLAG, 0, nullptr, nullptr, 0) != -1 ||
        errno != ENOSYS) {
        Fail(3, "the filter does not refuse FUTEX_LOCK_PI2");
    }
    GosMutex m;
    GosSemaphore locked;
    GosSemaphore timedOut;
    if (GOS_mutex_create(&m, "old kernel") != GOS_OK || GOS_binary_sema_create(&locked, "locked") != GOS_OK ||
        GOS_binary_sema_create(&timedOut, "timed out") != GOS_OK) {
        Fail(4, "create failed");
    }
    // Held until the short wait has timed out, then a while longer, so that
    // the long wait finds it held (most likely) or free (a loaded machine).
    std::thread holder([&] {
        GOS_mutex_lock(&m);
        GOS_binary_sema_signal(&locked);
        (void)GOS_binary_sema_wait_with_timeout_ms(&timedOut, 20000);
        GOS_task_sleep_ns(50000000);
        GOS_mutex_unlock(&m);
    });
    if (GOS_binary_sema_wait_with_timeout_ms(&locked, 10000) != GOS_OK) {
        Fail(5, "holder did not start");
    }
    if (GOS_mutex_lock_with_timeout_us(&m, 1000) != GOS_TIMEOUT) {
        Fail(6, "a held mutex did not time out");
    }
    GOS_binary_sema_signal(&timedOut);
    // Twice: the first call finds out that the kernel refuses, the second goes straight on.
    if (GOS_mutex_lock_with_timeout_us(&m, 20000000) != GOS_OK) {
        Fail(7, "the waiter did not get the released mutex");
    }
    GOS_mutex_unlock(&m);
    holder.join();
    if (GOS_mutex_lock_with_timeout_us(&m, 0) != GOS_OK) {
        Fail(8, "a free mutex was not taken");
    }
    GOS_mutex_unlock(&m);
    std::fflush(stdout);
    std::_Exit(0);
}

// True when a child process can make the kernel refuse FUTEX_LOCK_PI2. User-mode emulation
// passes no seccomp filter to the kernel (and the filter's system call numbers would be
// those of the emulated machine, not the host's).
bool SeccompRefusalWorks()
{
    const pid_t child = fork();
    if (child == 0) {
        int word = 0;
        const bool refused = RefuseMonotonicPiWait() &&
                             syscall(SYS_futex, &word, FUTEX_LOCK_PI2 | FUTEX_PRIVATE_FLAG, 0, nullptr, nullptr, 0) ==
                                 -1 &&
                             errno == ENOSYS;
        std::_Exit(refused ? 0 : 1);
    }
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

TEST(GosMutexDeathTest, TimedLockWaitsWhereTheKernelRefusesMonotonicPiWaits)
{
    if (!SeccompRefusalWorks()) {
        GTEST_SKIP() << "no seccomp filter can stand in for an old kernel here (user-mode emulation)";
    }
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(TimedLocksOnOldKernel(), testing::ExitedWithCode(0), "");
}

TEST(GosSemaphore, TimedWaitsAndTryWait)
{
    GosSemaphore s;
    ASSERT_EQ(GOS_OK, GOS_counting_sema_create(&s, "counting", 1));
    EXPECT_EQ(GOS_OK, GOS_counting_sema_wait_with_timeout_us(&s, 0));
    std::string out = CapturedStdout([&] {
        EXPECT_EQ(GOS_TIMEOUT, GOS_counting_sema_wait_with_timeout_us(&s, 0));
        EXPECT_EQ(GOS_TIMEOUT, GOS_counting_sema_wait_with_timeout_us(&s, 10000));
        EXPECT_EQ(GOS_ERROR, GOS_counting_sema_unblocking_wait(&s));
    });
    EXPECT_EQ("", out);
    EXPECT_EQ(GOS_OK, GOS_counting_sema_signal(&s));
    EXPECT_EQ(GOS_OK, GOS_counting_sema_unblocking_wait(&s));

    std::thread poster([&] {
        GOS_task_sleep_ns(2000000);
        GOS_counting_sema_signal(&s);
    });
    EXPECT_EQ(GOS_OK, GOS_counting_sema_wait_with_timeout_us(&s, 10000000));
    poster.join();
    EXPECT_EQ(GOS_OK, GOS_counting_sema_destroy(&s));

    GosSemaphore b;
    ASSERT_EQ(GOS_OK, GOS_binary_sema_create(&b, "binary"));
    EXPECT_EQ(GOS_TIMEOUT, GOS_binary_sema_wait_with_timeout_ms(&b, 0));
    EXPECT_EQ(GOS_OK, GOS_binary_sema_signal(&b));
    EXPECT_EQ(GOS_OK, GOS_binary_sema_wait_with_timeout_ms(&b, 0));
    EXPECT_EQ(GOS_TIMEOUT, GOS_binary_sema_wait_with_timeout_ms(&b, 5));
    EXPECT_EQ(GOS_OK, GOS_binary_sema_destroy(&b));

    out = CapturedStdout([&] {
        EXPECT_EQ(GOS_ERROR, GOS_counting_sema_create(&s, std::string(65, 's').c_str(), 0));
        EXPECT_EQ(GOS_ERROR, GOS_counting_sema_create(&s, "negative", -1));
    });
    EXPECT_NE(std::string::npos, out.find("Input params error!"));
}

TEST(GosSemaphore, CappedRelease)
{
    struct Case {
        int initial, count, maximum, expected, valueAfter;
    } cases[] = {
        {1, 3, 2, GOS_SEMA_CAPPED, 2},
        {0, 2, 5, GOS_OK, 2},
        {0, 5, 5, GOS_OK, 5},
        {3, 1, 2, GOS_SEMA_CAPPED, 3}, // already above the maximum: nothing posted
        {2, 0, 2, GOS_OK, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.initial << "+" << c.count << " max " << c.maximum);
        GosSemaphore s;
        ASSERT_EQ(GOS_OK, GOS_counting_sema_create(&s, "capped", c.initial));
        EXPECT_EQ(c.expected, GOS_counting_sema_signal_ext(&s, c.count, c.maximum));
        EXPECT_EQ(c.valueAfter, GOS_counting_sema_get_value(&s));
        EXPECT_EQ(GOS_OK, GOS_counting_sema_destroy(&s));
    }
}

}  // namespace gos_sync_test
