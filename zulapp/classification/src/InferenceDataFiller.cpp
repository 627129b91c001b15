/*
 * Turns a smoothed image window into per-cell histograms of weighted pattern votes, sampling every
 * second row and column inside a one-pixel border. FillArea first checks the window against the
 * image and the histogram and starts the cell cursor; a Run method then passes the odd rows one by
 * one to FillSampledRow. The single-threaded Run takes the rows in order, while the shared one
 * claims them from the top or the bottom and can wait for their pixels at a gate. Votes are added
 * to what the histogram already holds. Both return 0, or the cancel flag's value when stopped
 * early.
 */
#include "InferenceDataFiller.hpp"

#include <algorithm>
#include <vector>

#include "LogPrint.h"

namespace ORK710_NS {

using VivedOzuzoveDezezazudNs::ImageHandler;
using VivedOzuzoveDezezazudNs::RawView;
using VivedOzuzoveDezezazudNs::SharedPtr;

// The votes read the lines directly above and below rowStart, so r must have a neighbour on both
// sides. The cursor must already be started for this window, as it turns positions into histogram
// bins.
void FillSampledRow(const uint8_t* rowStart, int64_t pitch, uint64_t r, uint64_t width, int32_t mode,
                    CellCursor& cursor, float* histogram, uint8_t* pointCodes,
                    const LockLessSync* nextClaim) noexcept {
    // The border takes two columns and each point covers two more: a width of 66 gives 32 points.
    // Testing for 2 first keeps the unsigned subtraction from wrapping.
    const uint64_t points = width >= 2 ? (width - 2) / 2 : 0;
    cursor.BeginRow(r - 1);
    // The votes of a block of points at once, then the histogram updates
    // one point after the other, left to right.
    UBP::RowVotes votes;
    for (uint64_t first = 0; first < points; first += UBP::RowBlock) {
        const int count = static_cast<int>(points - first < UBP::RowBlock ? points - first : UBP::RowBlock);
        // True only for the row's last block, so the next claim is prepared once per row, before
        // that block's votes are computed.
        if (nextClaim != nullptr && first + UBP::RowBlock >= points) {
            nextClaim->PrepareClaim();
        }
        const uint8_t* west = rowStart + 2 * first;
        UBP::VoteRow(west - pitch, west, west + pitch, count, mode, votes);
        for (int j = 0; j < count; ++j) {
            // Columns are counted from the first one inside the border, two per point, and must
            // rise within a row because the cursor only moves forward here.
            cursor.AdvanceToColumn(2 * (first + j));
            const int32_t code = votes.code[j];
            if (pointCodes != nullptr) {
                pointCodes[first + j] = static_cast<uint8_t>(code);
            }
            // A code below 2 carries no votes; a larger one carries code - 1 of them, so code 3
            // updates two bins.
            if (code < 2) {
                continue;
            }
            const int lanes = code - 1;
            float* bins = histogram + cursor.Bin();
            // All lanes name different patterns: read them all, then add.
            float updated[UBP::maxNumberOfPattern];
            for (int k = 0; k < lanes; ++k) {
                updated[k] = bins[votes.pattern[k][j]] + votes.weight[k][j];
            }
            // Writing after the reads is right only because the patterns differ: if two lanes
            // named the same bin, the second write would drop the first one's weight.
            for (int k = 0; k < lanes; ++k) {
                bins[votes.pattern[k][j]] = updated[k];
            }
        }
    }
}

namespace hidden_impl {

// The checks rely on RaiseConditionViolation not returning, since the image is dereferenced right
// after the null test.
FillArea::FillArea(const ModelParameters& model, const FeatureVector& histogram, const SharedPtr<ImageHandler>& image,
                   RowColumn origin, RowColumn size, int32_t mode, CellCursor& cursor)
    : height(size.row), width(size.column) {
    if (!image) {
        RaiseConditionViolation("objInstanced() == true", "UBP", __LINE__);
    }
    if (mode != 0 && mode != 1) {
        RaiseConditionViolation("", "UBP", __LINE__);
    }
    const uint64_t cellWidth = model.trainParameters.xCellSize;
    const uint64_t cellHeight = model.trainParameters.yCellSize;
    ImageHandler::GetRawView(view, *image);
    // The window and the histogram come from the same model: a mismatch
    // would read outside the image or write outside the histogram.
    const bool fits = cellWidth >= 2 && cellHeight >= 2 && height >= 2 && width >= 2 && view.firstPixel != nullptr &&
                      origin.row + height <= static_cast<uint64_t>(view.lines) &&
                      origin.column + width <= static_cast<uint64_t>(view.lineLength) &&
                      TrainParameters::CellCount(height - 2, cellHeight) *
                              TrainParameters::CellCount(width - 2, cellWidth) * UBP::PatternCount <=
                          histogram.count;
    // The tests for at least 2 come before the subtractions of 2 in the same condition, so a tiny
    // window fails there instead of wrapping to a huge cell count.
    if (!fits) {
        RaiseConditionViolation("window inside the image and the histogram", "UBP", __LINE__);
    }
    cursor.Start(cellWidth, cellHeight, TrainParameters::CellCount(width - 2, cellWidth));
    // Rows advance by pitch, which may differ from lineLength, so the origin's row is scaled by
    // pitch and its column added as plain bytes.
    first = view.firstPixel + static_cast<int64_t>(origin.row) * view.pitch + origin.column;
    points = (width - 2) / 2;
}

template <bool Counting>
uint8_t SingleThreadInferenceDataFillerImpl<Counting>::Run(const SharedPtr<ImageHandler>& image, RowColumn origin,
                                                           RowColumn size, int32_t mode, const CancelFlag* cancel) {
    const FillArea area(*model_, *histogram_, image, origin, size, mode, cursor_);
    std::vector<uint8_t> codes(Counting ? area.points : 0);
    // The bound keeps row r + 1, which the votes read, inside the window. A height of 130 samples
    // rows 1 to 127, which is 64 rows; a height of 2 samples none.
    for (uint64_t r = 1; r + 2 <= area.height; r += 2) {
        if (const uint8_t flag = CancelRequested(cancel); flag != 0) {
            return flag;
        }
        FillSampledRow(area.RowStart(r), area.view.pitch, r, area.width, mode, cursor_, histogram_->data,
                       Counting ? codes.data() : nullptr);
        if constexpr (Counting) {
            CountPairs(codes.data(), area.points, [this](uint8_t index) { CountPair(index); });
        }
    }
    return 0;
}

// Rows this thread fails to claim are left out of its histogram, so the full result is the sum of
// both threads' histograms.
template <bool Counting, bool Reverse>
uint8_t InferenceDataFillerImpl<Counting, Reverse>::Run(const SharedPtr<ImageHandler>& image, RowColumn origin,
                                                        RowColumn size, int32_t mode, const CancelFlag* cancel) {
    const FillArea area(*model_, *histogram_, image, origin, size, mode, cursor_);
    // Counting writes one code per point into scratch_, which the owner must supply.
    if (Counting && scratch_ == nullptr) {
        RaiseConditionViolation("scratch != NULL", "UBP", __LINE__);
    }
    // Sampled rows 1, 3, ... up to the last odd row r with r + 2 <= height.
    const int64_t first = 1;
    // Height 130 gives 128 - 1 = 127 and height 131 gives 129 - 0 = 129. Height 2 gives -1, so
    // neither direction enters the loop.
    const int64_t last = static_cast<int64_t>(area.height) - 2 - ((static_cast<int64_t>(area.height) - 3) & 1);
    for (int64_t r = Reverse ? last : first; Reverse ? r >= first : r <= last; r += Reverse ? -2 : 2) {
        if (const uint8_t flag = CancelRequested(cancel); flag != 0) {
            return flag;
        }
        if (!context_.Claim(r, 2)) {
            break;
        }
        const uint64_t row = static_cast<uint64_t>(r);
        // Row 1 waits for rows 0 to 3, and row 127 of 130 for rows 125 to 129; both ends are
        // clamped to the window. Without a gate the pixels must be ready beforehand.
        if (gate_ != nullptr) {
            // The rows the votes read, and a row more on either side.
            gate_->Await(row >= 2 ? row - 2 : 0, std::min(row + 2, area.height - 1));
        }
        // The reverse thread moves upwards through the image, so the cursor is placed anew for
        // each row rather than stepped on from the previous one.
        cursor_.SeekRow(row - 1);
        FillSampledRow(area.RowStart(row), area.view.pitch, row, area.width, mode, cursor_, histogram_->data,
                       Counting ? scratch_ : nullptr, &context_);
        if constexpr (Counting) {
            CountPairs(scratch_, area.points, [this](uint8_t index) { CountPair(index); });
        }
    }
    return 0;
}

// The template bodies live in this source file, so other sources can link only against the
// combinations instantiated here.
template class InferenceDataFillerImpl<false, false>;
template class InferenceDataFillerImpl<false, true>;
template class InferenceDataFillerImpl<true, false>;
template class InferenceDataFillerImpl<true, true>;
template class SingleThreadInferenceDataFillerImpl<false>;
template class SingleThreadInferenceDataFillerImpl<true>;

}  // namespace hidden_impl

}  // namespace ORK710_NS
