#include <pthread.h>
#include <pthread_rt.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sched.h>
#include <semaphore.h>
#include <sstream>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

struct RtMutex {
    pthread_mutex_t mutex{};
    explicit RtMutex(int kind, int spins = 100)
    {
        pthread_mutexattr_t attr;
        EXPECT_EQ(0, pthread_mutexattr_init(&attr));
        EXPECT_EQ(0, pthread_mutexattr_settype(&attr, kind));
        if (kind != PTHREAD_MUTEX_RT_NP) { // kind 4 brings priority inheritance itself
            EXPECT_EQ(0, pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT));
        }
        EXPECT_EQ(0, pthread_mutexattr_setmaxspins_np(&attr, spins));
        EXPECT_EQ(0, pthread_mutex_init(&mutex, &attr));
        EXPECT_EQ(0, pthread_mutexattr_destroy(&attr));
    }
    ~RtMutex() { pthread_mutex_destroy(&mutex); }
};

// Effective kernel priority of a thread (field 18 of its stat line), which shows a
// priority-inheritance boost.
long effectivePriority(pid_t tid)
{
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(in, line);
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 18; ++i) {
        rest >> field;
    }
    return std::stol(field);
}

} // namespace

TEST(PthreadRt, AttributeKeepsKindAndSpinLimit)
{
    pthread_mutexattr_t attr;
    ASSERT_EQ(0, pthread_mutexattr_init(&attr));
    ASSERT_EQ(0, pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RT_NP));
    ASSERT_EQ(0, pthread_mutexattr_setmaxspins_np(&attr, 250));
    int kind = -1, spins = -1, protocol = -1;
    EXPECT_EQ(0, pthread_mutexattr_gettype(&attr, &kind));
    EXPECT_EQ(PTHREAD_MUTEX_RT_NP, kind);
    EXPECT_EQ(0, pthread_mutexattr_getmaxspins_np(&attr, &spins));
    EXPECT_EQ(250, spins);
    EXPECT_EQ(0, pthread_mutexattr_getprotocol(&attr, &protocol));
    EXPECT_EQ(PTHREAD_PRIO_INHERIT, protocol);
    EXPECT_EQ(EINVAL, pthread_mutexattr_setmaxspins_np(&attr, -1));

    ASSERT_EQ(0, pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP));
    EXPECT_EQ(0, pthread_mutexattr_gettype(&attr, &kind));
    EXPECT_EQ(PTHREAD_MUTEX_ADAPTIVE_NP, kind);
    EXPECT_EQ(EINVAL, pthread_mutexattr_settype(&attr, 17));
    EXPECT_EQ(0, pthread_mutexattr_destroy(&attr));
}

TEST(PthreadRt, MutexKindsExcludeEachOther)
{
    for (int kind : {int{PTHREAD_MUTEX_RT_NP}, int{PTHREAD_MUTEX_ADAPTIVE_NP}}) {
        for (int spins : {0, 1000}) {
            RtMutex m(kind, spins);
            long counter = 0;
            auto work = [&] {
                for (int i = 0; i < 5000; ++i) {
                    ASSERT_EQ(0, pthread_mutex_lock(&m.mutex));
                    ++counter;
                    ASSERT_EQ(0, pthread_mutex_unlock(&m.mutex));
                }
            };
            std::thread a(work), b(work), c(work);
            a.join();
            b.join();
            c.join();
            EXPECT_EQ(15000, counter) << "kind " << kind << " spins " << spins;
            EXPECT_EQ(0, pthread_mutex_trylock(&m.mutex));
            std::thread other([&] { EXPECT_EQ(EBUSY, pthread_mutex_trylock(&m.mutex)) << "kind " << kind; });
            other.join();
            // Kind 4 admits its holder again; kind 3 does not.
            EXPECT_EQ(kind == PTHREAD_MUTEX_RT_NP ? 0 : EBUSY, pthread_mutex_trylock(&m.mutex)) << "kind " << kind;
            if (kind == PTHREAD_MUTEX_RT_NP) {
                EXPECT_EQ(0, pthread_mutex_unlock(&m.mutex));
            }
            EXPECT_EQ(0, pthread_mutex_unlock(&m.mutex));
        }
    }
}

