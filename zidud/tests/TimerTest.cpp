// Timer and the multi-delay (system) timer on the fine timer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "TimerBio.h"
#include "TimingTestSupport.h"
#include "ZIDUD.Threading.hpp"
#include "ZIDUD.Timer.hpp"

namespace timer_test {

using namespace VivedOzuzoveDezezazudNs;

namespace {

// Limit for waits that are expected to succeed: 5000 ms at a scale of 1, more on slow set-ups. A
// large value costs no time when the event arrives.
constexpr int GenerousMs = 5000 * ZUL_TEST_TIME_SCALE;

class TimerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(zidudtest::EnsureTiming());
        systemTimer = GetSystemTimer();
        ASSERT_TRUE(systemTimer);
    }
    // The tests run or cancel the delays they add to this timer, because several of them compare
    // PendingCount with exact numbers.
    SharedPtr<MultiDelaysTimer> systemTimer;
};

struct Tag : Object {
    explicit Tag(int v) : value(v) {}
    int value;
};

// The only SharedPtr to the tag is a temporary, so the returned RawPtr has to carry the tag until
// a handler casts it back.
RawPtr MakeTag(int value) {
    return RawPtr(MakeShared<Tag>(value));
}

// Records the tag of every delay it receives, with the time it was handed
// and the monotonic time of the call.
class DelayRecorder {
public:
    // Counts the deliveries not yet awaited. The maximum of 1000 is far above what a test here
    // produces, so no arrival is lost to the cap.
    Threading::Semaphore arrived{"Semaphore", 0, 1000};
    std::mutex guard;
    std::vector<int> tags;
    std::vector<unsigned long> times;
    std::vector<uint64_t> called;
    // Called from OnDelay while guard is held. It must not call Tags or Await on the same
    // recorder, since std::mutex cannot be locked twice by one thread.
    std::function<void(const RawPtr&)> also;

    void OnDelay(const RawPtr& argument, unsigned long now) {
        {
            std::lock_guard<std::mutex> lock(guard);
            Tag* tag = argument.CastTo<Tag>();
            // An argument that is not a Tag is recorded as -1, so a wrong argument shows up in the
            // list instead of being dropped.
            tags.push_back(tag != nullptr ? tag->value : -1);
            times.push_back(now);
            called.push_back(TIMERBIO_GetMonotonicUs());
            if (also) {
                also(argument);
            }
        }
        // Released only after the vectors are written and guard is let go, so a woken Await finds
        // a complete entry and need not wait for this call to leave the lock.
        arrived.Release();
    }
    std::vector<int> Tags() {
        std::lock_guard<std::mutex> lock(guard);
        return tags;
    }
    bool Await(int count) {
        // Takes one arrival per turn, and each turn has the full limit of its own. Arrivals beyond
        // count stay in the semaphore for the next Await.
        for (int i = 0; i < count; ++i) {
            if (arrived.WaitOne(GenerousMs) != ResultOk) {
                return false;
            }
        }
        // The timed wait is invisible to the race detector; the guard orders
        // the handler's writes before the reads that follow.
        std::lock_guard<std::mutex> lock(guard);
        return true;
    }

    ZIDUD_INSTANCE_DELEGATE(DelayRecorder, 2, delayDelegate, OnDelay, const RawPtr&, unsigned long);
};

TEST_F(TimerTest, ADelayNotInTheFutureIsRefused) {
    DelayRecorder recorder;
    // Starts as true, so the false expected below can only have been written by the call.
    bool added = true;
    const uint64_t now = TIMERBIO_GetTimeUs();
    systemTimer->AddDelay(now, recorder.delayDelegate, MakeTag(1), added);
    EXPECT_FALSE(added);
    // The min keeps the unsigned subtraction from wrapping when the board clock has run for less
    // than 1000 us: with now at 400 it gives 400 - 400 = 0.
    systemTimer->AddDelay(now - std::min<uint64_t>(now, 1000), recorder.delayDelegate, MakeTag(1), added);
    EXPECT_FALSE(added);
    // A uint32_t argument selects the form that takes a distance from now. It is called without an
    // added flag, so the refusal is seen through PendingCount.
    systemTimer->AddDelay(uint32_t{0}, recorder.delayDelegate, MakeTag(1));
    EXPECT_EQ(0, systemTimer->PendingCount());
}

