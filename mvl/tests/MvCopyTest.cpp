// Copy, split and merge: dense, strided, one-row, channel-of-interest, n-dimensional, sparse
// and masked copies, the clones, and split/merge of every channel size and count against a
// plain reference and against OpenCV.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "MvInternal.h"
#include "MvTestSupport.h"

#ifdef MVL_HAVE_OPENCV
#include <opencv2/core.hpp>
#endif

namespace mv_copy_test {

namespace {

// One error as the callback received it. The texts are copied into strings, so an entry stays
// readable after the raising call has returned.
struct Raise {
    int32_t code;
    std::string func;
    std::string msg;
};
// Raises since the last clear, in order of arrival: the function that found the fault comes first
// and its caller's MV_ERR_INNER after it.
std::vector<Raise> g_raises;

// A null name or message is stored as an empty string, because a std::string must not be built
// from a null pointer; the expected chains therefore write "" where there is no message.
int32_t RecordRaise(int32_t code, const char* func, const char* msg, const char*, int32_t, void*)
{
    g_raises.push_back({code, func ? func : "", msg ? msg : ""});
    return 0;
}

// The bytes depend only on the length and the seed, since the standard fixes the sequence of
// mt19937, so a failure repeats with the same data on every run.
std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) {
        b = uint8_t(rng());
    }
    return v;
}

} // namespace

// Errors go to a recording callback, so the chain of raises of one call can be checked.
class MvCopyTest : public MvTest {
protected:
    // The base fixture is set up first, so that the error mode and the callback chosen here are
    // the ones in force during the test. The list is a global that outlives a test, so it is
    // emptied before each one.
    void SetUp() override
    {
        MvTest::SetUp();
        MvSetErrMode(MV_ERRMODE_CONTINUE);
        previous_ = MvRedirectError(RecordRaise);
        g_raises.clear();
    }
    // Puts back the callback that was active before SetUp, so later tests in the same process do
    // not record into this list.
    void TearDown() override
    {
        MvRedirectError(previous_);
        MvTest::TearDown();
    }
    // Compares the recorded raises with the expected ones, innermost first, then clears the list
    // and the error status so that the next call is judged alone. An empty expected list states
    // that nothing was raised. The ASSERT on the count returns from this helper only, not from the
    // test, and then leaves the list uncleared; it also keeps the loop from indexing past a
    // shorter list.
    static void ExpectChain(const std::vector<Raise>& expected)
    {
        ASSERT_EQ(g_raises.size(), expected.size());
        for (size_t i = 0; i < expected.size(); i++) {
            EXPECT_EQ(g_raises[i].code, expected[i].code) << i;
            EXPECT_EQ(g_raises[i].func, expected[i].func) << i;
            EXPECT_EQ(g_raises[i].msg, expected[i].msg) << i;
        }
        g_raises.clear();
        ClearStatus();
    }

private:
    // Callback that SetUp replaced; TearDown needs it to undo the redirection.
    MvErrorCallback previous_ = nullptr;
};

TEST_F(MvCopyTest, DenseCopiesWholeRowsAndKeepsTheGapsBetweenThem)
{
    // The pads are extra bytes after each row. For the third entry a row is 13 * 3 = 39 bytes, so
    // the source step is 44 and the destination step 39.
    const struct {
        int32_t rows, cols, type, srcPad, dstPad;
    } table[] = {
        {20, 40, MV_8UC1, 0, 0},   // 800 bytes, one block copy
        {20, 41, MV_8UC1, 0, 0},   // 820 bytes, one long row
        {7, 13, MV_8UC3, 5, 0},    // strided source
        {9, 11, MV_64FC1, 0, 24},  // strided destination
        {1, 100, MV_8UC1, 0, 0},   // one row, step 0
        {1, 3, MV_MAKETYPE(MV_16U, 4), 0, 0},
    };
    for (const auto& row : table) {
        const int32_t rowLength = row.cols * MV_ELEM_SIZE(row.type);
        const int32_t srcStep = rowLength + row.srcPad, dstStep = rowLength + row.dstPad;
        std::vector<uint8_t> src = RandomBytes(size_t(srcStep) * row.rows, 1);
        // The filler makes a write into the space between destination rows visible: those bytes
        // must still be 0xA5 after the copy.
        std::vector<uint8_t> dst(size_t(dstStep) * row.rows, 0xA5);
        MvMat s, d;
        // A single row is given step 0. The comparison below is not affected, as its only row is y
        // = 0 and the step drops out of the offset.
        MvInitMatHeader(&s, row.rows, row.cols, row.type, src.data(), row.rows == 1 ? 0 : srcStep);
        MvInitMatHeader(&d, row.rows, row.cols, row.type, dst.data(), row.rows == 1 ? 0 : dstStep);
        MvCopy(&s, &d, nullptr);
        ExpectNoError();
        for (int32_t y = 0; y < row.rows; y++) {
            EXPECT_EQ(0, memcmp(&dst[size_t(y) * dstStep], &src[size_t(y) * srcStep], size_t(rowLength)))
                << row.rows << "x" << row.cols << " row " << y;
            for (int32_t x = rowLength; x < dstStep; x++) {
                EXPECT_EQ(dst[size_t(y) * dstStep + x], 0xA5) << "gap written";
            }
        }
    }
}

