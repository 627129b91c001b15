/*
 * Runs one training on a thread pool and follows it from Idle through Training to a final state. A
 * start checks the sample labels, gives the pool item its context and enqueues it; the pool then
 * reaches performTrain through the shared executor. When the item ends, trainFinalState turns its
 * outcome into the state and result kept here, then notifies. The object's lock guards both, and a
 * second start is refused because the state is no longer Idle.
 */
#include "TrainWorkingItem.hpp"

#include <climits>

#include "LogPrint.h"

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::PromiseBase;
using VivedOzuzoveDezezazudNs::SafeObjectLock;
using TState = TrainingWorkItemState;

namespace train_working_item {
namespace {

// The executor of every training's pool item: one object for the process,
// so that it outlives any training item.
class PerformTrain final : public TrainWorkingItem::TrainItem::Function {
public:
    void Invoke(TrainWorkingItem::TrainItem& item, WorkItemExecutionResult::scope& executionResult,
                SharedPtr<TrainWorkingItem::TrainingContextBase>& context,
                SharedPtr<ModelParameters>& model) override {
        TrainWorkingItem::performTrain(item, executionResult, context, model);
    }
    int Count() const override { return 1; }
    bool Equals(const TrainWorkingItem::TrainItem::Function& other) const override { return &other == this; }
};

TrainWorkingItem::TrainItem::Function* Executor() {
    static PerformTrain executor;
    return &executor;
}

}  // namespace
}  // namespace train_working_item

TrainWorkingItem::TrainWorkingItem() {
    trainItem = MakeShared<TrainItem>(train_working_item::Executor());
    if (trainItem) {
        SafeObjectLock lock(*trainItem);
        trainItem->finalStateDelegate.Subscribe(trainFinalStateDelegate);
    }
}

// The pool item is shared and can outlive this object, so it is cancelled and its delegate
// withdrawn before the members go.
TrainWorkingItem::~TrainWorkingItem() {
    if (IsInstanced()) {
        DisposeForDestruction();
    }
    if (trainItem) {
        (void)trainItem->Cancel();
        (void)trainItem->UnsubscribeFinalState(trainFinalStateDelegate);
    }
}

TState::scope TrainWorkingItem::ReadState() const {
    SafeObjectLock lock(*this);
    return state;
}

SharedPtr<ModelParameters> TrainWorkingItem::ReadResult() const {
    SafeObjectLock lock(*this);
    return result;
}

// The lock is held through the whole walk and the enqueue. Every refusal leaves the state as it
// was, so an Idle item can be started again.
bool TrainWorkingItem::TryStartWithLabelCount(const SharedPtr<Supervisor>& supervisor_,
                                              const SharedPtr<ThreadPool>& threadPool_,
                                              const RowColumn& requestedShape, const SampleModifierIterator& begin,
                                              const SampleModifierIterator& end, uint64_t labelCount,
                                              const TrainParameters& parameters, uint64_t& enqueueTime) {
    SafeObjectLock lock(*this);
    if (state != TState::Idle || !threadPool_ || !trainItem || !begin || !end) {
        return false;
    }
    // The smallest and the largest sample label; a sample that cannot be
    // read refuses the start instead of training a bank that is not whole.
    SampleModifierIterator it = begin->Clone();
    // The walk moves a clone, which leaves begin on the first sample for the training context.
    if (!it) {
        return false;
    }
    uint64_t samples = 0;
    int32_t smallest = INT32_MAX;
    int32_t largest = INT32_MIN;
    for (; *it != *end; ++*it) {
        BankSample sample;
        if (!(**it).GetSample(sample)) {
            LogPrint("Training refused: sample %llu cannot be read", static_cast<unsigned long long>(samples));
            return false;
        }
        smallest = sample.labelId < smallest ? sample.labelId : smallest;
        largest = sample.labelId > largest ? sample.labelId : largest;
        ++samples;
    }
    // Must come before the label check: with no samples, largest is still INT32_MIN and would be
    // reported as "no label".
    if (samples == 0) {
        LogPrint("Training refused: the job holds no samples; it needs samples of two labels");
        return false;
    }
    // Labels 0, 2, 2 give smallest 0 and largest 2 and pass; 2, 2 gives equal bounds and is
    // refused.
    if (largest < 0 || smallest == largest) {
        LogPrint("Training refused: the %llu samples hold %s; a training needs samples of two labels",
                 static_cast<unsigned long long>(samples), largest < 0 ? "no label" : "one label only");
        return false;
    }
    // largest is not negative here, so the cast keeps its value. With labelCount 3, label 2 passes
    // and label 3 is refused.
    if (static_cast<uint64_t>(largest) >= labelCount) {
        LogPrint("Training refused: a sample has label %d, and the job has %llu labels", static_cast<int>(largest),
                 static_cast<unsigned long long>(labelCount));
        return false;
    }
    SharedPtr<TrainingContextBase> context =
        MakeShared<TrainingContext<SampleModifierIterator>>(requestedShape, parameters, begin, end);
    if (!context) {
        return false;
    }
    // Set before the enqueue, since a worker may run the item at once.
    trainItem->context = context;
    if (!threadPool_->Enqueue(trainItem, enqueueTime)) {
        trainItem->context = SharedPtr<TrainingContextBase>();
        return false;
    }
    supervisor = supervisor_;
    threadPool = threadPool_;
    // A run that ends very quickly on a worker waits in trainFinalState for this lock, so it
    // cannot be overwritten by Training.
    state = TState::Training;
    return true;
}

