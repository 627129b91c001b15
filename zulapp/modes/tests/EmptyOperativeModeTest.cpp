// The acquisition-only mode on the acquisition component over a scripted
// sensor, triggered through a real input registration or acquiring
// continuously: the rate its single held buffer allows, containers that get
// no buffer, stop, abort and invalidation, and acquisitions that end before
// the container listens or end aborted.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "AcquisitionTestDevices.hpp"
#include "HalVirtualSensor.hpp"
#include "InputRegistration.hpp"
#include "LiveImageWorkItem.hpp"
#include "ModesTestSupport.hpp"
#include "RuntimeFakeDevices.h"
#include "TimerBio.h"

namespace empty_operative_mode_test {

using namespace modestest;
using AcquisitionTest::liveBuffers;
using AcquisitionTest::Outcome;
using runtimetest::Eventually;

namespace {

constexpr uint64_t HoldUs = uint64_t{EmptyOperativeMode::HoldMs} * 1000;

class ModeFixture : public ::testing::Test, public ScriptedModeRig {
public:
    void SetUp() override {
        liveBuffers = 0;
        ASSERT_TRUE(SetUpDevices());
    }
    void TearDown() override {
        if (mode) {
            recorder.Detach(*mode);
        }
        mode.Reset();
        recorder.containers.clear();
        TearDownDevices();
        EXPECT_TRUE(Eventually([] { return liveBuffers.load() == 0; })) << "image memory left: " << liveBuffers;
    }

    template <class Mode = EmptyOperativeMode>
    SharedPtr<Mode> Make(bool triggered) {
        EmptyOperativeMode::Sources sources;
        if (triggered) {
            sources.push_back(Trigger());
        }
        SharedPtr<Mode> made = MakeShared<Mode>(acquisition->GetDefaultConfiguration(), Point2D{4, 8},
                                                Index2D{16, 24}, Index2D{2, 3}, sources, token);
        EXPECT_TRUE(made);
        made->Build(*supervisor);
        recorder.Attach(*made);
        mode = made;
        return made;
    }
    // One trigger, and the wait until its container is over.
    void Pulse() {
        const size_t before = recorder.Count(recorder.completions);
        driven.Pulse();
        ASSERT_TRUE(Eventually([&] { return recorder.Count(recorder.completions) > before; }));
    }
    bool BufferFree() {
        SharedPtr<BufferPool> pool = mode->GetBufferPool();
        return pool && pool->buffers.front()->ReadState().refCount == 0;
    }

