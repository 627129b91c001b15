// Convert and scale: the rounding and saturation cases, the dispatch through the tables (with
// the stub step for continuous arrays), the n-dimensional and in-place routes, a randomized
// differential test of every depth pair against a plain reference written from the formulas,
// and the plain conversions against OpenCV's convertTo.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "MvInternal.h"
#include "MvTestSupport.h"

#ifdef MVL_HAVE_OPENCV
#include <opencv2/core.hpp>
#endif

namespace mv_convert_test {

namespace {

const int32_t kElemSize[7] = {1, 1, 2, 2, 4, 4, 8};

double ReadElem(const uint8_t* p, int32_t depth)
{
    switch (depth) {
    case MV_8U: return *p;
    case MV_8S: return int8_t(*p); // read as signed
    case MV_16U: { uint16_t v; memcpy(&v, p, 2); return v; }
    case MV_16S: { int16_t v; memcpy(&v, p, 2); return v; }
    case MV_32S: { int32_t v; memcpy(&v, p, 4); return v; }
    case MV_32F: { float v; memcpy(&v, p, 4); return v; }
    default: { double v; memcpy(&v, p, 8); return v; }
    }
}

void WriteElem(uint8_t* p, int32_t depth, double v)
{
    switch (depth) {
    case MV_8U: *p = uint8_t(v); break;
    case MV_8S: *p = uint8_t(int8_t(v)); break;
    case MV_16U: { uint16_t x = uint16_t(v); memcpy(p, &x, 2); break; }
    case MV_16S: { int16_t x = int16_t(v); memcpy(p, &x, 2); break; }
    case MV_32S: { int32_t x = int32_t(v); memcpy(p, &x, 4); break; }
    case MV_32F: { float x = float(v); memcpy(p, &x, 4); break; }
    default: memcpy(p, &v, 8); break;
    }
}

const double kLo[5] = {0, -128, 0, -32768, -2147483648.0};
const double kHi[5] = {255, 127, 65535, 32767, 2147483647.0};

// Nearest integer (ties to even), NaN as 0, saturated to the destination's range.
double SatRound(double v, int32_t dstDepth)
{
    if (std::isnan(v)) {
        return 0;
    }
    return std::fmin(std::fmax(std::nearbyint(v), kLo[dstDepth]), kHi[dstDepth]);
}

// The value one element of depth srcDepth becomes, by the formulas: n is the element count of
// the call (it picks the lookup-table form for 8-bit sources).
double Reference(double x, int32_t srcDepth, int32_t dstDepth, double scale, double shift, int64_t n)
{
    const bool intDst = dstDepth <= MV_32S;
    if (scale == 1.0 && shift == 0.0) {
        if (!intDst) {
            return dstDepth == MV_32F ? double(float(x)) : x;
        }
        return SatRound(x, dstDepth);
    }
    const bool eightBit = srcDepth == MV_8U || srcDepth == MV_8S;
    double v = scale * x + shift;
    if (eightBit && n >= 256 && srcDepth == MV_8U) {
        v = shift;
        for (int i = 0; i < int(x); i++) {
            v += scale;
        }
    }
    if (!intDst) {
        return dstDepth == MV_32F ? double(float(v)) : v;
    }
    const double shiftMax = 32767.99998474121;
    bool fixed = false, withShift = true;
    if (eightBit && n < 256) {
        fixed = std::fabs(scale) <= 128 && std::fabs(shift) <= shiftMax;
    } else if (srcDepth == MV_16U) {
        fixed = std::fabs(scale) <= 1 && std::fabs(shift) < 2.220446049250313e-16;
        withShift = false;
    } else if (srcDepth == MV_16S) {
        fixed = std::fabs(scale) <= 1 && std::fabs(shift) <= shiftMax;
    }
    if (fixed) {
        const int64_t fs = int64_t(std::nearbyint(scale * 32768));
        const int64_t fsh = withShift ? int64_t(std::nearbyint(shift * 32768)) : 0;
        const int64_t t = (fs * int64_t(x) + fsh + 16384) >> 15;
        return std::fmin(std::fmax(double(t), kLo[dstDepth]), kHi[dstDepth]);
    }
    return SatRound(v, dstDepth);
}

bool SameElem(const uint8_t* a, const uint8_t* b, int32_t depth)
{
    if (depth >= MV_32F && std::isnan(ReadElem(a, depth)) && std::isnan(ReadElem(b, depth))) {
        return true;
    }
    return memcmp(a, b, size_t(kElemSize[depth])) == 0;
}

// A random element of the depth: every bit pattern for the small integers, wide and narrow
// integers, and for floats halves, large values and NaN among ordinary values.
void RandomElem(std::mt19937& rng, uint8_t* p, int32_t depth)
{
    uint32_t r = rng();
    if (depth <= MV_16S) {
        memcpy(p, &r, size_t(kElemSize[depth]));
        return;
    }
    if (depth == MV_32S) {
        int32_t v = r % 4 == 0 ? int32_t(r) : int32_t(r % 140000) - 70000;
        memcpy(p, &v, 4);
        return;
    }
    double v;
    switch (rng() % 8) {
    case 0: v = double(int32_t(rng() % 1000) - 500) + 0.5; break;
    case 1: v = (rng() % 2 ? 1 : -1) * std::ldexp(double(rng() % 1000 + 1), 22 + int(rng() % 12)); break;
    case 2: v = rng() % 16 == 0 ? std::numeric_limits<double>::quiet_NaN() : 3e9; break;
    default: v = std::uniform_real_distribution<double>(-70000, 70000)(rng); break;
    }
    WriteElem(p, depth, v);
}

struct Recorded {
    int calls = 0;
    MvSize size{};
    int32_t srcstep = 0, dststep = 0, srctype = 0;
};
Recorded g_recorded;

int32_t RecordCvt(const uint8_t*, int32_t srcstep, void*, int32_t dststep, MvSize size, int32_t srctype)
{
    g_recorded.calls++;
    g_recorded.size = size;
    g_recorded.srcstep = srcstep;
    g_recorded.dststep = dststep;
    g_recorded.srctype = srctype;
    return 0;
}

MvMat Header(int32_t rows, int32_t cols, int32_t type, void* data, int32_t step = 0)
{
    MvMat m;
    MvInitMatHeader(&m, rows, cols, type, data, step ? step : cols * MV_ELEM_SIZE(type));
    return m;
}

} // namespace

class MvConvertTest : public MvTest {
protected:
    // Converts a row of values given as doubles and answers the results as doubles.
    static std::vector<double> Convert(const std::vector<double>& values, int32_t srcDepth, int32_t dstDepth,
                                       double scale, double shift, int32_t count = 0)
    {
        const int32_t n = count ? count : int32_t(values.size());
        std::vector<uint8_t> src(size_t(n) * 8), dst(size_t(n) * 8);
        for (int32_t i = 0; i < n; i++) {
            WriteElem(&src[size_t(i * kElemSize[srcDepth])], srcDepth, values[size_t(i) % values.size()]);
        }
        MvMat s = Header(1, n, MV_MAKETYPE(srcDepth, 1), src.data());
        MvMat d = Header(1, n, MV_MAKETYPE(dstDepth, 1), dst.data());
        MvConvertScale(&s, &d, scale, shift);
        ExpectNoError();
        std::vector<double> out;
        for (size_t i = 0; i < values.size(); i++) {
            out.push_back(ReadElem(&dst[i * size_t(kElemSize[dstDepth])], dstDepth));
        }
        return out;
    }
};

TEST_F(MvConvertTest, RoundingFormsAndSaturation)
{
    using V = std::vector<double>;
    const struct {
        int32_t src, dst;
        double scale, shift;
        int32_t count; // elements in the call (0: just the values)
        V in, out;
    } table[] = {
        // Fixed point rounds halves up; the lookup table (256 elements or more) to even.
        {MV_8U, MV_8U, 0.5, 0, 0, {5}, {3}},
        {MV_8U, MV_8U, 0.5, 0, 256, {5}, {2}},
        {MV_16S, MV_16S, 0.5, 0, 0, {5, -3}, {3, -1}},
        {MV_32S, MV_16S, 0.5, 0, 0, {5, -3}, {2, -2}},
        // A shift not below 2^-52 takes the double form for 16U sources.
        {MV_16U, MV_8U, 1, 0.5, 0, {1, 2}, {2, 2}},
        {MV_8U, MV_8U, 2, -10, 0, {0, 100, 200}, {0, 190, 255}},
        {MV_8U, MV_8U, 2, -10, 300, {0, 100, 200}, {0, 190, 255}},
        // Fixed-point limits are inclusive.
        {MV_8U, MV_16S, 128, 0, 0, {255}, {32640}},
        {MV_8U, MV_16S, 128, 0.5, 0, {1}, {129}},
        {MV_8U, MV_16S, 129, 0.5, 0, {2}, {258}},
        {MV_16U, MV_16U, 0.5, 0, 0, {5}, {3}},
        {MV_16U, MV_16U, 0.5, 1e-17, 0, {5}, {3}},
        {MV_16S, MV_16S, -1, 32767.99998474121, 0, {-32768}, {32767}},
        {MV_16U, MV_32S, 1, 0, 0, {65535}, {65535}},
        // Converters.
        {MV_32F, MV_8U, 1, 0, 0, {2.5, 3.5, 300.0, -7.0}, {2, 4, 255, 0}},
        {MV_16U, MV_8U, 1, 0, 0, {300}, {255}},
        {MV_8U, MV_8S, 1, 0, 0, {200}, {127}},
        {MV_16S, MV_16U, 1, 0, 0, {-5}, {0}},
        {MV_16U, MV_16S, 1, 0, 0, {40000}, {32767}},
        {MV_32S, MV_32F, 1, 0, 0, {16777217, 16777219}, {16777216.0, 16777220.0}},
        {MV_64F, MV_32S, 1, 0, 0, {-2.5, 1e12, -1e12}, {-2, 2147483647, -2147483648.0}},
        // Working values beyond 32 bits saturate rather than wrap.
        {MV_32S, MV_32S, 3, 0, 0, {1000000000}, {2147483647}},
        {MV_64F, MV_32S, 1, 5, 0, {4294967296.0}, {2147483647}},
        // Signed 8-bit sources are read as signed, in every form.
        {MV_8S, MV_8U, 1, 0, 0, {-1}, {0}},
        {MV_8S, MV_16S, 1, 0, 0, {-128, 127}, {-128, 127}},
        {MV_8S, MV_32F, 1, 0, 0, {-1}, {-1}},
        {MV_8S, MV_16S, 2, 1, 0, {-100}, {-199}},
        {MV_8S, MV_16S, 2, 1, 300, {-100}, {-199}},
        {MV_8S, MV_64F, 0.5, 0, 300, {-3}, {-1.5}},
    };
    for (const auto& row : table) {
        EXPECT_EQ(Convert(row.in, row.src, row.dst, row.scale, row.shift, row.count), row.out)
            << row.src << "->" << row.dst << " scale " << row.scale << " shift " << row.shift << " n " << row.count;
    }
}

// The converters to 32F and 64F turn 8-bit values into floats directly; the byte-to-float
// table holds the same values for either reading of a byte.
TEST_F(MvConvertTest, ByteToFloatTableMatchesTheConversion)
{
    for (int k = 0; k < 384; k++) {
        ASSERT_EQ(icvByteToFloat[k], float(k - 128)) << k;
    }
    std::vector<uint8_t> bytes(300);
    for (size_t i = 0; i < bytes.size(); i++) {
        bytes[i] = uint8_t(i);
    }
    std::vector<float> f(300);
    for (int32_t depth : {MV_8U, MV_8S}) {
        MvMat s = Header(1, 300, MV_MAKETYPE(depth, 1), bytes.data()), d = Header(1, 300, MV_32FC1, f.data());
        MvConvertScale(&s, &d, 1, 0);
        ExpectNoError();
        for (size_t i = 0; i < 256; i++) {
            const int v = depth == MV_8U ? int(bytes[i]) : int(int8_t(bytes[i]));
            ASSERT_EQ(f[i], icvByteToFloat[v + 128]) << i;
        }
    }
}

TEST_F(MvConvertTest, TablesDispatchOneRowForContinuousArrays)
{
    MvCvtFunc oldCvt;
    MvCvtScaleFunc oldScale;
    icvSetConvertKernels(MV_16S, RecordCvt, nullptr, &oldCvt, &oldScale);
    std::vector<uint8_t> a(10 * 80), b(10 * 160);
    MvMat s = Header(10, 20, MV_8UC3, a.data()), d = Header(10, 20, MV_MAKETYPE(MV_16S, 3), b.data());
    MvConvertScale(&s, &d, 1, 0);
    ExpectNoError();
    EXPECT_EQ(g_recorded.calls, 1);
    EXPECT_EQ(g_recorded.size.width, 600);
    EXPECT_EQ(g_recorded.size.height, 1);
    EXPECT_EQ(g_recorded.srcstep, MV_STUB_STEP);
    EXPECT_EQ(g_recorded.dststep, MV_STUB_STEP);
    EXPECT_EQ(g_recorded.srctype, MV_8UC3);
    s = Header(10, 20, MV_8UC3, a.data(), 80);
    MvConvertScale(&s, &d, 1, 0);
    EXPECT_EQ(g_recorded.size.width, 60);
    EXPECT_EQ(g_recorded.size.height, 10);
    EXPECT_EQ(g_recorded.srcstep, 80);
    EXPECT_EQ(g_recorded.dststep, 120);
    MvCvtFunc mine;
    MvCvtScaleFunc mineScale;
    icvSetConvertKernels(MV_16S, oldCvt, oldScale, &mine, &mineScale);
}

TEST_F(MvConvertTest, EqualTypesCopyWithoutFillingTheTables)
{
    // Every test runs in a process of its own under CTest; run alone the tables start empty.
    const bool fresh = icvConvertTablesFilled() == 0;
    uint8_t a[6] = {1, 2, 3, 4, 5, 6}, b[6] = {};
    MvMat s = Header(2, 3, MV_8UC1, a), d = Header(2, 3, MV_8UC1, b);
    MvConvertScale(&s, &d, 1, 0);
    ExpectNoError();
    EXPECT_EQ(0, memcmp(a, b, 6));
    if (fresh) {
        EXPECT_EQ(icvConvertTablesFilled(), 0);
    }
    MvMat f = Header(2, 3, MV_MAKETYPE(MV_8S, 1), b);
    MvConvertScale(&s, &f, 1, 0);
    EXPECT_EQ(icvConvertTablesFilled(), 1);
}

TEST_F(MvConvertTest, ChecksRaiseInTheirOrder)
{
    uint8_t a[64] = {}, b[64] = {};
    MvMat s = Header(2, 3, MV_8UC1, a), d = Header(3, 3, MV_MAKETYPE(MV_16U, 2), b);
    MvConvertScale(&s, &d, 1, 0);
    ExpectRaised(MV_ERR_UNMATCHED_SIZES);
    d = Header(2, 3, MV_MAKETYPE(MV_16U, 2), b);
    MvConvertScale(&s, &d, 2, 0);
    ExpectRaised(MV_ERR_UNMATCHED_FORMATS);
    // Depth 7: no destination kernel in either mode; as a source, the converter writes nothing.
    MvMat seven = Header(2, 3, MV_8UC1, b);
    seven.type = int32_t(MV_MAT_MAGIC_VAL | MV_MAT_CONT_FLAG | 7);
    seven.step = 24;
    MvConvertScale(&s, &seven, 1, 0);
    ExpectRaised(MV_ERR_UNSUPPORTED_FORMAT);
    MvConvertScale(&s, &seven, 3, 0);
    ExpectRaised(MV_ERR_UNSUPPORTED_FORMAT);
    memset(a, 0x77, sizeof a);
    MvConvertScale(&seven, &s, 1, 0);
    ExpectNoError();
    EXPECT_EQ(a[0], 0x77);
    MvConvertScale(&seven, &s, 2, 0);
    ExpectRaised(MV_ERR_UNSUPPORTED_FORMAT);
    EXPECT_EQ(a[0], 0x77);

    MvImage* image = MvCreateImage(MvSize{3, 2}, MV_DEPTH_8U, 3);
    MvSetImageCOI(image, 1);
    MvConvertScale(image, &d, 1, 0);
    ExpectRaised(MV_ERR_BAD_COI);
    MvConvertScale(nullptr, &d, 1, 0);
    ExpectRaised(MV_ERR_NULL_POINTER, "", false);
    MvReleaseImage(&image);

    const int32_t sizes[1] = {4};
    MvMatND* nd = MvCreateMatND(1, sizes, MV_32SC1);
    MvMatND* nd7 = MvCreateMatND(1, sizes, MV_64FC1);
    nd7->type = int32_t((uint32_t(nd7->type) & ~uint32_t(MV_MAT_DEPTH_MASK)) | 7);
    MvConvertScale(nd, nd7, 1, 0);
    ExpectRaised(MV_ERR_UNSUPPORTED_FORMAT);
    MvReleaseMatND(&nd7);
    MvReleaseMatND(&nd);
}

// The histogram's call: a 32S view of the bins' own storage converted into the bins.
TEST_F(MvConvertTest, NDimensionalCallOverOneStorage)
{
    const int32_t sizes[1] = {3};
    MvMatND* bins = MvCreateMatND(1, sizes, MV_32SC1);
    const int32_t counts[3] = {0, 1, 16777217};
    memcpy(bins->data.ptr, counts, sizeof counts);
    MvMatND view = *bins;
    MvConvertScale(&view, bins, 1, 0);
    ExpectNoError();
    EXPECT_EQ(0, memcmp(bins->data.ptr, counts, sizeof counts));

    MvMatND* fbins = MvCreateMatND(1, sizes, MV_32FC1);
    memcpy(fbins->data.ptr, counts, sizeof counts);
    MvMatND fview = *fbins;
    fview.type = int32_t((uint32_t(fview.type) & ~uint32_t(MV_MAT_TYPE_MASK)) | MV_32SC1);
    MvConvertScale(&fview, fbins, 1, 0);
    ExpectNoError();
    const float* f = reinterpret_cast<const float*>(fbins->data.ptr);
    EXPECT_EQ(f[0], 0.0f);
    EXPECT_EQ(f[1], 1.0f);
    EXPECT_EQ(f[2], 16777216.0f);
    MvReleaseMatND(&fbins);
    MvReleaseMatND(&bins);
}

TEST_F(MvConvertTest, InPlaceWhenElementSizesAreEqual)
{
    std::vector<int32_t> words(1000);
    for (size_t i = 0; i < words.size(); i++) {
        words[i] = int32_t(16777200 + i);
    }
    std::vector<int32_t> original = words;
    MvMat s = Header(1, 1000, MV_32SC1, words.data()), d = Header(1, 1000, MV_32FC1, words.data());
    MvConvertScale(&s, &d, 1, 0);
    ExpectNoError();
    for (size_t i = 0; i < words.size(); i++) {
        float f;
        memcpy(&f, &words[i], 4);
        ASSERT_EQ(f, float(original[i])) << i;
    }
    std::vector<uint8_t> bytes(777);
    for (size_t i = 0; i < bytes.size(); i++) {
        bytes[i] = uint8_t(i * 37);
    }
    std::vector<uint8_t> before = bytes;
    MvMat b8 = Header(1, 777, MV_8UC1, bytes.data()), s8 = Header(1, 777, MV_MAKETYPE(MV_8S, 1), bytes.data());
    MvConvertScale(&b8, &s8, 0.5, 3);
    ExpectNoError();
    for (size_t i = 0; i < bytes.size(); i++) {
        ASSERT_EQ(int8_t(bytes[i]), Reference(before[i], MV_8U, MV_8S, 0.5, 3, 777)) << i;
    }
}

// Every source and destination depth, plain and scaled, through each form of the kernels,
// continuous and strided, against the reference.
TEST_F(MvConvertTest, EveryDepthPairMatchesTheReference)
{
    std::mt19937 rng(2026);
    const double scales[] = {1, 0.5, -0.25, 2, 128, 129, 1.0 / 3, -1, 1e-3};
    const double shifts[] = {0, 0.5, -10, 32767.99998474121, 40000, 1e-17, -0.5};
    for (int iteration = 0; iteration < 6; iteration++) {
        for (int32_t sd = 0; sd < 7; sd++) {
            for (int32_t dd = 0; dd < 7; dd++) {
                const int32_t cn = 1 + int32_t(rng() % 4);
                const bool large = rng() % 2;
                const int32_t rows = large ? 4 + int32_t(rng() % 9) : 1 + int32_t(rng() % 3);
                const int32_t cols = large ? 40 + int32_t(rng() % 40) : 1 + int32_t(rng() % 20);
                const bool strided = rng() % 3 == 0;
                double scale = scales[rng() % 9], shift = shifts[rng() % 7];
                if (iteration == 0) {
                    scale = 1, shift = 0;
                } else if (iteration == 5) {
                    scale = std::uniform_real_distribution<double>(-3, 3)(rng);
                    shift = std::uniform_real_distribution<double>(-300, 300)(rng);
                }
                const int32_t sstep = cols * cn * kElemSize[sd] + (strided ? 8 : 0);
                const int32_t dstep = cols * cn * kElemSize[dd] + (strided ? 16 : 0);
                std::vector<uint8_t> src(size_t(sstep) * rows), dst(size_t(dstep) * rows, 0xEE);
                for (int32_t y = 0; y < rows; y++) {
                    for (int32_t i = 0; i < cols * cn; i++) {
                        RandomElem(rng, &src[size_t(y * sstep + i * kElemSize[sd])], sd);
                    }
                }
                MvMat s = Header(rows, cols, MV_MAKETYPE(sd, cn), src.data(), sstep);
                MvMat d = Header(rows, cols, MV_MAKETYPE(dd, cn), dst.data(), dstep);
                MvConvertScale(&s, &d, scale, shift);
                ExpectNoError();
                // Elements of the call: width times height, continuous or not.
                const int64_t n = int64_t(cols) * cn * rows;
                for (int32_t y = 0; y < rows; y++) {
                    for (int32_t i = 0; i < cols * cn; i++) {
                        const double x = ReadElem(&src[size_t(y * sstep + i * kElemSize[sd])], sd);
                        uint8_t expected[8];
                        double value = sd == dd && scale == 1 && shift == 0
                                           ? x
                                           : Reference(x, sd, dd, scale, shift, n);
                        WriteElem(expected, dd, value);
                        ASSERT_TRUE(SameElem(&dst[size_t(y * dstep + i * kElemSize[dd])], expected, dd))
                            << sd << "->" << dd << " scale " << scale << " shift " << shift << " x " << x
                            << " got " << ReadElem(&dst[size_t(y * dstep + i * kElemSize[dd])], dd)
                            << " want " << value << " n " << n;
                    }
                    for (int32_t g = cols * cn * kElemSize[dd]; g < dstep; g++) {
                        ASSERT_EQ(dst[size_t(y * dstep + g)], 0xEE) << "gap written";
                    }
                }
            }
        }
    }
}

// Bytes to floats take vector rows: every length up to a few vectors, at every start within
// a 32-byte vector, with the element after the row left as it was.
TEST_F(MvConvertTest, BytesToFloatsAtEveryLengthAndOffset)
{
    std::mt19937 rng(5);
    std::vector<uint8_t> src(300);
    for (auto& b : src) {
        b = uint8_t(rng());
    }
    for (int32_t n = 1; n <= 150; n++) {
        for (int32_t offset = 0; offset < 8; offset++) {
            std::vector<float> dst(size_t(n) + 9, -1.0f);
            MvMat s = Header(1, n, MV_8UC1, src.data() + offset, n);
            MvMat d = Header(1, n, MV_32FC1, dst.data() + offset, n * 4);
            MvConvertScale(&s, &d, 1, 0);
            ExpectNoError();
            for (int32_t i = 0; i < n + 1; i++) {
                const float want = i < n ? float(src[size_t(offset + i)]) : -1.0f;
                ASSERT_EQ(dst[size_t(offset + i)], want) << "n " << n << " offset " << offset << " at " << i;
            }
        }
    }
}

// Words to bytes take vector rows: every length up to a few vectors, at every start within a
// 32-byte vector, values on both sides of 255, the byte after the row left as it was; and the
// same conversion with the bytes written over the start of the words themselves.
TEST_F(MvConvertTest, WordsToBytesAtEveryLengthAndOffset)
{
    std::mt19937 rng(7);
    std::vector<uint16_t> src(300);
    const uint16_t edges[] = {0, 1, 254, 255, 256, 257, 32767, 32768, 65535};
    for (size_t i = 0; i < src.size(); i++) {
        src[i] = i % 4 == 0 ? edges[rng() % 9] : uint16_t(rng() % 3 == 0 ? rng() % 256 : rng());
    }
    const auto saturated = [](uint16_t v) { return uint8_t(v < 255 ? v : 255); };
    for (int32_t n = 1; n <= 150; n++) {
        for (int32_t offset = 0; offset < 8; offset++) {
            std::vector<uint8_t> dst(size_t(n) + 9, 0xEE);
            MvMat s = Header(1, n, MV_MAKETYPE(MV_16U, 1), src.data() + offset, n * 2);
            MvMat d = Header(1, n, MV_8UC1, dst.data() + offset, n);
            MvConvertScale(&s, &d, 1, 0);
            ExpectNoError();
            for (int32_t i = 0; i < n + 1; i++) {
                const uint8_t want = i < n ? saturated(src[size_t(offset + i)]) : 0xEE;
                ASSERT_EQ(dst[size_t(offset + i)], want) << "n " << n << " offset " << offset << " at " << i;
            }
        }
        std::vector<uint16_t> words(src.begin(), src.begin() + n);
        MvMat s = Header(1, n, MV_MAKETYPE(MV_16U, 1), words.data(), n * 2);
        MvMat d = Header(1, n, MV_8UC1, words.data(), n);
        MvConvertScale(&s, &d, 1, 0);
        ExpectNoError();
        const auto* bytes = reinterpret_cast<const uint8_t*>(words.data());
        for (int32_t i = 0; i < n; i++) {
            ASSERT_EQ(bytes[i], saturated(src[size_t(i)])) << "in place, n " << n << " at " << i;
        }
    }
}

#ifdef MVL_HAVE_OPENCV
// Plain conversions are defined alike: integers saturate, floats round to nearest even first.
// They differ by design for NaN (0 here) and for float values beyond the 32-bit range into 32S
// (saturated here), which are left out; scaled conversions differ by design too (OpenCV
// scales most pairs in single precision, this library in double precision, in fixed point or
// through a running-sum table), so they are compared with the reference only.
TEST_F(MvConvertTest, PlainConversionsAgreeWithOpenCV)
{
    const int cvDepths[7] = {CV_8U, CV_8S, CV_16U, CV_16S, CV_32S, CV_32F, CV_64F};
    std::mt19937 rng(99);
    for (int32_t sd = 0; sd < 7; sd++) {
        for (int32_t dd = 0; dd < 7; dd++) {
            cv::Mat src(23, 61, CV_MAKETYPE(cvDepths[sd], 2));
            for (size_t i = 0; i < src.total() * 2; i++) {
                uint8_t* p = src.data + i * size_t(kElemSize[sd]);
                RandomElem(rng, p, sd);
                const double v = ReadElem(p, sd);
                if (std::isnan(v) || std::fabs(v) > 2e9) {
                    WriteElem(p, sd, std::fmod(double(i), 1000.0) - 499.5);
                }
            }
            cv::Mat expected, got(src.rows, src.cols, CV_MAKETYPE(cvDepths[dd], 2));
            src.convertTo(expected, cvDepths[dd]);
            MvMat s = Header(src.rows, src.cols, MV_MAKETYPE(sd, 2), src.data, int32_t(src.step));
            MvMat d = Header(got.rows, got.cols, MV_MAKETYPE(dd, 2), got.data, int32_t(got.step));
            MvConvertScale(&s, &d, 1, 0);
            ExpectNoError();
            EXPECT_EQ(0, memcmp(got.data, expected.data, got.total() * got.elemSize())) << sd << "->" << dd;
        }
    }
}
#else
TEST_F(MvConvertTest, PlainConversionsAgreeWithOpenCV)
{
    GTEST_SKIP() << "OpenCV is not installed (scripts/install-deps installs it)";
}
#endif

}  // namespace mv_convert_test
