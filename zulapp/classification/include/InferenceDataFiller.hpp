// The UBP stage's fill: every sampled row of the padded window votes into the
// histogram of the cell that holds each sample point. The row routine and the
// cell cursor are shared by every filler that takes rows.
#pragma once

#include <cstdint>

#include "FeatureVector.hpp"
#include "ModelParameters.hpp"
#include "UBP.hpp"
#include "ZIDUD.ImageHandler.hpp"
#include "ZIDUD.SmartPtr.hpp"

namespace ORK710_NS {

// Where the votes of the current sample point go: offsets in floats of its
// cell row and cell within the histogram, moved one cell at a time as the
// fill walks the window (no division per point).
struct CellCursor {
    uint64_t floatsPerCell = UBP::PatternCount;
    uint64_t floatsPerCellRow = 0;
    uint64_t cellWidth = 0;
    uint64_t cellHeight = 0;
    uint64_t rowOffset = 0;
    uint64_t columnOffset = 0;
    uint64_t nextRowBoundary = 0;
    uint64_t nextColumnBoundary = 0;

    // The cursor at cell (0, 0) of a window of cellsPerRow cells per row.
    void Start(uint64_t width, uint64_t height, uint64_t cellsPerRow) noexcept {
        cellWidth = width;
        cellHeight = height;
        floatsPerCellRow = cellsPerRow * floatsPerCell;
        rowOffset = 0;
        columnOffset = 0;
        nextRowBoundary = height;
        nextColumnBoundary = width;
    }
    // windowRow: the sampled row's window index; moves at most one cell row.
    void BeginRow(uint64_t windowRow) noexcept {
        if (windowRow >= nextRowBoundary) {
            rowOffset += floatsPerCellRow;
            nextRowBoundary += cellHeight;
        }
        columnOffset = 0;
        nextColumnBoundary = cellWidth;
    }
    // windowColumn: the sample point's window column; moves at most one cell.
    void AdvanceToColumn(uint64_t windowColumn) noexcept {
        if (windowColumn >= nextColumnBoundary) {
            columnOffset += floatsPerCell;
            nextColumnBoundary += cellWidth;
        }
    }
    uint64_t Bin() const noexcept { return rowOffset + columnOffset; }
};

// Votes the sample points of padded-window row r (odd), columns 1, 3, ...
// up to width - 3, left to right, into histogram at the cursor. rowStart
// points at column 0 of row r; pitch is the image's row stride.
void FillSampledRow(const uint8_t* rowStart, int64_t pitch, uint64_t r, uint64_t width, int32_t mode,
                    CellCursor& cursor, float* histogram) noexcept;

class AbstractInferenceDataFillerBase {
public:
    virtual ~AbstractInferenceDataFillerBase() = default;
};

// The serial fill: every sampled row from the top, points left to right.
class AbstractSingleThreadInferenceDataFiller : public AbstractInferenceDataFillerBase {
public:
    // Fills the padded window at origin of size (H rows, W columns) of image
    // into the histogram. mode is the model's pixel type, 0 or 1. 0 when done,
    // else the cancel flag that stopped it before a row.
    virtual uint8_t Run(const VivedOzuzoveDezezazudNs::SharedPtr<VivedOzuzoveDezezazudNs::ImageHandler>& image,
                        RowColumn origin, RowColumn size, int32_t mode, const CancelFlag* cancel) = 0;
};

namespace hidden_impl {

class SingleThreadInferenceDataFillerImpl final : public AbstractSingleThreadInferenceDataFiller {
public:
    // Votes go into histogram, whose length must be the model's feature count.
    SingleThreadInferenceDataFillerImpl(const ModelParameters& model, FeatureVector& histogram) noexcept
        : model_(&model), histogram_(&histogram) {}
    uint8_t Run(const VivedOzuzoveDezezazudNs::SharedPtr<VivedOzuzoveDezezazudNs::ImageHandler>& image,
                RowColumn origin, RowColumn size, int32_t mode, const CancelFlag* cancel) override;
    const UBP::SingleThreadContext& Context() const { return context_; }

private:
    const ModelParameters* model_;
    FeatureVector* histogram_;
    UBP::SingleThreadContext context_;
    CellCursor cursor_;
};

}  // namespace hidden_impl

}  // namespace ORK710_NS
