// JPEG and PNG encoding of a 1280 x 1024 grey frame: the image handler's
// encoders against TurboJPEG's and libpng's own defaults.
#include <benchmark/benchmark.h>
#include <png.h>
#include <turbojpeg.h>

#include <csetjmp>
#include <cstdlib>
#include <vector>

#include "ZIDUD.ImageHandler.hpp"

namespace image_bench {

namespace {

using namespace VivedOzuzoveDezezazudNs;

// One grey byte per pixel, so a raw frame is 1280 * 1024 = 1,310,720 bytes.
constexpr int Width = 1280;
constexpr int Height = 1024;

// Gradients with a checkerboard: compresses like a real inspection frame,
// neither flat nor noise.
SharedPtr<ImageHandler> MakeFrame() {
    SharedPtr<ImageHandler> image = MakeShared<ImageHandler>(ImageGeometry{Width, Height, 0, 0, 0, 0});
    // The fixed seed gives the same pixels in every run, so the reported sizes can be compared
    // between runs.
    uint32_t state = 1;
    for (int y = 0; y < Height; ++y) {
        for (int x = 0; x < Width; ++x) {
            state = state * 1664525u + 1013904223u;
            // The top three bits of the 32-bit state add noise of 0 to 7. The sum may pass 255,
            // and the cast below then keeps its low eight bits: at x = 1279, y = 1023 it is 127 +
            // 127 + 40 = 294 before noise, stored as 38.
            int value = x / 10 + y / 8 + static_cast<int>(state >> 29);
            // Tiles are 64 pixels square, and those with an even index sum are raised: x = 0, y =
            // 0 is, x = 64, y = 0 is not.
            if (((x / 64) + (y / 64)) % 2 == 0) {
                value += 40;
            }
            (*image)[y * Width + x] = static_cast<uint8_t>(value);
        }
    }
    return image;
}

const SharedPtr<ImageHandler>& Frame() {
    // Built on the first call and kept until the process ends, so pointers taken into its pixels
    // stay valid across iterations.
    static SharedPtr<ImageHandler> frame = MakeFrame();
    return frame;
}

void BM_ImageHandlerSaveJpeg(benchmark::State& state) {
    const int quality = static_cast<int>(state.range(0));
    int64_t bytes = 0;
    for (auto _ : state) {
        SharedPtr<BytesBuffer> jpeg = Frame()->SaveJpeg(quality);
        // An empty result is reported as 0 bytes instead of being dereferenced.
        bytes = jpeg ? jpeg->GetLength() : 0;
        benchmark::DoNotOptimize(jpeg.Get());
    }
    state.counters["bytes"] = static_cast<double>(bytes);
    // Throughput counts raw pixels going in, not compressed bytes coming out, so encoders with
    // different output sizes stay comparable.
    state.SetBytesProcessed(state.iterations() * Width * Height);
}
BENCHMARK(BM_ImageHandlerSaveJpeg)->Arg(75)->Arg(90)->Unit(benchmark::kMillisecond);

// TurboJPEG as cjpeg uses it by default: accurate DCT (TurboJPEG's own default
// when compressing is the fast DCT), the library allocating the destination, one
// handle. BM_TurboJpegFastDct is the like-for-like peer of the image handler.
void RunTurboJpeg(benchmark::State& state, int flags) {
    const int quality = static_cast<int>(state.range(0));
    tjhandle handle = tjInitCompress();
    int64_t bytes = 0;
    for (auto _ : state) {
        // Null and zero make tjCompress2 allocate the output itself, so each pass has to release
        // it with tjFree.
        unsigned char* jpeg = nullptr;
        unsigned long size = 0;
        // The pitch of 0 tells TurboJPEG that rows are packed, here Width bytes apart.
        if (tjCompress2(handle, Frame()->UnderlyingBuffer(), Width, 0, Height, TJPF_GRAY, &jpeg, &size, TJSAMP_GRAY,
                        quality, flags) != 0) {
            state.SkipWithError(tjGetErrorStr2(handle));
        }
        bytes = static_cast<int64_t>(size);
        tjFree(jpeg);
    }
    tjDestroy(handle);
    state.counters["bytes"] = static_cast<double>(bytes);
    state.SetBytesProcessed(state.iterations() * Width * Height);
}
void BM_TurboJpegAccurateDct(benchmark::State& state) {
    RunTurboJpeg(state, TJFLAG_ACCURATEDCT);
}
BENCHMARK(BM_TurboJpegAccurateDct)->Arg(75)->Arg(90)->Unit(benchmark::kMillisecond);

void BM_TurboJpegFastDct(benchmark::State& state) {
    RunTurboJpeg(state, TJFLAG_FASTDCT);
}
BENCHMARK(BM_TurboJpegFastDct)->Arg(75)->Arg(90)->Unit(benchmark::kMillisecond);

void BM_ImageHandlerSavePng(benchmark::State& state) {
    int64_t bytes = 0;
    for (auto _ : state) {
        SharedPtr<BytesBuffer> png = Frame()->SavePng();
        bytes = png ? png->GetLength() : 0;
        benchmark::DoNotOptimize(png.Get());
    }
    state.counters["bytes"] = static_cast<double>(bytes);
    state.SetBytesProcessed(state.iterations() * Width * Height);
}
BENCHMARK(BM_ImageHandlerSavePng)->Unit(benchmark::kMillisecond);

struct Sink {
    std::vector<unsigned char> bytes;
};

// libpng calls this with successive pieces of the file. The pointer given to png_set_write_fn
// comes back through png_get_io_ptr, and the pieces are appended in order.
void SinkWrite(png_structp png, png_bytep data, png_size_t count) {
    auto* sink = static_cast<Sink*>(png_get_io_ptr(png));
    sink->bytes.insert(sink->bytes.end(), data, data + count);
}

// libpng with nothing set but the header: its default zlib level and adaptive filters.
void BM_LibpngDefaults(benchmark::State& state) {
    // png_write_image wants one pointer per row. They point straight into the shared frame, row 1
    // at offset 1280, so no pixels are copied, and the table is built before timing starts.
    std::vector<png_bytep> rows(Height);
    for (int y = 0; y < Height; ++y) {
        rows[y] = Frame()->UnderlyingBuffer() + y * Width;
    }
    int64_t bytes = 0;
    for (auto _ : state) {
        Sink sink;
        // Room for a whole raw frame keeps vector growth out of the timing while the output is no
        // larger than that.
        sink.bytes.reserve(Width * Height);
        png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
        png_infop info = png_create_info_struct(png);
        // libpng reports errors by jumping back here, so this has to be set before the calls
        // below. The second return frees both structures, which the normal path does at the end of
        // the pass.
        if (setjmp(png_jmpbuf(png)) != 0) {
            png_destroy_write_struct(&png, &info);
            state.SkipWithError("libpng error");
            break;
        }
        png_set_write_fn(png, &sink, SinkWrite, nullptr);
        png_set_IHDR(png, info, Width, Height, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        // The order is fixed: header, then all rows, then the end chunk. The size is read only
        // after that, when the sink holds the complete file.
        png_write_info(png, info);
        png_write_image(png, rows.data());
        png_write_end(png, info);
        png_destroy_write_struct(&png, &info);
        bytes = static_cast<int64_t>(sink.bytes.size());
    }
    state.counters["bytes"] = static_cast<double>(bytes);
    state.SetBytesProcessed(state.iterations() * Width * Height);
}
BENCHMARK(BM_LibpngDefaults)->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace image_bench
