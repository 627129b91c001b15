// The image methods of a client's session on the test camera: staged images
// acquired at once or on a trigger, with their geometry checked against the
// scripted sensor's pixels; the result codes of the Start, Stop and Finalize
// methods; the client's sizes and anchors refused before the sensor is
// touched; photometry, focus and the a-priori acquisition mode.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ConfigurationTestSupport.hpp"
#include "FocusWorkingItem.hpp"
#include "PhotometryWorkingItem.hpp"
#include "RadArodavu.hpp"
#include "ReservedArea.hpp"
#include "StorageTestSupport.h"
#include "ThreadPoolTestSupport.h"
#include "ZIDUD.Timer.hpp"

namespace configuration_image_test {

using namespace configtest;
using storagetest::Bytes;
using Interface = ConfigurationInterface;
using VivedOzuzoveDezezazudNs::BytesBuffer;

// Upper bound in milliseconds for a Finalize that is expected to succeed, stretched by the time
// scale for slow machines. Its uses cast it to int32_t, so the scaled product has to stay within
// INT32_MAX.
constexpr long WaitMs = 20'000L * ZUL_TEST_TIME_SCALE;

// Pixels that tell where on the sensor they were taken.
static uint8_t SensorPixel(uint64_t row, uint64_t column) { return static_cast<uint8_t>(row * 3 + column * 7); }

// Builds the recipe document from the running configuration, so that a test varies one thing at a
// time. A non-empty extra replaces the whole geometry rather than adding to it; an empty one asks
// for 70 rows and 90 columns at anchor row 30, column 40. With hdr false the hdrselector attribute
// is left out altogether.
static std::string Recipe(const AcquisitionConfiguration& c, const std::string& extra = "", const char* version = "2.0.0",
                   bool hdr = true) {
    return std::string("<apriori><schemaversion>") + version + "</schemaversion><acquisitionRecipe " +
           (hdr ? "hdrselector=\"0\" " : "") + "focusingdistance=\"" + std::to_string(c.readingDistance) +
           "\" exposuretime=\"" + std::to_string(c.exposureTime) + "\" gain=\"" + std::to_string(c.analogGain) +
           "\" gainincreasing=\"1\" " + (extra.empty() ? "anchor_row=\"30\" anchor_col=\"40\" width=\"90\" height=\"70\"" : extra) +
           "/></apriori>";
}
// The entries go in verbatim between the version and the closing tag. An empty string gives a
// valid trigger document with no inputs, which the Start methods take as "begin at once".
static std::string Inputs(const std::string& entries) {
    return "<trigger><schemaversion>2.0.0</schemaversion>" + entries + "</trigger>";
}

// Every test begins with a client whose session is already open and whose slot for a pending item
// is empty. The requests start from the configuration the device runs with, so a refusal comes
// from the one value a test changes.
class ConfigurationImageTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The program's timer, which bounds the wait for a trigger.
        ASSERT_TRUE(VivedOzuzoveDezezazudNs::GetSystemTimer() || VivedOzuzoveDezezazudNs::InitializeSystemTimer() == 0);
        ASSERT_TRUE(rig.SetUp());
        // The device's exposure limits, which bound the photometry search.
        DeviceInformation information;
        // These two limits decide which maximum exposures count as inside the range in the
        // photometry tests: 2000 lies between them, while -5 and INT32_MAX do not.
        information.minExposureTime = 20;
        information.maxExposureTime = 10000;
        ReservedArea::Publish(information);
        // The vision library as the program finds it after its start-up.
        RadArodavu::ResetCurrent();
        // The index runs row by row over the binned window, and the window's offset is added so
        // that a pixel depends on its place on the sensor and not in the image. With offsets row
        // 30, column 40 and a width of 100, index 205 is sensor row 32, column 45: 32 * 3 + 45 * 7
        // = 411, stored as 155.
        rig.job.sensor->pixel = [](uint64_t i, const HalNs::Sensor::Configuration& c) {
            const uint64_t width = c.Width >> c.HorizontalBinning;
            return SensorPixel(c.OffsetY + i / width, c.OffsetX + i % width);
        };
        client = rig.Client();
        ASSERT_TRUE(client);
        ASSERT_EQ(StartSession(*client), Code::Done);
        // Read only after the session has started, so the exposure, gain and reading distance sent
        // by the tests are those in force during the session.
        current = rig.job.acquisition->GetCurrentConfiguration();
        settings.exposureTime = static_cast<int32_t>(current.exposureTime);
        settings.gain = static_cast<int32_t>(current.analogGain);
        settings.gainIncreasing = 0;
        // Client anchors count from inside this border, so a requested anchor (30, 40) lies at
        // sensor row 30 + margin.row and column 40 + margin.column. BorderMargin is read under the
        // client's lock.
        margin = Locked(*client, [&] { return client->BorderMargin(); });
    }
    // GoogleTest also runs this after a failed SetUp, hence the check for a client that was never
    // made. The client is released while the rig still stands.
    void TearDown() override {
        if (client) {
            (void)EndSession(*client);
            client.Reset();
        }
        rig.TearDown();
        // The published information outlives the fixture, so the limits set in SetUp are replaced
        // by default values before another test runs.
        ReservedArea::Publish(DeviceInformation{});
    }
    // Rows come before columns, in the sizes and in the anchors. The sizes are narrowed to 16 bits
    // as in the client's structure, so 0x8000 arrives as -32768, while the anchors keep their full
    // 32 bits.
    Interface::ImageShape Shape(int32_t rows, int32_t columns, int32_t anchorRow, int32_t anchorColumn) {
        Interface::ImageShape shape;
        shape.cropHeigth = static_cast<int16_t>(rows);
        shape.cropWidth = static_cast<int16_t>(columns);
        shape.sensorAnchorRow = anchorRow;
        shape.sensorAnchorCol = anchorColumn;
        return shape;
    }
    int32_t Distance() const { return static_cast<int32_t>(current.readingDistance); }
    // Tells whether an item still occupies the session's single slot. The query needs the client's
    // lock, which Locked holds around it.
    bool Pending() {
        return Locked(*client, [&] { return client->HasPendingWorkItem(); });
    }
    // The image holds the requested field where its shape says.
    void ExpectField(const Interface::AcquiredImageResult& r, uint64_t sensorRow, uint64_t sensorColumn) {
        // A failed ASSERT leaves only this helper, not the calling test, so the test goes on to
        // its next step. The checks on codes, buffer and bounds come first because the pixel loop
        // indexes the buffer without further tests.
        ASSERT_EQ(r.returnType, 0);
        ASSERT_EQ(r.state, 0);
        const Interface::ImageShape& s = r.image.shape;
        ASSERT_TRUE(r.image.rawData);
        ASSERT_EQ(r.image.rawData->Count(), s.imageWidth * s.imageHeight) << "no line padding";
        ASSERT_GE(s.imageHeight, s.anchorRow + s.cropHeigth);
        ASSERT_GE(s.imageWidth, s.anchorCol + s.cropWidth);
        const uint8_t* pixels = r.image.rawData->GetBuffer();
        for (int32_t row = 0; row < s.cropHeigth; ++row) {
            for (int32_t column = 0; column < s.cropWidth; ++column) {
                // The acquired image may be larger than the field, so the field is found through
                // the anchor inside the image. With an anchor at row 2, column 3 and an image
                // width of 100, the field's first pixel is at index 203.
                const uint8_t got = pixels[(s.anchorRow + row) * s.imageWidth + s.anchorCol + column];
                ASSERT_EQ(got, SensorPixel(sensorRow + row, sensorColumn + column)) << row << ", " << column;
            }
        }
        EXPECT_NE(r.acquisitionStartedTimestamp, 0);
        EXPECT_GE(r.acquisitionCompletedTimestamp, r.acquisitionStartedTimestamp);
    }

    SessionRig rig;
    SharedPtr<Interface> client;
    AcquisitionConfiguration current;
    // Valid base values; a test that needs a bad or special one copies them and changes the copy.
    Interface::AcquisitionSettings settings;
    RowColumn margin;
};

