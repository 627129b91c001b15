// Tick work items, trigger sources and level monitors, pulse containers and
// input blocks: ticks on the system timer (also cancelled or dropped while
// their timer fires), and registrations over the inputs of a generated
// simulated camera whose edges are injected on its GPIO lines.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "DigitalIOTestSupport.hpp"
#include "DrivenInput.h"
#include "HalLinuxDigitalIO.hpp"
#include "InputBlocks.hpp"
#include "InputRegistration.hpp"
#include "OwnerToken.hpp"
#include "PulseContainer.hpp"
#include "RuntimeFakeDevices.h"
#include "Supervisor.hpp"
#include "ThreadPoolTestSupport.h"
#include "TickWorkItem.hpp"
#include "TimerBio.h"

namespace trigger_source_test {

using namespace runtimetest;
using HalTest::WaitFor;
using VivedOzuzoveDezezazudNs::GetSystemTimer;
using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::PromiseCancelResult;

namespace {

constexpr int InputGpio = 48;
using PromiseState = IEventSource::NextTriggerState;
using ResultPromise = VivedOzuzoveDezezazudNs::Promise1<PromiseState, unsigned long>;

struct Payload {
    int value = 0;
};
using Tick = TickWorkItem1<Payload>;

// The system timer, made once per process as the program does at start-up.
bool EnsureSystemTimer() {
    return GetSystemTimer() || VivedOzuzoveDezezazudNs::InitializeSystemTimer() == 0;
}

// What a tick's own event and its final-state event saw.
class TickLog {
public:
    void OnTick(Tick& item, TickState::scope state) {
        (void)item;
        ticks.fetch_add(1);
        last.store(state);
    }
    void OnFinal(PromiseBase&) { finals.fetch_add(1); }

    std::atomic<int> ticks{0};
    std::atomic<int> finals{0};
    std::atomic<int> last{-1};
    ZIDUD_INSTANCE_DELEGATE(TickLog, 2, tickHandler, OnTick, Tick&, TickState::scope);
    ZIDUD_INSTANCE_DELEGATE(TickLog, 1, finalHandler, OnFinal, PromiseBase&);
};

class TickTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(EnsureRuntime());
        ASSERT_TRUE(EnsureSystemTimer());
        timer = GetSystemTimer();
        ASSERT_TRUE(timer);
    }
    SharedPtr<MultiDelaysTimer> timer;
};

TEST_F(TickTest, ZeroDelayElapsesInsideTryStartAndLeavesNoDelay) {
    SharedPtr<Tick> tick = MakeShared<Tick>(0u, Payload{7});
    ASSERT_TRUE(tick);
    TickLog log;
    tick->SubscribeTick(log.tickHandler);
    const int before = timer->PendingCount();
    tick->TryStart();
    EXPECT_EQ(tick->ReadState(), TickState::Elapsed);
    EXPECT_EQ(log.ticks.load(), 1);
    EXPECT_EQ(timer->PendingCount(), before);
    EXPECT_EQ(tick->info.value, 7);
    EXPECT_EQ(tick->Cancel(), PromiseCancelResult::AlreadyFinal);
    EXPECT_EQ(tick->ReadState(), TickState::Elapsed);
}

