// Images and dense matrices: headers, data blocks, views, element pointers, image regions.
#include <cstring>

#include "MvTestSupport.h"

// Checks how image and matrix headers describe their memory and who owns it. The tests create a
// header with or without data, compare its steps, sizes and flags with values worked out by hand,
// and then take views or element pointers from it. Views made by MvGetMat borrow the source's
// data, so the source is released only after the last use of the view. Failing calls are followed
// by a check of the raised error code and message. Steps and offsets are in bytes throughout.
class MvArrayTest : public MvTest {};

TEST_F(MvArrayTest, ImageHeaderLayoutPerChannelCount)
{
    // The step is width * channels * bytes per channel without padding: 7 * 2 * 4 = 56 for the
    // float row and 3 * 5 * 8 = 120 for the double row. Two and five channels have no colour
    // names, so both strings are empty.
    const struct {
        int32_t width, depth, channels, step;
        const char* model;
        const char* sequence;
    } table[] = {
        {5, MV_DEPTH_8U, 3, 15, "RGB", "BGR"},  {3, MV_DEPTH_16S, 1, 6, "GRAY", "GRAY"},
        {4, MV_DEPTH_8U, 4, 16, "RGB", "BGRA"}, {7, MV_DEPTH_32F, 2, 56, "", ""},
        {3, MV_DEPTH_64F, 5, 120, "", ""},      {9, MV_DEPTH_32S, 1, 36, "GRAY", "GRAY"},
    };
    for (const auto& row : table) {
        MvImage* image = MvCreateImageHeader(MvSize{row.width, 3}, row.depth, row.channels);
        ASSERT_NE(image, nullptr);
        ExpectNoError();
        EXPECT_EQ(image->nSize, 144);
        EXPECT_EQ(image->widthStep, row.step) << row.width << "x" << row.channels;
        EXPECT_EQ(image->imageSize, 3 * row.step);
        // The length is bounded because names such as "GRAY" and "BGRA" use all four characters
        // and leave no room for a terminator.
        EXPECT_EQ(std::string(image->colorModel, strnlen(image->colorModel, 4)), row.model);
        EXPECT_EQ(std::string(image->channelSeq, strnlen(image->channelSeq, 4)), row.sequence);
        EXPECT_EQ(image->align, 1);
        EXPECT_EQ(image->imageData, nullptr);
        MvReleaseImageHeader(&image);
        EXPECT_EQ(image, nullptr);
    }
    // Ties the nSize value checked above to the real size of the structure; a changed field would
    // show up here.
    EXPECT_EQ(sizeof(MvImage), 144u);
}

TEST_F(MvArrayTest, ImageHeaderRejectsBadArguments)
{
    // The last two rows overflow in different places. 2^30 * 8 = 2^33 is too large for a single
    // row, while 65536-byte rows fit and only the total of 2^32 does not.
    const struct {
        int32_t width, height, depth, channels, code;
        const char* message;
    } table[] = {
        {4, 4, (int32_t)0x80000040u, 1, MV_ERR_BAD_DEPTH, "Unsupported format"},
        {4, 4, 12, 1, MV_ERR_BAD_DEPTH, "Unsupported format"},
        {-1, 4, MV_DEPTH_8U, 1, MV_ERR_BAD_ROI, "Bad input roi"},
        {4, -4, MV_DEPTH_8U, 1, MV_ERR_BAD_ROI, "Bad input roi"},
        {4, 4, MV_DEPTH_8U, 0, MV_ERR_BAD_CHANNELS, "Bad number of channels"},
        {1 << 30, 4, MV_DEPTH_64F, 1, MV_ERR_OUT_OF_RANGE, "The image is too big"},
        {1 << 16, 1 << 16, MV_DEPTH_8U, 1, MV_ERR_OUT_OF_RANGE, "The image is too big"},
    };
    for (const auto& row : table) {
        EXPECT_EQ(MvCreateImageHeader(MvSize{row.width, row.height}, row.depth, row.channels),
                  nullptr);
        ExpectRaised(row.code, row.message);
    }
    // The signed 32-bit depth is a valid code, and a header can still be created after the
    // failures above.
    MvImage* ok = MvCreateImageHeader(MvSize{4, 4}, MV_DEPTH_32S, 1);
    ASSERT_NE(ok, nullptr);
    MvReleaseImageHeader(&ok);
}