// Runs without the TrainWorkingItem's lock and touches only the pool item's data. A training that
// fails still counts as Completed; trainFinalState tells it from a success by the null model.
void TrainWorkingItem::performTrain(TrainItem& item, WorkItemExecutionResult::scope& executionResult,
                                    SharedPtr<TrainingContextBase>& context, SharedPtr<ModelParameters>& model) {
    executionResult = WorkItemExecutionResult::Completed;
    if (!context) {
        model = SharedPtr<ModelParameters>();
        return;
    }
    if (context->Train(model, &item.waitToken) == TrainingCoreResult::Cancelled) {
        executionResult = WorkItemExecutionResult::NotCompleted;
    }
}

void TrainWorkingItem::trainFinalState(PromiseBase& promise) {
    // Holds a reference for the whole call, so the object survives handlers that drop theirs
    // during Notify.
    SharedPtr<TrainWorkingItem> self = SharedPtr<TrainWorkingItem>::FromObject(this);
    if (!self) {
        return;
    }
    SafeObjectLock lock(*this);
    // Only the own item's promise counts, and only once: a final state already reached is kept.
    if (!trainItem || static_cast<PromiseBase*>(trainItem.Get()) != &promise || IsInFinalState()) {
        return;
    }
    const ThreadPoolWorkItemState ended = trainItem->ReadState();
    SharedPtr<ModelParameters> model;
    if (ended.state == ThreadPoolWorkItemState::Completed) {
        SafeObjectLock itemLock(*trainItem);
        trainItem->GetResult(model);
    }
    if (ended.state != ThreadPoolWorkItemState::Completed) {
        // Cancelled through Cancel, or ended by its pool (stopped) without
        // one: no model either way.
        state = state == TState::CancellationPending ? TState::Cancelled : TState::Failed;
    } else if (!model) {
        state = TState::Failed;
    } else {
        // A run that completes with a model ends as Trained even if a cancellation was pending.
        result = model;
        state = TState::Trained;
    }
    // The training context holds the bank's iterators: they go with the run.
    trainItem->context = SharedPtr<TrainingContextBase>();
    // Result, state and context are settled before this point, so whoever Notify reaches finds the
    // final values.
    LockState();
    lock.PassOn();
    Notify();
}

// Reports the pool item's state, not TState: a run that ends without a model can read Completed
// here and Failed in ReadState.
ThreadPoolWorkItemState TrainWorkingItem::GetStatus() const {
    return trainItem ? trainItem->ReadState() : ThreadPoolWorkItemState{};
}

// Returns true when the cancellation is final at once, false when a run has yet to end. It changes
// the state without locking, so the object's lock must already be held.
bool TrainWorkingItem::TryCancel() {
    if (state == TState::Idle) {
        state = TState::Cancelled;
        return true;
    }
    if (trainItem && CancelAndWithdraw(*trainItem, trainFinalStateDelegate)) {
        // Taken out of the queue before it ran.
        trainItem->context = SharedPtr<TrainingContextBase>();
        state = TState::Cancelled;
        return true;
    }
    // The run goes on until it sees its wait token; trainFinalState then settles the state.
    state = TState::CancellationPending;
    return false;
}

}  // namespace ORK710_NS
