// The automatic image set-up: photometry, then focus with the photometry
// result, on the blur model over an evenly sampling lens; its states, the
// camera without a motorized lens, and cancels in each stage.
#include <gtest/gtest.h>

#include "FocusSetupTestSupport.hpp"
#include "ImageAutoSetupWorkingItem.hpp"
#include "ImageSetupTestSupport.hpp"

namespace auto_setup_test {

using namespace ImageSetupTest;
using VivedOzuzoveDezezazudNs::PromiseCancelResult;
using VivedOzuzoveDezezazudNs::PromiseWaitResult;
using A = ImageAutoSetUpState;

namespace {

// The creator's own work item (the PLC derives one the same way).
class AutoSetupItem final : public ImageAutoSetupWorkingItem {
public:
    // Disposal happens here, before the destructor of ImageAutoSetupWorkingItem begins, and only
    // for an item that reports itself instanced.
    ~AutoSetupItem() override {
        if (IsInstanced()) {
            DisposeForDestruction();
        }
    }
};

using History = std::vector<A::scope>;

// Adds the device limits of these tests to any image set-up fixture, so the same set-up serves the
// camera with a motorized lens and the one without.
template <class Base>
class AutoSetupOn : public Base {
protected:
    void SetUp() override {
        Base::SetUp();
        // The reset comes before Publish, so each test begins from the limits below and not from
        // those an earlier test published. The focus limits 100 to 300 lie inside the lens's 50 to
        // 500 and enclose the scene's focus at 217.
        RadArodavu::ResetCurrent();
        DeviceInformation information;
        information.minExposureTime = 20;
        information.maxExposureTime = 10000;
        information.minFocusDistance = 100;
        information.maxFocusDistance = 300;
        ReservedArea::Publish(information);
    }
    bool TryStart(const SharedPtr<AutoSetupItem>& item) {
        // The members are reached through this-> because Base is a template parameter, and names
        // inherited from it are not found otherwise. Both owner tokens are empty: no test here
        // hands over an owner.
        return item->TryStart(this->supervisor, this->acquisition, this->pool, SharedPtr<OwnerToken>(),
                              SharedPtr<OwnerToken>(), this->acquisition->GetDefaultConfiguration(),
                              HalNs::Illuminator::VeryHighPowerStrobed);
    }
};

class AutoSetup : public AutoSetupOn<ImageSetupFixture> {
protected:
    // The fixture keeps ownership of the lens; the caller only gets a pointer to the member.
    HalNs::ILens* MakeLens() override {
        EXPECT_TRUE(lens.Build());
        return &lens;
    }
    SampleLens lens;  // reading distances 50 to 500
};

TEST_F(AutoSetup, PhotometryThenFocusWithItsResult) {
    BlurScene scene(64, 48, 217, [this] { return lens.Position(); });
    sensor->pixel = scene.Pixels();
    // Images taken earlier are left out of the counts below, which use only the entries from this
    // index on.
    const size_t before = sensor->Taken().size();
    SharedPtr<AutoSetupItem> item = MakeShared<AutoSetupItem>();
    ASSERT_TRUE(TryStart(item));
    ASSERT_EQ(item->Wait(GenerousUs), PromiseWaitResult::Resolved);
    ASSERT_EQ(item->ReadState(), A::Completed);
    EXPECT_EQ(item->ReadStateHistory(),
              (History{A::Idle, A::PhotometryRunning, A::PhotometryEnded, A::FocusRunning, A::Completed}));
    const AutoSetupResult r = item->ReadResult();
    // The result may be 216, 217 or 218 mm.
    EXPECT_LE(std::abs(static_cast<int32_t>(r.readingDistance) - 217), 1);
    const auto& steps = acquisition->GetGainSteps();
    EXPECT_TRUE(std::find(steps.begin(), steps.end(), AcquisitionGainStep{r.analogGain, r.digitalGainIndex}) !=
                steps.end());
    // The photometry images at the lens's place, then the scan's with the
    // photometry's exposure and gain at each position.
    const auto taken = sensor->Taken();
    const auto radii = scene.Radii();
    // The scene records one radius per rendered image, at pixel 0, so the two lists match one to
    // one from the moment the scene was installed.
    ASSERT_EQ(radii.size(), taken.size() - before);
    size_t focusImages = 0;
    // Walks back from the newest image and stops at the first with another setting. The test
    // compares i and then lowers it: with 30 images and before at 2, the body sees 29 down to 2. A
    // last photometry image that already had the final setting would be counted too, hence bounds
    // and not an exact number.
    for (size_t i = taken.size(); i-- > before;) {
        if (taken[i].ExposureTime != r.exposureTime || taken[i].AnalogGain != r.analogGain) {
            break;
        }
        ++focusImages;
    }
    EXPECT_GE(focusImages, 20u) << "a whole first pass and more at the photometry's setting";
    EXPECT_LT(focusImages, taken.size() - before) << "photometry images came first";
    // The radius is the distance from focus, capped at 12. From 120 to 217 is 97, so the first
    // image has the full blur.
    EXPECT_EQ(radii[0], BlurScene::MaxRadius) << "photometry ran with the lens where it stood (120 mm)";
    std::printf("automatic set-up: %zu acquisitions, %zu of them for focus; exposure %u, gain %u/%u, %u mm\n",
                taken.size() - before, focusImages, r.exposureTime, r.analogGain, r.digitalGainIndex,
                r.readingDistance);
}

TEST_F(AutoSetup, CancelBeforeTheStartAcquiresNothing) {
    SharedPtr<AutoSetupItem> item = MakeShared<AutoSetupItem>();
    const int before = sensor->starts.load();
    EXPECT_EQ(item->Cancel(), PromiseCancelResult::Cancelled);
    EXPECT_EQ(item->ReadState(), A::Cancelled);
    // A cancelled item is spent: it refuses to start, and the sensor's start count shows that no
    // image was asked for.
    EXPECT_FALSE(TryStart(item));
    EXPECT_EQ(sensor->starts.load(), before);
}

TEST_F(AutoSetup, PendingCancelInPhotometryEndsCancelledWithoutFocus) {
    BlurScene scene(64, 48, 217, [this] { return lens.Position(); });
    sensor->pixel = scene.Pixels();
    // The first photometry image is held open, so the cancel has something it cannot withdraw and
    // can only be requested.
    sensor->Script({AcquisitionTest::Outcome::Never});
    SharedPtr<AutoSetupItem> item = MakeShared<AutoSetupItem>();
    ASSERT_TRUE(TryStart(item));
    EXPECT_EQ(item->Cancel(), PromiseCancelResult::Requested);
    EXPECT_EQ(item->ReadState(), A::CancellationPending);
    const int before = sensor->starts.load();
    // The image ends as a success, yet the item must still settle as Cancelled and go no further.
    sensor->EndHeld(HalNs::Acquired);
    ASSERT_EQ(item->Wait(GenerousUs), PromiseWaitResult::Resolved);
    EXPECT_EQ(item->ReadState(), A::Cancelled);
    EXPECT_EQ(item->ReadStateHistory(), (History{A::Idle, A::PhotometryRunning, A::CancellationPending, A::Cancelled}));
    EXPECT_EQ(sensor->starts.load(), before) << "no further image, no focus stage";
    SharedPtr<AutoSetupItem> next = MakeShared<AutoSetupItem>();
    EXPECT_TRUE(TryStart(next)) << "the stages gave the library back";
    (void)next->Cancel();
    // Waits for the second item to settle, so the fixture is not taken down around a running
    // set-up.
    ASSERT_EQ(next->Wait(GenerousUs), PromiseWaitResult::Resolved);
}

TEST_F(AutoSetup, CancelWhileTheScanWaitsForATriggerEndsAtOnce) {
    BlurScene scene(64, 48, 217, [this] { return lens.Position(); });
    sensor->pixel = scene.Pixels();
    SharedPtr<TestTriggerSource> source = MakeShared<TestTriggerSource>();
    source->triggerOnStart = true;  // photometry's images are taken at once
    // The scan asks the lens for its positions before its first image: from
    // there on every image awaits a trigger, however slowly this test looks.
    lens.samplesAsked = [source] {
        // SampleLens calls this hook before it takes its own lock, so the two locks are never
        // nested here. The source is captured by value, which keeps it alive as long as the hook
        // itself.
        SafeObjectLock lock(*source);
        source->triggerOnStart = false;
    };
    ASSERT_TRUE(source->Start());
    SharedPtr<AutoSetupItem> item = MakeShared<AutoSetupItem>();
    item->triggerSources.push_back(source);
    ASSERT_TRUE(TryStart(item));
    // One waiting request after the switch means the scan has reached its first image; checking
    // earlier could still find the photometry stage.
    ASSERT_TRUE(runtimetest::Eventually([&] { return source->Waiting() == 1; }));
    EXPECT_EQ(item->ReadState(), A::FocusRunning);
    EXPECT_EQ(lens.Requests().size(), 1u) << "the scan waits at its first position";
    const int before = sensor->starts.load();
    // No acquisition is under way, only a wait for a trigger, so the cancel takes effect at once
    // and is not merely requested.
    EXPECT_EQ(item->Cancel(), PromiseCancelResult::Cancelled);
    EXPECT_EQ(item->ReadState(), A::Cancelled);
    EXPECT_EQ(item->ReadStateHistory(),
              (History{A::Idle, A::PhotometryRunning, A::PhotometryEnded, A::FocusRunning, A::Cancelled}));
    EXPECT_EQ(source->Waiting(), 0);
    EXPECT_EQ(sensor->starts.load(), before);
    EXPECT_TRUE(source->started) << "sources the set-up did not start stay started";
}

class AutoSetupWithoutLens : public AutoSetupOn<ImageSetupFixture> {};

TEST_F(AutoSetupWithoutLens, FailsRightAfterThePhotometry) {
    // Position and focus are both 0, so the radius is 0 and photometry works on the sharp scene.
    BlurScene scene(64, 48, 0, [] { return 0; });
    sensor->pixel = scene.Pixels();
    SharedPtr<AutoSetupItem> item = MakeShared<AutoSetupItem>();
    ASSERT_TRUE(TryStart(item));
    ASSERT_EQ(item->Wait(GenerousUs), PromiseWaitResult::Resolved);
    EXPECT_EQ(item->ReadState(), A::Failed);
    // FocusRunning is absent: without a lens the set-up fails between the two stages and not
    // during a scan.
    EXPECT_EQ(item->ReadStateHistory(), (History{A::Idle, A::PhotometryRunning, A::PhotometryEnded, A::Failed}));
    SharedPtr<AutoSetupItem> next = MakeShared<AutoSetupItem>();
    EXPECT_TRUE(TryStart(next)) << "nothing is left holding the library";
    (void)next->Cancel();
    ASSERT_EQ(next->Wait(GenerousUs), PromiseWaitResult::Resolved);
}

}  // namespace

}  // namespace auto_setup_test
