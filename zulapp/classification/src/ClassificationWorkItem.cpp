// The classification work items: arming, cancelling, releasing and timing a
// run, and the staged run itself on the pool's threads.
#include "ClassificationWorkItem.hpp"

#include <algorithm>
#include <cstring>

#include "LogPrint.h"
#include "SvmKernels.hpp"
#include "TimerBio.h"
#include "ZIDUD.WaitCheck.hpp"

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::ImageHandler;
using VivedOzuzoveDezezazudNs::PromiseCancelResult;
using VivedOzuzoveDezezazudNs::RawView;
using VivedOzuzoveDezezazudNs::SafeObjectLock;
using VivedOzuzoveDezezazudNs::SharedPtr;

namespace classification_work_item {
namespace {

constexpr const char* ItemModule = "ClassificationChainWorkItem";

// A hint to the processor inside a spin loop. On other platforms it compiles to nothing and the
// loop simply spins.
inline void CpuRelax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#endif
}

// The window memory fits the chain's model.
bool WindowFits(const ClassificationChain& chain, const InferenceContext& window) {
    // Dereferences the model, so callers must test chain and model first, as both TryStart methods
    // do earlier in the same condition. The padded image must match exactly: a model of 24 by 24
    // cells needs 26 by 26.
    const ModelParameters& model = *chain.model;
    return window.IsValid() && window.supportVectorCount == static_cast<int32_t>(chain.supportVectorCount) &&
           window.paddedImage->GetLines() == static_cast<int64_t>(model.cellRows + 2) &&
           window.paddedImage->GetLineLength() == static_cast<int64_t>(model.cellColumns + 2);
}

// Checks that the whole source area lies inside the image, since the stages read it by position.
// An origin row of 100 with 30 rows needs at least 130 lines.
bool SourceFits(const SharedPtr<ImageHandler>& image, RowColumn origin, RowColumn size) {
    RawView view;
    if (image) {
        ImageHandler::GetRawView(view, *image);
    }
    return view.firstPixel != nullptr && origin.row + size.row <= static_cast<uint64_t>(view.lines) &&
           origin.column + size.column <= static_cast<uint64_t>(view.lineLength);
}

// Empty bins of a ratio-kernel model hold 1e-12, as in its support vectors.
float EmptyBin(const ClassificationChain& chain) {
    return chain.kernelType == static_cast<int32_t>(KernelType::Ratio) ? RatioEmptyBin : 0.0f;
}

}  // namespace
}  // namespace classification_work_item

// ---- common part ----

ClassificationWorkItem::~ClassificationWorkItem() = default;

ClassificationWorkItem::State ClassificationWorkItem::ReadState() {
    SafeObjectLock lock(*this);
    return state;
}

unsigned int ClassificationWorkItem::ReadResult() {
    SafeObjectLock lock(*this);
    return result;
}

// Drops only the chain, which in turn lets go of the model if this was its last user.
void ClassificationWorkItem::ReleaseRun() {
    SafeObjectLock lock(*this);
    chain = SharedPtr<ClassificationChain>();
}

// End time and state are both written before Notify, so a subscriber that reads them sees the
// final values.
void ClassificationWorkItem::Finish(State finalState) {
    SafeObjectLock lock(*this);
    LockState();
    endTime = TIMERBIO_GetTimeUs();
    state = finalState;
    // The hand-off releases the lock before any subscriber runs.
    lock.PassOn();
    Notify();
}

// The label is stored in both cases, so after a late cancel it can still be read; only the state
// tells the two apart. The result is written before the state that announces it.
void ClassificationWorkItem::Complete(unsigned int label) {
    SafeObjectLock lock(*this);
    LockState();
    result = label;
    endTime = TIMERBIO_GetTimeUs();
    // A decision reached after a cancel request is kept apart.
    state = state == State::Cancelling ? State::Discarded : State::Completed;
    lock.PassOn();
    Notify();
}

// Each sync point is to be resolved once per run. A refused resolution means the order of arrivals
// was broken, and is raised with the caller's condition text and number.
void ClassificationWorkItem::Resolve(SyncPoint& point, unsigned long value, const char* condition, int line) {
    if (!point.MarkResolved(value)) {
        RaiseConditionViolation(condition, classification_work_item::ItemModule, line);
    }
}

// Without a statistics queue this does nothing. The outcome of the append is ignored, so a
// statistic that is not taken does not disturb the run.
void ClassificationWorkItem::AppendStatistic(uint64_t value) {
    if (statistics) {
        (void)statistics->Append(static_cast<uint32_t>(value));
    }
}

// ---- parallel ----

// The per-thread items live as long as the work item (which carries one
// run): their locks are made here, so that arming a run makes nothing.
ParallelClassificationWorkItem::ParallelClassificationWorkItem() noexcept {
    // The items are constructed in raw storage inside the slots, which is why the destructor must
    // end them by hand. Each gate learns its slot number so that it can find the partner later.
    for (uint32_t i = 0; i < MaxThreads; ++i) {
        new (slots[i].item.bytes) PerThreadItem(&classifyTarget);
        slots[i].gate.Attach(*this, i);
    }
}

