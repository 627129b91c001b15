// Mutexes and semaphores: try and timed operations, capped release, name limits.
#include "Gos.h"
#include "GosTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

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
