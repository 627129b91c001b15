// Focus comparison record and exposure step: geometry by image size, tile scores, weights,
// the order of equal scores, the distance rule of the kept tiles, a sweep from sharp to
// blurred images made with OpenCV that must pick the sharp one, and the exposure step table.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "MvTestSupport.h"

#ifdef MVL_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace mv_focus_test {

namespace {

// A pair of 8-bit direction and strength images filled by the test.
struct EdgeImages {
    MvImage* dir;
    MvImage* str;
    EdgeImages(int32_t width, int32_t height, uint8_t strength, uint8_t direction)
        : dir(MvCreateImage({width, height}, MV_DEPTH_8U, 1)),
          str(MvCreateImage({width, height}, MV_DEPTH_8U, 1))
    {
        memset(dir->imageData, direction, size_t(dir->imageSize));
        memset(str->imageData, strength, size_t(str->imageSize));
    }
    ~EdgeImages()
    {
        MvReleaseImage(&dir);
        MvReleaseImage(&str);
    }
    void Fill(int32_t x, int32_t y, int32_t w, int32_t h, uint8_t strength, uint8_t direction)
    {
        for (int32_t r = y; r < y + h; r++) {
            memset(str->imageData + r * str->widthStep + x, strength, size_t(w));
            memset(dir->imageData + r * dir->widthStep + x, direction, size_t(w));
        }
    }
};

// Tile set-up of one image into the next slots of the record.
void AddTiles(MvFocusComparisonSequence* seq, const MvImage* dir, const MvImage* str)
{
    const int32_t i = seq->ImgCounter;
    const int32_t n = seq->SideTilesNum;
    icvSetupFocusTiles(dir, str, n, seq->keptTiles, seq->keptRois[i], seq->keptScores[i],
                       &seq->tileMeans[i * n * n], seq, seq->edgeThreshold);
    seq->ImgCounter++;
}

} // namespace

class MvFocusTest : public MvTest {};

TEST_F(MvFocusTest, GeometryFollowsTheImageSize)
{
    const struct {
        int32_t w, h;
        int32_t halving, expectedW, expectedH, n, kept, tileW, tileH;
    } table[] = {
        {1280, 960, 1, 640, 480, 8, 4, 80, 60},
        {512, 512, 1, 256, 256, 8, 4, 32, 32},
        {752, 480, 0, 752, 480, 8, 4, 94, 60},
        {320, 240, 0, 320, 240, 6, 4, 53, 40},
        {256, 256, 0, 256, 256, 8, 4, 32, 32},
        {130, 10, 0, 130, 10, 4, 4, 32, 2},
        {64, 40, 0, 64, 40, 2, 4, 32, 20},
        {60, 40, 0, 60, 40, 1, 1, 60, 40},
    };
    for (const auto& row : table) {
        MvFocusComparisonSequence* seq = MvCreateFocusComparisonSequence(row.w, row.h);
        ASSERT_NE(seq, nullptr);
        EXPECT_EQ(seq->halving, row.halving) << row.w << "x" << row.h;
        EXPECT_EQ(seq->expectedWidth, row.expectedW) << row.w << "x" << row.h;
        EXPECT_EQ(seq->expectedHeight, row.expectedH) << row.w << "x" << row.h;
        EXPECT_EQ(seq->SideTilesNum, row.n) << row.w << "x" << row.h;
        EXPECT_EQ(seq->gridCols, row.n);
        EXPECT_EQ(seq->gridRows, row.n);
        EXPECT_EQ(seq->keptTiles, row.kept) << row.w << "x" << row.h;
        EXPECT_EQ(seq->tileWidth, row.tileW) << row.w << "x" << row.h;
        EXPECT_EQ(seq->tileHeight, row.tileH) << row.w << "x" << row.h;
        EXPECT_EQ(seq->reserved, 2);
        EXPECT_EQ(seq->edgeThreshold, 10);
        EXPECT_EQ(seq->bestImage, -1);
        EXPECT_EQ(seq->bestTileImage, 0);
        EXPECT_EQ(seq->ImgCounter, 0);
        EXPECT_NE(seq->pool[1023], nullptr);
        MvReleaseFocusComparisonSequence(&seq);
        EXPECT_EQ(seq, nullptr);
    }
    ExpectNoError();
}