// Source and destination are the same header, first as a matrix and then as a two-dimensional
// MvMatND over the same 1200 bytes, so both routes through MvCopy are covered.
TEST_F(MvCopyTest, CopyOntoItselfLeavesTheArray)
{
    std::vector<uint8_t> bytes = RandomBytes(30 * 40, 8), before = bytes;
    MvMat m;
    MvInitMatHeader(&m, 30, 40, MV_8UC1, bytes.data(), 40);
    MvCopy(&m, &m, nullptr);
    ExpectNoError();
    const int32_t sizes[2] = {30, 40};
    MvMatND nd;
    MvInitMatNDHeader(&nd, 2, sizes, MV_8UC1);
    // The header is initialised without storage, so the data pointer is set by hand; the vector
    // keeps ownership of the bytes.
    nd.data.ptr = bytes.data();
    MvCopy(&nd, &nd, nullptr);
    ExpectNoError();
    EXPECT_EQ(bytes, before);
}

// Each pair of headers differs in one respect: first the depth with equal sizes, then the width
// with equal types. That way the expected code can come from one check only.
TEST_F(MvCopyTest, MismatchesRaiseBeforeAnythingIsWritten)
{
    // The first source byte is 1 and the destination is all zero, so a copy made in spite of the
    // error would show in b[0].
    uint8_t a[64] = {1}, b[64] = {};
    MvMat s, d;
    MvInitMatHeader(&s, 4, 4, MV_8UC1, a, 16);
    MvInitMatHeader(&d, 4, 4, MV_MAKETYPE(MV_8S, 1), b, 16);
    MvCopy(&s, &d, nullptr);
    ExpectChain({{MV_ERR_UNMATCHED_FORMATS, "MvCopy", ""}});
    MvInitMatHeader(&d, 4, 3, MV_8UC1, b, 16);
    MvCopy(&s, &d, nullptr);
    ExpectChain({{MV_ERR_UNMATCHED_SIZES, "MvCopy", ""}});
    EXPECT_EQ(b[0], 0);
    MvCopy(nullptr, &d, nullptr);
    // Only the number of raises and the outer one are checked here; what the inner function
    // reports for a null array is left open. The list and status are cleared by hand because
    // ExpectChain is not used.
    ASSERT_EQ(g_raises.size(), 2u);
    EXPECT_EQ(g_raises[1].code, MV_ERR_INNER);
    EXPECT_EQ(g_raises[1].func, "MvCopy");
    g_raises.clear();
    ClearStatus();
}

