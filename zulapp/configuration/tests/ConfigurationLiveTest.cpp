// Live images of a client's session over the virtual sensor playing three
// bitmaps that Python's PIL wrote: a registration's containers come back in
// order with PIL's pixels at their anchors; the codes of a missing or wrong
// registration and of settings out of range; a client that stops polling
// holds at most the queue's bound of buffers, all given back when it
// unregisters. The edited job's live run on its trigger and outputs, its
// continuous run without triggers, the slot's refusals, and a session closed
// while live.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "ConfigurationTestSupport.hpp"
#include "EmptyOperativeMode.hpp"
#include "EnvironmentDamage.hpp"
#include "StorageTestSupport.h"
#include "ZIDUD.Timer.hpp"

namespace configuration_live_test {

using namespace configtest;
using Interface = ConfigurationInterface;
// The job slot that the live-run tests store their output bank in and load back. LoadJob narrows
// it to int16_t, so it has to stay within that type's range.
constexpr uint64_t Slot = 5;

// Writes two lowercase digits per byte, high half first and without separators, which is the form
// Python's bytes.hex() prints, so an image and a PIL crop can be compared as strings. The byte 10
// becomes "0a"; a count of zero gives an empty string.
static std::string Hex(const uint8_t* bytes, size_t count) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

// Settings that the acquisition accepts. The refusal tests copy them and spoil one field, so the
// refusal can be traced to that field.
static Interface::AcquisitionSettings Settings() {
    Interface::AcquisitionSettings settings;
    settings.exposureTime = 1000;
    settings.gain = 1;
    return settings;
}

// Takes rows before columns in both pairs: Shape(70, 90, 30, 40) asks for a field 70 rows high and
// 90 columns wide whose top left corner is at row 30, column 40. Only the request's fields are
// filled; where the field lies inside a returned image is read from the reply's own shape.
static Interface::ImageShape Shape(int16_t rows, int16_t columns, int32_t anchorRow, int32_t anchorColumn) {
    Interface::ImageShape shape;
    shape.cropHeigth = rows;
    shape.cropWidth = columns;
    shape.sensorAnchorRow = anchorRow;
    shape.sensorAnchorCol = anchorColumn;
    return shape;
}

// The buffers of the installed acquisition-only mode that a consumer holds.
static int HeldBuffers(const SharedPtr<IOperativeMode>& installed) {
    // A null mode or a mode of another kind makes the cast null and the count 0, so a result of 0
    // means something only when the caller knows that an acquisition-only mode was installed.
    const SharedPtr<EmptyOperativeMode> mode = installed.DynamicCast<EmptyOperativeMode>();
    const SharedPtr<BufferPool> pool = mode ? mode->GetBufferPool() : SharedPtr<BufferPool>();
    int held = 0;
    // The conditional yields a temporary list, a copy of the pool's or an empty one, and the loop
    // keeps it alive until it ends. The sum is of pending agents, so a buffer with two of them
    // counts as two.
    for (const SharedPtr<Buffer>& buffer : pool ? pool->buffers : std::deque<SharedPtr<Buffer>>()) {
        held += buffer->PendingAgentCount();
    }
    return held;
}

// Gives each test its own folder of bitmaps, a camera rig playing them and a client whose session
// is already open. Tests that need another client or no session must end this one first.
class ConfigurationLiveImageTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The system timer belongs to the process, not to the test: the first test to run
        // initializes it, where 0 means success, and later ones find it there.
        ASSERT_TRUE(VivedOzuzoveDezezazudNs::GetSystemTimer() || VivedOzuzoveDezezazudNs::InitializeSystemTimer() == 0);
        images = storagetest::NewRoot();
        ASSERT_FALSE(images.empty());
        // The Python scripts join folder and file name by plain concatenation, so the path must
        // end in a slash.
        images += "/";
        // Three 8-bit grey bitmaps of the sensor's frame whose pixels tell
        // where they lie and which bitmap they belong to.
        ASSERT_EQ(storagetest::Shell("/usr/bin/python3 -c 'import sys\nfrom PIL import Image\n"
                                     "for k in range(3):\n"
                                     "    im = Image.new(\"L\", (752, 480))\n"
                                     "    im.putdata([(x * 7 + y * 3 + k * 85 + (x * y) % 11) % 256 for y in range(480) "
                                     "for x in range(752)])\n"
                                     "    im.save(sys.argv[1] + \"scene%d.bmp\" % k, \"BMP\")\nprint(\"saved\")' '" +
                                     images + "' 2>&1"),
                  "saved\n");
        rig.job.imageFolder = images;
        ASSERT_TRUE(rig.SetUp());
        client = rig.Client();
        ASSERT_TRUE(client);
        ASSERT_EQ(StartSession(*client), Code::Done);
        // The mode moves a requested anchor inwards by this margin, so the tests add it wherever
        // they work in sensor coordinates.
        margin = Locked(*client, [&] { return client->BorderMargin(); });
        // The distance the acquisition already has, so that a refused registration in these tests
        // is not due to the distance unless the test passes another one.
        distance = static_cast<int32_t>(rig.job.acquisition->GetCurrentConfiguration().readingDistance);
    }
    void TearDown() override {
        // TearDown also runs when SetUp stopped at a failed assertion, so the client may be null.
        // The result of ending the session is ignored because a test may have ended it already.
        // The client is released before the rig it was built on.
        if (client) {
            (void)EndSession(*client);
            client.Reset();
        }
        rig.TearDown();
        // If SetUp failed before it had a folder, the name is still empty and the command removes
        // nothing.
        storagetest::Shell("rm -rf '" + images + "'");
    }

    // PIL's crop of every bitmap, rows x columns at (row, column), in hex,
    // in the order the sensor plays them (the folder's directory order).
    std::vector<std::string> PilCrops(uint64_t row, uint64_t column, int32_t rows, int32_t columns) {
        // The arguments go out as column, row, columns, rows, because PIL's crop box is left, top,
        // right, bottom. The names are deliberately not sorted: sorting would break the match with
        // the order in which the sensor plays them. Each bitmap gives one line; a script that
        // fails gives fewer, which the caller notices by checking for three.
        std::istringstream lines(storagetest::Shell(
            "/usr/bin/python3 -c 'import sys, os\nfrom PIL import Image\n"
            "x, y, w, h = map(int, sys.argv[2:])\n"
            "for name in os.listdir(sys.argv[1]):\n"
            "    print(Image.open(sys.argv[1] + name).convert(\"L\").crop((x, y, x + w, y + h)).tobytes().hex())' '" +
            images + "' " + std::to_string(column) + " " + std::to_string(row) + " " + std::to_string(columns) + " " +
            std::to_string(rows)));
        std::vector<std::string> crops;
        for (std::string line; std::getline(lines, line);) {
            crops.push_back(line);
        }
        return crops;
    }
    // The field of an image at its anchor, in hex.
    static std::string Field(const Interface::AcquiredImageResult& r, int32_t rows, int32_t columns) {
        const Interface::ImageShape& s = r.image.shape;
        std::string field;
        for (int32_t row = 0; row < rows; ++row) {
            // The image can be larger than the field, so each row is cut out by itself. With an
            // image width of 96 and an anchor at row 2, column 3, field row 1 starts at byte (2 +
            // 1) * 96 + 3 = 291. Nothing is checked against the buffer's size here: the caller
            // must first make sure that anchor plus field fits in the image.
            field += Hex(r.image.rawData->GetBuffer() + (s.anchorRow + row) * s.imageWidth + s.anchorCol,
                         static_cast<size_t>(columns));
        }
        return field;
    }
    // Null when the session has no mode installed, which is how the tests see that a refusal or an
    // unregistration left nothing behind.
    SharedPtr<IOperativeMode> Installed() { return client->GetConfigurationState()->GetOperativeMode(); }

    std::string images;
    SessionRig rig;
    SharedPtr<Interface> client;
    RowColumn margin;
    int32_t distance = 0;
};

