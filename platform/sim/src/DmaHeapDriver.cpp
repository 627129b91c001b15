// The contiguous-memory DMA heap "/dev/dma_heap/linux,cma" and the DMA
// buffers it hands out. A buffer is an anonymous memory file, so that its
// mappings are shared like those of a real DMA buffer; the heap holds
// SimulatedCmaBytes in all, as the simulated trees' "/proc/meminfo" says.
#include <fcntl.h>
#include <linux/dma-buf.h>
#include <linux/dma-heap.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include "SimDrivers.hpp"

namespace ZulSim {

namespace dma_heap_driver {
namespace {

// Product paths are absolute; this one names no file and cannot collide.
const char* const DmaBufferPath = "anon_inode:dmabuf";
// Allocations are rounded up to whole pages of this size, so a request for 5000 bytes gives a
// buffer of 8192 bytes.
constexpr uint64_t PageSize = 4096;

// One DMA buffer. Once the allocation has succeeded it belongs to the open file's driverData, and
// Release closes the memory file and deletes it.
struct Buffer {
    int memoryFd = -1;
    uint64_t size = 0;
};

// One instance serves the buffers of a heap: what differs between buffers lives in the open file's
// driverData, and the driver itself keeps just the byte count it shares with the heap.
class DmaBufferDriver : public Driver {
public:
    explicit DmaBufferDriver(std::shared_ptr<std::atomic<uint64_t>> inUse) : inUse_(std::move(inUse)) {}
    const char* Name() const override { return "dmabuf"; }

    // Gives the buffer's bytes back to the heap. driverData is null when the file was opened but
    // no buffer was attached yet. Closing the memory file does not end existing mappings, so a
    // frame slot that has mapped the buffer can still write to it.
    void Release(OpenFile& file) override {
        auto* buffer = static_cast<Buffer*>(file.driverData);
        if (buffer != nullptr) {
            ::close(buffer->memoryFd);
            inUse_->fetch_sub(buffer->size, std::memory_order_relaxed);
            delete buffer;
            file.driverData = nullptr;
        }
    }

    int Ioctl(OpenFile& file, unsigned long request, void* argument) override {
        if (request != DMA_BUF_IOCTL_SYNC) {
            return Driver::Ioctl(file, request, argument);
        }
        const uint64_t flags = static_cast<const dma_buf_sync*>(argument)->flags;
        // The flags must name at least one direction and carry no unknown bit. Flags 5 (read 1 +
        // end 4) are logged as "sync end r", while 4 alone has no direction and answers EINVAL.
        if ((flags & ~DMA_BUF_SYNC_VALID_FLAGS_MASK) != 0 || (flags & DMA_BUF_SYNC_RW) == 0) {
            LogRequest(Name(), "sync " + std::to_string(flags) + " -> EINVAL");
            return -EINVAL;
        }
        const char* rw = (flags & DMA_BUF_SYNC_RW) == DMA_BUF_SYNC_RW ? "rw" : (flags & DMA_BUF_SYNC_READ) ? "r" : "w";
        LogRequest(Name(), std::string("sync ") + ((flags & DMA_BUF_SYNC_END) ? "end " : "start ") + rw);
        return 0;
    }

    void* Mmap(OpenFile& file, size_t length, int protection, int flags, off_t offset) override {
        auto* buffer = static_cast<Buffer*>(file.driverData);
        // The heap maps only shared, and only inside the buffer.
        if (buffer == nullptr || (flags & MAP_SHARED) == 0 || offset < 0 ||
            static_cast<uint64_t>(offset) + length > buffer->size) {
            LogRequest(Name(), "mmap " + std::to_string(length) + " -> EINVAL");
            // Mmap reports failure as nullptr with errno set, unlike Ioctl, which returns the
            // negative error.
            errno = EINVAL;
            return nullptr;
        }
        void* mapped = ::mmap(nullptr, length, protection, flags, buffer->memoryFd, offset);
        // errno is still the one that mmap set, and the caller reads it from there.
        if (mapped == MAP_FAILED) {
            return nullptr;
        }
        LogRequest(Name(), "mmap " + std::to_string(length));
        return mapped;
    }

private:
    std::shared_ptr<std::atomic<uint64_t>> inUse_;
};

class DmaHeapDriver : public Driver {
public:
    // inUse_ has to be declared before buffers_, because members are initialised in that order and
    // the buffers' driver takes a copy of the pointer here.
    DmaHeapDriver() : buffers_(std::make_shared<DmaBufferDriver>(inUse_)) {
        RegisterDriver(DmaBufferPath, buffers_);
    }
    const char* Name() const override { return "dma_heap"; }

