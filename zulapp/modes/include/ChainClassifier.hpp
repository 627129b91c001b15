// The running mode's classification step over a trained chain: each image
// is classified by two threads of the processing pool, which share every
// stage from opposite ends. The working memory (two windows, so at most two
// classifications at a time, and a pair of per-thread contexts for each) is
// made once and lent to the runs.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "ClassificationWorkItem.hpp"
#include "MinDelayRunningOperativeMode.hpp"

namespace ORK710_NS {

class ChainClassifier final : public SafeObject, public IContainerClassifier {
public:
    static constexpr uint32_t Windows = 2;
    static constexpr uint32_t Threads = 2;

    // pool: the processing pool, with two workers on the processing CPUs.
    ChainClassifier(const SharedPtr<ClassificationChain>& chain, const SharedPtr<ThreadPool>& pool);
    ~ChainClassifier() override;

    // The working memory and the threads' partitions; false when memory is
    // missing (the classifier then starts nothing).
    bool Prepare();
    void SetWindowOrigin(Point2D origin) override;
    bool Start(const SharedPtr<MinDelayImageContainer>& container, const AcquisitionImagePtr& image) override;
    bool Cancel(MinDelayImageContainer& container) override;

    // Windows and per-thread contexts free to lend.
    size_t FreeWindows();
    size_t FreeThreadContexts();

private:
    // One classification: its work item and what it borrowed.
    class Run : public VivedOzuzoveDezezazudNs::Object {
    public:
        Run(ChainClassifier& owner) noexcept : classifier(owner) {}
        ChainClassifier& classifier;
        SharedPtr<ParallelClassificationWorkItem> item;
        SharedPtr<InferenceContext> window;
        SharedPtr<PerThreadInferenceContext> threads[Threads];
        SharedPtr<MinDelayImageContainer> container;
        void Finished(VivedOzuzoveDezezazudNs::PromiseBase& promise);
        // The smoothing stage, the only one reading the image, has ended.
        void ImageRead(VivedOzuzoveDezezazudNs::PromiseBase& promise);
        ZIDUD_INSTANCE_DELEGATE(Run, 1, finished, Finished, VivedOzuzoveDezezazudNs::PromiseBase&);
        ZIDUD_INSTANCE_DELEGATE(Run, 1, imageRead, ImageRead, VivedOzuzoveDezezazudNs::PromiseBase&);
    };
    // Gives a run's memory back; classifier locked.
    void giveBack(Run& run);
    // Drops runs that have ended, waiting for their pool items.
    void sweep();

    SharedPtr<ClassificationChain> chain;
    SharedPtr<ThreadPool> pool;
    RowColumn windowOrigin;
    std::vector<ThreadPartition> partitions;
    std::deque<SharedPtr<InferenceContext>> freeWindows;
    std::deque<SharedPtr<PerThreadInferenceContext>> freeThreads;
    std::vector<SharedPtr<Run>> runs;
};

}  // namespace ORK710_NS
