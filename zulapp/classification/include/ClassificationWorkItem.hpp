// Classification work items: one classification of one image window as a
// promise of a final state and a label, with four sync points that report
// the run's progress. The parallel item runs the three stages on two threads
// of a pool, each taking partitions from its own end; the serial item runs
// them one after the other on one pool thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <new>
#include <type_traits>

#include "ClassificationChain.hpp"
#include "InferenceContexts.hpp"
#include "InferenceDataFiller.hpp"
#include "ProfilingRecord.hpp"
#include "SeparableConvolution.hpp"
#include "ThreadPool.hpp"
#include "ThreadPoolWorkItem.hpp"
#include "WindowGeometry.hpp"
#include "ZIDUD.CancellablePromise.hpp"
#include "ZIDUD.ImageHandler.hpp"
#include "ZIDUD.Promise.hpp"
#include "ZIDUD.StatePromise.hpp"

namespace ORK710_NS {

struct ClassificationWorkItemState {
    enum scope : int32_t {
        Idle = 0,        // built, not armed
        Running = 1,     // per-thread items handed to the pool
        Completed = 3,   // final: a label was decided
        Discarded = 4,   // final: a label was decided after a cancel request
        Cancelling = 5,  // cancel requested while per-thread items run
        Cancelled = 6,   // final: cancelled before it started, or a stage stopped
    };
};

inline constexpr VivedOzuzoveDezezazudNs::PromiseStateCodes ClassificationWorkItemCodes{
    .final = VivedOzuzoveDezezazudNs::PromiseStateCodes::Of(
        ClassificationWorkItemState::Completed, ClassificationWorkItemState::Discarded,
        ClassificationWorkItemState::Cancelled),
    .notStarted = VivedOzuzoveDezezazudNs::PromiseStateCodes::Of(ClassificationWorkItemState::Idle),
    .withResult = VivedOzuzoveDezezazudNs::PromiseStateCodes::Of(ClassificationWorkItemState::Completed,
                                                                 ClassificationWorkItemState::Discarded),
    .cancellationRequested = VivedOzuzoveDezezazudNs::PromiseStateCodes::Of(
        ClassificationWorkItemState::Discarded, ClassificationWorkItemState::Cancelling,
        ClassificationWorkItemState::Cancelled),
};

struct ClassificationTimes {
    int32_t state = 0;
    uint64_t startTime = 0;
    uint64_t firstThreadStart = 0;  // all ones when no per-thread item is in use
    uint64_t endTime = 0;
};

class ClassificationWorkItem
    : public VivedOzuzoveDezezazudNs::CancellableStatePromise1<ClassificationWorkItemState::scope, unsigned int,
                                                               ClassificationWorkItemCodes> {
public:
    using State = ClassificationWorkItemState::scope;
    using SyncPoint = VivedOzuzoveDezezazudNs::PromiseSource<unsigned long>;

    ~ClassificationWorkItem() override;
    ClassificationWorkItem(const ClassificationWorkItem&) = delete;
    ClassificationWorkItem& operator=(const ClassificationWorkItem&) = delete;

    bool IsResolved() const ZIDUD_REQUIRES(this) { return HasResult(); }
    void GetResult(unsigned int& out) override { out = result; }

    // The state and the label, read under the item's lock.
    State ReadState();
    unsigned int ReadResult();
    virtual ClassificationTimes GetProcessingTimes() = 0;
    // Drops what a finished run holds (the chain, and for the parallel item
    // its per-thread items with their references to the contexts and the
    // image). Waits until every per-thread item has ended, so it must not be
    // called from a subscriber of the run itself.
    virtual void ReleaseRun();

    // Resolved once per run, in this order, whatever the outcome.
    SyncPoint gaussianComputedSyncPoint{true};
    SyncPoint ubpComputedSyncPoint{true};
    SyncPoint kernelComputedSyncPoint{true};
    SyncPoint inferenceContextUsedSyncPoint{true};

protected:
    ClassificationWorkItem() noexcept = default;

    // Stores the final state under the item's lock and notifies it.
    void Finish(State finalState);
    // The decision: Completed, or Discarded when a cancel was asked for.
    void Complete(unsigned int label);
    // Resolves point with value; a second resolution breaks the contract.
    static void Resolve(SyncPoint& point, unsigned long value, const char* condition, int line);
    void AppendStatistic(uint64_t value);

    VivedOzuzoveDezezazudNs::SharedPtr<ClassificationChain> chain;
    unsigned int result = 0;
    VivedOzuzoveDezezazudNs::SharedPtr<EventQueueWorkItem> statistics;
    uint64_t startTime = 0;
    uint64_t endTime = 0;
};

// The context of one thread of a parallel run.
struct ParallelContext {
    ThreadPartition partition;
    VivedOzuzoveDezezazudNs::SharedPtr<PerThreadInferenceContext> perThreadInferenceContext;
    VivedOzuzoveDezezazudNs::SharedPtr<InferenceContext> inferenceContext;
    VivedOzuzoveDezezazudNs::SharedPtr<VivedOzuzoveDezezazudNs::ImageHandler> image;
    uint64_t degreeOfParallelism = 0;
    uint32_t slot = 0;  // the slot of the item that runs with this context
};

class alignas(64) ParallelClassificationWorkItem final : public ClassificationWorkItem {
public:
    using PerThreadItem = ConcreteThreadPoolWorkItemWithContext<ParallelContext>;
    static constexpr uint32_t MaxThreads = 4;

