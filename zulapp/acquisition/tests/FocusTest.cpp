// The focus set-up on the blur model: over the simulated camera's motorized
// lens and focus motor (the scene blurred by the motor's distance in steps
// from the true focus), and over a lens that spreads its samples evenly (the
// pass rules); its refusals and its cancels.
#include <gtest/gtest.h>

#include <cstdio>

#include "FocusSetupTestSupport.hpp"
#include "FocusWorkingItem.hpp"
#include "HalMotorizedLens.hpp"
#include "HalTestTree.hpp"
#include "ImageSetupTestSupport.hpp"
#include "PhotometryWorkingItem.hpp"
#include "SimFocusMotor.hpp"

namespace focus_test {

using namespace ImageSetupTest;
using VivedOzuzoveDezezazudNs::PromiseCancelResult;
using VivedOzuzoveDezezazudNs::PromiseWaitResult;
using F = FocusWorkingItemState;

namespace {

// Checks the passes of a scan: the first runs near to far, each next one the
// other way inside the interval of the one before, none longer than its limit.
void ExpectAlternatingPasses(const std::vector<FocusWorkingItem::Pass>& passes) {
    // The ASSERT macros return from the function they stand in, which is why this helper returns
    // void.
    ASSERT_FALSE(passes.empty());
    for (size_t p = 0; p < passes.size(); ++p) {
        SCOPED_TRACE(testing::Message() << "pass " << p);
        const FocusWorkingItem::Pass& pass = passes[p];
        ASSERT_FALSE(pass.positions.empty());
        // Passes 0, 2 and so on rise in distance, passes 1, 3 and so on fall.
        EXPECT_EQ(pass.ascending, p % 2 == 0) << "directions alternate, near to far first";
        EXPECT_LE(pass.positions.size(), p == 0 ? FocusWorkingItem::FirstPassSize : FocusWorkingItem::RefinedPassSize);
        // The comparisons are strict, so a distance that appears twice in a pass fails as well as
        // one out of order.
        for (size_t i = 1; i < pass.positions.size(); ++i) {
            if (pass.ascending) {
                EXPECT_LT(pass.positions[i - 1], pass.positions[i]);
            } else {
                EXPECT_GT(pass.positions[i - 1], pass.positions[i]);
            }
        }
        if (p > 0) {
            // Smallest and largest are searched for because the previous pass may run either way.
            // For example, a second pass of 104, 103, 102 lies within a first pass of 100 to 110.
            const auto [lo, hi] = std::minmax_element(passes[p - 1].positions.begin(), passes[p - 1].positions.end());
            EXPECT_GE(*std::min_element(pass.positions.begin(), pass.positions.end()), *lo);
            EXPECT_LE(*std::max_element(pass.positions.begin(), pass.positions.end()), *hi);
        }
    }
}

// The acquisition's default configuration at the scene's exposure.
AcquisitionConfiguration ConfigurationOf(const SharedPtr<Acquisition>& acquisition) {
    AcquisitionConfiguration c = acquisition->GetDefaultConfiguration();
    // At gain 4 the brightest reflectance gives 0.95 x 4000 x 4 / 64 = 237.5, just under the limit
    // of 255. A longer exposure would clip bright blocks and flatten the edges that tell sharp
    // from blurred.
    c.exposureTime = BlurScene::Exposure;
    return c;
}

// Each position stands for one acquisition, so this sum can be compared with the number of images
// the sensor took.
size_t ImagesOf(const std::vector<FocusWorkingItem::Pass>& passes) {
    size_t n = 0;
    for (const auto& pass : passes) {
        n += pass.positions.size();
    }
    return n;
}

// ------------------------------------------------------- the simulated camera

class SimulatedFocus : public ImageSetupFixtureOn<HalTest::SimulatedTree> {
protected:
    const char* Board() const override { return "r610q"; }
    HalNs::ILens* MakeLens() override {
        HalNs::PlatformData_IMX platform;
        // The lens's range of 40 to 2500 mm is wider than the 50 to 1000 mm scanned in the test
        // below, so the device limits and not the lens bound the scan.
        platform.MinFocusDistance = 40;
        platform.MaxFocusDistance = 2500;
        platform.LensFocalCode = 2;
        HalNs::Lens::MotorizedLens::Configuration configuration;
        auto* info = HalNs::IMX::MotorizedLens::ExtractHardwareInfo(HalNs::LENS_0, platform, configuration);
        lens = std::make_unique<HalNs::IMX::MotorizedLens>(info, platform);
        EXPECT_TRUE(lens->Build());
        // The fixture owns the lens through its unique_ptr and hands out a plain pointer, which is
        // valid until TearDown resets it.
        return lens.get();
    }
    void SetUp() override {
        ImageSetupFixtureOn<HalTest::SimulatedTree>::SetUp();
        RadArodavu::ResetCurrent();
    }
    void TearDown() override {
        // The base is taken down first, while the lens it was given still exists; only then is the
        // lens destroyed.
        ImageSetupFixtureOn<HalTest::SimulatedTree>::TearDown();
        lens.reset();
    }
    static int32_t MotorSteps() {
        ZulSim::FocusMotorState state;
        // When the motor's state cannot be read, -1000 is far from every focus used here (19 to
        // 182), so the image gets the full blur of 12 and cannot pass for a sharp one.
        return ZulSim::GetFocusMotorState(state) ? state.steps : -1000;
    }
    // Returns an empty pointer when the start is refused, so callers must check it before they
    // wait on the item.
    SharedPtr<FocusWorkingItem> StartFocus() {
        SharedPtr<FocusWorkingItem> item = MakeShared<FocusWorkingItem>();
        const bool started = item->TryStart(supervisor, acquisition, pool, SharedPtr<OwnerToken>(), false,
                                            SharedPtr<OwnerToken>(), Configuration());
        EXPECT_TRUE(started);
        return started ? item : SharedPtr<FocusWorkingItem>();
    }