ParallelClassificationWorkItem::~ParallelClassificationWorkItem() {
    if (IsInstanced()) {
        DisposeForDestruction();
    }
    // The pool holds the items through this object's count: none is queued
    // or running once the last reference is gone.
    DestroyWorkItems(static_cast<uint32_t>(threadCount));
    // All slots are visited, not just the used ones, because the constructor made an item in each.
    // The stages go first, since they are torn down through the slots.
    for (Slot& slot : slots) {
        slot.item.Get()->~PerThreadItem();
    }
}

// Turns the run-time choices of direction and counting into template arguments, giving one of four
// stage variants. The three stages are constructed in the slot's own storage, and the slot keeps
// base-class pointers to them for running and for teardown.
void ParallelClassificationWorkItem::BuildStages(Slot& slot, const ThreadPartition& partition,
                                                 PerThreadInferenceContext& context, bool counting) {
    using namespace hidden_impl;
    // The counting filler keeps a row's point codes in the row buffer, which
    // the smoothing no longer needs once the pattern stage runs.
    auto* scratch = reinterpret_cast<uint8_t*>(context.rowBuffer);
    const ModelParameters& model = *chain->model;
    auto build = [&](auto reverse, auto countingTag) {
        constexpr bool R = decltype(reverse)::value;
        constexpr bool C = decltype(countingTag)::value;
        // The source area has four rows more than the smoothed one (R + 6 against R + 2), so the
        // cursor is placed two rows below the source origin.
        slot.gaussianContext = new (slot.gaussian) SeparableConvolutionContextImpl<Gaussian, C, R>(
            AbstractSeparableConvolutionContext<Gaussian>::BlockCursor(
                partition.gaussianCursor, static_cast<int64_t>(partition.sourceOrigin.row) + 2));
        slot.fillerContext = new (slot.filler)
            InferenceDataFillerImpl<C, R>(model, context.ownHistogram, partition.patternCursor, scratch, &slot.gate);
        slot.svmContext = new (slot.svm) SVMContextImpl<C, R>(partition.svmCursor);
    };
    // Direction 0 takes the forward variants and 1 the reversed ones; in a pair the two threads
    // work towards each other.
    if (partition.direction == 0) {
        counting ? build(std::false_type{}, std::true_type{}) : build(std::false_type{}, std::false_type{});
    } else if (partition.direction == 1) {
        counting ? build(std::true_type{}, std::true_type{}) : build(std::true_type{}, std::false_type{});
    } else {
        RaiseConditionViolation("", "ClassificationChainWorkItem", counting ? 626 : 596);
    }
    // Kept for ClassifyTarget, which derives the thread's own rows from it, and for the check at
    // teardown.
    slot.direction = partition.direction;
}

