// Histograms: the bin rules of the 32-bin exposure histogram, ranges, repeated calculation,
// the plane checks and release, and random planes of one to three dimensions, dense and
// sparse, 8-bit and float, against OpenCV's calcHist.
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "MvTestSupport.h"

#ifdef MVL_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace mv_histogram_test {

namespace {

// An 8-bit one-channel plane over a caller-owned buffer with a padded row step.
struct Plane {
    // The buffer is declared before the header because members are built in that order, and the
    // constructor points mat at bytes.data(). Resizing the vector later would leave the header
    // with a stale pointer.
    std::vector<uint8_t> bytes;
    MvMat mat;
    // The row step is the pixel bytes plus pad. For 8 x 8 one-byte pixels with pad 4 the step is
    // 12 and the buffer holds 96 bytes.
    Plane(int32_t rows, int32_t cols, int32_t type, int32_t pad, uint32_t seed)
        : bytes(size_t(rows) * size_t(cols * MV_ELEM_SIZE(type) + pad))
    {
        // A fixed seed gives the same bytes in every run. The padding is filled with random bytes
        // as well as the pixels.
        std::mt19937 rng(seed);
        for (auto& b : bytes) {
            b = uint8_t(rng());
        }
        MvInitMatHeader(&mat, rows, cols, type, bytes.data(), cols * MV_ELEM_SIZE(type) + pad);
    }
};

// Copies the bins out as one flat list, its length being the product of the dimension sizes, so
// sizes {16, 8} give 128 counts. The histogram must be a dense one: the cast is unchecked, and the
// bins are read as contiguous 32-bit integers.
std::vector<int32_t> DenseCounts(const MvHistogram* hist)
{
    const auto* bins = static_cast<const MvMatND*>(hist->bins);
    int64_t total = 1;
    for (int i = 0; i < bins->dims; i++) {
        total *= bins->dim[i].size;
    }
    return std::vector<int32_t>(bins->data.i, bins->data.i + total);
}

// A one-dimensional histogram of bins over the byte range 0..256.
MvHistogram* ByteRangeHist(int32_t bins)
{
    // The upper bound is exclusive, so 256 is needed to take in grey 255. With 32 bins the width
    // is 8 and 255 falls in bin 31.
    float range[2] = {0.0f, 256.0f};
    float* ranges[1] = {range};
    // Both arrays live on this stack frame while the histogram outlives it, so the callers depend
    // on creation not holding on to these pointers.
    return MvCreateHistWDataType(&bins, ranges);
}

} // namespace

class MvHistogramTest : public MvTest {};

TEST_F(MvHistogramTest, ThirtyTwoBinsOverTheByteRangeCountEightValuesEach)
{
    MvHistogram* hist = ByteRangeHist(32);
    ASSERT_NE(hist, nullptr);
    // The magic sits in the high half and two flags in the low half. 0x800 says that ranges are
    // set and 0x400 that the bins are uniform; the tests below check 0x800 with and without
    // ranges, and the pair on a non-uniform histogram.
    EXPECT_EQ(hist->type, 0x42450000 | 0x400 | 0x800);
    // A dense histogram keeps its bins header inside its own record, so bins points back into hist
    // and a bytewise copy of the record would still refer to the first one.
    EXPECT_EQ(hist->bins, &hist->mat);
    EXPECT_EQ(MvGetElemType(hist->bins), MV_32SC1);

    std::vector<uint8_t> values(256);
    for (int v = 0; v < 256; v++) {
        values[size_t(v)] = uint8_t(v);
    }
    MvMat mat;
    MvInitMatHeader(&mat, 16, 16, MV_8UC1, values.data(), 16);
    void* planes[1] = {&mat};
    MvCalcArrHist(planes, hist);
    ExpectNoError();
    // Each grey value occurs once, and 256 values over 32 bins of width 8 make 8 per bin.
    EXPECT_EQ(DenseCounts(hist), std::vector<int32_t>(32, 8));

    // A second call starts from empty bins: only grey 0 of a zero image is counted.
    std::vector<uint8_t> zeros(256, 3);
    // Every pixel is 3, and 3 / 8 lands in bin 0. If the counts of the first call were kept, bin 0
    // would hold 264 and the other bins 8.
    MvInitMatHeader(&mat, 16, 16, MV_8UC1, zeros.data(), 16);
    MvCalcArrHist(planes, hist);
    std::vector<int32_t> expected(32, 0);
    expected[0] = 256;
    EXPECT_EQ(DenseCounts(hist), expected);
    EXPECT_EQ(icvEvalExposureStep(hist->bins, 256), 0.0f)
        << "exposure step reads the bins header";

    MvReleaseHist(&hist);
    EXPECT_EQ(hist, nullptr);
}

