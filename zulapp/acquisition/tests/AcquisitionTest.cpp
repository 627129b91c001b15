// The acquisition component and its work items, on a scripted sensor (images
// delivered, failed, refused, never ended) and on the virtual sensor.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "Acquisition.hpp"
#include "AcquisitionTestDevices.hpp"

namespace acquisition_test {

using namespace ORK710_NS;
using AcquisitionTest::liveBuffers;
using AcquisitionTest::Outcome;
using VivedOzuzoveDezezazudNs::MakeShared;
using VivedOzuzoveDezezazudNs::PromiseWaitResult;

namespace {

// Ten seconds in microseconds, stretched by the build's time scale. It bounds waits that are
// expected to succeed, so a large value costs nothing unless a test fails.
constexpr long GenerousUs = 10000000L * ZUL_TEST_TIME_SCALE;

// Connects the component to three test devices and counts the acquisition buffers that are alive,
// so that a test can check both the outcome of an acquisition and that its memory came back.
class AcquisitionFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // The counter is shared between tests, so a leak in an earlier test must not be carried
        // into this one.
        liveBuffers = 0;
        auto* info = new HalNs::Sensor::HardwareInfo;
        info->AllowedGain = {1, 16, 1};
        // Digital gain indices 0 to 3 are allowed; the photometry check further down relies on
        // index 4 being refused.
        info->AllowedDigitalGainMask = 0b1111;
        sensor = std::make_unique<AcquisitionTest::ScriptedSensor>(info);
        ASSERT_TRUE(sensor->Build());
        ASSERT_TRUE(illuminator.Build());
        ASSERT_TRUE(lens.Build());
        // The component receives bare device addresses, so the devices must outlive it. The 500 is
        // the first operand of the gain calculation checked in
        // DefaultConfigurationComesFromTheDevices.
        acquisition = MakeShared<Acquisition>(sensor.get(), &illuminator, &lens, 500u);
        ASSERT_TRUE(acquisition);
        // The scripted sensor ends each warm-up from its own thread, which a
        // loaded machine may run late: only the test of a sensor that never
        // ends its warm-up gives up early.
        acquisition->warmUpTimeoutUs = GenerousUs;
    }
    // The component goes before the sensor it points to. The count is taken last, once the
    // fixture's own references are gone, so a test that ends without returning its buffers fails
    // here.
    void TearDown() override {
        acquisition = SharedPtr<Acquisition>();
        sensor.reset();
        EXPECT_TRUE(BuffersSettleAt(0)) << "an acquisition buffer was not returned: " << liveBuffers.load();
    }

