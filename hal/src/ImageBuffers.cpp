/*
 * Lays out images in memory, fills them, and supplies and sizes the memory behind them. An image's
 * dimensions carry one total byte count, and acquisition and copying both measure it against the
 * buffer's capacity before they go on. The memory comes from the Linux DMA heap as a file
 * descriptor with a shared mapping; a reference-counted device buffer owns both, and image buffers
 * keep a reference plus copies of its pointer, length and descriptor. Separately, free contiguous
 * memory read from /proc/meminfo is shared out among block requests in array order.
 */
#include <fcntl.h>
#include <linux/dma-buf.h>
#include <linux/dma-heap.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>

#include "HalContext.hpp"
#include "HalDeviceAccess.hpp"
#include "HalImageBuffers.hpp"

namespace HalNs {

// A row is its leading bytes, the pixels and its trailing bytes; the image adds bytes before the
// first and after the last row. For 640 x 480 at 1 byte per pixel, 16 row leading bytes and 64
// leading bytes, ImageSize is 307200, Stride 656 and TotalSize 480 * 656 + 64 = 314944.
void ImageDimensions::Set(uint64_t width, uint64_t height, uint64_t leadingBytes, uint64_t trailingBytes,
                          uint64_t rowLeadingBytes, uint64_t rowTrailingBytes, uint64_t bytesPerPixel) {
    Width = width;
    Height = height;
    LeadingBytes = leadingBytes;
    TrailingBytes = trailingBytes;
    RowLeadingBytes = rowLeadingBytes;
    RowTrailingBytes = rowTrailingBytes;
    BytesPerPixel = bytesPerPixel;
    uint64_t rowBytes = 0;
    uint64_t rows = 0;
    bool overflow = __builtin_mul_overflow(width, bytesPerPixel, &rowBytes);
    overflow |= __builtin_mul_overflow(rowBytes, height, &ImageSize);
    overflow |= __builtin_add_overflow(rowBytes, rowLeadingBytes, &Stride);
    overflow |= __builtin_add_overflow(Stride, rowTrailingBytes, &Stride);
    overflow |= __builtin_mul_overflow(height, Stride, &rows);
    overflow |= __builtin_add_overflow(rows, leadingBytes, &TotalSize);
    overflow |= __builtin_add_overflow(TotalSize, trailingBytes, &TotalSize);
    // Any step that wrapped makes TotalSize the largest value, so the size checks in
    // PrepareForAcquisition and CopyFrom refuse the image instead of trusting a small wrapped
    // number.
    if (overflow) {
        TotalSize = UINT64_MAX;
    }
}

// Invalidates at most once per pending refresh: the flag is cleared here, so repeated calls cost
// nothing until it is set again.
void AcquisitionImage::SyncForCpu(uint8_t* memory, size_t capacity, int32_t descriptor) {
    if (cacheRefreshPending_) {
        InvalidateCache(memory, capacity, descriptor);
        cacheRefreshPending_ = false;
    }
}

// The dimensions are copied out in either case; false tells the caller that they describe an image
// without pixels.
bool AcquisitionImage::GetImageDimensions(ImageDimensions& dimensions) const {
    dimensions = dimensions_;
    return dimensions_.ImageSize != 0;
}

AcquisitionImage::WriteOnlyUncoherentCacheBlockPtr AcquisitionImage::PrepareForAcquisition(
    const ImageDimensions& dimensions) {
    // An image that does not fit yields an empty pointer and leaves the dimensions of the previous
    // image in place.
    if (dimensions.TotalSize > size) {
        return WriteOnlyUncoherentCacheBlockPtr();
    }
    dimensions_ = dimensions;
    dimensionsValid_ = true;
    return WriteOnlyUncoherentCacheBlockPtr(this);
}

// Copies the whole layout, padding included, so the Stride of the source stays valid here. A null
// or foreign kind of image fails the cast and gives false; copying onto itself succeeds without
// touching anything.
bool AcquisitionImage::CopyFrom(IAcquisitionImage* other) {
    if (other == static_cast<IAcquisitionImage*>(this)) {
        return true;
    }
    auto* source = dynamic_cast<AcquisitionImage*>(other);
    if (source == nullptr) {
        return false;
    }
    // The source has to be refreshed before memcpy reads it, or the CPU could copy stale cache
    // lines.
    source->SyncForCpu(source->data, source->size, source->fd);
    const uint64_t total = source->dimensions_.TotalSize;
    if (source->data == nullptr || total == 0 || total > source->size || size < total) {
        return false;
    }
    dimensions_ = source->dimensions_;
    dimensionsValid_ = false;
    cacheRefreshPending_ = false;
    SyncForCpu(data, size, fd);
    std::memcpy(data, source->data, total);
    return true;
}

bool AcquisitionImage::LoadImage(const uint8_t* pixels, uint32_t width, uint32_t height) {
    // Widened before multiplying: 65536 x 65536 would wrap to 0 in 32 bits.
    const uint64_t bytes = uint64_t{width} * height;
    if (bytes == 0 || pixels == nullptr || data == nullptr || size < bytes) {
        return false;
    }
    // One byte per pixel and no padding, so TotalSize equals the bytes copied below.
    dimensions_.Set(width, height, 0, 0, 0, 0, 1);
    dimensionsValid_ = false;
    cacheRefreshPending_ = false;
    SyncForCpu(data, size, fd);
    std::memcpy(data, pixels, bytes);
    return true;
}

namespace IMX {

// A negative descriptor marks a buffer that owns nothing, so neither the mapping nor the
// descriptor is released.
V4L2DeviceBuffer::~V4L2DeviceBuffer() {
    if (fd >= 0) {
        DeviceAccess::Munmap(memPtr_, length);
        DeviceAccess::Close(fd);
    }
}

namespace image_buffers {
namespace {

inline constexpr const char* DmaHeapPath = "/dev/dma_heap/linux,cma";

// The heap's descriptor, opened once per process and kept open.
int dmaHeapDescriptor() { return DeviceAccess::OpenKept(DmaHeapPath, O_RDWR | O_CLOEXEC); }

}  // namespace
}  // namespace image_buffers

// Gets a descriptor from the heap, opens CPU access, then maps it. Each failure gives back what
// was obtained so far and returns an empty pointer; the heap descriptor itself stays open for the
// next call.
V4L2DeviceBuffer::PtrType AllocateDmaBuffer(size_t length) {
    const int heap = image_buffers::dmaHeapDescriptor();
    if (heap < 0) {
        return V4L2DeviceBuffer::PtrType();
    }
    // Zeroed as a whole because the kernel refuses a request whose output descriptor is not 0 on
    // entry.
    dma_heap_allocation_data allocation{};
    allocation.len = length;
    allocation.fd_flags = O_RDWR | O_CLOEXEC;
    if (DeviceAccess::Ioctl(heap, DMA_HEAP_IOCTL_ALLOC, &allocation) < 0) {
        return V4L2DeviceBuffer::PtrType();
    }
    const int fd = static_cast<int>(allocation.fd);
    dma_buf_sync sync{};
    sync.flags = DMA_BUF_SYNC_START | DMA_BUF_SYNC_RW;
    if (DeviceAccess::Ioctl(fd, DMA_BUF_IOCTL_SYNC, &sync) < 0) {
        DeviceAccess::Close(fd);
        return V4L2DeviceBuffer::PtrType();
    }
    void* mapping = DeviceAccess::Mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapping == MAP_FAILED) {
        DeviceAccess::Close(fd);
        return V4L2DeviceBuffer::PtrType();
    }
    auto buffer = VivedOzuzoveDezezazudNs::MakeShared<V4L2DeviceBuffer>(fd, length, static_cast<uint8_t*>(mapping));
    // Without a buffer object no destructor will run, so mapping and descriptor are released by
    // hand. After success they belong to the buffer alone.
    if (!buffer) {
        DeviceAccess::Munmap(mapping, length);
        DeviceAccess::Close(fd);
    }
    return buffer;
}

AcqImageMemoryBuffer::AcqImageMemoryBuffer(const V4L2DeviceBuffer::PtrType& deviceBuffer)
    : deviceBuffer_(deviceBuffer) {
    if (deviceBuffer_) {
        data = deviceBuffer_->memPtr_;
        size = deviceBuffer_->length;
        fd = deviceBuffer_->fd;
    }
}

bool AcqImageMemoryBuffer::IsHardwareAccelerated() const {
    return deviceBuffer_ && deviceBuffer_->hardwareAccelerated;
}

// The cached pointer, size and descriptor are all replaced before changed_ is called, so whoever
// it notifies sees the new memory. A null buffer leaves an empty image with descriptor -1.
void AcqImageMemoryBuffer::SetDeviceBuffer(const V4L2DeviceBuffer::PtrType& deviceBuffer) {
    deviceBuffer_ = deviceBuffer;
    data = deviceBuffer_ ? deviceBuffer_->memPtr_ : nullptr;
    size = deviceBuffer_ ? deviceBuffer_->length : 0;
    fd = deviceBuffer_ ? deviceBuffer_->fd : -1;
    changed_();
}

MemoryBuffer* ImageMemoryAllocator::Allocate(size_t size) {
    if (size == 0) {
        return nullptr;
    }
    V4L2DeviceBuffer::PtrType deviceBuffer = AllocateDmaBuffer(size);
    if (!deviceBuffer) {
        return nullptr;
    }
    return new AcqImageMemoryBuffer(deviceBuffer);
}

// Null and buffers of another class fail the cast and are ignored. Deleting the wrapper drops its
// reference; the memory goes with the last one.
void ImageMemoryAllocator::Free(MemoryBuffer* buffer) {
    if (auto* own = dynamic_cast<AcqImageMemoryBuffer*>(buffer)) {
        delete own;
    }
}

// Requests are served in array order from one budget, so earlier ones can leave nothing for later
// ones. With CmaFree at 102400 kB the budget is 99614720 bytes; a size of 1000000 rounds up to 245
// pages, 1003520 bytes, and 99 blocks fit. A count of 10 is granted 10, a count of 0 all 99.
bool AllocateChecker(GOS_continous_blocks_t* blocks, uint32_t count) {
    const int fd = DeviceAccess::Open("/proc/meminfo", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        HAL_LOG_ERROR("Failed to open /proc/meminfo");
        return false;
    }
    std::string text;
    char chunk[4096];
    for (;;) {
        const ssize_t got = DeviceAccess::Read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        text.append(chunk, static_cast<size_t>(got));
    }
    DeviceAccess::Close(fd);

    static const std::regex cmaFree(R"(CmaFree:\s*(\d+)\skB)", std::regex::ECMAScript);
    // Stays 0 when no line matches; every request is then granted 0, yet the result is still true.
    uint64_t budget = 0;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string line = text.substr(start, end - start);
        std::smatch match;
        if (std::regex_search(line, match, cmaFree)) {
            errno = 0;
            uint64_t kibibytes = std::strtoull(match[1].str().c_str(), nullptr, 10);
            // Beyond any memory there is: keep the arithmetic below in 64 bits.
            const uint64_t largest = UINT64_MAX / 1024 / 95;
            if (errno == ERANGE || kibibytes > largest) {
                kibibytes = largest;
            }
            // Multiplied before dividing to keep precision; the limit above leaves room for the
            // factor 95.
            budget = 95 * kibibytes / 100 * 1024;
            break;
        }
        start = end + 1;
    }

    for (uint32_t i = 0; i < count && blocks != nullptr; ++i) {
        GOS_continous_blocks_t& request = blocks[i];
        request.granted = 0;
        const uint64_t blockSize = (uint64_t{request.size} + 4095) / 4096 * 4096;
        if (blockSize == 0) {
            continue;
        }
        uint64_t fitting = budget / blockSize;
        if (request.count != 0 && fitting > request.count) {
            fitting = request.count;
        }
        // Clamped before the budget is charged, so only blocks really granted are deducted.
        if (fitting > UINT32_MAX) {
            fitting = UINT32_MAX;
        }
        request.granted = static_cast<uint32_t>(fitting);
        budget -= fitting * blockSize;
    }
    return true;
}

}  // namespace IMX

}  // namespace HalNs