TEST_F(TimerTest, EqualExpiriesRunInInsertionOrderInOnePass) {
    DelayRecorder recorder;
    // The expiry lies 30 ms ahead so that all three delays are pending before it is due.
    const uint64_t expiry = TIMERBIO_GetTimeUs() + 30000;
    bool added = false;
    // The tags are out of numeric order, so a list sorted by tag would not pass for insertion
    // order.
    for (int tag : {3, 1, 2}) {
        systemTimer->AddDelay(expiry, recorder.delayDelegate, MakeTag(tag), added);
        ASSERT_TRUE(added);
    }
    ASSERT_TRUE(recorder.Await(3));
    EXPECT_EQ((std::vector<int>{3, 1, 2}), recorder.Tags());
    EXPECT_EQ(recorder.times[0], recorder.times[2]) << "one pass hands all of them the same time";
    EXPECT_GE(recorder.times[0], expiry);
}

TEST_F(TimerTest, AnEarlierDelayReArmsTheTimer) {
    DelayRecorder recorder;
    const uint64_t now = TIMERBIO_GetTimeUs();
    bool added = false;
    // The timer is first armed for 3 s and then given a delay due after 20 ms. If it kept the
    // first arming, the short delay would run about 3 s late and fail the comparison with now +
    // 3000000.
    systemTimer->AddDelay(now + 3000000, recorder.delayDelegate, MakeTag(2), added);
    ASSERT_TRUE(added);
    systemTimer->AddDelay(now + 20000, recorder.delayDelegate, MakeTag(1), added);
    ASSERT_TRUE(added);
    ASSERT_TRUE(recorder.Await(1));
    EXPECT_EQ((std::vector<int>{1}), recorder.Tags());
    EXPECT_LT(recorder.times[0], now + 3000000) << "the earlier delay ran before the later one was due";
    EXPECT_EQ(1, systemTimer->PendingCount());
    // Cancel with only a delegate removes the delays added with it, whatever their argument, and
    // returns how many there were.
    EXPECT_EQ(1, systemTimer->Cancel(recorder.delayDelegate));
    EXPECT_EQ(0, systemTimer->PendingCount());
}

TEST_F(TimerTest, CancelledDelaysNeverRun) {
    DelayRecorder cancelled, sentinel;
    RawPtr keep = MakeTag(7);
    RawPtr drop = MakeTag(8);
    systemTimer->AddDelay(uint32_t{20000}, cancelled.delayDelegate, keep);
    systemTimer->AddDelay(uint32_t{20000}, cancelled.delayDelegate, drop);
    systemTimer->AddDelay(uint32_t{30000}, cancelled.delayDelegate, MakeTag(9));
    // With an argument as well, only the delay that matches both is removed: three are pending,
    // the one carrying drop goes, and keep and tag 9 stay.
    EXPECT_EQ(1, systemTimer->Cancel(cancelled.delayDelegate, drop));
    EXPECT_EQ(2, systemTimer->PendingCount());
    ASSERT_TRUE(cancelled.Await(2));
    EXPECT_EQ((std::vector<int>{7, 9}), cancelled.Tags());

    // The only pending delay cancelled: the fine timer fires into nothing.
    systemTimer->AddDelay(uint32_t{10000}, cancelled.delayDelegate, keep);
    systemTimer->Cancel(cancelled.delayDelegate);
    // The sentinel is due after the cancelled 10 ms delay would have been. Once it has arrived, an
    // unchanged size of 2 shows that the cancelled one did not run.
    systemTimer->AddDelay(uint32_t{40000}, sentinel.delayDelegate, MakeTag(0));
    ASSERT_TRUE(sentinel.Await(1));
    EXPECT_EQ(2u, cancelled.Tags().size());
}

TEST_F(TimerTest, AHandlerCanAddTheNextDelay) {
    DelayRecorder recorder;
    std::atomic<int> remaining{3};
    SharedPtr<MultiDelaysTimer> timer = systemTimer;
    recorder.also = [&](const RawPtr& argument) {
        // fetch_sub returns 3, 2 and 1 in turn, so the first two runs add another delay and the
        // third does not. With the first delay that makes three deliveries.
        if (remaining.fetch_sub(1) > 1) {
            timer->AddDelay(uint32_t{1000}, recorder.delayDelegate, argument);
        }
    };
    systemTimer->AddDelay(uint32_t{1000}, recorder.delayDelegate, MakeTag(5));
    ASSERT_TRUE(recorder.Await(3));
    EXPECT_EQ((std::vector<int>{5, 5, 5}), recorder.Tags());
    EXPECT_EQ(0, systemTimer->PendingCount());
}

