// Image handler: geometry, copies, crop, resize, the BMP and PNG loaders and the encoders.
#include <gtest/gtest.h>
#include <turbojpeg.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "MvError.h"
#include "ZIDUD.ImageHandler.hpp"

namespace image_handler_test {

namespace {

using namespace VivedOzuzoveDezezazudNs;

// Builds synthetic grey images from one position formula and checks that copying, cropping,
// scaling, encoding and decoding give back exactly the expected bytes, or nearly so for JPEG. Most
// tests make a source with MakeImage, run one operation, and flatten source and result with
// PackedPixels, so that images with different headers, footers and side padding can be compared.
// Padding is filled with a marker byte, so a routine that reads outside the pixels shows up as a
// mismatch. The refusal tests also check that a failed load leaves the target as it was. The
// threaded tests compare parallel results with serial ones.
uint8_t PixelAt(int64_t x, int64_t y) {
    // The product term makes lines differ by more than a constant shift, so swapped axes or a
    // wrong pitch change the values. The mask wraps large sums to a byte: (10, 5) gives 70 + 65 +
    // 10 = 145, while (40, 0) gives 280, stored as 24.
    return static_cast<uint8_t>((x * 7 + y * 13 + (x * y) / 5) & 0xFF);
}

// A heap image of the geometry whose pixels follow PixelAt and whose padding bytes are 0xEE.
SharedPtr<ImageHandler> MakeImage(const ImageGeometry& g) {
    SharedPtr<ImageHandler> image = MakeShared<ImageHandler>(g);
    // An empty pointer is handed back as it is, because the fill below would dereference it.
    if (!image) {
        return image;
    }
    // The whole buffer gets the marker first and the pixels are written over it, so header, footer
    // and side padding keep 0xEE. Reversing the two steps would wipe out the pattern.
    std::memset(image->UnderlyingBuffer(), 0xEE, static_cast<size_t>(image->GetLength()));
    RawView view;
    ImageHandler::GetRawView(view, *image);
    for (int64_t y = 0; y < g.lines; ++y) {
        for (int64_t x = 0; x < g.lineLength; ++x) {
            view.firstPixel[y * view.pitch + x] = PixelAt(x, y);
        }
    }
    return image;
}

SharedPtr<ImageHandler> MakeImage(int64_t width, int64_t height) {
    // No header, footer or side padding, so the buffer holds just width * height pixel bytes and
    // can be compared directly through Bytes.
    return MakeImage(ImageGeometry{width, height, 0, 0, 0, 0});
}

std::vector<uint8_t> PackedPixels(const ImageHandler& image) {
    std::vector<uint8_t> pixels(static_cast<size_t>(image.GetLineLength() * image.GetLines()));
    // Using the line length as the destination pitch leaves no gaps, and the false flag keeps the
    // first line first. The vector has to be sized before this call, as the copy writes through a
    // raw pointer.
    EXPECT_TRUE(image.CopyPixelsTo(pixels.data(), image.GetLineLength(), false));
    return pixels;
}

std::vector<uint8_t> Bytes(const BytesBuffer& buffer) {
    // Takes the full buffer length, padding included. For an image this equals PackedPixels only
    // when its layout has no header, footer or side padding.
    return std::vector<uint8_t>(buffer.UnderlyingBuffer(), buffer.UnderlyingBuffer() + buffer.GetLength());
}

SharedPtr<BytesBuffer> BufferOf(const std::vector<uint8_t>& bytes) {
    return MakeShared<BytesBuffer>(reinterpret_cast<const char*>(bytes.data()), static_cast<int32_t>(bytes.size()));
}

// Writes the low byte first and overwrites four bytes in place, so at + 3 must lie inside the
// vector. 1086 is 0x43E and is stored as 3E 04 00 00.
void PutLe32(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

// ---------------------------------------------------------------- construction and geometry

TEST(ImageHandlerGeometry, ConstructorsCheckTheSides) {
    // The six numbers are line length, lines, header, footer and the padding at the two sides. The
    // pitch is 4 + 1 + 3 = 8, and the length is 10 + 2 + 3 * 8 = 36.
    ImageHandler image(ImageGeometry{4, 3, 10, 2, 1, 3});
    ASSERT_TRUE(image.IsInstanced());
    EXPECT_TRUE(image.IsGeometryValid());
    EXPECT_TRUE(image.IsUsable());
    EXPECT_EQ(image.GetPitch(), 8);
    EXPECT_EQ(image.GetLength(), 10 + 2 + 3 * 8);

    // Covers a zero width, a zero height, a negative width, a negative header, and sides whose
    // product, 2^20 * 2^12 = 2^32, does not fit in 32 bits.
    for (const ImageGeometry& bad : {ImageGeometry{0, 3, 0, 0, 0, 0}, ImageGeometry{3, 0, 0, 0, 0, 0},
                                     ImageGeometry{-1, 3, 0, 0, 0, 0}, ImageGeometry{3, 3, -5, 0, 0, 0},
                                     ImageGeometry{1 << 20, 1 << 12, 0, 0, 0, 0}}) {
        ImageHandler dead(bad);
        EXPECT_FALSE(dead.IsInstanced()) << bad.lineLength << "x" << bad.lines;
        EXPECT_FALSE(dead.SaveBmp());
        // A handler whose construction was refused stays unusable: even a valid geometry given
        // later does not revive it.
        EXPECT_FALSE(dead.SetGeometry(ImageGeometry{2, 2, 0, 0, 0, 0}));
    }

    // Memory handed over is adopted; a borrowed one is left alone on disposal.
    auto* owned = static_cast<uint8_t*>(std::malloc(12));
    // The last argument decides ownership: 1 hands the malloc block to the image, 2 in the block
    // below merely lends the memory. The 12 bytes are exactly 4 * 3 pixels.
    ImageHandler adopted(ImageGeometry{4, 3, 0, 0, 0, 0}, owned, 1);
    EXPECT_TRUE(adopted.IsUsable());
    EXPECT_TRUE(adopted.OwnsStorage());
    uint8_t borrowed[12] = {};
    {
        // The array lives on the stack, so freeing it when this inner scope ends would corrupt the
        // heap. The scope is there to run the destructor within the test.
        ImageHandler view(ImageGeometry{4, 3, 0, 0, 0, 0}, borrowed, 2);
        EXPECT_TRUE(view.IsUsable());
        EXPECT_FALSE(view.OwnsStorage());
    }
    // Ownership passes even when the geometry is refused: the caller keeps no pointer to the
    // block, so the constructor has to release it.
    ImageHandler refused(ImageGeometry{0, 3, 0, 0, 0, 0}, static_cast<uint8_t*>(std::malloc(4)), 1);
    EXPECT_FALSE(refused.IsInstanced());  // and no leak under ASan
}

TEST(ImageHandlerGeometry, SetGeometryReserveAndShortStorage) {
    ImageHandler image(ImageGeometry{4, 4, 0, 0, 0, 0});
    // Growing in place: 8 * 8 pixels plus a header of 16 need 80 bytes, more than the 16 the image
    // began with, so the storage must be extended.
    EXPECT_TRUE(image.SetGeometry(ImageGeometry{8, 8, 16, 0, 0, 0}));
    EXPECT_EQ(image.GetLength(), 80);
    EXPECT_TRUE(image.IsUsable());
    EXPECT_TRUE(image.SetGeometry(ImageGeometry{2, 2, 0, 0, 0, 0}));
    EXPECT_EQ(image.GetLength(), 80);  // the length never shrinks here
    // A negative header is refused here just as it is in the constructor.
    EXPECT_FALSE(image.SetGeometry(ImageGeometry{2, 2, -1, 0, 0, 0}));

    EXPECT_TRUE(image.Reserve(1000));
    EXPECT_GE(image.GetCapacity(), 1000);
    // Reserving less than is already there succeeds without giving memory back, so the capacity
    // stays at 1000 or more.
    EXPECT_TRUE(image.Reserve(10));
    EXPECT_GE(image.GetCapacity(), 1000);

    // Storage shorter than the geometry: nothing is encoded or viewed.
    SharedPtr<ImageHandler> shorter = MakeImage(16, 16);
    // The one-argument Resize sets the byte length and does not scale. 255 bytes are one short of
    // the 16 * 16 pixels, the smallest shortage there can be.
    shorter->Resize(16 * 16 - 1);
    EXPECT_FALSE(shorter->IsUsable());
    for (int32_t format = 0; format <= 4; ++format) {
        EXPECT_FALSE(ImageHandler::Encode(*shorter, format, 80)) << format;
    }
    RawView view;
    ImageHandler::GetRawView(view, *shorter);
    // A view of unusable storage is emptied: the pointer is null and the line count zero, so a
    // loop over the lines does not run.
    EXPECT_EQ(view.firstPixel, nullptr);
    EXPECT_EQ(view.lines, 0);
}

// ---------------------------------------------------------------- pixel access

TEST(ImageHandlerPixels, CopyPixelsToHonoursPitchAndOrder) {
    SharedPtr<ImageHandler> image = MakeImage(ImageGeometry{3, 2, 5, 4, 2, 1});
    // The vector starts as 0xAA so that the copy has to write the gap bytes itself. With a pitch
    // of 5 and 3 pixels, two bytes after each line must come out as 0.
    std::vector<uint8_t> out(2 * 5, 0xAA);
    ASSERT_TRUE(image->CopyPixelsTo(out.data(), 5, true));
    const std::vector<uint8_t> expected = {PixelAt(0, 1), PixelAt(1, 1), PixelAt(2, 1), 0, 0,
                                           PixelAt(0, 0), PixelAt(1, 0), PixelAt(2, 0), 0, 0};
    EXPECT_EQ(out, expected);
    EXPECT_FALSE(image->CopyPixelsTo(out.data(), 2, false));  // pitch below the line length
    EXPECT_FALSE(image->CopyPixelsTo(nullptr, 3, false));

    bool allocated = false;
    // Padded lines can't be handed out as one packed run, so the call allocates a copy and sets
    // the flag. The caller then owns the copy and releases it with free, as below.
    uint8_t* packed = image->GetPackedPixels(allocated);
    ASSERT_NE(packed, nullptr);
    EXPECT_TRUE(allocated);
    EXPECT_EQ(std::vector<uint8_t>(packed, packed + 6), PackedPixels(*image));
    std::free(packed);

    SharedPtr<ImageHandler> plain = MakeImage(ImageGeometry{3, 2, 7, 0, 0, 0});
    // With a header but no side padding the lines already touch, so the result points into the
    // image itself, 7 bytes in. The flag is still true from the first call, so this also checks
    // that it gets reset. This pointer must not be freed.
    EXPECT_EQ(plain->GetPackedPixels(allocated), plain->UnderlyingBuffer() + 7);
    EXPECT_FALSE(allocated);
}

TEST(ImageHandlerPixels, CopyToAndCopyFromBetweenLayouts) {
    SharedPtr<ImageHandler> source = MakeImage(ImageGeometry{5, 4, 3, 1, 2, 2});
    // Both images are 5 x 4, but header, footer and sides differ, so a plain block copy of the
    // buffer would misplace the pixels. The copy must go line by line between two pitches.
    ImageHandler target(ImageGeometry{5, 4, 0, 9, 1, 0});
    ASSERT_TRUE(source->CopyTo(target));
    EXPECT_EQ(PackedPixels(target), PackedPixels(*source));
    ImageHandler otherSize(ImageGeometry{4, 4, 0, 0, 0, 0});
    // CopyTo does not adapt the target: 4 x 4 against 5 x 4 is refused, while CopyFrom below takes
    // over the source's geometry.
    EXPECT_FALSE(source->CopyTo(otherSize));

    ImageHandler copy(ImageGeometry{1, 1, 0, 0, 0, 0});
    // The 1 x 1 target has to grow and take on padding and pitch as well as pixels. Its pitch
    // becomes 2 + 5 + 2 = 9.
    copy.CopyFrom(*source);
    EXPECT_TRUE(copy.Equals(source.Get()));
    EXPECT_EQ(copy.GetPitch(), source->GetPitch());
    EXPECT_EQ(PackedPixels(copy), PackedPixels(*source));

    RawPtr clone = source->Clone();
    ImageHandler* cloned = clone.CastTo<ImageHandler>();
    ASSERT_NE(cloned, nullptr);
    // The clone keeps the layout, not just the pixels: its header is still 3.
    EXPECT_EQ(cloned->GetHeader(), 3);
    EXPECT_EQ(PackedPixels(*cloned), PackedPixels(*source));
}

TEST(ImageHandlerPixels, CropClipsAndKeepsTheWholeImage) {
    SharedPtr<ImageHandler> image = MakeImage(ImageGeometry{100, 100, 0, 0, 3, 5});
    // The bounds are first and last column, then first and last line, all inclusive. A range
    // covering the whole image returns the same object, so the result shares its pixels and
    // padding with the source.
    EXPECT_EQ(image->Crop(0, 99, 0, 99), image);
    EXPECT_EQ(image->Crop(-5, 500, -1, 100), image);

    // Inclusive bounds give 19 - 10 + 1 = 10 columns and 9 - 5 + 1 = 5 lines.
    SharedPtr<ImageHandler> part = image->Crop(10, 19, 5, 9);
    ASSERT_TRUE(part);
    EXPECT_EQ(part->GetLineLength(), 10);
    EXPECT_EQ(part->GetLines(), 5);
    const std::vector<uint8_t> pixels = PackedPixels(*part);
    for (int y = 0; y < 5; ++y) {
        for (int x = 0; x < 10; ++x) {
            ASSERT_EQ(pixels[y * 10 + x], PixelAt(10 + x, 5 + y)) << x << "," << y;
        }
    }
    SharedPtr<ImageHandler> corner = image->Crop(95, 200, 98, 200);
    ASSERT_TRUE(corner);
    EXPECT_EQ(corner->GetLineLength(), 5);
    EXPECT_EQ(corner->GetLines(), 2);
    // A reversed range is not swapped, and a range that starts past the last column is not moved
    // inside. Both give an empty pointer.
    EXPECT_FALSE(image->Crop(20, 10, 0, 5));
    EXPECT_FALSE(image->Crop(100, 120, 0, 5));
}

TEST(ImageHandlerPixels, CompactPacksOrSharesTheImage) {
    SharedPtr<ImageHandler> plain = MakeImage(20, 10);
    // An image that is packed already is returned as the same object unless the flag forces a
    // copy, so callers must expect to share pixels with the source.
    EXPECT_EQ(ImageHandler::Compact(plain, false), plain);
    SharedPtr<ImageHandler> forced = ImageHandler::Compact(plain, true);
    ASSERT_TRUE(forced);
    EXPECT_NE(forced, plain);
    EXPECT_TRUE(forced->Equals(plain.Get()));

    SharedPtr<ImageHandler> padded = MakeImage(ImageGeometry{20, 10, 8, 8, 1, 3});
    SharedPtr<ImageHandler> packed = ImageHandler::Compact(padded, false);
    ASSERT_TRUE(packed);
    // Header, footer and side padding are gone: 20 * 10 = 200 bytes remain, and the pitch equals
    // the line length.
    EXPECT_EQ(packed->GetLength(), 200);
    EXPECT_EQ(packed->GetPitch(), 20);
    EXPECT_EQ(Bytes(*packed), PackedPixels(*padded));
    EXPECT_FALSE(ImageHandler::Compact(SharedPtr<ImageHandler>(), false));
}

// ---------------------------------------------------------------- resize

SharedPtr<ImageHandler> GreyRow(std::initializer_list<uint8_t> values) {
    // One line without padding, so the values can be copied into the buffer in a single run and a
    // scaled result can be worked out by hand.
    SharedPtr<ImageHandler> image = MakeShared<ImageHandler>(ImageGeometry{int64_t(values.size()), 1, 0, 0, 0, 0});
    std::memcpy(image->UnderlyingBuffer(), values.begin(), values.size());
    return image;
}

TEST(ImageResize, NeverEnlargesAndGivesTheImageItselfWhenNothingShrinks) {
    SharedPtr<ImageHandler> image = MakeImage(640, 480);
    // Each target side is capped at the source side. If neither shrinks, no scaling takes place
    // and the same object comes back, whichever method was asked for.
    EXPECT_EQ(image->Resize(1000, 1000, 1), image);
    EXPECT_EQ(image->Resize(640, 480, 3), image);
    // The sides are capped separately: 320 is below 640 and applies, 1000 is above 480 and becomes
    // 480. The proportions are therefore not kept.
    SharedPtr<ImageHandler> half = image->Resize(320, 1000, 1);
    ASSERT_TRUE(half);
    EXPECT_EQ(half->GetLineLength(), 320);
    EXPECT_EQ(half->GetLines(), 480);
    EXPECT_EQ(half->GetGeometry().header, 0);
    EXPECT_FALSE(image->Resize(0, 10, 1));
    EXPECT_FALSE(image->Resize(10, -1, 1));
}

TEST(ImageResize, MethodsOnSmallImages) {
    SharedPtr<ImageHandler> row = GreyRow({10, 20, 30, 40});
    // Numbers without a method of their own, such as 7 and -3, act like 0. Halving 4 pixels this
    // way takes source columns 0 and 2, which hold 10 and 30.
    for (int32_t interpolation : {0, 7, -3}) {
        SharedPtr<ImageHandler> two = row->Resize(2, 1, interpolation);
        ASSERT_TRUE(two);
        EXPECT_EQ(Bytes(*two), (std::vector<uint8_t>{10, 30})) << interpolation;
    }
    // Linear scaling maps pixel centres: target 0 falls at (0 + 0.5) * 2 - 0.5 = 0.5, midway
    // between 10 and 20, giving 15. Target 1 falls at 2.5 and gives 35.
    SharedPtr<ImageHandler> linear = row->Resize(2, 1, 1);
    ASSERT_TRUE(linear);
    EXPECT_EQ(Bytes(*linear), (std::vector<uint8_t>{15, 35}));

    // Cubic into a 4-pixel-wide image runs linear.
    SharedPtr<ImageHandler> image = MakeImage(9, 40);
    SharedPtr<ImageHandler> cubic = image->Resize(4, 20, 2);
    SharedPtr<ImageHandler> viaLinear = image->Resize(4, 20, 1);
    ASSERT_TRUE(cubic && viaLinear);
    EXPECT_EQ(Bytes(*cubic), Bytes(*viaLinear));
}

TEST(ImageResize, AreaAveragesBlocksAndPaddedSourcesGiveTheSameResult) {
    SharedPtr<ImageHandler> plain = MakeImage(640, 480);
    // Same pixels as the plain image, but with bytes of 0xEE around them. If the scaler read
    // padding at a line edge, the two results below would differ.
    SharedPtr<ImageHandler> padded = MakeImage(ImageGeometry{640, 480, 16, 7, 3, 9});
    SharedPtr<ImageHandler> area = plain->Resize(320, 240, 3);
    ASSERT_TRUE(area);
    const std::vector<uint8_t> pixels = Bytes(*area);
    for (int y = 0; y < 240; y += 7) {
        for (int x = 0; x < 320; x += 5) {
            const int sum = PixelAt(2 * x, 2 * y) + PixelAt(2 * x + 1, 2 * y) + PixelAt(2 * x, 2 * y + 1) +
                            PixelAt(2 * x + 1, 2 * y + 1);
            // The added bit is the lowest bit of the truncated quotient, which tips ties to the
            // even side. A sum of 6 is 1.5 and gives (6 + 1 + 1) >> 2 = 2; a sum of 10 is 2.5 and
            // gives (10 + 1 + 0) >> 2 = 2.
            const int even = (sum + 1 + ((sum >> 2) & 1)) >> 2;  // sum / 4, ties to even
            ASSERT_EQ(pixels[size_t(y) * 320 + x], even) << x << "," << y;
        }
    }
    for (int32_t interpolation = 0; interpolation < 4; ++interpolation) {
        // 213 x 161 does not divide 640 x 480 evenly, so the methods have to work with fractional
        // positions and not just whole blocks.
        SharedPtr<ImageHandler> a = plain->Resize(213, 161, interpolation);
        SharedPtr<ImageHandler> b = padded->Resize(213, 161, interpolation);
        ASSERT_TRUE(a && b);
        EXPECT_EQ(Bytes(*a), Bytes(*b)) << interpolation;
    }
}

TEST(ImageResize, AFailedScalingHandsBackNoImage) {
    // An error left in the vision library's context makes it refuse to write; the resize
    // then answers empty instead of a zero-filled image.
    const int32_t mode = MvSetErrMode(MV_ERRMODE_SILENT);
    MvError(MV_ERR_NO_MEMORY, "test", "left over", __FILE__, __LINE__);
    SharedPtr<ImageHandler> image = MakeImage(64, 48);
    EXPECT_FALSE(image->Resize(32, 24, 1));
    // The error must be cleared before the last resize, which shows that the earlier refusal came
    // from the error state and not from the image or the sizes.
    MvError(MV_OK, nullptr, nullptr, nullptr, 0);
    MvSetErrMode(mode);
    EXPECT_TRUE(image->Resize(32, 24, 1));
}

TEST(ImageResize, ConcurrentResizesMatchSerialOnes) {
    SharedPtr<ImageHandler> image = MakeImage(ImageGeometry{300, 200, 0, 0, 2, 2});
    std::vector<std::vector<uint8_t>> results(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < results.size(); ++i) {
        // The index is captured by value because the loop goes on changing it while the threads
        // run. Every thread writes to its own slot of a vector that is sized beforehand, so no
        // lock is needed.
        threads.emplace_back([&, i] {
            for (int round = 0; round < 5; ++round) {
                // Eight threads over i % 4 put two threads on each interpolation method, all
                // reading the same padded source.
                SharedPtr<ImageHandler> small = image->Resize(170, 90, int32_t(i % 4));
                if (small) {
                    results[i] = Bytes(*small);
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        // Joining comes before the comparison: the slots may be read only once their writers have
        // finished.
        thread.join();
    }
    for (size_t i = 0; i < results.size(); ++i) {
        SharedPtr<ImageHandler> serial = image->Resize(170, 90, int32_t(i % 4));
        ASSERT_TRUE(serial);
        EXPECT_EQ(results[i], Bytes(*serial)) << i;
    }
}

// ---------------------------------------------------------------- BMP and raw

TEST(ImageBmp, ThreeByTwoIsByteExact) {
    SharedPtr<ImageHandler> image = MakeShared<ImageHandler>(ImageGeometry{3, 2, 0, 0, 0, 0});
    const uint8_t pixels[6] = {1, 2, 3, 4, 5, 6};
    std::memcpy(image->UnderlyingBuffer(), pixels, 6);
    SharedPtr<BytesBuffer> bmp = image->SaveBmp();
    ASSERT_TRUE(bmp);

    // 14 bytes of file header, 40 of info header and 256 palette entries of 4 bytes make 1078. Two
    // lines of 3 pixels, padded to 4, add 8. Fields not set below are expected to be 0.
    std::vector<uint8_t> expected(1086, 0);
    expected[0] = 'B';
    expected[1] = 'M';
    PutLe32(expected, 2, 1086);
    PutLe32(expected, 10, 1078);
    PutLe32(expected, 14, 40);
    PutLe32(expected, 18, 3);
    PutLe32(expected, 22, 2);
    expected[26] = 1;
    expected[28] = 8;
    for (int i = 0; i < 256; ++i) {
        // Blue, green and red of entry i all hold i, which makes the palette a grey ramp. The
        // fourth byte of each entry stays 0.
        expected[54 + 4 * i] = expected[55 + 4 * i] = expected[56 + 4 * i] = static_cast<uint8_t>(i);
    }
    const uint8_t lines[8] = {4, 5, 6, 0, 1, 2, 3, 0};  // last line first, padded to 4
    std::memcpy(expected.data() + 1078, lines, 8);
    EXPECT_EQ(Bytes(*bmp), expected);
}

TEST(ImageBmp, RoundTripsThroughLoadBmp) {
    const ImageGeometry geometries[] = {{1, 1, 0, 0, 0, 0}, {3, 2, 0, 0, 0, 0},     {4, 7, 0, 0, 0, 0},
                                        {33, 17, 0, 0, 0, 0}, {10, 6, 16, 4, 3, 1}, {640, 480, 0, 0, 0, 0}};
    for (const ImageGeometry& g : geometries) {
        SharedPtr<ImageHandler> image = MakeImage(g);
        SharedPtr<BytesBuffer> bmp = image->SaveBmp();
        ASSERT_TRUE(bmp);
        // Lines are rounded up to a multiple of 4: for 33 x 17 the stride is 36, so the file has
        // 1078 + 17 * 36 = 1690 bytes. The source's own header and padding do not count.
        EXPECT_EQ(bmp->GetLength(), 1078 + g.lines * ((g.lineLength + 3) / 4 * 4));
        ImageHandler loaded(ImageGeometry{1, 1, 0, 0, 0, 0});
        ASSERT_TRUE(loaded.LoadBmp(bmp)) << g.lineLength << "x" << g.lines;
        EXPECT_EQ(loaded.GetLineLength(), g.lineLength);
        EXPECT_EQ(loaded.GetLines(), g.lines);
        // Loading drops the BMP's line padding and any earlier layout, so the length is just the
        // pixel count.
        EXPECT_EQ(loaded.GetLength(), g.lineLength * g.lines);
        EXPECT_EQ(PackedPixels(loaded), PackedPixels(*image));
    }
}

TEST(ImageBmp, RefusesBadFilesAndKeepsTheImage) {
    SharedPtr<ImageHandler> image = MakeImage(5, 3);
    const std::vector<uint8_t> good = Bytes(*image->SaveBmp());
    struct Case {
        const char* name;
        size_t at;
        uint32_t value;  // written as 32 bits at 'at', or a truncation when at is 0
    };
    // Each patch covers 32 bits, so the two 16-bit fields are written as pairs. For the planes at
    // 26, the upper half repeats the valid 8 bits per pixel, which leaves the plane count as the
    // one wrong value.
    const Case cases[] = {
        {"4-bit pixels", 28, 4 | (0u << 16)},
        {"two planes", 26, 2 | (8u << 16)},
        {"size field off by one", 2, static_cast<uint32_t>(good.size() + 1)},
        {"lines past the end", 10, static_cast<uint32_t>(good.size() - 10)},
        {"pixel offset 0", 10, 0},
        {"top-down (negative height)", 22, static_cast<uint32_t>(-3)},
        {"zero width", 18, 0},
        {"height that overflows", 22, 0x7FFFFFFF},
        {"width and height beyond 32 bits", 18, 0x10000},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> bad = good;
        PutLe32(bad, c.at, c.value);
        // Both sides have to be huge, so this case patches the width too.
        if (c.at == 22 && c.value == 0x7FFFFFFF) {
            PutLe32(bad, 18, 0x7FFFFFFF);
        }
        // With both sides at 0x10000 the product is 2^32, which would become 0 in 32 bits and slip
        // past a size check done in that width.
        if (c.at == 18 && c.value == 0x10000) {
            PutLe32(bad, 22, 0x10000);
        }
        EXPECT_FALSE(image->LoadBmp(BufferOf(bad))) << c.name;
    }
    std::vector<uint8_t> notBm = good;
    notBm[1] = 'A';
    EXPECT_FALSE(image->LoadBmp(BufferOf(notBm)));
    std::vector<uint8_t> tooShort(good.begin(), good.begin() + 1077);
    // 1077 bytes is one short of headers plus palette. The size field is patched to agree, so the
    // refusal can't be put down to a mismatch there.
    PutLe32(tooShort, 2, 1077);
    EXPECT_FALSE(image->LoadBmp(BufferOf(tooShort)));
    EXPECT_FALSE(image->LoadBmp(SharedPtr<BytesBuffer>()));

    // One image went through all the refused loads, so a loader that changed geometry or pixels
    // before finishing its checks would be caught here.
    EXPECT_EQ(image->GetLineLength(), 5);
    EXPECT_EQ(image->GetLength(), 15);
    EXPECT_EQ(PackedPixels(*image), PackedPixels(*MakeImage(5, 3)));

    // The image's own bytes as the source.
    SharedPtr<ImageHandler> holder =
        MakeShared<ImageHandler>(ImageGeometry{static_cast<int64_t>(good.size()), 1, 0, 0, 0, 0});
    std::memcpy(holder->UnderlyingBuffer(), good.data(), good.size());
    // Source and target are the same object: the loader must not resize or overwrite its storage
    // before it has read the file. The 1102 x 1 holder becomes the 5 x 3 image.
    ASSERT_TRUE(holder->LoadBmp(holder.UpCast<BytesBuffer>()));
    EXPECT_EQ(PackedPixels(*holder), PackedPixels(*image));
}

TEST(ImageRaw, DumpsSizeAndPackedPixels) {
    SharedPtr<ImageHandler> image = MakeImage(ImageGeometry{640, 480, 32, 0, 0, 0});
    SharedPtr<BytesBuffer> raw = image->SaveRaw();
    ASSERT_TRUE(raw);
    ASSERT_EQ(raw->GetLength(), 640 * 480 + 8);
    const std::vector<uint8_t> bytes = Bytes(*raw);
    // Width and height come first as little-endian 32-bit values: 640 is 0x280, stored as 80 02,
    // and 480 is 0x1E0, stored as E0 01. The image's 32-byte header is left out.
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 8),
              (std::vector<uint8_t>{0x80, 0x02, 0, 0, 0xE0, 0x01, 0, 0}));
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 8, bytes.end()), PackedPixels(*image));
}

// ---------------------------------------------------------------- PNG

TEST(ImagePng, RoundTripsIncludingIncompressibleImages) {
    for (const ImageGeometry& g : {ImageGeometry{1, 1, 0, 0, 0, 0}, ImageGeometry{31, 9, 4, 0, 2, 3},
                                   ImageGeometry{300, 200, 0, 0, 0, 0}}) {
        SharedPtr<ImageHandler> image = MakeImage(g);
        SharedPtr<BytesBuffer> png = image->SavePng();
        ASSERT_TRUE(png);
        ImageHandler loaded(ImageGeometry{2, 2, 0, 0, 0, 0});
        ASSERT_TRUE(loaded.LoadPng(png));
        EXPECT_EQ(loaded.GetLineLength(), g.lineLength);
        EXPECT_EQ(loaded.GetLines(), g.lines);
        EXPECT_EQ(PackedPixels(loaded), PackedPixels(*image));
    }
    // Noise does not compress: the encoder grows past its prepared length.
    SharedPtr<ImageHandler> noise = MakeShared<ImageHandler>(ImageGeometry{64, 64, 0, 0, 0, 0});
    // A fixed seed makes the noise the same on each run. The top byte is taken because the low
    // bits of such a generator repeat after short periods.
    uint32_t state = 12345;
    for (int32_t i = 0; i < noise->GetLength(); ++i) {
        state = state * 1103515245u + 12345u;
        (*noise)[i] = static_cast<uint8_t>(state >> 24);
    }
    SharedPtr<BytesBuffer> png = noise->SavePng();
    ASSERT_TRUE(png);
    // PNG adds its signature, chunks and filter bytes, so data that can't be compressed ends up
    // longer than its 4096 pixels.
    EXPECT_GT(png->GetLength(), noise->GetLength());
    ImageHandler loaded(ImageGeometry{2, 2, 0, 0, 0, 0});
    ASSERT_TRUE(loaded.LoadPng(png));
    EXPECT_TRUE(loaded.Equals(noise.Get()));
}

TEST(ImagePng, RefusesBrokenAndHugeFilesAndKeepsTheImage) {
    SharedPtr<ImageHandler> image = MakeImage(40, 30);
    const std::vector<uint8_t> good = Bytes(*image->SavePng());
    ImageHandler target(ImageGeometry{3, 3, 0, 0, 0, 0});
    const std::vector<uint8_t> before = Bytes(target);

    std::vector<uint8_t> truncated(good.begin(), good.begin() + static_cast<long>(good.size() / 2));
    EXPECT_FALSE(target.LoadPng(BufferOf(truncated)));
    std::vector<uint8_t> garbage(100, 0x42);
    EXPECT_FALSE(target.LoadPng(BufferOf(garbage)));
    EXPECT_FALSE(target.LoadPng(SharedPtr<BytesBuffer>()));
    EXPECT_FALSE(target.LoadPng(MakeShared<BytesBuffer>()));

    // IHDR of 40000 x 40000 (with a fixed-up CRC): refused before any allocation.
    std::vector<uint8_t> huge = good;
    // Width and height sit at offsets 16 and 20, after the 8-byte signature and the chunk's length
    // and type. PNG numbers are big-endian, and 40000 is 0x9C40.
    for (size_t at : {size_t{16}, size_t{20}}) {
        huge[at] = 0;
        huge[at + 1] = 0;
        huge[at + 2] = 0x9C;
        huge[at + 3] = 0x40;
    }
    // The checksum covers the 4 type bytes and 13 data bytes from offset 12, and is stored right
    // behind them at 12 + 17 = 29. With a stale checksum the file would be refused as damaged, and
    // the size limit would go untested.
    uLong crc = crc32(0, huge.data() + 12, 17);
    for (int i = 0; i < 4; ++i) {
        huge[29 + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
    }
    EXPECT_FALSE(target.LoadPng(BufferOf(huge)));

    EXPECT_EQ(target.GetLineLength(), 3);
    EXPECT_EQ(Bytes(target), before);
}

// ---------------------------------------------------------------- JPEG

std::vector<uint8_t> DecodeJpeg(const BytesBuffer& jpeg, int& width, int& height) {
    // Reads the header for the size, then decodes to one grey byte per pixel with no line padding.
    // An error in either step gives an empty vector, so callers check the size. The handle is
    // destroyed on both paths.
    tjhandle handle = tjInitDecompress();
    int subsampling = 0;
    int colourspace = 0;
    std::vector<uint8_t> pixels;
    if (tjDecompressHeader3(handle, jpeg.UnderlyingBuffer(), static_cast<unsigned long>(jpeg.GetLength()), &width,
                            &height, &subsampling, &colourspace) == 0) {
        pixels.resize(static_cast<size_t>(width * height));
        if (tjDecompress2(handle, jpeg.UnderlyingBuffer(), static_cast<unsigned long>(jpeg.GetLength()),
                          pixels.data(), width, 0, height, TJPF_GRAY, 0) != 0) {
            pixels.clear();
        }
    }
    tjDestroy(handle);
    return pixels;
}

TEST(ImageJpeg, QualityBoundsAndSmallImages) {
    SharedPtr<ImageHandler> image = MakeImage(ImageGeometry{48, 32, 5, 0, 1, 2});
    // Quality runs from 1 to 100 inclusive: the values just outside are refused, not clamped, and
    // the loop below takes both ends.
    EXPECT_FALSE(image->SaveJpeg(0));
    EXPECT_FALSE(image->SaveJpeg(101));
    for (int quality : {1, 100}) {
        SharedPtr<BytesBuffer> jpeg = image->SaveJpeg(quality);
        ASSERT_TRUE(jpeg) << quality;
        int w = 0;
        int h = 0;
        EXPECT_EQ(DecodeJpeg(*jpeg, w, h).size(), 48u * 32u);
        EXPECT_EQ(w, 48);
        EXPECT_EQ(h, 32);
    }
    // A 3 x 2 image needs far more than 2 x 6 bytes: the whole stream is still returned.
    SharedPtr<ImageHandler> tiny = MakeImage(3, 2);
    SharedPtr<BytesBuffer> jpeg = tiny->SaveJpeg(90);
    ASSERT_TRUE(jpeg);
    EXPECT_GT(jpeg->GetLength(), 100);
    int w = 0;
    int h = 0;
    std::vector<uint8_t> decoded = DecodeJpeg(*jpeg, w, h);
    ASSERT_EQ(decoded.size(), 6u);
    for (size_t i = 0; i < 6; ++i) {
        // JPEG is lossy even at high quality, so the values are compared with a tolerance instead
        // of exactly.
        EXPECT_NEAR(decoded[i], PackedPixels(*tiny)[i], 8);
    }
    // Sides beyond 16 bits are refused instead of being cut.
    SharedPtr<ImageHandler> wide = MakeShared<ImageHandler>(ImageGeometry{70000, 1, 0, 0, 0, 0});
    // 70000 cut to 16 bits would be 4464, giving a file that looks valid but has the wrong width.
    EXPECT_FALSE(wide->SaveJpeg(80));
}

// ---------------------------------------------------------------- concurrency

TEST(ImageEncoders, ConcurrentEncodesMatchSerialOnes) {
    // Images of different sizes so the shared compressor is rebuilt on the way.
    std::vector<SharedPtr<ImageHandler>> images = {MakeImage(64, 48), MakeImage(200, 120), MakeImage(33, 300)};
    std::vector<std::vector<uint8_t>> jpegs;
    std::vector<std::vector<uint8_t>> tiffs;
    for (const auto& image : images) {
        // The reference files are made one after another before any thread starts, so later
        // differences come from running in parallel.
        jpegs.push_back(Bytes(*image->SaveJpeg(75)));
        tiffs.push_back(Bytes(*image->SaveTiff()));
    }
    std::vector<std::thread> threads;
    std::vector<int> mismatches(6, 0);
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round) {
                // Threads start on different images and move on each round: thread 1 takes 1, 2,
                // 0, 1 and so on. Neighbouring calls thus tend to need different sizes.
                const size_t k = static_cast<size_t>(t + round) % images.size();
                SharedPtr<BytesBuffer> jpeg = images[k]->SaveJpeg(75);
                SharedPtr<BytesBuffer> tiff = images[k]->SaveTiff();
                if (!jpeg || Bytes(*jpeg) != jpegs[k] || !tiff || Bytes(*tiff) != tiffs[k]) {
                    // Every thread counts in its own element, so the counters need no lock and are
                    // read after the joins.
                    ++mismatches[static_cast<size_t>(t)];
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(mismatches, std::vector<int>(6, 0));
}

// ---------------------------------------------------------------- TIFF

TEST(ImageTiff, RowsPerStripAndErrors) {
    // Strips hold whole rows up to about 8 KB: 81 rows of 100 are 8100 bytes, 6 rows of 1280 are
    // 7680. A row of 10000 is longer than that but still gets one row per strip, and a 4-row image
    // is capped at 4.
    EXPECT_EQ(ImageEncoders::TiffRowsPerStrip(10000, 3), 1);
    EXPECT_EQ(ImageEncoders::TiffRowsPerStrip(100, 300), 81);
    EXPECT_EQ(ImageEncoders::TiffRowsPerStrip(1280, 1024), 6);
    EXPECT_EQ(ImageEncoders::TiffRowsPerStrip(10, 4), 4);

    SharedPtr<ImageHandler> image = MakeImage(100, 300);
    SharedPtr<BytesBuffer> tiff = image->SaveTiff();
    ASSERT_TRUE(tiff);
    const std::vector<uint8_t> bytes = Bytes(*tiff);
    // The marks of a little-endian TIFF: two letters I, then 42 as a 16-bit number.
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 4), (std::vector<uint8_t>{'I', 'I', 42, 0}));
    EXPECT_GT(bytes.size(), 100u * 300u);

    // A destination too small for the strips: libtiff reports, the encode fails.
    BytesBuffer small(2000);
    bool allocated = false;
    // The image has no side padding, so this points into its own storage and there is nothing to
    // free.
    const uint8_t* pixels = image->GetPackedPixels(allocated);
    EXPECT_EQ(ImageEncoders::EncodeTiff(pixels, 100, 300, small), 0);
    // The same buffer works again after the failed call. Read as 10 x 10, the pixels take 100
    // bytes, which fit in 2000 together with the TIFF's own records.
    EXPECT_GT(ImageEncoders::EncodeTiff(pixels, 10, 10, small), 100);
}

}  // namespace

}  // namespace image_handler_test
