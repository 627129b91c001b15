// The smoothing stage: a separable 5-tap kernel applied vertically, then
// horizontally, each pass divided by the taps' sum by a truncating shift,
// from the 8-bit work area into the padded window image. Blocks of rows are
// the partitions of a parallel run; the row routine is shared by every
// context that takes rows.
#pragma once

#include <cstdint>
#include <type_traits>

#include "PartitionSync.hpp"
#include "TrainParameters.hpp"
#include "ZIDUD.ImageHandler.hpp"
#include "ZIDUD.SmartPtr.hpp"

namespace ORK710_NS {

// A smoothing kernel whose taps come from Sigma as compile-time constants.
template <class Sigma>
struct GaussianKernel {
    static constexpr int Radius = Sigma::Radius;
    static constexpr int Shift = Sigma::Shift;
    static constexpr int Tap0 = Sigma::Taps[0];
    static constexpr int Tap1 = Sigma::Taps[1];
    static constexpr int Tap2 = Sigma::Taps[2];
    static_assert(Radius == 2 && Sigma::Taps[3] == Tap1 && Sigma::Taps[4] == Tap0,
                  "the smoothing kernel is a symmetric 5-tap kernel");
};

template <class Kernel>
class SeparableConvolution {
public:
    class SingleThreadContext : public SingleThreadSync {};
    // The partition contexts of the two threads of a parallel run.
    class StrightContext : public LockLessSyncStright {
    public:
        explicit StrightContext(int64_t initialCursor) noexcept : LockLessSyncStright(initialCursor) {}
    };
    class ReverseContext : public LockLessSyncReverse {
    public:
        explicit ReverseContext(int64_t initialCursor) noexcept : LockLessSyncReverse(initialCursor) {}
    };

    // Smooths the source row centreRow (its rows centreRow - 2 .. + 2 must
    // exist) over the columns x0 .. x0 + width - 1 into width - 4 destination
    // pixels; rowBuffer holds width 16-bit vertical sums afterwards.
    static void SmoothRow(const uint8_t* centreRow, int64_t sourcePitch, uint64_t x0, uint64_t width,
                          uint16_t* rowBuffer, uint8_t* destination) noexcept {
        VerticalPass(centreRow + x0, sourcePitch, width, rowBuffer);
        HorizontalPass(rowBuffer, width, destination);
    }

private:
    // Plain lane-wise loops over restrict pointers, so that the compiler
    // vectorizes them; the sums stay below 2^16 (255 * 64), so 16-bit lanes
    // hold them exactly whatever the vector width.
    static void VerticalPass(const uint8_t* centre, int64_t pitch, uint64_t width,
                             uint16_t* __restrict sums) noexcept {
        const uint8_t* __restrict r0 = centre - 2 * pitch;
        const uint8_t* __restrict r1 = centre - pitch;
        const uint8_t* __restrict r2 = centre;
        const uint8_t* __restrict r3 = centre + pitch;
        const uint8_t* __restrict r4 = centre + 2 * pitch;
        for (uint64_t j = 0; j < width; ++j) {
            const uint16_t sum = static_cast<uint16_t>(
                Kernel::Tap1 * static_cast<uint16_t>(r1[j] + r3[j]) + Kernel::Tap0 * static_cast<uint16_t>(r0[j] + r4[j]) +
                Kernel::Tap2 * static_cast<uint16_t>(r2[j]));
            sums[j] = static_cast<uint16_t>(sum >> Kernel::Shift);
        }
    }
    static void HorizontalPass(const uint16_t* __restrict v, uint64_t width, uint8_t* __restrict out) noexcept {
        for (uint64_t x = 0; x + 4 < width; ++x) {
            const uint16_t sum = static_cast<uint16_t>(Kernel::Tap1 * static_cast<uint16_t>(v[x + 1] + v[x + 3]) +
                                                       Kernel::Tap0 * static_cast<uint16_t>(v[x] + v[x + 4]) +
                                                       Kernel::Tap2 * v[x + 2]);
            out[x] = static_cast<uint8_t>(sum >> Kernel::Shift);
        }
    }
};

using GaussianSmoothing = SeparableConvolution<GaussianKernel<ClassificationParameters::SigmaContainer>>;

// The serial form of the stage: every destination row in increasing order.
template <class Kernel>
class AbstractSingleThreadSeparableConvolutionContext {
public:
    virtual ~AbstractSingleThreadSeparableConvolutionContext() = default;
    // Smooths the work area at sourceOrigin (its column count taken from
    // sourceSize) into destinationSize rows of the destination at
    // destinationOrigin. 0 when done, else the cancel flag that stopped it
    // after a row. Both images must be instanced and hold the areas.
    virtual uint8_t Run(const VivedOzuzoveDezezazudNs::SharedPtr<VivedOzuzoveDezezazudNs::ImageHandler>& source,
                        RowColumn sourceOrigin, RowColumn sourceSize,
                        const VivedOzuzoveDezezazudNs::SharedPtr<VivedOzuzoveDezezazudNs::ImageHandler>& destination,
                        RowColumn destinationOrigin, RowColumn destinationSize, uint16_t* rowBuffer,
                        const CancelFlag* cancel) = 0;
    virtual void SetProcessedCount(uint64_t count) = 0;
    virtual uint64_t GetProcessedCount() const = 0;
};

namespace hidden_impl {

template <class Kernel, bool Counting>
class SingleThreadSeparableConvolutionContextImpl final
    : public AbstractSingleThreadSeparableConvolutionContext<Kernel> {
public:
    uint8_t Run(const VivedOzuzoveDezezazudNs::SharedPtr<VivedOzuzoveDezezazudNs::ImageHandler>& source,
                RowColumn sourceOrigin, RowColumn sourceSize,
                const VivedOzuzoveDezezazudNs::SharedPtr<VivedOzuzoveDezezazudNs::ImageHandler>& destination,
                RowColumn destinationOrigin, RowColumn destinationSize, uint16_t* rowBuffer,
                const CancelFlag* cancel) override;
    void SetProcessedCount(uint64_t count) override {
        if constexpr (Counting) {
            processed_ = count;
        }
    }
    uint64_t GetProcessedCount() const override { return Counting ? processed_ : 0; }
    const typename SeparableConvolution<Kernel>::SingleThreadContext& Context() const { return context_; }

private:
    typename SeparableConvolution<Kernel>::SingleThreadContext context_;
    uint64_t processed_ = 0;
};

}  // namespace hidden_impl

// One thread's share of the stage in a parallel run: the destination rows
// are the partitions, named by their centre row in the source image, taken
// through the thread's partition context.
template <class Kernel>
class AbstractSeparableConvolutionContext {
public:
    virtual ~AbstractSeparableConvolutionContext() = default;
    // As the serial Run, over the rows this thread claims; 0 when the
    // thread stopped taking rows because the other one holds them, else the
    // cancel flag that stopped it before a claim.
    virtual uint8_t Run(const VivedOzuzoveDezezazudNs::SharedPtr<VivedOzuzoveDezezazudNs::ImageHandler>& source,
                        RowColumn sourceOrigin, RowColumn sourceSize,
                        const VivedOzuzoveDezezazudNs::SharedPtr<VivedOzuzoveDezezazudNs::ImageHandler>& destination,
                        RowColumn destinationOrigin, RowColumn destinationSize, uint16_t* rowBuffer,
                        const CancelFlag* cancel) = 0;
    virtual void SetProcessedCount(uint64_t count) = 0;
    virtual uint64_t GetProcessedCount() const = 0;
    virtual LockLessSync& Context() = 0;

