// Pulse container: the first and second edge of one pulse as promises.
#include "PulseContainer.hpp"

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::SafeObjectLock;

PulseContainer::EdgePromise::~EdgePromise() {
    if (IsInstanced()) {
        DisposeForDestruction();
    }
}

PulseEdgeState::scope PulseContainer::EdgePromise::ReadState() const {
    SafeObjectLock lock(*this);
    return bound ? PulseEdgeState::Bound : PulseEdgeState::Unbound;
}

void PulseContainer::EdgePromise::Bind() {
    SafeObjectLock lock(*this);
    bound = true;
}

void PulseContainer::EdgePromise::Settle(bool notify) {
    SafeObjectLock lock(*this);
    if (final) {
        return;
    }
    final = true;
    if (notify) {
        LockState();
        lock.PassOn();
        Notify();
    }
}

PulseContainer::PulseContainer() noexcept = default;

PulseContainer::~PulseContainer() {
    (void)Cancel();
    // A transition the input may still be handing to edgeEvent ends before
    // the container goes (it finds the container cancelled).
    if (input) {
        input->WaitForTransitions();
    }
}

bool PulseContainer::Start(const SharedPtr<Input>& source) {
    SafeObjectLock lock(*this);
    if (input || phase != 0 || cancelled || !source) {
        return false;
    }
    input = source;
    input->SubscribeTransitions(edgeEventDelegate, 3u);
    firstEdge.Bind();
    secondEdge.Bind();
    return true;
}

void PulseContainer::Unsubscribe() {
    input->UnsubscribeTransitions(edgeEventDelegate, 3u);
}

void PulseContainer::edgeEvent(Input& /*source*/, TransitionTypeEnum kind, unsigned long /*timestamp*/) {
    // The whole handler under the container's lock: the notifications run
    // with it held (a subscriber on this thread may take it again).
    SafeObjectLock lock(*this);
    if (cancelled || !input) {
        return;
    }
    const TransitionTypeEnum secondEdgeKind = static_cast<TransitionTypeEnum>(~firstEdgeKind & 3u);
    if (phase == 0 && kind == firstEdgeKind) {
        phase = 1;
        firstEdge.Settle(true);
    } else if (phase == 1 && kind == secondEdgeKind) {
        phase = 2;
        Unsubscribe();
        secondEdge.Settle(true);
    }
}

int PulseContainer::Cancel() {
    SafeObjectLock lock(*this);
    if (cancelled || phase == 2) {
        return 3;
    }
    const bool wasStarted = static_cast<bool>(input);
    if (wasStarted) {
        Unsubscribe();
    }
    cancelled = true;
    const uint64_t seen = phase;
    lock.Unlock();
    // A container never started only marks both edges final.
    if (seen == 0) {
        firstEdge.Settle(wasStarted);
    }
    secondEdge.Settle(wasStarted);
    return 3;
}

}  // namespace ORK710_NS
