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
//
// The Ratio cases time one thread and two threads alternately within one
// iteration and report both means and their ratio: the work items (serial
// item against parallel item, queued to the sleeping workers), and beside
// them the model of an ideal split, where the calling thread and one helper thread on the other CPU each take
// half of the same amount of kernel work, the helper either woken from a
// sleep or spinning. The distance between the items' ratio and the model's
// is the cost of the hand-offs that is the items' own.
//
// PairedClaims times one partition claim of a stage shared by the two CPUs,
// the one cost of the split that grows with the partition count.
#include <benchmark/benchmark.h>

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include "ClassificationWorkItem.hpp"
#include "Gos.h"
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

using Clock = std::chrono::steady_clock;

double MicrosecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// Runs one and two once per iteration, in turn first, and reports their mean
// times and the ratio one / two. Each returns the microseconds of its timed
// part, or a negative value when it could not run. With apartUs, each run
// starts that long after the last one ended, untimed: windows an image
// apart, as in the camera, find the pool's workers asleep; back to back, a
// worker that has just finished may still be awake for the next one.
template <class One, class Two>
void TimeInTurn(benchmark::State& state, One one, Two two, int64_t apartUs = 0) {
    double sums[2] = {0.0, 0.0};
    bool oneFirst = true;
    for (auto _ : state) {
        double iteration = 0.0;
        for (int turn = 0; turn < 2; ++turn) {
            if (apartUs > 0) {
                std::this_thread::sleep_for(std::chrono::microseconds(apartUs));
            }
            const int which = (turn == 0) == oneFirst ? 0 : 1;
            const double us = which == 0 ? one() : two();
            if (us < 0.0) {
                state.SkipWithError("not started");
                return;
            }
            sums[which] += us;
            iteration += us;
        }
        oneFirst = !oneFirst;
        state.SetIterationTime(iteration * 1e-6);
    }
    const double n = static_cast<double>(std::max<int64_t>(state.iterations(), 1));
    state.counters["one_us"] = sums[0] / n;
    state.counters["two_us"] = sums[1] / n;
    state.counters["ratio"] = sums[1] > 0.0 ? sums[0] / sums[1] : 0.0;
}

// The n-th CPU the process may use, as a mask.
uint64_t NthAllowedCpu(uint64_t n) { return ThreadPool::PinnedWorkerMask(UINT64_MAX, n, 2); }

bool PinCallingThread(uint64_t mask) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu = 0; cpu < 64; ++cpu) {
        if ((mask >> cpu) & 1u) {
            CPU_SET(cpu, &set);
        }
    }
    return pthread_setaffinity_np(pthread_self(), sizeof(set), &set) == 0;
}

// The serial item and the parallel item with both halves on the pool, each
// timed from its start to its end; back to back and 2 ms apart.
void BM_RatioWorkItems(benchmark::State& state) {
    Fixture& f = Shared();
    if (!f.ready) {
        state.SkipWithError("no runtime");
        return;
    }
    TimeInTurn(
        state,
        [&] {
            auto serial = MakeShared<SerialClassificationWorkItem>();
            const Clock::time_point start = Clock::now();
            if (!serial->TryStart(f.chain, f.window, f.single, Roi, RowColumn{Rows, Columns}, f.image, f.pool)) {
                return -1.0;
            }
            WaitUntilFinal(*serial);
            return MicrosecondsSince(start);
        },
        [&] {
            auto item = MakeShared<ParallelClassificationWorkItem>();
            const Clock::time_point start = Clock::now();
            uint64_t stamp = 0;
            if (!item->TryStart(f.chain, SharedPtr<EventQueueWorkItem>(), f.window, f.threads, 2, f.partitions.data(),
                                2, f.image, f.pool, stamp)) {
                return -1.0;
            }
            WaitUntilFinal(*item);
            return MicrosecondsSince(start);
        },
        state.range(0));
}
BENCHMARK(BM_RatioWorkItems)->ArgName("apart_us")->Arg(0)->Arg(2000)->Unit(benchmark::kMicrosecond)->UseManualTime();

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
            (void)PinCallingThread(NthAllowedCpu(static_cast<uint64_t>(side)));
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

