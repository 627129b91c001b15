// Application utilities: the timed sleep with and without a token, the
// promise wait, the iterator adapter, lazy lists, the processing-time
// estimate and the exclusive vision-library holder.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "RadArodavu.hpp"
#include "ThreadPoolTestSupport.h"
#include "TimerBio.h"
#include "Utils.hpp"

namespace utils_test {

using namespace runtimetest;
using VivedOzuzoveDezezazudNs::SafeObject;
using VivedOzuzoveDezezazudNs::WaitToken;
using VivedOzuzoveDezezazudNs::Collections::List;

namespace {

// Brings the shared runtime up before every test body. The fatal assertion in SetUp keeps a body
// from running when EnsureRuntime fails.
class UtilsTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(EnsureRuntime()); }
};

// The clock value 5000 is made up and passed by reference. It must come back unchanged for a
// target equal to it and for one below it (10), on the path without a token and on the one with
// it. A fresh clock reading would show up as a different now.
TEST_F(UtilsTest, SleepUntilAPassedTargetReturnsAtOnce) {
    WaitTokenSource token;
    for (WaitToken* t : {static_cast<WaitToken*>(nullptr), static_cast<WaitToken*>(&token)}) {
        uint64_t now = 5000;
        SleepUntil(now, 5000, t);
        EXPECT_EQ(now, 5000u);
        SleepUntil(now, 10, t);
        EXPECT_EQ(now, 5000u);
    }
}

TEST_F(UtilsTest, SleepUntilReachesTheTarget) {
    WaitTokenSource token;
    for (WaitToken* t : {static_cast<WaitToken*>(nullptr), static_cast<WaitToken*>(&token)}) {
        uint64_t now = TIMERBIO_GetTimeUs();
        const uint64_t target = now + 3000;
        SleepUntil(now, target, t);
        // Two separate promises are checked: the caller's now was brought up to at least the
        // target, and the clock itself has really got there.
        EXPECT_GE(now, target);
        EXPECT_GE(TIMERBIO_GetTimeUs(), target);
    }
}

TEST_F(UtilsTest, ATokenSignalledDuringTheSleepEndsItEarly) {
    // The token is signalled a while after the sleep is begun. A sleeper held
    // up longer than that (a loaded machine) finds it signalled already and
    // returns with now unchanged: tried again with twice the while.
    bool endedEarly = false;
    // The delays run 20, 40, 80 and so on up to 5120 ms, nine rounds at most, and the first round
    // that sees an early end stops the loop.
    for (int afterMs = 20; !endedEarly && afterMs <= 5120; afterMs *= 2) {
        WaitTokenSource token;
        uint64_t now = TIMERBIO_GetTimeUs();
        const uint64_t start = now;
        const uint64_t target = now + static_cast<uint64_t>(kGenerousUs);
        std::thread canceller([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(afterMs));
            (void)token.Cancel();
        });
        SleepUntil(now, target, &token);
        // The canceller uses token and afterMs by reference, so it must be joined before this
        // round's token is destroyed and the loop doubles afterMs.
        canceller.join();
        EXPECT_LT(now, target);
        // A now past start but short of target means the sleep had really begun and the token cut
        // it off. A now equal to start means the token was signalled first, which proves nothing,
        // so another round follows.
        endedEarly = now > start;
    }
    EXPECT_TRUE(endedEarly) << "now is read again after a sleep the token ended";

    // Already signalled: at once, now unchanged.
    WaitTokenSource token;
    (void)token.Cancel();
    uint64_t later = 42;
    SleepUntil(later, later + static_cast<uint64_t>(kGenerousUs), &token);
    EXPECT_EQ(later, 42u);
}

