// The environment-change handshake. Its lock guards the state only: every
// wait is made after releasing it, on a promise that the other side
// resolves, with the panel's token so that a stop ends it.
#include "CrossThreadSynchronizer.hpp"

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::WaitToken;

CrossThreadSynchronizer::CrossThreadSynchronizer(
    const SharedPtr<VivedOzuzoveDezezazudNs::WaitTokenSource>& panelSource)
    : parent(panelSource), waitTokenSource(panelSource.Get()) {}

CrossThreadSynchronizer::~CrossThreadSynchronizer() {
    waitTokenSource.Dispose();
}

int32_t CrossThreadSynchronizer::State() {
    SafeObjectLock lock(*this);
    return synchronizerState;
}

void CrossThreadSynchronizer::RequestAndWaitForAcknowledge(WaitToken* panelToken) {
    {
        SafeObjectLock lock(*this);
        if (synchronizerState != Idle) {
            return;
        }
    }
    // Ends the thread's display wait; a token that had fired already (the
    // panel stopping) changes nothing.
    (void)waitTokenSource.Cancel();
    (void)acknowledged.Wait(-1, panelToken);
}

bool CrossThreadSynchronizer::Advance(int32_t from, int32_t to) {
    SafeObjectLock lock(*this);
    if (synchronizerState != from) {
        return false;
    }
    synchronizerState = to;
    return true;
}

void CrossThreadSynchronizer::Acknowledge() {
    // Posted after the lock is released.
    if (Advance(Idle, Acknowledged)) {
        (void)acknowledged.MarkResolved(Acknowledged);
    }
}

void CrossThreadSynchronizer::AcknowledgeAndWaitForFinish(WaitToken* panelToken) {
    Acknowledge();
    (void)finished.Wait(-1, panelToken);
}

void CrossThreadSynchronizer::Finish() {
    if (Advance(Acknowledged, Finished)) {
        (void)finished.MarkResolved(Finished);
    }
}

}  // namespace ORK710_NS
