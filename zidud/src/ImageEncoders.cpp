// Image encoders (BMP, raw, JPEG through TurboJPEG, PNG through libpng, TIFF
// through libtiff) and the PNG decoder, over 8-bit grey pixels in memory.
#include <png.h>
#include <tiffio.h>
#include <turbojpeg.h>

#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "ZIDUD.ImageHandler.hpp"

namespace VivedOzuzoveDezezazudNs {

namespace image_encoders {
namespace {

// Buffer lengths are int32_t, so sizes are computed in 64 bits and compared with this before they
// are narrowed.
constexpr int64_t Int32Max = std::numeric_limits<int32_t>::max();
// Room beyond the pixels for what libtiff adds around them; the memory stream cannot grow during
// an encode.
constexpr int64_t TiffExtraBytes = 51200;

// ---------------------------------------------------------------- JPEG

// The one process-wide compressor: a TurboJPEG handle reused while images
// are not larger than the one it was made for, serialised by its mutex.
// Built by the first JPEG encode (a function-local static, so exactly once
// even when two threads encode at the same moment) and never released.
struct JpegCompressor {
    GosMutex mutex{};
    // Set once by the constructor and then only read, so it needs no lock. If creating the mutex
    // failed, EncodeJpeg returns 0 each time.
    bool mutexCreated = false;
    tjhandle handle ZIDUD_GUARDED_BY(mutex) = nullptr;
    int64_t width ZIDUD_GUARDED_BY(mutex) = 0;
    int64_t height ZIDUD_GUARDED_BY(mutex) = 0;

