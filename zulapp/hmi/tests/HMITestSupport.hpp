// The front panel's test rig: the running job's rig (a started job store
// over the simulated camera's defaults, a Supervisor with a driven trigger
// INPUT_1) with the eight panel LEDs, the internal beeper and a front
// button whose presses the test makes itself, and an HMI built over it. The
// panel clock is a scripted one: every wait is recorded, a step of the
// script may act (press, release, finish a work item, stop the panel), and
// the wait then only looks whether the promise has ended, so the panel's
// timeline runs as fast as the test and in the same order every time.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <vector>

#include "HMI.hpp"
#include "RunningJobTestSupport.hpp"

namespace hmitest {

using namespace ORK710_NS;
using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::PromiseBase;
using VivedOzuzoveDezezazudNs::PromiseWaitResult;
using VivedOzuzoveDezezazudNs::WaitToken;

// A button the test presses and releases; edges are delivered on the
// calling thread, as the hardware layer's listener would.
class PressInput final : public HalNs::IInput {
public:
    explicit PressInput(HalNs::FunctionEnum function) { info.Function = function; }
    const HalNs::Input::HardwareInfo* GetHardwareInfo() const override { return &info; }
    bool CheckConfiguration(const HalNs::Input::Configuration* c) override { return c != nullptr; }
    bool Configure(const HalNs::Input::Configuration* c) override { return c != nullptr; }
    const HalNs::Input::Configuration& GetConfiguration() const override { return configuration; }
    const HalNs::Input::Configuration& GetDefaultConfiguration() const override { return configuration; }
    int32_t GetFallthroughConfiguration(const HalNs::Input::Configuration& requested,
                                        const HalNs::Input::FallthroughConstraint&,
                                        HalNs::Input::Configuration& out) override {
        out = requested;
        return 1;
    }
    bool GetValue() override { return level.load(); }
    bool RegisterEdgeHandler(uint32_t, HalNs::Input::EdgeHandler h, void* argument) override {
        handlerArgument.store(argument);
        handler.store(h);
        return true;
    }
    void UnregisterEdgeHandler() override { handler.store(nullptr); }
    void Press() { Edge(true); }
    void Release() { Edge(false); }

private:
    void Edge(bool active) {
        level.store(active);
        HalNs::Input::EdgeHandler h = handler.load();
        if (h != nullptr) {
            h(active ? HalNs::Input::EdgeActive : HalNs::Input::EdgeInactive, handlerArgument.load());
        }
    }
    HalNs::Input::HardwareInfo info;
    HalNs::Input::Configuration configuration;
    std::atomic<bool> level{false};
    std::atomic<HalNs::Input::EdgeHandler> handler{nullptr};
    std::atomic<void*> handlerArgument{nullptr};
};

// The internal beeper: counts the times it is switched on, and calls onBeep
// (on the switching thread) as it is.
class CountingBeeper final
    : public runtimetest::FakeDevice<HalNs::IBeeper, HalNs::Beeper::HardwareInfo, HalNs::Beeper::Configuration> {
public:
    using FakeDevice::FakeDevice;
    bool IsEnabled() override { return enabled.load(); }
    void Enable(bool on) override {
        if (on && !enabled.load()) {
            beeps.fetch_add(1);
            if (onBeep) {
                onBeep();
            }
        }
        enabled.store(on);
    }

    std::atomic<uint64_t> beeps{0};
    std::function<void()> onBeep;

private:
    std::atomic<bool> enabled{false};
};

// The scripted panel clock. The idle display's waits (one per display tick)
// are kept apart from the others: parked, the display stays in its first
// wait until its token fires (a stop or an environment change) and presses
// do not reach it; stepped, a wait ends at a press, at its token, or when
// the test grants a tick.
class ScriptClock final : public IPanelClock {
public:
    enum class Display { Parked, Stepped };

