// Pixel kernels of the vision library against their peers, single-threaded, on the two sensor
// image sizes: MvCopy against memcpy, convert 8U->32F and 16U->8U against OpenCV's convertTo,
// split and merge of 3-channel 8-bit images against cv::split and cv::merge.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "Mvl.h"

#ifdef MVL_HAVE_OPENCV
#include <opencv2/core.hpp>
#endif

namespace {

struct Image {
    std::vector<uint8_t> bytes;
    MvMat mat;
    Image(int32_t rows, int32_t cols, int32_t type)
        : bytes(size_t(rows) * size_t(cols) * size_t(MV_ELEM_SIZE(type)))
    {
        std::mt19937 rng(uint32_t(type) * 7 + 1);
        for (auto& b : bytes) {
            b = uint8_t(rng());
        }
        MvInitMatHeader(&mat, rows, cols, type, bytes.data(), cols * MV_ELEM_SIZE(type));
    }
};

int32_t Width(const benchmark::State& state) { return int32_t(state.range(0)); }
int32_t Height(const benchmark::State& state) { return int32_t(state.range(1)); }

void Sizes(benchmark::internal::Benchmark* b)
{
    b->Args({752, 480})->Args({1280, 960});
}

void BM_MvCopy_8UC1(benchmark::State& state)
{
    Image src(Height(state), Width(state), MV_8UC1), dst(Height(state), Width(state), MV_8UC1);
    for (auto _ : state) {
        MvCopy(&src.mat, &dst.mat, nullptr);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * int64_t(src.bytes.size()));
}
BENCHMARK(BM_MvCopy_8UC1)->Apply(Sizes);

void BM_Memcpy_8UC1(benchmark::State& state)
{
    Image src(Height(state), Width(state), MV_8UC1), dst(Height(state), Width(state), MV_8UC1);
    for (auto _ : state) {
        memcpy(dst.bytes.data(), src.bytes.data(), src.bytes.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * int64_t(src.bytes.size()));
}
BENCHMARK(BM_Memcpy_8UC1)->Apply(Sizes);

void MvConvert(benchmark::State& state, int32_t srcType, int32_t dstType)
{
    Image src(Height(state), Width(state), srcType), dst(Height(state), Width(state), dstType);
    for (auto _ : state) {
        MvConvertScale(&src.mat, &dst.mat, 1, 0);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * int64_t(Width(state)) * Height(state));
}
void BM_MvConvert_8U_32F(benchmark::State& state) { MvConvert(state, MV_8UC1, MV_32FC1); }
void BM_MvConvert_16U_8U(benchmark::State& state) { MvConvert(state, MV_MAKETYPE(MV_16U, 1), MV_8UC1); }
BENCHMARK(BM_MvConvert_8U_32F)->Apply(Sizes);
BENCHMARK(BM_MvConvert_16U_8U)->Apply(Sizes);

void BM_MvSplit_8UC3(benchmark::State& state)
{
    Image src(Height(state), Width(state), MV_8UC3);
    Image p0(Height(state), Width(state), MV_8UC1), p1(Height(state), Width(state), MV_8UC1),
        p2(Height(state), Width(state), MV_8UC1);
    for (auto _ : state) {
        MvSplit(&src.mat, &p0.mat, &p1.mat, &p2.mat, nullptr);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * int64_t(Width(state)) * Height(state));
}
BENCHMARK(BM_MvSplit_8UC3)->Apply(Sizes);

void BM_MvMerge_8UC3(benchmark::State& state)
{
    Image dst(Height(state), Width(state), MV_8UC3);
    Image p0(Height(state), Width(state), MV_8UC1), p1(Height(state), Width(state), MV_8UC1),
        p2(Height(state), Width(state), MV_8UC1);
    for (auto _ : state) {
        MvMerge(&p0.mat, &p1.mat, &p2.mat, nullptr, &dst.mat);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * int64_t(Width(state)) * Height(state));
}
BENCHMARK(BM_MvMerge_8UC3)->Apply(Sizes);

#ifdef MVL_HAVE_OPENCV
cv::Mat CvImage(benchmark::State& state, int type)
{
    cv::Mat m(Height(state), Width(state), type);
    cv::randu(m, 0, 65535);
    return m;
}

void CvConvert(benchmark::State& state, int srcType, int dstDepth)
{
    cv::setNumThreads(1);
    cv::Mat src = CvImage(state, srcType), dst(src.rows, src.cols, dstDepth);
    for (auto _ : state) {
        src.convertTo(dst, dstDepth);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * int64_t(Width(state)) * Height(state));
}
void BM_CvConvert_8U_32F(benchmark::State& state) { CvConvert(state, CV_8UC1, CV_32F); }
void BM_CvConvert_16U_8U(benchmark::State& state) { CvConvert(state, CV_16UC1, CV_8U); }
BENCHMARK(BM_CvConvert_8U_32F)->Apply(Sizes);
BENCHMARK(BM_CvConvert_16U_8U)->Apply(Sizes);

void BM_CvSplit_8UC3(benchmark::State& state)
{
    cv::setNumThreads(1);
    cv::Mat src = CvImage(state, CV_8UC3);
    std::vector<cv::Mat> planes(3);
    for (auto& p : planes) {
        p.create(src.rows, src.cols, CV_8UC1);
    }
    for (auto _ : state) {
        cv::split(src, planes);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * int64_t(Width(state)) * Height(state));
}
BENCHMARK(BM_CvSplit_8UC3)->Apply(Sizes);

void BM_CvMerge_8UC3(benchmark::State& state)
{
    cv::setNumThreads(1);
    std::vector<cv::Mat> planes = {CvImage(state, CV_8UC1), CvImage(state, CV_8UC1), CvImage(state, CV_8UC1)};
    cv::Mat dst(planes[0].rows, planes[0].cols, CV_8UC3);
    for (auto _ : state) {
        cv::merge(planes, dst);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * int64_t(Width(state)) * Height(state));
}
BENCHMARK(BM_CvMerge_8UC3)->Apply(Sizes);
#endif

} // namespace