TEST_F(ConfigurationImageTest, StagedImageFromStructuresHoldsTheRequestedField) {
    ASSERT_EQ(client->StartAcquireImage1(settings, Distance(), Shape(70, 90, 30, 40)), Code::Done);
    EXPECT_TRUE(Pending());
    // A time-out of -1 waits without limit for the acquisition to end, and collecting the result
    // is what frees the slot.
    const Interface::AcquiredImageResult r = client->FinalizeAcquireImage(-1);
    EXPECT_EQ(r.image.shape.cropHeigth, 70);
    EXPECT_EQ(r.image.shape.cropWidth, 90);
    EXPECT_EQ(r.image.shape.sensorAnchorRow, 30);
    EXPECT_EQ(r.image.shape.sensorAnchorCol, 40);
    ExpectField(r, 30 + margin.row, 40 + margin.column);
    EXPECT_FALSE(Pending()) << "the collected item leaves the slot";
}

TEST_F(ConfigurationImageTest, StagedImageFromDocumentsWaitsForItsTrigger) {
    ASSERT_EQ(client->StartAcquireImage(Bytes(Recipe(current)), Bytes(Inputs(R"(<inputinstance ref="INPUT_1"/>)"))),
              Code::Done);
    // A time-out of 0 only polls. Code 15 means that the item is not finished: it stays in the
    // slot, so a later Finalize can still collect the image.
    Interface::AcquiredImageResult r = client->FinalizeAcquireImage(0);
    EXPECT_EQ(r.returnType, 15) << "still waiting for the trigger";
    ASSERT_TRUE(r.image.rawData);
    EXPECT_EQ(r.image.rawData->Count(), 0);
    EXPECT_TRUE(Pending());
    // The pulse comes after the poll; sent earlier, it could let the acquisition finish and the
    // poll would no longer show the waiting state.
    rig.job.trigger->Pulse();
    r = client->FinalizeAcquireImage(static_cast<int32_t>(WaitMs));
    ExpectField(r, 30 + margin.row, 40 + margin.column);
    EXPECT_FALSE(Pending());

    ASSERT_EQ(client->StartAcquireImage(Bytes(Recipe(current)), Bytes(Inputs(""))), Code::Done)
        << "without inputs the acquisition starts at once";
    ExpectField(client->FinalizeAcquireImage(-1), 30 + margin.row, 40 + margin.column);
}

