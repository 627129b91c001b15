// ImageHandler: geometry, copies, crop, compaction, resize and the BMP/PNG loaders.
#include "ZIDUD.ImageHandler.hpp"

#include "MvArray.h"
#include "MvError.h"
#include "MvResize.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

namespace VivedOzuzoveDezezazudNs {

namespace image_handler {
namespace {

// Held as a 64-bit value so that comparisons and divisions against it stay in 64-bit arithmetic,
// while buffer lengths themselves are 32-bit.
constexpr int64_t Int32Max = std::numeric_limits<int32_t>::max();

// A zero side needs its own test because the storage size can still be positive: no lines with a
// header of 10 gives 10 bytes.
bool HasZeroSide(const ImageGeometry& geometry) noexcept {
    return geometry.lineLength == 0 || geometry.lines == 0;
}

// Gives the base class constructor a 32-bit size. The cast cannot truncate, since SizeOf returns
// either -1 or a value no larger than Int32Max; -1 marks a layout that cannot be stored.
int32_t StorageSizeOf(const ImageGeometry& geometry) noexcept {
    const int64_t size = ImageHandler::SizeOf(geometry);
    return size < 0 ? -1 : static_cast<int32_t>(size);
}

// Little-endian 32-bit field at the cursor, whatever the machine's byte order.
uint32_t ReadLe32(const uint8_t*& cursor) noexcept {
    // Each byte is widened to unsigned before the shift, so a top byte of 0x80 or more does not
    // shift into the sign bit of an int. Bytes 36 04 00 00 (hex) give 0x436, which is 1078.
    const uint32_t value = uint32_t{cursor[0]} | uint32_t{cursor[1]} << 8 | uint32_t{cursor[2]} << 16 |
                           uint32_t{cursor[3]} << 24;
    cursor += 4;
    return value;
}

// Takes the pointer by value, so unlike ReadLe32 it leaves the caller's position alone.
uint16_t ReadLe16(const uint8_t* at) noexcept {
    return static_cast<uint16_t>(at[0] | at[1] << 8);
}

// The vision library keeps process-wide state (its error context and the map of its working
// buffers) and runs one call at a time; image resizes take turns on this lock.
struct VisionLibraryLock {
    GosMutex mutex{};
    // Stays false when the mutex could not be created; Resize tests it before locking and then
    // returns an empty pointer.
    bool created = false;