// A step of the board clock an hour forward or back while a sleep of
// 100 ms runs, as a time sync makes it: the sleep neither ends at once nor
// lasts an hour.
TEST_F(UtilsTest, ABoardClockStepNeitherEndsNorStretchesASleep) {
    constexpr uint64_t HourNs = 3600ull * 1000000000ull;
    constexpr uint64_t SleepUs = 100000;
    const uint64_t savedBase = TIMERBIO_GetBaseTimeNs();
    // Left behind with a sleeper that does not return.
    auto* token = new WaitTokenSource();
    bool allReturned = true;
    for (const bool forward : {true, false}) {
        for (WaitToken* t : {static_cast<WaitToken*>(nullptr), static_cast<WaitToken*>(token)}) {
            SCOPED_TRACE(std::string(forward ? "forward" : "back") + (t != nullptr ? ", with a token" : ""));
            // Board time two hours in, so that the step back stays above 0.
            const uint64_t base = TIMERBIO_GetRealTimeNs() - 2 * HourNs;
            TIMERBIO_SetBaseTimeNs(base);
            // Shared by value with the sleeper, because a detached sleeper may outlive this round
            // of the loop.
            auto sleeping = std::make_shared<std::atomic<bool>>(false);
            std::packaged_task<uint64_t()> sleep([sleeping, t] {
                uint64_t now = TIMERBIO_GetTimeUs();
                // The length is measured on the monotonic clock, since the board clock is the one
                // being stepped.
                const uint64_t start = TIMERBIO_GetMonotonicUs();
                *sleeping = true;
                SleepUntil(now, now + SleepUs, t);
                return TIMERBIO_GetMonotonicUs() - start;
            });
            // The future must be taken before the task is moved into the thread. A packaged task's
            // future does not block when destroyed, so a sleeper that never returns cannot hang
            // the test here.
            std::future<uint64_t> slept = sleep.get_future();
            std::thread sleeper(std::move(sleep));
            // The step has to come after the sleeper read its starting time. Stepped earlier, now
            // and the target would both be on the new time and nothing would be tested.
            EXPECT_TRUE(Eventually([&] { return sleeping->load(); }));
            // Board time is real time less the base, so lowering the base moves it forward: from
            // two hours to three with base - HourNs, and back to one with base + HourNs.
            TIMERBIO_SetBaseTimeNs(forward ? base - HourNs : base + HourNs);
            const bool returned = slept.wait_for(std::chrono::microseconds(kGenerousUs)) == std::future_status::ready;
            // Restored before the outcome is looked at, so that both the failing and the passing
            // path leave the clock as the test found it.
            TIMERBIO_SetBaseTimeNs(savedBase);
            if (!returned) {
                // Joining would block on the stuck sleeper, and destroying a thread that is still
                // joinable would terminate the process.
                sleeper.detach();
                allReturned = false;
                ADD_FAILURE() << "the step stretched the sleep";
                continue;
            }
            sleeper.join();
            EXPECT_GE(slept.get(), SleepUs) << "the step ended the sleep";
        }
    }
    // A detached sleeper may still be using the token, so it is freed only when every sleeper was
    // joined.
    if (allReturned) {
        delete token;
    }
}

TEST_F(UtilsTest, WaitForPromiseReturnsOnceAnotherThreadSettlesIt) {
    PromiseSource<int> promise(true);
    std::thread resolver([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        (void)promise.MarkResolved(5);
    });
    promise.Lock();
    promise.LockState();
    // The wait is entered with both locks held and this thread unlocks them itself afterwards, in
    // reverse order. Whether the resolver settles before or during the wait, the answer is
    // Resolved.
    EXPECT_EQ(WaitForPromise(promise), PromiseWaitResult::Resolved);
    EXPECT_TRUE(promise.IsInFinalState());
    promise.UnlockState();
    promise.Unlock();
    resolver.join();

    // Final already: answered without a wait.
    promise.Lock();
    EXPECT_EQ(WaitForPromise(promise), PromiseWaitResult::Resolved);
    promise.Unlock();
}

// Walks a plain int array that it does not own. The end is an iterator one past the last element,
// which is compared but not dereferenced.
class ArrayIterator : public IIterator<int> {
public:
    explicit ArrayIterator(int* at) : position(at) {}
    ArrayIterator& operator++() override {
        ++position;
        return *this;
    }
    int& operator*() override { return *position; }
    int* operator->() override { return position; }
    bool operator==(const IIterator<int>& other) const override {
        // The cast is unchecked, so both sides of a comparison must be ArrayIterators.
        return position == static_cast<const ArrayIterator&>(other).position;
    }
    bool operator!=(const IIterator<int>& other) const override { return !(*this == other); }
    int* position;
};