TEST_F(ConfigurationImageTest, StopThenFinalizeGivesCancelledAndEmptiesTheSlot) {
    ASSERT_EQ(client->StartAcquireImage(Bytes(Recipe(current)), Bytes(Inputs(R"(<inputinstance ref="INPUT_1"/>)"))),
              Code::Done);
    // Stop only cancels: the item stays in the slot until Finalize collects it with state 2 and an
    // empty, non-null buffer. After that both methods are refused, since nothing is pending.
    EXPECT_EQ(client->StopAcquireImage(), Code::Done);
    const Interface::AcquiredImageResult r = client->FinalizeAcquireImage(-1);
    EXPECT_EQ(r.returnType, 0);
    EXPECT_EQ(r.state, 2);
    ASSERT_TRUE(r.image.rawData);
    EXPECT_EQ(r.image.rawData->Count(), 0);
    EXPECT_EQ(r.image.shape.imageWidth, 0);
    EXPECT_FALSE(Pending());
    EXPECT_EQ(client->StopAcquireImage(), Code::Refused);
    EXPECT_EQ(client->FinalizeAcquireImage(-1).returnType, Code::Refused);
}

TEST_F(ConfigurationImageTest, DocumentCodes) {
    const AcquisitionConfiguration& c = current;
    const std::string trigger = Inputs("");
    struct Case {
        std::string recipe;
        std::string inputs;
        int32_t code;
    };
    // Each row breaks one thing, except the second, where both documents are bad: its BadSchema
    // can only come from the recipe, as a broken trigger document alone gives InvalidArgument. The
    // last row is well formed but names an input that the device does not have, which is a refusal
    // and not a bad argument.
    const std::vector<Case> cases{
        {Recipe(c, "", "2.0.0", false), trigger, Code::InvalidArgument},  // no "hdrselector"
        {Recipe(c, "", "7.0.0"), "broken <", Code::BadSchema},           // the recipe is read first
        {Recipe(c), "broken <", Code::InvalidArgument},
        {Recipe(c), "<trigger><schemaversion>3.0.0</schemaversion></trigger>", Code::BadSchema},
        {"", trigger, Code::InvalidArgument},
        {Recipe(c), Inputs(R"(<inputinstance ref="NO_SUCH_INPUT"/>)"), Code::Refused},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(client->StartAcquireImage(Bytes(k.recipe), Bytes(k.inputs)), k.code) << k.recipe << k.inputs;
        // A refused Start must leave the slot empty, otherwise the next case would answer Busy
        // instead of its own code.
        EXPECT_FALSE(Pending());
    }
    EXPECT_EQ(client->StartAcquireImage(SharedPtr<BytesBuffer>(), Bytes(trigger)), Code::InvalidArgument);
}

TEST_F(ConfigurationImageTest, GainIncreasingIsConvertedToTheIndex) {
    // The test sensor offers the digital gains 0 to 3.
    Interface::AcquisitionSettings top = settings;
    top.gainIncreasing = 16;
    EXPECT_EQ(client->StartAcquireImage1(top, Distance(), Shape(20, 20, 0, 0)), Code::InvalidArgument)
        << "16 asks for the index 15";
    // The client's value counts from one, so 3 selects index 2 and 4 selects index 3. The values 0
    // and 17 lie outside that numbering and fall back to index 0 instead of being refused.
    for (const auto& [value, index] : std::vector<std::pair<int32_t, uint32_t>>{{1, 0}, {0, 0}, {17, 0}, {3, 2}, {4, 3}}) {
        Interface::AcquisitionSettings s = settings;
        s.gainIncreasing = value;
        const size_t before = rig.job.sensor->Taken().size();
        ASSERT_EQ(client->StartAcquireImage1(s, Distance(), Shape(20, 20, 0, 0)), Code::Done) << value;
        ASSERT_EQ(client->FinalizeAcquireImage(-1).state, 0) << value;
        const std::vector<HalNs::Sensor::Configuration> taken = rig.job.sensor->Taken();
        // Without a new image, back() would still show the gain of the previous round and the
        // comparison would prove nothing.
        ASSERT_GT(taken.size(), before);
        EXPECT_EQ(taken.back().DigitalGain, index) << value;
    }
}

