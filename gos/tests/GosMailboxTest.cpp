// Prioritized mailbox: order per level, blocking per level, purging put, concurrent use.
#include "Gos.h"
#include "GosMailboxInternal.h"
#include "GosTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <semaphore.h>
#include <set>
#include <thread>
#include <vector>

namespace gos_mailbox_test {

using gostest::CapturedStdout;

namespace {

// Runs a mailbox of three levels with kDepth int messages each, made afresh for each test and
// destroyed after it. Put and Get wrap the non-blocking calls, so a test can fill the levels and
// read the resulting order back as plain ints on one thread. Tests about waiting call
// prioritized_mailbox_put directly and start threads for it. One test takes counts from the
// mailbox's own messages semaphore to play readers caught halfway through a get, so it depends on
// the internal layout. The creation test stands outside the fixture because it needs a mailbox
// pointer that is still null.
class Mailbox : public testing::Test {
protected:
    static constexpr int kDepth = 3;
    GosPrioritizedMailbox *mb = nullptr;
    void SetUp() override { ASSERT_EQ(GOS_OK, GOS_prioritized_mailbox_create("test", 3, sizeof(int), kDepth, &mb)); }
    void TearDown() override { GOS_prioritized_mailbox_destroy(mb); }
    int Put(int v, uint8_t level, int purge = 0) { return prioritized_mailbox_unblocking_put(mb, &v, level, purge); }
    // Folds every failure into -1, so tests put only non-negative values; a stored -1 would look
    // like an empty mailbox.
    int Get()
    {
        int v = -1;
        return GOS_prioritized_mailbox_unblocking_get(mb, &v) == GOS_OK ? v : -1;
    }
};

} // namespace

TEST_F(Mailbox, MostUrgentLevelFirstOldestFirst)
{
    // The arrival order 10, 20, 0, 11, 1 differs from the expected 0, 1, 10, 11, 20, so a mailbox
    // that ignored the levels would fail.
    ASSERT_EQ(GOS_OK, Put(10, 1));
    ASSERT_EQ(GOS_OK, Put(20, 2));
    ASSERT_EQ(GOS_OK, Put(0, 0));
    ASSERT_EQ(GOS_OK, Put(11, 1));
    ASSERT_EQ(GOS_OK, Put(1, 0));
    for (int expected : {0, 1, 10, 11, 20}) {
        EXPECT_EQ(expected, Get());
    }
    std::string out = CapturedStdout([&] { EXPECT_EQ(-1, Get()); });
    EXPECT_EQ("", out); // an empty mailbox is not an error line
}

TEST_F(Mailbox, FullLevelRefusesOnlyItself)
{
    for (int i = 0; i < kDepth; ++i) {
        ASSERT_EQ(GOS_OK, Put(i, 1));
    }
    // Level 1 already holds kDepth = 3 messages, so the fourth is refused, without a log line. The
    // puts of 5 and 6 then show that room is counted per level.
    std::string out = CapturedStdout([&] { EXPECT_EQ(GOS_ERROR, Put(99, 1)); });
    EXPECT_EQ("", out);
    EXPECT_EQ(GOS_OK, Put(5, 0));
    EXPECT_EQ(GOS_OK, Put(6, 2));
    out = CapturedStdout([&] {
        // Levels run from 0 to 2, so 3 is the first invalid one.
        EXPECT_EQ(GOS_ERROR, Put(1, 3));
        int v = 0;
        EXPECT_EQ(GOS_ERROR, prioritized_mailbox_put(nullptr, &v, 0, 0));
    });
    EXPECT_NE(std::string::npos, out.find("Input params error!"));
}

TEST_F(Mailbox, BlockingPutWaitsForItsOwnLevel)
{
    for (int i = 0; i < kDepth; ++i) {
        ASSERT_EQ(GOS_OK, Put(i, 2));
    }
    // Posted only after the producer's put has returned, so a wait on it tells whether that put is
    // still blocked.
    sem_t done;
    sem_init(&done, 0, 0);
    std::thread producer([&] {
        int v = 42;
        EXPECT_EQ(GOS_OK, prioritized_mailbox_put(mb, &v, 2, 0));
        sem_post(&done);
    });
    // Other levels stay usable, and taking from them does not free level 2.
    int v = 7;
    EXPECT_EQ(GOS_OK, prioritized_mailbox_put(mb, &v, 0, 0));
    EXPECT_EQ(7, Get());
    timespec shortWait;
    clock_gettime(CLOCK_REALTIME, &shortWait);
    shortWait.tv_nsec += 50000000;
    // sem_timedwait takes an absolute time and rejects a tv_nsec of a full second or more. At
    // 980000000 the sum is 1030000000, carried to 30000000 and one more second. Without the carry
    // the wait could fail at once, and the check below would pass without having waited.
    if (shortWait.tv_nsec >= 1000000000) {
        shortWait.tv_nsec -= 1000000000;
        ++shortWait.tv_sec;
    }
    EXPECT_NE(0, sem_timedwait(&done, &shortWait)) << "put into a full level returned early";
    EXPECT_EQ(0, Get()); // frees a slot of level 2
    timespec longWait;
    clock_gettime(CLOCK_REALTIME, &longWait);
    // Only an upper bound: the wait ends as soon as the producer posts.
    longWait.tv_sec += 10;
    EXPECT_EQ(0, sem_timedwait(&done, &longWait));
    producer.join();
    // The put that had to wait is queued behind the messages already there.
    for (int expected : {1, 2, 42}) {
        EXPECT_EQ(expected, Get());
    }
    sem_destroy(&done);
}

TEST_F(Mailbox, PurgingPutLeavesOnlyTheNewMessageAndExactRoom)
{
    for (uint8_t level = 0; level < 3; ++level) {
        for (int i = 0; i < kDepth; ++i) {
            ASSERT_EQ(GOS_OK, Put(level * 10 + i, level));
        }
    }
    // Level 1 is full at this point, yet the put succeeds because the purge makes room first.
    ASSERT_EQ(GOS_OK, Put(100, 1, 1));
    EXPECT_EQ(0, GOS_prioritized_mailbox_get_count(mb, 0));
    EXPECT_EQ(1, GOS_prioritized_mailbox_get_count(mb, 1));
    EXPECT_EQ(0, GOS_prioritized_mailbox_get_count(mb, 2));
    // The purged message holds a slot: only depth - 1 more fit, nothing is overwritten.
    for (int i = 1; i < kDepth; ++i) {
        EXPECT_EQ(GOS_OK, Put(100 + i, 1)) << i;
    }
    EXPECT_EQ(GOS_ERROR, Put(999, 1));
    for (int i = 0; i < kDepth; ++i) {
        EXPECT_EQ(100 + i, Get());
    }
    EXPECT_EQ(-1, Get());
    // Repeated purging puts keep the accounting exact as well.
    for (int round = 0; round < 2 * kDepth; ++round) {
        ASSERT_EQ(GOS_OK, Put(200 + round, 2, 1));
    }
    EXPECT_EQ(1, GOS_prioritized_mailbox_get_count(mb, 2));
    for (int i = 1; i < kDepth; ++i) {
        EXPECT_EQ(GOS_OK, Put(300 + i, 2));
    }
    EXPECT_EQ(GOS_ERROR, Put(999, 2));
    // Six rounds end with 200 + 5 = 205, which is older than 301 and 302 and so comes out first.
    EXPECT_EQ(200 + 2 * kDepth - 1, Get());
}

TEST_F(Mailbox, PurgingPutIntoALevelReadersStillHoldSaysWhyItFails)
{
    for (int i = 0; i < kDepth; ++i) {
        ASSERT_EQ(GOS_OK, Put(i, 1));
    }
    // Readers that have taken their counts but not yet their messages.
    for (int i = 0; i < kDepth; ++i) {
        ASSERT_EQ(0, sem_trywait(&mb->messages));
    }
    // An ordinary put into a full level fails silently; a purging put that cannot make room logs
    // the reason, here the system's text for EAGAIN.
    std::string out = CapturedStdout([&] { EXPECT_EQ(GOS_ERROR, Put(99, 1, 1)); });
    EXPECT_NE(std::string::npos, out.find("[GOS ERROR] prioritized_mailbox_unblocking_put")) << out;
    EXPECT_NE(std::string::npos, out.find("Wait error! (Resource temporarily unavailable)")) << out;
    // The readers go on and find every message they were counted for.
    for (int i = 0; i < kDepth; ++i) {
        ASSERT_EQ(0, sem_post(&mb->messages));
    }
    for (int i = 0; i < kDepth; ++i) {
        EXPECT_EQ(i, Get());
    }
    // Shows that the refused 99 was not stored.
    EXPECT_EQ(-1, Get());
}

TEST_F(Mailbox, ConcurrentProducersAndConsumersLoseNothing)
{
    constexpr int kPerProducer = 2000;
    constexpr int kProducers = 3;
    std::vector<std::thread> threads;
    std::atomic<int> received{0};
    std::vector<std::atomic<int>> seen(kPerProducer * kProducers);
    for (int p = 0; p < kProducers; ++p) {
        // p is captured by value because the loop changes it while the thread runs; the rest is
        // captured by reference and outlives the joins.
        threads.emplace_back([&, p] {
            for (int i = 0; i < kPerProducer; ++i) {
                // Gives each message its own number, which is also its index in seen: producer 1
                // at i = 5 sends 2005, into level 2005 % 3 = 1.
                int v = p * kPerProducer + i;
                ASSERT_EQ(GOS_OK, prioritized_mailbox_put(mb, &v, static_cast<uint8_t>(v % 3), 0));
            }
        });
    }
    for (int c = 0; c < 2; ++c) {
        threads.emplace_back([&] {
            while (received.load() < kPerProducer * kProducers) {
                int v = -1;
                // Polls instead of blocking, since the other consumer may take the last message
                // and leave this one waiting for good.
                if (GOS_prioritized_mailbox_unblocking_get(mb, &v) == GOS_OK) {
                    ASSERT_GE(v, 0);
                    ASSERT_LT(v, kPerProducer * kProducers);
                    ++seen[v];
                    ++received;
                } else {
                    std::this_thread::yield();
                }
            }
        });
    }
    for (auto &t : threads) {
        t.join();
    }
    for (int i = 0; i < kPerProducer * kProducers; ++i) {
        ASSERT_EQ(1, seen[i].load()) << i;
    }
}

TEST(MailboxCreation, BadArgumentsAndDestroy)
{
    GosPrioritizedMailbox *mb = nullptr;
    std::string out = CapturedStdout([&] {
        EXPECT_EQ(GOS_ERROR, GOS_prioritized_mailbox_create("m", 2, 8, 0, &mb));
        EXPECT_EQ(GOS_ERROR, GOS_prioritized_mailbox_create(nullptr, 2, 8, 4, &mb));
        EXPECT_EQ(GOS_ERROR, GOS_prioritized_mailbox_create("m", 0, 8, 4, &mb));
        GOS_prioritized_mailbox_destroy(nullptr);
    });
    EXPECT_EQ(nullptr, mb);
    EXPECT_NE(std::string::npos, out.find("[GOS ERROR] GOS_prioritized_mailbox_create"));
    EXPECT_NE(std::string::npos, out.find("[GOS ERROR] GOS_prioritized_mailbox_destroy"));
    // A name of 100 characters is accepted here, while task names end at 64.
    ASSERT_EQ(GOS_OK, GOS_prioritized_mailbox_create(std::string(100, 'n').c_str(), 2, 8, 4, &mb));
    GOS_prioritized_mailbox_destroy(mb);
}

}  // namespace gos_mailbox_test
