// Image files against independent decoders and encoders: pngcheck, tiffinfo,
// djpeg and Python's PIL (/usr/bin/python3).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "ZIDUD.ImageHandler.hpp"

namespace image_interop_test {

namespace {

using namespace VivedOzuzoveDezezazudNs;

// Writes a synthetic frame in several formats, lets outside programs decode the files, and
// compares the result with the original pixels; it also loads files made by PIL. The fixture
// creates a temporary directory and the frame before each test and removes the directory
// afterwards. Encoded bytes go to disk with WriteFile, RunCommand starts the tool, and ReadFile
// brings its output back for comparison. PNG, TIFF and BMP must match byte for byte, while JPEG
// has to stay within an error bound.
constexpr int64_t Width = 1280;
constexpr int64_t Height = 1024;

bool HaveProgram(const std::string& path) {
    // Tests that the file exists and may be executed by this user; nothing is started.
    return access(path.c_str(), X_OK) == 0;
}

// Runs a shell command; gives its exit status and standard output.
int RunCommand(const std::string& command, std::string* output = nullptr) {
    // The pipe carries standard output alone. Callers that want error messages in the report add
    // 2>&1 to the command.
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return -1;
    }
    std::string text;
    char chunk[4096];
    size_t n = 0;
    // Reads until the command closes its output. Closing the pipe earlier could end the command by
    // a broken pipe and spoil its exit status.
    while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) {
        text.append(chunk, n);
    }
    const int status = pclose(pipe);
    if (output != nullptr) {
        *output = text;
    }
    // The value from pclose is a wait status, not an exit code, and has to be unpacked. A command
    // ended by a signal gives -1, the same as one that could not be started.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<uint8_t> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that can't be opened yields an empty vector and no error, so callers compare the
    // content or check for emptiness.
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const BytesBuffer& bytes) {
    // The stream is closed when the function returns, so the bytes are flushed before a following
    // command opens the file. Binary mode keeps them unchanged.
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.UnderlyingBuffer()), bytes.GetLength());
}

SharedPtr<BytesBuffer> BufferOf(const std::vector<uint8_t>& bytes) {
    return MakeShared<BytesBuffer>(reinterpret_cast<const char*>(bytes.data()), static_cast<int32_t>(bytes.size()));
}

std::vector<uint8_t> Packed(const ImageHandler& image) {
    // Flattens the image to width * height bytes, the same layout PIL's tobytes gives for grey
    // images, so the vectors can be compared directly.
    std::vector<uint8_t> pixels(static_cast<size_t>(image.GetLineLength() * image.GetLines()));
    image.CopyPixelsTo(pixels.data(), image.GetLineLength(), false);
    return pixels;
}

// Decodes an image file with PIL into its 8-bit grey bytes ("L" mode).
constexpr const char* PilToGrey = R"(
import sys
from PIL import Image
im = Image.open(sys.argv[1])
im.load()
sys.stdout.write("%s %d %d\n" % (im.mode, im.width, im.height))
if im.format == "TIFF":
    sys.stdout.write("rows_per_strip %d strips %d\n" % (im.tag_v2[278], len(im.tag_v2[273])))
open(sys.argv[2], "wb").write(im.convert("L").tobytes())
)";

// PNGs in the forms a user may upload, and the grey each must load as
// (libpng's colour weights 6968/23434/2366 of 32768, alpha dropped).
constexpr const char* PilMakePngs = R"(
import sys, os
from PIL import Image
d = sys.argv[1]
W, H = 37, 23
def grey(r, g, b):
    return r if r == g == b else (6968 * r + 23434 * g + 2366 * b) >> 15
def rgb(x, y):
    return ((x * 7) % 256, (y * 11) % 256, (x * y) % 256)
def save(name, im, expected, **kw):
    im.save(os.path.join(d, name + ".png"), **kw)
    open(os.path.join(d, name + ".grey"), "wb").write(bytes(expected))

im = Image.new("RGBA", (W, H))
exp = []
for y in range(H):
    for x in range(W):
        r, g, b = rgb(x, y)
        im.putpixel((x, y), (r, g, b, (x * 9) % 256))
        exp.append(grey(r, g, b))
save("rgba", im, exp)

im = Image.new("RGB", (W, H))
for y in range(H):
    for x in range(W):
        im.putpixel((x, y), rgb(x, y))
save("rgb", im, exp)