TEST_F(ConfigurationImageTest, FinalizeTimeOutKeepsTheItemAndConvertsIn64Bits) {
    // Milliseconds become microseconds, except -1, which has to pass unchanged because it means no
    // limit. The product needs 64 bits: 3'000'000 ms is 3'000'000'000 us, above INT32_MAX, and
    // would turn negative in 32 bits.
    EXPECT_EQ(Interface::FinalizeWaitUs(-1), -1);
    EXPECT_EQ(Interface::FinalizeWaitUs(0), 0);
    EXPECT_EQ(Interface::FinalizeWaitUs(INT32_MAX), static_cast<long>(INT32_MAX) * 1000);
    EXPECT_GT(Interface::FinalizeWaitUs(3'000'000), 0);

    // The scripted image stays held until EndHeld, which lets the test fix the moment at which the
    // acquisition ends.
    rig.job.sensor->Script({AcquisitionTest::Outcome::Never});
    ASSERT_EQ(client->StartAcquireImage1(settings, Distance(), Shape(20, 20, 0, 0)), Code::Done);
    EXPECT_EQ(client->FinalizeAcquireImage(0).returnType, 15);
    EXPECT_TRUE(Pending());
    rig.job.sensor->EndHeld(HalNs::Faulted);
    const Interface::AcquiredImageResult r = client->FinalizeAcquireImage(-1);
    // The call itself succeeded, so returnType is 0; the failed acquisition shows only in state 1.
    // The slot is freed as it is after a good image.
    EXPECT_EQ(r.returnType, 0);
    EXPECT_EQ(r.state, 1);
    EXPECT_FALSE(Pending());
}

namespace {

// A client's call run on a pool worker, as the connections' calls run.
struct PoolCall {
    // The work item gets the address of the function inside call, so a PoolCall must stay at its
    // address and live until its item has run.
    explicit PoolCall(std::function<void()> body) : call(std::move(body)), item(MakeShared<ConcreteThreadPoolWorkItem>(&call.function)) {}
    // Declared before item because members are built in this order and the item's constructor
    // takes an address inside call.
    runtimetest::Invocation call;
    SharedPtr<ConcreteThreadPoolWorkItem> item;
};

}  // namespace

TEST_F(ConfigurationImageTest, AFinalizeWaitLeavesThePoolAWorkerForTheNextCall) {
    // One worker: the Finalize waiting for a trigger that never comes holds
    // it in a blocking wait, and another client's call still runs.
    const SharedPtr<ThreadPool> pool = runtimetest::MakeStartedPool(1, "CallPool");
    ASSERT_TRUE(pool);
    rig.job.sensor->Script({AcquisitionTest::Outcome::Never});
    ASSERT_EQ(client->StartAcquireImage1(settings, Distance(), Shape(20, 20, 0, 0)), Code::Done);
    Interface::AcquiredImageResult waited;
    PoolCall finalize([&] { waited = client->FinalizeAcquireImage(-1); });
    ASSERT_TRUE(pool->TryEnqueue(finalize.item));
    // The second call is queued only once the first is known to be blocked; otherwise it might run
    // before the wait it is meant to get past.
    EXPECT_TRUE(runtimetest::Eventually([&] { return pool->BlockedWorkerCount() == 1; }));
    SharedPtr<Interface> other = rig.Client();
    ASSERT_TRUE(other);
    // Starts at a value that no expected answer has, so a call that never ran cannot pass for one
    // that answered.
    int32_t otherCode = -1;
    PoolCall call([&] { otherCode = other->StopAcquireImage(); });
    ASSERT_TRUE(pool->TryEnqueue(call.item));
    EXPECT_EQ(call.item->Wait(runtimetest::kGenerousUs), PromiseWaitResult::Resolved) << "the call waited behind the Finalize";
    EXPECT_EQ(otherCode, Code::NoSession);
    // Ending the held image resolves the Finalize, which has no time-out of its own. It must
    // return before the locals it writes through references go out of scope.
    rig.job.sensor->EndHeld(HalNs::Faulted);
    ASSERT_EQ(finalize.item->Wait(runtimetest::kGenerousUs), PromiseWaitResult::Resolved);
    EXPECT_EQ(waited.returnType, 0);
    EXPECT_EQ(waited.state, 1);
    EXPECT_TRUE(pool->Stop());
}