    VisionLibraryLock() noexcept { created = GOS_mutex_create(&mutex, "MVRESIZE") == GOS_OK; }
};

VisionLibraryLock& TheVisionLibraryLock() noexcept {
    // The static initialisation makes the object once even when several threads arrive together.
    // It is never deleted, so the mutex remains valid for calls made during process shutdown.
    static VisionLibraryLock* lock = new VisionLibraryLock();
    return *lock;
}

// Header of 8-bit grey pixels for the vision library: width x height, one line every pitch bytes.
bool InitGreyHeader(MvImage& header, uint8_t* pixels, int64_t width, int64_t height, int64_t pitch) noexcept {
    if (MvInitImageHeader(&header, MvSize{static_cast<int32_t>(width), static_cast<int32_t>(height)}, MV_DEPTH_8U,
                          1) == nullptr) {
        return false;
    }
    // Only the pointer is stored: the pixels must outlive the header, and the library works
    // directly on them. The step is set after initialisation so that the caller's pitch, margins
    // included, is the one in force.
    header.imageData = reinterpret_cast<char*>(pixels);
    header.widthStep = static_cast<int32_t>(pitch);
    header.imageSize = static_cast<int32_t>(pitch * height);
    return true;
}

}  // namespace
}  // namespace image_handler

// ---------------------------------------------------------------- construction

ImageHandler::ImageHandler(const ImageGeometry& geometry) noexcept
    : BytesBuffer(image_handler::StorageSizeOf(geometry)) {
    // Stored before the checks, so GetGeometry reports the requested layout even when construction
    // did not succeed.
    TakeGeometry(geometry);
    if (!IsInstanced()) {
        return;
    }
    if (image_handler::HasZeroSide(geometry)) {
        Dispose();
        return;
    }
    // Reached only with storage in place and both sides non-zero.
    geometryValid_ = true;
}

// Wraps existing pixels instead of allocating. Unless ownership is 2, the pixels must come from
// malloc, because a refused wrapping releases them with free and the caller must not touch them
// afterwards.
ImageHandler::ImageHandler(const ImageGeometry& geometry, uint8_t* pixels, int32_t ownership) noexcept
    : BytesBuffer(pixels, image_handler::StorageSizeOf(geometry), ownership, false) {
    TakeGeometry(geometry);
    if (!IsInstanced()) {
        // Memory handed over is ours even when the wrapping itself was refused.
        if (pixels != nullptr && ownership != 2) {
            std::free(pixels);
        }
        return;
    }
    if (image_handler::HasZeroSide(geometry)) {
        Dispose();
        return;
    }
    geometryValid_ = true;
}

ImageHandler::ImageHandler(const ImageHandler& other) noexcept : ICloneable(), IDisposable(), BytesBuffer(other) {
    TakeGeometry(other.GetGeometry());
    // The copy counts as valid only if its own storage was obtained and the original was valid
    // too.
    geometryValid_ = IsInstanced() && other.geometryValid_;
}

ImageHandler::~ImageHandler() = default;

// Copies through the copy constructor; an image without storage, or a failed creation, yields an
// empty pointer.
RawPtr ImageHandler::Clone() const {
    if (!IsInstanced()) {
        return RawPtr();
    }
    SharedPtr<ImageHandler> copy = MakeShared<ImageHandler>(*this);
    return copy ? RawPtr(copy) : RawPtr();
}

void ImageHandler::TakeGeometry(const ImageGeometry& geometry) noexcept {
    lineLength_ = geometry.lineLength;
    lines_ = geometry.lines;
    header_ = geometry.header;
    trailer_ = geometry.trailer;
    linePrefix_ = geometry.linePrefix;
    lineSuffix_ = geometry.lineSuffix;
}

// ---------------------------------------------------------------- geometry

ImageGeometry ImageHandler::GetGeometry() const noexcept {
    return ImageGeometry{lineLength_, lines_, header_, trailer_, linePrefix_, lineSuffix_};
}

// Computes header + trailer + lines * pitch, or -1 if a field is negative or the total exceeds
// Int32Max. With line length 5, prefix 2, suffix 1, 3 lines, header 10 and trailer 4, the pitch is
// 8 and the size 38.
int64_t ImageHandler::SizeOf(const ImageGeometry& g) noexcept {
    using namespace image_handler;
    if (g.lineLength < 0 || g.lines < 0 || g.header < 0 || g.trailer < 0 || g.linePrefix < 0 || g.lineSuffix < 0) {
        return -1;
    }
    // Each term stays below 2^31 before it is combined, so nothing here can overflow.
    if (g.lineLength > Int32Max || g.lines > Int32Max || g.header > Int32Max || g.trailer > Int32Max ||
        g.linePrefix > Int32Max || g.lineSuffix > Int32Max) {
        return -1;
    }
    const int64_t pitch = g.linePrefix + g.lineLength + g.lineSuffix;
    if (pitch > Int32Max) {
        return -1;
    }
    // Dividing tests the product before it is formed, and zero lines must skip the division. For
    // 32768 lines the quotient is 65535, so a pitch of 65536 is refused: the product would be
    // 2^31, one too many.
    if (g.lines != 0 && pitch > Int32Max / g.lines) {
        return -1;
    }
    const int64_t size = g.header + g.trailer + g.lines * pitch;
    return size > Int32Max ? -1 : size;
}

// The gate for direct pixel access. Geometry and buffer length are stored separately and can
// change separately, so the needed size is worked out anew on each call and compared with the
// length, not the capacity.
bool ImageHandler::IsUsable() const noexcept {
    if (!IsInstanced() || lineLength_ <= 0 || lines_ <= 0 || UnderlyingBuffer() == nullptr) {
        return false;
    }
    const int64_t size = SizeOf(GetGeometry());
    return size >= 0 && GetLength() >= size;
}

// Only ever raises the capacity; geometry is untouched, and a request already covered succeeds
// without reallocating.
bool ImageHandler::Reserve(int32_t n) noexcept {
    if (!IsInstanced()) {
        return false;
    }
    if (GetCapacity() < n) {
        return Reallocate(n);
    }
    return true;
}

// Reinterprets the stored bytes under a new layout without moving any pixels. A layout with a zero
// side is accepted here, but IsUsable then reports false.
bool ImageHandler::SetGeometry(const ImageGeometry& geometry) noexcept {
    if (!IsInstanced()) {
        return false;
    }
    const int64_t size = SizeOf(geometry);
    if (size < 0) {
        return false;
    }
    const int32_t needed = static_cast<int32_t>(size);
    // Storage is secured before the geometry is replaced, so a failed reallocation leaves the old
    // layout in force.
    if (GetCapacity() < needed && !Reallocate(needed)) {
        return false;
    }
    TakeGeometry(geometry);
    if (GetLength() < needed) {
        // The base class must be named: a plain Resize would find this class's own method, which
        // scales the image. The length only grows here, so a smaller layout keeps the extra bytes.
        BytesBuffer::Resize(needed);
    }
    return true;
}

// ---------------------------------------------------------------- copies

ImageHandler& ImageHandler::CopyFrom(const ImageHandler& other) noexcept {
    if (IsInstanced()) {
        TakeGeometry(other.GetGeometry());
    }
    if (!other.IsInstanced() || &other == this || !IsInstanced() || IsReadOnly()) {
        return *this;
    }
    const int32_t length = other.GetLength();
    if (!EnsureCapacity(length)) {
        return *this;
    }
    if (length > 0) {
        std::memcpy(UnderlyingBuffer(), other.UnderlyingBuffer(), static_cast<size_t>(length));
    }
    EnlargeToCapacity(length);
    return *this;
}

// Writes the lines without header or margins. The destination must have room for pitch * lines
// bytes, which cannot be checked here; a pitch shorter than a line is refused.
bool ImageHandler::CopyPixelsTo(uint8_t* destination, int64_t pitch, bool bottomUp) const noexcept {
    if (destination == nullptr || !IsUsable() || pitch < lineLength_) {
        return false;
    }
    const uint8_t* first = UnderlyingBuffer() + header_ + linePrefix_;
    const int64_t sourcePitch = GetPitch();
    // With no gaps on either side and the order unchanged, the lines form one block and a single
    // copy does.
    if (pitch == lineLength_ && sourcePitch == lineLength_ && !bottomUp) {
        std::memcpy(destination, first, static_cast<size_t>(lineLength_ * lines_));
        return true;
    }
    for (int64_t k = 0; k < lines_; ++k) {
        const int64_t line = bottomUp ? lines_ - 1 - k : k;
        uint8_t* out = destination + k * pitch;
        std::memcpy(out, first + line * sourcePitch, static_cast<size_t>(lineLength_));
        if (pitch > lineLength_) {
            // The gap after each line, the last included, is zeroed so no leftover memory reaches
            // the output. A line of 5 at pitch 8 gets 3 zero bytes.
            std::memset(out + lineLength_, 0, static_cast<size_t>(pitch - lineLength_));
        }
    }
    return true;
}

// Copies pixels between images of equal dimensions whose headers and margins may differ; the
// destination's own header, trailer and margins are left as they were.
bool ImageHandler::CopyTo(ImageHandler& destination) const noexcept {
    if (!IsUsable() || !destination.IsUsable() || destination.IsReadOnly() ||
        destination.lineLength_ != lineLength_ || destination.lines_ != lines_) {
        return false;
    }
    if (&destination == this) {
        return true;
    }
    const uint8_t* source = UnderlyingBuffer() + header_ + linePrefix_;
    uint8_t* target = destination.UnderlyingBuffer() + destination.header_ + destination.linePrefix_;
    const int64_t sourcePitch = GetPitch();
    const int64_t targetPitch = destination.GetPitch();
    for (int64_t line = 0; line < lines_; ++line) {
        // Two images can wrap the same memory, and memmove permits a line's source and target
        // bytes to overlap.
        std::memmove(target + line * targetPitch, source + line * sourcePitch, static_cast<size_t>(lineLength_));
    }
    return true;
}

// When allocated comes back true the caller must release the result with free. Otherwise the
// pointer leads into this image's buffer: it must not be freed, and writing through it changes the
// image.
uint8_t* ImageHandler::GetPackedPixels(bool& allocated) const noexcept {
    allocated = false;
    if (!IsUsable()) {
        return nullptr;
    }
    if (linePrefix_ == 0 && lineSuffix_ == 0) {
        return UnderlyingBuffer() + header_;
    }
    auto* packed = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(lineLength_ * lines_)));
    if (packed == nullptr) {
        return nullptr;
    }
    // The result needs no check: the image is usable, the block is not null and the pitch equals
    // the line length.
    CopyPixelsTo(packed, lineLength_, false);
    allocated = true;
    return packed;
}