// Covers both directions: with the channel of interest on the source one channel is extracted into
// a plane, and with it on the destination a plane is inserted into one channel.
TEST_F(MvCopyTest, ChannelOfInterestMovesOneChannel)
{
    MvImage* rgb = MvCreateImage(MvSize{5, 3}, MV_DEPTH_8U, 3);
    for (int32_t i = 0; i < rgb->imageSize; i++) {
        // Each byte holds its own offset modulo 256, so the value found in the plane tells which
        // source byte it came from.
        rgb->imageData[i] = char(i);
    }
    // Channels of interest count from 1, so 2 selects the channel at index 1. That is the + 1 in
    // the check below: pixel 2 of row 0 must give 3 * 2 + 1 = 7.
    MvSetImageCOI(rgb, 2);
    MvMat* plane = MvCreateMat(3, 5, MV_8UC1);
    MvCopy(rgb, plane, nullptr);
    ExpectNoError();
    for (int32_t y = 0; y < 3; y++) {
        for (int32_t x = 0; x < 5; x++) {
            EXPECT_EQ(plane->data.ptr[y * plane->step + x], uint8_t(y * rgb->widthStep + 3 * x + 1));
        }
    }
    MvMat* three = MvCreateMat(3, 5, MV_8UC3);
    // A three-channel destination cannot take a single plane. MvSplit finds this out, and MvCopy
    // adds its own raise, so the chain has two entries.
    MvCopy(rgb, three, nullptr);
    ExpectChain({{MV_ERR_BAD_CHANNELS, "MvSplit", ""}, {MV_ERR_INNER, "MvCopy", "Inner function failed."}});

    MvImage* rgba = MvCreateImage(MvSize{5, 3}, MV_DEPTH_16U, 4);
    // Every 16-bit element becomes 0x1111, a value outside the 1000 to 1014 that are inserted, so
    // channels that must stay untouched can be told apart.
    memset(rgba->imageData, 0x11, size_t(rgba->imageSize));
    MvSetImageCOI(rgba, 4);
    MvMat* words = MvCreateMat(3, 5, MV_MAKETYPE(MV_16U, 1));
    for (int32_t i = 0; i < 15; i++) {
        // The words are written as one run of 15, which relies on the three rows of 5 lying next
        // to each other without padding; the check below expects 1000 + y * 5 + x.
        reinterpret_cast<uint16_t*>(words->data.ptr)[i] = uint16_t(1000 + i);
    }
    MvCopy(words, rgba, nullptr);
    ExpectNoError();
    for (int32_t y = 0; y < 3; y++) {
        const uint16_t* px = reinterpret_cast<const uint16_t*>(rgba->imageData + y * rgba->widthStep);
        for (int32_t x = 0; x < 5; x++) {
            // Channel of interest 4 is index 3 within the pixel. The last pixel, y = 2 and x = 4,
            // must hold 1014 there.
            EXPECT_EQ(px[4 * x + 3], 1000 + y * 5 + x);
            EXPECT_EQ(px[4 * x], 0x1111);
            EXPECT_EQ(px[4 * x + 2], 0x1111);
        }
    }
    MvReleaseMat(&words);
    MvReleaseImage(&rgba);
    MvReleaseMat(&three);
    MvReleaseMat(&plane);
    MvReleaseImage(&rgb);
}

// Every channel size and count, continuous and strided, against a plain reference: all
// planes, the packed planes when one argument is null, and one plane.
TEST_F(MvCopyTest, SplitAndMergeMatchTheReferenceForEveryDepthAndChannelCount)
{
    std::mt19937 rng(7);
    for (int32_t depth = MV_8U; depth <= MV_64F; depth++) {
        for (int32_t cn = 2; cn <= 4; cn++) {
            for (int strided = 0; strided < 2; strided++) {
                const int32_t rows = 1 + int32_t(rng() % 9), cols = 1 + int32_t(rng() % 40);
                const int32_t type = MV_MAKETYPE(depth, cn), esz = MV_ELEM_SIZE1(type);
                // The extra 8 and 16 bytes are multiples of every element size in the loop (1 to 8
                // bytes), so strided rows still begin at a whole number of elements.
                const int32_t step = cols * cn * esz + strided * 8, pstep = cols * esz + strided * 16;
                std::vector<uint8_t> src = RandomBytes(size_t(step) * rows, rng());
                std::vector<std::vector<uint8_t>> planes(4, std::vector<uint8_t>(size_t(pstep) * rows, 0));
                MvMat s, p[4];
                MvInitMatHeader(&s, rows, cols, type, src.data(), step);
                for (int k = 0; k < 4; k++) {
                    MvInitMatHeader(&p[k], rows, cols, MV_MAKETYPE(depth, 1), planes[k].data(), pstep);
                }
                // Channel k goes to the k-th non-null plane; with 3 channels plane 2 is skipped.
                void* args[4] = {&p[0], &p[1], cn > 2 ? &p[2] : nullptr, cn > 3 ? &p[3] : nullptr};
                // Moves the third plane to the last argument, leaving a hole in the middle: p[0],
                // p[1], null, p[3]. Channel 2 must then arrive in plane 3.
                if (cn == 3) {
                    args[2] = nullptr;
                    args[3] = &p[3];
                }
                MvSplit(&s, args[0], args[1], args[2], args[3]);
                ExpectNoError();
                // Maps a channel to the plane that should hold it: 0, 1, 3 for three channels and
                // the identity otherwise.
                const int order[4] = {0, 1, cn == 3 ? 3 : 2, 3};
                for (int32_t y = 0; y < rows; y++) {
                    for (int32_t x = 0; x < cols; x++) {
                        for (int32_t k = 0; k < cn; k++) {
                            ASSERT_EQ(0, memcmp(&planes[order[k]][size_t(y * pstep + x * esz)],
                                                &src[size_t(y * step + (x * cn + k) * esz)], size_t(esz)))
                                << "split depth " << depth << " cn " << cn;
                        }
                    }
                }
                std::vector<uint8_t> merged(src.size(), 0);
                MvMat m;
                MvInitMatHeader(&m, rows, cols, type, merged.data(), step);
                // The planes just checked are merged back with the same arguments, so the source
                // itself is the reference. Only the pixel bytes of each row are compared, because
                // the gap bytes of the source are random and are not carried over.
                MvMerge(args[0], args[1], args[2], args[3], &m);
                ExpectNoError();
                for (int32_t y = 0; y < rows; y++) {
                    ASSERT_EQ(0, memcmp(&merged[size_t(y) * step], &src[size_t(y) * step], size_t(cols * cn * esz)))
                        << "merge depth " << depth << " cn " << cn;
                }
                // One plane: a channel out, then into a cleared array.
                const int32_t pick = int32_t(rng() % uint32_t(cn));
                // With a single non-null argument its position selects the channel: for pick = 2
                // the plane is passed third and receives channel 2.
                void* one[4] = {nullptr, nullptr, nullptr, nullptr};
                std::vector<uint8_t> single(size_t(pstep) * rows, 0);
                MvMat q;
                MvInitMatHeader(&q, rows, cols, MV_MAKETYPE(depth, 1), single.data(), pstep);
                one[pick] = &q;
                MvSplit(&s, one[0], one[1], one[2], one[3]);
                ExpectNoError();
                // The array still holds the full merge from above. It must be cleared, or a merge
                // that wrote nothing would pass for the picked channel.
                std::fill(merged.begin(), merged.end(), 0);
                MvMerge(one[0], one[1], one[2], one[3], &m);
                ExpectNoError();
                for (int32_t y = 0; y < rows; y++) {
                    for (int32_t x = 0; x < cols; x++) {
                        for (int32_t k = 0; k < cn; k++) {
                            const uint8_t* got = &merged[size_t(y * step + (x * cn + k) * esz)];
                            if (k == pick) {
                                ASSERT_EQ(0, memcmp(got, &src[size_t(y * step + (x * cn + k) * esz)], size_t(esz)));
                            } else {
                                ASSERT_EQ(got[0], 0) << "other channel written";
                            }
                        }
                    }
                }
            }
        }
    }
}