    int Ioctl(OpenFile& file, unsigned long request, void* argument) override {
        if (request != DMA_HEAP_IOCTL_ALLOC) {
            return Driver::Ioctl(file, request, argument);
        }
        auto* allocation = static_cast<dma_heap_allocation_data*>(argument);
        // Rounds up to whole pages: 1 becomes 4096 and 4097 becomes 8192. A length so large that
        // the addition wraps ends as 0, which the check below refuses together with a length of 0.
        const uint64_t size = (allocation->len + PageSize - 1) / PageSize * PageSize;
        const std::string text = "alloc " + std::to_string(allocation->len);
        if (allocation->fd != 0 || (allocation->fd_flags & ~static_cast<uint32_t>(O_ACCMODE | O_CLOEXEC)) != 0 ||
            allocation->heap_flags != 0 || size == 0 || size < allocation->len) {
            LogRequest(Name(), text + " -> EINVAL");
            return -EINVAL;
        }
        // The bytes are reserved first and taken back when they do not fit, so that two
        // allocations at once cannot both claim the same remaining room. Of full grey frames (1280
        // x 960 = 1228800 bytes, exactly 300 pages) the heap holds 218.
        if (inUse_->fetch_add(size, std::memory_order_relaxed) + size > SimulatedCmaBytes) {
            inUse_->fetch_sub(size, std::memory_order_relaxed);
            LogRequest(Name(), text + " -> ENOMEM");
            return -ENOMEM;
        }
        auto buffer = std::make_unique<Buffer>();
        buffer->size = size;
        buffer->memoryFd = ::memfd_create("dmabuf", MFD_CLOEXEC);
        if (buffer->memoryFd < 0 || ::ftruncate(buffer->memoryFd, static_cast<off_t>(size)) != 0) {
            // Saved before the close below, which may change errno.
            const int error = errno;
            if (buffer->memoryFd >= 0) {
                ::close(buffer->memoryFd);
            }
            inUse_->fetch_sub(size, std::memory_order_relaxed);
            return -error;
        }
        const int fd = OpenSimulated(DmaBufferPath, static_cast<int>(allocation->fd_flags));
        std::shared_ptr<OpenFile> opened = fd >= 0 ? FindOpenFile(fd) : nullptr;
        // The unique_ptr frees the record but not its memory file, so that is closed by hand and
        // the reserved bytes are returned.
        if (!opened) {
            ::close(buffer->memoryFd);
            inUse_->fetch_sub(size, std::memory_order_relaxed);
            return fd < 0 ? fd : -EBADF;
        }
        // From here the open file owns the buffer, and the bytes go back through Release rather
        // than through the error paths above.
        opened->driverData = buffer.release();
        allocation->fd = static_cast<uint32_t>(fd);
        LogRequest(Name(), text + " -> fd");
        return 0;
    }

private:
    // Bytes of the open buffers, shared with the buffers' driver.
    std::shared_ptr<std::atomic<uint64_t>> inUse_ = std::make_shared<std::atomic<uint64_t>>(0);
    std::shared_ptr<DmaBufferDriver> buffers_;
};

}  // namespace
}  // namespace dma_heap_driver

// Making the heap also registers the driver of its buffers, which the allocation request needs to
// open a descriptor.
std::shared_ptr<Driver> MakeDmaHeapDriver() { return std::make_shared<dma_heap_driver::DmaHeapDriver>(); }

}  // namespace ZulSim