TEST_F(MvFocusTest, OneTileScoresItsCountAndMean)
{
    // 60 x 40: one tile; rows 1..37 and columns 1..57 are visited.
    MvFocusComparisonSequence* seq = MvCreateFocusComparisonSequence(60, 40);
    EdgeImages img(60, 40, 20, 0);
    img.Fill(0, 0, 60, 1, 200, 0);   // the border row stays out
    img.Fill(0, 39, 60, 1, 200, 0);
    AddTiles(seq, img.dir, img.str);
    ExpectNoError();
    const int32_t counted = 37 * 57;
    EXPECT_EQ(seq->tileMeans[0], 20 * 256);
    // one class: value = 16 * (counted + 1) * 0.0625; weight 0.5
    EXPECT_FLOAT_EQ(seq->keptScores[0][0], 0.5f * float(counted + 1));
    ASSERT_NE(seq->keptRois[0][0], nullptr);
    EXPECT_EQ(seq->keptRois[0][0]->width, 60);
    EXPECT_EQ(seq->keptRois[0][0]->height, 40);

    // Two classes, 3:1, and direction bits above 127 ignored: value = 0.75 * 16 * (c + 1) / 16.
    EdgeImages two(60, 40, 20, 8);
    two.Fill(0, 0, 60, 40, 20, 128 + 3);
    two.Fill(0, 0, 15, 40, 20, 8);  // columns 1..14 of class 1
    AddTiles(seq, two.dir, two.str);
    const float m = float(43 * 37), s = float(57 * 37);
    EXPECT_FLOAT_EQ(seq->keptScores[1][0], 0.5f * (m * 16.0f / s * float(counted + 1) * 0.0625f));
    EXPECT_EQ(seq->ImgCounter, 2);

    MvFocusComparisonSequenceReset(seq);
    EXPECT_EQ(seq->ImgCounter, 0);
    EXPECT_EQ(seq->keptRois[0][0], nullptr) << "kept tiles are released";
    EXPECT_EQ(seq->keptRois[1][0], nullptr);
    MvReleaseFocusComparisonSequence(&seq);
}

TEST_F(MvFocusTest, AddedImagesAreCheckedAndAFlatSweepHasNoBestImage)
{
    MvFocusComparisonSequence* seq = MvCreateFocusComparisonSequence(64, 48);
    ASSERT_NE(seq, nullptr);
    MvImage* flat = MvCreateImage({64, 48}, MV_DEPTH_8U, 1);
    memset(flat->imageData, 90, size_t(flat->imageSize));
    MvImage* other = MvCreateImage({66, 48}, MV_DEPTH_8U, 1);
    EXPECT_EQ(MvFocusComparisonSequenceAddImage(seq, other), -1) << "size mismatch";
    EXPECT_EQ(seq->ImgCounter, 0);
    ExpectNoError();
    for (int32_t i = 0; i < MAX_IMAGES_FOR_FOCUS_COMPARISON; i++) {
        ASSERT_EQ(MvFocusComparisonSequenceAddImage(seq, flat), i);
    }
    EXPECT_EQ(MvFocusComparisonSequenceAddImage(seq, flat), MAX_IMAGES_FOR_FOCUS_COMPARISON - 1);
    ExpectRaised(-3, "Assertion: a->ImgCounter<MAX_IMAGES_FOR_FOCUS_COMPARISON failed");
    EXPECT_EQ(MvFocusComparisonSequenceAddImage(seq, nullptr), MAX_IMAGES_FOR_FOCUS_COMPARISON - 1);
    ExpectRaised(-3, "Assertion: src_img!=NULL failed");
    EXPECT_EQ(MvFocusComparisonSequenceAddImage(nullptr, flat), -1);
    ExpectRaised(-3, "Assertion: a!=NULL failed");

    MvFocusComparisonSequenceEvaluateScores(seq);
    EXPECT_EQ(MvFocusComparisonSequenceGetBestScoreImageIndex(seq), -1) << "no edges: no image scores above 0";
    EXPECT_EQ(MvFocusComparisonSequenceGetScore(seq, 0), 0);
    EXPECT_EQ(MvFocusComparisonSequenceGetScore(seq, -1), 0);
    EXPECT_EQ(MvFocusComparisonSequenceGetScore(seq, MAX_IMAGES_FOR_FOCUS_COMPARISON), 0);
    ExpectNoError();
    MvReleaseImage(&flat);
    MvReleaseImage(&other);
    MvReleaseFocusComparisonSequence(&seq);
}

