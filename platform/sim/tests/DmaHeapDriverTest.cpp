// The simulated DMA heap refuses what the kernel's heap refuses, keeps to
// its size, and its buffers take the sync request and map shared only.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/dma-buf.h>
#include <linux/dma-heap.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>

#include "SimDrivers.hpp"

namespace dma_heap_driver_test {
namespace {

// Exercises the simulated heap without real system calls: a descriptor from OpenSimulated is
// looked up with FindOpenFile, and the request goes straight to the driver behind it. The heap
// hands out buffers as further simulated descriptors, which take requests the same way and are
// closed by the test that allocated them. The tests judge the driver by its return values, by
// memory reached through its mappings, and by the request log.
class DmaHeapDriver : public ::testing::Test {
protected:
    void SetUp() override {
        root = ::testing::TempDir() + "simdma_" + std::to_string(::getpid());
        ASSERT_EQ(std::system(("mkdir -p '" + root + "'").c_str()), 0);
        ASSERT_TRUE(ZulSim::Start(root));
        heap = ZulSim::OpenSimulated("/dev/dma_heap/linux,cma", O_RDWR | O_CLOEXEC);
        ASSERT_GE(heap, 0);
    }
    void TearDown() override {
        ZulSim::CloseSimulated(heap);
        ZulSim::Stop();
        [[maybe_unused]] const int status = std::system(("rm -rf '" + root + "'").c_str());
    }
    // An unknown descriptor gives -EBADF here before any driver is asked; other errors are the
    // driver's own negative return values, so the tests never look at errno.
    int ioctl(int fd, unsigned long request, void* argument) {
        std::shared_ptr<ZulSim::OpenFile> file = ZulSim::FindOpenFile(fd);
        return file ? file->driver->Ioctl(*file, request, argument) : -EBADF;
    }
    // Returns either the new buffer's descriptor or the driver's negative error, so callers check
    // for >= 0 before using it.
    int allocate(uint64_t length, uint32_t fdFlags = O_RDWR | O_CLOEXEC, uint64_t heapFlags = 0) {
        dma_heap_allocation_data allocation{};
        allocation.len = length;
        allocation.fd_flags = fdFlags;
        allocation.heap_flags = heapFlags;
        const int result = ioctl(heap, DMA_HEAP_IOCTL_ALLOC, &allocation);
        return result < 0 ? result : static_cast<int>(allocation.fd);
    }

    std::string root;
    int heap = -1;
};

TEST_F(DmaHeapDriver, RefusesBadRequestsAndKeepsToItsSize) {
    EXPECT_EQ(allocate(0), -EINVAL);
    EXPECT_EQ(allocate(4096, O_RDWR | O_NONBLOCK), -EINVAL);
    EXPECT_EQ(allocate(4096, O_RDWR, 1), -EINVAL);
    EXPECT_EQ(ioctl(heap, 0x1234, nullptr), -ENOTTY);
    EXPECT_EQ(allocate(ZulSim::SimulatedCmaBytes + 1), -ENOMEM) << "rounded up to pages";
    // With the whole heap taken, even one byte more must fail; the same request succeeds once this
    // buffer is closed.
    const int whole = allocate(ZulSim::SimulatedCmaBytes);
    ASSERT_GE(whole, 0);
    EXPECT_EQ(allocate(1), -ENOMEM);
    ZulSim::CloseSimulated(whole);
    const int small = allocate(1);
    ASSERT_GE(small, 0) << "closing a buffer gives its memory back";
    ZulSim::CloseSimulated(small);
}

TEST_F(DmaHeapDriver, BuffersSyncAndMapSharedInsideTheirSize) {
    const int fd = allocate(6000);   // two pages
    ASSERT_GE(fd, 0);
    dma_buf_sync sync{};
    sync.flags = DMA_BUF_SYNC_START | DMA_BUF_SYNC_RW;
    EXPECT_EQ(ioctl(fd, DMA_BUF_IOCTL_SYNC, &sync), 0);
    // DMA_BUF_SYNC_END alone has the value 4, which is the number in the log line expected below.
    sync.flags = DMA_BUF_SYNC_END;   // neither read nor write
    EXPECT_EQ(ioctl(fd, DMA_BUF_IOCTL_SYNC, &sync), -EINVAL);
    sync.flags = 0x100 | DMA_BUF_SYNC_READ;
    EXPECT_EQ(ioctl(fd, DMA_BUF_IOCTL_SYNC, &sync), -EINVAL);

    std::shared_ptr<ZulSim::OpenFile> file = ZulSim::FindOpenFile(fd);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->driver->Mmap(*file, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE, 0), nullptr);
    EXPECT_EQ(file->driver->Mmap(*file, 8193, PROT_READ | PROT_WRITE, MAP_SHARED, 0), nullptr);
    auto* first = static_cast<uint8_t*>(file->driver->Mmap(*file, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, 0));
    // This mapping starts at the second page, so second[7] and first[4096 + 7] are the same byte.
    auto* second = static_cast<uint8_t*>(file->driver->Mmap(*file, 4096, PROT_READ, MAP_SHARED, 4096));
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    first[4096 + 7] = 0x5A;
    EXPECT_EQ(second[7], 0x5A) << "one memory behind every mapping";
    ::munmap(first, 8192);
    ::munmap(second, 4096);
    ZulSim::CloseSimulated(fd);

    const auto log = ZulSim::RequestLog();
    // Whole lines are compared; the allocation line ends in the word "fd", so it does not depend
    // on the descriptor's number.
    for (const char* line : {"dma_heap alloc 6000 -> fd", "dmabuf sync start rw", "dmabuf sync 4 -> EINVAL",
                             "dmabuf mmap 8192", "dmabuf mmap 8193 -> EINVAL"}) {
        EXPECT_NE(std::find(log.begin(), log.end(), line), log.end()) << line;
    }
}

}  // namespace
}  // namespace dma_heap_driver_test