palette = []
for i in range(256):
    palette += [i, 255 - i, (3 * i) % 256]
im = Image.new("P", (W, H))
im.putpalette(palette)
exp = []
for y in range(H):
    for x in range(W):
        i = (x * 5 + y) % 256
        im.putpixel((x, y), i)
        exp.append(grey(*palette[3 * i:3 * i + 3]))
save("palette", im, exp, transparency=0)

small = [0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255, 200, 200, 200, 255, 255, 255] + [10] * 30
im = Image.new("P", (W, H))
im.putpalette(small + [0] * (768 - len(small)))
exp = []
for y in range(H):
    for x in range(W):
        i = (x + 2 * y) % 16
        im.putpixel((x, y), i)
        exp.append(grey(*small[3 * i:3 * i + 3]))
save("palette4", im, exp, bits=4)

values = [(x * 1771 + y * 2999) % 65536 for y in range(H) for x in range(W)]
im = Image.frombytes("I;16", (W, H), b"".join(v.to_bytes(2, "little") for v in values))
save("grey16", im, [v >> 8 for v in values])

im = Image.new("1", (W, H))
exp = []
for y in range(H):
    for x in range(W):
        on = (x + y) % 3 == 0
        im.putpixel((x, y), 1 if on else 0)
        exp.append(255 if on else 0)
save("bilevel", im, exp)

im = Image.new("LA", (W, H))
exp = []
for y in range(H):
    for x in range(W):
        v = (x * 3 + y * 5) % 256
        im.putpixel((x, y), (v, 255 - v))
        exp.append(v)
save("greyalpha", im, exp)
)";

class ImageInterop : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/zidud-image-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        // Set only once the directory exists. If creation fails, the string stays empty and
        // TearDown has nothing to remove.
        dir_ = pattern;
        // A synthetic frame: gradients, a checkerboard and a disc, so every
        // decoder error shows up somewhere.
        image_ = MakeShared<ImageHandler>(ImageGeometry{Width, Height, 64, 0, 0, 0});
        ASSERT_TRUE(image_);
        RawView view;
        ImageHandler::GetRawView(view, *image_);
        for (int64_t y = 0; y < Height; ++y) {
            for (int64_t x = 0; x < Width; ++x) {
                // Each gradient adds at most 127, so the sum stays at 254 or below. Dividing by
                // the width before halving keeps the arithmetic in whole numbers.
                int value = static_cast<int>((x * 255) / Width / 2 + (y * 255) / Height / 2);
                if (((x / 64) + (y / 64)) % 2 == 0) {
                    // Lightens alternate 64-pixel squares and wraps past 255: in the bottom right
                    // corner 254 + 40 = 294 becomes 38. The sharp edges are harder on lossy coding
                    // than the gradients.
                    value = (value + 40) % 256;
                }
                const int64_t dx = x - 800;
                const int64_t dy = y - 400;
                // Compares squared distances, which avoids a root. The disc has radius 150 around
                // (800, 400) and overrides gradient and checkerboard.
                if (dx * dx + dy * dy < 150 * 150) {
                    value = 230;
                }
                view.firstPixel[y * view.pitch + x] = static_cast<uint8_t>(value);
            }
        }
    }

    void TearDown() override {
        // This runs even if SetUp failed, so the check keeps the removal command from being built
        // with an empty path.
        if (!dir_.empty()) {
            RunCommand("rm -rf '" + dir_ + "'");
        }
    }

    std::string Path(const std::string& name) const { return dir_ + "/" + name; }

    // PIL's decoding of a file; the first line of its report in 'info'.
    std::vector<uint8_t> PilDecode(const std::string& file, std::string& info) {
        // The unnamed stream is destroyed at the end of the statement, which closes the script
        // file before Python reads it.
        std::ofstream(Path("to_grey.py")) << PilToGrey;
        // The script sends its report to standard output and the grey bytes to a second file named
        // after the input with .L added. Keeping them apart leaves the pixel data free of text.
        const int status = RunCommand("/usr/bin/python3 '" + Path("to_grey.py") + "' '" + file + "' '" + file + ".L'", &info);
        EXPECT_EQ(status, 0) << info;
        return ReadFile(file + ".L");
    }

    void RequirePil() {
        if (!HaveProgram("/usr/bin/python3") || RunCommand("/usr/bin/python3 -c 'import PIL' 2>/dev/null") != 0) {
            GTEST_SKIP() << "/usr/bin/python3 with PIL is not installed";
        }
    }

    std::string dir_;
    SharedPtr<ImageHandler> image_;
};