TEST_F(ConfigurationLiveImageTest, RegisteredContainersComeBackInOrderWithTheSensorsPixels) {
    EXPECT_EQ(client->GetLiveImage().returnType, Code::Refused) << "no registration";
    ASSERT_EQ(client->RegisterToLive(Settings(), distance, Shape(70, 90, 30, 40)), Code::Done);
    // The crops are taken at the anchor plus the margin, since that is where the field lies on the
    // sensor.
    const std::vector<std::string> crops = PilCrops(30 + margin.row, 40 + margin.column, 70, 90);
    const SharedPtr<IOperativeMode> mode = Installed();
    ASSERT_EQ(crops.size(), 3u);
    // Without trigger inputs in the environment the mode triggers itself;
    // the rig's environment names the driven INPUT_1, pulsed whenever
    // nothing waits.
    bool sawWaiting = false;
    // The first frame may show any of the three bitmaps; the order is checked from the second
    // frame on.
    int previous = -1;
    // Twenty frames are six full rounds of three and two more, so the step from the last bitmap
    // back to the first is checked several times.
    for (int frame = 0; frame < 20; ++frame) {
        SCOPED_TRACE(frame);
        Interface::AcquiredImageResult r;
        int32_t code = -1;
        ASSERT_TRUE(runtimetest::Eventually([&] {
            if (Locked(*client, [&] { return client->LiveImageQueueLength(); }) == 0) {
                rig.job.trigger->Pulse();
            }
            r = client->GetLiveImage();
            code = r.returnType;
            // Code 3 means that no image is ready yet and the client should ask again; the reply
            // still carries a buffer object, with no bytes in it. Any other code ends the wait, so
            // an error fails at the assertion below at once instead of by a timeout.
            if (code == 3) {
                EXPECT_EQ(r.image.rawData->Count(), 0);
                sawWaiting = true;
            }
            return code != 3;
        }));
        ASSERT_EQ(code, Code::Done);
        // Copied out: no consumer holds the buffer while the reply is sent.
        EXPECT_EQ(HeldBuffers(mode), 0);
        const Interface::ImageShape& s = r.image.shape;
        ASSERT_EQ(r.image.rawData->Count(), s.imageWidth * s.imageHeight) << "no line padding";
        EXPECT_EQ(s.cropWidth, s.imageWidth);
        EXPECT_EQ(s.cropHeigth, s.imageHeight);
        // Where the field lies on the sensor: the requested anchor moved in
        // by the border margin.
        EXPECT_EQ(s.sensorAnchorRow, static_cast<int32_t>(30 + margin.row));
        EXPECT_EQ(s.sensorAnchorCol, static_cast<int32_t>(40 + margin.column));
        // These two have to stop the test, not just record a failure: Field reads 70 rows of 90
        // bytes from the anchor and would run past the buffer if the image were smaller.
        ASSERT_GE(s.imageHeight, s.anchorRow + 70);
        ASSERT_GE(s.imageWidth, s.anchorCol + 90);
        EXPECT_EQ(r.state, 0);
        EXPECT_EQ(r.acquisitionStartedTimestamp, 0);
        // Which bitmap: each follows the previous one in the sensor's order.
        const std::string field = Field(r, 70, 90);
        int which = -1;
        // No two crops share a pixel value at the same place, so at most one of them can match.
        for (size_t k = 0; k < crops.size(); ++k) {
            if (crops[k] == field) {
                which = static_cast<int>(k);
            }
        }
        ASSERT_NE(which, -1) << "pixels of no bitmap";
        if (previous != -1) {
            // After bitmap 2 comes bitmap 0. A lost or repeated image breaks the sequence.
            EXPECT_EQ(which, (previous + 1) % 3);
        }
        previous = which;
    }
    EXPECT_TRUE(sawWaiting) << "the oldest container's image was awaited";
    // A second registration is turned away without disturbing the first, which the successful
    // unregistration that follows shows. Once that is done there is nothing left to unregister,
    // hence the refusal.
    EXPECT_EQ(client->RegisterToLive(Settings(), distance, Shape(70, 90, 30, 40)), Code::Busy);
    EXPECT_EQ(client->UnRegisterToLive(), Code::Done);
    EXPECT_EQ(client->UnRegisterToLive(), Code::Refused);
    EXPECT_FALSE(Installed());
}

