// Pieces of the image set-up tests: a trigger source whose triggers the test
// fires (or that triggers on its own, or never starts its promises), and a
// fixture with a started acquisition component over the scripted sensor, a
// Supervisor with its finalization queue, the system timer and a pool.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

#include "Acquisition.hpp"
#include "AcquisitionTestDevices.hpp"
#include "InputRegistration.hpp"
#include "OwnableBase.hpp"
#include "OwnerToken.hpp"
#include "ReservedArea.hpp"
#include "RuntimeFakeDevices.h"
#include "Supervisor.hpp"
#include "ThreadPoolTestSupport.h"
#include "ZIDUD.Timer.hpp"

namespace ImageSetupTest {

using namespace ORK710_NS;
using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::SafeObjectLock;

constexpr long GenerousUs = 20'000'000L * ZUL_TEST_TIME_SCALE;

class TestTriggerSource;

class TestTriggerPromise final : public EventSourcePromise {
public:
    explicit TestTriggerPromise(const SharedPtr<TestTriggerSource>& owner) noexcept : source(owner) {}
    ~TestTriggerPromise() override {
        if (IsInstanced()) {
            DisposeForDestruction();
        }
    }
    bool TryStart() override;
    bool TryCancel() override;
    SharedPtr<IEventSource> GetEventSource() override;