TEST_F(TimerTest, DistancesOfWholeMultiplesOfTheArmingRangeAreAccepted) {
    DelayRecorder recorder;
    const uint64_t now = TIMERBIO_GetTimeUs();
    bool added = false;
    // The first two distances have 32 zero low bits and would become 0, not in the future, if cut
    // to 32 bits. The third would become 1 us and fire almost at once, which the empty tag list
    // below rules out.
    for (uint64_t distance : {uint64_t{1} << 32, uint64_t{3} << 32, (uint64_t{1} << 32) + 1}) {
        systemTimer->AddDelay(now + distance, recorder.delayDelegate, MakeTag(1), added);
        EXPECT_TRUE(added);
    }
    EXPECT_EQ(3, systemTimer->PendingCount());
    systemTimer->Cancel(recorder.delayDelegate);
    EXPECT_TRUE(recorder.Tags().empty());
}

// A step of the board clock while two delays of 200 ms are pending (one
// added for a board time, one for a distance), as a time sync or a client
// setting the clock makes it: a step of an hour forward does not fire them
// at the next expiry pass, one of an hour back does not hold them for an
// hour. Their handlers are handed the board time after the step.
TEST_F(TimerTest, ABoardClockStepNeitherFiresNorHoldsPendingDelays) {
    constexpr uint64_t HourNs = 3600ull * 1000000000ull;
    constexpr uint32_t DelayUs = 200000;
    const uint64_t savedBase = TIMERBIO_GetBaseTimeNs();
    for (const bool forward : {true, false}) {
        SCOPED_TRACE(forward ? "an hour forward" : "an hour back");
        // Board time two hours in, so that the step back stays above 0.
        const uint64_t base = TIMERBIO_GetRealTimeNs() - 2 * HourNs;
        TIMERBIO_SetBaseTimeNs(base);
        DelayRecorder delayed, sentinel;
        // Taken from the monotonic clock, which the change of base does not move, so that elapsed
        // time can be measured across the step.
        const uint64_t added = TIMERBIO_GetMonotonicUs();
        bool accepted = false;
        systemTimer->AddDelay(TIMERBIO_GetTimeUs() + DelayUs, delayed.delayDelegate, MakeTag(1), accepted);
        EXPECT_TRUE(accepted);
        systemTimer->AddDelay(DelayUs, delayed.delayDelegate, MakeTag(2));
        // A shorter delay, whose expiry pass comes soon after the step.
        systemTimer->AddDelay(uint32_t{50000}, sentinel.delayDelegate, MakeTag(0));
        // Board time is real time less the base. A base one hour lower moves the board clock from
        // two hours to three, and one an hour higher moves it back to one.
        TIMERBIO_SetBaseTimeNs(forward ? base - HourNs : base + HourNs);
        const uint64_t boardAfterStep = TIMERBIO_GetTimeUs();
        // These checks are not fatal, so the cancels and the restored base below are reached even
        // when a delay does not arrive. Otherwise pending delays would still refer to the
        // recorders of this round.
        EXPECT_TRUE(sentinel.Await(1)) << "held back by the step";
        EXPECT_TRUE(delayed.Await(2)) << "held back by the step";
        systemTimer->Cancel(delayed.delayDelegate);
        systemTimer->Cancel(sentinel.delayDelegate);
        TIMERBIO_SetBaseTimeNs(savedBase);
        ASSERT_EQ((std::vector<int>{1, 2}), delayed.Tags());
        for (size_t i = 0; i < 2; ++i) {
            // Half of the 200 ms delay is the bound: a delay fired along with the 50 ms sentinel
            // falls below it, while small differences between the clocks do not matter.
            EXPECT_GE(delayed.called[i] - added, DelayUs / 2) << "fired at once by the step";
            EXPECT_GE(delayed.times[i], boardAfterStep) << "handed the board time of its expiry";
        }
    }
}

