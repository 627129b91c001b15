// The UBP feature stage: the names of its partition synchronisations, the
// neighbour offsets its fill combines with the image stride, the 28 pattern
// prototypes with their lookup table, and the vote of one sample point.
#pragma once

#include <cstdint>
#include <string>

#include "PartitionSync.hpp"

namespace ORK710_NS {

// The lanes that one sample point adds to its cell's histogram.
struct UbpVote {
    int laneCount = 0;
    uint8_t pattern[3] = {0, 0, 0};
    float weight[3] = {0.0f, 0.0f, 0.0f};
};

class UBP {
public:
    class SingleThreadContext : public SingleThreadSync {};
    class StrightContext : public LockLessSyncStright {
    public:
        explicit StrightContext(int64_t initialCursor) noexcept : LockLessSyncStright(initialCursor) {}
    };
    class ReverseContext : public LockLessSyncReverse {
    public:
        explicit ReverseContext(int64_t initialCursor) noexcept : LockLessSyncReverse(initialCursor) {}
    };

    // Patterns per cell; the most lanes one vote adds.
    static constexpr int PatternCount = 28;
    static constexpr int maxNumberOfPattern = 3;

    // A pattern prototype: a point of the integer lattice of descriptor space.
    struct Pattern {
        uint8_t z, y, x, q;
    };
    static const Pattern Patterns[PatternCount];

    // One lattice cell's lanes: low byte the pattern (255 empty), bits 8 to 11
    // the upper-corner flags of Q, X, Y and Z. Used lanes come first.
    static constexpr int CellsZ = 5, CellsY = 9, CellsX = 9, CellsQ = 2;
    static constexpr int TableSize = CellsZ * CellsY * CellsX * CellsQ;
    static constexpr uint16_t EmptyLane = 0x00FF;
    struct TableEntry {
        uint16_t lane[4];
    };
    // Built from Patterns on first use.
    static const TableEntry* PatternTable();

    // The vote of a sample point with centre value centre and neighbours in
    // ring order west, south-west, south, south-east, east, north-east, north,
    // north-west. mode 0 weighs by D² / (S (510 - S)), mode 1 by D / S. False
    // (no vote) when the brightest neighbour is at most 2 above the centre;
    // a vote whose lattice cell holds no pattern has no lanes.
    static bool Vote(uint8_t centre, const uint8_t neighbours[8], int32_t mode, UbpVote& vote) noexcept;

    // The votes of up to RowBlock consecutive sample points of a sampled row,
    // one entry per point: code 0 no vote, else the lane count + 1; the
    // patterns and weights of lanes beyond the count are unspecified.
    static constexpr int RowBlock = 64;
    struct RowVotes {
        int32_t code[RowBlock];
        int32_t pattern[maxNumberOfPattern][RowBlock];
        float weight[maxNumberOfPattern][RowBlock];
    };
    // The votes of points 0 to count - 1 (count <= RowBlock) of a sampled
    // row: point j has its centre at row[2j + 1] and its neighbours in
    // above, row and below at columns 2j to 2j + 2. Several points at once
    // in vectors where the processor has fused multiply-add, each lane with
    // the same single-precision operations as Vote, so the same bits.
    static void VoteRow(const uint8_t* above, const uint8_t* row, const uint8_t* below, int count, int32_t mode,
                        RowVotes& votes) noexcept;
    // The same, point by point through Vote.
    static void VoteRowScalar(const uint8_t* above, const uint8_t* row, const uint8_t* below, int count,
                              int32_t mode, RowVotes& votes) noexcept;

    // The reciprocal estimates that VoteRow computes for its divisors, whole
    // numbers from 1 to 65025, on the target it runs: the bits of
    // ReciprocalEstimate (the point-by-point vote's).
    static void ReciprocalEstimates(const float* x, float* estimates, int count) noexcept;

    // What IPartitionSync::GetName answers for the single-thread, the
    // straight-order and the reverse-order synchronisation.
    static const std::string& SingleThreadSyncName();
    static const std::string& StrightSyncName();
    static const std::string& ReverseSyncName();

    // A (row, column) offset; its byte offset is row * stride + column.
    struct NeighbourOffset {
        int64_t row;
        int64_t column;
    };
    // Where the fill loads the three rows around a sampled row (rows -1, 0
    // and +1) for one 14-column block of seven sample points: the reverse
    // filler starts 14 columns left of the block's last point, the straight
    // and the single-thread fillers one column left of its first point.
    static constexpr int NeighbourOffsetCount = 9;
    static constexpr int ReverseOffsets = 0;
    static constexpr int StraightOffsets = 3;
    static constexpr int SingleThreadOffsets = 6;
    static const NeighbourOffset NeighbourOffsets[NeighbourOffsetCount];

    static int64_t ByteOffset(const NeighbourOffset& offset, int64_t stride) {
        return offset.row * stride + offset.column;
    }
};

}  // namespace ORK710_NS