    ParallelClassificationWorkItem() noexcept;
    ~ParallelClassificationWorkItem() override;

    // Arms one run of chain over image: one per-thread item per partition
    // record, with per-thread context i for record i (paired two by two),
    // all handed to pool in one step. False, with nothing held, when the item
    // is not idle, when the records are not two or four (threads work in
    // pairs) or there is not one context per record, when a context does not fit the chain's model, or when the
    // pool refuses the items; the caller then keeps its contexts.
    bool TryStart(const VivedOzuzoveDezezazudNs::SharedPtr<ClassificationChain>& chain,
                  const VivedOzuzoveDezezazudNs::SharedPtr<EventQueueWorkItem>& statistics,
                  const VivedOzuzoveDezezazudNs::SharedPtr<InferenceContext>& inferenceContext,
                  const VivedOzuzoveDezezazudNs::SharedPtr<PerThreadInferenceContext>* perThreadContexts,
                  uint32_t perThreadContextCount, const ThreadPartition* partitions, uint32_t partitionCount,
                  const VivedOzuzoveDezezazudNs::SharedPtr<VivedOzuzoveDezezazudNs::ImageHandler>& image,
                  const VivedOzuzoveDezezazudNs::SharedPtr<ThreadPool>& pool, uint64_t& enqueueTime);

    bool TryCancel() override ZIDUD_REQUIRES(this);
    void ReleaseRun() override;
    ClassificationTimes GetProcessingTimes() override;

    // The pool's entry of every per-thread item.
    void ClassifyTarget(PerThreadItem& item, WorkItemExecutionResult::scope& executionResult,
                        ParallelContext& context);
    ZIDUD_INSTANCE_DELEGATE(ParallelClassificationWorkItem, 3, classifyTarget, ClassifyTarget, PerThreadItem&,
                            WorkItemExecutionResult::scope&, ParallelContext&);

    // A thread waiting at the pattern stage's end looks every
    // RescueCheckSpins spins whether its partner's item still waits in a
    // queue: in its own worker's queue (it could never start) or, for
    // RescueAfterUs, in another one's. It then takes the item out and
    // finishes the run alone. (The smoothing stage's end is not waited at:
    // a thread's fill waits only for smoothed rows its partner took.)
    static constexpr uint32_t RescueCheckSpins = 1024;
    static constexpr uint64_t RescueAfterUs = 2000;
    // The partner normally arrives within a partition's time; a wait longer
    // than SpinBeforeBlockUs means it does not run, and the CPU is given up.
    static constexpr uint64_t SpinBeforeBlockUs = 50;

private:
    using Gaussian = GaussianKernel<ClassificationParameters::SigmaContainer>;
    // Storage for one thread's item and stage objects, built in place per run.
    template <class T>
    struct Place {
        alignas(T) unsigned char bytes[sizeof(T)];
        T* Get() noexcept { return std::launder(reinterpret_cast<T*>(bytes)); }
    };
    static constexpr size_t GaussianSize =
        sizeof(hidden_impl::SeparableConvolutionContextImpl<Gaussian, true, true>);
    static constexpr size_t FillerSize = sizeof(hidden_impl::InferenceDataFillerImpl<true, true>);
    static constexpr size_t SvmSize = sizeof(hidden_impl::SVMContextImpl<true, true>);
    // The fill's wait for the partner's smoothed rows.
    class RowGate final : public SmoothedRowsGate {
    public:
        void Attach(ParallelClassificationWorkItem& item, uint32_t slot) noexcept {
            item_ = &item;
            slot_ = slot;
        }

    private:
        void WaitForPartnerSmoothing() override;

        ParallelClassificationWorkItem* item_ = nullptr;
        uint32_t slot_ = 0;
    };
    struct alignas(64) Slot {
        Place<PerThreadItem> item;
        RowGate gate;
        int32_t direction = 0;
        bool built = false;
        bool smoothed = false;  // this run's smoothing ended without a stop
        CancelFlag cancel{0};
        alignas(64) unsigned char gaussian[GaussianSize];
        alignas(64) unsigned char filler[FillerSize];
        alignas(64) unsigned char svm[SvmSize];
        AbstractSeparableConvolutionContext<Gaussian>* gaussianContext = nullptr;
        AbstractInferenceDataFiller* fillerContext = nullptr;
        AbstractSVMContext* svmContext = nullptr;
        // 1 while the slot's thread blocks at a stage end; the partner's
        // arrival takes it back to 0 and releases wake.
        std::atomic<uint32_t> sleeping{0};
        VivedOzuzoveDezezazudNs::Threading::Semaphore wake{"Semaphore"};
    };
    enum class Rescue { NotYet, Tried, Led };