// The model of an ideal split: the kernel values of the window's histogram
// against every support vector, repeated so that one pass over all of them
// takes as long as the whole serial classification. Alone, the calling
// thread computes all of them; split, it computes the first half while a
// helper pinned to the other CPU computes the second, and it spins until the
// helper is done. The helper waits for its turn asleep on a futex or
// spinning.
class SplitModel {
public:
    SplitModel() {
        Fixture& f = Shared();
        if (!f.ready) {
            return;
        }
        uint32_t label = 0;
        (void)ClassifySerial(*f.chain, f.image, Roi, *f.window, *f.single, nullptr, label);
        histogram.assign(f.single->histogram.data, f.single->histogram.data + f.single->histogram.count);
        values.assign(SupportVectors, 0.0f);
        helperValues.assign(SupportVectors, 0.0f);
        // The shortest of a few runs of each, as the benchmark's quiet case.
        double serialUs = 1e9;
        double passUs = 1e9;
        for (int k = 0; k < 20; ++k) {
            Clock::time_point start = Clock::now();
            (void)ClassifySerial(*f.chain, f.image, Roi, *f.window, *f.single, nullptr, label);
            serialUs = std::min(serialUs, MicrosecondsSince(start));
            start = Clock::now();
            Compute(0, SupportVectors, 1, values.data());
            passUs = std::min(passUs, MicrosecondsSince(start));
        }
        passes = std::max<uint64_t>(1, static_cast<uint64_t>(serialUs / passUs + 0.5));
        helper = std::thread([this] { HelperLoop(); });
        ready = true;
    }
    ~SplitModel() {
        if (helper.joinable()) {
            turn.store(Stop);
            Wake(turn);
            helper.join();
        }
    }

    bool ready = false;
    uint64_t passes = 1;

    void One() { Compute(0, SupportVectors, passes, values.data()); }

    void Two() {
        const uint32_t next = issued + 1 == Stop ? 1 : issued + 1;
        issued = next;
        turn.store(next);
        if (!spinning.load(std::memory_order_relaxed)) {
            Wake(turn);
        }
        Compute(0, SupportVectors / 2, passes, values.data());
        while (done.load() != next) {
            CpuRelaxBench();
        }
    }

    // The helper spins for its turns, or sleeps until each one.
    void Spin(bool on) {
        spinning.store(on);
        Wake(turn);
    }

private:
    static constexpr uint32_t Stop = UINT32_MAX;

    // The futex calls a semaphore's wait and post make.
    static void Sleep(std::atomic<uint32_t>& word, uint32_t seen) {
        (void)syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
    }
    static void Wake(std::atomic<uint32_t>& word) {
        (void)syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    }

    static void CpuRelaxBench() {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }

    void Compute(uint64_t first, uint64_t last, uint64_t count, float* out) {
        Fixture& f = Shared();
        const FeatureVector x{histogram.size(), 0, histogram.data()};
        for (uint64_t pass = 0; pass < count; ++pass) {
            KernelRange(f.chain->kernel, *f.chain, x, first, last - first, out + first);
        }
        benchmark::DoNotOptimize(out[first]);
    }

    void HelperLoop() {
        (void)PinCallingThread(NthAllowedCpu(1));
        uint32_t served = 0;
        for (;;) {
            const uint32_t seen = turn.load();
            if (seen == Stop) {
                return;
            }
            if (seen == served) {
                if (spinning.load(std::memory_order_relaxed)) {
                    CpuRelaxBench();
                } else {
                    Sleep(turn, seen);
                }
                continue;
            }
            Compute(SupportVectors / 2, SupportVectors, passes, helperValues.data());
            served = seen;
            done.store(seen);
        }
    }

    std::vector<float> histogram;
    std::vector<float> values;
    std::vector<float> helperValues;
    std::atomic<bool> spinning{false};
    uint32_t issued = 0;
    alignas(64) std::atomic<uint32_t> turn{0};
    alignas(64) std::atomic<uint32_t> done{0};
    std::thread helper;
};

SplitModel& Model() {
    static SplitModel model;
    return model;
}

void RunModel(benchmark::State& state, bool spinning) {
    SplitModel& model = Model();
    if (!model.ready) {
        state.SkipWithError("no runtime");
        return;
    }
    cpu_set_t before;
    CPU_ZERO(&before);
    (void)pthread_getaffinity_np(pthread_self(), sizeof(before), &before);
    (void)PinCallingThread(NthAllowedCpu(0));
    model.Spin(spinning);
    const auto timed = [](auto run) {
        const Clock::time_point start = Clock::now();
        run();
        return MicrosecondsSince(start);
    };
    TimeInTurn(
        state, [&] { return timed([&] { model.One(); }); }, [&] { return timed([&] { model.Two(); }); });
    model.Spin(false);
    (void)pthread_setaffinity_np(pthread_self(), sizeof(before), &before);
    state.counters["passes"] = static_cast<double>(model.passes);
}

void BM_RatioModelSleepingHelper(benchmark::State& state) { RunModel(state, false); }
BENCHMARK(BM_RatioModelSleepingHelper)->Unit(benchmark::kMicrosecond)->UseManualTime();

void BM_RatioModelSpinningHelper(benchmark::State& state) { RunModel(state, true); }
BENCHMARK(BM_RatioModelSpinningHelper)->Unit(benchmark::kMicrosecond)->UseManualTime();

}  // namespace
