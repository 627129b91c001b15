// The configuration tests' camera: the running job's rig of the modes tests
// (a started store with its running state, a Supervisor with a scripted
// sensor, driven inputs and recorded outputs) whose Supervisor holds the
// store, the running state as its current state and the fake web server;
// clients are ConfigurationInterface objects built on it. And the pieces a
// session is driven with: a cancellable item, an operative mode and a
// container that the test raises.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "ConfigurationInterface.hpp"
#include "FakeWebServer.h"
#include "RunningJobTestSupport.hpp"

namespace configtest {

using namespace ORK710_NS;
using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::PromiseStateCodes;
using VivedOzuzoveDezezazudNs::SafeObjectLock;
using Code = HierarchicalConfigurator::Code;

class SessionRig {
public:
    bool SetUp(const std::string& defaults = storagetest::SimulatedDefaults()) {
        if (!job.SetUp(defaults)) {
            return false;
        }
        Supervisor& s = *job.supervisor;
        s.jobStorage = job.storage;
        s.runningState = SharedPtr<IDeviceState>(job.storage->runningState);
        web = MakeShared<runtimetest::FakeWebServer>();
        if (!web || !web->Start()) {
            return false;
        }
        s.webServer = web;
        return Switch(s.runningState);
    }

    void TearDown() {
        if (job.supervisor) {
            // Parked on a state that needs nothing, so that the Supervisor
            // holds nothing of the store when it goes.
            (void)Switch(MakeShared<HMIDeviceState>());
            job.supervisor->webServer.Reset();
            job.supervisor->runningState.Reset();
            job.supervisor->jobStorage.Reset();
        }
        job.TearDown();
    }

    // A state switch on behalf of a token of the test's own.
    bool Switch(const SharedPtr<IDeviceState>& next) {
        const SharedPtr<OwnerToken> token = MakeShared<OwnerToken>();
        SharedPtr<IDeviceState> previous;
        return job.supervisor->SwitchCurrentState(next, previous, token);
    }

    // A built client; a web client has a Client-GUID.
    SharedPtr<ConfigurationInterface> Client(const char* clientId = nullptr) {
        ConfigurationInterface::Options options;
        if (clientId != nullptr) {
            options.clientId = clientId;
        }
        SharedPtr<ConfigurationInterface> client =
            MakeShared<ConfigurationInterface>(options, SharedPtr<VivedOzuzoveDezezazudNs::WaitToken>());
        if (client) {
            client->Build(job.supervisor);
        }
        return client;
    }

    bool RunningIsCurrent() {
        return job.supervisor->GetCurrentState().Get() == job.supervisor->runningState.Get();
    }
    bool IsCurrent(ConfigurationInterface& client) {
        return job.supervisor->GetCurrentState().Get() == client.GetDeviceState().Get();
    }
    // Nobody owns the Supervisor or the store.
    bool DeviceFree() { return !job.supervisor->GetOwner() && !job.storage->GetOwner(); }
    RunningDeviceState& Running() { return job.State(); }

    modestest::JobRig job;
    SharedPtr<runtimetest::FakeWebServer> web;
};

// The driver's calls: the lock around StartSession and before EndSession
// and CancelSession, and the owner termination after the reply.
inline int32_t StartSession(ConfigurationInterface& client) {
    SafeObjectLock lock(client);
    return client.StartSession();
}
inline int32_t EndSession(ConfigurationInterface& client) {
    EndSessionContext context;
    client.Lock();
    const int32_t code = client.EndSession(context);
    client.ExecuteOwnerTermination(code, context);
    return code;
}
inline int32_t CancelSession(ConfigurationInterface& client) {
    client.Lock();
    return client.CancelSession();
}
template <class F>
auto Locked(ConfigurationInterface& client, F f) {
    SafeObjectLock lock(client);
    return f();
}

// A cancellable item that stops at once and counts its cancellations.
enum class FakeItemState : int32_t { Running = 0, Cancelled = 1 };
inline constexpr PromiseStateCodes FakeItemCodes{
    .final = PromiseStateCodes::Of(FakeItemState::Cancelled),
    .cancellationRequested = PromiseStateCodes::Of(FakeItemState::Cancelled),
};
class FakeItem final
    : public VivedOzuzoveDezezazudNs::CancellableStatePromise<FakeItemState, FakeItemCodes> {
public:
    ~FakeItem() override {
        if (IsInstanced()) {
            DisposeForDestruction();
        }
    }
    bool TryCancel() override {
        ++cancels;
        state = FakeItemState::Cancelled;
        return true;
    }
    std::atomic<int> cancels{0};
};

// A mode whose containers the test raises.
class FakeMode final : public SafeObject, public virtual IOperativeMode {
public:
    bool IsStarted() override {
        SafeObjectLock lock(*this);
        return started;
    }
    bool Start() override {
        SafeObjectLock lock(*this);
        started = true;
        return true;
    }
    bool Stop() override {
        SafeObjectLock lock(*this);
        started = false;
        return true;
    }
    void Raise(const SharedPtr<IContainer>& container) { ImageContainerCreated.Invoke(*this, container); }

private:
    bool started = false;
};

// A container of a fake mode that collects the sharing agents of its buffer.
class FakeContainer final : public SafeObject, public IContainer, public IContainer::AgentIterator {
public:
    FakeContainer(IOperativeMode& owner, uint64_t number) noexcept : mode(owner), id(number) {}
    uint64_t GetId() override { return id; }
    IOperativeMode& GetOperativeMode() override { return mode; }
    Status GetStatus() override {
        Status status;
        status.triggerTimestamp = 100 + id;
        return status;
    }
    void Put(const SharingAgentPtr& agent) override { agents.push_back(agent); }

    // The image arrives: a 4 x 3 image of the value id.
    void Acquire() {
        pixels.assign(12, static_cast<uint8_t>(id));
        VivedOzuzoveDezezazudNs::ImageGeometry geometry;
        geometry.lineLength = 4;
        geometry.lines = 3;
        const AcquisitionImagePtr image = MakeShared<AcquisitionImageHandler>(
            geometry, pixels.data(), SharedPtr<AcquisitionImageBuffer>(), AcquisitionConfiguration{});
        ImageAcquired.Invoke(*this, image, Point2D{1, 2}, Point2D{30, 40}, Index2D{3, 4}, *this);
    }
    void Fail() { AcquisitionFailed.Invoke(*this); }

    // The buffer is back: every agent taken is final.
    bool BufferBack() {
        for (const SharingAgentPtr& agent : agents) {
            SafeObjectLock lock(*agent);
            if (!agent->IsInFinalState()) {
                return false;
            }
        }
        return true;
    }

    std::vector<SharingAgentPtr> agents;

private:
    IOperativeMode& mode;
    const uint64_t id;
    std::vector<uint8_t> pixels;
};

}  // namespace configtest
