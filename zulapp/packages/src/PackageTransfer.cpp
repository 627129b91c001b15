/*
 * Holds the life cycle that package uploads and downloads share, from claiming the supervisor's
 * package slot to giving it back. Register takes the slot and the references to supervisor and
 * pool, Cancel and Finish change the state and notify, and ReleasePackageSlot returns what
 * Register took.
 */
#include "PackageTransfer.hpp"

#include "PackageWorkItems.hpp"
#include "Supervisor.hpp"

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::CancellablePromiseBase;
using VivedOzuzoveDezezazudNs::PromiseCancelResult;

// Stays true from the request until after the cancellation has completed, so it does not tell
// whether work is still winding down.
template <class States>
bool PackageTransfer<States>::IsCancellationRequested() const {
    return state == States::CancellationPending || state == States::Cancelled;
}

template <class States>
bool PackageTransfer<States>::IsInFinalState() const {
    return state == States::Completed || state == States::Failed || state == States::Cancelled;
}

template <class States>
bool PackageTransfer<States>::IsStarted() const {
    return state != States::NotStarted;
}

template <class States>
void PackageTransfer<States>::GetState(State& out) {
    out = state;
}

// Works once per object, as it requires NotStarted. Claiming the slot is the last step that can
// fail, so a refusal leaves no member changed and nothing to undo.
template <class States>
bool PackageTransfer<States>::Register(Supervisor& owner, const SharedPtr<ThreadPool>& pool) {
    SafeObjectLock lock(*this);
    if (state != States::NotStarted || !pool) {
        return false;
    }
    SharedPtr<Supervisor> held = SharedPtr<Supervisor>::FromObject(&owner);
    SharedPtr<CancellablePromiseBase> self = SharedPtr<CancellablePromiseBase>::FromObject(this);
    if (!held || !self || !owner.ClaimPackageSlot(self)) {
        return false;
    }
    supervisor = std::move(held);
    threadPool = pool;
    state = States::Preparing;
    return true;
}

template <class States>
PromiseCancelResult PackageTransfer<States>::Cancel() {
    this->Lock();
    this->LockState();
    const PromiseCancelResult result = this->CancelLocked();
    if (result == PromiseCancelResult::Cancelled) {
        // Publishes the state change, releases the lock and settles.
        this->Notify();
        return result;
    }
    // With any other result there is no cancellation to publish, so the state lock is released
    // here and not by Notify.
    this->UnlockState();
    UnlockAndSettle();
    return result;
}

// Cleans up before notifying, so that whoever is notified finds the final state and the clean-up
// done. As in Cancel, Notify is entered with the state lock held and releases it.
template <class States>
void PackageTransfer<States>::Finish(State finalState) {
    state = finalState;
    CleanUp();
    this->LockState();
    this->Notify();
}

template <class States>
void PackageTransfer<States>::ReleasePackageSlot(SharedPtr<Supervisor>& heldSupervisor,
                                                 SharedPtr<ThreadPool>& heldPool) {
    if (supervisor) {
        // The slot's reference may be the last one: it is released on the
        // finalization thread, never inside this object's own step.
        SharedPtr<CancellablePromiseBase> slot = supervisor->ReleasePackageSlot(this);
        if (slot) {
            (void)supervisor->PushFinalization(slot);
        }
    }
    // The references go to the caller, who decides when they are dropped. This comes last because
    // giving back the slot still needs the supervisor.
    heldSupervisor = std::move(supervisor);
    heldPool = std::move(threadPool);
}

// A failure is reported only once nothing is running. With 3 listed, 2 transferred and 1 failed,
// the answer is Failed; with 1 transferred, 1 failed and 1 still running it is On. An empty list
// counts as all transferred at once.
template <class States>
typename PackageTransfer<States>::AfterCapsule PackageTransfer<States>::NextAfterCapsule(uint64_t listed) const {
    if (transferredCount == listed) {
        return AfterCapsule::AllTransferred;
    }
    return runningCount == 0 && failedCount != 0 ? AfterCapsule::Failed : AfterCapsule::On;
}

// The member bodies are in this source file, so each state type used elsewhere needs its
// instantiation here to link.
template class PackageTransfer<UploadPackageState>;
template class PackageTransfer<DownloadPackageState>;

}  // namespace ORK710_NS