// One value far more often than a 16-bit count holds, in one long row and across many short
// padded rows (whose padding is not counted): the counts come out whole.
TEST_F(MvHistogramTest, CountsOfOneValuePastSixteenBits)
{
    MvHistogram* hist = ByteRangeHist(256);
    ASSERT_NE(hist, nullptr);
    // Value 9 occurs 300006 times in the first case and 701 * 522 = 365922 times in the second,
    // both well past 65535.
    struct Case {
        int32_t rows, cols, pad;
    } cases[] = {{1, 300007, 0}, {701, 523, 3}};
    for (const Case& c : cases) {
        const int32_t step = c.cols + c.pad;
        // The padding gets the value 9 too. Were it counted, the second case would show 701 * 3 =
        // 2103 extra in bin 9.
        std::vector<uint8_t> bytes(size_t(c.rows) * size_t(step), 9);
        for (int32_t y = 0; y < c.rows; y++) {
            // The marker is the first pixel of its row, so bin 200 must equal the row count. A
            // walk with a wrong row step would miss some of them.
            bytes[size_t(y) * size_t(step)] = 200; // one other value per row
        }
        MvMat mat;
        MvInitMatHeader(&mat, c.rows, c.cols, MV_8UC1, bytes.data(), step);
        void* planes[1] = {&mat};
        // The same histogram serves both cases, so the second comparison also fails if counts of
        // the first are carried over.
        MvCalcArrHist(planes, hist);
        ExpectNoError();
        std::vector<int32_t> expected(256, 0);
        expected[200] = c.rows;
        expected[9] = c.rows * (c.cols - 1);
        EXPECT_EQ(DenseCounts(hist), expected) << c.rows << " x " << c.cols;
    }
    MvReleaseHist(&hist);
}

TEST_F(MvHistogramTest, RangesDecideWhichValuesAreCounted)
{
    std::vector<uint8_t> values(256);
    for (int v = 0; v < 256; v++) {
        values[size_t(v)] = uint8_t(v);
    }
    MvMat mat;
    // The plane is a single row, so a step of 0 is enough: there is no next row to reach.
    MvInitMatHeader(&mat, 1, 256, MV_8UC1, values.data(), 0);
    void* planes[1] = {&mat};

    // Bin width is (hi - lo) / bins. For 16 bins over 64..192 it is 8, so 64 goes to bin 0 and 191
    // to bin 15. Four bins over 0..1024 are 256 wide, which fills the first and leaves three
    // empty; perBin is -1 there because no single count fits all bins.
    const struct {
        int32_t bins;
        float lo, hi;
        bool withRanges;
        int32_t perBin;
        int32_t counted;
    } table[] = {
        {32, 0.0f, 128.0f, true, 4, 128},   // 128..255 are out
        {32, 0.0f, 0.0f, false, 8, 256},    // no ranges: 0..256
        {16, 64.0f, 192.0f, true, 8, 128},  // below 64 and from 192 are out
        {256, 0.0f, 256.0f, true, 1, 256},
        {4, 0.0f, 1024.0f, true, -1, 256},  // everything in bin 0
    };
    for (const auto& row : table) {
        float range[2] = {row.lo, row.hi};
        float* ranges[1] = {range};
        int32_t bins = row.bins;
        MvHistogram* hist = MvCreateHistWDataType(&bins, row.withRanges ? ranges : nullptr);
        ASSERT_NE(hist, nullptr);
        EXPECT_EQ((hist->type & 0x800) != 0, row.withRanges);
        MvCalcArrHist(planes, hist);
        ExpectNoError();
        std::vector<int32_t> counts = DenseCounts(hist);
        int64_t sum = 0;
        for (int32_t c : counts) {
            sum += c;
            if (row.perBin > 0) {
                EXPECT_EQ(c, row.perBin) << row.bins << " bins [" << row.lo << ", " << row.hi << ")";
            }
        }
        // The sum shows that values outside the range are dropped. If they were clamped into an
        // end bin, the total would be 256 in every row of the table.
        EXPECT_EQ(sum, row.counted);
        MvReleaseHist(&hist);
    }
}

