// What the package upload and the package download share: the state value
// with its promise queries, the registration in the Supervisor's package slot
// (one transfer at a time in the device) and its release at a final state,
// cancellation through the work item's own step, and the capsule counters
// that decide where a transfer goes when a capsule stage ends. States is
// UploadPackageState or DownloadPackageState; both are instantiated once, in
// PackageTransfer.cpp.
#pragma once

#include <cstdint>

#include "ThreadPool.hpp"
#include "ZIDUD.CancellablePromise.hpp"

namespace ORK710_NS {

class Supervisor;

template <class States>
class PackageTransfer : public VivedOzuzoveDezezazudNs::CancellablePromise<typename States::scope> {
public:
    using State = typename States::scope;

    // Only once, in NotStarted, with a Supervisor made shared and a pool:
    // claims the Supervisor's package slot (false while another transfer
    // holds it) and makes the work item Preparing. Holds the lock throughout.
    bool Register(Supervisor& owner, const SharedPtr<ThreadPool>& pool);

    // CancelLocked under the lock; when the work item is now cancelled the
    // state change is published. Either way the stage sources the step
    // ended are settled with the lock released. (Cancel through the base
    // class works the same, but while stages still run it settles those
    // sources only when the next stage ends.)
    VivedOzuzoveDezezazudNs::PromiseCancelResult Cancel();

    // The promise part: the state, under the work item's lock.
    bool IsCancellationRequested() const override ZIDUD_REQUIRES(this);
    bool IsInFinalState() const override ZIDUD_REQUIRES(this);
    bool IsStarted() const override ZIDUD_REQUIRES(this);
    void GetState(State& out) override ZIDUD_REQUIRES(this);

    // The Supervisor from registration until the work item is final.
    Supervisor* GetSupervisor() const noexcept { return supervisor.Get(); }

protected:
    PackageTransfer() noexcept = default;
    ~PackageTransfer() override = default;

    // Lock held: the final state, the clean-up, then Notify publishes the
    // change and releases the lock.
    void Finish(State finalState) ZIDUD_RELEASE(this);
    // Lock held: what the transfer drops at its final state; it ends with
    // ReleasePackageSlot.
    virtual void CleanUp() ZIDUD_REQUIRES(this) = 0;
    // Lock held, released on return; then settles what the step ended.
    virtual void UnlockAndSettle() ZIDUD_RELEASE(this) = 0;
    // Lock held: empties the Supervisor's package slot (its reference is
    // released on the finalization thread) and hands the Supervisor and the
    // pool over, to be let go of once the lock is released: dropping either
    // may stop threads that wait for this lock.
    void ReleasePackageSlot(SharedPtr<Supervisor>& heldSupervisor, SharedPtr<ThreadPool>& heldPool)
        ZIDUD_REQUIRES(this);

    // Where the transfer goes once a capsule stage has ended and the
    // counters are up to date: every listed capsule transferred; one failed
    // and none runs any more (the package fails, even if some capsules were
    // never started); or on.
    enum class AfterCapsule { AllTransferred, Failed, On };
    AfterCapsule NextAfterCapsule(uint64_t listed) const ZIDUD_REQUIRES(this);

    SharedPtr<Supervisor> supervisor;
    SharedPtr<ThreadPool> threadPool;
    State state ZIDUD_GUARDED_BY(this) = States::NotStarted;
    uint64_t transferredCount ZIDUD_GUARDED_BY(this) = 0;
    uint64_t failedCount ZIDUD_GUARDED_BY(this) = 0;
    uint64_t runningCount ZIDUD_GUARDED_BY(this) = 0;
};

}  // namespace ORK710_NS