TEST_F(TimerTest, ADisposedMultiDelaysTimerAddsNothing) {
    // A timer of its own, so that disposing it leaves the one from the fixture usable.
    SharedPtr<MultiDelaysTimer> timer = MakeShared<MultiDelaysTimer>();
    ASSERT_TRUE(timer);
    DelayRecorder recorder;
    timer->AddDelay(uint32_t{1000000}, recorder.delayDelegate, MakeTag(1));
    timer->Dispose();
    bool added = true;
    timer->AddDelay(TIMERBIO_GetTimeUs() + 1000, recorder.delayDelegate, MakeTag(1), added);
    EXPECT_FALSE(added);
    // The delay of 1 s was still pending at the disposal, yet nothing is left to cancel.
    // PendingCount answers -1 here, which sets a disposed timer apart from an empty one with 0.
    EXPECT_EQ(0, timer->Cancel(recorder.delayDelegate));
    EXPECT_EQ(-1, timer->PendingCount());
}

// ---- Timer ----

class TickCounter {
public:
    std::atomic<int> ticks{0};
    Threading::Semaphore ticked{"Semaphore", 0, 1000};
    void OnTick(const RawPtr&) {
        // Counted before the release, so after Await(n) the total is at least n.
        ticks.fetch_add(1);
        ticked.Release();
    }
    // The limit applies to each tick on its own. Tests that expect no tick pass a short one,
    // because they have to sit it out in full.
    bool Await(int count, int timeoutMs = GenerousMs) {
        for (int i = 0; i < count; ++i) {
            if (ticked.WaitOne(timeoutMs) != ResultOk) {
                return false;
            }
        }
        return true;
    }
    ZIDUD_INSTANCE_DELEGATE(TickCounter, 1, tickDelegate, OnTick, const RawPtr&);
};

TEST_F(TimerTest, WithoutPeriodNothingIsArmed) {
    Timer timer("ZIDUD.Timer");
    ASSERT_TRUE(timer.IsInstanced());
    EXPECT_EQ("ZIDUD.Timer", timer.GetName());
    EXPECT_FALSE(timer.Start());
}

TEST_F(TimerTest, AOneShotTimerTicksOnce) {
    TickCounter counter;
    Timer timer("ZIDUD.Timer");
    timer.tick.Subscribe(counter.tickDelegate);
    timer.SetInterval(10);
    EXPECT_TRUE(timer.Start());
    ASSERT_TRUE(counter.Await(1));
    // 100 ms is ten times the interval, so a timer that re-armed itself would have ticked again by
    // then.
    EXPECT_FALSE(counter.Await(1, 100)) << "no second tick";
    EXPECT_FALSE(timer.IsRunning());
}

TEST_F(TimerTest, AnAutoResetTimerKeepsTickingUntilStopped) {
    TickCounter counter;
    Timer timer("ZIDUD.Timer");
    timer.tick.Subscribe(counter.tickDelegate);
    timer.SetAutoReset(true);
    timer.SetInterval(20);
    ASSERT_TRUE(timer.Start());
    ASSERT_TRUE(counter.Await(4));
    // Read before Stop, so that together with the + 1 below it leaves room for one tick that was
    // already under way.
    const int beforeStop = counter.ticks.load();
    timer.Stop();
    EXPECT_FALSE(timer.IsRunning());
    // A tick already under way may still end, however slowly the machine
    // runs it; no other comes after it.
    for (int drained = 0; drained < 50 && counter.Await(1, 300); ++drained) {
    }
    EXPECT_LE(counter.ticks.load(), beforeStop + 1);
}

TEST_F(TimerTest, SetIntervalRestartsARunningTimer) {
    TickCounter counter;
    Timer timer("ZIDUD.Timer");
    timer.tick.Subscribe(counter.tickDelegate);
    timer.SetAutoReset(true);
    // At this period three ticks would take three minutes, so the ticks awaited below must come
    // from the 20 ms set while the timer runs.
    timer.SetInterval(60000);
    ASSERT_TRUE(timer.Start());
    timer.SetInterval(20);
    EXPECT_TRUE(timer.IsRunning());
    ASSERT_TRUE(counter.Await(3)) << "the new period applies at once";
    timer.Dispose();
    EXPECT_FALSE(timer.IsInstanced());
    EXPECT_FALSE(timer.Start());
    const int disposed = counter.ticks.load();
    (void)counter.Await(1, 100);
    EXPECT_LE(counter.ticks.load(), disposed + 1);
}

