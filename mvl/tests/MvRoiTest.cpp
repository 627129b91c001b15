// Regions of interest: creation, copy and release ownership, origin modes, the inside check
// and the right-angle extraction.
#include <cmath>
#include <cstring>
#include <vector>

#include "MvTestSupport.h"

namespace mv_roi_test {

namespace {

// A quarter turn in radians. The tables multiply it by 2 and 3 for the other right angles, so
// those angles carry float rounding and are only near the exact values.
constexpr float kHalfPi = 1.5707963f;

// Builds a centre-mode ROI on the stack. The braces zero every other field, so region and
// shapeData start as null and the ROI owns nothing until a test attaches blocks. Tests that need
// another mode overwrite originMode afterwards, and x and y then mean that mode's anchor instead
// of the centre.
MvRoi CentreRoi(int32_t x, int32_t y, int32_t w, int32_t h, float angle)
{
    MvRoi roi{};
    roi.x = x;
    roi.y = y;
    roi.width = w;
    roi.height = h;
    roi.angle = angle;
    roi.originMode = MV_ROI_ORIGIN_CENTER;
    return roi;
}

// Builds a filled rectangle as one run per row, numbered from row 0, each covering the same
// columns. The caller owns the result, which is two allocations (the region and its runs), and the
// release tests count both. MakeRegion(3, 2, 4) gives three runs over columns 2..5 and an area of
// 12.
MvRegion* MakeRegion(int32_t rows, int32_t x0, int32_t width)
{
    // Both blocks come from the library's own allocator so that MvReleaseRegion can free them and
    // the allocation statistics see them.
    MvRegion* region = static_cast<MvRegion*>(MvCallocDeb(1, sizeof(MvRegion), __FILE__, __LINE__));
    region->runCount = rows;
    region->width = width;
    region->height = rows;
    region->area = rows * width;
    region->runs = static_cast<MvRegionRun*>(MvAllocDeb(rows * sizeof(MvRegionRun), __FILE__, __LINE__));
    for (int32_t r = 0; r < rows; r++) {
        // The last column is inclusive, hence the minus one: x0 2 and width 4 end at column 5.
        region->runs[r] = MvRegionRun{r, x0, x0 + width - 1};
    }
    return region;
}

} // namespace

class MvRoiTest : public MvTest {
protected:
    void SetUp() override
    {
        MvInitLibrary(1);
        MvTest::SetUp();
    }
};

TEST_F(MvRoiTest, InsideCheckPlacesCornersByTable)
{
    // Each row probes the four placed corners through the image borders: the region fits an
    // image whose last column and row are exactly the right and bottom corners, and fails as
    // soon as either shrinks or the centre moves one pixel beyond the left or top corner.
    const struct {
        const char* name;
        int32_t w, h;
        float angle;
        // An even size is lopsided about its centre: width 20 spans -10..9. A quarter turn maps
        // (x, y) to (-y, x), so 20x10 at pi/2 takes its columns from the negated rows -5..4, which
        // gives -4..5, and its rows from the old columns, -10..9.
        int32_t left, top, right, bottom; // corner extents relative to the centre
    } table[] = {
        {"21x11 at 0", 21, 11, 0.0f, -10, -5, 10, 5},
        {"21x11 at pi/2", 21, 11, kHalfPi, -5, -10, 5, 10},
        {"20x10 at 0", 20, 10, 0.0f, -10, -5, 9, 4},
        {"20x10 at pi/2", 20, 10, kHalfPi, -4, -10, 5, 9},
        {"20x10 at -pi/2", 20, 10, -kHalfPi, -5, -9, 4, 10},
        {"20x10 at pi", 20, 10, 2 * kHalfPi, -9, -4, 10, 5},
        {"20x10 at 3pi/2 (index 270)", 20, 10, 3 * kHalfPi, -5, -9, 4, 10},
        {"1x1 at 0", 1, 1, 0.0f, 0, 0, 0, 0},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        // Puts the leftmost column and topmost row exactly at 0, so the fitting image has no slack
        // on any side. For 20x10 at pi/2 the centre is (4, 10) and the image is 10 x 20.
        const int32_t cx = -row.left;
        const int32_t cy = -row.top;
        const int32_t fitW = cx + row.right + 1;
        const int32_t fitH = cy + row.bottom + 1;
        // Headers without pixel data are enough, because the check has to decide from the image
        // size alone.
        MvImage* fit = MvCreateImageHeader(MvSize{fitW, fitH}, MV_DEPTH_8U, 1);
        MvImage* narrow = MvCreateImageHeader(MvSize{fitW - 1, fitH}, MV_DEPTH_8U, 1);
        MvImage* shallow = MvCreateImageHeader(MvSize{fitW, fitH - 1}, MV_DEPTH_8U, 1);
        MvRoi roi = CentreRoi(cx, cy, row.w, row.h, row.angle);
        EXPECT_EQ(MvCheckRoiInsideImage(fit, &roi), 0);
        EXPECT_EQ(MvCheckRoiInsideImage(narrow, &roi), -1);
        EXPECT_EQ(MvCheckRoiInsideImage(shallow, &roi), -1);
        roi.x = cx - 1;
        EXPECT_EQ(MvCheckRoiInsideImage(fit, &roi), -1);
        // The column is put back before the row is moved, so each failing probe crosses one border
        // only.
        roi.x = cx;
        roi.y = cy - 1;
        EXPECT_EQ(MvCheckRoiInsideImage(fit, &roi), -1);
        ExpectNoError();
        MvReleaseImageHeader(&fit);
        MvReleaseImageHeader(&narrow);
        MvReleaseImageHeader(&shallow);
    }
}

TEST_F(MvRoiTest, InsideCheckOfStatedCases)
{
    MvImage* image = MvCreateImageHeader(MvSize{100, 80}, MV_DEPTH_8U, 1);
    // At angle 0 a 21x11 region reaches 10 columns and 5 rows from its centre, so in a 100x80
    // image the valid centres are columns 10..89 and rows 5..74. Centre column 90 would reach
    // column 100, one past the last. At pi/2 the reaches swap, which is why row 10 passes and row
    // 9 fails.
    const struct {
        int32_t x, y;
        float angle;
        int32_t expected;
    } table[] = {
        {50, 40, 0.0f, 0}, {10, 40, 0.0f, 0}, {9, 40, 0.0f, -1}, {89, 40, 0.0f, 0},
        {90, 40, 0.0f, -1}, {50, 5, 0.0f, 0}, {50, 4, 0.0f, -1}, {50, 74, 0.0f, 0},
        {50, 10, kHalfPi, 0}, {50, 9, kHalfPi, -1},
        // Angles outside one turn or not numbers never index outside the tables.
        {50, 40, 20.0f, 0}, {50, 40, -20.0f, 0}, {50, 40, NAN, -1}, {50, 40, INFINITY, -1},
    };
    for (const auto& row : table) {
        MvRoi roi = CentreRoi(row.x, row.y, 21, 11, row.angle);
        EXPECT_EQ(MvCheckRoiInsideImage(image, &roi), row.expected)
            << row.x << "," << row.y << " angle " << row.angle;
    }
    // A corner-mode ROI is converted first; its region stays the caller's.
    MvRoi corner = CentreRoi(40, 35, 21, 11, 0.0f);
    corner.originMode = MV_ROI_ORIGIN_CORNER;
    corner.region = MakeRegion(11, 0, 21);
    EXPECT_EQ(MvCheckRoiInsideImage(image, &corner), 0);
    ASSERT_NE(corner.region, nullptr);
    // Reading the last run after the check shows that the region was not freed along with any
    // converted copy. Width 21 from column 0 ends at column 20.
    EXPECT_EQ(corner.region->runs[10].lastCol, 20);
    MvReleaseRegion(&corner.region);

    // An unknown mode yields -1 without raising an error, whereas the null ROI below yields the
    // same -1 and does raise. The return value alone does not tell them apart.
    corner.originMode = 7;
    EXPECT_EQ(MvCheckRoiInsideImage(image, &corner), -1);
    ExpectNoError();
    EXPECT_EQ(MvCheckRoiInsideImage(image, nullptr), -1);
    ExpectRaised(MV_ERR_INVALID_POINTER, "Invalid Roi Pointer");
    MvReleaseImageHeader(&image);
}

TEST_F(MvRoiTest, OriginModeConversion)
{
    const struct {
        int32_t mode, x, y, w, h;
        float angle;
        // The offset from anchor to centre is turned with the ROI. For a 10x4 corner ROI it is (5,
        // 2); at pi/2 that becomes (-2, 5), so (10, 20) maps to (8, 25). For the unknown mode, cx
        // and cy are the destination's preset -1 values, which must survive.
        int32_t result, cx, cy;
    } table[] = {
        {MV_ROI_ORIGIN_CORNER, 10, 20, 10, 4, 0.0f, 0, 15, 22},
        {MV_ROI_ORIGIN_LEFT_MIDDLE, 10, 20, 10, 4, 0.0f, 0, 15, 20},
        {MV_ROI_ORIGIN_CENTER, 10, 20, 10, 4, 0.0f, 0, 10, 20},
        {MV_ROI_ORIGIN_CORNER, 10, 20, 10, 4, kHalfPi, 0, 8, 25},
        {MV_ROI_ORIGIN_LEFT_MIDDLE, 10, 20, 10, 4, 2 * kHalfPi, 0, 5, 20},
        {MV_ROI_ORIGIN_CORNER, 0, 0, 5, 3, 0.0f, 0, 2, 2}, // halves 2.5 and 1.5: ties to even
        {7, 10, 20, 10, 4, 0.0f, -2, -1, -1},
    };
    for (const auto& row : table) {
        MvRoi src = CentreRoi(row.x, row.y, row.w, row.h, row.angle);
        src.originMode = row.mode;
        // The destination starts with values no successful row produces, so a field that was not
        // written shows up.
        MvRoi dst = CentreRoi(-1, -1, 1, 1, 0.0f);
        dst.originMode = 9;
        EXPECT_EQ(MvConvertRoiOriginMode(&src, &dst), row.result) << row.mode;
        EXPECT_EQ(dst.x, row.cx) << "mode " << row.mode << " angle " << row.angle;
        EXPECT_EQ(dst.y, row.cy) << "mode " << row.mode << " angle " << row.angle;
        if (row.result == 0) {
            EXPECT_EQ(dst.originMode, MV_ROI_ORIGIN_CENTER);
            EXPECT_EQ(dst.width, row.w);
            EXPECT_EQ(dst.angle, row.angle);
        } else {
            EXPECT_EQ(dst.originMode, 9); // untouched
        }
    }
    MvRoi src = CentreRoi(1, 2, 3, 4, 0.0f);
    // A null destination raises an error yet returns 0, the same value as success, so callers have
    // to look at the error status.
    EXPECT_EQ(MvConvertRoiOriginMode(&src, nullptr), 0);
    ExpectRaised(MV_ERR_NULL_POINTER, "roi null pointer");
}

TEST_F(MvRoiTest, CopyGivesDestinationItsOwnBlocks)
{
    // Both ROIs come from MvCreateRoi because MvReleaseRoi frees the ROI itself as well as its
    // blocks. The struct assignment below overwrites all fields, pointers included, so the region
    // and shape record can only be attached after it.
    MvRoi* src = MvCreateRoi();
    MvRoi* dst = MvCreateRoi();
    ASSERT_NE(src, nullptr);
    *src = CentreRoi(5, 6, 7, 8, 0.25f);
    src->regionType = MV_ROI_SHAPE;
    src->region = MakeRegion(3, 2, 4);
    src->shapeData = MvAllocDeb(MV_ROI_SHAPE_RECORD_SIZE, __FILE__, __LINE__);
    // Only the first 24 bytes of the record are filled in, and only those are compared after the
    // copy.
    const uint64_t words[3] = {11, 22, 33};
    std::memcpy(src->shapeData, words, sizeof words);

    // The destination's own region goes first.
    dst->region = MakeRegion(2, 0, 1);
    MvAllocStats before;
    MvGetAllocStats(&before);
    MvCopyRoi(src, dst);
    ExpectNoError();
    MvAllocStats after;
    MvGetAllocStats(&after);
    EXPECT_EQ(after.frees - before.frees, 2); // old region and its runs

    EXPECT_EQ(dst->x, 5);
    EXPECT_EQ(dst->angle, 0.25f);
    EXPECT_EQ(dst->regionType, MV_ROI_SHAPE);
    ASSERT_NE(dst->region, nullptr);
    // Distinct addresses for the region, its runs and the shape record show a deep copy. A shared
    // block would be freed twice when both ROIs are released at the end.
    EXPECT_NE(dst->region, src->region);
    EXPECT_NE(dst->region->runs, src->region->runs);
    EXPECT_EQ(dst->region->area, 12);
    EXPECT_EQ(dst->region->runs[2].lastCol, 5);
    ASSERT_NE(dst->shapeData, nullptr);
    EXPECT_NE(dst->shapeData, src->shapeData);
    EXPECT_EQ(std::memcmp(dst->shapeData, words, sizeof words), 0);

    // Copying a ROI onto itself changes nothing and frees nothing.
    MvCopyRoi(dst, dst);
    ASSERT_NE(dst->region, nullptr);
    EXPECT_EQ(dst->region->runs[0].firstCol, 2);

    // A source without region leaves the destination without one.
    MvRoi* plain = MvCreateRoi();
    MvCopyRoi(plain, dst);
    EXPECT_EQ(dst->region, nullptr);
    EXPECT_EQ(dst->shapeData, nullptr); // the type-2 record went with the type
    MvReleaseRoi(&plain);

    MvReleaseRoi(&src);
    MvReleaseRoi(&dst);
    EXPECT_EQ(src, nullptr);
    EXPECT_EQ(dst, nullptr);

    // dst was set to null by its release, so both arguments are null here.
    MvCopyRoi(nullptr, dst);
    ExpectRaised(MV_ERR_INVALID_POINTER, "Invalid Roi Pointer");
}

TEST_F(MvRoiTest, CopyOverConvertedRoiDoesNotFreeSharedBlocks)
{
    // After a conversion the destination shares the source's region; copying over it must
    // neither free that region nor leave it with two owners.
    MvRoi* src = MvCreateRoi();
    *src = CentreRoi(10, 10, 4, 4, 0.0f);
    src->originMode = MV_ROI_ORIGIN_CORNER;
    src->region = MakeRegion(4, 10, 4);
    MvRoi* converted = MvCreateRoi();
    // The conversion copies the region pointer, not the region, so until the copy below two ROIs
    // point at one block.
    ASSERT_EQ(MvConvertRoiOriginMode(src, converted), 0);
    EXPECT_EQ(converted->region, src->region);

    MvCopyRoi(src, converted);
    ExpectNoError();
    ASSERT_NE(converted->region, nullptr);
    EXPECT_NE(converted->region, src->region);
    // The allocator must still hold a record for the source's region, which shows that the copy
    // did not free it as the destination's old one.
    EXPECT_TRUE(MvFindAllocRecord(src->region, nullptr));
    EXPECT_EQ(src->region->runs[3].row, 3);

    // Releasing both ROIs works only because each now has a region of its own.
    MvReleaseRoi(&converted);
    MvReleaseRoi(&src);
}

TEST_F(MvRoiTest, ReleaseFreesEverythingOwned)
{
    MvRoi* roi = MvCreateRoi();
    roi->regionType = MV_ROI_SHAPE_EXT;
    roi->region = MakeRegion(2, 0, 3);
    // The record is zeroed so that nothing but the pointer stored below looks like an owned block.
    // For this region type the release follows the pointer at byte offset 8 and frees its target
    // too.
    roi->shapeData = MvCallocDeb(1, MV_ROI_SHAPE_RECORD_SIZE, __FILE__, __LINE__);
    void* inner = MvAllocDeb(40, __FILE__, __LINE__);
    std::memcpy(static_cast<char*>(roi->shapeData) + 8, &inner, sizeof inner);
    MvAllocStats before;
    MvGetAllocStats(&before);
    MvReleaseRoi(&roi);
    MvAllocStats after;
    MvGetAllocStats(&after);
    EXPECT_EQ(roi, nullptr);
    EXPECT_EQ(after.frees - before.frees, 5); // runs, region, inner block, shape record, ROI
    EXPECT_FALSE(MvFindAllocRecord(inner, nullptr));

    // A type-3 destination that received no shape data releases cleanly.
    MvRoi* src = MvCreateRoi();
    src->regionType = MV_ROI_SHAPE_EXT;
    src->shapeData = MvCallocDeb(1, MV_ROI_SHAPE_RECORD_SIZE, __FILE__, __LINE__);
    MvRoi* dst = MvCreateRoi();
    MvCopyRoi(src, dst);
    EXPECT_EQ(dst->regionType, MV_ROI_SHAPE_EXT);
    // The copy carries the region type over but not the record, unlike MV_ROI_SHAPE, whose record
    // is duplicated. The null pointer keeps the two ROIs from sharing a record, and the release
    // has to cope with a type that has no data.
    EXPECT_EQ(dst->shapeData, nullptr);
    MvReleaseRoi(&dst);
    MvReleaseRoi(&src);

    MvRegion* none = nullptr;
    MvReleaseRegion(&none);
    MvReleaseRoi(nullptr);
}

// Adds a source image whose pixels name their own position and a small destination filled with a
// marker, so a test can read off which source pixel landed where and whether anything was written.
class MvExtractTest : public MvRoiTest {
protected:
    void SetUp() override
    {
        MvRoiTest::SetUp();
        src_ = MvCreateImage(MvSize{8, 6}, MV_DEPTH_8U, 1);
        for (int r = 0; r < 6; r++) {
            for (int c = 0; c < 8; c++) {
                // The row is in the high four bits and the column in the low four: 35 is 2 * 16 +
                // 3, row 2 and column 3.
                src_->imageData[r * src_->widthStep + c] = static_cast<char>(r * 16 + c);
            }
        }
        dst_ = MvCreateImage(MvSize{3, 2}, MV_DEPTH_8U, 1);
        // The largest source value is 5 * 16 + 7 = 87, so 0xEE (238) can only mean a byte that was
        // not written.
        std::memset(dst_->imageData, 0xEE, dst_->imageSize);
    }
    void TearDown() override
    {
        MvReleaseImage(&src_);
        MvReleaseImage(&dst_);
        MvRoiTest::TearDown();
    }
    // Returns every byte of the destination buffer in memory order. The tests compare it with six
    // values, so they rely on the 3 x 2 image having no padding at the row ends.
    std::vector<int> Pixels() const
    {
        std::vector<int> out;
        for (int i = 0; i < dst_->imageSize; i++) {
            // Plain char may be signed, and 0xEE would then read as -18 instead of 238.
            out.push_back(static_cast<unsigned char>(dst_->imageData[i]));
        }
        return out;
    }
    MvImage* src_ = nullptr;
    MvImage* dst_ = nullptr;
};

TEST_F(MvExtractTest, RightAngleTurns)
{
    // A 3 x 2 region centred at (4, 3): source rows 2..3, columns 3..5 when unturned.
    const struct {
        int32_t turn;
        float angle;
        // The destination stays 3 x 2 for every turn. At 90 its first row reads source column 4
        // downwards over rows 2..4 (36, 52, 68) and its second row reads column 3. At 270 the
        // columns are read upwards, starting with column 3.
        std::vector<int> expected;
    } table[] = {
        {0, 0.0f, {35, 36, 37, 51, 52, 53}},
        {180, 2 * kHalfPi, {53, 52, 51, 37, 36, 35}},
        {90, kHalfPi, {36, 52, 68, 35, 51, 67}},
        {270, 3 * kHalfPi, {67, 51, 35, 68, 52, 36}},
    };
    for (const auto& row : table) {
        // Refilled for each row so that pixels left by the previous turn cannot pass for a result.
        std::memset(dst_->imageData, 0xEE, dst_->imageSize);
        MvRoi roi = CentreRoi(4, 3, 3, 2, row.angle);
        EXPECT_EQ(icvExtractRoiRightAngle(src_, &roi, dst_, row.turn), 0) << row.turn;
        EXPECT_EQ(Pixels(), row.expected) << row.turn;
    }
    ExpectNoError();
}

TEST_F(MvExtractTest, NothingCopiedOutsideOrForOtherTurns)
{
    const std::vector<int> untouched(6, 0xEE);
    MvRoi outside = CentreRoi(7, 3, 3, 2, 0.0f); // right corner at column 8
    EXPECT_EQ(icvExtractRoiRightAngle(src_, &outside, dst_, 0), -1);
    EXPECT_EQ(Pixels(), untouched);

    MvRoi inside = CentreRoi(4, 3, 3, 2, 0.0f);
    // A turn that is not a right angle returns 0 but copies nothing, so 0 does not prove that the
    // destination was filled.
    EXPECT_EQ(icvExtractRoiRightAngle(src_, &inside, dst_, 45), 0);
    EXPECT_EQ(Pixels(), untouched);

    MvRoi badMode = inside;
    badMode.originMode = 5;
    EXPECT_EQ(icvExtractRoiRightAngle(src_, &badMode, dst_, 0), -1);
    EXPECT_EQ(Pixels(), untouched);
    ExpectNoError();
}

TEST_F(MvExtractTest, BlockReadMustLieInsideSource)
{
    // Even width at 180: the check spans columns 0..3 but the copy would read column -1.
    MvImage* wide = MvCreateImage(MvSize{4, 2}, MV_DEPTH_8U, 1);
    std::memset(wide->imageData, 0xEE, wide->imageSize);
    // Width 4 spans -2..1 about the centre, and the half turn negates that to -1..2, which puts
    // the checked columns at 0..3. The block to copy still starts two columns left of the centre,
    // at 1 - 2 = -1.
    MvRoi even = CentreRoi(1, 3, 4, 2, 2 * kHalfPi);
    EXPECT_EQ(MvCheckRoiInsideImage(src_, &even), 0);
    EXPECT_EQ(icvExtractRoiRightAngle(src_, &even, wide, 180), -1);
    MvReleaseImage(&wide);

    // A turn that does not match the ROI's angle reads a block the check never saw.
    MvImage* five = MvCreateImage(MvSize{5, 2}, MV_DEPTH_8U, 1);
    MvRoi flat = CentreRoi(4, 1, 5, 2, 0.0f); // rows 0..1 unturned, rows -1..3 sideways
    EXPECT_EQ(MvCheckRoiInsideImage(src_, &flat), 0);
    // The matching turn succeeds first, so the two refusals below come from the turn and not from
    // the ROI or the destination.
    EXPECT_EQ(icvExtractRoiRightAngle(src_, &flat, five, 0), 0);
    EXPECT_EQ(icvExtractRoiRightAngle(src_, &flat, five, 90), -1);
    EXPECT_EQ(icvExtractRoiRightAngle(src_, &flat, five, 270), -1);
    MvReleaseImage(&five);

    // A destination smaller than the region is refused.
    MvImage* small = MvCreateImage(MvSize{2, 2}, MV_DEPTH_8U, 1);
    MvRoi roi = CentreRoi(4, 3, 3, 2, 0.0f);
    EXPECT_EQ(icvExtractRoiRightAngle(src_, &roi, small, 0), -1);
    MvReleaseImage(&small);
    ExpectNoError();
}

}  // namespace mv_roi_test