    JpegCompressor() noexcept { mutexCreated = GOS_mutex_create(&mutex, "JPEGCOMPRESSOR") == GOS_OK; }
};

// The object is made with new, so no static destructor takes it away from a thread that is still
// encoding at exit.
JpegCompressor& TheJpegCompressor() noexcept {
    static JpegCompressor* compressor = new JpegCompressor();
    return *compressor;
}

// ---------------------------------------------------------------- PNG

struct PngSink {
    BytesBuffer* output;
    // Bytes produced so far and the offset of the next write. The length of output says nothing
    // about this, as the buffer is sized before encoding.
    int64_t written;
};

// Called by libpng for each piece of output. png_error does not return: it jumps to the setjmp in
// EncodePng, so nothing after it runs.
void PngWrite(png_structp png, png_bytep data, png_size_t count) {
    auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
    const int64_t needed = sink->written + static_cast<int64_t>(count);
    if (needed > Int32Max) {
        png_error(png, "Write Error");
    }
    if (needed > sink->output->GetLength()) {
        // Grows to exactly what is needed.
        const int32_t size = static_cast<int32_t>(needed);
        // With length 100, 90 bytes written and 20 more to come, needed is 110 and the buffer
        // becomes 110 long.
        if (!sink->output->SetCapacity(size) || !sink->output->Resize(size)) {
            png_error(png, "Write Error");
        }
    }
    // The pointer is fetched anew for each piece, so one from before a growth is not used.
    std::memcpy(sink->output->UnderlyingBuffer() + sink->written, data, count);
    sink->written = needed;
}

struct PngSource {
    const uint8_t* bytes;
    int64_t count;
    int64_t position;
};

void PngRead(png_structp png, png_bytep data, png_size_t count) {
    auto* source = static_cast<PngSource*>(png_get_io_ptr(png));
    // position advances only after this check and so never passes count, which keeps the
    // difference non-negative for the cast. With 10 bytes left, a request for 12 is an error,
    // since libpng expects the full count.
    if (static_cast<uint64_t>(source->count - source->position) < count) {
        png_error(png, "Read Error");
    }
    std::memcpy(data, source->bytes + source->position, count);
    source->position += static_cast<int64_t>(count);
}

// Outside files: problems end the decode with false, quietly.
void PngQuietError(png_structp png, png_const_charp) {
    // An error handler for libpng must not return; this one goes to the cleanup at the setjmp in
    // DecodePng.
    png_longjmp(png, 1);
}

void PngQuietWarning(png_structp, png_const_charp) {}

// ---------------------------------------------------------------- TIFF

// One encode's memory stream and error text; handed to libtiff as the
// client data and to its per-handle error handler, so concurrent encodes
// share nothing.
struct TiffStream {
    // Borrowed from the output buffer, which must not be resized while the stream is in use.
    uint8_t* data;
    int64_t capacity;
    // The highest offset written so far, which becomes the length of the file. position may move
    // back below it when libtiff rewrites earlier bytes.
    int64_t size;
    int64_t position;
    // Empty as long as no error was reported; EncodeTiff decides success by it.
    char errorText[512];
};

tmsize_t TiffRead(thandle_t handle, void* buffer, tmsize_t count) {
    auto* stream = static_cast<TiffStream*>(handle);
    if (count < 0 || stream->position > stream->size) {
        return 0;
    }
    const int64_t available = stream->size - stream->position;
    const int64_t n = count < available ? count : available;
    std::memcpy(buffer, stream->data + stream->position, static_cast<size_t>(n));
    return static_cast<tmsize_t>(n);
}

tmsize_t TiffWrite(thandle_t handle, void* buffer, tmsize_t count) {
    auto* stream = static_cast<TiffStream*>(handle);
    // A write that would pass the capacity is refused whole, with nothing copied.
    if (count < 0 || stream->position + count > stream->capacity) {
        return -1;
    }
    std::memcpy(stream->data + stream->position, buffer, static_cast<size_t>(count));
    stream->position += count;
    // Going back to patch earlier bytes leaves size alone: with size 1000, writing 4 bytes at
    // offset 4 moves position to 8 and size stays 1000.
    if (stream->position > stream->size) {
        stream->size = stream->position;
    }
    return count;
}

toff_t TiffSeek(thandle_t handle, toff_t offset, int whence) {
    auto* stream = static_cast<TiffStream*>(handle);
    int64_t base = 0;
    // Any other whence value counts from the start, as SEEK_SET does.
    if (whence == SEEK_CUR) {
        base = stream->position;
    } else if (whence == SEEK_END) {
        base = stream->size;
    }
    // toff_t is unsigned, so a backward move arrives as a huge number; the cast turns it back into
    // a negative one. Targets past size but within the capacity are allowed.
    const int64_t target = base + static_cast<int64_t>(offset);
    if (target < 0 || target > stream->capacity) {
        return static_cast<toff_t>(-1);
    }
    stream->position = target;
    return static_cast<toff_t>(target);
}

// The memory belongs to the output buffer, so there is nothing to release.
int TiffCloseStream(thandle_t) {
    return 0;
}

toff_t TiffSize(thandle_t handle) {
    return static_cast<toff_t>(static_cast<TiffStream*>(handle)->size);
}

// 0 tells libtiff that the stream cannot be mapped, so it uses the read callback instead.
int TiffMap(thandle_t, void**, toff_t*) {
    return 0;
}

void TiffUnmap(thandle_t, void*, toff_t) {}

// Records "Tiff Error: <message>\n\r" in the encode's own text.
int TiffRecordError(TIFF*, void* userData, const char*, const char* format, va_list arguments) {
    auto* stream = static_cast<TiffStream*>(userData);
    if (format == nullptr || std::strlen(format) >= 480) {
        std::snprintf(stream->errorText, sizeof stream->errorText, "Tiff Error: string to memo too INT32 !!\n\r");
        return 1;
    }
    char message[480];
    std::vsnprintf(message, sizeof message, format, arguments);
    // The prefix takes 12 characters, the message at most 479 and the ending 2, so the result fits
    // in 512 with its terminator. A later error replaces an earlier one.
    std::snprintf(stream->errorText, sizeof stream->errorText, "Tiff Error: %s\n\r", message);
    // Non-zero marks the error as handled, so libtiff does not go on to its global handler.
    return 1;
}

int TiffIgnoreWarning(TIFF*, void*, const char*, const char*, va_list) {
    // Non-zero keeps the warning from the global handler as well; nothing is recorded, so a
    // warning does not fail the encode.
    return 1;
}

}  // namespace
}  // namespace image_encoders

namespace ImageEncoders {

// ---------------------------------------------------------------- BMP and raw

int64_t EncodeBmp(const ImageHandler& image, BytesBuffer& output) noexcept {
    const int64_t w = image.GetLineLength();
    const int64_t h = image.GetLines();
    // BMP rows are padded to a multiple of 4 bytes: a width of 5 gives 8, and a width of 8 stays
    // 8.
    const int64_t stride = (w + 3) / 4 * 4;
    const int64_t fileSize = ImageHandler::BmpHeaderSize + h * stride;
    if (!image.IsUsable() || output.GetLength() < fileSize || w > image_encoders::Int32Max ||
        h > image_encoders::Int32Max) {
        return 0;
    }
    uint8_t* out = output.UnderlyingBuffer();
    if (out == nullptr) {
        return 0;
    }
    // Writes the low byte first whatever the byte order of the machine, and needs no alignment:
    // 1078 (0x436) becomes 36 04 00 00.
    const auto put32 = [out](int at, uint32_t value) {
        out[at] = static_cast<uint8_t>(value);
        out[at + 1] = static_cast<uint8_t>(value >> 8);
        out[at + 2] = static_cast<uint8_t>(value >> 16);
        out[at + 3] = static_cast<uint8_t>(value >> 24);
    };
    // Fields not set below stay 0, among them the compression field, where 0 means uncompressed.
    std::memset(out, 0, 54);
    out[0] = 'B';
    out[1] = 'M';
    put32(2, static_cast<uint32_t>(fileSize));
    // Offset of the pixels, which follow the 54 header bytes and the 256 palette entries of 4
    // bytes.
    put32(10, ImageHandler::BmpHeaderSize);
    put32(14, 40);
    put32(18, static_cast<uint32_t>(w));
    // A positive height declares that the rows are stored from the bottom up, so the pixel copy
    // below has to deliver them in that order.
    put32(22, static_cast<uint32_t>(h));
    out[26] = 1;
    out[28] = 8;
    // An 8-bit BMP holds palette indices. Entry i is the grey (i, i, i), so the grey bytes can be
    // stored unchanged as indices.
    for (int i = 0; i < 256; ++i) {
        uint8_t* entry = out + 54 + 4 * i;
        entry[0] = entry[1] = entry[2] = static_cast<uint8_t>(i);
        entry[3] = 0;
    }
    if (!image.CopyPixelsTo(out + ImageHandler::BmpHeaderSize, stride, true)) {
        return 0;
    }
    return fileSize;
}

int64_t EncodeRaw(const ImageHandler& image, BytesBuffer& output) noexcept {
    const int64_t w = image.GetLineLength();
    const int64_t h = image.GetLines();
    if (!image.IsUsable() || output.GetLength() < w * h + 8) {
        return 0;
    }
    uint8_t* out = output.UnderlyingBuffer();
    // Width, then height, in the byte order of the machine, unlike the BMP fields. A 4 by 3 image
    // takes 8 + 12 = 20 bytes.
    const uint32_t size[2] = {static_cast<uint32_t>(w), static_cast<uint32_t>(h)};
    std::memcpy(out, size, sizeof size);
    if (!image.CopyPixelsTo(out + 8, w, false)) {
        return 0;
    }
    return w * h + 8;
}

// ---------------------------------------------------------------- JPEG

int64_t EncodeJpeg(const uint8_t* pixels, int64_t width, int64_t height, int32_t quality,
                   BytesBuffer& output) noexcept {
    using namespace image_encoders;
    // JPEG sides are 16-bit: larger images are refused rather than cut.
    if (pixels == nullptr || width <= 0 || height <= 0 || width > 0xFFFF || height > 0xFFFF ||
        output.GetLength() <= 0) {
        return 0;
    }
    // The destination must hold the worst case so TurboJPEG never has to
    // reallocate (and free) storage that belongs to the buffer.
    const unsigned long worstCase = tjBufSize(static_cast<int>(width), static_cast<int>(height), TJSAMP_GRAY);
    // tjBufSize reports failure as -1 cast to unsigned long, so this must be tested before the
    // value is used as a size.
    if (worstCase == static_cast<unsigned long>(-1) || worstCase > static_cast<unsigned long>(Int32Max)) {
        return 0;
    }
    // Encode already prepares this much; the growth serves callers that bring a smaller buffer.
    if (static_cast<unsigned long>(output.GetLength()) < worstCase) {
        const int32_t size = static_cast<int32_t>(worstCase);
        if (!output.SetCapacity(size) || !output.Resize(size)) {
            return 0;
        }
    }
    JpegCompressor& compressor = TheJpegCompressor();
    if (!compressor.mutexCreated) {
        return 0;
    }
    GosMutexLock lock(compressor.mutex);
    // One larger side is enough for a new handle. After 100 by 50, an image of 80 by 60 replaces
    // it and 80 by 60 is recorded, so the next 100 by 50 replaces it again.
    if (compressor.handle != nullptr && (height > compressor.height || width > compressor.width)) {
        tjDestroy(compressor.handle);
        // Cleared at once, so that a failing tjInitCompress cannot leave a destroyed handle for
        // the next encode.
        compressor.handle = nullptr;
    }
    if (compressor.handle == nullptr) {
        compressor.handle = tjInitCompress();
        if (compressor.handle == nullptr) {
            return 0;
        }
        compressor.height = height;
        compressor.width = width;
    }
    unsigned char* destination = output.UnderlyingBuffer();
    // Goes in as the room available and comes back as the length of the JPEG.
    unsigned long size = static_cast<unsigned long>(output.GetLength());
    // The 0 after the width is the pitch: rows follow each other without padding, so the pixels
    // must be packed.
    const int status = tjCompress2(compressor.handle, pixels, static_cast<int>(width), 0, static_cast<int>(height),
                                   TJPF_GRAY, &destination, &size, TJSAMP_GRAY, quality,
                                   TJFLAG_FASTDCT | TJFLAG_NOREALLOC);
    if (status != 0) {
        // Read while the mutex is still held, because the text belongs to the shared handle and
        // another encode could replace it.
        LogPrint("%s", tjGetErrorStr2(compressor.handle));
        return 0;
    }
    lock.Unlock();
    if (destination != output.UnderlyingBuffer() || size > static_cast<unsigned long>(output.GetLength())) {
        // Cannot happen with NOREALLOC; a stream outside the buffer is not handed out.
        return 0;
    }
    return static_cast<int64_t>(size);
}

// ---------------------------------------------------------------- PNG

int64_t EncodePng(const uint8_t* pixels, int64_t height, int64_t width, BytesBuffer& output) noexcept {
    // Height comes before width here, unlike in EncodeJpeg and EncodeTiff. Both are int64_t, so
    // the compiler will not notice a swap.
    if (pixels == nullptr || !output.IsInstanced() || output.UnderlyingBuffer() == nullptr || height <= 0 ||
        width <= 0 || output.GetLength() <= 0 || width > PNG_UINT_31_MAX || height > PNG_UINT_31_MAX) {
        return 0;
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (png == nullptr) {
        return 0;
    }
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        return 0;
    }
    // Row pointers live outside the jump's reach so a longjmp cannot leak them.
    png_bytep* rows = static_cast<png_bytep*>(std::malloc(static_cast<size_t>(height) * sizeof(png_bytep)));
    if (rows == nullptr) {
        png_destroy_write_struct(&png, &info);
        return 0;
    }
    // The rows point into the caller's pixels, width bytes apart, with no copy made. The
    // const_cast only suits the libpng signature; writing an image does not change them.
    for (int64_t i = 0; i < height; ++i) {
        rows[i] = const_cast<png_bytep>(pixels + i * width);
    }
    image_encoders::PngSink sink{&output, 0};
    // An error in any libpng call below, including one raised by PngWrite, comes back here with a
    // non-zero value. This has to be set before those calls.
    if (setjmp(png_jmpbuf(png)) != 0) {
        png_destroy_write_struct(&png, &info);
        std::free(rows);
        return 0;
    }
    png_set_write_fn(png, &sink, image_encoders::PngWrite, nullptr);
    // The lowest compressing level and no row filters trade file size for speed.
    png_set_compression_level(png, 1);
    png_set_compression_strategy(png, 0);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
                 PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_write_image(png, rows);
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    std::free(rows);
    // The bytes written, not the buffer length, which may be larger; Encode trims the buffer to
    // this.
    return sink.written;
}

// Returns width * height grey bytes from malloc, which the caller must release with std::free, or
// null on failure. The two sizes stay 0 until everything has succeeded.
uint8_t* DecodePng(const uint8_t* bytes, int64_t count, uint32_t& width, uint32_t& height) noexcept {
    using namespace image_encoders;
    width = 0;
    height = 0;
    if (bytes == nullptr || count <= 0) {
        return nullptr;
    }
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, PngQuietError, PngQuietWarning);
    if (png == nullptr) {
        return nullptr;
    }
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return nullptr;
    }
    PngSource source{bytes, count, 0};
    // Set before the jump point and only read after it: volatile keeps their values across longjmp.
    uint8_t* volatile pixels = nullptr;
    png_bytep* volatile rows = nullptr;
    // The single cleanup for libpng errors and for the png_error calls below. Either pointer may
    // still be null here, which free accepts.
    if (setjmp(png_jmpbuf(png)) != 0) {
        png_destroy_read_struct(&png, &info, nullptr);
        std::free(pixels);
        std::free(rows);
        return nullptr;
    }
    png_set_read_fn(png, &source, PngRead);
    // Set before the header is read, so an oversized image is refused there, before pixel memory
    // is allocated.
    png_set_user_limits(png, ImageHandler::PngMaxSide, ImageHandler::PngMaxSide);
    png_read_info(png, info);

    const int colourType = png_get_color_type(png, info);
    const int bitDepth = png_get_bit_depth(png, info);
    if (colourType == PNG_COLOR_TYPE_PALETTE) {
        // Palette indices mean nothing as grey: go through the colours.
        png_set_palette_to_rgb(png);
    } else if (colourType == PNG_COLOR_TYPE_GRAY && bitDepth < 8) {
        // Stretches small depths over the full range: a 1-bit 1 becomes 255 and a 2-bit 2 becomes
        // 170.
        png_set_expand_gray_1_2_4_to_8(png);
    } else if (bitDepth < 8) {
        png_set_packing(png);
    }
    if (bitDepth == 16) {
        // Keeps the high byte of each sample: 0x12FF becomes 0x12.
        png_set_strip_16(png);
    }
    if (colourType == PNG_COLOR_TYPE_PALETTE || (colourType & PNG_COLOR_MASK_COLOR) != 0) {
        // The 1 converts coloured pixels without a warning or an error, and the two -1 values
        // select libpng's default weights.
        png_set_rgb_to_gray_fixed(png, 1, -1, -1);
    }
    // Alpha, whether stored or expanded from a transparency chunk, is dropped.
    png_set_strip_alpha(png);
    // Lets png_read_image run all passes of an interlaced file itself.
    png_set_interlace_handling(png);
    // Applies the transformations to info; the queries below then describe the rows as they will
    // be delivered, not as stored.
    png_read_update_info(png, info);

    const png_uint_32 w = png_get_image_width(png, info);
    const png_uint_32 h = png_get_image_height(png, info);
    const size_t rowBytes = png_get_rowbytes(png, info);
    // The rows are laid w bytes apart in one block, so anything other than exactly one byte per
    // pixel would make libpng write past a row.
    if (w == 0 || h == 0 || w > ImageHandler::PngMaxSide || h > ImageHandler::PngMaxSide ||
        int64_t{w} * h > ImageHandler::PngMaxPixels || png_get_channels(png, info) != 1 ||
        png_get_bit_depth(png, info) != 8 || rowBytes != w) {
        png_error(png, "unsupported layout");
    }
    pixels = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(w) * h));
    rows = static_cast<png_bytep*>(std::malloc(static_cast<size_t>(h) * sizeof(png_bytep)));
    if (pixels == nullptr || rows == nullptr) {
        png_error(png, "out of memory");
    }
    for (png_uint_32 i = 0; i < h; ++i) {
        rows[i] = pixels + static_cast<size_t>(i) * w;
    }
    png_read_image(png, rows);
    // Reads on to the end of the file; an error there still discards the picture.
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    std::free(rows);
    width = w;
    height = h;
    return pixels;
}

// ---------------------------------------------------------------- TIFF

int64_t TiffRowsPerStrip(int64_t width, int64_t height) noexcept {
    if (width <= 0 || height <= 0) {
        return 0;
    }
    // Aims at strips of about 8 KiB. Width 3000 gives 2 rows, width 10000 gives 0 and is raised to
    // 1, and width 100 gives 81, cut to 50 if the image has only 50 lines.
    int64_t rows = 8192 / width;
    if (rows < 1) {
        rows = 1;
    }
    return rows < height ? rows : height;
}