TEST_F(MvHistogramTest, NonUniformEdgesPickTheirInterval)
{
    int32_t size = 4;
    // The histogram is made without ranges and with the uniform argument 0; the edges come in the
    // separate call below. Four bins need five edges.
    MvHistogram* hist = MvCreateHist(1, &size, MV_HIST_ARRAY, nullptr, 0);
    ASSERT_NE(hist, nullptr);
    // The edge 20.5 lies between two integers, so the bin from 20 holds grey 20 alone and 21 opens
    // the next one. Values 0 to 9 are below the first edge and are not counted, which leaves 246
    // of the 256.
    float edges[5] = {10.0f, 20.0f, 20.5f, 100.0f, 300.0f};
    float* ranges[1] = {edges};
    MvSetHistBinRanges(hist, ranges, 0);
    // Both flag bits are masked: ranges are now set, and the uniform bit must be clear.
    EXPECT_EQ(hist->type & 0xC00, 0x800);
    std::vector<uint8_t> values(256);
    for (int v = 0; v < 256; v++) {
        values[size_t(v)] = uint8_t(v);
    }
    MvMat mat;
    MvInitMatHeader(&mat, 2, 128, MV_8UC1, values.data(), 128);
    void* planes[1] = {&mat};
    MvCalcArrHist(planes, hist);
    ExpectNoError();
    // 10..19, 20, 21..99, 100..255 (the last edge taken as 256)
    EXPECT_EQ(DenseCounts(hist), (std::vector<int32_t>{10, 1, 79, 156}));
    MvReleaseHist(&hist);
}

