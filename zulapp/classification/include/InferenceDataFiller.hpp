// The UBP stage's fill: every sampled row of the padded window votes into the
// histogram of the cell that holds each sample point. The row routine and the
// cell cursor are shared by every filler that takes rows.
#pragma once

#include <cstdint>
#include <type_traits>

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
    // Places the cursor on the cell row of windowRow, wherever it was.
    void SeekRow(uint64_t windowRow) noexcept {
        const uint64_t cellRow = windowRow / cellHeight;
        rowOffset = cellRow * floatsPerCellRow;
        nextRowBoundary = (cellRow + 1) * cellHeight;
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
// points at column 0 of row r; pitch is the image's row stride. pointCodes,
// when given, gets one code per point: 0 no vote, else its lane count + 1.
// nextClaim, when given, is prepared for its next claim before the row's
// last block of points.
void FillSampledRow(const uint8_t* rowStart, int64_t pitch, uint64_t r, uint64_t width, int32_t mode,
                    CellCursor& cursor, float* histogram, uint8_t* pointCodes = nullptr,
                    const LockLessSync* nextClaim = nullptr) noexcept;

// Pair counters of a row's point codes: groups of seven consecutive points,
// paired within a group, the last point of an odd group alone; each pair or
// lone point counts at index 5 * first code + second code (0 when alone).
template <typename Count>
void CountPairs(const uint8_t* codes, uint64_t points, Count count) {
    for (uint64_t group = 0; group < points; group += 7) {
        const uint64_t end = group + 7 < points ? group + 7 : points;
        for (uint64_t k = group; k < end; k += 2) {
            count(static_cast<uint8_t>(5 * codes[k] + (k + 1 < end ? codes[k + 1] : 0)));
        }
    }
}

// The rows of the smoothed window that a parallel fill may read: at once
// those its own thread smoothed, any other once the partner's smoothing has
// ended. So a thread goes on from its smoothing to its fill without waiting
// for its partner to end the smoothing stage.
class SmoothedRowsGate {
public:
    virtual ~SmoothedRowsGate() = default;
    // This thread smoothed the window rows [first, end) in this run; every
    // row may be read at once when the partner's smoothing has ended.
    void Own(uint64_t first, uint64_t end, bool partnerSmoothed) noexcept {
        ownFirst_ = first;
        ownEnd_ = end;
        open_ = partnerSmoothed;
    }
    // Returns once window rows first to last may be read.
    void Await(uint64_t first, uint64_t last) {
        if (!open_ && (first < ownFirst_ || last >= ownEnd_)) {
            WaitForPartnerSmoothing();
            open_ = true;
        }
    }

private:
    virtual void WaitForPartnerSmoothing() = 0;

    uint64_t ownFirst_ = 0;
    uint64_t ownEnd_ = 0;
    bool open_ = false;
};

class AbstractInferenceDataFillerBase {
public:
    virtual ~AbstractInferenceDataFillerBase() = default;
};

// The serial fill: every sampled row from the top, points left to right.
class AbstractSingleThreadInferenceDataFiller : public AbstractInferenceDataFillerBase {
public:
    static constexpr int PairCounters = 25;
    // Counting fillers: one more pair of the given index (0 to 24), and the
    // count of an index; the others count nothing and answer 0.
    virtual void CountPair(uint8_t index) = 0;
    virtual uint64_t GetPairCount(uint8_t index) const = 0;
    // Fills the padded window at origin of size (H rows, W columns) of image
    // into the histogram. mode is the model's pixel type, 0 or 1. 0 when done,
    // else the cancel flag that stopped it before a row.
    virtual uint8_t Run(const VivedOzuzoveDezezazudNs::SharedPtr<VivedOzuzoveDezezazudNs::ImageHandler>& image,
                        RowColumn origin, RowColumn size, int32_t mode, const CancelFlag* cancel) = 0;
};

// One thread's share of the fill in a parallel run: the sampled rows are the
// partitions, taken through the thread's partition context.
class AbstractInferenceDataFiller : public AbstractInferenceDataFillerBase {
public:
    static constexpr int PairCounters = 25;
    virtual void CountPair(uint8_t index) = 0;
    virtual uint64_t GetPairCount(uint8_t index) const = 0;
    // As the serial Run over the rows this thread claims; 0 when it stopped
    // because the other thread holds the rest, else the cancel flag.
    virtual uint8_t Run(const VivedOzuzoveDezezazudNs::SharedPtr<VivedOzuzoveDezezazudNs::ImageHandler>& image,
                        RowColumn origin, RowColumn size, int32_t mode, const CancelFlag* cancel) = 0;
    virtual LockLessSync& Context() = 0;
};

namespace hidden_impl {

// The checked view of a fill: the image rows and the cell cursor's start.
struct FillArea {
    VivedOzuzoveDezezazudNs::RawView view;
    const uint8_t* first = nullptr;  // pixel (0, 0) of the padded window
    uint64_t height = 0;
    uint64_t width = 0;
    uint64_t points = 0;  // sample points per sampled row

    // Checks that the window lies inside image and histogram; a mismatch is
    // a broken expectation. Starts cursor at cell (0, 0).
    FillArea(const ModelParameters& model, const FeatureVector& histogram,
             const VivedOzuzoveDezezazudNs::SharedPtr<VivedOzuzoveDezezazudNs::ImageHandler>& image, RowColumn origin,
             RowColumn size, int32_t mode, CellCursor& cursor);
    const uint8_t* RowStart(uint64_t r) const noexcept { return first + static_cast<int64_t>(r) * view.pitch; }
};

template <bool Counting, bool Reverse>
class InferenceDataFillerImpl final : public AbstractInferenceDataFiller {
public:
    using PartitionContext = std::conditional_t<Reverse, UBP::ReverseContext, UBP::StrightContext>;

    // Votes go into histogram; a counting filler keeps a row's point codes in
    // scratch, which must hold one byte per sample point of a row. With a
    // gate, each sampled row first waits there for the rows it reads.
    InferenceDataFillerImpl(const ModelParameters& model, FeatureVector& histogram, int64_t initialCursor,
                            uint8_t* scratch, SmoothedRowsGate* gate = nullptr) noexcept
        : model_(&model), histogram_(&histogram), scratch_(scratch), gate_(gate), context_(initialCursor) {}
    uint8_t Run(const VivedOzuzoveDezezazudNs::SharedPtr<VivedOzuzoveDezezazudNs::ImageHandler>& image,
                RowColumn origin, RowColumn size, int32_t mode, const CancelFlag* cancel) override;
    void CountPair(uint8_t index) override {
        if constexpr (Counting) {
            if (index < PairCounters) {
                ++pairs_[index];
            }
        }
    }
    uint64_t GetPairCount(uint8_t index) const override {
        return Counting && index < PairCounters ? pairs_[index] : 0;
    }
    LockLessSync& Context() override { return context_; }

private:
    const ModelParameters* model_;
    FeatureVector* histogram_;
    uint8_t* scratch_;
    SmoothedRowsGate* gate_;
    PartitionContext context_;
    CellCursor cursor_;
    uint64_t pairs_[PairCounters] = {};
};

template <bool Counting>
class SingleThreadInferenceDataFillerImpl final : public AbstractSingleThreadInferenceDataFiller {
public:
    // Votes go into histogram, whose length must be the model's feature count.
    SingleThreadInferenceDataFillerImpl(const ModelParameters& model, FeatureVector& histogram) noexcept
        : model_(&model), histogram_(&histogram) {}
    uint8_t Run(const VivedOzuzoveDezezazudNs::SharedPtr<VivedOzuzoveDezezazudNs::ImageHandler>& image,
                RowColumn origin, RowColumn size, int32_t mode, const CancelFlag* cancel) override;
    void CountPair(uint8_t index) override {
        if constexpr (Counting) {
            if (index < PairCounters) {
                ++pairs_[index];
            }
        }
    }
    uint64_t GetPairCount(uint8_t index) const override {
        return Counting && index < PairCounters ? pairs_[index] : 0;
    }
    const UBP::SingleThreadContext& Context() const { return context_; }

private:
    const ModelParameters* model_;
    FeatureVector* histogram_;
    UBP::SingleThreadContext context_;
    CellCursor cursor_;
    uint64_t pairs_[PairCounters] = {};
};

}  // namespace hidden_impl

}  // namespace ORK710_NS
