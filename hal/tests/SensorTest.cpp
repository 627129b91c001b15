// The sensor interface: parameter limits, the configuration test, the
// hardware information read from XML, and the base sensor's callback,
// pre-acquisition list and end of an acquisition.
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/xpath.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "HalSensor.hpp"

namespace sensor_test {

using namespace HalNs;

namespace {

TEST(ParameterLimits, FitsCompareAsUnsignedAndAStepOfZeroAdmitsOnlyZero) {
    // The values are the minimum, the maximum and the step. 7 lies within 2 to 10 but off the step
    // of 2, while 0 and 12 are on it but outside the range.
    const ParameterLimits even{2, 10, 2};
    EXPECT_TRUE(even.Fits(2));
    EXPECT_TRUE(even.Fits(10));
    EXPECT_FALSE(even.Fits(0));
    EXPECT_FALSE(even.Fits(7));
    EXPECT_FALSE(even.Fits(12));
    const ParameterLimits zeroStep{0, 100, 0};
    EXPECT_TRUE(zeroStep.Fits(0));
    EXPECT_FALSE(zeroStep.Fits(5));
    // Both bounds become 4294967295 when read as unsigned, so that single value fits and 1 lies
    // far below the minimum.
    const ParameterLimits negative{-1, -1, 1};   // 0xFFFFFFFF as unsigned
    EXPECT_TRUE(negative.Fits(0xFFFFFFFFu));
    EXPECT_FALSE(negative.Fits(1));
}

// A configuration that the default hardware record accepts: the full frame of 752 by 480, with
// exposure and gain above 0 because 0 is refused for both. Every case of the table starts from it,
// and the manual sensor below uses it as its configuration.
Sensor::Configuration validConfiguration() {
    Sensor::Configuration c;
    c.Width = 752;
    c.Height = 480;
    c.ExposureTime = 1000;
    c.AnalogGain = 1;
    return c;
}

TEST(SensorConfigurationTest, Table) {
    struct Case {
        const char* name;
        // A case may change the hardware record as well as the configuration, since several rules
        // apply only when the hardware announces the feature.
        std::function<void(Sensor::HardwareInfo&, Sensor::Configuration&)> change;
        bool accepted;
    };
    // A window may touch the edge of the frame but not cross it: 751 + 1 is 752 and passes, 1 +
    // 752 is 753 and fails. In the wrapping case 0xFFFFFFF0 + 32 would be 16 in 32 bits and seem
    // to fit, and AllowedX is opened wide so that only the sum can refuse it. A mask of 3 has bits
    // 0 and 1 set and so admits digital gain 1, whereas gain 16 and HDR selector 4 fail even with
    // their bit set.
    const Case cases[] = {
        {"the default frame", [](auto&, auto&) {}, true},
        {"smallest window in the last corner",
         [](auto&, auto& c) { c.Width = 1, c.Height = 1, c.OffsetX = 751, c.OffsetY = 479; }, true},
        {"width 0", [](auto&, auto& c) { c.Width = 0; }, false},
        {"width beyond the frame", [](auto&, auto& c) { c.Width = 753; }, false},
        {"offset x plus width beyond the frame, both fit alone",
         [](auto&, auto& c) { c.OffsetX = 1, c.Width = 752; }, false},
        {"offset y plus height beyond the frame", [](auto&, auto& c) { c.OffsetY = 100, c.Height = 400; }, false},
        {"offset that wraps 32 bits",
         [](auto& h, auto& c) { h.AllowedX = {0, -1, 1}, c.OffsetX = 0xFFFFFFF0u, c.Width = 32; }, false},
        {"width off the step", [](auto& h, auto& c) { h.AllowedWidth = {8, 752, 8}, c.Width = 750; }, false},
        {"exposure 0", [](auto&, auto& c) { c.ExposureTime = 0; }, false},
        {"gain 0", [](auto&, auto& c) { c.AnalogGain = 0; }, false},
        {"digital gain not in the mask", [](auto&, auto& c) { c.DigitalGain = 1; }, false},
        {"digital gain in the mask", [](auto& h, auto& c) { h.AllowedDigitalGainMask = 3, c.DigitalGain = 1; }, true},
        {"digital gain 16 whatever the mask",
         [](auto& h, auto& c) { h.AllowedDigitalGainMask = 0xFFFFFFFFu, c.DigitalGain = 16; }, false},
        {"colour gains untested without colour", [](auto&, auto& c) { c.ColorDigitalGain2 = 0xFFFFFFFFu; }, true},
        {"colour gain beyond its limits",
         [](auto& h, auto& c) { h.ColorEnabled = true, c.ColorDigitalGain3 = 0x80000000u; }, false},
        {"polarity 1", [](auto&, auto& c) { c.ImagePolarity = 1; }, true},
        {"polarity 2", [](auto&, auto& c) { c.ImagePolarity = 2; }, false},
        {"replicator fields untested without a replicator",
         [](auto&, auto& c) { c.ImageReplicatorSmoothing = true, c.ImageReplicatorRatio = 9; }, true},
        {"replicator ratio with the default step-0 limits",
         [](auto& h, auto& c) { h.IsImageReplicatorAvailable = true, c.ImageReplicatorRatio = 1; }, false},
        {"smoothing without its availability",
         [](auto& h, auto& c) { h.IsImageReplicatorAvailable = true, c.ImageReplicatorSmoothing = true; }, false},
        {"HDR selector not in the mask", [](auto&, auto& c) { c.HDRSelector = 2; }, false},
        {"HDR selector 4 whatever the mask",
         [](auto& h, auto& c) { h.AllowedHDRSelectorMask = 0xFF, c.HDRSelector = 4; }, false},
        {"extra mode 3", [](auto&, auto& c) { c.ExtraMode = 3; }, true},
        {"extra mode 4", [](auto&, auto& c) { c.ExtraMode = 4; }, false},
        {"binning and replicator flag untested",
         [](auto&, auto& c) { c.HorizontalBinning = 7, c.VerticalBinning = 9, c.ImageReplicator = true; }, true},
    };
    for (const Case& c : cases) {
        // Both records are made anew for each case, so a change does not leak into the next one.
        Sensor::HardwareInfo hardwareInfo;
        Sensor::Configuration configuration = validConfiguration();
        c.change(hardwareInfo, configuration);
        EXPECT_EQ(CheckSensorConfiguration(&hardwareInfo, &configuration), c.accepted) << c.name;
    }
    Sensor::HardwareInfo hardwareInfo;
    const Sensor::Configuration configuration = validConfiguration();
    // Either pointer being null is answered with a refusal, not a crash.
    EXPECT_FALSE(CheckSensorConfiguration(nullptr, &configuration));
    EXPECT_FALSE(CheckSensorConfiguration(&hardwareInfo, nullptr));
}

TEST(SensorConfigurationTest, EqualsComparesEveryField) {
    const Sensor::Configuration a = validConfiguration();
    Sensor::Configuration b = a;
    EXPECT_TRUE(a.Equals(b));
    // The limits test ignores the binning and replicator flag fields, but a difference in them
    // must still make two configurations unequal.
    b.VerticalBinning = 1;
    EXPECT_FALSE(a.Equals(b));
    b = a;
    b.ImageReplicator = true;
    EXPECT_FALSE(a.Equals(b));
    // An object of the base class is unequal, not an error, although the call takes it by the same
    // reference type.
    EXPECT_FALSE(a.Equals(HalNs::Configuration()));
}

// Builds small XML records as text and reads them. The helpers give a complete record, which a
// test then extends or damages in one place.
class SensorXml : public ::testing::Test {
protected:
    // Reads the record from the root element of the text; false when it fails.
    bool read(const std::string& body, Sensor::HardwareInfo& info) {
        const std::string text = "<Sensor><Function>SENSOR_0</Function>" + body + "</Sensor>";
        xmlDocPtr document = xmlReadMemory(text.data(), static_cast<int>(text.size()), "sensor.xml", nullptr, 0);
        if (document == nullptr) {
            // Malformed text is reported as a failure of its own. Otherwise the false returned
            // here would look like the refusal that the negative cases expect.
            ADD_FAILURE() << text;
            return false;
        }
        xmlXPathContextPtr context = xmlXPathNewContext(document);
        const bool ok = info.ReadXml(context, xmlDocGetRootElement(document));
        // The context is freed before the document it points into.
        xmlXPathFreeContext(context);
        xmlFreeDoc(document);
        return ok;
    }
    static std::string limits(const char* name, const char* min, const char* max, const char* step) {
        return std::string("<") + name + "><Min>" + min + "</Min><Max>" + max + "</Max><Step>" + step + "</Step></" +
               name + ">";
    }
    // The colour text is a parameter so that a case can put in a value that is neither true nor
    // false. The camera head comes first, and the case that damages the number 153 relies on that
    // to find it.
    std::string required(const std::string& colour = "false") {
        return "<CameraHeadId>153</CameraHeadId><ColorEnabled>" + colour + "</ColorEnabled>" +
               limits("AllowedWidth", "16", "1280", "16") + limits("AllowedHeight", "2", "0x3c0", "2") +
               limits("AllowedX", "0", "1264", "16") + limits("AllowedY", "0", "958", "2") +
               limits("AllowedExposureTime", "10", "500000", "1") + limits("AllowedGain", "1", "16", "1") +
               "<AllowedDigitalGainMask>0xFFFF</AllowedDigitalGainMask>"
               "<EntropyDigitalGainMask>0x5</EntropyDigitalGainMask><Lens>LENS_0</Lens>";
    }
};

TEST_F(SensorXml, ReadsRequiredAndOptionalElements) {
    Sensor::HardwareInfo info;
    ASSERT_TRUE(read(required() + "<IsImageReplicatorAvailable>true</IsImageReplicatorAvailable>" +
                         "<IsHardwareAccelerationAvailable>maybe</IsHardwareAccelerationAvailable>" +
                         limits("AllowedImageReplicatorRatio", "1", "4", "1") +
                         "<AllowedHorizontalBinningMask>3</AllowedHorizontalBinningMask>"
                         "<Illuminator>ILLUMINATOR_1</Illuminator>",
                     info));
    EXPECT_EQ(info.Function, SENSOR_0);
    EXPECT_EQ(info.CameraHeadId, Sensor::CameraHeadVararo);
    EXPECT_EQ(info.AllowedWidth.min, 16);
    EXPECT_EQ(info.AllowedWidth.max, 1280);
    EXPECT_EQ(info.AllowedHeight.max, 960) << "hexadecimal after 0x";
    EXPECT_EQ(info.AllowedDigitalGainMask, 0xFFFFu);
    // The mask 0x5 has bits 0 and 2 set, so selector 2 is in it and 1 is not; 34 modulo 32 is 2
    // and gives the same answer as 2.
    EXPECT_TRUE(info.IsEntropyDigitalGain(2));
    EXPECT_FALSE(info.IsEntropyDigitalGain(1));
    EXPECT_TRUE(info.IsEntropyDigitalGain(34)) << "selector modulo 32";
    EXPECT_TRUE(info.IsImageReplicatorAvailable);
    // An optional flag with an unknown text does not fail the record, unlike ColorEnabled, which
    // is refused for such a text in the next test.
    EXPECT_FALSE(info.IsHardwareAccelerationAvailable) << "an unknown text leaves the flag";
    EXPECT_EQ(info.AllowedImageReplicatorRatio.max, 4);
    EXPECT_EQ(info.AllowedHorizontalBinningMask, 3u);
    EXPECT_EQ(info.AllowedHDRSelectorMask, 1u) << "absent: unchanged";
    // The text names only ILLUMINATOR_1, so the element adds to the list the record already holds
    // and does not replace it.
    EXPECT_EQ(info.Illuminators, (std::vector<FunctionEnum>{ILLUMINATOR_0, ILLUMINATOR_1}));
}

TEST_F(SensorXml, MissingOrBadElementsFail) {
    const std::string good = required();
    struct Case {
        const char* name;
        std::string body;
    };
    // Works on a copy, so the good record stays whole for the other cases.
    auto without = [&](const std::string& element) {
        std::string body = good;
        const size_t start = body.find("<" + element + ">");
        // The 3 covers the characters of the closing tag around the name: "</Lens>" has 7
        // characters, 4 of them the name.
        const size_t end = body.find("</" + element + ">") + element.size() + 3;
        return body.erase(start, end - start);
    };
    const Case cases[] = {
        {"no camera head", without("CameraHeadId")},
        {"no lens", without("Lens")},
        {"no gain limits", without("AllowedGain")},
        {"colour neither true nor false", required("yes")},
        {"a limit without its step", [&] {
             std::string body = good;
             // The first match belongs to AllowedWidth, as AllowedX with the same step comes later
             // in the text.
             const size_t at = body.find("<Step>16</Step>");
             return body.erase(at, std::string("<Step>16</Step>").size());
         }()},
        {"not a number", [&] {
             std::string body = good;
             body.replace(body.find("153"), 3, "15x");
             return body;
         }()},
        {"unknown lens", [&] {
             std::string body = good;
             // Function names are matched with their case, so the lower-case spelling is an
             // unknown lens.
             body.replace(body.find("LENS_0"), 6, "lens_0");
             return body;
         }()},
        {"unknown illuminator", good + "<Illuminator>ILLUMINATOR_9</Illuminator>"},
    };
    for (const Case& c : cases) {
        Sensor::HardwareInfo info;
        // Each body has one defect, so the refusal can be put down to that element. An illuminator
        // may be left out, but one that is present has to be known.
        EXPECT_FALSE(read(c.body, info)) << c.name;
    }
}

// A sensor whose acquisitions the test ends by hand.
class ManualSensor : public BaseSensor {
public:
    ManualSensor() : BaseSensor(new Sensor::HardwareInfo) {}
    bool applyConfiguration(const HalNs::Configuration*, bool) override { return true; }
    bool StartAcquisition(MemoryBuffer* buffer, ImageDimensions& dimensions) override {
        auto* image = dynamic_cast<AcquisitionImage*>(buffer);
        // The cast gives null for a null pointer and for a buffer of another type, so both are
        // refused here. A busy sensor is refused before the callbacks run, so they see only
        // attempts that go on.
        if (image == nullptr || IsAcquisitionInProgress()) {
            return false;
        }
        runPreAcquisitionCallbacks();
        auto handle = image->PrepareForAcquisition(ImageDimensions(4, 2));
        // The handle is moved into the base class, which from then on holds the buffer. Success is
        // reported only once that has worked.
        if (!handle || !holdAcquisitionBuffer(std::move(handle))) {
            return false;
        }
        dimensions = image->Dimensions();
        return true;
    }
    bool StartAcquisition(MemoryBuffer* buffer) override {
        ImageDimensions dimensions;
        return StartAcquisition(buffer, dimensions);
    }
    MemoryAllocator* CreateImageMemoryAllocator() override { return nullptr; }
    const Sensor::Configuration& GetConfiguration() const override { return configuration_; }
    const Sensor::Configuration& GetDefaultConfiguration() const override { return configuration_; }

private:
    Sensor::Configuration configuration_ = validConfiguration();
};

// Faulted and true are the opposite of what the test expects after a good acquisition, so a
// callback that never ran cannot pass for a correct one.
struct Calls {
    int count = 0;
    AcquisitionEventEnum event = Faulted;
    IAcquisitionImage* image = nullptr;
    bool inProgressDuringCallback = true;
    ManualSensor* sensor = nullptr;
};

void record(AcquisitionEventEnum event, IAcquisitionImage* image, void* userData) {
    auto* calls = static_cast<Calls*>(userData);
    ++calls->count;
    calls->event = event;
    calls->image = image;
    // Asks the sensor from inside the callback, which shows whether the buffer was let go before
    // the call. The sensor pointer must be set before an acquisition ends.
    calls->inProgressDuringCallback = calls->sensor->IsAcquisitionInProgress();
}

TEST(BaseSensorTest, EndOfAcquisitionReleasesTheBufferThenCallsBack) {
    ManualSensor sensor;
    Calls calls;
    calls.sensor = &sensor;
    EXPECT_FALSE(sensor.SetAcquisitionCallback(nullptr, &calls));
    ASSERT_TRUE(sensor.SetAcquisitionCallback(record, &calls));
    // A refused null leaves the earlier callback in place; only ClearAcquisitionCallback removes
    // it, as the last part of this test does.
    EXPECT_FALSE(sensor.SetAcquisitionCallback(nullptr, nullptr)) << "keeps the old one";

    std::vector<int> order;
    sensor.preAcquisitionCallbacks.push_back([&] { order.push_back(1); });
    sensor.preAcquisitionCallbacks.push_back([&] { order.push_back(2); });

    uint8_t memory[16] = {};
    AcquisitionImage buffer(memory, sizeof memory, -1);
    ImageDimensions dimensions;
    ASSERT_TRUE(sensor.StartAcquisition(&buffer, dimensions));
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    // The manual sensor prepares an image of 4 by 2, which takes 8 of the 16 bytes.
    EXPECT_EQ(dimensions.TotalSize, 8u);
    EXPECT_TRUE(sensor.IsAcquisitionInProgress());
    EXPECT_FALSE(buffer.IsCacheRefreshPending()) << "the device owns the memory";
    EXPECT_FALSE(sensor.StartAcquisition(&buffer)) << "one at a time";

    sensor.endAcquisitionEvent(Acquired);
    EXPECT_EQ(calls.count, 1);
    EXPECT_EQ(calls.event, Acquired);
    // The cast makes both sides pointers to the interface, which is the type the callback
    // receives.
    EXPECT_EQ(calls.image, static_cast<IAcquisitionImage*>(&buffer));
    EXPECT_FALSE(calls.inProgressDuringCallback);
    EXPECT_TRUE(buffer.IsCacheRefreshPending());

    testing::internal::CaptureStdout();
    // No buffer is held any more, so a second end logs an error and must not call back again.
    sensor.endAcquisitionEvent(Acquired);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find(" - Error - [BaseSensor:27] <endAcquisitionEvent> Failure [currentAcqImageBuffer_ == NULL]"),
              std::string::npos)
        << log;
    EXPECT_EQ(calls.count, 1);

