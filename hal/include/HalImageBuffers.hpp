// Acquisition image buffers: the dimensions record that places an image in
// its buffer, the buffer classes with the handshake that keeps the processor
// away from memory the device is writing, the allocators, the DMA buffers of
// the contiguous-memory heap and the check of free contiguous memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "ZIDUD.SmartPtr.hpp"

// A request of the contiguous-memory check (defined with the context).
struct GOS_continous_blocks_t;

namespace HalNs {

// Where an image lies in its buffer. The last three sizes are derived and
// recomputed by Set; a size that does not fit 64 bits makes TotalSize the
// largest value, which no buffer holds.
struct ImageDimensions {
    ImageDimensions() = default;
    ImageDimensions(uint64_t width, uint64_t height, uint64_t leadingBytes = 0, uint64_t trailingBytes = 0,
                    uint64_t rowLeadingBytes = 0, uint64_t rowTrailingBytes = 0, uint64_t bytesPerPixel = 1) {
        Set(width, height, leadingBytes, trailingBytes, rowLeadingBytes, rowTrailingBytes, bytesPerPixel);
    }

    void Set(uint64_t width, uint64_t height, uint64_t leadingBytes, uint64_t trailingBytes, uint64_t rowLeadingBytes,
             uint64_t rowTrailingBytes, uint64_t bytesPerPixel);

    // Offset of the first pixel of the first row from the buffer's start.
    uint64_t FirstPixelOffset() const { return LeadingBytes + RowLeadingBytes; }

    uint64_t Width = 0;
    uint64_t Height = 0;
    uint64_t LeadingBytes = 0;
    uint64_t TrailingBytes = 0;
    uint64_t RowLeadingBytes = 0;
    uint64_t RowTrailingBytes = 0;
    uint64_t BytesPerPixel = 1;
    uint64_t Stride = 0;
    uint64_t ImageSize = 0;
    uint64_t TotalSize = 0;
};

// Base of every buffer: the memory, its capacity and its DMA-buffer
// descriptor. changed_ runs whenever the memory was exchanged for other memory.
class MemoryBuffer {
public:
    MemoryBuffer() = default;
    MemoryBuffer(uint8_t* memory, size_t capacity, int32_t descriptor) : data(memory), size(capacity), fd(descriptor) {}
    virtual ~MemoryBuffer() = default;
    MemoryBuffer(const MemoryBuffer&) = delete;
    MemoryBuffer& operator=(const MemoryBuffer&) = delete;

    // Makes the memory safe for the processor to read.
    virtual void SyncForCpu(uint8_t* memory, size_t capacity, int32_t descriptor) {
        (void)memory, (void)capacity, (void)descriptor;
    }

    uint8_t* data = nullptr;
    size_t size = 0;
    int32_t fd = -1;
    std::function<void()> changed_ = [] {};
};

class IAcquisitionImage {
public:
    virtual ~IAcquisitionImage() = default;
    // True when the image is not empty.
    virtual bool GetImageDimensions(ImageDimensions& dimensions) const = 0;
    virtual MemoryBuffer* GetMemoryBuffer() = 0;
    virtual bool IsHardwareAccelerated() const = 0;
    virtual bool CopyFrom(IAcquisitionImage* other) = 0;
    virtual bool LoadImage(const uint8_t* pixels, uint32_t width, uint32_t height) = 0;
};

class AcquisitionImage : public MemoryBuffer, public IAcquisitionImage {
public:
    // States that the device may be writing the buffer and the processor must
    // not read it. While a handle holds the buffer its cacheRefreshPending_ is
    // false; releasing the handle sets it.
    class WriteOnlyUncoherentCacheBlockPtr {
    public:
        WriteOnlyUncoherentCacheBlockPtr() = default;
        explicit WriteOnlyUncoherentCacheBlockPtr(AcquisitionImage* image) : image_(image) {
            if (image_ != nullptr) {
                image_->cacheRefreshPending_ = false;
            }
        }
        WriteOnlyUncoherentCacheBlockPtr(WriteOnlyUncoherentCacheBlockPtr&& other) noexcept
            : image_(other.image_), releaseValue_(other.releaseValue_) {
            other.image_ = nullptr;
        }
        WriteOnlyUncoherentCacheBlockPtr& operator=(WriteOnlyUncoherentCacheBlockPtr&& other) noexcept {
            if (this != &other) {
                Release();
                image_ = other.image_;
                releaseValue_ = other.releaseValue_;
                other.image_ = nullptr;
            }
            return *this;
        }
        WriteOnlyUncoherentCacheBlockPtr(const WriteOnlyUncoherentCacheBlockPtr&) = delete;
        WriteOnlyUncoherentCacheBlockPtr& operator=(const WriteOnlyUncoherentCacheBlockPtr&) = delete;
        ~WriteOnlyUncoherentCacheBlockPtr() { Release(); }