TEST_F(ConfigurationLiveImageTest, WrongOrMissingRegistrationAndFieldsOutOfRange) {
    EXPECT_EQ(client->UnRegisterToLive(), Code::Refused);
    // Fields the sensor's coordinates cannot hold, and settings the sensor
    // refuses: 8, nothing installed.
    const Interface::ImageShape refused[] = {Shape(0, 90, 30, 40), Shape(70, -1, 30, 40), Shape(70, 90, -5, 40),
                                             Shape(70, 90, 30, INT32_MIN), Shape(70, 90, INT32_MAX, 0),
                                             Shape(70, 90, 30, 2000)};
    for (const Interface::ImageShape& shape : refused) {
        EXPECT_EQ(client->RegisterToLive(Settings(), distance, shape), Code::InvalidArgument);
        EXPECT_FALSE(Installed());
    }
    Interface::AcquisitionSettings negative = Settings();
    negative.exposureTime = -1;
    EXPECT_EQ(client->RegisterToLive(negative, distance, Shape(70, 90, 30, 40)), Code::InvalidArgument);
    EXPECT_EQ(client->RegisterToLive(Settings(), -1, Shape(70, 90, 30, 40)), Code::InvalidArgument);
    // A refused registration must leave the session's single work slot free, or the start that
    // follows would be answered with Busy.
    EXPECT_FALSE(Locked(*client, [&] { return client->HasPendingWorkItem(); }));

    // Another kind of item in the slot: 6 from the live-image methods.
    ASSERT_EQ(client->StartAPriori1(Settings(), distance, Shape(70, 90, 30, 40)), Code::Done);
    EXPECT_EQ(client->GetLiveImage().returnType, Code::Busy);
    EXPECT_EQ(client->UnRegisterToLive(), Code::Busy);
    EXPECT_EQ(client->RegisterToLive(Settings(), distance, Shape(70, 90, 30, 40)), Code::Busy);
    EXPECT_EQ(client->StopAPriori(), Code::Done);
    // And the registration's item refuses the other methods' stops.
    ASSERT_EQ(client->RegisterToLive(Settings(), distance, Shape(70, 90, 30, 40)), Code::Done);
    // The slot remembers which kind of work it holds, so a stop ends only its own kind. The
    // registration survives the wrong stop and can still be polled and unregistered.
    EXPECT_EQ(client->StopAPriori(), Code::Busy);
    EXPECT_EQ(client->GetLiveImage().returnType, 3) << "nothing acquired yet";
    EXPECT_EQ(client->UnRegisterToLive(), Code::Done);
    // Without a session: 1.
    ASSERT_EQ(EndSession(*client), Code::Done);
    EXPECT_EQ(client->RegisterToLive(Settings(), distance, Shape(70, 90, 30, 40)), Code::NoSession);
    EXPECT_EQ(client->GetLiveImage().returnType, Code::NoSession);
    EXPECT_EQ(client->UnRegisterToLive(), Code::NoSession);
}

