// The searches of a client's session carried to their end on the test
// camera's scene models: photometry reports a setting at which the scene is
// well exposed, focus finds the blur model's sharp position through a lens
// that offers positions; and every start that reads the environment's
// illuminator mode refuses with 2, touching nothing, when that record cannot
// be read; a Finalize of a running search or image answers by its time-out.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "ConfigurationTestSupport.hpp"
#include "EnvironmentDamage.hpp"
#include "ExposureScore.hpp"
#include "FocusSetupTestSupport.hpp"
#include "RadArodavu.hpp"
#include "ReservedArea.hpp"
#include "StorageTestSupport.h"
#include "ThreadPoolTestSupport.h"
#include "ZIDUD.Timer.hpp"

namespace configuration_image_setup_test {

using namespace configtest;
using storagetest::Bytes;
using Interface = ConfigurationInterface;

constexpr long WaitMs = 20'000L * ZUL_TEST_TIME_SCALE;
const char* const NoInputs = "<trigger><schemaversion>2.0.0</schemaversion></trigger>";

// The grey level of a uniform scene of reflectance (1/1000) at a setting.
static double Grey(int32_t reflectance, uint32_t exposure, uint32_t analogGain, uint32_t digitalGain) {
    return reflectance / 1000.0 * exposure * analogGain * (digitalGain + 1) / 64.0;
}

class ConfigurationImageSetupTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(VivedOzuzoveDezezazudNs::GetSystemTimer() || VivedOzuzoveDezezazudNs::InitializeSystemTimer() == 0);
        rig.job.focusLens = &lens;
        ASSERT_TRUE(rig.SetUp());
        // The device's exposure limits and a focus range inside the lens's,
        // beside the store's 32 bank slots.
        DeviceInformation information;
        information.numberOfBanks = 32;
        information.minExposureTime = 20;
        information.maxExposureTime = 10000;
        information.minFocusDistance = 100;
        information.maxFocusDistance = 300;
        ReservedArea::Publish(information);
        RadArodavu::ResetCurrent();
        client = rig.Client();
        ASSERT_TRUE(client);
    }
    void TearDown() override {
        if (client) {
            (void)EndSession(*client);
            client.Reset();
        }
        rig.TearDown();
        ReservedArea::Publish(DeviceInformation{});
    }
    static Interface::ImageShape Shape() {
        Interface::ImageShape shape;
        shape.cropHeigth = 40;
        shape.cropWidth = 40;
        shape.sensorAnchorRow = 60;
        shape.sensorAnchorCol = 80;
        return shape;
    }
    bool Pending() {
        return Locked(*client, [&] { return client->HasPendingWorkItem(); });
    }

    ImageSetupTest::SampleLens lens;
    SessionRig rig;
    SharedPtr<Interface> client;
};

TEST_F(ConfigurationImageSetupTest, PhotometryReportsAWellExposedSetting) {
    ASSERT_EQ(StartSession(*client), Code::Done);
    const std::vector<AcquisitionGainStep>& steps = rig.job.acquisition->GetGainSteps();
    // Bright enough to be well exposed somewhere in the range, or so dark
    // that the brightest setting is the best there is.
    for (int32_t reflectance : {300, 900, 60}) {
        SCOPED_TRACE(reflectance);
        rig.job.sensor->pixel = [reflectance](uint64_t, const HalNs::Sensor::Configuration& c) {
            return static_cast<uint8_t>(
                std::min(255.0, Grey(reflectance, c.ExposureTime, c.AnalogGain, c.DigitalGain)));
        };
        ASSERT_EQ(client->StartPhotometry(INT32_MAX, Shape(), Bytes(NoInputs)), Code::Done);
        const Interface::PhotometryResult r = client->FinalizePhotometry(static_cast<int32_t>(WaitMs));
        ASSERT_EQ(r.returnType, Code::Done);
        ASSERT_EQ(r.state, 0);
        ASSERT_GE(r.gainStep, 0);
        ASSERT_LT(static_cast<size_t>(r.gainStep), steps.size());
        // The scene at the reported setting, as the exposure measure sees it.
        const AcquisitionGainStep& step = steps[static_cast<size_t>(r.gainStep)];
        const double grey = std::min(
            255.0, Grey(reflectance, static_cast<uint32_t>(r.exposureTime), step.gain, step.digitalGain));
        int32_t bins[ExposureBins] = {};
        constexpr int32_t Pixels = 1000;
        bins[static_cast<int>(grey) * ExposureBins / 256] = Pixels;
        if (reflectance == 60) {
            EXPECT_LT(ExposureScoreOfHistogram(bins, Pixels), 0) << "under-exposed at every setting";
            EXPECT_EQ(r.exposureTime, 10000);
            EXPECT_EQ(static_cast<size_t>(r.gainStep), steps.size() - 1);
        } else {
            EXPECT_EQ(ExposureScoreOfHistogram(bins, Pixels), 0)
                << "exposure " << r.exposureTime << ", gain step " << r.gainStep << ": grey " << grey;
        }
        EXPECT_FALSE(Pending());
    }
}

