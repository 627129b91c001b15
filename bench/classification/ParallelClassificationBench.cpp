// Latency of one classified window (240 x 320, cells of 40, 100 support
// vectors of the exponential chi-square kernel): the parallel work item on a
// two-thread pool against the serial work item on the same pool and against
// the serial classification called directly. Each iteration arms a fresh
// work item (made outside the timing) and waits until it is final. The pool
// is placed as the program's processing pool: worker i on the i-th CPU the
// benchmark may use (run it under taskset -c <two CPUs>). Its workers run at
// the process's nice level, like the inline classification on the caller's
// thread: at nice 19 on a shared machine they would measure how the
// scheduler starves them, not the classification.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "ClassificationWorkItem.hpp"
#include "Gos.h"
#include "SerialClassification.hpp"
#include "ThreadPoolTestSupport.h"
#include "WindowGeometry.hpp"

using namespace ORK710_NS;
using VivedOzuzoveDezezazudNs::ImageGeometry;
using VivedOzuzoveDezezazudNs::ImageHandler;
using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::RawView;
using VivedOzuzoveDezezazudNs::SharedPtr;

namespace {

constexpr uint64_t Rows = 240, Columns = 320, Cell = 40, SupportVectors = 100;
constexpr uint64_t FeatureCount = Rows / Cell * (Columns / Cell) * 28;
const RowColumn Roi{4, 4};

SharedPtr<ImageHandler> Scene() {
    ImageGeometry geometry;
    geometry.lineLength = Columns + 16;
    geometry.lines = Rows + 16;
    SharedPtr<ImageHandler> image = MakeShared<ImageHandler>(geometry);
    RawView view;
    ImageHandler::GetRawView(view, *image);
    std::mt19937 random(17);
    for (int64_t r = 0; r < view.lines; ++r) {
        for (int64_t c = 0; c < view.lineLength; ++c) {
            view.firstPixel[r * view.pitch + c] = static_cast<uint8_t>((r * 3 + c * 5) % 200 + random() % 50);
        }
    }
    return image;
}

class TwoLabels : public IChainLabelSource {
public:
    bool FindLabel(int32_t, float& openness) const override {
        openness = 0.5f;
        return true;
    }
};

SharedPtr<ClassificationChain> Chain() {
    TrainParameters parameters;
    parameters.svmType = 1;
    parameters.kernelType = 4;
    parameters.xCellSize = Cell;
    parameters.yCellSize = Cell;
    std::mt19937 random(5);
    AlignedFloats vectors(SupportVectors * FeatureCount);
    for (uint64_t k = 0; k < SupportVectors * FeatureCount; ++k) {
        vectors.Data()[k] = random() % 3 == 0 ? 0.0f : static_cast<float>(random() % 1000) / 1000.0f;
    }
    const uint64_t stride = ModelParameters::CoefficientStrideFor(SupportVectors);
    AlignedFloats coefficients(stride / 4);
    for (uint64_t k = 0; k < SupportVectors; ++k) {
        coefficients.Data()[k] = k < SupportVectors / 2 ? 1.0f : -1.0f;
    }
    auto model = MakeShared<ModelParameters>(parameters, std::vector<int32_t>{0, 1}, SupportVectors, std::move(vectors),
                                             FeatureCount * 4, std::move(coefficients), AlignedFloats(), stride, 0.01f,
                                             std::vector<float>{0.0f}, std::vector<float>{},
                                             std::vector<uint64_t>{SupportVectors / 2, SupportVectors / 2}, Rows,
                                             Columns);
    SharedPtr<ClassificationChain> chain;
    (void)ClassificationChain::Bind(model, TwoLabels(), -1, chain);
    return chain;
}

struct Fixture {
    Fixture() {
        ready = runtimetest::EnsureRuntime();
        // The lowest level of the normal class maps onto the nice level the
        // runtime was set up with, the process's own.
        const int priority = static_cast<int>(GOS_task_get_priority_class() | GOS_task_get_min_priority());
        pool = MakeShared<ThreadPool>(2, priority, VivedOzuzoveDezezazudNs::String("Processing"), UINT64_MAX);
        if (pool) {
            pool->PinWorkersToCpus();
            if (!pool->Start()) {
                pool.Reset();
            }
        }
        chain = Chain();
        image = Scene();
        ready = ready && pool && chain && image;
        if (ready) {
            window = MakeShared<InferenceContext>(*chain->model);
            single = MakeShared<SingleThreadInferenceContext>(*chain->model);
            for (auto& t : threads) {
                t = MakeShared<PerThreadInferenceContext>(*chain->model);
            }
            PerThreadInferenceContext::Pair(*threads[0], *threads[1]);
            CreateThreadContexts(*chain->model, 2, Roi, partitions);
        }
    }
    bool ready = false;
    SharedPtr<ThreadPool> pool;
    SharedPtr<ClassificationChain> chain;
    SharedPtr<ImageHandler> image;
    SharedPtr<InferenceContext> window;
    SharedPtr<SingleThreadInferenceContext> single;
    SharedPtr<PerThreadInferenceContext> threads[2];
    std::vector<ThreadPartition> partitions;
};

Fixture& Shared() {
    static Fixture fixture;
    return fixture;
}

// A spinning caller would compete with the pool's workers for the CPUs.
void WaitUntilFinal(ClassificationWorkItem& item) { (void)item.Wait(-1); }

void BM_WindowParallelItem(benchmark::State& state) {
    Fixture& f = Shared();
    if (!f.ready) {
        state.SkipWithError("no runtime");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        auto item = MakeShared<ParallelClassificationWorkItem>();
        state.ResumeTiming();
        uint64_t stamp = 0;
        if (!item->TryStart(f.chain, SharedPtr<EventQueueWorkItem>(), f.window, f.threads, 2, f.partitions.data(), 2,
                            f.image, f.pool, stamp)) {
            state.SkipWithError("not started");
            return;
        }
        WaitUntilFinal(*item);
    }
}
BENCHMARK(BM_WindowParallelItem)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_WindowSerialItem(benchmark::State& state) {
    Fixture& f = Shared();
    if (!f.ready) {
        state.SkipWithError("no runtime");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        auto item = MakeShared<SerialClassificationWorkItem>();
        state.ResumeTiming();
        if (!item->TryStart(f.chain, f.window, f.single, Roi, RowColumn{Rows, Columns}, f.image, f.pool)) {
            state.SkipWithError("not started");
            return;
        }
        WaitUntilFinal(*item);
    }
}
BENCHMARK(BM_WindowSerialItem)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_WindowSerialInline(benchmark::State& state) {
    Fixture& f = Shared();
    if (!f.ready) {
        state.SkipWithError("no runtime");
        return;
    }
    uint32_t label = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(ClassifySerial(*f.chain, f.image, Roi, *f.window, *f.single, nullptr, label));
    }
}
BENCHMARK(BM_WindowSerialInline)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace


