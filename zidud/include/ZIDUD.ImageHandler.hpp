// ImageHandler: an 8-bit grey image held in a BytesBuffer together with the
// geometry that places its pixels (header, trailer, line prefix and suffix),
// with copy, crop and compaction, the BMP and PNG loaders and the BMP, JPEG,
// PNG, TIFF and raw encoders.
#pragma once

#include <cstdint>

#include "ZIDUD.BytesBuffer.hpp"
#include "ZIDUD.SmartPtr.hpp"
#include "ZIDUD.hpp"

namespace VivedOzuzoveDezezazudNs {

// Where the pixels lie in the bytes. Line i starts at
// header + i * (linePrefix + lineLength + lineSuffix) + linePrefix.
struct ImageGeometry {
    int64_t lineLength = 0;  // pixels (bytes) per line: the width
    int64_t lines = 0;       // the height
    int64_t header = 0;      // bytes before the first line
    int64_t trailer = 0;     // bytes after the last line
    int64_t linePrefix = 0;  // bytes before the pixels of every line
    int64_t lineSuffix = 0;  // bytes after the pixels of every line
};

// Plain description of an image's pixels for the vision library.
struct RawView {
    uint8_t* firstPixel = nullptr;
    int64_t pitch = 0;
    int64_t lines = 0;
    int64_t lineLength = 0;
};

// Encoded formats of ImageHandler::Encode.
enum ImageFormat : int32_t {
    ImageFormatBmp = 0,
    ImageFormatJpeg = 1,
    ImageFormatPng = 2,
    ImageFormatRaw = 3,
    ImageFormatTiff = 4,
};

class ImageHandler : public BytesBuffer {
public:
    // Bytes of the BMP header: file header, information header and the grey palette.
    static constexpr int32_t BmpHeaderSize = 1078;
    // Largest side and pixel count LoadPng accepts.
    static constexpr uint32_t PngMaxSide = 16384;
    static constexpr int64_t PngMaxPixels = int64_t{1} << 26;

    // Owned, zero-filled storage of the geometry's size; not instanced when the
    // line length or the line count is 0 (or the geometry is not representable).
    explicit ImageHandler(const ImageGeometry& geometry) noexcept;
    // Wraps pixels of the geometry's size: ownership 2 borrows them, 1 hands
    // them over (freed with free, also when the construction fails).
    ImageHandler(const ImageGeometry& geometry, uint8_t* pixels, int32_t ownership) noexcept;
    // Owned, writable copy of the bytes and the geometry.
    ImageHandler(const ImageHandler& other) noexcept;
    ImageHandler& operator=(const ImageHandler&) = delete;
    ~ImageHandler() override;

    RawPtr Clone() const override;

    // Takes other's geometry, then its bytes; gives this image.
    virtual ImageHandler& CopyFrom(const ImageHandler& other) noexcept;
    // Columns x0..x1 and lines y0..y1 (inclusive), clipped to the image; this
    // image itself when the rectangle covers it; empty when nothing is left.
    virtual SharedPtr<ImageHandler> Crop(int32_t x0, int32_t x1, int32_t y0, int32_t y1) noexcept;
    // 8-bit BMP with 1078-byte header; false leaves the image as it was.
    virtual bool LoadBmp(const SharedPtr<BytesBuffer>& source) noexcept;
    // Any PNG, converted to 8-bit grey; false leaves the image as it was.
    virtual bool LoadPng(const SharedPtr<BytesBuffer>& source) noexcept;
    // A scaled copy never larger than the image: each side is limited to the
    // image's own, and the image itself comes back when neither side shrinks.
    // interpolation: 0 nearest, 1 linear, 2 cubic (linear when a side is 4 or
    // less), 3 pixel area; other values nearest. Empty when the image is not
    // usable, a side is not positive, or the copy or the scaling failed.
    virtual SharedPtr<ImageHandler> Resize(int64_t lineLength, int64_t lines, int32_t interpolation) noexcept;
    // Capacity at least n bytes.
    virtual bool Reserve(int32_t n) noexcept;
    // Takes the geometry and grows the storage to its size.
    virtual bool SetGeometry(const ImageGeometry& geometry) noexcept;
    virtual SharedPtr<BytesBuffer> SaveBmp() noexcept;
    // Empty without encoding when quality is outside 1..100.
    virtual SharedPtr<BytesBuffer> SaveJpeg(int32_t quality) noexcept;
    virtual SharedPtr<BytesBuffer> SavePng() noexcept;
    virtual SharedPtr<BytesBuffer> SaveRaw() noexcept;
    virtual SharedPtr<BytesBuffer> SaveTiff() noexcept;