TEST_F(ConfigurationImageSetupTest, FocusFindsTheSharpPositionWithinOneStep) {
    ASSERT_EQ(StartSession(*client), Code::Done);
    // The blur model over the window the search takes, made at its size.
    for (int32_t focus : {217, 101, 300}) {
        SCOPED_TRACE(focus);
        std::shared_ptr<ImageSetupTest::BlurScene> scene;
        std::function<uint8_t(uint64_t, const HalNs::Sensor::Configuration&)> pixels;
        rig.job.sensor->pixel = [&, focus](uint64_t i, const HalNs::Sensor::Configuration& c) {
            if (i == 0) {
                scene = std::make_shared<ImageSetupTest::BlurScene>(c.Width >> c.HorizontalBinning,
                                                                    c.Height >> c.VerticalBinning, focus,
                                                                    [this] { return lens.Position(); });
                pixels = scene->Pixels();
            }
            return pixels(i, c);
        };
        Interface::AcquisitionSettings settings;
        settings.exposureTime = static_cast<int32_t>(ImageSetupTest::BlurScene::Exposure);
        settings.gain = static_cast<int32_t>(rig.job.acquisition->GetCurrentConfiguration().analogGain);
        ASSERT_EQ(client->StartFocus(settings, Shape(), Bytes(NoInputs)), Code::Done);
        const Interface::FocusResult r = client->FinalizeFocus(static_cast<int32_t>(WaitMs));
        ASSERT_EQ(r.returnType, Code::Done);
        ASSERT_EQ(r.state, 0);
        EXPECT_LE(std::abs(r.focusLevel - focus), 1) << r.focusLevel;
        EXPECT_FALSE(Pending());
        const std::vector<ImageSetupTest::SampleLens::Request> asked = lens.Requests();
        ASSERT_FALSE(asked.empty());
        EXPECT_EQ(asked.front().from, 100) << "the published range";
        EXPECT_EQ(asked.front().to, 300);
    }
}