TEST_F(MvFocusTest, EdgeDirectionsDecideWhichNeighboursThinAnEdge)
{
    // A ramp edge one pixel wide (0, 100, 200) has its strongest gradient on the middle
    // line, with weaker lines on both sides: thinned across the edge (left and right for a
    // vertical edge, above and below for a horizontal one, the diagonals for diagonal ones)
    // only that line stays. Compared along the edge instead, it would meet its equals and
    // vanish.
    struct Case {
        const char* edge;
        uint8_t (*pixel)(int32_t x, int32_t y);
        int32_t ridge;  // strength of the middle line
    } cases[] = {
        {"vertical", [](int32_t x, int32_t) { return uint8_t(x < 29 ? 0 : x == 29 ? 100 : 200); }, 200},
        {"horizontal", [](int32_t, int32_t y) { return uint8_t(y < 19 ? 0 : y == 19 ? 100 : 200); }, 200},
        {"diagonal", [](int32_t x, int32_t y) { return uint8_t(x + y < 49 ? 0 : x + y == 49 ? 100 : 200); }, 150},
        {"anti-diagonal", [](int32_t x, int32_t y) { return uint8_t(x - y < 9 ? 0 : x - y == 9 ? 100 : 200); },
         150},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.edge);
        MvFocusComparisonSequence* seq = MvCreateFocusComparisonSequence(60, 40);  // one tile
        MvImage* image = MvCreateImage({60, 40}, MV_DEPTH_8U, 1);
        for (int32_t y = 0; y < 40; y++) {
            for (int32_t x = 0; x < 60; x++) {
                image->imageData[y * image->widthStep + x] = char(c.pixel(x, y));
            }
        }
        ASSERT_EQ(MvFocusComparisonSequenceAddImage(seq, image), 0);
        ExpectNoError();
        // Only the middle line is left: the tile's mean strength is the ridge's (the weaker
        // side lines would pull it down, a wrongly thinned ridge would leave nothing).
        EXPECT_EQ(seq->tileMeans[0], c.ridge * 256) << seq->tileMeans[0] / 256;
        MvFocusComparisonSequenceEvaluateScores(seq);
        EXPECT_EQ(MvFocusComparisonSequenceGetBestScoreImageIndex(seq), 0);
        EXPECT_EQ(MvFocusComparisonSequenceGetScore(seq, 0), seq->tileMeans[0]);
        MvReleaseImage(&image);
        MvReleaseFocusComparisonSequence(&seq);
    }
}

TEST_F(MvFocusTest, WeakTilesScoreTheirWeightAndEqualScoresKeepGridOrder)
{
    // 160 x 160 gives four tiles per side; nothing reaches the threshold.
    MvFocusComparisonSequence* seq = MvCreateFocusComparisonSequence(160, 160);
    ASSERT_EQ(seq->SideTilesNum, 4);
    EdgeImages img(160, 160, 9, 0);
    img.Fill(45, 45, 6, 6, 255, 0);  // 36 strong pixels in tile (1, 1): still at most 40
    AddTiles(seq, img.dir, img.str);
    ExpectNoError();
    // Tile (2, 2) has weight 1; the four at weight 0.9375 follow in grid order, and (3, 2)
    // is the one left out.
    const int32_t expected[4][2] = {{80, 80}, {80, 40}, {40, 80}, {120, 80}};
    const float weights[4] = {1.0f, 0.9375f, 0.9375f, 0.9375f};
    for (int j = 0; j < 4; j++) {
        ASSERT_NE(seq->keptRois[0][j], nullptr);
        EXPECT_EQ(seq->keptRois[0][j]->x, expected[j][0]) << j;
        EXPECT_EQ(seq->keptRois[0][j]->y, expected[j][1]) << j;
        EXPECT_EQ(seq->keptRois[0][j]->width, 40);
        EXPECT_FLOAT_EQ(seq->keptScores[0][j], weights[j] * 0.00625f) << j;
    }
    EXPECT_EQ(seq->tileMeans[5], 255 * 256) << "mean of tile (1, 1)";
    EXPECT_EQ(seq->tileMeans[0], 0);
    MvReleaseFocusComparisonSequence(&seq);
}

