// Pixel kernels of the vision library against their peers, single-threaded, on the two sensor
// image sizes: MvCopy against memcpy, convert 8U->32F and 16U->8U against OpenCV's convertTo,
// split and merge of 3-channel 8-bit images against cv::split and cv::merge. Both sides run on
// images of the same kind: the same random contents, in blocks aligned as OpenCV aligns its
// own, allocated and touched before the timed loop.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "Mvl.h"

#ifdef MVL_HAVE_OPENCV
#include <opencv2/core.hpp>
#endif

namespace mv_kernel_bench {

namespace {

// Random bytes in a 64-byte aligned block (OpenCV's own allocation alignment), with a matrix
// header over them.
struct Image {
    // The block comes from aligned_alloc and has to go back through free; the default deleter of
    // unique_ptr for arrays would call delete[].
    struct Free {
        void operator()(uint8_t* p) const { std::free(p); }
    };
    // Must stay declared before bytes: members are initialised in declaration order, and the
    // allocation is computed from size. It holds the exact pixel bytes, without the rounding of
    // the block.
    size_t size;
    std::unique_ptr<uint8_t[], Free> bytes;
    MvMat mat;
    // Rows come before columns, as in the matrix header. The allocation is rounded up to a
    // multiple of 64, which aligned_alloc expects of its size: 100 bytes would give 163 / 64 = 2
    // blocks, so 128 bytes.
    Image(int32_t rows, int32_t cols, int32_t type)
        : size(size_t(rows) * size_t(cols) * size_t(MV_ELEM_SIZE(type))),
          bytes(static_cast<uint8_t*>(std::aligned_alloc(64, (size + 63) / 64 * 64)))
    {
        // The seed depends on the type alone, so images of equal type and size hold equal bytes,
        // whichever library they are made for. Filling destinations too brings their pages in
        // before the timed loop, which would otherwise pay for the page faults.
        std::mt19937 rng(uint32_t(type) * 7 + 1);
        for (size_t i = 0; i < size; i++) {
            bytes[i] = uint8_t(rng());
        }
        // The row step is the bare row length, without padding. The header refers to memory owned
        // by bytes, so it is usable only as long as this Image lives.
        MvInitMatHeader(&mat, rows, cols, type, bytes.get(), cols * MV_ELEM_SIZE(type));
    }
    uint8_t* data() const { return bytes.get(); }
};

// The arguments are registered width first while Image takes rows first, hence the Height, Width
// order in the constructor calls below.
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
    state.SetBytesProcessed(state.iterations() * int64_t(src.size));
}
BENCHMARK(BM_MvCopy_8UC1)->Apply(Sizes);

void BM_Memcpy_8UC1(benchmark::State& state)
{
    Image src(Height(state), Width(state), MV_8UC1), dst(Height(state), Width(state), MV_8UC1);
    for (auto _ : state) {
        memcpy(dst.data(), src.data(), src.size);
        // Nothing reads the destination, so without this barrier the compiler could treat the copy
        // as dead and drop it.
        benchmark::ClobberMemory();
    }
    // Each byte counts once, although it is both read and written; BM_MvCopy_8UC1 counts the same
    // way, so the two rates compare directly.
    state.SetBytesProcessed(state.iterations() * int64_t(src.size));
}
BENCHMARK(BM_Memcpy_8UC1)->Apply(Sizes);

// Shared body of the two conversions. Scale 1 and shift 0 leave the values as they are, so the
// type change is what gets timed.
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
// Two random bytes form each 16-bit source pixel, so about 255 of 256 pixels exceed the 8-bit
// range, and the run is dominated by out-of-range values.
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
    // Items are pixels, not channel values: a 752 x 480 image counts 360,960 per iteration, though
    // 1,082,880 bytes are split.
    state.SetItemsProcessed(state.iterations() * int64_t(Width(state)) * Height(state));
}
BENCHMARK(BM_MvSplit_8UC3)->Apply(Sizes);