int64_t EncodeTiff(const uint8_t* pixels, int64_t width, int64_t height, BytesBuffer& output) noexcept {
    using namespace image_encoders;
    if (pixels == nullptr || width <= 0 || height <= 0 || width > 0xFFFFFFFF || height > 0xFFFFFFFF ||
        output.UnderlyingBuffer() == nullptr || output.GetLength() <= 0) {
        return 0;
    }
    TiffStream stream{output.UnderlyingBuffer(), output.GetLength(), 0, 0, {}};
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (options == nullptr) {
        return 0;
    }
    TIFFOpenOptionsSetErrorHandlerExtR(options, TiffRecordError, &stream);
    TIFFOpenOptionsSetWarningHandlerExtR(options, TiffIgnoreWarning, &stream);
    // The name is just a label, as all access goes through the callbacks. In the mode, w creates a
    // new file and l makes it little-endian.
    TIFF* tiff = TIFFClientOpenExt("x.tif", "wl", &stream, TiffRead, TiffWrite, TiffSeek, TiffCloseStream, TiffSize,
                                   TiffMap, TiffUnmap, options);
    // The open handle has taken over the handlers, so the options can go whether or not the open
    // worked.
    TIFFOpenOptionsFree(options);
    if (tiff == nullptr) {
        return 0;
    }
    const int64_t rowsPerStrip = TiffRowsPerStrip(width, height);
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(width));
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(height));
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, static_cast<uint32_t>(rowsPerStrip));
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tiff, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    TIFFSetField(tiff, TIFFTAG_XRESOLUTION, 115.0);
    TIFFSetField(tiff, TIFFTAG_YRESOLUTION, 115.0);
    // Rounds up: 10 lines at 4 per strip give (10 + 3) / 4 = 3 strips, and the last one holds 10 -
    // 8 = 2 lines.
    const int64_t strips = (height + rowsPerStrip - 1) / rowsPerStrip;
    for (int64_t strip = 0; strip < strips; ++strip) {
        const int64_t first = strip * rowsPerStrip;
        const int64_t rows = height - first < rowsPerStrip ? height - first : rowsPerStrip;
        // A failure here is not tested on the spot; it reaches TiffRecordError and is seen in
        // errorText at the end.
        TIFFWriteEncodedStrip(tiff, static_cast<uint32_t>(strip), const_cast<uint8_t*>(pixels + first * width),
                              static_cast<tmsize_t>(rows * width));
    }
    // Closing writes the directory and can itself report errors, so size and errorText are read
    // only afterwards.
    TIFFClose(tiff);
    return stream.errorText[0] != '\0' ? 0 : stream.size;
}

}  // namespace ImageEncoders