bool ParallelClassificationWorkItem::TryStart(const SharedPtr<ClassificationChain>& chain_,
                                              const SharedPtr<EventQueueWorkItem>& statistics_,
                                              const SharedPtr<InferenceContext>& inferenceContext,
                                              const SharedPtr<PerThreadInferenceContext>* perThreadContexts,
                                              uint32_t perThreadContextCount, const ThreadPartition* partitions,
                                              uint32_t partitionCount, const SharedPtr<ImageHandler>& image,
                                              const SharedPtr<ThreadPool>& pool, uint64_t& enqueueTime) {
    using namespace classification_work_item;
    // The lock is held to the end of the method. A worker may start and even finish early, but its
    // Finish or Complete has to wait until the start time has been stored.
    SafeObjectLock lock(*this);
    // The count must be even because threads work in pairs, slot i with slot i ^ 1; an odd one
    // would leave a thread waiting for a partner that does not exist. Chain and model are tested
    // before WindowFits dereferences them.
    if (state != State::Idle || partitionCount > MaxThreads || partitionCount == 0 || partitionCount % 2 != 0 || !chain_ || !chain_->model ||
        !pool || perThreadContextCount != partitionCount || !inferenceContext ||
        !WindowFits(*chain_, *inferenceContext)) {
        return false;
    }
    const ModelParameters& model = *chain_->model;
    for (uint32_t i = 0; i < partitionCount; ++i) {
        if (!perThreadContexts[i]) {
            RaiseConditionViolation("objInstanced() == true", ItemModule, __LINE__);
        }
        const PerThreadInferenceContext& c = *perThreadContexts[i];
        const ThreadPartition& p = partitions[i];
        // R and C are the model's cell counts. With 24 by 24 cells the source area is 30 by 30 and
        // the smoothed and pattern areas are 26 by 26.
        const uint64_t R = model.cellRows;
        const uint64_t C = model.cellColumns;
        // The records must be those of this model's window: the stages
        // would otherwise read or write outside the images.
        const bool recordFits = p.sourceSize.row == R + 6 && p.sourceSize.column == C + 6 &&
                                p.smoothedSize.row == R + 2 && p.smoothedSize.column == C + 2 &&
                                p.patternSize.row == R + 2 && p.patternSize.column == C + 2 &&
                                p.smoothedOrigin.row == 0 && p.smoothedOrigin.column == 0 &&
                                p.patternOrigin.row == 0 && p.patternOrigin.column == 0;
        // Every partition is checked before anything is changed, so a refusal here leaves the item
        // idle and the buffers untouched.
        if (!c.IsValid() || c.ownHistogram.count != model.featureCount || c.histogramSum.count != model.featureCount ||
            c.rowLength < C + 6 || !recordFits || !SourceFits(image, p.sourceOrigin, p.sourceSize)) {
            return false;
        }
    }
    if (chain != chain_) {
        chain = chain_;
    }
    statistics = statistics_;
    std::fill_n(inferenceContext->kernelValues, chain->supportVectorCount, 0.0f);

    // A statistics queue selects the counting variants of the stages; without one the plain
    // variants run.
    const bool counting = static_cast<bool>(statistics);
    const SharedPtr<ParallelClassificationWorkItem> self = SharedPtr<ParallelClassificationWorkItem>::FromObject(this);
    ThreadPoolWorkItem* items[MaxThreads] = {};
    for (uint32_t i = 0; i < partitionCount; ++i) {
        PerThreadInferenceContext& c = *perThreadContexts[i];
        // Only slot 0 starts from the empty-bin value. Scoring takes the histograms of both
        // partners together with a sum buffer, so seeding both would put 1e-12 into each bin
        // twice.
        const float initial = i == 0 ? EmptyBin(*chain) : 0.0f;
        std::fill_n(c.ownHistogram.data, c.ownHistogram.count, initial);
        std::fill_n(c.histogramSum.data, c.histogramSum.count, 0.0f);
        std::memset(c.rowBuffer, 0, c.rowLength * sizeof(uint16_t));
        Slot& slot = slots[i];
        BuildStages(slot, partitions[i], c, counting);
        slot.cancel.store(0, std::memory_order_relaxed);
        PerThreadItem* item = slot.item.Get();
        // The item's context holds references to the images and buffers, so they stay alive until
        // DestroyWorkItems clears it.
        item->context = ParallelContext{partitions[i], perThreadContexts[i], inferenceContext, image, partitionCount, i};
        // Marks the slot for teardown. DestroyWorkItems skips slots without this mark.
        slot.built = true;
        items[i] = item;
    }
    // Must be set before the items are queued, because resolving, cancelling and rescuing all read
    // it.
    threadCount = partitionCount;
    // Links slots 0 and 1, 2 and 3, and so on, at each of the three stages. This needs a loop of
    // its own, as both slots of a pair must be built first.
    for (uint32_t i = 0; i + 1 < partitionCount; i += 2) {
        Slot& a = slots[i];
        Slot& b = slots[i + 1];
        LinkPair(a.gaussianContext->Context(), b.gaussianContext->Context());
        LinkPair(a.fillerContext->Context(), b.fillerContext->Context());
        LinkPair(a.svmContext->Context(), b.svmContext->Context());
        PerThreadInferenceContext::Pair(*perThreadContexts[i], *perThreadContexts[i + 1]);
    }
    for (uint32_t i = 0; i < partitionCount; ++i) {
        PerThreadInferenceContext& c = *perThreadContexts[i];
        // Borrowed pointers to the stages in the slots: the per-thread context does not own them,
        // and they are valid only until DestroyWorkItems.
        c.gaussianContext = slots[i].gaussianContext;
        c.filler = slots[i].fillerContext;
        c.svmContext = slots[i].svmContext;
    }
    // Set before queuing, since a worker can pick up an item as soon as the pool has it.
    state = State::Running;
    if (!pool->EnqueueRange(items, items + partitionCount, self, enqueueTime)) {
        // Undoes the preparation when the pool refuses the items: the stages are destroyed, the
        // references dropped and the state is Idle again.
        state = State::Idle;
        DestroyWorkItems(partitionCount);
        threadCount = 0;
        chain = SharedPtr<ClassificationChain>();
        statistics = SharedPtr<EventQueueWorkItem>();
        return false;
    }
    // The pool filled in the time at which it queued the items, and the run is timed from there.
    startTime = enqueueTime;
    return true;
}

void ParallelClassificationWorkItem::DestroyWorkItems(uint32_t count) {
    for (uint32_t i = 0; i < count && i < MaxThreads; ++i) {
        Slot& slot = slots[i];
        // Makes the call repeatable: a second pass over the same slots finds nothing built and
        // does nothing.
        if (!slot.built) {
            continue;
        }
        if (slot.direction != 0 && slot.direction != 1) {
            RaiseConditionViolation("", classification_work_item::ItemModule, statistics ? 403 : 385);
        }
        // Lets go of the images and buffers. The item itself stays, because the constructor made
        // it for the life of the object.
        slot.item.Get()->context = ParallelContext{};
        // The storage belongs to the slot, so only the destructors are called and nothing is
        // freed.
        slot.gaussianContext->~AbstractSeparableConvolutionContext();
        slot.fillerContext->~AbstractInferenceDataFiller();
        slot.svmContext->~AbstractSVMContext();
        slot.gaussianContext = nullptr;
        slot.fillerContext = nullptr;
        slot.svmContext = nullptr;
        slot.built = false;
    }
}