    PromiseWaitResult WaitFor(PromiseBase& promise, long timeoutUs, WaitToken* token) override {
        if (timeoutUs == HMI::DisplayTickUs) {
            return DisplayWait(promise, token);
        }
        size_t index;
        {
            std::lock_guard<std::mutex> lock(mutex);
            waits.push_back(timeoutUs);
            index = waits.size() - 1;
        }
        if (onWait) {
            onWait(index, timeoutUs);
        }
        // A wait the script makes fail, as a broken wait primitive would.
        if (failNext.exchange(false)) {
            return PromiseWaitResult::Fail;
        }
        // A wait without limit is one the script must end (press, stop);
        // with a cap set, one it has not ended by then fails the test.
        const PromiseWaitResult result = promise.Wait(0, token);
        if (timeoutUs != -1 || result != PromiseWaitResult::TimeOut) {
            return result;
        }
        const std::chrono::microseconds cap = unlimitedWaitCap.load();
        if (cap.count() <= 0) {
            return promise.Wait(-1, token);
        }
        const PromiseWaitResult capped = promise.Wait(static_cast<long>(cap.count()), token);
        if (capped == PromiseWaitResult::TimeOut) {
            ADD_FAILURE() << "a wait without limit was not ended by a press or a stop within "
                          << cap.count() / 1000000 << " s";
            return PromiseWaitResult::Fail;
        }
        return capped;
    }
    void Sleep(long microseconds) override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            sleeps.push_back(microseconds);
        }
        if (onSleep) {
            onSleep(microseconds);
        }
    }
    std::vector<long> Waits() {
        std::lock_guard<std::mutex> lock(mutex);
        return waits;
    }

    void ClearWaits() {
        std::lock_guard<std::mutex> lock(mutex);
        waits.clear();
        sleeps.clear();
    }

    // Display waits entered so far: after a tick the LEDs show that tick
    // once the next wait has been entered.
    uint64_t DisplayWaits() { return displayWaits.load(); }
    // Lets the stepped display run n ticks and waits until it waits again.
    bool Tick(uint64_t n = 1) {
        const uint64_t target = displayWaits.load() + n;
        ticksGranted.fetch_add(n);
        return runtimetest::Eventually([&] { return displayWaits.load() >= target; });
    }
    // Waits until the display is in a wait for the n-th time since the start.
    bool InDisplayWait(uint64_t n = 1) {
        return runtimetest::Eventually([&] { return displayWaits.load() >= n; });
    }

    std::atomic<Display> display{Display::Parked};
    // Set (by onWait) to make the wait being entered fail.
    std::atomic<bool> failNext{false};
    // The longest a wait without limit may take before it fails the test;
    // none when zero.
    std::atomic<std::chrono::microseconds> unlimitedWaitCap{std::chrono::microseconds(0)};

private:
    PromiseWaitResult DisplayWait(PromiseBase& promise, WaitToken* token) {
        displayWaits.fetch_add(1);
        if (display.load() == Display::Parked) {
            VivedOzuzoveDezezazudNs::SafeObjectLock lock(*token);
            while (!token->IsSignalled()) {
                (void)token->Wait(-1);
            }
            return PromiseWaitResult::Cancelled;
        }
        for (;;) {
            PromiseWaitResult result = promise.Wait(0, token);
            if (result != PromiseWaitResult::TimeOut) {
                return result;
            }
            uint64_t granted = ticksGranted.load();
            if (granted > 0 && ticksGranted.compare_exchange_strong(granted, granted - 1)) {
                return PromiseWaitResult::TimeOut;
            }
            result = promise.Wait(1000, token);
            if (result != PromiseWaitResult::TimeOut) {
                return result;
            }
        }
    }
    std::atomic<uint64_t> displayWaits{0};
    std::atomic<uint64_t> ticksGranted{0};

public:
    std::function<void(size_t, long)> onWait;
    std::function<void(long)> onSleep;
    std::mutex mutex;
    std::vector<long> waits;
    std::vector<long> sleeps;
};

// A classifying mode with two labels and a container of it, whose label
// event the test raises.
class LabelMode final : public IAnalysisOperativeMode {
public:
    LabelMode() {
        for (const char* name : {"Good", "Bad"}) {
            SharedPtr<Label> label = MakeShared<Label>();
            label->name = name;
            labels.push_back(label);
        }
    }
    bool IsStarted() override { return true; }
    bool Start() override { return true; }
    bool Stop() override { return true; }
    uint32_t GetAssertionDelay() override { return 0; }
    const Labels& GetLabels() override { return labels; }
    LabelPtr GetUnclassifiedLabel() override { return unclassified; }
    LabelPtr GetUnknownLabel() override { return unknown; }
    Labels labels;
    LabelPtr unclassified;
    LabelPtr unknown;
};

