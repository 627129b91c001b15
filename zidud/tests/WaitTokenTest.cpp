// Ring lists and wait tokens: linking, firing depth first, detaching, waits.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "GosSeams.h"
#include "ZIDUD.FlexibleList.hpp"
#include "ZIDUD.WaitToken.hpp"

namespace wait_token_test {

using namespace VivedOzuzoveDezezazudNs;
using Threading::Notifier;

namespace {

constexpr long kGenerous = 10'000'000L * ZUL_TEST_TIME_SCALE;  // 10 s: only a broken wake-up runs into it

// Stands a notifier in a token's ring, the way a wait does.
void Register(WaitToken& token, Notifier<1ul>& notifier) {
    token.Lock();
    FlexibleList::PushBack(token.notifiers, notifier.link1);
    token.Unlock();
}

bool InRing(const FlexibleList& head, const FlexibleList& node) {
    for (const FlexibleList* n = head.next; n != &head; n = n->next) {
        if (n == &node) {
            return true;
        }
    }
    return false;
}

}  // namespace

// ---- FlexibleList ----

TEST(FlexibleList, SwapExchangesBothDirectionsAndNonEmptyPairs) {
    FlexibleList a, b, a1, a2, b1;
    FlexibleList::PushBack(b, b1);
    FlexibleList::Swap(a, b);  // only b has elements
    EXPECT_TRUE(FlexibleList::IsEmpty(b));
    EXPECT_EQ(&b1, a.next);
    EXPECT_EQ(&a, b1.next);
    EXPECT_EQ(&a, b1.prev);

    FlexibleList::PushBack(b, a1);
    FlexibleList::PushBack(b, a2);
    FlexibleList::Swap(a, b);  // both have elements
    EXPECT_EQ(&a1, a.next);
    EXPECT_EQ(&a2, a.prev);
    EXPECT_EQ(&a, a2.next);
    EXPECT_EQ(&b1, b.next);
    EXPECT_EQ(&b, b1.prev);
    EXPECT_EQ(&a1, FlexibleList::PopFront(a));
    EXPECT_EQ(&a2, FlexibleList::PopFront(a));
    EXPECT_TRUE(FlexibleList::IsEmpty(a));
    EXPECT_EQ(&a, a.next);
    EXPECT_EQ(&a, a.prev);
}

#define EXPECT_CONTRACT_DEATH(statement, text)  \
    EXPECT_DEATH(                               \
        {                                       \
            dup2(STDERR_FILENO, STDOUT_FILENO); \
            statement;                          \
        },                                      \
        text)

TEST(FlexibleListDeathTest, PopFrontOfEmptyAndRemoveOfUnlinkedAreContractFailures) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    FlexibleList head, node;
    EXPECT_CONTRACT_DEATH((void)FlexibleList::PopFront(head),
                          "Condition <next != this && prev != this> violed in "
                          "<references/VivedOzuzoveDezezazud/sources/FlexibleList> module and <88> line");
    EXPECT_CONTRACT_DEATH(FlexibleList::Remove(node),
                          "Condition <next != this && prev != this> violed in "
                          "<references/VivedOzuzoveDezezazud/sources/FlexibleList> module and <117> line");
}

// ---- WaitToken ----

TEST(WaitToken, CancelFiresOnceAndReportsLaterCalls) {
    WaitTokenSource token;
    EXPECT_FALSE(token.IsSignalled());
    EXPECT_EQ(WaitTokenCancelFired, token.Cancel());
    EXPECT_TRUE(token.IsSignalled());
    EXPECT_EQ(WaitTokenCancelAlreadyFired, token.Cancel());
    EXPECT_TRUE(token.IsSignalled());
}