TEST_F(ConfigurationImageTest, ASessionHoldsAFewFinalizeWaitsAndAFurtherOneIsRefusedAtOnce) {
    // A client pipelines more Finalize(-1) calls than its session may hold
    // waiting: the one beyond answers 2 at once and keeps the item; the
    // others end with the acquisition.
    const SharedPtr<ThreadPool> pool = runtimetest::MakeStartedPool(1, "CallPool");
    ASSERT_TRUE(pool);
    rig.job.sensor->Script({AcquisitionTest::Outcome::Never});
    ASSERT_EQ(client->StartAcquireImage1(settings, Distance(), Shape(20, 20, 0, 0)), Code::Done);
    // One more than a single owner may hold waiting, so exactly one call has to be turned away,
    // whichever it is.
    constexpr int Calls = ThreadPool::DefaultOwnerWaitLimit + 1;
    // Sized once in advance: each call writes its own element from a worker, and the vector must
    // not reallocate meanwhile.
    std::vector<int32_t> codes(Calls, -1);
    std::vector<std::unique_ptr<PoolCall>> calls;
    for (int i = 0; i < Calls; ++i) {
        // The index is captured by value, since i changes while the calls run. The unique_ptr
        // keeps each PoolCall at its address when the vector of calls grows.
        calls.push_back(std::make_unique<PoolCall>([&, i] { codes[i] = client->FinalizeAcquireImage(-1).returnType; }));
        ASSERT_TRUE(pool->TryEnqueue(calls.back()->item));
    }
    const auto answered = [&] {
        return static_cast<int>(std::count_if(calls.begin(), calls.end(), [](const std::unique_ptr<PoolCall>& c) {
            // Waiting with a time of 0 polls the item, so counting the answers never blocks the
            // test.
            return c->item->Wait(0) == PromiseWaitResult::Resolved;
        }));
    };
    // Both conditions are needed before the codes are read: one call has answered and the others
    // have really entered their waits. Those still hold -1 in their elements, so the count of
    // refusals is exact.
    ASSERT_TRUE(runtimetest::Eventually([&] { return answered() == 1 && pool->BlockedWorkerCount() == Calls - 1; }))
        << answered() << " answered, " << pool->BlockedWorkerCount() << " waiting";
    EXPECT_EQ(1, std::count(codes.begin(), codes.end(), Code::Refused));
    EXPECT_TRUE(Pending());
    rig.job.sensor->EndHeld(HalNs::Faulted);
    EXPECT_TRUE(runtimetest::Eventually([&] { return answered() == Calls; }));
    // One acquisition answers all the waits that were admitted: each gets 0, though the slot is
    // emptied only once.
    EXPECT_EQ(Calls - 1, std::count(codes.begin(), codes.end(), 0));
    EXPECT_FALSE(Pending());
    EXPECT_TRUE(pool->Stop());
}

TEST_F(ConfigurationImageTest, WithoutSessionOrWithAnotherItem) {
    SharedPtr<Interface> other = rig.Client();
    ASSERT_TRUE(other);
    EXPECT_EQ(other->StartAcquireImage1(settings, Distance(), Shape(20, 20, 0, 0)), Code::NoSession);
    EXPECT_EQ(other->StopAcquireImage(), Code::NoSession);
    // Even with no limit on the wait this returns at once, because the missing session is found
    // first. State 128 stands where no acquisition result exists, and the buffer is still non-null
    // for the caller to read.
    const Interface::AcquiredImageResult none = other->FinalizeAcquireImage(-1);
    EXPECT_EQ(none.returnType, 1);
    EXPECT_EQ(none.state, 128);
    ASSERT_TRUE(none.image.rawData);

    // Each kind of pending item keeps every Start out and Stop/Finalize off.
    const SharedPtr<FakeItem> fake = MakeShared<FakeItem>();
    ASSERT_TRUE(Locked(*client, [&] {
        return client->SetPendingWorkItem(SharedPtr<CancellablePromiseBase>(fake), HierarchicalConfigurator::StopAtSessionEnd);
    }));
    // The arguments are valid in all these calls, so Busy can only come from the planted item.
    // Stop and Finalize check the kind of the item as well, so one mode cannot cancel or collect
    // another's work.
    EXPECT_EQ(client->StartAcquireImage1(settings, Distance(), Shape(20, 20, 0, 0)), Code::Busy);
    EXPECT_EQ(client->StartAcquireImage(Bytes(Recipe(current)), Bytes(Inputs(""))), Code::Busy);
    EXPECT_EQ(client->StartPhotometry(0, Shape(20, 20, 0, 0), Bytes(Inputs(""))), Code::Busy);
    EXPECT_EQ(client->StartFocus(settings, Shape(20, 20, 0, 0), Bytes(Inputs(""))), Code::Busy);
    EXPECT_EQ(client->StartAPriori(Bytes(Recipe(current)), Bytes(Inputs(""))), Code::Busy);
    EXPECT_EQ(client->StartAPriori1(settings, Distance(), Shape(20, 20, 0, 0)), Code::Busy);
    EXPECT_EQ(client->StopAcquireImage(), Code::Busy);
    EXPECT_EQ(client->FinalizeAcquireImage(-1).returnType, Code::Busy);
    EXPECT_EQ(client->StopPhotometry(), Code::Busy);
    EXPECT_EQ(client->FinalizePhotometry(-1).returnType, Code::Busy);
    EXPECT_EQ(client->StopFocus(), Code::Busy);
    EXPECT_EQ(client->FinalizeFocus(-1).returnType, Code::Busy);
    EXPECT_EQ(client->StopAPriori(), Code::Busy);
}

