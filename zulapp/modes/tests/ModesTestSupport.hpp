// Pieces of the operative-mode tests: a consumer's sharing agent whose
// cancellation the test chooses, an input whose edges the test raises, a
// recorder of what a mode and its containers announced, and the devices a
// mode runs on.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <memory>
#include <vector>

#include "AcquisitionTestDevices.hpp"
#include "EmptyOperativeMode.hpp"
#include "HalInput.hpp"
#include "InputRegistration.hpp"
#include "RuntimeFakeDevices.h"
#include "DrivenInput.h"
#include "ThreadPoolTestSupport.h"

namespace modestest {

using namespace ORK710_NS;
using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::SafeObjectLock;

// A consumer's hold on a buffer. Cancellable agents end at once when asked;
// the others (like the web server's items) only note the request.
class TestAgent final : public IContainer::StateSharingAgent {
public:
    using State = IContainer::BufferSharingState;
    explicit TestAgent(bool cancellableNow) noexcept : cancellable(cancellableNow) {}
    ~TestAgent() override {
        if (IsInstanced()) {
            DisposeForDestruction();
        }
    }

    bool TryCancel() override ZIDUD_REQUIRES(this) {
        state = cancellable ? State::Final : State::CancellationRequested;
        return cancellable;
    }
    // The consumer lets go.
    void Finish() {
        SafeObjectLock lock(*this);
        state = State::Final;
        lock.PassOn();
        Notify();
    }
    State Read() {
        SafeObjectLock lock(*this);
        return state;
    }

    const bool cancellable;
};

inline SharedPtr<TestAgent> Agent(bool cancellable) { return MakeShared<TestAgent>(cancellable); }

using runtimetest::DrivenInput;

// What a mode announced: containers created, images (with their geometry),
// failures and completions, with the containers kept for inspection.
class Recorder {
public:
    struct Image {
        uint64_t id;
        Point2D imageAnchor;
        Point2D sensorAnchor;
        Index2D shape;
    };

    void Attach(IOperativeMode& mode) { mode.ImageContainerCreated.Subscribe(created); }
    void Detach(IOperativeMode& mode) { mode.ImageContainerCreated.Unsubscribe(created); }

    void OnCreated(IOperativeMode&, const SharedPtr<IContainer>& container) {
        container->ImageAcquired.Subscribe(acquired);
        container->AcquisitionFailed.Subscribe(failed);
        if (auto* empty = dynamic_cast<EmptyModeImageContainer*>(container.Get())) {
            empty->Completed.Subscribe(completed);
        }
        std::lock_guard<std::mutex> lock(mutex);
        containers.push_back(container);
    }
    void OnAcquired(IContainer& container, const AcquisitionImagePtr& image, const Point2D& imageAnchor,
                    const Point2D& sensorAnchor, const Index2D& shape, IContainer::AgentIterator& agents) {
        (void)image;
        SharedPtr<TestAgent> agent;
        {
            std::lock_guard<std::mutex> lock(mutex);
            images.push_back({container.GetId(), imageAnchor, sensorAnchor, shape});
            if (!agentsToPush.empty()) {
                agent = agentsToPush.front();
                agentsToPush.erase(agentsToPush.begin());
            }
        }
        if (agent) {
            agents.Put(agent);
        }
    }
    void OnFailed(IContainer& container) {
        std::lock_guard<std::mutex> lock(mutex);
        failures.push_back(container.GetId());
    }
    void OnCompleted(EmptyModeImageContainer& container) {
        std::lock_guard<std::mutex> lock(mutex);
        completions.push_back(container.GetId());
    }

    template <class T>
    std::vector<T> Copy(const std::vector<T>& from) {
        std::lock_guard<std::mutex> lock(mutex);
        return from;
    }
    size_t Count(const std::vector<uint64_t>& from) {
        std::lock_guard<std::mutex> lock(mutex);
        return from.size();
    }
    size_t ImageCount() {
        std::lock_guard<std::mutex> lock(mutex);
        return images.size();
    }
    void PushAgentWithNextImage(const SharedPtr<TestAgent>& agent) {
        std::lock_guard<std::mutex> lock(mutex);
        agentsToPush.push_back(agent);
    }

    std::mutex mutex;
    std::vector<SharedPtr<IContainer>> containers;
    std::vector<Image> images;
    std::vector<uint64_t> failures;
    std::vector<uint64_t> completions;
    std::vector<SharedPtr<TestAgent>> agentsToPush;

    ZIDUD_INSTANCE_DELEGATE(Recorder, 2, created, OnCreated, IOperativeMode&, const SharedPtr<IContainer>&);
    ZIDUD_INSTANCE_DELEGATE(Recorder, 6, acquired, OnAcquired, IContainer&, const AcquisitionImagePtr&,
                            const Point2D&, const Point2D&, const Index2D&, IContainer::AgentIterator&);
    ZIDUD_INSTANCE_DELEGATE(Recorder, 1, failed, OnFailed, IContainer&);
    ZIDUD_INSTANCE_DELEGATE(Recorder, 1, completed, OnCompleted, EmptyModeImageContainer&);
};

// What a mode runs on: the acquisition component (started) over a scripted
// sensor, a recording illuminator and lens; a Supervisor with its
// finalization queue started; the driven trigger input (started) and an
// owner token.
class ScriptedModeRig {
public:
    // False when a device or the runtime could not be set up.
    bool SetUpDevices(const CommandLineSettings& commandLine = CommandLineSettings{}) {
        if (!runtimetest::EnsureRuntime()) {
            return false;
        }
        auto* info = new HalNs::Sensor::HardwareInfo;
        info->AllowedGain = {1, 16, 1};
        info->AllowedDigitalGainMask = 0b1111;
        sensor = std::make_unique<AcquisitionTest::ScriptedSensor>(info);
        if (!sensor->Build() || !illuminator.Build() || !lens.Build()) {
            return false;
        }
        acquisition = MakeShared<Acquisition>(sensor.get(), &illuminator, &lens, 500u);
        if (!acquisition || !acquisition->Start()) {
            return false;
        }
        supervisor = MakeShared<Supervisor>(context, commandLine);
        if (!supervisor) {
            return false;
        }
        supervisor->acquisition = acquisition;
        input = MakeShared<Input>(driven);
        token = MakeShared<OwnerToken>();
        return supervisor->StartFinalizationQueue() && input->Start() && token;
    }
    // After the mode is gone: everything in the reverse order.
    void TearDownDevices() {
        if (supervisor) {
            (void)supervisor->StopFinalizationQueue();
            supervisor.Reset();
        }
        if (token) {
            token->ReleaseAll();
            token.Reset();
        }
        if (input) {
            (void)input->Stop();
            input.Reset();
        }
        if (acquisition) {
            (void)acquisition->Stop();
            acquisition.Reset();
        }
        sensor.reset();
    }
    // The trigger input as a mode's trigger source.
    SharedPtr<InputRegistration> Trigger() {
        return InputRegistration::Create(supervisor, InputBlockEntry{0, input, {1, 4, 0}});
    }

    std::unique_ptr<AcquisitionTest::ScriptedSensor> sensor;
    AcquisitionTest::RecordingIlluminator illuminator;
    AcquisitionTest::RecordingLens lens;
    SharedPtr<Acquisition> acquisition;
    runtimetest::FakeContext context;
    SharedPtr<Supervisor> supervisor;
    DrivenInput driven;
    SharedPtr<Input> input;
    SharedPtr<OwnerToken> token;
};

}  // namespace modestest
