// The environment-change handshake between the job store's thread and the
// front-panel thread, one per environment generation: the store's changing
// handler wakes the thread and waits until it has given back the remote
// inputs (state 1, acknowledged); the changed handler, once the new
// environment is in place, lets the thread go on (state 2, finished). Both
// waits end when the front panel stops, through the linked wait token.
#pragma once

#include <cstdint>

#include "ZIDUD.Promise.hpp"
#include "ZIDUD.SmartPtr.hpp"
#include "ZIDUD.WaitToken.hpp"

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::SafeObjectLock;
using VivedOzuzoveDezezazudNs::SharedPtr;

class CrossThreadSynchronizer : public VivedOzuzoveDezezazudNs::SafeObject {
public:
    enum : int32_t { Idle = 0, Acknowledged = 1, Finished = 2 };

    // The token is linked under the panel's source: fired when that one is,
    // and fired from the start when that one has fired already.
    explicit CrossThreadSynchronizer(const SharedPtr<VivedOzuzoveDezezazudNs::WaitTokenSource>& panelSource);
    ~CrossThreadSynchronizer() override;
    CrossThreadSynchronizer(const CrossThreadSynchronizer&) = delete;
    CrossThreadSynchronizer& operator=(const CrossThreadSynchronizer&) = delete;

    // The token of the thread's display wait.
    VivedOzuzoveDezezazudNs::WaitToken& Token() { return waitTokenSource; }
    int32_t State();

    // The store's side, before the change: wakes the thread's display wait
    // (while idle) and waits for its acknowledgement unless it came already.
    void RequestAndWaitForAcknowledge(VivedOzuzoveDezezazudNs::WaitToken* panelToken);
    // The thread's side, its remote inputs given back: acknowledges, then
    // waits until the change has finished (or the panel stops).
    void AcknowledgeAndWaitForFinish(VivedOzuzoveDezezazudNs::WaitToken* panelToken);
    // The thread's side when it ends while the panel is still started: no
    // store waits for it any more.
    void Acknowledge();
    // The store's side, after the change.
    void Finish();

private:
    // Moves the state from one value to the next; false when it was not there.
    bool Advance(int32_t from, int32_t to);

    // Keeps the parent alive as long as the link under it.
    SharedPtr<VivedOzuzoveDezezazudNs::WaitTokenSource> parent;
    VivedOzuzoveDezezazudNs::WaitTokenSource waitTokenSource;
    int32_t synchronizerState ZIDUD_GUARDED_BY(this) = Idle;
    VivedOzuzoveDezezazudNs::PromiseSource<int32_t> acknowledged{true};
    VivedOzuzoveDezezazudNs::PromiseSource<int32_t> finished{true};
};

}  // namespace ORK710_NS
