// Classification work items on a real thread pool: parallel and serial runs
// agree with the serial classification, both items of a run may land on one
// worker, cancels at random moments always end the run with every sync point
// resolved once, the profiling record takes the run's counts, and a run
// allocates nothing.
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <random>
#include <vector>

#include "AllocationCount.hpp"
#include "ClassificationReference.hpp"
#include "ClassificationWorkItem.hpp"
#include "Gos.h"
#include "SerialClassification.hpp"
#include "SvmKernels.hpp"
#include "ThreadPoolTestSupport.h"
#include "WindowGeometry.hpp"
#include "ZIDUD.WaitCheck.hpp"

namespace parallel_classification_test {

using namespace ORK710_NS;
using namespace classificationtest;
using runtimetest::kGenerousUs;
using VivedOzuzoveDezezazudNs::PromiseBase;
using VivedOzuzoveDezezazudNs::PromiseCancelResult;
using VivedOzuzoveDezezazudNs::PromiseWaitResult;
using VivedOzuzoveDezezazudNs::String;
using State = ClassificationWorkItemState;

namespace {

constexpr uint64_t Rows = 60, Columns = 80, Cell = 20;
const RowColumn Roi{3, 5};

// A 96 x 72 scene: stripes of random contrast over noise, so that windows
// fall on both sides of the model's boundary and near it.
SharedPtr<ImageHandler> Scene(std::mt19937& random, int amplitude) {
    SharedPtr<ImageHandler> image = MakeImage(96, 72);
    const int period = 2 + static_cast<int>(random() % 4);
    for (int64_t r = 0; r < 72; ++r) {
        for (int64_t c = 0; c < 96; ++c) {
            const int stripe = (c / period) % 2 != 0 ? amplitude : -amplitude;
            *Pixel(image, r, c) = static_cast<uint8_t>(120 + stripe + static_cast<int>(random() % 31) - 15);
        }
    }
    return image;
}

// Two support vectors per side: plain noise against strong stripes.
SharedPtr<ClassificationChain> MakeChain(int32_t kernelType) {
    std::mt19937 random(kernelType);
    const float empty = kernelType == 6 ? RatioEmptyBin : 0.0f;
    ModelSpec spec;
    spec.kernelType = kernelType;
    spec.rows = Rows;
    spec.columns = Columns;
    spec.cell = Cell;
    spec.labels = {7, 2};
    spec.perLabel = {2, 2};
    for (int amplitude : {0, 5, 80, 60}) {
        spec.supportVectors.push_back(
            ReferenceFeatures(Scene(random, amplitude), Roi.row, Roi.column, Rows, Columns, Cell, 0, empty));
    }
    spec.coefficients[0] = {{1.0f, 1.0f, -1.0f, -1.0f}};
    spec.gamma = 0.002f;
    const Labels labels({{7, 0.2f}, {2, 0.2f}});
    SharedPtr<ClassificationChain> chain;
    if (ClassificationChain::Bind(BuildModel(spec), labels, -1, chain) != ChainBindResult::Bound) {
        return SharedPtr<ClassificationChain>();
    }
    return chain;
}

// The contexts of one parallel run.
struct Rig {
    explicit Rig(const ClassificationChain& chain) {
        window = MakeShared<InferenceContext>(*chain.model);
        for (auto& t : threads) {
            t = MakeShared<PerThreadInferenceContext>(*chain.model);
        }
        PerThreadInferenceContext::Pair(*threads[0], *threads[1]);
        CreateThreadContexts(*chain.model, 2, Roi, partitions);
    }
    bool Start(ParallelClassificationWorkItem& item, const SharedPtr<ClassificationChain>& chain,
               const SharedPtr<ImageHandler>& image, const SharedPtr<ThreadPool>& pool,
               const SharedPtr<EventQueueWorkItem>& statistics = SharedPtr<EventQueueWorkItem>()) {
        uint64_t stamp = 0;
        return item.TryStart(chain, statistics, window, threads, 2, partitions.data(),
                             static_cast<uint32_t>(partitions.size()), image, pool, stamp);
    }
    SharedPtr<InferenceContext> window;
    SharedPtr<PerThreadInferenceContext> threads[2];
    std::vector<ThreadPartition> partitions;
};

uint32_t SerialLabel(const ClassificationChain& chain, const SharedPtr<ImageHandler>& image) {
    InferenceContext window(*chain.model);
    SingleThreadInferenceContext thread(*chain.model);
    uint32_t label = 0xDEAD;
    EXPECT_EQ(ClassifySerial(chain, image, Roi, window, thread, nullptr, label), SerialRunResult::Classified);
    return label;
}

// Counts the final-state notifications of the four sync points.
struct SyncCounter {
    void OnFinal(PromiseBase&) { calls.fetch_add(1); }
    void Attach(ClassificationWorkItem& item) {
        for (ClassificationWorkItem::SyncPoint* p : Points(item)) {
            p->finalStateDelegate.Subscribe(handler);
        }
    }
    static std::vector<ClassificationWorkItem::SyncPoint*> Points(ClassificationWorkItem& item) {
        return {&item.gaussianComputedSyncPoint, &item.ubpComputedSyncPoint, &item.kernelComputedSyncPoint,
                &item.inferenceContextUsedSyncPoint};
    }
    std::atomic<int> calls{0};
    ZIDUD_INSTANCE_DELEGATE(SyncCounter, 1, handler, OnFinal, PromiseBase&);
};

class ClassificationWorkItems : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(runtimetest::EnsureRuntime()); }
};