// Three-channel bytes take vector rows: widths below, at and past whole vectors (with a
// partial last one), rows that start anywhere within a vector, and the gaps between rows left
// as they were.
TEST_F(MvCopyTest, ThreeChannelBytesSplitAndMergeAtEveryWidthAndOffset)
{
    std::mt19937 rng(3);
    for (int32_t cols : {1, 5, 15, 16, 17, 31, 32, 33, 63, 64, 65, 97, 130, 161, 300}) {
        for (int32_t offset : {0, 1, 7, 13}) {
            // The odd padding moves the row starts relative to a vector from row to row. For 16
            // columns the steps are 53 and 19 bytes, so rows begin at offset, offset + 53 and
            // offset + 106 in the interleaved array.
            const int32_t rows = 3, step = cols * 3 + 5, pstep = cols + 3;
            // The 16 spare bytes make room for the largest start offset, 13, so the last row and
            // the gap after it stay inside the buffer.
            std::vector<uint8_t> src = RandomBytes(size_t(step) * rows + 16, rng());
            std::vector<std::vector<uint8_t>> planes(3, std::vector<uint8_t>(size_t(pstep) * rows + 16, 0xEE));
            MvMat s, p[3];
            MvInitMatHeader(&s, rows, cols, MV_8UC3, src.data() + offset, step);
            for (int k = 0; k < 3; k++) {
                MvInitMatHeader(&p[k], rows, cols, MV_8UC1, planes[size_t(k)].data() + offset, pstep);
            }
            MvSplit(&s, &p[0], &p[1], &p[2], nullptr);
            ExpectNoError();
            std::vector<uint8_t> merged(src.size(), 0xEE);
            MvMat m;
            MvInitMatHeader(&m, rows, cols, MV_8UC3, merged.data() + offset, step);
            MvMerge(&p[0], &p[1], &p[2], nullptr, &m);
            ExpectNoError();
            for (int32_t y = 0; y < rows; y++) {
                // Runs over the whole plane step, not just the columns: the three bytes after each
                // row must still hold the 0xEE filler, which catches a vector store that runs past
                // the row.
                for (int32_t x = 0; x < pstep; x++) {
                    for (int k = 0; k < 3; k++) {
                        const uint8_t want = x < cols ? src[size_t(offset + y * step + x * 3 + k)] : 0xEE;
                        ASSERT_EQ(planes[size_t(k)][size_t(offset + y * pstep + x)], want)
                            << "split " << cols << " offset " << offset << " at " << y << "," << x;
                    }
                }
                for (int32_t x = 0; x < step; x++) {
                    const uint8_t want = x < cols * 3 ? src[size_t(offset + y * step + x)] : 0xEE;
                    ASSERT_EQ(merged[size_t(offset + y * step + x)], want)
                        << "merge " << cols << " offset " << offset << " at " << y << "," << x;
                }
            }
        }
    }
}