void ParallelClassificationWorkItem::ReleaseRun() {
    uint32_t count = 0;
    {
        SafeObjectLock lock(*this);
        if (state == State::Running || state == State::Cancelling) {
            return;  // a run in flight keeps what it holds
        }
        // The count is taken and zeroed under the lock, so a second call finds no slots to tear
        // down. The waiting below happens without the lock, so it does not block others who need
        // it.
        count = static_cast<uint32_t>(threadCount);
        threadCount = 0;
        chain = SharedPtr<ClassificationChain>();
    }
    // The leader ends the work item before its own item has ended: wait for
    // every item's hand-off before tearing them down.
    for (uint32_t i = 0; i < count; ++i) {
        slots[i].item.Get()->Finalize();
    }
    DestroyWorkItems(count);
}

ClassificationTimes ParallelClassificationWorkItem::GetProcessingTimes() {
    ClassificationTimes times;
    uint64_t count = 0;
    {
        SafeObjectLock lock(*this);
        times.state = state;
        times.startTime = startTime;
        times.endTime = endTime;
        count = threadCount;
    }
    // The largest value stands for no thread having started, and the minimum below replaces it.
    // With start times 0, 900 and 850 the result is 850, because 0 marks an item that has not run.
    times.firstThreadStart = UINT64_MAX;
    for (uint64_t i = 0; i < count; ++i) {
        const ThreadPoolWorkItemState s = slots[i].item.Get()->ReadState();
        if (s.startTime != 0) {
            times.firstThreadStart = std::min(times.firstThreadStart, s.startTime);
        }
    }
    return times;
}

// Arrives at all three stage ends for a slot whose item was taken out of the queue and will never
// run. Where this arrival is the second one, it also does the leader's duty of resolving the
// point. Its result tells the caller whether it now leads the end it was waiting at, and whether
// the run has reached its last point.
ParallelClassificationWorkItem::ProxyArrival ParallelClassificationWorkItem::ArriveInPlaceOf(
    uint32_t index, const LockLessSync* callerEnd, int32_t rescuer) {
    Slot& slot = slots[index];
    ProxyArrival arrival;
    // Each point is resolved at once where this arrival leads, so that the
    // points keep their order against the other thread's resolutions.
    const auto arrive = [&](LockLessSync& end, SyncPoint& point, const char* condition, int line) {
        // The first arrival at an end resolves nothing; the other thread will do so when it gets
        // there.
        if (!ArriveFor(end, index)) {
            return false;
        }
        // For a thread waiting after the pattern stage: the smoothing point is resolved here, the
        // pattern end is left to the caller as leader, and at the scoring end this is the first
        // arrival, so the caller leads there too when it arrives.
        if (&end == callerEnd) {
            arrival.ledCallerEnd = true;  // the calling thread leads this end itself
        } else {
            Resolve(point, threadCount, condition, line);
        }
        return true;
    };
    // A cancel passes -1 as rescuer, so it records no statistic.
    if (arrive(slot.gaussianContext->Context(), gaussianComputedSyncPoint,
               "gaussianComputedSyncPoint.MarkResolved(threadCount)", __LINE__) &&
        rescuer >= 0 && slots[rescuer].smoothed) {
        // The rescuer smoothed every row: its count is the stage's.
        AppendStatistic(slots[rescuer].gaussianContext->GetProcessedCount());
    }
    (void)arrive(slot.fillerContext->Context(), ubpComputedSyncPoint, "ubpComputedSyncPoint.MarkResolved(threadCount)",
                 __LINE__);
    if (arrive(slot.svmContext->Context(), kernelComputedSyncPoint,
               "kernelComputedSyncPoint.MarkResolved(threadCount)", __LINE__)) {
        // Arriving last at the scoring end means that nobody will read the kernel values any more,
        // so the window memory is released as well.
        Resolve(inferenceContextUsedSyncPoint, 1, "inferenceContextUsedSyncPoint.MarkResolved(1)", 422);
        arrival.ended = true;
    }
    return arrival;
}

bool ParallelClassificationWorkItem::TryCancel() {
    // Item lock held; the framework calls this only for a running item.
    if (state == State::Idle) {
        state = State::Cancelled;
        return true;
    }
    // The state changes before the flags are raised, so a run that ends after seeing its flag is
    // already marked as Cancelling.
    state = State::Cancelling;
    for (uint64_t i = 0; i < threadCount; ++i) {
        slots[i].cancel.store(1, std::memory_order_release);
    }
    bool ended = false;
    for (uint32_t i = 0; i < threadCount; ++i) {
        // If neither item of a pair has started, the first proxy arrival leads nowhere and the
        // second leads everywhere, which ends the run here. If one is already running, it usually
        // arrives last and ends the run itself.
        if (slots[i].item.Get()->Cancel() == PromiseCancelResult::Cancelled && ArriveInPlaceOf(i, nullptr, -1).ended) {
            ended = true;
        }
    }
    if (ended) {
        endTime = TIMERBIO_GetTimeUs();
        state = State::Cancelled;
    }
    // False means that a worker still holds an item. The run then ends later through Finish or
    // Complete.
    return ended;
}