TEST_F(ClassificationWorkItems, SerialAndParallelRunsGiveTheSameLabelsOnAThousandWindows) {
    SharedPtr<ThreadPool> pool = runtimetest::MakeStartedPool(2, "Processing");
    ASSERT_TRUE(pool);
    std::mt19937 random(1000);
    for (int32_t kernelType : {4, 6}) {
        SharedPtr<ClassificationChain> chain = MakeChain(kernelType);
        ASSERT_TRUE(chain);
        Rig rig(*chain);
        auto single = MakeShared<SingleThreadInferenceContext>(*chain->model);
        std::map<uint32_t, int> seen;
        for (int k = 0; k < 500; ++k) {
            SharedPtr<ImageHandler> image = Scene(random, static_cast<int>(random() % 70));
            const uint32_t expected = SerialLabel(*chain, image);
            ++seen[expected];
            auto item = MakeShared<ParallelClassificationWorkItem>();
            SyncCounter counter;
            counter.Attach(*item);
            ASSERT_TRUE(rig.Start(*item, chain, image, pool));
            ASSERT_EQ(item->Wait(kGenerousUs), PromiseWaitResult::Resolved);
            ASSERT_EQ(item->ReadState(), State::Completed);
            ASSERT_EQ(item->ReadResult(), expected) << "window " << k << " kernel " << kernelType;
            EXPECT_EQ(counter.calls.load(), 4);
            EXPECT_EQ(item->gaussianComputedSyncPoint.value, 2u);
            EXPECT_EQ(item->inferenceContextUsedSyncPoint.value, 1u);
            const ClassificationTimes times = item->GetProcessingTimes();
            EXPECT_LE(times.startTime, times.firstThreadStart);
            EXPECT_LE(times.firstThreadStart, times.endTime);
            if (k % 10 == 0) {
                auto serial = MakeShared<SerialClassificationWorkItem>();
                SyncCounter serialCounter;
                serialCounter.Attach(*serial);
                ASSERT_TRUE(serial->TryStart(chain, rig.window, single, Roi, RowColumn{Rows, Columns}, image, pool));
                ASSERT_EQ(serial->Wait(kGenerousUs), PromiseWaitResult::Resolved);
                EXPECT_EQ(serial->ReadState(), State::Completed);
                EXPECT_EQ(serial->ReadResult(), expected);
                EXPECT_EQ(serialCounter.calls.load(), 4);
            }
        }
        // Both labels occur often: the comparison means something.
        EXPECT_GE(seen[7], 50) << "kernel " << kernelType;
        EXPECT_GE(seen[2], 50) << "kernel " << kernelType;
    }
    EXPECT_TRUE(pool->Stop());
}