TEST_F(MvArrayTest, ImageDataIsOneRecordedBlock)
{
    MvImage* image = MvCreateImage(MvSize{10, 6}, MV_DEPTH_16U, 3);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->imageData, image->imageDataOrigin);
    MvAllocRecord record{};
    ASSERT_TRUE(MvFindAllocRecord(image->imageDataOrigin, &record));
    EXPECT_EQ(record.size, image->imageSize);
    // A row takes 10 pixels * 3 channels * 2 bytes = 60 bytes, so six rows make 360.
    EXPECT_EQ(image->imageSize, 6 * 60);

    // A second data request is refused instead of replacing the block, and the image can still be
    // released normally.
    MvCreateData(image);
    ExpectRaised(MV_ERR_UNSPECIFIED, "Data is already allocated");
    MvReleaseImage(&image);
    EXPECT_EQ(image, nullptr);
}

TEST_F(MvArrayTest, CloneImageCopiesDataAndRegion)
{
    MvImage* src = MvCreateImage(MvSize{4, 3}, MV_DEPTH_8U, 1);
    ASSERT_NE(src, nullptr);
    for (int i = 0; i < src->imageSize; i++) {
        src->imageData[i] = static_cast<char>(i);
    }
    // The region is set before cloning to show that it does not limit the copy: all 12 bytes are
    // compared below, not just the 2 x 2 part.
    MvSetImageROI(src, MvRect{1, 1, 2, 2});
    MvImage* clone = MvCloneImage(src);
    ASSERT_NE(clone, nullptr);
    EXPECT_NE(clone->imageData, src->imageData);
    EXPECT_EQ(std::memcmp(clone->imageData, src->imageData, src->imageSize), 0);
    ASSERT_NE(clone->roi, nullptr);
    // The clone has a region record of its own, so the two images can be released independently.
    EXPECT_NE(clone->roi, src->roi);
    EXPECT_EQ(clone->roi->xOffset, 1);
    EXPECT_EQ(clone->roi->width, 2);
    MvReleaseImage(&src);
    MvReleaseImage(&clone);

    // Only a single int exists behind this pointer, so the header must be rejected on its first
    // word; reading further would leave the object.
    int notAnImage = 0;
    EXPECT_EQ(MvCloneImage(reinterpret_cast<MvImage*>(&notAnImage)), nullptr);
    ExpectRaised(MV_ERR_BAD_ARG, "Bad image header");
}