// The view borrows the image's memory and must not be used after that buffer is released or
// reallocated. It is reset first, so an unusable image leaves it in its default state.
void ImageHandler::GetRawView(RawView& view, const ImageHandler& image) noexcept {
    view = RawView{};
    if (!image.IsUsable()) {
        return;
    }
    view.firstPixel = image.UnderlyingBuffer() + image.header_ + image.linePrefix_;
    view.pitch = image.GetPitch();
    view.lines = image.lines_;
    view.lineLength = image.lineLength_;
}

// Does no bounds checks: the image must be usable and the rectangle must lie inside it. Crop
// clamps its limits beforehand, and Compact passes the full image.
SharedPtr<ImageHandler> ImageHandler::CopyRectangle(int64_t x0, int64_t y0, int64_t width,
                                                    int64_t height) const noexcept {
    SharedPtr<ImageHandler> result = MakeShared<ImageHandler>(ImageGeometry{width, height, 0, 0, 0, 0});
    if (!result) {
        return result;
    }
    const uint8_t* source = UnderlyingBuffer() + header_ + linePrefix_ + x0;
    uint8_t* target = result->UnderlyingBuffer();
    const int64_t pitch = GetPitch();
    for (int64_t line = 0; line < height; ++line) {
        std::memcpy(target + line * width, source + (y0 + line) * pitch, static_cast<size_t>(width));
    }
    return result;
}