    // The byte-buffer length change stays visible next to the image operations.
    using BytesBuffer::Resize;

    // ---- geometry ----
    int64_t GetLineLength() const noexcept { return lineLength_; }
    int64_t GetLines() const noexcept { return lines_; }
    int64_t GetHeader() const noexcept { return header_; }
    int64_t GetTrailer() const noexcept { return trailer_; }
    int64_t GetLinePrefix() const noexcept { return linePrefix_; }
    int64_t GetLineSuffix() const noexcept { return lineSuffix_; }
    int64_t GetPitch() const noexcept { return linePrefix_ + lineLength_ + lineSuffix_; }
    ImageGeometry GetGeometry() const noexcept;
    bool IsGeometryValid() const noexcept { return geometryValid_; }
    // header + trailer + lines * pitch; -1 when a value is negative or the size passes int32.
    static int64_t SizeOf(const ImageGeometry& geometry) noexcept;
    // Instanced, non-zero line length and lines, storage, and length >= size.
    bool IsUsable() const noexcept;

    // ---- pixel access ----
    // Copies the pixels into destination's lines; both images usable, same size.
    bool CopyTo(ImageHandler& destination) const noexcept;
    // Lines of lineLength bytes, one every pitch bytes (pitch >= line length;
    // the gap is zeroed), top down or bottom up. False when not usable.
    bool CopyPixelsTo(uint8_t* destination, int64_t pitch, bool bottomUp) const noexcept;
    // The packed pixels: the storage itself (allocated false) or a new array
    // (allocated true) that the caller releases with std::free. Null when not usable.
    uint8_t* GetPackedPixels(bool& allocated) const noexcept;

    // ---- encoding ----
    // The encoded file in a new buffer (format: ImageFormat; BMP for unknown
    // values); empty when the image is not usable or the encoder failed.
    static SharedPtr<BytesBuffer> Encode(const ImageHandler& image, int32_t format, int32_t quality) noexcept;
    // An image without header, trailer, prefix or suffix: a packed copy, a
    // plain copy (forceCopy) or the image itself. Empty when not usable.
    static SharedPtr<ImageHandler> Compact(const SharedPtr<ImageHandler>& image, bool forceCopy) noexcept;
    // First pixel, pitch, lines and line length; nulls and zeros when the image is not usable.
    static void GetRawView(RawView& view, const ImageHandler& image) noexcept;

private:
    void TakeGeometry(const ImageGeometry& geometry) noexcept;
    // Replaces the content by packed pixels of width x height; false leaves the image unchanged.
    bool TakePixels(const uint8_t* pixels, int64_t width, int64_t height, bool exactCapacity) noexcept;
    // Copies the clipped rectangle into a new image.
    SharedPtr<ImageHandler> CopyRectangle(int64_t x0, int64_t y0, int64_t width, int64_t height) const noexcept;

    int64_t lineLength_ = 0;
    int64_t lines_ = 0;
    int64_t header_ = 0;
    int64_t trailer_ = 0;
    int64_t linePrefix_ = 0;
    int64_t lineSuffix_ = 0;
    bool geometryValid_ = false;
};

// Encoders over packed 8-bit grey pixels (width bytes per line). Each writes
// from the start of output and gives the encoded size, 0 on failure; the PNG
// and JPEG encoders may grow output beyond its prepared length.
namespace ImageEncoders {
int64_t EncodeBmp(const ImageHandler& image, BytesBuffer& output) noexcept;
int64_t EncodeRaw(const ImageHandler& image, BytesBuffer& output) noexcept;
int64_t EncodeJpeg(const uint8_t* pixels, int64_t width, int64_t height, int32_t quality,
                   BytesBuffer& output) noexcept;
int64_t EncodePng(const uint8_t* pixels, int64_t height, int64_t width, BytesBuffer& output) noexcept;
int64_t EncodeTiff(const uint8_t* pixels, int64_t width, int64_t height, BytesBuffer& output) noexcept;
// Rows per TIFF strip: min(max(1, 8192 / width), height).
int64_t TiffRowsPerStrip(int64_t width, int64_t height) noexcept;
// 8-bit grey pixels of a PNG in a new array (std::free); null on failure.
uint8_t* DecodePng(const uint8_t* bytes, int64_t count, uint32_t& width, uint32_t& height) noexcept;
}  // namespace ImageEncoders

}  // namespace VivedOzuzoveDezezazudNs
