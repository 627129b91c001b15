#include "Buffer.hpp"

#include <vector>

#include "OneShotOperativeMode.hpp"

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::GetMostDerivedObject;
using VivedOzuzoveDezezazudNs::PromiseBase;
using VivedOzuzoveDezezazudNs::PromiseCancelResult;
using VivedOzuzoveDezezazudNs::SafeObjectLock;

Buffer::Buffer(const SharedPtr<AcquisitionImageBuffer>& memory) noexcept : image(memory) {}

Buffer::~Buffer() {
    std::vector<SharingAgentPtr> pending;
    {
        SafeObjectLock lock(*this);
        pending.assign(agents.begin(), agents.end());
    }
    // An agent whose final state is being handed off may be calling into
    // this buffer: the withdrawal returns once that call is over.
    for (const SharingAgentPtr& agent : pending) {
        (void)agent->UnsubscribeFinalState(agentHandler);
    }
    BufferReleased.Clear();
    image.Reset();
    agents.clear();
}

bool Buffer::TryRecycle(uint64_t timestamp) {
    SafeObjectLock lock(*this);
    if (state.refCount != 0 || !agents.empty()) {
        return false;
    }
    std::deque<SharingAgentPtr>().swap(agents);
    state.acquisitionTimestamp = timestamp;
    state.refCount = 1;
    return true;
}

bool Buffer::TryAcquire(bool force, uint64_t timestamp) {
    SafeObjectLock lock(*this);
    if (state.refCount != 0) {
        return false;
    }
    if (!agents.empty() && !force) {
        return false;
    }
    size_t cancelled = 0;
    for (const SharingAgentPtr& agent : agents) {
        SafeObjectLock agentLock(*agent);
        agent->LockState();
        const PromiseCancelResult answer = agent->CancelLocked();
        if (answer != PromiseCancelResult::Cancelled) {
            agent->UnlockState();
            agentLock.Unlock();
            // The agents cancelled so far are final and no longer report to
            // this buffer: they leave it now, or it would wait for them forever.
            agents.erase(agents.begin(), agents.begin() + static_cast<std::ptrdiff_t>(cancelled));
            return false;
        }
        agent->finalStateDelegate.Unsubscribe(agentHandler);
        // The hand-off releases the agent's lock.
        agentLock.PassOn();
        agent->Notify();
        ++cancelled;
    }
    std::deque<SharingAgentPtr>().swap(agents);
    state.acquisitionTimestamp = timestamp;
    state.refCount = 1;
    return true;
}

void Buffer::Release() {
    SafeObject::Lock();
    if (state.refCount == 0) {
        RaiseConditionViolation("state.refCount > 0", OneShotModeModule, __LINE__);
    }
    --state.refCount;
    if (state.refCount != 0) {
        SafeObject::Unlock();
        return;
    }
    UnlockAndNotify();
}

void Buffer::UnlockAndNotify() {
    const bool released = state.refCount == 0 && agents.empty();
    if (state.refCount == 0) {
        state.acquisitionTimestamp = UINT64_MAX;
    }
    SafeObject::Unlock();
    if (released) {
        BufferReleased.Invoke(*this);
    }
}

void Buffer::addSharingAgent(const SharingAgentPtr& agent) {
    if (!agent) {
        return;
    }
    SafeObjectLock agentLock(*agent);
    agent->LockState();
    const bool final = agent->IsInFinalState();
    if (!final) {
        agent->finalStateDelegate.Subscribe(agentHandler);
    }
    agent->UnlockState();
    agentLock.Unlock();
    if (!final) {
        agents.push_back(agent);
    }
}

void Buffer::agentSharingInFinalState(PromiseBase& agent) {
    // The buffer stays for the whole call. When its destruction has begun,
    // the agent is still queued, and the destructor waits for this call.
    SharedPtr<Buffer> self = SharedPtr<Buffer>::FromObject(this);
    if (!self) {
        return;
    }
    SafeObject::Lock();
    const void* finished = GetMostDerivedObject(&agent);
    for (auto it = agents.begin(); it != agents.end(); ++it) {
        if (GetMostDerivedObject(it->Get()) == finished) {
            agents.erase(it);
            UnlockAndNotify();
            return;
        }
    }
    // Not one of ours any more: the buffer's state did not change.
    SafeObject::Unlock();
}

Buffer::State Buffer::ReadState() const {
    SafeObjectLock lock(*this);
    return state;
}

int Buffer::PendingAgentCount() const {
    SafeObjectLock lock(*this);
    return static_cast<int>(agents.size());
}

}  // namespace ORK710_NS