TEST_F(MvHistogramTest, BadPlanesAndHeadersAreRaised)
{
    int32_t bins = 32;
    MvHistogram* hist = MvCreateHistWDataType(&bins, nullptr);
    ASSERT_NE(hist, nullptr);
    // Planes a and b differ in step alone, 8 against 12. Plane c differs from a in width and so in
    // step too, yet the size message is expected, which means that sizes are compared before
    // steps.
    Plane a(8, 8, MV_8UC1, 0, 1), b(8, 8, MV_8UC1, 4, 2), c(8, 9, MV_8UC1, 0, 3);
    Plane rgb(8, 8, MV_8UC3, 0, 4), u16(8, 8, MV_MAKETYPE(MV_16U, 1), 0, 5);
    Plane s8(8, 8, MV_MAKETYPE(MV_8S, 1), 0, 6);

    // No ranges are set on this histogram. That is accepted for 8-bit unsigned planes, where
    // 0..256 is assumed, but a 16-bit plane has no such default and raises the ranges error.
    const struct {
        void* plane;
        int32_t code;
        const char* message;
    } single[] = {
        {&rgb.mat, -15, "Only 1-channel arrays are allowed here"},
        {&u16.mat, -5, "histogram ranges must be set (via MvSetHistBinRanges) before calling the function"},
        {&s8.mat, -210, "Unsupported array type"},
    };
    for (const auto& row : single) {
        void* planes[1] = {row.plane};
        MvCalcArrHist(planes, hist);
        ExpectRaised(row.code, row.message);
    }

    int32_t sizes[2] = {4, 4};
    MvHistogram* hist2 = MvCreateHist(2, sizes, MV_HIST_ARRAY, nullptr, 1);
    ASSERT_NE(hist2, nullptr);
    const struct {
        void* second;
        int32_t code;
        const char* message;
    } pairs[] = {
        {&b.mat, -209, "Not all the planes have equal steps"},
        {&c.mat, -209, "Not all the planes have equal sizes"},
        {&s8.mat, -205, "Not all the planes have equal types"},
    };
    for (const auto& row : pairs) {
        void* planes[2] = {&a.mat, row.second};
        MvCalcArrHist(planes, hist2);
        ExpectRaised(row.code, row.message);
    }
    MvReleaseHist(&hist2);

    void* planes[1] = {&a.mat};
    MvCalcArrHist(planes, nullptr);
    ExpectRaised(-5, "Bad histogram pointer");

    // A broken magic is refused by release, which leaves the handle set.
    MvHistogram* broken = hist;
    hist->type = 0x12340000;
    // Release gets a second handle to the same record, so hist still reaches it whatever happens
    // to broken.
    MvReleaseHist(&broken);
    ExpectRaised(-5, "Invalid histogram header");
    EXPECT_EQ(broken, hist);
    // The magic has to be put back before the real release, which would otherwise be refused again
    // and leave the record allocated.
    hist->type = 0x42450000;
    MvReleaseHist(&hist);

    // A failed creation gives back what it took, though the record never got its bins.
    int32_t noBins = 0;
    EXPECT_EQ(MvCreateHistWDataType(&noBins, nullptr), nullptr);
    EXPECT_EQ(MvGetErrStatus(), -201);
    ClearStatus();

    float* nullRange[1] = {nullptr};
    // Here the ranges array itself is present and its one element is null. That is an error,
    // unlike a null array, which means no ranges.
    EXPECT_EQ(MvCreateHistWDataType(&bins, nullRange), nullptr);
    EXPECT_EQ(MvGetErrStatus(), -27);
    EXPECT_STREQ(MvGetErrorContext()->message, "One of <ranges> elements is NULL");
    ClearStatus();
}

TEST_F(MvHistogramTest, ImagesWithRegionOfInterestAndPlanarFloatsWithNaN)
{
    MvImage* image = MvCreateImage({40, 30}, MV_DEPTH_8U, 1);
    // The area that becomes the region of interest is black and everything around it is 255. With
    // two bins of width 128 a pixel read from outside the region would show up in bin 1.
    for (int y = 0; y < 30; y++) {
        for (int x = 0; x < image->widthStep; x++) {
            image->imageData[y * image->widthStep + x] = char(y < 10 || x >= 20 ? 255 : 0);
        }
    }
    MvSetImageROI(image, {0, 10, 20, 20});
    int32_t bins = 2;
    MvHistogram* hist = MvCreateHistWDataType(&bins, nullptr);
    void* planes[1] = {image};
    MvCalcArrHist(planes, hist);
    ExpectNoError();
    // The region is 20 x 20, so 400 black pixels go to bin 0.
    EXPECT_EQ(DenseCounts(hist), (std::vector<int32_t>{400, 0}));
    MvReleaseHist(&hist);
    MvReleaseImage(&image);

    // A NaN sample has no bin.
    float values[6] = {0.0f, 0.5f, 0.99f, std::numeric_limits<float>::quiet_NaN(), -0.01f, 1.0f};
    MvMat mat;
    MvInitMatHeader(&mat, 1, 6, MV_32FC1, values, 0);
    float range[2] = {0.0f, 1.0f};
    float* ranges[1] = {range};
    MvHistogram* f = MvCreateHistWDataType(&bins, ranges);
    planes[0] = &mat;
    MvCalcArrHist(planes, f);
    ExpectNoError();
    // The bins are [0, 0.5) and [0.5, 1). 0.0 goes to the first, 0.5 and 0.99 to the second; -0.01
    // is below the range and 1.0 sits on the exclusive upper bound.
    EXPECT_EQ(DenseCounts(f), (std::vector<int32_t>{1, 2}));
    MvReleaseHist(&f);
}

