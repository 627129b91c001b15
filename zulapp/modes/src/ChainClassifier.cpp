/*
 * Classifies camera images on a thread pool with a fixed stock of contexts that Prepare builds and
 * the runs borrow. Start takes one window and a set of thread contexts, lists the run and starts
 * its work item; the item's final state then returns the contexts and reports the label to the
 * image's container. An ended run stays listed with an empty container until the next Start or the
 * destructor releases it. The classifier's lock guards the free lists, the run list and each run's
 * container, and is let go before a container is called.
 */
#include "ChainClassifier.hpp"

#include <algorithm>

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::PromiseBase;
using VivedOzuzoveDezezazudNs::PromiseCancelResult;
using VivedOzuzoveDezezazudNs::SafeObjectLock;

ChainClassifier::ChainClassifier(const SharedPtr<ClassificationChain>& boundChain,
                                 const SharedPtr<ThreadPool>& processing)
    : chain(boundChain), pool(processing) {}

ChainClassifier::~ChainClassifier() {
    std::vector<SharedPtr<Run>> left;
    {
        // The list is taken out under the lock but waited for without it: Finished needs this lock
        // to give its contexts back, so waiting while holding it would never end.
        SafeObjectLock lock(*this);
        left.swap(runs);
    }
    for (const SharedPtr<Run>& run : left) {
        (void)run->item->Wait();
        run->item->ReleaseRun();
    }
}

bool ChainClassifier::Prepare() {
    if (!chain || !chain->model) {
        RaiseConditionViolation("chain != NULL", "RunningOperativeMode", __LINE__);
    }
    SafeObjectLock lock(*this);
    freeWindows.clear();
    freeThreads.clear();
    for (uint32_t i = 0; i < Windows; ++i) {
        SharedPtr<InferenceContext> window = MakeShared<InferenceContext>(*chain->model);
        SharedPtr<PerThreadInferenceContext> a = MakeShared<PerThreadInferenceContext>(*chain->model);
        SharedPtr<PerThreadInferenceContext> b = MakeShared<PerThreadInferenceContext>(*chain->model);
        // All or nothing: one invalid context empties both free lists, so a later Start finds no
        // window and returns false.
        if (!window || !window->IsValid() || !a || !a->IsValid() || !b || !b->IsValid()) {
            freeWindows.clear();
            freeThreads.clear();
            return false;
        }
        PerThreadInferenceContext::Pair(*a, *b);
        freeWindows.push_back(window);
        freeThreads.push_back(a);
        freeThreads.push_back(b);
    }
    // The partitions depend on the window origin, so they are built from the one last set, even if
    // that was before Prepare.
    partitions.clear();
    CreateThreadContexts(*chain->model, Threads, windowOrigin, partitions);
    return true;
}

void ChainClassifier::SetWindowOrigin(Point2D origin) {
    SafeObjectLock lock(*this);
    windowOrigin = origin;
    if (chain && chain->model) {
        partitions.clear();
        CreateThreadContexts(*chain->model, Threads, windowOrigin, partitions);
    }
}