bool ParallelClassificationWorkItem::RescuePartner(uint32_t index, LockLessSync& waitingEnd) {
    // Flipping the lowest bit gives the other slot of the pair: 0 and 1, 2 and 3.
    const uint32_t partner = index ^ 1u;
    // Taken out of its queue: it never runs, so this thread arrives for it
    // (and leads the end it waits at). Otherwise a worker holds it and will
    // arrive by itself.
    if (partner < threadCount && slots[partner].item.Get()->Cancel() == PromiseCancelResult::Cancelled) {
        return ArriveInPlaceOf(partner, waitingEnd.Partner(), static_cast<int32_t>(index)).ledCallerEnd;
    }
    return false;
}

bool ParallelClassificationWorkItem::ArriveFor(LockLessSync& end, uint32_t index) noexcept {
    const bool led = end.Arrive();
    // Sequentially consistent with the arrival: either the partner sees the
    // arrival before it sleeps, or this sees its flag and wakes it.
    Slot& partner = slots[index ^ 1u];
    // The exchange decides who clears the flag, the arriving thread or the sleeper. Only the one
    // that finds it set acts on it, so a sleep gets at most one release. The plain load before it
    // skips the exchange when nobody sleeps.
    if (partner.sleeping.load() != 0 && partner.sleeping.exchange(0) != 0) {
        (void)partner.wake.Release();
    }
    return led;
}

// Three outcomes: NotYet lets the caller ask again later, Tried ends the attempts because a worker
// has the partner or this thread does not lead, and Led makes the caller the leader.
ParallelClassificationWorkItem::Rescue ParallelClassificationWorkItem::TryRescue(uint32_t index, LockLessSync& sync,
                                                                                 uint64_t waitedUs) {
    const PerThreadItem& partner = *slots[index ^ 1u].item.Get();
    // Behind this very thread the partner cannot start; behind a busy
    // worker it may not start for long.
    if (!ThreadPool::IsQueuedOnCallingWorker(partner) && waitedUs < RescueAfterUs) {
        return Rescue::NotYet;
    }
    return RescuePartner(index, sync) ? Rescue::Led : Rescue::Tried;
}

// Returns true when this thread leads the end, either by arriving last or by having arrived for a
// partner that never ran. A false result means the partner arrived later and leads.
bool ParallelClassificationWorkItem::ArriveAndWait(LockLessSync& sync, uint32_t index) {
    return ArriveFor(sync, index) || AwaitPartner(sync, index, true);
}

void ParallelClassificationWorkItem::RowGate::WaitForPartnerSmoothing() {
    // The partner took some of the rows, so its item runs: nothing to rescue.
    (void)item_->AwaitPartner(item_->slots[slot_].gaussianContext->Context(), slot_, false);
}

bool ParallelClassificationWorkItem::AwaitPartner(LockLessSync& sync, uint32_t index, bool mayRescue) {
    constexpr uint32_t ClockCheckSpins = 64;
    uint32_t spins = 0;
    uint64_t waitingSince = 0;
    // Starting as already tried is what switches rescuing off for the row gate.
    bool rescueTried = !mayRescue;
    while (!sync.PartnerArrived()) {
        // The clock is read only on every 64th turn, so that most turns stay cheap. The first
        // reading becomes the start of the wait, with 0 meaning not yet set.
        if ((++spins % ClockCheckSpins) == 0) {
            // A duration: on the monotonic clock, which never steps.
            const uint64_t now = TIMERBIO_GetMonotonicUs();
            waitingSince = waitingSince == 0 ? now : waitingSince;
            if (!rescueTried && spins % RescueCheckSpins == 0) {
                const Rescue rescue = TryRescue(index, sync, now - waitingSince);
                if (rescue == Rescue::Led) {
                    return true;
                }
                rescueTried = rescue == Rescue::Tried;
            }
            // After the spinning time is used up, the thread gives its core away and sleeps. The
            // start of the wait and the rescue state go along, so the rescue deadline is not
            // reset.
            if (now - waitingSince >= SpinBeforeBlockUs) {
                return BlockUntilPartnerArrives(sync, index, waitingSince, rescueTried);
            }
        }
        classification_work_item::CpuRelax();
    }
    // The partner arrived by itself and after this thread, so it is the leader.
    return false;
}

bool ParallelClassificationWorkItem::BlockUntilPartnerArrives(LockLessSync& sync, uint32_t index,
                                                              uint64_t waitingSince, bool rescueTried) {
    Slot& own = slots[index];
    for (;;) {
        // Before every sleep: a partner that waits in a queue may need this
        // thread to take its place.
        uint64_t waitedUs = TIMERBIO_GetMonotonicUs() - waitingSince;
        if (!rescueTried) {
            const Rescue rescue = TryRescue(index, sync, waitedUs);
            if (rescue == Rescue::Led) {
                return true;
            }
            rescueTried = rescue == Rescue::Tried;
        }
        // The rendezvous looks after its partner itself (the rescue above
        // runs a partner the pool has not started), so its sleep is not
        // reported as a pool worker lost to an unknown wait.
        const VivedOzuzoveDezezazudNs::Threading::WaitCheck::Lifted rendezvous;
        // The flag is raised before the partner is checked again, while ArriveFor arrives first
        // and then reads the flag. So at least one side sees the other; checking before raising
        // the flag could leave this thread asleep with nobody to wake it.
        own.sleeping.store(1);
        if (sync.PartnerArrived()) {
            // Finding the flag already cleared means ArriveFor has taken on the release. It must
            // be consumed here, or it would end a later sleep too early.
            if (own.sleeping.exchange(0) == 0) {
                (void)own.wake.WaitOne();  // the partner's release is under way: take it
            }
            return false;
        }
        // Until the rescue is due, or, once tried, until the partner arrives.
        const int woken = rescueTried ? own.wake.WaitOne()
                                      : own.wake.WaitOne(static_cast<long>(
                                            RescueAfterUs > waitedUs ? RescueAfterUs - waitedUs : 1));
        // After a timeout the flag is withdrawn. If the partner cleared it first, its release is
        // still owed and is taken. Either way the next round starts with no release left over.
        if (woken != VivedOzuzoveDezezazudNs::ResultOk && own.sleeping.exchange(0) == 0) {
            (void)own.wake.WaitOne();  // released as the wait timed out
        }
        // A timeout without an arrival goes round again, and by then enough time has passed for
        // the rescue to be due.
        if (sync.PartnerArrived()) {
            return false;
        }
    }
}