TEST_F(ConfigurationImageSetupTest, UnreadableIlluminatorModeRefusesTheStartsThatReadIt) {
    // Damaged while the store is closed, then read by the session.
    JobStorage& storage = *rig.job.storage;
    ASSERT_TRUE(storage.Stop());
    ASSERT_TRUE(DamageEnvironmentRecord("illuminatormode"));
    ASSERT_TRUE(storage.Start());
    ASSERT_EQ(StartSession(*client), Code::Done);
    const size_t taken = rig.job.sensor->Taken().size();
    const HalNs::Sensor::Configuration before = rig.job.sensor->GetConfiguration();
    const AcquisitionConfiguration current = rig.job.acquisition->GetCurrentConfiguration();
    Interface::AcquisitionSettings settings;
    settings.exposureTime = static_cast<int32_t>(current.exposureTime);
    settings.gain = static_cast<int32_t>(current.analogGain);
    const std::string recipe =
        "<apriori><schemaversion>2.0.0</schemaversion><acquisitionRecipe hdrselector=\"0\" focusingdistance=\"" +
        std::to_string(current.readingDistance) + "\" exposuretime=\"" + std::to_string(current.exposureTime) +
        "\" gain=\"" + std::to_string(current.analogGain) +
        "\" gainincreasing=\"1\" anchor_row=\"30\" anchor_col=\"40\" width=\"90\" height=\"70\"/></apriori>";
    const int32_t distance = static_cast<int32_t>(current.readingDistance);

    EXPECT_EQ(client->StartAPriori1(settings, distance, Shape()), Code::Refused);
    EXPECT_EQ(client->StartAPriori(Bytes(recipe), Bytes(NoInputs)), Code::Refused);
    EXPECT_EQ(client->StartPhotometry(INT32_MAX, Shape(), Bytes(NoInputs)), Code::Refused);
    EXPECT_EQ(client->StartFocus(settings, Shape(), Bytes(NoInputs)), Code::Refused);
    EXPECT_FALSE(Pending());
    EXPECT_FALSE(client->GetConfigurationState()->GetOperativeMode());
    EXPECT_EQ(rig.job.sensor->Taken().size(), taken);
    EXPECT_TRUE(rig.job.sensor->GetConfiguration().Equals(before));

    // A staged image does not read the mode and still works.
    ASSERT_EQ(client->StartAcquireImage1(settings, distance, Shape()), Code::Done);
    EXPECT_EQ(client->FinalizeAcquireImage(static_cast<int32_t>(WaitMs)).state, 0);
}

// A Finalize while the operation still runs (its first image held by the
// sensor): 15 after looking with 0, 2 at once for a time-out below -1, which
// does not wait; the operation stays in the slot and ends with -1.
TEST_F(ConfigurationImageSetupTest, FinalizeOfARunningOperationByTimeOut) {
    ASSERT_EQ(StartSession(*client), Code::Done);
    const AcquisitionConfiguration current = rig.job.acquisition->GetCurrentConfiguration();
    Interface::AcquisitionSettings settings;
    settings.exposureTime = static_cast<int32_t>(current.exposureTime);
    settings.gain = static_cast<int32_t>(current.analogGain);
    const int32_t distance = static_cast<int32_t>(current.readingDistance);
    using Codes = std::pair<int32_t, int32_t>;
    struct Kind {
        const char* name;
        std::function<int32_t()> start;
        std::function<Codes(int32_t)> finalize;
    };
    const std::vector<Kind> kinds = {
        {"photometry", [&] { return client->StartPhotometry(INT32_MAX, Shape(), Bytes(NoInputs)); },
         [&](int32_t t) {
             const Interface::PhotometryResult r = client->FinalizePhotometry(t);
             return Codes{r.returnType, r.state};
         }},
        {"focus", [&] { return client->StartFocus(settings, Shape(), Bytes(NoInputs)); },
         [&](int32_t t) {
             const Interface::FocusResult r = client->FinalizeFocus(t);
             return Codes{r.returnType, r.state};
         }},
        {"acquisition", [&] { return client->StartAcquireImage1(settings, distance, Shape()); },
         [&](int32_t t) {
             const Interface::AcquiredImageResult r = client->FinalizeAcquireImage(t);
             return Codes{r.returnType, r.state};
         }},
    };
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        const size_t taken = rig.job.sensor->Taken().size();
        rig.job.sensor->Script({AcquisitionTest::Outcome::Never});
        ASSERT_EQ(kind.start(), Code::Done);
        ASSERT_TRUE(runtimetest::Eventually([&] { return rig.job.sensor->Taken().size() > taken; }));
        for (const auto& [timeout, code] : std::vector<Codes>{{0, 15}, {-2, Code::Refused}, {INT32_MIN, Code::Refused}}) {
            EXPECT_EQ(kind.finalize(timeout), (Codes{code, 128})) << timeout;
            EXPECT_TRUE(Pending()) << timeout;
        }
        rig.job.sensor->EndHeld(HalNs::Acquired);
        EXPECT_EQ(kind.finalize(-1).first, Code::Done);
        EXPECT_FALSE(Pending());
    }
}

}  // namespace configuration_image_setup_test
