// The vision library's header over an acquired image's own memory.
#include <gtest/gtest.h>

#include <vector>

#include "AcquiredImageHeader.hpp"

namespace acquired_image_header_test {

using ORK710_NS::CreateAcquiredImageHeader;

namespace {

// A header without padding must point at the caller's bytes rather than at a copy, with a step
// equal to the width.
TEST(AcquiredImageHeader, PackedImageUsesTheBufferItself) {
    std::vector<uint8_t> memory(640 * 480);
    HalNs::MemoryBuffer buffer(memory.data(), memory.size(), -1);
    MvImage* header = CreateAcquiredImageHeader(&buffer, HalNs::ImageDimensions(640, 480));
    ASSERT_NE(header, nullptr);
    EXPECT_EQ(header->width, 640);
    EXPECT_EQ(header->height, 480);
    EXPECT_EQ(header->widthStep, 640);
    EXPECT_EQ(header->depth, MV_DEPTH_8U);
    EXPECT_EQ(header->nChannels, 1);
    EXPECT_EQ(header->imageSize, 640 * 480);
    EXPECT_EQ(header->imageData, reinterpret_cast<char*>(memory.data()));
    // Releasing the header clears the pointer but leaves the pixel memory to the vector, which is
    // why the write below is still valid.
    MvReleaseImageHeader(&header);
    EXPECT_EQ(header, nullptr);
    memory[0] = 1;   // the pixels outlive the header
}

TEST(AcquiredImageHeader, RowBytesWidenTheStepAndMoveTheFirstPixel) {
    // The two side values of 2 widen a row to 640 + 2 + 2 = 644 bytes, and the first pixel lies at
    // 16 + 2 = 18.
    const HalNs::ImageDimensions dimensions(640, 480, 16, 0, 2, 2, 1);
    std::vector<uint8_t> memory(dimensions.TotalSize);
    for (uint64_t row = 0; row < 480; ++row) {
        memory[16 + row * 644 + 2] = static_cast<uint8_t>(row + 1);   // each row's first pixel
    }
    HalNs::MemoryBuffer buffer(memory.data(), memory.size(), -1);
    MvImage* header = CreateAcquiredImageHeader(&buffer, dimensions);
    ASSERT_NE(header, nullptr);
    EXPECT_EQ(header->widthStep, 644);
    EXPECT_EQ(header->width, 640);
    EXPECT_EQ(header->imageData, reinterpret_cast<char*>(memory.data() + 18));
    // Row 7 was marked with 7 + 1 = 8, so a wrong step or start would read another byte.
    EXPECT_EQ(header->imageData[header->widthStep * 7], 8);
    // A copy of the whole image reads nothing past the buffer (checked under ASan).
    MvImage* copy = MvCloneImage(header);
    ASSERT_NE(copy, nullptr);
    // The marker of the last row, 480, was stored in one byte as 224. The cast to char gives the
    // expected value the same signedness as imageData.
    EXPECT_EQ(copy->imageData[header->widthStep * 479], static_cast<char>(480 % 256));
    MvReleaseImage(&copy);
    MvReleaseImageHeader(&header);
}

// Missing memory is an ordinary case that yields a header of size 0 without data, whereas a null
// buffer pointer breaks the contract and ends the process.
TEST(AcquiredImageHeader, ImageWithoutMemoryGivesAnEmptyHeader) {
    HalNs::MemoryBuffer gone;
    MvImage* header = CreateAcquiredImageHeader(&gone, HalNs::ImageDimensions(640, 480));
    ASSERT_NE(header, nullptr);
    EXPECT_EQ(header->width, 0);
    EXPECT_EQ(header->height, 0);
    EXPECT_EQ(header->imageData, nullptr);
    MvReleaseImageHeader(&header);
    // The contract check prints on standard output and aborts.
    EXPECT_DEATH(CreateAcquiredImageHeader(nullptr, HalNs::ImageDimensions(1, 1)), "");
}

}  // namespace

}  // namespace acquired_image_header_test