// Takes one thread through smoothing, pattern filling and scoring, and arrives at an end shared
// with its partner after each. The second to arrive leads: it resolves the sync point and records
// the statistics. The leader of the scoring end also makes the decision and ends the work item.
void ParallelClassificationWorkItem::ClassifyTarget(PerThreadItem&, WorkItemExecutionResult::scope& executionResult,
                                                    ParallelContext& context) {
    Slot& slot = slots[context.slot];
    if (!chain || !context.perThreadInferenceContext || !context.inferenceContext) {
        RaiseConditionViolation("objInstanced() == true", classification_work_item::ItemModule, __LINE__);
    }
    const ClassificationChain& model = *chain;
    PerThreadInferenceContext& thread = *context.perThreadInferenceContext;
    InferenceContext& window = *context.inferenceContext;
    const ThreadPartition& partition = context.partition;
    const CancelFlag* cancel = &slot.cancel;
    const uint64_t n = context.degreeOfParallelism;
    // Once set, the remaining stages are skipped, but the thread still arrives at every end.
    // Returning early would leave the partner waiting and the sync points unresolved.
    bool stopped = false;

    stopped = thread.gaussianContext->Run(context.image, partition.sourceOrigin, partition.sourceSize,
                                          window.paddedImage, partition.smoothedOrigin, partition.smoothedSize,
                                          thread.rowBuffer, cancel) != 0;
    // The fill reads the smoothed rows of this thread at once and the
    // partner's once it has arrived here (the smoothed and the pattern areas
    // both start at the window's row 0), so nothing waits at this end.
    const uint64_t rows = partition.smoothedSize.row;
    // The partners share the rows as they go, so this thread's share is known only after its run.
    const uint64_t own = thread.gaussianContext->RowsSmoothed();
    slot.smoothed = !stopped;
    // The thread that arrives last leads: its partner has smoothed already.
    const bool smoothingLed = ArriveFor(thread.gaussianContext->Context(), context.slot);
    // Direction 0 smooths from the top and direction 1 from the bottom. With 26 rows, of which the
    // first thread did 15, it owns rows 0 to 15 and its partner, with 11, rows 15 to 26, the end
    // not included. The last argument tells the gate that the partner's rows are ready too.
    slot.gate.Own(slot.direction == 0 ? 0 : rows - own, slot.direction == 0 ? own : rows, smoothingLed);
    if (smoothingLed) {
        Resolve(gaussianComputedSyncPoint, n,
                "(arriveResult = ParallelArriveAndWait(gaussianComputedSyncPoint, "
                "context.perThreadInferenceContext->gaussianContext->Context(), context.degreeOfParallelism)) != "
                "LatchPromiseArriveResult::Fail",
                484);
        if (!stopped) {
            AppendStatistic(thread.gaussianContext->GetProcessedCount());
        }
    }

    if (!stopped) {
        stopped = thread.filler->Run(window.paddedImage, partition.patternOrigin, partition.patternSize,
                                     model.model->trainParameters.pixelType, cancel) != 0;
    }
    // This end does need a wait: scoring reads the partner's histogram, which must be complete
    // first.
    if (ArriveAndWait(thread.filler->Context(), context.slot)) {
        Resolve(ubpComputedSyncPoint, n,
                "(arriveResult = ParallelArriveAndWait(ubpComputedSyncPoint, "
                "context.perThreadInferenceContext->filler->Context(), context.degreeOfParallelism)) != "
                "LatchPromiseArriveResult::Fail",
                534);
        if (!stopped && statistics) {
            // The counters go out in index order, so a reader of the queue can tell them apart by
            // position.
            for (uint8_t k = 0; k < AbstractInferenceDataFiller::PairCounters; ++k) {
                AppendStatistic(thread.filler->GetPairCount(k));
            }
        }
    }

    if (!stopped) {
        // Both partners write into the same kernel value array of the window, while the sum buffer
        // belongs to this thread.
        stopped = thread.svmContext->Run(model.kernel, model, window.kernelValues, thread.ownHistogram,
                                         thread.partner->ownHistogram, thread.histogramSum, cancel) != 0;
    }
    // Nobody waits at this end, so a plain arrival without a wake-up is enough. The first thread
    // leaves here and must not touch the window's results any more; the second one finishes the
    // run.
    if (!thread.svmContext->Context().Arrive()) {
        executionResult = stopped ? WorkItemExecutionResult::NotCompleted : WorkItemExecutionResult::Completed;
        return;
    }
    Resolve(kernelComputedSyncPoint, n,
            "(arriveResult = ParallelArriveAndDrop(kernelComputedSyncPoint, "
            "context.perThreadInferenceContext->svmContext->Context(), context.degreeOfParallelism)) != "
            "LatchPromiseArriveResult::Fail",
            569);
    if (stopped) {
        // The window memory is released before Finish, so a subscriber that is notified finds the
        // point already resolved.
        Resolve(inferenceContextUsedSyncPoint, 1, "inferenceContextUsedSyncPoint.MarkResolved(1)", 591);
        Finish(State::Cancelled);
        executionResult = WorkItemExecutionResult::NotCompleted;
        return;
    }
    // Runs only after both partners have arrived, when no thread writes kernel values any more. If
    // just the partner was stopped, some values may be missing, but TryCancel has then set
    // Cancelling and Complete files the label as Discarded.
    const unsigned int label = model.decide(model, window.kernelValues);
    if (statistics) {
        AppendStatistic(thread.svmContext->GetProcessedCount());
    }
    // Resolved only after the decision, which is the last reader of the kernel values. Any
    // earlier, the window could be reused while it is still being read.
    Resolve(inferenceContextUsedSyncPoint, 1, "inferenceContextUsedSyncPoint.MarkResolved(1)", 591);
    Complete(label);
    executionResult = WorkItemExecutionResult::Completed;
}