// Both ends of each range are inclusive and are clamped to the image. On a 100 by 50 image, x from
// -5 to 9 and y from 40 to 99 become 0 to 9 and 40 to 49, a 10 by 10 result.
SharedPtr<ImageHandler> ImageHandler::Crop(int32_t x0, int32_t x1, int32_t y0, int32_t y1) noexcept {
    if (!IsUsable()) {
        return SharedPtr<ImageHandler>();
    }
    const int64_t left = x0 < 0 ? 0 : x0;
    const int64_t top = y0 < 0 ? 0 : y0;
    const int64_t right = x1 >= lineLength_ ? lineLength_ - 1 : x1;
    const int64_t bottom = y1 >= lines_ ? lines_ - 1 : y1;
    // Also catches rectangles wholly outside: x0 = 120 on a line of 100 leaves left at 120 and
    // right at 99.
    if (left > right || top > bottom) {
        return SharedPtr<ImageHandler>();
    }
    const int64_t width = right - left + 1;
    const int64_t height = bottom - top + 1;
    if (width == lineLength_ && height == lines_) {
        // A crop that covers everything returns this same object, so later changes through the
        // result also change this image.
        SharedPtr<ImageHandler> self = SharedPtr<ImageHandler>::FromObject(this);
        if (self) {
            return self;
        }
        // Not a shared object: the caller gets a copy it can hold.
    }
    return CopyRectangle(left, top, width, height);
}

// Yields an image without header, trailer or margins. One that is already compact is returned as
// is, shared with the caller, unless forceCopy asks for a separate object; the other path makes a
// new image anyway.
SharedPtr<ImageHandler> ImageHandler::Compact(const SharedPtr<ImageHandler>& image, bool forceCopy) noexcept {
    if (!image || !image->IsUsable()) {
        return SharedPtr<ImageHandler>();
    }
    if (image->header_ != 0 || image->trailer_ != 0 || image->linePrefix_ != 0 || image->lineSuffix_ != 0) {
        return image->CopyRectangle(0, 0, image->lineLength_, image->lines_);
    }
    if (forceCopy) {
        return MakeShared<ImageHandler>(*image);
    }
    return image;
}

// ---------------------------------------------------------------- resize