#ifdef MVL_HAVE_OPENCV

namespace {

// Per-dimension bin counts and ranges of one comparison with calcHist.
struct HistCase {
    // Only the first dims entries of sizes and ranges are used. When uniform is false the ranges
    // are ignored too, and the shared edge table in the test applies.
    int dims;
    int sizes[3];
    float ranges[3][2];
    bool uniform;
    bool sparse;
    int32_t depth;
};

// Float samples are multiples of 1/64 so that bin boundaries are exact for both sides.
cv::Mat RandomPlane(int rows, int cols, int32_t depth, uint32_t seed)
{
    std::mt19937 rng(seed);
    if (depth == MV_8U) {
        cv::Mat m(rows, cols, CV_8UC1);
        for (int y = 0; y < rows; y++) {
            for (int x = 0; x < cols; x++) {
                m.at<uint8_t>(y, x) = uint8_t(rng());
            }
        }
        return m;
    }
    cv::Mat m(rows, cols, CV_32FC1);
    for (int y = 0; y < rows; y++) {
        for (int x = 0; x < cols; x++) {
            // The remainder is cast to int before 100 is subtracted, as an unsigned value would
            // wrap. Samples run from -100 / 64 = -1.5625 to 1299 / 64 = 20.296875, just past both
            // ends of the float ranges used below.
            m.at<float>(y, x) = float(int(rng() % 1400) - 100) / 64.0f;
        }
    }
    return m;
}

} // namespace

