// The asynchronous training of one bank: a cancellable promise whose start
// checks the samples' labels, builds a training context over the bank's
// samples and queues a thread-pool item that runs the training core. The item
// settles Trained with the model as its result, Failed or Cancelled. The
// creator stores an accepted model with BankModifierBase::SetChain, and keeps
// the item (and the bank modification its iterators walk) until it is final.
//
// Locks: the item's lock before the pool item's lock; subscribers are
// notified with the item unlocked.
#pragma once

#include <cstdint>
#include <iterator>

#include "Bank.hpp"
#include "ModelParameters.hpp"
#include "Supervisor.hpp"
#include "ThreadPool.hpp"
#include "ThreadPoolWorkItem.hpp"
#include "TrainParameters.hpp"
#include "TrainingCore.hpp"
#include "ZIDUD.CancellablePromise.hpp"
#include "ZIDUD.SmartPtr.hpp"
#include "ZIDUD.StatePromise.hpp"

namespace ORK710_NS {

struct TrainingWorkItemState {
    enum scope : int32_t {
        Idle = 0,                 // created, not started
        Training = 1,             // queued or running
        Trained = 2,              // final: the result holds the model
        Failed = 3,               // final: the training ended without a model
        CancellationPending = 4,  // cancel requested while the training runs
        Cancelled = 5,            // final
    };
};

inline constexpr VivedOzuzoveDezezazudNs::PromiseStateCodes TrainingWorkItemCodes{
    .final = VivedOzuzoveDezezazudNs::PromiseStateCodes::Of(TrainingWorkItemState::Trained, TrainingWorkItemState::Failed,
                                                            TrainingWorkItemState::Cancelled),
    .notStarted = VivedOzuzoveDezezazudNs::PromiseStateCodes::Of(TrainingWorkItemState::Idle),
    .withResult = VivedOzuzoveDezezazudNs::PromiseStateCodes::Of(TrainingWorkItemState::Trained),
    .cancellationRequested = VivedOzuzoveDezezazudNs::PromiseStateCodes::Of(TrainingWorkItemState::CancellationPending,
                                                                            TrainingWorkItemState::Cancelled),
};

class TrainWorkingItem
    : public VivedOzuzoveDezezazudNs::CancellableStatePromise1<TrainingWorkItemState::scope, SharedPtr<ModelParameters>,
                                                               TrainingWorkItemCodes> {
public:
    // What the pool item runs: the training over the context's samples.
    class TrainingContextBase {
    public:
        virtual ~TrainingContextBase() = default;
        virtual TrainingCoreResult::scope Train(SharedPtr<ModelParameters>& result,
                                                const VivedOzuzoveDezezazudNs::WaitToken* cancellation) = 0;
    };

    // A training over the samples [begin, end) of a bank modification; the
    // core writes each sample's scene map through its pair.
    template <class SampleIterator>
    class TrainingContext final : public TrainingContextBase, private ITrainingSamples {
    public:
        TrainingContext(const RowColumn& requestedShape, const TrainParameters& trainParameters,
                        const SampleIterator& first, const SampleIterator& last)
            : shape(requestedShape),
              parameters(trainParameters),
              begin(first),
              end(last),
              mapShape(TrainingGeometry(trainParameters, requestedShape).sceneMapShape) {}

        TrainingCoreResult::scope Train(SharedPtr<ModelParameters>& result,
                                        const VivedOzuzoveDezezazudNs::WaitToken* cancellation) override {
            const TrainingCoreResult::scope code = TrainModel(shape, parameters, *this, cancellation, result);
            current = SampleIterator();
            return code;
        }

        const RowColumn shape;
        const TrainParameters parameters;
        const SampleIterator begin;
        const SampleIterator end;

    private:
        bool Rewind() override {
            current = begin ? begin->Clone() : SampleIterator();
            if (current && end && *current != *end) {
                bank = (**current).BankId();
            }
            return current && end;
        }
        bool AtEnd() override { return !(*current != *end); }
        void Next() override { ++*current; }
        bool Read(TrainingSample& sample) override {
            BankSample stored;
            if (!(**current).GetSample(stored)) {
                return false;
            }
            sample.label = stored.labelId;
            sample.anchor = stored.trainAnchor;
            sample.image = stored.image;
            sample.id = (**current).Id();
            // A training that gave a model left a map of its shape.
            SharedPtr<ImageHandler> map;
            sample.learnt = (**current).GetSceneMap(map) && map &&
                            map->GetLines() == static_cast<int64_t>(mapShape.row) &&
                            map->GetLineLength() == static_cast<int64_t>(mapShape.column);
            return true;
        }
        uint64_t Bank() override { return bank; }
        bool StoreSceneMap(const RowColumn& mapShape, const uint8_t* codes) override {
            return (**current).CreateSceneMap(mapShape, [&mapShape, codes](ImageHandler& map) {
                VivedOzuzoveDezezazudNs::RawView view;
                ImageHandler::GetRawView(view, map);
                for (uint64_t r = 0; r < mapShape.row && view.firstPixel != nullptr; ++r) {
                    std::copy_n(codes + r * mapShape.column, mapShape.column,
                                view.firstPixel + static_cast<int64_t>(r) * view.pitch);
                }
            });
        }

        const RowColumn mapShape;
        SampleIterator current;
        uint64_t bank = ITrainingSamples::NoBank;
    };

    using TrainItem = ConcreteThreadPoolWorkItem1WithContext<SharedPtr<ModelParameters>, SharedPtr<TrainingContextBase>>;

    TrainWorkingItem();
    ~TrainWorkingItem() override;
    TrainWorkingItem(const TrainWorkingItem&) = delete;
    TrainWorkingItem& operator=(const TrainWorkingItem&) = delete;

    // Starts the training of the samples [begin, end) of a bank modification
    // with the area requestedShape; only the number of labels in
    // [labelsBegin, labelsEnd) is used. Refused (false, still Idle, nothing
    // held) when the item was started or cancelled, without a pool, when a
    // sample cannot be read, with fewer than two distinct sample labels or a
    // label not below the number of labels, or when the pool refuses the item.
    template <class LabelIterator>
    bool TryStart(const SharedPtr<Supervisor>& supervisor, const SharedPtr<ThreadPool>& threadPool,
                  const RowColumn& requestedShape, const SampleModifierIterator& begin,
                  const SampleModifierIterator& end, LabelIterator labelsBegin, LabelIterator labelsEnd,
                  const TrainParameters& parameters, uint64_t& enqueueTime) {
        const auto labelCount = std::distance(labelsBegin, labelsEnd);
        return TryStartWithLabelCount(supervisor, threadPool, requestedShape, begin, end,
                                      labelCount < 0 ? 0 : static_cast<uint64_t>(labelCount), parameters,
                                      enqueueTime);
    }

    // Item lock held: the cancel step of the cancellable promise.
    bool TryCancel() override ZIDUD_REQUIRES(this);
    // The model; empty unless Trained.
    void GetResult(SharedPtr<ModelParameters>& out) override { out = result; }

    TrainingWorkItemState::scope ReadState() const;
    SharedPtr<ModelParameters> ReadResult() const;
    // The pool item's record (its enqueue, start and end stamps); all zero
    // before a start.
    ThreadPoolWorkItemState GetStatus() const;

    // The pool item's work. It reads nothing of the training item, so that an
    // item dropped by its creator while the pool item runs is not touched.
    static void performTrain(TrainItem& item, WorkItemExecutionResult::scope& executionResult,
                             SharedPtr<TrainingContextBase>& context, SharedPtr<ModelParameters>& model);
    void trainFinalState(VivedOzuzoveDezezazudNs::PromiseBase& item);

private:
    bool TryStartWithLabelCount(const SharedPtr<Supervisor>& supervisor, const SharedPtr<ThreadPool>& threadPool,
                                const RowColumn& requestedShape, const SampleModifierIterator& begin,
                                const SampleModifierIterator& end, uint64_t labelCount,
                                const TrainParameters& parameters, uint64_t& enqueueTime);

    SharedPtr<ModelParameters> result;
    SharedPtr<Supervisor> supervisor;
    SharedPtr<ThreadPool> threadPool;
    SharedPtr<TrainItem> trainItem;

public:
    ZIDUD_INSTANCE_DELEGATE(TrainWorkingItem, 1, trainFinalStateDelegate, trainFinalState,
                            VivedOzuzoveDezezazudNs::PromiseBase&);
};

}  // namespace ORK710_NS