// Sizes and anchors a client may send, refused before any window is
// computed and with the sensor untouched.
TEST_F(ConfigurationImageTest, OutOfRangeFieldsAreRefused) {
    // The configuration and the image count are taken before the first refusal and compared after
    // the last, which shows that no refused request altered the sensor or started an image.
    const HalNs::Sensor::Configuration before = rig.job.sensor->GetConfiguration();
    const size_t starts = rig.job.sensor->Taken().size();
    const std::vector<Interface::ImageShape> shapes{
        Shape(0, 20, 0, 0),          Shape(20, 0, 0, 0),         Shape(-1, 20, 0, 0),
        Shape(20, -32768, 0, 0),     Shape(0x8000, 20, 0, 0),    Shape(20, 20, -1, 0),
        Shape(20, 20, 0, INT32_MIN), Shape(20, 20, INT32_MAX, 0),
    };
    // The same shape is answered differently by method: image and a-priori acquisition give
    // Refused, photometry and focus give InvalidArgument. Clients see these codes, so the
    // difference has to be kept.
    for (size_t i = 0; i < shapes.size(); ++i) {
        EXPECT_EQ(client->StartAcquireImage1(settings, Distance(), shapes[i]), Code::Refused) << i;
        EXPECT_EQ(client->StartAPriori1(settings, Distance(), shapes[i]), Code::Refused) << i;
        EXPECT_EQ(client->StartPhotometry(0, shapes[i], Bytes(Inputs(""))), Code::InvalidArgument) << i;
        EXPECT_EQ(client->StartFocus(settings, shapes[i], Bytes(Inputs(""))), Code::InvalidArgument) << i;
        EXPECT_FALSE(Pending()) << i;
    }
    EXPECT_EQ(client->StartAcquireImage1(settings, Distance(), Shape(20, 20, 0, 5000)), Code::Refused)
        << "the sensor refuses a field beyond its edge";
    // The documents carry numbers wider than the structures do. 18446744073709551615,
    // 9223372036854775807 and 4294967295 all become -1 when cut to a signed 32-bit value, so the
    // range has to be judged on the full number.
    for (const char* field : {R"(anchor_row="0" anchor_col="0" width="0" height="20")",
                              R"(anchor_row="18446744073709551615" anchor_col="0" width="20" height="20")",
                              R"(anchor_row="0" anchor_col="0" width="9223372036854775807" height="20")",
                              R"(anchor_row="0" anchor_col="4294967295" width="20" height="20")"}) {
        EXPECT_EQ(client->StartAcquireImage(Bytes(Recipe(current, field)), Bytes(Inputs(""))), Code::Refused) << field;
        EXPECT_EQ(client->StartAPriori(Bytes(Recipe(current, field)), Bytes(Inputs(""))), Code::Refused) << field;
        EXPECT_FALSE(Pending());
    }
    EXPECT_TRUE(rig.job.sensor->GetConfiguration().Equals(before));
    EXPECT_EQ(rig.job.sensor->Taken().size(), starts);
}

// ---------------------------------------------------------------- photometry and focus

