// The UBP feature stage: the names of its partition synchronisations and the
// neighbour offsets its fill combines with the image stride.
#pragma once

#include <cstdint>
#include <string>

namespace ORK710_NS {

class UBP {
public:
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