TEST_F(ClassificationWorkItems, RefusedStartsHoldNothing) {
    SharedPtr<ThreadPool> pool = runtimetest::MakeStartedPool(2, "Processing");
    SharedPtr<ThreadPool> stopped = MakeShared<ThreadPool>(2, runtimetest::NormalPriority(), String("Stopped"), UINT64_MAX);
    SharedPtr<ClassificationChain> chain = MakeChain(4);
    ASSERT_TRUE(pool && stopped && chain);
    std::mt19937 random(7);
    SharedPtr<ImageHandler> image = Scene(random, 40);
    Rig rig(*chain);
    ModelSpec other;
    other.coefficients[0] = {{1.0f, -1.0f}};
    const Labels labels({{0, 0.5f}, {1, 0.5f}});
    SharedPtr<ClassificationChain> otherChain;
    ASSERT_EQ(ClassificationChain::Bind(BuildModel(other), labels, -1, otherChain), ChainBindResult::Bound);
    Rig otherRig(*otherChain);

    struct Case {
        const char* what;
        uint32_t records;
        uint32_t contexts;
        Rig* rig;
        SharedPtr<ThreadPool> pool;
        SharedPtr<ImageHandler> image;
    } cases[] = {
        {"no record", 0, 0, &rig, pool, image},
        {"an unpaired third thread", 1, 1, &rig, pool, image},
        {"a context short", 2, 1, &rig, pool, image},
        {"contexts of another model", 2, 2, &otherRig, pool, image},
        {"an image smaller than the source area", 2, 2, &rig, pool, MakeImage(40, 40)},
        {"no image", 2, 2, &rig, pool, SharedPtr<ImageHandler>()},
        {"a pool that is not started", 2, 2, &rig, stopped, image},
    };
    for (const Case& c : cases) {
        auto item = MakeShared<ParallelClassificationWorkItem>();
        uint64_t stamp = 0;
        EXPECT_FALSE(item->TryStart(chain, SharedPtr<EventQueueWorkItem>(), c.rig->window, c.rig->threads, c.contexts,
                                    rig.partitions.data(), c.records, c.image, c.pool, stamp))
            << c.what;
        EXPECT_EQ(item->ReadState(), State::Idle) << c.what;
        EXPECT_EQ(item->GetProcessingTimes().firstThreadStart, UINT64_MAX) << c.what;
    }
    // A second start of an item that ran is refused.
    auto item = MakeShared<ParallelClassificationWorkItem>();
    ASSERT_TRUE(rig.Start(*item, chain, image, pool));
    ASSERT_EQ(item->Wait(kGenerousUs), PromiseWaitResult::Resolved);
    EXPECT_FALSE(rig.Start(*item, chain, image, pool));
    EXPECT_EQ(item->ReadState(), State::Completed);
    // Releasing the run drops the per-thread items' references to the contexts.
    item->ReleaseRun();
    EXPECT_EQ(item->GetProcessingTimes().firstThreadStart, UINT64_MAX);
    EXPECT_TRUE(pool->Stop());
}

// The pool may put both items of a run on one worker (a pool of one, or a
// pool whose other worker is busy): the thread that waits at a stage end
// takes its partner's item out of the queue and finishes the run alone.
TEST_F(ClassificationWorkItems, BothItemsOnOneWorkerStillFinish) {
    SharedPtr<ClassificationChain> chain = MakeChain(4);
    ASSERT_TRUE(chain);
    std::mt19937 random(3);
    for (int workers : {1, 2}) {
        SharedPtr<ThreadPool> pool = runtimetest::MakeStartedPool(workers, "Processing");
        ASSERT_TRUE(pool);
        runtimetest::Work blocking;
        runtimetest::Gate gate;
        blocking.gate = &gate;
        blocking.ignoreCancellation = true;
        std::vector<SharedPtr<ConcreteThreadPoolWorkItem>> held;
        if (workers == 2) {
            // One worker is held by an unrelated item for the whole test.
            held.push_back(MakeShared<ConcreteThreadPoolWorkItem>(&blocking.function));
            ASSERT_TRUE(pool->TryEnqueue(held.back()));
            ASSERT_TRUE(runtimetest::Eventually([&] { return blocking.started.load() == 1; }));
        }
        Rig rig(*chain);
        for (int k = 0; k < 20; ++k) {
            SharedPtr<ImageHandler> image = Scene(random, static_cast<int>(random() % 70));
            auto item = MakeShared<ParallelClassificationWorkItem>();
            ASSERT_TRUE(rig.Start(*item, chain, image, pool));
            ASSERT_EQ(item->Wait(kGenerousUs), PromiseWaitResult::Resolved) << workers << " workers";
            EXPECT_EQ(item->ReadState(), State::Completed);
            EXPECT_EQ(item->ReadResult(), SerialLabel(*chain, image));
        }
        gate.Open();
        EXPECT_TRUE(pool->Stop());
    }
}

