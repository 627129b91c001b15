// The classification's working memory and the kernel stage shared by two threads.
#include "InferenceContexts.hpp"

#include <algorithm>
#include <cstring>

#include "SvmKernels.hpp"

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::ImageGeometry;
using VivedOzuzoveDezezazudNs::ImageHandler;
using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::SharedPtr;

namespace inference_contexts {
namespace {

// Bytes kept before and after the padded image's pixels: the vector fill
// reads a little beyond both ends of the first and last rows.
constexpr int64_t PaddedMargin = 16;

// Rounds cellColumns + 6 up to the next multiple of 8, so a row holds at least four values more
// than the padded image's cellColumns + 2 columns. For 64 cell columns, 77 with its low three bits
// cleared gives 72.
uint64_t RowLength(const ModelParameters& model) { return (model.cellColumns + 13) & ~uint64_t{7}; }

// rowLength 16-bit values, zeroed, 64-byte aligned; null when out of memory.
uint16_t* AllocateRowBuffer(uint64_t rowLength) {
    // std::aligned_alloc expects a size that is a multiple of the alignment, so the byte count is
    // rounded up to whole blocks of 64. A rowLength of 72 needs 144 bytes and gets 192.
    const uint64_t bytes = (2 * rowLength + 63) / 64 * 64;
    auto* buffer = static_cast<uint16_t*>(std::aligned_alloc(64, bytes));
    if (buffer != nullptr) {
        // Clears the rounded-up tail as well, so a vector read past rowLength but inside the last
        // block still finds zeros.
        std::memset(buffer, 0, bytes);
    }
    return buffer;
}

}  // namespace
}  // namespace inference_contexts

// Failing to get the image raises nothing here: paddedImage is assigned only once the image exists
// and is usable, so its users have to test it.
InferenceContext::InferenceContext(const ModelParameters& model)
    : supportVectorCount(static_cast<int32_t>(model.supportVectorCount)), kernelStore_(model.supportVectorCount) {
    ImageGeometry geometry;
    // One extra column and row on each side give the border cells the neighbours that the pattern
    // votes read. A window of 64 by 128 becomes 66 by 130.
    geometry.lineLength = static_cast<int64_t>(model.cellColumns + 2);
    geometry.lines = static_cast<int64_t>(model.cellRows + 2);
    geometry.header = inference_contexts::PaddedMargin;
    geometry.trailer = inference_contexts::PaddedMargin;
    SharedPtr<ImageHandler> image = MakeShared<ImageHandler>(geometry);
    if (image && image->IsUsable()) {
        paddedImage = image;
    }
    kernelValues = kernelStore_.Data();
}

SingleThreadInferenceContext::SingleThreadInferenceContext(const ModelParameters& model)
    : rowLength(inference_contexts::RowLength(model)), histogramStore_(model.featureCount) {
    // The vector shares histogramStore_'s memory, so it is valid only while that store keeps its
    // buffer.
    histogram = FeatureVector{histogramStore_.Count(), 0, histogramStore_.Data()};
    rowBuffer = inference_contexts::AllocateRowBuffer(rowLength);
}

// The buffer came from std::aligned_alloc and so goes back through std::free, which accepts the
// null left by a failed allocation.
SingleThreadInferenceContext::~SingleThreadInferenceContext() { std::free(rowBuffer); }

PerThreadInferenceContext::PerThreadInferenceContext(const ModelParameters& model)
    : rowLength(inference_contexts::RowLength(model)), ownStore_(model.featureCount), sumStore_(model.featureCount) {
    // The sum has its own memory because the partner thread reads this thread's histogram for its
    // own sum; adding in place would change the partner's input.
    ownHistogram = FeatureVector{ownStore_.Count(), 0, ownStore_.Data()};
    histogramSum = FeatureVector{sumStore_.Count(), 0, sumStore_.Data()};
    rowBuffer = inference_contexts::AllocateRowBuffer(rowLength);
}

PerThreadInferenceContext::~PerThreadInferenceContext() { std::free(rowBuffer); }

namespace hidden_impl {

namespace inference_contexts {
namespace {

// The sign of Step sets the end from which pairs are claimed. Results go straight to their place
// in kernelValues, while processed counts only the support vectors this call computed.
template <class Context, int64_t Step>
uint8_t ClaimKernels(KernelFunction kernel, const ClassificationChain& chain, float* kernelValues,
                     const FeatureVector& own, const FeatureVector& partner, FeatureVector& sum,
                     const CancelFlag* cancel, Context& context, uint64_t& processed) {
    // Both histograms are complete here: the pattern stage's end has passed.
    FeatureVectorSum(own, partner, sum);
    // The partitions are pairs of support vectors (the last one alone when
    // their count is odd), which the kernels compute together.
    const uint64_t l = chain.supportVectorCount;
    const int64_t pairs = static_cast<int64_t>(KernelPairs(l));
    processed = 0;
    for (int64_t p = Step > 0 ? 0 : pairs - 1; Step > 0 ? p < pairs : p >= 0; p += Step) {
        // Cancellation is tested before claiming, so a thread that stops here leaves no claimed
        // pair without its values.
        if (const uint8_t flag = CancelRequested(cancel); flag != 0) {
            return flag;
        }
        // A refused claim ends the loop with result 0, since the pairs further on belong to the
        // partner coming from the other end.
        if (!context.Claim(p, 1)) {
            break;
        }
        // With 5 support vectors, pair 2 starts at vector 4 and count is min(2, 1) = 1, which
        // keeps the kernels inside the chain.
        const uint64_t first = 2 * static_cast<uint64_t>(p);
        const uint64_t count = std::min<uint64_t>(2, l - first);
        KernelRange(kernel, chain, sum, first, count, kernelValues + first);
        processed += count;
    }
    return 0;
}

}  // namespace
}  // namespace inference_contexts

// The type of context picks the direction: this overload climbs from pair 0, the other descends
// from the last pair, so two threads using one of each work towards each other.
uint8_t RunSharedKernels(KernelFunction kernel, const ClassificationChain& chain, float* kernelValues,
                         const FeatureVector& own, const FeatureVector& partner, FeatureVector& sum,
                         const CancelFlag* cancel, LockLessSyncStright& context, uint64_t& processed) {
    return inference_contexts::ClaimKernels<LockLessSyncStright, 1>(kernel, chain, kernelValues, own, partner, sum,
                                                                    cancel, context, processed);
}

uint8_t RunSharedKernels(KernelFunction kernel, const ClassificationChain& chain, float* kernelValues,
                         const FeatureVector& own, const FeatureVector& partner, FeatureVector& sum,
                         const CancelFlag* cancel, LockLessSyncReverse& context, uint64_t& processed) {
    return inference_contexts::ClaimKernels<LockLessSyncReverse, -1>(kernel, chain, kernelValues, own, partner, sum,
                                                                     cancel, context, processed);
}

}  // namespace hidden_impl


}  // namespace ORK710_NS
