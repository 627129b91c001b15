// Training with the device's default parameters (cells of 40, six shifts of
// 10 to each side: 169 placements per sample) on 20, 50 and 100 samples of
// two texture classes, for an 80 x 80 area (4 cells, 112 features).
//
// Time: the benchmark's own timing of one whole training (smoothing, votes,
// gamma, solver, model). Peak memory: the training runs once more in a forked
// child, whose getrusage ru_maxrss (the resident high-water mark) is read
// before and after; the delta is the memory the training added at its peak,
// counter "peak_MiB". The child starts from the parent's pages, so earlier
// cases do not hide a later peak. The ratios to 20 samples are computed from
// the reported times.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "ShortRun.hpp"
#include "TrainingCore.hpp"
#include "TrainingTestSupport.hpp"

using namespace trainingtest;

namespace {

const RowColumn Shape{80, 80};

SampleList Samples(int perClass) {
    SampleList samples;
    // Area 80 + 120 = 200; source region 206; anchors at the origin.
    AddTextures(samples, perClass, 210, 210, RowColumn{0, 0}, 7);
    return samples;
}

long MaxRssKiB() {
    rusage usage{};
    (void)getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Peak resident growth of one training, in KiB, measured in a child process.
double PeakKiB(int perClass) {
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) {
        return -1.0;
    }
    const pid_t child = fork();
    if (child == 0) {
        SampleList samples = Samples(perClass);
        const long before = MaxRssKiB();
        SharedPtr<ModelParameters> model;
        (void)TrainModel(Shape, DeviceDefaults(), samples, nullptr, model);
        const long grown = MaxRssKiB() - before;
        (void)!write(pipeEnds[1], &grown, sizeof grown);
        _exit(0);
    }
    close(pipeEnds[1]);
    long grown = -1;
    if (read(pipeEnds[0], &grown, sizeof grown) != static_cast<ssize_t>(sizeof grown)) {
        grown = -1;
    }
    close(pipeEnds[0]);
    int status = 0;
    (void)waitpid(child, &status, 0);
    return static_cast<double>(grown);
}

void Train(benchmark::State& state) {
    const int total = static_cast<int>(state.range(0));
    SampleList samples = Samples(total / 2);
    const TrainParameters parameters = DeviceDefaults();
    for (auto _ : state) {
        SharedPtr<ModelParameters> model;
        const TrainingCoreResult::scope code = TrainModel(Shape, parameters, samples, nullptr, model);
        if (code != TrainingCoreResult::Trained) {
            state.SkipWithError("training failed");
            return;
        }
        state.counters["support_vectors"] = static_cast<double>(model->supportVectorCount);
    }
    state.counters["vectors"] = static_cast<double>(total * 169);
    state.counters["peak_MiB"] = PeakKiB(total / 2) / 1024.0;
}

// The short run trains once on 20 samples.
BENCHMARK(Train)
    ->Arg(20)
    ->Apply([](benchmark::internal::Benchmark* b) {
        if (!zulbench::ShortRun()) {
            b->Arg(50)->Arg(100);
        }
    })
    ->Unit(benchmark::kMillisecond)
    ->Iterations(zulbench::FullOrShort(3, 1));

}  // namespace