    // Without a callback the buffer is still released.
    sensor.ClearAcquisitionCallback();
    ASSERT_TRUE(sensor.StartAcquisition(&buffer));
    testing::internal::CaptureStdout();
    sensor.endAcquisitionEvent(Faulted);
    // The buffer already prints as nil in this message, so it was taken out before the missing
    // callback was noticed.
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Failure [acquisitionEvent_ == NULL]: acquisitionEvent: "
                                                          "(nil), currentAcqImageBuffer: (nil)"),
              std::string::npos);
    EXPECT_FALSE(sensor.IsAcquisitionInProgress());
}

TEST(BaseSensorTest, AbortReleasesWithoutCallbackAndTheEndFindsNothing) {
    ManualSensor sensor;
    Calls calls;
    calls.sensor = &sensor;
    ASSERT_TRUE(sensor.SetAcquisitionCallback(record, &calls));
    uint8_t memory[8] = {};
    AcquisitionImage buffer(memory, sizeof memory, -1);
    ASSERT_TRUE(sensor.StartAcquisition(&buffer));
    sensor.AbortAcquisition();
    EXPECT_FALSE(sensor.IsAcquisitionInProgress());
    EXPECT_TRUE(buffer.IsCacheRefreshPending());
    testing::internal::CaptureStdout();
    sensor.endAcquisitionEvent(Acquired);
    // The end without a buffer logs an error; the captured text is dropped, since the callback
    // count is what matters here.
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(calls.count, 0);
}