// ---------------------------------------------------------------- Encode

SharedPtr<BytesBuffer> ImageHandler::Encode(const ImageHandler& image, int32_t format, int32_t quality) noexcept {
    if (!image.IsUsable()) {
        return SharedPtr<BytesBuffer>();
    }
    const int64_t w = image.GetLineLength();
    const int64_t h = image.GetLines();
    int64_t prepared = 0;
    switch (format) {
    case ImageFormatRaw: prepared = w * h + 8; break;
    case ImageFormatTiff: prepared = w * h + image_encoders::TiffExtraBytes; break;
    case ImageFormatJpeg:
        // At least TurboJPEG's worst case, so the compressor never needs to grow it.
        prepared = 2 * w * h;
        // The same side limit as in EncodeJpeg, which refuses larger images; it also keeps the
        // casts to int in range.
        if (w <= 0xFFFF && h <= 0xFFFF) {
            const unsigned long worstCase = tjBufSize(static_cast<int>(w), static_cast<int>(h), TJSAMP_GRAY);
            if (worstCase != static_cast<unsigned long>(-1) && static_cast<int64_t>(worstCase) > prepared) {
                prepared = static_cast<int64_t>(worstCase);
            }
        }
        break;
    // Only a starting size: PNG data that comes out larger than the pixels makes PngWrite grow the
    // buffer.
    case ImageFormatPng: prepared = w * h; break;
    // Any other format value is prepared and encoded as BMP; the last else below must stay in step
    // with this.
    default: prepared = h * ((w + 3) / 4 * 4) + BmpHeaderSize; break;
    }
    if (prepared > image_encoders::Int32Max) {
        return SharedPtr<BytesBuffer>();
    }
    SharedPtr<BytesBuffer> output = MakeShared<BytesBuffer>(static_cast<int32_t>(prepared));
    if (!output) {
        return output;
    }
    int64_t encoded = 0;
    if (format == ImageFormatRaw) {
        encoded = ImageEncoders::EncodeRaw(image, *output);
    } else if (format == ImageFormatJpeg || format == ImageFormatPng || format == ImageFormatTiff) {
        // Tells whether packed is a separate copy to be freed here or must be left alone.
        bool allocated = false;
        uint8_t* packed = image.GetPackedPixels(allocated);
        if (packed == nullptr) {
            return SharedPtr<BytesBuffer>();
        }
        if (format == ImageFormatJpeg) {
            encoded = ImageEncoders::EncodeJpeg(packed, w, h, quality, *output);
        } else if (format == ImageFormatPng) {
            encoded = ImageEncoders::EncodePng(packed, h, w, *output);
        } else {
            encoded = ImageEncoders::EncodeTiff(packed, w, h, *output);
        }
        if (allocated) {
            std::free(packed);
        }
    } else {
        encoded = ImageEncoders::EncodeBmp(image, *output);
    }
    // Trims the prepared buffer to the encoded bytes. An encoder's 0 becomes an empty pointer, so
    // a caller does not receive a partly filled buffer.
    if (encoded <= 0 || encoded > output->GetLength() || !output->Resize(static_cast<int32_t>(encoded))) {
        return SharedPtr<BytesBuffer>();
    }
    return output;
}

}  // namespace VivedOzuzoveDezezazudNs