        // Lets the buffer go; its cache is marked for refresh.
        void Release() {
            if (image_ != nullptr) {
                image_->cacheRefreshPending_ = releaseValue_;
                image_ = nullptr;
            }
        }
        AcquisitionImage* Get() const { return image_; }
        explicit operator bool() const { return image_ != nullptr; }

    private:
        AcquisitionImage* image_ = nullptr;
        bool releaseValue_ = true;
    };

    AcquisitionImage() = default;
    AcquisitionImage(uint8_t* memory, size_t capacity, int32_t descriptor) : MemoryBuffer(memory, capacity, descriptor) {}

    // Invalidates the processor's view first when the device wrote since.
    void SyncForCpu(uint8_t* memory, size_t capacity, int32_t descriptor) override;
    MemoryBuffer* GetMemoryBuffer() override { return this; }
    bool GetImageDimensions(ImageDimensions& dimensions) const override;
    bool IsHardwareAccelerated() const override { return false; }
    bool CopyFrom(IAcquisitionImage* other) override;
    bool LoadImage(const uint8_t* pixels, uint32_t width, uint32_t height) override;
    // Drops stale processor cache lines of the memory.
    virtual void InvalidateCache(uint8_t* memory, size_t capacity, int32_t descriptor) {
        (void)memory, (void)capacity, (void)descriptor;
    }

    // Takes the dimensions of the image to come and hands out the write-only
    // handle; an empty handle when the buffer is too small.
    WriteOnlyUncoherentCacheBlockPtr PrepareForAcquisition(const ImageDimensions& dimensions);

    const ImageDimensions& Dimensions() const { return dimensions_; }
    bool IsDimensionsValid() const { return dimensionsValid_; }
    bool IsCacheRefreshPending() const { return cacheRefreshPending_; }

protected:
    ImageDimensions dimensions_;
    bool dimensionsValid_ = false;
    bool cacheRefreshPending_ = false;
};

class MemoryAllocator {
public:
    virtual ~MemoryAllocator() = default;
    // A new buffer owned by the caller, or null.
    virtual MemoryBuffer* Allocate(size_t size) = 0;
    virtual void Free(MemoryBuffer* buffer) = 0;
    // A new allocator of the same kind, owned by the caller.
    virtual MemoryAllocator* Clone() = 0;
};

namespace IMX {

// One DMA buffer of the contiguous-memory heap, mapped for the processor.
class V4L2DeviceBuffer {
public:
    using PtrType = VivedOzuzoveDezezazudNs::SharedPtr<V4L2DeviceBuffer>;

    V4L2DeviceBuffer(int32_t descriptor, size_t bytes, uint8_t* mapping)
        : fd(descriptor), length(bytes), memPtr_(mapping) {}
    ~V4L2DeviceBuffer();
    V4L2DeviceBuffer(const V4L2DeviceBuffer&) = delete;
    V4L2DeviceBuffer& operator=(const V4L2DeviceBuffer&) = delete;

    int32_t fd = -1;
    size_t length = 0;
    uint8_t* memPtr_ = nullptr;
    bool hardwareAccelerated = false;
};

// The heap "/dev/dma_heap/linux,cma", opened once per process on the first
// allocation: a new buffer owned by the processor, or empty.
V4L2DeviceBuffer::PtrType AllocateDmaBuffer(size_t length);

// An image buffer whose memory is a DMA buffer; data, size and fd mirror it.
class AcqImageMemoryBuffer : public AcquisitionImage {
public:
    explicit AcqImageMemoryBuffer(const V4L2DeviceBuffer::PtrType& deviceBuffer);

    bool IsHardwareAccelerated() const override;

    // Shows other memory from now on and tells changed_.
    void SetDeviceBuffer(const V4L2DeviceBuffer::PtrType& deviceBuffer);
    const V4L2DeviceBuffer::PtrType& GetDeviceBuffer() const { return deviceBuffer_; }

private:
    V4L2DeviceBuffer::PtrType deviceBuffer_;
};

class ImageMemoryAllocator : public MemoryAllocator {
public:
    MemoryBuffer* Allocate(size_t size) override;
    void Free(MemoryBuffer* buffer) override;
    MemoryAllocator* Clone() override { return new ImageMemoryAllocator; }
};

// How many blocks of each request fit in 95 % of the free contiguous memory
// that "/proc/meminfo" reports, served greedily in array order. False only
// when the file cannot be opened.
bool AllocateChecker(GOS_continous_blocks_t* blocks, uint32_t count);

}  // namespace IMX

}  // namespace HalNs