TEST_F(MvArrayTest, InitMatHeaderStepAndContinuity)
{
    static char buffer[4096];
    // A step of 0 or 0x7fffffff asks for packed rows, so 10 one-byte columns are stored with step
    // 10. A step of 16 for the same columns leaves 6 bytes of padding per row, which costs the
    // continuity flag.
    const struct {
        int32_t rows, cols, type, step;
        int32_t storedStep;
        bool continuous;
    } table[] = {
        {1, 10, MV_8UC1, 64, 0, true},       // one row: step 0, continuous even with a step
        {3, 10, MV_8UC1, 0, 10, true},       // packed
        {3, 10, MV_8UC1, 0x7fffffff, 10, true},
        {3, 10, MV_8UC1, 16, 16, false},     // padded rows
        {2, 4, MV_32FC1, 16, 16, true},      // given step equal to the row
        {2, 3, MV_8UC3, 0, 9, true},
    };
    for (const auto& row : table) {
        MvMat mat;
        ASSERT_EQ(MvInitMatHeader(&mat, row.rows, row.cols, row.type, buffer, row.step), &mat);
        EXPECT_EQ(mat.step, row.storedStep) << row.rows << "x" << row.cols << " step " << row.step;
        EXPECT_EQ(MV_IS_MAT_CONT(mat.type), row.continuous) << row.rows << "x" << row.cols;
        // With the continuity flag and the element type masked out, nothing but the magic value
        // may remain.
        EXPECT_EQ(mat.type & ~(MV_MAT_CONT_FLAG | MV_MAT_TYPE_MASK), MV_MAT_MAGIC_VAL);
        EXPECT_EQ(MV_MAT_TYPE(mat.type), row.type);
        // The header lies on the stack and the data belongs to the caller, so neither one carries
        // a reference count.
        EXPECT_EQ(mat.refcount, nullptr);
        EXPECT_EQ(mat.hdrRefcount, 0);
    }
    MvMat mat;
    // Ten 16-bit elements need 20 bytes, so a step of 19 is one byte short.
    EXPECT_EQ(MvInitMatHeader(&mat, 3, 10, MV_16SC1, buffer, 19), nullptr);
    ExpectRaised(MV_ERR_BAD_STEP, "");
    EXPECT_EQ(MvInitMatHeader(&mat, 0, 10, MV_8UC1, buffer, 0), nullptr);
    ExpectRaised(MV_ERR_BAD_SIZE, "Non-positive cols or rows");
}

TEST_F(MvArrayTest, MatricesOwnReferenceCountedData)
{
    MvMat* mat = MvCreateMat(3, 4, MV_64FC1);
    ASSERT_NE(mat, nullptr);
    // Unlike a header set up by MvInitMatHeader, a created one is counted itself, separately from
    // its data.
    EXPECT_EQ(mat->hdrRefcount, 1);
    EXPECT_EQ(mat->step, 32);
    ASSERT_NE(mat->refcount, nullptr);
    EXPECT_EQ(*mat->refcount, 1);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(mat->data.ptr) % 8, 0u);
    MvAllocRecord record{};
    ASSERT_TRUE(MvFindAllocRecord(mat->refcount, &record));
    // The block begins at the counter, which is why the lookup uses refcount. It holds 3 * 32 = 96
    // bytes of elements plus 8 for the counter and the alignment of the data.
    EXPECT_EQ(record.size, 3 * 32 + 8);
    mat->data.db[11] = 1.5; // last element lies inside the block

    // A second header sharing the block keeps it alive after the first is released.
    MvMat* other = MvCreateMatHeader(3, 4, MV_64FC1);
    ASSERT_NE(other, nullptr);
    other->data = mat->data;
    other->refcount = mat->refcount;
    // Copying the pointers does not register the new user, so the counter is raised by hand. This
    // must come before the release below, which would otherwise drop it to 0 and free the shared
    // block.
    ++*mat->refcount;
    MvReleaseMat(&mat);
    EXPECT_EQ(mat, nullptr);
    EXPECT_EQ(*other->refcount, 1);
    EXPECT_EQ(other->data.db[11], 1.5);
    // The counter goes from 1 to 0 here, and the data block is freed with its last header.
    MvReleaseMat(&other);

    EXPECT_EQ(MvCreateMatHeader(0, 3, MV_8UC1), nullptr);
    ExpectRaised(MV_ERR_BAD_SIZE, "Non-positive width or height");
    // A null handle address raises an error here, whereas the generic MvRelease returns silently
    // for one.
    MvReleaseMat(nullptr);
    ExpectRaised(MV_ERR_NULL_HEADER, "");
    int notAMatrix[16] = {};
    MvMat* bad = reinterpret_cast<MvMat*>(notAMatrix);
    MvReleaseMat(&bad);
    ExpectRaised(MV_ERR_BAD_FLAG, "");
    EXPECT_NE(bad, nullptr); // not freed, handle kept
}

