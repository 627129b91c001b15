// Latency of one classified window (240 x 320, cells of 40, 100 support
// vectors of the exponential chi-square kernel): the parallel work item on a
// two-thread pool against the serial work item on the same pool and against
// the serial classification called directly. Each iteration arms a fresh
// work item (made outside the timing) and waits until it is final. The pool
// is placed as the program's processing pool: worker i on the i-th CPU the
// benchmark may use (run it under taskset -c <two CPUs>). Its workers run at
// the normal class's most urgent level: nice -20 where the process may lower
// a thread's nice value (root), else the process's own level. The models'
// workers below run at the same level, placed the same way.
//
// RatioWorkItems times one thread and two threads of ours, and of a model of
// the same shape that runs none of our code, in turn within each iteration:
// the serial item and the parallel item queued to the sleeping pool workers,
// the caller waiting; and the model's window posted whole to one sleeping
// worker or in two halves to two, the caller waiting asleep. The model's work
// is the kernel values of the window's histogram against every support
// vector, repeated so that one pass over all of them takes as long as the
// whole serial classification. Reported: each one's ratio of one thread over
// two (of the median windows), and ours over the model's, the share of the
// shape's own gain that ours reaches. Two-thread ratios are quoted against
// this model alone.
//
// CallerComputesHalf times a shape the program does not have, for what it
// would give: the calling thread computes half of the model's work itself
// while the model's second worker computes the other half, asleep between
// windows or spinning. Its ratio is no measure of ours.
//
// PairedClaims times one partition claim of a stage shared by the two CPUs,
// the one cost of the split that grows with the partition count.
#include <benchmark/benchmark.h>

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ClassificationWorkItem.hpp"
#include "Gos.h"
#include "InTurn.hpp"
#include "ModelWorkers.hpp"
#include "PartitionSync.hpp"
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
        priority = GOS_task_get_priority_class() | GOS_task_get_min_priority();
        pool = MakeShared<ThreadPool>(2, static_cast<int>(priority), VivedOzuzoveDezezazudNs::String("Processing"),
                                      UINT64_MAX);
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
    // The normal class's most urgent level, of the pool's workers and the
    // models' (the task layer maps it onto nice -20 where it may).
    uint32_t priority = 0;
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

using Clock = std::chrono::steady_clock;

double MicrosecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// Ours or a model, one thread and two: each returns the microseconds of its
// timed part, or a negative value when it could not run; and their times.
struct InTurnPair {
    const char* name;
    std::function<double()> one;
    std::function<double()> two;
    std::vector<double> microseconds[2] = {};
};

// Runs one and two of each pair once per iteration, in turn: the pairs and,
// within each pair, one and two change places every other iteration. With
// apartUs, each run starts that long after the last one ended, untimed:
// windows an image apart, as in the camera, find the workers asleep; back to
// back, a worker that has just finished may still be awake for the next one.
// Reports the medians "<name>_one_p50_us" and "<name>_two_p50_us", their
// ratio "<name>_ratio" (one over two) and, for every pair after the first,
// "ours_over_<name>": the first's ratio over that pair's. Medians, so that
// the windows a busy machine preempts weigh no more than their number.
void TimeInTurn(benchmark::State& state, std::vector<InTurnPair>& pairs, int64_t apartUs = 0) {
    uint64_t round = 0;
    for (auto _ : state) {
        double iteration = 0.0;
        for (std::size_t p = 0; p < pairs.size(); ++p) {
            InTurnPair& pair = pairs[round % 2 == 0 ? p : pairs.size() - 1 - p];
            for (int turn = 0; turn < 2; ++turn) {
                if (apartUs > 0) {
                    std::this_thread::sleep_for(std::chrono::microseconds(apartUs));
                }
                const int which = (turn == 0) == (round / 2 % 2 == 0) ? 0 : 1;
                const double us = which == 0 ? pair.one() : pair.two();
                if (us < 0.0) {
                    state.SkipWithError("not started");
                    return;
                }
                pair.microseconds[which].push_back(us);
                iteration += us;
            }
        }
        ++round;
        state.SetIterationTime(iteration * 1e-6);
    }
    std::vector<double> ratios;
    for (InTurnPair& pair : pairs) {
        const double one = zulbench::Median(pair.microseconds[0]);
        const double two = zulbench::Median(pair.microseconds[1]);
        state.counters[std::string(pair.name) + "_one_p50_us"] = one;
        state.counters[std::string(pair.name) + "_two_p50_us"] = two;
        ratios.push_back(two > 0.0 ? one / two : 0.0);
    }
    zulbench::Ratios(state, pairs, ratios, "ratio");
}