TEST(WaitToken, TokenUnderFiredSourceStartsSignalledAndUnlinked) {
    WaitTokenSource source;
    source.Cancel();
    WaitTokenSource linked(&source);
    EXPECT_TRUE(linked.IsSignalled());
    EXPECT_FALSE(linked.HasSource());
    EXPECT_TRUE(FlexibleList::IsEmpty(source.linkedTokens));
    linked.Lock();
    EXPECT_EQ(WaitTokenWaitResult::Signalled, linked.Wait(-1));  // would block forever otherwise
    linked.Unlock();
}

TEST(WaitToken, FiringWalksTheTreeDepthFirstAndEmptiesEveryRing) {
    // root -> a -> (a1, a2), root -> b -> b1. Each token's own notifiers are
    // released after its whole subtree: a1, a2, a, b1, b, root.
    WaitTokenSource root;
    WaitTokenSource a(&root);
    WaitTokenSource a1(&a);
    WaitTokenSource a2(&a);
    WaitTokenSource b(&root);
    WaitTokenSource b1(&b);
    Notifier<1ul> nRoot("Semaphore"), nA("Semaphore"), nA1("Semaphore"), nA2("Semaphore"), nB("Semaphore"),
        nB1("Semaphore");
    Register(root, nRoot);
    Register(a, nA);
    Register(a1, nA1);
    Register(a2, nA2);
    Register(b, nB);
    Register(b1, nB1);

    {
        zidudtest::SemaphoreReleaseLog log;
        EXPECT_EQ(WaitTokenCancelFired, root.Cancel());
        const int order[] = {log.PositionOf(nA1), log.PositionOf(nA2), log.PositionOf(nA),
                             log.PositionOf(nB1), log.PositionOf(nB),  log.PositionOf(nRoot)};
        EXPECT_EQ(0, order[0]);
        for (int i = 1; i < 6; ++i) {
            EXPECT_EQ(order[i - 1] + 1, order[i]) << "release " << i << " out of depth-first order";
        }
    }
    for (Notifier<1ul>* n : {&nRoot, &nA, &nA1, &nA2, &nB, &nB1}) {
        EXPECT_EQ(1, n->GetValue());
    }
    for (WaitTokenSource* t : {&a, &a1, &a2, &b, &b1}) {
        EXPECT_TRUE(t->IsSignalled());
        EXPECT_FALSE(t->HasSource());
        EXPECT_TRUE(FlexibleList::IsEmpty(t->linkedTokens));
        EXPECT_TRUE(FlexibleList::IsEmpty(t->notifiers));
        EXPECT_FALSE(FlexibleList::IsLinked(t->sourceLink));
    }
    EXPECT_TRUE(FlexibleList::IsEmpty(root.linkedTokens));
    EXPECT_EQ(WaitTokenCancelAlreadyFired, a1.Cancel());
}

TEST(WaitToken, FiringReleasesWaitersOnLinkedTokens) {
    WaitTokenSource root;
    WaitTokenSource child(&root);
    WaitTokenSource grandChild(&child);
    std::atomic<int> signalled{0};
    std::vector<std::thread> waiters;
    for (WaitToken* t : {static_cast<WaitToken*>(&root), static_cast<WaitToken*>(&child),
                         static_cast<WaitToken*>(&grandChild)}) {
        waiters.emplace_back([t, &signalled] {
            t->Lock();
            if (t->Wait(kGenerous) == WaitTokenWaitResult::Signalled) {
                signalled.fetch_add(1);
            }
            t->Unlock();
        });
    }
    // Let the waiters register; the result does not depend on whether they have.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    root.Cancel();
    for (auto& w : waiters) {
        w.join();
    }
    EXPECT_EQ(3, signalled.load());
    EXPECT_TRUE(FlexibleList::IsEmpty(grandChild.notifiers));
}

TEST(WaitToken, DisposingSourceDetachesWithoutFiring) {
    auto source = std::make_unique<WaitTokenSource>();
    WaitTokenSource a(source.get());
    WaitTokenSource a1(&a);
    source->Dispose();
    EXPECT_FALSE(a.IsSignalled());
    EXPECT_FALSE(a.HasSource());
    EXPECT_TRUE(a1.HasSource()) << "only the direct links are detached";
    source.reset();
    // The detached token keeps its own life: it still fires its subtree.
    EXPECT_EQ(WaitTokenCancelFired, a.Cancel());
    EXPECT_TRUE(a1.IsSignalled());
}

TEST(WaitToken, DestroyingLinkedTokenLeavesAnUnfiredSourceRingOnly) {
    WaitTokenSource source;
    {
        WaitTokenSource first(&source);
        WaitTokenSource second(&source);
        EXPECT_TRUE(InRing(source.linkedTokens, first.sourceLink));
    }
    EXPECT_TRUE(FlexibleList::IsEmpty(source.linkedTokens));

    // Under a fired source the ring is left alone (it was emptied by the firing).
    WaitTokenSource fired;
    auto linked = std::make_unique<WaitTokenSource>(&fired);
    WaitTokenSource other(&fired);
    fired.Cancel();
    linked.reset();
    EXPECT_TRUE(FlexibleList::IsEmpty(fired.linkedTokens));
    EXPECT_TRUE(other.IsSignalled());
}

TEST(WaitToken, CancellingLinkedTokenLeavesItsSourceRing) {
    WaitTokenSource source;
    WaitTokenSource a(&source);
    WaitTokenSource b(&source);
    EXPECT_EQ(WaitTokenCancelFired, a.Cancel());
    EXPECT_FALSE(InRing(source.linkedTokens, a.sourceLink));
    EXPECT_TRUE(InRing(source.linkedTokens, b.sourceLink));
    EXPECT_FALSE(source.IsSignalled());
    // A detached-then-cancelled token must not touch a ring it no longer stands in.
    source.Dispose();
    EXPECT_EQ(WaitTokenCancelFired, b.Cancel());
}

// A token that never stood in a ring and was never locked is disposed
// without its lock ever being made (every work item disposes one).
TEST(WaitToken, DisposingAnUnusedTokenMakesNoLock) {
    WaitTokenSource fired;
    fired.Cancel();
    struct Case {
        const char* name;
        WaitToken* source;
    } cases[] = {{"without a source", nullptr}, {"under a fired source", &fired}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WaitTokenSource token(c.source);
        token.Dispose();
        const bool locked = token.LockIfEverLocked();
        if (locked) {
            token.Unlock();
        }
        EXPECT_FALSE(locked);
        EXPECT_FALSE(token.HasSource());
    }
}

// Tokens under a source are made and destroyed unused while another thread
// fires the source: each leaves the ring or is taken out by the firing, none
// is touched after its end, and a waiter under the same source is released.
TEST(WaitToken, SourceFiringWhileTokensUnderItEnd) {
    constexpr int kRounds = 300;
    constexpr int kTokensAfterFiring = 8;
    for (int round = 0; round < kRounds; ++round) {
        WaitTokenSource source;
        WaitTokenSource waited(&source);
        std::atomic<bool> go{false};
        std::atomic<int> waitResult{-1};
        std::thread waiter([&] {
            waited.Lock();
            const WaitTokenWaitResult result = waited.Wait(kGenerous);
            waited.Unlock();
            waitResult = static_cast<int>(result);
        });
        std::thread firer([&] {
            while (!go.load(std::memory_order_acquire)) {
            }
            // Vary the moment of the firing from round to round.
            for (int spin = 0; spin < (round % 16) * 50; ++spin) {
                std::atomic_signal_fence(std::memory_order_seq_cst);
            }
            EXPECT_EQ(WaitTokenCancelFired, source.Cancel());
        });
        go.store(true, std::memory_order_release);
        // Tokens come and go until the firing has happened, and a few after it.
        int after = kTokensAfterFiring;
        for (int i = 0; !source.IsSignalled() || after-- > 0; ++i) {
            WaitTokenSource token(&source);
            if (i % 3 == 0) {
                continue;  // never used
            }
            WaitTokenSource linked(&token);
            if (i % 3 == 1) {
                token.Dispose();
            }
        }
        firer.join();
        waiter.join();
        ASSERT_EQ(static_cast<int>(WaitTokenWaitResult::Signalled), waitResult.load()) << "round " << round;
        EXPECT_TRUE(FlexibleList::IsEmpty(source.linkedTokens));
    }
}