TEST_F(MvArrayTest, NDimensionalHeaders)
{
    const int32_t sizes[3] = {2, 3, 4};
    MvMatND* mat = MvCreateMatND(3, sizes, MV_32FC1);
    ASSERT_NE(mat, nullptr);
    // Steps build up from the last dimension: one element is 4 bytes, a row of four is 16, and a
    // plane of three rows is 48.
    EXPECT_EQ(mat->dim[0].step, 48);
    EXPECT_EQ(mat->dim[1].step, 16);
    EXPECT_EQ(mat->dim[2].step, 4);
    EXPECT_TRUE(MV_IS_MAT_CONT(mat->type));
    EXPECT_EQ(mat->hdrRefcount, 1);
    MvAllocRecord record{};
    ASSERT_TRUE(MvFindAllocRecord(mat->refcount, &record));
    EXPECT_EQ(record.size, 2 * 48 + 8);

    int32_t dims[MV_MAX_DIM];
    // The return value is the number of dimensions; the sizes go into the caller's array.
    EXPECT_EQ(MvGetDims(mat, dims), 3);
    EXPECT_EQ(dims[2], 4);
    EXPECT_EQ(MvGetElemType(mat), MV_32FC1);

    const int32_t idx[3] = {1, 2, 3};
    // Each index is multiplied by its own step: 1 * 48 + 2 * 16 + 3 * 4 = 92 bytes from the start.
    EXPECT_EQ(MvPtrND(mat, idx), mat->data.ptr + 48 + 32 + 12);
    const int32_t negative[3] = {1, -1, 0};
    EXPECT_EQ(MvPtrND(mat, negative), nullptr);
    ExpectRaised(MV_ERR_OUT_OF_RANGE, "index is out of range");
    MvReleaseMatND(&mat);

    // With every size equal to 1 the array would hold a single byte, so only the number of
    // dimensions can be the reason for refusal.
    int32_t many[33];
    for (int32_t& s : many) {
        s = 1;
    }
    EXPECT_EQ(MvCreateMatNDHeader(33, many, MV_8UC1), nullptr);
    ExpectRaised(MV_ERR_OUT_OF_RANGE, "non-positive or too large number of dimensions");

    const int32_t zero[2] = {3, 0};
    EXPECT_EQ(MvCreateMatNDHeader(2, zero, MV_8UC1), nullptr);
    ExpectRaised(MV_ERR_BAD_SIZE, "one of dimesion sizes is non-positive");
    // A step above 2^31 - 1 is refused; a total above it only loses the continuity flag.
    const int32_t bigStep[3] = {1 << 12, 1 << 20, 1 << 12};
    EXPECT_EQ(MvCreateMatNDHeader(3, bigStep, MV_8UC1), nullptr);
    ExpectRaised(MV_ERR_OUT_OF_RANGE, "The array is too big");
    // Here the first step is only 2^12 * 2^12 = 2^24, although the total is 2^44 bytes. Creating
    // just the header means that no such amount is requested.
    const int32_t bigTotal[3] = {1 << 20, 1 << 12, 1 << 12};
    MvMatND* big = MvCreateMatNDHeader(3, bigTotal, MV_8UC1);
    ASSERT_NE(big, nullptr);
    EXPECT_FALSE(MV_IS_MAT_CONT(big->type));
    EXPECT_EQ(big->dim[0].step, 1 << 24);
    MvReleaseMatND(&big);
    MvMatND local;
    EXPECT_EQ(MvInitMatNDHeader(&local, 2, nullptr, MV_8UC1), nullptr);
    ExpectRaised(MV_ERR_NULL_POINTER, "NULL <sizes> pointer");
}