// A grey scene: the pixel grows with exposure and gain (reflectance in 1/1000).
static void GreyScene(AcquisitionTest::ScriptedSensor& sensor, int32_t reflectance) {
    // The reflectance is captured by value because the sensor keeps the function after GreyScene
    // has returned.
    sensor.pixel = [reflectance](uint64_t, const HalNs::Sensor::Configuration& c) {
        // With reflectance 500, exposure 128 and gain 64 this gives 0.5 * 128 * 1 = 64. With
        // reflectance 5 even the longest published exposure, 10000, reaches only 50 at gain 64.
        // Values above 255 are capped before the cast, as a saturated pixel would be.
        const double grey = reflectance / 1000.0 * c.ExposureTime * c.AnalogGain / 64.0;
        return static_cast<uint8_t>(std::min(255.0, grey));
    };
}

TEST_F(ConfigurationImageTest, PhotometryEndsOnItsSettingAndHonoursTheMaximumExposure) {
    GreyScene(*rig.job.sensor, 500);
    size_t before = rig.job.sensor->Taken().size();
    ASSERT_EQ(client->StartPhotometry(INT32_MAX, Shape(40, 40, 60, 80), Bytes(Inputs(""))), Code::Done);
    EXPECT_EQ(client->StartPhotometry(INT32_MAX, Shape(40, 40, 60, 80), Bytes(Inputs(""))), Code::Busy);
    const Interface::PhotometryResult r = client->FinalizePhotometry(static_cast<int32_t>(WaitMs));
    ASSERT_EQ(r.returnType, 0);
    ASSERT_EQ(r.state, 0);
    EXPECT_FALSE(Pending());
    std::vector<HalNs::Sensor::Configuration> taken = rig.job.sensor->Taken();
    ASSERT_GT(taken.size(), before);
    EXPECT_EQ(static_cast<int32_t>(taken.back().ExposureTime), r.exposureTime) << "the last image was the best one";
    // The cast also catches a negative step, which becomes a huge unsigned number and fails the
    // comparison before it is used as an index.
    ASSERT_LT(static_cast<size_t>(r.gainStep), rig.job.acquisition->GetGainSteps().size());
    EXPECT_EQ(taken.back().AnalogGain, rig.job.acquisition->GetGainSteps()[static_cast<size_t>(r.gainStep)].gain);

    // A dark scene drives the search to its longest exposure: the maximum
    // when it lies in the range, the range's own limit otherwise.
    GreyScene(*rig.job.sensor, 5);
    uint32_t longest[2] = {0, 0};
    const int32_t requests[2] = {2000, -5};
    for (int k = 0; k < 2; ++k) {
        before = rig.job.sensor->Taken().size();
        ASSERT_EQ(client->StartPhotometry(requests[k], Shape(40, 40, 60, 80), Bytes(Inputs(""))), Code::Done);
        ASSERT_EQ(client->FinalizePhotometry(-1).returnType, 0);
        taken = rig.job.sensor->Taken();
        // Begins at the count taken before this search, so images of earlier searches do not enter
        // the maximum.
        for (size_t i = before; i < taken.size(); ++i) {
            longest[k] = std::max(longest[k], taken[i].ExposureTime);
        }
    }
    EXPECT_LE(longest[0], 2000u);
    EXPECT_GT(longest[1], 2000u) << "a maximum outside the range searches the whole range";
}

TEST_F(ConfigurationImageTest, PhotometryStoppedOrTimedOut) {
    GreyScene(*rig.job.sensor, 500);
    rig.job.sensor->Script({AcquisitionTest::Outcome::Never});
    ASSERT_EQ(client->StartPhotometry(INT32_MAX, Shape(40, 40, 60, 80), Bytes(Inputs(""))), Code::Done);
    const Interface::PhotometryResult waiting = client->FinalizePhotometry(0);
    EXPECT_EQ(waiting.returnType, 15);
    EXPECT_EQ(waiting.state, 128);
    EXPECT_TRUE(Pending());
    EXPECT_EQ(client->StopFocus(), Code::Busy);
    EXPECT_EQ(client->StopAPriori(), Code::Busy);
    EXPECT_EQ(client->FinalizeFocus(0).returnType, Code::Busy);
    // The stop is requested while the image is still held, and the image then ends well. The
    // result is nevertheless cancelled, with exposure and gain step 0: a stop wins over a good
    // image that arrives later.
    EXPECT_EQ(client->StopPhotometry(), Code::Done);
    rig.job.sensor->EndHeld(HalNs::Acquired);
    const Interface::PhotometryResult r = client->FinalizePhotometry(-1);
    EXPECT_EQ(r.returnType, 0);
    EXPECT_EQ(r.state, 2);
    EXPECT_EQ(r.exposureTime, 0);
    EXPECT_EQ(r.gainStep, 0);
    EXPECT_FALSE(Pending());
    EXPECT_EQ(client->StopPhotometry(), Code::Refused);
}