TEST(WaitToken, WaitTimeouts) {
    WaitTokenSource token;
    token.Lock();
    EXPECT_EQ(WaitTokenWaitResult::TimeOut, token.Wait(0));
    EXPECT_EQ(WaitTokenWaitResult::TimeOut, token.Wait(1000));
    EXPECT_EQ(WaitTokenWaitResult::TimeOut, token.Wait(-7)) << "refused without waiting";
    EXPECT_TRUE(FlexibleList::IsEmpty(token.notifiers));
    token.Unlock();

    std::thread canceller([&token] {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        token.Cancel();
    });
    token.Lock();
    EXPECT_EQ(WaitTokenWaitResult::Signalled, token.Wait(kGenerous));
    token.Unlock();
    canceller.join();
}

// Cancellable consumer loop of a channel driver's output thread: replies are
// written as producers queue them; firing the stop token ends the thread once
// the calls still being executed have been answered.
namespace {

class FakeChannelDriver : public SafeObject {
public:
    WaitTokenSource stopToken;
    Notifier<1ul> notifier{"Semaphore", 0, 2};
    bool waiting = false;
    std::vector<int> executing;  // calls still being executed
    std::vector<int> replies;    // calls ready to reply
    std::vector<int> written;

    // A finished call moves to the reply queue and wakes the output thread.
    void Finish(int call) {
        Lock();
        for (auto it = executing.begin(); it != executing.end(); ++it) {
            if (*it == call) {
                executing.erase(it);
                break;
            }
        }
        replies.push_back(call);
        const bool wake = waiting;
        waiting = false;
        Unlock();
        if (wake) {
            notifier.Release();
        }
    }

    void OutputLoop() {
        Lock();
        for (;;) {
            while (!replies.empty()) {
                const int call = replies.front();
                replies.erase(replies.begin());
                Unlock();
                written.push_back(call);
                Lock();
            }
            {
                WaitTokenSource stackToken(&stopToken);
                const bool callsPending = !executing.empty();
                stackToken.Lock();
                if (!stackToken.signalled) {
                    FlexibleList::PushBack(stackToken.notifiers, notifier.link1);
                    stackToken.Unlock();
                    waiting = true;
                    Unlock();
                    (void)notifier.WaitOne();
                    stackToken.Lock();
                    if (!stackToken.signalled) {
                        FlexibleList::Remove(notifier.link1);
                    }
                    stackToken.Unlock();
                    Lock();
                } else if (callsPending) {
                    stackToken.Unlock();
                    waiting = true;
                    Unlock();
                    (void)notifier.WaitOne();
                    Lock();
                } else {
                    stackToken.Unlock();
                }
            }
            if (!replies.empty()) {
                continue;
            }
            if (!executing.empty()) {
                continue;
            }
            Unlock();
            return;
        }
    }
};

}  // namespace

TEST(WaitToken, ConsumerLoopWritesRepliesAndEndsOnStopOnceCallsAreAnswered) {
    FakeChannelDriver driver;
    driver.executing = {1, 2};
    std::thread output([&driver] { driver.OutputLoop(); });
    driver.Finish(1);
    driver.stopToken.Cancel();  // stopping with call 2 still executing
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    driver.Finish(2);
    output.join();
    EXPECT_EQ((std::vector<int>{1, 2}), driver.written);
    EXPECT_TRUE(FlexibleList::IsEmpty(driver.stopToken.linkedTokens));
}

}  // namespace wait_token_test

#undef EXPECT_CONTRACT_DEATH