TEST_F(MvHistogramTest, RandomPlanesGiveCalcHistBins)
{
    // Non-uniform cases use the same edges on both sides: two bins per dimension.
    const HistCase table[] = {
        {1, {32}, {{0, 256}}, true, false, MV_8U},
        {1, {10}, {{0, 160}}, true, false, MV_8U},
        {1, {64}, {{32, 160}}, true, false, MV_8U},
        {1, {256}, {{0, 256}}, true, true, MV_8U},
        {2, {16, 8}, {{0, 256}, {64, 192}}, true, false, MV_8U},
        {3, {8, 4, 2}, {{0, 256}, {0, 128}, {128, 256}}, true, false, MV_8U},
        {3, {8, 8, 8}, {{0, 256}, {0, 256}, {0, 256}}, true, true, MV_8U},
        {1, {20}, {{0, 20}}, true, false, MV_32F},
        {2, {10, 5}, {{-1, 9}, {0, 20}}, true, false, MV_32F},
        {2, {10, 5}, {{-1, 9}, {0, 20}}, true, true, MV_32F},
        {2, {2, 2}, {{0, 0}, {0, 0}}, false, false, MV_8U},
        {2, {2, 2}, {{0, 0}, {0, 0}}, false, false, MV_32F},
    };
    // There are two rows of edges, so a non-uniform case can have at most two dimensions.
    const float edges[2][3] = {{10.0f, 100.5f, 200.0f}, {0.0f, 3.0f, 300.0f}};
    uint32_t seed = 1;
    for (const auto& tc : table) {
        SCOPED_TRACE(testing::Message() << tc.dims << " dims, sparse " << tc.sparse << ", depth "
                                        << tc.depth << ", uniform " << tc.uniform);
        const int rows = 97, cols = 131;
        std::vector<cv::Mat> planes;
        std::vector<MvMat> headers(size_t(tc.dims));
        std::vector<void*> arrs;
        for (int i = 0; i < tc.dims; i++) {
            // A view with padded rows, so the strided path runs too.
            cv::Mat big = RandomPlane(rows, cols + 3, tc.depth, seed++);
            // The view shares the reference-counted buffer of big, so the pixels stay alive in
            // planes after big goes out of scope.
            planes.push_back(big.colRange(0, cols));
            cv::Mat& p = planes.back();
            // The vector of headers got its full size up front, so the pointers collected in arrs
            // stay valid. Byte planes have a step of 134 for 131 visible columns.
            MvInitMatHeader(&headers[size_t(i)], rows, cols, tc.depth == MV_8U ? MV_8UC1 : MV_32FC1,
                            p.data, int32_t(p.step));
            arrs.push_back(&headers[size_t(i)]);
        }
        std::vector<float*> ours;
        std::vector<const float*> theirs;
        float rangeCopy[3][2];
        float edgeCopy[2][3];
        for (int i = 0; i < tc.dims; i++) {
            rangeCopy[i][0] = tc.ranges[i][0];
            rangeCopy[i][1] = tc.ranges[i][1];
            if (tc.uniform) {
                ours.push_back(rangeCopy[i]);
                theirs.push_back(tc.ranges[i]);
            } else {
                std::copy(edges[i], edges[i] + 3, edgeCopy[i]);
                ours.push_back(edgeCopy[i]);
                theirs.push_back(edges[i]);
            }
        }
        int32_t sizes[3] = {tc.sizes[0], tc.sizes[1], tc.sizes[2]};
        MvHistogram* hist = MvCreateHist(tc.dims, sizes, tc.sparse ? MV_HIST_SPARSE : MV_HIST_ARRAY,
                                         ours.data(), tc.uniform);
        ASSERT_NE(hist, nullptr);
        MvCalcArrHist(arrs.data(), hist);
        ExpectNoError();

        std::vector<int> channels(size_t(tc.dims));
        for (int i = 0; i < tc.dims; i++) {
            channels[size_t(i)] = i;
        }
        cv::Mat merged;
        // calcHist takes the planes as channels of one image, with channel i feeding dimension i.
        // Merging copies the visible columns, so the padding is gone on that side.
        cv::merge(planes, merged);
        cv::Mat peer;
        cv::calcHist(&merged, 1, channels.data(), cv::Mat(), peer, tc.dims, tc.sizes,
                     theirs.data(), tc.uniform, false);

        if (!tc.sparse) {
            std::vector<int32_t> counts = DenseCounts(hist);
            ASSERT_EQ(counts.size(), peer.total());
            const float* p = peer.ptr<float>();
            for (size_t k = 0; k < counts.size(); k++) {
                // calcHist stores float bins. A plane has 97 * 131 = 12707 pixels, so every count
                // is exactly representable and can be compared for equality.
                ASSERT_EQ(float(counts[k]), p[k]) << "bin " << k;
            }
        } else {
            auto* bins = static_cast<MvSparseMat*>(hist->bins);
            MvSparseMatIterator it;
            double sum = 0.0;
            for (MvSparseNode* n = MvInitSparseMatIterator(bins, &it); n; n = MvSparseMatIteratorNext(&it)) {
                const int32_t* idx = MV_NODE_IDX(bins, n);
                // Sparse bins hold floats, whereas the dense ones read by DenseCounts are 32-bit
                // integers.
                float value = *static_cast<const float*>(MV_NODE_VAL(bins, n));
                // calcHist answers a one-dimensional histogram as a column.
                float expected = tc.dims == 1 ? peer.at<float>(idx[0]) : peer.at<float>(idx);
                ASSERT_EQ(value, expected) << "sparse bin";
                sum += value;
            }
            // The loop sees stored nodes alone, so a counted bin with no node would go unnoticed
            // there. It would make this sum fall short.
            EXPECT_EQ(sum, cv::sum(peer)[0]) << "no counted bin is missing";
        }
        MvReleaseHist(&hist);
    }
}

#endif // MVL_HAVE_OPENCV

}  // namespace mv_histogram_test