    // A parallel run takes the centre rows in blocks of BlockRows, numbered
    // from the first centre row (the last block holds what is left): a row
    // costs about as much as a claim whose cursor lines move between the two
    // CPUs, so one claim per row would spend as much on claiming as on
    // smoothing.
    static constexpr int64_t BlockRows = 16;
    // The block cursor of a partition record's row cursor for an area whose
    // centre rows start at firstRow: the partner's furthest claimed row, or
    // the row just beyond the area's end on the partner's side while it has
    // claimed nothing (the last block, or -1).
    static constexpr int64_t BlockCursor(int64_t rowCursor, int64_t firstRow) noexcept {
        const int64_t offset = rowCursor - firstRow;
        return offset >= 0 ? (offset + BlockRows - 1) / BlockRows : -((BlockRows - 1 - offset) / BlockRows);
    }

    // The rows the last Run smoothed, counted whatever the counting flag: the
    // straight thread's are the first ones, the reverse thread's the last.
    uint64_t RowsSmoothed() const noexcept { return rowsSmoothed_; }

protected:
    uint64_t rowsSmoothed_ = 0;
};

namespace hidden_impl {

template <class Kernel, bool Counting, bool Reverse>
class SeparableConvolutionContextImpl final : public AbstractSeparableConvolutionContext<Kernel> {
public:
    using PartitionContext = std::conditional_t<Reverse, typename SeparableConvolution<Kernel>::ReverseContext,
                                                typename SeparableConvolution<Kernel>::StrightContext>;

    explicit SeparableConvolutionContextImpl(int64_t initialCursor) noexcept : context_(initialCursor) {}
    uint8_t Run(const VivedOzuzoveDezezazudNs::SharedPtr<VivedOzuzoveDezezazudNs::ImageHandler>& source,
                RowColumn sourceOrigin, RowColumn sourceSize,
                const VivedOzuzoveDezezazudNs::SharedPtr<VivedOzuzoveDezezazudNs::ImageHandler>& destination,
                RowColumn destinationOrigin, RowColumn destinationSize, uint16_t* rowBuffer,
                const CancelFlag* cancel) override;
    void SetProcessedCount(uint64_t count) override {
        if constexpr (Counting) {
            processed_ = count;
        }
    }
    uint64_t GetProcessedCount() const override { return Counting ? processed_ : 0; }
    LockLessSync& Context() override { return context_; }

private:
    PartitionContext context_;
    uint64_t processed_ = 0;
};

}  // namespace hidden_impl

using SingleThreadGaussianContext =
    hidden_impl::SingleThreadSeparableConvolutionContextImpl<GaussianKernel<ClassificationParameters::SigmaContainer>,
                                                             false>;

}  // namespace ORK710_NS