TEST_F(MvFocusTest, KeptTilesLieNearTheBestOne)
{
    // 640 x 480 (as processed), 8 x 8 tiles of 80 x 60: a tile is kept when its corner lies
    // within sqrt(38400) of the best tile's corner.
    MvFocusComparisonSequence* seq = MvCreateFocusComparisonSequence(640, 480);
    ASSERT_EQ(seq->SideTilesNum, 8);
    EdgeImages img(640, 480, 0, 0);
    img.Fill(320, 240, 80, 60, 100, 0);   // A (4, 4): best
    img.Fill(400, 420, 80, 60, 100, 0);   // D (7, 5): corner 80, 180 away: 38800, left out
    img.Fill(0, 0, 80, 60, 100, 0);       // B (0, 0): far away, left out
    img.Fill(480, 300, 40, 50, 100, 0);   // E (5, 6): 160, 60 away: 29200, kept
    AddTiles(seq, img.dir, img.str);
    ExpectNoError();
    const int32_t expected[4][2] = {{320, 240}, {480, 300}, {320, 180}, {240, 240}};
    for (int j = 0; j < 4; j++) {
        EXPECT_EQ(seq->keptRois[0][j]->x, expected[j][0]) << j;
        EXPECT_EQ(seq->keptRois[0][j]->y, expected[j][1]) << j;
    }
    EXPECT_GT(seq->keptScores[0][0], seq->keptScores[0][1]);
    EXPECT_EQ(seq->tileMeans[7 * 8 + 5], 100 * 256);
    MvReleaseFocusComparisonSequence(&seq);
}

TEST_F(MvFocusTest, SmallGridKeepsItsBestTilesAndLeavesTheOtherSlots)
{
    MvFocusComparisonSequence* seq = MvCreateFocusComparisonSequence(64, 40);
    ASSERT_EQ(seq->SideTilesNum, 2);
    EdgeImages img(64, 40, 0, 0);
    img.Fill(32, 20, 31, 19, 50, 0);  // tile (1, 1) strong
    seq->keptRois[0][2] = MvCreateRoi();
    seq->keptRois[0][2]->x = 77;
    seq->keptScores[0][2] = -1.0f;
    AddTiles(seq, img.dir, img.str);
    ExpectNoError();
    EXPECT_EQ(seq->keptRois[0][0]->x, 32);
    EXPECT_EQ(seq->keptRois[0][0]->y, 20);
    EXPECT_NE(seq->keptRois[0][1], nullptr);
    EXPECT_EQ(seq->keptRois[0][2]->x, 77) << "slot beyond n untouched";
    EXPECT_EQ(seq->keptScores[0][2], -1.0f);
    EXPECT_EQ(seq->keptRois[0][3], nullptr);
    MvReleaseFocusComparisonSequence(&seq);
}

TEST_F(MvFocusTest, BrokenLimitsAreAssertions)
{
    MvFocusComparisonSequence* seq = MvCreateFocusComparisonSequence(64, 64);
    EdgeImages img(64, 64, 0, 0);
    MvImage* rgb = MvCreateImage({64, 64}, MV_DEPTH_8U, 3);
    icvSetupFocusTiles(img.dir, img.str, 33, 4, seq->keptRois[0], seq->keptScores[0],
                       seq->tileMeans, seq, 10);
    EXPECT_EQ(MvGetErrStatus(), -3);
    ClearStatus();
    icvSetupFocusTiles(img.dir, rgb, 2, 4, seq->keptRois[0], seq->keptScores[0], seq->tileMeans,
                       seq, 10);
    EXPECT_EQ(MvGetErrStatus(), -3);
    ClearStatus();
    icvSetupFocusTiles(img.dir, img.str, 2, 4, seq->keptRois[0], seq->keptScores[0],
                       seq->tileMeans, nullptr, 10);
    EXPECT_EQ(MvGetErrStatus(), -3);
    ClearStatus();
    EXPECT_EQ(seq->keptRois[0][0], nullptr);
    MvReleaseImage(&rgb);
    MvReleaseFocusComparisonSequence(&seq);
}