// Both workers pinned to one CPU: a thread waiting at a stage end holds the
// CPU its partner needs, so it must stop spinning and block, and the
// partner's arrival must wake it (a lost wake-up hangs the run). That sleep
// looks after its partner itself: the pool's wait check reports none of it.
TEST_F(ClassificationWorkItems, TwoWorkersOnOneCpuFinishEveryRun) {
    const long reported = VivedOzuzoveDezezazudNs::Threading::WaitCheck::Reported();
    SharedPtr<ClassificationChain> chain = MakeChain(4);
    ASSERT_TRUE(chain);
    const uint64_t allowed = GOS_get_process_cpu_mask();
    auto pool = MakeShared<ThreadPool>(2, runtimetest::NormalPriority(), VivedOzuzoveDezezazudNs::String("Processing"),
                                       allowed & (~allowed + 1));
    ASSERT_TRUE(pool);
    pool->PinWorkersToCpus();
    ASSERT_TRUE(pool->Start());
    Rig rig(*chain);
    std::mt19937 random(11);
    for (int k = 0; k < 40; ++k) {
        SharedPtr<ImageHandler> image = Scene(random, static_cast<int>(random() % 70));
        auto item = MakeShared<ParallelClassificationWorkItem>();
        ASSERT_TRUE(rig.Start(*item, chain, image, pool));
        ASSERT_EQ(item->Wait(kGenerousUs), PromiseWaitResult::Resolved) << k;
        EXPECT_EQ(item->ReadState(), State::Completed);
        EXPECT_EQ(item->ReadResult(), SerialLabel(*chain, image));
    }
    EXPECT_TRUE(pool->Stop());
    EXPECT_EQ(VivedOzuzoveDezezazudNs::Threading::WaitCheck::Reported(), reported);
}

TEST_F(ClassificationWorkItems, CancelBeforeStartAndOfQueuedItems) {
    SharedPtr<ClassificationChain> chain = MakeChain(4);
    SharedPtr<ThreadPool> pool = runtimetest::MakeStartedPool(1, "Processing");
    ASSERT_TRUE(chain && pool);
    std::mt19937 random(5);
    SharedPtr<ImageHandler> image = Scene(random, 40);
    Rig rig(*chain);

    // Idle: cancelled at once, no sync point resolved.
    auto idle = MakeShared<ParallelClassificationWorkItem>();
    SyncCounter idleCounter;
    idleCounter.Attach(*idle);
    EXPECT_EQ(idle->Cancel(), PromiseCancelResult::Cancelled);
    EXPECT_EQ(idle->ReadState(), State::Cancelled);
    EXPECT_EQ(idleCounter.calls.load(), 0);
    EXPECT_FALSE(rig.Start(*idle, chain, image, pool));

    // Both items still queued behind a blocked worker: the cancel takes them
    // out, arrives for both and ends the run itself.
    runtimetest::Work blocking;
    runtimetest::Gate gate;
    blocking.gate = &gate;
    blocking.ignoreCancellation = true;
    auto blocker = MakeShared<ConcreteThreadPoolWorkItem>(&blocking.function);
    ASSERT_TRUE(pool->TryEnqueue(blocker));
    ASSERT_TRUE(runtimetest::Eventually([&] { return blocking.started.load() == 1; }));
    auto queued = MakeShared<ParallelClassificationWorkItem>();
    SyncCounter counter;
    counter.Attach(*queued);
    ASSERT_TRUE(rig.Start(*queued, chain, image, pool));
    EXPECT_EQ(queued->Cancel(), PromiseCancelResult::Cancelled);
    EXPECT_EQ(queued->ReadState(), State::Cancelled);
    EXPECT_EQ(counter.calls.load(), 4);
    EXPECT_EQ(queued->kernelComputedSyncPoint.value, 2u);
    // Cancelling again or after the end does nothing.
    EXPECT_EQ(queued->Cancel(), PromiseCancelResult::AlreadyRequested);
    gate.Open();

    auto done = MakeShared<ParallelClassificationWorkItem>();
    ASSERT_TRUE(rig.Start(*done, chain, image, pool));
    ASSERT_EQ(done->Wait(kGenerousUs), PromiseWaitResult::Resolved);
    EXPECT_EQ(done->Cancel(), PromiseCancelResult::AlreadyFinal);
    EXPECT_EQ(done->ReadState(), State::Completed);
    EXPECT_TRUE(pool->Stop());
}