// Each call breaks one rule about the planes, and the chain is compared in full, so the code, the
// raising function and the message are all fixed. The later part covers a depth without a kernel
// and arrays of five channels.
TEST_F(MvCopyTest, SplitAndMergeRejectBadPlaneSets)
{
    std::vector<uint8_t> buf(4 * 6 * 8, 0), pa(6 * 8), pb(6 * 8), pc(6 * 16);
    // The planes a and c are packed with step 4 while b has step 8. The headers c, wrongDepth,
    // wrongSize and wide all lie over pc, which does no harm because the calls that use them are
    // refused.
    MvMat s, a, b, c, wrongDepth, wrongSize, wide;
    MvInitMatHeader(&s, 6, 4, MV_8UC3, buf.data(), 12);
    MvInitMatHeader(&a, 6, 4, MV_8UC1, pa.data(), 4);
    MvInitMatHeader(&b, 6, 4, MV_8UC1, pb.data(), 8);
    MvInitMatHeader(&c, 6, 4, MV_8UC1, pc.data(), 4);
    MvInitMatHeader(&wrongDepth, 6, 4, MV_MAKETYPE(MV_16U, 1), pc.data(), 8);
    MvInitMatHeader(&wrongSize, 5, 4, MV_8UC1, pc.data(), 4);
    MvInitMatHeader(&wide, 6, 4, MV_8UC2, pc.data(), 8);

    // Two planes for three channels is neither all of them nor a single one.
    MvSplit(&s, &a, &c, nullptr, nullptr);
    ExpectChain({{MV_ERR_BAD_ARG, "MvSplit", "Either all output planes or only one output plane should be non zero"}});
    MvMerge(&a, &c, nullptr, nullptr, &s);
    ExpectChain({{MV_ERR_BAD_ARG, "MvMerge", "Either all input planes or only one input plane should be non zero"}});
    MvSplit(&a, &c, nullptr, nullptr, nullptr);
    ExpectChain({{MV_ERR_BAD_CHANNELS, "MvSplit", ""}});
    // The count, size and type all fit here; only the step of b, 8 against 4, differs from the
    // other planes.
    MvSplit(&s, &a, &b, &c, nullptr);
    ExpectChain({{MV_ERR_BAD_STEP, "MvSplit", ""}});
    MvSplit(&s, &wrongDepth, nullptr, nullptr, nullptr);
    ExpectChain({{MV_ERR_UNMATCHED_FORMATS, "MvSplit", ""}});
    MvMerge(nullptr, &wrongSize, nullptr, nullptr, &s);
    ExpectChain({{MV_ERR_UNMATCHED_SIZES, "MvMerge", ""}});
    MvMerge(&wide, nullptr, nullptr, nullptr, &s);
    ExpectChain({{MV_ERR_BAD_CHANNELS, "MvMerge", ""}});
    // Depth 7 has no kernel.
    std::vector<uint8_t> wideBuf(6 * 4 * 24), planeBuf(3 * 6 * 4 * 8);
    // The copy of s supplies the 6 rows and 4 columns; type, step and data pointer are then
    // replaced by hand.
    MvMat s7 = s, p7[3];
    s7.type = int32_t(MV_MAT_MAGIC_VAL | MV_MAKETYPE(7, 3));
    // Four pixels of three channels at 8 bytes each, 96 bytes a row. A plane row is 4 * 8 = 32
    // bytes, so the three planes start at 0, 192 and 384 in planeBuf.
    s7.step = 4 * 24;
    s7.data.ptr = wideBuf.data();
    for (int k = 0; k < 3; k++) {
        p7[k] = s7;
        p7[k].type = int32_t(MV_MAT_MAGIC_VAL | 7);
        p7[k].step = 4 * 8;
        p7[k].data.ptr = planeBuf.data() + k * 6 * 4 * 8;
    }
    MvSplit(&s7, &p7[0], &p7[1], &p7[2], nullptr);
    ExpectChain({{MV_ERR_UNSUPPORTED_FORMAT, "MvSplit", ""}});
    MvMerge(&p7[0], nullptr, nullptr, nullptr, &s7);
    ExpectChain({{MV_ERR_UNSUPPORTED_FORMAT, "MvMerge", ""}});
    // Must come before the five-channel split below, which writes into pa through the header a.
    EXPECT_TRUE(std::all_of(pa.begin(), pa.end(), [](uint8_t v) { return v == 0; }));
    EXPECT_TRUE(std::all_of(wideBuf.begin(), wideBuf.end(), [](uint8_t v) { return v == 0; }));

    // Five channels: one plane still takes a channel out; a channel of interest beyond the
    // fourth has no plane argument to travel in.
    std::vector<uint8_t> five(6 * 4 * 5);
    for (size_t i = 0; i < five.size(); i++) {
        // Byte i belongs to pixel i / 5 and channel i % 5, so a value reveals both.
        five[i] = uint8_t(i);
    }
    MvMat f;
    MvInitMatHeader(&f, 6, 4, MV_MAKETYPE(MV_8U, 5), five.data(), 20);
    // The fourth argument takes channel index 3, so pixel 2 must give 2 * 5 + 3 = 13.
    MvSplit(&f, nullptr, nullptr, nullptr, &a);
    ExpectChain({});
    for (size_t i = 0; i < 24; i++) {
        EXPECT_EQ(pa[i], uint8_t(i * 5 + 3));
    }
    MvImage* image = MvCreateImage(MvSize{4, 6}, MV_DEPTH_8U, 5);
    MvSetImageCOI(image, 5);
    // Confirms that the image accepts channel 5, so the error below is about the copy and not
    // about setting the channel.
    ASSERT_EQ(image->roi->coi, 5);
    MvCopy(image, &a, nullptr);
    ExpectChain({{MV_ERR_BAD_COI, "MvCopy", "Only the first four channels can be copied alone"}});
    MvReleaseImage(&image);
}

