#include "InferenceDataFiller.hpp"

#include <vector>

#include "LogPrint.h"

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::ImageHandler;
using VivedOzuzoveDezezazudNs::RawView;
using VivedOzuzoveDezezazudNs::SharedPtr;

void FillSampledRow(const uint8_t* rowStart, int64_t pitch, uint64_t r, uint64_t width, int32_t mode,
                    CellCursor& cursor, float* histogram, uint8_t* pointCodes) noexcept {
    const uint8_t* above = rowStart - pitch;
    const uint8_t* below = rowStart + pitch;
    cursor.BeginRow(r - 1);
    for (uint64_t c = 1; c + 3 <= width; c += 2) {
        cursor.AdvanceToColumn(c - 1);
        uint8_t* code = pointCodes != nullptr ? pointCodes + (c - 1) / 2 : nullptr;
        // Ring order: W, SW, S, SE, E, NE, N, NW.
        const uint8_t neighbours[8] = {rowStart[c - 1], below[c - 1], below[c],     below[c + 1],
                                       rowStart[c + 1], above[c + 1], above[c],     above[c - 1]};
        UbpVote vote;
        const bool voted = UBP::Vote(rowStart[c], neighbours, mode, vote);
        if (code != nullptr) {
            *code = voted ? static_cast<uint8_t>(vote.laneCount + 1) : 0;
        }
        if (!voted || vote.laneCount == 0) {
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

template <bool Counting>
uint8_t SingleThreadInferenceDataFillerImpl<Counting>::Run(const SharedPtr<ImageHandler>& image, RowColumn origin,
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
    const uint64_t points = (width - 2) / 2;
    std::vector<uint8_t> codes(Counting ? points : 0);
    for (uint64_t r = 1; r + 2 <= height; r += 2) {
        if (const uint8_t flag = CancelRequested(cancel); flag != 0) {
            return flag;
        }
        FillSampledRow(first + static_cast<int64_t>(r) * view.pitch, view.pitch, r, width, mode, cursor_,
                       histogram_->data, Counting ? codes.data() : nullptr);
        if constexpr (Counting) {
            CountPairs(codes.data(), points, [this](uint8_t index) { CountPair(index); });
        }
    }
    return 0;
}

template class SingleThreadInferenceDataFillerImpl<false>;
template class SingleThreadInferenceDataFillerImpl<true>;

}  // namespace hidden_impl

}  // namespace ORK710_NS
