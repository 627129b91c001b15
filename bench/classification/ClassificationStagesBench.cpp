// The classification stages on one 240 x 320 window (cells of 40): smoothing,
// UBP fill, the kernel stage over 100 support vectors of each kernel type and
// the decisions; and the smoothing over whole sensor images (752 x 480 and
// 1280 x 960) beside OpenCV's sepFilter2D with the same taps, single-threaded.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "ClassificationChain.hpp"
#include "InferenceContexts.hpp"
#include "InferenceDataFiller.hpp"
#include "ModelParameters.hpp"
#include "SeparableConvolution.hpp"
#include "SvmKernels.hpp"
#include "SvmMath.hpp"
#include "hwy/targets.h"

#ifdef MVL_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

using namespace ORK710_NS;
using VivedOzuzoveDezezazudNs::ImageGeometry;
using VivedOzuzoveDezezazudNs::ImageHandler;
using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::RawView;
using VivedOzuzoveDezezazudNs::SharedPtr;

namespace {

constexpr uint64_t WindowRows = 240;
constexpr uint64_t WindowColumns = 320;
constexpr uint64_t Cell = 40;
// 240 / 40 = 6 rows of cells by 320 / 40 = 8 columns, 28 bins each: 6 * 8 * 28 = 1344 features.
// Both divisions are exact; a cell size that does not divide the window would silently drop the
// remainder here.
constexpr uint64_t FeatureCount = WindowRows / Cell * (WindowColumns / Cell) * 28;

// A scene with texture: smooth gradients plus noise, so that votes happen.
SharedPtr<ImageHandler> Scene(int64_t width, int64_t height, int64_t margin = 0) {
    ImageGeometry geometry;
    geometry.lineLength = width;
    geometry.lines = height;
    geometry.header = margin;
    geometry.trailer = margin;
    SharedPtr<ImageHandler> image = MakeShared<ImageHandler>(geometry);
    RawView view;
    ImageHandler::GetRawView(view, *image);
    // The fixed seed gives every scene of one size the same pixels, so that runs and benchmarks
    // can be compared.
    std::mt19937 random(17);
    for (int64_t r = 0; r < height; ++r) {
        for (int64_t c = 0; c < width; ++c) {
            // The sum stays within a byte: at most 199 from the gradient plus 49 of noise, 248. At
            // r = 10, c = 50 the gradient is (30 + 250) % 200 = 80, so the pixel lies in 80 to
            // 129. Rows are stepped by the view's pitch, which need not equal the width.
            view.firstPixel[r * view.pitch + c] = static_cast<uint8_t>((r * 3 + c * 5) % 200 + random() % 50);
        }
    }
    return image;
}

// A model with no support vectors or coefficients: the fill is measured without the kernel stage,
// so only the cell sizes and the window's shape are given real values.
ModelParameters WindowModel() {
    TrainParameters parameters;
    parameters.xCellSize = Cell;
    parameters.yCellSize = Cell;
    return ModelParameters(parameters, {0}, 0, AlignedFloats(), 0, AlignedFloats(), AlignedFloats(), 0, 1.0f, {}, {},
                           {0}, WindowRows, WindowColumns);
}

void BM_GaussianWindow(benchmark::State& state) {
    // The five taps take two pixels off each side, so a source of 246 x 326 gives 242 x 322: the
    // 240 x 320 window with one more pixel all round.
    SharedPtr<ImageHandler> source = Scene(WindowColumns + 6, WindowRows + 6);
    SharedPtr<ImageHandler> padded = Scene(WindowColumns + 2, WindowRows + 2, 16);
    std::vector<uint16_t> rowBuffer(WindowColumns + 16);
    SingleThreadGaussianContext smoothing;
    for (auto _ : state) {
        smoothing.Run(source, RowColumn{0, 0}, RowColumn{WindowRows + 6, WindowColumns + 6}, padded, RowColumn{0, 0},
                      RowColumn{WindowRows + 2, WindowColumns + 2}, rowBuffer.data(), nullptr);
        // Makes the compiler treat the written pixels as observed, so that it cannot drop the work
        // whose result nothing here reads.
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_GaussianWindow);

// The UBP fill of the window in both pixel modes: the votes in vectors of
// the processor's best target, and point by point (the fallback target,
// which calls the scalar vote for each point as the fill did before).
void BM_UbpFillWindow(benchmark::State& state) {
    const ModelParameters model = WindowModel();
    SharedPtr<ImageHandler> padded = Scene(WindowColumns + 2, WindowRows + 2, 16);
    std::vector<float> bins(FeatureCount);
    // The histogram only points into bins, which therefore must keep its size and outlive the
    // filler's runs.
    FeatureVector histogram{bins.size(), 0, bins.data()};
    hidden_impl::SingleThreadInferenceDataFillerImpl<false> filler(model, histogram);
    const bool pointByPoint = state.range(1) != 0;
    hwy::SetSupportedTargetsForTest(pointByPoint ? HWY_SCALAR : 0);
    // Highway keeps the target it has chosen, so the restriction above takes effect for certain
    // only once the choice is updated from the supported targets.
    hwy::GetChosenTarget().Update(hwy::SupportedTargets());
    for (auto _ : state) {
        filler.Run(padded, RowColumn{0, 0}, RowColumn{WindowRows + 2, WindowColumns + 2}, state.range(0), nullptr);
        benchmark::ClobberMemory();
    }
    // The target choice belongs to the whole process: without lifting the restriction and choosing
    // again, the benchmarks run after this one would stay on the scalar target.
    hwy::SetSupportedTargetsForTest(0);
    hwy::GetChosenTarget().Update(hwy::SupportedTargets());
    state.SetLabel(pointByPoint ? "point by point" : "vectors");
}
BENCHMARK(BM_UbpFillWindow)->ArgNames({"mode", "pointByPoint"})->ArgsProduct({{0, 1}, {0, 1}});

// Features like a window's: a third of the bins empty.
std::vector<float> Features(uint32_t seed, float empty) {
    std::vector<float> values(FeatureCount);
    std::mt19937 random(seed);
    for (float& v : values) {
        // The first draw decides whether the bin is empty, the second gives its value in steps of
        // 0.001: a draw of 250 becomes 0.25, and the largest is 0.999. The caller passes the mark
        // for an empty bin, since it differs between kernels.
        v = random() % 3 == 0 ? empty : static_cast<float>(random() % 1000) / 1000.0f;
    }
    return values;
}

constexpr uint64_t SupportVectors = 100;

// 100 support vectors and a window's features for a kernel type, and a
// chain that borrows them.
struct KernelStageInput {
    // Type 6 marks an empty bin with RatioEmptyBin, the others with 0. Members are initialised in
    // the order of their declaration, so empty must stay declared before x, which is built from
    // it. The window's seed 999 lies outside the support vectors' seeds 1 to 100, so it equals
    // none of them by construction.
    explicit KernelStageInput(int32_t type) : empty(type == 6 ? RatioEmptyBin : 0.0f), x(Features(999, empty)) {
        for (uint64_t i = 0; i < SupportVectors; ++i) {
            vectors.push_back(Features(static_cast<uint32_t>(i + 1), empty));
        }
        for (auto& v : vectors) {
            // The chain and window hold pointers into vectors and x. Neither may be resized
            // afterwards, and a copy of this struct would still point at the original's floats.
            chain.supportVectors.push_back(FeatureVector{v.size(), 0, v.data()});
        }
        chain.kernelType = type;
        chain.supportVectorCount = SupportVectors;
        chain.gamma = 0.01f;
        chain.kernel = InferenceKernel(type);
        window = FeatureVector{x.size(), 0, x.data()};
    }
    float empty;
    std::vector<std::vector<float>> vectors;
    std::vector<float> x;
    FeatureVector window;
    ClassificationChain chain;
    // Sized up front, because the stages write each value by its support vector's index.
    std::vector<float> kernelValues = std::vector<float>(SupportVectors);
};

void BM_KernelStage(benchmark::State& state) {
    const int32_t type = static_cast<int32_t>(state.range(0));
    KernelStageInput in(type);
    for (auto _ : state) {
        for (uint64_t i = 0; i < SupportVectors; ++i) {
            // Calls the kernel for one support vector at a time, so an iteration's time covers 100
            // evaluations; BM_KernelStagePairs gives the same input to the stage instead.
            in.chain.kernel(in.chain, in.window, i, in.kernelValues.data() + i);
        }
        benchmark::DoNotOptimize(in.kernelValues.data());
    }
    state.SetLabel("kernel type " + std::to_string(type) + ", 100 support vectors");
}
BENCHMARK(BM_KernelStage)->DenseRange(0, 6);

// The serial kernel stage itself, which takes the support vectors two at a
// time (the chi-square kernel computes a pair together).
void BM_KernelStagePairs(benchmark::State& state) {
    const int32_t type = static_cast<int32_t>(state.range(0));
    KernelStageInput in(type);
    hidden_impl::SingleThreadSVMContextImpl<false> stage;
    for (auto _ : state) {
        benchmark::DoNotOptimize(stage.Run(in.chain.kernel, in.chain, in.kernelValues.data(), in.window, nullptr));
        benchmark::DoNotOptimize(in.kernelValues.data());
    }
    state.SetLabel("kernel type " + std::to_string(type) + ", 100 support vectors in pairs");
}
BENCHMARK(BM_KernelStagePairs)->Arg(4)->Arg(6);

// The chi-square (4) and ratio (6) kernel stages with every block in scalar
// code, as before the vector blocks: the reference for their speed-up.
void BM_KernelStageScalarBlocks(benchmark::State& state) {
    const int32_t type = static_cast<int32_t>(state.range(0));
    KernelStageInput in(type);
    const float gamma = in.chain.gamma;
    for (auto _ : state) {
        for (uint64_t i = 0; i < SupportVectors; ++i) {
            const FeatureVector& sv = in.chain.supportVectors[i];
            // The ratio kernel's value is used as it is, while the chi-square distance still goes
            // through exp(-gamma * distance): with gamma 0.01, a distance of 10 gives about
            // exp(-0.1) = 0.905. Every type but 6 takes the chi-square branch, so only 4 and 6
            // make sense as arguments.
            in.kernelValues[i] = type == 6 ? svm_detail::RatioKernelScalar(in.window, sv)
                                           : FastExp(svm_detail::Chi2DistanceScalar(in.window, sv) * -gamma);
        }
        benchmark::DoNotOptimize(in.kernelValues.data());
    }
    state.SetLabel("kernel type " + std::to_string(type) + ", 100 support vectors, scalar blocks");
}
BENCHMARK(BM_KernelStageScalarBlocks)->Arg(4)->Arg(6);

void BM_Decision(benchmark::State& state) {
    const uint64_t k = static_cast<uint64_t>(state.range(0));
    // k has to divide 100 for the counts to cover all support vectors: 4 labels get 25 each, but 3
    // would get 33 each and leave one out.
    std::vector<uint64_t> counts(k, SupportVectors / k);
    std::vector<std::vector<float>> rows(k - 1, std::vector<float>(SupportVectors, 0.25f));
    // One rho for each pair of labels and, above, k - 1 coefficient rows: 4 labels need 6 and 3, 2
    // labels need one of each. The chain borrows these local arrays, so they must live until the
    // loop ends.
    std::vector<float> rho(k * (k - 1) / 2, 0.1f), kernels(SupportVectors, 0.5f);
    ClassificationChain chain;
    chain.labelCount = k;
    chain.supportVectorCount = SupportVectors;
    chain.classSupportVectorCounts = counts.data();
    for (auto& row : rows) {
        chain.coefficientRows[0].push_back(row.data());
    }
    chain.rho[0] = rho.data();
    for (uint64_t i = 0; i < k; ++i) {
        chain.labels.push_back({static_cast<uint32_t>(i), 1.0f});
    }
    // Chosen once, outside the loop, so that only the decision itself is timed.
    const DecisionFunction decide = DecisionFor(1, k);
    for (auto _ : state) {
        benchmark::DoNotOptimize(decide(chain, kernels.data()));
    }
}
BENCHMARK(BM_Decision)->Arg(2)->Arg(4);

// ---- whole images, against OpenCV ----

void ImageArgs(benchmark::internal::Benchmark* b) { b->Args({752, 480})->Args({1280, 960}); }

void BM_GaussianImage(benchmark::State& state) {
    const int64_t width = state.range(0), height = state.range(1);
    SharedPtr<ImageHandler> source = Scene(width, height);
    // Four pixels smaller each way, since no output is made where the five taps would reach past
    // the image's edge.
    SharedPtr<ImageHandler> destination = Scene(width - 4, height - 4);
    std::vector<uint16_t> rowBuffer(static_cast<size_t>(width) + 16);
    SingleThreadGaussianContext smoothing;
    for (auto _ : state) {
        smoothing.Run(source, RowColumn{0, 0}, RowColumn{uint64_t(height), uint64_t(width)}, destination,
                      RowColumn{0, 0}, RowColumn{uint64_t(height - 4), uint64_t(width - 4)}, rowBuffer.data(),
                      nullptr);
        benchmark::ClobberMemory();
    }
    // Counts source pixels, as the OpenCV benchmark does, so that the two rates compare directly:
    // 752 * 480 = 360960 per iteration, though 748 * 476 = 356048 are written here.
    state.SetItemsProcessed(state.iterations() * width * height);
}
BENCHMARK(BM_GaussianImage)->Apply(ImageArgs);

#ifdef MVL_HAVE_OPENCV
void BM_CvSepFilter2D(benchmark::State& state) {
    cv::setNumThreads(1);
    const int width = static_cast<int>(state.range(0)), height = static_cast<int>(state.range(1));
    SharedPtr<ImageHandler> source = Scene(width, height);
    RawView view;
    ImageHandler::GetRawView(view, *source);
    // Wraps the scene's pixels without copying them, so source must outlive image; the pitch is
    // passed as the row step in bytes.
    cv::Mat image(height, width, CV_8UC1, view.firstPixel, static_cast<size_t>(view.pitch));
    // The taps add up to 64 / 64 = 1, so flat areas keep their brightness; the same row serves
    // both directions.
    cv::Mat taps = (cv::Mat_<float>(1, 5) << 4.0f / 64, 15.0f / 64, 26.0f / 64, 15.0f / 64, 4.0f / 64);
    cv::Mat result;
    for (auto _ : state) {
        // The first call allocates result and later ones reuse it, as size and type stay the same.
        // OpenCV extrapolates the border and writes the full image size.
        cv::sepFilter2D(image, result, CV_8U, taps, taps);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * int64_t(width) * height);
}
BENCHMARK(BM_CvSepFilter2D)->Apply(ImageArgs);
#endif

}  // namespace
