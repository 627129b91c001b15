#include "UBP.hpp"

#include <gtest/gtest.h>

namespace ORK710_NS {
namespace ubp_test {
namespace {

TEST(UBP, PartitionSyncNames) {
    EXPECT_EQ(UBP::SingleThreadSyncName(), "SingleThreadSync");
    EXPECT_EQ(UBP::StrightSyncName(), "StrightSync");
    EXPECT_EQ(UBP::ReverseSyncName(), "ReverseSync");
}

// Each filler's three loads cover the rows above, at and below a sampled row
// from one start column; the straight and single-thread fillers share it.
TEST(UBP, NeighbourOffsetsPerFiller) {
    const struct {
        int first;
        int64_t column;
    } fillers[] = {{UBP::ReverseOffsets, -14}, {UBP::StraightOffsets, -1}, {UBP::SingleThreadOffsets, -1}};
    for (const auto& filler : fillers) {
        for (int row = 0; row < 3; ++row) {
            const UBP::NeighbourOffset& offset = UBP::NeighbourOffsets[filler.first + row];
            EXPECT_EQ(offset.row, row - 1) << filler.first;
            EXPECT_EQ(offset.column, filler.column) << filler.first;
        }
    }
    // With a 100-byte stride the reverse filler's top-row load starts 114 bytes back.
    EXPECT_EQ(UBP::ByteOffset(UBP::NeighbourOffsets[UBP::ReverseOffsets], 100), -114);
    EXPECT_EQ(UBP::ByteOffset(UBP::NeighbourOffsets[UBP::StraightOffsets + 2], 100), 99);
}

}  // namespace
}  // namespace ubp_test
}  // namespace ORK710_NS
