/*
 * Smooths an image window into a second image, with a result four columns and four rows smaller
 * than its source because the kernel reaches two pixels to each side. SmoothingArea checks both
 * areas and smooths one destination row at a time; the Run methods decide which rows to do. The
 * single-threaded Run goes from top to bottom, while the shared one claims blocks of rows from
 * either end. Threads running together need separate row buffers, as each row is worked out in the
 * buffer passed in. Both record how many rows they finished and return the cancel flag's value, or
 * 0.
 */
#include "SeparableConvolution.hpp"

#include <algorithm>

#include "LogPrint.h"

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::ImageHandler;
using VivedOzuzoveDezezazudNs::RawView;
using VivedOzuzoveDezezazudNs::SharedPtr;

namespace separable_convolution {
namespace {

// The two images of a smoothing run, checked to hold the areas.
template <class Kernel>
struct SmoothingArea {
    RawView in;
    RawView out;
    RowColumn sourceOrigin;
    RowColumn destinationOrigin;
    // Width counts source columns but rows counts destination rows, so the other two extents are
    // width - 4 and rows + 4.
    uint64_t width = 0;
    uint64_t rows = 0;

    // Only the source's width and the destination's height are taken from the sizes; the remaining
    // extents are derived from them and checked against the images.
    SmoothingArea(const SharedPtr<ImageHandler>& source, RowColumn sourceOrigin_, RowColumn sourceSize,
                  const SharedPtr<ImageHandler>& destination, RowColumn destinationOrigin_,
                  RowColumn destinationSize)
        : sourceOrigin(sourceOrigin_), destinationOrigin(destinationOrigin_), width(sourceSize.column),
          rows(destinationSize.row) {
        if (!source || !destination) {
            RaiseConditionViolation("objInstanced() == true", "SeparableConvolution", __LINE__);
        }
        ImageHandler::GetRawView(in, *source);
        ImageHandler::GetRawView(out, *destination);
        // The caller sized both areas from the same window: a mismatch would
        // read or write outside the images.
        const bool fits = width >= 5 && in.firstPixel != nullptr && out.firstPixel != nullptr &&
                          sourceOrigin.column + width <= static_cast<uint64_t>(in.lineLength) &&
                          sourceOrigin.row + rows + 4 <= static_cast<uint64_t>(in.lines) &&
                          destinationOrigin.column + width - 4 <= static_cast<uint64_t>(out.lineLength) &&
                          destinationOrigin.row + rows <= static_cast<uint64_t>(out.lines);
        // A width of 70 with 66 rows needs 70 by 70 source pixels and room for 66 by 66 results.
        // The width test comes first, so width - 4 is at least 1 when it is evaluated.
        if (!fits) {
            RaiseConditionViolation("areas inside the images", "SeparableConvolution", __LINE__);
        }
    }
    // Destination row k, centred on source row sourceOrigin.row + 2 + k.
    void Row(uint64_t k, uint16_t* rowBuffer) const noexcept {
        const uint8_t* centre = in.firstPixel + static_cast<int64_t>(sourceOrigin.row + 2 + k) * in.pitch;
        uint8_t* target =
            out.firstPixel + static_cast<int64_t>(destinationOrigin.row + k) * out.pitch + destinationOrigin.column;
        SeparableConvolution<Kernel>::SmoothRow(centre, in.pitch, sourceOrigin.column, width, rowBuffer, target);
    }
};

}  // namespace
}  // namespace separable_convolution

namespace hidden_impl {

template <class Kernel, bool Counting>
uint8_t SingleThreadSeparableConvolutionContextImpl<Kernel, Counting>::Run(
    const SharedPtr<ImageHandler>& source, RowColumn sourceOrigin, RowColumn sourceSize,
    const SharedPtr<ImageHandler>& destination, RowColumn destinationOrigin, RowColumn destinationSize,
    uint16_t* rowBuffer, const CancelFlag* cancel) {
    const separable_convolution::SmoothingArea<Kernel> area(source, sourceOrigin, sourceSize, destination,
                                                            destinationOrigin, destinationSize);
    uint64_t processed = 0;
    for (uint64_t k = 0; k < area.rows; ++k) {
        area.Row(k, rowBuffer);
        ++processed;
        // The flag is tested after a row, so the count matches the finished rows. One row is
        // smoothed even if cancellation came before the start, and a request seen after the last
        // row is still returned.
        if (const uint8_t flag = CancelRequested(cancel); flag != 0) {
            SetProcessedCount(processed);
            return flag;
        }
    }
    SetProcessedCount(processed);
    return 0;
}

// Returning 0 means only that this thread was not cancelled; the destination is complete once the
// partner has finished its claimed blocks too.
template <class Kernel, bool Counting, bool Reverse>
uint8_t SeparableConvolutionContextImpl<Kernel, Counting, Reverse>::Run(
    const SharedPtr<ImageHandler>& source, RowColumn sourceOrigin, RowColumn sourceSize,
    const SharedPtr<ImageHandler>& destination, RowColumn destinationOrigin, RowColumn destinationSize,
    uint16_t* rowBuffer, const CancelFlag* cancel) {
    const separable_convolution::SmoothingArea<Kernel> area(source, sourceOrigin, sourceSize, destination,
                                                            destinationOrigin, destinationSize);
    // Partitions are the blocks of centre rows, the straight thread taking
    // them upward from block 0, the reverse one downward from the last.
    constexpr int64_t Block = AbstractSeparableConvolutionContext<Kernel>::BlockRows;
    const int64_t rows = static_cast<int64_t>(area.rows);
    // Rounds up so a partial block at the end is counted: if Block were 4, 66 rows would give 69 /
    // 4 = 17 blocks, the last with two rows. No rows give no blocks.
    const int64_t blocks = (rows + Block - 1) / Block;
    uint64_t processed = 0;
    uint8_t flag = 0;
    for (int64_t block = Reverse ? blocks - 1 : 0; Reverse ? block >= 0 : block < blocks;
         block += Reverse ? -1 : 1) {
        // The cancel test runs first, so a cancelled thread claims nothing more. A refused claim
        // leaves flag at 0, which lets the caller tell a normal end from a cancelled one.
        if ((flag = CancelRequested(cancel)) != 0 || !context_.Claim(block, 1)) {
            break;
        }
        // Clips the last block to the rows that exist, as writing past them would leave the
        // checked destination area.
        const int64_t end = std::min(block * Block + Block, rows);
        for (int64_t row = block * Block; row < end; ++row) {
            area.Row(static_cast<uint64_t>(row), rowBuffer);
        }
        processed += static_cast<uint64_t>(end - block * Block);
    }
    // Holds this thread's share only, and is set after a cancelled run as well, counting the whole
    // blocks done until then.
    this->rowsSmoothed_ = processed;
    SetProcessedCount(processed);
    return flag;
}

using Gaussian = GaussianKernel<ClassificationParameters::SigmaContainer>;
// Run is defined in this source file, so a new kernel or sigma type needs its own instantiations
// here before other sources can link to it.
template class SingleThreadSeparableConvolutionContextImpl<Gaussian, false>;
template class SingleThreadSeparableConvolutionContextImpl<Gaussian, true>;
template class SeparableConvolutionContextImpl<Gaussian, false, false>;
template class SeparableConvolutionContextImpl<Gaussian, false, true>;
template class SeparableConvolutionContextImpl<Gaussian, true, false>;
template class SeparableConvolutionContextImpl<Gaussian, true, true>;

}  // namespace hidden_impl

}  // namespace ORK710_NS