double Timed(const std::function<void()>& run) {
    const Clock::time_point start = Clock::now();
    run();
    return MicrosecondsSince(start);
}

// The n-th CPU the process may use, as a mask.
uint64_t NthAllowedCpu(uint64_t n) { return ThreadPool::PinnedWorkerMask(UINT64_MAX, n, 2); }

// The models' work: the kernel values of the window's histogram against the
// support vectors over and over, in units of one vector (unit u is vector u
// modulo their count), as many units as take as long as the whole serial
// classification. Two model workers run it, placed and prioritised as the
// pool's.
class KernelModel {
public:
    KernelModel() {
        Fixture& f = Shared();
        if (!f.ready) {
            return;
        }
        uint32_t label = 0;
        (void)ClassifySerial(*f.chain, f.image, Roi, *f.window, *f.single, nullptr, label);
        histogram.assign(f.single->histogram.data, f.single->histogram.data + f.single->histogram.count);
        for (std::vector<float>& out : values) {
            out.assign(SupportVectors, 0.0f);
        }
        // The shortest of a few runs of each, as the benchmark's quiet case.
        double serialUs = 1e9;
        double passUs = 1e9;
        for (int k = 0; k < 20; ++k) {
            serialUs = std::min(serialUs, Timed([&] {
                                    (void)ClassifySerial(*f.chain, f.image, Roi, *f.window, *f.single, nullptr, label);
                                }));
            passUs = std::min(passUs, Timed([&] { Compute(0, SupportVectors, values[Caller].data()); }));
        }
        units = std::max<uint64_t>(2, static_cast<uint64_t>(serialUs / passUs * SupportVectors + 0.5));
        workers = std::make_unique<zulbench::ModelWorkers>(
            std::vector<uint64_t>{NthAllowedCpu(0), NthAllowedCpu(1)}, f.priority,
            [this](int worker, uint64_t first, uint64_t last) { Compute(first, last, values[worker].data()); });
        ready = workers->Ready();
    }

    bool ready = false;
    uint64_t units = SupportVectors;

    // The program's shape: the whole posted to one sleeping worker, or a half
    // to each of two, the caller waiting asleep.
    void PostedWhole() { workers->Await(workers->Post({{0, 0, units}}), false); }
    void PostedHalves() { workers->Await(workers->Post({{0, 0, units / 2}, {1, units / 2, units}}), false); }

    // The other shape: the calling thread computes the whole, or the first
    // half while the second worker computes the other, and spins until it is
    // done. The second worker spins for its halves, or sleeps until each one.
    void Inline() { Compute(0, units, values[Caller].data()); }
    void CallerHalf() {
        const uint32_t window = workers->Post({{1, units / 2, units}});
        Compute(0, units / 2, values[Caller].data());
        workers->Await(window, true);
    }
    void HelperSpins(bool on) { workers->Spin(1, on); }

private:
    static constexpr int Caller = 2;

    void Compute(uint64_t first, uint64_t last, float* out) {
        Fixture& f = Shared();
        const FeatureVector x{histogram.size(), 0, histogram.data()};
        while (first < last) {
            const uint64_t vector = first % SupportVectors;
            const uint64_t count = std::min(last - first, SupportVectors - vector);
            KernelRange(f.chain->kernel, *f.chain, x, vector, count, out + vector);
            first += count;
        }
        benchmark::DoNotOptimize(out[0]);
    }

    std::vector<float> histogram;
    // The results of each worker and of the caller, apart.
    std::vector<float> values[3];
    std::unique_ptr<zulbench::ModelWorkers> workers;
};

KernelModel& Model() {
    static KernelModel model;
    return model;
}

// Ours and the model of its shape in turn, each one thread against two,
// every run timed from its start to its end; back to back and 2 ms apart.
void BM_RatioWorkItems(benchmark::State& state) {
    Fixture& f = Shared();
    KernelModel& model = Model();
    if (!f.ready || !model.ready) {
        state.SkipWithError("no runtime");
        return;
    }
    std::vector<InTurnPair> pairs;
    pairs.push_back({"ours",
                     [&] {
                         auto serial = MakeShared<SerialClassificationWorkItem>();
                         const Clock::time_point start = Clock::now();
                         if (!serial->TryStart(f.chain, f.window, f.single, Roi, RowColumn{Rows, Columns}, f.image,
                                               f.pool)) {
                             return -1.0;
                         }
                         WaitUntilFinal(*serial);
                         return MicrosecondsSince(start);
                     },
                     [&] {
                         auto item = MakeShared<ParallelClassificationWorkItem>();
                         const Clock::time_point start = Clock::now();
                         uint64_t stamp = 0;
                         if (!item->TryStart(f.chain, SharedPtr<EventQueueWorkItem>(), f.window, f.threads, 2,
                                             f.partitions.data(), 2, f.image, f.pool, stamp)) {
                             return -1.0;
                         }
                         WaitUntilFinal(*item);
                         return MicrosecondsSince(start);
                     }});
    pairs.push_back({"model", [&] { return Timed([&] { model.PostedWhole(); }); },
                     [&] { return Timed([&] { model.PostedHalves(); }); }});
    TimeInTurn(state, pairs, state.range(0));
    state.counters["passes"] = static_cast<double>(model.units) / SupportVectors;
}
BENCHMARK(BM_RatioWorkItems)->ArgName("apart_us")->Arg(0)->Arg(2000)->Unit(benchmark::kMicrosecond)->UseManualTime();