TEST(PthreadRt, Kind4LeavesTheMutexLayoutToTheCLibrary)
{
    // A kind 4 mutex is, byte for byte, what the C library makes of a recursive
    // priority-inheritance mutex: the spin limit and the kind live elsewhere.
    pthread_mutex_t plain;
    std::memset(&plain, 0xA5, sizeof plain);
    pthread_mutexattr_t attr;
    ASSERT_EQ(0, pthread_mutexattr_init(&attr));
    ASSERT_EQ(0, pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE));
    ASSERT_EQ(0, pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT));
    ASSERT_EQ(0, pthread_mutex_init(&plain, &attr));
    ASSERT_EQ(0, pthread_mutexattr_destroy(&attr));

    RtMutex rt(PTHREAD_MUTEX_RT_NP, 1234);
    EXPECT_EQ(0, std::memcmp(&plain, &rt.mutex, sizeof plain));
    int spins = -1;
    EXPECT_EQ(0, pthread_mutex_getmaxspins_np(&rt.mutex, &spins));
    EXPECT_EQ(1234, spins);
    EXPECT_EQ(EINVAL, pthread_mutex_getmaxspins_np(&plain, &spins));
    EXPECT_EQ(0, pthread_mutex_destroy(&plain));
}

TEST(PthreadRt, SpinLimitFollowsEachMutexThroughReuseOfItsMemory)
{
    // More mutexes than the table has buckets, created from several threads at once.
    constexpr int kThreads = 4, kPerThread = 300;
    std::vector<pthread_mutex_t> mutexes(kThreads * kPerThread);
    auto create = [&](int t) {
        for (int i = t * kPerThread; i < (t + 1) * kPerThread; ++i) {
            pthread_mutexattr_t attr;
            ASSERT_EQ(0, pthread_mutexattr_init(&attr));
            ASSERT_EQ(0, pthread_mutexattr_settype(&attr, i % 3 == 0 ? PTHREAD_MUTEX_NORMAL : PTHREAD_MUTEX_RT_NP));
            ASSERT_EQ(0, pthread_mutexattr_setmaxspins_np(&attr, i));
            ASSERT_EQ(0, pthread_mutex_init(&mutexes[i], &attr));
            ASSERT_EQ(0, pthread_mutexattr_destroy(&attr));
            ASSERT_EQ(0, pthread_mutex_lock(&mutexes[i]));
            ASSERT_EQ(0, pthread_mutex_unlock(&mutexes[i]));
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back(create, t);
    }
    for (auto &t : threads) {
        t.join();
    }
    for (int i = 0; i < kThreads * kPerThread; ++i) {
        int spins = -1;
        if (i % 3 == 0) {
            EXPECT_EQ(EINVAL, pthread_mutex_getmaxspins_np(&mutexes[i], &spins)) << i;
        } else {
            EXPECT_EQ(0, pthread_mutex_getmaxspins_np(&mutexes[i], &spins)) << i;
            EXPECT_EQ(i, spins);
        }
    }
    // Destroyed mutexes are forgotten; memory re-initialised without a destroy takes the new kind.
    for (int i = 0; i < kThreads * kPerThread; i += 2) {
        ASSERT_EQ(0, pthread_mutex_destroy(&mutexes[i]));
        int spins = -1;
        EXPECT_EQ(EINVAL, pthread_mutex_getmaxspins_np(&mutexes[i], &spins)) << i;
    }
    for (int i = 1; i < kThreads * kPerThread; i += 2) {
        ASSERT_EQ(0, pthread_mutex_init(&mutexes[i], nullptr));
        int spins = -1;
        EXPECT_EQ(EINVAL, pthread_mutex_getmaxspins_np(&mutexes[i], &spins)) << i;
        ASSERT_EQ(0, pthread_mutex_destroy(&mutexes[i]));
    }
    RtMutex again(PTHREAD_MUTEX_RT_NP, 77);
    int spins = -1;
    EXPECT_EQ(0, pthread_mutex_getmaxspins_np(&again.mutex, &spins));
    EXPECT_EQ(77, spins);
    EXPECT_EQ(EINVAL, pthread_mutex_getmaxspins_np(nullptr, &spins));
}

namespace {

int InitKind(pthread_mutex_t& mutex, int kind, int spins)
{
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    int rc = pthread_mutexattr_settype(&attr, kind);
    if (rc == 0) {
        rc = pthread_mutexattr_setmaxspins_np(&attr, spins);
    }
    if (rc == 0) {
        rc = pthread_mutex_init(&mutex, &attr);
    }
    pthread_mutexattr_destroy(&attr);
    return rc;
}

// The spin limit the table gives for the mutex, -1 when it knows no kind 4 mutex there.
int SpinsOf(const pthread_mutex_t& mutex)
{
    int spins = -1;
    return pthread_mutex_getmaxspins_np(&mutex, &spins) == 0 ? spins : -1;
}

} // namespace

TEST(PthreadRt, ManyMutexesComeAndGoInAnyOrder)
{
    // The table grows to hold them all and shrinks as they go; every mutex
    // still there keeps its own limit, and memory re-initialised without a
    // destroy takes its new kind and limit.
    constexpr int kCount = 20000;
    std::vector<pthread_mutex_t> mutexes(kCount);
    std::vector<int> expected(kCount);
    for (int i = 0; i < kCount; ++i) {
        ASSERT_EQ(0, InitKind(mutexes[i], PTHREAD_MUTEX_RT_NP, i % 997 + 1));
        expected[i] = i % 997 + 1;
    }
    for (int i = 0; i < kCount; i += 5) {
        ASSERT_EQ(0, InitKind(mutexes[i], PTHREAD_MUTEX_RT_NP, 5000 + i)); // again, no destroy between
        expected[i] = 5000 + i;
        ASSERT_EQ(0, InitKind(mutexes[i + 1], PTHREAD_MUTEX_NORMAL, 7));
        expected[i + 1] = -1;
    }
    auto checkAll = [&](const char* stage) {
        int wrong = 0;
        for (int i = 0; i < kCount; ++i) {
            wrong += SpinsOf(mutexes[i]) != expected[i];
        }
        EXPECT_EQ(0, wrong) << stage;
    };
    checkAll("all created");
    // Destroy in a scrambled order (a full cycle of a multiplicative step).
    for (int n = 0, i = 0; n < kCount; ++n, i = (i + 7919) % kCount) {
        ASSERT_EQ(0, pthread_mutex_destroy(&mutexes[i]));
        expected[i] = -1;
        if (n % 2000 == 1999) {
            checkAll("while destroying");
        }
        if (n == kCount / 2) {
            // A re-use of an address freed on the way.
            ASSERT_EQ(0, InitKind(mutexes[i], PTHREAD_MUTEX_RT_NP, 42));
            EXPECT_EQ(42, SpinsOf(mutexes[i]));
            ASSERT_EQ(0, pthread_mutex_destroy(&mutexes[i]));
        }
    }
    checkAll("all destroyed");
    RtMutex after(PTHREAD_MUTEX_RT_NP, 9);
    EXPECT_EQ(9, SpinsOf(after.mutex));
}

TEST(PthreadRt, LocksKeepWorkingWhileTheTableChanges)
{
    // One thread makes the table grow and shrink over and over while others
    // lock their own kind 4 mutexes (recursively) and read their limits.
    constexpr int kLockers = 3;
    std::atomic<bool> stop{false};
    std::thread churn([&] {
        std::vector<pthread_mutex_t> batch(3000);
        for (int round = 0; round < 20; ++round) {
            for (auto& m : batch) {
                ASSERT_EQ(0, InitKind(m, PTHREAD_MUTEX_RT_NP, round));
            }
            for (auto& m : batch) {
                ASSERT_EQ(0, pthread_mutex_destroy(&m));
            }
        }
        stop = true;
    });
    std::vector<std::thread> lockers;
    std::atomic<int> failures{0};
    for (int t = 0; t < kLockers; ++t) {
        lockers.emplace_back([&, t] {
            RtMutex own(PTHREAD_MUTEX_RT_NP, 300 + t);
            long rounds = 0;
            while (!stop || rounds < 1000) {
                if (pthread_mutex_lock(&own.mutex) != 0 || pthread_mutex_lock(&own.mutex) != 0 ||
                    pthread_mutex_unlock(&own.mutex) != 0 || pthread_mutex_unlock(&own.mutex) != 0 ||
                    SpinsOf(own.mutex) != 300 + t) {
                    ++failures;
                }
                ++rounds;
            }
        });
    }
    churn.join();
    for (auto& t : lockers) {
        t.join();
    }
    EXPECT_EQ(0, failures.load());
}

TEST(PthreadRt, TimedLockOfHeldMutexTimesOut)
{
    RtMutex m(PTHREAD_MUTEX_RT_NP, 10);
    ASSERT_EQ(0, pthread_mutex_lock(&m.mutex));
    std::thread other([&] {
        timespec deadline;
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_nsec += 20000000;
        if (deadline.tv_nsec >= 1000000000) {
            deadline.tv_nsec -= 1000000000;
            ++deadline.tv_sec;
        }
        EXPECT_EQ(ETIMEDOUT, pthread_mutex_clocklock(&m.mutex, CLOCK_MONOTONIC, &deadline));
    });
    other.join();
    EXPECT_EQ(0, pthread_mutex_unlock(&m.mutex));
}

TEST(PthreadRt, Kind4AdmitsItsHolderAgainAndOthersOnlyOnceAllIsReleased)
{
    RtMutex m(PTHREAD_MUTEX_RT_NP, 10);
    timespec far;
    clock_gettime(CLOCK_MONOTONIC, &far);
    far.tv_sec += 60;
    // Every way of locking admits the holder again, without waiting (the try
    // comes first, so that a mutex that does not admit its holder fails here
    // instead of hanging).
    ASSERT_EQ(0, pthread_mutex_lock(&m.mutex));
    ASSERT_EQ(0, pthread_mutex_trylock(&m.mutex));
    ASSERT_EQ(0, pthread_mutex_clocklock(&m.mutex, CLOCK_MONOTONIC, &far));
    ASSERT_EQ(0, pthread_mutex_lock(&m.mutex));
    std::atomic<bool> taken{false};
    std::atomic<bool> tried{false};
    std::thread other([&] {
        EXPECT_EQ(EBUSY, pthread_mutex_trylock(&m.mutex));
        tried = true;
        ASSERT_EQ(0, pthread_mutex_lock(&m.mutex));
        taken = true;
        EXPECT_EQ(0, pthread_mutex_unlock(&m.mutex));
    });
    // The other thread's try comes while all four holds are still taken,
    // however late that thread starts.
    while (!tried.load()) {
        std::this_thread::yield();
    }
    for (int held = 4; held > 1; --held) {
        ASSERT_EQ(0, pthread_mutex_unlock(&m.mutex));
        usleep(2000);
        EXPECT_FALSE(taken.load()) << "taken by another thread while still held " << held - 1 << " times";
    }
    ASSERT_EQ(0, pthread_mutex_unlock(&m.mutex));
    other.join();
    EXPECT_TRUE(taken.load());
#if !defined(__SANITIZE_THREAD__) // the thread sanitizer reports this misuse itself
    // Fully released: a further unlock is refused, not counted below zero.
    EXPECT_EQ(EPERM, pthread_mutex_unlock(&m.mutex));
#endif
}

TEST(PthreadRt, Kind4InheritsPriorityOfWaiter)
{
    RtMutex m(PTHREAD_MUTEX_RT_NP, 0);
    std::atomic<pid_t> holderTid{0};
    std::atomic<bool> release{false};
    ASSERT_EQ(0, pthread_mutex_lock(&m.mutex)); // keeps the holder from finishing early
    std::thread holder([&] {
        // Held twice: the boost does not depend on how often the holder took it.
        pthread_mutex_lock(&m.mutex);
        pthread_mutex_lock(&m.mutex);
        holderTid = static_cast<pid_t>(syscall(SYS_gettid));
        while (!release) {
            usleep(1000);
        }
        pthread_mutex_unlock(&m.mutex);
        pthread_mutex_unlock(&m.mutex);
    });
    // Hand the mutex to the holder thread.
    ASSERT_EQ(0, pthread_mutex_unlock(&m.mutex));
    for (int i = 0; i < 5000 && holderTid == 0; ++i) {
        usleep(1000);
    }
    ASSERT_NE(0, holderTid.load());
    long before = effectivePriority(holderTid);

    std::atomic<int> waiterState{0}; // 1 waiting, 2 refused real-time
    std::thread waiter([&] {
        sched_param param{};
        param.sched_priority = 10;
        if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) != 0) {
            waiterState = 2;
            return;
        }
        waiterState = 1;
        pthread_mutex_lock(&m.mutex);
        pthread_mutex_unlock(&m.mutex);
    });
    for (int i = 0; i < 5000 && waiterState == 0; ++i) {
        usleep(1000);
    }
    long boosted = before;
    for (int i = 0; i < 5000 && waiterState == 1 && boosted == before; ++i) {
        usleep(1000);
        boosted = effectivePriority(holderTid);
    }
    release = true;
    holder.join();
    waiter.join();
    if (waiterState == 2) {
        GTEST_SKIP() << "SCHED_FIFO refused on this machine";
    }
    EXPECT_EQ(-11, boosted) << "holder was not raised to the waiter's priority (was " << before << ")";
}

TEST(PthreadRt, SemPostNpPostsEveryUnit)
{
    sem_t s;
    ASSERT_EQ(0, sem_init(&s, 0, 1));
    EXPECT_EQ(0, sem_post_np(&s, 3));
    int value = 0;
    sem_getvalue(&s, &value);
    EXPECT_EQ(4, value);
    EXPECT_EQ(0, sem_post_np(&s, 0));
    errno = 0;
    EXPECT_EQ(-1, sem_post_np(&s, -2));
    EXPECT_EQ(EINVAL, errno);
    sem_getvalue(&s, &value);
    EXPECT_EQ(4, value);
    sem_destroy(&s);
}
