#include "SeparableConvolution.hpp"

#include "LogPrint.h"

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::ImageHandler;
using VivedOzuzoveDezezazudNs::RawView;
using VivedOzuzoveDezezazudNs::SharedPtr;

namespace hidden_impl {

template <class Kernel, bool Counting>
uint8_t SingleThreadSeparableConvolutionContextImpl<Kernel, Counting>::Run(
    const SharedPtr<ImageHandler>& source, RowColumn sourceOrigin, RowColumn sourceSize,
    const SharedPtr<ImageHandler>& destination, RowColumn destinationOrigin, RowColumn destinationSize,
    uint16_t* rowBuffer, const CancelFlag* cancel) {
    if (!source || !destination) {
        RaiseConditionViolation("objInstanced() == true", "SeparableConvolution", __LINE__);
    }
    RawView in;
    RawView out;
    ImageHandler::GetRawView(in, *source);
    ImageHandler::GetRawView(out, *destination);
    const uint64_t width = sourceSize.column;
    const uint64_t rows = destinationSize.row;
    // The caller sized both areas from the same window: a mismatch would read
    // or write outside the images.
    const bool fits = width >= 5 && in.firstPixel != nullptr && out.firstPixel != nullptr &&
                      sourceOrigin.column + width <= static_cast<uint64_t>(in.lineLength) &&
                      sourceOrigin.row + rows + 4 <= static_cast<uint64_t>(in.lines) &&
                      destinationOrigin.column + width - 4 <= static_cast<uint64_t>(out.lineLength) &&
                      destinationOrigin.row + rows <= static_cast<uint64_t>(out.lines);
    if (!fits) {
        RaiseConditionViolation("areas inside the images", "SeparableConvolution", __LINE__);
    }
    uint64_t processed = 0;
    for (uint64_t k = 0; k < rows; ++k) {
        const uint8_t* centre = in.firstPixel + static_cast<int64_t>(sourceOrigin.row + 2 + k) * in.pitch;
        uint8_t* target =
            out.firstPixel + static_cast<int64_t>(destinationOrigin.row + k) * out.pitch + destinationOrigin.column;
        SeparableConvolution<Kernel>::SmoothRow(centre, in.pitch, sourceOrigin.column, width, rowBuffer, target);
        ++processed;
        if (const uint8_t flag = CancelRequested(cancel); flag != 0) {
            SetProcessedCount(processed);
            return flag;
        }
    }
    SetProcessedCount(processed);
    return 0;
}

template class SingleThreadSeparableConvolutionContextImpl<GaussianKernel<ClassificationParameters::SigmaContainer>,
                                                           false>;
template class SingleThreadSeparableConvolutionContextImpl<GaussianKernel<ClassificationParameters::SigmaContainer>,
                                                           true>;

}  // namespace hidden_impl

}  // namespace ORK710_NS