    SharedPtr<EmptyOperativeMode> mode;
    Recorder recorder;
    // For the start failures: a token that holds the trigger input, and a
    // configuration the sensor refuses.
    SharedPtr<OwnerToken> otherOwner;
    bool useRefused = false;
    AcquisitionConfiguration refused;
};

// The board clock steps an hour back (a time sync, a client setting the
// clock) while the mode acquires continuously: the hold period of the
// images taken before the step does not last the hour, the images go on.
TEST_F(ModeFixture, ContinuousAcquisitionGoesOnAfterABoardClockStepBack) {
    constexpr uint64_t HourNs = 3600ull * 1000000000ull;
    const uint64_t savedBase = TIMERBIO_GetBaseTimeNs();
    // Board time two hours in, so that the step back stays above 0.
    const uint64_t base = TIMERBIO_GetRealTimeNs() - 2 * HourNs;
    TIMERBIO_SetBaseTimeNs(base);
    Make(false);
    ASSERT_TRUE(mode->Start());
    const bool before = Eventually([&] { return recorder.ImageCount() >= 2; });
    TIMERBIO_SetBaseTimeNs(base + HourNs);
    const size_t atStep = recorder.ImageCount();
    const bool after = Eventually([&] { return recorder.ImageCount() >= atStep + 3; });
    EXPECT_TRUE(mode->Stop());
    TIMERBIO_SetBaseTimeNs(savedBase);
    EXPECT_TRUE(before);
    EXPECT_TRUE(after) << "the images stopped after the step";
}

// Without trigger inputs the single buffer takes an image every 100 ms at
// most, measured on the containers' own time stamps; ids count from 0 and
// every container is retired in order before Stop returns.
TEST_F(ModeFixture, ContinuousAcquisitionKeepsTheHoldPeriod) {
    Make(false);
    ASSERT_TRUE(mode->Start());
    EXPECT_FALSE(mode->Start()) << "a second start changes nothing";
    ASSERT_TRUE(Eventually([&] { return recorder.ImageCount() >= 5; }));
    ASSERT_TRUE(mode->Stop());
    EXPECT_FALSE(mode->Stop());
    EXPECT_EQ(mode->GetState(), OperativeModeState::Stopped);
    EXPECT_EQ(mode->RetireQueueLength(), 0u);

    const std::vector<SharedPtr<IContainer>> containers = recorder.Copy(recorder.containers);
    ASSERT_EQ(containers.size(), mode->ContainersCreated());
    EXPECT_TRUE(Eventually([&] { return recorder.Count(recorder.completions) == containers.size(); }))
        << "each container completed";
    EXPECT_TRUE(recorder.Copy(recorder.failures).empty());
    for (size_t i = 0; i < containers.size(); ++i) {
        const IContainer::Status status = containers[i]->GetStatus();
        EXPECT_EQ(containers[i]->GetId(), i);
        EXPECT_NE(status.acquisitionCompletedTimestamp, UINT64_MAX);
        EXPECT_LE(status.acquisitionStartedTimestamp, status.acquisitionCompletedTimestamp);
        if (i > 0) {
            EXPECT_GE(status.triggerTimestamp, containers[i - 1]->GetStatus().triggerTimestamp + HoldUs)
                << "container " << i << " came sooner than the hold period allows";
        }
    }
    // The geometry handed with every image: the field of view 2 rows and 3
    // columns inside the requested area at (4, 8).
    const Recorder::Image first = recorder.Copy(recorder.images).front();
    EXPECT_EQ(first.sensorAnchor, (Point2D{6, 11}));
    EXPECT_EQ(first.shape, (Index2D{16, 24}));
    EXPECT_EQ(first.imageAnchor, mode->GetImageAnchor(nullptr));

    // Ids go on after a restart.
    const uint64_t created = mode->ContainersCreated();
    ASSERT_TRUE(mode->Start());
    ASSERT_TRUE(Eventually([&] { return recorder.Copy(recorder.containers).size() > created; }));
    EXPECT_EQ(recorder.Copy(recorder.containers)[created]->GetId(), created);
    ASSERT_TRUE(mode->Stop());
}

// Without a hold period and without trigger inputs, every finished
// acquisition and every freed buffer starts the next one: back to back,
// also while a consumer shares the buffer (its agent is cancelled).
TEST_F(ModeFixture, WithoutHoldAcquisitionsRunBackToBack) {
    Make(false);
    ASSERT_TRUE(mode->SetBufferHoldMs(0));
    SharedPtr<TestAgent> agent = Agent(true);
    recorder.PushAgentWithNextImage(agent);
    ASSERT_TRUE(mode->Start());
    ASSERT_TRUE(Eventually([&] { return recorder.ImageCount() >= 20; }));
    ASSERT_TRUE(mode->Stop());
    EXPECT_EQ(agent->Read(), TestAgent::State::Final) << "the consumer's agent was cancelled for the next image";
    // Every container was retired; the last one's Completed may still be on
    // its way from the acquisition's thread.
    const uint64_t created = mode->ContainersCreated();
    EXPECT_TRUE(Eventually([&] { return recorder.Count(recorder.completions) == created; }));
    EXPECT_EQ(recorder.ImageCount(), created) << "no container went without the buffer";
    EXPECT_TRUE(BufferFree() || !mode->GetBufferPool());
}

// A stop while the buffer is held ends the hold at once: with an hour-long
// hold, Stop still returns.
TEST_F(ModeFixture, StopCutsTheHoldShort) {
    for (bool triggered : {false, true}) {
        SCOPED_TRACE(triggered ? "triggered" : "continuous");
        Make(triggered);
        ASSERT_TRUE(mode->SetBufferHoldMs(3600 * 1000));
        ASSERT_TRUE(mode->Start());
        EXPECT_FALSE(mode->SetBufferHoldMs(100)) << "not while started";
        if (triggered) {
            Pulse();
        }
        ASSERT_TRUE(Eventually([&] { return recorder.ImageCount() >= 1; }));
        std::future<bool> stopped = std::async(std::launch::async, [&] { return mode->Stop(); });
        ASSERT_EQ(stopped.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "Stop hangs in the hold";
        EXPECT_TRUE(stopped.get());
        recorder.Detach(*mode);
        mode.Reset();
        recorder.images.clear();
        recorder.completions.clear();
    }
}

// Stops the mode from its first ImageContainerCreated call, on the thread
// that delivers the container, and keeps Stop's answer.
class StopFromContainerEvent {
public:
    void OnCreated(IOperativeMode& created, const SharedPtr<IContainer>&) {
        bool first = false;
        if (tried.compare_exchange_strong(first, true)) {
            answer.set_value(created.Stop());
        }
    }

    std::atomic<bool> tried{false};
    std::promise<bool> answer;
    ZIDUD_INSTANCE_DELEGATE(StopFromContainerEvent, 2, created, OnCreated, IOperativeMode&,
                            const SharedPtr<IContainer>&);
};

// A wait that did not end: the waiting thread waits for itself, and the
// process cannot be torn down cleanly; it ends here rather than hang.
void EndStuck(const char* what) {
    ADD_FAILURE() << what;
    std::fflush(stdout);
    std::_Exit(1);
}

// Stop on the thread that carries a container (here from its creation
// event, on the trigger's thread or, for the first continuous container,
// inside Start) would wait for that very container: it is refused, the
// container finishes, and Stop from another thread stops the mode.
TEST_F(ModeFixture, StopOnTheThreadCarryingAContainerIsRefused) {
    for (bool triggered : {true, false}) {
        SCOPED_TRACE(triggered ? "triggered" : "continuous");
        Make(triggered);
        StopFromContainerEvent stopper;
        std::future<bool> answer = stopper.answer.get_future();
        mode->ImageContainerCreated.Subscribe(stopper.created);
        // Start and the trigger (delivered on the pulsing thread) run on a
        // thread of their own, so that a wait for itself shows as a time-out.
        std::thread driver([&] {
            const bool started = mode->Start();
            EXPECT_TRUE(started);
            if (started && triggered) {
                driven.Pulse();
            }
        });
        if (answer.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            EndStuck("Stop on the container's thread waits for itself");
        }
        driver.join();
        EXPECT_FALSE(answer.get()) << "refused";
        EXPECT_TRUE(mode->IsStarted());
        EXPECT_TRUE(Eventually([&] { return recorder.Count(recorder.completions) >= 1; }))
            << "the container finishes";
        mode->ImageContainerCreated.Unsubscribe(stopper.created);
        EXPECT_TRUE(mode->Stop());
        EXPECT_EQ(recorder.Count(recorder.completions), mode->ContainersCreated());
        recorder.Detach(*mode);
        mode.Reset();
        recorder.images.clear();
        recorder.completions.clear();
        recorder.containers.clear();
    }
}

// A trigger handler that holds the trigger's delivery until let go. Static,
// so that it lies below every mode on the heap and runs before the mode's
// handler in the same delivery.
struct HoldingTriggerHandler final : BaseDelegate2<IEventSource&, unsigned long> {
    void Invoke(IEventSource&, unsigned long) override {
        entered.store(true);
        while (!release.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    int Count() const override { return 1; }
    bool Equals(const BaseDelegate2<IEventSource&, unsigned long>& other) const override { return &other == this; }

    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};
};
HoldingTriggerHandler holdingTrigger;

// A trigger whose delivery has picked up the mode's handler when Stop
// begins: Stop returns only after that delivery reached the mode, so that
// the caller may drop the mode right after. Stop's return is awaited for a
// while before the delivery is let go; waiting on is what Stop must do.
TEST_F(ModeFixture, StopOutwaitsATriggerAlreadyBeingDelivered) {
    Make(true);
    ASSERT_LT(static_cast<void*>(&holdingTrigger), static_cast<void*>(&mode->triggeredDelegate))
        << "the holding handler runs first";
    ASSERT_TRUE(mode->Start());
    holdingTrigger.entered.store(false);
    holdingTrigger.release.store(false);
    IEventSource& source = *mode->GetTriggerSources().front();
    source.triggerEvent.Subscribe(holdingTrigger);
    std::thread pulser([&] { driven.Pulse(); });
    ASSERT_TRUE(Eventually([&] { return holdingTrigger.entered.load(); }));
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        EXPECT_TRUE(mode->Stop());
        stopped.store(true);
    });
    const auto shortWait = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!stopped.load() && std::chrono::steady_clock::now() < shortWait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const bool stoppedFirst = stopped.load();
    holdingTrigger.release.store(true);
    pulser.join();
    stopper.join();
    source.triggerEvent.Unsubscribe(holdingTrigger);
    EXPECT_FALSE(stoppedFirst) << "Stop returned while a delivery could still reach the mode";
    EXPECT_EQ(mode->ContainersCreated(), 0u) << "the late trigger finds the mode stopping";
}

// Triggers through a real input registration: a trigger within the hold
// period finds no buffer, is logged, reported as failed and still completes
// and retires; once the hold is over the buffer serves the next trigger.
// Acquired images are never closer than the hold period.
TEST_F(ModeFixture, TriggersWithinTheHoldFindNoBuffer) {
    Make(true);
    // A hold long enough that the second trigger surely comes within it.
    constexpr uint32_t holdMs = 1000;
    ASSERT_TRUE(mode->SetBufferHoldMs(holdMs));
    ASSERT_TRUE(mode->Start());
    EXPECT_EQ(input->GetOwner(), token) << "the mode's token owns its trigger input";
    Pulse();
    testing::internal::CaptureStdout();
    Pulse();
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("Container 1: failed to acquire buffer"), std::string::npos) << log;
    EXPECT_EQ(recorder.Copy(recorder.failures), (std::vector<uint64_t>{1}));

