// Acquisition image buffers: dimensions, preparation and the cache
// handshake, copies, the DMA-heap allocator against the simulated heap, and
// the contiguous-memory check over "/proc/meminfo".
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "HalContext.hpp"
#include "HalImageBuffers.hpp"
#include "HalTestTree.hpp"
#include "SimDrivers.hpp"

namespace image_buffers_test {

using namespace HalNs;

namespace {

// Checks image geometry, the acquisition handshake, copying and contiguous-memory allocation. An
// image is accepted only if its total size fits the buffer; releasing the acquisition handle
// leaves a cache refresh pending, which SyncForCpu or a copy then settles. The later fixtures work
// under a simulated root, with a "/proc/meminfo" written by the test or with the simulated heap.
// The heap test depends on shared ownership, where a second buffer object keeps the memory mapped
// after the first is freed.
TEST(ImageDimensionsTest, DerivedSizes) {
    const ImageDimensions empty;
    EXPECT_EQ(empty.BytesPerPixel, 1u);
    EXPECT_EQ(empty.TotalSize, 0u);

    const ImageDimensions packed(640, 480);
    EXPECT_EQ(packed.Stride, 640u);
    EXPECT_EQ(packed.ImageSize, 640u * 480u);
    EXPECT_EQ(packed.TotalSize, packed.ImageSize);
    EXPECT_EQ(packed.FirstPixelOffset(), 0u);

    // The stride is 2 + 640 + 2 = 644 and the total 24 + 480 * 644 = 309144 bytes. ImageSize
    // leaves out all padding, so it is no measure for a buffer.
    const ImageDimensions padded(640, 480, 16, 8, 2, 2, 1);
    EXPECT_EQ(padded.Stride, 644u);
    EXPECT_EQ(padded.ImageSize, 640u * 480u);
    EXPECT_EQ(padded.TotalSize, 16u + 8u + 480u * 644u);
    EXPECT_EQ(padded.FirstPixelOffset(), 18u) << "leading bytes and the first row's leading bytes";

    // Half the 64-bit range times 4 does not fit in 64 bits. Saturating avoids a wrapped total
    // that could pass a size check.
    const ImageDimensions huge(UINT64_MAX / 2, 4);
    EXPECT_EQ(huge.TotalSize, UINT64_MAX) << "too big for any buffer";
}

TEST(AcquisitionImageTest, PreparationHoldsTheBufferUntilTheHandleGoes) {
    std::vector<uint8_t> memory(16);
    AcquisitionImage image(memory.data(), memory.size(), -1);
    EXPECT_FALSE(image.PrepareForAcquisition(ImageDimensions(17, 1))) << "one byte too many";
    EXPECT_FALSE(image.IsDimensionsValid());
    {
        // 4 * 4 fills all 16 bytes, so the limit is inclusive. The inner braces end the handle's
        // life, and that end marks the refresh as pending.
        auto handle = image.PrepareForAcquisition(ImageDimensions(4, 4));
        ASSERT_TRUE(handle) << "exactly the total size";
        EXPECT_TRUE(image.IsDimensionsValid());
        EXPECT_FALSE(image.IsCacheRefreshPending());
        auto moved = std::move(handle);
        EXPECT_FALSE(handle);
        EXPECT_FALSE(image.IsCacheRefreshPending()) << "a move is no release";
    }
    EXPECT_TRUE(image.IsCacheRefreshPending());
    ImageDimensions dimensions;
    EXPECT_TRUE(image.GetImageDimensions(dimensions));
    EXPECT_EQ(dimensions.Width, 4u);
    image.SyncForCpu(image.data, image.size, image.fd);
    EXPECT_FALSE(image.IsCacheRefreshPending());
}

// Counts the cache invalidations the handshake asks for.
class CountingImage : public AcquisitionImage {
public:
    // The base class does not free the bytes it is given, so this class allocates them, zeroed,
    // and deletes them in its destructor.
    explicit CountingImage(size_t bytes) : AcquisitionImage(new uint8_t[bytes](), bytes, -1) {}
    ~CountingImage() override { delete[] data; }
    void InvalidateCache(uint8_t*, size_t, int32_t) override { ++invalidations; }
    int invalidations = 0;
};

TEST(AcquisitionImageTest, CopyTakesDimensionsAndBytes) {
    CountingImage source(32);
    CountingImage target(32);
    ImageDimensions dimensions;
    EXPECT_TRUE(target.CopyFrom(&target)) << "itself";
    EXPECT_FALSE(target.CopyFrom(&source)) << "no image in the source";

    const std::vector<uint8_t> pixels = {1, 2, 3, 4, 5, 6};
    ASSERT_TRUE(source.LoadImage(pixels.data(), 3, 2));
    // The new geometry has a stride of 3 + 1 = 4 and a total of 2 + 2 * 4 = 10 bytes. Releasing
    // the temporary handle at once leaves the pending refresh that the copy has to settle.
    source.PrepareForAcquisition(ImageDimensions(3, 2, 0, 2, 0, 1, 1)).Release();   // the device wrote
    ASSERT_TRUE(source.IsCacheRefreshPending());
    ASSERT_TRUE(target.CopyFrom(&source));
    // The counter has run since construction, so 1 also covers the refused copy, the load and the
    // preparation.
    EXPECT_EQ(source.invalidations, 1) << "the source is synchronised before it is read";
    EXPECT_FALSE(source.IsCacheRefreshPending());
    EXPECT_FALSE(target.IsDimensionsValid());
    ASSERT_TRUE(target.GetImageDimensions(dimensions));
    EXPECT_EQ(dimensions.TotalSize, 10u);
    EXPECT_EQ(std::memcmp(target.data, source.data, 10), 0);

    CountingImage small(9);
    EXPECT_FALSE(small.CopyFrom(&source)) << "smaller than the source's total size";
    // 5 * 2 needs 10 bytes but the vector holds 6, so the refusal must come before any pixel is
    // read. The null case would fit, so there the pointer alone decides.
    EXPECT_FALSE(small.LoadImage(pixels.data(), 5, 2));
    EXPECT_FALSE(small.LoadImage(nullptr, 3, 2));
    EXPECT_FALSE(small.LoadImage(pixels.data(), 0, 2));

    // Another kind of image is not copied.
    class OtherImage : public IAcquisitionImage {
    public:
        bool GetImageDimensions(ImageDimensions&) const override { return true; }
        MemoryBuffer* GetMemoryBuffer() override { return nullptr; }
        bool IsHardwareAccelerated() const override { return false; }
        bool CopyFrom(IAcquisitionImage*) override { return false; }
        bool LoadImage(const uint8_t*, uint32_t, uint32_t) override { return false; }
    } other;
    // This class reports dimensions successfully yet has no memory buffer, so a successful
    // GetImageDimensions is not enough for a copy.
    EXPECT_FALSE(target.CopyFrom(&other));
}

class AllocateCheckerTest : public HalTest::SimulatedTree {
protected:
    void meminfo(const std::string& text) {
        ASSERT_TRUE(HalTest::WriteText(root + "/proc/meminfo", text));
    }
};

TEST_F(AllocateCheckerTest, RequestsAreServedGreedilyFromNinetyFivePercent) {
    // 95 % of 1000 KiB is 950 KiB: 972800 bytes, 237.5 pages of 4096.
    meminfo("MemTotal:  2000000 kB\nCmaTotal:   262144 kB\nCmaFree:       1000 kB\nCmaFree: 99999 kB\n");
    // An entry holds block size, wanted count and granted count. Sizes round up to whole pages, so
    // ten blocks of 4097 take 81920 bytes, and a wanted count of 0 asks for as many as fit. The
    // 217 blocks leave 2048 bytes, too little for the last entry. The preset 7 shows that granted
    // is overwritten even with 0.
    GOS_continous_blocks_t requests[4] = {{4097, 10, 7}, {4096, 0, 7}, {0, 5, 7}, {4096, 3, 7}};
    ASSERT_TRUE(IMX::AllocateChecker(requests, 4));
    EXPECT_EQ(requests[0].granted, 10u) << "8192 bytes a block";
    EXPECT_EQ(requests[1].granted, 217u) << "as many as fit: (972800 - 81920) / 4096";
    EXPECT_EQ(requests[2].granted, 0u) << "size 0 is skipped";
    EXPECT_EQ(requests[3].granted, 0u) << "the earlier requests took the budget";

    GOS_continous_blocks_t limited[1] = {{1u << 20, 0, 7}};
    ASSERT_TRUE(IMX::AllocateChecker(limited, 1));
    EXPECT_EQ(limited[0].granted, 0u) << "less than one MiB free";
}

TEST_F(AllocateCheckerTest, WithoutTheLineNothingFitsAndWithoutTheFileItFails) {
    // No line here yields an amount: one lacks the blank before the unit, one has no number and
    // one has no colon. That counts as nothing free, not as an error.
    meminfo("MemTotal: 2000000 kB\nCmaFree: 12kB\nCmaFree:  \t kB\nCmaFreeX 5 kB\n");
    GOS_continous_blocks_t requests[2] = {{4096, 0, 7}, {1, 1, 7}};
    ASSERT_TRUE(IMX::AllocateChecker(requests, 2));
    EXPECT_EQ(requests[0].granted, 0u);
    EXPECT_EQ(requests[1].granted, 0u);

    meminfo("CmaFree:    40 kB\n");   // 38 KiB: nine pages
    // The file is read again on this call. 95 % of 40960 is 38912 bytes, or 9.5 pages, rounded
    // down; the full amount would give ten.
    ASSERT_TRUE(IMX::AllocateChecker(requests, 1));
    EXPECT_EQ(requests[0].granted, 9u);

    ASSERT_TRUE(HalTest::Run("rm '" + root + "/proc/meminfo'"));
    requests[0].granted = 7;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(IMX::AllocateChecker(requests, 1));
    EXPECT_NE(testing::internal::GetCapturedStdout().find(" - Error - Failed to open /proc/meminfo"),
              std::string::npos);
    EXPECT_EQ(requests[0].granted, 7u) << "untouched";
}

// The simulated heap opens once per process: every allocation of this
// binary happens in this one test.
class DmaHeap : public HalTest::SimulatedTree {};

TEST_F(DmaHeap, AllocatorHandsOutMappedSharedBuffersAndFreesOnlyItsOwn) {
    IMX::ImageMemoryAllocator allocator;
    ZulSim::ClearRequestLog();
    EXPECT_EQ(allocator.Allocate(0), nullptr);
    EXPECT_TRUE(ZulSim::RequestLog().empty()) << "size 0 does not touch the heap";

    // The buffer comes from the clone but is freed through the original allocator, so Free must
    // not depend on which instance allocated it.
    std::unique_ptr<MemoryAllocator> clone(allocator.Clone());
    MemoryBuffer* buffer = clone->Allocate(5000);
    ASSERT_NE(buffer, nullptr);
    auto* image = dynamic_cast<IMX::AcqImageMemoryBuffer*>(buffer);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->size, 5000u);
    EXPECT_GE(image->fd, 0);
    EXPECT_FALSE(image->IsHardwareAccelerated());
    std::memset(image->data, 0xA5, image->size);
    const auto log = ZulSim::RequestLog();
    for (const char* line : {"dma_heap alloc 5000 -> fd", "dmabuf sync start rw", "dmabuf mmap 5000"}) {
        EXPECT_NE(std::find(log.begin(), log.end(), line), log.end()) << line;
    }

    // A second image showing the same memory sees the bytes; changed_ tells it.
    IMX::AcqImageMemoryBuffer other(IMX::AllocateDmaBuffer(4096));
    int changes = 0;
    other.changed_ = [&] { ++changes; };
    // This replaces the 4096-byte memory with the shared 5000-byte buffer, which is why index 4999
    // is in range at the end.
    other.SetDeviceBuffer(image->GetDeviceBuffer());
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(other.data, image->data);
    EXPECT_EQ(other.fd, image->fd);

    // More than the simulated contiguous memory holds.
    EXPECT_EQ(allocator.Allocate(ZulSim::SimulatedCmaBytes + 1), nullptr);

    CountingImage foreign(8);
    // The image lives on the stack and deletes its own bytes, so freeing it here would release
    // them twice.
    allocator.Free(&foreign);   // not its kind: left alone
    EXPECT_EQ(foreign.size, 8u);
    allocator.Free(buffer);
    EXPECT_EQ(other.data[4999], 0xA5) << "the memory lives while a holder remains";
}

}  // namespace

}  // namespace image_buffers_test
