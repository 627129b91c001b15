// Histogram of 8-bit grey images against OpenCV's calcHist, single-threaded, on the two sensor
// image sizes: 32 bins over 0..256 (the exposure histogram) and 256 bins, on random images
// and on a dark image whose values fall in a few classes (long runs of equal increments).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "Mvl.h"

#ifdef MVL_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace mv_histogram_bench {

namespace {

// The value is the fourth benchmark argument, so a case name ending in 0 is random and one ending
// in 1 is dark.
enum Content { kRandom = 0, kDark = 1 };

std::vector<uint8_t> GreyImage(int32_t width, int32_t height, int64_t content)
{
    std::vector<uint8_t> bytes(size_t(width) * size_t(height));
    // The fixed seed gives both libraries the same pixels for a given size and content, and the
    // same ones on each run.
    std::mt19937 rng(17);
    for (auto& b : bytes) {
        // Dark pixels are 0 to 3: with 32 bins, each 8 values wide, they all land in bin 0; with
        // 256 bins they spread over bins 0 to 3.
        b = content == kRandom ? uint8_t(rng()) : uint8_t(rng() % 4);
    }
    return bytes;
}

void Args(benchmark::internal::Benchmark* b)
{
    for (int64_t bins : {32, 256}) {
        for (int64_t content : {kRandom, kDark}) {
            // The order width, height, bins, content is what the benchmarks read back as range(0)
            // to range(3); 2 bin counts, 2 contents and 2 sizes make 8 cases per library.
            b->Args({752, 480, bins, content})->Args({1280, 960, bins, content});
        }
    }
}

void BM_MvCalcArrHist_8U(benchmark::State& state)
{
    const auto width = int32_t(state.range(0)), height = int32_t(state.range(1));
    std::vector<uint8_t> bytes = GreyImage(width, height, state.range(3));
    MvMat mat;
    MvInitMatHeader(&mat, height, width, MV_8UC1, bytes.data(), width);
    int32_t bins = int32_t(state.range(2));
    float range[2] = {0.0f, 256.0f};
    float* ranges[1] = {range};
    MvHistogram* hist = MvCreateHistWDataType(&bins, ranges);
    void* planes[1] = {&mat};
    for (auto _ : state) {
        MvCalcArrHist(planes, hist);
        benchmark::DoNotOptimize(hist->mat.data.i[0]);
    }
    MvReleaseHist(&hist);
    state.SetItemsProcessed(state.iterations() * int64_t(width) * height);
}
BENCHMARK(BM_MvCalcArrHist_8U)->Apply(Args);

#ifdef MVL_HAVE_OPENCV
void BM_CvCalcHist_8U(benchmark::State& state)
{
    // calcHist may otherwise spread the image over OpenCV's worker threads, and the comparison is
    // per single thread.
    cv::setNumThreads(1);
    const auto width = int32_t(state.range(0)), height = int32_t(state.range(1));
    std::vector<uint8_t> bytes = GreyImage(width, height, state.range(3));
    cv::Mat image(height, width, CV_8UC1, bytes.data());
    const int channels[1] = {0};
    const int sizes[1] = {int(state.range(2))};
    const float range[2] = {0.0f, 256.0f};
    const float* ranges[1] = {range};
    // Left empty: calcHist allocates it in the first iteration and reuses the buffer afterwards,
    // since size and type stay the same.
    cv::Mat hist;
    for (auto _ : state) {
        cv::calcHist(&image, 1, channels, cv::Mat(), hist, 1, sizes, ranges);
        benchmark::DoNotOptimize(hist.data);
    }
    state.SetItemsProcessed(state.iterations() * int64_t(width) * height);
}
BENCHMARK(BM_CvCalcHist_8U)->Apply(Args);
#endif

} // namespace

}  // namespace mv_histogram_bench