TEST_F(MvFocusTest, ExposureStepTable)
{
    int32_t bins = 32;
    MvHistogram* hist = MvCreateHistWDataType(&bins, nullptr);
    int32_t* c = static_cast<MvMatND*>(hist->bins)->data.i;
    const struct {
        std::vector<std::pair<int, int32_t>> counts;
        float step;
    } table[] = {
        {{{0, 100}}, 0.0f},
        {{{0, 20}, {10, 21}}, -0.037037037f * 6.0f},
        {{{6, 21}}, -0.037037037f * 2.0f},
        {{{31, 9000}}, -1.0f},
        {{{0, 100}, {29, 1000}, {30, 1000}, {31, 2000}}, -0.5f},
        {{{0, 100}, {29, 1000}}, -0.25f},
        {{{0, 100}, {29, 100}}, 0.0f},
        {{{0, 100}, {31, 500}, {30, 99}}, 0.0f},
        {{{0, 100}, {31, 500}, {30, 100}}, -0.25f},
        {{{0, 100}, {31, 501}, {30, 10}}, -0.25f},
        {{{0, 100}, {31, 6000}}, -0.7f},
        {{{0, 100}, {30, 3000}}, -0.25f},
        {{{3, 20}}, -1.0370370f},
        {{}, -1.0370370f},
    };
    for (const auto& row : table) {
        std::fill(c, c + 32, 0);
        for (auto [bin, count] : row.counts) {
            c[bin] = count;
        }
        EXPECT_FLOAT_EQ(icvEvalExposureStep(hist->bins, 10000), row.step)
            << row.counts.size() << " entries, first " << (row.counts.empty() ? -1 : row.counts[0].first);
    }
    MvReleaseHist(&hist);
    ExpectNoError();
}

#ifdef MVL_HAVE_OPENCV

namespace {

// Edge strength (saturated Sobel magnitude / 4) and direction (angle mod 180 degrees as
// 0..127) of a grey image, as the focus processing hands them to the tile set-up.
void EdgeImagesOf(const cv::Mat& grey, cv::Mat& direction, cv::Mat& strength)
{
    cv::Mat gx, gy;
    cv::Sobel(grey, gx, CV_32F, 1, 0, 3);
    cv::Sobel(grey, gy, CV_32F, 0, 1, 3);
    cv::Mat mag, angle;
    cv::cartToPolar(gx, gy, mag, angle, true);
    mag.convertTo(strength, CV_8U, 0.25);
    direction.create(grey.size(), CV_8U);
    for (int y = 0; y < grey.rows; y++) {
        for (int x = 0; x < grey.cols; x++) {
            float a = std::fmod(angle.at<float>(y, x), 180.0f);
            direction.at<uint8_t>(y, x) = uint8_t(std::min(127.0f, a * 128.0f / 180.0f));
        }
    }
}

// Mean of the tile means of image i at the kept tile places of image best.
int64_t ImageScore(const MvFocusComparisonSequence* seq, int32_t i, int32_t best)
{
    const int32_t n = seq->SideTilesNum;
    const int32_t W = seq->expectedWidth, H = seq->expectedHeight;
    int64_t sum = 0;
    for (int32_t j = 0; j < seq->keptTiles; j++) {
        const MvRoi* roi = seq->keptRois[best][j];
        int32_t q = (n * n * roi->y) / H + (n * roi->x) / W;
        sum += seq->tileMeans[i * n * n + q];
    }
    return sum / seq->keptTiles;
}

} // namespace