void BM_MvMerge_8UC3(benchmark::State& state)
{
    Image dst(Height(state), Width(state), MV_8UC3);
    // The three planes share type and size, and so the seed: their contents are identical, in
    // separate blocks.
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
// OpenCV's header over one of our images: the same contents and allocation on both sides.
cv::Mat CvView(const Image& image, int type)
{
    // A cv::Mat built on outside memory neither copies nor frees it, so the Image must outlive the
    // view. With no step given, OpenCV assumes packed rows, which is how Image lays them out.
    return cv::Mat(image.mat.rows, image.mat.cols, type, image.data());
}

// Each format is passed twice, once in OpenCV's constants for the views and once in the library's
// for the Images; the two must describe the same pixel size, or the view would not match its
// block. The destination is given as a depth because that is what convertTo takes.
void CvConvert(benchmark::State& state, int srcType, int dstDepth, int32_t mvSrc, int32_t mvDst)
{
    cv::setNumThreads(1);
    Image s(Height(state), Width(state), mvSrc), d(Height(state), Width(state), mvDst);
    cv::Mat src = CvView(s, srcType), dst = CvView(d, CV_MAKETYPE(dstDepth, 1));
    for (auto _ : state) {
        src.convertTo(dst, dstDepth);
        benchmark::ClobberMemory();
    }
    // convertTo keeps the output buffer only when size and type already fit. A changed pointer
    // means it allocated its own, so the timing would no longer be for the prepared block, and the
    // case is reported as an error.
    if (dst.data != d.data()) {
        state.SkipWithError("convertTo reallocated its output");
    }
    state.SetItemsProcessed(state.iterations() * int64_t(Width(state)) * Height(state));
}
void BM_CvConvert_8U_32F(benchmark::State& state)
{
    CvConvert(state, CV_8UC1, CV_32F, MV_8UC1, MV_32FC1);
}
void BM_CvConvert_16U_8U(benchmark::State& state)
{
    CvConvert(state, CV_16UC1, CV_8U, MV_MAKETYPE(MV_16U, 1), MV_8UC1);
}
BENCHMARK(BM_CvConvert_8U_32F)->Apply(Sizes);
BENCHMARK(BM_CvConvert_16U_8U)->Apply(Sizes);

void BM_CvSplit_8UC3(benchmark::State& state)
{
    cv::setNumThreads(1);
    Image src(Height(state), Width(state), MV_8UC3);
    Image p0(Height(state), Width(state), MV_8UC1), p1(Height(state), Width(state), MV_8UC1),
        p2(Height(state), Width(state), MV_8UC1);
    cv::Mat csrc = CvView(src, CV_8UC3);
    // Views of the right size and type let split write straight into the prepared planes instead
    // of allocating new ones; the pointer check after the loop relies on this.
    std::vector<cv::Mat> planes = {CvView(p0, CV_8UC1), CvView(p1, CV_8UC1), CvView(p2, CV_8UC1)};
    for (auto _ : state) {
        cv::split(csrc, planes);
        benchmark::ClobberMemory();
    }
    if (planes[0].data != p0.data()) {
        state.SkipWithError("split reallocated its output");
    }
    state.SetItemsProcessed(state.iterations() * int64_t(Width(state)) * Height(state));
}
BENCHMARK(BM_CvSplit_8UC3)->Apply(Sizes);

void BM_CvMerge_8UC3(benchmark::State& state)
{
    cv::setNumThreads(1);
    Image dst(Height(state), Width(state), MV_8UC3);
    Image p0(Height(state), Width(state), MV_8UC1), p1(Height(state), Width(state), MV_8UC1),
        p2(Height(state), Width(state), MV_8UC1);
    std::vector<cv::Mat> planes = {CvView(p0, CV_8UC1), CvView(p1, CV_8UC1), CvView(p2, CV_8UC1)};
    cv::Mat cdst = CvView(dst, CV_8UC3);
    for (auto _ : state) {
        cv::merge(planes, cdst);
        benchmark::ClobberMemory();
    }
    // The view still pointing at the block of dst shows that merge wrote there, into memory
    // already touched, as MvMerge does in its benchmark.
    if (cdst.data != dst.data()) {
        state.SkipWithError("merge reallocated its output");
    }
    state.SetItemsProcessed(state.iterations() * int64_t(Width(state)) * Height(state));
}
BENCHMARK(BM_CvMerge_8UC3)->Apply(Sizes);
#endif

} // namespace

}  // namespace mv_kernel_bench
