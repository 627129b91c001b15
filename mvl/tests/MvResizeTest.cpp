// Resize: the method choice, the worked cases of each method, the failures (with the
// destination left unwritten), the cubic weight table under concurrent first use, sizes whose
// products pass 32 bits, and the comparisons: linear and area against OpenCV's resize, nearest
// and cubic against references written from their own definitions.
//
// Nearest and cubic differ from OpenCV by design: nearest takes source index
// (2 * s * x + min(s, d) - 1) / (2 * d) where OpenCV takes floor(x * s / d), and cubic maps
// destination x to source x * s / d without OpenCV's half-pixel shift.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "MvInternal.h"
#include "MvTestSupport.h"

#ifdef MVL_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace mv_resize_test {

namespace {

// A dense array with its own storage; rows may be padded.
struct Array {
    // Owns the pixels; mat describes this same buffer and holds its address. A move hands the
    // buffer over with the address still right, while a plain copy would get a new buffer and a
    // header still describing the old one, so pass an Array by reference.
    std::vector<uint8_t> bytes;
    MvMat mat;
    // cols counts pixels, not samples, and step is the distance in bytes between row starts,
    // padding included.
    int32_t rows, cols, type, step;

    // step is computed from the parameters: 38 columns of MV_8UC1 with pad 3 give 41 bytes per
    // row. The last row is padded too, so padding can be checked on every row.
    Array(int32_t r, int32_t c, int32_t t, int32_t pad = 0)
        : rows(r), cols(c), type(t), step(c * MV_ELEM_SIZE(t) + pad)
    {
        // The buffer must have its final size before the header takes its address on the next
        // line; resizing it later could move it and leave mat stale.
        bytes.assign(size_t(r) * size_t(step), 0);
        MvInitMatHeader(&mat, r, c, t, bytes.data(), step);
    }
    template <typename T> T* Row(int32_t y) { return reinterpret_cast<T*>(bytes.data() + size_t(y) * step); }
    // x counts samples, so channel k of pixel p is at p * cn + k. The copy through memcpy matters
    // because padding need not be a multiple of the sample size: 16-bit rows with pad 3 start at
    // odd addresses, where a plain typed read would be undefined.
    template <typename T> T At(int32_t y, int32_t x) const
    {
        T v;
        memcpy(&v, bytes.data() + size_t(y) * step + size_t(x) * sizeof(T), sizeof v);
        return v;
    }
    template <typename T> void Set(int32_t y, int32_t x, T v)
    {
        memcpy(bytes.data() + size_t(y) * step + size_t(x) * sizeof(T), &v, sizeof v);
    }
    // The same seed gives the same data, since the mt19937 sequence is fixed by the standard. Only
    // samples are written, so the padding keeps the zeros from the constructor. maxv limits the
    // 8-bit case alone.
    void Fill(uint32_t seed, int32_t maxv = 255)
    {
        std::mt19937 rng(seed);
        const int32_t depth = MV_MAT_DEPTH(type), n = cols * MV_MAT_CN(type);
        for (int32_t y = 0; y < rows; y++) {
            for (int32_t x = 0; x < n; x++) {
                switch (depth) {
                // The modulus is maxv + 1, so maxv itself can occur; the default 255 covers 0 to
                // 255.
                case MV_8U: Set<uint8_t>(y, x, uint8_t(rng() % uint32_t(maxv + 1))); break;
                case MV_16U: Set<uint16_t>(y, x, uint16_t(rng())); break;
                // Gives values from -500 to about 2202.7 (99999 / 37 - 500), the range that the
                // float tolerances further down are sized for.
                case MV_32F: Set<float>(y, x, float(rng() % 100000) / 37.0f - 500.0f); break;
                default:
                    // Other depths get raw random bytes. For MV_64F these can form NaN patterns,
                    // so such data has to be compared as bytes, not as numbers.
                    for (int32_t b = 0; b < MV_ELEM_SIZE1(type); b++) {
                        bytes[size_t(y) * step + size_t(x) * MV_ELEM_SIZE1(type) + b] = uint8_t(rng());
                    }
                    break;
                }
            }
        }
    }
};

// Returning by value is fine here because the local is moved or elided, which keeps the address
// stored in mat valid. Values must lie in 0 to 255; others wrap modulo 256.
Array Row8u(std::initializer_list<int> values)
{
    Array a(1, int32_t(values.size()), MV_8UC1);
    int32_t x = 0;
    for (int v : values) {
        a.Set<uint8_t>(0, x++, uint8_t(v));
    }
    return a;
}

// Widens one row to int, so that it compares with plain int lists and a failure prints numbers,
// not characters. Channels come out interleaved and padding is left out.
std::vector<int> Values8u(const Array& a, int32_t y = 0)
{
    std::vector<int> v;
    for (int32_t x = 0; x < a.cols * MV_MAT_CN(a.type); x++) {
        v.push_back(a.At<uint8_t>(y, x));
    }
    return v;
}

class MvResizeTest : public MvTest {};

// ---------------------------------------------------------------------------------------------
// Worked cases

TEST_F(MvResizeTest, NearestPicksByItsIndexFormulaAndTakesUnknownMethodsAsNearest)
{
    struct Case {
        std::vector<int> src;
        int32_t dw;
        int32_t method;
        std::vector<int> expected;
    } cases[] = {
        {{10, 20, 30, 40}, 2, 0, {10, 30}},
        {{10, 20}, 4, 0, {10, 10, 20, 20}},
        {{10, 20, 30}, 3, 0, {10, 20, 30}},
        {{10, 20, 30, 40}, 2, 7, {10, 30}},
        {{10, 20, 30, 40}, 2, -1, {10, 30}},
        // OpenCV's floor(x * 3 / 5) would give 10, 10, 20, 20, 30.
        {{10, 20, 30}, 5, 0, {10, 10, 20, 30, 30}},
    };
    // Trace of 3 to 5: (6 * x + 2) / 10 gives indices 0, 0, 1, 2, 2 and so 10, 10, 20, 30, 30. For
    // 4 to 2, (8 * x + 1) / 4 gives 0 and 2, hence 10 and 30.
    for (const Case& c : cases) {
        Array src(1, int32_t(c.src.size()), MV_8UC1), dst(1, c.dw, MV_8UC1);
        for (size_t i = 0; i < c.src.size(); i++) {
            src.Set<uint8_t>(0, int32_t(i), uint8_t(c.src[i]));
        }
        MvResize(&src.mat, &dst.mat, c.method);
        ExpectNoError();
        EXPECT_EQ(Values8u(dst), c.expected) << "method " << c.method << " to " << c.dw;
    }
}

TEST_F(MvResizeTest, LinearWorkedRows)
{
    Array a = Row8u({0, 100}), a4(1, 4, MV_8UC1);
    MvResize(&a.mat, &a4.mat, MV_RESIZE_LINEAR);
    // Linear aligns pixel centres: x maps to (x + 0.5) * 2 / 4 - 0.5, which is -0.25, 0.25, 0.75,
    // 1.25. The outer two fall outside the samples and take the edge value; the inner two give 25
    // and 75.
    EXPECT_EQ(Values8u(a4), (std::vector<int>{0, 25, 75, 100}));

    Array b = Row8u({10, 20, 30, 40}), b2(1, 2, MV_8UC1);
    MvResize(&b.mat, &b2.mat, MV_RESIZE_LINEAR);
    // The centres map to 0.5 and 2.5, midway between neighbours: (10 + 20) / 2 and (30 + 40) / 2.
    EXPECT_EQ(Values8u(b2), (std::vector<int>{15, 35}));
    ExpectNoError();

    // Halving in both directions: weights 512/1024 each way give (sum of the block + 2) >> 2.
    Array c(14, 38, MV_8UC1, 3), c2(7, 19, MV_8UC1, 1);
    c.Fill(21);
    MvResize(&c.mat, &c2.mat, MV_RESIZE_LINEAR);
    ExpectNoError();
    // A tie goes up here: a block sum of 6 (mean 1.5) gives (6 + 2) >> 2 = 2, while 5 gives 1. The
    // paddings 3 and 1 make the steps 41 and 20, so code that took the width for the step would
    // read the wrong rows.
    for (int y = 0; y < 7; y++) {
        for (int x = 0; x < 19; x++) {
            const int sum = c.At<uint8_t>(2 * y, 2 * x) + c.At<uint8_t>(2 * y, 2 * x + 1) +
                            c.At<uint8_t>(2 * y + 1, 2 * x) + c.At<uint8_t>(2 * y + 1, 2 * x + 1);
            EXPECT_EQ(c2.At<uint8_t>(y, x), (sum + 2) >> 2) << y << "," << x;
        }
    }
}

TEST_F(MvResizeTest, AreaWorkedCases)
{
    // Whole factors: 10 * 0.25 = 2.5 rounds to even; 11 * 0.25 = 2.75 gives 3.
    Array src(4, 4, MV_8UC1), dst(2, 2, MV_8UC1);
    const int blocks[4][4] = {{1, 2, 1, 2}, {3, 4, 3, 5}, {0, 0, 9, 9}, {0, 0, 9, 9}};
    for (int y = 0; y < 4; y++) {
        for (int x = 0; x < 4; x++) {
            src.Set<uint8_t>(y, x, uint8_t(blocks[y][x]));
        }
    }
    MvResize(&src.mat, &dst.mat, MV_RESIZE_AREA);
    // The block 1, 2, 3, 4 sums to 10; a result of 3 here would mean that ties are rounded up, as
    // linear does when halving.
    EXPECT_EQ(Values8u(dst, 0), (std::vector<int>{2, 3}));
    EXPECT_EQ(Values8u(dst, 1), (std::vector<int>{0, 9}));

    // General factor 1.5.
    Array row = Row8u({30, 60, 90}), out(1, 2, MV_8UC1);
    MvResize(&row.mat, &out.mat, MV_RESIZE_AREA);
    // Each output covers 1.5 source pixels: (30 + 60 * 0.5) / 1.5 = 40 and (60 * 0.5 + 90) / 1.5 =
    // 80.
    EXPECT_EQ(Values8u(out), (std::vector<int>{40, 80}));

    // Rows shrunk 3 -> 2 (scale 1.5): the middle row is split half and half.
    Array col(3, 1, MV_8UC1), col2(2, 1, MV_8UC1);
    col.Set<uint8_t>(0, 0, 30), col.Set<uint8_t>(1, 0, 60), col.Set<uint8_t>(2, 0, 90);
    MvResize(&col.mat, &col2.mat, MV_RESIZE_AREA);
    EXPECT_EQ(col2.At<uint8_t>(0, 0), 40);
    EXPECT_EQ(col2.At<uint8_t>(1, 0), 80);

    // Equal sizes reproduce the source.
    Array same(4, 4, MV_8UC1);
    MvResize(&src.mat, &same.mat, MV_RESIZE_AREA);
    // Comparing whole buffers works because both arrays are unpadded and so have the same step.
    EXPECT_EQ(same.bytes, src.bytes);
    ExpectNoError();
}

// The table is indexed by value + 256, so it serves values from -256 to 511, beyond the 8-bit
// range on both sides.
TEST_F(MvResizeTest, ByteToFloatTableHoldsIndexMinus256)
{
    for (int i = 0; i < 768; i++) {
        ASSERT_EQ(imvByteToFloatTable[i], float(i - 256)) << i;
    }
}

TEST_F(MvResizeTest, CubicWeightTableValues)
{
    // Index f stands for a distance of f / 1024 for near and 1 + f / 1024 for far. The halfway
    // values are those of the cubic convolution kernel with a = -0.75, for example near = 0.5 +
    // 0.75 / 8 = 0.59375.
    const MvCubicWeights* w = imvCubicWeightTable();
    EXPECT_EQ(w->near[0], 1.0f);
    EXPECT_EQ(w->far[0], 0.0f);
    EXPECT_EQ(w->near[512], 0.59375f);
    EXPECT_EQ(w->far[512], -0.09375f);
    EXPECT_EQ(w->near[1024], 0.0f);
    EXPECT_EQ(w->far[1024], 0.0f);
    // The bound is inclusive because the mirrored index 1024 - f reaches 1024 at f = 0, so both
    // tables need 1025 entries. The four weights must sum to 1, or flat areas would change
    // brightness.
    for (int f = 0; f <= 1024; f++) {
        const double sum = double(w->far[f]) + w->near[f] + w->near[1024 - f] + w->far[1024 - f];
        EXPECT_NEAR(sum, 1.0, 1e-6) << f;
    }
}

TEST_F(MvResizeTest, CubicEnlargingStartsOnTheSourceAndHalfwayUsesTheHalfWeights)
{
    Array src(8, 8, MV_8UC1), dst(16, 16, MV_8UC1);
    // Every row is the same, so the vertical weights, which sum to 1, leave the columns unchanged
    // and only the horizontal pass shows. Both sides exceed 4, which keeps cubic from falling back
    // to linear.
    const int row[8] = {100, 40, 200, 10, 0, 255, 70, 30};
    for (int y = 0; y < 8; y++) {
        for (int x = 0; x < 8; x++) {
            src.Set<uint8_t>(y, x, uint8_t(row[x]));
        }
    }
    MvResize(&src.mat, &dst.mat, MV_RESIZE_CUBIC);
    ExpectNoError();
    for (int y = 0; y < 16; y++) {
        EXPECT_EQ(dst.At<uint8_t>(y, 0), 100) << y;
        // Column 1 at 0.5: the tap at -1 repeats column 0.
        const float v = 100 * -0.09375f + 100 * 0.59375f + 40 * 0.59375f + 200 * -0.09375f;
        // v is -9.375 + 59.375 + 23.75 - 18.75 = 55 exactly, so the rounding of ties plays no
        // part.
        EXPECT_EQ(dst.At<uint8_t>(y, 1), int(std::nearbyint(v))) << y;
        EXPECT_EQ(dst.At<uint8_t>(y, 2), 40) << y;
    }
}

TEST_F(MvResizeTest, CubicEdgeOvershootIsClampedFor8BitAndKeptForFloat)
{
    Array s8(8, 8, MV_8UC1), d8(8, 16, MV_8UC1);
    Array sf(8, 8, MV_32FC1), df(8, 16, MV_32FC1);
    // A hard step from 0 to 255 between columns 3 and 4 makes the negative outer weights visible.
    // Destination 5 maps to 2.5 and gives 255 * -0.09375, about -23.9; destination 9 maps to 4.5
    // and gives 255 * 1.09375, about 278.9.
    for (int y = 0; y < 8; y++) {
        for (int x = 0; x < 8; x++) {
            s8.Set<uint8_t>(y, x, x < 4 ? 0 : 255);
            sf.Set<float>(y, x, x < 4 ? 0.0f : 255.0f);
        }
    }
    MvResize(&s8.mat, &d8.mat, MV_RESIZE_CUBIC);
    MvResize(&sf.mat, &df.mat, MV_RESIZE_CUBIC);
    ExpectNoError();
    // Both start at 0, so the strict checks after the loop fail if the float result has been
    // clamped or has no overshoot.
    float lo = 0, hi = 0;
    for (int x = 0; x < 16; x++) {
        lo = std::min(lo, df.At<float>(3, x));
        hi = std::max(hi, df.At<float>(3, x));
        // The float run is the reference for the 8-bit one: clamp first, then round to nearest
        // with ties to even. Destination 7, at 3.5, is such a tie: 127.5 gives 128.
        const float clamped = std::min(255.0f, std::max(0.0f, df.At<float>(3, x)));
        EXPECT_EQ(d8.At<uint8_t>(3, x), int(std::nearbyint(clamped))) << x;
    }
    EXPECT_LT(lo, 0.0f);
    EXPECT_GT(hi, 255.0f);
    EXPECT_EQ(d8.At<uint8_t>(3, 8), 255); // exactly on the source column: stays 255
}

TEST_F(MvResizeTest, MethodChoiceFallsBackToLinear)
{
    // Cubic with a side of 4 or less runs linear.
    Array src(100, 4, MV_8UC1), cubic(200, 8, MV_8UC1), linear(200, 8, MV_8UC1);
    src.Fill(3);
    MvResize(&src.mat, &cubic.mat, MV_RESIZE_CUBIC);
    MvResize(&src.mat, &linear.mat, MV_RESIZE_LINEAR);
    // Exact equality of the buffers, not closeness, is what shows that the cubic request produced
    // the linear result.
    EXPECT_EQ(cubic.bytes, linear.bytes);
    // Now the rows are the short side, so either source dimension alone is enough to trigger the
    // fallback.
    Array wide(4, 100, MV_8UC1), c2(8, 4, MV_8UC1), l2(8, 4, MV_8UC1);
    wide.Fill(4);
    MvResize(&wide.mat, &c2.mat, MV_RESIZE_CUBIC);
    MvResize(&wide.mat, &l2.mat, MV_RESIZE_LINEAR);
    EXPECT_EQ(c2.bytes, l2.bytes);

    // Area into a wider, lower destination runs linear with area-style weights: columns are
    // doubled (weights 0 and 1 only at scale 0.5), rows are 2 x 2 means.
    Array a(4, 4, MV_8UC1), b(2, 8, MV_8UC1);
    a.Fill(5);
    MvResize(&a.mat, &b.mat, MV_RESIZE_AREA);
    ExpectNoError();
    for (int y = 0; y < 2; y++) {
        for (int x = 0; x < 8; x++) {
            const int s = a.At<uint8_t>(2 * y, x / 2) + a.At<uint8_t>(2 * y + 1, x / 2);
            // The 0.5 margin accepts either rounding of a half: a sum of 7 has the mean 3.5 and
            // may come out as 3 or 4.
            EXPECT_NEAR(b.At<uint8_t>(y, x), s / 2.0, 0.5) << y << "," << x;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Failures

TEST_F(MvResizeTest, FailuresRaiseAndLeaveTheDestinationUnwritten)
{
    // The rows cover each interpolating method with a format it rejects, at whole factors (4 x 6
    // to 2 x 2) and at 1.5 (6 to 4, with five channels). The last row has equal sizes, so the type
    // check must also hold where a plain copy would otherwise do.
    struct Case {
        int32_t type, srcRows, srcCols, dstRows, dstCols, dstType, method, code;
    } cases[] = {
        {MV_MAKETYPE(MV_8S, 1), 4, 4, 2, 2, MV_MAKETYPE(MV_8S, 1), MV_RESIZE_LINEAR, MV_ERR_UNSUPPORTED_FORMAT},
        {MV_16SC1, 4, 4, 2, 2, MV_16SC1, MV_RESIZE_AREA, MV_ERR_UNSUPPORTED_FORMAT},
        {MV_32SC1, 4, 6, 2, 2, MV_32SC1, MV_RESIZE_AREA, MV_ERR_UNSUPPORTED_FORMAT},
        {MV_64FC1, 8, 8, 16, 16, MV_64FC1, MV_RESIZE_CUBIC, MV_ERR_UNSUPPORTED_FORMAT},
        {MV_MAKETYPE(MV_8U, 5), 6, 6, 4, 4, MV_MAKETYPE(MV_8U, 5), MV_RESIZE_AREA, MV_ERR_UNSUPPORTED_FORMAT},
        {MV_8UC1, 4, 4, 2, 2, MV_16SC1, MV_RESIZE_LINEAR, MV_ERR_UNMATCHED_FORMATS},
        {MV_8UC1, 4, 4, 4, 4, MV_8UC3, MV_RESIZE_LINEAR, MV_ERR_UNMATCHED_FORMATS},
    };
    for (const Case& c : cases) {
        Array src(c.srcRows, c.srcCols, c.type), dst(c.dstRows, c.dstCols, c.dstType);
        src.Fill(1);
        // A nonzero pattern also exposes a destination that was merely cleared before the error
        // was raised.
        std::fill(dst.bytes.begin(), dst.bytes.end(), uint8_t(0xA5));
        const std::vector<uint8_t> before = dst.bytes;
        MvResize(&src.mat, &dst.mat, c.method);
        ExpectRaised(c.code, std::string(), false);
        EXPECT_EQ(dst.bytes, before) << "type " << c.type << " method " << c.method;
    }
}

TEST_F(MvResizeTest, SignedDataResizesByNearestAndCopiesAtEqualSize)
{
    Array src(4, 4, MV_16SC1), dst(2, 2, MV_16SC1), same(4, 4, MV_16SC1);
    src.Fill(7);
    // Halving from 4 picks source indices 0 and 2, so this sample must land at (1, 1). A negative
    // value shows that the sign survives.
    src.Set<int16_t>(2, 2, -1234);
    MvResize(&src.mat, &dst.mat, MV_RESIZE_NEAREST);
    ExpectNoError();
    EXPECT_EQ(dst.At<int16_t>(1, 1), -1234);
    EXPECT_EQ(dst.At<int16_t>(0, 1), src.At<int16_t>(0, 2));
    // Linear rejects signed formats when the sizes differ, yet must succeed here, because equal
    // sizes are copied whatever the method.
    MvResize(&src.mat, &same.mat, MV_RESIZE_LINEAR);
    ExpectNoError();
    EXPECT_EQ(same.bytes, src.bytes);
}

TEST_F(MvResizeTest, GeneralAreaTakesThreeChannels)
{
    // A factor of 1.5 takes the general area path. Each channel is constant at 7, 17 or 27, so any
    // weighted mean within a channel returns the same value, and mixing channels would change it.
    Array src(6, 6, MV_8UC3), dst(4, 4, MV_8UC3);
    for (int y = 0; y < 6; y++) {
        for (int x = 0; x < 18; x++) {
            src.Set<uint8_t>(y, x, uint8_t(10 * (x % 3) + 7));
        }
    }
    MvResize(&src.mat, &dst.mat, MV_RESIZE_AREA);
    ExpectNoError();
    for (int y = 0; y < 4; y++) {
        for (int x = 0; x < 12; x++) {
            EXPECT_EQ(dst.At<uint8_t>(y, x), 10 * (x % 3) + 7);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Sizes and concurrency

TEST_F(MvResizeTest, CubicWeightTableIsFilledOnceUnderConcurrentFirstUse)
{
    // Both vectors have their full size before any thread starts, and each thread writes only its
    // own element, so no lock is needed.
    std::vector<const MvCubicWeights*> seen(8, nullptr);
    std::vector<float> halves(8, 0.0f);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); i++) {
        threads.emplace_back([&, i] {
            seen[i] = imvCubicWeightTable();
            // Read in the calling thread right after the call, so a pointer handed out before the
            // table is filled would show as a wrong weight.
            halves[i] = seen[i]->near[512];
        });
    }
    // The join makes the threads' writes visible to the checks below; a std::thread destroyed
    // while still joinable would also end the process.
    for (auto& t : threads) {
        t.join();
    }
    for (size_t i = 0; i < seen.size(); i++) {
        EXPECT_EQ(seen[i], seen[0]);
        EXPECT_EQ(halves[i], 0.59375f);
    }
}

TEST_F(MvResizeTest, NearestIndexProductsPast32Bits)
{
    // 2 * 40000 * 30000 does not fit 32 bits.
    Array src(1, 40000, MV_MAKETYPE(MV_16U, 1)), dst(1, 30000, MV_MAKETYPE(MV_16U, 1));
    // Each sample holds its own index, which fits 16 bits as 40000 < 65536, so a result directly
    // names the source pixel taken.
    for (int x = 0; x < 40000; x++) {
        src.Set<uint16_t>(0, x, uint16_t(x));
    }
    MvResize(&src.mat, &dst.mat, MV_RESIZE_NEAREST);
    ExpectNoError();
    // From x = 26844 on, 80000 * x exceeds the int32 maximum of 2147483647. With a stride of 997
    // the last four samples, 26919 to 29910, lie past that point.
    for (int x = 0; x < 30000; x += 997) {
        const int64_t t = (2 * int64_t(40000) * x + 30000 - 1) / (2 * int64_t(30000));
        EXPECT_EQ(dst.At<uint16_t>(0, x), t) << x;
    }
}

TEST_F(MvResizeTest, WholeFactorAreaSumsPast32Bits)
{
    // 65536 samples of 65535 sum beyond int32.
    Array src(256, 256, MV_MAKETYPE(MV_16U, 1)), dst(1, 1, MV_MAKETYPE(MV_16U, 1));
    // The sum is 65536 * 65535 = 4294901760, twice the int32 range, and the mean must still be
    // exactly 65535.
    for (int y = 0; y < 256; y++) {
        for (int x = 0; x < 256; x++) {
            src.Set<uint16_t>(y, x, 65535);
        }
    }
    MvResize(&src.mat, &dst.mat, MV_RESIZE_AREA);
    ExpectNoError();
    EXPECT_EQ(dst.At<uint16_t>(0, 0), 65535);
}

TEST_F(MvResizeTest, NearestMovesWholePixelsOfEverySize)
{
    // The first size shrinks the rows while it widens the columns, so min(s, d) differs between
    // the two axes; the second halves both.
    struct Size {
        int32_t sh, sw, dh, dw;
    } sizes[] = {{7, 9, 5, 13}, {20, 70, 10, 35}};
    for (const Size& z : sizes) {
        for (int32_t type : {MV_8UC1, MV_MAKETYPE(MV_8U, 3), MV_MAKETYPE(MV_16U, 3), MV_32FC1,
                             MV_MAKETYPE(MV_8U, 5), MV_MAKETYPE(MV_64F, 2), MV_MAKETYPE(MV_32F, 3)}) {
            Array src(z.sh, z.sw, type, 3), dst(z.dh, z.dw, type, 1);
            src.Fill(11);
            MvResize(&src.mat, &dst.mat, MV_RESIZE_NEAREST);
            ExpectNoError();
            const int32_t px = MV_ELEM_SIZE(type);
            for (int32_t y = 0; y < z.dh; y++) {
                // The same index formula as for columns, and it stays inside the source: for 7 to
                // 5 the last row gives (14 * 4 + 4) / 10 = 6.
                const int32_t sy = (2 * z.sh * y + std::min(z.sh, z.dh) - 1) / (2 * z.dh);
                for (int32_t x = 0; x < z.dw; x++) {
                    const int32_t sx = (2 * z.sw * x + std::min(z.sw, z.dw) - 1) / (2 * z.dw);
                    // Bytes are compared because the MV_64F fill can hold NaN, which is unequal to
                    // itself even when copied correctly.
                    EXPECT_EQ(memcmp(dst.bytes.data() + y * dst.step + x * px,
                                     src.bytes.data() + sy * src.step + sx * px, size_t(px)),
                              0)
                        << "type " << type << " at " << y << "," << x;
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Cubic against its definition: clamped (replicated) taps, weights of the table, double sums.

double CubicReference(const Array& s, int32_t dy, int32_t dx, int32_t c, int32_t dh, int32_t dw)
{
    // The result is a separable 4 x 4 sum, neither rounded nor clamped, so that callers can apply
    // the limits of their own depth.
    const MvCubicWeights* w = imvCubicWeightTable();
    const int32_t cn = MV_MAT_CN(s.type);
    auto taps = [&](float pos, int32_t n, int32_t* idx, double* wt) {
        const int32_t i = int32_t(std::floor(pos));
        // The fraction snaps to steps of 1/1024 and can round up to 1024. The weights are then 0,
        // 0, 1, 0, which selects sample i + 1, so i needs no correction.
        const int32_t f = int32_t(std::nearbyint((pos - float(i)) * 1024.0f));
        // The taps lie at i - 1, i, i + 1 and i + 2, at distances 1 + t, t, 1 - t and 2 - t for a
        // fraction t = f / 1024; mirroring the index covers the two on the right.
        const double ws[4] = {w->far[f], w->near[f], w->near[1024 - f], w->far[1024 - f]};
        for (int k = 0; k < 4; k++) {
            // At the borders the edge sample repeats: with n = 47 and i = 46 the indices are 45,
            // 46, 46, 46.
            idx[k] = std::clamp(i - 1 + k, 0, n - 1);
            wt[k] = ws[k];
        }
    };
    int32_t xi[4], yi[4];
    double xw[4], yw[4];
    // The scale and position are single precision on purpose of the definition: a double could
    // round to a neighbouring weight index. For 47 to 90, dx = 1 lies at about 0.5222, which gives
    // f = 535.
    taps(float(dx) * (float(s.cols) / float(dw)), s.cols, xi, xw);
    taps(float(dy) * (float(s.rows) / float(dh)), s.rows, yi, yw);
    double sum = 0;
    for (int ky = 0; ky < 4; ky++) {
        for (int kx = 0; kx < 4; kx++) {
            const int32_t e = xi[kx] * cn + c;
            const int32_t depth = MV_MAT_DEPTH(s.type);
            const double v = depth == MV_8U    ? s.At<uint8_t>(yi[ky], e)
                             : depth == MV_16U ? s.At<uint16_t>(yi[ky], e)
                                               : s.At<float>(yi[ky], e);
            sum += v * xw[kx] * yw[ky];
        }
    }
    return sum;
}

TEST_F(MvResizeTest, CubicFollowsItsDefinition)
{
    struct Case {
        int32_t type, sh, sw, dh, dw;
    } cases[] = {
        {MV_8UC1, 31, 47, 64, 90}, {MV_8UC1, 48, 64, 21, 37}, {MV_MAKETYPE(MV_8U, 3), 20, 17, 33, 9},
        {MV_32FC1, 13, 29, 40, 11}, {MV_8UC1, 9, 200, 7, 61},
        // Halvings: the inner columns step by two with one weight.
        {MV_8UC1, 40, 64, 20, 32}, {MV_32FC1, 20, 30, 10, 15}, {MV_MAKETYPE(MV_16U, 1), 12, 22, 6, 11},
    };
    // Every source side here is above 4; a smaller one would run linear and could not match the
    // cubic reference.
    for (const Case& c : cases) {
        Array src(c.sh, c.sw, c.type, 8), dst(c.dh, c.dw, c.type, 4);
        src.Fill(uint32_t(c.sw * 31 + c.dh));
        MvResize(&src.mat, &dst.mat, MV_RESIZE_CUBIC);
        ExpectNoError();
        const int32_t cn = MV_MAT_CN(c.type);
        for (int32_t y = 0; y < c.dh; y++) {
            for (int32_t x = 0; x < c.dw; x++) {
                for (int32_t k = 0; k < cn; k++) {
                    const double ref = CubicReference(src, y, x, k, c.dh, c.dw);
                    if (MV_MAT_DEPTH(c.type) == MV_8U) {
                        // Rounding to nearest accounts for 0.5 of the margin, and the other 0.01
                        // allows for float arithmetic against the double sums. The reference is
                        // clamped first because cubic can overshoot the 8-bit range.
                        EXPECT_NEAR(dst.At<uint8_t>(y, x * cn + k), std::clamp(ref, 0.0, 255.0), 0.51)
                            << c.sw << "x" << c.sh << " at " << y << "," << x;
                    } else if (MV_MAT_DEPTH(c.type) == MV_16U) {
                        // Indexing by x alone, here and in the float branch, relies on the 16-bit
                        // and float cases having one channel; a case with more would need x * cn +
                        // k as above.
                        EXPECT_NEAR(dst.At<uint16_t>(y, x), std::clamp(ref, 0.0, 65535.0), 0.51);
                    } else {
                        // The margin grows with the value, as float error does, and the added 1
                        // keeps it from vanishing near zero.
                        EXPECT_NEAR(dst.At<float>(y, x), ref, 1e-3 * (1 + std::fabs(ref)));
                    }
                }
            }
        }
    }
}

// An 8-bit halving rounds each 2 x 2 block sum s to s / 4: half up for linear (weights 1/2),
// half to even for area. Widths below, at and past whole vectors, padded rows whose padding
// stays unwritten.
TEST_F(MvResizeTest, HalvingsRoundTheirBlockSumsAtEveryWidth)
{
    for (int32_t dw : {1, 2, 7, 15, 16, 17, 31, 32, 33, 47, 63, 64, 65, 100, 376}) {
        for (int32_t dh : {1, 3}) {
            Array src(2 * dh, 2 * dw, MV_8UC1, 5);
            src.Fill(uint32_t(dw * 7 + dh));
            for (int32_t method : {MV_RESIZE_LINEAR, MV_RESIZE_AREA}) {
                Array dst(dh, dw, MV_8UC1, 3);
                // Refilled for each method, so bytes left from one run cannot pass for the output
                // of the other.
                std::fill(dst.bytes.begin(), dst.bytes.end(), uint8_t(0xEE));
                MvResize(&src.mat, &dst.mat, method);
                ExpectNoError();
                for (int32_t y = 0; y < dh; y++) {
                    for (int32_t x = 0; x < dw; x++) {
                        const int s = src.At<uint8_t>(2 * y, 2 * x) + src.At<uint8_t>(2 * y, 2 * x + 1) +
                                      src.At<uint8_t>(2 * y + 1, 2 * x) + src.At<uint8_t>(2 * y + 1, 2 * x + 1);
                        // True when s / 4 ends in .5 and its floor is even, the one case where the
                        // two roundings differ. For s = 10 linear gives 3 and area 2; for s = 14
                        // both give 4.
                        const bool evenTie = s % 4 == 2 && (s / 4) % 2 == 0;
                        const int rounded = method == MV_RESIZE_LINEAR ? (s + 2) / 4 : (s + 2) / 4 - evenTie;
                        ASSERT_EQ(dst.At<uint8_t>(y, x), rounded)
                            << "method " << method << " " << dw << "x" << dh << " at " << y << "," << x;
                    }
                    // step is in bytes and the samples are single bytes, so At can walk from the
                    // last pixel to the end of the row.
                    for (int32_t x = dw; x < dst.step; x++) {
                        ASSERT_EQ(dst.At<uint8_t>(y, x), 0xEE) << "padding written, " << dw << "x" << dh;
                    }
                }
            }
        }
    }
}

TEST_F(MvResizeTest, SixteenBitLinearKeepsTheTopOfTheRange)
{
    // Weighted means of 65535 stay 65535 (no wrap past the 16 bits) in every direction.
    Array src(9, 11, MV_MAKETYPE(MV_16U, 1)), up(20, 27, MV_MAKETYPE(MV_16U, 1)),
        down(4, 7, MV_MAKETYPE(MV_16U, 1));
    // On a flat maximum any error in the weights shows: a sum rounding up to 65536 would wrap to
    // 0, and one falling short would give 65534. The ratios are not whole, so fractional weights
    // are in use.
    for (int y = 0; y < 9; y++) {
        for (int x = 0; x < 11; x++) {
            src.Set<uint16_t>(y, x, 65535);
        }
    }
    MvResize(&src.mat, &up.mat, MV_RESIZE_LINEAR);
    MvResize(&src.mat, &down.mat, MV_RESIZE_LINEAR);
    ExpectNoError();
    for (int y = 0; y < 20; y++) {
        for (int x = 0; x < 27; x++) {
            EXPECT_EQ(up.At<uint16_t>(y, x), 65535) << y << "," << x;
        }
    }
    for (int y = 0; y < 4; y++) {
        for (int x = 0; x < 7; x++) {
            EXPECT_EQ(down.At<uint16_t>(y, x), 65535) << y << "," << x;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// OpenCV

#ifdef MVL_HAVE_OPENCV
int CvType(int32_t type)
{
    // The depth code is passed on unchanged, so this depends on the MV_ depth codes having the
    // same numbers as OpenCV's.
    return CV_MAKETYPE(MV_MAT_DEPTH(type), MV_MAT_CN(type));
}

// Largest difference between our resize and cv::resize on random data.
double MaxDiffAgainstOpenCv(int32_t type, int32_t sh, int32_t sw, int32_t dh, int32_t dw,
                            int32_t method, int cvMethod, uint32_t seed)
{
    Array src(sh, sw, type, 4), dst(dh, dw, type, 4);
    src.Fill(seed);
    MvResize(&src.mat, &dst.mat, method);
    // EXPECT is used because gtest's ASSERT macros return without a value and so cannot stand in a
    // function returning double.
    EXPECT_EQ(MvGetErrStatus(), 0);
    // The cv::Mat headers wrap our buffers without copying, so both sides read the same source
    // pixels. cdst starts empty and is allocated by cv::resize.
    cv::Mat csrc(sh, sw, CvType(type), src.bytes.data(), size_t(src.step)), cdst;
    // cv::Size takes the width first, unlike the rows-first order used here; the zero factors let
    // OpenCV derive the scales from the sizes.
    cv::resize(csrc, cdst, cv::Size(dw, dh), 0, 0, cvMethod);
    cv::Mat ours(dh, dw, CvType(type), dst.bytes.data(), size_t(dst.step));
    // NORM_INF of two matrices is the largest absolute difference over all samples of all
    // channels; padding is not counted.
    return cv::norm(ours, cdst, cv::NORM_INF);
}

struct CvCase {
    int32_t sh, sw, dh, dw;
};

TEST_F(MvResizeTest, LinearAgreesWithOpenCvWithinOne)
{
    // This setting is process-wide and outlasts the test.
    cv::setNumThreads(1);
    // Besides halvings, the sizes mix enlarging one axis with shrinking the other and include a
    // single source row, where both vertical taps must use that row.
    const CvCase cases[] = {{480, 752, 240, 376}, {96, 128, 48, 64}, {37, 53, 100, 140},
                            {100, 140, 37, 53}, {61, 77, 45, 100}, {33, 41, 99, 13},
                            {1, 30, 5, 70}, {17, 3, 5, 40}};
    for (int32_t type : {MV_8UC1, MV_8UC3, MV_MAKETYPE(MV_8U, 4), MV_MAKETYPE(MV_16U, 1)}) {
        for (const CvCase& c : cases) {
            EXPECT_LE(MaxDiffAgainstOpenCv(type, c.sh, c.sw, c.dh, c.dw, MV_RESIZE_LINEAR,
                                           cv::INTER_LINEAR, uint32_t(c.sw + type)),
                      1.0)
                << "type " << type << " " << c.sw << "x" << c.sh << " -> " << c.dw << "x" << c.dh;
        }
    }
    // Float runs apart from the integer types because its results are not rounded to whole steps,
    // so a limit of 1 would say little.
    for (const CvCase& c : cases) {
        EXPECT_LE(MaxDiffAgainstOpenCv(MV_32FC1, c.sh, c.sw, c.dh, c.dw, MV_RESIZE_LINEAR,
                                       cv::INTER_LINEAR, uint32_t(c.dw)),
                  0.05); // samples up to 2200: float rounding of the other operation order
    }
}

TEST_F(MvResizeTest, AreaAgreesWithOpenCvWithinOne)
{
    cv::setNumThreads(1);
    // Whole factors and enlarging (linear with area-style weights): within 1 for every depth.
    const CvCase exact[] = {{960, 1280, 480, 640}, {480, 752, 240, 376}, {90, 120, 30, 40},
                            {64, 64, 16, 8}, {35, 49, 7, 7}, {4, 4, 2, 8}, {20, 30, 45, 70}};
    for (int32_t type : {MV_8UC1, MV_8UC3, MV_MAKETYPE(MV_16U, 1), MV_32FC1}) {
        for (const CvCase& c : exact) {
            const double limit = MV_MAT_DEPTH(type) == MV_32F ? 0.05 : 1.0;
            EXPECT_LE(MaxDiffAgainstOpenCv(type, c.sh, c.sw, c.dh, c.dw, MV_RESIZE_AREA,
                                           cv::INTER_AREA, uint32_t(c.sh * 3 + type)),
                      limit)
                << "type " << type << " " << c.sw << "x" << c.sh << " -> " << c.dw << "x" << c.dh;
        }
    }
    // General factors: our weights come from single-precision scales, OpenCV's from double, so
    // wide samples differ by a few parts in 10^5; 8-bit results still within 1.
    const CvCase general[] = {{6, 6, 4, 4}, {97, 131, 40, 59}, {480, 640, 200, 300}};
    for (int32_t type : {MV_8UC1, MV_8UC3, MV_MAKETYPE(MV_16U, 1), MV_32FC1}) {
        for (const CvCase& c : general) {
            // The limits follow the sample range: a few parts in 10^5 of 65535 come to about 3
            // units, and of 2200 to about 0.1. Carrying the 16-bit limit over to 8 bits would hide
            // real errors.
            const double limit = MV_MAT_DEPTH(type) == MV_8U ? 1.0 : MV_MAT_DEPTH(type) == MV_16U ? 4.0 : 0.2;
            EXPECT_LE(MaxDiffAgainstOpenCv(type, c.sh, c.sw, c.dh, c.dw, MV_RESIZE_AREA,
                                           cv::INTER_AREA, uint32_t(c.sh * 3 + type)),
                      limit)
                << "type " << type << " " << c.sw << "x" << c.sh << " -> " << c.dw << "x" << c.dh;
        }
    }
}
#endif

}  // namespace

}  // namespace mv_resize_test