TEST_F(ImageInterop, PngPassesPngcheckAndDecodesIdentically) {
    RequirePil();
    SharedPtr<BytesBuffer> png = image_->SavePng();
    ASSERT_TRUE(png);
    WriteFile(Path("frame.png"), *png);
    if (HaveProgram("/usr/bin/pngcheck")) {
        std::string report;
        EXPECT_EQ(RunCommand("pngcheck -v '" + Path("frame.png") + "' 2>&1", &report), 0) << report;
        EXPECT_NE(report.find("1280 x 1024 image, 8-bit grayscale, non-interlaced"), std::string::npos) << report;
    }
    std::string info;
    EXPECT_EQ(PilDecode(Path("frame.png"), info), Packed(*image_));
    // The mode is reported before PIL converts anything, so L shows that the file itself stores
    // 8-bit grey.
    EXPECT_EQ(info.substr(0, info.find('\n')), "L 1280 1024");
}

TEST_F(ImageInterop, TiffPassesTiffinfoAndDecodesIdentically) {
    RequirePil();
    SharedPtr<BytesBuffer> tiff = image_->SaveTiff();
    ASSERT_TRUE(tiff);
    WriteFile(Path("frame.tif"), *tiff);
    if (HaveProgram("/usr/bin/tiffinfo")) {
        std::string report;
        EXPECT_EQ(RunCommand("tiffinfo '" + Path("frame.tif") + "' 2>&1", &report), 0) << report;
        for (const char* line : {"Image Width: 1280 Image Length: 1024", "Bits/Sample: 8", "Compression Scheme: None",
                                 "Photometric Interpretation: min-is-black", "Rows/Strip: 6",
                                 "Resolution: 115, 115 pixels/inch"}) {
            EXPECT_NE(report.find(line), std::string::npos) << line << "\n" << report;
        }
    }
    std::string info;
    EXPECT_EQ(PilDecode(Path("frame.tif"), info), Packed(*image_));
    // 1024 lines at 6 per strip give 170 full strips and one of 4 lines, so 171.
    EXPECT_NE(info.find("rows_per_strip 6 strips 171"), std::string::npos) << info;

    // Strip layout of narrow and wide images.
    struct Case {
        int64_t w, h;
        const char* strips;
    };
    // Wide rows get a strip each, 3 in total. For 300 rows at 81 per strip there are 3 full strips
    // and one of 57 rows.
    for (const Case& c : {Case{10000, 3, "rows_per_strip 1 strips 3"}, Case{100, 300, "rows_per_strip 81 strips 4"}}) {
        ImageHandler other(ImageGeometry{c.w, c.h, 0, 0, 0, 0});
        for (int32_t i = 0; i < other.GetLength(); ++i) {
            // There is no padding, so the index runs over pixels alone. The cast wraps the product
            // to a byte: index 9 gives 279, stored as 23.
            other[i] = static_cast<uint8_t>(i * 31);
        }
        SharedPtr<BytesBuffer> encoded = other.SaveTiff();
        ASSERT_TRUE(encoded);
        const std::string file = Path("strips.tif");
        WriteFile(file, *encoded);
        EXPECT_EQ(PilDecode(file, info), Packed(other));
        EXPECT_NE(info.find(c.strips), std::string::npos) << info;
    }
}

TEST_F(ImageInterop, JpegDecodesWithDjpegWithinPsnrBound) {
    if (!HaveProgram("/usr/bin/djpeg")) {
        GTEST_SKIP() << "djpeg is not installed";
    }
    SharedPtr<BytesBuffer> jpeg = image_->SaveJpeg(90);
    ASSERT_TRUE(jpeg);
    WriteFile(Path("frame.jpg"), *jpeg);
    // djpeg writes a binary PGM: a short text header followed by one grey byte per pixel.
    ASSERT_EQ(RunCommand("djpeg -grayscale -pnm -outfile '" + Path("frame.pgm") + "' '" + Path("frame.jpg") + "'"), 0);
    const std::vector<uint8_t> pgm = ReadFile(Path("frame.pgm"));
    const std::string header = "P5\n1280 1024\n255\n";
    ASSERT_GT(pgm.size(), header.size());
    // The header is compared in full because its length is used to find the pixels. The size check
    // before it keeps the iterator inside the vector.
    ASSERT_EQ(std::string(pgm.begin(), pgm.begin() + static_cast<long>(header.size())), header);
    const std::vector<uint8_t> decoded(pgm.begin() + static_cast<long>(header.size()), pgm.end());
    const std::vector<uint8_t> original = Packed(*image_);
    ASSERT_EQ(decoded.size(), original.size());
    double squares = 0;
    for (size_t i = 0; i < original.size(); ++i) {
        const double d = double(decoded[i]) - double(original[i]);
        squares += d * d;
    }
    const double mse = squares / double(original.size());
    // The small floor avoids dividing by zero for identical images and gives about 138 dB in that
    // case. The bound of 35 dB allows a mean squared error of about 20.6, or roughly 4.5 grey
    // levels.
    const double psnr = 10.0 * std::log10(255.0 * 255.0 / (mse > 0 ? mse : 1e-9));
    EXPECT_GT(psnr, 35.0);
}