// Cancels at random moments of runs on a pool restricted, like the process,
// to two CPUs: every run ends, every sync point is resolved exactly once, and
// a run that still decided a label decided the right one.
TEST_F(ClassificationWorkItems, RandomCancelsNeverHangOnTwoCpus) {
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
    cpu_set_t two;
    CPU_ZERO(&two);
    uint64_t mask = 0;
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && cpu < 64 && taken < 2; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) {
            CPU_SET(cpu, &two);
            mask |= uint64_t{1} << cpu;
            ++taken;
        }
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof(two), &two), 0);
    {
        SharedPtr<ThreadPool> pool =
            MakeShared<ThreadPool>(2, runtimetest::NormalPriority(), String("Processing"), mask);
        ASSERT_TRUE(pool && pool->Start());
        SharedPtr<ClassificationChain> chain = MakeChain(4);
        ASSERT_TRUE(chain);
        std::mt19937 random(11);
        std::vector<SharedPtr<ImageHandler>> images;
        std::vector<uint32_t> labels;
        for (int k = 0; k < 8; ++k) {
            images.push_back(Scene(random, static_cast<int>(random() % 70)));
            labels.push_back(SerialLabel(*chain, images.back()));
        }
        Rig rig(*chain);
        auto single = MakeShared<SingleThreadInferenceContext>(*chain->model);
        std::map<int32_t, int> outcomes;
        for (int k = 0; k < 600; ++k) {
            const size_t which = random() % images.size();
            // Every third run is a serial one, whose stop paths differ.
            SharedPtr<ClassificationWorkItem> item;
            SyncCounter counter;
            if (k % 3 == 2) {
                auto serial = MakeShared<SerialClassificationWorkItem>();
                counter.Attach(*serial);
                ASSERT_TRUE(serial->TryStart(chain, rig.window, single, Roi, RowColumn{Rows, Columns}, images[which],
                                             pool));
                item = serial;
            } else {
                auto parallel = MakeShared<ParallelClassificationWorkItem>();
                counter.Attach(*parallel);
                ASSERT_TRUE(rig.Start(*parallel, chain, images[which], pool));
                item = parallel;
            }
            // Anywhere from before the first stage to after the decision;
            // every tenth run only once it has ended, so that the completed
            // path is taken however slowly the two CPUs run.
            if (k % 10 == 9) {
                ASSERT_EQ(item->Wait(kGenerousUs), PromiseWaitResult::Resolved) << "run " << k;
            } else {
                const uint32_t spins = random() % 400000;
                for (uint32_t s = 0; s < spins; ++s) {
                    asm volatile("" ::: "memory");
                }
            }
            (void)item->Cancel();
            ASSERT_EQ(item->Wait(kGenerousUs), PromiseWaitResult::Resolved) << "run " << k;
            const State::scope state = item->ReadState();
            ++outcomes[state];
            ASSERT_TRUE(state == State::Completed || state == State::Discarded || state == State::Cancelled);
            if (state != State::Cancelled) {
                EXPECT_EQ(item->ReadResult(), labels[which]) << "run " << k;
            }
            ASSERT_TRUE(runtimetest::Eventually([&] { return counter.calls.load() == 4; })) << "run " << k;
        }
        EXPECT_GT(outcomes[State::Cancelled], 0);
        EXPECT_GT(outcomes[State::Completed] + outcomes[State::Discarded], 0);
        EXPECT_TRUE(pool->Stop());
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof(allowed), &allowed), 0);
}

TEST_F(ClassificationWorkItems, ProfilingRecordTakesTheRunsCounts) {
    SharedPtr<ClassificationChain> chain = MakeChain(4);
    SharedPtr<ThreadPool> pool = runtimetest::MakeStartedPool(2, "Processing");
    ASSERT_TRUE(chain && pool);
    std::mt19937 random(9);
    SharedPtr<ImageHandler> image = Scene(random, 40);
    Rig rig(*chain);
    uint8_t memory[213] = {};
    auto record = MakeShared<EventQueueWorkItem>(MakeShared<SegmentInfo>(memory, 213));
    auto item = MakeShared<ParallelClassificationWorkItem>();
    ASSERT_TRUE(rig.Start(*item, chain, image, pool, record));
    ASSERT_EQ(item->Wait(kGenerousUs), PromiseWaitResult::Resolved);
    // Gaussian rows, 25 pair counters, support vectors: of the stage-end leaders.
    ASSERT_EQ(record->Length(), 27 * 4);
    uint32_t values[27];
    std::memcpy(values, memory, sizeof(values));
    EXPECT_LE(values[0], Rows + 2);
    EXPECT_LE(values[26], chain->supportVectorCount);
    EXPECT_EQ(item->ReadResult(), SerialLabel(*chain, image));
    EXPECT_TRUE(pool->Stop());
}