TEST_F(MvFocusTest, SweepFromSharpToBlurredPicksTheSharpImage)
{
    for (cv::Size input : {cv::Size(752, 480), cv::Size(1280, 960)}) {
        SCOPED_TRACE(testing::Message() << input.width << "x" << input.height);
        // Random blocks of grey, with a sharp one at index 2 of the sweep.
        cv::Mat small(input.height / 8, input.width / 8, CV_8U);
        cv::RNG rng(7);
        rng.fill(small, cv::RNG::UNIFORM, 0, 256);
        cv::Mat sharp;
        cv::resize(small, sharp, input, 0, 0, cv::INTER_NEAREST);
        const double sigmas[] = {3.0, 1.5, 0.0, 1.0, 2.0, 4.0};

        MvFocusComparisonSequence* seq = MvCreateFocusComparisonSequence(input.width, input.height);
        ASSERT_NE(seq, nullptr);
        for (double sigma : sigmas) {
            cv::Mat image = sharp.clone();
            if (sigma > 0) {
                cv::GaussianBlur(sharp, image, cv::Size(0, 0), sigma);
            }
            if (seq->halving) {
                cv::resize(image, image, cv::Size(seq->expectedWidth, seq->expectedHeight), 0, 0,
                           cv::INTER_AREA);
            }
            ASSERT_EQ(image.cols, seq->expectedWidth);
            cv::Mat direction, strength;
            EdgeImagesOf(image, direction, strength);
            MvImage dir, str;
            MvInitImageHeader(&dir, {image.cols, image.rows}, MV_DEPTH_8U, 1);
            MvInitImageHeader(&str, {image.cols, image.rows}, MV_DEPTH_8U, 1);
            dir.imageData = reinterpret_cast<char*>(direction.data);
            dir.widthStep = int32_t(direction.step);
            str.imageData = reinterpret_cast<char*>(strength.data);
            str.widthStep = int32_t(strength.step);
            AddTiles(seq, &dir, &str);
            ExpectNoError();
        }
        int32_t bestTiles = 0;
        for (int32_t i = 1; i < seq->ImgCounter; i++) {
            if (seq->keptScores[i][0] > seq->keptScores[bestTiles][0]) {
                bestTiles = i;
            }
        }
        int32_t best = -1;
        int64_t bestScore = 0;
        for (int32_t i = 0; i < seq->ImgCounter; i++) {
            int64_t score = ImageScore(seq, i, bestTiles);
            if (score > bestScore) {
                best = i;
                bestScore = score;
            }
        }
        EXPECT_EQ(best, 2);
        MvReleaseFocusComparisonSequence(&seq);
    }
}

TEST_F(MvFocusTest, AddImageSweepFromSharpToBlurredPicksTheSharpImage)
{
    // The whole comparison over OpenCV-blurred images: every grid size, with and without
    // halving; the score falls off on both sides of the sharp image.
    for (cv::Size input : {cv::Size(64, 48), cv::Size(160, 120), cv::Size(320, 240), cv::Size(752, 480),
                           cv::Size(1280, 960)}) {
        SCOPED_TRACE(testing::Message() << input.width << "x" << input.height);
        cv::Mat small(std::max(2, input.height / 8), std::max(2, input.width / 8), CV_8U);
        cv::RNG rng(11);
        rng.fill(small, cv::RNG::UNIFORM, 0, 256);
        cv::Mat sharp;
        cv::resize(small, sharp, input, 0, 0, cv::INTER_NEAREST);
        const double sigmas[] = {4.0, 2.0, 1.0, 0.0, 1.5, 3.0};
        MvFocusComparisonSequence* seq = MvCreateFocusComparisonSequence(input.width, input.height);
        ASSERT_NE(seq, nullptr);
        for (double sigma : sigmas) {
            cv::Mat image = sharp.clone();
            if (sigma > 0) {
                cv::GaussianBlur(sharp, image, cv::Size(0, 0), seq->halving ? 2 * sigma : sigma);
            }
            MvImage header;
            MvInitImageHeader(&header, {image.cols, image.rows}, MV_DEPTH_8U, 1);
            header.imageData = reinterpret_cast<char*>(image.data);
            header.widthStep = int32_t(image.step);
            const int32_t next = seq->ImgCounter;
            EXPECT_EQ(MvFocusComparisonSequenceAddImage(seq, &header), next);
        }
        ExpectNoError();
        // The tiles are chosen by their edge counts (any image may supply them); the
        // images are compared by their edge strength there.
        MvFocusComparisonSequenceEvaluateScores(seq);
        ExpectNoError();
        EXPECT_EQ(MvFocusComparisonSequenceGetBestScoreImageIndex(seq), 3);
        for (int32_t i = 0; i < 3; i++) {
            EXPECT_LT(MvFocusComparisonSequenceGetScore(seq, i), MvFocusComparisonSequenceGetScore(seq, i + 1))
                << i;
        }
        for (int32_t i = 3; i < 5; i++) {
            EXPECT_GT(MvFocusComparisonSequenceGetScore(seq, i), MvFocusComparisonSequenceGetScore(seq, i + 1))
                << i;
        }
        MvReleaseFocusComparisonSequence(&seq);
    }
}

#endif // MVL_HAVE_OPENCV

}  // namespace mv_focus_test