// An abort on the client's thread and the end of the acquisition on the
// sensor's thread take the buffer out under one lock: at most one of them
// releases it, and a callback follows only when the end got it.
TEST(BaseSensorTest, AbortRacingTheEndReleasesTheBufferOnce) {
    ManualSensor sensor;
    // The callback runs on the second thread while the counter belongs to this one, so it has to
    // be atomic.
    std::atomic<int> callbacks{0};
    ASSERT_TRUE(sensor.SetAcquisitionCallback(
        [](AcquisitionEventEnum, IAcquisitionImage*, void* count) { ++*static_cast<std::atomic<int>*>(count); },
        &callbacks));
    uint8_t memory[8] = {};
    AcquisitionImage buffer(memory, sizeof memory, -1);
    // One capture spans all the rounds, because the messages of the ends that came too late are
    // counted after the loop.
    testing::internal::CaptureStdout();
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(sensor.StartAcquisition(&buffer));
        const int before = callbacks.load();
        std::thread end([&] { sensor.endAcquisitionEvent(Acquired); });
        sensor.AbortAcquisition();
        // The thread has to finish before the checks and the next start. A late end from this
        // round could otherwise take the buffer of the next one.
        end.join();
        EXPECT_LE(callbacks.load() - before, 1);
        EXPECT_FALSE(sensor.IsAcquisitionInProgress());
        EXPECT_TRUE(buffer.IsCacheRefreshPending());
    }
    const std::string log = testing::internal::GetCapturedStdout();
    size_t missing = 0;
    for (size_t at = log.find("currentAcqImageBuffer_ == NULL"); at != std::string::npos;
         at = log.find("currentAcqImageBuffer_ == NULL", at + 1)) {
        // The phrase appears in the message for a missing buffer and not in the one for a missing
        // callback, so each match stands for one end that lost the race.
        ++missing;
    }
    // Each of the 200 ends has to show up on exactly one side, for example 120 callbacks and 80
    // messages; the split itself depends on timing.
    EXPECT_EQ(missing + static_cast<size_t>(callbacks.load()), 200u) << "each end either called back or found nothing";
}

