// MvResize against cv::resize, single-threaded, 8-bit grey, halving the two sensor sizes
// (1280x960 -> 640x480 and 752x480 -> 376x240), per method. The ratio of two runs of one size
// and method is ours / OpenCV's time.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "Mvl.h"

#ifdef MVL_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

// Owns the pixels and a matrix header laid over them, so a Grey must outlive each call that is
// handed its mat. A copied Grey would carry a header still aimed at the first one's bytes.
struct Grey {
    std::vector<uint8_t> bytes;
    MvMat mat;
    Grey(int32_t rows, int32_t cols) : bytes(size_t(rows) * size_t(cols))
    {
        // The seed depends on the size alone, so both libraries shrink the same picture: 960 rows
        // by 1280 columns gives 960 * 131 + 1280 = 127040.
        std::mt19937 rng(uint32_t(rows * 131 + cols));
        for (auto& b : bytes) {
            b = uint8_t(rng());
        }
        // The step is cols bytes, which holds only for one byte per pixel and rows without
        // padding.
        MvInitMatHeader(&mat, rows, cols, MV_8UC1, bytes.data(), cols);
    }
};

void Sizes(benchmark::internal::Benchmark* b)
{
    b->Args({1280, 960})->Args({752, 480});
}

void MvResizeGrey(benchmark::State& state, int32_t method)
{
    const int32_t w = int32_t(state.range(0)), h = int32_t(state.range(1));
    // The arguments come as width, height but Grey takes rows first, hence the swap: 1280, 960
    // gives a 960 x 1280 source and a 480 x 640 target. Filling the target with noise also touches
    // its memory before timing starts.
    Grey src(h, w), dst(h / 2, w / 2);
    for (auto _ : state) {
        MvResize(&src.mat, &dst.mat, method);
        benchmark::ClobberMemory();
    }
    // Counts source pixels, 1228800 per pass at 1280 x 960; the cast widens before the product is
    // formed.
    state.SetItemsProcessed(state.iterations() * int64_t(w) * h);
}

void BM_MvResize_Nearest(benchmark::State& s) { MvResizeGrey(s, MV_RESIZE_NEAREST); }
void BM_MvResize_Linear(benchmark::State& s) { MvResizeGrey(s, MV_RESIZE_LINEAR); }
void BM_MvResize_Cubic(benchmark::State& s) { MvResizeGrey(s, MV_RESIZE_CUBIC); }
void BM_MvResize_Area(benchmark::State& s) { MvResizeGrey(s, MV_RESIZE_AREA); }
BENCHMARK(BM_MvResize_Nearest)->Apply(Sizes);
BENCHMARK(BM_MvResize_Linear)->Apply(Sizes);
BENCHMARK(BM_MvResize_Cubic)->Apply(Sizes);
BENCHMARK(BM_MvResize_Area)->Apply(Sizes);

#ifdef MVL_HAVE_OPENCV
void CvResizeGrey(benchmark::State& state, int interpolation)
{
    cv::setNumThreads(1);
    const int32_t w = int32_t(state.range(0)), h = int32_t(state.range(1));
    Grey src(h, w), dst(h / 2, w / 2);
    // These headers borrow the Grey buffers without copying them.
    cv::Mat csrc(h, w, CV_8UC1, src.bytes.data()), cdst(h / 2, w / 2, CV_8UC1, dst.bytes.data());
    for (auto _ : state) {
        // The target already has the requested size and type, so OpenCV writes into it and
        // allocates no new one; the zero scales are derived from the two sizes.
        cv::resize(csrc, cdst, cdst.size(), 0, 0, interpolation);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * int64_t(w) * h);
}

void BM_CvResize_Nearest(benchmark::State& s) { CvResizeGrey(s, cv::INTER_NEAREST); }
void BM_CvResize_Linear(benchmark::State& s) { CvResizeGrey(s, cv::INTER_LINEAR); }
void BM_CvResize_Cubic(benchmark::State& s) { CvResizeGrey(s, cv::INTER_CUBIC); }
void BM_CvResize_Area(benchmark::State& s) { CvResizeGrey(s, cv::INTER_AREA); }
BENCHMARK(BM_CvResize_Nearest)->Apply(Sizes);
BENCHMARK(BM_CvResize_Linear)->Apply(Sizes);
BENCHMARK(BM_CvResize_Cubic)->Apply(Sizes);
BENCHMARK(BM_CvResize_Area)->Apply(Sizes);
#endif

}  // namespace