// The test lens offers no position within the published focus range (0 mm
// at most), so the search cannot start.
TEST_F(ConfigurationImageTest, FocusThatCannotStartGivesTwoAndLeavesTheSlotEmpty) {
    EXPECT_EQ(client->StartFocus(settings, Shape(40, 40, 60, 80), Bytes(Inputs(""))), Code::Refused);
    EXPECT_FALSE(Pending());
    // With an empty slot even a poll is refused rather than answered with 15, which is kept for an
    // item still running.
    EXPECT_EQ(client->FinalizeFocus(0).returnType, Code::Refused);
    // A trigger document with no version at all is an invalid argument; BadSchema is the answer to
    // a version that is present but not supported.
    EXPECT_EQ(client->StartFocus(settings, Shape(40, 40, 60, 80), Bytes("<trigger/>")), Code::InvalidArgument);
}

// ---------------------------------------------------------------- a-priori acquisition

TEST_F(ConfigurationImageTest, AprioriStreamsToTheImageSocketUntilStopped) {
    (void)EndSession(*client);
    // The client is made again with a known identifier, because images are pushed to the web
    // connection registered under the same one.
    client = rig.Client("guid-a");
    ASSERT_TRUE(client);
    ASSERT_EQ(StartSession(*client), Code::Done);
    rig.web->Connect("guid-a");
    const SharedPtr<ConfigurationInterfaceState> state = client->GetConfigurationState();
    ASSERT_EQ(client->StartAPriori1(settings, Distance(), Shape(40, 50, 20, 30)), Code::Done);
    EXPECT_TRUE(state->GetOperativeMode());
    EXPECT_TRUE(runtimetest::Eventually([&] { return rig.web->Pushed("guid-a") >= 3; }))
        << "images follow one another without triggers";
    EXPECT_EQ(client->StopPhotometry(), Code::Busy);
    EXPECT_EQ(client->StartAcquireImage1(settings, Distance(), Shape(20, 20, 0, 0)), Code::Busy);
    // Unlike the staged modes, a-priori acquisition has no Finalize: Stop itself ends the mode and
    // empties the slot, so a second Stop is refused.
    EXPECT_EQ(client->StopAPriori(), Code::Done);
    EXPECT_FALSE(state->GetOperativeMode());
    EXPECT_FALSE(Pending());
    EXPECT_EQ(client->StopAPriori(), Code::Refused);

    // From documents, on the trigger input; the session's end removes the mode.
    ASSERT_EQ(client->StartAPriori(Bytes(Recipe(current)), Bytes(Inputs(R"(<inputinstance ref="INPUT_1"/>)"))),
              Code::Done);
    EXPECT_TRUE(state->GetOperativeMode());
    // The count is taken before the pulse, so the wait below needs at least one push beyond those
    // of the first run.
    const int pushed = rig.web->Pushed("guid-a");
    rig.job.trigger->Pulse();
    EXPECT_TRUE(runtimetest::Eventually([&] { return rig.web->Pushed("guid-a") > pushed; }));
    // Ending the session without a Stop must also clear the operative mode. The state object is
    // held by its own shared pointer, so it can still be asked afterwards.
    EXPECT_EQ(EndSession(*client), Code::Done);
    EXPECT_FALSE(state->GetOperativeMode());
}

TEST_F(ConfigurationImageTest, AprioriCodes) {
    Interface::AcquisitionSettings bad = settings;
    bad.exposureTime = -1;
    EXPECT_EQ(client->StartAPriori1(bad, Distance(), Shape(20, 20, 0, 0)), Code::InvalidArgument);
    EXPECT_EQ(client->StartAPriori1(settings, -1, Shape(20, 20, 0, 0)), Code::InvalidArgument);
    // Both documents are bad here, and BadSchema shows that the recipe's version is judged first.
    // The next call pairs the same trigger text with a good recipe and gets InvalidArgument.
    EXPECT_EQ(client->StartAPriori(Bytes(Recipe(current, "", "9.0.0")), Bytes("x")), Code::BadSchema);
    EXPECT_EQ(client->StartAPriori(Bytes(Recipe(current)), Bytes("x")), Code::InvalidArgument);
    EXPECT_FALSE(Pending());
    // A failed Start must not leave the operative mode set, since no item would be pending for a
    // Stop to end.
    EXPECT_FALSE(client->GetConfigurationState()->GetOperativeMode());
    SharedPtr<Interface> other = rig.Client();
    EXPECT_EQ(other->StartAPriori1(settings, Distance(), Shape(20, 20, 0, 0)), Code::NoSession);
    EXPECT_EQ(other->StopAPriori(), Code::NoSession);
}

}  // namespace configuration_image_test