class LabelContainer final : public IAnalysisContainer {
public:
    explicit LabelContainer(LabelMode& owner) : mode(owner) {}
    uint64_t GetId() override { return 1; }
    IOperativeMode& GetOperativeMode() override { return mode; }
    Status GetStatus() override { return {}; }
    IAnalysisOperativeMode& GetAnalysisOperativeMode() override { return mode; }
    AnalysisStatus GetAnalysisStatus() override { return {}; }
    void Raise(std::optional<uint32_t> label) { ImageContainerLabelReached.Invoke(*this, label); }
    LabelMode& mode;
};

class PanelRig {
public:
    bool SetUp() {
        for (int32_t function : HMI::LedFunctions) {
            // The rig adds LED_HMI_STATUS and LED_HMI_GOODREAD itself.
            if (function != HalNs::LED_HMI_STATUS && function != HalNs::LED_HMI_GOODREAD) {
                (void)rig.context.Add<runtimetest::FakeLed>(static_cast<HalNs::FunctionEnum>(function));
            }
        }
        fakeBeeper = rig.context.Add<CountingBeeper>(HalNs::BEEPER_INTERNAL);
        button = rig.context.Add<PressInput>(HalNs::INPUT_BUTTON_1);
        if (!rig.SetUp(defaults)) {
            return false;
        }
        for (int32_t function : HMI::LedFunctions) {
            fakeLeds.push_back(
                static_cast<runtimetest::FakeLed*>(&rig.supervisor->GetLed(function)->GetHalDevice()));
        }
        for (auto& [function, led] : rig.supervisor->leds) {
            (void)led->Start();
        }
        for (auto& [function, beeper] : rig.supervisor->beepers) {
            (void)beeper->Start();
        }
        rig.supervisor->jobStorage = rig.storage;
        hmi = MakeShared<HMI>();
        if (!hmi) {
            return false;
        }
        hmi->SetPanelClock(clock);
        hmi->Build(rig.supervisor);
        rig.supervisor->hmi = SharedPtr<IServiceComponent>(hmi);
        return true;
    }

    void TearDown() {
        if (hmi) {
            (void)hmi->Stop();
            hmi->ReleasePanel();
        }
        if (rig.supervisor) {
            rig.supervisor->hmi.Reset();
            rig.supervisor->jobStorage.Reset();
            for (auto& [function, led] : rig.supervisor->leds) {
                (void)led->Stop();
            }
            for (auto& [function, beeper] : rig.supervisor->beepers) {
                (void)beeper->Stop();
            }
        }
        hmi.Reset();
        rig.TearDown();
    }

    // Starts the panel and waits until its display is in its wait (parked
    // unless the test steps it).
    bool StartParked() {
        const uint64_t before = clock.DisplayWaits();
        return hmi->Start() && runtimetest::Eventually([&] { return clock.DisplayWaits() > before; });
    }

    // The lit state of the eight LEDs in slot order, as "10010000".
    std::string LedStates() const {
        std::string states;
        for (runtimetest::FakeLed* led : fakeLeds) {
            states += led->GetValue() ? '1' : '0';
        }
        return states;
    }

    // Commits an environment whose remotes are the given inputs.
    bool CommitRemotes(const std::vector<HalNs::FunctionEnum>& functions, bool vorpadLock = false) {
        SharedPtr<EnvironmentUpdate> update = rig.storage->ModifyEnvironment();
        if (!update) {
            return false;
        }
        std::vector<RemoteInstance> remotes;
        for (HalNs::FunctionEnum function : functions) {
            RemoteInstance remote;
            remote.function = function;
            remote.input = rig.supervisor->GetInput(function);
            remote.activeState = 1;
            remote.electricalSetup = 4;
            remotes.push_back(remote);
        }
        update->SetRemotes(remotes.cbegin(), remotes.cend());
        update->SetVorpadLock(vorpadLock);
        return static_cast<bool>(update->Commit(SharedPtr<OwnerToken>()));
    }

    // The defaults document the rig's store starts with.
    std::string defaults = storagetest::SimulatedDefaults();
    modestest::JobRig rig;
    std::vector<runtimetest::FakeLed*> fakeLeds;
    CountingBeeper* fakeBeeper = nullptr;
    PressInput* button = nullptr;
    ScriptClock clock;
    SharedPtr<HMI> hmi;
};

class PanelTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(panel.SetUp()); }
    void TearDown() override { panel.TearDown(); }

    SharedPtr<Led> Slot(int slot) { return panel.hmi->GetLedSlot(slot); }

    PanelRig panel;
};

}  // namespace hmitest
