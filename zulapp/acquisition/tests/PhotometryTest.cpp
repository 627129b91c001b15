// The exposure score branch by branch, the exposure and gain search on its
// own, and the photometry set-up on a scene model: the scripted sensor's
// grey level is reflectance x exposure x analogue gain / 64 (clipped at 255).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "ExposureScore.hpp"
#include "ImageSetupTestSupport.hpp"
#include "PhotometryWorkingItem.hpp"

namespace photometry_test {

using namespace ImageSetupTest;
using VivedOzuzoveDezezazudNs::PromiseCancelResult;
using VivedOzuzoveDezezazudNs::PromiseWaitResult;
using P = PhotometryWorkingItemState;

namespace {

using Bins = std::vector<std::pair<int, int32_t>>;  // (bin, count)

// Runs a table of hand-built histograms through ExposureScoreOfHistogram and compares the score
// exactly. Negative scores mean under-exposed, positive ones over-exposed and 0 well exposed. The
// three rows that name a k in 6, 8 and 10 fit (k - 4) * 100 / 27 cut to an integer: k = 10 gives
// 22, k = 8 gives 14, k = 6 gives 7. A change to rounding therefore shows up here as well as a
// change of branch.
TEST(ExposureScore, EachBranchOfTheDecision) {
    struct Case {
        const char* branch;
        Bins bins;
        int32_t expected;
    };
    auto flat = [](int from, int to, int32_t count) {
        Bins b;
        for (int i = from; i <= to; ++i) {
            b.push_back({i, count});
        }
        return b;
    };
    // 24 bins of 100 plus 200 in bin 31 make 2600 counts, with bins 28 to 30 empty. The bins up to
    // 30 hold 2400 of them, about 92 %, which puts this case over the 75 % limit while the top bin
    // is still filled.
    Bins topHeavy = flat(4, 27, 100);
    topHeavy.push_back({31, 200});
    const Case cases[] = {
        {"narrow peak in bin 26: brightest-bin rule, well exposed", {{26, 1000}}, 0},
        {"narrow peak in bin 20: brightest-bin rule, under-exposed", {{20, 1000}}, -23},
        {"all black: C[O] >= 75 % with a bright tail over 24 bins", {{0, 1000}}, -100},
        {"all white: no bright tail, step rule with k = 31", {{31, 1000}}, 100},
        {"dark tail of 10 bins, no bright tail: step rule with k = 10", flat(10, 31, 100), 22},
        {"bright tail > dark tail + 4: brightest-bin rule", flat(2, 20, 100), -23},
        {"dark tail > bright tail + 4: step rule with k = 8", flat(8, 29, 100), 14},
        {"balanced tails, empty top bin: top-bin rule", flat(4, 27, 100), 0},
        {"minimum at 30 holding 75 %, no bright tail: step rule on the top bins", topHeavy, 25},
        {"minimum at 9 holding 75 %, dark tail over 4: step rule with k = 6",
         {{6, 1000}, {7, 1000}, {8, 1000}, {9, 10}, {10, 100}, {11, 100}},
         7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.branch);
        // Bins a case does not list must read as empty, hence the zeroed array. A bin may appear
        // once per case: a repeated one would overwrite its count in h but add to n, and the total
        // would no longer match the histogram.
        int32_t h[ExposureBins] = {};
        int32_t n = 0;
        for (const auto& [bin, count] : c.bins) {
            h[bin] = count;
            n += count;
        }
        EXPECT_EQ(ExposureScoreOfHistogram(h, n), c.expected);
    }
}

// Separates the ways a measurement can be missing. A null image and an empty region have their own
// return codes, while an unsupported depth returns 0, the same number as a well exposed image, so
// a caller has to look at the flag before it believes a 0.
TEST(ExposureScore, ImagesTheMeasureCannotUse) {
    bool unsupported = false;
    EXPECT_EQ(ExposureScoreOfAcquiredImage(AcquisitionImagePtr(), unsupported), ExposureScoreNoImage);
    EXPECT_FALSE(unsupported);
    MvImage* wide = MvCreateImage(MvSize{16, 16}, MV_DEPTH_16U, 1);
    ASSERT_NE(wide, nullptr);
    EXPECT_EQ(ExposureScoreOfImage(wide, unsupported), 0);
    EXPECT_TRUE(unsupported) << "only 8-bit images are measured";
    MvReleaseImage(&wide);
    MvImage* tiny = MvCreateImage(MvSize{1, 1}, MV_DEPTH_8U, 1);
    EXPECT_EQ(ExposureScoreOfImage(tiny, unsupported), ExposureScoreRegionFailed) << "an empty central region";
    MvReleaseImage(&tiny);
    // Only the central half counts: a bright frame around a well exposed
    // centre (large enough that the 0.2 % tail threshold is at least 1).
    MvImage* framed = MvCreateImage(MvSize{80, 80}, MV_DEPTH_8U, 1);
    for (int y = 0; y < 80; ++y) {
        for (int x = 0; x < 80; ++x) {
            // The centre patch is 44 x 44 pixels, columns and rows 18 to 61. The central half of
            // 80 would be 20 to 59, so the patch covers it with two pixels to spare and the 255
            // frame stays outside the measure. That half has 1600 pixels, of which 0.2 % is 3.
            const bool centre = x >= 18 && x < 62 && y >= 18 && y < 62;
            // Rows are addressed through widthStep because an image row may be padded beyond its
            // width. With 256 levels split over 32 bins, grey 210 falls in bin 26, the bin the
            // first test scores as 0.
            framed->imageData[y * framed->widthStep + x] = static_cast<char>(centre ? 210 : 255);
        }
    }
    EXPECT_EQ(ExposureScoreOfImage(framed, unsupported), 0);
    MvReleaseImage(&framed);
}

// Runs the search against a score function of the setting.
template <class F>
PhotometrySearch RunSearch(int32_t exposureMin, int32_t exposureStart, int32_t gainCount, F score, int& images) {
    // Plays the part of the sensor: the score comes straight from the setting, so the search is
    // tested without images. The range checks run before every score, which catches a setting that
    // leaves its limits in the middle of the search and not just in the result.
    PhotometrySearch search(exposureMin, exposureStart, gainCount);
    images = 0;
    for (;;) {
        EXPECT_GE(search.gainIndex, 0);
        EXPECT_LT(search.gainIndex, gainCount) << "gain index past the table";
        EXPECT_GE(search.exposure, exposureMin);
        EXPECT_LE(search.exposure, exposureStart);
        ++images;
        // Step returns true when the search is over, and the image that ends it is already
        // counted. The limit of 1000 keeps a search that does not end from hanging the test; it
        // then returns unfinished and the caller's expectations have to catch it.
        if (search.Step(score(search.Setting())) || images > 1000) {
            return search;
        }
    }
}

// Covers the ways the search can stop when it runs into a limit, plus the immediate hit. Each
// score function is constant or changes in one direction, so the best setting is known beforehand.
TEST(PhotometrySearchTest, EndingsOfTheBisection) {
    int images = 0;
    // Over-exposed everywhere, less so at shorter exposures: down to the
    // shortest exposure at gain step 0.
    PhotometrySearch over =
        RunSearch(20, 10000, 16, [](PhotometrySetting s) { return 10 + s.exposure; }, images);
    // The score is 10010 at exposure 10000 and still 30 at 20, so it stays positive down to the
    // lower limit and the smallest value found there wins.
    EXPECT_EQ(over.Setting(), (PhotometrySetting{20, 0}));
    // Equally over-exposed everywhere: the first image keeps the best score.
    PhotometrySearch flat = RunSearch(20, 10000, 16, [](PhotometrySetting) { return 50; }, images);
    // A later score that merely equals the best must not replace it; otherwise the result would
    // drift to the shortest exposure without any gain in quality.
    EXPECT_EQ(flat.Setting(), (PhotometrySetting{10000, 0}));
    // Under-exposed everywhere, less so with more gain: the last gain step,
    // never one past it.
    PhotometrySearch under =
        RunSearch(20, 10000, 16, [](PhotometrySetting s) { return -40 + s.gainIndex; }, images);
    // At gain step 15 the score is -40 + 15 = -25, the closest to zero this function reaches. A
    // table of 16 steps has 15 as its last valid index, and gainHigh must stay there too, since a
    // bound of 16 could lead to a read past the gain table.
    EXPECT_EQ(under.Setting(), (PhotometrySetting{10000, 15}));
    EXPECT_EQ(under.gainHigh, 15);
    // A one-step table stays at step 0.
    PhotometrySearch single = RunSearch(20, 10000, 1, [](PhotometrySetting) { return -40; }, images);
    EXPECT_EQ(single.gainIndex, 0);
    // A score 0 at the start ends after one image.
    PhotometrySearch first = RunSearch(20, 10000, 16, [](PhotometrySetting) { return 0; }, images);
    EXPECT_EQ(images, 1);
    EXPECT_EQ(first.Setting(), (PhotometrySetting{10000, 0}));
}

TEST(PhotometrySearchTest, NoSettingScoresZeroYetTheSearchEnds) {
    // Light = exposure x (gain step + 1) with a jump over the well exposed
    // band: both sides are seen, none scores 0. Left to the bisections alone
    // the search would swing between them for ever.
    auto score = [](PhotometrySetting s) {
        // The longest exposure gives light 10000 at gain step 0, scoring -30, and 30000 at gain
        // step 2, scoring 5 + 3 = 8. The score thus jumps from -30 to 8, and 8 is the smallest
        // positive value possible.
        const int64_t light = int64_t{s.exposure} * (s.gainIndex + 1);
        return light >= 30000 ? 5 + static_cast<int32_t>(light / 10000) : -30;
    };
    int images = 0;
    PhotometrySearch search = RunSearch(20, 10000, 16, score, images);
    EXPECT_LE(images, PhotometrySearch::MaxImages);
    // With no zero found, the result is the remembered setting whose score has the smaller
    // absolute value. Here that is the over-exposed one.
    EXPECT_EQ(search.Setting(), search.bestOver) << "|best over| 8 beats |best under| 30";
    std::printf("search without a zero score ended after %d images\n", images);
}

// ---------------------------------------------------------------- scene model

class PhotometryTest : public ImageSetupFixture {
protected:
    void SetUp() override {
        ImageSetupFixture::SetUp();
        RadArodavu::ResetCurrent();
    }
    // reflectance(i) of pixel i in 1/1000.
    template <class R>
    void Scene(R reflectance) {
        // The reflectance function is captured by value because the sensor calls the lambda later,
        // when Scene has long returned. Clipping comes before the cast since converting a double
        // beyond the range of uint8_t is undefined. For example, reflectance 500 at exposure 10000
        // and gain 17 gives 0.5 * 10000 * 17 / 64 = 1328, stored as 255.
        sensor->pixel = [reflectance](uint64_t i, const HalNs::Sensor::Configuration& c) {
            const double grey = reflectance(i) / 1000.0 * c.ExposureTime * c.AnalogGain / 64.0;
            return static_cast<uint8_t>(std::min(255.0, grey));
        };
    }
    // Starts a set-up without trigger sources or owner tokens, so it acquires by itself. INT32_MAX
    // stands for no requested exposure. A refused start is reported and gives an empty pointer,
    // which callers must check before they use the item.
    SharedPtr<PhotometryWorkingItem> StartSetup(int32_t requested = INT32_MAX) {
        SharedPtr<PhotometryWorkingItem> item = MakeShared<PhotometryWorkingItem>();
        const bool started = item->TryStart(supervisor, acquisition, pool, SharedPtr<OwnerToken>(), false,
                                            SharedPtr<OwnerToken>(), acquisition->GetDefaultConfiguration(),
                                            HalNs::Illuminator::VeryHighPowerStrobed, requested);
        EXPECT_TRUE(started);
        return started ? item : SharedPtr<PhotometryWorkingItem>();
    }
    // The photometry images only (the warm-up image comes first).
    std::vector<HalNs::Sensor::Configuration> Images(size_t before) {
        // The caller has to read the size of Taken() before it starts the set-up; that count is
        // the index of the first image belonging to it.
        std::vector<HalNs::Sensor::Configuration> all = sensor->Taken();
        return std::vector<HalNs::Sensor::Configuration>(all.begin() + static_cast<long>(before), all.end());
    }
};

TEST_F(PhotometryTest, SceneModelScenarios) {
    struct Case {
        const char* scene;
        int32_t (*reflectance)(uint64_t);
        int32_t requested;
        bool expectZero;      // ends on a setting that scores 0
        int32_t exposure;     // expected result, -1: not checked
        int32_t gainIndex;
    };
    // The extremes follow from the scene model. Reflectance 900000 at the shortest exposure 20 and
    // gain 17 still gives 900 * 20 * 17 / 64 = 4781, far above 255. Reflectance 13 at exposure
    // 10000 and gain 32 reaches just 65. The textured scene runs through every value from 200 to
    // 599, because 7 and 400 have no common factor.
    const Case cases[] = {
        {"grey card, 50 %", [](uint64_t) { return 500; }, INT32_MAX, true, -1, 0},
        {"textured, 20 % to 60 %", [](uint64_t i) { return static_cast<int32_t>(200 + (i * 7) % 400); }, INT32_MAX,
         true, -1, -1},
        {"grey card with a requested exposure of 2000", [](uint64_t) { return 500; }, 2000, true, -1, 0},
        // Saturated at every setting: every image scores the same, so the
        // first keeps the best over-exposed score.
        {"white and glaring: over-exposed everywhere", [](uint64_t) { return 900000; }, INT32_MAX, false, 10000, 0},
        {"nearly black: under-exposed everywhere", [](uint64_t) { return 13; }, INT32_MAX, false, 10000, 15},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scene);
        Scene(c.reflectance);
        const size_t before = sensor->Taken().size();
        SharedPtr<PhotometryWorkingItem> item = StartSetup(c.requested);
        ASSERT_TRUE(item);
        ASSERT_EQ(item->Wait(GenerousUs), PromiseWaitResult::Resolved);
        ASSERT_EQ(item->ReadState(), P::ComputationEnded);
        const PhotometrySetupResult r = item->ReadResult();
        const std::vector<HalNs::Sensor::Configuration> images = Images(before);
        ASSERT_FALSE(images.empty());
        // A requested exposure lowers the upper end of the search: 2000 replaces the usual 10000.
        // At 2000 and gain 17 the grey card still gives 265, clipped to 255, so the search has to
        // go shorter from there as well.
        const uint32_t longest = c.requested == INT32_MAX ? 10000u : static_cast<uint32_t>(c.requested);
        for (const auto& taken : images) {
            EXPECT_LE(taken.ExposureTime, longest) << "no image longer than the start exposure";
            EXPECT_GE(taken.ExposureTime, 20u);
            EXPECT_GE(taken.AnalogGain, 17u);
            EXPECT_LE(taken.AnalogGain, 32u);
        }
        EXPECT_LT(r.gainIndex, acquisition->GetGainSteps().size());
        // A score of 0 ends the search on the spot, so the last image was taken with the reported
        // setting. Without a 0 the result may belong to an earlier image: the glaring scene
        // reports 10000 although its last image was taken at 20.
        if (c.expectZero) {
            const auto& last = images.back();
            EXPECT_EQ(last.ExposureTime, r.exposureTime) << "the last image was the scoring one";
            EXPECT_EQ(last.AnalogGain, acquisition->GetGainSteps()[r.gainIndex].gain);
        }
        if (!c.expectZero && c.gainIndex == 0) {
            EXPECT_EQ(images.back().ExposureTime, 20u) << "the bisection went down to the shortest exposure";
        }
        if (c.exposure >= 0) {
            EXPECT_EQ(r.exposureTime, static_cast<uint32_t>(c.exposure));
        }
        if (c.gainIndex >= 0) {
            EXPECT_EQ(r.gainIndex, static_cast<uint32_t>(c.gainIndex));
        }
        // Ties the item's own count to what the sensor recorded, so an image that was acquired but
        // not scored, or scored twice, would show.
        EXPECT_EQ(item->ImagesScored(), static_cast<int32_t>(images.size()));
        std::printf("scene \"%s\": %zu acquisitions, exposure %u, gain index %u\n", c.scene, images.size(),
                    r.exposureTime, r.gainIndex);
    }
}

// Follows one exclusive resource, the library, through four moments: held by a waiting set-up,
// held by a cancelled one, released with the last reference, and released by a set-up that ended
// on its own.
TEST_F(PhotometryTest, SecondSetupIsRefusedWhileTheFirstHoldsTheLibrary) {
    Scene([](uint64_t) { return 500; });
    auto tryStart = [this](const SharedPtr<PhotometryWorkingItem>& item) {
        return item->TryStart(supervisor, acquisition, pool, SharedPtr<OwnerToken>(), false, SharedPtr<OwnerToken>(),
                              acquisition->GetDefaultConfiguration(), 2, INT32_MAX);
    };
    // The first waits for a trigger; meanwhile a second is refused.
    SharedPtr<TestTriggerSource> source = MakeShared<TestTriggerSource>();
    ASSERT_TRUE(source->Start());
    SharedPtr<PhotometryWorkingItem> first = MakeShared<PhotometryWorkingItem>();
    // Sources are added before TryStart. With one present the set-up stops at its first image and
    // waits, which keeps the library taken for as long as the test needs it.
    first->triggerSources.push_back(source);
    ASSERT_TRUE(tryStart(first));
    SharedPtr<PhotometryWorkingItem> second = MakeShared<PhotometryWorkingItem>();
    EXPECT_FALSE(tryStart(second));
    // A refusal leaves the item Idle, so the same object can be tried again; the test does that
    // below once the first set-up is gone.
    EXPECT_EQ(second->ReadState(), P::Idle);
    // Cancelled at once while waiting; it keeps the library while held.
    EXPECT_EQ(first->Cancel(), PromiseCancelResult::Cancelled);
    EXPECT_EQ(first->ReadState(), P::Cancelled);
    EXPECT_EQ(source->Waiting(), 0);
    EXPECT_FALSE(tryStart(second)) << "a cancelled set-up keeps the library while its creator holds it";
    // This drops the test's reference to the cancelled set-up. The tryStart lambda takes its
    // argument by reference and keeps none.
    first = SharedPtr<PhotometryWorkingItem>();
    ASSERT_TRUE(tryStart(second)) << "the library is free once the cancelled set-up is gone";
    ASSERT_EQ(second->Wait(GenerousUs), PromiseWaitResult::Resolved);
    EXPECT_EQ(second->ReadState(), P::ComputationEnded);
    // The second set-up is still referenced here. Having ended by itself it no longer blocks
    // others, unlike the cancelled one above.
    SharedPtr<PhotometryWorkingItem> third = StartSetup();
    ASSERT_TRUE(third) << "a set-up that ended by itself frees the library at once";
    ASSERT_EQ(third->Wait(GenerousUs), PromiseWaitResult::Resolved);
}

TEST_F(PhotometryTest, CancelWhileAcquiringIsSettledByTheNextScore) {
    Scene([](uint64_t) { return 500; });
    // The scripted outcome keeps the first acquisition open until EndHeld, so Cancel is certain to
    // arrive while an image is being taken. An acquisition under way is not broken off: Cancel
    // answers Requested and the state stays pending until the image is in.
    sensor->Script({AcquisitionTest::Outcome::Never});
    SharedPtr<PhotometryWorkingItem> item = StartSetup();
    ASSERT_TRUE(item);
    EXPECT_EQ(item->Cancel(), PromiseCancelResult::Requested);
    EXPECT_EQ(item->ReadState(), P::CancellationPending);
    const int before = sensor->starts.load();
    sensor->EndHeld(HalNs::Acquired);
    ASSERT_EQ(item->Wait(GenerousUs), PromiseWaitResult::Resolved);
    EXPECT_EQ(item->ReadState(), P::Cancelled) << "the first image (10000 us) is over-exposed: not done";
    EXPECT_EQ(sensor->starts.load(), before) << "no further image after the cancel";
    EXPECT_TRUE(StartSetup()) << "a set-up that ended after a pending cancel gives the library back";
}

// The counterpart of the previous test: the cancel is pending here too, but no image arrives. The
// source refuses to withdraw its promise, so Cancel cannot settle at once; when the trigger fires,
// the image item ends without a picture and the set-up ends Failed, not Cancelled.
TEST_F(PhotometryTest, PendingCancelOfAWaitingImageEndsFailed) {
    Scene([](uint64_t) { return 500; });
    SharedPtr<TestTriggerSource> source = MakeShared<TestTriggerSource>();
    source->refuseCancel = true;  // its promise is settling whenever it is asked
    ASSERT_TRUE(source->Start());
    SharedPtr<PhotometryWorkingItem> item = MakeShared<PhotometryWorkingItem>();
    item->triggerSources.push_back(source);
    ASSERT_TRUE(item->TryStart(supervisor, acquisition, pool, SharedPtr<OwnerToken>(), false, SharedPtr<OwnerToken>(),
                               acquisition->GetDefaultConfiguration(), 2, INT32_MAX));
    EXPECT_EQ(item->Cancel(), PromiseCancelResult::Requested);
    EXPECT_EQ(item->ReadState(), P::CancellationPending);
    const int before = sensor->starts.load();
    source->Fire(3);  // the image item ends Cancelled: no image to score
    ASSERT_EQ(item->Wait(GenerousUs), PromiseWaitResult::Resolved);
    EXPECT_EQ(item->ReadState(), P::Failed);
    EXPECT_EQ(sensor->starts.load(), before);
}

// Cancelling an item that was not started settles it at once, and that state is final: a later
// TryStart is refused and no acquisition begins. The second half checks that a failed acquisition
// ends the set-up as Failed and does not keep the library.
TEST_F(PhotometryTest, CancelBeforeStartAndAFailedAcquisition) {
    SharedPtr<PhotometryWorkingItem> idle = MakeShared<PhotometryWorkingItem>();
    const int before = sensor->starts.load();
    EXPECT_EQ(idle->Cancel(), PromiseCancelResult::Cancelled);
    EXPECT_EQ(idle->ReadState(), P::Cancelled);
    EXPECT_FALSE(idle->TryStart(supervisor, acquisition, pool, SharedPtr<OwnerToken>(), false,
                                SharedPtr<OwnerToken>(), acquisition->GetDefaultConfiguration(), 2, INT32_MAX));
    EXPECT_EQ(sensor->starts.load(), before);

    Scene([](uint64_t) { return 500; });
    sensor->Script({AcquisitionTest::Outcome::Fail});
    SharedPtr<PhotometryWorkingItem> failing = StartSetup();
    ASSERT_TRUE(failing);
    ASSERT_EQ(failing->Wait(GenerousUs), PromiseWaitResult::Resolved);
    EXPECT_EQ(failing->ReadState(), P::Failed);
    EXPECT_TRUE(StartSetup()) << "a failed set-up gives the library back";
}

TEST_F(PhotometryTest, WaitsForATriggerPerImageAndFailsWhenNoneComes) {
    Scene([](uint64_t) { return 500; });
    SharedPtr<TestTriggerSource> source = MakeShared<TestTriggerSource>();
    SharedPtr<OwnerToken> token = MakeShared<OwnerToken>();
    SharedPtr<PhotometryWorkingItem> item = MakeShared<PhotometryWorkingItem>();
    item->triggerSources.push_back(source);
    // The timeout has to be shorter than GenerousUs, because the test ends by letting it run out
    // on the third image. It also relies on two images not being enough to reach a score of 0; at
    // gain 17 the grey card needs an exposure near 1600 to reach grey 210.
    item->SetTriggerTimeout(200'000);
    const int before = sensor->starts.load();
    // The source has not been started by the test, unlike in the tests that pass false here. With
    // true the set-up starts it, and has to stop it and hand back its ownership at the end.
    ASSERT_TRUE(item->TryStart(supervisor, acquisition, pool, token, true, token,
                               acquisition->GetDefaultConfiguration(), 2, INT32_MAX));
    EXPECT_TRUE(source->started);
    // Two triggers, two images; then the operator walks away.
    for (int i = 0; i < 2; ++i) {
        // The next wait is registered some time after the previous image, so the test polls for
        // it. A trigger fired earlier would find nobody waiting.
        ASSERT_TRUE(runtimetest::Eventually([&] { return source->Waiting() == 1; }));
        EXPECT_EQ(sensor->starts.load(), before + i) << "no image before its trigger";
        source->Fire(100 + i);
    }
    ASSERT_EQ(item->Wait(GenerousUs), PromiseWaitResult::Resolved);
    EXPECT_EQ(item->ReadState(), P::Failed);
    EXPECT_EQ(sensor->starts.load(), before + 2);
    EXPECT_FALSE(source->started) << "the sources are stopped";
    EXPECT_EQ(token->OwnedCount(), 0) << "and given back";
}

}  // namespace

}  // namespace photometry_test