TEST(BaseSensorTest, DefaultAnswers) {
    ManualSensor sensor;
    // One byte is counted for each pixel, 360960 for the full frame.
    EXPECT_EQ(sensor.GetNeededAcqImageBufferSize(752, 480), 752u * 480u);
    EXPECT_EQ(sensor.GetAcquisitionStep(), 0u);
    EXPECT_TRUE(sensor.ResetGainsEqualizationMap());
    EXPECT_TRUE(sensor.SetGainsEqualizationMap(nullptr, 0));
    Sensor::Configuration window = validConfiguration();
    window.Width = 640;
    window.Height = 400;
    uint32_t width = 1;
    uint32_t height = 1;
    ASSERT_TRUE(sensor.GetEffectiveImageSize(&window, width, height));
    EXPECT_EQ(width, 640u);
    EXPECT_EQ(height, 400u);
    // 800 exceeds the 752 of the frame. The refusal must leave the outputs of the earlier call
    // alone, hence the check for 640 below.
    window.Width = 800;
    EXPECT_FALSE(sensor.GetEffectiveImageSize(&window, width, height));
    EXPECT_EQ(width, 640u) << "untouched";
    EXPECT_TRUE(sensor.Build()) << "the default configuration passes";

    // 4 by 3 pixels fill the 12 bytes exactly, while 4 by 4 would need 16 and is refused.
    uint8_t memory[12] = {};
    AcquisitionImage buffer(memory, sizeof memory, -1);
    const uint8_t pixels[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    EXPECT_FALSE(sensor.LoadImage(4, 4, 0, pixels, &buffer)) << "too small";
    EXPECT_FALSE(sensor.LoadImage(0, 3, 0, pixels, &buffer));
    EXPECT_FALSE(sensor.LoadImage(4, 3, 0, nullptr, &buffer));
    // It has the same memory and size as the accepted buffer, so only its type can be the cause of
    // the refusal.
    MemoryBuffer plain(memory, sizeof memory, -1);
    EXPECT_FALSE(sensor.LoadImage(4, 3, 0, pixels, &plain)) << "not an acquisition image";
    ASSERT_TRUE(sensor.LoadImage(4, 3, 0, pixels, &buffer));
    EXPECT_EQ(buffer.Dimensions().Stride, 4u);
    // The last byte shows that the copy reached the end of the image and did not stop a row short.
    EXPECT_EQ(memory[11], 12);
}

}  // namespace

}  // namespace sensor_test