    void BuildStages(Slot& slot, const ThreadPartition& partition, PerThreadInferenceContext& context, bool counting);
    // Tears down the stage objects of the first count slots and drops their
    // items' references to the contexts and the image.
    void DestroyWorkItems(uint32_t count);
    // Arrives at one stage end for the thread of slot and wakes the partner
    // if it blocks there; true when this arrival leads.
    bool ArriveFor(LockLessSync& end, uint32_t slot) noexcept;
    // Arrives at one stage end and, unless elected, waits for the partner;
    // true for the elected thread.
    bool ArriveAndWait(LockLessSync& sync, uint32_t slot);
    // After an arrival at sync that did not lead: returns once the partner
    // has arrived there, spinning for up to SpinBeforeBlockUs, then blocked.
    // With mayRescue, a partner item still queued is taken out and arrived
    // for; true when that made this thread lead sync.
    bool AwaitPartner(LockLessSync& sync, uint32_t slot, bool mayRescue);
    bool BlockUntilPartnerArrives(LockLessSync& sync, uint32_t slot, uint64_t waitingSince, bool rescueTried);
    // The rescue of the partner's item after waitedUs at sync, when it is due.
    Rescue TryRescue(uint32_t slot, LockLessSync& sync, uint64_t waitedUs);
    // Takes the partner's item out of its queue when it is still there and
    // arrives in its place at every stage end; true when the calling thread
    // thereby leads the end it waits at.
    bool RescuePartner(uint32_t slot, LockLessSync& waitingEnd);
    struct ProxyArrival {
        bool ended = false;         // the arrival at the kernel stage's end led: the run is over
        bool ledCallerEnd = false;  // it led callerEnd, whose point the caller resolves
    };
    // Arrives at the three stage ends for a thread whose item never ran and
    // resolves the points where it leads (except callerEnd's). rescuer is
    // the slot of the thread that took the item out and ran its stages in
    // its place, or -1 for a cancel: a smoothing end led here appends that
    // thread's row count.
    ProxyArrival ArriveInPlaceOf(uint32_t slot, const LockLessSync* callerEnd, int32_t rescuer);

    Slot slots[MaxThreads];
    uint64_t threadCount = 0;
};

// The context of a serial run: the areas of the window and its memory.
struct SerialContext {
    RowColumn sourceOrigin;
    RowColumn sourceSize;
    RowColumn smoothedOrigin;
    RowColumn smoothedSize;
    RowColumn patternOrigin;
    RowColumn patternSize;
    RowColumn cellOrigin;
    RowColumn cellSize;
    VivedOzuzoveDezezazudNs::SharedPtr<SingleThreadInferenceContext> singleThreadInferenceContext;
    VivedOzuzoveDezezazudNs::SharedPtr<InferenceContext> inferenceContext;
    VivedOzuzoveDezezazudNs::SharedPtr<VivedOzuzoveDezezazudNs::ImageHandler> image;
};

class SerialClassificationWorkItem final : public ClassificationWorkItem {
public:
    using PerThreadItem = ConcreteThreadPoolWorkItemWithContext<SerialContext>;

    SerialClassificationWorkItem() noexcept;
    ~SerialClassificationWorkItem() override;

    // Arms one run of chain over the window whose source area starts at
    // roiOrigin in image; false with nothing held when the item is not idle,
    // the contexts do not fit the model, the source area is not inside the
    // image, or the pool refuses the item.
    bool TryStart(const VivedOzuzoveDezezazudNs::SharedPtr<ClassificationChain>& chain,
                  const VivedOzuzoveDezezazudNs::SharedPtr<InferenceContext>& inferenceContext,
                  const VivedOzuzoveDezezazudNs::SharedPtr<SingleThreadInferenceContext>& singleThreadContext,
                  RowColumn roiOrigin, RowColumn shape,
                  const VivedOzuzoveDezezazudNs::SharedPtr<VivedOzuzoveDezezazudNs::ImageHandler>& image,
                  const VivedOzuzoveDezezazudNs::SharedPtr<ThreadPool>& pool);

    bool TryCancel() override ZIDUD_REQUIRES(this);
    ClassificationTimes GetProcessingTimes() override;

    void ClassifyTarget(PerThreadItem& item, WorkItemExecutionResult::scope& executionResult, SerialContext& context);
    ZIDUD_INSTANCE_DELEGATE(SerialClassificationWorkItem, 3, classifyTarget, ClassifyTarget, PerThreadItem&,
                            WorkItemExecutionResult::scope&, SerialContext&);

private:
    CancelFlag cancel{0};
    PerThreadItem item;
};

}  // namespace ORK710_NS
