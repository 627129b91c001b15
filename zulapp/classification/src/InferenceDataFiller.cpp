#include "InferenceDataFiller.hpp"

#include "LogPrint.h"

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::ImageHandler;
using VivedOzuzoveDezezazudNs::RawView;
using VivedOzuzoveDezezazudNs::SharedPtr;

void FillSampledRow(const uint8_t* rowStart, int64_t pitch, uint64_t r, uint64_t width, int32_t mode,
                    CellCursor& cursor, float* histogram) noexcept {
    const uint8_t* above = rowStart - pitch;
    const uint8_t* below = rowStart + pitch;
    cursor.BeginRow(r - 1);
    for (uint64_t c = 1; c + 3 <= width; c += 2) {
        cursor.AdvanceToColumn(c - 1);
        // Ring order: W, SW, S, SE, E, NE, N, NW.
        const uint8_t neighbours[8] = {rowStart[c - 1], below[c - 1], below[c],     below[c + 1],
                                       rowStart[c + 1], above[c + 1], above[c],     above[c - 1]};
        UbpVote vote;
        if (!UBP::Vote(rowStart[c], neighbours, mode, vote) || vote.laneCount == 0) {
            continue;
        }
        float* bins = histogram + cursor.Bin();
        // All lanes name different patterns: read them all, then add.
        float updated[UBP::maxNumberOfPattern];
        for (int k = 0; k < vote.laneCount; ++k) {
            updated[k] = bins[vote.pattern[k]] + vote.weight[k];
        }
        for (int k = 0; k < vote.laneCount; ++k) {
            bins[vote.pattern[k]] = updated[k];
        }
    }
}

namespace hidden_impl {

uint8_t SingleThreadInferenceDataFillerImpl::Run(const SharedPtr<ImageHandler>& image, RowColumn origin,
                                                 RowColumn size, int32_t mode, const CancelFlag* cancel) {
    if (!image) {
        RaiseConditionViolation("objInstanced() == true", "UBP", __LINE__);
    }
    if (mode != 0 && mode != 1) {
        RaiseConditionViolation("", "UBP", __LINE__);
    }
    const uint64_t cellWidth = model_->trainParameters.xCellSize;
    const uint64_t cellHeight = model_->trainParameters.yCellSize;
    RawView view;
    ImageHandler::GetRawView(view, *image);
    const uint64_t height = size.row;
    const uint64_t width = size.column;
    // The window and the histogram come from the same model: a mismatch
    // would read outside the image or write outside the histogram.
    const bool fits = cellWidth >= 2 && cellHeight >= 2 && height >= 2 && width >= 2 && view.firstPixel != nullptr &&
                      origin.row + height <= static_cast<uint64_t>(view.lines) &&
                      origin.column + width <= static_cast<uint64_t>(view.lineLength) &&
                      TrainParameters::CellCount(height - 2, cellHeight) *
                              TrainParameters::CellCount(width - 2, cellWidth) * UBP::PatternCount <=
                          histogram_->count;
    if (!fits) {
        RaiseConditionViolation("window inside the image and the histogram", "UBP", __LINE__);
    }
    cursor_.Start(cellWidth, cellHeight, TrainParameters::CellCount(width - 2, cellWidth));
    const uint8_t* first = view.firstPixel + static_cast<int64_t>(origin.row) * view.pitch + origin.column;
    for (uint64_t r = 1; r + 2 <= height; r += 2) {
        if (const uint8_t flag = CancelRequested(cancel); flag != 0) {
            return flag;
        }
        FillSampledRow(first + static_cast<int64_t>(r) * view.pitch, view.pitch, r, width, mode, cursor_,
                       histogram_->data);
    }
    return 0;
}

}  // namespace hidden_impl

}  // namespace ORK710_NS