// The calling thread pinned to the first CPU, computing the whole or a half.
void BM_CallerComputesHalf(benchmark::State& state) {
    KernelModel& model = Model();
    if (!model.ready) {
        state.SkipWithError("no runtime");
        return;
    }
    cpu_set_t before;
    CPU_ZERO(&before);
    (void)pthread_getaffinity_np(pthread_self(), sizeof(before), &before);
    (void)zulbench::PinCallingThread(NthAllowedCpu(0));
    model.HelperSpins(state.range(0) != 0);
    std::vector<InTurnPair> pairs;
    pairs.push_back({"caller_half", [&] { return Timed([&] { model.Inline(); }); },
                     [&] { return Timed([&] { model.CallerHalf(); }); }});
    TimeInTurn(state, pairs);
    model.HelperSpins(false);
    (void)pthread_setaffinity_np(pthread_self(), sizeof(before), &before);
    state.counters["passes"] = static_cast<double>(model.units) / SupportVectors;
}
BENCHMARK(BM_CallerComputesHalf)
    ->ArgName("helper_spins")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime();

// The claims of one stage shared by two threads on the two CPUs, each
// partition followed by a fixed amount of work (about a sampled row of the
// fill): the time one claim takes, which is the time its two cache lines
// take to come over from the other CPU. With prepared set, the next claim is
// prepared before the last fifth of each partition's work, as the fill does.
void BM_PairedClaims(benchmark::State& state) {
    const bool prepared = state.range(0) != 0;
    constexpr int64_t Partitions = 120;
    constexpr int WorkSteps = 600;
    double claimNs = 0.0;
    double workNs = 0.0;
    int64_t claims = 0;
    int64_t taken[2] = {0, 0};
    for (auto _ : state) {
        LockLessSyncStright straight(Partitions);
        LockLessSyncReverse reverse(-1);
        LinkPair(straight, reverse);
        std::atomic<int> ready{0};
        double spent[2][2] = {};
        int64_t counted[2] = {0, 0};
        const auto run = [&](int side) {
            (void)zulbench::PinCallingThread(NthAllowedCpu(static_cast<uint64_t>(side)));
            LockLessSync& own = side == 0 ? static_cast<LockLessSync&>(straight) : reverse;
            ready.fetch_add(1);
            while (ready.load() < 2) {
            }
            float x = 1.0f;
            for (int64_t i = side == 0 ? 0 : Partitions - 1; i >= 0 && i < Partitions; i += side == 0 ? 1 : -1) {
                const Clock::time_point before = Clock::now();
                const bool claimed = side == 0 ? straight.Claim(i, 1) : reverse.Claim(i, 1);
                const Clock::time_point after = Clock::now();
                spent[side][0] += std::chrono::duration<double, std::nano>(after - before).count();
                ++counted[side];
                if (!claimed) {
                    break;
                }
                for (int k = 0; k < WorkSteps; ++k) {
                    if (prepared && k == WorkSteps * 4 / 5) {
                        own.PrepareClaim();
                    }
                    x = x * 0.999999f + 1.0f;
                }
                benchmark::DoNotOptimize(x);
                spent[side][1] += std::chrono::duration<double, std::nano>(Clock::now() - after).count();
                ++taken[side];
            }
        };
        std::thread other(run, 1);
        run(0);
        other.join();
        claimNs += spent[0][0] + spent[1][0];
        workNs += spent[0][1] + spent[1][1];
        claims += counted[0] + counted[1];
    }
    const double partitions = static_cast<double>(taken[0] + taken[1]);
    state.counters["claim_ns"] = claims > 0 ? claimNs / static_cast<double>(claims) : 0.0;
    state.counters["work_ns"] = partitions > 0.0 ? workNs / partitions : 0.0;
}
BENCHMARK(BM_PairedClaims)->ArgName("prepared")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
