// The classification of a client's unstaged image: one 240 x 320 window
// (cells of 40, 100 support vectors of the exponential chi-square kernel)
// from the Start method to the label FinalizeProcessUnstagedImage(-1) hands
// back, set-up included, on two workers and on one of the session's
// processing pool. Beside them, on the same pool, chain and pixels: the run's
// classification part alone (the item's own enqueue-to-end stamps) and the
// bare parallel work item armed and awaited as the classification benchmark
// does (BM_WindowParallelItem). Run it under taskset -c <two CPUs>.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "ClassificationWorkItem.hpp"
#include "ConfigurationBenchRig.hpp"
#include "QuickTraining.hpp"
#include "SensorWindow.hpp"
#include "WindowGeometry.hpp"

namespace configuration_unstaged_process_bench {

namespace {

using namespace configtest;
using Interface = ConfigurationInterface;

constexpr uint64_t Rows = 240, Columns = 320, Cell = 40, SupportVectors = 100;
constexpr uint64_t FeatureCount = Rows / Cell * (Columns / Cell) * 28;
constexpr uint64_t Slot = 4;

SharedPtr<ModelParameters> Model() {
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
    return MakeShared<ModelParameters>(parameters, std::vector<int32_t>{0, 1}, SupportVectors, std::move(vectors),
                                       FeatureCount * 4, std::move(coefficients), AlignedFloats(), stride, 0.01f,
                                       std::vector<float>{0.0f}, std::vector<float>{},
                                       std::vector<uint64_t>{SupportVectors / 2, SupportVectors / 2}, Rows, Columns);
}

// A session whose job holds the model, with an unstaged image that covers
// the model's acquisition window at the job's anchor.
struct Bench {
    bool SetUp() {
        rig.job.sensorColumns = 1280;
        rig.job.sensorRows = 1280;
        if (!configbench::SetUp(rig) || !rig.job.StoreBank(Slot)) {
            return false;
        }
        client = rig.Client();
        model = Model();
        if (!client || !model || StartSession(*client) != Code::Done ||
            Locked(*client, [&] { return client->LoadJob(static_cast<int16_t>(Slot)); }) != Code::Done ||
            !Locked(*client, [&] { return client->JobModification()->SetChain(*model); })) {
            return false;
        }
        const RowColumn margin = Locked(*client, [&] { return client->BorderMargin(); });
        const RowColumn padded = PaddedShape(model->trainParameters, RowColumn{Rows, Columns});
        const int32_t width = static_cast<int32_t>(padded.column + 64);
        const int32_t height = static_cast<int32_t>(padded.row + 64);
        std::vector<char> pixels(static_cast<size_t>(width) * static_cast<size_t>(height));
        std::mt19937 random(17);
        for (int32_t r = 0; r < height; ++r) {
            for (int32_t c = 0; c < width; ++c) {
                pixels[static_cast<size_t>(r * width + c)] = static_cast<char>((r * 3 + c * 5) % 200 + random() % 50);
            }
        }
        if (UploadAtOrigin(*client, margin, pixels.data(), height, width) != Code::Done) {
            return false;
        }
        pool = Locked(*client, [&] { return client->ProcessingPool(); });
        return pool && pool->GetThreadCount() == 2;
    }
    void TearDown() {
        if (client) {
            (void)CancelSession(*client);
            client.Reset();
        }
        pool.Reset();
        rig.TearDown();
    }

    SessionRig rig;
    SharedPtr<Interface> client;
    SharedPtr<ModelParameters> model;
    SharedPtr<ThreadPool> pool;
};

// Start to label; with stamps the manual time is the run's own
// enqueue-to-end time.
void Classify(benchmark::State& state, bool parallel, bool stamps) {
    Bench bench;
    if (!bench.SetUp()) {
        state.SkipWithError("the session could not be set up (two processing CPUs needed)");
        bench.TearDown();
        return;
    }
    Interface& client = *bench.client;
    for (auto _ : state) {
        const int32_t started =
            parallel ? client.StartProcessUnstagedImage() : client.StartProcessUnstagedImageSingleThread();
        const Interface::ProcessingResult r = started == Code::Done ? client.FinalizeProcessUnstagedImage(-1)
                                                                    : Interface::ProcessingResult{};
        if (r.returnType != Code::Done || !r.valid) {
            state.SkipWithError("not classified");
            break;
        }
        if (stamps) {
            state.SetIterationTime(static_cast<double>(r.processingCompletedTimestamp - r.processingStartedTimestamp) /
                                   1e6);
        }
    }
    bench.TearDown();
}

void BM_UnstagedImageTwoThreads(benchmark::State& state) { Classify(state, true, false); }
BENCHMARK(BM_UnstagedImageTwoThreads)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_UnstagedImageSingleThread(benchmark::State& state) { Classify(state, false, false); }
BENCHMARK(BM_UnstagedImageSingleThread)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_UnstagedImageTwoThreadsClassificationPart(benchmark::State& state) { Classify(state, true, true); }
BENCHMARK(BM_UnstagedImageTwoThreadsClassificationPart)->Unit(benchmark::kMicrosecond)->UseManualTime();

// The bare parallel item on the same pool, chain and pixels, its contexts
// made once, each iteration arming a fresh item and waiting for its end.
void BM_WindowParallelItem(benchmark::State& state) {
    Bench bench;
    if (!bench.SetUp()) {
        state.SkipWithError("the session could not be set up (two processing CPUs needed)");
        bench.TearDown();
        return;
    }
    SharedPtr<ClassificationChain> chain;
    const SharedPtr<Interface::UnstagedImage> unstaged =
        Locked(*bench.client, [&] { return bench.client->CurrentUnstagedImage(); });
    class TwoLabels : public IChainLabelSource {
    public:
        bool FindLabel(int32_t, float& openness) const override {
            openness = 0.5f;
            return true;
        }
    };
    AcquisitionConfiguration configuration = bench.rig.job.acquisition->GetCurrentConfiguration();
    RowColumn offset;
    RowColumn roi;
    RowColumn anchor;
    if (ClassificationChain::Bind(bench.model, TwoLabels(), -1, chain) != ChainBindResult::Bound || !unstaged ||
        !ComputeAcquisitionWindow(bench.rig.job.acquisition, bench.model->trainParameters, Rows, Columns,
                                  modestest::BankSpec().anchor, configuration, offset, roi, anchor)) {
        state.SkipWithError("no chain");
        bench.TearDown();
        return;
    }
    const SharedPtr<InferenceContext> window = MakeShared<InferenceContext>(*bench.model);
    SharedPtr<PerThreadInferenceContext> threads[2];
    for (auto& t : threads) {
        t = MakeShared<PerThreadInferenceContext>(*bench.model);
    }
    PerThreadInferenceContext::Pair(*threads[0], *threads[1]);
    std::vector<ThreadPartition> partitions;
    CreateThreadContexts(*bench.model, 2, roi, partitions);
    for (auto _ : state) {
        state.PauseTiming();
        auto item = MakeShared<ParallelClassificationWorkItem>();
        state.ResumeTiming();
        uint64_t stamp = 0;
        if (!item->TryStart(chain, SharedPtr<EventQueueWorkItem>(), window, threads, 2, partitions.data(), 2,
                            unstaged->sampleImage, bench.pool, stamp)) {
            state.SkipWithError("not started");
            break;
        }
        (void)item->Wait(-1);
    }
    bench.TearDown();
}
BENCHMARK(BM_WindowParallelItem)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

}  // namespace configuration_unstaged_process_bench