TEST_F(UtilsTest, TheIteratorAdapterWalksTheWrappedIterator) {
    int values[] = {3, 5, 8};
    ArrayIterator begin(values);
    ArrayIterator end(values + 3);
    int sum = 0;
    // Only the adapter's own ==, ++ and * are used; the sum 3 + 5 + 8 = 16 shows that each element
    // was visited once.
    for (Iterator<int> it(begin), last(end); !(it == last); ++it) {
        sum += *it;
    }
    EXPECT_EQ(sum, 16);
    EXPECT_TRUE(Iterator<int>().IsEmpty());
    EXPECT_TRUE(Iterator<int>() == Iterator<int>());
}

// Fails its first "failures" calls, leaving a stray -1 in the list each time, and afterwards fills
// in 1 and 2. The stray element makes a leftover of a failed fill visible.
class CountingLoader : public ILazyListLoader<int> {
public:
    bool Load(List<int>& list) override {
        ++calls;
        if (calls <= failures) {
            list.Add(-1);
            return false;
        }
        list.Add(1);
        list.Add(2);
        return true;
    }
    int calls = 0;
    int failures = 0;
};

TEST_F(UtilsTest, ALazyListIsFilledOnceAndRetriedAfterAFailedFill) {
    SafeObject accessor;
    CountingLoader loader;
    loader.failures = 1;
    LazyList<int> lazy;
    SharedPtr<List<int>> list;
    EXPECT_FALSE(lazy.Get(accessor, loader, list));
    EXPECT_FALSE(list);
    ASSERT_TRUE(lazy.Get(accessor, loader, list));
    // Two elements rather than three: the -1 of the failed first fill did not survive into the
    // retry.
    ASSERT_EQ(list->Count(), 2);
    EXPECT_EQ(list->Get(0), 1);
    SharedPtr<List<int>> again;
    ASSERT_TRUE(lazy.Get(accessor, loader, again));
    EXPECT_TRUE(again == list);
    // One failed and one successful fill; the third Get returned the same list without calling the
    // loader.
    EXPECT_EQ(loader.calls, 2);
}

// Answers with preset cost and window values and records what the estimator passed, so that the
// expected result can be worked out by hand.
class FixedCost : public IProcessingCostSource {
public:
    int64_t JobStorageCost(const ProcessingTimingModel&, uint64_t divisor, uint64_t a1, uint64_t a2) override {
        seenDivisor = divisor;
        // Packs both arguments into one number: 4 and 9 give 4009. The packing is unambiguous
        // while a2 stays below 1000.
        seenArguments = a1 * 1000 + a2;
        return cost;
    }
    void ComputeAcquisitionWindow(uint64_t& w, uint64_t& h) override {
        w = width;
        h = height;
    }
    int64_t cost = 0;
    uint64_t width = 0;
    uint64_t height = 0;
    uint64_t seenDivisor = 0;
    uint64_t seenArguments = 0;
};

TEST_F(UtilsTest, TheProcessingEstimateRoundsNanosecondsUpToMilliseconds) {
    ProcessingTimeEstimator estimator(MakeShared<ProcessingTimingModel>());
    FixedCost source;
    ProcessingCoefficients p;
    struct Case {
        uint64_t nanoseconds;
        int32_t milliseconds;
    } cases[] = {{0, 0}, {1, 1}, {999999, 1}, {1000000, 1}, {1000001, 2}, {2500000000, 2500}};
    for (const Case& c : cases) {
        // With divisor 1 and no other cost set, c[0] is the whole total. Adding 999999 before
        // dividing by 1000000 rounds up: 1000001 becomes 2, while 1000000 stays 1.
        p.c[0] = c.nanoseconds;
        EXPECT_EQ(estimator.Estimate(p, 1, 0, 0, source), c.milliseconds) << c.nanoseconds;
    }
}

TEST_F(UtilsTest, TheProcessingEstimateCombinesModelCoefficientsCostAndWindow) {
    SharedPtr<ProcessingTimingModel> model = MakeShared<ProcessingTimingModel>();
    model->n = 60;  // t = 64: two blocks of 32, no rest
    model->k = 3;
    model->a1 = 2;
    model->a2 = 5;
    model->f = 4;
    model->b1 = 7;
    model->b2 = 11;
    ProcessingCoefficients p;
    for (int i = 0; i < ProcessingCoefficients::Count; ++i) {
        p.c[i] = static_cast<uint64_t>(1000 * (i + 1));
    }
    FixedCost source;
    source.cost = 123456;
    source.width = 640;
    source.height = 480;
    const uint64_t d = 2;
    // With c[i] = 1000 * (i + 1) this is (20000 + 0 + 720000 + 13000) * 3 = 2259000. Distinct
    // coefficients make a swapped index change the sum.
    const uint64_t x0 = (2 * p.c[9] + 0 * p.c[10] + 60 * p.c[11] + p.c[12]) * 3;
    const uint64_t x = x0 / d + 123456 + (2 * p.c[4] + 5 * p.c[5]) * 4 / d + p.c[8] + 7 * p.c[6] + 11 * p.c[7];
    // The window dominates: (640 * 3000 + 2000) * 480 = 922560000. With 5000 from c[0] and c[3]
    // and x = 1478956 the total is 924043956 ns, which rounds up to 925 ms.
    const uint64_t total = p.c[0] + p.c[3] + (640 * p.c[2] + p.c[1]) * 480 + x;
    ProcessingTimeEstimator estimator(model);
    EXPECT_EQ(estimator.Estimate(p, d, 4, 9, source), static_cast<int32_t>((total + 999999) / 1000000));
    EXPECT_EQ(source.seenDivisor, d);
    EXPECT_EQ(source.seenArguments, 4009u);

    source.cost = -1;
    EXPECT_EQ(estimator.Estimate(p, d, 4, 9, source), -1);
    // The cost is made valid again so that the -1 below can come only from the zero divisor.
    source.cost = 0;
    EXPECT_EQ(estimator.Estimate(p, 0, 4, 9, source), -1);
}

TEST_F(UtilsTest, OnlyOneVisionLibraryHolderAtATime) {
    RadArodavu::ResetCurrent();
    SharedPtr<RadArodavu> first;
    ASSERT_TRUE(RadArodavu::TryLease(first));
    ASSERT_TRUE(first);

    // A wrapper made directly, not leased. It gives the refused TryLease something it could
    // overwrite, and the pointer must stay the same.
    SharedPtr<RadArodavu> second = MakeShared<RadArodavu>();
    RadArodavu* before = second.Get();
    EXPECT_FALSE(RadArodavu::TryLease(second));
    EXPECT_EQ(second.Get(), before);

    // Dropping the holder's reference is what ends the lease; there is no separate release call.
    first.Reset();
    EXPECT_TRUE(RadArodavu::TryLease(second));
    EXPECT_NE(second.Get(), before);
    EXPECT_FALSE(RadArodavu::TryLease(first));
    EXPECT_FALSE(first);
    second.Reset();
}

TEST_F(UtilsTest, TwoRacingThreadsNeverHoldTheVisionLibraryTogether) {
    RadArodavu::ResetCurrent();
    std::atomic<int> holders{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> successes[2] = {0, 0};
    std::atomic<bool> go{false};
    auto race = [&](int index) {
        // Both threads spin until go is set, so that they start their rounds at nearly the same
        // time.
        while (!go.load()) {
        }
        for (int i = 0; i < 2000; ++i) {
            SharedPtr<RadArodavu> holder;
            if (RadArodavu::TryLease(holder)) {
                successes[index].fetch_add(1);
                // fetch_add returns the count before the addition, so anything but 0 means the
                // other thread is inside its lease as well.
                if (holders.fetch_add(1) != 0) {
                    overlaps.fetch_add(1);
                }
                std::this_thread::yield();
                // The count must go down before the lease is given up. The other way round, the
                // other thread could lease in between and be counted as an overlap that never was.
                holders.fetch_sub(1);
                holder.Reset();
            }
        }
    };
    std::thread a(race, 0);
    std::thread b(race, 1);
    go.store(true);
    a.join();
    b.join();
    EXPECT_EQ(overlaps.load(), 0);
    // Without a single successful lease the zero overlaps would prove nothing. Only the sum is
    // checked, since one thread may win every time.
    EXPECT_GT(successes[0].load() + successes[1].load(), 0);
    SharedPtr<RadArodavu> last;
    // The lease can still be had after the race, so no round left it taken.
    EXPECT_TRUE(RadArodavu::TryLease(last));
}

}  // namespace

}  // namespace utils_test