struct ArgumentHolder {
    std::atomic<int> value{0};
    Threading::Semaphore ticked{"Semaphore"};
    void OnTick(const RawPtr& argument) {
        Tag* tag = argument.CastTo<Tag>();
        // Written before the release, so the value is in place once the wait in the test succeeds.
        // An argument that is not a Tag gives -1 and an untouched holder 0, both different from
        // the expected 42.
        value = tag != nullptr ? tag->value : -1;
        ticked.Release();
    }
    ZIDUD_INSTANCE_DELEGATE(ArgumentHolder, 1, tickDelegate, OnTick, const RawPtr&);
};

TEST_F(TimerTest, TicksCarryTheStartArgument) {
    ArgumentHolder holder;
    Timer timer("ZIDUD.Timer");
    timer.tick.Subscribe(holder.tickDelegate);
    timer.SetStartArgument(MakeTag(42));
    timer.SetInterval(5);
    ASSERT_TRUE(timer.Start());
    ASSERT_EQ(ResultOk, holder.ticked.WaitOne(GenerousMs));
    EXPECT_EQ(42, holder.value.load());
}

TEST_F(TimerTest, StartStopAndDisposeRaceWithTicks) {
    for (int round = 0; round < 5; ++round) {
        TickCounter counter;
        auto timer = MakeShared<Timer>("ZIDUD.Timer");
        ASSERT_TRUE(timer);
        timer->tick.Subscribe(counter.tickDelegate);
        timer->SetAutoReset(true);
        timer->SetInterval(1);
        std::atomic<int> refusedStarts{0};
        std::thread controller([&] {
            for (int i = 0; i < 50; ++i) {
                // Counts the starts that were refused. An interval is set before the race begins,
                // so every start is expected to succeed even when ticks of an earlier arming are
                // still under way.
                refusedStarts += timer->Start() ? 0 : 1;
                std::this_thread::yield();
                timer->Stop();
                // Cycles through 1, 2 and 3 ms on the stopped timer; the last turn, with i at 49,
                // leaves 1 + 49 % 3 = 2 ms.
                timer->SetInterval(1 + i % 3);
            }
            refusedStarts += timer->Start() ? 0 : 1;
        });
        controller.join();
        EXPECT_EQ(0, refusedStarts.load());
        // The last start holds whatever the ticks of earlier armings did meanwhile.
        EXPECT_TRUE(timer->IsRunning());
        EXPECT_TRUE(counter.Await(3)) << "the timer stopped ticking after the race";

        // After Stop (and a tick that had already begun), no tick comes: a second
        // timer's ticks show the fine timer went well past the stopped period.
        timer->Stop();
        EXPECT_FALSE(timer->IsRunning());
        TickCounter sentinel;
        Timer clock("ZIDUD.Timer");
        clock.tick.Subscribe(sentinel.tickDelegate);
        clock.SetAutoReset(true);
        clock.SetInterval(2);
        ASSERT_TRUE(clock.Start());
        // Two sentinel ticks give a counter tick that had already begun time to end before the
        // count is read. The five awaited next take about 10 ms, or five periods of the stopped
        // timer.
        ASSERT_TRUE(sentinel.Await(2));
        const int afterStop = counter.ticks.load();
        ASSERT_TRUE(sentinel.Await(5));
        EXPECT_EQ(afterStop, counter.ticks.load()) << "a stopped timer ticked";

        // Disposing a running timer ends its ticks the same way.
        ASSERT_TRUE(timer->Start());
        ASSERT_TRUE(counter.Await(1));
        timer->Dispose();
        // Drops the test's reference to the disposed timer while counter is still alive, so a tick
        // that still came would be counted and seen by the check below.
        timer = nullptr;
        ASSERT_TRUE(sentinel.Await(2));
        const int afterDispose = counter.ticks.load();
        ASSERT_TRUE(sentinel.Await(5));
        EXPECT_EQ(afterDispose, counter.ticks.load()) << "a disposed timer ticked";
        clock.Stop();
    }
}

}  // namespace

}  // namespace timer_test