    ASSERT_TRUE(Eventually([&] { return BufferFree(); }));
    Pulse();
    EXPECT_EQ(recorder.ImageCount(), 2u);
    for (int i = 0; i < 40; ++i) {
        Pulse();
    }
    ASSERT_TRUE(mode->Stop());
    EXPECT_EQ(input->GetOwner(), SharedPtr<OwnerToken>()) << "released at stop";
    EXPECT_EQ(mode->RetireQueueLength(), 0u);
    EXPECT_EQ(recorder.Count(recorder.completions), 43u);
    EXPECT_EQ(recorder.ImageCount() + recorder.Count(recorder.failures), 43u);
    const std::vector<SharedPtr<IContainer>> containers = recorder.Copy(recorder.containers);
    uint64_t previous = 0;
    bool any = false;
    for (const Recorder::Image& image : recorder.Copy(recorder.images)) {
        const uint64_t stamp = containers[image.id]->GetStatus().triggerTimestamp;
        if (any) {
            EXPECT_GE(stamp, previous + uint64_t{holdMs} * 1000) << "container " << image.id;
        }
        previous = stamp;
        any = true;
    }
}

// A consumer that keeps its sharing agent past the hold: the next trigger
// takes the buffer back by cancelling the agent, or fails when the agent
// only notes the request.
TEST_F(ModeFixture, ATriggerReclaimsTheBufferFromAConsumer) {
    struct Case {
        bool cancellable;
        bool reclaimed;
    };
    for (const Case c : {Case{true, true}, Case{false, false}}) {
        SCOPED_TRACE(c.cancellable ? "cancellable agent" : "agent that only notes the request");
        Make(true);
        ASSERT_TRUE(mode->SetBufferHoldMs(1));
        ASSERT_TRUE(mode->Start());
        SharedPtr<TestAgent> agent = Agent(c.cancellable);
        recorder.PushAgentWithNextImage(agent);
        Pulse();
        EXPECT_TRUE(recorder.Copy(recorder.containers).back()->GetStatus().shared);
        ASSERT_TRUE(Eventually([&] { return BufferFree(); }));
        EXPECT_EQ(mode->GetBufferPool()->buffers.front()->PendingAgentCount(), 1);
        Pulse();
        EXPECT_EQ(recorder.ImageCount(), c.reclaimed ? 2u : 1u);
        EXPECT_EQ(agent->Read(), c.reclaimed ? TestAgent::State::Final : TestAgent::State::CancellationRequested);
        agent->Finish();
        ASSERT_TRUE(mode->Stop());
        recorder.Detach(*mode);
        mode.Reset();
        recorder.images.clear();
        recorder.completions.clear();
        recorder.containers.clear();
    }
}

TEST_F(ModeFixture, StartFailuresLeaveTheModeStopped) {
    struct Case {
        const char* name;
        bool triggered;
        void (*prepare)(ModeFixture&);
    };
    const std::vector<Case> cases = {
        {"acquisition component not started", false, [](ModeFixture& f) { (void)f.acquisition->Stop(); }},
        {"trigger input owned by another token", true,
         [](ModeFixture& f) {
             f.otherOwner = MakeShared<OwnerToken>();
             ASSERT_TRUE(f.otherOwner->TryOwn(SharedPtr<IOwningInitiziator>(f.input)));
         }},
        {"configuration refused by the sensor", false,
         [](ModeFixture& f) {
             f.refused = f.acquisition->GetDefaultConfiguration();
             f.refused.analogGain = 99;
             f.useRefused = true;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        useRefused = false;
        c.prepare(*this);
        EmptyOperativeMode::Sources sources;
        if (c.triggered) {
            sources.push_back(Trigger());
        }
        const AcquisitionConfiguration configuration = useRefused ? refused : acquisition->GetDefaultConfiguration();
        mode = MakeShared<EmptyOperativeMode>(configuration, Point2D{0, 0}, Index2D{16, 16}, Index2D{0, 0}, sources,
                                              token);
        mode->Build(*supervisor);
        EXPECT_FALSE(mode->Start());
        EXPECT_EQ(mode->GetState(), OperativeModeState::Stopped);
        EXPECT_FALSE(mode->IsStarted());
        EXPECT_FALSE(mode->GetBufferPool()) << "the pool goes with the failed start";
        if (c.triggered) {
            EXPECT_EQ(input->GetOwner(), otherOwner) << "the other token keeps the input";
            otherOwner.Reset();
            EXPECT_TRUE(mode->Start()) << "and the mode starts once the input is free";
            EXPECT_TRUE(mode->Stop());
        }
        mode.Reset();
        ASSERT_TRUE(acquisition->IsStarted() || acquisition->Start());
    }
}

// Abort with containers queued behind one whose acquisition runs: the
// RetireThread leaves them queued; the next start retires them first. An
// invalidated mode aborts the same way and cannot start again.
TEST_F(ModeFixture, AbortLeavesQueuedContainersToTheNextStart) {
    Make(true);
    for (bool invalidate : {false, true}) {
        SCOPED_TRACE(invalidate ? "Invalidate" : "Abort");
        ASSERT_TRUE(mode->Start());
        const size_t before = recorder.Count(recorder.completions);
        sensor->Push(Outcome::Never);
        driven.Pulse();
        ASSERT_TRUE(Eventually([&] { return mode->ContainersCreated() == before + 1; }));
        driven.Pulse();
        driven.Pulse();
        ASSERT_TRUE(Eventually([&] { return recorder.Count(recorder.completions) == before + 2; }));
        // The RetireThread has taken the first container and waits for its
        // image; the two failed ones are queued behind it. (In the second
        // round the containers left by the abort went first.) Until the
        // thread has taken it, an abort would leave all three queued.
        ASSERT_TRUE(Eventually([&] { return mode->RetireQueueLength() == 2u; }));
        std::future<void> aborted = std::async(std::launch::async, [&] {
            if (invalidate) {
                mode->Invalidate();
            } else {
                mode->Lock();
                mode->Abort();
                mode->Unlock();
            }
        });
        ASSERT_TRUE(Eventually([&] { return mode->GetState() == OperativeModeState::Aborting; }));
        sensor->EndHeld(HalNs::Acquired);
        ASSERT_EQ(aborted.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        EXPECT_EQ(mode->GetState(), OperativeModeState::Stopped);
        EXPECT_EQ(mode->RetireQueueLength(), 2u) << "the two failed containers stay queued";
        EXPECT_EQ(input->GetOwner(), SharedPtr<OwnerToken>()) << "the trigger input is released";
    }
    EXPECT_FALSE(mode->IsInstanced());
    EXPECT_FALSE(mode->Start()) << "an invalidated mode does not start";
}

// Stop while triggers keep coming: triggers after the stop began are
// dropped, and every container made before is retired when Stop returns.
TEST_F(ModeFixture, StopWhileTriggersKeepComing) {
    Make(true);
    ASSERT_TRUE(mode->Start());
    std::atomic<bool> quit{false};
    std::thread triggers([&] {
        while (!quit.load()) {
            driven.Pulse();
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });
    ASSERT_TRUE(Eventually([&] { return recorder.Copy(recorder.containers).size() >= 20; }));
    ASSERT_TRUE(mode->Stop());
    const size_t created = mode->ContainersCreated();
    EXPECT_EQ(mode->RetireQueueLength(), 0u);
    EXPECT_TRUE(Eventually([&] { return recorder.Count(recorder.completions) == created; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    quit.store(true);
    triggers.join();
    EXPECT_EQ(mode->ContainersCreated(), created) << "no container after the stop";
}

// An acquisition the acquisition component ends Aborted (it was stopped):
// the container fails and completes, and the mode stops.
TEST_F(ModeFixture, AnAbortedAcquisitionFailsItsContainer) {
    Make(true);
    ASSERT_TRUE(mode->Start());
    sensor->Push(Outcome::Never);
    driven.Pulse();
    ASSERT_TRUE(Eventually([&] { return recorder.Copy(recorder.containers).size() == 1; }));
    ASSERT_TRUE(acquisition->Stop());
    ASSERT_TRUE(Eventually([&] { return recorder.Count(recorder.completions) == 1; }));
    EXPECT_EQ(recorder.Copy(recorder.failures), (std::vector<uint64_t>{0}));
    ASSERT_TRUE(mode->Stop());
}

// The acquisition settled before the container subscribes to it (a sensor
// as fast as the start call): the container still finishes, offers the
// image or reports the failure, gives the buffer back and retires.
class SettlingMode final : public EmptyOperativeMode {
public:
    using EmptyOperativeMode::EmptyOperativeMode;
    ~SettlingMode() override { Invalidate(); }
    bool StartAcquisition(const SharedPtr<AcquisitionWorkItem>& workItem, Buffer& buffer,
                          const AcquisitionConfiguration*& used) override {
        used = nullptr;
        if (outcome == Settle::Faulted) {
            workItem->SetFinalState(AcquisitionState::Faulted);
            return true;
        }
        if (outcome == Settle::NoImage) {
            workItem->Resolve(AcquisitionImagePtr());
            return true;
        }
        VivedOzuzoveDezezazudNs::ImageGeometry geometry;
        geometry.lineLength = 4;
        geometry.lines = 2;
        workItem->Resolve(MakeShared<AcquisitionImageHandler>(geometry, pixels, buffer.GetImage(),
                                                              AcquisitionConfiguration{}));
        return true;
    }
    enum class Settle { Acquired, Faulted, NoImage };
    std::atomic<Settle> outcome{Settle::Acquired};
    uint8_t pixels[8] = {};
};

TEST_F(ModeFixture, AnAcquisitionFinalBeforeTheSubscriptionStillFinishes) {
    SharedPtr<SettlingMode> settling = Make<SettlingMode>(true);
    ASSERT_TRUE(settling->SetBufferHoldMs(1));
    ASSERT_TRUE(settling->Start());
    // An acquisition that ends Acquired without an image (the sensor
    // reported an empty one) fails its container too: no image will come.
    using Settle = SettlingMode::Settle;
    for (Settle outcome : {Settle::Acquired, Settle::Faulted, Settle::NoImage, Settle::Acquired}) {
        settling->outcome = outcome;
        ASSERT_TRUE(Eventually([&] { return BufferFree(); }));
        Pulse();
    }
    EXPECT_EQ(recorder.ImageCount(), 2u);
    EXPECT_EQ(recorder.Copy(recorder.failures), (std::vector<uint64_t>{1, 2}));
    std::future<bool> stopped = std::async(std::launch::async, [&] { return settling->Stop(); });
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_TRUE(stopped.get());
    EXPECT_TRUE(BufferFree() || !settling->GetBufferPool());
}

// ------------------------------------------------------------ live-image items

// A test owner of live-image items, as the configuration session and the
// web server are: a queue and the Supervisor under the owner's lock, items
// retired under it.
class TestOwner final : public SafeObject, public ILiveImageOwner {
public:
    explicit TestOwner(const SharedPtr<Supervisor>& root) : supervisor(root) {}
    void RetireWorkItem(const LiveImageWorkItem& item) override {
        VivedOzuzoveDezezazudNs::SafeObjectLock lock(*this);
        const SharedPtr<LiveImageWorkItem> taken = TakeListedItem(queue, item);
        if (taken) {
            (void)supervisor->PushFinalization(SharedPtr<VivedOzuzoveDezezazudNs::IFinalizer>(taken));
        }
    }
    void Queue(const SharedPtr<LiveImageWorkItem>& item) {
        VivedOzuzoveDezezazudNs::SafeObjectLock lock(*this);
        queue.push_back(item);
    }
    size_t Queued() {
        VivedOzuzoveDezezazudNs::SafeObjectLock lock(*this);
        return queue.size();
    }

private:
    std::deque<SharedPtr<LiveImageWorkItem>> queue ZIDUD_GUARDED_BY(this);
    const SharedPtr<Supervisor> supervisor;
};

class TestItem final : public LiveImageWorkItem {
public:
    TestItem(ILiveImageOwner& owner, bool counting) noexcept : LiveImageWorkItem(owner, counting) {}
    ~TestItem() override {
        if (IsInstanced()) {
            DisposeForDestruction();
        }
    }
    std::atomic<int> images{0};

protected:
    void OnImageAcquired(IContainer&, const AcquisitionImagePtr&, const Point2D&, const Point2D&, const Index2D&,
                         IContainer::AgentIterator&) override {
        images.fetch_add(1);
    }
};

class FinalCounter {
public:
    void On(VivedOzuzoveDezezazudNs::PromiseBase&) { count.fetch_add(1); }
    std::atomic<int> count{0};
    ZIDUD_INSTANCE_DELEGATE(FinalCounter, 1, handler, On, VivedOzuzoveDezezazudNs::PromiseBase&);
};

// Attaches an item to the next container a mode creates.
class Attacher {
public:
    void On(IOperativeMode&, const SharedPtr<IContainer>& container) {
        item->Attach(container);
        *seen = container;
    }
    SharedPtr<LiveImageWorkItem> item;
    SharedPtr<IContainer>* seen = nullptr;
    ZIDUD_INSTANCE_DELEGATE(Attacher, 2, handler, On, IOperativeMode&, const SharedPtr<IContainer>&);
};

// Items attached to the containers of a running mode: the one whose
// container gets no buffer leaves its owner's queue through the
// finalization queue and ends final; a second failure ends it again without
// calling its subscribers twice; a detached item hears nothing more.
TEST_F(ModeFixture, LiveImageItemsEndWithTheirContainer) {
    TestOwner owner(supervisor);
    Make(true);
    ASSERT_TRUE(mode->SetBufferHoldMs(1000));
    ASSERT_TRUE(mode->Start());

    struct Case {
        bool queued;
        bool counting;
    };
    for (const Case c : {Case{true, true}, Case{false, false}}) {
        SCOPED_TRACE(c.queued ? "queued item" : "item no longer queued");
        SharedPtr<TestItem> item = MakeShared<TestItem>(owner, c.counting);
        FinalCounter finals;
        item->finalStateDelegate.Subscribe(finals.handler);
        if (c.queued) {
            owner.Queue(SharedPtr<LiveImageWorkItem>(item));
        }
        // A container that takes the buffer, then one inside the hold that
        // gets none.
        ASSERT_TRUE(Eventually([&] { return BufferFree(); }));
        Pulse();
        SharedPtr<IContainer> next;
        Attacher attacher;
        attacher.item = item;
        attacher.seen = &next;
        mode->ImageContainerCreated.Subscribe(attacher.handler);
        Pulse();
        mode->ImageContainerCreated.Unsubscribe(attacher.handler);
        ASSERT_TRUE(next);
        EXPECT_EQ(item->ReadState(), LiveImageWorkItem::State::Final);
        EXPECT_EQ(finals.count.load(), 1);
        EXPECT_EQ(owner.Queued(), 0u);
        EXPECT_EQ(item->CallSemaphore().GetValue(), c.counting ? 1 : 0);
        EXPECT_TRUE(Eventually([&] { return supervisor->FinalizationQueueLength() == 0; }));

        next->AcquisitionFailed.Invoke(*next);
        EXPECT_EQ(item->ReadState(), LiveImageWorkItem::State::Final);
        EXPECT_EQ(finals.count.load(), 1) << "subscribers are told once";
        EXPECT_EQ(item->CallSemaphore().GetValue(), c.counting ? 2 : 0);

        item->Detach();
        const int images = item->images.load();
        AcquisitionImagePtr none;
        IContainer::SharingAgentPtr unused;
        std::deque<IContainer::SharingAgentPtr> sink;
        VivedOzuzoveDezezazudNs::OutputIteratorVirtualizer<std::deque<IContainer::SharingAgentPtr>> agents(sink);
        next->ImageAcquired.Invoke(*next, none, Point2D{}, Point2D{}, Index2D{}, agents);
        next->AcquisitionFailed.Invoke(*next);
        EXPECT_EQ(item->images.load(), images);
        EXPECT_EQ(item->CallSemaphore().GetValue(), c.counting ? 2 : 0) << "a detached item hears nothing";
    }
    ASSERT_TRUE(mode->Stop());
}

// The owners' queue step: only the named item leaves, the others keep their
// order, and an item not listed takes nothing.
TEST_F(ModeFixture, TakeListedItemTakesOnlyThatItem) {
    TestOwner owner(supervisor);
    std::vector<SharedPtr<LiveImageWorkItem>> items;
    for (int i = 0; i < 4; ++i) {
        items.push_back(SharedPtr<LiveImageWorkItem>(MakeShared<TestItem>(owner, false)));
    }
    struct Case {
        std::vector<int> listed;
        int taken;
        bool found;
        std::vector<int> left;
    } cases[] = {
        {{0, 1, 2}, 1, true, {0, 2}},
        {{0, 1, 2}, 0, true, {1, 2}},
        {{0, 1, 2}, 2, true, {0, 1}},
        {{0, 1, 2}, 3, false, {0, 1, 2}},
        {{}, 0, false, {}},
    };
    for (const Case& c : cases) {
        std::deque<SharedPtr<LiveImageWorkItem>> queue;
        for (int i : c.listed) {
            queue.push_back(items[i]);
        }
        const SharedPtr<LiveImageWorkItem> taken = TakeListedItem(queue, *items[c.taken]);
        EXPECT_EQ(taken.Get(), c.found ? items[c.taken].Get() : nullptr) << c.taken;
        ASSERT_EQ(queue.size(), c.left.size()) << c.taken;
        for (size_t i = 0; i < c.left.size(); ++i) {
            EXPECT_EQ(queue[i].Get(), items[c.left[i]].Get()) << c.taken << " at " << i;
        }
    }
}

// ------------------------------------------------------------ trained-mode hooks

class TrainedMode : public SafeObject, public virtual ITrainedOperativeMode {
public:
    bool IsStarted() override { return false; }
    bool Start() override { return false; }
    bool Stop() override { return false; }
    void ImageSocketConnected() override { connected.fetch_add(1); }
    void ImageSocketDisconnected() override { disconnected.fetch_add(1); }
    uint32_t GetAssertionDelay() override { return 0; }
    const Labels& GetLabels() override { return labels; }
    LabelPtr GetUnclassifiedLabel() override { return {}; }
    LabelPtr GetUnknownLabel() override { return {}; }
    Labels labels;
    std::atomic<int> connected{0};
    std::atomic<int> disconnected{0};
};

TEST(TrainedModeHooks, ReachOnlyTrainedModes) {
    NotifyImageSocketConnected(SharedPtr<IOperativeMode>());
    NotifyImageSocketDisconnected(SharedPtr<IOperativeMode>());
    SharedPtr<TrainedMode> trained = MakeShared<TrainedMode>();
    SharedPtr<IOperativeMode> asMode(trained);
    const int32_t count = trained.GetCounter()->strongCount.load();
    NotifyImageSocketConnected(asMode);
    NotifyImageSocketDisconnected(asMode);
    NotifyImageSocketDisconnected(asMode);
    EXPECT_EQ(trained->connected.load(), 1);
    EXPECT_EQ(trained->disconnected.load(), 2);
    EXPECT_EQ(trained.GetCounter()->strongCount.load(), count) << "the extra reference is dropped";

    SharedPtr<EmptyOperativeMode> empty = MakeShared<EmptyOperativeMode>(
        AcquisitionConfiguration{}, Point2D{}, Index2D{}, Index2D{}, EmptyOperativeMode::Sources{}, SharedPtr<OwnerToken>());
    NotifyImageSocketConnected(empty);  // not a trained mode: nothing happens
}

int destroyedModes = 0;

class FailingMode final : public TrainedMode {
public:
    explicit FailingMode(bool fail) {
        if (fail) {
            instanced_ = 0;
        }
    }
    ~FailingMode() override { ++destroyedModes; }
};

// A mode whose constructor left it invalid is destroyed once by the check.
TEST(TrainedModeHooks, CheckConstructedDestroysAnInvalidMode) {
    for (bool fail : {false, true}) {
        destroyedModes = 0;
        alignas(FailingMode) unsigned char memory[sizeof(FailingMode)];
        FailingMode* made = CheckConstructed(new (memory) FailingMode(fail));
        EXPECT_EQ(made == nullptr, fail);
        EXPECT_EQ(destroyedModes, fail ? 1 : 0);
        if (made != nullptr) {
            made->~FailingMode();
        }
    }
}

}  // namespace

// The mode on the virtual sensor of the simulated camera, which ends each
// acquisition on the fine timer: continuous images of the aligned window.
TEST(EmptyOperativeModeOnVirtualSensor, DeliversTheFieldOfView) {
    ASSERT_TRUE(runtimetest::EnsureRuntime());
    AcquisitionTest::VirtualSensorAcquisition rig;
    ASSERT_TRUE(rig.ok);
    const SharedPtr<Acquisition>& acquisition = rig.acquisition;
    const AcquisitionConfiguration& c = rig.configuration;
    runtimetest::FakeContext context;
    SharedPtr<Supervisor> supervisor = MakeShared<Supervisor>(context, CommandLineSettings{});
    supervisor->acquisition = acquisition;

    SharedPtr<EmptyOperativeMode> mode = MakeShared<EmptyOperativeMode>(
        c, Point2D{10, 20}, Index2D{40, 60}, Index2D{4, 4}, EmptyOperativeMode::Sources{}, MakeShared<OwnerToken>());
    Recorder recorder;
    recorder.Attach(*mode);
    mode->Build(*supervisor);
    const AcquisitionConfiguration window = mode->GetConfiguration();
    EXPECT_EQ(window.width, 68u);
    EXPECT_EQ(window.height, 48u);
    ASSERT_TRUE(mode->Start());
    ASSERT_TRUE(Eventually([&] { return recorder.ImageCount() >= 3; }));
    ASSERT_TRUE(mode->Stop());
    // Every container was retired, but the last one's Completed may still be
    // on its way from the sensor's timer thread: the recorder must outlive it.
    ASSERT_TRUE(Eventually([&] { return recorder.Count(recorder.completions) == mode->ContainersCreated(); }));
    const std::vector<SharedPtr<IContainer>> containers = recorder.Copy(recorder.containers);
    for (size_t i = 1; i < containers.size(); ++i) {
        EXPECT_GE(containers[i]->GetStatus().triggerTimestamp, containers[i - 1]->GetStatus().triggerTimestamp + HoldUs);
    }
    const Recorder::Image first = recorder.Copy(recorder.images).front();
    EXPECT_EQ(first.sensorAnchor, (Point2D{14, 24}));
    EXPECT_EQ(first.imageAnchor, (Point2D{4, 4}));
    EXPECT_EQ(first.shape, (Index2D{40, 60}));
    recorder.Detach(*mode);
    mode.Reset();
    recorder.containers.clear();
    EXPECT_TRUE(acquisition->Stop());
}

}  // namespace empty_operative_mode_test