// Calls the kernels directly, without the checks of MvCopy, MvSplit and MvMerge in front, once
// with zero width and once with zero height.
TEST_F(MvCopyTest, KernelsWithAnEmptySizeWriteNothing)
{
    uint8_t src[64] = {9, 9, 9}, dst[64] = {}, p0[16] = {}, p1[16] = {};
    uint8_t* planes[2] = {p0, p1};
    const uint8_t* cplanes[2] = {p0, p1};
    for (MvSize size : {MvSize{0, 4}, MvSize{4, 0}}) {
        imvCopyRows_8u_C1R(src, 8, dst, 8, size);
        imvSplit_8u_C2R(src, 8, planes, 4, size);
        imvMerge_8u_C2R(cplanes, 4, dst, 8, size);
        imvInsertPlane_8u_C1CnR(src, 8, dst, 8, size, 2, 1);
        imvExtractPlane_8u_CnC1R(src, 8, p0, 4, size, 2, 1);
    }
    for (int i = 0; i < 16; i++) {
        // The OR of the three bytes is 0 only if each of them is 0, so one check covers both
        // planes and the destination.
        EXPECT_EQ(p0[i] | p1[i] | dst[i], 0);
    }
}

TEST_F(MvCopyTest, NDimensionalCopyAndClones)
{
    // 3 * 4 * 30 elements of 2 bytes make 720 bytes, filled and compared as one block.
    const int32_t sizes[3] = {3, 4, 30};
    MvMatND* a = MvCreateMatND(3, sizes, MV_16SC1);
    MvMatND* b = MvCreateMatND(3, sizes, MV_16SC1);
    std::vector<uint8_t> bytes = RandomBytes(3 * 4 * 30 * 2, 3);
    memcpy(a->data.ptr, bytes.data(), bytes.size());
    MvCopy(a, b, nullptr);
    ExpectNoError();
    EXPECT_EQ(0, memcmp(b->data.ptr, bytes.data(), bytes.size()));
    MvMatND* clone = MvCloneMatND(a);
    ExpectNoError();
    ASSERT_NE(clone, nullptr);
    EXPECT_EQ(clone->dims, 3);
    EXPECT_EQ(0, memcmp(clone->data.ptr, bytes.data(), bytes.size()));
    // Same dimensions and element size, but unsigned instead of signed: the copy must refuse on
    // the type alone. The inner raise is not pinned down, only that MvCopy reports last.
    MvMatND* other = MvCreateMatND(3, sizes, MV_MAKETYPE(MV_16U, 1));
    MvCopy(a, other, nullptr);
    ASSERT_GE(g_raises.size(), 2u);
    EXPECT_EQ(g_raises.back().func, "MvCopy");
    g_raises.clear();
    ClearStatus();

    MvMat* m = MvCreateMat(5, 7, MV_32FC1);
    // The random bytes need not form ordinary floats and may be NaN, which is why the clone is
    // compared with memcmp and not by value.
    memcpy(m->data.ptr, bytes.data(), 5 * 7 * 4);
    MvMat* mc = MvCloneMat(m);
    ExpectNoError();
    ASSERT_NE(mc, nullptr);
    EXPECT_EQ(0, memcmp(mc->data.ptr, bytes.data(), 5 * 7 * 4));
    // Each clone function is handed a header of another kind. It must recognise this from the
    // header, raise and return null.
    EXPECT_EQ(MvCloneMat(reinterpret_cast<MvMat*>(a)), nullptr);
    ExpectChain({{MV_ERR_BAD_ARG, "MvCloneMat", "Bad MvMat header"}});
    EXPECT_EQ(MvCloneMatND(reinterpret_cast<MvMatND*>(m)), nullptr);
    ExpectChain({{MV_ERR_BAD_ARG, "MvCloneMatND", "Bad MvMatND header"}});
    EXPECT_EQ(MvCloneSparseMat(reinterpret_cast<MvSparseMat*>(m)), nullptr);
    ExpectChain({{MV_ERR_BAD_ARG, "MvCloneSparseMat", "Invalid sparse array header"}});

    MvReleaseMat(&mc);
    MvReleaseMat(&m);
    MvReleaseMatND(&other);
    MvReleaseMatND(&clone);
    MvReleaseMatND(&b);
    MvReleaseMatND(&a);
}

