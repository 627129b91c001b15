/*
 * Classifies one window of an image on the calling thread. The source is smoothed into
 * window.paddedImage, that image fills thread.histogram, the kernel of the histogram with the
 * support vectors goes into window.kernelValues, and the chain's decision turns those values into
 * a label. Every stage reads what an earlier one wrote, so their order is fixed. Both contexts are
 * working memory that a run overwrites, and label is written only when the result is Classified.
 */
#include "SerialClassification.hpp"

#include <algorithm>
#include <cstring>

#include "InferenceDataFiller.hpp"
#include "SeparableConvolution.hpp"
#include "SvmKernels.hpp"

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::ImageGeometry;
using VivedOzuzoveDezezazudNs::ImageHandler;
using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::RawView;
using VivedOzuzoveDezezazudNs::SharedPtr;

SerialRunResult ClassifySerial(const ClassificationChain& chain, const SharedPtr<ImageHandler>& source,
                               RowColumn roiOrigin, InferenceContext& window, SingleThreadInferenceContext& thread,
                               const CancelFlag* cancel, uint32_t& label) {
    const ModelParameters& model = *chain.model;
    const uint64_t R = model.cellRows;
    const uint64_t C = model.cellColumns;
    // The contexts must have been built for a model of this shape, as the stages work in their
    // buffers: 40 x 40 cells need a padded image of exactly 42 x 42 and a row length of at least
    // 46.
    if (!window.IsValid() || !thread.IsValid() || thread.histogram.count != model.featureCount ||
        thread.rowLength < C + 6 || window.supportVectorCount != static_cast<int32_t>(chain.supportVectorCount) ||
        window.paddedImage->GetLines() != static_cast<int64_t>(R + 2) ||
        window.paddedImage->GetLineLength() != static_cast<int64_t>(C + 2)) {
        return SerialRunResult::UnfitContexts;
    }
    RawView view;
    if (source) {
        ImageHandler::GetRawView(view, *source);
    }
    // Smoothing reads R + 6 by C + 6 pixels from the origin: with R = 40 and origin row 25 it
    // needs 71 lines.
    if (view.firstPixel == nullptr || roiOrigin.row + R + 6 > static_cast<uint64_t>(view.lines) ||
        roiOrigin.column + C + 6 > static_cast<uint64_t>(view.lineLength)) {
        return SerialRunResult::ImageTooSmall;
    }

    // Empty bins of a ratio-kernel model hold 1e-12, as in its support vectors.
    const float empty = chain.kernelType == static_cast<int32_t>(KernelType::Ratio) ? RatioEmptyBin : 0.0f;
    std::fill_n(thread.histogram.data, thread.histogram.count, empty);
    std::fill_n(window.kernelValues, chain.supportVectorCount, 0.0f);

    SingleThreadGaussianContext smoothing;
    if (smoothing.Run(source, roiOrigin, RowColumn{R + 6, C + 6}, window.paddedImage, RowColumn{0, 0},
                      RowColumn{R + 2, C + 2}, thread.rowBuffer, cancel) != 0) {
        return SerialRunResult::Cancelled;
    }
    hidden_impl::SingleThreadInferenceDataFillerImpl<false> filler(model, thread.histogram);
    if (filler.Run(window.paddedImage, RowColumn{0, 0}, RowColumn{R + 2, C + 2}, model.trainParameters.pixelType,
                   cancel) != 0) {
        return SerialRunResult::Cancelled;
    }
    hidden_impl::SingleThreadSVMContextImpl<false> scoring;
    if (scoring.Run(chain.kernel, chain, window.kernelValues, thread.histogram, cancel) != 0) {
        return SerialRunResult::Cancelled;
    }
    label = chain.decide(chain, window.kernelValues);
    return SerialRunResult::Classified;
}

}  // namespace ORK710_NS