TEST_F(TickTest, ArmedTickElapsesOnceAndNotBeforeItsDelay) {
    SharedPtr<Tick> tick = MakeShared<Tick>(20'000u, Payload{});
    TickLog log;
    tick->SubscribeTick(log.tickHandler);
    tick->finalStateDelegate.Subscribe(log.finalHandler);
    const uint64_t start = TIMERBIO_GetTimeUs();
    tick->TryStart();
    const int armed = timer->PendingCount();
    tick->TryStart();  // a second start registers nothing
    EXPECT_EQ(timer->PendingCount(), armed);
    ASSERT_EQ(tick->Wait(kGenerousUs), PromiseWaitResult::Resolved);
    ASSERT_TRUE(WaitFor([&] { return log.ticks.load() == 1 && log.finals.load() == 1; }));
    // The handlers may still be running: these return once they are done.
    tick->UnsubscribeTick(log.tickHandler);
    (void)tick->UnsubscribeFinalState(log.finalHandler);
    EXPECT_EQ(tick->ReadState(), TickState::Elapsed);
    EXPECT_EQ(log.last.load(), TickState::Elapsed);
    EXPECT_GE(TIMERBIO_GetTimeUs(), start + 20'000u);
    EXPECT_GE(tick->GetDeadline(), start + 20'000u);
}

TEST_F(TickTest, CancelledTickLeavesTheTimerAndOthersStillElapse) {
    SharedPtr<Tick> cancelled = MakeShared<Tick>(30'000u, Payload{});
    SharedPtr<Tick> other = MakeShared<Tick>(40'000u, Payload{});
    TickLog cancelledLog;
    TickLog otherLog;
    cancelled->SubscribeTick(cancelledLog.tickHandler);
    cancelled->finalStateDelegate.Subscribe(cancelledLog.finalHandler);
    other->SubscribeTick(otherLog.tickHandler);
    const int before = timer->PendingCount();
    {
        // Neither delay can end before the cancellation, however slow the machine.
        HalTest::FineTimerHold hold;
        ASSERT_TRUE(hold.Held());
        cancelled->TryStart();
        other->TryStart();
        EXPECT_EQ(timer->PendingCount(), before + 2);
        EXPECT_EQ(cancelled->Cancel(), PromiseCancelResult::Cancelled);
        EXPECT_EQ(timer->PendingCount(), before + 1);
        EXPECT_EQ(cancelled->ReadState(), TickState::Cancelled);
        EXPECT_EQ(cancelledLog.finals.load(), 1) << "the promise's own subscribers hear of a cancellation";
    }
    ASSERT_EQ(other->Wait(kGenerousUs), PromiseWaitResult::Resolved);
    // A wait ends when the state is final, before the timer thread has called
    // the item's event: wait for the call, then withdraw the handler, which
    // returns once that notification is over, so that the log may go.
    EXPECT_TRUE(WaitFor([&] { return otherLog.ticks.load() != 0; }));
    other->UnsubscribeTick(otherLog.tickHandler);
    EXPECT_EQ(otherLog.ticks.load(), 1);
    EXPECT_EQ(cancelledLog.ticks.load(), 0) << "the item's event is raised for an elapsed delay only";
    EXPECT_EQ(cancelled->ReadState(), TickState::Cancelled);
}

TEST_F(TickTest, DroppingAnArmedTickRemovesItsDelay) {
    const int before = timer->PendingCount();
    TickLog log;
    {
        SharedPtr<Tick> tick = MakeShared<Tick>(5'000'000u, Payload{});
        tick->SubscribeTick(log.tickHandler);
        tick->TryStart();
        EXPECT_EQ(timer->PendingCount(), before + 1);
    }
    EXPECT_EQ(timer->PendingCount(), before);
    EXPECT_EQ(log.ticks.load(), 0);
}

// Ticks with delays of a few microseconds are cancelled or dropped from
// other threads while the fine timer fires them; every tick settles exactly
// once and no expiry reaches a freed item (run under the address sanitizer).
TEST_F(TickTest, CancelAndDestroyRacingTheTimerTouchNoFreedItem) {
    constexpr int Threads = 4;
    constexpr int Rounds = 1500;
    std::atomic<int> twice{0};
    std::atomic<int> settled{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 random(static_cast<unsigned>(t) + 1u);
            for (int i = 0; i < Rounds; ++i) {
                TickLog log;
                SharedPtr<Tick> tick = MakeShared<Tick>(1u + random() % 200u, Payload{i});
                tick->SubscribeTick(log.tickHandler);
                tick->finalStateDelegate.Subscribe(log.finalHandler);
                tick->TryStart();
                const unsigned wait = random() % 250u;
                if (wait > 0) {
                    std::this_thread::sleep_for(std::chrono::microseconds(wait));
                }
                if ((random() & 1u) != 0) {
                    (void)tick->Cancel();
                    settled.fetch_add(1);
                }
                // Dropping the item: withdraw the log first, since it dies here
                // too; a notification under way has ended when these return.
                tick->UnsubscribeTick(log.tickHandler);
                (void)tick->UnsubscribeFinalState(log.finalHandler);
                const TickState::scope state = tick->ReadState();
                if (log.ticks.load() > 1 || log.finals.load() > 1 ||
                    (state == TickState::Cancelled && log.ticks.load() != 0)) {
                    twice.fetch_add(1);
                }
                tick.Reset();
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(twice.load(), 0);
    EXPECT_GT(settled.load(), 0);
    // Every dropped armed tick left the timer.
    ASSERT_TRUE(WaitFor([&] { return timer->PendingCount() == 0; }));
}

// ------------------------------------------------------------ registrations

// What a registration reported, in order, with the trigger stamps.
class Recorder {
public:
    void Trigger(IEventSource&, unsigned long stamp) { Add("trigger", stamp); }
    void Transition(InputRegistration&, TransitionTypeEnum kind, unsigned long stamp) {
        Add(kind == EnteringExcitedState ? "transition1" : "transition2", stamp);
    }
    void Entering(ILevelMonitor&) { Add("entering", 0); }
    void Exiting(ILevelMonitor&) { Add("exiting", 0); }
    void Resolved(ResultPromise& promise, PromiseState state, unsigned long& stamp) {
        (void)promise;
        Add(state == PromiseState::Triggered ? "promise" : "cancelled", stamp);
    }
    void Edge(Input&, TransitionTypeEnum kind, unsigned long stamp) {
        if (kind == EnteringExcitedState) {
            std::lock_guard<std::mutex> lock(mutex);
            edges.push_back(stamp);
        }
    }

    void Add(const std::string& what, unsigned long stamp) {
        std::lock_guard<std::mutex> lock(mutex);
        events.emplace_back(what, stamp);
    }
    size_t Count(const std::string& what) {
        std::lock_guard<std::mutex> lock(mutex);
        size_t n = 0;
        for (const auto& event : events) {
            n += event.first == what ? 1 : 0;
        }
        return n;
    }
    std::vector<std::string> Names() {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::string> names;
        for (const auto& event : events) {
            names.push_back(event.first);
        }
        return names;
    }
    std::vector<unsigned long> Edges() {
        std::lock_guard<std::mutex> lock(mutex);
        return edges;
    }

    std::mutex mutex;
    std::vector<std::pair<std::string, unsigned long>> events;
    std::vector<unsigned long> edges;
    ZIDUD_INSTANCE_DELEGATE(Recorder, 2, trigger, Trigger, IEventSource&, unsigned long);
    ZIDUD_INSTANCE_DELEGATE(Recorder, 3, transition, Transition, InputRegistration&, TransitionTypeEnum, unsigned long);
    ZIDUD_INSTANCE_DELEGATE(Recorder, 1, entering, Entering, ILevelMonitor&);
    ZIDUD_INSTANCE_DELEGATE(Recorder, 1, exiting, Exiting, ILevelMonitor&);
    ZIDUD_INSTANCE_DELEGATE(Recorder, 3, resolved, Resolved, ResultPromise&, PromiseState, unsigned long&);
    ZIDUD_INSTANCE_DELEGATE(Recorder, 3, edge, Edge, Input&, TransitionTypeEnum, unsigned long);
};

// Counts the transitions an input delivers.
class EdgeCounter {
public:
    void On(Input&, TransitionTypeEnum, unsigned long) { count.fetch_add(1); }
    std::atomic<int> count{0};
    ZIDUD_INSTANCE_DELEGATE(EdgeCounter, 3, handler, On, Input&, TransitionTypeEnum, unsigned long);
};

class TriggerSource : public HalTest::TimedTree {
protected:
    void SetUp() override {
        ASSERT_TRUE(EnsureRuntime());
        HalTest::TimedTree::SetUp();
        ASSERT_TRUE(EnsureSystemTimer());
        device = std::make_unique<HalNs::LINUX::LinuxInput>(
            new HalNs::Input::HardwareInfo(HalNs::INPUT_1, true, 7, 0x0C));
        ASSERT_TRUE(device->Build(&HalNs::GpioSysfsName, InputGpio, nullptr));
        ASSERT_TRUE(listener.Start({device.get()}, ~0ull));
        input = MakeShared<Input>(*device);
        ASSERT_TRUE(input);
        ASSERT_TRUE(input->Start());
        input->SubscribeTransitions(edges.handler, 3);
        supervisor = MakeShared<Supervisor>(context, CommandLineSettings{});
        ASSERT_TRUE(supervisor);
        ASSERT_TRUE(supervisor->StartFinalizationQueue());
    }
    void TearDown() override {
        if (supervisor) {
            (void)supervisor->StopFinalizationQueue();
        }
        supervisor.Reset();
        if (input) {
            input->UnsubscribeTransitions(edges.handler, 3);
            (void)input->Stop();
        }
        input.Reset();
        listener.Stop();
        device.reset();
        HalTest::TimedTree::TearDown();
    }

    SharedPtr<InputRegistration> Make(int32_t delayMs) {
        return InputRegistration::Create(supervisor, InputBlockEntry{delayMs, input, {1, 4, 0}});
    }
    SharedPtr<EventSourcePromise> Started(const SharedPtr<InputRegistration>& registration, Recorder& recorder) {
        SharedPtr<EventSourcePromise> promise = registration->GetNextTriggerPromise();
        EXPECT_TRUE(promise);
        promise->resultDelegate.Subscribe(recorder.resolved);
        EXPECT_TRUE(promise->TryStart());
        return promise;
    }
    // Drives the line and waits until the input has delivered the edge (a
    // line changed twice before the listener reads it would show no edge).
    void Line(int raw) {
        const int before = edges.count.load();
        ASSERT_TRUE(ZulSim::SetGpioValue(InputGpio, raw));
        ASSERT_TRUE(WaitFor([&] { return edges.count.load() > before; }));
    }

    FakeContext context;
    std::unique_ptr<HalNs::LINUX::LinuxInput> device;
    HalNs::LINUX::InputListener listener;
    SharedPtr<Input> input;
    SharedPtr<Supervisor> supervisor;
    EdgeCounter edges;
};

TEST_F(TriggerSource, EdgeWithoutDelayResolvesPromisesInOrderThenRaisesEvents) {
    SharedPtr<InputRegistration> registration = Make(0);
    ASSERT_TRUE(registration);
    Recorder recorder;
    registration->triggerEvent.Subscribe(recorder.trigger);
    registration->transitionEvent.Subscribe(recorder.transition);
    registration->SubscribeEnteringExcitedState(recorder.entering);
    input->SubscribeTransitions(recorder.edge, 1);

    SharedPtr<EventSourcePromise> idle = registration->GetNextTriggerPromise();
    EXPECT_FALSE(idle->TryStart()) << "a stopped registration queues nothing";
    EXPECT_EQ(idle->ReadState(), PromiseState::Idle);
    Line(1);
    Line(0);
    EXPECT_TRUE(recorder.Names().empty()) << "an edge while stopped reaches nobody";

    ASSERT_TRUE(registration->Start());
    EXPECT_FALSE(registration->Start());
    std::vector<SharedPtr<EventSourcePromise>> promises;
    for (int i = 0; i < 3; ++i) {
        promises.push_back(Started(registration, recorder));
    }
    EXPECT_FALSE(promises[0]->TryStart()) << "a promise starts once";
    Line(1);
    ASSERT_TRUE(WaitFor([&] { return recorder.Count("entering") == 1; }));
    const std::vector<std::string> expected{"promise", "promise", "promise", "trigger", "transition1", "entering"};
    EXPECT_EQ(recorder.Names(), expected);
    ASSERT_TRUE(WaitFor([&] { return recorder.Edges().size() == 2; }));
    const unsigned long edge = recorder.Edges().back();
    for (const auto& promise : promises) {
        EXPECT_EQ(promise->ReadState(), PromiseState::Triggered);
        EXPECT_EQ(promise->ReadResult(), edge) << "an immediate trigger carries the edge's stamp";
    }
    EXPECT_EQ(registration->PendingPromiseCount(), 0);
    input->UnsubscribeTransitions(recorder.edge, 1);
    EXPECT_TRUE(registration->Stop());
    EXPECT_FALSE(registration->Stop());
}

// Delay 50 ms, two active edges about 10 ms apart: two triggers, each ending
// its own delay after its own edge and resolving only the promises that
// waited at that edge; the trigger times come from the recorded stamps.
TEST_F(TriggerSource, TwoEdgesDuringOneDelayGiveTwoDelayedTriggers) {
    SharedPtr<InputRegistration> registration = Make(50);
    ASSERT_TRUE(registration);
    Recorder recorder;
    registration->triggerEvent.Subscribe(recorder.trigger);
    input->SubscribeTransitions(recorder.edge, 1);
    ASSERT_TRUE(registration->Start());

    SharedPtr<EventSourcePromise> first = Started(registration, recorder);
    Line(1);
    ASSERT_TRUE(WaitFor([&] { return recorder.Edges().size() == 1; }));
    // Started while the first delay runs: it belongs to the next edge.
    SharedPtr<EventSourcePromise> second = Started(registration, recorder);
    Line(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    Line(1);
    ASSERT_TRUE(WaitFor([&] { return recorder.Edges().size() == 2; }));
    ASSERT_EQ(first->Wait(kGenerousUs), PromiseWaitResult::Resolved);
    ASSERT_EQ(second->Wait(kGenerousUs), PromiseWaitResult::Resolved);
    ASSERT_TRUE(WaitFor([&] { return recorder.Count("trigger") == 2; }));

    const std::vector<unsigned long> edges = recorder.Edges();
    ASSERT_EQ(edges.size(), 2u);
    EXPECT_GT(edges[1], edges[0]);
    EXPECT_EQ(first->ReadState(), PromiseState::Triggered);
    EXPECT_EQ(second->ReadState(), PromiseState::Triggered);
    // Each trigger is stamped when its own delay ended: not before its edge
    // plus 50 ms, and the first before the second.
    EXPECT_GE(first->ReadResult(), edges[0] + 50'000u);
    EXPECT_GE(second->ReadResult(), edges[1] + 50'000u);
    EXPECT_LT(first->ReadResult(), second->ReadResult());
    EXPECT_EQ(registration->RunningDelayCount(), 0);
    input->UnsubscribeTransitions(recorder.edge, 1);
    EXPECT_TRUE(registration->Stop());
}

// Stop during a delay: the delay's promises and the pending ones end
// Cancelled, both lists are emptied, and no trigger follows the delay.
TEST_F(TriggerSource, StopDuringADelayCancelsEveryPromiseAndEmptiesTheLists) {
    SharedPtr<InputRegistration> registration = Make(40);
    Recorder recorder;
    registration->triggerEvent.Subscribe(recorder.trigger);
    ASSERT_TRUE(registration->Start());
    SharedPtr<EventSourcePromise> delayed = Started(registration, recorder);
    {
        // The delay cannot end before the stop, however slow the machine.
        HalTest::FineTimerHold hold;
        ASSERT_TRUE(hold.Held());
        Line(1);
        ASSERT_TRUE(WaitFor([&] { return registration->RunningDelayCount() == 1; }));
        SharedPtr<EventSourcePromise> pending = Started(registration, recorder);
        EXPECT_EQ(registration->PendingPromiseCount(), 1);

        EXPECT_TRUE(registration->Stop());
        EXPECT_EQ(delayed->ReadState(), PromiseState::Cancelled);
        EXPECT_EQ(pending->ReadState(), PromiseState::Cancelled);
        EXPECT_EQ(registration->RunningDelayCount(), 0);
        EXPECT_EQ(registration->PendingPromiseCount(), 0);
    }
    ASSERT_TRUE(HalTest::FineTimerPassed(80'000));
    EXPECT_EQ(recorder.Count("trigger"), 0u);
    EXPECT_EQ(recorder.Count("promise"), 0u);

    // Started again, it triggers as before.
    ASSERT_TRUE(registration->Start());
    SharedPtr<EventSourcePromise> again = Started(registration, recorder);
    Line(0);
    Line(1);
    ASSERT_EQ(again->Wait(kGenerousUs), PromiseWaitResult::Resolved);
    EXPECT_EQ(again->ReadState(), PromiseState::Triggered);
    EXPECT_TRUE(registration->Stop());
}

// A cancelled promise leaves its list, whether it waits for the next edge
// or for a running delay; the other promises trigger as usual.
TEST_F(TriggerSource, CancelledPromisesLeaveTheirLists) {
    SharedPtr<InputRegistration> registration = Make(30);
    Recorder recorder;
    ASSERT_TRUE(registration->Start());
    SharedPtr<EventSourcePromise> idle = registration->GetNextTriggerPromise();
    EXPECT_EQ(idle->Cancel(), PromiseCancelResult::Cancelled) << "an idle promise can be cancelled";
    EXPECT_EQ(idle->ReadState(), PromiseState::Cancelled);

    SharedPtr<EventSourcePromise> inDelay = Started(registration, recorder);
    SharedPtr<EventSourcePromise> kept = Started(registration, recorder);
    {
        // The delay cannot end before the cancellations, however slow the machine.
        HalTest::FineTimerHold hold;
        ASSERT_TRUE(hold.Held());
        Line(1);
        ASSERT_TRUE(WaitFor([&] { return registration->RunningDelayCount() == 1; }));
        EXPECT_EQ(inDelay->Cancel(), PromiseCancelResult::Cancelled);
        SharedPtr<EventSourcePromise> waiting = Started(registration, recorder);
        EXPECT_EQ(waiting->Cancel(), PromiseCancelResult::Cancelled);
        EXPECT_EQ(registration->PendingPromiseCount(), 0);
        EXPECT_EQ(kept->ReadState(), PromiseState::Waiting) << "kept waits for the delay";
    }
    ASSERT_EQ(kept->Wait(kGenerousUs), PromiseWaitResult::Resolved);
    EXPECT_EQ(kept->ReadState(), PromiseState::Triggered);
    EXPECT_EQ(inDelay->ReadState(), PromiseState::Cancelled);
    EXPECT_EQ(inDelay->Cancel(), PromiseCancelResult::AlreadyRequested);
    EXPECT_EQ(kept->Cancel(), PromiseCancelResult::AlreadyFinal);
    // Waiters are released before the subscribers are called.
    ASSERT_TRUE(WaitFor([&] { return recorder.Count("promise") == 1; }));
    EXPECT_TRUE(registration->Stop());
    EXPECT_EQ(recorder.Count("promise"), 1u);
}

// Level events: exiting subscribers make the registration listen to the
// inactive edges (also when added while started), which never trigger.
TEST_F(TriggerSource, LevelEventsFollowTheInputAndNeverTrigger) {
    SharedPtr<InputRegistration> registration = Make(0);
    Recorder recorder;
    registration->triggerEvent.Subscribe(recorder.trigger);
    ASSERT_TRUE(registration->Start());
    registration->SubscribeLevelEvents(recorder.entering, recorder.exiting);
    registration->SubscribeLevelEvents(recorder.entering, recorder.exiting);  // kept once
    Line(1);
    EXPECT_TRUE(registration->IsExcited());
    Line(0);
    EXPECT_FALSE(registration->IsExcited());
    ASSERT_TRUE(WaitFor([&] { return recorder.Count("exiting") == 1; }));
    EXPECT_EQ(recorder.Names(), (std::vector<std::string>{"trigger", "entering", "exiting"}));

    registration->UnsubscribeExitingExcitedState(recorder.exiting);
    Line(1);
    Line(0);
    ASSERT_TRUE(WaitFor([&] { return recorder.Count("entering") == 2; }));
    ASSERT_TRUE(HalTest::FineTimerPassed(1000));
    EXPECT_EQ(recorder.Count("exiting"), 1u);
    EXPECT_EQ(recorder.Count("trigger"), 2u);
    EXPECT_TRUE(registration->Stop());

    // Start with an exiting subscriber present listens to both kinds at once.
    registration->SubscribeExitingExcitedState(recorder.exiting);
    ASSERT_TRUE(registration->Start());
    Line(1);
    Line(0);
    ASSERT_TRUE(WaitFor([&] { return recorder.Count("exiting") == 2; }));
    EXPECT_TRUE(registration->Stop());
}

TEST_F(TriggerSource, DelaysOutsideTheTickRangeAreRefused) {
    for (int32_t delay : {-1, -1000, InputRegistration::MaxDelayMs + 1}) {
        EXPECT_FALSE(Make(delay)) << delay;
    }
    SharedPtr<InputRegistration> longest = Make(InputRegistration::MaxDelayMs);
    ASSERT_TRUE(longest);
    EXPECT_EQ(longest->GetDelay(), InputRegistration::MaxDelayMs);
    EXPECT_FALSE(InputRegistration::Create(SharedPtr<Supervisor>(), InputBlockEntry{0, input, {}}));
    EXPECT_FALSE(InputRegistration::Create(supervisor, InputBlockEntry{0, SharedPtr<Input>(), {}}));
}

// Ownership and configuration go to the input behind the registration.
TEST_F(TriggerSource, OwningARegistrationOwnsItsInput) {
    SharedPtr<InputRegistration> registration = Make(0);
    input->UnsubscribeTransitions(edges.handler, 3);  // nobody listens to the started input
    SharedPtr<OwnerToken> token = MakeShared<OwnerToken>("Generic Owner");
    SharedPtr<OwnerToken> other = MakeShared<OwnerToken>("Generic Owner");
    ASSERT_TRUE(token->TryOwn(SharedPtr<IOwningInitiziator>(registration)));
    EXPECT_TRUE(input->GetOwner() == token);
    EXPECT_FALSE(registration->Configure(other));
    EXPECT_TRUE(registration->Configure(token));
    ASSERT_TRUE(registration->Start());
    EXPECT_FALSE(registration->Configure(token)) << "refused while the registration listens";
    EXPECT_TRUE(registration->Stop());
    EXPECT_TRUE(registration->Configure(token));
    token->ReleaseAll();
}

// The registration stays alive while its own edge handler runs even when a
// promise subscriber drops the last reference to it; and a registration
// dropped while delays run leaves nothing behind.
TEST_F(TriggerSource, RegistrationsDroppedWithRunningDelaysLeaveNothingBehind) {
    const int before = GetSystemTimer()->PendingCount();
    for (int round = 0; round < 20; ++round) {
        SharedPtr<InputRegistration> registration = Make(1 + round % 3);
        Recorder recorder;
        ASSERT_TRUE(registration->Start());
        SharedPtr<EventSourcePromise> promise = Started(registration, recorder);
        Line(1);
        std::this_thread::sleep_for(std::chrono::microseconds(200 * round));
        EXPECT_TRUE(registration->Stop());
        EXPECT_TRUE(promise->ReadState() == PromiseState::Cancelled || promise->ReadState() == PromiseState::Triggered);
        promise.Reset();
        registration.Reset();
        Line(0);
    }
    EXPECT_TRUE(WaitFor([&] { return GetSystemTimer()->PendingCount() == before; }));
    EXPECT_TRUE(WaitFor([&] { return supervisor->FinalizationQueueLength() == 0; }));
}

// Registrations (with and without delay, with level subscribers) and pulse
// containers are made, started and dropped while another thread raises
// edges without pause: an edge being handed out never reaches a freed
// object (run under the address sanitizer).
TEST_F(TriggerSource, ObjectsDroppedWhileTheirInputFiresTouchNoFreedMemory) {
    runtimetest::DrivenInput driven(HalNs::INPUT_2);
    SharedPtr<Input> fast = MakeShared<Input>(driven);
    ASSERT_TRUE(fast->Start());
    std::atomic<bool> stop{false};
    std::thread edges([&] {
        while (!stop.load()) {
            driven.Pulse();
        }
    });
    Recorder recorder;
    for (int round = 0; round < 300; ++round) {
        SharedPtr<InputRegistration> registration =
            InputRegistration::Create(supervisor, InputBlockEntry{round % 2, fast, {1, 4, 0}});
        ASSERT_TRUE(registration);
        registration->SubscribeLevelEvents(recorder.entering, recorder.exiting);
        ASSERT_TRUE(registration->Start());
        SharedPtr<EventSourcePromise> promise = registration->GetNextTriggerPromise();
        (void)promise->TryStart();
        SharedPtr<PulseContainer> pulse = MakeShared<PulseContainer>();
        ASSERT_TRUE(pulse->Start(fast));
        std::this_thread::sleep_for(std::chrono::microseconds(50 + round % 200));
        // Dropped while started: the destructors stop and unsubscribe.
        registration->UnsubscribeLevelEvents(recorder.entering, recorder.exiting);
        pulse.Reset();
        promise.Reset();
        registration.Reset();
    }
    stop.store(true);
    edges.join();
    EXPECT_GT(recorder.Count("entering"), 0u);
    ASSERT_TRUE(WaitFor([&] { return supervisor->FinalizationQueueLength() == 0; }));
    EXPECT_TRUE(fast->Stop());
}

// ------------------------------------------------------------ pulses

class PulseLog {
public:
    void OnFinal(PromiseBase&) { count.fetch_add(1); }
    std::atomic<int> count{0};
    ZIDUD_INSTANCE_DELEGATE(PulseLog, 1, handler, OnFinal, PromiseBase&);
};

TEST_F(TriggerSource, PulseFollowsPressAndReleaseInOrder) {
    SharedPtr<PulseContainer> pulse = MakeShared<PulseContainer>();
    PulseLog first;
    PulseLog second;
    pulse->FirstEdge().finalStateDelegate.Subscribe(first.handler);
    pulse->SecondEdge().finalStateDelegate.Subscribe(second.handler);
    EXPECT_EQ(pulse->FirstEdge().ReadState(), PulseEdgeState::Unbound);
    ASSERT_TRUE(pulse->Start(input));
    EXPECT_FALSE(pulse->Start(input));
    EXPECT_EQ(pulse->FirstEdge().ReadState(), PulseEdgeState::Bound);

    Line(1);  // press
    ASSERT_EQ(pulse->FirstEdge().Wait(kGenerousUs), PromiseWaitResult::Resolved);
    EXPECT_FALSE(pulse->SecondEdge().IsInFinalState());
    Line(0);  // release
    ASSERT_EQ(pulse->SecondEdge().Wait(kGenerousUs), PromiseWaitResult::Resolved);
    EXPECT_EQ(first.count.load(), 1);
    EXPECT_EQ(second.count.load(), 1);
    EXPECT_EQ(pulse->SecondEdge().ReadState(), PulseEdgeState::Bound);
    EXPECT_EQ(pulse->Cancel(), 3);
}

TEST_F(TriggerSource, PulseIgnoresAnEarlyReleaseAndCancelsCleanly) {
    Line(1);  // the line is active before the container watches it
    SharedPtr<PulseContainer> pulse = MakeShared<PulseContainer>();
    PulseLog first;
    PulseLog second;
    pulse->FirstEdge().finalStateDelegate.Subscribe(first.handler);
    pulse->SecondEdge().finalStateDelegate.Subscribe(second.handler);
    ASSERT_TRUE(pulse->Start(input));
    Line(0);  // release first: ignored
    ASSERT_TRUE(HalTest::FineTimerPassed(1000));
    EXPECT_EQ(first.count.load(), 0);
    Line(1);
    ASSERT_EQ(pulse->FirstEdge().Wait(kGenerousUs), PromiseWaitResult::Resolved);
    EXPECT_EQ(pulse->Cancel(), 3);  // between press and release
    EXPECT_EQ(second.count.load(), 1);
    EXPECT_EQ(first.count.load(), 1) << "the first edge is not announced twice";
    Line(0);
    EXPECT_EQ(pulse->Cancel(), 3);

    // Never started: both edges final, nobody told.
    SharedPtr<PulseContainer> unused = MakeShared<PulseContainer>();
    PulseLog unusedLog;
    unused->FirstEdge().finalStateDelegate.Subscribe(unusedLog.handler);
    EXPECT_EQ(unused->Cancel(), 3);
    EXPECT_TRUE(unused->FirstEdge().IsInFinalState());
    EXPECT_TRUE(unused->SecondEdge().IsInFinalState());
    EXPECT_EQ(unused->FirstEdge().ReadState(), PulseEdgeState::Unbound);
    EXPECT_EQ(unusedLog.count.load(), 0);
    EXPECT_FALSE(unused->Start(input));
}

// A subscriber of the first edge that cancels the container: it is called
// under the container's lock, on the delivering thread, and Cancel takes that
// lock again there.
class CancelOnFirstEdge {
public:
    void OnFinal(PromiseBase&) { cancelResult.store(pulse->Cancel()); }
    PulseContainer* pulse = nullptr;
    std::atomic<int> cancelResult{0};
    ZIDUD_INSTANCE_DELEGATE(CancelOnFirstEdge, 1, handler, OnFinal, PromiseBase&);
};

TEST_F(TriggerSource, AFirstEdgeSubscriberCancelsItsContainerOnTheDeliveringThread) {
    // Everything the delivering thread touches lives here, left to it should it hang.
    struct Rig {
        runtimetest::DrivenInput driven{HalNs::INPUT_2};
        SharedPtr<Input> input;
        SharedPtr<PulseContainer> pulse;
        CancelOnFirstEdge canceller;
        PulseLog second;
    };
    auto* rig = new Rig;
    rig->input = MakeShared<Input>(rig->driven);
    ASSERT_TRUE(rig->input->Start());
    rig->pulse = MakeShared<PulseContainer>();
    rig->canceller.pulse = rig->pulse.Get();
    rig->pulse->FirstEdge().finalStateDelegate.Subscribe(rig->canceller.handler);
    rig->pulse->SecondEdge().finalStateDelegate.Subscribe(rig->second.handler);
    ASSERT_TRUE(rig->pulse->Start(rig->input));

    // Press and release, raised on a thread of its own: a container that
    // cannot take its own lock again hangs that thread, not the test.
    if (!ReturnsInTime([rig] { rig->driven.Pulse(); })) {
        ADD_FAILURE() << "the delivering thread hangs in the subscriber's Cancel";
        return;
    }
    EXPECT_EQ(rig->canceller.cancelResult.load(), 3);
    EXPECT_TRUE(rig->pulse->SecondEdge().IsInFinalState());
    EXPECT_EQ(rig->second.count.load(), 1) << "the cancellation announces the second edge once";
    EXPECT_EQ(rig->pulse->Cancel(), 3);
    rig->pulse.Reset();
    EXPECT_TRUE(rig->input->Stop());
    delete rig;
}

// ------------------------------------------------------------ input blocks

class Environment : public IInputEnvironment {
public:
    bool GetInputs(const EnvironmentInputInstance*& begin, const EnvironmentInputInstance*& end) override {
        if (!readable) {
            return false;
        }
        begin = instances.data();
        end = instances.data() + instances.size();
        return true;
    }
    std::vector<EnvironmentInputInstance> instances;
    bool readable = true;
};

InputDescriptor Descriptor(const char* ref) {
    InputDescriptor descriptor;
    descriptor.ref = VivedOzuzoveDezezazudNs::String(ref);
    return descriptor;
}

TEST_F(TriggerSource, InputBlocksResolveDescriptorsAndCountFallThrough) {
    HalNs::LINUX::LinuxInput button(new HalNs::Input::HardwareInfo(HalNs::INPUT_BUTTON_1, true, 7, 0x7F));
    SharedPtr<Input> buttonInput = MakeShared<Input>(button);
    SharedPtr<Environment> environment = MakeShared<Environment>();
    environment->instances.push_back({25, buttonInput, 1, 2, 16});
    environment->instances.push_back({10, input, 0, 4, 8});

    std::vector<InputDescriptor> descriptors;
    descriptors.push_back(Descriptor("INPUT_1"));  // every value from the environment
    InputDescriptor overridden = Descriptor("INPUT_1");
    overridden.hasDelay = true;
    overridden.delay = 3;
    overridden.hasActiveState = true;
    overridden.activeState = 1;
    overridden.hasLineType = true;
    overridden.lineType = 2;
    overridden.hasDebouncing = true;
    overridden.debouncing = 2;  // 50 us: the hardware offers 100 and 500 only
    descriptors.push_back(overridden);
    descriptors.push_back(Descriptor("INPUT_BUTTON_1"));

    SharedPtr<FallthroughCounter> counter = FallthroughCounter::Create();
    const InputDescriptor* begin = descriptors.data();
    const InputDescriptor* end = begin + descriptors.size();
    const auto first = MakeInputConfigurationIterator({begin, environment, counter}, supervisor);
    const auto last = MakeInputConfigurationIterator({end, environment, counter}, supervisor);
    InputBlockList list;
    ASSERT_EQ(BuildInputBlocks(first, last, list), InputBlockResult::Ok);
    ASSERT_EQ(list.Count(), 3);
    EXPECT_EQ(counter->Get(), 1u) << "only the unsupported debouncing fell through";

    struct Expected {
        int32_t delay;
        Input* input;
        uint32_t polarity, setup, debouncing;
    };
    const Expected expected[] = {
        {10, input.Get(), 0, 4, 8}, {3, input.Get(), 1, 2, 4}, {25, buttonInput.Get(), 1, 2, 16}};
    for (int i = 0; i < 3; ++i) {
        auto* registration = dynamic_cast<InputRegistration*>(list.Get(i).Get());
        ASSERT_NE(registration, nullptr);
        EXPECT_EQ(registration->GetDelay(), expected[i].delay) << i;
        EXPECT_EQ(registration->GetInput().Get(), expected[i].input) << i;
        EXPECT_EQ(registration->GetConfiguration().Polarity, expected[i].polarity) << i;
        EXPECT_EQ(registration->GetConfiguration().ElectricalSetup, expected[i].setup) << i;
        EXPECT_EQ(registration->GetConfiguration().Debouncing, expected[i].debouncing) << i;
    }
    EXPECT_NE(list.Get(0).Get(), list.Get(1).Get()) << "two descriptors of one input, two registrations";

    // An empty range builds an empty list and leaves the counter alone.
    InputBlockList empty;
    EXPECT_EQ(BuildInputBlocks(first, first, empty), InputBlockResult::Ok);
    EXPECT_EQ(empty.Count(), 0);
    EXPECT_EQ(counter->Get(), 1u);

    // Insertion into an existing list keeps its entries around the new ones.
    const auto second = MakeInputConfigurationIterator({begin + 2, environment, counter}, supervisor);
    EXPECT_EQ(CopyInputBlocks(second, last, list, 1), InputBlockResult::Ok);
    ASSERT_EQ(list.Count(), 4);
    EXPECT_EQ(dynamic_cast<InputRegistration*>(list.Get(1).Get())->GetInput().Get(), buttonInput.Get());
}

// A descriptor naming an unknown input, an unreadable environment or a
// refused delay refuses the whole build with its reason; nothing is built.
TEST_F(TriggerSource, InputBlocksRefuseUnknownInputsWithAnError) {
    SharedPtr<Environment> environment = MakeShared<Environment>();
    environment->instances.push_back({0, input, 1, 4, 0});
    InputDescriptor negative = Descriptor("INPUT_1");
    negative.hasDelay = true;
    negative.delay = -5;
    struct Case {
        std::vector<InputDescriptor> descriptors;
        bool readable;
        InputBlockResult result;
    };
    const Case cases[] = {
        {{Descriptor("INPUT_1"), Descriptor("INPUT_3")}, true, InputBlockResult::UnknownInput},
        {{Descriptor("")}, true, InputBlockResult::UnknownInput},
        {{Descriptor("INPUT_1")}, false, InputBlockResult::EnvironmentUnreadable},
        {{Descriptor("INPUT_1"), negative}, true, InputBlockResult::RegistrationRefused},
    };
    for (const Case& c : cases) {
        environment->readable = c.readable;
        SharedPtr<FallthroughCounter> counter = FallthroughCounter::Create();
        const InputDescriptor* begin = c.descriptors.data();
        const auto first = MakeInputConfigurationIterator({begin, environment, counter}, supervisor);
        const auto last =
            MakeInputConfigurationIterator({begin + c.descriptors.size(), environment, counter}, supervisor);
        InputBlockList list;
        EXPECT_EQ(BuildInputBlocks(first, last, list), c.result) << c.descriptors.back().ref.GetBuffer();
        EXPECT_EQ(list.Count(), 0);
    }
}

// A trigger subscriber that starts its own registration while another
// thread stops it. The stop waits for the delivery to end, so the start may
// not wait for the stop: it is refused, and both calls return.
class RestartingSubscriber {
public:
    explicit RestartingSubscriber(InputRegistration& target) : registration(target) {}
    void Trigger(IEventSource&, unsigned long) {
        entered.store(true);
        // The stopping thread ends the started state holding the start/stop
        // lock, which it keeps until this delivery has ended.
        stopSeen.store(WaitFor([&] { return !registration.IsStarted(); }));
        startResult.store(registration.Start() ? 1 : 0);
    }

    InputRegistration& registration;
    std::atomic<bool> entered{false};
    std::atomic<bool> stopSeen{false};
    std::atomic<int> startResult{-1};
    ZIDUD_INSTANCE_DELEGATE(RestartingSubscriber, 2, trigger, Trigger, IEventSource&, unsigned long);
};

TEST_F(TriggerSource, AStartFromItsOwnTriggerWhileAnotherThreadStopsIsRefused) {
    SharedPtr<InputRegistration> registration = Make(5);
    RestartingSubscriber subscriber(*registration);
    registration->triggerEvent.Subscribe(subscriber.trigger);
    ASSERT_TRUE(registration->Start());
    Line(1);
    ASSERT_TRUE(WaitFor([&] { return subscriber.entered.load(); }));

    // Without the refusal neither thread comes back.
    std::thread stopper([&] { EXPECT_TRUE(registration->Stop()); });
    stopper.join();
    EXPECT_TRUE(subscriber.stopSeen.load());
    EXPECT_EQ(subscriber.startResult.load(), 0);
    EXPECT_FALSE(registration->IsStarted());
    registration->triggerEvent.Unsubscribe(subscriber.trigger);

    // Outside a delivery the registration starts and stops as before.
    EXPECT_TRUE(registration->Start());
    EXPECT_TRUE(registration->Stop());
}

}  // namespace

}  // namespace trigger_source_test