TEST_F(MvArrayTest, GetMatOfInterleavedImageRegion)
{
    MvImage* image = MvCreateImage(MvSize{8, 8}, MV_DEPTH_8U, 2);
    ASSERT_NE(image, nullptr);
    MvSetImageROI(image, MvRect{1, 2, 3, 4});
    MvSetImageCOI(image, 2);
    ExpectNoError();

    MvMat view;
    // Starting from -1, which is not a valid channel, shows that the call really writes its
    // result.
    int32_t coi = -1;
    ASSERT_EQ(MvGetMat(image, &view, &coi, 0), &view);
    EXPECT_EQ(view.rows, 4);
    EXPECT_EQ(view.cols, 3);
    EXPECT_EQ(MV_MAT_TYPE(view.type), MV_8UC2);
    // The view keeps the full image step of 16 although its own rows use 6 bytes, so stepping down
    // a row skips the pixels outside the region.
    EXPECT_EQ(view.step, image->widthStep);
    // Two rows of 16 bytes plus one pixel of two channels put the first element 34 bytes into the
    // image.
    EXPECT_EQ(view.data.ptr, reinterpret_cast<uint8_t*>(image->imageData) + 2 * image->widthStep + 1 * 2);
    // With interleaved pixels the view still covers both channels, so the selected one is reported
    // for the caller to deal with.
    EXPECT_EQ(coi, 2);

    // Whole image without a region record.
    MvImage* plain = MvCreateImage(MvSize{5, 2}, MV_DEPTH_16S, 1);
    ASSERT_EQ(MvGetMat(plain, &view, &coi, 0), &view);
    EXPECT_EQ(view.rows, 2);
    EXPECT_EQ(view.cols, 5);
    EXPECT_EQ(view.step, 10);
    EXPECT_TRUE(MV_IS_MAT_CONT(view.type));
    EXPECT_EQ(coi, 0);

    // A view never owns: giving up its data leaves the image's block alone.
    size_t live = MvGetAllocRecordCount();
    MvReleaseData(&view);
    EXPECT_EQ(MvGetAllocRecordCount(), live);
    EXPECT_TRUE(MvFindAllocRecord(plain->imageDataOrigin, nullptr));
    MvReleaseImage(&plain);
    MvReleaseImage(&image);
}

TEST_F(MvArrayTest, GetMatOfPlanarImageNeedsChannel)
{
    MvImage* image = MvCreateImage(MvSize{6, 4}, MV_DEPTH_16U, 3);
    ASSERT_NE(image, nullptr);
    // Only the layout field is switched; steps and sizes stay as created, 36 bytes per row and 144
    // in imageSize. The checks below compare addresses and read no pixels.
    image->dataOrder = MV_DATA_ORDER_PLANE;
    MvMat view;
    EXPECT_EQ(MvGetMat(image, &view, nullptr, 0), nullptr);
    ExpectRaised(MV_ERR_BAD_FLAG, "Pixel order should be used with coi == 0");

    // A region alone is not enough. It changes the message, but planar data still needs a channel
    // to say which plane is meant.
    MvSetImageROI(image, MvRect{2, 1, 3, 2});
    EXPECT_EQ(MvGetMat(image, &view, nullptr, 0), nullptr);
    ExpectRaised(MV_ERR_BAD_FLAG, "Images with planar data layout should be used with COI selected");

    MvSetImageCOI(image, 3);
    int32_t coi = -1;
    ASSERT_EQ(MvGetMat(image, &view, &coi, 0), &view);
    EXPECT_EQ(MV_MAT_TYPE(view.type), MV_16U);
    EXPECT_EQ(view.rows, 2);
    EXPECT_EQ(view.cols, 3);
    // Channel 3 is the third plane, so two planes are skipped: 36 + 2 * 144 + 2 * 2 = 328 bytes,
    // where 36 is the one row and 4 the two pixels of the region's offset.
    EXPECT_EQ(view.data.ptr, reinterpret_cast<uint8_t*>(image->imageData) + image->widthStep +
                                 2 * image->imageSize + 2 * 2);
    // The view already points into the chosen plane, so no channel is left for the caller to
    // select and 0 is reported.
    EXPECT_EQ(coi, 0);

    // Element pointers follow the same plane.
    EXPECT_EQ(MvPtr2D(image, 1, 2), view.data.ptr + view.step + 2 * 2);
    MvReleaseImage(&image);
}