TEST_F(ImageInterop, BmpReadsBackInPilAndPilBmpLoads) {
    RequirePil();
    SharedPtr<BytesBuffer> bmp = image_->SaveBmp();
    ASSERT_TRUE(bmp);
    WriteFile(Path("frame.bmp"), *bmp);
    std::string info;
    EXPECT_EQ(PilDecode(Path("frame.bmp"), info), Packed(*image_));

    // PIL's own 8-bit BMP of an odd width loads through LoadBmp.
    ASSERT_EQ(RunCommand("/usr/bin/python3 -c \"from PIL import Image; im = Image.new('L', (37, 5)); "
                  "im.putdata([(7 * i) % 256 for i in range(37 * 5)]); im.save('" +
                  Path("pil.bmp") + "')\""),
              0);
    ImageHandler loaded(ImageGeometry{1, 1, 0, 0, 0, 0});
    ASSERT_TRUE(loaded.LoadBmp(BufferOf(ReadFile(Path("pil.bmp")))));
    // 37 is not a multiple of 4, so each BMP line carries 3 padding bytes. A loader that kept them
    // would shift the lines after the first.
    ASSERT_EQ(loaded.GetLineLength(), 37);
    ASSERT_EQ(loaded.GetLines(), 5);
    const std::vector<uint8_t> pixels = Packed(loaded);
    for (size_t i = 0; i < pixels.size(); ++i) {
        ASSERT_EQ(pixels[i], (7 * i) % 256) << i;
    }
}

TEST_F(ImageInterop, PilPngsLoadAsExpectedGrey) {
    RequirePil();
    std::ofstream(Path("make_pngs.py")) << PilMakePngs;
    std::string output;
    ASSERT_EQ(RunCommand("/usr/bin/python3 '" + Path("make_pngs.py") + "' '" + dir_ + "' 2>&1", &output), 0) << output;
    // Each name stands for a .png and a .grey file written by the script. Together they cover
    // colour with and without alpha, palettes, 16-bit and 1-bit grey, and grey with alpha, all of
    // which must load as 8-bit grey.
    for (const char* name : {"rgba", "rgb", "palette", "palette4", "grey16", "bilevel", "greyalpha"}) {
        const std::vector<uint8_t> file = ReadFile(Path(std::string(name) + ".png"));
        const std::vector<uint8_t> expected = ReadFile(Path(std::string(name) + ".grey"));
        ASSERT_FALSE(file.empty()) << name;
        ImageHandler loaded(ImageGeometry{2, 2, 0, 0, 0, 0});
        ASSERT_TRUE(loaded.LoadPng(BufferOf(file))) << name;
        EXPECT_EQ(loaded.GetLineLength(), 37) << name;
        EXPECT_EQ(loaded.GetLines(), 23) << name;
        const std::vector<uint8_t> pixels = Packed(loaded);
        // Equal sizes are required first, since the loop below indexes both vectors with one
        // counter.
        ASSERT_EQ(pixels.size(), expected.size()) << name;
        int worst = 0;
        for (size_t i = 0; i < pixels.size(); ++i) {
            // Keeps the largest difference instead of stopping at the first. One level is allowed
            // for rounding: colour (7, 11, 1) weighs to 308916 / 32768, about 9.43, which the
            // script cuts to 9.
            worst = std::max(worst, std::abs(int(pixels[i]) - int(expected[i])));
        }
        EXPECT_LE(worst, 1) << name;
    }
}

}  // namespace

}  // namespace image_interop_test