// ---- serial ----

SerialClassificationWorkItem::SerialClassificationWorkItem() noexcept : item(&classifyTarget) {}

SerialClassificationWorkItem::~SerialClassificationWorkItem() {
    // There are no slots to tear down here: the stages of a serial run are locals of
    // ClassifyTarget.
    if (IsInstanced()) {
        DisposeForDestruction();
    }
}

bool SerialClassificationWorkItem::TryStart(const SharedPtr<ClassificationChain>& chain_,
                                            const SharedPtr<InferenceContext>& inferenceContext,
                                            const SharedPtr<SingleThreadInferenceContext>& singleThreadContext,
                                            RowColumn roiOrigin, RowColumn shape, const SharedPtr<ImageHandler>& image,
                                            const SharedPtr<ThreadPool>& pool) {
    using namespace classification_work_item;
    SafeObjectLock lock(*this);
    // The null tests come before WindowFits, which dereferences both the model and the window.
    if (state != State::Idle || !chain_ || !chain_->model || !pool || !inferenceContext || !singleThreadContext ||
        !WindowFits(*chain_, *inferenceContext)) {
        return false;
    }
    const ModelParameters& model = *chain_->model;
    SingleThreadInferenceContext& thread = *singleThreadContext;
    const uint64_t R = shape.row;
    const uint64_t C = shape.column;
    // The shape must equal the model's cell counts, and the source area reaches 6 further in each
    // dimension. The row buffer must hold one full source row, hence C + 6.
    if (!thread.IsValid() || thread.histogram.count != model.featureCount || thread.rowLength < C + 6 ||
        R != model.cellRows || C != model.cellColumns || !SourceFits(image, roiOrigin, RowColumn{R + 6, C + 6})) {
        return false;
    }
    chain = chain_;
    // A serial run records no statistics, and its stages are the variants without counting.
    statistics = SharedPtr<EventQueueWorkItem>();
    std::fill_n(inferenceContext->kernelValues, chain->supportVectorCount, 0.0f);
    // One thread fills the whole histogram, so each bin gets the empty value directly and nothing
    // is merged later.
    std::fill_n(thread.histogram.data, thread.histogram.count, EmptyBin(*chain));
    // The values are matched by position, so their order must follow SerialContext. For 24 by 24
    // cells: source 30 by 30, smoothed and pattern areas 26 by 26, cells 24 by 24.
    item.context = SerialContext{roiOrigin,
                                 RowColumn{R + 6, C + 6},
                                 RowColumn{0, 0},
                                 RowColumn{R + 2, C + 2},
                                 RowColumn{0, 0},
                                 RowColumn{R + 2, C + 2},
                                 RowColumn{0, 0},
                                 RowColumn{R, C},
                                 singleThreadContext,
                                 inferenceContext,
                                 image};
    const SharedPtr<SerialClassificationWorkItem> self = SharedPtr<SerialClassificationWorkItem>::FromObject(this);
    ThreadPoolWorkItem* items[1] = {&item};
    uint64_t stamp = 0;
    // Set before queuing for the same reason as in the parallel item: the worker may start at
    // once.
    state = State::Running;
    if (!pool->EnqueueRange(items, items + 1, self, stamp)) {
        state = State::Idle;
        // An empty context drops the references to the image and the buffers that the item would
        // otherwise keep.
        item.context = SerialContext{};
        chain = SharedPtr<ClassificationChain>();
        return false;
    }
    startTime = stamp;
    return true;
}