    AcquisitionConfiguration Configuration() const { return ConfigurationOf(acquisition); }

    std::unique_ptr<HalNs::IMX::MotorizedLens> lens;
};

// The scene is focused in motor steps while the scan works in millimetres, so the test goes
// through the lens's own conversion. More steps mean a nearer distance: 182 is the near limit and
// 19 the far one.
TEST_F(SimulatedFocus, BlurScenesFindTheFocusWithinOneMotorStep) {
    // Device limits 50 to 1000 mm: motor steps 182 down to 19.
    struct Case {
        const char* scene;
        int32_t focusSteps;
    } cases[] = {
        {"near, 120 steps", 120}, {"middle, 75 steps", 75}, {"far, 40 steps", 40}, {"at the far limit", 19},
        {"at the near limit", 182},
        // Refined passes whose step span is not a multiple of their sample
        // count: the samples must cover the span to its near end.
        {"103 steps", 103}, {"110 steps", 110},
        // Near the near end several steps round to one millimetre: each
        // distance once in a pass.
        {"150 steps", 150}, {"170 steps", 170},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scene);
        // A motor 5 steps away from focusSteps gives a blur of radius 5; from 12 steps on all
        // images are equally blurred. The position is read when an image is rendered, so it is the
        // motor's place at that acquisition.
        BlurScene scene(64, 48, c.focusSteps, [] { return MotorSteps(); });
        sensor->pixel = scene.Pixels();
        // The sensor is shared by all cases, so each one counts only the images taken after this
        // point.
        const size_t before = sensor->Taken().size();
        SharedPtr<FocusWorkingItem> item = StartFocus();
        ASSERT_TRUE(item);
        ASSERT_EQ(item->Wait(GenerousUs), PromiseWaitResult::Resolved);
        ASSERT_EQ(item->ReadState(), F::ComputationEnded);
        const uint32_t distance = item->ReadResult();
        uint32_t steps = 0;
        // Converts the answer back to steps, the unit in which the true focus is known. For a
        // focus of 75, the results 74, 75 and 76 pass.
        ASSERT_TRUE(lens->fromDistanceMmToMotorSteps(steps, distance));
        EXPECT_LE(std::abs(static_cast<int32_t>(steps) - c.focusSteps), 1)
            << "reading distance " << distance << " mm is " << steps << " steps";
        const std::vector<FocusWorkingItem::Pass> passes = item->ReadPasses();
        ExpectAlternatingPasses(passes);
        // From 19 to 182 there are 164 motor steps, enough to fill the first pass completely.
        EXPECT_EQ(passes[0].positions.size(), FocusWorkingItem::FirstPassSize);
        EXPECT_GE(passes.size(), 2u) << "a sharp peak is refined";
        const size_t images = sensor->Taken().size() - before;
        EXPECT_EQ(images, ImagesOf(passes)) << "one image per position";
        std::printf("focus \"%s\": %zu passes, %zu acquisitions, result %u mm = %u steps\n", c.scene, passes.size(),
                    images, distance, steps);
    }
}

TEST_F(SimulatedFocus, PhotometryAndFocusShareTheLibraryOneAtATime) {
    BlurScene scene(64, 48, 75, [] { return MotorSteps(); });
    sensor->pixel = scene.Pixels();
    // Holds the scan's first image open, so the scan is certain to be still running while the
    // other two items try to start.
    sensor->Script({AcquisitionTest::Outcome::Never});
    SharedPtr<FocusWorkingItem> focus = StartFocus();
    ASSERT_TRUE(focus);
    SharedPtr<PhotometryWorkingItem> photometry = MakeShared<PhotometryWorkingItem>();
    // A running focus scan keeps photometry out as well as a second scan, although the two are
    // different kinds of item.
    EXPECT_FALSE(photometry->TryStart(supervisor, acquisition, pool, SharedPtr<OwnerToken>(), false,
                                      SharedPtr<OwnerToken>(), acquisition->GetDefaultConfiguration(), 2, INT32_MAX));
    SharedPtr<FocusWorkingItem> second = MakeShared<FocusWorkingItem>();
    EXPECT_FALSE(second->TryStart(supervisor, acquisition, pool, SharedPtr<OwnerToken>(), false,
                                  SharedPtr<OwnerToken>(), acquisition->GetDefaultConfiguration()));
    // The refused item is still Idle and not Failed: a refusal is no outcome of its own.
    EXPECT_EQ(second->ReadState(), F::Idle);
    sensor->EndHeld(HalNs::Acquired);
    ASSERT_EQ(focus->Wait(GenerousUs), PromiseWaitResult::Resolved);
    EXPECT_EQ(focus->ReadState(), F::ComputationEnded);
    // This is the same photometry item that was refused above; a refusal leaves it fit for a later
    // start.
    EXPECT_TRUE(photometry->TryStart(supervisor, acquisition, pool, SharedPtr<OwnerToken>(), false,
                                     SharedPtr<OwnerToken>(), acquisition->GetDefaultConfiguration(), 2, INT32_MAX))
        << "an ended scan gives the library back";
    ASSERT_EQ(photometry->Wait(GenerousUs), PromiseWaitResult::Resolved);
}

// ------------------------------------------------- an evenly sampling lens

class FocusPasses : public ImageSetupFixture {
protected:
    // The lens is a member of the fixture, so the tests can read its requests and position and
    // change how it answers.
    HalNs::ILens* MakeLens() override {
        EXPECT_TRUE(lens.Build());
        return &lens;
    }
    void SetUp() override {
        ImageSetupFixture::SetUp();
        RadArodavu::ResetCurrent();
    }
    // Publishes the focus range for the starts that follow; the exposure limits stay the same. Low
    // may lie above high, which the refusal test uses.
    void Limits(uint32_t low, uint32_t high) {
        DeviceInformation information;
        information.minExposureTime = 20;
        information.maxExposureTime = 10000;
        information.minFocusDistance = low;
        information.maxFocusDistance = high;
        ReservedArea::Publish(information);
    }
    // Starts with empty owner tokens and the scene's exposure. A true return only means that the
    // scan has begun; tests still have to wait for its end.
    bool TryStart(const SharedPtr<FocusWorkingItem>& item) {
        return item->TryStart(supervisor, acquisition, pool, SharedPtr<OwnerToken>(), false, SharedPtr<OwnerToken>(),
                              ConfigurationOf(acquisition));
    }