    // Settles at once under the promise lock, as a trigger arriving while
    // the promise is handed out (no subscriber can be there yet).
    bool triggerOnStart = false;
    // The promise cannot be cancelled: a cancel only asks (it is settling).
    bool refuseCancel = false;

private:
    SharedPtr<TestTriggerSource> source;
};

class TestTriggerSource final : public VivedOzuzoveDezezazudNs::SafeObject,
                                public OwnableBase<TestTriggerSource>,
                                public virtual IEventSource {
public:
    static constexpr uint32_t OwnershipRank = 1;
    VivedOzuzoveDezezazudNs::Threading::Mutex& OwnershipMutex() noexcept { return ownershipMutex; }

    SharedPtr<IEventSource> GetEventSource() override { return SharedPtr<IEventSource>::FromObject(this); }
    SharedPtr<EventSourcePromise> GetNextTriggerPromise() override {
        SharedPtr<TestTriggerPromise> p =
            MakeShared<TestTriggerPromise>(SharedPtr<TestTriggerSource>::FromObject(this));
        SafeObjectLock lock(*this);  // a test changes the settings under it
        p->triggerOnStart = triggerOnStart;
        p->refuseCancel = refuseCancel;
        return p;
    }
    bool Configure(const SharedPtr<OwnerToken>& token) override {
        SafeObjectLock lock(*this);
        configuredWith = token;
        return configureAnswer;
    }
    bool IsStarted() override {
        SafeObjectLock lock(*this);
        return started;
    }
    bool Start() override {
        SafeObjectLock lock(*this);
        if (!startAnswer) {
            return false;
        }
        started = true;
        ++starts;
        return true;
    }
    // Cancels every waiting promise, as a stopped input does.
    bool Stop() override {
        std::vector<SharedPtr<TestTriggerPromise>> taken;
        {
            SafeObjectLock lock(*this);
            started = false;
            ++stops;
            taken.swap(waiting);
        }
        for (auto& p : taken) {
            (void)p->FinishCancelled();
        }
        return true;
    }
    // Resolves every waiting promise with the time stamp.
    void Fire(unsigned long timestamp) {
        std::vector<SharedPtr<TestTriggerPromise>> taken;
        {
            SafeObjectLock lock(*this);
            taken.swap(waiting);
        }
        for (auto& p : taken) {
            (void)p->Resolve(timestamp);
        }
    }
    int Waiting() {
        SafeObjectLock lock(*this);
        return static_cast<int>(waiting.size());
    }
    std::vector<SharedPtr<TestTriggerPromise>> WaitingPromises() {
        SafeObjectLock lock(*this);
        return waiting;
    }

    bool started = false;
    bool startAnswer = true;
    bool configureAnswer = true;
    bool triggerOnStart = false;
    bool refuseCancel = false;
    int starts = 0;
    int stops = 0;
    SharedPtr<OwnerToken> configuredWith;

private:
    friend class TestTriggerPromise;
    VivedOzuzoveDezezazudNs::Threading::Mutex ownershipMutex{"Mutex"};
    std::vector<SharedPtr<TestTriggerPromise>> waiting;
};

inline bool TestTriggerPromise::TryStart() {
    SafeObjectLock lock(*this);
    if (state != State::Idle || !source) {
        return false;
    }
    SafeObjectLock sourceLock(*source);
    if (!source->started) {
        return false;
    }
    if (triggerOnStart) {
        state = State::Triggered;
        result = 1;
        return true;
    }
    state = State::Waiting;
    source->waiting.push_back(SharedPtr<TestTriggerPromise>::FromObject(this));
    return true;
}

inline bool TestTriggerPromise::TryCancel() {
    if (refuseCancel) {
        return false;
    }
    if (source) {
        SafeObjectLock sourceLock(*source);
        auto& w = source->waiting;
        for (size_t i = 0; i < w.size(); ++i) {
            if (w[i].Get() == this) {
                w.erase(w.begin() + static_cast<long>(i));
                break;
            }
        }
    }
    state = State::Cancelled;
    return true;
}

inline SharedPtr<IEventSource> TestTriggerPromise::GetEventSource() {
    return source ? source->GetEventSource() : SharedPtr<IEventSource>();
}

// A started acquisition over the scripted sensor (64 x 48 images) and the
// lens MakeLens gives (none by default), with the device's exposure and
// focus limits published, a Supervisor running its finalization
// queue, the system timer and a one-worker pool; Base may bring more (a
// simulated device tree).
template <class Base>
class ImageSetupFixtureOn : public Base {
protected:
    void SetUp() override {
        Base::SetUp();
        if (::testing::Test::HasFatalFailure()) {
            return;
        }
        ASSERT_TRUE(runtimetest::EnsureRuntime());
        ASSERT_TRUE(VivedOzuzoveDezezazudNs::GetSystemTimer() ||
                    VivedOzuzoveDezezazudNs::InitializeSystemTimer() == 0);
        DeviceInformation information;
        information.minExposureTime = 20;
        information.maxExposureTime = 10000;
        information.minFocusDistance = 50;
        information.maxFocusDistance = 1000;
        ReservedArea::Publish(information);
        auto* info = new HalNs::Sensor::HardwareInfo;
        info->AllowedGain = {1, 32, 1};   // gain table: analogue 17 .. 32
        info->AllowedDigitalGainMask = 0b1;
        info->EntropyDigitalGainMask = 0;
        info->AllowedExposureTime = {10, 100000, 1};
        sensor = std::make_unique<AcquisitionTest::ScriptedSensor>(info);
        ASSERT_TRUE(sensor->Build());
        ASSERT_TRUE(illuminator.Build());
        HalNs::ILens* lens = MakeLens();
        if (::testing::Test::HasFatalFailure()) {
            return;
        }
        acquisition = MakeShared<Acquisition>(sensor.get(), &illuminator, lens, 10000u);
        ASSERT_TRUE(acquisition);
        acquisition->warmUpTimeoutUs = 10'000'000;   // generous: only a failing rig waits it out
        ASSERT_TRUE(acquisition->Start());
        supervisor = MakeShared<Supervisor>(context, CommandLineSettings{});
        ASSERT_TRUE(supervisor);
        ASSERT_TRUE(supervisor->StartFinalizationQueue());
        pool = runtimetest::MakeStartedPool(1, "PhotometryPool");
        ASSERT_TRUE(pool);
    }
    void TearDown() override {
        if (acquisition) {
            (void)acquisition->Stop();
        }
        if (supervisor) {
            (void)supervisor->StopFinalizationQueue();
        }
        pool = SharedPtr<ThreadPool>();
        supervisor = SharedPtr<Supervisor>();
        acquisition = SharedPtr<Acquisition>();
        sensor.reset();
        Base::TearDown();
    }

    // The acquisition's lens, made once the base is set up; none by default.
    virtual HalNs::ILens* MakeLens() { return nullptr; }

    SharedPtr<AcquisitionImageBuffer> NewBuffer() {
        uint32_t width = 0;
        uint32_t height = 0;
        EXPECT_TRUE(acquisition->GetImageSize(acquisition->GetCurrentConfiguration(), width, height));
        return acquisition->CreateImageBuffer(width, height);
    }

    runtimetest::FakeContext context;
    std::unique_ptr<AcquisitionTest::ScriptedSensor> sensor;
    AcquisitionTest::RecordingIlluminator illuminator;
    SharedPtr<Acquisition> acquisition;
    SharedPtr<Supervisor> supervisor;
    SharedPtr<ThreadPool> pool;
};

using ImageSetupFixture = ImageSetupFixtureOn<::testing::Test>;

}  // namespace ImageSetupTest