SharedPtr<ImageHandler> ImageHandler::Resize(int64_t lineLength, int64_t lines, int32_t interpolation) noexcept {
    using namespace image_handler;
    if (!IsUsable() || lineLength <= 0 || lines <= 0) {
        return SharedPtr<ImageHandler>();
    }
    if (lineLength >= lineLength_ && lines >= lines_) {
        SharedPtr<ImageHandler> self = SharedPtr<ImageHandler>::FromObject(this);
        if (self) {
            return self;
        }
        // Not a shared object: the caller gets a copy it can hold (the resize copies at equal sizes).
    }
    const int64_t width = lineLength < lineLength_ ? lineLength : lineLength_;
    const int64_t height = lines < lines_ ? lines : lines_;
    SharedPtr<ImageHandler> result = MakeShared<ImageHandler>(ImageGeometry{width, height, 0, 0, 0, 0});
    if (!result) {
        return result;
    }
    VisionLibraryLock& lock = TheVisionLibraryLock();
    if (!lock.created) {
        return SharedPtr<ImageHandler>();
    }
    // The source is read in place with its own pitch, so padded lines need no packed copy.
    MvImage source;
    MvImage target;
    // Held until the function returns, so the error status read below belongs to this call and not
    // to a resize on another thread.
    GosMutexLock held(lock.mutex);
    if (!InitGreyHeader(source, UnderlyingBuffer() + header_ + linePrefix_, lineLength_, lines_, GetPitch()) ||
        !InitGreyHeader(target, result->UnderlyingBuffer(), width, height, width)) {
        return SharedPtr<ImageHandler>();
    }
    MvResize(&source, &target, interpolation);
    // A failed resize (or an error left from before, which makes it refuse) hands back nothing.
    if (MvGetErrStatus() != 0) {
        return SharedPtr<ImageHandler>();
    }
    return result;
}

// ---------------------------------------------------------------- loaders

bool ImageHandler::TakePixels(const uint8_t* pixels, int64_t width, int64_t height, bool exactCapacity) noexcept {
    if (IsReadOnly() || width <= 0 || height <= 0 || width > image_handler::Int32Max / height) {
        return false;
    }
    const int32_t size = static_cast<int32_t>(width * height);
    const int32_t length = GetLength();
    if (GetCapacity() < size && !Reallocate(size > length ? size : length)) {
        return false;
    }
    BytesBuffer::Resize(size);
    std::memcpy(UnderlyingBuffer(), pixels, static_cast<size_t>(size));
    if (exactCapacity) {
        // Gives back storage beyond the pixels; a refusal only keeps it.
        Reallocate(size);
    }
    // Set last, so a refused size or failed allocation leaves the previous geometry in place.
    TakeGeometry(ImageGeometry{width, height, 0, 0, 0, 0});
    return true;
}