// The destination table is replaced by one of the source's size once the source holds at
// least three nodes per destination bucket.
TEST_F(MvCopyTest, SparseCopyKeepsEveryNodeAndGrowsTheTableAtThreePerBucket)
{
    const int32_t sizes[2] = {100, 100};
    // The destination gets 16 buckets below, so the limit is 3 * 16 = 48 nodes: 47 is the last
    // count that keeps the table and 48 the first that replaces it.
    for (int32_t nodes : {47, 48}) {
        MvSparseMat* src = MvCreateSparseMat(2, sizes, MV_32SC1);
        for (int32_t i = 0; i < nodes; i++) {
            // The first index is unique to each node, so no two share a place. Node 20 sits at
            // (20, 40), as 140 % 100 = 40, and holds 220, which lets the check work out everything
            // from the index.
            const int32_t idx[2] = {i, (i * 7) % 100};
            *reinterpret_cast<int32_t*>(icvGetNodePtr(src, idx)) = i * 11;
        }
        MvSparseMat* dst = MvCreateSparseMat(2, sizes, MV_32SC1);
        // A node that is not in the source, whose first index stays below 48. It must be gone
        // after the copy; if it survived, the live count and the value check, 5 against 99 * 11,
        // would both fail.
        const int32_t old[2] = {99, 99};
        *reinterpret_cast<int32_t*>(icvGetNodePtr(dst, old)) = 5;
        // The matrix's own table is exchanged for a small one, so that the threshold is reached
        // with few nodes. MvFree and MvAlloc are used because the table belongs to the matrix.
        MvFree(dst->hashTable);
        dst->hashSize = 16;
        dst->hashTable = static_cast<void**>(MvAlloc(16 * sizeof(void*)));
        MvCopy(src, dst, nullptr);
        ExpectNoError();
        EXPECT_EQ(dst->hashSize, nodes >= 48 ? src->hashSize : 16) << nodes;
        EXPECT_EQ(dst->nodeSet->live_count, nodes);
        MvSparseMatIterator it;
        int32_t seen = 0;
        // The walk goes through the destination's own table, so reaching as many nodes as
        // live_count reports shows that each copied node is also linked where it can be found.
        for (MvSparseNode* n = MvInitSparseMatIterator(dst, &it); n; n = MvSparseMatIteratorNext(&it)) {
            const int32_t* idx = MV_NODE_IDX(dst, n);
            EXPECT_EQ(*static_cast<int32_t*>(MV_NODE_VAL(dst, n)), idx[0] * 11);
            EXPECT_EQ(idx[1], (idx[0] * 7) % 100);
            seen++;
        }
        EXPECT_EQ(seen, nodes);
        MvSparseMat* clone = MvCloneSparseMat(src);
        ExpectNoError();
        ASSERT_NE(clone, nullptr);
        EXPECT_EQ(clone->nodeSet->live_count, nodes);
        MvReleaseSparseMat(&clone);
        MvReleaseSparseMat(&dst);
        MvReleaseSparseMat(&src);
    }
    // Nodes of another size would be copied past their end: refused.
    MvSparseMat* a = MvCreateSparseMat(2, sizes, MV_32SC1);
    // Same dimensions as the first matrix, but 8-byte values in place of 4-byte ones.
    MvSparseMat* b = MvCreateSparseMat(2, sizes, MV_64FC1);
    MvCopy(a, b, nullptr);
    ExpectChain({{MV_ERR_UNMATCHED_FORMATS, "MvCopy", ""}});
    MvReleaseSparseMat(&b);
    MvReleaseSparseMat(&a);
}

