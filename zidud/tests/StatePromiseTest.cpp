// The shared state accessors: what each code of a table means, a record state
// through its own code, and the waits and cancellation that read them.
#include <gtest/gtest.h>

#include <thread>

#include "ZIDUD.StatePromise.hpp"

namespace state_promise_test {

using namespace VivedOzuzoveDezezazudNs;

// Upper bound for a wait that is expected to succeed. A passing test wakes as soon as the item is
// final, so the size costs time only when a test fails.
constexpr long kGenerous = 10'000'000L * ZUL_TEST_TIME_SCALE;

// Codes with a gap (3 unused) and a final code above the others.
enum class Step : int32_t { Idle = 0, Running = 1, Pending = 2, Done = 4, Failed = 5, Cancelled = 31 };

// The sets overlap on purpose: Cancelled is both final and a cancellation, Done is both final and
// the one code with a result. Running is in no set, which makes it started and not final. Being
// started is the absence from notStarted, so a new code counts as started unless it is added
// there.
constexpr PromiseStateCodes StepCodes{
    .final = PromiseStateCodes::Of(Step::Done, Step::Failed, Step::Cancelled),
    .notStarted = PromiseStateCodes::Of(Step::Idle),
    .withResult = PromiseStateCodes::Of(Step::Done),
    .cancellationRequested = PromiseStateCodes::Of(Step::Pending, Step::Cancelled),
};

class StepItem final : public CancellableStatePromise1<Step, int, StepCodes> {
public:
    // Disposal runs here, while result and the overrides of this class still exist. The check
    // skips an item that is no longer instanced.
    ~StepItem() override {
        if (IsInstanced()) {
            DisposeForDestruction();
        }
    }
    // Copies the field without looking at the state, so the caller holds the lock and asks
    // HasResult first.
    void GetResult(int& out) override { out = result; }
    // Running items only note the request; others end at once.
    bool TryCancel() override ZIDUD_REQUIRES(this) {
        // Taken before the state is overwritten, because it both picks the next state and is the
        // return value. A Pending item would become Cancelled here. The Cancel test expects it to
        // stay Pending, so Cancel must settle that case without this call.
        const bool now = state != Step::Running;
        state = now ? Step::Cancelled : Step::Pending;
        return now;
    }
    // Changes the state without Notify, so it prepares an item before anyone waits on it. Use
    // Finish to wake a waiter.
    void Set(Step next, int value = 0) {
        SafeObjectLock lock(*this);
        state = next;
        result = value;
    }
    // Both fields are written before Notify, so a waiter woken by the final code finds the result
    // already there.
    void Finish(Step next, int value) {
        SafeObjectLock lock(*this);
        LockState();
        state = next;
        result = value;
        lock.PassOn();
        Notify();
    }
    int result ZIDUD_GUARDED_BY(this) = 0;
};

// A record state whose code is one of its fields.
struct Record {
    uint32_t code = 0;
    uint64_t stamp = 0;
};
// Gives the table the number to judge a Record by; stamp plays no part in it.
constexpr uint32_t PromiseStateCode(const Record& record) noexcept { return record.code; }
constexpr PromiseStateCodes RecordCodes{.final = PromiseStateCodes::Of(2u), .notStarted = PromiseStateCodes::Of(0u)};

class RecordItem final : public StatePromise<Record, RecordCodes> {
public:
    ~RecordItem() override {
        if (IsInstanced()) {
            DisposeForDestruction();
        }
    }
    void Set(uint32_t code) {
        SafeObjectLock lock(*this);
        state.code = code;
        state.stamp = 7;
    }
};

TEST(StatePromise, EachCodeMeansWhatItsTableSays) {
    struct Case {
        Step step;
        bool final, started, result, cancellation;
    };
    // Codes 3, 32 and -1 are in no set, so they are started and nothing else. The last two guard
    // the edges of the range 0 to 31: if codes wrapped modulo 32, 32 would read as Idle and -1 as
    // Cancelled.
    const Case cases[] = {
        {Step::Idle, false, false, false, false},     {Step::Running, false, true, false, false},
        {Step::Pending, false, true, false, true},    {static_cast<Step>(3), false, true, false, false},
        {Step::Done, true, true, true, false},        {Step::Failed, true, true, false, false},
        {Step::Cancelled, true, true, false, true},   {static_cast<Step>(32), false, true, false, false},
        {static_cast<Step>(-1), false, true, false, false},
    };
    for (const Case& c : cases) {
        StepItem item;
        item.Set(c.step);
        // Set has released its own lock by now. Declared after item, this one is released before
        // the item is destroyed.
        SafeObjectLock lock(item);
        EXPECT_EQ(item.IsInFinalState(), c.final) << static_cast<int>(c.step);
        EXPECT_EQ(item.IsStarted(), c.started) << static_cast<int>(c.step);
        EXPECT_EQ(item.HasResult(), c.result) << static_cast<int>(c.step);
        EXPECT_EQ(item.IsCancellationRequested(), c.cancellation) << static_cast<int>(c.step);
        Step out = Step::Idle;
        item.GetState(out);
        EXPECT_EQ(out, c.step);
    }
}

TEST(StatePromise, RecordStateIsJudgedByItsCodeAndHandedOutWhole) {
    RecordItem item;
    for (uint32_t code : {0u, 1u, 2u}) {
        item.Set(code);
        SafeObjectLock lock(item);
        EXPECT_EQ(item.IsInFinalState(), code == 2);
        EXPECT_EQ(item.IsStarted(), code != 0);
        // Starts with stamp 0, so the 7 expected below shows that GetState copies the whole record
        // and not just the code.
        Record out;
        item.GetState(out);
        EXPECT_EQ(out.code, code);
        EXPECT_EQ(out.stamp, 7u);
    }
}

TEST(StatePromise, WaiterWakesOnTheFinalCodeWithTheResult) {
    StepItem item;
    item.Set(Step::Running);
    // A zero timeout only polls: Running is not final, so the answer is TimeOut.
    EXPECT_EQ(item.Wait(0), PromiseWaitResult::TimeOut);
    // Finish may run before or after the wait below begins. Both orders end in Resolved, since a
    // state that is already final satisfies a wait.
    std::thread finisher([&] { item.Finish(Step::Done, 42); });
    EXPECT_EQ(item.Wait(kGenerous), PromiseWaitResult::Resolved);
    // The thread refers to item, so it must end before item goes out of scope.
    finisher.join();
    SafeObjectLock lock(item);
    EXPECT_TRUE(item.HasResult());
    int result = 0;
    item.GetResult(result);
    EXPECT_EQ(result, 42);
}

// A result subscriber that counts its calls.
struct ResultCounter {
    void OnResult(Promise1<Step, int>&, Step, int&) { ++calls; }
    int calls = 0;
    ZIDUD_INSTANCE_DELEGATE(ResultCounter, 3, handler, OnResult, Promise1<Step, int>&, Step, int&);
};

TEST(StatePromise, CancelReadsTheTableForRequestsAndFinalStates) {
    struct Case {
        Step before;
        PromiseCancelResult expected;
        Step after;
    };
    const Case cases[] = {
        {Step::Idle, PromiseCancelResult::Cancelled, Step::Cancelled},
        {Step::Running, PromiseCancelResult::Requested, Step::Pending},
        {Step::Pending, PromiseCancelResult::AlreadyRequested, Step::Pending},
        {Step::Failed, PromiseCancelResult::AlreadyFinal, Step::Failed},
    };
    for (const Case& c : cases) {
        StepItem item;
        item.Set(c.before, 5);
        // The same handler is subscribed and then passed to Cancel. It must not be called, even in
        // the Idle row, where Cancel itself ends the item.
        ResultCounter withdrawn;
        item.resultDelegate.Subscribe(withdrawn.handler);
        Step state = Step::Idle;
        // Differs from the 5 stored in the item, so a result copied out by mistake would show.
        int result = -1;
        EXPECT_EQ(item.Cancel(state, result, withdrawn.handler), c.expected) << static_cast<int>(c.before);
        EXPECT_EQ(withdrawn.calls, 0) << static_cast<int>(c.before);
        EXPECT_EQ(state, c.after) << static_cast<int>(c.before);
        // A cancelled item has no result: the caller's value stays.
        EXPECT_EQ(result, -1) << static_cast<int>(c.before);
        EXPECT_EQ(item.Wait(0) == PromiseWaitResult::Resolved, c.after == Step::Cancelled || c.after == Step::Failed);
    }
}

}  // namespace state_promise_test