struct FinalCounter {
    void OnFinal(PromiseBase&) { ++calls; }
    int calls = 0;
    ZIDUD_INSTANCE_DELEGATE(FinalCounter, 1, handler, OnFinal, PromiseBase&);
};

TEST(ProfilingRecord, CompletionCancellationAndBounds) {
    uint8_t memory[213] = {};
    {
        auto record = MakeShared<EventQueueWorkItem>(MakeShared<SegmentInfo>(memory, 213));
        FinalCounter counter;
        record->finalStateDelegate.Subscribe(counter.handler);
        EXPECT_FALSE(record->IsStarted());
        for (int k = 0; k < 53; ++k) {
            ASSERT_TRUE(record->Append(static_cast<uint32_t>(k)));
        }
        EXPECT_FALSE(record->Append(99));  // 212 bytes written: 4 more do not fit
        EXPECT_EQ(record->Length(), 212);
        record->Complete();
        EXPECT_TRUE(record->IsInFinalState());
        EXPECT_FALSE(record->IsCancellationRequested());
        EXPECT_FALSE(record->Append(1));
        record->Complete();
        EXPECT_EQ(counter.calls, 1);
        EXPECT_EQ(record->Cancel(), PromiseCancelResult::AlreadyFinal);
        EXPECT_FALSE(record->IsStarted());
    }
    {
        auto record = MakeShared<EventQueueWorkItem>(MakeShared<SegmentInfo>(memory, 213));
        FinalCounter counter;
        record->finalStateDelegate.Subscribe(counter.handler);
        EXPECT_EQ(record->Cancel(), PromiseCancelResult::Cancelled);
        EXPECT_TRUE(record->IsCancellationRequested());
        record->Complete();
        EXPECT_TRUE(record->IsCancellationRequested());
        EXPECT_FALSE(record->Append(1));
        EXPECT_EQ(counter.calls, 1);
    }
}

// Everything a run needs is made beforehand; the run itself (arming, both
// threads' stages, the decision, the end) allocates nothing: counted by
// replacing the C allocation functions, which operator new and the class
// library both use.
TEST_F(ClassificationWorkItems, ARunAllocatesNothing) {
    if (!ZulTest::CountsAllocations()) {
        GTEST_SKIP() << "allocations are not counted under a sanitizer";
    }
    SharedPtr<ClassificationChain> chain = MakeChain(4);
    SharedPtr<ThreadPool> pool = runtimetest::MakeStartedPool(2, "Processing");
    ASSERT_TRUE(chain && pool);
    std::mt19937 random(13);
    SharedPtr<ImageHandler> image = Scene(random, 40);
    Rig rig(*chain);
    auto single = MakeShared<SingleThreadInferenceContext>(*chain->model);
    // The counter sees the class library's allocations and operator new.
    ZulTest::CountAllocationsEverywhere(true);
    { auto probe = MakeShared<SegmentInfo>(nullptr, 0); std::vector<int> v(3); }
    ZulTest::CountAllocationsEverywhere(false);
    ASSERT_GE(ZulTest::AllocationCount(), 2u);
    // The first runs on fresh pool threads are not counted: they set up what
    // each thread makes once (thread-local state, first-use tables).
    for (int k = -30; k < 20; ++k) {
        auto item = MakeShared<ParallelClassificationWorkItem>();
        auto serial = MakeShared<SerialClassificationWorkItem>();
        SyncCounter counter;
        counter.Attach(*item);
        ZulTest::ResetAllocationCount();
        ZulTest::CountAllocationsEverywhere(true);
        // The caller's promise wait makes a wait token of its own: poll instead.
        const auto final = [](ClassificationWorkItem& w) {
            return runtimetest::Eventually([&] {
                const State::scope st = w.ReadState();
                return st == State::Completed || st == State::Discarded || st == State::Cancelled;
            });
        };
        const bool started = rig.Start(*item, chain, image, pool);
        const bool ended = started && final(*item);
        const bool serialStarted =
            serial->TryStart(chain, rig.window, single, Roi, RowColumn{Rows, Columns}, image, pool);
        const bool serialEnded = serialStarted && final(*serial);
        ZulTest::CountAllocationsEverywhere(false);
        ASSERT_TRUE(started && ended && serialStarted && serialEnded);
        EXPECT_TRUE(k < 0 || ZulTest::AllocationCount() == 0u) << ZulTest::AllocationCount() << " allocations in run " << k;
        EXPECT_EQ(item->ReadState(), State::Completed);
    }
    EXPECT_TRUE(pool->Stop());
}

}  // namespace

}  // namespace parallel_classification_test