// Checks the whole header before changing anything, then stores the pixels top-down and without
// padding. The palette is not consulted: the 8-bit values are taken as they stand.
bool ImageHandler::LoadBmp(const SharedPtr<BytesBuffer>& source) noexcept {
    using namespace image_handler;
    if (!source || !IsInstanced() || !source->IsInstanced() || source->GetLength() < BmpHeaderSize) {
        return false;
    }
    const int64_t sourceLength = source->GetLength();
    const uint8_t* file = source->UnderlyingBuffer();
    if (file[0] != 'B' || file[1] != 'M') {
        return false;
    }
    // The read order matters because each ReadLe32 advances four bytes: file size at offset 2,
    // pixel offset at 10, information header size at 14, width at 18 and height at 22.
    const uint8_t* cursor = file + 2;
    const uint32_t fileSize = ReadLe32(cursor);
    cursor += 4;  // two reserved words
    const uint32_t pixelOffset = ReadLe32(cursor);
    (void)ReadLe32(cursor);  // information header size
    const uint32_t width = ReadLe32(cursor);
    const uint32_t height = ReadLe32(cursor);
    const uint16_t planes = ReadLe16(file + 26);
    const uint16_t bitsPerPixel = ReadLe16(file + 28);
    if (fileSize != sourceLength || planes != 1 || bitsPerPixel != 8 || pixelOffset == 0) {
        return false;
    }
    // Top-down files (negative height) and empty images are not loaded; the
    // pixels must fit one buffer and every stored line must lie inside the file.
    if (width == 0 || height == 0 || width > Int32Max || height > Int32Max ||
        int64_t{width} > Int32Max / int64_t{height}) {
        return false;
    }
    // BMP lines are padded to a multiple of four bytes: width 5 gives 8, width 8 stays 8.
    const int64_t stride = (int64_t{width} + 3) / 4 * 4;
    // The last line counts without its padding, so a file ending right after the final pixel is
    // accepted. Offset 1078, width 5 and height 3 need 1078 + 16 + 5 = 1099 bytes.
    if (int64_t{pixelOffset} + (int64_t{height} - 1) * stride + width > sourceLength) {
        return false;
    }
    const int64_t size = int64_t{width} * height;
    if (IsReadOnly()) {
        return false;
    }
    // A source that is this image itself would be overwritten while it is read.
    std::string ownCopy;
    // Both sides are compared as base pointers, since the source is known only as a BytesBuffer.
    // The copy must precede Reallocate, which may move or release the bytes that file points to.
    if (static_cast<const BytesBuffer*>(source.Get()) == static_cast<const BytesBuffer*>(this)) {
        ownCopy.assign(reinterpret_cast<const char*>(file), static_cast<size_t>(sourceLength));
        file = reinterpret_cast<const uint8_t*>(ownCopy.data());
    }
    const int32_t length = GetLength();
    if (!Reallocate(size > length ? static_cast<int32_t>(size) : length)) {
        return false;
    }
    BytesBuffer::Resize(static_cast<int32_t>(size));
    uint8_t* target = UnderlyingBuffer();
    for (int64_t k = 0; k < height; ++k) {
        std::memcpy(target + (height - 1 - k) * width, file + pixelOffset + k * stride, width);
    }
    TakeGeometry(ImageGeometry{width, height, 0, 0, 0, 0});
    return true;
}

bool ImageHandler::LoadPng(const SharedPtr<BytesBuffer>& source) noexcept {
    if (!source || !IsInstanced() || !source->IsInstanced() || IsReadOnly()) {
        return false;
    }
    uint32_t width = 0;
    uint32_t height = 0;
    // The pixels arrive in a block of their own before this buffer is touched, so the source may
    // be this very image.
    uint8_t* pixels = ImageEncoders::DecodePng(source->UnderlyingBuffer(), source->GetLength(), width, height);
    if (pixels == nullptr) {
        return false;
    }
    const bool taken = TakePixels(pixels, width, height, true);
    // TakePixels has copied what it needs, so the decoded block is released whether or not it
    // succeeded.
    std::free(pixels);
    return taken;
}

// ---------------------------------------------------------------- saving

SharedPtr<BytesBuffer> ImageHandler::SaveBmp() noexcept {
    return IsInstanced() ? Encode(*this, ImageFormatBmp, 0) : SharedPtr<BytesBuffer>();
}

SharedPtr<BytesBuffer> ImageHandler::SaveJpeg(int32_t quality) noexcept {
    // A quality outside 1 to 100 is refused, not clamped: 0 or 101 gives an empty pointer.
    if (!IsInstanced() || quality < 1 || quality > 100) {
        return SharedPtr<BytesBuffer>();
    }
    return Encode(*this, ImageFormatJpeg, quality);
}

SharedPtr<BytesBuffer> ImageHandler::SavePng() noexcept {
    return IsInstanced() ? Encode(*this, ImageFormatPng, 0) : SharedPtr<BytesBuffer>();
}

SharedPtr<BytesBuffer> ImageHandler::SaveRaw() noexcept {
    return IsInstanced() ? Encode(*this, ImageFormatRaw, 0) : SharedPtr<BytesBuffer>();
}

SharedPtr<BytesBuffer> ImageHandler::SaveTiff() noexcept {
    // Stricter than the other savers, which only ask for storage: a geometry that does not fit the
    // buffer ends here with an empty pointer and never reaches Encode.
    return IsUsable() ? Encode(*this, ImageFormatTiff, 0) : SharedPtr<BytesBuffer>();
}

}  // namespace VivedOzuzoveDezezazudNs