TEST_F(MvArrayTest, GetMatOfNDimensionalMatrix)
{
    const int32_t sizes[3] = {2, 3, 4};
    MvMatND* nd = MvCreateMatND(3, sizes, MV_8UC2);
    ASSERT_NE(nd, nullptr);
    MvMat view;
    // The last argument is 0 here, and an array with more than two dimensions is refused unless it
    // is set.
    EXPECT_EQ(MvGetMat(nd, &view, nullptr, 0), nullptr);
    ExpectRaised(MV_ERR_BAD_FLAG, "Unrecognized or unsupported array type");

    ASSERT_EQ(MvGetMat(nd, &view, nullptr, 1), &view);
    EXPECT_EQ(view.rows, 2);
    // The first dimension becomes the rows and the others are folded into the columns: 3 * 4 = 12,
    // at 2 bytes each a step of 24.
    EXPECT_EQ(view.cols, 12);
    EXPECT_EQ(view.step, 24);
    EXPECT_TRUE(MV_IS_MAT_CONT(view.type));
    EXPECT_EQ(MV_MAT_TYPE(view.type), MV_8UC2);
    EXPECT_EQ(view.data.ptr, nd->data.ptr);
    // The view holds no reference, so the source array must outlive it.
    EXPECT_EQ(view.refcount, nullptr);
    MvReleaseMatND(&nd);

    const int32_t one[1] = {5};
    MvMatND* row = MvCreateMatND(1, one, MV_32SC1);
    ASSERT_EQ(MvGetMat(row, &view, nullptr, 1), &view);
    // A single dimension becomes a column of five rows, not a row of five columns.
    EXPECT_EQ(view.cols, 1);
    EXPECT_EQ(view.rows, 5);
    MvReleaseMatND(&row);
}

TEST_F(MvArrayTest, QueriesOnHeadersWithoutData)
{
    MvImage* header = MvCreateImageHeader(MvSize{7, 3}, MV_DEPTH_8U, 1);
    ASSERT_NE(header, nullptr);
    // An image header counts as an array for MvGetDims only once it has data; the wrapped image
    // below, of the same shape, gives 2.
    EXPECT_EQ(MvGetDims(header, nullptr), -1);
    ExpectRaised(MV_ERR_BAD_ARG, "unrecognized or unsupported array type");
    // The size comes from the header alone, so this query works without data.
    MvSize size = MvGetSize(header);
    EXPECT_EQ(size.width, 7);
    EXPECT_EQ(size.height, 3);
    MvMat view;
    EXPECT_EQ(MvGetMat(header, &view, nullptr, 0), nullptr);
    ExpectRaised(MV_ERR_NULL_POINTER, "The image has NULL data pointer");
    EXPECT_EQ(MvGetElemType(header), -1);
    ExpectRaised(MV_ERR_BAD_ARG, "unrecognized or unsupported array type");
    EXPECT_EQ(MvGetMat(nullptr, &view, nullptr, 0), nullptr);
    ExpectRaised(MV_ERR_NULL_POINTER, "NULL array pointer is passed");
    MvReleaseImageHeader(&header);

    int notAnArray[8] = {};
    size = MvGetSize(notAnArray);
    EXPECT_EQ(size.width, 0);
    ExpectRaised(MV_ERR_BAD_ARG, "Array should be MvMat or MvImage");

    // Foreign pixels: the header points at caller memory and releasing it frees none of it.
    unsigned char pixels[21] = {};
    MvImage* wrapped = MvCreateImageHeader(MvSize{7, 3}, MV_DEPTH_8U, 1);
    wrapped->imageData = reinterpret_cast<char*>(pixels);
    EXPECT_EQ(MvGetDims(wrapped, nullptr), 2);
    // Row 2, column 6 is the last pixel: 2 * 7 + 6 = 20 in a buffer of 21 bytes.
    EXPECT_EQ(MvPtr2D(wrapped, 2, 6), pixels + 20);
    EXPECT_EQ(MvPtr2D(wrapped, 3, 0), nullptr);
    ExpectRaised(MV_ERR_OUT_OF_RANGE, "index is out of range");
    // The pixels are a local array, so only the header may be released here, not the data with it.
    MvReleaseImageHeader(&wrapped);
    EXPECT_EQ(wrapped, nullptr);
}