bool SerialClassificationWorkItem::TryCancel() {
    if (state == State::Idle) {
        state = State::Cancelled;
        return true;
    }
    // The flag is raised before trying to take the item back, so if a worker already has it, the
    // running stage can stop soon.
    cancel.store(1, std::memory_order_release);
    // Taken out of the queue, the item will never run, so its four points are resolved here in
    // stage order. Anyone waiting on them would otherwise wait for good.
    if (item.Cancel() == PromiseCancelResult::Cancelled) {
        Resolve(gaussianComputedSyncPoint, 1, "gaussianComputedSyncPoint.MarkResolved(1)", 143);
        Resolve(ubpComputedSyncPoint, 1, "ubpComputedSyncPoint.MarkResolved(1)", 183);
        Resolve(kernelComputedSyncPoint, 1, "kernelComputedSyncPoint.MarkResolved(1)", 207);
        Resolve(inferenceContextUsedSyncPoint, 1, "inferenceContextUsedSyncPoint.MarkResolved(1)", 238);
        endTime = TIMERBIO_GetTimeUs();
        state = State::Cancelled;
        return true;
    }
    // A worker holds the item. It either sees the flag and finishes as Cancelled, or reaches a
    // decision that Complete marks as Discarded.
    state = State::Cancelling;
    return false;
}

ClassificationTimes SerialClassificationWorkItem::GetProcessingTimes() {
    ClassificationTimes times;
    {
        SafeObjectLock lock(*this);
        times.state = state;
        times.startTime = startTime;
        times.endTime = endTime;
    }
    // Read after the lock is released, as the item keeps its own state. As in the parallel item,
    // the largest value means not started.
    const ThreadPoolWorkItemState s = item.ReadState();
    times.firstThreadStart = s.startTime != 0 ? s.startTime : UINT64_MAX;
    return times;
}

// Runs the same three stages as the parallel item on one thread, so there are no ends to meet at
// and each point is resolved right after its stage.
void SerialClassificationWorkItem::ClassifyTarget(PerThreadItem&, WorkItemExecutionResult::scope& executionResult,
                                                  SerialContext& context) {
    if (!chain || !context.singleThreadInferenceContext || !context.inferenceContext) {
        RaiseConditionViolation("objInstanced() == true", classification_work_item::ItemModule, __LINE__);
    }
    const ClassificationChain& model = *chain;
    SingleThreadInferenceContext& thread = *context.singleThreadInferenceContext;
    InferenceContext& window = *context.inferenceContext;
    // The stop paths resolve the points of the stages not run, in order.
    const auto stop = [&](int from) {
        // The argument is the stage that was stopped: 0 resolves all four points, 1 skips the
        // smoothing point, and 2 resolves only the last two. A point resolved earlier must not be
        // resolved again, as Resolve would raise a violation.
        if (from <= 0) {
            Resolve(gaussianComputedSyncPoint, 1, "gaussianComputedSyncPoint.MarkResolved(1)", 143);
        }
        if (from <= 1) {
            Resolve(ubpComputedSyncPoint, 1, "ubpComputedSyncPoint.MarkResolved(1)", 183);
        }
        Resolve(kernelComputedSyncPoint, 1, "kernelComputedSyncPoint.MarkResolved(1)", 207);
        Resolve(inferenceContextUsedSyncPoint, 1, "inferenceContextUsedSyncPoint.MarkResolved(1)", 238);
        Finish(State::Cancelled);
        executionResult = WorkItemExecutionResult::NotCompleted;
    };

    SingleThreadGaussianContext smoothing;
    if (smoothing.Run(context.image, context.sourceOrigin, context.sourceSize, window.paddedImage,
                      context.smoothedOrigin, context.smoothedSize, thread.rowBuffer, &cancel) != 0) {
        return stop(0);
    }
    Resolve(gaussianComputedSyncPoint, 1, "gaussianComputedSyncPoint.MarkResolved(1)", 143);
    // Built only after smoothing, on the stack, and it writes into the histogram that TryStart
    // filled with the empty value.
    hidden_impl::SingleThreadInferenceDataFillerImpl<false> filler(*model.model, thread.histogram);
    if (filler.Run(window.paddedImage, context.patternOrigin, context.patternSize,
                   model.model->trainParameters.pixelType, &cancel) != 0) {
        return stop(1);
    }
    Resolve(ubpComputedSyncPoint, 1, "ubpComputedSyncPoint.MarkResolved(1)", 183);
    hidden_impl::SingleThreadSVMContextImpl<false> scoring;
    if (scoring.Run(model.kernel, model, window.kernelValues, thread.histogram, &cancel) != 0) {
        return stop(2);
    }
    Resolve(kernelComputedSyncPoint, 1, "kernelComputedSyncPoint.MarkResolved(1)", 207);
    // The decision reads the kernel values, so the point that releases the window comes after it
    // and Complete comes last.
    const unsigned int label = model.decide(model, window.kernelValues);
    Resolve(inferenceContextUsedSyncPoint, 1, "inferenceContextUsedSyncPoint.MarkResolved(1)", 238);
    Complete(label);
    executionResult = WorkItemExecutionResult::Completed;
}

}  // namespace ORK710_NS