    // The sensor's completion thread may still be dropping its own reference
    // to an item when the item's wait has returned: counts settle, they are
    // not read at once.
    static bool BuffersSettleAt(int expected) {
        // Polls up to 1000 times at 10 ms, about ten seconds, and leaves as soon as the count
        // matches, so the passing case is quick.
        for (int i = 0; i < 1000 && liveBuffers.load() != expected; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // The count is read once more, so that a value reached during the last sleep still passes.
        return liveBuffers.load() == expected;
    }

    // The size follows the configuration in force at the time of the call, so a buffer made before
    // a change of window may no longer fit.
    SharedPtr<AcquisitionImageBuffer> NewBuffer() {
        uint32_t width = 0;
        uint32_t height = 0;
        EXPECT_TRUE(acquisition->GetImageSize(acquisition->GetCurrentConfiguration(), width, height));
        return acquisition->CreateImageBuffer(width, height);
    }

    // Starts one acquisition and waits for its end.
    SharedPtr<AcquisitionWorkItem> AcquireOne(bool expectStart = true) {
        SharedPtr<AcquisitionWorkItem> item = MakeShared<AcquisitionWorkItem>();
        const bool startedNow = acquisition->StartAcquisition(item, NewBuffer());
        EXPECT_EQ(startedNow, expectStart);
        // A refused item stays Idle and nothing will settle it, so waiting for it would only run
        // into the time limit.
        if (startedNow) {
            // Resolved means that the item was settled, not that an image arrived: a faulted
            // acquisition resolves too, so callers still have to read the state.
            EXPECT_EQ(item->Wait(GenerousUs), PromiseWaitResult::Resolved);
        }
        return item;
    }

    // The devices are declared before the component. Members are destroyed in reverse order, so
    // the component would go first even if TearDown had not already dropped it.
    std::unique_ptr<AcquisitionTest::ScriptedSensor> sensor;
    AcquisitionTest::RecordingIlluminator illuminator;
    AcquisitionTest::RecordingLens lens;
    SharedPtr<Acquisition> acquisition;
};

TEST(AcquisitionGainSteps, FollowTheDigitalGainMasks) {
    // Expected lists are compared in order: the digital index is the outer loop and the analogue
    // gain the inner one, so both analogue gains appear for one index before the next index
    // begins.
    struct Case {
        const char* name;
        int32_t min, max, step;
        uint32_t allowed, entropy;
        std::vector<AcquisitionGainStep> expected;
    };
    // Analogue gains begin a step above half the maximum: 1..8 step 2 gives 6, 8.
    const std::vector<Case> cases = {
        {"levels 2 and 4 only", 1, 8, 2, 0b1010, 0b1110, {{6, 1}, {8, 1}, {6, 3}, {8, 3}}},
        {"index 2 never listed", 1, 8, 2, 0b0100, 0b1110, {{6, 1}, {8, 1}, {6, 3}, {8, 3}}},
        {"levels 1, 2 and 4", 1, 8, 2, 0b1010, 0b10001, {{6, 0}, {8, 0}, {6, 1}, {8, 1}, {6, 3}, {8, 3}}},
        {"empty entropy mask, index 0 allowed", 1, 8, 2, 0b1, 0, {{6, 0}, {8, 0}}},
        {"empty entropy mask, index 0 not allowed", 1, 8, 2, 0b10, 0, {}},
        {"entropy mask wider than 16 bits", 1, 8, 2, 0xffff, 0x10002, {}},
        {"minimum above the start", 7, 8, 1, 1, 1, {{7, 0}, {8, 0}}},
        {"maximum below the minimum", 10, 8, 1, 1, 1, {}},
        {"step 0 lists nothing", 1, 8, 0, 1, 1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HalNs::Sensor::HardwareInfo info;
        info.AllowedGain = {c.min, c.max, c.step};
        info.AllowedDigitalGainMask = c.allowed;
        info.EntropyDigitalGainMask = c.entropy;
        EXPECT_EQ(Acquisition::ComputeGainSteps(info), c.expected);
    }
    // An unbounded range stays a bounded list.
    HalNs::Sensor::HardwareInfo wide;
    // Half of 2147483647 is 1073741823, and one step above it is the first gain, 1073741824. Over
    // a billion steps would follow, so the list is cut at MaxGainStepsPerLevel. A single digital
    // level is allowed, which makes the per-level limit the size of the whole list.
    wide.AllowedGain = {1, 2147483647, 1};
    wide.AllowedDigitalGainMask = 1;
    wide.EntropyDigitalGainMask = 1;
    const std::vector<AcquisitionGainStep> steps = Acquisition::ComputeGainSteps(wide);
    ASSERT_EQ(steps.size(), Acquisition::MaxGainStepsPerLevel);
    EXPECT_EQ(steps.front().gain, 1073741824u);
    EXPECT_EQ(steps.back().gain, 1073741824u + Acquisition::MaxGainStepsPerLevel - 1);
}

// Nothing has been stored or started yet, so the record in force must equal the defaults derived
// from the sensor, illuminator and lens.
TEST_F(AcquisitionFixture, DefaultConfigurationComesFromTheDevices) {
    const AcquisitionConfiguration d = acquisition->GetDefaultConfiguration();
    EXPECT_EQ(d.width, 64u);
    EXPECT_EQ(d.height, 48u);
    EXPECT_EQ(d.exposureTime, 1000u);   // below the illuminator's 20000
    // q = min(500, 1000) * 4 / 1000 = 2; w = min(2 + 0 - 2, 4) = 0.
    EXPECT_EQ(d.analogGain, 2u);
    EXPECT_EQ(d.digitalGain, 0u);
    EXPECT_EQ(d.readingDistance, 120u);
    EXPECT_EQ(d.illuminatorMode, 2u);
    EXPECT_EQ(acquisition->GetCurrentConfiguration(), d);
}

TEST_F(AcquisitionFixture, StartTakesADarkImageThenLightsTheConfiguration) {
    // An acquisition is refused until Start has succeeded, even with a fresh item and a buffer of
    // the right size.
    EXPECT_FALSE(acquisition->StartAcquisition(MakeShared<AcquisitionWorkItem>(), NewBuffer()));
    ASSERT_TRUE(acquisition->Start());
    EXPECT_TRUE(acquisition->IsStarted());
    EXPECT_FALSE(acquisition->Start());
    // The single sensor start is the warm-up image taken inside Start; the refused acquisition and
    // the refused second Start must not have reached the sensor.
    EXPECT_EQ(sensor->starts.load(), 1);
    ASSERT_GE(illuminator.applied.size(), 2u);
    // The last two set-ups sent to the illuminator show the order: no chain lit for the dark
    // image, then the chains and pulse of the configuration. Checking from the end keeps the test
    // independent of earlier set-ups.
    EXPECT_EQ(illuminator.applied[illuminator.applied.size() - 2].ChainsMask, 0u);
    EXPECT_EQ(illuminator.applied.back().ChainsMask, 0b110u);
    EXPECT_EQ(illuminator.applied.back().Period, 1000u);
    // The warm-up used a buffer of its own, which must be gone before the first real acquisition
    // is counted.
    EXPECT_TRUE(BuffersSettleAt(0)) << liveBuffers.load();

    SharedPtr<AcquisitionWorkItem> item = AcquireOne();
    ASSERT_EQ(item->ReadState(), AcquisitionState::Acquired);
    AcquisitionImagePtr image = item->ReadImage();
    ASSERT_TRUE(image);
    EXPECT_EQ(image->GetLineLength(), 64);
    EXPECT_EQ(image->GetLines(), 48);
    EXPECT_EQ(image->configuration, acquisition->GetCurrentConfiguration());
    // Zero copy: the image's bytes are the buffer's memory.
    ASSERT_NE(item->buffer->memory, nullptr);
    VivedOzuzoveDezezazudNs::RawView view;
    VivedOzuzoveDezezazudNs::ImageHandler::GetRawView(view, *image);
    EXPECT_EQ(view.firstPixel, item->buffer->memory->data);

    // The memory stays while either the image or the item holds it.
    item = SharedPtr<AcquisitionWorkItem>();
    EXPECT_TRUE(BuffersSettleAt(1)) << liveBuffers.load();
    image = AcquisitionImagePtr();
    EXPECT_TRUE(BuffersSettleAt(0)) << liveBuffers.load();
    EXPECT_TRUE(acquisition->Stop());
    // The first Stop ended the run, so a second one has nothing to stop and reports false.
    EXPECT_FALSE(acquisition->Stop());
}

TEST_F(AcquisitionFixture, ABufferThatOutlivesTheComponentStillReturnsItsMemory) {
    ASSERT_TRUE(acquisition->Start());
    SharedPtr<AcquisitionWorkItem> item = AcquireOne();
    ASSERT_EQ(item->ReadState(), AcquisitionState::Acquired);
    AcquisitionImagePtr image = item->ReadImage();
    // A buffer that was never handed to the sensor is kept as well, so that both a used and an
    // unused one outlive the component.
    SharedPtr<AcquisitionImageBuffer> spare = NewBuffer();
    item = SharedPtr<AcquisitionWorkItem>();
    acquisition = SharedPtr<Acquisition>();
    // Two buffers remain: the one whose memory the image uses and the spare. Dropping the
    // component must neither free them early nor keep them from being freed later.
    EXPECT_TRUE(BuffersSettleAt(2)) << liveBuffers.load();
    image = AcquisitionImagePtr();
    spare = SharedPtr<AcquisitionImageBuffer>();
    EXPECT_TRUE(BuffersSettleAt(0)) << liveBuffers.load();
}

TEST_F(AcquisitionFixture, OneAcquisitionAtATimeAndEachItemOnce) {
    ASSERT_TRUE(acquisition->Start());
    // The scripted sensor keeps this acquisition open until EndHeld, which gives the test a stable
    // moment in which one is in progress.
    sensor->Script({Outcome::Never});
    SharedPtr<AcquisitionWorkItem> first = MakeShared<AcquisitionWorkItem>();
    ASSERT_TRUE(acquisition->StartAcquisition(first, NewBuffer()));
    EXPECT_EQ(first->ReadState(), AcquisitionState::Acquiring);
    EXPECT_FALSE(acquisition->StartAcquisition(MakeShared<AcquisitionWorkItem>(), NewBuffer()));
    AcquisitionConfiguration other = acquisition->GetCurrentConfiguration();
    other.exposureTime = 2000;
    // The configuration cannot change under a running acquisition. The refusal leaves the old
    // exposure time in force, and the same record is accepted below once the acquisition has
    // ended.
    EXPECT_FALSE(acquisition->TrySetConfiguration(other));
    EXPECT_EQ(acquisition->GetCurrentConfiguration().exposureTime, 1000u);
    sensor->EndHeld(HalNs::Acquired);
    // The state is read without a wait, because the item is expected to be settled by the time
    // EndHeld returns.
    EXPECT_EQ(first->ReadState(), AcquisitionState::Acquired);
    // A settled item is not started again.
    EXPECT_FALSE(acquisition->StartAcquisition(first, NewBuffer()));
    EXPECT_TRUE(acquisition->TrySetConfiguration(other));
    // While the component is started, a stored configuration reaches the illuminator at once,
    // without another Start.
    EXPECT_EQ(illuminator.applied.back().Period, 2000u);
}

TEST_F(AcquisitionFixture, FailuresSettleTheItemAndReturnTheBuffer) {
    ASSERT_TRUE(acquisition->Start());
    // This failure comes after a successful start, so AcquireOne sees the item started and then
    // resolved, but as Faulted and without an image.
    sensor->Script({Outcome::Fail});
    SharedPtr<AcquisitionWorkItem> failed = AcquireOne();
    EXPECT_EQ(failed->ReadState(), AcquisitionState::Faulted);
    EXPECT_FALSE(failed->ReadImage());
    // The failed acquisition's memory is back with the item's buffer.
    EXPECT_TRUE(BuffersSettleAt(1)) << liveBuffers.load();
    failed = SharedPtr<AcquisitionWorkItem>();
    EXPECT_TRUE(BuffersSettleAt(0)) << liveBuffers.load();

    // A start that fails inside the sensor reports before the call returns
    // and finds no current item; the component stays usable.
    sensor->Script({Outcome::FailInStart, Outcome::Refuse});
    SharedPtr<AcquisitionWorkItem> item = AcquireOne(false);
    EXPECT_EQ(item->ReadState(), AcquisitionState::Idle);
    item = AcquireOne(false);
    EXPECT_EQ(item->ReadState(), AcquisitionState::Idle);
    // The script is used up by now, so the sensor delivers normally; success here shows that
    // neither refusal left the component believing an acquisition was in progress.
    EXPECT_EQ(AcquireOne()->ReadState(), AcquisitionState::Acquired);
}

TEST_F(AcquisitionFixture, StopAbortsAndALateEndIsIgnored) {
    ASSERT_TRUE(acquisition->Start());
    sensor->Script({Outcome::Never});
    SharedPtr<AcquisitionWorkItem> item = MakeShared<AcquisitionWorkItem>();
    // The item must be in progress when Stop is called, otherwise there would be nothing to abort.
    ASSERT_TRUE(acquisition->StartAcquisition(item, NewBuffer()));
    ASSERT_TRUE(acquisition->Stop());
    EXPECT_EQ(item->ReadState(), AcquisitionState::Aborted);
    // The sensor let the buffer go: its memory is back with the item.
    EXPECT_FALSE(sensor->IsAcquisitionInProgress());
    ASSERT_NE(item->buffer->memory, nullptr);
    // A late end of the old acquisition reaches no work item.
    sensor->EndHeld(HalNs::Acquired);
    EXPECT_EQ(item->ReadState(), AcquisitionState::Aborted);
    // The restart comes after the late end, so a leftover of the old run would show up as a wrong
    // state in the next acquisition.
    ASSERT_TRUE(acquisition->Start());
    EXPECT_EQ(AcquireOne()->ReadState(), AcquisitionState::Acquired);
    // The aborted item has held its buffer since Stop, so the count can reach 0 only after the
    // item is dropped.
    item = SharedPtr<AcquisitionWorkItem>();
    EXPECT_TRUE(BuffersSettleAt(0)) << liveBuffers.load();
}

TEST_F(AcquisitionFixture, StartGivesUpOnASensorThatNeverEnds) {
    // This warm-up never ends, however long the wait: a short one will do.
    acquisition->warmUpTimeoutUs = 200000;
    sensor->Script({Outcome::Never});
    // The capture has to be closed with GetCapturedStdout before the checks, so that later output
    // goes to the console again.
    testing::internal::CaptureStdout();
    EXPECT_FALSE(acquisition->Start());
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("Acquisition: no end of the warm-up acquisition within 200000 us"), std::string::npos) << log;
    EXPECT_FALSE(acquisition->IsStarted());
    // Giving up must also end the sensor's open acquisition, otherwise the buffer would stay in
    // use and the Start at the end of this test could not succeed.
    EXPECT_FALSE(sensor->IsAcquisitionInProgress());
    EXPECT_TRUE(BuffersSettleAt(0)) << liveBuffers.load();
    // The short limit would make a healthy warm-up fail on a slow machine, so the long one is
    // restored before the retry. The script's single outcome has been used, so this warm-up ends.
    acquisition->warmUpTimeoutUs = GenerousUs;
    ASSERT_TRUE(acquisition->Start());
}

// A set-up the illuminator would refuse (a strobed pulse past its limit, a
// mode it lacks) is refused when it is stored, started or not, with the
// value and the limit in the reason; the record in force stays, and a Start
// after it works. A set-up at the limit is stored and applied.
TEST_F(AcquisitionFixture, ASetUpTheIlluminatorRefusesIsRefusedWhenStored) {
    struct Case {
        uint32_t exposure;
        uint32_t mode;
        const char* reason;
    };
    // The first two exposure times are one microsecond past the limit of their mode, which pins
    // the boundary and shows that the limit depends on the mode. The third is well within range,
    // so the missing mode is the only reason to refuse it.
    const Case refused[] = {
        {20001, HalNs::Illuminator::VeryHighPowerStrobed,
         "exposure time 20001 us outside the illuminator's 1 to 20000 us in mode 2 (VeryHighPowerStrobed)"},
        {100001, HalNs::Illuminator::AlwaysOff,
         "exposure time 100001 us outside the illuminator's 1 to 100000 us in mode 0 (AlwaysOff)"},
        {500, HalNs::Illuminator::HighPowerStrobed, "the illuminator has no mode 3"},
    };
    // The stopped pass runs first and leaves the component stopped again, so that Start in the
    // second pass succeeds. The component stays started after the loop, which the check at the
    // limit needs.
    for (const bool started : {false, true}) {
        SCOPED_TRACE(started ? "started" : "stopped");
        if (started) {
            ASSERT_TRUE(acquisition->Start());
        }
        const AcquisitionConfiguration before = acquisition->GetCurrentConfiguration();
        // The number of set-ups sent so far is kept, because a refusal must add none, whether the
        // component is started or not.
        const size_t applied = illuminator.applied.size();
        for (const Case& c : refused) {
            AcquisitionConfiguration setUp = before;
            setUp.exposureTime = c.exposure;
            setUp.illuminatorMode = c.mode;
            std::string reason;
            EXPECT_FALSE(acquisition->TrySetConfiguration(setUp, &reason)) << c.reason;
            EXPECT_EQ(reason, c.reason);
            EXPECT_EQ(acquisition->GetCurrentConfiguration().exposureTime, before.exposureTime);
        }
        EXPECT_EQ(illuminator.applied.size(), applied) << "a refused set-up reached the illuminator";
        if (!started) {
            // The record in force before the refusals must still start the component and light it
            // with its own exposure time.
            ASSERT_TRUE(acquisition->Start());
            EXPECT_EQ(illuminator.applied.back().Period, before.exposureTime);
            ASSERT_TRUE(acquisition->Stop());
        }
    }
    AcquisitionConfiguration limit = acquisition->GetCurrentConfiguration();
    // The record is in mode 2, whose range ends at 20000 us, so this is the largest accepted
    // value, one below the first refused case.
    limit.exposureTime = 20000;
    std::string reason;
    EXPECT_TRUE(acquisition->TrySetConfiguration(limit, &reason)) << reason;
    EXPECT_EQ(illuminator.applied.back().Period, 20000u);
}

TEST_F(AcquisitionFixture, ConfigurationChecksAndStoredRecord) {
    AcquisitionConfiguration bad = acquisition->GetDefaultConfiguration();
    bad.readingDistance = 10;   // below the lens's 50
    EXPECT_FALSE(acquisition->IsConfigurationValid(bad));
    EXPECT_FALSE(acquisition->IsReadingDistanceValid(10));
    EXPECT_TRUE(acquisition->IsReadingDistanceValid(300));
    // The three values are analogue gain, digital gain index and exposure time. This set lies
    // inside every limit, so each of the next two lines fails for its index or its exposure time.
    EXPECT_TRUE(acquisition->IsPhotometryValid({8, 1, 5000}));
    EXPECT_FALSE(acquisition->IsPhotometryValid({8, 4, 5000}));    // index 4 not in the mask
    EXPECT_FALSE(acquisition->IsPhotometryValid({8, 0, 30000}));   // beyond the illuminator's pulse
    // Refused when offered though stopped, with the reason; nothing is
    // stored, so the next Start still works.
    std::string reason;
    EXPECT_FALSE(acquisition->TrySetConfiguration(bad, &reason));
    EXPECT_EQ(reason, "reading distance 10 outside the lens's 50 to 500");
    // The query and the attempt to store must give the same text, so a caller can ask for the
    // reason without trying to store the record.
    EXPECT_EQ(acquisition->ConfigurationRefusal(bad), reason);
    EXPECT_EQ(acquisition->GetCurrentConfiguration().readingDistance,
              acquisition->GetDefaultConfiguration().readingDistance);
    AcquisitionConfiguration good = acquisition->GetDefaultConfiguration();
    good.readingDistance = 300;
    // An empty text is the sign of acceptance, the same sign that ConfigureJobWindow tests for.
    EXPECT_EQ(acquisition->ConfigurationRefusal(good), "");
    EXPECT_TRUE(acquisition->TrySetConfiguration(good));
    ASSERT_TRUE(acquisition->Start());
    // The reading distance was stored while the component was stopped, so it is Start that passes
    // it to the lens.
    EXPECT_EQ(lens.applied.back(), 300u);
    // The overload applies and keeps the record of the acquisition.
    good.exposureTime = 3000;
    SharedPtr<AcquisitionWorkItem> item = MakeShared<AcquisitionWorkItem>();
    // NewBuffer takes its size from the record in force. The record passed here differs from it in
    // exposure time alone, so the buffer still fits.
    ASSERT_TRUE(acquisition->StartAcquisition(item, NewBuffer(), good));
    ASSERT_EQ(item->Wait(GenerousUs), PromiseWaitResult::Resolved);
    EXPECT_EQ(item->ReadImage()->configuration.exposureTime, 3000u);
    EXPECT_EQ(sensor->GetConfiguration().ExposureTime, 3000u);
}

TEST_F(AcquisitionFixture, WarmUpRunsThePreparatoryAcquisitions) {
    // Warming up needs a started component, just as an acquisition does.
    EXPECT_FALSE(acquisition->WarmUp());
    ASSERT_TRUE(acquisition->Start());
    // The count is taken after Start, whose own warm-up image would otherwise be mixed with the
    // three expected below.
    const int before = sensor->starts.load();
    illuminator.preparatory = 3;
    EXPECT_TRUE(acquisition->WarmUp());
    EXPECT_EQ(sensor->starts.load(), before + 3);
    // After the preparatory images the illuminator must be back on the chains of the
    // configuration, ready for the next acquisition.
    EXPECT_EQ(illuminator.applied.back().ChainsMask, 0b110u);
    // One refused preparatory acquisition is enough to make the whole warm-up report failure.
    sensor->Script({Outcome::Refuse});
    EXPECT_FALSE(acquisition->WarmUp());
}

// The final state reaches a subscriber once; a late subscriber gets the
// state back instead.
class Recorder : public AcquisitionWorkItem::FinalStateHandler {
public:
    void Invoke(VivedOzuzoveDezezazudNs::Promise1<AcquisitionState::scope, AcquisitionImagePtr>&,
                AcquisitionState::scope finalState, AcquisitionImagePtr& image) override {
        ++calls;
        state = finalState;
        // Whether an image came is noted instead of keeping the image, because holding it would
        // keep its buffer alive and disturb the count in TearDown.
        hadImage = static_cast<bool>(image);
    }
    int Count() const override { return 1; }
    // Equality is identity: two recorders with the same contents remain different handlers.
    bool Equals(const AcquisitionWorkItem::FinalStateHandler& other) const override { return &other == this; }
    int calls = 0;
    AcquisitionState::scope state = AcquisitionState::Idle;
    bool hadImage = false;
};

TEST_F(AcquisitionFixture, GetOrSubscribe) {
    ASSERT_TRUE(acquisition->Start());
    sensor->Script({Outcome::Never});
    SharedPtr<AcquisitionWorkItem> item = MakeShared<AcquisitionWorkItem>();
    ASSERT_TRUE(acquisition->StartAcquisition(item, NewBuffer()));
    Recorder recorder;
    AcquisitionState::scope state = AcquisitionState::Idle;
    AcquisitionImagePtr image;
    // Subscribing the same handler twice must still lead to a single call, which the count after
    // EndHeld checks. As the item is pending, the call reports Acquiring and keeps the handler.
    item->GetOrSubscribe(&recorder, state, image);
    item->GetOrSubscribe(&recorder, state, image);
    EXPECT_EQ(state, AcquisitionState::Acquiring);
    sensor->EndHeld(HalNs::Acquired);
    EXPECT_EQ(recorder.calls, 1);
    EXPECT_EQ(recorder.state, AcquisitionState::Acquired);
    EXPECT_TRUE(recorder.hadImage);

    sensor->Script({Outcome::Fail});
    SharedPtr<AcquisitionWorkItem> failed = AcquireOne();
    // This handler arrives after the item has settled, so it gets the state through the reference
    // parameter and must never be invoked.
    Recorder late;
    image = AcquisitionImagePtr();
    failed->GetOrSubscribe(&late, state, image);
    EXPECT_EQ(state, AcquisitionState::Faulted);
    EXPECT_FALSE(image);
    failed->SetFinalState(AcquisitionState::Aborted);   // a second settlement is ignored
    EXPECT_EQ(failed->ReadState(), AcquisitionState::Faulted);
    EXPECT_EQ(late.calls, 0);

    // Every final state is final: read at once, never subscribed, never settled again.
    for (const AcquisitionState::scope final : {AcquisitionState::Aborted, AcquisitionState::Faulted}) {
        SCOPED_TRACE(static_cast<int>(final));
        SharedPtr<AcquisitionWorkItem> settled = MakeShared<AcquisitionWorkItem>();
        // The item is settled directly, without a sensor or a buffer, so the rule is tested on the
        // work item alone.
        settled->SetFinalState(final);
        Recorder after;
        // Reset so that the value checked next must come from this call and not from the previous
        // round.
        state = AcquisitionState::Idle;
        settled->GetOrSubscribe(&after, state, image);
        EXPECT_EQ(state, final);
        // A wait of 0 does not block, so Resolved shows that the item was already settled.
        EXPECT_EQ(settled->Wait(0), PromiseWaitResult::Resolved);
        const AcquisitionState::scope other =
            final == AcquisitionState::Aborted ? AcquisitionState::Faulted : AcquisitionState::Aborted;
        // The attempt uses the opposite final state, since repeating the same one could not show
        // whether the second settlement was ignored.
        settled->SetFinalState(other);
        EXPECT_EQ(settled->ReadState(), final);
        EXPECT_EQ(after.calls, 0);
    }
}

TEST_F(AcquisitionFixture, ManyAcquisitionsWithInjectedFailuresLeaveNoBuffer) {
    ASSERT_TRUE(acquisition->Start());
    int acquired = 0;
    int faulted = 0;
    int refused = 0;
    for (int i = 0; i < 10000; ++i) {
        // The first matching test wins: 3 fails, 5 fails inside the start, 6 is refused, and 38,
        // which matches both of the first two, fails. The periods 7, 11 and 13 share no factor, so
        // the outcomes follow each other in many different orders.
        const Outcome outcome = i % 7 == 3    ? Outcome::Fail
                                : i % 11 == 5 ? Outcome::FailInStart
                                : i % 13 == 6 ? Outcome::Refuse
                                              : Outcome::Deliver;
        // One outcome is queued for one start, so the script stays in step with the loop.
        sensor->Push(outcome);
        SharedPtr<AcquisitionWorkItem> item = MakeShared<AcquisitionWorkItem>();
        // FailInStart and Refuse both end up here. The item goes out of scope with its buffer, so
        // there is nothing to wait for.
        if (!acquisition->StartAcquisition(item, NewBuffer())) {
            ++refused;
            continue;
        }
        ASSERT_EQ(item->Wait(GenerousUs), PromiseWaitResult::Resolved);
        const AcquisitionState::scope state = item->ReadState();
        acquired += state == AcquisitionState::Acquired;
        faulted += state == AcquisitionState::Faulted;
        // The current item still holds its own buffer, hence 1 and not 0. Checking in each
        // completed round stops at the first leak instead of finding a large count at the end.
        ASSERT_TRUE(BuffersSettleAt(1)) << "buffers of earlier acquisitions stay alive";
    }
    // No other final state may occur: an aborted item would be counted nowhere and make the sum
    // fall short.
    EXPECT_EQ(acquired + faulted + refused, 10000);
    // Guards against a script that silently stops injecting: 1429 of the indices leave remainder 3
    // when divided by 7, and about 1380 end in one of the two refusals.
    EXPECT_GT(faulted, 1000);
    EXPECT_GT(refused, 1000);
    EXPECT_TRUE(BuffersSettleAt(0)) << liveBuffers.load();
}

// Runs one acquisition through the virtual sensor instead of the scripted one. The rig hands over
// a component that is already started, so the test calls no Start, yet both StartAcquisition and
// the final Stop must succeed.
TEST(AcquisitionVirtualSensor, AcquiresAPatternImage) {
    AcquisitionTest::VirtualSensorAcquisition rig;
    ASSERT_TRUE(rig.ok);
    const SharedPtr<Acquisition>& acquisition = rig.acquisition;
    const AcquisitionConfiguration& c = rig.configuration;
    uint32_t width = 0;
    uint32_t height = 0;
    // The buffer is created from the size reported for the rig's configuration, and the delivered
    // image must have exactly that size.
    ASSERT_TRUE(acquisition->GetImageSize(c, width, height));
    SharedPtr<AcquisitionWorkItem> item = MakeShared<AcquisitionWorkItem>();
    ASSERT_TRUE(acquisition->StartAcquisition(item, acquisition->CreateImageBuffer(width, height)));
    ASSERT_EQ(item->Wait(GenerousUs), PromiseWaitResult::Resolved);
    ASSERT_EQ(item->ReadState(), AcquisitionState::Acquired);
    AcquisitionImagePtr image = item->ReadImage();
    ASSERT_TRUE(image);
    EXPECT_EQ(image->GetLineLength(), static_cast<int64_t>(width));
    EXPECT_EQ(image->GetLines(), static_cast<int64_t>(height));
    EXPECT_TRUE(acquisition->Stop());
}

}  // namespace

}  // namespace acquisition_test