// Releases the runs that have ended, recognised by their empty container. Finished leaves this to
// a later Start because the run holds the very handler that is executing. ReleaseRun is called
// after the lock is dropped.
void ChainClassifier::sweep() {
    std::vector<SharedPtr<Run>> ended;
    {
        SafeObjectLock lock(*this);
        for (auto it = runs.begin(); it != runs.end();) {
            if (!(*it)->container) {
                ended.push_back(*it);
                it = runs.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const SharedPtr<Run>& run : ended) {
        run->item->ReleaseRun();
    }
}

bool ChainClassifier::Start(const SharedPtr<MinDelayImageContainer>& container, const AcquisitionImagePtr& image) {
    sweep();
    SharedPtr<Run> run = MakeShared<Run>(*this);
    SharedPtr<ParallelClassificationWorkItem> item = MakeShared<ParallelClassificationWorkItem>();
    if (!run || !item) {
        return false;
    }
    {
        // Checking and taking happen under one lock, so two callers cannot get the same window.
        // Both lists are checked before either is touched, so a refusal leaves them unchanged.
        SafeObjectLock lock(*this);
        // Two classifications at a time: a third image finds no window.
        if (freeWindows.empty() || freeThreads.size() < Threads) {
            return false;
        }
        run->window = freeWindows.front();
        freeWindows.pop_front();
        for (auto& thread : run->threads) {
            thread = freeThreads.front();
            freeThreads.pop_front();
        }
        run->item = item;
        run->container = container;
        runs.push_back(run);
    }
    // Subscribed before the start, since a pool thread may finish the item before TryStart
    // returns.
    item->finalStateDelegate.Subscribe(run->finished);
    item->gaussianComputedSyncPoint.finalStateDelegate.Subscribe(run->imageRead);
    uint64_t enqueued = 0;
    if (item->TryStart(chain, container->GetProfilingRecord(), run->window, run->threads, Threads, partitions.data(),
                       static_cast<uint32_t>(partitions.size()), image, pool, enqueued)) {
        return true;
    }
    item->finalStateDelegate.Unsubscribe(run->finished);
    item->gaussianComputedSyncPoint.finalStateDelegate.Unsubscribe(run->imageRead);
    SafeObjectLock lock(*this);
    giveBack(*run);
    run->container.Reset();
    // A run that never started never ends: it leaves the list at once, or the
    // destructor would wait for it for ever.
    runs.erase(std::find_if(runs.begin(), runs.end(),
                            [&](const SharedPtr<Run>& listed) { return listed.Get() == run.Get(); }));
    return false;
}

// The caller holds the classifier's lock. Each handle is emptied as it is returned, so a second
// call for the same run adds nothing twice.
void ChainClassifier::giveBack(Run& run) {
    if (run.window) {
        freeWindows.push_back(run.window);
        run.window.Reset();
    }
    for (auto& thread : run.threads) {
        if (thread) {
            freeThreads.push_back(thread);
            thread.Reset();
        }
    }
}

void ChainClassifier::Run::Finished(PromiseBase& /*promise*/) {
    const ClassificationTimes times = item->GetProcessingTimes();
    const uint32_t label = item->ReadResult();
    SharedPtr<MinDelayImageContainer> owner;
    {
        SafeObjectLock lock(classifier);
        classifier.giveBack(*this);
        // Emptying the container marks the run as ended for sweep. The report itself waits until
        // the lock is released: Cancel takes this lock while its caller holds the container's, and
        // calling the container from inside would risk the opposite order.
        owner = static_cast<SharedPtr<MinDelayImageContainer>&&>(container);
        container.Reset();
    }
    if (!owner) {
        return;
    }
    using End = MinDelayImageContainer::ClassificationEnd;
    // Any state other than Completed or Discarded is reported as Cancelled.
    const End end = times.state == ClassificationWorkItemState::Completed   ? End::Completed
                    : times.state == ClassificationWorkItemState::Discarded ? End::Discarded
                                                                            : End::Cancelled;
    owner->ClassificationFinished(end, label, times.startTime, times.endTime);
}

void ChainClassifier::Run::ImageRead(PromiseBase& /*promise*/) {
    SharedPtr<MinDelayImageContainer> owner;
    {
        SafeObjectLock lock(classifier);
        // Empty once the run has finished or been cancelled; then nothing is reported.
        owner = container;
    }
    if (owner) {
        owner->ImageUsed();
    }
}

// True means the run was withdrawn and Finished will not report it. False means that no run holds
// this container, or that the item could no longer be cancelled and its end is still reported
// through Finished.
bool ChainClassifier::Cancel(MinDelayImageContainer& container) {
    SharedPtr<Run> run;
    {
        SafeObjectLock lock(*this);
        for (const SharedPtr<Run>& r : runs) {
            if (r->container.Get() == &container) {
                run = r;
            }
        }
    }
    if (!run) {
        return false;
    }
    // Withdrawn before it ran: the caller, which holds the container's lock,
    // gets the image back itself, so the report is not made.
    ParallelClassificationWorkItem& item = *run->item;
    // The caller holds the container's lock, which ImageUsed would take if a
    // cancellation resolved the smoothing stage on this thread; a run that
    // goes on gives its image back at its end instead.
    item.gaussianComputedSyncPoint.finalStateDelegate.Unsubscribe(run->imageRead);
    SafeObjectLock itemLock(item);
    item.LockState();
    if (item.CancelLocked() != PromiseCancelResult::Cancelled) {
        item.UnlockState();
        return false;
    }
    // With Finished unsubscribed before the hand-off, nobody else returns the contexts, so it is
    // done here.
    item.finalStateDelegate.Unsubscribe(run->finished);
    {
        SafeObjectLock lock(*this);
        giveBack(*run);
        run->container.Reset();
    }
    itemLock.PassOn();
    item.Notify();
    return true;
}

// A momentary count: another thread may start or end a run as soon as the lock is released.
size_t ChainClassifier::FreeWindows() {
    SafeObjectLock lock(*this);
    return freeWindows.size();
}

size_t ChainClassifier::FreeThreadContexts() {
    SafeObjectLock lock(*this);
    return freeThreads.size();
}

}  // namespace ORK710_NS