TEST_F(MvArrayTest, ImageRegionClipping)
{
    // The image is 6 x 5, and expected values are listed as channel, x, y, width, height. For {-2,
    // -1, 5, 3} the right edge is 3 and the bottom edge 2, so clipping at 0 leaves 3 x 2. A
    // rectangle starting exactly at x = 6 is accepted with width 0, while one starting at 7, or
    // ending left of 0 as {-3, 0, 2, 1} does, is refused.
    const struct {
        MvRect rect;
        int32_t code;
        MvImageRoi expected;
    } table[] = {
        {{-2, 0, 10, 4}, MV_OK, {0, 0, 0, 6, 4}},
        {{1, 1, 2, 2}, MV_OK, {0, 1, 1, 2, 2}},
        {{-2, -1, 5, 3}, MV_OK, {0, 0, 0, 3, 2}},
        {{4, 2, 5, 9}, MV_OK, {0, 4, 2, 2, 3}},
        {{6, 0, 1, 1}, MV_OK, {0, 6, 0, 0, 1}},
        {{7, 0, 1, 1}, MV_ERR_BAD_ROI, {}},
        {{0, 6, 1, 1}, MV_ERR_BAD_ROI, {}},
        {{-3, 0, 2, 1}, MV_ERR_BAD_ROI, {}},
        {{2, 0, -1, 1}, MV_ERR_BAD_ROI, {}},
    };
    for (const auto& row : table) {
        // Each row gets a fresh image, so a region accepted for one case cannot be mistaken for
        // the result of the next.
        MvImage* image = MvCreateImageHeader(MvSize{6, 5}, MV_DEPTH_8U, 1);
        ASSERT_NE(image, nullptr);
        MvSetImageROI(image, row.rect);
        if (row.code != MV_OK) {
            ExpectRaised(row.code, "");
            // A refused rectangle must not leave a region record behind.
            EXPECT_EQ(image->roi, nullptr);
        } else {
            ExpectNoError();
            ASSERT_NE(image->roi, nullptr);
            EXPECT_EQ(image->roi->xOffset, row.expected.xOffset) << row.rect.x;
            EXPECT_EQ(image->roi->yOffset, row.expected.yOffset) << row.rect.y;
            EXPECT_EQ(image->roi->width, row.expected.width) << row.rect.x;
            EXPECT_EQ(image->roi->height, row.expected.height) << row.rect.y;
        }
        MvReleaseImageHeader(&image);
    }
}

TEST_F(MvArrayTest, ChannelOfInterest)
{
    MvImage* image = MvCreateImageHeader(MvSize{6, 5}, MV_DEPTH_8U, 3);
    MvSetImageCOI(image, 0);
    EXPECT_EQ(image->roi, nullptr); // 0 without a record changes nothing
    // The image has three channels, so 4 is the first value past the valid range of 0 to 3.
    MvSetImageCOI(image, 4);
    ExpectRaised(MV_ERR_BAD_COI, "");
    MvSetImageCOI(image, -1);
    ExpectRaised(MV_ERR_BAD_COI, "");
    MvSetImageCOI(image, 2);
    ASSERT_NE(image->roi, nullptr);
    // Selecting a channel without a region creates a record that covers the whole image.
    EXPECT_EQ(image->roi->width, 6);
    EXPECT_EQ(image->roi->height, 5);
    MvSetImageROI(image, MvRect{1, 1, 2, 2});
    EXPECT_EQ(image->roi->coi, 2); // kept by a new rectangle
    MvReleaseImageHeader(&image);
}