    SampleLens lens;  // reading distances 50 to 500
};

TEST_F(FocusPasses, PassRulesOnScriptedScenes) {
    // The first request asks for one sample per millimetre up to 20: limits 100 to 110 give 110 -
    // 100 + 1 = 11, 100 to 102 give 3, and 100 to 300 would give 201 and are held at 20.
    struct Case {
        const char* scene;
        uint32_t low, high;      // device limits
        int32_t focus;           // -1: a flat scene without edges
        int32_t firstCount;      // samples asked for the first pass
        size_t passes;           // expected passes, 0: not checked
        int32_t result;          // expected reading distance, -1: within 1 of focus
    } cases[] = {
        {"limits 100 to 110: all 11 positions, refined once", 100, 110, 104, 11, 2, 104},
        {"limits 100 to 300: 20 positions, refined to the focus", 100, 300, 217, 20, 0, -1},
        {"a short pass of 3 ends at its best", 100, 102, 101, 3, 1, 101},
        {"a flat scene scores nothing: the first position", 100, 300, -1, 20, 1, 100},
        {"lens limits inside the device's: 50 to 500", 10, 5000, 333, 20, 0, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scene);
        Limits(c.low, c.high);
        // The lens keeps its requests over all cases, so this index marks where those of the
        // current case begin.
        const size_t asked = lens.Requests().size();
        BlurScene scene(64, 48, c.focus < 0 ? 0 : c.focus, [this] { return lens.Position(); });
        // A constant grey of 90 has no edges, so no position scores better than another. The
        // lambda converts to the std::function that Pixels() returns, which gives both branches
        // one type.
        sensor->pixel = c.focus < 0 ? [](uint64_t, const HalNs::Sensor::Configuration&) { return uint8_t{90}; }
                                    : scene.Pixels();
        SharedPtr<FocusWorkingItem> item = MakeShared<FocusWorkingItem>();
        ASSERT_TRUE(TryStart(item));
        ASSERT_EQ(item->Wait(GenerousUs), PromiseWaitResult::Resolved);
        ASSERT_EQ(item->ReadState(), F::ComputationEnded);
        const auto requests = lens.Requests();
        ASSERT_GT(requests.size(), asked);
        EXPECT_EQ(requests[asked].count, c.firstCount);
        // The scan covers the overlap of device and lens limits. For device limits 10 to 5000 the
        // request runs from 50 to 500.
        EXPECT_EQ(requests[asked].from, static_cast<int32_t>(std::max(c.low, 50u)));
        EXPECT_EQ(requests[asked].to, static_cast<int32_t>(std::min(c.high, 500u)));
        const std::vector<FocusWorkingItem::Pass> passes = item->ReadPasses();
        ExpectAlternatingPasses(passes);
        if (c.passes > 0) {
            EXPECT_EQ(passes.size(), c.passes);
        }
        for (size_t p = 1; p < passes.size(); ++p) {
            // The lens is asked once per pass, so pass p belongs to the request p places after the
            // first one of this case.
            EXPECT_LE(requests[asked + p].count, static_cast<int32_t>(FocusWorkingItem::RefinedPassSize));
        }
        const int32_t result = static_cast<int32_t>(item->ReadResult());
        // The flat scene has a focus of -1 but an exact result, 100, so the choice of check
        // follows the result column and not the focus.
        if (c.result >= 0) {
            EXPECT_EQ(result, c.result);
        } else {
            EXPECT_LE(std::abs(result - c.focus), 1) << result;
        }
        std::printf("scan \"%s\": %zu passes, %zu acquisitions\n", c.scene, passes.size(), ImagesOf(passes));
    }
}

TEST_F(FocusPasses, EqualNeighbourEndsTheScanWithoutRefining) {
    // Sharp over a plateau covering the first two positions (100 and 110):
    // the best image's neighbour scores the same.
    Limits(100, 290);  // 20 positions, 10 mm apart
    // The function returns the blur distance directly, as the focus is 0. Positions 100 and 110
    // give 0 and are sharp; 120 gives 15, which is capped at 12, and so are all positions beyond
    // it.
    BlurScene scene(64, 48, 0, [this] {
        const int32_t p = lens.Position();
        return p <= 110 ? 0 : p - 105;
    });
    sensor->pixel = scene.Pixels();
    SharedPtr<FocusWorkingItem> item = MakeShared<FocusWorkingItem>();
    ASSERT_TRUE(TryStart(item));
    ASSERT_EQ(item->Wait(GenerousUs), PromiseWaitResult::Resolved);
    ASSERT_EQ(item->ReadState(), F::ComputationEnded);
    // One pass only: with the best image's neighbour just as sharp, there is no single peak to
    // narrow down.
    EXPECT_EQ(item->ReadPasses().size(), 1u);
    // The scan runs near to far, so 100 is seen before 110, and an equal score does not replace
    // the earlier one.
    EXPECT_EQ(item->ReadResult(), 100u) << "the first of the two equal images";
}

TEST_F(FocusPasses, AnImageTheComparisonCannotTakeIsNeverTheFocus) {
    // The sharp image at 104 mm arrives two columns short: it is recorded
    // as not taken, scores nothing as a neighbour and is never the result.
    Limits(100, 110);
    BlurScene scene(64, 48, 104, [this] { return lens.Position(); });
    sensor->pixel = scene.Pixels();
    // At 104 mm the image is 62 columns wide where 64 were asked for; elsewhere it has full width.
    // The function is asked at each start, so it sees the lens where it stands for that image.
    sensor->narrowBy = [this](const HalNs::Sensor::Configuration&) { return lens.Position() == 104 ? 2u : 0u; };
    SharedPtr<FocusWorkingItem> item = MakeShared<FocusWorkingItem>();
    ASSERT_TRUE(TryStart(item));
    ASSERT_EQ(item->Wait(GenerousUs), PromiseWaitResult::Resolved);
    ASSERT_EQ(item->ReadState(), F::ComputationEnded);
    // With 104 out of the running, 103 and 105 both have a blur of radius 1, and 103 comes first
    // in the rising pass.
    EXPECT_EQ(item->ReadResult(), 103u) << "the first of the sharpest images the comparison took";
    const auto passes = item->ReadPasses();
    ASSERT_EQ(passes.size(), 2u);
    // The second pass covers the best position and its two neighbours from far to near. It visits
    // 104 again, where the image is short once more, so 103 remains the best.
    EXPECT_EQ(passes[1].positions, (std::vector<uint32_t>{104, 103, 102}));
}

TEST_F(FocusPasses, StartsWithoutAPositionAreRefused) {
    // Three ways to have no position: limits in the wrong order, limits 600 to 900 above the
    // lens's 500, and good limits with a lens that returns no samples.
    struct Case {
        const char* why;
        uint32_t low, high;
        bool lensAnswersNothing;
    } cases[] = {
        {"device limits that exclude each other", 300, 200, false},
        {"device limits outside the lens's range", 600, 900, false},
        {"a lens without samples", 100, 300, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        Limits(c.low, c.high);
        lens.answerNothing = c.lensAnswersNothing;
        // The start count is compared after the refusal, so an image taken before the scan gave up
        // would show.
        const int before = sensor->starts.load();
        SharedPtr<FocusWorkingItem> item = MakeShared<FocusWorkingItem>();
        EXPECT_FALSE(TryStart(item));
        EXPECT_EQ(item->ReadState(), F::Idle);
        EXPECT_EQ(sensor->starts.load(), before) << "no position is read or visited";
        // Restored inside the loop so that the setting of one case does not decide the next, or
        // the good start after the loop.
        lens.answerNothing = false;
    }
    Limits(100, 300);
    SharedPtr<FocusWorkingItem> after = MakeShared<FocusWorkingItem>();
    // This start would be refused if one of the three before it had kept the lease.
    EXPECT_TRUE(TryStart(after)) << "refused starts hold no lease";
    ASSERT_EQ(after->Wait(GenerousUs), PromiseWaitResult::Resolved);

    // A narrower pass without positions ends the scan failed.
    BlurScene scene(64, 48, 217, [this] { return lens.Position(); });
    sensor->pixel = scene.Pixels();
    // The lens answers one request and then returns no samples, so the first pass runs and the
    // request for the second comes back empty.
    lens.answers = 1;
    SharedPtr<FocusWorkingItem> refined = MakeShared<FocusWorkingItem>();
    const int before = sensor->starts.load();
    ASSERT_TRUE(TryStart(refined));
    ASSERT_EQ(refined->Wait(GenerousUs), PromiseWaitResult::Resolved);
    // Running out of positions after the start is a failure of the scan, unlike the refusals
    // above, which leave the item Idle.
    EXPECT_EQ(refined->ReadState(), F::Failed);
    // Limits 100 to 300 give a first pass of 20 images; a higher count would mean that a pass
    // without samples had still moved on.
    EXPECT_EQ(sensor->starts.load(), before + 20) << "the first pass only";
    lens.answers = INT32_MAX;
}

TEST_F(FocusPasses, CancelsEndTheScan) {
    BlurScene scene(64, 48, 200, [this] { return lens.Position(); });
    sensor->pixel = scene.Pixels();
    // Before the start: at once, and no start afterwards.
    SharedPtr<FocusWorkingItem> idle = MakeShared<FocusWorkingItem>();
    EXPECT_EQ(idle->Cancel(), PromiseCancelResult::Cancelled);
    // The earlier cancel is final: the item cannot be started and stays Cancelled.
    EXPECT_FALSE(TryStart(idle));
    EXPECT_EQ(idle->ReadState(), F::Cancelled);

    // While an acquisition cannot be withdrawn: pending, settled by it.
    sensor->Script({AcquisitionTest::Outcome::Never});
    SharedPtr<FocusWorkingItem> held = MakeShared<FocusWorkingItem>();
    ASSERT_TRUE(TryStart(held));
    // The sensor holds the image and it cannot be called back, so the cancel is only noted; the
    // item settles when the image ends.
    EXPECT_EQ(held->Cancel(), PromiseCancelResult::Requested);
    EXPECT_EQ(held->ReadState(), F::CancellationPending);
    const int before = sensor->starts.load();
    sensor->EndHeld(HalNs::Acquired);
    ASSERT_EQ(held->Wait(GenerousUs), PromiseWaitResult::Resolved);
    EXPECT_EQ(held->ReadState(), F::Cancelled) << "a delivered image does not undo a pending cancel";
    // The start count has not moved, so the scan did not go on to its next position after the held
    // image came in.
    EXPECT_EQ(sensor->starts.load(), before);

    // The same at the last position of a pass that would end the scan.
    Limits(100, 102);
    // Limits 100 to 102 make a pass of three positions, and the third image is the one held. A
    // pass that short is not refined, so without the cancel this image would complete the scan.
    sensor->Script({AcquisitionTest::Outcome::Deliver, AcquisitionTest::Outcome::Deliver,
                    AcquisitionTest::Outcome::Never});
    const int atStart = sensor->starts.load();
    SharedPtr<FocusWorkingItem> last = MakeShared<FocusWorkingItem>();
    ASSERT_TRUE(TryStart(last));
    // The first two images end on the worker thread, so the test has to wait until the third start
    // before it cancels.
    ASSERT_TRUE(runtimetest::Eventually([&] { return sensor->starts.load() == atStart + 3; }));
    EXPECT_EQ(last->Cancel(), PromiseCancelResult::Requested);
    sensor->EndHeld(HalNs::Acquired);
    ASSERT_EQ(last->Wait(GenerousUs), PromiseWaitResult::Resolved);
    EXPECT_EQ(last->ReadState(), F::Cancelled) << "never ComputationEnded after a pending cancel";
    // Widens the range again, so the scans below no longer run on the three positions used above.
    Limits(50, 500);

    // While waiting for a trigger: at once; the sources are stopped and
    // given back, the lease is kept until the item goes.
    SharedPtr<TestTriggerSource> source = MakeShared<TestTriggerSource>();
    SharedPtr<OwnerToken> token = MakeShared<OwnerToken>();
    SharedPtr<FocusWorkingItem> waiting = MakeShared<FocusWorkingItem>();
    waiting->triggerSources.push_back(source);
    // The source has not been started by the test, and the same token is passed in both owner
    // places, so its count can show whether the scan gives back all it took.
    ASSERT_TRUE(waiting->TryStart(supervisor, acquisition, pool, token, true, token, ConfigurationOf(acquisition)));
    // The scan is now waiting for a trigger with no acquisition under way, which is why the cancel
    // below is answered with Cancelled and not Requested.
    ASSERT_TRUE(runtimetest::Eventually([&] { return source->Waiting() == 1; }));
    EXPECT_EQ(waiting->Cancel(), PromiseCancelResult::Cancelled);
    EXPECT_EQ(waiting->ReadState(), F::Cancelled);
    EXPECT_FALSE(source->started);
    // The tokens are given back at the cancel itself, while the item still exists.
    EXPECT_EQ(token->OwnedCount(), 0);
    SharedPtr<FocusWorkingItem> next = MakeShared<FocusWorkingItem>();
    // The cancelled item still holds the library as long as something refers to it, so another
    // scan is turned away.
    EXPECT_FALSE(TryStart(next));
    // Drops the test's reference, so the item goes and its lease with it. The next line then
    // starts the very item that was refused a moment ago.
    waiting = SharedPtr<FocusWorkingItem>();
    EXPECT_TRUE(TryStart(next));
    ASSERT_EQ(next->Wait(GenerousUs), PromiseWaitResult::Resolved);
    EXPECT_EQ(next->ReadState(), F::ComputationEnded);
}

TEST_F(FocusPasses, FailedAcquisitionEndsTheScanFailed) {
    BlurScene scene(64, 48, 200, [this] { return lens.Position(); });
    sensor->pixel = scene.Pixels();
    // The first image succeeds and the second ends as Faulted, so the failure strikes in the
    // middle of a pass and not at its start.
    sensor->Script({AcquisitionTest::Outcome::Deliver, AcquisitionTest::Outcome::Fail});
    SharedPtr<FocusWorkingItem> item = MakeShared<FocusWorkingItem>();
    ASSERT_TRUE(TryStart(item));
    ASSERT_EQ(item->Wait(GenerousUs), PromiseWaitResult::Resolved);
    EXPECT_EQ(item->ReadState(), F::Failed);
    SharedPtr<FocusWorkingItem> next = MakeShared<FocusWorkingItem>();
    // The script is used up by now, so each image of this scan is delivered. The failed item is
    // still referenced here, which shows that a failure frees the library without waiting for the
    // item to go.
    EXPECT_TRUE(TryStart(next)) << "a failed scan gives the library back";
    ASSERT_EQ(next->Wait(GenerousUs), PromiseWaitResult::Resolved);
}

// Leaves MakeLens as the base fixture has it, unlike FocusPasses, and publishes no focus limits.
class FocusWithoutLens : public ImageSetupFixture {};

TEST_F(FocusWithoutLens, NoMotorizedLensIsRefusedCleanly) {
    RadArodavu::ResetCurrent();
    SharedPtr<FocusWorkingItem> item = MakeShared<FocusWorkingItem>();
    const int before = sensor->starts.load();
    // The refusal comes from the start itself: the item stays Idle and the sensor is not asked for
    // an image.
    EXPECT_FALSE(item->TryStart(supervisor, acquisition, pool, SharedPtr<OwnerToken>(), false,
                                SharedPtr<OwnerToken>(), acquisition->GetDefaultConfiguration()));
    EXPECT_EQ(item->ReadState(), F::Idle);
    EXPECT_EQ(sensor->starts.load(), before);
    SharedPtr<PhotometryWorkingItem> photometry = MakeShared<PhotometryWorkingItem>();
    // Photometry does not need the motorized lens, so it can run in this fixture, and its start
    // would be refused if the scan had kept the library.
    EXPECT_TRUE(photometry->TryStart(supervisor, acquisition, pool, SharedPtr<OwnerToken>(), false,
                                     SharedPtr<OwnerToken>(), acquisition->GetDefaultConfiguration(), 2, INT32_MAX))
        << "the refused scan holds no lease";
    ASSERT_EQ(photometry->Wait(GenerousUs), PromiseWaitResult::Resolved);
}

}  // namespace

}  // namespace focus_test