TEST_F(MvCopyTest, MaskedCopyWritesOnlyWhereTheMaskIsSet)
{
    // 60 pixels of three 16-bit channels are 360 bytes, against one mask byte per pixel.
    std::vector<uint8_t> src = RandomBytes(6 * 10 * 6, 4), mask = RandomBytes(6 * 10, 5);
    std::vector<uint8_t> dst(src.size(), 0x5A);
    for (auto& m : mask) {
        // Even values become 0 and odd ones stay, so set mask bytes range from 1 to 255: any
        // nonzero value must count as set, not just 255.
        m = m & 1 ? m : 0;
    }
    MvMat s, d, k;
    MvInitMatHeader(&s, 6, 10, MV_MAKETYPE(MV_16U, 3), src.data(), 60);
    MvInitMatHeader(&d, 6, 10, MV_MAKETYPE(MV_16U, 3), dst.data(), 60);
    MvInitMatHeader(&k, 6, 10, MV_8UC1, mask.data(), 10);
    MvCopy(&s, &d, &k);
    ExpectNoError();
    for (size_t i = 0; i < 60; i++) {
        for (size_t b = 0; b < 6; b++) {
            // One mask byte decides all 6 bytes of its pixel: mask[7] governs bytes 42 to 47.
            // Where it is 0 the 0x5A filler must remain.
            EXPECT_EQ(dst[i * 6 + b], mask[i] ? src[i * 6 + b] : 0x5A) << i;
        }
    }
    MvMat wrong;
    // Rows and columns agree with the other arrays, so only the 16-bit type can be the reason for
    // the refusal.
    MvInitMatHeader(&wrong, 6, 10, MV_16SC1, dst.data(), 20);
    MvCopy(&s, &d, &wrong);
    ExpectChain({{MV_ERR_BAD_MASK, "MvCopy", "The mask must be an 8-bit one-channel array"}});
}

#ifdef MVL_HAVE_OPENCV
// cv::split and cv::merge define the same moves for every depth and 2 to 4 channels.
TEST_F(MvCopyTest, SplitAndMergeAgreeWithOpenCV)
{
    // OpenCV's depth constants in the order of this library's depths, so that one index serves
    // both.
    const int cvDepths[7] = {CV_8U, CV_8S, CV_16U, CV_16S, CV_32S, CV_32F, CV_64F};
    cv::RNG rng(11);
    for (int32_t depth = 0; depth < 7; depth++) {
        for (int32_t cn = 2; cn <= 4; cn++) {
            cv::Mat src(37, 53, CV_MAKETYPE(cvDepths[depth], cn));
            rng.fill(src, cv::RNG::UNIFORM, -1000, 1000);
            std::vector<cv::Mat> expected;
            cv::split(src, expected);
            std::vector<cv::Mat> planes(4);
            MvMat s, p[4];
            MvInitMatHeader(&s, src.rows, src.cols, MV_MAKETYPE(depth, cn), src.data, int32_t(src.step));
            for (int32_t k = 0; k < cn; k++) {
                // The OpenCV matrices own the memory and the MvMat headers only point into it.
                // Only the first cn planes are created; the remaining headers are never passed.
                planes[size_t(k)].create(src.rows, src.cols, cvDepths[depth]);
                MvInitMatHeader(&p[k], src.rows, src.cols, MV_MAKETYPE(depth, 1), planes[size_t(k)].data,
                                int32_t(planes[size_t(k)].step));
            }
            MvSplit(&s, &p[0], &p[1], cn > 2 ? &p[2] : nullptr, cn > 3 ? &p[3] : nullptr);
            ExpectNoError();
            for (int32_t k = 0; k < cn; k++) {
                // The largest absolute difference is 0 only if every element agrees.
                EXPECT_EQ(cv::norm(planes[size_t(k)], expected[size_t(k)], cv::NORM_INF), 0.0) << depth << " " << cn;
            }
            cv::Mat merged(src.rows, src.cols, src.type()), reference;
            cv::merge(expected, reference);
            MvMat m;
            MvInitMatHeader(&m, src.rows, src.cols, MV_MAKETYPE(depth, cn), merged.data, int32_t(merged.step));
            // Takes the planes this library split, while the reference is merged from OpenCV's
            // own, so each result is built wholly by one library.
            MvMerge(&p[0], &p[1], cn > 2 ? &p[2] : nullptr, cn > 3 ? &p[3] : nullptr, &m);
            ExpectNoError();
            // A single comparison over the whole block is possible because matrices that OpenCV
            // allocates here have no gaps between rows.
            EXPECT_EQ(0, memcmp(merged.data, reference.data, merged.total() * merged.elemSize()));
        }
    }
}
#else
// Keeps the test's name in builds without OpenCV, so the run reports it as skipped rather than
// leaving it out.
TEST_F(MvCopyTest, SplitAndMergeAgreeWithOpenCV)
{
    GTEST_SKIP() << "OpenCV is not installed (scripts/install-deps installs it)";
}
#endif

}  // namespace mv_copy_test