// A refused registration says why in the log, each reason in its words; a
// trigger input that another owner holds is named.
TEST_F(ConfigurationLiveImageTest, ARefusedRegistrationSaysWhy) {
    const SharedPtr<Input> input = rig.job.supervisor->GetInput(HalNs::INPUT_1);
    ASSERT_TRUE(input);
    // Stands for an owner outside the session that can take the trigger input away from the live
    // mode.
    const SharedPtr<OwnerToken> foreign = MakeShared<OwnerToken>();
    Interface::AcquisitionSettings negative = Settings();
    negative.exposureTime = -1;
    const Interface::ImageShape field = Shape(70, 90, 30, 40);
    // The cases run in the order listed and the later ones build on it: "busy" leaves a
    // registration active and "no session" takes it down again. A call returns -1 when one of its
    // preparing steps failed, which then shows as a wrong code.
    struct Case {
        const char* what;
        std::function<int32_t()> call;
        int32_t code;
        const char* reason;
    } cases[] = {
        {"settings", [&] { return client->RegisterToLive(negative, distance, field); }, Code::InvalidArgument,
         "the acquisition refuses exposure time -1, gain 1"},
        {"field", [&] { return client->RegisterToLive(Settings(), distance, Shape(0, 90, 30, 40)); },
         Code::InvalidArgument, "the field 90x0 at row 30, column 40 is out of range"},
        {"held input",
         [&] {
             if (!foreign->TryOwn(SharedPtr<IOwningInitiziator>(input))) {
                 return -1;
             }
             // The code is kept so that the input can be given back before returning; if it stayed
             // held, the registration in the next case would be refused too.
             const int32_t code = client->RegisterToLive(Settings(), distance, field);
             foreign->ReleaseAll();
             return code;
         },
         Code::Refused, "the live operative mode cannot be built or started; the trigger input INPUT_1 is held by "
                        "another owner"},
        {"busy",
         [&] {
             // The first call has to succeed and stays registered; only the second is the refusal
             // under test.
             return client->RegisterToLive(Settings(), distance, field) == Code::Done
                        ? client->RegisterToLive(Settings(), distance, field)
                        : -1;
         },
         Code::Busy, "another operation of the session is under way"},
        {"no session",
         [&] {
             return client->UnRegisterToLive() == Code::Done && EndSession(*client) == Code::Done
                        ? client->RegisterToLive(Settings(), distance, field)
                        : -1;
         },
         Code::NoSession, "no session is open"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing::internal::CaptureStdout();
        // Only the call itself runs under capture, and the capture is ended before the checks, so
        // that their own failure messages reach the real output.
        const int32_t code = c.call();
        const std::string log = testing::internal::GetCapturedStdout();
        EXPECT_EQ(code, c.code);
        // The number in the log must be the code the client received, for example "RegisterToLive
        // refused (8): the field 90x0 at row 30, column 40 is out of range", with the width
        // written before the height.
        EXPECT_NE(log.find("RegisterToLive refused (" + std::to_string(c.code) + "): " + c.reason), std::string::npos)
            << log;
    }
}

TEST_F(ConfigurationLiveImageTest, AClientThatStopsPollingHoldsAtMostTheBound) {
    // A client whose queue holds one container.
    ConfigurationInterface::Options options;
    options.liveImageQueueBound = 1;
    // The fixture's client gives up its session first, so that the replacement with the smaller
    // queue can open its own.
    ASSERT_EQ(EndSession(*client), Code::Done);
    client = MakeShared<Interface>(options, SharedPtr<VivedOzuzoveDezezazudNs::WaitToken>());
    ASSERT_TRUE(client);
    client->Build(rig.job.supervisor);
    ASSERT_EQ(StartSession(*client), Code::Done);
    ASSERT_EQ(client->RegisterToLive(Settings(), distance, Shape(70, 90, 30, 40)), Code::Done);
    const SharedPtr<IOperativeMode> mode = Installed();
    ASSERT_TRUE(mode);
    // Triggers keep coming; nobody polls.
    ASSERT_TRUE(runtimetest::Eventually([&] {
        rig.job.trigger->Pulse();
        return HeldBuffers(mode) == 1;
    }));
    // Ten more triggers against a bound of one: if the queue kept each new container, the number
    // of held buffers would climb with the pulses instead of staying at 1.
    for (int i = 0; i < 10; ++i) {
        rig.job.trigger->Pulse();
    }
    EXPECT_LE(Locked(*client, [&] { return client->LiveImageQueueLength(); }), 1u);
    EXPECT_EQ(HeldBuffers(mode), 1);
    // The test's own reference keeps the mode alive after it is uninstalled, so its pool can still
    // be counted.
    ASSERT_EQ(client->UnRegisterToLive(), Code::Done);
    EXPECT_EQ(HeldBuffers(mode), 0) << "every buffer is back";
    EXPECT_EQ(Locked(*client, [&] { return client->LiveImageQueueLength(); }), 0u);
    // The mode's buffers acquire again for the next registration.
    ASSERT_EQ(client->RegisterToLive(Settings(), distance, Shape(70, 90, 30, 40)), Code::Done);
    Interface::AcquiredImageResult r;
    ASSERT_TRUE(runtimetest::Eventually([&] {
        if (Locked(*client, [&] { return client->LiveImageQueueLength(); }) == 0) {
            rig.job.trigger->Pulse();
        }
        r = client->GetLiveImage();
        return r.returnType != 3;
    }));
    EXPECT_EQ(r.returnType, Code::Done);
    EXPECT_GT(r.image.rawData->Count(), 0);
}

// ---- live and continuous runs of the edited job ----

class ConfigurationLiveRunTest : public ::testing::Test {
protected:
    // Stores the job before the session opens but does not load it, so each test can also see how
    // the client behaves without a job.
    void SetUp() override {
        ASSERT_TRUE(rig.SetUp());
        // The job's outputs are driven 30 ms after each trigger of INPUT_1.
        modestest::BankSpec spec;
        spec.delay = NullableInt(30);
        ASSERT_TRUE(rig.job.StoreBank(Slot, spec));
        client = rig.Client();
        ASSERT_TRUE(client);
        ASSERT_EQ(StartSession(*client), Code::Done);
    }
    void TearDown() override {
        if (client) {
            (void)CancelSession(*client);
            client.Reset();
        }
        rig.TearDown();
    }
    int32_t LoadJob() { return Locked(*client, [&] { return client->LoadJob(static_cast<int16_t>(Slot)); }); }
    int32_t Distance() { return static_cast<int32_t>(rig.job.acquisition->GetCurrentConfiguration().readingDistance); }
    // The environment record key damaged while the store is closed, then a
    // new session on it.
    void Damage(const char* key) {
        // The order matters: the session is closed before its store is stopped, the record is
        // changed only while the store is down, and the new session comes after the restart so
        // that it meets the damaged record. The new session has no job loaded.
        ASSERT_EQ(CancelSession(*client), Code::Done);
        JobStorage& storage = *rig.job.storage;
        ASSERT_TRUE(storage.Stop());
        ASSERT_TRUE(DamageEnvironmentRecord(key));
        ASSERT_TRUE(storage.Start());
        ASSERT_EQ(StartSession(*client), Code::Done);
    }
    // Null also when a mode of another kind is installed. Tests that must prove nothing at all is
    // installed ask the configuration state directly.
    SharedPtr<MinDelayRunningOperativeMode> Installed() {
        return client->GetConfigurationState()->GetOperativeMode().DynamicCast<MinDelayRunningOperativeMode>();
    }

    SessionRig rig;
    SharedPtr<Interface> client;
};

TEST_F(ConfigurationLiveRunTest, LiveRunDrivesTheOutputsAfterTheAssertionDelay) {
    // The answers follow the state: without a job both calls report NoJob, with a job but no run
    // the stop is refused, and during a run another start is Busy.
    EXPECT_EQ(client->StartLive(), Code::NoJob);
    EXPECT_EQ(client->StopLive(), Code::NoJob);
    ASSERT_EQ(LoadJob(), Code::Done);
    EXPECT_EQ(client->StopLive(), Code::Refused);
    ASSERT_EQ(client->StartLive(), Code::Done);
    const SharedPtr<MinDelayRunningOperativeMode> mode = Installed();
    ASSERT_TRUE(mode);
    EXPECT_TRUE(mode->IsStarted());
    EXPECT_EQ(mode->GetAssertionDelay(), 30u);
    // Live run, continuous run and image registration share one work slot, so while one is active
    // the starts, stops and polls of the others are turned away.
    EXPECT_EQ(client->StartLive(), Code::Busy);
    EXPECT_EQ(client->StartContinuous(), Code::Busy);
    EXPECT_EQ(client->StopContinuous(), Code::Busy);
    EXPECT_EQ(client->RegisterToLive(Settings(), Distance(), Shape(20, 20, 10, 10)), Code::Busy);
    EXPECT_EQ(client->GetLiveImage().returnType, Code::Busy);

    for (int pulse = 0; pulse < 3; ++pulse) {
        SCOPED_TRACE(pulse);
        const size_t edges = rig.job.EdgeCount();
        // Taken before the pulse, so the measured time is the delay plus whatever the trigger
        // needs to arrive. It can come out longer than 30 ms but not shorter, unless an output
        // really was early.
        const uint64_t triggered = TIMERBIO_GetTimeUs();
        rig.job.trigger->Pulse();
        ASSERT_TRUE(runtimetest::Eventually([&] { return rig.job.EdgeCount() >= edges + 2; }));
        // The first new edge of any line comes after the delay.
        uint64_t first = UINT64_MAX;
        for (modestest::RecordingOutput* line : rig.job.lines) {
            const std::vector<modestest::RecordingOutput::Edge> all = line->Edges();
            for (const modestest::RecordingOutput::Edge& edge : all) {
                // The lines still hold the edges of earlier pulses; those are older than this
                // trigger and are left out. Of the rest, the earliest on any line counts.
                if (edge.at >= triggered && edge.at < first) {
                    first = edge.at;
                }
            }
        }
        // Without this check a missing edge would pass the next one, because the starting value
        // minus the trigger time is a huge number.
        ASSERT_NE(first, UINT64_MAX);
        EXPECT_GE(first - triggered, 30000u);
    }
    EXPECT_EQ(mode->ContainersCreated(), 3u) << "one container per trigger";
    EXPECT_EQ(client->StopLive(), Code::Done);
    // Stopping both halts the mode and takes it out of the configuration state; the reference kept
    // by the test allows the two to be checked apart.
    EXPECT_FALSE(mode->IsStarted());
    EXPECT_FALSE(Installed());
    EXPECT_EQ(client->StopLive(), Code::Refused);
}

TEST_F(ConfigurationLiveRunTest, ContinuousRunTriggersItself) {
    ASSERT_EQ(LoadJob(), Code::Done);
    ASSERT_EQ(client->StartContinuous(), Code::Done);
    const SharedPtr<MinDelayRunningOperativeMode> mode = Installed();
    ASSERT_TRUE(mode);
    // With no trigger sources the mode has to start its acquisitions itself. The test never pulses
    // the input, so the containers counted below can only come from that.
    EXPECT_TRUE(mode->GetTriggerSources().empty());
    EXPECT_EQ(mode->GetBufferHoldMs(), 100u);
    EXPECT_EQ(mode->Settings().processingVariant, 1);
    ASSERT_TRUE(runtimetest::Eventually([&] { return mode->ContainersCreated() > 3; })) << "no trigger needed";
    EXPECT_EQ(client->StopLive(), Code::Busy) << "continuous is not live";
    // The refused stop must not have touched the continuous run.
    EXPECT_TRUE(mode->IsStarted());
    EXPECT_EQ(client->StartLive(), Code::Busy);
    EXPECT_EQ(client->StopContinuous(), Code::Done);
    EXPECT_FALSE(mode->IsStarted());
}

// An environment whose values cannot be read refuses the starts that read
// them (2), with nothing installed, instead of ending the program.
TEST_F(ConfigurationLiveRunTest, UnreadableIlluminatorModeRefusesTheStarts) {
    // A failed assertion inside the helper only leaves the helper, so the test has to check for it
    // and stop here.
    ASSERT_NO_FATAL_FAILURE(Damage("illuminatormode"));
    EXPECT_EQ(client->RegisterToLive(Settings(), Distance(), Shape(20, 20, 10, 10)), Code::Refused);
    ASSERT_EQ(LoadJob(), Code::Done);
    // Registering needs no job, so it is tried both without one and with one loaded. The two run
    // starts need a job, and would otherwise answer NoJob before they reached the damaged value.
    EXPECT_EQ(client->RegisterToLive(Settings(), Distance(), Shape(20, 20, 10, 10)), Code::Refused);
    EXPECT_EQ(client->StartLive(), Code::Refused);
    EXPECT_EQ(client->StartContinuous(), Code::Refused);
    EXPECT_FALSE(client->GetConfigurationState()->GetOperativeMode());
    EXPECT_FALSE(Locked(*client, [&] { return client->HasPendingWorkItem(); }));
}

// The same for the trigger inputs, checked through the two starts that wait for them; a continuous
// run has no trigger sources.
TEST_F(ConfigurationLiveRunTest, UnreadableInputsRefuseTheStarts) {
    ASSERT_NO_FATAL_FAILURE(Damage("inputs"));
    EXPECT_EQ(client->RegisterToLive(Settings(), Distance(), Shape(20, 20, 10, 10)), Code::Refused);
    ASSERT_EQ(LoadJob(), Code::Done);
    EXPECT_EQ(client->StartLive(), Code::Refused);
    EXPECT_FALSE(client->GetConfigurationState()->GetOperativeMode());
    EXPECT_FALSE(Locked(*client, [&] { return client->HasPendingWorkItem(); }));
}

TEST_F(ConfigurationLiveRunTest, ClosingTheSessionWhileLiveBringsTheRunningStateBack) {
    ASSERT_EQ(LoadJob(), Code::Done);
    ASSERT_EQ(client->StartLive(), Code::Done);
    const SharedPtr<MinDelayRunningOperativeMode> mode = Installed();
    ASSERT_TRUE(mode);
    rig.job.trigger->Pulse();
    // Makes sure the run has really begun acquiring before the session is closed under it.
    ASSERT_TRUE(runtimetest::Eventually([&] { return mode->ContainersCreated() >= 1; }));
    // No StopLive comes first: closing the session has to stop the mode, uninstall it and bring
    // the running state back by itself.
    ASSERT_EQ(CancelSession(*client), Code::Done);
    EXPECT_TRUE(rig.RunningIsCurrent());
    EXPECT_FALSE(mode->IsStarted());
    EXPECT_FALSE(client->GetConfigurationState()->GetOperativeMode());
    EXPECT_EQ(client->StopLive(), Code::NoSession);
    // Committing the configuration ends a live run as well.
    ASSERT_EQ(StartSession(*client), Code::Done);
    // The new session starts without a job, so it is loaded again before the second live run.
    ASSERT_EQ(LoadJob(), Code::Done);
    ASSERT_EQ(client->StartLive(), Code::Done);
    ASSERT_EQ(client->CancelConfiguration(), Code::Done);
    EXPECT_FALSE(client->GetConfigurationState()->GetOperativeMode());
    EXPECT_FALSE(Locked(*client, [&] { return client->HasPendingWorkItem(); }));
}

}  // namespace configuration_live_test
